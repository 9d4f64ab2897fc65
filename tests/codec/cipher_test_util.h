// Helpers shared by the cipher tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "codec/dec_cipher.h"
#include "tests/core/hex_text.h"

namespace qvl::test {

inline std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Makes a new cipher of one class.
using Factory = std::function<std::unique_ptr<TDECCipher>()>;
template <typename T> Factory Make() {
    return [] { return std::make_unique<T>(); };
}

} // namespace qvl::test
