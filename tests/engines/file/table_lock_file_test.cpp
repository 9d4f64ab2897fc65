#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_types.h"
#include "engines/file/table_lock_file.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/catalogue_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::PatternBytes;
using testkit::TempDir;
using testkit::THelperProcess;
using testkit::TTestDatabase;

// With a maximum wait of 255 ms a waiting level is the milliseconds waited.
constexpr uint32_t MaxWait = 255;
constexpr uint32_t NoSession = 0xFFFFFFFF;
// Where the data of an internal file's first page starts.
constexpr int64_t FirstDataOffset = DiskPageHeaderSize + InternalDBFileHeaderSize;

TQVLSessionLockInfo Request(TQVLLockType Mode, int32_t Session, uint32_t IS = 0, uint32_t S = 0,
                            uint32_t IRW = 0) {
    TQVLSessionLockInfo info{};
    info.SessionID = Session;
    info.NumLocksIS = IS;
    info.NumLocksS = S;
    info.NumLocksIRW = IRW;
    info.WaitLockType = Mode;
    return info;
}

TQVLSessionLockInfo RecordRequest(int32_t Session, int32_t RecordPage, bool HoldsU = false) {
    TQVLSessionLockInfo info = Request(ltU, Session, 1);
    info.LockedRecordID = TQVLRecordID{RecordPage, 1};
    info.LockU = HoldsU;
    return info;
}

// A database of Sessions session slots, opened shared, and the lock files made in it.
class TLockWorld {
public:
    TLockWorld(const TempDir& Dir, uint32_t Sessions = 8, uint16_t PageSize = 4096)
        : Db(Dir.File("locks.qvl"), PageSize, Sessions) {
        Db.Close();
        Db.Open(false);
    }
    // A new lock file for table TableID; its first page.
    int32_t NewFile(int32_t TableID) {
        TQVLTableLockFile maker(&Db.Store(), nullptr, TableID, MaxWait);
        return maker.CreateFile(-1, 0);
    }
    // An object serving the lock manager, on the file at Start, reading the clock Now.
    std::unique_ptr<TQVLTableLockFile> Open(int32_t TableID, int32_t Start) {
        auto file = std::make_unique<TQVLTableLockFile>(&Db.Store(), nullptr, TableID, MaxWait);
        file->SetTickSource([this] { return Now; });
        file->OpenFile(Start);
        return file;
    }
    // The second process, with the database open.
    std::unique_ptr<THelperProcess> Other() {
        auto other = std::make_unique<THelperProcess>();
        EXPECT_EQ(other->Ask("dbopen " + Db.Name()), "ok");
        return other;
    }

    TTestDatabase Db;
    uint32_t Now = 0;
};

// One step of a locking script, written "<who><op> <mode> <session> [held] [@record] =<result>":
// who A (this process) or B (the second one), op + lock or - unlock, held any of is, s, irw, u
// (the locks the session holds already, once each), @record the record page of a U request.
// "A? <min> <max>" checks the bounds of this process's header copy (-1 for none).
void RunStep(const std::string& Step, TQVLTableLockFile& A, THelperProcess& B) {
    SCOPED_TRACE(Step);
    std::istringstream in(Step);
    std::string head;
    in >> head;
    if (head == "A?") {
        int64_t lo = 0;
        int64_t hi = 0;
        in >> lo >> hi;
        EXPECT_EQ(A.GetHeader().MinSessionID, static_cast<uint32_t>(lo));
        EXPECT_EQ(A.GetHeader().MaxSessionID, static_cast<uint32_t>(hi));
        return;
    }
    std::string mode;
    int32_t session = 0;
    in >> mode >> session;
    TQVLSessionLockInfo info = Request(ltIS, session);
    const char* names[] = {"IS", "S", "IRW", "RW", "U", "X"};
    for (uint8_t m = 0; m < 6; ++m)
        if (mode == names[m]) info.WaitLockType = TQVLLockType(m);
    std::string word;
    std::string expected;
    while (in >> word) {
        if (word == "is") info.NumLocksIS = 1;
        if (word == "s") info.NumLocksS = 1;
        if (word == "irw") info.NumLocksIRW = 1;
        if (word == "u") info.LockU = true;
        if (word[0] == '@') info.LockedRecordID = TQVLRecordID{std::stoi(word.substr(1)), 1};
        if (word[0] == '=') expected = word.substr(1);
    }
    const bool lock = head[1] == '+';
    if (head[0] == 'A') {
        const bool r = lock ? A.LockTable(&info) : A.UnlockTable(&info);
        EXPECT_EQ(r ? "1" : "0", expected);
        return;
    }
    const std::string command =
        std::string("tl ") + (lock ? "lock " : "unlock ") + mode + " " + std::to_string(session) +
        " " + std::to_string(info.NumLocksIS) + " " + std::to_string(info.NumLocksS) + " " +
        std::to_string(info.NumLocksIRW) + " " + (info.LockU ? "1 " : "0 ") +
        std::to_string(info.LockedRecordID.PageNo) + " 1";
    EXPECT_EQ(B.Ask(command), expected);
}

// Requests of two processes on one table, each script on a lock file of its own.
TEST(TableLockFile, RequestsOfTwoProcesses) {
    struct Case {
        const char* What;
        std::vector<std::string> Steps;
    };
    const Case cases[] = {
        {"IS refused while another process holds X",
         {"B+ X 1 =1", "A+ IS 2 =0", "B- X 1 =1", "A+ IS 2 =1"}},
        {"X refused while another process holds IS; the only IS holder gets X",
         {"B+ IS 1 =1", "A+ X 2 =0", "A+ IS 2 =1", "A+ X 2 is =0", "B- IS 1 =1", "A+ X 2 is =1",
          "B+ IS 1 =0"}},
        {"RW refused while a session of another process holds S",
         {"B+ IS 1 =1", "B+ S 1 is =1", "A+ IS 2 =1", "A+ RW 2 is =0", "B- S 1 =1", "A+ RW 2 is =1",
          "B+ S 1 is =0"}},
        {"RW passes when the only S is the requester's own",
         {"A+ IS 2 =1", "A+ S 2 is =1", "B+ IS 1 =1", "A+ RW 2 is s =1"}},
        {"RW by the only session of the range",
         {"A+ IS 0 =1", "A+ S 0 is =1", "A? 0 0", "A+ RW 0 is s =1", "B+ IS 1 =1", "B+ S 1 is =0"}},
        {"S of another session through the same object blocks RW",
         {"A+ IS 3 =1", "A+ S 3 is =1", "A+ IS 4 =1", "A+ RW 4 is =0", "A- S 3 =1",
          "A+ RW 4 is =1"}},
        {"IRW excludes IRW and RW of others, not S",
         {"B+ IS 1 =1", "B+ IRW 1 is =1", "A+ IS 2 =1", "A+ IRW 2 is =0", "A+ RW 2 is =0",
          "A+ S 2 is =1", "B- IRW 1 =1", "A+ IRW 2 is =1"}},
        {"U on one record id: held, another record, then the waiter",
         {"B+ IS 1 =1", "B+ U 1 is @10 =1", "A+ IS 2 =1", "A+ U 2 is @10 =0", "A+ IS 3 =1",
          "A+ U 3 is @11 =1", "B- U 1 =1", "A+ U 2 is @10 =1", "B+ U 1 is @10 =0"}},
        {"a session asking U again moves its record lock",
         {"A+ IS 2 =1", "A+ U 2 is @10 =1", "A+ U 2 is u @11 =1", "B+ IS 1 =1", "B+ U 1 is @10 =1",
          "B+ U 1 is u @11 =0"}},
        {"a session keeping IS after X stays in the range",
         {"A+ IS 2 =1", "A+ X 2 is =1", "A? 2 2", "A- X 2 =1", "A+ S 2 is =1", "B+ IS 1 =1",
          "B+ RW 1 is =0", "A- S 2 =1", "B+ RW 1 is =1"}},
        {"RW after giving X back", {"A+ IS 2 =1", "A+ X 2 is =1", "A- X 2 =1", "A+ RW 2 is =1"}},
        // A releases the IS of the only session its header copy knows, after B widened the
        // range: the release reads the header again, so B's S stays in the range.
        {"IS release after another process widened the range",
         {"A+ IS 1 =1", "A+ X 1 is =1", "A- X 1 =1", "A- IS 1 =1", "A? -1 -1", "A+ IS 3 =1",
          "A? 3 3", "B+ IS 5 =1", "B+ S 5 is =1", "A- IS 3 =1", "A? 3 5", "A+ IS 4 =1",
          "A+ RW 4 is =0", "B- S 5 =1", "A+ RW 4 is =1"}},
        {"releasing what is not held", {"A- IS 2 =0", "A- U 2 =0", "A+ IS 2 =1", "A- IS 2 =1"}},
    };
    TempDir dir;
    TLockWorld w(dir);
    std::unique_ptr<THelperProcess> other = w.Other();
    int32_t table = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ++table;
        const int32_t start = w.NewFile(table);
        ASSERT_EQ(other->Ask("tlopen " + std::to_string(start) + " " + std::to_string(table)),
                  "ok");
        std::unique_ptr<TQVLTableLockFile> a = w.Open(table, start);
        for (const std::string& step : c.Steps)
            RunStep(step, *a, *other);
    }
}

// The stored bytes, checked by a script of its own, over a file spanning three pages.
TEST(TableLockFile, StoredFormat) {
    TempDir dir;
    constexpr uint32_t n = 20;
    TTestDatabase db(dir.File("format.qvl"), 128, n);
    // Pages given back with old bytes in them: a lock file made on them is still all zeros.
    const int32_t junk = testkit::WriteStreamFile(db.Store(), PatternBytes(300));
    {
        TQVLInternalDBFile old(&db.Store(), testkit::TestFileType, -1, false, false);
        old.OpenFile(junk);
        old.ReadFile(-1, dbstNone, 0);
        old.DeleteFile(-1, dbstNone, 0);
    }
    TQVLTableLockFile maker(&db.Store(), nullptr, 7, MaxWait);
    const int32_t start = maker.CreateFile(-1, 0);
    EXPECT_EQ(start, junk);
    TQVLTableCache cache(&db.Store(), db.Store().GetCache());
    TQVLTableLockFile cached(&db.Store(), &cache, 8, MaxWait);
    const int32_t cachedStart = cached.CreateFile(1, 5);
    cache.ApplyChanges(6, dbstNone, 0);
    db.Close();
    db.Open(false);

    // Each stage is a copy of the file, all checked by one run of the script at the end.
    std::string snapshots;
    const auto check = [&](int32_t Start, int32_t Table, const std::string& Stage) {
        const std::string copy = dir.File(Stage + std::to_string(Table) + ".qvl");
        testkit::WriteFileBytes(copy, testkit::ReadFileBytes(db.Name()));
        snapshots +=
            " " + copy + "," + std::to_string(Start) + "," + std::to_string(Table) + "," + Stage;
    };
    check(start, 7, "new");
    check(cachedStart, 8, "new");

    TQVLTableLockFile locks(&db.Store(), nullptr, 7, MaxWait);
    locks.OpenFile(start);
    EXPECT_EQ(locks.GetMaxSessionCount(), n);
    TQVLSessionLockInfo is5 = Request(ltIS, 5);
    ASSERT_TRUE(locks.LockTable(&is5));
    check(start, 7, "is5");
    ASSERT_TRUE(locks.UnlockTable(&is5));
    TQVLSessionLockInfo x6 = Request(ltX, 6);
    ASSERT_TRUE(locks.LockTable(&x6));
    check(start, 7, "x");
    ASSERT_TRUE(locks.UnlockTable(&x6));
    // A record lock writes its record id; the next IS over the empty range clears it again.
    TQVLSessionLockInfo u3 = RecordRequest(3, 9);
    ASSERT_TRUE(locks.LockTable(&u3));
    ASSERT_TRUE(locks.UnlockTable(&u3));
    TQVLSessionLockInfo is2 = Request(ltIS, 2);
    ASSERT_TRUE(locks.LockTable(&is2));
    check(start, 7, "is2");
    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_table_lock_file.py";
    const std::string command =
        "python3 " + script + " 128 " + std::to_string(n) + snapshots + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Waiting levels from the injected clock: each request waited WaitTime 0 .. Now.
TEST(TableLockFile, WaitingLevelsGiveTurns) {
    TempDir dir;
    TLockWorld w(dir);
    std::unique_ptr<THelperProcess> other = w.Other();
    const auto ask = [&](TQVLTableLockFile& A, TQVLSessionLockInfo Info, uint32_t Level) {
        w.Now = Level;
        return A.LockTable(&Info);
    };

    // S refused behind B's RW: the highest refused level is kept, a grant clears it.
    {
        const int32_t start = w.NewFile(11);
        ASSERT_EQ(other->Ask("tlopen " + std::to_string(start) + " 11"), "ok");
        std::unique_ptr<TQVLTableLockFile> a = w.Open(11, start);
        ASSERT_EQ(other->Ask("tl lock IS 1 0 0 0 0 0 0"), "1");
        ASSERT_EQ(other->Ask("tl lock RW 1 1 0 0 0 0 0"), "1");
        for (int32_t s : {2, 3})
            ASSERT_TRUE(ask(*a, Request(ltIS, s), 0));
        struct Step {
            int32_t Session;
            uint32_t Level;
            uint8_t SMaxWaitLevel;
        };
        for (const Step& step : {Step{2, 40, 40}, Step{3, 60, 60}, Step{2, 40, 60}}) {
            EXPECT_FALSE(ask(*a, Request(ltS, step.Session, 1), step.Level));
            EXPECT_EQ(a->GetHeader().SMaxWaitLevel, step.SMaxWaitLevel);
        }
        ASSERT_EQ(other->Ask("tl unlock RW 1 1 0 0 0 0 0"), "1");
        EXPECT_TRUE(ask(*a, Request(ltS, 2, 1), 40));
        EXPECT_EQ(a->GetHeader().SMaxWaitLevel, 0);
    }
    // An RW waiter with a higher level holds back S, until it gives up.
    {
        const int32_t start = w.NewFile(12);
        ASSERT_EQ(other->Ask("tlopen " + std::to_string(start) + " 12"), "ok");
        std::unique_ptr<TQVLTableLockFile> a = w.Open(12, start);
        ASSERT_EQ(other->Ask("tl lock IS 1 0 0 0 0 0 0"), "1");
        ASSERT_EQ(other->Ask("tl lock S 1 1 0 0 0 0 0"), "1");
        for (int32_t s : {2, 3, 4})
            ASSERT_TRUE(ask(*a, Request(ltIS, s), 0));
        EXPECT_FALSE(ask(*a, Request(ltRW, 2, 1), 100));
        EXPECT_EQ(a->GetHeader().RWMaxWaitLevel, 100);
        EXPECT_FALSE(ask(*a, Request(ltS, 3, 1), 10));
        EXPECT_FALSE(ask(*a, Request(ltIRW, 3, 1), 10));
        EXPECT_TRUE(ask(*a, Request(ltS, 3, 1), 150));
        TQVLSessionLockInfo rw = Request(ltRW, 2, 1);
        a->ClearWaitLevel(&rw);
        EXPECT_EQ(a->GetHeader().RWMaxWaitLevel, 0);
        EXPECT_TRUE(ask(*a, Request(ltS, 4, 1), 0));
    }
    // A U waiter's level and record id: a later request for that record yields to it.
    {
        const int32_t start = w.NewFile(13);
        ASSERT_EQ(other->Ask("tlopen " + std::to_string(start) + " 13"), "ok");
        std::unique_ptr<TQVLTableLockFile> a = w.Open(13, start);
        ASSERT_EQ(other->Ask("tl lock IS 1 0 0 0 0 0 0"), "1");
        ASSERT_EQ(other->Ask("tl lock U 1 1 0 0 0 10 1"), "1");
        for (int32_t s : {2, 3, 4})
            ASSERT_TRUE(ask(*a, Request(ltIS, s), 0));
        EXPECT_FALSE(ask(*a, RecordRequest(2, 10), 50));
        ASSERT_EQ(other->Ask("tl unlock U 1 1 0 0 1 10 1"), "1");
        EXPECT_FALSE(ask(*a, RecordRequest(3, 10), 20));
        EXPECT_TRUE(ask(*a, RecordRequest(4, 11), 0));
        TQVLSessionLockInfo gaveUp = RecordRequest(2, 10);
        a->ClearWaitLevel(&gaveUp);
        EXPECT_TRUE(ask(*a, RecordRequest(3, 10), 20));
        EXPECT_FALSE(ask(*a, RecordRequest(2, 10), 60));
    }
}

// A database opened read-only: every session counts as using the table and nothing is written.
TEST(TableLockFile, ReadOnlyDatabaseWritesNothing) {
    TempDir dir;
    TTestDatabase db(dir.File("readonly.qvl"), 4096, 8);
    TQVLTableLockFile maker(&db.Store(), nullptr, 7, MaxWait);
    const int32_t start = maker.CreateFile(-1, 0);
    db.Close();
    const std::vector<uint8_t> before = testkit::ReadFileBytes(db.Name());

    {
        TQVLDiskPageManager store(TQVLLockParams{10, 10});
        bool readOnly = true;
        store.OpenDatabase(db.Name(), u"", readOnly, false, false);
        ASSERT_TRUE(store.GetReadOnly());
        uint32_t now = 40;
        TQVLTableLockFile locks(&store, nullptr, 7, MaxWait);
        locks.SetTickSource([&] { return now; });
        locks.OpenFile(start);
        std::vector<TQVLSessionLockInfo> granted = {Request(ltIS, 5), Request(ltIS, 6),
                                                    Request(ltRW, 6, 1), RecordRequest(5, 10)};
        for (TQVLSessionLockInfo& info : granted)
            EXPECT_TRUE(locks.LockTable(&info));
        EXPECT_EQ(locks.GetHeader().MinSessionID, 0u);
        EXPECT_EQ(locks.GetHeader().MaxSessionID, 7u);
        TQVLSessionLockInfo s = Request(ltS, 5, 1);
        EXPECT_FALSE(locks.LockTable(&s));
        EXPECT_EQ(locks.GetHeader().SMaxWaitLevel, 40);
        locks.ClearWaitLevel(&s);
        for (TQVLSessionLockInfo& info : granted) {
            locks.ClearWaitLevel(&info);
            EXPECT_TRUE(locks.UnlockTable(&info));
        }
        TQVLSessionLockInfo x = Request(ltX, 5);
        EXPECT_TRUE(locks.LockTable(&x));
        EXPECT_TRUE(locks.UnlockTable(&x));
    }
    EXPECT_EQ(testkit::ReadFileBytes(db.Name()), before);
}

// The byte locks go with a process that dies holding them.
TEST(TableLockFile, KilledHolderLeavesNoLock) {
    TempDir dir;
    TLockWorld w(dir);
    const int32_t start = w.NewFile(7);
    std::unique_ptr<TQVLTableLockFile> a = w.Open(7, start);
    std::unique_ptr<THelperProcess> other = w.Other();
    ASSERT_EQ(other->Ask("tlopen " + std::to_string(start) + " 7"), "ok");
    ASSERT_EQ(other->Ask("tl lock IS 1 0 0 0 0 0 0"), "1");
    ASSERT_EQ(other->Ask("tl lock X 1 1 0 0 0 0 0"), "1");
    TQVLSessionLockInfo x = Request(ltX, 2);
    EXPECT_FALSE(a->LockTable(&x));
    other->Kill();
    EXPECT_TRUE(a->LockTable(&x));
}

// A file lock that another process keeps past the bounded wait: requests are refused, releases
// still release.
TEST(TableLockFile, FileLockHeldElsewhereNeverHangs) {
    // The clock the store is given outlives it: it is still asked while the world closes.
    uint32_t now = 0;
    int32_t pauses = 0;
    TempDir dir;
    TLockWorld w(dir);
    const int32_t start = w.NewFile(7);
    std::unique_ptr<TQVLTableLockFile> a = w.Open(7, start);
    // Session 0 alone in the range: its IS release would empty the range.
    TQVLSessionLockInfo is = Request(ltIS, 0);
    ASSERT_TRUE(a->LockTable(&is));

    THelperProcess other;
    ASSERT_EQ(other.Ask("open " + w.Db.Name() + " 0"), "ok");
    const std::string fileLock = std::to_string(w.Db.PageOffset(start));
    ASSERT_EQ(other.Ask("lock " + fileLock), "1");
    w.Db.Store().SetLockWaitClock([&] { return now; },
                                  [&](uint32_t) {
                                      ++pauses;
                                      now += 1000;
                                  });
    TQVLSessionLockInfo s = Request(ltS, 0, 1);
    EXPECT_FALSE(a->LockTable(&s));
    EXPECT_GT(pauses, 0);
    a->ClearWaitLevel(&s);
    EXPECT_TRUE(a->UnlockTable(&is));
    const std::string isByte =
        std::to_string(w.Db.PageOffset(start) + FirstDataOffset + TableLockFileFixedSize);
    EXPECT_EQ(other.Ask("probe " + isByte), "0");
    // The header work waited for the file lock, so the range stays as it was: wider is safe.
    TQVLInternalDBFile raw(&w.Db.Store(), PageTypeIDTableLocks, 7, true, false);
    raw.OpenFile(start);
    raw.ReadFile(-1, dbstNone, 0);
    uint8_t bounds[8];
    raw.DirectReadBuffer(bounds, 8, 3, true);
    EXPECT_EQ(LoadLE<uint32_t>(bounds), 0u);
    EXPECT_EQ(LoadLE<uint32_t>(bounds + 4), 0u);

    ASSERT_EQ(other.Ask("unlock " + fileLock), "1");
    EXPECT_TRUE(a->LockTable(&is));
    EXPECT_EQ(other.Ask("probe " + isByte), "1");
}

// Requests and stored bytes that do not fit the file.
TEST(TableLockFile, BadRequestsAndDamagedHeaders) {
    TempDir dir;
    TLockWorld w(dir);
    const int32_t start = w.NewFile(7);
    std::unique_ptr<TQVLTableLockFile> a = w.Open(7, start);

    for (int32_t session : {-1, 8, 1 << 30}) {
        SCOPED_TRACE(session);
        TQVLSessionLockInfo info = Request(ltS, session);
        EXPECT_EQ(NativeCodeOf([&] { a->LockTable(&info); }), 50122);
        EXPECT_EQ(NativeCodeOf([&] { a->UnlockTable(&info); }), 50122);
        EXPECT_EQ(NativeCodeOf([&] { a->ClearWaitLevel(&info); }), 50122);
    }
    EXPECT_EQ(NativeCodeOf([&] { a->LockTable(nullptr); }), 10483);
    TQVLSessionLockInfo unknown = Request(TQVLLockType(6), 2);
    EXPECT_FALSE(a->LockTable(&unknown));
    EXPECT_FALSE(a->UnlockTable(&unknown));

    // Header bounds as another writer may have left them; the scans stay within the sessions.
    TQVLInternalDBFile raw(&w.Db.Store(), PageTypeIDTableLocks, 7, true, false);
    raw.OpenFile(start);
    raw.ReadFile(-1, dbstNone, 0);
    struct Case {
        uint32_t Min, Max, WantMin, WantMax;
    };
    const Case cases[] = {
        {0x7FFFFFF0, 0x7FFFFFF0, 2, 7}, // both past the last session: [7, 7], widened
        {0x7FFFFFF0, NoSession, 2, 2},  // empty
        {6, 1, 2, 2},                   // empty
        {1, 0xFFFFFFFE, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Min);
        uint8_t bounds[8];
        StoreLE<uint32_t>(bounds, c.Min);
        StoreLE<uint32_t>(bounds + 4, c.Max);
        raw.DirectWriteBuffer(bounds, 8, 3, true);
        std::vector<TQVLSessionLockInfo> requests = {Request(ltIS, 2), Request(ltRW, 2, 1),
                                                     RecordRequest(2, 10), Request(ltX, 2, 1)};
        for (TQVLSessionLockInfo& info : requests) {
            EXPECT_TRUE(a->LockTable(&info)) << int(info.WaitLockType);
            if (info.WaitLockType == ltIS) {
                EXPECT_EQ(a->GetHeader().MinSessionID, c.WantMin);
                EXPECT_EQ(a->GetHeader().MaxSessionID, c.WantMax);
            }
        }
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            EXPECT_TRUE(a->UnlockTable(&*it));
    }

    // A size that names another session count than the database's, or none.
    for (uint32_t size : {14u + 10u * 3u, 13u}) {
        SCOPED_TRACE(size);
        uint8_t bytes[4];
        StoreLE<uint32_t>(bytes, size);
        w.Db.Store().DirectWritePagePart(bytes, start, DiskPageHeaderSize + 4, 4, true);
        TQVLTableLockFile bad(&w.Db.Store(), nullptr, 7, MaxWait);
        EXPECT_EQ(NativeCodeOf([&] { bad.OpenFile(start); }), 11890);
    }
}

} // namespace
} // namespace qvl
