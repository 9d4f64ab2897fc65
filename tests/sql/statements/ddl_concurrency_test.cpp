/*
 * Runs DDL statements from two engine sessions on one disk database file at the same time. The
 * first test lets two threads race to create one shared table and then work on tables of their
 * own; the second holds a table open in one session while the fixture's session tries to drop it.
 * Outcomes are read from native error codes, where 0 means success, and then from which tables
 * exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// Two engine sessions on one disk database file, each through a database component of its own.
class DDLConcurrency : public DDLFixture {
protected:
    // Builds a new query for each statement and returns the code instead of storing it in the
    // fixture, so both threads can call it at once.
    static int32_t RunOn(const AnsiString& DatabaseName, const std::u16string& Sql) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(DatabaseName);
            q.SetSQL(Sql);
            q.ExecSQL();
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    }
};

TEST_F(DDLConcurrency, TwoSessionsCreateOneTableAndAlterTheirOwn) {
    const std::string names[2] = {DiskName + "_A", DiskName + "_B"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {Second(names[0]), Second(names[1])};
    std::atomic<int32_t> created{0}, refused{0}, failures{0};
    auto work = [&](int32_t Me) {
        const AnsiString& db = names[Me];
        const std::u16string mine = u"own" + Utf8ToWide(std::to_string(Me));
        const int32_t code = RunOn(db, u"CREATE TABLE same (a INT PRIMARY KEY, b VARCHAR(9))");
        // One thread must get 0 and the other one of the two refusal codes; any other code counts
        // as a failure.
        if (code == 0)
            ++created;
        else if (code == 30247 || code == 30248)
            ++refused;
        else
            ++failures;
        for (int32_t round = 0; round < 10; ++round) {
            const std::u16string steps[] = {
                u"CREATE TABLE " + mine + u" (a INT, b VARCHAR(5) UNIQUE)",
                u"CREATE INDEX i ON " + mine + u" (a DESC)",
                u"ALTER TABLE " + mine + u" ADD (c INT DEFAULT 1)",
                u"ALTER TABLE " + mine + u" RENAME c TO d",
                u"DROP INDEX " + mine + u".i",
                u"DROP TABLE " + mine,
            };
            // Order matters: c must exist before it is renamed, and the final drop frees the name
            // for the next round.
            for (const std::u16string& step : steps)
                if (RunOn(db, step) != 0) ++failures;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(Table(u"same", true)->Exists());
    EXPECT_FALSE(Table(u"own0", true)->Exists());
    for (auto& db : dbs) db->Close();
}

TEST_F(DDLConcurrency, ATableInUseByAnotherSessionIsNotDroppedUnderIt) {
    ASSERT_EQ(Code(u"CREATE TABLE held (a INT)", true), 0);
    const std::string other = DiskName + "_O";
    std::unique_ptr<TQVLDatabase> db = Second(other);
    std::atomic<bool> open{false}, done{false};
    std::thread holder([&] {
        TQVLTable t(nullptr);
        t.SetDatabaseName(other);
        t.SetTableName(u"held");
        t.Open();
        open = true;
        // The wait is bounded, so a DROP that blocks until the table is closed still gets its
        // turn.
        for (int32_t i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t.Close();
    });
    for (int32_t i = 0; i < 2000 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(open.load());
    const int32_t whileHeld = Code(u"DROP TABLE held", true);
    done = true;
    holder.join();
    // Either outcome is accepted, but the code and the table's existence must agree.
    if (whileHeld == 0) {
        EXPECT_FALSE(Table(u"held", true)->Exists());
    } else {
        EXPECT_EQ(whileHeld, 30250);
        EXPECT_TRUE(Table(u"held", true)->Exists());
        EXPECT_EQ(Code(u"DROP TABLE held", true), 0) << LastMessage;
    }
    db->Close();
}

} // namespace
} // namespace qvl::ddltest
