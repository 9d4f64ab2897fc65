// Index ranges read by two sessions while a third moves keys into and out of the ranges: each
// writer transaction swaps the keys of two rows, so every range keeps its row count and key sum
// whenever the swaps are whole. Readers inside transactions see every swap whole or not at all;
// a filtered cursor that outlives another session's change shows it once refreshed.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/params.h"

namespace qvl {
namespace {

using difftest::Value;

constexpr int32_t Rows = 400;

class IndexRangeConcurrency : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("IXRC");
        difftest::Table t{"T", {{"K", "INTEGER"}, {"R", "INTEGER"}}, {{"K"}}, {}};
        for (int i = 0; i < Rows; ++i)
            t.Rows.push_back({Value(std::to_string(i)), Value(std::to_string(i))});
        R->Load(t);
    }
};

// The count and key sum of the rows of the range [Lo, Hi) through Q, a live query prepared
// with :lo and :hi (live: the statement makes no temporary table).
std::pair<int64_t, int64_t> CountAndSum(TQVLQuery& Q, int32_t Lo, int32_t Hi) {
    Q.ParamByName(u"lo")->SetAsInteger(Lo);
    Q.ParamByName(u"hi")->SetAsInteger(Hi);
    Q.Open();
    std::pair<int64_t, int64_t> r{0, 0};
    for (Q.First(); !Q.Eof(); Q.Next()) {
        ++r.first;
        r.second += Q.Fields(0)->GetAsInteger();
    }
    Q.Close();
    return r;
}

// What [Lo, Lo + Width) holds whenever every swap is whole: every key once.
std::pair<int64_t, int64_t> WholeRange(int32_t Lo, int32_t Width) {
    const int64_t n = Width;
    return {n, n * Lo + n * (n - 1) / 2};
}

// Runs Sql on the session of the database component Name.
void RunSQL(const std::string& Name, const char16_t* Sql) {
    TQVLQuery q(nullptr);
    q.SetDatabaseName(Name);
    q.SetSQL(Sql);
    q.ExecSQL();
}

// A transaction refused a table lock (another session's transaction held the table past the
// lock wait) or its commit: the session rolls back and goes on. A row fetch whose lock was
// refused is refused as the lock, never as a record that could not be read.
bool IsLockRefusal(const EQVLException& E) {
    const std::string text = E.what();
    return text.find("cannot lock table") != std::string::npos ||
           text.find("Commit operation failed") != std::string::npos;
}

// Two readers read ranges in transactions of their own while a writer swaps keys in and out of
// the ranges, each swap one UPDATE in a transaction of its own: every read, during the writer's
// run and after it, sees each swap whole or not at all.
TEST_F(IndexRangeConcurrency, RangesBalanceWhileTransactionsSwapKeys) {
    const std::string names[3] = {R->DiskName() + "_A", R->DiskName() + "_B",
                                  R->DiskName() + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[3] = {DiskSession(names[0]), DiskSession(names[1]),
                                            DiskSession(names[2])};
    std::atomic<int32_t> wrong{0}, failures{0}, refusals{0}, swaps{0}, reads{0};
    std::atomic<bool> done{false};
    std::mutex failureLock;
    std::string firstFailure;
    auto fail = [&](const std::string& Who, const std::exception& E) {
        ++failures;
        std::lock_guard<std::mutex> guard(failureLock);
        if (firstFailure.empty()) firstFailure = Who + ": " + E.what();
    };
    auto reader = [&](int32_t Me) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(names[Me]);
            q.SetRequestLive(true);
            q.SetSQL(u"SELECT K FROM T WHERE K >= :lo AND K < :hi");
            q.Prepare();
            // Bounded in rounds; each reads a narrow and a wide range. The last rounds come
            // after the writer is done.
            int32_t after = 0;
            for (int32_t round = 0; round < 5000 && after < 12; ++round) {
                if (done.load()) ++after;
                const int32_t lo = (round * 37 + Me * 101) % (Rows - 120);
                try {
                    RunSQL(names[Me], u"START TRANSACTION");
                    for (const int32_t width : {8, 110}) {
                        if (CountAndSum(q, lo, lo + width) != WholeRange(lo, width)) ++wrong;
                        ++reads;
                    }
                    RunSQL(names[Me], u"COMMIT");
                } catch (const EQVLException& e) {
                    if (!IsLockRefusal(e)) throw;
                    ++refusals;
                    if (q.Active()) q.Close();
                    RunSQL(names[Me], u"ROLLBACK");
                }
            }
            q.UnPrepare();
        } catch (const std::exception& e) {
            fail("reader", e);
        }
    };
    auto writer = [&] {
        std::vector<int32_t> keyOf(Rows);
        for (int32_t i = 0; i < Rows; ++i) keyOf[static_cast<size_t>(i)] = i;
        std::mt19937 random(5);
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(names[2]);
            // K + K' - K swaps the keys of the two rows in one statement.
            q.SetSQL(u"UPDATE T SET K = :s - K WHERE R = :a OR R = :b");
            q.Prepare();
            for (int32_t i = 0; i < 80 && failures.load() == 0; ++i) {
                const int32_t a = int32_t(random() % Rows), b = int32_t(random() % Rows);
                if (a == b) continue;
                int32_t& ka = keyOf[static_cast<size_t>(a)];
                int32_t& kb = keyOf[static_cast<size_t>(b)];
                // A refused transaction is tried again, a bounded number of times.
                for (int32_t attempt = 0; attempt < 20; ++attempt) {
                    try {
                        RunSQL(names[2], u"START TRANSACTION");
                        q.ParamByName(u"s")->SetAsInteger(ka + kb);
                        q.ParamByName(u"a")->SetAsInteger(a);
                        q.ParamByName(u"b")->SetAsInteger(b);
                        q.ExecSQL();
                        if (q.RowsAffected() != 2) ++wrong;
                        RunSQL(names[2], u"COMMIT");
                        std::swap(ka, kb);
                        ++swaps;
                        break;
                    } catch (const EQVLException& e) {
                        if (!IsLockRefusal(e)) throw;
                        ++refusals;
                        RunSQL(names[2], u"ROLLBACK");
                    }
                }
            }
            q.UnPrepare();
        } catch (const std::exception& e) {
            fail("writer", e);
        }
        done = true;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader, 0);
    threads.emplace_back(reader, 1);
    threads.emplace_back(writer);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_GT(swaps.load(), 60);
    EXPECT_GT(reads.load(), 40);
    for (auto& db : dbs) db->Close();
}

// A table component filtered to a range, kept open while another session moves a key into the
// range and one out of it: until it refreshes it shows the rows it found that still pass;
// refreshed, it shows the range as it is now, in the table's order and in the index's.
TEST_F(IndexRangeConcurrency, OpenRangeCursorSeesAnotherSessionsChange) {
    const std::string names[2] = {R->DiskName() + "_R", R->DiskName() + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {DiskSession(names[0]), DiskSession(names[1])};
    for (const char16_t* index : {u"", u"T_I0"}) {
        SCOPED_TRACE(WideToUtf8(index));
        TQVLTable reader(nullptr);
        reader.SetDatabaseName(names[0]);
        reader.SetTableName(u"T");
        reader.SetIndexName(index);
        reader.SetFilter(u"K >= 100 AND K < 110 AND R <> 104");
        reader.SetFiltered(true);
        reader.Open();
        auto rows = [&reader] {
            std::vector<int32_t> out;
            for (reader.First(); !reader.Eof(); reader.Next())
                out.push_back(reader.FieldByName(u"R")->GetAsInteger());
            std::sort(out.begin(), out.end());
            return out;
        };
        const std::vector<int32_t> before = rows();
        EXPECT_EQ(before.size(), 9u);
        TQVLQuery writer(nullptr);
        writer.SetDatabaseName(names[1]);
        // The row keyed 105 (or 195) leaves the range and the one keyed 195 (or 105) enters.
        writer.SetSQL(u"UPDATE T SET K = 300 - K WHERE R = 105 OR R = 195");
        writer.ExecSQL();
        EXPECT_EQ(writer.RowsAffected(), 2);
        // Before a refresh the cursor keeps the rows it found when its filter was applied: the
        // row that left the range is tested again and passed over, the one that entered is not
        // among them yet.
        std::vector<int32_t> kept;
        for (const int32_t r : before)
            if (r != 105 && r != 195) kept.push_back(r);
        EXPECT_EQ(rows(), kept);
        // Another session's change reaches an open cursor when it refreshes.
        reader.Refresh();
        std::vector<int32_t> expected = before;
        for (int32_t& r : expected) r = r == 105 ? 195 : r == 195 ? 105 : r;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows(), expected);
        reader.Close();
    }
    for (auto& db : dbs) db->Close();
}

} // namespace
} // namespace qvl
