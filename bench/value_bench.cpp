// Assigning, converting and comparing typed values of the common types.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/type_conversion.h"
#include "core/variant.h"

namespace qvl {
namespace {

void BM_SetIntegerInPlace(benchmark::State& state) {
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(0);
    int32_t i = 0;
    for (auto _ : state) {
        v.SetAsInteger(++i);
        benchmark::DoNotOptimize(v.GetAsInteger());
    }
}
BENCHMARK(BM_SetIntegerInPlace);

void BM_SetIntegerNewCell(benchmark::State& state) {
    int32_t i = 0;
    for (auto _ : state) {
        TQVLVariant v;
        v.SetAsInteger(++i);
        benchmark::DoNotOptimize(v.GetPData());
    }
}
BENCHMARK(BM_SetIntegerNewCell);

void BM_SetDouble(benchmark::State& state) {
    TQVLVariant v(bftDouble);
    double d = 0;
    for (auto _ : state) {
        v.SetAsDouble(d += 0.5);
        benchmark::DoNotOptimize(v.GetAsDouble());
    }
}
BENCHMARK(BM_SetDouble);

void BM_SetShortString(benchmark::State& state) {
    TQVLVariant v(bftVarchar);
    const std::string s = "customer-0042";
    for (auto _ : state) {
        v.SetAsString(s);
        benchmark::DoNotOptimize(v.GetPData());
    }
}
BENCHMARK(BM_SetShortString);

void BM_AssignCopy(benchmark::State& state) {
    TQVLVariant src(bftVarchar), dst;
    src.SetAsString("customer-0042");
    for (auto _ : state) {
        dst.Assign(&src);
        benchmark::DoNotOptimize(dst.GetPData());
    }
}
BENCHMARK(BM_AssignCopy);

void BM_AssignLinked(benchmark::State& state) {
    TQVLVariant src(bftSignedInt64), dst;
    src.SetAsInt64(42);
    for (auto _ : state) {
        dst.Assign(&src, false);
        benchmark::DoNotOptimize(dst.GetPData());
    }
}
BENCHMARK(BM_AssignLinked);

void BM_IntegerToDoubleGetter(benchmark::State& state) {
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(12345);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.GetAsDouble());
}
BENCHMARK(BM_IntegerToDoubleGetter);

void BM_IntegerToText(benchmark::State& state) {
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(12345);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.GetAsString());
}
BENCHMARK(BM_IntegerToText);

void BM_DoubleToText(benchmark::State& state) {
    TQVLVariant v(bftDouble);
    v.SetAsDouble(1234.5678);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.GetAsString());
}
BENCHMARK(BM_DoubleToText);

void BM_TextToInteger(benchmark::State& state) {
    TQVLVariant v(bftVarchar);
    v.SetAsString("12345");
    for (auto _ : state)
        benchmark::DoNotOptimize(v.GetAsInteger());
}
BENCHMARK(BM_TextToInteger);

void BM_TextToDouble(benchmark::State& state) {
    TQVLVariant v(bftVarchar);
    v.SetAsString("1234.5678");
    for (auto _ : state)
        benchmark::DoNotOptimize(v.GetAsDouble());
}
BENCHMARK(BM_TextToDouble);

// Comparing through the cell's Compare, as expressions, grouping and sorting do: same-type
// integers, an integer against a double (promoted), and short texts (the system collation).
void CompareCells(benchmark::State& state, const TQVLVariant& a, const TQVLVariant& b) {
    for (auto _ : state)
        benchmark::DoNotOptimize(a.Compare(b));
}

void BM_CompareIntegers(benchmark::State& state) {
    TQVLVariant a(bftSignedInt32), b(bftSignedInt32);
    a.SetAsInteger(5);
    b.SetAsInteger(7);
    CompareCells(state, a, b);
}
BENCHMARK(BM_CompareIntegers);

void BM_CompareIntegerWithDouble(benchmark::State& state) {
    TQVLVariant a(bftSignedInt32), b(bftDouble);
    a.SetAsInteger(5);
    b.SetAsDouble(5.5);
    CompareCells(state, a, b);
}
BENCHMARK(BM_CompareIntegerWithDouble);

void BM_CompareShortStrings(benchmark::State& state) {
    TQVLVariant a(bftVarchar), b(bftVarchar);
    a.SetAsString("customer-0042");
    b.SetAsString("customer-0043");
    CompareCells(state, a, b);
}
BENCHMARK(BM_CompareShortStrings);

void BM_CompareShortStringsIgnoringCase(benchmark::State& state) {
    TQVLVariant a(bftVarchar), b(bftVarchar);
    a.SetAsString("Customer-0042");
    b.SetAsString("customer-0042");
    for (auto _ : state)
        benchmark::DoNotOptimize(a.Compare(b, false, true));
}
BENCHMARK(BM_CompareShortStringsIgnoringCase);

} // namespace
} // namespace qvl
