// Sub-queries of two sessions meeting a writer on one disk database: each correlated sub-query
// locks its table once per outer row while another session appends to that table.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"

namespace qvl {
namespace {

using difftest::Value;

class SQLSubQueryConcurrency : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("SUBQC");
        difftest::Table t{"T", {{"K", "INTEGER"}}, {}, {}};
        for (int i = 0; i < 40; ++i) t.Rows.push_back({Value(std::to_string(i % 10))});
        R->Load(t);
        difftest::Table u{"U", {{"K", "INTEGER"}}, {{"K"}}, {{Value("1")}, {Value("3")}, {Value("5")}}};
        R->Load(u);
    }
};

TEST_F(SQLSubQueryConcurrency, ReadersOfTwoSessionsMeetAWriter) {
    const std::string names[3] = {R->DiskName() + "_A", R->DiskName() + "_B",
                                  R->DiskName() + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[3] = {DiskSession(names[0]), DiskSession(names[1]),
                                            DiskSession(names[2])};
    std::atomic<int32_t> wrong{0}, failures{0}, written{0};
    // The writer's keys lie above every key of T, so the readers' answers never change.
    auto reader = [&](int32_t Me) {
        for (int32_t round = 0; round < 15; ++round) {
            try {
                // The results are copied into temporary tables of the session both readers
                // share.
                TQVLQuery q(nullptr);
                q.SetDatabaseName(names[Me]);
                q.SetSQL(round % 2 == 0
                             ? u"SELECT K FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.K)"
                             : u"SELECT K FROM T WHERE K NOT IN (SELECT K FROM U)");
                q.Open();
                int32_t rows = 0;
                for (q.First(); !q.Eof(); q.Next()) ++rows;
                if (rows != (round % 2 == 0 ? 12 : 28)) ++wrong;
            } catch (const EQVLException&) {
                ++failures;
            }
        }
    };
    auto writer = [&] {
        for (int32_t i = 0; i < 30; ++i) {
            try {
                TQVLTable u(nullptr);
                u.SetDatabaseName(names[2]);
                u.SetTableName(u"U");
                u.Open();
                u.Append();
                u.Fields(0)->SetAsInteger(100 + i);
                u.Post();
                ++written;
            } catch (const EQVLException&) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader, 0);
    threads.emplace_back(reader, 1);
    threads.emplace_back(writer);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(written.load(), 30);
}

} // namespace
} // namespace qvl
