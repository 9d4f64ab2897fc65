#include "engines/local/local_cursor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "engines/local/local_blob_stream.h"
#include "engines/local/local_session.h"
#include "engines/local/sql_export.h"
#include "engines/memory/memory_table_data.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/ticks.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/blob_field_stream.h"
#include "storage/table/database_data.h"
#include "storage/table/expression_services.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

// Booleans in the edit messages: "-1" for True, "0" for False.
const char* OrdText(bool Value) noexcept {
    return Value ? "-1" : "0";
}

const char* BoolText(bool Value) noexcept {
    return Value ? "True" : "False";
}

[[noreturn]] void RaiseNotOpen() {
    throw EQVLException(20132, msg::NilPointerOccured);
}

bool IsWriteMode(TQVLBLOBOpenMode Mode) noexcept {
    return Mode == bomWrite || Mode == bomReadWrite;
}

// The name a memory table stream loads under until it has loaded: no other table has it.
WideString NewLoadingTableName() {
    static std::atomic<uint64_t> next{0};
    return AnsiToWide("QVLLOADING_" + std::to_string(++next) + "_" +
                      std::to_string(reinterpret_cast<uintptr_t>(&next) & 0xFFFF));
}

// Whether the cursor is listed by the table data (it has the table open there).
bool IsListedIn(TQVLTableData& Table, const TQVLCursor* Cursor) {
    Table.LockCursorList(false);
    const auto& list = Table.GetCursorList();
    const bool listed = std::find(list.begin(), list.end(), Cursor) != list.end();
    Table.UnlockCursorList();
    return listed;
}

} // namespace

TQVLLocalCursor::TQVLLocalCursor() {
    FMemoryTableAllocBy = DefaultMemoryTableAllocBy;
    FIndexID = -1;
}

TQVLLocalCursor::~TQVLLocalCursor() {
    try {
        CloseTable();
    } catch (...) {
    }
    FreeSavedPosition();
    if (FTempRecordBuffer != nullptr) Quietly([&] { FreeRecordBuffer(FTempRecordBuffer); });
}

// ---- Helpers ------------------------------------------------------------------------------

TQVLDatabaseData& TQVLLocalCursor::SessionDatabase() {
    if (FSession == nullptr) throw EQVLException(11762, msg::NilPointerOccured);
    auto* local = dynamic_cast<TQVLLocalSession*>(FSession);
    FDatabaseData = local != nullptr ? local->GetDatabaseData() : nullptr;
    if (FDatabaseData == nullptr)
        throw EQVLException(11761, msg::LocalDatabaseDataNotFound,
                            {FSession->FDatabaseName, FSession->FDatabaseFileName,
                             WideToAnsi(FSession->FDatabaseFileNameUnicode),
                             BoolText(FSession->FInMemory), BoolText(FSession->FTemporary)});
    return *FDatabaseData;
}

TQVLTableData* TQVLLocalCursor::TableDataFor(bool Fresh) {
    TQVLDatabaseData& db = *FDatabaseData;
    FTableDataPinned = false;
    // A memory table object is pinned too while this cursor works on it without its lock: a
    // DROP by another session between the look-up and the open would free it under the cursor.
    if (IsMemoryCursor()) {
        TQVLTableData* table = db.FindPinnedTableData(this);
        FTableDataPinned = table != nullptr;
        return table;
    }
    if (!IsDiskCursor()) return db.FindTableData(this);
    // A fresh object is listed at once: another session may find it by name, so it is pinned
    // like a found one and freed only once both have let it go.
    TQVLTableData* table = Fresh ? db.CreatePinnedTableData(this) : db.FindOrCreateTableData(this);
    FTableDataPinned = table != nullptr;
    return table;
}

void TQVLLocalCursor::DropTableData() noexcept {
    TQVLTableData* table = FTableData;
    if (table == nullptr) return;
    FTableData = nullptr;
    const bool pinned = FTableDataPinned;
    FTableDataPinned = false;
    // A disk table object frees itself here when nothing has it open; a pinned one only once
    // its last pin is back, under the lock that gives pins.
    if (pinned && FDatabaseData != nullptr) {
        FDatabaseData->UnpinAndFreeIfUnused(table);
        return;
    }
    if (IsDiskCursor()) Quietly([&] { table->FreeIfNoSessionsConnected(); });
}

bool TQVLLocalCursor::ReleaseOpenPin() {
    // Open, the cursor holds the table's lock, which a DROP waits for: the pin goes back. A
    // table dropped between the look-up and the lock is left as not there.
    auto* memory = dynamic_cast<TQVLMemoryTableData*>(FTableData);
    if (memory != nullptr && memory->GetDropped()) {
        Quietly([&] { FTableData->CloseTable(this); });
        FIsOpen = false;
        FreeDeletedTableData();
        return false;
    }
    // Renamed meanwhile (an ALTER's rebuild moves the old table aside): that table is not the
    // one of this name any more.
    const WideString& name = FTableData->GetTableName();
    if (name != FTableName && WideUpper(name) != WideUpper(FTableName)) {
        Quietly([&] { FTableData->CloseTable(this); });
        FIsOpen = false;
        DropTableData();
        return false;
    }
    FTableDataPinned = false;
    FDatabaseData->UnpinTableData(FTableData);
    return true;
}

void TQVLLocalCursor::FreeTableData() noexcept {
    TQVLTableData* table = FTableData;
    if (table == nullptr) return;
    FTableData = nullptr;
    if (FTableDataPinned && FDatabaseData != nullptr) FDatabaseData->UnpinTableData(table);
    FTableDataPinned = false;
    if (FDatabaseData != nullptr) Quietly([&] { FDatabaseData->FreeTableDataIfUnused(table); });
}

void TQVLLocalCursor::FreeDeletedTableData() noexcept {
    TQVLTableData* table = FTableData;
    if (table == nullptr) return;
    FTableData = nullptr;
    if (FTableDataPinned && FDatabaseData != nullptr) FDatabaseData->UnpinTableData(table);
    FTableDataPinned = false;
    if (FDatabaseData != nullptr) FDatabaseData->FreeDroppedTableData(table);
}

template <typename TStep>
void TQVLLocalCursor::WithTableData(bool Fresh, int32_t NotFoundCode, int32_t InTransactionCode,
                                    TStep Step) {
    CloseTable();
    SessionDatabase();
    if (IsDiskCursor() && InTransactionCode != 0 && FSession->GetInTransaction())
        throw EQVLException(InTransactionCode, msg::LocalInsideTransaction);
    FTableData = TableDataFor(Fresh);
    if (FTableData == nullptr)
        throw EQVLException(NotFoundCode, msg::LocalTableNotFound, {FTableName});
    try {
        Step(*FTableData);
    } catch (...) {
        DropTableData();
        throw;
    }
    DropTableData();
}

int32_t TQVLLocalCursor::TableFieldNo(int32_t FieldNo, int32_t Code) const {
    const int32_t count = FVisibleFieldDefs.Count();
    if (FieldNo < 0 || FieldNo >= count)
        throw EQVLException(Code, msg::InvalidFieldNumber, {FieldNo, count});
    const int32_t no = FVisibleFieldDefs.GetDef(FieldNo)->FFieldNoReference;
    if (no < 0 || no >= FFieldDefs.Count())
        throw EQVLException(Code, msg::InvalidFieldNumber, {no, FFieldDefs.Count()});
    return no;
}

void TQVLLocalCursor::RefreshDefinitions() {
    if (FTableData == nullptr) return;
    FTableData->CopyIndexDefs(FIndexDefs);
    if (FTableData->GetConstraintManager() != nullptr)
        FConstraintDefs.Assign(FTableData->GetConstraintManager()->GetConstraintDefs());
}

void TQVLLocalCursor::NewRecordBitmap() {
    FRecordBitmap = nullptr;
    FKeySeek.Reset();
    if (FTableData == nullptr) {
        FOwnRecordBitmap.reset();
        return;
    }
    // The set a park kept is taken again as a new one (a kept statement's run makes none).
    if (FOwnRecordBitmap != nullptr)
        FOwnRecordBitmap->Reset(FTableData);
    else
        FOwnRecordBitmap = std::make_unique<TQVLRecordBitmap>(FTableData);
    FRecordBitmap = FOwnRecordBitmap.get();
}

void TQVLLocalCursor::RecordIDFromBookmark() {
    if (FCurrentRecordBuffer == nullptr || FBookmarkOffset < 0 ||
        static_cast<int64_t>(FBookmarkOffset) + KeyStateSize > FRecordBufferSize)
        throw EQVLException(20132, msg::NilPointerOccured);
    const uint8_t* bookmark = FCurrentRecordBuffer + FBookmarkOffset;
    CurrentRecordID.PageNo = LoadLE<int32_t>(bookmark);
    CurrentRecordID.PageItemNo = LoadLE<uint16_t>(bookmark + 4);
}

void TQVLLocalCursor::FreeSavedPosition() noexcept {
    if (FSavedPosition != nullptr) Quietly([&] { FreePosition(FSavedPosition); });
    FSavedPosition = nullptr;
    if (FSavedRecordBuffer != nullptr)
        Quietly([&] { SharedMemoryManager().FreeAndNilMem(FSavedRecordBuffer); });
    FSavedRecordBuffer = nullptr;
}

// ---- Table-level operations ----------------------------------------------------------------

void TQVLLocalCursor::CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                  TQVLConstraintDefs* ConstraintDefs) {
    CloseTable();
    TQVLDatabaseData& db = SessionDatabase();
    if (!IsDiskCursor() && db.TableExists(FSession, FTableName)) DeleteTable(false);
    FTableData = db.FindOrCreateTableData(this);
    FTableDataPinned = FTableData != nullptr;
    if (FTableData == nullptr) throw EQVLException(10523, msg::NilPointerOccured);
    if (IndexDefs != nullptr)
        for (int32_t i = 0; i < IndexDefs->Count(); ++i)
            IndexDefs->GetIndexDef(i)->FRootPageNo = -1;
    try {
        FTableData->CreateTable(this, FieldDefs, IndexDefs, ConstraintDefs);
    } catch (...) {
        // The table object made for a table that could not be created does not stay listed.
        if (IsDiskCursor())
            DropTableData();
        else
            FreeTableData();
        throw;
    }
}

void TQVLLocalCursor::DeleteTable(bool Cascade) {
    CloseTable();
    TQVLDatabaseData& db = SessionDatabase();
    if (IsDiskCursor() && FSession->GetInTransaction())
        throw EQVLException(10838, msg::LocalInsideTransaction);
    FTableData = TableDataFor(true);
    if (FTableData == nullptr) {
        if (!db.FInMemory) throw EQVLException(10027, msg::LocalTableNotFound, {FTableName});
        db.DropView(FSession, FTableName, Cascade);
        return;
    }
    try {
        FTableData->DeleteTable(FSession, Cascade, false);
    } catch (...) {
        DropTableData();
        throw;
    }
    if (IsDiskCursor())
        DropTableData();
    else
        FreeDeletedTableData();
}

void TQVLLocalCursor::EmptyTable() {
    if (FIsOpen && IsTemporaryCursor() && FTableData != nullptr && !FDoNotCloseTableData) {
        EmptyOpenTemporaryTable();
        return;
    }
    WithTableData(false, 10073, 0, [&](TQVLTableData& T) { T.EmptyTable(this, false); });
}

bool TQVLLocalCursor::AloneOnOpenTemporaryTable() const {
    if (!FIsOpen || !IsTemporaryCursor() || FTableData == nullptr || FDoNotCloseTableData)
        return false;
    FTableData->LockCursorList(false);
    const auto& list = FTableData->GetCursorList();
    const bool alone = list.size() == 1 && list.front() == this;
    FTableData->UnlockCursorList();
    return alone;
}

void TQVLLocalCursor::EmptyOpenTemporaryTable() {
    // Refused (50760) before anything of the cursor changes when another cursor has it open.
    if (!IsListedIn(*FTableData, this) || FTableData->GetCursorList().size() != 1)
        throw EQVLException(50760, msg::TemporaryEmptyOtherCursors, {FTableName});
    // Streams and the saved position refer to records about to go.
    ClearBLOBStreams(false);
    FreeSavedPosition();
    FTableData->EmptyTable(this, false);
    CurrentRecordID = TQVLRecordID{};
    FCurrentRecordPositionInIndex.reset();
    InternalFirst();
    if (FRecordBitmap != nullptr) FRecordBitmap->ClearVisibleRecords();
    if (FKeySeek.Active) FKeySeek.Records.clear();
}

void TQVLLocalCursor::RenameTable(const WideString& NewTableName) {
    WithTableData(false, 10151, 10839,
                  [&](TQVLTableData& T) { T.RenameTable(this, NewTableName); });
    FTableName = NewTableName;
}

void TQVLLocalCursor::RenameField(const WideString& FieldName, const WideString& NewFieldName) {
    WithTableData(true, 11166, 11165, [&](TQVLTableData& T) {
        T.OpenTable(this);
        try {
            T.RenameField(this, FieldName, NewFieldName);
        } catch (...) {
            Quietly([&] { T.CloseTable(this); });
            FIsOpen = false;
            throw;
        }
        T.CloseTable(this);
        FIsOpen = false;
    });
}

void TQVLLocalCursor::AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) {
    if (FTableData == nullptr) throw EQVLException(11582, msg::LocalTableNotFound, {FTableName});
    if (!FExclusive) throw EQVLException(11583, msg::MemoryTableNotExclusive, {FTableName});
    FTableData->AddForeignKey(this, ConstraintDef);
    RefreshDefinitions();
}

void TQVLLocalCursor::DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) {
    if (FTableData == nullptr) throw EQVLException(11484, msg::LocalTableNotFound, {FTableName});
    if (!FExclusive) throw EQVLException(11486, msg::MemoryTableNotExclusive, {FTableName});
    FTableData->DeleteConstraint(this, Name, Cascade, FKPartialDelete);
    RefreshDefinitions();
}

void TQVLLocalCursor::LoadTableFromStream(TQVLStream& Stream) {
    struct TStarted {
        bool& Flag;
        explicit TStarted(bool& F) : Flag(F) { Flag = true; }
        ~TStarted() { Flag = false; }
    } started(FCreateTableStarted);
    CloseTable();
    TQVLDatabaseData& db = SessionDatabase();
    // A disk table is never loaded from a stream: refused before anything is dropped.
    if (IsDiskCursor()) throw EQVLException(11668, msg::OperationNotSupported);
    if (IsTemporaryCursor()) {
        FTableData = db.FindOrCreateTableData(this);
        FTableDataPinned = FTableData != nullptr;
        if (FTableData == nullptr)
            throw EQVLException(10154, msg::LocalTableNotFound, {FTableName});
        try {
            FTableData->LoadTableFromStream(this, Stream);
        } catch (...) {
            FreeTableData();
            throw;
        }
        FTableName = FTableData->GetTableName();
        DropTableData();
        return;
    }
    // A memory table loads into a new table object under a name of its own; the table of the
    // stream's name is replaced only once everything has loaded, so a failed load keeps it.
    const WideString streamName = ReadTableNameFromStream(Stream);
    FTableName = NewLoadingTableName();
    FTableData = db.FindOrCreateTableData(this);
    FTableDataPinned = FTableData != nullptr;
    if (FTableData == nullptr) {
        FTableName = streamName;
        throw EQVLException(10154, msg::LocalTableNotFound, {FTableName});
    }
    auto* table = dynamic_cast<TQVLMemoryTableData*>(FTableData);
    WideString loadedName = streamName;
    try {
        if (table == nullptr) throw EQVLException(11668, msg::OperationNotSupported);
        table->LoadTableStream(FSession, Stream, false, loadedName);
        if (db.TableExists(FSession, loadedName)) {
            TQVLLocalCursor old;
            old.FSession = FSession;
            old.FInMemory = FInMemory;
            old.FTemporary = FTemporary;
            old.FMemoryTableAllocBy = FMemoryTableAllocBy;
            old.FTableName = loadedName;
            old.DeleteTable(true);
        }
        const WideString upper = WideUpper(loadedName);
        db.LockThreadSync(true);
        bool taken = false;
        for (const auto& other : db.GetTableDataList())
            if (other.get() != table && WideUpper(other->GetTableName()) == upper) taken = true;
        if (!taken) table->SetTableName(loadedName);
        db.UnlockThreadSync();
        if (taken) throw EQVLException(50374, msg::MemoryStreamTableAppeared, {loadedName});
    } catch (...) {
        FreeTableData();
        FTableName = loadedName;
        throw;
    }
    FTableName = loadedName;
    FComment = table->GetComment();
    DropTableData();
}

void TQVLLocalCursor::SaveTableToStream(TQVLStream& Stream,
                                        TQVLCompressionAlgorithm CompressionAlgorithm,
                                        uint8_t CompressionMode, int32_t BlockSize,
                                        bool SkipCheckIsTableOpened, bool DoNotCloseTable) {
    TQVLDatabaseData& db = SessionDatabase();
    TQVLTableData* table = db.FindTableData(this);
    if (table == nullptr) throw EQVLException(10154, msg::LocalTableNotFound, {FTableName});
    if (FTableData == nullptr) {
        FTableData = table;
        FTableDataPinned = false;
    }
    table->SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                             SkipCheckIsTableOpened);
    if (!DoNotCloseTable && !FIsOpen) {
        if (IsListedIn(*table, this)) table->CloseTable(this);
        DropTableData();
    }
}

WideString TQVLLocalCursor::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                             bool ExportIndexes, bool AddDropIndexCommand,
                                             bool ExportData, bool ExportBLOBFields,
                                             bool UseBracketsForNames, bool ExportForeignKeys) {
    if (!FIsOpen && !FIsView) RaiseNotOpen();
    const TQVLSQLExportOptions options{ExportStructure, AddDropTableCommand, ExportIndexes,
                                       AddDropIndexCommand, ExportData, ExportBLOBFields,
                                       UseBracketsForNames, ExportForeignKeys};
    WideString result;
    WideString foreignKeys;
    ExportTableToSQLScript(*this, result, foreignKeys, options);
    if (ExportForeignKeys) result += foreignKeys;
    return result;
}

// ---- Opening and closing -------------------------------------------------------------------

void TQVLLocalCursor::InternalInitFieldDefs() {
    if (FTableData == nullptr || FTableData->GetFieldManager() == nullptr) RaiseNotOpen();
    const TQVLFieldDefs& table = FTableData->GetFieldManager()->GetFieldDefs();
    FFieldDefs.Assign(table);
    FFieldDefs.RecalcFieldOffsets();
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i)
        FFieldDefs.GetDef(i)->FFieldNoReference = i;
    if (!FSettingProjection) {
        FVisibleFieldDefs.Assign(FFieldDefs);
        for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
            FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    }
    SetRecordLayout();
    if (FTableData->GetConstraintManager() != nullptr)
        FConstraintDefs.Assign(FTableData->GetConstraintManager()->GetConstraintDefs());
}

bool TQVLLocalCursor::DefinitionsDiffer(const TQVLFieldDefs* FieldDefs,
                                        const TQVLIndexDefs* IndexDefs,
                                        const TQVLConstraintDefs* ConstraintDefs) const {
    const TQVLFieldDefs& fields = FTableData->GetFieldManager()->GetFieldDefs();
    if (fields.Count() != FieldDefs->Count()) return true;
    for (int32_t i = 0; i < fields.Count(); ++i) {
        const TQVLFieldDef& a = *fields.GetDef(i);
        const TQVLFieldDef& b = *FieldDefs->GetDef(i);
        if (a.GetNameCRC() != b.GetNameCRC() || a.FAdvancedFieldType != b.FAdvancedFieldType ||
            a.FFieldSize != b.FFieldSize)
            return true;
    }
    const TQVLIndexDefs* indexes = FTableData->GetIndexManager() != nullptr
                                       ? &FTableData->GetIndexManager()->GetIndexDefs()
                                       : nullptr;
    const int32_t indexCount = indexes != nullptr ? indexes->Count() : 0;
    if (indexCount != (IndexDefs != nullptr ? IndexDefs->Count() : 0)) return true;
    for (int32_t i = 0; i < indexCount; ++i) {
        const TQVLIndexDef& a = *indexes->GetIndexDef(i);
        const TQVLIndexDef& b = *IndexDefs->GetIndexDef(i);
        if (a.GetNameCRC() != b.GetNameCRC() || a.GetColumnCount() != b.GetColumnCount() ||
            a.FIndexType != b.FIndexType || a.FPrimary != b.FPrimary || a.FUnique != b.FUnique)
            return true;
    }
    const TQVLConstraintDefs* constraints =
        FTableData->GetConstraintManager() != nullptr
            ? &FTableData->GetConstraintManager()->GetConstraintDefs()
            : nullptr;
    const int32_t constraintCount = constraints != nullptr ? constraints->Count() : 0;
    if (constraintCount != (ConstraintDefs != nullptr ? ConstraintDefs->Count() : 0)) return true;
    for (int32_t i = 0; i < constraintCount; ++i) {
        const TQVLConstraintDef& a = *constraints->GetDef(i);
        const TQVLConstraintDef& b = *ConstraintDefs->GetDef(i);
        if (a.GetNameCRC() != b.GetNameCRC() || a.FConstraintType != b.FConstraintType) return true;
    }
    return false;
}

void TQVLLocalCursor::OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                           TQVLConstraintDefs* ConstraintDefs) {
    if (FIsView) return;
    FreeSavedPosition();
    if (FIsOpen) return;
    TQVLDatabaseData& db = SessionDatabase();
    if (FTableData != nullptr) DropTableData();
    const bool withFields = FieldDefs != nullptr && FieldDefs->Count() > 0;
    bool created = false;
    try {
        // A memory table renamed or dropped by another session between the look-up and the
        // open is looked up again by its name; each try follows a change of the list, so a
        // few are enough.
        for (int32_t attempt = 0;; ++attempt) {
            created = false;
            FTableData = TableDataFor(false);
            if (FTableData == nullptr && IsMemoryCursor()) {
                // A memory table is its object: one the look-up did not find is not there (renamed
                // or dropped meanwhile by another session, however its name reads a moment later).
                // One is made from definitions only where none of the name is listed, found and
                // made under the one lock that lists tables, so a name never gets two objects.
                if (!withFields)
                    throw EQVLException(12434, msg::MemoryTableDoesNotExist, {FTableName});
                FTableData = db.FindOrCreateTableData(this, &created);
                FTableDataPinned = true;
                if (created) FTableData->CreateTable(this, FieldDefs, IndexDefs, ConstraintDefs);
            } else if (FTableData == nullptr) {
                if (!db.TableExists(FSession, FTableName))
                    throw EQVLException(12434, msg::MemoryTableDoesNotExist, {FTableName});
                FTableData = db.CreateTableData(this);
                if (FTableData == nullptr) throw EQVLException(12561, msg::NilPointerOccured);
                created = true;
            }
            FTableData->OpenTable(this);
            if (!IsMemoryCursor() || !FTableDataPinned || ReleaseOpenPin()) break;
            if (attempt == 7)
                throw EQVLException(12434, msg::MemoryTableDoesNotExist, {FTableName});
        }
        if (IsMemoryCursor() && withFields && FIsDesignMode &&
            DefinitionsDiffer(FieldDefs, IndexDefs, ConstraintDefs) &&
            FTableData->InternalGetRecordCount() == 0) {
            // An empty table of another structure is made again from the definitions.
            FTableData->CloseTable(this);
            FIsOpen = false;
            TQVLTableData* old = FTableData;
            FTableData = nullptr;
            old->DeleteTable(FSession, false, true);
            db.FreeDroppedTableData(old);
            FTableData = db.CreateTableData(this);
            if (FTableData == nullptr) throw EQVLException(12561, msg::NilPointerOccured);
            created = true;
            FTableData->CreateTable(this, FieldDefs, IndexDefs, ConstraintDefs);
            FTableData->OpenTable(this);
        }
    } catch (...) {
        if (FTableData != nullptr) {
            TQVLTableData& table = *FTableData;
            if (FIsOpen || IsListedIn(table, this)) Quietly([&] { table.CloseTable(this); });
        }
        FIsOpen = false;
        if (created)
            FreeTableData();
        else
            DropTableData();
        throw;
    }
    FirstPosition = true;
    LastPosition = false;
    FBLOBStreams.clear();
    NewRecordBitmap();
    FIsOpen = true;
    FDoNotCloseTableData = false;
}

void TQVLLocalCursor::OpenTable(TQVLTableData* aTableData) {
    if (FIsView) return;
    FreeSavedPosition();
    if (aTableData == nullptr) RaiseNotOpen();
    FTableData = aTableData;
    FTableDataPinned = false;
    FirstPosition = true;
    LastPosition = false;
    RefreshDefinitions();
    FBLOBStreams.clear();
    InternalInitFieldDefs();
    NewRecordBitmap();
    FIsOpen = true;
    FDoNotCloseTableData = true;
}

void TQVLLocalCursor::UpdateTableDefinitions() {
    if (!FIsOpen) return;
    // A parked cursor rejoining a table of the structure it left keeps its own copies.
    if (FRejoining) {
        FRejoinedUnchanged = SameStructureAsTable();
        if (FRejoinedUnchanged) return;
    }
    RefreshDefinitions();
    InternalInitFieldDefs();
}

namespace {

// Whether two definition lists hold, in order, definitions that Same finds alike.
template <typename TDef, typename TSame>
bool SameDefinitions(const TQVLMetaObjectDefs& A, const TQVLMetaObjectDefs& B, TSame Same) {
    const auto& a = A.Items();
    const auto& b = B.Items();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!Same(static_cast<const TDef&>(*a[i]), static_cast<const TDef&>(*b[i]))) return false;
    return true;
}

} // namespace

bool TQVLLocalCursor::SameStructureAsTable() const {
    if (FTableData == nullptr || FTableData->GetFieldManager() == nullptr) return false;
    const bool fields = SameDefinitions<TQVLFieldDef>(
        FTableData->GetFieldManager()->GetFieldDefs(), FFieldDefs,
        [](const TQVLFieldDef& a, const TQVLFieldDef& b) {
            return a.GetNameCRC() == b.GetNameCRC() &&
                   a.FAdvancedFieldType == b.FAdvancedFieldType && a.FFieldSize == b.FFieldSize &&
                   a.FObjectID == b.FObjectID && a.GetName() == b.GetName();
        });
    if (!fields) return false;
    const TQVLBaseIndexManager* indexManager = FTableData->GetIndexManager();
    const auto sameIndex = [](const TQVLIndexDef& a, const TQVLIndexDef& b) {
        return a.GetNameCRC() == b.GetNameCRC() && a.GetColumnCount() == b.GetColumnCount() &&
               a.FIndexType == b.FIndexType && a.FObjectID == b.FObjectID &&
               a.FPrimary == b.FPrimary && a.FUnique == b.FUnique;
    };
    if (indexManager == nullptr ? FIndexDefs.Count() != 0
                                : !SameDefinitions<TQVLIndexDef>(indexManager->GetIndexDefs(),
                                                                 FIndexDefs, sameIndex))
        return false;
    const TQVLBaseConstraintManager* constraints = FTableData->GetConstraintManager();
    const auto sameConstraint = [](const TQVLConstraintDef& a, const TQVLConstraintDef& b) {
        return a.GetNameCRC() == b.GetNameCRC() && a.FConstraintType == b.FConstraintType &&
               a.FObjectID == b.FObjectID;
    };
    return constraints == nullptr
               ? FConstraintDefs.Count() == 0
               : SameDefinitions<TQVLConstraintDef>(constraints->GetConstraintDefs(),
                                                    FConstraintDefs, sameConstraint);
}

bool TQVLLocalCursor::Park() {
    if (FParked) return true;
    if (!FIsOpen || FIsView || FTableData == nullptr || FDoNotCloseTableData ||
        IsTemporaryCursor() || !FBLOBStreams.empty() || FSession == nullptr)
        return false;
    FreeSavedPosition();
    TQVLTableData* table = FTableData;
    // Noted while the cursor still has the table open, so listed under its name: any later
    // change of the list moves its version past the one noted here.
    FParkedTableData = nullptr;
    if (!IsDiskCursor() && FDatabaseData != nullptr) {
        FParkedTableData = table;
        FParkedDatabase = FDatabaseData;
        FParkedListVersion = FDatabaseData->GetTableListVersion();
    }
    // A memory table, and a disk table of a file held exclusively, keep the cursor listed,
    // holding no lock: the next run pays no close and no open. Another session's DDL lets it
    // go meanwhile (the resume then joins as below).
    if ((IsDiskCursor() ? table->FKeepsCursors && FDatabaseData != nullptr
                        : FParkedTableData != nullptr && !FTableDataPinned) &&
        IsListedIn(*table, this)) {
        FKeptMetaDataState = table->GetTableState().TableMetaDataState;
        bool kept = false;
        Quietly([&] { kept = table->KeepCursor(this); });
        if (kept) {
            // A kept disk cursor keeps its pin on the object: a release lets the cursor go
            // without freeing the object, whose pin the owner gives back when it finds the
            // cursor released.
            ForgetPositionParked();
            return true;
        }
    }
    // As CloseTable leaves the table, without forgetting the cursor's own side. A failure of
    // the table's close still lets the table go: the next run opens it again.
    FParking = true;
    if (IsListedIn(*table, this)) Quietly([&] { table->CloseTable(this); });
    FParking = false;
    DropTableData();
    ForgetPositionParked();
    return true;
}

void TQVLLocalCursor::ForgetPositionParked() {
    // The set stays, emptied, for the resume; the cursor shows none meanwhile.
    FRecordBitmap = nullptr;
    if (FOwnRecordBitmap != nullptr) FOwnRecordBitmap->ClearVisibleRecords();
    FKeySeek.Reset();
    FCurrentRecordPositionInIndex.reset();
    FParked = true;
}

void TQVLLocalCursor::DropKeptHold() noexcept {
    const uint64_t epoch = FKeptLoadEpoch;
    FKeptLoadEpoch = 0;
    if (epoch == 0 || FSession == nullptr) return;
    Quietly([&] { SessionDatabase().DropParkedHold(FTableName, epoch); });
}

void TQVLLocalCursor::ForgetKeptTable() noexcept {
    // A memory cursor kept no pin: its object may be gone, and is not touched. A disk cursor's
    // pin kept the object: it goes back as a close gives it back.
    if (FTableDataPinned) {
        DropTableData();
        return;
    }
    FTableData = nullptr;
}

bool TQVLLocalCursor::TakeBackKept() noexcept {
    uint8_t state = CursorKeptIdle;
    if (FKeptState.compare_exchange_strong(state, CursorKeptTaking, std::memory_order_acq_rel))
        return true;
    if (state == CursorKeptReleased) {
        FKeptState.store(CursorNotKept, std::memory_order_relaxed);
        ForgetKeptTable();
    }
    return false;
}

bool TQVLLocalCursor::Resume() {
    if (!FParked) return FIsOpen && FTableData != nullptr;
    if (FKeptState.load(std::memory_order_relaxed) != CursorNotKept && TakeBackKept()) {
        TQVLTableData* table = FTableData;
        bool joined = false;
        Quietly([&] { joined = table->RejoinKeptCursor(this); });
        if (joined) {
            FKeptState.store(CursorNotKept, std::memory_order_release);
            // Under IS no change of the structure runs: a change made meanwhile let the cursor
            // go, unless it came through a path that does not; then the statement builds anew.
            if (table->GetTableState().TableMetaDataState == FKeptMetaDataState) {
                FParkedTableData = nullptr;
                FirstPosition = true;
                LastPosition = false;
                NewRecordBitmap();
                FParked = false;
                return true;
            }
            Quietly([&] { table->CloseTable(this); });
            DropTableData();
            FParkedTableData = nullptr;
            DropKeptHold();
            return false;
        }
        // Another session holds the table: the cursor leaves the list and opens as a parked
        // one does below, waiting for its lock as an open waits.
        Quietly([&] { table->CloseKeptCursor(this); });
        FKeptState.store(CursorNotKept, std::memory_order_release);
        ForgetKeptTable();
    }
    TQVLDatabaseData& db = SessionDatabase();
    // Only a table that exists is joined: nothing is created from the kept definitions. A
    // memory table's object is the one the cursor left while the database's list of tables
    // has not changed since.
    TQVLTableData* known = FParkedTableData;
    FParkedTableData = nullptr;
    if (known != nullptr && FParkedDatabase == &db) {
        FTableData = IsMemoryCursor()
                         ? db.FindPinnedTableDataSince(this, known, FParkedListVersion)
                         : db.FindTableDataSince(this, known, FParkedListVersion);
        FTableDataPinned = IsMemoryCursor() && FTableData != nullptr;
    } else {
        FTableData = TableDataFor(false);
    }
    if (FTableData == nullptr) {
        DropKeptHold();
        return false;
    }
    const bool keepVisible = FSettingProjection;
    const int32_t bufferSize = FRecordBufferSize;
    // The table copies its definitions into the cursor while no other session changes them;
    // the projection the cursor shows stays.
    FSettingProjection = keepVisible || FIsProjectionSet;
    // A table of the structure the cursor left keeps the cursor's own copies of the
    // definitions (UpdateTableDefinitions); any difference copies the table's.
    FRejoining = true;
    FRejoinedUnchanged = false;
    try {
        FTableData->OpenTable(this);
    } catch (...) {
        FRejoining = false;
        FSettingProjection = keepVisible;
        DropTableData();
        DropKeptHold();
        throw;
    }
    FRejoining = false;
    FSettingProjection = keepVisible;
    if (IsMemoryCursor() && FTableDataPinned && !ReleaseOpenPin()) {
        DropKeptHold();
        return false;
    }
    // Joined another object than the one whose load the cursor held: that hold goes back.
    if (FKeptLoadEpoch != 0) DropKeptHold();
    if (!FRejoinedUnchanged) {
        // Another session changed the table: the cursor's own side no longer fits it.
        TQVLTableData* table = FTableData;
        Quietly([&] { table->CloseTable(this); });
        DropTableData();
        return false;
    }
    // The dataset's calculated area follows the record as before.
    FRecordBufferSize = std::max(FRecordBufferSize, bufferSize);
    // The index definitions are the cursor's own copies, unchanged: so is the index id that the
    // name chose at the park.
    FirstPosition = true;
    LastPosition = false;
    NewRecordBitmap();
    FParked = false;
    return true;
}

void TQVLLocalCursor::CloseTable() {
    // A parked cursor's statement ends: the load it held may go.
    if (FKeptLoadEpoch != 0) DropKeptHold();
    // A kept cursor still listed holds no lock: its table lets it go without one (held in
    // CursorKeptTaking until it is off the list).
    const bool keptListed =
        FKeptState.load(std::memory_order_relaxed) != CursorNotKept && TakeBackKept();
    struct TKeptDone {
        std::atomic<uint8_t>& State;
        bool Kept;
        ~TKeptDone() {
            if (Kept) State.store(CursorNotKept, std::memory_order_release);
        }
    } keptDone{FKeptState, keptListed};
    FParked = false;
    FParkedTableData = nullptr;
    FreeSavedPosition();
    std::exception_ptr failure;
    // Streams still open go first: a user stream closes its field through the table data. A
    // failure there does not keep the table open.
    try {
        ClearBLOBStreams(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (FTableData != nullptr) {
        TQVLTableData* table = FTableData;
        bool closed = false;
        if (!FDoNotCloseTableData && IsListedIn(*table, this)) {
            closed = true;
            try {
                if (keptListed)
                    table->CloseKeptCursor(this);
                else
                    table->CloseTable(this);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (FDoNotCloseTableData) {
            FTableData = nullptr;
            FTableDataPinned = false;
        } else if (closed && IsTemporaryCursor() && table->FTemporary &&
                   table->GetCursorList().empty() && !FCreateTableStarted) {
            // The last cursor of a temporary table deleted it: the database lets it go.
            FreeTableData();
        } else {
            // A memory table is not touched past its close: the close gave its lock back, and
            // another session's DROP may have freed the object since (a disk table object
            // frees itself through DropTableData, under the lock that gives pins).
            DropTableData();
        }
    }
    FRecordBitmap = nullptr;
    FOwnRecordBitmap.reset();
    FKeySeek.Reset();
    FOwnSQLFilter.reset();
    FFieldDefs.Clear();
    if (!FSettingProjection) FVisibleFieldDefs.Clear();
    FIndexDefs.Clear();
    FBLOBStreams.clear();
    FConstraintDefs.Clear();
    FIsOpen = false;
    FDoNotCloseTableData = false;
    CloseTableBase();
    if (failure) std::rethrow_exception(failure);
}

// ---- Indexes -------------------------------------------------------------------------------

TQVLIndexDefs* TQVLLocalCursor::GetIndexDefs() {
    if (FTableData != nullptr) FTableData->CopyIndexDefs(FIndexDefs);
    return &FIndexDefs;
}

void TQVLLocalCursor::AddIndex(TQVLIndexDef* IndexDef) {
    if (IndexDef == nullptr || FTableData == nullptr) RaiseNotOpen();
    if (FIndexDefs.GetIndexDefByName(IndexDef->GetName()) != nullptr)
        throw EQVLException(20022, msg::LocalIndexAlreadyExists, {IndexDef->GetName()});
    FTableData->AddIndex(*IndexDef, this);
    RefreshDefinitions();
}

void TQVLLocalCursor::DeleteIndex(const WideString& Name) {
    const TQVLIndexDef* def = FIndexDefs.GetIndexDefByName(Name);
    if (def == nullptr) throw EQVLException(20021, msg::LocalIndexNotFound, {Name});
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->DeleteIndex(def->FObjectID, this);
    RefreshDefinitions();
}

void TQVLLocalCursor::DeleteAllIndexes() {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->DeleteAllIndexes(this);
    RefreshDefinitions();
}

WideString TQVLLocalCursor::FindIndex(const TQVLWideStringList* FieldNamesList,
                                      const TQVLWideStringList* AscDescList,
                                      const TQVLWideStringList* CaseSensitivityList) {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->FindIndex(this, FieldNamesList, AscDescList, CaseSensitivityList);
}

// ---- Records -------------------------------------------------------------------------------

bool TQVLLocalCursor::IsTemporaryTable() {
    return FTableData != nullptr && FTableData->FTemporary;
}

bool TQVLLocalCursor::IsMemoryTable() {
    return FTableData != nullptr && FTableData->FInMemory;
}

bool TQVLLocalCursor::IsRecordExists() {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->IsRecordExists(this);
}

int64_t TQVLLocalCursor::GetRecordCount() {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->GetRecordCount(this, false);
}

TQVLGetRecordResult TQVLLocalCursor::GetRecordBuffer(TQVLGetRecordMode GetRecordMode) {
    if (FTableData == nullptr) RaiseNotOpen();
    const TQVLFieldSelection* fields = FTableData->SelectiveReadFields(this);
    // The read overwrites the buffer: what it held before says nothing of what it will hold
    // (and the filters the read tests must not complete the record the buffer held before).
    ForgetBuffer(FCurrentRecordBuffer);
    // The step past the last record a key seek holds (after a point look-up) reads nothing:
    // it is answered here, without the table's lock and look-ups.
    if (GetRecordMode == grmNext && TQVLTableData::KeySeekAtEnd(this)) return grrEOF;
    FReadFields = fields;
    TQVLGetRecordResult result;
    try {
        result = FTableData->GetRecordBuffer(this, GetRecordMode);
    } catch (...) {
        FReadFields = nullptr;
        throw;
    }
    FReadFields = nullptr;
    if (result == grrOK) {
        if (fields != nullptr) NoteBufferRead(FCurrentRecordBuffer, true);
        GetCalcFieldsAndBookMarkData(false);
    }
    return result;
}

void TQVLLocalCursor::CompleteRecordBuffer(uint8_t* Buffer) {
    if (FTableData == nullptr) RaiseNotOpen();
    if (Buffer == nullptr || FBookmarkOffset < 0 ||
        static_cast<int64_t>(FBookmarkOffset) + KeyStateSize > FRecordBufferSize)
        throw EQVLException(20132, msg::NilPointerOccured);
    TQVLRecordID id;
    id.PageNo = LoadLE<int32_t>(Buffer + FBookmarkOffset);
    id.PageItemNo = LoadLE<uint16_t>(Buffer + FBookmarkOffset + 4);
    // The whole record as the session sees it now; a record gone since its fields were read is
    // an error, never a row with empty fields. The table holds the read as every other read of
    // the cursor: its record reader is shared with the other sessions' reads.
    if (FTableData->ReadWholeRecord(this, id, Buffer) != grrOK)
        throw EQVLException(10026, msg::DataSetCannotRetrieveRecord);
}

bool TQVLLocalCursor::RereadCurrentRecord() {
    if (FTableData == nullptr) RaiseNotOpen();
    RecordIDFromBookmark();
    ForgetBuffer(FCurrentRecordBuffer);
    if (!FTableData->RereadRecord(this)) return false;
    GetCalcFieldsAndBookMarkData(false);
    return true;
}

void TQVLLocalCursor::SetRecNo(int64_t Value) {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->SetRecNo(this, Value);
}

int64_t TQVLLocalCursor::GetRecNo() {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->GetRecNo(this);
}

void TQVLLocalCursor::InternalEdit() {
    FErrorCode = 0;
    if (FTableData == nullptr) RaiseNotOpen();
    EnsureWholeRecord(FCurrentRecordBuffer);
    if (FTableData->FTemporary) {
        FErrorCode = -9;
        return;
    }
    FTableData->EditRecord(this);
}

void TQVLLocalCursor::InternalCancel(bool ToInsert) {
    FErrorCode = 0;
    if (FTableData == nullptr) RaiseNotOpen();
    if (FTableData->FTemporary) {
        FErrorCode = -11;
        return;
    }
    ClearBLOBStreams(true);
    FTableData->CancelRecord(this, ToInsert);
}

void TQVLLocalCursor::InternalPost(bool ToInsert) {
    FErrorCode = 0;
    FErrorMessage.clear();
    if (FTableData == nullptr) RaiseNotOpen();
    EnsureWholeRecord(FCurrentRecordBuffer);
    if (FEditRecordBuffer != nullptr) EnsureWholeRecord(FEditRecordBuffer);
    TQVLTableData& table = *FTableData;
    if (ToInsert) {
        // Built only for a failure: the message costs more than many an insert.
        const auto text = [&table] {
            return Utf8ToWide(
                Format(msg::LocalErrorAddingRecord, {table.GetTableName(), OrdText(table.FInMemory),
                                                     OrdText(table.FTemporary)}));
        };
        try {
            WriteBLOBStreams();
            TQVLCursor* self = this;
            if (!table.InsertRecord(self)) {
                FErrorCode = -1;
                FErrorMessage = text();
            }
        } catch (const EQVLException& e) {
            if (FErrorCode != -8) FErrorCode = -1;
            FErrorMessage = text() + u"\r\n" + Utf8ToWide(e.what());
        }
        GetCalcFieldsAndBookMarkData(true);
        return;
    }
    const WideString text = AnsiToWide(msg::LocalErrorUpdatingRecord);
    try {
        WriteBLOBStreams();
        RecordIDFromBookmark();
        FErrorCode = 0;
        if (!table.UpdateRecord(this)) {
            FErrorCode = -2;
            FErrorMessage = text;
        }
    } catch (const EQVLException& e) {
        // -8 (a constraint), -5 and -7 (the row changed or went since it was read) stay.
        if (FErrorCode != -8 && FErrorCode != -5 && FErrorCode != -7) FErrorCode = -2;
        FErrorMessage = text + Utf8ToWide(e.what());
    }
}

void TQVLLocalCursor::InternalDelete() {
    FErrorMessage.clear();
    if (FTableData == nullptr) RaiseNotOpen();
    EnsureWholeRecord(FCurrentRecordBuffer);
    if (FTableData->FTemporary) {
        FErrorCode = -10;
        return;
    }
    try {
        RecordIDFromBookmark();
        FErrorCode = 0;
        if (!FTableData->DeleteRecord(this)) FErrorCode = -3;
    } catch (const EQVLException& e) {
        // -5 and -7 (the row changed or went since it was read) stay.
        if (FErrorCode != -5 && FErrorCode != -7) FErrorCode = -3;
        FErrorMessage = Utf8ToWide(e.what());
    }
}

void TQVLLocalCursor::DeleteVisibleRecords() {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->DeleteVisibleRecords(this);
}

void TQVLLocalCursor::UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                           const std::vector<TQVLVariant*>& Values,
                                           bool SkipFKCheck) {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->UpdateVisibleRecords(this, FieldNames, Values, SkipFKCheck);
}

// ---- Projection, filters, ranges -----------------------------------------------------------

void TQVLLocalCursor::DisableRecordBitmap() {
    if (FRecordBitmap != nullptr) FRecordBitmap->SetActive(false);
    FKeySeek.Reset();
}

void TQVLLocalCursor::ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                      const TQVLWideStringList* AliasList) {
    const int32_t names = FieldNamesList != nullptr ? FieldNamesList->Count() : 0;
    const int32_t aliases = AliasList != nullptr ? AliasList->Count() : 0;
    FVisibleFieldDefs.Clear();
    if (names != aliases) throw EQVLException(10321, msg::DifferentListsLength, {names, aliases});
    if (names == 0) throw EQVLException(10322, msg::LocalNoProjectionFields);
    for (int32_t i = 0; i < names; ++i) {
        const WideString name = FieldNamesList->GetStrings(i);
        const int32_t no = FFieldDefs.GetDefNumberByName(name);
        if (no < 0) throw EQVLException(10323, msg::LocalCannotFindField, {name});
        TQVLFieldDef* def = FVisibleFieldDefs.AddCreated();
        def->Assign(*FFieldDefs.GetDef(no));
        def->FFieldNoReference = no;
        const WideString alias = AliasList->GetStrings(i);
        if (!alias.empty()) def->SetName(alias);
    }
}

void TQVLLocalCursor::ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                      bool PartialKey) {
    std::shared_ptr<TQVLExpressionServices> services = GetExpressionServices();
    if (services == nullptr) throw EQVLException(20130, msg::LocalNoFilters);
    FFilterExpression.reset();
    FFilterExpression = services->ParseForFilter(this, FilterText, CaseInsensitive, PartialKey);
    DisableRecordBitmap();
}

void TQVLLocalCursor::DeactivateFilters() {
    if (FSQLFilterExpression != nullptr) return;
    FFilterExpression.reset();
    DisableRecordBitmap();
}

bool TQVLLocalCursor::Locate(const WideString& KeyFields,
                             const std::vector<TQVLVariant*>& KeyValues, bool CaseInsensitive,
                             bool PartialKey) {
    if (FTableData == nullptr) RaiseNotOpen();
    std::shared_ptr<TQVLExpressionServices> services = GetExpressionServices();
    if (services == nullptr) throw EQVLException(20131, msg::LocalNoLocate);
    TQVLLocateKeyValues values(KeyValues.begin(), KeyValues.end());
    std::unique_ptr<TQVLSearchExpression> expression =
        services->ParseForLocate(this, KeyFields, values, CaseInsensitive, PartialKey);
    const bool found = FTableData->Locate(this, expression.get());
    // The record read carries its own id: an edit or delete of the buffer acts on it.
    if (found && FCurrentRecordBuffer != nullptr) GetCalcFieldsAndBookMarkData(false);
    return found;
}

bool TQVLLocalCursor::FindKey(TQVLSearchCondition SearchCondition) {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->FindKey(this, SearchCondition);
}

void TQVLLocalCursor::ResetRange() {
    FRangeStartBuffer = nullptr;
    FRangeEndBuffer = nullptr;
    DisableRecordBitmap();
}

void TQVLLocalCursor::ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer,
                                 int32_t StartKeyFieldCount, int32_t EndKeyFieldCount,
                                 bool StartExclusive, bool EndExclusive) {
    FRangeStartBuffer = StartBuffer;
    FRangeEndBuffer = EndBuffer;
    FRangeStartKeyFieldCount = StartKeyFieldCount;
    FRangeEndKeyFieldCount = EndKeyFieldCount;
    FRangeStartExclusive = StartExclusive;
    FRangeEndExclusive = EndExclusive;
    DisableRecordBitmap();
}

void TQVLLocalCursor::SetSQLFilter(TQVLSearchExpression* FilterExpr) {
    // The filter replaced belongs to whoever replaces it.
    (void)FOwnSQLFilter.release();
    FOwnSQLFilter.reset(FilterExpr);
    FSQLFilterExpression = FilterExpr;
}

// ---- BLOB streams --------------------------------------------------------------------------

TQVLStream* TQVLLocalCursor::InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                      TQVLBLOBOpenMode OpenMode) {
    const int32_t visible = FVisibleFieldDefs.Count();
    if (FieldNo < 0 || FieldNo >= visible)
        throw EQVLException(10110, msg::InvalidFieldNumber, {FieldNo, visible});
    if (!FIsOpen) throw EQVLException(10113, msg::NilPointerOccured);
    return CreateTableFieldBLOBStream(ToInsert, TableFieldNo(FieldNo, 10110), OpenMode);
}

TQVLStream* TQVLLocalCursor::CreatePhysicalBLOBReadStream(int32_t PhysicalNo) {
    if (PhysicalNo < 0 || PhysicalNo >= FFieldDefs.Count())
        throw EQVLException(10110, msg::InvalidFieldNumber, {PhysicalNo, FFieldDefs.Count()});
    if (!FIsOpen) throw EQVLException(10113, msg::NilPointerOccured);
    return CreateTableFieldBLOBStream(false, PhysicalNo, bomRead);
}

TQVLStream* TQVLLocalCursor::CreateTableFieldBLOBStream(bool ToInsert, int32_t no,
                                                        TQVLBLOBOpenMode OpenMode) {
    if (IsWriteMode(OpenMode))
        for (const TQVLCursorBLOBStream& entry : FBLOBStreams) {
            if (entry.Stream == nullptr) throw EQVLException(10114, msg::NilPointerOccured);
            if (entry.FieldNo == no && IsWriteMode(entry.OpenMode))
                throw EQVLException(10115, msg::LocalBLOBAlreadyOpened,
                                    {no, FFieldDefs.GetDef(no)->GetName()});
        }
    if (FTableData == nullptr) RaiseNotOpen();
    if (!ToInsert) {
        NoteFieldRead(FCurrentRecordBuffer, no);
        if (IsWriteMode(OpenMode)) EnsureWholeRecord(FCurrentRecordBuffer);
    }
    std::unique_ptr<TQVLStream> made =
        FTableData->InternalCreateBlobStream(this, ToInsert, no, OpenMode);
    if (made == nullptr) return nullptr;
    if (dynamic_cast<TQVLLocalBLOBStream*>(made.get()) == nullptr)
        made = std::make_unique<TQVLLocalBLOBStream>(std::move(made), this, OpenMode, no);
    TQVLStream* result = made.get();
    FBLOBStreams.push_back(TQVLCursorBLOBStream{std::move(made), no, OpenMode});
    return result;
}

void TQVLLocalCursor::ReleaseBLOBStream(size_t Index, bool Write) {
    TQVLCursorBLOBStream entry = std::move(FBLOBStreams[Index]);
    FBLOBStreams.erase(FBLOBStreams.begin() + static_cast<std::ptrdiff_t>(Index));
    auto* local = dynamic_cast<TQVLLocalBLOBStream*>(entry.Stream.get());
    std::exception_ptr failure;
    if (Write && IsWriteMode(entry.OpenMode) && FTableData != nullptr) {
        try {
            TQVLStream* value = local != nullptr && local->GetFieldStream() != nullptr
                                    ? static_cast<TQVLStream*>(local->GetFieldStream())
                                    : entry.Stream.get();
            FTableData->WriteBLOBFieldToRecordBuffer(this, entry.FieldNo, value);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The stream is out of the list: a user stream that closes the field again while it is
    // freed cannot reach it a second time.
    if (local != nullptr && local->FUserBLOBStream != nullptr) {
        TQVLStream* user = local->FUserBLOBStream;
        local->FUserBLOBStream = nullptr;
        delete user;
    }
    entry.Stream.reset();
    if (failure) std::rethrow_exception(failure);
}

void TQVLLocalCursor::InternalCloseBLOB(int32_t FieldNo) {
    const int32_t visible = FVisibleFieldDefs.Count();
    if (FieldNo < 0 || FieldNo >= visible)
        throw EQVLException(10118, msg::InvalidFieldNumber, {FieldNo, visible});
    if (!FIsOpen) throw EQVLException(10119, msg::NilPointerOccured);
    CloseTableFieldBLOB(TableFieldNo(FieldNo, 10118));
}

void TQVLLocalCursor::ClosePhysicalBLOB(int32_t PhysicalNo) {
    if (PhysicalNo < 0 || PhysicalNo >= FFieldDefs.Count())
        throw EQVLException(10118, msg::InvalidFieldNumber, {PhysicalNo, FFieldDefs.Count()});
    if (!FIsOpen) throw EQVLException(10119, msg::NilPointerOccured);
    CloseTableFieldBLOB(PhysicalNo);
}

void TQVLLocalCursor::CloseTableFieldBLOB(int32_t no) {
    for (const TQVLCursorBLOBStream& entry : FBLOBStreams)
        if (entry.Stream == nullptr) throw EQVLException(10120, msg::NilPointerOccured);
    // Each pass takes the first stream of the field still listed: releasing one may close the
    // field again (through its user stream) and change the list.
    for (;;) {
        auto it = std::find_if(FBLOBStreams.begin(), FBLOBStreams.end(),
                               [&](const TQVLCursorBLOBStream& E) { return E.FieldNo == no; });
        if (it == FBLOBStreams.end()) break;
        ReleaseBLOBStream(static_cast<size_t>(it - FBLOBStreams.begin()), true);
    }
}

void TQVLLocalCursor::ClearBLOBStreams(bool WriteOnly) {
    ReleaseBLOBStreams(WriteOnly, false);
}

void TQVLLocalCursor::WriteBLOBStreams() {
    // What the caller wrote is kept: each stream goes into the record as a close would.
    ReleaseBLOBStreams(true, true);
}

void TQVLLocalCursor::ReleaseBLOBStreams(bool WriteOnly, bool WriteStreams) {
    size_t i = 0;
    while (i < FBLOBStreams.size()) {
        TQVLCursorBLOBStream& entry = FBLOBStreams[i];
        if (entry.Stream == nullptr) throw EQVLException(10121, msg::NilPointerOccured);
        if (WriteOnly && !IsWriteMode(entry.OpenMode)) {
            ++i;
            continue;
        }
        auto* local = dynamic_cast<TQVLLocalBLOBStream*>(entry.Stream.get());
        if (local != nullptr && local->FUserBLOBStream != nullptr) {
            // Freeing the user stream closes the field through the dataset, which writes the
            // stream into the record and releases it; a user stream that does not is followed
            // by the same close here.
            TQVLStream* user = local->FUserBLOBStream;
            local->FUserBLOBStream = nullptr;
            delete user;
            auto still = std::find_if(
                FBLOBStreams.begin(), FBLOBStreams.end(),
                [&](const TQVLCursorBLOBStream& E) { return E.Stream.get() == local; });
            if (still != FBLOBStreams.end())
                ReleaseBLOBStream(static_cast<size_t>(still - FBLOBStreams.begin()), true);
        } else {
            ReleaseBLOBStream(i, WriteStreams);
        }
        // The same position is examined again: the list has moved up.
        if (i > FBLOBStreams.size()) i = FBLOBStreams.size();
    }
}

// ---- Autoincrement, state, locks -----------------------------------------------------------

int64_t TQVLLocalCursor::LastAutoincValue(int32_t FieldNo) {
    if (FTableData == nullptr) RaiseNotOpen();
    return FTableData->LastAutoincValue(FieldNo, FSession);
}

void TQVLLocalCursor::SetLastAutoincValue(int64_t Value, int32_t FieldNo) {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->SetLastAutoincValue(Value, FieldNo, this);
}

TQVLTableState TQVLLocalCursor::GetTableState() {
    if (FTableData == nullptr) RaiseNotOpen();
    if (!FTableData->FInMemory && !FTableData->FTemporary) return FTableData->LoadTableState();
    return FTableData->GetTableState();
}

void TQVLLocalCursor::LockTable(bool bWriteMode) {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->LockTable(bWriteMode, FSession, 11892, true);
}

void TQVLLocalCursor::UnlockTable(bool bWriteMode) {
    if (FTableData == nullptr) RaiseNotOpen();
    FTableData->UnlockTable(bWriteMode, FSession, true);
}

bool TQVLLocalCursor::HoldStatementRead() {
    if (FTableData == nullptr) RaiseNotOpen();
    auto* table = FTableData->AsAdvanced();
    return table != nullptr && TQVLStatementReads::Hold(*table, this, FSession, 11892);
}

// ---- Repair --------------------------------------------------------------------------------

bool TQVLLocalCursor::RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                                  TQVLConstraintDefs* ConstraintDefs) {
    if (!IsDiskCursor()) return true;
    if (!FExclusive) throw EQVLException(11165, msg::MemoryTableNotExclusive, {FTableName});
    try {
        OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        InternalInitFieldDefs();
    } catch (const std::exception&) {
        return false;
    }
    auto target = std::make_unique<TQVLLocalCursor>();
    target->FDirectSetAutoInc = true;
    target->FInMemory = false;
    target->FTemporary = false;
    target->FExclusive = true;
    target->FSession = NewSession != nullptr ? NewSession : FSession;
    const AnsiString sourceName = WideToAnsi(FTableName);
    AnsiString targetName;
    do {
        const uint32_t number =
            static_cast<uint32_t>(GenerateRandomId()) + static_cast<uint32_t>(GetTickCount());
        targetName = sourceName + "_REPAIRED_" + std::to_string(number) + "_" +
                     std::to_string(GetCurrentThreadId());
    } while (target->FSession->TableExists(AnsiToWide(targetName)));
    target->FTableName = AnsiToWide(targetName);
    try {
        TQVLFieldDefs fields;
        fields.Assign(FFieldDefs);
        TQVLIndexDefs indexes;
        indexes.Assign(*GetIndexDefs());
        TQVLConstraintDefs constraints;
        constraints.Assign(FConstraintDefs);
        if (ConstraintDefs != nullptr) constraints.ExtractForeignKeys(ConstraintDefs);
        // The copy keeps every index the stored table has, as it is.
        for (int32_t i = 0; i < indexes.Count(); ++i)
            target->FKeptIndexNames.push_back(WideUpper(indexes.GetIndexDef(i)->GetName()));
        target->CreateTable(&fields, &indexes, &constraints);
        target->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        target->InternalInitFieldDefs();
    } catch (const std::exception&) {
        Log += AnsiString(msg::LocalRepairCannotCreate) + targetName + "\r\n";
        return false;
    }
    RepairCopy(*target, Log);
    Quietly([&] { target->CloseTable(); });
    Quietly([&] { CloseTable(); });
    if (NewSession == nullptr) DeleteTable(false);
    target->RenameTable(FTableName);
    return true;
}

void TQVLLocalCursor::RepairCopy(TQVLLocalCursor& Target, AnsiString& Log) {
    const AnsiString tableName = WideToAnsi(FTableName);
    struct TAutoinc {
        int32_t FieldNo;
        bool Negative;
        int64_t Value;
    };
    std::vector<TAutoinc> autoincs;
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
        const TQVLFieldDef& def = *FFieldDefs.GetDef(i);
        if (IsAutoIncAdvancedType(def.FAdvancedFieldType) && !def.FAutoincCycled)
            autoincs.push_back({i, def.FAutoincIncrement < 0, 0});
    }
    const bool withBLOBs = FFieldDefs.GetVarcharOrBLOBFieldsExists();
    int64_t copied = 0;
    uint8_t* const savedSource = FCurrentRecordBuffer;
    uint8_t* const savedTarget = Target.FCurrentRecordBuffer;
    uint8_t* source = nullptr;
    uint8_t* dest = nullptr;
    FRepair = true;

    auto copyRecord = [&] {
        WideString fieldName;
        try {
            const int32_t size = FTableData->GetRecordBufferSize();
            std::memcpy(dest, source, static_cast<size_t>(size));
            Target.InternalInsert();
            if (withBLOBs) {
                for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
                    const TQVLFieldDef& def = *FFieldDefs.GetDef(i);
                    fieldName = def.GetName();
                    if (!IsBLOBBaseType(def.FBaseFieldType)) continue;
                    TQVLStream* written = Target.InternalCreateBlobStream(true, i, bomWrite);
                    if (written == nullptr) throw EQVLException(20132, msg::NilPointerOccured);
                    try {
                        TQVLStream* read = InternalCreateBlobStream(false, i, bomRead);
                        if (read == nullptr) throw EQVLException(20132, msg::NilPointerOccured);
                        written->LoadFromStream(*read);
                    } catch (const std::exception& e) {
                        written->SetSize(0);
                        Log += AnsiString(msg::LocalRepairCannotReadBLOB) + WideToAnsi(fieldName) +
                               "." + tableName + "\r\n" + e.what() + "\r\n";
                    }
                    written->FModified = true;
                    Target.InternalCloseBLOB(i);
                    InternalCloseBLOB(i);
                }
                ClearBLOBStreams(false);
            }
            // Past the field loop no field is to blame.
            fieldName.clear();
            Target.InternalPost(true);
            if (Target.FErrorCode != 0)
                throw EQVLException(Target.FErrorCode, WideToUtf8(Target.FErrorMessage));
            for (TAutoinc& a : autoincs) {
                TQVLVariant value;
                GetFieldValue(value, a.FieldNo, true, true);
                if (value.GetIsNull()) continue;
                const int64_t v = value.GetAsInt64();
                if (copied == 0 || (a.Negative ? v < a.Value : v > a.Value)) a.Value = v;
            }
            ++copied;
        } catch (const std::exception& e) {
            Log += AnsiString(msg::LocalRepairCannotInsert) + WideToAnsi(fieldName) + "." +
                   tableName + "\r\n" + e.what() + "\r\n";
        }
    };
    auto readError = [&](int32_t Code) {
        return EQVLException(Code, Format(msg::LocalRepairCannotGetRecord,
                                          {CurrentRecordID.PageNo,
                                           static_cast<int32_t>(CurrentRecordID.PageItemNo)}) +
                                       tableName);
    };

    try {
        source = AllocateRecordBuffer();
        dest = Target.AllocateRecordBuffer();
        FCurrentRecordBuffer = source;
        Target.FCurrentRecordBuffer = dest;
        bool forwardRead = false;
        TQVLRecordID failedAt{};
        try {
            InternalFirst();
            int32_t retries = 0;
            for (;;) {
                const TQVLGetRecordResult r = FTableData->GetRecordBuffer(this, grmNext);
                if (r == grrEOF || r == grrBOF) break;
                if (r == grrError || ++retries > 1000) throw readError(11167);
                if (r != grrOK) continue;
                retries = 0;
                forwardRead = true;
                copyRecord();
            }
        } catch (const std::exception& e) {
            failedAt = CurrentRecordID;
            Log += AnsiString(msg::LocalRepairFromFirst) + tableName + "\r\n" + e.what() + "\r\n";
            try {
                InternalLast();
                int32_t retries = 0;
                for (;;) {
                    const TQVLGetRecordResult r = FTableData->GetRecordBuffer(this, grmPrior);
                    if (r == grrBOF || r == grrEOF) break;
                    if (r == grrError || ++retries > 1000) throw readError(11168);
                    if (r != grrOK) continue;
                    retries = 0;
                    if (forwardRead && FTableData->CompareRecordID(CurrentRecordID, failedAt) == 0)
                        break;
                    copyRecord();
                }
            } catch (const std::exception& e2) {
                Log +=
                    AnsiString(msg::LocalRepairFromLast) + tableName + "\r\n" + e2.what() + "\r\n";
            }
        }
    } catch (const std::exception& e) {
        Log += AnsiString(msg::LocalRepairFromFirst) + tableName + "\r\n" + e.what() + "\r\n";
    }
    if (copied > 0)
        for (const TAutoinc& a : autoincs)
            Quietly([&] { Target.SetLastAutoincValue(a.Value, a.FieldNo); });
    FRepair = false;
    FCurrentRecordBuffer = savedSource;
    Target.FCurrentRecordBuffer = savedTarget;
    if (source != nullptr) Quietly([&] { FreeRecordBuffer(source); });
    if (dest != nullptr) Quietly([&] { Target.FreeRecordBuffer(dest); });
}

// ---- Factories -----------------------------------------------------------------------------

std::unique_ptr<TQVLCursor> MakeLocalCursor(const TQVLLocalCursorRequest& Request) {
    auto cursor = std::make_unique<TQVLLocalCursor>();
    cursor->FSession = Request.Session;
    cursor->FInMemory = Request.InMemory;
    cursor->FTemporary = Request.TableData != nullptr
                             ? Request.TableData->FTemporary
                             : (Request.Session != nullptr && Request.Session->FTemporary);
    cursor->FIsDesignMode = Request.DesignMode;
    cursor->FTableName = Request.TableName;
    cursor->FReadOnly = Request.ReadOnly;
    cursor->FExclusive = Request.Exclusive;
    cursor->FSkipTableExistsCheck = Request.SkipTableExistsCheck;
    if (Request.TableData != nullptr) {
        if (cursor->FTableName.empty()) cursor->FTableName = Request.TableData->GetTableName();
        cursor->OpenTable(Request.TableData);
    } else {
        cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        cursor->InternalInitFieldDefs();
    }
    cursor->InternalFirst();
    cursor->SetIndexName({});
    return cursor;
}

void InstallLocalCursorFactories() {
    SetNewLocalCursorFactory([](TQVLLocalSession& Session) -> std::unique_ptr<TQVLCursor> {
        auto cursor = std::make_unique<TQVLLocalCursor>();
        // The cursor belongs to the session's engine.
        cursor->FInMemory = Session.FInMemory;
        cursor->FTemporary = Session.FTemporary;
        return cursor;
    });
    SetLocalCursorFactory(MakeLocalCursor);
}

} // namespace qvl
