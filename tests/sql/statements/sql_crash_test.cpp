// Crash safety of SQL transactions on a disk database: a second process keeps a ledger through
// SQL (ledger_sql_kit.h) and reports each transfer once its COMMIT has returned; it is killed at
// random moments, killed in the middle of a commit beside another process, loses power, or
// meets a failed sync. The next process finds every reported transfer and none in part, and
// every table and index sound. QVL_CRASH_ROUNDS sets the rounds of the killed writer
// (scripts/crash_loop runs many).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/temp_dir.h"

#define QVL_FILE_HELPER QVL_SQL_HELPER
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::THelperProcess;

constexpr int32_t Accounts = 10;
constexpr int32_t Balance = 1000;

int CrashRounds() {
    const char* rounds = std::getenv("QVL_CRASH_ROUNDS");
    return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 3;
}

// A ledger database in a folder of its own.
struct TLedgerFile {
    testkit::TempDir Dir;
    std::string Name = Dir.File("ledger.qvl");
    TLedgerFile() {
        THelperProcess h;
        EXPECT_EQ(h.Ask("create " + Name), "ok");
        EXPECT_EQ(h.Ask("ledger " + std::to_string(Accounts) + " " + std::to_string(Balance)),
                  "ok");
    }
    // The check of a new process: the number of transfers, or -1 after a failure.
    int64_t Check(int32_t Lo = 0, int32_t Hi = -1) {
        THelperProcess h;
        EXPECT_EQ(h.Ask("open " + Name), "ok");
        const std::string check = h.Ask("check");
        EXPECT_EQ(check.rfind("ok ", 0), 0u) << check;
        if (check.rfind("ok ", 0) != 0) return -1;
        if (Hi >= Lo) {
            EXPECT_EQ(h.Ask("count " + std::to_string(Lo) + " " + std::to_string(Hi)),
                      std::to_string(Hi - Lo + 1))
                << "reported transfers " << Lo << " .. " << Hi << " are not all there";
        }
        return std::stoll(check.substr(3));
    }
};

// The last number among Lines, or Last when there is none.
int32_t LastNumber(const std::vector<std::string>& Lines, int32_t Last) {
    for (const std::string& l : Lines)
        if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) Last = std::stoi(l);
    return Last;
}

// Reads the numbers a transfers run reports until Until says stop, the run answers something
// else (returned in Other), or Millis pass. The last number read, or From - 1.
int32_t ReadReports(THelperProcess& H, int32_t From, const std::function<bool(int32_t)>& Until,
                    std::string& Other, int Millis = 20000) {
    int32_t last = From - 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Millis);
    while (std::chrono::steady_clock::now() < end) {
        if (!H.Ready(100)) continue;
        const std::string line = H.Read();
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            Other = line;
            return last;
        }
        last = std::stoi(line);
        if (Until(last)) return last;
    }
    Other = "timeout";
    return last;
}

// Killed at random moments: every reported transfer is there, at most one more, whole.
TEST(SQLCrash, AKilledLedgerWriterLeavesEveryReportedTransferWhole) {
    TLedgerFile f;
    std::mt19937 random(58);
    int32_t next = 1;
    for (int round = 0, rounds = CrashRounds(); round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        int32_t reported = next - 1;
        {
            THelperProcess h;
            ASSERT_EQ(h.Ask("open " + f.Name), "ok");
            h.Send("transfers " + std::to_string(next) + " " + std::to_string(round % 3) + " " +
                   std::to_string(random()));
            const int32_t stop = next + int32_t(random() % 12);
            std::string other;
            reported = ReadReports(h, next, [&](int32_t n) { return n >= stop; }, other);
            ASSERT_EQ(other, "");
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            reported = LastNumber(h.KillAndDrain(), reported);
        }
        const int64_t total = f.Check(1, reported);
        ASSERT_GE(total, reported);
        ASSERT_LE(total, reported + 1);
        next = int32_t(total) + 1;
    }
}

// File-server mode: two processes run transfers side by side; one is stopped in the middle of
// a write of its commits and killed. The other goes on, and a third finds both whole.
TEST(SQLCrash, AWriterKilledMidCommitLeavesTheOtherProcessGoingOn) {
    for (const int64_t k : {7, 40}) {
        SCOPED_TRACE(testing::Message() << "stopped at write " << k);
        TLedgerFile f;
        THelperProcess a, b;
        ASSERT_EQ(a.Ask("open " + f.Name), "ok");
        ASSERT_EQ(b.Ask("open " + f.Name), "ok");
        ASSERT_EQ(a.Ask("pauseat " + std::to_string(k) + " 1"), "ok");
        a.Send("transfers 1 0 1");
        b.Send("transfers 100001 0 2");
        std::string otherA, otherB;
        const int32_t lastA = ReadReports(a, 1, [](int32_t) { return false; }, otherA);
        ASSERT_EQ(otherA, "paused");
        a.Kill();
        // B commits transfers after A is gone.
        const int32_t seen = ReadReports(b, 100001, [](int32_t) { return true; }, otherB);
        ASSERT_EQ(otherB, "");
        int32_t lastB =
            ReadReports(b, seen + 1, [&](int32_t n) { return n >= seen + 5; }, otherB);
        ASSERT_EQ(otherB, "");
        lastB = LastNumber(b.KillAndDrain(), lastB);
        const int64_t total = f.Check(1, lastA);
        THelperProcess c;
        ASSERT_EQ(c.Ask("open " + f.Name), "ok");
        EXPECT_EQ(c.Ask("count 100001 " + std::to_string(lastB)),
                  std::to_string(lastB - 100000));
        EXPECT_GE(total, lastA + (lastB - 100000));
    }
}

// A power loss at a random write: every transfer whose COMMIT FLUSH returned survives, one
// whose COMMIT returned may be lost, none is torn.
TEST(SQLCrash, PowerLossKeepsEveryFlushedTransfer) {
    std::mt19937 random(5858);
    for (int round = 0, rounds = CrashRounds(); round < rounds; ++round) {
        const int64_t k = 20 + int64_t(random() % 300);
        const double keep = double(random() % 3) / 2; // 0, 0.5 or 1
        SCOPED_TRACE(testing::Message() << "power lost at write " << k << ", keeping " << keep);
        TLedgerFile f;
        THelperProcess h;
        ASSERT_EQ(h.Ask("open " + f.Name), "ok");
        ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + " " + std::to_string(keep)), "ok");
        h.Send("transfers 1 2 " + std::to_string(random()));
        std::string other;
        const int32_t last = ReadReports(h, 1, [](int32_t) { return false; }, other);
        ASSERT_EQ(other, "paused");
        h.Kill();
        // Odd numbers commit with a flush.
        const int32_t flushed = last % 2 == 1 ? last : last - 1;
        const int64_t total = f.Check(1, flushed);
        EXPECT_GE(total, flushed);
        EXPECT_LE(total, last + 1);
    }
}

// A failed sync: the transfer in hand fails. After a failed sync of the database file every
// later change is refused until the database is opened again; a journal's failed sync raises
// before the file is touched and changes go on. No transfer whose COMMIT FLUSH returned is
// lost, and the next open finds the ledger whole.
TEST(SQLCrash, AFailedSyncLosesNoFlushedTransfer) {
    struct TCase {
        int32_t At;       // transfers before the failing one
        const char* Sync; // "d": the next sync of the database file; k: the k-th sync
        bool FileSync;    // whether the failing sync is the file's
    };
    for (const TCase c : {TCase{0, "d", true}, TCase{4, "d", true}, TCase{2, "1", false},
                          TCase{3, "2", false}}) {
        SCOPED_TRACE(testing::Message() << "after " << c.At << " transfers, sync " << c.Sync);
        TLedgerFile f;
        THelperProcess h;
        ASSERT_EQ(h.Ask("open " + f.Name), "ok");
        h.Send("transfers 1 1 7 " + std::to_string(c.At) + " " + c.Sync);
        std::string other;
        const int32_t last = ReadReports(h, 1, [](int32_t) { return false; }, other);
        ASSERT_EQ(last, c.At);
        ASSERT_EQ(other.rfind("err ", 0), 0u) << other;
        EXPECT_EQ(other.find("50204") == std::string::npos, c.FileSync) << other;
        const std::string update = h.Ask("sql UPDATE acc SET bal = bal WHERE id = 0");
        const std::string insert = h.Ask("sql INSERT INTO arch (n) VALUES (-1)");
        if (c.FileSync) {
            EXPECT_NE(update.find("50223"), std::string::npos) << update;
            EXPECT_NE(insert.find("50223"), std::string::npos) << insert;
        } else {
            EXPECT_EQ(update, "ok 1");
            EXPECT_EQ(insert, "ok 1");
            EXPECT_EQ(h.Ask("sql DELETE FROM arch WHERE n = -1"), "ok 1");
        }
        ASSERT_EQ(h.Ask("close"), "ok");
        ASSERT_EQ(h.Ask("open " + f.Name), "ok");
        EXPECT_EQ(h.Ask("sql UPDATE acc SET bal = bal WHERE id = 0"), "ok 1");
        ASSERT_EQ(h.Ask("close"), "ok");
        EXPECT_EQ(f.Check(1, last), last);
    }
}

// A process killed while CREATE INDEX writes leaves the table as it was (every row, no index) or,
// once the commit's writes are through, with the whole index; either way the next process finds
// a sound table and can build the index.
TEST(SQLCrash, AProcessKilledDuringCreateIndexLeavesTheTableAsBeforeOrWhole) {
    testkit::TempDir dir;
    const std::string filled = dir.File("filled.qvl");
    std::string before;
    int64_t writes = 0;
    {
        THelperProcess h;
        ASSERT_EQ(h.Ask("create " + filled), "ok");
        std::string script = "CREATE TABLE t (a INT, b VARCHAR(20)); INSERT INTO t VALUES (1, 'row')";
        for (int32_t step = 1; step < 2048; step *= 2)
            script += "; INSERT INTO t SELECT a + " + std::to_string(step) + ", b FROM t";
        ASSERT_EQ(h.Ask("sql " + script).rfind("ok ", 0), 0u);
        before = h.Ask("audit t -");
        ASSERT_EQ(h.Ask("close"), "ok");
        // How many writes the build makes, on a copy.
        const std::string probe = dir.File("probe.qvl");
        std::filesystem::copy_file(filled, probe);
        ASSERT_EQ(h.Ask("open " + probe), "ok");
        h.Ask("events");
        ASSERT_EQ(h.Ask("sql CREATE INDEX i ON t (a)"), "ok 0");
        const std::string events = h.Ask("events");
        for (size_t at = events.find('W'); at != std::string::npos; at = events.find('W', at + 1))
            ++writes;
        ASSERT_EQ(h.Ask("close"), "ok");
    }
    ASSERT_GT(writes, 3);
    for (const int64_t k : {int64_t{1}, writes / 2, writes - 1}) {
        SCOPED_TRACE(testing::Message() << "killed at write " << k << " of " << writes);
        const std::string name = dir.File("killed" + std::to_string(k) + ".qvl");
        std::filesystem::copy_file(filled, name);
        {
            THelperProcess h;
            ASSERT_EQ(h.Ask("open " + name), "ok");
            ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + " 1"), "ok");
            h.Send("sql CREATE INDEX i ON t (a)");
            ASSERT_TRUE(h.Ready(20000));
            ASSERT_EQ(h.Read(), "paused");
            h.Kill();
        }
        THelperProcess h;
        ASSERT_EQ(h.Ask("open " + name), "ok");
        const std::string after = h.Ask("audit t -");
        const bool asBefore = after == before;
        const bool whole = after == before + "index i sound|";
        EXPECT_TRUE(asBefore || whole) << after.substr(after.rfind('|', after.size() - 2));
        if (k == 1) {
            EXPECT_TRUE(asBefore);
        }
        if (asBefore) {
            ASSERT_EQ(h.Ask("sql CREATE INDEX i ON t (a)"), "ok 0");
        }
        const std::string audit = h.Ask("audit t i");
        EXPECT_NE(audit.find("found 2048|"), std::string::npos);
        EXPECT_NE(audit.find("index i sound|"), std::string::npos);
    }
}

} // namespace
} // namespace qvl
