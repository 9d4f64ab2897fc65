/*
 * Exercises the local cursor through sessions: opening and altering tables, edits and their error
 * codes, projections, filters, BLOB streams, index order, ranges, and the factories behind cursors
 * and databases. Most tests use a fixture that connects a session to a new memory database and
 * keeps the cursors made from it. A row is built in the cursor's record buffer, posted to the
 * table, and read back by positioning and then fetching. The last test puts a stub database behind
 * the session to reach the disk paths without a file. Teardown order matters: buffers, cursors,
 * connection, then database.
 */
#include "engines/local/local_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/variant.h"
#include "core/wide_string_list.h"
#include "engines/engines.h"
#include "engines/local/local_blob_stream.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_table_data.h"
#include "engines/memory_table_kit.h"
#include "platform/text.h"
#include "storage/schema/record_buffer.h"
#include "storage/schema/view_def.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/expression_services.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

// These values are used as field numbers and match the positions in the columns array of Fields,
// so K is 0 and B is 3, the number the BLOB error text shows. A column moved there has to move
// here too, or a test would write one field and check another.
enum { K, V, S, B };

// Fields K (Integer), V (Integer), S (String 20), B (BLOB), as many as Count asks.
std::unique_ptr<TQVLFieldDefs> Fields(int32_t Count = 4) {
    // Count takes a prefix of the four columns: 2 gives K and V, 3 adds S. It must stay within 0
    // to 4, because the loop indexes the array without a check.
    auto fields = std::make_unique<TQVLFieldDefs>();
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20},
                   {u"B", aftBlob, 0}};
    for (int32_t i = 0; i < Count; ++i) {
        TQVLFieldDef* def = fields->AddCreated();
        def->SetName(columns[i].Name);
        def->SetFieldDefDataType(columns[i].Type, columns[i].Size);
        if (columns[i].Type == aftBlob) {
            def->FBLOBBlockSize = 1000;
            def->FBLOBCompressionAlgorithm = acaNone;
        }
    }
    return fields;
}

// Builds a one-column unique index on K. Callers pass the result, or its definition 0, straight
// from a temporary that dies at the end of the call, so whatever receives it must have taken what
// it needs by then.
std::unique_ptr<TQVLIndexDefs> UniqueKeyIndex(const char16_t* Name = u"IK") {
    auto indexes = std::make_unique<TQVLIndexDefs>();
    TQVLIndexDef* ik = indexes->AddCreated();
    ik->SetName(Name);
    ik->SetColumnCount(1);
    ik->GetIndexColumn(0).SetFieldName(u"K");
    ik->FUnique = true;
    return indexes;
}

// The text of an exception without the native code the exception appends.
std::string MessageOf(const EQVLException& E) {
    // The search runs from the end, so a marker that also occurs earlier in the text is kept and
    // just the last one is cut. Without a marker rfind gives npos and substr returns the whole
    // text.
    const std::string text = E.what();
    return text.substr(0, text.rfind(" - Native error: "));
}

// A memory session on a database of its own; cursors come from the session.
struct CursorWorld : ::testing::Test {
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;

    void SetUp() override {
        StartEngines();
        Db = testkit::ConnectNewMemoryDatabase(Session);
    }
    // Record buffers are freed through the cursor that allocated them, so this comes before the
    // cursors are destroyed. The cursors in turn go while the session is still connected. The
    // fixture deletes the database itself, after the disconnect, when the session no longer works
    // on it.
    void TearDown() override {
        for (auto& c : Cursors)
            FreeBuffers(*c);
        Cursors.clear();
        Session.SetConnected(false);
        delete Db;
    }
    static void FreeBuffers(TQVLLocalCursor& C) {
        C.CloseTable();
        if (C.FCurrentRecordBuffer != nullptr) C.FreeRecordBuffer(C.FCurrentRecordBuffer);
        if (C.FEditRecordBuffer != nullptr) C.FreeRecordBuffer(C.FEditRecordBuffer);
        if (C.FKeyBuffer != nullptr) C.FreeRecordBuffer(C.FKeyBuffer);
    }
    // Moves ownership from the session's base-class pointer into Cursors. The vector holds
    // pointers, so the returned reference stays valid when later cursors make it grow, and a test
    // can use several cursors side by side until TearDown.
    TQVLLocalCursor& NewCursor(const char16_t* Table = u"T") {
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(Table, false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(made.get());
        EXPECT_NE(local, nullptr);
        (void)made.release();
        Cursors.emplace_back(local);
        return *local;
    }
    // Opens C (creating the table from Defs when missing) and gives it record buffers.
    static void Open(TQVLLocalCursor& C, TQVLFieldDefs* Defs = nullptr,
                     TQVLIndexDefs* Indexes = nullptr) {
        // With null Defs a missing table cannot be made and the open raises. Buffers are allocated
        // after the open because their size depends on the table's layout, and just when
        // FCurrentRecordBuffer is null, so a cursor reopened on another structure keeps its old
        // buffers unless the test frees and clears them first.
        C.OpenTableByFieldDefs(Defs, Indexes, nullptr);
        if (C.FCurrentRecordBuffer == nullptr) {
            C.FCurrentRecordBuffer = C.AllocateRecordBuffer();
            C.FEditRecordBuffer = C.AllocateRecordBuffer();
        }
    }
    // The true passed here and in GetInt makes No a field number of the table itself. With false
    // it would be a position in the visible fields, which differs once a projection has reordered
    // them.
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
    // Runs the insert sequence: initialise the current buffer, set the fields, post with true for
    // a new record. Post reports failure in FErrorCode rather than by raising, hence the check.
    // The ASSERT leaves just this helper; the calling test is marked failed but goes on.
    static void Insert(TQVLLocalCursor& C, int32_t Key, int32_t Value) {
        C.InternalInitRecord(C.FCurrentRecordBuffer, true);
        SetInt(C, K, Key);
        SetInt(C, V, Value);
        C.InternalPost(true);
        ASSERT_EQ(C.FErrorCode, 0) << WideToUtf8(C.FErrorMessage);
    }
    // Reads the field of the current record, so the cursor must already stand on a fetched row. An
    // empty value skips the read and gives an empty string. The field is closed at the end so that
    // no open stream is left to affect a later open, post or stream count.
    static std::string ReadBLOB(TQVLLocalCursor& C, int32_t No) {
        TQVLStream* s = C.InternalCreateBlobStream(false, No, bomRead);
        std::string text(static_cast<size_t>(s->GetSize()), '\0');
        if (!text.empty()) s->ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
        C.InternalCloseBLOB(No);
        return text;
    }
};

// ---- Opening and the table-level operations ---------------------------------------------

TEST_F(CursorWorld, OpenCreatesAMissingMemoryTableOnlyWithDefinitions) {
    TQVLLocalCursor& plain = NewCursor(u"NONE");
    EXPECT_EQ(NativeCodeOf([&] { plain.OpenTableByFieldDefs(nullptr, nullptr, nullptr); }), 12434);
    EXPECT_FALSE(plain.FIsOpen);
    EXPECT_FALSE(Session.TableExists(u"NONE"));

    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get(), UniqueKeyIndex().get());
    ASSERT_TRUE(c.FIsOpen);
    EXPECT_TRUE(c.IsMemoryTable());
    EXPECT_FALSE(c.IsTemporaryTable());
    // The layout: the table's record, then the record id and the flag byte of the bookmark.
    const int32_t record = c.GetTableData()->GetRecordBufferSize();
    // The offsets add up as record, then 6 bytes of record id, then 1 flag byte. The key buffer
    // ends after the id, at record + 6, while the full record buffer includes the flag, record +
    // 7, and calculated fields start right behind it. Code that reaches for the flag uses
    // FBookmarkOffset + 6.
    EXPECT_EQ(c.FBookmarkOffset, record);
    EXPECT_EQ(c.FKeyOffset, record);
    EXPECT_EQ(c.FKeyBufferSize, record + 6);
    EXPECT_EQ(c.FRecordBufferSize, record + 7);
    EXPECT_EQ(c.FCalculatedFieldsOffset, record + 7);
    EXPECT_EQ(c.FVisibleFieldDefs.Count(), 4);
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(3)->FFieldNoReference, 3);
    EXPECT_EQ(c.FIndexDefs.Count(), 1);
    Insert(c, 1, 10);
    EXPECT_EQ(c.GetRecordCount(), 1);

    // A table of fields without any: the open fails, the cursor stays closed, and the empty
    // table object made for it does not stay behind.
    TQVLFieldDefs none;
    TQVLLocalCursor& bad = NewCursor(u"BAD");
    TQVLIndexDefs indexes;
    indexes.AddCreated(); // unnamed: refused by the table's checks
    bad.FIsDesignMode = true;
    EXPECT_NE(NativeCodeOf([&] { bad.OpenTableByFieldDefs(Fields(2).get(), &indexes, nullptr); }),
              0);
    EXPECT_FALSE(bad.FIsOpen);
    EXPECT_EQ(bad.GetTableData(), nullptr);
    EXPECT_FALSE(Session.TableExists(u"BAD"));
}

TEST_F(CursorWorld, DesignModeRecreatesOnlyAnEmptyTableOfAnotherStructure) {
    TQVLLocalCursor& c = NewCursor();
    c.FIsDesignMode = true;
    Open(c, Fields(2).get());
    c.CloseTable();
    // Same table, three fields: empty, so made again.
    c.OpenTableByFieldDefs(Fields(3).get(), nullptr, nullptr);
    EXPECT_EQ(c.FFieldDefs.Count(), 3);
    c.CloseTable();
    // Unchanged definitions leave it alone; one record keeps it as it is.
    FreeBuffers(c);
    // The buffers were allocated while the table had two fields. Open allocates only when it finds
    // a null pointer, so they are cleared here to get new ones that fit the three-field layout
    // before Insert writes into them.
    c.FCurrentRecordBuffer = c.FEditRecordBuffer = nullptr;
    Open(c, Fields(3).get());
    Insert(c, 5, 50);
    c.CloseTable();
    // Asks for four fields and an index, but the table now holds one record. The open still
    // succeeds and silently keeps the stored structure: three fields, no index, and the record
    // with key 5.
    c.OpenTableByFieldDefs(Fields(4).get(), UniqueKeyIndex().get(), nullptr);
    EXPECT_EQ(c.FFieldDefs.Count(), 3);
    EXPECT_EQ(c.FIndexDefs.Count(), 0);
    EXPECT_EQ(c.GetRecordCount(), 1);
}

TEST_F(CursorWorld, CreateReplacesDeleteDropsAViewAndRenameFollows) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields(2).get());
    Insert(c, 1, 1);
    c.CloseTable();
    // Creating over an existing table throws away its structure and its rows and leaves the cursor
    // closed. The following open passes no definitions, which works because the table now exists,
    // and finds three fields and zero records.
    c.CreateTable(Fields(3).get(), nullptr, nullptr);
    EXPECT_FALSE(c.FIsOpen);
    c.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    EXPECT_EQ(c.FFieldDefs.Count(), 3);
    EXPECT_EQ(c.GetRecordCount(), 0);

    c.RenameTable(u"T2");
    EXPECT_FALSE(c.FIsOpen);
    EXPECT_EQ(c.FTableName, u"T2");
    EXPECT_TRUE(Session.TableExists(u"T2"));
    EXPECT_FALSE(Session.TableExists(u"T"));
    c.RenameField(u"V", u"W");
    EXPECT_FALSE(c.FIsOpen);
    c.EmptyTable();

    // A view of the memory database goes when a table of its name is deleted.
    TQVLWideStringList read;
    read.Add(u"T2");
    Db->CreateView(&Session, u"VW", new TQVLViewDef(u"VW", u"SELECT * FROM T2", read, nullptr,
                                                    false, u""));
    TQVLLocalCursor& v = NewCursor(u"VW");
    // No table is called VW, so the delete falls to the view of that name and the view count drops
    // to 0. After that the name stands for nothing, and emptying and renaming raise 10073 and
    // 10151.
    v.DeleteTable(false);
    EXPECT_EQ(Db->GetViewCount(), 0);
    EXPECT_EQ(NativeCodeOf([&] { v.EmptyTable(); }), 10073);
    EXPECT_EQ(NativeCodeOf([&] { v.RenameTable(u"X"); }), 10151);

    c.DeleteTable(false);
    EXPECT_FALSE(Session.TableExists(u"T2"));
    EXPECT_EQ(c.GetTableData(), nullptr);
    AnsiString log;
    // For a memory cursor a repair has nothing to do: it reports success with an empty log, even
    // here, where the table has just been deleted and the cursor has no table data.
    EXPECT_TRUE(c.RepairTable(log, nullptr, nullptr));
    EXPECT_TRUE(log.empty());
}

TEST_F(CursorWorld, IndexesAndTheirErrors) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    c.AddIndex(UniqueKeyIndex()->GetIndexDef(0));
    TQVLIndexDef same;
    // The name differs from the existing IK in case alone and the index is on another column, so
    // error 20022 shows that index names are compared without regard to case. The counts checked
    // below show that neither failed call changed the definitions.
    same.SetName(u"ik");
    same.SetColumnCount(1);
    same.GetIndexColumn(0).SetFieldName(u"V");
    EXPECT_EQ(NativeCodeOf([&] { c.AddIndex(&same); }), 20022);
    EXPECT_EQ(NativeCodeOf([&] { c.DeleteIndex(u"NOPE"); }), 20021);
    EXPECT_EQ(c.GetIndexDefs()->Count(), 1);
    EXPECT_EQ(c.FConstraintDefs.Count(), 1);

    // The build reads the table's records through a private local cursor.
    Insert(c, 1, 30);
    Insert(c, 2, 10);
    Insert(c, 3, 20);
    TQVLIndexDef pk;
    pk.SetName(u"PK");
    pk.SetColumnCount(1);
    pk.GetIndexColumn(0).SetFieldName(u"V");
    pk.FPrimary = true;
    pk.FUnique = true;
    // The index is added to a table that already has rows, with V values 30, 10 and 20 in
    // insertion order. Walking by PK must then give 10, 20, 30, which fails if the build skips
    // existing records. Being primary, the index also has to show up as a ctPK constraint beside
    // the one from IK.
    c.AddIndex(&pk);
    EXPECT_EQ(c.FIndexDefs.Count(), 2);
    bool primary = false;
    for (int32_t i = 0; i < c.FConstraintDefs.Count(); ++i)
        primary = primary || c.FConstraintDefs.GetDef(i)->FConstraintType == ctPK;
    EXPECT_TRUE(primary);
    c.SetIndexName(u"PK");
    std::vector<int32_t> values;
    // InternalFirst places the cursor before the first row and loads nothing, so the first grmNext
    // fetches row one. The same pairing is used for the other forward walks in these tests.
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK)
        values.push_back(GetInt(c, V));
    EXPECT_EQ(values, (std::vector<int32_t>{10, 20, 30}));
    // An empty name goes back to no chosen index, so PK is not the cursor's active order when it
    // is deleted.
    c.SetIndexName(u"");
    c.DeleteIndex(u"PK");
    EXPECT_EQ(c.FIndexDefs.Count(), 1);
}

// ---- Edit outcomes ------------------------------------------------------------------------

TEST_F(CursorWorld, EditOutcomesAndTheirMessages) {
    TQVLLocalCursor& c = NewCursor();
    // Slots for two billion records: the memory manager refuses such a block.
    c.FMemoryTableAllocBy = 2000000000;
    Open(c, Fields().get(), UniqueKeyIndex().get());
    c.InternalInitRecord(c.FCurrentRecordBuffer, true);
    SetInt(c, K, 1);
    c.InternalPost(true);
    EXPECT_EQ(c.FErrorCode, -1);
    EXPECT_EQ(c.FErrorMessage, u"Error adding record, table name = T, InMemory = -1, Temporary = 0");
    // Offset 6 past the bookmark start is the flag byte behind the 6-byte record id. A failed
    // insert must leave it as inserting, so the buffer still describes a new, unposted record.
    EXPECT_EQ(c.FCurrentRecordBuffer[c.FBookmarkOffset + 6], BookmarkFlagInserting);
    c.DeleteTable(false);

    TQVLLocalCursor& d = NewCursor(u"T");
    Open(d, Fields().get());
    d.AddIndex(UniqueKeyIndex()->GetIndexDef(0));
    Insert(d, 1, 10);
    // A duplicate key fails the unique constraint: -8, the add message and the reason.
    d.InternalInitRecord(d.FCurrentRecordBuffer, true);
    SetInt(d, K, 1);
    d.InternalPost(true);
    EXPECT_EQ(d.FErrorCode, -8);
    const std::u16string prefix =
        u"Error adding record, table name = T, InMemory = -1, Temporary = 0\r\n";
    // Just the fixed start of the message is compared, and the size check proves that a reason
    // follows it. The wording of the reason comes from the constraint check and is left open.
    EXPECT_EQ(d.FErrorMessage.substr(0, prefix.size()), prefix);
    EXPECT_GT(d.FErrorMessage.size(), prefix.size());

    // An update off any record raises in the table: -2 and the reason after the text.
    d.InternalFirst();
    d.InternalPost(false);
    EXPECT_EQ(d.FErrorCode, -2);
    const std::u16string update = u"Error updating record: ";
    EXPECT_EQ(d.FErrorMessage.substr(0, update.size()), update);
    EXPECT_GT(d.FErrorMessage.size(), update.size());
    // The cursor still stands before the first row, so the delete has no record to work on either.
    // The codes keep the operations apart: -2 for the update, -3 for the delete, and for inserts
    // -1 or, on a broken constraint, -8.
    d.InternalDelete();
    EXPECT_EQ(d.FErrorCode, -3);
    EXPECT_FALSE(d.FErrorMessage.empty());
}

// ---- Projection ---------------------------------------------------------------------------

TEST_F(CursorWorld, ProjectionErrorsAndAliases) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    TQVLWideStringList two, one, none, bad, aliases;
    two.Add(u"V");
    two.Add(u"K");
    one.Add(u"K");
    bad.Add(u"S");
    bad.Add(u"Q");
    bad.Add(u"K");
    for (int i = 0; i < 3; ++i)
        aliases.Add(u"");
    auto e = CatchNative([&] { c.ApplyProjection(&two, &one); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10321);
    EXPECT_EQ(MessageOf(*e), "Error - different lists length. L1 = 2, L2 = 1");
    // The open had made all four fields visible, so a count of 0 shows that a projection with
    // lists of unequal length does not keep the previous one. A caller that catches the error has
    // to apply a valid projection before using visible fields.
    EXPECT_EQ(c.FVisibleFieldDefs.Count(), 0);
    EXPECT_EQ(NativeCodeOf([&] { c.ApplyProjection(&none, &none); }), 10322);
    EXPECT_EQ(NativeCodeOf([&] { c.ApplyProjection(&bad, &aliases); }), 10323);
    // The list was S, Q, K. S was added, the unknown Q raised 10323, and K was not reached, so a
    // failed projection can stay half built with one field.
    ASSERT_EQ(c.FVisibleFieldDefs.Count(), 1);
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->GetName(), u"S");

    TQVLWideStringList named;
    named.Add(u"VALUE");
    named.Add(u"");
    // The alias VALUE renames V, while the empty alias lets K keep its name. The new names belong
    // to the visible definitions: the cursor's FFieldDefs and the table's own definitions still
    // say V, so a projection cannot rename a field for other cursors.
    c.ApplyProjection(&two, &named);
    ASSERT_EQ(c.FVisibleFieldDefs.Count(), 2);
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->GetName(), u"VALUE");
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(0)->FFieldNoReference, V);
    EXPECT_EQ(c.FVisibleFieldDefs.GetDef(1)->GetName(), u"K");
    EXPECT_EQ(c.FFieldDefs.GetDef(V)->GetName(), u"V");
    EXPECT_EQ(c.GetTableData()->GetFieldManager()->GetFieldDefs().GetDef(V)->GetName(), u"V");
    // Visible field numbers reach the table's fields through the projection.
    Insert(c, 3, 30);
    TQVLVariant v;
    // With false the number 0 is a visible position. The projection put V first, so 0 leads to
    // table field 1 and gives 30; read as a table field number it would be K and give 3.
    c.GetFieldValue(v, 0, false, true);
    EXPECT_EQ(v.GetAsInteger(), 30);
}

TEST_F(CursorWorld, FiltersLocateAndSQLFilterOwnership) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    // The expression services are shared by the whole process, so the old ones are kept and put
    // back a few lines below. The checks between use EXPECT, which does not leave the test, so a
    // failed check cannot skip the restore.
    std::shared_ptr<TQVLExpressionServices> old = SetExpressionServices(nullptr);
    EXPECT_EQ(NativeCodeOf([&] { c.ActivateFilters(u"K > 1", false, false); }), 20130);
    EXPECT_EQ(NativeCodeOf([&] { c.Locate(u"K", {}, false, false); }), 20131);
    SetExpressionServices(old);
    // The SQL filter held is the cursor's; one it replaced is its replacer's.
    auto* first = new testkit::PredicateExpression([](const uint8_t*) { return true; });
    auto second = std::make_unique<testkit::PredicateExpression>([](const uint8_t*) {
        return true;
    });
    c.SetSQLFilter(first);
    // Setting a second filter does not free the first, so the test takes that one over in a
    // unique_ptr. Until release() is called below, second still owns the other filter, and the
    // cursor must be given null first so that there is one owner at a time. DeactivateFilters
    // leaves the SQL filter in place.
    c.SetSQLFilter(second.get());
    std::unique_ptr<TQVLSearchExpression> replaced(first);
    c.DeactivateFilters();
    EXPECT_EQ(c.FSQLFilterExpression, second.get());
    c.SetSQLFilter(nullptr);
    c.SetSQLFilter(second.release());
    c.CloseTable(); // frees the filter it holds (the sanitizer build would see a leak)
    EXPECT_EQ(c.FSQLFilterExpression, nullptr);
}

// ---- BLOB streams -------------------------------------------------------------------------

// A dataset-level stream over a local stream: freeing it detaches it and closes the field.
class UserStream : public TQVLStream {
public:
    // Registers itself in the local stream, which then points back at it. The local stream must
    // outlive this object, because the destructor reads the pointer again.
    UserStream(TQVLLocalCursor& C, TQVLLocalBLOBStream& S, int32_t FieldNo, int32_t& Freed)
        : FCursor(C), FStream(&S), FFieldNo(FieldNo), FFreed(Freed) {
        S.FUserBLOBStream = this;
    }
    ~UserStream() override {
        // The order breaks a cycle. Closing a field frees the user stream attached to it, so this
        // object has to detach itself before it closes the field, or that close would find the
        // pointer and delete it a second time. The count goes up first and shows a double free as
        // an extra step.
        ++FFreed;
        if (FStream->FUserBLOBStream == this) FStream->FUserBLOBStream = nullptr;
        FCursor.InternalCloseBLOB(FFieldNo);
    }
    void SetSize(int64_t) override {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }

private:
    TQVLLocalCursor& FCursor;
    TQVLLocalBLOBStream* FStream;
    int32_t FFieldNo;
    int32_t& FFreed;
};

TEST_F(CursorWorld, BLOBStreamsModesAndChecks) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    c.InternalInitRecord(c.FCurrentRecordBuffer, true);
    SetInt(c, K, 1);
    TQVLStream* w = c.InternalCreateBlobStream(true, B, bomWrite);
    w->WriteBuffer("stored", 6);
    c.InternalCloseBLOB(B);
    c.InternalPost(true);
    ASSERT_EQ(c.FErrorCode, 0);
    c.InternalFirst();
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);

    // The fields are numbered 0 to 3, so 4 is the first number out of range. Opening and closing
    // check it separately and raise different codes, 10110 and 10118.
    EXPECT_EQ(NativeCodeOf([&] { c.InternalCreateBlobStream(false, 4, bomRead); }), 10110);
    EXPECT_EQ(NativeCodeOf([&] { c.InternalCloseBLOB(4); }), 10118);

    // One writer and a reader may be open on the field together, but a second writer is refused
    // with 10115. The refused stream is not recorded, which is why the count of open streams
    // further down is 2.
    TQVLStream* writer = c.InternalCreateBlobStream(false, B, bomReadWrite);
    TQVLStream* reader = c.InternalCreateBlobStream(false, B, bomRead);
    auto e = CatchNative([&] { c.InternalCreateBlobStream(false, B, bomWrite); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10115);
    EXPECT_EQ(MessageOf(*e), "BLOB field already opened. FieldNo = 3, FieldName = B");
    // The read-write stream starts with the stored value.
    char text[16] = {};
    ASSERT_EQ(writer->Read(text, 16), 6);
    EXPECT_STREQ(text, "stored");
    // A reader reads and seeks, and refuses to change.
    EXPECT_EQ(NativeCodeOf([&] { reader->Write("x", 1); }), 10115);
    EXPECT_EQ(NativeCodeOf([&] { reader->SetSize(0); }), 10116);
    EXPECT_EQ(reader->Seek(2, soBeginning), 2);
    // The buffer still holds "stored". Reading 4 bytes from position 2 over it would leave
    // "oreded", so it is cleared to make the comparison end after "ored".
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(reader->Read(text, 16), 4);
    EXPECT_STREQ(text, "ored");
    EXPECT_EQ(reader->GetSize(), 6);
    EXPECT_FALSE(reader->FModified);
    EXPECT_EQ(c.GetBLOBStreams().size(), 2u);
    c.ClearBLOBStreams(false);
    EXPECT_TRUE(c.GetBLOBStreams().empty());
    EXPECT_EQ(ReadBLOB(c, B), "stored");

    c.CloseTable();
    // Field 0 exists in the table, yet a closed cursor answers with 10110, the same code as for a
    // number out of range.
    EXPECT_EQ(NativeCodeOf([&] { c.InternalCreateBlobStream(false, 0, bomRead); }), 10110);
}

TEST_F(CursorWorld, PostingKeepsWhatAnOpenWriterWrote) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    c.InternalInitRecord(c.FCurrentRecordBuffer, true);
    SetInt(c, K, 7);
    TQVLStream* w = c.InternalCreateBlobStream(true, B, bomWrite);
    w->WriteBuffer("written", 7);
    // The writer is left open on purpose: posting has to write its data into the record and close
    // the stream, so the list is empty afterwards and the value reads back as "written".
    c.InternalPost(true);
    ASSERT_EQ(c.FErrorCode, 0);
    EXPECT_TRUE(c.GetBLOBStreams().empty());
    c.InternalFirst();
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
    EXPECT_EQ(ReadBLOB(c, B), "written");

    // Cancelling discards a writer's data.
    std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                static_cast<size_t>(c.FRecordBufferSize));
    // The lines above copy the fetched row into FEditRecordBuffer, so both buffers hold the same
    // row when the edit starts. The random test does the same before its updates.
    c.InternalEdit();
    w = c.InternalCreateBlobStream(false, B, bomWrite);
    w->WriteBuffer("dropped", 7);
    c.InternalCancel(false);
    EXPECT_TRUE(c.GetBLOBStreams().empty());
    ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
    EXPECT_EQ(ReadBLOB(c, B), "written");
    // A count of 1 shows that the cancelled writer left no second value in the table; reading the
    // field alone would not reveal an orphan.
    EXPECT_EQ(c.GetTableData()->GetBLOBValueCount(), 1);
}

TEST_F(CursorWorld, UserStreamsAreFreedOnceAndTheirStreamWritten) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields().get());
    c.InternalInitRecord(c.FCurrentRecordBuffer, true);
    SetInt(c, K, 1);
    int32_t freed = 0;
    // Closing the field frees the user stream, which closes the field again.
    auto* w = static_cast<TQVLLocalBLOBStream*>(c.InternalCreateBlobStream(true, B, bomWrite));
    w->WriteBuffer("one", 3);
    new UserStream(c, *w, B, freed);
    c.InternalCloseBLOB(B);
    EXPECT_EQ(freed, 1);
    EXPECT_TRUE(c.GetBLOBStreams().empty());

    // ClearBLOBStreams closes a stream with a user stream through it: written, freed once.
    w = static_cast<TQVLLocalBLOBStream*>(c.InternalCreateBlobStream(true, B, bomWrite));
    w->WriteBuffer("two", 3);
    new UserStream(c, *w, B, freed);
    // Adds a plain reader next to the writer, so that ClearBLOBStreams has to handle a stream with
    // a user stream and one without in a single pass. The writer's "two" must survive that pass
    // and reach the record with the post.
    c.InternalCreateBlobStream(true, B, bomRead);
    c.ClearBLOBStreams(true);
    EXPECT_EQ(freed, 2);
    EXPECT_TRUE(c.GetBLOBStreams().empty());
    c.InternalPost(true);
    ASSERT_EQ(c.FErrorCode, 0);
    c.InternalFirst();
    ASSERT_EQ(c.GetRecordBuffer(grmNext), grrOK);
    EXPECT_EQ(ReadBLOB(c, B), "two");

    // Closing the cursor frees a user stream still attached, once.
    w = static_cast<TQVLLocalBLOBStream*>(c.InternalCreateBlobStream(false, B, bomRead));
    new UserStream(c, *w, B, freed);
    c.CloseTable();
    EXPECT_EQ(freed, 3);
}

// Checks ownership without a cursor. The stream handed to the constructor is destroyed once with
// the BLOB stream, even with FDoNotFreeCompressedStream set, while the attached user stream is
// left to its owner. A null stream is refused with 20133.
TEST(LocalBLOBStream, FreesWhatItOwns) {
    struct Counted : TQVLStream {
        int32_t& Freed;
        explicit Counted(int32_t& F) : Freed(F) {}
        ~Counted() override { ++Freed; }
        void SetSize(int64_t) override {}
        int32_t Read(void*, int32_t) override { return 0; }
        int32_t Write(const void*, int32_t Count) override { return Count; }
        int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    };
    int32_t freed = 0, userFreed = 0;
    auto user = std::make_unique<Counted>(userFreed);
    {
        TQVLLocalBLOBStream s(std::make_unique<Counted>(freed), nullptr, bomWrite, 0);
        s.FDoNotFreeCompressedStream = true;
        s.FUserBLOBStream = user.get();
        EXPECT_EQ(s.Write("ab", 2), 2);
        EXPECT_TRUE(s.FModified);
        EXPECT_EQ(s.GetFieldStream(), nullptr);
    }
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(userFreed, 0);
    EXPECT_EQ(NativeCodeOf([] { TQVLLocalBLOBStream(nullptr, nullptr, bomRead, 0); }), 20133);
}

// ---- Records against a model ---------------------------------------------------------------

TEST_F(CursorWorld, RandomEditsAgreeWithAMapModel) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields(3).get());
    c.AddIndex(UniqueKeyIndex()->GetIndexDef(0));
    c.SetIndexName(u"IK");
    ASSERT_NE(c.GetIndexID(), -1);
    std::map<int32_t, int32_t> model;
    // The fixed seed gives the same sequence of steps on each run, so a failure can be repeated.
    std::mt19937 random(20261212);

    // Positions on Key through the index; false when absent.
    auto seek = [&](int32_t Key) {
        // The key buffer is allocated on first use and then reused; the fixture frees it through
        // FKeyBuffer. FindKey merely positions the cursor, so the fetch with grmCurrent is needed
        // to load the row before an update or delete works on it.
        c.FKeyBuffer = c.FKeyBuffer != nullptr ? c.FKeyBuffer : c.AllocateKeyRecordBuffer();
        c.InternalInitKeyBuffer(c.FKeyBuffer);
        TQVLVariant v;
        v.SetAsInteger(Key);
        c.SetFieldValue(v, K, true, c.FKeyBuffer);
        c.FKeyFieldCount = 1;
        return c.FindKey(scEqual) && c.GetRecordBuffer(grmCurrent) == grrOK;
    };
    auto scan = [&](bool Forward) {
        std::vector<std::pair<int32_t, int32_t>> rows;
        // Starts outside the rows at either end and steps inward, so the walk must finish with EOF
        // going forward and BOF going back. Backward rows are reversed, which lets both directions
        // be compared with the map, whose order is ascending by key like the index.
        Forward ? c.InternalFirst() : c.InternalLast();
        TQVLGetRecordResult r;
        while ((r = c.GetRecordBuffer(Forward ? grmNext : grmPrior)) == grrOK)
            rows.emplace_back(GetInt(c, K), GetInt(c, V));
        EXPECT_EQ(r, Forward ? grrEOF : grrBOF);
        if (!Forward) std::reverse(rows.begin(), rows.end());
        return rows;
    };
    for (int32_t step = 0; step < 600; ++step) {
        const int32_t key = static_cast<int32_t>(random() % 200);
        const int32_t value = static_cast<int32_t>(random() % 1000);
        // Half the steps insert, a quarter update and a quarter delete. With 600 steps over 200
        // keys, duplicate inserts and misses on absent keys come up often: a duplicate must fail
        // with -8 and leave the model alone, and a miss must make seek return false.
        switch (random() % 4) {
        case 0:
        case 1: {
            c.InternalInitRecord(c.FCurrentRecordBuffer, true);
            SetInt(c, K, key);
            SetInt(c, V, value);
            c.InternalPost(true);
            if (model.count(key) != 0) {
                EXPECT_EQ(c.FErrorCode, -8);
            } else {
                ASSERT_EQ(c.FErrorCode, 0) << WideToUtf8(c.FErrorMessage);
                model[key] = value;
            }
            break;
        }
        case 2:
            ASSERT_EQ(seek(key), model.count(key) != 0);
            if (model.count(key) != 0) {
                std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                            static_cast<size_t>(c.FRecordBufferSize));
                c.InternalEdit();
                SetInt(c, V, value);
                c.InternalPost(false);
                ASSERT_EQ(c.FErrorCode, 0) << WideToUtf8(c.FErrorMessage);
                model[key] = value;
            }
            break;
        default:
            if (seek(key)) {
                c.InternalDelete();
                ASSERT_EQ(c.FErrorCode, 0) << WideToUtf8(c.FErrorMessage);
                model.erase(key);
            }
            break;
        }
        // Compares the whole table after steps 49, 99 and so on up to 599, twelve times in all,
        // since a full walk both ways after each step would be slow.
        if (step % 50 != 49) continue;
        const std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
        ASSERT_EQ(scan(true), expected);
        ASSERT_EQ(scan(false), expected);
        EXPECT_EQ(c.GetRecordCount(), static_cast<int64_t>(model.size()));
    }

    // Record numbers follow the index order.
    ASSERT_GE(model.size(), 3u);
    // Record numbers start at 1, so 2 is the second smallest key, the one after model.begin().
    c.SetRecNo(2);
    ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
    EXPECT_EQ(GetInt(c, K), std::next(model.begin())->first);
    EXPECT_EQ(c.GetRecNo(), 2);

    // A range over the keys [lo, hi] shows exactly the model's keys inside it.
    const int32_t lo = 50, hi = 120;
    uint8_t* start = c.AllocateKeyRecordBuffer();
    uint8_t* end = c.AllocateKeyRecordBuffer();
    for (auto [buffer, key] : {std::pair{start, lo}, std::pair{end, hi}}) {
        c.InternalInitKeyBuffer(buffer);
        TQVLVariant v;
        v.SetAsInteger(key);
        c.SetFieldValue(v, K, true, buffer);
    }
    // One key field counts on each side. With both flags false the bounds belong to the range, so
    // keys 50 and 120 are shown if present, and GetRecordCount counts just the rows inside. The
    // test still owns both buffers and frees them after the reset.
    c.ApplyRange(start, end, 1, 1, false, false);
    std::vector<std::pair<int32_t, int32_t>> inside;
    for (auto [k, v] : model)
        if (k >= lo && k <= hi) inside.emplace_back(k, v);
    EXPECT_EQ(scan(true), inside);
    EXPECT_EQ(c.GetRecordCount(), static_cast<int64_t>(inside.size()));
    c.ResetRange();
    EXPECT_EQ(c.FRangeStartBuffer, nullptr);
    EXPECT_EQ(scan(true).size(), model.size());
    c.FreeRecordBuffer(start);
    c.FreeRecordBuffer(end);
}

// Bulk changes right after a range is set, before any walk of the cursor: only the rows in
// the range change (a delete once emptied the table, an update changed every row), and the
// update leaves the cursor's own edit buffer in place (it once took its place and freed it).
TEST_F(CursorWorld, BulkChangesRightAfterARangeTouchOnlyItsRows) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields(2).get());
    c.AddIndex(UniqueKeyIndex()->GetIndexDef(0));
    for (int32_t k = 0; k < 20; ++k)
        Insert(c, k, k * 10);
    c.SetIndexName(u"IK");
    uint8_t* start = c.AllocateKeyRecordBuffer();
    uint8_t* end = c.AllocateKeyRecordBuffer();
    auto range = [&](int32_t Low, int32_t High) {
        for (auto [buffer, key] : {std::pair{start, Low}, std::pair{end, High}}) {
            c.InternalInitKeyBuffer(buffer);
            TQVLVariant v;
            v.SetAsInteger(key);
            c.SetFieldValue(v, K, true, buffer);
        }
        c.ApplyRange(start, end, 1, 1, false, false);
    };
    auto rows = [&] {
        // The range is lifted first, otherwise rows outside it would be missing from the result
        // and damage done to them would go unseen.
        c.ResetRange();
        std::map<int32_t, int32_t> all;
        c.InternalFirst();
        while (c.GetRecordBuffer(grmNext) == grrOK)
            all[GetInt(c, K)] = GetInt(c, V);
        return all;
    };
    range(5, 9);
    TQVLVariant minus;
    minus.SetAsInteger(-1);
    uint8_t* const ownEdit = c.FEditRecordBuffer;
    c.UpdateVisibleRecords({u"V"}, {&minus}, false);
    // The update works in a buffer of its own and gives the cursor its edit buffer back.
    EXPECT_EQ(c.FEditRecordBuffer, ownEdit);
    range(12, 14);
    c.DeleteVisibleRecords();
    // The table starts with V = 10 * K for keys 0 to 19. Keys 5 to 9 now hold -1, keys 12 to 14
    // are gone, and the others are unchanged: key 4 still has 40, key 15 has 150, and 17 rows
    // remain.
    std::map<int32_t, int32_t> expected;
    for (int32_t k = 0; k < 20; ++k)
        if (k < 12 || k > 14) expected[k] = k >= 5 && k <= 9 ? -1 : k * 10;
    EXPECT_EQ(rows(), expected);
    c.FreeRecordBuffer(start);
    c.FreeRecordBuffer(end);
}

// ---- Factories ------------------------------------------------------------------------------

TEST_F(CursorWorld, TheStorageCoreOpensLocalCursors) {
    TQVLLocalCursor& c = NewCursor();
    Open(c, Fields(2).get());
    Insert(c, 4, 40);
    TQVLLocalCursorFactory factory = GetLocalCursorFactory();
    ASSERT_TRUE(factory);
    TQVLLocalCursorRequest request;
    request.Session = &Session;
    request.InMemory = true;
    request.TableName = u"T";
    std::unique_ptr<TQVLCursor> opened = factory(request);
    ASSERT_TRUE(opened->FIsOpen);
    EXPECT_TRUE(opened->FirstPosition);
    EXPECT_EQ(opened->GetRecordCount(), 1);
    opened->CloseTable();

    // Attached to the table data: closing drops it without closing the table.
    request.TableData = c.GetTableData();
    std::unique_ptr<TQVLCursor> attached = factory(request);
    EXPECT_TRUE(attached->FIsOpen);
    attached.reset();
    EXPECT_TRUE(c.FIsOpen);
    EXPECT_EQ(c.GetRecordCount(), 1);
    request.TableData = nullptr;
    request.TableName = u"MISSING";
    EXPECT_EQ(NativeCodeOf([&] { factory(request); }), 12434);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// ---- Disk cursors over a stand-in disk engine ----------------------------------------------

// A disk table object whose table operations all raise; it counts its releases.
class RaisingTable : public testkit::StubTableData {
public:
    RaisingTable(TQVLDatabaseData* Db, int32_t& Released)
        : StubTableData(Db, nullptr), FReleased(Released) {}
    void DeleteTable(TQVLBaseSession*, bool, bool) override { Raise(); }
    void EmptyTable(TQVLCursor*, bool) override { Raise(); }
    void RenameTable(TQVLCursor*, const WideString&) override { Raise(); }
    // Counts the release and keeps the object, so the test can still inspect the table in the
    // database's list afterwards. The counter is a reference into the database stub and thus adds
    // up over all its tables.
    void FreeIfNoSessionsConnected() override { ++FReleased; }
    [[noreturn]] static void Raise() { throw EQVLException(12345, "refused"); }
    int32_t& FReleased;
};

class DiskStub : public testkit::StubDatabaseData {
public:
    TQVLTableData* CreateTableData(TQVLCursor* Cursor) override {
        auto* table = new RaisingTable(this, Released);
        table->SetTableName(Cursor->FTableName);
        // The database's list takes the table over; the returned pointer does not own it. The name
        // is set before that, from the cursor that asked for the table.
        AddTableData(table);
        return table;
    }
    int32_t Released = 0;
};

TEST(LocalCursorDisk, TableObjectsAreReleasedWhenTheirOperationRaises) {
    StartEngines();
    // The factory is shared by the process, so the previous one is kept and put back at the end.
    // The file name set below need not exist, as the stub opens nothing.
    TQVLDiskDatabaseFactory saved = SetDiskDatabaseFactory(
        [](TQVLLocalSession&) -> std::unique_ptr<TQVLDatabaseData> {
            return std::make_unique<DiskStub>();
        });
    TQVLLocalSession session;
    session.FDatabaseFileName = "/nowhere/disk.qvl";
    session.SetConnected(true);
    auto* db = static_cast<DiskStub*>(session.GetDatabaseData());
    std::unique_ptr<TQVLCursor> made = session.CreateCursor(u"T", false);
    auto& c = static_cast<TQVLLocalCursor&>(*made);
    EXPECT_FALSE(c.FInMemory);
    EXPECT_FALSE(c.FTemporary);

    const struct {
        const char* Name;
        std::function<void()> Step;
    } cases[] = {{"empty", [&] { c.EmptyTable(); }},
                 {"rename", [&] { c.RenameTable(u"U"); }},
                 {"delete", [&] { c.DeleteTable(false); }}};
    int32_t released = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        EXPECT_EQ(NativeCodeOf(k.Step), 12345);
        // Each operation makes a table object of its own, and the count must go up by exactly one
        // per case although the operation raised. The cursor must also let go of the object, keep
        // its name T even after the failed rename, and leave no pin on a table in the list.
        EXPECT_EQ(db->Released, ++released);
        EXPECT_EQ(c.GetTableData(), nullptr);
        EXPECT_EQ(c.FTableName, u"T");
        for (const auto& table : db->GetTableDataList())
            EXPECT_EQ(db->GetTableDataPins(table.get()), 0);
    }

    // Inside a transaction the disk cursor refuses the operations the file cannot undo.
    session.StartTransaction();
    EXPECT_EQ(NativeCodeOf([&] { c.DeleteTable(false); }), 10838);
    EXPECT_EQ(NativeCodeOf([&] { c.RenameTable(u"U"); }), 10839);
    EXPECT_EQ(NativeCodeOf([&] { c.RenameField(u"A", u"B"); }), 11165);
    session.Rollback();
    AnsiString log;
    // The transaction is already rolled back, and the repair is still refused with 11165, unlike
    // on a memory cursor, where it succeeds with an empty log.
    EXPECT_EQ(NativeCodeOf([&] { c.RepairTable(log, nullptr, nullptr); }), 11165);

    // The cursor goes before the disconnect and the database after it, the same order as in the
    // fixture, because each uses the next.
    made.reset();
    session.SetConnected(false);
    SetDiskDatabaseFactory(std::move(saved));
    delete db;
}

} // namespace
} // namespace qvl
