/*
 * Gives one operating-system file the stream interface through a single handle. Both constructors
 * pass the name to Open in the UTF-8 form the system takes, and Open raises on failure, so a
 * constructed stream holds a handle for its destructor to close. Transfers and seeks share that
 * handle's position, which SetSize and ZeroFill also move.
 */
#include "core/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/text.h"

namespace qvl {

TQVLFileStream::TQVLFileStream(const std::string& FileName, uint16_t Mode)
    : FFileName(FileName), FMode(Mode) {
    Open(AnsiToOSFileName(FileName), FileName);
}

TQVLFileStream::TQVLFileStream(const std::u16string& FileName, uint16_t Mode)
    : FUnicodeFileName(FileName), FMode(Mode) {
    const std::string osName = WideToUtf8(FileName);
    Open(osName, osName);
}

void TQVLFileStream::Open(const std::string& OsName, const std::string& ShownName) {
    FHandle = OsName.empty() ? -1 : FileOpenShared(OsName, FMode);
    if (FHandle < 0) {
        if (FMode == fmCreate) throw EQVLException(10104, msg::CannotCreateFile, {ShownName});
        throw EQVLException(10105, msg::CannotOpenFile, {ShownName, static_cast<int32_t>(FMode)});
    }
}

TQVLFileStream::~TQVLFileStream() {
    if (FHandle >= 0) FileClose(FHandle);
}

int64_t TQVLFileStream::GetSize() {
    const int64_t size = FileGetSize(FHandle);
    return size < 0 ? TQVLStream::GetSize() : size;
}

void TQVLFileStream::SetSize(int64_t NewSize) {
    // Seeking to the new end moves the position, so it is saved first: from 500, a new size of 200
    // leaves it at 200; from 100 it returns to 100.
    const int64_t pos = Seek(0, soCurrent);
    Seek(NewSize, soBeginning);
    FileSetEnd(FHandle, NewSize);
    Seek(pos > NewSize ? NewSize : pos, soBeginning);
}

int32_t TQVLFileStream::Read(void* Buffer, int32_t Count) {
    // The low four bits of the mode are the access, 1 being write-only; fmCreate is compared as a
    // whole word, since a created file may be both read and written.
    if (Count <= 0 || (FMode != fmCreate && (FMode & 0x0F) == 1)) return 0;
    const int64_t n = FileRead(FHandle, Buffer, Count);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t TQVLFileStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0 || (FMode != fmCreate && (FMode & 0x0F) == 0)) return 0;
    const int64_t n = FileWrite(FHandle, Buffer, Count);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int64_t TQVLFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return FileSeek(FHandle, Offset, static_cast<int>(Origin));
}

void TQVLFileStream::ZeroFill() {
    static const uint8_t zeros[4096] = {};
    const int64_t size = GetSize();
    Seek(0, soBeginning);
    int64_t done = 0;
    while (done < size) {
        // A size of 10000 goes out as 4096, 4096 and 1808 bytes; a short write ends the loop.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(sizeof zeros, size - done));
        if (Write(zeros, n) != n) break;
        done += n;
    }
    Seek(size, soBeginning);
}

} // namespace qvl
