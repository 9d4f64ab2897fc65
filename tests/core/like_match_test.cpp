#include "core/like_match.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace qvl {
namespace {

// The matcher defined step by step with full backtracking: the reference for the fast one.
bool ReferenceLike(const char* t, const char* p) {
    for (;;) {
        const char* q = p;
        while (*q == '%')
            ++q;
        if (q != p && *q == 0) return true;
        if (*t == 0) return *p == 0;
        if (*p == '%') {
            for (const char* k = t; *k; ++k)
                if (ReferenceLike(k, p + 1)) return true;
            return false;
        }
        if (*p != '_' && *p != *t) return false;
        ++t;
        ++p;
    }
}

struct LikeCase {
    const char* text;
    const char* pattern;
    bool sensitive;   // result when case matters
    bool insensitive; // result ignoring case
};

const LikeCase Cases[] = {
    {"abc", "a%", true, true},
    {"abc", "%c", true, true},
    {"abc", "a_c", true, true},
    {"abc", "a_", false, false},
    {"", "%", true, true},
    {"", "%%", true, true},
    {"", "_", false, false},
    {"", "", true, true},
    {"a", "", false, false},
    {"ab", "ab%%", true, true},
    {"ABC", "abc", false, true},
    {"ABC", "a%C", false, true},
    {"abcabd", "%ab_", true, true},
    {"abcab", "%ab_", false, false},
    {"aaa", "%a%a%a%", true, true},
    {"aa", "%a%a%a%", false, false},
    {"x%y", "x%y", true, true},
    {"\xe9t\xe9", "\xc9T\xc9", false, true}, // é / É in the ANSI code page
    {"\xe9", "e", false, false},             // accents count even ignoring case
};

TEST(LikeMatchTest, TruthTableAnsiAndWide) {
    for (const LikeCase& c : Cases) {
        EXPECT_EQ(LikeMatchAnsi(c.text, c.pattern, false), c.sensitive)
            << c.text << " " << c.pattern;
        EXPECT_EQ(LikeMatchAnsi(c.text, c.pattern, true), c.insensitive)
            << c.text << " " << c.pattern;
        const std::u16string t = AnsiToWide(c.text), p = AnsiToWide(c.pattern);
        EXPECT_EQ(LikeMatchWide(t.c_str(), p.c_str(), false), c.sensitive)
            << c.text << " " << c.pattern;
        EXPECT_EQ(LikeMatchWide(t.c_str(), p.c_str(), true), c.insensitive)
            << c.text << " " << c.pattern;
    }
}

TEST(LikeMatchTest, OnlyAsciiWildcardsInWideText) {
    // U+0125 shares its low byte with "%": it matches only itself.
    EXPECT_TRUE(LikeMatchWide(u"\u0125", u"\u0125", false));
    EXPECT_FALSE(LikeMatchWide(u"abc", u"\u0125", false));
    EXPECT_FALSE(LikeMatchWide(u"", u"\u0125", false));
    EXPECT_FALSE(LikeMatchWide(u"a", u"\u015f", false));           // low byte of "_"
    EXPECT_TRUE(LikeMatchWide(u"\u0434\u0416", u"\u0414%", true)); // Cyrillic de, any case
}

TEST(LikeMatchTest, AgreesWithFullBacktracking) {
    std::mt19937 rng(12345);
    auto randomText = [&](const char* alphabet, int maxLen) {
        std::string s;
        const int n = static_cast<int>(rng() % (maxLen + 1));
        const size_t k = std::char_traits<char>::length(alphabet);
        for (int i = 0; i < n; ++i)
            s += alphabet[rng() % k];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string t = randomText("ab", 8), p = randomText("ab%_", 6);
        ASSERT_EQ(LikeMatchAnsi(t.c_str(), p.c_str(), false), ReferenceLike(t.c_str(), p.c_str()))
            << t << " LIKE " << p;
    }
}

TEST(LikeMatchTest, ManyPercentsStayPolynomial) {
    // Exponential with naive backtracking; quadratic here.
    const std::string text(2000, 'a');
    const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b";
    EXPECT_FALSE(LikeMatchAnsi(text.c_str(), pattern.c_str(), false));
    EXPECT_FALSE(LikeMatchAnsi(text.c_str(), pattern.c_str(), true));
}

} // namespace
} // namespace qvl
