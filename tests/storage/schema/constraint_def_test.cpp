/*
 * Checks how constraint definitions are saved, loaded and assigned. Each kind is saved and
 * compared byte for byte with a stream built by hand, then those bytes are loaded into another
 * object, in places one of a related kind with the same layout. Loading must replace what the
 * target held, and Assign must make an independent copy or refuse an object of another kind. The
 * last test feeds shortened and contradictory streams, which must fail with the field's own error
 * code before columns are created.
 */
#include "storage/schema/constraint_def.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/exception.h"
#include "storage/metadata_test_util.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::ByteWriter;
using testkit::NativeCodeOf;

TEST(ConstraintDefTest, KindsAndInitialObjectIds) {
    struct Case {
        // A factory function lets one table cover different classes through their common base
        // pointer, building each object only when its case runs.
        std::function<std::unique_ptr<TQVLConstraintDef>()> Make;
        TQVLConstraintType Type;
        int32_t ObjectID;
    };
    const Case cases[] = {
        {[] { return std::make_unique<TQVLConstraintDefNotNull>(); }, ctNotNull, 0},
        {[] { return std::make_unique<TQVLConstraintDefCheck>(); }, ctCheck, 0},
        {[] { return std::make_unique<TQVLConstraintDefUnique>(); }, ctUnique, -1},
        {[] { return std::make_unique<TQVLConstraintDefPrimary>(); }, ctPK, -1},
        {[] { return std::make_unique<TQVLConstraintDefForeignKeyAction>(); }, ctFKAction, -1},
        {[] { return std::make_unique<TQVLConstraintDefForeignKey>(); }, ctFK, -1},
    };
    // Column constraints (not null, check) start with object ID 0 and the others with -1. Saved
    // streams contain this ID, so a changed default would change their bytes.
    for (const Case& c : cases) {
        auto def = c.Make();
        EXPECT_EQ(def->FConstraintType, c.Type);
        EXPECT_EQ(def->FObjectID, c.ObjectID);
    }
}

TEST(ConstraintDefTest, NotNullAndCheckStreamForms) {
    TQVLConstraintDefNotNull notNull;
    notNull.SetName(u"N");
    notNull.FObjectID = 4;
    // For this kind SetNames sets the column name, which is separate from the constraint's own
    // name given by SetName.
    notNull.SetNames(u"Col");
    notNull.FColumnObjectID = 9;
    // After the head with name and object ID comes the column's object ID, and only then its name.
    const Bytes notNullBytes = ByteWriter().Head(u"N", 4).I32(9).Wide(u"Col").Get();
    EXPECT_EQ(testkit::SavedBytes(notNull), notNullBytes);
    TQVLConstraintDefNotNull loadedNotNull;
    testkit::LoadBytes(loadedNotNull, notNullBytes);
    EXPECT_EQ(loadedNotNull.FColumnName, u"Col");
    EXPECT_EQ(loadedNotNull.FColumnObjectID, 9);

    TQVLConstraintDefCheck check;
    check.SetName(u"C");
    check.SetNames(u"Age");
    check.FColumnObjectID = 2;
    // Only the lower bound is set, so one stream covers both a bound with a value and an empty
    // one.
    check.FMinValue->SetAsInteger(18);
    // The lower bound is a type byte, a zero byte, the length 4 and the value 18. The unset upper
    // bound is written as a null of unknown type, not left out.
    const Bytes checkBytes = ByteWriter()
                                 .Head(u"C", 0)
                                 .I32(2)
                                 .Wide(u"Age")
                                 .U8(bftSignedInt32)
                                 .U8(0)
                                 .I32(4)
                                 .I32(18)
                                 .NullValue(bftUnknown)
                                 .Get();
    EXPECT_EQ(testkit::SavedBytes(check), checkBytes);
    TQVLConstraintDefCheck loadedCheck;
    // The target starts with an upper bound of 5. The null in the stream must clear it, so loading
    // cannot skip empty values.
    loadedCheck.FMaxValue->SetAsInteger(5);
    testkit::LoadBytes(loadedCheck, checkBytes);
    EXPECT_EQ(loadedCheck.FMinValue->GetAsInteger(), 18);
    EXPECT_TRUE(loadedCheck.FMaxValue->GetIsNull());

    // Assign copies the bounds into cells of its own.
    TQVLConstraintDefCheck copy;
    copy.Assign(check);
    EXPECT_EQ(copy.FColumnName, u"Age");
    EXPECT_EQ(copy.FMinValue->GetAsInteger(), 18);
    // Different data pointers mean that a later change to one definition's bound cannot alter the
    // other's.
    EXPECT_NE(copy.FMinValue->GetPData(), check.FMinValue->GetPData());
    EXPECT_EQ(testkit::SavedBytes(copy), checkBytes);
}

TEST(ConstraintDefTest, UniqueAndPrimaryStreamForm) {
    TQVLConstraintDefPrimary pk;
    pk.SetName(u"PK");
    pk.FObjectID = 5;
    pk.FIndexName = u"IX";
    pk.FIndexObjectID = 6;
    // A column is given here as name then object ID, but the stream holds the ID first, then the
    // name, after a count of 2.
    pk.Columns = {{u"A", 1}, {u"BB", 2}};
    const Bytes expected = ByteWriter()
                               .Head(u"PK", 5)
                               .I32(6)
                               .Wide(u"IX")
                               .I32(2)
                               .I32(1)
                               .Wide(u"A")
                               .I32(2)
                               .Wide(u"BB")
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(pk), expected);
    // A unique constraint reads what a primary key wrote: the two share one layout, and the stream
    // does not record the kind.
    TQVLConstraintDefUnique loaded;
    // Three old entries against two in the stream: loading must replace the list, as appending
    // would give five.
    loaded.Columns = {{u"old", 1}, {u"old", 2}, {u"old", 3}};
    testkit::LoadBytes(loaded, expected);
    EXPECT_EQ(loaded.Columns, pk.Columns);
    EXPECT_EQ(loaded.FIndexName, u"IX");
    EXPECT_EQ(loaded.FIndexObjectID, 6);

    TQVLConstraintDefPrimary copy;
    copy.Assign(pk);
    EXPECT_EQ(testkit::SavedBytes(copy), expected);
}

TEST(ConstraintDefTest, ForeignKeyStreamForm) {
    TQVLConstraintDefForeignKey fk;
    fk.SetName(u"FK");
    fk.FObjectID = 8;
    fk.FReferencedTableName = u"Parent";
    fk.FReferencedTableObjectID = 30;
    fk.FReferencedFKName = u"Act";
    fk.FReferencedFKObjectID = 31;
    fk.FDeleteAction = cfkaCascade;
    fk.FUpdateAction = cfkaNoAction;
    fk.FMatchType = cfkmtFull;
    fk.Columns = {{u"P", 3}};
    // The order differs from the unique form: each referenced name comes before its object ID. The
    // two actions and the match type take one byte each, and the column list follows.
    const Bytes expected = ByteWriter()
                               .Head(u"FK", 8)
                               .Wide(u"Parent")
                               .I32(30)
                               .Wide(u"Act")
                               .I32(31)
                               .U8(cfkaCascade)
                               .U8(cfkaNoAction)
                               .U8(cfkmtFull)
                               .I32(1)
                               .I32(3)
                               .Wide(u"P")
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(fk), expected);
    TQVLConstraintDefForeignKeyAction action;
    testkit::LoadBytes(action, expected);
    // The bytes came from a foreign key, yet the target keeps its own kind, because loading does
    // not touch the constraint type.
    EXPECT_EQ(action.FConstraintType, ctFKAction);
    EXPECT_EQ(action.FReferencedFKName, u"Act");
    EXPECT_EQ(action.FDeleteAction, cfkaCascade);
    EXPECT_EQ(action.FMatchType, cfkmtFull);
    EXPECT_EQ(action.Columns, fk.Columns);

    TQVLConstraintDefForeignKey copy;
    copy.Assign(fk);
    EXPECT_EQ(copy.FConstraintType, ctFK);
    EXPECT_EQ(testkit::SavedBytes(copy), expected);
}

TEST(ConstraintDefTest, AssignRefusesAnotherKind) {
    TQVLConstraintDefNotNull notNull;
    notNull.SetName(u"N");
    TQVLConstraintDefCheck check;
    check.SetName(u"C");
    check.SetNames(u"X");
    // The refusal must come before anything is copied. The name and kind checked below would
    // otherwise show a half-assigned object.
    EXPECT_THROW(check.Assign(notNull), EInvalidCast);
    EXPECT_EQ(check.GetName(), u"C");
    EXPECT_EQ(check.FConstraintType, ctCheck);

    TQVLConstraintDefUnique unique;
    TQVLConstraintDefForeignKey fk;
    // The cast is tried in both directions, so neither kind passes as the other.
    EXPECT_THROW(unique.Assign(fk), EInvalidCast);
    EXPECT_THROW(fk.Assign(unique), EInvalidCast);
}

TEST(ConstraintDefTest, HostileStreams) {
    TQVLConstraintDefCheck check;
    check.SetNames(u"C");
    // A string bound adds content of variable length, so cuts can also fall inside the value's
    // data.
    check.FMaxValue->SetAsString("zz");
    // The helper gets a factory and not an object, so it can load into new targets instead of one
    // left over from an earlier failure.
    testkit::ExpectEveryCutFails(testkit::SavedBytes(check),
                                 [] { return std::make_unique<TQVLConstraintDefCheck>(); });
    TQVLConstraintDefUnique unique;
    unique.Columns = {{u"A", 1}, {u"B", 2}};
    testkit::ExpectEveryCutFails(testkit::SavedBytes(unique),
                                 [] { return std::make_unique<TQVLConstraintDefUnique>(); });
    TQVLConstraintDefForeignKey fk;
    fk.Columns = {{u"A", 1}};
    testkit::ExpectEveryCutFails(testkit::SavedBytes(fk),
                                 [] { return std::make_unique<TQVLConstraintDefForeignKey>(); });
    TQVLConstraintDefNotNull notNull;
    testkit::ExpectEveryCutFails(testkit::SavedBytes(notNull),
                                 [] { return std::make_unique<TQVLConstraintDefNotNull>(); });

    // Column counts the bytes left cannot hold are refused before any column is made.
    for (int32_t count : {-1, 2, 0x10000000, 0x7FFFFFFF}) {
        // Eight bytes follow the count, enough for one column with ID 1 and an empty name. A count
        // of 2 would need 16. For 0x10000000 the product with 8 is 2^31, which no longer fits a
        // signed 32-bit integer, so a check multiplying in that width could be fooled.
        SCOPED_TRACE(count);
        TQVLConstraintDefUnique u;
        auto s1 = testkit::StreamOf(
            ByteWriter().Head(u"", 0).I32(0).Wide(u"").I32(count).I32(1).I32(0).Get());
        EXPECT_EQ(NativeCodeOf([&] { u.LoadFromStream(*s1); }), 30309);
        // The empty list shows that the count was refused up front and not after some columns had
        // been read.
        EXPECT_TRUE(u.Columns.empty());

        TQVLConstraintDefForeignKey f;
        auto s2 = testkit::StreamOf(ByteWriter()
                                        .Head(u"", 0)
                                        .Wide(u"")
                                        .I32(0)
                                        .Wide(u"")
                                        .I32(0)
                                        .U8(0)
                                        .U8(0)
                                        .U8(0)
                                        .I32(count)
                                        .I32(1)
                                        .I32(0)
                                        .Get());
        // The same eight bytes and counts as above, but the foreign key reports a code of its own.
        EXPECT_EQ(NativeCodeOf([&] { f.LoadFromStream(*s2); }), 11404);
        EXPECT_TRUE(f.Columns.empty());
    }
    // Short fields name themselves.
    TQVLConstraintDefCheck c;
    // The column name announces two characters, but a single byte follows, so the failure must be
    // reported for the name.
    auto s3 = testkit::StreamOf(ByteWriter().Head(u"", 0).I32(1).I32(2).U8('x').Get());
    EXPECT_EQ(NativeCodeOf([&] { c.LoadFromStream(*s3); }), 10237);
    TQVLConstraintDefForeignKey f;
    // After the referenced table name only one of the four bytes of its object ID is left, and the
    // code is the one for that ID.
    auto s4 = testkit::StreamOf(ByteWriter().Head(u"", 0).Wide(u"T").U8(1).Get());
    EXPECT_EQ(NativeCodeOf([&] { f.LoadFromStream(*s4); }), 11400);
}

} // namespace
} // namespace qvl
