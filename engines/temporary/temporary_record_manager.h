// The record store of a temporary table: records are only appended and read by number. A
// record's id is its number from 0 in insertion order as one 48-bit little-endian number
// (PageNo the low 32 bits, PageItemNo the high 16). Records live in memory blocks of
// FAllocRecordsBy records; once the memory manager refuses a block, every further record goes to
// a "QVL" temporary file, so all memory records come before all file records.
//
// The record-manager block (little-endian): RecordBufferSize Int32, RecordCount Int64,
// RecordsPerPage Int32, PageSize Int32, AllocRecordsBy Int32, then the records in number order.
// Loading checks every number against the manager's record size and the bytes left before any
// block is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "storage/table/record_manager.h"

namespace qvl {

class TQVLTempFileStream;

// Ids of temporary records: numbers below 2^48.
inline constexpr int64_t TemporaryRecordIDLimit = int64_t{1} << 48;
int64_t TemporaryRecordNumber(const TQVLRecordID& RecordID) noexcept;
// The low 48 bits of Number as an id.
TQVLRecordID TemporaryRecordID(int64_t Number) noexcept;

class TQVLTemporaryRecordManager : public TQVLBaseRecordManager {
public:
    // 10124 for a record size of 0 or less. RecordsPerPage 0 becomes 1; AllocRecordsBy below 1
    // becomes 1, and a block never exceeds the largest Int32 of bytes.
    TQVLTemporaryRecordManager(int32_t RecordBufferSize, int32_t RecordsPerPage,
                               int32_t AllocRecordsBy);
    ~TQVLTemporaryRecordManager() override;

    // Counts 0, blocks freed (zero-filled first while CryptoInUse), temporary file deleted.
    void Empty(int32_t SessionID) override;
    // Appends the record; False when it cannot be stored (a count would pass Int32, the id 48
    // bits, or the file cannot take it). Never raises.
    bool AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID, int32_t SessionID) override;
    bool IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) override;
    void GetRecordBuffer(TQVLNavigationInfo& NavigationInfo) override;
    int64_t GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t SessionID) override;
    // Replaces the records by those of the block. A record size other than this manager's
    // (11217), a negative count or one whose records are not all in the stream (11218), a
    // negative RecordsPerPage (11219), a PageSize other than max(RecordsPerPage, 1) x record
    // size (11220), or an AllocRecordsBy below 1 or with blocks past the largest Int32 of bytes
    // (11224) raise before anything is allocated.
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) override;

    // Reads record Number into Buffer; False when it is not stored or cannot be read.
    bool ReadRecord(int64_t Number, uint8_t* Buffer) noexcept;

    int32_t GetCachedRecordCount() const noexcept { return FCachedRecordCount; }
    int32_t GetTempPageRecordCount() const noexcept { return FTempPageRecordCount; }
    int32_t GetAllocRecordsBy() const noexcept { return FAllocRecordsBy; }
    int32_t GetBlockCount() const noexcept { return static_cast<int32_t>(FBufferList.size()); }
    // The spill file (nil before the first spill).
    TQVLTempFileStream* GetTempPageFile() const noexcept { return FTempPageFile.get(); }

    // ---- State, in declaration order --------------------------------------------------------
    int32_t FRecordsPerPage;
    int32_t FPageSize;
    int32_t FCachedRecordCount = 0;
    int32_t FAllocatedRecordCount = 0;
    int32_t FTempPageRecordCount = 0;
    std::unique_ptr<TQVLTempFileStream> FTempPageFile;
    int32_t FAllocRecordsBy;
    std::vector<uint8_t*> FBufferList; // blocks of the shared memory manager

private:
    int64_t BlockBytes() const noexcept;
    // A new block appended to the list; False when the memory manager refuses it.
    bool TryAddBlock() noexcept;
    void FreeBlocks() noexcept;
    uint8_t* CachedRecord(int64_t Number) const noexcept;
};

} // namespace qvl
