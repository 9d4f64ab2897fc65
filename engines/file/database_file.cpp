/*
 * Reads, writes, resizes and locks one database file through up to three layers. ReadBuffer,
 * WriteBuffer, GetSize and SetSize go to the step buffer (FStep) while there is one. Without it,
 * reads and GetSize use the committed state, which is the blocks in FCommitted laid over the file,
 * or the file alone when FCommitted is null; WriteBuffer and SetSize then act on the file itself.
 * FFileBlocks holds copies of bytes the file is known to contain, so WriteRaw and SetRawSize drop
 * the copies they touch. The file has to be created or opened before any I/O.
 */
#include "engines/file/database_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/database_log.h"
#include "platform/endian.h"
#include "platform/text.h"

namespace qvl {

namespace {

std::string ErrorText(int err) {
    return std::strerror(err);
}

constexpr int64_t SignatureBlockSize = 4096;

} // namespace

// CloseFile can throw, and an exception must not leave a destructor, so a failed close goes
// unreported here. Callers that need to know about it call CloseFile themselves.
TQVLDatabaseFile::~TQVLDatabaseFile() {
    if (FIsOpened) {
        try {
            CloseFile();
        } catch (...) {
        }
    }
}

std::string TQVLDatabaseFile::DisplayName() const {
    return FFileName + WideToUtf8(FFileNameUnicode);
}

// The Unicode name wins when both names are set; the ANSI name is converted only when there is no
// Unicode one.
std::string TQVLDatabaseFile::OSFileName() const {
    return !FFileNameUnicode.empty() ? WideToUtf8(FFileNameUnicode) : AnsiToOSFileName(FFileName);
}

void TQVLDatabaseFile::CheckOpened(const char* Operation) const {
    if (!FIsOpened) throw EQVLException(30376, msg::DBFileClosed, {Operation});
}

void TQVLDatabaseFile::CheckClosed(const char* Operation) const {
    if (FIsOpened) throw EQVLException(30377, msg::DBFileOpened, {Operation});
}

// The names and modes are recorded before the file is created and stay set if that fails.
// FIsOpened is set last, so a failed creation leaves the object closed. The file is open
// exclusively, which makes LockByte and UnlockByte succeed without taking a lock.
void TQVLDatabaseFile::CreateAndOpenFile(const std::string& FileName,
                                         const std::u16string& FileNameUnicode) {
    CheckClosed("CreateFile");
    if (FileName.empty() && FileNameUnicode.empty())
        throw EQVLException(30374, msg::DBFileBlankFileName);
    FFileName = FileName;
    FFileNameUnicode = FileNameUnicode;
    FAccessMode = amReadWrite;
    FShareMode = smExclusive;
    const int fd = FileOpenShared(OSFileName(), fmCreate | fmShareExclusive);
    if (fd < 0) {
        // errno is copied before anything else runs, because building the message may itself
        // change it.
        const int err = errno;
        throw EQVLException(30361, msg::DBFileCannotCreate, {FFileName, err, ErrorText(err)});
    }
    FHandle = fd;
    FIO = GetFileIO();
    FIsOpened = true;
}

// AccessMode and ShareMode are also results. A caller that asked for amReadWrite may get
// amReadOnly back and has to look before it writes. Both arguments are assigned only on success,
// so they keep the caller's values when this throws.
void TQVLDatabaseFile::OpenFile(const std::string& FileName, const std::u16string& FileNameUnicode,
                                TQVLAccessMode& AccessMode, TQVLShareMode& ShareMode,
                                bool SkipExistsCheck) {
    CheckClosed("OpenFile");
    if (AccessMode != amReadOnly && AccessMode != amReadWrite)
        throw EQVLException(30366, msg::DBFileUnknownAccessMode,
                            {static_cast<int32_t>(AccessMode)});
    if (ShareMode != smExclusive && ShareMode != smShared)
        throw EQVLException(30367, msg::DBFileUnknownShareMode, {static_cast<int32_t>(ShareMode)});
    FFileName = FileName;
    FFileNameUnicode = FileNameUnicode;
    FAccessMode = AccessMode;
    FShareMode = ShareMode;
    const std::string name = OSFileName();
    if (!SkipExistsCheck && !FileExists(name))
        throw EQVLException(11351, msg::DBFileDoesNotExist, {DisplayName()});
    const uint16_t share = ShareMode == smExclusive ? fmShareExclusive : fmShareDenyNone;
    // Held in a local until the open succeeds, so a failure leaves FIO as it was. Later reads,
    // writes, syncs and truncations of this handle go through the same object that opened it.
    std::shared_ptr<TQVLFileIO> io = GetFileIO();
    int fd = io->Open(name, frDatabase,
                      (FAccessMode == amReadWrite ? fmOpenReadWrite : fmOpenRead) | share);
    // Only a file that may not be written (permissions, a read-only file system) is opened for
    // reading instead; any other failure (an I/O error, a full disk, a share conflict) is
    // reported, so that no session believes it can write a file it cannot.
    if (fd < 0 && FAccessMode == amReadWrite && (errno == EACCES || errno == EROFS)) {
        FAccessMode = amReadOnly;
        fd = io->Open(name, frDatabase, fmOpenRead | share);
    }
    if (fd < 0) {
        const int err = errno;
        throw EQVLException(30364, msg::DBFileCannotOpen, {DisplayName(), err, ErrorText(err)});
    }
    FHandle = fd;
    FIO = std::move(io);
    FIsOpened = true;
    AccessMode = FAccessMode;
    ShareMode = FShareMode;
}

// The state is reset before an error is thrown, so even a failed close leaves the object closed. A
// second call then stops in CheckOpened instead of closing a descriptor number that may since have
// been given to another file.
void TQVLDatabaseFile::CloseFile() {
    CheckOpened("CloseFile");
    FStep.reset();
    FSpareBlocks.clear();
    FFileBlocks.clear();
    const int r = ::close(FHandle);
    const int err = errno;
    // The descriptor is gone either way on Linux, and with it every lock it held.
    FHandle = -1;
    FIsOpened = false;
    FLocks.Clear();
    // EINTR is not reported: the descriptor is already released, so there is nothing left to
    // retry.
    if (r != 0 && err != EINTR)
        throw EQVLException(30365, msg::DBFileCannotClose, {DisplayName(), err, ErrorText(err)});
}

void TQVLDatabaseFile::DeleteFile() {
    CheckClosed("DeleteFile");
    const std::string name = OSFileName();
    if (::unlink(name.c_str()) != 0) {
        const int err = errno;
        throw EQVLException(30362, msg::DBFileCannotDelete,
                            {!FFileNameUnicode.empty() ? WideToUtf8(FFileNameUnicode) : FFileName,
                             err, ErrorText(err)});
    }
}

// Works on the two names alone: it neither checks whether this object is open nor changes
// FFileName. RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the
// rename, so no other process can create the target between a check and the move.
void TQVLDatabaseFile::RenameFile(const std::string& OldFileName, const std::string& NewFileName) {
    const std::string from = AnsiToOSFileName(OldFileName);
    const std::string to = AnsiToOSFileName(NewFileName);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        throw EQVLException(30378, msg::DBFileCannotRename,
                            {OldFileName, NewFileName, err, ErrorText(err)});
    }
}

void TQVLDatabaseFile::Seek(int64_t Pos, int32_t ErrorCode) {
    const int64_t reached = Pos >= 0 ? FileSeek(FHandle, Pos, 0) : -1;
    if (reached != Pos) {
        // A move of 0 from the current position changes nothing; it only fetches the position for
        // the message.
        const int64_t position = FileSeek(FHandle, 0, 1);
        throw EQVLException(ErrorCode != 0 ? ErrorCode : 30372, msg::DBFileCannotSetPosition,
                            {Pos, FFileName, position, FileGetSize(FHandle)});
    }
}

void TQVLDatabaseFile::ReadBuffer(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode,
                                  bool DoLock) {
    CheckOpened("ReadBuffer");
    if (DoLock) Lock();
    if (FStep)
        FStep->Read(Buffer, Count, Pos, ErrorCode);
    else
        ReadCommitted(Buffer, Count, Pos, ErrorCode);
    if (DoLock) Unlock();
}

void TQVLDatabaseFile::ReadRaw(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode) {
    CheckOpened("ReadBuffer");
    // A read that comes back whole needs no size: the file reached past its end. The size is
    // asked only to tell a read past the end from a failed one, or for a range the read itself
    // cannot take.
    const bool readable = Pos >= 0 && Count >= 0 && Count <= INT32_MAX && Pos <= INT64_MAX - Count;
    // An empty read comes here too, so that its position is still checked: in a file of 100 bytes,
    // reading 0 bytes at 100 is accepted and at 101 throws. Only an empty read in range reaches
    // the return below.
    if (!readable || Count == 0) {
        const int64_t size = GetRawSize();
        if (Pos < 0 || Count < 0 || Pos > size - Count)
            throw EQVLException(11673, msg::DBFileReadBeyondEOF, {Pos, Count, size});
        if (Count > INT32_MAX)
            throw EQVLException(ErrorCode, msg::DBFileCannotRead,
                                {FFileName, Pos, Count, Pos, size, EINVAL, ErrorText(EINVAL)});
        return;
    }
    const int64_t n = FIO->Read(FHandle, frDatabase, Buffer, Count, Pos);
    if (n != Count) {
        // A short read sets no errno, so 0 stands for it and the message says the end was reached
        // instead of quoting a leftover error.
        const int err = n < 0 ? errno : 0;
        const int64_t size = GetRawSize();
        if (Pos > size - Count)
            throw EQVLException(11673, msg::DBFileReadBeyondEOF, {Pos, Count, size});
        throw EQVLException(ErrorCode, msg::DBFileCannotRead,
                            {FFileName, Pos, Count, Pos, size, err,
                             err != 0 ? ErrorText(err) : std::string("end of file reached")});
    }
}

// Outside a step the bytes go straight to the file and the blocks in FCommitted are not updated;
// WriteThrough is the method that updates those.
void TQVLDatabaseFile::WriteBuffer(const void* Buffer, int64_t Count, int64_t Pos,
                                   int32_t ErrorCode, bool DoLock) {
    CheckOpened("WriteBuffer");
    if (DoLock) Lock();
    if (FStep) {
        // A file opened for reading refuses the write now, as the system call would.
        if (FAccessMode == amReadOnly)
            throw EQVLException(
                ErrorCode, msg::DBFileCannotWrite,
                {FFileName, Pos, Count, Pos, FStep->GetSize(), EBADF, ErrorText(EBADF)});
        FStep->Write(Buffer, Count, Pos, ErrorCode);
    } else {
        WriteRaw(Buffer, Count, Pos, ErrorCode);
    }
    if (DoLock) Unlock();
}

void TQVLDatabaseFile::WriteRaw(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode) {
    CheckOpened("WriteBuffer");
    if (Pos < 0) {
        throw EQVLException(ErrorCode != 0 ? ErrorCode : 30372, msg::DBFileCannotSetPosition,
                            {Pos, FFileName, int64_t(0), FileGetSize(FHandle)});
    }
    // Copies of the blocks written over no longer hold the file's bytes (a write that fails
    // half way may have changed any of them).
    if (Count > 0) ForgetFileBlocks(Pos, Pos + Count);
    WriteRawUnlocked(Buffer, Count, Pos, ErrorCode);
}

// Leaves FFileBlocks alone, unlike WriteRaw, which drops the copies first. A caller that comes
// here directly has to make sure no copy of the written range is used afterwards, or
// HeldCommittedBytes could hand out old bytes.
void TQVLDatabaseFile::WriteRawUnlocked(const void* Buffer, int64_t Count, int64_t Pos,
                                        int32_t ErrorCode) {
    CheckOpened("WriteBuffer");
    if (Pos < 0) {
        throw EQVLException(ErrorCode != 0 ? ErrorCode : 30372, msg::DBFileCannotSetPosition,
                            {Pos, FFileName, int64_t(0), FileGetSize(FHandle)});
    }
    const int64_t n = Count > 0 ? FIO->Write(FHandle, frDatabase, Buffer, Count, Pos) : 0;
    if (n != Count) {
        // A write that stops early sets no errno, so it is reported as a full disk.
        const int err = n < 0 ? errno : ENOSPC;
        throw EQVLException(
            ErrorCode, msg::DBFileCannotWrite,
            {FFileName, Pos, Count, Pos, FileGetSize(FHandle), err, ErrorText(err)});
    }
}

// Changes committed bytes outside the usual step. Without FCommitted that means the file; with it,
// the blocks held in memory, split at block ends: if a block ends at 8192, 400 bytes written at
// 8000 put 192 bytes in that block and 208 in the next. A step in progress is handed the same
// bytes through Patch.
void TQVLDatabaseFile::WriteThrough(const void* Buffer, int64_t Count, int64_t Pos,
                                    int32_t ErrorCode) {
    if (FCommitted == nullptr) {
        WriteRaw(Buffer, Count, Pos, ErrorCode);
        if (FStep) FStep->Patch(Buffer, Count, Pos);
        return;
    }
    // With a log the bytes join the committed state at once and reach the log with the next
    // commit (Unlogged); the file itself changes only at a checkpoint.
    TQVLCommittedBlocks& c = *FCommitted;
    if (Pos < c.Layout.DatabaseOffset || Count <= 0) {
        if (Count > 0) WriteRaw(Buffer, Count, Pos, ErrorCode);
        return;
    }
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t end = Pos + Count;
    // The size grows before the loop because the block lengths below are cut at c.Size. With the
    // old size, a block at the end could be too short for the bytes copied into it.
    if (end > c.Size) c.SetSize(end);
    for (int64_t at = Pos; at < end;) {
        const int64_t block = c.Layout.BlockOf(at);
        const int64_t start = c.Layout.StartOf(block);
        const int64_t stop = std::min(end, c.Layout.EndOf(block));
        c.NoteChange(block, false);
        auto it = c.Blocks.find(block);
        // A block that is not held, or is held shorter than the committed size now requires, is
        // first built in full, since the copy below may cover only part of it. ReadCommitted runs
        // before the new block is stored, so it still sees the old contents and fills what is
        // lacking from the file or with zeros.
        if (it == c.Blocks.end() ||
            static_cast<int64_t>(it->second.size()) < std::min(c.Size, c.Layout.EndOf(block)) - start) {
            std::vector<uint8_t> bytes(
                static_cast<size_t>(std::min(c.Size, c.Layout.EndOf(block)) - start));
            ReadCommitted(bytes.data(), static_cast<int64_t>(bytes.size()), start, ErrorCode);
            it = c.Blocks.insert_or_assign(block, std::move(bytes)).first;
        }
        std::memcpy(it->second.data() + (at - start), in + (at - Pos),
                    static_cast<size_t>(stop - at));
        c.Unlogged.insert(block);
        at = stop;
    }
    if (FStep) FStep->Patch(Buffer, Count, Pos);
}

// Gives direct access to committed bytes already in memory and so saves a copy. A null result is
// no error; it means the caller has to read the usual way. Pos must be the start of a block and
// the range must stay inside that block and the committed size. The pointer belongs to the block
// maps and is good only until that block is changed or dropped.
const uint8_t* TQVLDatabaseFile::HeldCommittedBytes(int64_t Pos, int64_t Count) const noexcept {
    if (FCommitted == nullptr || Count <= 0) return nullptr;
    const TQVLCommittedBlocks& c = *FCommitted;
    if (Pos < c.Layout.DatabaseOffset || Pos > c.Size - Count) return nullptr;
    const int64_t block = c.Layout.BlockOf(Pos);
    if (c.Layout.StartOf(block) != Pos || Count > c.Layout.LengthOf(block)) return nullptr;
    const auto held = c.Blocks.find(block);
    // A held block takes precedence over any file copy. If it is shorter than Count, the rest
    // would have to read as zeros, which a plain pointer cannot supply.
    if (held != c.Blocks.end())
        return static_cast<int64_t>(held->second.size()) < Count ? nullptr : held->second.data();
    // The committed state reads the block from the file: a copy of the file's bytes serves,
    // unless a cut since makes them zeros.
    if (FFileBlocks.empty() || Pos > c.Kept - Count) return nullptr;
    // Copies are found by block number, and a number means the same bytes only when both layouts
    // agree on where blocks start and how long they are.
    const TQVLBlockLayout& l = FFileBlocksLayout;
    if (l.DatabaseOffset != c.Layout.DatabaseOffset || l.FirstBlockOffset != c.Layout.FirstBlockOffset ||
        l.BlockSize != c.Layout.BlockSize)
        return nullptr;
    const auto copy = FFileBlocks.find(block);
    if (copy == FFileBlocks.end() || static_cast<int64_t>(copy->second.size()) < Count) return nullptr;
    return copy->second.data();
}

// Replaces the whole set of copies, taking over Blocks and trimming it to Size. With Size 10000, a
// block starting at 8192 with 4096 bytes keeps 1808 of them, and one starting at 12288 is removed.
void TQVLDatabaseFile::KeepFileBlocks(const TQVLBlockLayout& Layout,
                                      std::map<int64_t, std::vector<uint8_t>>&& Blocks,
                                      int64_t Size) noexcept {
    FFileBlocks.clear();
    int64_t bytes = 0;
    for (auto it = Blocks.begin(); it != Blocks.end();) {
        // Only the bytes the file holds: a block the size cuts keeps its bytes below it.
        const int64_t length =
            std::clamp<int64_t>(Size - Layout.StartOf(it->first), 0, int64_t(it->second.size()));
        if (length == 0) {
            it = Blocks.erase(it);
            continue;
        }
        it->second.resize(static_cast<size_t>(length));
        bytes += length;
        ++it;
    }
    // Above the limit no copies are kept at all, and the old set is already gone. That costs only
    // speed, as the bytes can still be read from the file.
    if (bytes > FileBlockCopyLimit) return;
    FFileBlocks = std::move(Blocks);
    FFileBlocksLayout = Layout;
}

// Moves the copy out, so a second call for the same block finds nothing. An empty result can only
// mean there was no copy, because KeepFileBlocks drops blocks of length zero.
std::vector<uint8_t> TQVLDatabaseFile::TakeFileBlock(int64_t Block) noexcept {
    const auto it = FFileBlocks.find(Block);
    if (it == FFileBlocks.end()) return {};
    std::vector<uint8_t> bytes = std::move(it->second);
    FFileBlocks.erase(it);
    return bytes;
}

int64_t TQVLDatabaseFile::GetFileBlockBytes() const noexcept {
    int64_t bytes = 0;
    for (const auto& entry : FFileBlocks) bytes += int64_t(entry.second.size());
    return bytes;
}

// The range runs from Pos up to but not including End. A block touched by even one byte is dropped
// whole: with a boundary at 8192, the range 8000 to 8400 removes the blocks on both sides. Bytes
// before the database belong to no block, so the start is raised to DatabaseOffset.
void TQVLDatabaseFile::ForgetFileBlocks(int64_t Pos, int64_t End) noexcept {
    if (FFileBlocks.empty() || End <= Pos) return;
    const TQVLBlockLayout& l = FFileBlocksLayout;
    if (End <= l.DatabaseOffset) return;
    const auto first = FFileBlocks.lower_bound(l.BlockOf(std::max(Pos, l.DatabaseOffset)));
    const auto last = FFileBlocks.upper_bound(l.BlockOf(End - 1));
    FFileBlocks.erase(first, last);
}

// Puts the range together piece by piece from three sources: held blocks first, then the file,
// then zeros. The bounds are checked against the committed size, which may differ from the size of
// the file.
void TQVLDatabaseFile::ReadCommitted(void* Buffer, int64_t Count, int64_t Pos,
                                     int32_t ErrorCode) {
    if (FCommitted == nullptr) {
        ReadRaw(Buffer, Count, Pos, ErrorCode);
        return;
    }
    CheckOpened("ReadBuffer");
    const TQVLCommittedBlocks& c = *FCommitted;
    if (Pos < 0 || Count < 0 || Pos > c.Size - Count)
        throw EQVLException(11673, msg::DBFileReadBeyondEOF, {Pos, Count, c.Size});
    auto* out = static_cast<uint8_t*>(Buffer);
    const int64_t end = Pos + Count;
    int64_t at = Pos;
    while (at < end) {
        if (at < c.Layout.DatabaseOffset) {
            // Bytes before the database (an executable in front of it) are never logged.
            const int64_t n = std::min(end, c.Layout.DatabaseOffset) - at;
            ReadRaw(out + (at - Pos), n, at, ErrorCode);
            at += n;
            continue;
        }
        const int64_t block = c.Layout.BlockOf(at);
        // Finds the block itself or, failing that, the next held one. In the second case the whole
        // gap up to that block can be filled by a single file read.
        auto held = c.Blocks.lower_bound(block);
        if (held != c.Blocks.end() && held->first == block) {
            const int64_t start = c.Layout.StartOf(block);
            const int64_t stop = std::min(end, c.Layout.EndOf(block));
            // The file position where the held bytes end. If a block starts at 8192 and holds 1000
            // bytes, this is 9192, and a read from 9000 to 9300 copies 192 bytes and fills 108
            // with zeros. The clamp covers a read that starts beyond it.
            const int64_t have = start + static_cast<int64_t>(held->second.size());
            const int64_t n = std::clamp<int64_t>(have - at, 0, stop - at);
            if (n > 0)
                std::memcpy(out + (at - Pos), held->second.data() + (at - start),
                            static_cast<size_t>(n));
            // Bytes a cut dropped and a later size brought back are zeros.
            if (n < stop - at)
                std::memset(out + (at - Pos) + n, 0, static_cast<size_t>(stop - at - n));
            at = stop;
            continue;
        }
        const int64_t stop =
            held != c.Blocks.end() ? std::min(end, c.Layout.StartOf(held->first)) : end;
        // Only positions below c.Kept still take their bytes from the file. With Kept at 10000, a
        // gap from 9000 to 12000 gives 1000 bytes read from the file and 2000 zeros, whatever the
        // file holds there.
        const int64_t fromFile = std::clamp<int64_t>(c.Kept - at, 0, stop - at);
        if (fromFile > 0) ReadRaw(out + (at - Pos), fromFile, at, ErrorCode);
        if (fromFile < stop - at)
            std::memset(out + (at - Pos) + fromFile, 0, static_cast<size_t>(stop - at - fromFile));
        at = stop;
    }
}

int64_t TQVLDatabaseFile::GetCommittedSize() {
    return FCommitted != nullptr ? FCommitted->Size : GetRawSize();
}

// Syncs what has already been written to the file; changes that are only in FStep or FCommitted
// are not pushed out here. Sync returns the error number itself, so errno is not consulted.
void TQVLDatabaseFile::FlushFileBuffers() {
    CheckOpened("FlushFileBuffers");
    const int err = FIO->Sync(FHandle, frDatabase);
    if (err != 0)
        throw EQVLException(30379, msg::DBFileCannotFlush, {FFileName, err, ErrorText(err)});
}

// From here on ReadBuffer, WriteBuffer, GetSize and SetSize work on the step buffer, until FStep
// is reset. The raw methods keep acting on the file.
void TQVLDatabaseFile::BeginStepBuffer(const TQVLBlockLayout& Layout) {
    CheckOpened("BeginStepBuffer");
    FStep = std::make_unique<TQVLWriteStepBuffer>(*this, Layout, FSpareBlocks);
}

// The size as the current step sees it. GetCommittedSize leaves the step out, and GetRawSize asks
// the operating system for the size of the file itself, so the three can differ.
int64_t TQVLDatabaseFile::GetSize() {
    CheckOpened("GetSize");
    return FStep ? FStep->GetSize() : GetCommittedSize();
}

int64_t TQVLDatabaseFile::GetRawSize() {
    CheckOpened("GetSize");
    const int64_t size = FileGetSize(FHandle);
    if (size < 0) {
        const int err = errno;
        throw EQVLException(30371, msg::DBFileCannotGetSize, {FFileName, err, ErrorText(err)});
    }
    return size;
}

void TQVLDatabaseFile::SetSize(int64_t Value) {
    CheckOpened("SetSize");
    if (!FStep) {
        SetRawSize(Value);
        return;
    }
    if (Value < 0) Seek(Value, 30372);
    FStep->SetSize(Value);
}

void TQVLDatabaseFile::SetRawSize(int64_t Value) {
    CheckOpened("SetSize");
    Lock();
    Seek(Value, 30372);
    // Bytes past the new end are gone (zeros, should the file grow again).
    ForgetFileBlocks(Value, INT64_MAX);
    const int err = FIO->Truncate(FHandle, frDatabase, Value);
    if (err != 0)
        throw EQVLException(30370, msg::DBFileCannotTruncate,
                            {FFileName, Value, err, ErrorText(err)});
    Unlock();
}

int64_t TQVLDatabaseFile::GetPosition() {
    CheckOpened("GetPosition");
    const int64_t pos = FileSeek(FHandle, 0, 1);
    if (pos < 0) {
        const int err = errno;
        throw EQVLException(30373, msg::DBFileCannotGetPosition, {FFileName, err, ErrorText(err)});
    }
    return pos;
}

void TQVLDatabaseFile::SetPosition(int64_t Value) {
    CheckOpened("SetPosition");
    Seek(Value, 30372);
}

// With the file open exclusively there is nobody to lock out, so the call reports success and
// records nothing. IsRegionLocked accordingly returns false in that mode, even for a range just
// locked here.
bool TQVLDatabaseFile::LockByte(int64_t Offset, int64_t Count, bool Exclusive) {
    (void)Exclusive; // every lock is exclusive
    CheckOpened("LockByte");
    if (FShareMode == smExclusive) return true;
    return FLocks.Lock(FHandle, Offset, Count);
}

bool TQVLDatabaseFile::UnlockByte(int64_t Offset, int64_t Count, bool Exclusive) {
    (void)Exclusive;
    CheckOpened("UnlockByte");
    if (FShareMode == smExclusive) return true;
    return FLocks.Unlock(FHandle, Offset, Count);
}

bool TQVLDatabaseFile::IsByteLocked(int64_t Offset) {
    return IsRegionLocked(Offset, 1);
}

bool TQVLDatabaseFile::IsRegionLocked(int64_t Offset, int64_t Count) {
    CheckOpened("IsRegionLocked");
    if (FShareMode == smExclusive) return false;
    return FLocks.IsRegionLocked(FHandle, Offset, Count);
}

// Accepts a header when the four signature bytes match and the little-endian double after them
// lies between MinDBVersion and MaxDBVersion, both included; a NaN fails the comparisons. At least
// one byte must follow the header, so one ending exactly at the end of the file is refused. That
// test also keeps the read within the file.
bool TQVLDatabaseFile::IsDBHeaderValid(int64_t Offset) {
    CheckOpened("IsDBHeaderValid");
    if (Offset < 0 || Offset >= GetSize() - DBHeaderSize) return false;
    uint8_t header[DBHeaderSize];
    ReadBuffer(header, DBHeaderSize, Offset, 11295);
    if (std::memcmp(header, DatabaseSignature.data(), 4) != 0) return false;
    const double version = LoadLE<double>(header + 4);
    return version >= MinDBVersion && version <= MaxDBVersion;
}

// Returns the distance from StartOffset, not a file position, or -1 when nothing is found. For
// DatabaseSignature a match counts only if a valid header stands there, so the same four bytes
// occurring by chance, say in an executable in front of the database, are passed over.
int64_t TQVLDatabaseFile::GetOffsetToSignature(const TQVLSignature& sgn, int64_t StartOffset) {
    CheckOpened("GetOffsetToSignature");
    const bool isDatabase = sgn == DatabaseSignature;
    if (isDatabase && IsDBHeaderValid(StartOffset)) return 0;
    const int64_t size = GetSize();
    if (StartOffset < 0 || StartOffset >= size) return -1;
    // The last 3 bytes of each block are kept in front of the next one, so that a signature
    // spanning two blocks is found.
    std::vector<uint8_t> buffer(SignatureBlockSize + 3);
    size_t kept = 0;
    int64_t blockPos = StartOffset; // file position of buffer[kept]
    while (blockPos < size) {
        const int64_t count = std::min<int64_t>(SignatureBlockSize, size - blockPos);
        ReadBuffer(buffer.data() + kept, count, blockPos, 11293);
        const size_t avail = kept + static_cast<size_t>(count);
        // With a start at 0, the second pass has blockPos 4096 and kept 3, so base is 4093. A
        // match at i = 1 is then at 4094, a signature lying across the two blocks.
        const int64_t base = blockPos - static_cast<int64_t>(kept); // file position of buffer[0]
        // Adding to i avoids computing avail - 4, which is unsigned and would wrap round when
        // fewer than four bytes are available.
        for (size_t i = 0; i + 4 <= avail; ++i) {
            if (std::memcmp(buffer.data() + i, sgn.data(), 4) != 0) continue;
            const int64_t at = base + static_cast<int64_t>(i);
            if (!isDatabase || IsDBHeaderValid(at)) return at - StartOffset;
        }
        // Three bytes are too few to hold a whole signature, so no match is tested twice. After a
        // very short block the source and target of the move can overlap, hence memmove.
        kept = std::min<size_t>(3, avail);
        std::memmove(buffer.data(), buffer.data() + avail - kept, kept);
        blockPos += count;
    }
    return -1;
}

} // namespace qvl
