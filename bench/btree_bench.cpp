// The storage core's B-tree index on a memory page store beside SQLite in memory, in the same
// run: inserts in random and in ascending key order, point lookups and range scans.
//
// Both sides keep one integer key with a record reference: ours an index over an Integer field
// whose leaf entries hold the record id, SQLite a WITHOUT ROWID table keyed by (key, reference),
// which is one B-tree of the same entries. Both use 4096-byte pages and prepared work (SQLite
// prepared statements, our key buffers and search info made once). Each benchmark times both
// sides and reports nanoseconds per key or row for each and their ratio (x_SQLite, ours over
// SQLite; below 1 is faster). The reported time is ours.
//
// The key count is the benchmark argument (1,000,000); QVL_BTREE_KEYS overrides it, e.g.
//   QVL_BTREE_KEYS=100000 build/bench/btree_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scan_conditions.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/btree_index.h"
#include "storage/table/field_manager.h"
#include "storage/table/table_data.h"

namespace qvl {
namespace {

// Builds the same set of keys in two trees, OurTree and SqliteTree, and times the same work on
// each in turn. The insert benchmarks make new trees for every iteration, while lookups and scans
// share a pair kept by FilledTrees. Our time goes to the library as manual time; SQLite's is
// summed separately and appears in the counters that Report computes. RecordOf gives both sides
// the same record reference for a key, and inserted entries are committed before they are read.
constexpr uint16_t PageSize = 4096;
constexpr int32_t SessionID = 1;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration D) {
    return std::chrono::duration<double>(D).count();
}

// atoll gives 0 for text that is not a number, so such a value, like zero or a negative one, falls
// back to the benchmark argument.
int64_t KeyCount(const benchmark::State& State) {
    if (const char* env = std::getenv("QVL_BTREE_KEYS")) {
        const long long n = std::atoll(env);
        if (n > 0) return n;
    }
    return State.range(0);
}

// The keys are 0 to N - 1 without gaps or duplicates, which the lookups and scans rely on to know
// what they must find. N has to fit the int32_t key. The fixed seed repeats the same shuffled
// order in each run.
std::vector<int32_t> Keys(int64_t N, bool Shuffled) {
    std::vector<int32_t> keys(static_cast<size_t>(N));
    std::iota(keys.begin(), keys.end(), 0);
    if (Shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

// Makes up a distinct reference for each key, 64 to a page with pages from 1: key 130 gives page
// 3, item 2. Just the index entries are stored, not records at these places.
TQVLRecordID RecordOf(int32_t Key) {
    return {Key / 64 + 1, static_cast<uint16_t>(Key % 64)};
}

// An index over field A (Integer) of a table whose pages live in a memory page store.
class OurTree {
public:
    // Builds the table around the index step by step: the field must be defined and its offset
    // computed before the record size is known, and the index column names field A, so it comes
    // after that field.
    OurTree() {
        FData.FCache = std::make_unique<TQVLTableCache>(&FPages, nullptr);
        FData.FFieldManager = std::make_unique<TQVLBaseFieldManager>(&FData, nullptr);
        TQVLFieldDefs& fields = FData.GetFieldManager()->GetFieldDefs();
        TQVLFieldDef* a = fields.AddCreated();
        a->SetName(u"A");
        a->SetFieldDefDataType(aftInteger, 0);
        fields.RecalcFieldOffsets();
        // Where the key's bytes lie in a record buffer; SetKey writes there, so it is read after
        // RecalcFieldOffsets.
        FOffset = fields.GetDef(0)->FMemoryOffset;
        FData.CreateRecordManager();
        FData.GetRecordManager()->SetRecordBufferSize(fields.GetMemoryRecordBufferSize());
        FData.FIndexManager = std::make_unique<TQVLBaseIndexManager>(&FData);
        TQVLIndexDef* def = FData.GetIndexManager()->GetIndexDefs().AddCreated();
        def->SetName(u"IA");
        def->FObjectID = FDb.GetNewObjectId();
        def->SetColumnCount(1);
        def->GetIndexColumn(0).SetFieldName(u"A");
        // The cast is unchecked, so the definition above must yield a B-tree index.
        FIndex = static_cast<TQVLBTreeIndex*>(FData.GetIndexManager()->OpenIndex(def->FObjectID));
        FRecord.assign(static_cast<size_t>(fields.GetMemoryRecordBufferSize()), 0);
        // Copies of the zeroed record, so the search keys have the same size and layout as the
        // inserted records.
        FLow = FRecord;
        FHigh = FRecord;
        FCursor.FSession = &FSession;
        FCursor.FRecordBufferSize = fields.GetMemoryRecordBufferSize();
        // The cursor borrows FRecord's memory, so FRecord must not be resized from here on.
        FCursor.FCurrentRecordBuffer = FRecord.data();
        FInfo = FIndex->CreateSearchInfo();
    }
    ~OurTree() {
        FIndex->FreeSearchInfo(FInfo);
        // FRecord is declared after FCursor and therefore destroyed before it; clearing the
        // pointer keeps the cursor from holding a freed buffer.
        FCursor.FCurrentRecordBuffer = nullptr;
    }
    // A copy would hold a cursor and table data that point into the first object.
    OurTree(const OurTree&) = delete;
    OurTree& operator=(const OurTree&) = delete;

    // The key travels in the cursor's record buffer, which is FRecord, and the reference in
    // CurrentRecordID, so both must be set before the call.
    void Insert(int32_t Key) {
        SetKey(FRecord, Key);
        FCursor.CurrentRecordID = RecordOf(Key);
        FIndex->InsertRecord(&FCursor);
    }
    void Commit() { FData.FCache->ApplyChanges(SessionID, dbstIndex, SessionID); }

    // The first record of key Key (WHERE A = Key).
    TQVLRecordID Find(int32_t Key) {
        SetKey(FLow, Key);
        // Equality is written as the range from Key to Key, and both conditions can share FLow
        // because they need the same key.
        TQVLScanSearchCondition c = Condition(scGreaterEqual, FLow);
        TQVLScanSearchCondition e = Condition(scLowerEqual, FLow);
        TQVLRecordID rid{-1, 0};
        Restart();
        if (!FIndex->FindRecord(SessionID, true, true, &c, &e, nullptr, rid, FInfo.get()))
            throw std::runtime_error("key not found");
        return rid;
    }

    // The records of keys From .. From + Count - 1 in key order; returns how many there were.
    int64_t Scan(int32_t From, int32_t Count) {
        SetKey(FLow, From);
        // The upper bound is exclusive: From = 5 and Count = 3 search for keys >= 5 and < 8, which
        // are 5, 6 and 7. It needs its own buffer, as the conditions point to their keys and do
        // not copy them.
        SetKey(FHigh, From + Count);
        TQVLScanSearchCondition c = Condition(scGreaterEqual, FLow);
        TQVLScanSearchCondition e = Condition(scLower, FHigh);
        TQVLRecordID rid{-1, 0};
        int64_t rows = 0, sum = 0;
        Restart();
        // The first call starts the search; later ones pass false and carry on from rid and the
        // search info left by the call before.
        for (bool restart = true;
             FIndex->FindRecord(SessionID, restart, true, &c, &e, nullptr, rid, FInfo.get());
             restart = false) {
            ++rows;
            sum += rid.PageItemNo;
        }
        benchmark::DoNotOptimize(sum);
        return rows;
    }

    int32_t PagesInUse() { return FPages.GetPageCount(); }

private:
    // Marks the field as not null, then copies the bytes with memcpy, which needs no alignment at
    // FOffset.
    void SetKey(std::vector<uint8_t>& Record, int32_t Key) {
        SetNullBit(Record.data(), 0, false);
        std::memcpy(Record.data() + FOffset, &Key, sizeof Key);
    }
    // The result points into Key, so that buffer must outlive it and keep its contents until the
    // search ends.
    static TQVLScanSearchCondition Condition(TQVLSearchCondition C, std::vector<uint8_t>& Key) {
        TQVLScanSearchCondition condition;
        condition.Condition = C;
        condition.KeyRecordBuffer = Key.data();
        condition.KeyFieldCount = 1;
        return condition;
    }
    // Replaces the search info so that no position from an earlier search carries over. Find and
    // Scan both call it, so its cost is part of their measured time.
    void Restart() {
        FIndex->FreeSearchInfo(FInfo);
        FInfo = FIndex->CreateSearchInfo();
    }

    // The order of these members matters: FData holds pointers to FDb and FPages, so they are
    // built before it and destroyed after it.
    TQVLMemoryPageManager FPages{PageSize};
    testkit::StubDatabaseData FDb;
    testkit::StubTableData FData{&FDb, &FPages};
    testkit::StubSession FSession;
    testkit::StubCursor FCursor;
    TQVLBTreeIndex* FIndex = nullptr;
    std::unique_ptr<TQVLIndexSearchInfo> FInfo;
    std::vector<uint8_t> FRecord, FLow, FHigh;
    int32_t FOffset = 0;
};

// The same entries in one SQLite B-tree.
class SqliteTree {
public:
    // The page size must be set before the first table is created, since it shapes a new database.
    // The statements come last, because preparing them needs the table to exist.
    SqliteTree() {
        Check(sqlite3_open(":memory:", &FDb));
        Exec("PRAGMA page_size=4096");
        Exec("PRAGMA journal_mode=OFF");
        Exec("PRAGMA synchronous=OFF");
        Exec("CREATE TABLE t(k INTEGER NOT NULL, r INTEGER NOT NULL, PRIMARY KEY(k, r)) "
             "WITHOUT ROWID");
        FInsert = Prepare("INSERT INTO t VALUES(?, ?)");
        FFind = Prepare("SELECT r FROM t WHERE k = ? LIMIT 1");
        FScan = Prepare("SELECT r FROM t WHERE k >= ? AND k < ?");
    }
    // The statements go first: sqlite3_close refuses to close a connection that still has open
    // ones.
    ~SqliteTree() {
        sqlite3_finalize(FInsert);
        sqlite3_finalize(FFind);
        sqlite3_finalize(FScan);
        sqlite3_close(FDb);
    }
    SqliteTree(const SqliteTree&) = delete;
    SqliteTree& operator=(const SqliteTree&) = delete;

    void Begin() { Exec("BEGIN"); }
    void Commit() { Exec("COMMIT"); }
    void Insert(int32_t Key) {
        const TQVLRecordID rid = RecordOf(Key);
        sqlite3_bind_int(FInsert, 1, Key);
        // Packs the reference into one integer, page above the low 16 bits and item within them:
        // key 130, page 3 and item 2, becomes 3 * 65536 + 2 = 196610.
        sqlite3_bind_int64(FInsert, 2, int64_t{rid.PageNo} << 16 | rid.PageItemNo);
        if (sqlite3_step(FInsert) != SQLITE_DONE) Fail();
        // Without the reset, the next call could not bind new values to the statement.
        sqlite3_reset(FInsert);
    }
    int64_t Find(int32_t Key) {
        sqlite3_bind_int(FFind, 1, Key);
        if (sqlite3_step(FFind) != SQLITE_ROW) throw std::runtime_error("key not found");
        // The column has to be read before the reset, which ends access to the row.
        const int64_t r = sqlite3_column_int64(FFind, 0);
        sqlite3_reset(FFind);
        return r;
    }
    int64_t Scan(int32_t From, int32_t Count) {
        sqlite3_bind_int(FScan, 1, From);
        sqlite3_bind_int(FScan, 2, From + Count);
        int64_t rows = 0, sum = 0;
        while (sqlite3_step(FScan) == SQLITE_ROW) {
            ++rows;
            // The low 16 bits are the item number, so this adds up the same values as
            // OurTree::Scan.
            sum += sqlite3_column_int64(FScan, 0) & 0xFFFF;
        }
        sqlite3_reset(FScan);
        benchmark::DoNotOptimize(sum);
        return rows;
    }
    int64_t Pages() {
        sqlite3_stmt* s = Prepare("PRAGMA page_count");
        sqlite3_step(s);
        const int64_t n = sqlite3_column_int64(s, 0);
        // This statement is not kept in a member, so it must be finalized here or it would hold up
        // the close.
        sqlite3_finalize(s);
        return n;
    }

private:
    void Check(int Rc) {
        if (Rc != SQLITE_OK) Fail();
    }
    // runtime_error copies the text, so the message stays valid after SQLite changes its own
    // buffer.
    [[noreturn]] void Fail() { throw std::runtime_error(sqlite3_errmsg(FDb)); }
    void Exec(const char* Sql) { Check(sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr)); }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* s = nullptr;
        Check(sqlite3_prepare_v2(FDb, Sql, -1, &s, nullptr));
        return s;
    }

    sqlite3* FDb = nullptr;
    sqlite3_stmt* FInsert = nullptr;
    sqlite3_stmt* FFind = nullptr;
    sqlite3_stmt* FScan = nullptr;
};

// Ours and Sqlite are total seconds over all iterations, PerIteration the keys or rows handled in
// one. For example, 0.002 s over 4 iterations of 1000 lookups is 0.002 / 4000 * 1e9 = 500 ns. The
// ratio is 0 when SQLite's time is 0, which avoids a division by zero.
void Report(benchmark::State& State, double Ours, double Sqlite, double PerIteration) {
    const double iterations = double(State.iterations()) * PerIteration;
    State.counters["ours_ns"] = Ours / iterations * 1e9;
    State.counters["sqlite_ns"] = Sqlite / iterations * 1e9;
    State.counters["x_SQLite"] = Sqlite > 0 ? Ours / Sqlite : 0;
}

// Every key into an empty tree, committed at the end; one iteration is one whole build.
void Inserts(benchmark::State& State, bool Shuffled) {
    const std::vector<int32_t> keys = Keys(KeyCount(State), Shuffled);
    double ours = 0, sqlite = 0;
    int64_t ourPages = 0, sqlitePages = 0;
    for (auto _ : State) {
        // Both trees are made before the clock starts, so setup is not timed, and made anew so
        // that every iteration inserts into empty ones.
        auto a = std::make_unique<OurTree>();
        auto b = std::make_unique<SqliteTree>();
        auto start = Clock::now();
        for (int32_t k : keys)
            a->Insert(k);
        a->Commit();
        const double t = Seconds(Clock::now() - start);
        // Just our time is given to the library, so it alone decides how many iterations run,
        // while SQLite's work adds to the real duration.
        State.SetIterationTime(t);
        ours += t;
        start = Clock::now();
        // SQLite's time includes opening and committing its transaction, as ours includes Commit.
        b->Begin();
        for (int32_t k : keys)
            b->Insert(k);
        b->Commit();
        sqlite += Seconds(Clock::now() - start);
        // Overwritten in each iteration; the counters show the last build.
        ourPages = a->PagesInUse();
        sqlitePages = b->Pages();
    }
    Report(State, ours, sqlite, double(keys.size()));
    State.counters["ours_pages"] = double(ourPages);
    State.counters["sqlite_pages"] = double(sqlitePages);
}

void BM_BTreeInsertRandom(benchmark::State& State) {
    Inserts(State, true);
}
BENCHMARK(BM_BTreeInsertRandom)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BTreeInsertAscending(benchmark::State& State) {
    Inserts(State, false);
}
BENCHMARK(BM_BTreeInsertAscending)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both trees with the keys 0 .. N - 1 inserted in random order, kept for the reading benchmarks.
struct Filled {
    // The key count the trees were filled with; 0 means they are not built yet.
    int64_t N = 0;
    std::unique_ptr<OurTree> Ours;
    std::unique_ptr<SqliteTree> Sqlite;
};

// The library may call a benchmark function several times while it settles the iteration count, so
// the filled pair is kept in a static and rebuilt only when N changes. Callers get a reference to
// that shared pair and must not alter the trees.
Filled& FilledTrees(int64_t N) {
    static Filled filled;
    if (filled.N != N) {
        filled.Ours = std::make_unique<OurTree>();
        filled.Sqlite = std::make_unique<SqliteTree>();
        filled.Sqlite->Begin();
        for (int32_t k : Keys(N, true)) {
            filled.Ours->Insert(k);
            filled.Sqlite->Insert(k);
        }
        filled.Ours->Commit();
        filled.Sqlite->Commit();
        filled.N = N;
    }
    return filled;
}

// A batch, so that the two clock readings around it weigh little against the lookups.
constexpr int32_t LookupsPerIteration = 1000;

void BM_BTreeLookup(benchmark::State& State) {
    const int64_t n = KeyCount(State);
    Filled& f = FilledTrees(n);
    std::vector<int32_t> probes(LookupsPerIteration);
    std::mt19937 random(7);
    // Both ends are inclusive, so every probe is a key that exists and a lookup that finds nothing
    // is an error, which Find throws.
    std::uniform_int_distribution<int32_t> pick(0, int32_t(n - 1));
    double ours = 0, sqlite = 0;
    int64_t sum = 0;
    for (auto _ : State) {
        // The probes are drawn before the clock starts, and both sides then search the same ones
        // in the same order.
        for (int32_t& p : probes)
            p = pick(random);
        auto start = Clock::now();
        for (int32_t p : probes)
            sum += f.Ours->Find(p).PageItemNo;
        const double t = Seconds(Clock::now() - start);
        State.SetIterationTime(t);
        ours += t;
        start = Clock::now();
        for (int32_t p : probes)
            sum += f.Sqlite->Find(p);
        sqlite += Seconds(Clock::now() - start);
    }
    // Uses the found references, so the compiler cannot drop the lookups as unused work.
    benchmark::DoNotOptimize(sum);
    Report(State, ours, sqlite, LookupsPerIteration);
}
BENCHMARK(BM_BTreeLookup)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Ranges of RowsPerScan keys from random starts; the figures are per row.
constexpr int32_t RowsPerScan = 10000;

void BM_BTreeRangeScan(benchmark::State& State) {
    const int64_t n = KeyCount(State);
    Filled& f = FilledTrees(n);
    // A tree smaller than RowsPerScan is scanned whole: with 4000 keys, rows is 4000 and the only
    // start is 0. With 1,000,000 keys the starts run from 0 to 990,000, and the last range ends at
    // key 999,999.
    const int32_t rows = int32_t(std::min<int64_t>(RowsPerScan, n));
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> pick(0, int32_t(n - rows));
    double ours = 0, sqlite = 0;
    for (auto _ : State) {
        const int32_t from = pick(random);
        auto start = Clock::now();
        // The keys have no gaps and the range lies inside them, so any count other than rows means
        // the scan went wrong and the result is reported as an error.
        if (f.Ours->Scan(from, rows) != rows) State.SkipWithError("our scan missed rows");
        const double t = Seconds(Clock::now() - start);
        State.SetIterationTime(t);
        ours += t;
        start = Clock::now();
        if (f.Sqlite->Scan(from, rows) != rows) State.SkipWithError("SQLite scan missed rows");
        sqlite += Seconds(Clock::now() - start);
    }
    Report(State, ours, sqlite, rows);
}
BENCHMARK(BM_BTreeRangeScan)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qvl
