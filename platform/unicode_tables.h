// Internal: the generated case-mapping and collation tables of the BMP
// (platform/unicode_tables.cpp, made by tools/gen_unicode_tables.py). Use platform/unicode.h
// instead.
#pragma once

#include <cstdint>

namespace qvl::unicode_tables {

extern const char kUnicodeVersion[];

// Two-stage tables: Index[c >> 7] selects a block of 128 entries, indexed by c & 127.
extern const uint16_t kUpperIndex[512];
extern const uint16_t kUpperBlocks[][128];
extern const uint16_t kLowerIndex[512];
extern const uint16_t kLowerBlocks[][128];
extern const uint16_t kPrimaryIndex[512];
extern const uint16_t kPrimaryBlocks[][128];
extern const uint16_t kAccentIndex[512];
extern const uint16_t kAccentBlocks[][128];

inline uint16_t Lookup(const uint16_t* index, const uint16_t (*blocks)[128], char16_t c) noexcept {
    return blocks[index[c >> 7]][c & 127];
}

// Simple upper-case mapping, stored as a delta modulo 65536.
inline char16_t Upper(char16_t c) noexcept {
    return static_cast<char16_t>(c + Lookup(kUpperIndex, kUpperBlocks, c));
}
// Simple lower-case mapping.
inline char16_t Lower(char16_t c) noexcept {
    return static_cast<char16_t>(c + Lookup(kLowerIndex, kLowerBlocks, c));
}
// Case-folded base character of the canonical decomposition: the first collation level.
inline char16_t Primary(char16_t c) noexcept {
    return static_cast<char16_t>(c + Lookup(kPrimaryIndex, kPrimaryBlocks, c));
}
// Rank of the decomposition's combining marks (0 = none): the second collation level.
inline uint16_t Accent(char16_t c) noexcept {
    return Lookup(kAccentIndex, kAccentBlocks, c);
}

} // namespace qvl::unicode_tables
