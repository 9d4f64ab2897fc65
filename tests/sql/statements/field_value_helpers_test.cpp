/*
 * Checks how a variant's value is stored in a dataset field, and how the objects of a pointer list
 * are freed. Each field test gets a fresh memory table left in insert state, builds a value in a
 * TQVLVariant, passes it to AssignVariantToField and reads the field back through its own getters.
 * Refusals arrive as EQVLException and are told apart by NativeError. One test posts the record
 * and reads it back from the table; the others look at the record still being edited. The list
 * test needs no table and stands outside the fixture.
 */
#include "sql/statements/field_value_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "sqlexpr/expression.h"

namespace qvl {
namespace {

// A memory table with one field of every kind the helper treats apart, in insert state.
class AssignVariantToFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        // The counter outlives each fixture object, so every test in the process opens a database
        // under a name of its own: FVHMEM1, then FVHMEM2 and so on.
        static std::atomic<int32_t> next{0};
        const AnsiString name = "FVHMEM" + std::to_string(++next);
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Db->SetDatabaseName(name);
        Db->SetInMemory(true);
        Db->Open();
        T = std::make_unique<TQVLTable>(nullptr);
        T->SetInMemory(true);
        T->SetDatabaseName(name);
        T->SetTableName(u"T");
        T->FieldDefs().Add(u"I", ftInteger, 0, false);
        T->FieldDefs().Add(u"L", ftLargeint, 0, false);
        T->FieldDefs().Add(u"S", ftString, 10, false);
        T->FieldDefs().Add(u"D", ftDate, 0, false);
        T->FieldDefs().Add(u"TM", ftTime, 0, false);
        T->FieldDefs().Add(u"DT", ftDateTime, 0, false);
        T->FieldDefs().Add(u"B", ftBytes, 4, false);
        T->FieldDefs().Add(u"M", ftMemo, 0, false);
        T->FieldDefs().Add(u"BL", ftBlob, 0, false);
        T->FieldDefs().Add(u"SM", ftSmallint, 0, false);
        T->CreateTable();
        T->Open();
        // Fields are assigned only while a record is being edited. Append opens that record here,
        // so the tests can store values at once.
        T->Append();
    }
    // The table goes before the database it is bound to by name, and StopDatasets comes last, when
    // neither component exists any more.
    void TearDown() override {
        T.reset();
        Db->Close();
        Db.reset();
        StopDatasets();
    }
    static std::unique_ptr<TQVLVariant> Cell() { return std::make_unique<TQVLVariant>(); }
    TField* F(const char16_t* Name) { return T->FieldByName(Name); }
    // The cast is unchecked, so Name must be a memo or BLOB field: M or BL in this table.
    std::vector<uint8_t> Blob(const char16_t* Name) {
        return static_cast<TBlobField*>(F(Name))->GetAsBytes();
    }

    std::unique_ptr<TQVLDatabase> Db;
    std::unique_ptr<TQVLTable> T;
};

TEST_F(AssignVariantToFieldTest, StoresEachKindAndSurvivesThePost) {
    std::unique_ptr<TQVLVariant> v;
    v = Cell();
    v->SetAsInteger(42);
    AssignVariantToField(v.get(), F(u"I"));
    v = Cell();
    // The value needs 41 bits. Its low 32 bits are all zero, so a path through a 32-bit integer
    // would store 0 and be noticed.
    v->SetAsInt64(int64_t{1} << 40);
    AssignVariantToField(v.get(), F(u"L"));
    v = Cell();
    v->SetAsString("abc");
    AssignVariantToField(v.get(), F(u"S"));
    v = Cell();
    v->SetAsTDateTime(45000.75); // a date keeps the day, a time the fraction
    AssignVariantToField(v.get(), F(u"D"));
    AssignVariantToField(v.get(), F(u"TM"));
    AssignVariantToField(v.get(), F(u"DT"));
    const uint8_t two[2] = {7, 9}; // shorter than the field: padded with zeros
    v = Cell();
    v->SetData(two, 2, bftBytes);
    AssignVariantToField(v.get(), F(u"B"));
    v = Cell();
    v->SetAsWideString(u"h\u00e9"); // wide text into a memo: its UTF-16 bytes, no terminator
    AssignVariantToField(v.get(), F(u"M"));
    // The first byte is zero, so code that took the data for zero-terminated text would store
    // nothing at all.
    const uint8_t blob[3] = {0, 1, 0};
    v = Cell();
    v->SetData(blob, 3, bftBlob); // BLOB data keeps its zero bytes
    AssignVariantToField(v.get(), F(u"BL"));
    T->Post();

    // Post has ended the insert, and First goes to the only record, so the checks below read what
    // the table holds and not the edit buffer.
    T->First();
    EXPECT_EQ(F(u"I")->GetAsInteger(), 42);
    EXPECT_EQ(F(u"L")->GetAsLargeInt(), int64_t{1} << 40);
    EXPECT_EQ(F(u"S")->GetAsString(), "abc");
    EXPECT_DOUBLE_EQ(F(u"D")->GetAsDateTime(), 45000.0);
    // The tolerance is in days: 1e-6 is about 86 ms, which leaves room for a time kept in whole
    // milliseconds.
    EXPECT_NEAR(F(u"TM")->GetAsDateTime(), 0.75, 1e-6);
    EXPECT_NEAR(F(u"DT")->GetAsDateTime(), 45000.75, 1e-6);
    EXPECT_EQ(static_cast<TBytesField*>(F(u"B"))->GetAsBytes(),
              (std::vector<uint8_t>{7, 9, 0, 0}));
    // A wide text into a MEMO is stored as 8-bit text.
    EXPECT_EQ(Blob(u"M"), (std::vector<uint8_t>{'h', 0xE9}));
    EXPECT_EQ(Blob(u"BL"), (std::vector<uint8_t>{0, 1, 0}));
}

// Text into a text field goes in as its bytes: the same bytes as the field's own conversion of
// the value stores, for every byte, the empty text, a text the field cuts and one cut at a zero.
TEST_F(AssignVariantToFieldTest, TextIntoATextFieldStoresWhatTheFieldsConversionStores) {
    // S holds 10 bytes: "exactly10!" just fills it and the 21 bytes of "longer than the field"
    // must be cut. The explicit length 5 keeps the zero inside the last text, which would
    // otherwise end at "ab".
    std::vector<std::string> texts = {"", "abc", "exactly10!", "longer than the field",
                                      std::string("ab\0cd", 5)};
    // Gives four-byte texts for the byte values 1 to 255, such as 80 80 80 78 in hex for b = 128.
    // The counter is an int because an 8-bit one would wrap before reaching 256.
    for (int b = 1; b < 256; ++b) texts.push_back(std::string(3, char(b)) + "x");
    TField* field = F(u"S");
    for (const std::string& text : texts) {
        for (const TQVLBaseFieldType type : {bftVarchar, bftChar}) {
            SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " bytes, "
                                              << int(uint8_t(text.empty() ? 0 : text[0])));
            TQVLVariant v;
            v.SetAsString(text);
            // The extra byte is the terminator that c_str() guarantees, so "abc" goes in as 4
            // bytes and the empty text as 1.
            if (type == bftChar) v.SetData(text.c_str(), int32_t(text.size()) + 1, bftChar);
            // The field's own conversion runs first and serves as the reference. Whether it leaves
            // the field null is recorded too, so the empty text may count as null or not as long
            // as both ways agree.
            field->SetValue(v.GetAsVariant());
            const bool stored = !field->IsNull();
            const std::string theirs = field->GetAsString();
            // Without this, an assignment that did nothing would still find the reference value in
            // the field and pass.
            field->Clear();
            AssignVariantToField(&v, field);
            EXPECT_EQ(!field->IsNull(), stored);
            EXPECT_EQ(field->GetAsString(), theirs);
        }
    }
}

TEST_F(AssignVariantToFieldTest, NullClearsEveryKindAndNoValueRaises) {
    std::unique_ptr<TQVLVariant> v;
    // The fields get real values first, so that IsNull afterwards shows a clearing and not a field
    // that was never set.
    v = Cell();
    v->SetAsInteger(1);
    AssignVariantToField(v.get(), F(u"I"));
    v = Cell();
    v->SetAsString("x");
    AssignVariantToField(v.get(), F(u"S"));
    AssignVariantToField(v.get(), F(u"M"));
    v = Cell();
    v->SetAsTDateTime(45000.0);
    AssignVariantToField(v.get(), F(u"D"));
    const uint8_t one[1] = {5};
    v = Cell();
    v->SetData(one, 1, bftBytes);
    AssignVariantToField(v.get(), F(u"B"));
    TQVLVariant null;
    for (const char16_t* name : {u"I", u"S", u"D", u"B", u"M"}) {
        AssignVariantToField(&null, F(name));
        EXPECT_TRUE(F(name)->IsNull()) << static_cast<char>(name[0]);
    }
    // A missing variant differs from a variant that holds null: the pointer itself is refused with
    // an error, while the null value above clears the field.
    try {
        AssignVariantToField(nullptr, F(u"I"));
        FAIL() << "no value was accepted";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 30359);
    }
}

// Integers keep their low-order bytes in the field's width (as the engine's conversion does);
// a fraction goes to the nearest integer, halves to even; a text held as a BLOB goes in as text.
TEST_F(AssignVariantToFieldTest, IntegersOutOfRangeAreRefusedAndFractionsRoundHalfEven) {
    const struct {
        double Value;
        // The rows rule out other roundings: half up would turn 2.5 into 3, and dropping the
        // fraction would turn 3.5 into 3 and -0.6 into 0.
        int64_t Expected;
    } fractions[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.4999, 2}, {-0.6, -1}};
    for (const auto& c : fractions) {
        auto v = Cell();
        v->SetAsDouble(c.Value);
        AssignVariantToField(v.get(), F(u"I"));
        EXPECT_EQ(F(u"I")->GetAsLargeInt(), c.Expected) << c.Value;
    }
    const struct {
        int64_t Value;
        const char16_t* Field;
        // Cutting to the field's width would go unnoticed in the refused rows: 70000 would become
        // 4464 in 16 bits, and 2^32 + 5 would become 5 in 32. Expected is not read for a refused
        // row.
        int64_t Expected;
        int32_t Code; // 50826: out of the field's range, refused
    } narrow[] = {{70000, u"SM", 0, 50826}, {-40000, u"SM", 0, 50826},
                  {32767, u"SM", 32767, 0}, {(int64_t{1} << 32) + 5, u"I", 0, 50826},
                  {int64_t{1} << 40, u"L", int64_t{1} << 40, 0}};
    for (const auto& c : narrow) {
        auto v = Cell();
        v->SetAsInt64(c.Value);
        // Zero stands for no exception, so one comparison covers both the accepted and the refused
        // rows.
        int32_t code = 0;
        try {
            AssignVariantToField(v.get(), F(c.Field));
        } catch (const EQVLException& e) {
            code = e.NativeError();
        }
        EXPECT_EQ(code, c.Code) << c.Value;
        if (c.Code == 0) EXPECT_EQ(F(c.Field)->GetAsLargeInt(), c.Expected) << c.Value;
    }
    // Each integer kind read as its own value, unsigned ones never taken as negative.
    const struct {
        // A setter for each row gives the cell its own integer type, which a common int64 would
        // hide. Read as signed, the word 65535 would be -1 and fit SMALLINT, and the cardinal
        // 4000000000 would be -294967296 and fit INTEGER.
        std::function<void(TQVLVariant&)> Set;
        const char16_t* Field;
        int64_t Expected;
        int32_t Code;
    } kinds[] = {{[](TQVLVariant& V) { V.SetAsShortint(-128); }, u"SM", -128, 0},
                 {[](TQVLVariant& V) { V.SetAsSmallint(-32768); }, u"SM", -32768, 0},
                 {[](TQVLVariant& V) { V.SetAsInteger(-70000); }, u"SM", 0, 50826},
                 {[](TQVLVariant& V) { V.SetAsInteger(INT32_MIN); }, u"L", INT32_MIN, 0},
                 {[](TQVLVariant& V) { V.SetAsByte(255); }, u"SM", 255, 0},
                 {[](TQVLVariant& V) { V.SetAsWord(65535); }, u"SM", 0, 50826},
                 {[](TQVLVariant& V) { V.SetAsWord(65535); }, u"I", 65535, 0},
                 {[](TQVLVariant& V) { V.SetAsCardinal(4000000000u); }, u"I", 0, 50826},
                 {[](TQVLVariant& V) { V.SetAsCardinal(4000000000u); }, u"L", 4000000000, 0},
                 {[](TQVLVariant& V) { V.SetAsInt64(INT64_MIN); }, u"L", INT64_MIN, 0}};
    // A setter can't be printed, so a failure is named by its index from 0: case 5 is the word
    // 65535 that SM refuses.
    for (size_t i = 0; i < std::size(kinds); ++i) {
        auto v = Cell();
        kinds[i].Set(*v);
        int32_t code = 0;
        try {
            AssignVariantToField(v.get(), F(kinds[i].Field));
        } catch (const EQVLException& e) {
            code = e.NativeError();
        }
        EXPECT_EQ(code, kinds[i].Code) << "case " << i;
        if (kinds[i].Code == 0)
            EXPECT_EQ(F(kinds[i].Field)->GetAsLargeInt(), kinds[i].Expected) << "case " << i;
    }
    auto big = Cell();
    // An int64 ends near 9.2e18, so no rounding helps here. The check asks only for some
    // exception, not for a type or code.
    big->SetAsDouble(1e30); // no integer at all: the field's own error
    EXPECT_ANY_THROW(AssignVariantToField(big.get(), F(u"I")));
    const char text[] = "clob";
    auto clob = Cell();
    // The length 4 leaves out the array's terminator, so the data carries no closing zero and its
    // size alone marks the end.
    clob->SetData(text, 4, bftClob);
    AssignVariantToField(clob.get(), F(u"S"));
    EXPECT_EQ(F(u"S")->GetAsString(), "clob");
}

TEST(FreeListObjects, FreesEveryItemAndLeavesTheListToTheCaller) {
    // Static because a local class can't use an automatic variable of the function around it.
    static int freed = 0;
    struct Item {
        ~Item() { ++freed; }
    };
    std::vector<Item*> none;
    FreeListObjects(none);
    // The null in the middle must be passed over without ending the walk: two destructor calls are
    // expected from three slots.
    std::vector<Item*> items{new Item, nullptr, new Item};
    FreeListObjects(items);
    EXPECT_EQ(freed, 2);
    // The vector keeps its length and its freed slot reads null, so the caller still owns a list
    // of three entries and can't reach the deleted object through the first.
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], nullptr);
}

} // namespace
} // namespace qvl
