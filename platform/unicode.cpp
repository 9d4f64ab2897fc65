/*
 * Maps case and compares text through generated tables, one code unit at a time. The wide and ANSI
 * comparisons both run through the Collate template, so a text sorts the same in either form, and
 * the ANSI case functions reuse the wide mapping through AnsiMap. Nothing here keeps state between
 * calls.
 */
#include "platform/unicode.h"

#include <cstdint>

#include "platform/unicode_tables.h"

namespace qvl {

namespace ut = unicode_tables;

const char* UnicodeTablesVersion() noexcept {
    return ut::kUnicodeVersion;
}

char16_t WideCharUpper(char16_t c) noexcept {
    return ut::Upper(c);
}

char16_t WideCharLower(char16_t c) noexcept {
    return ut::Lower(c);
}

std::u16string WideUpperCase(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        c = ut::Upper(c);
    return out;
}

std::u16string WideLowerCase(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        c = ut::Lower(c);
    return out;
}

namespace {

template <char16_t (*Map)(char16_t) noexcept> std::string AnsiMap(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        // Without the unsigned cast, byte 0xE9 would widen to 0xFFE9 where char is signed.
        char16_t mapped = Map(static_cast<unsigned char>(ch));
        if (mapped <= 0xFF) ch = static_cast<char>(mapped);
    }
    return out;
}

inline int Sign(int v) noexcept {
    return (v > 0) - (v < 0);
}

inline bool AsciiUpper(char16_t c) noexcept {
    return c >= u'A' && c <= u'Z';
}

// One pass over the common length: the first base-letter difference decides at once; the first
// accent, case and code-unit differences are remembered for the later levels. Every code unit
// has exactly one weight per level, so the levels line up with the code units.
template <typename Char>
int Collate(const Char* a, size_t la, const Char* b, size_t lb, bool ignoreCase) noexcept {
    int accentDiff = 0, caseDiff = 0, unitDiff = 0;
    const size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) {
        const char16_t ca = static_cast<char16_t>(a[i]);
        const char16_t cb = static_cast<char16_t>(b[i]);
        if (ca == cb) continue;
        if (unitDiff == 0) unitDiff = ca < cb ? -1 : 1;
        if (ca < 0x80 && cb < 0x80) {
            // ASCII: no accents, the base letter is the lower-case letter.
            const bool ua = AsciiUpper(ca), ub = AsciiUpper(cb);
            const char16_t pa = ua ? ca + 32 : ca, pb = ub ? cb + 32 : cb;
            if (pa != pb) return pa < pb ? -1 : 1;
            // Upper case sorts after lower: "Ab" against "aB" gives 1, decided by the first
            // letter, and 0 when case is ignored.
            if (caseDiff == 0) caseDiff = ua ? 1 : -1; // same letter, different code units
            continue;
        }
        // A mixed pair, one unit below 0x80 and one above, takes both weights from the tables, so
        // these have to give ASCII the same weights as the shortcut above or the order becomes
        // inconsistent.
        const char16_t pa = ut::Primary(ca), pb = ut::Primary(cb);
        if (pa != pb) return pa < pb ? -1 : 1;
        if (accentDiff == 0) accentDiff = Sign(int(ut::Accent(ca)) - int(ut::Accent(cb)));
        if (caseDiff == 0) {
            const int upA = ut::Lower(ca) != ca, upB = ut::Lower(cb) != cb;
            caseDiff = upA - upB;
        }
    }
    // Length outranks accents: "é" sorts before "ex" although its accent is the greater.
    if (la != lb) return la < lb ? -1 : 1;
    if (accentDiff != 0) return accentDiff;
    if (ignoreCase) return 0;
    if (caseDiff != 0) return caseDiff;
    // Reached only by texts of equal length whose weights match on every level, so a
    // case-sensitive result of 0 means identical code units.
    return unitDiff;
}

} // namespace

std::string AnsiUpperCase(std::string_view s) {
    return AnsiMap<WideCharUpper>(s);
}

std::string AnsiLowerCase(std::string_view s) {
    return AnsiMap<WideCharLower>(s);
}

int CompareWide(std::u16string_view a, std::u16string_view b, bool IgnoreCase) noexcept {
    return Collate(a.data(), a.size(), b.data(), b.size(), IgnoreCase);
}

char16_t CollationPrimary(char16_t c) noexcept {
    // Has to agree with the ASCII branch of Collate, or code that orders by these weights would
    // disagree with the comparisons.
    if (c < 0x80) return AsciiUpper(c) ? static_cast<char16_t>(c + 32) : c;
    return ut::Primary(c);
}

int CompareAnsi(std::string_view a, std::string_view b, bool IgnoreCase) noexcept {
    return Collate(reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                   reinterpret_cast<const unsigned char*>(b.data()), b.size(), IgnoreCase);
}

} // namespace qvl
