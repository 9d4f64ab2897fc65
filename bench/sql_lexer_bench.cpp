// The SQL lexer over scripts of 64 KiB to 1 MiB: time per byte must stay flat (the complexity
// report should read O(N)).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/script_text.h"
#include "sqlexpr/sql_lexer.h"

namespace {

using qvl::TQVLLexer;

using qvl::bench::Repeat;

// Mixes keywords, names, quoted text, a float with an exponent and named parameters, and it is the
// one script here made of many commands, so LexAll goes round its loop many times.
std::u16string Commands(size_t Size) {
    return Repeat(u"",
                  u"INSERT INTO t (a, b, c) VALUES (1, 'text', 2.5e3);\n"
                  u"SELECT a, b FROM t WHERE a >= :p AND b <> 'x' ORDER BY a;\n",
                  u"", Size);
}
std::u16string InList(size_t Size) {
    // The closing piece supplies a last element, because each repeated unit ends in a comma: two
    // units give IN (12345, 12345, 0).
    return Repeat(u"SELECT * FROM t WHERE a IN (", u"12345, ", u"0)", Size);
}
std::u16string LongString(size_t Size) {
    // The doubled quote in each unit is an escaped quote, so the literal runs on to the final
    // quote and the script holds one very long string token.
    return Repeat(u"SELECT '", u"abcdefghij''k", u"'", Size);
}
std::u16string LongComment(size_t Size) {
    return Repeat(u"SELECT 1 /*", u"comment text ", u"*/", Size);
}
std::u16string Placeholders(size_t Size) {
    return Repeat(u"INSERT INTO t VALUES (", u"?, ", u"?)", Size);
}

// Steps through the script command by command and sums the token counts, which gives the caller a
// result that depends on the whole script.
int64_t LexAll(const std::u16string& Script) {
    TQVLLexer lexer(Script, nullptr);
    int64_t tokens = 0;
    while (lexer.GetNextCommand())
        tokens += lexer.GetNumTokens();
    return tokens;
}

// The generator is a template argument, so each script shape becomes a separate benchmark with its
// own complexity fit. The script is built before the loop and stays out of the measured time.
template <std::u16string (*Make)(size_t)> void BM_Lex(benchmark::State& state) {
    const std::u16string script = Make(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(LexAll(script));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_ReplacePositionalParams(benchmark::State& state) {
    const std::u16string script = Placeholders(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::ReplacePositionalParams(script));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK_TEMPLATE(BM_Lex, Commands)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Lex, InList)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Lex, LongString)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Lex, LongComment)->QVL_SIZES;
BENCHMARK(BM_ReplacePositionalParams)->QVL_SIZES;
