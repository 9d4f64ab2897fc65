// The server's share of a remote request, in process and without a network: a command buffer
// goes into a server session and its reply comes out (captured instead of sent). Beside each,
// the same work through the local engine and through SQLite.
//
// Data: a memory table of 10,000 rows (K INTEGER PRIMARY KEY, S VARCHAR(20)) in the session's
// own memory database, the same table in a memory database of the local engine and in SQLite's
// ":memory:".
//
// - ServerPointSelect: ExecSQL of a kept "SELECT * FROM T WHERE K = :K" by its Handle with a
//   new key each time: the request body written, dispatched, run, and the static result (the
//   one-row temporary table stream and the projection) written into the reply.
// - LocalPointSelect: the same statement prepared on a query component, its parameter set,
//   opened, the row read, closed. The server's kept statement holds the temporary database of
//   the results open meanwhile, so this run never makes it anew; the server's own run of its
//   kept statement closes its previous result first and makes that database again each time.
// - SQLitePointSelect: the same statement prepared once, bound, stepped, the row read, reset.
// - ServerLoadRecords: LoadRecords of 100 rows in key order from the first row of a server
//   cursor opened on T (request in, the record block out).
// - LocalRead100: the engine cursor reads the same 100 rows, copying each record.
// - SQLiteRead100: "SELECT * FROM T ORDER BY K LIMIT 100" prepared once, stepped through.
// Counter per_request: the time of one request. The budget of the server's share of a remote
// point select is 15 us.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/sql_params.h"
#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "engines/local/local_cursor.h"
#include "net/command/request_bodies.h"
#include "server/component/server.h"
#include "server/cursor/server_cursor.h"
#include "server/session/server_session.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/schema/index_def.h"

namespace qvl {
namespace {

constexpr int32_t Rows = 10000;
constexpr int32_t BlockRows = 100;

class TBenchSession : public TQVLServerSession {
public:
    using TQVLServerSession::TQVLServerSession;
    void SendBuffer(std::vector<uint8_t>& Buffer) override {
        LastReply = Buffer.size() >= 2 ? Buffer[1] : 0;
        LastSize = Buffer.size();
        if (Keep) Kept = Buffer;
    }
    // Runs one command: header, then the body Write makes.
    template <class TWrite> uint8_t Run(uint8_t Request, TWrite&& Write) {
        Body.SetSize(0);
        Body.SetPosition(0);
        const uint8_t header[2] = {Request, 0};
        Body.WriteBuffer(header, 2);
        Write(Body);
        Command.assign(Body.GetMemory(), Body.GetMemory() + Body.GetSize());
        LastReply = 0;
        ReceiveData(Command.data(), static_cast<int32_t>(Command.size()));
        return LastReply;
    }
    uint8_t LastReply = 0;
    size_t LastSize = 0;
    bool Keep = false;
    std::vector<uint8_t> Kept;
    TQVLMemoryStream Body;
    std::vector<uint8_t> Command;
};

struct World {
    TQVLServer Server;
    std::unique_ptr<TBenchSession> Session;
    int32_t Handle = 0;
    int32_t CursorID = 0;
    int32_t IndexID = -1;
    std::unique_ptr<TQVLDatabase> Local;
    sqlite3* Lite = nullptr;

    static std::u16string Insert(int32_t K) {
        return u"INSERT INTO T (K, S) VALUES (" + Utf8ToWide(std::to_string(K)) + u", 'row " +
               Utf8ToWide(std::to_string(K)) + u"')";
    }

    World() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Server.UseConfigFile = false;
        Server.AllowPathsOutsideDataFolder = true;
        Server.DatabaseNames = {"BENCH"};
        Server.DatabaseFileNames = {"bench-memory"};
        Session = std::make_unique<TBenchSession>(Server);
        Session->SetOpenInMemory(true);
        Session->Run(qvncqConnectDatabase, [](TQVLMemoryStream& S) {
            TQVLConnectDatabaseRequest r;
            r.DatabaseName = "BENCH";
            r.MaxCacheSize = 1 << 20;
            WriteConnectDatabaseRequest(S, r);
        });
        const auto exec = [&](const std::u16string& SQL) {
            Session->Run(qvncqExecSQL, [&](TQVLMemoryStream& S) {
                WriteExecSQLRequest(S, {0, SQL, false, false, false}, nullptr);
            });
        };
        exec(u"CREATE TABLE T (K INTEGER PRIMARY KEY, S VARCHAR(20))");
        exec(u"START TRANSACTION");
        for (int32_t k = 1; k <= Rows; ++k) exec(Insert(k));
        exec(u"COMMIT");

        // The kept point select, and its Handle from the reply.
        TQVLSQLParams params;
        TQVLSQLParam* p = params.AddCreated();
        p->SetName(u"K");
        p->SetAsInteger(1);
        Session->Keep = true;
        Session->Run(qvncqExecSQL, [&](TQVLMemoryStream& S) {
            WriteExecSQLRequest(S, {0, u"SELECT * FROM T WHERE K = :K", false, false, false},
                                &params);
        });
        Session->Keep = false;
        if (Session->LastReply == qvncplOperationSucceed) {
            TQVLMemoryStream reply;
            reply.WriteBuffer(Session->Kept.data() + 2, static_cast<int32_t>(Session->Kept.size() - 2));
            reply.SetPosition(0);
            Handle = ReadExecSQLReplyHead(reply, true).Handle;
        }

        Local = std::make_unique<TQVLDatabase>(nullptr);
        Local->SetInMemory(true);
        Local->SetDatabaseName("BENCHLOCAL");
        Local->Open();
        const auto local = [&](const std::u16string& SQL) {
            TQVLQuery q(nullptr);
            q.SetInMemory(true);
            q.SetDatabaseName("BENCHLOCAL");
            q.SetSQL(SQL);
            q.ExecSQL();
        };
        local(u"CREATE TABLE T (K INTEGER PRIMARY KEY, S VARCHAR(20))");
        for (int32_t k = 1; k <= Rows; ++k) local(Insert(k));

        sqlite3_open(":memory:", &Lite);
        sqlite3_exec(Lite, "CREATE TABLE T (K INTEGER PRIMARY KEY, S VARCHAR(20)); BEGIN",
                     nullptr, nullptr, nullptr);
        for (int32_t k = 1; k <= Rows; ++k)
            sqlite3_exec(Lite, WideToUtf8(Insert(k)).c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr);
    }
    // A server cursor on T for LoadRecords, opened when first asked for (the point selects run
    // on a table without one, as a client that only queries has).
    void OpenCursor() {
        if (CursorID != 0) return;
        Session->Run(qvncqOpenTable,
                     [](TQVLMemoryStream& S) { WriteOpenTableRequest(S, {u"T", false}); });
        TQVLServerCursor* c = Session->FindServerCursor(1);
        if (c == nullptr) return;
        CursorID = 1;
        for (int32_t i = 0; i < c->LocalCursor()->FIndexDefs.Count(); ++i)
            IndexID = c->LocalCursor()->FIndexDefs.GetDef(i)->FObjectID;
    }
    ~World() {
        sqlite3_close(Lite);
        Session.reset();
        Local->Close();
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void PerRequest(benchmark::State& State) {
    State.counters["per_request"] = benchmark::Counter(
        double(State.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ServerPointSelect(benchmark::State& State) {
    World& w = TheWorld();
    if (w.Handle == 0) {
        State.SkipWithError("no kept statement");
        return;
    }
    TQVLSQLParams params;
    TQVLSQLParam* p = params.AddCreated();
    p->SetName(u"K");
    int32_t k = 0;
    for (auto _ : State) {
        k = k % Rows + 1;
        p->SetAsInteger(k);
        const uint8_t reply = w.Session->Run(qvncqExecSQL, [&](TQVLMemoryStream& S) {
            WriteExecSQLRequest(S, {w.Handle, u"", false, false, false}, &params);
        });
        if (reply != qvncplOperationSucceed) {
            State.SkipWithError("ExecSQL failed");
            break;
        }
    }
    PerRequest(State);
}

void LocalPointSelect(benchmark::State& State) {
    World& w = TheWorld();
    TQVLQuery q(nullptr);
    q.SetInMemory(true);
    q.SetDatabaseName("BENCHLOCAL");
    q.SetSQL(u"SELECT * FROM T WHERE K = :K");
    q.Prepare();
    int32_t k = 0;
    for (auto _ : State) {
        k = k % Rows + 1;
        q.ParamByName(u"K")->SetAsInteger(k);
        q.Open();
        benchmark::DoNotOptimize(q.Fields(1)->GetAsString());
        q.Close();
    }
    (void)w;
    PerRequest(State);
}

void SQLitePointSelect(benchmark::State& State) {
    World& w = TheWorld();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.Lite, "SELECT * FROM T WHERE K = ?", -1, &st, nullptr);
    int32_t k = 0;
    for (auto _ : State) {
        k = k % Rows + 1;
        sqlite3_bind_int(st, 1, k);
        if (sqlite3_step(st) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    PerRequest(State);
}

void ServerLoadRecords(benchmark::State& State) {
    World& w = TheWorld();
    w.OpenCursor();
    TQVLLoadRecordsRequest request;
    request.Position = {grmNext, true, false, {-1, 0}, w.IndexID};
    request.NumRecords = BlockRows;
    for (auto _ : State) {
        const uint8_t reply = w.Session->Run(qvncqLoadRecords, [&](TQVLMemoryStream& S) {
            WriteCursorID(S, qvncqLoadRecords, w.CursorID);
            WriteLoadRecordsRequest(S, request);
        });
        if (reply != qvncplOperationSucceed) {
            State.SkipWithError("LoadRecords failed");
            break;
        }
    }
    State.counters["reply_bytes"] = double(w.Session->LastSize);
    PerRequest(State);
}

void LocalRead100(benchmark::State& State) {
    World& w = TheWorld();
    w.OpenCursor();
    TQVLServerCursor* server = w.Session->FindServerCursor(w.CursorID);
    if (server == nullptr) {
        State.SkipWithError("no cursor");
        return;
    }
    TQVLLocalCursor& c = *server->LocalCursor();
    std::vector<uint8_t> rows(static_cast<size_t>(c.FRecordSize) * BlockRows);
    uint8_t* buffer = c.AllocateRecordBuffer();
    uint8_t* held = c.FCurrentRecordBuffer;
    c.FCurrentRecordBuffer = buffer;
    for (auto _ : State) {
        c.FirstPosition = true;
        c.LastPosition = false;
        for (int32_t i = 0; i < BlockRows && c.GetRecordBuffer(grmNext) == grrOK; ++i)
            std::memcpy(rows.data() + size_t(i) * size_t(c.FRecordSize), buffer,
                        static_cast<size_t>(c.FRecordSize));
        benchmark::DoNotOptimize(rows.data());
    }
    c.FCurrentRecordBuffer = held;
    c.FreeRecordBuffer(buffer);
    PerRequest(State);
}

void SQLiteRead100(benchmark::State& State) {
    World& w = TheWorld();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w.Lite, "SELECT * FROM T ORDER BY K LIMIT 100", -1, &st, nullptr);
    for (auto _ : State) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    PerRequest(State);
}

BENCHMARK(ServerPointSelect);
BENCHMARK(LocalPointSelect);
BENCHMARK(SQLitePointSelect);
BENCHMARK(ServerLoadRecords);
BENCHMARK(LocalRead100);
BENCHMARK(SQLiteRead100);

} // namespace
} // namespace qvl
