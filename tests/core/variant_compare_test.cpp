/*
 * Checks how value cells compare, hash and narrow their text. Cells are built by the factories of
 * the testkit, then compared by Compare, whose result is held against a table or against a second
 * way of getting the order: CompareValueData on the raw buffers, CompareIntegerData, or plain
 * int64_t arithmetic. Nulls, NaN, mixed signedness, text widths and BLOB kinds have cases of their
 * own, as do pairs that must raise a native error. The hash tests rebuild the expected number from
 * the CRC of the data bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/constants.h"
#include "core/crc32.h"
#include "core/variant.h"
#include "core/variant_compare.h"
#include "tests/core/catch_native.h"
#include "tests/core/value_cells.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::NullCell;
using testkit::NumberCell;
using testkit::RawCell;
using testkit::TextCell;
using testkit::WideCell;

// Owns both operands of one comparison, so the buffers handed to the raw comparison live until the
// pair goes out of scope.
struct CellPtrPair {
    testkit::CellPtr left, right;
};

// The cell compares fixed-size pairs (one type, or an integer against a Single or a Double)
// directly; the raw-buffer comparison is the general way, and both give the same order, NaN and
// integers beyond the double's precision included.
TEST(VariantCompareTest, DirectWayAgreesWithGeneralWay) {
    struct Operand {
        TQVLBaseFieldType type;
        long double value;
    };
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    // Values are chosen where a detour through a narrower type would show. 16777217 is 2^24 + 1,
    // which a Single cannot hold and would round to the 16777216 listed beside it.
    // 9007199254740993 is 2^53 + 1, which a Double would round to the 9007199254740992 in the
    // list. The lowest 64-bit number is written as a subtraction, reaching -2^63.
    const std::vector<Operand> operands = {
        {bftSignedInt8, -128},        {bftUnsignedInt8, 255},
        {bftSignedInt16, -2},         {bftUnsignedInt16, 7},
        {bftSignedInt32, -7},         {bftSignedInt32, 16777217},
        {bftUnsignedInt32, 4294967295.0L}, {bftSignedInt64, 9007199254740993.0L},
        {bftSignedInt64, -9223372036854775807.0L - 1}, {bftDouble, 9007199254740992.0L},
        {bftDouble, -7},              {bftDouble, nan},
        {bftSingle, 16777216},        {bftSingle, nan},
        {bftCurrency, 12.5L},         {bftCurrency, -7},
        {bftDate, 738000},            {bftTime, 1000},
    };
    // Runs over the full square, so each pair is met in both orders and each operand also meets
    // itself, NaN included.
    for (const Operand& l : operands)
        for (const Operand& r : operands) {
            // NumberCell casts the long double to the cell type, so an operand must be
            // representable in its type to keep its value.
            CellPtrPair cells{NumberCell(l.type, l.value), NumberCell(r.type, r.value)};
            TQVLCompareResult general;
            try {
                // Works on the bare data pointers, sizes and types of the same two cells, so both
                // ways see identical bytes.
                general = CompareValueData(cells.left->GetPData(), cells.left->GetDataSize(),
                                           l.type, cells.right->GetPData(),
                                           cells.right->GetDataSize(), r.type, false);
            } catch (const EQVLException&) {
                // Some combinations, such as a date with a time of another meaning or currency
                // with a time, may have no common order. The general way reports that by throwing,
                // and there is then no result to compare.
                continue; // pairs without an order
            }
            EXPECT_EQ(int(cells.left->Compare(*cells.right)), int(general))
                << int(l.type) << " " << double(l.value) << " vs " << int(r.type) << " "
                << double(r.value);
        }
}

// The second argument of Compare selects the logic. With true the result says which side is null;
// with false a null sorts below a value and equals another null. The two nulls have different
// types on purpose.
TEST(VariantCompareTest, NullsWithAndWithoutThreeValuedLogic) {
    auto null = NullCell(bftSignedInt32);
    auto five = NumberCell(bftSignedInt32, 5);
    auto otherNull = NullCell(bftVarchar);
    // The rows borrow plain pointers from the three cells above, which must therefore outlive the
    // table.
    struct Case {
        const TQVLVariant* Left;
        const TQVLVariant* Right;
        TQVLCompareResult ThreeValued, TwoValued;
    } cases[] = {
        {null.get(), five.get(), cmprLeftNull, cmprLower},
        {five.get(), null.get(), cmprRightNull, cmprGreater},
        {null.get(), otherNull.get(), cmprBothNull, cmprEqual},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.Left->Compare(*c.Right, true), c.ThreeValued);
        EXPECT_EQ(c.Left->Compare(*c.Right, false), c.TwoValued);
    }
}

TEST(VariantCompareTest, NumbersDatesAndLogicalsByValue) {
    constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
    // The 0.1 rows rest on rounding. Currency is held as a double here, about
    // 0.1000000000000000056; the Single is about 0.1000000015 and so larger, while a long double
    // of higher precision lies closer to 0.1 and is smaller. Likewise 2.5 against the integer 2
    // must not be cut to 2, and 3000000000 must not be read as a negative signed number.
    struct Case {
        TQVLBaseFieldType LeftType;
        long double Left;
        TQVLBaseFieldType RightType;
        long double Right;
        TQVLCompareResult Expected;
    } cases[] = {
        {bftSignedInt32, 5, bftDouble, 5.0, cmprEqual},
        {bftDouble, 5.5, bftSignedInt32, 5, cmprGreater},
        {bftUnsignedInt32, 3000000000.0L, bftUnsignedInt32, 1, cmprGreater},
        {bftSignedInt64, -2, bftSignedInt64, 7, cmprLower},
        {bftExtended, 1.0L / 3, bftSingle, 0.5, cmprLower},
        {bftCurrency, 2.5, bftCurrency, 2.5, cmprEqual},
        // Currency and integers meet as numbers in either order.
        {bftCurrency, 2.5, bftSignedInt32, 2, cmprGreater},
        {bftSignedInt32, 2, bftCurrency, 2.5, cmprLower},
        {bftCurrency, 1e12, bftSignedInt8, 5, cmprGreater},
        {bftCurrency, -3, bftUnsignedInt32, 4000000000.0L, cmprLower},
        {bftCurrency, 7, bftSignedInt64, 7, cmprEqual},
        // ...and floats too: a Single 0.1 lies above the currency 0.1 in either order (meeting
        // in the promoted type would round the currency to a Single on the left only).
        {bftCurrency, 0.1, bftSingle, 0.1f, cmprLower},
        {bftSingle, 0.1f, bftCurrency, 0.1, cmprGreater},
        {bftCurrency, 0.1, bftExtended, 0.1L, cmprGreater},
        {bftExtended, 0.1L, bftCurrency, 0.1, cmprLower},
        {bftDate, -5, bftDate, 3, cmprLower},
        {bftTime, 1000, bftTime, 999, cmprGreater},
        {bftLogical, 0, bftLogical, 1, cmprLower},
        {bftLogical, 1, bftLogical, 1, cmprEqual},
        // A Boolean met by an integer compares as that integer type, in either order.
        {bftLogical, 1, bftSignedInt32, 10, cmprLower},
        {bftSignedInt16, 0, bftLogical, 0, cmprEqual},
        {bftLogical, 1, bftUnsignedInt8, 0, cmprGreater},
        // A NaN orders after every number and equals a NaN, in either order of the operands.
        {bftDouble, kNaN, bftDouble, 1e300, cmprGreater},
        {bftDouble, -1e300, bftDouble, kNaN, cmprLower},
        {bftDouble, kNaN, bftDouble, kNaN, cmprEqual},
        {bftSingle, kNaN, bftSignedInt32, 5, cmprGreater},
        {bftSignedInt64, 5, bftExtended, kNaN, cmprLower},
    };
    // Fresh cells are made for each row, and Compare runs with its default arguments, so neither
    // operand carries state from an earlier case.
    for (const Case& c : cases) {
        auto l = NumberCell(c.LeftType, c.Left);
        auto r = NumberCell(c.RightType, c.Right);
        EXPECT_EQ(l->Compare(*r), c.Expected) << int(c.LeftType) << " vs " << int(c.RightType);
    }
    // Date-times by date, then by time.
    EXPECT_EQ(testkit::DateTimeCell(10, 5)->Compare(*testkit::DateTimeCell(10, 6)), cmprLower);
    // The date decides first: day 11 at time 0 is greater than day 10 at time 6, although its time
    // is lower.
    EXPECT_EQ(testkit::DateTimeCell(11, 0)->Compare(*testkit::DateTimeCell(10, 6)), cmprGreater);
    // Any non-zero Boolean is True.
    uint16_t one = 1;
    // The raw cell puts the word 1 into the data directly, whatever pattern SetAsBoolean stores
    // for True. Comparing the two words as numbers could tell them apart.
    EXPECT_EQ(RawCell(bftLogical, &one, 2)->Compare(*NumberCell(bftLogical, 1)), cmprEqual);
}

// Integers of every two kinds order by their mathematical values, whatever the type promotion
// of the pair says (a signed 8-bit value against an unsigned 16-bit one meets as unsigned).
TEST(VariantCompareTest, IntegersOfMixedSignednessCompareMathematically) {
    // All seven integer types, paired with each other in both orders by the loops below.
    const TQVLBaseFieldType kinds[] = {bftSignedInt8,   bftSignedInt16,  bftSignedInt32,
                                       bftSignedInt64,  bftUnsignedInt8, bftUnsignedInt16,
                                       bftUnsignedInt32};
    // Tells whether v can be stored in t unchanged. A signed 64-bit cell takes the default branch,
    // since v is an int64_t already.
    auto fits = [](TQVLBaseFieldType t, int64_t v) {
        switch (t) {
        case bftSignedInt8:
            return v >= INT8_MIN && v <= INT8_MAX;
        case bftSignedInt16:
            return v >= INT16_MIN && v <= INT16_MAX;
        case bftSignedInt32:
            return v >= INT32_MIN && v <= INT32_MAX;
        case bftUnsignedInt8:
            return v >= 0 && v <= UINT8_MAX;
        case bftUnsignedInt16:
            return v >= 0 && v <= UINT16_MAX;
        case bftUnsignedInt32:
            return v >= 0 && v <= int64_t(UINT32_MAX);
        default:
            return true;
        }
    };
    // -1 and 65535 share the same 16 bits, so a comparison in the unsigned 16-bit type would call
    // them equal. -129 is just below the signed 8-bit range, and 200 fits an unsigned byte but not
    // a signed one.
    const int64_t values[] = {INT32_MIN, -32768, -129, -1, 0, 5, 127, 200, 65535, UINT32_MAX};
    for (TQVLBaseFieldType lt : kinds)
        for (TQVLBaseFieldType rt : kinds)
            for (int64_t a : values)
                for (int64_t b : values) {
                    // Without this check the cast inside NumberCell would leave the range of the
                    // type, and the cell would not hold the number that the expectation is
                    // computed from.
                    if (!fits(lt, a) || !fits(rt, b)) continue;
                    auto l = NumberCell(lt, static_cast<long double>(a));
                    auto r = NumberCell(rt, static_cast<long double>(b));
                    // An int64_t holds each listed value exactly, so this plain comparison is the
                    // true order, independent of the code under test.
                    const TQVLCompareResult expected = a < b   ? cmprLower
                                                       : a > b ? cmprGreater
                                                               : cmprEqual;
                    ASSERT_EQ(l->Compare(*r), expected)
                        << a << " (" << int(lt) << ") vs " << b << " (" << int(rt) << ")";
                    // Checks the integer comparison directly on the cell data as well, so a
                    // failure here, after Compare has passed, points at the lower function.
                    ASSERT_EQ(CompareIntegerData(l->GetPData(), lt, r->GetPData(), rt), expected);
                }
}

// Each row sets case folding and partial-key matching separately. The cells differ in width, in
// kind and in having a terminator or not.
TEST(VariantCompareTest, TextsWithCaseAndPartialKeys) {
    struct Case {
        testkit::CellPtr Left, Right;
        bool CaseInsensitive, PartialKey;
        TQVLCompareResult Expected;
    };
    // Has no terminator, so the size 3 passed to RawCell is the only bound on the text.
    const char clobBytes[] = {'a', 'b', 'c'};
    // Two zero bytes serve both widths: one byte is the terminator of 8-bit text, two bytes that
    // of UTF-16 text. The cells made from them are empty but not null.
    const uint8_t emptyBytes[2] = {0, 0};
    // Filled by push_back because a row owns its cells through unique pointers and can only be
    // moved; an initializer list would need copies.
    std::vector<Case> cases;
    // An empty text of either width meets a text of the other width.
    cases.push_back({RawCell(bftVarchar, emptyBytes, 1), WideCell(bftWideVarchar, u"abc"), false,
                     false, cmprLower});
    cases.push_back({TextCell(bftChar, "a"), RawCell(bftWideVarchar, emptyBytes, 2), false, false,
                     cmprGreater});
    cases.push_back({RawCell(bftWideChar, emptyBytes, 2), RawCell(bftVarchar, emptyBytes, 1), true,
                     false, cmprEqual});
    cases.push_back(
        {TextCell(bftVarchar, "abc"), WideCell(bftWideVarchar, u"ABC"), true, false, cmprEqual});
    cases.push_back({TextCell(bftVarchar, "abc"), TextCell(bftVarchar, "ABC"), false, false,
                     cmprLower}); // lower case before upper
    // With a partial key only as many characters as the right side has are compared: "ab" of "abc"
    // against "ab" is equal. The next row switches this off, and the longer text is greater.
    cases.push_back(
        {TextCell(bftVarchar, "abc"), TextCell(bftVarchar, "ab"), false, true, cmprEqual});
    cases.push_back(
        {TextCell(bftVarchar, "abc"), TextCell(bftVarchar, "ab"), false, false, cmprGreater});
    cases.push_back({TextCell(bftVarchar, "ab"), TextCell(bftVarchar, "abc"), false, true,
                     cmprLower}); // the limit is the length of the right side
    cases.push_back(
        {TextCell(bftVarchar, "abc"), RawCell(bftClob, clobBytes, 3), false, false, cmprEqual});
    // The third character decides, 'c' before 'd', so the CLOB is lower although it has no
    // terminator and the CHAR has one.
    cases.push_back(
        {RawCell(bftClob, clobBytes, 3), TextCell(bftChar, "abd"), false, false, cmprLower});
    cases.push_back(
        {RawCell(bftClob, clobBytes, 3), TextCell(bftVarchar, "ABC"), true, false, cmprEqual});
    cases.push_back({TextCell(bftVarchar, "b"), NumberCell(bftSignedInt32, 10), false, false,
                     cmprGreater}); // the number meets as text "10"
    cases.push_back({WideCell(bftWideVarchar, u"\u00E9t\u00E9"), WideCell(bftWideChar, u"ETE"),
                     true, false, cmprGreater}); // accents count after the base letters
    // The second argument is false, so the two-valued logic applies. A failure prints both sides
    // as ANSI text.
    for (const Case& c : cases)
        EXPECT_EQ(c.Left->Compare(*c.Right, false, c.CaseInsensitive, c.PartialKey), c.Expected)
            << c.Left->GetAsString() << " vs " << c.Right->GetAsString();
}

// A BLOB kind is text of its own width (MEMO and BLOB 8-bit, WIDEMEMO UTF-16) and meets any
// text or other BLOB kind in the wider width; two BLOBs compare by their bytes, zero bytes at
// their ends left out.
TEST(VariantCompareTest, BlobKindsMeetAsTextOfTheirOwnWidth) {
    struct Case {
        testkit::CellPtr Left, Right;
        bool CaseInsensitive;
        TQVLCompareResult Expected;
    };
    // Used with 6 bytes, terminator included, and with 4 bytes without it; both lengths must give
    // the same text "s2".
    const char16_t wide[] = {u's', u'2', 0};
    const char narrow[] = {'s', '2', 0};
    // The zero in the middle is data. Dropping the end zero of {1, 0, 2, 0} leaves {1, 0, 2}, so
    // those two are equal. Against {1, 0, 1, 9} the third byte decides, 2 over 1; reading stopped
    // at the inner zero would find both sides equal.
    const uint8_t binary[] = {1, 0, 2};
    const uint8_t binaryEnd[] = {1, 0, 2, 0};
    const uint8_t binaryLess[] = {1, 0, 1, 9};
    std::vector<Case> cases;
    for (TQVLBaseFieldType text : {bftVarchar, bftChar})
        cases.push_back({RawCell(bftWideClob, wide, 6), TextCell(text, "s2"), false, cmprEqual});
    cases.push_back({TextCell(bftVarchar, "s2"), RawCell(bftWideClob, wide, 4), false, cmprEqual});
    cases.push_back({TextCell(bftVarchar, "s3"), RawCell(bftWideClob, wide, 4), false, cmprGreater});
    cases.push_back({RawCell(bftClob, narrow, 2), WideCell(bftWideVarchar, u"S2"), true, cmprEqual});
    cases.push_back({RawCell(bftBlob, narrow, 3), WideCell(bftWideVarchar, u"s2"), false, cmprEqual});
    cases.push_back({RawCell(bftBlob, narrow, 2), RawCell(bftWideClob, wide, 4), false, cmprEqual});
    cases.push_back({RawCell(bftClob, narrow, 3), RawCell(bftBlob, narrow, 2), false, cmprEqual});
    cases.push_back({RawCell(bftBlob, narrow, 2), RawCell(bftClob, "s3", 2), false, cmprLower});
    cases.push_back({RawCell(bftBlob, binary, 3), RawCell(bftBlob, binaryEnd, 4), false, cmprEqual});
    cases.push_back({RawCell(bftBlob, binary, 3), RawCell(bftBlob, binaryLess, 4), false,
                     cmprGreater}); // bytes, past the zero inside
    // The first 2 bytes are {1, 0}; without the zero at the end only {1} remains, which is a
    // shorter beginning of {1, 0, 2} and therefore lower.
    cases.push_back({RawCell(bftBlob, binary, 2), RawCell(bftBlob, binary, 3), false, cmprLower});
    // Case folding is requested but has no effect between two BLOBs: the byte 0x73 of 's' is above
    // 0x53 of 'S'. Compared as text, lower case would sort first and the answer would turn around.
    cases.push_back({RawCell(bftBlob, narrow, 2), RawCell(bftBlob, "S2", 2), true, cmprGreater});
    for (const Case& c : cases) {
        EXPECT_EQ(c.Left->Compare(*c.Right, false, c.CaseInsensitive, false), c.Expected)
            << c.Left->GetDataType() << " vs " << c.Right->GetDataType();
        // Swapping the operands must swap lower and greater and leave equal alone, so each row
        // also tests the opposite order without a row of its own.
        const TQVLCompareResult mirrored = c.Expected == cmprLower     ? cmprGreater
                                           : c.Expected == cmprGreater ? cmprLower
                                                                       : cmprEqual;
        EXPECT_EQ(c.Right->Compare(*c.Left, false, c.CaseInsensitive, false), mirrored)
            << c.Right->GetDataType() << " vs " << c.Left->GetDataType();
    }
}

// Tells three failures apart: 30044 when the types have no common meeting type, 30047 when both
// sides are of a type that has no order, and 30051 when a value cannot be converted to the type in
// which the pair meets.
TEST(VariantCompareTest, IncompatibleAndUnorderedTypesFail) {
    uint8_t bytes[2] = {1, 2};
    struct Case {
        testkit::CellPtr Left, Right;
        int32_t Code;
    };
    std::vector<Case> cases;
    cases.push_back({NumberCell(bftDate, 5), NumberCell(bftLogical, 1), 30044});
    cases.push_back({RawCell(bftBlob, bytes, 2), NumberCell(bftSignedInt32, 1), 30044});
    cases.push_back({NumberCell(bftCurrency, 1), NumberCell(bftTime, 1), 30044});
    cases.push_back({RawCell(bftBytes, bytes, 2), RawCell(bftBytes, bytes, 2), 30047});
    for (const Case& c : cases) {
        // The cells are built before the lambda runs, so the caught error can only come from
        // Compare.
        auto e = testkit::CatchNative([&] { c.Left->Compare(*c.Right); });
        // Stops the test when nothing was thrown, because the next line dereferences the result.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.Code);
    }
    auto e =
        testkit::CatchNative([&] { NumberCell(bftDate, 5)->Compare(*NumberCell(bftLogical, 1)); });
    ASSERT_TRUE(e);
    // The whole message is pinned, the order of the type names and the error code suffix included.
    EXPECT_STREQ(
        e->what(),
        "Cannot compare Incompatible DataTypes: 'DATE' and 'LOGICAL' - Native error: 30044");
    // A failed conversion to the meeting type is the conversion's error.
    EXPECT_EQ(NativeCodeOf([] { NumberCell(bftDate, 5)->Compare(*TextCell(bftVarchar, "x")); }),
              30051);
}

// The first expectations pin literal results, so a changed seed or CRC shows here; those that
// recompute through CalcCRC32 and ValueHashSeed would move along with such a change.
TEST(VariantCompareTest, BinaryHash) {
    EXPECT_EQ(NullCell(bftSignedInt32)->GetBinaryHash(), 0x73B58EAFu);
    EXPECT_EQ(NullCell(bftUnknown)->GetBinaryHash(), NullValueHash);
    const char terminator = 0;
    // Text that holds only its terminator is empty but not null, and has a hash of its own.
    EXPECT_EQ(RawCell(bftVarchar, &terminator, 1)->GetBinaryHash(), 0xDE3C6A08u);

    const uint8_t one[4] = {1, 0, 0, 0};
    // The four bytes of 1 are 1, 0, 0, 0 in little-endian order. Their sum is 1, and for short
    // data it is added to the CRC.
    EXPECT_EQ(NumberCell(bftSignedInt32, 1)->GetBinaryHash(), CalcCRC32(ValueHashSeed, one, 4) + 1);
    // Text hashes its characters without the terminator; ten bytes still add their sum, eleven
    // do not.
    const std::string ten = "0123456789", eleven = "0123456789A";
    // The loop takes the characters as unsigned char so that bytes above 127 would add a positive
    // number. '0' to '9' are 48 to 57, which makes 525.
    uint32_t sum = 0;
    for (unsigned char c : ten)
        sum += c;
    EXPECT_EQ(TextCell(bftVarchar, ten)->GetBinaryHash(),
              CalcCRC32(ValueHashSeed, ten.data(), 10) + sum);
    // At eleven bytes the CRC stands alone, one past the last length that still adds the sum.
    EXPECT_EQ(TextCell(bftChar, eleven)->GetBinaryHash(),
              CalcCRC32(ValueHashSeed, eleven.data(), 11));
    const uint8_t wideAb[4] = {'a', 0, 'b', 0};
    // Wide text is hashed as its UTF-16 bytes without the terminator. The zero high bytes enter
    // the CRC but add nothing to the sum, which is 97 + 98 = 195.
    EXPECT_EQ(WideCell(bftWideVarchar, u"ab")->GetBinaryHash(),
              CalcCRC32(ValueHashSeed, wideAb, 4) + 'a' + 'b');
    // Equal values of one type hash equally; the type itself takes no part.
    EXPECT_EQ(NumberCell(bftDouble, 2.5)->GetBinaryHash(),
              NumberCell(bftDouble, 2.5)->GetBinaryHash());
    // CHAR and VARCHAR with equal characters must agree, since only the data bytes are hashed.
    EXPECT_EQ(TextCell(bftChar, "ab")->GetBinaryHash(),
              TextCell(bftVarchar, "ab")->GetBinaryHash());
}

// The conversion changes the cell in place, so both the type and the text are read back after each
// call.
TEST(VariantCompareTest, WideTextNarrowsOnlyWithoutWideCharacters) {
    // U+00E9 fits one byte and becomes 0xE9. The wide VARCHAR turns into bftChar, not bftVarchar.
    auto latin = WideCell(bftWideVarchar, u"\u00E9t\u00E9");
    latin->ConvertWideStringToAnsiStringIfNotUnicode();
    EXPECT_EQ(latin->GetDataType(), bftChar);
    EXPECT_EQ(latin->GetAsString(), "\xE9t\xE9");

    // U+0100 is 256, the first code beyond one byte. A single such character keeps the whole text
    // wide, the plain 'a' included.
    auto wide = WideCell(bftWideChar, u"a\u0100");
    wide->ConvertWideStringToAnsiStringIfNotUnicode();
    EXPECT_EQ(wide->GetDataType(), bftWideChar);
    EXPECT_EQ(wide->GetAsWideString(), u"a\u0100");

    const uint8_t clob[4] = {'h', 0, 'i', 0};
    auto wideClob = RawCell(bftWideClob, clob, 4);
    wideClob->ConvertWideStringToAnsiStringIfNotUnicode();
    EXPECT_EQ(wideClob->GetDataType(), bftClob);
    // Only the first two characters are compared, so the check does not depend on what may follow
    // them in the narrowed CLOB.
    EXPECT_EQ(wideClob->GetAsString().substr(0, 2), "hi");

    // Empty wide text becomes empty ANSI text; other kinds stay as they are.
    const uint8_t empty[2] = {0, 0};
    // The cell holds just a wide terminator. Narrowing must keep it an empty text; turning it into
    // a null would change how it compares and hashes.
    auto emptyWide = RawCell(bftWideVarchar, empty, 2);
    emptyWide->ConvertWideStringToAnsiStringIfNotUnicode();
    EXPECT_EQ(emptyWide->GetDataType(), bftChar);
    EXPECT_FALSE(emptyWide->GetIsNull());
    auto ansi = TextCell(bftVarchar, "x");
    ansi->ConvertWideStringToAnsiStringIfNotUnicode();
    // An 8-bit VARCHAR keeps its type and is not turned into the bftChar that narrowed wide text
    // receives.
    EXPECT_EQ(ansi->GetDataType(), bftVarchar);
}

} // namespace
} // namespace qvl
