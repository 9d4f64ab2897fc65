#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "dataset/framework/params.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// Two engine sessions on one disk database file, each through a database component of its own.
class DMLConcurrency : public DDLFixture {
protected:
    std::unique_ptr<TQVLDatabase> Second(const std::string& Name) {
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
        db->Open();
        return db;
    }
};

// Both sessions run kept, parameterised UPDATE, INSERT and DELETE statements on one table at
// once: every change of both lands, and each statement run holds nothing afterwards.
TEST_F(DMLConcurrency, TwoSessionsChangeOneTable) {
    ASSERT_EQ(Code(u"CREATE TABLE c (k INT, n INT); CREATE UNIQUE INDEX ck ON c (k); "
                   u"INSERT INTO c VALUES (0, 0); INSERT INTO c VALUES (1, 0)",
                   true),
              0)
        << LastMessage;
    const std::string names[2] = {DiskName + "_A", DiskName + "_B"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {Second(names[0]), Second(names[1])};
    std::atomic<int32_t> failures{0};
    constexpr int32_t Rounds = 50;
    auto work = [&](int32_t Me) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(names[Me]);
            q.SetSQL(u"UPDATE c SET n = n + 1 WHERE k = :k; INSERT INTO c VALUES (:nk, :k); "
                     u"DELETE FROM c WHERE k = :nk");
            q.Prepare();
            for (int32_t i = 0; i < Rounds; ++i) {
                q.ParamByName(u"k")->SetAsInteger(Me);
                q.ParamByName(u"nk")->SetAsInteger(100 + Me * 1000 + i);
                q.ExecSQL();
                if (q.RowsAffected() != 3) ++failures;
            }
            q.UnPrepare();
        } catch (const std::exception&) {
            ++failures;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    TQVLQuery q(nullptr);
    q.SetDatabaseName(DiskName);
    q.SetSQL(u"SELECT k, n FROM c ORDER BY k");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    for (q.First(); !q.Eof(); q.Next()) EXPECT_EQ(q.Fields(1)->GetAsInteger(), Rounds);
    q.Close();
    // A statement kept by a prepared script holds no table between its runs: another session
    // drops the table.
    TQVLQuery kept(nullptr);
    kept.SetDatabaseName(names[0]);
    kept.SetSQL(u"UPDATE c SET n = :v WHERE k = 0; DELETE FROM c WHERE k = :v");
    kept.Prepare();
    kept.ParamByName(u"v")->SetAsInteger(7);
    kept.ExecSQL();
    EXPECT_EQ(Code(u"DROP TABLE c", true), 0) << LastMessage;
    kept.UnPrepare();
    for (auto& db : dbs) db->Close();
}

} // namespace
} // namespace qvl::ddltest
