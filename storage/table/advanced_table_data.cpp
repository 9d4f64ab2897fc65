#include "storage/table/advanced_table_data.h"

#include <algorithm>
#include <cstring>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_manager.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/transaction.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

const char* BoolText(bool Value) noexcept {
    return Value ? "True" : "False";
}

// The session of a cursor; ErrorCode when the cursor or its session is missing.
TQVLBaseSession* SessionOf(TQVLCursor* Cursor, int32_t ErrorCode) {
    if (Cursor == nullptr || Cursor->FSession == nullptr)
        throw EQVLException(ErrorCode, msg::TableDataNilPointer);
    return Cursor->FSession;
}

// Whether the cursor shows its records through a visible-record set; a record a key seek kept
// becomes such a set first, so that the record changed through the cursor keeps its place.
bool BitmapActive(TQVLTableData& Table, TQVLCursor* Cursor) {
    Table.KeepVisibleRecords(Cursor);
    return Cursor->FRecordBitmap != nullptr && Cursor->FRecordBitmap->GetActive();
}

bool HasIndexes(const TQVLTableData& Table) {
    return Table.GetIndexManager() != nullptr &&
           Table.GetIndexManager()->GetIndexDefs().Count() > 0;
}

bool DeleteActionsExist(const TQVLTableData& Table) {
    const TQVLBaseConstraintManager* constraints = Table.GetConstraintManager();
    return constraints != nullptr &&
           constraints->GetConstraintDefs().GetForeignKeysActionsDeleteExists();
}

bool UpdateActionsExist(const TQVLTableData& Table) {
    const TQVLBaseConstraintManager* constraints = Table.GetConstraintManager();
    return constraints != nullptr &&
           constraints->GetConstraintDefs().GetForeignKeysActionsUpdateExists();
}

// Holds a table lock of one session for one scope: LockTable in the constructor, UnlockTable
// (never raising) in the destructor.
class TTableLockScope {
public:
    // Cursor, when given, is the cursor a read is made for: inside a statement run of its
    // session the read begins a read run held for it (TQVLStatementReads).
    TTableLockScope(TQVLAdvancedTableData& Table, bool WriteMode, TQVLBaseSession* Session,
                    int32_t ErrorCode, const TQVLCursor* Cursor = nullptr)
        : FTable(Table), FWriteMode(WriteMode), FSession(Session) {
        if (!WriteMode) {
            // A read inside a statement's read hold that holds the table's sync already.
            if (TQVLStatementReadHold::Enter(FTable, Session)) {
                FHeld = true;
                return;
            }
            // A read inside a read run of its session: the run holds the table lock.
            if (FTable.EnterCoveredRead(Session) ||
                (Cursor != nullptr && TQVLStatementReads::Cover(FTable, Cursor, Session, ErrorCode) &&
                 FTable.EnterCoveredRead(Session))) {
                FCovered = true;
                // The statement's read hold keeps the sync this read took.
                FHeld = TQVLStatementReadHold::Keep(FTable, Session);
                return;
            }
        }
        FTable.LockTable(WriteMode, Session, ErrorCode, false);
    }
    ~TTableLockScope() {
        if (FHeld) {
            TQVLStatementReadHold::Leave();
            return;
        }
        if (FCovered) {
            FTable.LeaveCoveredRead();
            return;
        }
        try {
            FTable.UnlockTable(FWriteMode, FSession, false);
        } catch (...) {
        }
    }
    TTableLockScope(const TTableLockScope&) = delete;
    TTableLockScope& operator=(const TTableLockScope&) = delete;

private:
    TQVLAdvancedTableData& FTable;
    bool FWriteMode;
    TQVLBaseSession* FSession;
    bool FCovered = false;
    bool FHeld = false;
};

// The innermost read run of this thread.
thread_local TQVLTableReadRun* CurrentReadRun = nullptr;
// The innermost statement run of this thread.
thread_local TQVLStatementReads* CurrentStatementReads = nullptr;
// The statement read hold of this thread (the outermost one).
thread_local TQVLStatementReadHold* CurrentReadHold = nullptr;
// The innermost statement write scope of this thread.
thread_local TQVLStatementWrites* CurrentStatementWrites = nullptr;

// Takes a run out of its thread's chain of runs (linked through Outer) wherever it stands: runs
// may end in another order than they began.
template <typename TRun> void UnlinkRun(TRun*& Head, TRun* Run, TRun* TRun::*Outer) noexcept {
    if (Head == Run) {
        Head = Run->*Outer;
        return;
    }
    for (TRun* run = Head; run != nullptr; run = run->*Outer)
        if (run->*Outer == Run) {
            run->*Outer = Run->*Outer;
            return;
        }
}

// The statement mark of one record operation of a session in a transaction: ended keeping the
// changes when the operation ends well, rolled back when it fails (or is left by an exception
// that no handler of the table saw). Outside a transaction there is none.
class TOperationMark {
public:
    explicit TOperationMark(TQVLBaseSession* Session)
        : FSession(Session != nullptr && Session->GetInTransaction() ? Session : nullptr) {
        if (FSession != nullptr) FSession->BeginStatement();
    }
    // A mark begun later (none was begun at construction).
    void Begin(TQVLBaseSession* Session) {
        Session->BeginStatement();
        FSession = Session;
    }
    ~TOperationMark() {
        if (FSession != nullptr) Quietly([&] { FSession->RollbackStatement(); });
    }
    TOperationMark(const TOperationMark&) = delete;
    TOperationMark& operator=(const TOperationMark&) = delete;
    void Release() {
        TQVLBaseSession* session = Take();
        if (session != nullptr) session->ReleaseStatement();
    }
    // The session whose mark the caller rolls back now; nil outside a transaction.
    TQVLBaseSession* Take() noexcept {
        TQVLBaseSession* session = FSession;
        FSession = nullptr;
        return session;
    }

private:
    TQVLBaseSession* FSession;
};

// The BLOB handles of the cursor's current buffer (only those it marked modified when asked).
std::vector<TQVLBLOBHandle> CursorBLOBHandles(const TQVLTableData& Table, const TQVLCursor* Cursor,
                                              bool OnlyModified) {
    std::vector<TQVLBLOBHandle> handles;
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (!Table.GetBLOBFieldsPresent() || record == nullptr || Table.GetFieldManager() == nullptr)
        return handles;
    const TQVLFieldDefs& defs = Table.GetFieldManager()->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType) || IsNullBitSet(record, i)) continue;
        if (OnlyModified && !TQVLTableData::IsBLOBModified(record, *def)) continue;
        const TQVLBLOBHandle handle = TQVLTableData::GetBLOBValueHandle(record, *def);
        if (handle != 0) handles.push_back(handle);
    }
    return handles;
}

// Marks the cursor's BLOB fields whose handles are listed as modified again: the cursor owns
// those values once more (its cancel frees them, a new post stores them).
void RemarkBLOBValues(const TQVLTableData& Table, TQVLCursor* Cursor,
                      const std::vector<TQVLBLOBHandle>& Handles) noexcept {
    uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (Handles.empty() || record == nullptr || Table.GetFieldManager() == nullptr) return;
    const TQVLFieldDefs& defs = Table.GetFieldManager()->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType) || IsNullBitSet(record, i)) continue;
        const TQVLBLOBHandle handle = TQVLTableData::GetBLOBValueHandle(record, *def);
        if (std::find(Handles.begin(), Handles.end(), handle) != Handles.end())
            TQVLTableData::SetBLOBModified(true, record, *def);
    }
}

// True when the stored record Id, as the session sees it now, holds what Image (the record the
// caller read) holds: the same NULL fields and the same values, texts up to their end, BLOB
// fields by their reference (the buffer's changed mark aside). A row that another session or
// process changed, or deleted and replaced in the same place, does not.
bool StoredRecordMatches(TQVLTableData& Table, TQVLCursor* Cursor, const TQVLRecordID& Id,
                         const uint8_t* Image) {
    if (Image == nullptr || Table.GetFieldManager() == nullptr) return true;
    const TQVLFieldDefs& defs = Table.GetFieldManager()->GetFieldDefs();
    const int32_t size = Table.GetRecordBufferSize();
    uint8_t* stored = Cursor->AllocateRecordBuffer();
    struct TFree {
        TQVLCursor* C;
        uint8_t* B;
        ~TFree() { C->FreeRecordBuffer(B); }
    } release{Cursor, stored};
    TQVLNavigationInfo info;
    info.SessionID = CursorSessionID(Cursor);
    info.GetRecordMode = grmCurrent;
    info.IndexID = -1;
    info.RecordID = Id;
    info.RecordBuffer = stored;
    Table.ReadRecord(info.SessionID, info);
    if (info.GetRecordResult != grrOK) return false;
    std::vector<uint8_t> left, right;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TQVLFieldDef& def = *defs.GetDef(i);
        const bool nullStored = IsNullBitSet(stored, i);
        if (nullStored != IsNullBitSet(Image, i)) return false;
        if (nullStored) continue;
        if (IsBLOBAdvancedType(def.FAdvancedFieldType)) {
            // The reference: the 6-byte record id of the value (a handle in memory tables).
            if (std::memcmp(stored + def.FMemoryOffset, Image + def.FMemoryOffset, 6) != 0)
                return false;
            continue;
        }
        left.assign(static_cast<size_t>(def.FMemoryDataSize), 0);
        right.assign(left.size(), 0);
        GetRecordBufferFieldData(i, defs, left.data(), stored, size);
        GetRecordBufferFieldData(i, defs, right.data(), Image, size);
        if (left != right) return false;
    }
    return true;
}

} // namespace

TQVLAdvancedTableData::TQVLAdvancedTableData(TQVLDatabaseData* aDatabaseData)
    : TQVLTableData(aDatabaseData),
      FLockSync(std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)),
      FSessionsSync(std::make_unique<TQVLSharedReadThreadSync>(this)),
      FTransactionSync(std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)) {}

TQVLAdvancedTableData::~TQVLAdvancedTableData() {
    // A statement run of this thread never keeps a lock on a table that is gone.
    TQVLStatementReadHold::Forget(this);
    TQVLStatementReads::ReleaseTable(this);
    TQVLStatementWrites::ReleaseTable(this);
    FLockManager.reset();
}

// ---- Most updated data ----------------------------------------------------------------------

void TQVLAdvancedTableData::LoadMostUpdatedData(int32_t) {
    FMUDState = FTableState.TableState;
    FMUDLoaded = true;
}

void TQVLAdvancedTableData::SaveMostUpdatedData(int32_t) {}

bool TQVLAdvancedTableData::CopyMostUpdatedData(std::vector<uint8_t>&) {
    return false;
}

bool TQVLAdvancedTableData::RestoreMostUpdatedData(int32_t, const std::vector<uint8_t>&) {
    return false;
}

void TQVLAdvancedTableData::PublishRecordChanges(int32_t) noexcept {}

void TQVLAdvancedTableData::MarkRecordChanges(int32_t) noexcept {}

void TQVLAdvancedTableData::CancelRecordChanges(int32_t, bool) noexcept {}

void TQVLAdvancedTableData::BeginRecordMark(int32_t) {}

void TQVLAdvancedTableData::ReleaseRecordMark(int32_t) noexcept {}

void TQVLAdvancedTableData::RollbackRecordMark(int32_t) noexcept {}

// ---- Lock wrappers --------------------------------------------------------------------------

TQVLTableLockManager& TQVLAdvancedTableData::LockManager() const {
    if (FLockManager == nullptr) throw EAssertionFailed("Lockable table without lock manager");
    return *FLockManager;
}

uint32_t TQVLAdvancedTableData::GetMaxWaitLockTime() const noexcept {
    return FLockManager != nullptr ? FLockManager->GetMaxWaitLockTime() : 0;
}

TQVLLockParams TQVLAdvancedTableData::GetLockParams() const {
    if (FDatabaseData == nullptr) return {};
    return FDatabaseData->FLockParams;
}

bool TQVLAdvancedTableData::TryToLockTableS(int32_t aSessionID, bool bInTransaction) {
    return LockManager().LockTable(aSessionID, ltS, nullptr, bInTransaction);
}

bool TQVLAdvancedTableData::TryToLockTableIRW(int32_t aSessionID, bool bInTransaction) {
    return LockManager().LockTable(aSessionID, ltIRW, nullptr, bInTransaction);
}

bool TQVLAdvancedTableData::TryToLockTableRW(int32_t aSessionID) {
    return LockManager().LockTable(aSessionID, ltRW, nullptr, false);
}

bool TQVLAdvancedTableData::TryToLockTableX(int32_t aSessionID) {
    return LockManager().LockTable(aSessionID, ltX, nullptr, false);
}

bool TQVLAdvancedTableData::TryToLockTableIS(int32_t aSessionID) {
    return LockManager().LockTable(aSessionID, ltIS, nullptr, false);
}

bool TQVLAdvancedTableData::TryToLockRecordU(int32_t aSessionID, const TQVLRecordID& aRecordID) {
    TQVLStatementReadHold::Drop();
    return LockManager().LockTable(aSessionID, ltU, &aRecordID, false);
}

bool TQVLAdvancedTableData::TryToLockTableISNoWait(int32_t aSessionID) {
    return LockManager().LockTableISNoWait(aSessionID);
}

void TQVLAdvancedTableData::TryToUnlockTableS(int32_t aSessionID) {
    LockManager().UnlockTable(aSessionID, ltS);
}

void TQVLAdvancedTableData::TryToUnlockTableIRW(int32_t aSessionID) {
    LockManager().UnlockTable(aSessionID, ltIRW);
}

void TQVLAdvancedTableData::TryToUnlockTableRW(int32_t aSessionID) {
    LockManager().UnlockTable(aSessionID, ltRW);
}

void TQVLAdvancedTableData::TryToUnlockTableX(int32_t aSessionID) {
    LockManager().UnlockTable(aSessionID, ltX);
}

void TQVLAdvancedTableData::TryToUnlockTableIS(int32_t aSessionID) {
    LockManager().UnlockTable(aSessionID, ltIS);
}

void TQVLAdvancedTableData::TryToUnlockRecordU(int32_t aSessionID, const TQVLRecordID&) {
    LockManager().UnlockTable(aSessionID, ltU);
}

void TQVLAdvancedTableData::RemoveAllSessionLocks(int32_t aSessionID) {
    LockManager().UnlockSessionAll(aSessionID);
}

bool TQVLAdvancedTableData::TryToLockRWForCommit(int32_t SessionID) {
    return LockManager().TryToLockRWForCommit(SessionID);
}

bool TQVLAdvancedTableData::WaitForRWForCommit(int32_t SessionID, uint32_t Milliseconds) {
    return LockManager().WaitForRWForCommit(SessionID, Milliseconds);
}

// ---- LockTable / UnlockTable ----------------------------------------------------------------

bool TQVLAdvancedTableData::AddToSessionTransaction(TQVLBaseSession* Session) {
    TQVLTransaction* transaction = Session->GetTransaction();
    if (transaction == nullptr)
        throw EQVLException(11909, msg::TransactionNotLocalSession, {SessionClassName(Session)});
    return transaction->AddLockableTable(this);
}

void TQVLAdvancedTableData::CountJoinedTransaction() {
    {
        TQVLWriteLock guard(*FTransactionSync);
        ++FTransactionCount;
    }
    // The transaction holds the table until its end, which gives the count back.
    FLockCount.fetch_add(1, std::memory_order_acq_rel);
}

bool TQVLAdvancedTableData::CountIfCounted() noexcept {
    uint32_t count = FLockCount.load(std::memory_order_acquire);
    while (count != 0)
        if (FLockCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            return true;
    return false;
}

bool TQVLAdvancedTableData::CountIfInStep() noexcept {
    if (CountIfCounted()) return true;
    // The first count's work (see LockTable) would change nothing here: it is only counted.
    const TQVLPageManager* pages =
        FDatabaseData != nullptr ? FDatabaseData->GetPageManager() : nullptr;
    if (pages == nullptr || !pages->GetExclusive() || !FMUDLoaded ||
        FTableState.TableState != FMUDState || FSummaryUnsaved.load(std::memory_order_acquire))
        return false;
    FLockCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void TQVLAdvancedTableData::Uncount() noexcept {
    uint32_t count = FLockCount.load(std::memory_order_acquire);
    while (count != 0 &&
           !FLockCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    }
}

void TQVLAdvancedTableData::ReleaseTableLock(bool bWriteMode, TQVLBaseSession* Session) noexcept {
    try {
        if (FExclusive || Session->GetInTransaction()) return;
        // The statement's scope gives its lock back when it ends.
        if (TQVLStatementWrites::Uncover(this, Session, bWriteMode)) return;
        if (bWriteMode)
            TryToUnlockTableRW(Session->GetSessionID());
        else
            TryToUnlockTableS(Session->GetSessionID());
    } catch (...) {
    }
}

void TQVLAdvancedTableData::LockTable(bool bWriteMode, TQVLBaseSession* Session, int32_t ErrorCode,
                                      bool DoNotLockThread) {
    if (Session == nullptr) throw EQVLException(ErrorCode, msg::TableDataNilPointer);
    // A lock of its own may wait: nothing is held across it.
    if (!FExclusive) TQVLStatementReadHold::Drop();
    const int32_t sessionID = Session->GetSessionID();
    const bool inTransaction = Session->GetInTransaction();

    if (FExclusive) {
        // The session has the table to itself: no locks, but it still joins the transaction.
        if (inTransaction) {
            bool joined = false;
            {
                TQVLWriteLock guard(*FTransactionSync);
                if (FTransactionCount == 0) {
                    joined = AddToSessionTransaction(Session);
                    if (joined) FTransactionCount = 1;
                }
                if (bWriteMode) FTransactionSessionID = sessionID;
            }
            if (joined) FLockCount.fetch_add(1, std::memory_order_acq_rel);
            if (bWriteMode) TakeStatementMarks(Session);
        } else if (bWriteMode && FCache != nullptr && FCache->GetActiveSessionID() == -1) {
            // Nothing pending: the roots a failed change goes back to are the ones now.
            RememberIndexRoots();
        }
        return;
    }

    // The transaction's first lock of the table: counted before the state test below, which
    // must reload the state all the same.
    bool firstTransactionLock = false;
    // A lock that the session's statement holds for it is taken already.
    const bool covered =
        !inTransaction && TQVLStatementWrites::Cover(*this, Session, bWriteMode, ErrorCode);
    if (!covered && !IsTransactionWriter(sessionID)) {
        const char* mode;
        bool granted;
        if (inTransaction) {
            mode = "IRW";
            const bool added = AddToSessionTransaction(Session);
            // A transaction lock, kept to the transaction's end; a table already in the
            // transaction holds it already.
            granted = !added || TryToLockTableIRW(sessionID, true);
            // A table that joined the transaction is counted whatever happens next: the
            // transaction's end gives the counts back.
            if (added) CountJoinedTransaction();
            firstTransactionLock = added && granted;
            // Only a write meets the table's writer: a read of a table in the transaction
            // (each row of a statement's scan) looks no further.
            if (granted && bWriteMode) {
                TQVLWriteLock guard(*FTransactionSync);
                const int32_t writer = FTransactionSessionID.load();
                if (writer == -1) {
                    if (bWriteMode) FTransactionSessionID = sessionID;
                } else if (writer != sessionID && bWriteMode) {
                    throw EQVLException(11943, msg::TableAnotherTransactionWriting,
                                        {FTableName, BoolText(FInMemory), writer, sessionID});
                }
            }
        } else if (!bWriteMode) {
            mode = "S";
            granted = TryToLockTableS(sessionID, false);
        } else {
            mode = "RW";
            granted = TryToLockTableRW(sessionID);
        }
        if (!granted)
            throw EQVLLockRefused(ErrorCode, msg::TableCannotLockTable,
                                {mode, FTableName, BoolText(FInMemory), sessionID});
    }

    // A read outside a transaction of a table whose reads share it, once the table's state is
    // loaded for the committed view, only counts itself: it holds the sync for reading. Anything
    // else (a write, the first lock, a change of view) holds it for writing, and a read goes
    // back to reading once the state is in step.
    // The view cannot change under the read hold: the writer's view is taken (FTransactionMUD
    // set) under FSessionsSync for writing or by a commit, which the table lock keeps apart.
    if (!bWriteMode && !inTransaction && GetSharedReads()) {
        FSessionsSync->Lock(false);
        const bool counted = !FTransactionMUD.load(std::memory_order_acquire) &&
                             !IsTransactionWriter(sessionID) && CountIfInStep();
        if (counted) {
            if (DoNotLockThread) FSessionsSync->Unlock();
            return;
        }
        FSessionsSync->Unlock();
    }
    FSessionsSync->Lock(true);
    // A table that the session's transaction holds already (each row of a statement's scan or
    // of its inserts), the view in step with the session (the writer's own or the committed
    // one) and the state counted: the lock only counts itself and a write takes its statement
    // marks, as below, without FLockSync, which only a first count or a change of view needs
    // (both made under FSessionsSync, held here, as every change of the marks is).
    if (inTransaction && !firstTransactionLock) {
        const bool writer = IsTransactionWriter(sessionID);
        if ((!bWriteMode || writer) &&
            writer == FTransactionMUD.load(std::memory_order_acquire) && CountIfCounted()) {
            if (bWriteMode) {
                try {
                    TakeStatementMarks(Session);
                } catch (...) {
                    // The lock never was: its count goes back as UnlockTable's would.
                    Uncount();
                    FSessionsSync->Unlock();
                    ReleaseTableLock(bWriteMode, Session);
                    throw;
                }
            }
            if (DoNotLockThread) FSessionsSync->Unlock();
            return;
        }
    }
    // Whether this call counted itself: a failure gives back exactly that count, and none that
    // it did not take (a count left behind would keep every later first lock from reading the
    // state again, and the table would miss another process's commits for good).
    bool counted = false;
    try {
        TQVLWriteLock guard(*FLockSync);
        const bool writer = IsTransactionWriter(sessionID);
        // Another process may have committed the table since this process last read its state,
        // also while sessions of this process kept it counted: a transaction's first lock reads
        // it again, or its first read would see the rows (and cached pages) as they were before
        // that commit and its write would go over the other process's.
        // The count is given back without FLockSync: one that reaches 0 after this look was
        // counted while the state was in step, as if given back after this count.
        if (FLockCount.load(std::memory_order_acquire) == 0 || firstTransactionLock) {
            TQVLPageManager* pages =
                FDatabaseData != nullptr ? FDatabaseData->GetPageManager() : nullptr;
            // The writer's copy in memory is about to be replaced: the pages get it first.
            SaveUnsavedSummary();
            if (pages == nullptr || !pages->GetExclusive()) ReloadTableState();
            if (!FMUDLoaded || FTableState.TableState != FMUDState) {
                LoadMostUpdatedData(sessionID);
                FMUDLoaded = true;
                FMUDState = FTableState.TableState;
            }
            FTransactionMUD = writer;
        }
        FLockCount.fetch_add(1, std::memory_order_acq_rel);
        counted = true;
        // The writer sees its own uncommitted view, the others the committed one.
        if (writer != FTransactionMUD) {
            SaveUnsavedSummary();
            // A session that becomes the writer may have waited for its write lock while
            // another process committed: the state read when the first lock was counted is
            // stale then, and so would be the pages read under it.
            if (writer) {
                TQVLPageManager* pages =
                    FDatabaseData != nullptr ? FDatabaseData->GetPageManager() : nullptr;
                if (pages == nullptr || !pages->GetExclusive()) ReloadTableState();
            }
            LoadMostUpdatedData(sessionID);
            FTransactionMUD = writer;
        }
        if (bWriteMode) {
            if (writer && inTransaction)
                TakeStatementMarks(Session);
            else if (!inTransaction && FCache != nullptr && FCache->GetActiveSessionID() == -1)
                // Nothing pending: the roots a failed change goes back to are the ones now.
                RememberIndexRoots();
        }
    } catch (...) {
        if (counted) Uncount();
        FSessionsSync->Unlock();
        ReleaseTableLock(bWriteMode, Session);
        throw;
    }
    if (DoNotLockThread)
        FSessionsSync->Unlock();
    else if (!bWriteMode && !inTransaction && GetSharedReads())
        FSessionsSync->Downgrade();
}

void TQVLAdvancedTableData::UnlockTable(bool bWriteMode, TQVLBaseSession* Session,
                                        bool DoNotLockThread) {
    if (Session == nullptr || FExclusive) return;
    ReleaseTableLock(bWriteMode, Session);
    Uncount();
    if (!DoNotLockThread) FSessionsSync->Unlock();
}

void TQVLAdvancedTableData::CopyIndexDefs(TQVLIndexDefs& Target) {
    TQVLWriteLock sessions(*FSessionsSync);
    TQVLTableData::CopyIndexDefs(Target);
}

bool TQVLAdvancedTableData::EnterCoveredRead(TQVLBaseSession* Session) {
    if (CurrentReadRun == nullptr || Session == nullptr || FExclusive ||
        Session->GetInTransaction() || !TQVLTableReadRun::Covers(this, Session))
        return false;
    const bool shared = GetSharedReads();
    FSessionsSync->Lock(!shared);
    if (!FTransactionMUD.load(std::memory_order_acquire)) return true;
    // A transaction wrote the table since the run began and its view is loaded (its record
    // counts and free-space map): the committed view is loaded again, as the read's own lock
    // would (the run's lock stays the only one: another lock request of the session could
    // queue behind the writer's commit, which waits for the run).
    if (shared) {
        FSessionsSync->Unlock();
        FSessionsSync->Lock(true);
    }
    try {
        TQVLWriteLock guard(*FLockSync);
        if (FTransactionMUD.load(std::memory_order_acquire) &&
            !IsTransactionWriter(Session->GetSessionID())) {
            SaveUnsavedSummary();
            LoadMostUpdatedData(Session->GetSessionID());
            FTransactionMUD = false;
        }
    } catch (...) {
        FSessionsSync->Unlock();
        throw;
    }
    if (shared) FSessionsSync->Downgrade();
    return true;
}

void TQVLAdvancedTableData::LeaveCoveredRead() noexcept {
    FSessionsSync->Unlock();
}

// ---- Read runs ------------------------------------------------------------------------------

TQVLTableReadRun::TQVLTableReadRun(TQVLTableData* Table, TQVLBaseSession* Session,
                                   int32_t ErrorCode) {
    auto* table = Table != nullptr ? Table->AsAdvanced() : nullptr;
    if (table != nullptr) Begin(*table, Session, ErrorCode);
}

TQVLTableReadRun::TQVLTableReadRun(TQVLAdvancedTableData& Table, TQVLBaseSession* Session,
                                   int32_t ErrorCode) {
    Begin(Table, Session, ErrorCode);
}

void TQVLTableReadRun::Begin(TQVLAdvancedTableData& Table, TQVLBaseSession* Session,
                             int32_t ErrorCode) {
    TQVLAdvancedTableData* table = &Table;
    if (Session == nullptr || table->FExclusive || Session->GetInTransaction()) return;
    // The lock is counted as any read's; the thread sync is left, so that other threads' reads
    // and writes of the table go on between this run's reads.
    table->LockTable(false, Session, ErrorCode, true);
    FTable = table;
    FSession = Session;
    FOuter = CurrentReadRun;
    CurrentReadRun = this;
}

TQVLTableReadRun::~TQVLTableReadRun() {
    if (FTable == nullptr) return;
    TQVLStatementReadHold::Forget(FTable);
    UnlinkRun(CurrentReadRun, this, &TQVLTableReadRun::FOuter);
    try {
        FTable->UnlockTable(false, FSession, true);
    } catch (...) {
    }
}

bool TQVLTableReadRun::Covers(const TQVLAdvancedTableData* Table,
                              const TQVLBaseSession* Session) noexcept {
    for (const TQVLTableReadRun* run = CurrentReadRun; run != nullptr; run = run->FOuter)
        if (run->FTable == Table && run->FSession == Session) return true;
    return false;
}

// ---- Statement runs ---------------------------------------------------------------------------

TQVLStatementReads::TQVLStatementReads(TQVLBaseSession* Session) noexcept
    : FSession(Session), FOuter(CurrentStatementReads) {
    CurrentStatementReads = this;
}

TQVLStatementReads::~TQVLStatementReads() {
    UnlinkRun(CurrentStatementReads, this, &TQVLStatementReads::FOuter);
    // The runs end last begun first.
    while (!FHeld.empty())
        FHeld.pop_back();
    FFirst.reset();
}

bool TQVLStatementReads::Cover(TQVLAdvancedTableData& Table, const TQVLCursor* Cursor,
                               TQVLBaseSession* Session, int32_t ErrorCode) {
    TQVLStatementReads* reads = CurrentStatementReads;
    if (reads == nullptr || Session == nullptr || reads->FSession != Session ||
        Session->GetInTransaction())
        return false;
    if (!reads->FFirst.has_value()) {
        reads->FFirst.emplace(Table, Session, ErrorCode);
        if (!reads->FFirst->Holds()) {
            reads->FFirst.reset();
            return false;
        }
        reads->FFirstCursor = Cursor;
        reads->FFirstTable = &Table;
        return true;
    }
    auto run = std::make_unique<TQVLTableReadRun>(Table, Session, ErrorCode);
    if (!run->Holds()) return false;
    reads->FHeld.push_back(THeld{Cursor, &Table, std::move(run)});
    return true;
}

bool TQVLStatementReads::Hold(TQVLAdvancedTableData& Table, const TQVLCursor* Cursor,
                              TQVLBaseSession* Session, int32_t ErrorCode) {
    TQVLStatementReads* reads = CurrentStatementReads;
    if (reads == nullptr || Session == nullptr || reads->FSession != Session || Table.FExclusive ||
        Session->GetInTransaction())
        return false;
    if (reads->FFirst.has_value() && reads->FFirstCursor == Cursor && reads->FFirstTable == &Table)
        return true;
    for (const THeld& held : reads->FHeld)
        if (held.Cursor == Cursor && held.Table == &Table) return true;
    return Cover(Table, Cursor, Session, ErrorCode);
}

template <typename TMatch> void TQVLStatementReads::ReleaseWhere(TMatch Match) noexcept {
    for (TQVLStatementReads* reads = CurrentStatementReads; reads != nullptr;
         reads = reads->FOuter) {
        std::vector<THeld>& held = reads->FHeld;
        for (size_t i = held.size(); i-- > 0;)
            if (Match(held[i].Cursor, held[i].Table))
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        if (reads->FFirst.has_value() && Match(reads->FFirstCursor, reads->FFirstTable)) {
            reads->FFirst.reset();
            reads->FFirstCursor = nullptr;
            reads->FFirstTable = nullptr;
        }
    }
}

void TQVLStatementReads::Release(const TQVLCursor* Cursor) noexcept {
    if (CurrentStatementReads == nullptr) return;
    ReleaseWhere([&](const TQVLCursor* C, const TQVLAdvancedTableData*) { return C == Cursor; });
}

void TQVLStatementReads::ReleaseTable(const TQVLAdvancedTableData* Table) noexcept {
    if (CurrentStatementReads == nullptr) return;
    ReleaseWhere([&](const TQVLCursor*, const TQVLAdvancedTableData* T) { return T == Table; });
}

// ---- Statement read holds ---------------------------------------------------------------------

TQVLStatementReadHold::TQVLStatementReadHold() noexcept {
    const TQVLStatementReads* reads = CurrentStatementReads;
    if (CurrentReadHold != nullptr || reads == nullptr || reads->FSession == nullptr ||
        reads->FSession->GetInTransaction())
        return;
    FActive = true;
    FSession = reads->FSession;
    CurrentReadHold = this;
    TQVLSharedReadThreadSync::SetBeforeWait(&TQVLStatementReadHold::BeforeWait, this);
}

TQVLStatementReadHold::~TQVLStatementReadHold() {
    if (!FActive) return;
    TQVLSharedReadThreadSync::SetBeforeWait(nullptr, nullptr);
    CurrentReadHold = nullptr;
    ReleaseAll();
}

void TQVLStatementReadHold::ReleaseAll() noexcept {
    for (int32_t i = FCount; i-- > 0;)
        FTables[i]->FSessionsSync->Unlock();
    FCount = 0;
}

bool TQVLStatementReadHold::AnyWaiter() const noexcept {
    for (int32_t i = 0; i < FCount; ++i)
        if (FTables[i]->FSessionsSync->HasWaiters()) return true;
    return false;
}

void TQVLStatementReadHold::BeforeWait(void* Context) {
    auto* hold = static_cast<TQVLStatementReadHold*>(Context);
    if (hold == CurrentReadHold) Drop();
}

bool TQVLStatementReadHold::Enter(const TQVLAdvancedTableData& Table,
                                  TQVLBaseSession* Session) noexcept {
    TQVLStatementReadHold* hold = CurrentReadHold;
    if (hold == nullptr || hold->FCount == 0 || hold->FSession != Session) return false;
    for (int32_t i = 0; i < hold->FCount; ++i)
        if (hold->FTables[i] == &Table) {
            // A session that went into a transaction reads under its transaction's locks.
            if (Session->GetInTransaction()) {
                Drop();
                return false;
            }
            // Another thread waits for a held sync: every hold is given back between two rows
            // and taken again at the tables' next reads, so that it waits for one row's read,
            // not for the whole copy.
            if (hold->FDepth == 0 && hold->AnyWaiter()) {
                hold->ReleaseAll();
                return false;
            }
            ++hold->FDepth;
            return true;
        }
    return false;
}

void TQVLStatementReadHold::Leave() noexcept {
    if (CurrentReadHold != nullptr && CurrentReadHold->FDepth > 0) --CurrentReadHold->FDepth;
}

bool TQVLStatementReadHold::Keep(TQVLAdvancedTableData& Table, TQVLBaseSession* Session) noexcept {
    TQVLStatementReadHold* hold = CurrentReadHold;
    if (hold == nullptr || hold->FDropped || hold->FSession != Session ||
        hold->FCount == MaxTables)
        return false;
    hold->FTables[hold->FCount++] = &Table;
    ++hold->FDepth;
    return true;
}

void TQVLStatementReadHold::Drop() noexcept {
    TQVLStatementReadHold* hold = CurrentReadHold;
    // Holding nothing yet, a wait holds nothing either.
    if (hold == nullptr || hold->FDropped || hold->FDepth > 0 || hold->FCount == 0) return;
    hold->FDropped = true;
    hold->ReleaseAll();
}

void TQVLStatementReadHold::Forget(const TQVLAdvancedTableData* Table) noexcept {
    TQVLStatementReadHold* hold = CurrentReadHold;
    if (hold == nullptr) return;
    for (int32_t i = 0; i < hold->FCount; ++i)
        if (hold->FTables[i] == Table) {
            hold->FTables[i]->FSessionsSync->Unlock();
            hold->FTables[i] = hold->FTables[--hold->FCount];
            return;
        }
}

bool TQVLStatementReadHold::Holds(const TQVLAdvancedTableData* Table) noexcept {
    const TQVLStatementReadHold* hold = CurrentReadHold;
    if (hold == nullptr) return false;
    for (int32_t i = 0; i < hold->FCount; ++i)
        if (hold->FTables[i] == Table) return true;
    return false;
}

// ---- Publishing and undoing changes ---------------------------------------------------------

void TQVLAdvancedTableData::PublishChange(TQVLBaseSession* Session,
                                          TQVLLastTableOperation Operation) {
    const int32_t sessionID = Session->GetSessionID();
    if (Session->GetInTransaction()) {
        // A statement's rows save it once, at the statement's end, and mark the record store
        // there: its rows stand or fall together under the statement's mark, and their adds
        // stay one undo entry instead of one a row.
        if (TQVLStatementInserts::KeepsSummary(this, Session)) {
            FSummaryUnsaved.store(true, std::memory_order_relaxed);
            return;
        }
        // The row of a statement of one row: the summary stays in memory for the next rows of
        // the transaction, saved when something reads the pages' copy (another view, the
        // commit, the table's close); the statement marks copy it meanwhile.
        if (TQVLStatementInserts::Covers(this, Session)) {
            FSummaryUnsaved = true;
            MarkRecordChanges(sessionID);
            return;
        }
        SaveMostUpdatedData(sessionID);
        FSummaryUnsaved = false;
        MarkRecordChanges(sessionID);
        return;
    }
    SaveMostUpdatedData(sessionID);
    const TQVLTableState before = FTableState;
    const std::vector<TIndexRoot> roots = FAppliedIndexRoots;
    try {
        IncTableState(Operation);
        WriteChangesInOneStep();
    } catch (...) {
        // The store kept the state it had: so does the table (the caller cancels the rest).
        FTableState = before;
        FAppliedIndexRoots = roots;
        FMUDLoaded = false;
        throw;
    }
    PublishRecordChanges(sessionID);
}

void TQVLAdvancedTableData::EndAddRun() noexcept {
    if (FRecordManager == nullptr) return;
    Quietly([&] {
        TQVLWriteLock guard(*FSessionsSync);
        FRecordManager->EndAddRun();
    });
}

void TQVLAdvancedTableData::SaveUnsavedSummary() {
    if (!FSummaryUnsaved) return;
    SaveMostUpdatedData(FTransactionSessionID.load());
    FSummaryUnsaved = false;
}

void TQVLAdvancedTableData::SaveStatementSummary(TQVLBaseSession* Session) {
    if (!FSummaryUnsaved.load(std::memory_order_relaxed) || Session == nullptr) return;
    TTableLockScope lock(*this, true, Session, 11897);
    SaveUnsavedSummary();
}

void TQVLAdvancedTableData::WriteChangesInOneStep() {
    // The state and the pages reach the store as one write step; the failure flag marks the
    // state while the pages go in.
    TQVLWriteStep step(GetPageManager());
    MarkTableFailure(true, false);
    SaveTableState();
    ApplyChanges(FTableState.TableState, dbstNone, 0);
    MarkTableFailure(false, false);
    SaveTableState();
    step.Commit();
}

void TQVLAdvancedTableData::CancelSessionChanges(int32_t SessionID) noexcept {
    if (IsTransactionWriter(SessionID)) return;
    NoteRowChange();
    CancelRecordChanges(SessionID, false);
    // Only the session's own changes: the cache's active session is the one that changed it.
    Quietly([&] {
        if (FCache != nullptr) {
            const int32_t active = FCache->GetActiveSessionID();
            if (active == SessionID || active == -1) {
                CancelChanges(SessionID);
                RestoreIndexRoots();
            }
        }
    });
    Quietly([&] {
        if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
    });
    Quietly([&] { LoadMostUpdatedData(SessionID); });
}

void TQVLAdvancedTableData::ApplyChanges(uint32_t State1, TQVLDBStateType StateType2,
                                         uint32_t State2) {
    TQVLTableData::ApplyChanges(State1, StateType2, State2);
    FMUDState = State1;
    FMUDLoaded = true;
    FTransactionMUD = false;
    if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
    RememberIndexRoots();
}

void TQVLAdvancedTableData::RememberIndexRoots() noexcept {
    Quietly([&] {
        FAppliedIndexRoots.clear();
        if (FIndexManager == nullptr) return;
        TQVLIndexDefs& defs = FIndexManager->GetIndexDefs();
        for (int32_t i = 0; i < defs.Count(); ++i) {
            const TQVLIndexDef* def = defs.GetIndexDef(i);
            FAppliedIndexRoots.push_back({def->FObjectID, def->FRootPageNo});
        }
    });
}

void TQVLAdvancedTableData::RestoreIndexRoots() noexcept {
    RestoreIndexRoots(FAppliedIndexRoots);
}

std::vector<TQVLAdvancedTableData::TIndexRoot> TQVLAdvancedTableData::CurrentIndexRoots() const {
    std::vector<TIndexRoot> roots;
    FillIndexRoots(roots);
    return roots;
}

void TQVLAdvancedTableData::FillIndexRoots(std::vector<TIndexRoot>& Roots) const {
    Roots.clear();
    if (FIndexManager == nullptr) return;
    const TQVLIndexDefs& defs = FIndexManager->GetIndexDefs();
    Roots.reserve(static_cast<size_t>(defs.Count()));
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLIndexDef* def = defs.GetIndexDef(i);
        Roots.push_back({def->FObjectID, def->FRootPageNo});
    }
}

void TQVLAdvancedTableData::RestoreIndexRoots(const std::vector<TIndexRoot>& Roots) noexcept {
    Quietly([&] {
        if (FIndexManager == nullptr) return;
        TQVLIndexDefs& defs = FIndexManager->GetIndexDefs();
        for (const TIndexRoot& kept : Roots) {
            for (int32_t i = 0; i < defs.Count(); ++i) {
                TQVLIndexDef* def = defs.GetIndexDef(i);
                if (def->FObjectID != kept.IndexID) continue;
                def->FRootPageNo = kept.RootPageNo;
                // The open index keeps a copy of the definition, whose root a failed change may
                // have moved without the definition seeing it: it opens again from this one.
                FIndexManager->CloseIndex(kept.IndexID);
            }
        }
    });
}

// ---- Statement marks ------------------------------------------------------------------------

void TQVLAdvancedTableData::TakeStatementMarks(TQVLBaseSession* Session) {
    const int32_t sessionID = Session->GetSessionID();
    if (!FWriterStartTaken) {
        // The transaction's first write of the table: what its rollback goes back to.
        FWriterStart = TStatementMark{};
        FWriterStart.State = FTableState;
        FWriterStart.Roots = CurrentIndexRoots();
        if (FSequenceManager != nullptr) {
            const TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
            for (int32_t i = 0; i < defs.Count(); ++i)
                FWriterStart.SequenceValues.push_back(defs.GetDef(i)->FLastValue);
        }
        FWriterStartTaken = true;
    }
    if (FStatementMarkSessionID != sessionID) DropStatementMarks();
    FStatementMarkSessionID = sessionID;
    // The table's marks cover the session's open marks from the outermost on: each covers the
    // marks that were open when it was taken and had no mark of this table yet. LIFO order makes
    // a mark whose top id still stands at its place a mark whose lower ones stand too.
    const std::vector<uint64_t>& marks = Session->GetStatementMarks();
    size_t keep = 0;
    size_t covered = 0;
    while (keep < FStatementMarks.size()) {
        const size_t end = covered + FStatementMarks[keep].Covered;
        if (end > marks.size() || marks[end - 1] != FStatementMarks[keep].Mark) break;
        covered = end;
        ++keep;
    }
    // Marks the session no longer has (a mark it ended while it held the table elsewhere).
    while (FStatementMarks.size() > keep)
        ReleaseTopStatementMark(sessionID);
    // One mark of the table for every mark opened since: nothing changed the table in between.
    if (covered < marks.size())
        PushStatementMark(sessionID, marks.back(), static_cast<uint32_t>(marks.size() - covered));
}

void TQVLAdvancedTableData::PushStatementMark(int32_t SessionID, uint64_t Mark, uint32_t Covered) {
    // The mark's rollback reads the most updated data from the pages as they stand now, or,
    // while the writer's summary waits in memory, from the mark's copy of it.
    std::vector<uint8_t> summary = std::move(FSpareSummary);
    FSpareSummary.clear();
    const bool copied = FSummaryUnsaved && CopyMostUpdatedData(summary);
    if (!copied) SaveUnsavedSummary();
    FStatementMarks.emplace_back();
    TStatementMark& mark = FStatementMarks.back();
    try {
        mark.SummaryCopied = copied;
        mark.Summary = std::move(summary);
        mark.Mark = Mark;
        mark.Covered = Covered;
        mark.State = FTableState;
        // The roots' storage of a released mark is taken again; the spares have room for
        // every mark open, so a release keeps its storage without allocating.
        if (FSpareRoots.capacity() < FStatementMarks.size())
            FSpareRoots.reserve(FStatementMarks.size());
        if (!FSpareRoots.empty()) {
            mark.Roots = std::move(FSpareRoots.back());
            FSpareRoots.pop_back();
        }
        FillIndexRoots(mark.Roots);
        if (FSequenceManager != nullptr) {
            const TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
            mark.SequenceValues.reserve(static_cast<size_t>(defs.Count()));
            for (int32_t i = 0; i < defs.Count(); ++i)
                mark.SequenceValues.push_back(defs.GetDef(i)->FLastValue);
        }
        if (FCache != nullptr) FCache->BeginMark(SessionID);
        try {
            BeginRecordMark(SessionID);
        } catch (...) {
            if (FCache != nullptr) FCache->ReleaseMark(SessionID);
            throw;
        }
    } catch (...) {
        FStatementMarks.pop_back();
        throw;
    }
}

void TQVLAdvancedTableData::ReleaseTopStatementMark(int32_t SessionID) noexcept {
    if (FCache != nullptr) FCache->ReleaseMark(SessionID);
    ReleaseRecordMark(SessionID);
    if (FStatementMarks.back().Summary.capacity() > FSpareSummary.capacity())
        FSpareSummary = std::move(FStatementMarks.back().Summary);
    if (FStatementMarks.back().Roots.capacity() > 0 && FSpareRoots.size() < FSpareRoots.capacity())
        FSpareRoots.push_back(std::move(FStatementMarks.back().Roots));
    FStatementMarks.pop_back();
}

bool TQVLAdvancedTableData::RestoreTopStatementMark(int32_t SessionID) noexcept {
    TStatementMark& mark = FStatementMarks.back();
    NoteRowChange();
    const bool whole = FCache == nullptr || FCache->RollbackMark(SessionID);
    RollbackRecordMark(SessionID);
    FTableState = mark.State;
    RestoreIndexRoots(mark.Roots);
    Quietly([&] {
        if (FSequenceManager == nullptr) return;
        TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
        const int32_t count =
            std::min<int32_t>(defs.Count(), static_cast<int32_t>(mark.SequenceValues.size()));
        for (int32_t i = 0; i < count; ++i)
            defs.GetDef(i)->FLastValue = mark.SequenceValues[static_cast<size_t>(i)];
    });
    Quietly([&] {
        if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
    });
    // The writer's view of what the store keeps beside the records (sequences, free-space map,
    // record counts) is read again from the pages as they stand at the mark, or from the mark's
    // copy where the pages did not hold it yet (and still do not).
    bool summary = true;
    if (mark.SummaryCopied) {
        FSummaryUnsaved = false;
        try {
            FSummaryUnsaved = RestoreMostUpdatedData(SessionID, mark.Summary);
            FTransactionMUD = true;
        } catch (...) {
            summary = false;
        }
    } else {
        Quietly([&] {
            LoadMostUpdatedData(SessionID);
            FTransactionMUD = true;
        });
        FSummaryUnsaved = false;
    }
    return whole && summary;
}

void TQVLAdvancedTableData::DropStatementMarks() noexcept {
    // The record store ends its marks with the changes they guard; the cache may hold marks of
    // a writer that changed no page.
    if (FCache != nullptr && FStatementMarkSessionID != -1)
        FCache->DropMarks(FStatementMarkSessionID);
    FStatementMarks.clear();
    FStatementMarkSessionID = -1;
}

void TQVLAdvancedTableData::ReleaseStatementMark(int32_t SessionID, uint64_t Mark,
                                                 uint64_t Below) noexcept {
    try {
        TQVLWriteLock guard(*FSessionsSync);
        if (FStatementMarkSessionID != SessionID || FStatementMarks.empty() ||
            FStatementMarks.back().Mark != Mark)
            return;
        TStatementMark& top = FStatementMarks.back();
        if (top.Covered > 1) {
            // The marks below it stood at the same point: the table's mark now stands for them.
            --top.Covered;
            top.Mark = Below;
            return;
        }
        ReleaseTopStatementMark(SessionID);
    } catch (...) {
    }
}

bool TQVLAdvancedTableData::RollbackStatementMark(int32_t SessionID, uint64_t Mark,
                                                  uint64_t Below) noexcept {
    try {
        TQVLWriteLock guard(*FSessionsSync);
        if (FStatementMarkSessionID != SessionID || FStatementMarks.empty() ||
            FStatementMarks.back().Mark != Mark)
            return true;
        TStatementMark& top = FStatementMarks.back();
        bool whole = RestoreTopStatementMark(SessionID);
        if (top.Covered == 1) {
            FStatementMarks.pop_back();
            return whole;
        }
        // The marks below stand where this one stood: the table's mark goes on for them.
        --top.Covered;
        top.Mark = Below;
        try {
            if (FCache != nullptr) FCache->BeginMark(SessionID);
            BeginRecordMark(SessionID);
        } catch (...) {
            whole = false;
        }
        return whole;
    } catch (...) {
        return false;
    }
}

bool TQVLAdvancedTableData::TopMarkStandsFor(const TQVLBaseSession* Session) const noexcept {
    const std::vector<uint64_t>& marks = Session->GetStatementMarks();
    return !marks.empty() && FStatementMarkSessionID == Session->GetSessionID() &&
           !FStatementMarks.empty() && FStatementMarks.back().Mark == marks.back();
}

void TQVLAdvancedTableData::RestartTopStatementMark(TQVLBaseSession* Session) noexcept {
    bool whole = false;
    try {
        const int32_t sessionID = Session->GetSessionID();
        TQVLWriteLock guard(*FSessionsSync);
        if (TopMarkStandsFor(Session)) {
            whole = RestoreTopStatementMark(sessionID);
            try {
                if (FCache != nullptr) FCache->BeginMark(sessionID);
                BeginRecordMark(sessionID);
            } catch (...) {
                whole = false;
            }
        }
    } catch (...) {
        whole = false;
    }
    if (whole) return;
    Quietly([&] {
        if (TQVLTransaction* transaction = Session->GetTransaction()) transaction->Spoil();
    });
}

int32_t TQVLAdvancedTableData::GetStatementMarkCount(int32_t SessionID) const noexcept {
    return FStatementMarkSessionID == SessionID ? static_cast<int32_t>(FStatementMarks.size()) : 0;
}

void TQVLAdvancedTableData::UndoFailedChange(TQVLBaseSession* MarkSession, int32_t SessionID,
                                             std::vector<TQVLBLOBHandle> Keep) noexcept {
    FKeepBLOBHandles = std::move(Keep);
    if (MarkSession != nullptr)
        Quietly([&] { MarkSession->RollbackStatement(); });
    else
        CancelSessionChanges(SessionID);
    FKeepBLOBHandles.clear();
}

// ---- DDL while a transaction holds the table --------------------------------------------------

bool TQVLAdvancedTableData::GetHeldByTransaction() const noexcept {
    try {
        TQVLReadLock guard(*FTransactionSync);
        return FTransactionCount != 0;
    } catch (...) {
        return true;
    }
}

void TQVLAdvancedTableData::CheckNotHeldByTransaction(int32_t Code, const char* Operation,
                                                      const TQVLBaseSession* Session) const {
    if (!GetHeldByTransaction()) return;
    const int32_t sessionID = Session != nullptr ? Session->GetSessionID() : -1;
    throw EQVLException(Code, msg::TableHeldByTransaction,
                        {Operation, FTableName, sessionID, FTransactionSessionID.load()});
}

void TQVLAdvancedTableData::RenameField(TQVLCursor* Cursor, const WideString& FieldName,
                                        const WideString& NewFieldName) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    TQVLTableData::RenameField(Cursor, FieldName, NewFieldName);
}

void TQVLAdvancedTableData::AddForeignKey(TQVLCursor* Cursor,
                                          TQVLConstraintDefForeignKey* ConstraintDef) {
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    ReleaseKeptCursors();
    TQVLTableData::AddForeignKey(Cursor, ConstraintDef);
}

// ---- Read operations ------------------------------------------------------------------------

bool TQVLAdvancedTableData::FindRecord(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression,
                                       const TQVLScanSearchCondition* KeyCondition, bool Restart,
                                       bool GoForward, TQVLRecordID* ResultRecordID,
                                       TQVLRecordBitmap* RecordBitmap, bool InternalCall,
                                       bool StopAtFirstFoundRecord) {
    if (InternalCall)
        return TQVLTableData::FindRecord(Cursor, SearchExpression, KeyCondition, Restart, GoForward,
                                         ResultRecordID, RecordBitmap, InternalCall,
                                         StopAtFirstFoundRecord);
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11894), 11894, Cursor);
    return TQVLTableData::FindRecord(Cursor, SearchExpression, KeyCondition, Restart, GoForward,
                                     ResultRecordID, RecordBitmap, InternalCall,
                                     StopAtFirstFoundRecord);
}

bool TQVLAdvancedTableData::IsRecordExists(TQVLCursor* Cursor) {
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11895), 11895, Cursor);
    return TQVLTableData::IsRecordExists(Cursor);
}

bool TQVLAdvancedTableData::RereadRecord(TQVLCursor* Cursor) {
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11896), 11896, Cursor);
    return TQVLTableData::RereadRecord(Cursor);
}

void TQVLAdvancedTableData::CloseTable(TQVLCursor* Cursor) {
    TQVLStatementReads::Release(Cursor);
    TQVLTableData::CloseTable(Cursor);
}

TQVLGetRecordResult TQVLAdvancedTableData::GetRecordBuffer(TQVLCursor* Cursor,
                                                           TQVLGetRecordMode GetRecordMode) {
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11896), 11896, Cursor);
    return TQVLTableData::GetRecordBuffer(Cursor, GetRecordMode);
}

TQVLGetRecordResult TQVLAdvancedTableData::ReadWholeRecord(TQVLCursor* Cursor,
                                                           const TQVLRecordID& Id,
                                                           uint8_t* Buffer) {
    // The record manager reads through buffers of the table's own: beside other sessions'
    // reads this one takes the table as they do.
    TTableLockScope lock(*this, false, SessionOf(Cursor, 10026), 10026, Cursor);
    return TQVLTableData::ReadWholeRecord(Cursor, Id, Buffer);
}

int64_t TQVLAdvancedTableData::GetRecordCount(TQVLCursor* Cursor, bool InternalCall) {
    if (InternalCall) return TQVLTableData::GetRecordCount(Cursor, InternalCall);
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11902), 11902, Cursor);
    return TQVLTableData::GetRecordCount(Cursor, InternalCall);
}

void TQVLAdvancedTableData::SetRecNo(TQVLCursor* Cursor, int64_t RecNo) {
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11903), 11903, Cursor);
    TQVLTableData::SetRecNo(Cursor, RecNo);
}

int64_t TQVLAdvancedTableData::GetRecNo(TQVLCursor* Cursor) {
    TTableLockScope lock(*this, false, SessionOf(Cursor, 11904), 11904, Cursor);
    return TQVLTableData::GetRecNo(Cursor);
}

int64_t TQVLAdvancedTableData::LastAutoincValue(int32_t FieldNo, TQVLBaseSession* Session) {
    if (Session == nullptr) throw EQVLException(11905, msg::TableDataNilPointer);
    TTableLockScope lock(*this, false, Session, 11905);
    if (FFieldManager == nullptr || FSequenceManager == nullptr)
        throw EQVLException(11905, msg::TableDataNilPointer);
    const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
    return FSequenceManager->GetLastVal(Session, def->FSequenceDefObjectId);
}

bool TQVLAdvancedTableData::GetSequenceLastValue(int32_t FieldNo, TQVLBaseSession* Session,
                                                 int64_t& Value) {
    if (Session == nullptr) throw EQVLException(11905, msg::TableDataNilPointer);
    TTableLockScope lock(*this, false, Session, 11905);
    if (FFieldManager == nullptr || FSequenceManager == nullptr) return false;
    const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
    const TQVLSequenceDef* sequence = FSequenceManager->GetSequenceDef(def->FSequenceDefObjectId);
    if (sequence == nullptr) return false;
    Value = sequence->FLastValue;
    return true;
}

// ---- Write operations -----------------------------------------------------------------------

namespace {
// The innermost scope of this thread.
thread_local TQVLStatementInserts* CurrentStatementInserts = nullptr;
} // namespace

bool TQVLAdvancedTableData::InsertRecord(TQVLCursor*& Cursor) {
    if (FRecordManager == nullptr) throw EQVLException(10531, msg::TableDataNilPointer);
    if (Cursor == nullptr || Cursor->FCurrentRecordBuffer == nullptr)
        throw EQVLException(10532, msg::TableDataNilPointer);
    TQVLBaseSession* session = SessionOf(Cursor, 11897);
    const int32_t sessionID = session->GetSessionID();
    // A row of an inserting statement in a transaction is undone with the statement: it takes
    // no mark of its own (see TQVLStatementInserts).
    bool statementRow = session->GetInTransaction() && !session->GetStatementMarks().empty() &&
                        TQVLStatementInserts::Covers(this, session);
    TOperationMark mark(statementRow ? nullptr : session);
    TTableLockScope lock(*this, true, session, 11897);
    if (statementRow && !TopMarkStandsFor(session)) {
        // The table's marks do not stand for the statement's (never expected): the row takes
        // its own.
        statementRow = false;
        mark.Begin(session);
        TakeStatementMarks(session);
    }
    TQVLSavedCursorPosition saved(Cursor);
    // The values the cursor made go to the record; a failed insert gives them back.
    const std::vector<TQVLBLOBHandle> values =
        FInMemory ? CursorBLOBHandles(*this, Cursor, false) : std::vector<TQVLBLOBHandle>{};
    // A statement's row that fails before it changed the table gives back only the
    // autoincrement values it took.
    std::vector<int64_t> sequenceValues;
    bool changed = false;
    auto undo = [&] {
        if (!statementRow) {
            UndoFailedChange(mark.Take(), sessionID, values);
        } else if (changed) {
            FKeepBLOBHandles = values;
            RestartTopStatementMark(session);
            FKeepBLOBHandles.clear();
        } else if (FSequenceManager != nullptr) {
            TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
            const size_t count =
                std::min(sequenceValues.size(), static_cast<size_t>(std::max(defs.Count(), 0)));
            for (size_t i = 0; i < count; ++i)
                defs.GetDef(static_cast<int32_t>(i))->FLastValue = sequenceValues[i];
        }
        if (FInMemory) RemarkBLOBValues(*this, Cursor, values);
    };
    try {
        if (FInMemory) SetBLOBValuesModified(false, Cursor);
        if (!Cursor->FDirectSetAutoInc && FFieldManager != nullptr) {
            if (statementRow && FSequenceManager != nullptr) {
                const TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
                for (int32_t i = 0; i < defs.Count(); ++i)
                    sequenceValues.push_back(defs.GetDef(i)->FLastValue);
            }
            FFieldManager->ApplyAutoIncValuesToRecordBuffer(session, Cursor->FCurrentRecordBuffer,
                                                            Cursor->FRecordBufferSize);
        }
        try {
            CheckConstraints(Cursor, sessionID, Cursor->FCurrentRecordBuffer,
                             Cursor->FEditRecordBuffer, true, Cursor->CurrentRecordID, false);
            if (Cursor->FIsViewWithCheckOption && !RecordPassesRestrictions(Cursor))
                throw EQVLException(12578, msg::TableInsertViewCheckOption,
                                    {FTableName, Cursor->FViewName});
        } catch (...) {
            Cursor->FErrorCode = -8;
            throw;
        }
        NoteRowChange();
        changed = true;
        // The rows of one statement are one run of adds (their pages kept from row to row
        // until the statement's scope ends).
        FRecordManager->SetAddRun(statementRow ? CurrentStatementInserts : nullptr);
        const bool result = FRecordManager->AddRecord(Cursor->FCurrentRecordBuffer,
                                                      Cursor->CurrentRecordID, sessionID);
        if (!result) {
            undo();
            return false;
        }
        if (HasIndexes(*this)) FIndexManager->InsertRecord(Cursor);
        PublishChange(session, ltoInsert);
        mark.Release();
        Cursor->FirstPosition = false;
        Cursor->LastPosition = false;
        if (BitmapActive(*this, Cursor)) PositionAfterInsert(Cursor, saved.Position);
        return true;
    } catch (...) {
        undo();
        throw;
    }
}

bool TQVLAdvancedTableData::DeleteRecord(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(10560, msg::TableDataNilPointer);
    TQVLBaseSession* session = SessionOf(Cursor, 11898);
    const int32_t sessionID = session->GetSessionID();
    if (Cursor->FirstPosition)
        throw EQVLException(11921, msg::TableCursorOnBOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (Cursor->LastPosition)
        throw EQVLException(11922, msg::TableCursorOnEOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (FRecordManager == nullptr) throw EQVLException(10560, msg::TableDataNilPointer);
    const TQVLRecordID id = Cursor->CurrentRecordID;
    const int32_t pageNo = id.PageNo;
    const int32_t itemNo = id.PageItemNo;
    if (!TryToLockRecordU(sessionID, id))
        throw EQVLException(10562, msg::TableCannotLockRecord,
                            {"U", FTableName, BoolText(FInMemory), sessionID, pageNo, itemNo});
    struct TRecordLock {
        TQVLAdvancedTableData& Table;
        int32_t SessionID;
        TQVLRecordID Id;
        ~TRecordLock() {
            Quietly([&] { Table.TryToUnlockRecordU(SessionID, Id); });
        }
    } recordLock{*this, sessionID, id};
    TOperationMark mark(session);
    TTableLockScope lock(*this, true, session, 11898);
    try {
        // The row the cursor read must still be there as it read it: a row that another
        // session or process deleted (-7) or changed, or deleted and replaced in the same
        // place (-5), is left alone.
        TQVLRecordID probe = id;
        if (!FRecordManager->IsRecordExists(probe, sessionID)) {
            Cursor->FErrorCode = -7;
            throw EQVLException(11923, msg::TableRecordDoesNotExist,
                                {FTableName, BoolText(FInMemory), pageNo, itemNo, sessionID});
        }
        if (!StoredRecordMatches(*this, Cursor, id, Cursor->FCurrentRecordBuffer)) {
            Cursor->FErrorCode = -5;
            throw EQVLException(50340, msg::TableRecordChangedSinceRead,
                                {FTableName, BoolText(FInMemory), pageNo, itemNo, sessionID});
        }
        if (FBLOBFieldsPresent) ReleaseRecordBLOBValues(Cursor->FCurrentRecordBuffer);

        // Where the cursor goes afterwards: the next record, or the prior one at the end (only
        // its place is wanted: what the step reads is dropped, so it fills only the index key).
        TQVLRecordID neighbour{};
        bool hasNeighbour = false;
        {
            TQVLSavedCursorPosition position(Cursor);
            uint8_t* own = Cursor->FCurrentRecordBuffer;
            uint8_t* scratch = Cursor->AllocateRecordBuffer();
            std::memcpy(scratch, own, static_cast<size_t>(Cursor->FRecordBufferSize));
            Cursor->FCurrentRecordBuffer = scratch;
            try {
                TQVLGetRecordResult read = StepToNeighbour(Cursor, grmNext);
                if (read != grrOK) {
                    Cursor->RestorePosition(position.Position);
                    std::memcpy(scratch, own, static_cast<size_t>(Cursor->FRecordBufferSize));
                    read = StepToNeighbour(Cursor, grmPrior);
                }
                if (read == grrOK) {
                    neighbour = Cursor->CurrentRecordID;
                    hasNeighbour = true;
                }
            } catch (...) {
                Cursor->FCurrentRecordBuffer = own;
                Cursor->FreeRecordBuffer(scratch);
                Cursor->RestorePosition(position.Position);
                throw;
            }
            Cursor->FCurrentRecordBuffer = own;
            Cursor->FreeRecordBuffer(scratch);
            Cursor->RestorePosition(position.Position);
            Cursor->CurrentRecordID = id;
        }

        NoteRowChange();
        if (HasIndexes(*this)) FIndexManager->DeleteRecord(Cursor);
        TQVLRecordID deleted = id;
        if (!FRecordManager->DeleteRecord(deleted, sessionID)) {
            UndoFailedChange(mark.Take(), sessionID, {});
            return false;
        }
        if (DeleteActionsExist(*this)) ExecuteForeignKeyActions(Cursor, false);
        PublishChange(session, ltoDelete);
        mark.Release();
        if (BitmapActive(*this, Cursor)) Cursor->FRecordBitmap->HideRecord(id);
        if (InternalGetRecordCount() == 0) {
            Cursor->FirstPosition = true;
            Cursor->LastPosition = false;
        } else {
            Cursor->FirstPosition = false;
            Cursor->LastPosition = false;
            if (hasNeighbour) Cursor->CurrentRecordID = neighbour;
        }
        return true;
    } catch (...) {
        UndoFailedChange(mark.Take(), sessionID, {});
        throw;
    }
}

bool TQVLAdvancedTableData::UpdateRecord(TQVLCursor* Cursor) {
    TQVLBaseSession* session = SessionOf(Cursor, 11899);
    const int32_t sessionID = session->GetSessionID();
    if (Cursor->FirstPosition)
        throw EQVLException(11917, msg::TableCursorOnBOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (Cursor->LastPosition)
        throw EQVLException(11918, msg::TableCursorOnEOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (FRecordManager == nullptr) throw EQVLException(10560, msg::TableDataNilPointer);
    TOperationMark mark(session);
    TTableLockScope lock(*this, true, session, 11899);
    const TQVLRecordID id = Cursor->CurrentRecordID;
    // The values the cursor made for the new image stay the cursor's when the update fails.
    const std::vector<TQVLBLOBHandle> values =
        FInMemory ? CursorBLOBHandles(*this, Cursor, true) : std::vector<TQVLBLOBHandle>{};
    auto undo = [&] {
        UndoFailedChange(mark.Take(), sessionID, values);
        if (FInMemory) RemarkBLOBValues(*this, Cursor, values);
    };
    try {
        // The row as the cursor read it (its edit image) must still be there: see DeleteRecord.
        TQVLRecordID probe = id;
        const int32_t pageNo = id.PageNo;
        const int32_t itemNo = id.PageItemNo;
        if (!FRecordManager->IsRecordExists(probe, sessionID)) {
            Cursor->FErrorCode = -7;
            throw EQVLException(11916, msg::TableRecordDoesNotExist,
                                {FTableName, BoolText(FInMemory), pageNo, itemNo, sessionID});
        }
        if (!StoredRecordMatches(*this, Cursor, id, Cursor->FEditRecordBuffer)) {
            Cursor->FErrorCode = -5;
            throw EQVLException(50340, msg::TableRecordChangedSinceRead,
                                {FTableName, BoolText(FInMemory), pageNo, itemNo, sessionID});
        }
        try {
            CheckConstraints(Cursor, sessionID, Cursor->FCurrentRecordBuffer,
                             Cursor->FEditRecordBuffer, false, id, false);
            if (Cursor->FIsViewWithCheckOption && !RecordPassesRestrictions(Cursor))
                throw EQVLException(12579, msg::TableUpdateViewCheckOption,
                                    {FTableName, Cursor->FViewName});
        } catch (...) {
            Cursor->FErrorCode = -8;
            throw;
        }
        NoteRowChange();
        if (HasIndexes(*this)) FIndexManager->UpdateRecord(Cursor);
        if (!FRecordManager->UpdateRecord(Cursor->FCurrentRecordBuffer, id, sessionID)) {
            undo();
            return false;
        }
        if (UpdateActionsExist(*this)) ExecuteForeignKeyActions(Cursor, true);
        if (FInMemory) SetBLOBValuesModified(false, Cursor);
        PublishChange(session, ltoUpdate);
        mark.Release();
        if (BitmapActive(*this, Cursor)) PositionAfterUpdate(Cursor);
        TryToUnlockRecordU(sessionID, id);
        return true;
    } catch (...) {
        undo();
        throw;
    }
}

void TQVLAdvancedTableData::EditRecord(TQVLCursor* Cursor) {
    TQVLBaseSession* session = SessionOf(Cursor, 10583);
    const int32_t sessionID = session->GetSessionID();
    if (Cursor->FirstPosition)
        throw EQVLException(11919, msg::TableCursorOnBOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (Cursor->LastPosition)
        throw EQVLException(11920, msg::TableCursorOnEOF,
                            {FTableName, BoolText(FInMemory), sessionID});
    if (!session->GetInTransaction()) {
        // A probe: the edit fails at once when another transaction writes the table.
        if (!TryToLockTableIRW(sessionID, false))
            throw EQVLException(10552, msg::TableCannotLockTableForEdit,
                                {"IRW", FTableName, sessionID});
        TryToUnlockTableIRW(sessionID);
    }
    const TQVLRecordID id = Cursor->CurrentRecordID;
    if (!TryToLockRecordU(sessionID, id)) {
        const int32_t pageNo = id.PageNo;
        const int32_t itemNo = id.PageItemNo;
        throw EQVLException(10583, msg::TableCannotLockRecord,
                            {"U", FTableName, BoolText(FInMemory), sessionID, pageNo, itemNo});
    }
}

void TQVLAdvancedTableData::CancelRecord(TQVLCursor* Cursor, bool ToInsert) {
    TQVLTableData::CancelRecord(Cursor, ToInsert);
    if (!ToInsert && Cursor != nullptr && Cursor->FSession != nullptr)
        TryToUnlockRecordU(Cursor->FSession->GetSessionID(), Cursor->CurrentRecordID);
}

void TQVLAdvancedTableData::MakeVisibleRecords(TQVLCursor* Cursor) {
    // A range or a filter that no walk of the cursor has made its set of visible records for
    // yet: the set is made now. Without it every row of the table counted as visible, and a
    // delete right after a range was set emptied the table.
    const TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (Cursor->IsViewRestricted() && !Cursor->FKeySeek.Active &&
        (bitmap == nullptr || !bitmap->GetActive()))
        SeekVisibleRecord(Cursor);
}

void TQVLAdvancedTableData::DeleteVisibleRecords(TQVLCursor* Cursor) {
    TQVLBaseSession* session = SessionOf(Cursor, 11900);
    const int32_t sessionID = session->GetSessionID();
    if (FRecordManager == nullptr) throw EQVLException(10560, msg::TableDataNilPointer);
    TOperationMark mark(session);
    TTableLockScope lock(*this, true, session, 11900);
    try {
        MakeVisibleRecords(Cursor);
        const int64_t total = FRecordManager->GetRecordCount();
        const int64_t visible =
            Cursor->FKeySeek.Active
                ? static_cast<int64_t>(Cursor->FKeySeek.Records.size())
            : Cursor->FRecordBitmap != nullptr && Cursor->FRecordBitmap->GetActive()
                ? Cursor->FRecordBitmap->GetRecordCount()
                : total;
        if (visible == 0) {
            mark.Release();
            return;
        }
        if (visible > total)
            throw EQVLException(11311, msg::TableInvalidRecordCount, {visible, total});
        // A set that rows changed since it was built may count places that now hold rows it
        // does not show: its records are then deleted one by one, each tested again.
        if (visible == total && !DeleteActionsExist(*this) && !VisibleRecordsMayBeStale(Cursor)) {
            NoteRowChange();
            if (FInMemory)
                EmptyAllRecords(sessionID);
            else
                FRecordManager->Empty(sessionID);
            EmptyAllIndexes(sessionID);
        } else {
            TQVLTableData::DeleteVisibleRecords(Cursor);
        }
        PublishChange(session, ltoDelete);
        mark.Release();
        Cursor->FirstPosition = true;
        Cursor->LastPosition = false;
    } catch (...) {
        // Every record deleted before the failure comes back, with what cascades did elsewhere.
        UndoFailedChange(mark.Take(), sessionID, {});
        throw;
    }
}

void TQVLAdvancedTableData::UpdateVisibleRecords(TQVLCursor* Cursor,
                                                 const std::vector<WideString>& FieldNames,
                                                 const std::vector<TQVLVariant*>& Values,
                                                 bool SkipFKCheck) {
    TQVLBaseSession* session = SessionOf(Cursor, 11901);
    TOperationMark mark(session);
    TTableLockScope lock(*this, true, session, 11901);
    try {
        MakeVisibleRecords(Cursor);
        TQVLTableData::UpdateVisibleRecords(Cursor, FieldNames, Values, SkipFKCheck);
        PublishChange(session, ltoUpdate);
        mark.Release();
    } catch (...) {
        // Records changed before the failure come back; outside a transaction they must not
        // reach the shared pages with the next write of this session.
        UndoFailedChange(mark.Take(), session->GetSessionID(), {});
        throw;
    }
}

void TQVLAdvancedTableData::SetLastAutoincValue(int64_t Value, int32_t FieldNo,
                                                TQVLCursor* Cursor) {
    TQVLBaseSession* session = SessionOf(Cursor, 11906);
    const int32_t sessionID = session->GetSessionID();
    TOperationMark mark(session);
    TTableLockScope lock(*this, true, session, 11906);
    const bool inTransaction = session->GetInTransaction();
    const TQVLTableState before = FTableState;
    try {
        if (FFieldManager == nullptr || FSequenceManager == nullptr)
            throw EQVLException(11906, msg::TableDataNilPointer);
        const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
        FSequenceManager->GetSequenceDef(def->FSequenceDefObjectId)->FLastValue = Value;
        SaveMostUpdatedData(sessionID);
        IncTableState(ltoSetAutoInc);
        if (!inTransaction) WriteChangesInOneStep();
        mark.Release();
    } catch (...) {
        if (TQVLBaseSession* marked = mark.Take()) {
            UndoFailedChange(marked, sessionID, {});
        } else {
            Quietly([&] { CancelChanges(sessionID); });
            // The store kept the state it had.
            FTableState = before;
            Quietly([&] { LoadMostUpdatedData(sessionID); });
        }
        throw;
    }
}

// ---- Transaction end ------------------------------------------------------------------------

void TQVLAdvancedTableData::Commit(int32_t aSessionID) {
    {
        TQVLWriteStep step(IsTransactionWriter(aSessionID) ? GetPageManager() : nullptr);
        CommitChanges(aSessionID);
        step.Commit();
    }
    FinishCommit(aSessionID);
}

void TQVLAdvancedTableData::CommitChanges(int32_t aSessionID) {
    if (!IsTransactionWriter(aSessionID)) return;
    // The commit's RW lets other sessions' cursors open and close the table meanwhile, and the
    // first open or last close replaces or frees what the commit reads and writes here (the
    // managers, the state, the most updated data): it takes the lock they take.
    TQVLWriteLock sessions(*FSessionsSync);
    // A stored table's first open reads the table's entry (where the state below is written)
    // under the thread sync alone, before it waits for its table lock.
    const bool stored = !FInMemory && !FTemporary;
    if (stored) LockThreadSync(true);
    struct TThreadSync {
        TQVLAdvancedTableData& Table;
        bool Held;
        ~TThreadSync() {
            if (Held) Table.UnlockThreadSync();
        }
    } thread{*this, stored};
    if (FTransactionMUD) SaveUnsavedSummary();
    FSummaryUnsaved = false;
    if (!FTransactionMUD && FIsTableOpened) LoadMostUpdatedData(aSessionID);
    FStateBeforeCommit = FTableState;
    FRootsBeforeCommit = FAppliedIndexRoots;
    FCommitWritten = true;
    MarkTableFailure(true, false);
    IncTableState(ltoCommit);
    SaveTableState();
    ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
    MarkTableFailure(false, false);
    SaveTableState();
    FMUDState = FTableState.TableState;
    FMUDLoaded = true;
    FTransactionMUD = false;
}

void TQVLAdvancedTableData::UndoCommitChanges(int32_t aSessionID) noexcept {
    if (!FCommitWritten) return;
    FCommitWritten = false;
    // Under the lock of the table's opens and closes, as the commit was.
    Quietly([&] {
        TQVLWriteLock sessions(*FSessionsSync);
        NoteRowChange();
        FTableState = FStateBeforeCommit;
        FAppliedIndexRoots = FRootsBeforeCommit;
        RestoreIndexRoots();
        Quietly([&] {
            if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
        });
        // The pages applied under the new state are stale under the old one: the most updated
        // data is read again from the store, by the rollback (once the session's pages are
        // gone) or by the next lock.
        FMUDLoaded = false;
        FTransactionMUD = true;
    });
    (void)aSessionID;
}

void TQVLAdvancedTableData::ExportPagesIfClosed() noexcept {
    if (FInMemory || FTemporary || FCache == nullptr) return;
    // Another session's first open takes the pages back and its last close gives them, both
    // under this lock: the look at the opened flag and the move are one step beside them.
    Quietly([&] {
        TQVLWriteLock sessions(*FSessionsSync);
        if (!FIsTableOpened) FCache->ExportPagesToParent();
    });
}

void TQVLAdvancedTableData::FinishCommit(int32_t aSessionID) {
    const bool writer = IsTransactionWriter(aSessionID);
    FCommitWritten = false;
    if (writer) {
        // Another session's statement rollback reads the marks' owner under the same lock.
        TQVLWriteLock sessions(*FSessionsSync);
        DropStatementMarks();
        FWriterStartTaken = false;
    }
    // Only once the pages are applied: a failure above rolls the records back with them.
    PublishRecordChanges(aSessionID);
    ExportPagesIfClosed();
    {
        TQVLWriteLock guard(*FTransactionSync);
        if (FLockManager != nullptr) FLockManager->FinishTransaction(aSessionID);
        if (writer) FTransactionSessionID = -1;
        if (FTransactionCount != 0) --FTransactionCount;
    }
    Uncount();
    if (!FIsTableOpened) FreeIfNoSessionsConnected();
}

void TQVLAdvancedTableData::Rollback(int32_t aSessionID) {
    const bool writer = IsTransactionWriter(aSessionID);
    {
        // Readers of other sessions stay out while the table goes back: an index they walk may
        // be closed here.
        TQVLWriteLock sessions(*FSessionsSync);
        NoteRowChange();
        if (writer) FSummaryUnsaved = false;
        CancelRecordChanges(aSessionID, true);
        // Only the changes of this session: a reader's rollback leaves another session's
        // pending write alone.
        Quietly([&] {
            if (FCache != nullptr && FCache->GetActiveSessionID() == aSessionID) {
                CancelChanges(aSessionID);
                if (!(writer && FWriterStartTaken)) RestoreIndexRoots();
            }
        });
        if (writer) {
            if (FWriterStartTaken) {
                // Roots made by the transaction (a first insert's root, a split's new root)
                // leave the definitions, and the sequences go back to where the transaction
                // found them.
                RestoreIndexRoots(FWriterStart.Roots);
                Quietly([&] {
                    if (FSequenceManager == nullptr) return;
                    TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
                    const int32_t count = std::min<int32_t>(
                        defs.Count(), static_cast<int32_t>(FWriterStart.SequenceValues.size()));
                    for (int32_t i = 0; i < count; ++i)
                        defs.GetDef(i)->FLastValue =
                            FWriterStart.SequenceValues[static_cast<size_t>(i)];
                });
            }
            DropStatementMarks();
            FWriterStartTaken = false;
            // The committed view comes back, read from the pages the cancel left; a table that
            // nobody has open reads it at its next open. Under the lock of the table's opens
            // and closes, which replace what the load reads.
            if (FTransactionMUD && FIsTableOpened) {
                Quietly([&] { LoadMostUpdatedData(aSessionID); });
                FTransactionMUD = false;
            }
        }
        Quietly([&] {
            if (FIndexManager != nullptr) FIndexManager->ClearIndexCache(-1);
        });
    }
    ExportPagesIfClosed();
    {
        TQVLWriteLock guard(*FTransactionSync);
        if (IsTransactionWriter(aSessionID)) {
            TQVLWriteLock lockGuard(*FLockSync);
            FTransactionSessionID = -1;
        }
        if (FLockManager != nullptr) FLockManager->FinishTransaction(aSessionID);
        if (FTransactionCount != 0) --FTransactionCount;
    }
    Uncount();
    if (!FIsTableOpened) FreeIfNoSessionsConnected();
}

// ---- Statement inserts ----------------------------------------------------------------------


TQVLStatementInserts::TQVLStatementInserts(TQVLTableData* Table, TQVLBaseSession* Session,
                                           bool ManyRows) noexcept
    : FTable(Table), FSession(Session), FOuter(CurrentStatementInserts), FManyRows(ManyRows) {
    CurrentStatementInserts = this;
}

TQVLStatementInserts::~TQVLStatementInserts() {
    CurrentStatementInserts = FOuter;
    if (FFinished) return;
    FFailed = true;
    Quietly([&] { Finish(); });
}

void TQVLStatementInserts::Finish() {
    FFinished = true;
    if (CurrentStatementInserts == this) CurrentStatementInserts = FOuter;
    auto* table = FTable != nullptr ? FTable->AsAdvanced() : nullptr;
    if (table != nullptr) table->EndAddRun();
    if (!FManyRows) return;
    if (table == nullptr) return;
    table->SaveStatementSummary(FSession);
    // The rows' record changes are the session's as one operation that ended well.
    if (!FFailed && FSession != nullptr && FSession->GetInTransaction())
        table->MarkRecordChanges(FSession->GetSessionID());
}

bool TQVLStatementInserts::KeepsSummary(const TQVLTableData* Table,
                                        const TQVLBaseSession* Session) noexcept {
    return Covers(Table, Session) && CurrentStatementInserts->FManyRows;
}

bool TQVLStatementInserts::Covers(const TQVLTableData* Table,
                                  const TQVLBaseSession* Session) noexcept {
    const TQVLStatementInserts* scope = CurrentStatementInserts;
    return scope != nullptr && Table != nullptr && scope->FTable == Table &&
           scope->FSession == Session;
}

// ---- Statement write scopes -------------------------------------------------------------------

TQVLStatementWrites::TQVLStatementWrites(TQVLBaseSession* Session) noexcept
    : FSession(Session), FOuter(CurrentStatementWrites) {
    CurrentStatementWrites = this;
}

TQVLStatementWrites::~TQVLStatementWrites() {
    UnlinkRun(CurrentStatementWrites, this, &TQVLStatementWrites::FOuter);
    End();
}

void TQVLStatementWrites::End() noexcept {
    FHeldOpen = nullptr;
    TQVLAdvancedTableData* table = FTable;
    TQVLDatabaseData* pinnedIn = FPinnedIn;
    FTable = nullptr;
    FPinnedIn = nullptr;
    FCoveredReads = 0;
    FCoveredWrites = 0;
    if (table == nullptr) return;
    try {
        table->TryToUnlockTableRW(FSession->GetSessionID());
    } catch (...) {
    }
    // With the lock given back the table may go: it frees itself when nothing else holds it.
    if (pinnedIn != nullptr) pinnedIn->UnpinAndFreeIfUnused(table);
}

bool TQVLStatementWrites::Cover(TQVLAdvancedTableData& Table, TQVLBaseSession* Session,
                                bool WriteMode, int32_t ErrorCode) {
    if (Session == nullptr || CurrentStatementWrites == nullptr) return false;
    TQVLStatementWrites* scope = Holding(&Table, Session);
    if (scope == nullptr) {
        scope = CurrentStatementWrites;
        if (!WriteMode || scope->FSession != Session || scope->FTable != nullptr ||
            Table.GetExclusive() || Session->GetInTransaction())
            return false;
        const int32_t sessionID = Session->GetSessionID();
        if (!Table.TryToLockTableRW(sessionID))
            throw EQVLLockRefused(ErrorCode, msg::TableCannotLockTable,
                                  {"RW", Table.GetTableName(), BoolText(Table.GetInMemory()),
                                   sessionID});
        scope->FTable = &Table;
        // The statement's cursor still has the table open here (a disk cursor with its own
        // pin), so the table is alive to be pinned. A memory table is the one listed object of
        // its table, which its cursors do not pin. A table that the statement's cursor keeps
        // open until the lock goes back needs no pin of the scope's.
        TQVLDatabaseData* db = Table.GetDatabaseData();
        const TQVLTableData* table = &Table;
        try {
            if (db != nullptr && scope->FHeldOpen != table &&
                (db->PinTableDataIfPinned(&Table) ||
                 (Table.GetInMemory() && db->PinTableDataIfListed(&Table))))
                scope->FPinnedIn = db;
        } catch (...) {
            scope->FTable = nullptr;
            Table.TryToUnlockTableRW(sessionID);
            throw;
        }
    }
    ++(WriteMode ? scope->FCoveredWrites : scope->FCoveredReads);
    return true;
}

bool TQVLStatementWrites::Uncover(const TQVLAdvancedTableData* Table,
                                  const TQVLBaseSession* Session, bool WriteMode) noexcept {
    TQVLStatementWrites* scope = Holding(Table, Session);
    if (scope == nullptr) return false;
    uint32_t& covered = WriteMode ? scope->FCoveredWrites : scope->FCoveredReads;
    if (covered == 0) return false;
    --covered;
    return true;
}

TQVLStatementWrites* TQVLStatementWrites::Holding(const TQVLAdvancedTableData* Table,
                                                  const TQVLBaseSession* Session) noexcept {
    for (TQVLStatementWrites* scope = CurrentStatementWrites; scope != nullptr;
         scope = scope->FOuter)
        if (scope->FTable == Table && scope->FSession == Session) return scope;
    return nullptr;
}

void TQVLStatementWrites::ReleaseTable(const TQVLAdvancedTableData* Table) noexcept {
    for (TQVLStatementWrites* scope = CurrentStatementWrites; scope != nullptr;
         scope = scope->FOuter)
        if (scope->FTable == Table) {
            scope->FTable = nullptr;
            scope->FPinnedIn = nullptr;
        }
}

} // namespace qvl
