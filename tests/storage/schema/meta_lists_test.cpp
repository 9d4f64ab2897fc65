#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/wide_string_list.h"
#include "platform/exception.h"
#include "storage/metadata_test_util.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/sequence_defs.h"
#include "storage/schema/view_defs.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::BytesOf;
using testkit::ByteWriter;
using testkit::CatchNative;
using testkit::NativeCodeOf;
using testkit::StreamOf;

Bytes SavedList(const TQVLMetaObjectDefs& List) {
    TQVLMemoryStream stream;
    List.SaveToStream(stream);
    return BytesOf(stream);
}

void LoadList(TQVLMetaObjectDefs& List, const Bytes& Data) {
    auto stream = StreamOf(Data);
    List.LoadFromStream(*stream);
    EXPECT_EQ(stream->GetPosition(), static_cast<int64_t>(Data.size()));
}

TQVLFieldDef* AddField(TQVLFieldDefs& Defs, const std::u16string& Name, TQVLAdvancedFieldType Type,
                       int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    return def;
}

TEST(MetaListsTest, LookupsAndListOperations) {
    TQVLFieldDefs defs;
    AddField(defs, u"Alpha", aftInteger)->FObjectID = 7;
    AddField(defs, u"Beta", aftInteger)->FObjectID = 8;
    EXPECT_EQ(defs.GetDefNumberByName(u"BETA"), 1);
    EXPECT_EQ(defs.GetDefNumberByCRC(GetWideStringCRC(u"alpha", true)), 0);
    EXPECT_EQ(defs.GetFieldDefByName(u"gamma"), nullptr);
    EXPECT_EQ(defs.GetDefByObjectId(8), defs.GetDef(1));
    EXPECT_EQ(defs.GetDefNumberByObjectId(9), -1);

    defs.Move(1, 0);
    EXPECT_EQ(defs.GetDef(0)->GetName(), u"Beta");
    defs.Insert(2, std::make_unique<TQVLFieldDef>());
    EXPECT_EQ(defs.Count(), 3);
    defs.Delete(2);
    EXPECT_THROW(defs.GetDef(2), ERangeError);
    EXPECT_THROW(defs.Delete(-1), ERangeError);
    EXPECT_THROW(defs.Move(0, 2), ERangeError);
    EXPECT_THROW(defs.Insert(3, std::make_unique<TQVLFieldDef>()), ERangeError);

    // A typed list holds only its own kind, so its typed getters never see another.
    EXPECT_THROW(defs.Add(std::make_unique<TQVLIndexDef>()), EInvalidCast);
    EXPECT_THROW(defs.Add(nullptr), EAssertionFailed);
    EXPECT_EQ(defs.Count(), 2);
    defs.Clear();
    EXPECT_EQ(defs.Count(), 0);
}

TEST(MetaListsTest, BaseListHasNoItemClass) {
    TQVLMetaObjectDefs base;
    auto e = CatchNative([&] { base.InternalAddCreated(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30339);
    EXPECT_NE(e->Message().find("The method 'InternalAddCreated' not overrided in class "
                                "'TQVLMetaObjectDefs'"),
              std::string::npos);
    TQVLConstraintDefs constraints;
    EXPECT_EQ(NativeCodeOf([&] { constraints.InternalAddCreated(); }), 30339);
}

TEST(MetaListsTest, AssignRefusesDuplicateNamesAndKeepsWhatWasCopied) {
    TQVLFieldDefs source;
    AddField(source, u"A", aftInteger);
    AddField(source, u"B", aftChar, 5);
    AddField(source, u"b", aftInteger);
    TQVLFieldDefs dest;
    auto e = CatchNative([&] { dest.Assign(source); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10424);
    EXPECT_NE(e->Message().find("Duplicate field name b"), std::string::npos);
    ASSERT_EQ(dest.Count(), 2);
    EXPECT_EQ(dest.GetDef(1)->FMemoryDataSize, 6);

    source.Delete(2);
    dest.Assign(source);
    dest.Assign(dest); // itself: unchanged
    EXPECT_EQ(dest.Count(), 2);
    // A list of another kind cannot be copied item by item: nothing half-made is left.
    TQVLIndexDefs indexes;
    indexes.AddCreated()->SetName(u"I");
    EXPECT_THROW(dest.Assign(indexes), EInvalidCast);
    EXPECT_EQ(dest.Count(), 0);
}

TEST(MetaListsTest, FieldListStreamsAtItsEngineVersion) {
    TQVLFieldDefs defs;
    AddField(defs, u"V", aftString, 10)->FBLOBCompressionMode = 5;
    AddField(defs, u"I", aftInteger);
    for (double version : {2.0, 2.099}) {
        SCOPED_TRACE(version);
        defs.FEngineVersion = version;
        const Bytes bytes = SavedList(defs);
        // Count 1... then the varchar's compression fields only from 2.099 on.
        ByteWriter head;
        head.I32(2).Head(u"V", -1).U8(bftVarchar).U8(aftString).I32(10);
        if (version >= 2.099) head.U8(acaNone).U8(5).I32(102400);
        ASSERT_GE(bytes.size(), head.Get().size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.Get().size()), head.Get());

        TQVLFieldDefs loaded;
        loaded.FEngineVersion = version;
        LoadList(loaded, bytes);
        ASSERT_EQ(loaded.Count(), 2);
        EXPECT_EQ(loaded.GetDef(0)->FBLOBCompressionMode, version >= 2.099 ? 5 : 0);
        EXPECT_EQ(loaded.GetDef(0)->FMemoryDataSize, 11);
        testkit::ExpectEveryCutFails(bytes, [&] {
            auto list = std::make_unique<TQVLFieldDefs>();
            list->FEngineVersion = version;
            return list;
        });
    }
}

TEST(MetaListsTest, HostileCountsAndBrokenItems) {
    // A count larger than the bytes could hold is refused before any item is made.
    TQVLFieldDefs fields;
    EXPECT_EQ(NativeCodeOf([&] { LoadList(fields, ByteWriter().I32(1000000).I32(0)); }), 10159);
    EXPECT_EQ(NativeCodeOf([&] { LoadList(fields, ByteWriter().I32(-1)); }), 10159);
    TQVLIndexDefs indexes;
    EXPECT_EQ(NativeCodeOf([&] { LoadList(indexes, ByteWriter().I32(INT32_MAX)); }), 10159);

    // An item that fails part-way is dropped; the items before it stay.
    TQVLFieldDefs defs;
    AddField(defs, u"A", aftInteger);
    AddField(defs, u"B", aftInteger);
    Bytes bytes = SavedList(defs);
    // Count (4), item A (18), then item B's head (10) and its stored type byte.
    ASSERT_EQ(bytes[32], bftSignedInt32);
    bytes[32] = 200;
    auto stream = StreamOf(bytes);
    EXPECT_EQ(NativeCodeOf([&] { fields.LoadFromStream(*stream); }), 10187);
    ASSERT_EQ(fields.Count(), 1);
    EXPECT_EQ(fields.GetDef(0)->GetName(), u"A");
}

TEST(MetaListsTest, TemporaryIndexesAreNotStreamed) {
    TQVLIndexDefs defs;
    for (int i = 0; i < 5; ++i) {
        TQVLIndexDef* def = defs.AddCreated();
        def->SetName(u"I" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        def->FTemporary = i == 1 || i == 3;
    }
    const Bytes bytes = SavedList(defs);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), ByteWriter().I32(3).Get());
    TQVLIndexDefs loaded;
    LoadList(loaded, bytes);
    ASSERT_EQ(loaded.Count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(loaded.GetIndexDef(i)->FTemporary);
    EXPECT_EQ(loaded.GetIndexDef(2)->GetName(), u"I4");
}

TQVLWideStringList& Fill(TQVLWideStringList& List, std::initializer_list<std::u16string> Items) {
    for (const auto& s : Items)
        List.Add(s);
    return List;
}

TEST(MetaListsTest, FindIndex) {
    TQVLIndexDefs defs;
    TQVLIndexDef* ab = defs.AddCreated();
    ab->FObjectID = 10;
    ab->AssignByNames({u"A", u"b"}, {u"ASC", u"DESC"}, {u"CASE", u"NO_CASE"});
    TQVLIndexDef* a = defs.AddCreated();
    a->FObjectID = 20;
    a->AssignByNames({u"c"}, {u""}, {u""});
    defs.AddCreated()->FPrimary = true;
    EXPECT_EQ(defs.FindPrimaryIndex(), defs.GetIndexDef(2));

    struct Case {
        std::initializer_list<std::u16string> Names, Orders, Cases;
        int32_t Expected;
    };
    const Case cases[] = {
        {{u"a"}, {u""}, {u""}, 10},                            // leading column of (A, B)
        {{u"A", u"B"}, {u"", u""}, {u"", u""}, 10},            // both columns
        {{u"C", u"D"}, {u"", u""}, {u"", u""}, -1},            // longer than the index on C
        {{u"C"}, {u""}, {u""}, 20},                            //
        {{u"a", u"b"}, {u"ASC", u"DESC"}, {u"", u""}, 10},     // orders agree
        {{u"a", u"b"}, {u"DESC", u""}, {u"", u""}, -1},        // A is ascending
        {{u"a", u"b"}, {u"", u""}, {u"CASE", u"CASE"}, -1},    // B ignores case
        {{u"a", u"b"}, {u"asc", u"x"}, {u"", u"NO_CASE"}, 10}, // other entries: no condition
    };
    for (const Case& c : cases) {
        TQVLWideStringList names, orders, caseList;
        Fill(names, c.Names);
        Fill(orders, c.Orders);
        Fill(caseList, c.Cases);
        EXPECT_EQ(defs.FindIndex(&names, &orders, &caseList), c.Expected);
        EXPECT_EQ(defs.IsIndexExists(&names, &orders, &caseList), c.Expected != -1);
    }

    TQVLWideStringList one, two;
    Fill(one, {u"A"});
    Fill(two, {u"A", u"B"});
    EXPECT_EQ(NativeCodeOf([&] { defs.FindIndex(nullptr, &one, &one); }), 10389);
    EXPECT_EQ(NativeCodeOf([&] { defs.FindIndex(&one, nullptr, &one); }), 10390);
    EXPECT_EQ(NativeCodeOf([&] { defs.FindIndex(&one, &one, nullptr); }), 10391);
    EXPECT_EQ(NativeCodeOf([&] { defs.FindIndex(&one, &two, &one); }), 10276);
    EXPECT_EQ(NativeCodeOf([&] { defs.FindIndex(&one, &one, &two); }), 10277);
}

TEST(MetaListsTest, ConstraintListStreamsEveryKindAndKeepsItsFlags) {
    TQVLConstraintDefs defs;
    defs.AddNotNull()->SetName(u"NN");
    defs.AddCheck()->FMaxValue->SetAsInteger(5);
    TQVLConstraintDefPrimary* pk = defs.AddPK();
    pk->Columns.push_back({u"ID", 3});
    defs.AddUnique()->FIndexName = u"U";
    TQVLConstraintDefForeignKey* fk = defs.AddFK();
    fk->SetName(u"FK");
    fk->FReferencedTableName = u"Parent";
    TQVLConstraintDefForeignKeyAction* action = defs.AddFKAction();
    action->FUpdateAction = cfkaNoAction;
    action->FDeleteAction = cfkaCascade;
    EXPECT_TRUE(defs.GetForeignKeysExists());
    EXPECT_TRUE(defs.GetForeignKeysActionsExists());
    EXPECT_FALSE(defs.GetForeignKeysActionsUpdateExists());
    EXPECT_TRUE(defs.GetForeignKeysActionsDeleteExists());

    const Bytes bytes = SavedList(defs);
    TQVLConstraintDefs loaded;
    LoadList(loaded, bytes);
    ASSERT_EQ(loaded.Count(), 6);
    const TQVLConstraintType types[] = {ctNotNull, ctCheck, ctPK, ctUnique, ctFK, ctFKAction};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(loaded.GetDef(i)->FConstraintType, types[i]);
    EXPECT_EQ(static_cast<TQVLConstraintDefPrimary*>(loaded.GetDef(2))->Columns, pk->Columns);
    EXPECT_TRUE(loaded.GetForeignKeysExists());
    EXPECT_TRUE(loaded.GetForeignKeysActionsDeleteExists());
    EXPECT_EQ(SavedList(loaded), bytes);
    testkit::ExpectEveryCutFails(bytes, [] { return std::make_unique<TQVLConstraintDefs>(); });

    TQVLConstraintDefs copy;
    copy.Assign(defs);
    EXPECT_EQ(SavedList(copy), bytes);
    EXPECT_TRUE(copy.GetForeignKeysActionsExists());

    // Extracting moves the foreign keys (not the actions) and clears both flags.
    TQVLConstraintDefs extracted;
    copy.ExtractForeignKeys(&extracted);
    EXPECT_EQ(copy.Count(), 4);
    EXPECT_FALSE(copy.GetForeignKeysExists());
    EXPECT_FALSE(copy.GetForeignKeysActionsExists());
    ASSERT_EQ(extracted.Count(), 1);
    EXPECT_EQ(extracted.GetDef(0)->GetName(), u"FK");
    EXPECT_TRUE(extracted.GetForeignKeysExists());

    // Deleting recomputes the flags from what is left.
    defs.Delete(4);
    EXPECT_FALSE(defs.GetForeignKeysExists());
    EXPECT_TRUE(defs.GetForeignKeysActionsExists());
}

TEST(MetaListsTest, UnknownConstraintTypeAfterEarlierItems) {
    TQVLConstraintDefs defs;
    defs.AddNotNull()->SetName(u"NN");
    Bytes bytes = SavedList(defs);
    bytes[0] = 2; // two items: the second has type byte 6
    bytes.push_back(6);
    bytes.insert(bytes.end(), 20, 0);
    TQVLConstraintDefs loaded;
    auto e = CatchNative([&] { LoadList(loaded, bytes); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30316);
    EXPECT_NE(e->Message().find("Unknown Constraint Type: '6'"), std::string::npos);
    EXPECT_EQ(loaded.Count(), 1);
}

TEST(MetaListsTest, SequenceListKeepsItsItemsThroughTheStream) {
    TQVLSequenceDefs defs;
    TQVLSequenceDef* s = defs.AddCreated();
    s->SetName(u"$S_Autoinc$T$ID");
    s->FLastValue = 41;
    const Bytes bytes = SavedList(defs);
    TQVLSequenceDefs loaded;
    LoadList(loaded, bytes);
    ASSERT_EQ(loaded.Count(), 1);
    EXPECT_EQ(loaded.FLoadedItemCount, 1);
    EXPECT_EQ(loaded.GetSequenceDefByName(u"$s_autoinc$t$id")->FLastValue, 41);
    EXPECT_EQ(loaded.GetSequenceDefByName(u"other"), nullptr);
    testkit::ExpectEveryCutFails(bytes, [] { return std::make_unique<TQVLSequenceDefs>(); });
}

TEST(MetaListsTest, ViewsThatReadAnObject) {
    TQVLViewDefs defs;
    TQVLWideStringList t1, t2, v1;
    Fill(t1, {u"T1"});
    Fill(t2, {u"T1", u"T2"});
    Fill(v1, {u"V1"});
    defs.Add(std::make_unique<TQVLViewDef>(u"V1", u"SELECT * FROM T1", t1, nullptr, false, u""));
    defs.Add(std::make_unique<TQVLViewDef>(u"V2", u"SELECT * FROM T2", t2, nullptr, false, u""));
    defs.Add(std::make_unique<TQVLViewDef>(u"V3", u"SELECT * FROM V1", v1, nullptr, true, u"c"));

    const Bytes bytes = SavedList(defs);
    TQVLViewDefs loaded;
    LoadList(loaded, bytes);
    ASSERT_EQ(loaded.Count(), 3);
    EXPECT_EQ(SavedList(loaded), bytes);
    testkit::ExpectEveryCutFails(bytes, [] { return std::make_unique<TQVLViewDefs>(); });

    EXPECT_TRUE(defs.FindChildren(u"t2"));
    EXPECT_FALSE(defs.FindChildren(u"V3"));
    defs.DeleteChildren(u"t1");
    // V3 reads the removed V1 but stays.
    ASSERT_EQ(defs.Count(), 1);
    EXPECT_EQ(defs.GetDef(0)->GetName(), u"V3");
}

} // namespace
} // namespace qvl
