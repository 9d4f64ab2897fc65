// One local session's transaction: the lockable tables it touched, in the order in which they
// joined, with commit and rollback, and the session's statement marks carried out on them. Each
// table is pinned in its database while the transaction holds it, so that its object outlives
// any attempt to free it before the transaction's end. An unfinished transaction rolls back when
// it is freed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/session/base_session.h"

namespace qvl {

class TQVLAdvancedTableData;
class TQVLBaseSession;
class TQVLDatabaseData;
class TQVLPageManager;
class TQVLTableData;

class TQVLTransaction : public TQVLStatementMarkTarget {
public:
    // Neither the session nor the database data is owned; the session id is copied. The
    // transaction carries out the session's statement marks until it is finished.
    TQVLTransaction(TQVLBaseSession* aSession, TQVLDatabaseData* aDatabaseData);
    // Rolls back when not finished (errors are swallowed).
    virtual ~TQVLTransaction();
    TQVLTransaction(const TQVLTransaction&) = delete;
    TQVLTransaction& operator=(const TQVLTransaction&) = delete;

    // 11908 for nil. A lockable table not yet in the list is appended and pinned (True);
    // anything else gives False.
    bool AddTableData(TQVLTableData* TableData);
    // The same for a table known to be lockable (each lock of the table asks again).
    bool AddLockableTable(TQVLAdvancedTableData* Table);
    // The session's statement mark Mark ends in every table: keeping the changes since, or
    // undoing them. A table that cannot put its pages back spoils the transaction: its Commit
    // then rolls everything back and raises 50305.
    void ReleaseStatementMark(uint64_t Mark) noexcept override;
    void RollbackStatementMark(uint64_t Mark) noexcept override;
    bool GetSpoiled() const noexcept { return FSpoiled; }
    // A table could not be put back whole after a failed change: Commit rolls back and raises
    // 50305.
    void Spoil() noexcept { FSpoiled = true; }
    // Takes the commit RW lock of every table this session writes, retrying with short sleeps
    // until the first such table's lock wait time has passed; False when some table stays
    // locked by another session (or a step raised).
    bool LockTablesForCommit();
    // 10826 (everything rolled back) when a written table stays locked.
    // On a database file (a disk page store) every table's changes go to the file in one write
    // step, durable on return with FlushFileBuffers; only then do the tables publish their
    // records and release their locks. Any failure, of a table or of a write or sync of the
    // step, leaves the file as it was, rolls every table back, finishes the transaction and
    // raises as it was.
    // Elsewhere the tables commit one after another. When table k of the list fails to
    // commit, tables k..n are rolled back and the transaction is finished: the first table's
    // failure raises again as it was (nothing was committed), a later one raises 10827 (the
    // earlier tables stay committed). With FlushFileBuffers, a failing flush after every table
    // committed finishes the transaction and raises 10828.
    void Commit(bool FlushFileBuffers);
    // A transaction that a failed commit finished stays with its session until Rollback, which
    // then does nothing more; Commit raises 50960 on it.
    // Every table rolls back in list order, even when one fails (the first failure raises
    // again afterwards); the transaction is finished.
    void Rollback();
    // 50305 after a statement that could not be undone whole: everything rolls back.

    bool GetIsFinished() const noexcept { return FIsFinished; }
    // What keeps a table open for the rest of the transaction (a prepared INSERT) registers
    // here: the end of the transaction (commit, rollback, a failed commit, or its freeing
    // unfinished) calls each hook once, before the tables are let go, and forgets it. Owner
    // names the registration; a second one of the same owner replaces the first. Hooks run on
    // the thread that ends the transaction and must not raise.
    void AddEndHook(const void* Owner, std::function<void()> Hook);
    void RemoveEndHook(const void* Owner) noexcept;
    const std::vector<TQVLAdvancedTableData*>& GetTableDataList() const noexcept {
        return FTableDataList;
    }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLBaseSession* FSession; // not owned
    int32_t FSessionID;
    TQVLDatabaseData* FDatabaseData; // not owned
    bool FIsFinished = false;
    std::vector<TQVLAdvancedTableData*> FTableDataList; // not owned, pinned
    bool FSpoiled = false;
    std::vector<std::pair<const void*, std::function<void()>>> FEndHooks;

protected:
    // Forces the database's written pages to durable storage (the database data's flush).
    virtual void FlushDatabaseFileBuffers();

private:
    // Commit on a page store that journals its write steps.
    void CommitInOneStep(TQVLPageManager& Pages, bool FlushFileBuffers);
    // The transaction is finished: the pins go, and a table that nothing else keeps may be
    // freed now (the disk engine's unused table objects).
    void Finish() noexcept;
};

// The class name of a session object, for messages.
std::string SessionClassName(const TQVLBaseSession* Session);

} // namespace qvl
