// POSIX files with the host library's open modes and emulated share modes.
//
// Share modes are kept with open-file-description byte locks on reserved offsets far above any
// data: every open holds a shared lock on the byte of each access it has (read, write) and of
// each access it denies to others. An open conflicts when another open denies an access it
// wants, or has an access it wants to deny; it then fails as a sharing violation would.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace qvl {

// The host library's file-mode word.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

// First of the reserved byte offsets that carry the share-mode locks.
inline constexpr int64_t ShareLockBase = int64_t(0x7FFFFFFF) << 32;

// An operating-system call failed.
class EOSError : public Exception {
public:
    EOSError(std::string message, int code) : Exception(std::move(message)), FErrorCode(code) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// Every function here takes the name the operating system sees: UTF-8. An ANSI name (ISO-8859-1
// bytes) goes through AnsiToOSFileName first, so that it names the same file as the wide name of
// the same text.
std::string AnsiToOSFileName(std::string_view AnsiName);

// Opens an existing file (Mode: access in the low nibble, share bits 0x10 / 0x20 / 0x40), or
// with fmCreate creates it, replacing an existing one, for reading and writing, sharing both
// (fmCreate | fmShareExclusive: sharing nothing).
// Returns the handle, or -1 (errno set) on failure, a sharing conflict included.
int FileOpenShared(const std::string& FileName, uint16_t Mode);
// Reads / writes Count bytes, looping over short counts and interrupted calls; returns the
// count moved (less at the end of the file or after an error), or -1 when nothing moved
// because of an error.
int64_t FileRead(int Handle, void* Buffer, int64_t Count);
int64_t FileWrite(int Handle, const void* Buffer, int64_t Count);
// The same at position Pos, leaving the handle's own position alone.
int64_t FileReadAt(int Handle, void* Buffer, int64_t Count, int64_t Pos);
int64_t FileWriteAt(int Handle, const void* Buffer, int64_t Count, int64_t Pos);
// The new position, or -1.
int64_t FileSeek(int Handle, int64_t Offset, int Origin);
// Sets the end of the file; raises EOSError on failure.
void FileSetEnd(int Handle, int64_t Size);
int64_t FileGetSize(int Handle);
void FileClose(int Handle);
// True when the name names an existing file (links followed).
bool FileExists(const std::string& FileName);

// The confined folder: while one is set (an absolute, canonical path), every open of
// FileOpenShared and every FileUnlink of a name that lies beneath it (lexically, after "." and
// ".." are taken out) is resolved from the folder's own descriptor, with no symbolic link
// followed and no step leaving the folder, so a check of the name and its open are one step: a
// link put in the folder between the two cannot redirect it (the open fails with ELOOP or EXDEV
// instead). Names elsewhere are opened as given. Returns the folder it replaces ("" for none).
std::string SetConfinedFolder(std::string Folder);
// Opens Relative (no leading "/") beneath the folder DirFd with Flags (O_CLOEXEC added) and
// Mode: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else (or
// with UseOpenat2 false) a walk of O_NOFOLLOW opens, one folder at a time, that refuses "..".
// The descriptor, or -1 with errno set.
int OpenBeneath(int DirFd, const std::string& Relative, int Flags, unsigned Mode,
                bool UseOpenat2 = true);
// Removes the file FileName (a symbolic link itself, never its target); 0 or errno. Beneath the
// confined folder, from its parent folder reached as OpenBeneath reaches it.
int FileUnlink(const std::string& FileName);

// The byte-range locks one file object holds through its descriptor. Locks are exclusive
// open-file-description locks (F_OFD_SETLK, F_WRLCK), taken without waiting; they go with the
// descriptor, so a process that ends, or closes the file, gives them up, and a child process
// never inherits them (every descriptor is opened close-on-exec). The table of held ranges adds
// what the operating system does not give within one descriptor: a byte this object holds cannot
// be locked again, and only a range it holds can be unlocked. Test, lock and record happen under
// one mutex, so that threads sharing the object never both win a byte.
//
// A descriptor opened only for reading cannot take a write lock: it takes a read lock instead,
// which still excludes every writer's lock and shows in their probes; two such read-only
// descriptors do not exclude each other (neither of them writes).
class TFileByteLocks {
public:
    TFileByteLocks() = default;
    TFileByteLocks(const TFileByteLocks&) = delete;
    TFileByteLocks& operator=(const TFileByteLocks&) = delete;

    // Tries once to lock Count bytes from Offset; false when any of them is held by this object
    // or by another open of the file, or when the range is empty, negative or overflows.
    bool Lock(int Handle, int64_t Offset, int64_t Count);
    // Releases a range taken by Lock with exactly this Offset and Count; false when this object
    // does not hold it.
    bool Unlock(int Handle, int64_t Offset, int64_t Count);
    // True when any of Count bytes from Offset is held by this object or by another open. Takes
    // no lock, so a probe never makes another process's attempt fail.
    bool IsRegionLocked(int Handle, int64_t Offset, int64_t Count);
    // Forgets every range and the descriptor's access mode; called when the descriptor is
    // closed, which releases them all.
    void Clear();
    // Number of ranges held (for tests).
    size_t HeldCount();

private:
    // True when a held range overlaps [Offset, Offset + Count). Caller holds FMutex.
    bool HeldHere(int64_t Offset, int64_t Count) const;

    // The lock kind Handle takes (see LockType). Caller holds FMutex.
    short LockType(int Handle);

    std::mutex FMutex;
    std::map<int64_t, int64_t> FHeld; // start -> count; disjoint ranges
    // The descriptor whose access mode was last asked, and the lock kind it takes: the mode of
    // an open descriptor never changes, so the kernel is asked once per descriptor.
    int FTypeHandle = -1;
    short FType = 0;
};

} // namespace qvl
