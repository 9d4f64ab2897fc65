// The server program started as a child process in a folder of the test's own, on free
// loopback ports (UDP and TCP), with its output in files; stopped with SIGTERM. Remote clients
// in the test process then meet a server that shares nothing with them. A lock the server
// cannot get fails after about 100 ms.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/core/temp_dir.h"

extern char** environ;

namespace qvl::testkit {

class TServerProcess {
public:
    static constexpr int32_t ServerID = 515151;

    // Prepare, when given, runs before the start with the data folder made: it may lay down the
    // database file ("DBDemos.qvd" in that folder) the server then publishes.
    explicit TServerProcess(const std::function<void(const std::string& DataFolder)>& Prepare = {}) {
        if (Prepare) {
            const std::string data = Dir.File("data");
            std::filesystem::create_directories(data);
            Prepare(data);
        }
        const std::string config = Dir.File("quorvanel.ini");
        std::ofstream(config) << "[Server Connection Parameters]\nProtocol=TCP and UDP\n"
                                 "LocalHost=127.0.0.1\nLocalPortTCP=0\nLocalPortUDP=0\nServerID="
                              << ServerID
                              << "\n[Server Databases]\nDatabaseCount=1\n[Database 1]\n"
                                 "DatabaseName=DBDemos\nDatabaseFileName=DBDemos.qvd\n"
                                 "[Server Security]\nDataFolder=data\n"
                                 "[Server Database Access Parameters]\nLockParamsRetryCount=10\nLockParamsDelay=10\n";
        FOut = Dir.File("server.out");
        FErr = Dir.File("server.err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> args{QVL_SERVER_PROGRAM, "--config", config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&FPid, QVL_SERVER_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Both ports are bound once both lines are out (at most 20 s).
        for (int i = 0; i < 2000 && FPid > 0 && (UDPPort == 0 || TCPPort == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            UDPPort = PortOf("listening udp 127.0.0.1:");
            TCPPort = PortOf("listening tcp 127.0.0.1:");
        }
    }
    ~TServerProcess() {
        if (FPid > 0 && !FExited) {
            ::kill(FPid, SIGKILL);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    bool Started() const { return UDPPort != 0 && TCPPort != 0; }
    pid_t Pid() const { return FPid; }
    // SIGTERM; the exit code, or -1 when it did not end within 20 s.
    int Stop() {
        if (FPid <= 0 || FExited) return -1;
        ::kill(FPid, SIGTERM);
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FExited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string Out() const { return ReadFileText(FOut); }
    std::string Err() const { return ReadFileText(FErr); }

    TempDir Dir;
    int32_t UDPPort = 0;
    int32_t TCPPort = 0;

private:
    int32_t PortOf(const std::string& Key) const {
        const std::string out = Out();
        const size_t at = out.find(Key);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + Key.size());
    }
    pid_t FPid = -1;
    bool FExited = false;
    std::string FOut, FErr;
};

} // namespace qvl::testkit
