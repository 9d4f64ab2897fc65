/*
 * Drives the disk page manager against real files in temporary directories and checks both its
 * answers and the bytes it leaves behind. A typical test creates a database, closes it, alters raw
 * header or map bytes, then opens it with a fresh manager and compares the native error code. The
 * offsets share one layout: 333 bytes of headers and lock bytes, then the pages, of which 0, 1 and
 * 2 are the PFS, GAM and SGAM maps, so the first page handed out is 3. Fault injection, a fake
 * clock and a helper process supply the conditions one manager cannot produce alone: refused
 * opens, long waits and locks held elsewhere.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/constants.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::TempDir;
using testkit::WriteFileBytes;

// By the arithmetic of the lock wait test this asks for 10 * 10 = 100 ms, which is under the 10000
// ms floor measured there.
const TQVLLockParams Params{10, 10};

// Leaves a closed three-page database on disk, so the caller may rewrite its bytes before the next
// open. The crypto settings go in before creation because the new file is written with them.
void CreateDatabase(const std::string& name, uint16_t pageSize, uint16_t extent,
                    const TQVLCryptoInfo& crypto = {}) {
    TQVLDiskPageManager store(Params);
    store.SetCryptoInfo(crypto);
    store.CreateAndOpenDatabase(name, u"", 405, pageSize, extent, true);
    store.CloseDatabase();
}

// Errors pass through to the caller, which usually wraps the call in NativeCodeOf. The manager
// reports a read-only fallback through readOnly, and that answer is dropped here; a test that
// needs it calls OpenDatabase directly.
void Open(TQVLDiskPageManager& store, const std::string& name, bool exclusive = true,
          bool doNotCheckPassword = false) {
    bool readOnly = false;
    store.OpenDatabase(name, u"", readOnly, exclusive, doNotCheckPassword);
}

// Rewrites the whole file with one little-endian field replaced. T decides how many bytes change,
// so callers name it explicitly, and at + sizeof(T) must lie inside the file because nothing
// checks it. The tests call it only while no manager has the file open.
template <typename T> void Patch(const std::string& name, size_t at, T value) {
    std::vector<uint8_t> bytes = ReadFileBytes(name);
    StoreLE<T>(bytes.data() + at, value);
    WriteFileBytes(name, bytes);
}

// Checks the layout twice, through the manager's getters and through a separate script that reads
// the closed file, so an error shared by the manager's writer and reader still shows.
TEST(DiskPageManager, NewDatabaseHasTheFileFormat) {
    TempDir dir;
    const std::string name = dir.File("new.qvl");
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 405, 4096, 8, true);
        EXPECT_EQ(store.GetDatabaseFile().GetSize(), 333 + 3 * 4096);
        EXPECT_EQ(store.GetOffsetToFirstPage(), 333);
        EXPECT_EQ(store.GetTotalPageCount(), 3);
        EXPECT_EQ(store.GetFreePageCount(), 0);
        store.CloseDatabase();
    }
    // The script runs after the block above has closed the store, so it sees the finished file; a
    // non-zero exit status fails the test.
    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_new_database.py";
    EXPECT_EQ(std::system(("python3 " + script + " " + name + " > /dev/null").c_str()), 0);
    TQVLDiskPageManager store(Params);
    // The question is asked before and after this manager opens the file, and the answer must be
    // the same. While a database is open, asking about a different file is an error (11296).
    EXPECT_TRUE(store.IsQuorvanelDatabaseFile(name, u""));
    Open(store, name, false);
    EXPECT_TRUE(store.IsQuorvanelDatabaseFile(name, u""));
    EXPECT_EQ(NativeCodeOf([&] { store.IsQuorvanelDatabaseFile(dir.File("other.qvl"), u""); }),
              11296);
    EXPECT_EQ(NativeCodeOf([&] { Open(store, name, true); }), 10462);
    EXPECT_FALSE(store.GetExclusive()); // the failed open changed nothing
    const uint32_t sessions = store.GetDBHeader().MaxSessionCount; // a packed field: copied
    EXPECT_EQ(sessions, 405u);
    // Pages 0 to 2 are taken by the maps and none is free, so the file grows by one page.
    EXPECT_EQ(store.DirectAddPage(), 3);
    EXPECT_EQ(store.GetTotalPageCount(), 4);
}

// A refused geometry must be caught before the file is created, which is why the failing cases
// also check that no file exists.
TEST(DiskPageManager, CreationRefusesUnsafeGeometry) {
    struct Case {
        uint16_t PageSize, Extent;
        int32_t Code;
    };
    // A PFS page covers (PageSize - 21) * 8 pages, and that count must be a multiple of the
    // extent. For 4096 it is 32600: 200 divides it 163 times, while 256 leaves 88 over. For 128 it
    // is 856: 8 divides it, 12 leaves 4. The pairs 127 and 128 for the page size, and 3 and 4 for
    // the extent, sit on either side of the lower limits.
    const Case cases[] = {
        {127, 8, 50030},    {4096, 3, 50028},
        {4096, 257, 50031}, {128, 12, 50032}, // 856 pages per PFS page
        {4096, 256, 50032}, {128, 8, 0},
        {65535, 4, 0},      {4096, 200, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.PageSize << "/" << c.Extent);
        const std::string name = dir.File("g.qvl");
        TQVLDiskPageManager store(Params);
        if (c.Code == 0) {
            store.CreateAndOpenDatabase(name, u"", 1, c.PageSize, c.Extent, true);
            store.CloseDatabase();
            EXPECT_EQ(ReadFileBytes(name).size(), 333u + 3u * c.PageSize);
            // The next case uses the same name and may expect that no file is there.
            std::remove(name.c_str());
        } else {
            EXPECT_EQ(NativeCodeOf([&] {
                          store.CreateAndOpenDatabase(name, u"", 1, c.PageSize, c.Extent, true);
                      }),
                      c.Code);
            EXPECT_FALSE(FileExists(name));
        }
    }
}

// Accepted versions start at 5.0 and end below 100.0. The version also decides the layout, since
// it tells whether the stored-function header is present.
TEST(DiskPageManager, VersionRange) {
    TempDir dir;
    const std::string name = dir.File("v.qvl");
    // A file that begins with the signature is this database: its header is refused, never
    // searched past.
    for (double version : {4.99, 100.0}) {
        CreateDatabase(name, 4096, 8);
        Patch<double>(name, 4, version);
        TQVLDiskPageManager store(Params);
        EXPECT_EQ(NativeCodeOf([&] { Open(store, name); }), 10637) << version;
        EXPECT_FALSE(store.GetDatabaseFile().GetIsOpened());
    }
    CreateDatabase(name, 4096, 8);
    // Just under the upper limit, so the open succeeds and the file is read with the newer layout.
    Patch<double>(name, 4, 99.999999);
    {
        TQVLDiskPageManager store(Params);
        Open(store, name);
        EXPECT_EQ(store.GetOffsetToSFMHeader(), 322);
        EXPECT_TRUE(store.IsSystemPageNo(6));
    }
    // 5.0 has no stored-function header: the lock bytes follow the table-list header.
    CreateDatabase(name, 4096, 8);
    std::vector<uint8_t> bytes = ReadFileBytes(name);
    // Cutting the 8 bytes at 322 to 329 moves the lock bytes from 330 to 322 and the first page
    // from 333 to 325. Bytes and version must change together, or every page would be read 8 bytes
    // off.
    bytes.erase(bytes.begin() + 322, bytes.begin() + 330);
    StoreLE<double>(bytes.data() + 4, 5.0);
    WriteFileBytes(name, bytes);
    TQVLDiskPageManager store(Params);
    Open(store, name);
    EXPECT_EQ(store.GetOffsetToSFMHeader(), -1);
    EXPECT_EQ(store.GetOffsetToLockedBytes(), 322);
    EXPECT_EQ(store.GetOffsetToFirstPage(), 325);
    // Without stored functions, page 6 is an ordinary page; page 5 stays a system page in both
    // layouts.
    EXPECT_TRUE(store.IsSystemPageNo(5));
    EXPECT_FALSE(store.IsSystemPageNo(6));
    uint8_t magic[4];
    // Page 2 begins with its QVSP mark only if the page offset is computed from 325, so this
    // catches a first page still assumed at 333.
    store.DirectReadPagePart(magic, 2, 0, 4, true);
    EXPECT_EQ(std::memcmp(magic, "QVSP", 4), 0);
    EXPECT_EQ(store.DirectAddPage(), 3);
    store.CloseDatabase();
    EXPECT_EQ(ReadFileBytes(name).size(), 325u + 4u * 4096u);
}

// Each case damages one header field of an otherwise good file. The open must fail with the
// field's own code, leave no file open and not change the file's length, in exclusive and in
// shared mode alike.
TEST(DiskPageManager, OpeningRefusesUnsafeHeaders) {
    struct Case {
        const char* What;
        size_t At;
        int Width;
        int64_t Value;
        int32_t Code;
    };
    // At and Width locate the field. Value is 64 bits wide so that it can hold both 0xFFFFFFFF and
    // -1; the casts below cut it to the field's width, which turns -1 into four bytes of 0xFF. The
    // page counts are stored at 298 (total) and 302 (free), and a new file has 3 and 0. Two pages
    // are too few for the three maps, and 4 free pages exceed the 3 that exist.
    const Case cases[] = {
        {"page size below the structural minimum", 12, 2, 63, 50033},
        {"extent of 3 pages", 16, 2, 3, 50034},
        {"extent beyond the map page", 16, 2, 8 * (4096 - 21) + 1, 50034},
        {"short header", 14, 2, 297, 50035},
        {"short free-space header", 294, 1, 11, 50035},
        {"short table-list header", 295, 1, 0, 50035},
        {"two lock bytes", 296, 1, 2, 50035},
        {"reserved bytes beyond the file", 22, 4, 0xFFFFFFFF, 50036},
        {"two pages", 298, 4, 2, 50037},
        {"negative free count", 302, 4, -1, 50037},
        {"more free pages than pages", 302, 4, 4, 50037},
    };
    TempDir dir;
    const std::string name = dir.File("u.qvl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        CreateDatabase(name, 4096, 8);
        if (c.Width == 1) Patch<uint8_t>(name, c.At, uint8_t(c.Value));
        if (c.Width == 2) Patch<uint16_t>(name, c.At, uint16_t(c.Value));
        if (c.Width == 4) Patch<uint32_t>(name, c.At, uint32_t(c.Value));
        const size_t size = ReadFileBytes(name).size();
        // Neither open may repair the file, so the second meets the same damage as the first.
        for (bool exclusive : {true, false}) {
            TQVLDiskPageManager store(Params);
            EXPECT_EQ(NativeCodeOf([&] { Open(store, name, exclusive); }), c.Code);
            EXPECT_FALSE(store.GetDatabaseFile().GetIsOpened());
        }
        EXPECT_EQ(ReadFileBytes(name).size(), size);
    }
    // Largest pages with extents whose GAM interval would not fit a page number.
    CreateDatabase(name, 4096, 8);
    Patch<uint16_t>(name, 12, 65535);
    // A map page of 65535 bytes has (65535 - 21) * 8 = 524112 bits, so an extent of 4098 passes
    // the map page limit. The interval is 524112 * 4098 = 2147810976 pages, above the 2147483647
    // that a signed 32-bit page number can hold. With 4097 it would still fit, so this is the
    // smallest extent that overflows.
    Patch<uint16_t>(name, 16, 4098);
    TQVLDiskPageManager store(Params);
    EXPECT_EQ(NativeCodeOf([&] { Open(store, name); }), 50034);
}

// Refuses every read-write open of the database file with one error.
class TReadWriteOpenRefused : public TQVLFileIO {
public:
    explicit TReadWriteOpenRefused(int Error) : FError(Error) {}
    int Open(const std::string& FileName, TQVLFileRole Role, uint16_t Mode) override {
        // The low four bits of Mode hold the access and the higher ones the sharing, so the mask
        // makes the test independent of the share mode. Read-only opens go on to the real file.
        if ((Mode & 0x0F) != fmOpenRead) {
            // The caller tells one failure from another by errno, so it is set right before the -1
            // is returned.
            errno = FError;
            return -1;
        }
        return TQVLFileIO::Open(FileName, Role, Mode);
    }

private:
    int FError;
};

// Only EACCES and EROFS mean that writing is not permitted, and only they may turn a read-write
// request into a read-only session. The database is created before the fault is installed, since
// creation needs a writable file.
TEST(DiskPageManager, ReadWriteOpenFallsBackToReadOnlyOnlyWithoutWritePermission) {
    TempDir dir;
    const std::string name = dir.File("r.qvl");
    CreateDatabase(name, 4096, 8);
    const std::vector<uint8_t> before = ReadFileBytes(name);
    for (int error : {EACCES, EROFS, EIO, ENOSPC, EBUSY}) {
        SCOPED_TRACE(error);
        // Lives for one pass of the loop, so each error code gets its own replacement.
        testkit::TInstalledFileIO installed(std::make_shared<TReadWriteOpenRefused>(error));
        for (bool exclusive : {true, false}) {
            TQVLDiskPageManager store(Params);
            // Goes in as false, asking for read-write, and comes back true when the manager has
            // fallen back.
            bool readOnly = false;
            if (error == EACCES || error == EROFS) {
                store.OpenDatabase(name, u"", readOnly, exclusive, false);
                EXPECT_TRUE(readOnly);
                EXPECT_TRUE(store.GetReadOnly());
                EXPECT_EQ(store.GetDatabaseFile().GetAccessMode(), amReadOnly);
                EXPECT_EQ(store.GetTotalPageCount(), 3);
                EXPECT_NE(NativeCodeOf([&] { store.DirectAddPage(); }), 0);
            } else {
                // Any other failure is reported: no session believes it may write.
                EXPECT_EQ(NativeCodeOf(
                              [&] { store.OpenDatabase(name, u"", readOnly, exclusive, false); }),
                          30364);
                EXPECT_FALSE(store.GetDatabaseFile().GetIsOpened());
            }
        }
    }
    // No attempt, including the page addition refused in read-only mode, may have changed a byte.
    EXPECT_EQ(ReadFileBytes(name), before);
}

// Maps that offer their own pages, or the pages of the database's own files, as free.
TEST(DiskPageManager, AllocationNeverHandsOutMapOrSystemPages) {
    TempDir dir;
    const std::string name = dir.File("m.qvl");
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 4, 4096, 8, true);
        TQVLPageArray pages;
        store.AddPages(pages, 12, true); // pages 3 .. 14, the first four as a database's
        store.CloseDatabase();
    }
    // Start of the PFS bits: page 0 begins at 333 and its first 21 bytes are the page header.
    // Adding 2 * 4096 gives the same place in the SGAM page.
    const int64_t pfsData = 333 + 21;
    struct Case {
        const char* What;
        std::vector<int32_t> FreeBits; // PFS bits cleared, with FreePageCount set to their count
        int32_t Code;
    };
    const Case cases[] = {
        {"zeroed maps", {}, 50241},           {"the PFS page itself", {0}, 50241},
        {"the system directory", {3}, 50241}, {"the stored functions' page", {6}, 50241},
        {"an ordinary page", {9}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Read anew from the untouched file for each case, so damage does not add up; the altered
        // bytes go only to the copy.
        std::vector<uint8_t> bytes = ReadFileBytes(name);
        if (c.FreeBits.empty()) {
            // PFS, GAM and SGAM data areas all zero, five pages counted free.
            for (int32_t map = 0; map < 3; ++map)
                std::memset(bytes.data() + 333 + map * 4096 + 21, 0, 4096 - 21);
            StoreLE<int32_t>(bytes.data() + 302, 5);
        } else {
            // The page's PFS bit, and its extent's bit of the SGAM page (extent full).
            for (int32_t bit : c.FreeBits) {
                // A cleared bit means free. Page 9 is bit 1 of byte 1, and with extents of 8 pages
                // it lies in extent 1, so bit 1 of the first SGAM byte is cleared too. The SGAM
                // line reaches only that first byte, which is enough for pages below 64.
                bytes[size_t(pfsData + bit / 8)] &= uint8_t(~(1u << (bit % 8)));
                bytes[size_t(pfsData + 2 * 4096)] &= uint8_t(~(1u << (bit / 8)));
            }
            StoreLE<int32_t>(bytes.data() + 302, int32_t(c.FreeBits.size()));
        }
        const std::string copy = dir.File("copy.qvl");
        WriteFileBytes(copy, bytes);
        TQVLDiskPageManager store(Params);
        Open(store, copy);
        if (c.Code == 0) {
            // The control case: the same kind of edit on an ordinary page must make that page
            // available, which shows that the refusals come from the page numbers and not from the
            // edit.
            EXPECT_EQ(store.DirectAddPage(), c.FreeBits[0]);
            continue;
        }
        EXPECT_EQ(NativeCodeOf([&] { store.DirectAddPage(); }), c.Code);
        EXPECT_EQ(NativeCodeOf([&] { store.DirectAddPage(); }), c.Code); // still refused
        store.CloseDatabase();
        // A refused allocation must not leave a half-made change in the maps or the counters, not
        // even after closing.
        EXPECT_EQ(ReadFileBytes(copy), bytes);
    }
}

// The cases run in order on one open store, so later ones see the pages that earlier ones added or
// released.
TEST(DiskPageManager, PageErrors) {
    TempDir dir;
    const std::string name = dir.File("e.qvl");
    CreateDatabase(name, 128, 8);
    TQVLDiskPageManager store(Params);
    Open(store, name);
    const int32_t page = store.DirectAddPage();
    uint8_t buffer[16];
    // The last 16 bytes of a page are a valid part; the case at 128 - 15 ends one byte further and
    // is refused.
    store.DirectReadPagePart(buffer, 1, 128 - 16, 16, true);
    struct Case {
        const char* What;
        std::function<void()> Run;
        int32_t Code;
    };
    // With 128-byte pages a new map interval starts every 856 pages. Page 856 is far beyond this
    // small file, yet it is reported as a map page (11818), so that check comes before the one for
    // the file's end, which page 500 meets (11816). The double release first adds another page, so
    // that the released page is not the last one in the file. The refused write covers bytes 120
    // to 128 of a page whose last byte is 127.
    const Case cases[] = {
        {"release a map page", [&] { store.InternalRemovePage(0); }, 11818},
        {"release a map page of a later interval", [&] { store.InternalRemovePage(856); }, 11818},
        {"release a page beyond the file", [&] { store.InternalRemovePage(500); }, 11816},
        {"release twice",
         [&] {
             store.DirectAddPage();
             store.InternalRemovePage(page);
             store.InternalRemovePage(page);
         },
         11817},
        {"extent of 3 pages",
         [&] {
             TQVLDiskPageManager other(Params);
             other.CreateAndOpenDatabase(dir.File("x.qvl"), u"", 1, 4096, 3, true);
         },
         50028},
        {"read past the end", [&] { store.DirectReadPagePart(buffer, 40, 0, 16, true); }, 11673},
        {"part at PageSize - 15", [&] { store.DirectReadPagePart(buffer, 1, 128 - 15, 16, true); },
         10476},
        {"write part past the page", [&] { store.DirectWritePagePart(buffer, 1, 120, 9, true); },
         10477},
        {"negative page", [&] { store.GetPageOffset(-7); }, 10471},
        {"open while open", [&] { Open(store, name); }, 10462},
        {"create while open", [&] { store.CreateAndOpenDatabase(name, u"", 1, 4096, 8, true); },
         10461},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(NativeCodeOf(c.Run), c.Code);
    }
    // The failed release changed nothing: the page is free once.
    EXPECT_EQ(store.GetFreePageCount(), 1);
}

// The database may start anywhere in a file, and its offsets then shift by that start: 5000 + 333
// = 5333 for the first page.
TEST(DiskPageManager, DatabaseAppendedToAnExecutable) {
    TempDir dir;
    // A fixed seed gives the same program bytes on every run.
    std::mt19937 random(7);
    std::vector<uint8_t> exe(5000);
    for (uint8_t& b : exe)
        b = uint8_t(random());
    // A false match that the search has to pass over to find the real header at 5000.
    std::memcpy(exe.data() + 1000, DatabaseSignature.data(), 4); // no header behind it
    const std::string dbName = dir.File("db.qvl");
    CreateDatabase(dbName, 4096, 8);
    const std::string exeName = dir.File("program");
    std::vector<uint8_t> joined = exe;
    const std::vector<uint8_t> db = ReadFileBytes(dbName);
    joined.insert(joined.end(), db.begin(), db.end());
    WriteFileBytes(exeName, joined);

    TQVLDiskPageManager store(Params);
    EXPECT_TRUE(store.IsQuorvanelDatabaseFile(exeName, u""));
    Open(store, exeName, false);
    EXPECT_EQ(store.GetOffsetToHeader(), 5000);
    EXPECT_EQ(store.GetOffsetToFirstPage(), 5333);
    EXPECT_EQ(store.DirectAddPage(), 3);
    store.CloseDatabase();
    EXPECT_EQ(ReadFileBytes(exeName).size(), 5000u + 333u + 4u * 4096u);
    // Cuts the file back to the program alone, including the page added after joining, so the
    // result must equal the original bytes.
    store.RemoveDatabaseFromExe(exeName, u"");
    EXPECT_EQ(ReadFileBytes(exeName), exe);

    // Without a signature there is no database.
    EXPECT_FALSE(store.IsQuorvanelDatabaseFile(exeName, u""));
    EXPECT_EQ(NativeCodeOf([&] { Open(store, exeName); }), 11289);
    TQVLDatabaseFile plain;
    TQVLAccessMode access = amReadOnly;
    TQVLShareMode share = smShared;
    plain.OpenFile(exeName, u"", access, share, false);
    // The four signature bytes at 1000 are still in the file, so the result of -1 shows that they
    // do not count without a valid header behind them.
    EXPECT_EQ(plain.GetOffsetToSignature(DatabaseSignature, 0), -1);
}

TQVLCryptoInfo Blowfish(const std::string& password) {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = craBlowfish;
    info.CryptoMode = acmCBC;
    info.Password = password;
    return info;
}

// Checks which pages are encrypted by looking at the raw file, then that the right password reads
// them back and the wrong one is refused.
TEST(DiskPageManager, EncryptedDatabase) {
    TempDir dir;
    const std::string name = dir.File("c.qvl");
    const std::string plainName = dir.File("p.qvl");
    CreateDatabase(name, 1024, 8, Blowfish("right"));
    CreateDatabase(plainName, 1024, 8);
    int32_t pageNo;
    {
        TQVLDiskPageManager store(Params);
        store.SetCryptoInfo(Blowfish("right"));
        Open(store, name);
        pageNo = store.DirectAddPage();
        TQVLPage page(&store, store.GetCache());
        page.SetPageNo(pageNo);
        store.InitPage(&page);
        // Filled with one repeated byte value before the header is set.
        const uint8_t fill = page.GetPageData()[0];
        for (int32_t i = 0; i < page.GetPageDataSize(); ++i)
            ASSERT_EQ(page.GetPageData()[i], fill) << i;
        // Set after InitPage, which fills the data area and would overwrite it.
        std::memcpy(page.GetPageData(), "secret data", 11);
        store.InternalWritePage(&page);
        // Must follow the full page write, which would otherwise put the page object's own bytes
        // over the part. With false as the last argument the part is encrypted: the file does not
        // show it below, and reading with the same flag returns it.
        store.DirectWritePagePart("part", pageNo, 600, 4, false);
        // A session slot page is stored plain whatever its state type.
        TQVLPage slots(&store, store.GetCache());
        slots.SetPageNo(store.DirectAddPage());
        store.InitPage(&slots);
        // The header is handed out as a copy, so the changed type takes effect only through
        // SetPageHeader, and it has to be set before the write that decides on encryption.
        TQVLDiskPageHeader header = slots.GetPageHeader();
        header.PageType = PageTypeIDActiveSessionList;
        slots.SetPageHeader(header);
        store.InternalWritePage(&slots);
        EXPECT_EQ(slots.GetPageNo(), pageNo + 1);
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(name);
    // The maps stay readable without a key. The data page hides even its QVSP mark, while the
    // session page right after it shows its own.
    for (int32_t map = 0; map < 3; ++map)
        EXPECT_EQ(std::memcmp(bytes.data() + 333 + map * 1024, "QVSP", 4), 0) << map;
    EXPECT_NE(std::memcmp(bytes.data() + 333 + pageNo * 1024, "QVSP", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 333 + (pageNo + 1) * 1024, "QVSP", 4), 0);
    EXPECT_NE(std::memcmp(bytes.data() + 333 + pageNo * 1024 + 600, "part", 4), 0);

    TQVLDiskPageManager wrong(Params);
    wrong.SetCryptoInfo(Blowfish("wrong"));
    EXPECT_EQ(NativeCodeOf([&] { Open(wrong, name); }), 10712);
    EXPECT_FALSE(wrong.GetDatabaseFile().GetIsOpened());
    wrong.CloseDatabase();
    // Skipping the check lets the same wrong key open the file. This also shows that the failed
    // open and the close after it left the manager usable.
    Open(wrong, name, true, true); // the key is not checked
    wrong.CloseDatabase();

    TQVLDiskPageManager store(Params);
    store.SetCryptoInfo(Blowfish("right"));
    Open(store, name);
    EXPECT_TRUE(CryptoInUse.load());
    TQVLPage page(&store, store.GetCache());
    page.SetPageNo(pageNo);
    store.InternalReadPage(&page);
    EXPECT_EQ(std::memcmp(page.GetPageData(), "secret data", 11), 0);
    char part[4];
    store.DirectReadPagePart(part, pageNo, 600, 4, false);
    EXPECT_EQ(std::memcmp(part, "part", 4), 0);

    // Opening a plain database afterwards leaves wiping on for the process.
    TQVLDiskPageManager plain(Params);
    Open(plain, plainName);
    EXPECT_TRUE(CryptoInUse.load());
}

// Pages come into the cache as the file holds them, read for reading or copied for a change,
// plain or encrypted; a new page is zero past its header, and a page the file does not reach
// fails to read and leaves nothing behind in the cache.
TEST(DiskPageManager, CachedPagesHoldTheirWholeImage) {
    const TQVLCryptoInfo crypto = Blowfish("right");
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempDir dir;
        const std::string name = dir.File("i.qvl");
        CreateDatabase(name, 1024, 8, encrypted ? crypto : TQVLCryptoInfo{});
        TQVLDiskPageManager store(Params);
        if (encrypted) store.SetCryptoInfo(crypto);
        Open(store, name);
        TQVLDatabaseCache& cache = *store.GetCache();
        // Differs between pages at any given position, and between neighbouring positions within a
        // page: page 3 starts 40, 47 and page 4 starts 53, 60. A swapped or shifted page therefore
        // fails the comparison.
        const auto pattern = [](int32_t PageNo, int32_t i) {
            return static_cast<uint8_t>(PageNo * 13 + i * 7 + 1);
        };
        std::vector<int32_t> pages;
        for (int32_t n = 0; n < 3; ++n) {
            TQVLPage page(&store, &cache);
            page.SetPageNo(store.DirectAddPage());
            store.InitPage(&page);
            // Only plain databases promise zeros; with encryption the fill is one repeated byte
            // that need not be zero.
            if (!encrypted) {
                for (int32_t i = 0; i < page.GetPageDataSize(); ++i)
                    ASSERT_EQ(page.GetPageData()[i], 0) << i; // a new page is zero
            }
            for (int32_t i = 0; i < page.GetPageDataSize(); ++i)
                page.GetPageData()[i] = pattern(page.GetPageNo(), i);
            store.InternalWritePage(&page);
            pages.push_back(page.GetPageNo());
        }
        const auto holdsImage = [&](const TQVLPageHandle& Page) {
            for (int32_t i = 0; i < Page->GetPageDataSize(); ++i)
                if (Page->GetPageData()[i] != pattern(Page->GetPageNo(), i)) return false;
            return true;
        };
        for (const int32_t pageNo : pages) {
            TQVLPageHandle read = cache.GetPage(2, pageNo, dbstIndex, 1, true, false, false);
            EXPECT_TRUE(holdsImage(read)) << pageNo;
            // The copy is requested while the shared page is still held. It must have equal
            // contents but its own buffer, or a change would show through to readers.
            TQVLPageHandle copy = cache.GetPage(2, pageNo, dbstIndex, 1, true, true, true);
            EXPECT_TRUE(holdsImage(copy)) << pageNo;
            EXPECT_NE(copy->GetPageBuffer(), read->GetPageBuffer());
        }
        // A stale shared page is read again into a new page.
        cache.CancelChanges();
        {
            TQVLPageHandle again =
                cache.GetPage(3, pages[0], dbstIndex, 2, true, false, false);
            EXPECT_TRUE(holdsImage(again));
        }
        // Taken before the failing read, because a page entered in the cache and not removed after
        // the failure would raise the count. The file has only 6 pages, so page 4000 cannot be
        // read.
        const int32_t shared = cache.GetSharedPageCount();
        EXPECT_NE(NativeCodeOf([&] { cache.GetPage(5, 4000, dbstIndex, 2, true, false, false); }),
                  0);
        EXPECT_EQ(cache.GetSharedPageCount(), shared);
    }
}

// The clock and the pause are replaced, so more than ten seconds of waiting pass without real
// delay.
TEST(DiskPageManager, LockByteWaitGivesUpAfterTheLimit) {
    TempDir dir;
    const std::string name = dir.File("l.qvl");
    CreateDatabase(name, 4096, 8);
    testkit::THelperProcess other;
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    // The three lock bytes are 330 to 332; this one has to be obtained for a shared open.
    ASSERT_EQ(other.Ask("lock 330"), "1"); // lock byte +0

    uint32_t now = 1000;
    std::vector<uint32_t> pauses;
    TQVLDiskPageManager store(TQVLLockParams{3, 4}); // 12 ms asked; the floor is 10000 ms
    // Each pause moves the clock by 500 ms whatever length was asked for. After 20 pauses exactly
    // 10000 ms have passed, which is not yet over the limit; the 21st makes it 10500 and the wait
    // ends. The requested lengths double from 1 to 2 to 4 and stay at the delay of 4.
    store.SetLockWaitClock([&] { return now; },
                           [&](uint32_t ms) {
                               pauses.push_back(ms);
                               now += 500;
                           });
    EXPECT_EQ(NativeCodeOf([&] { Open(store, name, false); }), 12297);
    EXPECT_FALSE(store.GetDatabaseFile().GetIsOpened());
    ASSERT_EQ(pauses.size(), 21u); // tries until more than 10000 ms have passed
    EXPECT_EQ(pauses[0], 1u);
    EXPECT_EQ(pauses[1], 2u);
    EXPECT_EQ(pauses[2], 4u); // never more than the delay
    EXPECT_EQ(pauses.back(), 4u);

    ASSERT_EQ(other.Ask("unlock 330"), "1");
    pauses.clear();
    Open(store, name, false);
    // With the byte free the first try succeeds, so the earlier timeout left nothing that slows a
    // new open.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(store.GetTotalPageCount(), 3);
}

// A second process asks about absolute file offsets, which checks that the manager locks the very
// bytes the format assigns and not just some bytes of its own choosing.
TEST(DiskPageManager, LockBytesAndPageBytesAreSeenByOtherProcesses) {
    TempDir dir;
    const std::string name = dir.File("b.qvl");
    CreateDatabase(name, 4096, 8);
    TQVLDiskPageManager store(Params);
    Open(store, name, false);
    testkit::THelperProcess other;
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    ASSERT_TRUE(store.LockTableList(true));
    ASSERT_TRUE(store.LockStoredFunctions());
    // A probe answers 1 for a locked byte. The table list uses 331 and the stored functions 332,
    // while 330 has to stay free after the open.
    EXPECT_EQ(other.Ask("probe 331"), "1");
    EXPECT_EQ(other.Ask("probe 332"), "1");
    EXPECT_EQ(other.Ask("probe 330"), "0");
    EXPECT_TRUE(store.UnlockTableList());
    EXPECT_TRUE(store.UnlockStoredFunctions());
    // The lock is already gone, so a second release reports false.
    EXPECT_FALSE(store.UnlockStoredFunctions());
    EXPECT_EQ(other.Ask("probe 331"), "0");

    // Byte 5 of page 3 is at 12626, while the file ends at 12621: a page's bytes can be locked
    // before the page exists.
    const int64_t at = 333 + 3 * 4096 + 5;
    ASSERT_TRUE(store.LockPageByte(3, 5, true));
    // A repeated lock by the same manager is refused and does not count as held twice, so the
    // single unlock below is enough to let the other process in.
    EXPECT_FALSE(store.LockPageByte(3, 5, true));
    EXPECT_EQ(other.Ask("lock " + std::to_string(at)), "0");
    EXPECT_TRUE(store.UnlockPageByte(3, 5, true));
    EXPECT_EQ(other.Ask("lock " + std::to_string(at)), "1");
    EXPECT_TRUE(store.IsPageByteLocked(3, 5));
    // The other process now holds the byte. The first region runs from at - 10 to at + 9 and
    // includes it; the second starts one byte after it.
    EXPECT_TRUE(store.IsFileRegionLocked(at - 10, 20));
    EXPECT_FALSE(store.IsFileRegionLocked(at + 1, 20));
}

} // namespace
} // namespace qvl
