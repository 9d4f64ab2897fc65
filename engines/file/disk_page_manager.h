// The page store of a database file. The file is a fixed prologue (the database header, the
// free-space, table-list and stored-function headers and three lock bytes) followed by an array
// of equal-sized pages. The store creates, opens and closes the file (finding the header inside
// a larger file when the database is appended to an executable), reads and writes whole pages
// for the page cache (encrypting them on the way when the database is encrypted), reads and
// writes parts of pages directly, hands page allocation to the free-space maps and takes the
// byte-range locks that coordinate processes sharing the file.
//
// Every change of the file happens inside a write step (BeginWriteStep .. EndWriteStep, see
// storage/page/page_manager.h): the step's writes are held in memory, and at its end the old
// bytes of everything it changes go into the journal beside the file (database_journal.h), the
// journal is synced, and only then is the file written. One process at a time writes: the step
// holds the commit lock (a lock byte far above the data, CommitLockOffset) from its begin to its
// end. A journal left by a writer that died is played back on open and when a step begins.
// docs/decisions-journal.md has the whole protocol.
//
// Lock order: table locks; the commit lock (a step); the table-list or the stored-function lock
// byte (a change of the catalogue begins its step before it takes the byte, and ends it before
// it lets the byte go); the free-space lock byte; then the in-process lock that goes with a
// byte, then the file lock around each single access. Unlocking goes in reverse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "engines/file/database_file.h"
#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "platform/critical_section.h"
#include "storage/page/page_manager.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

class TQVLDatabaseFreeSpaceManager;

inline constexpr double DBCurrentVersion = 23.0;
// From this version on the prologue holds the stored-function header.
inline constexpr double DBStoredFunctionsVersion = 5.099999999;
inline constexpr int32_t FSMHeaderSize = 12;
inline constexpr int32_t TLHeaderSize = 12;
inline constexpr int32_t SFMHeaderSize = 8;
inline constexpr int32_t LockedBytesCount = 3;
// Page sizes a new database may have, and the smallest one an existing file may carry: a page
// must hold its 21-byte header and leave data room for the map bits and an internal file's
// header.
inline constexpr int32_t MinPageSize = 128;
inline constexpr int32_t MaxPageSize = 65535;
inline constexpr int32_t MinStructuralPageSize = 64;
inline constexpr int32_t MinExtentPageCount = 4;
inline constexpr int32_t MaxExtentPageCount = 256;

// The database header (298 bytes at the start of the database, little-endian).
#pragma pack(push, 1)
struct TQVLDBHeader {
    char Signature[4];
    double Version;
    uint16_t PageSize;
    uint16_t HeaderSize;
    uint16_t ExtentPageCount;
    uint32_t MaxSessionCount;
    uint32_t ReservedSize;
    TQVLCryptoHeader CryptoHeader;
    uint8_t FSMHeaderSize;
    uint8_t TLHeaderSize;
    uint8_t LockedBytesCount;
    uint8_t FUnicodeNames;
};
#pragma pack(pop)
static_assert(sizeof(TQVLDBHeader) == DBHeaderSize);

struct TQVLFSMHeader {
    int32_t TotalPageCount = 0;
    int32_t FreePageCount = 0;
    uint32_t State = 0;
};

struct TQVLTLHeader {
    uint32_t TableCount = 0;
    uint32_t State = 0;
    uint32_t StatePageCount = 0;
};

// Field by field from / to DBHeaderSize bytes.
TQVLDBHeader LoadDBHeader(const uint8_t* Buffer) noexcept;
void StoreDBHeader(uint8_t* Buffer, const TQVLDBHeader& Header) noexcept;

class TQVLDiskPageManager : public TQVLPageManager {
public:
    // Milliseconds since start (wrapping) and a pause, for the lock-byte waits.
    using TTickSource = std::function<uint32_t()>;
    using TSleeper = std::function<void(uint32_t)>;

    explicit TQVLDiskPageManager(const TQVLLockParams& aLockParams);
    // Closes the database (errors swallowed) and wipes the crypto parameters.
    ~TQVLDiskPageManager() override;

    // The key and password used by the next create or open.
    void SetCryptoInfo(const TQVLCryptoInfo& Value) { FCryptoInfo = Value; }
    const TQVLCryptoInfo& GetCryptoInfo() const noexcept { return FCryptoInfo; }
    // Replaces the clock and the pause of the lock-byte waits (tests).
    void SetLockWaitClock(TTickSource Ticks, TSleeper Sleep);

    void CreateAndOpenDatabase(const std::string& DatabaseFileName,
                               const std::u16string& DatabaseFileNameUnicode,
                               uint32_t MaxSessionCount, uint16_t PageSize,
                               uint16_t ExtentPageCount, bool UnicodeNames);
    // aReadOnly comes back True when the file could only be opened for reading. A failed open
    // leaves the store without a file. The open changes nothing in the file's size: a file
    // that begins with the database signature is taken as the database and its header is
    // checked (never searched past), and a free-space header whose page count puts the last
    // map page beyond the file's end raises 50240. A file of exactly the counted size is
    // settled at once; any other waits for SettleFileSize.
    void OpenDatabase(const std::string& DatabaseFileName,
                      const std::u16string& DatabaseFileNameUnicode, bool& aReadOnly,
                      bool aExclusive, bool DoNotCheckPassword);
    // Once the database's directory has loaded from the file: a file lacking no more than one
    // extent of its counted pages grows to them (a larger gap stays: those pages were never
    // written). From then on the close sets the size to end with the last page, unless the
    // file is longer than its count (its count may be what is damaged): a store whose size
    // never settled leaves it as it is.
    void SettleFileSize();
    // Sets the file size to end with the last page, closes the file and frees the maps.
    void CloseDatabase();

    int32_t GetPageCount() override;
    int32_t DirectAddPage() override;
    void InitPage(TQVLPage* aPage) override;
    void InitPageForImage(TQVLPage* aPage) override;
    void AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder) override;
    void RemovePages(const TQVLPageArray& Pages, int32_t NumPagesFromEnd) override;
    void InternalAddPage(TQVLPage* aPage) override;
    void InternalRemovePage(int32_t PageNo) override;
    void InternalReadPage(TQVLPage* aPage) override;
    void InternalWritePage(TQVLPage* aPage) override;
    bool IsSystemPageNo(int32_t PageNo) const override;
    // Makes every finished step durable: syncs the file when the journal holds steps that were
    // not synced, then empties the journal. Inside a step of this thread: the step's end does.
    void FlushFileBuffers() override;
    void BeginWriteStep() override;
    void EndWriteStep(bool Flush) override;
    void AbortWriteStep() noexcept override;
    // Ends a step of the free-space maps. On a file held exclusively the outermost such step
    // keeps its changes in memory, and the next step that ends takes them along, so that
    // allocating pages costs no sync of its own: no other process reads the maps, and no
    // changed page reaches the file before the allocation that gave it its number. Otherwise
    // as EndWriteStep(false).
    void EndWriteStepDeferred();
    const char* ClassName() const noexcept override { return "TQVLDiskPageManager"; }

    // ---- Write steps and the journal -----------------------------------------------------------
    // Whether the calling thread holds an open write step.
    bool InWriteStep() const noexcept { return FStepOwner.load() == std::this_thread::get_id(); }
    // Callers about to take a table lock: plays back the journal of a writer that died in the
    // middle of a step, or a put-back of this process that failed. A writer that holds the
    // commit lock (it may be playing the journal back) is waited for, up to the lock wait, then
    // 50200. A read-only store refuses (50207) when a step is left to undo. Cheap when there is
    // no journal.
    void CheckJournal();
    // Syncs of the database file, its journal and the journal's folder so far.
    int64_t GetSyncCount() const noexcept;
    // StepMemoryLimit: bytes a step holds before it writes what it has so far (still undone if
    // the step fails). JournalLimit: journal bytes after which the end of a step that asked for
    // no flush syncs the file and empties the journal.
    void SetJournalLimits(int64_t StepMemoryLimit, int64_t JournalLimit);
    // The journal's file name (empty while no file is open).
    std::string GetJournalFileName() const;

    // ---- The write-ahead log (a file held exclusively) -------------------------------------
    // Whether commits go through the log: the file is held exclusively and may be written.
    bool UsesLog() const noexcept { return FUseLog; }
    // The log's file name (empty while no file is open).
    std::string GetLogFileName() const;
    // Commits written to the log so far, their block frames (whole or part) and bytes (frames
    // and the commit frame).
    struct TLogWriteCounts {
        int64_t Commits = 0;
        int64_t Blocks = 0;
        int64_t Bytes = 0;
    };
    TLogWriteCounts GetLogWriteCounts() const noexcept { return FLogWrites; }
    // Log bytes past which the end of a step copies the committed blocks into the file.
    void SetCheckpointLimit(int64_t Value) noexcept { FCheckpointLimit = Value; }
    // Whether a log past its limit is copied into the file by a thread of the store's own while
    // commits go on (the default), rather than by the commit that passed the limit. A log that
    // reaches 4 x the limit meanwhile is copied by the commit. Checkpoint() always copies at once.
    void SetBackgroundCheckpoints(bool Value) noexcept { FBackgroundCheckpoints = Value; }
    // The same for page stores made from now on (on unless changed; tests that count the syncs
    // and writes of a checkpoint turn it off).
    static void SetDefaultBackgroundCheckpoints(bool Value) noexcept;
    static bool GetDefaultBackgroundCheckpoints() noexcept;
    // Background checkpoints finished so far (each one began the log's next generation).
    int64_t GetBackgroundCheckpointCount() const noexcept { return FBackgroundCheckpointCount.load(); }
    // Called on the checkpointer's thread between the passes it makes without the commit lock
    // (Pass: the pass just made, from 0), outside its locks (tests: commits that land in the
    // middle of a round). Set before the first round is asked for.
    void SetCheckpointPassHook(std::function<void(int Pass)> Hook) {
        FCheckpointPassHook = std::move(Hook);
    }
    // Called on the checkpointer's thread once a round let the commit lock go and before it
    // syncs the next generation's frame, outside its locks (tests: commits that land there).
    void SetCheckpointEndHook(std::function<void()> Hook) { FCheckpointEndHook = std::move(Hook); }
    // Copies the newest committed blocks into the file, syncs it and empties the log (its next
    // generation begins over the old one's bytes), under the commit lock (taken when the calling
    // thread holds no step). A failure leaves the log whole (and the committed state in memory)
    // and raises; the next step past the limit, or the close, tries again.
    void Checkpoint();
    // Whether exclusive opens made from now on commit through a log (the default) or through
    // the journal, as shared opens always do (tests of the journal on exclusive files).
    static void SetExclusiveLog(bool Value) noexcept;
    static bool GetExclusiveLog() noexcept;
    // The checkpoint limit of page stores made from now on (4 MiB unless changed; tests of
    // checkpoints set it low).
    static void SetDefaultCheckpointLimit(int64_t Value) noexcept;
    static int64_t GetDefaultCheckpointLimit() noexcept;

    int64_t GetOffsetToDBHeader();
    bool IsQuorvanelDatabaseFile(const std::string& DatabaseFileName,
                                 const std::u16string& DatabaseFileNameUnicode);
    void RemoveDatabaseFromExe(const std::string& DatabaseFileName,
                               const std::u16string& DatabaseFileNameUnicode);
    int32_t GetTotalPageCount();
    int32_t GetFreePageCount();

    // Prologue records.
    void ReadDBHeader();
    void WriteDBHeader();
    void ReadFSMHeader(TQVLFSMHeader& Header);
    void WriteFSMHeader(const TQVLFSMHeader& Header);
    void ReadTLHeader(TQVLTLHeader& Header);
    // Returns the table-list stamp this write leaves (see GetTLStamp).
    uint64_t WriteTLHeader(const TQVLTLHeader& Header);
    // Moves on at every write of the table-list header through this object and at everything
    // else that may change it under this process's feet (a step thrown away, a journal or log
    // playback, a raw write over the prologue, an open or close). On a file this process holds
    // exclusively, an unchanged stamp means the header is as it was last read or written here;
    // on a shared file other processes write it too, and only the header itself tells.
    uint64_t GetTLStamp() const noexcept { return FTLStamp.load(std::memory_order_acquire); }
    // Moves on at every write through this object and at everything else that may change the
    // file under this process's feet, as the table-list stamp does. On a file this process
    // holds exclusively, bytes read while it stood still are still what the file holds.
    uint64_t GetWriteStamp() const noexcept { return FWriteStamp.load(std::memory_order_acquire); }
    // Do nothing when the file has no stored-function header.
    void ReadSFMHeader(TQVLSFMHeader& Header);
    void WriteSFMHeader(const TQVLSFMHeader& Header);

    // P0 + PageNo x PageSize; a negative page raises 10471.
    int64_t GetPageOffset(int32_t PageNo) const;
    // Sets the file length to end with the last page (open read-write only).
    void AdjustFileSize();
    void LockDatabaseFileSync() { FDatabaseFileThreadSync->Lock(true); }
    void UnlockDatabaseFileSync() { FDatabaseFileThreadSync->Unlock(); }

    // A byte range inside one page, bypassing the cache.
    void DirectReadPagePart(void* Buffer, int32_t PageNo, int32_t Offset, int32_t Count,
                            bool DoNotEncrypt);
    void DirectWritePagePart(const void* Buffer, int32_t PageNo, int32_t Offset, int32_t Count,
                             bool DoNotEncrypt);
    // A byte range at a file position, under the file lock. The writes are lock bookkeeping (the
    // table lock files), not data: they reach the file before the call returns. Outside a step
    // they are a step of their own (journaled, so that the journal's record of the block stays
    // true); inside one they are written through at once and into the step's copy.
    void DirectReadFileBuffer(void* Buffer, int64_t Position, int64_t Count, int32_t ErrorCode);
    void DirectWriteFileBuffer(const void* Buffer, int64_t Position, int64_t Count,
                               int32_t ErrorCode);
    // Pages stored unencrypted: the map pages, the table lock files and the session slots.
    bool IsPageUnencrypted(const TQVLPage* Page) const;
    bool IsEncrypted() const noexcept { return FDBHeader.CryptoHeader.CryptoAlgorithm != 0; }

    // Lock bytes +0, +1 and +2 with the in-process locks; False on time-out.
    bool LockFreeSpaceManager(bool Exclusive);
    bool UnlockFreeSpaceManager();
    bool LockTableList(bool Exclusive);
    bool UnlockTableList();
    bool LockStoredFunctions();
    bool UnlockStoredFunctions();
    // One-byte locks at GetPageOffset(PageNo) + BytePos; one attempt each.
    bool LockPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive);
    bool UnlockPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive);
    bool IsPageByteLocked(int32_t PageNo, uint16_t BytePos);
    // LockPageByte retried with the wait of the lock bytes; False on time-out.
    bool WaitForPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive);
    bool IsFileRegionLocked(int64_t Position, int64_t Count);
    // The 8-bit name followed by the wide name.
    std::string DatabaseFileName() const { return FDatabaseFile->DisplayName(); }

    TQVLDatabaseFile& GetDatabaseFile() noexcept { return *FDatabaseFile; }
    TQVLDatabaseFreeSpaceManager* GetFreeSpaceManager() noexcept {
        return FDatabaseFreeSpaceManager.get();
    }
    const TQVLDBHeader& GetDBHeader() const noexcept { return FDBHeader; }
    const TQVLLockParams& GetLockParams() const noexcept { return FLockParams; }
    int64_t GetOffsetToFSMHeader() const noexcept { return FOffsetToFSMHeader; }
    int64_t GetOffsetToTLHeader() const noexcept { return FOffsetToTLHeader; }
    int64_t GetOffsetToSFMHeader() const noexcept { return FOffsetToSFMHeader; }
    int64_t GetOffsetToLockedBytes() const noexcept { return FOffsetToLockedBytes; }
    int64_t GetOffsetToFirstPage() const noexcept { return FOffsetToFirstPage; }
    int64_t GetOffsetToHeader() const noexcept { return FOffsetToDBHeader; }

private:
    void InitDBHeader();
    // Whether the file's first four bytes are the database signature.
    bool BeginsWithSignature();
    // Compares the page count with the file's size: settles a file of exactly that size and
    // raises 50240 when the last map page the count implies lies beyond the file. True when
    // the file may Grow to the count: it lacks no more than one extent of pages.
    bool CheckFileSize(bool Grow);
    // Refuses a header whose settings make the offset arithmetic unsafe, then computes the
    // offsets from H and the header's size fields.
    void CheckHeaderAndComputeOffsets();
    // One lock byte: tries, pausing between tries, until the wait limit has passed.
    bool WaitForLockByte(int32_t k);
    bool WaitForFileByte(int64_t Offset, bool Exclusive);
    // Frees the maps and closes the file, swallowing errors (failure paths).
    void AbandonFile() noexcept;

    // One change of the file (Work writes into the step buffer): inside the caller's step, or a
    // step of its own.
    template <typename TWork> void InStep(TWork Work);
    // The in-process lock and the commit lock byte; 50200 when the wait runs out.
    void AcquireCommitLock();
    // Drops the step's buffer unless KeepBuffer (changes carried to the next step).
    void ReleaseCommitLock(bool KeepBuffer = false) noexcept;
    // Under the commit lock: plays back a hot journal, or retries a put-back that failed
    // (50222 when it fails again).
    void PrepareJournal();
    // Reads the journal and puts the file back to its last whole state; the journal is emptied
    // when anything needed doing (after a failed sync the file is only put back). A journal
    // that does not match the file raises 50220, one of another layout 50221: both files stay
    // as they are (unless Ours: the journal of this process's own failed step). Raises 50207 on
    // a read-only file that needs it.
    void Recover(bool Ours = false);
    // On open, before anything is read: a journal with anything in it is checked in full (a
    // power loss may have lost writes of steps that ended), after the wait for a writer that
    // holds the commit lock (50200 when it runs out).
    void RecoverOnOpen();
    // A file was opened or made: its journal's name, and no failure carried over.
    void OpenedFile();
    const std::string& JournalName();
    // Reads and writes of the file raise 50222 while a failed put-back is not played back.
    void GuardFile() const;
    // The wait of the lock bytes and of the commit lock, in milliseconds.
    uint32_t LockWaitLimit() const;
    // The blocks of the file: one per page, the prologue below page 0.
    TQVLBlockLayout Layout() const noexcept;
    // The CRC-32 of the first Length bytes of the prologue as the file holds them.
    uint32_t PrologueFingerprint(int64_t Length);
    // The header a new journal gets: the file's identity and the database header's checksum.
    TQVLJournalHeader NewJournalHeader();
    // Writes what the step holds: a journal segment (synced), then the file; a Final part ends
    // the step (with Flush the file is synced). On failure everything the step wrote is undone
    // from the journal before the error goes on.
    void WriteOutStep(bool Final, bool Flush);
    // Drops what the step holds, undoes what it wrote, and makes the caches forget its pages.
    void DiscardStep() noexcept;
    void ForgetBlocks(const std::set<int64_t>& Blocks) noexcept;
    // Records the journal as it stands now as checked.
    void NoteJournalChecked() noexcept;
    void SyncDatabase();
    // Log: starts it for a file opened exclusively for writing (a journal left beside the file
    // has been played back, and goes once the file is synced).
    void StartLog();
    // Before anything else of the file is read: a log beside it is checked against the file and
    // its committed prefix copied into it (synced), then removed. Refuses (both files kept) a
    // log that does not fit the file (50224), of another layout (50225), with commits on a
    // read-only open (50226) or beside a journal that holds steps (50227).
    void RecoverLogOnOpen();
    void RecoverLog();
    void RefuseJournalBesideLog();
    // Whether the database header at DatabaseOffset of the file names these blocks (a journal's
    // or a log's header against the file it is played onto).
    bool LayoutFitsFile(int64_t DatabaseOffset, int64_t FirstBlockOffset, int32_t BlockSize);
    void CheckLogFitsFile(const TQVLLogContents& Contents, const TQVLJournalReader& Read);
    // A step's end through the log.
    void WriteOutLogStep(bool Flush);
    // Checkpoint (under the commit lock); Cut: the log is cut to nothing rather than begun anew
    // over its bytes (before the close removes it, and before a step goes on through the
    // journal).
    void CheckpointLog(bool Cut);
    // Under the commit lock and FCheckpointMutex. Changed: the file holds a state taken since
    // the last reset of the committed state (synced), and only these blocks differ from it
    // (TQVLCommittedBlocks::ChangedSinceWatchPass).
    void CopyLogIntoFile(bool Cut, const std::vector<int64_t>* Changed,
                         bool DeferGenerationSync = false);
    // The background checkpoints: a thread started at the first request. A round writes the
    // committed state into the file (the log synced first, the file after) without the commit
    // lock, and again what commits changed meanwhile (a few passes), then under the lock writes
    // what changed since the last pass, syncs and begins the log's next generation. A pass holds
    // the file lock only to look at the committed state, never while it writes or syncs.
    void RequestCheckpoint();
    void StopCheckpointer() noexcept;
    void CheckpointerLoop() noexcept;
    void BackgroundCheckpoint();
    // Writes a committed state into the file (under the file lock): cuts where its kept bytes
    // end, writes its blocks (only those listed in Only, when given), sets its size.
    // False when the file needed nothing (no block, no cut, its size).
    bool WriteCommittedToFile(const TQVLCommittedBlocks& Committed,
                              const std::vector<int64_t>* Only = nullptr);
    // A new generation's header and the prologue's bytes that follow it in the log.
    void MakeLogHeader(TQVLLogHeader& Header, std::vector<uint8_t>& Prologue);
    // A step through the log too large to hold: a checkpoint, then the journal for the rest of
    // the step; and back to the log once the step is over (ended synced or put back).
    void SuspendLog();
    void ResumeLog() noexcept;
    const std::string& LogName();
    // Drops the log (handle, committed state) without writing anything.
    void DropLog() noexcept;

    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FDatabaseFileThreadSync;
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FFSMThreadSync;
    // Threads holding the free-space lock shared refresh the header object from the file at
    // once: the copy into it, and reads of it under the shared lock, go under this lock.
    mutable std::mutex FFSMHeaderLock;
    // The header from the file, copied into the shared object under FFSMHeaderLock.
    void RefreshFSMHeader();
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FTLThreadSync;
    std::unique_ptr<TQVLDatabaseFreeSpaceManager> FDatabaseFreeSpaceManager;
    std::unique_ptr<TQVLDatabaseFile> FDatabaseFile;
    TQVLDBHeader FDBHeader{};
    int64_t FOffsetToDBHeader = -1;
    int64_t FOffsetToFSMHeader = -1;
    int64_t FOffsetToTLHeader = -1;
    std::atomic<uint64_t> FTLStamp{1};
    uint64_t MoveTLStamp() noexcept { return FTLStamp.fetch_add(1, std::memory_order_acq_rel) + 1; }
    std::atomic<uint64_t> FWriteStamp{1};
    friend class TFileStampMove;
    int64_t FOffsetToSFMHeader = -1;
    int64_t FOffsetToLockedBytes = -1;
    int64_t FOffsetToFirstPage = -1;
    TQVLLockParams FLockParams;
    TQVLCryptoInfo FCryptoInfo;
    // The file's size agrees with the page count, or was settled after the directory loaded:
    // the close may set it.
    bool FSizeSettled = false;
    TTickSource FTicks;
    TSleeper FSleep;

    std::unique_ptr<TQVLDatabaseJournal> FJournal;
    // The journal's name, beside the file's real path.
    std::string FJournalFileName;
    // A sync of the file failed: no more changes until the file is opened again.
    std::atomic<bool> FSyncFailed{false};
    // Runs a sync of the file or the log. The system may have dropped pages whose write-back
    // failed, and a sync retried later could succeed without them: a failure sets FSyncFailed
    // before it goes on to the caller.
    template <class TSync>
    void SyncOrStopChanges(TSync&& Sync) {
        try {
            Sync();
        } catch (...) {
            FSyncFailed = true;
            throw;
        }
    }
    // Parts of a failed step are in the file and putting them back failed: reads and writes
    // raise until a playback succeeds.
    std::atomic<bool> FPlaybackPending{false};
    TTimedMutex FStepMutex;
    std::atomic<std::thread::id> FStepOwner{};
    int32_t FStepDepth = 0;
    bool FStepDoomed = false;
    bool FStepFlush = false;
    // The step wrote part of itself out already (undoing it needs the journal).
    bool FStepWroteOut = false;
    uint64_t FStepWrites = 0;
    std::vector<uint64_t> FStepMarks;
    // Blocks the step wrote out so far.
    std::set<int64_t> FStepBlocks;
    // The old bytes of a step's blocks as it ends, kept from one step to the next.
    TQVLOldBytes FOldBytes;
    // The changes an earlier deferred step left to this one, as they were when it began.
    std::optional<TQVLWriteStepBuffer::TSnapshot> FCarried;
    std::atomic<int64_t> FDatabaseSyncCount{0};
    // Syncs of journals of files opened before.
    int64_t FEarlierJournalSyncs = 0;
    // The journal as this process last left or checked it (inode, size): CheckJournal looks no
    // further while the file is unchanged.
    std::atomic<uint64_t> FCheckedJournalInode{0};
    std::atomic<int64_t> FCheckedJournalSize{-1};
    // The file is held exclusively and its journal is as this process's last step left it: no
    // other writer can have changed it, so a new step does not inspect it. Under the step lock.
    bool FJournalSettled = false;
    std::unique_ptr<TQVLDatabaseLog> FLog;
    std::string FLogFileName;
    // The committed state beside the file while the log is in use (under the file lock).
    TQVLCommittedBlocks FCommitted;
    bool FUseLog = false;
    // A step of the log grew past the step memory limit and goes on through the journal.
    bool FLogSuspended = false;
    std::atomic<int64_t> FCheckpointLimit{GetDefaultCheckpointLimit()};
    bool FBackgroundCheckpoints = GetDefaultBackgroundCheckpoints();
    // Held by every copy of the log into the file (inside the commit lock, or on its own by a
    // background round before it takes the commit lock).
    std::mutex FCheckpointMutex;
    // The checkpointer thread, its wake-up and requests.
    std::mutex FCheckpointerLock;
    std::condition_variable FCheckpointerWake;
    std::thread FCheckpointer;
    bool FCheckpointWanted = false;
    bool FCheckpointerStop = false;
    std::atomic<int64_t> FBackgroundCheckpointCount{0};
    // A background checkpoint waits for the commit lock: new steps let it go first.
    std::atomic<bool> FCheckpointerWaiting{false};
    // Called by the checkpointer after each pass without the commit lock (tests).
    std::function<void(int Pass)> FCheckpointPassHook;
    std::function<void()> FCheckpointEndHook;
    int64_t FEarlierLogSyncs = 0;
    TLogWriteCounts FLogWrites;
    int64_t FStepMemoryLimit = int64_t(64) << 20;
    int64_t FJournalLimit = int64_t(4) << 20;
};

// Holds the file lock of a page store for one access.
class TQVLDatabaseFileLock {
public:
    explicit TQVLDatabaseFileLock(TQVLDiskPageManager& Manager) : FManager(Manager) {
        FManager.LockDatabaseFileSync();
    }
    ~TQVLDatabaseFileLock() { FManager.UnlockDatabaseFileSync(); }
    TQVLDatabaseFileLock(const TQVLDatabaseFileLock&) = delete;
    TQVLDatabaseFileLock& operator=(const TQVLDatabaseFileLock&) = delete;

private:
    TQVLDiskPageManager& FManager;
};

} // namespace qvl
