/*
 * Checks conversions between UTF-8, UTF-16 and a single-byte code page, and the length of
 * zero-terminated text. Fixed pairs cover the limits and the malformed input, and loops sweep the
 * code points and all 256 bytes. Bad input is not refused: it turns into U+FFFD, or into a
 * question mark in the code page.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qvl {
namespace {

TEST(TextTest, Utf8AndUtf16) {
    // The pairs sit where the encoded length changes: U+07FF is the last code point with two
    // bytes, U+0800 the first with three, and U+10FFFF the last of all.
    struct Case {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
        {u"\u0800\uffff", "\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    }
    // Every code point survives the round trip.
    for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
        // A lone surrogate turns into U+FFFD, so it cannot survive the round trip.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::u16string w;
        if (cp < 0x10000) {
            w += static_cast<char16_t>(cp);
        } else {
            // For U+1F600 the offset is 0xF600: the upper bits give 0xD83D and the lower ten bits
            // 0xDE00.
            w += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            w += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        ASSERT_EQ(Utf8ToWide(WideToUtf8(w)), w) << static_cast<uint32_t>(cp);
    }
}

TEST(TextTest, MalformedInputBecomesReplacementCharacters) {
    // Unpaired surrogates on the wide side.
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800)) + u"a"), "\xef\xbf\xbd"
                                                                      "a");
    EXPECT_EQ(WideToUtf8(u"a" + std::u16string(1, char16_t(0xDC00))), "a\xef\xbf\xbd");
    // Each rejected byte gives one U+FFFD and decoding resumes at the next byte, which is why the
    // parenthesis in the last case survives.
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"\x80", u"\ufffd"},                               // stray continuation byte
        {"\xc0\x80", u"\ufffd\ufffd"},                     // overlong zero
        {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},           // overlong slash
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},           // encoded surrogate
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}, // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd\ufffd"},
        {"a\xe2\x82", u"a\ufffd\ufffd"}, // cut short at the end
        {"\xe2(\xa1", u"\ufffd(\ufffd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8.size();
}

TEST(TextTest, AnsiCodePage) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::u16string wide = AnsiToWide(all);
    ASSERT_EQ(wide.size(), 256u);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(wide[static_cast<size_t>(b)], static_cast<char16_t>(b));
    EXPECT_EQ(WideToAnsi(wide), all);
    // The emoji takes two UTF-16 units and each is replaced by itself, hence four question marks
    // for three characters.
    EXPECT_EQ(WideToAnsi(u"a\u0100\u20ac\U0001F600"), "a????");
}

TEST(TextTest, AnsiStrLen) {
    EXPECT_EQ(AnsiStrLen(nullptr), 0u);
    EXPECT_EQ(AnsiStrLen(""), 0u);
    EXPECT_EQ(AnsiStrLen("abc"), 3u);
    // The count stops at the first zero although more text follows, and the byte FF counts like
    // any other.
    const char embedded[] = {'a', '\xff', 0, 'b', 0};
    EXPECT_EQ(AnsiStrLen(embedded), 2u);
}

} // namespace
} // namespace qvl
