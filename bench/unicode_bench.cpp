/*
 * Times case conversion and comparison of wide and narrow texts; every case builds its texts
 * before the loop, so the loop times the call and little else.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/unicode.h"

namespace {

// Index keys often share a long prefix and differ near the end.
void BM_CompareWideAscii(benchmark::State& state) {
    const std::u16string a = u"customer_name_00012345", b = u"Customer_Name_00012346";
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::CompareWide(a, b, state.range(0) != 0));
}
// Each argument is a run of its own: 0 passes false and 1 passes true as the third parameter of
// CompareWide.
BENCHMARK(BM_CompareWideAscii)->Arg(0)->Arg(1);

void BM_CompareWideAccented(benchmark::State& state) {
    // The two differ in the case of the first letter and of Z, and in the last letter.
    const std::u16string
        a = u"\u00c9t\u00e9 \u00e0 Z\u00fcrich \u041c\u043e\u0441\u043a\u0432\u0430",
        b = u"\u00e9t\u00e9 \u00e0 z\u00fcrich \u041c\u043e\u0441\u043a\u0432\u044b";
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::CompareWide(a, b, state.range(0) != 0));
}
BENCHMARK(BM_CompareWideAccented)->Arg(0)->Arg(1);

void BM_CompareAnsi(benchmark::State& state) {
    const std::string a = "customer_name_00012345", b = "Customer_Name_00012346";
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::CompareAnsi(a, b, false));
}
BENCHMARK(BM_CompareAnsi);

void BM_WideUpperCase(benchmark::State& state) {
    const std::u16string s = u"Stra\u00dfe \u00e9t\u00e9 \u041c\u043e\u0441\u043a\u0432\u0430 text";
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::WideUpperCase(s));
}
BENCHMARK(BM_WideUpperCase);

} // namespace
