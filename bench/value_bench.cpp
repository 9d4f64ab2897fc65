// Assigning, converting and comparing typed values of the common types.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/type_conversion.h"
#include "core/variant.h"

namespace qvl {
namespace {

void BM_SetIntegerInPlace(benchmark::State& state) {
    // The first store happens before the loop, so each timed pass overwrites a cell that already
    // holds an integer.
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(0);
    int32_t i = 0;
    for (auto _ : state) {
        v.SetAsInteger(++i);
        benchmark::DoNotOptimize(v.GetAsInteger());
    }
}
BENCHMARK(BM_SetIntegerInPlace);

// Construction, the first store and destruction of the cell all fall inside the timed pass, unlike
// in BM_SetIntegerInPlace. The cell also starts without a given type.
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
    // Declared after src, dst is destroyed first, so src outlives whatever dst may still refer to.
    TQVLVariant src(bftSignedInt64), dst;
    src.SetAsInt64(42);
    for (auto _ : state) {
        // The explicit false sets this apart from BM_AssignCopy, which leaves the second parameter
        // at its default.
        dst.Assign(&src, false);
        benchmark::DoNotOptimize(dst.GetPData());
    }
}
BENCHMARK(BM_AssignLinked);

// The cell is filled once before the loop, so what is timed is the getter that turns the integer
// 12345 into a double.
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
    // Compare gets one argument here, so the others keep their defaults;
    // BM_CompareShortStringsIgnoringCase passes them and thus needs a loop of its own.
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
    // The texts share their first 12 characters and differ in the last one, so a comparison from
    // the left has to reach the end to tell them apart.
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

// ---------------------------------------------------------------------------------------------
// The value cell beside a std::variant of the same types, in the same run. Each reference case
// runs first and records its time per operation; the cell's case reports "x_std_variant", its
// time over the reference's (goal: at most 2 for same-type integers and doubles). The
// concatenation is also set beside plain std::string appends ("x_std_string", goal: at most 2).

#include <chrono>
#include <map>
#include <variant>

namespace qvl {
namespace {

using RefValue = std::variant<std::monostate, int32_t, int64_t, double, std::string>;

// Shared by the case pairs and keyed by the case name. The map is a function-local static, built
// on the first call and kept until the program ends, so a reference's time outlives its own
// benchmark run and is there when the cell's case asks for it.
std::map<std::string, double>& ReferenceTimes() {
    static std::map<std::string, double> times;
    return times;
}

// Runs Body once per iteration and returns the time per iteration in nanoseconds.
template <typename F> double TimeLoop(benchmark::State& state, F Body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        Body();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // 3,000,000 ns over 1,000,000 iterations give 3.0. With no iterations the result is 0, which
    // avoids the division; stored as a reference, Versus takes it as no reference at all.
    return state.iterations() ? double(ns) / double(state.iterations()) : 0;
}

void Reference(benchmark::State& state, const std::string& name, double ns) {
    (void)state;
    // The library may run one benchmark several times with growing iteration counts. Each run
    // overwrites the entry, so the time of the last run is the one that stays.
    ReferenceTimes()[name] = ns;
}

void Versus(benchmark::State& state, const std::string& name, double ns) {
    // operator[] inserts 0 for a name not recorded yet, for example when a filter runs the cell's
    // case alone; the check below then leaves the counter out instead of dividing by zero. The
    // name has to match the one given to Reference letter for letter.
    const double reference = ReferenceTimes()[name];
    if (reference > 0) state.counters["x_std_variant"] = ns / reference;
}

// The reference's three-way compare: numbers meet as the common type, texts by bytes.
int RefCompare(const RefValue& a, const RefValue& b) {
    // std::visit instantiates the lambda for all 25 pairs of alternatives, so each pair needs a
    // branch that compiles. The return type is spelled out because std::visit wants the same one
    // from every pair, and the throwing branch alone would deduce void.
    return std::visit(
        [](const auto& l, const auto& r) -> int {
            using L = std::decay_t<decltype(l)>;
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_arithmetic_v<L> && std::is_arithmetic_v<R>) {
                using C = std::common_type_t<L, R>;
                // int32 5 against double 5.5 compares 5.0 with 5.5 and gives -1. A NaN is neither
                // less nor greater, so it gives 0.
                return C(l) < C(r) ? -1 : C(r) < C(l) ? 1 : 0;
            } else if constexpr (std::is_same_v<L, std::string> && std::is_same_v<R, std::string>) {
                // Just the sign counts: std::string::compare may return values other than -1, 0
                // and 1.
                return l.compare(r);
            } else {
                // Reached by a text against a number and by any pair with an empty variant
                // (std::monostate).
                throw std::invalid_argument("incomparable");
            }
        },
        a, b);
}

// The reference's addition in place: numbers in the common type, texts concatenated.
void RefAdd(RefValue& a, const RefValue& b) {
    std::visit(
        [&a](const auto& l, const auto& r) {
            using L = std::decay_t<decltype(l)>;
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_arithmetic_v<L> && std::is_arithmetic_v<R>) {
                using C = std::common_type_t<L, R>;
                // l refers into a, so the sum is finished in a temporary before the assignment
                // replaces a's content. in_place_type selects the alternative C: int32 5 plus 0.5
                // leaves a holding the double 5.5.
                a = RefValue(std::in_place_type<C>, C(l) + C(r));
            } else if constexpr (std::is_same_v<L, std::string> && std::is_same_v<R, std::string>) {
                // Joins into a new string first and then moves it into a, so l stays readable
                // while it is copied.
                a = l + r;
            } else {
                throw std::invalid_argument("cannot add");
            }
        },
        a, b);
}

void BM_Ref_CompareInt32(benchmark::State& state) {
    RefValue a(int32_t(5)), b(int32_t(7));
    // Passing the operands through DoNotOptimize hides their values from the compiler; otherwise
    // it could work out the comparison ahead of time and leave next to nothing to measure.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    Reference(state, "CompareInt32", TimeLoop(state, [&] {
                  benchmark::DoNotOptimize(RefCompare(a, b));
              }));
}
void BM_Cell_CompareInt32(benchmark::State& state) {
    TQVLVariant a(bftSignedInt32), b(bftSignedInt32);
    a.SetAsInteger(5);
    b.SetAsInteger(7);
    Versus(state, "CompareInt32", TimeLoop(state, [&] { benchmark::DoNotOptimize(a.Compare(b)); }));
}
// Benchmarks run in the order of registration by default, so the reference has to be registered
// before its cell, or Versus finds no time for it.
BENCHMARK(BM_Ref_CompareInt32);
BENCHMARK(BM_Cell_CompareInt32);

void BM_Ref_CompareDouble(benchmark::State& state) {
    RefValue a(5.25), b(7.5);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    Reference(state, "CompareDouble", TimeLoop(state, [&] {
                  benchmark::DoNotOptimize(RefCompare(a, b));
              }));
}
void BM_Cell_CompareDouble(benchmark::State& state) {
    TQVLVariant a(bftDouble), b(bftDouble);
    a.SetAsDouble(5.25);
    b.SetAsDouble(7.5);
    Versus(state, "CompareDouble",
           TimeLoop(state, [&] { benchmark::DoNotOptimize(a.Compare(b)); }));
}
BENCHMARK(BM_Ref_CompareDouble);
BENCHMARK(BM_Cell_CompareDouble);

void BM_Ref_CompareInt32WithDouble(benchmark::State& state) {
    RefValue a(int32_t(5)), b(5.5);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    Reference(state, "CompareInt32WithDouble", TimeLoop(state, [&] {
                  benchmark::DoNotOptimize(RefCompare(a, b));
              }));
}
void BM_Cell_CompareInt32WithDouble(benchmark::State& state) {
    TQVLVariant a(bftSignedInt32), b(bftDouble);
    a.SetAsInteger(5);
    b.SetAsDouble(5.5);
    Versus(state, "CompareInt32WithDouble",
           TimeLoop(state, [&] { benchmark::DoNotOptimize(a.Compare(b)); }));
}
BENCHMARK(BM_Ref_CompareInt32WithDouble);
BENCHMARK(BM_Cell_CompareInt32WithDouble);

void BM_Ref_AddInt32(benchmark::State& state) {
    // a is made once and keeps the running sum (7, 14, 21 and so on), so each pass depends on the
    // one before.
    RefValue a(int32_t(0)), b(int32_t(7));
    benchmark::DoNotOptimize(b);
    Reference(state, "AddInt32", TimeLoop(state, [&] {
                  RefAdd(a, b);
                  benchmark::DoNotOptimize(a);
              }));
}
void BM_Cell_AddInt32(benchmark::State& state) {
    TQVLVariant a(bftSignedInt32), b(bftSignedInt32);
    a.SetAsInteger(0);
    b.SetAsInteger(7);
    Versus(state, "AddInt32", TimeLoop(state, [&] {
               a.Add(b);
               benchmark::DoNotOptimize(a.GetPData());
           }));
}
BENCHMARK(BM_Ref_AddInt32);
BENCHMARK(BM_Cell_AddInt32);

void BM_Ref_AddDouble(benchmark::State& state) {
    RefValue a(0.0), b(0.5);
    benchmark::DoNotOptimize(b);
    Reference(state, "AddDouble", TimeLoop(state, [&] {
                  RefAdd(a, b);
                  benchmark::DoNotOptimize(a);
              }));
}
void BM_Cell_AddDouble(benchmark::State& state) {
    TQVLVariant a(bftDouble), b(bftDouble);
    a.SetAsDouble(0);
    b.SetAsDouble(0.5);
    Versus(state, "AddDouble", TimeLoop(state, [&] {
               a.Add(b);
               benchmark::DoNotOptimize(a.GetPData());
           }));
}
BENCHMARK(BM_Ref_AddDouble);
BENCHMARK(BM_Cell_AddDouble);

// An integer cell plus a double: the result is a double (a new cell each time, as an expression
// node computes it).
void BM_Ref_AddInt32AndDouble(benchmark::State& state) {
    RefValue b(0.5);
    benchmark::DoNotOptimize(b);
    Reference(state, "AddInt32AndDouble", TimeLoop(state, [&] {
                  // A fresh a on each pass is needed: RefAdd leaves a double behind, so a reused
                  // one would add double to double from the second pass on.
                  RefValue a(int32_t(5));
                  RefAdd(a, b);
                  benchmark::DoNotOptimize(a);
              }));
}
void BM_Cell_AddInt32AndDouble(benchmark::State& state) {
    TQVLVariant b(bftDouble);
    b.SetAsDouble(0.5);
    Versus(state, "AddInt32AndDouble", TimeLoop(state, [&] {
               TQVLVariant a(bftSignedInt32);
               a.SetAsInteger(5);
               a.Add(b);
               benchmark::DoNotOptimize(a.GetPData());
           }));
}
BENCHMARK(BM_Ref_AddInt32AndDouble);
BENCHMARK(BM_Cell_AddInt32AndDouble);

void BM_Ref_Concatenate(benchmark::State& state) {
    const RefValue b(std::string("-0042-suffix"));
    Reference(state, "Concatenate", TimeLoop(state, [&] {
                  // Together the texts have 13 + 12 = 25 characters, more than the small-string
                  // buffers of the common standard libraries hold, so the joined text goes to the
                  // heap.
                  RefValue a(std::string("customer-name"));
                  RefAdd(a, b);
                  benchmark::DoNotOptimize(a);
              }));
}
void BM_Cell_Concatenate(benchmark::State& state) {
    TQVLVariant b(bftVarchar);
    b.SetAsString("-0042-suffix");
    const std::string first = "customer-name";
    Versus(state, "Concatenate", TimeLoop(state, [&] {
               TQVLVariant a(bftVarchar);
               a.SetAsString(first);
               a.Add(b);
               benchmark::DoNotOptimize(a.GetPData());
           }));
}
// The goal's reference: the same texts joined by std::string appends into a new string.
void BM_Ref_Append(benchmark::State& state) {
    const std::string first = "customer-name", second = "-0042-suffix";
    Reference(state, "Append", TimeLoop(state, [&] {
                  // Copies first and then extends the copy, where RefAdd joins two texts into a
                  // third string and moves that into the variant.
                  std::string a = first;
                  a += second;
                  benchmark::DoNotOptimize(a);
              }));
}
void BM_Cell_Append(benchmark::State& state) {
    TQVLVariant b(bftVarchar);
    b.SetAsString("-0042-suffix");
    const std::string first = "customer-name";
    // Does the same work as BM_Cell_Concatenate, but the ratio goes under another counter name, so
    // it is computed here instead of through Versus.
    const double ns = TimeLoop(state, [&] {
        TQVLVariant a(bftVarchar);
        a.SetAsString(first);
        a.Add(b);
        benchmark::DoNotOptimize(a.GetPData());
    });
    const double reference = ReferenceTimes()["Append"];
    if (reference > 0) state.counters["x_std_string"] = ns / reference;
}
BENCHMARK(BM_Ref_Concatenate);
BENCHMARK(BM_Cell_Concatenate);
BENCHMARK(BM_Ref_Append);
BENCHMARK(BM_Cell_Append);

} // namespace
} // namespace qvl
