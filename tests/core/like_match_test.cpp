#include "core/like_match.h"

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace qvl {
namespace {

// A text of up to MaxLen characters drawn from Alphabet.
std::string RandomText(std::mt19937& Rng, const char* Alphabet, int MaxLen) {
    std::string s;
    const int n = static_cast<int>(Rng() % (MaxLen + 1));
    const size_t k = std::char_traits<char>::length(Alphabet);
    for (int i = 0; i < n; ++i)
        s += Alphabet[Rng() % k];
    return s;
}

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
    auto randomText = [&](const char* alphabet, int maxLen) { return RandomText(rng, alphabet, maxLen); };
    for (int i = 0; i < 20000; ++i) {
        const std::string t = randomText("ab", 8), p = randomText("ab%_", 6);
        ASSERT_EQ(LikeMatchAnsi(t.c_str(), p.c_str(), false), ReferenceLike(t.c_str(), p.c_str()))
            << t << " LIKE " << p;
    }
}

// Full backtracking over pattern tokens with an escape character: the reference for escapes.
bool ReferenceLikeEscape(std::string_view t, std::string_view p, char esc) {
    if (p.empty()) return t.empty();
    if (p[0] == esc) {
        if (p.size() < 2) return false;
        return !t.empty() && t[0] == p[1] && ReferenceLikeEscape(t.substr(1), p.substr(2), esc);
    }
    if (p[0] == '%') {
        for (size_t k = 0; k <= t.size(); ++k)
            if (ReferenceLikeEscape(t.substr(k), p.substr(1), esc)) return true;
        return false;
    }
    if (t.empty()) return false;
    return (p[0] == '_' || p[0] == t[0]) && ReferenceLikeEscape(t.substr(1), p.substr(1), esc);
}

TEST(LikeMatchTest, EscapeMakesWildcardsLiteral) {
    struct EscapeCase {
        std::string_view text, pattern;
        char escape;
        bool match;
    };
    const EscapeCase cases[] = {
        {"10%", "10!%", '!', true},      {"100", "10!%", '!', false},
        {"a_c", "a!_c", '!', true},      {"abc", "a!_c", '!', false},
        {"a!c", "a!!c", '!', true},      {"a!", "a!", '!', false}, // lone escape at the end
        {"x%y", "%!%%", '!', true},      {"xy", "%!%%", '!', false},
        {"%", "%%", '%', true},          {"a", "%%", '%', false}, // escape "%" stops the wildcard
        {"a_", "a__", '_', true},        {"ab", "a__", '_', false},
        {"A%", "a!%", '!', false},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(LikeMatchAnsi(c.text, c.pattern, false, static_cast<unsigned char>(c.escape)),
                  c.match)
            << c.text << " LIKE " << c.pattern;
        const std::u16string t = AnsiToWide(c.text), p = AnsiToWide(c.pattern);
        EXPECT_EQ(LikeMatchWide(t, p, false, c.escape), c.match) << c.text << " LIKE " << c.pattern;
    }
    EXPECT_TRUE(LikeMatchAnsi("A%", "a!%", true, '!'));
    // An escape that is a byte above 127 is still one character.
    EXPECT_TRUE(LikeMatchAnsi("5%", "5\xe9%", false, 0xE9));
    EXPECT_TRUE(LikeMatchWide(u"5%", u"5\u0416%", false, 0x0416));
}

TEST(LikeMatchTest, BoundedTextIsNotReadPastItsLength) {
    // No terminator after the characters: the length alone bounds the match.
    const char text[3] = {'a', 'b', 'c'};
    const char pattern[2] = {'a', '%'};
    EXPECT_TRUE(LikeMatchAnsi(std::string_view(text, 3), std::string_view(pattern, 2), false,
                              NoLikeEscape));
    EXPECT_FALSE(LikeMatchAnsi(std::string_view(text, 2), "abc", false, NoLikeEscape));
    const char16_t wide[2] = {u'a', u'b'};
    EXPECT_TRUE(LikeMatchWide(std::u16string_view(wide, 2), u"_b", false, NoLikeEscape));
}

TEST(LikeMatchTest, EscapeAgreesWithFullBacktracking) {
    std::mt19937 rng(777);
    auto randomText = [&](const char* alphabet, int maxLen) { return RandomText(rng, alphabet, maxLen); };
    for (int i = 0; i < 20000; ++i) {
        const std::string t = randomText("ab%_!", 8), p = randomText("ab%_!", 7);
        ASSERT_EQ(LikeMatchAnsi(t, p, false, '!'), ReferenceLikeEscape(t, p, '!'))
            << t << " LIKE " << p << " ESCAPE !";
    }
}

TEST(LikeMatchTest, ContainedLiteralAgreesWithTheGeneralWay) {
    // "%x%" is answered by a search for x; "%x%%" means the same and is matched step by step.
    // Both cases, both widths, accented letters, empty and overlong literals, escapes.
    std::mt19937 rng(4242);
    auto randomText = [&](const char* alphabet, int maxLen) { return RandomText(rng, alphabet, maxLen); };
    for (int i = 0; i < 20000; ++i) {
        const std::string t = randomText("aAbB\xe9\xc9!", 9), lit = randomText("aAbB\xe9\xc9!", 4);
        const std::string fast = "%" + lit + "%", general = fast + "%";
        const std::u16string wt = AnsiToWide(t), wf = AnsiToWide(fast), wg = AnsiToWide(general);
        for (const bool nocase : {false, true})
            for (const int32_t escape : {NoLikeEscape, int32_t{'!'}}) {
                ASSERT_EQ(LikeMatchAnsi(t, fast, nocase, escape),
                          LikeMatchAnsi(t, general, nocase, escape))
                    << t << " LIKE " << fast << " " << nocase << " " << escape;
                ASSERT_EQ(LikeMatchWide(wt, wf, nocase, escape),
                          LikeMatchWide(wt, wg, nocase, escape))
                    << t << " LIKE " << fast << " " << nocase << " " << escape;
            }
    }
    EXPECT_TRUE(LikeMatchAnsi("three four five", "%FOUR%", true));
    EXPECT_FALSE(LikeMatchAnsi("three four five", "%FOUR%", false));
    EXPECT_FALSE(LikeMatchAnsi("ab", "%abc%", false));
    // With "%" as the escape, "%a%" is an escaped "a" and a lone escape: it matches nothing.
    EXPECT_FALSE(LikeMatchAnsi("xab", "%a%", false, '%'));
    EXPECT_TRUE(LikeMatchAnsi("%b", "%%b", false, '%'));
}

TEST(LikeMatchTest, ManyPercentsStayPolynomial) {
    // Exponential with naive backtracking; quadratic here.
    const std::string text(2000, 'a');
    const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b";
    EXPECT_FALSE(LikeMatchAnsi(text.c_str(), pattern.c_str(), false));
    EXPECT_FALSE(LikeMatchAnsi(text.c_str(), pattern.c_str(), true));
    const std::string escaped = "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a!%";
    EXPECT_FALSE(LikeMatchAnsi(text, escaped, false, '!'));
}

} // namespace
} // namespace qvl
