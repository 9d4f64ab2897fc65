// POSIX files with the host library's open modes and emulated share modes.
//
// Share modes are kept with open-file-description byte locks on reserved offsets far above any
// data: every open holds a shared lock on the byte of each access it has (read, write) and of
// each access it denies to others. An open conflicts when another open denies an access it
// wants, or has an access it wants to deny; it then fails as a sharing violation would.
#pragma once

#include <cstdint>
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
// with fmCreate creates it, replacing an existing one, for reading and writing, sharing both.
// Returns the handle, or -1 (errno set) on failure, a sharing conflict included.
int FileOpenShared(const std::string& FileName, uint16_t Mode);
// Reads / writes Count bytes, looping over short counts and interrupted calls; returns the
// count moved (less at the end of the file or after an error), or -1 when nothing moved
// because of an error.
int64_t FileRead(int Handle, void* Buffer, int64_t Count);
int64_t FileWrite(int Handle, const void* Buffer, int64_t Count);
// The new position, or -1.
int64_t FileSeek(int Handle, int64_t Offset, int Origin);
// Sets the end of the file; raises EOSError on failure.
void FileSetEnd(int Handle, int64_t Size);
int64_t FileGetSize(int Handle);
void FileClose(int Handle);
// True when the name names an existing file (links followed).
bool FileExists(const std::string& FileName);

} // namespace qvl
