#include "net/remote/block_result_cursor.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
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

// The name a block result goes by, unique in the process, written over Name (whose buffer a
// kept cursor reuses). A temporary table's random name (MakeUniqueName: a random draw, two clock
// reads and two number prints) cost a point select about a thirtieth of the client's own
// instructions; nothing reads the block's name but the dataset, and the temporary table built
// from the block names itself.
void NameBlockResult(WideString& Name) {
    static std::atomic<uint64_t> serial{0};
    static constexpr char16_t Prefix[] = u"TEMPORARY_TABLE_B";
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits,
                                    serial.fetch_add(1, std::memory_order_relaxed) + 1)
                          .ptr;
    Name.assign(Prefix, std::size(Prefix) - 1);
    for (const char* d = digits; d != end; ++d) Name.push_back(static_cast<char16_t>(*d));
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

// The record-manager block that follows the head, with the checks of the temporary record
// manager, and the empty BLOB store after it; throws TNotABlock for what the block does not
// serve.
struct TRecordsBlock {
    int32_t RecordSize = 0;
    int64_t Count = 0;
    int64_t RecordsAt = 0;
};

TRecordsBlock ReadRecordsBlock(TQVLMemoryStream& Stream, const TQVLFieldDefs& Fields,
                               int64_t BlockLimit) {
    const TQVLFieldDef& last = *Fields.GetDef(Fields.Count() - 1);
    const int64_t stored = int64_t{last.FMemoryOffset} + last.FMemoryDataSize;
    if (stored <= 0 || stored > std::numeric_limits<int32_t>::max()) throw TNotABlock{};
    // Read in place (the stream is in memory): record size, count, records per page, page
    // size, records per allocation.
    constexpr int64_t HeadSize = 4 + 8 + 4 + 4 + 4;
    if (StreamBytesLeft(Stream) < HeadSize) throw TNotABlock{};
    const uint8_t* head = Stream.GetMemory() + Stream.GetPosition();
    const int32_t recordSize = LoadLE<int32_t>(head);
    const int64_t count = LoadLE<int64_t>(head + 4);
    const int32_t recordsPerPage = LoadLE<int32_t>(head + 12);
    const int32_t pageSize = LoadLE<int32_t>(head + 16);
    const int32_t allocBy = LoadLE<int32_t>(head + 20);
    Stream.Seek(HeadSize, soCurrent);
    if (recordSize != stored || count < 0 || count >= TemporaryRecordIDLimit ||
        recordsPerPage < 0 || pageSize != int64_t{std::max(recordsPerPage, 1)} * recordSize ||
        allocBy <= 0 || int64_t{allocBy} * recordSize > std::numeric_limits<int32_t>::max())
        throw TNotABlock{};
    // Larger than a block: the temporary table holds it (and may keep it in a file).
    if (count > BlockLimit / recordSize) throw TNotABlock{};
    const int64_t bytes = count * recordSize;
    // The records and the BLOB store's count after them, which must be 0.
    if (bytes + 8 > StreamBytesLeft(Stream)) throw TNotABlock{};
    TRecordsBlock block;
    block.RecordSize = recordSize;
    block.Count = count;
    block.RecordsAt = Stream.GetPosition();
    if (LoadLE<int64_t>(Stream.GetMemory() + block.RecordsAt + bytes) != 0) throw TNotABlock{};
    Stream.Seek(bytes + 8, soCurrent);
    return block;
}

uint64_t NextShapeGeneration() noexcept {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The Size bytes at the position of Stream are those of Bytes.
bool StreamStartsWith(TQVLMemoryStream& Stream, const uint8_t* Bytes, size_t Size) {
    return StreamBytesLeft(Stream) >= static_cast<int64_t>(Size) &&
           (Size == 0 || std::memcmp(Stream.GetMemory() + Stream.GetPosition(), Bytes, Size) == 0);
}

} // namespace

std::unique_ptr<TQVLBlockResultCursor> ReadBlockResult(TQVLMemoryStream& Stream,
                                                       int64_t BlockLimit,
                                                       TQVLBlockResultShape* Shape) {
    // A session that keeps no record block (MaxCacheSize not above 0) takes every result as a
    // temporary table.
    if (BlockLimit <= 0) return nullptr;
    const int64_t start = Stream.GetPosition();
    try {
        auto cursor = std::make_unique<TQVLBlockResultCursor>();
        TQVLBlockResultCursor& c = *cursor;
        TQVLFieldDefs& fields = c.FFieldDefs;
        fields.FEngineVersion = DefaultEngineVersion;
        const bool kept = Shape != nullptr && !Shape->Head.empty() &&
                          StreamStartsWith(Stream, Shape->Head.data(), Shape->Head.size());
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
                Shape->Generation = NextShapeGeneration();
                try {
                    Shape->Fields.Assign(fields);
                    const uint8_t* memory = Stream.GetMemory();
                    Shape->Head.assign(memory + start, memory + Stream.GetPosition());
                } catch (...) {
                    Shape->Head.clear();
                }
            }
        }
        const TRecordsBlock block = ReadRecordsBlock(Stream, fields, BlockLimit);
        // The cursor as the temporary table's would stand after its open, then the projection.
        NameBlockResult(c.FTableName);
        c.FTemporary = true;
        c.InternalInitFieldDefs();
        const int64_t projectionAt = Stream.GetPosition();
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
        c.FRecordsOffset = static_cast<size_t>(block.RecordsAt - start);
        c.FProjectionOffset = static_cast<size_t>(projectionAt - start);
        c.FStoredRecordSize = block.RecordSize;
        c.FRecordCount = block.Count;
        c.FIsOpen = true;
        c.FirstPosition = true;
        c.LastPosition = false;
        // The definitions as the projection left them; what a refill may trust of them.
        c.StampDefinitions();
        c.FReadStamp = c.FDefinitionsStamp;
        c.FReadBufferSize = c.FRecordBufferSize;
        c.FShapeGeneration =
            Shape != nullptr && !Shape->Head.empty() ? Shape->Generation : 0;
        return cursor;
    } catch (const TNotABlock&) {
    } catch (const EQVLException&) {
    } catch (const std::bad_alloc&) {
    }
    Stream.Seek(start, soBeginning);
    return nullptr;
}

std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit,
                                               TQVLBlockResultShape* Shape) {
    return ReadBlockResult(Stream, BlockLimit, Shape);
}

// ---- The cursor ----------------------------------------------------------------------------------

TQVLBlockResultCursor::TQVLBlockResultCursor() {
    // The definitions change only as the result is read and through the kept-rows cursor: a
    // reader may trust them by their stamp.
    FStampsDefinitions = true;
}

bool TQVLBlockResultCursor::Reusable() const noexcept {
    return FIsOpen && FShapeGeneration != 0 && FReadStamp != 0 &&
           FDefinitionsStamp == FReadStamp && !Materialized() && !FSettingProjection &&
           FFilterExpression == nullptr && FSQLFilterExpression == nullptr &&
           FRangeStartBuffer == nullptr && FRangeEndBuffer == nullptr && FIndexID == -1 &&
           FBLOBStreams.empty() && FReadFields == nullptr && FRecordBitmap == nullptr &&
           FCurrentRecordPositionInIndex == nullptr && FKeepAlive == nullptr &&
           FSessionKeeper == nullptr;
}

bool TQVLBlockResultCursor::Refill(TQVLMemoryStream& Stream, int64_t BlockLimit,
                                   const TQVLBlockResultShape& Shape) {
    if (BlockLimit <= 0 || !Reusable() || Shape.Generation != FShapeGeneration ||
        Shape.Head.empty())
        return false;
    const int64_t start = Stream.GetPosition();
    try {
        if (!StreamStartsWith(Stream, Shape.Head.data(), Shape.Head.size())) return false;
        Stream.Seek(static_cast<int64_t>(Shape.Head.size()), soCurrent);
        const TRecordsBlock block = ReadRecordsBlock(Stream, FFieldDefs, BlockLimit);
        if (block.RecordSize != FStoredRecordSize) throw TNotABlock{};
        // The projection reads to the definitions this cursor holds only from the same bytes.
        const size_t projection = FStreamBytes.size() - FProjectionOffset;
        if (!StreamStartsWith(Stream, FStreamBytes.data() + FProjectionOffset, projection))
            throw TNotABlock{};
        const int64_t end = Stream.GetPosition() + static_cast<int64_t>(projection);
        const int64_t recordsOffset = block.RecordsAt - start;
        const int64_t projectionOffset = end - start - static_cast<int64_t>(projection);
        const uint8_t* memory = Stream.GetMemory();
        FStreamBytes.assign(memory + start, memory + end);
        FRecordsOffset = static_cast<size_t>(recordsOffset);
        FProjectionOffset = static_cast<size_t>(projectionOffset);
        FRecordCount = block.Count;
        NameBlockResult(FTableName);
        // As a cursor just read stands: on no record, with nothing of its last user's.
        CurrentRecordID = TQVLRecordID{-1, 0};
        FirstPosition = true;
        LastPosition = false;
        FCurrentRecordBuffer = nullptr;
        FEditRecordBuffer = nullptr;
        Dataset = nullptr;
        FilterRecord = nullptr;
        FKeyBuffer = nullptr;
        FKeyFieldCount = 0;
        FIndexName.clear();
        FRangeStartExclusive = FRangeEndExclusive = false;
        FRangeStartKeyFieldCount = FRangeEndKeyFieldCount = 0;
        FRecordBufferSize = FReadBufferSize;
        FErrorCode = 0;
        FErrorMessage.clear();
        FIsDesignMode = false;
        Stream.Seek(end, soBeginning);
        return true;
    } catch (const TNotABlock&) {
    } catch (const EQVLException&) {
    } catch (const std::bad_alloc&) {
    }
    // What is left of the cursor is not handed out again.
    FShapeGeneration = 0;
    Stream.Seek(start, soBeginning);
    return false;
}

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
    StampDefinitions();
}

} // namespace qvl
