// Unaligned little-endian loads and stores for record, key, page and wire buffers.
// Values in such buffers sit at any byte offset: never read them through pointer casts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qvl {

static_assert(std::endian::native == std::endian::little,
              "the byte layouts assume a little-endian host");

template <typename T> inline T LoadLE(const void* p) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T> inline void StoreLE(void* p, T value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(p, &value, sizeof(T));
}

// The 80-bit x87 extended value occupies exactly 10 bytes in every stored form.
static_assert(std::numeric_limits<long double>::digits == 64,
              "Extended must be the 80-bit x87 format");
constexpr int ExtendedSize = 10;

inline long double LoadExtended(const void* p) noexcept {
    long double value = 0;
    std::memcpy(&value, p, ExtendedSize);
    return value;
}

inline void StoreExtended(void* p, long double value) noexcept {
    std::memcpy(p, &value, ExtendedSize);
}

} // namespace qvl
