/*
 * Checks how a record is laid out in memory and on disk, and how single fields are read and
 * written through that layout. A record begins with a null bitmap, one bit per field where a set
 * bit means null, and the fields follow back to back. The offsets live in the field definitions,
 * so RecalcFieldOffsets must run after fields are added or retyped and before a buffer is sized or
 * used. The fixture keeps one layout and one buffer, which its Get and Set hand to the functions
 * under test. Failures are told apart by their native error codes.
 */
#include "storage/schema/record_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/catch_native.h"
#include "platform/exception.h"
#include "storage/schema/field_defs.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

// The name uses the count after the insertion, so the first field is FB and the second FC.
// RecalcFieldOffsets is left to the caller, who must run it once the fields are complete.
TQVLFieldDef* AddField(TQVLFieldDefs& Defs, TQVLAdvancedFieldType Type, int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(u"F" + std::u16string(1, static_cast<char16_t>(u'A' + Defs.Count())));
    def->SetFieldDefDataType(Type, Size);
    return def;
}

TEST(RecordLayoutTest, OffsetsFollowTheBitmapWithoutGaps) {
    // Eight fields fill a one-byte bitmap and a ninth needs a second byte. With n = 8 the last
    // integer starts at 1 + 4 * 7 = 29 and the record takes 33 bytes; with n = 9 these are 34 and
    // 38.
    for (int n : {8, 9}) {
        TQVLFieldDefs defs;
        for (int i = 0; i < n; ++i)
            AddField(defs, aftInteger);
        defs.RecalcFieldOffsets();
        const int32_t bitmap = n == 8 ? 1 : 2;
        EXPECT_EQ(defs.GetDef(0)->FMemoryOffset, bitmap);
        EXPECT_EQ(defs.GetDef(n - 1)->FDiskOffset, bitmap + 4 * (n - 1));
        EXPECT_EQ(defs.GetMemoryRecordBufferSize(), bitmap + 4 * n);
    }

    TQVLFieldDefs defs;
    AddField(defs, aftString, 10);  // 11 in memory, 6 on disk
    AddField(defs, aftBlob);        // 8, 6
    AddField(defs, aftWideChar, 3); // 8, 8
    AddField(defs, aftAutoInc);     // 4, 4
    defs.GetDef(2)->FDefaultValue->SetAsWideString(u"x");
    defs.RecalcFieldOffsets();
    // Each offset is the previous one plus the previous size. Memory runs 1, 1 + 11, 12 + 8, 20 +
    // 8 and ends at 32; disk runs 1, 1 + 6, 7 + 6, 13 + 8.
    const int32_t memory[] = {1, 12, 20, 28}, disk[] = {1, 7, 13, 21};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(defs.GetDef(i)->FMemoryOffset, memory[i]);
        EXPECT_EQ(defs.GetDef(i)->FDiskOffset, disk[i]);
    }
    EXPECT_EQ(defs.GetDef(1)->FMemoryDataSize, BLOBFieldMemorySize);
    EXPECT_EQ(defs.GetMemoryRecordBufferSize(), 32);
    EXPECT_TRUE(defs.GetVarcharOrBLOBFieldsExists());
    EXPECT_TRUE(defs.GetAutoIncFieldsExists());
    EXPECT_TRUE(defs.GetDefaultValuesExists());
    // Deleting from the highest index down keeps the lower indexes valid. Only the BLOB field is
    // left, now at index 0, and it becomes an integer, so the recalculation has to turn all three
    // flags off again.
    defs.Delete(3);
    defs.Delete(2);
    defs.Delete(0);
    defs.GetDef(0)->SetFieldDefDataType(aftInteger, 0);
    defs.RecalcFieldOffsets();
    EXPECT_FALSE(defs.GetVarcharOrBLOBFieldsExists() || defs.GetAutoIncFieldsExists() ||
                 defs.GetDefaultValuesExists());
}

TEST(RecordLayoutTest, ARecordPastTheLargestRecordSizeIsRefused) {
    TQVLFieldDefs defs;
    AddField(defs, aftWideString, MaxFieldSize);
    defs.RecalcFieldOffsets();
    EXPECT_EQ(defs.GetMemoryRecordBufferSize(), 1 + 2 * (MaxFieldSize + 1));
    const int32_t first = defs.GetDef(0)->FMemoryOffset;
    // One field of the largest size fits, but two exceed the record limit. The failed
    // recalculation must leave the earlier offsets as they were, and asking for the size fails
    // with the same code.
    AddField(defs, aftWideString, MaxFieldSize);
    EXPECT_EQ(NativeCodeOf([&] { defs.RecalcFieldOffsets(); }), 10191);
    EXPECT_EQ(defs.GetDef(0)->FMemoryOffset, first); // unchanged
    EXPECT_EQ(NativeCodeOf([&] { defs.GetMemoryRecordBufferSize(); }), 10191);
    // The size is the field count divided by eight, rounded up. Adding 7 to INT32_MAX in 32 bits
    // would overflow, so this holds only if the rounding avoids that.
    EXPECT_EQ(NullBitmapSize(INT32_MAX), 268435456);
}

// A record of an ANSI char(5), a wide char(3), an integer and a BLOB field.
class RecordBufferTest : public ::testing::Test {
protected:
    // The fields start at 1 (6 bytes), 7 (8 bytes), 15 (4 bytes) and 19 (8 bytes), so the layout
    // ends at 27 and the bookmark space follows. The 0xEE filler makes stray writes visible, and
    // the 0xFF bitmap starts every field as null.
    void SetUp() override {
        AddField(FDefs, aftChar, 5);
        AddField(FDefs, aftWideChar, 3);
        AddField(FDefs, aftInteger);
        AddField(FDefs, aftBlob);
        FDefs.RecalcFieldOffsets();
        FSize = FDefs.GetMemoryRecordBufferSize() + RecordBookmarkSize;
        FRecord.assign(static_cast<size_t>(FSize), 0xEE);
        FRecord[0] = 0xFF;
    }
    bool Get(int32_t FieldNo, void* Buffer) {
        return GetRecordBufferFieldData(FieldNo, FDefs, Buffer, FRecord.data(), FSize);
    }
    void Set(int32_t FieldNo, const void* Buffer) {
        SetRecordBufferFieldData(FieldNo, FDefs, Buffer, FRecord.data(), FSize);
    }
    TQVLFieldDefs FDefs;
    int32_t FSize = 0;
    std::vector<uint8_t> FRecord;
};

TEST_F(RecordBufferTest, TextsAreCutToTheFieldAndEmptyTextIsNull) {
    char ansi[16] = {};
    Set(0, "abc");
    EXPECT_TRUE(Get(0, ansi));
    EXPECT_STREQ(ansi, "abc");
    Set(0, "abcdefgh"); // keeps MemoryDataSize - 1 bytes and a terminator
    // With the destination full of x, the terminator found after abcde can only have come from the
    // read.
    std::memset(ansi, 'x', sizeof ansi);
    EXPECT_TRUE(Get(0, ansi));
    EXPECT_STREQ(ansi, "abcde");
    Set(0, "");
    EXPECT_FALSE(Get(0, ansi));

    char16_t wide[8] = {};
    // The field holds 8 bytes, which is three UTF-16 units and a terminator, so the last two
    // characters are dropped.
    Set(1, u"wxyz!");
    EXPECT_TRUE(Get(1, wide));
    EXPECT_EQ(std::u16string(wide), u"wxy");
    Set(1, u"");
    EXPECT_FALSE(Get(1, wide));
    // A null source marks the field null, just as an empty text does.
    Set(1, nullptr);
    EXPECT_FALSE(Get(1, nullptr));
}

TEST_F(RecordBufferTest, AnUnterminatedTextReadsCutAndTerminated) {
    Set(0, "ab");
    // Set has cleared the null bit, and now all 6 bytes of the field, its terminator included, are
    // overwritten. The read must supply its own terminator in the sixth byte, after five
    // characters.
    std::memset(FRecord.data() + FDefs.GetDef(0)->FMemoryOffset, 'q', 6);
    char ansi[8];
    std::memset(ansi, 'x', sizeof ansi);
    EXPECT_TRUE(Get(0, ansi));
    EXPECT_STREQ(ansi, "qqqqq");
    EXPECT_EQ(ansi[6], 'x'); // nothing written past MemoryDataSize
}

TEST_F(RecordBufferTest, FixedValuesBLOBsAndNilDestinations) {
    const int32_t value = -123456;
    Set(2, &value);
    int32_t read = 0;
    EXPECT_TRUE(Get(2, nullptr)); // answers without copying
    EXPECT_TRUE(Get(2, &read));
    EXPECT_EQ(read, value);
    EXPECT_FALSE(Get(3, nullptr));
    const uint8_t blob[8] = {1, 2, 3, 4, 5, 6, 0x0F, 0x0F};
    Set(3, blob);
    uint8_t untouched[8] = {};
    EXPECT_TRUE(Get(3, untouched)); // a BLOB field copies nothing
    EXPECT_EQ(untouched[0], 0);
    EXPECT_EQ(std::memcmp(FRecord.data() + FDefs.GetDef(3)->FMemoryOffset, blob, 8), 0);
    EXPECT_EQ(FRecord[0], 0xF3); // bits 2 and 3 cleared, the others untouched
}

TEST_F(RecordBufferTest, BadFieldNumbersAndFieldsOutsideTheBufferAreRefused) {
    int32_t v = 0;
    // Checked before the null bit is read, also without a destination.
    for (int32_t no : {-1, 4, INT32_MAX}) {
        EXPECT_EQ(NativeCodeOf([&] { Get(no, nullptr); }), 10000);
        EXPECT_EQ(NativeCodeOf([&] { Set(no, &v); }), 10004);
    }
    auto e = CatchNative([&] { Get(7, &v); });
    ASSERT_TRUE(e);
    EXPECT_NE(e->Message().find("Invalid field number - FieldNo = 7, FieldCount = 4"),
              std::string::npos);

    // The expected codes depend on the direction and on the kind of field: ANSI text, wide text
    // and fixed-size values differ on reading, while both texts share one code on writing.
    struct Case {
        int32_t FieldNo, GetCode, SetCode;
    };
    const Case cases[] = {{0, 10733, 10734}, {1, 70733, 10734}, {2, 10002, 10732}};
    for (const Case& c : cases) {
        TQVLFieldDef& def = *FDefs.GetDef(c.FieldNo);
        const int32_t offset = def.FMemoryOffset;
        // The offsets are, in turn, one byte too far for the field to fit, so large that offset
        // plus size overflows 32 bits, inside the null bitmap, and negative. The fields are still
        // null here, and v reads as an empty text, so the range check must come before either
        // shortcut.
        for (int32_t bad : {FSize - def.FMemoryDataSize + 1, INT32_MAX - 2, 0, -5}) {
            def.FMemoryOffset = bad;
            EXPECT_EQ(NativeCodeOf([&] { Get(c.FieldNo, &v); }), c.GetCode) << bad;
            EXPECT_EQ(NativeCodeOf([&] { Set(c.FieldNo, &v); }), c.SetCode) << bad;
        }
        // The real offset has to be back before the checks below, which rely on the integer
        // starting at 15.
        def.FMemoryOffset = offset;
    }
    // A buffer too small for the layout, or none at all.
    EXPECT_EQ(NativeCodeOf([&] {
                  // The integer occupies bytes 15 to 18, so a buffer of 18 bytes is one short.
                  GetRecordBufferFieldData(2, FDefs, &v, FRecord.data(),
                                           FDefs.GetDef(2)->FMemoryOffset + 3);
              }),
              10002);
    EXPECT_EQ(NativeCodeOf([&] { GetRecordBufferFieldData(2, FDefs, &v, nullptr, FSize); }), 10002);
    auto m = CatchNative([&] { GetRecordBufferFieldData(2, FDefs, &v, nullptr, 0); });
    ASSERT_TRUE(m);
    EXPECT_NE(m->Message().find("Error getting field data - FieldNo = 2, MemoryOffset = 15, "
                                "MemoryDataSize = 4"),
              std::string::npos);
}

TEST(DefaultValuesTest, DefaultsAreWrittenInTheFieldsTypeAndCutToFit) {
    TQVLFieldDefs defs;
    AddField(defs, aftInteger)->FDefaultValue->SetAsInteger(42);
    AddField(defs, aftChar, 3)->FDefaultValue->SetAsString("abcdef");
    AddField(defs, aftSmallint)->FDefaultValue->SetAsInt64(7); // another type: converted
    AddField(defs, aftWideChar, 2)->FDefaultValue->SetAsString("xyz");
    AddField(defs, aftInteger); // no default
    defs.RecalcFieldOffsets();
    const int32_t size = defs.GetMemoryRecordBufferSize() + RecordBookmarkSize;
    std::vector<uint8_t> record(static_cast<size_t>(size), 0xEE);
    record[0] = 0xFF;
    defs.ApplyDefaultValuesToRecordBuffer(record.data(), size);
    // Bits 0 to 3 are cleared for the four fields with a default, and bit 4 stays set because the
    // last field has none.
    EXPECT_EQ(record[0], 0xF0);

    int32_t i = 0;
    ASSERT_TRUE(GetRecordBufferFieldData(0, defs, &i, record.data(), size));
    EXPECT_EQ(i, 42);
    char text[8] = {};
    ASSERT_TRUE(GetRecordBufferFieldData(1, defs, text, record.data(), size));
    EXPECT_STREQ(text, "abc");
    int16_t s = 0;
    ASSERT_TRUE(GetRecordBufferFieldData(2, defs, &s, record.data(), size));
    EXPECT_EQ(s, 7);
    char16_t wide[4] = {};
    ASSERT_TRUE(GetRecordBufferFieldData(3, defs, wide, record.data(), size));
    EXPECT_EQ(std::u16string(wide), u"xy");
    // The place of the next field is untouched.
    EXPECT_EQ(record[static_cast<size_t>(defs.GetDef(4)->FMemoryOffset)], 0xEE);

    // The first integer would still fit in 8 bytes, but the char(3) field starts at 5 and needs 4
    // bytes, up to 9.
    EXPECT_EQ(NativeCodeOf([&] { defs.ApplyDefaultValuesToRecordBuffer(record.data(), 8); }),
              10732);

    // Without defaults nothing is written, not even to a missing buffer.
    TQVLFieldDefs none;
    AddField(none, aftInteger);
    none.RecalcFieldOffsets();
    none.ApplyDefaultValuesToRecordBuffer(nullptr, 0);
}

} // namespace
} // namespace qvl
