/*
 * Checks how B-tree keys are laid out, built and ordered, using tables and records that exist only
 * in memory. A test describes its columns to a fixture, takes an all-NULL record, writes values
 * into it, has the key reference turn the record into key bytes, and compares two such keys. The
 * expected order is either written out or taken from a second comparison of the same values,
 * through CompareValueData or TQVLVariant. The sort images are checked against CompareKeys itself.
 * Fields need their offsets calculated before a layout is assigned, and the fixture keeps that
 * order for the tests that use it.
 */
#include "storage/btree/btree_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "core/memory_manager.h"
#include "core/variant.h"
#include "core/variant_compare.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

// One index column in the form the tests write it. The braces fill members by position, so
// {aftString, 3} is a size and {aftInteger, 0, true} is a descending column. With the defaults a
// column is ascending and case-sensitive, and reordering the members would silently change the
// meaning of the tests.
struct ColumnSpec {
    TQVLAdvancedFieldType Type;
    int32_t Size = 0;
    bool Descending = false;
    bool CaseInsensitive = false;
};

// A table of the given fields with one index over all of them, and records to build keys from.
class KeyFixture {
public:
    // Builds field i and index column i together, so part i of the key always belongs to field i
    // of the table.
    explicit KeyFixture(std::initializer_list<ColumnSpec> List) {
        const std::vector<ColumnSpec> Columns(List);
        FIndex.SetColumnCount(static_cast<int32_t>(Columns.size()));
        for (size_t i = 0; i < Columns.size(); ++i) {
            TQVLFieldDef* def = FFields.AddCreated();
            // Field 0 is called FA, field 1 FB and so on. The index column gets the same name,
            // because Assign finds the field by name and not by position.
            const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'A' + i));
            def->SetName(name);
            def->SetFieldDefDataType(Columns[i].Type, Columns[i].Size);
            TQVLIndexColumn& column = FIndex.GetIndexColumn(static_cast<int32_t>(i));
            column.SetFieldName(name);
            column.FDescending = Columns[i].Descending;
            column.FCaseInsensitive = Columns[i].CaseInsensitive;
        }
        // Must come after the types and sizes are set and before Assign: each key part takes its
        // OffsetInRecordBuffer from the field's FMemoryOffset, so a layout assigned earlier would
        // point at stale places.
        FFields.RecalcFieldOffsets();
        FKeyRef.Assign(FIndex, &FFields);
    }

    // A record with every field NULL.
    std::vector<uint8_t> NewRecord() const {
        // Zero bytes alone would not do as an empty record, since a cleared bit means the field
        // has a value. The loop therefore sets the NULL bit of each field.
        std::vector<uint8_t> record(static_cast<size_t>(FFields.GetMemoryRecordBufferSize()), 0);
        for (int32_t i = 0; i < FFields.Count(); ++i)
            SetNullBit(record.data(), i, true);
        return record;
    }
    // Copies the raw bytes of Value, so T must have the width the field stores. Callers name T
    // explicitly, because a plain literal would be deduced as int and write 4 bytes into a 1-byte
    // or 2-byte field.
    template <typename T> void Set(std::vector<uint8_t>& Record, int32_t FieldNo, T Value) const {
        SetBytes(Record, FieldNo, &Value, sizeof(T));
    }
    // The added 1 copies the terminator too. A text of n characters thus needs n + 1 bytes, which
    // is what a one-byte text field of size n holds. Bytes behind the terminator keep their old
    // content.
    void SetText(std::vector<uint8_t>& Record, int32_t FieldNo, const std::string& Text) const {
        SetBytes(Record, FieldNo, Text.c_str(), Text.size() + 1);
    }
    // The one place where values enter a record. It also clears the NULL bit, so a field counts as
    // set as soon as any bytes were written to it.
    void SetBytes(std::vector<uint8_t>& Record, int32_t FieldNo, const void* Data,
                  size_t Size) const {
        const TQVLFieldDef* def = FFields.GetDef(FieldNo);
        // A failed ASSERT returns from this function only: the test is marked as failed but goes
        // on, with the field still as it was. The check comes before the memcpy so that an
        // oversized value cannot overwrite the next field.
        ASSERT_LE(Size, static_cast<size_t>(def->FMemoryDataSize));
        std::memcpy(Record.data() + def->FMemoryOffset, Data, Size);
        SetNullBit(Record.data(), FieldNo, false);
    }
    // A key of exactly KeySize bytes, so that a read past it is found by the sanitizer.
    std::vector<uint8_t> Key(const std::vector<uint8_t>& Record) const {
        // Starts from zeros because a NULL part writes only its flag byte. Without them two NULL
        // keys could differ in the bytes behind the flag.
        std::vector<uint8_t> key(static_cast<size_t>(FKeyRef.GetKeySize()), 0);
        FKeyRef.MakeKeyFromRecordBuffer(Record.data(), static_cast<int32_t>(Record.size()),
                                        key.data());
        return key;
    }
    // Both keys are temporaries that live until the whole expression has been evaluated, so the
    // pointers stay valid during CompareKeys. The result is -1, 0 or 1 in index order, with a
    // descending column already taken into account.
    int32_t Compare(const std::vector<uint8_t>& Record1,
                    const std::vector<uint8_t>& Record2) const {
        return FKeyRef.CompareKeys(Key(Record1).data(), Key(Record2).data());
    }

    TQVLFieldDefs FFields;
    TQVLIndexDef FIndex;
    TQVLBTreeKeyRef FKeyRef;
};

TEST(BTreeKeyRefTest, AKeyNoPageCanTakeIsRefusedWhenTheLayoutIsBuilt) {
    // The largest key: two leaf entries of key and record id fill a page of the largest size.
    EXPECT_EQ(MaxBTreeKeySize, 32752);
    // One text part takes 1 (NULL flag) + size + 1 (terminator) bytes.
    KeyFixture largest({{aftChar, MaxBTreeKeySize - 2}});
    // 1 + 32750 + 1 = 32752, so this layout sits exactly on the limit and must still be accepted.
    EXPECT_EQ(largest.FKeyRef.GetKeySize(), MaxBTreeKeySize);
    const auto record = largest.NewRecord();
    // The first byte of a part is its NULL flag, and 1 means NULL.
    EXPECT_EQ(largest.Key(record)[0], 1);

    // Three ways to pass the limit: a single part that is one byte too long (32753), a wide text
    // whose two-byte characters give 1 + 2 * 20001 = 40003, and two texts that fit alone but add
    // up to 30002 + 3002 = 33004.
    for (const auto& columns : {std::vector<ColumnSpec>{{aftChar, MaxBTreeKeySize - 1}},
                                std::vector<ColumnSpec>{{aftWideString, 20000}},
                                std::vector<ColumnSpec>{{aftString, 30000}, {aftString, 3000}}}) {
        TQVLFieldDefs fields;
        TQVLIndexDef index;
        index.SetColumnCount(static_cast<int32_t>(columns.size()));
        for (size_t i = 0; i < columns.size(); ++i) {
            TQVLFieldDef* def = fields.AddCreated();
            const std::u16string name = u"F" + std::u16string(1, char16_t(u'A' + i));
            def->SetName(name);
            def->SetFieldDefDataType(columns[i].Type, columns[i].Size);
            index.GetIndexColumn(static_cast<int32_t>(i)).SetFieldName(name);
        }
        fields.RecalcFieldOffsets();
        TQVLBTreeKeyRef keyRef;
        // The refusal has to come from Assign, before any key exists, and not from the first key
        // that fails to fit in a page.
        EXPECT_EQ(NativeCodeOf([&] { keyRef.Assign(index, &fields); }), 20040);
        EXPECT_EQ(keyRef.GetKeySize(), 0); // the layout keeps what it had
        EXPECT_EQ(keyRef.GetPartCount(), 0);
    }
}

TEST(BTreeKeyRefTest, LayoutFollowsTheIndexColumnsWithoutGaps) {
    // A key reference that was never assigned is a valid, empty layout and answers with zeros
    // instead of failing.
    TQVLBTreeKeyRef empty;
    EXPECT_EQ(empty.GetKeySize(), 0);
    EXPECT_EQ(empty.GetPartCount(), 0);
    EXPECT_EQ(empty.GetReferenceSize(), 0);
    EXPECT_FALSE(empty.GetKeyIsReference());

    // Fields (Integer, WideVarchar(10)), indexed in reverse order of the table.
    TQVLFieldDefs fields;
    TQVLFieldDef* a = fields.AddCreated();
    a->SetName(u"A");
    a->SetFieldDefDataType(aftInteger, 0);
    TQVLFieldDef* b = fields.AddCreated();
    b->SetName(u"B");
    b->SetFieldDefDataType(aftWideString, 10);
    fields.RecalcFieldOffsets();
    TQVLIndexDef index;
    index.SetColumnCount(2);
    index.GetIndexColumn(0).SetFieldName(u"b"); // names match ignoring case
    index.GetIndexColumn(0).FDescending = true;
    index.GetIndexColumn(1).SetFieldName(u"A");
    index.GetIndexColumn(1).FCaseInsensitive = true;

    TQVLBTreeKeyRef keyRef;
    keyRef.Assign(index, &fields);
    // The wide text takes 1 + (10 + 1) * 2 = 23 bytes and the integer 1 + 4 = 5, which makes 28
    // with no padding between them.
    EXPECT_EQ(keyRef.GetKeySize(), 28);
    EXPECT_EQ(keyRef.GetPartCount(), 2);
    EXPECT_EQ(keyRef.GetCompareFieldCount(), 2);
    const TQVLKeyPart& p0 = keyRef.GetPart(0);
    EXPECT_EQ(p0.OffsetInKeyBuffer, 0);
    // The two offsets have different sources: the one in the key is the running sum of the parts
    // before it, the one in the record comes from the field. FieldNo likewise counts in table
    // order, so part 0 is field 1.
    EXPECT_EQ(p0.OffsetInRecordBuffer, b->FMemoryOffset);
    EXPECT_EQ(p0.FieldNo, 1);
    EXPECT_EQ(p0.Size, 23);
    EXPECT_EQ(p0.DataType, bftWideVarchar);
    EXPECT_TRUE(p0.Descending);
    EXPECT_FALSE(p0.CaseInsensitive);
    const TQVLKeyPart& p1 = keyRef.GetPart(1);
    EXPECT_EQ(p1.OffsetInKeyBuffer, 23);
    EXPECT_EQ(p1.OffsetInRecordBuffer, a->FMemoryOffset);
    EXPECT_EQ(p1.FieldNo, 0);
    EXPECT_EQ(p1.Size, 5);
    EXPECT_EQ(p1.DataType, bftSignedInt32);
    // The flag is copied from the index column as it stands, even though case means nothing for an
    // integer.
    EXPECT_TRUE(p1.CaseInsensitive);
    EXPECT_THROW(keyRef.GetPart(2), ERangeError);

    // The buffer comes from the shared memory manager, with the size of one key and filled with
    // zeros. The caller owns it and gives it back through FreeAndNilKeyBuffer, which also sets the
    // caller's pointer to null.
    void* buffer = keyRef.AllocKeyBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(SharedMemoryManager().GetMemoryBufferSize(buffer), 28);
    EXPECT_EQ(
        std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + 28),
        std::vector<uint8_t>(28, 0));
    TQVLBTreeKeyRef::FreeAndNilKeyBuffer(buffer);
    EXPECT_EQ(buffer, nullptr);
    // A layout without parts still hands out a buffer.
    void* none = empty.AllocKeyBuffer();
    EXPECT_NE(none, nullptr);
    TQVLBTreeKeyRef::FreeAndNilKeyBuffer(none);

    // A column without a field names it, and leaves the layout as it was.
    index.GetIndexColumn(1).SetFieldName(u"Missing");
    // Column 0 still resolves and only column 1 fails, so Assign gives up halfway through the
    // columns. The size of 28 and the two parts checked below show that no half-built layout
    // replaces the old one.
    auto e = CatchNative([&] { keyRef.Assign(index, &fields); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 20043);
    EXPECT_NE(std::string(e->what()).find("Cannot find index field 'Missing'"), std::string::npos);
    EXPECT_EQ(keyRef.GetKeySize(), 28);
    EXPECT_EQ(keyRef.GetPartCount(), 2);
    // A missing field list has an error number of its own, different from that of a column whose
    // field is not found.
    EXPECT_EQ(NativeCodeOf([&] { keyRef.Assign(index, nullptr); }), 20045);
}

TEST(BTreeKeyRefTest, MakeKeyWritesNullFlagsAndCopiesValues) {
    KeyFixture f({{aftInteger}, {aftString, 3}});
    std::vector<uint8_t> record = f.NewRecord();
    // Four different bytes make the byte order visible: the value appears in the key as 4, 3, 2,
    // 1, lowest byte first, just as it lies in the record.
    f.Set<int32_t>(record, 0, 0x01020304);
    f.SetText(record, 1, "xyz"); // NULL bit cleared, then set again below

    // The filler 0xAA shows which bytes MakeKeyFromRecordBuffer writes and which it leaves alone.
    // The size is 10: 1 + 4 for the integer and 1 + 3 + 1 for the text.
    std::vector<uint8_t> key(10, 0xAA);
    ASSERT_EQ(f.FKeyRef.GetKeySize(), 10);
    // The record still holds the bytes of xyz, so this shows that the NULL bit alone decides and
    // that the value of a NULL field is not copied.
    SetNullBit(record.data(), 1, true);
    f.FKeyRef.MakeKeyFromRecordBuffer(record.data(), static_cast<int32_t>(record.size()),
                                      key.data());
    // The NULL part keeps the bytes the key buffer held.
    EXPECT_EQ(key, (std::vector<uint8_t>{0, 4, 3, 2, 1, 1, 0xAA, 0xAA, 0xAA, 0xAA}));
    SetNullBit(record.data(), 1, false);
    f.FKeyRef.MakeKeyFromRecordBuffer(record.data(), static_cast<int32_t>(record.size()),
                                      key.data());
    EXPECT_EQ(key, (std::vector<uint8_t>{0, 4, 3, 2, 1, 0, 'x', 'y', 'z', 0}));

    // A record buffer that cannot hold every part is refused before anything is read.
    EXPECT_THROW(f.FKeyRef.MakeKeyFromRecordBuffer(
                     record.data(), static_cast<int32_t>(record.size()) - 1, key.data()),
                 ERangeError);
    // A null record is refused even when the size passed with it would be large enough for the
    // parts.
    EXPECT_THROW(f.FKeyRef.MakeKeyFromRecordBuffer(nullptr, 100, key.data()), ERangeError);
}

TEST(BTreeKeyRefTest, NullsSortFirstAscendingAndLastDescending) {
    for (bool descending : {false, true}) {
        KeyFixture f({{aftInteger, 0, descending}});
        std::vector<uint8_t> null1 = f.NewRecord(), null2 = f.NewRecord(), five = f.NewRecord();
        f.Set<int32_t>(five, 0, 5);
        // A descending column turns the whole comparison round, the place of NULL included.
        EXPECT_EQ(f.Compare(null1, five), descending ? 1 : -1);
        EXPECT_EQ(f.Compare(five, null1), descending ? -1 : 1);
        // Two NULLs count as equal in an index, unlike in an SQL comparison, so NULL keys have a
        // defined place next to each other.
        EXPECT_EQ(f.Compare(null1, null2), 0);
    }
}

// Two one-part keys of a type, compared in both directions.
template <typename T>
void ExpectOrder(TQVLAdvancedFieldType Type, T Lower, T Higher, bool Descending = false) {
    KeyFixture f({{Type, 0, Descending}});
    std::vector<uint8_t> l = f.NewRecord(), h = f.NewRecord();
    f.Set<T>(l, 0, Lower);
    f.Set<T>(h, 0, Higher);
    // Only the sign depends on the direction. Equal keys must give 0 either way.
    const int32_t expected = Descending ? 1 : -1;
    EXPECT_EQ(f.Compare(l, h), expected) << Type;
    EXPECT_EQ(f.Compare(h, l), -expected) << Type;
    EXPECT_EQ(f.Compare(l, l), 0) << Type;
}

TEST(BTreeKeyRefTest, FixedSizeTypesOrderByTheirValues) {
    // The pairs are chosen so that reading a value with the wrong signedness turns the result
    // round: -1 read as unsigned becomes 255, and the 0xFFFFFFFF of the cardinal read as signed
    // becomes -1.
    ExpectOrder<int8_t>(aftShortint, -1, 1);
    ExpectOrder<int16_t>(aftSmallint, -300, 2);
    ExpectOrder<int32_t>(aftInteger, -1, 1);
    ExpectOrder<int64_t>(aftLargeint, INT64_MIN, -1);
    ExpectOrder<uint8_t>(aftByte, 1, 0xFF);
    ExpectOrder<uint16_t>(aftWord, 1, 0xFFFF);
    ExpectOrder<uint32_t>(aftCardinal, 1, 0xFFFFFFFF);
    ExpectOrder<uint32_t>(aftCardinal, 1, 0xFFFFFFFF, true);
    ExpectOrder<float>(aftSingle, -0.5f, 0.25f);
    ExpectOrder<double>(aftDouble, -1e300, 2.5);
    ExpectOrder<double>(aftCurrency, 1.25, 1.5);
    ExpectOrder<int32_t>(aftDate, -5, 3);
    ExpectOrder<int32_t>(aftTime, 0, 86399999);
    // Date-time: the date decides, then the time.
    ExpectOrder<uint64_t>(aftDateTime, (uint64_t{5} << 32) | 7, (uint64_t{3} << 32) | 8);
    // The date is the low half and is signed: 0xFFFFFFFF is day -1 and sorts before day 1 while
    // the high halves are equal. In the pair above, 7 against 8 in the low half decides although
    // the high halves, 5 and 3, point the other way.
    ExpectOrder<uint64_t>(aftDateTime, (uint64_t{7} << 32) | 0xFFFFFFFF, (uint64_t{7} << 32) | 1);

    // Extended: 10 bytes.
    KeyFixture ext({{aftExtended}});
    std::vector<uint8_t> l = ext.NewRecord(), h = ext.NewRecord();
    // Goes through StoreExtended and SetBytes because sizeof(long double) is normally larger than
    // the 10 bytes the field stores, so Set would copy too much.
    uint8_t bytes[10];
    StoreExtended(bytes, -2.5L);
    ext.SetBytes(l, 0, bytes, 10);
    // 1e4000 is far beyond the range of a double, so the value exists only in the extended format.
    StoreExtended(bytes, 1e4000L);
    ext.SetBytes(h, 0, bytes, 10);
    EXPECT_EQ(ext.Compare(l, h), -1);
    EXPECT_EQ(ext.Compare(h, l), 1);
}

// A key's sort image never orders two keys against CompareKeys, and is exact only for a lone
// 32-bit integer part: checked over every pair of edge values, NULL included, both directions.
TEST(BTreeKeyRefTest, SortImagesKeepTheKeyOrder) {
    struct TCase {
        TQVLAdvancedFieldType Type;
        bool TwoParts;
        bool ExactExpected;
    };
    // A 32-bit value and its NULL flag fit into a 64-bit image with room to spare. A 64-bit value
    // has already used up every image, leaving none for NULL, so some keys must share one. A
    // second part makes the image inexact as well.
    const TCase cases[] = {{aftInteger, false, true}, {aftLargeint, false, false},
                           {aftInteger, true, false}, {aftSmallint, false, false}};
    // Narrower fields take these values cut to their low bits, which creates duplicates on purpose
    // or not: as 32 bits INT64_MAX becomes -1 and INT64_MIN becomes 0. Neighbours such as
    // INT64_MIN and INT64_MIN + 1 probe images that cannot keep every bit.
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1, INT32_MIN, -2, -1, 0, 1, 2, 3,
                              INT32_MAX, INT64_MAX - 1, INT64_MAX};
    for (const TCase& c : cases)
        for (bool descending : {false, true}) {
            KeyFixture f = c.TwoParts ? KeyFixture({{c.Type, 0, descending}, {aftInteger}})
                                      : KeyFixture({{c.Type, 0, descending}});
            std::vector<std::vector<uint8_t>> keys;
            // The NULL key goes in first, so it is paired with each value and with itself.
            keys.push_back(f.Key(f.NewRecord()));
            for (int64_t v : values) {
                std::vector<uint8_t> r = f.NewRecord();
                if (c.Type == aftLargeint) f.Set<int64_t>(r, 0, v);
                else if (c.Type == aftSmallint) f.Set<int16_t>(r, 0, static_cast<int16_t>(v));
                else f.Set<int32_t>(r, 0, static_cast<int32_t>(v));
                if (c.TwoParts) f.Set<int32_t>(r, 1, static_cast<int32_t>(v & 7));
                keys.push_back(f.Key(r));
            }
            for (const auto& a : keys)
                for (const auto& b : keys) {
                    // SortImage reports through this flag whether equal images prove equal keys.
                    // It starts as false, so the exact case passes only if the call sets it.
                    bool exact = false;
                    const uint64_t ia = f.FKeyRef.SortImage(a.data(), exact);
                    const uint64_t ib = f.FKeyRef.SortImage(b.data(), exact);
                    EXPECT_EQ(exact, c.ExactExpected) << c.Type;
                    const int32_t order = f.FKeyRef.CompareKeys(a.data(), b.data());
                    // The direction is already part of the image: the smaller image belongs to the
                    // key that comes first in the index, ascending or descending. Equal images
                    // prove nothing unless they are exact, hence the separate check for that case.
                    if (ia < ib) EXPECT_LT(order, 0) << c.Type << descending;
                    if (ia > ib) EXPECT_GT(order, 0) << c.Type << descending;
                    if (ia == ib && exact) EXPECT_EQ(order, 0) << c.Type << descending;
                }
        }
}

// Text images, and the images of the next eight characters where the first are equal, follow
// the collation's first level: checked over NULL, the empty text, every single character, and
// texts that differ in case, accents, length, past eight characters and past sixteen.
TEST(BTreeKeyRefTest, TextSortImagesKeepTheCollationOrder) {
    // Literals such as "\xE9" "a" are split because a hex escape takes in every hex digit that
    // follows, and the letter a would become part of the number.
    std::vector<std::string> texts = {"", "abc", "ABC", "abcdefgh", "abcdefghij", "abcdefghiJ",
                                      "ab\xB5", "ab\xE9z", "ab\xFF", "\xE9" "a", "e", "E", "ez",
                                      "abcdefg\xB5x", "abcdefg\xB5y", "zz\xDF", "zzs",
                                      "three zero", "three zero five", "three zero six",
                                      "Three zero Five", "three zer", "abcdefgh\xB5x",
                                      "abcdefgh\xFF" "a", "abcdefgh\xFF" "b", "abcdefghijklmnopq",
                                      "abcdefghijklmnopr", "abcdefghIJKLMNOP", "abcdefghijklmno"};
    // Starts at 1 because a zero byte is the terminator; the empty text in the list stands for
    // that case.
    for (int c = 1; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
    for (bool descending : {false, true}) {
        KeyFixture f({{aftString, 20, descending}});
        std::vector<std::vector<uint8_t>> keys{f.Key(f.NewRecord())};
        for (const std::string& t : texts) {
            std::vector<uint8_t> r = f.NewRecord();
            f.SetText(r, 0, t);
            keys.push_back(f.Key(r));
        }
        int32_t checked = 0, tails = 0;
        for (const auto& a : keys)
            for (const auto& b : keys) {
                // Starts as true, the opposite of what is expected, so the check below proves that
                // SortImage writes the flag for text parts.
                bool exact = true;
                const uint64_t ia = f.FKeyRef.SortImage(a.data(), exact);
                const uint64_t ib = f.FKeyRef.SortImage(b.data(), exact);
                EXPECT_FALSE(exact);
                // The tail is computed from the key together with its first image, and it has a
                // meaning only between keys whose first images are equal. For abcdefgh and
                // abcdefghij the first eight characters agree and the tail has to tell them apart.
                const uint64_t ta = f.FKeyRef.SortImageTail(a.data(), ia);
                const uint64_t tb = f.FKeyRef.SortImageTail(b.data(), ib);
                // Pairs that neither image separates are left to CompareKeys, so there is nothing
                // to check. This includes each key paired with itself.
                if (ia == ib && ta == tb) continue;
                ++(ia == ib ? tails : checked);
                const int32_t order = f.FKeyRef.CompareKeys(a.data(), b.data());
                const bool lower = ia != ib ? ia < ib : ta < tb;
                ASSERT_EQ(order, lower ? -1 : 1) << testing::PrintToString(a) << " "
                                                 << testing::PrintToString(b) << descending;
            }
        // Without these two counts the test would also pass if every image were the same, since
        // each pair would then be skipped.
        EXPECT_GT(checked, 0);
        EXPECT_GT(tails, 0);
    }
}

// One-byte text keys order exactly as the shared value comparison orders their values, on
// every pair: case, accents, a text that is the start of another, the empty text, a text that
// fills its field, in both kinds of text field, case-sensitive or not, either direction.
TEST(BTreeKeyRefTest, TextKeysOrderAsTheSharedComparison) {
    const std::vector<std::string> texts = {
        "", "a", "A", "ab", "aB", "abc", "ABC", "abd", "ab\xE9", "ab\xC9", "abe", "\xE9t\xE9",
        "ete", "zz\xDF", "zzs", "three zero", "three zero five", "Three zero five", "x y",
        "abcdefghijklmnop", "abcdefghijklmnoP", "ab\xFF", "\x7F", "\x80"};
    for (const TQVLAdvancedFieldType type : {aftChar, aftString})
        for (const bool caseInsensitive : {false, true})
            for (const bool descending : {false, true}) {
                // Size 16 is the length of the longest texts in the list, so those fill the field
                // up to its terminator.
                KeyFixture f({{type, 16, descending, caseInsensitive}});
                const TQVLFieldDef* def = f.FFields.GetDef(0);
                for (const std::string& a : texts)
                    for (const std::string& b : texts) {
                        std::vector<uint8_t> ra = f.NewRecord(), rb = f.NewRecord();
                        f.SetText(ra, 0, a);
                        f.SetText(rb, 0, b);
                        const TQVLCompareResult shared = CompareValueData(
                            ra.data() + def->FMemoryOffset, def->FMemoryDataSize,
                            def->FBaseFieldType, rb.data() + def->FMemoryOffset,
                            def->FMemoryDataSize, def->FBaseFieldType, caseInsensitive);
                        // The shared comparison knows nothing of index direction, so its result is
                        // first mapped to -1, 0 or 1 and then negated for a descending column.
                        const int32_t expected =
                            (shared == cmprLower ? -1 : shared == cmprGreater ? 1 : 0) *
                            (descending ? -1 : 1);
                        ASSERT_EQ(f.Compare(ra, rb), expected)
                            << '"' << a << "\" \"" << b << '"' << type << caseInsensitive;
                    }
            }
}

TEST(BTreeKeyRefTest, TextKeysWithBytesPastTheirEndOrderAsTheSharedComparison) {
    // Random texts over letters of both cases, symbols that sort between the cases, digits,
    // spaces and accented bytes, sharing long prefixes; whatever a part holds past a text's
    // terminator differs from key to key and must not count.
    const char alphabet[] = {'a', 'b', 'A', 'B', '_', '[', ' ', '0', '\xE9', '\xC9', '\xDF'};
    // A fixed seed gives the same texts in every run, so a failing pair can be found again.
    uint32_t seed = 12345;
    // A small linear congruential generator: the unsigned product wraps around, which is defined,
    // and the call returns 15 bits taken from the upper half of the state, giving 0 to 32767.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (const bool caseInsensitive : {false, true}) {
        KeyFixture f({{aftString, 24, false, caseInsensitive}});
        const TQVLFieldDef* def = f.FFields.GetDef(0);
        auto record = [&](const std::string& Text) {
            std::vector<uint8_t> r = f.NewRecord();
            std::vector<uint8_t> bytes(static_cast<size_t>(def->FMemoryDataSize));
            // Fills the whole field with noise first; the text and its terminator then overwrite
            // the front. The longest text has 20 + 3 = 23 characters, so with its terminator it
            // stays within the 25 bytes.
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(next());
            std::memcpy(bytes.data(), Text.c_str(), Text.size() + 1);
            f.SetBytes(r, 0, bytes.data(), bytes.size());
            return r;
        };
        for (int i = 0; i < 4000; ++i) {
            std::string a;
            for (int n = static_cast<int>(next() % 21); n > 0; --n)
                a += alphabet[next() % sizeof alphabet];
            // b begins as a random prefix of a and then gets up to three characters more, so many
            // pairs differ only near the end or in length. The + 1 allows the whole of a and keeps
            // the modulus above zero when a is empty.
            std::string b = a.substr(0, next() % (a.size() + 1));
            for (int n = static_cast<int>(next() % 4); n > 0; --n)
                b += alphabet[next() % sizeof alphabet];
            const std::vector<uint8_t> ra = record(a), rb = record(b);
            const TQVLCompareResult shared = CompareValueData(
                ra.data() + def->FMemoryOffset, def->FMemoryDataSize, def->FBaseFieldType,
                rb.data() + def->FMemoryOffset, def->FMemoryDataSize, def->FBaseFieldType,
                caseInsensitive);
            const int32_t expected = shared == cmprLower ? -1 : shared == cmprGreater ? 1 : 0;
            ASSERT_EQ(f.Compare(ra, rb), expected) << '"' << a << "\" \"" << b << '"';
            // The swapped call catches a comparison that is right in one direction only.
            ASSERT_EQ(f.Compare(rb, ra), -expected) << '"' << a << "\" \"" << b << '"';
        }
    }
}

TEST(BTreeKeyRefTest, LogicalValuesAreFalseOrTrue) {
    KeyFixture f({{aftBoolean}});
    std::vector<uint8_t> zero = f.NewRecord(), one = f.NewRecord(), other = f.NewRecord();
    f.Set<uint16_t>(zero, 0, 0);
    f.Set<uint16_t>(one, 0, 1);
    // Any nonzero value counts as true, so 255 and 1 are the same key although their bytes differ.
    f.Set<uint16_t>(other, 0, 255);
    EXPECT_EQ(f.Compare(one, other), 0);
    EXPECT_EQ(f.Compare(zero, one), -1);
    EXPECT_EQ(f.Compare(other, zero), 1);
}

TEST(BTreeKeyRefTest, TextsUseTheCollationAndTheCaseSetting) {
    struct Case {
        TQVLAdvancedFieldType Type;
        bool CaseInsensitive;
        std::u16string Left, Right;
        int32_t Expected;
    } cases[] = {
        {aftString, true, u"abc", u"ABC", 0},
        {aftString, false, u"abc", u"ABC", -1}, // lower case first
        {aftString, false, u"abc", u"abd", -1},
        {aftString, true, u"b", u"A", 1},
        {aftString, false, u"", u"a", -1},
        {aftChar, true, u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
        {aftWideString, true, u"\u0436abc", u"\u0416ABC", 0},
        {aftWideString, false, u"\u0436", u"\u0416", -1},
        {aftWideChar, false, u"zz", u"a", 1},
    };
    for (const Case& c : cases) {
        KeyFixture f({{c.Type, 5, false, c.CaseInsensitive}});
        const bool wide = c.Type == aftWideString || c.Type == aftWideChar;
        // One-byte fields store the low byte of each character, so U+00E9 becomes E9. Wide fields
        // store the low byte first, so U+0436 becomes 36 04. The terminator is as wide as a
        // character: one zero byte or two.
        auto record = [&](const std::u16string& s) {
            std::vector<uint8_t> r = f.NewRecord();
            std::vector<uint8_t> bytes;
            for (char16_t ch : s) {
                bytes.push_back(static_cast<uint8_t>(ch & 0xFF));
                if (wide) bytes.push_back(static_cast<uint8_t>(ch >> 8));
            }
            bytes.insert(bytes.end(), wide ? 2 : 1, 0);
            f.SetBytes(r, 0, bytes.data(), bytes.size());
            return r;
        };
        EXPECT_EQ(f.Compare(record(c.Left), record(c.Right)), c.Expected)
            << static_cast<int>(c.Type) << " " << c.CaseInsensitive;
        EXPECT_EQ(f.Compare(record(c.Right), record(c.Left)), -c.Expected);
    }
}

TEST(BTreeKeyRefTest, TextFillingItsPartIsReadOnlyInsideThePart) {
    // A stored text without terminator: the comparison stops at the end of the part.
    KeyFixture f({{aftString, 3}, {aftInteger}});
    std::vector<uint8_t> l = f.NewRecord(), h = f.NewRecord();
    // A field of size 3 holds 4 bytes, and the four letters use them all, the place of the
    // terminator included.
    f.SetBytes(l, 0, "abcd", 4);
    f.SetBytes(h, 0, "abce", 4);
    // The integers order the other way, 9 against 1. A comparison that missed the fourth letter
    // would find the texts equal and return 1, so -1 can only come from d against e.
    f.Set<int32_t>(l, 1, 9);
    f.Set<int32_t>(h, 1, 1);
    EXPECT_EQ(f.Compare(l, h), -1);
}

TEST(BTreeKeyRefTest, CompareFieldCountLimitsThePartsCompared) {
    KeyFixture f({{aftInteger}, {aftString, 2}});
    std::vector<uint8_t> a = f.NewRecord(), b = f.NewRecord();
    f.Set<int32_t>(a, 0, 1);
    f.Set<int32_t>(b, 0, 1);
    f.SetText(a, 1, "a");
    f.SetText(b, 1, "b");
    EXPECT_EQ(f.Compare(a, b), -1);
    f.FKeyRef.SetCompareFieldCount(1);
    EXPECT_EQ(f.Compare(a, b), 0);
    // With no parts to compare, any two keys are equal.
    f.FKeyRef.SetCompareFieldCount(0);
    EXPECT_EQ(f.Compare(a, b), 0);
    EXPECT_THROW(f.FKeyRef.SetCompareFieldCount(3), ERangeError);
    EXPECT_THROW(f.FKeyRef.SetCompareFieldCount(-1), ERangeError);
    // Back to both parts first, so that the next step can show SetPartCount lowering the compare
    // count from 2 to 1 along with the parts.
    f.FKeyRef.SetCompareFieldCount(2);
    f.FKeyRef.SetPartCount(1);
    EXPECT_EQ(f.FKeyRef.GetCompareFieldCount(), 1);
    EXPECT_THROW(f.FKeyRef.SetPartCount(-1), ERangeError);
}

TEST(BTreeKeyRefTest, TypesWithoutOrderFailOnlyWhenTwoValuesMeet) {
    for (TQVLAdvancedFieldType type : {aftBytes, aftVarBytes, aftBlob}) {
        KeyFixture f({{type, 4}});
        std::vector<uint8_t> a = f.NewRecord(), b = f.NewRecord();
        EXPECT_EQ(f.Compare(a, b), 0); // two NULLs
        const uint8_t bytes[4] = {1, 2, 3, 4};
        f.SetBytes(a, 0, bytes, 4);
        // A NULL against a value is settled by the flags alone, so it works even for a type that
        // has no order. The error comes only once both flags say there is a value.
        EXPECT_EQ(f.Compare(b, a), -1);
        f.SetBytes(b, 0, bytes, 4);
        auto e = CatchNative([&] { f.Compare(a, b); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 30047);
        EXPECT_NE(std::string(e->what()).find("Unknown DataType: '"), std::string::npos);
    }
}

TEST(BTreeKeyRefTest, KeyOrderAgreesWithTheValueCellsOrder) {
    // Mixed keys against the value cell's comparison of the same values: an index must answer
    // as a scan does.
    const double doubles[] = {-1e10, -2.5, -0.0, 0.0, 1e-300, 3.25, 1e300};
    // The list holds both -0.0 and 0.0, which are equal as numbers but differ in the sign bit, so
    // a comparison of raw bytes would separate them.
    KeyFixture f({{aftDouble}});
    for (double x : doubles)
        for (double y : doubles) {
            std::vector<uint8_t> rx = f.NewRecord(), ry = f.NewRecord();
            f.Set<double>(rx, 0, x);
            f.Set<double>(ry, 0, y);
            TQVLVariant vx, vy;
            vx.SetAsDouble(x);
            vy.SetAsDouble(y);
            const TQVLCompareResult r = vx.Compare(vy);
            const int32_t expected = r == cmprLower ? -1 : r == cmprGreater ? 1 : 0;
            EXPECT_EQ(f.Compare(rx, ry), expected) << x << " " << y;
        }

    const int64_t ints[] = {INT64_MIN, -70000, -1, 0, 1, 65535, INT64_MAX};
    // INT64_MIN against INT64_MAX rules out a comparison by subtraction, since the difference does
    // not fit into 64 bits.
    KeyFixture g({{aftLargeint}});
    for (int64_t x : ints)
        for (int64_t y : ints) {
            std::vector<uint8_t> rx = g.NewRecord(), ry = g.NewRecord();
            g.Set<int64_t>(rx, 0, x);
            g.Set<int64_t>(ry, 0, y);
            TQVLVariant vx, vy;
            vx.SetAsInt64(x);
            vy.SetAsInt64(y);
            const TQVLCompareResult r = vx.Compare(vy);
            const int32_t expected = r == cmprLower ? -1 : r == cmprGreater ? 1 : 0;
            EXPECT_EQ(g.Compare(rx, ry), expected) << x << " " << y;
        }
}

TEST(BTreeKeyRefTest, ReferencesCompareByteForByte) {
    // The arrays differ only at index 4, so a length of 6 sees the difference and a length of 4
    // stops before it. The answer is equal or not, with no order.
    const uint8_t a[6] = {1, 0, 0, 0, 2, 0}, b[6] = {1, 0, 0, 0, 3, 0};
    EXPECT_TRUE(TQVLBTreeKeyRef::CompareReferences(a, a, 6));
    EXPECT_FALSE(TQVLBTreeKeyRef::CompareReferences(a, b, 6));
    EXPECT_TRUE(TQVLBTreeKeyRef::CompareReferences(a, b, 4));
}

} // namespace
} // namespace qvl
