// What a client reads of the server's cursor and SQL answers: the cursor description with its
// field-number references, the record layout and the static result.
#include "net/remote/client_replies.h"
#include "net/remote/block_result_cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "platform/text.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/temporary/temporary_database_data.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/table/database_data.h"
#include "tests/storage/engine_test_stubs.h"

namespace qvl {
namespace {

// The native code raised by F; 0 when it read through. Anything but an EQVLException fails.
template <class F> int32_t CodeOf(F&& Body) {
    try {
        Body();
        return 0;
    } catch (const EQVLException& e) {
        return e.NativeError();
    } catch (const std::exception& e) {
        // The recorded failure is what fails the test here; a caller that expects just a code
        // other than 0 would accept the -1.
        ADD_FAILURE() << "not an EQVLException: " << e.what();
        return -1;
    }
}

// Name is a borrowed pointer, which the string literals of these tests keep valid. Size matters
// for the string types; the columns of other types pass 0.
struct TColumn {
    const char16_t* Name;
    TQVLAdvancedFieldType Type;
    int32_t Size;
};

// Appends in list order, so a column's index in the list is the field number that the references
// use, provided Defs starts empty.
void AddFields(TQVLFieldDefs& Defs, const std::vector<TColumn>& Columns) {
    for (const TColumn& c : Columns) {
        TQVLFieldDef* def = Defs.AddCreated();
        def->SetName(c.Name);
        def->SetFieldDefDataType(c.Type, c.Size);
    }
}

// A cursor description as a server writes it: fields, visible fields (with the references when
// the description is a query's), one index, no constraints.
std::vector<uint8_t> Description(const std::vector<TColumn>& Fields,
                                 const std::vector<TColumn>& Visible, bool IsQuery,
                                 const std::vector<int32_t>& References) {
    // The parts must be written in the order the reader takes them, since nothing in the stream
    // names them: cursor number, comment, fields, visible fields, indexes, constraints, then the
    // query part.
    TQVLMemoryStream s;
    SaveValueToStream<int32_t>(42, s, 1);
    SaveWideStringToStream(u"the comment", s, 1);
    TQVLFieldDefs fields, visible;
    AddFields(fields, Fields);
    AddFields(visible, Visible);
    fields.SaveToStream(s);
    visible.SaveToStream(s);
    TQVLIndexDefs indexes;
    TQVLIndexDef* ik = indexes.AddCreated();
    ik->SetName(u"IK");
    ik->SetColumnCount(1);
    // The index is on the first field, so Fields must hold at least one column.
    ik->GetIndexColumn(0).SetFieldName(Fields.front().Name);
    indexes.SaveToStream(s);
    TQVLConstraintDefs constraints;
    constraints.SaveToStream(s);
    SaveValueToStream<uint8_t>(IsQuery ? 1 : 0, s, 1);
    if (IsQuery) {
        SaveValueToStream<int32_t>(7, s, 1);
        // One number per visible field, with no count of their own; References therefore has to be
        // as long as Visible for a well-formed description.
        for (int32_t r : References) SaveValueToStream<int32_t>(r, s, 1);
    }
    // The bytes are copied into the vector while the stream that owns the memory still exists.
    return {s.GetMemory(), s.GetMemory() + s.GetSize()};
}

// Returns the code of CodeOf. Out is assigned after the whole description was read, so a refused
// one leaves the caller's value as it was.
int32_t ReadInto(const std::vector<uint8_t>& Bytes, TQVLCursor& Cursor,
                 TQVLCursorDescription* Out = nullptr) {
    TQVLMemoryStream s;
    if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // Writing leaves the position at the end; without the rewind the reader would find no bytes.
    s.SetPosition(0);
    return CodeOf([&] {
        TQVLCursorDescription d = ReceiveCursorDescription(s, Cursor);
        if (Out != nullptr) *Out = d;
    });
}

// The order counts: the references in the cases are indexes into this list (K is 0, V is 1, S is
// 2), and StaticResult writes its values by these numbers.
const std::vector<TColumn> KVS = {{u"K", aftInteger, 0}, {u"V", aftLargeint, 0},
                                  {u"S", aftString, 12}};

// The table's fields stay K, V, S while the visible ones vary. References {2, 0} make visible S
// field 2 and visible K field 0. The alias X is accepted for V because the type and size agree,
// whatever the name. A reference outside 0 to 2 gives 50935, and one to a field of another type or
// size gives 50936. A table sends no references, so its visible fields go by position, and a
// fourth one has no field to refer to.
TEST(ClientReplies, DescriptionsOfTablesAndQueriesAndTheirReferences) {
    struct TCase {
        const char* Name;
        std::vector<TColumn> Visible;
        bool IsQuery;
        std::vector<int32_t> References;
        int32_t Code;                       // 0: read through
        std::vector<int32_t> Expected;      // the references the cursor holds
    } cases[] = {
        {"table", KVS, false, {}, 0, {0, 1, 2}},
        {"query projection", {{u"S", aftString, 12}, {u"K", aftInteger, 0}}, true, {2, 0}, 0,
         {2, 0}},
        {"query alias", {{u"X", aftLargeint, 0}}, true, {1}, 0, {1}},
        {"reference past the fields", {{u"K", aftInteger, 0}}, true, {3}, 50935, {}},
        {"negative reference", {{u"K", aftInteger, 0}}, true, {-1}, 50935, {}},
        {"reference to another type", {{u"K", aftInteger, 0}}, true, {1}, 50936, {}},
        {"reference to another size", {{u"S", aftString, 40}}, true, {2}, 50936, {}},
        {"table with more visible fields than fields",
         {{u"K", aftInteger, 0}, {u"V", aftLargeint, 0}, {u"S", aftString, 12},
          {u"T", aftInteger, 0}},
         false, {}, 50935, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh cursor for each case, so that definitions left by one description cannot satisfy
        // the checks of the next.
        testkit::StubCursor cursor;
        TQVLCursorDescription d;
        EXPECT_EQ(ReadInto(Description(KVS, c.Visible, c.IsQuery, c.References), cursor, &d),
                  c.Code);
        // A refused description promises nothing about the cursor's contents, so only its code is
        // checked.
        if (c.Code != 0) continue;
        EXPECT_EQ(d.CursorID, 42);
        EXPECT_EQ(d.IsQuery, c.IsQuery);
        EXPECT_EQ(cursor.FComment, u"the comment");
        EXPECT_EQ(cursor.FIndexDefs.Count(), 1);
        std::vector<int32_t> refs;
        for (int32_t i = 0; i < cursor.FVisibleFieldDefs.Count(); ++i)
            refs.push_back(cursor.FVisibleFieldDefs.GetDef(i)->FFieldNoReference);
        EXPECT_EQ(refs, c.Expected);
        EXPECT_GT(cursor.FRecordSize, 0);
    }
}

TEST(ClientReplies, ADescriptionCutAnywhereRaisesACleanError) {
    const std::vector<uint8_t> whole =
        Description(KVS, {{u"S", aftString, 12}, {u"K", aftInteger, 0}}, true, {2, 0});
    // Every cut in the head and the tail (the projection), and a sample of the table's pages.
    std::vector<size_t> cuts;
    // The conditional chooses the step: 1 near either end, 997 between. For 5000 bytes the cuts
    // are 0 to 512 one by one, then 1509, 2506, 3503 and 4500, then one by one up to 4999. The
    // full length is left out, because it would read through.
    for (size_t n = 0; n < whole.size(); n += n < 512 || n + 512 > whole.size() ? 1 : 997)
        cuts.push_back(n);
    for (size_t n : cuts) {
        testkit::StubCursor cursor;
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
        // Which code is raised depends on where the cut falls, so any native code will do; an
        // exception of another type is already reported by CodeOf.
        EXPECT_NE(ReadInto(cut, cursor), 0) << "cut at " << n;
    }
}

// The temporary engine's cursors, for layouts and static results.
struct ClientReplyTables : ::testing::Test {
    TQVLLocalSession Session;
    void SetUp() override {
        StartEngines();
        // Set before connecting, so that the session is already marked temporary when it connects.
        Session.FTemporary = true;
        Session.SetConnected(true);
    }
    void TearDown() override { Session.SetConnected(false); }
    size_t TempTableCount() {
        TQVLDatabaseData* db = Session.GetDatabaseData();
        // The list is counted under the lock and the count kept in a local, since the lock has to
        // be released by hand before returning.
        db->LockThreadSync(false);
        const size_t n = db->GetTableDataList().size();
        db->UnlockThreadSync();
        return n;
    }

    // A static result as a server sends it: a temporary table of K, V, S with Rows rows and an
    // index on K, then the projection part.
    // Without Indexed, the table has no index; Columns, when given, stand for K, V, S (with K and
    // V first, as the rows are written).
    std::vector<uint8_t> StaticResult(int32_t Rows, bool Projection, bool Indexed = true,
                                      const std::vector<TColumn>& Columns = KVS) {
        // The table lives as long as this cursor and is gone on return; the tests that take a
        // table count before calling here rely on that.
        std::unique_ptr<TQVLCursor> c = Session.CreateCursor(u"", false);
        TQVLFieldDefs fields;
        AddFields(fields, Columns);
        TQVLIndexDefs indexes;
        if (Indexed) {
            TQVLIndexDef* ik = indexes.AddCreated();
            ik->SetName(u"IK");
            ik->SetColumnCount(1);
            ik->GetIndexColumn(0).SetFieldName(u"K");
        }
        c->CreateTable(&fields, &indexes, nullptr);
        // The order matters: the table must exist before it is opened, and the field definitions
        // must be set up before a record buffer of their size is allocated.
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        c->InternalInitFieldDefs();
        c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
        // Rows go in from the highest key down, so storage order is the reverse of key order and a
        // reader that ignores the index on K is found out. With Rows at 0 nothing is written and
        // the table stays empty.
        for (int32_t k = Rows; k >= 1; --k) {
            // The one buffer serves every row, so it is initialised again before each is filled.
            c->InternalInitRecord(c->FCurrentRecordBuffer, true);
            TQVLVariant key, big, text;
            key.SetAsInteger(k);
            c->SetFieldValue(key, 0, true);
            // Widened before multiplying: from k = 3 on the product, 3000000021, no longer fits 32
            // bits, so the field is tested with truly large values.
            big.SetAsInt64(int64_t(k) * 1000000007);
            c->SetFieldValue(big, 1, true);
            text.SetAsString("row " + std::to_string(k));
            // A two-column list has no field 2 to set.
            if (Columns.size() > 2) c->SetFieldValue(text, 2, true);
            c->InternalPost(true);
            // The post reports through the cursor's error code, so a row that was not stored would
            // otherwise go unnoticed until the reading side.
            EXPECT_EQ(c->FErrorCode, 0);
        }
        c->FreeRecordBuffer(c->FCurrentRecordBuffer);
        TQVLMemoryStream s;
        c->SaveTableToStream(s, acaNone, 0, 0, true, false);
        SaveValueToStream<uint8_t>(Projection ? 1 : 0, s, 1);
        if (Projection) {
            TQVLFieldDefs visible;
            // The projection reorders and renames: S comes first with reference 2, then K under
            // the name KEY with reference 0. It fits Columns only when they have K's type at 0 and
            // S's type and size at 2. The two references are the last 8 bytes of the result.
            AddFields(visible, {{u"S", aftString, 12}, {u"KEY", aftInteger, 0}});
            visible.SaveToStream(s);
            SaveValueToStream<int32_t>(2, s, 1);
            SaveValueToStream<int32_t>(0, s, 1);
        }
        return {s.GetMemory(), s.GetMemory() + s.GetSize()};
    }
};

// The local engine's own cursor supplies the expected numbers, so no offset is written down here
// and a change of the engine's layout that the remote side does not follow fails this test.
TEST_F(ClientReplyTables, ARemoteLayoutIsTheLocalEnginesLayout) {
    const std::vector<std::vector<TColumn>> tables = {
        KVS,
        {{u"A", aftBoolean, 0}},
        {{u"A", aftWideString, 7}, {u"B", aftBlob, 0}, {u"C", aftDouble, 0},
         {u"D", aftMemo, 0}, {u"E", aftSmallint, 0}, {u"F", aftDate, 0},
         {u"G", aftInteger, 0}, {u"H", aftInteger, 0}, {u"I", aftInteger, 0}},
    };
    for (const auto& columns : tables) {
        std::unique_ptr<TQVLCursor> local = Session.CreateCursor(u"", false);
        TQVLFieldDefs fields;
        AddFields(fields, columns);
        local->CreateTable(&fields, nullptr, nullptr);
        local->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        local->InternalInitFieldDefs();
        testkit::StubCursor remote;
        // The remote cursor is given the field definitions alone; the sizes and offsets compared
        // below have to come from SetRemoteRecordLayout.
        remote.FFieldDefs.Assign(local->FFieldDefs);
        SetRemoteRecordLayout(remote);
        EXPECT_EQ(remote.FRecordSize, local->FRecordSize);
        EXPECT_EQ(remote.FRecordBufferSize, local->FRecordBufferSize);
        EXPECT_EQ(remote.FFieldValuesOffset, local->FFieldValuesOffset);
        EXPECT_EQ(remote.FBookmarkOffset, local->FBookmarkOffset);
        EXPECT_EQ(remote.FKeyOffset, local->FKeyOffset);
        EXPECT_EQ(remote.FKeyBufferSize, local->FKeyBufferSize);
        EXPECT_EQ(remote.FCalculatedFieldsOffset, local->FCalculatedFieldsOffset);
    }
}

TEST_F(ClientReplyTables, AStaticResultOpensWithItsIndexAndProjectionAndTakesItsSessionAlong) {
    // Taken before any result is built, so it is the count to which each pass must return.
    const size_t before = TempTableCount();
    for (bool projection : {false, true}) {
        SCOPED_TRACE(projection);
        const std::vector<uint8_t> bytes = StaticResult(50, projection);
        TQVLMemoryStream s;
        s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        s.SetPosition(0);
        std::unique_ptr<TQVLCursor> c = ReceiveStaticResult(s);
        // The reader must stop exactly at the end, with the projection part consumed as well.
        EXPECT_EQ(s.GetPosition(), s.GetSize());
        EXPECT_TRUE(c->FIsOpen);
        EXPECT_EQ(c->FIndexName, u"IK");
        EXPECT_NE(c->FIndexID, -1);
        EXPECT_EQ(c->FIsProjectionSet, projection);
        EXPECT_EQ(c->FVisibleFieldDefs.Count(), projection ? 2 : 3);
        c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
        std::vector<int32_t> keys;
        // Makes the first grmNext deliver the first record instead of moving on from a current
        // one.
        c->FirstPosition = true;
        while (c->GetRecordBuffer(grmNext) == grrOK) {
            TQVLVariant v;
            // The field number counts visible fields: K is 0 without a projection, but 1 behind S
            // with it.
            c->GetFieldValue(v, projection ? 1 : 0, false, true);
            keys.push_back(v.GetAsInteger());
        }
        // An assertion that stops the test, because front and back below are undefined on an empty
        // list.
        ASSERT_EQ(keys.size(), 50u);
        EXPECT_EQ(keys.front(), 1); // in the order of the first index
        EXPECT_EQ(keys.back(), 50);
        c->FreeRecordBuffer(c->FCurrentRecordBuffer);
        // The received cursor holds the temporary table, so it must be destroyed before the tables
        // are counted.
        c.reset();
        EXPECT_EQ(TempTableCount(), before);
    }
}

TEST_F(ClientReplyTables, AOneRowStaticResultCarriesOnlyThePagesItsIndexUses) {
    // One row and an index of one page: the page store writes that page, not the fifty slots of
    // its first growth (about 200 KB of empty page images a point select used to send).
    const std::vector<uint8_t> bytes = StaticResult(1, false);
    // The limit is 8192 bytes, which leaves room for the definitions, the row and the index page
    // but not for a run of empty pages.
    EXPECT_LT(bytes.size(), 2u * 4096u);
    TQVLMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
    std::unique_ptr<TQVLCursor> c = ReceiveStaticResult(s);
    EXPECT_EQ(s.GetPosition(), s.GetSize());
    c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
    c->FirstPosition = true;
    ASSERT_EQ(c->GetRecordBuffer(grmNext), grrOK);
    TQVLVariant v;
    c->GetFieldValue(v, 0, false, true);
    EXPECT_EQ(v.GetAsInteger(), 1);
    // A second step must find the end; one row may not come back twice through the index.
    EXPECT_NE(c->GetRecordBuffer(grmNext), grrOK);
    c->FreeRecordBuffer(c->FCurrentRecordBuffer);
}

TEST_F(ClientReplyTables, AStaticResultCutAnywhereRaisesACleanErrorAndLeavesNothing) {
    const size_t before = TempTableCount();
    const std::vector<uint8_t> whole = StaticResult(3, true);
    // Every cut in the head and the tail (the projection), and a sample of the table's pages.
    std::vector<size_t> cuts;
    // The same steps as for the cut descriptions: single bytes near the ends, 997 between.
    for (size_t n = 0; n < whole.size(); n += n < 512 || n + 512 > whole.size() ? 1 : 997)
        cuts.push_back(n);
    for (size_t n : cuts) {
        TQVLMemoryStream s;
        if (n > 0) s.WriteBuffer(whole.data(), static_cast<int32_t>(n));
        s.SetPosition(0);
        EXPECT_NE(CodeOf([&] { (void)ReceiveStaticResult(s); }), 0) << "cut at " << n;
        // Stops at the first table left behind, as every later cut would then fail the same
        // comparison.
        ASSERT_EQ(TempTableCount(), before) << "cut at " << n << " of " << whole.size();
    }
    // A projection whose reference names a field of another type.
    std::vector<uint8_t> bad = whole;
    // The eighth byte from the end is the low byte of the first of two 32-bit references, stored
    // lowest byte first. It turns 2 into 1 and leaves the length and everything else intact, so
    // the refusal can only come from the type check.
    bad[bad.size() - 8] = 1; // "S" (a string) refers to V (a large integer)
    TQVLMemoryStream s;
    s.WriteBuffer(bad.data(), static_cast<int32_t>(bad.size()));
    s.SetPosition(0);
    EXPECT_EQ(CodeOf([&] { (void)ReceiveStaticResult(s); }), 50936);
    EXPECT_EQ(TempTableCount(), before);
}

// A shape kept from one result to the next: each result reads from its block exactly as it
// does with nothing kept (the same definitions, layout and rows, the same refusals with the
// stream left where it was), whatever came before it.
TEST_F(ClientReplyTables, AKeptShapeReadsEveryResultAsAFreshRead) {
    const std::vector<TColumn> kv = {{u"K", aftInteger, 0}, {u"V", aftLargeint, 0}};
    const std::vector<TColumn> kvWide = {{u"K", aftInteger, 0}, {u"V", aftLargeint, 0},
                                         {u"S", aftString, 30}};
    // No index and no projection, so the 20 bytes lost are the one-byte projection flag at the end
    // and 19 bytes before it.
    std::vector<uint8_t> cut = StaticResult(4, false, false);
    cut.resize(cut.size() - 20); // the head as before, the records cut short
    // The order is part of the test, since one shape passes through all of them: equal fields with
    // other row counts, then results that do not fit the kept shape, then other field lists, and
    // at last the first result again, which must not be affected by what came between.
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
    } runs[] = {
        {"three rows", StaticResult(3, false, false)},
        {"five rows, projected", StaticResult(5, true, false)},
        {"no rows", StaticResult(0, false, false)},
        {"indexed", StaticResult(3, false, true)},
        {"records cut", cut},
        {"one row", StaticResult(1, false, false)},
        {"two fields", StaticResult(2, false, false, kv)},
        {"a wider field", StaticResult(2, false, false, kvWide)},
        {"three rows again", StaticResult(3, false, false)},
    };
    // Turns a result into lines of text so that two reads can be compared whole. The stream
    // position comes first, before any row is fetched; for a refused result, a null cursor, it is
    // the only line and shows where the stream was left.
    auto describe = [](TQVLCursor* C, TQVLMemoryStream& S) {
        std::vector<std::string> lines{"at " + std::to_string(S.GetPosition())};
        if (C == nullptr) return lines;
        for (TQVLFieldDefs* defs : {&C->FFieldDefs, &C->FVisibleFieldDefs})
            for (int32_t i = 0; i < defs->Count(); ++i) {
                const TQVLFieldDef& d = *defs->GetDef(i);
                lines.push_back(WideToUtf8(d.GetName()) + " " +
                                std::to_string(int(d.FAdvancedFieldType)) + " " +
                                std::to_string(d.FFieldSize) + " " +
                                std::to_string(d.FMemoryOffset) + " " +
                                std::to_string(d.FFieldNoReference));
            }
        lines.push_back("size " + std::to_string(C->FRecordSize) + " " +
                        std::to_string(C->FRecordBufferSize));
        // The buffer belongs to this call, not to the cursor, so the cursor's pointer to it is
        // cleared again before returning.
        std::vector<uint8_t> buffer(static_cast<size_t>(C->FRecordBufferSize), 0);
        C->FCurrentRecordBuffer = buffer.data();
        C->FirstPosition = true;
        TQVLVariant v;
        while (C->GetRecordBuffer(grmNext) == grrOK)
            for (int32_t f = 0; f < C->FVisibleFieldDefs.Count(); ++f) {
                C->GetFieldValue(v, f, false, true);
                lines.push_back(v.GetIsNull() ? "NULL" : WideToUtf8(v.GetAsWideString()));
                // Cleared after each field, so that a value cannot carry over into the next one
                // read.
                v.SetNull();
            }
        C->FCurrentRecordBuffer = nullptr;
        return lines;
    };
    // Declared outside the loops so that it survives from run to run; inside them it would always
    // be empty and nothing kept would be tested.
    TQVLBlockResultShape shape;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.Name);
        std::vector<std::string> seen[2];
        // Pass 0 reads with nothing kept and gives the expected lines; pass 1 reads the same bytes
        // from a new stream with the shared shape.
        for (int kept = 0; kept < 2; ++kept) {
            TQVLMemoryStream s;
            s.WriteBuffer(run.Bytes.data(), static_cast<int32_t>(run.Bytes.size()));
            s.SetPosition(0);
            std::unique_ptr<TQVLCursor> c =
                ReceiveBlockResult(s, 1 << 20, kept == 1 ? &shape : nullptr);
            seen[kept] = describe(c.get(), s);
        }
        EXPECT_EQ(seen[1], seen[0]);
    }
    // Every read of the list but the indexed one and the cut one was served from the block.
    EXPECT_FALSE(shape.Head.empty());
}

} // namespace
} // namespace qvl
