// Balance transfers through SQL from many sessions at once: four sessions on threads of this
// process and two other processes run `UPDATE acc SET bal = bal - :x WHERE id = :a` twice per
// transaction (ledger_sql_kit.h) while a reader sums the balances in transactions of its own.
// The sum never changes and every reader's total balances. QVL_CONCURRENCY_SECONDS sets how long
// they run (default 3; a minute makes a thorough local run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sql/statements/ddl_kit.h"
#include "tests/sql/statements/ledger_sql_kit.h"

#define QVL_FILE_HELPER QVL_SQL_HELPER
#include "tests/engines/file/file_test_util.h"

namespace qvl::ddltest {
namespace {

constexpr int32_t Accounts = 8;
constexpr int32_t Balance = 1000;

int Seconds() {
    const char* s = std::getenv("QVL_CONCURRENCY_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 3;
}

class SQLTransferConcurrency : public DDLFixture {
protected:
    // A database component with a session of its own on the disk database.
    std::unique_ptr<TQVLDatabase> Session(const std::string& Name) {
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
        db->Open();
        return db;
    }
    std::string Total() {
        return std::to_string(Accounts * Balance) + ":" + std::to_string(Accounts);
    }
};

TEST_F(SQLTransferConcurrency, SessionsOnThreadsAndProcessesKeepTheSum) {
    sqltest::CreateLedger(DiskName, Accounts, Balance);
    const int seconds = Seconds();
    std::vector<std::unique_ptr<TQVLDatabase>> dbs;
    for (int i = 0; i < 5; ++i) dbs.push_back(Session(DiskName + "_T" + std::to_string(i)));
    std::vector<std::string> results(5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            results[size_t(i)] = sqltest::BankMoves(DiskName + "_T" + std::to_string(i), Accounts,
                                                    seconds * 1000, uint32_t(100 + i));
        });
    threads.emplace_back([&] { results[4] = sqltest::BankSums(DiskName + "_T4", seconds * 1000); });
    std::vector<std::unique_ptr<testkit::THelperProcess>> others;
    for (int p = 0; p < 2; ++p) {
        others.push_back(std::make_unique<testkit::THelperProcess>());
        EXPECT_EQ(others.back()->Ask("open " + Dir.File("ddl.qvl")), "ok");
        others.back()->Send("bank " + std::to_string(Accounts) + " " + std::to_string(seconds) +
                            " " + std::to_string(200 + p));
    }
    for (auto& t : threads) t.join();
    int64_t commits = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[size_t(i)].rfind("ok ", 0), 0u) << results[size_t(i)];
        if (results[size_t(i)].rfind("ok ", 0) == 0) commits += std::stoll(results[size_t(i)].substr(3));
    }
    EXPECT_EQ(results[4], Total()) << "a reader saw an unbalanced total";
    for (auto& o : others) {
        const std::string r = o->Read();
        EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
        if (r.rfind("ok ", 0) == 0) commits += std::stoll(r.substr(3));
    }
    EXPECT_GT(commits, 0);
    for (auto& db : dbs) db->Close();
    EXPECT_EQ(sqltest::Scalar(DiskName, "SELECT SUM(bal) FROM acc"), Accounts * Balance);
    EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*Disk->GetHandle(), u"acc", u"acc_id")), "");
}

// A read inside a transaction that waits out the lock wait on a table another process's
// transaction writes is refused with the lock's code and a message that names the lock (never
// as a record that could not be read); outside a transaction the read sees the committed rows;
// once the other process has let go the read inside a transaction runs.
TEST_F(SQLTransferConcurrency, AReadRefusedByAnotherProcessesLockNamesTheLock) {
    ASSERT_EQ(Code(u"CREATE TABLE held (k INT, v INT); INSERT INTO held VALUES (1, 1)", true), 0)
        << LastMessage;
    testkit::THelperProcess other;
    ASSERT_EQ(other.Ask("open " + Dir.File("ddl.qvl")), "ok");
    const AnsiString name = DiskName + "_L";
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetDatabaseName(name);
    db->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
    db->LockParams().SetRetryCount(20); // a short lock wait
    db->Open();
    ASSERT_EQ(other.Ask("sql START TRANSACTION").rfind("ok", 0), 0u);
    ASSERT_EQ(other.Ask("sql DELETE FROM held").rfind("ok", 0), 0u);
    EXPECT_EQ(sqltest::Rows(name, "SELECT k, v FROM held").size(), 1u);
    sqltest::RunSQL(name, "START TRANSACTION");
    int32_t code = 0;
    std::string message;
    try {
        sqltest::Rows(name, "SELECT k, v FROM held");
    } catch (const EQVLException& e) {
        code = e.NativeError();
        message = e.what();
    }
    sqltest::RunSQL(name, "ROLLBACK");
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 10303) << message;
    EXPECT_EQ(message.find("10026"), std::string::npos) << message;
    EXPECT_NE(message.find("cannot lock table"), std::string::npos) << code << " " << message;
    ASSERT_EQ(other.Ask("sql ROLLBACK").rfind("ok", 0), 0u);
    sqltest::RunSQL(name, "START TRANSACTION");
    EXPECT_EQ(sqltest::Rows(name, "SELECT k, v FROM held").size(), 1u);
    sqltest::RunSQL(name, "COMMIT");
    EXPECT_EQ(other.Ask("close"), "ok");
    db->Close();
}

} // namespace
} // namespace qvl::ddltest
