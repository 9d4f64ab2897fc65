// The server component: start and stop with their events, the transport that cannot start,
// published databases and the data folder's path policy, the client list and what an inactive
// server answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "storage/session/database_path_policy.h"
#include "tests/core/catch_native.h"
#include "tests/server/server_kit.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::TServerKit;

// Logs the start and stop events of a server.
std::vector<std::string>& LogEvents(TQVLServer& Server, std::vector<std::string>& Log) {
    // The handlers hold Log by reference, so the vector must outlive the server: a server that is
    // still active when destroyed appends its stop events during destruction.
    Server.BeforeServerStart = [&Log](TQVLServer*) { Log.push_back("BeforeStart"); };
    Server.AfterServerStart = [&Log](TQVLServer*) { Log.push_back("AfterStart"); };
    Server.BeforeServerStop = [&Log](TQVLServer*) { Log.push_back("BeforeStop"); };
    Server.AfterServerStop = [&Log](TQVLServer*) { Log.push_back("AfterStop"); };
    return Log;
}

// The log is declared outside the inner block because the kit, and the server in it, are destroyed
// at the block's end, and the stop events written then are checked afterwards.
TEST(ServerComponent, StartTwiceFiresEachStartEventOnceAndFreeingStopsWithBothEvents) {
    std::vector<std::string> log;
    {
        TServerKit kit;
        LogEvents(kit.Server, log);
        kit.Server.SetActive(false); // inactive: nothing fires
        kit.Server.SetActive(true);
        // Already active, so this call and the Start() after it fire nothing; a second pair of
        // start events would break the comparison below.
        kit.Server.SetActive(true);
        kit.Server.Start();
        EXPECT_TRUE(kit.Server.GetActive());
        ASSERT_NE(kit.Server.ConnectionManager(), nullptr);
        // The bound ports were written back.
        EXPECT_NE(kit.Server.ConnectionParams().GetLocalPortUDP(), 0u);
        EXPECT_NE(kit.Server.ConnectionParams().GetLocalPortTCP(), 0u);
        EXPECT_EQ(log, (std::vector<std::string>{"BeforeStart", "AfterStart"}));
    }
    // Nothing called Stop(): leaving the block did. Comparing the whole vector checks the order
    // and that no event came twice.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeStart", "AfterStart", "BeforeStop",
                                             "AfterStop"}));
}

TEST(ServerComponent, StartWithTheUdpPortHeldElsewhereRaisesAndStaysInactive) {
    const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads back which one.
    // The test thus needs no fixed port number that another program might hold.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);

    TServerKit kit;
    std::vector<std::string> log;
    LogEvents(kit.Server, log);
    // getsockname gives the port in network byte order, while the server's setting takes it in
    // host order. The socket stays open until the end of the test, so the server's own bind must
    // fail.
    kit.Server.ConnectionParams().SetLocalPortUDP(ntohs(address.sin_port));
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SetActive(true); }), 40032);
    EXPECT_FALSE(kit.Server.GetActive());
    EXPECT_EQ(kit.Server.ConnectionManager(), nullptr);
    // BeforeStart fires before the transport is opened, so a failed start still logs it.
    // AfterStart is missing, and so are the stop events, since the server never became active.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeStart"}));
    // No path policy stays behind.
    EXPECT_NO_THROW(CheckDatabasePath(dpoCreate, "/tmp/elsewhere.qvd", nullptr));
    ::close(held);
}

TEST(ServerComponent, FailingBeforeStartOrSettingsLeaveTheServerInactive) {
    TServerKit kit;
    std::vector<std::string> log;
    LogEvents(kit.Server, log);
    // Replaces the logging handler that LogEvents set, so BeforeStart can't appear in the log from
    // here on. The exception leaves Start() with its own code, 1.
    kit.Server.BeforeServerStart = [](TQVLServer*) { throw EQVLException(1, "vetoed"); };
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.Start(); }), 1);
    EXPECT_FALSE(kit.Server.GetActive());
    // Without the veto, the next Start() gets as far as reading the configuration file, which is
    // the second failure under test.
    kit.Server.BeforeServerStart = nullptr;
    // A configuration value out of range: the platform's range error.
    std::ofstream(kit.Dir.File("server.ini")) << "[Server Crypto Parameters]\nCryptoMode=300\n";
    kit.Server.UseConfigFile = true;
    // Checked by type rather than by native code, since the error expected here is the platform's
    // own ERangeError.
    EXPECT_THROW(kit.Server.Start(), ERangeError);
    EXPECT_FALSE(kit.Server.GetActive());
    // The other three logging handlers are still in place, so an empty log shows that neither
    // failed start reached AfterStart or fired a stop event.
    EXPECT_TRUE(log.empty());
}

TEST(ServerComponent, CryptoParamsAndNetworkSettingsSettersCopyWhileInactive) {
    TServerKit kit(true);
    TQVLCryptoParamsEditor crypto;
    crypto.SetCryptoAlgorithm(craRijndael_128);
    crypto.SetPassword("transport secret");
    kit.Server.SetCryptoParams(crypto);
    EXPECT_EQ(kit.Server.CryptoParams().GetCryptoAlgorithm(), craRijndael_128);
    EXPECT_EQ(kit.Server.CryptoParams().GetPassword(), "transport secret");
    crypto.SetPassword("changed later"); // a copy: the server keeps its own
    EXPECT_EQ(kit.Server.CryptoParams().GetPassword(), "transport secret");

    TQVLServerConnectParamsEditor other;
    other.NetworkSettings().PingClients = true;
    other.NetworkSettings().Limits.MaxRecordBlockSize = 123456;
    kit.Server.SetNetworkSettings(other.NetworkSettings());
    EXPECT_TRUE(kit.Server.NetworkSettings().PingClients);
    EXPECT_EQ(kit.Server.NetworkSettings().Limits.MaxRecordBlockSize, 123456);

    // While the transport runs it reads them: refused, nothing changes.
    kit.Server.CryptoParams().SetCryptoAlgorithm(craNone);
    // This flag and the algorithm above now differ from what crypto (craRijndael_128) and other
    // (true) hold. If a refused setter had copied anything before raising, the checks after it
    // would see the change.
    kit.Server.NetworkSettings().PingClients = false;
    kit.Server.Start();
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SetCryptoParams(crypto); }), 50739);
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SetNetworkSettings(other.NetworkSettings()); }),
              50739);
    EXPECT_EQ(kit.Server.CryptoParams().GetCryptoAlgorithm(), craNone);
    EXPECT_FALSE(kit.Server.NetworkSettings().PingClients);
    kit.Server.Stop();
}

TEST(ServerComponent, FindDatabaseByNameIgnoresCase) {
    TServerKit kit;
    kit.Server.DatabaseNames = {"DBDemos", "Sales"};
    kit.Server.DatabaseFileNames = {"a.qvd", "b.qvd"};
    // The position found is the index into the name list: "SALES" matches the second entry and
    // gives 1. A mere prefix such as "Sale" and the empty name match nothing and give -1.
    const std::pair<const char*, int32_t> cases[] = {
        {"DBDemos", 0}, {"dbdemos", 0}, {"SALES", 1}, {"Sale", -1}, {"", -1}};
    for (const auto& [name, index] : cases) EXPECT_EQ(kit.Server.FindDatabaseByName(name), index) << name;
    EXPECT_EQ(kit.Server.GetDatabaseCount(), 2);
    EXPECT_EQ(kit.Server.GetCurrentVersion(), "23.00 ");
    // The setter accepts a value but changes nothing: the getter returns the same text before and
    // after.
    kit.Server.SetCurrentVersion("1.0");
    EXPECT_EQ(kit.Server.GetCurrentVersion(), "23.00 ");
}

TEST(ServerComponent, InactiveServerHasNoClientsAndRefusesMessages) {
    TServerKit kit;
    TQVLClientInfo client;
    client.SessionID = 1;
    // Starts with three entries, so the empty result shows that GetClients resets the caller's
    // array instead of leaving it alone when there is nothing to report.
    TQVLClientInfoArray clients(3);
    kit.Server.GetClients(clients);
    EXPECT_TRUE(clients.empty());
    EXPECT_FALSE(kit.Server.IsClientConnected(client));
    EXPECT_EQ(kit.Server.FindSession(client), nullptr);
    // Both forms of Disconnect do nothing on an inactive server; an exception from either would
    // fail the test.
    kit.Server.Disconnect(1);
    kit.Server.Disconnect("127.0.0.1", 40000);
    TQVLMemoryStream stream;
    const uint8_t byte = 1;
    // Each overload reports its own code: 11250 for AnsiString, 11715 for WideString, 11251 for a
    // raw buffer and 11252 for a stream. The explicit string types pick the overload.
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SendMessage(client, AnsiString("a")); }), 11250);
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SendMessage(client, WideString(u"a")); }), 11715);
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SendMessage(client, &byte, 1); }), 11251);
    EXPECT_EQ(NativeCodeOf([&] { kit.Server.SendMessage(client, stream); }), 11252);
}

TEST(ServerComponent, FiringRoutinesPassArgumentsAndOnSqlClearsAbort) {
    TServerKit kit;
    TQVLClientInfo client;
    client.SessionID = 9;
    // Starts as true, so the false checked later can only have been written by the handler.
    bool sawAbort = true;
    kit.Server.OnSQL = [&](TQVLServer* Sender, TQVLClientInfo Info, TQVLSQLParams*, WideString& SQL,
                           bool& Abort) {
        EXPECT_EQ(Sender, &kit.Server);
        EXPECT_EQ(Info.SessionID, 9);
        sawAbort = Abort;
        SQL = u"SELECT 2";
    };
    WideString sql = u"SELECT 1";
    // Passed in as true, yet the handler sees false: DoOnSQL clears the flag before it calls
    // OnSQL. The SQL text goes by reference, so the handler's replacement reaches the caller.
    bool abort = true;
    kit.Server.DoOnSQL(client, nullptr, sql, abort);
    EXPECT_FALSE(sawAbort);
    EXPECT_EQ(sql, u"SELECT 2");
    // The record routines pass the caller's flag on; without a handler nothing happens.
    bool before = true;
    kit.Server.BeforeDeleteRecord = [&](TPersistent*, TQVLClientInfo, TQVLDatabase*,
                                        const WideString& Table, const TQVLArrayOfTQVLVariant&,
                                        bool& Abort) {
        before = Abort;
        EXPECT_EQ(Table, u"T");
        Abort = true;
    };
    // Set to false against before's initial true, so before turns false only if the handler ran
    // and saw the caller's value. The handler's true must then come back through the same
    // reference.
    abort = false;
    kit.Server.DoBeforeDeleteRecord(nullptr, client, nullptr, u"T", {}, abort);
    EXPECT_FALSE(before);
    EXPECT_TRUE(abort);
    // No BeforeInsertRecord handler is assigned, so the flag has to come back just as it went in.
    abort = false;
    kit.Server.DoBeforeInsertRecord(nullptr, client, nullptr, u"T", {}, abort);
    EXPECT_FALSE(abort);
    // Errors of the transport reach OnError with the server as Sender.
    std::vector<int32_t> errors;
    kit.Server.OnError = [&](TQVLServer* Sender, int32_t Code, int32_t Native, const AnsiString&) {
        EXPECT_EQ(Sender, &kit.Server);
        errors.push_back(Code);
        errors.push_back(Native);
    };
    // The two numbers differ so that a swap would show: 86 must arrive as Code and 40520 as
    // Native.
    kit.Server.DoOnConnectionError(86, 40520, "x");
    EXPECT_EQ(errors, (std::vector<int32_t>{86, 40520}));
}

TEST(ServerComponent, PublishedFilesAndClientPathsStayInTheDataFolder) {
    TServerKit kit;
    const std::filesystem::path data = kit.Dir.File("data");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(kit.Dir.File("outside"));
    // A path through this link looks as if it lay inside the data folder but leads out of it, so
    // comparing path text alone would not catch it.
    std::filesystem::create_symlink(kit.Dir.File("outside"), data / "link");

    // A published file outside the data folder fails the start and names the entry.
    for (const std::string& file :
         std::vector<std::string>{"../x.qvd", kit.Dir.File("outside/x.qvd"), "link/x.qvd"}) {
        // The three entries leave the folder in different ways: climbing with "..", an absolute
        // path, and the symbolic link. None of the files exists, so the refusal rests on the path
        // alone.
        kit.Server.DatabaseNames = {"Demo"};
        kit.Server.DatabaseFileNames = {file};
        // The exception itself is kept, not just its code, because the message must name the
        // published entry.
        auto e = testkit::CatchNative([&] { kit.Server.Start(); });
        ASSERT_TRUE(e) << file;
        EXPECT_EQ(e->NativeError(), 50720);
        EXPECT_NE(e->Message().find("Demo"), std::string::npos);
        EXPECT_FALSE(kit.Server.GetActive());
    }

    // The ".." here stays within the data folder: the path reduces to Demo.qvd, so the start
    // succeeds although "sub" was never created.
    kit.Server.DatabaseFileNames = {"sub/../Demo.qvd"};
    kit.Server.Start();
    EXPECT_EQ(kit.Server.ResolveDatabaseFileName("Demo.qvd"), (data / "Demo.qvd").string());
    // While it runs, files outside the data folder are refused.
    EXPECT_NO_THROW(CheckDatabasePath(dpoCreate, (data / "new.qvd").string(), nullptr));
    // CheckDatabasePath is given no server, so starting one puts a policy in force outside the
    // server object. The same path is accepted again once Stop() has lifted it.
    EXPECT_EQ(NativeCodeOf([&] { CheckDatabasePath(dpoCreate, kit.Dir.File("x.qvd"), nullptr); }),
              50722);
    EXPECT_EQ(NativeCodeOf([&] {
                  CheckDatabasePath(dpoBackup, (data / ".." / "x.qvd").string(), nullptr);
              }),
              50722);
    EXPECT_EQ(NativeCodeOf([&] {
                  CheckDatabasePath(dpoRestore, (data / "link" / "x.qvd").string(), nullptr);
              }),
              50722);
    kit.Server.Stop();
    EXPECT_NO_THROW(CheckDatabasePath(dpoCreate, kit.Dir.File("x.qvd"), nullptr));

    // With AllowPathsOutsideDataFolder both are allowed.
    kit.Server.AllowPathsOutsideDataFolder = true;
    // The same absolute path made the start fail in the loop above.
    kit.Server.DatabaseFileNames = {kit.Dir.File("outside/x.qvd")};
    kit.Server.Start();
    EXPECT_NO_THROW(CheckDatabasePath(dpoCreate, kit.Dir.File("x.qvd"), nullptr));
    kit.Server.Stop();
}

TEST(ServerComponentConcurrency, ClientListSessionsAndTheirErrors) {
    TServerKit kit(true);
    // Handlers are assigned before the start: the transport's threads read them.
    std::mutex lock;
    std::vector<int32_t> errors;
    kit.Server.OnError = [&](TQVLServer*, int32_t Code, int32_t, const AnsiString&) {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(Code);
    };
    kit.Server.Start();
    const TQVLClientInfo first = kit.Connect(40000);
    ASSERT_NE(first.SessionID, 0);
    EXPECT_EQ(first.Protocol, qvlUDP);
    EXPECT_EQ(first.Host, "127.0.0.1");
    EXPECT_EQ(first.Port, 40000);
    EXPECT_EQ(first.Application, "tester");
    EXPECT_EQ(first.DatabaseName, "");

    // Only the session id counts.
    TQVLClientInfo other;
    // Host differs from the connected client's and the port is left unset, so a match can only
    // come from the session id.
    other.Host = "10.1.1.1";
    other.SessionID = first.SessionID;
    EXPECT_TRUE(kit.Server.IsClientConnected(other));
    // The test keeps this session beyond Stop() to check how it behaves once its server has
    // stopped.
    auto session = kit.Server.FindSession(other);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->SessionID(), first.SessionID);
    other.SessionID = first.SessionID + 1000;
    EXPECT_FALSE(kit.Server.IsClientConnected(other));

    // A session's error reaches OnError.
    session->DoOnError(60041, -1, "x");
    EXPECT_EQ(errors, (std::vector<int32_t>{60041}));

    // Once the server stops, the session it handed out reaches neither the transport nor the
    // server.
    kit.Server.Stop();
    // The handler is still assigned, so the unchanged count shows that the session no longer
    // passes errors to the server.
    session->DoOnError(60041, -1, "y");
    EXPECT_EQ(errors.size(), 1u);
    // With the transport gone the session reports port -1, where the connected client had 40000.
    EXPECT_EQ(session->GetClientInfo().Port, -1);
    EXPECT_EQ(NativeCodeOf([&] { session->SendMessage(nullptr, 0); }), 50721);
}

} // namespace
} // namespace qvl
