#include "engines/file/file_io.h"

#include <cerrno>
#include <unistd.h>

#include "core/hook_slot.h"

namespace qvl {

namespace {

// Moves Count bytes at Pos with Op (pread or pwrite), going on after a short transfer or a
// signal. Returns the bytes moved, or -1 when the first call fails.
template <typename TBuffer, typename TOp>
int64_t TransferAll(int Handle, TBuffer* Buffer, int64_t Count, int64_t Pos, TOp Op) {
    int64_t done = 0;
    while (done < Count) {
        const ssize_t n = Op(Handle, Buffer + done, static_cast<size_t>(Count - done),
                             static_cast<off_t>(Pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

} // namespace

int64_t TQVLFileIO::Read(int Handle, TQVLFileRole Role, void* Buffer, int64_t Count, int64_t Pos) {
    (void)Role;
    return TransferAll(Handle, static_cast<char*>(Buffer), Count, Pos, ::pread);
}

int64_t TQVLFileIO::Write(int Handle, TQVLFileRole Role, const void* Buffer, int64_t Count,
                          int64_t Pos) {
    (void)Role;
    return TransferAll(Handle, static_cast<const char*>(Buffer), Count, Pos, ::pwrite);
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
        r = ::ftruncate(Handle, static_cast<off_t>(Size));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

namespace {

TQVLHookSlot<std::shared_ptr<TQVLFileIO>>& FileIOSlot() {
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
    return io ? io : PlainFileIO();
}

std::shared_ptr<TQVLFileIO> SetFileIO(std::shared_ptr<TQVLFileIO> IO) {
    std::shared_ptr<TQVLFileIO> old = FileIOSlot().Swap(std::move(IO));
    return old ? old : PlainFileIO();
}

} // namespace qvl
