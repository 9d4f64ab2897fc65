/*
 * Turns scenario calls into request bodies, sends each as one command and decodes the answer,
 * keeping the client side of every cursor itself. Run frames and sends, Expect adds the checks
 * that turn a failure reply into an exception, and the caller reads the reply data in stream
 * order. FCursors holds the state behind each server cursor number: field layout, index, current
 * record ID, end flags and record bytes. Navigation sends that position and replaces it from the
 * reply, and calls by key run Find first and then name the row by C.Current.
 */
#include "tests/server/scenario_raw_client.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "net/command/request_bodies.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"

namespace qvl::scenario {

namespace {

int32_t NextClientSession() {
    // Numbers start at 101 and are distinct within this process only.
    static std::atomic<int32_t> next{100};
    return ++next;
}

// The record block of SetRecNo and LoadRecords, each length checked against the bytes left.
struct TBlock {
    int64_t RecordCount = 0;
    std::vector<TQVLRecordID> IDs;
    std::vector<int64_t> RecNos;
    std::vector<std::vector<uint8_t>> Records;
};

// The layout is a 24-byte head (count of 8, two record IDs of 6, number of records of 4), then all
// IDs, all record numbers and all records, column by column rather than record by record. The
// first and last IDs are read just to get past them.
TBlock ReadBlock(TQVLStream& S, int32_t RecordSize) {
    TBlock b;
    const auto read = [&](void* To, int64_t N) {
        if (S.GetSize() - S.GetPosition() < N) throw std::runtime_error("record block cut short");
        S.ReadBuffer(To, static_cast<int32_t>(N));
    };
    TQVLRecordID first{}, last{};
    int32_t n = 0;
    read(&b.RecordCount, 8);
    read(&first, 6);
    read(&last, 6);
    read(&n, 4);
    // A negative count is taken as an empty block, as the resizes below would turn it into a huge
    // size.
    if (n < 0) n = 0;
    // Each record takes 6 bytes of ID, 8 of record number and RecordSize of data. With RecordSize
    // 60, a count of 50 needs 50 * 74 = 3700 bytes. The product is formed in 64 bits, and the test
    // comes before the resizes so that a wrong count cannot cause a huge allocation.
    if ((S.GetSize() - S.GetPosition()) < int64_t{n} * (14 + RecordSize))
        throw std::runtime_error("record block shorter than its count");
    b.IDs.resize(static_cast<size_t>(n));
    b.RecNos.resize(static_cast<size_t>(n));
    b.Records.resize(static_cast<size_t>(n));
    for (auto& id : b.IDs) read(&id, 6);
    for (auto& no : b.RecNos) read(&no, 8);
    for (auto& r : b.Records) {
        r.resize(static_cast<size_t>(RecordSize));
        read(r.data(), RecordSize);
    }
    return b;
}

// A command is the request byte, a reply byte of qvncplNULL and then the body: a body of 5 bytes
// makes a command of 7. A null Body gives the two bytes alone.
std::vector<uint8_t> Command(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body) {
    TQVLMemoryStream body;
    if (Body) Body(body);
    std::vector<uint8_t> command(2 + static_cast<size_t>(body.GetSize()));
    command[0] = Request;
    command[1] = qvncplNULL;
    if (body.GetSize() > 0)
        std::memcpy(command.data() + 2, body.GetMemory(), static_cast<size_t>(body.GetSize()));
    return command;
}

} // namespace

std::unique_ptr<TQVLMemoryStream> TRawReply::Stream() const {
    auto s = std::make_unique<TQVLMemoryStream>();
    if (!Data.empty()) s->WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    // Writing leaves the position at the end, so it goes back to the start for the reader.
    s->SetPosition(0);
    return s;
}

TRawScenarioClient::TRawScenarioClient(int32_t ServerID, int32_t Port, bool TCP, int32_t SourceID,
                                       const std::string& Database, int ResendMilliseconds)
    : FClient(ServerID, Port, SourceID, NextClientSession(), ResendMilliseconds, TCP) {
    // Generous: many clients connecting at once over a loaded machine wait for the server's
    // pending connects to come under their limits (the rest are dropped and repeated).
    if (!FClient.Connect(120000)) throw std::runtime_error("the server does not answer the connect");
    // Set before the first request, because Run refuses to send while it is false.
    FConnected = true;
    Expect(qvncqConnectDatabase, [&](TQVLMemoryStream& S) {
        TQVLConnectDatabaseRequest r;
        r.DatabaseName = Database;
        WriteConnectDatabaseRequest(S, r);
    });
}

TRawScenarioClient::~TRawScenarioClient() {
    try {
        Disconnect();
    } catch (...) {
    }
}

bool TRawScenarioClient::Disconnect() {
    if (!FConnected) return true;
    // Cleared before the call, so that a disconnect that fails or throws is not tried again by the
    // destructor, and later requests fail at once in Run.
    FConnected = false;
    return FClient.Disconnect();
}

TRawReply TRawScenarioClient::Run(uint8_t Request,
                                  const std::function<void(TQVLMemoryStream&)>& Body) {
    test::Block answer;
    // A closed connection and an answer missing after 60 seconds end in the same exception.
    if (!FConnected || !FClient.Command(Command(Request, Body), answer, 60000))
        throw std::runtime_error("no answer to request " + std::to_string(Request));
    TRawReply r;
    // The answer has the command's framing: request byte, reply byte, data. A shorter one leaves
    // the reply at its defaults with no data.
    if (answer.size() >= 2) {
        r.Request = answer[0];
        r.Reply = answer[1];
        r.Data.assign(answer.begin() + 2, answer.end());
    }
    return r;
}

TRawReply TRawScenarioClient::Expect(uint8_t Request,
                                     const std::function<void(TQVLMemoryStream&)>& Body) {
    TRawReply r = Run(Request, Body);
    // Checked before the reply code, so that the answer to another request is not decoded as this
    // one's.
    if (r.Request != Request)
        throw std::runtime_error("reply to request " + std::to_string(r.Request) + " for " +
                                 std::to_string(Request));
    if (r.Reply == qvncplOperationFailed) {
        const TQVLFailureReply f = ReadFailureReply(*r.Stream());
        throw EQVLException(f.NativeError, WideToUtf8(f.Message));
    }
    // Reply codes other than a failure pass through, and Locate relies on that to tell a hit from
    // a miss.
    return r;
}

TRawScenarioClient::TCursorState& TRawScenarioClient::State(int32_t Cursor) {
    auto it = FCursors.find(Cursor);
    if (it == FCursors.end()) throw std::runtime_error("no such cursor");
    return *it->second;
}

TRow TRawScenarioClient::Decode(const TCursorState& C, const uint8_t* Record) const {
    TRow row;
    GetRecordBufferFieldData(C.K, C.Fields, &row.K, Record, C.RecordSize);
    int32_t v = 0;
    // The getter's result tells whether the field holds a value, so a NULL V stays none instead of
    // becoming 0.
    if (GetRecordBufferFieldData(C.V, C.Fields, &v, Record, C.RecordSize)) row.V = v;
    // One byte more than the field's size, all zero, so the text is terminated even when it fills
    // the field.
    std::vector<char> text(static_cast<size_t>(C.Fields.GetDef(C.S)->FMemoryDataSize) + 1, 0);
    if (GetRecordBufferFieldData(C.S, C.Fields, text.data(), Record, C.RecordSize))
        row.S = text.data();
    return row;
}

// Writes K, V and S into a record of C.RecordSize bytes, with a null pointer standing for NULL. B
// is not touched: its bytes travel beside the record in the post request.
void TRawScenarioClient::Encode(const TCursorState& C, const TRow& Row,
                                std::vector<uint8_t>& Record) const {
    SetRecordBufferFieldData(C.K, C.Fields, &Row.K, Record.data(), C.RecordSize);
    SetRecordBufferFieldData(C.V, C.Fields, Row.V ? &*Row.V : nullptr, Record.data(),
                             C.RecordSize);
    SetRecordBufferFieldData(C.S, C.Fields, Row.S.empty() ? nullptr : Row.S.c_str(),
                             Record.data(), C.RecordSize);
}

void TRawScenarioClient::CreateTable(const std::string& Table) {
    TQVLFieldDefs fields;
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20},
                   {u"B", aftBlob, 0}};
    for (const auto& c : columns) {
        TQVLFieldDef* f = fields.AddCreated();
        f->SetName(c.Name);
        f->SetFieldDefDataType(c.Type, c.Size);
    }
    TQVLIndexDef* pk = indexes.AddCreated();
    pk->SetName(u"PK");
    pk->SetColumnCount(1);
    pk->GetIndexColumn(0).SetFieldName(u"K");
    // The key is described twice, as a unique primary index and as a constraint that refers to the
    // index by name through FIndexName, so a rename has to change both.
    pk->FPrimary = pk->FUnique = true;
    TQVLConstraintDefPrimary* c = constraints.AddPK();
    c->SetName(u"PK");
    c->FIndexName = u"PK";
    c->Columns.push_back({u"K", 0});
    Expect(qvncqCreateTable, [&](TQVLMemoryStream& S) {
        WriteCreateTableRequest(S, Utf8ToWide(Table), fields, indexes, constraints);
    });
}

int32_t TRawScenarioClient::OpenTable(const std::string& Table, const std::string& Index) {
    const TRawReply r = Expect(qvncqOpenTable, [&](TQVLMemoryStream& S) {
        WriteOpenTableRequest(S, {Utf8ToWide(Table), false});
    });
    auto c = std::make_unique<TCursorState>();
    TQVLFieldDefs visible;
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    const TQVLCursorDescription d =
        ReadCursorDescription(*r.Stream(), c->Fields, visible, indexes, constraints);
    c->ID = d.CursorID;
    // The layout of the engine's record buffer: the fields after the null bitmap, then the
    // record's bookmark.
    c->Fields.RecalcFieldOffsets();
    const TQVLFieldDef& last = *c->Fields.GetDef(c->Fields.Count() - 1);
    // The last field ends the field data, so a last field at offset 40 with 8 bytes gives 48 plus
    // the bookmark. Every record read or sent for this cursor uses this size, and a wrong one
    // would shift all that follows in a reply.
    c->RecordSize = last.FMemoryOffset + last.FMemoryDataSize + RecordBookmarkSize;
    // Finds columns by name, as requests and record access go by field number. A table lacking one
    // of the four is refused here.
    const auto number = [&](const char16_t* Name) {
        for (int32_t i = 0; i < c->Fields.Count(); ++i)
            if (c->Fields.GetDef(i)->GetName() == Name) return i;
        throw std::runtime_error("the table is no scenario table");
    };
    c->K = number(u"K");
    c->V = number(u"V");
    c->S = number(u"S");
    c->B = number(u"B");
    // Without an index name, IndexID keeps its default and the cursor follows the physical order.
    if (!Index.empty()) {
        const TQVLIndexDef* def = indexes.GetIndexDefByName(Utf8ToWide(Index));
        if (def == nullptr) throw std::runtime_error("no index " + Index);
        c->IndexID = def->FObjectID;
    }
    // Copied out first, because c is null after the move and the number is still to be returned.
    const int32_t id = c->ID;
    FCursors[id] = std::move(c);
    return id;
}

void TRawScenarioClient::CloseTable(int32_t Cursor) {
    Expect(qvncqCloseTable, [&](TQVLMemoryStream& S) { WriteCursorID(S, qvncqCloseTable, Cursor); });
    // Reached only when the server has accepted the close. A refused one throws and the cursor
    // stays usable here.
    FCursors.erase(Cursor);
}

int64_t TRawScenarioClient::RecordCount(int32_t Cursor) {
    const TRawReply r = Expect(qvncqGetRecordCount, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqGetRecordCount, Cursor);
    });
    return ReadRecordCountReply(*r.Stream());
}

// Asks for the neighbour of the position described by the flags, C.Current and the index. The
// state changes only after the whole reply has been read, so a result other than grrOK, or a reply
// that cannot be read, leaves the cursor where it was.
std::optional<TRow> TRawScenarioClient::Move(TCursorState& C, TQVLGetRecordMode Mode,
                                             bool FirstPosition, bool LastPosition) {
    const TRawReply r = Expect(qvncqGetRecordBuffer, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqGetRecordBuffer, C.ID);
        WriteGetRecordBufferRequest(S, {Mode, FirstPosition, LastPosition, C.Current, C.IndexID});
    });
    auto s = r.Stream();
    const TQVLPositionReply p = ReadPositionReply(*s, qvncqGetRecordBuffer);
    if (p.Result != grrOK) return std::nullopt;
    std::vector<uint8_t> record(static_cast<size_t>(C.RecordSize));
    ReadRecordBuffer(*s, record.data(), C.RecordSize, 11011);
    C.Current = p.RecordID;
    C.FirstPosition = p.FirstPosition;
    C.LastPosition = p.LastPosition;
    C.Record = std::move(record);
    return Decode(C, C.Record.data());
}

std::optional<TRow> TRawScenarioClient::First(int32_t Cursor) {
    // The first row is the one after the front end, so this steps forward with the front flag set.
    // Last mirrors it, stepping back from the rear end.
    return Move(State(Cursor), grmNext, true, false);
}
std::optional<TRow> TRawScenarioClient::Last(int32_t Cursor) {
    return Move(State(Cursor), grmPrior, false, true);
}
std::optional<TRow> TRawScenarioClient::Next(int32_t Cursor) {
    TCursorState& c = State(Cursor);
    return Move(c, grmNext, c.FirstPosition, c.LastPosition);
}
std::optional<TRow> TRawScenarioClient::Prior(int32_t Cursor) {
    TCursorState& c = State(Cursor);
    return Move(c, grmPrior, c.FirstPosition, c.LastPosition);
}

std::optional<TRow> TRawScenarioClient::GoTo(int32_t Cursor, int64_t RecNo) {
    TCursorState& c = State(Cursor);
    const TRawReply r = Expect(qvncqSetRecNo, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqSetRecNo, c.ID);
        WriteSetRecNoRequest(S, {RecNo, c.IndexID});
    });
    const TBlock b = ReadBlock(*r.Stream(), c.RecordSize);
    // The server answers with a block of records, from which the one numbered RecNo is picked: in
    // a block numbered 5 to 10, a request for 7 takes index 2. Without a match the result is none
    // and the position stays.
    for (size_t i = 0; i < b.RecNos.size(); ++i)
        if (b.RecNos[i] == RecNo) {
            c.Current = b.IDs[i];
            // Next and Prior send these flags, so those of an earlier move must not survive the
            // jump. Locate clears them for the same reason.
            c.FirstPosition = c.LastPosition = false;
            c.Record = b.Records[i];
            return Decode(c, c.Record.data());
        }
    return std::nullopt;
}

std::optional<TRow> TRawScenarioClient::Locate(int32_t Cursor, int32_t Key) {
    TCursorState& c = State(Cursor);
    const TRawReply r = Expect(qvncqLocate, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqLocate, c.ID);
        TQVLVariant v;
        v.SetAsInteger(Key);
        WriteLocateRequest(S, {c.IndexID, u"K", false, false}, {&v});
    });
    // A miss returns before any state is touched, so the cursor keeps its row.
    if (r.Reply != qvncplYes) return std::nullopt;
    auto s = r.Stream();
    c.Current = ReadRecordID(*s, 11120);
    c.Record.resize(static_cast<size_t>(c.RecordSize));
    ReadRecordBuffer(*s, c.Record.data(), c.RecordSize, 11121);
    c.FirstPosition = c.LastPosition = false;
    return Decode(c, c.Record.data());
}

// Makes the row current: afterwards C.Current holds its ID and C.Record its bytes, which the edit,
// cancel, delete and BLOB requests build on.
void TRawScenarioClient::Find(TCursorState& C, int32_t Key) {
    if (!Locate(C.ID, Key)) throw std::runtime_error("no row " + std::to_string(Key));
}

std::vector<TRow> TRawScenarioClient::Rows(int32_t Cursor) {
    TCursorState& c = State(Cursor);
    // Blocks from the first record on, each asked for after the last record of the one before.
    std::map<int64_t, TRow> rows;
    // The scan has a position of its own, starting at the front end with no record, so the
    // cursor's current row is not moved.
    TQVLCursorPosition at{grmNext, true, false, {-1, 0}, c.IndexID};
    // The bound ends the loop even if the server kept sending the same block.
    for (int pass = 0; pass < 100000; ++pass) {
        const TRawReply r = Expect(qvncqLoadRecords, [&](TQVLMemoryStream& S) {
            WriteCursorID(S, qvncqLoadRecords, c.ID);
            TQVLLoadRecordsRequest q;
            q.Position = at;
            q.NumRecords = 50;
            WriteLoadRecordsRequest(S, q);
        });
        auto s = r.Stream();
        const TQVLPositionReply p = ReadPositionReply(*s, qvncqLoadRecords);
        if (p.Result == grrError) throw std::runtime_error("LoadRecords failed");
        // Read before the result is tested, so a reply that reports the end must still carry at
        // least the block's head.
        const TBlock b = ReadBlock(*s, c.RecordSize);
        if (p.Result != grrOK || b.IDs.empty()) break;
        size_t lastAt = 0;
        for (size_t i = 0; i < b.IDs.size(); ++i) {
            rows[b.RecNos[i]] = Decode(c, b.Records[i].data());
            // Remembers the record with the highest number, after which the next block is
            // requested.
            if (b.RecNos[i] > b.RecNos[lastAt]) lastAt = i;
        }
        // With 120 rows in full blocks of 50, the map grows to 50, 100 and 120, and the third pass
        // stops here without a further request.
        if (static_cast<int64_t>(rows.size()) >= b.RecordCount) break;
        at = {grmNext, false, false, b.IDs[lastAt], c.IndexID};
    }
    std::vector<TRow> out;
    for (auto& [no, row] : rows) out.push_back(row);
    return out;
}

// Sends an insert or an edit and makes the row the server returns the current one. Record and
// OldRecord are passed on as pointers, so they must stay alive until the request is written.
void TRawScenarioClient::Post(TCursorState& C, bool ToInsert, const std::vector<uint8_t>& Record,
                              const std::vector<uint8_t>* OldRecord,
                              const std::optional<std::string>& Blob) {
    const TRawReply r = Expect(qvncqInternalPost, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqInternalPost, C.ID);
        TQVLPostRequest p;
        p.ToInsert = ToInsert;
        // An insert has no record yet and sends the same empty ID as the start of a scan. An edit
        // names the row that Find made current.
        p.RecordID = ToInsert ? TQVLRecordID{-1, 0} : C.Current;
        p.IndexID = C.IndexID;
        p.NewRecord = Record.data();
        p.OldRecord = OldRecord ? OldRecord->data() : nullptr;
        p.RecordSize = C.RecordSize;
        // An empty BLOB is still listed, while none sends no entry at all.
        if (Blob) p.BLOBs.push_back({C.B, std::vector<uint8_t>(Blob->begin(), Blob->end())});
        WritePostRequest(S, p);
    });
    auto s = r.Stream();
    const TQVLChangeReply change = ReadChangeReply(*s, qvncqInternalPost);
    C.Current = change.RecordID;
    C.FirstPosition = change.FirstPosition;
    C.LastPosition = change.LastPosition;
    C.Record.resize(static_cast<size_t>(C.RecordSize));
    ReadRecordBuffer(*s, C.Record.data(), C.RecordSize, 11060);
}

void TRawScenarioClient::Insert(int32_t Cursor, const TRow& Row,
                                const std::optional<std::string>& Blob) {
    TCursorState& c = State(Cursor);
    std::vector<uint8_t> record(static_cast<size_t>(c.RecordSize), 0);
    // Every field starts as NULL before Encode fills in the values, so B, which Encode leaves out,
    // is marked NULL in the record instead of looking like a value of zero bytes.
    for (int32_t i = 0; i < c.Fields.Count(); ++i) SetNullBit(record.data(), i, true);
    Encode(c, Row, record);
    Post(c, true, record, nullptr, Blob);
}

void TRawScenarioClient::BeginEdit(int32_t Cursor, int32_t Key) {
    TCursorState& c = State(Cursor);
    Find(c, Key);
    Expect(qvncqInternalEdit, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqInternalEdit, c.ID);
        WriteEditRequest(S, c.Current);
    });
}

void TRawScenarioClient::Cancel(int32_t Cursor, int32_t Key) {
    TCursorState& c = State(Cursor);
    // The cursor may have moved since BeginEdit, so the row is looked up again to get its ID.
    Find(c, Key);
    Expect(qvncqInternalCancel, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqInternalCancel, c.ID);
        WriteCancelRequest(S, {false, c.Current});
    });
}

void TRawScenarioClient::Edit(int32_t Cursor, int32_t Key, const TRow& Row,
                              const std::optional<std::string>& Blob) {
    TCursorState& c = State(Cursor);
    BeginEdit(Cursor, Key);
    // Two copies of the row as Find read it: the old one goes along with the post, and the new one
    // keeps the bytes of the fields Encode does not write. Copies are needed because Post
    // overwrites c.Record.
    const std::vector<uint8_t> old = c.Record;
    std::vector<uint8_t> record = c.Record;
    Encode(c, Row, record);
    try {
        Post(c, false, record, &old, Blob);
    } catch (...) {
        // The row would otherwise stay in edit mode on the server. A refused post throws before
        // Post changes C.Current, so the cancel still names the edited row. Run is used rather
        // than Expect, so that a failure reply to the cancel does not replace the error of the
        // post.
        Run(qvncqInternalCancel, [&](TQVLMemoryStream& S) {
            WriteCursorID(S, qvncqInternalCancel, c.ID);
            WriteCancelRequest(S, {false, c.Current});
        });
        throw;
    }
}

void TRawScenarioClient::Delete(int32_t Cursor, int32_t Key) {
    TCursorState& c = State(Cursor);
    Find(c, Key);
    const TRawReply r = Expect(qvncqInternalDelete, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqInternalDelete, c.ID);
        WriteDeleteRequest(S, {c.Current, c.IndexID});
    });
    auto s = r.Stream();
    const TQVLChangeReply change = ReadChangeReply(*s, qvncqInternalDelete);
    // The server decides which record is current after the delete, and the next move starts from
    // there.
    c.Current = change.RecordID;
    c.FirstPosition = change.FirstPosition;
    c.LastPosition = change.LastPosition;
    // A record follows in the reply only when both numbers are valid. Otherwise there is nothing
    // more to read, and c.Record keeps its former bytes.
    if (change.RecNo >= 0 && change.RecordCount >= 0) {
        c.Record.resize(static_cast<size_t>(c.RecordSize));
        ReadRecordBuffer(*s, c.Record.data(), c.RecordSize, 11065);
    }
}

std::string TRawScenarioClient::ReadBLOB(int32_t Cursor, int32_t Key) {
    TCursorState& c = State(Cursor);
    Find(c, Key);
    const TRawReply r = Expect(qvncqReadBLOBValue, [&](TQVLMemoryStream& S) {
        WriteCursorID(S, qvncqReadBLOBValue, c.ID);
        WriteReadBLOBRequest(S, {c.B, c.Current});
    });
    auto s = r.Stream();
    // The size comes ahead of the bytes. A size of 0 gives an empty string without a read.
    const int64_t size = ReadBLOBSize(*s);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0) s->ReadBuffer(bytes.data(), static_cast<int32_t>(size));
    return bytes;
}

void TRawScenarioClient::StartTransaction() { Expect(qvncqStartTransaction); }
void TRawScenarioClient::Commit() {
    Expect(qvncqCommit, [](TQVLMemoryStream& S) { WriteCommitRequest(S, false); });
}
void TRawScenarioClient::Rollback() { Expect(qvncqRollback); }

TTextRows TRawScenarioClient::RunSQL(const std::string& SQL, int64_t& RowsAffected) {
    const TRawReply r = Expect(qvncqExecSQL, [&](TQVLMemoryStream& S) {
        WriteExecSQLRequest(S, {0, Utf8ToWide(SQL), false, false, false}, nullptr);
    });
    auto in = r.Stream();
    const TQVLExecSQLReply head = ReadExecSQLReplyHead(*in, true);
    RowsAffected = head.RowsAffected;
    TTextRows rows;
    // The rows follow the head in the same stream, so the head must be read first. A statement
    // without a result set returns no rows, and its count goes out through RowsAffected.
    if (head.HasCursor && !head.Live) rows = ReadStaticRows(*in);
    return rows;
}

TTextRows TRawScenarioClient::ReadStaticRows(TQVLStream& Stream) {
    // The result is a temporary table's stream: loaded into a temporary table of our own and
    // read in the order of its first index (an ORDER BY's), as a client does.
    TTextRows rows;
    TQVLLocalSession temp;
    temp.FTemporary = true;
    temp.SetConnected(true);
    {
        // The inner block destroys the cursor before the session it came from is disconnected.
        std::unique_ptr<TQVLCursor> made = temp.CreateCursor(u"", false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        if (c == nullptr) throw std::runtime_error("no temporary cursor");
        c->LoadTableFromStream(Stream);
        TQVLFieldDefs visible;
        std::vector<int32_t> refs;
        // The projection follows the table in the stream, so it can be read only after the load.
        // It lists the fields to show, as the table may hold more than the query asked for.
        const bool projection = ReadStaticResultProjection(Stream, visible, refs);
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        if (c->FIndexDefs.Count() > 0) c->SetIndexName(c->FIndexDefs.GetDef(0)->GetName());
        // Without a projection every field is shown in table order: three fields give 0, 1, 2.
        if (!projection)
            for (int32_t i = 0; i < c->FFieldDefs.Count(); ++i) refs.push_back(i);
        uint8_t* buffer = c->AllocateRecordBuffer();
        // The cursor reads records into this buffer, which belongs to this method: it is lent here
        // and must be taken back before it is freed.
        c->FCurrentRecordBuffer = buffer;
        // Placed at the front end, so the first step forward gives the first row.
        c->FirstPosition = true;
        c->LastPosition = false;
        while (c->GetRecordBuffer(grmNext) == grrOK) {
            std::vector<std::string> row;
            for (const int32_t f : refs) {
                TQVLVariant v;
                c->GetFieldValue(v, f, true, true);
                row.push_back(v.GetIsNull() ? "NULL" : WideToUtf8(v.GetAsWideString()));
            }
            rows.push_back(std::move(row));
        }
        c->FCurrentRecordBuffer = nullptr;
        c->FreeRecordBuffer(buffer);
        c->CloseTable();
    }
    temp.SetConnected(false);
    return rows;
}

int64_t TRawScenarioClient::Execute(const std::string& SQL) {
    int64_t rows = 0;
    RunSQL(SQL, rows);
    return rows;
}

TTextRows TRawScenarioClient::Query(const std::string& SQL) {
    int64_t rows = 0;
    return RunSQL(SQL, rows);
}

} // namespace qvl::scenario
