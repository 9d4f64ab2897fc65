// The expression parser over 64 KiB to 1 MiB of expressions: many mixed commands, one long IN
// list, one long AND chain, and long '||' and '+' chains. Time per byte must stay flat (the
// complexity report should read O(N)); the lexer's share is included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/script_text.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"

namespace {

using qvl::TQVLExpression;
using qvl::TQVLLexer;

using qvl::bench::Repeat;

std::u16string Mix(size_t Size) {
    return Repeat(u"",
                  u"a = 1 AND (b + 2) * 3 > c OR NOT d LIKE 'x%' AND e IN (1, 2, 3);\n"
                  u"CASE WHEN x BETWEEN 1 AND 9 THEN UPPER(s) ELSE TRIM(BOTH ' ' FROM t) END "
                  u"= SUBSTRING(u FROM 2 FOR 3) || CAST(v AS VARCHAR(20));\n",
                  u"1 = 1", Size);
}
std::u16string InList(size_t Size) {
    return Repeat(u"a IN (", u"12345, ", u"0)", Size);
}
std::u16string AndChain(size_t Size) {
    return Repeat(u"a = 1", u" AND b = 2", u"", Size);
}
std::u16string ConcatChain(size_t Size) {
    return Repeat(u"s = 'a'", u" || 'bc'", u"", Size);
}
std::u16string AddChain(size_t Size) {
    return Repeat(u"x = 1", u" + 23", u"", Size);
}

int64_t ParseAll(const std::u16string& Script) {
    TQVLLexer lexer(Script, nullptr);
    int64_t commands = 0;
    while (lexer.GetNextCommand()) {
        TQVLExpression e(nullptr, nullptr);
        e.ParseForBooleanExpression(&lexer);
        ++commands;
    }
    return commands;
}

// N parenthesised AND groups joined by AND, which parsing gathers under one root AND node, and
// the same groups under an OR root (nothing to gather) as the reference: the ratio of the two
// stays flat from 10^4 to 10^5 groups when gathering is linear.
std::u16string Groups(int64_t N, const char16_t* Joiner) {
    std::u16string s = u"(a = 1 AND b = 2)";
    for (int64_t i = 1; i < N; ++i)
        s += std::u16string(Joiner) + u"(a = 1 AND b = 2)";
    return s;
}

void BM_AndGroups(benchmark::State& state, const char16_t* Joiner) {
    const std::u16string script = Groups(state.range(0), Joiner);
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseAll(script));
    state.SetComplexityN(state.range(0));
}

template <std::u16string (*Make)(size_t)> void BM_Parse(benchmark::State& state) {
    const std::u16string script = Make(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseAll(script));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK_TEMPLATE(BM_Parse, Mix)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Parse, InList)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Parse, AndChain)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Parse, ConcatChain)->QVL_SIZES;
BENCHMARK_TEMPLATE(BM_Parse, AddChain)->QVL_SIZES;
BENCHMARK_CAPTURE(BM_AndGroups, AndRoot, u" AND ")
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AndGroups, OrRoot, u" OR ")
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
