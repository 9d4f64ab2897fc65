#include "core/like_match.h"

#include <string_view>

#include "platform/unicode.h"

namespace qvl {

namespace {

template <typename C> constexpr C AsciiLower(C c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c + ('a' - 'A')) : c;
}

struct AnsiEqualIgnoreCase {
    bool operator()(char a, char b) const noexcept {
        if (a == b) return true;
        const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
        if (ua < 0x80 && ub < 0x80) return AsciiLower(ua) == AsciiLower(ub);
        return CompareAnsi(std::string_view(&a, 1), std::string_view(&b, 1), true) == 0;
    }
};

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
// backtracking.
template <typename C, typename Eq> bool Like(const C* t, const C* p, Eq equal) {
    constexpr C percent = C('%'), underscore = C('_');
    const C* starPattern = nullptr; // pattern after the last "%" run
    const C* starText = nullptr;    // text position where that run's match starts
    for (;;) {
        if (*p == percent) {
            while (*p == percent)
                ++p;
            if (*p == 0) return true;
            starPattern = p;
            starText = t;
            continue;
        }
        if (*t == 0) return *p == 0;
        if (*p != 0 && (*p == underscore || equal(*t, *p))) {
            ++t;
            ++p;
            continue;
        }
        if (starPattern == nullptr) return false;
        t = ++starText;
        p = starPattern;
    }
}

} // namespace

bool LikeMatchAnsi(const char* Text, const char* Pattern, bool CaseInsensitive) {
    if (Text == nullptr) Text = "";
    if (Pattern == nullptr) Pattern = "";
    return CaseInsensitive ? Like(Text, Pattern, AnsiEqualIgnoreCase{})
                           : Like(Text, Pattern, Exact{});
}

bool LikeMatchWide(const char16_t* Text, const char16_t* Pattern, bool CaseInsensitive) {
    if (Text == nullptr) Text = u"";
    if (Pattern == nullptr) Pattern = u"";
    return CaseInsensitive ? Like(Text, Pattern, WideEqualIgnoreCase{})
                           : Like(Text, Pattern, Exact{});
}

} // namespace qvl
