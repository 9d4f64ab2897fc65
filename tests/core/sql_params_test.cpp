#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/shared_routines.h"
#include "core/sql_params.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

std::vector<uint8_t> SavedBytes(TQVLSQLParams& Params) {
    TQVLMemoryStream stream;
    Params.SaveToStream(stream);
    const uint8_t* p = stream.GetMemory();
    return std::vector<uint8_t>(p, p + stream.GetSize());
}

void LoadBytes(TQVLSQLParams& Params, const std::vector<uint8_t>& Bytes) {
    TQVLMemoryStream stream;
    stream.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    stream.Seek(0, soBeginning);
    Params.LoadFromStream(stream);
}

TQVLSQLParam* AddParam(TQVLSQLParams& Params, const std::u16string& Name, int32_t Value) {
    TQVLSQLParam* p = Params.AddCreated();
    p->SetName(Name);
    p->SetAsInteger(Value);
    return p;
}

TEST(SQLParamsTest, ParameterBlockBytes) {
    TQVLSQLParams params;
    EXPECT_EQ(SavedBytes(params), (std::vector<uint8_t>{0, 0, 0, 0}));

    AddParam(params, u"P", 7);
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 2, 0, 0, 0, 0x50, 0,
                                           7, 0, 4, 0, 0, 0, 7, 0, 0,    0};
    EXPECT_EQ(SavedBytes(params), expected);

    // Loading gives back the same list, and saving it the same bytes; loading twice is the same.
    TQVLSQLParams loaded;
    AddParam(loaded, u"old", 1);
    LoadBytes(loaded, expected);
    ASSERT_EQ(loaded.GetCount(), 1);
    EXPECT_EQ(loaded[0]->GetName(), u"P");
    EXPECT_EQ(loaded[0]->GetAsInteger(), 7);
    EXPECT_EQ(SavedBytes(loaded), expected);
    LoadBytes(loaded, expected);
    EXPECT_EQ(loaded.GetCount(), 1);
    EXPECT_EQ(SavedBytes(loaded), expected);

    // NULLs, texts and several parameters round-trip too.
    TQVLSQLParams mixed;
    mixed.AddCreated()->SetName(u"nothing");
    TQVLSQLParam* text = mixed.AddCreated();
    text->SetName(u"T\u00E9xt");
    text->SetAsWideString(u"wide \u0100");
    AddParam(mixed, u"n", -5);
    const std::vector<uint8_t> bytes = SavedBytes(mixed);
    TQVLSQLParams copy;
    LoadBytes(copy, bytes);
    ASSERT_EQ(copy.GetCount(), 3);
    EXPECT_TRUE(copy[0]->GetIsNull());
    EXPECT_EQ(copy[1]->GetAsWideString(), u"wide \u0100");
    EXPECT_EQ(copy[2]->GetAsInteger(), -5);
    EXPECT_EQ(SavedBytes(copy), bytes);
}

TEST(SQLParamsTest, CorruptBlocksFailWithTheFieldsCode) {
    const std::vector<uint8_t> good = {1, 0, 0, 0, 2, 0, 0, 0, 0x50, 0,
                                       7, 0, 4, 0, 0, 0, 7, 0, 0,    0};
    struct Case {
        std::vector<uint8_t> Bytes;
        int32_t Code;
    } cases[] = {
        {{1, 0}, 11188},                                  // count cut short
        {{0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, 11188},    // count beyond the bytes left
        {{0xFF, 0xFF, 0xFF, 0xFF}, 11188},                // negative count
        {{1, 0, 0, 0, 0xF0, 0xFF, 0, 0, 0, 0}, 11191},    // name longer than the stream
        {{1, 0, 0, 0, 3, 0, 0, 0, 0x50, 0, 0, 7}, 11191}, // odd name length
        {std::vector<uint8_t>(good.begin(), good.begin() + 11), 10184},
        {std::vector<uint8_t>(good.begin(), good.begin() + 18), 10186},
    };
    for (const Case& c : cases) {
        TQVLSQLParams params;
        EXPECT_EQ(NativeCodeOf([&] { LoadBytes(params, c.Bytes); }), c.Code);
    }
    // Parameters read before the failure stay in the list.
    std::vector<uint8_t> two = good;
    two[0] = 2;
    two.insert(two.end(), {2, 0, 0, 0, 0x51});
    TQVLSQLParams params;
    EXPECT_EQ(NativeCodeOf([&] { LoadBytes(params, two); }), 11191);
    ASSERT_GE(params.GetCount(), 1);
    EXPECT_EQ(params[0]->GetAsInteger(), 7);
}

TEST(SQLParamsTest, LookupIgnoresCase) {
    TQVLSQLParams params;
    AddParam(params, u"First", 1);
    AddParam(params, u"Abc", 2);
    AddParam(params, u"ABC", 3); // same hash: the first one wins
    for (const std::u16string name : {u"abc", u"ABC", u"Abc"}) {
        ASSERT_NE(params.GetParamByName(name), nullptr);
        EXPECT_EQ(params.GetParamByName(name)->GetAsInteger(), 2);
        EXPECT_EQ(params.GetParamIndexByName(name), 1);
    }
    EXPECT_EQ(params.GetParamIndexByName(u"missing"), -1);
    EXPECT_EQ(params.GetParamByName(u"missing"), nullptr);
    EXPECT_EQ(params.FindByNameCRC(GetWideStringCRC(u"FIRST", true)), 0);
    EXPECT_EQ(params[1]->GetNameCRC(), GetWideStringCRC(u"abc", true));
    EXPECT_EQ(NativeCodeOf([&] { params.GetValue(3); }), 11611);
}

TEST(SQLParamsTest, AssignCopiesDeeplyWithNames) {
    TQVLSQLParams source;
    AddParam(source, u"a", 1);
    source.AddCreated()->SetName(u"b");
    source[1]->SetAsString("text");

    TQVLSQLParams copy;
    AddParam(copy, u"stale", 9);
    copy.Assign(&source);
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(copy[0]->GetName(), u"a");
    EXPECT_EQ(copy[1]->GetAsString(), "text");
    copy[0]->SetAsInteger(100);
    copy[1]->SetName(u"renamed");
    EXPECT_EQ(source[0]->GetAsInteger(), 1);
    EXPECT_EQ(source[1]->GetName(), u"b");

    copy.Assign(&copy); // assigning a list to itself keeps it
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(NativeCodeOf([&] { copy.Assign(nullptr); }), 12092);

    // A plain cell gives only its value.
    TQVLVariant plain;
    plain.SetAsInteger(42);
    copy[0]->Assign(&plain, true, true);
    EXPECT_EQ(copy[0]->GetName(), u"a");
    EXPECT_EQ(copy[0]->GetAsInteger(), 42);

    // SetValue replaces and owns.
    auto replacement = std::make_unique<TQVLSQLParam>();
    replacement->SetName(u"r");
    copy.SetValue(1, std::move(replacement));
    EXPECT_EQ(copy[1]->GetName(), u"r");
    EXPECT_EQ(NativeCodeOf([&] { copy.SetValue(5, std::make_unique<TQVLSQLParam>()); }), 11611);
}

TEST(SQLParamsTest, HashOfValues) {
    TQVLSQLParams empty;
    EXPECT_EQ(empty.GetHashValue(), ParamsHashSeed);

    TQVLSQLParams a, b, swapped;
    AddParam(a, u"x", 1);
    AddParam(a, u"y", 2);
    a.AddCreated(); // NULL
    AddParam(b, u"other", 1);
    AddParam(b, u"names", 2);
    b.AddCreated()->SetName(u"z");
    AddParam(swapped, u"x", 2);
    AddParam(swapped, u"y", 1);
    swapped.AddCreated();
    EXPECT_EQ(a.GetHashValue(), b.GetHashValue());
    EXPECT_NE(a.GetHashValue(), swapped.GetHashValue());

    uint32_t expected = ParamsHashSeed;
    for (int32_t i = 0; i < a.GetCount(); ++i)
        expected = MixHashValues(expected, a[i]->GetBinaryHash(), static_cast<uint8_t>(i));
    EXPECT_EQ(a.GetHashValue(), expected);
}

// More than 256 parameters hash without failing; each index takes part through its low byte,
// so lists of up to 256 parameters keep their hashes.
TEST(SQLParamsTest, LongListsHash) {
    TQVLSQLParams params;
    for (int32_t i = 0; i < 600; ++i)
        AddParam(params, u"p", i);
    uint32_t expected = ParamsHashSeed;
    for (int32_t i = 0; i < 600; ++i)
        expected = MixHashValues(expected, params[i]->GetBinaryHash(), static_cast<uint8_t>(i));
    EXPECT_EQ(params.GetHashValue(), expected);

    TQVLSQLParams other;
    for (int32_t i = 0; i < 600; ++i)
        AddParam(other, u"q", i == 599 ? -1 : i);
    EXPECT_NE(params.GetHashValue(), other.GetHashValue());
}

} // namespace
} // namespace qvl
