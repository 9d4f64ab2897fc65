#include "core/thread_list.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/qvl_exception.h"
#include "core/registered_critical_section.h"

namespace qvl {
namespace {

TEST(TQVLThreadListTest, RemovingLastItemReleasesStorageAndAddAllocatesAgain) {
    TQVLThreadList list;
    int a = 0, b = 0;
    list.Add(&a);
    list.Add(&b);
    list.Add(&a);
    list.Remove(&a); // the first occurrence
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.LockList().GetItem(0), &b);
    list.UnlockList();
    list.Remove(&a);
    list.Remove(&a); // absent: nothing happens
    EXPECT_EQ(list.GetCount(), 1);
    list.Delete(0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCapacity(), 0);
    list.Add(&b);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_GT(list.GetCapacity(), 0);
}

TEST(TQVLThreadListTest, GrowsByTheDefaultStepItWasMadeWith) {
    // The steps reach the list exchanged: made with (10, 100) it grows 10 at a time, where a
    // plain list made with the same arguments starts with 20.
    TQVLThreadList list;
    TQVLList plain(0, 10, 100);
    int a = 0;
    plain.Add(&a);
    EXPECT_EQ(plain.GetCapacity(), 20);
    const struct {
        int32_t count;
        int32_t capacity;
    } steps[] = {{1, 10}, {10, 10}, {11, 20}, {21, 30}};
    for (const auto& step : steps) {
        while (list.GetCount() < step.count)
            list.Add(&a);
        EXPECT_EQ(list.GetCapacity(), step.capacity) << step.count;
    }
}

TEST(TQVLThreadListTest, DeleteOutsideListRaisesAndLeavesListUnlocked) {
    TQVLThreadList list;
    int a = 0;
    list.Add(&a);
    for (int32_t index : {-1, 1}) {
        try {
            list.Delete(index);
            ADD_FAILURE() << "no error for " << index;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11612);
            EXPECT_EQ(e.Message(), "Invalid index " + std::to_string(index) +
                                       ", count = 1 - Native error: 11612");
        }
    }
    // The failed operations left the lock: another thread can take it.
    std::thread([&] { list.Add(&a); }).join();
    EXPECT_EQ(list.GetCount(), 2);
}

TEST(TQVLThreadListTest, LockListHoldsOtherThreadsOutAndNestsOwnOperations) {
    TQVLThreadList list("Sessions");
    int a = 0;
    TQVLList& items = list.LockList();
    items.Add(&a); // re-entry by the holder, also through the base class
    EXPECT_EQ(items.GetCount(), 1);
    std::latch tried(1);
    std::thread other([&] {
        tried.count_down();
        list.Add(&a); // waits for UnlockList
    });
    tried.wait();
    list.Remove(&a);
    EXPECT_EQ(items.GetCount(), 0); // the other thread is still held out
    list.UnlockList();
    other.join();
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(TQVLThreadIntArrayTest, CallersShareReadLockAndWriteAlone) {
    TQVLThreadIntArray ids;
    EXPECT_EQ(ids.ThreadSync().GetOwner(), &ids);
    EXPECT_TRUE(ids.ThreadSync().GetOwnerName().starts_with("TQVLThreadIntArray - "));
    EXPECT_FALSE(ids.ThreadSync().GetAllowNestedLocks());
    ids.Lock(true);
    ids.Add(7);
    ids.Add(7);
    ids.Lock(false); // the writer reads under its own write lock
    EXPECT_EQ(ids.ItemCount, 1);
    ids.Unlock();
    ids.Unlock();
    ids.Lock(false);
    std::thread([&] {
        ids.Lock(false); // readers hold together
        EXPECT_EQ(ids.ThreadSync().GetActive(), 2);
        EXPECT_TRUE(ids.IsValueExists(7));
        ids.Unlock();
    }).join();
    ids.Unlock();
    EXPECT_EQ(ids.ThreadSync().GetActive(), 0);
}

} // namespace
} // namespace qvl
