/*
 * Checks conversion between numbers and text in both directions, mostly at the edges of range and
 * precision. Printing is tried for floating-point and currency values, parsing for 32-bit and
 * 64-bit integers and for floating-point types. The Try functions report failure through their
 * result, and the number or text goes into an output argument whose type selects the range.
 */
#include "platform/number_text.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(NumberTextTest, FloatGeneralForm) {
    EXPECT_EQ(FloatToStr(1.5), "1.5");
    EXPECT_EQ(FloatToStr(-2.0), "-2");
    EXPECT_EQ(FloatToStr(0.0), "0");
    // Negative zero loses its sign.
    EXPECT_EQ(FloatToStr(-0.0), "0");
    EXPECT_EQ(FloatToStr(0.1 + 0.2), "0.3"); // cut to 15 significant digits
    EXPECT_EQ(FloatToStr(1.0 / 3), "0.333333333333333");
    EXPECT_EQ(FloatToStr(0.1f), "0.1"); // shortest in the value's own type
    EXPECT_EQ(FloatToStr(123456789012345.0), "123456789012345");
    // Fifteen integer digits still print plainly, as above; 1e15 needs sixteen and switches to an
    // exponent. At the small end the switch comes below 0.0001.
    EXPECT_EQ(FloatToStr(1e15), "1E+15");
    EXPECT_EQ(FloatToStr(1.25e20), "1.25E+20");
    EXPECT_EQ(FloatToStr(0.0001), "0.0001");
    EXPECT_EQ(FloatToStr(0.00001), "1E-5");
    EXPECT_EQ(FloatToStr(-1.5e-7), "-1.5E-7");
    EXPECT_EQ(FloatToStr(2.5L), "2.5");
    EXPECT_EQ(FloatToStr(std::numeric_limits<double>::infinity()), "INF");
    EXPECT_EQ(FloatToStr(std::nan("")), "NAN");
    // The text reads back as the same double whenever 15 digits suffice.
    for (double v : {3.14159, 1e-300, 1.5e308, 12345.678}) {
        double back;
        ASSERT_TRUE(TryStrToFloat(FloatToStr(v), back));
        // The tolerance is relative because the values run from 1e-300 to 1.5e308, where one fixed
        // margin could not serve.
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-14);
    }
}

TEST(NumberTextTest, Currency) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{1.5, "1.5"},           {2, "2"},         {-0.25, "-0.25"},
                 {1.23456, "1.2346"},    {0.00004, "0"},   {922337203685477.0, "922337203685477"},
                 {-12.3401, "-12.3401"}, {100.10, "100.1"}};
    // Four decimals are kept and trailing zeros dropped: 1.23456 rounds to 1.2346 and 0.00004 to
    // 0. The largest case times 10000 is 9223372036854770000, just under INT64_MAX.
    for (const auto& c : cases) {
        std::string s;
        ASSERT_TRUE(TryCurrToStr(c.value, s));
        EXPECT_EQ(s, c.text);
    }
    std::string s;
    EXPECT_FALSE(TryCurrToStr(1e300, s));
    EXPECT_FALSE(TryCurrToStr(std::nan(""), s));
}

// Hexadecimal text fills the 32-bit pattern, so $FFFFFFFF is -1, while decimal text must fit the
// signed range and 2147483648 fails. Spaces are allowed around the number but not inside it.
TEST(NumberTextTest, IntegerParsing) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {{"42", true, 42},
                 {" -17 ", true, -17},
                 {"+5", true, 5},
                 {"2147483647", true, INT32_MAX},
                 {"-2147483648", true, INT32_MIN},
                 {"2147483648", false, 0},
                 {"$FF", true, 255},
                 {"0x10", true, 16},
                 {"$FFFFFFFF", true, -1},
                 {"$100000000", false, 0},
                 {"1.5", false, 0},
                 {"", false, 0},
                 {"-", false, 0},
                 {"1 2", false, 0},
                 {"abc", false, 0}};
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
        // The output is compared only after success; these cases make no promise about it after a
        // failure.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    int64_t v64;
    ASSERT_TRUE(TryStrToInt64("-9223372036854775808", v64));
    EXPECT_EQ(v64, INT64_MIN);
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", v64));
}

TEST(NumberTextTest, FloatParsing) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {{"1.5", true, 1.5},  {" -2.5e3 ", true, -2500}, {".5", true, 0.5},
                 {"5.", true, 5},     {"+1E-2", true, 0.01},     {"1,5", false, 0},
                 {"1e", false, 0},    {"inf", false, 0},         {"nan", false, 0},
                 {"", false, 0},      {".", false, 0},           {"1e400", false, 0},
                 {"1e-400", true, 0}, {"0x10", false, 0}};
    for (const auto& c : cases) {
        // Starting from -1 shows that the zero expected for 1e-400 was really stored by the
        // parser.
        double v = -1;
        EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Below the range reads as zero whether written with an exponent or as plain digits; above
    // it fails either way.
    const std::string tiny = "0." + std::string(400, '0') + "1", huge = "1" + std::string(400, '0');
    double v = -1;
    EXPECT_TRUE(TryStrToFloat(tiny, v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(TryStrToFloat(huge, v));
    EXPECT_FALSE(TryStrToFloat(huge + ".5e-1", v));
    // The exponent does not rescue the value: tiny is 1e-401, and times 100 it is 1e-399, still
    // below the range of a double.
    EXPECT_TRUE(TryStrToFloat("-" + tiny + "e2", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(TryStrToFloat("1e-310", v)); // a subnormal double is kept
    EXPECT_EQ(v, 1e-310);
    long double ext;
    ASSERT_TRUE(TryStrToFloat("1e4000", ext)); // within the extended range
    // Infinity would pass this check too; it only shows that the value went far beyond the range
    // of a double.
    EXPECT_GT(ext, LDBL_MAX / 1e1000L);
}

} // namespace
} // namespace qvl
