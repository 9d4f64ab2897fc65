#include "net/remote/block_result_cursor.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/field_types.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "engines/temporary/temporary_record_manager.h"
#include "net/command/request_bodies.h"
#include "net/remote/client_replies.h"
#include "platform/endian.h"
#include "storage/page/temporary_page_manager.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/field_manager.h"

namespace qvl {

namespace {

// The reader met something the block does not serve, or a stream that does not read through:
// the temporary table takes the result (and reports what is wrong with it).
struct TNotABlock {};

template <typename T> T Read(TQVLStream& Stream) {
    return LoadValueFromStream<T>(Stream, 11218);
}

} // namespace

// ---- The reader ----------------------------------------------------------------------------------

namespace {

// The stream of an empty temporary page store (made once): what a result table without an
// index writes after its index list. Its reader checks the same bytes the same way every time.
const std::vector<uint8_t>& EmptyPageStore() {
    static const std::vector<uint8_t> bytes = [] {
        TQVLMemoryStream s;
        TQVLTemporaryPageManager pages;
        pages.SaveToStream(s);
        return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
    }();
    return bytes;
}

// The name a block result goes by, unique in the process. A temporary table's random name
// (MakeUniqueName: a random draw, two clock reads and two number prints) cost a point select
// about a thirtieth of the client's own instructions; nothing reads the block's name but the
// dataset, and the temporary table built from the block names itself.
WideString BlockResultName() {
    static std::atomic<uint64_t> serial{0};
    static constexpr char Prefix[] = "TEMPORARY_TABLE_B";
    char text[sizeof Prefix + 20];
    std::memcpy(text, Prefix, sizeof Prefix - 1);
    const auto end = std::to_chars(text + sizeof Prefix - 1, text + sizeof text,
                                   serial.fetch_add(1, std::memory_order_relaxed) + 1)
                         .ptr;
    return WideString(text, end);
}

// Reads what comes before the records (fields, indexes, page store) with the checks of the
// temporary table's readers; throws TNotABlock for what the block does not serve.
void ReadBlockHead(TQVLMemoryStream& Stream, TQVLFieldDefs& Fields) {
    Fields.LoadFromStream(Stream);
    if (Fields.Count() == 0) throw TNotABlock{};
    Fields.RecalcFieldOffsets();
    for (int32_t i = 0; i < Fields.Count(); ++i)
        if (IsBLOBBaseType(Fields.GetDef(i)->FBaseFieldType)) throw TNotABlock{};
    // Indexes: none, so the records are read in their stored order. The page store that
    // follows the index list is read (and checked) and dropped.
    TQVLIndexDefs indexes;
    indexes.LoadFromStream(Stream);
    if (indexes.Count() != 0) throw TNotABlock{};
    // The empty store a server's result table writes is taken as it stands; any other goes
    // through the store's own reader and checks.
    const std::vector<uint8_t>& empty = EmptyPageStore();
    const int64_t at = Stream.GetPosition();
    if (StreamBytesLeft(Stream) >= static_cast<int64_t>(empty.size()) &&
        std::memcmp(Stream.GetMemory() + at, empty.data(), empty.size()) == 0) {
        Stream.Seek(static_cast<int64_t>(empty.size()), soCurrent);
    } else {
        TQVLTemporaryPageManager pages;
        pages.LoadFromStream(Stream);
        if (pages.GetPageCount() != 0) throw TNotABlock{};
    }
}

} // namespace

std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit,
                                               TQVLBlockResultShape* Shape) {
    // A session that keeps no record block (MaxCacheSize not above 0) takes every result as a
    // temporary table.
    if (BlockLimit <= 0) return nullptr;
    const int64_t start = Stream.GetPosition();
    auto cursor = std::make_unique<TQVLBlockResultCursor>();
    TQVLBlockResultCursor& c = *cursor;
    try {
        TQVLFieldDefs& fields = c.FFieldDefs;
        fields.FEngineVersion = DefaultEngineVersion;
        const bool kept = Shape != nullptr && !Shape->Head.empty() &&
                          StreamBytesLeft(Stream) >= static_cast<int64_t>(Shape->Head.size()) &&
                          std::memcmp(Stream.GetMemory() + start, Shape->Head.data(),
                                      Shape->Head.size()) == 0;
        if (kept) {
            // The same bytes as the kept result's: they read to the kept definitions.
            fields.Assign(Shape->Fields);
            for (int32_t i = 0; i < fields.Count(); ++i)
                fields.GetDef(i)->FEngineVersion = DefaultEngineVersion;
            fields.RecalcFieldOffsets();
            Stream.Seek(static_cast<int64_t>(Shape->Head.size()), soCurrent);
        } else {
            ReadBlockHead(Stream, fields);
            if (Shape != nullptr) {
                // Kept only once whole: a copy that fails leaves nothing kept, and the result
                // is read as it would be without keeping.
                Shape->Head.clear();
                try {
                    Shape->Fields.Assign(fields);
                    const uint8_t* memory = Stream.GetMemory();
                    Shape->Head.assign(memory + start, memory + Stream.GetPosition());
                } catch (...) {
                    Shape->Head.clear();
                }
            }
        }
        // The record-manager block, with the checks of the temporary record manager.
        const TQVLFieldDef& last = *fields.GetDef(fields.Count() - 1);
        const int64_t stored = int64_t{last.FMemoryOffset} + last.FMemoryDataSize;
        if (stored <= 0 || stored > std::numeric_limits<int32_t>::max()) throw TNotABlock{};
        const int32_t recordSize = Read<int32_t>(Stream);
        const int64_t count = Read<int64_t>(Stream);
        const int32_t recordsPerPage = Read<int32_t>(Stream);
        const int32_t pageSize = Read<int32_t>(Stream);
        const int32_t allocBy = Read<int32_t>(Stream);
        if (recordSize != stored || count < 0 || count >= TemporaryRecordIDLimit ||
            recordsPerPage < 0 || pageSize != int64_t{std::max(recordsPerPage, 1)} * recordSize ||
            allocBy <= 0 || int64_t{allocBy} * recordSize > std::numeric_limits<int32_t>::max())
            throw TNotABlock{};
        // Larger than a block: the temporary table holds it (and may keep it in a file).
        if (count > BlockLimit / recordSize) throw TNotABlock{};
        const int64_t bytes = count * recordSize;
        if (bytes > StreamBytesLeft(Stream)) throw TNotABlock{};
        const int64_t recordsAt = Stream.GetPosition();
        Stream.Seek(bytes, soCurrent);
        if (Read<int64_t>(Stream) != 0) throw TNotABlock{};
        // The cursor as the temporary table's would stand after its open, then the projection.
        c.FTableName = BlockResultName();
        c.FTemporary = true;
        c.InternalInitFieldDefs();
        std::vector<int32_t> references;
        if (ReadStaticResultProjection(Stream, c.FVisibleFieldDefs, references)) {
            for (int32_t i = 0; i < c.FVisibleFieldDefs.Count(); ++i)
                c.FVisibleFieldDefs.GetDef(i)->FFieldNoReference =
                    references[static_cast<size_t>(i)];
            CheckVisibleFieldReferences(c);
            c.FIsProjectionSet = true;
        }
        const int64_t end = Stream.GetPosition();
        const uint8_t* memory = Stream.GetMemory();
        c.FStreamBytes.assign(memory + start, memory + end);
        c.FRecordsOffset = static_cast<size_t>(recordsAt - start);
        c.FStoredRecordSize = recordSize;
        c.FRecordCount = count;
        c.FIsOpen = true;
        c.FirstPosition = true;
        c.LastPosition = false;
        return cursor;
    } catch (const TNotABlock&) {
    } catch (const EQVLException&) {
    } catch (const std::bad_alloc&) {
    }
    Stream.Seek(start, soBeginning);
    return nullptr;
}

// ---- The cursor ----------------------------------------------------------------------------------

const uint8_t* TQVLBlockResultCursor::KeptRow(int64_t N) const {
    return FStreamBytes.data() + FRecordsOffset +
           static_cast<size_t>(N) * static_cast<size_t>(FStoredRecordSize);
}

std::unique_ptr<TQVLCursor> TQVLBlockResultCursor::BuildTable() {
    TQVLMemoryStream stream;
    if (!FStreamBytes.empty()) {
        if (FStreamBytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw ERangeError();
        stream.Write(FStreamBytes.data(), static_cast<int32_t>(FStreamBytes.size()));
        stream.Seek(0, soBeginning);
    }
    std::unique_ptr<TQVLCursor> table = ReceiveStaticResult(stream);
    table->FReadOnly = FReadOnly;
    table->FIsClientCursor = FIsClientCursor;
    table->FCaseInsensitive = FCaseInsensitive;
    return table;
}

void TQVLBlockResultCursor::ForgetRows() {
    FFieldDefs.Clear();
    if (!FSettingProjection) FVisibleFieldDefs.Clear();
    FIndexDefs.Clear();
    FConstraintDefs.Clear();
}

} // namespace qvl
