// Remote SQL over UDP and TCP: a remote database component's queries run on the server through
// the client SQL processor. A seeded mix of statements agrees with the local engine on a copy
// and with SQLite; kept statements, live and static results and what frees them; many clients
// running prepared point selects at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "net/remote/block_result_cursor.h"
#include "net/remote/client_cursor.h"
#include "net/remote/client_sql_processor.h"
#include "net/remote/remote_client.h"
#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/server/client_engine_kit.h"
#include "tests/server/loopback_settings.h"
#include "tests/server/server_process.h"
#include "tests/sql/differential/differential.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

// A server program on the loopback (in a process of its own: the component's open holds the
// dataset layer's session lock, which an in-process server session would need too).
struct TSQLKit {
    TSQLKit() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        StartRemoteClient();
    }
    ~TSQLKit() { StopRemoteClient(); }
    testkit::TServerProcess Server;
};

// A remote database component on the kit's server.
std::unique_ptr<TQVLDatabase> RemoteDatabase(TSQLKit& Kit, uint8_t Protocol,
                                             const AnsiString& Name) {
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetLocalDatabase(false);
    auto& p = db->ConnectionParams();
    p.SetProtocol(static_cast<TQVLClientProtocol>(Protocol));
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = static_cast<uint32_t>(Protocol == qvlUDP ? Kit.Server.UDPPort
                                                            : Kit.Server.TCPPort);
    p.LocalHost = "127.0.0.1";
    p.ServerID = testkit::TServerProcess::ServerID;
    p.DatabaseName = "DBDemos";
    testkit::UseLoopbackTestSettings(p.NetworkSettings());
    db->Open();
    return db;
}

std::vector<Row> Rows(TQVLQuery& Q) {
    std::vector<Row> rows;
    TQVLVariant v;
    for (Q.First(); !Q.Eof(); Q.Next()) {
        Row r;
        for (int32_t i = 0; i < Q.FieldCount(); ++i) {
            Q.GetFieldValue(v, i, false, true);
            r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
            v.SetNull();
        }
        rows.push_back(r);
    }
    return rows;
}

class ClientSQL : public ::testing::TestWithParam<uint8_t> {};

// Table Name (K INTEGER, S VARCHAR(10)) with rows K = 1..Count, S = the name in lower case
// followed by K.
void MakeKeyedTable(TQVLQuery& Query, const std::string& Name, int32_t Count) {
    Query.SetSQL(Utf8ToWide("CREATE TABLE " + Name + " (K INTEGER, S VARCHAR(10))"));
    Query.ExecSQL();
    std::string prefix = Name;
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int32_t k = 1; k <= Count; ++k) {
        Query.SetSQL(Utf8ToWide("INSERT INTO " + Name + " (K, S) VALUES (" + std::to_string(k) +
                                ", '" + prefix + std::to_string(k) + "')"));
        Query.ExecSQL();
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientSQL, ::testing::Values(qvlUDP, qvlTCP),
                         [](const auto& Info) {
                             return std::string(Info.param == qvlUDP ? "UDP" : "TCP");
                         });

TEST_P(ClientSQL, ASeededMixAgreesWithTheLocalEngineAndSQLite) {
    TSQLKit kit;
    const AnsiString name = GetParam() == qvlUDP ? "RMIXU" : "RMIXT";
    std::unique_ptr<TQVLDatabase> db = RemoteDatabase(kit, GetParam(), name);

    difftest::Table t{"T", {{"K", "INTEGER"}, {"V", "INTEGER"}, {"S", "VARCHAR(20)"}}, {{"K"}}, {}};
    std::mt19937 random(4711);
    for (int32_t k = 1; k <= 200; ++k) {
        Row r{std::to_string(k), std::to_string(random() % 50), "s" + std::to_string(random() % 30)};
        if (k % 17 == 0) r[1] = std::nullopt;
        t.Rows.push_back(r);
    }
    difftest::Runner local(std::string(name.c_str()) + "L", kit.Server.Dir.File(""));
    local.Load(t);

    // The table made remotely, its rows inserted by one kept statement with parameters.
    TQVLQuery q(nullptr);
    q.SetDatabaseName(name);
    q.SetSQL(u"CREATE TABLE T (K INTEGER, V INTEGER, S VARCHAR(20))");
    q.ExecSQL();
    q.SetSQL(u"CREATE UNIQUE INDEX IK ON T (K)");
    q.ExecSQL();
    q.SetSQL(u"INSERT INTO T (K, V, S) VALUES (:K, :V, :S)");
    q.Prepare();
    for (const Row& r : t.Rows) {
        q.ParamByName(u"K")->SetAsInteger(std::stoi(*r[0]));
        if (r[1])
            q.ParamByName(u"V")->SetAsInteger(std::stoi(*r[1]));
        else
            q.ParamByName(u"V")->Clear();
        q.ParamByName(u"S")->SetAsString(*r[2]);
        q.ExecSQL();
        ASSERT_EQ(q.RowsAffected(), 1);
    }
    auto* processor = dynamic_cast<TQVLClientSQLProcessor*>(q.StmtHandle());
    ASSERT_NE(processor, nullptr);
    EXPECT_NE(processor->RemoteQuery(), 0); // kept by the server
    q.UnPrepare();

    const std::vector<difftest::Case> mix = {
        {"SELECT K, V, S FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT COUNT(*), SUM(V), MIN(S), MAX(S) FROM T", "", {}, "", {}},
        {"SELECT S, COUNT(*) FROM T GROUP BY S ORDER BY S", "", {0}, "", {}},
        {"SELECT K FROM T WHERE V > 25 AND S <> 's3' ORDER BY K DESC", "", {0}, "", {}},
        {"SELECT K, V FROM T WHERE V IS NULL ORDER BY K", "", {0}, "", {}},
        {"SELECT DISTINCT V FROM T WHERE K BETWEEN 20 AND 80 ORDER BY V", "", {0}, "", {}},
        {"SELECT a.K, b.K FROM T a JOIN T b ON a.V = b.K WHERE a.K < 40 ORDER BY a.K", "", {0}, "", {}},
    };
    for (const difftest::Case& c : mix) {
        SCOPED_TRACE(c.Sql);
        q.SetSQL(Utf8ToWide(c.Sql));
        q.Open();
        const std::vector<Row> remote = Rows(q);
        q.Close();
        EXPECT_EQ(difftest::Compare(remote, local.Ours(c.Sql, true), c.OrderKeys), "");
        EXPECT_EQ(difftest::Compare(remote, local.Lite(difftest::TranslateForSQLite(c.Sql)),
                                    c.OrderKeys),
                  "");
    }

    // A live result edits the base table through its server cursor.
    q.SetSQL(u"SELECT * FROM T WHERE K <= 5");
    q.SetRequestLive(true);
    q.Open();
    EXPECT_TRUE(q.CanModify());
    q.First();
    q.Edit();
    q.FieldByName(u"S")->SetAsString("edited");
    q.Post();
    q.Close();
    q.SetRequestLive(false);
    q.SetSQL(u"SELECT S FROM T WHERE K = 1");
    q.Open();
    EXPECT_EQ(Rows(q), (std::vector<Row>{{Value("edited")}}));
    q.Close();
    db->Close();
}

TEST_P(ClientSQL, KeptStatementsLiveAndStaticResultsAndWhatFreesThem) {
    TSQLKit kit;
    const AnsiString name = GetParam() == qvlUDP ? "RKEEPU" : "RKEEPT";
    std::unique_ptr<TQVLDatabase> db = RemoteDatabase(kit, GetParam(), name);
    TQVLQuery q(nullptr);
    q.SetDatabaseName(name);
    MakeKeyedTable(q, "P", 20);
    auto* session = dynamic_cast<TQVLClientSession*>(db->GetHandle());
    ASSERT_NE(session, nullptr);
    const size_t temp = testkit::TempTableCount();

    // Without parameters the server keeps nothing; a static result is a new cursor each run,
    // whose temporary table goes with it (a session without a record block makes one of every
    // static result; tests/server/client_block_result_test.cpp covers results read from it).
    {
        const int64_t cacheSize = session->GetMaxCacheSize();
        session->SetMaxCacheSize(0);
        struct TRestore {
            TQVLClientSession* S;
            int64_t Size;
            ~TRestore() { S->SetMaxCacheSize(Size); }
        } restore{session, cacheSize};
        TQVLClientSQLProcessor p(nullptr, session, false);
        p.PrepareStatement(u"SELECT * FROM P WHERE K > 15");
        for (int run = 0; run < 3; ++run) {
            std::unique_ptr<TQVLCursor> result(p.OpenQuery(nullptr));
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(p.RemoteQuery(), 0);
            EXPECT_FALSE(p.Live());
            EXPECT_TRUE(result->FReadOnly);
            EXPECT_EQ(result->GetRecordCount(), 5);
            EXPECT_EQ(testkit::TempTableCount(), temp + 1);
        }
        EXPECT_EQ(testkit::TempTableCount(), temp);
    }
    // With a parameter and a live result: the server keeps the statement and every run hands
    // out the same cursor, on the new parameter value.
    {
        TQVLClientSQLProcessor p(nullptr, session, false);
        p.FRequestLive = true;
        p.PrepareStatement(u"SELECT * FROM P WHERE K > :MIN");
        TQVLSQLParam* min = p.GetSQLParams().AddCreated();
        min->SetName(u"MIN");
        min->SetAsInteger(10);
        TQVLCursor* first = p.OpenQuery(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(p.Live());
        EXPECT_NE(p.RemoteQuery(), 0);
        EXPECT_EQ(first->GetRecordCount(), 10);
        min->SetAsInteger(17);
        TQVLCursor* second = p.OpenQuery(nullptr);
        EXPECT_EQ(second, first);
        EXPECT_EQ(second->GetRecordCount(), 3);
        // Unchanged parameters run again as they are.
        EXPECT_EQ(p.OpenQuery(nullptr), first);
        EXPECT_EQ(first->GetRecordCount(), 3);
    }
    // A live result the server does not keep belongs to the processor until its next run.
    {
        TQVLClientSQLProcessor p(nullptr, session, false);
        p.FRequestLive = true;
        p.PrepareStatement(u"SELECT * FROM P");
        for (int run = 0; run < 3; ++run) {
            TQVLCursor* live = p.OpenQuery(nullptr);
            ASSERT_NE(live, nullptr);
            EXPECT_EQ(p.RemoteQuery(), 0);
            EXPECT_EQ(live->GetRecordCount(), 20);
        }
    }
    // An empty text is refused before anything is sent; a failed first run is a first run
    // again, with its text.
    {
        TQVLClientSQLProcessor p(nullptr, session, false);
        EXPECT_EQ(testkit::CodeOfCall([&] { p.OpenQuery(nullptr); }), 11172);
        p.PrepareStatement(u"SELECT * FROM Missing");
        EXPECT_NE(testkit::CodeOfCall([&] { p.OpenQuery(nullptr); }), 0);
        EXPECT_TRUE(p.GetNeverOpened());
        p.PrepareStatement(u"SELECT COUNT(*) FROM P");
        std::unique_ptr<TQVLCursor> result = p.TakeStaticResult(p.OpenQuery(nullptr));
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(p.GetNeverOpened());
    }
    db->Close();
}

// A prepared query opened again and again reads each run as a new result, whatever the last
// run's user did with it: its rows in order and its count, after a Locate, a filter text and a
// record filter of the dataset, an ExecSQL of the same statement and a run with a text key; a
// plain run after a plain run takes its rows into the same block cursor (its definitions'
// stamp stays). Nothing is left behind.
TEST_P(ClientSQL, APreparedQueryReadsEachRunAsANewResult) {
    TSQLKit kit;
    const AnsiString name = GetParam() == qvlUDP ? "RREOPU" : "RREOPT";
    std::unique_ptr<TQVLDatabase> db = RemoteDatabase(kit, GetParam(), name);
    TQVLQuery q(nullptr);
    q.SetDatabaseName(name);
    MakeKeyedTable(q, "R", 12);
    const size_t temp = testkit::TempTableCount();
    q.SetSQL(u"SELECT K, S FROM R WHERE K <= :K");
    q.Prepare();
    const auto expected = [](int32_t From, int32_t To) {
        std::vector<Row> rows;
        for (int32_t k = From; k <= To; ++k)
            rows.push_back({Value(std::to_string(k)), Value("r" + std::to_string(k))});
        return rows;
    };
    enum TUse { uPlain, uLocate, uFilterText, uRecordFilter, uExecSQL, uTextKey };
    uint64_t lastStamp = 0;
    int reused = 0;
    const auto run = [&](int32_t Key, TUse Use) {
        SCOPED_TRACE("K " + std::to_string(Key) + " use " + std::to_string(Use));
        if (Use == uTextKey) {
            q.ParamByName(u"K")->SetAsString("not a number");
            const int32_t code = testkit::CodeOfCall([&] { q.Open(); });
            if (code != 0) {
                EXPECT_FALSE(q.Active());
                return;
            }
            q.Close();
            return;
        }
        q.ParamByName(u"K")->SetAsInteger(Key);
        if (Use == uExecSQL) q.ExecSQL();
        if (Use == uFilterText) {
            q.SetFilter(u"K > 1");
            q.SetFiltered(true);
        } else if (Use == uRecordFilter) {
            q.SetOnFilterRecord([](TDataSet* D, bool& Accept) {
                Accept = D->FieldByName(u"K")->GetAsInteger() % 2 == 0;
            });
            q.SetFiltered(true);
        }
        q.Open();
        if (auto* b = dynamic_cast<TQVLBlockResultCursor*>(q.Handle())) {
            if (b->DefinitionsStamp() == lastStamp) ++reused;
            lastStamp = b->DefinitionsStamp();
        } else {
            lastStamp = 0;
        }
        if (Use == uFilterText) {
            EXPECT_EQ(Rows(q), expected(2, Key));
        } else if (Use == uRecordFilter) {
            std::vector<Row> even;
            for (int32_t k = 2; k <= Key; k += 2)
                even.push_back({Value(std::to_string(k)), Value("r" + std::to_string(k))});
            EXPECT_EQ(Rows(q), even);
        } else {
            EXPECT_EQ(q.RecordCount(), Key);
            EXPECT_EQ(Rows(q), expected(1, Key));
        }
        if (Use == uLocate) {
            EXPECT_TRUE(q.Locate(u"S", Variant(std::u16string(u"r2")), 0));
            EXPECT_EQ(q.FieldByName(u"K")->GetAsInteger(), 2);
        }
        q.Close();
        q.SetFiltered(false);
        q.SetFilter(u"");
        q.SetOnFilterRecord(nullptr);
    };
    run(3, uPlain);
    run(3, uPlain);
    run(0, uPlain);
    run(5, uLocate);
    run(4, uPlain);
    run(6, uFilterText);
    run(6, uPlain);
    run(7, uRecordFilter);
    run(2, uPlain);
    run(8, uExecSQL);
    run(8, uPlain);
    run(0, uTextKey);
    run(9, uPlain);
    run(12, uPlain);
    EXPECT_GE(reused, 4);
    // An ExecSQL of the statement whose result goes to a temporary table (a session without a
    // record block) leaves no table behind either.
    auto* session = dynamic_cast<TQVLClientSession*>(db->GetHandle());
    ASSERT_NE(session, nullptr);
    const int64_t cacheSize = session->GetMaxCacheSize();
    session->SetMaxCacheSize(0);
    q.ParamByName(u"K")->SetAsInteger(4);
    q.ExecSQL();
    EXPECT_EQ(testkit::TempTableCount(), temp);
    session->SetMaxCacheSize(cacheSize);
    q.UnPrepare();
    EXPECT_EQ(testkit::TempTableCount(), temp);
    db->Close();
}

// Runs of each kind leave nothing behind: no temporary table of a static result, no cursor of
// a live one (the server would refuse cursors past its per-session limit, and a kept statement
// past its limit of kept queries), and the session serves on.
TEST(ClientSQLRuns, TenThousandRunsOfEachKindLeaveNothing) {
    TSQLKit kit;
    std::unique_ptr<TQVLDatabase> db = RemoteDatabase(kit, qvlTCP, "RRUNS");
    auto* session = dynamic_cast<TQVLClientSession*>(db->GetHandle());
    ASSERT_NE(session, nullptr);
    const size_t temp = testkit::TempTableCount();
    constexpr int Runs = 10000;
    const auto count = [](TQVLCursor* C) { return C != nullptr ? C->GetRecordCount() : -1; };
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        int64_t rows = 0;
        for (int run = 0; run < Runs; ++run) {
            // A new processor every run, as a query component that opens and closes.
            TQVLClientSQLProcessor p(nullptr, session, false);
            p.FRequestLive = kind > 0;
            if (kind == 2) {
                p.PrepareStatement(u"SELECT * FROM customer WHERE CustNo > :N");
                TQVLSQLParam* n = p.GetSQLParams().AddCreated();
                n->SetName(u"N");
                n->SetAsInteger(0);
            } else {
                p.PrepareStatement(u"SELECT * FROM customer");
            }
            TQVLCursor* result = p.OpenQuery(nullptr);
            rows += count(result);
            if (kind == 0) p.TakeStaticResult(result); // freed here, whoever held it
        }
        EXPECT_GT(rows, int64_t(Runs));
        EXPECT_EQ(testkit::TempTableCount(), temp);
    }
    db->Close();
}

TEST(ClientSQLConcurrency, ThirtyTwoClientsRunPreparedPointSelectsAtOnce) {
    TSQLKit kit;
    // A table with a unique index, as a point select by key reads it.
    constexpr int32_t Keys = 300;
    {
        std::unique_ptr<TQVLDatabase> db = RemoteDatabase(kit, qvlTCP, "RPOINTMAKE");
        TQVLQuery q(nullptr);
        q.SetDatabaseName("RPOINTMAKE");
        q.SetSQL(u"CREATE TABLE PT (K INTEGER, V INTEGER, S VARCHAR(20))");
        q.ExecSQL();
        q.SetSQL(u"CREATE UNIQUE INDEX PTK ON PT (K)");
        q.ExecSQL();
        for (int32_t k = 1; k <= Keys; ++k) {
            q.SetSQL(Utf8ToWide("INSERT INTO PT (K, V, S) VALUES (" + std::to_string(k) + ", " +
                                std::to_string(k % 7) + ", 'row " + std::to_string(k) + "')"));
            q.ExecSQL();
        }
        db->Close();
    }
    // Every client its own session, half of them over TCP; each runs its statement with a new
    // key every time and checks the one row it gets. A client stops at its deadline, so a stall
    // fails the test instead of hanging it; the deadline is generous (a thread checker on a
    // loaded machine runs it for minutes), within the test runner's time-out.
    constexpr int Clients = 32;
    constexpr int Runs = 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(420);
    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int c = 0; c < Clients; ++c)
        workers.emplace_back([&, c] {
            const AnsiString name = "RPOINT" + std::to_string(c);
            try {
                std::unique_ptr<TQVLDatabase> db =
                    RemoteDatabase(kit, c % 2 == 0 ? qvlUDP : qvlTCP, name);
                TQVLQuery q(nullptr);
                q.SetDatabaseName(name);
                q.SetSQL(u"SELECT K, S FROM PT WHERE K = :K");
                q.Prepare();
                std::mt19937 random(static_cast<uint32_t>(c) + 1);
                for (int run = 0; run < Runs; ++run) {
                    if (std::chrono::steady_clock::now() > deadline)
                        throw std::runtime_error("deadline passed at run " + std::to_string(run));
                    const int32_t key = static_cast<int32_t>(random() % Keys) + 1;
                    q.ParamByName(u"K")->SetAsInteger(key);
                    q.Open();
                    const int32_t got = q.FieldByName(u"K")->GetAsInteger();
                    const int32_t count = q.RecordCount();
                    const std::string text = q.FieldByName(u"S")->GetAsString();
                    q.Close();
                    if (got != key || count != 1 || text != "row " + std::to_string(key))
                        throw std::runtime_error("key " + std::to_string(key) + " gave " +
                                                 std::to_string(got) + " in " +
                                                 std::to_string(count) + " rows");
                }
                q.UnPrepare();
                db->Close();
                ++done;
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> guard(lock);
                failures.push_back(name + ": " + e.what());
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(done.load(), Clients);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

} // namespace
} // namespace qvl
