// The fuzz target of the commands a client sends to its server session: the input is a series
// of command buffers (each an Int16 length, then the buffer: request byte, reply byte, body),
// handed one after another to a session connected to a memory database of its own, whose
// replies are captured instead of sent. Every command of 2 bytes or more must get exactly one
// reply naming its request (SetCaseInsensitive none); a shorter one is refused by the split.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/variant.h"
#include "engines/local/local_cursor.h"
#include "server/cursor/server_cursor.h"
#include "core/wide_string_list.h"
#include "dataset/datasets.h"
#include "fuzz/readers.h"
#include "net/command/request_bodies.h"
#include "server/component/server.h"
#include "server/session/server_session.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/session/database_path_policy.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"

namespace qvl::fuzz {

namespace {

// A server session whose outgoing replies are counted here and go no further. RunServerRequest
// feeds commands in through ReceiveData, the session answers through SendBuffer, and the two
// fields below tell the caller whether the answer matched the command.
class TFuzzSession : public TQVLServerSession {
public:
    using TQVLServerSession::TQVLServerSession;
    void SendBuffer(std::vector<uint8_t>& Buffer) override {
        ++Replies;
        // The reply's first byte is read just below, so a reply shorter than its two-byte header
        // is reported before that read.
        if (Buffer.size() < 2) throw std::logic_error("server reply without its header");
        LastRequest = Buffer[0];
    }
    // RunServerRequest sets this to 0 before it hands over a command; without the reset, replies
    // to earlier commands would add up and fail its count.
    int Replies = 0;
    // Not reset between commands, so it may still hold the request of an earlier reply. It means
    // something only once Replies shows that the current command was answered.
    uint8_t LastRequest = 0;
};

// Builds one command buffer: the request byte, a reply byte left at 0, then whatever Body writes.
// Body runs before this returns, so callers may capture locals by reference. With no Body the
// result is just the two header bytes, for example {Request, 0}.
Bytes Command(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body = {}) {
    TQVLMemoryStream s;
    if (Body) Body(s);
    Bytes out(2 + static_cast<size_t>(s.GetSize()));
    out[0] = Request;
    if (s.GetSize() > 0) std::memcpy(out.data() + 2, s.GetMemory(), static_cast<size_t>(s.GetSize()));
    return out;
}

// Adds a command behind its 16-bit length, low byte first, which is how RunServerRequest splits
// the input again. A command of 300 bytes (0x012C) gets the prefix 2C 01. The length must fit in
// 16 bits, so a command may have at most 65535 bytes.
void Append(Bytes& Input, const Bytes& Cmd) {
    const uint16_t n = static_cast<uint16_t>(Cmd.size());
    Input.push_back(static_cast<uint8_t>(n & 0xFF));
    Input.push_back(static_cast<uint8_t>(n >> 8));
    Input.insert(Input.end(), Cmd.begin(), Cmd.end());
}


// One seed that opens a table cursor (id 1 in a fresh session) on a table with a BLOB field and
// sends every cursor request on it, the record buffers of the table's real size.
Bytes SeedCursorRequests() {
    // Works in two passes. A throwaway server first creates and opens the table, to learn its
    // record size, key size and index id; then the seed is written with those numbers. Buffers of
    // a guessed size could be turned away before the cursor code reads them.
    InstallExpressionServices();
    StartDatasets();
    TQVLFieldDefs fields;
    TQVLFieldDef* k = fields.AddCreated();
    k->SetName(u"K");
    k->SetFieldDefDataType(aftInteger, 0);
    TQVLFieldDef* b = fields.AddCreated();
    b->SetName(u"B");
    b->SetFieldDefDataType(aftBlob, 0);
    TQVLIndexDefs indexes;
    TQVLIndexDef* byK = indexes.AddCreated();
    byK->SetName(u"ByK");
    byK->SetColumnCount(1);
    byK->GetIndexColumn(0).SetFieldName(u"K");
    TQVLConstraintDefs constraints;

    // The record and key sizes as the engine lays the table out.
    int32_t recordSize = 0, keySize = 0, indexID = -1;
    {
        // Set up like the server in RunServerRequest, so the table gets the same layout and index
        // id here as when the seed is replayed. The block ends this server and session before the
        // seed is built.
        TQVLServer server;
        server.UseConfigFile = false;
        server.AllowPathsOutsideDataFolder = true;
        server.DatabaseNames = {"FUZZ"};
        server.DatabaseFileNames = {"fuzz-memory"};
        TFuzzSession session(server);
        session.SetOpenInMemory(true);
        // The order matters: the table needs a connected database and the open needs the table.
        // The replies are not looked at here; a step that fails shows up as a missing cursor 1
        // below.
        for (Bytes cmd : {Command(qvncqConnectDatabase, [](TQVLMemoryStream& S) {
                              TQVLConnectDatabaseRequest r;
                              r.DatabaseName = "FUZZ";
                              WriteConnectDatabaseRequest(S, r);
                          }),
                          Command(qvncqCreateTable, [&](TQVLMemoryStream& S) {
                              WriteCreateTableRequest(S, u"C", fields, indexes, constraints);
                          }),
                          Command(qvncqOpenTable, [](TQVLMemoryStream& S) {
                              WriteOpenTableRequest(S, {u"C", false});
                          })})
            session.ReceiveData(cmd.data(), static_cast<int32_t>(cmd.size()));
        if (TQVLServerCursor* c = session.FindServerCursor(1)) {
            recordSize = c->LocalCursor()->FRecordSize;
            keySize = c->LocalCursor()->FKeyBufferSize;
            if (const TQVLIndexDef* d = c->LocalCursor()->FIndexDefs.GetIndexDefByName(u"ByK"))
                indexID = d->FObjectID;
        }
    }
    // Stops seed making with an error instead of quietly returning a seed whose cursor requests
    // have no usable sizes.
    if (recordSize <= 0 || indexID < 0) throw std::logic_error("the seed's table did not open");
    const std::vector<uint8_t> record(static_cast<size_t>(std::max(recordSize, 0)), 0);
    const std::vector<uint8_t> key(static_cast<size_t>(std::max(keySize, 0)), 0);
    // A fixed record id used by the requests below that name a record; it is not read back from
    // the rows the seed inserts.
    const TQVLRecordID first{1, 0};

    Bytes seed;
    const auto add = [&](uint8_t R, const std::function<void(TQVLMemoryStream&)>& B = {}) {
        Append(seed, Command(R, B));
    };
    // Puts cursor id 1 in front of the request's own body. The id holds because the seed's one
    // OpenTable is the first thing to open a cursor in a fresh session.
    const auto cursor = [&](TQVLCommunicationRequest R,
                            const std::function<void(TQVLMemoryStream&)>& B = {}) {
        add(R, [&](TQVLMemoryStream& S) {
            WriteCursorID(S, R, 1);
            if (B) B(S);
        });
    };
    // No connect command is needed first, since RunServerRequest connects the session before it
    // reads the input. Create and open go through add, as there is no cursor id to send yet.
    add(qvncqCreateTable,
        [&](TQVLMemoryStream& S) { WriteCreateTableRequest(S, u"C", fields, indexes, constraints); });
    add(qvncqOpenTable, [](TQVLMemoryStream& S) { WriteOpenTableRequest(S, {u"C", false}); });
    // Two inserts of an all-zero record, each with a three-byte BLOB, so that the reads, searches
    // and edits that follow have rows to work on.
    for (int i = 0; i < 2; ++i)
        cursor(qvncqInternalPost, [&](TQVLMemoryStream& S) {
            TQVLPostRequest p;
            p.ToInsert = true;
            p.NewRecord = record.data();
            p.RecordSize = recordSize;
            p.BLOBs = {{1, {1, 2, 3}}};
            WritePostRequest(S, p);
        });
    cursor(qvncqGetRecordCount);
    cursor(qvncqLoadRecords, [&](TQVLMemoryStream& S) {
        WriteLoadRecordsRequest(S, {{grmNext, true, false, {-1, 0}, -1}, 10, false});
    });
    cursor(qvncqGetRecordBuffer, [&](TQVLMemoryStream& S) {
        WriteGetRecordBufferRequest(S, {grmNext, false, false, first, indexID});
    });
    cursor(qvncqSetRecNo, [&](TQVLMemoryStream& S) { WriteSetRecNoRequest(S, {1, -1}); });
    cursor(qvncqLocate, [&](TQVLMemoryStream& S) {
        TQVLVariant v;
        v.SetAsInteger(0);
        WriteLocateRequest(S, {-1, u"K", false, false}, {&v});
    });
    cursor(qvncqFindKey, [&](TQVLMemoryStream& S) {
        WriteFindKeyRequest(S, {indexID, scEqual, 1}, key.data(), keySize);
    });
    cursor(qvncqApplyRange, [&](TQVLMemoryStream& S) {
        TQVLApplyRangeRequest r;
        r.IndexID = indexID;
        r.StartKeyFieldCount = r.EndKeyFieldCount = 1;
        WriteApplyRangeRequest(S, r, key.data(), key.data(), keySize);
    });
    cursor(qvncqResetRange);
    cursor(qvncqActivateFilters,
           [](TQVLMemoryStream& S) { WriteActivateFiltersRequest(S, {u"K > 0", false, false}); });
    cursor(qvncqDeactivateFilters);
    cursor(qvncqReadBLOBValue, [&](TQVLMemoryStream& S) { WriteReadBLOBRequest(S, {1, first}); });
    cursor(qvncqIsRecordExists, [&](TQVLMemoryStream& S) { WriteIsRecordExistsRequest(S, first); });
    cursor(qvncqInternalEdit, [&](TQVLMemoryStream& S) { WriteEditRequest(S, first); });
    // Unlike the inserts above, this post leaves ToInsert at its default and names the record that
    // the edit request before it named.
    cursor(qvncqInternalPost, [&](TQVLMemoryStream& S) {
        TQVLPostRequest p;
        p.RecordID = first;
        p.NewRecord = record.data();
        p.RecordSize = recordSize;
        WritePostRequest(S, p);
    });
    cursor(qvncqInternalCancel,
           [&](TQVLMemoryStream& S) { WriteCancelRequest(S, {false, first}); });
    cursor(qvncqInternalDelete, [&](TQVLMemoryStream& S) { WriteDeleteRequest(S, {first, -1}); });
    cursor(qvncqExportTableToSQL, [](TQVLMemoryStream& S) { WriteExportTableRequest(S, {}); });
    cursor(qvncqGetTableStateCursor);
    cursor(qvncqCloseTable);
    // The second close names a cursor that the first has already closed. RunServerRequest still
    // expects exactly one reply to it.
    cursor(qvncqCloseTable);
    return seed;
}

// One seed of SQL requests in a fresh session: a statement with a parameter kept (Handle 1)
// and run again by its Handle, a live SELECT with a parameter (Handle 2, server cursor 1) run
// again, unprepared while its cursor holds it, read through the cursor, a static SELECT, the
// first statement unprepared and then asked for again, and the cursor closed.
Bytes SeedSQLRequests() {
    Bytes seed;
    const auto add = [&](uint8_t R, const std::function<void(TQVLMemoryStream&)>& B = {}) {
        Append(seed, Command(R, B));
    };
    // Adds one ExecSQL request. Handle 0 goes with the statement's text, while a kept statement is
    // run again by its handle with empty text. A Value of 0 or more is sent as parameter K; a
    // negative one sends no parameters.
    const auto exec = [&](int32_t Handle, const char16_t* SQL, bool Live, int32_t Value) {
        add(qvncqExecSQL, [=](TQVLMemoryStream& S) {
            TQVLSQLParams params;
            if (Value >= 0) {
                TQVLSQLParam* p = params.AddCreated();
                p->SetName(u"K");
                p->SetAsInteger(Value);
            }
            WriteExecSQLRequest(S, {Handle, SQL, Live, false, false}, &params);
        });
    };
    exec(0, u"CREATE TABLE Q (K INTEGER PRIMARY KEY, V VARCHAR(8))", false, -1);
    // Inserts K = 1, and the next line reruns the statement with K = 2. The SELECT with K > 0 then
    // matches both rows, and its rerun with K > 1 matches one.
    exec(0, u"INSERT INTO Q (K, V) VALUES (:K, 'v')", false, 1);
    exec(1, u"", false, 2);
    exec(0, u"SELECT * FROM Q WHERE K > :K", true, 0);
    exec(2, u"", true, 1);
    add(qvncqSQLUnprepareParams, [](TQVLMemoryStream& S) { WriteSQLUnprepareRequest(S, 2); });
    add(qvncqGetRecordCount,
        [](TQVLMemoryStream& S) { WriteCursorID(S, qvncqGetRecordCount, 1); });
    exec(0, u"SELECT K, COUNT(*) FROM Q GROUP BY K", false, -1);
    add(qvncqSQLUnprepareParams, [](TQVLMemoryStream& S) { WriteSQLUnprepareRequest(S, 1); });
    exec(1, u"", false, 3);
    add(qvncqCloseTable, [](TQVLMemoryStream& S) { WriteCursorID(S, qvncqCloseTable, 1); });
    // Names a file on purpose, to exercise the path policy that RunServerRequest installs; the
    // session must still give one reply.
    exec(0, u"DROP DATABASE FILE 'fuzz.qvd'", false, -1);
    return seed;
}

} // namespace

// Sets up a fresh server and connected session, then splits the input into commands and checks the
// answer to each. Commands the server refuses are expected to come back as replies, so the result
// is true whenever nothing escapes, even for an empty input.
bool RunServerRequest(const uint8_t* Data, size_t Size) {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    // SQL may name any file (CREATE or DROP DATABASE FILE): no file is touched while fuzzing.
    struct TNoFiles {
        // Setting the policy returns the one it replaces, which the destructor puts back. Because
        // noFiles is declared before the server and the session, it is destroyed after them, and
        // the ban also covers their shutdown.
        TQVLDatabasePathPolicy Old = SetDatabasePathPolicy(
            [](TQVLDatabasePathOperation, const std::string&, TQVLBaseSession*) {
                throw EQVLException(12167, msg::OperationNotSupported);
            });
        ~TNoFiles() { SetDatabasePathPolicy(Old); }
    } noFiles;
    // A new server for each input keeps tables, handles and cursor ids from carrying over, so a
    // finding can be repeated from its input alone. The server is not started: commands go
    // straight to the session.
    TQVLServer server;
    server.UseConfigFile = false;
    server.AllowPathsOutsideDataFolder = true;
    server.DatabaseNames = {"FUZZ"};
    server.DatabaseFileNames = {"fuzz-memory"};
    TFuzzSession session(server);
    session.SetOpenInMemory(true);
    {
        Bytes connect = Command(qvncqConnectDatabase, [](TQVLMemoryStream& S) {
            TQVLConnectDatabaseRequest r;
            r.DatabaseName = "FUZZ";
            WriteConnectDatabaseRequest(S, r);
        });
        session.ReceiveData(connect.data(), static_cast<int32_t>(connect.size()));
        // Checked because a session without a database would let the input run through while
        // exercising little beyond refusals.
        if (!session.GetConnected()) throw std::logic_error("the fuzz session did not connect");
    }
    size_t at = 0;
    // A single byte left at the end cannot hold a length and is ignored.
    while (at + 2 <= Size) {
        const size_t n = static_cast<size_t>(Data[at]) | (static_cast<size_t>(Data[at + 1]) << 8);
        at += 2;
        // The stated length is cut to what is left, so a mutated length still yields a command: FF
        // FF followed by three bytes gives n = 65535 and take = 3. This also keeps the position
        // from passing Size.
        const size_t take = std::min(n, Size - at);
        // The command gets a buffer of its own, so a read past its end leaves that buffer instead
        // of landing unnoticed in the next command.
        Bytes cmd(Data + at, Data + at + take);
        at += take;
        session.Replies = 0;
        try {
            session.ReceiveData(cmd.data(), static_cast<int32_t>(cmd.size()));
        } catch (const EQVLException& e) {
            // Only a command under 2 bytes may end in an exception, and only with error 11511. Any
            // other exception is passed on and becomes a finding. The continue also keeps the
            // checks below from reading cmd[0] of an empty command.
            if (cmd.size() >= 2 || e.NativeError() != 11511) throw;
            continue;
        }
        const int expected = cmd[0] == qvncqSetCaseInsensitive ? 0 : 1;
        if (session.Replies != expected) throw std::logic_error("a request got no single reply");
        // Tested after the count, since LastRequest belongs to this command only if a reply was
        // sent for it.
        if (expected == 1 && session.LastRequest != cmd[0])
            throw std::logic_error("a reply names another request");
    }
    return true;
}

// Collects the commands in cmds and makes seeds of them in two ways. Alone, a command meets an
// empty database, so one that names table T finds none; in the combined seed the earlier commands
// have prepared the ground. The order of the calls below is therefore part of the seed.
std::vector<Bytes> SeedServerRequest() {
    TQVLFieldDefs fields;
    TQVLFieldDef* k = fields.AddCreated();
    k->SetName(u"K");
    k->SetFieldDefDataType(aftInteger, 0);
    TQVLIndexDefs indexes;
    TQVLConstraintDefs constraints;
    TQVLIndexDef index;
    index.SetName(u"ByK");
    index.SetColumnCount(1);
    index.GetIndexColumn(0).SetFieldName(u"K");

    std::vector<Bytes> cmds;
    const auto add = [&](uint8_t R, const std::function<void(TQVLMemoryStream&)>& B = {}) {
        cmds.push_back(Command(R, B));
    };
    // Replay starts with a connected session, so this is a second connect, with the name in lower
    // case.
    add(qvncqConnectDatabase, [](TQVLMemoryStream& S) {
        TQVLConnectDatabaseRequest r;
        r.DatabaseName = "fuzz";
        WriteConnectDatabaseRequest(S, r);
    });
    for (auto r : {qvncqIsDatabaseExists, qvncqIsDatabaseEncrypted,
                   qvncqIsDatabaseEncryptedByPassword})
        add(r, [r](TQVLMemoryStream& S) { WriteDatabaseNameRequest(S, r, "FUZZ"); });
    add(qvncqIsCryptoParamsValid,
        [](TQVLMemoryStream& S) { WriteCryptoParamsValidRequest(S, {"NONE", {}}); });
    add(qvncqCreateTable,
        [&](TQVLMemoryStream& S) { WriteCreateTableRequest(S, u"T", fields, indexes, constraints); });
    add(qvncqAddIndex, [&](TQVLMemoryStream& S) { WriteAddIndexRequest(S, u"T", index); });
    for (auto r : {qvncqIsTableExists, qvncqEmptyTable, qvncqDeleteAllIndexes, qvncqGetTableState,
                   qvncqGetTableComment})
        add(r, [r](TQVLMemoryStream& S) { WriteTableNameRequest(S, r, u"T"); });
    for (auto r : {qvncqDeleteIndex, qvncqSetTableComment, qvncqAlterStoredFunction,
                   qvncqAlterStoredFunctionRename})
        add(r, [r](TQVLMemoryStream& S) { WriteNamePairRequest(S, r, {u"T", u"x"}); });
    add(qvncqRenameField,
        [](TQVLMemoryStream& S) { WriteRenameFieldRequest(S, {u"T", u"K", u"K2"}); });
    // From here on the combined seed's table is called U, which is why DeleteTable at the end
    // names U and not T.
    add(qvncqRenameTable,
        [](TQVLMemoryStream& S) { WriteNamePairRequest(S, qvncqRenameTable, {u"T", u"U"}); });
    for (auto r : {qvncqGetTablesList, qvncqGetFormatVersion, qvncqGetTotalPageCount,
                   qvncqGetFreePageCount, qvncqIsInTransaction, qvncqStartTransaction,
                   qvncqRollback, qvncqClearCache, qvncqFlushFileBuffers})
        add(r);
    // In the combined seed this follows StartTransaction and Rollback, with no new transaction
    // started in between.
    add(qvncqCommit, [](TQVLMemoryStream& S) { WriteCommitRequest(S, true); });
    add(qvncqGetTablesInfo, [](TQVLMemoryStream& S) { WriteTablesInfoRequest(S, true); });
    add(qvncqExportDatabaseToSQL, [](TQVLMemoryStream& S) { WriteExportDatabaseRequest(S, {}); });
    for (auto r : {qvncqCreateStoredFunction, qvncqDropStoredFunction, qvncqFindStoredFunction,
                   qvncqExportStoredFunctionsToSQL})
        add(r, [r](TQVLMemoryStream& S) { WriteTextRequest(S, r, u"f"); });
    add(qvncqGetStoredFunctions,
        [](TQVLMemoryStream& S) { WriteGetStoredFunctionsRequest(S, {true, true}); });
    // The one request here for which RunServerRequest expects no reply at all.
    add(qvncqSetCaseInsensitive,
        [](TQVLMemoryStream& S) { WriteSetCaseInsensitiveRequest(S, true); });
    add(qvncqCreateView, [](TQVLMemoryStream& S) {
        WriteCreateViewRequest(S, {u"v", u"SELECT 1", false, {}, false, u""});
    });
    add(qvncqDropView, [](TQVLMemoryStream& S) { WriteDropViewRequest(S, {u"v", false}); });
    add(qvncqDeleteTable, [](TQVLMemoryStream& S) { WriteDeleteTableRequest(S, {u"U", false}); });

    // One seed per request body, and one with all of them in order.
    std::vector<Bytes> seeds;
    Bytes all;
    for (const Bytes& c : cmds) {
        Bytes one;
        Append(one, c);
        seeds.push_back(one);
        Append(all, c);
    }
    // The combined seed goes first, followed by the single ones. With 39 commands that makes 40
    // seeds, and the cursor and SQL seeds bring it to 42.
    seeds.insert(seeds.begin(), all);
    seeds.push_back(SeedCursorRequests());
    seeds.push_back(SeedSQLRequests());
    return seeds;
}

} // namespace qvl::fuzz
