// Temporary streams: intermediate data that may outgrow memory (pages of temporary databases,
// BLOB values being edited).
//
// TQVLTempFileStream is a stream over a new "QVL..." file in the temporary folder, read and
// written through a one-block cache. When encryption is in use in the process at its creation,
// every block is stored enciphered with a random key that exists only in memory, so plain data
// of an encrypted database never reaches the disk. The file is deleted when the stream is freed.
//
// TQVLTemporaryStream keeps its contents in memory and moves them into a TQVLTempFileStream
// when its size is set beyond its memory limit.
#pragma once

#include <cstdint>
#include <memory>

#include "core/file_stream.h"
#include "core/memory_stream.h"
#include "core/qvl_stream.h"
#include "core/shared_types.h"
#include "platform/text.h"

namespace qvl {

inline constexpr int32_t TempFileBlockSize = 32768;
inline constexpr int32_t TemporaryStreamMemoryLimit = 1048576;

class TQVLTempFileStream : public TQVLStream {
public:
    // Creates the file; encrypts for the stream's whole life when CryptoInUse is set now. With
    // Source, the new stream receives a copy of Source's whole contents.
    explicit TQVLTempFileStream(TStream* Source = nullptr);
    ~TQVLTempFileStream() override;

    int64_t GetSize() override { return FSize; }
    // Size changes raise the block errors (11697 / 11698) and those of the file.
    void SetSize(int64_t NewSize) override;
    // Never raise: a failure gives a short count.
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    // Origins 0, 1, 2; any other keeps the position. The position is not clipped.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    const WideString& GetFileName() const noexcept { return FFileName; }
    bool GetEncrypted() const noexcept { return FTempBlock != nullptr; }
    const TQVLCryptoInfo& GetCryptoInfo() const noexcept { return FCryptoInfo; }

private:
    void Flush();
    void LoadBlock(int64_t BlockNo);
    void WriteBackBlock(int64_t BlockNo);
    // Makes the cache hold block BlockNo, writing back a pending block it replaces. With
    // Read false the cache takes the block over as empty without reading it.
    void UseBlock(int64_t BlockNo, bool Read);
    void GrowEncrypted(int64_t NewSize);
    // After a size change: forgets cached bytes at or beyond the new end.
    void TrimCache();
    void Close() noexcept;

    std::unique_ptr<TQVLFileStream> FFileStream;
    WideString FFileName;
    uint8_t* FCachedBlock = nullptr;
    int64_t FCachedBlockNo = -1;
    int64_t FCachedBytes = 0;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FWriteCacheBlockNo = -1;
    TQVLCryptoInfo FCryptoInfo;
    uint8_t* FTempBlock = nullptr;
};

class TQVLTemporaryStream : public TQVLStream {
public:
    TQVLTemporaryStream();
    ~TQVLTemporaryStream() override;

    int64_t GetSize() override;
    // Beyond the memory limit while in memory, the contents move to a temporary file.
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    bool GetInMemory() const noexcept { return FInMemory; }
    const WideString& GetFileName() const noexcept { return FFileName; }
    int32_t GetMemoryLimit() const noexcept { return FMemoryLimit; }
    // The file stream once the contents moved (nullptr before).
    TQVLTempFileStream* GetFileStream() const noexcept { return FFileStream.get(); }

private:
    TQVLStream& Inner() const;

    int32_t FMemoryLimit = TemporaryStreamMemoryLimit;
    std::unique_ptr<TQVLMemoryStream> FMemoryStream;
    std::unique_ptr<TQVLTempFileStream> FFileStream;
    WideString FFileName;
    bool FInMemory = true;
};

} // namespace qvl
