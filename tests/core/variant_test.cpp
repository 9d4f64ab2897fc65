#include "core/variant.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/scoped_tunable.h"
#include "platform/endian.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

std::string RecordOf(TQVLVariant& v) {
    TQVLMemoryStream s;
    v.SaveToStream(s);
    return std::string(reinterpret_cast<const char*>(s.GetMemory()), s.GetSize());
}

void LoadRecord(TQVLVariant& v, const std::string& bytes) {
    TQVLMemoryStream s;
    s.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
    v.LoadFromStream(s);
}

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b)
        s += static_cast<char>(x);
    return s;
}

TEST(VariantTest, ValueRecordBytes) {
    TQVLVariant null(bftSignedInt32);
    EXPECT_EQ(RecordOf(null), Bytes({7, 0xFF}));
    TQVLVariant i(bftSignedInt32);
    i.SetAsInteger(7);
    EXPECT_EQ(RecordOf(i), Bytes({0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}));
    TQVLVariant s(bftVarchar);
    s.SetAsString("ab");
    EXPECT_EQ(RecordOf(s), Bytes({0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00}));
    // A cell whose NULL byte is clear but that has no data is still written as NULL.
    TQVLVariant empty(bftDouble);
    empty.FIsNull = 0;
    EXPECT_EQ(RecordOf(empty), Bytes({bftDouble, 0xFF}));
}

TEST(VariantTest, EveryBaseTypeRoundTrips) {
    for (int t = 0; t < BaseFieldTypeCount; ++t) {
        const auto type = static_cast<TQVLBaseFieldType>(t);
        SCOPED_TRACE(t);
        TQVLVariant v(type);
        // A value of the type's own size or form.
        std::string data;
        if (FixedDataSize(type) > 0)
            for (int k = 0; k < FixedDataSize(type); ++k)
                data += static_cast<char>(0x11 * (k + 1));
        else if (type == bftChar || type == bftVarchar)
            data = std::string("xyz") + '\0';
        else if (IsWideStringBaseType(type) || type == bftWideClob)
            data = Bytes({'x', 0, 'y', 0, 0, 0});
        else
            data = "raw\x01";
        v.SetData(data.data(), static_cast<int32_t>(data.size()), type);
        const std::string record = RecordOf(v);
        TQVLVariant back;
        LoadRecord(back, record);
        EXPECT_EQ(back.GetDataType(), type);
        ASSERT_FALSE(back.GetIsNull());
        EXPECT_EQ(std::string(static_cast<char*>(back.GetPData()), back.GetDataSize()), data);
        EXPECT_EQ(RecordOf(back), record);
        // And NULL of the type.
        TQVLVariant null(type), nullBack;
        LoadRecord(nullBack, RecordOf(null));
        EXPECT_TRUE(nullBack.GetIsNull());
        EXPECT_EQ(nullBack.GetDataType(), type);
    }
}

TEST(VariantTest, LoadRefusesRecordsThatDisagreeWithTheirType) {
    struct Case {
        std::string record;
        int error;
    } cases[] = {
        {Bytes({bftSignedInt32, 0, 2, 0, 0, 0, 1, 2}), 10185},                // int of 2 bytes
        {Bytes({bftExtended, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 10185}, // extended of 8
        {Bytes({bftWideVarchar, 0, 3, 0, 0, 0, 'a', 0, 0}), 10185},           // odd wide size
        {Bytes({bftVarchar, 0, 2, 0, 0, 0, 'a', 'b'}), 10186},                // no terminator
        {Bytes({bftWideChar, 0, 2, 0, 0, 0, 'a', 0}), 10186},                 // no terminator
        {Bytes({bftBlob, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1}), 10186},              // more than remains
        {Bytes({bftSignedInt32, 0, 4, 0, 0, 0, 1}), 10186},                   // stream too short
        {Bytes({bftSignedInt32, 0, 4, 0}), 10185},                            // size cut off
        {Bytes({bftSignedInt32}), 10184},
        {Bytes({}), 10183},
        {Bytes({26, 0xFF}), 10183}, // no such type
    };
    const int64_t before = SharedMemoryManager().TotalMemAllocated();
    for (const Case& c : cases) {
        TQVLVariant v;
        EXPECT_EQ(NativeCodeOf([&] { LoadRecord(v, c.record); }), c.error);
        EXPECT_TRUE(v.GetIsNull());
    }
    EXPECT_EQ(SharedMemoryManager().TotalMemAllocated(), before);
    // A size of 0 or below is NULL of the stored type, and no data is read.
    TQVLVariant v;
    LoadRecord(v, Bytes({bftVarchar, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(v.GetIsNull());
    EXPECT_EQ(v.GetDataType(), bftVarchar);
    EXPECT_EQ(RecordOf(v), Bytes({bftVarchar, 0xFF}));
}

TEST(VariantTest, UntypedCellTakesFirstTypeTypedCellConverts) {
    TQVLVariant v;
    v.SetAsInteger(5);
    EXPECT_EQ(v.GetDataType(), bftSignedInt32);
    EXPECT_EQ(v.GetDataSize(), 4);
    v.SetAsString("12"); // now typed: converted
    EXPECT_EQ(v.GetDataType(), bftSignedInt32);
    EXPECT_EQ(v.GetAsInteger(), 12);

    TQVLVariant s(bftVarchar);
    s.SetAsInteger(5);
    EXPECT_EQ(s.GetDataType(), bftVarchar);
    EXPECT_EQ(s.GetDataSize(), 2);
    EXPECT_EQ(s.GetAsString(), "5");

    TQVLVariant b(bftUnsignedInt8);
    EXPECT_EQ(NativeCodeOf([&] { b.SetAsString("256"); }), 30051);
    EXPECT_TRUE(b.GetIsNull());
    EXPECT_EQ(b.GetDataType(), bftUnsignedInt8);
    b.SetAsInteger(300);
    EXPECT_EQ(b.GetAsByte(), 44);

    TQVLVariant d(bftDateTime);
    d.SetAsDouble(2.75);
    EXPECT_EQ(d.GetAsQVLDateTime().Date, 2);
    EXPECT_EQ(d.GetAsQVLDateTime().Time, 86400000 / 4 * 3);
}

TEST(VariantTest, EmptyTextMakesTheCellNullOfTheTextType) {
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(3);
    v.SetAsString("");
    EXPECT_TRUE(v.GetIsNull());
    EXPECT_EQ(v.GetDataType(), bftVarchar);
    v.SetAsWideString(u"");
    EXPECT_EQ(v.GetDataType(), bftWideVarchar);
    EXPECT_TRUE(v.GetIsNull());
}

TEST(VariantTest, GettersConvertAndRefuseNull) {
    TQVLVariant v(bftVarchar);
    v.SetAsString("abc");
    EXPECT_EQ(NativeCodeOf([&] { v.GetAsInteger(); }), 30051);
    EXPECT_EQ(v.GetAsWideString(), u"abc");
    TQVLVariant t(bftVarchar);
    t.SetAsString("TRUE");
    EXPECT_TRUE(t.GetAsBoolean());
    t.SetAsString("1");
    EXPECT_TRUE(t.GetAsBoolean());
    t.SetAsString("1.5");
    EXPECT_EQ(t.GetAsDouble(), 1.5);

    TQVLVariant n(bftSignedInt32);
    EXPECT_EQ(n.GetAsString(), "");
    EXPECT_EQ(n.GetAsWideString(), u"");
    EXPECT_EQ(NativeCodeOf([&] { n.GetAsInteger(); }), 30016);
    EXPECT_EQ(NativeCodeOf([&] { n.GetAsExtended(); }), 30016);
    EXPECT_EQ(NativeCodeOf([&] { n.GetAsTDateTime(); }), 30016);

    TQVLVariant e(bftUnknown);
    e.SetAsExtended(1.0L / 3);
    EXPECT_EQ(e.GetDataSize(), 10);
    EXPECT_EQ(e.GetAsExtended(), 1.0L / 3);
    EXPECT_EQ(RecordOf(e).size(), 16u); // 6 + 10 bytes

    TQVLVariant w(bftWideClob);
    w.SetData(u"AB", 4, bftWideClob);
    EXPECT_EQ(w.GetAsString(), "AB");
    w.Cast(bftClob);
    EXPECT_EQ(w.GetDataSize(), 3);
    EXPECT_EQ(std::memcmp(w.GetPData(), "AB", 3), 0);
}

TEST(VariantTest, GettersNeverCopyMoreThanTheTargetHolds) {
    // A cell whose data is longer than its type says: the getter takes only its own bytes.
    TQVLVariant v;
    const char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    v.SetData(data, 16, bftSignedInt32);
    EXPECT_EQ(v.GetAsInteger(), 0x04030201);
    EXPECT_EQ(v.GetAsExtended(), 0x04030201); // converted from its own four bytes
    v.SetData(data, 2, bftSignedInt32);       // shorter: the rest is zero
    EXPECT_EQ(v.GetAsInteger(), 0x0201);
    v.SetAsInteger(9); // not the fast path: sizes differ
    EXPECT_EQ(v.GetDataSize(), 4);
    EXPECT_EQ(v.GetAsInteger(), 9);
}

TEST(VariantTest, FastPathOverwritesInPlace) {
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(1);
    void* buffer = v.GetPData();
    const int64_t calls = SharedMemoryManager().GetMemCallCount();
    v.SetAsInteger(2);
    v.SetNull();
    v.SetAsInteger(3);
    EXPECT_EQ(v.GetPData(), buffer);
    EXPECT_EQ(SharedMemoryManager().GetMemCallCount(), calls);
    EXPECT_EQ(v.GetAsInteger(), 3);
    EXPECT_FALSE(v.GetIsNull());
}

TEST(VariantTest, AssignCopiesBorrowsAndCaps) {
    TQVLVariant src(bftVarchar);
    src.SetAsString("abcdef");
    TQVLVariant copy;
    copy.Assign(&src);
    EXPECT_EQ(copy.GetAsString(), "abcdef");
    EXPECT_NE(copy.GetPData(), src.GetPData());
    EXPECT_FALSE(copy.GetIsDataLinked());

    TQVLVariant link;
    link.Assign(&src, false);
    EXPECT_EQ(link.GetPData(), src.GetPData());
    EXPECT_TRUE(link.GetIsDataLinked());
    link.Clear(bftUnknown); // drops, never frees
    EXPECT_EQ(src.GetAsString(), "abcdef");

    TQVLVariant capped;
    capped.SetMaxStrLen(3);
    capped.Assign(&src);
    EXPECT_EQ(capped.GetAsString(), "abc");
    EXPECT_EQ(capped.GetDataSize(), 4);
    TQVLVariant wsrc(bftWideVarchar);
    wsrc.SetAsWideString(u"abcdef");
    TQVLVariant wcapped;
    wcapped.SetMaxStrLen(3);
    wcapped.Assign(&wsrc);
    EXPECT_EQ(wcapped.GetDataSize(), 8);
    EXPECT_EQ(wcapped.GetAsWideString(), u"abc");
    // A CLOB within the cap keeps all of its characters (it has no terminator to replace).
    TQVLVariant clob(bftClob);
    clob.SetData("abcd", 4, bftClob);
    TQVLVariant cclob;
    cclob.SetMaxStrLen(10);
    cclob.Assign(&clob);
    EXPECT_EQ(cclob.GetAsString(), "abcd");

    EXPECT_EQ(NativeCodeOf([&] { copy.Assign(nullptr); }), 12442);
    src.Assign(&src); // self-assignment keeps the value
    EXPECT_EQ(src.GetAsString(), "abcdef");
}

TEST(VariantTest, AssignOfBlobCopiesTheWholeBlock) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    void* block = mm.AllocMem(5); // 3 data bytes and the two zero bytes after them
    std::memcpy(block, "xyz", 3);
    TQVLVariant blob(bftBlob);
    blob.InternalSetBuffer(block, 3);
    TQVLVariant copy;
    copy.Assign(&blob);
    EXPECT_EQ(copy.GetDataSize(), 3);
    EXPECT_EQ(mm.GetMemoryBufferSize(copy.GetPData()), 5);
    // From a borrowed buffer, which need not be a block of the manager.
    const char local[3] = {'p', 'q', 'r'};
    TQVLVariant borrowed;
    borrowed.SetData(local, 3, bftBlob, false);
    TQVLVariant copy2;
    copy2.Assign(&borrowed);
    EXPECT_EQ(std::string(static_cast<char*>(copy2.GetPData()), 3), "pqr");
}

TEST(VariantTest, SetDataFromTheCellsOwnBuffer) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    const int64_t before = mm.TotalMemAllocated();
    {
        // Copying a part of its own data: read before the old buffer is freed.
        TQVLVariant v;
        v.SetData("abcdef", 7, bftVarchar);
        v.SetData(static_cast<char*>(v.GetPData()) + 3, 4, bftVarchar);
        EXPECT_EQ(v.GetAsString(), "def");
        EXPECT_FALSE(v.GetIsDataLinked());
        // Handed back its own buffer without copying: kept, neither freed nor leaked.
        void* own = v.GetPData();
        v.SetData(own, 2, bftVarchar, false);
        EXPECT_EQ(v.GetPData(), own);
        EXPECT_FALSE(v.GetIsDataLinked());
        EXPECT_EQ(v.GetAsString(), "d");
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

TEST(VariantTest, InternalSetBufferOwnsTheHandedOverBlock) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    char borrowed[] = "ab";
    const int64_t before = mm.TotalMemAllocated();
    {
        // A cell that borrowed a buffer takes a block handed over and frees it.
        TQVLVariant v;
        v.SetData(borrowed, 3, bftVarchar, false);
        ASSERT_TRUE(v.GetIsDataLinked());
        void* block = mm.GetMem(4);
        std::memcpy(block, "xyz", 4);
        v.InternalSetBuffer(block, 4);
        EXPECT_FALSE(v.GetIsDataLinked());
        EXPECT_EQ(v.GetAsString(), "xyz");
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
    EXPECT_STREQ(borrowed, "ab");
}

TEST(VariantTest, AssignOfNullSourceTakesNoData) {
    TQVLVariant src(bftSignedInt32);
    src.SetAsInteger(4);
    src.SetNull(); // keeps its buffer
    for (bool copy : {true, false}) {
        TQVLVariant dst;
        dst.Assign(&src, copy);
        EXPECT_TRUE(dst.GetIsNull());
        EXPECT_EQ(dst.GetDataType(), bftSignedInt32);
        EXPECT_EQ(dst.GetPData(), nullptr);
        EXPECT_EQ(RecordOf(dst), Bytes({bftSignedInt32, 0xFF}));
    }
}

TEST(VariantTest, CastAndDataType) {
    TQVLVariant v(bftVarchar);
    v.SetAsString("abc");
    void* before = v.GetPData();
    v.Cast(bftChar);
    EXPECT_EQ(v.GetDataType(), bftChar);
    EXPECT_EQ(v.GetPData(), before);
    EXPECT_EQ(NativeCodeOf([&] { v.Cast(bftSignedInt32); }), 30051);
    EXPECT_EQ(v.GetDataType(), bftChar); // unchanged
    EXPECT_EQ(v.GetAsString(), "abc");

    TQVLVariant n(bftVarchar);
    n.Cast(bftDouble);
    EXPECT_TRUE(n.GetIsNull());
    EXPECT_EQ(n.GetDataType(), bftDouble);

    TQVLVariant x(bftVarchar);
    x.SetAsString("x");
    x.SetDataType(bftSignedInt32); // no error: NULL of the new type
    EXPECT_TRUE(x.GetIsNull());
    EXPECT_EQ(x.GetDataType(), bftSignedInt32);
    x.SetDataType(bftClob);
    EXPECT_TRUE(x.GetIsBlob());

    TQVLVariant f(bftUnknown);
    f.SetAsDouble(1.5);
    f.SetDataType(bftWideVarchar);
    EXPECT_EQ(f.GetAsWideString(), u"1.5");
}

TEST(VariantTest, StrLenAndBuffers) {
    TQVLVariant v(bftWideVarchar);
    v.SetAsWideString(u"abc");
    EXPECT_EQ(v.StrLen(), 3);
    v.SetAsInteger(1);
    EXPECT_EQ(v.StrLen(), 1); // converted to text "1"
    TQVLVariant i(bftSignedInt32);
    EXPECT_EQ(i.StrLen(), -1);
    TQVLVariant c(bftClob);
    c.SetData("abcd", 4, bftClob);
    EXPECT_EQ(c.StrLen(), 4);

    TQVLVariant d;
    d.SetDataSize(3);
    EXPECT_FALSE(d.GetIsNull());
    EXPECT_EQ(d.GetDataSize(), 3);
    std::memcpy(d.GetPData(), "abc", 3);
    d.SetDataSize(5);
    EXPECT_EQ(std::memcmp(d.GetPData(), "abc\0\0", 5), 0);
    d.SetDataSize(0);
    EXPECT_TRUE(d.GetIsNull());
    char out[2] = {};
    EXPECT_FALSE(d.CopyDataToAddress(out));
    TQVLVariant e(bftVarchar);
    e.SetAsString("xyz");
    EXPECT_TRUE(e.CopyDataToAddress(out, 2));
    EXPECT_EQ(std::string(out, 2), "xy");
}

TEST(VariantTest, ClearWipesOwnedBuffersWhileCryptoInUse) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    // Reuse a freed block's memory is not observable; check the wipe through a borrowed view of
    // a cell's owned buffer before it is freed, with the allocator's own guard intact.
    TQVLVariant v(bftVarchar);
    v.SetAsString("a secret longer than the cell");
    const int64_t before = mm.TotalMemAllocated();
    {
        const testkit::ScopedTunable crypto(CryptoInUse, true);
        v.Clear(bftVarchar);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before - 30);
    // A short value lives in the cell, which wipes it in place.
    TQVLVariant s(bftVarchar);
    s.SetAsString("secret");
    ASSERT_TRUE(s.IsDataInline());
    const auto* inCell = static_cast<const char*>(s.GetPData());
    {
        const testkit::ScopedTunable crypto(CryptoInUse, true);
        s.Clear(bftVarchar);
    }
    EXPECT_EQ(std::string(inCell, 7), std::string(7, '\0'));
    // A borrowed buffer is neither freed nor wiped.
    char secret[] = "secret";
    TQVLVariant b;
    b.SetData(secret, 7, bftVarchar, false);
    {
        const testkit::ScopedTunable crypto(CryptoInUse, true);
        b.Clear(bftUnknown);
    }
    EXPECT_STREQ(secret, "secret");
}

// A long text set again into a cell that owns a block (a parameter's value on every run) goes
// into that block when it fits and the block is not far larger: the same values read back, no
// byte of an earlier value left after the new one, and a block much larger than the value
// given back.
TEST(VariantTest, LongTextsSetAgainReuseTheCellsBlock) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    const auto tailIsZero = [&](const TQVLVariant& V) {
        const auto* data = static_cast<const uint8_t*>(V.GetPData());
        const int64_t block = mm.GetMemoryBufferSize(data);
        for (int64_t i = V.GetDataSize(); i < block; ++i)
            if (data[i] != 0) return false;
        return true;
    };
    struct TStep {
        std::string Text;
        bool SameBlock;
    };
    const std::vector<TStep> steps = {
        {"three zero five one four two", false},      // the first block
        {"one two three four", true},                 // shorter: the same block
        {"nine nine nine nine nine ten", true},       // as long as the block
        {"a text longer than the block it had", false},
        {"short", false},                              // into the cell itself
        {"seventeen letters", false},
        {std::string(200, 'x'), false},
        {"a text far shorter than that", false},       // the large block goes back
    };
    for (const bool assign : {false, true}) {
        SCOPED_TRACE(assign ? "Assign" : "SetAsString");
        TQVLVariant v(bftVarchar);
        const void* last = nullptr;
        for (const TStep& step : steps) {
            SCOPED_TRACE(step.Text);
            if (assign) {
                TQVLVariant source(bftVarchar);
                source.SetAsString(step.Text);
                v.Assign(&source, true, true);
            } else {
                v.SetAsString(step.Text);
            }
            ASSERT_FALSE(v.GetIsNull());
            EXPECT_EQ(v.GetDataType(), bftVarchar);
            EXPECT_EQ(v.GetAsString(), step.Text);
            EXPECT_EQ(v.GetDataSize(), static_cast<int32_t>(step.Text.size() + 1));
            if (step.SameBlock) {
                EXPECT_EQ(v.GetPData(), last);
            }
            if (!v.IsDataInline()) {
                EXPECT_TRUE(tailIsZero(v));
            }
            last = v.GetPData();
        }
        // Empty text: NULL of the text's type, as always.
        v.SetAsString("");
        EXPECT_TRUE(v.GetIsNull());
    }
    // Wide texts alike; a text of another type than the cell's is converted as before.
    TQVLVariant w(bftWideVarchar);
    w.SetAsWideString(u"a wide text of some length");
    const void* block = w.GetPData();
    w.SetAsWideString(u"a wide text, shorter");
    EXPECT_EQ(w.GetPData(), block);
    EXPECT_EQ(w.GetAsWideString(), u"a wide text, shorter");
    EXPECT_TRUE(tailIsZero(w));
    w.SetAsString("narrow text into the wide cell");
    EXPECT_EQ(w.GetDataType(), bftWideVarchar);
    EXPECT_EQ(w.GetAsString(), "narrow text into the wide cell");
    // A capped cell still cuts what it takes.
    TQVLVariant capped(bftVarchar);
    capped.SetAsString("an earlier text of length");
    capped.SetMaxStrLen(4);
    TQVLVariant source(bftVarchar);
    source.SetAsString("a long text to be cut");
    capped.Assign(&source, true, true);
    EXPECT_EQ(capped.GetAsString(), "a lo");
}

TEST(VariantTest, DateAccessorsThroughHostDateTime) {
    TQVLVariant v;
    v.SetAsTDateTime(-1.25); // 1899-12-29 06:00
    EXPECT_EQ(v.GetDataType(), bftDateTime);
    EXPECT_EQ(v.GetAsQVLDateTime().Time, 86400000 / 4);
    EXPECT_EQ(v.GetAsTDateTime(), -1.25);
    EXPECT_EQ(v.GetAsString(), "1899-12-29 06:00:00");
    TQVLVariant d;
    d.SetAsTDate(0);
    EXPECT_EQ(d.GetAsQVLDate(), 693594);
    EXPECT_EQ(d.GetAsTDate(), 0);
    TQVLVariant t;
    t.SetAsTTime(0.5);
    EXPECT_EQ(t.GetAsQVLTime(), 86400000 / 2);
}

// ---------------------------------------------------------------------------------------------
// Host Variants

// Every kind stored into an untyped cell gives the cell's type and value, and reading the cell
// back gives the Variant kind of that type.
TEST(VariantAsVariantTest, EveryKindBothWays) {
    struct Case {
        Variant in;
        TQVLBaseFieldType type;
        uint16_t outCode;
    };
    const Case cases[] = {
        {Variant(int8_t(-5)), bftSignedInt8, varShortInt},
        {Variant(int16_t(-300)), bftSignedInt16, varSmallint},
        {Variant(int32_t(-70000)), bftSignedInt32, varInteger},
        {Variant(int64_t(-5000000000)), bftSignedInt64, varInt64},
        {Variant(uint8_t(200)), bftUnsignedInt8, varByte},
        {Variant(uint16_t(60000)), bftUnsignedInt16, varWord},
        {Variant(uint32_t(4000000000u)), bftUnsignedInt32, varLongWord},
        {Variant(0.5f), bftSingle, varDouble},
        {Variant(2.25), bftDouble, varDouble},
        {Variant(Variant::Currency{123456}), bftCurrency, varDouble},
        {Variant(Variant::Date{45000.75}), bftDateTime, varDate},
        {Variant(true), bftLogical, varBoolean},
        {Variant("abc"), bftVarchar, varString},
        {Variant(std::u16string(u"\u0416x")), bftWideVarchar, varOleStr},
        {Variant(std::u16string(u"ole"), true), bftWideVarchar, varOleStr},
        {Variant(Variant::ByteArray{7, {1, 0, 255}}), bftBytes, varArray | varByte},
    };
    for (const Case& c : cases) {
        TQVLVariant cell;
        cell.SetAsVariant(c.in);
        EXPECT_EQ(cell.GetDataType(), c.type) << c.in.VarType();
        ASSERT_FALSE(cell.GetIsNull()) << c.in.VarType();
        const Variant out = cell.GetAsVariant();
        EXPECT_EQ(out.VarType(), c.outCode) << c.in.VarType();
    }

    TQVLVariant cell;
    cell.SetAsVariant(Variant(int64_t(-5000000000)));
    EXPECT_EQ(cell.GetAsVariant().AsInt64(), -5000000000);
    cell.Clear(bftUnknown);
    cell.SetAsVariant(Variant(uint32_t(4000000000u)));
    EXPECT_EQ(cell.GetAsVariant().AsLongWord(), 4000000000u);
    cell.Clear(bftUnknown);
    cell.SetAsVariant(Variant(Variant::Currency{123456}));
    EXPECT_EQ(cell.GetAsVariant().AsDouble(), 12.3456);
    cell.Clear(bftUnknown);
    cell.SetAsVariant(Variant(Variant::Date{45000.75}));
    EXPECT_EQ(cell.GetAsVariant().AsDate(), 45000.75);
    cell.Clear(bftUnknown);
    cell.SetAsVariant(Variant(std::u16string(u"\u0416x")));
    EXPECT_EQ(cell.GetAsVariant().AsWideString(), u"\u0416x");
    cell.Clear(bftUnknown);
    cell.SetAsVariant(Variant(Variant::ByteArray{7, {1, 0, 255}}));
    EXPECT_EQ(cell.GetDataSize(), 3);
    const Variant bytes = cell.GetAsVariant();
    EXPECT_EQ(bytes.ArrayLowBound(), 0);
    EXPECT_EQ(bytes.AsByteArray().Items, (std::vector<uint8_t>{1, 0, 255}));
}

TEST(VariantAsVariantTest, CellTypesGiveTheirVariantKinds) {
    TQVLVariant c(bftChar), b(bftBlob), x(bftExtended), d(bftDate), t(bftTime), w(bftWideChar);
    c.SetAsString("hi");
    b.SetAsString("raw");
    EXPECT_EQ(c.GetAsVariant().AsAnsiString(), "hi");
    EXPECT_EQ(b.GetAsVariant().AsAnsiString(), "raw");
    x.SetAsExtended(1.5L);
    EXPECT_EQ(x.GetAsVariant().AsDouble(), 1.5);
    d.SetAsTDate(45000);
    t.SetAsTTime(0.5);
    EXPECT_EQ(d.GetAsVariant().VarType(), varDouble);
    EXPECT_EQ(d.GetAsVariant().AsDouble(), 45000);
    EXPECT_EQ(t.GetAsVariant().AsDouble(), 0.5);
    w.SetAsWideString(u"w");
    EXPECT_EQ(w.GetAsVariant().AsWideString(), u"w");
}

TEST(VariantAsVariantTest, TypedCellConvertsAndNullKeepsTheType) {
    TQVLVariant text(bftVarchar);
    text.SetAsVariant(Variant(int32_t(5)));
    EXPECT_EQ(text.GetDataType(), bftVarchar);
    EXPECT_EQ(text.GetAsString(), "5");
    text.SetAsVariant(Variant::Null());
    EXPECT_TRUE(text.GetIsNull());
    EXPECT_EQ(text.GetDataType(), bftVarchar);

    TQVLVariant bytes(bftSignedInt32);
    bytes.SetAsInteger(9);
    bytes.SetAsVariant(Variant(Variant::ByteArray{0, {}})); // an empty array: NULL bytes
    EXPECT_TRUE(bytes.GetIsNull());
    EXPECT_EQ(bytes.GetDataType(), bftBytes);
}

TEST(VariantAsVariantTest, NullCells) {
    EXPECT_EQ(NativeCodeOf([] { (void)TQVLVariant(bftSignedInt32).GetAsVariant(); }), 30016);
    EXPECT_EQ(NativeCodeOf([] { (void)TQVLVariant(bftDateTime).GetAsVariant(); }), 30016);
    EXPECT_EQ(TQVLVariant(bftVarchar).GetAsVariant().AsAnsiString(), "");
    EXPECT_EQ(TQVLVariant(bftWideVarchar).GetAsVariant().AsWideString(), u"");
    EXPECT_TRUE(TQVLVariant(bftBytes).GetAsVariant().IsEmpty());
    for (TQVLBaseFieldType t : {bftUnknown, bftClob, bftWideClob, bftVarBytes, bftBFile})
        EXPECT_TRUE(TQVLVariant(t).GetAsVariant().IsNull()) << int(t);
}

TEST(VariantAsVariantTest, Refusals) {
    // Kinds a cell cannot take: 30113 with the type code in decimal; the cell is unchanged.
    const Variant refused[] = {
        Variant(),
        Variant(Variant::Opaque{varDispatch}),
        Variant(Variant::Opaque{varError}),
        Variant(Variant::Opaque{varUInt64}),
        Variant(Variant::VariantArray{0, {Variant(int32_t(1))}}),
    };
    for (const Variant& v : refused) {
        TQVLVariant cell;
        cell.SetAsInteger(4);
        auto e = testkit::CatchNative([&] { cell.SetAsVariant(v); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 30113);
        EXPECT_NE(e->Message().find("Unsupported Variant Type " + std::to_string(v.VarType())),
                  std::string::npos)
            << e->Message();
        EXPECT_EQ(cell.GetAsInteger(), 4);
    }
    // A custom type goes through its text, which this one does not have.
    TQVLVariant cell;
    EXPECT_THROW(cell.SetAsVariant(Variant(Variant::Opaque{300})), EVariantError);

    // Types without a Variant kind: 30114 with the SQL name of the type.
    for (TQVLBaseFieldType t : {bftClob, bftWideClob, bftVarBytes}) {
        TQVLVariant v(t);
        const char data[2] = {'a', 'b'};
        v.SetData(data, 2, t);
        auto e = testkit::CatchNative([&] { (void)v.GetAsVariant(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 30114);
        EXPECT_NE(e->Message().find(std::string(BaseFieldTypeToSqlName(t))), std::string::npos)
            << e->Message();
    }
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// Short data lives in the cell and moves to a block of the manager (and back) as its size
// changes, keeping its bytes and the zero tail a grown buffer has; BLOB kinds always take a
// block, whose whole size an Assign copies. No block is left behind.
TEST(VariantTest, ShortDataLivesInTheCell) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    const int64_t before = mm.TotalMemAllocated();
    {
        TQVLVariant v;
        v.SetAsInteger(7);
        EXPECT_TRUE(v.IsDataInline());
        EXPECT_EQ(mm.TotalMemAllocated(), before);
        v.SetAsDouble(2.5); // converted to the cell's type
        EXPECT_TRUE(v.IsDataInline());
        EXPECT_EQ(v.GetAsInteger(), 2);
        v.Clear(bftUnknown);
        v.SetAsDouble(2.5); // another type of another size
        EXPECT_TRUE(v.IsDataInline());
        EXPECT_EQ(v.GetAsDouble(), 2.5);
        v.SetData("abcdefghijklmno", 16, bftVarchar);
        EXPECT_TRUE(v.IsDataInline());
        v.SetDataSize(40); // into a block, the tail zero-filled
        EXPECT_FALSE(v.IsDataInline());
        EXPECT_EQ(v.GetAsString(), "abcdefghijklmno");
        EXPECT_EQ(std::string(static_cast<char*>(v.GetPData()) + 16, 24), std::string(24, '\0'));
        v.SetData(static_cast<char*>(v.GetPData()) + 10, 6, bftVarchar); // back from its block
        EXPECT_TRUE(v.IsDataInline());
        EXPECT_EQ(v.GetAsString(), "klmno");
        v.SetData(static_cast<char*>(v.GetPData()) + 1, 5, bftVarchar); // overlapping its own
        EXPECT_EQ(v.GetAsString(), "lmno");
        v.SetNull();
        v.SetDataSize(8); // grows in the cell over the old bytes, zero-filled past them
        EXPECT_TRUE(v.IsDataInline());
        EXPECT_EQ(std::string(static_cast<char*>(v.GetPData()), 8), std::string("lmno\0\0\0\0", 8));
        TQVLVariant copy;
        copy.Assign(&v);
        EXPECT_TRUE(copy.IsDataInline());
        EXPECT_EQ(copy.Compare(v), 0);
        copy.SetAsString(std::string(20, 'x'));
        EXPECT_FALSE(copy.IsDataInline());
        EXPECT_EQ(copy.GetAsString(), std::string(20, 'x'));
        // A BLOB kind never lives in the cell, even at the size of the cell's own data.
        TQVLVariant blob(bftBlob);
        blob.SetData("xyz", 3, bftBlob);
        EXPECT_FALSE(blob.IsDataInline());
        v.SetData(v.GetPData(), 8, bftBlob);
        EXPECT_FALSE(v.IsDataInline());
        TQVLVariant blobCopy;
        blobCopy.Assign(&v);
        EXPECT_EQ(mm.GetMemoryBufferSize(blobCopy.GetPData()), 8);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

// A setter stores the same type, size and bytes whatever the cell held before: nothing, NULL
// data of its own type, data of another type (converted to the cell's type), a borrowed buffer
// or a block. Short texts behave alike; an empty text leaves the cell NULL.
TEST(VariantTest, SettersStoreTheSameValueWhateverTheCellHeld) {
    struct Start {
        const char* name;
        std::function<void(TQVLVariant&)> make;
    };
    static int32_t borrowed = 99;
    const std::vector<Start> starts = {
        {"untyped", [](TQVLVariant&) {}},
        {"typed NULL", [](TQVLVariant& v) { v.Clear(bftSignedInt32); }},
        {"NULL with bytes", [](TQVLVariant& v) { v.SetAsInteger(3); v.SetNull(); }},
        {"borrowed", [](TQVLVariant& v) { v.SetData(&borrowed, 4, bftSignedInt32, false); }},
        {"block", [](TQVLVariant& v) { v.SetData(std::string(40, 'q').c_str(), 41, bftVarchar); }},
    };
    TQVLMemoryManager& mm = SharedMemoryManager();
    const int64_t before = mm.TotalMemAllocated();
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        TQVLVariant v;
        start.make(v);
        const TQVLBaseFieldType held = v.GetDataType();
        v.SetAsInteger(-5);
        ASSERT_FALSE(v.GetIsNull());
        if (held == bftVarchar) {
            EXPECT_EQ(v.GetDataType(), bftVarchar); // a text cell keeps its type
            EXPECT_EQ(v.GetAsString(), "-5");
        } else {
            EXPECT_EQ(v.GetDataType(), bftSignedInt32);
            EXPECT_EQ(v.GetDataSize(), 4);
            EXPECT_TRUE(v.IsDataInline());
            EXPECT_EQ(v.GetAsInteger(), -5);
            if (std::string(start.name) == "borrowed") {
                EXPECT_EQ(borrowed, 99); // the borrowed buffer is not written
            }
        }
        TQVLVariant d(held == bftUnknown ? bftUnknown : bftDouble);
        d.SetAsDouble(0.25);
        EXPECT_EQ(d.GetDataType(), bftDouble);
        EXPECT_EQ(d.GetDataSize(), 8);
        EXPECT_EQ(d.GetAsDouble(), 0.25);
        TQVLVariant dt(bftDateTime);
        dt.SetAsQVLDateTime({700000, 1234});
        EXPECT_EQ(dt.GetDataSize(), 8);
        EXPECT_EQ(dt.GetAsQVLDateTime().Time, 1234);
    }
    // Texts: into the cell with their terminator, a NULL for the empty one, a block when long.
    for (const std::string& text : {std::string("abc"), std::string("fifteen chars!!"),
                                    std::string("sixteen chars!!!"), std::string()}) {
        for (const TQVLBaseFieldType type : {bftUnknown, bftVarchar}) {
            TQVLVariant v(type);
            v.SetAsString(text);
            SCOPED_TRACE(text);
            EXPECT_EQ(v.GetIsNull(), text.empty());
            if (text.empty()) continue;
            EXPECT_EQ(v.GetDataType(), bftVarchar);
            EXPECT_EQ(v.GetDataSize(), int32_t(text.size() + 1));
            EXPECT_EQ(v.IsDataInline(), text.size() + 1 <= 16);
            EXPECT_EQ(v.GetAsString(), text);
        }
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

} // namespace
} // namespace qvl
