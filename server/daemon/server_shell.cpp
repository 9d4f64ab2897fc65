/*
 * Runs the server as a console program or a service. RunServerProgram parses the arguments, starts
 * the dataset and SQL services and hands a TQVLServer to TShell, whose Run goes through a fixed
 * order: block signals, load settings, lock the data folder, create the demo database, change
 * folder, start, announce, loop. Loop waits in one thread for signals and typed commands, so a
 * reload and a command cannot overlap. Server events reach the log through handlers TShell
 * installs, while command results go to stdout. Leaving the loop leads back to Run, which stops
 * the server.
 */
#include "server/daemon/server_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace qvl {

namespace {

// ---- The log: one line per event or error on stderr -----------------------------------------

enum TLogPriority { LogError = 3, LogWarning = 4, LogInfo = 6 };

// Called from the server's event handlers as well as the main loop; the mutex keeps lines from
// mixing when those run at the same time.
class TShellLog {
public:
    TShellLog() {
        // Under journald stderr is the journal's stream, named by JOURNAL_STREAM "dev:ino".
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat status {};
        if (stream != nullptr && ::fstat(STDERR_FILENO, &status) == 0) {
            unsigned long long dev = 0, ino = 0;
            // Both numbers must match the stderr in use: the variable is inherited and stays set
            // when stderr is redirected to a file, where the prefixes would only be noise.
            if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2)
                FJournal = dev == static_cast<unsigned long long>(status.st_dev) &&
                           ino == static_cast<unsigned long long>(status.st_ino);
        }
    }
    void Line(TLogPriority Priority, const std::string& Text) {
        std::string line;
        // LogError gives "<3>", which journald takes off the line and uses as the priority.
        if (FJournal) line = "<" + std::to_string(static_cast<int>(Priority)) + ">";
        // A line break inside a message would split it into several journal entries, the later
        // ones without their priority.
        for (char c : Text) line += c == '\n' || c == '\r' ? ' ' : c;
        line += '\n';
        std::lock_guard<std::mutex> lock(FLock);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex FLock;
    bool FJournal = false;
};

std::string ErrorText(const std::exception& Error) {
    return Error.what();
}

void PrintLine(const std::string& Text) {
    std::fputs((Text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Neither step needs the file to exist. A relative name is taken against the current folder of the
// moment: "a/../b.ini" in /srv gives "/srv/b.ini". The result therefore changes once Run has
// changed the folder.
std::string Absolute(const std::string& Path) {
    return std::filesystem::absolute(Path).lexically_normal().string();
}

// Length is the size of the command word; 0 trims the whole line. "load  my file.ini " with 4
// gives "my file.ini": blanks inside stay.
std::string AfterCommand(const std::string& Line, size_t Length) {
    std::string rest = Line.substr(std::min(Line.size(), Length));
    const size_t first = rest.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = rest.find_last_not_of(" \t\r\n");
    return rest.substr(first, last - first + 1);
}

} // namespace

// ---- Command line ------------------------------------------------------------------------------

bool ParseShellOptions(const std::vector<std::string>& Args, TQVLShellOptions& Options,
                       std::string& Error) {
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& a = Args[i];
        if (a == "--version") {
            Options.Version = true;
        } else if (a == "--help" || a == "-h") {
            Options.Help = true;
        } else if (a == "--config") {
            if (i + 1 >= Args.size() || Args[i + 1].empty()) {
                Error = "--config needs a file name";
                return false;
            }
            // The next argument is taken whatever it looks like, so "--config --help" names a file
            // "--help". The increment keeps it from being parsed again.
            Options.ConfigPath = Args[++i];
        } else if (a.rfind("--config=", 0) == 0 && a.size() > 9) {
            // "--config=" is 9 characters; without a name after it the argument falls through to
            // the unknown ones.
            Options.ConfigPath = a.substr(9);
        } else {
            Error = "unknown argument '" + a + "'";
            return false;
        }
    }
    return true;
}

std::string ShellUsage() {
    return "Usage: quorvanel-server [--config PATH] [--version] [--help]\n"
           "  --config PATH  the configuration file (default: " +
           std::string(DefaultConfigFileName) +
           " beside the program), written with the defaults when missing\n"
           "  --version      print the version and exit\n";
}

std::string ShellVersionText(const TQVLServer& Server) {
    return Server.GetCurrentVersion() + " Full";
}

// Must run before the settings are loaded, or it would overwrite them. The name and file name
// lists belong together by position, and Run finds the demo database through the name set here.
// The loopback address admits clients of this machine only.
void ApplyShellDefaults(TQVLServer& Server) {
    Server.ConnectionParams().LocalHost = "127.0.0.1";
    Server.DatabaseNames = {"DBDemos"};
    Server.DatabaseFileNames = {"DBDemos.qvd"};
    Server.DataFolder = "data";
}

// ---- The demo database ------------------------------------------------------------------------

void CreateDemoDatabase(const std::string& FileName) {
    struct TRowC {
        int32_t No;
        const char16_t* Company;
        const char16_t* City;
    };
    static const TRowC customers[] = {{1221, u"Kauai Dive Shoppe", u"Kapaa Kauai"},
                                      {1231, u"Unisco", u"Freeport"},
                                      {1351, u"Sight Diver", u"Kato Paphos"},
                                      {1354, u"Cayman Divers World Unlimited", u"Grand Cayman"},
                                      {1356, u"Tom Sawyer Diving Centre", u"Christiansted"}};
    struct TRowO {
        int32_t No, Cust;
        double Total;
    };
    // Each customer number here exists in the rows above; the table definitions below do not
    // enforce it, so keep the two lists in step by hand.
    static const TRowO orders[] = {{1003, 1351, 1250.00}, {1004, 1354, 7885.00},
                                   {1005, 1356, 4807.00}, {1006, 1221, 31987.00},
                                   {1007, 1231, 6500.00}, {1008, 1351, 1449.50}};
    if (std::filesystem::exists(FileName))
        throw EQVLException(50728, msg::DemoDatabaseCannotCreate,
                            {FileName, std::string("the file exists")});
    // Set once CreateDatabase has returned, so the handler below removes the file only when this
    // call made it.
    bool created = false;
    try {
        TQVLDatabase db(nullptr);
        db.SetDatabaseName("QVLDEMOSETUP");
        db.SetDatabaseFileNameAnsi(FileName);
        db.CreateDatabase();
        created = true;
        db.Open();
        // Declared after db and before the tables, so the tables are destroyed first, then the
        // database is closed, then db goes. This also holds during an exception, and happens
        // before the handler removes the file.
        struct TClose {
            TQVLDatabase& D;
            ~TClose() {
                Quietly([&] { D.Close(); });
            }
        } close{db};
        auto table = [](const WideString& Name) {
            auto t = std::make_unique<TQVLTable>(nullptr);
            // The tables find the open database by this name, which must equal the one given to
            // db.
            t->SetDatabaseName("QVLDEMOSETUP");
            t->SetTableName(Name);
            return t;
        };
        auto customer = table(u"customer");
        customer->FieldDefs().Add(u"CustNo", ftInteger, 0, true);
        customer->FieldDefs().Add(u"Company", ftString, 40, false);
        customer->FieldDefs().Add(u"City", ftString, 30, false);
        customer->IndexDefs().Add(u"PK_customer", u"CustNo", ixPrimary | ixUnique);
        customer->CreateTable();
        customer->Open();
        for (const auto& r : customers) {
            customer->Append();
            customer->FieldByName(u"CustNo")->SetAsInteger(r.No);
            customer->FieldByName(u"Company")->SetAsWideString(r.Company);
            customer->FieldByName(u"City")->SetAsWideString(r.City);
            customer->Post();
        }
        customer->Close();
        auto order = table(u"orders");
        order->FieldDefs().Add(u"OrderNo", ftInteger, 0, true);
        order->FieldDefs().Add(u"CustNo", ftInteger, 0, true);
        order->FieldDefs().Add(u"ItemsTotal", ftFloat, 0, false);
        order->IndexDefs().Add(u"PK_orders", u"OrderNo", ixPrimary | ixUnique);
        // Not unique: customer 1351 has orders 1003 and 1008.
        order->IndexDefs().Add(u"ByCustNo", u"CustNo", 0);
        order->CreateTable();
        order->Open();
        for (const auto& r : orders) {
            order->Append();
            order->FieldByName(u"OrderNo")->SetAsInteger(r.No);
            order->FieldByName(u"CustNo")->SetAsInteger(r.Cust);
            order->FieldByName(u"ItemsTotal")->SetAsFloat(r.Total);
            order->Post();
        }
        order->Close();
    } catch (const std::exception& error) {
        // Only a file made here is taken away again.
        std::error_code ignored;
        // The error_code form does not throw, so a file that cannot be removed leaves the first
        // error to be reported.
        if (created) std::filesystem::remove(FileName, ignored);
        throw EQVLException(50728, msg::DemoDatabaseCannotCreate, {FileName, ErrorText(error)});
    }
}

// ---- Console ----------------------------------------------------------------------------------

std::string FormatClientsTable(const TQVLClientInfoArray& Clients) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"Protocol", "Host", "Port", "Application", "Database name", "Database file",
                    "SessionID"});
    for (const TQVLClientInfo& c : Clients)
        rows.push_back({c.Protocol == qvlUDP ? "UDP" : "TCP", c.Host, std::to_string(c.Port),
                        c.Application, c.DatabaseName, c.DatabaseFileName,
                        std::to_string(c.SessionID)});
    // Seven must match the cells per row; the header is row 0 and counts towards the widths. Under
    // "Protocol" (8) the cell "TCP" is followed by 8 - 3 + 2 = 7 blanks, and the last column gets
    // none.
    std::vector<size_t> widths(7, 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    out += "Clients connected: " + std::to_string(Clients.size()) + "\n";
    return out;
}

std::vector<std::string> ListeningLines(const TQVLServer& Server) {
    std::vector<std::string> lines;
    const TQVLServerConnectParamsEditor& params = Server.ConnectionParams();
    // An empty host is shown as 0.0.0.0. The lines come from the parameters, so they say what is
    // configured and do not test that a socket is open.
    auto host = [](const std::string& H) { return H.empty() ? std::string("0.0.0.0") : H; };
    if (params.HasUDP())
        lines.push_back("listening udp " + host(params.LocalHost) + ":" +
                        std::to_string(params.GetLocalPortUDP()));
    if (params.HasTCP())
        lines.push_back("listening tcp " + host(params.LocalHost) + ":" +
                        std::to_string(params.GetLocalPortTCP()));
    return lines;
}

// False ends the program; a failed command returns true with its message in Out, which the caller
// prints. The first word picks the command, and case matters.
bool ExecuteConsoleCommand(TQVLServer& Server, const std::string& Line, std::string& Out) {
    const std::string command = AfterCommand(Line, 0);
    const std::string word = command.substr(0, command.find_first_of(" \t"));
    if (word.empty()) return true;
    if (word == "quit" || word == "exit") return false;
    if (word == "status") {
        Out += Server.GetActive() ? "Server is active\n" : "Server is stopped\n";
        TQVLClientInfoArray clients;
        if (Server.GetActive()) Server.GetClients(clients);
        Out += FormatClientsTable(clients);
    } else if (word == "start" || word == "stop") {
        try {
            Server.SetActive(word == "start");
            Out += Server.GetActive() ? "Started\n" : "Stopped\n";
            if (Server.GetActive())
                for (const std::string& l : ListeningLines(Server)) Out += l + "\n";
        } catch (const std::exception& error) {
            Out += ErrorText(error) + "\n";
        }
    } else if (word == "load" || word == "save") {
        // The rest of the line is the name, so it may contain blanks. With the configuration in
        // /srv, "load test.ini" reads /srv/test.ini.
        const std::string file = AfterCommand(command, word.size());
        if (file.empty()) {
            Out += word + " needs a file name\n";
            return true;
        }
        // A relative name lies beside the configuration file in use.
        Server.ConfigFileName =
            file[0] == '/' ? Absolute(file) : Absolute(Server.GetConfigFolder() + "/" + file);
        // The new name stays set even when the load or save fails; the message below shows it, and
        // so does the log line of a later reload.
        try {
            if (word == "load") {
                Server.LoadSettingsFromConfigFile();
                Out += "Settings loaded successfully.\n";
            } else {
                Server.WriteConfigFile();
                Out += "Settings saved successfully.\n";
            }
        } catch (const std::exception& error) {
            Out += std::string(word == "load" ? "Error loading settings from file "
                                              : "Error saving settings from file ") +
                   "\"" + Server.ConfigFileName + "\", error message: " + ErrorText(error) + "\n";
        }
    } else {
        Out += "Commands: status, start, stop, load FILE, save FILE, quit\n";
    }
    return true;
}

// ---- The service manager ------------------------------------------------------------------------

bool NotifyServiceManager(const std::string& State) {
    // Without this variable no service manager is waiting for messages, and false is the normal
    // answer; the shell ignores the result.
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name, length);
    // A leading '@' stands for an abstract socket, whose name starts with a zero byte.
    if (name[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The exact length matters for an abstract name, where trailing zeros would count as part of
    // it: "@abc" passes 4 bytes after the offset.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, State.data(), State.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(State.size());
}

// ---- The program ----------------------------------------------------------------------------------

namespace {

// Ties the server's events, the log and the data folder's lock to one run. It keeps a reference to
// the server, which must outlive it.
class TShell {
public:
    explicit TShell(TQVLServer& Server) : FServer(Server) {
        FServer.BeforeServerStart = [this](TQVLServer*) { FLog.Line(LogInfo, "Server starting"); };
        FServer.AfterServerStart = [this](TQVLServer*) { FLog.Line(LogInfo, "Server started"); };
        FServer.BeforeServerStop = [this](TQVLServer*) { FLog.Line(LogInfo, "Server stopping"); };
        FServer.AfterServerStop = [this](TQVLServer*) { FLog.Line(LogInfo, "Server stopped"); };
        FServer.OnError = [this](TQVLServer*, int32_t ErrorCode, int32_t NativeError,
                                 const AnsiString& Text) {
            FLog.Line(LogError, "Error " + std::to_string(ErrorCode) + " (native error " +
                                    std::to_string(NativeError) + "): " + Text);
        };
    }

    // The handlers hold this object's address, so they are cleared before it goes; the server
    // lives on and may still fire events. Closing the descriptor gives up the lock.
    ~TShell() {
        FServer.BeforeServerStart = nullptr;
        FServer.AfterServerStart = nullptr;
        FServer.BeforeServerStop = nullptr;
        FServer.AfterServerStop = nullptr;
        FServer.OnError = nullptr;
        if (FLockFd >= 0) ::close(FLockFd);
    }
    TShell(const TShell&) = delete;
    TShell& operator=(const TShell&) = delete;

    int Run(const TQVLShellOptions& Options);

private:
    bool TakeLock();
    void Announce();
    void Reload();
    int Loop(int SignalFd);

    TQVLServer& FServer;
    TShellLog FLog;
    int FLockFd = -1;
};

bool TShell::TakeLock() {
    const std::string folder = FServer.GetDataFolderPath();
    // create_directories returns true when it made a folder, so the permissions of an existing one
    // are left as they are. A failure of either call ends up in error.
    std::error_code error;
    // A new data folder is the owner's alone: it holds the databases.
    if (std::filesystem::create_directories(folder, error) && !error)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    if (error) {
        FLog.Line(LogError, EQVLException(50725, msg::DataFolderCannotCreate,
                                          {folder, error.message()})
                                .Message());
        return false;
    }
    const std::string lock = folder + "/" + ShellLockFileName;
    // The file stays behind after exit, which does not block the next start: the lock belongs to
    // the open descriptor, and the kernel drops it when the process ends, even after a crash.
    // O_CLOEXEC keeps it from passing to an executed program.
    FLockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FLockFd < 0) {
        FLog.Line(LogError, EQVLException(50727, msg::ServerLockCannotOpen,
                                          {lock, std::string(std::strerror(errno))})
                                .Message());
        return false;
    }
    // LOCK_NB makes a second server on the same data folder fail at once instead of waiting.
    if (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
        FLog.Line(LogError, EQVLException(50726, msg::ServerAlreadyRunning, {lock}).Message());
        return false;
    }
    return true;
}

void TShell::Announce() {
    for (const std::string& line : ListeningLines(FServer)) PrintLine(line);
    NotifyServiceManager("READY=1");
}

// Stops and starts the server to apply the settings anew; when that fails, the settings saved
// beforehand are put back and started. Throws when those fail too, and Loop then ends the program.
// A reload that succeeds starts the server even if it was stopped before.
void TShell::Reload() {
    // systemd relates the reload to the signal by the monotonic clock's time.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns give 5250000. The seconds are widened before the multiplication.
    NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" +
                         std::to_string(static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                        static_cast<uint64_t>(now.tv_nsec) / 1000u));
    FLog.Line(LogInfo, "Reloading " + FServer.ConfigFileName);
    TIniFile running;
    FServer.SaveSettingsToIniFile(running);
    const bool wasActive = FServer.GetActive();
    try {
        FServer.Stop();
        FServer.Start();
        FLog.Line(LogInfo, "Settings applied");
    } catch (const std::exception& error) {
        FLog.Line(LogError, "Reload failed: " + ErrorText(error));
        Quietly([&] { FServer.Stop(); });
        FServer.LoadSettingsFromIniFile(running);
        if (!wasActive) {
            // A server stopped from the console stays stopped, with its settings.
            NotifyServiceManager("READY=1");
            return;
        }
        const bool useFile = FServer.UseConfigFile;
        // With the file switched off, the start uses the settings just put back instead of the
        // ones that failed. The flag returns to its old value on both ways out.
        FServer.UseConfigFile = false;
        try {
            FServer.Start();
        } catch (const std::exception& again) {
            FServer.UseConfigFile = useFile;
            FLog.Line(LogError, "The previous settings do not start either: " + ErrorText(again));
            throw;
        }
        FServer.UseConfigFile = useFile;
        FLog.Line(LogInfo, "The previous settings run again");
    }
    Announce();
}

int TShell::Loop(int SignalFd) {
    // Standard input is watched only when it is a terminal. For a service it is often /dev/null,
    // which polls as readable without end.
    const bool console = ::isatty(STDIN_FILENO) == 1;
    if (console) PrintLine("Commands: status, start, stop, load FILE, save FILE, quit");
    std::string pending;
    bool stdinOpen = console;
    for (;;) {
        pollfd fds[2] = {{SignalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Passing 1 leaves standard input out once it has closed; otherwise poll would return at
        // once each round.
        const int n = ::poll(fds, stdinOpen ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            FLog.Line(LogError, std::string("poll: ") + std::strerror(errno));
            return ShellExitFailure;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(SignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (info.ssi_signo == SIGHUP) {
                try {
                    Reload();
                } catch (const std::exception&) {
                    return ShellExitFailure;
                }
                continue;
            }
            FLog.Line(LogInfo, std::string("Signal ") + ::strsignal(static_cast<int>(info.ssi_signo)) +
                                   ", stopping");
            return ShellExitOK;
        }
        // POLLHUP is tested too, so that a hung-up terminal is read to its end and then dropped;
        // the server goes on under signals alone.
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            char chunk[1024];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                stdinOpen = false;
                continue;
            }
            // A read may end inside a line: "sta" and then "tus\nqu" run status and keep "qu" for
            // the next round.
            pending.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string out;
                const bool goOn = ExecuteConsoleCommand(FServer, line, out);
                if (!out.empty()) {
                    std::fputs(out.c_str(), stdout);
                    std::fflush(stdout);
                }
                if (!goOn) return ShellExitOK;
            }
            // Complete lines are gone by now, so this bounds a single line that does not end.
            if (pending.size() > 65536) pending.clear();
        }
    }
}

int TShell::Run(const TQVLShellOptions& Options) {
    // Signals: SIGPIPE is ignored; the others are blocked in every thread (before the first
    // one starts) and read from a signalfd by the main loop.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        FLog.Line(LogError, std::string("sigprocmask: ") + std::strerror(errno));
        return ShellExitFailure;
    }
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        FLog.Line(LogError, std::string("signalfd: ") + std::strerror(errno));
        return ShellExitFailure;
    }
    struct TCloseFd {
        int Fd;
        ~TCloseFd() { ::close(Fd); }
    } closeSignals{signalFd};

    ApplyShellDefaults(FServer);
    // Made absolute before the chdir below, which would change what a relative path means.
    FServer.ConfigFileName = Absolute(Options.ConfigPath.empty()
                                          ? FServer.ProgramFolder + "/" + DefaultConfigFileName
                                          : Options.ConfigPath);
    try {
        FServer.LoadSettings();
    } catch (const std::exception& error) {
        FLog.Line(LogError, "Cannot load the settings: " + ErrorText(error));
        return ShellExitFailure;
    }
    // After the settings, because they name the data folder, and before the demo database and the
    // start, so that two servers do not work on the same files.
    if (!TakeLock()) return ShellExitFailure;
    const std::string dataFolder = FServer.GetDataFolderPath();
    try {
        const int32_t demo = FServer.FindDatabaseByName("DBDemos");
        // The settings may no longer list DBDemos, or may list fewer file names than names.
        if (demo >= 0 && static_cast<size_t>(demo) < FServer.DatabaseFileNames.size()) {
            const std::string file = FServer.ResolveDatabaseFileName(FServer.DatabaseFileNames[demo]);
            if (!std::filesystem::exists(file)) {
                CreateDemoDatabase(file);
                FLog.Line(LogInfo, "Demo database created: " + file);
            }
        }
    } catch (const std::exception& error) {
        // Only a warning: the server starts without the demo database.
        FLog.Line(LogWarning, ErrorText(error));
    }
    // Files that clients name without a folder land in the data folder.
    if (::chdir(dataFolder.c_str()) != 0)
        FLog.Line(LogWarning, "Cannot change to the data folder " + dataFolder + ": " +
                                  std::strerror(errno));
    try {
        FServer.Start();
    } catch (const std::exception& error) {
        FLog.Line(LogError, "Cannot start the server: " + ErrorText(error));
        return ShellExitFailure;
    }
    Announce();
    const int code = Loop(signalFd);
    NotifyServiceManager("STOPPING=1");
    try {
        FServer.Stop();
    } catch (const std::exception& error) {
        FLog.Line(LogError, "Cannot stop the server: " + ErrorText(error));
        return ShellExitFailure;
    }
    return code;
}

} // namespace

int RunServerProgram(int argc, char** argv) {
    // argc can be 0, in which case there is no program name to skip.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    TQVLShellOptions options;
    std::string error;
    if (!ParseShellOptions(args, options, error)) {
        std::fprintf(stderr, "quorvanel-server: %s\n%s", error.c_str(), ShellUsage().c_str());
        return ShellExitUsage;
    }
    if (options.Help) {
        std::fputs(ShellUsage().c_str(), stdout);
        return ShellExitOK;
    }
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    int code = ShellExitOK;
    {
        // The block ends the server's life before StopDatasets runs. The version needs a server
        // but no shell, so asking for it takes no lock and changes no signal handling.
        TQVLServer server;
        if (options.Version) {
            PrintLine(ShellVersionText(server));
        } else {
            TShell shell(server);
            code = shell.Run(options);
            // A command the stop could neither cancel nor wait for still uses its database:
            // the process ends without freeing anything under it.
            if (const int32_t left = server.LiveSessionCount(); left > 0) {
                std::fprintf(stderr,
                             "quorvanel-server: %d session(s) still running a command at exit\n",
                             static_cast<int>(left));
                // _Exit runs no destructors and need not flush stdio, so pending output is written
                // out first. The kernel then releases the data folder's lock.
                std::fflush(nullptr);
                std::_Exit(code);
            }
        }
    }
    StopDatasets();
    return code;
}

} // namespace qvl
