// A ledger kept through SQL, for the crash, power-loss and concurrency tests of statements on a
// database: accounts acc (id, bal, note) with a unique index, numbered transfers xfer (n, a, b, x,
// and the MEMO what) with a unique index on n, an archive arch of copied transfers with a plain index, and
// meta (accounts, balance) with the starting figures.
//
// Transfer n moves x from account a to b in one transaction: two balance UPDATEs through the one
// prepared statement `UPDATE acc SET bal = bal - :x WHERE id = :a` and the INSERT of the transfer
// row; every 7th also copies the latest transfers into the archive (INSERT ... SELECT), every
// 11th deletes old archive rows (DELETE by range). Whatever commits, the ledger checks: the
// balances keep their sum, each balance is its start plus what the transfers moved, each
// transfer's MEMO names it, each archive row is a transfer, and every index of the three tables
// finds each row and passes its integrity check.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "platform/text.h"
#include "sql/statements/table_audit_kit.h"

namespace qvl::sqltest {

// Runs Script on the database component named Database -> the rows it affected.
inline int32_t RunSQL(const AnsiString& Database, const std::string& Script,
                      bool InMemory = false) {
    TQVLQuery q(nullptr);
    q.SetInMemory(InMemory);
    q.SetDatabaseName(Database);
    q.SetSQL(Utf8ToWide(Script));
    q.ExecSQL();
    return q.RowsAffected();
}

// Every row of a query as integers (NULL as 0) or, for Text columns, as texts.
inline std::vector<std::vector<std::string>> Rows(const AnsiString& Database,
                                                  const std::string& Query,
                                                  bool InMemory = false) {
    TQVLQuery q(nullptr);
    q.SetInMemory(InMemory);
    q.SetDatabaseName(Database);
    q.SetSQL(Utf8ToWide(Query));
    q.Open();
    std::vector<std::vector<std::string>> rows;
    for (q.First(); !q.Eof(); q.Next()) {
        std::vector<std::string> r;
        for (int32_t i = 0; i < q.FieldCount(); ++i)
            r.push_back(WideToUtf8(q.Fields(i)->GetAsWideString()));
        rows.push_back(r);
    }
    q.Close();
    return rows;
}

inline int64_t Scalar(const AnsiString& Database, const std::string& Query,
                      bool InMemory = false) {
    const auto rows = Rows(Database, Query, InMemory);
    return rows.empty() || rows[0].empty() || rows[0][0].empty() ? 0 : std::stoll(rows[0][0]);
}

inline void CreateLedger(const AnsiString& Database, int32_t Accounts, int32_t Balance,
                         bool InMemory = false) {
    RunSQL(Database,
           "CREATE TABLE acc (id INTEGER, bal INTEGER, note MEMO); "
           "CREATE UNIQUE INDEX acc_id ON acc (id); "
           "CREATE TABLE xfer (n INTEGER, a INTEGER, b INTEGER, x INTEGER, what MEMO); "
           "CREATE UNIQUE INDEX xfer_n ON xfer (n); "
           "CREATE TABLE arch (n INTEGER, a INTEGER, b INTEGER, x INTEGER, what MEMO); "
           "CREATE INDEX arch_n ON arch (n); "
           "CREATE TABLE meta (accounts INTEGER, balance INTEGER)",
           InMemory);
    std::string fill = "START TRANSACTION; INSERT INTO meta VALUES (" + std::to_string(Accounts) +
                       ", " + std::to_string(Balance) + "); ";
    for (int32_t i = 0; i < Accounts; ++i)
        fill += "INSERT INTO acc VALUES (" + std::to_string(i) + ", " + std::to_string(Balance) +
                ", 'account " + std::to_string(i) + "'); ";
    RunSQL(Database, fill + "COMMIT FLUSH", InMemory);
}

// A prepared statement of one database component.
struct TPrepared {
    TQVLQuery Q{nullptr};
    TPrepared(const AnsiString& Database, const std::string& Sql, bool InMemory = false) {
        Q.SetInMemory(InMemory);
        Q.SetDatabaseName(Database);
        Q.SetSQL(Utf8ToWide(Sql));
        Q.Prepare();
    }
    ~TPrepared() {
        try {
            Q.UnPrepare();
        } catch (...) {
        }
    }
    TPrepared& Set(const char16_t* Name, int32_t Value) {
        Q.ParamByName(Name)->SetAsInteger(Value);
        return *this;
    }
    int32_t Exec() {
        Q.ExecSQL();
        return Q.RowsAffected();
    }
};

// A failure a transaction may meet from other sessions (a lock it could not get), after which
// it is rolled back and run again; any other failure ends the run.
inline bool Passing(const EQVLException& E) {
    const std::string m = E.what();
    return m.find("lock") != std::string::npos || m.find("Lock") != std::string::npos;
}

// The transfers of one session.
class TLedgerWriter {
public:
    TLedgerWriter(const AnsiString& Database, uint32_t Seed, bool InMemory = false)
        : FRandom(Seed), FStart(Database, "START TRANSACTION", InMemory),
          FMove(Database, "UPDATE acc SET bal = bal - :x WHERE id = :a", InMemory),
          FInsert(Database, "INSERT INTO xfer VALUES (:n, :a, :b, :x, :what)", InMemory),
          FArchive(Database, "INSERT INTO arch SELECT * FROM xfer WHERE n > :m", InMemory),
          FPrune(Database, "DELETE FROM arch WHERE n < :m", InMemory),
          FCommit(Database, "COMMIT", InMemory), FCommitFlush(Database, "COMMIT FLUSH", InMemory),
          FRollback(Database, "ROLLBACK", InMemory) {
        FAccounts = int32_t(Scalar(Database, "SELECT accounts FROM meta", InMemory));
    }

    // Transfer N, committed (with a flush when asked): 0, or the native code of the failure
    // that stopped it (-1: refused too often).
    int32_t Transfer(int32_t N, bool Flush) {
        const int32_t a = int32_t(FRandom() % uint32_t(FAccounts));
        const int32_t b = (a + 1 + int32_t(FRandom() % uint32_t(FAccounts - 1))) % FAccounts;
        const int32_t x = 1 + int32_t(FRandom() % 50);
        for (int tries = 0; tries < 10000; ++tries) {
            try {
                FStart.Exec();
                if (FMove.Set(u"x", x).Set(u"a", a).Exec() != 1 ||
                    FMove.Set(u"x", -x).Set(u"a", b).Exec() != 1)
                    throw EQVLException(0, "a balance UPDATE missed its row");
                FInsert.Set(u"n", N).Set(u"a", a).Set(u"b", b).Set(u"x", x);
                FInsert.Q.ParamByName(u"what")->SetAsString("transfer " + std::to_string(N));
                FInsert.Exec();
                if (N % 7 == 0) FArchive.Set(u"m", N - 5).Exec();
                if (N % 11 == 0) FPrune.Set(u"m", N - 20).Exec();
                (Flush ? FCommitFlush : FCommit).Exec();
                return 0;
            } catch (const EQVLException& e) {
                try {
                    FRollback.Exec();
                } catch (...) {
                }
                LastMessage = e.what();
                if (!Passing(e)) return e.NativeError() != 0 ? e.NativeError() : -2;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return -1;
    }
    std::string LastMessage; // of the last failure

private:
    std::mt19937 FRandom;
    int32_t FAccounts = 2;
    TPrepared FStart, FMove, FInsert, FArchive, FPrune, FCommit, FCommitFlush, FRollback;
};

// "ok <transfers>" or "bad <what>".
inline std::string CheckLedger(const AnsiString& Database, TQVLBaseSession& Session,
                               bool InMemory = false) {
    const auto meta = Rows(Database, "SELECT accounts, balance FROM meta", InMemory);
    if (meta.size() != 1) return "bad meta";
    const int64_t accounts = std::stoll(meta[0][0]), balance = std::stoll(meta[0][1]);
    std::map<int64_t, int64_t> expected, actual;
    for (int64_t i = 0; i < accounts; ++i) expected[i] = balance;
    std::map<int64_t, std::vector<std::string>> transfers;
    for (const auto& r : Rows(Database, "SELECT n, a, b, x, what FROM xfer", InMemory)) {
        const int64_t n = std::stoll(r[0]), a = std::stoll(r[1]), b = std::stoll(r[2]),
                      x = std::stoll(r[3]);
        expected[a] -= x;
        expected[b] += x;
        if (r[4] != "transfer " + r[0]) return "bad memo of transfer " + r[0] + ": " + r[4];
        transfers[n] = {r[0], r[1], r[2], r[3], r[4]};
    }
    int64_t total = 0;
    for (const auto& r : Rows(Database, "SELECT id, bal FROM acc", InMemory)) {
        actual[std::stoll(r[0])] = std::stoll(r[1]);
        total += std::stoll(r[1]);
    }
    if (total != accounts * balance) return "bad total " + std::to_string(total);
    if (actual != expected) return "bad balances against the transfers";
    for (const auto& r : Rows(Database, "SELECT n, a, b, x, what FROM arch", InMemory)) {
        const auto it = transfers.find(std::stoll(r[0]));
        if (it == transfers.end() || it->second != r) return "bad archive row " + r[0];
    }
    for (const auto& [table, index] : {std::pair{u"acc", u"acc_id"}, std::pair{u"xfer", u"xfer_n"},
                                       std::pair{u"arch", u"arch_n"}}) {
        const std::string fault = AuditFault(AuditTable(Session, table, index));
        if (!fault.empty()) return "bad " + WideToUtf8(table) + ": " + fault;
    }
    return "ok " + std::to_string(transfers.size());
}

inline int64_t CountTransfers(const AnsiString& Database, int32_t Lo, int32_t Hi) {
    return Scalar(Database, "SELECT COUNT(*) FROM xfer WHERE n >= " + std::to_string(Lo) +
                                " AND n <= " + std::to_string(Hi));
}

// Balance moves between the accounts of the ledger for Millis: each moves x from a to b through
// the one prepared UPDATE in a transaction; a refused one is rolled back (its session goes on).
// -> "ok <commits>" or "err <what>".
// How long a run of moves or sums goes on past its time for its first success, in ms.
inline constexpr int64_t RunPastBound = 120000;

inline std::string BankMoves(const AnsiString& Database, int32_t Accounts, int64_t Millis,
                             uint32_t Seed, bool InMemory = false) {
    std::mt19937 random(Seed);
    TPrepared start(Database, "START TRANSACTION", InMemory);
    TPrepared move(Database, "UPDATE acc SET bal = bal - :x WHERE id = :a", InMemory);
    TPrepared commit(Database, "COMMIT", InMemory);
    TPrepared rollback(Database, "ROLLBACK", InMemory);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Millis);
    int64_t commits = 0;
    // Past Millis only until the first commit (a loaded machine may refuse every try for a
    // while), within a generous bound: the verdict never depends on the machine's speed.
    const auto last = end + std::chrono::milliseconds(RunPastBound);
    while (std::chrono::steady_clock::now() < (commits == 0 ? last : end)) {
        const int32_t a = int32_t(random() % uint32_t(Accounts));
        const int32_t b = (a + 1 + int32_t(random() % uint32_t(Accounts - 1))) % Accounts;
        const int32_t x = 1 + int32_t(random() % 100);
        try {
            start.Exec();
            if (move.Set(u"x", x).Set(u"a", a).Exec() != 1 ||
                move.Set(u"x", -x).Set(u"a", b).Exec() != 1)
                return "err an UPDATE missed its row";
            commit.Exec();
            ++commits;
        } catch (const EQVLException& e) {
            try {
                rollback.Exec();
            } catch (...) {
            }
            if (!Passing(e)) return "err " + std::to_string(e.NativeError()) + " " + e.what();
        }
    }
    return "ok " + std::to_string(commits);
}

// Reads the sum of the balances in a transaction of its own, again and again for Millis ->
// the distinct sums seen, space-separated (a refused read counts for nothing).
inline std::string BankSums(const AnsiString& Database, int64_t Millis, bool InMemory = false) {
    TPrepared start(Database, "START TRANSACTION", InMemory);
    TPrepared commit(Database, "COMMIT", InMemory);
    TPrepared rollback(Database, "ROLLBACK", InMemory);
    TQVLQuery sum(nullptr);
    sum.SetInMemory(InMemory);
    sum.SetDatabaseName(Database);
    sum.SetSQL(u"SELECT SUM(bal), COUNT(*) FROM acc");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Millis);
    std::set<std::string> seen;
    std::string order;
    // As for the moves: past Millis only until the first sum, within the same bound.
    const auto last = end + std::chrono::milliseconds(RunPastBound);
    while (std::chrono::steady_clock::now() < (seen.empty() ? last : end)) {
        try {
            start.Exec();
            sum.Open();
            const std::string s = WideToUtf8(sum.Fields(0)->GetAsWideString()) + ":" +
                                  WideToUtf8(sum.Fields(1)->GetAsWideString());
            sum.Close();
            commit.Exec();
            if (seen.insert(s).second) order += (order.empty() ? "" : " ") + s;
        } catch (const EQVLException& e) {
            try {
                sum.Close();
                rollback.Exec();
            } catch (...) {
            }
            if (!Passing(e)) return "err " + std::to_string(e.NativeError()) + " " + e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return order;
}

} // namespace qvl::sqltest
