// Case mapping and collation of text. Both are our own, generated from a pinned Unicode version
// (tools/gen_unicode_tables.py), so they never depend on the process locale or on an installed
// library and never change for the life of stored index keys and name hashes.
#pragma once

#include <string>
#include <string_view>

namespace qvl {

// The Unicode version the tables were generated from.
const char* UnicodeTablesVersion() noexcept;

// Simple one-to-one case mapping of one UTF-16 code unit; code units without a mapping (and
// surrogates) map to themselves.
char16_t WideCharUpper(char16_t c) noexcept;
char16_t WideCharLower(char16_t c) noexcept;

// Case mapping of every code unit; the length never changes.
std::u16string WideUpperCase(std::u16string_view s);
std::u16string WideLowerCase(std::u16string_view s);

// ANSI (ISO-8859-1) case mapping: each byte is widened, mapped and narrowed; a byte whose mapping
// falls outside U+00FF ('\xFF' y with diaeresis, '\xB5' micro sign) stays unchanged.
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);

// Three-level collation: base letters (the canonical decomposition's base character, case-folded),
// then accents, then case (lower before upper). A case-sensitive compare that finds all three
// equal decides on the code units; an ignore-case compare stops after the accents. A string that
// is a prefix of the other (at the first level) sorts first. Returns <0, 0 or >0.
int CompareWide(std::u16string_view a, std::u16string_view b, bool IgnoreCase) noexcept;
// ANSI texts are widened and compared the same way.
int CompareAnsi(std::string_view a, std::string_view b, bool IgnoreCase) noexcept;
// The first collation level's weight of c as both comparisons use it: texts order by these
// weights, then by length, before accents and case are looked at.
char16_t CollationPrimary(char16_t c) noexcept;

} // namespace qvl
