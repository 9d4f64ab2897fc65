// The lockable table data: the base of the memory and disk table data. It wraps every record
// operation of the table data in a table lock of its lock manager, takes the record's U lock for
// editing and deleting, keeps the table state and the table's most updated data (shared sequence
// values, free-space map: what the engine stores) in step with other sessions, and carries the
// per-table half of transactions. At most one session at a time, the transaction writer, writes
// the table inside a transaction; its page changes stay in its session's layer of the table cache
// until its commit applies them.
//
// Statement marks: the writer's changes since a mark of its session (TQVLBaseSession's
// BeginStatement) can be undone alone. The table takes its mark when the writer first writes it
// under the session's open marks (LockTable for writing): the table state, the index roots and
// the sequence values, a mark of the table cache (the private pages changed since go back) and
// the engine's record mark (the memory store's undo log). A record operation of a session in a
// transaction runs under a mark of its own, so a failed operation is undone whole, with the
// cascades and the records of a bulk delete or update it reached in other tables, and the
// transaction goes on. Outside a transaction a failed operation drops the session's own
// changes of the table (CancelSessionChanges).
//
// Lock order: the table lock first, then FSessionsSync, then FLockSync. FTransactionSync is taken
// during LockTable's lock choice (before FSessionsSync) and in Commit and Rollback; only Rollback
// takes FLockSync while it holds FTransactionSync. A transaction's end works on the table under
// FSessionsSync (and a stored table's commit under the thread sync after it), as another
// session's open and close of the table do: they replace or free what it reads. FSessionsSync stays held by the thread from
// LockTable to UnlockTable; nested calls of that thread re-enter it. Writes, structure changes
// and reads inside a transaction hold it for writing, alone; reads outside a transaction of an
// engine with shared reads (GetSharedReads) hold it for reading, beside each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "storage/lock/table_lock_manager.h"
#include "storage/table/table_data.h"

namespace qvl {

class TQVLBaseSession;

class TQVLAdvancedTableData : public TQVLTableData, public TQVLTableLockOwner {
public:
    TQVLAdvancedTableData* AsAdvanced() noexcept override { return this; }
    // No lock manager yet: the engine creates it (FLockManager).
    explicit TQVLAdvancedTableData(TQVLDatabaseData* aDatabaseData);
    // Frees the lock manager and the syncs, then the table data.
    ~TQVLAdvancedTableData() override;

    // ---- Virtual operations added, in slot order --------------------------------------------
    // Base: FMUDState := TableState, FMUDLoaded := True. The disk engine reads the sequences and
    // the free-space map.
    virtual void LoadMostUpdatedData(int32_t SessionID);
    // Base: nothing. The disk engine writes them.
    virtual void SaveMostUpdatedData(int32_t SessionID);
    // The most updated data as it stands in memory, as bytes kept beside the pages (a statement
    // mark's copy of a summary not saved yet). False: the engine keeps nothing apart from its
    // pages (base), and the summary is saved instead.
    virtual bool CopyMostUpdatedData(std::vector<uint8_t>& Image);
    // Puts such a copy back: in memory while the table is loaded (true: the pages do not hold it
    // yet), else into the pages, which the next load reads (false).
    virtual bool RestoreMostUpdatedData(int32_t SessionID, const std::vector<uint8_t>& Image);
    // Drops every record (the memory engine).
    virtual void EmptyAllRecords(int32_t SessionID) = 0;
    // The record store's own undo of a session's changes, for an engine whose records live
    // outside the table cache (the memory engine). Base: nothing.
    // PublishRecordChanges: the session's changes are final (published outside a transaction,
    // or committed). MarkRecordChanges: an operation of the session inside a transaction ended
    // well. CancelRecordChanges: undoes the session's changes since the last mark, or those of
    // the whole transaction.
    virtual void PublishRecordChanges(int32_t SessionID) noexcept;
    virtual void MarkRecordChanges(int32_t SessionID) noexcept;
    virtual void CancelRecordChanges(int32_t SessionID, bool WholeTransaction) noexcept;
    // The record store's part of a statement mark: begin one, end it keeping the changes, undo
    // the changes since it and end it. Base: nothing (the records live in the table cache).
    virtual void BeginRecordMark(int32_t SessionID);
    virtual void ReleaseRecordMark(int32_t SessionID) noexcept;
    virtual void RollbackRecordMark(int32_t SessionID) noexcept;

    // ---- Table locks ------------------------------------------------------------------------
    // Takes the table lock that the session's state asks for (none for an exclusive table or
    // the transaction writer; S to read and RW to write outside a transaction; IRW, once, inside
    // one, adding the table to the session's transaction), then holds FSessionsSync unless
    // DoNotLockThread. A refusal raises ErrorCode; a second transaction that wants to write
    // raises 11943; a session without transactions of its own that is in one raises 11909.
    void LockTable(bool bWriteMode, TQVLBaseSession* Session, int32_t ErrorCode,
                   bool DoNotLockThread) override;
    void UnlockTable(bool bWriteMode, TQVLBaseSession* Session, bool DoNotLockThread) override;
    // Copies under FSessionsSync: a rollback or a failed change of another session puts the
    // index roots back under it.
    void CopyIndexDefs(TQVLIndexDefs& Target) override;
    // A read of the session inside a read run that holds the table lock for it (see
    // TQVLTableReadRun): takes FSessionsSync only and gives true; false when the read takes
    // its own lock (no such run on this thread, an exclusive table, or the session in a
    // transaction). LeaveCoveredRead releases what a true EnterCoveredRead took.
    bool EnterCoveredRead(TQVLBaseSession* Session);
    void LeaveCoveredRead() noexcept;
    // Whether reads of sessions outside a transaction hold FSessionsSync for reading, side by
    // side (the engine keeps every piece of state such a read touches per reader, under a lock
    // of its own, or unchanged while reads share the table). False: every hold excludes the
    // others. Base: false.
    virtual bool GetSharedReads() const noexcept { return false; }

    // ---- Structure changes refused while a transaction holds the table (50302) ---------------
    void RenameField(TQVLCursor* Cursor, const WideString& FieldName,
                     const WideString& NewFieldName) override;
    void AddForeignKey(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef) override;

    // ---- Locked record operations -----------------------------------------------------------
    bool FindRecord(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression,
                    const TQVLScanSearchCondition* KeyCondition, bool Restart, bool GoForward,
                    TQVLRecordID* ResultRecordID, TQVLRecordBitmap* RecordBitmap, bool InternalCall,
                    bool StopAtFirstFoundRecord) override;
    bool IsRecordExists(TQVLCursor* Cursor) override;
    bool RereadRecord(TQVLCursor* Cursor) override;
    TQVLGetRecordResult GetRecordBuffer(TQVLCursor* Cursor,
                                        TQVLGetRecordMode GetRecordMode) override;
    TQVLGetRecordResult ReadWholeRecord(TQVLCursor* Cursor, const TQVLRecordID& Id,
                                        uint8_t* Buffer) override;
    // Ends the statement's read run the cursor holds (TQVLStatementReads) first.
    void CloseTable(TQVLCursor* Cursor) override;
    bool InsertRecord(TQVLCursor*& Cursor) override;
    bool DeleteRecord(TQVLCursor* Cursor) override;
    bool UpdateRecord(TQVLCursor* Cursor) override;
    void EditRecord(TQVLCursor* Cursor) override;
    void CancelRecord(TQVLCursor* Cursor, bool ToInsert) override;
    void DeleteVisibleRecords(TQVLCursor* Cursor) override;
    void UpdateVisibleRecords(TQVLCursor* Cursor, const std::vector<WideString>& FieldNames,
                              const std::vector<TQVLVariant*>& Values, bool SkipFKCheck) override;
    int64_t GetRecordCount(TQVLCursor* Cursor, bool InternalCall) override;
    void SetRecNo(TQVLCursor* Cursor, int64_t RecNo) override;
    int64_t GetRecNo(TQVLCursor* Cursor) override;
    // The session's last value of the field's sequence.
    int64_t LastAutoincValue(int32_t FieldNo, TQVLBaseSession* Session) override;
    bool GetSequenceLastValue(int32_t FieldNo, TQVLBaseSession* Session, int64_t& Value) override;
    void SetLastAutoincValue(int64_t Value, int32_t FieldNo, TQVLCursor* Cursor) override;
    // The cache applies the changes; the loaded most updated data is the committed one then.
    // Every cached key path is dropped: the pages it names may have changed.
    void ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) override;

    // ---- Lock wrappers over the lock manager (EAssertionFailed without one) -----------------
    bool TryToLockTableS(int32_t aSessionID, bool bInTransaction);
    bool TryToLockTableIRW(int32_t aSessionID, bool bInTransaction);
    bool TryToLockTableRW(int32_t aSessionID);
    bool TryToLockTableX(int32_t aSessionID);
    bool TryToLockTableIS(int32_t aSessionID);
    // One IS attempt that never waits (a kept cursor's return to its table).
    bool TryToLockTableISNoWait(int32_t aSessionID);
    bool TryToLockRecordU(int32_t aSessionID, const TQVLRecordID& aRecordID);
    void TryToUnlockTableS(int32_t aSessionID);
    void TryToUnlockTableIRW(int32_t aSessionID);
    void TryToUnlockTableRW(int32_t aSessionID);
    void TryToUnlockTableX(int32_t aSessionID);
    void TryToUnlockTableIS(int32_t aSessionID);
    void TryToUnlockRecordU(int32_t aSessionID, const TQVLRecordID& aRecordID);
    void RemoveAllSessionLocks(int32_t aSessionID) override;
    bool TryToLockRWForCommit(int32_t SessionID);
    // The same, waiting up to Milliseconds for the lock to be handed over.
    bool WaitForRWForCommit(int32_t SessionID, uint32_t Milliseconds);

    // ---- The table's part of a transaction's end --------------------------------------------
    // The writer's changes become the shared ones (one write step of the page store); the
    // session's transaction locks go. CommitChanges, then FinishCommit.
    void Commit(int32_t aSessionID);
    // The writer's changes go to the page store, inside the caller's write step (a transaction
    // commits all its tables in one).
    void CommitChanges(int32_t aSessionID);
    // After the step ended: the records become the shared ones, the transaction locks go.
    void FinishCommit(int32_t aSessionID);
    // The step that held CommitChanges failed and the store kept nothing of it: the table's
    // state, index roots and most updated data go back to what the store holds, for the
    // Rollback that follows.
    void UndoCommitChanges(int32_t aSessionID) noexcept;
    // The writer's changes are dropped; the session's transaction locks go.
    void Rollback(int32_t aSessionID);

    // A failed write of a session that is not the transaction writer: its uncommitted page
    // changes go and the shared state is reloaded. The writer's changes wait for its rollback.
    void CancelSessionChanges(int32_t SessionID) noexcept;

    // ---- Statement marks ----------------------------------------------------------------------
    // The transaction of SessionID ends its statement mark Mark: the table's mark of it (its top
    // one, when the table was written under it) ends keeping the changes, or puts the table
    // back as it stood at the mark. False when the table could not be put back whole.
    // Below: the session's mark under Mark (0 for none), which a table mark taken for both
    // stands for afterwards.
    void ReleaseStatementMark(int32_t SessionID, uint64_t Mark, uint64_t Below) noexcept;
    bool RollbackStatementMark(int32_t SessionID, uint64_t Mark, uint64_t Below) noexcept;
    // The table's open marks of SessionID (tests); one stands for every session mark opened
    // before the table's first change under them.
    int32_t GetStatementMarkCount(int32_t SessionID) const noexcept;
    // Raises Code (50300 .. 50303) with Operation ("drop", "empty", "alter", "rename") while a
    // transaction holds the table: its changes and locks wait for the transaction's end, and so
    // does its table object. Session may be nil.
    void CheckNotHeldByTransaction(int32_t Code, const char* Operation,
                                   const TQVLBaseSession* Session) const;
    bool GetHeldByTransaction() const noexcept;

    // The end of an inserting statement's rows: the most updated data they left in memory is
    // saved (under the table's write lock of Session).
    void SaveStatementSummary(TQVLBaseSession* Session);
    // The run of adds of a statement's rows ends: what the record store kept for it goes.
    void EndAddRun() noexcept;

    // The lock manager's wait time (0 without a lock manager).
    uint32_t GetMaxWaitLockTime() const noexcept;
    bool IsTransactionWriter(int32_t SessionID) const noexcept {
        return FTransactionSessionID.load() == SessionID;
    }

    // ---- TQVLTableLockOwner -----------------------------------------------------------------
    TQVLLockParams GetLockParams() const override;
    int32_t GetTransactionSessionID() const override { return FTransactionSessionID.load(); }
    bool GetExclusive() const override { return FExclusive; }

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FLockSync;
    // The locks counted on the table's state (statements, transactions). A shared read counts
    // itself with one atomic step while the count is not 0, or while the state needs no load
    // (CountIfInStep); any other first count (from 0) is made under FSessionsSync for writing
    // and FLockSync, after the state is loaded. Every count is given back with one atomic step.
    std::atomic<uint32_t> FLockCount{0};
    std::unique_ptr<TQVLSharedReadThreadSync> FSessionsSync;
    bool FMUDLoaded = false;
    uint32_t FMUDState = 0;
    // Set under FSessionsSync for writing or under a lock that keeps readers out (a commit's
    // RW); read by shared reads without FLockSync.
    std::atomic<bool> FTransactionMUD{false};
    // Changed under FSessionsSync and the cursor-list sync; commit and rollback read it under
    // FSessionsSync.
    std::atomic<bool> FIsTableOpened{false};
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FTransactionSync;
    uint32_t FTransactionCount = 0;
    // Read by the lock manager without the table's syncs.
    std::atomic<int32_t> FTransactionSessionID{-1};
    std::unique_ptr<TQVLTableLockManager> FLockManager;

protected:
    // Adds the table to the session's transaction; True when it was not in it yet. 11909 for a
    // session without transactions of its own.
    bool AddToSessionTransaction(TQVLBaseSession* Session);
    // After a successful write: the most updated data is saved and, outside a transaction, the
    // session's changes become the shared ones.
    void PublishChange(TQVLBaseSession* Session, TQVLLastTableOperation Operation);
    // Saves the table state and applies the cached changes as one write step of the store.
    void WriteChangesInOneStep();
    // Set while the rows of an inserting statement (TQVLStatementInserts) have changed the
    // most updated data without saving it: the writer's copy in memory is the one that holds,
    // the pages keep what the statement found. Saved once when the statement ends, and before
    // anything reads the pages' copy or keeps them for a mark. Changed under FSessionsSync
    // (another session's lock may save it); the statement's end looks at it without the lock
    // before it locks the table to save it.
    std::atomic<bool> FSummaryUnsaved{false};
    // Saves the writer's most updated data when a statement left it unsaved.
    void SaveUnsavedSummary();
    // Brings the table's statement marks in line with the open marks of the session (the
    // transaction writer): marks it has not taken yet are taken now, stale ones end.
    void TakeStatementMarks(TQVLBaseSession* Session);
    // BLOB handles that the next undo of a failed operation leaves alone: the failing cursor's
    // buffer still holds them (set around the undo only).
    std::vector<TQVLBLOBHandle> FKeepBLOBHandles;
    // Undoes a failed operation: with MarkSession (a session in a transaction) its statement
    // mark is rolled back, else the session's changes of this table go. Keep: the BLOB handles
    // the failing cursor's buffer still owns.
    void UndoFailedChange(TQVLBaseSession* MarkSession, int32_t SessionID,
                          std::vector<TQVLBLOBHandle> Keep) noexcept;

private:
    TQVLTableLockManager& LockManager() const;
    // Counts a transaction that joined the table (FTransactionCount under FTransactionSync).
    void CountJoinedTransaction();
    // Releases the table lock LockTable took outside a transaction (never raises).
    void ReleaseTableLock(bool bWriteMode, TQVLBaseSession* Session) noexcept;
    // At a transaction's end: the pages of a table that nobody has open go to the database's
    // cache (under FSessionsSync, which opens and closes take).
    void ExportPagesIfClosed() noexcept;
    // One more lock counted when some are counted already; False (nothing counted) at 0.
    bool CountIfCounted() noexcept;
    // A read's count from any number, 0 included, when the first count would have nothing to
    // bring in step: no other process shares the file, the committed view is loaded for the
    // table's state and no summary waits to be saved. Called under FSessionsSync for reading,
    // which keeps all of these as they are; False (nothing counted) otherwise.
    bool CountIfInStep() noexcept;
    // Gives one count back (nothing at 0).
    void Uncount() noexcept;
    // The index root pages as the last applied change left them, and their return after a
    // cancel: a root that a cancelled change made must not stay named in the definition.
    void RememberIndexRoots() noexcept;
    void RestoreIndexRoots() noexcept;

    struct TIndexRoot {
        int32_t IndexID;
        int32_t RootPageNo;
    };
    // The index roots of the definitions now.
    std::vector<TIndexRoot> CurrentIndexRoots() const;
    void FillIndexRoots(std::vector<TIndexRoot>& Roots) const;
    // Puts Roots back into the definitions (an open index opens again from its definition).
    void RestoreIndexRoots(const std::vector<TIndexRoot>& Roots) noexcept;
    std::vector<TIndexRoot> FAppliedIndexRoots;

    // What a statement mark keeps of the table itself; the cache and the record store keep
    // their parts.
    struct TStatementMark {
        // The innermost session mark it stands for, and how many it stands for.
        uint64_t Mark = 0;
        uint32_t Covered = 1;
        TQVLTableState State{};
        std::vector<TIndexRoot> Roots;
        std::vector<int64_t> SequenceValues;
        // The writer's most updated data when the pages did not hold it yet at the mark (an
        // inserting statement's summary waits in memory): the mark puts it back from here.
        bool SummaryCopied = false;
        std::vector<uint8_t> Summary;
    };
    void PushStatementMark(int32_t SessionID, uint64_t Mark, uint32_t Covered);
    // Makes the cursor's set of visible records when a range or filter has none yet.
    void MakeVisibleRecords(TQVLCursor* Cursor);
    void ReleaseTopStatementMark(int32_t SessionID) noexcept;
    // Puts the table back as its top mark kept it, without ending the mark's entry (the
    // cache's and record store's marks end). False when the cache could not put it all back.
    bool RestoreTopStatementMark(int32_t SessionID) noexcept;
    void DropStatementMarks() noexcept;
    // Whether the table's top mark stands for the innermost open mark of Session.
    bool TopMarkStandsFor(const TQVLBaseSession* Session) const noexcept;
    // A row of a statement's inserts failed after it changed the table: the table goes back
    // to its top mark, which stays open for the statement. A table that cannot be put back
    // whole spoils the session's transaction.
    void RestartTopStatementMark(TQVLBaseSession* Session) noexcept;
    std::vector<TStatementMark> FStatementMarks;
    // A released mark's summary copy, whose room the next copy takes.
    std::vector<uint8_t> FSpareSummary;
    // The index roots' storage of released marks, for the next marks.
    std::vector<std::vector<TIndexRoot>> FSpareRoots;
    int32_t FStatementMarkSessionID = -1;
    // The writer's start: what the table was when its transaction first wrote it, for the
    // transaction's rollback.
    bool FWriterStartTaken = false;
    TStatementMark FWriterStart;
    // What CommitChanges replaced, for UndoCommitChanges.
    TQVLTableState FStateBeforeCommit{};
    std::vector<TIndexRoot> FRootsBeforeCommit;
    bool FCommitWritten = false;
};

// A run of reads of one session on one table, one thread, under one table lock: the run takes
// the read lock (S, with the table state reloaded as any first lock does) when it begins and
// gives it back when it ends, and every read of the session on the table on this thread in
// between (record reads, searches, counts, record numbers) takes only the table's thread sync
// instead of the lock of its own. While the run lasts, other sessions' writes wait for the lock
// as they would for one long read. Nothing for a table that is not lockable, an exclusive
// table or a session in a transaction (their reads lock as always); runs nest, and may end in
// any order.
class TQVLTableReadRun {
public:
    // ErrorCode: raised when the read lock cannot be had.
    TQVLTableReadRun(TQVLTableData* Table, TQVLBaseSession* Session, int32_t ErrorCode = 11896);
    TQVLTableReadRun(TQVLAdvancedTableData& Table, TQVLBaseSession* Session, int32_t ErrorCode);
    ~TQVLTableReadRun();
    TQVLTableReadRun(const TQVLTableReadRun&) = delete;
    TQVLTableReadRun& operator=(const TQVLTableReadRun&) = delete;

    // Whether a run of this thread covers reads of Session on Table.
    static bool Covers(const TQVLAdvancedTableData* Table, const TQVLBaseSession* Session) noexcept;
    // Whether the run holds the table's read lock (false for a table it leaves alone).
    bool Holds() const noexcept { return FTable != nullptr; }

private:
    void Begin(TQVLAdvancedTableData& Table, TQVLBaseSession* Session, int32_t ErrorCode);

    TQVLAdvancedTableData* FTable = nullptr;
    TQVLBaseSession* FSession = nullptr;
    TQVLTableReadRun* FOuter = nullptr;
};

// The reads of one statement run of one session on this thread, each table under one read lock:
// the first read of a cursor in the run that no read run covers begins one (TQVLTableReadRun),
// held for that cursor until it closes its table or the statement run ends, whichever comes
// first; the session's later reads of the table on this thread are covered by it. The SQL layer
// opens one around each run of a SELECT outside a transaction, so a statement takes each table's
// read lock once instead of once per record read. Runs of the same thread nest (a statement run
// inside another's); reads of other sessions, of sessions in a transaction, of exclusive tables
// and writes are not affected (a write of the session itself goes with its own read lock).
class TQVLStatementReads {
public:
    explicit TQVLStatementReads(TQVLBaseSession* Session) noexcept;
    ~TQVLStatementReads();
    TQVLStatementReads(const TQVLStatementReads&) = delete;
    TQVLStatementReads& operator=(const TQVLStatementReads&) = delete;

    // For a read of Cursor on Table by Session not yet covered: begins a read run held for the
    // cursor when the innermost statement run of this thread is Session's; true when a run now
    // covers the read. Raises ErrorCode when the read lock cannot be had.
    static bool Cover(TQVLAdvancedTableData& Table, const TQVLCursor* Cursor,
                      TQVLBaseSession* Session, int32_t ErrorCode);
    // A statement's read of Table through Cursor: true when the innermost statement run of
    // this thread is Session's and holds a read run for the cursor on the table, begun now when
    // it holds none yet (a run of another cursor does not stand for it: it ends with that
    // cursor). False when no statement run applies (a session in a transaction, an exclusive
    // table, another session's run). Raises ErrorCode when the read lock cannot be had.
    static bool Hold(TQVLAdvancedTableData& Table, const TQVLCursor* Cursor,
                     TQVLBaseSession* Session, int32_t ErrorCode);
    // Ends the runs held for Cursor (it closes its table) in every statement run of this
    // thread.
    static void Release(const TQVLCursor* Cursor) noexcept;
    // Ends the runs held on Table (it goes away) in every statement run of this thread.
    static void ReleaseTable(const TQVLAdvancedTableData* Table) noexcept;
    // The runs this statement run holds (for tests).
    size_t GetRunCount() const noexcept { return FHeld.size() + (FFirst.has_value() ? 1 : 0); }

private:
    friend class TQVLStatementReadHold;
    struct THeld {
        const TQVLCursor* Cursor = nullptr;
        const TQVLAdvancedTableData* Table = nullptr;
        std::unique_ptr<TQVLTableReadRun> Run;
    };
    template <typename TMatch> static void ReleaseWhere(TMatch Match) noexcept;

    TQVLBaseSession* FSession = nullptr;
    TQVLStatementReads* FOuter = nullptr;
    // The first run held, in place while it lasts (a query of one table allocates none); the
    // runs held beside it in FHeld.
    std::optional<TQVLTableReadRun> FFirst;
    const TQVLCursor* FFirstCursor = nullptr;
    const TQVLAdvancedTableData* FFirstTable = nullptr;
    std::vector<THeld> FHeld;
};

// A statement run's rows copied or counted under one hold of each table's thread sync: inside
// the scope, the first read of a table that a read run of the statement covers keeps the sync
// that read took until the scope ends, and the session's later reads of that table on this
// thread take nothing. Nothing is waited for while the scope holds a sync: a first hold of any
// other thread sync that would wait, a table lock (a new read run, a write, a record lock) or a
// session gone into a transaction gives every held sync back first, and the scope holds nothing
// more (its reads take the sync per read, as outside it). A read that would have to wait for a
// sync while the scope holds others is such a wait. The SQL layer opens one around the loop
// that copies a query's rows into its result; nested scopes add nothing to the outer one. A
// scope outside a statement run of its thread, or for a session in a transaction, does
// nothing.
class TQVLStatementReadHold {
public:
    TQVLStatementReadHold() noexcept;
    ~TQVLStatementReadHold();
    TQVLStatementReadHold(const TQVLStatementReadHold&) = delete;
    TQVLStatementReadHold& operator=(const TQVLStatementReadHold&) = delete;

    // A read of Session on Table: true when the scope of this thread holds the table's sync
    // for it (Leave ends the read).
    static bool Enter(const TQVLAdvancedTableData& Table, TQVLBaseSession* Session) noexcept;
    static void Leave() noexcept;
    // After a covered read took the table's sync (EnterCoveredRead): true when the scope keeps
    // that hold from now on (the read ends with Leave, not LeaveCoveredRead).
    static bool Keep(TQVLAdvancedTableData& Table, TQVLBaseSession* Session) noexcept;
    // Gives back every sync the scope of this thread holds, unless a held read is under way;
    // the scope holds nothing more. A scope that holds nothing yet goes on.
    static void Drop() noexcept;
    // Gives back the sync of Table (its read run ends, or it goes away).
    static void Forget(const TQVLAdvancedTableData* Table) noexcept;
    // Whether the scope of this thread holds Table's sync (for tests).
    static bool Holds(const TQVLAdvancedTableData* Table) noexcept;

private:
    static void BeforeWait(void* Context);
    void ReleaseAll() noexcept;
    bool AnyWaiter() const noexcept;

    static constexpr int32_t MaxTables = 8;
    bool FActive = false;
    bool FDropped = false;
    int32_t FDepth = 0;
    int32_t FCount = 0;
    TQVLBaseSession* FSession = nullptr;
    TQVLAdvancedTableData* FTables[MaxTables] = {};
};

// The rows of one inserting statement inside a transaction, under the session's open statement
// mark, which the statement's failure rolls back whole. While the scope lasts, a row that
// Session inserts into Table on this thread takes no statement mark of its own: its pages are
// kept once for the statement, when the statement first changes them, not once a row. A row
// refused before it changed anything (a constraint, a key violation, a view's check) leaves
// the table as it was, its autoincrement values given back. A row that fails after it changed
// the table (the store or an index refusing it) puts the table back as it stood at the
// statement's start and the mark goes on for the statement; a table that cannot be put back
// whole spoils the transaction. The rows of a statement of many rows leave the table's most
// updated data (sequences, free-space map, record counts) in memory, saved once at the
// statement's end. Nothing outside a transaction, where each row is final by itself. Scopes
// nest; a scope ends on the thread that made it.
class TQVLStatementInserts {
public:
    // ManyRows: the statement may insert many rows (INSERT ... SELECT), whose most updated
    // data is saved once at its end; a statement of one row saves it with its row.
    TQVLStatementInserts(TQVLTableData* Table, TQVLBaseSession* Session, bool ManyRows) noexcept;
    // Without Finish (a failing statement) the table's most updated data is saved quietly.
    ~TQVLStatementInserts();
    // The statement's rows are done: what they left unsaved is saved (may raise).
    void Finish();
    TQVLStatementInserts(const TQVLStatementInserts&) = delete;
    TQVLStatementInserts& operator=(const TQVLStatementInserts&) = delete;

    // Whether a scope of this thread covers inserts of Session into Table.
    static bool Covers(const TQVLTableData* Table, const TQVLBaseSession* Session) noexcept;
    // Whether such a scope also keeps the most updated data in memory until its end.
    static bool KeepsSummary(const TQVLTableData* Table, const TQVLBaseSession* Session) noexcept;

private:
    TQVLTableData* FTable;
    TQVLBaseSession* FSession;
    TQVLStatementInserts* FOuter;
    bool FManyRows;
    bool FFinished = false;
    bool FFailed = false; // ended without Finish: its rows are undone with the statement
};


// The table lock of one data-changing statement of one session on this thread (an UPDATE,
// DELETE or INSERT outside a transaction): the first write lock the session takes inside the
// scope is taken as RW for the scope and held until it ends, and the session's later locks of
// that table on this thread (the statement's own reads, the record operations' table locks, the
// probe of an edit) take only the table's thread sync. So the statement waits for its table
// once, and holds the table before it takes any record's U lock, as a transaction does: table
// lock first, record lock second, for every writer. Only the first table written is held so;
// others (a cascade) lock per operation as always. Nothing inside a transaction (its locks
// stand) or for an exclusive table. Scopes nest and may end in any order.
class TQVLStatementWrites {
public:
    explicit TQVLStatementWrites(TQVLBaseSession* Session) noexcept;
    ~TQVLStatementWrites();
    TQVLStatementWrites(const TQVLStatementWrites&) = delete;
    TQVLStatementWrites& operator=(const TQVLStatementWrites&) = delete;

    // For a lock of Session on Table outside a transaction: true when a scope of this thread
    // holds Table for Session (the lock is covered, and counted until Uncover). A write lock
    // (WriteMode) with an innermost scope of Session that holds no table yet takes RW for it
    // first; raises ErrorCode when RW cannot be had.
    static bool Cover(TQVLAdvancedTableData& Table, TQVLBaseSession* Session, bool WriteMode,
                      int32_t ErrorCode);
    // For the release of a lock of that mode: true (and counted off) when a covered lock of
    // the mode is outstanding, so that nothing is to be released; false for a lock taken
    // outside the scope's cover (a read before the statement's first write), which its
    // release gives back as always.
    static bool Uncover(const TQVLAdvancedTableData* Table, const TQVLBaseSession* Session,
                        bool WriteMode) noexcept;
    // Forgets Table (it goes away) in every scope of this thread.
    static void ReleaseTable(const TQVLAdvancedTableData* Table) noexcept;
    // The table the scope holds, nil for none (for tests).
    const TQVLAdvancedTableData* GetTable() const noexcept { return FTable; }
    // Table stays open through the statement's own cursor (its table lock, or on disk its pin)
    // until the statement calls End: a write lock the scope takes on it then needs no pin, as
    // it is given back while that cursor still keeps the table alive.
    void SetHeldOpen(const TQVLTableData* Table) noexcept { FHeldOpen = Table; }
    // Gives the scope's write lock back now, before the statement's cursor lets its table go;
    // the scope holds nothing afterwards (a later write lock in it is taken and pinned anew).
    void End() noexcept;

private:
    // The innermost scope of this thread that holds Table for Session, nil for none.
    static TQVLStatementWrites* Holding(const TQVLAdvancedTableData* Table,
                                        const TQVLBaseSession* Session) noexcept;

    TQVLBaseSession* FSession = nullptr;
    TQVLAdvancedTableData* FTable = nullptr;
    // The pin that keeps FTable (and its lock manager) alive until its RW lock is given back:
    // another session may drop or rebuild the table once this one's cursors have let it go
    // (a dropped memory table leaves the list at once and goes with this pin).
    TQVLDatabaseData* FPinnedIn = nullptr;
    // The table that the statement's cursor keeps open until End (SetHeldOpen).
    const TQVLTableData* FHeldOpen = nullptr;
    TQVLStatementWrites* FOuter = nullptr;
    // Covered locks not yet released, by mode.
    uint32_t FCoveredReads = 0;
    uint32_t FCoveredWrites = 0;
};

} // namespace qvl
