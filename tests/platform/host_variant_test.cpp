/*
 * Checks a tagged value type from construction to reading. The C++ type of the constructor
 * argument picks the kind, and the tests then read back the type code, the payload or the array
 * bounds. Reads are strict: a mismatched kind, an index out of bounds or an amount out of range
 * ends in EVariantError.
 */
#include "platform/host_variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qvl {
namespace {

TEST(HostVariantTest, EveryKindCarriesItsHostTypeCode) {
    struct Case {
        Variant v;
        uint16_t code;
    };
    // The casts on the literals matter, since the argument type alone picks the code: int16_t(1),
    // int32_t(1) and int64_t(1) give 2, 3 and 20. Array codes are a flag plus the element's code,
    // so 0x2011 is 0x2000 + 17, an array of bytes.
    const Case cases[] = {
        {Variant(), 0},
        {Variant::Null(), 1},
        {Variant(int16_t(1)), 2},
        {Variant(int32_t(1)), 3},
        {Variant(1.5f), 4},
        {Variant(1.5), 5},
        {Variant(Variant::Currency{15000}), 6},
        {Variant(Variant::Date{2.5}), 7},
        {Variant(std::u16string(u"a"), true), 8},
        {Variant(true), 11},
        {Variant(int8_t(1)), 16},
        {Variant(uint8_t(1)), 17},
        {Variant(uint16_t(1)), 18},
        {Variant(uint32_t(1)), 19},
        {Variant(int64_t(1)), 20},
        {Variant(Variant::Opaque{9}), 9},
        {Variant("a"), 256},
        {Variant(std::u16string(u"a")), 258},
        {Variant(Variant::ByteArray{0, {1, 2}}), 0x2011},
        {Variant(Variant::VariantArray{1, {Variant(int32_t(1))}}), 0x200C},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v.VarType(), c.code);
        EXPECT_EQ(c.v.IsArray(), (c.code & varArray) != 0) << c.code;
    }
    EXPECT_TRUE(Variant().IsEmpty());
    EXPECT_TRUE(Variant::Null().IsNull());
    EXPECT_FALSE(Variant::Null().IsEmpty());
}

TEST(HostVariantTest, ReadsAreExactAndRefuseOtherKindsClearly) {
    EXPECT_EQ(Variant(int32_t(-7)).AsInteger(), -7);
    EXPECT_EQ(Variant(uint32_t(4000000000u)).AsLongWord(), 4000000000u);
    EXPECT_EQ(Variant(1.5f).AsDouble(), 1.5); // widened
    EXPECT_EQ(Variant(Variant::Date{3.25}).AsDouble(), 3.25);
    EXPECT_EQ(Variant(Variant::Date{3.25}).AsDate(), 3.25);
    // Caught by hand because the message is checked too. Even a lossless step from Smallint to
    // Integer is refused.
    try {
        (void)Variant(int16_t(1)).AsInteger();
        FAIL() << "no error";
    } catch (const EVariantError& e) {
        EXPECT_EQ(e.Message(), "Could not convert variant of type (Smallint) into type (Integer)");
    }
    EXPECT_THROW((void)Variant().AsBoolean(), EVariantError);
    EXPECT_THROW((void)Variant::Null().AsDouble(), EVariantError);
    EXPECT_THROW((void)Variant(int32_t(1)).AsAnsiString(), EVariantError);
    EXPECT_THROW((void)Variant(Variant::Opaque{300}).AsWideString(), EVariantError);
    EXPECT_THROW((void)Variant(int32_t(1)).ArrayLowBound(), EVariantError);
}

TEST(HostVariantTest, TextWidensAndNarrowsInTheAnsiCodePage) {
    EXPECT_EQ(Variant("caf\xE9").AsWideString(), u"caf\u00E9");
    // U+0416 has no byte in the code page and becomes a question mark, while U+00E9 becomes the
    // single byte E9.
    EXPECT_EQ(Variant(std::u16string(u"caf\u00E9\u0416")).AsAnsiString(), "caf\xE9?");
    EXPECT_EQ(Variant(std::u16string(u"x"), true).AsWideString(), u"x");
}

TEST(HostVariantTest, ArraysKeepTheirBounds) {
    const Variant bytes(Variant::ByteArray{5, {10, 20, 30}});
    EXPECT_EQ(bytes.ArrayLowBound(), 5);
    // The high bound is low + count - 1, here 5 + 3 - 1 = 7, so index 6 is the second byte, 20.
    EXPECT_EQ(bytes.ArrayHighBound(), 7);
    EXPECT_EQ(bytes.ArrayElement(6).VarType(), varByte);
    EXPECT_EQ(bytes.ArrayElement(6).AsByte(), 20);
    EXPECT_THROW((void)bytes.ArrayElement(4), EVariantError);
    EXPECT_THROW((void)bytes.ArrayElement(8), EVariantError);

    const Variant values(Variant::VariantArray{-1, {Variant("a"), Variant::Null()}});
    EXPECT_EQ(values.ArrayHighBound(), 0);
    EXPECT_EQ(values.ArrayElement(-1).AsAnsiString(), "a");
    EXPECT_TRUE(values.ArrayElement(0).IsNull());
    EXPECT_THROW((void)values.ArrayElement(INT32_MIN), EVariantError);

    const Variant empty(Variant::VariantArray{0, {}});
    // With no elements the high bound falls one below the low bound, so a loop from low to high
    // runs zero times.
    EXPECT_EQ(empty.ArrayHighBound(), -1);
    const Variant pastTheTop(Variant::ByteArray{INT32_MAX, {1, 2}});
    // INT32_MAX + 2 - 1 does not fit in 32 bits, and the bound is refused instead of wrapping to a
    // negative number.
    EXPECT_THROW((void)pastTheTop.ArrayHighBound(), EVariantError);
}

TEST(HostVariantTest, CurrencyIsFixedPointWithFourDecimals) {
    // Scaled holds the amount times 10000: 12.34567 becomes 123456.7 and rounds to 123457.
    EXPECT_EQ(Variant::Currency::FromAmount(12.34567).Scaled, 123457);
    EXPECT_EQ(Variant::Currency::FromAmount(-0.00005).Scaled, -1); // half away from zero
    EXPECT_DOUBLE_EQ(Variant::Currency{-123457}.Amount(), -12.3457);
    EXPECT_THROW(Variant::Currency::FromAmount(1e19), EVariantError);
    EXPECT_THROW(Variant::Currency::FromAmount(std::numeric_limits<double>::quiet_NaN()),
                 EVariantError);
}

TEST(HostVariantTest, TypeNames) {
    EXPECT_EQ(VarTypeName(varOleStr), "OleStr");
    EXPECT_EQ(VarTypeName(varArray | varByte), "Array Byte");
    // A code without a name comes back as its decimal digits.
    EXPECT_EQ(VarTypeName(300), "300");
}

} // namespace
} // namespace qvl
