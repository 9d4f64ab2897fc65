/*
 * Runs the dataset component against a real engine database, in many tests once in memory and once
 * on disk. A helper creates the database with one table, and a small dataset class opens a cursor
 * on it; the tests then append, edit, post, filter, locate and use bookmarks through the dataset's
 * own calls. That class can wrap its cursor in one that counts fetches and BLOB opens or forces
 * return codes, which shows how the dataset uses the cursor below it. Refusals are compared by
 * engine code or by message text. The last tests work on one file from two threads, with a
 * separate database component for each.
 */
#include "dataset/components/qvl_dataset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "platform/endian.h"
#include "sqlexpr/expression.h"
#include "storage/table/constraint_manager.h"
#include "tests/core/temp_dir.h"
#include "tests/support/counting_cursor.h"
#include "tests/support/step_errors.h"

namespace qvl {
namespace {

// The table of every test: key, text, the float kinds, date, time, time stamp, BLOB, wide memo.
std::unique_ptr<TQVLFieldDefs> TableFields() {
    auto fields = std::make_unique<TQVLFieldDefs>();
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0},  {u"S", aftString, 20},    {u"D", aftDouble, 0},
                   {u"F", aftSingle, 0},   {u"E", aftExtended, 0},   {u"DT", aftDate, 0},
                   {u"TM", aftTime, 0},    {u"TS", aftTimeStamp, 0}, {u"B", aftBlob, 0},
                   {u"W", aftWideMemo, 0}};
    for (const auto& c : columns) {
        TQVLFieldDef* def = fields->AddCreated();
        def->SetName(c.Name);
        def->SetFieldDefDataType(c.Type, c.Size);
        // Both BLOB columns get a block size and a compression choice here, before the definitions
        // are used to create a table.
        if (c.Type == aftBlob || c.Type == aftWideMemo) {
            def->FBLOBBlockSize = 1000;
            def->FBLOBCompressionAlgorithm = acaNone;
        }
    }
    return fields;
}

// Zero-based column numbers in the order of TableFields(). They index the events' value arrays and
// are passed as field numbers to the dataset and the cursor, so both lists have to change
// together.
enum Column { K, S, D, F, E, DT, TM, TS, B, W };

// One counter serves all prefixes and is atomic, because the concurrency tests call this from
// several threads at once.
AnsiString NextName(const char* Prefix) {
    static std::atomic<int32_t> next{0};
    return AnsiString(Prefix) + std::to_string(++next);
}

// A database component with table T, in memory or in a file.
struct World {
    // Leaves the database open and T created but with no cursor on it. T has one index, IK, which
    // is unique on K, so the tests must not add the same key twice. Datasets are declared after
    // their World and so are destroyed before it closes the database.
    explicit World(bool Disk) : IsDisk(Disk) {
        Db = std::make_unique<TQVLDatabase>(nullptr);
        if (Disk) {
            Name = NextName("DSDISK");
            Db->SetDatabaseName(Name);
            Db->SetDatabaseFileNameAnsi(Dir.File("ds.qvl"));
            // The file has to exist before Open; the memory branch has no such step.
            Db->CreateDatabase();
        } else {
            Db->SetInMemory(true);
            Name = NextName("DSMEM");
            Db->SetDatabaseName(Name);
        }
        Db->Open();
        auto fields = TableFields();
        TQVLIndexDefs indexes;
        TQVLConstraintDefs constraints;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        ik->FUnique = true;
        // The unique index is also turned into a constraint definition, and CreateTable receives
        // both lists.
        IndexDefToConstraintDef(*ik, constraints);
        std::unique_ptr<TQVLCursor> c = Db->GetHandle()->CreateCursor(u"T", false);
        c->CreateTable(fields.get(), &indexes, &constraints);
        c->CloseTable();
    }
    ~World() { Db->Close(); }
    bool IsDisk;
    // Declared before Db, so the directory outlives the database component that has its file open.
    testkit::TempDir Dir;
    AnsiString Name;
    std::unique_ptr<TQVLDatabase> Db;
};

// Gets its cursor straight from the database handle. TableName is read each time a cursor is
// obtained, so a closed dataset can be pointed at another table by assigning it. With Counting
// set, the engine cursor is wrapped and Counter gives the test access to the wrapper.
class TTestDataSet : public TQVLDataSet {
public:
    TTestDataSet(const World& W, bool Counting = false)
        : TQVLDataSet(nullptr), FCounting(Counting) {
        // Switching to memory can set the database name to MEMORY, as a later test shows, so the
        // World's own name is assigned afterwards.
        if (!W.IsDisk) SetInMemory(true);
        SetDatabaseName(W.Name);
    }
    // Closing happens here because virtual calls made from the base destructor would no longer
    // reach this class's overrides.
    ~TTestDataSet() override { CloseForDestroy(); }

    WideString TableName = u"T";
    // Set by ObtainCursor, and null until then or without Counting. The dataset receives the same
    // object as its cursor, so this is a borrowed pointer that is replaced on the next obtain.
    testkit::TCountingCursor* Counter = nullptr;
    // Number of ObtainCursor calls; it lets a test see whether the dataset kept its cursor or
    // asked for another.
    int32_t Obtained = 0;
    using TDataSet::Buffers;
    using TQVLDataSet::InitRecord;
    using TDataSet::FCalcFieldsSize;

    TField* Fld(const char16_t* Name) { return FieldByName(Name); }
    // The record id and flag of the active buffer's bookmark.
    std::pair<TQVLRecordID, uint8_t> ActiveBookmark() {
        // The bookmark is seven bytes within the record buffer: four for the page number and two
        // for the item number, both little endian, then the flag at offset 6.
        const uint8_t* b = ActiveBuffer() + Handle()->FBookmarkOffset;
        return {TQVLRecordID{LoadLE<int32_t>(b), LoadLE<uint16_t>(b + 4)}, b[6]};
    }

protected:
    TQVLCursor* ObtainCursor() override {
        ++Obtained;
        // The smart pointer frees the cursor if opening the table throws. After release, or after
        // the move into the counting wrapper, the caller holds the returned pointer.
        std::unique_ptr<TQVLCursor> c = Database()->GetHandle()->CreateCursor(TableName, false);
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        if (!FCounting) return c.release();
        Counter = new testkit::TCountingCursor(std::move(c));
        return Counter;
    }

private:
    bool FCounting;
};

// Sets only K and S, so the other eight columns stay NULL. The dataset is left on the new row.
void AddRow(TQVLDataSet& Ds, int32_t Key, const char16_t* Text) {
    Ds.Append();
    Ds.FieldByName(u"K")->SetAsInteger(Key);
    Ds.FieldByName(u"S")->SetAsWideString(Text);
    Ds.Post();
}

// Keys 1..5 with the texts Garcia, garrison, Jones, Brown, Garza.
void AddPeople(TQVLDataSet& Ds) {
    const char16_t* names[] = {u"Garcia", u"garrison", u"Jones", u"Brown", u"Garza"};
    for (int32_t i = 0; i < 5; ++i)
        AddRow(Ds, i + 1, names[i]);
}

int32_t Key(TQVLDataSet& Ds) {
    return Ds.FieldByName(u"K")->GetAsInteger();
}

// Walks from the first row to the end and therefore moves the dataset; a test that needs a certain
// row has to position again.
std::vector<int32_t> Keys(TQVLDataSet& Ds) {
    std::vector<int32_t> out;
    Ds.First();
    // The guard ends the walk after 100000 rows, so navigation that does not reach Eof fails a
    // comparison instead of hanging the run.
    for (int guard = 0; !Ds.Eof() && guard < 100000; ++guard) {
        out.push_back(Key(Ds));
        Ds.Next();
    }
    return out;
}

using testkit::CodeOf;
using testkit::DbErrorOf;

class DataSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
    }
    void TearDown() override {
        // The handler is static and one test installs a lambda that refers to its own local
        // counter. Clearing it keeps later tests from calling into a variable that no longer
        // exists.
        TDataSet::SetApplicationHandleException(nullptr);
        StopDatasets();
    }
};

// The parameter goes to World: false builds the memory database and true the file, so each of
// these tests runs twice.
class DataSetEngines : public DataSetTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataSetEngines, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Disk" : "Memory"; });

// ---- Layout and navigation ---------------------------------------------------------------------

TEST_P(DataSetEngines, LayoutOfBookmarksAndNewRecords) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    EXPECT_EQ(ds.BookmarkSize(), 7);
    EXPECT_NE(ds.Database(), nullptr);
    EXPECT_EQ(ds.Database()->DataSetCount(), 1);
    AddRow(ds, 1, u"a");
    ds.Insert();
    EXPECT_EQ(ds.RecNo(), -1);
    ds.Cancel();
    // A new record's bookmark.
    const TRecordBuffer spare = ds.Buffers(ds.BufferCount());
    ds.InitRecord(spare);
    const uint8_t* bookmark = spare + ds.Handle()->FBookmarkOffset;
    // A new record has no place in the table yet: page -1, item 0xFFFF and flag 3. A posted row
    // has flag 0 and a real page number, which a later test checks.
    EXPECT_EQ(LoadLE<int32_t>(bookmark), -1);
    EXPECT_EQ(LoadLE<uint16_t>(bookmark + 4), 0xFFFF);
    EXPECT_EQ(bookmark[6], 3);
    EXPECT_EQ(CodeOf([&] { ds.SetRecNo(0); }), 11622);
    EXPECT_EQ(CodeOf([&] { ds.SetRecNo(-3); }), 11622);
    ds.Close();
    // Closing also detaches the dataset from its database; the component found at open is not
    // kept.
    EXPECT_EQ(ds.Database(), nullptr);
    EXPECT_EQ(ds.DBFlags(), 0);
}

TEST_P(DataSetEngines, NavigationByMovesNumbersAndBookmarks) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    EXPECT_EQ(ds.RecordCount(), 5);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ds.Last();
    EXPECT_EQ(Key(ds), 5);
    ds.Prior();
    EXPECT_EQ(Key(ds), 4);
    EXPECT_EQ(ds.RecNo(), 4);
    ds.SetRecNo(2);
    EXPECT_EQ(Key(ds), 2);
    const TBookmark two = ds.GetBookmark();
    ds.Last();
    const TBookmark five = ds.GetBookmark();
    ds.GotoBookmark(two);
    EXPECT_EQ(Key(ds), 2);
    EXPECT_LT(ds.CompareBookmarks(two, five), 0);
    EXPECT_GT(ds.CompareBookmarks(five, two), 0);
    EXPECT_EQ(ds.CompareBookmarks(two, two), 0);
    // Nil pairings: (nil, nil) 0, (nil, valid) 1, (valid, nil) -1.
    EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
    EXPECT_EQ(ds.CompareBookmarks({}, two), 1);
    EXPECT_EQ(ds.CompareBookmarks(two, {}), -1);
    // A deleted row's bookmark is record number -1, before every valid one; BookmarkValid
    // leaves the cursor where it stood.
    ds.SetRecNo(3);
    // Taken while the row still exists, so that the bookmark refers to a deleted row afterwards.
    const TBookmark three = ds.GetBookmark();
    ds.Delete();
    ds.First();
    // Saved before the two BookmarkValid calls, one for a missing row and one for a present row,
    // and compared after both, since either could have moved the cursor.
    const TQVLRecordID before = ds.GetCurrentRecordID();
    EXPECT_FALSE(ds.BookmarkValid(three));
    EXPECT_TRUE(ds.BookmarkValid(two));
    EXPECT_EQ(ds.GetCurrentRecordID().PageNo, before.PageNo);
    EXPECT_EQ(ds.GetCurrentRecordID().PageItemNo, before.PageItemNo);
    EXPECT_LT(ds.CompareBookmarks(three, two), 0);
    EXPECT_EQ(ds.CompareBookmarks(three, three), 0);
    EXPECT_EQ(Key(ds), 1);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 4, 5}));
}

TEST_P(DataSetEngines, GotoCurrentFollowsAnotherDatasetOfTheSameTable) {
    World w(GetParam());
    TTestDataSet a(w), b(w);
    a.Open();
    AddPeople(a);
    // Only a is open at this point, so the refusal is about b.
    EXPECT_EQ(DbErrorOf([&] { b.GotoCurrent(&a); }),
              "Error in GoToCurrent - tables are not opened");
    b.Open();
    a.SetRecNo(4);
    b.GotoCurrent(&a);
    EXPECT_EQ(Key(b), 4);
    TTestDataSet other(w);
    other.TableName = u"T";
    other.SetReadOnly(true);
    other.Open();
    other.Close();
    // U is created from the same field definitions as T, so the refusal below depends on the table
    // itself and not on a different layout.
    std::unique_ptr<TQVLCursor> c = w.Db->GetHandle()->CreateCursor(u"U", false);
    auto fields = TableFields();
    c->CreateTable(fields.get(), nullptr, nullptr);
    c->CloseTable();
    other.TableName = u"U";
    other.Open();
    EXPECT_EQ(DbErrorOf([&] { other.GotoCurrent(&a); }),
              "Error in GoToCurrent - tables are different");
}

TEST_P(DataSetEngines, AfterPostTheRecordComesFromTheCursorsImage) {
    World w(GetParam());
    TTestDataSet ds(w, true);
    ds.Open();
    ASSERT_NE(ds.Counter, nullptr);
    AddRow(ds, 1, u"a");
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(2);
    // Reset directly before Post, so that the fetches made by Append and SetAsInteger are not
    // counted.
    ds.Counter->ResetCounts();
    ds.Post();
    EXPECT_EQ(ds.Counter->FetchCalls, 0);
    EXPECT_EQ(Key(ds), 2);
    // The buffer must have turned from a new record into a stored one without a read: the flag is
    // 0 and the page number is no longer -1.
    auto [id, flag] = ds.ActiveBookmark();
    EXPECT_EQ(flag, 0);
    EXPECT_NE(id.PageNo, -1);
    ds.Edit();
    ds.Fld(u"S")->SetAsWideString(u"edited");
    ds.Counter->ResetCounts();
    ds.Post();
    EXPECT_EQ(ds.Counter->FetchCalls, 0);
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"edited");
    // Reads the row again, which shows that the edited text is in the table and not only in the
    // buffer.
    ds.Refresh();
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"edited");
}

// ---- Field data ----------------------------------------------------------------------------

TEST_P(DataSetEngines, FieldValuesRoundTripPerType) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    // These fractions are exact in binary, so the values can be compared without a tolerance. A
    // quarter of a day is 6 hours, which the check of ts.Hour relies on.
    const double date = 45000.0, time = 0.5, stamp = 45000.25;
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(-7);
    ds.Fld(u"S")->SetAsWideString(u"text");
    ds.Fld(u"D")->SetAsFloat(1.25);
    ds.Fld(u"F")->SetAsFloat(0.7);
    ds.Fld(u"E")->SetAsFloat(2.5e100);
    ds.Fld(u"DT")->SetAsDateTime(date);
    ds.Fld(u"TM")->SetAsDateTime(time);
    ds.Fld(u"TS")->SetAsDateTime(stamp);
    ds.Fld(u"B")->SetAsWideString(u"bytes");
    ds.SetWideMemoField(ds.Fld(u"W"), u"wide \u00e9\u4e2d");
    ds.Post();
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(8);
    ds.Post();
    // Closing and opening again makes the values below come from the table instead of from buffers
    // left by the edits.
    ds.Close();
    ds.Open();
    EXPECT_EQ(ds.Fld(u"K")->GetAsInteger(), -7);
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"text");
    EXPECT_EQ(ds.Fld(u"D")->GetAsFloat(), 1.25);
    EXPECT_EQ(ds.Fld(u"F")->GetAsFloat(), static_cast<double>(0.7f));
    EXPECT_EQ(ds.Fld(u"E")->GetAsFloat(), 2.5e100);
    EXPECT_EQ(ds.Fld(u"DT")->GetAsDateTime(), date);
    EXPECT_EQ(ds.Fld(u"TM")->GetAsDateTime(), time);
    EXPECT_EQ(ds.Fld(u"TS")->GetAsDateTime(), stamp);
    TSQLTimeStamp ts{};
    ASSERT_TRUE(static_cast<TSQLTimeStampField*>(ds.Fld(u"TS"))->GetAsSQLTimeStamp(ts));
    EXPECT_EQ(ts.Hour, 6);
    EXPECT_EQ(ds.Fld(u"B")->GetAsWideString(), u"bytes");
    EXPECT_EQ(ds.GetWideMemoField(ds.Fld(u"W")), u"wide \u00e9\u4e2d");
    // The engine values: a single holds the float nearest 0.7.
    TQVLVariant v;
    ds.GetFieldValue(v, F, true, true);
    EXPECT_EQ(v.GetAsSingle(), 0.7f);
    ds.GetFieldValue(v, B, true, true);
    ASSERT_FALSE(v.GetIsNull());
    // Built with an explicit length of 5, so the check does not count on a terminator after the
    // BLOB's bytes.
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetPData()), 5), "bytes");
    ds.GetFieldValue(v, W, true, true);
    // "wide ", the accented letter and the ideograph make 7 characters of two bytes each, so the
    // size is 14 and includes no terminator.
    EXPECT_EQ(v.GetDataSize(), 2 * 7);
    // Every column of the second row is NULL but the key.
    ds.Next();
    for (const char16_t* name : {u"S", u"D", u"F", u"E", u"DT", u"TM", u"TS", u"B", u"W"})
        EXPECT_TRUE(ds.Fld(name)->IsNull()) << WideToUtf8(name);
    for (int32_t n : {S, D, F, E, DT, TM, TS, B, W}) {
        ds.GetFieldValue(v, n, true, true);
        EXPECT_TRUE(v.GetIsNull()) << n;
    }
    EXPECT_EQ(ds.GetWideMemoField(ds.Fld(u"W")), u"");
    // The columns run from 0 to 9, so 10 and -1 are the nearest numbers outside on either side.
    // Reading and writing have separate codes.
    EXPECT_EQ(CodeOf([&] { ds.GetFieldValue(v, 10, true, true); }), 10317);
    EXPECT_EQ(CodeOf([&] { ds.SetFieldValue(v, -1, true); }), 10318);
    // SetFieldValue writes through the cursor; a NULL into a BLOB clears it.
    ds.First();
    ds.Edit();
    TQVLVariant text;
    text.SetAsWideString(u"changed");
    ds.SetFieldValue(text, S, true);
    TQVLVariant blob;
    blob.SetAsString("new blob");
    ds.SetFieldValue(blob, B, true);
    ds.Post();
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"changed");
    EXPECT_EQ(ds.Fld(u"B")->GetAsWideString(), u"new blob");
}

TEST_P(DataSetEngines, BlobEdgeCases) {
    World w(GetParam());
    TTestDataSet ds(w, true);
    ds.Open();
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(1);
    {
        // A write stream that writes nothing leaves a zero-byte value.
        auto s = ds.CreateBlobStream(ds.Fld(u"B"), bmWrite);
    }
    ds.Post();
    TQVLVariant v;
    // The stored length is zero, and GetFieldValue reports such a BLOB as NULL.
    ds.GetFieldValue(v, B, true, true);
    EXPECT_TRUE(v.GetIsNull());
    // A NULL into a BLOB goes to the cursor and opens no stream.
    ds.Edit();
    // The write stream above may have opened a BLOB on this cursor, so the count starts again
    // here.
    ds.Counter->ResetCounts();
    TQVLVariant null;
    ds.SetFieldValue(null, B, true);
    EXPECT_EQ(ds.Counter->BlobOpens, 0);
    ds.Post();
    EXPECT_TRUE(ds.Fld(u"B")->IsNull());
    // A read stream that wrote nothing sends no field change.
    int32_t changes = 0;
    // Cleared by hand, so that the check after the read stream shows what that stream did and not
    // what earlier edits left.
    static_cast<TBlobField*>(ds.Fld(u"B"))->Modified = false;
    ds.Fld(u"B")->OnChange = [&](TField*) { ++changes; };
    {
        auto s = ds.CreateBlobStream(ds.Fld(u"B"), bmRead);
        char c;
        // The value is NULL, so a read of one byte returns 0 and does not fail.
        EXPECT_EQ(s->Read(&c, 1), 0);
    }
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(static_cast<TBlobField*>(ds.Fld(u"B"))->Modified);
    // Writing outside edit and insert is refused; a write reports the change once.
    EXPECT_EQ(CodeOf([&] { ds.CreateBlobStream(ds.Fld(u"B"), bmWrite); }), 10111);
    ds.Edit();
    {
        auto s = ds.CreateBlobStream(ds.Fld(u"B"), bmWrite);
        s->WriteBuffer("xyz", 3);
    }
    EXPECT_EQ(changes, 1);
    // A stream still held when the post releases the field is detached, never freed twice.
    auto held = ds.CreateBlobStream(ds.Fld(u"B"), bmReadWrite);
    ds.Post();
    EXPECT_TRUE(static_cast<TQVLBlobStream*>(held.get())->Detached());
    EXPECT_EQ(CodeOf([&] { held->GetSize(); }), 50464);
    held.reset();
    EXPECT_EQ(ds.Fld(u"B")->GetAsWideString(), u"xyz");
    // Wide memo helpers refuse other fields.
    EXPECT_EQ(DbErrorOf([&] { ds.GetWideMemoField(ds.Fld(u"B")); }),
              "Field B is not a wide memo field");
    ds.SetReadOnly(true);
    // The dataset is also out of edit mode here. Getting 10107 and not the 10111 seen above shows
    // that the read-only state is checked first.
    EXPECT_EQ(CodeOf([&] { ds.CreateBlobStream(ds.Fld(u"B"), bmWrite); }), 10107);
}

TEST_F(DataSetTest, CalculatedTextIsCutWithItsTerminator) {
    World w(false);
    TTestDataSet ds(w);
    const struct {
        const char16_t* Name;
        TFieldType Type;
        int32_t Size;
    } data[] = {{u"K", ftInteger, 0}, {u"S", ftString, 20}};
    // Fields are normally made at open. Here they are created beforehand, because the calculated
    // field exists only as an object and has no column in T.
    for (const auto& d : data) {
        TField* f = CreateFieldOfType(&ds, d.Type, d.Size);
        f->FieldName = d.Name;
        f->SetDataSet(&ds);
    }
    auto* calc = new TStringField(&ds, 8);
    calc->FieldName = u"C";
    calc->FieldKind = fkCalculated;
    calc->SetDataSet(&ds);
    ds.OnCalcFields = [](TDataSet* D) {
        // The long text has 22 characters and the field holds 8, so "a long c" is what must
        // remain.
        const char* text = D->FieldByName(u"S")->IsNull() ? "none" : "a long calculated text";
        D->FieldByName(u"C")->SetData(text);
    };
    ds.Open();
    AddRow(ds, 1, u"x");
    ds.First();
    EXPECT_EQ(ds.Fld(u"C")->GetAsWideString(), u"a long c");
    char raw[16];
    // The filler shows where the copy ends: bytes 0 to 7 are text, byte 8 is the terminator, and
    // byte 9 must still be 'Q'.
    std::memset(raw, 'Q', sizeof(raw));
    ASSERT_TRUE(ds.Fld(u"C")->GetData(raw));
    EXPECT_EQ(raw[8], 0);
    EXPECT_EQ(raw[9], 'Q');
    // Eight characters, the terminator and one further byte.
    EXPECT_EQ(ds.FCalcFieldsSize, 10);
}

// ---- Editing and events --------------------------------------------------------------------

TEST_P(DataSetEngines, VetoedInsertWritesNothingAndStaysInInsert) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    int32_t before = 0, after = 0;
    w.Db->BeforeInsertRecord = [&](TDataSet*, const WideString& Table,
                                   const TQVLArrayOfTQVLVariant& Values, bool& Abort) {
        ++before;
        EXPECT_EQ(Table, u"T");
        // One value per column in table order, which is what allows the line below to use K as an
        // index.
        EXPECT_EQ(Values.size(), 10u);
        Abort = Values[K].GetAsInteger() == 13;
    };
    w.Db->AfterInsertRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&) {
        ++after;
    };
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(13);
    EXPECT_EQ(DbErrorOf([&] { ds.Post(); }), "Insert record is blocked by database event");
    // A blocked post does not leave insert mode; the user's values stay until Cancel or another
    // Post.
    EXPECT_EQ(ds.State(), dsInsert);
    ds.Cancel();
    EXPECT_EQ(ds.RecordCount(), 0);
    AddRow(ds, 1, u"a");
    // The before event ran for key 13 and for key 1, the after event only for the insert that went
    // through.
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(ds.RecordCount(), 1);
}

TEST_P(DataSetEngines, BeforeUpdateChangeIsSeenByTheAfterEvent) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddRow(ds, 1, u"old");
    // Post runs the before event first, which replaces "new" by "fixed" while the edit is in
    // progress. The after event and the refreshed row must both show "fixed", so the values have
    // to be collected again after the first handler.
    WideString seenOld, seenNew;
    w.Db->BeforeUpdateRecord = [&](TDataSet* Sender, const WideString&,
                                   const TQVLArrayOfTQVLVariant&, const TQVLArrayOfTQVLVariant&,
                                   bool&) { Sender->FieldByName(u"S")->SetAsWideString(u"fixed"); };
    w.Db->AfterUpdateRecord = [&](TDataSet*, const WideString&,
                                  const TQVLArrayOfTQVLVariant& Old,
                                  const TQVLArrayOfTQVLVariant& New) {
        seenOld = Old[S].GetAsWideString();
        seenNew = New[S].GetAsWideString();
    };
    ds.Edit();
    ds.Fld(u"S")->SetAsWideString(u"new");
    ds.Post();
    EXPECT_EQ(seenOld, u"old");
    EXPECT_EQ(seenNew, u"fixed");
    ds.Refresh();
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"fixed");
}

// The value cells an edit collects are kept from one open to the next: each open leaves them as
// new cells, so a reopened dataset's events see this edit's values, never the last open's.
TEST_P(DataSetEngines, EditValuesAfterReopenAreThisEditsOnly) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddRow(ds, 1, u"old");
    ds.Append();
    ds.Fld(u"K")->SetAsInteger(2); // S stays NULL
    ds.Post();
    std::vector<std::pair<WideString, bool>> seenOld, seenNew;
    w.Db->AfterUpdateRecord = [&](TDataSet*, const WideString&,
                                  const TQVLArrayOfTQVLVariant& Old,
                                  const TQVLArrayOfTQVLVariant& New) {
        // The NULL flag is kept beside the text, because an empty string and a NULL would
        // otherwise look the same in the comparison.
        seenOld.emplace_back(Old[S].GetIsNull() ? u"" : Old[S].GetAsWideString(), Old[S].GetIsNull());
        seenNew.emplace_back(New[S].GetIsNull() ? u"" : New[S].GetAsWideString(), New[S].GetIsNull());
    };
    ds.First();
    ds.Edit();
    ds.Fld(u"S")->SetAsWideString(u"new");
    ds.Post();
    // Both passes edit row 2, whose S is NULL. The edit before them collected "old" and "new" for
    // row 1, so a cell that kept its content over the reopen would show one of those texts. The
    // results are stored in order: index 0 is row 1, index 1 the pass that leaves S alone, index 2
    // the pass that writes "x".
    for (int pass = 0; pass < 2; ++pass) {
        ds.Close();
        ds.Open();
        ds.Last();
        ASSERT_EQ(ds.Fld(u"K")->GetAsInteger(), 2);
        ds.Edit();
        if (pass == 0)
            ds.Fld(u"D")->SetAsFloat(1.5); // S untouched: NULL before and after
        else
            ds.Fld(u"S")->SetAsWideString(u"x");
        ds.Post();
    }
    ASSERT_EQ(seenOld.size(), 3u);
    EXPECT_EQ(seenOld[0], std::make_pair(WideString(u"old"), false));
    EXPECT_EQ(seenNew[0], std::make_pair(WideString(u"new"), false));
    EXPECT_EQ(seenOld[1], std::make_pair(WideString(), true));
    EXPECT_EQ(seenNew[1], std::make_pair(WideString(), true));
    EXPECT_EQ(seenOld[2], std::make_pair(WideString(), true));
    EXPECT_EQ(seenNew[2], std::make_pair(WideString(u"x"), false));
}

TEST_F(DataSetTest, CursorCodesOfEditAndDelete) {
    World w(false);
    TTestDataSet ds(w, true);
    ds.Open();
    AddRow(ds, 1, u"a");
    // Shows in the texts below which codes pass on the cursor's message and which have a fixed
    // text.
    ds.Counter->ForcedMessage = u"the cursor says no";
    // -5, -7 and -10 have texts of their own. Other codes, tried here with -3 and -42, get a
    // common prefix followed by the cursor's message.
    const struct {
        int32_t Code;
        const char* Text;
    } deletes[] = {
        {-5, "Error deleting record - record was modified by other process"},
        {-7, "Error deleting record - record was deleted by other process"},
        {-10, "Cannot delete record in temporary mode"},
        {-3, "Error deleting record: the cursor says no"},
        {-42, "Error deleting record: the cursor says no"},
    };
    for (const auto& c : deletes) {
        ds.Counter->ForcedDeleteCode = c.Code;
        EXPECT_EQ(DbErrorOf([&] { ds.Delete(); }), c.Text) << c.Code;
        // A refused delete must leave the row in place, which also lets the next case run on it.
        EXPECT_EQ(ds.RecordCount(), 1);
    }
    ds.Counter->ForcedDeleteCode = 0;
    ds.Counter->ForcedEditCode = -9;
    EXPECT_EQ(DbErrorOf([&] { ds.Edit(); }), "Cannot update record in temporary mode");
    EXPECT_EQ(ds.State(), dsBrowse);
    // Without a fixed text, Edit passes on the cursor's message alone; Delete puts a prefix before
    // it.
    ds.Counter->ForcedEditCode = -4;
    EXPECT_EQ(DbErrorOf([&] { ds.Edit(); }), "the cursor says no");
    EXPECT_EQ(ds.State(), dsBrowse);
    // With both codes back at 0 the calls reach the real cursor again, so the edit begins and the
    // delete removes the row.
    ds.Counter->ForcedEditCode = 0;
    ds.Edit();
    EXPECT_EQ(ds.State(), dsEdit);
    ds.Cancel();
    ds.Delete();
    EXPECT_EQ(ds.RecordCount(), 0);
}

TEST_F(DataSetTest, StateChecksOfEditingAndBulkChanges) {
    World w(false);
    TTestDataSet ds(w);
    // Empty lists are enough, because the state is checked before the arguments matter. Closed and
    // read-only have different codes for each of the two calls.
    EXPECT_EQ(CodeOf([&] { ds.DeleteVisibleRecords(); }), 11304);
    EXPECT_EQ(CodeOf([&] { ds.UpdateVisibleRecords({}, {}); }), 11463);
    ds.Open();
    AddRow(ds, 1, u"a");
    ds.SetReadOnly(true);
    EXPECT_EQ(CodeOf([&] { ds.DeleteVisibleRecords(); }), 11305);
    EXPECT_EQ(CodeOf([&] { ds.UpdateVisibleRecords({}, {}); }), 11464);
    EXPECT_EQ(DbErrorOf([&] { ds.Edit(); }), "Cannot modify a read-only dataset");
    ds.SetReadOnly(false);
    ds.Close();
    // CodeOf gives 0 when nothing is thrown: a filter text may be set on a closed dataset.
    EXPECT_EQ(CodeOf([&] { ds.SetFilterText(u"K > 1"); }), 0);
}

TEST_P(DataSetEngines, BulkChangesTouchOnlyVisibleRowsAndFireNoEvents) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    int32_t events = 0;
    w.Db->AfterUpdateRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                  const TQVLArrayOfTQVLVariant&) { ++events; };
    w.Db->AfterDeleteRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&) {
        ++events;
    };
    // A range of keys 2..4 on the key index, and a filter that drops key 3.
    TQVLCursor& c = *ds.Handle();
    // The index is chosen before the key buffers are made, since the range below is a range over
    // its key column K.
    c.SetIndexName(u"IK");
    uint8_t* low = c.AllocateKeyRecordBuffer();
    uint8_t* high = c.AllocateKeyRecordBuffer();
    for (auto [buffer, key] : {std::pair{low, 2}, std::pair{high, 4}}) {
        c.InternalInitKeyBuffer(buffer);
        c.SetFieldData(K, &key, buffer);
    }
    // Both ends belong to the range, so it holds keys 2, 3 and 4.
    c.ApplyRange(low, high, 1, 1, false, false);
    ds.SetFilter(u"K <> 3");
    ds.SetFiltered(true);
    TQVLVariant value;
    value.SetAsWideString(u"bulk");
    // Range and filter together leave keys 2 and 4, and only these get the text "bulk". Keys 1 and
    // 5 pass the filter but lie outside the range. The list holds a pointer, so value has to live
    // through the call.
    ds.UpdateVisibleRecords({u"S"}, {&value});
    // Key 5 also satisfies this filter, but the range still ends at 4, so key 4 is the only row
    // deleted.
    ds.SetFilter(u"K >= 4");
    ds.DeleteVisibleRecords();
    ds.SetFiltered(false);
    // Range and filter both come off before the rows are listed, so that untouched rows show up
    // too. The key buffers were allocated by the test and are returned here, after the range that
    // was built from them is gone.
    c.ResetRange();
    c.FreeRecordBuffer(low);
    c.FreeRecordBuffer(high);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 3, 5}));
    std::vector<WideString> texts;
    for (ds.First(); !ds.Eof(); ds.Next())
        texts.push_back(ds.Fld(u"S")->GetAsWideString());
    EXPECT_EQ(texts, (std::vector<WideString>{u"Garcia", u"bulk", u"Jones", u"Garza"}));
}

// ---- Filters -------------------------------------------------------------------------------

TEST_P(DataSetEngines, TextFilterHandlerAndBoth) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    ds.SetFilter(u"K > 1");
    ds.SetFiltered(true);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{2, 3, 4, 5}));
    // A changed text filters again.
    ds.SetFilter(u"K < 3");
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2}));
    // A handler set on the open filtered dataset applies at once, together with the text.
    ds.SetOnFilterRecord([](TDataSet* D, bool& Accept) {
        Accept = D->FieldByName(u"K")->GetAsInteger() % 2 == 0;
    });
    // Read without a call to First, so the new handler must have refreshed the shown record by
    // itself. The text allows 1 and 2 and the handler allows even keys, which leaves 2.
    EXPECT_EQ(Key(ds), 2);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{2}));
    // An empty text removes that condition and the handler alone decides, so key 4 appears again.
    ds.SetFilter(u"");
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{2, 4}));
    ds.SetFiltered(false);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ds.SetOnFilterRecord(nullptr);
    // Filtered is on with neither a text nor a handler, and then no row is hidden.
    ds.SetFiltered(true);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(DataSetTest, RaisingFilterHandlerGoesToTheExceptionHandlerAndKeepsAccept) {
    World w(false);
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    int32_t handled = 0;
    TDataSet::SetApplicationHandleException([&](const std::exception&) { ++handled; });
    ds.SetOnFilterRecord([](TDataSet* D, bool& Accept) {
        const int32_t k = D->FieldByName(u"K")->GetAsInteger();
        // Accept is set before the throw, so key 4 is accepted and stays visible although its
        // handler call failed.
        Accept = k != 2;
        if (k == 4) throw EDatabaseError("filter failed");
    });
    ds.SetFiltered(true);
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 3, 4, 5}));
    // The count is only compared with zero, because the filter may be evaluated more than once for
    // a row during the walk.
    EXPECT_GT(handled, 0);
    EXPECT_EQ(ds.State(), dsBrowse);
}

TEST_P(DataSetEngines, FindRecordUsesTheFilterAndStaysUnfiltered) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    ds.SetFilter(u"S = 'Jones'");
    EXPECT_FALSE(ds.Filtered());
    EXPECT_TRUE(ds.FindFirst());
    EXPECT_EQ(Key(ds), 3);
    EXPECT_FALSE(ds.Filtered());
    // Key 3 is the single match, so there is no next one, and a failed search has to leave the
    // dataset where it was.
    EXPECT_FALSE(ds.FindNext());
    EXPECT_EQ(Key(ds), 3);
    // The searches used the filter only for themselves; a normal walk afterwards still shows all
    // five rows.
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ds.SetFilter(u"K > 1");
    ds.First();
    EXPECT_TRUE(ds.FindNext());
    EXPECT_EQ(Key(ds), 2);
    EXPECT_TRUE(ds.FindLast());
    EXPECT_EQ(Key(ds), 5);
}

// ---- Locate and Lookup ---------------------------------------------------------------------

TEST_P(DataSetEngines, LocateWithPartialKeyAndCaseOptions) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    // "Ga" finds nothing as a whole value but matches Garcia, the first of two candidates, as a
    // partial key. "gar" skips Garcia because of its capital letter and finds garrison. "GARZ"
    // without regard to case fits only Garza.
    const struct {
        const char16_t* Value;
        TLocateOptions Options;
        int32_t Found; // key, 0 for none
    } cases[] = {
        {u"Jones", 0, 3},
        {u"jones", 0, 0},
        {u"jones", loCaseInsensitive, 3},
        {u"Ga", 0, 0},
        {u"Ga", loPartialKey, 1},
        {u"gar", loPartialKey, 2},
        {u"GARZ", loPartialKey | loCaseInsensitive, 5},
        {u"Zed", loPartialKey | loCaseInsensitive, 0},
    };
    for (const auto& c : cases) {
        // Each search starts from row 4. A miss must stay there, and a hit on keys 1 to 3 shows
        // that the search begins at the first row and not at the current one.
        ds.SetRecNo(4);
        const bool found = ds.Locate(u"S", Variant(std::u16string(c.Value)), c.Options);
        EXPECT_EQ(found, c.Found != 0) << WideToUtf8(c.Value);
        EXPECT_EQ(Key(ds), c.Found != 0 ? c.Found : 4) << WideToUtf8(c.Value);
    }
    Variant::VariantArray both;
    // The values are matched by position with the field names in "K;S".
    both.Items = {Variant(int32_t(2)), Variant(std::u16string(u"garrison"))};
    EXPECT_TRUE(ds.Locate(u"K;S", Variant(both), 0));
    EXPECT_EQ(Key(ds), 2);
}

TEST_P(DataSetEngines, LocateThenEditOrDeleteActsOnTheLocatedRow) {
    World w(GetParam());
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    // Puts key 1 in the shown record. If Locate moved only the cursor and not the record being
    // edited, the change would go to Garcia, whose text is checked at the end.
    ds.First();
    ASSERT_TRUE(ds.Locate(u"K", Variant(int32_t(4)), 0));
    ds.Edit();
    ds.Fld(u"S")->SetAsWideString(u"Located");
    ds.Post();
    ds.First();
    ASSERT_TRUE(ds.Locate(u"K", Variant(int32_t(2)), 0));
    ds.Delete();
    EXPECT_EQ(Keys(ds), (std::vector<int32_t>{1, 3, 4, 5}));
    ASSERT_TRUE(ds.Locate(u"K", Variant(int32_t(4)), 0));
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"Located");
    ASSERT_TRUE(ds.Locate(u"K", Variant(int32_t(1)), 0));
    EXPECT_EQ(ds.Fld(u"S")->GetAsWideString(), u"Garcia");
}

// The parameter is the number of record buffers. With 1 there is no neighbouring record in memory,
// with 3 there is, and Lookup has to keep the position in both cases.
class DataSetRing : public DataSetTest, public ::testing::WithParamInterface<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, DataSetRing, ::testing::Values(1, 3));

TEST_P(DataSetRing, LookupLeavesTheShownRecordAndNextContinuesFromIt) {
    World w(false);
    TTestDataSet ds(w);
    ds.SetBufferCount(GetParam());
    ds.Open();
    AddPeople(ds);
    ds.First();
    ds.Next();
    EXPECT_EQ(Key(ds), 2);
    // No row has key 9, so the result is a null variant and the position does not change.
    EXPECT_TRUE(ds.Lookup(u"K", Variant(int32_t(9)), u"S").IsNull());
    EXPECT_EQ(Key(ds), 2);
    const Variant found = ds.Lookup(u"K", Variant(int32_t(5)), u"S");
    EXPECT_EQ(found.AsWideString(), u"Garza");
    EXPECT_EQ(Key(ds), 2);
    // Lookup has just read key 5 through the same dataset. Next must still go on from the shown
    // key 2, not from the row that was looked up.
    ds.Next();
    EXPECT_EQ(Key(ds), 3);
    // Several result fields give an array in the order of "K;S", so its first element is Brown's
    // key 4. One field, as above, gives a plain value.
    const Variant many = ds.Lookup(u"S", Variant(std::u16string(u"Brown")), u"K;S");
    ASSERT_TRUE(many.IsArray());
    EXPECT_EQ(many.ArrayElement(many.ArrayLowBound()).AsInteger(), 4);
    ds.Prior();
    EXPECT_EQ(Key(ds), 2);
}

// ---- Projection and services ---------------------------------------------------------------

TEST_F(DataSetTest, ProjectionReopensOnlyForOtherAliases) {
    World w(false);
    TTestDataSet ds(w);
    ds.Open();
    AddPeople(ds);
    TQVLWideStringList names, same, aliases;
    for (const char16_t* n : {u"K", u"S", u"D", u"F", u"E", u"DT", u"TM", u"TS", u"B", u"W"}) {
        names.Add(n);
        same.Add(n);
    }
    TQVLCursor* cursor = ds.Handle();
    ds.First();
    // Names and aliases are equal and cover the whole table in order, so there is nothing to
    // project and the dataset stays as it is.
    ds.ApplyProjection(&names, &same);
    EXPECT_FALSE(ds.GetIsProjectionSet());
    EXPECT_EQ(ds.Fld(u"K")->GetAsInteger(), 1);
    TQVLWideStringList two;
    two.Add(u"S");
    two.Add(u"K");
    // Aliases pair with names by position: S becomes NAME and K becomes ID.
    aliases.Add(u"NAME");
    aliases.Add(u"ID");
    ds.ApplyProjection(&two, &aliases);
    EXPECT_TRUE(ds.GetIsProjectionSet());
    EXPECT_TRUE(ds.Active());
    // The fields are rebuilt under the new names on the same cursor; Obtained still being 1
    // confirms that no second one was requested.
    EXPECT_EQ(ds.Handle(), cursor);
    EXPECT_EQ(ds.Obtained, 1);
    EXPECT_EQ(ds.FieldCount(), 2);
    EXPECT_EQ(ds.FieldByName(u"ID")->GetAsInteger(), 1);
    EXPECT_EQ(ds.FieldByName(u"NAME")->GetAsWideString(), u"Garcia");
    EXPECT_EQ(ds.GetExternalHandle(), nullptr);
}

TEST_F(DataSetTest, CursorServicesAndMissingCursor) {
    World w(false);
    TTestDataSet ds(w);
    // The dataset has not been opened yet, so there is no cursor, and each service reports that
    // with a code of its own.
    EXPECT_EQ(CodeOf([&] { ds.GetOptimalPageSize(); }), 11623);
    EXPECT_EQ(CodeOf([&] { ds.GetDiskRecordSize(); }), 11627);
    EXPECT_EQ(CodeOf([&] { ds.GetCurrentRecordID(); }), 11352);
    EXPECT_EQ(CodeOf([&] { ds.SetSQLFilter(nullptr); }), 10300);
    EXPECT_EQ(CodeOf([&] { ds.DeactivateFilters(); }), 10270);
    EXPECT_EQ(CodeOf([&] { ds.ActivateFilters(); }), 10269);
    ds.Open();
    const int32_t record = ds.GetDiskRecordSize();
    EXPECT_GT(record, 0);
    const int32_t page = ds.GetOptimalPageSize();
    // The page is 21 bytes plus a whole number of records, the largest such size up to 65535. A
    // record of 100 bytes would give 21 + 655 * 100 = 65521, as one more record would pass the
    // limit.
    EXPECT_EQ((page - 21) % record, 0);
    EXPECT_LE(page, 65535);
    EXPECT_GT(page + record, 65535);
    EXPECT_EQ(ds.GetCurrentVersion(), "23.00 ");
    ds.SetCaseInsensitive(true);
    EXPECT_TRUE(ds.Handle()->GetCaseInsensitive());
    EXPECT_EQ(DbErrorOf([&] { ds.SetDatabaseName("OTHER"); }),
              "Cannot perform this operation on an open dataset");
    ds.Close();
    // Switched off first, because the constructor had already turned it on and the name should be
    // set by a real change.
    ds.SetInMemory(false);
    ds.SetInMemory(true);
    EXPECT_EQ(ds.GetDatabaseName(), "MEMORY");
}

TEST_F(DataSetTest, DefinitionsOfAClosedDatasetKeepNoCursor) {
    World w(false);
    TTestDataSet ds(w);
    // Reading the definitions needs a cursor for a moment. One is obtained and dropped again,
    // which is why Obtained is 1 while Handle() is null.
    ds.FieldDefs().Update();
    EXPECT_EQ(ds.FieldDefs().Count(), 10);
    EXPECT_EQ(ds.AdvFieldDefs().Count(), 10);
    EXPECT_EQ(ds.Handle(), nullptr);
    EXPECT_EQ(ds.DBFlags(), 0);
    EXPECT_EQ(ds.Obtained, 1);
    ds.Open();
    EXPECT_EQ(ds.FieldCount(), 10);
}

TEST_F(DataSetTest, ANamesakeInTheDefaultSessionJoinsTheDatasetsSession) {
    World w(true);
    // Loaded before its session existed, the component stays in the default session.
    TQVLDatabase db(nullptr);
    db.BeginLoading();
    db.SetSessionName("S1");
    db.SetDatabaseName("NAMESAKE");
    db.SetDatabaseFileNameAnsi(w.Dir.File("ds.qvl"));
    db.EndLoading();
    ASSERT_EQ(db.GetSession(), GetDefaultSession());
    // Created only now, so S1 did not exist when EndLoading ran above.
    TQVLSession session(nullptr);
    session.SetSessionName("S1");
    TTestDataSet ds(w);
    ds.SetSessionName("S1");
    ds.SetDatabaseName("NAMESAKE");
    // The dataset looks for NAMESAKE in S1. The open finds the component in the default session
    // and moves it over, so both then share one session.
    ds.Open();
    EXPECT_EQ(ds.Database(), &db);
    EXPECT_EQ(db.GetSession(), &session);
    ds.Close();
}

TEST_F(DataSetTest, OpenWithoutCursorOrDatabase) {
    World w(false);
    TTestDataSet ds(w);
    ds.TableName = u"NOSUCH";
    EXPECT_ANY_THROW(ds.Open());
    // A failed open must leave the dataset closed and without flags on the database, so that it
    // could be opened again.
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(ds.DBFlags(), 0);
    // Neither in memory nor given a database name, so there is nothing to open a table in.
    TTestDataSet nodb(w);
    nodb.SetInMemory(false);
    nodb.SetDatabaseName("");
    EXPECT_ANY_THROW(nodb.Open());
    EXPECT_FALSE(nodb.Active());
}

// ---- Two sessions --------------------------------------------------------------------------

TEST(DataSetConcurrency, TwoThreadsInsertAndReadBackOnOneDiskTable) {
    // These tests have no fixture and do its start and stop themselves. The block below destroys
    // the databases and datasets before StopDatasets runs.
    InstallExpressionServices();
    StartDatasets();
    {
        World w(true);
        constexpr int32_t PerThread = 200;
        std::atomic<int32_t> failures{0};
        // The bases 1000 and 2000 with 200 rows each give the keys 1000 to 1199 and 2000 to 2199.
        // They do not overlap, so the unique index has no reason to refuse a row.
        auto work = [&](int32_t Base) {
            try {
                // A database component of its own: one engine session per thread.
                TQVLDatabase db(nullptr);
                db.SetDatabaseName(NextName("DSCONC"));
                db.SetDatabaseFileNameAnsi(w.Dir.File("ds.qvl"));
                db.Open();
                TTestDataSet ds(w);
                // The constructor took the World's database name; this redirects the dataset to
                // the thread's own component.
                ds.SetDatabaseName(db.GetDatabaseName());
                ds.Open();
                for (int32_t i = 0; i < PerThread; ++i)
                    AddRow(ds, Base + i, u"row");
                int32_t mine = 0;
                ds.Refresh();
                // Only this thread's keys are counted, since the other thread may have stored
                // some, none or all of its rows by now.
                for (ds.First(); !ds.Eof(); ds.Next())
                    if (Key(ds) >= Base && Key(ds) < Base + PerThread) ++mine;
                if (mine != PerThread) ++failures;
                ds.Close();
                db.Close();
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole process, so it is
                // recorded as a failure here.
                ADD_FAILURE() << e.what();
                ++failures;
            }
        };
        std::thread a(work, 1000), b(work, 2000);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
        TTestDataSet check(w);
        check.Open();
        EXPECT_EQ(check.RecordCount(), 2 * PerThread);
    }
    StopDatasets();
}

TEST(DataSetConcurrency, ADatasetRefreshesWhileAnotherSessionWrites) {
    InstallExpressionServices();
    StartDatasets();
    {
        World w(true);
        constexpr int32_t Rows = 150;
        std::atomic<bool> written{false};
        std::atomic<int32_t> failures{0};
        std::thread writer([&] {
            try {
                TQVLDatabase db(nullptr);
                db.SetDatabaseName(NextName("DSWRITE"));
                db.SetDatabaseFileNameAnsi(w.Dir.File("ds.qvl"));
                db.Open();
                TTestDataSet ds(w);
                ds.SetDatabaseName(db.GetDatabaseName());
                ds.Open();
                for (int32_t i = 0; i < Rows; ++i)
                    AddRow(ds, i, u"w");
                ds.Close();
                db.Close();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
            // Set after the try block, so a writer that failed also lets the reader leave its loop
            // early.
            written = true;
        });
        // Starts at -1, which cannot equal Rows, so a reader that fails before its last count is
        // noticed.
        int32_t seen = -1;
        try {
            TQVLDatabase db(nullptr);
            db.SetDatabaseName(NextName("DSREAD"));
            db.SetDatabaseFileNameAnsi(w.Dir.File("ds.qvl"));
            db.Open();
            TTestDataSet ds(w);
            ds.SetDatabaseName(db.GetDatabaseName());
            ds.Open();
            // Bounded: the writer's rows, or 20,000 refreshes.
            int32_t last = 0;
            for (int32_t round = 0; round < 20000; ++round) {
                // Read before the refresh. If the writer had already finished, this round's
                // refresh sees its last rows; reading the flag afterwards could end the loop on a
                // count taken too early.
                const bool done = written;
                ds.Refresh();
                const int32_t count = static_cast<int32_t>(Keys(ds).size());
                if (count < last) ++failures; // rows never vanish
                last = count;
                if (done) break;
            }
            ds.Refresh();
            seen = static_cast<int32_t>(Keys(ds).size());
            ds.Close();
            db.Close();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Reached even when the reader fails, because its exceptions are caught above; destroying
        // a thread that was not joined would end the process. It also comes before failures is
        // read, as the writer may still add to it.
        writer.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(seen, Rows);
    }
    StopDatasets();
}

} // namespace
} // namespace qvl
