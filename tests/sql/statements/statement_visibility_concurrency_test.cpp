// What a second session sees of another session's UPDATE, step by step on two threads, on a
// memory and a disk database (a memory session takes its thread's id, so each session has a
// thread of its own). A transaction's changes reach a reader inside a transaction whole, at the
// commit; a disk table hides them from every other session until then, a memory table shows
// them to readers outside a transaction at once. An UPDATE outside a transaction publishes each
// row as it changes it: another session can read between two of its rows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataset/components/session.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// A thread that runs the work handed to it, one piece at a time; Run waits for the piece and
// passes on what it raised.
class TWorkerThread {
public:
    TWorkerThread() : FThread([this] { Loop(); }) {}
    ~TWorkerThread() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    void Run(std::function<void()> Work) {
        std::unique_lock<std::mutex> guard(FLock);
        FWork = std::move(Work);
        FError = nullptr;
        FWake.notify_all();
        FWake.wait(guard, [this] { return !FWork; });
        if (FError) std::rethrow_exception(FError);
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> guard(FLock);
        for (;;) {
            FWake.wait(guard, [this] { return FStop || FWork; });
            if (!FWork) return;
            guard.unlock();
            std::exception_ptr error;
            try {
                FWork();
            } catch (...) {
                error = std::current_exception();
            }
            guard.lock();
            FError = error;
            FWork = nullptr;
            FWake.notify_all();
        }
    }
    std::mutex FLock;
    std::condition_variable FWake;
    std::function<void()> FWork;
    std::exception_ptr FError;
    bool FStop = false;
    std::thread FThread;
};

class StatementVisibilityConcurrency : public DDLFixture {
protected:
    // The reading session: its session component, database component and thread.
    struct TReader {
        TWorkerThread Thread;
        std::unique_ptr<TQVLSession> Components;
        std::unique_ptr<TQVLDatabase> Db;
    };

    // Opens the reader's database component on its own thread: of the memory database in a
    // session component of its own (the name is the memory database's), or of the disk file.
    void OpenReader(TReader& Reader, bool OnDisk) {
        Reader.Thread.Run([&] {
            Reader.Db = std::make_unique<TQVLDatabase>(nullptr);
            if (OnDisk) {
                Reader.Db->SetDatabaseName(DiskName + "_READER");
                Reader.Db->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
            } else {
                Reader.Components = std::make_unique<TQVLSession>(nullptr);
                Reader.Components->SetSessionName("VISIBILITY_READER");
                Reader.Db->SetSessionName("VISIBILITY_READER");
                Reader.Db->SetInMemory(true);
                Reader.Db->SetDatabaseName(MemName);
            }
            Reader.Db->Open();
        });
    }
    void CloseReader(TReader& Reader) {
        Reader.Thread.Run([&] {
            Reader.Db->Close();
            Reader.Db.reset();
            Reader.Components.reset();
        });
    }

    // On the reader's thread: the answer of Sql (a row of three integers, "a:b:c"), read inside
    // a transaction of the reader's own when asked; the text of the error when the read fails.
    std::string Read(TReader& Reader, bool InTransaction, const char16_t* Sql) {
        std::string result;
        Reader.Thread.Run([&] {
            TQVLDatabase& db = *Reader.Db;
            auto exec = [&](const char16_t* Sql) {
                TQVLQuery q(nullptr);
                q.SetSessionName(db.GetSessionName());
                q.SetInMemory(db.GetInMemory());
                q.SetDatabaseName(db.GetDatabaseName());
                q.SetSQL(Sql);
                q.ExecSQL();
            };
            try {
                if (InTransaction) exec(u"START TRANSACTION");
                TQVLQuery q(nullptr);
                q.SetSessionName(db.GetSessionName());
                q.SetInMemory(db.GetInMemory());
                q.SetDatabaseName(db.GetDatabaseName());
                q.SetSQL(Sql);
                q.Open();
                for (int32_t i = 0; i < 3; ++i)
                    result += (i > 0 ? ":" : "") + std::to_string(q.Fields(i)->GetAsInteger());
                q.Close();
                if (InTransaction) exec(u"COMMIT");
            } catch (const EQVLException& e) {
                result = e.what();
                if (InTransaction) exec(u"ROLLBACK");
            }
        });
        return result;
    }

    void CreateTable(bool OnDisk) {
        ASSERT_EQ(Code(u"CREATE TABLE T (K INTEGER, R INTEGER); CREATE INDEX TK ON T (K)", OnDisk),
                  0)
            << LastMessage;
        std::u16string fill;
        for (int i = 0; i < 200; ++i)
            fill += u"INSERT INTO T VALUES (" + Utf8ToWide(std::to_string(i)) + u", " +
                    Utf8ToWide(std::to_string(i)) + u"); ";
        ASSERT_EQ(Code(fill, OnDisk), 0) << LastMessage;
    }
};

// The rows keyed 100 .. 109, "count:sum of R:largest key", found through the index on K or by
// a scan of the table.
constexpr const char16_t* ByIndex =
    u"SELECT COUNT(*), SUM(R), MAX(K) FROM T WHERE K >= 100 AND K < 110";
constexpr const char16_t* ByScan =
    u"SELECT COUNT(*), SUM(R), MAX(K) FROM T WHERE K + 0 >= 100 AND K + 0 < 110";
// The rows R = 105 and R = 195 swap their keys; the range 100 .. 109 holds R 100 .. 109 (sum
// 1045) before and R 100 .. 104, 106 .. 109 and 195 (sum 1135) after.
constexpr const char16_t* Swap = u"UPDATE T SET K = 300 - K WHERE R = 105 OR R = 195";

TEST_F(StatementVisibilityConcurrency, ATransactionsUpdateReachesReadersWhole) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        CreateTable(d);
        TReader reader;
        OpenReader(reader, d);
        ASSERT_EQ(Read(reader, false, ByIndex), "10:1045:109");
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        ASSERT_EQ(Code(Swap, d), 0) << LastMessage;
        // Outside a transaction a disk table shows the committed rows. A memory table's rows are
        // the writer's at once, while its index stays as committed until the commit: a scan
        // reads the writer's rows, an index range finds the rows by their committed keys and
        // passes over a row whose key, as it now reads, fails the range (R 105, moved to 195).
        EXPECT_EQ(Read(reader, false, ByScan), d ? "10:1045:109" : "10:1135:109");
        EXPECT_EQ(Read(reader, false, ByIndex), d ? "10:1045:109" : "9:940:109");
        // Inside a transaction the reader's lock waits for the writer's transaction to end, on
        // both: no part of it is read, and the statement is refused as a refused lock.
        const std::string refused = Read(reader, true, ByIndex);
        EXPECT_NE(refused.find("cannot lock table"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("10026"), std::string::npos) << refused;
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        EXPECT_EQ(Read(reader, false, ByIndex), "10:1135:109");
        EXPECT_EQ(Read(reader, true, ByIndex), "10:1135:109");
        CloseReader(reader);
    }
}

// Outside a transaction an UPDATE whose value depends on the row changes row by row, under the
// table's write lock that the statement holds from its first write to its end: a reader between
// the two rows of a swap waits for the statement (here, which waits for the reader, until its
// lock wait refuses the read), and never sees the first row moved and the second not yet.
TEST_F(StatementVisibilityConcurrency, AnAutocommitUpdateIsSeenWhole) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        CreateTable(d);
        TReader reader;
        OpenReader(reader, d);
        TQVLDatabase& writer = d ? *Disk : *Mem;
        std::string between;
        int32_t rows = 0;
        writer.AfterUpdateRecord = [&](TDataSet*, const WideString&,
                                       const TQVLArrayOfTQVLVariant&,
                                       const TQVLArrayOfTQVLVariant&) {
            if (++rows == 1) between = Read(reader, false, ByIndex);
        };
        ASSERT_EQ(Code(Swap, d), 0) << LastMessage;
        writer.AfterUpdateRecord = nullptr;
        EXPECT_EQ(rows, 2);
        EXPECT_NE(between.find("cannot lock table"), std::string::npos) << between;
        EXPECT_EQ(Read(reader, false, ByIndex), "10:1135:109");
        EXPECT_EQ(Read(reader, true, ByScan), "10:1135:109");
        CloseReader(reader);
    }
}

// A query reads each table under one read lock, taken at its first read and given back when its
// run ends: as it ended, as it failed part way, and while its result stays open, the writer's
// UPDATE outside a transaction goes through at once (a lock kept would refuse it).
TEST_F(StatementVisibilityConcurrency, AQueryGivesItsReadLocksBackWhenItsRunEnds) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        CreateTable(d);
        TReader reader;
        OpenReader(reader, d);
        const char16_t* joined =
            u"SELECT COUNT(*), SUM(T.R), MAX(U.K) FROM T INNER JOIN T U ON U.K = T.K "
            u"WHERE T.K IN (SELECT K FROM T WHERE R >= 100 AND R < 110)";
        EXPECT_EQ(Read(reader, false, joined), "10:1045:109");
        ASSERT_EQ(Code(u"UPDATE T SET R = R + 1000 WHERE K = 0", d), 0) << LastMessage;
        const std::string failed =
            Read(reader, false, u"SELECT COUNT(*), SUM(R / (K - 150)), MAX(K) FROM T");
        EXPECT_NE(failed.find("30128"), std::string::npos) << "division by zero: " << failed;
        ASSERT_EQ(Code(u"UPDATE T SET R = R - 1000 WHERE K = 0", d), 0) << LastMessage;
        std::unique_ptr<TQVLQuery> open;
        reader.Thread.Run([&] {
            open = std::make_unique<TQVLQuery>(nullptr);
            open->SetSessionName(reader.Db->GetSessionName());
            open->SetInMemory(reader.Db->GetInMemory());
            open->SetDatabaseName(reader.Db->GetDatabaseName());
            open->SetSQL(u"SELECT K, R FROM T WHERE K < 5 ORDER BY K");
            open->Open();
        });
        ASSERT_EQ(Code(Swap, d), 0) << LastMessage;
        reader.Thread.Run([&] {
            int32_t rows = 0;
            for (open->First(); !open->Eof(); open->Next()) ++rows;
            EXPECT_EQ(rows, 5);
            open->Close();
            open.reset();
        });
        EXPECT_EQ(Read(reader, false, ByIndex), "10:1135:109");
        CloseReader(reader);
    }
}

// A live cursor over an index range, opened and first read while no session held a change,
// reads its other rows after another session's transaction moved a key out of the range and
// another into it: it never shows a row whose key, as it now reads, fails the range (a memory
// table shows the writer's rows at once, so R 105, now keyed 195, is passed over), and the row
// moved in is not among the rows its walk found.
TEST_F(StatementVisibilityConcurrency, ALiveRangeCursorPassesOverARowMovedOutOfItsRange) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        CreateTable(d);
        TReader reader;
        OpenReader(reader, d);
        std::unique_ptr<TQVLQuery> live;
        std::vector<std::pair<int32_t, int32_t>> rows; // K, R
        auto take = [&] {
            rows.emplace_back(live->Fields(0)->GetAsInteger(), live->Fields(1)->GetAsInteger());
        };
        reader.Thread.Run([&] {
            live = std::make_unique<TQVLQuery>(nullptr);
            live->SetSessionName(reader.Db->GetSessionName());
            live->SetInMemory(reader.Db->GetInMemory());
            live->SetDatabaseName(reader.Db->GetDatabaseName());
            live->SetRequestLive(true);
            live->SetSQL(u"SELECT K, R FROM T WHERE K >= 100 AND K < 110");
            live->Open();
            live->First();
            take();
        });
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        ASSERT_EQ(Code(Swap, d), 0) << LastMessage;
        reader.Thread.Run([&] {
            for (live->Next(); !live->Eof(); live->Next()) take();
            live->Close();
            live.reset();
        });
        ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
        std::vector<std::pair<int32_t, int32_t>> expected;
        for (int32_t k = 100; k < 110; ++k)
            if (d || k != 105) expected.emplace_back(k, k);
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(Read(reader, false, ByIndex), "10:1045:109");
        CloseReader(reader);
    }
}

// A kept point look-up by a unique key, run before, during and after another session's
// transaction moves the key of its row: a memory table shows the writer's row at once while its
// index keeps the committed key, so the look-up by the old key finds the row but passes it
// over (its key now reads otherwise), and the new key is found only after the commit. A disk
// table shows the committed row until the commit.
TEST_F(StatementVisibilityConcurrency, AKeptPointLookUpMeetsAKeyMovedByATransaction) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE U (K INTEGER, R INTEGER); CREATE UNIQUE INDEX UK ON U (K)", d), 0)
            << LastMessage;
        ASSERT_EQ(Code(u"INSERT INTO U VALUES (1, 10); INSERT INTO U VALUES (2, 20); "
                       u"INSERT INTO U VALUES (3, 30)",
                       d),
                  0)
            << LastMessage;
        TReader reader;
        OpenReader(reader, d);
        std::unique_ptr<TQVLQuery> kept;
        // "K:R" of the row found by key, "-" for none.
        auto lookUp = [&](int32_t Key) {
            std::string out;
            reader.Thread.Run([&] {
                if (!kept) {
                    kept = std::make_unique<TQVLQuery>(nullptr);
                    kept->SetSessionName(reader.Db->GetSessionName());
                    kept->SetInMemory(reader.Db->GetInMemory());
                    kept->SetDatabaseName(reader.Db->GetDatabaseName());
                    kept->SetSQL(u"SELECT K, R FROM U WHERE K = :k");
                    kept->Prepare();
                }
                kept->ParamByName(u"k")->SetAsInteger(Key);
                kept->Open();
                out = kept->Eof() ? "-"
                                  : std::to_string(kept->Fields(0)->GetAsInteger()) + ":" +
                                        std::to_string(kept->Fields(1)->GetAsInteger());
                kept->Close();
            });
            return out;
        };
        EXPECT_EQ(lookUp(2), "2:20");
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        ASSERT_EQ(Code(u"UPDATE U SET K = 7 WHERE K = 2", d), 0) << LastMessage;
        EXPECT_EQ(lookUp(2), d ? "2:20" : "-");
        EXPECT_EQ(lookUp(7), "-");
        EXPECT_EQ(lookUp(3), "3:30");
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        EXPECT_EQ(lookUp(2), "-");
        EXPECT_EQ(lookUp(7), "7:20");
        EXPECT_EQ(lookUp(1), "1:10");
        reader.Thread.Run([&] {
            kept->UnPrepare();
            kept.reset();
        });
        CloseReader(reader);
    }
}

} // namespace
} // namespace qvl::ddltest
