#include "engines/memory/memory_table_data.h"

#include <limits>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_record_manager.h"
#include "platform/exception.h"
#include "storage/lock/table_lock_manager.h"
#include "storage/page/page_cache.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/index_manager.h"
#include "storage/table/record_cache.h"

namespace qvl {

TQVLMemoryTableData::TQVLMemoryTableData(TQVLDatabaseData* aDatabaseData, int32_t AllocRecordsBy)
    : TQVLAdvancedTableData(aDatabaseData), FAllocRecordsBy(AllocRecordsBy),
      FPageManager(std::make_unique<TQVLMemoryPageManager>()) {
    FInMemory = true;
    FTemporary = false;
    FCache = std::make_unique<TQVLTableCache>(FPageManager.get(), nullptr);
    FLockManager = std::make_unique<TQVLTableLockManager>(this, false);
    FKeepsCursors = true;
}

TQVLMemoryTableData::~TQVLMemoryTableData() {
    // Kept cursors of statements not running only leave: their owners find them released.
    Quietly([&] { ReleaseKeptCursors(); });
    if (FIsTableOpened) {
        const std::vector<TQVLCursor*> cursors = FCursorList;
        for (TQVLCursor* cursor : cursors)
            Quietly([&] { CloseTable(cursor); });
    }
    // The views that read the table go with it (unless the whole database goes, under its sync).
    if (!FDoNotLockDatabaseData && !FDropped)
        if (auto* database = dynamic_cast<TQVLMemoryDatabaseData*>(FDatabaseData))
            Quietly([&] { database->CheckDeleteTableOrView(FTableName, true); });
    Quietly([&] { EmptyAllRecords(-1); });
    // The caches and indexes use the page store: they go first.
    FRecordBufferCache.reset();
    FFindRecordCache.reset();
    FIndexManager.reset();
    FCache.reset();
    // Every page goes with the store, the index pages of a dropped table among them.
    if (FPageManager != nullptr) FPageManager->Discard();
    FPageManager.reset();
}

TQVLMemoryRecordManager* TQVLMemoryTableData::GetMemoryRecordManager() const noexcept {
    return static_cast<TQVLMemoryRecordManager*>(FRecordManager.get());
}

void TQVLMemoryTableData::CreateRecordManager() {
    FRecordManager.reset();
    FRecordManager =
        std::make_unique<TQVLMemoryRecordManager>(this, GetRecordBufferSize(), FAllocRecordsBy);
}

void TQVLMemoryTableData::CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                      TQVLIndexDefs* IndexDefs,
                                      TQVLConstraintDefs* ConstraintDefs) {
    if (FieldDefs == nullptr) throw EQVLException(12401, msg::NilPointerOccured);
    if (FieldDefs->Count() == 0) throw EQVLException(11989, msg::MemoryNoFields);
    // The object is listed before its definitions are made: other sessions that find it by
    // name (an open, a save of the database) wait for X, or find a table not made yet.
    const int32_t sessionID = CursorSessionID(Cursor);
    if (!TryToLockTableX(sessionID))
        throw EQVLException(11912, msg::MemoryCannotLockTable,
                            {"X", Cursor != nullptr ? Cursor->FTableName : FTableName, sessionID});
    try {
        CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
    } catch (...) {
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw;
    }
    TryToUnlockTableX(sessionID);
}

void TQVLMemoryTableData::DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) {
    if (auto* database = dynamic_cast<TQVLMemoryDatabaseData*>(FDatabaseData))
        if (database->CheckDeleteTableOrView(FTableName, Cascade)) return;
    if (Session == nullptr) throw EQVLException(11885, msg::NilPointerOccured);
    const int32_t sessionID = Session->GetSessionID();
    // The transaction keeps the table object until its end: the table stays until then.
    CheckNotHeldByTransaction(50300, "drop", Session);
    if (!TryToLockTableX(sessionID))
        throw EQVLException(11893, msg::MemoryTableNotExclusive, {FTableName});
    try {
        CheckNotHeldByTransaction(50300, "drop", Session);
        TQVLTableData::DeleteTable(Session, Cascade, DesignMode);
        // The index pages are not walked and freed one by one: the object goes away with its
        // page store, whose release frees every page at once, and nothing finds the table by
        // its name meanwhile (a failed drop leaves its indexes whole).
        EmptyAllRecords(sessionID);
        ApplyChanges(FTableState.TableState, dbstNone, 0);
    } catch (...) {
        Quietly([&] { CancelChanges(sessionID); });
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw;
    }
    // Set while X is still held: a session whose IS is granted next sees the table gone.
    FDropped = true;
    TryToUnlockTableX(sessionID);
}

void TQVLMemoryTableData::EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) {
    if (!SkipFKCheck && FConstraintManager != nullptr &&
        FConstraintManager->GetConstraintDefs().GetForeignKeysActionsDeleteExists())
        throw EQVLException(11494, msg::MemoryEmptyTableForeignKeys, {FTableName});
    CheckNotHeldByTransaction(50301, "empty", Cursor != nullptr ? Cursor->FSession : nullptr);
    const int32_t sessionID = CursorSessionID(Cursor);
    UnderTableX(sessionID, 10072, msg::TableCannotDeleteOpen, [&] {
        try {
            TQVLTableData::EmptyTable(Cursor, SkipFKCheck);
            EmptyAllRecords(sessionID);
            IncTableState(ltoEmpty);
            ApplyChanges(FTableState.TableState, dbstNone, 0);
        } catch (...) {
            // Only what this session changed: another session's pending pages stay.
            Quietly([&] { CancelChanges(sessionID); });
            throw;
        }
    });
}

template <typename TStep>
void TQVLMemoryTableData::UnderTableX(int32_t SessionID, int32_t OpenCode,
                                      std::string_view OpenMessage, TStep Step) {
    // Without X a session opening the table meanwhile would list its cursor after the check
    // that no cursor has it open, and read the rows and index pages while they go.
    if (!TryToLockTableX(SessionID)) throw EQVLException(OpenCode, OpenMessage, {FTableName});
    try {
        Step();
    } catch (...) {
        Quietly([&] { TryToUnlockTableX(SessionID); });
        throw;
    }
    TryToUnlockTableX(SessionID);
}

void TQVLMemoryTableData::RenameTable(TQVLCursor* Cursor, const WideString& NewTableName) {
    CheckNotHeldByTransaction(50303, "rename", Cursor != nullptr ? Cursor->FSession : nullptr);
    if (FDatabaseData != nullptr &&
        FDatabaseData->TableExists(Cursor != nullptr ? Cursor->FSession : nullptr, NewTableName))
        throw EQVLException(11491, msg::MemoryRenameTableExists, {FTableName, NewTableName});
    UnderTableX(CursorSessionID(Cursor), 10150, msg::TableCannotRenameOpen,
                [&] { TQVLTableData::RenameTable(Cursor, NewTableName); });
}

void TQVLMemoryTableData::TakeNewTableName(const WideString& Value) {
    TQVLDatabaseData* database = GetDatabaseData();
    if (database == nullptr) return SetTableName(Value);
    if (!database->RenameListedTableData(this, Value))
        throw EQVLException(11491, msg::MemoryRenameTableExists, {GetTableName(), Value});
}

void TQVLMemoryTableData::DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                                           bool FKPartialDelete) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    ReleaseKeptCursors();
    LockThreadSync(true);
    try {
        TQVLTableData::DeleteConstraint(Cursor, Name, Cascade, FKPartialDelete);
        ApplyChanges(static_cast<uint32_t>(CursorSessionID(Cursor)), dbstNone, 0);
    } catch (...) {
        UnlockThreadSync();
        throw;
    }
    UnlockThreadSync();
}

void TQVLMemoryTableData::OpenTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr || Cursor->FSession == nullptr)
        throw EQVLException(11631, msg::NilPointerOccured);
    const int32_t sessionID = Cursor->FSession->GetSessionID();
    const bool exclusive = Cursor->FExclusive;
    const bool locked = exclusive ? TryToLockTableX(sessionID) : TryToLockTableIS(sessionID);
    if (!locked)
        throw EQVLException(exclusive ? 11912 : 11913, msg::MemoryCannotLockTable,
                            {exclusive ? "X" : "IS", Cursor->FTableName, sessionID});
    // Kept statements hold no lock: an exclusive open lets their cursors go as DDL does.
    if (exclusive) ReleaseKeptCursors();
    // The cursor copies the definitions (index roots among them) while no other session's
    // change writes them.
    TQVLWriteLock sessions(*FSessionsSync);
    LockCursorList(true);
    try {
        TQVLTableData::OpenTable(Cursor);
        FIsTableOpened = true;
    } catch (...) {
        UnlockCursorList();
        Quietly([&] {
            if (exclusive)
                TryToUnlockTableX(sessionID);
            else
                TryToUnlockTableIS(sessionID);
        });
        throw;
    }
    UnlockCursorList();
}

void TQVLMemoryTableData::CloseTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr || Cursor->FSession == nullptr)
        throw EQVLException(11631, msg::NilPointerOccured);
    // A statement's read run held for the cursor ends with its use of the table.
    TQVLStatementReads::Release(Cursor);
    const int32_t sessionID = Cursor->FSession->GetSessionID();
    // The table lock goes last: while the cursor holds it no DROP frees the object under the
    // rest of the close.
    struct TUnlock {
        TQVLMemoryTableData& Table;
        TQVLCursor* Cursor;
        int32_t SessionID;
        ~TUnlock() {
            Quietly([&] {
                if (Cursor->FExclusive)
                    Table.TryToUnlockTableX(SessionID);
                else
                    Table.TryToUnlockTableIS(SessionID);
            });
        }
    } unlock{*this, Cursor, sessionID};
    // The index caches are cleared while no other session works on the table.
    TQVLWriteLock sessions(*FSessionsSync);
    LockCursorList(true);
    bool lastClose = false;
    try {
        TQVLTableData::CloseTable(Cursor);
        lastClose = FCursorList.empty();
        if (lastClose) FIsTableOpened = false;
    } catch (...) {
        UnlockCursorList();
        throw;
    }
    UnlockCursorList();
    // The last cursor gone, the table's page copies go with it: the stored pages keep the
    // data, and the next open reads the pages it needs again. While other cursors read the
    // table, its pages stay for them and the cache manager's sweep frees the idle ones. A
    // cursor parked between two runs of a kept statement comes back: the pages stay for it,
    // under the same sweep.
    if (lastClose && FCache != nullptr && !Cursor->FParking) FCache->ClearAllSharedPages();
}

bool TQVLMemoryTableData::KeepCursor(TQVLCursor* Cursor) {
    if (!FKeepsCursors || Cursor == nullptr || Cursor->FSession == nullptr || Cursor->FExclusive)
        return false;
    TQVLStatementReads::Release(Cursor);
    const int32_t sessionID = Cursor->FSession->GetSessionID();
    Quietly([&] { TryToUnlockTableIS(sessionID); });
    Cursor->FKeptState.store(CursorKeptIdle, std::memory_order_release);
    return true;
}

bool TQVLMemoryTableData::RejoinKeptCursor(TQVLCursor* Cursor) {
    return TryToLockTableISNoWait(Cursor->FSession->GetSessionID());
}

void TQVLMemoryTableData::CloseKeptCursor(TQVLCursor* Cursor) {
    // As CloseTable, without the lock and the statement read the kept cursor gave up.
    TQVLWriteLock sessions(*FSessionsSync);
    LockCursorList(true);
    try {
        TQVLTableData::CloseTable(Cursor);
        if (FCursorList.empty()) FIsTableOpened = false;
    } catch (...) {
        UnlockCursorList();
        throw;
    }
    UnlockCursorList();
}

template <typename TStep>
void TQVLMemoryTableData::ChangeIndexes(int32_t SessionID, bool WithCursorList, TStep Step) {
    // Kept cursors leave first: the definitions go to every listed cursor, and a kept cursor's
    // own copies name the indexes as they were.
    ReleaseKeptCursors();
    LockThreadSync(true);
    if (WithCursorList) LockCursorList(true);
    try {
        Step();
        ApplyChanges(FTableState.TableState, dbstNone, 0);
    } catch (...) {
        // Only what this session changed: another session's pending pages stay.
        Quietly([&] { CancelChanges(SessionID); });
        if (WithCursorList) UnlockCursorList();
        UnlockThreadSync();
        throw;
    }
    if (WithCursorList) UnlockCursorList();
    UnlockThreadSync();
}

void TQVLMemoryTableData::AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    ChangeIndexes(CursorSessionID(Cursor), true,
                  [&] { TQVLTableData::AddIndex(IndexDef, Cursor); });
}

void TQVLMemoryTableData::DeleteIndex(int32_t IndexID, TQVLCursor* Cursor) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    ChangeIndexes(CursorSessionID(Cursor), true,
                  [&] { TQVLTableData::DeleteIndex(IndexID, Cursor); });
}

void TQVLMemoryTableData::EmptyIndex(int32_t IndexID, int32_t SessionID) {
    CheckNotHeldByTransaction(50302, "alter", nullptr);
    ChangeIndexes(SessionID, false, [&] { TQVLTableData::EmptyIndex(IndexID, SessionID); });
}

void TQVLMemoryTableData::DeleteAllIndexes(TQVLCursor* Cursor) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    ChangeIndexes(CursorSessionID(Cursor), false, [&] { TQVLTableData::DeleteAllIndexes(Cursor); });
}

void TQVLMemoryTableData::EmptyAllIndexes(int32_t SessionID) {
    // Part of a session's delete of every record: its changes are published (or rolled back)
    // with the rest of that change.
    if (FInVisibleDelete) {
        TQVLTableData::EmptyAllIndexes(SessionID);
        return;
    }
    CheckNotHeldByTransaction(50302, "alter", nullptr);
    ChangeIndexes(SessionID, false, [&] { TQVLTableData::EmptyAllIndexes(SessionID); });
}

int64_t TQVLMemoryTableData::GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) {
    return RecordID.PageNo;
}

TQVLRecordID TQVLMemoryTableData::GetRecordIDByBitmapRecNo(int64_t RecordNo) {
    if (RecordNo < std::numeric_limits<int32_t>::min() ||
        RecordNo > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    return {static_cast<int32_t>(RecordNo), 0};
}

int32_t TQVLMemoryTableData::CompareRecordID(const TQVLRecordID& RecordID1,
                                             const TQVLRecordID& RecordID2) {
    const int32_t a = RecordID1.PageNo;
    const int32_t b = RecordID2.PageNo;
    return a == b ? 0 : (a > b ? 1 : -1);
}

void TQVLMemoryTableData::InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) {
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    if (records == nullptr || Cursor == nullptr) throw EQVLException(10074, msg::NilPointerOccured);
    const int64_t n = RecNo - 1;
    if (n < 0) return;
    Cursor->CurrentRecordID = {records->SlotOfRecordIndex(n), 0};
}

int64_t TQVLMemoryTableData::InternalGetRecNo(TQVLCursor* Cursor) {
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    if (records == nullptr || Cursor == nullptr) throw EQVLException(10033, msg::NilPointerOccured);
    return records->RecordNumberOfSlot(Cursor->CurrentRecordID.PageNo);
}

void TQVLMemoryTableData::EmptyAllRecords(int32_t SessionID) {
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    if (records == nullptr) return;
    if (FInVisibleDelete) {
        records->EmptyUndoable(SessionID);
        return;
    }
    // A table operation of its own: pending changes of every session end here, final.
    records->PublishAllChanges();
    records->EmptyWithBLOBValues(SessionID);
}

void TQVLMemoryTableData::DeleteVisibleRecords(TQVLCursor* Cursor) {
    struct TFlag {
        bool& Value;
        explicit TFlag(bool& V) : Value(V) { Value = true; }
        ~TFlag() { Value = false; }
    } flag(FInVisibleDelete);
    TQVLAdvancedTableData::DeleteVisibleRecords(Cursor);
}

void TQVLMemoryTableData::ReleaseRecordBLOBValues(uint8_t*) {}

bool TQVLMemoryTableData::RowsMayLeadIndexes() noexcept {
    if (FTemporary) return false;
    // A change is logged as it is made, and its log goes only after the pages holding its keys
    // were applied (or, undone, dropped): with no log, the indexes hold every row's keys.
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    return records == nullptr || records->HoldsPendingChanges();
}

void TQVLMemoryTableData::PublishRecordChanges(int32_t SessionID) noexcept {
    if (TQVLMemoryRecordManager* records = GetMemoryRecordManager())
        records->PublishChanges(SessionID);
}

void TQVLMemoryTableData::MarkRecordChanges(int32_t SessionID) noexcept {
    if (TQVLMemoryRecordManager* records = GetMemoryRecordManager())
        records->MarkChanges(SessionID);
}

void TQVLMemoryTableData::CancelRecordChanges(int32_t SessionID, bool WholeTransaction) noexcept {
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    if (records == nullptr) return;
    // Readers of other sessions stay out while the store changes back.
    FSessionsSync->Lock(true);
    records->CancelChanges(SessionID, WholeTransaction, FKeepBLOBHandles);
    FSessionsSync->Unlock();
}

void TQVLMemoryTableData::BeginRecordMark(int32_t SessionID) {
    if (TQVLMemoryRecordManager* records = GetMemoryRecordManager()) records->BeginMark(SessionID);
}

void TQVLMemoryTableData::ReleaseRecordMark(int32_t SessionID) noexcept {
    if (TQVLMemoryRecordManager* records = GetMemoryRecordManager())
        records->ReleaseMark(SessionID);
}

void TQVLMemoryTableData::RollbackRecordMark(int32_t SessionID) noexcept {
    TQVLMemoryRecordManager* records = GetMemoryRecordManager();
    if (records == nullptr) return;
    // The caller holds the session sync: readers of other sessions stay out.
    records->RollbackMark(SessionID, FKeepBLOBHandles);
}

} // namespace qvl
