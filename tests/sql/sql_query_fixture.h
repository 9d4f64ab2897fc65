// The common set-up of the SQL tests that run statements through the query component: the
// dataset and SQL layers started, and a memory and a disk database that SQLite mirrors.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "sql/operators/table_operator.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/sql/differential/differential.h"
#include "tests/support/counting_cursor.h"

namespace qvl::testkit {

class SQLQueryTest : public ::testing::Test {
protected:
    // Starts the layers and a runner whose databases are named Prefix and a number of its own.
    void StartRunner(const std::string& Prefix) {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        static std::atomic<int32_t> next{0};
        R = std::make_unique<difftest::Runner>(Prefix + std::to_string(++next),
                                               Dir.Path().string());
    }
    void TearDown() override {
        R.reset();
        StopDatasets();
    }

    // A query of the memory (or disk) database, not opened.
    std::unique_ptr<TQVLQuery> Query(const std::u16string& Sql, bool Disk = false,
                                     bool Live = false) {
        auto q = std::make_unique<TQVLQuery>(nullptr);
        q->SetInMemory(!Disk);
        q->SetDatabaseName(Disk ? R->DiskName() : R->MemoryName());
        q->SetRequestLive(Live);
        q->SetSQL(Sql);
        return q;
    }
    // The native code that opening Sql raised (0: none), with its message when asked.
    int32_t OpenCode(const std::u16string& Sql, std::string* Message = nullptr) {
        auto q = Query(Sql);
        try {
            q->Open();
        } catch (const EQVLException& e) {
            if (Message != nullptr) *Message = e.what();
            return e.NativeError();
        }
        return 0;
    }

    // Another engine session on the runner's disk database file, opened under Name.
    std::unique_ptr<TQVLDatabase> DiskSession(const std::string& Name) {
        const std::string disk = R->DiskName();
        const std::string prefix = disk.substr(0, disk.size() - std::string("_DISK").size());
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetDatabaseFileNameAnsi(Dir.Path().string() + "/" + prefix + ".qvl");
        db->Open();
        return db;
    }

    TempDir Dir;
    std::unique_ptr<difftest::Runner> R;
};

// Wraps every source cursor the table operators open in a counting cursor for the life of the
// object; Counters lists them in the order they were opened.
class CountedSourceCursors {
public:
    CountedSourceCursors() {
        TQVLAOTable::SetSourceCursorWrapper([this](std::unique_ptr<TQVLCursor> C) {
            auto counting = std::make_unique<TCountingCursor>(std::move(C));
            counting->Freed = std::make_shared<int64_t>(-1);
            Counters.push_back(counting.get());
            FreedReads.push_back(counting->Freed);
            return counting;
        });
    }
    // The reads of the last source cursor, live or freed. Call Clear before each statement.
    int64_t LastReads() const {
        if (FreedReads.empty()) return -1;
        return *FreedReads.back() >= 0 ? *FreedReads.back() : Counters.back()->Reads;
    }
    void Clear() {
        Counters.clear();
        FreedReads.clear();
    }
    ~CountedSourceCursors() { TQVLAOTable::SetSourceCursorWrapper(nullptr); }
    CountedSourceCursors(const CountedSourceCursors&) = delete;
    CountedSourceCursors& operator=(const CountedSourceCursors&) = delete;

    // Pointers stay valid only while their statements keep the cursors open.
    std::vector<TCountingCursor*> Counters;
    std::vector<std::shared_ptr<int64_t>> FreedReads;
};

} // namespace qvl::testkit
