#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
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

// What a parameter holds, as a copy could show it.
struct TParamState {
    std::u16string Name;
    uint32_t NameCRC = 0;
    TQVLBaseFieldType Type = bftUnknown;
    bool Null = true;
    std::vector<uint8_t> Data;
    int32_t MaxStrLen = 0;
    bool operator==(const TParamState&) const = default;
};

std::vector<TParamState> StatesOf(const TQVLSQLParams& Params) {
    std::vector<TParamState> out;
    for (int32_t i = 0; i < Params.GetCount(); ++i) {
        const TQVLSQLParam* p = Params[i];
        TParamState s{p->GetName(), p->GetNameCRC(),  p->GetDataType(), p->GetIsNull(),
                      {},           p->GetMaxStrLen()};
        if (!s.Null) {
            const auto* d = static_cast<const uint8_t*>(p->GetPData());
            s.Data.assign(d, d + p->GetDataSize());
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A list assigned the same parameters again (a prepared statement run anew) takes the values in
// place: it must end exactly as a fresh copy of the source, whatever it held before.
TEST(SQLParamsTest, AssignOverTheSameParametersEndsAsAFreshCopy) {
    const std::string longText(40, 'x'); // past the cell's inline bytes
    struct TCase {
        const char* What;
        std::function<void(TQVLSQLParams&)> Target, Source;
    };
    const auto one = [](const std::u16string& Name, std::function<void(TQVLSQLParam&)> Set) {
        return [Name, Set](TQVLSQLParams& P) {
            TQVLSQLParam* p = P.AddCreated();
            p->SetName(Name);
            Set(*p);
        };
    };
    const std::vector<TCase> cases = {
        {"a new value", one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(2); })},
        {"another type", one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         one(u"K", [](TQVLSQLParam& p) { p.SetAsString("two"); })},
        {"NULL", one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         one(u"K", [](TQVLSQLParam& p) { p.SetNull(bftSignedInt32); })},
        {"a long text over a long text",
         one(u"S", [&](TQVLSQLParam& p) { p.SetAsString(longText + "old"); }),
         one(u"S", [&](TQVLSQLParam& p) { p.SetAsString(longText); })},
        {"a name in another case", one(u"k", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(2); })},
        {"another name", one(u"A", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         one(u"B", [](TQVLSQLParam& p) { p.SetAsInteger(2); })},
        {"a cap the source has not",
         one(u"S",
             [](TQVLSQLParam& p) {
                 p.SetMaxStrLen(3);
                 p.SetAsString("abc");
             }),
         one(u"S", [](TQVLSQLParam& p) { p.SetAsString("abcdef"); })},
        {"the source's cap", one(u"S", [](TQVLSQLParam& p) { p.SetAsString("abc"); }),
         one(u"S",
             [](TQVLSQLParam& p) {
                 p.SetMaxStrLen(4);
                 p.SetAsString("abcdef");
             })},
        {"more parameters", one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(1); }),
         [&](TQVLSQLParams& P) {
             one(u"K", [](TQVLSQLParam& p) { p.SetAsInteger(2); })(P);
             one(u"L", [](TQVLSQLParam& p) { p.SetAsString("3"); })(P);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TQVLSQLParams source, target, fresh;
        c.Source(source);
        c.Target(target);
        target.Assign(&source);
        fresh.Assign(&source);
        EXPECT_EQ(StatesOf(target), StatesOf(fresh));
        // The copy is its own: a change of the source leaves it.
        source[0]->SetAsInteger(77);
        EXPECT_EQ(StatesOf(target), StatesOf(fresh));
    }
}

// A list read again (a session's request parameters, at each run of a statement) reads into
// the parameters it holds, whatever their count: it must end as a fresh list reading
// the same bytes, whatever it held, and a failure must keep only what was read.
TEST(SQLParamsTest, ReadingIntoAFullListEndsAsReadingIntoAnEmptyOne) {
    TQVLSQLParams written;
    AddParam(written, u"K", 7);
    written.AddCreated()->SetName(u"S");
    written[1]->SetAsString(std::string(40, 's'));
    const std::vector<uint8_t> bytes = SavedBytes(written);
    const std::vector<std::function<void(TQVLSQLParams&)>> before = {
        [](TQVLSQLParams& P) {
            AddParam(P, u"old", 1);
            P.AddCreated()->SetAsString(std::string(50, 'o'));
        },
        [](TQVLSQLParams& P) {
            AddParam(P, u"K", 1);
            P.AddCreated()->SetMaxStrLen(3); // a cap a fresh parameter has not
        },
        [](TQVLSQLParams& P) { AddParam(P, u"K", 1); }, // fewer
        [](TQVLSQLParams& P) { // more
            AddParam(P, u"K", 1);
            P.AddCreated()->SetAsString(std::string(50, 'o'));
            AddParam(P, u"extra", 3);
        },
    };
    TQVLSQLParams fresh;
    LoadBytes(fresh, bytes);
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        TQVLSQLParams params;
        before[i](params);
        LoadBytes(params, bytes);
        EXPECT_EQ(StatesOf(params), StatesOf(fresh));
        LoadBytes(params, bytes); // and again, into what it read
        EXPECT_EQ(StatesOf(params), StatesOf(fresh));
    }
    // A list of another count keeps the parameters it holds: none is made anew for them.
    {
        TQVLSQLParams one;
        AddParam(one, u"K", 9);
        const std::vector<uint8_t> oneBytes = SavedBytes(one);
        TQVLSQLParams params;
        LoadBytes(params, bytes);
        const TQVLSQLParam* first = params[0];
        LoadBytes(params, oneBytes);
        ASSERT_EQ(params.GetCount(), 1);
        EXPECT_EQ(params[0], first);
        EXPECT_EQ(params[0]->GetAsInteger(), 9);
        LoadBytes(params, bytes);
        EXPECT_EQ(params[0], first);
        EXPECT_EQ(StatesOf(params), StatesOf(fresh));
    }
    // Cut in the second parameter's value, into a list of one, two or three parameters: the
    // first stays, read; the second as read so far; none after it.
    const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 10);
    TQVLSQLParams empty;
    const int32_t code = NativeCodeOf([&] { LoadBytes(empty, cut); });
    for (const int32_t held : {1, 2, 3}) {
        SCOPED_TRACE(held);
        TQVLSQLParams full;
        for (int32_t i = 0; i < held; ++i) AddParam(full, u"K", i);
        EXPECT_EQ(NativeCodeOf([&] { LoadBytes(full, cut); }), code);
        ASSERT_EQ(full.GetCount(), empty.GetCount());
        EXPECT_EQ(full[0]->GetAsInteger(), 7);
        EXPECT_EQ(StatesOf(full)[0], StatesOf(empty)[0]);
    }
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

TEST(SQLParamsTest, AsVariantGetter) {
    TQVLSQLParams params;
    EXPECT_TRUE(params.GetAsVariant().IsNull());
    params.AddCreated()->Clear(bftVarchar);
    EXPECT_EQ(params.GetAsVariant().AsAnsiString(), ""); // one NULL text parameter
    params[0]->Clear(bftClob);
    EXPECT_TRUE(params.GetAsVariant().IsNull()); // one NULL CLOB parameter
    params[0]->SetAsInteger(3);
    EXPECT_EQ(params.GetAsVariant().AsInteger(), 3);
    AddParam(params, u"b", 4);
    params.AddCreated()->SetAsString("c");
    const Variant all = params.GetAsVariant();
    EXPECT_EQ(all.VarType(), varArray | varVariant);
    EXPECT_EQ(all.ArrayLowBound(), 0);
    EXPECT_EQ(all.ArrayHighBound(), 2);
    EXPECT_EQ(all.ArrayElement(1).AsInteger(), 4);
    EXPECT_EQ(all.ArrayElement(2).AsAnsiString(), "c");
    params.AddCreated()->SetAsString("x");
    params[3]->Clear(bftWideClob);
    params[3]->SetData("xy", 2, bftWideClob);
    EXPECT_EQ(NativeCodeOf([&] { (void)params.GetAsVariant(); }), 30114);
}

TEST(SQLParamsTest, AsVariantSetter) {
    TQVLSQLParams params;
    params.SetAsVariant(Variant(int32_t(8))); // into an empty list: appended
    ASSERT_EQ(params.GetCount(), 1);
    EXPECT_EQ(params[0]->GetAsInteger(), 8);
    // Parameter 0 keeps its type and converts what it is given.
    params.SetAsVariant(Variant("12"));
    EXPECT_EQ(params[0]->GetDataType(), bftSignedInt32);
    EXPECT_EQ(params[0]->GetAsInteger(), 12);
    EXPECT_EQ(NativeCodeOf([&] { params.SetAsVariant(Variant("s")); }), 30051);
    params[0]->SetAsInteger(8);

    for (int32_t i = 1; i < 5; ++i)
        AddParam(params, u"p", i * 10);
    // Elements from the low bound go to parameters 0, 1, 2; parameters 3 and 4 stay.
    params.SetAsVariant(Variant(Variant::VariantArray{
        -1, {Variant(int32_t(1)), Variant::Null(), Variant(int16_t(3))}}));
    ASSERT_EQ(params.GetCount(), 5);
    EXPECT_EQ(params[0]->GetAsInteger(), 1);
    EXPECT_TRUE(params[1]->GetIsNull());
    EXPECT_EQ(params[1]->GetDataType(), bftSignedInt32);
    EXPECT_EQ(params[2]->GetAsInteger(), 3);
    EXPECT_EQ(params[3]->GetAsInteger(), 30);
    EXPECT_EQ(params[4]->GetAsInteger(), 40);

    // Missing parameters are appended, untyped: they take the element's type.
    TQVLSQLParams two;
    AddParam(two, u"a", 1);
    two.SetAsVariant(Variant(Variant::VariantArray{0, {Variant(int32_t(5)), Variant("t")}}));
    ASSERT_EQ(two.GetCount(), 2);
    EXPECT_EQ(two[1]->GetDataType(), bftVarchar);
    EXPECT_EQ(two[1]->GetAsString(), "t");
    // A byte array is an array too: one byte per parameter.
    two.SetAsVariant(Variant(Variant::ByteArray{0, {7, 8, 9}}));
    ASSERT_EQ(two.GetCount(), 3);
    EXPECT_EQ(two[2]->GetDataType(), bftUnsignedInt8);
    EXPECT_EQ(two[2]->GetAsByte(), 9);

    two.SetAsVariant(Variant::Null());
    EXPECT_EQ(two.GetCount(), 0);
    EXPECT_EQ(NativeCodeOf([&] { two.SetAsVariant(Variant()); }), 30113);
    // A refused element stops the assignment there; earlier elements are stored.
    TQVLSQLParams partly;
    EXPECT_EQ(NativeCodeOf([&] {
                  partly.SetAsVariant(
                      Variant(Variant::VariantArray{0, {Variant(int32_t(1)), Variant()}}));
              }),
              30113);
    ASSERT_EQ(partly.GetCount(), 2);
    EXPECT_EQ(partly[0]->GetAsInteger(), 1);
}

// Values computed by an independent model of the hashes (tests/core/data/value_hashes.py).
TEST(SQLParamsTest, HashesMatchTheirModel) {
    TQVLVariant int32Value, textValue;
    int32Value.SetAsInteger(1234567);
    textValue.SetAsString("abc");
    EXPECT_EQ(int32Value.GetBinaryHash(), 0x13125955u);
    EXPECT_EQ(textValue.GetBinaryHash(), 0x740B3742u);

    TQVLSQLParams empty, oneInt, intAndText, oneNull;
    AddParam(oneInt, u"a", 7);
    AddParam(intAndText, u"a", 7);
    intAndText.AddCreated()->SetAsString("ab");
    oneNull.AddCreated()->SetNull(bftVarchar);
    EXPECT_EQ(empty.GetHashValue(), 0xF37ADE3Bu);
    EXPECT_EQ(oneInt.GetHashValue(), 0x60A26534u);
    EXPECT_EQ(intAndText.GetHashValue(), 0xC318E2D0u);
    EXPECT_EQ(oneNull.GetHashValue(), 0x5CF46B48u);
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
