// Point selects on a remote database: a server program on the loopback publishes a disk database
// with a table B (k unique index, v integer, s varchar(20)) of 100,000 rows; clients run
// "SELECT v, s FROM B WHERE k = :K" as one prepared query each, with keys from a fixed seed.
// Latency with one client, throughput with 1, 8 and 32 clients (each its own session), over
// UDP and TCP; the OwnTable runs give each client a table of its own (PAA, PAB, ...: 1,000 rows
// each, as B otherwise), so that sessions never meet on one table's lock. One-client runs also report the median and 99th percentile of the round trips
// (p50_us, p99_us) and the context switches per round trip of the client process and of the
// server (every thread of our server program; the PostgreSQL backend of the connection; cs_*
// counts preemptions too, wake_* only the waits a thread woke from), and
// the server's processor time per round trip (cpu_server_us; the CPU column is the client's). Beside it: the raw loopback ping-pong with the same request and answer sizes,
// and PostgreSQL 15 (a throw-away cluster in a temporary folder, PQprepare / PQexecPrepared over
// TCP), skipped with a message when it is missing or cannot run.
// Inserts over the wire: a transaction of 5 rows into table I (k unique index, v, s; keys in a
// random order, each once) through one prepared INSERT, committed durably (COMMIT FLUSH; in
// PostgreSQL synchronous_commit=on) or not (plain COMMIT; synchronous_commit=off), over TCP,
// with the counters of the one-client selects per transaction (seven round trips each).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef QVL_BENCH_POSTGRES
#include <postgresql/libpq-fe.h>
#endif

#include "core/memory_stream.h"
#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "engines/local/local_session.h"
#include "net/remote/remote_client.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/schema/field_defs.h"

#include "server_program_kit.h"

extern char** environ;

namespace {

using namespace qvl;
namespace fs = std::filesystem;
using bench::ProcessCpuMicroseconds;
using bench::ProcessSwitches;

constexpr int32_t Rows = 100000;
constexpr int32_t ServerID = 4242;
// Tables PAA, PAB, ... of OwnTableRows rows each (as B): one per client of the own-table runs.
constexpr int32_t OwnTables = 32;
constexpr int32_t OwnTableRows = 1000;

// CPU time of this process (every client thread; the server runs in a process of its own).
double ProcessCPUSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int32_t KeyOf(std::mt19937& Random) {
    return static_cast<int32_t>(Random() % Rows) + 1;
}

// The bench database: table B of Rows rows (k unique, v, s) and the empty table I.
void MakeDatabase(const std::string& File) {
    TQVLDatabase db(nullptr);
    db.SetDatabaseName("BENCHMAKE");
    db.SetDatabaseFileName(File);
    db.CreateDatabase();
    db.Open();
    bench::MakeKeyedTable(db, u"B", u"BK", Rows);
    bench::MakeKeyedTable(db, u"I", u"IK", 0);
    for (int32_t t = 0; t < OwnTables; ++t) {
        const std::u16string n = u"P" + std::u16string(1, static_cast<char16_t>(u'A' + t / 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'A' + t % 26));
        bench::MakeKeyedTable(db, n, n + u"K", OwnTableRows);
    }
    db.Close();
}

// Per thread of a process: its processor time in nanoseconds, to the nanosecond of the
// scheduler's account (the process's ticks are 10 ms, too coarse for an idle second), and the
// waits it woke from.
struct TThreadUse {
    double Ns = 0;
    int64_t Waits = 0;
};
std::map<std::string, TThreadUse> ThreadsUse(pid_t Pid) {
    std::error_code ec;
    std::map<std::string, TThreadUse> use;
    const fs::path tasks = "/proc/" + std::to_string(Pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        TThreadUse u;
        std::ifstream stat(task.path() / "schedstat");
        stat >> u.Ns;
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.Waits = std::stoll(line.substr(line.find(':') + 1));
        use[task.path().filename().string()] = u;
    }
    return use;
}

int64_t OwnSwitches(bool Voluntary = false) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + (Voluntary ? 0 : u.ru_nivcsw);
}

// The latency of each round trip of a one-client run (counters p50_us, p99_us), and the
// context switches, waits woken from and server processor time of both ends across the run,
// per round trip of all clients together (cs_*, wake_*, cpu_server_us; counted by the first
// client thread, from its start to its end, so the others' first and last selects are left
// out).
class TRoundTrips {
public:
    // ServerOfAll: ServerPid serves every client (ours); a PostgreSQL backend serves one, so
    // with several clients the server's counters are left out.
    TRoundTrips(benchmark::State& State, pid_t ServerPid, bool ServerOfAll = true)
        : FState(State), FOn(State.threads() == 1), FCount(State.thread_index() == 0),
          FServer(FOn || ServerOfAll ? ServerPid : -1) {
        if (!FCount) return;
        if (FOn) FTimes.reserve(1 << 20);
        FClientStart = OwnSwitches();
        FClientWaitStart = OwnSwitches(true);
        FServerStart = FServer > 0 ? ProcessSwitches(FServer) : -1;
        FServerWaitStart = FServer > 0 ? ProcessSwitches(FServer, true) : -1;
        FServerCpuStart = FServer > 0 ? ProcessCpuMicroseconds(FServer) : -1;
    }
    void Begin() {
        if (FOn) FAt = std::chrono::steady_clock::now();
    }
    void End() {
        if (FOn && FTimes.size() < FTimes.capacity())
            FTimes.push_back(std::chrono::duration<double, std::micro>(
                                 std::chrono::steady_clock::now() - FAt)
                                 .count());
    }
    ~TRoundTrips() {
        if (!FCount || FState.iterations() == 0) return;
        const double n = static_cast<double>(FState.iterations()) * FState.threads();
        FState.counters["cs_client"] = static_cast<double>(OwnSwitches() - FClientStart) / n;
        FState.counters["wake_client"] =
            static_cast<double>(OwnSwitches(true) - FClientWaitStart) / n;
        if (FServerStart >= 0) {
            FState.counters["cs_server"] =
                static_cast<double>(ProcessSwitches(FServer) - FServerStart) / n;
            FState.counters["wake_server"] =
                static_cast<double>(ProcessSwitches(FServer, true) - FServerWaitStart) / n;
        }
        if (FServerCpuStart >= 0)
            FState.counters["cpu_server_us"] =
                (ProcessCpuMicroseconds(FServer) - FServerCpuStart) / n;
        if (FTimes.empty()) return;
        std::sort(FTimes.begin(), FTimes.end());
        FState.counters["p50_us"] = FTimes[FTimes.size() / 2];
        FState.counters["p99_us"] = FTimes[FTimes.size() * 99 / 100];
    }

private:
    benchmark::State& FState;
    bool FOn, FCount;
    pid_t FServer;
    int64_t FClientStart = 0, FServerStart = -1, FClientWaitStart = 0, FServerWaitStart = -1;
    double FServerCpuStart = -1;
    std::chrono::steady_clock::time_point FAt;
    std::vector<double> FTimes;
};

// The server program with the bench database, for the whole run.
bench::TRunServer Server(ServerID, "Bench", MakeDatabase);

// Opens a remote database component named Name on the bench server: its own session.
void OpenRemote(TQVLDatabase& Db, const AnsiString& Name, TQVLClientProtocol Protocol) {
    Server().OpenRemote(Db, Name, "Bench", Protocol);
}

// One client: its own remote database component (its own session) and prepared query.
struct TClient {
    // Table: the table the client selects from (B, or its own).
    TClient(TQVLClientProtocol Protocol, int Index, const std::string& Table = "B") {
        static std::atomic<int> serial{0};
        const AnsiString name = "BENCH" + std::to_string(++serial) + "_" + std::to_string(Index);
        OpenRemote(Db, name, Protocol);
        Query.SetDatabaseName(name);
        Query.SetSQL(u"SELECT v, s FROM " + std::u16string(Table.begin(), Table.end()) +
                     u" WHERE k = :K");
        Query.Prepare();
    }
    ~TClient() {
        try {
            Query.Close();
            Query.UnPrepare();
            Db.Close();
        } catch (...) {
        }
    }
    int32_t Select(int32_t Key) {
        Query.ParamByName(u"K")->SetAsInteger(Key);
        Query.Open();
        const int32_t v = Query.FieldByName(u"v")->GetAsInteger();
        Query.Close();
        return v;
    }
    TQVLDatabase Db{nullptr};
    TQVLQuery Query{nullptr};
};

// Keys in a random order, each once (per process): the counter times an odd constant,
// modulo 2^31.
int32_t NextInsertKey() {
    static std::atomic<uint32_t> counter{1};
    return static_cast<int32_t>((counter++ * 2654435761u) & 0x7FFFFFFFu);
}

struct TInsertClient {
    explicit TInsertClient(int Index) {
        static std::atomic<int> serial{0};
        const AnsiString name = "INS" + std::to_string(++serial) + "_" + std::to_string(Index);
        OpenRemote(Db, name, qvlTCP);
        Query.SetDatabaseName(name);
        Query.SetSQL(u"INSERT INTO I (k, v, s) VALUES (:K, :V, :S)");
        Query.Prepare();
    }
    ~TInsertClient() {
        try {
            Query.UnPrepare();
            Db.Close();
        } catch (...) {
        }
    }
    void Transaction(bool Flush) {
        Db.StartTransaction();
        for (int i = 0; i < 5; ++i) {
            const int32_t k = NextInsertKey();
            Query.ParamByName(u"K")->SetAsInteger(k);
            Query.ParamByName(u"V")->SetAsInteger(k % 1000);
            Query.ParamByName(u"S")->SetAsString("row " + std::to_string(k));
            Query.ExecSQL();
        }
        Db.Commit(Flush);
    }
    TQVLDatabase Db{nullptr};
    TQVLQuery Query{nullptr};
};

// Argument 1: durable (COMMIT FLUSH), 0: plain COMMIT.
void BM_RemoteInsert5(benchmark::State& State) {
    if (!Server().Ready()) {
        State.SkipWithError("the server program did not start");
        return;
    }
    try {
        TInsertClient client(State.thread_index());
        TRoundTrips trips(State, Server().Pid());
        for (auto _ : State) {
            trips.Begin();
            client.Transaction(State.range(0) == 1);
            trips.End();
        }
    } catch (const std::exception& e) {
        State.SkipWithError(e.what());
        return;
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_RemoteInsert5)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

// OwnTable: each client selects from a table of its own (keys 1 to OwnTableRows) instead of
// all from B, so that no two sessions read one table: what is left of the many-client cost is
// the server's and the transport's own path.
void RemoteSelect(benchmark::State& State, TQVLClientProtocol Protocol, bool OwnTable = false) {
    if (!Server().Ready()) {
        State.SkipWithError("the server program did not start");
        return;
    }
    std::unique_ptr<TClient> client;
    try {
        const int t = State.thread_index() % OwnTables;
        const std::string table =
            OwnTable ? std::string("P") + char('A' + t / 26) + char('A' + t % 26) : "B";
        client = std::make_unique<TClient>(Protocol, State.thread_index(), table);
    } catch (const std::exception& e) {
        State.SkipWithError(e.what());
        return;
    }
    std::mt19937 random(20261213u + static_cast<uint32_t>(State.thread_index()));
    const double cpu = ProcessCPUSeconds();
    try {
        TRoundTrips trips(State, Server().Pid());
        for (auto _ : State) {
            trips.Begin();
            benchmark::DoNotOptimize(client->Select(
                OwnTable ? static_cast<int32_t>(random() % OwnTableRows) + 1 : KeyOf(random)));
            trips.End();
        }
    } catch (const std::exception& e) {
        State.SkipWithError(e.what());
        return;
    }
    // The client process's CPU per select (all its threads; with several clients, theirs
    // together over the selects of this thread's share).
    if (State.thread_index() == 0 && State.iterations() > 0)
        State.counters["client_cpu_us"] =
            (ProcessCPUSeconds() - cpu) * 1e6 /
            (static_cast<double>(State.iterations()) * State.threads());
    State.SetItemsProcessed(State.iterations());
}

void BM_RemoteSelectUDP(benchmark::State& State) { RemoteSelect(State, qvlUDP); }
void BM_RemoteSelectTCP(benchmark::State& State) { RemoteSelect(State, qvlTCP); }
BENCHMARK(BM_RemoteSelectUDP)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_RemoteSelectTCP)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
void BM_RemoteSelectOwnTableUDP(benchmark::State& State) { RemoteSelect(State, qvlUDP, true); }
void BM_RemoteSelectOwnTableTCP(benchmark::State& State) { RemoteSelect(State, qvlTCP, true); }
BENCHMARK(BM_RemoteSelectOwnTableUDP)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_RemoteSelectOwnTableTCP)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// What an idle server costs: its processor time and the waits its threads woke from, per
// second, with no session of this bench and with Arg sessions connected and idle (half over
// UDP, half over TCP, each having run one select), after two seconds to settle. Beside them the
// client process's own processor time over the same seconds.
void BM_ServerIdle(benchmark::State& State) {
    if (!Server().Ready()) {
        State.SkipWithError("the server program did not start");
        return;
    }
    const pid_t pid = Server().Pid();
    std::vector<std::unique_ptr<TClient>> clients;
    try {
        for (int64_t i = 0; i < State.range(0); ++i) {
            clients.push_back(std::make_unique<TClient>(i % 2 == 0 ? qvlUDP : qvlTCP,
                                                        static_cast<int>(i)));
            clients.back()->Select(static_cast<int32_t>(i) + 1);
        }
    } catch (const std::exception& e) {
        State.SkipWithError(e.what());
        return;
    }
    constexpr double Seconds = 3.0;
    for (auto _ : State) {
        std::this_thread::sleep_for(std::chrono::seconds(2)); // lingering command threads end
        const auto before = ThreadsUse(pid);
        const double own0 = ProcessCPUSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
        // Threads that started or ended meanwhile would read as negative or whole: only the
        // threads there at both looks count (a settled idle server starts none).
        const auto after = ThreadsUse(pid);
        double ns = 0;
        int64_t waits = 0;
        for (const auto& [tid, u] : after) {
            auto it = before.find(tid);
            if (it == before.end()) continue;
            ns += u.Ns - it->second.Ns;
            waits += u.Waits - it->second.Waits;
        }
        State.counters["server_cpu_ms_per_s"] = ns / 1e6 / Seconds;
        State.counters["server_wakes_per_s"] = static_cast<double>(waits) / Seconds;
        State.counters["server_threads"] = static_cast<double>(after.size());
        State.counters["client_cpu_ms_per_s"] = (ProcessCPUSeconds() - own0) * 1e3 / Seconds;
    }
}
BENCHMARK(BM_ServerIdle)->Arg(0)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Raw loopback ping-pong --------------------------------------------------------------------
// One request of RequestBytes answered by AnswerBytes, over UDP datagrams or a TCP connection,
// with an echo thread on the other end: the floor a remote select stands on. The sizes are those
// of a point select's command and its answer (a static result of one row).
constexpr size_t RequestBytes = 80;
constexpr size_t AnswerBytes = 2048;

void PingPong(benchmark::State& State, bool Tcp) {
    const int type = Tcp ? SOCK_STREAM : SOCK_DGRAM;
    const int listener = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    if (Tcp) ::listen(listener, 1);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<char> buffer(65536), answer(AnswerBytes, 'a');
        int peer = listener;
        if (Tcp) {
            peer = ::accept(listener, nullptr, nullptr);
            int one = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            size_t got = 0;
            while (got < RequestBytes) {
                const ssize_t n = Tcp ? ::recv(peer, buffer.data(), RequestBytes - got, 0)
                                      : ::recvfrom(peer, buffer.data(), buffer.size(), 0,
                                                   reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (Tcp)
                ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            else
                ::sendto(peer, answer.data(), answer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
        }
        if (Tcp) ::close(peer);
    });
    const int client = ::socket(AF_INET, type, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (Tcp) {
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::vector<char> request(RequestBytes, 'q'), buffer(65536);
    TRoundTrips trips(State, -1);
    for (auto _ : State) {
        trips.Begin();
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < AnswerBytes) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        trips.End();
    }
    stop = true;
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (!Tcp) {
        // Wake the echo thread's receive.
        const int poke = ::socket(AF_INET, SOCK_DGRAM, 0);
        std::vector<char> bytes(RequestBytes, 'x');
        ::sendto(poke, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
        ::close(poke);
    }
    echo.join();
    ::close(listener);
    State.SetItemsProcessed(State.iterations());
}

void BM_PingPongUDP(benchmark::State& State) { PingPong(State, false); }
void BM_PingPongTCP(benchmark::State& State) { PingPong(State, true); }
BENCHMARK(BM_PingPongUDP)->UseRealTime();
BENCHMARK(BM_PingPongTCP)->UseRealTime();

// ---- PostgreSQL ----------------------------------------------------------------------------------
#ifdef QVL_BENCH_POSTGRES
// A throw-away cluster in a temporary folder, owned by the postgres user when the bench runs as
// root (initdb refuses root), stopped and removed whatever happens.
class TPostgres {
public:
    TPostgres() {
        const std::string bin = "/usr/lib/postgresql/15/bin/";
        if (!fs::exists(bin + "initdb")) {
            Why = "PostgreSQL 15 is not installed";
            return;
        }
        char pattern[] = "/tmp/remote_select_pg.XXXXXX";
        FDir = ::mkdtemp(pattern);
        std::string as;
        if (::geteuid() == 0) {
            if (std::system("id postgres >/dev/null 2>&1") != 0) {
                Why = "running as root without a postgres user (initdb refuses root)";
                return;
            }
            std::system(("chown postgres " + FDir).c_str());
            as = "runuser -u postgres -- ";
        }
        FPort = FreePort();
        FCtl = as + bin + "pg_ctl -D " + FDir + "/db";
        if (std::system((as + bin + "initdb -A trust -U bench -D " + FDir + "/db >" + FDir +
                         "/initdb.log 2>&1").c_str()) != 0) {
            Why = "initdb failed";
            return;
        }
        const std::string options = "-c listen_addresses=127.0.0.1 -c port=" +
                                    std::to_string(FPort) + " -c unix_socket_directories=" +
                                    FDir + " -c max_connections=64";
        FStarted = std::system((FCtl + " -w -o \"" + options + "\" -l " + FDir +
                                "/server.log start >/dev/null 2>&1").c_str()) == 0;
        if (!FStarted) {
            Why = "pg_ctl start failed";
            return;
        }
        PGconn* c = Connect();
        if (c == nullptr) {
            Why = "cannot connect";
            return;
        }
        Exec(c, "CREATE TABLE b (k integer, v integer, s varchar(20))");
        Exec(c, "INSERT INTO b SELECT g, g % 1000, 'row ' || g FROM generate_series(1, " +
                    std::to_string(Rows) + ") g");
        Exec(c, "CREATE UNIQUE INDEX bk ON b (k)");
        Exec(c, "ANALYZE b");
        Exec(c, "CREATE TABLE i (k integer, v integer, s varchar(20))");
        Exec(c, "CREATE UNIQUE INDEX ik ON i (k)");
        PQfinish(c);
        Ready = true;
    }
    ~TPostgres() {
        if (FStarted) std::system((FCtl + " -m fast -w stop >/dev/null 2>&1").c_str());
        if (!FDir.empty()) {
            std::error_code ec;
            fs::remove_all(FDir, ec);
        }
    }
    PGconn* Connect() const {
        const std::string info = "host=127.0.0.1 port=" + std::to_string(FPort) +
                                 " user=bench dbname=postgres";
        PGconn* c = PQconnectdb(info.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            PQfinish(c);
            return nullptr;
        }
        return c;
    }
    static void Exec(PGconn* C, const std::string& Sql) { PQclear(PQexec(C, Sql.c_str())); }

    bool Ready = false;
    std::string Why;

private:
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    std::string FDir, FCtl;
    int FPort = 0;
    bool FStarted = false;
};

TPostgres* GPostgres = nullptr;

TPostgres& Postgres() {
    static std::once_flag once;
    std::call_once(once, [] { GPostgres = new TPostgres; });
    return *GPostgres;
}

void BM_PostgresSelect(benchmark::State& State) {
    if (!Postgres().Ready) {
        State.SkipWithError(("PostgreSQL skipped: " + Postgres().Why).c_str());
        return;
    }
    PGconn* c = Postgres().Connect();
    if (c == nullptr) {
        State.SkipWithError("cannot connect to PostgreSQL");
        return;
    }
    PQclear(PQprepare(c, "point", "SELECT v, s FROM b WHERE k = $1", 1, nullptr));
    std::mt19937 random(20261213u + static_cast<uint32_t>(State.thread_index()));
    {
        TRoundTrips trips(State, PQbackendPID(c), false);
        for (auto _ : State) {
            trips.Begin();
            const std::string key = std::to_string(KeyOf(random));
            const char* values[] = {key.c_str()};
            PGresult* r = PQexecPrepared(c, "point", 1, values, nullptr, nullptr, 0);
            benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
            PQclear(r);
            trips.End();
        }
    }
    PQfinish(c);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PostgresSelect)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Argument 1: synchronous_commit=on (durable), 0: off.
void BM_PostgresInsert5(benchmark::State& State) {
    if (!Postgres().Ready) {
        State.SkipWithError(("PostgreSQL skipped: " + Postgres().Why).c_str());
        return;
    }
    PGconn* c = Postgres().Connect();
    if (c == nullptr) {
        State.SkipWithError("cannot connect to PostgreSQL");
        return;
    }
    TPostgres::Exec(c, State.range(0) == 1 ? "SET synchronous_commit = on"
                                           : "SET synchronous_commit = off");
    PQclear(PQprepare(c, "ins", "INSERT INTO i (k, v, s) VALUES ($1, $2, $3)", 3, nullptr));
    // The backend's counters are read before the connection ends.
    {
        TRoundTrips trips(State, PQbackendPID(c), false);
        for (auto _ : State) {
            trips.Begin();
            TPostgres::Exec(c, "BEGIN");
            for (int i = 0; i < 5; ++i) {
                const int32_t k = NextInsertKey();
                const std::string key = std::to_string(k), v = std::to_string(k % 1000),
                                  text = "row " + key;
                const char* values[] = {key.c_str(), v.c_str(), text.c_str()};
                PGresult* r = PQexecPrepared(c, "ins", 3, values, nullptr, nullptr, 0);
                if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                    State.SkipWithError(PQresultErrorMessage(r));
                    PQclear(r);
                    PQfinish(c);
                    return;
                }
                PQclear(r);
            }
            TPostgres::Exec(c, "COMMIT");
            trips.End();
        }
    }
    PQfinish(c);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PostgresInsert5)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
#endif

// The server and the cluster go when the run ends, whatever happened.
struct TCleanUp {
    ~TCleanUp() {
#ifdef QVL_BENCH_POSTGRES
        delete GPostgres;
#endif
        Server.Stop();
    }
} CleanUp;

} // namespace

#ifndef QVL_BENCH_POSTGRES
// Without libpq's headers the PostgreSQL column is left out.
static const bool PostgresMissing = [] {
    std::fprintf(stderr, "PostgreSQL skipped: libpq-dev is not installed\n");
    return true;
}();
#endif
