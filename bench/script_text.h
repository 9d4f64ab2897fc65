#pragma once
// Script texts of a chosen size for the lexer and parser benchmarks.
#include <cstddef>
#include <string>

namespace qvl::bench {

// Head, then Unit repeated until the script with Tail holds at least Size characters, then Tail.
inline std::u16string Repeat(const std::u16string& Head, const std::u16string& Unit,
                             const std::u16string& Tail, size_t Size) {
    std::u16string s = Head;
    while (s.size() + Tail.size() < Size)
        s += Unit;
    return s + Tail;
}

// The sizes both benchmarks run: 64 KiB to 1 MiB, with the complexity report.
#define QVL_SIZES RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Complexity(benchmark::oN)

} // namespace qvl::bench
