// What the benchmarks that talk to the server program share: the program started on the
// loopback with a database file of the benchmark's own making, stopped and its folder removed
// when the run ends, and a remote database component opened on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "net/remote/remote_client.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

extern char** environ;

namespace qvl::bench {

// Context switches of every thread of a process so far (with Voluntary only the waits, the
// wake-ups a thread sleeps for; else also the preemptions); -1 when unknown.
inline int64_t ProcessSwitches(pid_t Pid, bool Voluntary = false) {
    std::error_code ec;
    int64_t total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(Pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                (!Voluntary && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0))
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    return ec ? -1 : total;
}

// Processor time of a process so far, in microseconds; -1 when unknown.
inline double ProcessCpuMicroseconds(pid_t Pid) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field); // utime, stime
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Creates table Name in the open database DatabaseName: k integer (required, unique index
// IndexName), v integer and s varchar(20), with Rows rows k = 1 .. Rows, v = k mod 1000 and
// s "row <k>", written in one transaction.
inline void MakeKeyedTable(TQVLDatabase& Db, const WideString& Name, const WideString& IndexName,
                           int32_t Rows) {
    TQVLTable t(nullptr);
    t.SetDatabaseName(Db.GetDatabaseName());
    t.SetTableName(Name);
    t.FieldDefs().Add(u"k", ftInteger, 0, true);
    t.FieldDefs().Add(u"v", ftInteger, 0, false);
    t.FieldDefs().Add(u"s", ftString, 20, false);
    t.IndexDefs().Add(IndexName, u"k", ixUnique);
    t.CreateTable();
    if (Rows <= 0) return;
    t.Open();
    Db.StartTransaction();
    for (int32_t k = 1; k <= Rows; ++k) {
        t.Append();
        t.FieldByName(u"k")->SetAsInteger(k);
        t.FieldByName(u"v")->SetAsInteger(k % 1000);
        t.FieldByName(u"s")->SetAsString("row " + std::to_string(k));
        t.Post();
    }
    Db.Commit(true);
    t.Close();
}

// The server program publishing one database file made by MakeDatabase (given the file's
// path) as DatabaseName. Extra is appended to the configuration file as it stands (more
// sections or keys of sections not written here).
class TServerProgram {
public:
    TServerProgram(const std::string& Program, int32_t ServerID, const std::string& DatabaseName,
                   const std::function<void(const std::string&)>& MakeDatabase,
                   const std::string& Extra = std::string())
        : FServerID(ServerID) {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/qvl_server_bench.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) return;
        FDir = dir;
        fs::create_directories(FDir + "/data");
        MakeDatabase(FDir + "/data/bench.qvd");
        const std::string config = FDir + "/quorvanel.ini";
        std::ofstream(config) << "[Server Connection Parameters]\nProtocol=TCP and UDP\n"
                                 "LocalHost=127.0.0.1\nLocalPortTCP=0\nLocalPortUDP=0\nServerID="
                              << ServerID << "\n[Server Databases]\nDatabaseCount=1\n[Database 1]\n"
                              << "DatabaseName=" << DatabaseName
                              << "\nDatabaseFileName=bench.qvd\n"
                                 "[Server Security]\nDataFolder=data\n"
                              << Extra;
        const std::string out = FDir + "/server.out", err = FDir + "/server.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = Program, flag = "--config", path = config;
        char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
        if (::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv, environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        const std::regex listening(R"(listening (udp|tcp) 127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 3000 && FPid > 0 && (UDPPort == 0 || TCPPort == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (!std::regex_search(line, m, listening)) continue;
                (m[1] == "udp" ? UDPPort : TCPPort) = std::stoi(m[2]);
            }
        }
    }
    ~TServerProgram() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
        std::error_code ec;
        if (!FDir.empty()) std::filesystem::remove_all(FDir, ec);
    }
    TServerProgram(const TServerProgram&) = delete;
    TServerProgram& operator=(const TServerProgram&) = delete;

    bool Ready() const { return UDPPort != 0 && TCPPort != 0; }
    pid_t Pid() const { return FPid; }
    int32_t ServerID() const { return FServerID; }

    // Opens Db (named Name in this process) as a remote session of the published database.
    void OpenRemote(TQVLDatabase& Db, const AnsiString& Name, const AnsiString& DatabaseName,
                    TQVLClientProtocol Protocol, uint32_t ReceiveTimeOut = 30000) const {
        Db.SetDatabaseName(Name);
        Db.SetLocalDatabase(false);
        auto& p = Db.ConnectionParams();
        p.SetProtocol(Protocol);
        p.RemoteHost = "127.0.0.1";
        p.RemotePort = static_cast<uint32_t>(Protocol == qvlUDP ? UDPPort : TCPPort);
        p.LocalHost = "127.0.0.1";
        p.ServerID = FServerID;
        p.DatabaseName = DatabaseName;
        auto& n = p.NetworkSettings();
        n.StartReceiveTimeOut = ReceiveTimeOut;
        n.ReceiveTimeOut = ReceiveTimeOut;
        Db.Open();
    }

    int32_t UDPPort = 0, TCPPort = 0;

private:
    std::string FDir;
    pid_t FPid = -1;
    int32_t FServerID;
};

// The server program of a whole benchmark run: started on first use, after the client's
// services (QVL_SERVER_PROGRAM in the environment runs another build of the program), and
// stopped with them when the run ends.
class TRunServer {
public:
    TRunServer(int32_t ServerID, std::string DatabaseName,
               std::function<void(const std::string&)> MakeDatabase,
               std::string Extra = std::string())
        : FServerID(ServerID), FDatabaseName(std::move(DatabaseName)),
          FMake(std::move(MakeDatabase)), FExtra(std::move(Extra)) {}
    ~TRunServer() { Stop(); }
    TRunServer(const TRunServer&) = delete;
    TRunServer& operator=(const TRunServer&) = delete;

    TServerProgram& operator()() {
        std::call_once(FOnce, [this] {
            InstallExpressionServices();
            StartDatasets();
            StartSQL();
            StartRemoteClient();
            const char* program = std::getenv("QVL_SERVER_PROGRAM");
            FServer = std::make_unique<TServerProgram>(
                program != nullptr && *program != 0 ? program : QVL_SERVER_PROGRAM, FServerID,
                FDatabaseName, FMake, FExtra);
        });
        return *FServer;
    }
    void Stop() {
        if (FServer == nullptr) return;
        FServer.reset();
        StopRemoteClient();
    }

private:
    int32_t FServerID;
    std::string FDatabaseName;
    std::function<void(const std::string&)> FMake;
    std::string FExtra;
    std::once_flag FOnce;
    std::unique_ptr<TServerProgram> FServer;
};

} // namespace qvl::bench
