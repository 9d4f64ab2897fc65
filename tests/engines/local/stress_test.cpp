// A stress run of seven sessions of one database, each on its own thread, for a set time
// (QVL_STRESS_SECONDS, 10 by default, at most 3600): two move amounts between accounts in
// transactions, one inserts a key into two tables in one transaction (deleting the oldest pair
// in it once there are 300), one inserts and deletes single rows, two read snapshots in transactions (by table and by index) and check them, one
// opens and closes cursors; meanwhile the cache manager frees every unheld shared page each
// 20 ms. Lock refusals are expected (each refused transaction rolls back and is counted);
// anything else is a fault. Disabled by default: run it with
//   engines_tests --gtest_also_run_disabled_tests --gtest_filter='StressConcurrency.*'
// (under ThreadSanitizer in build-tsan/).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "engines/disk/disk_table_kit.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory_table_kit.h"
#include "platform/text.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;
using Clock = std::chrono::steady_clock;

// Transfers only move amounts, so the balances add up to 8 * 1000 = 8000 after each committed
// transaction. A single balance has no lower limit and may go below zero.
constexpr int32_t AccountCount = 8;
constexpr int32_t Balance = 1000;

int32_t StressSeconds() {
    // The clamp also covers text that is no number: atoi gives 0 for "abc", which becomes 1
    // second, and 7200 becomes 3600.
    const char* text = std::getenv("QVL_STRESS_SECONDS");
    const int32_t seconds = text != nullptr ? std::atoi(text) : 10;
    return std::clamp(seconds, 1, 3600);
}

// A refusal a busy table may give: a table, record or commit lock not granted in time.
bool IsRefusal(const std::string& Text) {
    // The code is looked for in the message text because a refusal arrives in two ways, as an
    // error left on a cursor and as a thrown EQVLException. Both carry text, so one check serves
    // both.
    for (const char* code : {"10552", "10562", "10583", "10826", "11894", "11895", "11896",
                             "11897", "11898", "11899", "11902", "11912", "11913", "11943"})
        if (Text.find(std::string("Native error: ") + code) != std::string::npos) return true;
    return false;
}

// A type of its own lets callers catch an expected refusal apart from real errors. One that
// escaped them would still be caught as std::exception by the worker and reported as a fault.
struct TRefused : std::exception {};

// Raises TRefused for a refusal, EQVLException for anything else.
void CheckOutcome(TQVLLocalCursor& C) {
    // Posts, inserts and deletes leave their error on the cursor instead of throwing, so this has
    // to be called after each one, before the next call on the cursor.
    if (C.FErrorCode == 0) return;
    const std::string text = WideToUtf8(C.FErrorMessage);
    if (IsRefusal(text)) throw TRefused();
    throw EQVLException(C.FErrorCode, text);
}

// The sessions and cursors of one memory or disk database.
class TStressWorld {
public:
    explicit TStressWorld(bool Memory) : FMemory(Memory) {
        StartEngines();
        if (Memory) {
            FName = testkit::UniqueDatabaseName();
        } else {
            FName = FDir.File("stress.qvl");
            // The disk file is created once by a short-lived session, before NewSession connects
            // the working ones to it. A memory database has no such step.
            TQVLLocalSession maker;
            Prepare(maker);
            maker.FOptions = {16, 4096, 8, 10};
            maker.CreateDatabase();
        }
    }
    // Takes things down from the inside out: cursors before the sessions they belong to, sessions
    // before the memory database they share. All sessions use one name, so whichever pointer was
    // noted last is the shared data, and it is deleted once. On disk the pointer stays null and
    // the delete does nothing.
    ~TStressWorld() {
        for (auto& c : FCursors)
            DiskWorld::Release(*c);
        FCursors.clear();
        TQVLDatabaseData* memory = nullptr;
        for (auto& s : FSessions) {
            if (FMemory && s->GetDatabaseData() != nullptr) memory = s->GetDatabaseData();
            s->SetConnected(false);
        }
        FSessions.clear();
        delete memory;
    }
    // Sessions are held through unique_ptr, so the returned references stay valid when the vector
    // grows.
    TQVLLocalSession& NewSession() {
        auto s = std::make_unique<TQVLLocalSession>();
        Prepare(*s);
        s->SetConnected(true);
        // For a memory database the lock parameters sit on the database data, which is reached
        // through a connected session. The disk ones are set on the session itself, in Prepare,
        // before it connects.
        if (FMemory) s->GetDatabaseData()->FLockParams = {200, 1};
        FSessions.push_back(std::move(s));
        return *FSessions.back();
    }
    // An open cursor of S on Table, kept to the end.
    TQVLLocalCursor& Open(TQVLLocalSession& S, const char16_t* Table) {
        // Ownership moves from the base class pointer to FCursors. The list has no lock, so this
        // is for the main thread only, before the workers start.
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(Table, false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        EXPECT_NE(c, nullptr);
        (void)made.release();
        FCursors.emplace_back(c);
        DiskWorld::Open(*c);
        return *c;
    }
    // Creates the tables: A (K, V integers) with the accounts, T, U and D as DiskWorld makes
    // them (K with the unique index IK, S, B).
    void CreateTables(TQVLLocalSession& S) {
        for (const char16_t* name : {u"T", u"U", u"D"}) {
            std::unique_ptr<TQVLCursor> made = S.CreateCursor(name, false);
            auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
            DiskWorld::Create(*c);
            DiskWorld::Release(*c);
        }
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(u"A", false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        TQVLFieldDefs fields;
        for (const char16_t* name : {u"K", u"V"}) {
            TQVLFieldDef* f = fields.AddCreated();
            f->SetName(name);
            f->SetFieldDefDataType(aftInteger, 0);
        }
        // A gets no index and no constraint, so its readers find accounts by walking the whole
        // table.
        c->CreateTable(&fields, nullptr, nullptr);
        DiskWorld::Release(*c);
        TQVLLocalCursor& a = Open(S, u"A");
        for (int32_t k = 0; k < AccountCount; ++k) {
            a.InternalInitRecord(a.FCurrentRecordBuffer, true);
            SetInt(a, 0, k);
            SetInt(a, 1, Balance);
            a.InternalPost(true);
            ASSERT_EQ(a.FErrorCode, 0);
        }
    }

    static int32_t Int(TQVLLocalCursor& C, int32_t FieldNo) {
        TQVLVariant v;
        C.GetFieldValue(v, FieldNo, true, true);
        return v.GetAsInteger();
    }
    static void SetInt(TQVLLocalCursor& C, int32_t FieldNo, int32_t Value) {
        TQVLVariant v;
        v.SetAsInteger(Value);
        C.SetFieldValue(v, FieldNo, true);
    }

private:
    // Every session gets the same name, which is what makes them share one database. The disk file
    // must also be opened non-exclusively, or seven sessions could not hold it at once.
    void Prepare(TQVLLocalSession& S) const {
        if (FMemory) {
            S.FInMemory = true;
            S.FDatabaseName = S.FDatabaseFileName = FName;
        } else {
            S.FDatabaseFileName = FName;
            S.FExclusive = false;
            S.FLockParams = {200, 1};
        }
    }

    bool FMemory;
    // Declared before the sessions and cursors, so it is destroyed after them, when nothing has
    // the database file open any more.
    testkit::TempDir FDir;
    AnsiString FName;
    std::vector<std::unique_ptr<TQVLLocalSession>> FSessions;
    std::vector<std::unique_ptr<TQVLLocalCursor>> FCursors;
};

// What the run did, for its report.
struct TFigures {
    // Atomic because threads share them: both transfer threads add to Transfers, both readers to
    // Snapshots, and Refused is counted from everywhere.
    std::atomic<int64_t> Transfers{0}, Pairs{0}, Inserts{0}, Deletes{0}, Snapshots{0}, Opens{0};
    std::atomic<int64_t> Refused{0};
};

// Runs one transaction of S through Step; a refusal rolls it back and counts it. False when
// it was refused.
template <typename TStep>
bool InTransaction(TQVLLocalSession& S, TFigures& F, TStep Step) {
    S.StartTransaction();
    try {
        Step();
        // The commit is inside the try because it can be refused as well; such a refusal is rolled
        // back and counted like one from Step.
        S.Commit(false);
        return true;
    } catch (const TRefused&) {
    } catch (const EQVLException& e) {
        // Tells a refusal that was thrown from a real error by its text. The real error is rolled
        // back and passed on to end the worker, while a refusal falls through to the shared
        // rollback below.
        if (!IsRefusal(e.what())) {
            // A commit that failed may already have ended the transaction, so Rollback is called
            // only while one is still open.
            if (S.GetInTransaction()) S.Rollback();
            throw;
        }
    }
    if (S.GetInTransaction()) S.Rollback();
    ++F.Refused;
    return false;
}

// Sessions, tables and cursors are all set up on the main thread. Then each worker uses only the
// session with its own number and that session's cursors, so no session is shared between threads
// while the run lasts. Session 6 gets no cursor here because it opens its own.
void RunStress(bool Memory) {
    const int32_t seconds = StressSeconds();
    TStressWorld w(Memory);
    TQVLLocalSession* s[7];
    for (TQVLLocalSession*& session : s)
        session = &w.NewSession();
    w.CreateTables(*s[0]);
    TQVLLocalCursor* transferA[2] = {&w.Open(*s[0], u"A"), &w.Open(*s[1], u"A")};
    TQVLLocalCursor& pairT = w.Open(*s[2], u"T");
    TQVLLocalCursor& pairU = w.Open(*s[2], u"U");
    TQVLLocalCursor& single = w.Open(*s[3], u"D");
    TQVLLocalCursor* tableReader[3] = {&w.Open(*s[4], u"A"), &w.Open(*s[4], u"T"),
                                       &w.Open(*s[4], u"U")};
    TQVLLocalCursor* indexReader[2] = {&w.Open(*s[5], u"T"), &w.Open(*s[5], u"U")};

    // Both settings are global to the process. They are saved here and put back by the destructor
    // of restore, also when something throws, so that later tests run with the usual values.
    const int32_t sweep = CacheSweepInterval.load();
    const int32_t idle = MaxPageIdleTime.load();
    CacheSweepInterval = 20;
    MaxPageIdleTime = 0;
    struct TRestore {
        int32_t Sweep, Idle;
        ~TRestore() {
            CacheSweepInterval = Sweep;
            MaxPageIdleTime = Idle;
        }
    } restore{sweep, idle};

    TFigures f;
    // The two key lists need no lock: each is touched by one worker during the run, and by the
    // main thread only after the joins.
    std::deque<int32_t> pairKeys;      // committed by session 2
    std::deque<int32_t> singleKeys;    // the rows of D, as session 3 left them
    std::mutex faultLock;
    std::vector<std::string> faults;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    // Asked between rounds only, so a transaction that has begun is always carried through. The
    // steady clock keeps a change of the system time from altering the length of the run.
    auto running = [&] { return Clock::now() < end; };

    auto work = [&](int32_t Thread) {
        TQVLLocalSession& session = *s[Thread];
        // Each thread has its own generator with its own seed, so drawing needs no lock and a
        // thread draws the same sequence in each run; thread 0 starts from 7.
        uint32_t state = static_cast<uint32_t>(Thread) * 2654435761u + 7;
        auto draw = [&](uint32_t Below) {
            // The unsigned product wraps around, which is intended. The lowest 8 bits are dropped
            // because in a generator of this kind they repeat after very few steps.
            state = state * 1664525u + 1013904223u;
            return static_cast<int32_t>((state >> 8) % Below);
        };
        try {
            switch (Thread) {
            case 0:
            case 1: { // transfers between two accounts
                TQVLLocalCursor& a = *transferA[Thread];
                while (running()) {
                    const int32_t from = draw(AccountCount);
                    // Never gives the same account: the step is 1 to 7, less than the full circle
                    // of 8. With from = 6 and a draw of 3, to is 10 % 8 = 2.
                    const int32_t to = (from + 1 + draw(AccountCount - 1)) % AccountCount;
                    const int32_t amount = draw(100) + 1;
                    const bool done = InTransaction(session, f, [&] {
                        a.SetIndexName(u"");
                        a.InternalFirst();
                        int32_t seen = 0;
                        // Takes the two accounts in whichever order the table yields them and
                        // stops after the second, so one pass does both sides of the transfer.
                        while (seen < 2 && a.GetRecordBuffer(grmNext) == grrOK) {
                            const int32_t k = TStressWorld::Int(a, 0);
                            if (k != from && k != to) continue;
                            // The edit starts from the row just read, so the whole record is
                            // copied over before InternalEdit.
                            std::memcpy(a.FEditRecordBuffer, a.FCurrentRecordBuffer,
                                        static_cast<size_t>(a.FRecordBufferSize));
                            a.InternalEdit();
                            // The two changes cancel out: with an amount of 37, balances of 1000
                            // become 963 and 1037, and the total stays 8000.
                            TStressWorld::SetInt(a, 1,
                                                 TStressWorld::Int(a, 1) +
                                                     (k == from ? -amount : amount));
                            a.InternalPost(false);
                            // Has to come before CheckOutcome, which throws on an error and would
                            // leave the row in edit.
                            if (a.FErrorCode != 0) a.InternalCancel(false);
                            CheckOutcome(a);
                            ++seen;
                        }
                        // Not a refusal: this passes through InTransaction and ends up in the list
                        // of faults.
                        if (seen != 2) throw std::runtime_error("an account is missing");
                    });
                    if (done) ++f.Transfers;
                }
                break;
            }
            case 2: { // a key into T and U in one transaction (the oldest pair goes in it)
                // The key grows even when a round was refused, so keys may have gaps but are never
                // used twice, and pairKeys stays in ascending order. The comparison at the end
                // relies on that.
                for (int32_t key = 0; running(); ++key) {
                    const bool drop = pairKeys.size() >= 300;
                    const bool done = InTransaction(session, f, [&] {
                        for (TQVLLocalCursor* c : {&pairT, &pairU}) {
                            // The BLOB's length varies with the key, from 0 to 300 bytes: key 10
                            // gives 3 * 50 = 150, and each multiple of 7 gives an empty one.
                            DiskWorld::Insert(*c, DiskRow{key, "p" + std::to_string(key),
                                                          std::string(key % 7 * 50, 'b')});
                            CheckOutcome(*c);
                            if (!drop) continue;
                            // The oldest key was committed by this same session and no other
                            // session writes T or U, so not finding it is a fault.
                            if (!DiskWorld::Seek(*c, pairKeys.front()))
                                throw std::runtime_error("pair " +
                                                         std::to_string(pairKeys.front()) +
                                                         " is missing");
                            c->InternalDelete();
                            CheckOutcome(*c);
                        }
                    });
                    // The list changes only after the commit. After a refusal neither the new key
                    // nor the removal is recorded, just as the rollback left the tables.
                    if (done) {
                        pairKeys.push_back(key);
                        if (drop) pairKeys.pop_front();
                        ++f.Pairs;
                    }
                }
                break;
            }
            case 3: { // single inserts, and deletes of the oldest row now and then
                for (int32_t key = 0; running(); ++key) {
                    // No transaction is opened around these calls, so a refusal concerns a single
                    // row. It is counted on the spot, and a refused key is not listed.
                    DiskWorld::Insert(single, DiskRow{key, "s", std::nullopt});
                    try {
                        CheckOutcome(single);
                        singleKeys.push_back(key);
                        ++f.Inserts;
                    } catch (const TRefused&) {
                        ++f.Refused;
                    }
                    // D keeps about a thousand rows.
                    if ((key % 3 != 2 && singleKeys.size() < 1000) || singleKeys.empty())
                        continue;
                    // Reached on every third key (2, 5, 8 and so on), and on every key once 1000
                    // rows are listed. D therefore grows by about two rows in three rounds, then
                    // stays level with one insert and one delete a round.
                    if (!DiskWorld::Seek(single, singleKeys.front()))
                        throw std::runtime_error("row " + std::to_string(singleKeys.front()) +
                                                 " of D is missing");
                    single.InternalDelete();
                    try {
                        CheckOutcome(single);
                        // Removed from the list only after the delete succeeded; a refused row
                        // stays at the front and is tried again at the next delete.
                        singleKeys.pop_front();
                        ++f.Deletes;
                    } catch (const TRefused&) {
                        ++f.Refused;
                    }
                }
                break;
            }
            case 4: { // snapshots by table: the accounts' total, as many rows in T as in U
                while (running()) {
                    int64_t total = 0;
                    size_t t = 0, u = 0;
                    const bool done = InTransaction(session, f, [&] {
                        TQVLLocalCursor& a = *tableReader[0];
                        // Stands before the first record, so the first grmNext yields it and no
                        // account is missed in the total.
                        a.InternalFirst();
                        total = 0;
                        while (a.GetRecordBuffer(grmNext) == grrOK)
                            total += TStressWorld::Int(a, 1);
                        // Read in the same transaction as U. Pairs are added and dropped in both
                        // tables together, so the two counts must agree in any consistent
                        // snapshot, even while session 2 is writing.
                        t = DiskWorld::Scan(*tableReader[1]).size();
                        u = DiskWorld::Scan(*tableReader[2]).size();
                    });
                    // After a refusal the figures may be half read, so they are not checked.
                    if (!done) continue;
                    ++f.Snapshots;
                    if (total != AccountCount * Balance || t != u)
                        throw std::runtime_error("snapshot by table: total " +
                                                 std::to_string(total) + ", T " +
                                                 std::to_string(t) + ", U " + std::to_string(u));
                }
                break;
            }
            case 5: { // snapshots by index: T and U hold the same keys
                // Reads all keys in the order of the index IK, which is chosen before
                // InternalFirst so that the walk starts at its beginning. The guard ends the loop
                // after ten million rows, so a cursor that never reached its end would give a
                // wrong list instead of hanging the thread.
                auto keys = [](TQVLLocalCursor& C) {
                    std::vector<int32_t> found;
                    C.SetIndexName(u"IK");
                    C.InternalFirst();
                    for (int32_t guard = 0;
                         guard < 10000000 && C.GetRecordBuffer(grmNext) == grrOK; ++guard)
                        found.push_back(std::get<0>(DiskWorld::Current(C)));
                    return found;
                };
                while (running()) {
                    std::vector<int32_t> t, u;
                    const bool done = InTransaction(session, f, [&] {
                        t = keys(*indexReader[0]);
                        u = keys(*indexReader[1]);
                    });
                    if (!done) continue;
                    ++f.Snapshots;
                    // The keys are compared as the index delivered them, unsorted by the test,
                    // because their order is part of what is checked.
                    if (t != u || !std::is_sorted(t.begin(), t.end()))
                        throw std::runtime_error("snapshot by index: T has " +
                                                 std::to_string(t.size()) + " keys, U " +
                                                 std::to_string(u.size()));
                }
                break;
            }
            case 6: { // cursors opened and closed, reading a row
                while (running()) {
                    // Made directly and not through w.Open, which would add to the shared list of
                    // cursors and keep each one to the end. This one is destroyed at the end of
                    // the round.
                    std::unique_ptr<TQVLCursor> made = session.CreateCursor(u"T", false);
                    auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
                    DiskWorld::Open(*c);
                    c->InternalFirst();
                    // A refused read is thrown here. Catching it inside the loop lets Release run
                    // and the next round start; an empty T is fine too, as the result is not
                    // looked at.
                    try {
                        (void)c->GetRecordBuffer(grmNext);
                    } catch (const EQVLException& e) {
                        if (!IsRefusal(e.what())) throw;
                        ++f.Refused;
                    }
                    DiskWorld::Release(*c);
                    ++f.Opens;
                }
                break;
            }
            }
        } catch (const std::exception& e) {
            // An exception that left a thread's function would end the whole process, so each
            // worker turns its own into a line of text. Several may fail at once, hence the lock.
            // The other workers go on until the time is up.
            std::lock_guard<std::mutex> guard(faultLock);
            faults.push_back("session " + std::to_string(Thread) + ": " + e.what());
        }
    };
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < 7; ++i)
        threads.emplace_back(work, i);
    // All workers are joined before anything is read: they hold references to this function's
    // locals, and the checks below need their final state.
    for (std::thread& t : threads)
        t.join();

    // Comparing with an empty list makes a failure print every fault's text.
    EXPECT_EQ(faults, std::vector<std::string>{});
    // The end state: every account total kept, every committed pair in both tables, D as its
    // writer left it.
    int64_t total = 0;
    TQVLLocalCursor& a = *transferA[0];
    a.InternalFirst();
    int32_t accounts = 0;
    while (a.GetRecordBuffer(grmNext) == grrOK) {
        total += TStressWorld::Int(a, 1);
        ++accounts;
    }
    // Counted apart from the total, so that a lost or doubled account row shows up as such.
    EXPECT_EQ(accounts, AccountCount);
    EXPECT_EQ(total, AccountCount * Balance);
    std::vector<int32_t> t, u;
    for (const DiskRow& row : DiskWorld::Scan(pairT))
        t.push_back(std::get<0>(row));
    for (const DiskRow& row : DiskWorld::Scan(pairU))
        u.push_back(std::get<0>(row));
    // The scan's order is not part of this check, so the keys are sorted to match pairKeys, which
    // is already ascending.
    std::sort(t.begin(), t.end());
    std::sort(u.begin(), u.end());
    const std::vector<int32_t> pairs(pairKeys.begin(), pairKeys.end());
    EXPECT_EQ(t, pairs);
    EXPECT_EQ(u, pairs);
    std::vector<int32_t> d;
    for (const DiskRow& row : DiskWorld::Scan(single))
        d.push_back(std::get<0>(row));
    std::sort(d.begin(), d.end());
    // Keys were added at the back in rising order and removed from the front, so this list is
    // sorted as well. An exact match also shows that refused inserts and deletes left no trace in
    // D.
    EXPECT_EQ(d, std::vector<int32_t>(singleKeys.begin(), singleKeys.end()));
    // Printed whether or not the checks held, since the counts tell how much work and how many
    // refusals lie behind the result. The casts match %lld, as int64_t is not long long on every
    // platform.
    std::printf("stress %s %ds: transfers %lld, pairs %lld, inserts %lld, deletes %lld, "
                "snapshots %lld, opens %lld, refused %lld\n",
                Memory ? "memory" : "disk", seconds, static_cast<long long>(f.Transfers.load()),
                static_cast<long long>(f.Pairs.load()), static_cast<long long>(f.Inserts.load()),
                static_cast<long long>(f.Deletes.load()),
                static_cast<long long>(f.Snapshots.load()), static_cast<long long>(f.Opens.load()),
                static_cast<long long>(f.Refused.load()));
}

TEST(StressConcurrency, DISABLED_SevenSessionsOnAMemoryDatabase) {
    RunStress(true);
}

TEST(StressConcurrency, DISABLED_SevenSessionsOnADiskDatabase) {
    RunStress(false);
}

} // namespace
} // namespace qvl
