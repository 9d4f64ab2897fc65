// The saved memory table stream: "QVS5", the header and the fields up to ObjectIdLastValue, then
// the body (sequences, fields, constraints, indexes with their pages, the record-manager block
// and the records with their BLOB blocks), plain or compressed as one block.
//
// A BLOB block's stored position is where the block starts in the stream that receives the
// body: the target stream itself for a plain body, the body counted from 0 for a compressed
// one. Loading never seeks to it: the blocks of a record follow its image, and each stored
// position must lie the same distance from where its block is read as the first one did (0 for
// a compressed body), so a plain table saved at one offset loads at any other.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/compressed_blob_stream.h"
#include "codec/compression.h"
#include "codec/heap_block.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "engines/memory/memory_record_manager.h"
#include "engines/memory/memory_table_data.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/btree_index.h"
#include "storage/table/index_manager.h"

namespace qvl {

namespace {

// Writes an in-memory table to a stream and rebuilds it from one. Saving puts a provisional header
// ahead of the body and writes that header again once the final sizes are known. Loading checks
// the header before it touches the table, then replaces sequences, fields, constraints, indexes
// and records in the order they were saved, turning stored BLOB positions back into memory
// handles. Both directions hold the table's thread lock while they run. A load that fails after
// the old records are dropped leaves the table without records, under its former name, comment,
// date and state.
constexpr char Signature[4] = {'Q', 'V', 'S', '5'};
constexpr double StreamVersion = 23.0;
// The packed size: 4 signature + 8 version + 3 * 8 counters + 4 block size + 2 compression bytes.
// WriteHeader, LoadTableStream and ReadTableNameFromStream share it, so a new header field changes
// the offsets in the first two and moves the table name that follows.
constexpr int32_t HeaderSize = 42;
// Head of a value block in memory (NumBlocks Int32, UncompressedSize Int64) and of a saved
// BLOB block (the same, then DataSize Int64).
constexpr int32_t ValueHeadSize = 12;
constexpr int32_t SavedBLOBHeadSize = 20;
constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();

// For a compressed body BlockSize is the size of the one compressed block and UncompressedSize the
// size before compression. For a plain body BlockSize is just the number the caller passed and
// UncompressedSize stays 0.
struct THeader {
    double Version = StreamVersion;
    int64_t RecordCount = 0;
    int64_t UncompressedSize = 0;
    int64_t NumBlocks = 0;
    int32_t BlockSize = 0;
    uint8_t CompressionAlgorithm = 0;
    uint8_t CompressionMode = 1;
};

[[noreturn]] void RaiseField(int32_t Code, const char* Name, int64_t Value, int64_t Low,
                             int64_t High) {
    throw EQVLException(Code, msg::MemoryStreamInvalidField, {Name, Value, Low, High});
}

void CheckField(int32_t Code, const char* Name, int64_t Value, int64_t Low, int64_t High) {
    if (Value < Low || Value > High) RaiseField(Code, Name, Value, Low, High);
}

// A read-only stream over bytes held elsewhere: the compressed BLOB stream checks a loaded
// block chain through it without a copy.
class TByteView : public TStream {
public:
    TByteView(const uint8_t* Data, int64_t Size) : FData(Data), FSize(Size) {}
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t) override {}
    // Returns fewer bytes near the end and 0 at or past it. Seek accepts any position, so the test
    // on FPosition here is what keeps the copy inside the bytes: with FSize 100 and position 90, a
    // Count of 20 copies 10.
    int32_t Read(void* Buffer, int32_t Count) override {
        if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
        const int64_t n = std::min<int64_t>(Count, FSize - FPosition);
        std::memcpy(Buffer, FData + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        const int64_t base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPosition : FSize);
        FPosition = base + Offset;
        return FPosition;
    }

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

// Writes at the current position and does not seek. SaveTableToStream calls it twice for the same
// place, so both calls must give the same number of bytes; the parts of variable length, the table
// name and the comment, are read under the thread lock for that.
void WriteHeader(TStream& Stream, const THeader& Header, const TQVLTableData& Table,
                 int64_t ObjectIdLastValue) {
    uint8_t head[HeaderSize];
    std::memcpy(head, Signature, 4);
    StoreLE<double>(head + 4, Header.Version);
    StoreLE<int64_t>(head + 12, Header.RecordCount);
    StoreLE<int64_t>(head + 20, Header.UncompressedSize);
    StoreLE<int64_t>(head + 28, Header.NumBlocks);
    StoreLE<int32_t>(head + 36, Header.BlockSize);
    head[40] = Header.CompressionAlgorithm;
    head[41] = Header.CompressionMode;
    SaveDataToStream(head, HeaderSize, Stream, 10156);
    SaveWideStringToStream(Table.GetTableName(), Stream, 10157);
    SaveValueToStream<double>(Table.GetCreationDate(), Stream, 11982);
    const TQVLTableState& state = Table.GetTableState();
    // The state goes out member by member at fixed offsets: 4 + 1 + 2 + 1 + 8 bytes.
    // LoadTableStream reads the same offsets, so a change to TQVLTableState needs both places
    // changed together.
    uint8_t stateBytes[sizeof(TQVLTableState)];
    StoreLE<uint32_t>(stateBytes, state.TableState);
    stateBytes[4] = state.TableMetaDataState;
    StoreLE<uint16_t>(stateBytes + 5, state.TableFailureFlags);
    stateBytes[7] = static_cast<uint8_t>(state.LastTableOperation);
    StoreLE<double>(stateBytes + 8, state.LastModificationDate);
    SaveDataToStream(stateBytes, sizeof(stateBytes), Stream, 11983);
    SaveWideStringToStream(Table.GetComment(), Stream, 11962);
    SaveValueToStream<int64_t>(ObjectIdLastValue, Stream, 10416);
}

// Writes Size bytes from Data in parts an Int32 count can carry.
void WriteBytes(const uint8_t* Data, int64_t Size, TStream& Stream, int32_t Code) {
    for (int64_t done = 0; done < Size;) {
        const int32_t part = static_cast<int32_t>(std::min<int64_t>(Size - done, Int32Max));
        SaveDataToStream(Data + done, part, Stream, Code);
        done += part;
    }
}

std::string SignatureText(const uint8_t* Bytes) {
    std::string text;
    for (int32_t i = 0; i < 4 && Bytes[i] != 0; ++i)
        text += static_cast<char>(Bytes[i]);
    return text;
}

// The version checks in their order; a version that is not a number fails the first.
void CheckVersion(double Version) {
    int32_t code = 0;
    if (!std::isfinite(Version) || Version > 23.0001)
        code = 10162;
    else if (Version < 1.0001)
        code = 10443;
    else if (Version < 1.010001)
        code = 10454;
    else if (Version < 1.020001)
        code = 10455;
    if (code != 0)
        throw EQVLException(code, msg::MemoryStreamInvalidVersion, {Version, StreamVersion});
}

} // namespace

// Peeks at the name and puts the position back, so the same stream can be loaded afterwards. It
// skips the header without looking at signature or version, and a std::exception while reading
// gives an empty name instead of reaching the caller.
WideString ReadTableNameFromStream(TStream& Stream) {
    const int64_t start = Stream.GetPosition();
    WideString name;
    try {
        CheckStreamBytesLeft(Stream, HeaderSize, 11723);
        Stream.SetPosition(start + HeaderSize);
        LoadWideStringFromStream(name, Stream, 11724);
    } catch (const std::exception&) {
        name.clear();
    }
    Stream.SetPosition(start);
    return name;
}

// ---- Saving -----------------------------------------------------------------------------------

void TQVLMemoryTableData::SaveTableToStream(TQVLStream& Stream,
                                            TQVLCompressionAlgorithm CompressionAlgorithm,
                                            uint8_t CompressionMode, int32_t BlockSize,
                                            bool SkipCheckIsTableOpened) {
    LockThreadSync(true);
    struct TRelease {
        TQVLMemoryTableData& Table;
        ~TRelease() { Table.UnlockThreadSync(); }
    } release{*this};
    TQVLTableData::SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                                     SkipCheckIsTableOpened);
    if (FFieldManager == nullptr || FIndexManager == nullptr || FSequenceManager == nullptr)
        throw EQVLException(10131, msg::TableNoFieldsSpecified);
    const int64_t objectIdLastValue =
        FDatabaseData != nullptr ? FDatabaseData->GetObjectIdLastValue() : 0;
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    THeader header;
    header.RecordCount = records != nullptr ? records->GetRecordCount() : 0;
    header.BlockSize = BlockSize;
    header.CompressionAlgorithm = CompressionAlgorithm;
    header.CompressionMode = CompressionMode == 0 ? 1 : CompressionMode;
    const int64_t headerPos = Stream.GetPosition();
    std::unique_ptr<TQVLMemoryStream> memory;
    // With compression the sections below collect in memory, while WriteHeader still goes straight
    // to Stream. Without it they are written directly and no second copy is held.
    if (CompressionAlgorithm != acaNone) memory = std::make_unique<TQVLMemoryStream>();
    TStream& body = memory != nullptr ? static_cast<TStream&>(*memory) : Stream;
    auto writeAll = [&] {
        WriteHeader(Stream, header, *this, objectIdLastValue);
        SaveSequencesToStream(static_cast<TQVLStream&>(body));
        FFieldManager->SaveToStream(static_cast<TQVLStream&>(body));
        // Without a constraint manager an empty definition list is saved, because loading reads a
        // constraint section in either case.
        if (FConstraintManager != nullptr)
            FConstraintManager->SaveToStream(static_cast<TQVLStream&>(body));
        else
            TQVLConstraintDefs().SaveToStream(static_cast<TQVLStream&>(body));
        FIndexManager->SaveToStream(static_cast<TQVLStream&>(body));
        if (header.RecordCount > 0) {
            records->SaveToStream(static_cast<TQVLStream&>(body));
            const TQVLFieldDefs& fields = FFieldManager->GetFieldDefs();
            const int32_t size = GetRecordBufferSize();
            std::vector<uint8_t> image(static_cast<size_t>(size));
            std::vector<const uint8_t*> blocks;
            const int32_t imageCode = FBLOBFieldsPresent ? 10197 : 10200;
            // Loading reads RecordCount images one after another with no marker between them, so
            // the slots that pass the deleted test have to add up to that count.
            for (int32_t slot = 0; slot < records->GetAllocatedRecordCount(); ++slot) {
                if (records->IsSlotDeleted(slot)) continue;
                // The BLOB positions are patched into a copy. Written into the slot, they would
                // destroy the live record's references to its values.
                std::memcpy(image.data(), records->GetSlot(slot), image.size());
                blocks.clear();
                if (FBLOBFieldsPresent) {
                    // The first block starts right behind this image, and each further one behind
                    // the block before. With the image at 1000, a size of 200 and a first value of
                    // 50 data bytes, the memory block has 62 bytes; the positions are 1200 and
                    // 1200 + 62 - 12 + 20 = 1270.
                    int64_t position = body.GetPosition() + size;
                    for (int32_t i = 0; i < fields.Count(); ++i) {
                        const TQVLFieldDef& def = *fields.GetDef(i);
                        if (!IsBLOBBaseType(def.FBaseFieldType) || IsNullBitSet(image.data(), i))
                            continue;
                        // Looked up before the position is stored, since the lookup works on the
                        // same image whose field is about to be overwritten.
                        const uint8_t* block = GetBLOBValueBlock(image.data(), def);
                        if (block == nullptr) throw EQVLException(10196, msg::NilPointerOccured);
                        blocks.push_back(block);
                        StoreLE<int64_t>(image.data() + def.FMemoryOffset, position);
                        position += SharedMemoryManager().GetMemoryBufferSize(block) -
                                    ValueHeadSize + SavedBLOBHeadSize;
                    }
                }
                SaveDataToStream(image.data(), size, body, imageCode);
                for (const uint8_t* block : blocks) {
                    const int64_t dataSize =
                        SharedMemoryManager().GetMemoryBufferSize(block) - ValueHeadSize;
                    uint8_t head[SavedBLOBHeadSize];
                    std::memcpy(head, block, ValueHeadSize);
                    StoreLE<int64_t>(head + ValueHeadSize, dataSize);
                    SaveDataToStream(head, SavedBLOBHeadSize, body, 10198);
                    WriteBytes(block + ValueHeadSize, dataSize, body, 10199);
                }
            }
        }
        if (memory != nullptr) {
            const int64_t bodySize = memory->GetSize();
            // The compressor gets an Int32 size, so a body over 2,147,483,647 bytes is refused
            // before the cast below could cut it.
            if (bodySize > Int32Max) RaiseField(50368, "UncompressedSize", bodySize, 0, Int32Max);
            TQVLHeapBlock compressed;
            const int32_t compressedSize = CompressBufferOrRaise(
                50368, CompressionAlgorithm, header.CompressionMode, memory->GetMemory(),
                static_cast<int32_t>(bodySize), compressed);
            header.BlockSize = compressedSize;
            header.UncompressedSize = bodySize;
            // Frees the plain body before the write. The reference body still points to it, so
            // nothing after this line may use body.
            memory.reset();
            SaveDataToStream(compressed.get(), compressedSize, Stream, 10199);
        }
    };
    // The header is written again with the final descriptor, also after a failure (the bytes
    // written so far stay, under a header that describes them as far as it can).
    auto rewriteHeader = [&] {
        const int64_t endPos = Stream.GetPosition();
        Stream.SetPosition(headerPos);
        const int64_t at = Stream.GetPosition();
        // If the stream did not move to the header, the rewrite would overwrite other bytes, so
        // this is checked before writing.
        if (at != headerPos)
            throw EQVLException(10155, msg::CannotSetStreamPosition,
                                {headerPos, at, Stream.GetSize()});
        WriteHeader(Stream, header, *this, objectIdLastValue);
        Stream.SetPosition(endPos);
    };
    try {
        writeAll();
    } catch (...) {
        memory.reset();
        Quietly([&] { rewriteHeader(); });
        throw;
    }
    rewriteHeader();
}

// ---- Loading ----------------------------------------------------------------------------------

void TQVLMemoryTableData::LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream) {
    if (Cursor == nullptr) throw EQVLException(11607, msg::NilPointerOccured);
    WideString name;
    LoadTableStream(Cursor->FSession, Stream, true, name);
    Cursor->FComment = FComment;
}

// LoadedName receives the name from the stream even when TakeName is false and the table keeps its
// own. The work has three steps: read and check the header, fetch and decompress the body, then
// replace the content. How much of the old table survives a failure depends on the step.
void TQVLMemoryTableData::LoadTableStream(TQVLBaseSession* Session, TQVLStream& Stream,
                                          bool TakeName, WideString& LoadedName) {
    LockThreadSync(true);
    struct TRelease {
        TQVLMemoryTableData& Table;
        ~TRelease() { Table.UnlockThreadSync(); }
    } release{*this};
    TQVLTableData::LoadTableFromStream(nullptr, Stream);
    const int32_t sessionID = Session != nullptr ? Session->GetSessionID() : 0;
    const WideString ownName = FTableName;
    const WideString ownComment = FComment;
    const TDateTime ownCreationDate = FCreationDate;
    const TQVLTableState ownState = FTableState;
    auto restoreHeader = [&] {
        SetTableName(ownName);
        FComment = ownComment;
        FCreationDate = ownCreationDate;
        FTableState = ownState;
    };

    // ---- The header and the fields up to ObjectIdLastValue: nothing changes until all read.
    TStream& in = Stream;
    const int64_t tableStart = in.GetPosition();
    uint8_t head[HeaderSize];
    LoadDataFromStream(head, HeaderSize, in, 10160);
    if (std::memcmp(head, Signature, 4) != 0)
        throw EQVLException(10161, msg::MemoryStreamInvalidSignature,
                            {SignatureText(head), std::string("QVS5")});
    THeader header;
    header.Version = LoadLE<double>(head + 4);
    header.RecordCount = LoadLE<int64_t>(head + 12);
    header.UncompressedSize = LoadLE<int64_t>(head + 20);
    header.NumBlocks = LoadLE<int64_t>(head + 28);
    header.BlockSize = LoadLE<int32_t>(head + 36);
    header.CompressionAlgorithm = head[40];
    header.CompressionMode = head[41];
    CheckVersion(header.Version);
    CheckField(50364, "CompressionAlgorithm", header.CompressionAlgorithm, acaNone, acaPPM);
    CheckField(50361, "RecordCount", header.RecordCount, 0, Int32Max);
    WideString tableName;
    LoadWideStringFromStream(tableName, in, 10163);
    // Streams below version 5.0 hold no date, state or comment. The date and state then stay as
    // the table has them, and the comment is set to empty further down.
    TDateTime creationDate = FCreationDate;
    TQVLTableState state = FTableState;
    WideString comment;
    if (header.Version >= 5.0) {
        creationDate = LoadValueFromStream<double>(in, 11980);
        uint8_t stateBytes[sizeof(TQVLTableState)];
        LoadDataFromStream(stateBytes, sizeof(stateBytes), in, 11981);
        state.TableState = LoadLE<uint32_t>(stateBytes);
        state.TableMetaDataState = stateBytes[4];
        state.TableFailureFlags = LoadLE<uint16_t>(stateBytes + 5);
        state.LastTableOperation = static_cast<TQVLLastTableOperation>(stateBytes[7]);
        state.LastModificationDate = LoadLE<double>(stateBytes + 8);
        LoadWideStringFromStream(comment, in, 11963);
    }
    const int64_t objectIdLastValue = LoadValueFromStream<int64_t>(in, 10417);
    if (FDatabaseData != nullptr)
        CheckField(50365, "ObjectIdLastValue", objectIdLastValue,
                   FDatabaseData->FObjectIdSequence.FMinValue,
                   FDatabaseData->FObjectIdSequence.FMaxValue);
    const bool compressed = header.CompressionAlgorithm != acaNone;
    if (compressed) {
        // Both sizes are bounded before a buffer is sized from them: BlockSize by the bytes left
        // in the stream, UncompressedSize by the memory manager's limit if it has one. A BlockSize
        // of 1000 with 600 bytes left stops here.
        CheckField(50362, "BlockSize", header.BlockSize, 1, StreamBytesLeft(in));
        const int64_t limit = SharedMemoryManager().MaxMemorySize();
        CheckField(50363, "UncompressedSize", header.UncompressedSize, 1,
                   limit > 0 ? std::min(limit, Int32Max) : Int32Max);
    }
    LoadedName = tableName;
    if (TakeName) SetTableName(tableName);
    FCreationDate = creationDate;
    FTableState = state;
    FComment = header.Version >= 5.0 ? comment : WideString();
    // restoreHeader does not undo this step: a load that fails later still leaves it done.
    if (FDatabaseData != nullptr) FDatabaseData->RaiseObjectIdLastValue(objectIdLastValue);

    // ---- The body.
    std::unique_ptr<TQVLMemoryStream> memory;
    // A failure in this step comes before the old records are dropped, so the records, fields and
    // indexes stay as they were.
    try {
        if (compressed) {
            std::vector<uint8_t> stored(static_cast<size_t>(header.BlockSize));
            LoadDataFromStream(stored.data(), header.BlockSize, in, 10201);
            TQVLHeapBlock plain;
            int32_t plainSize = static_cast<int32_t>(header.UncompressedSize);
            // plainSize goes in as the size the header promises and is compared again afterwards,
            // so a block that unpacks to another length is refused as well.
            if (!DecompressBuffer(
                    static_cast<TQVLCompressionAlgorithm>(header.CompressionAlgorithm),
                    stored.data(), header.BlockSize, plainSize, plain) ||
                plainSize != header.UncompressedSize)
                throw EQVLException(50369, msg::MemoryStreamDecompressFailed,
                                    {int64_t{header.CompressionAlgorithm},
                                     int64_t{header.BlockSize}, header.UncompressedSize,
                                     int64_t{plainSize}});
            memory = std::make_unique<TQVLMemoryStream>();
            memory->WriteBuffer(plain.get(), plainSize);
            memory->SetPosition(0);
        }
    } catch (...) {
        restoreHeader();
        throw;
    }
    TQVLStream& body = memory != nullptr ? *memory : Stream;
    try {
        // Records and values of an earlier content go first: the record layout changes.
        if (FRecordManager != nullptr) EmptyAllRecords(-1);
        FRecordManager.reset();
        FIndexManager.reset();
        CreateSequenceManager();
        LoadSequencesFromStream(body);
        auto fields = std::make_unique<TQVLBaseFieldManager>(this, FSequenceManager.get());
        fields->LoadFromStream(body);
        TQVLFieldDefs& defs = fields->GetFieldDefs();
        // Offsets are worked out anew and the record images below are read with them, so they have
        // to match the layout the images were saved with.
        defs.RecalcFieldOffsets();
        bool blobFields = false;
        for (int32_t i = 0; i < defs.Count(); ++i) {
            const TQVLFieldDef* def = defs.GetDef(i);
            if (!IsBLOBBaseType(def->FBaseFieldType)) continue;
            blobFields = true;
            if (def->FBLOBBlockSize <= 0)
                throw EQVLException(11333, msg::TableBLOBBlockSizeInvalid, {def->GetName()});
        }
        FFieldManager = std::move(fields);
        FBLOBFieldsPresent = blobFields;
        if (FConstraintManager == nullptr) {
            TQVLConstraintDefs none;
            CreateConstraintManager(none);
        }
        FConstraintManager->LoadFromStream(body);
        FIndexManager = std::make_unique<TQVLBaseIndexManager>(this);
        FIndexManager->LoadFromStream(body);
        CreateRecordManager();
        TQVLMemoryRecordManager* records = GetMemoryRecordManager();
        const int32_t size = GetRecordBufferSize();
        if (header.RecordCount > 0) {
            records->LoadFromStream(body);
            // The count has to fit twice: into the slots the record manager has just loaded, and
            // into the bytes left. With 200-byte records and 1000 bytes left, 5 is the most that
            // passes the second check.
            CheckField(50361, "RecordCount", header.RecordCount, 0,
                       records->GetAllocatedRecordCount());
            CheckField(50361, "RecordCount", header.RecordCount, 0, StreamBytesLeft(body) / size);
            std::vector<uint8_t> image(static_cast<size_t>(size));
            std::vector<TQVLBLOBHandle> handles;
            bool shiftKnown = compressed;
            int64_t shift = 0;
            int32_t recordPos = -1;
            for (int64_t n = 0; n < header.RecordCount; ++n) {
                LoadDataFromStream(image.data(), size, body, 10201);
                // The values of the record before now belong to the stored record, so their
                // handles are forgotten here, not freed.
                handles.clear();
                try {
                    for (int32_t i = 0; blobFields && i < FFieldManager->GetFieldDefs().Count();
                         ++i) {
                        const TQVLFieldDef& def = *FFieldManager->GetFieldDefs().GetDef(i);
                        if (!IsBLOBBaseType(def.FBaseFieldType)) continue;
                        // Saving skips null fields too: no block follows for them, and the field's
                        // bytes in the image are whatever the slot held.
                        if (IsNullBitSet(image.data(), i)) {
                            // Never read as a value; only the handle is cleared.
                            SetBLOBValueHandle(image.data(), def, 0);
                            continue;
                        }
                        const int64_t stored = LoadLE<int64_t>(image.data() + def.FMemoryOffset);
                        const int64_t at = body.GetPosition();
                        // Example: a table saved at offset 1000 is loaded at 300, and its first
                        // block is met at 800. The stored position is 1500 and at - tableStart is
                        // 500, so savedStart is 1000 and shift 700. A next block met at 870 must
                        // then have 1570 stored. The lower limit keeps savedStart from going below
                        // 0.
                        if (!shiftKnown) {
                            // The first block places the saved table: it began stored - (at -
                            // tableStart) bytes into the stream it was saved to.
                            CheckField(50367, "BLOB position", stored, at - tableStart,
                                       std::numeric_limits<int64_t>::max() / 2);
                            const int64_t savedStart = stored - (at - tableStart);
                            shift = savedStart - tableStart;
                            shiftKnown = true;
                        }
                        // at + shift is the first block's stored position moved on by the
                        // bytes read since: it cannot overflow, while stored - at could.
                        if (stored != at + shift)
                            RaiseField(50367, "BLOB position", stored, at + shift, at + shift);
                        uint8_t blobHead[SavedBLOBHeadSize];
                        LoadDataFromStream(blobHead, SavedBLOBHeadSize, body, 10203);
                        const int32_t numBlocks = LoadLE<int32_t>(blobHead);
                        const int64_t uncompressedSize = LoadLE<int64_t>(blobHead + 4);
                        const int64_t dataSize = LoadLE<int64_t>(blobHead + ValueHeadSize);
                        // Limits the allocation below to what the stream can deliver, and leaves
                        // room for the 12 head bytes so that the whole block stays within Int32.
                        CheckField(50366, "BLOB DataSize", dataSize, 0,
                                   std::min(StreamBytesLeft(body), Int32Max - ValueHeadSize));
                        CheckField(50366, "BLOB NumBlocks", numBlocks, 0, Int32Max);
                        CheckField(50366, "BLOB UncompressedSize", uncompressedSize, 0,
                                   std::numeric_limits<int64_t>::max());
                        // Owned by this scope until Release, which comes after the value is
                        // registered, so an exception during reading, checking or registering
                        // frees the block.
                        TScopedMemoryBlock block(ValueHeadSize + dataSize);
                        uint8_t* bytes = block.Data();
                        std::memcpy(bytes, blobHead, ValueHeadSize);
                        if (dataSize > 0)
                            LoadDataFromStream(bytes + ValueHeadSize,
                                               static_cast<int32_t>(dataSize), body, 10204);
                        // The chain must be the one its head describes: the compressed BLOB
                        // stream checks every block header (or the plain size) on opening.
                        TQVLBLOBDescriptor descriptor{};
                        descriptor.BlockSize = def.FBLOBBlockSize;
                        descriptor.NumBlocks = numBlocks;
                        descriptor.UncompressedSize = uncompressedSize;
                        // Position 0 is the first byte of the chain, because the view below begins
                        // behind the 12 head bytes.
                        descriptor.StartPosition = 0;
                        descriptor.CompressionAlgorithm = def.FBLOBCompressionAlgorithm;
                        descriptor.CompressionMode = def.FBLOBCompressionMode;
                        TByteView view(bytes + ValueHeadSize, dataSize);
                        TQVLCompressedBLOBStream check(view, false, false, descriptor);
                        // A plain value must have as many data bytes as its size says. A
                        // compressed one must be filled exactly by its blocks: two blocks with 300
                        // and 200 compressed bytes need a DataSize of 500 plus two block headers,
                        // so extra bytes behind the chain are found too.
                        if (descriptor.CompressionAlgorithm == acaNone
                                ? uncompressedSize != dataSize
                                : check.GetCompressedDataSize() +
                                          numBlocks * int64_t{BLOBBlockHeaderSize} !=
                                      dataSize)
                            RaiseField(50366, "BLOB DataSize", dataSize, dataSize, dataSize);
                        const TQVLBLOBHandle handle = RegisterBLOBValue(bytes);
                        block.Release();
                        handles.push_back(handle);
                        SetBLOBValueHandle(image.data(), def, handle);
                        SetBLOBModified(false, image.data(), def);
                    }
                    records->AddLoadedRecord(image.data(), recordPos);
                } catch (...) {
                    // Frees the values of the unfinished record alone, also when AddLoadedRecord
                    // was the call that failed. Those of records already added go with
                    // EmptyAllRecords in the outer handler.
                    for (TQVLBLOBHandle handle : handles)
                        Quietly([&] { FreeBLOBValue(handle); });
                    throw;
                }
            }
        }
        // Checked for a compressed body alone, where the block holds just this table; a plain
        // stream may go on with other data.
        if (memory != nullptr && StreamBytesLeft(*memory) > 0)
            throw EQVLException(50370, msg::MemoryStreamBodyLeftOver, {StreamBytesLeft(*memory)});
        // Loaded index pages are checked before anything reads through them.
        const TQVLIndexDefs& indexDefs = FIndexManager->GetIndexDefs();
        for (int32_t i = 0; i < indexDefs.Count(); ++i) {
            TQVLIndex* index = FIndexManager->OpenIndex(indexDefs.GetIndexDef(i)->FObjectID);
            if (auto* btree = dynamic_cast<TQVLBTreeIndex*>(index))
                btree->CheckIntegrity(sessionID);
        }
        FLoadedRecordCount = static_cast<int32_t>(header.RecordCount);
    } catch (...) {
        // By now old and new content may be mixed, so the records are emptied and the index cache
        // is cleared. The former fields, indexes and records do not come back.
        Quietly([&] { EmptyAllRecords(-1); });
        Quietly([&] {
            if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
        });
        restoreHeader();
        throw;
    }
}

} // namespace qvl
