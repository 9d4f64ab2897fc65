// The CRC-32 register the way it is defined, one bit at a time: the oracle of the CRC and name
// hash tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

// Reflected CRC-32 (polynomial 0xEDB88320) over n bytes at p from register r, not inverted.
inline uint32_t ReferenceCRC(uint32_t r, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
    }
    return r;
}

} // namespace qvl
