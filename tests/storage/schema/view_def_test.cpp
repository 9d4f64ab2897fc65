/*
 * Checks view definitions: construction, the exact stream form, assignment and the refusal of
 * malformed streams. A view keeps the names of its children together with their hashes, and
 * FindChild searches by hash, so the tests check that both survive loading and copying. Expected
 * streams are assembled by hand with ByteWriter and NameArray, independently of the saving code,
 * and are then used for loading as well.
 */
#include "storage/schema/view_def.h"

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/object_name_array.h"
#include "core/wide_string_list.h"
#include "storage/metadata_test_util.h"
#include "storage/schema/sequence_def.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::ByteWriter;
using testkit::NativeCodeOf;

// The name-array form of Names.
Bytes NameArray(std::initializer_list<std::u16string> Names) {
    // The entries are built first because the header states the total used size, its own 8 bytes
    // included. For the single name Id the entry takes 4 + 4 bytes, so the header holds 16 and 1.
    ByteWriter entries;
    for (const auto& n : Names)
        entries.Wide(n);
    return ByteWriter()
        .I32(static_cast<int32_t>(8 + entries.Get().size()))
        .I32(static_cast<int32_t>(Names.size()))
        .Append(entries.Get())
        .Get();
}

// Two children and one column with different names let the tests tell the two lists apart. The
// columns go in by pointer because a view may have none.
std::unique_ptr<TQVLViewDef> MakeView() {
    TQVLWideStringList children;
    children.Add(u"Orders");
    children.Add(u"Items");
    TQVLWideStringList columns;
    columns.Add(u"Id");
    return std::make_unique<TQVLViewDef>(u"V", u"SELECT 1", children, &columns, true, u"note");
}

TEST(ViewDefTest, FullConstructorAndStreamFormByteForByte) {
    auto view = MakeView();
    EXPECT_EQ(view->FObjectID, 0);
    EXPECT_GT(view->FCreationDate, 40000.0); // some day after 2009
    // Hashing an upper-case name with false gives the same value as hashing any spelling with
    // true, so the lookup ignores case.
    EXPECT_TRUE(view->FindChild(GetWideStringCRC(u"ORDERS", false)));
    EXPECT_TRUE(view->FindChild(GetWideStringCRC(u"items", true)));
    EXPECT_FALSE(view->FindChild(GetWideStringCRC(u"Id", true)));

    // The check option is written as 0xFF when set, while a sequence writes its flag as 1. Both
    // accept any non-zero byte on loading.
    const Bytes expected = ByteWriter()
                               .Head(u"V", 0)
                               .Wide(u"SELECT 1")
                               .Wide(u"note")
                               .U8(0xFF)
                               .Append(NameArray({u"Orders", u"Items"}))
                               .Append(NameArray({u"Id"}))
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(*view), expected);

    // Loading rebuilds the hashes from the names; the creation date is not streamed.
    TQVLViewDef loaded;
    testkit::LoadBytes(loaded, expected);
    EXPECT_EQ(loaded.FSelectStatement, u"SELECT 1");
    EXPECT_EQ(loaded.FComment, u"note");
    EXPECT_TRUE(loaded.FWithCheckOption);
    EXPECT_EQ(loaded.FCreationDate, 0);
    ASSERT_EQ(loaded.GetChildrenCRC().ItemCount, 2);
    EXPECT_EQ(static_cast<uint32_t>(loaded.GetChildrenCRC()[1]), GetWideStringCRC(u"ITEMS", false));
    EXPECT_TRUE(loaded.FindChild(GetWideStringCRC(u"orders", true)));
    EXPECT_EQ(loaded.GetColumnNames().GetString(0), u"Id");

    // Without a column list; a non-zero check-option byte reads as True.
    TQVLWideStringList none;
    TQVLViewDef bare(u"W", u"", none, nullptr, false, u"");
    EXPECT_EQ(bare.GetColumnNames().Count(), 0);
    Bytes odd = testkit::SavedBytes(bare);
    // The check option follows the name length (4), the name W (2), the object ID (4) and two
    // empty texts of 4 bytes each, so it sits at index 18.
    odd[4 + 2 + 4 + 4 + 4] = 0x01;
    testkit::LoadBytes(bare, odd);
    EXPECT_TRUE(bare.FWithCheckOption);
}

TEST(ViewDefTest, AssignCopiesAViewWholeAndOnlyTheHeadOfAnotherKind) {
    auto view = MakeView();
    view->FObjectID = 12;
    TQVLViewDef copy;
    copy.Assign(*view);
    EXPECT_EQ(testkit::SavedBytes(copy), testkit::SavedBytes(*view));
    EXPECT_EQ(copy.FComment, u"note");
    EXPECT_EQ(copy.FCreationDate, view->FCreationDate);
    EXPECT_TRUE(copy.FindChild(GetWideStringCRC(u"Items", true)));

    TQVLSequenceDef sequence;
    sequence.SetName(u"S");
    sequence.FObjectID = 3;
    // A sequence has only the name and object ID in common with a view, so those are taken over
    // and the select statement stays. Assigning a view to a sequence-like target is stricter: a
    // sequence throws on a foreign kind.
    copy.Assign(sequence);
    EXPECT_EQ(copy.GetName(), u"S");
    EXPECT_EQ(copy.FObjectID, 3);
    EXPECT_EQ(copy.FSelectStatement, u"SELECT 1");
}

TEST(ViewDefTest, HostileStreams) {
    const Bytes valid = testkit::SavedBytes(*MakeView());
    testkit::ExpectEveryCutFails(valid, [] { return std::make_unique<TQVLViewDef>(); });

    // Everything around the children array is well formed, so the resulting code can only come
    // from that array.
    auto withChildren = [](const Bytes& Children) {
        return ByteWriter()
            .Head(u"V", 0)
            .Wide(u"")
            .Wide(u"")
            .U8(0)
            .Append(Children)
            .Append(NameArray({}))
            .Get();
    };
    // A name array whose used size or entries do not add up.
    struct Case {
        const char* What;
        Bytes Children;
        int32_t Code;
    };
    // The first two cases break the used size, which must cover its 8-byte header and stay within
    // the stream. The other two have a correct size but bad contents: three names announced with
    // no bytes for them, and 13 = 8 + 4 + 1, where a one-byte entry cannot be UTF-16.
    const Case cases[] = {
        {"used size beyond the stream", ByteWriter().I32(0x7FFFFFFF).I32(0).Get(), 11955},
        {"used size below its header", ByteWriter().I32(4).I32(0).Get(), 11955},
        {"count beyond the entries", ByteWriter().I32(8).I32(3).Get(), 11956},
        {"odd entry length", ByteWriter().I32(13).I32(1).I32(1).U8('a').Get(), 11956},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TQVLViewDef view;
        auto stream = testkit::StreamOf(withChildren(c.Children));
        EXPECT_EQ(NativeCodeOf([&] { view.LoadFromStream(*stream); }), c.Code);
        // A failed load must not leave hashes behind for children that were never read.
        EXPECT_EQ(view.GetChildrenCRC().ItemCount, 0);
    }
    TQVLViewDef view;
    // The negative length stands where the comment text begins, after a valid name and select
    // statement.
    auto stream = testkit::StreamOf(ByteWriter().Head(u"V", 0).Wide(u"S").I32(-2).Get());
    EXPECT_EQ(NativeCodeOf([&] { view.LoadFromStream(*stream); }), 12576);
}

} // namespace
} // namespace qvl
