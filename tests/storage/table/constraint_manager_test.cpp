/*
 * Exercises a table's constraint manager: linking constraints to fields and indexes, checking
 * records, generating names, deriving constraints from indexes and foreign keys, and streaming.
 * Record checks run along one path: a list of Values becomes a raw record image, the cursor's
 * current record buffer is pointed at it, and the table data either raises a native error code or
 * lets the record be stored. Each test builds its own world, so no rows carry over between tests.
 * Within a test, stored rows and added constraints do accumulate, so the order of statements and
 * of table-driven cases matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "core/memory_stream.h"
#include "storage/table/constraint_manager.h"
#include "storage/table/constraint_test_world.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::ConstraintWorld;
using testkit::NativeCodeOf;
using testkit::WorldCursor;
using testkit::WorldTable;

TQVLFieldDef* AddField(TQVLFieldDefs& Defs, const char16_t* Name, TQVLAdvancedFieldType Type,
                       int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    return def;
}

// Builds a single-column index. The column count is set first because GetIndexColumn(0) needs a
// column to name.
TQVLIndexDef* AddIndex(TQVLIndexDefs& Defs, const char16_t* Name, const char16_t* Field,
                       bool Primary, bool Unique) {
    TQVLIndexDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetColumnCount(1);
    def->GetIndexColumn(0).SetFieldName(Field);
    def->FPrimary = Primary;
    def->FUnique = Unique;
    return def;
}

// A field value for a record: an integer, a text or NULL.
struct Value {
    // Image reads IsNull first, then Int, and falls back to Text. An empty Text with IsNull false
    // is therefore written as an empty string, not as NULL.
    std::optional<int32_t> Int;
    std::u16string Text;
    bool IsNull = false;
};
Value Int(int32_t v) {
    return {v, {}, false};
}
Value Text(std::u16string v) {
    return {std::nullopt, std::move(v), false};
}
const Value Null{std::nullopt, {}, true};

// A record image of the cursor's table, one value per field in order.
std::vector<uint8_t> Image(WorldCursor& Cursor, const std::vector<Value>& Values) {
    std::vector<uint8_t> record(static_cast<size_t>(Cursor.FRecordBufferSize), 0);
    // Every field starts out flagged NULL, and only supplied non-null values are written
    // afterwards. A list shorter than the field list leaves the remaining fields NULL: {Int(1),
    // Int(5), Int(1)} on T leaves S NULL.
    for (int32_t i = 0; i < Cursor.FFieldDefs.Count(); ++i)
        SetNullBit(record.data(), i, true);
    for (size_t i = 0; i < Values.size(); ++i) {
        if (Values[i].IsNull) continue;
        TQVLVariant v;
        if (Values[i].Int)
            v.SetAsInteger(*Values[i].Int);
        else
            v.SetAsWideString(Values[i].Text);
        // The value index doubles as the field number, so Values must follow field order and must
        // not be longer than the field list.
        Cursor.SetFieldValue(v, static_cast<int32_t>(i), true, record.data());
    }
    return record;
}

// Checks the new record as an insert through the table data, then stores it.
void Insert(WorldTable& Table, WorldCursor& Cursor, const std::vector<Value>& Values) {
    std::vector<uint8_t> record = Image(Cursor, Values);
    // The cursor's own buffer pointer is kept so that it can be put back once the local image is
    // no longer needed.
    uint8_t* saved = Cursor.FCurrentRecordBuffer;
    Cursor.FCurrentRecordBuffer = record.data();
    // Restores the pointer in a destructor, so it also happens when CheckConstraints throws. Being
    // declared after record, it runs before that vector is freed, and the cursor is never left
    // pointing at released memory.
    struct TRestore {
        WorldCursor& C;
        uint8_t* B;
        ~TRestore() { C.FCurrentRecordBuffer = B; }
    } restore{Cursor, saved};
    // An insert has no old image, hence nullptr, and passes {-1, 0} where the update test passes
    // the record ID {1, 0}. A throw here skips AddRecord, so a rejected row is never stored and
    // its keys stay free.
    Table.CheckConstraints(&Cursor, 1, record.data(), nullptr, true, {-1, 0}, false);
    TQVLRecordID id;
    Table.Records()->AddRecord(record.data(), id, 1);
}

// T: ID integer (primary index PK_T), A integer, B integer, S char(10), with a unique index
// U_B on B, A not null, A between 0 and 100, B at most 10, S at most "a" (case-sensitive).
struct CheckFixture {
    ConstraintWorld World;
    WorldTable* Table = nullptr;
    WorldCursor* Cursor = nullptr;

    CheckFixture() {
        TQVLFieldDefs fields;
        AddField(fields, u"ID", aftInteger);
        AddField(fields, u"A", aftInteger);
        AddField(fields, u"B", aftInteger);
        AddField(fields, u"S", aftChar, 10);
        TQVLIndexDefs indexes;
        AddIndex(indexes, u"PK_T", u"ID", true, true);
        AddIndex(indexes, u"U_B", u"B", false, true);
        TQVLConstraintDefs constraints;
        // The order of the Add calls fixes the positions tests use with GetDef: 0 primary key, 1
        // unique, 2 not null, 3 A_RANGE, 4 B_MAX, 5 S_MAX. Inserting a constraint in between would
        // make the static_casts in the tests pick the wrong type.
        TQVLConstraintDefPrimary* pk = constraints.AddPK();
        pk->SetName(u"PK_T");
        pk->FIndexName = u"PK_T";
        // Only the column name is given; the 0 is replaced by the field's object ID when the table
        // is created and its constraints are linked.
        pk->Columns = {{u"ID", 0}};
        TQVLConstraintDefUnique* unique = constraints.AddUnique();
        unique->SetName(u"U_B");
        unique->FIndexName = u"U_B";
        unique->Columns = {{u"B", 0}};
        // No name is set here on purpose of the naming test: creation has to supply $C_NotNull$A.
        constraints.AddNotNull()->SetNames(u"A");
        TQVLConstraintDefCheck* range = constraints.AddCheck();
        range->SetNames(u"A");
        range->SetName(u"A_RANGE");
        range->FMinValue->SetAsInteger(0);
        range->FMaxValue->SetAsInteger(100);
        // FMinValue is left unset, so there is no lower bound and B = -1000 passes.
        TQVLConstraintDefCheck* maxOnly = constraints.AddCheck();
        maxOnly->SetNames(u"B");
        maxOnly->SetName(u"B_MAX");
        maxOnly->FMaxValue->SetAsInteger(10);
        TQVLConstraintDefCheck* text = constraints.AddCheck();
        text->SetNames(u"S");
        text->SetName(u"S_MAX");
        text->FMaxValue->SetAsWideString(u"a");
        Table = &World.Create(u"T", fields, indexes, constraints);
        Cursor = &World.CursorOf(*Table);
    }
    // 0 when the insert passes, else the native code it raised.
    int32_t InsertCode(const std::vector<Value>& Values) {
        try {
            Insert(*Table, *Cursor, Values);
        } catch (const EQVLException& e) {
            // Only EQVLException is turned into a code; any other exception escapes and fails the
            // test.
            return e.NativeError();
        }
        return 0;
    }
};

TEST(ConstraintManager, CreatingATableLinksAndNamesItsConstraints) {
    CheckFixture f;
    const TQVLBaseConstraintManager& m = *f.Table->GetConstraintManager();
    EXPECT_FALSE(m.GetEmpty());
    const TQVLConstraintDefs& defs = m.GetConstraintDefs();
    const TQVLFieldDefs& fields = f.Table->GetFieldManager()->GetFieldDefs();
    const TQVLIndexDefs& indexes = f.Table->GetIndexManager()->GetIndexDefs();
    // The fixture supplied names alone, so matching object IDs here show that creating the table
    // resolved them.
    const auto* pk = static_cast<const TQVLConstraintDefPrimary*>(defs.GetDef(0));
    EXPECT_EQ(pk->FIndexObjectID, indexes.GetIndexDefByName(u"PK_T")->FObjectID);
    EXPECT_EQ(pk->Columns[0].ColumnObjectID, fields.GetFieldDefByName(u"ID")->FObjectID);
    const auto* notNull = static_cast<const TQVLConstraintDefNotNull*>(defs.GetDef(2));
    EXPECT_EQ(notNull->GetName(), u"$C_NotNull$A");
    EXPECT_EQ(notNull->FColumnObjectID, fields.GetFieldDefByName(u"A")->FObjectID);
    EXPECT_GT(notNull->FObjectID, 0);
}

TEST(ConstraintManager, ChecksEachKindWithItsCode) {
    CheckFixture f;
    // This row stays in the table, and the duplicate cases below collide with its ID 1 and its B
    // 1.
    EXPECT_EQ(f.InsertCode({Int(1), Int(5), Int(1), Text(u"a")}), 0);
    // A NULL primary key fails before any duplicate search.
    const int32_t searches = f.Table->Searches;
    EXPECT_EQ(f.InsertCode({Null, Int(5), Int(2)}), 30330);
    EXPECT_EQ(f.Table->Searches, searches);

    struct Case {
        const char* What;
        std::vector<Value> Values;
        int32_t Code;
    };
    // Cases run in order against one table, and those expecting 0 store their row. Once {2, 5, 10}
    // is in, ID 2 is taken, so later cases move on to 3, 4 and 5. The rejected "A" row leaves ID 5
    // free for the case after it. By plain character codes "A" (65) would come before "a" (97) and
    // pass, so the expected 30030 depends on a linguistic ordering.
    const Case cases[] = {
        {"duplicate primary key", {Int(1), Int(5), Int(2)}, 30319},
        {"duplicate unique key", {Int(2), Int(5), Int(1)}, 30320},
        {"not null", {Int(2), Null, Int(2)}, 30026},
        {"below the minimum", {Int(2), Int(-1), Int(2)}, 30029},
        {"above the maximum", {Int(2), Int(101), Int(2)}, 30030},
        {"maximum only, above", {Int(2), Int(5), Int(11)}, 30030},
        {"maximum only, at it", {Int(2), Int(5), Int(10)}, 0},
        {"maximum only, far below", {Int(3), Int(5), Int(-1000)}, 0},
        {"maximum only, NULL", {Int(4), Int(5), Null}, 0},
        // The text check is case-sensitive: "A" sorts after "a".
        {"text, upper case above a lower-case maximum",
         {Int(5), Int(5), Int(-1), Text(u"A")},
         30030},
        {"text, equal", {Int(5), Int(5), Int(-2), Text(u"a")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(f.InsertCode(c.Values), c.Code);
    }
    // ID 9 and B 9 are unused and B is within its limit, so A = 101 is the sole violation. The
    // message must carry the constraint name, the field name and the limit as text.
    auto e = CatchNative([&] { Insert(*f.Table, *f.Cursor, {Int(9), Int(101), Int(9)}); });
    ASSERT_TRUE(e);
    EXPECT_NE(std::string(e->what()).find("Constraint 'A_RANGE' violated. Value in field 'A' "
                                          "cannot be greater then '100'"),
              std::string::npos);
}

TEST(ConstraintManager, UpdatesSearchOnlyForChangedKeys) {
    CheckFixture f;
    Insert(*f.Table, *f.Cursor, {Int(1), Int(5), Int(1)});
    Insert(*f.Table, *f.Cursor, {Int(2), Int(5), Int(2)});
    // The three images describe row 1: as stored, with only the non-key A changed from 5 to 6, and
    // with B also changed from 1 to 2, which row 2 already holds.
    std::vector<uint8_t> old = Image(*f.Cursor, {Int(1), Int(5), Int(1)});
    std::vector<uint8_t> same = Image(*f.Cursor, {Int(1), Int(6), Int(1)});
    std::vector<uint8_t> clash = Image(*f.Cursor, {Int(1), Int(6), Int(2)});
    uint8_t* own = f.Cursor->FCurrentRecordBuffer;
    f.Cursor->FCurrentRecordBuffer = same.data();
    const int32_t searches = f.Table->Searches;
    // ID and B are equal in the old and new images, so neither the primary nor the unique key may
    // trigger a search, and the counter has to stay put.
    f.Table->CheckConstraints(f.Cursor, 1, same.data(), old.data(), false, {1, 0}, false);
    EXPECT_EQ(f.Table->Searches, searches);
    f.Cursor->FCurrentRecordBuffer = clash.data();
    EXPECT_EQ(
        NativeCodeOf([&] {
            f.Table->CheckConstraints(f.Cursor, 1, clash.data(), old.data(), false, {1, 0}, false);
        }),
        30320);
    // The image vectors are destroyed before the fixture, so the cursor gets its own buffer back
    // first.
    f.Cursor->FCurrentRecordBuffer = own;
}

TEST(ConstraintManager, NullsInUniqueKeysAreEqual) {
    CheckFixture f;
    // B is NULL in both rows. The second row has a new ID, so its rejection can come only from the
    // unique index treating two NULLs as duplicates.
    Insert(*f.Table, *f.Cursor, {Int(1), Int(5), Null});
    EXPECT_EQ(f.InsertCode({Int(2), Int(5), Null}), 30320);
}

TEST(ConstraintManager, AColumnWhoseFieldIsGoneFailsWithTheKindsCode) {
    CheckFixture f;
    TQVLConstraintDefs& defs = f.Table->GetConstraintManager()->GetConstraintDefs();
    // The table is empty and these values satisfy every constraint, so a failure can come only
    // from a column ID that no longer resolves.
    std::vector<uint8_t> record = Image(*f.Cursor, {Int(1), Int(5), Int(1)});
    auto check = [&] {
        f.Table->CheckConstraints(f.Cursor, 1, record.data(), nullptr, true, {-1, 0}, false);
    };
    // Constraints are broken from the back of the list to the front, and earlier damage is left in
    // place. Each new code therefore also shows that the broken constraint nearer the front is
    // reported first: 30024 from position 2 wins over 30028 from position 5.
    static_cast<TQVLConstraintDefCheck*>(defs.GetDef(5))->FColumnObjectID = 9999;
    EXPECT_EQ(NativeCodeOf(check), 30028);
    static_cast<TQVLConstraintDefNotNull*>(defs.GetDef(2))->FColumnObjectID = 9999;
    EXPECT_EQ(NativeCodeOf(check), 30024);
    static_cast<TQVLConstraintDefPrimary*>(defs.GetDef(0))->Columns[0].ColumnObjectID = 9999;
    EXPECT_EQ(NativeCodeOf(check), 30329);
}

TEST(ConstraintManager, LinkingRefusesMissingIndexesAndFields) {
    CheckFixture f;
    TQVLBaseConstraintManager& m = *f.Table->GetConstraintManager();
    struct Case {
        const char* What;
        std::function<std::unique_ptr<TQVLConstraintDef>()> Make;
        int32_t Code;
    };
    // Returns the unique type for both kinds, which works because the primary key definition
    // derives from it; the object's real type still decides which codes LinkObjectId raises.
    auto unique = [](bool Primary, const char16_t* Index, const char16_t* Field) {
        std::unique_ptr<TQVLConstraintDefUnique> def;
        if (Primary)
            def = std::make_unique<TQVLConstraintDefPrimary>();
        else
            def = std::make_unique<TQVLConstraintDefUnique>();
        def->FIndexName = Index;
        def->Columns = {{Field, 0}};
        return def;
    };
    // Each definition has one unresolvable name. In the primary field case the index is spelled
    // pk_t, which still matches PK_T, so linking gets past the index and fails on the field with
    // 30331 instead of 30325.
    const Case cases[] = {
        {"primary index", [&] { return unique(true, u"NONE", u"ID"); }, 30325},
        {"primary field", [&] { return unique(true, u"pk_t", u"NONE"); }, 30331},
        {"unique index", [&] { return unique(false, u"NONE", u"B"); }, 30326},
        {"unique field", [&] { return unique(false, u"U_B", u"NONE"); }, 30332},
        {"foreign key field",
         [] {
             auto fk = std::make_unique<TQVLConstraintDefForeignKey>();
             fk->Columns = {{u"NONE", 0}};
             return std::unique_ptr<TQVLConstraintDef>(std::move(fk));
         },
         11419},
        {"not null field",
         [] {
             auto def = std::make_unique<TQVLConstraintDefNotNull>();
             def->SetNames(u"NONE");
             return std::unique_ptr<TQVLConstraintDef>(std::move(def));
         },
         30027},
        {"check field",
         [] {
             auto def = std::make_unique<TQVLConstraintDefCheck>();
             def->SetNames(u"NONE");
             return std::unique_ptr<TQVLConstraintDef>(std::move(def));
         },
         30027},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::unique_ptr<TQVLConstraintDef> def = c.Make();
        EXPECT_EQ(NativeCodeOf([&] { m.LinkObjectId(*def); }), c.Code);
    }
    // Names are found without case.
    auto ok = unique(false, u"u_b", u"b");
    m.LinkObjectId(*ok);
    EXPECT_EQ(ok->Columns[0].ColumnObjectID,
              f.Table->GetFieldManager()->GetFieldDefs().GetFieldDefByName(u"B")->FObjectID);
}

TEST(ConstraintManager, AutomaticNames) {
    CheckFixture f;
    TQVLBaseConstraintManager& m = *f.Table->GetConstraintManager();
    TQVLConstraintDefs& defs = m.GetConstraintDefs();
    // The fixture already holds six constraints, so the additions land at positions 6, 7 and 8.
    const int32_t first = defs.Count();
    defs.AddNotNull()->SetNames(u"A");
    defs.AddCheck()->SetNames(u"B");
    defs.AddFK();
    m.FillConstraintAutoNames();
    // The fixture's own not null constraint already uses $C_NotNull$A, so this one needs a suffix.
    // That base name is 12 characters long, and everything from position 12 on must be digits.
    const WideString again = defs.GetDef(first)->GetName();
    EXPECT_EQ(again.rfind(u"$C_NotNull$A", 0), 0u);
    EXPECT_GT(again.size(), std::u16string(u"$C_NotNull$A").size());
    EXPECT_EQ(again.find_first_not_of(u"0123456789", 12), std::u16string::npos);
    // The fixture's check on B is called B_MAX, so the automatic name is free and gets no suffix.
    EXPECT_EQ(defs.GetDef(first + 1)->GetName(), u"$C_Check$B");
    EXPECT_EQ(defs.GetDef(first + 2)->GetName().rfind(u"FOREIGN_KEY_", 0), 0u);

    // A unique constraint gets no generated name; leaving it unnamed raises 30038.
    defs.AddUnique();
    EXPECT_EQ(NativeCodeOf([&] { m.FillConstraintAutoNames(); }), 30038);
}

TEST(ConstraintManager, ConstraintsFollowTheirIndexes) {
    ConstraintWorld world;
    TQVLFieldDefs fields;
    AddField(fields, u"ID", aftInteger);
    TQVLIndexDefs indexes;
    AddIndex(indexes, u"PK", u"ID", true, true);
    AddIndex(indexes, u"PLAIN", u"ID", false, false);
    TQVLConstraintDefs none;
    WorldTable& t = world.Create(u"T", fields, indexes, none);
    TQVLBaseConstraintManager& m = *t.GetConstraintManager();
    EXPECT_TRUE(m.GetEmpty());

    // The table's stored definitions are used, not the local ones, because the constraint is tied
    // to its index by the stored object ID.
    const TQVLIndexDefs& stored = t.GetIndexManager()->GetIndexDefs();
    // An index that is neither primary nor unique implies no constraint, so the manager stays
    // empty.
    m.AddConstraintFromIndex(*stored.GetIndexDef(1));
    EXPECT_TRUE(m.GetEmpty());
    m.AddConstraintFromIndex(*stored.GetIndexDef(0));
    EXPECT_FALSE(m.GetEmpty());
    ASSERT_EQ(m.GetConstraintDefs().Count(), 1);
    const auto* pk = static_cast<const TQVLConstraintDefPrimary*>(m.GetConstraintDefs().GetDef(0));
    EXPECT_EQ(pk->FConstraintType, ctPK);
    EXPECT_EQ(pk->GetName(), u"PK");
    EXPECT_EQ(pk->FIndexObjectID, stored.GetIndexDef(0)->FObjectID);
    EXPECT_EQ(pk->Columns[0].ColumnObjectID,
              t.GetFieldManager()->GetFieldDefs().GetDef(0)->FObjectID);
    EXPECT_GT(pk->FObjectID, 0);

    // An index the table does not know adds nothing.
    TQVLIndexDef stray;
    stray.SetName(u"STRAY");
    stray.FUnique = true;
    EXPECT_EQ(NativeCodeOf([&] { m.AddConstraintFromIndex(stray); }), 30326);
    EXPECT_EQ(m.GetConstraintDefs().Count(), 1);

    // No constraint refers to the plain index, so removing by its ID changes nothing; the primary
    // index's ID then removes the one that does.
    m.DeleteConstraintForIndexID(stored.GetIndexDef(1)->FObjectID);
    EXPECT_EQ(m.GetConstraintDefs().Count(), 1);
    m.DeleteConstraintForIndexID(stored.GetIndexDef(0)->FObjectID);
    EXPECT_TRUE(m.GetEmpty());

    // Inserts are checked once the table has a constraint again.
    m.AddConstraintFromIndex(*stored.GetIndexDef(0));
    WorldCursor& c = world.CursorOf(t);
    EXPECT_EQ(NativeCodeOf([&] { Insert(t, c, {Null}); }), 30330);
}

TEST(ConstraintManager, ActionNamesFollowTheForeignKey) {
    ConstraintWorld world;
    TQVLFieldDefs fields;
    AddField(fields, u"ID", aftInteger);
    TQVLIndexDefs indexes;
    TQVLConstraintDefs none;
    WorldTable& t = world.Create(u"P", fields, indexes, none);
    TQVLBaseConstraintManager& m = *t.GetConstraintManager();

    // The key is filled in by hand and never added to the manager, so the action's values can only
    // come from this object. The non-ASCII letter shows that names survive as wide text.
    TQVLConstraintDefForeignKey fk;
    fk.SetName(u"X\u0416");
    fk.FObjectID = 77;
    fk.Columns = {{u"R", 5}};
    fk.FDeleteAction = cfkaCascade;
    fk.FUpdateAction = cfkaSetNull;
    fk.FMatchType = cfkmtFull;
    // No table C exists in this world; its name and the ID -1 are recorded as given.
    TQVLConstraintDefForeignKeyAction* a = m.AddForeignKeyAction(fk, u"C", -1);
    EXPECT_EQ(a->GetName(), u"X\u0416_Action");
    EXPECT_EQ(a->FReferencedTableName, u"C");
    EXPECT_EQ(a->FReferencedTableObjectID, -1);
    EXPECT_EQ(a->FReferencedFKName, u"X\u0416");
    EXPECT_EQ(a->FReferencedFKObjectID, 77);
    EXPECT_EQ(a->Columns, fk.Columns);
    EXPECT_EQ(a->FDeleteAction, cfkaCascade);
    EXPECT_EQ(a->FUpdateAction, cfkaSetNull);
    EXPECT_EQ(a->FMatchType, cfkmtFull);
    EXPECT_FALSE(m.GetEmpty());
    EXPECT_TRUE(m.GetConstraintDefs().GetForeignKeysActionsExists());

    // The plain _Action name is now taken, so a second action for the same key gets a further
    // suffix. Since a is read again afterwards, definitions must keep their address while the list
    // grows.
    TQVLConstraintDefForeignKeyAction* b = m.AddForeignKeyAction(fk, u"C", -1);
    EXPECT_EQ(b->GetName().rfind(u"X\u0416_Action_", 0), 0u);
    EXPECT_NE(b->GetName(), a->GetName());
}

TEST(ConstraintManager, StreamRoundTripKeepsEmptyInStep) {
    CheckFixture f;
    TQVLMemoryStream stream;
    f.Table->GetConstraintManager()->SaveToStream(stream);
    TQVLBaseConstraintManager copy(f.Table);
    // Saving leaves the position at the end of the data, so it is rewound before loading.
    stream.SetPosition(0);
    copy.LoadFromStream(stream);
    EXPECT_FALSE(copy.GetEmpty());
    EXPECT_EQ(copy.GetConstraintDefs().Count(), 6);
    EXPECT_EQ(copy.GetConstraintDefs().GetDef(5)->GetName(), u"S_MAX");

    TQVLMemoryStream empty;
    TQVLConstraintDefs none;
    none.SaveToStream(empty);
    empty.SetPosition(0);
    // Loading into a manager that already holds six constraints must replace them, not append, and
    // must turn the empty state back on.
    copy.LoadFromStream(empty);
    EXPECT_TRUE(copy.GetEmpty());
}

} // namespace
} // namespace qvl
