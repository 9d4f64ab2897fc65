// A kept point SELECT run again and again allocates nothing once warm: its operator tree, its
// result's rows, its dataset's fields and buffers, the source cursor's key seek and the table
// pins of a run are all kept and reused. Counted by a replacement of the global operator new of
// this test program, which counts only while a counter is armed on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "platform/text.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"

// A replaced operator new meets the sanitizers' own: they report a mismatch and stop the program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_COUNTING_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QVL_COUNTING_NEW 0
#endif
#endif
#ifndef QVL_COUNTING_NEW
#define QVL_COUNTING_NEW 1
#endif

namespace {

// Blocks allocated on this thread while armed.
thread_local bool tCounting = false;
thread_local int64_t tAllocations = 0;

} // namespace

#if QVL_COUNTING_NEW

namespace {

void* CountedAllocation(std::size_t Size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(Size != 0 ? Size : 1)) return p;
    throw std::bad_alloc();
}

void* CountedAlignedAllocation(std::size_t Size, std::align_val_t Align) {
    if (tCounting) ++tAllocations;
    const std::size_t align = static_cast<std::size_t>(Align);
    const std::size_t size = (std::max<std::size_t>(Size, 1) + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, size)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t Size) { return CountedAllocation(Size); }
void* operator new[](std::size_t Size) { return CountedAllocation(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocation(Size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocation(Size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t Size, std::align_val_t Align) {
    return CountedAlignedAllocation(Size, Align);
}
void* operator new[](std::size_t Size, std::align_val_t Align) {
    return CountedAlignedAllocation(Size, Align);
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }

#endif

namespace qvl {
namespace {

// Counts the blocks allocated on this thread for the life of the object.
class TAllocationCount {
public:
    TAllocationCount() {
        tAllocations = 0;
        tCounting = true;
    }
    ~TAllocationCount() { tCounting = false; }
    TAllocationCount(const TAllocationCount&) = delete;
    TAllocationCount& operator=(const TAllocationCount&) = delete;
    int64_t Blocks() const { return tAllocations; }
};

class KeptStatementAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
    }
    void TearDown() override { StopDatasets(); }

    // A database of the given kind holding T (A INTEGER unique, B INTEGER, C VARCHAR(100),
    // D INTEGER) with Rows rows; a disk database is held exclusively by its session.
    std::unique_ptr<TQVLDatabase> Filled(bool Disk, int32_t Rows) {
        static std::atomic<int32_t> next{0};
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName("KSA" + std::to_string(++next) + (Disk ? "D" : "M"));
        if (Disk) {
            db->SetDatabaseFileNameAnsi(Dir.File("kept.qvl"));
            db->CreateDatabase();
            db->SetExclusive(true);
        } else {
            db->SetInMemory(true);
        }
        db->Open();
        for (const char* sql : {"CREATE TABLE T (A INTEGER, B INTEGER, C VARCHAR(100), D INTEGER)",
                                "CREATE UNIQUE INDEX TA ON T (A)"})
            Exec(*db, Disk, sql);
        TQVLQuery ins(nullptr);
        Bind(ins, *db, Disk, "INSERT INTO T VALUES (:a, :b, :c, :d)");
        ins.Prepare();
        for (int32_t i = 0; i < Rows; ++i) {
            ins.Params().Items(0)->SetAsInteger(i);
            ins.Params().Items(1)->SetAsInteger(i * 7 % Rows);
            if (i % 5 == 3)
                ins.Params().Items(2)->Clear();
            else
                ins.Params().Items(2)->SetAsString("row " + std::to_string(i));
            ins.Params().Items(3)->SetAsInteger(i % 10);
            ins.ExecSQL();
        }
        ins.UnPrepare();
        return db;
    }
    static void Bind(TQVLQuery& Q, TQVLDatabase& Db, bool Disk, const std::string& Sql) {
        Q.SetInMemory(!Disk);
        Q.SetDatabaseName(Db.GetDatabaseName());
        Q.SetSQL(Utf8ToWide(Sql));
    }
    static void Exec(TQVLDatabase& Db, bool Disk, const std::string& Sql) {
        TQVLQuery q(nullptr);
        Bind(q, Db, Disk, Sql);
        q.ExecSQL();
    }

    testkit::TempDir Dir;
};

TEST_F(KeptStatementAllocation, PointSelectRunsAllocateNothingOnceWarm) {
#if !QVL_COUNTING_NEW
    GTEST_SKIP() << "the allocation count replaces operator new, which a sanitizer owns";
#else
    constexpr int32_t rows = 200;
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        auto db = Filled(disk, rows);
        {
            TQVLQuery q(nullptr);
            Bind(q, *db, disk, "SELECT B, C FROM T WHERE A = :k");
            q.Prepare();
            // One run: the row of key K read whole, as the speed suite reads it.
            int64_t found = 0, sum = 0;
            char text[128];
            const auto run = [&](int32_t K) {
                q.Params().Items(0)->SetAsInteger(K);
                q.Open();
                for (q.First(); !q.Eof(); q.Next()) {
                    ++found;
                    sum += q.Fields(0)->GetAsInteger();
                    if (!q.Fields(1)->IsNull()) sum += q.Fields(1)->GetData(text) ? 1 : 0;
                }
                q.Close();
            };
            // Warm: every row read once, so that what the engine keeps of the pages it met
            // (a disk table's item maps) has met them all.
            for (int32_t i = 0; i < rows; ++i) run(i);
            found = sum = 0;
            int64_t blocks = 0;
            {
                TAllocationCount count;
                for (int32_t i = 0; i < 100; ++i) run((i * 53 + 11) % (rows + 10));
                blocks = count.Blocks();
            }
            EXPECT_EQ(blocks, 0) << "blocks allocated over 100 warm runs";
            // Keys past the table find no row; the others find theirs with its values.
            int64_t expected = 0, expectedSum = 0;
            for (int32_t i = 0; i < 100; ++i) {
                const int32_t k = (i * 53 + 11) % (rows + 10);
                if (k >= rows) continue;
                ++expected;
                expectedSum += k * 7 % rows + (k % 5 == 3 ? 0 : 1);
            }
            EXPECT_EQ(found, expected);
            EXPECT_EQ(sum, expectedSum);
            q.UnPrepare();
        }
        db->Close();
    }
#endif
}

} // namespace
} // namespace qvl
