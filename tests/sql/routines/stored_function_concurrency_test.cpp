// Sessions meeting on one catalogue: eight threads ask for one unparsed routine at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/sql/routines/routine_kit.h"

namespace qvl {
namespace {

// Races eight threads on one catalogue, using atomics as gates so that the critical steps overlap.
// One test checks that simultaneous first lookups share a single parse; the other holds a routine
// through use counts while the main thread drops it.
class StoredFunctionConcurrency : public testkit::RoutineTest {};

TEST_F(StoredFunctionConcurrency, FirstUseParsesOnce) {
    for (int round = 0; round < 5; ++round) {
        M = std::make_unique<TQVLSQLStoredFunctionManager>(nullptr);
        M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE P(A: INTEGER); BEGIN COMMIT; END;");
        // Reloading drops the parsed object: the next use parses the text again.
        TQVLMemoryStream s;
        M->Save(s, false);
        TQVLSQLStoredFunctionManager fresh(nullptr);
        s.SetPosition(0);
        fresh.Load(s, false);
        const int64_t before = fresh.ParseCount();
        // Each thread adds itself and spins until the count is 8, so no lookup starts before all
        // the threads are running.
        std::atomic<int> ready{0};
        std::vector<TQVLStoredFunction*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 8) std::this_thread::yield();
                TQVLStoredFunction* f = fresh.GetStoredFunctionByName(u"p", nullptr);
                f->IncUseCount();
                // Stored before the release because ReleaseUse sets the pointer it is given to
                // null; each thread writes only its own element.
                seen[t] = f;
                TQVLStoredFunction::ReleaseUse(f);
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(fresh.ParseCount(), before + 1);
        for (TQVLStoredFunction* f : seen) EXPECT_EQ(f, seen[0]);
        EXPECT_EQ(fresh.ParsedFunction(0), seen[0]);
    }
}

// A drop while others run the routine: the last user frees it, exactly once.
TEST_F(StoredFunctionConcurrency, DropWhileInUse) {
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE P; BEGIN END;");
    std::atomic<int> holding{0};
    std::atomic<bool> dropped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            TQVLStoredFunction* f = nullptr;
            // The lock spans lookup and IncUseCount, so a drop cannot free the routine between the
            // two.
            M->Lock(false);
            f = M->GetParsedFunction(u"P", nullptr);
            if (f != nullptr) f->IncUseCount();
            M->Unlock();
            // Raised only after the use is counted, so at 8 the main thread drops a routine with
            // eight uses outstanding.
            holding.fetch_add(1);
            while (!dropped.load()) std::this_thread::yield();
            TQVLStoredFunction::ReleaseUse(f);
        });
    while (holding.load() < 8) std::this_thread::yield();
    M->DropStoredFunction(nullptr, u"P");
    dropped.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(M->FunctionCount(), 0);
}

} // namespace
} // namespace qvl
