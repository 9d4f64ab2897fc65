// Server sessions over the loopback: a raw command client (the client transport, the request
// bodies written by hand) from two addresses against a started server, each client on a thread
// of its own; and two sessions of one server working on one database at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/memory_stream.h"
#include "core/wide_string_list.h"
#include "net/client_side/client_test_kit.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "tests/server/server_kit.h"
#include "tests/server/session_kit.h"

namespace qvl {
namespace {

using testkit::TReply;

// One client session on the loopback and its commands.
struct TRawClient {
    // LocalHost goes into the parameters before Connect, because it decides the address under
    // which the server counts this client's password failures.
    TRawClient(TQVLClientConnectionManager& Manager, int32_t Port, int32_t ServerID,
               const std::string& LocalHost)
        : M(Manager), Session(test::MakeClient(Port, ServerID)) {
        Session->FConnectParams.LocalHost = LocalHost;
        M.Connect(Session, false, false);
    }
    // An exception that left this destructor would end the whole test process, so a failed
    // disconnect is dropped.
    ~TRawClient() {
        try {
            M.Disconnect(Session, false);
        } catch (...) {
        }
    }
    // Sends one command and blocks for one answer, so it does not suit a request that gets no
    // reply, such as qvncqSetCaseInsensitive. On the way out byte 0 is the request code, byte 1
    // stays 0 and the body starts at offset 2; the answer has the request, the reply kind and then
    // the data.
    TReply Run(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body = {}) {
        TQVLMemoryStream body;
        if (Body) Body(body);
        std::vector<uint8_t> command(2 + static_cast<size_t>(body.GetSize()));
        command[0] = Request;
        // An empty body may have no memory at all, and memcpy must not be given a null pointer
        // even for 0 bytes.
        if (body.GetSize() > 0)
            std::memcpy(command.data() + 2, body.GetMemory(), static_cast<size_t>(body.GetSize()));
        M.SendBuffer(Session, command, pccCommand);
        const std::vector<uint8_t> answer = M.ReceiveBuffer(Session);
        TReply r;
        // A shorter answer leaves r as constructed instead of reading past the end of the buffer.
        if (answer.size() >= 2) {
            r.Request = answer[0];
            r.Reply = answer[1];
            r.Data.assign(answer.begin() + 2, answer.end());
        }
        return r;
    }
    TReply Connect(const AnsiString& Name, const std::string& Password) {
        return Run(qvncqConnectDatabase, [&](TQVLMemoryStream& S) {
            TQVLConnectDatabaseRequest r;
            r.DatabaseName = Name;
            if (!Password.empty()) r.CryptoParams = testkit::TSessionServer::Password(Password);
            WriteConnectDatabaseRequest(S, r);
        });
    }
    // Held by reference, so the manager must outlive the client. In the test below it is declared
    // before both clients and therefore destroyed after them.
    TQVLClientConnectionManager& M;
    std::shared_ptr<test::TClientSession> Session;
};

TEST(ServerSessionConcurrency, LoopbackClientsFromTwoAddressesAndThePasswordLimit) {
    InstallExpressionServices();
    StartDatasets();
    testkit::TServerKit kit;
    std::filesystem::create_directories(kit.Dir.File("data"));
    testkit::TSessionServer::Make(kit.Dir.File("data/DBDemos.qvd"), "secret");
    kit.Server.OpenDatabasesInExclusiveMode = false;
    // Time stands still until the test advances it, so the back-off cannot run out during the
    // threaded part, however slow the machine is.
    TQVLManualTransportClock passwordClock(100);
    kit.Server.PasswordClock = &passwordClock;
    kit.Server.PasswordFailureLimit = 2;
    kit.Server.Start();
    const int32_t port = kit.Server.GetLocalPort();

    TQVLClientConnectionManager client;
    TRawClient first(client, port, testkit::TServerKit::ServerID, "127.0.0.1");
    TRawClient second(client, port, testkit::TServerKit::ServerID, "127.0.0.2");
    // With a limit of 2 the third guess is still answered as a wrong password, but it starts the
    // back-off. The fourth attempt is then refused although its password is right.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first.Connect("DBDemos", "guess").Code(), 60003);
    const TReply refused = first.Connect("DBDemos", "secret");
    EXPECT_EQ(refused.Request, qvncqConnectDatabase);
    EXPECT_EQ(refused.Code(), 50807);

    // Both clients work at once on their own threads: the second connects and lists its
    // tables while the first keeps being refused.
    std::atomic<int> listed{0}, refusals{0};
    // The thread uses its own client and the atomic counter and makes no test assertions. If its
    // connect fails, listed stays 0 and the check after the join reports it.
    std::thread other([&] {
        if (second.Connect("DBDemos", "secret").Reply != qvncplOperationSucceed) return;
        for (int i = 0; i < 20; ++i)
            if (second.Run(qvncqGetTablesList).Reply == qvncplOperationSucceed) ++listed;
    });
    for (int i = 0; i < 20; ++i)
        if (first.Run(qvncqIsCryptoParamsValid, [](TQVLMemoryStream& S) {
                WriteCryptoParamsValidRequest(
                    S, {"DBDemos", testkit::TSessionServer::Password("secret")});
            }).Code() == 50807)
            ++refusals;
    // The join comes before the counters are read and before the captured locals can go out of
    // scope.
    other.join();
    EXPECT_EQ(listed.load(), 20);
    EXPECT_EQ(refusals.load(), 20);

    // The back-off began at 100, and 1101 lies past its end. The 21 refused attempts in between
    // have not lengthened it.
    passwordClock.Advance(1001);
    EXPECT_EQ(first.Connect("DBDemos", "secret").Reply, qvncplOperationSucceed);
    EXPECT_EQ(first.Run(qvncqIsInTransaction).Reply, qvncplNo);
    // A request without a handler is answered at once.
    EXPECT_EQ(first.Run(qvncqCreateView).Code(), 50800);
    TQVLClientInfoArray clients;
    kit.Server.GetClients(clients);
    ASSERT_EQ(clients.size(), 2u);
    // Both clients connected to DBDemos, so this holds whichever of them is listed first.
    EXPECT_EQ(clients[0].DatabaseName, "DBDemos");
}

TEST(ServerSessionConcurrency, TwoSessionsWorkOnOneDatabaseAtOnce) {
    testkit::TSessionServer s;
    s.Server.OpenDatabasesInExclusiveMode = true;
    std::vector<int32_t> errors;
    std::mutex lock;
    // Either worker's session may raise an error on its own thread, hence the lock around the
    // vector.
    s.Server.OnError = [&](TQVLServer*, int32_t Code, int32_t, const AnsiString&) {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(Code);
    };
    std::atomic<int> failures{0};
    const auto work = [&](int Id) {
        testkit::TCapturingSession session(s.Server);
        if (session.Connect("Sales").Reply != qvncplOperationSucceed) {
            ++failures;
            return;
        }
        for (int i = 0; i < 10; ++i) {
            // Worker 1 makes T100 to T109 and worker 2 makes T200 to T209, so the names never
            // collide and a failure means interference between the sessions.
            const WideString name = u"T" + Utf8ToWide(std::to_string(Id * 100 + i));
            TQVLFieldDefs fields;
            TQVLFieldDef* k = fields.AddCreated();
            k->SetName(u"K");
            k->SetFieldDefDataType(aftInteger, 0);
            TQVLIndexDefs indexes;
            TQVLConstraintDefs constraints;
            if (session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
                    WriteCreateTableRequest(S, name, fields, indexes, constraints);
                }).Reply != qvncplOperationSucceed)
                ++failures;
            if (session.One(qvncqStartTransaction).Reply != qvncplOperationSucceed) ++failures;
            if (session.One(qvncqCommit, [](TQVLMemoryStream& S) {
                    WriteCommitRequest(S, false);
                }).Reply != qvncplOperationSucceed)
                ++failures;
            if (session.One(qvncqGetTablesList).Reply != qvncplOperationSucceed) ++failures;
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Read without the lock, which is fine here because both workers have been joined.
    EXPECT_TRUE(errors.empty());
    // A session opened after the workers' sessions are gone must find 10 + 10 tables.
    testkit::TCapturingSession check(s.Server);
    ASSERT_EQ(check.Connect("Sales").Reply, qvncplOperationSucceed);
    TQVLWideStringList names;
    ReadTablesListReply(*check.One(qvncqGetTablesList).Stream(), names);
    EXPECT_EQ(names.Count(), 20);
}

} // namespace
} // namespace qvl
