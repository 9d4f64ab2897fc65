// Server cursors through the session: opening and closing tables, reading, the checks of the
// values a client sends, record changes with their events and the reload flag, and two sessions
// on one database fed from one thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/variant.h"
#include "dataset/components/qvl_table.h"
#include "engines/local/local_cursor.h"
#include "net/record_cache/record_caches.h"
#include "server/cursor/server_cursor.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/table_data.h"
#include "tests/server/session_kit.h"

namespace qvl {
namespace {

using testkit::TCapturingSession;
using testkit::TReply;
using testkit::TSessionServer;

// K integer (primary key "PK"), B1 and B2 BLOBs.
void CreateTable(TCapturingSession& Session, const WideString& Name) {
    TQVLFieldDefs fields;
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    // Creation order fixes the field numbers used all over the tests: K is 0, B1 is 1, B2 is 2. A
    // field added before them would shift the BLOB numbers in the posts and reads below.
    TQVLFieldDef* k = fields.AddCreated();
    k->SetName(u"K");
    k->SetFieldDefDataType(aftInteger, 0);
    for (const char16_t* name : {u"B1", u"B2"}) {
        TQVLFieldDef* b = fields.AddCreated();
        b->SetName(name);
        b->SetFieldDefDataType(aftBlob, 0);
    }
    TQVLIndexDef* pk = indexes.AddCreated();
    pk->SetName(u"PK");
    pk->SetColumnCount(1);
    pk->GetIndexColumn(0).SetFieldName(u"K");
    // The index must carry the name that the constraint refers to in FIndexName, and OpenCursor
    // looks it up as "PK" in the description of each table it opens.
    pk->FPrimary = pk->FUnique = true;
    TQVLConstraintDefPrimary* c = constraints.AddPK();
    c->SetName(u"PK");
    c->FIndexName = u"PK";
    c->Columns.push_back({u"K", 0});
    // ASSERT_EQ needs a function that returns void, so this helper hands back no result. A failed
    // assertion leaves the helper, while the calling test runs on with the failure recorded.
    ASSERT_EQ(Session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
        WriteCreateTableRequest(S, Name, fields, indexes, constraints);
    }).Reply, qvncplOperationSucceed);
}

// Inserts the keys From to To, both included, through a dataset table on the session's own dataset
// name rather than through client requests. An open server cursor therefore sees these rows as a
// change it did not make, which the Reload check relies on. B1 and B2 are left unset.
void InsertRows(TQVLServerSession& Session, const WideString& Table, int32_t From, int32_t To) {
    TQVLTable table(nullptr);
    table.SetSessionName(Session.DatasetSessionName());
    table.SetDatabaseName(Session.Database()->GetDatabaseName());
    table.SetTableName(Table);
    table.Open();
    for (int32_t k = From; k <= To; ++k) {
        table.Append();
        table.FieldByName(u"K")->SetAsInteger(k);
        table.Post();
    }
}

// Returns the new CursorID, or the error code negated when the open is refused, so one int32_t
// carries both: a missing table gives -60014. Callers that expect success must check for a
// positive value.
int32_t OpenCursor(TCapturingSession& Session, const WideString& Table) {
    // Blocks of up to about a thousand records.
    Session.SetMaxCacheSize(64 * 1024);
    const TReply r = Session.One(qvncqOpenTable, [&](TQVLMemoryStream& S) {
        WriteOpenTableRequest(S, {Table, false});
    });
    if (r.Reply != qvncplOperationSucceed) return -r.Code();
    TQVLFieldDefs f, v;
    TQVLIndexDefs i;
    TQVLConstraintDefs c;
    // The definitions come back in the reply itself, through the four out parameters. Three fields
    // and the index "PK" are what CreateTable built, so this helper fits only tables made by it.
    const TQVLCursorDescription d = ReadCursorDescription(*r.Stream(), f, v, i, c);
    EXPECT_FALSE(d.IsQuery);
    EXPECT_EQ(f.Count(), 3);
    EXPECT_NE(i.GetIndexDefByName(u"PK"), nullptr);
    return d.CursorID;
}

// Reaches past the protocol to the server's own engine cursor. The id must belong to a cursor that
// is open in this session, because the lookup result is dereferenced directly.
TQVLLocalCursor& Engine(TQVLServerSession& Session, int32_t CursorID) {
    return *Session.FindServerCursor(CursorID)->LocalCursor();
}

// The request body of a cursor request: the CursorID, then Rest.
std::function<void(TQVLMemoryStream&)> Body(TQVLCommunicationRequest Request, int32_t CursorID,
                                            std::function<void(TQVLMemoryStream&)> Rest = {}) {
    // Captures by copy because the returned function outlives this call. Rest is copied too, but
    // whatever Rest itself holds by reference must still be alive when the request is written.
    return [=](TQVLMemoryStream& S) {
        WriteCursorID(S, Request, CursorID);
        // Without Rest the body ends after the CursorID. That is complete for requests such as the
        // record count, and deliberately too short for the "short LoadRecords" case.
        if (Rest) Rest(S);
    };
}

int64_t RecordCount(TCapturingSession& Session, int32_t CursorID) {
    const TReply r = Session.One(qvncqGetRecordCount, Body(qvncqGetRecordCount, CursorID));
    EXPECT_EQ(r.Reply, qvncplOperationSucceed) << r.Text();
    return ReadRecordCountReply(*r.Stream());
}

// LoadRecords from before the first record; the block's record ids.
std::vector<TQVLRecordID> Load(TCapturingSession& Session, int32_t CursorID, int32_t Count) {
    const TReply r = Session.One(qvncqLoadRecords, Body(qvncqLoadRecords, CursorID, [&](auto& S) {
        TQVLLoadRecordsRequest q;
        // grmNext together with FirstPosition means "the record after the position before the
        // first", so the block starts with the first record and needs no record id.
        q.Position.GetRecordMode = grmNext;
        q.Position.FirstPosition = true;
        q.NumRecords = Count;
        WriteLoadRecordsRequest(S, q);
    }));
    EXPECT_EQ(r.Reply, qvncplOperationSucceed) << r.Text();
    auto s = r.Stream();
    const TQVLPositionReply p = ReadPositionReply(*s, qvncqLoadRecords);
    EXPECT_EQ(p.Result, grrOK);
    std::vector<TQVLRecordID> ids;
    // The rest of the reply is taken by offset from here. The int32 number of records stands at
    // offset 20 and the record ids follow it, 6 bytes each, so for 10 records they fill offsets 24
    // to 83.
    const int64_t at = s->GetPosition();
    int64_t count = 0;
    s->Read(&count, 8);
    s->SetPosition(at + 20);
    int32_t n = 0;
    s->Read(&n, 4);
    for (int32_t i = 0; i < n; ++i) {
        TQVLRecordID id{};
        s->Read(&id, 6);
        ids.push_back(id);
    }
    return ids;
}

// A new record with K and the given BLOB values (field number, bytes).
TReply Post(TCapturingSession& Session, int32_t CursorID, bool ToInsert, int32_t Key,
            TQVLRecordID RecordID = {-1, 0},
            std::vector<TQVLPostedBLOB> BLOBs = {}) {
    // The record is built with the engine cursor of the server, so its size and field layout are
    // exactly those the server expects for this table.
    TQVLLocalCursor& c = Engine(Session, CursorID);
    uint8_t* buffer = c.AllocateRecordBuffer();
    c.InternalInitRecord(buffer, true);
    TQVLVariant v;
    v.SetAsInteger(Key);
    c.SetFieldValue(v, 0, false, buffer);
    // The bytes are copied out because the engine's buffer is freed before the request is written.
    std::vector<uint8_t> record(buffer, buffer + c.FRecordSize);
    c.FreeRecordBuffer(buffer);
    return Session.One(qvncqInternalPost, Body(qvncqInternalPost, CursorID, [&](auto& S) {
        TQVLPostRequest p;
        // For an insert the default RecordID {-1, 0} names no row. For an update the caller passes
        // the row's id and must have sent an edit request for it first.
        p.ToInsert = ToInsert;
        p.RecordID = RecordID;
        // The request holds a bare pointer into record, which therefore has to stay alive and
        // unresized until WritePostRequest has run.
        p.NewRecord = record.data();
        p.RecordSize = static_cast<int32_t>(record.size());
        p.BLOBs = BLOBs;
        WritePostRequest(S, p);
    }));
}

// One session goes through the whole life of a cursor: open, read, a run of bad requests, then
// good ones again on the same cursor. The order matters, since the later successes show that the
// refused requests left the session and the cursor usable.
TEST(ServerCursor, OpenReadCloseAndTheChecksOfClientValues) {
    TSessionServer s;
    TCapturingSession a(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    CreateTable(a, u"T");
    CreateTable(a, u"U");
    InsertRows(a, u"T", 1, 30);
    InsertRows(a, u"U", 1, 1);

    const int32_t first = OpenCursor(a, u"T");
    const int32_t second = OpenCursor(a, u"T");
    ASSERT_GE(first, 1);
    // Two cursors on one table get separate ids that grow, so closing second at the end leaves
    // first alone.
    EXPECT_GT(second, first);
    EXPECT_EQ(RecordCount(a, first), 30);
    EXPECT_EQ(OpenCursor(a, u"Missing"), -60014);

    // A block of the asked size from the first record, then the next record by id.
    const std::vector<TQVLRecordID> ids = Load(a, first, 10);
    ASSERT_EQ(ids.size(), 10u);
    const TReply next = a.One(qvncqGetRecordBuffer, Body(qvncqGetRecordBuffer, first, [&](auto& S) {
        // Moves on from ids[0] with no index chosen (-1). The answer must be ids[1], which ties
        // the single step to the order of the block.
        WriteGetRecordBufferRequest(S, {grmNext, false, false, ids[0], -1});
    }));
    ASSERT_EQ(next.Reply, qvncplOperationSucceed) << next.Text();
    const TQVLPositionReply moved = ReadPositionReply(*next.Stream(), qvncqGetRecordBuffer);
    EXPECT_EQ(moved.Result, grrOK);
    EXPECT_TRUE(IsRecordIDEqual(moved.RecordID, ids[1]));

    // A record id of another table is no record of this one.
    const std::vector<TQVLRecordID> other = Load(a, OpenCursor(a, u"U"), 1);
    ASSERT_EQ(other.size(), 1u);
    // One refused request and the code it must give. The member Body hides the function Body
    // inside this struct only; the rows of the table below still call the function.
    struct TBad {
        const char* Name;
        uint8_t Request;
        std::function<void(TQVLMemoryStream&)> Body;
        int32_t Code;
    };
    const TQVLRecordID foreign = other[0];
    // 1 << 30 is 1073741824, far beyond anything that 30 small rows can occupy.
    const TQVLRecordID pastEnd{1 << 30, 3};
    // Some of these bodies hold first, ids, foreign or pastEnd by reference and run only in the
    // loop below, so those variables have to outlive the table.
    const std::vector<TBad> bad = {
        {"unknown cursor", qvncqGetRecordCount, Body(qvncqGetRecordCount, 999), 60020},
        {"index of no table", qvncqGetRecordBuffer, Body(qvncqGetRecordBuffer, first, [](auto& S) {
             WriteGetRecordBufferRequest(S, {grmNext, true, false, {-1, 0}, 12345});
         }), 60021},
        {"edit of another table's record", qvncqInternalEdit,
         Body(qvncqInternalEdit, first, [&](auto& S) { WriteEditRequest(S, foreign); }), 60024},
        {"delete past the end", qvncqInternalDelete, Body(qvncqInternalDelete, first, [&](auto& S) {
             WriteDeleteRequest(S, {pastEnd, -1});
         }), 60027},
        {"locate 5 values for one field", qvncqLocate, Body(qvncqLocate, first, [](auto& S) {
             // The writer takes bare pointers, so owned keeps the five values alive until the
             // request is written. The field list "K" names one field, and four values are left
             // without one.
             std::vector<std::unique_ptr<TQVLVariant>> owned;
             std::vector<TQVLVariant*> values;
             for (int i = 0; i < 5; ++i) {
                 owned.push_back(std::make_unique<TQVLVariant>());
                 owned.back()->SetAsInteger(i);
                 values.push_back(owned.back().get());
             }
             WriteLocateRequest(S, {-1, u"K", false, false}, values);
         }), 60030},
        {"BLOB read of an integer field", qvncqReadBLOBValue,
         Body(qvncqReadBLOBValue, first, [&](auto& S) { WriteReadBLOBRequest(S, {0, ids[0]}); }),
         60035},
        {"key count past the index", qvncqApplyRange, Body(qvncqApplyRange, first, [](auto& S) {
             TQVLApplyRangeRequest r;
             r.IndexID = -1;
             // The only index of the table covers the single column K, so a start key of 2 fields
             // asks for one more than there is.
             r.StartKeyFieldCount = 2;
             WriteApplyRangeRequest(S, r, nullptr, nullptr, 0);
         }), 60033},
        {"short LoadRecords", qvncqLoadRecords, Body(qvncqLoadRecords, first), 60064},
        {"short CursorID", qvncqGetRecordCount, {}, 60001},
    };
    for (const TBad& b : bad) {
        SCOPED_TRACE(b.Name);
        const TReply r = a.One(b.Request, b.Body);
        // A refusal is an ordinary reply that repeats the request's number, so the loop can go on
        // with the same session. The code depends on the request that failed: 60024 for an edit,
        // 60027 for a delete.
        EXPECT_EQ(r.Request, b.Request);
        EXPECT_EQ(r.Code(), b.Code) << r.Text();
    }
    // The text is nested: the request that failed comes first, then the cause found further
    // inside.
    EXPECT_EQ(a.One(qvncqGetRecordCount, Body(qvncqGetRecordCount, 999)).Text(),
              "Error - cannot get record count: Error - cannot find a server cursor, CursorID = 999");
    const TReply exists = a.One(qvncqIsRecordExists, Body(qvncqIsRecordExists, first, [&](auto& S) {
        WriteIsRecordExistsRequest(S, foreign);
    }));
    // The same foreign id that makes an edit fail with 60024 is a valid question here, and the
    // answer is No rather than an error.
    EXPECT_EQ(exists.Reply, qvncplNo);
    EXPECT_EQ(RecordCount(a, first), 30); // the session goes on

    // Locate with one value; a range without bounds gives a block from the first record.
    const TReply found = a.One(qvncqLocate, Body(qvncqLocate, first, [](auto& S) {
        TQVLVariant v;
        // 17 lies within the keys 1 to 30, so the answer must be Yes. An error would show up as a
        // different reply, which is why its text is printed.
        v.SetAsInteger(17);
        WriteLocateRequest(S, {-1, u"K", false, false}, {&v});
    }));
    EXPECT_EQ(found.Reply, qvncplYes) << found.Text();
    const TReply range = a.One(qvncqApplyRange, Body(qvncqApplyRange, first, [](auto& S) {
        WriteApplyRangeRequest(S, {}, nullptr, nullptr, 0);
    }));
    ASSERT_EQ(range.Reply, qvncplOperationSucceed) << range.Text();
    EXPECT_EQ(a.One(qvncqResetRange, Body(qvncqResetRange, first)).Reply, qvncplOperationSucceed);

    // Closing twice: the second names the id in the nested text.
    EXPECT_EQ(a.One(qvncqCloseTable, Body(qvncqCloseTable, second)).Reply, qvncplOperationSucceed);
    const TReply twice = a.One(qvncqCloseTable, Body(qvncqCloseTable, second));
    EXPECT_EQ(twice.Code(), 60015);
    EXPECT_EQ(twice.Text(), "Error - cannot close table: Error - cannot find a server cursor, "
                            "CursorID = " + std::to_string(second));
}

// The limit counts the cursors that are open, not the opens made so far: two fit, the third is
// refused, and closing one makes room again.
TEST(ServerCursor, CursorsPerSessionAreLimited) {
    TSessionServer s;
    s.Server.NetworkSettings().Limits.MaxCursorsPerSession = 2;
    TCapturingSession a(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    CreateTable(a, u"T");
    const int32_t one = OpenCursor(a, u"T");
    EXPECT_GT(OpenCursor(a, u"T"), one);
    // Sent by hand instead of through OpenCursor, which would return just -60014. A missing table
    // gives the same code, so only the text shows that the limit was the cause.
    const TReply third = a.One(qvncqOpenTable, [](TQVLMemoryStream& S) {
        WriteOpenTableRequest(S, {u"T", false});
    });
    EXPECT_EQ(third.Code(), 60014);
    EXPECT_NE(third.Text().find("2 open server cursors"), std::string::npos) << third.Text();
    // The refused open must not leave a cursor behind, or the close below would still not make
    // room.
    EXPECT_EQ(a.ServerCursorCount(), 2u);
    EXPECT_EQ(a.One(qvncqCloseTable, Body(qvncqCloseTable, one)).Reply, qvncplOperationSucceed);
    EXPECT_GT(OpenCursor(a, u"T"), 0);
}

// The steps build on each other's rows. Keys 1, 2, 3 and 4 go in, 5 is vetoed and 6 goes in, which
// leaves five rows for the update and the deletes. Each handler is reset before the next part, so
// that it cannot act on later posts.
TEST(ServerCursor, ChangesEventsVetoReloadAndBLOBs) {
    TSessionServer s;
    TCapturingSession a(s.Server), b(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    ASSERT_EQ(b.Connect("Sales").Reply, qvncplOperationSucceed);
    CreateTable(a, u"T");
    const int32_t id = OpenCursor(a, u"T");

    // Never loaded: Reload True. Two BLOBs, one empty, are both stored.
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    const TReply first = Post(a, id, true, 1, {-1, 0}, {{1, bytes}, {2, {}}});
    ASSERT_EQ(first.Reply, qvncplOperationSucceed) << first.Text();
    auto fs = first.Stream();
    const TQVLChangeReply change = ReadChangeReply(*fs, qvncqInternalPost);
    EXPECT_TRUE(change.Reload);
    EXPECT_EQ(change.RecordCount, 1);
    EXPECT_EQ(change.RecNo, 1);
    // Pairs of field number and expected size: B1 holds the five bytes, B2 the empty value. The
    // empty one must read as size 0 with a success reply, not as a failure.
    for (const auto& fieldSize : std::vector<std::pair<int32_t, int64_t>>{{1, 5}, {2, 0}}) {
        const int32_t field = fieldSize.first;
        const int64_t size = fieldSize.second;
        const TReply blob = a.One(qvncqReadBLOBValue, Body(qvncqReadBLOBValue, id, [&](auto& S) {
            WriteReadBLOBRequest(S, {field, change.RecordID});
        }));
        ASSERT_EQ(blob.Reply, qvncplOperationSucceed) << blob.Text();
        auto bs = blob.Stream();
        EXPECT_EQ(ReadBLOBSize(*bs), size);
    }

    // After a load no other change: False; another session's change in between: True.
    Load(a, id, 10);
    const TReply second = Post(a, id, true, 2);
    ASSERT_EQ(second.Reply, qvncplOperationSucceed) << second.Text();
    EXPECT_FALSE(ReadChangeReply(*second.Stream(), qvncqInternalPost).Reload);
    // This insert goes through the other session, so the block that cursor id loaded is out of
    // date without that cursor having done anything.
    InsertRows(b, u"T", 3, 3);
    const TReply third = Post(a, id, true, 4);
    ASSERT_EQ(third.Reply, qvncplOperationSucceed) << third.Text();
    EXPECT_TRUE(ReadChangeReply(*third.Stream(), qvncqInternalPost).Reload);
    // Keys 1, 2 and 4 from this cursor and 3 from the other session: the count includes rows
    // written by both.
    EXPECT_EQ(RecordCount(a, id), 4);

    // A veto: 60026 with the text, the row count stays.
    int32_t seen = 0;
    // Values come in field order, so Values[0] is K. Setting Abort is what turns the post into a
    // refusal; the handler itself raises nothing.
    s.Server.BeforeInsertRecord = [&](TPersistent* Sender, TQVLClientInfo, TQVLDatabase*,
                                      const WideString& Table, const TQVLArrayOfTQVLVariant& Values,
                                      bool& Abort) {
        ++seen;
        EXPECT_EQ(Table, u"T");
        EXPECT_NE(dynamic_cast<TQVLServerCursor*>(Sender), nullptr);
        EXPECT_EQ(Values[0].GetAsInteger(), 5);
        Abort = true;
    };
    const TReply vetoed = Post(a, id, true, 5);
    EXPECT_EQ(vetoed.Code(), 60026);
    EXPECT_EQ(vetoed.Text(),
              "Error - cannot post record: Insert record is blocked by database event");
    EXPECT_EQ(seen, 1);
    // The refused post is followed by a cancel, as a client would do to leave insert mode. True
    // marks an insert, which has no row yet, hence the id {-1, 0}.
    EXPECT_EQ(a.One(qvncqInternalCancel, Body(qvncqInternalCancel, id, [](auto& S) {
        WriteCancelRequest(S, {true, {-1, 0}});
    })).Reply, qvncplOperationSucceed);
    EXPECT_EQ(RecordCount(a, id), 4);
    s.Server.BeforeInsertRecord = nullptr;

    // An After event that raises: the change stands, the client gets success, OnError hears.
    std::vector<int32_t> errors;
    s.Server.OnError = [&](TQVLServer*, int32_t Code, int32_t, const AnsiString&) {
        errors.push_back(Code);
    };
    s.Server.AfterInsertRecord = [](TPersistent*, TQVLClientInfo, TQVLDatabase*,
                                    const WideString&, const TQVLArrayOfTQVLVariant&) {
        throw EQVLException(1, "after fails");
    };
    EXPECT_EQ(Post(a, id, true, 6).Reply, qvncplOperationSucceed);
    // OnError gets the server's own code 50869 once, not the 1 that the handler raised.
    EXPECT_EQ(errors, (std::vector<int32_t>{50869}));
    // Four rows before, five now: the insert was not taken back when its After event failed.
    EXPECT_EQ(RecordCount(a, id), 5);
    s.Server.AfterInsertRecord = nullptr;

    // Edit then update with only AfterUpdateRecord: old values from the edit, new from the post.
    std::vector<std::pair<int32_t, int32_t>> updates;
    s.Server.AfterUpdateRecord = [&](TPersistent*, TQVLClientInfo, TQVLDatabase*,
                                     const WideString&, const TQVLArrayOfTQVLVariant& Old,
                                     const TQVLArrayOfTQVLVariant& New) {
        updates.push_back({Old[0].GetAsInteger(), New[0].GetAsInteger()});
    };
    // Loaded again so that ids matches the rows as they stand: keys 1, 2, 3, 4 and 6. The first
    // one, key 1, is the row updated below.
    const std::vector<TQVLRecordID> ids = Load(a, id, 10);
    ASSERT_EQ(ids.size(), 5u);
    // The edit has to come before the post. It is where the server gets the old values that
    // AfterUpdateRecord receives.
    ASSERT_EQ(a.One(qvncqInternalEdit, Body(qvncqInternalEdit, id, [&](auto& S) {
        WriteEditRequest(S, ids[0]);
    })).Reply, qvncplOperationSucceed);
    const TReply updated = Post(a, id, false, 10, ids[0]);
    ASSERT_EQ(updated.Reply, qvncplOperationSucceed) << updated.Text();
    // One call, with K going from 1 to 10. The old value must not already show the posted key.
    EXPECT_EQ(updates, (std::vector<std::pair<int32_t, int32_t>>{{1, 10}}));

    // Delete veto, then delete of every row down to none.
    s.Server.BeforeDeleteRecord = [](TPersistent*, TQVLClientInfo, TQVLDatabase*,
                                     const WideString&, const TQVLArrayOfTQVLVariant&,
                                     bool& Abort) { Abort = true; };
    const TReply kept = a.One(qvncqInternalDelete, Body(qvncqInternalDelete, id, [&](auto& S) {
        WriteDeleteRequest(S, {ids[1], -1});
    }));
    EXPECT_EQ(kept.Code(), 60027);
    EXPECT_EQ(kept.Text(),
              "Error - cannot delete record: Delete record is blocked by database event");
    s.Server.BeforeDeleteRecord = nullptr;
    // Goes through all five ids, including ids[1], which the veto kept, and ids[0], which was
    // updated. The count in the replies runs 4, 3, 2, 1, 0: for i = 0 it is 5 - 0 - 1 = 4.
    for (size_t i = 0; i < ids.size(); ++i) {
        const TReply gone = a.One(qvncqInternalDelete, Body(qvncqInternalDelete, id, [&](auto& S) {
            WriteDeleteRequest(S, {ids[i], -1});
        }));
        ASSERT_EQ(gone.Reply, qvncplOperationSucceed) << gone.Text();
        const TQVLChangeReply r = ReadChangeReply(*gone.Stream(), qvncqInternalDelete);
        EXPECT_EQ(r.RecordCount, static_cast<int64_t>(ids.size() - i - 1));
    }
    // A deleted record's BLOB reads as size 0.
    const TReply blob = a.One(qvncqReadBLOBValue, Body(qvncqReadBLOBValue, id, [&](auto& S) {
        WriteReadBLOBRequest(S, {1, ids[0]});
    }));
    ASSERT_EQ(blob.Reply, qvncplOperationSucceed) << blob.Text();
    EXPECT_EQ(ReadBLOBSize(*blob.Stream()), 0);
}

// A well-formed post is written first and its end is then overwritten, so the BLOB size is the one
// thing wrong in the request. Each claimed size must be refused with 60026, and no row may be
// stored.
TEST(ServerCursor, PostedBLOBSizesAreCheckedAgainstTheRequest) {
    TSessionServer s;
    TCapturingSession a(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    CreateTable(a, u"T");
    const int32_t id = OpenCursor(a, u"T");
    const int32_t size = Engine(a, id).FRecordSize;
    // A negative size, one of 1099511627776 bytes, and one of 9 that looks reasonable but is more
    // than the 3 bytes that follow.
    for (const int64_t claimed : {int64_t{-1}, int64_t{1} << 40, int64_t{9}}) {
        SCOPED_TRACE(claimed);
        const TReply r = a.One(qvncqInternalPost, Body(qvncqInternalPost, id, [&](auto& S) {
            TQVLPostRequest p;
            p.ToInsert = true;
            std::vector<uint8_t> record(static_cast<size_t>(size), 0);
            p.NewRecord = record.data();
            p.RecordSize = size;
            WritePostRequest(S, p);
            // Rewrite the count: one value claiming more bytes than follow.
            S.SetPosition(S.GetSize() - 4);
            // A post without BLOBs ends with a 4-byte count. That count becomes 1 and is followed
            // by field number 1, the claimed size in 8 bytes, and just the three bytes "abc".
            const int32_t one = 1, field = 1;
            S.WriteBuffer(&one, 4);
            S.WriteBuffer(&field, 4);
            S.WriteBuffer(&claimed, 8);
            S.WriteBuffer("abc", 3);
        }));
        EXPECT_EQ(r.Code(), 60026) << r.Text();
    }
    EXPECT_EQ(RecordCount(a, id), 0);
}

// A stored row as the server answered a post: its record id and record buffer.
struct TStoredRow {
    // Stays {-1, 0}, with Record empty, when the post fails, so the code must be checked before
    // the row is used.
    TQVLRecordID RecordID{-1, 0};
    std::vector<uint8_t> Record;
};

// Posts Record (NewRecord as the client sends it) with the BLOB values; the stored row, or the
// failure's code in Code.
TStoredRow PostRaw(TCapturingSession& Session, int32_t CursorID, bool ToInsert,
                   TQVLRecordID RecordID, const std::vector<uint8_t>& Record,
                   const std::vector<uint8_t>* OldRecord, std::vector<TQVLPostedBLOB> BLOBs,
                   int32_t& Code) {
    const TReply r = Session.One(qvncqInternalPost, Body(qvncqInternalPost, CursorID, [&](auto& S) {
        TQVLPostRequest p;
        p.ToInsert = ToInsert;
        p.RecordID = RecordID;
        p.NewRecord = Record.data();
        // A null OldRecord means that the client sends no record as read. The update case below
        // posts the same bytes both with and without one.
        p.OldRecord = OldRecord != nullptr ? OldRecord->data() : nullptr;
        p.RecordSize = static_cast<int32_t>(Record.size());
        p.BLOBs = BLOBs;
        WritePostRequest(S, p);
    }));
    Code = r.Reply == qvncplOperationSucceed ? 0 : r.Code();
    TStoredRow row;
    if (Code != 0) return row;
    auto in = r.Stream();
    // The change reply has to be read first, because the record buffer follows it in the same
    // stream. That buffer holds the BLOB references as the server stored them, which the next test
    // copies.
    row.RecordID = ReadChangeReply(*in, qvncqInternalPost).RecordID;
    row.Record.resize(Record.size());
    ReadRecordBuffer(*in, row.Record.data(), static_cast<int32_t>(Record.size()), 1);
    return row;
}

// A record with key K and no BLOB values, as a client builds it.
std::vector<uint8_t> NewRecord(TCapturingSession& Session, int32_t CursorID, int32_t Key) {
    // Built like the record in Post, but returned as plain bytes so that a test can alter them
    // before sending.
    TQVLLocalCursor& c = Engine(Session, CursorID);
    uint8_t* buffer = c.AllocateRecordBuffer();
    c.InternalInitRecord(buffer, true);
    TQVLVariant v;
    v.SetAsInteger(Key);
    c.SetFieldValue(v, 0, false, buffer);
    std::vector<uint8_t> record(buffer, buffer + c.FRecordSize);
    c.FreeRecordBuffer(buffer);
    return record;
}

// The BLOB of FieldNo of a row as the server reads it ("" for none).
std::string ReadBLOB(TCapturingSession& Session, int32_t CursorID, int32_t FieldNo,
                     TQVLRecordID RecordID) {
    const TReply r = Session.One(qvncqReadBLOBValue, Body(qvncqReadBLOBValue, CursorID, [&](auto& S) {
        WriteReadBLOBRequest(S, {FieldNo, RecordID});
    }));
    // A failed read comes back as text starting with "failed: ", so it cannot be mistaken for an
    // empty value, and a failed comparison prints the reason.
    if (r.Reply != qvncplOperationSucceed) return "failed: " + r.Text();
    auto in = r.Stream();
    const int64_t size = ReadBLOBSize(*in);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0) in->Read(bytes.data(), static_cast<int32_t>(size));
    return bytes;
}

std::vector<uint8_t> Bytes(const std::string& Text) {
    return std::vector<uint8_t>(Text.begin(), Text.end());
}

TEST(ServerCursor, ABLOBReferenceAClientSendsNeverReachesAnotherRowsValue) {
    // Three switches give the eight cases below: where the database lives, whether the forged
    // record is inserted or updates row 2, and whether the copied reference comes from the same
    // table or from another.
    struct TCase {
        const char* Name;
        bool InMemory, ToInsert, OtherTable;
    };
    const TCase cases[] = {
        {"disk update, same table", false, false, false},
        {"disk update, other table", false, false, true},
        {"disk insert, same table", false, true, false},
        {"disk insert, other table", false, true, true},
        {"memory update, same table", true, false, false},
        {"memory update, other table", true, false, true},
        {"memory insert, same table", true, true, false},
        {"memory insert, other table", true, true, true},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        // A new server for each case, so the counts of stored BLOB values below start from
        // nothing.
        TSessionServer s;
        TCapturingSession a(s.Server);
        a.SetOpenInMemory(k.InMemory);
        ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
        CreateTable(a, u"T");
        CreateTable(a, u"U");
        const int32_t t = OpenCursor(a, u"T");
        const int32_t u = OpenCursor(a, u"U");
        int32_t code = 0;
        const TStoredRow one = PostRaw(a, t, true, {-1, 0}, NewRecord(a, t, 1), nullptr,
                                       {{1, Bytes("one")}}, code);
        ASSERT_EQ(code, 0);
        const TStoredRow two = PostRaw(a, t, true, {-1, 0}, NewRecord(a, t, 2), nullptr,
                                       {{1, Bytes("two")}}, code);
        ASSERT_EQ(code, 0);
        const TStoredRow other = PostRaw(a, u, true, {-1, 0}, NewRecord(a, u, 1), nullptr,
                                         {{1, Bytes("other")}}, code);
        ASSERT_EQ(code, 0);
        // The row whose stored reference is copied. Its value must read the same after every step
        // until the row itself is deleted.
        const TStoredRow& victim = k.OtherTable ? other : one;

        // The client's record names the victim's value in B1 as stored and in B2 as a value of
        // its own (the changed mark).
        const TQVLFieldDefs& defs = Engine(a, t).FFieldDefs;
        const TQVLFieldDef& b1 = *defs.GetDef(1);
        const TQVLFieldDef& b2 = *defs.GetDef(2);
        // An insert takes the unused key 3. An update keeps key 2, the key of the row it is posted
        // to, so the primary key does not get in the way of either.
        std::vector<uint8_t> forged = NewRecord(a, t, k.ToInsert ? 3 : 2);
        for (const TQVLFieldDef* def : {&b1, &b2}) {
            // Both targets are filled from the victim's B1, the field that holds a value; its B2
            // was posted without one.
            std::memcpy(forged.data() + def->FMemoryOffset, victim.Record.data() + b1.FMemoryOffset,
                        static_cast<size_t>(def->FMemoryDataSize));
            // A new record has no BLOB values, so the null bit must be cleared as well, or the
            // copied reference would not count as a value. The numbers 1 and 2 are the field
            // numbers.
            SetNullBit(forged.data(), def == &b1 ? 1 : 2, false);
        }
        TQVLTableData::SetBLOBModified(true, forged.data(), b2);
        TQVLTableData::SetBLOBModified(false, forged.data(), b1);

        TStoredRow changed;
        if (k.ToInsert) {
            changed = PostRaw(a, t, true, {-1, 0}, forged, nullptr, {}, code);
            ASSERT_EQ(code, 0);
            // No BLOB values were posted with the insert, so both fields must end up empty
            // whatever the record bytes say.
            EXPECT_EQ(ReadBLOB(a, t, 1, changed.RecordID), "");
            EXPECT_EQ(ReadBLOB(a, t, 2, changed.RecordID), "");
        } else {
            ASSERT_EQ(a.One(qvncqInternalEdit, Body(qvncqInternalEdit, t, [&](auto& S) {
                WriteEditRequest(S, two.RecordID);
            })).Reply, qvncplOperationSucceed);
            // A record as read that names another value than the row's is no record as read.
            PostRaw(a, t, false, two.RecordID, forged, &forged, {}, code);
            EXPECT_EQ(code, 60026);
            // The same bytes without a record as read are accepted. No new edit is sent in
            // between, so the refused post has left the row in edit.
            changed = PostRaw(a, t, false, two.RecordID, forged, nullptr, {}, code);
            ASSERT_EQ(code, 0);
            // B1 is marked as unchanged, so the row keeps its own value. B2 is marked as changed
            // with no value posted, so it ends up empty. Neither field takes the copied reference.
            EXPECT_EQ(ReadBLOB(a, t, 1, two.RecordID), "two");
            EXPECT_EQ(ReadBLOB(a, t, 2, two.RecordID), "");
            // A posted value replaces the row's own; a posted empty value clears it.
            ASSERT_EQ(a.One(qvncqInternalEdit, Body(qvncqInternalEdit, t, [&](auto& S) {
                WriteEditRequest(S, two.RecordID);
            })).Reply, qvncplOperationSucceed);
            // The forged references are still in the record here, but posted values take their
            // place in both fields.
            PostRaw(a, t, false, two.RecordID, forged, nullptr,
                    {{1, Bytes("deux")}, {2, Bytes("zwei")}}, code);
            ASSERT_EQ(code, 0);
            EXPECT_EQ(ReadBLOB(a, t, 1, two.RecordID), "deux");
            EXPECT_EQ(ReadBLOB(a, t, 2, two.RecordID), "zwei");
            if (k.InMemory) {
                // "one" and the two values of row 2: the replaced "two" is freed.
                EXPECT_EQ(Engine(a, t).GetTableData()->GetBLOBValueCount(), 3);
            }
        }
        EXPECT_EQ(ReadBLOB(a, t, 1, one.RecordID), "one");
        EXPECT_EQ(ReadBLOB(a, u, 1, other.RecordID), "other");

        // Every row deletes, and the rows left keep their values.
        const auto remove = [&](int32_t Cursor, TQVLRecordID Id) {
            const TReply r = a.One(qvncqInternalDelete, Body(qvncqInternalDelete, Cursor, [&](auto& S) {
                WriteDeleteRequest(S, {Id, -1});
            }));
            EXPECT_EQ(r.Reply, qvncplOperationSucceed) << r.Text();
        };
        // The row that carried the forged reference goes first. If it shared a value with its
        // victim, this delete would free that value and the reads below would fail.
        remove(t, changed.RecordID);
        EXPECT_EQ(ReadBLOB(a, t, 1, one.RecordID), "one");
        EXPECT_EQ(ReadBLOB(a, u, 1, other.RecordID), "other");
        // After an insert, changed is a third row and row 2 still exists. After an update, changed
        // is row 2 itself, which has just been deleted.
        if (k.ToInsert) {
            EXPECT_EQ(ReadBLOB(a, t, 1, two.RecordID), "two");
        }
        remove(t, one.RecordID);
        EXPECT_EQ(ReadBLOB(a, u, 1, other.RecordID), "other");
        remove(u, other.RecordID);
        if (k.ToInsert) {
            EXPECT_EQ(ReadBLOB(a, t, 1, two.RecordID), "two");
            remove(t, two.RecordID);
        }
        EXPECT_EQ(RecordCount(a, t), 0);
        EXPECT_EQ(RecordCount(a, u), 0);
        if (k.InMemory) {
            // With all rows gone no BLOB value may be left, which shows that each was freed along
            // with its row, the replaced ones included.
            EXPECT_EQ(Engine(a, t).GetTableData()->GetBLOBValueCount(), 0);
            EXPECT_EQ(Engine(a, u).GetTableData()->GetBLOBValueCount(), 0);
        }
    }
}

// Both sessions are served from this one thread, so A's cancel could not arrive while an edit by B
// was waiting for the row. Each request has to finish before the next one is sent.
TEST(ServerCursor, TwoSessionsFedFromOneThreadKeepRowLocksApart) {
    TSessionServer s;
    s.Server.LockParams = TQVLLockParams{3, 1}; // a held row is refused at once
    TCapturingSession a(s.Server), b(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    ASSERT_EQ(b.Connect("Sales").Reply, qvncplOperationSucceed);
    CreateTable(a, u"T");
    InsertRows(a, u"T", 1, 3);
    const int32_t ca = OpenCursor(a, u"T");
    const int32_t cb = OpenCursor(b, u"T");
    const std::vector<TQVLRecordID> ids = Load(a, ca, 3);
    ASSERT_EQ(ids.size(), 3u);
    // From here A holds ids[1], until its cancel further down. The ids were loaded through A's
    // cursor, but they name the same rows in B's cursor on this table.
    ASSERT_EQ(a.One(qvncqInternalEdit, Body(qvncqInternalEdit, ca, [&](auto& S) {
        WriteEditRequest(S, ids[1]);
    })).Reply, qvncplOperationSucceed);
    // B cannot edit the row A holds, but another one.
    const TReply held = b.One(qvncqInternalEdit, Body(qvncqInternalEdit, cb, [&](auto& S) {
        WriteEditRequest(S, ids[1]);
    }));
    // A row held by another session gives the same code as an edit of a record that does not
    // exist, so the text is printed to tell them apart.
    EXPECT_EQ(held.Code(), 60024) << held.Text();
    EXPECT_EQ(b.One(qvncqInternalEdit, Body(qvncqInternalEdit, cb, [&](auto& S) {
        WriteEditRequest(S, ids[2]);
    })).Reply, qvncplOperationSucceed);
    // False marks the cancel of an edit, so the id of the row has to be sent, unlike the cancel of
    // an insert. This ends B's edit before it tries ids[1] again.
    EXPECT_EQ(b.One(qvncqInternalCancel, Body(qvncqInternalCancel, cb, [&](auto& S) {
        WriteCancelRequest(S, {false, ids[2]});
    })).Reply, qvncplOperationSucceed);
    // A's cancel frees the row for B.
    EXPECT_EQ(a.One(qvncqInternalCancel, Body(qvncqInternalCancel, ca, [&](auto& S) {
        WriteCancelRequest(S, {false, ids[1]});
    })).Reply, qvncplOperationSucceed);
    // The very request that was refused before now succeeds, and the only change to that row in
    // between was A's cancel.
    EXPECT_EQ(b.One(qvncqInternalEdit, Body(qvncqInternalEdit, cb, [&](auto& S) {
        WriteEditRequest(S, ids[1]);
    })).Reply, qvncplOperationSucceed);
}

} // namespace
} // namespace qvl
