/*
 * Checks the fields of a backup header and provides a file stream that works through a shared file
 * I/O layer. A bad header field raises 50700 with its name and a value. The stream keeps its own
 * position and cached size, passes the position along with each transfer, and does not write or
 * resize past FLimit. Two helpers tell whether two paths lead to one file and propose a temporary
 * name beside a given file.
 */
#include "dataset/components/backup_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "codec/compression.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/file.h"
#include "platform/format.h"

namespace qvl {

namespace {

[[noreturn]] void BadField(std::string_view Field, int64_t Value) {
    throw EQVLException(50700, msg::BackupHeaderFieldInvalid,
                        {FormatArg(std::string(Field)), FormatArg(Value)});
}

} // namespace

void CheckBackupHeaderClear(const TQVLBackupHeader& Header) {
    if (Header.BlockSize < 1 || Header.BlockSize > MaxBackupBlockSize)
        BadField("block size", Header.BlockSize);
    if (Header.CompressionAlgorithm > 3)
        BadField("compression algorithm", Header.CompressionAlgorithm);
    const TQVLCryptoHeader& crypto = Header.CryptoHeader;
    if (crypto.CryptoAlgorithm > MaxCryptoAlgorithm)
        BadField("crypto algorithm", crypto.CryptoAlgorithm);
    if (crypto.CryptoAlgorithm != 0 && crypto.CryptoMode > MaxCryptoMode)
        BadField("crypto mode", crypto.CryptoMode);
}

void CheckBackupHeaderBody(const TQVLBackupHeader& Header, int64_t FileSize) {
    // A NaN or infinite date has no integer form to report, so the error carries 0.
    if (!std::isfinite(Header.Date)) BadField("date", 0);
    if (Header.DatabaseSize < 0) BadField("database size", Header.DatabaseSize);
    if (Header.TableCount < 0) BadField("table count", Header.TableCount);
    if (Header.ExtensionSize < 0 || Header.ExtensionSize > FileSize - BackupHeaderSize)
        BadField("extension size", Header.ExtensionSize);
    // The description's own length field (4 bytes) comes first in a non-empty extension.
    const int64_t room = Header.ExtensionSize > 0 ? int64_t(Header.ExtensionSize) - 4 : 0;
    // The size must be even and fit after the length field: an extension of 100 bytes leaves room
    // for 96. An extension of 1 to 3 bytes makes room negative, so even an empty description is
    // refused.
    if (Header.DescriptionSize < 0 || Header.DescriptionSize % 2 != 0 ||
        Header.DescriptionSize > room)
        BadField("description size", Header.DescriptionSize);
}

// ---- TQVLLayerFileStream --------------------------------------------------------------------

TQVLLayerFileStream::TQVLLayerFileStream(std::shared_ptr<TQVLFileIO> IO, int Handle,
                                         TQVLFileRole Role, std::string FileName)
    : FIO(std::move(IO)), FHandle(Handle), FRole(Role), FFileName(std::move(FileName)) {
    // The size is read once and then tracked by Write and SetSize, so growth made through another
    // handle goes unnoticed. A failed query counts as 0.
    FSize = FileGetSize(FHandle);
    if (FSize < 0) FSize = 0;
}

std::unique_ptr<TQVLLayerFileStream> TQVLLayerFileStream::Open(const std::string& FileName,
                                                               TQVLFileRole Role, uint16_t Mode) {
    std::shared_ptr<TQVLFileIO> io = GetFileIO();
    const int handle = io->Open(FileName, Role, Mode);
    if (handle < 0) return nullptr;
    return std::unique_ptr<TQVLLayerFileStream>(
        new TQVLLayerFileStream(std::move(io), handle, Role, FileName));
}

TQVLLayerFileStream::~TQVLLayerFileStream() { Close(); }

// Resetting the handle makes a second call harmless, including the destructor's, and turns later
// reads and writes into 0 and Sync into EBADF.
void TQVLLayerFileStream::Close() noexcept {
    if (FHandle >= 0) FileClose(FHandle);
    FHandle = -1;
}

int64_t TQVLLayerFileStream::GetSize() { return FSize; }

void TQVLLayerFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0 || NewSize > FLimit || FHandle < 0)
        throw EQVLException(50702, msg::BackupFileStepFailed,
                            {FormatArg(std::string("size")), FormatArg(FFileName),
                             FormatArg(std::string("out of range"))});
    const int error = FIO->Truncate(FHandle, FRole, NewSize);
    if (error != 0)
        throw EQVLException(50702, msg::BackupFileStepFailed,
                            {FormatArg(std::string("size")), FormatArg(FFileName),
                             FormatArg(std::string(std::strerror(error)))});
    FSize = NewSize;
    if (FPosition > FSize) FPosition = FSize;
}

int32_t TQVLLayerFileStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0 || FHandle < 0) return 0;
    const int64_t moved = FIO->Read(FHandle, FRole, Buffer, Count, FPosition);
    if (moved <= 0) return 0;
    FPosition += moved;
    return static_cast<int32_t>(moved);
}

int32_t TQVLLayerFileStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0 || FHandle < 0) return 0;
    if (FPosition >= FLimit) return 0;
    // Cuts the write at the limit: with FLimit 100 and position 90, a request for 20 bytes moves
    // at most 10, and the caller sees a short count.
    const int64_t allowed = std::min<int64_t>(Count, FLimit - FPosition);
    const int64_t moved = FIO->Write(FHandle, FRole, Buffer, allowed, FPosition);
    if (moved <= 0) return 0;
    FPosition += moved;
    if (FPosition > FSize) FSize = FPosition;
    return static_cast<int32_t>(moved);
}

int64_t TQVLLayerFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = 0;
    if (Origin == soCurrent) base = FPosition;
    if (Origin == soEnd) base = FSize;
    const int64_t target = base + Offset;
    // A target before the start is ignored and the old position returned; one past the end is
    // accepted. With size 100, soEnd and -30 give 70.
    if (target >= 0) FPosition = target;
    return FPosition;
}

int TQVLLayerFileStream::Sync() {
    if (FHandle < 0) return EBADF;
    return FIO->Sync(FHandle, FRole);
}

bool IsSameFile(const std::string& A, const std::string& B) {
    struct stat a {}, b {};
    // stat follows symbolic links, so links to one file match. False also covers a path that
    // cannot be queried, such as a file not yet created.
    if (::stat(A.c_str(), &a) != 0 || ::stat(B.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string SiblingTempFileName(const std::string& FileName, const char* Tag) {
    static std::atomic<uint32_t> next{0};
    std::string name;
    // The counter makes a taken name rare; a few tries are plenty.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The process id separates processes and the atomic counter separates threads and calls;
        // keeping FileName as the prefix puts the temporary file in the same directory.
        name = FileName + "." + Tag + "~" + std::to_string(::getpid()) + "-" +
               std::to_string(++next);
        if (!FileExists(name)) break;
    }
    return name;
}

} // namespace qvl
