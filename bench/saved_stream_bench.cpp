// The saved memory table stream and the SQL script export of a memory table of N rows (k, v, s
// with a unique index on k): per row, each must stay flat as N grows (both are linear in the
// table). Counters: nanoseconds per row of the save, of the load into a new database, and of
// the export.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "engine_bench_kit.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"

namespace qvl {
namespace {

using namespace bench;

struct MemoryTable : TLocalTable {
    TQVLDatabaseData* Db = nullptr;
    MemoryTable() {
        StartEngines();
        static int32_t next = 0;
        const AnsiString name = "STREAMBENCH" + std::to_string(++next);
        Session.FInMemory = true;
        Session.FDatabaseName = name;
        Session.FDatabaseFileName = name;
        Session.SetConnected(true);
        Db = Session.GetDatabaseData();
    }
    ~MemoryTable() {
        Unbind();
        Session.SetConnected(false);
        delete Db;
    }
};

double Seconds(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

void BM_StreamAndExport(benchmark::State& State) {
    const int32_t rows = static_cast<int32_t>(State.range(0));
    std::vector<int32_t> keys(static_cast<size_t>(rows));
    std::iota(keys.begin(), keys.end(), 0);
    double save = 0, load = 0, exported = 0;
    for (auto _ : State) {
        MemoryTable t;
        t.NewCursor();
        t.CreateTable();
        t.Cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        t.Bind();
        t.Fill(keys, false);
        TQVLMemoryStream s;
        auto start = std::chrono::steady_clock::now();
        t.Cursor->SaveTableToStream(s, acaNone, 0, 0, true, true);
        save += Seconds(start);
        {
            MemoryTable target;
            s.SetPosition(0);
            start = std::chrono::steady_clock::now();
            target.NewCursor().LoadTableFromStream(s);
            load += Seconds(start);
        }
        start = std::chrono::steady_clock::now();
        const WideString text =
            t.Cursor->ExportTableToSQL(true, false, true, false, true, true, false, true);
        exported += Seconds(start);
        benchmark::DoNotOptimize(text.size());
    }
    const double perRow = 1e9 / (static_cast<double>(State.iterations()) * rows);
    State.counters["save_ns_per_row"] = save * perRow;
    State.counters["load_ns_per_row"] = load * perRow;
    State.counters["export_ns_per_row"] = exported * perRow;
}
BENCHMARK(BM_StreamAndExport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl
