#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/shared_routines.h"
#include "platform/ticks.h"
#include "storage/lock/table_lock_manager.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;

// The lockable table as the lock manager sees it.
struct FakeTable : TQVLTableLockOwner {
    TQVLLockParams Params{40000, 16};
    int32_t TransactionSessionID = -1;
    bool Exclusive = false;
    TQVLLockParams GetLockParams() const override { return Params; }
    int32_t GetTransactionSessionID() const override { return TransactionSessionID; }
    bool GetExclusive() const override { return Exclusive; }
};

// Exposes one grant attempt, so that tests can leave a request waiting without a thread.
struct TestLockManager : TQVLTableLockManager {
    using TQVLTableLockManager::TQVLTableLockManager;
    using TQVLTableLockManager::TryToGrantLock;
};

// Stands in for the table lock file: records every call and refuses when told to.
struct FakeLockFile {
    struct Call {
        char Kind; // 'L' lock, 'U' unlock, 'C' clear wait level
        int32_t SessionID;
        TQVLLockType Mode;
        TQVLRecordID RecordID;
    };
    std::vector<Call> Calls;
    bool Refuse = false;
    bool Raise = false;
    int RefuseMode = -1; // a mode refused whatever Refuse says

    void Attach(TQVLTableLockManager& M) {
        M.SetFileServerCallbacks(
            [this](PQVLSessionLockInfo P) {
                Record('L', P);
                if (Raise) throw std::runtime_error("lock file failed");
                return !Refuse && P->WaitLockType != RefuseMode;
            },
            [this](PQVLSessionLockInfo P) {
                Record('U', P);
                if (Raise) throw std::runtime_error("lock file failed");
                return true;
            },
            [this](PQVLSessionLockInfo P) { Record('C', P); });
    }
    void Record(char Kind, PQVLSessionLockInfo P) {
        Calls.push_back({Kind, P->SessionID, P->WaitLockType, P->LockedRecordID});
    }
    int Count(char Kind, TQVLLockType Mode) const {
        int n = 0;
        for (const Call& c : Calls)
            n += c.Kind == Kind && c.Mode == Mode;
        return n;
    }
};

const TQVLLockParams LongWait{40000, 16}; // 640000 ms: levels of 2510 ms
const TQVLLockParams ShortWait{5, 1};     // 5 ms: for waits whose time-out is tested

struct LockFixture : ::testing::Test {
    FakeTable Table;
    FakeLockFile File; // outlives the manager, whose destructor may still call it
    std::unique_ptr<TestLockManager> M;

    void Make(TQVLLockParams Params, bool FileServer = false) {
        Table.Params = Params;
        M = std::make_unique<TestLockManager>(&Table, FileServer);
    }
    void SetUp() override { Make(LongWait); }
    void TearDown() override { SetTickCountShift(0); }

    bool Lock(int32_t S, TQVLLockType T, bool InTransaction = false) {
        return M->LockTable(S, T, nullptr, InTransaction);
    }
    bool LockU(int32_t S, int32_t Page, uint16_t Item) {
        TQVLRecordID id{Page, Item};
        return M->LockTable(S, ltU, &id, false);
    }
    TQVLSessionLockInfo Info(int32_t S) {
        TQVLSessionLockInfo info{};
        EXPECT_TRUE(M->GetSessionLockInfo(S, info)) << "session " << S;
        return info;
    }
    bool Has(int32_t S) {
        TQVLSessionLockInfo info{};
        return M->GetSessionLockInfo(S, info);
    }
};

TEST(TableLockManagerCreate, NilTableRaisesAndDelaysFollowTheLockParams) {
    auto e = CatchNative([] { TQVLTableLockManager m(nullptr, false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11944);
    EXPECT_NE(std::string(e->what()).find("Nil pointer occured"), std::string::npos);

    struct Case {
        TQVLLockParams Params;
        bool FileServer;
        uint32_t MaxWait, Normal, Short, Min;
    };
    const Case cases[] = {
        {{40000, 16}, false, 640000, 16, 0, 0}, {{40000, 16}, true, 640000, 16, 8, 1},
        {{50, 0}, false, 50, 0, 0, 0},          {{50, 0}, true, 50, 1, 1, 1},
        {{-5, -2}, false, 10, 0, 0, 0},         {{-5, -2}, true, 10, 1, 1, 1},
    };
    for (const Case& c : cases) {
        FakeTable t;
        t.Params = c.Params;
        TQVLTableLockManager m(&t, c.FileServer);
        EXPECT_EQ(m.GetMaxWaitLockTime(), c.MaxWait);
        EXPECT_EQ(m.GetNormalDelay(), c.Normal);
        EXPECT_EQ(m.GetShortDelay(), c.Short);
        EXPECT_EQ(m.GetMinDelay(), c.Min);
        EXPECT_EQ(m.GetFileServer(), c.FileServer);
        const TQVLTableLockInfo info = m.GetTableLockInfo();
        EXPECT_EQ(+info.LockXSessionID, -1);
        EXPECT_EQ(+info.LockIRWSessionID, -1);
        EXPECT_EQ(+info.LockRWSessionID, -1);
    }
}

TEST_F(LockFixture, RetryDelayShrinksAsTheWaitGrows) {
    // 640000 ms: level = elapsed div 2510.
    const uint32_t now = GetTicks();
    EXPECT_EQ(M->GetRetryDelay(now), 2501u);
    EXPECT_EQ(M->GetRetryDelay(now - 300000), 2501u); // level 119
    EXPECT_EQ(M->GetRetryDelay(now - 400000), 16u);   // level 159
    EXPECT_EQ(M->GetRetryDelay(now - 600000), 0u);    // level 239
    EXPECT_EQ(M->GetRetryDelay(now - 700000), 0u);    // past the wait
    Make(LongWait, true);
    EXPECT_EQ(M->GetRetryDelay(GetTicks() - 600000), 1u);
}

TEST_F(LockFixture, CoveredRequestsAreGrantedAndCounted) {
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltRW));
    ASSERT_TRUE(Lock(2, ltIS));
    // Another session could not get S or IRW now, the RW holder can.
    EXPECT_FALSE(M->TryToGrantLock(2, ltS, nullptr));
    M->FinishTransaction(2); // drops the wait that the refused attempt left
    EXPECT_TRUE(Lock(1, ltS));
    EXPECT_TRUE(Lock(1, ltIRW));
    EXPECT_TRUE(Lock(1, ltIRW));
    TQVLSessionLockInfo info = Info(1);
    EXPECT_EQ(+info.NumLocksS, 1u);
    EXPECT_EQ(+info.NumLocksIRW, 2u);
    EXPECT_TRUE(info.LockRW);
    EXPECT_FALSE(info.IsWaiting);
    TQVLTableLockInfo table = M->GetTableLockInfo();
    EXPECT_EQ(+table.LockRWSessionID, 1);
    EXPECT_EQ(+table.LockIRWSessionID, 1);
    EXPECT_EQ(+table.NumLockS, 1u);
    EXPECT_EQ(+table.NumLockIS, 2u);
    EXPECT_EQ(M->GetWaitingCount(), 0);
    // X covers every mode of its holder.
    Make(LongWait);
    ASSERT_TRUE(Lock(3, ltX));
    for (TQVLLockType t : {ltIS, ltS, ltIRW, ltRW})
        EXPECT_TRUE(Lock(3, t)) << int(t);
}

// One attempt of session 2 after session 1 took Held.
TEST(TableLockManagerGrantRule, ConflictsBetweenSessions) {
    struct Case {
        TQVLLockType Held, Requested;
        bool Granted;
    };
    const Case cases[] = {
        {ltX, ltIS, false}, {ltRW, ltS, false},   {ltIRW, ltIRW, false}, {ltRW, ltIRW, false},
        {ltS, ltRW, false}, {ltIRW, ltRW, false}, {ltRW, ltRW, false},   {ltIS, ltX, false},
        {ltX, ltX, false},  {ltS, ltS, true},     {ltIS, ltIS, true},    {ltS, ltIRW, true},
        {ltIRW, ltS, true}, {ltIS, ltRW, true},   {ltX, ltS, true},      {ltX, ltIRW, true},
        {ltU, ltX, true},   {ltIRW, ltIS, true},  {ltU, ltRW, true},
    };
    for (const Case& c : cases) {
        FakeTable t;
        TestLockManager m(&t, false);
        ASSERT_TRUE(m.LockTable(1, c.Held, nullptr, false));
        EXPECT_EQ(m.TryToGrantLock(2, c.Requested, nullptr), c.Granted)
            << "held " << int(c.Held) << " requested " << int(c.Requested);
        EXPECT_EQ(m.GetWaitingCount(), c.Granted ? 0 : 1);
    }
}

TEST_F(LockFixture, ReadWriteWaitsForOtherReaders) {
    ASSERT_TRUE(Lock(1, ltS));
    EXPECT_FALSE(M->TryToGrantLock(2, ltRW, nullptr));
    M->UnlockTable(1, ltS);
    EXPECT_TRUE(M->TryToGrantLock(2, ltRW, nullptr));
    EXPECT_EQ(M->GetWaitingCount(), 0);
    M->UnlockSessionAll(2);
    // A reader may become the writer when nobody else reads.
    ASSERT_TRUE(Lock(3, ltS));
    EXPECT_TRUE(Lock(3, ltRW));
    M->UnlockSessionAll(3);
    ASSERT_TRUE(Lock(3, ltS));
    ASSERT_TRUE(Lock(4, ltS));
    EXPECT_FALSE(M->TryToGrantLock(3, ltRW, nullptr));
}

TEST_F(LockFixture, ReadWriteWaiterIsGrantedWhenTheReaderLeaves) {
    Make({30000, 0}); // bounded wait of 30 s, polled about every 118 ms
    ASSERT_TRUE(Lock(1, ltS));
    std::atomic<int> result{-1};
    std::thread writer([&] { result = Lock(2, ltRW) ? 1 : 0; });
    while (M->GetWaitingCount() == 0)
        Sleep(1);
    EXPECT_EQ(result.load(), -1);
    M->UnlockTable(1, ltS);
    writer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(+M->GetTableLockInfo().LockRWSessionID, 2);
}

// With the usual wait time a refused request sleeps until the end of its wait (640 s). A lock
// given back in this process, or a waiter that leaves, ends the pause at once, also in
// file-server mode.
TEST_F(LockFixture, AWaiterIsWokenWhenALockIsGivenBackOrAWaiterLeaves) {
    using Clock = std::chrono::steady_clock;
    const auto holdX = [](TestLockManager& m) {
        ASSERT_TRUE(m.LockTable(1, ltIS, nullptr, false));
        ASSERT_TRUE(m.LockTable(1, ltX, nullptr, false));
    };
    // Session 4 waits for RW behind session 3's S and has done so for ten levels: it holds back
    // session 2's S, which the grant rule alone would allow.
    const auto olderWaiter = [](TestLockManager& m) {
        ASSERT_TRUE(m.LockTable(3, ltS, nullptr, false));
        ASSERT_TRUE(m.LockTable(4, ltIRW, nullptr, true));
        ASSERT_FALSE(m.TryToLockRWForCommit(4));
        SetTickCountShift(25100);
    };
    struct Case {
        const char* Name;
        bool FileServer;
        std::function<void(TestLockManager&)> Hold;
        TQVLLockType Asked; // by session 2
        std::function<void(TestLockManager&)> GiveBack;
    };
    const Case cases[] = {
        {"unlock", false, holdX, ltIS, [](TestLockManager& m) { m.UnlockTable(1, ltX); }},
        {"release all", false, holdX, ltIS, [](TestLockManager& m) { m.UnlockSessionAll(1); }},
        {"transaction end", false,
         [](TestLockManager& m) { ASSERT_TRUE(m.LockTable(1, ltIRW, nullptr, true)); }, ltIRW,
         [](TestLockManager& m) { m.FinishTransaction(1); }},
        {"record", false,
         [](TestLockManager& m) {
             TQVLRecordID id{7, 1};
             ASSERT_TRUE(m.LockTable(1, ltU, &id, false));
         },
         ltU, [](TestLockManager& m) { m.UnlockTable(1, ltU); }},
        {"record lock moved to another record", false,
         [](TestLockManager& m) {
             TQVLRecordID id{7, 1};
             ASSERT_TRUE(m.LockTable(1, ltU, &id, false));
         },
         ltU,
         [](TestLockManager& m) {
             TQVLRecordID id{7, 2};
             ASSERT_TRUE(m.LockTable(1, ltU, &id, false));
         }},
        {"waiter leaves", false, olderWaiter, ltS,
         [](TestLockManager& m) { m.FinishTransaction(4); }},
        {"file server", true, holdX, ltIS, [](TestLockManager& m) { m.UnlockTable(1, ltX); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetTickCountShift(0);
        Make(LongWait, c.FileServer);
        if (c.FileServer) File.Attach(*M);
        c.Hold(*M);
        if (HasFatalFailure()) return;
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            TQVLRecordID id{7, 1};
            result = M->LockTable(2, c.Asked, &id, false) ? 1 : 0;
        });
        // Into its first long pause.
        TQVLSessionLockInfo info{};
        for (int i = 0; i < 5000 && !(M->GetSessionLockInfo(2, info) && info.IsWaiting); ++i)
            Sleep(1);
        Sleep(20);
        EXPECT_EQ(result.load(), -1);
        const Clock::time_point givenBack = Clock::now();
        c.GiveBack(*M);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_LT(Clock::now() - givenBack, std::chrono::seconds(1));
        EXPECT_EQ(M->GetFileServer(), c.FileServer);
    }
}

TEST_F(LockFixture, RecordLocks) {
    Make(ShortWait);
    ASSERT_TRUE(LockU(1, 7, 3));
    EXPECT_FALSE(LockU(2, 7, 3)); // same record: waits, then gives up
    EXPECT_FALSE(Has(2));
    EXPECT_TRUE(LockU(2, 7, 4)); // another record of the same page
    EXPECT_TRUE(LockU(1, 7, 3)); // again on its own record
    // The table counts the sessions that hold U, so one release per session takes it to 0.
    EXPECT_EQ(+M->GetTableLockInfo().NumLockU, 2u);
    M->UnlockTable(1, ltU);
    EXPECT_TRUE(LockU(3, 7, 3));
    EXPECT_EQ(M->GetWaitingCount(), 0);
    M->UnlockTable(2, ltU);
    M->UnlockTable(3, ltU);
    EXPECT_EQ(+M->GetTableLockInfo().NumLockU, 0u);
    EXPECT_EQ(M->GetSessionLockCount(), 0);
}

// A session holds one record lock: handed another record by a release, it gives back the one
// it held, and an older request for that record is handed it in the same release.
TEST_F(LockFixture, ARecordLockHandedOverGivesTheOldRecordToItsWaiter) {
    ASSERT_TRUE(LockU(1, 7, 1));
    ASSERT_TRUE(LockU(3, 7, 2));
    const auto waitForWaiters = [&](int32_t n) {
        for (int i = 0; i < 5000 && M->GetWaitingCount() < n; ++i)
            Sleep(1);
        return M->GetWaitingCount() == n;
    };
    std::atomic<int> older{-1}, moved{-1};
    std::thread olderRequest([&] { older = LockU(2, 7, 1) ? 1 : 0; });
    ASSERT_TRUE(waitForWaiters(1));
    std::thread move([&] { moved = LockU(1, 7, 2) ? 1 : 0; });
    EXPECT_TRUE(waitForWaiters(2));
    M->UnlockTable(3, ltU);
    for (int i = 0; i < 5000 && (older.load() == -1 || moved.load() == -1); ++i)
        Sleep(1);
    EXPECT_EQ(moved.load(), 1);
    EXPECT_EQ(older.load(), 1) << "the record given back stayed with nobody";
    // Bounded either way: releasing session 1 lets a request still waiting through.
    M->UnlockSessionAll(1);
    olderRequest.join();
    move.join();
    M->UnlockSessionAll(2);
    EXPECT_EQ(M->GetSessionLockCount(), 0);
}

// A lock info freed with its session's last lock (or its given-up wait) is made again for the
// next session: nothing of the last session's locks, record or wait goes with it.
TEST_F(LockFixture, ALockInfoMadeAfterAnotherWasFreedStartsClean) {
    Make(ShortWait);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltRW));
    ASSERT_TRUE(LockU(1, 7, 3));
    EXPECT_FALSE(Lock(2, ltS)); // refused behind RW: its lock info goes with the wait
    EXPECT_FALSE(Has(2));
    M->UnlockSessionAll(1);
    EXPECT_FALSE(Has(1));
    for (const int32_t s : {2, 3, 1}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(Lock(s, ltIS));
        const TQVLSessionLockInfo info = Info(s);
        EXPECT_EQ(info.SessionID, s);
        EXPECT_EQ(info.NumLocksIS, 1u);
        EXPECT_EQ(info.NumLocksS + info.NumLocksIRW, 0u);
        EXPECT_FALSE(info.LockX || info.LockRW || info.LockU || info.IsWaiting);
        EXPECT_TRUE(IsRecordIDEqual(info.LockedRecordID, TQVLRecordID{}));
    }
    // No session holds the record or the write lock of the first one's.
    EXPECT_TRUE(LockU(3, 7, 3));
    EXPECT_TRUE(Lock(2, ltRW));
    for (const int32_t s : {1, 2, 3}) M->UnlockSessionAll(s);
    EXPECT_EQ(M->GetSessionLockCount(), 0);
    const TQVLTableLockInfo table = M->GetTableLockInfo();
    EXPECT_EQ(table.NumLockIS + table.NumLockS + table.NumLockU, 0u);
    EXPECT_EQ(table.LockRWSessionID, -1);
}

TEST_F(LockFixture, FailedRecordWaitKeepsTheRecordAlreadyHeld) {
    Make(ShortWait);
    ASSERT_TRUE(LockU(1, 1, 1));
    ASSERT_TRUE(LockU(2, 2, 2));
    EXPECT_FALSE(LockU(1, 2, 2));
    TQVLSessionLockInfo info = Info(1);
    EXPECT_TRUE(info.LockU);
    EXPECT_EQ(+info.LockedRecordID.PageNo, 1);
    // Session 1 still holds record (1, 1).
    EXPECT_FALSE(LockU(3, 1, 1));
    EXPECT_TRUE(LockU(3, 2, 1));
}

TEST_F(LockFixture, ExclusiveOnlyForTheOnlyOpenSession) {
    Make(ShortWait);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltS));
    ASSERT_TRUE(Lock(2, ltIS));
    EXPECT_FALSE(Lock(1, ltX));
    // The failed wait leaves the grants the session had.
    TQVLSessionLockInfo info = Info(1);
    EXPECT_EQ(+info.NumLocksIS, 1u);
    EXPECT_EQ(+info.NumLocksS, 1u);
    EXPECT_FALSE(info.LockX);
    EXPECT_FALSE(info.IsWaiting);
    EXPECT_EQ(M->GetWaitingCount(), 0);
    M->UnlockTable(2, ltIS);
    EXPECT_FALSE(Has(2));
    EXPECT_TRUE(Lock(1, ltX));
    EXPECT_EQ(+M->GetTableLockInfo().LockXSessionID, 1);
}

TEST_F(LockFixture, EveryGrantNeedsItsRelease) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Lock(1, ltIS));
    M->UnlockTable(1, ltIS);
    M->UnlockTable(1, ltIS);
    EXPECT_EQ(+Info(1).NumLocksIS, 1u);
    M->UnlockTable(1, ltIS);
    EXPECT_FALSE(Has(1));
    EXPECT_EQ(+M->GetTableLockInfo().NumLockIS, 0u);
    // With X held the lock info outlives its IS locks.
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltX));
    M->UnlockTable(2, ltIS);
    EXPECT_TRUE(Info(2).LockX);
    M->UnlockTable(2, ltX);
    EXPECT_FALSE(Has(2));
    M->UnlockTable(9, ltS); // no lock info: nothing
    EXPECT_EQ(M->GetSessionLockCount(), 0);
}

TEST_F(LockFixture, ClosingDoesNotForgetOtherHeldLocks) {
    Make(ShortWait);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltRW));
    M->UnlockTable(1, ltIS);
    // The RW lock is still held and still releasable.
    EXPECT_TRUE(Info(1).LockRW);
    EXPECT_FALSE(Lock(2, ltS));
    M->UnlockTable(1, ltRW);
    EXPECT_FALSE(Has(1));
    EXPECT_TRUE(Lock(2, ltS));
}

TEST_F(LockFixture, TransactionKeepsItsLocks) {
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltS, true));
    ASSERT_TRUE(Lock(1, ltS, true)); // marked: no new grant
    EXPECT_EQ(+Info(1).NumLocksS, 1u);
    TQVLTransactionLockInfo rec{};
    ASSERT_TRUE(M->GetTransactionLockInfo(1, rec));
    EXPECT_TRUE(rec.LockS);
    EXPECT_FALSE(rec.LockIS);
    // Closing the table inside the transaction keeps its IS lock.
    M->UnlockTable(1, ltIS);
    EXPECT_EQ(+Info(1).NumLocksIS, 1u);
    ASSERT_TRUE(M->GetTransactionLockInfo(1, rec));
    EXPECT_TRUE(rec.LockIS);
    M->FinishTransaction(1);
    EXPECT_FALSE(Has(1));
    EXPECT_FALSE(M->GetTransactionLockInfo(1, rec));
    const TQVLTableLockInfo table = M->GetTableLockInfo();
    EXPECT_EQ(+table.NumLockIS, 0u);
    EXPECT_EQ(+table.NumLockS, 0u);
}

TEST_F(LockFixture, ReleasingEverythingForgetsTheTransactionsLocks) {
    Make(ShortWait);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltIRW, true));
    EXPECT_TRUE(M->UnlockSessionAll(1));
    TQVLTransactionLockInfo rec{};
    EXPECT_FALSE(M->GetTransactionLockInfo(1, rec));
    // Another session writes now; the first one's IRW is no longer taken for granted.
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltIRW, true));
    EXPECT_FALSE(Lock(1, ltIRW, true));
    EXPECT_FALSE(M->TryToLockRWForCommit(1));
    M->FinishTransaction(2);
    EXPECT_TRUE(Lock(1, ltIRW, true));
}

TEST_F(LockFixture, ExclusiveReleasedInATransactionKeepsTheTableUntilItsEnd) {
    for (int32_t writer : {1, -1}) {
        Make(LongWait);
        Table.TransactionSessionID = writer;
        ASSERT_TRUE(Lock(1, ltX));
        ASSERT_TRUE(Lock(1, ltS, true)); // starts the transaction record
        M->UnlockTable(1, ltX);
        TQVLSessionLockInfo info = Info(1);
        EXPECT_FALSE(info.LockX);
        EXPECT_EQ(+info.NumLocksIS, 1u);
        TQVLTransactionLockInfo rec{};
        ASSERT_TRUE(M->GetTransactionLockInfo(1, rec));
        EXPECT_TRUE(rec.LockIS);
        if (writer == 1) {
            EXPECT_EQ(+info.NumLocksIRW, 1u);
            EXPECT_TRUE(rec.LockIRW);
        }
        M->FinishTransaction(1);
        EXPECT_FALSE(Has(1)) << writer;
        const TQVLTableLockInfo table = M->GetTableLockInfo();
        EXPECT_EQ(+table.NumLockIS, 0u);
        EXPECT_EQ(+table.NumLockS, 0u);
        EXPECT_EQ(+table.LockIRWSessionID, -1);
        EXPECT_EQ(+table.LockXSessionID, -1);
    }
}

TEST_F(LockFixture, CommitLock) {
    Table.Exclusive = true;
    EXPECT_TRUE(M->TryToLockRWForCommit(1)); // no transaction lock: the table's exclusivity
    Table.Exclusive = false;
    EXPECT_FALSE(M->TryToLockRWForCommit(1));

    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltIRW, true));
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltS));
    EXPECT_FALSE(M->TryToLockRWForCommit(1));
    EXPECT_EQ(M->GetWaitingCount(), 1);        // the commit's wait stays pending
    const uint32_t started = Info(1).WaitTime; // copied out of the packed record
    M->UnlockTable(2, ltS);
    EXPECT_TRUE(M->TryToLockRWForCommit(1));
    EXPECT_EQ(M->GetWaitingCount(), 0);
    TQVLTransactionLockInfo rec{};
    ASSERT_TRUE(M->GetTransactionLockInfo(1, rec));
    EXPECT_TRUE(rec.LockRW);
    EXPECT_EQ(+Info(1).WaitTime, started);
    EXPECT_TRUE(Lock(1, ltRW, true)); // marked
    M->FinishTransaction(1);
    TQVLSessionLockInfo info = Info(1);
    EXPECT_FALSE(info.LockRW);
    EXPECT_EQ(+info.NumLocksIRW, 0u);
    EXPECT_EQ(+info.NumLocksIS, 1u);
    EXPECT_EQ(+M->GetTableLockInfo().LockRWSessionID, -1);

    // A refused commit ends with the transaction: no pending wait is left.
    ASSERT_TRUE(Lock(1, ltIRW, true));
    ASSERT_TRUE(Lock(2, ltS));
    EXPECT_FALSE(M->TryToLockRWForCommit(1));
    M->FinishTransaction(1);
    EXPECT_EQ(M->GetWaitingCount(), 0);
    EXPECT_FALSE(Info(1).IsWaiting);
    EXPECT_EQ(+M->GetTableLockInfo().LockIRWSessionID, -1);
}

// Waiters go in the order in which they began to wait, at once and not only once a wait level
// has passed: a newer request that conflicts with an older waiting one is held back, unless it
// upgrades a lock its session holds, or it cannot be what keeps the older one waiting.
TEST_F(LockFixture, EarlierWaiterGoesFirst) {
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltS));
    ASSERT_TRUE(Lock(3, ltIS));
    ASSERT_TRUE(Lock(3, ltS));
    // Session 1 begins to wait for RW; at once session 3 lets go of S.
    EXPECT_FALSE(M->TryToGrantLock(1, ltRW, nullptr));
    M->UnlockTable(3, ltS);
    // IRW and S by sessions without S grants are held back by the older RW waiter ...
    EXPECT_FALSE(M->TryToGrantLock(4, ltIRW, nullptr));
    EXPECT_FALSE(M->TryToGrantLock(3, ltS, nullptr));
    // ... IRW by a session that holds S grants is not ...
    EXPECT_TRUE(M->TryToGrantLock(2, ltIRW, nullptr));
    M->UnlockTable(2, ltIRW);
    // ... nor a request that cannot be what keeps the waiter waiting.
    EXPECT_TRUE(M->TryToGrantLock(5, ltIS, nullptr));
    // Once the older request is granted (session 2 lets go of S), the newer ones go in turn.
    M->UnlockTable(2, ltS);
    EXPECT_TRUE(M->TryToGrantLock(1, ltRW, nullptr));
    EXPECT_FALSE(M->TryToGrantLock(4, ltIRW, nullptr)); // RW is held now
    M->UnlockTable(1, ltRW);
    EXPECT_TRUE(M->TryToGrantLock(4, ltIRW, nullptr));
}

// A transaction's IRW lets reads through: a read does not queue behind a write that the
// transaction keeps waiting, while a second transaction's IRW does. The transaction's own commit
// RW holds reads back.
TEST_F(LockFixture, ReadsPassAWriteThatAnotherTransactionKeepsWaiting) {
    for (int32_t s = 1; s <= 5; ++s) ASSERT_TRUE(Lock(s, ltIS));
    ASSERT_TRUE(Lock(1, ltIRW, true));
    EXPECT_FALSE(M->TryToGrantLock(2, ltRW, nullptr)); // an autocommit write waits
    EXPECT_TRUE(M->TryToGrantLock(3, ltS, nullptr));
    M->UnlockTable(3, ltS);
    EXPECT_FALSE(M->TryToGrantLock(4, ltIRW, nullptr)); // behind the write
    // The transaction ends: the write goes before the second transaction and new reads.
    M->FinishTransaction(1);
    EXPECT_FALSE(M->TryToGrantLock(4, ltIRW, nullptr));
    EXPECT_FALSE(M->TryToGrantLock(3, ltS, nullptr));
    EXPECT_TRUE(M->TryToGrantLock(2, ltRW, nullptr));
    M->UnlockTable(2, ltRW);
    EXPECT_TRUE(M->TryToGrantLock(4, ltIRW, nullptr));
    M->UnlockTable(4, ltIRW);
    // A reader holding S keeps the commit waiting; newer reads queue behind the commit.
    M->FinishTransaction(3); // session 3 gives up its pending read
    ASSERT_TRUE(Lock(1, ltIRW, true));
    ASSERT_TRUE(Lock(5, ltS));
    EXPECT_FALSE(M->TryToLockRWForCommit(1));
    EXPECT_FALSE(M->TryToGrantLock(3, ltS, nullptr));
    M->UnlockTable(5, ltS);
    EXPECT_TRUE(M->TryToLockRWForCommit(1));
}

TEST_F(LockFixture, WaitAcrossTheTickWrapEnds) {
    Make({20, 0});
    ASSERT_TRUE(Lock(1, ltIS));
    SetTickCountShift(0u - GetTickCount() - 10u);
    EXPECT_FALSE(Lock(2, ltX));
    EXPECT_LT(GetTickCount(), 1000u); // the counter wrapped during the wait
    EXPECT_FALSE(Has(2));
}

TEST_F(LockFixture, FileServerTakesGrantsInTheLockFile) {
    Make(ShortWait, true);
    FakeLockFile& file = File;
    file.Attach(*M);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltS));
    ASSERT_TRUE(Lock(1, ltS)); // covered: not asked again
    ASSERT_TRUE(LockU(1, 9, 2));
    ASSERT_EQ(file.Calls.size(), 3u);
    EXPECT_EQ(+file.Calls[2].Kind, 'L');
    EXPECT_EQ(+file.Calls[2].Mode, ltU);
    EXPECT_EQ(+file.Calls[2].SessionID, 1);
    EXPECT_EQ(+file.Calls[2].RecordID.PageNo, 9);
    EXPECT_EQ(+file.Calls[2].RecordID.PageItemNo, 2);

    // Another process holds the lock: refused after the wait, the wait level is cleared.
    file.Refuse = true;
    EXPECT_FALSE(Lock(1, ltIRW));
    EXPECT_GE(file.Count('L', ltIRW), 1);
    EXPECT_EQ(file.Count('C', ltIRW), 1);
    EXPECT_EQ(+Info(1).NumLocksS, 2u);
    EXPECT_FALSE(Lock(2, ltIS));
    EXPECT_EQ(file.Count('C', ltIS), 1);
    EXPECT_FALSE(Has(2));
    file.Refuse = false;

    // The lock file's S lock goes with the last S grant.
    M->UnlockTable(1, ltS);
    EXPECT_EQ(file.Count('U', ltS), 0);
    M->UnlockTable(1, ltS);
    EXPECT_EQ(file.Count('U', ltS), 1);
    M->UnlockTable(1, ltU);
    ASSERT_EQ(file.Count('U', ltU), 1);
    EXPECT_EQ(+file.Calls.back().RecordID.PageNo, 9);
    EXPECT_TRUE(M->GetFileServer());
}

// Modes granted while the session holds X take no byte of the lock file; before X goes they
// must, or another process would be granted them too.
TEST_F(LockFixture, FileServerReleasingXHandsTheModesTakenUnderItToTheLockFile) {
    Make(ShortWait, true);
    FakeLockFile& file = File;
    file.Attach(*M);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltX));
    ASSERT_TRUE(Lock(1, ltS));
    ASSERT_TRUE(Lock(1, ltRW));
    ASSERT_TRUE(LockU(1, 7, 3));
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_EQ(file.Calls.size(), 2u); // IS and X only

    // The lock file refuses RW: the S byte taken for the hand-over goes back, X stays.
    file.RefuseMode = ltRW;
    M->UnlockTable(1, ltX);
    EXPECT_TRUE(Info(1).LockX);
    EXPECT_EQ(file.Count('L', ltS), 1);
    EXPECT_EQ(file.Count('U', ltS), 1);
    EXPECT_EQ(file.Count('L', ltU), 0);
    EXPECT_EQ(file.Count('U', ltX), 0);
    EXPECT_EQ(+M->GetTableLockInfo().LockXSessionID, 1);

    file.RefuseMode = -1;
    file.Calls.clear();
    M->UnlockTable(1, ltX);
    EXPECT_FALSE(Info(1).LockX);
    ASSERT_EQ(file.Calls.size(), 4u);
    EXPECT_EQ(file.Count('L', ltS), 1);
    EXPECT_EQ(file.Count('L', ltRW), 1);
    ASSERT_EQ(file.Count('L', ltU), 1);
    EXPECT_EQ(+file.Calls[2].RecordID.PageNo, 7);
    EXPECT_EQ(+file.Calls[2].RecordID.PageItemNo, 3);
    EXPECT_EQ(+file.Calls[3].Kind, 'U'); // X goes last
    EXPECT_EQ(+file.Calls[3].Mode, ltX);
    EXPECT_EQ(file.Count('L', ltIS), 0); // its byte was held since before X

    // Each mode now gives its byte back with its last grant.
    M->UnlockTable(1, ltRW);
    EXPECT_EQ(file.Count('U', ltRW), 1);
    EXPECT_TRUE(M->UnlockSessionAll(1));
    for (TQVLLockType t : {ltIS, ltS, ltU})
        EXPECT_EQ(file.Count('U', t), 1) << int(t);
}

TEST_F(LockFixture, FileServerSeesTheModeAskedForWhileACommitWaits) {
    Make(LongWait, true);
    FakeLockFile& file = File;
    file.Attach(*M);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltIRW, true));
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltS));
    EXPECT_FALSE(M->TryToLockRWForCommit(1)); // refused in this process: pending
    ASSERT_TRUE(LockU(1, 3, 5));
    EXPECT_EQ(+file.Calls.back().Kind, 'L');
    EXPECT_EQ(+file.Calls.back().Mode, ltU);
    EXPECT_EQ(+file.Calls.back().RecordID.PageNo, 3);
    EXPECT_EQ(file.Count('C', ltRW), 1); // the replaced request's wait level
    EXPECT_EQ(M->GetWaitingCount(), 0);
}

TEST_F(LockFixture, FileServerReleaseAllUnlocksEveryMode) {
    Make(LongWait, true);
    FakeLockFile& file = File;
    file.Attach(*M);
    ASSERT_TRUE(Lock(1, ltIS));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Lock(1, ltS));
    ASSERT_TRUE(Lock(1, ltIRW));
    ASSERT_TRUE(LockU(1, 4, 4));
    ASSERT_TRUE(Lock(2, ltIS));
    EXPECT_TRUE(M->UnlockSessionAll(1));
    EXPECT_FALSE(M->UnlockSessionAll(1));
    for (TQVLLockType t : {ltIS, ltS, ltIRW, ltU})
        EXPECT_EQ(file.Count('U', t), 1) << int(t);
    // The destructor releases what is left.
    M.reset();
    EXPECT_EQ(file.Count('U', ltIS), 2);
}

TEST_F(LockFixture, FileServerFailuresLeaveNoPendingWait) {
    Make(LongWait, true);
    FakeLockFile& file = File;
    file.Attach(*M);
    ASSERT_TRUE(Lock(1, ltIS));
    ASSERT_TRUE(Lock(1, ltRW));
    file.Raise = true;
    EXPECT_THROW(Lock(2, ltIS), std::runtime_error);
    EXPECT_FALSE(Has(2));
    EXPECT_EQ(M->GetWaitingCount(), 0);
    // A failing unlock still releases the lock in this process.
    M->UnlockTable(1, ltRW);
    EXPECT_FALSE(Info(1).LockRW);
    EXPECT_EQ(+M->GetTableLockInfo().LockRWSessionID, -1);
}

// A waiter kept from running past the end of its wait (here: its first attempt at the lock
// file takes longer than the whole wait) tries once more before it gives up, and gets the lock
// that is free by then.
TEST_F(LockFixture, AWaitThatOverrunsItsTimeTriesOnceMore) {
    Make(ShortWait, true);
    int attempts = 0;
    M->SetFileServerCallbacks(
        [&](PQVLSessionLockInfo) {
            if (++attempts > 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return false;
        },
        [](PQVLSessionLockInfo) { return true; }, [](PQVLSessionLockInfo) {});
    EXPECT_TRUE(Lock(1, ltS));
    EXPECT_EQ(attempts, 2);
    // A lock that stays refused is still refused once the wait is over.
    ASSERT_TRUE(Lock(2, ltIS));
    ASSERT_TRUE(Lock(2, ltX));
    M->SetFileServerCallbacks([](PQVLSessionLockInfo) { return true; },
                              [](PQVLSessionLockInfo) { return true; },
                              [](PQVLSessionLockInfo) {});
    EXPECT_FALSE(Lock(3, ltIS));
    EXPECT_EQ(M->GetWaitingCount(), 0);
}

TEST_F(LockFixture, FileServerWithoutCallbacksFallsBackToInProcess) {
    Make(LongWait, true);
    EXPECT_TRUE(Lock(1, ltIS));
    EXPECT_FALSE(M->GetFileServer());
    EXPECT_TRUE(Lock(2, ltIS));
    M->UnlockTable(1, ltIS);
    EXPECT_FALSE(Has(1));
}

TEST_F(LockFixture, ReadersAndWritersNeverOverlapUnderLoad) {
    Make({2560, 0});
    std::atomic<int> readers{0}, writers{0}, violations{0};
    std::vector<std::thread> threads;
    for (int32_t s = 1; s <= 4; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < 40; ++i) {
                const bool write = (i + s) % 3 == 0;
                if (!M->LockTable(s, write ? ltRW : ltS, nullptr, false)) continue;
                std::atomic<int>& mine = write ? writers : readers;
                if (++mine > 1 && write) ++violations;
                if (write ? readers.load() > 0 : writers.load() > 0) ++violations;
                std::this_thread::yield();
                --mine;
                M->UnlockTable(s, write ? ltRW : ltS);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(M->GetSessionLockCount(), 0);
    EXPECT_EQ(M->GetWaitingCount(), 0);
    const TQVLTableLockInfo table = M->GetTableLockInfo();
    EXPECT_EQ(+table.NumLockS, 0u);
    EXPECT_EQ(+table.LockRWSessionID, -1);
}

// What the sessions of a concurrent test hold as they saw it: a grant is added after LockTable
// returned it and removed before the call that releases it, so it never claims more than the
// manager holds, and two conflicting entries mean two conflicting grants at once.
class HeldLocks {
public:
    void Add(int32_t S, TQVLLockType T, int32_t Record = -1) {
        std::lock_guard<std::mutex> g(FMutex);
        for (const auto& [other, held] : FSessions)
            if (other != S && Conflicts(T, Record, held)) ++FViolations;
        Held& mine = FSessions[S];
        ++mine.Count[T];
        if (T == ltU) mine.Record = Record;
    }
    void Remove(int32_t S, TQVLLockType T) {
        std::lock_guard<std::mutex> g(FMutex);
        Held& mine = FSessions[S];
        if (mine.Count[T] > 0) --mine.Count[T];
    }
    // Drops every grant of the session (its transaction ends).
    void Clear(int32_t S) {
        std::lock_guard<std::mutex> g(FMutex);
        FSessions.erase(S);
    }
    int Violations() {
        std::lock_guard<std::mutex> g(FMutex);
        return FViolations;
    }

private:
    struct Held {
        std::map<TQVLLockType, int> Count;
        int32_t Record = -1;
        bool Has(TQVLLockType T) const {
            auto it = Count.find(T);
            return it != Count.end() && it->second > 0;
        }
    };
    // The conflicts between a request and what another session holds.
    static bool Conflicts(TQVLLockType T, int32_t Record, const Held& O) {
        switch (T) {
        case ltIS:
            return O.Has(ltX);
        case ltS:
            return O.Has(ltRW);
        case ltIRW:
            return O.Has(ltIRW) || O.Has(ltRW);
        case ltRW:
            return O.Has(ltS) || O.Has(ltIRW) || O.Has(ltRW);
        case ltX:
            return O.Has(ltIS) || O.Has(ltX);
        case ltU:
            return O.Has(ltU) && O.Record == Record;
        }
        return false;
    }

    std::mutex FMutex;
    std::map<int32_t, Held> FSessions;
    int FViolations = 0;
};

// One session of a concurrent test: it opens the table (IS, or X for an exclusive open), reads,
// writes, probes and edits records with and without a transaction, commits or rolls back, and
// closes, in an order drawn from its own seed. Refusals are fine; the checks are on the grants.
struct SessionRun {
    TQVLTableLockManager& M;
    HeldLocks& Held;
    int32_t S;
    uint32_t Seed;

    uint32_t Next() {
        Seed = Seed * 1103515245u + 12345u;
        return (Seed >> 16) & 0x7FFF;
    }
    bool Lock(TQVLLockType T, const TQVLRecordID* Record, bool InTransaction) {
        return M.LockTable(S, T, Record, InTransaction);
    }
    void Release(TQVLLockType T) {
        std::this_thread::yield(); // let the other sessions run while the lock is held
        Held.Remove(S, T);
        M.UnlockTable(S, T);
    }
    void Round() {
        const bool exclusive = Next() % 8 == 0;
        const TQVLLockType open = exclusive ? ltX : ltIS;
        if (!Lock(open, nullptr, false)) return;
        Held.Add(S, open);
        const bool inTransaction = Next() % 2 == 0;
        bool transactionIRW = false;
        bool closed = false;
        for (int op = 0; op < 3; ++op) {
            switch (Next() % 6) {
            case 0: // read
                if (inTransaction) {
                    if (Lock(ltS, nullptr, true)) Held.Add(S, ltS);
                } else if (Lock(ltS, nullptr, false)) {
                    Held.Add(S, ltS);
                    Release(ltS);
                }
                break;
            case 1: // write
                if (inTransaction) {
                    if (Lock(ltIRW, nullptr, true)) {
                        Held.Add(S, ltIRW);
                        transactionIRW = true;
                    }
                } else if (Lock(ltRW, nullptr, false)) {
                    Held.Add(S, ltRW);
                    Release(ltRW);
                }
                break;
            case 2: // the probe before an edit outside a transaction
                if (Lock(ltIRW, nullptr, false)) {
                    Held.Add(S, ltIRW);
                    Release(ltIRW);
                }
                break;
            case 3: { // edit a record, sometimes locking it again before the update
                const int32_t record = static_cast<int32_t>(Next() % 3);
                TQVLRecordID id{record, 1};
                if (!Lock(ltU, &id, false)) break;
                Held.Add(S, ltU, record);
                if (Next() % 3 == 0 && Lock(ltU, &id, false)) Held.Add(S, ltU, record);
                Held.Remove(S, ltU);
                Held.Remove(S, ltU);
                M.UnlockTable(S, ltU);
                break;
            }
            case 4: // a nested open and close of the same table
                if (Lock(ltIS, nullptr, false)) {
                    Held.Add(S, ltIS);
                    Release(ltIS);
                }
                break;
            case 5: // now and then every lock of the session goes at once, then a rollback
                if (Next() % 4 != 0) break;
                Held.Clear(S);
                M.UnlockSessionAll(S);
                if (inTransaction) M.FinishTransaction(S);
                return;
            }
        }
        if (inTransaction && Next() % 2 == 0) {
            // Closing inside the transaction: the locks stay until it ends.
            Held.Remove(S, open);
            M.UnlockTable(S, open);
            closed = true;
        }
        if (inTransaction) {
            if (transactionIRW && Next() % 2 == 0) {
                // Commit: a bounded number of attempts without sleeping.
                for (int i = 0; i < 200; ++i) {
                    if (M.TryToLockRWForCommit(S)) {
                        Held.Add(S, ltRW);
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            Held.Clear(S);
            M.FinishTransaction(S);
            if (!closed) Held.Add(S, open); // still open
        }
        if (!closed) Release(open);
    }
};

// Runs Sessions threads of Rounds rounds each, all starting together.
void RunSessions(TQVLTableLockManager& M, HeldLocks& Held, int32_t Sessions, int Rounds) {
    std::latch start(Sessions);
    std::vector<std::thread> threads;
    for (int32_t s = 1; s <= Sessions; ++s)
        threads.emplace_back([&, s] {
            SessionRun run{M, Held, s, static_cast<uint32_t>(s) * 7919u};
            start.arrive_and_wait();
            for (int i = 0; i < Rounds; ++i)
                run.Round();
            // Every session ends with nothing registered.
            TQVLSessionLockInfo info{};
            TQVLTransactionLockInfo rec{};
            EXPECT_FALSE(M.GetSessionLockInfo(s, info)) << "session " << s;
            EXPECT_FALSE(M.GetTransactionLockInfo(s, rec)) << "session " << s;
        });
    for (auto& t : threads)
        t.join();
}

void ExpectNothingLeft(const TQVLTableLockManager& M) {
    EXPECT_EQ(M.GetSessionLockCount(), 0);
    EXPECT_EQ(M.GetWaitingCount(), 0);
    const TQVLTableLockInfo table = M.GetTableLockInfo();
    EXPECT_EQ(+table.LockXSessionID, -1);
    EXPECT_EQ(+table.LockIRWSessionID, -1);
    EXPECT_EQ(+table.LockRWSessionID, -1);
    EXPECT_EQ(+table.NumLockIS, 0u);
    EXPECT_EQ(+table.NumLockS, 0u);
    EXPECT_EQ(+table.NumLockU, 0u);
}

// S and IS grants of sessions that meet no RW or X are counted apart from the lock infos; they
// still count for every request that conflicts with them, for the getters, and for release-all
// and the end of a transaction. More sessions read than the separate counts have room for.
TEST(TableLockManagerSharedGrants, CountForEveryConflictAndRelease) {
    FakeTable table;
    table.Params = ShortWait;
    TQVLTableLockManager m(&table, false);
    constexpr int32_t Readers = 100;
    constexpr int32_t Writer = Readers + 1;
    for (int32_t s = 1; s <= Readers; ++s)
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(m.LockTable(s, ltIS, nullptr, false));
            ASSERT_TRUE(m.LockTable(s, ltS, nullptr, false));
        }
    // A transaction's read is kept to its end.
    ASSERT_TRUE(m.LockTable(3, ltS, nullptr, true));
    TQVLTableLockInfo info = m.GetTableLockInfo();
    EXPECT_EQ(+info.NumLockS, 2u * Readers + 1);
    EXPECT_EQ(+info.NumLockIS, 2u * Readers);
    EXPECT_EQ(m.GetSessionLockCount(), Readers);
    TQVLSessionLockInfo session{};
    ASSERT_TRUE(m.GetSessionLockInfo(7, session));
    EXPECT_EQ(+session.NumLocksS, 2u);
    EXPECT_EQ(+session.NumLocksIS, 2u);
    EXPECT_FALSE(session.IsWaiting);

    EXPECT_FALSE(m.LockTable(Writer, ltRW, nullptr, false));
    ASSERT_TRUE(m.LockTable(Writer, ltIS, nullptr, false));
    EXPECT_FALSE(m.LockTable(Writer, ltX, nullptr, false));
    EXPECT_TRUE(m.UnlockSessionAll(Writer));
    // The readers leave every way there is, all but the last one.
    for (int32_t s = 1; s < Readers; ++s) {
        switch (s % 3) {
        case 0:
            EXPECT_TRUE(m.UnlockSessionAll(s)) << "session " << s;
            m.FinishTransaction(s);
            break;
        case 1:
            for (int i = 0; i < 2; ++i) {
                m.UnlockTable(s, ltS);
                m.UnlockTable(s, ltIS);
            }
            break;
        case 2:
            // Closing inside a transaction keeps the last IS to the transaction's end.
            ASSERT_TRUE(m.LockTable(s, ltIS, nullptr, true));
            for (int i = 0; i < 2; ++i) {
                m.UnlockTable(s, ltS);
                m.UnlockTable(s, ltIS);
            }
            ASSERT_TRUE(m.GetSessionLockInfo(s, session)) << "session " << s;
            EXPECT_EQ(+session.NumLocksIS, 1u);
            EXPECT_EQ(+session.NumLocksS, 0u);
            m.FinishTransaction(s);
            break;
        }
        EXPECT_FALSE(m.GetSessionLockInfo(s, session)) << "session " << s;
        if (s == 3) {
            EXPECT_FALSE(m.UnlockSessionAll(s));
        }
    }
    info = m.GetTableLockInfo();
    EXPECT_EQ(+info.NumLockS, 2u);
    EXPECT_EQ(+info.NumLockIS, 2u);
    // The last reader is alone: it may write, and then have the table to itself.
    EXPECT_TRUE(m.LockTable(Readers, ltRW, nullptr, false));
    EXPECT_TRUE(m.LockTable(Readers, ltX, nullptr, false));
    EXPECT_FALSE(m.LockTable(Writer, ltS, nullptr, false)) << "RW is held";
    EXPECT_TRUE(m.UnlockSessionAll(Readers));
    m.UnlockSessionAll(Writer);
    ExpectNothingLeft(m);
    // Reads go on as before once the writer is gone.
    ASSERT_TRUE(m.LockTable(1, ltS, nullptr, false));
    ASSERT_TRUE(m.LockTable(2, ltS, nullptr, false));
    EXPECT_FALSE(m.LockTable(Writer, ltRW, nullptr, false));
    m.UnlockTable(1, ltS);
    m.UnlockTable(2, ltS);
    EXPECT_TRUE(m.LockTable(Writer, ltRW, nullptr, false));
    m.UnlockTable(Writer, ltRW);
    ExpectNothingLeft(m);
}

// A session that writes statement after statement takes IS beside its RW: such IS grants are
// counted apart from the lock infos while RW is held, and still count for X, for the getters,
// for a transaction's last IS and for release-all; S grants still meet the RW.
TEST(TableLockManagerSharedGrants, IntentGrantsBesideAWriterCountForEveryConflict) {
    FakeTable table;
    table.Params = ShortWait;
    TQVLTableLockManager m(&table, false);
    constexpr int32_t Writer = 1, Reader = 2, Exclusive = 3, InTransaction = 4;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(m.LockTable(Writer, ltIS, nullptr, false));
        ASSERT_TRUE(m.LockTable(Writer, ltRW, nullptr, false));
        m.UnlockTable(Writer, ltRW);
        m.UnlockTable(Writer, ltIS);
    }
    ExpectNothingLeft(m);
    ASSERT_TRUE(m.LockTable(Writer, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(Writer, ltRW, nullptr, false));
    ASSERT_TRUE(m.LockTable(Reader, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(Reader, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(InTransaction, ltIS, nullptr, true));
    EXPECT_FALSE(m.LockTable(Reader, ltS, nullptr, false)) << "RW is held";
    EXPECT_FALSE(m.LockTable(Exclusive, ltX, nullptr, false)) << "IS is held";
    TQVLTableLockInfo info = m.GetTableLockInfo();
    EXPECT_EQ(+info.NumLockIS, 4u);
    EXPECT_EQ(+info.NumLockS, 0u);
    EXPECT_EQ(+info.LockRWSessionID, Writer);
    TQVLSessionLockInfo session{};
    ASSERT_TRUE(m.GetSessionLockInfo(Reader, session));
    EXPECT_EQ(+session.NumLocksIS, 2u);
    // Closing inside a transaction keeps the last IS to the transaction's end.
    m.UnlockTable(InTransaction, ltIS);
    ASSERT_TRUE(m.GetSessionLockInfo(InTransaction, session));
    EXPECT_EQ(+session.NumLocksIS, 1u);
    m.FinishTransaction(InTransaction);
    EXPECT_FALSE(m.GetSessionLockInfo(InTransaction, session));
    m.UnlockTable(Writer, ltRW);
    ASSERT_TRUE(m.LockTable(Reader, ltS, nullptr, false)) << "RW is given back";
    EXPECT_FALSE(m.LockTable(Writer, ltRW, nullptr, false)) << "S is held";
    m.UnlockTable(Reader, ltS);
    EXPECT_TRUE(m.UnlockSessionAll(Reader));
    EXPECT_FALSE(m.LockTable(Exclusive, ltX, nullptr, false)) << "the writer's IS is held";
    m.UnlockTable(Writer, ltIS);
    ASSERT_TRUE(m.LockTable(Exclusive, ltX, nullptr, false));
    EXPECT_FALSE(m.LockTable(Reader, ltIS, nullptr, false)) << "X is held";
    m.UnlockTable(Exclusive, ltX);
    m.UnlockSessionAll(Exclusive);
    m.UnlockSessionAll(Reader);
    ExpectNothingLeft(m);
}

// Readers take and give back S and IS all the time while one session writes (RW) and opens the
// table exclusively (X) in turn. No writer grant overlaps a conflicting read; a writer's request
// is never kept out by the stream of reads (reads that come while it waits queue behind it),
// and the readers go on when it is given back. The waits are long (20 s): a lost wake-up shows
// as a refusal.
TEST(TableLockManagerConcurrency, SharedGrantsMeetAWriter) {
    FakeTable table;
    table.Params = {20000, 1};
    TQVLTableLockManager m(&table, false);
    constexpr int32_t Readers = 8;
    constexpr int32_t Writer = 100;
    constexpr int Writes = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> inS{0}, inIS{0}, inRW{0}, inX{0};
    std::atomic<int> violations{0}, refused{0};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> threads;
    for (int32_t s = 1; s <= Readers; ++s)
        threads.emplace_back([&, s] {
            while (!stop.load()) {
                if (!m.LockTable(s, ltIS, nullptr, false)) {
                    ++refused;
                    continue;
                }
                ++inIS;
                if (inX.load() != 0) ++violations;
                for (int i = 0; i < 4; ++i) {
                    if (!m.LockTable(s, ltS, nullptr, false)) {
                        ++refused;
                        continue;
                    }
                    ++inS;
                    if (inRW.load() != 0) ++violations;
                    ++reads;
                    --inS;
                    m.UnlockTable(s, ltS);
                }
                --inIS;
                m.UnlockTable(s, ltIS);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < Writes; ++i) {
            const bool exclusive = i % 3 == 0;
            if (exclusive && !m.LockTable(Writer, ltIS, nullptr, false)) {
                ++refused;
                continue;
            }
            const TQVLLockType mode = exclusive ? ltX : ltRW;
            if (m.LockTable(Writer, mode, nullptr, false)) {
                std::atomic<int>& mine = exclusive ? inX : inRW;
                ++mine;
                if ((exclusive ? inIS.load() : inS.load()) != 0) ++violations;
                std::this_thread::yield();
                --mine;
                m.UnlockTable(Writer, mode);
            } else {
                ++refused;
            }
            if (exclusive) m.UnlockTable(Writer, ltIS);
        }
        stop = true;
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(reads.load(), 0);
    ExpectNothingLeft(m);
}

TEST(TableLockManagerConcurrency, SessionsLockEveryModeAtOnce) {
    FakeTable table;
    table.Params = {3, 1}; // waits of 3 ms: many conflicts time out
    TQVLTableLockManager m(&table, false);
    HeldLocks held;
    RunSessions(m, held, 5, 400);
    EXPECT_EQ(held.Violations(), 0);
    ExpectNothingLeft(m);
}

// Sessions on threads contend for the table's exclusive lock and for U locks on three records:
// each request is granted (a waiter is woken as soon as the lock it waits for is given back),
// and no two conflicting grants ever overlap. A waiter sleeps until a release wakes it or its
// wait of 120 s ends: one lost wake-up alone makes the run last longer than that, while the
// whole run needs a few seconds even on a loaded machine.
TEST(TableLockManagerConcurrency, SessionsTakeExclusiveAndRecordLocksInTurn) {
    FakeTable table;
    table.Params = {7500, 16}; // 120 s
    const auto wait = std::chrono::milliseconds(7500 * 16);
    TQVLTableLockManager m(&table, false);
    HeldLocks held;
    constexpr int32_t Sessions = 12;
    constexpr int Rounds = 30;
    std::atomic<int> refused{0};
    std::latch start(Sessions);
    std::vector<std::thread> threads;
    const auto began = std::chrono::steady_clock::now();
    for (int32_t s = 1; s <= Sessions; ++s)
        threads.emplace_back([&, s] {
            start.arrive_and_wait();
            for (int i = 0; i < Rounds; ++i) {
                if ((s + i) % 3 == 0) {
                    // An exclusive open inside a transaction.
                    if (!m.LockTable(s, ltX, nullptr, true)) {
                        ++refused;
                        continue;
                    }
                    held.Add(s, ltX);
                    held.Remove(s, ltX);
                    m.UnlockTable(s, ltX);
                    m.FinishTransaction(s);
                    continue;
                }
                // Open, edit one record, close.
                if (!m.LockTable(s, ltIS, nullptr, false)) {
                    ++refused;
                    continue;
                }
                held.Add(s, ltIS);
                const int32_t record = (s * 7 + i) % 3;
                TQVLRecordID id{record, 1};
                if (m.LockTable(s, ltU, &id, false)) {
                    held.Add(s, ltU, record);
                    std::this_thread::yield();
                    held.Remove(s, ltU);
                    m.UnlockTable(s, ltU);
                } else {
                    ++refused;
                }
                held.Remove(s, ltIS);
                m.UnlockTable(s, ltIS);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(held.Violations(), 0);
    ExpectNothingLeft(m);
    EXPECT_LT(std::chrono::steady_clock::now() - began, wait) << "a waiter slept out its wait";
}

// Sessions queue for one lock: each begins to wait only once the one before it waits. A release
// hands the lock to the oldest waiter the grant rule lets through, so the writers get it in the
// order in which they began to wait; readers queued behind a writer all get it together when the
// writer gives it back. The wait is long (20 s): a lost wake-up shows as a refusal.
// A commit's RW lock waits for the reader that holds S and is handed over when it lets go; a
// read that comes after the commit began to wait queues behind it. A wait that nothing ends is
// refused when its time is up and leaves the request pending, as one attempt does.
TEST(TableLockManagerConcurrency, ACommitIsHandedItsLockWhenTheReaderLetsGo) {
    FakeTable table;
    table.Params = {20000, 1};
    TQVLTableLockManager m(&table, false);
    for (int32_t s = 1; s <= 3; ++s) ASSERT_TRUE(m.LockTable(s, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(1, ltIRW, nullptr, true));
    ASSERT_TRUE(m.LockTable(2, ltS, nullptr, false));
    EXPECT_FALSE(m.WaitForRWForCommit(1, 5));
    EXPECT_EQ(m.GetWaitingCount(), 1);
    std::atomic<int> committed{-1}, read{-1};
    std::thread commit([&] { committed = m.WaitForRWForCommit(1, 20000) ? 1 : 0; });
    std::thread reader([&] {
        read = m.LockTable(3, ltS, nullptr, false) ? 1 : 0;
        if (read == 1) m.UnlockTable(3, ltS);
    });
    for (int i = 0; i < 20000 && m.GetWaitingCount() < 2; ++i) Sleep(1);
    EXPECT_EQ(m.GetWaitingCount(), 2);
    EXPECT_EQ(committed.load(), -1);
    m.UnlockTable(2, ltS);
    commit.join();
    EXPECT_EQ(committed.load(), 1);
    EXPECT_EQ(+m.GetTableLockInfo().LockRWSessionID, 1);
    EXPECT_EQ(read.load(), -1) << "the read waits behind the commit";
    m.FinishTransaction(1);
    reader.join();
    EXPECT_EQ(read.load(), 1);
    EXPECT_EQ(+m.GetTableLockInfo().LockRWSessionID, -1);
}

TEST(TableLockManagerConcurrency, WaitersAreGrantedInTheOrderTheyBeganToWait) {
    FakeTable table;
    table.Params = {20000, 0};
    TQVLTableLockManager m(&table, false);
    constexpr int32_t Writers = 16;
    constexpr int32_t Readers = 8;
    ASSERT_TRUE(m.LockTable(100, ltRW, nullptr, false));
    std::mutex orderMutex;
    std::vector<int32_t> order;
    std::atomic<int> refused{0};
    std::atomic<int> readersIn{0};
    std::atomic<int> maxReadersIn{0};
    std::vector<std::thread> threads;
    const auto waitForWaiters = [&](int32_t n) {
        for (int i = 0; i < 20000 && m.GetWaitingCount() < n; ++i)
            Sleep(1);
        ASSERT_EQ(m.GetWaitingCount(), n);
    };
    for (int32_t s = 1; s <= Writers; ++s) {
        threads.emplace_back([&, s] {
            if (!m.LockTable(s, ltRW, nullptr, false)) {
                ++refused;
                return;
            }
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(s);
            }
            m.UnlockTable(s, ltRW);
        });
        waitForWaiters(s);
        if (HasFatalFailure()) break;
    }
    for (int32_t r = 0; r < Readers && !HasFatalFailure(); ++r) {
        const int32_t s = 200 + r;
        threads.emplace_back([&, s] {
            if (!m.LockTable(s, ltS, nullptr, false)) {
                ++refused;
                return;
            }
            const int in = ++readersIn;
            int seen = maxReadersIn.load();
            while (in > seen && !maxReadersIn.compare_exchange_weak(seen, in)) {
            }
            // Every reader holds S until all of them have it: they were granted together.
            for (int i = 0; i < 20000 && readersIn.load() < Readers; ++i)
                Sleep(1);
            m.UnlockTable(s, ltS);
        });
        waitForWaiters(Writers + r + 1);
    }
    m.UnlockTable(100, ltRW);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    std::vector<int32_t> expected;
    for (int32_t s = 1; s <= Writers; ++s)
        expected.push_back(s);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(maxReadersIn.load(), Readers);
    ExpectNothingLeft(m);
}

// Transactions (IRW kept to the end, then the commit's RW) and autocommit writes (RW) queued on
// one table are granted in the order they began to wait, whichever kind comes next: a stream of
// writes never starves a transaction, nor the reverse. Each is granted once, with no other
// writer beside it.
TEST(TableLockManagerConcurrency, TransactionsAndWritesTakeTurnsInTheOrderTheyCame) {
    FakeTable table;
    table.Params = {20000, 0};
    TQVLTableLockManager m(&table, false);
    ASSERT_TRUE(m.LockTable(100, ltIS, nullptr, true));
    ASSERT_TRUE(m.LockTable(100, ltIRW, nullptr, true));
    constexpr int32_t Waiters = 12;
    std::mutex orderMutex;
    std::vector<int32_t> order;
    std::atomic<int> refused{0}, inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    const auto enter = [&](int32_t s) {
        if (++inside != 1) ++overlaps;
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(s);
    };
    for (int32_t s = 1; s <= Waiters && !::testing::Test::HasFatalFailure(); ++s) {
        // Odd sessions are transactions, even ones autocommit writes.
        threads.emplace_back([&, s] {
            if (s % 2 == 1) {
                if (!m.LockTable(s, ltIRW, nullptr, true)) {
                    ++refused;
                    m.FinishTransaction(s);
                    return;
                }
                enter(s);
                if (!m.WaitForRWForCommit(s, 20000)) ++refused;
                --inside;
                m.FinishTransaction(s);
            } else {
                if (!m.LockTable(s, ltRW, nullptr, false)) {
                    ++refused;
                    return;
                }
                enter(s);
                --inside;
                m.UnlockTable(s, ltRW);
            }
        });
        for (int i = 0; i < 20000 && m.GetWaitingCount() < s; ++i)
            Sleep(1);
        ASSERT_EQ(m.GetWaitingCount(), s);
    }
    m.FinishTransaction(100);
    m.UnlockSessionAll(100);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<int32_t> expected;
    for (int32_t s = 1; s <= Waiters; ++s)
        expected.push_back(s);
    EXPECT_EQ(order, expected);
    ExpectNothingLeft(m);
}

// What one release hands over to the requests queued on a table: each request the grant rule
// lets through goes unless an older one it does not take precedence over conflicts with it (a
// session holding S passes older writers that hold none; a read passes a write that another
// session's transaction keeps waiting, but not that transaction's own commit). The hand-over
// decides every request in one walk, as each request's own attempt would.
TEST(TableLockManagerConcurrency, AReleaseHandsOverWhatTheQueueOrderAllows) {
    struct Lock {
        int32_t Session;
        TQVLLockType Mode;
    };
    struct Case {
        const char* Name;
        std::vector<Lock> Held, Queue;
        Lock Release;
        std::vector<int32_t> Granted;
        // Release is a lock taken, not given back.
        bool Take = false;
    };
    const std::vector<Case> cases = {
        {"an upgrade passes an older write", {{1, ltS}, {2, ltS}}, {{3, ltRW}, {1, ltRW}},
         {2, ltS}, {1}},
        {"a read waits behind an older write", {{9, ltRW}}, {{3, ltS}, {4, ltRW}, {5, ltS}},
         {9, ltRW}, {3}},
        {"a read passes a write a transaction keeps waiting", {{7, ltIRW}, {7, ltRW}},
         {{3, ltRW}, {4, ltS}}, {7, ltRW}, {4}},
        {"a read waits behind the transaction's commit", {{7, ltIRW}, {8, ltS}, {6, ltS}},
         {{7, ltRW}, {4, ltS}}, {8, ltS}, {}},
        {"reads and a transaction go together, and a read passes the write behind them",
         {{9, ltRW}}, {{3, ltS}, {4, ltS}, {5, ltIRW}, {6, ltRW}, {8, ltS}}, {9, ltRW},
         {3, 4, 5, 8}},
        {"a write leaving hands the table to the next transaction", {{9, ltRW}},
         {{5, ltIRW}, {6, ltRW}}, {9, ltRW}, {5}},
        {"the last intent read leaving lets an exclusive lock go", {{1, ltIS}}, {{2, ltX}},
         {1, ltIS}, {2}},
        {"the last read leaving lets the transaction's commit pass an older write",
         {{7, ltIRW}, {8, ltS}}, {{3, ltRW}, {7, ltRW}}, {8, ltS}, {7}},
        {"a read leaving lets no write through while another transaction holds the table",
         {{7, ltIRW}, {8, ltS}}, {{3, ltRW}}, {8, ltS}, {}},
        {"an intent write granted at once lets an older read pass a write", {{2, ltS}},
         {{3, ltRW}, {5, ltS}}, {2, ltIRW}, {5}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeTable table;
        table.Params = {20000, 0};
        TQVLTableLockManager m(&table, false);
        for (const Lock& l : c.Held)
            ASSERT_TRUE(m.LockTable(l.Session, l.Mode, nullptr, false));
        std::mutex grantedMutex;
        std::vector<int32_t> granted;
        std::atomic<bool> finish{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < c.Queue.size(); ++i) {
            const Lock l = c.Queue[i];
            threads.emplace_back([&, l] {
                if (!m.LockTable(l.Session, l.Mode, nullptr, false)) return;
                {
                    std::lock_guard<std::mutex> guard(grantedMutex);
                    granted.push_back(l.Session);
                }
                for (int n = 0; n < 20000 && !finish.load(); ++n)
                    Sleep(1);
                m.UnlockTable(l.Session, l.Mode);
            });
            for (int n = 0; n < 20000 && m.GetWaitingCount() < static_cast<int32_t>(i + 1); ++n)
                Sleep(1);
            EXPECT_EQ(m.GetWaitingCount(), static_cast<int32_t>(i + 1));
        }
        if (c.Take)
            EXPECT_TRUE(m.LockTable(c.Release.Session, c.Release.Mode, nullptr, false));
        else
            m.UnlockTable(c.Release.Session, c.Release.Mode);
        const auto count = [&] {
            std::lock_guard<std::mutex> guard(grantedMutex);
            return granted.size();
        };
        for (int n = 0; n < 10000 && count() < c.Granted.size(); ++n)
            Sleep(1);
        Sleep(50); // nobody else is handed the lock meanwhile
        {
            std::lock_guard<std::mutex> guard(grantedMutex);
            std::vector<int32_t> got = granted;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.Granted);
        }
        // The rest go once the holders let go.
        finish = true;
        for (const Lock& l : c.Held)
            m.UnlockSessionAll(l.Session);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(granted.size(), c.Queue.size());
        ExpectNothingLeft(m);
    }
}

// A read held back by an older write may pass it once another session's transaction holds IRW.
// When that IRW is handed to a paused waiter by a release, the same hand-over lets the older
// read through: it does not sleep out its wait.
TEST(TableLockManagerConcurrency, AnIRWHandedOverLetsAnOlderReadPass) {
    FakeTable table;
    table.Params = {40000, 16}; // a wait far longer than the test
    TQVLTableLockManager m(&table, false);
    ASSERT_TRUE(m.LockTable(2, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(2, ltS, nullptr, false));
    ASSERT_TRUE(m.LockTable(4, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(4, ltIRW, nullptr, false));
    std::atomic<bool> readGranted{false}, irwGranted{false};
    const auto waitForWaiters = [&](int32_t n) {
        for (int i = 0; i < 20000 && m.GetWaitingCount() < n; ++i)
            Sleep(1);
        return m.GetWaitingCount() == n;
    };
    std::vector<std::thread> threads;
    // Session 4 asks RW (as its commit would): session 2's S keeps it waiting.
    threads.emplace_back([&] {
        if (m.LockTable(4, ltRW, nullptr, false)) m.UnlockTable(4, ltRW);
    });
    bool queued = waitForWaiters(1);
    // A read queues behind that write: the IRW held is the write's own.
    if (queued)
        threads.emplace_back([&] {
            if (m.LockTable(5, ltS, nullptr, false)) {
                readGranted = true;
                m.UnlockTable(5, ltS);
            }
        });
    queued = queued && waitForWaiters(2);
    // Session 2 holds S, so its IRW may pass the older write; session 4's IRW holds it.
    if (queued)
        threads.emplace_back([&] {
            if (m.LockTable(2, ltIRW, nullptr, false)) irwGranted = true;
        });
    queued = queued && waitForWaiters(3);
    EXPECT_TRUE(queued);
    EXPECT_FALSE(readGranted.load());
    m.UnlockTable(4, ltIRW);
    for (int i = 0; i < 10000 && !(readGranted.load() && irwGranted.load()); ++i)
        Sleep(1);
    EXPECT_TRUE(irwGranted.load());
    EXPECT_TRUE(readGranted.load()) << "the read slept on behind the write";
    // The write goes once session 2 lets go (and the read, had it stayed, goes too).
    for (int i = 0; i < 10000 && !irwGranted.load(); ++i)
        Sleep(1);
    m.UnlockSessionAll(2);
    for (auto& t : threads)
        t.join();
    m.UnlockSessionAll(4);
    ExpectNothingLeft(m);
}

// Many waiters on a lock that is never given back: each is refused when its wait ends, none is
// left waiting, and a release that comes afterwards grants nobody anything.
TEST(TableLockManagerConcurrency, WaitersOnALockKeptToTheEndAreRefusedInTime) {
    FakeTable table;
    table.Params = {60, 0}; // 60 ms
    TQVLTableLockManager m(&table, false);
    ASSERT_TRUE(m.LockTable(100, ltIS, nullptr, false));
    ASSERT_TRUE(m.LockTable(100, ltX, nullptr, false));
    constexpr int32_t Waiters = 24;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int32_t s = 1; s <= Waiters; ++s)
        threads.emplace_back([&, s] {
            const TQVLLockType mode = s % 2 == 0 ? ltIS : ltX;
            if (m.LockTable(s, mode, nullptr, false)) ++granted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(granted.load(), 0);
    EXPECT_EQ(m.GetWaitingCount(), 0);
    EXPECT_EQ(m.GetSessionLockCount(), 1);
    m.UnlockSessionAll(100);
    ExpectNothingLeft(m);
}

// The table lock file as other processes see it: the modes each session holds there. It refuses
// every seventh lock call (another process holds the lock). It has no mutex of its own: the
// manager calls it only under its sync, which the thread sanitizer checks.
struct SharedLockFile {
    std::map<int32_t, std::map<TQVLLockType, bool>> Held;
    int Calls = 0;
    int Clears = 0;

    void Attach(TQVLTableLockManager& M) {
        M.SetFileServerCallbacks(
            [this](PQVLSessionLockInfo P) {
                if (++Calls % 7 == 0) return false;
                Held[P->SessionID][P->WaitLockType] = true;
                return true;
            },
            [this](PQVLSessionLockInfo P) {
                Held[P->SessionID][P->WaitLockType] = false;
                return true;
            },
            [this](PQVLSessionLockInfo) { ++Clears; });
    }
    int HeldCount() const {
        int n = 0;
        for (const auto& [session, modes] : Held)
            for (const auto& [mode, held] : modes)
                n += held;
        return n;
    }
};

TEST(TableLockManagerConcurrency, FileServerSessionsLeaveTheLockFileFree) {
    FakeTable table;
    table.Params = {30, 1};
    SharedLockFile file; // outlives the manager
    TQVLTableLockManager m(&table, true);
    file.Attach(m);
    HeldLocks held;
    RunSessions(m, held, 5, 400);
    EXPECT_EQ(held.Violations(), 0);
    ExpectNothingLeft(m);
    EXPECT_TRUE(m.GetFileServer());
    EXPECT_GT(file.Calls, 0);
    EXPECT_EQ(file.HeldCount(), 0);
}

} // namespace
} // namespace qvl
