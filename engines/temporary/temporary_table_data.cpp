/*
 * Implements a table whose contents last until its last cursor closes, with an append-only record
 * manager for the records and an append-only store, FBLOBFile, for BLOB values. A record holds
 * only the store offset of a BLOB: WriteBLOBFieldToRecordBuffer appends the value and sets the
 * offset, then InsertRecord appends the record and updates the indexes. Reading goes back through
 * ReadBLOBEntry. Single records are neither changed nor removed, so ids equal positions.
 * FLongValues keeps values by offset and must be cleared whenever the store is emptied or
 * replaced.
 */
#include "engines/temporary/temporary_table_data.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/temporary_stream.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "engines/local/local_blob_stream.h"
#include "engines/temporary/temporary_database_data.h"
#include "engines/temporary/temporary_record_manager.h"
#include "platform/datetime.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/page/page_cache.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/blob_field_stream.h"
#include "storage/table/record_cache.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

// Copies Count bytes of Source from its position into Dest at Dest's position, moving both.
void CopyStreamBytes(TStream& Source, TStream& Dest, int64_t Count, int32_t Code) {
    // The one code serves a failed read and a failed write alike, so callers pass the code of
    // their own operation.
    uint8_t buffer[65536];
    while (Count > 0) {
        const int32_t part = static_cast<int32_t>(std::min<int64_t>(Count, sizeof(buffer)));
        LoadDataFromStream(buffer, part, Source, Code);
        SaveDataToStream(buffer, part, Dest, Code);
        Count -= part;
    }
}

const TQVLFieldDef& BLOBFieldDef(TQVLTableData& Table, int32_t FieldNo) {
    // Guards the uses of FMemoryOffset in the BLOB methods: without the type check, bytes of some
    // other field would be taken for a store offset.
    if (Table.GetFieldManager() == nullptr)
        throw EAssertionFailed("Temporary table without field manager");
    const TQVLFieldDefs& defs = Table.GetFieldManager()->GetFieldDefs();
    if (FieldNo < 0 || FieldNo >= defs.Count() ||
        !IsBLOBBaseType(defs.GetDef(FieldNo)->FBaseFieldType))
        throw EAssertionFailed("Temporary table: BLOB access to a field that is no BLOB");
    return *defs.GetDef(FieldNo);
}

} // namespace

TQVLTemporaryTableData::TQVLTemporaryTableData(TQVLDatabaseData* aDatabaseData,
                                               int32_t RecordsPerPage, int32_t AllocRecordsBy)
    : TQVLTableData(aDatabaseData), FRecordsPerPage(RecordsPerPage),
      FAllocRecordsBy(AllocRecordsBy), FPageManager(std::make_unique<TQVLTemporaryPageManager>()) {
    FInMemory = false;
    FTemporary = true;
    // The cache is given the page manager's raw pointer, so it is built after it and, in the
    // destructor, goes before it.
    FCache = std::make_unique<TQVLTableCache>(FPageManager.get(), nullptr);
}

TQVLTemporaryTableData::~TQVLTemporaryTableData() {
    // Wrapped in Quietly because an exception must not leave a destructor.
    if (FCache != nullptr) Quietly([&] { FCache->ClearSharedCache(); });
    // The caches and indexes use the page store: they go first.
    FRecordBufferCache.reset();
    FFindRecordCache.reset();
    FIndexManager.reset();
    FRecordManager.reset();
    FBLOBFile.reset();
    FCache.reset();
    FPageManager.reset();
}

TQVLTemporaryRecordManager* TQVLTemporaryTableData::GetTemporaryRecordManager() const noexcept {
    // The cast is unchecked and relies on CreateRecordManager, which puts in this type. The result
    // is null while there is no record manager.
    return static_cast<TQVLTemporaryRecordManager*>(FRecordManager.get());
}

void TQVLTemporaryTableData::CreateRecordManager() {
    // The old manager goes first, so its blocks and temporary file are released before the new one
    // exists. The constructor refuses a record size of 0 or less with 10124.
    FRecordManager.reset();
    FRecordManager = std::make_unique<TQVLTemporaryRecordManager>(GetRecordBufferSize(),
                                                                  FRecordsPerPage, FAllocRecordsBy);
}

// Both calls are empty, so they exclude nobody. Code that needs exclusion must bring its own lock,
// as TLongValues does with FLock and the open, close and empty methods do with the cursor list.
void TQVLTemporaryTableData::LockThreadSync(bool) {}

void TQVLTemporaryTableData::UnlockThreadSync() {}

void TQVLTemporaryTableData::CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                         TQVLIndexDefs* IndexDefs,
                                         TQVLConstraintDefs* ConstraintDefs) {
    if (FieldDefs == nullptr || FieldDefs->Count() == 0)
        throw EQVLException(10132, msg::TableNoFieldsSpecified);
    // Refused before the shared steps, which would register the key with the tables it names.
    if (ConstraintDefs != nullptr && ConstraintDefs->GetForeignKeysExists())
        throw EQVLException(11426, msg::TemporaryForeignKeys);
    CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
    // A table created anew starts with a new store, where old offsets would name other entries, so
    // the kept values go too. Without BLOB fields the pointer stays null, which the BLOB methods
    // answer with 10140 or 10144.
    FBLOBFile.reset();
    FLongValues.Clear();
    if (FBLOBFieldsPresent) FBLOBFile = std::make_unique<TQVLTemporaryStream>();
    FCreationDate = Now();
}

void TQVLTemporaryTableData::DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) {
    try {
        // The base class goes first: if it throws, the indexes, records and BLOB values are still
        // there.
        TQVLTableData::DeleteTable(Session, Cascade, DesignMode);
        int32_t sessionID = 0;
        if (FIndexManager != nullptr && FIndexManager->GetIndexDefs().Count() > 0) {
            // A session is required only for dropping indexes; a table without any can be deleted
            // with a null Session and then uses session id 0.
            if (Session == nullptr) throw EQVLException(11886, msg::NilPointerOccured);
            sessionID = Session->GetSessionID();
            FIndexManager->DropAllIndexes(sessionID);
        }
        if (FRecordManager != nullptr) FRecordManager->Empty(sessionID);
        FBLOBFile.reset();
        FLongValues.Clear();
        ApplyChanges(FTableState.TableState, dbstNone, 0);
    } catch (...) {
        // Quietly keeps a failure of the cancelling from taking the place of the exception that is
        // thrown on.
        Quietly([&] { CancelChanges(Session != nullptr ? Session->GetSessionID() : 0); });
        throw;
    }
}

void TQVLTemporaryTableData::EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) {
    if (Cursor == nullptr) throw EQVLException(11887, msg::TableDataNilPointer);
    // Held throughout: a cursor opening the table meanwhile waits and then finds it empty.
    struct TCursorListLock {
        // The destructor releases the list on every way out, including the exceptions thrown
        // below.
        TQVLTableData& T;
        explicit TCursorListLock(TQVLTableData& aT) : T(aT) { T.LockCursorList(true); }
        ~TCursorListLock() { T.UnlockCursorList(); }
    } lock(*this);
    const bool listed =
        std::find(FCursorList.begin(), FCursorList.end(), Cursor) != FCursorList.end();
    // Emptying goes ahead with no cursor listed or with the caller's alone. For caller A, the list
    // {A} passes, {A, B} raises 50760, and {B} is handed to the base class.
    if (!FCursorList.empty() && !(listed && FCursorList.size() == 1)) {
        // Another cursor's position, visible-record set and open BLOB streams refer to the
        // records; the table is left as it is.
        if (listed) throw EQVLException(50760, msg::TemporaryEmptyOtherCursors, {FTableName});
        TQVLTableData::EmptyTable(Cursor, SkipFKCheck); // 10072
    }
    const int32_t sessionID = CursorSessionID(Cursor);
    try {
        // Indexes go before the records they point to; if this step fails, the records are still
        // complete.
        EmptyAllIndexes(sessionID);
        if (FRecordManager != nullptr) FRecordManager->Empty(sessionID);
        // The BLOB store goes with the records that refer to it.
        FLongValues.Clear();
        // The next entry will again start at offset 0, so a value kept under an old offset would
        // be returned for it had FLongValues not been cleared.
        if (FBLOBFieldsPresent) {
            if (FBLOBFile != nullptr)
                FBLOBFile->SetSize(0);
            else
                FBLOBFile = std::make_unique<TQVLTemporaryStream>();
        }
        // Comes before ApplyChanges, so that the state handed over is the one after the emptying.
        IncTableState(ltoEmpty);
        ApplyChanges(FTableState.TableState, dbstNone, 0);
    } catch (...) {
        Quietly([&] { CancelChanges(sessionID); });
        throw;
    }
}

void TQVLTemporaryTableData::OpenTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Temporary table: nil cursor");
    SetTableName(Cursor->FTableName);
    // The list stays locked during the base call, so EmptyTable and CloseTable, which take the
    // same lock, do not see a cursor that is only partly opened.
    LockCursorList(true);
    try {
        TQVLTableData::OpenTable(Cursor);
    } catch (...) {
        UnlockCursorList();
        throw;
    }
    UnlockCursorList();
}

void TQVLTemporaryTableData::CloseTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Temporary table: nil cursor");
    bool last = false;
    LockCursorList(true);
    try {
        TQVLTableData::CloseTable(Cursor);
        // Whether this was the last cursor is settled under the lock, before another one can join
        // the list.
        last = FCursorList.empty();
    } catch (...) {
        UnlockCursorList();
        throw;
    }
    UnlockCursorList();
    // The last cursor takes the contents with it, except while its FCreateTableStarted is set. The
    // cursor's session is passed on because DeleteTable needs one if there are indexes.
    if (last && !Cursor->FCreateTableStarted) DeleteTable(Cursor->FSession, true, false);
}

void TQVLTemporaryTableData::AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) {
    try {
        TQVLTableData::AddIndex(IndexDef, Cursor);
        // Reached only when the base class has added the index; a failure in either call goes to
        // CancelChanges and is then thrown on.
        ApplyChanges(FTableState.TableState, dbstNone, 0);
    } catch (...) {
        Quietly([&] { CancelChanges(CursorSessionID(Cursor)); });
        throw;
    }
}

int64_t TQVLTemporaryTableData::GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) {
    // Bitmap numbers are the record numbers themselves and start at 0, unlike the positions of
    // InternalGetRecNo, which start at 1.
    return TemporaryRecordNumber(RecordID);
}

TQVLRecordID TQVLTemporaryTableData::GetRecordIDByBitmapRecNo(int64_t RecordNo) {
    return TemporaryRecordID(RecordNo);
}

int32_t TQVLTemporaryTableData::CompareRecordID(const TQVLRecordID& RecordID1,
                                                const TQVLRecordID& RecordID2) {
    // The ids are compared as whole numbers because PageNo holds the low bits: PageNo 5 with
    // PageItemNo 1 comes after PageNo 900 with PageItemNo 0.
    const int64_t a = TemporaryRecordNumber(RecordID1);
    const int64_t b = TemporaryRecordNumber(RecordID2);
    return a == b ? 0 : (a > b ? 1 : -1);
}

void TQVLTemporaryTableData::InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) {
    if (FRecordManager == nullptr || Cursor == nullptr)
        throw EQVLException(10136, msg::NilPointerOccured);
    // Never past the last record: RecNo - 1 must not wrap into the 48 bits of an id.
    const int64_t count = FRecordManager->GetRecordCount();
    if (RecNo > count) RecNo = count;
    // Positions count from 1 and ids from 0. With 10 records, RecNo 25 is cut to 10 and gives id
    // 9; 1, 0 and negative values give id 0. An empty table also gives id 0, though no record has
    // it.
    Cursor->CurrentRecordID = TemporaryRecordID(RecNo < 2 ? 0 : RecNo - 1);
}

int64_t TQVLTemporaryTableData::InternalGetRecNo(TQVLCursor* Cursor) {
    if (FRecordManager == nullptr || Cursor == nullptr)
        throw EQVLException(10137, msg::NilPointerOccured);
    // Pure arithmetic on the cursor's id; whether such a record exists is not checked.
    return TemporaryRecordNumber(Cursor->CurrentRecordID) + 1;
}

// ---- Records ---------------------------------------------------------------------------------

bool TQVLTemporaryTableData::InsertRecord(TQVLCursor*& Cursor) {
    if (FRecordManager == nullptr) throw EQVLException(10134, msg::NilPointerOccured);
    if (Cursor == nullptr || Cursor->FCurrentRecordBuffer == nullptr)
        throw EQVLException(10135, msg::NilPointerOccured);
    // Taken before CurrentRecordID is overwritten, since PositionAfterInsert needs the position
    // from before the insert.
    TQVLSavedCursorPosition saved(Cursor);
    TQVLRecordID id{};
    // The record manager ignores the session id, so -1 will do. A refused record returns before
    // the indexes are touched.
    if (!FRecordManager->AddRecord(Cursor->FCurrentRecordBuffer, id, -1)) return false;
    // Must precede the index insert: the index manager receives only the cursor and has no other
    // way to learn the new id.
    Cursor->CurrentRecordID = id;
    if (FIndexManager != nullptr && FIndexManager->GetIndexDefs().Count() > 0) {
        try {
            FIndexManager->InsertRecord(Cursor);
            ApplyChanges(FTableState.TableState, dbstNone, 0);
        } catch (...) {
            Quietly([&] { CancelChanges(CursorSessionID(Cursor)); });
            throw;
        }
    }
    // The cursor now stands on a record, so it is neither before the first nor after the last one.
    Cursor->FirstPosition = false;
    Cursor->LastPosition = false;
    KeepVisibleRecords(Cursor);
    if (Cursor->FRecordBitmap != nullptr && Cursor->FRecordBitmap->GetActive())
        PositionAfterInsert(Cursor, saved.Position);
    return true;
}

bool TQVLTemporaryTableData::DeleteRecord(TQVLCursor*) {
    // Ids are positions, so taking one record out would renumber all that follow. The refusal is a
    // plain False without an exception, so callers have to look at the result.
    return false;
}

bool TQVLTemporaryTableData::UpdateRecord(TQVLCursor*) {
    return false;
}

void TQVLTemporaryTableData::DeleteVisibleRecords(TQVLCursor*) {
    // Unlike DeleteRecord this has no result to return, so the refusal has to be an exception.
    throw EQVLException(11301, msg::OperationNotSupported);
}

// ---- BLOB values -------------------------------------------------------------------------------

std::unique_ptr<TQVLStream>
TQVLTemporaryTableData::InternalCreateBlobStream(TQVLCursor* Cursor, bool ToInsert, int32_t FieldNo,
                                                 TQVLBLOBOpenMode OpenMode) {
    if (FBLOBFile == nullptr) throw EQVLException(10140, msg::NilPointerOccured);
    if (Cursor == nullptr) throw EAssertionFailed("Temporary table: nil cursor");
    const TQVLFieldDef& def = BLOBFieldDef(*this, FieldNo);
    TQVLBLOBDescriptor descriptor{};
    // These settings serve a new value. For a stored one ReadBLOBEntry fills the descriptor again
    // and adds the sizes from the entry.
    descriptor.BlockSize = def.FBLOBBlockSize;
    descriptor.CompressionAlgorithm = def.FBLOBCompressionAlgorithm;
    descriptor.CompressionMode = def.FBLOBCompressionMode;
    auto data = std::make_unique<TQVLTemporaryStream>();
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    // Ownership nests: the data stream moves into the field stream, and that into the local stream
    // the caller gets. ToCreate tells whether the value starts empty.
    auto wrap = [&](std::unique_ptr<TQVLTemporaryStream> Data, bool ToCreate) {
        auto field = std::make_unique<TQVLBLOBFieldStream>(Cursor, FieldNo, OpenMode,
                                                           std::move(Data), ToCreate, descriptor);
        return std::make_unique<TQVLLocalBLOBStream>(std::move(field), Cursor, OpenMode, FieldNo);
    };
    // Four cases start with an empty value: an insert, opening with bomWrite, no record buffer,
    // and a null field. The null test also has to come before the offset is loaded, as a null
    // field may hold a stale one.
    if (ToInsert || OpenMode == bomWrite || record == nullptr || IsNullBitSet(record, FieldNo))
        return wrap(std::move(data), true);
    // The stream works on a copy, so edits reach the store only when WriteBLOBFieldToRecordBuffer
    // appends them as a new entry.
    data = ReadBLOBEntry(def, LoadLE<int64_t>(record + def.FMemoryOffset), descriptor);
    return wrap(std::move(data), false);
}

std::unique_ptr<TQVLTemporaryStream>
TQVLTemporaryTableData::ReadBLOBEntry(const TQVLFieldDef& Def, int64_t Offset,
                                      TQVLBLOBDescriptor& Descriptor) {
    if (FBLOBFile == nullptr) throw EQVLException(10140, msg::NilPointerOccured);
    Descriptor = TQVLBLOBDescriptor{};
    Descriptor.BlockSize = Def.FBLOBBlockSize;
    Descriptor.CompressionAlgorithm = Def.FBLOBCompressionAlgorithm;
    Descriptor.CompressionMode = Def.FBLOBCompressionMode;
    // The offset and the entry come from the record and the store: neither is trusted.
    const int64_t storeSize = FBLOBFile->GetSize();
    // Subtracting from the store size cannot overflow as adding to Offset could. If the store is
    // shorter than one head, the right side is negative and every offset is refused.
    if (Offset < 0 || Offset > storeSize - TemporaryBLOBEntryHeadSize ||
        FBLOBFile->Seek(Offset, soBeginning) != Offset)
        throw EQVLException(10141, msg::CannotSetStreamPosition,
                            {Offset, FBLOBFile->GetPosition(), storeSize});
    uint8_t head[TemporaryBLOBEntryHeadSize];
    const int32_t got = FBLOBFile->Read(head, TemporaryBLOBEntryHeadSize);
    if (got != TemporaryBLOBEntryHeadSize)
        throw EQVLException(10142, msg::CannotReadFromStream,
                            {Offset, storeSize, int64_t{TemporaryBLOBEntryHeadSize}, int64_t{got}});
    // The head has the block count at byte 0 in four bytes, then the uncompressed size at 4 and
    // the compressed size at 12 in eight bytes each. WriteBLOBFieldToRecordBuffer writes the same
    // layout, so the two must change together.
    const int32_t numBlocks = LoadLE<int32_t>(head);
    const int64_t uncompressedSize = LoadLE<int64_t>(head + 4);
    const int64_t compressedSize = LoadLE<int64_t>(head + 12);
    const int64_t start = Offset + TemporaryBLOBEntryHeadSize;
    // Checked before copying, so an entry cannot reach past the end of the store.
    if (compressedSize < 0 || compressedSize > storeSize - start)
        throw EQVLException(10142, msg::CannotReadFromStream,
                            {start, storeSize, compressedSize, storeSize - start});
    // A copy of its own makes the value independent of the store's single position, which later
    // reads and writes move.
    auto data = std::make_unique<TQVLTemporaryStream>();
    CopyStreamBytes(*FBLOBFile, *data, compressedSize, 10142);
    // The copy leaves the position at the end, while readers start from the current one.
    data->SetPosition(0);
    Descriptor.NumBlocks = numBlocks;
    Descriptor.UncompressedSize = uncompressedSize;
    return data;
}

std::string TQVLTemporaryTableData::ReadBLOBValue(int32_t FieldNo, int64_t Offset) {
    TQVLBLOBDescriptor descriptor{};
    std::unique_ptr<TQVLTemporaryStream> data =
        ReadBLOBEntry(BLOBFieldDef(*this, FieldNo), Offset, descriptor);
    // The BLOB stream reads from data, which is declared earlier and therefore destroyed later.
    TQVLCompressedBLOBStream blob(*data, false, false, descriptor);
    // Read in pieces: the size in the entry's head is not trusted for an allocation.
    std::string value;
    char piece[65536];
    for (int32_t got; (got = blob.Read(piece, sizeof piece)) > 0;) value.append(piece, static_cast<size_t>(got));
    return value;
}

std::shared_ptr<const std::string>
TQVLTemporaryTableData::TLongValues::ReadLongValue(int32_t FieldNo, const uint8_t* Slot,
                                                   int32_t SlotSize) {
    // The slot must hold the eight bytes of a store offset.
    if (Slot == nullptr || SlotSize < 8) throw ERangeError();
    const int64_t offset = LoadLE<int64_t>(Slot);
    // Every entry has its own offset, whichever field refers to it.
    std::lock_guard<std::mutex> hold(FLock);
    if (auto at = FValues.find(offset); at != FValues.end()) return at->second;
    // The lock is still held during the read, so two callers of this method cannot move the
    // store's position under each other.
    auto value = std::make_shared<const std::string>(FTable.ReadBLOBValue(FieldNo, offset));
    constexpr int64_t keptBytes = int64_t{32} << 20;
    // The extra 64 makes even empty values count, which bounds the number of entries as well as
    // their bytes.
    const int64_t size = static_cast<int64_t>(value->size()) + 64;
    // A value above a quarter of the 32 MiB is returned but not kept, so one large value cannot
    // fill the map. The longest one kept has 8388544 bytes.
    if (size <= keptBytes / 4) {
        // When the limit would be passed, the whole map is dropped; there is no order of use.
        // Values already handed out live on through their shared_ptr.
        if (FBytes + size > keptBytes) {
            FValues.clear();
            FBytes = 0;
        }
        FValues.emplace(offset, value);
        FBytes += size;
    }
    return value;
}

void TQVLTemporaryTableData::TLongValues::Clear() {
    std::lock_guard<std::mutex> hold(FLock);
    FValues.clear();
    FBytes = 0;
}

void TQVLTemporaryTableData::WriteBLOBFieldToRecordBuffer(TQVLCursor* Cursor, int32_t FieldNo,
                                                          TQVLStream* BLOBStream) {
    if (FBLOBFile == nullptr) throw EQVLException(10144, msg::NilPointerOccured);
    if (Cursor == nullptr) throw EAssertionFailed("Temporary table: nil cursor");
    TQVLBLOBFieldStream* stream = dynamic_cast<TQVLBLOBFieldStream*>(BLOBStream);
    // Callers may pass the field stream itself or the local stream around it, which is what
    // InternalCreateBlobStream returns.
    if (auto* local = dynamic_cast<TQVLLocalBLOBStream*>(BLOBStream))
        stream = local->GetFieldStream();
    if (stream == nullptr) throw EAssertionFailed("Temporary table: not a BLOB field stream");
    // An unmodified value adds nothing to the store; the record keeps its offset and null bit.
    if (!stream->FModified && !BLOBStream->FModified) return;
    const TQVLFieldDef& def = BLOBFieldDef(*this, FieldNo);
    uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (record == nullptr) throw EQVLException(10144, msg::NilPointerOccured);
    // An empty value is stored as null. The offset bytes stay as they are, which does no harm
    // because the null bit is tested before they are read.
    if (stream->GetSize() == 0) {
        SetNullBit(record, FieldNo, true);
        return;
    }
    const TQVLBLOBDescriptor& descriptor = stream->GetBLOBStream().GetBLOBDescriptor();
    // The head has only four bytes for the block count, so the range is checked before the cast
    // below.
    if (descriptor.NumBlocks < 0 || descriptor.NumBlocks > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    TQVLTemporaryStream& data = stream->GetDataStream();
    const int64_t compressedSize = data.GetSize();
    // Entries are only appended, and the old end of the store becomes the offset of the new one. A
    // changed value therefore gets a new offset, and what FLongValues keeps under the old one
    // stays correct.
    const int64_t position = FBLOBFile->Seek(0, soEnd);
    if (position != FBLOBFile->GetSize())
        throw EQVLException(10422, msg::CannotSetStreamPosition,
                            {FBLOBFile->GetSize(), position, FBLOBFile->GetSize()});
    uint8_t head[TemporaryBLOBEntryHeadSize];
    StoreLE<int32_t>(head, static_cast<int32_t>(descriptor.NumBlocks));
    StoreLE<int64_t>(head + 4, descriptor.UncompressedSize);
    StoreLE<int64_t>(head + 12, compressedSize);
    try {
        const int32_t written = FBLOBFile->Write(head, TemporaryBLOBEntryHeadSize);
        if (written != TemporaryBLOBEntryHeadSize)
            throw EQVLException(10145, msg::CannotWriteToStream,
                                {position, FBLOBFile->GetSize(),
                                 int64_t{TemporaryBLOBEntryHeadSize}, int64_t{written}});
        // The stream may stand anywhere after the caller's writes; the copy needs all of it from
        // the start.
        data.SetPosition(0);
        CopyStreamBytes(data, *FBLOBFile, compressedSize, 10145);
    } catch (...) {
        // A partial entry is cut again: the store holds whole entries only.
        Quietly([&] { FBLOBFile->SetSize(position); });
        throw;
    }
    // The record is changed only once the entry is complete, so after a failure it still refers to
    // its former value.
    StoreLE<int64_t>(record + def.FMemoryOffset, position);
    SetNullBit(record, FieldNo, false);
}

// One value's space cannot be given back in an append-only store; it goes when the whole store is
// emptied or replaced. The record buffer is left alone too.
void TQVLTemporaryTableData::ClearBLOBFieldInRecordBuffer(uint8_t*, int32_t) {}

// ---- The temporary table stream
// ------------------------------------------------------------------

void TQVLTemporaryTableData::SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm,
                                               uint8_t, int32_t, bool SkipCheckIsTableOpened) {
    // The caller's compression settings are not used: the base class gets acaNone and zeros. BLOB
    // entries are later copied as they lie in the store, in whatever compression their fields gave
    // them.
    TQVLTableData::SaveTableToStream(Stream, acaNone, 0, 0, SkipCheckIsTableOpened);
    if (FFieldManager == nullptr || FIndexManager == nullptr || FRecordManager == nullptr)
        throw EQVLException(10131, msg::TableNoFieldsSpecified);
    // Nothing marks where a block starts, so LoadTableFromStream must read fields, indexes,
    // records and BLOB store in this same order.
    FFieldManager->SaveToStream(Stream);
    FIndexManager->SaveToStream(Stream);
    FRecordManager->SaveToStream(Stream);
    // The size is written even when it is 0 or there is no store, because the loader reads it in
    // every case.
    const int64_t blobSize = FBLOBFile != nullptr ? FBLOBFile->GetSize() : 0;
    SaveValueToStream<int64_t>(blobSize, Stream, 11194);
    if (blobSize > 0) {
        FBLOBFile->Seek(0, soBeginning);
        CopyStreamBytes(*FBLOBFile, Stream, blobSize, 11194);
    }
    Stream.Seek(0, soEnd);
}

void TQVLTemporaryTableData::LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream) {
    TQVLTableData::LoadTableFromStream(Cursor, Stream);
    // In the "TEMP" database a loaded table gets a new name, so the same stream can be loaded
    // several times side by side.
    if (auto* database = dynamic_cast<TQVLTemporaryDatabaseData*>(FDatabaseData))
        database->AssignUniqueTableName(*this);
    // Fields.
    CreateSequenceManager();
    // Loaded into a local first: if the definitions are unreadable or have a bad BLOB block size,
    // the exception leaves the old field manager, records and BLOB store in place.
    auto fields = std::make_unique<TQVLBaseFieldManager>(this, FSequenceManager.get());
    fields->LoadFromStream(Stream);
    TQVLFieldDefs& defs = fields->GetFieldDefs();
    // Worked out again from the loaded definitions, since the BLOB methods find a field's offset
    // in the record through FMemoryOffset.
    defs.RecalcFieldOffsets();
    bool blobFields = false;
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType)) continue;
        blobFields = true;
        if (def->FBLOBBlockSize <= 0)
            throw EQVLException(11333, msg::TableBLOBBlockSizeInvalid, {def->GetName()});
    }
    // What was laid out by the old definitions goes before the new field manager takes over.
    FRecordManager.reset();
    FIndexManager.reset();
    FBLOBFile.reset();
    FLongValues.Clear();
    FFieldManager = std::move(fields);
    FBLOBFieldsPresent = blobFields;
    // Constraints and indexes.
    TQVLConstraintDefs noConstraints;
    // The stream has no constraint block between fields and indexes, so the manager is created
    // from an empty list.
    CreateConstraintManager(noConstraints);
    auto indexes = std::make_unique<TQVLBaseIndexManager>(this);
    FIndexManager = std::move(indexes);
    FIndexManager->LoadFromStream(Stream);
    // Records.
    CreateRecordManager();
    FRecordManager->LoadFromStream(Stream);
    // The BLOB store.
    const int64_t blobSize = LoadValueFromStream<int64_t>(Stream, 11195);
    // Checked against the bytes left before anything is copied, so a false size cannot make the
    // store grow.
    if (blobSize < 0 || blobSize > StreamBytesLeft(Stream))
        throw EQVLException(11195, msg::TemporaryInvalidRecordBlock, {"BLOBSize", blobSize});
    // A store without BLOB fields to refer to it cannot be placed; skipping it would hide a
    // stream that does not match its definitions.
    if (blobSize > 0 && !blobFields)
        throw EQVLException(20160, msg::TemporaryBLOBsWithoutBLOBFields, {blobSize});
    if (blobFields) {
        // Made even for a size of 0: without a store, the first BLOB written later would raise
        // 10144.
        FBLOBFile = std::make_unique<TQVLTemporaryStream>();
        if (blobSize > 0) CopyStreamBytes(Stream, *FBLOBFile, blobSize, 11195);
    }
    // The date is that of the loading, not one from the stream.
    FCreationDate = Now();
}

} // namespace qvl
