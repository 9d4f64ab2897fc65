// Crash-safe commits of the page store: a commit reaches the file whole or not at all, whatever
// write a crash or a power loss interrupts, and the journal beside the file is played back,
// discarded or kept by the rules of engines/file/database_journal.h.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/constants.h"
#include "core/crc32.h"
#include "engines/file/database_journal.h"
#include "engines/file/disk_page_manager.h"
#include "platform/endian.h"
#include "platform/file.h"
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
constexpr uint16_t PageSize = 512;

// These tests are of the journal: exclusive opens here commit through it too, as shared ones
// always do (log_test.cpp has the log of exclusive opens).
using testkit::TJournalOnly;

TQVLCryptoInfo Blowfish() {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = craBlowfish;
    info.CryptoMode = acmCBC;
    info.Password = "ledger";
    return info;
}

// How the database under test is kept.
struct TSetup {
    const char* Name;
    bool Exclusive;
    bool Encrypted;
    bool BehindExecutable;
    bool Flush;
    // Limits of the store (0: its own): bytes a step holds before writing part of itself out,
    // journal bytes after which a step without flush syncs the file.
    int64_t StepMemory = 0;
    int64_t JournalLimit = 0;
};

void PrintTo(const TSetup& Setup, std::ostream* Out) {
    *Out << Setup.Name;
}

// A ledger database at version 1 of owner 0, laid out as the setup asks; returns its name.
// A new database file at Name holding the ledger tables, no version committed yet.
void CreateEmptyLedger(const std::string& Name) {
    TQVLDiskPageManager store(Params);
    store.CreateAndOpenDatabase(Name, u"", 4, PageSize, 8, true);
    testkit::CreateLedger(store);
}

std::string MakeLedgerFile(const TempDir& Dir, const TSetup& Setup) {
    const std::string plain = Dir.File("ledger.qvl");
    {
        TQVLDiskPageManager store(Params);
        if (Setup.Encrypted) store.SetCryptoInfo(Blowfish());
        store.CreateAndOpenDatabase(plain, u"", 4, PageSize, 8, true);
        testkit::CreateLedger(store);
        CommitLedger(store, 0, 1, true);
        store.CloseDatabase();
    }
    if (!Setup.BehindExecutable) return plain;
    std::vector<uint8_t> joined(3000);
    std::mt19937 random(11);
    for (uint8_t& b : joined)
        b = uint8_t(random());
    const std::vector<uint8_t> db = ReadFileBytes(plain);
    joined.insert(joined.end(), db.begin(), db.end());
    const std::string exe = Dir.File("program");
    WriteFileBytes(exe, joined);
    return exe;
}

std::unique_ptr<TQVLDiskPageManager> OpenLedger(const std::string& Name, const TSetup& Setup) {
    auto store = std::make_unique<TQVLDiskPageManager>(Params);
    if (Setup.Encrypted) store->SetCryptoInfo(Blowfish());
    bool readOnly = false;
    store->OpenDatabase(Name, u"", readOnly, Setup.Exclusive, false);
    if (Setup.StepMemory > 0 || Setup.JournalLimit > 0)
        store->SetJournalLimits(Setup.StepMemory > 0 ? Setup.StepMemory : int64_t(64) << 20,
                                Setup.JournalLimit > 0 ? Setup.JournalLimit : int64_t(4) << 20);
    return store;
}

// Commits Version and crashes right after write K of it (counted from the commit's first).
void CrashDuringCommit(const std::string& Name, const TSetup& Setup, TFaultFileIO& IO,
                       uint32_t Version, int64_t K, bool Torn = false) {
    {
        auto store = OpenLedger(Name, Setup);
        IO.StopAfterWrite(K, Torn);
        try {
            CommitLedger(*store, 0, Version, Setup.Flush);
        } catch (const std::exception&) {
        }
    }
    IO.Restart();
}

int64_t LedgerVersion(const std::string& Name, const TSetup& Setup) {
    auto store = OpenLedger(Name, Setup);
    std::string problem;
    const int64_t version = CheckLedger(*store, 0, problem);
    EXPECT_GE(version, 0) << problem;
    return version;
}

class JournalCrash : public ::testing::TestWithParam<TSetup> {};

INSTANTIATE_TEST_SUITE_P(
    Setups, JournalCrash,
    ::testing::Values(TSetup{"Exclusive", true, false, false, true},
                      TSetup{"ExclusiveNoFlush", true, false, false, false},
                      TSetup{"Shared", false, false, false, true},
                      TSetup{"Encrypted", true, true, false, false},
                      TSetup{"BehindExecutable", false, false, true, true},
                      // A step that writes part of itself out every second page.
                      TSetup{"PartsWrittenOut", true, false, false, false, 2 * PageSize}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// For every write of a commit: a crash right after it (whole or torn), with or without a power
// loss that drops a random share of the unsynced writes, leaves the file exactly as it was
// before the commit or exactly as the commit makes it, and every page of one version.
TEST_P(JournalCrash, EveryWriteOfACommitLeavesOneWholeVersion) {
    const TJournalOnly journalOnly;
    const TSetup setup = GetParam();
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    const std::string journal = JournalFileNameOf(name);
    const std::vector<uint8_t> before = ReadFileBytes(name);

    // The commit once without a crash: its writes and the file it leaves.
    std::vector<uint8_t> after;
    int64_t writes = 0;
    {
        auto store = OpenLedger(name, setup);
        io->ResetCounts();
        CommitLedger(*store, 0, 2, setup.Flush);
        writes = io->Writes();
        after = ReadFileBytes(name);
        // A step larger than its memory wrote parts of itself out, each synced in the journal.
        if (setup.StepMemory > 0) {
            EXPECT_GT(io->SyncsOf(frJournal), 1);
        }
    }
    ASSERT_GT(writes, 3);
    ASSERT_NE(before, after);

    int32_t kept = 0;
    int32_t undone = 0;
    for (const bool torn : {false, true})
        for (int64_t k = 1; k <= writes; ++k)
            for (const bool powerLoss : {false, true}) {
                SCOPED_TRACE(testing::Message() << "write " << k << (torn ? " torn" : "")
                                                << (powerLoss ? ", power lost" : ""));
                WriteFileBytes(name, before);
                std::remove(journal.c_str());
                {
                    auto store = OpenLedger(name, setup);
                    io->StopAfterWrite(k, torn);
                    // The last write of a commit without flush is the journal's end mark, which
                    // the commit does without.
                    try {
                        CommitLedger(*store, 0, 2, setup.Flush);
                    } catch (const std::exception&) {
                    }
                    EXPECT_TRUE(io->Stopped());
                }
                if (powerLoss) io->LosePower(0.5, uint32_t(k));
                io->Restart();
                auto store = OpenLedger(name, setup);
                const std::vector<uint8_t> now = ReadFileBytes(name);
                EXPECT_TRUE(now == before || now == after);
                (now == after ? kept : undone) += 1;
                std::string problem;
                const int64_t version = CheckLedger(*store, 0, problem);
                EXPECT_TRUE(version == 1 || version == 2) << problem;
                // The file goes on from there.
                CommitLedger(*store, 0, 3, true);
                EXPECT_EQ(CheckLedger(*store, 0, problem), 3) << problem;
            }
    // Crashes before the journal was synced undo the commit; crashes after its last write to
    // the file keep it.
    EXPECT_GT(kept, 0);
    EXPECT_GT(undone, 0);
}

// Commits without flush leave the file unsynced: a power loss may take any of their writes
// back, but what comes back is one whole version, never older than the last flushed commit.
TEST(Journal, PowerLossAfterCommitsKeepsAWholeVersion) {
    const TJournalOnly journalOnly;
    // Also with a journal so small that every commit syncs the file and empties it.
    for (const int64_t journalLimit : {int64_t(0), int64_t(1)}) {
        SCOPED_TRACE(testing::Message() << "journal limit " << journalLimit);
        const TSetup setup{"Exclusive", true, false, false, false, 0, journalLimit};
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir, setup);
        const std::vector<uint8_t> start = ReadFileBytes(name);
        std::set<int64_t> seen;
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            WriteFileBytes(name, start);
            std::remove(JournalFileNameOf(name).c_str());
            {
                auto store = OpenLedger(name, setup);
                // Versions 2 and 3 unsynced, 4 flushed, 5 to 7 unsynced again.
                for (uint32_t v = 2; v <= 7; ++v)
                    CommitLedger(*store, 0, v, v == 4);
                io->Halt();
            }
            io->LosePower(double(seed % 5) / 4, seed);
            io->Restart();
            auto store = OpenLedger(name, setup);
            std::string problem;
            const int64_t version = CheckLedger(*store, 0, problem);
            EXPECT_GE(version, 4) << problem;
            EXPECT_LE(version, 7);
            seen.insert(version);
        }
        // Keeping every write keeps the last version; losing some goes back further (the old
        // bytes of a later commit may rebuild an unsynced earlier one whole).
        EXPECT_EQ(seen.count(7), 1u);
        if (journalLimit == 0) {
            EXPECT_GE(seen.size(), 2u);
        }
    }
}

// The journal is synced before the first byte of the file is overwritten; the file is synced
// only when the commit asks for it (or the journal has grown past its limit).
TEST(Journal, ACommitSyncsItsJournalBeforeTheFileAndTheFileWhenAsked) {
    const TJournalOnly journalOnly;
    struct TCase {
        bool Flush;
        int64_t JournalLimit;
        int64_t Syncs;
        bool FileSynced;
    };
    const TCase cases[] = {{true, 0, 2, true}, {false, 0, 1, false}, {false, 1, 2, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flush " << c.Flush << ", limit " << c.JournalLimit);
        const TSetup setup{"Exclusive", true, false, false, c.Flush, 0, c.JournalLimit};
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir, setup);
        auto store = OpenLedger(name, setup);
        CommitLedger(*store, 0, 2, c.Flush); // makes the journal file
        const int64_t before = store->GetSyncCount();
        io->ResetCounts();
        CommitLedger(*store, 0, 4, c.Flush);
        EXPECT_EQ(io->Syncs(), c.Syncs);
        EXPECT_EQ(store->GetSyncCount() - before, c.Syncs);
        bool journalSynced = false;
        bool fileWritten = false;
        bool fileSynced = false;
        for (const TFaultFileIO::TEvent& e : io->Events) {
            if (e.Kind == 'S' && e.Role == frJournal) journalSynced = true;
            if (e.Kind == 'W' && e.Role == frDatabase) {
                EXPECT_TRUE(journalSynced);
                fileWritten = true;
            }
            if (e.Kind == 'S' && e.Role == frDatabase) {
                EXPECT_TRUE(fileWritten);
                fileSynced = true;
            }
        }
        EXPECT_TRUE(fileWritten);
        EXPECT_EQ(fileSynced, c.FileSynced);
    }
}

// An injected failure of any write or sync of a commit makes the commit raise and leaves the
// file as it was; the store goes on (its caches forgot the pages of the failed commit), after a
// failed sync of the file only once it is opened again.
TEST(Journal, AFailedWriteOrSyncLeavesTheFileAsBefore) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Exclusive", true, false, false, true};
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    const std::vector<uint8_t> before = ReadFileBytes(name);
    int64_t writes = 0;
    int64_t syncs = 0;
    std::vector<TQVLFileRole> syncRoles;
    {
        auto store = OpenLedger(name, setup);
        io->ResetCounts();
        // Version 3 also allocates a page: the maps and the prologue are in the step.
        CommitLedger(*store, 0, 3, true);
        writes = io->Writes();
        syncs = io->Syncs();
        for (const auto& event : io->Events)
            if (event.Kind == 'S') syncRoles.push_back(event.Role);
    }
    ASSERT_GE(syncs, 2); // the journal before the first write, the file at the end
    struct TFault {
        bool Sync;
        int64_t At;
    };
    std::vector<TFault> faults;
    for (int64_t k = 1; k <= writes; ++k)
        faults.push_back({false, k});
    for (int64_t k = 1; k <= syncs; ++k)
        faults.push_back({true, k});
    for (const TFault& fault : faults) {
        SCOPED_TRACE(testing::Message() << (fault.Sync ? "sync " : "write ") << fault.At);
        WriteFileBytes(name, before);
        std::remove(JournalFileNameOf(name).c_str());
        auto store = OpenLedger(name, setup);
        std::string problem;
        EXPECT_EQ(CheckLedger(*store, 0, problem), 1) << problem; // pages now in the cache
        if (fault.Sync)
            io->FailSync(fault.At);
        else
            io->FailWrite(fault.At);
        EXPECT_ANY_THROW(CommitLedger(*store, 0, 3, true));
        io->Restart();
        EXPECT_EQ(ReadFileBytes(name), before);
        EXPECT_EQ(CheckLedger(*store, 0, problem), 1) << problem;
        if (fault.Sync && syncRoles[size_t(fault.At - 1)] == frDatabase) {
            // A failed sync of the file: no more changes until it is opened again.
            EXPECT_EQ(NativeCodeOf([&] { CommitLedger(*store, 0, 3, true); }), 50223);
            store.reset();
            store = OpenLedger(name, setup);
        }
        CommitLedger(*store, 0, 3, true);
        EXPECT_EQ(CheckLedger(*store, 0, problem), 3) << problem;
        store.reset();
        store = OpenLedger(name, setup);
        EXPECT_EQ(CheckLedger(*store, 0, problem), 3) << problem;
    }
}

// A hot journal (a commit of version 2 crashed after its first write to the file) meets its
// database in another shape: copied with it, opened through a link or another name, a crash in
// the middle of the playback, or beside a database that is not its own, or written by an older
// layout. Each case plays it back (version 1 whole, journal emptied) or refuses the open with
// a code and leaves both files byte for byte; none removes a journal it has not played back.
TEST(Journal, AHotJournalIsPlayedBackOrRefusedNeverDiscarded) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Shared", false, false, false, true};
    struct TCase {
        const char* Name;
        // Turns the database (and its journal beside it) into what is opened; returns its name.
        std::function<std::string(const TempDir&, const std::string&, TFaultFileIO&)> Shape;
        int32_t Code; // 0: plays back
    };
    auto copyPair = [](const std::string& From, const std::string& To) {
        WriteFileBytes(To, ReadFileBytes(From));
        WriteFileBytes(JournalFileNameOf(To), ReadFileBytes(JournalFileNameOf(From)));
    };
    const TCase cases[] = {
        // cp of the pair: new inodes (and, on another file system, a new device).
        {"copied pair",
         [&](const TempDir& Dir, const std::string& Name, TFaultFileIO&) {
             const std::string copy = Dir.File("copy.qvl");
             copyPair(Name, copy);
             return copy;
         },
         0},
        // Moved into another folder, the pair keeps its names.
        {"moved pair",
         [&](const TempDir& Dir, const std::string& Name, TFaultFileIO&) {
             std::filesystem::create_directories(Dir.Path() / "moved");
             const std::string moved = Dir.File("moved/ledger.qvl");
             std::filesystem::rename(Name, moved);
             std::filesystem::rename(JournalFileNameOf(Name), moved + JournalFileSuffix);
             return moved;
         },
         0},
        {"symbolic link",
         [&](const TempDir& Dir, const std::string& Name, TFaultFileIO&) {
             const std::string link = Dir.File("link.qvl");
             std::filesystem::create_symlink(Name, link);
             return link;
         },
         0},
        {"another relative name",
         [&](const TempDir& Dir, const std::string&, TFaultFileIO&) {
             std::filesystem::create_directories(Dir.Path() / "sub");
             return Dir.File("sub/../ledger.qvl");
         },
         0},
        // The first playback dies after its first write to the file; the next one finishes.
        {"crash during playback",
         [&](const TempDir&, const std::string& Name, TFaultFileIO& IO) {
             IO.StopAfterWrite(1, true);
             EXPECT_ANY_THROW(OpenLedger(Name, setup));
             IO.Restart();
             EXPECT_TRUE(FileExists(JournalFileNameOf(Name)));
             return Name;
         },
         0},
        // A restore of an older copy of the database over the file: its prologue is no state
        // the journal knows.
        {"another database beside it",
         [&](const TempDir& Dir, const std::string& Name, TFaultFileIO&) {
             const std::string other = Dir.File("other.qvl");
             {
                 TQVLDiskPageManager store(Params);
                 store.CreateAndOpenDatabase(other, u"", 4, PageSize, 8, true);
                 testkit::CreateLedger(store);
                 for (uint32_t v = 1; v <= 4; ++v)
                     CommitLedger(store, 0, v, true);
             }
             WriteFileBytes(JournalFileNameOf(other), ReadFileBytes(JournalFileNameOf(Name)));
             return other;
         },
         50220},
        // A journal of the layout that named the device and inode.
        {"old layout",
         [&](const TempDir&, const std::string& Name, TFaultFileIO&) {
             std::vector<uint8_t> bytes = ReadFileBytes(JournalFileNameOf(Name));
             StoreLE<uint32_t>(bytes.data() + 8, 1);
             StoreLE<uint32_t>(bytes.data() + 68,
                               CalcCRC32(0xFFFFFFFFu, bytes.data(), 68) ^ 0xFFFFFFFFu);
             WriteFileBytes(JournalFileNameOf(Name), bytes);
             return Name;
         },
         50221},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir, setup);
        CrashDuringCommit(name, setup, *io, 2, 2);
        ASSERT_GT(ReadFileBytes(JournalFileNameOf(name)).size(), 0u);
        const std::string opened = c.Shape(dir, name, *io);
        const std::string journal = JournalFileNameOf(opened);
        const std::vector<uint8_t> file = ReadFileBytes(opened);
        const std::vector<uint8_t> journalBytes = ReadFileBytes(journal);
        ASSERT_FALSE(journalBytes.empty());
        if (c.Code != 0) {
            EXPECT_EQ(NativeCodeOf([&] { OpenLedger(opened, setup); }), c.Code);
            EXPECT_EQ(ReadFileBytes(opened), file);
            EXPECT_EQ(ReadFileBytes(journal), journalBytes);
            continue;
        }
        EXPECT_EQ(LedgerVersion(opened, setup), 1);
        EXPECT_TRUE(ReadFileBytes(journal).empty());
        // Every name of the file sees the played-back database, and no journal is left to play
        // an old step over a later commit.
        {
            auto store = OpenLedger(opened, setup);
            CommitLedger(*store, 0, 3, true);
        }
        EXPECT_EQ(LedgerVersion(std::filesystem::canonical(opened).string(), setup), 3);
    }
}

// A commit's block write fails and so does the first write that puts the blocks back: the file
// holds half a commit. Nothing reads it (50222) until a playback succeeds; the next commit
// retries the playback first, and a fresh process finds whole versions only.
TEST(Journal, AFailedPutBackLeavesNoHalfCommit) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Exclusive", true, false, false, true};
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    {
        auto store = OpenLedger(name, setup);
        std::string problem;
        ASSERT_EQ(CheckLedger(*store, 0, problem), 1) << problem;
        // The journal's segment, the first block: then every write to the file fails.
        io->ResetCounts();
        io->FailWritesFrom(3, frDatabase);
        EXPECT_ANY_THROW(CommitLedger(*store, 0, 2, true));
        EXPECT_EQ(NativeCodeOf([&] { CheckLedger(*store, 0, problem); }), 50222);
        EXPECT_EQ(NativeCodeOf([&] { CommitLedger(*store, 0, 3, true); }), 50222);
        EXPECT_EQ(NativeCodeOf([&] { CheckLedger(*store, 0, problem); }), 50222);
        io->Restart();
        CommitLedger(*store, 0, 3, true);
        EXPECT_EQ(CheckLedger(*store, 0, problem), 3) << problem;
    }
    testkit::THelperProcess audit;
    ASSERT_EQ(audit.Ask("ledger " + name + " 1"), "ok");
    EXPECT_EQ(audit.Ask("check 0"), "3");
    EXPECT_EQ(audit.Ask("check 1"), "0");
}

// A sync of the file fails (at a commit's flush, or where the journal passed its limit): the
// commit raises and is undone, and the database takes no more changes (50223) until it is
// opened again, when the journal brings back every commit that returned.
TEST(Journal, AFailedSyncRefusesChangesUntilReopened) {
    const TJournalOnly journalOnly;
    struct TCase {
        const char* Name;
        bool Flush;
        int64_t JournalLimit;
    };
    for (const TCase& c : {TCase{"flush", true, 0}, TCase{"journal limit", false, 1}}) {
        SCOPED_TRACE(c.Name);
        const TSetup setup{"Exclusive", true, false, false, false, 0, c.JournalLimit};
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir, setup);
        {
            auto store = OpenLedger(name, setup);
            CommitLedger(*store, 0, 2, false);
            io->FailNextSyncOf(frDatabase);
            EXPECT_EQ(NativeCodeOf([&] { CommitLedger(*store, 0, 3, c.Flush); }), 30379);
            io->ResetCounts();
            EXPECT_EQ(NativeCodeOf([&] { CommitLedger(*store, 0, 4, true); }), 50223);
            EXPECT_EQ(NativeCodeOf([&] { store->FlushFileBuffers(); }), 50223);
            EXPECT_EQ(io->SyncsOf(frDatabase), 0); // never a sync retried
            std::string problem;
            EXPECT_EQ(CheckLedger(*store, 0, problem), 2) << problem;
        }
        EXPECT_EQ(io->SyncsOf(frDatabase), 0); // nor at the close
        auto store = OpenLedger(name, setup);
        std::string problem;
        EXPECT_EQ(CheckLedger(*store, 0, problem), 2) << problem;
        CommitLedger(*store, 0, 4, true);
        EXPECT_EQ(CheckLedger(*store, 0, problem), 4) << problem;
    }
}

// A new journal's name must survive a power loss: a folder that cannot be opened for its sync
// (here: the system has no descriptor left for it) fails the commit as a failed sync of the
// folder does, and the next commit makes the journal anew and syncs the folder.
TEST(Journal, AFolderThatCannotBeOpenedForItsSyncFailsTheCommit) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Exclusive", true, false, false, true};
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    auto store = OpenLedger(name, setup);
    io->FailNextFolderOpen(EMFILE);
    const int32_t code = NativeCodeOf([&] { CommitLedger(*store, 0, 2, true); });
    EXPECT_EQ(code, 50204);
    EXPECT_FALSE(FileExists(JournalFileNameOf(name)));
    std::string problem;
    EXPECT_EQ(CheckLedger(*store, 0, problem), 1) << problem;
    io->ResetCounts();
    CommitLedger(*store, 0, 2, true);
    EXPECT_EQ(io->SyncsOf(frDirectory), 1);
    EXPECT_EQ(CheckLedger(*store, 0, problem), 2) << problem;
}

// Segments that do not check out end the journal: a torn last segment never reached the file
// (the file is written only after the segment is synced), so the steps before it stay. A
// damaged earlier one leaves the journal unable to vouch for the file as it stands: refused.
TEST(Journal, PlaybackStopsAtTheFirstSegmentThatDoesNotCheckOut) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Shared", false, false, false, false};
    struct TCase {
        const char* Name;
        int64_t CrashAt; // the write of version 4 after which it crashes
        bool Torn;
        int SpoilSegment; // 0: none; else the segment (1 = version 2's) whose records change
        int64_t Version;  // what the file holds afterwards (-1: the open is refused)
    };
    const TCase cases[] = {
        {"torn last segment", 1, true, 0, 3},
        {"whole last segment, nothing written", 1, false, 0, 3},
        {"last segment spoilt after its writes", 3, false, 3, 2},
        // The file's prologue then holds a state only the lost segment knew: no sure match.
        {"middle segment spoilt", 3, false, 2, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto io = std::make_shared<TFaultFileIO>();
        TInstalledFileIO installed(io);
        const std::string name = MakeLedgerFile(dir, setup);
        {
            auto store = OpenLedger(name, setup);
            CommitLedger(*store, 0, 2, false);
            CommitLedger(*store, 0, 3, false);
            io->Halt();
        }
        io->Restart();
        CrashDuringCommit(name, setup, *io, 4, c.CrashAt, c.Torn);
        const std::string journal = JournalFileNameOf(name);
        if (c.SpoilSegment > 0) {
            // Walks the segments to the one to spoil and flips a byte of its first record.
            std::vector<uint8_t> bytes = ReadFileBytes(journal);
            size_t at = JournalHeaderSize;
            for (int n = 1; n < c.SpoilSegment; ++n) {
                at += JournalSegmentHeaderSize + size_t(LoadLE<int64_t>(bytes.data() + at + 40));
                if (std::memcmp(bytes.data() + at, "QEND", 4) == 0) at += JournalEndMarkSize;
            }
            ASSERT_EQ(std::memcmp(bytes.data() + at, "QSEG", 4), 0);
            bytes[at + JournalSegmentHeaderSize + JournalRecordHeaderSize + 5] ^= 0x40;
            WriteFileBytes(journal, bytes);
        }
        if (c.Version < 0) {
            const std::vector<uint8_t> file = ReadFileBytes(name);
            EXPECT_EQ(NativeCodeOf([&] { OpenLedger(name, setup); }), 50220);
            EXPECT_EQ(ReadFileBytes(name), file);
            EXPECT_TRUE(FileExists(journal));
        } else {
            EXPECT_EQ(LedgerVersion(name, setup), c.Version);
        }
    }
}

// A read-only open cannot undo an unfinished commit: it refuses (50207) and leaves file and
// journal for a writer. A journal whose steps all ended needs no writing and opens.
TEST(Journal, AReadOnlyOpenRefusesAnUnfinishedCommit) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Shared", false, false, false, false};
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    auto openReadOnly = [&] {
        TQVLDiskPageManager store(Params);
        bool readOnly = true;
        store.OpenDatabase(name, u"", readOnly, false, false);
        std::string problem;
        return CheckLedger(store, 0, problem);
    };
    {
        auto store = OpenLedger(name, setup);
        CommitLedger(*store, 0, 2, false);
        io->Halt(); // the process dies after the commit: its journal has ended steps only
    }
    io->Restart();
    EXPECT_EQ(openReadOnly(), 2);
    CrashDuringCommit(name, setup, *io, 3, 3);
    const std::vector<uint8_t> torn = ReadFileBytes(name);
    EXPECT_EQ(NativeCodeOf(openReadOnly), 50207);
    EXPECT_EQ(ReadFileBytes(name), torn);
    EXPECT_EQ(LedgerVersion(name, setup), 2);
    EXPECT_EQ(openReadOnly(), 2);
}

// Creating a database, or cutting one off an executable, leaves no journal of an earlier file
// beside the name; bytes that do not read as a journal are discarded.
TEST(Journal, StaleJournalsGo) {
    const TJournalOnly journalOnly;
    TempDir dir;
    const std::string name = dir.File("stale.qvl");
    const std::string journal = JournalFileNameOf(name);
    const std::vector<uint8_t> stale(4000, 0x5A);
    WriteFileBytes(journal, stale);
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 4, PageSize, 8, true);
        EXPECT_NE(ReadFileBytes(journal), stale); // the new file's own journal, if any
        store.DirectAddPage();
        store.CloseDatabase();
    }
    EXPECT_FALSE(FileExists(journal)); // an empty journal goes with the close
    const std::vector<uint8_t> bytes = ReadFileBytes(name);
    WriteFileBytes(journal, stale);
    {
        TQVLDiskPageManager store(Params);
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, false, false);
        EXPECT_EQ(ReadFileBytes(name), bytes);
        EXPECT_FALSE(FileExists(journal));
    }
    const std::string exe = dir.File("program");
    std::vector<uint8_t> joined(700, 0x90);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    WriteFileBytes(exe, joined);
    WriteFileBytes(JournalFileNameOf(exe), std::vector<uint8_t>(100, 1));
    TQVLDiskPageManager store(Params);
    store.RemoveDatabaseFromExe(exe, u"");
    EXPECT_EQ(ReadFileBytes(exe).size(), 700u);
    EXPECT_FALSE(FileExists(JournalFileNameOf(exe)));
}

// Threads of one process commit side by side through one store: the steps run one at a
// time, the free-space steps of one thread are taken along by the other's, and every version
// reaches the file whole.
TEST(JournalConcurrency, ThreadsCommitOneStepAtATime) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Exclusive", true, false, false, false};
    TempDir dir;
    const std::string name = MakeLedgerFile(dir, setup);
    {
        auto store = OpenLedger(name, setup);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int32_t owner = 0; owner < testkit::LedgerOwners; ++owner)
            threads.emplace_back([&, owner] {
                try {
                    for (uint32_t v = 2; v <= 40; ++v)
                        CommitLedger(*store, owner, v, v % 10 == 0);
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
    }
    auto store = OpenLedger(name, setup);
    std::string problem;
    for (int32_t owner = 0; owner < testkit::LedgerOwners; ++owner)
        EXPECT_EQ(CheckLedger(*store, owner, problem), 40) << problem;
}

// Rounds of the killed-writer test: a few in CI, as many as QVL_CRASH_ROUNDS asks for in a
// local run (scripts/crash_loop).
int CrashRounds() {
    const char* rounds = std::getenv("QVL_CRASH_ROUNDS");
    return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 24;
}

// A process commits versions in a loop and reports each one through its pipe; it is killed at
// some point of a later commit (or, through the log, of a checkpoint: with a limit of one byte
// every commit ends in one). The file then holds every reported version or a later one, whole,
// and the next process goes on from there. Rounds alternate exclusive and shared opens, plain
// and flushed commits, and (through the log) checkpoints after every commit or every few.
void KillWritersInALoop(bool ThroughTheLog) {
    TempDir dir;
    const std::string name = dir.File("killed.qvl");
    CreateEmptyLedger(name);
    testkit::TCheckpointLimit limit(int64_t(4) << 20);
    std::mt19937 random(ThroughTheLog ? 2025 : 2024);
    uint32_t next = 1;
    const int rounds = CrashRounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const bool exclusive = ThroughTheLog ? round % 3 != 2 : round % 2 == 0;
        const bool flush = round % 3 == 2 || (ThroughTheLog && round % 5 == 1);
        if (ThroughTheLog) limit.Set(round % 2 == 0 ? 1 : 8192);
        testkit::THelperProcess writer;
        ASSERT_EQ(writer.Ask("ledger " + name + (exclusive ? " 1" : " 0")), "ok");
        writer.Send("run 0 " + std::to_string(next) + (flush ? " 1" : " 0"));
        const int reports = 1 + int(random() % 40);
        uint32_t reported = 0;
        for (int i = 0; i < reports; ++i)
            reported = uint32_t(std::stoul(writer.Read()));
        // Now and then a little later than a report, so that the kill meets the middle of a
        // commit or a checkpoint rather than the pipe's write.
        if (random() % 2 == 0) ::usleep(useconds_t(random() % 300));
        writer.Kill();
        TQVLDiskPageManager store(Params);
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, true, false);
        std::string problem;
        const int64_t version = CheckLedger(store, 0, problem);
        ASSERT_GE(version, int64_t(reported)) << problem;
        EXPECT_EQ(CheckLedger(store, 1, problem), 0) << problem;
        next = uint32_t(version) + 1;
    }
}

TEST(JournalProcesses, AKilledWriterLeavesTheLastReportedVersionOrALaterOne) {
    const TJournalOnly journalOnly;
    KillWritersInALoop(false);
}

TEST(LogProcesses, AKilledWriterLeavesTheLastReportedVersionOrALaterOne) {
    KillWritersInALoop(true);
}

// A writer through the log, checkpointing after every commit, killed after each write of a
// commit and its checkpoint in turn (the log's frames, then the file's blocks, cut, size): the
// next open finds the commit whole or not at all and every earlier one, and goes on.
TEST(LogProcesses, AWriterKilledInACommitOrItsCheckpointLosesNoEarlierCommit) {
    const testkit::TCheckpointLimit limit(1);
    int64_t paused = 0;
    for (int64_t k = 1; k <= 8; ++k) {
        SCOPED_TRACE(testing::Message() << "killed after write " << k);
        TempDir dir;
        const std::string name = dir.File("checkpointed.qvl");
        CreateEmptyLedger(name);
        {
            testkit::THelperProcess writer;
            ASSERT_EQ(writer.Ask("ledger " + name + " 1"), "ok");
            for (int v = 1; v <= 3; ++v)
                ASSERT_EQ(writer.Ask("commit 0 " + std::to_string(v) + " 0"), "ok");
            ASSERT_EQ(writer.Ask("pauseat " + std::to_string(k)), "ok");
            const std::string reply = writer.Ask("commit 0 4 0");
            if (reply != "paused") {
                EXPECT_EQ(reply, "ok");
                break; // the commit and its checkpoint write fewer than k times
            }
            ++paused;
            writer.Kill();
        }
        TQVLDiskPageManager store(Params);
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, true, false);
        std::string problem;
        const int64_t version = CheckLedger(store, 0, problem);
        EXPECT_TRUE(version == 3 || version == 4) << version << " " << problem;
        testkit::CommitLedger(store, 0, 5, true);
        EXPECT_EQ(CheckLedger(store, 0, problem), 5) << problem;
    }
    // The log's header and frames, then at least two writes of the checkpoint.
    EXPECT_GE(paused, 4);
}

// File-server mode: two processes share the file and commit side by side; one is killed in
// the middle of a commit (after write k of it). The other takes the commit lock next, plays
// the dead writer's journal back, goes on, and sees a whole database.
TEST(JournalProcesses, AWriterKilledMidCommitLeavesTheOtherAWholeDatabase) {
    const TJournalOnly journalOnly;
    for (int64_t k = 1; k <= 5; ++k) {
        SCOPED_TRACE(testing::Message() << "killed after write " << k);
        TempDir dir;
        const std::string name = dir.File("shared.qvl");
        CreateEmptyLedger(name);
        testkit::THelperProcess a;
        testkit::THelperProcess b;
        ASSERT_EQ(a.Ask("ledger " + name + " 0"), "ok");
        ASSERT_EQ(b.Ask("ledger " + name + " 0"), "ok");
        for (int v = 1; v <= 3; ++v) {
            ASSERT_EQ(a.Ask("commit 0 " + std::to_string(v) + " 0"), "ok");
            ASSERT_EQ(b.Ask("commit 1 " + std::to_string(v) + " 0"), "ok");
        }
        ASSERT_EQ(a.Ask("pauseat " + std::to_string(k)), "ok");
        ASSERT_EQ(a.Ask("commit 0 4 0"), "paused");
        a.Kill();
        EXPECT_EQ(b.Ask("commit 1 4 0"), "ok");
        EXPECT_EQ(b.Ask("check 1"), "4");
        const std::string seen = b.Ask("check 0");
        EXPECT_TRUE(seen == "3" || seen == "4") << seen;
        EXPECT_EQ(b.Ask("commit 0 5 1"), "ok"); // the dead writer's pages go on as well
        EXPECT_EQ(b.Ask("check 0"), "5");
        b.Send("quit");
        b.Read();
        TQVLDiskPageManager store(Params);
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, true, false);
        std::string problem;
        EXPECT_EQ(CheckLedger(store, 0, problem), 5) << problem;
        EXPECT_EQ(CheckLedger(store, 1, problem), 4) << problem;
    }
}

// Two processes open the file at once after a writer died in the middle of a commit: one plays
// the journal back while the other waits for it, and both read the same whole version.
TEST(JournalProcesses, TwoProcessesOpeningAfterACrashSeeOneWholeVersion) {
    const TJournalOnly journalOnly;
    for (int64_t k = 2; k <= 4; ++k) {
        SCOPED_TRACE(testing::Message() << "killed after write " << k);
        TempDir dir;
        const std::string name = dir.File("crashed.qvl");
        CreateEmptyLedger(name);
        {
            testkit::THelperProcess writer;
            ASSERT_EQ(writer.Ask("ledger " + name + " 0"), "ok");
            ASSERT_EQ(writer.Ask("commit 0 1 1"), "ok");
            ASSERT_EQ(writer.Ask("pauseat " + std::to_string(k)), "ok");
            ASSERT_EQ(writer.Ask("commit 0 2 1"), "paused");
            writer.Kill();
        }
        ASSERT_GT(ReadFileBytes(JournalFileNameOf(name)).size(), 0u);
        testkit::THelperProcess a;
        testkit::THelperProcess b;
        a.Send("ledger " + name + " 0");
        b.Send("ledger " + name + " 0");
        ASSERT_EQ(a.Read(), "ok");
        ASSERT_EQ(b.Read(), "ok");
        const std::string seen = a.Ask("check 0");
        EXPECT_TRUE(seen == "1" || seen == "2") << seen;
        EXPECT_EQ(b.Ask("check 0"), seen);
        EXPECT_EQ(b.Ask("commit 0 3 1"), "ok");
        EXPECT_EQ(a.Ask("check 0"), "3");
    }
}

// A read-only process in file-server mode never reads while a journal is played back or left
// to play: the opening and the check before a table lock wait for a writer that holds the
// commit lock (50200 when the wait runs out), and refuse a journal that needs a writer (50207).
TEST(JournalProcesses, AReadOnlyProcessWaitsForOrRefusesAnUnfinishedCommit) {
    const TJournalOnly journalOnly;
    TempDir dir;
    const std::string name = dir.File("reader.qvl");
    CreateEmptyLedger(name);
    // A clock that runs out the wait at once, without waiting.
    uint32_t now = 0;
    auto readOnly = std::make_unique<TQVLDiskPageManager>(Params);
    readOnly->SetLockWaitClock([&] { return now; }, [&](uint32_t Ms) { now += Ms + 1000; });
    bool ro = true;
    readOnly->OpenDatabase(name, u"", ro, false, false);
    testkit::THelperProcess writer;
    ASSERT_EQ(writer.Ask("ledger " + name + " 0"), "ok");
    ASSERT_EQ(writer.Ask("commit 0 1 0"), "ok");
    // Paused in the middle of a commit, the writer holds the commit lock.
    ASSERT_EQ(writer.Ask("pauseat 2"), "ok");
    ASSERT_EQ(writer.Ask("commit 0 2 0"), "paused");
    EXPECT_EQ(NativeCodeOf([&] { readOnly->CheckJournal(); }), 50200);
    {
        TQVLDiskPageManager other(Params);
        other.SetLockWaitClock([&] { return now; }, [&](uint32_t Ms) { now += Ms + 1000; });
        bool otherRo = true;
        EXPECT_EQ(NativeCodeOf([&] { other.OpenDatabase(name, u"", otherRo, false, false); }),
                  50200);
    }
    // Dead, it leaves a step to undo that a read-only process cannot.
    writer.Kill();
    EXPECT_EQ(NativeCodeOf([&] { readOnly->CheckJournal(); }), 50207);
    {
        TQVLDiskPageManager other(Params);
        bool otherRo = true;
        EXPECT_EQ(NativeCodeOf([&] { other.OpenDatabase(name, u"", otherRo, false, false); }),
                  50207);
    }
    // A writer's open plays it back; the reader goes on.
    {
        testkit::THelperProcess next;
        ASSERT_EQ(next.Ask("ledger " + name + " 0"), "ok");
        EXPECT_EQ(next.Ask("check 0"), "1");
    }
    readOnly->CheckJournal();
    std::string problem;
    EXPECT_EQ(CheckLedger(*readOnly, 0, problem), 1) << problem;
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// The journal's header, field by field, changed with its checksum made right again, over a file
// that the crashed commit left torn: the open plays the journal back (version 1 whole) or
// refuses with both files kept; it never goes on with the torn page and drops the journal.
TEST(Journal, AChangedJournalHeaderIsPlayedBackOrRefusedNeverDropped) {
    const TJournalOnly journalOnly;
    const TSetup setup{"Shared", false, false, false, true};
    TempDir dir;
    auto io = std::make_shared<TFaultFileIO>();
    TInstalledFileIO installed(io);
    const std::string name = MakeLedgerFile(dir, setup);
    CrashDuringCommit(name, setup, *io, 2, 2);
    const std::string journal = JournalFileNameOf(name);
    const std::vector<uint8_t> file = ReadFileBytes(name);
    const std::vector<uint8_t> journalBytes = ReadFileBytes(journal);
    ASSERT_GT(journalBytes.size(), size_t(JournalHeaderSize));
    const int32_t fields[] = {0, 8, 12, 16, 24, 32, 40, 48, 56, 60, 64};
    for (const int32_t at : fields)
        for (const bool fixChecksum : {true, false}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << (fixChecksum ? "" : ", checksum left"));
            std::vector<uint8_t> changed = journalBytes;
            changed[size_t(at)] ^= 0x01;
            if (fixChecksum)
                StoreLE<uint32_t>(changed.data() + 68,
                                  CalcCRC32(0xFFFFFFFFu, changed.data(), 68) ^ 0xFFFFFFFFu);
            WriteFileBytes(name, file);
            WriteFileBytes(journal, changed);
            int32_t code = 0;
            std::unique_ptr<TQVLDiskPageManager> store;
            try {
                store = OpenLedger(name, setup);
            } catch (const EQVLException& e) {
                code = e.NativeError();
            }
            if (code == 0) {
                std::string problem;
                EXPECT_EQ(CheckLedger(*store, 0, problem), 1) << problem;
            } else {
                EXPECT_TRUE(code == 50220 || code == 50221) << code;
                EXPECT_EQ(ReadFileBytes(name), file);
                EXPECT_EQ(ReadFileBytes(journal), changed);
            }
        }
}

} // namespace
} // namespace qvl
