#include "storage/schema/field_def.h"

#include <gtest/gtest.h>

#include <string>

#include "core/memory_stream.h"
#include "platform/exception.h"
#include "storage/metadata_test_util.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::ByteWriter;
using testkit::CatchNative;
using testkit::NativeCodeOf;

TEST(FieldDefTest, TypeAndDataSizes) {
    struct Case {
        TQVLAdvancedFieldType Advanced;
        int32_t Size;
        TQVLBaseFieldType Base;
        int32_t Memory, Disk;
    };
    // Varchar and BLOB kinds hold a 6-byte reference in a stored record.
    const Case cases[] = {
        {aftChar, 10, bftChar, 11, 11},
        {aftString, 10, bftVarchar, 11, 6},
        {aftWideChar, 10, bftWideChar, 22, 22},
        {aftWideString, 10, bftWideVarchar, 22, 6},
        {aftInteger, 0, bftSignedInt32, 4, 4},
        {aftExtended, 0, bftExtended, 10, 10},
        {aftBlob, 0, bftBlob, 8, 6},
        {aftWideMemo, 0, bftWideClob, 8, 6},
        {aftBytes, 16, bftBytes, 16, 16},
        {aftAutoIncLargeint, 0, bftSignedInt64, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Advanced));
        TQVLFieldDef def;
        def.SetFieldDefDataType(c.Advanced, c.Size);
        EXPECT_EQ(def.FBaseFieldType, c.Base);
        EXPECT_EQ(def.FFieldSize, c.Size);
        EXPECT_EQ(def.FMemoryDataSize, c.Memory);
        EXPECT_EQ(def.FDiskDataSize, c.Disk);

        TQVLFieldDef byBase;
        byBase.SetFieldDefDataType(c.Base, c.Size);
        EXPECT_EQ(byBase.FMemoryDataSize, c.Memory);
        EXPECT_EQ(byBase.FDiskDataSize, c.Disk);
    }
    TQVLFieldDef def;
    def.SetFieldDefDataType(bftVarchar, 5);
    EXPECT_EQ(def.FAdvancedFieldType, aftString);
}

TEST(FieldDefTest, UnsupportedTypesRaiseAndChangeNothing) {
    TQVLFieldDef def;
    def.SetFieldDefDataType(aftInteger, 0);
    auto e = CatchNative([&] { def.SetFieldDefDataType(aftUnknown, 3); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30007);
    EXPECT_EQ(e->Message(), "Unsuported data type 'Unknown' - Native error: 30007");
    EXPECT_EQ(NativeCodeOf([&] { def.SetFieldDefDataType(bftBFile, 3); }), 30008);
    EXPECT_EQ(def.FAdvancedFieldType, aftInteger);
    EXPECT_EQ(def.FBaseFieldType, bftSignedInt32);
    EXPECT_EQ(def.FMemoryDataSize, 4);
}

// Field "V" varchar(10), object id 2, default 'ab'.
TQVLFieldDef& Varchar(TQVLFieldDef& def) {
    def.SetName(u"V");
    def.FObjectID = 2;
    def.SetFieldDefDataType(aftString, 10);
    def.FDefaultValue->SetAsString("ab");
    def.FBLOBCompressionAlgorithm = acaZLIB;
    def.FBLOBCompressionMode = 6;
    def.FBLOBBlockSize = 4096;
    return def;
}

Bytes VarcharDefault() {
    return ByteWriter().U8(bftVarchar).U8(0).I32(3).U8('a').U8('b').U8(0);
}

TEST(FieldDefTest, VarcharCarriesCompressionFieldsOnlyFromVersion2099) {
    TQVLFieldDef def;
    Varchar(def);
    const Bytes head = ByteWriter().Head(u"V", 2).U8(bftVarchar).U8(aftString).I32(10);
    EXPECT_EQ(testkit::SavedBytes(def), ByteWriter().Append(head).Append(VarcharDefault()).Get());

    def.FEngineVersion = 2.099;
    const Bytes current =
        ByteWriter().Append(head).U8(acaZLIB).U8(6).I32(4096).Append(VarcharDefault()).Get();
    EXPECT_EQ(testkit::SavedBytes(def), current);

    TQVLFieldDef loaded;
    loaded.FEngineVersion = 23.0;
    testkit::LoadBytes(loaded, current);
    EXPECT_EQ(loaded.FBLOBCompressionAlgorithm, acaZLIB);
    EXPECT_EQ(loaded.FBLOBBlockSize, 4096);
    EXPECT_EQ(loaded.FDefaultValue->GetAsString(), "ab");
    EXPECT_EQ(loaded.FMemoryDataSize, 11);
    EXPECT_EQ(loaded.FDiskDataSize, 6);
    EXPECT_EQ(loaded.FObjectID, 2);
}

TEST(FieldDefTest, WriterAndReaderMustAgreeOnTheVersion) {
    TQVLFieldDef def;
    Varchar(def);
    // Written old, read new: the default value's first six bytes are taken as the compression
    // fields, and what is left is no value record.
    const Bytes old = testkit::SavedBytes(def);
    TQVLFieldDef reader;
    reader.FEngineVersion = 2.099;
    auto stream = testkit::StreamOf(old);
    EXPECT_NE(NativeCodeOf([&] { reader.LoadFromStream(*stream); }), 0);
    EXPECT_EQ(reader.FBLOBCompressionAlgorithm, bftVarchar);

    // Written new, read old: the compression bytes are read as the default value record.
    def.FEngineVersion = 2.099;
    const Bytes current = testkit::SavedBytes(def);
    TQVLFieldDef oldReader;
    auto stream2 = testkit::StreamOf(current);
    oldReader.LoadFromStream(*stream2);
    EXPECT_LT(stream2->GetPosition(), static_cast<int64_t>(current.size()));
    EXPECT_EQ(oldReader.FDefaultValue->GetDataType(), acaZLIB);
}

TEST(FieldDefTest, BlobCarriesCompressionFieldsAtEveryVersion) {
    TQVLFieldDef def;
    def.SetName(u"B");
    def.SetFieldDefDataType(aftMemo, 0);
    def.FBLOBCompressionAlgorithm = acaBZIP;
    def.FBLOBCompressionMode = 9;
    const Bytes expected = ByteWriter()
                               .Head(u"B", -1)
                               .U8(bftClob)
                               .U8(aftMemo)
                               .I32(0)
                               .U8(acaBZIP)
                               .U8(9)
                               .I32(102400)
                               .NullValue(bftUnknown)
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(def), expected);
    TQVLFieldDef loaded;
    testkit::LoadBytes(loaded, expected);
    EXPECT_EQ(loaded.FBLOBCompressionAlgorithm, acaBZIP);
    EXPECT_EQ(loaded.FBLOBCompressionMode, 9);
    EXPECT_EQ(loaded.FMemoryDataSize, 8);
    EXPECT_EQ(loaded.FDiskDataSize, 6);
    EXPECT_TRUE(loaded.FDefaultValue->GetIsNull());
}

TEST(FieldDefTest, AutoIncrementCarriesItsSequenceAndNoDefault) {
    TQVLFieldDef def;
    def.SetName(u"ID");
    def.FObjectID = 1;
    def.SetFieldDefDataType(aftAutoIncInteger, 0);
    def.FSequenceDefObjectId = 12;
    def.FAutoincIncrement = 2;
    def.FAutoincInitialValue = 100;
    def.FAutoincMinValue = -1;
    def.FAutoincMaxValue = 5000;
    def.FAutoincCycled = true;
    def.FDefaultValue->SetAsInteger(77); // not streamed for this kind
    const Bytes expected = ByteWriter()
                               .Head(u"ID", 1)
                               .U8(bftSignedInt32)
                               .U8(aftAutoIncInteger)
                               .I32(0)
                               .I32(12)
                               .I64(2)
                               .I64(100)
                               .I64(-1)
                               .I64(5000)
                               .U8(0xFF)
                               .Get();
    EXPECT_EQ(testkit::SavedBytes(def), expected);

    TQVLFieldDef loaded;
    loaded.FDefaultValue->SetAsString("left over");
    testkit::LoadBytes(loaded, expected);
    EXPECT_TRUE(loaded.FDefaultValue->GetIsNull());
    EXPECT_EQ(loaded.FDefaultValue->GetDataType(), bftSignedInt32);
    EXPECT_EQ(loaded.FSequenceDefObjectId, 12);
    EXPECT_EQ(loaded.FAutoincInitialValue, 100);
    EXPECT_EQ(loaded.FAutoincMinValue, -1);
    EXPECT_EQ(loaded.FAutoincMaxValue, 5000);
    EXPECT_TRUE(loaded.FAutoincCycled);
    // The raw byte of the flag goes back out as it came in.
    Bytes odd = expected;
    odd.back() = 0x01;
    testkit::LoadBytes(loaded, odd);
    EXPECT_EQ(testkit::SavedBytes(loaded), odd);
}

TEST(FieldDefTest, AssignCopiesTheDefinitionButNotItsPlaceInACursor) {
    TQVLFieldDef source;
    Varchar(source);
    source.FDiskOffset = 3;
    source.FMemoryOffset = 5;
    source.FFieldNoReference = 9;
    source.FEngineVersion = 23;
    source.FSequenceDefObjectId = 4;
    source.FAutoincIncrement = 3;
    source.FAutoincInitialValue = 8;
    source.FAutoincMinValue = 1;
    source.FAutoincMaxValue = 99;
    source.FAutoincCycled = true;

    TQVLFieldDef copy;
    copy.Assign(source);
    EXPECT_EQ(copy.GetName(), u"V");
    EXPECT_EQ(copy.GetNameCRC(), source.GetNameCRC());
    EXPECT_EQ(copy.FBaseFieldType, bftVarchar);
    EXPECT_EQ(copy.FAdvancedFieldType, aftString);
    EXPECT_EQ(copy.FFieldSize, 10);
    EXPECT_EQ(copy.FMemoryDataSize, 11);
    EXPECT_EQ(copy.FDiskDataSize, 6);
    EXPECT_EQ(copy.FDiskOffset, 3);
    EXPECT_EQ(copy.FMemoryOffset, 5);
    EXPECT_EQ(copy.FSequenceDefObjectId, 4);
    EXPECT_EQ(copy.FBLOBCompressionAlgorithm, acaZLIB);
    EXPECT_EQ(copy.FBLOBCompressionMode, 6);
    EXPECT_EQ(copy.FBLOBBlockSize, 4096);
    EXPECT_EQ(copy.FAutoincIncrement, 3);
    EXPECT_EQ(copy.FAutoincInitialValue, 8);
    EXPECT_EQ(copy.FAutoincMinValue, 1);
    EXPECT_EQ(copy.FAutoincMaxValue, 99);
    EXPECT_TRUE(copy.FAutoincCycled);
    EXPECT_EQ(copy.FFieldNoReference, 0);
    EXPECT_EQ(copy.FEngineVersion, 0);
    // The default is a copy of its own.
    EXPECT_NE(copy.FDefaultValue->GetPData(), source.FDefaultValue->GetPData());
    source.FDefaultValue->SetAsString("zz");
    EXPECT_EQ(copy.FDefaultValue->GetAsString(), "ab");

    copy.Assign(copy); // assigning itself keeps everything
    EXPECT_EQ(copy.FDefaultValue->GetAsString(), "ab");

    TQVLIndexDef index;
    index.SetName(u"I");
    EXPECT_THROW(copy.Assign(index), EInvalidCast);
    EXPECT_EQ(copy.GetName(), u"V");
}

TEST(FieldDefTest, SizesAboveTheLimitsAreRefusedWhereDefinedAndWhereLoaded) {
    // Defined: the largest size is taken, one more is refused and changes nothing.
    for (const auto type :
         {aftChar, aftString, aftWideChar, aftWideString, aftBytes, aftVarBytes}) {
        TQVLFieldDef def;
        def.SetFieldDefDataType(type, MaxFieldSize);
        EXPECT_EQ(def.FFieldSize, MaxFieldSize);
        def.SetFieldDefDataType(aftInteger, 0);
        EXPECT_EQ(NativeCodeOf([&] { def.SetFieldDefDataType(type, MaxFieldSize + 1); }), 30006);
        EXPECT_EQ(def.FAdvancedFieldType, aftInteger);
        EXPECT_EQ(def.FMemoryDataSize, 4);
    }
    // Sizes mean nothing to the fixed kinds.
    TQVLFieldDef integer;
    integer.SetFieldDefDataType(aftInteger, INT32_MAX);
    EXPECT_EQ(integer.FMemoryDataSize, 4);

    // Loaded: a field list of one varchar "S" of 2,000,000,000 characters and an index on it
    // (found by fuzzing: every record and key buffer took 2 GB) fails on the field.
    // (The first byte is the fuzz input's engine version selector: 0.)
    const std::string hex =
        "0001000000020000005300ffffffff03020094357700ff01000000020000004900000000000000000100"
        "0000ffffffff0200000053000000";
    Bytes stored;
    for (size_t i = 2; i < hex.size(); i += 2)
        stored.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    TQVLFieldDefs fields;
    auto stream = testkit::StreamOf(stored);
    EXPECT_EQ(NativeCodeOf([&] { fields.LoadFromStream(*stream); }), 10189);

    // Fields that each pass may still add up to a record above the largest record size.
    TQVLFieldDefs big;
    for (int i = 0; i < 2; ++i) {
        TQVLFieldDef* def = big.AddCreated();
        def->SetName(u"F" + std::u16string(1, char16_t(u'A' + i)));
        def->SetFieldDefDataType(aftWideString, MaxFieldSize);
    }
    TQVLMemoryStream saved;
    big.SaveToStream(saved);
    saved.Seek(0, soBeginning);
    TQVLFieldDefs loaded;
    EXPECT_EQ(NativeCodeOf([&] { loaded.LoadFromStream(saved); }), 10190);
    big.Delete(1);
    saved.SetSize(0);
    big.SaveToStream(saved);
    saved.Seek(0, soBeginning);
    loaded.LoadFromStream(saved);
    EXPECT_EQ(loaded.Count(), 1);
}

TEST(FieldDefTest, HostileStreams) {
    // Every cut of every form fails with the code of its field.
    for (double version : {0.0, 2.099}) {
        TQVLFieldDef def;
        Varchar(def).FEngineVersion = version;
        testkit::ExpectEveryCutFails(testkit::SavedBytes(def), [version] {
            auto d = std::make_unique<TQVLFieldDef>();
            d->FEngineVersion = version;
            return d;
        });
    }
    TQVLFieldDef autoinc;
    autoinc.SetFieldDefDataType(aftAutoInc, 0);
    testkit::ExpectEveryCutFails(testkit::SavedBytes(autoinc),
                                 [] { return std::make_unique<TQVLFieldDef>(); });

    auto field = [](uint8_t Base, uint8_t Advanced, int32_t Size) {
        return ByteWriter().Head(u"F", 0).U8(Base).U8(Advanced).I32(Size).NullValue(Base).Get();
    };
    struct Case {
        const char* What;
        Bytes Data;
        int32_t Code;
    };
    const Case cases[] = {
        {"stored type beyond the enumeration", field(26, aftInteger, 0), 10187},
        {"declared type beyond the enumeration", field(bftSignedInt32, 36, 0), 10188},
        {"negative text size", field(bftChar, aftChar, -2), 10189},
        {"negative byte string size", field(bftBytes, aftBytes, -1), 10189},
        {"wide text size whose bytes overflow", field(bftWideChar, aftWideChar, 0x7FFFFFFF), 10189},
        {"text size above the largest field size", field(bftVarchar, aftString, MaxFieldSize + 1),
         10189},
        {"byte string size above the largest field size",
         field(bftVarBytes, aftVarBytes, MaxFieldSize + 1), 10189},
        {"stored type without a size", field(bftUnknown, aftUnknown, 0), 30050},
        {"BFILE stored type", field(bftBFile, aftUnknown, 0), 30050},
        {"short name", ByteWriter().I32(4).U8('F').Get(), 10166},
        {"short base type", ByteWriter().Head(u"F", 0).Get(), 10187},
        {"short size", ByteWriter().Head(u"F", 0).U8(bftChar).U8(aftChar).U8(0).Get(), 10189},
        {"short default value", ByteWriter().Head(u"F", 0).U8(bftChar).U8(aftChar).I32(1).Get(),
         10183},
        {"default value size beyond the stream",
         ByteWriter()
             .Head(u"F", 0)
             .U8(bftChar)
             .U8(aftChar)
             .I32(1)
             .U8(bftChar)
             .U8(0)
             .I32(0x7FFFFFF0)
             .Get(),
         10186},
        {"short BLOB block size",
         ByteWriter().Head(u"F", 0).U8(bftBlob).U8(aftBlob).I32(0).U8(0).U8(0).U8(0).Get(), 10194},
        {"short autoinc cycled flag",
         ByteWriter()
             .Head(u"F", 0)
             .U8(bftSignedInt32)
             .U8(aftAutoInc)
             .I32(0)
             .I32(1)
             .I64(1)
             .I64(0)
             .I64(0)
             .I64(9)
             .Get(),
         10694},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TQVLFieldDef def;
        auto stream = testkit::StreamOf(c.Data);
        EXPECT_EQ(NativeCodeOf([&] { def.LoadFromStream(*stream); }), c.Code);
    }
    // A size that does not matter for a fixed-size kind is kept as it stands.
    TQVLFieldDef fixed;
    testkit::LoadBytes(fixed, field(bftSignedInt32, aftInteger, -7));
    EXPECT_EQ(fixed.FFieldSize, -7);
    EXPECT_EQ(fixed.FMemoryDataSize, 4);
}

} // namespace
} // namespace qvl
