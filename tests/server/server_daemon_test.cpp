// The server program as a daemon: started as a child of the test on free loopback ports in a
// folder of the test's own, with the test as its service manager (NOTIFY_SOCKET).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/core/temp_dir.h"

// Runs the server program as a child process and checks it from outside: by its exit code, its
// output files, the files it makes and the states it announces by datagram. A typical test writes
// a configuration with WriteConfig, starts a TDaemon with the name of a TNotifyListener, waits for
// READY=1 and then acts through signals, terminal input or a second instance. The wait has to come
// before a port is read or a signal is sent, because the child runs at its own pace. TDaemon's
// destructor kills and reaps a child that a failed assertion leaves running.
extern char** environ;

namespace qvl {
namespace {

using testkit::ReadFileText;
using testkit::TempDir;

constexpr int Deadline = 20000; // ms for any one step of the program

// The test's end of NOTIFY_SOCKET: an abstract datagram socket.
class TNotifyListener {
public:
    // The socket is bound here, so a listener made before its TDaemon is ready for the child's
    // first state; datagrams queue in the socket until WaitFor reads them.
    TNotifyListener() {
        static int next = 0;
        // The leading @ is how NOTIFY_SOCKET writes an abstract address. The process id keeps
        // parallel test programs apart, the counter keeps listeners within one program apart.
        Name = "@qvl-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
        FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, Name.data(), Name.size());
        // For the kernel an abstract name starts with a zero byte in place of the @. It ends where
        // the address length says, so bind gets the exact length: with sizeof address the trailing
        // zeros would become part of the name and the child's datagrams would miss it.
        address.sun_path[0] = '\0';
        EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size())),
                  0);
    }
    ~TNotifyListener() { ::close(FFd); }
    // Waits for a datagram with State as one of its lines, keeping every datagram received on
    // the way.
    bool WaitFor(const std::string& State, int Milliseconds = Deadline) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        // Limits the number of receives as well as the time, so a stream of other datagrams cannot
        // keep the wait going.
        for (int i = 0; i < 1000; ++i) {
            // The newlines added on both sides make this a whole-line match: READY=1 is found in a
            // datagram of several lines, but not inside READY=10.
            for (size_t k = FSeen; k < States.size(); ++k)
                if (("\n" + States[k] + "\n").find("\n" + State + "\n") != std::string::npos) {
                    // A matched datagram and those before it are used up, so a second wait for
                    // READY=1 needs a new announcement and is not satisfied by the one from the
                    // first start.
                    FSeen = k + 1;
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            // At least 1 ms is left here. A timeout of zero would make recv block without limit.
            timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buffer[256];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n > 0) States.emplace_back(buffer, static_cast<size_t>(n));
        }
        return false;
    }
    std::string Name;
    std::vector<std::string> States;

private:
    int FFd = -1;
    size_t FSeen = 0;
};

// The program running as a child, its output in files.
class TDaemon {
public:
    // With Journal, the program's stderr counts as the journal's stream (JOURNAL_STREAM).
    TDaemon(const TempDir& Dir, const std::vector<std::string>& Args, const std::string& Notify,
            const std::string& Tag = "a", bool Journal = false,
            const std::string& Input = "/dev/null") {
        // Two daemons in one folder need different tags if both outputs matter, because the files
        // are truncated at each start.
        OutFile = Dir.File(Tag + ".out");
        ErrFile = Dir.File(Tag + ".err");
        std::string journal;
        if (Journal) {
            // The file must exist before the start, since its device and inode go into the child's
            // environment. The later open with O_TRUNC keeps the inode, so the child finds its
            // stderr to be the stream named there.
            std::ofstream(ErrFile).flush();
            struct stat status {};
            ::stat(ErrFile.c_str(), &status);
            journal = "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                      std::to_string(status.st_ino);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened for reading and writing because the input may be a terminal; O_NOCTTY keeps it
        // from becoming the child's controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, Input.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> args{QVL_SERVER_PROGRAM};
        args.insert(args.end(), Args.begin(), Args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change from here until
        // the spawn. The same holds for env and envp.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // Values inherited from the test's own service manager are dropped, so the child sees
        // these two variables just when the test sets them.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0)
                env.emplace_back(*e);
        if (!Notify.empty()) env.push_back("NOTIFY_SOCKET=" + Notify);
        if (!journal.empty()) env.push_back(journal);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&FPid, QVL_SERVER_PROGRAM, &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TDaemon() {
        // A child already reaped by WaitExit is left alone, as the system may have given its
        // process id to another process.
        if (FPid > 0 && !FExited) {
            ::kill(FPid, SIGKILL);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    // The exit code, or -1 when it did not end in time (or ended by a signal).
    int WaitExit(int Milliseconds = Deadline) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        // Polls with WNOHANG every 10 ms, since a blocking waitpid has no time limit.
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(FPid, &status, WNOHANG);
            if (r == FPid) {
                FExited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Call it before WaitExit has reaped the child; after that the process id may belong to
    // another process.
    void Signal(int Number) { ::kill(FPid, Number); }
    std::string Out() const { return ReadFileText(OutFile); }
    std::string Err() const { return ReadFileText(ErrFile); }
    // The port of the last "listening udp HOST:PORT" line, 0 when there is none.
    int32_t LastUdpPort() const {
        const std::string out = Out();
        const std::string key = "listening udp 127.0.0.1:";
        // A reload adds another line to the same output, so the search runs from the end to get
        // the port in use now.
        const size_t at = out.rfind(key);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
    }
    size_t CountOut(const std::string& Text) const {
        const std::string out = Out();
        size_t n = 0;
        for (size_t at = out.find(Text); at != std::string::npos; at = out.find(Text, at + 1)) ++n;
        return n;
    }

private:
    pid_t FPid = -1;
    bool FExited = false;
    std::string OutFile, ErrFile;
};

// UdpPort 0 lets the system choose a port. The temporary stream closes at the end of the
// statement, so the file is complete on return and a SIGHUP may follow at once.
void WriteConfig(const std::string& Path, int32_t UdpPort, const std::string& File = "DBDemos.qvd") {
    std::ofstream(Path) << "[Server Connection Parameters]\nProtocol=TCP and UDP\n"
                           "LocalHost=127.0.0.1\nLocalPortTCP=0\nLocalPortUDP="
                        << UdpPort
                        << "\n[Server Databases]\nDatabaseCount=1\n[Database 1]\n"
                           "DatabaseName=DBDemos\nDatabaseFileName="
                        << File << "\n[Server Security]\nDataFolder=data\n";
}

// A UDP socket bound on a free loopback port, and that port.
int BindUdp(int32_t& Port) {
    // Port is both input and output: 0 asks for a free port and comes back as the one chosen. The
    // caller owns the returned descriptor; on a failed bind the result is -1 and Port is
    // unchanged.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    Port = ntohs(address.sin_port);
    return fd;
}

TEST(ServerDaemon, CommandLine) {
    TempDir dir;
    {
        TDaemon d(dir, {"--version"}, "", "v");
        EXPECT_EQ(d.WaitExit(), 0);
        EXPECT_EQ(d.Out(), "23.00  Full\n");
    }
    // An unknown option, an option without its value and a bare word all end in the usage text and
    // exit code 2.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--bogus"}, {"--config"}, {"INSTALL"}}) {
        TDaemon d(dir, bad, "", "bad");
        EXPECT_EQ(d.WaitExit(), 2) << bad[0];
        EXPECT_NE(d.Err().find("Usage: quorvanel-server"), std::string::npos);
    }
}

TEST(ServerDaemonConcurrency, ReadyAfterBindingOneInstancePerConfigurationCleanStop) {
    TempDir dir;
    const std::string config = dir.File("quorvanel.ini");
    WriteConfig(config, 0);
    TNotifyListener notify;
    TDaemon d(dir, {"--config", config}, notify.Name);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << d.Err();
    int32_t port = d.LastUdpPort();
    ASSERT_NE(port, 0) << d.Out();
    // The port is bound by the time READY=1 arrives.
    EXPECT_EQ(BindUdp(port), -1);
    // The demo database was made in the data folder.
    EXPECT_TRUE(std::filesystem::exists(dir.File("data/DBDemos.qvd")));

    {
        // The empty notify name keeps this instance's states out of the first one's listener, and
        // its own tag keeps it from truncating the first one's output files.
        TDaemon second(dir, {"--config", config}, "", "second");
        EXPECT_NE(second.WaitExit(), 0);
        EXPECT_NE(second.Err().find("Another server is running on this configuration"),
                  std::string::npos)
            << second.Err();
    }

    d.Signal(SIGTERM);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
    EXPECT_EQ(d.WaitExit(), 0);
    // Read after the exit, when the log has its last lines.
    const std::string err = d.Err();
    EXPECT_NE(err.find("Server stopping"), std::string::npos) << err;
    EXPECT_NE(err.find("Server stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find("Some threads left"), std::string::npos) << err;
}

TEST(ServerDaemonConcurrency, SighupAppliesTheFileOrRunsThePreviousSettingsAgain) {
    TempDir dir;
    const std::string config = dir.File("quorvanel.ini");
    WriteConfig(config, 0);
    TNotifyListener notify;
    TDaemon d(dir, {"--config", config}, notify.Name);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << d.Err();
    const int32_t first = d.LastUdpPort();

    // A new port in the file: the server runs on it.
    int32_t next = 0;
    ::close(BindUdp(next));
    // The port was just bound and released by BindUdp, so the file names a definite number that
    // the output can be compared with.
    WriteConfig(config, next);
    d.Signal(SIGHUP);
    // Waiting for RELOADING=1 first moves the listener past the earlier states, so the READY=1
    // that follows belongs to this reload.
    ASSERT_TRUE(notify.WaitFor("RELOADING=1"));
    ASSERT_TRUE(notify.WaitFor("READY=1")) << d.Err();
    EXPECT_EQ(d.LastUdpPort(), next);
    // The server still held its first port while BindUdp asked for a free one, so the two must
    // differ.
    EXPECT_NE(next, first);

    // A file whose start fails: the failure is logged and the previous settings run again.
    WriteConfig(config, 0, "../outside.qvd");
    d.Signal(SIGHUP);
    ASSERT_TRUE(notify.WaitFor("RELOADING=1"));
    ASSERT_TRUE(notify.WaitFor("READY=1")) << d.Err();
    EXPECT_NE(d.Err().find("Reload failed"), std::string::npos) << d.Err();
    EXPECT_NE(d.Err().find("50720"), std::string::npos) << d.Err();
    // The rejected file asks for port 0, so seeing the same port again shows that the settings
    // came from the previous configuration and not from the file.
    EXPECT_EQ(d.LastUdpPort(), next);
    // One line each for the first start, the reload and the return to the previous settings; the
    // failed start prints none.
    EXPECT_EQ(d.CountOut("listening udp"), 3u);

    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    EXPECT_EQ(d.Err().find("Some threads left"), std::string::npos) << d.Err();
}

TEST(ServerDaemonConcurrency, ConsoleOnATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string because ptsname returns a buffer that a later call may overwrite.
    const std::string terminal = ::ptsname(master);
    TempDir dir;
    const std::string config = dir.File("quorvanel.ini");
    WriteConfig(config, 0);
    TNotifyListener notify;
    // The terminal's other end becomes the child's standard input, so what the test writes to
    // master arrives as typed lines.
    TDaemon d(dir, {"--config", config}, notify.Name, "console", false, terminal);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << d.Err();
    // No signal is sent in this test: quit alone has to end the program, with exit code 0.
    const std::string commands = "status\nsave copy.ini\nquit\n";
    ASSERT_EQ(::write(master, commands.data(), commands.size()),
              static_cast<ssize_t>(commands.size()));
    EXPECT_EQ(d.WaitExit(), 0) << d.Err();
    const std::string out = d.Out();
    EXPECT_NE(out.find("Server is active"), std::string::npos) << out;
    EXPECT_NE(out.find("Clients connected: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Settings saved successfully."), std::string::npos) << out;
    // The relative name given to save ends up beside the configuration file.
    EXPECT_TRUE(std::filesystem::exists(dir.File("copy.ini")));
    EXPECT_NE(d.Err().find("Server stopped"), std::string::npos) << d.Err();
    ::close(master);
}

TEST(ServerDaemonConcurrency, UdpPortHeldElsewhereFailsTheStart) {
    TempDir dir;
    int32_t port = 0;
    // The socket stays open until the end of the test, so the port in the configuration is taken
    // when the server tries to bind it.
    const int held = BindUdp(port);
    ASSERT_GE(held, 0);
    const std::string config = dir.File("quorvanel.ini");
    WriteConfig(config, port);
    TNotifyListener notify;
    TDaemon d(dir, {"--config", config}, notify.Name, "held", true);
    // A failed start exits with 1, unlike the 2 of a wrong command line.
    EXPECT_EQ(d.WaitExit(), 1);
    // Under the journal every line carries its priority.
    EXPECT_NE(d.Err().find("<6>Server starting\n"), std::string::npos) << d.Err();
    // The number in angle brackets is the syslog level: 6 for information, 3 for an error.
    EXPECT_NE(d.Err().find("<3>Cannot start the server"), std::string::npos) << d.Err();
    EXPECT_NE(d.Err().find("40032"), std::string::npos) << d.Err();
    EXPECT_TRUE(notify.States.empty() || notify.States.back() != "READY=1");
    ::close(held);
}

} // namespace
} // namespace qvl
