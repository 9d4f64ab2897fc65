/*
 * Checks how single values convert between base field types and which type two operands meet in.
 * Conversions run from a table: the raw source bytes go into a block of the shared memory manager,
 * ConvertData returns another block, and its bytes or the native error code are held against the
 * row. The byte builders at the top give sources and expectations the same layout. Promotion is
 * checked by chosen ordered pairs, by a full integer matrix and by a sweep over the type numbers.
 * A block returned by ConvertData belongs to the caller and goes back to the memory manager.
 */
#include "core/type_conversion.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"

namespace qvl {
namespace {

// Copies the object representation of a value, so expectations are in the byte order of the
// machine. T must have no padding bytes, since their content would enter the comparison; long
// double therefore goes through Ext.
template <typename T> std::string B(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}
// The parameter is a std::string, so the zero is appended as a real character and counted in
// size(): A("ab") is 3 bytes and A("") is 1.
std::string A(std::string s) {
    return s + '\0';
} // ANSI text with its terminator
// The terminator is one more 16-bit unit, added before the length is taken, so W(u"ab") is 2 * 3 =
// 6 bytes. A row that needs unterminated wide text cuts it off again with substr.
std::string W(std::u16string s) { // UTF-16 text with its terminator
    s += u'\0';
    return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}
// Ten bytes are the stored form of an extended value, while sizeof(long double) may be larger and
// include padding. StoreExtended fills the array, and the explicit length keeps zero bytes inside
// the number.
std::string Ext(long double v) {
    char b[10];
    StoreExtended(b, v);
    return std::string(b, 10);
}
// A date-time is eight bytes, the day number first and the milliseconds after it. Either half may
// be absent: DT(10, -1) is day 10 without a time, and DT(NullDate, 5) is a time without a date.
std::string DT(int32_t date, int32_t time) {
    return B(date) + B(time);
}
// These must stay above ConversionCases: objects in one source file are initialized in the order
// of their definitions, and the table copies both strings. Conversions to Boolean must produce all
// sixteen bits set for True, though a source word of 1 is read as True as well.
const std::string True16 = B<uint16_t>(0xFFFF), False16 = B<uint16_t>(0);

// One row of the conversion table. For a failing row the expected bytes stay empty and are not
// looked at, because the exception skips their comparison.
struct ConversionCase {
    TQVLBaseFieldType from;
    std::string source;
    TQVLBaseFieldType to;
    std::string expected; // the result bytes, when error is 0
    int error;            // native code expected, 0 for success
};

// Noon as milliseconds since midnight, 43200000. The table derives other times from it: HalfDay /
// 2 is 06:00, and 3 * HalfDay / 2 is 64800000, or 18:00.
const int32_t HalfDay = 86400000 / 2;

const ConversionCase ConversionCases[] = {
    // Text to numbers: integers by range, floats with "." whatever the settings.
    {bftVarchar, A("1.5"), bftDouble, B(1.5), 0},
    {bftVarchar, A("1,5"), bftDouble, "", 30051},
    {bftWideVarchar, W(u"-2.5e1"), bftSingle, B(-25.0f), 0},
    {bftVarchar, A("1e39"), bftSingle, "", 30051},
    {bftVarchar, A("255"), bftUnsignedInt8, B<uint8_t>(255), 0},
    {bftVarchar, A("256"), bftUnsignedInt8, "", 30051},
    {bftVarchar, A("-129"), bftSignedInt8, "", 30051},
    {bftVarchar, A("2147483647"), bftUnsignedInt32, B<uint32_t>(2147483647), 0},
    {bftVarchar, A("2147483648"), bftUnsignedInt32, "", 30051},
    {bftVarchar, A("-1"), bftUnsignedInt32, "", 30051},
    {bftVarchar, A("9223372036854775807"), bftSignedInt64, B<int64_t>(INT64_MAX), 0},
    {bftVarchar, A(" 42 "), bftSignedInt32, B<int32_t>(42), 0},
    {bftVarchar, A("abc"), bftSignedInt32, "", 30051},
    {bftVarchar, A("1.23456"), bftCurrency, B(1.2346), 0},
    {bftVarchar, A("0.1"), bftExtended, Ext(0.1L), 0},
    // Text to Boolean never fails.
    {bftVarchar, A("TRUE"), bftLogical, True16, 0},
    {bftVarchar, A("true"), bftLogical, True16, 0},
    {bftWideChar, W(u"1"), bftLogical, True16, 0},
    {bftVarchar, A("yes"), bftLogical, False16, 0},
    {bftVarchar, A("0"), bftLogical, False16, 0},
    {bftVarchar, A(""), bftLogical, False16, 0},
    // Text to date kinds.
    {bftVarchar, A("1899-12-30"), bftDate, B<int32_t>(693594), 0},
    {bftVarchar, A("12:00:00"), bftTime, B<int32_t>(HalfDay), 0},
    {bftVarchar, A("1900-01-09 12:00"), bftDateTime, DT(693594 + 10, HalfDay), 0},
    {bftVarchar, A("1899-12-29 06:00"), bftDateTime, DT(693593, HalfDay / 2), 0},
    {bftVarchar, A("2020-13-01"), bftDate, "", 30051},
    // Text to text: widening, narrowing, CLOB and BLOB keep the terminator, empty fails.
    {bftVarchar, A("ab"), bftWideVarchar, W(u"ab"), 0},
    {bftWideVarchar, W(u"a\u0416"), bftVarchar, A("a?"), 0},
    {bftWideClob, W(u"AB").substr(0, 4), bftClob, A("AB"), 0},
    {bftVarchar, A("ab"), bftClob, A("ab"), 0},
    {bftVarchar, A("ab"), bftWideClob, W(u"ab"), 0},
    {bftWideVarchar, W(u"ab"), bftBlob, W(u"ab"), 0},
    {bftVarchar, A(""), bftWideVarchar, "", 30052},
    {bftVarchar, A(""), bftClob, A(""), 0},
    {bftClob, std::string("xyz"), bftVarchar, A("xyz"), 0}, // unterminated: bounded by size
    {bftBlob, A("12"), bftSignedInt16, B<int16_t>(12), 0},
    // Signed integers keep their low-order bytes; unsigned ones must fit.
    {bftSignedInt32, B<int32_t>(300), bftSignedInt8, B<int8_t>(44), 0},
    {bftSignedInt8, B<int8_t>(-1), bftUnsignedInt8, B<uint8_t>(255), 0},
    {bftSignedInt8, B<int8_t>(-1), bftUnsignedInt32, B<uint32_t>(0xFFFFFFFF), 0},
    {bftSignedInt64, B<int64_t>(0x100000005), bftSignedInt32, B<int32_t>(5), 0},
    {bftSignedInt16, B<int16_t>(-5), bftSignedInt64, B<int64_t>(-5), 0},
    {bftUnsignedInt16, B<uint16_t>(300), bftUnsignedInt8, "", 30051},
    {bftUnsignedInt8, B<uint8_t>(127), bftSignedInt8, B<int8_t>(127), 0},
    {bftUnsignedInt8, B<uint8_t>(128), bftSignedInt8, "", 30051},
    {bftUnsignedInt32, B<uint32_t>(0x80000000), bftSignedInt32, "", 30051},
    {bftUnsignedInt32, B<uint32_t>(0x80000000), bftSignedInt64, B<int64_t>(0x80000000), 0},
    {bftUnsignedInt32, B<uint32_t>(0x80000000), bftDate, "", 30051},
    {bftSignedInt32, B<int32_t>(-7), bftVarchar, A("-7"), 0},
    {bftUnsignedInt32, B<uint32_t>(4000000000u), bftWideVarchar, W(u"4000000000"), 0},
    {bftSignedInt32, B<int32_t>(10), bftDateTime, DT(10, -1), 0},
    {bftSignedInt64, B<int64_t>(7), bftCurrency, B(7.0), 0},
    {bftSignedInt16, B<int16_t>(0), bftLogical, False16, 0},
    {bftSignedInt32, B<int32_t>(1), bftClob, "", 30052},
    // Floats.
    {bftDouble, B(2.75), bftSignedInt32, B<int32_t>(2), 0},
    {bftDouble, B(-2.75), bftSignedInt32, B<int32_t>(-2), 0},
    {bftDouble, B(1e19), bftSignedInt64, "", 30051},
    {bftDouble, B(300.0), bftUnsignedInt8, "", 30051},
    {bftDouble, B(std::nan("")), bftSignedInt32, "", 30051},
    {bftDouble, B(2.75), bftDateTime, DT(2, 3 * HalfDay / 2), 0},
    {bftDouble, B(-2.75), bftDateTime, DT(-2, 3 * HalfDay / 2), 0},
    {bftDouble, B(0.99999999999), bftDateTime, DT(1, 0), 0},
    {bftDouble, B(1234.6), bftTime, B<int32_t>(1235), 0},
    {bftSingle, B(1234.6f), bftTime, B<int32_t>(1234), 0},
    {bftDouble, B(-86400001.0), bftTime, B<int32_t>(-1), 0},
    {bftDouble, B(5.9), bftDate, B<int32_t>(5), 0},
    {bftDouble, B(1.5), bftVarchar, A("1.5"), 0},
    {bftSingle, B(0.1f), bftVarchar, A("0.1"), 0},
    {bftExtended, Ext(1e20L), bftVarchar, A("1E+20"), 0},
    {bftDouble, B(1e300), bftSingle, "", 30051},
    {bftDouble, B(1.23456789), bftCurrency, B(1.23456789), 0},
    {bftExtended, Ext(2.5L), bftDouble, B(2.5), 0},
    {bftDouble, B(0.0), bftLogical, False16, 0},
    {bftDouble, B(1.0), bftBlob, "", 30052},
    // Dates, times, date-times.
    {bftDate, B<int32_t>(693594), bftVarchar, A("1899-12-30"), 0},
    {bftDate, B<int32_t>(693594), bftUnsignedInt16, "", 30051},
    {bftDate, B<int32_t>(693594), bftDouble, B(693594.0), 0},
    {bftDate, B<int32_t>(100000000), bftTime, B<int32_t>(100000000 % 86400000), 0},
    {bftDate, B<int32_t>(5), bftDateTime, DT(5, -1), 0},
    {bftDate, B<int32_t>(NullDate), bftLogical, False16, 0},
    {bftDate, B<int32_t>(0), bftVarchar, "", 30051}, // before year 1
    {bftTime, B<int32_t>(HalfDay + 1000), bftVarchar, A("12:00:01"), 0},
    {bftTime, B<int32_t>(5), bftDateTime, DT(NullDate, 5), 0},
    {bftTime, B<int32_t>(-1), bftLogical, False16, 0},
    {bftTime, B<int32_t>(300), bftUnsignedInt8, "", 30051},
    {bftDateTime, DT(10, HalfDay), bftDouble, B(10.5), 0},
    {bftDateTime, DT(10, HalfDay), bftExtended, Ext(10.5L), 0},
    {bftDateTime, DT(10, HalfDay), bftCurrency, B(10.5), 0},
    {bftDateTime, DT(-2, 3 * HalfDay / 2), bftDouble, B(-2.75), 0},
    {bftDateTime, DT(NullDate, HalfDay), bftDouble, B(0.5), 0},
    {bftDateTime, DT(NullDate, -1), bftLogical, False16, 0},
    {bftDateTime, DT(693594 + 1, HalfDay), bftVarchar, A("1899-12-31 12:00:00"), 0},
    {bftDateTime, DT(693594 + 1, -1), bftWideVarchar, W(u"1899-12-31"), 0},
    {bftDateTime, DT(7, 8), bftSignedInt32, B<int32_t>(7), 0},
    {bftDateTime, DT(7, 8), bftTime, B<int32_t>(8), 0},
    {bftDateTime, DT(7, 8), bftClob, "", 30052},
    // Boolean and currency.
    {bftLogical, True16, bftVarchar, A("True"), 0},
    {bftLogical, B<uint16_t>(1), bftWideVarchar, W(u"True"), 0},
    {bftLogical, False16, bftVarchar, A("False"), 0},
    {bftLogical, True16, bftSignedInt64, B<int64_t>(1), 0},
    {bftLogical, True16, bftDouble, B(1.0), 0},
    {bftLogical, True16, bftCurrency, "", 30052},
    {bftLogical, True16, bftDate, "", 30052},
    {bftCurrency, B(1.23456), bftVarchar, A("1.2346"), 0},
    {bftCurrency, B(-2.5), bftWideVarchar, W(u"-2.5"), 0},
    {bftCurrency, B(-2.99), bftSignedInt32, B<int32_t>(-2), 0},
    {bftCurrency, B(2.0), bftDate, "", 30052},
    {bftCurrency, B(0.0), bftLogical, False16, 0},
    // Types without conversions.
    {bftBytes, std::string("ab"), bftVarchar, "", 30052},
    {bftSignedInt32, B<int32_t>(1), bftVarBytes, "", 30052},
    {bftUnknown, std::string("a"), bftSignedInt32, "", 30052},
    {bftBFile, std::string("a"), bftSignedInt32, "", 30052},
};

// Runs each row through allocation, conversion, comparison and release. The checks are EXPECT
// rather than ASSERT so that a failed row still reaches its frees and the remaining rows still
// run.
TEST(TypeConversionTest, ConversionTable) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    for (const ConversionCase& c : ConversionCases) {
        // The trace adds both type names to failures inside this pass of the loop; without it a
        // mismatch would not tell which row it came from.
        SCOPED_TRACE(std::string(BaseFieldTypeToSqlName(c.from)) + " -> " +
                     std::string(BaseFieldTypeToSqlName(c.to)));
        // Each source sits in a block of exactly its size, so no read may pass its end.
        void* source = mm.GetMem(std::max<int64_t>(c.source.size(), 1));
        std::memcpy(source, c.source.data(), c.source.size());
        // Taken after the source block is allocated, so the baseline includes it. A conversion
        // that throws must bring the total back to exactly this number, whatever it had allocated
        // for its result by then.
        const int64_t before = mm.TotalMemAllocated();
        // Starts as an impossible length, so the byte count used below has to come from
        // ConvertData.
        int32_t size = -1;
        try {
            void* result =
                ConvertData(source, c.from, c.to, size, static_cast<int32_t>(c.source.size()));
            // Reached only when nothing was thrown. A row that expects 30051 or 30052 fails here,
            // since its code is not 0.
            EXPECT_EQ(c.error, 0);
            // The explicit size makes this a comparison of bytes, not of C strings: terminators,
            // zero bytes within numbers and the result length all count.
            EXPECT_EQ(std::string(static_cast<char*>(result), size), c.expected);
            mm.FreeAndNilMem(result);
        } catch (const EQVLException& e) {
            // Also catches the opposite surprise: a row with code 0 that throws compares a native
            // code with 0 and prints the message.
            EXPECT_EQ(e.NativeError(), c.error) << e.what();
            EXPECT_EQ(mm.TotalMemAllocated(), before); // nothing left allocated
        }
        // Placed after the try block so that the source is released on the success path and on the
        // error path alike.
        mm.FreeAndNilMem(source);
    }
}

// Uses the variant of the call that reports no size, and checks that the error text names both
// types by their SQL names, source first.
TEST(TypeConversionTest, FailureNamesBothTypes) {
    const int32_t v = 1;
    try {
        ConvertDataNoSize(&v, bftSignedInt32, bftBlob);
        // FAIL records the failure and returns from the test, so a conversion that succeeds does
        // not run on into the handler.
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 30052);
        // Searches for a part of the message only, so text before or after the type names does not
        // matter.
        EXPECT_NE(std::string(e.what()).find("Cannot cast from 'INTEGER' to 'BLOB'"),
                  std::string::npos);
    }
}

// Example: 300 is 0x012C, and its low byte 0x2C makes 44 in an 8-bit target, signed or unsigned.
TEST(TypeConversionTest, IntegerNarrowingKeepsLowOrderBytes) {
    // Every signed source into every narrower or unsigned target: the low bytes, never a range
    // error.
    const int64_t values[] = {0,        1,     -1,         127,           128,
                              255,      256,   300,        -129,          32768,
                              -32769,   65535, 0x7FFFFFFF, -0x80000000LL, 0x123456789ALL,
                              INT64_MIN};
    // The values sit on and just past the limits of the 8, 16 and 32-bit types, with both ends of
    // the sign covered, and include 64-bit numbers that lose their upper bytes in smaller targets.
    for (int64_t v : values) {
        for (auto from : {bftSignedInt8, bftSignedInt16, bftSignedInt32, bftSignedInt64}) {
            const int32_t n = FixedDataSize(from);
            // For a 1-byte source this admits -128 to 127, so 128 is passed over. The test n < 8
            // comes first because with eight bytes the shift would reach the sign bit, and an
            // int64_t fits that source anyway.
            if (n < 8 && (v < -(int64_t(1) << (8 * n - 1)) || v >= (int64_t(1) << (8 * n - 1))))
                continue; // not representable in the source
            for (auto to : {bftSignedInt8, bftSignedInt16, bftSignedInt32, bftSignedInt64,
                            bftUnsignedInt8, bftUnsignedInt16, bftUnsignedInt32}) {
                int32_t size;
                // The source pointer is the int64_t itself for each source type. That works
                // because the low bytes come first in memory on a little-endian machine, so a
                // narrower read at the same address sees the same number.
                void* r = ConvertData(&v, from, to, size);
                // ASSERT, because size is the length given to memcmp next: a wrong one could read
                // beyond the eight bytes of v or compare nothing.
                ASSERT_EQ(size, FixedDataSize(to));
                // Comparing with v also covers widening: -1 as an 8-bit source must become all
                // 0xFF bytes in a 64-bit target, which are the bytes of v.
                EXPECT_EQ(std::memcmp(r, &v, size), 0) << v;
                SharedMemoryManager().FreeAndNilMem(r);
            }
        }
    }
}

// An ordered pair and its meeting type. Left and right are not interchangeable, because several
// pairs give another result when swapped.
struct PromotionCase {
    TQVLBaseFieldType left, right, result;
};

// Order matters in three groups. A signed 8-bit value with an unsigned 16-bit one meets as
// unsigned 16-bit, but swapped as signed 32-bit. Currency with a number takes the type on the
// right. VARCHAR with CLOB gives CHAR, yet CLOB with VARCHAR gives VARCHAR. Date with time makes a
// date-time, while a date-time beside either of them yields that one. bftUnknown stands for no
// meeting type.
const PromotionCase PromotionCases[] = {
    {bftSignedInt8, bftUnsignedInt16, bftUnsignedInt16},
    {bftUnsignedInt16, bftSignedInt8, bftSignedInt32},
    {bftSignedInt16, bftUnsignedInt32, bftUnsignedInt32},
    {bftUnsignedInt32, bftSignedInt16, bftSignedInt64},
    {bftSignedInt8, bftUnsignedInt8, bftSignedInt16},
    {bftUnsignedInt8, bftSignedInt8, bftSignedInt16},
    {bftSignedInt32, bftUnsignedInt32, bftSignedInt64},
    {bftCurrency, bftSignedInt32, bftSignedInt32},
    {bftSignedInt32, bftCurrency, bftCurrency},
    {bftCurrency, bftDouble, bftDouble},
    {bftDouble, bftCurrency, bftCurrency},
    {bftVarchar, bftClob, bftChar},
    {bftClob, bftVarchar, bftVarchar},
    {bftVarchar, bftWideClob, bftWideChar},
    {bftWideClob, bftVarchar, bftWideVarchar},
    {bftWideClob, bftChar, bftWideChar},
    {bftChar, bftWideClob, bftWideChar},
    {bftClob, bftWideClob, bftWideClob},
    {bftWideClob, bftClob, bftWideClob},
    {bftChar, bftVarchar, bftVarchar},
    {bftChar, bftWideVarchar, bftWideVarchar},
    {bftWideChar, bftVarchar, bftWideChar},
    {bftVarchar, bftWideChar, bftWideChar},
    {bftVarchar, bftSignedInt32, bftVarchar},
    {bftLogical, bftWideChar, bftWideChar},
    {bftVarchar, bftDate, bftDate},
    {bftTime, bftWideVarchar, bftTime},
    {bftDate, bftTime, bftDateTime},
    {bftTime, bftDate, bftDateTime},
    {bftDate, bftDateTime, bftDate},
    {bftDateTime, bftTime, bftTime},
    {bftDate, bftDouble, bftDate},
    {bftUnsignedInt8, bftDateTime, bftDateTime},
    {bftDate, bftLogical, bftUnknown},
    {bftCurrency, bftTime, bftUnknown},
    {bftClob, bftSignedInt32, bftUnknown},
    {bftDate, bftWideClob, bftUnknown},
    {bftSingle, bftExtended, bftExtended},
    {bftDouble, bftSingle, bftDouble},
    {bftSignedInt64, bftSingle, bftSingle},
    {bftLogical, bftUnsignedInt16, bftUnsignedInt16},
    {bftDouble, bftLogical, bftDouble},
    {bftLogical, bftCurrency, bftUnknown},
    {bftLogical, bftLogical, bftLogical},
    {bftBlob, bftBlob, bftUnknown},
    {bftBlob, bftVarchar, bftUnknown},
    {bftVarchar, bftBytes, bftUnknown},
    {bftUnknown, bftUnknown, bftUnknown},
    {bftClob, bftClob, bftClob},
};

// The two names are streamed in operand order, which matters because a pair and its mirror may be
// separate rows.
TEST(TypeConversionTest, PromotionTable) {
    for (const PromotionCase& c : PromotionCases)
        EXPECT_EQ(PromoteBaseFieldTypes(c.left, c.right), c.result)
            << BaseFieldTypeToSqlName(c.left) << " with " << BaseFieldTypeToSqlName(c.right);
}

// Covers all 49 ordered pairs of integer types, so a change to one rule shows in each cell it
// touches.
TEST(TypeConversionTest, IntegerPromotionTable) {
    // Rows: left, columns: right, in the order below.
    const TQVLBaseFieldType order[7] = {bftSignedInt8,   bftSignedInt16,  bftSignedInt32,
                                        bftSignedInt64,  bftUnsignedInt8, bftUnsignedInt16,
                                        bftUnsignedInt32};
    // Example: the first row, sixth column is SInt8 with UInt16 and gives UInt16, while the sixth
    // row, first column is the swapped pair and gives SInt32. The order of words must follow the
    // array above.
    const char* table[7] = {
        "SInt8 SInt16 SInt32 SInt64 SInt16 UInt16 UInt32",
        "SInt16 SInt16 SInt32 SInt64 SInt16 UInt16 UInt32",
        "SInt32 SInt32 SInt32 SInt64 SInt32 SInt32 SInt64",
        "SInt64 SInt64 SInt64 SInt64 SInt64 SInt64 SInt64",
        "SInt16 SInt16 SInt32 SInt64 UInt8 UInt16 UInt32",
        "SInt32 SInt32 SInt32 SInt64 UInt16 UInt16 UInt32",
        "SInt64 SInt64 SInt64 SInt64 UInt32 UInt32 UInt32",
    };
    // Relies on the enumeration placing the unsigned integers from bftUnsignedInt8 upwards and the
    // signed ones below it. bftUnsignedInt16 has 2 bytes, so it becomes "UInt" and 16.
    auto shortName = [](TQVLBaseFieldType t) {
        return std::string(t >= bftUnsignedInt8 ? "UInt" : "SInt") +
               std::to_string(8 * FixedDataSize(t));
    };
    for (int l = 0; l < 7; ++l) {
        std::string row;
        for (int r = 0; r < 7; ++r)
            row += (r ? " " : "") + shortName(PromoteBaseFieldTypes(order[l], order[r]));
        // Comparing a whole row as one string prints the computed and the expected row side by
        // side, which shows at once which column moved.
        EXPECT_EQ(row, table[l]) << "row " << l;
    }
}

// Sweeps the full square of type numbers for general properties, so pairs absent from the
// hand-written tables are checked too.
TEST(TypeConversionTest, PromotionCoversEveryPair) {
    // Symmetric except for integers of mixed signedness, text with CLOB kinds and currency with
    // numbers.
    auto asymmetric = [](TQVLBaseFieldType a, TQVLBaseFieldType b) {
        // The lambda tells where the operand order is allowed to change the result. It only
        // excuses such pairs from the symmetry check; it does not demand that they differ.
        auto isInt = [](TQVLBaseFieldType t) { return IsIntegerBaseType(t); };
        auto isNum = [](TQVLBaseFieldType t) {
            // The range test needs the float types to be adjacent in the enumeration, from
            // bftSingle to bftExtended. Currency is not meant to be in it, as it has its own
            // clause below.
            return IsIntegerBaseType(t) || (t >= bftSingle && t <= bftExtended);
        };
        return (isInt(a) && isInt(b)) || (IsStringOrClobBaseType(a) && IsStringOrClobBaseType(b)) ||
               (a == bftCurrency && isNum(b)) || (b == bftCurrency && isNum(a));
    };
    for (int l = 0; l < BaseFieldTypeCount; ++l) {
        for (int r = 0; r < BaseFieldTypeCount; ++r) {
            const auto L = static_cast<TQVLBaseFieldType>(l), R = static_cast<TQVLBaseFieldType>(r);
            const TQVLBaseFieldType p = PromoteBaseFieldTypes(L, R);
            // Pairs are visited in both orders, so each symmetric pair is tested twice, which does
            // no harm.
            if (!asymmetric(L, R)) {
                EXPECT_EQ(p, PromoteBaseFieldTypes(R, L)) << l << " " << r;
            }
            // The meeting type is one of the two, except for integers, date kinds and text.
            if (p != bftUnknown && p != L && p != R) {
                // Examples of a third type: SInt8 with UInt8 meets as SInt16, DATE with TIME as a
                // date-time, VARCHAR with CLOB as CHAR.
                EXPECT_TRUE((IsIntegerBaseType(L) && IsIntegerBaseType(R)) ||
                            (IsDateTimeBaseType(L) && IsDateTimeBaseType(R)) ||
                            (IsStringOrClobBaseType(L) && IsStringOrClobBaseType(R)))
                    << l << " " << r;
            }
        }
    }
    // A type number from outside the sweep must yield bftUnknown even beside a valid partner.
    EXPECT_EQ(PromoteBaseFieldTypes(static_cast<TQVLBaseFieldType>(99), bftChar), bftUnknown);
}

// The advanced types follow the base rules but keep their own identity: an auto-increment field
// and an integer give whichever stands on the left.
TEST(TypeConversionTest, AdvancedPromotionAndTextWidths) {
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftAutoInc, aftInteger), aftAutoInc);
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftInteger, aftAutoInc), aftInteger);
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftShortint, aftTimeStamp), aftTimeStamp);
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftDate, aftTime), aftDateTime);
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftMemo, aftWideMemo), aftWideMemo);
    EXPECT_EQ(PromoteAdvancedFieldTypes(aftBlob, aftBlob), aftUnknown);
    EXPECT_TRUE(IsSameWidthTextTypes(bftChar, bftClob));
    EXPECT_TRUE(IsSameWidthTextTypes(bftWideClob, bftWideVarchar));
    EXPECT_FALSE(IsSameWidthTextTypes(bftWideChar, bftChar));
    // BLOB does not count as text for this question, and two equal types that are not text give
    // false as well, as the next line shows.
    EXPECT_FALSE(IsSameWidthTextTypes(bftBlob, bftChar));
    EXPECT_FALSE(IsSameWidthTextTypes(bftSignedInt32, bftSignedInt32));
}

} // namespace
} // namespace qvl
