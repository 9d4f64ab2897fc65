/*
 * Exercises the page chains that hold the engine's internal files, both those kept in a memory
 * stream and those read and written in place. A test makes a small database in a temporary folder,
 * writes through one file object and reads back through a fresh one, so that the result comes from
 * stored pages and not from the writer's memory. Several close the database, patch bytes on disk
 * and open it again. Page arithmetic runs through the tests: the first page of a chain holds 4065
 * data bytes and a later one 4075, so 8140 bytes fill two pages exactly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/constants.h"
#include "engines/file/internal_db_file.h"
#include "engines/file/system_directory.h"
#include "engines/file/table_list_file.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/catalogue_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::PatternBytes;
using testkit::ReadStreamFile;
using testkit::TempDir;
using testkit::TestFileType;
using testkit::TTestDatabase;
using testkit::WriteStreamFile;

// Pages in use (freed pages at the end of the file leave it at once).
int32_t UsedPages(TQVLDiskPageManager& Store) {
    // Taking free pages off the total gives the same answer wherever a page is freed. With 10
    // pages and 2 free, 8 are used; freeing one in the middle gives 10 - 3, freeing the last one
    // gives 9 - 2, and both are 7.
    return Store.GetTotalPageCount() - Store.GetFreePageCount();
}

// The stored form of the directory, the slot file, stream files of every size class and a
// table list of 257 tables, checked byte by byte by a script of its own.
TEST(InternalFiles, StoredFormat) {
    // The folder is declared before the database so that it is destroyed after it, when the
    // database file is no longer in use.
    TempDir dir;
    TTestDatabase db(dir.File("format.qvl"), 4096, 2);
    TQVLDiskPageManager& store = db.Store();
    TQVLSystemDirectory directory(&store);
    directory.CreateDirectory();
    TQVLActiveSessionFile slots(&store, TQVLLockParams{1, 1});
    const int32_t slotPage = slots.CreateFile(2);
    TQVLTableListFile tables(&store);
    const int32_t tablePage = tables.CreateFile();
    TQVLInternalDBFile functions(&store, TestFileType, -1, false, false);
    functions.CreateFile(0, -1, dbstNone, 0);
    directory.CreateFile(dbftActiveSessionsList, slotPage);
    directory.CreateFile(dbftTablesList, tablePage);
    directory.CreateFile(dbftStoredFunctionManager, functions.GetStartPageNo());
    directory.SaveDirectory();

    // Sizes on both sides of two limits: 4065 bytes are the most that one page takes and 4066 need
    // a second. The pair written with true goes to the script as plain (1433) and packed (1434).
    const int32_t fit = WriteStreamFile(store, PatternBytes(4065));
    const int32_t spill = WriteStreamFile(store, PatternBytes(4066));
    const int32_t plain = WriteStreamFile(store, PatternBytes(1433), true);
    const int32_t packed = WriteStreamFile(store, PatternBytes(1434), true);

    // Keeps the address of table 0, to be compared with that of table 256.
    TQVLRecordID first{};
    // 257 tables are one more than a state page takes: table 0 gets item 0 of the first page, and
    // table 256 gets item 0 of a second one.
    for (int32_t i = 0; i < 257; ++i) {
        TQVLTableListItem item;
        item.TableID = tables.GetNewTableID();
        item.CreationDate = 46000 + i;
        // One page number that is in use serves for all three fields, as no table data is read
        // here.
        item.MetaDataFilePageNo = item.MostUpdatedDataFilePageNo = item.LockFilePageNo = slotPage;
        const std::string name = "T" + std::to_string(i);
        tables.CreateTable(item, TQVLTableState{}, std::u16string(name.begin(), name.end()), u"");
        if (i == 0) {
            first = item.TableStateAddress;
            EXPECT_EQ(first.PageItemNo, 0);
            EXPECT_EQ(tables.GetHeader().StatePageCount, 1u);
        }
        if (i == 256) {
            EXPECT_NE(item.TableStateAddress.PageNo, first.PageNo);
            EXPECT_EQ(item.TableStateAddress.PageItemNo, 0);
            EXPECT_EQ(tables.GetHeader().StatePageCount, 2u);
        }
    }
    // The script reads the database file from outside this process, so the list is saved and the
    // database closed before it runs.
    tables.Save();
    db.Close();

    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_internal_files.py";
    const std::string args =
        " zero=" + std::to_string(functions.GetStartPageNo()) + " fit=" + std::to_string(fit) +
        " spill=" + std::to_string(spill) + " plain=" + std::to_string(plain) +
        " packed=" + std::to_string(packed) + " tables=" + std::to_string(tablePage);
    // The script reports through its exit status: anything but 0 fails the test, a missing python3
    // included. Only its standard output is thrown away, so error messages still show.
    EXPECT_EQ(std::system(("python3 " + script + " " + db.Name() + args + " > /dev/null").c_str()),
              0);

    // And everything reads back.
    db.Open();
    EXPECT_EQ(ReadStreamFile(db.Store(), packed), PatternBytes(1434));
    EXPECT_EQ(ReadStreamFile(db.Store(), spill), PatternBytes(4066));
    // A new directory object has to take its page numbers from the file; the one above would still
    // have them in memory.
    TQVLSystemDirectory loaded(&db.Store());
    loaded.LoadDirectory();
    EXPECT_EQ(loaded.GetFileFirstPageNo(dbftTablesList), tablePage);
    EXPECT_EQ(loaded.GetFileFirstPageNo(dbftStoredFunctionManager), functions.GetStartPageNo());
}

// The refused open must leave the object without a file: reading and writing after it still raise
// their own codes, 11849 and 11850. Page 2 is refused and page 3 is the first number tried that is
// accepted.
TEST(InternalFiles, OpenRefusesSystemPages) {
    TempDir dir;
    TTestDatabase db(dir.File("open.qvl"));
    TQVLInternalDBFile file(&db.Store(), TestFileType, -1, false, false);
    EXPECT_EQ(NativeCodeOf([&] { file.OpenFile(2); }), 10698);
    EXPECT_EQ(NativeCodeOf([&] { file.ReadFile(-1, dbstNone, 0); }), 11849);
    EXPECT_EQ(NativeCodeOf([&] { file.WriteFile(-1, dbstNone, 0); }), 11850);
    file.OpenFile(3);
    EXPECT_EQ(file.GetStartPageNo(), 3);
}

// Damaged chains, each a small fixture made by patching one field of a good file.
TEST(InternalFiles, DamagedChainsFailCleanly) {
    TempDir dir;
    TTestDatabase db(dir.File("chain.qvl"));
    // 4066 is the smallest size with a second page, which gives the cases below a link between
    // pages to damage.
    const int32_t a = WriteStreamFile(db.Store(), PatternBytes(4066)); // two pages
    TQVLInternalDBFile two(&db.Store(), TestFileType, -1, false, false);
    two.OpenFile(a);
    // The page list is filled by reading, so the number of the second page can be asked for only
    // after this call.
    two.ReadFile(-1, dbstNone, 0);
    const int32_t b = two.GetPages().GetItem(1);
    db.Close();
    // Taken after the close, so the copy is the finished file that each case starts from.
    const std::vector<uint8_t> good = testkit::ReadFileBytes(db.Name());

    // The cases add field offsets to these page starts: 4 is the next page, 8 the object id and 16
    // the page type. The first page also has the signature at 21, the stream size at 25, the
    // algorithm at 29 and its mode at 30.
    const int64_t pa = db.PageOffset(a);
    const int64_t pb = db.PageOffset(b);
    // Value is 64 bits wide so that one table can hold both -1 and 0xFFFFFFF0; it is cut down to
    // Width bytes when patched, which turns -1 into 0xFFFFFFFF.
    struct Case {
        const char* What;
        int64_t At;
        int64_t Value;
        int Width;
        int32_t Code;
    };
    // The expected codes follow from the 4066 bytes stored. With the link set to -1 the chain ends
    // after 4065 bytes, one too few; a size of 9000 asks for more than the 8140 that two pages
    // hold.
    const Case cases[] = {
        {"chain pointing back", pb + 4, a, 4, 11812},
        {"chain cut short", pa + 4, -1, 4, 50042},
        {"size the chain cannot hold", pa + 25, 9000, 4, 50042},
        {"size beyond any stream", pa + 25, 0xFFFFFFF0, 4, 50042},
        {"foreign page type", pb + 16, PageTypeIDTableRows, 2, 50040},
        {"foreign object id", pb + 8, 5, 4, 50040},
        {"next page is a map page", pa + 4, 2, 4, 50041},
        {"next page beyond the file", pa + 4, 99999, 4, 50041},
        {"unknown algorithm", pa + 29, 2, 1, 50043},
        {"zlib with another mode", pa + 30, 1, 1, 50043},
        {"signature", pa + 21, 0x58585858, 4, 11847},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Restoring the good bytes first keeps each case to a single changed field; otherwise the
        // damage of earlier cases would add up and hide which check raised the code.
        testkit::WriteFileBytes(db.Name(), good);
        if (c.Width == 4)
            db.Patch<uint32_t>(c.At, static_cast<uint32_t>(c.Value));
        else if (c.Width == 2)
            db.Patch<uint16_t>(c.At, static_cast<uint16_t>(c.Value));
        else
            db.Patch<uint8_t>(c.At, static_cast<uint8_t>(c.Value));
        // The damage is done while the database is closed and opening is expected to succeed: it
        // is the read of the chain that must find it.
        db.Open();
        EXPECT_EQ(NativeCodeOf([&] { ReadStreamFile(db.Store(), a); }), c.Code);
        db.Close();
    }
}

TEST(InternalFiles, LongerChainReadsAndTheNextWriteFreesTheSurplus) {
    TempDir dir;
    TTestDatabase db(dir.File("long.qvl"));
    const int32_t a = WriteStreamFile(db.Store(), PatternBytes(100));
    const int32_t b = WriteStreamFile(db.Store(), PatternBytes(50));
    db.Close();
    // Both files have the same page type and object id, so b's page passes as part of a's chain.
    // The size stored in a's first page is still 100.
    db.Patch<int32_t>(db.PageOffset(a) + 4, b); // a's chain runs on into b's page
    db.Open();
    TQVLInternalDBFile file(&db.Store(), TestFileType, -1, false, false);
    file.OpenFile(a);
    file.ReadFile(-1, dbstNone, 0);
    // The page list follows the links while the stream follows the stored size, hence two pages
    // for 100 bytes.
    EXPECT_EQ(file.GetPages().GetCount(), 2);
    EXPECT_EQ(file.GetDataStream()->GetSize(), 100);
    const int32_t usedBefore = UsedPages(db.Store());
    // 100 bytes need one page, so writing gives b's page back and the used count falls by one.
    // From here on b is no longer a file of its own.
    file.WriteFile(-1, dbstNone, 0);
    EXPECT_EQ(file.GetPages().GetCount(), 1);
    EXPECT_EQ(UsedPages(db.Store()), usedBefore - 1);
    EXPECT_EQ(ReadStreamFile(db.Store(), a), PatternBytes(100));
}

TEST(InternalFiles, RewritingShrinksAndGrowsTheChain) {
    TempDir dir;
    TTestDatabase db(dir.File("grow.qvl"));
    TQVLInternalDBFile file(&db.Store(), TestFileType, -1, false, false);
    file.CreateFile(0, -1, dbstNone, 0);
    // A reference to the file's own stream: what is put into it is what the next WriteFile stores.
    TQVLMemoryStream& s = *file.GetDataStream();
    // 12225 bytes are 10 more than three pages hold (4065 + 2 * 4075 = 12215), which forces a
    // fourth.
    const std::vector<uint8_t> big = PatternBytes(3 * 4075);
    s.Write(big.data(), int32_t(big.size()));
    file.WriteFile(-1, dbstNone, 0);
    ASSERT_EQ(file.GetPages().GetCount(), 4);
    const int32_t start = file.GetStartPageNo();
    const int32_t usedBefore = UsedPages(db.Store());

    // Cutting the stream keeps its first 100 bytes, and the check below relies on a shorter
    // pattern being the beginning of a longer one.
    s.SetSize(100);
    file.WriteFile(-1, dbstNone, 0);
    EXPECT_EQ(file.GetPages().GetCount(), 1);
    // The first page must stay the same through every rewrite, since its number is how others find
    // the file, as the system directory does.
    EXPECT_EQ(file.GetStartPageNo(), start);
    EXPECT_EQ(UsedPages(db.Store()), usedBefore - 3);
    EXPECT_EQ(ReadStreamFile(db.Store(), start), PatternBytes(100));

    // Emptied first, so that the stream ends up holding exactly the big pattern and nothing of the
    // 100 bytes.
    s.SetSize(0);
    s.Write(big.data(), int32_t(big.size()));
    file.WriteFile(-1, dbstNone, 0);
    ASSERT_EQ(file.GetPages().GetCount(), 4);
    // Starts at 2 because the first page was kept from before and need not lie next to the new
    // ones; only the three pages added together must follow each other.
    for (int32_t i = 2; i < 4; ++i)
        EXPECT_EQ(file.GetPages().GetItem(i), file.GetPages().GetItem(i - 1) + 1);
    EXPECT_EQ(ReadStreamFile(db.Store(), start), big);

    // Emptying keeps the first page and so the file itself; only DeleteFile gives that page back,
    // which makes four fewer than were used at the start.
    file.EmptyFile(-1, dbstNone, 0);
    EXPECT_EQ(file.GetPages().GetCount(), 1);
    EXPECT_TRUE(ReadStreamFile(db.Store(), start).empty());
    file.DeleteFile(-1, dbstNone, 0);
    EXPECT_EQ(UsedPages(db.Store()), usedBefore - 4);
}

// A stream file made with a size (a table's lock file) holds that many zeros in its stream too,
// so writing it back unchanged keeps its size and its pages.
TEST(InternalFiles, CreatedStreamFileKeepsItsSizeWhenWritten) {
    TempDir dir;
    TTestDatabase db(dir.File("sized.qvl"));
    TQVLInternalDBFile file(&db.Store(), TestFileType, -1, false, false);
    const int32_t size = 5000; // two pages
    file.CreateFile(size, -1, dbstNone, 0);
    // The stream has to hold the zeros already: WriteFile sizes the chain by the stream, so an
    // empty one would shrink the file to a single page.
    ASSERT_EQ(file.GetDataStream()->GetSize(), size);
    file.WriteFile(-1, dbstNone, 0);
    EXPECT_EQ(file.GetPages().GetCount(), 2);
    EXPECT_EQ(ReadStreamFile(db.Store(), file.GetStartPageNo()),
              std::vector<uint8_t>(size_t(size), 0));
}

TEST(InternalFiles, DirectBytesAcrossPages) {
    TempDir dir;
    TTestDatabase db(dir.File("direct.qvl"));
    // That is 8140 bytes, 4065 on the first page and 4075 on the second.
    const int32_t size = 2 * 4075 - 10; // the data ends exactly at the end of the second page
    TQVLInternalDBFile file(&db.Store(), PageTypeIDTableLocks, 9, true, false);
    file.CreateFile(size, -1, dbstNone, 0);
    ASSERT_EQ(file.GetPages().GetCount(), 2);
    const std::vector<uint8_t> data = PatternBytes(size);
    // Direct writes go to the pages without a WriteFile after them; the second object below sees
    // them through the store.
    file.DirectWriteBuffer(data.data(), size, 0, true);

    TQVLInternalDBFile again(&db.Store(), PageTypeIDTableLocks, 9, true, false);
    again.OpenFile(file.GetStartPageNo());
    again.ReadFile(-1, dbstNone, 0);
    EXPECT_EQ(again.GetSize(), uint32_t(size));
    // Reading a direct file loads its page list and size but makes no stream, so its bytes are
    // reached only through the direct calls.
    EXPECT_EQ(again.GetDataStream(), nullptr);
    std::vector<uint8_t> back(size);
    again.DirectReadBuffer(back.data(), size, 0, true);
    EXPECT_EQ(back, data);
    uint8_t one = 0;
    again.DirectReadBuffer(&one, 1, 4064, true); // the first byte of the second page
    EXPECT_EQ(one, data[4064]);

    // Reading, writing and probing raise different codes for the same bad range. A ReadCode of 0
    // marks a case where only the probe is tried.
    struct Case {
        int64_t Position, Count;
        int32_t ReadCode, WriteCode, ProbeCode;
    };
    // With 8140 bytes, a range of 2 from 8139 ends at 8141, one past the end. The empty range in
    // the last case is an error for the probe.
    const Case cases[] = {
        {-1, 1, 10647, 10651, 10658},
        // The data fills its last page, so a range past the size also passes the last page.
        {size - 1, 2, 10648, 10652, 10659},
        {4000, 9000, 10648, 10652, 10659},
        {0, 0, 0, 0, 10729},
    };
    // As large as the longest Count in the table, so the buffer itself is never too short.
    std::vector<uint8_t> room(9000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Position);
        if (c.ReadCode != 0) {
            EXPECT_EQ(NativeCodeOf([&] {
                          again.DirectReadBuffer(room.data(), int32_t(c.Count), c.Position, true);
                      }),
                      c.ReadCode);
            EXPECT_EQ(NativeCodeOf([&] {
                          again.DirectWriteBuffer(room.data(), int32_t(c.Count), c.Position, true);
                      }),
                      c.WriteCode);
        }
        EXPECT_EQ(NativeCodeOf([&] { again.IsRegionLocked(c.Position, c.Count); }), c.ProbeCode);
    }
    // With no stream to store, a direct file refuses WriteFile.
    EXPECT_EQ(NativeCodeOf([&] { again.WriteFile(-1, dbstNone, 0); }), 11851);
}

TEST(InternalFiles, ByteLocksAndProbes) {
    TempDir dir;
    TTestDatabase db(dir.File("bytes.qvl"));
    TQVLInternalDBFile file(&db.Store(), PageTypeIDTableLocks, 9, true, false);
    file.CreateFile(5000, -1, dbstNone, 0);
    db.Close();
    // Opened with false, as in the test below where another process has the database open too.
    db.Open(false);
    TQVLInternalDBFile shared(&db.Store(), PageTypeIDTableLocks, 9, true, false);
    shared.OpenFile(file.GetStartPageNo());
    shared.ReadFile(-1, dbstNone, 0);
    EXPECT_FALSE(shared.IsRegionLocked(0, 5000));
    EXPECT_TRUE(shared.LockByte(4070)); // on the second page
    // A lock is not counted: the same object cannot take a byte twice, and one unlock is enough to
    // release it, so a second unlock returns false.
    EXPECT_FALSE(shared.LockByte(4070));
    EXPECT_TRUE(shared.IsByteLocked(4070));
    // The region 4000 to 4099 covers the locked byte 4070, while the one in the next line ends at
    // 3999, before it.
    EXPECT_TRUE(shared.IsRegionLocked(4000, 100));
    EXPECT_FALSE(shared.IsRegionLocked(0, 4000));
    EXPECT_TRUE(shared.UnlockByte(4070));
    EXPECT_FALSE(shared.UnlockByte(4070));
    // Valid positions run from 0 to 4999, so 5000 is the first one refused. Each of the three
    // calls has its own code.
    EXPECT_EQ(NativeCodeOf([&] { shared.LockByte(5000); }), 10655);
    EXPECT_EQ(NativeCodeOf([&] { shared.UnlockByte(9000); }), 10656);
    EXPECT_EQ(NativeCodeOf([&] { shared.IsByteLocked(-1); }), 10657);
    // Inside the last page but past the size.
    uint8_t two[2];
    // The range ends at 5001, past the size but well inside the 8140 bytes of the two pages. That
    // gives other codes than a range that leaves the last page, such as 10648 for a read.
    EXPECT_EQ(NativeCodeOf([&] { shared.DirectReadBuffer(two, 2, 4999, true); }), 10649);
    EXPECT_EQ(NativeCodeOf([&] { shared.DirectWriteBuffer(two, 2, 4999, true); }), 10653);
    EXPECT_EQ(NativeCodeOf([&] { shared.IsRegionLocked(4999, 2); }), 10660);
}

// A holder that never lets go: the file lock gives up after the wait of the lock bytes.
TEST(InternalFiles, LockFileGivesUpAfterTheLimit) {
    // The clock the store is given outlives it: it is still asked while the database closes.
    uint32_t now = 0;
    int32_t pauses = 0;
    TempDir dir;
    TTestDatabase db(dir.File("lockfile.qvl"));
    const int32_t start = WriteStreamFile(db.Store(), PatternBytes(10));
    db.Close();
    db.Open(false);
    testkit::THelperProcess other;
    ASSERT_EQ(other.Ask("open " + db.Name() + " 0"), "ok");
    // The other process takes the byte at the start of the file's first page, the same one
    // LockFile has to get.
    ASSERT_EQ(other.Ask("lock " + std::to_string(db.PageOffset(start))), "1");

    // Time moves only when the store pauses, by 1000 ms whatever length it asks for, so the test
    // runs through the whole wait without sleeping.
    db.Store().SetLockWaitClock([&] { return now; },
                                [&](uint32_t) {
                                    ++pauses;
                                    now += 1000;
                                });
    TQVLInternalDBFile file(&db.Store(), TestFileType, -1, false, false);
    file.OpenFile(start);
    EXPECT_EQ(NativeCodeOf([&] { file.LockFile(true); }), 50044);
    // After the tenth pause the clock shows 10000, which is not yet more than the limit; the
    // eleventh brings it to 11000 and the wait ends.
    EXPECT_EQ(pauses, 11); // tries until more than 10000 ms have passed
    EXPECT_FALSE(file.GetExclusiveLock());

    ASSERT_EQ(other.Ask("unlock " + std::to_string(db.PageOffset(start))), "1");
    // The failed try must leave the object usable: the same one gets the lock once the holder lets
    // go, and the other process then sees the byte as taken.
    file.LockFile(true);
    EXPECT_TRUE(file.GetExclusiveLock());
    EXPECT_EQ(other.Ask("probe " + std::to_string(db.PageOffset(start))), "1");
    file.UnlockFile(true);
    EXPECT_FALSE(file.GetExclusiveLock());
    EXPECT_EQ(other.Ask("probe " + std::to_string(db.PageOffset(start))), "0");
}

// Per-table files go through the table's cache: their pages reach the file when the cache
// applies its changes.
TEST(InternalFiles, StreamFileThroughACache) {
    TempDir dir;
    TTestDatabase db(dir.File("cache.qvl"));
    TQVLTableCache cache(&db.Store(), db.Store().GetCache());
    TQVLInternalDBFile file(&db.Store(), QVLPageTypeIDTableMetadata, 77, false, false, &cache);
    file.CreateFile(0, 1, dbstTableMetaData, 5);
    const std::vector<uint8_t> data = PatternBytes(9000);
    file.GetDataStream()->Write(data.data(), int32_t(data.size()));
    file.WriteFile(1, dbstTableMetaData, 5);
    // Needed before the check below, whose file object has no cache and reads what the store
    // holds.
    cache.ApplyChanges(6, dbstNone, 0);

    TQVLInternalDBFile plain(&db.Store(), QVLPageTypeIDTableMetadata, 77, false, false);
    plain.OpenFile(file.GetStartPageNo());
    plain.ReadFile(-1, dbstNone, 0);
    TQVLMemoryStream& s = *plain.GetDataStream();
    EXPECT_EQ(std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()), data);
    // Opening with another object id succeeds; the mismatch of 78 and 77 comes out when the pages
    // are read, with the code of a foreign page.
    TQVLInternalDBFile foreign(&db.Store(), QVLPageTypeIDTableMetadata, 78, false, false);
    foreign.OpenFile(file.GetStartPageNo());
    EXPECT_EQ(NativeCodeOf([&] { foreign.ReadFile(-1, dbstNone, 0); }), 50040);
}

// A rewrite through the cache of the bytes written last leaves pages that hold them as they are
// (none taken for a change); pages that no longer hold them (their change cancelled) are written
// again, and every rewrite reads back as written, from the cache and from the file.
TEST(InternalFiles, RewriteThroughACacheLeavesPagesThatHoldItsBytes) {
    const std::vector<uint8_t> base = PatternBytes(9000); // three pages
    std::vector<uint8_t> middle = base, shorter = base, lastZero = base;
    // Flipping a bit makes sure that the byte differs. Position 5000 lies on the second page, so
    // the change is neither in the first page nor in the last.
    middle[5000] ^= 1;
    shorter.resize(8999); // the size in the first page's header, a clear byte on the last page
    lastZero.back() = 0;  // the last data byte becomes as clear as the rest after it
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        bool Cancelled; // written, its change cancelled, then written again
    };
    const Case cases[] = {{"same", base, false},
                          {"middle byte", middle, false},
                          {"one byte shorter", shorter, false},
                          {"last byte zero", lastZero, false},
                          {"middle byte after a cancel", middle, true},
                          {"shorter after a cancel", shorter, true},
                          {"last byte zero after a cancel", lastZero, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        TTestDatabase db(dir.File("rewrite.qvl"));
        TQVLTableCache cache(&db.Store(), db.Store().GetCache());
        TQVLInternalDBFile file(&db.Store(), QVLPageTypeIDTableMetadata, 77, false, false, &cache);
        file.CreateFile(0, 1, dbstTableMetaData, 5);
        TQVLMemoryStream& s = *file.GetDataStream();
        // Writes over the old bytes from the start and then sets the size. Without that last step,
        // 8999 bytes written over 9000 would leave one old byte at the end.
        const auto write = [&](const std::vector<uint8_t>& Bytes, uint32_t State) {
            s.Seek(0, soBeginning);
            s.Write(Bytes.data(), int32_t(Bytes.size()));
            s.SetSize(int64_t(Bytes.size()));
            file.WriteFile(1, dbstTableMetaData, State);
        };
        write(base, 5);
        ASSERT_EQ(file.GetPages().GetCount(), 3);
        // Applying the base leaves no updated pages, so those counted after the next write come
        // from that write alone.
        cache.ApplyChanges(6, dbstNone, 0);
        ASSERT_EQ(cache.GetUpdatedPages()->GetCount(), 0);
        // The file object has written these bytes once, but the cancel took them out of the cache.
        // The write that follows must not skip pages because they match what was written last.
        if (c.Cancelled) {
            write(c.Bytes, 6);
            cache.CancelSessionChanges(1);
            ASSERT_EQ(cache.GetUpdatedPages()->GetCount(), 0);
        }
        write(c.Bytes, 6);
        if (c.Bytes == base)
            EXPECT_EQ(cache.GetUpdatedPages()->GetCount(), 0);
        else
            EXPECT_GT(cache.GetUpdatedPages()->GetCount(), 0);
        // Read before the changes are applied, so the new bytes have to come from the cache.
        file.ReadFile(1, dbstTableMetaData, 6);
        EXPECT_EQ(std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()), c.Bytes);
        cache.ApplyChanges(7, dbstNone, 0);
        // Has no cache, so it shows what reached the store once the changes were applied.
        TQVLInternalDBFile stored(&db.Store(), QVLPageTypeIDTableMetadata, 77, false, false);
        stored.OpenFile(file.GetStartPageNo());
        stored.ReadFile(-1, dbstNone, 0);
        TQVLMemoryStream& read = *stored.GetDataStream();
        EXPECT_EQ(std::vector<uint8_t>(read.GetMemory(), read.GetMemory() + read.GetSize()),
                  c.Bytes);
    }
}

} // namespace
} // namespace qvl
