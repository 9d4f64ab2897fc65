// Bounds a client cannot break: the statement time limit, the size of a read-only result, the
// server's memory bound, deep nesting refused before it is built, a session's running statement
// cancelled when the session ends, and the server program stopped by SIGTERM while a statement
// runs. After each, the server goes on answering other clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/qvl_exception.h"
#include "engines/local/local_session.h"
#include "platform/unicode.h"
#include "tests/server/scenario_raw_client.h"
#include "tests/server/server_kit.h"
#include "tests/server/server_process.h"
#include "tests/server/sql_kit.h"

namespace qvl {
namespace {

using testkit::ExecSQL;
using testkit::TCapturingSession;
using testkit::TExecResult;
using testkit::TSessionServer;

// Calls itself twice per level: 2^60 calls, never ending on its own.
constexpr const char16_t* Runaway =
    u"CREATE FUNCTION Runaway(N: INTEGER): INTEGER;\nBEGIN\n"
    u" IF N <= 0 THEN RESULT := 1 ELSE RESULT := Runaway(N - 1) + Runaway(N - 1);\nEND;";
constexpr const char16_t* RunawayCall = u"SELECT Runaway(60) FROM N WHERE K = 1";
// 30^5 rows: minutes of work without a limit.
constexpr const char16_t* LongJoin = u"SELECT COUNT(*) FROM N A1, N A2, N A3, N A4, N A5";

struct ServerBounds : ::testing::Test {
    TSessionServer S;
    std::unique_ptr<TCapturingSession> A, B;

    void SetUp() override {
        A = std::make_unique<TCapturingSession>(S.Server);
        B = std::make_unique<TCapturingSession>(S.Server);
        ASSERT_EQ(A->Connect("Sales").Reply, qvncplOperationSucceed);
        ASSERT_EQ(B->Connect("Sales").Reply, qvncplOperationSucceed);
        ASSERT_EQ(ExecSQL(*A, u"CREATE TABLE N (K INTEGER PRIMARY KEY)").Reply.Code(), 0);
        for (int32_t k = 1; k <= 30; ++k)
            ASSERT_EQ(ExecSQL(*A, u"INSERT INTO N (K) VALUES (" +
                                      Utf8ToWide(std::to_string(k)) + u")")
                          .Reply.Code(),
                      0);
        A->Handle()->CreateStoredFunction(Runaway);
    }
    TQVLServerLimits& Limits() { return S.Server.ConnectionParams().NetworkSettings().Limits; }
    // Another client is served: a count of the table.
    void ExpectServed(TCapturingSession& Session) {
        const TExecResult r = ExecSQL(Session, u"SELECT COUNT(*) FROM N");
        ASSERT_EQ(r.Reply.Code(), 0);
        ASSERT_EQ(r.Rows.size(), 1u);
        EXPECT_EQ(r.Rows[0][0], testkit::TValue("30"));
    }
};

TEST_F(ServerBounds, EachBoundRefusesWithItsCodeAndTheServerGoesOn) {
    const struct {
        const char* Name;
        std::function<void(TQVLServerLimits&)> Set;
        const char16_t* SQL;
        int32_t Code;
    } cases[] = {
        {"time limit, long join", [](TQVLServerLimits& L) { L.MaxStatementTime = 200; }, LongJoin,
         50656},
        {"time limit, runaway routine", [](TQVLServerLimits& L) { L.MaxStatementTime = 200; },
         RunawayCall, 50656},
        {"result size", [](TQVLServerLimits& L) { L.MaxResultSize = 4096; },
         u"SELECT A1.K, A2.K FROM N A1, N A2", 50874},
        {"server memory", [](TQVLServerLimits& L) { L.MaxServerMemoryMiB = 1; },
         u"SELECT K FROM N", 50875},
    };
    const TQVLServerLimits defaults = Limits();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Set(Limits());
        const TExecResult r = ExecSQL(*A, c.SQL);
        EXPECT_EQ(r.Reply.Code(), c.Code);
        Limits() = defaults;
        ExpectServed(*B);
        ExpectServed(*A); // the refused session goes on too
    }
    // Within the bounds the same statements answer.
    Limits().MaxResultSize = 1024 * 1024;
    EXPECT_EQ(ExecSQL(*A, u"SELECT A1.K, A2.K FROM N A1, N A2").Rows.size(), 900u);
}

TEST_F(ServerBounds, DeepNestingIsRefusedBeforeItIsBuilt) {
    // 40,000 nested FROM sub-queries: refused with the nesting code, the text read once.
    std::u16string sql = u"SELECT K FROM N";
    std::u16string open, close;
    for (int32_t i = 0; i < 40000; ++i) {
        open += u"SELECT * FROM (";
        close += u")";
    }
    const TExecResult r = ExecSQL(*A, open + sql + close);
    ASSERT_NE(r.Reply.Code(), 0);
    TQVLMemoryStream s;
    s.WriteBuffer(r.Reply.Data.data(), static_cast<int32_t>(r.Reply.Data.size()));
    s.SetPosition(0);
    EXPECT_NE(WideToUtf8(ReadFailureReply(s).Message).find("nested too deeply"), std::string::npos);
    ExpectServed(*B);
    // A few levels run as before.
    EXPECT_EQ(ExecSQL(*A, u"SELECT * FROM (SELECT * FROM (SELECT K FROM N))").Rows.size(), 30u);
}

class ServerBoundsConcurrency : public ServerBounds {};

TEST_F(ServerBoundsConcurrency, EndingASessionCancelsItsRunningStatement) {
    for (const char16_t* sql : {RunawayCall, LongJoin}) {
        SCOPED_TRACE(WideToUtf8(sql));
        std::atomic<bool> started{false};
        S.Server.BeforeExecuteSQL = [&](TQVLQuery*, TQVLClientInfo, TQVLDatabase*, bool&) {
            started.store(true);
        };
        auto running = std::make_unique<TCapturingSession>(S.Server);
        ASSERT_EQ(running->Connect("Sales").Reply, qvncplOperationSucceed);
        TExecResult r;
        std::thread statement([&] { r = ExecSQL(*running, sql); });
        ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }, 60000));
        S.Server.BeforeExecuteSQL = nullptr;
        // Another client is served while the statement runs.
        ExpectServed(*B);
        running->Ending(); // its client left
        statement.join();
        EXPECT_EQ(r.Reply.Code(), 50655);
        // The ended session takes no new statement.
        EXPECT_EQ(ExecSQL(*running, u"SELECT K FROM N").Reply.Code(), 50655);
    }
}

// The program stopped by SIGTERM while a client's statement runs: exit code 0 every time.
// QVL_SIGTERM_ROUNDS sets the number of rounds (2 by default).
TEST(ServerProgramStopConcurrency, SigtermDuringALongStatementExitsZero) {
    int rounds = 2;
    if (const char* text = std::getenv("QVL_SIGTERM_ROUNDS")) rounds = std::max(1, std::atoi(text));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        testkit::TServerProcess server;
        ASSERT_TRUE(server.Started()) << server.Err();
        std::atomic<bool> sent{false};
        std::thread client([&] {
            try {
                scenario::TRawScenarioClient c(testkit::TServerProcess::ServerID, server.TCPPort,
                                               true, 800 + round, "DBDemos");
                c.Execute("CREATE TABLE N (K INTEGER PRIMARY KEY)");
                for (int32_t k = 1; k <= 30; ++k)
                    c.Execute("INSERT INTO N (K) VALUES (" + std::to_string(k) + ")");
                sent.store(true);
                c.Execute(WideToUtf8(LongJoin));
            } catch (...) {
                sent.store(true);
            }
        });
        ASSERT_TRUE(testkit::Eventually([&] { return sent.load(); }, 60000));
        // The statement has reached the server once the server has worked on it a while: its
        // CPU time grows (bounded wait).
        const auto cpu = [&] {
            std::ifstream stat("/proc/" + std::to_string(server.Pid()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const size_t close = text.rfind(')');
            if (close == std::string::npos) return 0L;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            long ticks = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15) ticks += std::atol(field.c_str());
            return ticks;
        };
        const long before = cpu();
        testkit::Eventually([&] { return cpu() >= before + 20; }, 20000);
        EXPECT_EQ(server.Stop(), 0) << server.Err();
        client.join();
    }
}

} // namespace
} // namespace qvl
