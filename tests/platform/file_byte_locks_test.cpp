/*
 * Checks byte-range locks and share modes between separate opens of one file within a single
 * process. The fixture opens the same temporary file twice, and each test pairs a lock table with
 * one of the descriptors, so the two pairs act as rival users of the file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/file.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

class FileByteLocks : public ::testing::Test {
protected:
    void SetUp() override {
        FName = FDir.File("locks.bin");
        // This open creates the file, so it must come before the second, which expects it to
        // exist.
        FA = FileOpenShared(FName, fmCreate);
        FB = FileOpenShared(FName, fmOpenReadWrite | fmShareDenyNone);
        ASSERT_GE(FA, 0);
        ASSERT_GE(FB, 0);
    }
    void TearDown() override {
        FileClose(FA);
        FileClose(FB);
    }

    testkit::TempDir FDir;
    std::string FName;
    int FA = -1;
    int FB = -1;
};

TEST_F(FileByteLocks, RangesThatCannotBeLocked) {
    TFileByteLocks locks;
    EXPECT_FALSE(locks.Lock(FA, 0, 0));
    EXPECT_FALSE(locks.Lock(FA, -1, 1));
    // A two-byte range starting at INT64_MAX would end past the largest offset.
    EXPECT_FALSE(locks.Lock(FA, INT64_MAX, 2));
    EXPECT_FALSE(locks.IsRegionLocked(FA, 5, 0));
    EXPECT_EQ(locks.HeldCount(), 0u);
}

TEST_F(FileByteLocks, TwoOpensOfOneProcessExcludeEachOther) {
    TFileByteLocks a, b;
    // Covers bytes 100 to 109, so 109 is refused to the other open and 110 is free.
    ASSERT_TRUE(a.Lock(FA, 100, 10));
    EXPECT_FALSE(b.Lock(FB, 109, 1));
    EXPECT_TRUE(b.IsRegionLocked(FB, 105, 1));
    EXPECT_TRUE(b.Lock(FB, 110, 1));
    EXPECT_TRUE(a.IsRegionLocked(FA, 110, 1)); // held by the other open
    EXPECT_FALSE(a.Unlock(FA, 100, 5));         // only the whole range unlocks
    EXPECT_TRUE(a.Unlock(FA, 100, 10));
    EXPECT_TRUE(b.Lock(FB, 100, 10));
}

TEST_F(FileByteLocks, ClosingReleasesEverything) {
    TFileByteLocks a, b;
    ASSERT_TRUE(a.Lock(FA, 7, 1));
    FileClose(FA);
    a.Clear();
    // Keeps TearDown from closing the old descriptor number again, which may by then belong to
    // another file.
    FA = -1;
    EXPECT_EQ(a.HeldCount(), 0u);
    EXPECT_TRUE(b.Lock(FB, 7, 1));
}

TEST_F(FileByteLocks, ExclusiveCreateDeniesOtherOpens) {
    const std::string other = FDir.File("excl.bin");
    const int fd = FileOpenShared(other, fmCreate | fmShareExclusive);
    ASSERT_GE(fd, 0);
    EXPECT_LT(FileOpenShared(other, fmOpenRead | fmShareDenyNone), 0);
    FileClose(fd);
    const int again = FileOpenShared(other, fmOpenRead | fmShareDenyNone);
    EXPECT_GE(again, 0);
    FileClose(again);
}

} // namespace
} // namespace qvl
