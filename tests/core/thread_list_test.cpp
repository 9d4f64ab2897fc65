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
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.LockList()[0], &b);
    list.UnlockList();
    list.Remove(&a);
    list.Remove(&a); // absent: nothing happens
    EXPECT_EQ(list.Count(), 1);
    list.Delete(0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    list.Add(&b);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_GT(list.Capacity(), 0);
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
    std::thread([&] { EXPECT_EQ(list.Count(), 1); }).join();
}

TEST(TQVLThreadListTest, LockListHoldsOtherThreadsOutAndNestsOwnOperations) {
    TQVLThreadList list("Sessions");
    int a = 0;
    std::vector<void*>& items = list.LockList();
    list.Add(&a); // re-entry by the holder
    EXPECT_EQ(items.size(), 1u);
    std::latch tried(1);
    std::thread other([&] {
        tried.count_down();
        list.Add(&a); // waits for UnlockList
    });
    tried.wait();
    list.Remove(&a);
    EXPECT_TRUE(items.empty()); // the other thread is still held out
    list.UnlockList();
    other.join();
    EXPECT_EQ(list.Count(), 1);
}

} // namespace
} // namespace qvl
