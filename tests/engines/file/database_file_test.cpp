#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>

#include "core/constants.h"
#include "engines/file/database_file.h"
#include "engines/file/database_log.h"
#include "engines/file/write_step_buffer.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::TempDir;
using testkit::THelperProcess;

std::string MakeFile(const TempDir& dir, const std::string& name, size_t size) {
    const std::string path = dir.File(name);
    testkit::WriteFileBytes(path, std::vector<uint8_t>(size, 0x41));
    return path;
}

void OpenShared(TQVLDatabaseFile& f, const std::string& name, TQVLShareMode mode = smShared) {
    TQVLAccessMode access = amReadWrite;
    f.OpenFile(name, u"", access, mode, false);
}

TEST(DatabaseFileLocks, OneObjectRefusesItsOwnHeldBytes) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name);
    EXPECT_TRUE(f.LockByte(10, 1));
    EXPECT_FALSE(f.LockByte(10, 1));  // held by this object already
    EXPECT_FALSE(f.LockByte(8, 4));   // overlaps it
    EXPECT_TRUE(f.IsByteLocked(10));
    EXPECT_TRUE(f.IsRegionLocked(0, 20));
    EXPECT_FALSE(f.IsRegionLocked(11, 5));
    EXPECT_FALSE(f.UnlockByte(11, 1)); // never locked
    EXPECT_FALSE(f.UnlockByte(10, 2)); // not the range that was locked
    EXPECT_TRUE(f.UnlockByte(10, 1));
    EXPECT_FALSE(f.UnlockByte(10, 1)); // released already
    EXPECT_FALSE(f.IsByteLocked(10));
    EXPECT_TRUE(f.LockByte(10, 1));
}

TEST(DatabaseFileLocks, ExclusiveFileLocksWithoutTheSystem) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name, smExclusive);
    EXPECT_TRUE(f.LockByte(5, 1));
    EXPECT_TRUE(f.LockByte(5, 1));
    EXPECT_FALSE(f.IsByteLocked(5));
    EXPECT_TRUE(f.UnlockByte(7, 1));
    EXPECT_EQ(f.GetByteLocks().HeldCount(), 0u);
}

TEST(DatabaseFileLocks, AnotherProcessWaitsUntilTheByteIsReleased) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name);
    THelperProcess other;
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    ASSERT_TRUE(f.LockByte(20, 1));
    EXPECT_EQ(other.Ask("probe 20"), "1");
    EXPECT_EQ(other.Ask("lock 20"), "0");
    EXPECT_EQ(other.Ask("unlock 20"), "0"); // the other process does not hold it
    EXPECT_EQ(other.Ask("probe 21"), "0");
    ASSERT_TRUE(f.UnlockByte(20, 1));
    EXPECT_EQ(other.Ask("lock 20"), "1");
    EXPECT_FALSE(f.LockByte(20, 1));
    EXPECT_TRUE(f.IsByteLocked(20));
    EXPECT_EQ(other.Ask("unlock 20"), "1");
    EXPECT_TRUE(f.LockByte(20, 1));
}

TEST(DatabaseFileLocks, KilledHolderFreesItsBytes) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name);
    THelperProcess other;
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    ASSERT_EQ(other.Ask("lock 30"), "1");
    EXPECT_FALSE(f.LockByte(30, 1));
    other.Kill();
    EXPECT_FALSE(f.IsByteLocked(30));
    EXPECT_TRUE(f.LockByte(30, 1));
}

TEST(DatabaseFileLocks, StartedProgramsInheritNoLocks) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile holder;
    OpenShared(holder, name);
    ASSERT_TRUE(holder.LockByte(40, 1));
    // The helper starts while the lock is held; had it inherited the descriptor, the lock would
    // outlive the close below.
    THelperProcess other;
    holder.CloseFile();
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    EXPECT_EQ(other.Ask("lock 40"), "1");
}

TEST(DatabaseFileLocks, ExclusiveOpenRefusesEveryOtherOpen) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name, smExclusive);
    THelperProcess other;
    EXPECT_EQ(other.Ask("open " + name + " 0"), "err 30364");
    EXPECT_EQ(other.Ask("open " + name + " 1"), "err 30364");
    TQVLDatabaseFile second;
    EXPECT_EQ(NativeCodeOf([&] { OpenShared(second, name); }), 30364);
    EXPECT_FALSE(second.GetIsOpened());
    f.CloseFile();
    EXPECT_EQ(other.Ask("open " + name + " 0"), "ok");
}

TEST(DatabaseFile, ReadsUpToTheEndAndRefusesBeyond) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 100);
    TQVLDatabaseFile f;
    OpenShared(f, name);
    uint8_t buffer[16];
    f.ReadBuffer(buffer, 16, 84, 777);
    EXPECT_EQ(buffer[15], 0x41);
    EXPECT_EQ(NativeCodeOf([&] { f.ReadBuffer(buffer, 16, 85, 777); }), 11673);
    EXPECT_EQ(NativeCodeOf([&] { f.ReadBuffer(buffer, 1, -1, 777); }), 11673);
    f.WriteBuffer("xyz", 3, 200, 778);
    EXPECT_EQ(f.GetSize(), 203);
    f.SetSize(50);
    EXPECT_EQ(f.GetSize(), 50);
    EXPECT_EQ(f.GetPosition(), 50);
}

TEST(DatabaseFile, StateChecksNameTheOperation) {
    TempDir dir;
    const std::string name = MakeFile(dir, "a.db", 10);
    TQVLDatabaseFile f;
    uint8_t b[1];
    auto closed = testkit::CatchNative([&] { f.ReadBuffer(b, 1, 0, 1); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->NativeError(), 30376);
    EXPECT_NE(std::string(closed->what()).find("(ReadBuffer)"), std::string::npos);
    EXPECT_EQ(NativeCodeOf([&] { f.CloseFile(); }), 30376);
    OpenShared(f, name);
    EXPECT_EQ(NativeCodeOf([&] { f.DeleteFile(); }), 30377);
    EXPECT_EQ(NativeCodeOf([&] { OpenShared(f, name); }), 30377);
    TQVLDatabaseFile g;
    EXPECT_EQ(NativeCodeOf([&] { OpenShared(g, dir.File("missing.db")); }), 11351);
    EXPECT_EQ(NativeCodeOf([&] { g.CreateAndOpenFile("", u""); }), 30374);
    TQVLAccessMode access = static_cast<TQVLAccessMode>(7);
    TQVLShareMode share = smShared;
    EXPECT_EQ(NativeCodeOf([&] { g.OpenFile(name, u"", access, share, false); }), 30366);
}

TEST(DatabaseFile, DeleteUsesTheWinningNameOnce) {
    TempDir dir;
    const std::string wide = MakeFile(dir, "wide.db", 10);
    const std::string narrow = MakeFile(dir, "narrow.db", 10);
    TQVLDatabaseFile f;
    TQVLAccessMode access = amReadWrite;
    TQVLShareMode share = smShared;
    std::u16string wideName(wide.begin(), wide.end());
    f.OpenFile(narrow, wideName, access, share, false);
    f.CloseFile();
    f.DeleteFile();
    EXPECT_FALSE(FileExists(wide));
    EXPECT_TRUE(FileExists(narrow));
    EXPECT_EQ(NativeCodeOf([&] { f.DeleteFile(); }), 30362);
}

TEST(DatabaseFile, RenameNeverOverwrites) {
    TempDir dir;
    const std::string a = MakeFile(dir, "a.db", 10);
    const std::string b = MakeFile(dir, "b.db", 20);
    TQVLDatabaseFile f;
    EXPECT_EQ(NativeCodeOf([&] { f.RenameFile(a, b); }), 30378);
    EXPECT_EQ(testkit::ReadFileBytes(b).size(), 20u);
    f.RenameFile(a, dir.File("c.db"));
    EXPECT_FALSE(FileExists(a));
    EXPECT_EQ(testkit::ReadFileBytes(dir.File("c.db")).size(), 10u);
}

TEST(DatabaseFile, ReadOnlyFileOpensReadOnly) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const std::string name = MakeFile(dir, "ro.db", 100);
    ::chmod(name.c_str(), 0444);
    TQVLDatabaseFile f;
    TQVLAccessMode access = amReadWrite;
    TQVLShareMode share = smShared;
    f.OpenFile(name, u"", access, share, false);
    EXPECT_EQ(access, amReadOnly);
}

TEST(DatabaseFileLocks, ReadOnlyDescriptorStillExcludesWriters) {
    TempDir dir;
    const std::string name = MakeFile(dir, "ro.db", 100);
    TQVLDatabaseFile f;
    TQVLAccessMode access = amReadOnly;
    TQVLShareMode share = smShared;
    f.OpenFile(name, u"", access, share, false);
    EXPECT_TRUE(f.LockByte(3, 1));
    EXPECT_FALSE(f.LockByte(3, 1));
    EXPECT_TRUE(f.IsByteLocked(3));
    THelperProcess other;
    ASSERT_EQ(other.Ask("open " + name + " 0"), "ok");
    EXPECT_EQ(other.Ask("probe 3"), "1");
    EXPECT_EQ(other.Ask("lock 3"), "0");
    EXPECT_TRUE(f.UnlockByte(3, 1));
    EXPECT_EQ(other.Ask("lock 3"), "1");
    EXPECT_TRUE(f.IsByteLocked(3));
    EXPECT_FALSE(f.LockByte(3, 1));
}

std::vector<uint8_t> HeaderBytes(double version) {
    std::vector<uint8_t> h(DBHeaderSize, 0);
    std::memcpy(h.data(), DatabaseSignature.data(), 4);
    std::memcpy(h.data() + 4, &version, 8);
    return h;
}

TEST(DatabaseFile, HeaderCheckNeedsTheFileToGoOn) {
    TempDir dir;
    const std::string name = dir.File("h.db");
    std::vector<uint8_t> bytes = HeaderBytes(23.0);
    testkit::WriteFileBytes(name, bytes); // ends exactly after the header
    TQVLDatabaseFile f;
    OpenShared(f, name);
    EXPECT_FALSE(f.IsDBHeaderValid(0));
    f.WriteBuffer("x", 1, DBHeaderSize, 1);
    EXPECT_TRUE(f.IsDBHeaderValid(0));
}

TEST(DatabaseFile, SignatureSearch) {
    TempDir dir;
    // A plain signature across the first block border, after a database signature without a
    // valid header; then a database header further on.
    std::vector<uint8_t> bytes(9000, 0x20);
    std::memcpy(bytes.data() + 100, DatabaseSignature.data(), 4);
    std::memcpy(bytes.data() + 4094, "ABCD", 4);
    const std::vector<uint8_t> header = HeaderBytes(5.0);
    std::copy(header.begin(), header.end(), bytes.begin() + 8190);
    const std::string name = dir.File("s.db");
    testkit::WriteFileBytes(name, bytes);
    TQVLDatabaseFile f;
    OpenShared(f, name);
    const TQVLSignature other{'A', 'B', 'C', 'D'};
    EXPECT_EQ(f.GetOffsetToSignature(other, 0), 4094);
    EXPECT_EQ(f.GetOffsetToSignature(other, 4095), -1);
    EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature, 0), 8190);
    EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature, 8190), 0);
    EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature, 8191), -1);
}

// The old bytes a step's end hands to the log and the journal: blocks that follow one another
// are read together, across blocks the committed state holds in memory, a block the file
// holds only in part (its end cut), blocks past the committed size and the prologue's short
// block. Each change's old bytes are the committed bytes of its own block, read alone; blocks
// written with the bytes they held are left out.
TEST(DatabaseFile, AStepsOldBytesAreTheCommittedBytesOfEachBlock) {
    TempDir dir;
    const TQVLBlockLayout layout{40, 100, 64}; // prologue block -1: bytes 40 .. 99
    std::vector<uint8_t> file(100 + 64 * 12 - 20);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string name = dir.File("steps.db");
    testkit::WriteFileBytes(name, file);
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "committed blocks in memory" : "the file alone");
        TQVLDatabaseFile f;
        OpenShared(f, name, smExclusive);
        TQVLCommittedBlocks committed;
        if (overlay) {
            committed.Reset(layout, static_cast<int64_t>(file.size()));
            const std::vector<uint8_t> three(64, 0xC3), seven(64, 0xC7);
            committed.SetBlock(3, three.data(), 64);
            committed.SetBlock(7, seven.data(), 64);
            committed.SetSize(static_cast<int64_t>(file.size()) + 64); // block 11 whole
            f.SetCommitted(&committed);
        }
        const int64_t size = f.GetCommittedSize();
        f.BeginStepBuffer(layout);
        TQVLWriteStepBuffer& step = *f.GetStepBuffer();
        const std::vector<uint8_t> ones(64, 0x11);
        for (const int64_t block : {-1, 1, 2, 3, 4, 6, 7, 8, 10, 11, 13, 14}) {
            const int64_t start = layout.StartOf(block);
            step.Write(ones.data(), layout.EndOf(block) - start, start, 777);
        }
        // Block 5 written with the bytes it holds.
        std::vector<uint8_t> same(64);
        f.ReadCommitted(same.data(), 64, layout.StartOf(5), 777);
        step.Write(same.data(), 64, layout.StartOf(5), 777);
        TQVLOldBytes oldBytes;
        const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = step.CollectChanges(oldBytes);
        std::vector<int64_t> blocks;
        for (const auto& c : changes) {
            blocks.push_back(c.Block);
            const int64_t start = layout.StartOf(c.Block);
            ASSERT_EQ(c.Position, start);
            const int64_t oldLength = std::clamp<int64_t>(size - start, 0, layout.LengthOf(c.Block));
            ASSERT_EQ(c.OldLength, oldLength) << c.Block;
            std::vector<uint8_t> expected(static_cast<size_t>(oldLength));
            if (oldLength > 0) f.ReadCommitted(expected.data(), oldLength, start, 777);
            EXPECT_EQ(std::vector<uint8_t>(c.Old, c.Old + c.OldLength), expected) << c.Block;
            EXPECT_EQ(std::vector<uint8_t>(c.New, c.New + c.NewLength),
                      std::vector<uint8_t>(static_cast<size_t>(c.NewLength), 0x11));
        }
        EXPECT_EQ(blocks, (std::vector<int64_t>{-1, 1, 2, 3, 4, 6, 7, 8, 10, 11, 13, 14}));
        f.EndStepBuffer();
        f.SetCommitted(nullptr);
        f.CloseFile();
    }
}

// Counts the reads of database files.
class TReadCountingIO : public TQVLFileIO {
public:
    int64_t Read(int Handle, TQVLFileRole Role, void* Buffer, int64_t Count, int64_t Pos) override {
        if (Role == frDatabase) ++Reads;
        return TQVLFileIO::Read(Handle, Role, Buffer, Count, Pos);
    }
    int32_t Reads = 0;
};

TEST(DatabaseFile, OldBytesOfScatteredBlocksComeInFewReads) {
    // Blocks 0 .. 69 side by side, every third of 80 .. 299, a pair 20 blocks further, the
    // last block: each old byte as the committed state holds it, and a read per run of blocks
    // close together (at most MaxReadSpanBlocks), not one per block. In memory, blocks inside
    // and between the runs are held by the committed state.
    TempDir dir;
    const TQVLBlockLayout layout{40, 100, 64};
    constexpr int64_t Blocks = 400;
    std::vector<uint8_t> file(size_t(100 + 64 * Blocks));
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 13 + i / 251);
    const std::string name = dir.File("scattered.db");
    testkit::WriteFileBytes(name, file);
    std::vector<int64_t> written;
    for (int64_t b = 0; b < 70; ++b) written.push_back(b);
    for (int64_t b = 80; b < 300; b += 3) written.push_back(b);
    for (const int64_t b : {320, 321, int(Blocks) - 1}) written.push_back(b);
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "committed blocks in memory" : "the file alone");
        auto io = std::make_shared<TReadCountingIO>();
        testkit::TInstalledFileIO installed(io);
        TQVLDatabaseFile f;
        OpenShared(f, name, smExclusive);
        TQVLCommittedBlocks committed;
        if (overlay) {
            committed.Reset(layout, static_cast<int64_t>(file.size()));
            for (const int64_t b : {30, 83, 85, 150, 200}) {
                const std::vector<uint8_t> bytes(64, static_cast<uint8_t>(0xC0 + b % 16));
                committed.SetBlock(b, bytes.data(), 64);
            }
            f.SetCommitted(&committed);
        }
        f.BeginStepBuffer(layout);
        TQVLWriteStepBuffer& step = *f.GetStepBuffer();
        const std::vector<uint8_t> ones(64, 0x11);
        for (const int64_t block : written)
            step.Write(ones.data(), 64, layout.StartOf(block), 777);
        TQVLOldBytes oldBytes;
        io->Reads = 0;
        const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = step.CollectChanges(oldBytes);
        const int32_t reads = io->Reads;
        std::vector<int64_t> blocks;
        for (const auto& c : changes) {
            blocks.push_back(c.Block);
            ASSERT_EQ(c.OldLength, 64) << c.Block;
            std::vector<uint8_t> expected(64);
            f.ReadCommitted(expected.data(), 64, layout.StartOf(c.Block), 777);
            EXPECT_EQ(std::vector<uint8_t>(c.Old, c.Old + 64), expected) << c.Block;
        }
        EXPECT_EQ(blocks, written);
        // 0 .. 69; four spans of 80 .. 299; 320 .. 321; the last block. Held blocks the step
        // writes split a run (30, 83, 200), held ones between its blocks (85, 150) do not.
        EXPECT_LE(reads, overlay ? 10 : 7);
        f.EndStepBuffer();
        f.SetCommitted(nullptr);
        f.CloseFile();
    }
}

// A step over blocks Written: each old byte as the committed state holds it; returns the reads
// of the file that collecting them took.
int32_t CollectAndCheck(TQVLDatabaseFile& F, TReadCountingIO& IO, const TQVLBlockLayout& Layout,
                        const std::vector<int64_t>& Written) {
    F.BeginStepBuffer(Layout);
    TQVLWriteStepBuffer& step = *F.GetStepBuffer();
    const std::vector<uint8_t> ones(64, 0x11);
    for (const int64_t block : Written) step.Write(ones.data(), 64, Layout.StartOf(block), 777);
    TQVLOldBytes oldBytes;
    IO.Reads = 0;
    const std::vector<TQVLWriteStepBuffer::TBlockChange> changes = step.CollectChanges(oldBytes);
    const int32_t reads = IO.Reads;
    EXPECT_EQ(changes.size(), Written.size());
    for (const auto& c : changes) {
        std::vector<uint8_t> expected(size_t(c.OldLength));
        if (c.OldLength > 0) F.ReadCommitted(expected.data(), c.OldLength, c.Position, 777);
        EXPECT_EQ(std::vector<uint8_t>(c.Old, c.Old + c.OldLength), expected) << c.Block;
    }
    F.EndStepBuffer();
    return reads;
}

TEST(DatabaseFile, CopiesOfTheFilesBlocksServeAsOldBytesUntilTheFileChanges) {
    // A checkpoint keeps the blocks it wrote as copies of the file's bytes: the next step finds
    // their old bytes without reading the file, until the file or the committed state's cut
    // says otherwise.
    TempDir dir;
    const TQVLBlockLayout layout{40, 100, 64};
    constexpr int64_t Blocks = 12;
    std::vector<uint8_t> file(size_t(100 + 64 * Blocks));
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 29 + 5);
    const std::string name = dir.File("copies.db");
    testkit::WriteFileBytes(name, file);
    auto io = std::make_shared<TReadCountingIO>();
    testkit::TInstalledFileIO installed(io);
    TQVLDatabaseFile f;
    OpenShared(f, name, smExclusive);
    const int64_t size = int64_t(file.size());
    TQVLCommittedBlocks committed;
    committed.Reset(layout, size);
    f.SetCommitted(&committed);
    auto keep = [&](std::initializer_list<int64_t> List) {
        std::map<int64_t, std::vector<uint8_t>> copies;
        for (const int64_t b : List) {
            const auto at = file.begin() + layout.StartOf(b);
            copies.emplace(b, std::vector<uint8_t>(at, at + 64));
        }
        f.KeepFileBlocks(layout, std::move(copies), size);
    };
    keep({1, 3, 4, 5, 6, 8});
    EXPECT_EQ(f.GetFileBlockBytes(), 6 * 64);
    EXPECT_EQ(CollectAndCheck(f, *io, layout, {3, 4, 5}), 0);
    // Written over (the write drops the copies it touches: blocks 3 and 4, not 2 or 5), the
    // file's own bytes count again.
    const std::vector<uint8_t> other(70, 0x5A);
    f.WriteRaw(other.data(), int64_t(other.size()), layout.StartOf(3) - 3, 777);
    std::copy(other.begin(), other.end(), file.begin() + layout.StartOf(3) - 3);
    EXPECT_EQ(f.GetFileBlockBytes(), 4 * 64);
    EXPECT_GE(CollectAndCheck(f, *io, layout, {3}), 1);
    EXPECT_EQ(CollectAndCheck(f, *io, layout, {1, 5}), 0);
    // A commit took block 5: its copy leaves.
    EXPECT_EQ(f.TakeFileBlock(5).size(), 64u);
    EXPECT_TRUE(f.TakeFileBlock(5).empty());
    // The committed state cut below block 6 and grew again: its bytes read as zeros now.
    committed.SetSize(layout.StartOf(6));
    committed.SetSize(size);
    CollectAndCheck(f, *io, layout, {6});
    {
        std::vector<uint8_t> zeros(64, 0xFF);
        f.ReadCommitted(zeros.data(), 64, layout.StartOf(6), 777);
        EXPECT_EQ(zeros, std::vector<uint8_t>(64, 0));
    }
    EXPECT_EQ(CollectAndCheck(f, *io, layout, {1}), 0);
    // The file cut: copies past the cut go.
    committed.Reset(layout, size);
    keep({1, 4, 8});
    f.SetRawSize(layout.StartOf(8) + 10);
    EXPECT_EQ(f.GetFileBlockBytes(), 2 * 64);
    // Copies larger than the limit are not kept; a new committed state forgets them.
    keep({1});
    f.SetCommitted(&committed);
    EXPECT_EQ(f.GetFileBlockBytes(), 0);
    std::map<int64_t, std::vector<uint8_t>> large;
    for (int64_t b = 0; b <= TQVLDatabaseFile::FileBlockCopyLimit / 4096; ++b)
        large.emplace(b, std::vector<uint8_t>(4096));
    f.KeepFileBlocks({40, 100, 4096}, std::move(large), int64_t(1) << 40);
    EXPECT_EQ(f.GetFileBlockBytes(), 0);
    f.SetCommitted(nullptr);
    f.CloseFile();
}

} // namespace
} // namespace qvl
