// The expression parser asks the stored-function catalogue about every name it reads. A 64 KiB
// script of expressions parsed for a session of a memory database whose catalogue holds 100
// routines, and of one whose catalogue is empty: a name that is no routine must stay cheap, so
// the two times should be close (ratio near 1). Argument -1 parses without a session, so that no
// catalogue is asked at all: the cost of the lookups themselves.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/script_text.h"
#include "dataset/datasets.h"
#include "engines/local/local_session.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/table/database_data.h"

namespace {

using namespace qvl;

std::u16string Script() {
    return bench::Repeat(u"",
                         u"a = 1 AND (b + 2) * 3 > c OR NOT d LIKE 'x%' AND e IN (1, 2, 3);\n"
                         u"price * quantity - discount > total AND name = 'x';\n",
                         u"1 = 1", 64 << 10);
}

void BM_ParseWithCatalogue(benchmark::State& state) {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    static int next = 0;
    TQVLLocalSession session;
    session.FInMemory = true;
    session.FDatabaseName = session.FDatabaseFileName = "SFBENCH" + std::to_string(++next);
    session.SetConnected(true);
    TQVLDatabaseData* db = session.GetDatabaseData();
    for (int64_t i = 0; i < state.range(0); ++i) {
        const std::u16string name = u"Routine" + Utf8ToWide(std::to_string(i));
        db->CreateStoredFunction(&session, u"CREATE FUNCTION " + name +
                                               u"(A: INTEGER): INTEGER;\nBEGIN\nEND;");
    }
    const std::u16string script = Script();
    for (auto _ : state) {
        TQVLLexer lexer(script, nullptr);
        int64_t commands = 0;
        while (lexer.GetNextCommand()) {
            TQVLExpression e(state.range(0) < 0 ? nullptr : &session, nullptr);
            e.ParseForBooleanExpression(&lexer);
            ++commands;
        }
        benchmark::DoNotOptimize(commands);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(script.size()));
    session.SetConnected(false);
}

} // namespace

BENCHMARK(BM_ParseWithCatalogue)->Arg(-1)->Arg(0)->Arg(100);
