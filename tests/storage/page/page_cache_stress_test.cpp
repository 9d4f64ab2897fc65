// A stress run of one page cache: several sessions read, change and commit pages while the cache
// manager thread sweeps every page nobody holds. Every page is checked whenever it is taken and
// again just before it is given back. Bounded in time: QVL_STRESS_SECONDS (default 2) seconds.
// The ThreadSanitizer build (scripts/test --tsan) runs it with the other concurrent tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/scoped_tunable.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"

namespace qvl {
namespace {

constexpr uint16_t PageSize = 512;
constexpr int32_t PageCount = 24;
constexpr int32_t SessionCount = 6;

// A page image: its number, its version, then bytes that both determine.
void Fill(uint8_t* Buffer, int32_t PageNo, uint32_t Version) {
    StoreLE<int32_t>(Buffer, PageNo);
    StoreLE<uint32_t>(Buffer + 4, Version);
    for (int32_t i = 8; i < PageSize; ++i)
        Buffer[i] = static_cast<uint8_t>(PageNo * 31 + Version * 7 + i);
}

// The version of a whole image of PageNo; -1 for a torn or foreign one.
int64_t VersionOf(const uint8_t* Buffer, int32_t PageNo) {
    if (LoadLE<int32_t>(Buffer) != PageNo) return -1;
    const uint32_t version = LoadLE<uint32_t>(Buffer + 4);
    for (int32_t i = 8; i < PageSize; ++i)
        if (Buffer[i] != static_cast<uint8_t>(PageNo * 31 + version * 7 + i)) return -1;
    return version;
}

int StressSeconds() {
    const char* text = std::getenv("QVL_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

TEST(PageCacheStressConcurrency, SessionsAndTheSweepKeepEveryPageWhole) {
    // The manager thread sweeps every millisecond and frees every page nobody holds.
    testkit::ScopedTunable interval(CacheSweepInterval, 0);
    testkit::ScopedTunable sleep(CacheManagerSleep, 1);
    testkit::ScopedTunable limit(CacheMemoryLimit, 0);
    TQVLMemoryPageManager store(PageSize);
    TQVLDatabaseCache& cache = *store.GetCache();

    TQVLPageArray pages;
    cache.AddPages(pages, PageCount, true, 1, dbstIndex, 1, true);
    for (int32_t i = 0; i < PageCount; ++i) {
        TQVLPageHandle page = cache.GetPage(1, pages.GetItem(i), dbstIndex, 1, false, false, false);
        Fill(page->GetPageBuffer(), page->GetPageNo(), 1);
        page.Put();
    }
    cache.ApplyChanges(1, dbstNone, 0);

    // The last commit's stamp, and per page the version of its last commit (written after the
    // stamp): a session that takes a page under the last stamp never sees an older version.
    std::atomic<uint32_t> committed{1};
    std::vector<std::atomic<uint32_t>> versions(PageCount);
    for (auto& v : versions)
        v = 1;
    std::atomic<int64_t> checked{0};
    std::atomic<int64_t> commits{0};
    std::atomic<int64_t> cancels{0};
    std::atomic<bool> failed{false};
    std::mutex changeGuard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());

    auto session = [&](int32_t SessionID) {
        std::mt19937 random(static_cast<uint32_t>(SessionID) * 7919u);
        auto pick = [&] { return static_cast<int32_t>(random() % PageCount); };
        auto check = [&](const TQVLPageHandle& Page, int32_t PageNo, uint32_t MinVersion) {
            const int64_t version = VersionOf(Page->GetPageBuffer(), PageNo);
            if (version < static_cast<int64_t>(MinVersion)) {
                ADD_FAILURE() << "page " << PageNo << " of session " << SessionID << ": version "
                              << version << ", at least " << MinVersion << " expected";
                failed = true;
            }
            ++checked;
        };
        while (std::chrono::steady_clock::now() < deadline && !failed) {
            const uint32_t op = random() % 16;
            if (op == 0) {
                cache.ClearAllSharedPages();
                continue;
            }
            if (op <= 3) {
                // A change of two pages through copies, committed or cancelled. As in the
                // engine, a change starts at the last commit's stamp and its commit publishes
                // the next one before another change starts (a table's write lock): the cache
                // keeps shared pages of the stamp a change started at as current.
                std::unique_lock change(changeGuard, std::try_to_lock);
                if (!change.owns_lock()) continue;
                const uint32_t stamp = committed.load();
                std::vector<int32_t> changed;
                for (int32_t n = 0; n < 2; ++n) {
                    const int32_t pageNo = pick();
                    TQVLPageHandle copy =
                        cache.GetPage(SessionID, pageNo, dbstIndex, stamp, true, true, true);
                    check(copy, pageNo, 0);
                    Fill(copy->GetPageBuffer(), pageNo, stamp + 1);
                    check(copy, pageNo, stamp + 1);
                    copy.Put();
                    changed.push_back(pageNo);
                }
                if (random() % 4 == 0) {
                    cache.CancelChanges();
                    ++cancels;
                    continue;
                }
                cache.ApplyChanges(stamp + 1, dbstNone, 0);
                committed = stamp + 1;
                for (int32_t pageNo : changed)
                    versions[static_cast<size_t>(pageNo)] = stamp + 1;
                ++commits;
                continue;
            }
            // Reads: a few pages held at once, some under an older stamp (read again from the
            // store each time).
            std::vector<std::pair<TQVLPageHandle, std::pair<int32_t, uint32_t>>> held;
            for (int32_t n = 0; n < 3; ++n) {
                const int32_t pageNo = pick();
                const uint32_t minVersion = versions[static_cast<size_t>(pageNo)].load();
                uint32_t stamp = committed.load();
                const bool old = random() % 3 == 0 && stamp > 1;
                if (old) stamp -= 1;
                TQVLPageHandle page =
                    cache.GetPage(SessionID, pageNo, dbstIndex, stamp, true, false, false);
                check(page, pageNo, old ? 0 : minVersion);
                held.emplace_back(std::move(page), std::make_pair(pageNo, old ? 0 : minVersion));
            }
            for (auto& [page, expected] : held) {
                check(page, expected.first, expected.second);
                page.Put();
            }
        }
    };

    std::vector<std::thread> threads;
    for (int32_t s = 1; s <= SessionCount; ++s)
        threads.emplace_back([&, s] {
            try {
                session(s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "session " << s << ": " << e.what();
                failed = true;
            }
        });
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE(failed.load());
    EXPECT_GT(commits.load(), 0);
    std::cout << "[ stress   ] " << SessionCount << " sessions, " << StressSeconds()
              << " s: " << checked.load() << " page checks, " << commits.load() << " commits, "
              << cancels.load() << " cancels\n";
    RecordProperty("PagesChecked", std::to_string(checked.load()));

    // Every page holds its last committed version.
    const uint32_t stamp = committed.load();
    for (int32_t pageNo = 0; pageNo < PageCount; ++pageNo) {
        TQVLPageHandle page = cache.GetPage(1, pageNo, dbstIndex, stamp, true, false, false);
        EXPECT_EQ(VersionOf(page->GetPageBuffer(), pageNo),
                  versions[static_cast<size_t>(pageNo)].load());
    }
    cache.RemovePages(pages, 1, dbstIndex, stamp, 0);
    cache.ApplyChanges(stamp, dbstNone, 0);
    EXPECT_EQ(store.GetPageCount(), 0);
}

} // namespace
} // namespace qvl
