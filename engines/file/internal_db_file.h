// An internal file: a byte stream kept inside the database file in a chain of pages of one page
// type. The first page's data area starts with a 10-byte header ("QVSF", the data size as an
// unsigned 32-bit number, the compression algorithm and mode); the data follows it and goes on
// in the data areas of the further pages.
//
// Two kinds: a stream file holds its contents in a memory stream (read whole, written whole,
// compressed through the buffer envelope when asked and larger than CompressionThreshold); a
// direct-access file is never loaded: its bytes are read, written and byte-locked in place. A
// file goes through a page cache (the table's cache) or straight to the page store.
//
// Reading a chain trusts nothing in it: every page must carry the file's page type and object
// id, every page number must be a page of the file, a page met twice ends the walk (11812), and
// the chain must be long enough for the size its header names.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory_stream.h"
#include "core/shared_types.h"
#include "storage/page/page_arrays.h"

namespace qvl {

class TQVLCache;
class TQVLDiskPageManager;
class TQVLPage;

inline constexpr int32_t InternalDBFileHeaderSize = 10;
inline constexpr char InternalDBFileSignature[4] = {'Q', 'V', 'S', 'F'};

// The 10-byte header at the start of the first page's data area.
struct TQVLInternalDBFileHeader {
    uint32_t Size = 0;
    uint8_t CompressionAlgorithm = 0;
    uint8_t CompressionMode = 0;
};

class TQVLInternalDBFile {
public:
    // Cache may be nullptr (pages go straight to the page store); it is not owned.
    TQVLInternalDBFile(TQVLDiskPageManager* PageManager, uint16_t PageTypeID, int32_t ObjectID,
                       bool bDirectAccess, bool bCompressed, TQVLCache* Cache = nullptr);
    ~TQVLInternalDBFile();
    TQVLInternalDBFile(const TQVLInternalDBFile&) = delete;
    TQVLInternalDBFile& operator=(const TQVLInternalDBFile&) = delete;

    // Allocates and chains the pages for FileSize bytes and writes their headers; the file
    // counts as read. The data area of a direct-access file is not written.
    void CreateFile(int32_t FileSize, int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // Remembers the first page (10698 below 3); nothing is read.
    void OpenFile(int32_t StartPageNo);
    // Walks the chain, rebuilds the page list and, for a stream file, loads the contents.
    void ReadFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // Stream files: compresses when due, resizes the chain and writes every page.
    void WriteFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // Shrinks to the start page and writes an empty header; the stream is left as it is.
    void EmptyFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // Gives every page of the file back.
    void DeleteFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State);

    // Data bytes Position .. Position + Count - 1 of a read file, in place.
    void DirectReadBuffer(void* Buffer, int32_t Count, int64_t Position, bool DoNotEncrypt);
    void DirectWriteBuffer(const void* Buffer, int32_t Count, int64_t Position, bool DoNotEncrypt);

    // The file lock (the first byte of the start page), waited for with the wait of the lock
    // bytes; a time-out raises 50044.
    void LockFile(bool Exclusive);
    void UnlockFile(bool Exclusive);
    // One data byte; one attempt each.
    bool LockByte(int64_t ByteNo);
    bool UnlockByte(int64_t ByteNo);
    bool IsByteLocked(int64_t ByteNo);
    // Whether any data byte of the range is locked, by this process or another.
    bool IsRegionLocked(int64_t Position, int64_t Count);

    // The contents of a stream file (nullptr for a direct-access file).
    TQVLMemoryStream* GetDataStream() const noexcept { return FDataStream.get(); }
    int32_t GetStartPageNo() const noexcept { return FStartPageNo; }
    uint32_t GetSize() const noexcept { return FSize; }
    const TQVLPageArray& GetPages() const noexcept { return FPages; }
    bool GetFileRead() const noexcept { return FFileRead; }
    bool GetExclusiveLock() const noexcept { return FExclusiveLock; }
    uint8_t GetCompressionAlgorithm() const noexcept { return FCompressionAlgorithm; }
    uint8_t GetCompressionMode() const noexcept { return FCompressionMode; }
    uint16_t GetPageTypeID() const noexcept { return FPageTypeID; }

private:
    // Sizes the chain for Size data bytes: allocates the missing pages at the end of the list or
    // gives the surplus ones back. The list is restored when this fails.
    void SetPageCount(int64_t Size, int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // The page header (and on the first page the file header) in Buffer.
    void WritePageHeader(uint8_t* Buffer, bool First, int32_t NextPageNo) const;
    // Whether the page in Buffer already holds what WritePages would write there: the header,
    // Count bytes of Data and a clear rest of its Room data bytes.
    bool PageHolds(const uint8_t* Buffer, bool First, int32_t NextPageNo, const uint8_t* Data,
                   int32_t Count, int32_t Room) const;
    // The page object used without a cache, made on first use.
    TQVLPage& OwnPage();
    // Writes the list's pages: headers, and for a stream file Data (Size bytes). Compare: a page
    // through the cache that already holds what it would be given is left as it is.
    void WritePages(const uint8_t* Data, int64_t Size, int32_t SessionID, TQVLDBStateType StateType,
                    uint32_t State, bool Compare = false);
    // Replaces the stream's contents by the decompressed ones.
    void DecompressData();
    // Page index and in-page data offset of data byte Position.
    int32_t PageIndexOf(int64_t Position) const noexcept;
    int32_t DataOffsetOf(int64_t Position) const noexcept;
    // The page and in-page byte of data byte ByteNo, for the byte locks; Code when it lies outside
    // the chain (or past the size, when WithinSize).
    struct TBytePlace {
        int32_t PageNo;
        uint16_t Offset;
    };
    TBytePlace PlaceOfByte(int64_t ByteNo, int32_t Code, bool WithinSize) const;
    // Whether PageNo may be a page of this database's chains.
    bool IsFilePage(int32_t PageNo, int32_t TotalPageCount) const;
    // Checks a direct range; Codes are the first-page, last-page and size codes.
    void CheckRange(int64_t Position, int64_t Count, const int32_t (&Codes)[3]) const;

    TQVLDiskPageManager* LPageManager;
    TQVLCache* LCache;
    std::unique_ptr<TQVLMemoryStream> FDataStream;
    int32_t FStartPageNo = -1;
    uint16_t FPageTypeID;
    int32_t FObjectID;
    bool FDirectAccess;
    bool FCompressed;
    std::unique_ptr<TQVLPage> FPage;
    bool FExclusiveLock = false;
    TQVLPageArray FPages;
    uint32_t FSize = 0;
    int64_t FTotalSize = InternalDBFileHeaderSize;
    uint8_t FCompressionAlgorithm = 0;
    uint8_t FCompressionMode = 0;
    bool FFileRead = false;
    // The bytes the last write through the cache gave the pages (when at most WrittenKeepLimit):
    // a write of the same bytes compares the pages before it takes them.
    static constexpr int64_t WrittenKeepLimit = 16384;
    std::vector<uint8_t> FWritten;
};

// Header fields from the first 10 data bytes; False when the signature is not "QVSF".
bool LoadInternalDBFileHeader(const uint8_t* Buffer, TQVLInternalDBFileHeader& Header) noexcept;

} // namespace qvl
