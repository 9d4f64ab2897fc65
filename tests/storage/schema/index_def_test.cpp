#include "storage/schema/index_def.h"

#include <gtest/gtest.h>

#include "core/constants.h"
#include "platform/exception.h"
#include "storage/metadata_test_util.h"
#include "storage/schema/sequence_def.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::ByteWriter;
using testkit::CatchNative;
using testkit::NativeCodeOf;

TEST(IndexDefTest, StreamFormByteForByte) {
    TQVLIndexDef def;
    EXPECT_EQ(def.FObjectID, 0);
    EXPECT_EQ(def.FRootPageNo, -1);
    def.SetName(u"PK");
    def.FObjectID = 3;
    def.FUnique = true;
    def.FPrimary = true;
    def.FRootPageNo = 17;
    def.AssignByNames({u"A", u"b"}, {u"ASC", u"DESC"}, {u"CASE", u"NO_CASE"});
    const Bytes expected = ByteWriter()
                               .Head(u"PK", 3)
                               .U8(itBTree)
                               .U8(0xFF)
                               .U8(0xFF)
                               .I32(2)
                               .I32(17)
                               .Wide(u"A")
                               .U8(0)
                               .U8(0)
                               .Wide(u"b")
                               .U8(0xFF)
                               .U8(0xFF)
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(def), expected);

    TQVLIndexDef loaded;
    loaded.SetColumnCount(5);
    testkit::LoadBytes(loaded, expected);
    ASSERT_EQ(loaded.GetColumnCount(), 2);
    EXPECT_EQ(loaded.GetIndexColumn(1).GetFieldName(), u"b");
    EXPECT_EQ(loaded.GetIndexColumn(1).GetNameCRC(), GetWideStringCRC(u"B", false));
    EXPECT_TRUE(loaded.GetIndexColumn(1).FDescending);
    EXPECT_FALSE(loaded.GetIndexColumn(0).FCaseInsensitive);
    EXPECT_EQ(loaded.FRootPageNo, 17);
    EXPECT_EQ(testkit::SavedBytes(loaded), expected);
}

TEST(IndexDefTest, TemporaryFlagSurvivesAssignButNotTheStream) {
    TQVLIndexDef def;
    def.SetName(u"T");
    def.FTemporary = true;
    def.FIndexType = itAnotherOne;
    def.AssignByNames({u"X"}, {u""}, {u""});

    TQVLIndexDef copy;
    copy.Assign(def);
    EXPECT_TRUE(copy.FTemporary);
    EXPECT_EQ(copy.FIndexType, itAnotherOne);
    EXPECT_EQ(copy.GetColumnCount(), 1);
    EXPECT_EQ(copy.GetIndexColumn(0).GetNameCRC(), def.GetIndexColumn(0).GetNameCRC());

    TQVLIndexDef loaded;
    loaded.FTemporary = true;
    testkit::LoadBytes(loaded, testkit::SavedBytes(def));
    EXPECT_FALSE(loaded.FTemporary);

    TQVLSequenceDef other;
    EXPECT_THROW(copy.Assign(other), EInvalidCast);
    EXPECT_TRUE(copy.FTemporary);
}

TEST(IndexDefTest, ColumnsGrowShrinkAndAreRangeChecked) {
    TQVLIndexDef def;
    def.AssignByNames({u"A", u"B", u"C"}, {u"", u"", u""}, {u"", u"", u""});
    def.SetColumnCount(2);
    EXPECT_EQ(def.GetIndexColumn(1).GetFieldName(), u"B");
    def.SetColumnCount(4);
    EXPECT_EQ(def.GetIndexColumn(3).GetFieldName(), u"");
    EXPECT_FALSE(def.GetIndexColumn(3).FDescending);
    EXPECT_THROW(def.GetIndexColumn(4), ERangeError);
    EXPECT_THROW(def.GetIndexColumn(-1), ERangeError);
    EXPECT_THROW(def.SetColumnCount(-1), ERangeError);
    EXPECT_EQ(def.GetColumnCount(), 4);
}

TEST(IndexDefTest, AssignByNamesAndFindField) {
    TQVLIndexDef def;
    // Entries are compared exactly: "desc" and "no_case" set nothing.
    def.AssignByNames({u"Name", u"City"}, {u"desc", u"DESC"}, {u"NO_CASE", u"no_case"});
    EXPECT_FALSE(def.GetIndexColumn(0).FDescending);
    EXPECT_TRUE(def.GetIndexColumn(1).FDescending);
    EXPECT_TRUE(def.GetIndexColumn(0).FCaseInsensitive);
    EXPECT_FALSE(def.GetIndexColumn(1).FCaseInsensitive);
    EXPECT_EQ(def.FindField(u"CITY"), 1);
    EXPECT_EQ(def.FindField(u"name"), 0);
    EXPECT_EQ(def.FindField(u"Zip"), -1);

    auto e = CatchNative([&] { def.AssignByNames({u"A"}, {u"ASC", u"ASC"}, {u""}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10278);
    EXPECT_EQ(e->Message(), "Error - different lists length. L1 = 1, L2 = 2 - Native error: 10278");
    EXPECT_EQ(NativeCodeOf([&] { def.AssignByNames({u"A"}, {u"ASC"}, {}); }), 10279);
    EXPECT_EQ(def.GetColumnCount(), 2);
}

TEST(IndexDefTest, HostileStreams) {
    TQVLIndexDef def;
    def.SetName(u"I");
    def.AssignByNames({u"A", u"B"}, {u"", u"DESC"}, {u"", u""});
    testkit::ExpectEveryCutFails(testkit::SavedBytes(def),
                                 [] { return std::make_unique<TQVLIndexDef>(); });

    auto withCount = [](int32_t Count) {
        return ByteWriter().Head(u"I", 0).U8(0).U8(0).U8(0).I32(Count).I32(0).Get();
    };
    // Counts that the bytes left cannot hold are refused before any column is made.
    for (int32_t count : {-1, 1, 1000, 0x7FFFFFFF}) {
        SCOPED_TRACE(count);
        TQVLIndexDef loaded;
        auto stream = testkit::StreamOf(withCount(count));
        EXPECT_EQ(NativeCodeOf([&] { loaded.LoadFromStream(*stream); }), 10352);
        EXPECT_EQ(loaded.GetColumnCount(), 0);
    }
    // A short column name names the column field.
    const Bytes shortColumn = ByteWriter().Append(withCount(1)).I32(4).U8(0).U8(0).Get();
    TQVLIndexDef loaded;
    auto stream = testkit::StreamOf(shortColumn);
    EXPECT_EQ(NativeCodeOf([&] { loaded.LoadFromStream(*stream); }), 10358);
}

} // namespace
} // namespace qvl
