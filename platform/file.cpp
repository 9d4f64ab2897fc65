/*
 * Wraps the Linux file calls: opening with share modes, whole-buffer reads and writes, seek and
 * size, and byte-range locks. Opens and unlinks pass through WithConfinement, which resolves a
 * name inside the confined folder from a handle of that folder and leaves other names to the plain
 * call. FileOpenShared then marks what an open does and denies by shared locks on fixed bytes and
 * checks them against other opens. TFileByteLocks adds range locks and keeps its own record of
 * them under a mutex.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "platform/text.h"

namespace qvl {

namespace {

// Offsets of the share-mode lock bytes.
constexpr int64_t HasReadByte = ShareLockBase + 0;
constexpr int64_t HasWriteByte = ShareLockBase + 1;
constexpr int64_t DenyReadByte = ShareLockBase + 2;
constexpr int64_t DenyWriteByte = ShareLockBase + 3;

bool SetSharedLock(int fd, int64_t offset) {
    // Zeroed because the F_OFD commands require l_pid to be 0. These locks belong to the open file
    // description, so two opens conflict even within one process.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open file description holds a lock on the byte.
bool HeldByOther(int fd, int64_t offset) {
    struct flock fl {};
    // Probes with a write lock since only that conflicts with the shared locks set above; a read
    // lock would find the byte free.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// Takes this open's share locks and checks them against every other open of the file.
bool ApplyShareMode(int fd, bool wantRead, bool wantWrite, bool denyRead, bool denyWrite,
                    bool canReadLock) {
    // Own locks go first, checks after: two racing opens that both lock cannot miss each other,
    // though both may be refused. A descriptor open only for writing cannot take read locks and
    // goes straight to the checks.
    if (canReadLock) {
        if (wantRead && !SetSharedLock(fd, HasReadByte)) return false;
        if (wantWrite && !SetSharedLock(fd, HasWriteByte)) return false;
        if (denyRead && !SetSharedLock(fd, DenyReadByte)) return false;
        if (denyWrite && !SetSharedLock(fd, DenyWriteByte)) return false;
    }
    // Reading with writes denied, for example, locks bytes 0 and 3 and is refused when another
    // open holds byte 2 or byte 1.
    if (wantRead && HeldByOther(fd, DenyReadByte)) return false;
    if (wantWrite && HeldByOther(fd, DenyWriteByte)) return false;
    if (denyRead && HeldByOther(fd, HasReadByte)) return false;
    if (denyWrite && HeldByOther(fd, HasWriteByte)) return false;
    return true;
}

std::mutex& ConfinedLock() {
    static std::mutex lock;
    return lock;
}

// Returns the shared string itself, so callers hold ConfinedLock while they use it.
std::string& ConfinedFolder() {
    static std::string folder;
    return folder;
}

// The part of Name below the confined folder, when one is set and Name lies beneath it.
bool BeneathConfined(const std::string& Name, std::string& Folder, std::string& Relative) {
    {
        std::lock_guard<std::mutex> guard(ConfinedLock());
        Folder = ConfinedFolder();
    }
    if (Folder.empty() || Name.empty()) return false;
    std::error_code error;
    // Resolves "." and ".." by text alone: with the folder "/data/db", the name "/data/db/../x"
    // becomes "/data/x" and is not beneath it.
    const std::filesystem::path full =
        std::filesystem::absolute(std::filesystem::path(Name), error).lexically_normal();
    if (error) return false;
    const std::string text = full.string();
    // The closing slash keeps "/data/db2" from matching the folder "/data/db".
    const std::string prefix = Folder.back() == '/' ? Folder : Folder + "/";
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
    Relative = text.substr(prefix.size());
    return true;
}

// Runs Open(DirFd, Relative) beneath the confined folder when Name lies there, else Plain().
template <class TOpen, class TPlain>
int WithConfinement(const std::string& Name, TOpen&& Open, TPlain&& Plain) {
    std::string folder, relative;
    if (!BeneathConfined(Name, folder, relative)) return Plain();
    int dir;
    do {
        // O_PATH gives a handle that only serves to resolve names, without needing read permission
        // on the folder.
        dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return -1;
    const int result = Open(dir, relative);
    // close may change errno, which callers read after this returns.
    const int error = errno;
    ::close(dir);
    errno = error;
    return result;
}

int OpenNoIntr(const char* name, int flags, mode_t perm) {
    return WithConfinement(
        name, [&](int Dir, const std::string& Relative) {
            return OpenBeneath(Dir, Relative, flags, perm);
        },
        [&] {
            int fd;
            do {
                fd = ::open(name, flags | O_CLOEXEC, perm);
            } while (fd < 0 && errno == EINTR);
            return fd;
        });
}

int OpenAtNoIntr(int DirFd, const char* Name, int Flags, mode_t Mode) {
    int fd;
    do {
        fd = ::openat(DirFd, Name, Flags | O_CLOEXEC, Mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The walk without openat2: each folder opened with O_NOFOLLOW from the one before.
int OpenBeneathByWalk(int DirFd, const std::string& Relative, int Flags, mode_t Mode) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= Relative.size()) {
        const size_t slash = Relative.find('/', at);
        const size_t end = slash == std::string::npos ? Relative.size() : slash;
        const std::string part = Relative.substr(at, end - at);
        // Refuses each "..", even one that would stay inside as in "a/../b", with the code openat2
        // gives for leaving the folder.
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.empty() || (!Relative.empty() && Relative[0] == '/')) {
        errno = EXDEV;
        return -1;
    }
    int current = DirFd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next =
            OpenAtNoIntr(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        const int error = errno;
        // Closes the handle of the previous step but never DirFd, which belongs to the caller.
        if (current != DirFd) ::close(current);
        if (next < 0) {
            // A symlink opened with these flags fails with ENOTDIR, while openat2 reports ELOOP;
            // the change gives callers one code for it. A plain file in the middle of the path
            // gets ELOOP here as well.
            errno = error == ENOTDIR ? ELOOP : error;
            return -1;
        }
        current = next;
    }
    const int fd = OpenAtNoIntr(current, parts.back().c_str(), Flags | O_NOFOLLOW, Mode);
    const int error = errno;
    if (current != DirFd) ::close(current);
    errno = error;
    return fd;
}

} // namespace

int OpenBeneath(int DirFd, const std::string& Relative, int Flags, unsigned Mode,
                bool UseOpenat2) {
    // openat ignores DirFd for an absolute name, so such a name is refused before either way is
    // tried.
    if (Relative.empty() || Relative[0] == '/') {
        errno = EXDEV;
        return -1;
    }
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    if (UseOpenat2) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(Flags | O_CLOEXEC);
        // openat2 fails with EINVAL on a nonzero mode that the flags have no use for, where openat
        // ignores it.
        how.mode = (Flags & (O_CREAT | O_TMPFILE)) != 0 ? Mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        // EAGAIN: a rename raced the resolution; a few tries, then the walk decides.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const long fd = ::syscall(SYS_openat2, DirFd, Relative.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;
            // Other errors, such as ENOENT, are the answer itself and are not tried again by the
            // walk.
            if (errno != ENOSYS && errno != EPERM) return -1;
            break; // no openat2 here (or a filter refuses it): the walk
        }
    }
#else
    (void)UseOpenat2;
#endif
    return OpenBeneathByWalk(DirFd, Relative, Flags, static_cast<mode_t>(Mode));
}

// Returns the former folder, so a caller can restore it. An empty folder turns confinement off.
// The text is stored as given but compared with absolute, normalized names, so it has to be in
// that form to match.
std::string SetConfinedFolder(std::string Folder) {
    std::lock_guard<std::mutex> guard(ConfinedLock());
    std::swap(ConfinedFolder(), Folder);
    return Folder;
}

int FileUnlink(const std::string& FileName) {
    const int result = WithConfinement(
        FileName,
        [&](int Dir, const std::string& Relative) {
            // unlinkat does not follow a symlink as the last name but would follow one in the
            // folders before it. So for "a/b/c" the folder "a/b" is opened beneath Dir first, and
            // only "c" is given to unlinkat.
            const size_t slash = Relative.find_last_of('/');
            int parent = Dir;
            if (slash != std::string::npos) {
                parent = OpenBeneath(Dir, Relative.substr(0, slash), O_PATH | O_DIRECTORY, 0);
                if (parent < 0) return -1;
            }
            const std::string name =
                slash == std::string::npos ? Relative : Relative.substr(slash + 1);
            const int r = name.empty() || name == "." || name == ".."
                              ? (errno = EXDEV, -1)
                              : ::unlinkat(parent, name.c_str(), 0);
            const int error = errno;
            if (parent != Dir) ::close(parent);
            errno = error;
            return r;
        },
        [&] { return ::unlink(FileName.c_str()); });
    return result == 0 ? 0 : errno;
}

int FileOpenShared(const std::string& FileName, uint16_t Mode) {
    bool wantRead, wantWrite, denyRead, denyWrite;
    const bool create = (Mode & 0xFF00) == fmCreate;
    if (create) {
        wantRead = wantWrite = true;
        denyRead = (Mode & fmShareExclusive) != 0;
        denyWrite = denyRead || (Mode & fmShareDenyWrite) != 0;
    } else {
        const int access = Mode & 0x0F;
        if (access > 2) {
            errno = EINVAL;
            return -1;
        }
        wantRead = access != 1;
        wantWrite = access != 0;
        denyRead = (Mode & fmShareExclusive) != 0;
        denyWrite = denyRead || (Mode & fmShareDenyWrite) != 0;
    }
    // A write-only open is made read-write underneath when possible, so that it can hold its
    // shared lock bytes; the stream above it still only writes.
    int fd;
    bool canReadLock = true;
    if (create) {
        // No O_TRUNC: it would empty a file that another open has denied before the share check
        // could refuse.
        fd = OpenNoIntr(FileName.c_str(), O_RDWR | O_CREAT, 0666);
    } else if (wantWrite && !wantRead) {
        fd = OpenNoIntr(FileName.c_str(), O_RDWR, 0);
        // EACCES can mean that the file may be written but not read. Other errors stand.
        if (fd < 0 && errno == EACCES) {
            fd = OpenNoIntr(FileName.c_str(), O_WRONLY, 0);
            canReadLock = false;
        }
    } else {
        fd = OpenNoIntr(FileName.c_str(), wantWrite ? O_RDWR : O_RDONLY, 0);
    }
    if (fd < 0) return -1;
    struct stat st {};
    // Opening a folder for reading succeeds on Linux, so it has to be caught here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    if (!ApplyShareMode(fd, wantRead, wantWrite, denyRead, denyWrite, canReadLock)) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    // Replace the contents only once the share check has passed.
    if (create && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

// Repeats Op (read or write; given the bytes moved so far) until Count bytes have moved, the
// file ends (0) or an error other than an interrupted call; returns the count moved, or -1 when
// an error moved nothing.
template <typename Byte, typename Op>
int64_t TransferAll(int Handle, Byte* Buffer, int64_t Count, Op op) {
    int64_t done = 0;
    while (done < Count) {
        // With 60 of 100 bytes moved, the next call gets Buffer + 60, 40 bytes and done = 60,
        // which the positioned forms add to Pos.
        const ssize_t n = op(Handle, Buffer + done, static_cast<size_t>(Count - done), done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A partial count wins over the error, so callers compare the result with Count rather
            // than test for -1 alone.
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

} // namespace

int64_t FileRead(int Handle, void* Buffer, int64_t Count) {
    return TransferAll(Handle, static_cast<char*>(Buffer), Count,
                       [](int H, char* B, size_t N, int64_t) { return ::read(H, B, N); });
}

int64_t FileWrite(int Handle, const void* Buffer, int64_t Count) {
    return TransferAll(Handle, static_cast<const char*>(Buffer), Count,
                       [](int H, const char* B, size_t N, int64_t) { return ::write(H, B, N); });
}

// Leaves the file position alone, so calls at different places can share one handle.
int64_t FileReadAt(int Handle, void* Buffer, int64_t Count, int64_t Pos) {
    return TransferAll(Handle, static_cast<char*>(Buffer), Count,
                       [Pos](int H, char* B, size_t N, int64_t Done) {
                           return ::pread(H, B, N, static_cast<off_t>(Pos + Done));
                       });
}

int64_t FileWriteAt(int Handle, const void* Buffer, int64_t Count, int64_t Pos) {
    return TransferAll(Handle, static_cast<const char*>(Buffer), Count,
                       [Pos](int H, const char* B, size_t N, int64_t Done) {
                           return ::pwrite(H, B, N, static_cast<off_t>(Pos + Done));
                       });
}

int64_t FileSeek(int Handle, int64_t Offset, int Origin) {
    int whence;
    switch (Origin) {
    case 0:
        whence = SEEK_SET;
        break;
    case 1:
        whence = SEEK_CUR;
        break;
    case 2:
        whence = SEEK_END;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const off_t r = ::lseek(Handle, static_cast<off_t>(Offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void FileSetEnd(int Handle, int64_t Size) {
    int r;
    do {
        r = ::ftruncate(Handle, static_cast<off_t>(Size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        throw EOSError(std::string("System Error.  Code: ") + std::to_string(err) + ".\n" +
                           std::strerror(err),
                       err);
    }
}

int64_t FileGetSize(int Handle) {
    struct stat st {};
    if (fstat(Handle, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void FileClose(int Handle) {
    if (Handle >= 0)
        ::close(Handle); // not retried on EINTR: the handle is gone either way on Linux
}

std::string AnsiToOSFileName(std::string_view AnsiName) {
    return WideToUtf8(AnsiToWide(AnsiName));
}

bool FileExists(const std::string& FileName) {
    struct stat st {};
    // Follows symlinks, and a failure of stat counts as absent whatever its reason, including a
    // folder that may not be searched.
    return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

bool ValidRange(int64_t Offset, int64_t Count) {
    // A Count of 0 would mean "to the end of the file" to fcntl, and the last test keeps Offset +
    // Count from overflowing in HeldHere.
    return Offset >= 0 && Count > 0 && Offset <= INT64_MAX - Count;
}

int SetRangeLock(int Handle, short Type, int64_t Offset, int64_t Count) {
    struct flock fl {};
    fl.l_type = Type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Offset);
    fl.l_len = static_cast<off_t>(Count);
    int r;
    do {
        r = fcntl(Handle, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The lock kind the descriptor can take: a write lock unless it was opened only for reading.
short LockTypeFor(int Handle) {
    // fcntl grants a write lock only on a descriptor open for writing, so a read-only one takes a
    // shared lock.
    const int flags = fcntl(Handle, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
}

} // namespace

// Needs FMutex held. FHeld maps start to length, and Lock keeps its ranges apart, which is why
// checking one neighbour is enough. With 10 bytes held at 100, a query at 105 finds 110 > 105 and
// overlaps; one at 110 does not.
bool TFileByteLocks::HeldHere(int64_t Offset, int64_t Count) const {
    // The first range starting at or after the end cannot overlap; the one before it may.
    auto it = FHeld.lower_bound(Offset + Count);
    if (it == FHeld.begin()) return false;
    --it;
    return it->first + it->second > Offset;
}

short TFileByteLocks::LockType(int Handle) {
    if (Handle != FTypeHandle || FType == 0) {
        FType = LockTypeFor(Handle);
        FTypeHandle = Handle;
    }
    return FType;
}

bool TFileByteLocks::Lock(int Handle, int64_t Offset, int64_t Count) {
    if (!ValidRange(Offset, Count)) return false;
    std::lock_guard guard(FMutex);
    // The kernel would grant such a range again, since locks of one open file description never
    // conflict with each other.
    if (HeldHere(Offset, Count)) return false;
    if (SetRangeLock(Handle, LockType(Handle), Offset, Count) != 0) return false;
    FHeld.emplace(Offset, Count);
    return true;
}

bool TFileByteLocks::Unlock(int Handle, int64_t Offset, int64_t Count) {
    if (!ValidRange(Offset, Count)) return false;
    std::lock_guard guard(FMutex);
    auto it = FHeld.find(Offset);
    // Only a range exactly as locked can be released: after Lock with 100 and 10, Unlock with 100
    // and 5 fails. Freeing a part would leave FHeld and the kernel out of step.
    if (it == FHeld.end() || it->second != Count) return false;
    if (SetRangeLock(Handle, F_UNLCK, Offset, Count) != 0) return false;
    FHeld.erase(it);
    return true;
}

bool TFileByteLocks::IsRegionLocked(int Handle, int64_t Offset, int64_t Count) {
    if (!ValidRange(Offset, Count)) return false;
    std::lock_guard guard(FMutex);
    if (HeldHere(Offset, Count)) return true;
    // Locks of other opens of the file; this descriptor's own never conflict with it.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Offset);
    fl.l_len = static_cast<off_t>(Count);
    if (fcntl(Handle, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// Forgets the records without unlocking in the kernel; those locks go when the open file is
// closed. Also drops the remembered handle, since its number may come back for a different open.
void TFileByteLocks::Clear() {
    std::lock_guard guard(FMutex);
    FHeld.clear();
    FTypeHandle = -1;
    FType = 0;
}

size_t TFileByteLocks::HeldCount() {
    std::lock_guard guard(FMutex);
    return FHeld.size();
}

} // namespace qvl
