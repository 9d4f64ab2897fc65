// The program around the server component on Linux: a foreground daemon for systemd.
//
// It reads its command line (--config PATH, --version, --help), takes the lock of its data
// folder (one server per configuration), makes the demo database when it is missing, starts the
// server, tells the service manager that it is ready through the NOTIFY_SOCKET datagram, and
// then waits for signals (through a signalfd) and, on a terminal, for console commands:
// SIGTERM and SIGINT stop the server and end the program; SIGHUP applies the configuration file
// again, going back to the settings that ran when the new ones do not start.
//
// Events and errors go to stderr, one line each, with "<N>" priority prefixes when stderr is
// the journal. The listening endpoints go to stdout as "listening udp HOST:PORT" lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/component/server.h"

namespace qvl {

// Exit codes of the program.
inline constexpr int ShellExitOK = 0;
inline constexpr int ShellExitFailure = 1;
inline constexpr int ShellExitUsage = 2;

// The configuration file the program uses without --config, beside the program.
inline constexpr const char* DefaultConfigFileName = "QuorvanelDatabaseServer.ini";
// The lock file in the data folder that keeps a second server off the same configuration.
inline constexpr const char* ShellLockFileName = "quorvanel-server.lock";

struct TQVLShellOptions {
    std::string ConfigPath; // empty: the default beside the program
    bool Version = false;
    bool Help = false;
};

// Parses the command line; False with Error set for a switch it does not know.
bool ParseShellOptions(const std::vector<std::string>& Args, TQVLShellOptions& Options,
                       std::string& Error);
std::string ShellUsage();
// "23.00  Full": the version text, a blank and "Full".
std::string ShellVersionText(const TQVLServer& Server);

// The settings the program starts with before its configuration file is read (and writes into
// a new one): the loopback interface only, "DBDemos" published as "DBDemos.qvd" in the data
// folder "data".
void ApplyShellDefaults(TQVLServer& Server);

// Makes the demo database (a customer and an orders table with a few rows) in FileName.
void CreateDemoDatabase(const std::string& FileName);

// The connected clients as the console shows them: a header row and one row per client in the
// seven columns Protocol, Host, Port, Application, Database name, Database file, SessionID.
std::string FormatClientsTable(const TQVLClientInfoArray& Clients);
// The "listening udp HOST:PORT" / "listening tcp HOST:PORT" lines of a running server.
std::vector<std::string> ListeningLines(const TQVLServer& Server);

// Runs one console command against the server and appends its output to Out; False for quit.
// Commands: status, start, stop, load FILE, save FILE, quit, help. A relative FILE lies in the
// folder of the configuration file in use; it becomes the configuration file.
bool ExecuteConsoleCommand(TQVLServer& Server, const std::string& Line, std::string& Out);

// Sends State ("READY=1", "STOPPING=1", "RELOADING=1") to the service manager when
// NOTIFY_SOCKET names its socket (a path, or '@' for the abstract namespace); False when there
// is none or the send failed.
bool NotifyServiceManager(const std::string& State);

// The whole program.
int RunServerProgram(int argc, char** argv);

} // namespace qvl
