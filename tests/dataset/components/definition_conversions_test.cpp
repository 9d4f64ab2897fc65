/*
 * Exercises the conversions between framework definitions, advanced definitions and engine
 * definitions for fields, indexes and foreign keys, together with the lists that hold them. Field
 * properties such as NOT NULL and value bounds travel to the engine as separate constraints, and
 * are joined to their fields again by object id on the way back. The round trip therefore needs a
 * step between the two conversions that plays the engine and hands out those ids. Target lists are
 * often filled with an old entry first, so that the final count shows whether a conversion
 * replaces or appends. Refused input is checked by native error code, and in places by message
 * text.
 */
#include "dataset/components/definition_conversions.h"

#include <gtest/gtest.h>

#include "core/catch_native.h"
#include "core/field_types.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

// The message without the native-code suffix.
std::string Text(const EQVLException& E) {
    // Without the suffix, find gives npos and substr returns the whole message, so both forms are
    // accepted.
    const std::string& m = E.Message();
    return m.substr(0, m.find(" - Native error: "));
}

// Copies the list into a vector so that one comparison covers the count, the order and the text of
// the names.
std::vector<WideString> Strings(const TQVLWideStringList& List) {
    std::vector<WideString> out;
    for (int32_t i = 0; i < List.Count(); ++i)
        out.push_back(List.GetStrings(i));
    return out;
}

// What the engine does when it creates a table from definitions: object ids for the fields,
// constraint columns resolved by name, and a visible field list showing every field.
void ResolveLikeTheEngine(TQVLFieldDefs& Fields, TQVLConstraintDefs& Constraints,
                          TQVLFieldDefs& Visible) {
    // Ids start at 100 so that they differ from the positions 0, 1, 2; code that mixes up the two
    // finds no match. This loop has to run before the next one, which copies these ids into the
    // constraints.
    for (int32_t i = 0; i < Fields.Count(); ++i)
        Fields.GetDef(i)->FObjectID = 100 + i;
    for (int32_t i = 0; i < Constraints.Count(); ++i) {
        // The concrete class decides which column id is filled in; constraints of other kinds are
        // left as they are. The field lookup is dereferenced directly, so a constraint's column
        // must exist in Fields.
        TQVLConstraintDef* c = Constraints.GetDef(i);
        if (auto* nn = dynamic_cast<TQVLConstraintDefNotNull*>(c))
            nn->FColumnObjectID = Fields.GetFieldDefByName(nn->FColumnName)->FObjectID;
        if (auto* check = dynamic_cast<TQVLConstraintDefCheck*>(c))
            check->FColumnObjectID = Fields.GetFieldDefByName(check->FColumnName)->FObjectID;
    }
    // Comes after the ids are assigned, so that the visible list starts from fields that already
    // have them.
    Visible.Assign(Fields);
    // Entry i of the visible list refers to entry i of Fields, because both lists have the same
    // order here.
    for (int32_t i = 0; i < Visible.Count(); ++i)
        Visible.GetDef(i)->FFieldNoReference = i;
}

// Converts four fields to engine form, resolves the ids as the engine would, converts back and
// compares property by property. Each field carries a different group of settings: autoinc,
// default and blob settings, a lower bound, and compression.
TEST(AdvFieldDefs, RoundTripThroughTheEngineKeepsEveryProperty) {
    TQVLAdvFieldDefs source;
    TQVLAdvFieldDef* id = source.Add(u"ID", aftAutoIncLargeint, 0, true);
    // The four numbers differ from one another, so two properties swapped during conversion would
    // show up in the comparison.
    id->AutoincIncrement = 5;
    id->AutoincInitialValue = 10;
    id->AutoincMinValue = -3;
    id->AutoincMaxValue = 1000;
    id->AutoincCycled = true;
    TQVLAdvFieldDef* name = source.Add(u"Name", aftWideString, 40, false);
    name->DefaultValue().SetAsWideString(u"n/a");
    name->BlobCompressionAlgorithm = caBZIP;
    name->BlobCompressionMode = 7;
    name->BlobBlockSize = 4096;
    TQVLAdvFieldDef* qty = source.Add(u"Qty", aftInteger, 0, false);
    // One bound is enough to produce a CHECK constraint, and the missing bound has to stay NULL
    // rather than turn into a number.
    qty->MinValue().SetAsInteger(1); // MaxValue stays NULL
    TQVLAdvFieldDef* body = source.Add(u"Body", aftBlob, 0, true);
    body->BlobCompressionAlgorithm = caZLIB;
    body->BlobCompressionMode = 9;

    TQVLFieldDefs fields, visible;
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    // Constraints come out in field order: ID gives position 0, Name gives none, Qty gives 1 and
    // Body gives 2.
    AdvFieldDefsToQVLFieldDefs(source, fields, indexes, false, constraints);
    ASSERT_EQ(constraints.Count(), 3); // NOT NULL ID, CHECK Qty, NOT NULL Body
    auto* check = dynamic_cast<TQVLConstraintDefCheck*>(constraints.GetDef(1));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->FColumnName, u"Qty");
    EXPECT_EQ(check->FMinValue->GetAsInteger(), 1);
    EXPECT_TRUE(check->FMaxValue->GetIsNull());
    // No compression was set on Qty, so it gets the engine's "none" value; Body's caZLIB has to
    // arrive as acaZLIB, from a different enumeration.
    EXPECT_EQ(fields.GetDef(2)->FBLOBCompressionAlgorithm, acaNone);
    EXPECT_EQ(fields.GetDef(3)->FBLOBCompressionAlgorithm, acaZLIB);

    ResolveLikeTheEngine(fields, constraints, visible);
    TQVLAdvFieldDefs back;
    // A leftover entry: if the conversion appended, the count below would be 5 instead of 4.
    back.Add(u"stale", aftInteger, 0, false);
    QVLFieldDefsToAdvFieldDefs(visible, fields, constraints, back);
    // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(back.Count(), source.Count());
    for (int32_t i = 0; i < source.Count(); ++i) {
        const TQVLAdvFieldDef& a = *source.GetDef(i);
        const TQVLAdvFieldDef& b = *back.GetDef(i);
        // Adds the field name to a failure message, since the same expectations run for four
        // fields.
        SCOPED_TRACE(WideToUtf8(a.Name));
        EXPECT_EQ(b.Name, a.Name);
        EXPECT_EQ(b.DataType, a.DataType);
        EXPECT_EQ(b.Size, a.Size);
        EXPECT_EQ(b.Required, a.Required);
        EXPECT_EQ(b.AutoincIncrement, a.AutoincIncrement);
        EXPECT_EQ(b.AutoincInitialValue, a.AutoincInitialValue);
        EXPECT_EQ(b.AutoincMinValue, a.AutoincMinValue);
        EXPECT_EQ(b.AutoincMaxValue, a.AutoincMaxValue);
        EXPECT_EQ(b.AutoincCycled, a.AutoincCycled);
        EXPECT_EQ(b.BlobCompressionAlgorithm, a.BlobCompressionAlgorithm);
        EXPECT_EQ(b.BlobCompressionMode, a.BlobCompressionMode);
        EXPECT_EQ(b.BlobBlockSize, a.BlobBlockSize);
        // The loop compares just whether the three values are NULL; the contents of the two that
        // were set are checked after it.
        EXPECT_EQ(b.DefaultValue().GetIsNull(), a.DefaultValue().GetIsNull());
        EXPECT_EQ(b.MinValue().GetIsNull(), a.MinValue().GetIsNull());
        EXPECT_EQ(b.MaxValue().GetIsNull(), a.MaxValue().GetIsNull());
    }
    EXPECT_EQ(back.GetDef(1)->DefaultValue().GetAsWideString(), u"n/a");
    EXPECT_EQ(back.GetDef(2)->MinValue().GetAsInteger(), 1);

    // DefinitionsOnly leaves the constraints out.
    AdvFieldDefsToQVLFieldDefs(source, fields, indexes, true, constraints);
    // The list still held three constraints from the first call, so zero means that it was emptied
    // as well as not refilled. In the same way, a field count of 4 rather than 8 shows that the
    // fields were replaced.
    EXPECT_EQ(constraints.Count(), 0);
    EXPECT_EQ(fields.Count(), 4);
}

// Converts one field of declared size 0 per type. The four character types come out with size 20,
// while the blob, memo and integer types keep 0.
TEST(AdvFieldDefs, CharacterKindsOfSizeZeroGetTwentyBlobKeepsZero) {
    const struct {
        TQVLAdvancedFieldType Type;
        int32_t Expected;
    } cases[] = {{aftChar, 20}, {aftString, 20}, {aftWideChar, 20}, {aftWideString, 20},
                 {aftBlob, 0},  {aftMemo, 0},    {aftWideMemo, 0},  {aftInteger, 0}};
    for (const auto& c : cases) {
        TQVLAdvFieldDefs defs;
        defs.Add(u"F", c.Type, 0, false);
        TQVLFieldDefs fields;
        TQVLIndexDefs indexes;
        TQVLConstraintDefs constraints;
        AdvFieldDefsToQVLFieldDefs(defs, fields, indexes, false, constraints);
        // The enumeration value is printed as a number to tell which row of the table failed.
        EXPECT_EQ(fields.GetDef(0)->FFieldSize, c.Expected) << static_cast<int>(c.Type);
        EXPECT_EQ(fields.GetDef(0)->FAdvancedFieldType, c.Type);
    }
}

// Runs the table through both routes, framework to advanced and framework to engine, which must
// agree on type and size. Several framework types share one target, so the mapping cannot simply
// be inverted: ftWideString becomes aftWideChar here, yet aftWideString turns into ftWideString on
// the way back.
TEST(AdvFieldDefs, FrameworkTypesMapAsTheTypeTableSays) {
    const struct {
        TFieldType Framework;
        TQVLAdvancedFieldType Engine;
    } cases[] = {
        {ftFixedChar, aftChar},      {ftString, aftString},
        {ftWideString, aftWideChar}, {ftFixedWideChar, aftWideChar},
        {ftSmallint, aftSmallint},   {ftInteger, aftInteger},
        {ftLargeint, aftLargeint},   {ftWord, aftWord},
        {ftShortint, aftShortint},   {ftByte, aftByte},
        {ftLongWord, aftCardinal},   {ftAutoInc, aftAutoInc},
        {ftFloat, aftDouble},        {ftBoolean, aftBoolean},
        {ftCurrency, aftCurrency},   {ftDate, aftDate},
        {ftTime, aftTime},           {ftDateTime, aftDateTime},
        {ftTimeStamp, aftTimeStamp}, {ftBlob, aftBlob},
        {ftParadoxOle, aftBlob},     {ftTypedBinary, aftBlob},
        {ftDBaseOle, aftBlob},       {ftGraphic, aftGraphic},
        {ftMemo, aftMemo},           {ftFmtMemo, aftFormattedMemo},
        {ftWideMemo, aftWideMemo},   {ftBytes, aftBytes},
        {ftVarBytes, aftVarBytes},   {ftGuid, aftChar},
    };
    for (const auto& c : cases) {
        TFieldDefs defs;
        // Size 12 is given to every type, including ftGuid. Its expected size of 38 thus proves
        // that the conversion replaces the declared size for that type, while the others pass 12
        // through.
        defs.Add(u"F", c.Framework, 12, true);
        TQVLAdvFieldDefs adv;
        FieldDefsToAdvFieldDefs(defs, adv);
        ASSERT_EQ(adv.Count(), 1);
        EXPECT_EQ(adv.GetDef(0)->DataType, c.Engine) << static_cast<int>(c.Framework);
        EXPECT_EQ(adv.GetDef(0)->Size, c.Framework == ftGuid ? 38 : 12);
        EXPECT_TRUE(adv.GetDef(0)->Required);
        TQVLFieldDefs engine;
        engine.Add(std::make_unique<TQVLFieldDef>()); // cleared first
        FieldDefsToQVLFieldDefs(defs, engine);
        ASSERT_EQ(engine.Count(), 1);
        EXPECT_EQ(engine.GetDef(0)->FAdvancedFieldType, c.Engine);
        EXPECT_EQ(engine.GetDef(0)->FFieldSize, c.Framework == ftGuid ? 38 : 12);
    }
    // These framework types have no counterpart, and both routes must refuse them with the same
    // error code.
    for (TFieldType without : {ftBCD, ftVariant, ftFMTBcd, ftADT}) {
        TFieldDefs defs;
        defs.Add(u"F", without, 0);
        TQVLAdvFieldDefs adv;
        EXPECT_EQ(NativeCodeOf([&] { FieldDefsToAdvFieldDefs(defs, adv); }), 30289);
        TQVLFieldDefs engine;
        EXPECT_EQ(NativeCodeOf([&] { FieldDefsToQVLFieldDefs(defs, engine); }), 30289);
    }
}

// Covers the two routes into framework definitions: from advanced ones, where Required is a
// property of the field, and from engine ones, where it has to be derived from the constraints.
TEST(AdvFieldDefs, BackToFrameworkDefinitions) {
    TQVLAdvFieldDefs adv;
    adv.Add(u"A", aftWideString, 30, true);
    adv.Add(u"B", aftUnknown, 0, false);
    TFieldDefs defs;
    // The old entry must be gone afterwards: two definitions are expected, not three.
    defs.Add(u"old", ftInteger);
    AdvFieldDefsToFieldDefs(adv, defs);
    ASSERT_EQ(defs.Count(), 2);
    EXPECT_EQ(defs.Items(0)->DataType, ftWideString);
    EXPECT_EQ(defs.Items(0)->Size, 30);
    EXPECT_TRUE(defs.Items(0)->Required());
    // An unknown type is carried over as unknown in this direction instead of raising an error.
    EXPECT_EQ(defs.Items(1)->DataType, ftUnknown);
    EXPECT_FALSE(defs.Items(1)->Required());

    // Engine definitions: NOT NULL marks Required by the column's object id.
    TQVLFieldDefs fields;
    TQVLConstraintDefs constraints;
    for (auto [name, type] : {std::pair{u"X", aftInteger}, std::pair{u"Y", aftString}}) {
        TQVLFieldDef* f = fields.AddCreated();
        f->SetName(name);
        f->SetFieldDefDataType(type, type == aftString ? 10 : 0);
    }
    // Ids 7 and 8 differ from positions 0 and 1, so the NOT NULL constraint on id 8 marks Y by id
    // and not by position.
    fields.GetDef(0)->FObjectID = 7;
    fields.GetDef(1)->FObjectID = 8;
    constraints.AddNotNull()->FColumnObjectID = 8;
    // The conversion to advanced definitions is stricter: there a NOT NULL constraint with an
    // unknown id raises an error.
    constraints.AddNotNull()->FColumnObjectID = 99; // no such field: passed over
    QVLFieldDefsToFieldDefs(fields, constraints, defs);
    ASSERT_EQ(defs.Count(), 2);
    EXPECT_FALSE(defs.Items(0)->Required());
    EXPECT_TRUE(defs.Items(1)->Required());
    EXPECT_EQ(defs.Items(1)->DataType, ftString);
    EXPECT_EQ(defs.Items(1)->Size, 10);
    // The field is named Y, so finding "y" shows that the lookup ignores case.
    EXPECT_TRUE(FieldDefsContainName(defs, u"y"));
    EXPECT_FALSE(FieldDefsContainName(defs, u"z"));
}

// The field list holds a single field with id 1. Each block then uses a fresh constraint list, so
// one bad constraint cannot hide the next.
TEST(AdvFieldDefs, ConstraintsOfUnknownColumnsOrKindsAreRefused) {
    TQVLFieldDefs fields, visible;
    TQVLFieldDef* f = fields.AddCreated();
    f->SetName(u"A");
    f->SetFieldDefDataType(aftInteger, 0);
    f->FObjectID = 1;
    visible.Assign(fields);
    TQVLAdvFieldDefs adv;
    {
        TQVLConstraintDefs c;
        // No field has id 5, and the message has to name that id.
        c.AddNotNull()->FColumnObjectID = 5;
        auto e = CatchNative([&] { QVLFieldDefsToAdvFieldDefs(visible, fields, c, adv); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 30032);
        EXPECT_EQ(Text(*e), "Field #5 not found");
    }
    {
        TQVLConstraintDefs c;
        // An unknown column in a CHECK constraint has its own code, 30031, as against 30032 for
        // NOT NULL.
        c.AddCheck()->FColumnObjectID = 6;
        EXPECT_EQ(NativeCodeOf([&] { QVLFieldDefsToAdvFieldDefs(visible, fields, c, adv); }),
                  30031);
    }
    {
        TQVLConstraintDefs c;
        // The object is still of the NOT NULL class and just its stored kind changes. Error 30039
        // shows that the conversion goes by FConstraintType, not by the class.
        c.AddNotNull()->FConstraintType = static_cast<TQVLConstraintType>(6);
        EXPECT_EQ(NativeCodeOf([&] { QVLFieldDefsToAdvFieldDefs(visible, fields, c, adv); }),
                  30039);
    }
    {
        // Keys and foreign keys are passed over.
        TQVLConstraintDefs c;
        // None of these four kinds may set Required or raise an error, so the one field comes back
        // unmarked.
        c.AddPK();
        c.AddUnique();
        c.AddFK();
        c.AddFKAction();
        QVLFieldDefsToAdvFieldDefs(visible, fields, c, adv);
        EXPECT_EQ(adv.Count(), 1);
        EXPECT_FALSE(adv.GetDef(0)->Required);
    }
}

// Name lookups ignore case, and a missing name is reported in two ways: IndexOf returns -1, while
// DeleteFieldDef raises an error.
TEST(AdvFieldDefs, ListOperations) {
    TQVLAdvFieldDefs defs;
    defs.Add(u"ID", aftInteger, 0, false);
    defs.Add(u"Text", aftString, 5, false);
    EXPECT_EQ(defs.IndexOf(u"id"), 0);
    EXPECT_EQ(defs.Find(u"TEXT"), defs.GetDef(1));
    EXPECT_EQ(defs.IndexOf(u"none"), -1);
    EXPECT_TRUE(defs.IsVarcharExists());
    auto e = CatchNative([&] { defs.DeleteFieldDef(u"none"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30349);
    EXPECT_EQ(Text(*e), "Field 'none' not found");
    // Removes the one string field; the integer field left behind does not count as varchar.
    defs.DeleteFieldDef(u"text");
    EXPECT_FALSE(defs.IsVarcharExists());

    // Outside the list: the host list's range error, and the list is untouched.
    EXPECT_THROW(defs.GetDef(1), ERangeError);
    EXPECT_THROW(defs.GetDef(-1), ERangeError);
    // One entry is left, so index 1 is the first position outside the list. SetDef replaces an
    // existing entry and does not append at the end.
    EXPECT_THROW(defs.SetDef(1, std::make_unique<TQVLAdvFieldDef>()), ERangeError);
    EXPECT_EQ(defs.Count(), 1);
    auto replacement = std::make_unique<TQVLAdvFieldDef>();
    replacement->Name = u"New";
    // The list takes ownership of the new definition, so replacement must not be used after this
    // line.
    defs.SetDef(0, std::move(replacement));
    EXPECT_EQ(defs.GetDef(0)->Name, u"New");

    TQVLAdvFieldDefs copy;
    defs.GetDef(0)->MaxValue().SetAsInteger(9);
    copy.Assign(defs);
    defs.GetDef(0)->MaxValue().SetAsInteger(1); // the copy holds its own value
    EXPECT_EQ(copy.GetDef(0)->MaxValue().GetAsInteger(), 9);
}

// Sends three indexes to the engine form and back. On the framework side a column's direction and
// case handling come from options plus name lists; on the engine side they are flags on each
// column.
TEST(IndexDefConversions, BothWaysWithOptionsAndFieldLists) {
    TFieldDefs fields;
    // A and B are known to the framework list and C just to the advanced list, so the indexes on C
    // resolve only if both lists are searched.
    fields.Add(u"A", ftInteger);
    fields.Add(u"B", ftString, 10);
    TQVLAdvFieldDefs adv;
    adv.Add(u"C", aftInteger, 0, false);
    TIndexDefs source;
    source.Add(u"PK", u"A", ixPrimary | ixUnique);
    TIndexDef* byName = source.Add(u"ByName", u"B, C", ixDescending | ixCaseInsensitive);
    // The list narrows the descending option to B. Case insensitivity has no such list and so
    // applies to both B and C.
    byName->DescFields = u"B";
    source.Add(u"AllDesc", u"A;B;C", ixDescending | ixCaseInsensitive);
    TQVLIndexDefs engine;
    IndexDefsToQVLIndexDefs(source, engine, &fields, &adv);
    ASSERT_EQ(engine.Count(), 3);
    const TQVLIndexDef& pk = *engine.GetIndexDef(0);
    EXPECT_TRUE(pk.FPrimary);
    EXPECT_TRUE(pk.FUnique);
    EXPECT_EQ(pk.FIndexType, itBTree);
    const TQVLIndexDef& mixed = *engine.GetIndexDef(1);
    ASSERT_EQ(mixed.GetColumnCount(), 2);
    EXPECT_TRUE(mixed.GetIndexColumn(0).FDescending);
    EXPECT_FALSE(mixed.GetIndexColumn(1).FDescending);     // only B is listed
    EXPECT_TRUE(mixed.GetIndexColumn(0).FCaseInsensitive); // empty list: every column
    EXPECT_TRUE(mixed.GetIndexColumn(1).FCaseInsensitive);
    const TQVLIndexDef& all = *engine.GetIndexDef(2);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_TRUE(all.GetIndexColumn(c).FDescending);

    TIndexDefs back;
    QVLIndexDefsToIndexDefs(engine, back);
    ASSERT_EQ(back.Count(), 3);
    // Primary and unique survive as option bits, unlike the column flags of the other two indexes.
    EXPECT_EQ(back.Items(0)->Options, ixPrimary | ixUnique);
    // The source text was "B, C"; names are joined again with a semicolon and no space.
    EXPECT_EQ(back.Items(1)->Fields, u"B;C");
    EXPECT_EQ(back.Items(1)->DescFields, u"B");
    EXPECT_EQ(back.Items(1)->CaseInsFields, u"B;C");
    // The descending and case-insensitive options are not set again, because the two name lists
    // now carry that information column by column. Even when the whole index is descending, its
    // columns are listed by name, as in "A;B;C".
    EXPECT_EQ(back.Items(1)->Options, 0);
    EXPECT_EQ(back.Items(2)->DescFields, u"A;B;C");

    // The framework's own copy keeps both lists.
    TIndexDefs copy;
    copy.Assign(&back);
    EXPECT_EQ(copy.Items(1)->DescFields, u"B");
    EXPECT_EQ(copy.Items(1)->CaseInsFields, u"B;C");
}

// Tries an empty index name, an empty column list and an unknown column, each with its own error
// code. One of the two field lists may be null as long as the other knows the column.
TEST(IndexDefConversions, RefusedDefinitions) {
    TFieldDefs fields;
    fields.Add(u"A", ftInteger);
    TQVLIndexDef def;
    auto e = CatchNative([&] { FillQVLIndexDef(def, u"", u"A", nullptr, &fields, u"", u"", 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 20048);
    EXPECT_EQ(Text(*e), "Invalid index name ''");
    e = CatchNative([&] { FillQVLIndexDef(def, u"I", u"", nullptr, &fields, u"", u"", 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 20049);
    EXPECT_EQ(Text(*e), "Cannot find index field ''");
    // A is found and Zed is not, so the error must name Zed rather than the whole list.
    e = CatchNative([&] { FillQVLIndexDef(def, u"I", u"A;Zed", nullptr, &fields, u"", u"", 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 20050);
    EXPECT_EQ(Text(*e), "Cannot find index field 'Zed'");
    // The same def went through all three failures. It must have no columns, not even A, which was
    // valid in the last call.
    EXPECT_EQ(def.GetColumnCount(), 0);
    // Neither list given: no field is known.
    EXPECT_EQ(
        NativeCodeOf([&] { FillQVLIndexDef(def, u"I", u"A", nullptr, nullptr, u"", u"", 0); }),
        20050);
}

// Converts the same index three times while its flags change: plain, unique, then primary as well.
TEST(IndexDefConversions, PrimaryAndUniqueIndexesBecomeConstraints) {
    TQVLIndexDef index;
    index.SetName(u"I");
    index.FObjectID = 42;
    index.SetColumnCount(2);
    index.GetIndexColumn(0).SetFieldName(u"A");
    index.GetIndexColumn(1).SetFieldName(u"B");
    TQVLConstraintDefs constraints;
    // A plain index has no matching constraint; the result is null and nothing is added to the
    // list.
    EXPECT_EQ(IndexDefToConstraintDef(index, constraints), nullptr);
    index.FUnique = true;
    auto* unique =
        dynamic_cast<TQVLConstraintDefUnique*>(IndexDefToConstraintDef(index, constraints));
    ASSERT_NE(unique, nullptr);
    EXPECT_EQ(unique->FConstraintType, ctUnique);
    EXPECT_EQ(unique->FIndexObjectID, 42);
    EXPECT_EQ(unique->FIndexName, u"I");
    ASSERT_EQ(unique->Columns.size(), 2u);
    EXPECT_EQ(unique->Columns[1].ColumnName, u"B");
    // FUnique is still set, so this also shows that primary wins when both flags are present.
    index.FPrimary = true;
    EXPECT_EQ(IndexDefToConstraintDef(index, constraints)->FConstraintType, ctPK);
    // One unique and one primary key constraint: the plain call added none, and converting the
    // same index again adds a second entry instead of replacing the first.
    EXPECT_EQ(constraints.Count(), 2);
}

// Commas and semicolons both end a name, and whitespace is trimmed at a name's ends but kept
// inside it. A separator at the very end does not open another name: "a;" gives one name, while
// "a;;" gives "a" and an empty one. Empty text gives no names, but a single space gives one empty
// name.
TEST(SplitFieldNames, TextsOfEveryShape) {
    const struct {
        const char16_t* Text;
        std::vector<WideString> Names;
    } cases[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"  a  ", {u"a"}},
        {u"\ta\t;\tb ", {u"a", u"b"}},
        {u"a,b;c", {u"a", u"b", u"c"}},
        {u"a;", {u"a"}},
        {u"a;;", {u"a", u""}},
        {u";a", {u"", u"a"}},
        {u",,", {u"", u""}},
        {u" ", {u""}},
        {u"first name , last\r\nname", {u"first name", u"last\r\nname"}},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        // The old entry must disappear in every row, including the one whose text is empty and
        // yields no names.
        list.Add(u"stale");
        SplitFieldNames(&list, c.Text);
        EXPECT_EQ(Strings(list), c.Names) << WideToUtf8(c.Text);
    }
    SplitFieldNames(nullptr, u"a;b"); // nothing happens
}

// Covers lookup, deletion, copying and renaming. Positions outside the list are treated
// differently by call: GetDef returns null, while Delete raises an error that reports the position
// and the count.
TEST(ForeignKeyDefs, ListOperationsAndErrors) {
    TQVLForeignKeyDefs defs;
    defs.Add(u"FK_A", u"A", u"Parent", fkmtFull, fkaCascade, fkaSetNull);
    defs.Add(u"FK_B", u"B", u"Other", fkmtDefault, fkaDefault, fkaDefault);
    EXPECT_EQ(defs.GetDef(5), nullptr);
    EXPECT_EQ(defs.GetDef(-1), nullptr);
    EXPECT_EQ(defs.IndexOf(u"fk_b"), 1);
    auto e = CatchNative([&] { defs.Delete(5); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11397);
    EXPECT_EQ(Text(*e), "Invalid item number - ItemNo = 5, ItemCount = 2");
    e = CatchNative([&] { defs.DeleteForeignKeyDef(u"FK_X"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11396);
    EXPECT_EQ(Text(*e), "Cannot find foreign key 'FK_X'");
    // Both refused deletions must leave the list as it was.
    EXPECT_EQ(defs.Count(), 2);

    TQVLForeignKeyDefs copy;
    copy.Assign(&defs);
    // Deleting from the source after the copy shows that the two lists are independent: one entry
    // is left here and two in the copy.
    defs.DeleteForeignKeyDef(u"fk_a");
    ASSERT_EQ(defs.Count(), 1);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.GetDef(0)->MatchType, fkmtFull);
    EXPECT_EQ(copy.GetDef(0)->DeleteAction, fkaCascade);
    EXPECT_EQ(copy.GetDef(0)->UpdateAction, fkaSetNull);

    // The table name matches without regard to case, so "PARENT" finds "Parent"; the key that
    // refers to "Other" keeps its table.
    RenameReferencedTable(u"PARENT", u"Renamed", copy);
    EXPECT_EQ(copy.GetDef(0)->ReferencedTableName, u"Renamed");
    EXPECT_EQ(copy.GetDef(1)->ReferencedTableName, u"Other");
}

// Turns foreign keys into engine constraints and back. The column text is split into names on the
// way in and joined with semicolons on the way out, so " A , B;C " returns as "A;B;C".
TEST(ForeignKeyDefs, ToConstraintsAndBack) {
    TQVLForeignKeyDefs defs;
    defs.Add(u"FK1", u" A , B;C ", u"Parent", fkmtPartial, fkaSetDefault, fkaNoAction);
    defs.Add(u"FK2", u" ", u"Parent", fkmtDefault, fkaDefault, fkaDefault); // one empty name
    TQVLConstraintDefs constraints;
    ForeignKeyDefsToQVLConstraintDefs(defs, constraints);
    ASSERT_EQ(constraints.Count(), 2);
    auto* fk = dynamic_cast<TQVLConstraintDefForeignKey*>(constraints.GetDef(0));
    ASSERT_NE(fk, nullptr);
    EXPECT_EQ(fk->GetName(), u"FK1");
    EXPECT_EQ(fk->FReferencedTableName, u"Parent");
    // The conversion works from names alone, so the object ids of the constraint and its columns
    // are still -1.
    EXPECT_EQ(fk->FObjectID, -1);
    EXPECT_EQ(fk->FMatchType, cfkmtPartial);
    EXPECT_EQ(fk->FDeleteAction, cfkaSetDefault);
    EXPECT_EQ(fk->FUpdateAction, cfkaNoAction);
    ASSERT_EQ(fk->Columns.size(), 3u);
    EXPECT_EQ(fk->Columns[1].ColumnName, u"B");
    EXPECT_EQ(fk->Columns[1].ColumnObjectID, -1);
    auto* blank = dynamic_cast<TQVLConstraintDefForeignKey*>(constraints.GetDef(1));
    ASSERT_EQ(blank->Columns.size(), 1u);
    EXPECT_EQ(blank->Columns[0].ColumnName, u"");

    constraints.AddNotNull(); // not a foreign key: passed over
    TQVLForeignKeyDefs back;
    back.Add(u"kept", u"K", u"T", fkmtDefault, fkaDefault, fkaDefault);
    // With false the existing entry stays and the two foreign keys are added behind it, giving 1 +
    // 2 = 3 and placing FK1 at position 1.
    QVLConstraintDefsToForeignKeyDefs(constraints, back, false);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.GetDef(1)->Columns, u"A;B;C");
    EXPECT_EQ(back.GetDef(1)->MatchType, fkmtPartial);
    EXPECT_EQ(back.GetDef(1)->DeleteAction, fkaSetDefault);
    // With true the list is emptied first, so the same constraints give 2 entries instead of 5.
    QVLConstraintDefsToForeignKeyDefs(constraints, back, true);
    EXPECT_EQ(back.Count(), 2);

    // No column at all: refused, and nothing half-made is left in the list.
    TQVLForeignKeyDefs empty;
    // Empty text yields no column names and is refused, whereas the single space used for FK2
    // yields one empty name and is accepted.
    empty.Add(u"FK3", u"", u"Parent", fkmtDefault, fkaDefault, fkaDefault);
    TQVLConstraintDefs none;
    auto e = CatchNative([&] { ForeignKeyDefsToQVLConstraintDefs(empty, none); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11418);
    EXPECT_EQ(Text(*e), "Error - no columns specified in foreign key definition, key name = "
                        "FK3, reference table name = Parent");
    EXPECT_EQ(none.Count(), 0);
}

} // namespace
} // namespace qvl
