// Crash-safe commits of disk tables: a transaction over two tables with an index, a varchar and
// a BLOB reaches the file whole or not at all, whatever write a crash interrupts, in a process
// that is killed at any moment, and beside a second process sharing the file. The work runs in
// the disk helper process (disk_process_helper.cpp), which the tests kill; a fresh helper then
// opens the file (playing the journal back) and audits both tables and their indexes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "engines/file/disk_page_manager.h"
#include "platform/file.h"
#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

// These tests are of the journal: exclusive opens here commit through it too, as shared ones
// always do (the log of exclusive opens has tests/engines/file/log_test.cpp).
using testkit::TJournalOnly;


using testkit::DiskWorld;
using testkit::ReadFileBytes;
using testkit::THelperProcess;
using testkit::WriteFileBytes;

constexpr int32_t BaseRows = 12;
constexpr int32_t NewRows = 5;

// A database with tables T and U (K with the unique index IK, S varchar, B BLOB) holding
// BaseRows pair rows, closed.
struct PairWorld {
    DiskWorld World;
    PairWorld() {
        {
            TQVLLocalSession& s = World.NewSession(true);
            DiskWorld::Create(World.NewCursor(s, u"T"));
            DiskWorld::Create(World.NewCursor(s, u"U"));
            for (auto& c : World.Cursors)
                DiskWorld::Release(*c);
            World.Cursors.clear();
            World.Sessions.clear();
        }
        THelperProcess h(QVL_DISK_HELPER);
        EXPECT_NE(h.Ask("xconnect " + World.Name), "err");
        EXPECT_EQ(h.Ask("pair 1 " + std::to_string(BaseRows) + " 1"), "ok");
    }
    // Both tables' audits through another process, which opens the file afresh (playing a
    // journal back) and closes it again: "<rows> ok" each when whole. The auditing process
    // stays for the next audit.
    std::pair<std::string, std::string> Audit(bool Exclusive = true) const {
        if (Auditor == nullptr) Auditor = std::make_unique<THelperProcess>(QVL_DISK_HELPER);
        THelperProcess& h = *Auditor;
        const std::string id =
            h.Ask((Exclusive ? "xconnect " : "connect ") + World.Name + (Exclusive ? "" : " 1"));
        std::pair<std::string, std::string> audits{id, id};
        if (id.rfind("err", 0) != 0) audits = {h.Ask("audit T"), h.Ask("audit U")};
        EXPECT_EQ(h.Ask("disconnect"), "ok");
        return audits;
    }
    mutable std::unique_ptr<THelperProcess> Auditor;
};

std::string Rows(int32_t Count) {
    return std::to_string(Count) + " ok";
}

std::string Connect(bool Exclusive, const std::string& Name) {
    return (Exclusive ? "xconnect " : "connect ") + Name + (Exclusive ? "" : " 1");
}

// For every write of a transaction over two tables (its allocations as well as its commit):
// a crash right after it, the write whole or torn, with or without a power loss that keeps
// half of the unsynced writes, leaves both tables with all of the transaction or none of it,
// and every row, index and B-tree sound.
TEST(DiskJournal, ATransactionOverTwoTablesIsWholeAfterACrashAtAnyWrite) {
    const TJournalOnly journalOnly;
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "file-server mode");
        PairWorld w;
        const std::vector<uint8_t> base = ReadFileBytes(w.World.Name);
        const std::string journal = JournalFileNameOf(w.World.Name);
        const std::string work = "pair 100 " + std::to_string(NewRows) + " 0";
        int64_t writes = 0;
        {
            THelperProcess h(QVL_DISK_HELPER);
            ASSERT_NE(h.Ask(Connect(exclusive, w.World.Name)), "err");
            h.Ask("writes");
            ASSERT_EQ(h.Ask(work), "ok");
            writes = std::stoll(h.Ask("writes"));
        }
        ASSERT_GT(writes, 3);
        int whole = 0;
        int none = 0;
        for (int64_t k = 1; k <= writes; ++k) {
            // Every write crashes whole; torn writes and power losses take turns.
            const int variants = exclusive ? 3 : 1 + int(k % 3 == 0);
            for (int variant = 0; variant < variants; ++variant) {
                const int kind = exclusive ? variant : variant * int(k % 2 + 1);
                SCOPED_TRACE(testing::Message() << "write " << k << ", kind " << kind);
                WriteFileBytes(w.World.Name, base);
                std::remove(journal.c_str());
                {
                    THelperProcess h(QVL_DISK_HELPER);
                    ASSERT_NE(h.Ask(Connect(exclusive, w.World.Name)), "err");
                    ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + (kind == 1 ? " 1" : " 0") +
                                    (kind == 2 ? " 0.5" : " 1")),
                              "ok");
                    ASSERT_EQ(h.Ask(work), "paused");
                    h.Kill();
                }
                const auto [t, u] = w.Audit();
                EXPECT_EQ(t, u);
                EXPECT_TRUE(t == Rows(BaseRows) || t == Rows(BaseRows + NewRows)) << t;
                (t == Rows(BaseRows) ? none : whole) += 1;
            }
        }
        EXPECT_GT(whole, 0);
        EXPECT_GT(none, 0);
    }
}

// A range delete of many rows from both tables (rows, varchars, BLOBs and index entries over
// many pages) in one transaction, through the log of an exclusive open and through the
// journal: a crash after any write of it, whole or torn, with or without a power loss, leaves
// every row or none of the deleted ones, and every row, index and B-tree sound.
TEST(DiskLog, ABigRangeDeleteIsWholeAfterACrashAtAnyWrite) {
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "file-server mode");
        PairWorld w;
        {
            THelperProcess h(QVL_DISK_HELPER);
            ASSERT_NE(h.Ask("xconnect " + w.World.Name), "err");
            ASSERT_EQ(h.Ask("pair 100 90 0"), "ok");
        }
        const int32_t all = BaseRows + 90;
        const int32_t left = all - 60;
        const std::vector<uint8_t> base = ReadFileBytes(w.World.Name);
        const std::string journal = JournalFileNameOf(w.World.Name);
        const std::string log = LogFileNameOf(w.World.Name);
        const std::string work = "unpair 120 60 0";
        int64_t writes = 0;
        {
            THelperProcess h(QVL_DISK_HELPER);
            ASSERT_NE(h.Ask(Connect(exclusive, w.World.Name)), "err");
            h.Ask("writes");
            ASSERT_EQ(h.Ask(work), "ok");
            writes = std::stoll(h.Ask("writes"));
        }
        EXPECT_EQ(w.Audit(), std::make_pair(Rows(left), Rows(left)));
        ASSERT_GT(writes, 1);
        int whole = 0;
        int none = 0;
        for (int64_t k = 1; k <= writes; ++k) {
            // Through the journal (many writes) the torn and power-loss cases take turns.
            const int kinds = exclusive ? 3 : 1 + int(k % 2);
            for (int variant = 0; variant < kinds; ++variant) {
                const int kind = exclusive ? variant : variant * int(k % 4 == 1 ? 1 : 2);
                SCOPED_TRACE(testing::Message() << "write " << k << ", kind " << kind);
                WriteFileBytes(w.World.Name, base);
                std::remove(journal.c_str());
                std::remove(log.c_str());
                {
                    THelperProcess h(QVL_DISK_HELPER);
                    ASSERT_NE(h.Ask(Connect(exclusive, w.World.Name)), "err");
                    ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + (kind == 1 ? " 1" : " 0") +
                                    (kind == 2 ? " 0.5" : " 1")),
                              "ok");
                    ASSERT_EQ(h.Ask(work), "paused");
                    h.Kill();
                }
                const auto [t, u] = w.Audit();
                EXPECT_EQ(t, u);
                EXPECT_TRUE(t == Rows(all) || t == Rows(left)) << t;
                (t == Rows(all) ? none : whole) += 1;
            }
        }
        EXPECT_GT(none, 0);
        EXPECT_GT(whole, 0);
    }
}

// A failed write or sync of the commit makes it raise and leaves the file as it was; the
// process goes on and commits the same rows afterwards.
TEST(DiskJournal, AFailedWriteOrSyncOfACommitLeavesTheFileAsBefore) {
    const TJournalOnly journalOnly;
    PairWorld w;
    const std::vector<uint8_t> base = ReadFileBytes(w.World.Name);
    struct TFault {
        const char* Kind;
        int64_t At;
    };
    // The file held exclusively writes nothing before the commit: write 1 is the journal's
    // segment, the next ones the file's blocks; sync 1 the journal's, sync 2 the file's.
    for (const TFault fault : {TFault{"write", 1}, TFault{"write", 2}, TFault{"write", 5},
                               TFault{"sync", 1}, TFault{"sync", 2}}) {
        SCOPED_TRACE(testing::Message() << fault.Kind << " " << fault.At);
        WriteFileBytes(w.World.Name, base);
        THelperProcess h(QVL_DISK_HELPER);
        ASSERT_NE(h.Ask(Connect(true, w.World.Name)), "err");
        ASSERT_EQ(h.Ask("audit T"), Rows(BaseRows)); // the tables are loaded and cached
        ASSERT_EQ(h.Ask(std::string("failat ") + fault.Kind + " " + std::to_string(fault.At)),
                  "ok");
        EXPECT_EQ(h.Ask("pair 100 " + std::to_string(NewRows) + " 1").rfind("err", 0), 0u);
        EXPECT_EQ(ReadFileBytes(w.World.Name), base);
        EXPECT_EQ(h.Ask("audit T"), Rows(BaseRows));
        EXPECT_EQ(h.Ask("audit U"), Rows(BaseRows));
        EXPECT_EQ(h.Ask("pair 100 " + std::to_string(NewRows) + " 1"), "ok");
        EXPECT_EQ(h.Ask("audit T"), Rows(BaseRows + NewRows));
        EXPECT_EQ(h.Ask("audit U"), Rows(BaseRows + NewRows));
    }
}

int CrashRounds() {
    const char* rounds = std::getenv("QVL_CRASH_ROUNDS");
    return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 12;
}

// A process commits one key into both tables per transaction and reports each commit; it is
// killed at some point of a later one (through the log, also of a checkpoint: the limit is low).
// Every reported key is in both tables, no key is in one table only, and both tables and their
// indexes are sound; the next process goes on.
void KillPairWritersInALoop(bool ThroughTheLog) {
    PairWorld w;
    testkit::TCheckpointLimit limit(int64_t(4) << 20);
    std::mt19937 random(ThroughTheLog ? 78 : 77);
    int32_t next = 100;
    const int rounds = CrashRounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const bool exclusive = ThroughTheLog ? round % 3 != 2 : round % 2 == 0;
        if (ThroughTheLog) limit.Set(round % 2 == 0 ? 1 : 65536);
        int32_t reported = next - 1;
        {
            THelperProcess h(QVL_DISK_HELPER);
            ASSERT_NE(h.Ask(Connect(exclusive, w.World.Name)), "err");
            h.Send("pairloop " + std::to_string(next) + (round % 3 == 1 ? " 1" : " 0"));
            const int reports = 1 + int(random() % 12);
            for (int i = 0; i < reports; ++i)
                reported = std::stoi(h.Read());
            if (random() % 2 == 0) ::usleep(useconds_t(random() % 2000));
            h.Kill();
        }
        const auto [t, u] = w.Audit();
        EXPECT_EQ(t, u);
        const int32_t rows = std::stoi(t);
        EXPECT_EQ(t, Rows(rows));
        EXPECT_GE(rows, BaseRows + (reported - 100 + 1));
        next = 100 + (rows - BaseRows);
    }
}

TEST(DiskJournal, AKilledWriterLeavesEveryReportedRowAndNoHalfRow) {
    const TJournalOnly journalOnly;
    KillPairWritersInALoop(false);
}

TEST(DiskLog, AKilledWriterLeavesEveryReportedRowAndNoHalfRow) {
    KillPairWritersInALoop(true);
}

// File-server mode: two processes commit transactions over both tables side by side; one is
// killed in the middle of a commit. The other goes on (the dead one's journal is played back
// before it writes or reads the tables) and sees a whole database, as does a third.
TEST(DiskJournal, AWriterKilledMidCommitLeavesTheOtherProcessAWholeDatabase) {
    const TJournalOnly journalOnly;
    for (const int64_t k : {2, 4}) {
        SCOPED_TRACE(testing::Message() << "killed after write " << k << " of its commit");
        PairWorld w;
        THelperProcess a(QVL_DISK_HELPER);
        THelperProcess b(QVL_DISK_HELPER);
        ASSERT_NE(a.Ask(Connect(false, w.World.Name)), "err");
        ASSERT_NE(b.Ask(Connect(false, w.World.Name)), "err");
        ASSERT_EQ(a.Ask("pair 100 3 0"), "ok");
        ASSERT_EQ(b.Ask("pair 200 3 0"), "ok");
        ASSERT_EQ(a.Ask("pair 300 3 0"), "ok");
        // Key 400 has no BLOB and fits the pages there are: its writes are its commit's.
        ASSERT_EQ(a.Ask("pauseat " + std::to_string(k) + " 0 1"), "ok");
        ASSERT_EQ(a.Ask("pair 400 1 0"), "paused");
        a.Kill();
        EXPECT_EQ(b.Ask("pair 500 3 0"), "ok");
        const std::string t = b.Ask("audit T");
        EXPECT_EQ(b.Ask("audit U"), t);
        EXPECT_TRUE(t == Rows(BaseRows + 12) || t == Rows(BaseRows + 13)) << t;
        b.Send("quit");
        b.Read();
        const auto [t3, u3] = w.Audit(false);
        EXPECT_EQ(t3, t);
        EXPECT_EQ(u3, t);
    }
}

} // namespace
} // namespace qvl
