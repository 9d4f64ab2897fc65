// The relational operator base over 1,000,000 rows (int, int, varchar(20)) read by a leaf over a
// table component: the copy loop, DISTINCT over a column with 10 % distinct values, and ORDER BY
// with TOP 10; beside SQLite's CREATE TEMP TABLE AS SELECT, SELECT DISTINCT and ORDER BY ...
// LIMIT 10 over the same rows in the same run, and beside the same copy done directly through
// the table components (the operator layer's overhead). Both engines use 4096-byte pages; SQLite
// keeps its default cache and runs in memory like our memory database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "core/field_types.h"
#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "sql/operators/relational_operator.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace qvl {
namespace {

constexpr int32_t RowCount = 1000000;

// Adapts an open table to the operator interface: the base class drives the scan through the
// Internal overrides, and each of them forwards to the table's own cursor. It passes null for the
// first four base arguments and reads its rows straight from the table.
class TLeaf : public TQVLAO {
public:
    explicit TLeaf(const AnsiString& Db)
        : TQVLAO(nullptr, nullptr, nullptr, nullptr, u"B", u""),
          FSource(std::make_unique<TQVLTable>(nullptr)) {
        FSource->SetInMemory(true);
        FSource->SetDatabaseName(Db);
        FSource->SetTableName(u"B");
        FSource->Open();
        // Publishes one link per table column, in table order and numbered from 0, so column B
        // gets FieldNo 1. The table must already be open here, since the names, types and sizes
        // are taken from its field definitions.
        for (int32_t i = 0; i < FSource->FieldDefs().Count(); ++i) {
            const TFieldDef* d = FSource->FieldDefs().Items(i);
            TQVLFieldLink l;
            l.FieldName = d->Name;
            l.FieldType = FieldTypeToAdvancedFieldType(d->DataType);
            l.FieldSize = d->Size;
            // A plain pointer to the table this leaf owns, so the links must not be used after the
            // leaf is gone.
            l.Dataset = FSource.get();
            l.FieldNo = i;
            FieldLinks().push_back(l);
        }
    }
    void InternalFirst() override { FSource->First(); }
    void InternalNext() override { FSource->Next(); }
    bool InternalEof() override { return FSource->Eof(); }
    int64_t InternalGetRecordCount() override { return FSource->RecordCount(); }

private:
    std::unique_ptr<TQVLTable> FSource;
};

// Loads the same rows into both engines in a single loop, so that the two sides of each comparison
// read identical data. The startup calls run before the first database or table component is
// created.
struct Data {
    std::unique_ptr<TQVLDatabase> Db;
    sqlite3* Lite = nullptr;
    Data() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Db->SetInMemory(true);
        Db->SetDatabaseName("BENCHSQL");
        Db->Open();
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName("BENCHSQL");
        t.SetTableName(u"B");
        t.FieldDefs().Add(u"A", ftInteger, 0, false);
        t.FieldDefs().Add(u"B", ftInteger, 0, false);
        t.FieldDefs().Add(u"C", ftString, 20, false);
        t.CreateTable();
        t.Open();
        sqlite3_open(":memory:", &Lite);
        // The page size has to be set before the first table is created, because SQLite fixes it
        // once the database has content.
        sqlite3_exec(Lite, "PRAGMA page_size=4096; CREATE TABLE B (A INTEGER, B INTEGER, C VARCHAR(20));",
                     nullptr, nullptr, nullptr);
        // One transaction around the whole load spares SQLite a commit for each inserted row.
        sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(Lite, "INSERT INTO B VALUES (?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 0; i < RowCount; ++i) {
            // Scatters the keys without repeating any: 7919 shares no factor with 1,000,000, so A
            // takes each value from 0 to 999,999 once. Row 1 gets 7919 and row 127 gets 5713
            // (1,005,713 mod 1,000,000). The product reaches 7,918,992,081, which is why it is
            // computed in 64 bits.
            const int32_t a = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % RowCount);
            // Cycles through 100,000 values, so each one occurs ten times: rows 0, 100,000 and
            // 200,000 all get 0. This is the 10 % distinct column.
            const int32_t b = i % (RowCount / 10);
            const std::string c = "row " + std::to_string(a);
            t.Append();
            t.Fields(0)->SetAsInteger(a);
            t.Fields(1)->SetAsInteger(b);
            t.Fields(2)->SetAsString(c);
            t.Post();
            sqlite3_bind_int(ins, 1, a);
            sqlite3_bind_int(ins, 2, b);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, as the string is
            // destroyed at the end of each pass.
            sqlite3_bind_text(ins, 3, c.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr);
        t.Close();
    }
};

// The load happens on the first call and is kept for the later benchmarks. Each benchmark calls
// this before its timing loop, so the load is never measured.
Data& Shared() {
    static Data data;
    return data;
}

// Items are input rows, also for DISTINCT and TOP 10, so the rates of all benchmarks here refer to
// the same 1,000,000 rows and not to the size of the result.
void Label(benchmark::State& State) {
    State.SetLabel("page 4096 B both; rows " + std::to_string(RowCount));
    State.SetItemsProcessed(State.iterations() * RowCount);
}

// A new leaf is built in each iteration, so opening the source table counts towards the time along
// with the copy.
void BM_OperatorCopy(benchmark::State& State) {
    Data& d = Shared();
    for (auto _ : State) {
        TLeaf leaf(d.Db->GetDatabaseName());
        leaf.Execute(true);
        benchmark::DoNotOptimize(leaf.GetResultDataset());
    }
    Label(State);
}

// The baseline for BM_OperatorCopy: it also opens the source and creates its target inside the
// loop, then moves each row field by field through one variant.
void BM_DirectCopy(benchmark::State& State) {
    Data& d = Shared();
    for (auto _ : State) {
        TQVLTable src(nullptr), dst(nullptr);
        src.SetInMemory(true);
        src.SetDatabaseName(d.Db->GetDatabaseName());
        src.SetTableName(u"B");
        src.Open();
        dst.SetTemporary(true);
        dst.FieldDefs().Add(u"A", ftInteger, 0, false);
        dst.FieldDefs().Add(u"B", ftInteger, 0, false);
        dst.FieldDefs().Add(u"C", ftString, 20, false);
        dst.CreateTable();
        dst.Open();
        TQVLVariant v;
        for (src.First(); !src.Eof(); src.Next()) {
            dst.Append();
            for (int32_t i = 0; i < 3; ++i) {
                src.GetFieldValue(v, i, false, false);
                dst.SetFieldValue(v, i, false);
                // Clears the shared variant, so nothing from one column is carried into the read
                // of the next, which may have another type.
                v.SetNull();
            }
            dst.Post();
        }
        benchmark::DoNotOptimize(dst.RecordCount());
    }
    Label(State);
}

void BM_OperatorDistinct(benchmark::State& State) {
    Data& d = Shared();
    for (auto _ : State) {
        TLeaf leaf(d.Db->GetDatabaseName());
        // Index 1 is column B, counted from 0 as in the leaf's field links; the 1,000,000 input
        // rows reduce to 100,000 distinct values.
        leaf.SetResultFields({1}, true);
        leaf.Execute(true);
        benchmark::DoNotOptimize(leaf.GetResultDataset());
    }
    Label(State);
}

void BM_OperatorOrderByTop10(benchmark::State& State) {
    Data& d = Shared();
    for (auto _ : State) {
        TLeaf leaf(d.Db->GetDatabaseName());
        leaf.SetTopRowCount(1, 10);
        TQVLSortSpecification order;
        order.ColumnNumber = 1;
        order.Descending = true;
        leaf.SetOrderBy({order}, u"");
        leaf.Execute(true);
        benchmark::DoNotOptimize(leaf.GetResultDataset());
    }
    Label(State);
}

// Prepares, runs and finalizes the statement in each iteration, so parsing and planning are part
// of the time. The step loop fetches each result row; a CREATE TABLE AS yields none and does all
// its work in the first step, leaving n at 0.
void Lite(benchmark::State& State, const char* Sql, const char* After) {
    Data& d = Shared();
    for (auto _ : State) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(d.Lite, Sql, -1, &st, nullptr);
        int64_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) ++n;
        sqlite3_finalize(st);
        // Cleanup that the next iteration depends on: without the DROP, table R would still exist
        // and the CREATE would fail. It runs after the statement is finalized and is included in
        // the measured time.
        if (After != nullptr) sqlite3_exec(d.Lite, After, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(n);
    }
    Label(State);
}

void BM_SQLiteCopy(benchmark::State& State) {
    Lite(State, "CREATE TEMP TABLE R AS SELECT * FROM B", "DROP TABLE R");
}
void BM_SQLiteDistinct(benchmark::State& State) {
    Lite(State, "SELECT DISTINCT B FROM B", nullptr);
}
void BM_SQLiteOrderByLimit10(benchmark::State& State) {
    Lite(State, "SELECT * FROM B ORDER BY A DESC LIMIT 10", nullptr);
}

BENCHMARK(BM_OperatorCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OperatorDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OperatorOrderByTop10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteOrderByLimit10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl
