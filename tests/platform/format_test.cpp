/*
 * Checks Format, which fills percent specifiers from a list of typed arguments and raises
 * EConvertError when the two do not fit. Most results are compared with texts written out in the
 * tests; C's snprintf serves as reference for pointers and for fixed notation away from rounding
 * ties. The rules differ from C in places: hex digits are upper case, %f shows two decimals by
 * default, and halves round away from zero.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/exception.h"

namespace qvl {
namespace {

TEST(FormatTest, HostRules) {
    // Precision on an integer is a minimum number of digits and does not count the sign, so -1
    // with .5 becomes -00001.
    EXPECT_EQ(Format("%d|%5d|%-5d|%.5d|%.5d", {42, 42, 42, 2011, -1}),
              "42|   42|42   |02011|-00001");
    EXPECT_EQ(Format("%u %x %x %.4x", {int32_t(-1), 255, int32_t(-1), 10}),
              "4294967295 FF FFFFFFFF 000A");
    // The argument's type sets the width of a negative hex number: 16 digits for an Int64, 8 for
    // the Int32 above.
    EXPECT_EQ(Format("%x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(Format("%s-%.2s-%5s", {"abc", "abc", "ab"}), "abc-ab-   ab");
    EXPECT_EQ(Format("%f %.3f %n", {1.5, 2.0, 1234567.891}), "1.50 2.000 1,234,567.89");
    EXPECT_EQ(Format("%e", {1234.5}), "1.23450000000000E+003");
    EXPECT_EQ(Format("%g %g", {0.5, 1e20}), "0.5 1E+20");
    // Indexes count from 0, so %1:s takes the second argument.
    EXPECT_EQ(Format("100%% %1:s %0:s", {"a", "b"}), "100% b a");
    EXPECT_EQ(Format("%*d", {4, 7}), "   7");
    EXPECT_EQ(Format("%s", {std::u16string(u"\u00e9")}), "\xc3\xa9");
}

TEST(FormatTest, FloatsRoundHalfAwayFromZero) {
    struct Case {
        const char* fmt;
        double value;
        const char* expected;
    } cases[] = {
        {"%.0f", 2.5, "3"},
        {"%.0f", 0.5, "1"},
        {"%.0f", -2.5, "-3"},
        {"%.2f", 0.125, "0.13"},
        {"%.2f", 1.005, "1.00"}, // just below the half in binary
        {"%.1f", 0.05, "0.1"},
        {"%.1f", 0.04, "0.0"},
        {"%.2f", 9.995, "9.99"},
        {"%.2f", 99.999, "100.00"},
        {"%f", 0.0, "0.00"},
        {"%.3n", -1234567.8125, "-1,234,567.813"},
        {"%n", 999999.999, "1,000,000.00"},
        {"%.4e", 1.2345, "1.234E+000"}, // 1.2345 lies below the half in binary
        {"%.2e", 1.25, "1.3E+000"},
        {"%.2e", 9.96, "1.0E+001"},
        {"%e", -0.00012345, "-1.23450000000000E-004"},
        {"%e", 0.0, "0.00000000000000E+000"},
        {"%.1e", 1e-300, "1E-300"},
        {"%.2g", 0.125, "0.13"},
        {"%.3g", 99.95, "100"},
        {"%g", 0.0001, "0.0001"},
        {"%g", 0.00001, "1E-5"},
        {"%g", 123456789012345.0, "123456789012345"},
        {"%g", 1e15, "1E+15"},
        {"%g", 0.1 + 0.2, "0.3"},
        {"%g", 0.0, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.fmt, {c.value}), c.expected) << c.fmt << " " << c.value;
}

TEST(FormatTest, FixedAgreesWithCWhereNoHalfIsInvolved) {
    char buf[64];
    for (int64_t k = -200000; k <= 200000; k += 37) {
        // Thousandths ending in 5 sit at the half for two decimals, where C may round differently.
        // The remainder takes the sign of k, hence both tests.
        if (k % 10 == 5 || k % 10 == -5) continue;
        const double v = static_cast<double>(k) / 1000;
        std::snprintf(buf, sizeof buf, "%.2f", v);
        ASSERT_EQ(Format("%.2f", {v}), buf) << v;
    }
}

TEST(FormatTest, HugeFloatsAreNotCut) {
    // At most 18 significant digits, then zeros, however long the integer part.
    const std::string text = Format("%.2f", {1e300});
    // 1e300 has 301 digits before the point; the point and two decimals add three more.
    EXPECT_EQ(text.size(), 301u + 3u);
    EXPECT_EQ(text.substr(0, 18), "100000000000000005");
    EXPECT_EQ(text.find_first_not_of('0', 18), text.size() - 3);
    EXPECT_EQ(text.substr(text.size() - 3), ".00");
    // A minus sign and 4001 digits.
    EXPECT_EQ(Format("%.0f", {-1e4000L}).size(), 4002u);
}

TEST(FormatTest, IndexWidthAndPrecisionFromArguments) {
    EXPECT_EQ(Format("%*:s %s", {1, "a", "b"}), "a b");
    // Asterisks take their values in order before the number itself: width 6, precision 3, then 7.
    EXPECT_EQ(Format("%-*.*d|", {6, 3, 7}), "007   |");
    EXPECT_EQ(Format("%.*s", {2, "abcdef"}), "ab");
    EXPECT_EQ(Format("%.100000d", {1}).size(), 100000u);
    // An explicit index moves the position, so the plain %d after %0:d takes argument 1, which is
    // 2.
    EXPECT_EQ(Format("%2:d %0:d %d", {1, 2, 3}), "3 1 2");
    // Width and precision may reach 100000 but not 100001, an index must name an existing
    // argument, and an asterisk does not accept an Int64. The plus sign turns each lambda into a
    // plain function pointer, giving the list one element type.
    for (auto call : {+[] {
                          return Format("%*d", {1000000, 1});
                      },
                      +[] {
                          return Format("%.*d", {1000000, 1});
                      },
                      +[] { return Format("%100001d", {1}); },
                      +[] {
                          return Format("%*:d", {-1, 1});
                      },
                      +[] {
                          return Format("%3:d", {1, 2});
                      },
                      +[] {
                          return Format("%*d", {int64_t(4), 1});
                      }}) {
        EXPECT_THROW(call(), EConvertError);
    }
}

TEST(FormatTest, PointersAndUnsigned) {
    int x = 0;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&x)));
    EXPECT_EQ(Format("%p", {static_cast<const void*>(&x)}), expected);
    EXPECT_EQ(Format("%u %d", {uint32_t(4000000000u), int64_t(INT64_MIN)}),
              "4000000000 -9223372036854775808");
    // Pointers and integers do not stand in for each other, in either direction.
    EXPECT_THROW(Format("%p", {1}), EConvertError);
    EXPECT_THROW(Format("%d", {static_cast<const void*>(&x)}), EConvertError);
}

// Nothing is converted to suit the specifier: even an integer for %f is refused. A missing
// argument, an unknown letter and a percent sign at the end of the text raise the same exception.
TEST(FormatTest, MismatchRaisesConvertError) {
    for (auto call : {+[] { return Format("%d", {}); }, +[] { return Format("%d", {1.5}); },
                      +[] { return Format("%s", {1}); }, +[] { return Format("%f", {1}); },
                      +[] { return Format("%q", {1}); }, +[] { return Format("abc%", {}); }}) {
        EXPECT_THROW(call(), EConvertError);
    }
}

} // namespace
} // namespace qvl
