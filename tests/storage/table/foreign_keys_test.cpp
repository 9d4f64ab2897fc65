/*
 * Exercises definition checks, foreign-key enforcement and referential actions of the table engine
 * against tables held in a ConstraintWorld. The Add helpers fill definition collections, the world
 * creates tables from them, and the tests compare native error codes, stored rows and the
 * definitions left behind. Insert runs the constraint check before it stores a record, while
 * DeleteWhere and UpdateWhere narrow a table's cursor with a temporary filter and then run the
 * bulk operation. A foreign key has a counterpart action definition on the referenced table, so
 * many tests look at both tables. Parents must exist before checked children are inserted, and
 * each test builds its own world.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "storage/table/constraint_test_world.h"

namespace qvl {
namespace {

using testkit::ConstraintWorld;
using testkit::NativeCodeOf;
using testkit::PredicateExpression;
using testkit::WorldCursor;
using testkit::WorldTable;

using TInt = std::optional<int32_t>;
// Lets row literals mix numbers and nulls, as in {3, Null}.
constexpr TInt Null = std::nullopt;

// The returned definition already belongs to Defs; callers use the pointer to go on and set a
// default value or a BLOB block size.
TQVLFieldDef* AddField(TQVLFieldDefs& Defs, const char16_t* Name,
                       TQVLAdvancedFieldType Type = aftInteger, int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    return def;
}

// The index is both primary and unique. A caller that needs a second index without a second
// primary one clears FPrimary on the result.
TQVLIndexDef* AddPrimary(TQVLIndexDefs& Defs, const char16_t* Name,
                         std::vector<const char16_t*> Fields) {
    TQVLIndexDef* def = Defs.AddCreated();
    def->SetName(Name);
    // The column count has to be set first, because the loop then addresses existing columns by
    // position.
    def->SetColumnCount(static_cast<int32_t>(Fields.size()));
    for (size_t i = 0; i < Fields.size(); ++i)
        def->GetIndexColumn(static_cast<int32_t>(i)).SetFieldName(Fields[i]);
    def->FPrimary = true;
    def->FUnique = true;
    return def;
}

// Index serves as both the constraint's name and the name of the index behind it, so it must equal
// the name given to AddPrimary.
TQVLConstraintDefPrimary* AddPK(TQVLConstraintDefs& Defs, const char16_t* Index,
                                std::vector<const char16_t*> Fields) {
    TQVLConstraintDefPrimary* pk = Defs.AddPK();
    pk->SetName(Index);
    pk->FIndexName = Index;
    for (const char16_t* f : Fields)
        pk->Columns.push_back({f, 0});
    return pk;
}

// Fields are the columns of the referencing table. The referenced columns are not listed: they are
// the primary key of Table, so the tests expect errors when that key is missing or has another
// number of columns.
TQVLConstraintDefForeignKey* AddFK(TQVLConstraintDefs& Defs, const char16_t* Name,
                                   const char16_t* Table, std::vector<const char16_t*> Fields,
                                   TQVLConstraintForeignKeyAction OnDelete = cfkaDefault,
                                   TQVLConstraintForeignKeyAction OnUpdate = cfkaDefault,
                                   TQVLConstraintForeignKeyMatchType Match = cfkmtDefault) {
    TQVLConstraintDefForeignKey* fk = Defs.AddFK();
    fk->SetName(Name);
    fk->FReferencedTableName = Table;
    for (const char16_t* f : Fields)
        fk->Columns.push_back({f, 0});
    fk->FDeleteAction = OnDelete;
    fk->FUpdateAction = OnUpdate;
    fk->FMatchType = Match;
    return fk;
}

// 0 when F passes, else the native code it raised.
template <typename F> int32_t CodeOf(F&& f) {
    // Only EQVLException becomes a code; an exception of another type passes through to the
    // caller.
    try {
        f();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// Record helpers over integer fields.
std::vector<uint8_t> Image(WorldCursor& Cursor, const std::vector<TInt>& Values) {
    std::vector<uint8_t> record(static_cast<size_t>(Cursor.FRecordBufferSize), 0);
    // Every field starts as null, so an empty value, or a field past the end of Values, stays null
    // without further work.
    for (int32_t i = 0; i < Cursor.FFieldDefs.Count(); ++i)
        SetNullBit(record.data(), i, true);
    for (size_t i = 0; i < Values.size(); ++i) {
        if (!Values[i]) continue;
        TQVLVariant v;
        v.SetAsInteger(*Values[i]);
        Cursor.SetFieldValue(v, static_cast<int32_t>(i), true, record.data());
    }
    return record;
}

// Checks the record and then stores it. When the check throws, AddRecord is not reached and the
// table keeps its old contents, which lets tests count records after a refusal.
void Insert(WorldTable& Table, WorldCursor& Cursor, const std::vector<TInt>& Values,
            bool SkipFKCheck = false) {
    std::vector<uint8_t> record = Image(Cursor, Values);
    // The cursor's current record is pointed at the local image for the duration of the check, and
    // the old pointer is kept for restoring.
    uint8_t* saved = Cursor.FCurrentRecordBuffer;
    Cursor.FCurrentRecordBuffer = record.data();
    // Restores the pointer on the throwing path too. Without it a refused insert would leave the
    // cursor pointing into a vector that has been destroyed.
    struct TRestore {
        WorldCursor& C;
        uint8_t* B;
        ~TRestore() { C.FCurrentRecordBuffer = B; }
    } restore{Cursor, saved};
    Table.CheckConstraints(&Cursor, 1, record.data(), nullptr, true, {-1, 0}, SkipFKCheck);
    TQVLRecordID id;
    Table.Records()->AddRecord(record.data(), id, 1);
}

// Reads one integer field of a stored record. The null bit is tested first, since the bytes of a
// null field carry no value.
TInt FieldOf(const WorldTable& Table, const std::vector<uint8_t>& Image, int32_t Field) {
    if (IsNullBitSet(Image.data(), Field)) return Null;
    int32_t v;
    // Copying the four bytes avoids an unaligned read, as a field's memory offset need not be a
    // multiple of four.
    std::memcpy(
        &v, Image.data() + Table.GetFieldManager()->GetFieldDefs().GetDef(Field)->FMemoryOffset, 4);
    return v;
}

// Every record's values, in record order.
std::vector<std::vector<TInt>> Rows(WorldTable& Table) {
    std::vector<std::vector<TInt>> rows;
    const int32_t n = Table.GetFieldManager()->GetFieldDefs().Count();
    for (const auto& [id, image] : Table.Records()->Images) {
        rows.emplace_back();
        for (int32_t f = 0; f < n; ++f)
            rows.back().push_back(FieldOf(Table, image, f));
    }
    return rows;
}

// The cursor shows the records whose field Field equals Value while F runs.
template <typename F>
void WithSelection(WorldTable& Table, WorldCursor& Cursor, int32_t Field, int32_t Value, F&& f) {
    // A null field never matches, whatever bytes it holds, because the null bit is part of the
    // condition.
    PredicateExpression filter([&](const uint8_t* Record) {
        const int32_t offset = Table.GetFieldManager()->GetFieldDefs().GetDef(Field)->FMemoryOffset;
        int32_t v;
        std::memcpy(&v, Record + offset, 4);
        return !IsNullBitSet(Record, Field) && v == Value;
    });
    Cursor.SetSQLFilter(&filter);
    // The cursor holds the address of a local filter, so it must be detached before that filter
    // dies. This guard is declared after the filter and is therefore destroyed first, also when F
    // throws, which the refused deletes and updates rely on.
    struct TClear {
        WorldCursor& C;
        ~TClear() {
            C.SetSQLFilter(nullptr);
            C.FRecordBitmap->SetActive(false);
        }
    } clear{Cursor};
    // The visible set is built from the filter, so this has to follow SetSQLFilter and precede F.
    Table.BuildVisibleRecords(&Cursor);
    f();
}

// Field is a position, not a name: DeleteWhere(P, 0, 1, World) deletes the records of P whose ID
// is 1. A refused delete throws out of here, so callers that expect one wrap the call in CodeOf.
void DeleteWhere(WorldTable& Table, int32_t Field, int32_t Value, ConstraintWorld& World) {
    WorldCursor& c = World.CursorOf(Table);
    WithSelection(Table, c, Field, Value, [&] { c.DeleteVisibleRecords(); });
}

// Records are selected by field position, but the field to change is given by name. The two may
// differ: selecting on ID while setting NAME leaves the key untouched.
void UpdateWhere(WorldTable& Table, int32_t Field, int32_t Value, const WideString& Name,
                 TInt NewValue, ConstraintWorld& World) {
    WorldCursor& c = World.CursorOf(Table);
    TQVLVariant v;
    if (NewValue)
        v.SetAsInteger(*NewValue);
    else
        v.SetNull(bftSignedInt32);
    WithSelection(Table, c, Field, Value, [&] { c.UpdateVisibleRecords({Name}, {&v}, false); });
}

// P (ID primary, NAME) and C (ID primary, PID referencing P with the given actions).
struct ParentChild {
    ConstraintWorld World;
    WorldTable* P = nullptr;
    WorldTable* C = nullptr;

    // P has to be created first, because creating C looks up P's primary key and adds the matching
    // action definition to P.
    explicit ParentChild(TQVLConstraintForeignKeyAction OnDelete = cfkaDefault,
                         TQVLConstraintForeignKeyAction OnUpdate = cfkaDefault) {
        {
            TQVLFieldDefs fields;
            AddField(fields, u"ID");
            AddField(fields, u"NAME");
            TQVLIndexDefs indexes;
            AddPrimary(indexes, u"PK_P", {u"ID"});
            TQVLConstraintDefs constraints;
            AddPK(constraints, u"PK_P", {u"ID"});
            P = &World.Create(u"P", fields, indexes, constraints);
        }
        TQVLFieldDefs fields;
        AddField(fields, u"ID");
        // The default of 0 is what the set-default action writes into PID; Fill supplies a parent
        // with ID 0 for it.
        AddField(fields, u"PID")->FDefaultValue->SetAsInteger(0);
        TQVLIndexDefs indexes;
        AddPrimary(indexes, u"PK_C", {u"ID"});
        TQVLConstraintDefs constraints;
        AddPK(constraints, u"PK_C", {u"ID"});
        // The table name is given in lower case on purpose of coverage: the reference must reach P
        // regardless of case.
        AddFK(constraints, u"FK_C", u"p", {u"PID"}, OnDelete, OnUpdate);
        C = &World.Create(u"C", fields, indexes, constraints);
    }
    WorldCursor& PC() { return World.CursorOf(*P); }
    WorldCursor& CC() { return World.CursorOf(*C); }
    // Parents go in first because the child inserts are checked. P gets (0, 0), (1, 10) and (2,
    // 20); children 100 and 101 reference parent 1, child 102 references parent 2, and parent 0
    // has no children.
    void Fill() {
        for (int32_t id : {0, 1, 2})
            Insert(*P, PC(), {id, 10 * id});
        Insert(*C, CC(), {100, 1});
        Insert(*C, CC(), {101, 1});
        Insert(*C, CC(), {102, 2});
    }
    // Field 1 of C is PID, so the result lists the parent of each remaining child in record order:
    // {1, 1, 2} right after Fill.
    std::vector<TInt> ChildPIDs() {
        std::vector<TInt> pids;
        for (const auto& row : Rows(*C))
            pids.push_back(row[1]);
        return pids;
    }
};

// Returns nullptr for an unknown name. Callers downcast the result with static_cast, so the name
// must belong to a constraint of the kind they cast to.
const TQVLConstraintDef* Find(TQVLTableData& Table, const WideString& Name) {
    const TQVLConstraintDefs& defs = Table.GetConstraintManager()->GetConstraintDefs();
    const int32_t no = defs.GetDefNumberByName(Name);
    return no < 0 ? nullptr : defs.GetDef(no);
}

// ---- Definition checks ------------------------------------------------------------------------

TEST(DefinitionChecks, FieldsIndexesAndConstraintNames) {
    ConstraintWorld world;
    // The table is only a receiver for the validation calls; the definitions under test are local
    // to each case and are not stored in it.
    testkit::WorldTable t(&world.Db, &world.Pages);
    t.SetTableName(u"T");
    struct Case {
        const char* What;
        std::function<void()> Run;
        int32_t Code;
    };
    const Case cases[] = {
        {"no fields",
         [&] {
             TQVLFieldDefs f;
             t.ValidateFieldDefs(f);
         },
         11429},
        {"unnamed field",
         [&] {
             TQVLFieldDefs f;
             AddField(f, u"");
             t.ValidateFieldDefs(f);
         },
         11432},
        {"names differing in case",
         [&] {
             TQVLFieldDefs f;
             AddField(f, u"Name");
             AddField(f, u"NAME");
             t.ValidateFieldDefs(f);
         },
         11430},
        {"default longer than its field",
         [&] {
             TQVLFieldDefs f;
             // Four characters against a size of 3 are refused; the next case gives the same text
             // a size of 4 and passes.
             AddField(f, u"S", aftString, 3)->FDefaultValue->SetAsWideString(u"four");
             t.ValidateFieldDefs(f);
         },
         11435},
        {"default that fits",
         [&] {
             TQVLFieldDefs f;
             AddField(f, u"S", aftWideString, 4)->FDefaultValue->SetAsWideString(u"four");
             t.ValidateFieldDefs(f);
         },
         0},
        {"unnamed index",
         [&] {
             TQVLIndexDefs i;
             AddPrimary(i, u"", {u"A"});
             t.ValidateIndexDefs(i);
         },
         11433},
        {"index without columns",
         [&] {
             TQVLIndexDefs i;
             // Only the name is set, so the index has a column count of zero.
             i.AddCreated()->SetName(u"I");
             t.ValidateIndexDefs(i);
         },
         11434},
        {"duplicate index",
         [&] {
             TQVLIndexDefs i;
             AddPrimary(i, u"I", {u"A"})->FPrimary = false;
             AddPrimary(i, u"i", {u"A"});
             t.ValidateIndexDefs(i);
         },
         11428},
        {"two primary indexes",
         [&] {
             TQVLIndexDefs i;
             AddPrimary(i, u"I1", {u"A"});
             AddPrimary(i, u"I2", {u"B"});
             t.ValidateIndexDefs(i);
         },
         11427},
        {"duplicate constraint",
         [&] {
             TQVLConstraintDefs c;
             // The two constraints are of different kinds, which shows that all kinds share one
             // set of names, compared without case.
             c.AddNotNull()->SetName(u"X");
             c.AddCheck()->SetName(u"x");
             t.ValidateConstraintDefs(c);
         },
         11431},
        {"unnamed constraints",
         [&] {
             TQVLConstraintDefs c;
             // Two empty names do not count as duplicates, although an unnamed field or index is
             // refused.
             c.AddNotNull();
             c.AddCheck();
             t.ValidateConstraintDefs(c);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(CodeOf(c.Run), c.Code);
    }
    try {
        TQVLFieldDefs f;
        AddField(f, u"Name");
        AddField(f, u"name");
        t.ValidateFieldDefs(f);
    } catch (const EQVLException& e) {
        // The message gives the name in upper case, whichever spelling the definitions used.
        EXPECT_NE(std::string(e.what()).find("Duplicate field name 'NAME'"), std::string::npos);
    }
}

// ---- Creating tables with foreign keys ----------------------------------------------------------

TEST(ForeignKeys, CreatingATableAddsTheActionToTheReferencedTable) {
    ParentChild w;
    const auto* fk = static_cast<const TQVLConstraintDefForeignKey*>(Find(*w.C, u"FK_C"));
    ASSERT_NE(fk, nullptr);
    // The action is named after the foreign key with _Action appended. The checks below follow the
    // link both ways: each side holds the name and the object ID of the other.
    const auto* action =
        static_cast<const TQVLConstraintDefForeignKeyAction*>(Find(*w.P, u"FK_C_Action"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->FConstraintType, ctFKAction);
    EXPECT_EQ(action->FReferencedTableName, u"C");
    // The action carries the name of C while the table ID stays -1; the renaming test below
    // expects that name to follow the table.
    EXPECT_EQ(action->FReferencedTableObjectID, -1);
    EXPECT_EQ(action->FReferencedFKName, u"FK_C");
    EXPECT_EQ(action->FReferencedFKObjectID, fk->FObjectID);
    EXPECT_EQ(fk->FReferencedFKName, u"FK_C_Action");
    EXPECT_EQ(fk->FReferencedFKObjectID, action->FObjectID);
    EXPECT_EQ(w.P->GetLastTableOperation(), ltoAddForeignKey);
    // One exclusive read-only private cursor on P, closed again.
    ASSERT_EQ(w.World.Requests.size(), 1u);
    EXPECT_TRUE(w.World.Requests[0].Exclusive);
    EXPECT_TRUE(w.World.Requests[0].ReadOnly);
    EXPECT_FALSE(w.World.Requests[0].SkipTableExistsCheck);
    // What remains in the list is the cursor the world itself keeps on P.
    EXPECT_EQ(w.P->GetCursorList().size(), 1u);
}

TEST(ForeignKeys, InvalidDefinitionsAreRefusedAndLeaveNoAction) {
    struct Case {
        const char* What;
        std::function<void(TQVLFieldDefs&, TQVLConstraintDefs&)> Define;
        int32_t Code;
    };
    const Case cases[] = {
        {"no primary key",
         [](TQVLFieldDefs&, TQVLConstraintDefs& c) { AddFK(c, u"F", u"NOPK", {u"PID"}); }, 11442},
        {"column counts differ",
         [](TQVLFieldDefs&, TQVLConstraintDefs& c) {
             // P's primary key has one column, so two referencing columns cannot be paired with
             // it.
             AddFK(c, u"F", u"P", {u"PID", u"ID"});
         },
         11443},
        {"field missing",
         [](TQVLFieldDefs&, TQVLConstraintDefs& c) {
             AddFK(c, u"F", u"P", {u"PID"});
             // Replaces the column of the definition just added with one that D does not have.
             static_cast<TQVLConstraintDefForeignKey*>(c.GetDef(c.Count() - 1))->Columns[0] = {
                 u"NONE", 0};
         },
         11419},
        {"types that cannot meet",
         [](TQVLFieldDefs& f, TQVLConstraintDefs& c) {
             // A BLOB column is set against P's integer ID.
             AddField(f, u"B", aftBlob)->FBLOBBlockSize = 16;
             AddFK(c, u"F", u"P", {u"B"});
         },
         11446},
        {"second of two fails",
         [](TQVLFieldDefs&, TQVLConstraintDefs& c) {
             // F is valid by itself and comes first. Its action must still be absent from P once G
             // has failed, so creation may not leave half of its work behind.
             AddFK(c, u"F", u"P", {u"PID"});
             AddFK(c, u"G", u"NOPK", {u"PID"});
         },
         11442},
        {"referenced table missing",
         [](TQVLFieldDefs&, TQVLConstraintDefs& c) { AddFK(c, u"F", u"NONE", {u"PID"}); }, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case gets a new world, so an action left over from one case cannot affect the count
        // in the next.
        ParentChild w;
        {
            TQVLFieldDefs fields;
            AddField(fields, u"ID");
            TQVLIndexDefs indexes;
            TQVLConstraintDefs none;
            w.World.Create(u"NOPK", fields, indexes, none);
        }
        TQVLFieldDefs fields;
        AddField(fields, u"ID");
        AddField(fields, u"PID");
        TQVLIndexDefs indexes;
        TQVLConstraintDefs constraints;
        c.Define(fields, constraints);
        EXPECT_EQ(CodeOf([&] { w.World.Create(u"D", fields, indexes, constraints); }), c.Code);
        EXPECT_EQ(Find(*w.P, u"F_Action"), nullptr);
        // The two are PK_P and the action that belongs to C's own foreign key, both there before D
        // was attempted.
        EXPECT_EQ(w.P->GetConstraintManager()->GetConstraintDefs().Count(), 2);
        // The private cursor on P must be closed on the failing path as well.
        EXPECT_EQ(w.P->GetCursorList().size(), 1u);
    }
}

// ---- Enforcing ----------------------------------------------------------------------------------

TEST(ForeignKeys, NullPatternsOfTheMatchTypes) {
    struct Case {
        TQVLConstraintForeignKeyMatchType Match;
        TInt A, B;
        bool Accepted;
        bool Searched;
    };
    // The parent keys are (1, 1) and (1, 2). Default matching accepts a record with a null without
    // searching, so even (9, NULL) passes. Full matching accepts all nulls, refuses a mixture
    // without searching, and searches for complete keys. Partial matching searches on the columns
    // that are not null: (NULL, 2) finds (1, 2), while (9, NULL) finds nothing and is refused.
    const Case cases[] = {
        {cfkmtDefault, 1, Null, true, false},    {cfkmtDefault, 9, Null, true, false},
        {cfkmtDefault, 1, 1, true, true},        {cfkmtDefault, 1, 9, false, true},
        {cfkmtFull, Null, Null, true, false},    {cfkmtFull, 1, Null, false, false},
        {cfkmtFull, Null, 1, false, false},      {cfkmtFull, 1, 1, true, true},
        {cfkmtPartial, Null, Null, true, false}, {cfkmtPartial, 1, Null, true, true},
        {cfkmtPartial, 9, Null, false, true},    {cfkmtPartial, Null, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Match) + " " + (c.A ? std::to_string(*c.A) : "NULL") + " " +
                     (c.B ? std::to_string(*c.B) : "NULL"));
        ConstraintWorld world;
        TQVLFieldDefs pf;
        AddField(pf, u"A");
        AddField(pf, u"B");
        TQVLIndexDefs pi;
        AddPrimary(pi, u"PK_P", {u"A", u"B"});
        TQVLConstraintDefs pc;
        AddPK(pc, u"PK_P", {u"A", u"B"});
        WorldTable& p = world.Create(u"P", pf, pi, pc);
        Insert(p, world.CursorOf(p), {1, 1});
        Insert(p, world.CursorOf(p), {1, 2});
        TQVLFieldDefs cf;
        AddField(cf, u"X");
        AddField(cf, u"Y");
        TQVLIndexDefs ci;
        TQVLConstraintDefs cc;
        AddFK(cc, u"FK", u"P", {u"X", u"Y"}, cfkaDefault, cfkaDefault, c.Match);
        WorldTable& child = world.Create(u"C", cf, ci, cc);
        // Taken after the parents are inserted, so a later rise can only come from the child's
        // insert.
        const int32_t checks = world.Services->Checks;
        const int32_t code = CodeOf([&] { Insert(child, world.CursorOf(child), {c.A, c.B}); });
        EXPECT_EQ(code, c.Accepted ? 0 : 11420);
        EXPECT_EQ(world.Services->Checks > checks, c.Searched);
        // The search cursor is a shared one that skips the table-exists check.
        if (c.Searched) {
            EXPECT_FALSE(world.Requests.back().Exclusive);
            EXPECT_TRUE(world.Requests.back().SkipTableExistsCheck);
        }
        // With SkipFKCheck every record is accepted.
        EXPECT_EQ(CodeOf([&] { Insert(child, world.CursorOf(child), {7, 7}, true); }), 0);
    }
}

TEST(ForeignKeys, AReferencedTableThatCannotBeOpenedGives11423) {
    ParentChild w;
    w.Fill();
    auto* fk = const_cast<TQVLConstraintDefForeignKey*>(
        static_cast<const TQVLConstraintDefForeignKey*>(Find(*w.C, u"FK_C")));
    // The stored definition is changed after Fill, whose inserts still needed the real name. The
    // const_cast is there because Find returns a const definition.
    fk->FReferencedTableName = u"GONE";
    auto e = testkit::CatchNative([&] { Insert(*w.C, w.CC(), {103, 1}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11423);
    // The refusal has its own code but keeps the text of the underlying failure to open the table.
    EXPECT_NE(std::string(e->what()).find("Table 'GONE' does not exist"), std::string::npos);
}

// ---- Referential actions ------------------------------------------------------------------------

TEST(ForeignKeys, DefaultActionRefusesWhileReferencesExist) {
    ParentChild w;
    w.Fill();
    // Children 100 and 101 reference parent 1. Deleting it and changing its key are refused with
    // different codes, 11455 here and 11454 below.
    EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 1, w.World); }), 11455);
    EXPECT_EQ(w.P->Records()->Images.size(), 3u);
    // A change that leaves the key alone needs no action.
    EXPECT_EQ(CodeOf([&] { UpdateWhere(*w.P, 0, 1, u"NAME", 11, w.World); }), 0);
    EXPECT_EQ(Rows(*w.P)[1][1], TInt(11));
    EXPECT_EQ(CodeOf([&] { UpdateWhere(*w.P, 0, 1, u"ID", 5, w.World); }), 11454);
    // Unreferenced records go.
    EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 0, w.World); }), 0);
    // Parents 1 and 2 are left; parent 0 had no children.
    EXPECT_EQ(w.P->Records()->Images.size(), 2u);
}

// Unlike the default action, which refuses, no action lets the delete pass and leaves children 100
// and 101 with a parent that is gone.
TEST(ForeignKeys, NoActionLeavesTheReferencingRecordsAlone) {
    ParentChild w(cfkaNoAction, cfkaNoAction);
    w.Fill();
    const int32_t filters = w.World.Services->Filters;
    EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 1, w.World); }), 0);
    EXPECT_EQ(w.P->Records()->Images.size(), 2u);
    EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{1, 1, 2}));
    // The Filters count must not move, so the delete did no filtering work for C.
    EXPECT_EQ(w.World.Services->Filters, filters);
}

TEST(ForeignKeys, CascadesAndSetActions) {
    {
        ParentChild w(cfkaCascade, cfkaCascade);
        w.Fill();
        // Changing key 1 to 7 carries the children along, from {1, 1, 2} to {7, 7, 2}. The delete
        // of 7 then removes both, leaving child 102 and parents 0 and 2.
        UpdateWhere(*w.P, 0, 1, u"ID", 7, w.World);
        EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{7, 7, 2}));
        DeleteWhere(*w.P, 0, 7, w.World);
        EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{2}));
        EXPECT_EQ(w.P->Records()->Images.size(), 2u);
    }
    {
        ParentChild w(cfkaSetNull, cfkaSetNull);
        w.Fill();
        // A changed key nulls the children just as a delete does: the new key 7 is not written to
        // them.
        UpdateWhere(*w.P, 0, 1, u"ID", 7, w.World);
        EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{Null, Null, 2}));
        DeleteWhere(*w.P, 0, 2, w.World);
        EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{Null, Null, Null}));
    }
    {
        ParentChild w(cfkaSetDefault, cfkaSetDefault);
        w.Fill();
        DeleteWhere(*w.P, 0, 1, w.World);
        EXPECT_EQ(w.ChildPIDs(), (std::vector<TInt>{0, 0, 2}));
        // The default must itself be a key of P: without record 0 the action is refused.
        DeleteWhere(*w.P, 0, 0, w.World);
        // Deleting parent 2 would set child 102 to 0, which P no longer contains. The write to C
        // goes through the ordinary foreign-key check and gives the code of a refused insert.
        EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 2, w.World); }), 11420);
    }
}

// Stored definitions that went wrong give their own codes instead of a wrong answer.
TEST(ForeignKeys, DamagedDefinitionsGiveTheirCodes) {
    struct Case {
        const char* What;
        std::function<void(TQVLConstraintDefForeignKey&, TQVLConstraintDefForeignKeyAction&)>
            Damage;
        bool OnParent; // the damage shows when a parent record is deleted
        int32_t Code;
    };
    // The first two cases damage the foreign key and show on an insert into C; the last two damage
    // the action and show on a delete from P.
    const Case cases[] = {
        {"match type",
         [](auto& fk, auto&) { fk.FMatchType = static_cast<TQVLConstraintForeignKeyMatchType>(7); },
         false, 11421},
        {"foreign-key column", [](auto& fk, auto&) { fk.Columns[0].ColumnObjectID = 9999; }, false,
         11422},
        {"action kind",
         [](auto&, auto& a) { a.FDeleteAction = static_cast<TQVLConstraintForeignKeyAction>(9); },
         true, 11456},
        {"action columns",
         [](auto&, auto& a) {
             // The action then has two columns against a primary key of one.
             a.Columns.push_back({u"ID", 0});
         },
         true, 11458},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ParentChild w;
        w.Fill();
        auto* fk = const_cast<TQVLConstraintDefForeignKey*>(
            static_cast<const TQVLConstraintDefForeignKey*>(Find(*w.C, u"FK_C")));
        auto* action = const_cast<TQVLConstraintDefForeignKeyAction*>(
            static_cast<const TQVLConstraintDefForeignKeyAction*>(Find(*w.P, u"FK_C_Action")));
        // The damage is done after Fill, since the inserts there need intact definitions.
        c.Damage(*fk, *action);
        if (c.OnParent)
            EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 1, w.World); }), c.Code);
        else
            EXPECT_EQ(CodeOf([&] { Insert(*w.C, w.CC(), {103, 1}); }), c.Code);
    }
    // A referenced table that lost its primary index cannot match its referencing records.
    ParentChild w;
    w.Fill();
    // The index is deleted directly and not through its constraint, so the foreign key and its
    // action stay in place and meet a table without a primary index.
    w.P->DeleteIndex(w.P->GetIndexManager()->GetIndexDefs().GetIndexDef(0)->FObjectID, &w.PC());
    EXPECT_EQ(CodeOf([&] { DeleteWhere(*w.P, 0, 1, w.World); }), 11457);
    EXPECT_EQ(CodeOf([&] { Insert(*w.C, w.CC(), {103, 1}); }), 11424);
}

// S (ID primary, PID referencing S itself, cascading deletes).
struct SelfReference {
    ConstraintWorld World;
    WorldTable* S = nullptr;
    SelfReference() {
        TQVLFieldDefs fields;
        AddField(fields, u"ID");
        AddField(fields, u"PID");
        TQVLIndexDefs indexes;
        AddPrimary(indexes, u"PK_S", {u"ID"});
        TQVLConstraintDefs constraints;
        AddPK(constraints, u"PK_S", {u"ID"});
        AddFK(constraints, u"FK_S", u"S", {u"PID"}, cfkaCascade, cfkaCascade);
        S = &World.Create(u"S", fields, indexes, constraints);
    }
    // The foreign-key check is skipped so that a record can name a parent that comes later, which
    // the cycles below need.
    void Add(int32_t Id, TInt Pid) { Insert(*S, World.CursorOf(*S), {Id, Pid}, true); }
};

// Deleting the head of a chain of 1,000 records, each referencing the one before, on a thread
// whose stack is too small for one level of recursion per record.
TEST(ForeignKeys, ACascadeAlongALongChainRunsInBoundedStack) {
    SelfReference w;
    w.Add(1, Null);
    for (int32_t i = 2; i <= 1000; ++i)
        w.Add(i, i - 1);
    // Code starts at -1, so a job that never ran cannot pass for a successful delete.
    struct TJob {
        SelfReference* W;
        int32_t Code = -1;
    } job{&w};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB shared by 1,000 levels would leave about 524 bytes for each, so a cascade with one
    // level per record would overflow the stack.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<TJob*>(p);
                      // The code is caught inside the thread, because an exception must not leave
                      // a thread's start function.
                      j->Code = CodeOf([&] { DeleteWhere(*j->W->S, 0, 1, j->W->World); });
                      return nullptr;
                  },
                  &job),
              0);
    // The job lives on this stack and holds a pointer to w, so the thread must have ended before
    // its result is read or either goes away.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.Code, 0);
    EXPECT_TRUE(w.S->Records()->Images.empty());
}

TEST(ForeignKeys, CyclesOfReferencesAreDeletedAndTheDeleteEnds) {
    SelfReference w;
    w.Add(1, 1); // references itself
    w.Add(2, 3); // 2 and 3 reference each other
    w.Add(3, 2);
    w.Add(4, Null);
    DeleteWhere(*w.S, 0, 1, w.World);
    EXPECT_EQ(w.S->Records()->Images.size(), 3u);
    // Deleting 2 cascades to 3, whose own referencing record is 2 again. The delete must notice
    // that and stop, leaving only record 4.
    DeleteWhere(*w.S, 0, 2, w.World);
    EXPECT_EQ(Rows(*w.S), (std::vector<std::vector<TInt>>{{4, Null}}));

    // A delete of every record of a chain meets records a cascade removed already.
    w.Add(5, Null);
    w.Add(6, 5);
    w.Add(7, 6);
    WorldCursor& c = w.World.CursorOf(*w.S);
    // No filter is set at this point, so the delete covers records 4 to 7. Deleting 5 cascades
    // through 6 and 7 before the loop reaches them.
    c.DeleteVisibleRecords();
    EXPECT_TRUE(w.S->Records()->Images.empty());
}

// ---- Adding and removing foreign keys -----------------------------------------------------------

TEST(ForeignKeys, AddingAForeignKeyChecksTheExistingRecords) {
    ParentChild w;
    w.Fill();
    // D has no foreign key yet; one of its records has no parent.
    TQVLFieldDefs fields;
    AddField(fields, u"ID");
    AddField(fields, u"PID");
    TQVLIndexDefs indexes;
    TQVLConstraintDefs none;
    // D is created without a foreign key so that record 2 with the missing parent 9 can be stored
    // at all.
    WorldTable& d = w.World.Create(u"D", fields, indexes, none);
    WorldCursor& dc = w.World.CursorOf(d);
    Insert(d, dc, {1, 1});
    Insert(d, dc, {2, 9});
    Insert(d, dc, {3, Null});

    TQVLConstraintDefs defs;
    // The same definition is edited and offered again after each refusal, so a failed attempt must
    // leave it usable.
    TQVLConstraintDefForeignKey* fk = AddFK(defs, u"FK_D", u"P", {u"PID"});
    // Record 2 has no parent in P. The refusal must leave neither the foreign key on D nor its
    // action on P.
    EXPECT_EQ(NativeCodeOf([&] { d.AddForeignKey(&dc, fk); }), 11586);
    EXPECT_EQ(Find(d, u"FK_D"), nullptr);
    EXPECT_EQ(Find(*w.P, u"FK_D_Action"), nullptr);
    EXPECT_TRUE(d.GetConstraintManager()->GetEmpty());

    fk->Columns[0].ColumnName = u"NONE";
    EXPECT_EQ(NativeCodeOf([&] { d.AddForeignKey(&dc, fk); }), 11587);
    fk->Columns[0].ColumnName = u"PID";
    fk->SetName(u"$C_NOTHING");
    // Puts a constraint straight into D's live definitions so that the names differ only in case.
    d.GetConstraintManager()->GetConstraintDefs().AddNotNull()->SetName(u"$C_nothing");
    EXPECT_EQ(NativeCodeOf([&] { d.AddForeignKey(&dc, fk); }), 11588);
    // Position 0 is the constraint just added, because the refused attempts left the list empty.
    d.GetConstraintManager()->GetConstraintDefs().Delete(0);

    fk->SetName(u"FK_D");
    // Removes the record without a parent; the two inserted next, one with parent 1 and one with a
    // null, satisfy the foreign key.
    d.GetRecordManager()->Empty(1);
    Insert(d, dc, {1, 1});
    Insert(d, dc, {3, Null});
    d.AddForeignKey(&dc, fk);
    ASSERT_NE(Find(d, u"FK_D"), nullptr);
    ASSERT_NE(Find(*w.P, u"FK_D_Action"), nullptr);
    EXPECT_EQ(d.GetLastTableOperation(), ltoAddForeignKey);
    // Inserts into D are checked from now on.
    EXPECT_EQ(NativeCodeOf([&] { Insert(d, dc, {4, 9}); }), 11420);
}

TEST(ForeignKeys, ASelfReferenceIsAddedAndRemovedWithoutAnotherCursor) {
    ConstraintWorld world;
    TQVLFieldDefs fields;
    AddField(fields, u"ID");
    AddField(fields, u"PID");
    TQVLIndexDefs indexes;
    AddPrimary(indexes, u"PK_S", {u"ID"});
    TQVLConstraintDefs constraints;
    AddPK(constraints, u"PK_S", {u"ID"});
    WorldTable& s = world.Create(u"S", fields, indexes, constraints);
    WorldCursor& c = world.CursorOf(s);
    Insert(s, c, {1, Null});
    Insert(s, c, {2, 1});
    // Counts cursors opened so far. Both steps must work through the cursor passed in, since S is
    // its own referenced table.
    const int32_t opened = world.Opened;
    TQVLConstraintDefs defs;
    // The lower-case name must be recognized as S itself; otherwise a second cursor would be
    // opened for it.
    TQVLConstraintDefForeignKey* fk = AddFK(defs, u"FK_S", u"s", {u"PID"});
    s.AddForeignKey(&c, fk);
    EXPECT_NE(Find(s, u"FK_S"), nullptr);
    EXPECT_NE(Find(s, u"FK_S_Action"), nullptr);
    EXPECT_EQ(world.Opened, opened);
    s.DeleteConstraint(&c, u"fk_s", false, false);
    EXPECT_EQ(Find(s, u"FK_S"), nullptr);
    // The foreign key and its action both sit in S, and one call removes the two.
    EXPECT_EQ(Find(s, u"FK_S_Action"), nullptr);
    EXPECT_EQ(world.Opened, opened);
    EXPECT_EQ(s.GetLastTableOperation(), ltoDeleteConstraint);
}

TEST(ForeignKeys, DeletingAReferencedPrimaryKey) {
    ParentChild w;
    TQVLFieldDefs fields;
    AddField(fields, u"ID");
    AddField(fields, u"PID");
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    // E is a second table referencing P, so removing the key has to reach more than one
    // referencing table.
    AddFK(constraints, u"FK_E", u"P", {u"PID"});
    WorldTable& e = w.World.Create(u"E", fields, indexes, constraints);
    WorldCursor& pc = w.PC();

    EXPECT_EQ(NativeCodeOf([&] { w.P->DeleteConstraint(&pc, u"NONE", false, false); }), 11482);
    EXPECT_EQ(NativeCodeOf([&] { w.P->DeleteConstraint(&pc, u"PK_P", false, false); }), 11483);
    // With the third argument true the primary key goes together with what depends on it: its
    // index, the two actions on P and the foreign keys in C and E. With false the same call was
    // refused above.
    w.P->DeleteConstraint(&pc, u"PK_P", true, false);
    EXPECT_EQ(w.P->GetConstraintManager()->GetConstraintDefs().Count(), 0);
    EXPECT_TRUE(w.P->GetConstraintManager()->GetEmpty());
    EXPECT_EQ(w.P->GetIndexManager()->GetIndexDefs().Count(), 0);
    EXPECT_EQ(Find(*w.C, u"FK_C"), nullptr);
    EXPECT_EQ(Find(e, u"FK_E"), nullptr);
    // C still has its primary key, so only the absence of foreign keys is checked there; E had
    // nothing else and must be empty.
    EXPECT_FALSE(w.C->GetConstraintManager()->GetConstraintDefs().GetForeignKeysExists());
    EXPECT_TRUE(e.GetConstraintManager()->GetEmpty());
}

TEST(ForeignKeys, DeletingAndRenamingTables) {
    ParentChild w;
    // With false, the foreign key in C is enough for a refusal; with true it is dropped and its
    // action disappears from P.
    EXPECT_EQ(NativeCodeOf([&] { w.C->DeleteTableForeignKeys(&w.World.Session, false); }), 11481);
    w.C->DeleteTableForeignKeys(&w.World.Session, true);
    EXPECT_EQ(Find(*w.P, u"FK_C_Action"), nullptr);

    // A second world is used because the first has already lost the foreign key that the renaming
    // must update.
    ParentChild r;
    // Renaming needs the table closed; the world's cursor on C is set aside for it.
    WorldCursor& cc = r.CC();
    cc.CloseTable();
    r.C->RenameTable(&cc, u"C2");
    EXPECT_EQ(r.C->GetTableName(), u"C2");
    const auto* action =
        static_cast<const TQVLConstraintDefForeignKeyAction*>(Find(*r.P, u"FK_C_Action"));
    EXPECT_EQ(action->FReferencedTableName, u"C2");
    EXPECT_EQ(r.P->GetLastTableOperation(), ltoRenameReferencedTableName);
}

TEST(ForeignKeys, TemporaryPrefixes) {
    EXPECT_EQ(TQVLTableData::RemoveTemporaryFKPrefix(u"QVLFKTNP_FK"), u"FK");
    EXPECT_EQ(TQVLTableData::RemoveTemporaryFKPrefix(u"qvlfktnp_x"), u"x");
    // The prefix counts only at the start of a name, in either case; elsewhere the name is
    // returned unchanged. A name that consists of the prefix alone would become empty and is
    // refused.
    EXPECT_EQ(TQVLTableData::RemoveTemporaryFKPrefix(u"FK_QVLFKTNP_"), u"FK_QVLFKTNP_");
    EXPECT_EQ(NativeCodeOf([] { TQVLTableData::RemoveTemporaryFKPrefix(u"QVLFKTNP_"); }), 11585);
    TQVLConstraintDefForeignKeyAction a;
    a.SetName(u"QVLFKTNP_A");
    a.FReferencedFKName = u"QVLFKTNP_B";
    // Strips both the action's own name and the name of the foreign key it refers to, so the pair
    // still matches afterwards.
    TQVLTableData::RemoveTemporaryFKPrefixes(a);
    EXPECT_EQ(a.GetName(), u"A");
    EXPECT_EQ(a.FReferencedFKName, u"B");
}

} // namespace
} // namespace qvl
