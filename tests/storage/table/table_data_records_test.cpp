/*
 * Runs the record layer of a table on memory pages: cursor navigation, locating, BLOB fields,
 * update and delete of visible records, record numbers, and checks for exclusive opening and page
 * access. The Table fixture joins stub database and session objects with field and index managers
 * and a record manager that keeps record images in a map. A test typically fills that map, may
 * restrict the cursor by a predicate on field A, calls the table data, and then inspects the
 * cursor, its current buffer or the map. The cursor borrows the fixture's buffer, so whoever
 * replaces that memory must set the pointer again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/expression.h"
#include "core/memory_manager.h"
#include "core/scoped_tunable.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/blob_field_stream.h"
#include "storage/table/field_manager.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {
namespace {

using namespace testkit;
// The second part of the id follows from the first, so a number alone names a record: 7 gives {7,
// 2}. Growing numbers give growing ids, so record order is the order of filling.
TQVLRecordID RecordID(int32_t No) {
    return {No, static_cast<uint16_t>(No % 5)};
}

using TestDatabaseData = testkit::StubDatabaseData;

// Supplies the numbering used when neither a visible set nor an index gives positions. Setting a
// number steps through the image map, while getting one answers a fixed 42, which lets a test
// recognise that this path was taken.
class TestTableData : public testkit::StubTableData {
public:
    using StubTableData::StubTableData;
    void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) override {
        auto it = static_cast<TestRecordManager*>(GetRecordManager())->Images.begin();
        // Record numbers start at 1, and std::advance does not stop at the end. For a table of six
        // records the caller must therefore bring 100 down to 6 before this runs.
        std::advance(it, RecNo - 1);
        Cursor->CurrentRecordID = {it->first.first, it->first.second};
    }
    int64_t InternalGetRecNo(TQVLCursor*) override { return 42; }
};

// Releases the temporary record buffer together with the cursor, so a test need not care whether a
// call allocated one.
class RecordsCursor : public StubCursor {
public:
    ~RecordsCursor() override { FreeRecordBuffer(FTempRecordBuffer); }
};

// Fields A (Integer) and B (BLOB, stored plain in blocks of 4 bytes).
struct Table {
    // The order of declaration matters. Members are destroyed in reverse, so the bitmap and the
    // cursor go before the table data they refer to, and the table data goes before the database
    // and page store it was given.
    TQVLMemoryPageManager Pages{64};
    TestDatabaseData Db;
    TestTableData Data{&Db, &Pages};
    StubSession Session{1};
    RecordsCursor Cursor;
    TestRecordManager* Records;
    TQVLFieldDefs* Fields;
    std::vector<uint8_t> Current;
    TQVLRecordBitmap Bitmap{&Data};
    PredicateExpression Filter;

    Table() {
        Data.FCache = std::make_unique<TQVLTableCache>(&Pages, nullptr);
        Data.FFieldManager = std::make_unique<TQVLBaseFieldManager>(&Data, nullptr);
        Fields = &Data.GetFieldManager()->GetFieldDefs();
        TQVLFieldDef* a = Fields->AddCreated();
        a->SetName(u"A");
        a->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* b = Fields->AddCreated();
        b->SetName(u"B");
        b->SetFieldDefDataType(aftBlob, 0);
        // Blocks this small make even short texts span several of them: "short" has 5 bytes and
        // needs two.
        b->FBLOBBlockSize = 4;
        // Has to follow the type settings of both fields, because the offsets and the buffer size
        // used below depend on them.
        Fields->RecalcFieldOffsets();
        Data.FBLOBFieldsPresent = true;
        Data.CreateRecordManager();
        Records = static_cast<TestRecordManager*>(Data.GetRecordManager());
        Records->SetRecordBufferSize(BufferSize());
        Data.FIndexManager = std::make_unique<TQVLBaseIndexManager>(&Data);
        Cursor.FSession = &Session;
        Cursor.FRecordBufferSize = BufferSize();
        Cursor.FFieldDefs.Assign(*Fields);
        Cursor.FVisibleFieldDefs.Assign(*Fields);
        // The visible list is a plain copy of the table's fields, so visible field i refers to
        // table field i.
        for (int32_t i = 0; i < 2; ++i)
            Cursor.FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
        Cursor.FRecordBitmap = &Bitmap;
        Current.assign(static_cast<size_t>(BufferSize()), 0);
        // The cursor borrows this memory and does not own it. A test that assigns a new vector to
        // Current must set the pointer again.
        Cursor.FCurrentRecordBuffer = Current.data();
    }
    ~Table() {
        // Values made through the current buffer are released while cursor, buffer and table data
        // still exist. The pointer is dropped afterwards, since the memory belongs to Current.
        Data.ClearTemporaryBLOBValues(&Cursor);
        Cursor.FCurrentRecordBuffer = nullptr;
    }

    int32_t BufferSize() const { return Fields->GetMemoryRecordBufferSize(); }
    const TQVLFieldDef& BDef() const { return *Fields->GetDef(1); }

    // Raises the null bit of B because its slot holds zeros. Without the bit, the zero handle
    // would be taken for a damaged value and reading it would raise 10112.
    std::vector<uint8_t> Image(int32_t A) const {
        std::vector<uint8_t> record(static_cast<size_t>(BufferSize()), 0);
        std::memcpy(record.data() + Fields->GetDef(0)->FMemoryOffset, &A, 4);
        SetNullBit(record.data(), 1, true);
        return record;
    }
    int32_t AOf(const uint8_t* Record) const {
        int32_t a = 0;
        // Copies the bytes instead of casting the pointer, as a field inside a record buffer need
        // not be aligned for an int32_t.
        std::memcpy(&a, Record + Fields->GetDef(0)->FMemoryOffset, 4);
        return a;
    }
    // Numbers the records from 1 in list order: Fill({50, 10}) stores 50 as record 1 and 10 as
    // record 2. Index entries are not made here, so IndexA has to come after it.
    void Fill(std::initializer_list<int32_t> Values) {
        int32_t no = 1;
        for (int32_t a : Values)
            Records->Put(RecordID(no++), Image(a));
    }
    // Shows only the records whose A the predicate accepts.
    void Restrict(std::function<bool(int32_t)> Accept) {
        // Accept is copied, so a temporary lambda may be passed in. The Table itself is captured
        // by address and must stay where it is.
        Filter.Predicate = [this, Accept](const uint8_t* R) { return Accept(AOf(R)); };
        Cursor.FSQLFilterExpression = &Filter;
    }
    std::string ReadBLOB() {
        std::unique_ptr<TQVLStream> s = Data.InternalCreateBlobStream(&Cursor, false, 1, bomRead);
        // The string takes its size from the stream, and the whole value is read in one call. A
        // NULL field gives size 0 and skips the read.
        std::string text(static_cast<size_t>(s->GetSize()), '\0');
        if (!text.empty()) s->ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
        return text;
    }
    void WriteBLOB(const std::string& Text) {
        std::unique_ptr<TQVLStream> s = Data.InternalCreateBlobStream(&Cursor, false, 1, bomWrite);
        if (!Text.empty()) s->WriteBuffer(Text.data(), static_cast<int32_t>(Text.size()));
        // Set even when no byte was written: an empty stream that is marked as modified turns the
        // field into NULL, whereas an unmarked one is ignored.
        s->FModified = true;
        Data.WriteBLOBFieldToRecordBuffer(&Cursor, 1, s.get());
    }
    // An index on A holding every record of the table.
    int32_t IndexA() {
        TQVLBaseIndexManager& indexes = *Data.GetIndexManager();
        TQVLIndexDef* def = indexes.GetIndexDefs().AddCreated();
        def->SetName(u"IA");
        def->FObjectID = Db.GetNewObjectId();
        def->SetColumnCount(1);
        def->GetIndexColumn(0).SetFieldName(u"A");
        std::vector<uint8_t> image;
        // The index manager takes key and id from the cursor, so each stored image is copied to a
        // local buffer that the cursor borrows for one insertion.
        for (const auto& [id, stored] : Records->Images) {
            image = stored;
            Cursor.FCurrentRecordBuffer = image.data();
            Cursor.CurrentRecordID = {id.first, id.second};
            indexes.InsertRecord(&Cursor);
        }
        // Leaves the local image before it is destroyed and puts the cursor back before the first
        // record, so building the index leaves no position behind.
        Cursor.FCurrentRecordBuffer = Current.data();
        Cursor.FirstPosition = true;
        return def->FObjectID;
    }
    // Reads the record manager directly in id order and past any filter, so records hidden from
    // the cursor appear as well.
    std::vector<int32_t> Values() const {
        std::vector<int32_t> v;
        for (const auto& [id, image] : Records->Images)
            v.push_back(AOf(image.data()));
        return v;
    }
};

TEST(RecordsNavigation, EmptyTableGivesEOFForEveryMode) {
    Table t;
    for (TQVLGetRecordMode mode : {grmCurrent, grmNext, grmPrior})
        EXPECT_EQ(t.Data.GetRecordBuffer(&t.Cursor, mode), grrEOF);
    t.Restrict([](int32_t) { return true; });
    EXPECT_EQ(t.Data.GetRecordBuffer(&t.Cursor, grmNext), grrEOF);
}

TEST(RecordsNavigation, RestrictedCursorWalksItsVisibleRecords) {
    Table t;
    t.Fill({1, 2, 3, 4, 5});
    t.Restrict([](int32_t a) { return a % 2 == 1; });
    std::vector<int32_t> seen;
    while (t.Data.GetRecordBuffer(&t.Cursor, grmNext) == grrOK) {
        EXPECT_FALSE(t.Cursor.FirstPosition);
        seen.push_back(t.AOf(t.Current.data()));
        // Ends the test if EOF never comes. Three of the five values are odd, so a fourth hit is
        // already wrong.
        ASSERT_LE(seen.size(), 3u);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 5}));
    // The test did not build the visible set itself; the first read of a restricted cursor did.
    EXPECT_TRUE(t.Bitmap.GetActive());
    EXPECT_EQ(t.Data.GetRecordCount(&t.Cursor, false), 3);
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), 3); // still on the last record after the EOF answer

    // A visible record that vanished from the table reads as an error, never a stale image.
    t.Records->Erase(RecordID(3));
    // From record 1 the next visible one is record 3, which is still in the set but no longer in
    // the table.
    t.Cursor.CurrentRecordID = RecordID(1);
    EXPECT_EQ(t.Data.GetRecordBuffer(&t.Cursor, grmNext), grrError);
}

TEST(RecordsNavigation, UnrestrictedCursorReadsInRecordOrder) {
    Table t;
    t.Fill({7, 8});
    EXPECT_EQ(t.Data.GetRecordBuffer(&t.Cursor, grmNext), grrOK);
    EXPECT_EQ(t.AOf(t.Current.data()), 7);
    EXPECT_TRUE(t.Data.IsRecordExists(&t.Cursor));
    // The cursor stands on record 1, which disappears while record 9 takes its place. The table is
    // not empty, so the check has to go by the record's id.
    t.Records->Images.clear();
    t.Records->Put(RecordID(9), t.Image(1));
    EXPECT_FALSE(t.Data.IsRecordExists(&t.Cursor));
    EXPECT_EQ(t.Data.GetRecordBuffer(&t.Cursor, grmCurrent), grrError);
}

TEST(RecordsLocate, FindsFirstMatchOrLeavesCursorWhereItWas) {
    Table t;
    t.Fill({4, 9, 6, 9});
    PredicateExpression nine;
    nine.Predicate = [&](const uint8_t* R) { return t.AOf(R) == 9; };
    // Records 2 and 4 both hold 9. Landing on record 2 shows that the search begins at the front
    // and stops at the first hit.
    ASSERT_TRUE(t.Data.Locate(&t.Cursor, &nine));
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(2)));
    EXPECT_EQ(t.AOf(t.Current.data()), 9);

    PredicateExpression none;
    none.Predicate = [](const uint8_t*) { return false; };
    EXPECT_FALSE(t.Data.Locate(&t.Cursor, &none));
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(2)));

    PredicateExpression raising;
    // An expression that raises counts as no match: Locate answers false, lets no exception out
    // and keeps the position. A null expression, further down, is a caller's error instead and
    // raises 11375.
    raising.Predicate = [](const uint8_t*) -> bool { throw EQVLException(1, "boom"); };
    EXPECT_FALSE(t.Data.Locate(&t.Cursor, &raising));
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(2)));

    EXPECT_EQ(NativeCodeOf([&] { t.Data.Locate(&t.Cursor, nullptr); }), 11375);
}

TEST(RecordsBLOB, WriteReadAndReopen) {
    Table t;
    t.Current = t.Image(1);
    // The assignment above took over the memory of the new image, so the cursor's old pointer is
    // no longer valid.
    t.Cursor.FCurrentRecordBuffer = t.Current.data();
    EXPECT_EQ(t.ReadBLOB(), ""); // NULL reads as an empty stream
    // These 43 bytes fill ten blocks of 4 and leave 3 bytes for an eleventh, so full and partial
    // blocks are both read back.
    const std::string text = "a value longer than one block of four bytes";
    t.WriteBLOB(text);
    EXPECT_FALSE(IsNullBitSet(t.Current.data(), 1));
    // The mark says that this buffer made the value and therefore has to free it when it is
    // replaced or cancelled.
    EXPECT_TRUE(TQVLTableData::IsBLOBModified(t.Current.data(), t.BDef()));
    EXPECT_EQ(t.ReadBLOB(), text);
    // Opening for writing always starts empty.
    auto w = t.Data.InternalCreateBlobStream(&t.Cursor, false, 1, bomWrite);
    EXPECT_EQ(w->GetSize(), 0);
    // An unmodified stream changes nothing.
    t.Data.WriteBLOBFieldToRecordBuffer(&t.Cursor, 1, w.get());
    EXPECT_EQ(t.ReadBLOB(), text);
    // Replacing frees the value this buffer made (the sanitizer build sees any leak).
    t.WriteBLOB("short");
    EXPECT_EQ(t.ReadBLOB(), "short");
}

TEST(RecordsBLOB, CompressedValueRoundTrips) {
    Table t;
    t.Fields->GetDef(1)->FBLOBCompressionAlgorithm = acaZLIB;
    t.Fields->GetDef(1)->FBLOBCompressionMode = 6;
    t.Fields->GetDef(1)->FBLOBBlockSize = 1000;
    // 5000 bytes in blocks of 1000 make five blocks. Every seventh byte varies and the rest is x,
    // so the text compresses well without being a single run.
    std::string text(5000, 'x');
    for (size_t i = 0; i < text.size(); i += 7)
        text[i] = static_cast<char>('a' + i % 26);
    t.WriteBLOB(text);
    // The stored allocation must be smaller than the text; otherwise the round trip below would
    // also pass with a plain copy.
    EXPECT_LT(SharedMemoryManager().GetMemoryBufferSize(
                  t.Data.GetBLOBValueBlock(t.Current.data(), t.BDef())),
              static_cast<int64_t>(text.size()));
    EXPECT_EQ(t.ReadBLOB(), text);
}

TEST(RecordsBLOB, EmptyStreamMakesNullAndFreesOnlyOwnValues) {
    Table t;
    t.WriteBLOB("own value");
    t.WriteBLOB(""); // frees the block this buffer made
    EXPECT_TRUE(IsNullBitSet(t.Current.data(), 1));
    EXPECT_EQ(t.Data.GetBLOBValueBlock(t.Current.data(), t.BDef()), nullptr);
    EXPECT_EQ(t.Data.GetBLOBValueCount(), 0);

    // A value that came from the table (mark not modified) is the table's to free.
    t.WriteBLOB("stored value");
    // Kept aside because clearing the field removes the handle from the record while the value
    // itself lives on.
    const TQVLBLOBHandle stored = TQVLTableData::GetBLOBValueHandle(t.Current.data(), t.BDef());
    TQVLTableData::SetBLOBModified(false, t.Current.data(), t.BDef());
    t.WriteBLOB("");
    EXPECT_TRUE(IsNullBitSet(t.Current.data(), 1));
    EXPECT_EQ(t.Data.GetBLOBValueCount(), 1); // still held
    EXPECT_NE(t.Data.BLOBValueBlock(stored), nullptr);
    // No record refers to the value any more, so the test frees it by handle in the table's place.
    t.Data.FreeBLOBValue(stored);
    EXPECT_EQ(t.Data.GetBLOBValueCount(), 0);
}

TEST(RecordsBLOB, CancelFreesOnlyModifiedValuesAndClearWipesUnderCrypto) {
    Table t;
    t.WriteBLOB("made here");
    // The value still carries the modified mark, so the cancel frees it and makes the field NULL.
    t.Data.CancelRecord(&t.Cursor, false);
    EXPECT_TRUE(IsNullBitSet(t.Current.data(), 1));

    t.WriteBLOB("from the table");
    // With the mark taken away the same cancel must leave the field alone, because the value now
    // belongs to the table.
    t.Data.SetBLOBValuesModified(false, &t.Cursor);
    t.Data.CancelRecord(&t.Cursor, false);
    EXPECT_FALSE(IsNullBitSet(t.Current.data(), 1));
    {
        testkit::ScopedTunable crypto(CryptoInUse, true);
        // Unlike a cancel, this clears the field although its value is not marked as modified.
        t.Data.ClearBLOBFieldsInRecordBuffer(t.Current.data());
    }
    EXPECT_TRUE(IsNullBitSet(t.Current.data(), 1));
}

TEST(RecordsBLOB, Errors) {
    Table t;
    t.WriteBLOB("x");
    // The slot is overwritten below, so this copy is the one way left to free the value at the
    // end.
    const TQVLBLOBHandle own = TQVLTableData::GetBLOBValueHandle(t.Current.data(), t.BDef());
    // A handle of 0 without the null bit contradicts itself. Reading reports it as 10112 and
    // clearing as 10118, so the two callers can be told apart.
    TQVLTableData::SetBLOBValueHandle(t.Current.data(), t.BDef(), 0);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.InternalCreateBlobStream(&t.Cursor, false, 1, bomRead); }),
              10112);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.ClearBLOBFieldInRecordBuffer(t.Current.data(), 1); }),
              10118);
    // A handle the table does not hold is refused, never followed.
    TQVLTableData::SetBLOBValueHandle(t.Current.data(), t.BDef(), own + 1000);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.InternalCreateBlobStream(&t.Cursor, false, 1, bomRead); }),
              20093);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.ClearBLOBFieldInRecordBuffer(t.Current.data(), 1); }),
              20093);
    t.Data.FreeBLOBValue(own);
    // Freeing twice is refused with the same code as an unknown handle, and the count stays at 0
    // instead of going below it.
    EXPECT_EQ(NativeCodeOf([&] { t.Data.FreeBLOBValue(own); }), 20093);
    EXPECT_EQ(t.Data.GetBLOBValueCount(), 0);
    // With the null bit raised the bad handle in the slot no longer counts. The next call then
    // fails on the block size of 0, and the fixture's destructor finds no value to release.
    SetNullBit(t.Current.data(), 1, true);
    t.Fields->GetDef(1)->FBLOBBlockSize = 0;
    EXPECT_EQ(NativeCodeOf([&] { t.Data.InternalCreateBlobStream(&t.Cursor, false, 1, bomWrite); }),
              10420);
}

// A freed entry is handed out again under a new generation: a copy of the old slot (a record
// buffer read before the value was freed) is refused instead of reading or freeing the value
// that took its place, and an entry whose generations are used up is never handed out again.
TEST(RecordsBLOB, StaleHandleIsRefusedAfterReuse) {
    Table t;
    t.WriteBLOB("first row");
    // A byte copy of the record keeps the handle after the value behind it has been freed, as an
    // outdated record buffer would.
    std::vector<uint8_t> stale = t.Current;
    const TQVLBLOBHandle old = TQVLTableData::GetBLOBValueHandle(stale.data(), t.BDef());
    t.Data.FreeBLOBValue(old);
    // Freeing by handle cannot touch the record, so the slot is emptied by hand. Otherwise the
    // next write would meet a handle that is already gone.
    TQVLTableData::SetBLOBValueHandle(t.Current.data(), t.BDef(), 0);
    SetNullBit(t.Current.data(), 1, true);
    t.WriteBLOB("second row");
    const TQVLBLOBHandle reused = TQVLTableData::GetBLOBValueHandle(t.Current.data(), t.BDef());
    // Same entry, next generation; the slot's two spare bytes carry it.
    EXPECT_EQ(static_cast<uint32_t>(reused), static_cast<uint32_t>(old));
    EXPECT_NE(reused, old);
    // A handle holds the entry in its low 32 bits and the generation above them. Entry 3 in
    // generation 2 is 0x200000003, and the two bytes at offset 4 then read 2.
    EXPECT_EQ(LoadLE<uint16_t>(t.Current.data() + t.BDef().FMemoryOffset + 4),
              static_cast<uint16_t>(reused >> 32));
    EXPECT_EQ(t.ReadBLOB(), "second row");
    const std::vector<uint8_t> live = t.Current;
    // Copies into the existing vector instead of assigning a new one, so the cursor's pointer
    // stays valid. The live bytes are put back the same way below.
    std::copy(stale.begin(), stale.end(), t.Current.begin());
    EXPECT_EQ(NativeCodeOf([&] { t.Data.InternalCreateBlobStream(&t.Cursor, false, 1, bomRead); }),
              20093);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.FreeBLOBValue(old); }), 20093);
    std::copy(live.begin(), live.end(), t.Current.begin());
    EXPECT_EQ(t.ReadBLOB(), "second row");
    EXPECT_EQ(t.Data.GetBLOBValueCount(), 1);
    t.Data.FreeBLOBValue(reused);
    // The value was freed by handle just above; an empty slot keeps the fixture's destructor from
    // trying to free it again.
    TQVLTableData::SetBLOBValueHandle(t.Current.data(), t.BDef(), 0);
    SetNullBit(t.Current.data(), 1, true);

    // Each free moves the entry's generation on; the last one retires it.
    const uint32_t entry = static_cast<uint32_t>(old);
    TQVLBLOBHandle h = reused;
    // Registers and frees one block per turn, expecting the same entry with a generation one
    // higher each time. If reused has generation 2, the first turn must give 2 + 0 + 1 = 3. The
    // turn limit ends the loop should the generation never reach 0xFFFF.
    for (int32_t i = 0; i < 0x10000 && h >> 32 != 0xFFFF; ++i) {
        // The block passes to the table here and is freed only through its handle.
        h = t.Data.RegisterBLOBValue(static_cast<uint8_t*>(SharedMemoryManager().GetMem(16)));
        ASSERT_EQ(static_cast<uint32_t>(h), entry) << i;
        ASSERT_EQ(h >> 32, (reused >> 32) + static_cast<uint32_t>(i) + 1);
        t.Data.FreeBLOBValue(h);
    }
    EXPECT_EQ(h >> 32, 0xFFFFu);
    // The last turn freed generation 0xFFFF. Starting again from a low generation would make old
    // handles valid once more, so another entry must be used.
    h = t.Data.RegisterBLOBValue(static_cast<uint8_t*>(SharedMemoryManager().GetMem(16)));
    EXPECT_NE(static_cast<uint32_t>(h), entry);
    // Entry and generation take up 48 bits. Setting bit 48 on a handle that is still live must
    // make it invalid instead of being ignored.
    EXPECT_EQ(NativeCodeOf([&] { t.Data.BLOBValueBlock(h | TQVLBLOBHandle{1} << 48); }), 20093);
    t.Data.FreeBLOBValue(h);
}

TEST(RecordsSQL, UpdateVisibleRecordsChangesWhatTheCursorSees) {
    Table t;
    t.Fill({1, 2, 3, 4});
    // A must not be negative.
    t.Fields->GetDef(0)->FObjectID = 1;
    t.Fields->GetDef(1)->FObjectID = 2;
    t.Data.FConstraintManager = std::make_unique<TQVLBaseConstraintManager>(&t.Data);
    TQVLConstraintDefCheck* check = t.Data.FConstraintManager->GetConstraintDefs().AddCheck();
    check->SetName(u"A_MIN");
    // The check names its column by object id, which is why A was given id 1 above.
    check->FColumnObjectID = 1;
    check->FMinValue->SetAsInteger(0);
    t.Data.FConstraintManager->UpdateEmpty();
    t.Restrict([](int32_t a) { return a >= 3; });
    // Fixes the set at records 3 and 4. They are the two that the updates below may touch.
    t.Data.BuildVisibleRecords(&t.Cursor);

    TQVLVariant v;
    v.SetAsInteger(10);
    // The lower-case name finds field A, so the lookup ignores case.
    t.Data.UpdateVisibleRecords(&t.Cursor, {u"a"}, {&v}, false);
    EXPECT_EQ(t.Values(), (std::vector<int32_t>{1, 2, 10, 10}));
    EXPECT_EQ(t.Cursor.FEditRecordBuffer, nullptr);

    // The first refused record stops the update; the edit buffer is freed.
    v.SetAsInteger(-1);
    // Records 3 and 4 now hold 10 and are still visible. The value -1 is below the minimum of 0,
    // so the first of them is refused with 30029 and neither changes.
    EXPECT_EQ(NativeCodeOf([&] { t.Data.UpdateVisibleRecords(&t.Cursor, {u"A"}, {&v}, false); }),
              30029);
    EXPECT_EQ(t.Cursor.FEditRecordBuffer, nullptr);
    EXPECT_EQ(t.Values(), (std::vector<int32_t>{1, 2, 10, 10}));
}

TEST(RecordsSQL, UpdateVisibleRecordsRefusesBadArgumentsBeforeAnyChange) {
    Table t;
    t.Fill({1, 2});
    TQVLVariant v;
    v.SetAsInteger(5);
    // Names and values must pair up, and there must be at least one pair: two names with one value
    // and two empty lists give the same code.
    EXPECT_EQ(NativeCodeOf([&] {
                  t.Data.UpdateVisibleRecords(&t.Cursor, {u"A", u"B"}, {&v}, false);
              }),
              11448);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.UpdateVisibleRecords(&t.Cursor, {}, {}, false); }), 11448);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.UpdateVisibleRecords(&t.Cursor, {u"Z"}, {&v}, false); }),
              11447);
    // The record manager counts its changes, so 0 proves that the arguments were checked before
    // the first record was written.
    EXPECT_EQ(t.Records->Changes, 0);
    // Without constraints every record changes.
    t.Data.UpdateVisibleRecords(&t.Cursor, {u"A"}, {&v}, false);
    EXPECT_EQ(t.Values(), (std::vector<int32_t>{5, 5}));
}

TEST(RecordsSQL, DeleteVisibleRecords) {
    Table t;
    t.Fill({1, 2, 3, 4, 5});
    t.Restrict([](int32_t a) { return a % 2 == 0; });
    t.Data.BuildVisibleRecords(&t.Cursor);
    t.Data.DeleteVisibleRecords(&t.Cursor);
    EXPECT_EQ(t.Values(), (std::vector<int32_t>{1, 3, 5}));

    // Removes the filter and switches off the set built from it, so the cursor sees the whole
    // table and the delete empties it.
    t.Cursor.FSQLFilterExpression = nullptr;
    t.Bitmap.SetActive(false);
    t.Data.DeleteVisibleRecords(&t.Cursor);
    EXPECT_TRUE(t.Records->Images.empty());
}

TEST(RecordsNumbering, SetRecNoAndGetRecNo) {
    Table t;
    t.Data.SetRecNo(&t.Cursor, 3); // empty table: nothing
    EXPECT_TRUE(t.Cursor.FirstPosition);
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), -1);
    t.Fill({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), -1); // on BOF

    t.Data.SetRecNo(&t.Cursor, 100); // beyond the last: the last
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(6)));
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), 42); // the engine's own numbering

    // From here on positions count visible records. Records 3, 4, 5 and 6 have the numbers 1 to 4,
    // so number 2 is record 4, and 9 is brought down to the last one, record 6.
    t.Restrict([](int32_t a) { return a > 2; });
    EXPECT_EQ(t.Data.GetRecordCount(&t.Cursor, true), 4);
    t.Data.SetRecNo(&t.Cursor, 2);
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(4)));
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), 2);
    t.Data.SetRecNo(&t.Cursor, 9);
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(6)));
}

TEST(RecordsNumbering, IndexOrderAndFindKey) {
    Table t;
    t.Fill({50, 10, 40, 20, 30});
    // Must follow Fill, as IndexA enters the records that exist at that moment.
    t.Cursor.FIndexID = t.IndexA();
    t.Data.SetRecNo(&t.Cursor, 2); // 10 20 30 40 50: the second is 20, record 4
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(4)));
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), 2);
    // Record 1 holds 50, the largest key, so its position in the index is 5 although its id comes
    // first.
    t.Cursor.CurrentRecordID = RecordID(1);
    EXPECT_EQ(t.Data.GetRecNo(&t.Cursor), 5);

    std::vector<uint8_t> key = t.Image(40);
    // The key is passed as a whole record image, of which only the first field counts because of
    // the field count of 1.
    t.Cursor.FKeyBuffer = key.data();
    t.Cursor.FKeyFieldCount = 1;
    ASSERT_TRUE(t.Data.FindKey(&t.Cursor, scEqual));
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(3)));
    std::vector<uint8_t> missing = t.Image(35);
    t.Cursor.FKeyBuffer = missing.data();
    // 35 falls between 30 and 40. An equality search does not settle for a neighbour, and the
    // cursor stays on record 3.
    EXPECT_FALSE(t.Data.FindKey(&t.Cursor, scEqual));
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(3)));
    // The key vectors are destroyed before the table, so the cursor must not keep a pointer to
    // one.
    t.Cursor.FKeyBuffer = nullptr;
}

TEST(RecordsSQL, ViewWithCheckOptionRefusesRecordsThatLeaveIt) {
    Table t;
    t.Fill({1, 5});
    t.Restrict([](int32_t a) { return a >= 3; });
    t.Cursor.FIsView = t.Cursor.FIsViewWithCheckOption = true;
    t.Data.BuildVisibleRecords(&t.Cursor);
    TQVLVariant v;
    v.SetAsInteger(4);
    // Record 2 is the one visible record. The value 4 keeps it inside A >= 3 and is accepted; 2
    // would take it out of the view, so that update raises 12608 and the record keeps 4.
    t.Data.UpdateVisibleRecords(&t.Cursor, {u"A"}, {&v}, false);
    v.SetAsInteger(2);
    EXPECT_EQ(NativeCodeOf([&] { t.Data.UpdateVisibleRecords(&t.Cursor, {u"A"}, {&v}, false); }),
              12608);
    EXPECT_EQ(t.Values(), (std::vector<int32_t>{1, 4}));
}

TEST(RecordsTable, CheckCannotOpenExclusive) {
    Table t;
    StubSession same{1}, other{2};
    RecordsCursor a, b;
    a.FSession = &same;
    b.FSession = &other;
    // Cursor a has a session object of its own with the same id, 1, so the check has to compare
    // ids and not addresses.
    t.Data.FCursorList = {&a};
    t.Cursor.FExclusive = true;
    EXPECT_FALSE(t.Data.CheckCannotOpenExclusive(&t.Cursor));
    t.Data.FCursorList.push_back(&b);
    EXPECT_TRUE(t.Data.CheckCannotOpenExclusive(&t.Cursor));
    // Without a wish for exclusive access, the cursor of session 2 is no obstacle.
    t.Cursor.FExclusive = false;
    EXPECT_FALSE(t.Data.CheckCannotOpenExclusive(&t.Cursor));
    // The list points to the local cursors, which are destroyed before the table.
    t.Data.FCursorList.clear();
}

TEST(RecordsTable, PageAccessGoesThroughTheCache) {
    Table t;
    TQVLPageHandle page = t.Data.AddPage(1, dbstIndex, 1, false);
    ASSERT_NE(page.Get(), nullptr);
    // Release takes the page out of the handle, so it goes back once, through PutPage, and not a
    // second time when the handle ends.
    t.Data.PutPage(page.Release());
    // A cancel names its session: another session's pending page stays.
    t.Data.CancelChanges(2);
    EXPECT_EQ(t.Data.FCache->GetActiveSessionID(), 1);
    t.Data.CancelChanges(1);
    // The cancel by the owning session ends its hold on the cache; -1 stands for no active
    // session.
    EXPECT_EQ(t.Data.FCache->GetActiveSessionID(), -1);
    // A cancel without a cache is treated as a programming error and raises, instead of passing
    // silently.
    t.Data.FCache.reset();
    EXPECT_THROW(t.Data.CancelChanges(1), EAssertionFailed);
}

} // namespace
} // namespace qvl
