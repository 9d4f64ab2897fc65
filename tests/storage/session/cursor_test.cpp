/*
 * Drives the cursor base class with small cursors whose rows and BLOBs live in memory, and checks
 * field access, positions, refresh, record initialisation and copying between cursors. TestCursor
 * supplies the engine's part: Define builds the layout, GetRecordBuffer moves over the stored rows
 * and InternalPost appends one. Fields are defined before a buffer is made, since the buffer sizes
 * follow from them, and FCurrentRecordBuffer then points at the row being worked on. Failures are
 * mostly compared by native error code, while switches and logs in TestCursor force a failure or
 * show which calls were made.
 */
#include "storage/session/cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/catch_native.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/engine_test_stubs.h"
#include "storage/schema/record_buffer.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

// A cursor over records held in a vector, enough to drive the base class.
class TestCursor : public testkit::StubCursor {
public:
    // Fields by name and type; the layout is that of the local engine.
    void Define(std::initializer_list<std::pair<const char16_t*, TQVLAdvancedFieldType>> Fields,
                int32_t Size = 8) {
        for (const auto& [name, type] : Fields) {
            TQVLFieldDef* def = FFieldDefs.AddCreated();
            def->SetName(name);
            def->SetFieldDefDataType(type, Size);
        }
        InternalInitFieldDefs();
        FIsOpen = true;
    }

    // Places the bookmark of a record buffer and the state of a key buffer at the same offset,
    // right behind the fields; the two kinds of buffer differ in what follows there. With no
    // fields the value offset is 0. It may be called again after the definitions change.
    void InternalInitFieldDefs() override {
        FFieldDefs.RecalcFieldOffsets();
        FFieldValuesOffset = FFieldDefs.Count() > 0 ? FFieldDefs.GetDef(0)->FMemoryOffset : 0;
        FBookmarkOffset = FKeyOffset = FFieldDefs.GetMemoryRecordBufferSize();
        FKeyBufferSize = FKeyOffset + KeyStateSize;
        FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = FKeyOffset + RecordBookmarkSize;
        // The visible list starts as a copy in which field i refers to physical field i. While a
        // projection is being set the list is left alone, or the projection would be lost.
        if (!FSettingProjection) {
            FVisibleFieldDefs.Assign(FFieldDefs);
            for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
                FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
        }
    }

    // Records and position: Pos -1 before the first, Records.size() after the last.
    std::vector<std::vector<uint8_t>> Records;
    int32_t Pos = -1;
    std::vector<TQVLGetRecordMode> ModesAsked;
    // A mode set to true makes GetRecordBuffer return grrError. Looking up an absent mode adds it
    // as false, so it works normally.
    std::map<TQVLGetRecordMode, bool> ModeFails;

    // Turns the position flags into a starting Pos, steps from there by mode and copies the row it
    // finds. With two rows and LastPosition set, Pos becomes 2, so grmPrior gives row 1 and
    // grmNext gives grrEOF. Beyond either end the flags stay as they are and the current buffer is
    // not written.
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode Mode) override {
        // Logged before the request can fail, so ModesAsked also holds the failed tries.
        ModesAsked.push_back(Mode);
        if (ModeFails[Mode]) return grrError;
        if (FirstPosition) Pos = -1;
        if (LastPosition) Pos = static_cast<int32_t>(Records.size());
        int32_t next = Pos + (Mode == grmNext ? 1 : Mode == grmPrior ? -1 : 0);
        if (next < 0) return grrBOF;
        if (next >= static_cast<int32_t>(Records.size())) return grrEOF;
        Pos = next;
        FirstPosition = LastPosition = false;
        std::memcpy(FCurrentRecordBuffer, Records[static_cast<size_t>(Pos)].data(),
                    static_cast<size_t>(FRecordBufferSize));
        // The row index serves as page number. It must be set before the next call, which copies
        // the record ID into the buffer as its bookmark.
        CurrentRecordID = {Pos, 1};
        GetCalcFieldsAndBookMarkData(false);
        return grrOK;
    }

    // Post: a raise after RaiseAfter posts, a refusal through ErrorCode after RefuseAfter.
    int32_t RaiseAfter = -1, RefuseAfter = -1;
    // The count is compared before the row is added, so RaiseAfter = 2 lets two rows in and throws
    // on the third. A limit of -1 matches no count and switches the check off.
    void InternalPost(bool) override {
        if (static_cast<int32_t>(Records.size()) == RaiseAfter) throw EQVLException(1, "disk full");
        if (static_cast<int32_t>(Records.size()) == RefuseAfter) {
            // This failure leaves without an exception, so the caller has to look at the error
            // code after posting.
            FErrorCode = -1;
            FErrorMessage = u"refused";
            return;
        }
        // Stores a copy of the whole buffer, because the caller reuses the buffer for its next
        // row.
        Records.emplace_back(FCurrentRecordBuffer, FCurrentRecordBuffer + FRecordBufferSize);
    }

    // BLOB contents by stream field number; every open and close is recorded.
    std::map<int32_t, std::vector<uint8_t>> BLOBs;
    std::vector<int32_t> BLOBsOpened, BLOBsClosed;
    bool FailBLOBOpen = false;
    // Returns a bare pointer to a stream that FBLOBStreams owns. It stays valid until
    // InternalCloseBLOB or ClearBLOBStreams removes the entry, so the caller must not delete it.
    TQVLStream* InternalCreateBlobStream(bool, int32_t FieldNo, TQVLBLOBOpenMode Mode) override {
        BLOBsOpened.push_back(FieldNo);
        if (FailBLOBOpen) throw EQVLException(2, "cannot open");
        auto stream = std::make_unique<TQVLMemoryStream>();
        // A field without contents gets an empty entry here and reads as an empty BLOB.
        const std::vector<uint8_t>& bytes = BLOBs[FieldNo];
        if (!bytes.empty()) stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        // Writing has left the position at the end, and a reader would find nothing there.
        stream->Seek(0, soBeginning);
        FBLOBStreams.push_back({std::move(stream), FieldNo, Mode});
        return FBLOBStreams.back().Stream.get();
    }
    // A field with no open stream is accepted: nothing is erased, but the close is still logged.
    // That is how a close after a failed open becomes visible.
    void InternalCloseBLOB(int32_t FieldNo) override {
        BLOBsClosed.push_back(FieldNo);
        std::erase_if(FBLOBStreams, [&](const auto& s) { return s.FieldNo == FieldNo; });
    }

    int32_t Deactivations = 0;
    void DeactivateFilters() override {
        ++Deactivations;
        FFilterExpression.reset();
    }

    // The answer of IsMemoryTable, which the error text for a closed cursor prints as InMemory.
    bool Memory = true;
    bool IsTemporaryTable() override { return false; }
    bool IsMemoryTable() override { return Memory; }

    // The rest of the contract is the stub's, but for these.
    void CloseTable() override {
        CloseTableBase();
        FIsOpen = false;
    }
    int64_t GetRecordCount() override { return static_cast<int64_t>(Records.size()); }
    int64_t GetRecNo() override { return Pos; }
    void ClearBLOBStreams(bool) override { FBLOBStreams.clear(); }
};

// A record buffer of the cursor that frees itself.
struct Buffer {
    TQVLCursor& Cursor;
    uint8_t* Data;
    // The cursor needs its fields defined by now. The new record starts with its null bits set and
    // without default values.
    explicit Buffer(TQVLCursor& c) : Cursor(c), Data(c.AllocateRecordBuffer()) {
        c.InternalInitRecord(Data, false);
    }
    // Freed through the cursor, so the cursor must outlive this object. Declaring the Buffer after
    // the cursor gives that order.
    ~Buffer() { Cursor.FreeRecordBuffer(Data); }
};

// Counts the calls a cursor makes to its dataset. LastBuffer keeps just the address, to compare
// with the buffer that was meant.
class DatasetSpy : public TQVLCursorDataset {
public:
    int32_t CalcCalls = 0, FilterCalls = 0, IndexCalls = 0;
    uint8_t* LastBuffer = nullptr;
    void ClearAndGetCalcFields(uint8_t* RecordBuffer) override {
        ++CalcCalls;
        LastBuffer = RecordBuffer;
    }
    void ActivateFilters() override { ++FilterCalls; }
    void UpdateIndexDefinitions(TQVLCursor&) override { ++IndexCalls; }
};

TEST(CursorFieldAccessTest, AProjectedFieldReadsItsPhysicalField) {
    TestCursor c;
    c.Define({{u"F0", aftInteger},
              {u"F1", aftInteger},
              {u"F2", aftInteger},
              {u"F3", aftInteger},
              {u"F4", aftInteger},
              {u"F5", aftInteger}});
    // Visible fields (5, 1, 3).
    c.FVisibleFieldDefs.Clear();
    // Visible fields 0, 1 and 2 now stand for physical fields 5, 1 and 3.
    for (int32_t ref : {5, 1, 3}) {
        TQVLFieldDef* def = c.FVisibleFieldDefs.AddCreated();
        def->Assign(*c.FFieldDefs.GetDef(ref));
        def->FFieldNoReference = ref;
    }
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    TQVLVariant v(bftSignedInt32);
    // Physical field i gets 100 + i. The last argument, true, makes SetFieldValue take i as a
    // physical number rather than a visible one.
    for (int32_t i = 0; i < 6; ++i) {
        v.SetAsInteger(100 + i);
        c.SetFieldValue(v, i, true);
    }
    // This has to follow the loop, because storing a value clears the field's null bit.
    SetNullBit(b.Data, 1, true);
    TQVLVariant out;
    c.GetFieldValue(out, 2, false, true);
    EXPECT_EQ(out.GetAsInteger(), 103);
    c.GetFieldValue(out, 1, false, false); // physical field 1 is NULL
    EXPECT_TRUE(out.GetIsNull());
    c.GetFieldValue(out, 0, false, false); // refers to the buffer's bytes
    // With the last argument false the variant points into the record buffer instead of holding a
    // copy, so it must not be used after the buffer is gone.
    EXPECT_EQ(out.GetPData(), b.Data + c.FFieldDefs.GetDef(5)->FMemoryOffset);
    EXPECT_EQ(out.GetAsInteger(), 105);
    int32_t raw = 0;
    EXPECT_TRUE(c.GetFieldData(2, &raw, b.Data));
    EXPECT_EQ(raw, 103);
    raw = 7;
    // Visible field 0 is physical field 5, which the direct read below confirms.
    c.SetFieldData(0, &raw, b.Data);
    c.GetFieldValue(out, 5, true, true);
    EXPECT_EQ(out.GetAsInteger(), 7);
}

TEST(CursorFieldAccessTest, FieldNumbersOutsideTheirListAreRefused) {
    TestCursor c;
    c.Define({{u"A", aftInteger}, {u"B", aftInteger}});
    // Leaves two physical fields but one visible field, so number 1 is valid in one numbering and
    // out of range in the other.
    c.FVisibleFieldDefs.Delete(1);
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(1);
    int32_t raw = 0;
    struct Case {
        int32_t FieldNo;
        int32_t Code;
        std::function<void(int32_t)> Run;
    };
    // Each row gives the first number past the list its call uses, 1 for visible and 2 for
    // physical numbering. The loop below tries -1 with the same call and expects the same code.
    const Case cases[] = {
        {1, 10005, [&](int32_t n) { c.GetFieldData(n, &raw, b.Data); }},
        {1, 10006, [&](int32_t n) { c.SetFieldData(n, &raw, b.Data); }},
        {2, 10317, [&](int32_t n) { c.GetFieldValue(v, n, true, true); }},
        {1, 10737, [&](int32_t n) { c.GetFieldValue(v, n, false, true); }},
        {2, 10318, [&](int32_t n) { c.SetFieldValue(v, n, true); }},
        {1, 10738, [&](int32_t n) { c.SetFieldValue(v, n, false); }},
    };
    for (const Case& k : cases) {
        for (int32_t n : {k.FieldNo, -1}) {
            auto e = CatchNative([&] { k.Run(n); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->NativeError(), k.Code) << n;
        }
    }
    auto e = CatchNative([&] { c.GetFieldValue(v, 2, true, true); });
    EXPECT_NE(std::string(e->what()).find("FieldNo = 2, FieldCount = 2"), std::string::npos);
}

TEST(CursorFieldAccessTest, AFieldOutsideTheRecordBufferIsNeverTouched) {
    TestCursor c;
    c.Define({{u"A", aftInteger}, {u"B", aftInteger}});
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    // Taken before the size is lowered, so it covers the full original length.
    const std::vector<uint8_t> before(b.Data, b.Data + c.FRecordBufferSize);
    // B starts inside the new limit, but the last two of its four bytes lie beyond it. The
    // allocation keeps its old size, so the final comparison can still read all of it.
    c.FRecordBufferSize = c.FFieldDefs.GetDef(1)->FMemoryOffset + 2; // B does not fit
    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(5);
    EXPECT_EQ(NativeCodeOf([&] { c.SetFieldValue(v, 1, true); }), 10318);
    EXPECT_EQ(NativeCodeOf([&] { c.GetFieldValue(v, 1, false, true); }), 10737);
    int32_t raw = 0;
    // A field that does not fit has its own code here, 10002, where a bad field number gives
    // 10005.
    EXPECT_EQ(NativeCodeOf([&] { c.GetFieldData(1, &raw, b.Data); }), 10002);
    // Without a current buffer even a valid field number is refused, with the same code as a bad
    // one.
    c.FCurrentRecordBuffer = nullptr;
    EXPECT_EQ(NativeCodeOf([&] { c.GetFieldValue(v, 0, true, true); }), 10317);
    EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + before.size()), before);
}

TEST(CursorFieldAccessTest, SetFieldValueConvertsAndFitsTheValue) {
    TestCursor c;
    // The size 4 lets the text fields hold four characters and the byte field four bytes.
    c.Define({{u"D", aftDouble}, {u"S", aftString}, {u"W", aftWideString}, {u"B", aftBytes}}, 4);
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;

    TQVLVariant v(bftSignedInt32);
    v.SetAsInteger(42);
    c.SetFieldValue(v, 0, false);
    EXPECT_EQ(v.GetDataType(), bftDouble); // the caller's value was converted
    EXPECT_EQ(LoadLE<double>(b.Data + c.FFieldDefs.GetDef(0)->FMemoryOffset), 42.0);

    // A text longer than its field is cut and terminated; a shorter one leaves no stale bytes.
    TQVLVariant s(bftChar);
    s.SetAsString("abcdefgh");
    c.SetFieldValue(s, 1, false);
    const uint8_t* text = b.Data + c.FFieldDefs.GetDef(1)->FMemoryOffset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), "abcd");
    s.SetAsString("x");
    c.SetFieldValue(s, 1, false);
    // Five bytes are compared: room for four characters and the terminator.
    EXPECT_EQ(std::vector<uint8_t>(text, text + 5), (std::vector<uint8_t>{'x', 0, 0, 0, 0}));
    TQVLVariant out;
    c.GetFieldValue(out, 1, false, true);
    EXPECT_EQ(out.GetAsString(), "x");

    TQVLVariant w(bftWideChar);
    // Five letters go in, and the field keeps the first four.
    w.SetAsWideString(u"\u0416\u0417\u0418\u0419\u041A");
    c.SetFieldValue(w, 2, false);
    c.GetFieldValue(out, 2, false, true);
    EXPECT_EQ(out.GetAsWideString(), u"\u0416\u0417\u0418\u0419");

    TQVLVariant bytes;
    const uint8_t two[] = {9, 8};
    bytes.SetData(two, 2, bftBytes);
    const uint8_t* place = b.Data + c.FFieldDefs.GetDef(3)->FMemoryOffset;
    // The filler makes sure that the zeros after 9 and 8 come from SetFieldValue and were not
    // there before.
    std::memset(const_cast<uint8_t*>(place), 0x77, 4);
    c.SetFieldValue(bytes, 3, false);
    EXPECT_EQ(std::vector<uint8_t>(place, place + 4), (std::vector<uint8_t>{9, 8, 0, 0}));

    // A variant that was given no value is NULL, and storing it sets the null bit of field 3 while
    // field 0 keeps its value.
    TQVLVariant null;
    c.SetFieldValue(null, 3, false);
    EXPECT_TRUE(IsNullBitSet(b.Data, 3));
    EXPECT_FALSE(IsNullBitSet(b.Data, 0));
}

TEST(CursorFieldAccessTest, BLOBFieldsTakeOnlyNULLThroughSetFieldValue) {
    TestCursor c;
    c.Define({{u"A", aftInteger}, {u"M", aftMemo}});
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    TQVLVariant null;
    c.SetFieldValue(null, 1, false);
    EXPECT_TRUE(IsNullBitSet(b.Data, 1));
    TQVLVariant v(bftClob);
    v.SetAsString("text");
    // The code tells which way the value came: 11589 for physical numbering, 11591 for visible
    // numbering.
    for (bool direct : {true, false}) {
        auto e = CatchNative([&] { c.SetFieldValue(v, 1, direct); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), direct ? 11589 : 11591);
        EXPECT_TRUE(IsNullBitSet(b.Data, 1)); // the refused value left the field as it was
    }
}

TEST(CursorBLOBTest, ABLOBReadsWithItsTerminatorAndEmptyIsNULL) {
    TestCursor c;
    c.Define({{u"B", aftBlob}, {u"C", aftMemo}, {u"W", aftWideMemo}});
    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    // A new buffer has its null bits set, and with them the three fields would count as NULL.
    for (int i = 0; i < 3; ++i)
        SetNullBit(b.Data, i, false);
    c.BLOBs[1] = {'a', 'b', 'c'};
    // The letters x and y as little-endian UTF-16, two bytes each.
    c.BLOBs[2] = {'x', 0, 'y', 0};
    TQVLVariant v;
    c.GetFieldValue(v, 0, false, true); // empty
    EXPECT_TRUE(v.GetIsNull());
    EXPECT_EQ(v.GetDataType(), bftBlob);
    c.GetFieldValue(v, 1, false, true);
    // Three bytes of text and one zero. The wide text below has four bytes and a two-byte zero,
    // six in all.
    ASSERT_EQ(v.GetDataSize(), 4);
    EXPECT_EQ(std::memcmp(v.GetPData(), "abc", 4), 0);
    c.GetBLOBValue(v, 2);
    ASSERT_EQ(v.GetDataSize(), 6);
    EXPECT_EQ(std::memcmp(v.GetPData(), "x\0y\0\0\0", 6), 0);
    // The empty field is listed too: its bit was cleared, so it turns out to be NULL only once its
    // stream is opened.
    EXPECT_EQ(c.BLOBsOpened, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(c.BLOBsClosed, c.BLOBsOpened);
    EXPECT_TRUE(c.GetBLOBStreams().empty());

    c.FailBLOBOpen = true;
    EXPECT_EQ(NativeCodeOf([&] { c.GetBLOBValue(v, 1); }), 2);
    EXPECT_EQ(c.BLOBsClosed.back(), 1); // closed also when opening failed
    // The variant still held the wide text, and a failed read must not leave that old value
    // behind.
    EXPECT_TRUE(v.GetIsNull());
}

TEST(CursorStateTest, RefreshTriesCurrentNextPriorThenStandsBeforeTheFirst) {
    TestCursor c;
    c.Define({{u"A", aftInteger}});
    Buffer b(c);
    // The rows need the full buffer size, because GetRecordBuffer copies that many bytes from
    // them.
    c.Records.assign(2, std::vector<uint8_t>(static_cast<size_t>(c.FRecordBufferSize), 0));
    c.InternalRefresh(); // no current buffer
    EXPECT_TRUE(c.ModesAsked.empty());
    EXPECT_TRUE(c.FirstPosition);

    c.FCurrentRecordBuffer = b.Data;
    // With the current row 1 and the next one failing, refresh has to fall back to the prior row,
    // which is row 0.
    c.ModeFails = {{grmCurrent, true}, {grmNext, true}};
    c.Pos = 1;
    // The refresh above set this flag. Left on, it would move Pos to -1, and the step to the prior
    // row would end in grrBOF.
    c.FirstPosition = false;
    c.InternalRefresh();
    EXPECT_EQ(c.ModesAsked, (std::vector<TQVLGetRecordMode>{grmCurrent, grmNext, grmPrior}));
    EXPECT_EQ(c.Pos, 0);
    EXPECT_FALSE(c.FirstPosition);

    c.ModesAsked.clear();
    // The two failures set above are still in the map, so now all three modes fail.
    c.ModeFails[grmPrior] = true;
    DatasetSpy spy;
    c.Dataset = &spy;
    c.FilterRecord = [](uint8_t*, TQVLCursorDataset*) { return true; };
    c.InternalRefresh();
    EXPECT_EQ(c.ModesAsked.size(), 3u);
    EXPECT_TRUE(c.FirstPosition);
    // The count covers all three refreshes, so the two made without a filter deactivated nothing.
    EXPECT_EQ(c.Deactivations, 1);
    EXPECT_EQ(spy.FilterCalls, 1);
}

TEST(CursorStateTest, PositionsBookmarksAndIndexNames) {
    TestCursor c;
    c.Define({{u"A", aftInteger}});
    c.CurrentRecordID = {0x01020304, 0xBEEF};
    c.InternalLast();
    // The position is a buffer from the memory manager that the caller owns and must give back
    // through FreePosition.
    uint8_t* pos = c.SavePosition();
    EXPECT_EQ(SharedMemoryManager().GetMemoryBufferSize(pos), SavedPositionSize);
    c.InternalFirst();
    // Changes both the flags and the record ID, so that RestorePosition has something to undo.
    c.CurrentRecordID = {7, 7};
    c.RestorePosition(pos);
    EXPECT_TRUE(c.LastPosition);
    EXPECT_FALSE(c.FirstPosition);
    const TQVLRecordID id = c.CurrentRecordID; // packed: compared through a copy
    EXPECT_EQ(int32_t{id.PageNo}, 0x01020304);
    EXPECT_EQ(uint16_t{id.PageItemNo}, 0xBEEF);
    c.FreePosition(pos);
    EXPECT_EQ(pos, nullptr);
    // The first call set the pointer to null, so this one gets null and has to do nothing.
    c.FreePosition(pos);

    Buffer b(c);
    c.FCurrentRecordBuffer = b.Data;
    DatasetSpy spy;
    c.Dataset = &spy;
    c.GetCalcFieldsAndBookMarkData(true);
    // The bookmark is four bytes of page number, two of item number at +4 and one flag at +6. The
    // argument true chooses the inserting flag.
    EXPECT_EQ(LoadLE<int32_t>(b.Data + c.FBookmarkOffset), 0x01020304);
    EXPECT_EQ(LoadLE<uint16_t>(b.Data + c.FBookmarkOffset + 4), 0xBEEF);
    EXPECT_EQ(b.Data[c.FBookmarkOffset + 6], BookmarkFlagInserting);
    EXPECT_EQ(spy.CalcCalls, 1);
    EXPECT_EQ(spy.LastBuffer, b.Data);
    c.UpdateIndexDefinitions();
    EXPECT_EQ(spy.IndexCalls, 1);

    TQVLIndexDef* index = c.FIndexDefs.AddCreated();
    index->SetName(u"BY_A");
    index->FObjectID = 17;
    // The name differs from the defined one in case, and the index is still found.
    c.SetIndexName(u"by_a");
    EXPECT_EQ(c.GetIndexID(), 17);
    EXPECT_TRUE(c.IsIndexApplied());
    // An unknown name raises nothing: it is kept as given, the ID becomes -1 and no index counts
    // as applied.
    c.SetIndexName(u"NOPE");
    EXPECT_EQ(c.GetIndexID(), -1);
    EXPECT_FALSE(c.IsIndexApplied());
    EXPECT_EQ(c.GetIndexName(), u"NOPE");

    uint8_t key[4] = {};
    EXPECT_FALSE(c.IsRangeApplied());
    // One bound is enough for a range to count as applied, and a range in turn makes the view
    // restricted.
    c.FRangeEndBuffer = key;
    EXPECT_TRUE(c.IsRangeApplied() && c.IsViewRestricted());
    // Closing has to forget the range as well as release the temporary record buffer.
    c.CloseTable();
    EXPECT_FALSE(c.IsViewRestricted());
    EXPECT_EQ(c.FTempRecordBuffer, nullptr);
}

TEST(CursorStateTest, InitRecordSetsEveryNullBitAndTheDefaultsOnInsert) {
    TestCursor c;
    c.Define({{u"A", aftInteger}, {u"B", aftInteger}});
    c.FFieldDefs.GetDef(1)->FDefaultValue->SetAsInteger(9);
    c.InternalInitFieldDefs(); // the defaults flag follows the definitions
    Buffer b(c);
    // Cleared first, so that bits found set afterwards are the work of InternalInitRecord.
    std::memset(b.Data, 0, static_cast<size_t>(c.FRecordBufferSize));
    c.InternalInitRecord(b.Data, false);
    EXPECT_EQ(b.Data[0], 0xFF);
    c.InternalInitRecord(b.Data, true);
    // The null bits start at the lowest bit, and a set bit means NULL. 0xFD is 0xFF without bit 1:
    // field 1 received its default 9, and field 0 has no default and stays NULL.
    EXPECT_EQ(b.Data[0], 0xFD);
    c.FCurrentRecordBuffer = b.Data;
    TQVLVariant v;
    c.GetFieldValue(v, 1, true, true);
    EXPECT_EQ(v.GetAsInteger(), 9);
    // A temporary cursor gets no defaults even on insert, so bit 1 stays set this time.
    c.FTemporary = true;
    c.InternalInitRecord(b.Data, true);
    EXPECT_EQ(b.Data[0], 0xFF);

    uint8_t* key = c.AllocateKeyRecordBuffer();
    std::memset(key, 0x55, static_cast<size_t>(c.FKeyBufferSize));
    c.InternalInitKeyBuffer(key);
    EXPECT_EQ(key[0], 0xFF);
    // The last byte belongs to the key state behind the fields. It has to be zeroed, while the
    // null bits at the front are set.
    EXPECT_EQ(key[c.FKeyBufferSize - 1], 0);
    c.FreeRecordBuffer(key);
    EXPECT_THROW(c.InternalInitRecord(nullptr, false), ERangeError);
}

TEST(CursorStateTest, RenameFieldAndDiskRecordSize) {
    TestCursor c;
    // Asked before Define, while there are no fields to add up.
    EXPECT_EQ(NativeCodeOf([&] { c.GetDiskRecordSize(); }), 11625);
    c.Define({{u"A", aftInteger}, {u"S", aftString}});
    // One byte of null bits for two fields, four bytes for the integer, and a reference for the
    // string in place of its text.
    EXPECT_EQ(c.GetDiskRecordSize(), 1 + 4 + StoredValueReferenceSize);
    EXPECT_EQ(NativeCodeOf([&] { c.RenameField(u"X", u"Y"); }), 30345);
    // Field names are compared without regard to case, so s clashes with the existing S.
    auto e = CatchNative([&] { c.RenameField(u"A", u"s"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30346);
    EXPECT_EQ(std::string(e->what()).substr(0, 47),
              "Cannot rename field 'A'. Field 's' already exis");
    c.RenameField(u"A", u"a"); // a new spelling of its own name
    c.RenameField(u"a", u"B");
    EXPECT_EQ(c.FFieldDefs.GetDef(0)->GetName(), u"B");
    // The visible list is a copy of the physical one, so a rename has to reach both.
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->GetName(), u"B");
}

TEST(CursorStateTest, FieldNoReferencesAreReadWhole) {
    TestCursor c;
    c.Define({{u"A", aftInteger}, {u"B", aftInteger}, {u"C", aftInteger}});
    // Writes just the given number of bytes, which lets a test end the list in the middle of a
    // number: 10 bytes hold two and a half references.
    auto load = [&](std::vector<int32_t> refs, int32_t bytes) {
        TQVLMemoryStream s;
        s.Write(refs.data(), bytes);
        s.Seek(0, soBeginning);
        c.ReceiveFieldNoReferences(s);
    };
    load({2, 0, 1}, 12);
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->FFieldNoReference, 2);
    EXPECT_EQ(NativeCodeOf([&] { load({0, 1, 2}, 10); }), 11186);   // short
    EXPECT_EQ(NativeCodeOf([&] { load({0, 1, 3}, 12); }), 11186);   // no such field
    EXPECT_EQ(NativeCodeOf([&] { load({0, -1, 2}, 12); }), 11186);  // no such field
    // The references must all be checked before one is stored. In {0, 1, 3} only the last is bad,
    // yet field 0 still refers to 2.
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->FFieldNoReference, 2); // unchanged
}

// Gives the source A, B and C, and the destination C, a and D in another order. A has to match a
// in spite of case, the text in C has to become an integer, and D has no source field, so it shows
// the default.
class CopyRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Source.Define({{u"A", aftInteger}, {u"B", aftString}, {u"C", aftString}});
        Dest.Define({{u"C", aftInteger}, {u"a", aftInteger}, {u"D", aftInteger}});
        Dest.FFieldDefs.GetDef(2)->FDefaultValue->SetAsInteger(-5);
        Dest.FFieldDefs.GetDef(0)->FDefaultValue->SetAsInteger(-7);
        // The defaults were set after Define, and without a second call an insert would not apply
        // them.
        Dest.InternalInitFieldDefs();
        Buffer b(Source);
        Source.FCurrentRecordBuffer = b.Data;
        for (const char* text : {"10", "abc", "30"}) {
            Source.InternalInitRecord(b.Data, false);
            TQVLVariant a(bftSignedInt32), t(bftChar);
            // The size is the number of rows already posted, so A becomes 1, 2 and 3.
            a.SetAsInteger(static_cast<int32_t>(Source.Records.size()) + 1);
            t.SetAsString(text);
            Source.SetFieldValue(a, 0, false);
            Source.SetFieldValue(t, 2, false);
            Source.InternalPost(true);
        }
        // The buffer ends with this method, and the cursor must not go on pointing at it.
        Source.FCurrentRecordBuffer = nullptr;
    }
    // Lends the stored row to the cursor for one read, then takes the pointer away again. The
    // value is copied out, and NULL is returned as INT32_MIN, which no expected value equals.
    int32_t DestValue(size_t Record, int32_t Field) {
        Dest.FCurrentRecordBuffer = Dest.Records[Record].data();
        TQVLVariant v;
        Dest.GetFieldValue(v, Field, false, true);
        Dest.FCurrentRecordBuffer = nullptr;
        return v.GetIsNull() ? INT32_MIN : v.GetAsInteger();
    }
    TestCursor Source, Dest;
};

TEST_F(CopyRowsTest, FieldsAreMatchedByNameAndUnconvertibleValuesKeepTheDefault) {
    // Serves as an address to compare. One byte is far too small for a row, so the copy has to
    // work in a buffer of its own and put this pointer back at the end.
    uint8_t own = 0;
    Dest.FCurrentRecordBuffer = &own;
    // A successful copy must also clear an error text left from before.
    WideString error = u"old";
    CopyCursorRows(&Source, &Dest, error);
    EXPECT_EQ(error, u"");
    EXPECT_EQ(Dest.FCurrentRecordBuffer, &own); // its own buffer is given back
    ASSERT_EQ(Dest.Records.size(), 3u);
    // In the second row abc is no number, so C keeps its default -7, while a is still copied as 2.
    const int32_t expected[3][3] = {{10, 1, -5}, {-7, 2, -5}, {30, 3, -5}};
    for (size_t r = 0; r < 3; ++r)
        for (int32_t f = 0; f < 3; ++f)
            EXPECT_EQ(DestValue(r, f), expected[r][f]) << r << "," << f;
}

TEST_F(CopyRowsTest, AFailedInsertEndsTheCopyAndKeepsWhatWasPosted) {
    Dest.RaiseAfter = 2;
    WideString error;
    CopyCursorRows(&Source, &Dest, error);
    // The exception does not leave CopyCursorRows; its text and native error 1, written with five
    // digits, end up in the message.
    EXPECT_EQ(error, u"Error copying cursors: \r\ndisk full - Native error: 00001");
    EXPECT_EQ(Dest.Records.size(), 2u);

    // A refusal reported through ErrorCode ends it as well.
    Dest.Records.clear();
    Dest.RaiseAfter = -1;
    Dest.RefuseAfter = 1;
    CopyCursorRows(&Source, &Dest, error);
    // A refused post adds its message alone, with no native error number after it.
    EXPECT_EQ(error, u"Error copying cursors: \r\nrefused");
    EXPECT_EQ(Dest.Records.size(), 1u);
}

TEST_F(CopyRowsTest, ClosedAndNilCursors) {
    WideString error;
    Dest.FIsOpen = false;
    Dest.FTableName = u"T";
    CopyCursorRows(&Source, &Dest, error);
    EXPECT_EQ(error,
              u"Error copying cursors: \r\nError copying cursors - destination cursor is not "
              u"opened. TableName = T, InMemory = True, Temporary = False.");
    Source.FIsOpen = false;
    Source.Memory = false;
    CopyCursorRows(&Source, &Dest, error);
    // Both cursors are closed by now and the text names the source, so the source is checked
    // first.
    EXPECT_NE(error.find(u"source cursor is not opened. TableName = , InMemory = False"),
              WideString::npos);
    // A null cursor raises an exception, unlike a closed one, which is reported through the error
    // text.
    EXPECT_EQ(NativeCodeOf([&] { CopyCursorRows(nullptr, &Dest, error); }), 11671);
    EXPECT_EQ(NativeCodeOf([&] { CopyCursorRows(&Source, nullptr, error); }), 11672);
    EXPECT_TRUE(Dest.Records.empty());
}

} // namespace
} // namespace qvl
