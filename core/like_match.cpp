/*
 * Matches text against SQL LIKE patterns, for 8-bit characters and for UTF-16 units. The overloads
 * that take lengths turn null data into an empty string, reduce the escape code to the character
 * type and pick an equality functor. They offer the pattern to ContainsLiteral first, which
 * settles the simple "%literal%" shape by searching, and run Like on what it declines. The
 * zero-terminated overloads measure both strings and forward to them without an escape. No state
 * is kept between calls.
 */
#include "core/like_match.h"

#include <string_view>
#include <type_traits>

#include "platform/unicode.h"

namespace qvl {

namespace {

template <typename C> constexpr C AsciiLower(C c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c + ('a' - 'A')) : c;
}

// Cheap tests come first: identical characters, then ASCII folding. CompareAnsi is called only
// when the two differ and at least one is 0x80 or above.
struct AnsiEqualIgnoreCase {
    bool operator()(char a, char b) const noexcept {
        if (a == b) return true;
        // Where plain char is signed, a byte such as 0xE9 is negative and would pass the test for
        // ASCII, hence the casts.
        const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
        if (ua < 0x80 && ub < 0x80) return AsciiLower(ua) == AsciiLower(ub);
        return CompareAnsi(std::string_view(&a, 1), std::string_view(&b, 1), true) == 0;
    }
};

// Works on single UTF-16 units, so the halves of a surrogate pair are compared separately.
struct WideEqualIgnoreCase {
    bool operator()(char16_t a, char16_t b) const noexcept {
        if (a == b) return true;
        if (a < 0x80 && b < 0x80) return AsciiLower(a) == AsciiLower(b);
        return CompareWide(std::u16string_view(&a, 1), std::u16string_view(&b, 1), true) == 0;
    }
};

struct Exact {
    template <typename C> bool operator()(C a, C b) const noexcept { return a == b; }
};

// Greedy matching with one saved "%": when the characters after the last "%" fail to match at one
// text position, the next position is tried. Earlier "%"s never need revisiting, because the
// last one can absorb any text that an earlier one could, so the result equals that of full
// backtracking. An escaped character is one literal token of two pattern units.
template <typename C, typename Eq>
bool Like(const C* t, const C* te, const C* p, const C* pe, bool hasEscape, C escape, Eq equal) {
    constexpr C percent = C('%'), underscore = C('_');
    const auto isEscape = [hasEscape, escape](C c) { return hasEscape && c == escape; };
    // The end test comes first, so this may be called with p at pe. A "%" that is itself the
    // escape character is not a wildcard.
    const auto isPercent = [&](const C* q) { return q != pe && *q == percent && !isEscape(*q); };
    const C* starPattern = nullptr; // pattern after the last "%" run
    const C* starText = nullptr;    // text position where that run's match starts
    for (;;) {
        if (isPercent(p)) {
            while (isPercent(p))
                ++p;
            if (p == pe) return true;
            starPattern = p;
            starText = t;
            continue;
        }
        // Any "%" run at p has been skipped by now, so each pattern token left needs a character.
        // Restarting later would leave even less text, so the answer is final.
        if (t == te) return p == pe;
        // With the pattern used up but text remaining, control falls through to the restart below.
        if (p != pe) {
            bool literal = false;
            C c = *p;
            int32_t width = 1;
            if (isEscape(c)) {
                if (p + 1 == pe) return false; // a lone escape at the end can never match
                c = p[1];
                width = 2;
                literal = true;
            }
            // An escaped "_" has literal set and so matches only by equality.
            if ((!literal && c == underscore) || equal(*t, c)) {
                ++t;
                p += width;
                continue;
            }
        }
        if (starPattern == nullptr) return false;
        // Text "aab" with pattern "%ab": the try at 0 matches "a" and fails on the second "a"
        // against "b"; the restart at 1 matches "ab" and ends both. Since t was before te,
        // starText cannot pass te.
        t = ++starText;
        p = starPattern;
    }
}

// A pattern "%" + literal + "%" whose literal holds no wildcard and no escape character asks
// only whether the text holds the literal: answered by a search, with the same character
// equality as Like, instead of Like's restart at every text position. -1: another pattern.
template <typename C, typename Eq>
int32_t ContainsLiteral(std::basic_string_view<C> Text, std::basic_string_view<C> Pattern,
                        bool hasEscape, C escape, Eq equal) {
    constexpr C percent = C('%'), underscore = C('_');
    const size_t n = Pattern.size();
    // A lone "%" is left to Like. "%%" gives an empty literal, which is found in any text.
    if (n < 2 || Pattern[0] != percent || Pattern[n - 1] != percent) return -1;
    const std::basic_string_view<C> literal = Pattern.substr(1, n - 2);
    for (const C c : literal)
        if (c == percent || c == underscore || (hasEscape && c == escape)) return -1;
    // With "%" as the escape, the outer signs are not wildcards. The loop above cannot notice this
    // when the literal is empty.
    if (hasEscape && escape == percent) return -1;
    // Also keeps the unsigned subtraction below from wrapping.
    if (literal.size() > Text.size()) return 0;
    if constexpr (std::is_same_v<Eq, Exact>) {
        return Text.find(literal) != std::basic_string_view<C>::npos ? 1 : 0;
    } else {
        // The last start that still fits is included: text "xab" and literal "ab" give last = 1,
        // where the match is.
        const size_t last = Text.size() - literal.size();
        for (size_t at = 0; at <= last; ++at) {
            size_t i = 0;
            while (i < literal.size() && equal(Text[at + i], literal[i]))
                ++i;
            if (i == literal.size()) return 1;
        }
        return 0;
    }
}

template <typename C> const C* EndOf(const C* s) {
    while (*s != 0)
        ++s;
    return s;
}

} // namespace

bool LikeMatchAnsi(std::string_view Text, std::string_view Pattern, bool CaseInsensitive,
                   int32_t Escape) {
    const char* t = Text.data();
    const char* p = Pattern.data();
    if (t == nullptr) t = "";
    if (p == nullptr) p = "";
    // A code outside one byte, NoLikeEscape included, switches escaping off. The 0 then stored as
    // escape is never compared, because hasEscape is tested first.
    const bool hasEscape = Escape >= 0 && Escape <= 0xFF;
    const char escape = static_cast<char>(static_cast<unsigned char>(hasEscape ? Escape : 0));
    const std::string_view text(t, Text.size()), pattern(p, Pattern.size());
    const int32_t contains = CaseInsensitive
                                 ? ContainsLiteral(text, pattern, hasEscape, escape, AnsiEqualIgnoreCase{})
                                 : ContainsLiteral(text, pattern, hasEscape, escape, Exact{});
    // -1 means the pattern has another shape, so Like decides.
    if (contains >= 0) return contains == 1;
    return CaseInsensitive ? Like(t, t + Text.size(), p, p + Pattern.size(), hasEscape, escape,
                                  AnsiEqualIgnoreCase{})
                           : Like(t, t + Text.size(), p, p + Pattern.size(), hasEscape, escape,
                                  Exact{});
}

bool LikeMatchWide(std::u16string_view Text, std::u16string_view Pattern, bool CaseInsensitive,
                   int32_t Escape) {
    const char16_t* t = Text.data();
    const char16_t* p = Pattern.data();
    if (t == nullptr) t = u"";
    if (p == nullptr) p = u"";
    // The same rule as in LikeMatchAnsi, with the range of one UTF-16 unit.
    const bool hasEscape = Escape >= 0 && Escape <= 0xFFFF;
    const char16_t escape = static_cast<char16_t>(hasEscape ? Escape : 0);
    const std::u16string_view text(t, Text.size()), pattern(p, Pattern.size());
    const int32_t contains = CaseInsensitive
                                 ? ContainsLiteral(text, pattern, hasEscape, escape, WideEqualIgnoreCase{})
                                 : ContainsLiteral(text, pattern, hasEscape, escape, Exact{});
    if (contains >= 0) return contains == 1;
    return CaseInsensitive ? Like(t, t + Text.size(), p, p + Pattern.size(), hasEscape, escape,
                                  WideEqualIgnoreCase{})
                           : Like(t, t + Text.size(), p, p + Pattern.size(), hasEscape, escape,
                                  Exact{});
}

// Null counts as an empty string, and must be replaced before EndOf reads through the pointer.
bool LikeMatchAnsi(const char* Text, const char* Pattern, bool CaseInsensitive) {
    if (Text == nullptr) Text = "";
    if (Pattern == nullptr) Pattern = "";
    return LikeMatchAnsi(std::string_view(Text, static_cast<size_t>(EndOf(Text) - Text)),
                         std::string_view(Pattern, static_cast<size_t>(EndOf(Pattern) - Pattern)),
                         CaseInsensitive, NoLikeEscape);
}

bool LikeMatchWide(const char16_t* Text, const char16_t* Pattern, bool CaseInsensitive) {
    if (Text == nullptr) Text = u"";
    if (Pattern == nullptr) Pattern = u"";
    return LikeMatchWide(
        std::u16string_view(Text, static_cast<size_t>(EndOf(Text) - Text)),
        std::u16string_view(Pattern, static_cast<size_t>(EndOf(Pattern) - Pattern)),
        CaseInsensitive, NoLikeEscape);
}

} // namespace qvl
