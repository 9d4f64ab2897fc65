// The operating-system file under one database: create, open, close, delete and rename it, read
// and write byte ranges at 64-bit positions with an error code chosen by the caller, take and
// release byte-range locks that other processes see, check for a database header at an offset and
// search the file for a signature. The page store owns one per database and serialises every
// access; the object itself takes no lock of its own besides its lock table.
//
// While a write step is open (BeginStepBuffer), ReadBuffer, WriteBuffer, GetSize and SetSize
// work on the step's buffer: the file is untouched until the page store ends the step through
// the journal. The Raw operations always reach the file. Every call to the operating system
// goes through the file I/O installed when the file was opened (engines/file/file_io.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/shared_types.h"
#include "engines/file/file_io.h"
#include "engines/file/write_step_buffer.h"
#include "platform/file.h"

namespace qvl {

struct TQVLCommittedBlocks;

// Bytes of the database header, and the version range a header may carry.
inline constexpr int32_t DBHeaderSize = 298;
inline constexpr double MinDBVersion = 5.0;
inline constexpr double MaxDBVersion = 99.999999;
// The byte whose lock lets one process at a time write the file (the commit lock): reserved,
// far above any data, beside the share-mode bytes of platform/file.h.
inline constexpr int64_t CommitLockOffset = ShareLockBase + 16;

class TQVLDatabaseFile {
public:
    TQVLDatabaseFile() = default;
    // Closes the file when open; a failure of that close is swallowed.
    ~TQVLDatabaseFile();
    TQVLDatabaseFile(const TQVLDatabaseFile&) = delete;
    TQVLDatabaseFile& operator=(const TQVLDatabaseFile&) = delete;

    // Present for callers that ask for locking around an access; they do nothing, the page
    // store's file lock serialises accesses.
    void Lock() {}
    void Unlock() {}

    // Creates a new, empty file (replacing one that exists), read-write and exclusive. The wide
    // name wins when not empty.
    void CreateAndOpenFile(const std::string& FileName, const std::u16string& FileNameUnicode);
    // Opens an existing file in the asked modes; a read-write open refused for want of write
    // permission (EACCES, EROFS) is tried once more read-only, any other failure raises 30364.
    // The modes in use come back through the arguments.
    void OpenFile(const std::string& FileName, const std::u16string& FileNameUnicode,
                  TQVLAccessMode& AccessMode, TQVLShareMode& ShareMode, bool SkipExistsCheck);
    void CloseFile();
    // Deletes the closed file by the name that wins (the wide one when not empty).
    void DeleteFile();
    // Moves OldFileName to NewFileName (8-bit names); fails with 30378 when the target exists.
    void RenameFile(const std::string& OldFileName, const std::string& NewFileName);

    // Reads Count bytes at Pos: past the end raises 11673, a failed or short read ErrorCode.
    void ReadBuffer(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode,
                    bool DoLock = false);
    // Writes Count bytes at Pos (extending the file); a failed write raises ErrorCode, as does
    // a write to a file opened read-only.
    void WriteBuffer(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode,
                     bool DoLock = false);
    // Forces the file to durable storage (always the file itself).
    void FlushFileBuffers();

    // ---- Write steps ---------------------------------------------------------------------------
    // Opens the buffer of a write step (the file must be open and no step open).
    void BeginStepBuffer(const TQVLBlockLayout& Layout);
    // nullptr while no step is open.
    TQVLWriteStepBuffer* GetStepBuffer() noexcept { return FStep.get(); }
    // Drops the step's buffer (what it holds is forgotten).
    void EndStepBuffer() noexcept { FStep.reset(); }
    // Bytes that are not data (the lock bookkeeping of table lock files): written to the file at
    // once, outside any step, and into an open step's copy of their block.
    void WriteThrough(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);

    // ---- The committed state ------------------------------------------------------------------
    // While a log is in use the committed state is the file overlaid with the blocks held in
    // Committed (the newest committed bytes of each block a commit changed since the last
    // checkpoint, and the database's size): reads outside a step and a step's reads of what it
    // did not write see it. nullptr: the file is all there is.
    // Forgets the copies of the file's blocks (KeepFileBlocks).
    void SetCommitted(TQVLCommittedBlocks* Committed) noexcept {
        FCommitted = Committed;
        FFileBlocks.clear();
    }
    TQVLCommittedBlocks* GetCommitted() const noexcept { return FCommitted; }
    // Reads the committed state: past its size raises 11673.
    void ReadCommitted(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    // The committed bytes [Pos, Pos + Count) of a block that starts at Pos, where the committed
    // state holds them in memory (valid until it changes); nullptr otherwise (the file's bytes,
    // or zeros past what it holds).
    // A block that no commit changed since the last checkpoint counts as held when a copy of
    // the file's bytes of it is kept (KeepFileBlocks) and the committed state still reads those
    // bytes from the file (the block lies below its cut).
    const uint8_t* HeldCommittedBytes(int64_t Pos, int64_t Count) const noexcept;
    // A checkpoint has just written Blocks (the committed state's, laid out as Layout, the
    // database Size bytes long) into the file: they are kept as copies of the file's bytes, so
    // that the next commits find the old bytes of their blocks in memory instead of reading them
    // from the file. Replaces the copies kept before; none are kept when they would take more
    // than FileBlockCopyLimit bytes. Every write and every resize of the file through this
    // object drops the copies of the blocks it touches, and so does SetCommitted and a close.
    void KeepFileBlocks(const TQVLBlockLayout& Layout, std::map<int64_t, std::vector<uint8_t>>&& Blocks,
                        int64_t Size) noexcept;
    // The kept copy of Block, handed over (empty when none is kept): a commit changed the block,
    // so the committed state holds it from now on.
    std::vector<uint8_t> TakeFileBlock(int64_t Block) noexcept;
    // Bytes the copies of the file's blocks take.
    int64_t GetFileBlockBytes() const noexcept;
    static constexpr int64_t FileBlockCopyLimit = int64_t(32) << 20;
    int64_t GetCommittedSize();

    // ---- The file itself, whatever step is open --------------------------------------------
    void ReadRaw(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    void WriteRaw(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    // WriteRaw in two halves, for a background checkpoint that lets the page store's file lock
    // go while its bytes go out: ForgetFileBlockCopies (under the lock) drops the copies of the
    // blocks the write touches, WriteRawUnlocked (without it) writes and touches nothing else
    // of this object. Only bytes that no read takes from the file may be written so.
    void ForgetFileBlockCopies(int64_t Pos, int64_t Count) noexcept {
        if (Count > 0) ForgetFileBlocks(Pos, Pos + Count);
    }
    void WriteRawUnlocked(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    int64_t GetRawSize();
    void SetRawSize(int64_t Value);
    TQVLFileIO& GetIO() const noexcept { return *FIO; }

    int64_t GetSize();
    // Moves the position to Value and ends the file there.
    void SetSize(int64_t Value);
    int64_t GetPosition();
    void SetPosition(int64_t Value);

    // One attempt, never waits. On an exclusively opened file: True without any lock.
    bool LockByte(int64_t Offset, int64_t Count, bool Exclusive = true);
    bool UnlockByte(int64_t Offset, int64_t Count, bool Exclusive = true);
    // Whether the byte (the region) is locked by this object or anyone else; False on an
    // exclusively opened file.
    bool IsByteLocked(int64_t Offset);
    bool IsRegionLocked(int64_t Offset, int64_t Count);

    // Whether a database header (signature and version range) starts at Offset with the file
    // extending beyond it.
    bool IsDBHeaderValid(int64_t Offset);
    // Distance from StartOffset to the first place the signature stands (for the database
    // signature: with a valid header there), or -1.
    int64_t GetOffsetToSignature(const TQVLSignature& sgn, int64_t StartOffset);

    const std::string& GetFileName() const noexcept { return FFileName; }
    const std::u16string& GetFileNameUnicode() const noexcept { return FFileNameUnicode; }
    bool GetIsOpened() const noexcept { return FIsOpened; }
    TQVLAccessMode GetAccessMode() const noexcept { return FAccessMode; }
    TQVLShareMode GetShareMode() const noexcept { return FShareMode; }
    // The open flags of the platform the format comes from (random access, normal file); kept
    // for reference only, POSIX has no use for them.
    uint32_t GetAttrFlags() const noexcept { return FAttrFlags; }
    // The 8-bit name followed by the wide name, for messages.
    std::string DisplayName() const;
    // The name the operating system sees (UTF-8): the wide name when not empty.
    std::string OSFileName() const;
    // The lock table (for tests).
    TFileByteLocks& GetByteLocks() noexcept { return FLocks; }

private:
    void CheckOpened(const char* Operation) const;
    void CheckClosed(const char* Operation) const;
    // Moves the position to Pos; raises ErrorCode (30372 when 0) when it is not reached.
    void Seek(int64_t Pos, int32_t ErrorCode);

    std::string FFileName;
    std::u16string FFileNameUnicode;
    TQVLAccessMode FAccessMode = amReadWrite;
    TQVLShareMode FShareMode = smShared;
    uint32_t FAttrFlags = 0x10000080;
    int FHandle = -1;
    std::shared_ptr<TQVLFileIO> FIO;
    // Before FStep: a step buffer gives its blocks back here as it goes.
    TQVLWriteStepBuffer::TSpareBlocks FSpareBlocks;
    std::unique_ptr<TQVLWriteStepBuffer> FStep;
    TQVLCommittedBlocks* FCommitted = nullptr;
    // Copies of blocks that hold exactly the file's bytes (KeepFileBlocks), laid out as
    // FFileBlocksLayout.
    std::map<int64_t, std::vector<uint8_t>> FFileBlocks;
    TQVLBlockLayout FFileBlocksLayout;
    // Drops the copies of the blocks that overlap [Pos, End).
    void ForgetFileBlocks(int64_t Pos, int64_t End) noexcept;
    bool FIsOpened = false;
    TFileByteLocks FLocks;
};

} // namespace qvl
