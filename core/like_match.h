// SQL LIKE: "%" matches any run of characters (also none), "_" any one character. An optional
// escape character makes the character after it (a "%", a "_" or the escape character itself)
// match literally; a pattern that ends in a lone escape character matches nothing. The escape
// character comes before the wildcards: an escape of "%" or "_" stops that wildcard.
// Case-insensitive matching compares one character of the text with one of the pattern under
// the system's collation, ignoring case.
// Runs in O(text x pattern) time: a mismatch backtracks only to the last "%".
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl {

// No escape character.
inline constexpr int32_t NoLikeEscape = -1;

// Zero-terminated text and pattern, no escape character.
bool LikeMatchAnsi(const char* Text, const char* Pattern, bool CaseInsensitive);
// The same over UTF-16 units; only U+0025 and U+005F are wildcards.
bool LikeMatchWide(const char16_t* Text, const char16_t* Pattern, bool CaseInsensitive);

// Text and pattern of the given lengths (no terminator read), with an escape character (a
// character code, or NoLikeEscape).
bool LikeMatchAnsi(std::string_view Text, std::string_view Pattern, bool CaseInsensitive,
                   int32_t Escape);
bool LikeMatchWide(std::u16string_view Text, std::u16string_view Pattern, bool CaseInsensitive,
                   int32_t Escape);

} // namespace qvl
