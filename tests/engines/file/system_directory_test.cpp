/*
 * Exercises the list of files stored in a database and the slot file that hands out session ids,
 * both on real database files in a temporary directory. The directory is built and saved by one
 * object and read back by a second, and its decoder is also fed hand-made bytes. The slot tests
 * start from a database reopened shared, so that a helper process can hold a slot beside this one.
 * Refusals are recognised by their native error code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "engines/file/system_directory.h"
#include "platform/endian.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/catalogue_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::TempDir;
using testkit::TTestDatabase;

TEST(SystemDirectory, EntriesAndLookups) {
    TempDir dir;
    TTestDatabase db(dir.File("dir.qvl"));
    TQVLSystemDirectory directory(&db.Store());
    directory.CreateDirectory();
    const int32_t a = db.Store().DirectAddPage();
    const int32_t b = db.Store().DirectAddPage();
    directory.CreateFile(dbftActiveSessionsList, a);
    directory.CreateFile(dbftTablesList, b);
    directory.CreateFile(dbftTablesList, a); // the earlier entry wins
    directory.SaveDirectory();

    TQVLSystemDirectory loaded(&db.Store());
    loaded.LoadDirectory();
    EXPECT_EQ(loaded.GetFileList().size(), 3u);
    EXPECT_EQ(loaded.GetFileFirstPageNo(dbftTablesList), b);
    EXPECT_EQ(loaded.GetFileFirstPageNo(dbftActiveSessionsList), a);
    // A file type without an entry answers -1 instead of raising an error.
    EXPECT_EQ(loaded.GetFileFirstPageNo(dbftStoredFunctionManager), -1);
}

// The directory has to start on page 3, so a single page allocated before it is enough to make the
// creation fail.
TEST(SystemDirectory, CreationNeedsPageThree) {
    TempDir dir;
    TTestDatabase db(dir.File("three.qvl"));
    (void)db.Store().DirectAddPage(); // page 3 is taken
    TQVLSystemDirectory directory(&db.Store());
    EXPECT_EQ(NativeCodeOf([&] { directory.CreateDirectory(); }), 30392);
}

TEST(SystemDirectory, DamagedContentsAreRefused) {
    // Packs each entry into five bytes, a little-endian page number and then the type, and appends
    // Extra zero bytes. Extra may be 4 at most, the size of the zero buffer.
    auto bytesOf = [](std::initializer_list<std::pair<int32_t, uint8_t>> Entries, int Extra) {
        TQVLMemoryStream s;
        for (const auto& [page, id] : Entries) {
            uint8_t b[5];
            StoreLE<int32_t>(b, page);
            b[4] = id;
            s.Write(b, 5);
        }
        const uint8_t zeros[4] = {};
        s.Write(zeros, Extra);
        return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
    };
    struct Case {
        const char* What;
        std::vector<uint8_t> Bytes;
        int32_t Code;
    };
    // Whole entries are counted: 9 bytes give 9 / 5 = 1 entry, one too few, while 11 bytes give 2
    // and the last byte is ignored. The file is said to have 10 pages, so page 10 is already
    // outside it.
    const Case cases[] = {
        {"nine bytes hold one entry", bytesOf({{4, 2}}, 4), 10633},
        {"empty", {}, 10633},
        {"page below 3", bytesOf({{4, 2}, {2, 1}}, 0), 50045},
        {"page beyond the file", bytesOf({{4, 2}, {10, 1}}, 0), 50045},
        {"unknown file type", bytesOf({{4, 2}, {5, 4}}, 0), 50045},
        {"file type 0", bytesOf({{4, 0}, {5, 1}}, 0), 50045},
        {"good, with a spare byte", bytesOf({{4, 2}, {5, 1}}, 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TQVLMemoryStream s;
        if (!c.Bytes.empty()) s.Write(c.Bytes.data(), int32_t(c.Bytes.size()));
        if (c.Code == 0)
            EXPECT_EQ(TQVLSystemDirectory::LoadEntries(s, 10).size(), 2u);
        else
            EXPECT_EQ(NativeCodeOf([&] { TQVLSystemDirectory::LoadEntries(s, 10); }), c.Code);
    }
}

// A database whose slot file allows two sessions, opened shared.
class SessionSlots : public testing::Test {
protected:
    void SetUp() override {
        FDatabase = std::make_unique<TTestDatabase>(FDir.File("slots.qvl"), 4096, 2);
        TQVLActiveSessionFile slots(&FDatabase->Store(), TQVLLockParams{1, 1});
        FStartPage = slots.CreateFile(2);
        FDatabase->Close();
        FDatabase->Open(false);
    }

    // Members are destroyed in reverse order, so the database goes before the directory that holds
    // its file.
    TempDir FDir;
    std::unique_ptr<TTestDatabase> FDatabase;
    int32_t FStartPage = -1;
};

TEST_F(SessionSlots, ConnectAndDisconnectInOneProcess) {
    TQVLActiveSessionFile slots(&FDatabase->Store(), TQVLLockParams{1, 1});
    EXPECT_EQ(NativeCodeOf([&] { slots.Connect(); }), 11849);
    slots.OpenFile(FStartPage);
    EXPECT_FALSE(slots.IsAnySessionConnected());
    EXPECT_EQ(slots.Connect(), 0);
    EXPECT_EQ(slots.Connect(), 1);
    EXPECT_TRUE(slots.IsAnySessionConnected());
    EXPECT_EQ(NativeCodeOf([&] { slots.Connect(); }), 10842);
    // Slot 1 stays taken, so the next id shows that a freed slot is used again.
    slots.Disconnect(0);
    EXPECT_EQ(slots.Connect(), 0);
    slots.Disconnect(1);
    EXPECT_EQ(NativeCodeOf([&] { slots.Disconnect(1); }), 20095);
    EXPECT_EQ(NativeCodeOf([&] { slots.Disconnect(7); }), 20095);
}

TEST_F(SessionSlots, KilledHolderFreesItsSlot) {
    testkit::THelperProcess other;
    ASSERT_EQ(other.Ask("dbopen " + FDatabase->Name()), "ok");
    ASSERT_EQ(other.Ask("slot " + std::to_string(FStartPage)), "0");
    TQVLActiveSessionFile slots(&FDatabase->Store(), TQVLLockParams{1, 1});
    slots.OpenFile(FStartPage);
    EXPECT_EQ(slots.Connect(), 1);
    EXPECT_EQ(NativeCodeOf([&] { slots.Connect(); }), 10842);
    // The helper never disconnects; its death alone has to release slot 0.
    other.Kill(); // returns once waitpid has
    EXPECT_EQ(slots.Connect(), 0);
}

TEST_F(SessionSlots, SizeMustMatchTheHeader) {
    FDatabase->Close();
    // The file was made for two sessions. A count of 3 in its header no longer fits its size, and
    // the failed open must leave no handle behind.
    FDatabase->Patch<uint32_t>(FDatabase->PageOffset(FStartPage) + 25, 3);
    FDatabase->Open(false);
    TQVLActiveSessionFile slots(&FDatabase->Store(), TQVLLockParams{1, 1});
    EXPECT_EQ(NativeCodeOf([&] { slots.OpenFile(FStartPage); }), 50046);
    EXPECT_EQ(slots.GetHandle(), nullptr);
}

} // namespace
} // namespace qvl
