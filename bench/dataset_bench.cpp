// The dataset component over the memory and disk engines, beside the same work through the local
// cursor directly and through SQLite, on one table of (k INTEGER, v INTEGER, s VARCHAR(20)) with
// a unique index on k:
//   - a scan: First, then Next to Eof, reading the three fields of every row;
//   - an insert loop: Append, set the three fields, Post, N rows in one transaction.
// Each benchmark runs the three in turn (the dataset and the cursor in alternating order; the
// scans after one untimed pass), three times (the scans five), and reports the best processor
// seconds of each (the thread's CPU time: the machine may be shared with other work, which wall
// time would charge to whichever side it met) and the ratios dataset / cursor (the goal: at most
// 1.2) and dataset / SQLite as counters. --rows=N sets N (default 1,000,000).
//
// The cursor side reads and writes the fields with the cursor's field-data calls, as the dataset
// does underneath; SQLite runs prepared statements (":memory:" beside the memory engine, a file
// in WAL mode with synchronous=NORMAL beside the disk engine).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/components/database.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/datasets.h"
#include "engine_bench_kit.h"
#include "sqlexpr/expression.h"

namespace qvl {
namespace {

using namespace bench;

// The calling thread's processor time.
struct CpuClock {
    double Start = Now();
    static double Now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    double Seconds() const { return Now() - Start; }
};

class TBenchDataSet : public TQVLDataSet {
public:
    TBenchDataSet(const AnsiString& DatabaseName, bool InMemory) : TQVLDataSet(nullptr) {
        if (InMemory) SetInMemory(true);
        SetDatabaseName(DatabaseName);
    }
    ~TBenchDataSet() override { CloseForDestroy(); }

protected:
    TQVLCursor* ObtainCursor() override {
        std::unique_ptr<TQVLCursor> c = Database()->GetHandle()->CreateCursor(u"T", false);
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        return c.release();
    }
};

// A database component with the empty table T, in memory or in a new file.
struct OurDatabase {
    bool Disk;
    std::unique_ptr<TQVLDatabase> Db;
    explicit OurDatabase(bool IsDisk) : Disk(IsDisk) {
        InstallExpressionServices();
        StartDatasets();
        static int32_t next = 0;
        Db = std::make_unique<TQVLDatabase>(nullptr);
        if (Disk) {
            Db->SetDatabaseName("DSBENCH" + std::to_string(++next));
            Db->SetDatabaseFileNameAnsi(NewFileName("ours"));
            Db->SetExclusive(true);
            Db->CreateDatabase();
        } else {
            Db->SetInMemory(true);
            Db->SetDatabaseName("DSBENCHMEM" + std::to_string(++next));
        }
        Db->Open();
        TTableShape t;
        std::unique_ptr<TQVLCursor> c = Db->GetHandle()->CreateCursor(u"T", false);
        c->CreateTable(&t.Fields, &t.Indexes, &t.Constraints);
        c->CloseTable();
    }
    ~OurDatabase() { Db->Close(); }
    void Commit() { Db->Commit(Disk); }
};

// The local cursor on T with a record buffer.
struct OurCursor {
    std::unique_ptr<TQVLCursor> C;
    explicit OurCursor(OurDatabase& D) : C(D.Db->GetHandle()->CreateCursor(u"T", false)) {
        C->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        C->FCurrentRecordBuffer = C->AllocateRecordBuffer();
    }
    ~OurCursor() {
        C->CloseTable();
        C->FreeRecordBuffer(C->FCurrentRecordBuffer);
    }
};

// ---- The three sides of each piece of work ----------------------------------------------------

double DataSetInsert(OurDatabase& D, int64_t N) {
    TBenchDataSet ds(D.Db->GetDatabaseName(), !D.Disk);
    ds.Open();
    TField* k = ds.FieldByName(u"K");
    TField* v = ds.FieldByName(u"V");
    TField* s = ds.FieldByName(u"S");
    const CpuClock start;
    D.Db->StartTransaction();
    for (int64_t i = 0; i < N; ++i) {
        const auto key = static_cast<int32_t>(i);
        ds.Append();
        k->SetAsInteger(key);
        v->SetAsInteger(key * 2);
        s->SetData(TextOf(key).c_str());
        ds.Post();
    }
    D.Commit();
    return start.Seconds();
}

double CursorInsert(OurDatabase& D, int64_t N) {
    OurCursor oc(D);
    TQVLCursor& c = *oc.C;
    const CpuClock start;
    D.Db->StartTransaction();
    for (int64_t i = 0; i < N; ++i) {
        const auto key = static_cast<int32_t>(i);
        const int32_t twice = key * 2;
        c.InternalInitRecord(c.FCurrentRecordBuffer, true);
        c.SetFieldData(0, &key, c.FCurrentRecordBuffer);
        c.SetFieldData(1, &twice, c.FCurrentRecordBuffer);
        c.SetFieldData(2, TextOf(key).c_str(), c.FCurrentRecordBuffer);
        c.InternalPost(true);
        if (c.GetErrorCode() != 0) std::abort();
    }
    D.Commit();
    return start.Seconds();
}

double SQLiteInsert(TSQLiteTable& T, int64_t N) {
    const CpuClock start;
    T.Exec("BEGIN");
    sqlite3_stmt* insert = T.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)");
    for (int64_t i = 0; i < N; ++i)
        TSQLiteTable::Insert(insert, static_cast<int32_t>(i));
    sqlite3_finalize(insert);
    T.Exec("COMMIT");
    return start.Seconds();
}

double DataSetScan(OurDatabase& D, int64_t N) {
    TBenchDataSet ds(D.Db->GetDatabaseName(), !D.Disk);
    ds.Open();
    TField* k = ds.FieldByName(u"K");
    TField* v = ds.FieldByName(u"V");
    TField* s = ds.FieldByName(u"S");
    char text[24];
    int64_t sum = 0, rows = 0;
    const CpuClock start;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        sum += k->GetAsInteger() + v->GetAsInteger();
        if (s->GetData(text)) sum += text[0];
        ++rows;
    }
    const double seconds = start.Seconds();
    if (rows != N) std::abort();
    benchmark::DoNotOptimize(sum);
    return seconds;
}

double CursorScan(OurDatabase& D, int64_t N) {
    OurCursor oc(D);
    TQVLCursor& c = *oc.C;
    char text[24];
    int32_t k = 0, v = 0;
    int64_t sum = 0, rows = 0;
    const CpuClock start;
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK) {
        if (c.GetFieldData(0, &k, c.FCurrentRecordBuffer)) sum += k;
        if (c.GetFieldData(1, &v, c.FCurrentRecordBuffer)) sum += v;
        if (c.GetFieldData(2, text, c.FCurrentRecordBuffer)) sum += text[0];
        ++rows;
    }
    const double seconds = start.Seconds();
    if (rows != N) std::abort();
    benchmark::DoNotOptimize(sum);
    return seconds;
}

double SQLiteScan(TSQLiteTable& T, int64_t N) {
    sqlite3_stmt* scan = T.Prepare("SELECT k, v, s FROM t");
    int64_t sum = 0, rows = 0;
    const CpuClock start;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        sum += sqlite3_column_int(scan, 0) + sqlite3_column_int(scan, 1);
        const unsigned char* s = sqlite3_column_text(scan, 2);
        if (s != nullptr) sum += s[0];
        ++rows;
    }
    const double seconds = start.Seconds();
    sqlite3_finalize(scan);
    if (rows != N) std::abort();
    benchmark::DoNotOptimize(sum);
    return seconds;
}

std::unique_ptr<TSQLiteTable> SQLiteFor(bool Disk) {
    if (!Disk)
        return std::make_unique<TSQLiteTable>(":memory:", std::initializer_list<const char*>{},
                                              true);
    return std::make_unique<TSQLiteTable>(
        NewFileName("sqlite"),
        std::initializer_list<const char*>{"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"},
        true);
}

void Report3(benchmark::State& State, double DataSet, double Cursor, double SQLite) {
    State.counters["dataset_s"] = DataSet;
    State.counters["cursor_s"] = Cursor;
    State.counters["sqlite_s"] = SQLite;
    State.counters["dataset_per_cursor"] = Cursor > 0 ? DataSet / Cursor : 0;
    State.counters["dataset_per_sqlite"] = SQLite > 0 ? DataSet / SQLite : 0;
}

// Arg 0: memory, 1: disk.
void BM_Insert(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    double d = 1e30, c = 1e30, s = 1e30;
    int32_t round = 0;
    for (auto _ : State) {
        // The order of the two sides alternates.
        const bool datasetFirst = round++ % 2 == 0;
        for (int32_t side = 0; side < 2; ++side) {
            OurDatabase db(disk);
            if ((side == 0) == datasetFirst)
                d = std::min(d, DataSetInsert(db, Rows));
            else
                c = std::min(c, CursorInsert(db, Rows));
        }
        {
            auto t = SQLiteFor(disk);
            s = std::min(s, SQLiteInsert(*t, Rows));
        }
    }
    Report3(State, d, c, s);
}
BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    OurDatabase db(disk);
    CursorInsert(db, Rows);
    auto sqlite = SQLiteFor(disk);
    SQLiteInsert(*sqlite, Rows);
    double d = 1e30, c = 1e30, s = 1e30;
    // One untimed pass warms the caches; the order of the two sides alternates.
    CursorScan(db, Rows);
    int32_t round = 0;
    for (auto _ : State) {
        if (round++ % 2 == 0) {
            d = std::min(d, DataSetScan(db, Rows));
            c = std::min(c, CursorScan(db, Rows));
        } else {
            c = std::min(c, CursorScan(db, Rows));
            d = std::min(d, DataSetScan(db, Rows));
        }
        s = std::min(s, SQLiteScan(*sqlite, Rows));
    }
    Report3(State, d, c, s);
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::InitializeBenchmarks(argc, argv);
    (void)qvl::bench::BenchFolder("dataset_bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(qvl::bench::BenchFolder("dataset_bench"), ec);
    return 0;
}
