// The backup file: a fixed 306-byte header, an extension block, then the database file through
// the compress-then-encrypt stream envelope (codec/envelopes.h). Little-endian throughout:
//
//   0    4    "QVLB"
//   4    4    block size (Int32)
//   8    1    compression algorithm (0 none, 1 zlib, 2 bzip2, 3 PPM)
//   9    1    compression mode
//   10   268  crypto header (algorithm at 270, mode at 271, ask-password flag at 272)
//   278  8    date (TDateTime)                    -+
//   286  8    database file size (Int64)           | encrypted as one buffer when the crypto
//   294  4    table count (Int32)                  | algorithm is not 0
//   298  4    description size (Int32, 2 x chars)  |
//   302  4    extension size (Int32)              -+
//   306  ext  description (Int32 byte length, UTF-16LE), then the table names (Int32 count, then
//             each as a wide string); encrypted as one buffer when encrypted
//   then      the body
//
// Every field is checked before anything is allocated from it (CheckBackupHeaderClear,
// CheckBackupHeaderBody). The files a backup and a restore write go through the replaceable
// file layer (engines/file/file_io.h), so that tests can fail each write, sync and rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/crypto_buffer.h"
#include "core/qvl_stream.h"
#include "core/shared_types.h"
#include "engines/file/file_io.h"
#include "platform/text.h"

namespace qvl {

inline constexpr char BackupSignature[4] = {'Q', 'V', 'L', 'B'};
inline constexpr int32_t BackupHeaderSize = 306;
inline constexpr int32_t BackupEncryptedPartOffset = 278;
inline constexpr int32_t BackupEncryptedPartSize = 28;
// The largest block size a backup header may state: every block is held in memory whole.
inline constexpr int32_t MaxBackupBlockSize = 64 * 1024 * 1024;

#pragma pack(push, 1)
struct TQVLBackupHeader {
    char Signature[4];
    int32_t BlockSize;
    uint8_t CompressionAlgorithm;
    uint8_t CompressionMode;
    TQVLCryptoHeader CryptoHeader;
    double Date;
    int64_t DatabaseSize;
    int32_t TableCount;
    int32_t DescriptionSize;
    int32_t ExtensionSize;
};
#pragma pack(pop)
static_assert(sizeof(TQVLBackupHeader) == BackupHeaderSize);
static_assert(offsetof(TQVLBackupHeader, Date) == BackupEncryptedPartOffset);

// What GetBackupInfo reports.
struct TQVLBackupInfo {
    double Date = 0;
    int64_t FileSize = 0;
    WideString Description;
    bool Encrypted = false;
    bool EncryptedByPassword = false;
    int32_t TableCount = 0;
};

// The fields readable without the key: the block size (1 .. MaxBackupBlockSize), the
// compression algorithm (0..3), the crypto algorithm and mode (within the cipher tables).
// Raises 50700 naming the field.
void CheckBackupHeaderClear(const TQVLBackupHeader& Header);
// The (decrypted) rest, against the backup file's size: a finite date, database size and table
// count not negative, an extension of 0 .. FileSize - 306 bytes, a description size that is even
// and fits the extension. Raises 50700 naming the field.
void CheckBackupHeaderBody(const TQVLBackupHeader& Header, int64_t FileSize);

// A file opened through the installed file layer, read and written at its own position. Writes
// past Limit bytes move nothing (a decoder writing more than a header states stops there).
class TQVLLayerFileStream : public TQVLStream {
public:
    // nullptr with errno set when the open fails.
    static std::unique_ptr<TQVLLayerFileStream> Open(const std::string& FileName,
                                                     TQVLFileRole Role, uint16_t Mode);
    ~TQVLLayerFileStream() override;

    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    void SetLimit(int64_t Limit) noexcept { FLimit = Limit; }
    // 0 or an errno.
    int Sync();
    void Close() noexcept;
    const std::string& FileName() const noexcept { return FFileName; }

private:
    TQVLLayerFileStream(std::shared_ptr<TQVLFileIO> IO, int Handle, TQVLFileRole Role,
                        std::string FileName);

    std::shared_ptr<TQVLFileIO> FIO;
    int FHandle;
    TQVLFileRole FRole;
    std::string FFileName;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FLimit = INT64_MAX;
};

// Both names exist and name one file (the same device and inode).
bool IsSameFile(const std::string& A, const std::string& B);

// A name for a new file beside FileName that no other file has yet.
std::string SiblingTempFileName(const std::string& FileName, const char* Tag);

} // namespace qvl
