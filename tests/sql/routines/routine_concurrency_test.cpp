// Sessions meeting in routines: eight sessions call a routine row by row while another session
// alters, drops and creates it again; each session's calls keep their own variables.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

class RoutineConcurrency : public DDLFixture {};

const char16_t* const Bodies[2] = {
    u"CREATE FUNCTION F(X: INTEGER): INTEGER;\nVAR T: INTEGER;\nBEGIN\n T := X;\n"
    u" RESULT := T * 3 + 1;\nEND;",
    u"CREATE FUNCTION F(X: INTEGER): INTEGER;\nVAR T: INTEGER;\nBEGIN\n T := X;\n"
    u" RESULT := T * 3 + 2;\nEND;"};

TEST_F(RoutineConcurrency, CallsWhileAlteredDroppedAndCreated) {
    std::u16string setup = u"CREATE TABLE c (a INT)";
    for (int i = 1; i <= 40; ++i) setup += u"; INSERT INTO c VALUES (" + Utf8ToWide(std::to_string(i)) + u")";
    ASSERT_EQ(Code(setup, true), 0) << LastMessage;
    ASSERT_EQ(Code(Bodies[0], true), 0) << LastMessage;
    // The code a query raises when F is no routine at its parse.
    ASSERT_EQ(Code(u"DROP FUNCTION F", true), 0);
    const int32_t absentCode = Code(u"SELECT a FROM c WHERE F(a) BETWEEN (a * 3 + 1) AND (a * 3 + 2)", true);
    ASSERT_NE(absentCode, 0);
    ASSERT_EQ(Code(Bodies[0], true), 0);

    constexpr int Readers = 8;
    constexpr int Rounds = 25;
    std::vector<std::unique_ptr<TQVLDatabase>> dbs;
    for (int i = 0; i <= Readers; ++i) dbs.push_back(Second(DiskName + "_" + std::to_string(i)));
    std::atomic<int> wrong{0}, ok{0};
    std::mutex codesLock;
    std::map<int32_t, int> codes;
    std::vector<int> wrongCounts;
    std::atomic<bool> stop{false};
    auto reader = [&](int Me) {
        const std::string name = DiskName + "_" + std::to_string(Me);
        const int offset = Me * 1000;
        for (int round = 0; round < Rounds; ++round) {
            try {
                // The result is copied into a temporary table of the default session, which
                // every reader shares. Each row calls F once; either body may answer.
                TQVLQuery q(nullptr);
                q.SetDatabaseName(name);
                const std::string x = "(a + " + std::to_string(offset) + ")";
                q.SetSQL(Utf8ToWide("SELECT a FROM c WHERE F" + x + " BETWEEN (" + x + " * 3 + 1) AND (" +
                                    x + " * 3 + 2)"));
                q.Open();
                int rows = 0;
                for (q.First(); !q.Eof(); q.Next()) ++rows;
                if (rows != 40) {
                    ++wrong;
                    std::lock_guard<std::mutex> lock(codesLock);
                    wrongCounts.push_back(rows);
                }
                q.Close();
                ++ok;
            } catch (const EQVLException& e) {
                std::lock_guard<std::mutex> lock(codesLock);
                ++codes[e.NativeError()];
            }
        }
    };
    auto changer = [&] {
        const std::string name = DiskName + "_" + std::to_string(Readers);
        auto run = [&](const std::u16string& Sql) {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(name);
            q.SetSQL(Sql);
            q.ExecSQL();
        };
        try {
            for (int round = 0; round < Rounds && !stop.load(); ++round) {
                run(u"ALTER FUNCTION F '" + std::u16string(Bodies[1]) + u"'");
                run(u"ALTER FUNCTION F '" + std::u16string(Bodies[0]) + u"'");
                run(u"DROP FUNCTION F");
                run(Bodies[round % 2]);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Readers; ++i) threads.emplace_back(reader, i);
    threads.emplace_back(changer);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << (wrongCounts.empty() ? -1 : wrongCounts[0]);
    EXPECT_GT(ok.load(), 0);
    // A call that finds no routine raises 12472 (12473 / 12474 while the result is planned); a
    // live cursor reports a row it cannot filter as 10026.
    for (const auto& [code, count] : codes)
        EXPECT_TRUE(code == 12472 || code == 12473 || code == 12474 || code == 10026 ||
                    code == absentCode)
            << code << " x" << count;
    // Every pin is gone: the routine can be dropped and nothing of it is left in use.
    ASSERT_EQ(Code(u"DROP FUNCTION F", true), 0) << LastMessage;
    for (auto& db : dbs) db->Close();
}

} // namespace
} // namespace qvl::ddltest
