// Table locks between two processes sharing a database file: what one process holds, the other
// is refused; no rows go and no second writer comes in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::DiskWorld;
using testkit::THelperProcess;

// Table T with Rows rows, open through a shared session of this process.
struct Holder {
    DiskWorld W;
    TQVLLocalSession* S = nullptr;
    TQVLLocalCursor* C = nullptr;
    int32_t Id = -1;

    explicit Holder(int32_t Rows, bool WithIndex = true, uint32_t MaxSessions = 4,
                    TQVLLockParams LockParams = {1000, 1})
        : W(MaxSessions) {
        W.LockParams = LockParams;
        S = &W.NewSession(false);
        C = &W.NewCursor(*S);
        DiskWorld::Create(*C, WithIndex);
        DiskWorld::Open(*C);
        for (int32_t k = 0; k < Rows; ++k)
            EXPECT_EQ(DiskWorld::Insert(*C, {k, "r", std::nullopt}), 0);
        Id = S->GetSessionID();
    }
    TQVLDiskTableData& Table() { return DiskWorld::Table(*C); }
};

// The other process empties, renames or re-creates T while this one holds RW on it: each waits
// for X, is refused, and changes nothing; once RW and the table are let go, each goes through.
TEST(DiskTableProcesses, StructureChangesWaitForTheOtherProcessesLocks) {
    Holder h(5);
    ASSERT_TRUE(h.Table().TryToLockTableRW(h.Id));
    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 100 1").rfind("err", 0), 0u);
    EXPECT_EQ(other.Ask("op empty T"), "err 50242");
    EXPECT_EQ(other.Ask("op rename T T2"), "err 50244");
    EXPECT_EQ(other.Ask("op recreate T"), "err 50243");
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 5u);
    EXPECT_EQ(DiskWorld::Insert(*h.C, {5, "r", std::nullopt}), 0);

    h.Table().TryToUnlockTableRW(h.Id);
    DiskWorld::Release(*h.C);
    EXPECT_EQ(other.Ask("op empty T"), "ok");
    DiskWorld::Open(*h.C);
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 0u);
    DiskWorld::Release(*h.C);
    EXPECT_EQ(other.Ask("op rename T T2"), "ok");
    EXPECT_EQ(other.Ask("op recreate T2"), "ok");
}

// Locks taken while this process holds X reach the lock file when X goes: the other process is
// refused RW and the same record's U, and gets them once they are released. The lock file's
// bytes changed since the table's last journaled step, and the other process, opening and
// locking, still finds every committed row.
TEST(DiskTableProcesses, ModesTakenUnderXStayHeldWhenXGoes) {
    Holder h(3);
    ASSERT_TRUE(h.Table().TryToLockTableX(h.Id));
    ASSERT_TRUE(h.Table().TryToLockTableRW(h.Id));
    const TQVLRecordID record{3, 0};
    ASSERT_TRUE(h.Table().TryToLockRecordU(h.Id, record));
    h.Table().TryToUnlockTableX(h.Id);

    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 100 1").rfind("err", 0), 0u);
    EXPECT_EQ(other.Ask("take T rw"), "0");
    EXPECT_EQ(other.Ask("take T u 3 0"), "0");
    EXPECT_EQ(other.Ask("take T u 3 1"), "1"); // another record is free
    EXPECT_EQ(other.Ask("take T x"), "0");

    h.Table().TryToUnlockTableRW(h.Id);
    h.Table().TryToUnlockRecordU(h.Id, record);
    EXPECT_EQ(other.Ask("take T rw"), "1");
    EXPECT_EQ(other.Ask("take T u 3 0"), "1");
    EXPECT_EQ(other.Ask("drop T"), "ok");
    EXPECT_EQ(other.Ask("check T"), "3 3 3");
}

// A lock one process gives back reaches the other process waiting for it, in both directions:
// the other process waits for RW while this one holds it, and this one (on a thread) waits for a
// record the other process holds. Neither is granted while the holder keeps the lock, and each
// is granted within its wait (20 s; a lost wake-up would show as a refusal).
TEST(DiskTableProcessesConcurrency, AWaiterInAnotherProcessGetsTheLockWhenItIsGivenBack) {
    Holder h(3, true, 4, {20000, 0});
    ASSERT_TRUE(h.Table().TryToLockTableRW(h.Id));
    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 20000 0").rfind("err", 0), 0u);
    other.Send("take T rw");
    EXPECT_FALSE(other.Ready(100));
    h.Table().TryToUnlockTableRW(h.Id);
    EXPECT_EQ(other.Read(), "1");

    ASSERT_EQ(other.Ask("take T u 3 0"), "1");
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = h.Table().TryToLockRecordU(h.Id, {3, 0}) ? 1 : 0; });
    // While the other process holds the record, this process is refused it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(other.Ask("drop T"), "ok");
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    h.Table().TryToUnlockRecordU(h.Id, {3, 0});
}

// Reads of this process on threads of their own meet a write that the other process holds
// through the lock file: none is granted while it holds RW, each is granted once it lets go
// (20 s waits: a lost wake-up shows as a refusal), and while they read on, the other process
// waits for its RW until the last read is given back.
TEST(DiskTableProcessesConcurrency, ReadsWaitForAWriteHeldByTheOtherProcess) {
    Holder h(3, true, 8, {20000, 0});
    std::vector<int32_t> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(h.W.NewSession(false).GetSessionID());
    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 20000 0").rfind("err", 0), 0u);
    ASSERT_EQ(other.Ask("take T rw"), "1");

    std::atomic<int> granted{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int32_t id : readers)
        threads.emplace_back([&, id] {
            for (int round = 0; round < 100000 && (round == 0 || !stop.load()); ++round) {
                if (!h.Table().TryToLockTableS(id, false)) {
                    ++refused;
                    return;
                }
                ++granted;
                std::this_thread::yield();
                h.Table().TryToUnlockTableS(id);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(granted.load(), 0);
    EXPECT_EQ(other.Ask("drop T"), "ok");
    // The other process's write comes after reads were granted again, and waits for them.
    for (int i = 0; i < 20000 && granted.load() < 30; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other.Send("take T rw");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    // The write may be granted in a moment when no read is held: a read asked for after that
    // waits for the write to be given back, so the readers are joined only after it is.
    EXPECT_EQ(other.Read(), "1");
    EXPECT_EQ(other.Ask("drop T"), "ok");
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GE(granted.load(), 30);
}

// A reader in index order keeps its place between reads while another process commits rows
// behind and ahead of it, in the leaf the reader stands on. Nothing in this process saw those
// changes happen: each read still gives the next key the table holds at that moment.
TEST(DiskTableProcesses, IndexReaderFollowsRowsAnotherProcessCommitted) {
    Holder h(0);
    std::set<int32_t> table;
    h.S->StartTransaction();
    for (int32_t k = 10; k <= 1000; k += 10) {
        ASSERT_EQ(DiskWorld::Insert(*h.C, {k, "r", std::nullopt}), 0);
        table.insert(k);
    }
    h.S->Commit(true);
    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 100 1").rfind("err", 0), 0u);
    std::vector<int32_t> seen;
    h.C->SetIndexName(u"IK");
    h.C->InternalFirst();
    for (int32_t guard = 0; guard < 1000 && h.C->GetRecordBuffer(grmNext) == grrOK; ++guard) {
        const int32_t k = std::get<0>(DiskWorld::Current(*h.C));
        if (!seen.empty()) {
            const auto next = table.upper_bound(seen.back());
            ASSERT_NE(next, table.end());
            ASSERT_EQ(k, *next) << "after " << seen.back();
        }
        seen.push_back(k);
        if (k % 200 != 0) continue;
        // Four keys before the reader's and two after it.
        ASSERT_EQ(other.Ask("insert T " + std::to_string(k - 9) + " 4 1"), "ok");
        ASSERT_EQ(other.Ask("insert T " + std::to_string(k + 1) + " 2 1"), "ok");
        for (const int32_t added : {k - 9, k - 8, k - 7, k - 6, k + 1, k + 2})
            table.insert(added);
    }
    EXPECT_EQ(seen.back(), *table.rbegin());
    EXPECT_EQ(seen.size(), 100u + 2u * 5u);
}

// A natural-order scan stands on a row page while another process commits rows into that page's
// free slots between two of its steps: the next step takes the table lock, reads the table's
// state again and shows the new rows, also when the reader steps backwards; inside a
// transaction the first lock reads the state and the scan shows the rows committed before it.
TEST(DiskTableProcesses, ScanShowsRowsAnotherProcessCommittedIntoItsPage) {
    for (const bool backwards : {false, true}) {
        for (const bool inTransaction : {false, true}) {
            SCOPED_TRACE(std::string(backwards ? "backwards" : "forwards") +
                         (inTransaction ? ", in a transaction" : ""));
            Holder h(20);
            THelperProcess other(QVL_DISK_HELPER);
            ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 100 1").rfind("err", 0), 0u);
            // Deleted through this process, so that the slots before the reader's place are free
            // for the other process's rows when it steps backwards.
            const int32_t freed[] = {13, 14, 15};
            if (backwards) {
                for (const int32_t k : freed) {
                    ASSERT_TRUE(DiskWorld::Seek(*h.C, k));
                    h.C->InternalDelete();
                    ASSERT_EQ(h.C->FErrorCode, 0);
                }
            }
            const TQVLGetRecordMode mode = backwards ? grmPrior : grmNext;
            h.C->SetIndexName(u"");
            if (backwards)
                h.C->InternalLast();
            else
                h.C->InternalFirst();
            std::set<int32_t> seen;
            for (int32_t i = 0; i < 3; ++i) {
                ASSERT_EQ(h.C->GetRecordBuffer(mode), grrOK);
                seen.insert(std::get<0>(DiskWorld::Current(*h.C)));
            }
            ASSERT_EQ(other.Ask("insert T 100 3 3"), "ok");
            if (inTransaction) h.S->StartTransaction();
            for (int32_t guard = 0; guard < 100 && h.C->GetRecordBuffer(mode) == grrOK; ++guard)
                seen.insert(std::get<0>(DiskWorld::Current(*h.C)));
            if (inTransaction) h.S->Commit(true);
            for (const int32_t k : {100, 101, 102})
                EXPECT_TRUE(seen.contains(k)) << k;
            EXPECT_EQ(seen.size(), backwards ? 20u : 23u);
        }
    }
}

// Two processes each run 100 transactions that read one row and write its key back plus one. The
// lock on the table serialises them, and each transaction's first read sees what the other
// process committed before it: no increment is lost (without a unique index on the key, which
// would refuse a stale write instead).
TEST(DiskTableProcesses, IncrementsInTransactionsOfTwoProcessesAreAllKept) {
    Holder h(1, false);
    DiskWorld::Release(*h.C);
    THelperProcess a(QVL_DISK_HELPER);
    THelperProcess b(QVL_DISK_HELPER);
    ASSERT_NE(a.Ask("connect " + h.W.Name + " 1").rfind("err", 0), 0u);
    ASSERT_NE(b.Ask("connect " + h.W.Name + " 1").rfind("err", 0), 0u);
    a.Send("incr T 100");
    b.Send("incr T 100");
    EXPECT_EQ(a.Read(), "ok");
    EXPECT_EQ(b.Read(), "ok");
    EXPECT_EQ(a.Ask("rows T"), "1");
    EXPECT_EQ(a.Read(), "200 x72 null");
    DiskWorld::Open(*h.C);
    const std::vector<testkit::DiskRow> rows = DiskWorld::Scan(*h.C);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), 200);
}

// Four processes move amounts between 8 accounts in transactions (each reads both rows and
// writes them back) while a fifth sums every balance in transactions of its own: the total
// never changes, neither at the end nor in any sum the reader sees, and no account is lost.
TEST(DiskTableProcesses, TransfersBetweenAccountsInFourProcessesKeepTheTotal) {
    Holder h(0, true, 8);
    DiskWorld::Release(*h.C);
    std::vector<std::unique_ptr<THelperProcess>> movers;
    for (int i = 0; i < 5; ++i) {
        movers.push_back(std::make_unique<THelperProcess>(QVL_DISK_HELPER));
        const std::string id = movers.back()->Ask("connect " + h.W.Name + " 1");
        ASSERT_NE(id.rfind("err", 0), 0u) << id;
    }
    ASSERT_EQ(movers[0]->Ask("accounts A 8 1000"), "ok");
    for (int i = 0; i < 4; ++i)
        movers[static_cast<size_t>(i)]->Send("transfer A 40 " + std::to_string(i + 1));
    movers[4]->Send("sums A 30");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(movers[static_cast<size_t>(i)]->Read(), "ok") << "process " << i;
    EXPECT_EQ(movers[4]->Read(), "8:8000");
    EXPECT_EQ(movers[4]->Ask("sums A 1"), "8:8000");
}

// A parked cursor (a kept statement between two runs) on a shared file: another process's
// RENAME, its RENAME back and its EMPTY between two runs are each met by the next resume.
TEST(DiskTableProcesses, AParkedCursorMeetsTheOtherProcessesDDL) {
    Holder h(3);
    ASSERT_TRUE(h.C->Park());
    ASSERT_TRUE(h.C->Resume());
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 3u);
    ASSERT_TRUE(h.C->Park());
    THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("lconnect " + h.W.Name + " 100 1").rfind("err", 0), 0u);

    EXPECT_EQ(other.Ask("op rename T T2"), "ok");
    EXPECT_NE(testkit::NativeCodeOf([&] { (void)h.C->Resume(); }), 0);
    EXPECT_EQ(other.Ask("op rename T2 T"), "ok");
    DiskWorld::Release(*h.C);
    DiskWorld::Open(*h.C);
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 3u);
    ASSERT_TRUE(h.C->Park());
    ASSERT_TRUE(h.C->Resume());
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 3u);
    ASSERT_TRUE(h.C->Park());

    EXPECT_EQ(other.Ask("op empty T"), "ok");
    ASSERT_TRUE(h.C->Resume());
    EXPECT_TRUE(DiskWorld::Scan(*h.C).empty());
    EXPECT_EQ(DiskWorld::Insert(*h.C, {9, "r", std::nullopt}), 0);
    EXPECT_EQ(DiskWorld::Scan(*h.C).size(), 1u);
}

} // namespace
} // namespace qvl
