// Read-only SELECTs whose results are temporary tables, run by several sessions on threads at
// once against a memory and a disk database: every session's result tables live in the
// temporary database of the dataset session they share, which the sessions make, use and free
// while the others do the same. SQLite is the oracle of every answer.
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/session.h"
#include "storage/session/cursor.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

struct Statement {
    std::string Sql;
    std::vector<size_t> OrderKeys;
};

// Joins, grouping, ordering and DISTINCT: each one copies its rows into a result table.
const Statement Statements[] = {
    {"SELECT T.K, U.N FROM T JOIN U ON T.G = U.K", {}},
    {"SELECT G, COUNT(*), SUM(K) FROM T GROUP BY G", {}},
    {"SELECT K, S FROM T ORDER BY S DESC, K", {1, 0}},
    {"SELECT U.N, COUNT(*) FROM T JOIN U ON T.G = U.K GROUP BY U.N ORDER BY U.N", {0}},
    {"SELECT DISTINCT G FROM T", {}},
};

class SQLTemporaryResultConcurrency : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("TMPRC");
        difftest::Table t{"T", {{"K", "INTEGER"}, {"G", "INTEGER"}, {"S", "VARCHAR(20)"}}, {}, {}};
        for (int i = 0; i < 60; ++i)
            t.Rows.push_back({Value(std::to_string(i)), Value(std::to_string(i % 7)),
                              Value("s" + std::to_string((i * 37) % 23))});
        R->Load(t);
        difftest::Table u{"U", {{"K", "INTEGER"}, {"N", "VARCHAR(10)"}}, {}, {}};
        for (int i = 0; i < 5; ++i)
            u.Rows.push_back({Value(std::to_string(i)), Value("n" + std::to_string(4 - i))});
        R->Load(u);
    }
    // The rows of Sql on the named database; whether the result was a temporary table.
    static std::vector<Row> Rows(const std::string& Sql, const AnsiString& Database, bool InMemory,
                                 bool* Temporary = nullptr) {
        TQVLQuery q(nullptr);
        q.SetInMemory(InMemory);
        q.SetDatabaseName(Database);
        q.SetSQL(Utf8ToWide(Sql));
        q.Open();
        if (Temporary != nullptr) *Temporary = q.Handle() != nullptr && q.Handle()->IsTemporaryTable();
        std::vector<Row> rows;
        TQVLVariant v;
        for (q.First(); !q.Eof(); q.Next()) {
            Row r;
            for (int32_t i = 0; i < q.FieldCount(); ++i) {
                q.GetFieldValue(v, i, false, true);
                r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
                v.SetNull();
            }
            rows.push_back(r);
        }
        q.Close();
        return rows;
    }
};

TEST_F(SQLTemporaryResultConcurrency, SessionsReadThroughResultTablesAtOnce) {
    std::vector<std::vector<Row>> expected;
    for (const Statement& s : Statements) {
        expected.push_back(R->Lite(s.Sql));
        ASSERT_FALSE(expected.back().empty()) << s.Sql;
        // The premise: alone, each statement answers right through a temporary table.
        for (bool disk : {false, true}) {
            bool temporary = false;
            const auto rows = Rows(s.Sql, disk ? R->DiskName() : R->MemoryName(), !disk, &temporary);
            EXPECT_TRUE(temporary) << s.Sql;
            EXPECT_EQ(difftest::Compare(rows, expected.back(), s.OrderKeys), "") << s.Sql;
        }
    }

    // Three sessions share the memory database's component; three disk sessions have each a
    // component of their own on the one file.
    constexpr int MemoryReaders = 3, DiskReaders = 3, Rounds = 20;
    std::vector<std::unique_ptr<TQVLDatabase>> disks;
    for (int i = 0; i < DiskReaders; ++i) disks.push_back(DiskSession(R->DiskName() + "_" + std::to_string(i)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::atomic<int> answered{0};
    std::mutex faultsLock;
    std::map<std::string, int> faults; // what went wrong, and how often
    auto reader = [&](int Me) {
        const bool memory = Me < MemoryReaders;
        const AnsiString name =
            memory ? R->MemoryName() : R->DiskName() + "_" + std::to_string(Me - MemoryReaders);
        for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < deadline; ++round) {
            const size_t k = static_cast<size_t>(Me + round) % std::size(Statements);
            std::string fault;
            try {
                const auto rows = Rows(Statements[k].Sql, name, memory);
                fault = difftest::Compare(rows, expected[k], Statements[k].OrderKeys);
                if (!fault.empty()) fault = Statements[k].Sql + ": " + fault;
            } catch (const EQVLException& e) {
                fault = Statements[k].Sql + ": " + std::to_string(e.NativeError()) + " " + e.what();
            }
            if (fault.empty()) {
                ++answered;
                continue;
            }
            std::lock_guard<std::mutex> lock(faultsLock);
            ++faults[fault];
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < MemoryReaders + DiskReaders; ++i) threads.emplace_back(reader, i);
    for (std::thread& t : threads) t.join();
    for (const auto& [fault, count] : faults) ADD_FAILURE() << count << " x " << fault;
    EXPECT_EQ(answered.load(), (MemoryReaders + DiskReaders) * Rounds);
    disks.clear();
    // The temporary database went with the last statement that used it.
    TQVLSession* session = GetDefaultSession();
    for (int32_t i = 0; i < session->DatabaseCount(); ++i)
        EXPECT_FALSE(session->GetDatabase(i)->GetTemporary()) << session->GetDatabase(i)->GetDatabaseName();
}

} // namespace
} // namespace qvl
