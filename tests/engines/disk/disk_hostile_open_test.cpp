// Opening a database file whose header or maps are damaged: the open is refused (or the damage
// raises where it is met), and nothing of the file is cut, grown or written over, neither by the
// open nor by the close.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "tests/core/catch_native.h"
#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::DiskWorld;
using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::WriteFileBytes;

constexpr int64_t FirstPage = 333;
constexpr int64_t PageSize = 4096;
constexpr size_t TotalPageCountAt = 298;
constexpr size_t FreePageCountAt = 302;

// A database of about a hundred pages: table T with 60 rows of 5000-byte BLOB values.
std::vector<uint8_t> MakeDatabase(DiskWorld& W) {
    {
        TQVLLocalSession& s = W.NewSession(true);
        TQVLLocalCursor& c = W.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (int32_t k = 0; k < 60; ++k)
            EXPECT_EQ(DiskWorld::Insert(c, {k, "r" + std::to_string(k), std::string(5000, 'b')}),
                      0);
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    return ReadFileBytes(W.Name);
}

// Connects one session to the file; the native code of the refusal, 0 when it connected.
int32_t TryConnect(DiskWorld& W, bool Exclusive) {
    TQVLLocalSession s;
    W.Prepare(s, Exclusive);
    try {
        s.SetConnected(true);
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    s.SetConnected(false);
    return 0;
}

TEST(DiskHostileOpen, DamagedHeadersAreRefusedAndTheFileStaysAsItIs) {
    DiskWorld w;
    const std::vector<uint8_t> good = MakeDatabase(w);
    ASSERT_GT(good.size(), 90u * PageSize);
    const int32_t total = LoadLE<int32_t>(good.data() + TotalPageCountAt);
    ASSERT_EQ(int64_t(good.size()), FirstPage + total * PageSize);

    // A database image (prologue and its first seven pages) as a BLOB value could hold it.
    DiskWorld small;
    const std::vector<uint8_t> image = ReadFileBytes(small.Name);
    ASSERT_LT(image.size(), 8u * PageSize);

    struct Case {
        const char* What;
        std::function<void(std::vector<uint8_t>&)> Damage;
        int32_t Code; // 0: the database opens (and closes)
    };
    const Case cases[] = {
        // Pages of 64 bytes put page 3 inside the free-space map: the file is 400 KB longer
        // than such a count needs and must not be cut to it.
        {"PageSize 64", [](std::vector<uint8_t>& B) { StoreLE<uint16_t>(B.data() + 12, 64); },
         50040},
        // Fewer pages than the directory and the table list name: never cut to three pages.
        {"TotalPageCount 3",
         [](std::vector<uint8_t>& B) {
             StoreLE<int32_t>(B.data() + TotalPageCountAt, 3);
             StoreLE<int32_t>(B.data() + FreePageCountAt, 0);
         },
         50041},
        // Half the pages: the catalogue lies below the count and the database opens, but
        // neither the open nor the close cuts the table's pages past it.
        {"TotalPageCount halved",
         [total](std::vector<uint8_t>& B) {
             StoreLE<int32_t>(B.data() + TotalPageCountAt, total / 2);
             StoreLE<int32_t>(B.data() + FreePageCountAt, 0);
         },
         0},
        // Terabytes the file does not have: never grown to them.
        {"TotalPageCount 2^31-1",
         [](std::vector<uint8_t>& B) { StoreLE<int32_t>(B.data() + TotalPageCountAt, INT32_MAX); },
         50240},
        {"HeaderSize 65535",
         [](std::vector<uint8_t>& B) { StoreLE<uint16_t>(B.data() + 14, 65535); }, 50037},
        // The real header fails its checks and a valid one stands inside a page: the file is
        // refused, not opened at the planted one.
        {"planted header, real one damaged",
         [&](std::vector<uint8_t>& B) {
             std::memcpy(B.data() + FirstPage + 40 * PageSize + 100, image.data(), image.size());
             StoreLE<double>(B.data() + 4, 0.5);
         },
         10637},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> bytes = good;
        c.Damage(bytes);
        WriteFileBytes(w.Name, bytes);
        for (bool exclusive : {true, false}) {
            SCOPED_TRACE(exclusive ? "exclusive" : "shared");
            EXPECT_EQ(TryConnect(w, exclusive), c.Code);
            const std::vector<uint8_t> after = ReadFileBytes(w.Name);
            EXPECT_EQ(after.size(), bytes.size());
            EXPECT_TRUE(after == bytes);
        }
    }
    // The undamaged file still opens.
    WriteFileBytes(w.Name, good);
    EXPECT_EQ(TryConnect(w, false), 0);
}

// Maps zeroed with five pages counted free: the first page they offer is map page 0. The insert
// that needs pages is refused, and the maps, the directory, the session slots and the table
// list (pages 0 to 6) are as they were.
TEST(DiskHostileOpen, ZeroedMapsGiveNoPageOfTheDatabaseAway) {
    DiskWorld w;
    std::vector<uint8_t> bytes = MakeDatabase(w);
    for (int64_t map = 0; map < 3; ++map)
        std::memset(bytes.data() + FirstPage + map * PageSize + 21, 0, PageSize - 21);
    StoreLE<int32_t>(bytes.data() + FreePageCountAt, 5);
    WriteFileBytes(w.Name, bytes);
    const size_t systemEnd = size_t(FirstPage + 7 * PageSize);

    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        TQVLLocalSession& s = w.NewSession(exclusive);
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Open(c);
        EXPECT_EQ(DiskWorld::Scan(c).size(), 60u);
        EXPECT_EQ(DiskWorld::Insert(c, {100, "new", std::string(20000, 'n')}), -1);
        EXPECT_NE(WideToUtf8(c.FErrorMessage).find("Native error: 50241"), std::string::npos)
            << WideToUtf8(c.FErrorMessage);
        DiskWorld::Release(c);
        s.SetConnected(false);
        const std::vector<uint8_t> after = ReadFileBytes(w.Name);
        ASSERT_GE(after.size(), systemEnd);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + long(systemEnd), after.begin()));
    }
}

} // namespace
} // namespace qvl
