// Aggregates over 1,000,000 rows in groups of 100: Init once per group and Accumulate per row,
// for COUNT(DISTINCT x) and GROUP_CONCAT(x), beside SQLite's GROUP BY over the same values in
// the same run. The values repeat within a group (x = row % 37), so DISTINCT finds duplicates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "core/shared_types.h"
#include "dataset/datasets.h"
#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expression.h"

namespace qvl {
namespace {

// Times one aggregate node fed straight from a loop against an SQL query that forms the same
// groups. RunAggregate puts a value in a TFeed leaf, lets the node above it accumulate that value
// and reads the result when a group ends. RunSqlite fills a table untimed, then times the stepping
// of a prepared SELECT, which includes reading the table and grouping it. Both count the input
// rows as items, so their rates compare directly.
constexpr int64_t RowCount = 1000000;
constexpr int64_t GroupSize = 100;

// Leaf in place of a column: GetDataValue hands out a pointer to its own Value, so writing Value
// before Accumulate is what moves to the next row.
class TFeed : public TQVLExprNode {
public:
    TFeed() : TQVLExprNode(nullptr, doUNDEFINED, false, false) {}
    TQVLVariant* GetDataValue() override { return &Value; }
    TQVLAdvancedFieldType GetDataType() override { return aftInteger; }
};

// Held as a function-local static in RunAggregate, so the setup runs once, on the first call, and
// before any node is built.
struct Started {
    Started() {
        InstallExpressionServices();
        StartDatasets();
    }
};

void RunAggregate(benchmark::State& State, TQVLDataOperator Op, bool Distinct) {
    static Started started;
    auto feed = std::make_unique<TFeed>();
    // release() below empties feed, so this pointer is what the loop uses to change the value
    // while the node lives.
    TFeed* f = feed.get();
    TQVLExprNodeAggregated node(nullptr, Op, feed.release(), nullptr, Distinct, false);
    for (auto _ : State) {
        int64_t groups = 0;
        for (int64_t row = 0; row < RowCount; ++row) {
            if (row % GroupSize == 0) {
                // The result must be read before Init starts the next group: at row 100 this reads
                // rows 0 to 99. Row 0 has no finished group before it.
                if (row > 0) benchmark::DoNotOptimize(node.GetDataValue());
                node.Init();
                ++groups;
            }
            f->Value.SetAsInteger(static_cast<int32_t>(row % 37));
            node.Accumulate(1);
        }
        // The last group has no following row to trigger its read, so it is read here.
        benchmark::DoNotOptimize(node.GetDataValue());
        benchmark::DoNotOptimize(groups);
    }
    State.SetItemsProcessed(State.iterations() * RowCount);
}

void BM_CountDistinct(benchmark::State& State) {
    RunAggregate(State, doCOUNT, true);
}
void BM_GroupConcat(benchmark::State& State) {
    RunAggregate(State, doGROUP_CONCAT, false);
}

void RunSqlite(benchmark::State& State, const char* Select) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(g INTEGER, x INTEGER)", nullptr, nullptr, nullptr);
    // One transaction around the load spares a commit per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr);
    for (int64_t row = 0; row < RowCount; ++row) {
        // Row 250, for example, goes in as g = 2, x = 28.
        sqlite3_bind_int64(ins, 1, row / GroupSize);
        sqlite3_bind_int64(ins, 2, row % 37);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, Select, -1, &st, nullptr);
    for (auto _ : State) {
        int64_t groups = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            ++groups;
        // Makes the finished statement ready to run again in the next iteration.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(groups);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    State.SetItemsProcessed(State.iterations() * RowCount);
}

void BM_SqliteCountDistinct(benchmark::State& State) {
    RunSqlite(State, "SELECT g, COUNT(DISTINCT x) FROM t GROUP BY g");
}
void BM_SqliteGroupConcat(benchmark::State& State) {
    RunSqlite(State, "SELECT g, GROUP_CONCAT(x) FROM t GROUP BY g");
}

BENCHMARK(BM_CountDistinct)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteCountDistinct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupConcat)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteGroupConcat)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace qvl
