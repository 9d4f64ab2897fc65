// Commits through the write-ahead log of a file held exclusively: a commit is whole or absent
// whatever write a crash or a power loss interrupts, a flushed commit survives a power loss, a
// checkpoint moves the committed blocks into the file, and a log that does not fit its file is
// refused with both files kept. Modes meet: a hot journal before an exclusive open, a log
// before a shared one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/crc32.h"
#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/file_io.h"
#include "platform/endian.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/engines/file/ledger_kit.h"

namespace qvl {
namespace {

using testkit::CheckLedger;
using testkit::CommitLedger;
using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::TempDir;
using testkit::TFaultFileIO;
using testkit::TInstalledFileIO;
using testkit::WriteFileBytes;

const TQVLLockParams Params{10, 10};
// Changed bytes fewer than this many equal bytes apart go in one range of a part frame.
constexpr int32_t PartRangeGapForTests = 16;
constexpr uint16_t PageSize = 512;

bool Exists(const std::string& Name) {
    struct stat st {};
    return ::stat(Name.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& Name) {
    struct stat st {};
    return ::stat(Name.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// A ledger database at version 1 of owner 0, closed (so checkpointed); returns its name.
std::string MakeLedgerFile(const TempDir& Dir) {
    const std::string name = Dir.File("ledger.qvl");
    TQVLDiskPageManager store(Params);
    store.CreateAndOpenDatabase(name, u"", 4, PageSize, 8, true);
    testkit::CreateLedger(store);
    CommitLedger(store, 0, 1, true);
    store.CloseDatabase();
    return name;
}

std::unique_ptr<TQVLDiskPageManager> OpenLedger(const std::string& Name, bool Exclusive = true,
                                               int64_t CheckpointLimit = 0) {
    auto store = std::make_unique<TQVLDiskPageManager>(Params);
    bool readOnly = false;
    store->OpenDatabase(Name, u"", readOnly, Exclusive, false);
    if (CheckpointLimit > 0) store->SetCheckpointLimit(CheckpointLimit);
    return store;
}

// The native code F raised, 0 when it raised nothing.
template <typename F> int32_t CodeOrZero(F&& f) {
    try {
        f();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// Puts Bytes in the database file and LogBytes in its log: the open refuses them with 50224
// (a frame that does not fit its header) and leaves both files as they were.
void ExpectRefusedKeepingBoth(const std::string& Name, const std::vector<uint8_t>& Bytes,
                              const std::string& Log, const std::vector<uint8_t>& LogBytes) {
    WriteFileBytes(Name, Bytes);
    WriteFileBytes(Log, LogBytes);
    EXPECT_EQ(CodeOrZero([&] { OpenLedger(Name); }), 50224);
    EXPECT_EQ(ReadFileBytes(Name), Bytes);
    EXPECT_EQ(ReadFileBytes(Log), LogBytes);
}

int64_t LedgerVersion(TQVLDiskPageManager& Store) {
    std::string problem;
    const int64_t version = CheckLedger(Store, 0, problem);
    EXPECT_GE(version, 0) << problem;
    return version;
}

TQVLLogContents ReadLogBytes(const std::vector<uint8_t>& Bytes) {
    const TQVLJournalReader reader = [&](int64_t Pos, void* Buffer, int64_t Count) {
        if (Pos < 0 || Count < 0 || Pos > int64_t(Bytes.size()) - Count) return false;
        std::memcpy(Buffer, Bytes.data() + Pos, size_t(Count));
        return true;
    };
    return ReadLogContents(reader, int64_t(Bytes.size()));
}

// The commits the log file of database Name holds (a checkpoint leaves none).
size_t LogCommits(const std::string& Name) {
    return ReadLogBytes(ReadFileBytes(LogFileNameOf(Name))).Commits.size();
}

TEST(Log, AnExclusiveOpenCommitsThroughTheLogAndASharedOneThroughTheJournal) {
    TempDir dir;
    const std::string name = MakeLedgerFile(dir);
    EXPECT_FALSE(Exists(LogFileNameOf(name)));
    EXPECT_FALSE(Exists(JournalFileNameOf(name)));
    {
        auto store = OpenLedger(name);
        EXPECT_TRUE(store->UsesLog());
        const std::vector<uint8_t> before = ReadFileBytes(name);
        CommitLedger(*store, 0, 2, false);
        // The file is untouched until a checkpoint; the log holds the commit.
        EXPECT_EQ(ReadFileBytes(name), before);
        EXPECT_GT(SizeOf(LogFileNameOf(name)), LogHeaderSize);
        EXPECT_EQ(LedgerVersion(*store), 2);
    }
    // The close copied the log into the file and removed it.
    EXPECT_FALSE(Exists(LogFileNameOf(name)));
    {
        auto store = OpenLedger(name, false);
        EXPECT_FALSE(store->UsesLog());
        EXPECT_EQ(LedgerVersion(*store), 2);
        CommitLedger(*store, 0, 3, false);
        EXPECT_FALSE(Exists(LogFileNameOf(name)));
        EXPECT_TRUE(Exists(JournalFileNameOf(name)));
    }
    auto store = OpenLedger(name);
    EXPECT_EQ(LedgerVersion(*store), 3);
}

// A plain commit writes the log and syncs nothing; a flushed one syncs the log once; neither
// writes the file. Commits write over zeros the log file already holds, so its size (which a
// sync would have to record as well) stays.
TEST(Log, APlainCommitSyncsNothingAndAFlushedOneTheLogOnce) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    auto store = OpenLedger(name);
    CommitLedger(*store, 0, 2, false); // makes the log (its header and folder synced)
    const int64_t logFileSize = SizeOf(LogFileNameOf(name));
    EXPECT_GE(logFileSize, LogZeroFillStart);
    for (const bool flush : {false, true, false, true}) {
        SCOPED_TRACE(flush ? "flush" : "plain");
        const int64_t before = store->GetSyncCount();
        io->ResetCounts();
        CommitLedger(*store, 0, flush ? 4 : 7, flush);
        EXPECT_EQ(SizeOf(LogFileNameOf(name)), logFileSize);
        EXPECT_EQ(io->Syncs(), flush ? 1 : 0);
        EXPECT_EQ(io->SyncsOf(frJournal), flush ? 1 : 0);
        EXPECT_EQ(store->GetSyncCount() - before, flush ? 1 : 0);
        for (const TFaultFileIO::TEvent& e : io->Events)
            EXPECT_NE(e.Role, frDatabase) << e.Kind;
    }
    // A flush with nothing new to sync costs nothing.
    io->ResetCounts();
    store->FlushFileBuffers();
    EXPECT_EQ(io->Syncs(), 0);
}

// Past its limit the log is copied into the file (synced) and emptied: its next generation
// begins over the old one's bytes, with no cut and no new zeros, and a sync of the generation's
// frame its only sync. A checkpoint whose write or sync fails leaves the log whole, the commit
// stands, and the next commit tries again (after a failed sync of the file: only once reopened).
TEST(Log, ACheckpointCopiesTheLogAndAFailedOneIsRetried) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    {
        auto store = OpenLedger(name, true, 1);
        // The commit that passes the limit copies the log itself.
        store->SetBackgroundCheckpoints(false);
        const std::vector<uint8_t> before = ReadFileBytes(name);
        CommitLedger(*store, 0, 2, false);
        EXPECT_EQ(LogCommits(name), 0u);
        EXPECT_NE(ReadFileBytes(name), before);
        EXPECT_EQ(LedgerVersion(*store), 2);
        const int64_t logSize = SizeOf(log);
        const int64_t generation = ReadLogBytes(ReadFileBytes(log)).Generation;
        EXPECT_GE(generation, 2);
        io->ResetCounts();
        CommitLedger(*store, 0, 3, false);
        EXPECT_EQ(LogCommits(name), 0u);
        EXPECT_EQ(ReadLogBytes(ReadFileBytes(log)).Generation, generation + 1);
        EXPECT_EQ(SizeOf(log), logSize);
        int64_t logWrites = 0;
        for (const TFaultFileIO::TEvent& e : io->Events) {
            EXPECT_NE(e.Kind, 'T') << e.Role;
            logWrites += e.Kind == 'W' && e.Role == frJournal ? 1 : 0;
        }
        EXPECT_EQ(logWrites, 2); // the commit, the next generation's frame
        EXPECT_EQ(io->SyncsOf(frJournal), 2); // before the copy, the generation's frame
        EXPECT_EQ(io->SyncsOf(frDatabase), 1);

        // Every write of the file fails: the commit stands in the log.
        io->FailWritesFrom(1, frDatabase);
        CommitLedger(*store, 0, 3, false);
        EXPECT_EQ(LogCommits(name), 1u);
        EXPECT_EQ(LedgerVersion(*store), 3);
        io->Restart();
        CommitLedger(*store, 0, 4, false);
        EXPECT_EQ(LogCommits(name), 0u);
        EXPECT_EQ(LedgerVersion(*store), 4);

        // The next generation's frame cannot be written: the checkpoint stands, and the next
        // commit begins the generation before its frames.
        io->FailWritesFrom(2, frJournal); // after the commit's own write
        CommitLedger(*store, 0, 5, false);
        io->Restart();
        EXPECT_EQ(LedgerVersion(*store), 5);
        CommitLedger(*store, 0, 6, false);
        EXPECT_EQ(LogCommits(name), 0u);
        store->SetCheckpointLimit(int64_t(1) << 20);
        CommitLedger(*store, 0, 7, false);
        EXPECT_EQ(LogCommits(name), 1u);
        store->SetCheckpointLimit(1);

        // The file's sync fails: the log stays and nothing more changes until reopened.
        io->FailNextSyncOf(frDatabase);
        CommitLedger(*store, 0, 8, false);
        EXPECT_GE(LogCommits(name), 1u);
        EXPECT_EQ(NativeCodeOf([&] { CommitLedger(*store, 0, 9, false); }), 50223);
        EXPECT_EQ(LedgerVersion(*store), 8);
    }
    EXPECT_TRUE(Exists(LogFileNameOf(name)));
    auto store = OpenLedger(name);
    EXPECT_EQ(LedgerVersion(*store), 8);
    EXPECT_FALSE(Exists(LogFileNameOf(name)));
}

// An injected failure of any write or sync of a flushed commit makes it raise and leaves the
// store at the version before; the store goes on (after a failed sync: once reopened), and a
// reopen finds one whole version.
TEST(Log, AFailedWriteOrSyncOfACommitLeavesNoHalfCommit) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> file = ReadFileBytes(name);
    int64_t writes = 0;
    int64_t syncs = 0;
    {
        auto store = OpenLedger(name);
        io->ResetCounts();
        // Version 3 also allocates a page: the maps and the prologue are in the commit.
        CommitLedger(*store, 0, 3, true);
        writes = io->Writes();
        syncs = io->Syncs();
    }
    ASSERT_GE(writes, 2); // the log's header, the commit
    ASSERT_GE(syncs, 2);  // the header (and the folder), the commit
    int64_t unnoticed = 0;
    for (int64_t k = 1; k <= writes + syncs; ++k) {
        const bool sync = k > writes;
        const int64_t at = sync ? k - writes : k;
        SCOPED_TRACE(testing::Message() << (sync ? "sync " : "write ") << at);
        WriteFileBytes(name, file);
        std::remove(LogFileNameOf(name).c_str());
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 1);
        if (sync)
            io->FailSync(at);
        else
            io->FailWrite(at);
        bool failed = false;
        try {
            CommitLedger(*store, 0, 3, true);
        } catch (const std::exception&) {
            failed = true;
        }
        io->Restart();
        if (!failed) {
            // Only the zeros the log file is given ahead of its end may fail unnoticed: the
            // commit stands.
            ++unnoticed;
            EXPECT_EQ(LedgerVersion(*store), 3);
            store.reset();
            store = OpenLedger(name);
            EXPECT_EQ(LedgerVersion(*store), 3);
            continue;
        }
        EXPECT_EQ(ReadFileBytes(name), file);
        EXPECT_EQ(LedgerVersion(*store), 1);
        if (CodeOrZero([&] { CommitLedger(*store, 0, 3, true); }) == 50223) {
            store.reset();
            store = OpenLedger(name);
            EXPECT_EQ(LedgerVersion(*store), 1);
            CommitLedger(*store, 0, 3, true);
        }
        EXPECT_EQ(LedgerVersion(*store), 3);
        store.reset();
        store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 3);
    }
    EXPECT_EQ(unnoticed, 1); // the first commit's zeros
}

// Commits 2 to 6 (4 flushed), with a checkpoint after every commit or none before the close. A
// crash after every write (whole or torn), with or without a power loss that keeps a random
// share of the unsynced writes, leaves one whole version: never part of a commit, never older
// than the last flushed commit that returned, and after a crash without power loss never older
// than the last commit that returned.
TEST(Log, EveryWriteOfCommitsAndCheckpointsLeavesOneWholeVersion) {
    for (const int64_t limit : {int64_t(0), int64_t(1)}) {
        SCOPED_TRACE(testing::Message() << "checkpoint limit " << limit);
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir);
        const std::vector<uint8_t> start = ReadFileBytes(name);
        auto run = [&](uint32_t& Returned, uint32_t& Flushed) {
            auto store = OpenLedger(name, true, limit);
            for (uint32_t v = 2; v <= 6; ++v) {
                CommitLedger(*store, 0, v, v == 4);
                Returned = v;
                if (v == 4) Flushed = v;
            }
            store->CloseDatabase();
        };
        int64_t writes = 0;
        {
            uint32_t returned = 0, flushed = 0;
            io->ResetCounts();
            run(returned, flushed);
            writes = io->Writes();
        }
        ASSERT_GT(writes, 5);
        std::set<int64_t> seen;
        for (const bool torn : {false, true})
            for (int64_t k = 1; k <= writes; ++k)
                for (const bool powerLoss : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "write " << k << (torn ? " torn" : "")
                                                    << (powerLoss ? ", power lost" : ""));
                    // The record of unsynced writes starts afresh (keeping every one changes
                    // nothing) before the files are put back behind the layer's back.
                    io->LosePower(1, 0);
                    WriteFileBytes(name, start);
                    std::remove(LogFileNameOf(name).c_str());
                    uint32_t returned = 1, flushed = 1;
                    io->StopAfterWrite(k, torn);
                    try {
                        run(returned, flushed);
                    } catch (const std::exception&) {
                    }
                    io->Halt();
                    if (powerLoss) io->LosePower(0.5, uint32_t(k));
                    io->Restart();
                    std::unique_ptr<TQVLDiskPageManager> store;
                    try {
                        store = OpenLedger(name);
                    } catch (const EQVLException& e) {
                        ADD_FAILURE() << e.what();
                        std::remove(LogFileNameOf(name).c_str());
                        continue;
                    }
                    const int64_t version = LedgerVersion(*store);
                    EXPECT_GE(version, powerLoss ? flushed : returned);
                    EXPECT_LE(version, 6);
                    seen.insert(version);
                    CommitLedger(*store, 0, 7, false);
                    EXPECT_EQ(LedgerVersion(*store), 7);
                }
        EXPECT_GE(seen.size(), 2u);
    }
}

// A checkpoint cut off inside its writes of the prologue (the headers before page 0) leaves it
// part old, part new, in any pattern of sectors or bytes; the open still takes the log and
// copies it whole. The same log beside another database is refused with both files kept.
TEST(Log, ACheckpointTornInThePrologueIsReplayed) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Another database: the same ledger, taken further than this log goes (the ledger at
    // version 2 would be a state of this log's file, and is taken).
    {
        auto store = OpenLedger(name);
        for (uint32_t v = 2; v <= 6; ++v)
            CommitLedger(*store, 0, v, false);
    }
    const std::vector<uint8_t> other = ReadFileBytes(name);
    WriteFileBytes(name, start);
    // Versions 2 and 3 in the log, the process gone before any checkpoint.
    {
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 0, 3, true);
        io->Halt();
        store.reset();
        io->Restart();
    }
    const std::vector<uint8_t> logBytes = ReadFileBytes(log);
    ASSERT_EQ(ReadFileBytes(name), start);
    {
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 3);
    }
    const std::vector<uint8_t> done = ReadFileBytes(name);
    const size_t prologue = size_t(LoadLE<int64_t>(logBytes.data() + 32));
    ASSERT_GT(prologue, 0u);
    ASSERT_LE(prologue, start.size());
    ASSERT_NE(std::vector<uint8_t>(start.begin(), start.begin() + std::ptrdiff_t(prologue)),
              std::vector<uint8_t>(done.begin(), done.begin() + std::ptrdiff_t(prologue)));
    // The prologue in chunks taken alternately from before and after the checkpoint (sectors
    // of 512 bytes, odd pieces of a torn write), the pages as they were before it.
    int mixed = 0;
    for (const size_t chunk : {size_t(1), size_t(7), size_t(100), size_t(512)})
        for (const bool newFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << "chunks of " << chunk << (newFirst ? ", new first" : ""));
            std::vector<uint8_t> torn = start;
            for (size_t i = 0; i < prologue; ++i)
                if (((i / chunk) % 2 == 0) == newFirst) torn[i] = done[i];
            if (std::equal(torn.begin(), torn.begin() + std::ptrdiff_t(prologue), start.begin()) ||
                std::equal(torn.begin(), torn.begin() + std::ptrdiff_t(prologue), done.begin()))
                continue;
            ++mixed;
            WriteFileBytes(name, torn);
            WriteFileBytes(log, logBytes);
            auto store = OpenLedger(name);
            EXPECT_EQ(LedgerVersion(*store), 3);
            EXPECT_FALSE(Exists(log));
            store.reset();
            EXPECT_EQ(ReadFileBytes(name), done);
        }
    EXPECT_GE(mixed, 4);
    ExpectRefusedKeepingBoth(name, other, log, logBytes);
}

// A step through the log that grows past the step memory limit is not held whole: a checkpoint
// empties the log, the rest of the step goes through the journal (its parts written into the
// file as it grows, each undoable), and commits after it use the log again. A crash after any
// write of it (whole or torn, with or without a power loss) leaves one whole version; a failed
// write or sync puts it back and the process goes on.
TEST(Log, AStepPastTheMemoryLimitGoesOnThroughTheJournal) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Version 2 through the log, flushed; version 3 (a new page too) past a limit of 1 KiB.
    auto open = [&] {
        WriteFileBytes(name, start);
        std::remove(LogFileNameOf(name).c_str());
        std::remove(JournalFileNameOf(name).c_str());
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, true);
        store->SetJournalLimits(1024, int64_t(4) << 20);
        return store;
    };
    int64_t writes = 0;
    {
        auto store = open();
        io->ResetCounts();
        CommitLedger(*store, 0, 3, false);
        writes = io->Writes();
        int64_t fileWrites = 0;
        for (const auto& event : io->Events)
            fileWrites += event.Kind == 'W' && event.Role == frDatabase ? 1 : 0;
        EXPECT_GE(fileWrites, 2); // parts of the step went into the file before its end
        EXPECT_TRUE(store->UsesLog());
        EXPECT_FALSE(Exists(JournalFileNameOf(name)));
        EXPECT_EQ(LedgerVersion(*store), 3);
        store->SetJournalLimits(int64_t(64) << 20, int64_t(4) << 20);
        CommitLedger(*store, 0, 4, false);
        EXPECT_GT(SizeOf(LogFileNameOf(name)), LogHeaderSize);
        EXPECT_EQ(LedgerVersion(*store), 4);
    }
    EXPECT_EQ(LedgerVersion(*OpenLedger(name)), 4);
    ASSERT_GT(writes, 4);
    for (int64_t k = 1; k <= writes; ++k)
        for (const int mode : {0, 1, 2}) { // crash, torn write and power loss, failed write
            SCOPED_TRACE(testing::Message() << "write " << k << " mode " << mode);
            io->LosePower(1, 0);
            auto store = open();
            if (mode == 2) {
                // The step is put back; the next process goes on from version 2. (The
                // ledger kit's cache is left mid-change by a failed step: a new process.)
                io->FailWrite(k);
                EXPECT_NE(CodeOrZero([&] { CommitLedger(*store, 0, 3, false); }), 0);
                EXPECT_EQ(LedgerVersion(*store), 2);
                store.reset();
                EXPECT_FALSE(Exists(JournalFileNameOf(name)) && SizeOf(JournalFileNameOf(name)) > 0 &&
                             Exists(LogFileNameOf(name)) && SizeOf(LogFileNameOf(name)) > LogHeaderSize);
                store = OpenLedger(name);
                EXPECT_EQ(LedgerVersion(*store), 2);
                CommitLedger(*store, 0, 3, false);
                EXPECT_EQ(LedgerVersion(*store), 3);
                continue;
            }
            io->StopAfterWrite(k, mode == 1);
            bool returned = false;
            try {
                CommitLedger(*store, 0, 3, false);
                returned = true;
            } catch (const std::exception&) {
            }
            io->Halt();
            store.reset();
            if (mode == 1) io->LosePower(0.5, uint32_t(k));
            io->Restart();
            std::unique_ptr<TQVLDiskPageManager> again;
            ASSERT_NO_THROW(again = OpenLedger(name));
            const int64_t version = LedgerVersion(*again);
            EXPECT_TRUE(version == 2 || version == 3) << version;
            if (returned && mode == 0) {
                EXPECT_EQ(version, 3);
            }
            CommitLedger(*again, 0, 5, false);
            EXPECT_EQ(LedgerVersion(*again), 5);
        }
}

// A log with commits (the last process died) meets a file opened in another way.
TEST(Log, ModesMeetOnOpen) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    const std::string journal = JournalFileNameOf(name);
    auto leaveLog = [&] {
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 0, 3, false);
        io->Halt();
        store.reset();
        io->Restart();
        ASSERT_GT(SizeOf(log), LogHeaderSize);
    };
    // A shared open copies the log into the file first and goes on with the journal.
    leaveLog();
    {
        auto store = OpenLedger(name, false);
        EXPECT_FALSE(Exists(log));
        EXPECT_EQ(LedgerVersion(*store), 3);
        CommitLedger(*store, 0, 4, true);
    }
    // A read-only open cannot copy it: refused, both files kept.
    leaveLog();
    {
        const std::vector<uint8_t> file = ReadFileBytes(name);
        const std::vector<uint8_t> logBytes = ReadFileBytes(log);
        ::chmod(name.c_str(), 0444);
        if (::access(name.c_str(), W_OK) != 0) { // not as root
            TQVLDiskPageManager store(Params);
            bool readOnly = true;
            EXPECT_EQ(NativeCodeOf([&] { store.OpenDatabase(name, u"", readOnly, false, false); }),
                      50226);
            EXPECT_EQ(ReadFileBytes(log), logBytes);
        }
        ::chmod(name.c_str(), 0644);
        EXPECT_EQ(ReadFileBytes(name), file);
    }
    // Beside a journal that holds steps: which one is the file's cannot be told.
    {
        const std::vector<uint8_t> file = ReadFileBytes(name);
        const std::vector<uint8_t> logBytes = ReadFileBytes(log);
        WriteFileBytes(journal, std::vector<uint8_t>(200, 7));
        for (const bool exclusive : {true, false}) {
            TQVLDiskPageManager store(Params);
            bool readOnly = false;
            EXPECT_EQ(NativeCodeOf([&] {
                          store.OpenDatabase(name, u"", readOnly, exclusive, false);
                      }),
                      50227);
            EXPECT_EQ(ReadFileBytes(name), file);
            EXPECT_EQ(ReadFileBytes(log), logBytes);
        }
        std::remove(journal.c_str());
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 3);
    }
    // An exclusive open plays a hot journal back first, then commits through a log.
    {
        const std::vector<uint8_t> file = ReadFileBytes(name);
        {
            auto store = OpenLedger(name, false);
            io->StopAfterWrite(2, false); // the journal's segment, then one block of the file
            try {
                CommitLedger(*store, 0, 5, true);
            } catch (const std::exception&) {
            }
            io->Halt();
        }
        io->Restart();
        ASSERT_GT(SizeOf(journal), 0);
        ASSERT_NE(ReadFileBytes(name), file);
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 3);
        EXPECT_FALSE(Exists(journal));
        CommitLedger(*store, 0, 6, false);
        EXPECT_FALSE(Exists(journal));
        EXPECT_TRUE(Exists(log));
    }
    auto store = OpenLedger(name, false);
    EXPECT_EQ(LedgerVersion(*store), 6);
}

// The log's header, field by field, changed with its checksum made right again, over a file
// that a checkpoint left half written: the open copies the whole committed state or refuses
// with both files kept; it never goes on with the torn file.
TEST(Log, AChangedLogHeaderIsReplayedOrRefusedNeverDropped) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    // Versions 2 and 3 in the log; the close's checkpoint stops after its first write to the
    // file (the file now holds part of version 3).
    {
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 0, 3, false);
        int64_t logWrites = 0;
        io->ResetCounts();
        store->FlushFileBuffers();
        logWrites = io->Writes();
        io->StopAfterWrite(logWrites + 2, false);
        store.reset();
        io->Restart();
    }
    const std::vector<uint8_t> file = ReadFileBytes(name);
    const std::vector<uint8_t> logBytes = ReadFileBytes(log);
    ASSERT_GT(logBytes.size(), size_t(LogHeaderSize));
    struct TField {
        const char* Name;
        int32_t At;
        int32_t Size;
    };
    const TField fields[] = {{"magic", 0, 8},          {"version", 8, 4},
                             {"header size", 12, 4},   {"salt", 16, 8},
                             {"database offset", 24, 8}, {"first page offset", 32, 8},
                             {"prologue length", 40, 8}, {"block size", 48, 4},
                             {"fingerprint", 52, 4},   {"reserved", 56, 4}};
    for (const TField& field : fields)
        for (const bool fixChecksum : {true, false}) {
            SCOPED_TRACE(testing::Message() << field.Name << (fixChecksum ? "" : ", checksum left"));
            std::vector<uint8_t> changed = logBytes;
            changed[size_t(field.At)] ^= 0x01;
            if (fixChecksum)
                StoreLE<uint32_t>(changed.data() + 60,
                                  CalcCRC32(0xFFFFFFFFu, changed.data(), 60) ^ 0xFFFFFFFFu);
            WriteFileBytes(name, file);
            WriteFileBytes(log, changed);
            TQVLDiskPageManager store(Params);
            bool readOnly = false;
            const int32_t code =
                CodeOrZero([&] { store.OpenDatabase(name, u"", readOnly, true, false); });
            if (code == 0) {
                EXPECT_EQ(LedgerVersion(store), 3);
            } else {
                EXPECT_TRUE(code == 50224 || code == 50225) << code;
                EXPECT_EQ(ReadFileBytes(name), file);
                EXPECT_EQ(ReadFileBytes(log), changed);
            }
        }
    // Untouched, it plays back.
    WriteFileBytes(name, file);
    WriteFileBytes(log, logBytes);
    auto store = OpenLedger(name);
    EXPECT_EQ(LedgerVersion(*store), 3);
    EXPECT_FALSE(Exists(log));
}

// Every frame from the header's end up to End given its checksum again, chained as a writer does.
void Rechain(std::vector<uint8_t>& Bytes, int64_t End) {
    uint32_t chain = LoadLE<uint32_t>(Bytes.data() + 60);
    for (int64_t pos = LogHeaderSize; pos < End;) {
        uint8_t* f = Bytes.data() + pos;
        const int32_t length = LoadLE<int32_t>(f + 4);
        uint32_t r = CalcCRC32(~chain, f, 24);
        if (length > 0) r = CalcCRC32(r, f + LogFrameHeaderSize, length);
        chain = ~r;
        StoreLE<uint32_t>(f + 28, chain);
        pos += LogFrameHeaderSize + length;
    }
}

// Runs Run(StopAt, Torn, Returned, Synced) cut off after each of its Writes writes, whole or
// torn, with and without a power loss, over the ledger file as Start holds it and no log: the
// open finds one whole version, no older than the last one that returned (synced, after a power
// loss) and at most Last, and the ledger goes on from it.
template <typename TRun>
void CutOffAtEveryWrite(TFaultFileIO& Io, const std::string& Name,
                        const std::vector<uint8_t>& Start, int64_t Writes, uint32_t Last, TRun Run) {
    std::set<int64_t> seen;
    for (const bool torn : {false, true})
        for (int64_t k = 1; k <= Writes; ++k)
            for (const bool powerLoss : {false, true}) {
                SCOPED_TRACE(testing::Message() << "write " << k << (torn ? " torn" : "")
                                                << (powerLoss ? ", power lost" : ""));
                Io.LosePower(1, 0);
                WriteFileBytes(Name, Start);
                std::remove(LogFileNameOf(Name).c_str());
                uint32_t returned = 1, synced = 1;
                try {
                    Run(k, torn, returned, synced);
                } catch (const std::exception&) {
                }
                Io.Halt();
                if (powerLoss) Io.LosePower(0.5, uint32_t(k));
                Io.Restart();
                std::unique_ptr<TQVLDiskPageManager> store;
                ASSERT_NO_THROW(store = OpenLedger(Name));
                const int64_t version = LedgerVersion(*store);
                EXPECT_GE(version, powerLoss ? synced : returned);
                EXPECT_LE(version, Last);
                seen.insert(version);
                CommitLedger(*store, 0, Last + 1, false);
                EXPECT_EQ(LedgerVersion(*store), Last + 1);
            }
    EXPECT_GE(seen.size(), 2u);
}

// Runs Run once whole, which returns version 7 with 6 synced and leaves owner 1's ledger checked
// at 5, then cut off at each of the writes it made (CutOffAtEveryWrite).
template <typename TRun>
void RunWholeThenCutOffAtEveryWrite(TFaultFileIO& Io, const std::string& Name,
                                    const std::vector<uint8_t>& Start, TRun Run) {
    uint32_t returned = 0, synced = 0;
    Run(0, false, returned, synced);
    const int64_t writes = Io.Writes();
    Io.Restart();
    ASSERT_EQ(returned, 7u);
    ASSERT_EQ(synced, 6u);
    {
        auto store = OpenLedger(Name);
        EXPECT_EQ(LedgerVersion(*store), 7);
        std::string problem;
        EXPECT_EQ(CheckLedger(*store, 1, problem), 5) << problem;
    }
    CutOffAtEveryWrite(Io, Name, Start, writes, 7, Run);
}

// A checkpoint begins the log's next generation over the bytes of the one before, which was
// longer: what follows the new generation's end are the older one's frames, whole and chained
// among themselves, and they never count, not even with the new generation's salt. The older
// generation whole (its successor's frame never written) plays back onto the file it was copied
// into and changes nothing. A crash after any write from the checkpoint on (whole or torn, with
// or without a power loss) leaves one whole version, never older than the last one synced.
TEST(Log, AGenerationOverAnOlderOnesBytesTakesOnlyItsOwnFrames) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    std::vector<uint8_t> first; // the log before the checkpoint
    // Versions 2 to 7 in the first generation; a checkpoint; 8 (flushed) and 9 in the second.
    // StopAt: the write after which the world stops, counted from the checkpoint on.
    auto run = [&](int64_t StopAt, bool Torn, uint32_t& Returned, uint32_t& Synced) {
        auto store = OpenLedger(name);
        for (uint32_t v = 2; v <= 7; ++v) {
            CommitLedger(*store, 0, v, false);
            Returned = v;
        }
        store->FlushFileBuffers();
        Synced = 7;
        first = ReadFileBytes(log);
        io->ResetCounts();
        if (StopAt > 0) io->StopAfterWrite(StopAt, Torn);
        store->Checkpoint();
        CommitLedger(*store, 0, 8, true);
        Returned = Synced = 8;
        CommitLedger(*store, 0, 9, false);
        Returned = 9;
        io->Halt();
    };
    uint32_t returned = 0, synced = 0;
    run(0, false, returned, synced);
    const int64_t writes = io->Writes();
    io->Restart();
    const std::vector<uint8_t> checkpointed = ReadFileBytes(name);
    const std::vector<uint8_t> bytes = ReadFileBytes(log);
    const TQVLLogContents older = ReadLogBytes(first);
    const TQVLLogContents c = ReadLogBytes(bytes);
    ASSERT_EQ(older.Commits.size(), 6u);
    ASSERT_EQ(c.Commits.size(), 2u);
    EXPECT_EQ(c.Generation, older.Generation + 1);
    EXPECT_NE(c.GenerationSalt, older.GenerationSalt);
    ASSERT_LT(c.ValidEnd, older.ValidEnd);
    // Past the new generation's end the older one's bytes stand as they were.
    EXPECT_TRUE(std::equal(bytes.begin() + std::ptrdiff_t(c.ValidEnd),
                           bytes.begin() + std::ptrdiff_t(older.ValidEnd),
                           first.begin() + std::ptrdiff_t(c.ValidEnd)));
    // The older generation's frames right behind the new one's end, as they are and with the
    // new generation's salt put in: the log still ends there.
    std::vector<uint8_t> spliced(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.ValidEnd));
    spliced.insert(spliced.end(), first.begin() + std::ptrdiff_t(older.GenerationEnd),
                   first.begin() + std::ptrdiff_t(older.ValidEnd));
    for (const bool salted : {false, true}) {
        SCOPED_TRACE(salted ? "with the new salt" : "as they are");
        if (salted)
            for (int64_t pos = c.ValidEnd; pos < int64_t(spliced.size());) {
                StoreLE<uint64_t>(spliced.data() + pos + 16, c.GenerationSalt);
                pos += LogFrameHeaderSize + LoadLE<int32_t>(spliced.data() + pos + 4);
            }
        const TQVLLogContents s = ReadLogBytes(spliced);
        EXPECT_EQ(s.Commits.size(), 2u);
        EXPECT_EQ(s.ValidEnd, c.ValidEnd);
        EXPECT_FALSE(s.Foreign);
        EXPECT_FALSE(s.Unfit);
        WriteFileBytes(name, checkpointed);
        WriteFileBytes(log, spliced);
        EXPECT_EQ(LedgerVersion(*OpenLedger(name)), 9);
    }
    // The first generation whole over the file it was copied into.
    WriteFileBytes(name, checkpointed);
    WriteFileBytes(log, first);
    {
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 7);
    }
    EXPECT_EQ(ReadFileBytes(name), checkpointed);

    ASSERT_GT(writes, 3);
    CutOffAtEveryWrite(*io, name, start, writes, 9, run);
}

// Waits (boundedly) until Store has finished Count background checkpoints or Stop is set.
bool AwaitBackgroundCheckpoints(TQVLDiskPageManager& Store, int64_t Count,
                                const std::atomic<bool>& Stop) {
    for (int i = 0; i < 2000 && !Stop.load(); ++i) {
        if (Store.GetBackgroundCheckpointCount() >= Count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Store.GetBackgroundCheckpointCount() >= Count;
}

// A commit past the limit leaves the copy to the store's checkpointer and returns; the copy
// begins the log's next generation. The world stopped after any write of the commit or of the
// background copy (whole or torn, with or without a power loss) leaves one whole version, never
// older than the last one synced.
TEST(Log, ABackgroundCheckpointCutOffAnywhereLeavesOneWholeVersion) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    std::atomic<bool> stopped{false};
    io->OnStop = [&](TQVLFileRole) { stopped = true; };
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Versions 2 to 4 (3 flushed) below the limit, 5 and 6 past it, each copied by the
    // checkpointer before the next goes on.
    auto run = [&](int64_t StopAt, bool Torn, uint32_t& Returned, uint32_t& Synced) {
        auto store = OpenLedger(name);
        store->SetBackgroundCheckpoints(true);
        for (uint32_t v = 2; v <= 4; ++v) {
            CommitLedger(*store, 0, v, v == 3);
            Returned = v;
            if (v == 3) Synced = v;
        }
        io->ResetCounts();
        stopped = false;
        if (StopAt > 0) io->StopAfterWrite(StopAt, Torn);
        store->SetCheckpointLimit(1);
        for (uint32_t v = 5; v <= 6; ++v) {
            CommitLedger(*store, 0, v, false);
            Returned = v;
            if (!AwaitBackgroundCheckpoints(*store, v - 4, stopped)) break;
            Synced = v;
            EXPECT_EQ(LogCommits(name), 0u);
        }
        io->Halt();
        store.reset();
    };
    uint32_t returned = 0, synced = 0;
    run(0, false, returned, synced);
    const int64_t writes = io->Writes();
    io->Restart();
    ASSERT_EQ(synced, 6u);
    ASSERT_GT(writes, 4);
    EXPECT_EQ(LedgerVersion(*OpenLedger(name)), 6);
    CutOffAtEveryWrite(*io, name, start, writes, 6, run);
}

// Commits that land while a background round copies without the commit lock are copied again
// the same way (the log synced up to them first), so the round's end under the lock has nothing
// left to write. The world stopped after any write of the round, of the commit in its middle
// or of the one after it (whole or torn, with or without a power loss) leaves one whole version,
// never older than the last one synced.
TEST(Log, ACommitInTheMiddleOfABackgroundRoundIsCopiedAgain) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    std::atomic<bool> stopped{false};
    io->OnStop = [&](TQVLFileRole) { stopped = true; };
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Versions 2 and 3 below the limit; 4 past it; 5 (owner 1) and 6 (owner 0) in the middle of
    // the round, after its first copy; 7 after the round.
    auto run = [&](int64_t StopAt, bool Torn, uint32_t& Returned, uint32_t& Synced) {
        auto store = OpenLedger(name);
        store->SetBackgroundCheckpoints(true);
        for (uint32_t v = 2; v <= 3; ++v) {
            CommitLedger(*store, 0, v, v == 3);
            Returned = Synced = v;
        }
        std::atomic<uint32_t> returned{Returned};
        std::atomic<int> hooked{0};
        // The store itself, not the pointer the test resets (the close joins this thread).
        TQVLDiskPageManager* const raw = store.get();
        store->SetCheckpointPassHook([&, raw](int Pass) {
            if (Pass != 0 || hooked++ > 0) return;
            try {
                CommitLedger(*raw, 1, 5, false);
                CommitLedger(*raw, 0, 6, false);
                returned = 6;
            } catch (const std::exception&) {
            }
        });
        io->ResetCounts();
        stopped = false;
        if (StopAt > 0) io->StopAfterWrite(StopAt, Torn);
        store->SetCheckpointLimit(1);
        CommitLedger(*store, 0, 4, false);
        Returned = 4;
        if (AwaitBackgroundCheckpoints(*store, 1, stopped) && !stopped) {
            Returned = returned;
            EXPECT_EQ(Returned, 6u);
            Synced = Returned;
            EXPECT_EQ(LogCommits(name), 0u);
            store->SetCheckpointLimit(1 << 20);
            CommitLedger(*store, 0, 7, false);
            Returned = 7;
        }
        Returned = std::max<uint32_t>(Returned, returned);
        io->Halt();
        store.reset();
    };
    RunWholeThenCutOffAtEveryWrite(*io, name, start, run);
}

// Commits that land while a background round's first pass writes the file (in the middle of its
// writes, which go without the file lock) change blocks the pass has still to write: the pass
// writes them as they were when it began (the log synced up to there), and the next pass writes
// the commits' bytes after syncing the log up to them. The world stopped after any write of the
// round, of those commits or of the one after it (whole or torn, with or without a power loss)
// leaves one whole version, never older than the last one synced.
TEST(Log, CommitsInTheMiddleOfABackgroundPassLeaveItTheBlocksAsTheyWere) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    std::atomic<bool> stopped{false};
    io->OnStop = [&](TQVLFileRole) { stopped = true; };
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Versions 2 and 3 below the limit; 4 past it; 5 (owner 1) and 6 (owner 0) at the round's
    // first write into the file, on its own thread; 7 after the round.
    auto run = [&](int64_t StopAt, bool Torn, uint32_t& Returned, uint32_t& Synced) {
        std::atomic<uint32_t> returned{Returned};
        std::atomic<bool> armed{false};
        // On every way out: the hook goes once the store is closed (its thread joined), and is
        // disarmed before the close (a round the stopped world never let begin leaves the
        // close's own checkpoint alone).
        struct TUnhook {
            TFaultFileIO& Io;
            ~TUnhook() { Io.OnWrite = nullptr; }
        } unhook{*io};
        auto store = OpenLedger(name);
        struct TDisarm {
            std::atomic<bool>& Armed;
            ~TDisarm() { Armed = false; }
        } disarm{armed};
        store->SetBackgroundCheckpoints(true);
        for (uint32_t v = 2; v <= 3; ++v) {
            CommitLedger(*store, 0, v, v == 3);
            Returned = Synced = v;
        }
        returned = Returned;
        TQVLDiskPageManager* const raw = store.get();
        io->OnWrite = [&, raw](TQVLFileRole Role) {
            if (Role != frDatabase || !armed.exchange(false)) return;
            try {
                CommitLedger(*raw, 1, 5, false);
                CommitLedger(*raw, 0, 6, false);
                returned = 6;
            } catch (const std::exception&) {
            }
        };
        io->ResetCounts();
        stopped = false;
        if (StopAt > 0) io->StopAfterWrite(StopAt, Torn);
        store->SetCheckpointLimit(1);
        armed = true;
        CommitLedger(*store, 0, 4, false);
        Returned = 4;
        if (AwaitBackgroundCheckpoints(*store, 1, stopped) && !stopped) {
            Returned = returned;
            EXPECT_EQ(Returned, 6u);
            Synced = Returned;
            EXPECT_EQ(LogCommits(name), 0u);
            store->SetCheckpointLimit(1 << 20);
            CommitLedger(*store, 0, 7, false);
            Returned = 7;
        }
        Returned = std::max<uint32_t>(Returned, returned);
        armed = false;
        io->Halt();
        store.reset();
    };
    RunWholeThenCutOffAtEveryWrite(*io, name, start, run);
}

// A background round writes the next generation's frame under the commit lock and syncs it after
// letting the lock go. Commits that come in between sync the frame before their frames go over
// the older generation's bytes: else a power loss could keep the old generation frame and a
// prefix of its commits behind it, to be played over a file that holds all of them. The world
// stopped after any write of the round or of those commits (whole or torn, with or without a
// power loss) leaves one whole version, never older than the last one synced.
TEST(Log, CommitsBeforeTheNextGenerationIsSyncedSyncItFirst) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    std::atomic<bool> stopped{false};
    io->OnStop = [&](TQVLFileRole) { stopped = true; };
    const std::string name = MakeLedgerFile(dir);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    // Versions 2 to 4 in the first generation (4 past the limit); 5 and 6 between the round's
    // locked phase and its sync of the next generation's frame; 7 to 9 after the round.
    auto run = [&](int64_t StopAt, bool Torn, uint32_t& Returned, uint32_t& Synced) {
        auto store = OpenLedger(name);
        store->SetBackgroundCheckpoints(true);
        for (uint32_t v = 2; v <= 3; ++v) {
            CommitLedger(*store, 0, v, v == 3);
            Returned = Synced = v;
        }
        std::atomic<uint32_t> returned{Returned};
        std::atomic<int> hooked{0};
        TQVLDiskPageManager* const raw = store.get();
        store->SetCheckpointEndHook([&, raw] {
            if (hooked++ > 0) return;
            // The round's locked phase is over: the file holds version 4, synced.
            // Below the limit: they stay in the log.
            raw->SetCheckpointLimit(1 << 20);
            try {
                CommitLedger(*raw, 0, 5, false);
                returned = 5;
                CommitLedger(*raw, 0, 6, false);
                returned = 6;
            } catch (const std::exception&) {
            }
        });
        io->ResetCounts();
        stopped = false;
        if (StopAt > 0) io->StopAfterWrite(StopAt, Torn);
        store->SetCheckpointLimit(1);
        CommitLedger(*store, 0, 4, false);
        Returned = 4;
        if (AwaitBackgroundCheckpoints(*store, 1, stopped) && !stopped) {
            // The round copied version 4 into the file; 5 and 6 are in the next generation.
            Synced = 4;
            Returned = returned;
            EXPECT_EQ(Returned, 6u);
            EXPECT_EQ(LogCommits(name), 2u);
            for (uint32_t v = 7; v <= 9; ++v) {
                CommitLedger(*store, 0, v, false);
                Returned = v;
            }
        }
        Returned = std::max<uint32_t>(Returned, returned);
        if (hooked > 0) Synced = std::max<uint32_t>(Synced, 4);
        io->Halt();
        store.reset();
    };
    uint32_t returned = 0, synced = 0;
    run(0, false, returned, synced);
    const int64_t writes = io->Writes();
    // The generation frame (the log's first write after the file's last sync) is synced before
    // the log's next write.
    const std::vector<TFaultFileIO::TEvent> events = io->Events;
    io->Restart();
    ASSERT_EQ(returned, 9u);
    ASSERT_EQ(synced, 4u);
    size_t at = events.size();
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].Kind == 'S' && events[i].Role == frDatabase) at = i;
    ASSERT_LT(at, events.size());
    while (at < events.size() && !(events[at].Kind == 'W' && events[at].Role == frJournal))
        ++at;
    bool syncedFirst = false;
    for (++at; at < events.size(); ++at) {
        if (events[at].Role != frJournal) continue;
        if (events[at].Kind == 'W') break;
        syncedFirst = syncedFirst || events[at].Kind == 'S';
    }
    EXPECT_LT(at, events.size());
    EXPECT_TRUE(syncedFirst);
    EXPECT_EQ(LedgerVersion(*OpenLedger(name)), 9);
    CutOffAtEveryWrite(*io, name, start, writes, 9, run);
    // The power lost right after the two commits, with each unsynced write kept or lost: the
    // file's version 4 stays, or a later one (without their sync of the frame about a third of
    // these opens found the older generation's start and refused the file).
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        io->LosePower(1, 0);
        WriteFileBytes(name, start);
        std::remove(LogFileNameOf(name).c_str());
        {
            auto store = OpenLedger(name);
            store->SetBackgroundCheckpoints(true);
            for (uint32_t v = 2; v <= 3; ++v)
                CommitLedger(*store, 0, v, v == 3);
            std::atomic<bool> done{false};
            TQVLDiskPageManager* const raw = store.get();
            store->SetCheckpointEndHook([&, raw] {
                if (done) return;
                raw->SetCheckpointLimit(1 << 20);
                try {
                    CommitLedger(*raw, 0, 5, false);
                    CommitLedger(*raw, 0, 6, false);
                } catch (const std::exception&) {
                }
                io->Halt();
                done = true;
            });
            store->SetCheckpointLimit(1);
            CommitLedger(*store, 0, 4, false);
            for (int i = 0; i < 5000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(done.load());
            store.reset();
        }
        io->LosePower(0.5, seed);
        io->Restart();
        std::unique_ptr<TQVLDiskPageManager> store;
        ASSERT_NO_THROW(store = OpenLedger(name));
        const int64_t version = LedgerVersion(*store);
        EXPECT_GE(version, 4);
        EXPECT_LE(version, 6);
    }
}

// A background checkpoint whose sync of the file fails leaves the log whole and refuses changes
// until the file is opened again, which copies the log.
TEST(Log, ABackgroundCheckpointWhoseSyncFailsRefusesChangesUntilReopened) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    {
        auto store = OpenLedger(name, true, 1);
        store->SetBackgroundCheckpoints(true);
        io->FailNextSyncOf(frDatabase);
        CommitLedger(*store, 0, 2, false);
        // The round ends on its own thread: changes are refused once it failed.
        auto refused = [&] {
            return CodeOrZero([&] {
                       TQVLWriteStep step(store.get());
                       step.Commit(false);
                   }) == 50223;
        };
        bool failed = false;
        for (int i = 0; i < 2000 && !(failed = refused()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(failed);
        EXPECT_EQ(store->GetBackgroundCheckpointCount(), 0);
        EXPECT_EQ(LogCommits(name), 1u);
        EXPECT_EQ(LedgerVersion(*store), 2);
    }
    EXPECT_TRUE(Exists(LogFileNameOf(name)));
    auto store = OpenLedger(name);
    EXPECT_EQ(LedgerVersion(*store), 2);
    EXPECT_FALSE(Exists(LogFileNameOf(name)));
}

// The next generation's frame whose sync fails, in the checkpointer after the round or in a
// commit that came first: the commit (if any) raises, changes are refused until the file is
// opened again, and the open finds the version the round copied.
TEST(Log, AFailedSyncOfTheNextGenerationRefusesChangesUntilReopened) {
    for (const bool commitFirst : {false, true}) {
        SCOPED_TRACE(commitFirst ? "a commit syncs it" : "the checkpointer syncs it");
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir);
        {
            auto store = OpenLedger(name);
            store->SetBackgroundCheckpoints(true);
            CommitLedger(*store, 0, 2, false);
            std::atomic<int32_t> windowCode{-1};
            std::atomic<bool> done{false};
            TQVLDiskPageManager* const raw = store.get();
            store->SetCheckpointEndHook([&, raw] {
                if (done) return;
                raw->SetCheckpointLimit(1 << 20);
                io->FailNextSyncOf(frJournal);
                if (commitFirst) windowCode = CodeOrZero([&] { CommitLedger(*raw, 0, 4, false); });
                done = true;
            });
            store->SetCheckpointLimit(1);
            CommitLedger(*store, 0, 3, false);
            for (int i = 0; i < 5000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(done.load());
            if (commitFirst) EXPECT_EQ(windowCode.load(), 50204);
            bool refused = false;
            for (int i = 0; i < 2000 && !refused; ++i) {
                refused = CodeOrZero([&] { CommitLedger(*store, 0, 5, false); }) == 50223;
                if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(refused);
            EXPECT_EQ(LedgerVersion(*store), 3);
        }
        auto store = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*store), 3);
        CommitLedger(*store, 0, 4, false);
        EXPECT_EQ(LedgerVersion(*store), 4);
    }
}

// The version of Owner's slot when its pages hold it, else -1. (The maps and their header are
// shared by both owners and change with the other thread's steps: checked once alone.)
int64_t OwnLedgerVersion(TQVLDiskPageManager& Store, int32_t Owner) {
    const testkit::TLedgerSlot slot = testkit::ReadLedgerSlot(Store, Owner);
    for (int32_t i = 0; i < testkit::LedgerPages; ++i) {
        TQVLPage raw(&Store, nullptr);
        raw.SetPageNo(testkit::LedgerPageNo(Owner, i));
        Store.InternalReadPage(&raw);
        for (int32_t j = 0; j < raw.GetPageDataSize(); ++j)
            if (raw.GetPageData()[j] != testkit::LedgerByte(slot.Version, i, j)) return -1;
    }
    return slot.Version;
}

// Two threads commit their own owner's versions (some flushed) and read them back while the
// store's checkpointer copies the log every few commits: every read finds the thread's last
// version whole, and the next open finds both owners' last versions.
TEST(LogConcurrency, BackgroundCheckpointsMeetCommitsAndReads) {
    TempDir dir;
    const std::string name = MakeLedgerFile(dir);
    constexpr uint32_t Last = 80;
    {
        auto store = OpenLedger(name, true, 8 << 10);
        store->SetBackgroundCheckpoints(true);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int32_t owner = 0; owner < testkit::LedgerOwners; ++owner)
            threads.emplace_back([&, owner] {
                try {
                    for (uint32_t v = 2; v <= Last; ++v) {
                        CommitLedger(*store, owner, v, v % 16 == 0);
                        // Now and then a pause, as between a client's requests.
                        if (v % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        if (OwnLedgerVersion(*store, owner) != int64_t(v)) {
                            ADD_FAILURE() << "owner " << owner << " version " << v;
                            ++failures;
                            return;
                        }
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        // A slow machine may have left every copy to the commits (the log at 4 x the limit
        // before a round got through): one more commit past the limit, and its round awaited.
        store->Checkpoint();
        store->SetCheckpointLimit(1);
        CommitLedger(*store, 0, Last + 1, false);
        const std::atomic<bool> never{false};
        EXPECT_TRUE(AwaitBackgroundCheckpoints(*store, 1, never));
        std::string problem;
        for (int32_t owner = 0; owner < testkit::LedgerOwners; ++owner)
            EXPECT_EQ(CheckLedger(*store, owner, problem), int64_t(owner == 0 ? Last + 1 : Last))
                << problem;
    }
    EXPECT_FALSE(Exists(LogFileNameOf(name)));
    auto store = OpenLedger(name);
    std::string problem;
    for (int32_t owner = 0; owner < testkit::LedgerOwners; ++owner)
        EXPECT_EQ(CheckLedger(*store, owner, problem), int64_t(owner == 0 ? Last + 1 : Last))
            << problem;
}

// A flushed commit syncs the log without the file lock: another thread reads the file while the
// sync is held in the middle, and the commit stands once the sync returns.
TEST(LogConcurrency, ReadsGoOnWhileAFlushedCommitSyncs) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    io->KeepChanges = false;
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    auto store = OpenLedger(name);
    CommitLedger(*store, 0, 2, false);
    CommitLedger(*store, 1, 2, false);
    std::mutex lock;
    std::condition_variable changed;
    bool inSync = false, readDone = false, released = false;
    std::atomic<bool> armed{true};
    io->OnSync = [&](TQVLFileRole Role) {
        if (Role != frJournal || !armed.exchange(false)) return;
        std::unique_lock<std::mutex> guard(lock);
        inSync = true;
        changed.notify_all();
        // Held until the other thread has read, or for a bound when its read cannot get in.
        released = changed.wait_for(guard, std::chrono::seconds(10), [&] { return readDone; });
    };
    std::thread committer([&] { CommitLedger(*store, 0, 3, true); });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return inSync; }));
    }
    const int64_t other = OwnLedgerVersion(*store, 1);
    {
        std::lock_guard<std::mutex> guard(lock);
        readDone = true;
    }
    changed.notify_all();
    committer.join();
    io->OnSync = nullptr;
    EXPECT_EQ(other, 2);
    EXPECT_TRUE(released);
    EXPECT_EQ(OwnLedgerVersion(*store, 0), 3);
}

// A background round's pass writes and syncs the file without the file lock: while its write into
// the file is held in the middle, another thread commits (changing blocks the pass has still to
// write) and reads, and both return. The round then finishes with both commits in the file.
TEST(LogConcurrency, CommitsAndReadsGoOnWhileABackgroundPassWrites) {
    for (const bool holdSync : {false, true}) {
        SCOPED_TRACE(holdSync ? "held in its sync of the file" : "held in a write");
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        io->KeepChanges = false;
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir);
        auto store = OpenLedger(name);
        store->SetBackgroundCheckpoints(true);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 1, 2, false);
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, othersDone = false, released = false;
        std::atomic<bool> armed{true};
        auto hold = [&](TQVLFileRole Role) {
            if (Role != frDatabase || !armed.exchange(false)) return;
            std::unique_lock<std::mutex> guard(lock);
            held = true;
            changed.notify_all();
            // Held until the other thread has committed and read, or for a bound when it cannot.
            released = changed.wait_for(guard, std::chrono::seconds(10), [&] { return othersDone; });
        };
        if (holdSync)
            io->OnSync = hold;
        else
            io->OnWrite = hold;
        store->SetCheckpointLimit(1);
        CommitLedger(*store, 0, 3, false);
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return held; }));
        }
        store->SetCheckpointLimit(1 << 20);
        int64_t own = -1, other = -1;
        std::thread committer([&] {
            try {
                CommitLedger(*store, 0, 4, false);
                own = OwnLedgerVersion(*store, 0);
                other = OwnLedgerVersion(*store, 1);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                othersDone = true;
            }
            changed.notify_all();
        });
        committer.join();
        const std::atomic<bool> never{false};
        EXPECT_TRUE(AwaitBackgroundCheckpoints(*store, 1, never));
        io->OnWrite = nullptr;
        io->OnSync = nullptr;
        EXPECT_TRUE(released);
        EXPECT_EQ(own, 4);
        EXPECT_EQ(other, 2);
        EXPECT_EQ(LogCommits(name), 0u);
        store.reset();
        auto reopened = OpenLedger(name);
        EXPECT_EQ(LedgerVersion(*reopened), 4);
        std::string problem;
        EXPECT_EQ(CheckLedger(*reopened, 1, problem), 2) << problem;
    }
}

// The generation frame, field by field, changed with every checksum after it made right again:
// the open plays the committed state back or refuses with both files kept, never drops it.
TEST(Log, AChangedGenerationFrameIsReplayedOrRefusedNeverDropped) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    {
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 0, 3, false);
        io->Halt();
        store.reset();
        io->Restart();
    }
    const std::vector<uint8_t> file = ReadFileBytes(name);
    const std::vector<uint8_t> logBytes = ReadFileBytes(log);
    const TQVLLogContents c = ReadLogBytes(logBytes);
    ASSERT_EQ(c.Commits.size(), 2u);
    ASSERT_EQ(c.Version, LogLayoutVersion);
    const int64_t g = LogHeaderSize;
    struct TCase {
        const char* Name;
        int64_t At;
        uint64_t Value;
        int32_t Size;
        bool MayReplay;
    };
    const TCase cases[] = {
        {"kind", g, LogBlockFrame, 4, false},
        {"generation 0", g + 8, 0, 8, false},
        {"frame salt", g + 16, c.Header.Salt ^ 0x10000, 8, false},
        {"reserved", g + 24, 1, 4, false},
        {"generation salt zero", g + 32, 0, 8, false},
        {"generation salt the header's", g + 32, c.Header.Salt, 8, false},
        {"a prologue byte", c.PrologueAt + 7, uint64_t(logBytes[size_t(c.PrologueAt + 7)] ^ 0x20),
         1, true},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Name);
        std::vector<uint8_t> changed = logBytes;
        for (int32_t i = 0; i < t.Size; ++i)
            changed[size_t(t.At + i)] = uint8_t(t.Value >> (8 * i));
        Rechain(changed, c.ValidEnd);
        WriteFileBytes(name, file);
        WriteFileBytes(log, changed);
        TQVLDiskPageManager store(Params);
        bool readOnly = false;
        const int32_t code =
            CodeOrZero([&] { store.OpenDatabase(name, u"", readOnly, true, false); });
        if (code == 0 && t.MayReplay) {
            EXPECT_EQ(LedgerVersion(store), 3);
            continue;
        }
        EXPECT_EQ(code, 50224);
        EXPECT_EQ(ReadFileBytes(name), file);
        EXPECT_EQ(ReadFileBytes(log), changed);
    }
}

// A commit logs the bytes it changed of a block whose length stays (a part frame), whole blocks
// otherwise. A log of the earlier layout (version 2, whole blocks only, as an earlier build
// leaves it) plays back to the same file; a version 2 header over part frames is refused with
// both files kept.
TEST(Log, ACommitLogsTheBytesItChangedAndAnEarlierLayoutPlaysBack) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    const std::vector<uint8_t> start = ReadFileBytes(name);
    struct TPartFrames {
        ~TPartFrames() { TQVLDatabaseLog::SetPartFrames(true); }
    } restore;
    std::vector<uint8_t> logs[2], files[2];
    int64_t logEnds[2] = {};
    for (const bool parts : {true, false}) {
        SCOPED_TRACE(parts ? "part frames" : "whole blocks");
        TQVLDatabaseLog::SetPartFrames(parts);
        WriteFileBytes(name, start);
        {
            // The ledger's pages change whole; its state page in its owner's slot only.
            auto store = OpenLedger(name);
            CommitLedger(*store, 0, 2, false);
            CommitLedger(*store, 0, 4, false);
            io->Halt();
            store.reset();
            io->Restart();
        }
        std::vector<uint8_t>& bytes = logs[parts ? 1 : 0];
        bytes = ReadFileBytes(log);
        const TQVLLogContents c = ReadLogBytes(bytes);
        ASSERT_TRUE(c.HeaderValid);
        EXPECT_EQ(c.Version, parts ? LogLayoutVersion : LogOldestLayoutVersion);
        ASSERT_EQ(c.Commits.size(), 2u);
        logEnds[parts ? 1 : 0] = c.ValidEnd;
        int32_t partFrames = 0, stateFrames = 0;
        for (const TQVLLogFrame& frame : c.Frames) {
            if (!frame.Part) {
                EXPECT_EQ(frame.DataLength, frame.Length);
                continue;
            }
            ++partFrames;
            EXPECT_LT(frame.DataLength, PageSize / 4) << frame.Block;
        }
        for (size_t i = c.Commits[1].FirstFrame; i < c.Commits[1].EndFrame; ++i)
            if (c.Frames[i].Block == testkit::LedgerStatePage) {
                ++stateFrames;
                EXPECT_EQ(c.Frames[i].Part, parts);
            }
        EXPECT_EQ(stateFrames, 1);
        EXPECT_EQ(partFrames > 0, parts);
        {
            auto store = OpenLedger(name);
            EXPECT_EQ(LedgerVersion(*store), 4);
            EXPECT_FALSE(Exists(log));
        }
        files[parts ? 1 : 0] = ReadFileBytes(name);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_LT(logEnds[1], logEnds[0]);
    // Part frames under a header that says version 2, every checksum made right again (the
    // frames' chain starts from the header's).
    std::vector<uint8_t> changed = logs[1];
    StoreLE<uint32_t>(changed.data() + 8, LogOldestLayoutVersion);
    StoreLE<uint32_t>(changed.data() + 60, CalcCRC32(0xFFFFFFFFu, changed.data(), 60) ^ 0xFFFFFFFFu);
    {
        const TQVLLogContents c = ReadLogBytes(logs[1]);
        uint32_t chain = LoadLE<uint32_t>(changed.data() + 60);
        for (int64_t pos = c.HeaderEnd; pos < c.ValidEnd;) {
            uint8_t* f = changed.data() + pos;
            const int32_t length = LoadLE<int32_t>(f + 4);
            uint32_t r = CalcCRC32(~chain, f, 24);
            if (length > 0) r = CalcCRC32(r, f + LogFrameHeaderSize, length);
            chain = ~r;
            StoreLE<uint32_t>(f + 28, chain);
            pos += LogFrameHeaderSize + length;
        }
    }
    ExpectRefusedKeepingBoth(name, start, log, changed);
}

// Changes of one block written through the log and read back the way an open applies them: a
// part frame carries exactly the changed ranges (near ones joined), and every case gives back
// the new bytes over the old ones.
TEST(Log, PartFramesCarryTheChangedRangesAndApplyBackToTheNewBytes) {
    TempDir dir;
    const TQVLBlockLayout layout{0, 100, 64};
    // Block -2 is the prologue's first 36 bytes (not a whole number of 8-byte words), block 0 a
    // page.
    auto pattern = [](int32_t Length, uint8_t Seed) {
        std::vector<uint8_t> b(static_cast<size_t>(Length));
        for (int32_t i = 0; i < Length; ++i)
            b[size_t(i)] = uint8_t(Seed + i * 7);
        return b;
    };
    struct TCase {
        const char* Name;
        int64_t Block;
        std::vector<int32_t> Changed; // positions whose byte changes
        int32_t NewLength;            // -1: the old length
        bool Whole;                   // in the set of blocks to write whole
        bool ExpectPart;
        int32_t ExpectRanges;
    };
    const TCase cases[] = {
        {"first byte", 0, {0}, -1, false, true, 1},
        {"last byte", 0, {63}, -1, false, true, 1},
        {"the bytes past a block's last word", -2, {33, 35}, -1, false, true, 1},
        {"15 equal bytes apart: one range", 0, {3, 19}, -1, false, true, 1},
        {"16 equal bytes apart: two ranges", 0, {3, 20}, -1, false, true, 2},
        {"more than half the block", 0, {0, 10, 20, 30, 40, 50}, -1, false, false, 0},
        {"a block that grows", 0, {5}, 48, false, false, 0},
        {"a block written behind the log", 0, {5}, -1, true, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int32_t length = int32_t(layout.LengthOf(c.Block));
        const int32_t oldLength = c.NewLength < 0 ? length : 40;
        const std::vector<uint8_t> old = pattern(oldLength, 1);
        std::vector<uint8_t> now = pattern(c.NewLength < 0 ? length : c.NewLength, 1);
        for (const int32_t at : c.Changed)
            now[size_t(at)] ^= 0x5A;
        const std::string name = dir.File("parts.log");
        std::remove(name.c_str());
        TQVLDatabaseLog log(name, GetFileIO());
        const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = {
            {c.Block, layout.StartOf(c.Block), old.data(), oldLength, now.data(),
             int32_t(now.size())}};
        const int64_t sizeAfter = layout.StartOf(c.Block) + int64_t(now.size());
        std::set<int64_t> whole;
        if (c.Whole) whole.insert(c.Block);
        log.AppendCommit(
            [&](TQVLLogHeader& Header, std::vector<uint8_t>&) {
                Header.DatabaseOffset = layout.DatabaseOffset;
                Header.FirstBlockOffset = layout.FirstBlockOffset;
                Header.BlockSize = layout.BlockSize;
            },
            changes, whole, 0, sizeAfter);
        log.Close();
        const std::vector<uint8_t> bytes = ReadFileBytes(name);
        const TQVLLogContents contents = ReadLogBytes(bytes);
        ASSERT_TRUE(contents.HeaderValid);
        ASSERT_FALSE(contents.Unfit);
        ASSERT_EQ(contents.Commits.size(), 1u);
        ASSERT_EQ(contents.Frames.size(), 1u);
        const TQVLLogFrame& frame = contents.Frames[0];
        EXPECT_EQ(frame.Part, c.ExpectPart);
        EXPECT_EQ(frame.Length, int32_t(now.size()));
        if (c.ExpectPart) {
            int32_t ranges = 0, blockLength = 0, covered = 0;
            ASSERT_TRUE(DecodeLogParts(bytes.data() + frame.DataAt, frame.DataLength,
                                       layout.LengthOf(c.Block), blockLength,
                                       [&](int32_t Offset, int32_t Count, const uint8_t*) {
                                           ++ranges;
                                           covered += Count;
                                           // Each range starts and ends on a changed byte.
                                           EXPECT_NE(old[size_t(Offset)], now[size_t(Offset)]);
                                           EXPECT_NE(old[size_t(Offset + Count - 1)],
                                                     now[size_t(Offset + Count - 1)]);
                                       }));
            EXPECT_EQ(ranges, c.ExpectRanges);
            EXPECT_EQ(blockLength, length);
            EXPECT_LT(covered, length / 2);
        }
        // Applied over a file that holds the old bytes.
        TQVLCommittedBlocks committed;
        committed.Reset(layout, layout.StartOf(c.Block) + oldLength);
        const TQVLJournalReader readLog = [&](int64_t Pos, void* Buffer, int64_t Count) {
            if (Pos < 0 || Count < 0 || Pos > int64_t(bytes.size()) - Count) return false;
            std::memcpy(Buffer, bytes.data() + Pos, size_t(Count));
            return true;
        };
        const TQVLCommittedBlocks::TFileReader readFile = [&](uint8_t* Buffer, int64_t Count,
                                                              int64_t Pos) {
            const int64_t from = Pos - layout.StartOf(c.Block);
            ASSERT_GE(from, 0);
            ASSERT_LE(from + Count, int64_t(old.size()));
            std::memcpy(Buffer, old.data() + from, size_t(Count));
        };
        ASSERT_TRUE(ApplyLogCommits(contents, readLog, committed, readFile));
        ASSERT_EQ(committed.Blocks.count(c.Block), 1u);
        EXPECT_EQ(committed.Blocks[c.Block], now);
        EXPECT_EQ(committed.Size, sizeAfter);
    }
}

// A page-sized block changed again and again at random places (runs of 1 to 80 bytes, now and
// then most of the block): each part frame's ranges start and end on changed bytes and leave no
// changed byte out, ranges fewer than 16 equal bytes apart are one, and the log played back from
// the first version gives the last one.
void ChangeAPageAtRandomThroughTheLog() {
    TempDir dir;
    const TQVLBlockLayout layout{0, 0, 4096};
    const std::string name = dir.File("random.log");
    std::mt19937 random(20261215u);
    auto pick = [&](int32_t From, int32_t To) {
        return std::uniform_int_distribution<int32_t>(From, To)(random);
    };
    std::vector<std::vector<uint8_t>> versions(1, std::vector<uint8_t>(4096));
    for (uint8_t& b : versions[0])
        b = uint8_t(pick(0, 255));
    TQVLDatabaseLog log(name, GetFileIO());
    for (int v = 1; v <= 300; ++v) {
        std::vector<uint8_t> next = versions.back();
        const int32_t runs = v % 37 == 0 ? 60 : pick(1, 8);
        for (int32_t r = 0; r < runs; ++r) {
            // Every third version changes short runs on and around the edges of the wide
            // compares that pass over equal stretches (64 and 128 bytes), and the block's ends.
            const bool edges = v % 3 == 0;
            const int32_t count = edges ? pick(1, 3) : pick(1, 80);
            const int32_t at = edges ? std::clamp(64 * pick(0, 64) - pick(0, 2), 0, 4096 - count)
                                     : pick(0, 4096 - count);
            for (int32_t i = 0; i < count; ++i)
                next[size_t(at + i)] ^= uint8_t(pick(1, 255));
        }
        const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = {
            {0, 0, versions.back().data(), 4096, next.data(), 4096}};
        log.AppendCommit(
            [&](TQVLLogHeader& Header, std::vector<uint8_t>&) {
                Header.DatabaseOffset = layout.DatabaseOffset;
                Header.FirstBlockOffset = layout.FirstBlockOffset;
                Header.BlockSize = layout.BlockSize;
            },
            changes, {}, 0, 4096);
        versions.push_back(std::move(next));
    }
    log.Close();
    const std::vector<uint8_t> bytes = ReadFileBytes(name);
    const TQVLLogContents contents = ReadLogBytes(bytes);
    ASSERT_EQ(contents.Commits.size(), versions.size() - 1);
    ASSERT_EQ(contents.Frames.size(), versions.size() - 1);
    int parts = 0;
    for (size_t f = 0; f < contents.Frames.size(); ++f) {
        const TQVLLogFrame& frame = contents.Frames[f];
        if (!frame.Part) continue;
        ++parts;
        const std::vector<uint8_t>& old = versions[f];
        const std::vector<uint8_t>& now = versions[f + 1];
        std::vector<bool> covered(4096, false);
        int32_t length = 0, lastEnd = -PartRangeGapForTests;
        ASSERT_TRUE(DecodeLogParts(bytes.data() + frame.DataAt, frame.DataLength, 4096, length,
                                   [&](int32_t Offset, int32_t Count, const uint8_t* Data) {
                                       EXPECT_NE(old[size_t(Offset)], now[size_t(Offset)]);
                                       EXPECT_NE(old[size_t(Offset + Count - 1)],
                                                 now[size_t(Offset + Count - 1)]);
                                       EXPECT_GE(Offset - lastEnd, PartRangeGapForTests);
                                       lastEnd = Offset + Count;
                                       // Nor does a range hold that many equal bytes in a row:
                                       // the ranges are the one way to join the changed bytes.
                                       int32_t equal = 0;
                                       for (int32_t i = Offset; i < Offset + Count; ++i) {
                                           equal = old[size_t(i)] == now[size_t(i)] ? equal + 1 : 0;
                                           EXPECT_LT(equal, PartRangeGapForTests) << "byte " << i;
                                       }
                                       EXPECT_EQ(std::memcmp(Data, now.data() + Offset, size_t(Count)), 0);
                                       for (int32_t i = 0; i < Count; ++i)
                                           covered[size_t(Offset + i)] = true;
                                   }));
        for (size_t i = 0; i < 4096; ++i)
            if (old[i] != now[i]) ASSERT_TRUE(covered[i]) << "frame " << f << " byte " << i;
    }
    EXPECT_GT(parts, 200);
    EXPECT_LT(parts, int(contents.Frames.size()));
    TQVLCommittedBlocks committed;
    committed.Reset(layout, 4096);
    const TQVLJournalReader readLog = [&](int64_t Pos, void* Buffer, int64_t Count) {
        if (Pos < 0 || Count < 0 || Pos > int64_t(bytes.size()) - Count) return false;
        std::memcpy(Buffer, bytes.data() + Pos, size_t(Count));
        return true;
    };
    const TQVLCommittedBlocks::TFileReader readFile = [&](uint8_t* Buffer, int64_t Count,
                                                          int64_t Pos) {
        std::memcpy(Buffer, versions[0].data() + Pos, size_t(Count));
    };
    ASSERT_TRUE(ApplyLogCommits(contents, readLog, committed, readFile));
    EXPECT_EQ(committed.Blocks[0], versions.back());
}

// Both ways of passing equal stretches (the widest compares the processor has, and the ones of
// every processor of its kind) find the same ranges.
TEST(Log, PartFramesOfAPageChangedAtRandomPlayBackToItsLastVersion) {
    for (const bool widest : {true, false}) {
        SCOPED_TRACE(widest ? "widest compares" : "plain compares");
        TQVLDatabaseLog::SetWidestCompares(widest);
        ChangeAPageAtRandomThroughTheLog();
        TQVLDatabaseLog::SetWidestCompares(true);
    }
}

// Once a sync of the log failed, in any thread, no later sync counts: the system reports a
// failed write-back to one caller only, so the next sync could call dropped pages durable.
TEST(Log, NoSyncOfTheLogCountsAfterAFailedOne) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    io->KeepChanges = false;
    TInstalledFileIO installed(io);
    const TQVLBlockLayout layout{0, 100, 64};
    const std::string name = dir.File("synced.log");
    TQVLDatabaseLog log(name, GetFileIO());
    std::vector<uint8_t> bytes(64, 7);
    auto commit = [&] {
        ++bytes[0];
        const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = {
            {0, layout.StartOf(0), nullptr, 0, bytes.data(), int32_t(bytes.size())}};
        log.AppendCommit(
            [&](TQVLLogHeader& Header, std::vector<uint8_t>&) {
                Header.DatabaseOffset = layout.DatabaseOffset;
                Header.FirstBlockOffset = layout.FirstBlockOffset;
                Header.BlockSize = layout.BlockSize;
            },
            changes, {}, 0, layout.EndOf(0));
    };
    commit();
    io->FailNextSyncOf(frJournal);
    // A checkpointer's sync of the log fails on its own thread...
    int32_t failed = 0;
    std::thread([&] { failed = CodeOrZero([&] { log.SyncData(); }); }).join();
    EXPECT_EQ(failed, 50204);
    const int64_t syncs = io->SyncsOf(frJournal);
    // ...and a commit's sync after it fails too, without asking the system again.
    commit();
    EXPECT_TRUE(log.HasUnsynced());
    EXPECT_EQ(CodeOrZero([&] { log.Sync(); }), 50204);
    EXPECT_EQ(CodeOrZero([&] { log.SyncData(); }), 50204);
    EXPECT_EQ(io->SyncsOf(frJournal), syncs);
}

// The reader stops at the first frame that does not check out; bytes of another generation
// after the valid prefix are flagged, zeros are not.
// A background pass's view of the committed state: every way a block changes or goes (rewritten,
// changed in place, shortened or dropped by a cut) leaves the pass the block's bytes as they were,
// in the very buffer it may be writing from, while the committed state reads the new ones; a block
// the pass wrote already is not kept. The next pass gets the blocks changed since, and those held
// past the cut, changed or not.
TEST(Log, ACommittedStateKeepsABackgroundPassItsBlocksAsTheyWere) {
    const TQVLBlockLayout layout{0, 0, 16};
    auto bytes = [](uint8_t Value, size_t Count = 16) { return std::vector<uint8_t>(Count, Value); };
    TQVLCommittedBlocks committed;
    committed.Reset(layout, 96);
    for (uint8_t k = 0; k < 5; ++k)
        committed.SetBlock(k, bytes(k + 1).data(), 16);
    committed.BeginWatchPass({0, 1, 2, 3, 4});
    std::vector<const uint8_t*> buffers;
    for (int64_t k = 0; k < 5; ++k)
        buffers.push_back(committed.WatchedBytes(k)->data());
    committed.WatchWritten(1);

    committed.SetBlock(0, bytes(10).data(), 16);
    committed.SetBlock(1, bytes(11).data(), 16);
    // In place, as lock bookkeeping writes through.
    committed.NoteChange(2, false);
    committed.Blocks[2][5] = 12;
    committed.SetSize(56); // block 3 shortened to 8 bytes, block 4 dropped
    committed.SetBlock(5, bytes(15).data(), 16);
    committed.SetSize(96);

    EXPECT_EQ(*committed.WatchedBytes(0), bytes(10));
    for (int64_t k = 1; k < 5; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(committed.WatchedBytes(k), nullptr);
        EXPECT_EQ(*committed.WatchedBytes(k), bytes(uint8_t(k + 1)));
        EXPECT_EQ(committed.WatchedBytes(k)->data(), buffers[size_t(k)]);
    }
    EXPECT_EQ(committed.Blocks.at(1), bytes(11));
    EXPECT_EQ(committed.Blocks.at(2)[5], 12);
    EXPECT_EQ(committed.Blocks.at(3), bytes(4, 8));
    EXPECT_EQ(committed.Blocks.count(4), 0u);
    EXPECT_EQ(committed.Kept, 56);
    committed.WatchWritten(5);
    EXPECT_TRUE(committed.Watch.Before.empty());

    std::vector<int64_t> next = committed.ChangedSinceWatchPass();
    EXPECT_EQ(next, (std::vector<int64_t>{0, 1, 2, 3, 5}));
    committed.BeginWatchPass(std::move(next));
    EXPECT_EQ(committed.ChangedSinceWatchPass(), (std::vector<int64_t>{5}));
    // Once the view ends, changes keep nothing.
    committed.EndWatch();
    committed.SetBlock(5, bytes(25).data(), 16);
    EXPECT_TRUE(committed.Watch.Before.empty());
    EXPECT_TRUE(committed.Watch.Changed.empty());
}

TEST(Log, TheReaderTakesTheCommittedPrefixOnly) {
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir);
    const std::string log = LogFileNameOf(name);
    {
        auto store = OpenLedger(name);
        CommitLedger(*store, 0, 2, false);
        CommitLedger(*store, 0, 3, false);
        io->Halt();
        store.reset();
        io->Restart();
    }
    std::vector<uint8_t> bytes = ReadFileBytes(log);
    auto read = [](const std::vector<uint8_t>& Bytes) {
        const TQVLJournalReader reader = [&](int64_t Pos, void* Buffer, int64_t Count) {
            if (Pos < 0 || Count < 0 || Pos > int64_t(Bytes.size()) - Count) return false;
            std::memcpy(Buffer, Bytes.data() + Pos, size_t(Count));
            return true;
        };
        return ReadLogContents(reader, int64_t(Bytes.size()));
    };
    const TQVLLogContents whole = read(bytes);
    ASSERT_TRUE(whole.HeaderValid);
    ASSERT_EQ(whole.Commits.size(), 2u);
    // The file runs ahead of the log with zeros; the cuts below look at the log's own bytes.
    ASSERT_LE(whole.ValidEnd, int64_t(bytes.size()));
    EXPECT_TRUE(std::all_of(bytes.begin() + std::ptrdiff_t(whole.ValidEnd), bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    bytes.resize(size_t(whole.ValidEnd));
    // Every prefix: the commits whose commit frame it holds whole.
    const int64_t firstEnd = [&] {
        std::vector<uint8_t> cut = bytes;
        for (size_t n = LogHeaderSize; n <= bytes.size(); ++n) {
            cut.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
            if (read(cut).Commits.size() == 1) return int64_t(n);
        }
        return int64_t(-1);
    }();
    ASSERT_GT(firstEnd, LogHeaderSize);
    for (size_t n = 0; n <= bytes.size(); n += 7) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        const TQVLLogContents c = read(cut);
        const size_t expected = n == bytes.size() ? 2 : (int64_t(n) >= firstEnd ? 1 : 0);
        EXPECT_EQ(c.Commits.size(), expected) << n;
        EXPECT_FALSE(c.Foreign);
        // Zeros past the end (a file that grew without its bytes) change nothing.
        cut.resize(n + 100, 0);
        EXPECT_EQ(read(cut).Commits.size(), n < size_t(LogHeaderSize) ? 0u : expected);
        EXPECT_FALSE(read(cut).Foreign);
    }
    // A frame of the second commit of another salt ends the log there (an older generation's);
    // a generation frame of another salt than the header's is flagged.
    std::vector<uint8_t> other = bytes;
    other[size_t(firstEnd) + 16] ^= 0x40;
    const TQVLLogContents c = read(other);
    EXPECT_EQ(c.Commits.size(), 1u);
    EXPECT_FALSE(c.Foreign);
    other = bytes;
    other[size_t(LogHeaderSize) + 16] ^= 0x40;
    EXPECT_EQ(read(other).Commits.size(), 0u);
    EXPECT_TRUE(read(other).Foreign);
}

} // namespace
} // namespace qvl
