// Remote database components against a started server on the loopback, over UDP and TCP: the
// start-up's hook gives them client sessions; two of them driven from one thread are separate
// server sessions; a lost answer is retried once and the command runs once; a stopped server
// closes the datasets and makes the next command raise the lost connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "net/client_side/client_test_kit.h"
#include "net/command/request_bodies.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "net/client_side/udp_relay.h"
#include "net/packet/packet_format.h"
#include "net/remote/client_session.h"
#include "net/remote/remote_client.h"
#include "dataset/datasets.h"
#include "sqlexpr/expression.h"
#include "tests/server/server_kit.h"
#include "tests/server/loopback_settings.h"
#include "tests/server/server_process.h"

namespace qvl {
namespace {

int32_t CodeOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// A server program on the loopback and remote database components on it. The server runs in
// a process of its own: in one process the component's open would hold the dataset layer's
// session lock that the server session needs to open its own database.
struct TRemoteKit {
    TRemoteKit() {
        InstallExpressionServices();
        StartDatasets();
        StartRemoteClient();
    }
    ~TRemoteKit() { StopRemoteClient(); }
    int32_t Port(TQVLClientProtocol Protocol) const {
        return Protocol == qvlTCP ? Server.TCPPort : Server.UDPPort;
    }
    // A remote database component on this server (or on Through, a relay's port).
    std::unique_ptr<TQVLDatabase> Remote(const char* Name, TQVLClientProtocol Protocol,
                                         int32_t Through = 0) {
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetLocalDatabase(false);
        auto& p = db->ConnectionParams();
        p.SetProtocol(Protocol);
        p.RemoteHost = "127.0.0.1";
        p.RemotePort = static_cast<uint32_t>(Through != 0 ? Through : Port(Protocol));
        p.LocalHost = "127.0.0.1";
        p.ServerID = testkit::TServerProcess::ServerID;
        p.DatabaseName = "DBDemos";
        testkit::UseLoopbackTestSettings(p.NetworkSettings());
        return db;
    }

    testkit::TServerProcess Server;
};

TQVLClientSession& SessionOf(TQVLDatabase& Db) {
    auto* s = dynamic_cast<TQVLClientSession*>(Db.GetHandle());
    if (s == nullptr) throw std::runtime_error("not a client session");
    return *s;
}

struct TProtocols {
    TQVLClientProtocol Client;
    const char* Name;
};
const TProtocols Both[] = {{qvlUDP, "UDP"}, {qvlTCP, "TCP"}};

TEST(RemoteDatabase, ARemoteComponentWorksThroughAClientSession) {
    for (const TProtocols& pr : Both) {
        SCOPED_TRACE(pr.Name);
        TRemoteKit r;
        ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
        auto db = r.Remote("REMOTE", pr.Client);
        db->Open();
        TQVLClientSession& s = SessionOf(*db);
        EXPECT_TRUE(s.GetConnected());
        TQVLWideStringList tables;
        db->GetTablesList(&tables);
        if (tables.Count() > 0) {
            EXPECT_TRUE(s.TableExists(tables.GetStrings(0)));
        }
        EXPECT_FALSE(s.TableExists(Utf8ToWide("no such table")));
        EXPECT_FALSE(db->GetInTransaction());
        db->StartTransaction();
        EXPECT_TRUE(db->GetInTransaction());
        db->Commit();
        EXPECT_FALSE(db->GetInTransaction());
        EXPECT_GT(s.GetFormatVersion(), 0.0);
        EXPECT_TRUE(s.GetDatabaseExists());
        // Views have no server handler: the failure comes back at once, no retry.
        EXPECT_EQ(CodeOf([&] { s.CreateView(Utf8ToWide("v"), Utf8ToWide("SELECT 1"), nullptr,
                                            false, Utf8ToWide("")); }),
                  50800);
        EXPECT_EQ(s.GetRetry(), 1);
        EXPECT_TRUE(s.GetConnected());
        db->Close();
        EXPECT_EQ(db->GetHandle(), nullptr);
    }
}

TEST(RemoteDatabase, AClosedComponentAsksItsQuestionsOverATemporaryConnection) {
    for (const TProtocols& pr : Both) {
        SCOPED_TRACE(pr.Name);
        TRemoteKit r;
        ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
        auto db = r.Remote("PROBE", pr.Client);
        EXPECT_TRUE(db->Exists());
        EXPECT_FALSE(db->IsDatabaseEncrypted());
        EXPECT_FALSE(db->GetConnected());
        db->ConnectionParams().DatabaseName = "NoSuchDatabase";
        EXPECT_FALSE(db->Exists());
        // Nobody listens: the existence question answers False and never raises.
        auto nobody = r.Remote("NOBODY", pr.Client);
        nobody->ConnectionParams().RemotePort = 1;
        nobody->ConnectionParams().NetworkSettings().ConnectRetryCount = 0;
        EXPECT_FALSE(nobody->Exists());
    }
}

TEST(RemoteDatabaseConcurrency, TwoClientSessionsFromOneThreadAreSeparateServerSessions) {
    for (const TProtocols& pr : Both) {
        SCOPED_TRACE(pr.Name);
        TRemoteKit r;
        ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
        auto first = r.Remote("FIRST", pr.Client);
        auto second = r.Remote("SECOND", pr.Client);
        first->Open();
        second->Open();
        EXPECT_NE(SessionOf(*first).SessionID(), SessionOf(*second).SessionID());
        // Each has its own transaction.
        first->StartTransaction();
        EXPECT_TRUE(first->GetInTransaction());
        EXPECT_FALSE(second->GetInTransaction());
        second->StartTransaction();
        first->Rollback();
        EXPECT_FALSE(first->GetInTransaction());
        EXPECT_TRUE(second->GetInTransaction());
        second->Commit();
        first->Close();
        second->Close();
    }
}

// Opens Table on the server through the session's exchange; the server cursor's id, or the
// failure's code as a negative number.
int32_t OpenTable(TQVLClientSession& S, const WideString& Table, bool Exclusive) {
    auto lock = S.LockExchange();
    S.BeginCommand(qvncqOpenTable);
    WriteOpenTableRequest(S.SentCommandDataStream(), {Table, Exclusive});
    S.SendCommandWithRetry(true);
    const int32_t code = CodeOf([&] { S.CheckCommandReply(qvncplOperationSucceed); });
    if (code != 0) return -code;
    const int32_t id = LoadValueFromStream<int32_t>(S.ReceivedCommandDataStream(), 10963);
    S.ReceivedCommandDataStream().SetSize(0);
    return id;
}

void CloseTable(TQVLClientSession& S, int32_t CursorID) {
    auto lock = S.LockExchange();
    S.BeginCommand(qvncqCloseTable);
    WriteCursorID(S.SentCommandDataStream(), qvncqCloseTable, CursorID);
    S.SendCommandDirect(1, 2);
    S.CheckCommandReply(qvncplOperationSucceed);
}

TEST(RemoteDatabaseConcurrency, TwoClientSessionsFromOneThreadHoldTheirOwnLocks) {
    TRemoteKit r;
    ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
    auto first = r.Remote("FIRST", qvlUDP);
    auto second = r.Remote("SECOND", qvlTCP);
    first->Open();
    second->Open();
    TQVLClientSession& a = SessionOf(*first);
    TQVLClientSession& b = SessionOf(*second);
    {
        TQVLFieldDefs fields;
        TQVLIndexDefs indexes;
        TQVLConstraintDefs constraints;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        auto lock = a.LockExchange();
        a.BeginCommand(qvncqCreateTable);
        WriteCreateTableRequest(a.SentCommandDataStream(), u"LOCKED", fields, indexes,
                                constraints);
        a.SendCommandDirect(1, 2);
        a.CheckCommandReply(qvncplOperationSucceed);
    }
    // The first session opens the table exclusively: the second cannot open it until the first
    // closes it.
    const int32_t cursor = OpenTable(a, u"LOCKED", true);
    ASSERT_GE(cursor, 0);
    EXPECT_LT(OpenTable(b, u"LOCKED", false), 0);
    CloseTable(a, cursor);
    const int32_t other = OpenTable(b, u"LOCKED", false);
    EXPECT_GE(other, 0);
    CloseTable(b, other);
    EXPECT_TRUE(a.GetConnected());
    EXPECT_TRUE(b.GetConnected());
    first->Close();
    second->Close();
}

TEST(RemoteDatabaseConcurrency, ALostAnswerIsRetriedOnceAndTheCommandRunsOnce) {
    TRemoteKit r;
    ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
    test::TUDPRelay relay(r.Server.UDPPort);
    auto db = r.Remote("RELAYED", qvlUDP, relay.Port());
    db->ConnectionParams().NetworkSettings().StartReceiveTimeOut = 1000;
    db->Open();
    TQVLClientSession& s = SessionOf(*db);
    relay.BlackHoleUntilRepeat = true;
    // A second run of StartTransaction would fail: the transaction is open already.
    db->StartTransaction();
    // The answer to the repeat comes at once, or at the server's next resend of its answer on
    // a busy machine: a retry happened, and the command ran once.
    EXPECT_GE(s.GetRetry(), 2);
    EXPECT_EQ(relay.Repeats.load(), 1);
    EXPECT_GT(relay.Dropped.load(), 0);
    EXPECT_TRUE(db->GetInTransaction());
    db->Rollback();
    db->Close();
}

TEST(RemoteDatabaseConcurrency, AnAnswerStandsForTheLostAcknowledgementOfItsCommand) {
    TRemoteKit r;
    ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
    // Every acknowledgement of a command is lost while set; the answers come through.
    std::atomic<bool> dropAcknowledgements{true};
    std::atomic<int> dropped{0};
    test::TUDPRelay relay(r.Server.UDPPort, [&](bool ToServer, const uint8_t* Packet, size_t Size) {
        if (ToServer || !dropAcknowledgements || Size <= PacketControlCodeOffset ||
            static_cast<int8_t>(Packet[PacketControlCodeOffset]) != pccCommandReceived)
            return false;
        ++dropped;
        return true;
    });
    auto db = r.Remote("UNACKNOWLEDGED", qvlUDP, relay.Port());
    // A sender that waited for the acknowledgement would fail after this.
    db->ConnectionParams().NetworkSettings().SendTimeOut = 5000;
    db->Open();
    db->StartTransaction();
    EXPECT_TRUE(db->GetInTransaction());
    // The server acknowledges a command alone only when its answer's acknowledgement is late:
    // none may have come to be dropped. The answers alone completed every exchange.
    dropAcknowledgements = false;
    db->Rollback();
    db->Close();
}

TEST(RemoteDatabaseConcurrency, AStoppedServerClosesTheDatasetsAndCommitRaisesTheLostConnection) {
    for (const TProtocols& pr : Both) {
        SCOPED_TRACE(pr.Name);
        TRemoteKit r;
        ASSERT_TRUE(r.Server.Started()) << r.Server.Err();
        auto db = r.Remote("STOPPED", pr.Client);
        std::atomic<int> before{0}, after{0};
        db->BeforeServerShutdown = [&](TQVLDatabase*) { ++before; };
        db->AfterServerShutdown = [&](TQVLDatabase*) { ++after; };
        db->Open();
        // An open table component: the shutdown closes it through its own events, before the
        // database's after-event.
        TQVLTable table(nullptr);
        table.SetDatabaseName("STOPPED");
        table.SetTableName(u"OPENED");
        table.FieldDefs().Add(u"K", ftInteger, 0, true);
        table.CreateTable();
        std::vector<std::string> events;
        table.BeforeClose = [&](TDataSet*) { events.push_back("before close"); };
        table.AfterClose = [&](TDataSet*) {
            events.push_back(after.load() == 0 ? "after close" : "after close, too late");
        };
        table.Open();
        db->StartTransaction();
        EXPECT_EQ(r.Server.Stop(), 0);
        EXPECT_EQ(r.Server.Err().find("Some threads left"), std::string::npos) << r.Server.Err();
        EXPECT_TRUE(testkit::Eventually([&] { return after.load() == 1; }));
        EXPECT_EQ(before.load(), 1);
        EXPECT_FALSE(table.Active());
        EXPECT_EQ(events, (std::vector<std::string>{"before close", "after close"}));
        EXPECT_EQ(CodeOf([&] { db->Commit(); }), ClientConnectionLostCode);
        EXPECT_FALSE(SessionOf(*db).GetConnected());
    }
}

} // namespace
} // namespace qvl
