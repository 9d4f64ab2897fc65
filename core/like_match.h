// SQL LIKE over zero-terminated text: "%" matches any run of characters (also none), "_" any one
// character; there is no escape character. Case-insensitive matching compares one character of
// the text with one of the pattern under the system's collation, ignoring case.
// Runs in O(text x pattern) time: a mismatch backtracks only to the last "%".
#pragma once

namespace qvl {

bool LikeMatchAnsi(const char* Text, const char* Pattern, bool CaseInsensitive);
// The same over UTF-16 units; only U+0025 and U+005F are wildcards.
bool LikeMatchWide(const char16_t* Text, const char16_t* Pattern, bool CaseInsensitive);

} // namespace qvl
