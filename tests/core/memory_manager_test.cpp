#include "core/memory_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/scoped_tunable.h"
#include "platform/endian.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

uint8_t MethodOf(const void* p) {
    return static_cast<const uint8_t*>(p)[4 - BlockHeaderSize];
}

TEST(MemoryManagerTest, BlockCarriesSizeAndGuardsAroundAlignedUserBytes) {
    TQVLMemoryManager mm;
    void* p = mm.GetMem(1);
    auto* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(LoadLE<uint32_t>(b - 4), LeadGuardWord);
    EXPECT_EQ(LoadLE<uint32_t>(b + 1), TrailGuardWord);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 1);
    EXPECT_EQ(mm.GetMemoryBufferSize(nullptr), 0);
    mm.FreeAndNilMem(p);
    EXPECT_EQ(p, nullptr);
}

TEST(MemoryManagerTest, MethodFollowsWholeSizeThresholds) {
    struct Case {
        int64_t size;
        uint8_t method;
    } cases[] = {
        {1, amHeap},     {713, amHeap},     {714, amGlobal},     {64487, amGlobal},
        {64488, amHeap}, {1048563, amHeap}, {1048564, amGlobal}, {4096, amGlobal},
    };
    TQVLMemoryManager mm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(TQVLMemoryManager::GetAllocMethod(c.size), c.method);
        void* p = mm.GetMem(c.size);
        EXPECT_EQ(MethodOf(p), c.method);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, 0xAB, static_cast<size_t>(c.size)); // the whole user area is writable
        mm.FreeAndNilMem(p);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, OverrunIsFoundAtFreeAfterTheBlockIsFreed) {
    TQVLMemoryManager mm;
    void* keep = mm.GetMem(100);
    for (int64_t n : {1, 10, 1000, 70000}) {
        SCOPED_TRACE(n);
        char* p = static_cast<char*>(mm.GetMem(n));
        const int64_t before = mm.TotalMemAllocated();
        p[n] = 0; // one byte past the end
        EXPECT_EQ(NativeCodeOf([&] { mm.FreeAndNilMem(p); }), 30137);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(mm.TotalMemAllocated(), before - n);
    }
    mm.FreeAndNilMem(keep);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, TotalsAndCountersFollowEveryBlock) {
    TQVLMemoryManager mm;
    std::vector<void*> blocks;
    int64_t sum = 0;
    for (int64_t n : {1, 100, 726, 5000, 64488, 200000}) {
        blocks.push_back(mm.GetMem(n));
        sum += n;
    }
    blocks.push_back(mm.AllocMem(50));
    sum += 50;
    EXPECT_EQ(mm.TotalMemAllocated(), sum);
    EXPECT_EQ(mm.MaxMemAllocated(), sum);
    mm.ReallocMem(blocks[0], 30);
    sum += 29;
    EXPECT_EQ(mm.TotalMemAllocated(), sum);
    for (void*& p : blocks)
        mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
    EXPECT_EQ(mm.MaxMemAllocated(), sum + 1); // both blocks were live during the move
    EXPECT_EQ(mm.GetMemCallCount(), 6);
    EXPECT_EQ(mm.AllocMemCallCount(), 1);
    EXPECT_EQ(mm.ReallocMemCallCount(), 1);
    EXPECT_EQ(mm.FreeMemCallCount(), 7);
}

TEST(MemoryManagerTest, BadSizesRaiseWithoutTruncation) {
    struct Case {
        int64_t size;
        int32_t code;
        const char* text;
    } cases[] = {
        {0, 30286, "Cannot alocate 0 bytes"},
        {-1, 30015, "GetMem error: Invalid block size: -1 bytes"},
        {int64_t(1) << 32, 30015, "GetMem error: Invalid block size: 4294967296 bytes"},
        {(int64_t(1) << 32) + 16, 30015, "4294967312"},
        {INT64_MAX, 30015, "9223372036854775807"},
    };
    TQVLMemoryManager mm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto e = CatchNative([&] { mm.GetMem(c.size); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.code);
        EXPECT_NE(e->Message().find(c.text), std::string::npos) << e->Message();
        EXPECT_EQ(NativeCodeOf([&] { mm.AllocMem(c.size); }), c.code);

        void* p = mm.GetMem(8);
        std::memcpy(p, "12345678", 8);
        void* const old = p;
        auto r = CatchNative([&] { mm.ReallocMem(p, c.size); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->NativeError(), 30014);
        EXPECT_NE(r->Message().find(std::to_string(c.code)), std::string::npos) << r->Message();
        EXPECT_EQ(p, old);
        EXPECT_EQ(std::memcmp(p, "12345678", 8), 0);
        mm.FreeAndNilMem(p);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, LimitIsEnforced) {
    TQVLMemoryManager mm(1000);
    void* a = mm.GetMem(600);
    auto e = CatchNative([&] { mm.GetMem(401); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30004);
    EXPECT_EQ(e->Message(), "Memory limit exceeded (Limit = 1000 bytes) - Native error: 30004");
    void* b = mm.GetMem(400);
    // A block outside the limit is given at the limit, zero-filled, and counts in the total,
    // so the limit then refuses even a single byte until it is freed.
    const int64_t allocCalls = mm.AllocMemCallCount();
    void* outside = mm.AllocMemOutsideLimit(32768);
    EXPECT_EQ(mm.TotalMemAllocated(), 1000 + 32768);
    EXPECT_EQ(mm.AllocMemCallCount(), allocCalls + 1);
    const auto* bytes = static_cast<const uint8_t*>(outside);
    EXPECT_TRUE(std::all_of(bytes, bytes + 32768, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(NativeCodeOf([&] { mm.GetMem(1); }), 30004);
    EXPECT_EQ(NativeCodeOf([&] { mm.AllocMemOutsideLimit(0); }), 30286);
    mm.FreeAndNilMem(outside);
    EXPECT_EQ(mm.TotalMemAllocated(), 1000);
    mm.FreeAndNilMem(a);
    mm.FreeAndNilMem(b);
}

// Threads allocating at once, with no lock in the manager: the limit is never passed, and the
// total, the peak and the call counters add up exactly once they are done.
TEST(MemoryManagerTest, ThreadsKeepTotalsCountersAndLimitExact) {
    constexpr int threads = 4, rounds = 2000;
    constexpr int64_t block = 100, limit = 25 * block;
    TQVLMemoryManager mm(limit);
    std::vector<std::vector<void*>> held(threads);
    std::vector<int> refused(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    held[t].push_back(mm.GetMem(block));
                } catch (const EQVLException& e) {
                    ASSERT_EQ(e.NativeError(), 30004);
                    ++refused[t];
                }
                if (held[t].size() > 8 || (i % 3 == 0 && !held[t].empty())) {
                    mm.FreeAndNilMem(held[t].back());
                    held[t].pop_back();
                }
            }
        });
    for (auto& w : workers)
        w.join();
    int64_t live = 0, refusals = 0;
    for (int t = 0; t < threads; ++t) {
        live += static_cast<int64_t>(held[t].size());
        refusals += refused[t];
    }
    EXPECT_EQ(mm.TotalMemAllocated(), live * block);
    EXPECT_LE(mm.MaxMemAllocated(), limit);
    EXPECT_GE(mm.MaxMemAllocated(), mm.TotalMemAllocated());
    EXPECT_EQ(mm.GetMemCallCount(), threads * rounds);
    const int64_t frees = threads * rounds - refusals - live;
    EXPECT_EQ(mm.FreeMemCallCount(), frees);
    for (auto& h : held)
        for (void*& p : h)
            mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
    EXPECT_EQ(mm.FreeMemCallCount(), frees + live);
}

TEST(MemoryManagerTest, ForeignAndEmptyPointers) {
    TQVLMemoryManager mm;
    // A zeroed area that looks like no block: its leading guard is wrong.
    alignas(16) uint8_t area[64] = {};
    void* foreign = area + BlockHeaderSize;
    void* const keep = foreign;
    EXPECT_EQ(NativeCodeOf([&] { mm.FreeAndNilMem(foreign); }), 30001);
    EXPECT_EQ(foreign, keep);
    EXPECT_EQ(NativeCodeOf([&] { mm.GetMemoryBufferSize(foreign); }), 30005);
    auto e = CatchNative([&] { mm.ReallocMem(foreign, 10); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30014);
    EXPECT_EQ(e->Message(),
              "ReallocMem error: Invalid pointer - Native error: 30002 - Native error: 30014");
    EXPECT_EQ(foreign, keep);

    void* empty = nullptr;
    mm.FreeAndNilMem(empty); // does nothing
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(NativeCodeOf([&] { mm.ReallocMem(empty, 10); }), 30014);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, ReallocKeepsPrefixAndClearsTail) {
    TQVLMemoryManager mm;
    char* p = static_cast<char*>(mm.GetMem(10));
    std::memset(p, 'x', 10);
    mm.ReallocMemAndClearTail(p, 20);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p[i], i < 10 ? 'x' : 0) << i;
    std::memcpy(p, "0123456789abcdefghij", 20);
    mm.ReallocMem(p, 10);
    EXPECT_EQ(std::string(p, 10), "0123456789");
    EXPECT_EQ(mm.ReallocMemCallCount(), 2);
    EXPECT_EQ(mm.GetMemCallCount(), 1);
    EXPECT_EQ(mm.FreeMemCallCount(), 0);

    auto e = CatchNative([&] { mm.ReallocMem(p, 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30014);
    EXPECT_NE(e->Message().find("Cannot alocate 0 bytes"), std::string::npos);
    EXPECT_NE(e->Message().find("30286"), std::string::npos);
    EXPECT_EQ(std::string(p, 10), "0123456789");
    mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, ReallocOfOverrunBlockKeepsDataInNewBlock) {
    TQVLMemoryManager mm;
    char* p = static_cast<char*>(mm.GetMem(8));
    std::memcpy(p, "abcdefgh", 8);
    p[8] = 'Z'; // overrun
    char* const old = p;
    auto e = CatchNative([&] { mm.ReallocMem(p, 16); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30014);
    EXPECT_NE(e->Message().find("Memory overrun detected"), std::string::npos);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, old);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 16);
    EXPECT_EQ(std::string(p, 8), "abcdefgh");
    EXPECT_EQ(mm.TotalMemAllocated(), 16);
    mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

TEST(MemoryManagerTest, ReallocDeltaSteps) {
    struct Case {
        int64_t size, delta;
    } cases[] = {
        {0, 1024},
        {10240, 1024},
        {10241, 10240},
        {102400, 10240},
        {102401, 102400},
        {1048576, 102400},
        {1048577, 1048576},
        {10485760, 1048576},
        {10485761, 2097152},
        {104857600, 2097152},
        {104857601, 10485760},
        {1073741824, 10485760},
        {1073741825, 104857600},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetReallocDelta(c.size), c.delta) << c.size;
}

TEST(MemoryManagerTest, SafeMoveHandlesEveryOverlap) {
    for (int shift : {-5, -3, -2, -1, 0, 1, 2, 3, 5}) {
        SCOPED_TRACE(shift);
        char buf[32];
        for (int i = 0; i < 32; ++i)
            buf[i] = static_cast<char>('A' + i);
        std::string expected(buf, 32);
        const int src = 10;
        expected.replace(static_cast<size_t>(src + shift), 12, std::string(buf + src, 12));
        SafeMove(buf + src, buf + src + shift, 12);
        EXPECT_EQ(std::string(buf, 32), expected);
    }
}

// A fixed amount of free physical memory for the duration of a test.
class TFixedFreeMemory {
public:
    explicit TFixedFreeMemory(int64_t Bytes) {
        Amount = Bytes;
        FPrevious = SetFreeMemoryQuery([] { return Amount; });
    }
    ~TFixedFreeMemory() { SetFreeMemoryQuery(FPrevious); }

private:
    static inline int64_t Amount = 0;
    TQVLFreeMemoryQuery FPrevious;
};

TEST(MemoryManagerTest, FreeMemoryIsTheSmallerOfThePlatformsAndTheLimit) {
    const TFixedFreeMemory free(int64_t(3) << 30);
    struct Case {
        int64_t limit, expected;
    } cases[] = {{0, int64_t(3) << 30}, {1000, 1000}, {int64_t(4) << 30, int64_t(3) << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        TQVLMemoryManager mm(c.limit);
        EXPECT_EQ(mm.GetFreeMemorySize(), c.expected);
        EXPECT_EQ(mm.FreeSystemMemorySize(), int64_t(3) << 30);
    }
}

TEST(MemoryManagerTest, SharedInstanceLivesFromFirstAcquireToLastRelease) {
    // Start from no reference at all, whatever ran before in this process, and put the
    // process's instance back afterwards.
    const testkit::ScopedTunable instance(QVLMemoryManager, nullptr);
    const testkit::ScopedTunable users(MemoryManagerUserCount, 0u);
    const testkit::ScopedTunable pages(DefaultMaxMemoryPageCount);
    {
        const TFixedFreeMemory free(int64_t(2) << 30);
        AcquireMemoryManager();
        ASSERT_NE(QVLMemoryManager, nullptr);
        TQVLMemoryManager* const first = QVLMemoryManager;
        EXPECT_EQ(first->MaxMemorySize(), 0);
        EXPECT_EQ(DefaultMaxMemoryPageCount, 52428); // 2 GB div 10 div 4096
        DefaultMaxMemoryPageCount = 7;
        AcquireMemoryManager();
        AcquireMemoryManager();
        EXPECT_EQ(MemoryManagerUserCount, 3u);
        EXPECT_EQ(QVLMemoryManager, first);
        EXPECT_EQ(DefaultMaxMemoryPageCount, 7); // set only when the instance is made
        ReleaseMemoryManager();
        ReleaseMemoryManager();
        EXPECT_EQ(QVLMemoryManager, first);
        ReleaseMemoryManager();
        EXPECT_EQ(MemoryManagerUserCount, 0u);
        EXPECT_EQ(QVLMemoryManager, nullptr);
        ReleaseMemoryManager(); // one release too many stays at 0
        EXPECT_EQ(MemoryManagerUserCount, 0u);
    }
}

TEST(MemoryManagerTest, ScopedBlockFreesOnEveryWayOutUnlessReleased) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    const int64_t before = mm.TotalMemAllocated();
    {
        const TScopedMemoryBlock zeroed(int64_t(100), true);
        EXPECT_EQ(mm.GetMemoryBufferSize(zeroed.Data()), 100);
        const std::vector<uint8_t> zeros(100, 0);
        EXPECT_EQ(std::memcmp(zeroed.Data(), zeros.data(), zeros.size()), 0);
        EXPECT_EQ(mm.TotalMemAllocated(), before + 100);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
    try {
        TScopedMemoryBlock block(int64_t(50));
        std::memset(block.Data(), 0xAB, 50);
        throw std::runtime_error("leaves the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);

    // Released: the caller owns it. Reset to the same block keeps it; to another frees the old.
    void* kept;
    {
        TScopedMemoryBlock block(int64_t(30));
        kept = block.Release();
        EXPECT_EQ(block.Data(), nullptr);
    }
    EXPECT_EQ(mm.GetMemoryBufferSize(kept), 30);
    {
        TScopedMemoryBlock holder(kept);
        holder.Reset(kept);
        EXPECT_EQ(mm.GetMemoryBufferSize(holder.Data()), 30);
        holder.Reset(mm.GetMem(20));
        EXPECT_EQ(mm.TotalMemAllocated(), before + 20);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);

    // A failed allocation leaves nothing to free.
    EXPECT_EQ(NativeCodeOf([] { TScopedMemoryBlock none(int64_t(0)); }), 30286);
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

// A large block is resized by the allocator: its bytes, totals and guards follow, growing and
// shrinking, and a refusal for the limit leaves block and total as they were. A large block
// whose trailing guard was overwritten is still moved and reported.
TEST(MemoryManagerTest, LargeBlocksResizeInPlace) {
    const int64_t mib = InPlaceResizeMin;
    TQVLMemoryManager mm(8 * mib);
    auto* p = static_cast<uint8_t*>(mm.GetMem(mib + 100));
    for (int64_t i = 0; i < mib + 100; ++i)
        p[i] = uint8_t(i * 7);
    mm.ReallocMemAndClearTail(p, 3 * mib);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 3 * mib);
    EXPECT_EQ(mm.TotalMemAllocated(), 3 * mib);
    EXPECT_EQ(mm.MaxMemAllocated(), 3 * mib);
    bool same = true;
    for (int64_t i = 0; i < mib + 100; ++i)
        same = same && p[i] == uint8_t(i * 7);
    EXPECT_TRUE(same);
    EXPECT_EQ(p[mib + 100], 0);
    EXPECT_EQ(p[3 * mib - 1], 0);

    uint8_t* const before = p;
    auto e = CatchNative([&] { mm.ReallocMem(p, 9 * mib); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30014);
    EXPECT_NE(e->Message().find("30004"), std::string::npos) << e->Message();
    EXPECT_EQ(p, before);
    EXPECT_EQ(mm.TotalMemAllocated(), 3 * mib);

    mm.ReallocMem(p, mib + 1);
    EXPECT_EQ(mm.TotalMemAllocated(), mib + 1);
    EXPECT_EQ(p[mib], uint8_t(mib * 7));
    p[mib + 1] = 'Z'; // overrun
    e = CatchNative([&] { mm.ReallocMem(p, 2 * mib); });
    ASSERT_TRUE(e);
    EXPECT_NE(e->Message().find("Memory overrun detected"), std::string::npos);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 2 * mib);
    EXPECT_EQ(p[mib], uint8_t(mib * 7));
    mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
    EXPECT_EQ(mm.ReallocMemCallCount(), 4);
    EXPECT_EQ(mm.GetMemCallCount(), 1);
    EXPECT_EQ(mm.FreeMemCallCount(), 1);
}

// Freed blocks of a page size are taken again by the next request of that size. Each comes
// back with its guards, a zero-filled one when zeros are asked for, and counts like a fresh
// block; the limit still refuses one. Kept page blocks share the one retain limit with the kept
// large blocks.
TEST(MemoryManagerTest, PageSizedBlocksAreReused) {
    if (!MemoryManagerKeepsSpareBlocks) GTEST_SKIP() << "AddressSanitizer build: no spare blocks";
    TQVLMemoryManager mm(4 * 4096);
    for (int64_t size : {int64_t{1024}, int64_t{4096}, int64_t{16384}}) {
        SCOPED_TRACE(size);
        void* p = mm.GetMem(size);
        std::memset(p, 0xAB, static_cast<size_t>(size));
        void* const first = p;
        const int64_t keptBefore = mm.RetainedBytes();
        mm.FreeAndNilMem(p);
        EXPECT_EQ(mm.TotalMemAllocated(), 0);
        EXPECT_GE(mm.RetainedBytes(), keptBefore + size);
        void* q = mm.AllocMem(size);
        EXPECT_EQ(q, first);
        EXPECT_EQ(mm.RetainedBytes(), keptBefore);
        EXPECT_EQ(std::count(static_cast<uint8_t*>(q), static_cast<uint8_t*>(q) + size, 0), size);
        EXPECT_EQ(mm.GetMemoryBufferSize(q), size);
        EXPECT_EQ(mm.TotalMemAllocated(), size);
        mm.FreeAndNilMem(q);
    }
    // Other sizes are not kept for the page sizes.
    void* odd = mm.GetMem(4000);
    void* page = mm.GetMem(4096);
    EXPECT_NE(odd, page);
    mm.FreeAndNilMem(odd);
    mm.FreeAndNilMem(page);
    std::vector<void*> held;
    for (int i = 0; i < 4; ++i) held.push_back(mm.GetMem(4096));
    EXPECT_EQ(NativeCodeOf([&] { mm.GetMem(4096); }), 30004);
    for (void*& p : held) mm.FreeAndNilMem(p);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);

    // The retain limit bounds the page blocks kept: past it they go back to the system, and a
    // lower limit frees what no longer fits.
    mm.SetMaxMemorySize(0);
    mm.SetRetainLimit(0);
    for (int i = 0; i < 8; ++i) held.push_back(mm.GetMem(4096));
    mm.SetRetainLimit(3 * 4096 + 3 * 4096 / 2);
    for (void*& p : held) mm.FreeAndNilMem(p);
    held.clear();
    EXPECT_GT(mm.RetainedBytes(), 3 * 4096);
    EXPECT_LE(mm.RetainedBytes(), 3 * 4096 + 3 * 4096 / 2);
    mm.SetRetainLimit(4096 + 100);
    EXPECT_GT(mm.RetainedBytes(), 0);
    EXPECT_LE(mm.RetainedBytes(), 4096 + 100);
    mm.SetRetainLimit(0);
    EXPECT_EQ(mm.RetainedBytes(), 0);
}

// Threads take and free page-sized blocks at once: no block is ever handed to two of them.
TEST(MemoryManagerConcurrency, SpareBlocksGoToOneTakerAtATime) {
    constexpr int threads = 4, rounds = 3000;
    TQVLMemoryManager mm;
    std::vector<std::thread> workers;
    std::vector<int> clashes(threads, 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<uint8_t*> held;
            for (int i = 0; i < rounds; ++i) {
                auto* p = static_cast<uint8_t*>(mm.GetMem(4096));
                std::memset(p, t + 1, 4096);
                held.push_back(p);
                if (held.size() > 6 || i % 2 == 0) {
                    uint8_t*& q = held[static_cast<size_t>(i) % held.size()];
                    if (q[0] != t + 1 || q[4095] != t + 1) ++clashes[t];
                    mm.FreeAndNilMem(q);
                    q = held.back();
                    held.pop_back();
                }
            }
            for (uint8_t*& p : held) {
                if (p[0] != t + 1 || p[4095] != t + 1) ++clashes[t];
                mm.FreeAndNilMem(p);
            }
        });
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(clashes[t], 0);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
}

// Large freed blocks are kept for the next large request (their pages are written already),
// within the retain limit and counted in no total: a request takes the smallest kept block that
// holds it and is at most four times its size, a block grows where it is while its room lasts
// and into a kept block after that, a block with a broken guard is never kept, and the byte
// limit refuses a kept block as it refuses a new one.
TEST(MemoryManagerTest, LargeFreedBlocksAreKeptForReuse) {
    if (!TQVLMemoryManager::KeepsFreedBlocks()) GTEST_SKIP() << "this build keeps no blocks";
    const int64_t mib = 1048576;
    TQVLMemoryManager mm;
    mm.SetRetainLimit(16 * mib);
    auto take = [&](int64_t n, uint8_t fill) {
        auto* p = static_cast<uint8_t*>(mm.GetMem(n));
        std::memset(p, fill, static_cast<size_t>(n));
        return p;
    };
    uint8_t* big = take(8 * mib, 1);
    uint8_t* const bigAt = big;
    uint8_t* small = take(2 * mib, 2);
    uint8_t* const smallAt = small;
    mm.FreeAndNilMem(big);
    mm.FreeAndNilMem(small);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
    EXPECT_GE(mm.RetainedBytes(), 10 * mib);

    // Too small a request for either (a quarter of the smaller), and one larger than both, get
    // new blocks; one that fits the smaller takes it.
    void* tiny = mm.GetMem(mib / 4);
    void* huge = mm.GetMem(9 * mib);
    EXPECT_NE(tiny, smallAt);
    EXPECT_NE(huge, bigAt);
    EXPECT_NE(huge, smallAt);
    mm.FreeAndNilMem(tiny);
    mm.FreeAndNilMem(huge);
    auto* p = static_cast<uint8_t*>(mm.GetMem(mib + 100));
    EXPECT_EQ(p, smallAt);
    EXPECT_EQ(LoadLE<uint32_t>(p - 4), LeadGuardWord);
    EXPECT_EQ(LoadLE<uint32_t>(p + mib + 100), TrailGuardWord);
    EXPECT_EQ(mm.TotalMemAllocated(), mib + 100);
    for (int64_t i = 0; i < mib + 100; ++i)
        p[i] = uint8_t(i * 7);

    // Within its room the block grows where it is; past it, into the kept 8 MiB block, whose
    // place the old block takes among the kept ones.
    mm.ReallocMemAndClearTail(p, 2 * mib - 64);
    EXPECT_EQ(p, smallAt);
    EXPECT_EQ(p[2 * mib - 65], 0);
    mm.ReallocMem(p, 6 * mib);
    EXPECT_EQ(p, bigAt);
    EXPECT_EQ(mm.GetMemoryBufferSize(p), 6 * mib);
    EXPECT_EQ(mm.TotalMemAllocated(), 6 * mib);
    bool same = true;
    for (int64_t i = 0; i < mib + 100; ++i)
        same = same && p[i] == uint8_t(i * 7);
    EXPECT_TRUE(same);
    EXPECT_EQ(LoadLE<uint32_t>(p + 6 * mib), TrailGuardWord);
    EXPECT_GE(mm.RetainedBytes(), 2 * mib);
    EXPECT_LT(mm.RetainedBytes(), 4 * mib);

    // An overrun block is reported and not kept.
    const int64_t keptBefore = mm.RetainedBytes();
    p[6 * mib] = 'Z';
    EXPECT_EQ(NativeCodeOf([&] { mm.FreeAndNilMem(p); }), 30137);
    EXPECT_EQ(mm.RetainedBytes(), keptBefore);

    // The byte limit counts a kept block taken as any block.
    mm.SetMaxMemorySize(mib);
    EXPECT_EQ(NativeCodeOf([&] { (void)mm.GetMem(mib + 100); }), 30004);
    EXPECT_EQ(mm.RetainedBytes(), keptBefore);
    EXPECT_EQ(mm.TotalMemAllocated(), 0);

    // A limit keeps only what fits it; 0 keeps nothing.
    mm.SetMaxMemorySize(0);
    mm.SetRetainLimit(0);
    EXPECT_EQ(mm.RetainedBytes(), 0);
    void* q = mm.GetMem(2 * mib);
    mm.FreeAndNilMem(q);
    EXPECT_EQ(mm.RetainedBytes(), 0);
}

// A block freed and asked for again at the same size comes back, whatever the size's rounding:
// the heap's usable size may end a few bytes short of the next multiple of 16 (a table's record
// chunks of 240 KiB were never taken back, and every new table faulted its rows in afresh). A
// block grown within the room it has stays where it is.
TEST(MemoryManagerTest, KeptBlockServesItsOwnSize) {
    if (!TQVLMemoryManager::KeepsFreedBlocks()) GTEST_SKIP() << "this build keeps no blocks";
    for (const int64_t n : {int64_t{245760}, int64_t{245764}, int64_t{245772}, int64_t{262144},
                            int64_t{1048576 + 4}, int64_t{3 * 1048576 + 12}}) {
        TQVLMemoryManager mm;
        mm.SetRetainLimit(16 * 1048576);
        void* p = mm.GetMem(n);
        void* const at = p;
        mm.FreeAndNilMem(p);
        ASSERT_GT(mm.RetainedBytes(), 0) << n;
        void* q = mm.GetMem(n);
        EXPECT_EQ(q, at) << n;
        EXPECT_EQ(mm.RetainedBytes(), 0) << n;
        mm.FreeAndNilMem(q);
    }
}

// Threads that take, grow and free large blocks at once share the kept blocks: every block
// holds its own bytes, and the totals come back to zero.
TEST(MemoryManagerConcurrency, KeptBlocksServeOneThreadAtATime) {
    const int64_t kib = 1024;
    TQVLMemoryManager mm;
    mm.SetRetainLimit(8 * 1048576);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int64_t n = (200 + 37 * ((round + t) % 9)) * kib;
                auto* p = static_cast<uint8_t*>(mm.GetMem(n));
                std::memset(p, t + 1, static_cast<size_t>(n));
                mm.ReallocMem(p, 2 * n + 1048576);
                for (int64_t i = 0; i < n; i += 4096)
                    bad[size_t(t)] += p[i] != t + 1;
                mm.FreeAndNilMem(p);
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bad[size_t(t)], 0) << t;
    EXPECT_EQ(mm.TotalMemAllocated(), 0);
    EXPECT_LE(mm.RetainedBytes(), 8 * 1048576);
}

} // namespace
} // namespace qvl
