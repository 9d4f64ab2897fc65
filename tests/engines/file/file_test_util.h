// Shared pieces of the database file tests: the second process that the multi-process tests
// drive through pipes, and whole-file byte access.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engines/file/disk_page_manager.h"
#include "tests/core/catch_native.h"

namespace qvl::testkit {

// For its lifetime, exclusive opens commit through the journal as shared ones do (the log of
// exclusive opens has tests of its own), also in the helper processes started meanwhile
// (QVL_JOURNAL_ONLY).
struct TJournalOnly {
    TJournalOnly() {
        TQVLDiskPageManager::SetExclusiveLog(false);
        ::setenv("QVL_JOURNAL_ONLY", "1", 1);
    }
    ~TJournalOnly() {
        TQVLDiskPageManager::SetExclusiveLog(true);
        ::unsetenv("QVL_JOURNAL_ONLY");
    }
    TJournalOnly(const TJournalOnly&) = delete;
    TJournalOnly& operator=(const TJournalOnly&) = delete;
};

// For its lifetime, page stores made from now on (here and in the helper processes started
// meanwhile, QVL_CHECKPOINT_LIMIT) checkpoint their log past Bytes.
struct TCheckpointLimit {
    explicit TCheckpointLimit(int64_t Bytes) { Set(Bytes); }
    ~TCheckpointLimit() {
        TQVLDiskPageManager::SetDefaultCheckpointLimit(int64_t(4) << 20);
        ::unsetenv("QVL_CHECKPOINT_LIMIT");
    }
    void Set(int64_t Bytes) {
        TQVLDiskPageManager::SetDefaultCheckpointLimit(Bytes);
        ::setenv("QVL_CHECKPOINT_LIMIT", std::to_string(Bytes).c_str(), 1);
    }
    TCheckpointLimit(const TCheckpointLimit&) = delete;
    TCheckpointLimit& operator=(const TCheckpointLimit&) = delete;
};

// The helper program, started by fork and exec: a forked child without exec would share this
// process's open file descriptions and so its locks.
class THelperProcess {
public:
    explicit THelperProcess(const char* Program = QVL_FILE_HELPER) {
        std::signal(SIGPIPE, SIG_IGN);
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe2 failed";
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(Program, Program, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        FIn = toChild[1];
        FOut = fromChild[0];
    }
    ~THelperProcess() {
        if (FPid > 0) {
            Send("quit");
            ::close(FIn);
            ::close(FOut);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    void Send(const std::string& Command) {
        const std::string line = Command + "\n";
        (void)!::write(FIn, line.data(), line.size());
    }
    std::string Read() {
        std::string line;
        char c;
        while (::read(FOut, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Whether a line (or the end of the pipe) can be read within Millis.
    bool Ready(int Millis) {
        pollfd p{FOut, POLLIN, 0};
        return ::poll(&p, 1, Millis) > 0;
    }
    std::string Ask(const std::string& Command) {
        Send(Command);
        return Read();
    }
    // Kills the helper like Kill and returns the lines it wrote that were not read yet.
    std::vector<std::string> KillAndDrain() {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        ::close(FIn);
        std::vector<std::string> lines;
        std::string line;
        char c;
        while (::read(FOut, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        ::close(FOut);
        FPid = -1;
        return lines;
    }
    // Kills the helper and waits until it is gone, so that the system has released its locks.
    void Kill() {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        ::close(FIn);
        ::close(FOut);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) {
    std::ofstream out(Name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

} // namespace qvl::testkit
