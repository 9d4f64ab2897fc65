// A stream over an operating-system file, opened with the host library's file-mode word.
#pragma once

#include <cstdint>
#include <string>

#include "core/qvl_stream.h"
#include "platform/file.h"

namespace qvl {

class TQVLFileStream : public TQVLStream {
public:
    // fmCreate creates (replaces) the file; any other mode opens an existing one with that
    // access and sharing. Raises 10104 (create) or 10105 (open) on failure. A name given as
    // ANSI (ISO-8859-1) reaches the system as the UTF-8 of the same text, as a wide name does.
    TQVLFileStream(const std::string& FileName, uint16_t Mode);
    TQVLFileStream(const std::u16string& FileName, uint16_t Mode);
    ~TQVLFileStream() override;

    int64_t GetSize() override;
    // Sets the end of the file; a position beyond it moves to it. EOSError on failure.
    void SetSize(int64_t NewSize) override;
    // One transfer of Count bytes; 0 on failure, never raises.
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // Writes zero bytes over the whole size; the position ends at the size.
    void ZeroFill();

    int32_t GetHandle() const noexcept { return FHandle; }
    const std::string& GetFileName() const noexcept { return FFileName; }
    const std::u16string& GetUnicodeFileName() const noexcept { return FUnicodeFileName; }
    uint16_t GetMode() const noexcept { return FMode; }

    // Flags and attributes of the wide constructor; kept for owners, not used on this platform.
    uint32_t FAttrFlags = 0;

private:
    void Open(const std::string& OsName, const std::string& ShownName);

    int32_t FHandle = -1;
    std::string FFileName;
    std::u16string FUnicodeFileName;
    uint16_t FMode = 0;
};

} // namespace qvl
