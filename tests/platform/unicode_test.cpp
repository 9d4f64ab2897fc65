#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/unicode_tables.h"

namespace qvl {
namespace {

TEST(UnicodeTest, TablesArePinned) {
    EXPECT_STREQ(UnicodeTablesVersion(), "14.0.0");
}

TEST(UnicodeTest, CharCaseMapping) {
    struct Case {
        char16_t c, upper, lower;
    };
    const Case cases[] = {
        {u'a', u'A', u'a'},
        {u'Z', u'Z', u'z'},
        {u'0', u'0', u'0'},
        {u'@', u'@', u'@'},
        {u'[', u'[', u'['},
        {u'\u00e9', u'\u00c9', u'\u00e9'},
        {u'\u00c0', u'\u00c0', u'\u00e0'},
        {u'\u00de', u'\u00de', u'\u00fe'},
        {u'\u00ff', u'\u0178', u'\u00ff'}, // y diaeresis upper-cases outside Latin-1
        {u'\u00b5', u'\u039c', u'\u00b5'}, // micro sign upper-cases to Greek capital mu
        {u'\u00df', u'\u00df', u'\u00df'}, // sharp s has no one-to-one upper case
        {u'\u00d7', u'\u00d7', u'\u00d7'}, // multiplication sign: no case
        {u'\u0131', u'I', u'\u0131'},      // dotless i
        {u'\u0130', u'\u0130', u'i'},      // capital I with dot: simple lower is plain i
        {u'\u017f', u'S', u'\u017f'},      // long s
        {u'\u03b1', u'\u0391', u'\u03b1'},
        {u'\u03a3', u'\u03a3', u'\u03c3'},
        {u'\u03c2', u'\u03a3', u'\u03c2'}, // final sigma
        {u'\u1f80', u'\u1f88', u'\u1f80'}, // alpha with psili and ypogegrammeni
        {u'\u1f88', u'\u1f88', u'\u1f80'},
        {u'\u0436', u'\u0416', u'\u0436'},
        {u'\u0401', u'\u0401', u'\u0451'},
        {u'\u01c5', u'\u01c4', u'\u01c6'}, // title-case Dz with caron
        {u'\u24b6', u'\u24b6', u'\u24d0'}, // circled A
        {u'\uff41', u'\uff21', u'\uff41'}, // fullwidth a
        {u'\u4e2d', u'\u4e2d', u'\u4e2d'},
        {u'\uac00', u'\uac00', u'\uac00'},
        {char16_t(0xD800), char16_t(0xD800), char16_t(0xD800)},
        {char16_t(0xDFFF), char16_t(0xDFFF), char16_t(0xDFFF)},
        {u'\ufb00', u'\ufb00', u'\ufb00'}, // ligature ff: only a multi-character upper case
        {u'\uffff', u'\uffff', u'\uffff'},
        {u'\0', u'\0', u'\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.c));
        EXPECT_EQ(WideCharUpper(c.c), c.upper);
        EXPECT_EQ(WideCharLower(c.c), c.lower);
    }
}

TEST(UnicodeTest, StringCaseMappingKeepsLength) {
    const std::u16string s = u"Stra\u00dfe \u00c9t\u00e9 \u041c\u043e\u0441\u043a\u0432\u0430 "
                             u"\u1f00\u03b9 \U0001F600 \ufb01x";
    EXPECT_EQ(WideUpperCase(s), u"STRA\u00dfE \u00c9T\u00c9 \u041c\u041e\u0421\u041a\u0412\u0410 "
                                u"\u1f08\u0399 \U0001F600 \ufb01X");
    EXPECT_EQ(WideLowerCase(s), u"stra\u00dfe \u00e9t\u00e9 \u043c\u043e\u0441\u043a\u0432\u0430 "
                                u"\u1f00\u03b9 \U0001F600 \ufb01x");
    EXPECT_EQ(WideUpperCase(u""), u"");
    // An embedded zero is an ordinary code unit.
    EXPECT_EQ(WideUpperCase(std::u16string(u"a\0b", 3)), std::u16string(u"A\0B", 3));

    // Over the whole BMP: one unit in, one unit out, and mapping twice changes nothing more.
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        const char16_t u = WideCharUpper(char16_t(c)), l = WideCharLower(char16_t(c));
        ASSERT_EQ(WideCharUpper(u), u) << c;
        ASSERT_EQ(WideCharLower(l), l) << c;
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_EQ(u, c);
            ASSERT_EQ(l, c);
        }
    }
}

TEST(UnicodeTest, AnsiCaseMapping) {
    // Latin-1 bytes: a-z, e acute, o diaeresis, thorn map; y diaeresis and micro sign have their
    // other case outside the code page and stay; sharp s and the multiplication sign have none.
    EXPECT_EQ(AnsiUpperCase("abc xyz \xe9\xf6\xfe \xff\xb5\xdf\xf7 09"),
              "ABC XYZ \xc9\xd6\xde \xff\xb5\xdf\xf7 09");
    EXPECT_EQ(AnsiLowerCase("ABC XYZ \xc9\xd6\xde \xd7\xdf 09"),
              "abc xyz \xe9\xf6\xfe \xd7\xdf 09");
    // Every byte agrees with the wide mapping whenever that stays inside the code page.
    for (int b = 0; b < 256; ++b) {
        const std::string s(1, char(b));
        const char16_t up = WideCharUpper(char16_t(b)), low = WideCharLower(char16_t(b));
        EXPECT_EQ(AnsiUpperCase(s), up <= 0xFF ? std::string(1, char(up)) : s) << b;
        EXPECT_EQ(AnsiLowerCase(s), low <= 0xFF ? std::string(1, char(low)) : s) << b;
    }
}

// The collation as an ordered list: each entry sorts strictly before the next case-sensitively.
TEST(UnicodeTest, CollationOrder) {
    const std::vector<std::u16string> ordered = {
        u"",        u" ",      u"0",      u"9",      u"a",          u"A",
        u"\u00e0", // a grave
        u"\u00c0", // A grave
        u"\u00e1", // a acute
        u"\u00e2", // a circumflex
        u"\u1ea5", // a circumflex acute
        u"\u00e4", // a diaeresis
        u"\u00c4", // A diaeresis
        u"\u00e5", // a ring
        u"\u212b", // Angstrom sign: A ring, tie broken on the code unit
        u"aa",      u"aA",     u"Aa",     u"ab",
        u"\u00e1b", // base letters decide before accents
        u"b",       u"B",      u"e",      u"E",      u"\u00e9",     u"\u00c9", u"f", u"z", u"Z",
        u"\u00df", // sharp s is its own letter
        u"\u1e9e", // capital sharp s
        u"\u00fe", // thorn
        u"\u03b1", // alpha
        u"\u0391",
        u"\u03ac", // alpha with tonos
        u"\u03c2", // final sigma folds to sigma: equal but for the code unit
        u"\u03c3", // sigma
        u"\u03a3",
        u"\u0430", // Cyrillic a
        u"\u0410",
        u"\u0451", // io: base letter e
        u"\u0401",  u"\u0436", u"\u4e2d", u"\uac00", u"\U0001F600",
        u"\uff41", // fullwidth a: a letter of its own
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            const int expected = i < j ? -1 : i > j ? 1 : 0;
            const int got = CompareWide(ordered[i], ordered[j], false);
            ASSERT_EQ((got > 0) - (got < 0), expected)
                << WideToUtf8(ordered[i]) << " vs " << WideToUtf8(ordered[j]);
        }
    }
}

TEST(UnicodeTest, CollationPairs) {
    struct Case {
        std::u16string a, b;
        int sensitive, insensitive;
    };
    const Case cases[] = {
        {u"a", u"A", -1, 0},
        {u"abc", u"ABC", -1, 0},
        {u"ABC", u"abd", -1, -1},
        {u"Abc", u"aBc", 1, 0},  // first case difference decides
        {u"ab", u"abc", -1, -1}, // a prefix sorts first
        {u"AB", u"abc", -1, -1},
        {u"\u00e9", u"ea", -1, -1}, // length at the first level before accents
        {u"\u00e9", u"e", 1, 1},
        {u"\u00c9", u"\u00e9", 1, 0},
        {u"\u00c9", u"e", 1, 1}, // accents before case
        {u"E", u"\u00e9", -1, -1},
        {u"\u00e9a", u"eB", -1, -1}, // base letters first
        {u"\u00e9A", u"eb", -1, -1},
        {u"eAe", u"ea\u00e9", -1, -1}, // a later accent outweighs an earlier case difference
        {u"eA\u00e9", u"eae", 1, 1},
        {u"\u03a3\u0391", u"\u03c3\u03b1", 1, 0},
        {u"\u03c2", u"\u03c3", -1, 0}, // final sigma: same letter, not a case difference
        {u"\u0130", u"i", 1, 1},       // I with dot: accent over i
        {u"\u0131", u"i", 1, 1},       // dotless i is its own letter
        {u"\u00ff", u"\u0178", -1, 0},
        {u"\u212a", u"k", 1, 0}, // Kelvin sign folds to k
        {u"stra\u00dfe", u"STRA\u00dfE", -1, 0},
        {u"\u0439", u"\u0438", 1, 1}, // short i: i with breve
        {std::u16string(u"a\0b", 3), u"a", 1, 1},
        {std::u16string(u"a\0", 2), u"a\x01", -1, -1},
        {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xD801)), -1,
         -1}, // lone surrogates compare by code unit
        {u"\U0001F600", u"\U0001F601", -1, -1},
        {u"\uffff", u"\U0001F600", 1, 1},
        {u"", u"", 0, 0},
        {u"same", u"same", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.a) + " vs " + WideToUtf8(c.b));
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(CompareWide(c.a, c.b, false)), c.sensitive);
        EXPECT_EQ(sign(CompareWide(c.b, c.a, false)), -c.sensitive);
        EXPECT_EQ(sign(CompareWide(c.a, c.b, true)), c.insensitive);
        EXPECT_EQ(sign(CompareWide(c.b, c.a, true)), -c.insensitive);
    }
}

// Case-sensitive equality is code-unit equality; ignore-case equality agrees with comparing the
// upper-cased or the lower-cased texts wherever those mappings round-trip.
TEST(UnicodeTest, EqualityAcrossTheBmp) {
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        const std::u16string s(1, char16_t(c));
        const std::u16string up = WideUpperCase(s), low = WideLowerCase(s);
        ASSERT_EQ(CompareWide(s, s, false), 0) << c;
        // Where the mapping round-trips, the two cases are the same letter: equal ignoring case,
        // lower before upper otherwise. (U+0130 lowers to a plain i but keeps its dot as an
        // accent; the dotless i upper-cases to I but is a letter of its own.)
        if (WideLowerCase(up) == low && WideUpperCase(low) == up) {
            ASSERT_EQ(CompareWide(s, up, true), 0) << c;
            ASSERT_EQ(CompareWide(s, low, true), 0) << c;
            if (up != low) {
                ASSERT_LT(CompareWide(low, up, false), 0) << c;
            }
        }
        // The ASCII fast path and the tables agree.
        if (c < 0x80) {
            const char16_t folded = c >= 'A' && c <= 'Z' ? char16_t(c + 32) : char16_t(c);
            ASSERT_EQ(unicode_tables::Primary(char16_t(c)), folded) << c;
            ASSERT_EQ(unicode_tables::Accent(char16_t(c)), 0) << c;
        }
    }
}

TEST(UnicodeTest, SortsWordsOnThreeLevels) {
    // Base letters, then the first accent difference, then the first case difference.
    const std::vector<std::u16string> expected = {
        u"ete",    u"Ete",         u"ETE",         u"\u00e9t\u00e9",    u"\u00c9t\u00e9",
        u"res",    u"r\u00e8s",    u"R\u00c9S",    u"resume",           u"Resume",
        u"RESUME", u"resum\u00e9", u"r\u00e9sume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9",
    };
    std::vector<std::u16string> words(expected.rbegin(), expected.rend());
    std::swap(words[2], words[9]);
    std::swap(words[4], words[13]);
    std::sort(words.begin(), words.end(), [](const std::u16string& x, const std::u16string& y) {
        return CompareWide(x, y, false) < 0;
    });
    EXPECT_EQ(words, expected);
    // Ignoring case, neighbours that differ only in case are equal.
    EXPECT_EQ(CompareWide(expected[0], expected[2], true), 0);
    EXPECT_EQ(CompareWide(expected[13], expected[14], true), 0);
    EXPECT_LT(CompareWide(expected[12], expected[13], true), 0);
}

TEST(UnicodeTest, AnsiCompareMatchesWide) {
    const std::vector<std::string> texts = {
        "",     "a", "A", "ab",   "Ab",   "b",  "\xe9", "\xc9", "e",    "E",    "ea", "f",
        "\xff", "y", "Y", "\xb5", "\xdf", "ss", "z",    "{",    "\x7f", "\xa0", "~",  "_"};
    for (const std::string& a : texts)
        for (const std::string& b : texts)
            for (bool ignoreCase : {false, true}) {
                const int ansi = CompareAnsi(a, b, ignoreCase);
                const int wide = CompareWide(AnsiToWide(a), AnsiToWide(b), ignoreCase);
                ASSERT_EQ((ansi > 0) - (ansi < 0), (wide > 0) - (wide < 0)) << a << " vs " << b;
            }
    EXPECT_LT(CompareAnsi("\xe9", "f", false), 0);
    EXPECT_GT(CompareAnsi("\xe9", "e", true), 0);
    EXPECT_EQ(CompareAnsi("\xc9T\xc9", "\xe9t\xe9", true), 0);
}

TEST(UnicodeTest, IndependentOfLocale) {
    const std::vector<std::u16string> texts = {
        u"a",      u"A",      u"\u00e9", u"\u00c9", u"e",      u"i", u"I", u"\u0131",
        u"\u0130", u"\u00df", u"\u03c3", u"\u03c2", u"\u0436", u"z", u"_"};
    auto snapshot = [&] {
        std::vector<int> out;
        for (const auto& a : texts) {
            out.push_back(WideCharUpper(a[0]));
            out.push_back(WideCharLower(a[0]));
            for (const auto& b : texts) {
                out.push_back(CompareWide(a, b, false));
                out.push_back(CompareWide(a, b, true));
                const std::string na = WideToAnsi(a), nb = WideToAnsi(b);
                out.push_back(CompareAnsi(na, nb, false));
                out.push_back(CompareAnsi(na, nb, true));
            }
        }
        return out;
    };
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const std::vector<int> inC = snapshot();
    int others = 0;
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "tr_TR.UTF-8", "de_DE.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        ++others;
        EXPECT_EQ(snapshot(), inC) << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
    if (others == 0) GTEST_SKIP() << "no locale other than C is installed";
}

} // namespace
} // namespace qvl
