/*
 * Carries out file operations as POSIX calls and holds the shared choice of which object performs
 * them. Opens, reads and writes go to the platform helpers, while syncs, truncation and renames
 * call the system directly and return errno as a value. SyncFolderOf works through the installed
 * object, so a derived class also sees the folder being opened and synced.
 */
#include "engines/file/file_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/hook_slot.h"
#include "platform/file.h"

namespace qvl {

int TQVLFileIO::Open(const std::string& FileName, TQVLFileRole Role, uint16_t Mode) {
    (void)Role;
    return FileOpenShared(FileName, Mode);
}

int TQVLFileIO::OpenFolder(const std::string& Folder) {
    int fd;
    do {
        fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int64_t TQVLFileIO::Read(int Handle, TQVLFileRole Role, void* Buffer, int64_t Count, int64_t Pos) {
    (void)Role;
    return FileReadAt(Handle, Buffer, Count, Pos);
}

int64_t TQVLFileIO::Write(int Handle, TQVLFileRole Role, const void* Buffer, int64_t Count,
                          int64_t Pos) {
    (void)Role;
    return FileWriteAt(Handle, Buffer, Count, Pos);
}

int TQVLFileIO::StartWriteBack(int Handle, TQVLFileRole, int64_t Pos, int64_t Count) {
    // A Count of 0 would mean everything from Pos to the end of the file.
    return ::sync_file_range(Handle, Pos, Count, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int TQVLFileIO::Sync(int Handle, TQVLFileRole Role) {
    // A directory needs fsync; for a file the data and its size are what matter.
    int r;
    do {
        r = Role == frDirectory ? ::fsync(Handle) : ::fdatasync(Handle);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

int TQVLFileIO::Truncate(int Handle, TQVLFileRole Role, int64_t Size) {
    (void)Role;
    int r;
    do {
        // Growing the file this way fills the added range with zeros.
        r = ::ftruncate(Handle, static_cast<off_t>(Size));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

int TQVLFileIO::Rename(const std::string& From, const std::string& To, TQVLFileRole Role) {
    (void)Role;
    // Fails with EXDEV across file systems; the new name is durable only once its folder is
    // synced.
    return ::rename(From.c_str(), To.c_str()) == 0 ? 0 : errno;
}

int SyncFolderOf(const std::string& FileName) {
    const size_t slash = FileName.find_last_of('/');
    // "/data/a.db" gives "/data" and "a.db" gives "."; "/a.db" needs its own case because
    // substr(0, 0) would be empty.
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0              ? std::string("/")
                                                         : FileName.substr(0, slash);
    std::shared_ptr<TQVLFileIO> io = GetFileIO();
    const int fd = io->OpenFolder(folder);
    if (fd < 0) return errno;
    // The error is held as a value here, so close cannot overwrite it through errno.
    const int result = io->Sync(fd, frDirectory);
    ::close(fd);
    return result;
}

namespace {

TQVLHookSlot<std::shared_ptr<TQVLFileIO>>& FileIOSlot() {
    // Built on first use, so static initialisers elsewhere can call in safely.
    static TQVLHookSlot<std::shared_ptr<TQVLFileIO>> slot;
    return slot;
}

const std::shared_ptr<TQVLFileIO>& PlainFileIO() {
    static const std::shared_ptr<TQVLFileIO> plain = std::make_shared<TQVLFileIO>();
    return plain;
}

} // namespace

std::shared_ptr<TQVLFileIO> GetFileIO() {
    std::shared_ptr<TQVLFileIO> io = FileIOSlot().Get();
    // An empty slot means the plain implementation, so callers never get null.
    return io ? io : PlainFileIO();
}

std::shared_ptr<TQVLFileIO> SetFileIO(std::shared_ptr<TQVLFileIO> IO) {
    std::shared_ptr<TQVLFileIO> old = FileIOSlot().Swap(std::move(IO));
    // Returns the plain object instead of null, so the result can be passed back to SetFileIO to
    // restore it.
    return old ? old : PlainFileIO();
}

} // namespace qvl
