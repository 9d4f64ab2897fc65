// The write-ahead log of a database file held by one process (an exclusive open): a file beside
// it (the database file's name plus "-wal") to which every commit appends the blocks it changed
// and a commit frame. The database file itself changes only when a checkpoint copies the newest
// committed blocks into it. docs/decisions-journal.md has the whole protocol.
//
// Layout (little-endian; CRC is the standard CRC-32):
//   header, 64 bytes: "QVLWLOG1", version (UInt32: 4 now; 2 and 3 are still read), header size
//     64 (UInt32), salt (UInt64, random per log file), offset of the database in its file
//     (Int64), offset of page 0 from there (Int64), the length of the prologue's bytes that
//     follow the header (Int64; 0 from version 4 on), block size (the page size, Int32), CRC of
//     those prologue bytes (the fingerprint), 4 zero bytes, CRC of the 60 bytes before it.
//     The header is written once for the file, synced before anything follows it, and never
//     written over: the file is cut to nothing before a header is written again.
//   versions 2 and 3: the prologue's bytes when the log began (their CRC is the fingerprint),
//     written and synced with the header; the log is cut to nothing at every checkpoint, and its
//     next header gets a new salt.
//   version 4: the log lives in generations. Each begins with a generation frame right after the
//     header (kind 4; data length 8 plus the prologue's length; the generation's number, from 1,
//     Int64; the header's salt; 4 zero bytes; the checksum chained from the header's CRC). Its
//     data are the generation's salt (UInt64, random, neither zero nor the header's) and the
//     prologue's bytes when the generation began. A checkpoint that copied every commit into the
//     file (synced) begins the next generation by writing its generation frame over the old one
//     (synced), and the generation's frames go over the older generations' bytes: the frames of
//     a generation carry its salt, so the first frame of an older one ends it.
//   The prologue's bytes (in the header's wake or the generation frame) tell this file from
//     another one even when a checkpoint that copied the log into the file was cut off in the
//     middle of the prologue: every byte of it then holds either these bytes or bytes a commit
//     wrote there.
//   frames (after the header and prologue bytes, or the generation frame), 32 bytes each and
//     their data: kind (UInt32: 1 a block, 2 a commit, 3 part of a block), data length (Int32:
//     the block's bytes, 0 for a commit), the block number for a block or part frame or the
//     database's size after the commit for a commit frame (Int64, both from the database's
//     start), the salt (UInt64: the generation's, or the header's before version 4), 4 zero
//     bytes, the checksum: a CRC over the 24 bytes of the frame before the salt and its data,
//     started from the checksum of the frame before (from the header's CRC for the first frame,
//     from the generation frame's in version 4). A commit frame makes every frame since the
//     previous commit frame part of the committed state.
//   A part frame (version 3 on) changes some bytes of a block and keeps the rest as the committed
//     state before it holds them: its data is the block's length after it (UInt32, 1 to the
//     block's size) and one or more ranges, each an offset in the block (UInt32), a count
//     (UInt32, at least 1) and that many new bytes; ranges ascend, do not overlap and end
//     within the length. Bytes of the block from the length given to its end are none (the
//     database ends there) and bytes the committed state does not reach read as zeros.
//   Version 2 logs (whole blocks only) are read as before; a frame that checks out but does not
//     fit the log (a part frame in a version 2 log, a kind or length that no writer makes) is
//     no torn write: such a log is refused, never cut short.
// Blocks are those of the journal (write_step_buffer.h): block k is page k, the negative blocks
// are the prologue. A reader takes frames while they check out; the first that does not (a
// torn frame, or one of another generation) ends the log, and only frames up to the last commit
// frame count. Before version 4 the log was cut between generations, so a frame of another salt
// right after the valid prefix means the header is not the one the frames were written under; in
// version 4 so does a first frame after the header that does not carry the header's salt.
//
// A new log file runs ahead of the log's end with zeros (a frame of salt zero is no frame): a
// commit then writes over bytes the file already holds, and syncing it does not have to record
// a new file size too, which on common file systems costs a second flush. A commit that reaches
// past the file's end adds as many zeros as the log holds (up to LogZeroFillLimit). In version 4
// a generation writes over the bytes of the ones before, which serve the same end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engines/file/database_journal.h"
#include "engines/file/file_io.h"
#include "engines/file/write_step_buffer.h"

namespace qvl {

inline constexpr char LogFileSuffix[] = "-wal";
inline constexpr int32_t LogHeaderSize = 64;
inline constexpr int32_t LogFrameHeaderSize = 32;
inline constexpr uint32_t LogLayoutVersion = 4;
// The first layout that lives in generations.
inline constexpr uint32_t LogGenerationsVersion = 4;
// The oldest layout still read: version 2 wrote whole blocks only.
inline constexpr uint32_t LogOldestLayoutVersion = 2;
inline constexpr uint32_t LogBlockFrame = 1;
inline constexpr uint32_t LogCommitFrame = 2;
inline constexpr uint32_t LogPartFrame = 3;
inline constexpr uint32_t LogGenerationFrame = 4;
// The most zeros the log file is given ahead of its end at once.
inline constexpr int64_t LogZeroFillLimit = int64_t(16) << 20;
// The least: what the first commit of a new log file is given.
inline constexpr int64_t LogZeroFillStart = int64_t(64) << 10;
// Unsynced log bytes whose write-back a commit starts (without waiting), so that the sync before
// a checkpoint's copy finds little left to write.
inline constexpr int64_t LogWriteBackStep = int64_t(1) << 20;

// The log's name beside a database file (resolved as the journal's is).
std::string LogFileNameOf(const std::string& DatabaseFileName);
// Removes the log of a database file, if any; False when one stays.
bool RemoveLogOf(const std::string& DatabaseFileName) noexcept;

struct TQVLLogHeader {
    uint64_t Salt = 0;
    int64_t DatabaseOffset = 0;
    int64_t FirstBlockOffset = 0; // from the database's start
    int32_t BlockSize = 0;
    int64_t PrologueLength = 0;
    uint32_t Fingerprint = 0;

    // Where the frames begin: past the header and the prologue's bytes.
    int64_t FramesStart() const noexcept { return LogHeaderSize + PrologueLength; }

    TQVLBlockLayout Layout() const noexcept {
        return {DatabaseOffset, DatabaseOffset + FirstBlockOffset, BlockSize};
    }
};

struct TQVLLogFrame {
    int64_t Block = 0;
    // The block's length after the frame.
    int32_t Length = 0;
    int64_t DataAt = 0; // log offset of the frame's data
    // A part frame: its data (DataLength bytes) are the length and the ranges.
    bool Part = false;
    int32_t DataLength = 0;
};

struct TQVLLogCommit {
    // Frames[FirstFrame, EndFrame) belong to this commit.
    size_t FirstFrame = 0;
    size_t EndFrame = 0;
    int64_t Size = 0; // the database's size after it, from the database's start
};

struct TQVLLogContents {
    // The header and the prologue's bytes after it check out.
    bool HeaderValid = false;
    // Where the header (with the prologue's bytes) ends when it decodes, even when the
    // prologue's bytes do not check out: bytes past it mean the header was synced.
    int64_t HeaderEnd = LogHeaderSize;
    // A whole header of another layout version (0 when the header does not read).
    uint32_t OtherVersion = 0;
    TQVLLogHeader Header;
    uint32_t Version = 0;
    // The frames of the committed prefix, in log order, and the commits they form.
    std::vector<TQVLLogFrame> Frames;
    std::vector<TQVLLogCommit> Commits;
    // Bytes up to the end of the last commit frame (the header's end when none).
    int64_t ValidEnd = 0;
    // The checksum of the last commit frame (the header's CRC, or the generation frame's, when
    // none): the next frame's start.
    uint32_t Chain = 0;
    // The header's CRC (what a generation frame chains from).
    uint32_t HeaderChain = 0;
    // Where the prologue's bytes of the log's generation are, and how many: after the header
    // before version 4, in the generation frame from then on. False (a version 4 log whose
    // generation frame does not check out: a torn start of a generation, which holds no commit)
    // when there are none.
    bool HasPrologue = false;
    int64_t PrologueAt = 0;
    int64_t PrologueLength = 0;
    // Version 4: the generation's number and salt (the salt of its frames), and where its
    // generation frame ends.
    int64_t Generation = 0;
    uint64_t GenerationSalt = 0;
    int64_t GenerationEnd = 0;
    // The log's first frame carries a salt that is neither its own nor zero (before version 4:
    // any frame right after the valid prefix). The log is cut to nothing before a header is
    // written again, so such bytes mean the header is not the one these frames were written
    // under.
    bool Foreign = false;
    // The prefix ends at a frame that checks out (written whole under this header) but does not
    // fit it: the header is not the one the frames were written under.
    bool Unfit = false;
};

// Reads a log of Size bytes. Nothing is allocated beyond what the log's own bytes back.
TQVLLogContents ReadLogContents(const TQVLJournalReader& Read, int64_t Size);

// Calls Range(offset in the block, count, bytes) for each range of a part frame's data; False
// (after calling it for none) when the data do not decode or do not fit a block of MaxLength
// bytes. Length receives the block's length after the frame.
bool DecodeLogParts(const uint8_t* Data, int32_t DataLength, int64_t MaxLength, int32_t& Length,
                    const std::function<void(int32_t, int32_t, const uint8_t*)>& Range);

// The committed state of a database held in memory while it is in the log and not yet in the
// file: the newest bytes of every block a commit changed, the database's size, and where the
// file's own bytes stop counting (past a cut they read as zeros). Positions are file offsets.
struct TQVLCommittedBlocks {
    TQVLBlockLayout Layout;
    std::map<int64_t, std::vector<uint8_t>> Blocks;
    int64_t Size = 0;
    int64_t Kept = 0;
    // Counts the resets: a copy taken before the last one is of another generation.
    uint64_t Resets = 0;
    // Blocks changed by lock bookkeeping (TQVLDatabaseFile::WriteThrough) that no commit has
    // written to the log yet.
    std::set<int64_t> Unlogged;

    // A background checkpoint's view of the state as it was at its last pass's start, kept by
    // reference instead of a copy: the pass writes Pass's blocks (in order, those before Written
    // are out) from the held bytes, and a change of a block it has still to write first moves
    // the block's bytes, as they were, into Before. Changed lists the blocks changed since the
    // pass began (with repeats). The buffers a pass writes from are never changed in place while
    // it runs, so it may write them without the file lock.
    struct TWatch {
        bool Active = false;
        std::vector<int64_t> Pass;
        size_t Written = 0;
        std::map<int64_t, std::vector<uint8_t>> Before;
        std::vector<int64_t> Changed;
    };
    TWatch Watch;
    // Begins a pass over Blocks (sorted): Before and Changed start empty.
    void BeginWatchPass(std::vector<int64_t> Blocks);
    // The bytes of a block of the pass as they were when it began (nullptr: none).
    const std::vector<uint8_t>* WatchedBytes(int64_t Block) const noexcept;
    // The pass wrote its blocks up to Count: their old bytes are let go.
    void WatchWritten(size_t Count) noexcept;
    // The blocks a file that holds the state of the last pass's start needs to hold this one:
    // those changed since, and those that reach past the cut (the file is cut there first).
    std::vector<int64_t> ChangedSinceWatchPass() const;
    void EndWatch() noexcept { Watch = TWatch(); }
    // Before Block changes or goes (Rewrite: its bytes are written whole afresh, so they may be
    // moved out rather than copied).
    void NoteChange(int64_t Block, bool Rewrite) {
        if (Watch.Active) WatchChange(Block, Rewrite);
    }

    // Starts from the file as it stands, FileSize bytes long.
    void Reset(const TQVLBlockLayout& aLayout, int64_t FileSize);
    bool Empty() const noexcept { return Blocks.empty() && Size == Kept && Unlogged.empty(); }
    // One commit: the blocks' new bytes (cut at the new size), then the size.
    void SetBlock(int64_t Block, const uint8_t* Bytes, int32_t Length);
    void SetSize(int64_t Value);
    int64_t HeldBytes() const noexcept;
    // Reads the file's own bytes (below Kept) for ApplyLogCommits.
    using TFileReader = std::function<void(uint8_t* Buffer, int64_t Count, int64_t Pos)>;
    // The committed bytes of Block, Length of them: the held block (zeros past what it holds),
    // else the file's bytes below Kept and zeros past them.
    void ReadBlock(int64_t Block, uint8_t* Buffer, int32_t Length, const TFileReader& ReadFile) const;
    void WatchChange(int64_t Block, bool Rewrite);
};

// Applies the commits of a log's committed prefix to Committed (reset to the file as it stands),
// reading frames through ReadLog and the file's bytes that part frames keep through ReadFile.
// False when a frame cannot be read or does not decode (the log changed after it was read).
bool ApplyLogCommits(const TQVLLogContents& Contents, const TQVLJournalReader& ReadLog,
                     TQVLCommittedBlocks& Committed, const TQVLCommittedBlocks::TFileReader& ReadFile);

// The log file of one open database, used under the commit lock only.
class TQVLDatabaseLog {
public:
    TQVLDatabaseLog(std::string FileName, std::shared_ptr<TQVLFileIO> IO);
    ~TQVLDatabaseLog();
    TQVLDatabaseLog(const TQVLDatabaseLog&) = delete;
    TQVLDatabaseLog& operator=(const TQVLDatabaseLog&) = delete;

    const std::string& GetFileName() const noexcept { return FFileName; }
    // Opens the log the name names; False when there is none. The size then counts its bytes.
    bool OpenExisting();
    TQVLLogContents ReadContents();
    TQVLJournalReader Reader();
    // Appends after the valid prefix of an existing log (its contents as read).
    void Continue(const TQVLLogContents& Contents);

    // Appends the changed blocks and a commit frame (SizeAfter from the database's start),
    // unsynced. An empty log first gets a header from MakeHeader (which fills in the header and
    // the prologue's bytes; the salt is new) and its first generation frame, written and synced
    // (with its folder when the file is new) before any frame; a log whose generation could not
    // be begun (a failed Restart) begins it first, synced. A failure cuts the log back to where
    // the commit began and raises; the commit is then in no state of the log.
    using THeaderMaker = std::function<void(TQVLLogHeader& Header, std::vector<uint8_t>& Prologue)>;
    // A changed block whose old bytes are those the log's committed state holds (not one of
    // Whole: blocks lock bookkeeping changed behind the log) and whose length stays goes in as a
    // part frame of the bytes that changed, when that is less than half the block.
    void AppendCommit(const THeaderMaker& MakeHeader,
                      const std::vector<TQVLWriteStepBuffer::TBlockChange>& Changes,
                      const std::set<int64_t>& Whole, int64_t DatabaseOffset, int64_t SizeAfter);
    // Frames and bytes the last AppendCommit wrote (a commit frame included).
    int64_t GetLastCommitFrames() const noexcept { return FLastCommitFrames; }
    int64_t GetLastCommitBytes() const noexcept { return FLastCommitBytes; }
    // Whether commits write part frames (a version 3 log) or whole blocks only, as version 2
    // did (tests of logs an earlier build left). Process-wide; on by default.
    static void SetPartFrames(bool Value) noexcept;
    static bool GetPartFrames() noexcept;
    // False: a part frame's scan for changed bytes passes equal stretches eight words at a time,
    // not by the widest compares the processor has (tests).
    static void SetWidestCompares(bool Value) noexcept;
    // Syncs the log when it holds commits not yet synced.
    void Sync();
    // Syncs the log from another thread than the one that writes it (a checkpointer); records
    // nothing but the count (NoteSynced does, under the commit lock). A failure raises 50204, and
    // so does every later sync of the log, in any thread, until it is closed or cut to nothing:
    // the failed sync's error reaches one caller only, and the one after it could report
    // dropped pages durable.
    void SyncData();
    // The log was synced up to End (SyncData) since its last sync here.
    void NoteSynced(int64_t End) noexcept;
    // The generation being written (0 before version 4 or before the first).
    int64_t GetGeneration() const noexcept { return FGeneration; }
    // Takes back the last commit (its sync failed): best effort.
    void DropLastCommit() noexcept;
    // Empties the log: a checkpoint copied every commit into the file, which is synced. A version
    // 4 log begins its next generation (its generation frame written over the old one with the
    // prologue from MakeHeader, and synced, so that no frame of the finished generation counts
    // again) and keeps its bytes, unless Cut; a file grown past 4 x Limit is cut back to 2 x Limit
    // (best effort). Cut, or an older layout: the file is cut to nothing and synced. A failed
    // cut raises 50206 and changes nothing; a failed write of the generation frame raises 50203
    // (the next commit begins the generation); a failed sync raises 50204.
    // DeferSync (version 4, not Cut): the generation frame is written but not synced; until
    // SyncGeneration syncs it, the generation takes no frame (AppendCommit syncs it first) and
    // the file keeps its length.
    void Restart(const THeaderMaker& MakeHeader, bool Cut, int64_t Limit, bool DeferSync = false);
    // Syncs the frame of a generation that Restart began without its sync, then cuts a file grown
    // past 4 x the limit back to 2 x the limit (best effort). May run on another thread than the
    // commits' (a checkpointer that let the commit lock go). Nothing to do when the frame is
    // synced or no longer the log's; a failed sync raises 50204, and so does every later call
    // and every AppendCommit of the generation: the system may have dropped the frame's bytes,
    // and a retried sync could report them durable.
    void SyncGeneration();
    // The generation frame waits for SyncGeneration.
    bool GetGenerationUnsynced() const noexcept { return FGenerationUnsynced.load(); }
    // Whether the log holds commits a checkpoint has not copied: frames of its generation.
    bool HoldsCommits() const noexcept;
    void Remove() noexcept;
    void Close() noexcept;
    // The log's end (its valid bytes); the file may hold zeros past it.
    int64_t GetSize() const noexcept { return FEnd; }
    int64_t GetFileSize() const noexcept { return FFileEnd; }
    bool HasUnsynced() const noexcept { return FEnd > FSyncedEnd; }
    int64_t GetSyncCount() const noexcept { return FSyncCount.load(); }

private:
    bool OpenFile(bool Create);
    // Version 4: writes the next generation's frame after the header and syncs it (unless
    // DeferSync: SyncGeneration does).
    void BeginGeneration(const THeaderMaker& MakeHeader, bool DeferSync = false);
    // No generation frame waits for its sync any more (the log was cut, or a new frame synced).
    void ForgetUnsyncedGeneration() noexcept;
    // A salt that is neither zero nor one of the log's.
    uint64_t NewSalt() noexcept;
    void SyncFile();
    // Syncs the log once (threads take turns); a sync after a failed one fails without trying.
    int SyncOnce() noexcept;
    void WriteAt(const void* Buffer, int64_t Count, int64_t Pos);
    // Cuts the file at Size; False when the cut failed.
    bool CutAt(int64_t Size) noexcept;
    // Gives the file zeros up to Size past what it holds, unsynced (the next sync takes them
    // along). Best effort: a failed write cuts the file back to the log's end.
    void ZeroFillTo(int64_t Size) noexcept;

    std::string FFileName;
    std::shared_ptr<TQVLFileIO> FIO;
    int FHandle = -1;
    int64_t FEnd = 0;
    int64_t FFileEnd = 0; // the file's size: FEnd and the zeros past it
    int64_t FNextZeroFill = 0; // zeros a new generation begins with
    int64_t FSyncedEnd = 0;
    // Where the write-back a commit last started ends.
    int64_t FWriteBackEnd = 0;
    int64_t FLastCommitAt = -1;
    uint32_t FLastCommitChain = 0;
    // The salt of the frames being written (the generation's from version 4 on).
    uint64_t FSalt = 0;
    uint32_t FChain = 0;
    // The header's salt and CRC.
    uint64_t FHeaderSalt = 0;
    uint32_t FHeaderChain = 0;
    // Version 4: the generation being written, whether its generation frame is in place, and
    // where it ends.
    int64_t FGeneration = 0;
    bool FGenerationOpen = false;
    int64_t FGenerationEnd = 0;
    // A generation frame written without its sync (Restart's DeferSync), the file length to cut
    // back to once it is synced (-1: none), and whether its sync failed. Under
    // FGenerationSyncLock: SyncGeneration may run on another thread.
    std::mutex FGenerationSyncLock;
    std::atomic<bool> FGenerationUnsynced{false};
    int64_t FGenerationCutTo = -1;
    bool FGenerationSyncFailed = false;
    std::atomic<int64_t> FSyncCount{0};
    // Syncs of the log take turns; once one failed, every later one fails.
    std::mutex FSyncLock;
    bool FSyncBroken = false;
    int64_t FLastCommitFrames = 0;
    int64_t FLastCommitBytes = 0;
    // The version of the generation being written (its header's).
    uint32_t FVersion = LogLayoutVersion;
    std::vector<uint8_t> FOut;
    // The changed runs of the block being encoded.
    std::vector<std::pair<int32_t, int32_t>> FRuns;
};

} // namespace qvl
