/*
 * Checks the conversions between the field type enumerations and SQL names, the storage size of
 * each kind of value, and the copying of values into managed memory. Further tests cover engine
 * dates and times against floating-point date values, and the text helpers for reserved words,
 * MIME64 and HEX. Buffers handed out by the copy and decode functions belong to the caller, and
 * the tests release them through the shared memory manager. Unsupported input is pinned down case
 * by case, since some functions return an unknown type or null where others throw.
 */
#include "core/field_types.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/qvl_exception.h"
#include "core/reserved_words.h"
#include "platform/exception.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// Several SQL names can share one base type, and the way back takes the first row: "varchar2" maps
// to bftVarchar, but bftVarchar is named "STRING". Reordering the table would therefore change the
// names returned.
TEST(FieldTypesTest, TableLookupsTakeTheFirstRow) {
    EXPECT_EQ(SQLFieldTypes.size(), 59u);
    EXPECT_EQ(BaseFieldTypeToSqlName(bftVarchar), "STRING");
    EXPECT_EQ(BaseFieldTypeToSqlName(bftChar), "CHAR");
    EXPECT_EQ(BaseFieldTypeToSqlName(bftBFile), "Unknown");
    EXPECT_EQ(BaseFieldTypeToSqlName(bftUnknown), "Unknown");
    EXPECT_EQ(AdvancedFieldTypeToSqlName(aftTimeStamp), "TIMESTAMP");
    EXPECT_EQ(AdvancedFieldTypeToSqlName(aftDouble), "FLOAT");
    EXPECT_EQ(FieldTypeToAdvancedFieldType(ftWideString), aftWideChar);
    // The mappings lose detail and need not round-trip: ftGuid becomes aftChar, while aftChar goes
    // back to ftFixedChar.
    EXPECT_EQ(FieldTypeToAdvancedFieldType(ftGuid), aftChar);
    EXPECT_EQ(FieldTypeToAdvancedFieldType(ftTypedBinary), aftBlob);
    EXPECT_EQ(FieldTypeToAdvancedFieldType(ftLargeint), aftLargeint);
    EXPECT_EQ(FieldTypeToAdvancedFieldType(ftAutoInc), aftAutoInc);
    EXPECT_EQ(AdvancedFieldTypeToFieldType(aftChar), ftFixedChar);
    EXPECT_EQ(AdvancedFieldTypeToFieldType(aftAutoIncLargeint), ftLargeint);
    EXPECT_EQ(AdvancedFieldTypeToFieldType(aftUnknown), ftUnknown);
    EXPECT_EQ(AdvancedFieldTypeToBaseFieldType(aftGraphic), bftBlob);
    EXPECT_EQ(AdvancedFieldTypeToBaseFieldType(aftUnknown), bftUnknown);
    EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftSignedInt32), aftInteger);
    EXPECT_EQ(BaseFieldTypeToAdvancedFieldType(bftBFile), aftUnknown);
    // This direction throws for a type it cannot map, where the other lookups here answer with an
    // unknown value. The message carries the type's number.
    try {
        FieldTypeToAdvancedFieldType(ftADT);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 30289);
        EXPECT_NE(std::string(e.what()).find("Unknown DataType: '26'"), std::string::npos);
    }
}

TEST(FieldTypesTest, SqlNamesByCaseInsensitiveHash) {
    EXPECT_EQ(SqlNameToBaseFieldType("varchar2"), bftVarchar);
    EXPECT_EQ(SqlNameToBaseFieldType("Money"), bftCurrency);
    EXPECT_EQ(SqlNameToBaseFieldType("TimeStamp"), bftDateTime);
    // An unrecognised name, like an empty one, gives bftUnknown without an error, so callers have
    // to test for it.
    EXPECT_EQ(SqlNameToBaseFieldType("NUMBER"), bftUnknown);
    EXPECT_EQ(SqlNameToBaseFieldType(""), bftUnknown);
    // The hashes are expected in a fixed order, with the one for "CHAR" first.
    EXPECT_EQ(SQLFieldTypeHashes()[0], GetAnsiStringCRC("CHAR", false));
}

TEST(FieldTypesTest, Predicates) {
    // Each predicate against the exact set of values it holds for.
    auto baseSet = [](bool (*p)(TQVLBaseFieldType)) {
        // Tries every enumerator in ascending order, so the expected lists must be sorted by enum
        // value as well. A new type that satisfies a predicate makes the comparison fail until it
        // is listed.
        std::vector<int> out;
        for (int t = 0; t < BaseFieldTypeCount; ++t)
            if (p(static_cast<TQVLBaseFieldType>(t))) out.push_back(t);
        return out;
    };
    auto advSet = [](bool (*p)(TQVLAdvancedFieldType)) {
        std::vector<int> out;
        for (int t = 0; t < AdvancedFieldTypeCount; ++t)
            if (p(static_cast<TQVLAdvancedFieldType>(t))) out.push_back(t);
        return out;
    };
    using V = std::vector<int>;
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsBLOBBaseType(t); }),
              (V{bftBlob, bftClob, bftWideClob}));
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsStringOrClobBaseType(t); }),
              (V{bftChar, bftWideChar, bftVarchar, bftWideVarchar, bftClob, bftWideClob}));
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsStringType(t); }), (V{1, 2, 3, 4}));
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsNumericBaseType(t); }),
              (V{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, bftCurrency}));
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsIntegerBaseType(t); }),
              (V{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(baseSet([](TQVLBaseFieldType t) { return IsWideBaseType(t); }),
              (V{bftWideChar, bftWideVarchar, bftWideClob}));
    // Only the number of matching types is checked here, not which ones they are.
    EXPECT_EQ(advSet([](TQVLAdvancedFieldType t) { return IsAutoIncAdvancedType(t); }).size(), 8u);
    EXPECT_EQ(advSet([](TQVLAdvancedFieldType t) { return IsBLOBAdvancedType(t); }),
              (V{aftBlob, aftGraphic, aftMemo, aftFormattedMemo, aftWideMemo}));
    EXPECT_EQ(advSet([](TQVLAdvancedFieldType t) { return IsScalarAdvancedType(t); }).size(), 28u);
}

TEST(FieldTypesTest, DataSizes) {
    // Text needs room for a terminator, and wide text takes two bytes per character: (10 + 1) * 2
    // = 22, against 10 + 1 = 11 for narrow. Plain bytes have no terminator.
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftWideVarchar, 10), 22);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftVarchar, 10), 11);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftExtended, 0), 10);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftBytes, 16), 16);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftClob, 0), 8);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftLogical, 0), 2);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftDateTime, 0), 8);
    EXPECT_THROW(GetBaseFieldTypeDataSize(bftVarchar, INT32_MAX), EIntOverflow);
    // INT32_MAX / 2 is 1073741823. With the terminator and doubling it becomes 2147483648, one
    // more than int32_t holds. One character fewer gives 2147483646, which still fits.
    EXPECT_THROW(GetBaseFieldTypeDataSize(bftWideChar, INT32_MAX / 2), EIntOverflow);
    EXPECT_EQ(GetBaseFieldTypeDataSize(bftWideChar, INT32_MAX / 2 - 1), INT32_MAX - 1);
    // The cast value 200 stands for a number outside the enumeration. It must be refused with the
    // same error as the types that have no size.
    for (auto t : {bftUnknown, bftBFile, static_cast<TQVLBaseFieldType>(200)})
        EXPECT_EQ(NativeCodeOf([t] { GetBaseFieldTypeDataSize(t, 0); }), 30050);
}

TEST(FieldTypesTest, CopyDataToNewMemory) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    void* buf;
    int32_t size;
    const std::string text = "abc";
    // For text types the source pointer addresses a string object, not its characters. For the
    // integer below it addresses the value itself.
    CopyDataToNewMemory(bftVarchar, &text, buf, size);
    // The size includes the terminator: three characters and a zero.
    ASSERT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(buf, "abc", 4), 0);
    mm.FreeAndNilMem(buf);
    const std::u16string wide = u"ab";
    CopyDataToNewMemory(bftWideChar, &wide, buf, size);
    ASSERT_EQ(size, 6);
    // The expected bytes are UTF-16 with the low byte first, followed by a two-byte terminator.
    EXPECT_EQ(std::memcmp(buf, "a\0b\0\0\0", 6), 0);
    mm.FreeAndNilMem(buf);
    const std::string empty;
    // Empty text allocates nothing: the result is null with size 0, not a buffer holding only a
    // terminator.
    CopyDataToNewMemory(bftChar, &empty, buf, size);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
    const int64_t v = 0x1122334455667788;
    CopyDataToNewMemory(bftSignedInt64, &v, buf, size);
    ASSERT_EQ(size, 8);
    EXPECT_EQ(std::memcmp(buf, &v, 8), 0);
    mm.FreeAndNilMem(buf);
    CopyDataToNewMemory(bftBytes, &v, buf, size); // no size: nothing, no error
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
}

TEST(FieldTypesTest, EngineDateConversions) {
    // Floating-point day 0 is 1899-12-30, which is engine day 693594. The two scales differ by
    // that constant.
    EXPECT_EQ(DateTimeToQVLDate(0), 693594);
    EXPECT_EQ(QVLDateToDateTime(693594), 0);
    EXPECT_EQ(QVLDateToDateTime(NullDate), 0);
    EXPECT_EQ(DateTimeToQVLTime(0.5), 86400000 / 2);
    // A negative time means no time and converts to 0.
    EXPECT_EQ(QVLTimeToDateTime(-1), 0);
    EXPECT_EQ(QVLTimeToDateTime(86400000 / 4), 0.25);
    // Subtracting 693594 from a value this close to INT32_MIN leaves the 32-bit range. The
    // conversion must throw instead of wrapping.
    EXPECT_THROW(QVLDateToDateTime(INT32_MIN + 5), EIntOverflow);
    EXPECT_THROW(DateTimeToQVLDate(3e9), ERangeError);
    // A missing time of -1 adds nothing, so only the ten days remain.
    EXPECT_EQ(QVLDateTimeToDateTime({693594 + 10, -1}), 10);
    EXPECT_EQ(QVLDateTimeToDateTime({693594 + 10, 86400000 / 2}), 10.5);
    // Before 1899-12-30 the time of day stays positive and the way back subtracts it, so the
    // value converts back to itself.
    for (double v : {-1.25, -1.5, -36522.75, 0.25, 45000.125}) {
        // For -1.25 the date is day -1 and the time 06:00, and the way back computes -1 - 0.25.
        // The samples have exact binary fractions, so exact comparison works.
        const TQVLDateTime dt = DateTimeToQVLDateTime(v);
        EXPECT_GE(dt.Time, 0) << v;
        EXPECT_EQ(QVLDateTimeToDateTime(dt), v) << v;
    }
    const TQVLDateTime a = DateTimeToQVLDateTime(-1.25), b = DateTimeToQVLDateTime(-1.5);
    EXPECT_EQ(a.Date, b.Date);
    EXPECT_LT(a.Time, b.Time); // 06:00 before 12:00 on 1899-12-29
    // The time comes from the size of the fraction, ignoring the sign: 0.25 of a day is 21600000
    // ms.
    EXPECT_EQ(DateTimeToQVLTime(-1.25), 86400000 / 4);
}

TEST(FieldTypesTest, TextHelpers) {
    EXPECT_EQ(GetTextByteLength("abc", aftString), 3);
    // The length is in bytes, so three wide characters count as 6.
    EXPECT_EQ(GetTextByteLength(u"abc", aftWideString), 6);
    EXPECT_EQ(GetTextByteLength(u"abc", aftWideMemo), 6);
    EXPECT_EQ(GetReservedWordText(0), std::u16string(ReservedWords[0]));
    EXPECT_THROW(GetReservedWordText(379), ERangeError);
    EXPECT_THROW(GetReservedWordText(-1), ERangeError);

    std::u16string text;
    // The length is passed separately because the input is binary and may hold zero bytes.
    EncodeMIME64("\x01\x02\xff", 3, text);
    EXPECT_EQ(text, u"AQL/");
    TQVLMemoryManager& mm = SharedMemoryManager();
    int32_t size;
    // Each decoded byte is widened to a two-byte character with a zero high byte, so three bytes
    // fill six. The byte 0xFF becomes FF 00.
    void* buf = DecodeMIME64ToBuffer(u"AQL/", &size);
    ASSERT_EQ(size, 6);
    EXPECT_EQ(std::memcmp(buf, "\x01\x00\x02\x00\xff\x00", 6), 0);
    mm.FreeAndNilMem(buf);
    // The first decoded byte is zero, so the buffer's extent can be taken only from the returned
    // size.
    buf = DecodeHEXToBuffer(u"00ab", &size);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(buf, "\x00\x00\xab\x00", 4), 0);
    mm.FreeAndNilMem(buf);
    // Empty text gives null and size 0, with nothing to free.
    EXPECT_EQ(DecodeHEXToBuffer(u"", &size), nullptr);
    EXPECT_EQ(size, 0);
}

} // namespace
} // namespace qvl
