// The daemon's parts that run inside the test: the console commands, the command line and the
// demo database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "server/daemon/server_shell.h"
#include "sqlexpr/expression.h"
#include "tests/core/catch_native.h"
#include "tests/server/server_kit.h"

namespace qvl {
namespace {

using testkit::TServerKit;

// Runs one console line and hands back the text it wrote. The command must answer true; a false is
// recorded as a failure that names the line, and the text still comes back for the caller's own
// checks. "quit" answers false, so the console test calls ExecuteConsoleCommand directly for it.
std::string Console(TQVLServer& Server, const std::string& Line) {
    std::string out;
    EXPECT_TRUE(ExecuteConsoleCommand(Server, Line, out)) << Line;
    return out;
}

TEST(ServerShell, CommandLineOptions) {
    struct TCase {
        std::vector<std::string> Args;
        bool Ok;
        std::string Config;
    };
    // The value of --config may follow as its own argument or after "=", and another option may
    // come behind it. A --config at the end without a value is refused, and so are the bare words
    // INSTALL and /NOINTERACT.
    const TCase cases[] = {
        {{}, true, ""},
        {{"--config", "a.ini"}, true, "a.ini"},
        {{"--config=b.ini", "--version"}, true, "b.ini"},
        {{"--config"}, false, ""},
        {{"INSTALL"}, false, ""},
        {{"/NOINTERACT"}, false, ""},
    };
    for (const TCase& c : cases) {
        TQVLShellOptions options;
        std::string error;
        EXPECT_EQ(ParseShellOptions(c.Args, options, error), c.Ok);
        if (c.Ok) EXPECT_EQ(options.ConfigPath, c.Config);
        else EXPECT_FALSE(error.empty());
    }
    TQVLServer server;
    EXPECT_EQ(ShellVersionText(server), "23.00  Full");
}

TEST(ServerShellConcurrency, ConsoleCommands) {
    TServerKit kit(true);
    TQVLServer& server = kit.Server;
    std::string out = Console(server, "status");
    EXPECT_NE(out.find("Server is stopped"), std::string::npos);
    EXPECT_NE(out.find("Protocol  Host  Port  Application  Database name  Database file  SessionID"),
              std::string::npos)
        << out;

    EXPECT_NE(Console(server, "start").find("Started"), std::string::npos);
    ASSERT_TRUE(server.GetActive());
    const TQVLClientInfo client = kit.Connect(40001);
    ASSERT_NE(client.SessionID, 0);
    out = Console(server, "  status  ");
    EXPECT_NE(out.find("UDP       127.0.0.1  40001  tester"), std::string::npos) << out;
    // Two spaces before the ID and a line end behind it pin it to the last column as a whole
    // number: ID 7 must appear as "  7" closing its line, not as a digit of the port.
    EXPECT_NE(out.find("  " + std::to_string(client.SessionID) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Clients connected: 1"), std::string::npos) << out;

    // save writes the file even with UseConfigFile off; load reads it back.
    ASSERT_FALSE(server.UseConfigFile);
    const std::string saved = kit.Dir.File("saved.ini");
    EXPECT_EQ(Console(server, "save " + saved), "Settings saved successfully.\n");
    EXPECT_TRUE(std::filesystem::exists(saved));
    // Emptied first, so the comparison after the load proves that the names came from the file and
    // were not simply still in memory.
    server.DatabaseNames.clear();
    EXPECT_EQ(Console(server, "load " + saved), "Settings loaded successfully.\n");
    EXPECT_EQ(server.DatabaseNames, (std::vector<std::string>{"DBDemos"}));
    // A relative name lies beside the configuration file in use.
    EXPECT_EQ(Console(server, "save other.ini"), "Settings saved successfully.\n");
    EXPECT_EQ(server.ConfigFileName, kit.Dir.File("other.ini"));
    EXPECT_TRUE(std::filesystem::exists(kit.Dir.File("other.ini")));
    const std::string missing = kit.Dir.File("missing.ini");
    out = Console(server, "load " + missing);
    // rfind with start 0 can match at the very beginning or not at all, so a result of 0 means
    // that the output starts with this prefix. The system's own message behind it is left open.
    EXPECT_EQ(out.rfind("Error loading settings from file \"" + missing + "\", error message: ", 0),
              0u)
        << out;
    out = Console(server, "save " + kit.Dir.File("no/such/folder.ini"));
    EXPECT_EQ(out.rfind("Error saving settings from file \"", 0), 0u) << out;

    EXPECT_NE(Console(server, "stop").find("Stopped"), std::string::npos);
    EXPECT_FALSE(server.GetActive());
    EXPECT_NE(Console(server, "help").find("Commands:"), std::string::npos);
    std::string ignored;
    EXPECT_FALSE(ExecuteConsoleCommand(server, "quit", ignored));
}

TEST(ServerShell, DemoDatabaseHoldsItsTables) {
    InstallExpressionServices();
    StartDatasets();
    testkit::TempDir dir;
    const std::string file = dir.File("DBDemos.qvd");
    CreateDemoDatabase(file);
    {
        // The table finds its database by the name DEMOCHECK, so both must carry the same one. The
        // block ends with the database closed, which leaves the existing file as the reason for
        // the second creation to fail.
        TQVLDatabase db(nullptr);
        db.SetDatabaseName("DEMOCHECK");
        db.SetDatabaseFileNameAnsi(file);
        db.Open();
        for (const auto& [name, rows] : {std::pair<WideString, int32_t>{u"customer", 5},
                                         std::pair<WideString, int32_t>{u"orders", 6}}) {
            TQVLTable t(nullptr);
            t.SetDatabaseName("DEMOCHECK");
            t.SetTableName(name);
            t.Open();
            EXPECT_EQ(t.RecordCount(), rows);
            t.Close();
        }
        db.Close();
    }
    // A file that exists is never overwritten: the creation fails and the file stays.
    const auto size = std::filesystem::file_size(file);
    EXPECT_EQ(testkit::NativeCodeOf([&] { CreateDemoDatabase(file); }), 50728);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    StopDatasets();
}

} // namespace
} // namespace qvl
