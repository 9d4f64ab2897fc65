/*
 * Exercises sequence definitions: the name hash they share with other metadata objects, their
 * stream form, the counting itself and assignment. Stream tests save a definition to bytes,
 * compare or alter those bytes and load them again, so a change to the order or width of a stored
 * value shows up here. The counting tests set the public limits directly and then call GetNextVal,
 * which moves FLastValue on by the increment, so the order of calls within a test matters.
 */
#include "storage/schema/sequence_def.h"

#include <gtest/gtest.h>

#include "core/constants.h"
#include "platform/exception.h"
#include "storage/metadata_test_util.h"
#include "storage/schema/field_def.h"

namespace qvl {
namespace {

using testkit::ByteWriter;
using testkit::CatchNative;
using testkit::NativeCodeOf;

TEST(MetaObjectDefTest, NameHashFollowsEveryWayTheNameChanges) {
    TQVLSequenceDef def;
    EXPECT_EQ(def.GetNameCRC(), 0u);
    def.SetName(u"Orders");
    // The hash is taken over the upper-case name, so names differing only in case share it. An
    // empty name hashes to 0, the same as a definition that was never named.
    EXPECT_EQ(def.GetNameCRC(), GetWideStringCRC(u"ORDERS", false));
    def.SetName(u"");
    EXPECT_EQ(def.GetNameCRC(), 0u);

    TQVLSequenceDef source;
    // The accented letter shows that upper-casing is not limited to ASCII. Assigning and loading
    // bypass the SetName call made here, so each is checked for refreshing the hash.
    source.SetName(u"ab\u00e9");
    TQVLSequenceDef copy;
    copy.Assign(source);
    EXPECT_EQ(copy.GetNameCRC(), GetWideStringCRC(u"AB\u00c9", false));

    TQVLSequenceDef loaded;
    testkit::LoadBytes(loaded, testkit::SavedBytes(source));
    EXPECT_EQ(loaded.GetName(), u"ab\u00e9");
    EXPECT_EQ(loaded.GetNameCRC(), source.GetNameCRC());
}

TEST(SequenceDefTest, DefaultsAndStreamFormByteForByte) {
    TQVLSequenceDef def;
    EXPECT_EQ(def.FObjectID, -1);
    def.SetName(u"S");
    def.FObjectID = 7;
    EXPECT_EQ(testkit::SavedBytes(def), ByteWriter()
                                            .Head(u"S", 7)
                                            .U8(bftUnsignedInt32)
                                            .I64(0)
                                            .I64(4294967295)
                                            .I64(0)
                                            .I64(1)
                                            .U8(1)
                                            .Get());

    // Each value differs from its default, so one that was skipped on saving or loading would come
    // back as the default and fail.
    def.FDataType = bftSignedInt64;
    def.FMinValue = -5;
    def.FMaxValue = 1000;
    def.FLastValue = 42;
    def.FIncrement = -3;
    def.FCycled = false;
    TQVLSequenceDef loaded;
    testkit::LoadBytes(loaded, testkit::SavedBytes(def));
    EXPECT_EQ(loaded.GetName(), u"S");
    EXPECT_EQ(loaded.FObjectID, 7);
    EXPECT_EQ(loaded.FDataType, bftSignedInt64);
    EXPECT_EQ(loaded.FMinValue, -5);
    EXPECT_EQ(loaded.FMaxValue, 1000);
    EXPECT_EQ(loaded.FLastValue, 42);
    EXPECT_EQ(loaded.FIncrement, -3);
    EXPECT_FALSE(loaded.FCycled);
    EXPECT_EQ(testkit::SavedBytes(loaded), testkit::SavedBytes(def));
}

TEST(SequenceDefTest, HostileStreams) {
    TQVLSequenceDef def;
    const testkit::Bytes valid = testkit::SavedBytes(def);
    testkit::ExpectEveryCutFails(valid, [] { return std::make_unique<TQVLSequenceDef>(); });

    // Any non-zero Cycled byte reads as True.
    testkit::Bytes odd = valid;
    // The Cycled flag is the last byte of the stream.
    odd.back() = 0x80;
    TQVLSequenceDef loaded;
    loaded.FCycled = false;
    testkit::LoadBytes(loaded, odd);
    EXPECT_TRUE(loaded.FCycled);

    // A data type outside the stored types; a name length beyond the stream.
    testkit::Bytes badType = valid;
    // An unnamed definition starts with a 4-byte name length of 0 and a 4-byte object ID, which
    // puts the data type at index 8.
    badType[8] = 26;
    EXPECT_EQ(NativeCodeOf([&] { testkit::LoadBytes(loaded, badType); }), 10212);
    // The length is even, so it is refused for exceeding the stream and not for being odd.
    const testkit::Bytes hugeName = ByteWriter().I32(0x7FFFFFFE).I32(0);
    EXPECT_EQ(NativeCodeOf([&] { testkit::LoadBytes(loaded, hugeName); }), 10166);
    // Name lengths count bytes, and UTF-16 needs two per unit. All three bytes are present here,
    // so only the odd length is wrong.
    const testkit::Bytes oddName = ByteWriter().I32(3).U8('a').U8(0).U8(0).I32(0);
    EXPECT_EQ(NativeCodeOf([&] { testkit::LoadBytes(loaded, oddName); }), 10166);
}

TEST(SequenceDefTest, NewSequenceCountsUpToTheUnsigned32BitMaximumThenWraps) {
    TQVLSequenceDef def;
    // The last value starts at 0 and the increment is added before returning, so the first result
    // is 1. The maximum itself is still handed out; only the step beyond it wraps to the minimum,
    // 0.
    EXPECT_EQ(def.GetNextVal(), 1);
    EXPECT_EQ(def.GetNextVal(), 2);
    EXPECT_EQ(def.GetNextVal(), 3);
    def.FLastValue = 4294967294;
    EXPECT_EQ(def.GetNextVal(), 4294967295);
    EXPECT_EQ(def.GetNextVal(), 0);
}

TEST(SequenceDefTest, PastTheMaximum) {
    // Cycled: the next value is the minimum itself, not minimum + increment.
    TQVLSequenceDef cycled;
    cycled.FMinValue = 10;
    cycled.FMaxValue = 20;
    cycled.FIncrement = 5;
    cycled.FLastValue = 20;
    EXPECT_EQ(cycled.GetNextVal(), 10);
    EXPECT_EQ(cycled.GetNextVal(), 15);

    // Not cycled: 30009 and the last value stays past the maximum.
    TQVLSequenceDef fixed;
    fixed.SetName(u"SEQ");
    fixed.FCycled = false;
    fixed.FMaxValue = 3;
    fixed.FLastValue = 3;
    // The sum 3 + 1 = 4 is stored before the limit is enforced, which is why the failed call still
    // changes FLastValue.
    auto e = CatchNative([&] { fixed.GetNextVal(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30009);
    EXPECT_EQ(e->Message(), "Sequence 'SEQ' overflow - Native error: 30009");
    EXPECT_EQ(fixed.FLastValue, 4);

    // The 64-bit sum overflows: the run-time's error, nothing changed.
    TQVLSequenceDef big;
    big.FMaxValue = INT64_MAX;
    big.FLastValue = INT64_MAX - 1;
    big.FIncrement = 5;
    // Here the addition itself fails, so there is no sum to store, unlike the case above.
    EXPECT_THROW(big.GetNextVal(), EIntOverflow);
    EXPECT_EQ(big.FLastValue, INT64_MAX - 1);

    // A negative increment is never tested against the minimum.
    TQVLSequenceDef down;
    // The minimum is 0 by default, yet 0 - 1 is returned as it is, without wrapping or failing.
    down.FIncrement = -1;
    EXPECT_EQ(down.GetNextVal(), -1);
}

TEST(SequenceDefTest, AssignCopiesEveryValueAndRefusesAnotherKind) {
    TQVLSequenceDef source;
    source.SetName(u"Q");
    source.FObjectID = 3;
    source.FDataType = bftSignedInt16;
    source.FMinValue = 1;
    source.FMaxValue = 9;
    source.FLastValue = 4;
    source.FIncrement = 2;
    source.FCycled = false;
    TQVLSequenceDef copy;
    copy.Assign(source);
    EXPECT_EQ(testkit::SavedBytes(copy), testkit::SavedBytes(source));

    TQVLFieldDef field;
    field.SetName(u"F");
    // The kind is checked before anything is copied, so the target keeps its old name.
    EXPECT_THROW(copy.Assign(field), EInvalidCast);
    EXPECT_EQ(copy.GetName(), u"Q");
}

} // namespace
} // namespace qvl
