/*
 * Exercises in-memory "TEMP" tables through real local cursors, from creation and insertion to
 * emptying, saving, loading and release. A fixture connects one session and owns the cursors it
 * hands out; its helpers insert rows, scan them back as strings and turn a table into bytes or
 * bytes into a table. Tests compare those strings or bytes with values worked out on their own, or
 * compare native error codes. A table lives as long as some cursor has it open, so the tests count
 * the database's tables before and after to show that nothing stays behind. The order of closing
 * matters throughout: cursors let go of tables and buffers before the session disconnects.
 */
#include "engines/temporary/temporary_table_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/temporary_stream.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/temporary/temporary_database_data.h"
#include "engines/temporary/temporary_record_manager.h"
#include "platform/endian.h"
#include "platform/text.h"
#include "storage/schema/record_buffer.h"
#include "tests/core/catch_native.h"
#include "tests/engines/temporary/memory_headroom.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::ScopedMemoryHeadroom;

// Field numbers, in the same order as the columns that Fields adds. B comes last, so leaving the
// BLOB out does not shift the others.
enum { K, V, S, B };

// Fields K (Integer), V (Integer), S (String 20) and, with Blob, B (BLOB stored plainly).
std::unique_ptr<TQVLFieldDefs> Fields(bool Blob = true, int32_t StringSize = 20,
                                      TQVLCompressionAlgorithm Compression = acaNone) {
    auto fields = std::make_unique<TQVLFieldDefs>();
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0},
                   {u"V", aftInteger, 0},
                   {u"S", aftString, StringSize},
                   {u"B", aftBlob, 0}};
    // Stopping at 3 drops only B. K, V and S keep the numbers 0 to 2 in both kinds of table.
    for (int32_t i = 0; i < (Blob ? 4 : 3); ++i) {
        TQVLFieldDef* def = fields->AddCreated();
        def->SetName(columns[i].Name);
        def->SetFieldDefDataType(columns[i].Type, columns[i].Size);
        if (columns[i].Type == aftBlob) {
            // A small block makes values of a few thousand bytes span several blocks: 2501 bytes
            // take three.
            def->FBLOBBlockSize = 1000;
            def->FBLOBCompressionAlgorithm = Compression;
            def->FBLOBCompressionMode = 6;
        }
    }
    return fields;
}

// Copies the whole stream whatever its position, so the result outlives the stream.
std::vector<uint8_t> Bytes(TQVLMemoryStream& S) {
    return {S.GetMemory(), S.GetMemory() + S.GetSize()};
}

// A session on "TEMP"; its cursors come from the session.
struct TempWorld : ::testing::Test {
    TQVLLocalSession Session;
    TQVLTemporaryDatabaseData* Db = nullptr;
    // The vector holds pointers, so the references given out by NewCursor stay valid while it
    // grows. A cursor stays here after its table is closed, until TearDown or an explicit pop.
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;

    void SetUp() override {
        StartEngines();
        // Set before connecting, since the database data is fetched right after the connection and
        // has to be of the temporary kind. For another kind the cast gives null, and the failed
        // assertion keeps the test body from running.
        Session.FTemporary = true;
        Session.SetConnected(true);
        Db = dynamic_cast<TQVLTemporaryDatabaseData*>(Session.GetDatabaseData());
        ASSERT_NE(Db, nullptr);
    }
    void TearDown() override {
        // Cursors came from the session and may still have tables open, so they are released and
        // destroyed while it is connected.
        for (auto& c : Cursors)
            Release(*c);
        Cursors.clear();
        Session.SetConnected(false);
    }
    // Can run twice on one cursor: the buffer pointers are cleared after they are freed, so a
    // second run skips them. Tests that release a cursor themselves rely on this, because TearDown
    // releases it again.
    static void Release(TQVLLocalCursor& C) {
        C.CloseTable();
        if (C.FCurrentRecordBuffer != nullptr) C.FreeRecordBuffer(C.FCurrentRecordBuffer);
        if (C.FEditRecordBuffer != nullptr) C.FreeRecordBuffer(C.FEditRecordBuffer);
        C.FCurrentRecordBuffer = C.FEditRecordBuffer = nullptr;
    }
    // Reads the size under the database's thread lock, as the list is shared by the session's
    // cursors.
    size_t TableCount() {
        Db->LockThreadSync(false);
        const size_t n = Db->GetTableDataList().size();
        Db->UnlockThreadSync();
        return n;
    }
    TQVLLocalCursor& NewCursor() {
        // Ownership moves from made to Cursors. The cast only gives another view of the same
        // object, so made has to let go before the vector takes it, or the cursor would be deleted
        // twice.
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(u"", false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(made.get());
        EXPECT_NE(local, nullptr);
        (void)made.release();
        Cursors.emplace_back(local);
        return *local;
    }
    static void Open(TQVLLocalCursor& C) {
        C.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        // The two buffers are allocated as a pair, once per cursor, so testing one is enough. They
        // belong to the cursor's user and are freed in Release.
        if (C.FCurrentRecordBuffer == nullptr) {
            C.FCurrentRecordBuffer = C.AllocateRecordBuffer();
            C.FEditRecordBuffer = C.AllocateRecordBuffer();
        }
    }
    // A new temporary table, open.
    TQVLLocalCursor& NewTable(bool Blob = true, TQVLIndexDefs* Indexes = nullptr,
                              int32_t StringSize = 20,
                              TQVLCompressionAlgorithm Compression = acaNone) {
        TQVLLocalCursor& c = NewCursor();
        // The field definitions are a temporary object that dies at the end of this statement.
        // Open then passes no definitions and relies on what the table itself keeps.
        c.CreateTable(Fields(Blob, StringSize, Compression).get(), Indexes, nullptr);
        Open(c);
        return c;
    }
    // The cast is unchecked, so the cursor must be on a table of this fixture's temporary
    // database.
    TQVLTemporaryTableData& Table(TQVLLocalCursor& C) {
        return *static_cast<TQVLTemporaryTableData*>(C.GetTableData());
    }
    static void SetInt(TQVLLocalCursor& C, int32_t No, int32_t Value) {
        TQVLVariant v;
        v.SetAsInteger(Value);
        C.SetFieldValue(v, No, true);
    }
    static int32_t GetInt(TQVLLocalCursor& C, int32_t No) {
        TQVLVariant v;
        C.GetFieldValue(v, No, true, true);
        return v.GetAsInteger();
    }
    // Writes one value into B of the record being built, between InternalInitRecord and
    // InternalPost. The stream belongs to the cursor: it is ended by field number and its pointer
    // is not used after that. Empty text writes nothing, which leaves the field NULL.
    static void WriteBLOB(TQVLLocalCursor& C, bool ToInsert, const std::string& Text) {
        TQVLStream* s = C.InternalCreateBlobStream(ToInsert, B, bomWrite);
        if (!Text.empty()) s->WriteBuffer(Text.data(), static_cast<int32_t>(Text.size()));
        C.InternalCloseBLOB(B);
    }
    // Reads B of the row in the current record buffer, so a row must have been fetched first. NULL
    // is told by the record's null bit, not by the stored offset, because 0 is a valid offset: the
    // first entry of the store lies there.
    static std::string ReadBLOB(TQVLLocalCursor& C) {
        if (IsNullBitSet(C.FCurrentRecordBuffer, B)) return "<null>";
        TQVLStream* s = C.InternalCreateBlobStream(false, B, bomRead);
        std::string text(static_cast<size_t>(s->GetSize()), '\0');
        if (!text.empty()) s->ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
        C.InternalCloseBLOB(B);
        return text;
    }
    // Builds the row in the current record buffer and posts it, so the row that was there is
    // overwritten. S is left unset, and without a Blob so is B, which Scan then shows as "<null>".
    static void Insert(TQVLLocalCursor& C, int32_t Key, const std::string* Blob = nullptr) {
        C.InternalInitRecord(C.FCurrentRecordBuffer, true);
        SetInt(C, K, Key);
        SetInt(C, V, Key * 10);
        if (Blob != nullptr) WriteBLOB(C, true, *Blob);
        C.InternalPost(true);
        ASSERT_EQ(C.FErrorCode, 0) << WideToUtf8(C.FErrorMessage);
    }
    // Every row's key (and BLOB text when the table has one), in order.
    static std::vector<std::string> Scan(TQVLLocalCursor& C) {
        std::vector<std::string> rows;
        // Puts the cursor ahead of the first row, so the first grmNext gives row one wherever the
        // cursor stood. The order is that of the chosen index, or of insertion when none is
        // chosen. After the loop the last row is still in the current buffer, and one test reads
        // its BLOB offset from there.
        C.FirstPosition = true;
        C.LastPosition = false;
        while (C.GetRecordBuffer(grmNext) == grrOK) {
            std::string row = std::to_string(GetInt(C, K));
            // B is 3: a table with the BLOB has 4 fields and passes, one without has 3 and does
            // not.
            if (C.FFieldDefs.Count() > B) row += ":" + ReadBLOB(C);
            rows.push_back(row);
        }
        return rows;
    }
    static std::vector<uint8_t> Save(TQVLLocalCursor& C) {
        TQVLMemoryStream stream;
        C.SaveTableToStream(stream, acaZLIB, 5, 0, true, true);
        // The position must end at the stream's end, so the bytes returned are all that was
        // written and nothing lies beyond them.
        EXPECT_EQ(stream.GetPosition(), stream.GetSize());
        return Bytes(stream);
    }
    // Loads Bytes into a new cursor of "TEMP" and opens it; the native code of a failure.
    int32_t Load(const std::vector<uint8_t>& Data, TQVLLocalCursor*& Loaded) {
        TQVLMemoryStream stream;
        if (!Data.empty()) stream.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
        // Writing left the position at the end; loading starts from the first byte.
        stream.SetPosition(0);
        TQVLLocalCursor& c = NewCursor();
        // Handed out before anything can throw, so the caller can release the cursor after a
        // failed load too.
        Loaded = &c;
        // Opening is part of the attempt, so a failure there gives its code as well. Only
        // EQVLException becomes a code; another exception escapes and fails the test. 0 means
        // loaded and open.
        try {
            c.LoadTableFromStream(stream);
            Open(c);
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    }
};

TEST_F(TempWorld, TablesGetOwnNamesAndGoWithTheirLastCursor) {
    EXPECT_EQ(Session.GetSessionID(), 0);
    // Counts are compared with this start value, so the test does not depend on the database being
    // empty.
    const size_t before = TableCount();
    TQVLLocalCursor& a = NewTable();
    TQVLLocalCursor& b = NewTable();
    const WideString nameA = a.FTableName;
    // rfind with position 0 looks only at the start, so 0 means the name begins with this prefix.
    EXPECT_EQ(nameA.rfind(u"TEMPORARY_TABLE_", 0), 0u) << WideToUtf8(nameA);
    EXPECT_NE(nameA, b.FTableName);
    EXPECT_TRUE(a.IsTemporaryTable());
    EXPECT_EQ(TableCount(), before + 2);
    // A second cursor on the same table keeps it when the first closes.
    TQVLLocalCursor& a2 = NewCursor();
    // Naming an existing table before opening attaches the cursor to it instead of creating one.
    // The row inserted through the first cursor is then seen through this one.
    a2.FTableName = nameA;
    Open(a2);
    Insert(a, 1);
    a.CloseTable();
    EXPECT_TRUE(Session.TableExists(nameA));
    EXPECT_EQ(Scan(a2), std::vector<std::string>{"1:<null>"});
    a2.CloseTable();
    EXPECT_FALSE(Session.TableExists(nameA));
    EXPECT_EQ(TableCount(), before + 1);
    b.CloseTable();
    EXPECT_EQ(TableCount(), before);
}

TEST_F(TempWorld, RecordsAreNumberedInInsertionOrder) {
    TQVLLocalCursor& c = NewTable(false);
    for (int32_t k = 100; k < 106; ++k)
        Insert(c, k);
    TQVLTemporaryTableData& t = Table(c);
    c.FirstPosition = true;
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
    EXPECT_EQ(TemporaryRecordNumber(c.CurrentRecordID), 0);
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
    EXPECT_EQ(TemporaryRecordNumber(c.CurrentRecordID), 1);
    // Record ids count from 0 and record numbers from 1, so id 4 is record number 5.
    c.CurrentRecordID = TemporaryRecordID(4);
    EXPECT_EQ(t.InternalGetRecNo(&c), 5);
    // Record numbers outside the six rows are pulled to the nearest end: 0 and -3 give id 0, while
    // 7 and 2^50 give id 5. Within range the id is the number less one, as 2 gives 1.
    const struct {
        int64_t RecNo, Id;
    } numbers[] = {{0, 0}, {1, 0}, {2, 1}, {6, 5}, {7, 5}, {int64_t{1} << 50, 5}, {-3, 0}};
    for (const auto& n : numbers) {
        t.InternalSetRecNo(&c, n.RecNo);
        EXPECT_EQ(TemporaryRecordNumber(c.CurrentRecordID), n.Id) << n.RecNo;
    }
    // Record number 3 is id 2, the third key from 100, so K is 102.
    c.SetRecNo(3);
    ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
    EXPECT_EQ(GetInt(c, K), 102);
    EXPECT_EQ(c.GetRecNo(), 3);
    // Needs all 64 bits: the low 32 bits of 2^32 are 0, so a narrower comparison would put it
    // below 5. The bitmap number below is checked the same way, as 2^32 + 3 would shrink to 3.
    EXPECT_EQ(t.CompareRecordID(TemporaryRecordID(int64_t{1} << 32), TemporaryRecordID(5)), 1);
    EXPECT_EQ(t.CompareRecordID(TemporaryRecordID(5), TemporaryRecordID(5)), 0);
    EXPECT_EQ(t.GetBitmapRecNoByRecordID(TemporaryRecordID((int64_t{1} << 32) + 3)),
              (int64_t{1} << 32) + 3);
}

TEST_F(TempWorld, EditsAreRefused) {
    TQVLLocalCursor& c = NewTable();
    Insert(c, 1);
    TQVLTemporaryTableData& t = Table(c);
    c.FirstPosition = true;
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
    // The table refuses by returning false. Through the cursor the refusal shows in one of two
    // ways: DeleteVisibleRecords throws, while InternalEdit, InternalDelete and InternalCancel
    // leave a negative number in FErrorCode.
    EXPECT_FALSE(t.UpdateRecord(&c));
    EXPECT_FALSE(t.DeleteRecord(&c));
    EXPECT_EQ(NativeCodeOf([&] { c.DeleteVisibleRecords(); }), 11301);
    c.InternalEdit();
    EXPECT_EQ(c.FErrorCode, -9);
    c.InternalDelete();
    EXPECT_EQ(c.FErrorCode, -10);
    c.InternalCancel(false);
    EXPECT_EQ(c.FErrorCode, -11);
    EXPECT_EQ(c.GetRecordCount(), 1);

    // Missing field definitions and an empty list of them give the same code.
    EXPECT_EQ(NativeCodeOf([&] { t.CreateTable(&c, nullptr, nullptr, nullptr); }), 10132);
    TQVLFieldDefs none;
    TQVLLocalCursor& empty = NewCursor();
    const size_t before = TableCount();
    EXPECT_EQ(NativeCodeOf([&] { empty.CreateTable(&none, nullptr, nullptr); }), 10132);
    TQVLConstraintDefs constraints;
    // The foreign key names a field that exists, so the refusal is not about an unknown column.
    TQVLConstraintDefForeignKey* fk = constraints.AddFK();
    fk->SetName(u"FK1");
    fk->Columns = {{u"K", 0}};
    TQVLLocalCursor& keyed = NewCursor();
    EXPECT_EQ(NativeCodeOf([&] { keyed.CreateTable(Fields().get(), nullptr, &constraints); }),
              11426);
    // The failed creations leave no table behind.
    EXPECT_EQ(TableCount(), before);
}

TEST_F(TempWorld, BLOBValuesAreAppendedToTheStore) {
    TQVLLocalCursor& c = NewTable();
    const std::string first = "first value";
    Insert(c, 1, &first);
    TQVLTemporaryTableData& t = Table(c);
    // An entry is a fixed head followed by the value, here 11 bytes of "first value".
    const int64_t oneEntry = TemporaryBLOBEntryHeadSize + static_cast<int64_t>(first.size());
    EXPECT_EQ(t.GetBLOBFile()->GetSize(), oneEntry);
    // Written twice on one insert: two more entries, and the record points at the last.
    c.InternalInitRecord(c.FCurrentRecordBuffer, true);
    SetInt(c, K, 2);
    WriteBLOB(c, true, "aa");
    WriteBLOB(c, true, "bbb");
    c.InternalPost(true);
    ASSERT_EQ(c.FErrorCode, 0);
    // The abandoned "aa" keeps its place: two heads and 2 + 3 bytes were added.
    EXPECT_EQ(t.GetBLOBFile()->GetSize(), oneEntry + 2 * TemporaryBLOBEntryHeadSize + 5);
    EXPECT_EQ(Scan(c), (std::vector<std::string>{"1:first value", "2:bbb"}));
    // The scan left row 2 in the current buffer. Its field holds where the entry's head starts:
    // "aa" begins at oneEntry and takes a head and 2 bytes, and "bbb" comes right after.
    const int64_t offset =
        LoadLE<int64_t>(c.FCurrentRecordBuffer + c.FFieldDefs.GetDef(B)->FMemoryOffset);
    EXPECT_EQ(offset, oneEntry + TemporaryBLOBEntryHeadSize + 2);
    // An empty value makes the field NULL and adds nothing.
    const std::string empty;
    Insert(c, 3, &empty);
    EXPECT_EQ(Scan(c).back(), "3:<null>");
    EXPECT_EQ(t.GetBLOBFile()->GetSize(), oneEntry + 2 * TemporaryBLOBEntryHeadSize + 5);
}

TEST_F(TempWorld, OpenTableEmptiesInPlaceAndFillsAgain) {
    TQVLIndexDefs indexes;
    TQVLIndexDef* ik = indexes.AddCreated();
    ik->SetName(u"IK");
    ik->SetColumnCount(1);
    ik->GetIndexColumn(0).SetFieldName(u"K");
    TQVLLocalCursor& c = NewTable(true, &indexes);
    const WideString name = c.FTableName;
    TQVLTemporaryTableData& t = Table(c);
    c.SetIndexName(u"IK");
    // Rounds of different sizes and keys: a later round must see nothing of an earlier one, in
    // the index, the records or the BLOB store.
    for (int32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Sizes go 300, 7, 300, 7, so the table is refilled both with fewer rows than before and
        // with more.
        const int32_t count = round % 2 == 0 ? 300 : 7;
        std::vector<int32_t> keys;
        for (int32_t i = 0; i < count; ++i) {
            // 7919 and 1000 share no factor, so the keys of a round are all different and arrive
            // out of order: round 0 starts 0, 919, 838 and round 1 starts 31, 950, 869. The round
            // number in the text would give away a value left from an earlier round.
            const int32_t key = (i * 7919 + round * 31) % 1000;
            const std::string text = "r" + std::to_string(round) + "k" + std::to_string(key);
            Insert(c, key, &text);
            keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> expected;
        for (int32_t key : keys)
            expected.push_back(std::to_string(key) + ":r" + std::to_string(round) + "k" +
                               std::to_string(key));
        EXPECT_EQ(Scan(c), expected);
        EXPECT_EQ(c.GetRecordCount(), count);

        // Emptied with a read stream open and the cursor on a record.
        c.FirstPosition = true;
        ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
        // Left open on purpose: emptying has to end the stream itself, which the empty stream list
        // shows below.
        c.InternalCreateBlobStream(false, B, bomRead);
        // Kept to show that emptying changes the table's state value, although the cursor stays
        // open on the same table.
        const uint32_t state = t.FTableState.TableState;
        c.EmptyTable();
        EXPECT_TRUE(c.FIsOpen);
        EXPECT_EQ(c.FTableName, name);
        EXPECT_TRUE(c.GetBLOBStreams().empty());
        const uint32_t stateAfter = t.FTableState.TableState; // a packed field: copied
        EXPECT_NE(stateAfter, state);
        EXPECT_EQ(c.GetRecordCount(), 0);
        EXPECT_EQ(t.GetBLOBFile()->GetSize(), 0);
        EXPECT_TRUE(Scan(c).empty());
    }
    EXPECT_TRUE(Session.TableExists(name));
    c.CloseTable();
    EXPECT_FALSE(Session.TableExists(name));
}

// An index over the BLOB field orders by the values' bytes (NULL first), not by where they
// lie in the store: values longer than a block that share long prefixes, compressed; after the
// table is emptied new values of the same sizes take the same offsets; a loaded copy orders its
// own store.
TEST_F(TempWorld, BLOBIndexOrdersByContent) {
    TQVLIndexDefs indexes;
    TQVLIndexDef* ib = indexes.AddCreated();
    ib->SetName(u"IB");
    ib->SetColumnCount(1);
    ib->GetIndexColumn(0).SetFieldName(u"B");
    TQVLLocalCursor& c = NewTable(true, &indexes, 20, acaZLIB);
    c.SetIndexName(u"IB");
    // Two and a half blocks of equal bytes put the deciding letter in the third block, so
    // comparing only the first blocks would find all values equal.
    const std::string prefix(2500, 'p');
    std::vector<std::string> expected;
    for (int32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Key 26 gets no value and is inserted last, yet must come first.
        expected = {std::to_string(26) + ":<null>"};
        std::vector<std::pair<std::string, int32_t>> rows;
        for (int32_t i = 0; i < 26; ++i) {
            // 7 and 26 share no factor, so each letter occurs once and the insertion order differs
            // from the sorted one: 0, 7, 14, 21, 2. The second round mirrors the letters, so key 0
            // moves from first ('a') to last ('z').
            const int32_t letter = (i * 7) % 26;
            const std::string text =
                prefix + static_cast<char>(round == 0 ? 'a' + letter : 'z' - letter);
            Insert(c, i, &text);
            rows.push_back({text, i});
        }
        Insert(c, 26);
        std::sort(rows.begin(), rows.end());
        for (const auto& [text, key] : rows) expected.push_back(std::to_string(key) + ":" + text);
        EXPECT_EQ(Scan(c), expected);
        c.EmptyTable();
    }
    // Repeats the second round's rows, since the loop ended by emptying the table. The expected
    // list of that round therefore still holds for the loaded copy.
    for (int32_t i = 0; i < 26; ++i) {
        const std::string text = prefix + static_cast<char>('z' - (i * 7) % 26);
        Insert(c, i, &text);
    }
    Insert(c, 26);
    TQVLLocalCursor* loaded = nullptr;
    ASSERT_EQ(Load(Save(c), loaded), 0);
    loaded->SetIndexName(u"IB");
    EXPECT_EQ(Scan(*loaded), expected);
}

TEST_F(TempWorld, EmptyingIsRefusedWhileAnotherCursorHasTheTable) {
    TQVLLocalCursor& a = NewTable(false);
    Insert(a, 1);
    Insert(a, 2);
    TQVLLocalCursor& other = NewCursor();
    other.FTableName = a.FTableName;
    Open(other);
    // Neither the cursor that has it open with another nor a closed one empties it.
    EXPECT_EQ(NativeCodeOf([&] { a.EmptyTable(); }), 50760);
    EXPECT_TRUE(a.FIsOpen);
    TQVLLocalCursor& closed = NewCursor();
    closed.FTableName = a.FTableName;
    EXPECT_EQ(NativeCodeOf([&] { closed.EmptyTable(); }), 10072);
    // A refused call must leave the rows in place for both cursors.
    EXPECT_EQ(Scan(a), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Scan(other), (std::vector<std::string>{"1", "2"}));
    // Alone again, it empties the table.
    other.CloseTable();
    a.EmptyTable();
    EXPECT_TRUE(Scan(a).empty());
    Insert(a, 3);
    EXPECT_EQ(Scan(a), std::vector<std::string>{"3"});
}

TEST_F(TempWorld, SavedTablesLoadWithTheSameRecordsAndBLOBs) {
    TQVLIndexDefs indexes;
    TQVLIndexDef* ik = indexes.AddCreated();
    ik->SetName(u"IK");
    ik->SetColumnCount(1);
    ik->GetIndexColumn(0).SetFieldName(u"K");
    for (TQVLCompressionAlgorithm compression : {acaNone, acaZLIB}) {
        SCOPED_TRACE(static_cast<int>(compression));
        TQVLLocalCursor& c = NewTable(true, &indexes, 20, compression);
        std::vector<std::string> expected;
        for (int32_t k = 0; k < 30; ++k) {
            // Values of several blocks of 1000 bytes among them.
            const std::string text(static_cast<size_t>(k * 137), static_cast<char>('a' + k % 26));
            // Keys fall from 30 to 1 and IK is not chosen, so the scan shows insertion order; a
            // load that sorted by key would be noticed. Every third row is NULL. The longest
            // value, at k = 29, has 3973 bytes and spans four blocks.
            Insert(c, 30 - k, k % 3 == 0 ? nullptr : &text);
            expected.push_back(std::to_string(30 - k) + ":" + (k % 3 == 0 ? "<null>" : text));
        }
        const std::vector<uint8_t> saved = Save(c);
        TQVLLocalCursor* loaded = nullptr;
        ASSERT_EQ(Load(saved, loaded), 0);
        EXPECT_NE(loaded->FTableName, c.FTableName);
        EXPECT_EQ(loaded->FTableName.rfind(u"TEMPORARY_TABLE_", 0), 0u);
        EXPECT_EQ(Scan(*loaded), expected);
        EXPECT_EQ(loaded->FIndexDefs.Count(), 1);
        // Saving the copy gives the same bytes although its table name differs, so the generated
        // name does not reach the stream.
        EXPECT_EQ(Save(*loaded), saved);
    }

    // Without BLOB fields the stream ends with BLOBSize 0.
    TQVLLocalCursor& plain = NewTable(false);
    Insert(plain, 7);
    const std::vector<uint8_t> bytes = Save(plain);
    EXPECT_EQ(LoadLE<int64_t>(bytes.data() + bytes.size() - 8), 0);
}

TEST_F(TempWorld, SpilledRecordsSaveAndLoadInOrder) {
    // The string size of 200 makes records large enough for a block of 1000 to exceed the slack.
    // The assertion below checks this, as otherwise a second block could fit and nothing would
    // spill.
    TQVLLocalCursor& c = NewTable(true, nullptr, 200);
    TQVLTemporaryRecordManager& records = *Table(c).GetTemporaryRecordManager();
    const int64_t block = int64_t{1000} * records.GetRecordBufferSize();
    // Room for one block, the spill file's cache and some slack; not for a second block.
    const int64_t slack = TempFileBlockSize + 65536;
    ASSERT_GT(block, slack);
    {
        // The limit covers only the inserts and ends with this scope; scanning, saving and loading
        // run without it. The first 1000 records stay in memory and the other 1500 go to the file.
        ScopedMemoryHeadroom headroom(block + slack);
        for (int32_t k = 0; k < 2500; ++k)
            Insert(c, k);
    }
    EXPECT_EQ(records.GetCachedRecordCount(), 1000);
    EXPECT_EQ(records.GetTempPageRecordCount(), 1500);
    ASSERT_NE(records.GetTempPageFile(), nullptr);
    std::vector<std::string> expected;
    for (int32_t k = 0; k < 2500; ++k)
        expected.push_back(std::to_string(k) + ":<null>");
    EXPECT_EQ(Scan(c), expected);
    TQVLLocalCursor* loaded = nullptr;
    ASSERT_EQ(Load(Save(c), loaded), 0);
    EXPECT_EQ(Scan(*loaded), expected);
    // The name is copied first: records refers into the table and must not be used once the last
    // cursor has closed.
    const WideString file = records.GetTempPageFile()->GetFileName();
    EXPECT_TRUE(IsWideFileExists(file.c_str()));
    c.CloseTable(); // the last cursor: the table and its file go
    EXPECT_FALSE(IsWideFileExists(file.c_str()));
}

// The stream's layout checked from outside: the record-manager block, the records and the
// BLOB store's first entry.
TEST_F(TempWorld, StreamLayoutMatchesAnIndependentReader) {
    TQVLLocalCursor& c = NewTable();
    const std::string text = "hello, temporary world";
    for (int32_t k = 0; k < 12; ++k)
        Insert(c, k, k == 0 ? &text : nullptr);
    TQVLTemporaryTableData& t = Table(c);
    // The saved field and index parts come first in the stream. Their length tells the reader
    // where the record-manager block starts.
    TQVLMemoryStream prefix;
    t.GetFieldManager()->SaveToStream(prefix);
    t.GetIndexManager()->SaveToStream(prefix);
    const std::vector<uint8_t> bytes = Save(c);
    const std::string path = ::testing::TempDir() + "temporary_table.stream";
    // The unnamed stream object is destroyed at the end of the statement, which flushes and closes
    // the file before the script opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_temporary_table.py";
    // The quotes keep the text, with its comma and spaces, one argument, so it must not contain a
    // single quote itself.
    const std::string command =
        "python3 " + script + " " + path + " " + std::to_string(prefix.GetSize()) + " " +
        std::to_string(t.GetRecordBufferSize()) + " 12 " +
        std::to_string(c.FFieldDefs.GetDef(K)->FMemoryOffset) + " '" + text + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::remove(path.c_str());
}

// Hostile temporary table streams, made by patching a saved one: each gives its clean code,
// allocates nothing large, and leaves no table behind.
TEST_F(TempWorld, HostileStreamsGiveTheirCodes) {
    TQVLLocalCursor& c = NewTable();
    const std::string text = "value";
    Insert(c, 1, &text);
    Insert(c, 2);
    TQVLTemporaryTableData& t = Table(c);
    TQVLMemoryStream prefix;
    t.GetFieldManager()->SaveToStream(prefix);
    t.GetIndexManager()->SaveToStream(prefix);
    const size_t block = static_cast<size_t>(prefix.GetSize());
    const size_t recordSize = static_cast<size_t>(t.GetRecordBufferSize());
    // The record-manager block takes 24 bytes: RecordBufferSize at 0, RecordCount in eight bytes
    // at 4, two fields at 12 and 16, and AllocRecordsBy at 20. The two records follow, then the
    // eight bytes of BLOBSize and the store.
    const size_t records = block + 24;
    const size_t blobSize = records + 2 * recordSize;
    const size_t blobOffset = static_cast<size_t>(c.FFieldDefs.GetDef(B)->FMemoryOffset);
    const std::vector<uint8_t> good = Save(c);
    // Checks the offsets worked out above against a real stream; if the layout changed, the
    // patches below would hit other fields.
    ASSERT_EQ(good.size(), blobSize + 8 + TemporaryBLOBEntryHeadSize + text.size());

    // A BLOB field of block size 0, saved as such.
    TQVLFieldDef* def = t.GetFieldManager()->GetFieldDefs().GetDef(B);
    // Changed in the live table only for this one save, then put back.
    def->FBLOBBlockSize = 0;
    const std::vector<uint8_t> zeroBlock = Save(c);
    def->FBLOBBlockSize = 1000;
    // A table without BLOB fields whose stream carries a store.
    TQVLLocalCursor& plain = NewTable(false);
    Insert(plain, 1);
    std::vector<uint8_t> storeWithoutFields = Save(plain);
    // The size of 4 and the four bytes added agree with each other, so only the lack of a BLOB
    // field is left to object to.
    StoreLE<int64_t>(storeWithoutFields.data() + storeWithoutFields.size() - 8, 4);
    storeWithoutFields.insert(storeWithoutFields.end(), 4, 0);

    // The type of Value decides how many bytes are overwritten, which is why the cases spell out
    // int32_t or int64_t. Each call patches a fresh copy of the good stream.
    auto patched = [&](size_t Offset, auto Value) {
        std::vector<uint8_t> b = good;
        StoreLE(b.data() + Offset, Value);
        return b;
    };
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
        // Sizes and counts are checked on loading, but an entry's place and length only when the
        // value is read; such cases load with 0 and fail with ReadCode. With offset 8, three bytes
        // too few remain for a head, and a CompressedSize of 6 is one more than the 5 bytes of
        // "value".
        int32_t LoadCode, ReadCode;
    } cases[] = {
        {"AllocRecordsBy 0", patched(block + 20, int32_t{0}), 11224, 0},
        {"RecordBufferSize off by one", patched(block, static_cast<int32_t>(recordSize + 1)), 11217,
         0},
        {"RecordCount of 2^40", patched(block + 4, int64_t{1} << 40), 11221, 0},
        {"BLOBSize larger than the rest", patched(blobSize, int64_t{1000}), 11195, 0},
        {"negative BLOBSize", patched(blobSize, int64_t{-1}), 11195, 0},
        {"BLOB offset past the store", patched(records + blobOffset, int64_t{1} << 40), 0, 10141},
        {"BLOB offset inside the last head", patched(records + blobOffset, int64_t{8}), 0, 10141},
        {"negative BLOB offset", patched(records + blobOffset, int64_t{-20}), 0, 10141},
        {"CompressedSize -1", patched(blobSize + 8 + 12, int64_t{-1}), 0, 10142},
        {"CompressedSize past the store", patched(blobSize + 8 + 12, int64_t{6}), 0, 10142},
        {"BLOB block size 0", zeroBlock, 11333, 0},
        {"store without BLOB fields", storeWithoutFields, 20160, 0},
    };
    const size_t tables = TableCount();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        // With 8 MB to spare, an attempt to allocate for 2^40 records would fail with something
        // other than the expected code.
        ScopedMemoryHeadroom headroom(8 << 20);
        TQVLLocalCursor* loaded = nullptr;
        EXPECT_EQ(Load(k.Bytes, loaded), k.LoadCode);
        if (k.LoadCode == 0) {
            // The first row is the one that has a BLOB; the second is NULL and would not reach the
            // patched bytes.
            loaded->FirstPosition = true;
            ASSERT_EQ(loaded->GetRecordBuffer(grmNext), grrOK);
            EXPECT_EQ(NativeCodeOf([&] { ReadBLOB(*loaded); }), k.ReadCode);
        }
        Release(*loaded);
        EXPECT_EQ(TableCount(), tables);
    }

    // Cut anywhere: a clean failure, never a table left behind; at the record-manager block's
    // field boundaries the code of the field cut.
    const struct {
        // The number of bytes kept, so the field starting at that offset is the first one missing.
        // With the last byte alone cut, BLOBSize asks for more than is left, which gives the same
        // code as a BLOBSize set too large.
        size_t Cut;
        int32_t Code;
    } boundaries[] = {{block, 11217},      {block + 4, 11218},    {block + 12, 11219},
                      {block + 16, 11220}, {block + 20, 11224},   {records, 11221},
                      {blobSize, 11195},   {blobSize + 8, 11195}, {good.size() - 1, 11195}};
    for (const auto& b : boundaries) {
        SCOPED_TRACE(b.Cut);
        TQVLLocalCursor* loaded = nullptr;
        EXPECT_EQ(Load(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(b.Cut)),
                       loaded),
                  b.Code);
        Release(*loaded);
    }
    for (size_t cut = 0; cut < good.size(); ++cut) {
        TQVLLocalCursor* loaded = nullptr;
        EXPECT_NE(
            Load(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), loaded),
            0)
            << cut;
        // Release works through the cursor, so it comes before the pop that destroys it. Load
        // added this cursor last, so it is the one at the back, and the list does not grow with
        // each cut.
        Release(*loaded);
        Cursors.pop_back();
    }
    EXPECT_EQ(TableCount(), tables);
}

} // namespace
} // namespace qvl
