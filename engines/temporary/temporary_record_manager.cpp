/*
 * Keeps fixed-size records in append order, first in equal memory blocks and then, once a block
 * cannot be had, in a temporary file. The record number alone tells the place: numbers below
 * FCachedRecordCount are in memory, the others in the file, so after each append FRecordCount is
 * the sum of the two partial counts. AddRecord turns the number into an id, and GetRecordBuffer
 * turns a navigation request back into a number for ReadRecord. No method takes a lock, and reads
 * and appends both move the file's position, so callers must not run them at the same time.
 */
#include "engines/temporary/temporary_record_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/temporary_stream.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"

namespace qvl {

namespace {

// Held as int64_t so it can be compared with 64-bit sums and products before they are narrowed.
constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void RaiseInvalidBlock(int32_t Code, std::string_view Field, int64_t Value) {
    throw EQVLException(Code, msg::TemporaryInvalidRecordBlock, {Field, Value});
}

// Copies Count bytes of Source from its position into Dest at Dest's position, moving both.
void CopyBytes(TStream& Source, TStream& Dest, int64_t Count, int32_t Code) {
    // At most 64 KiB moves at a time, so the copy needs no heap memory: 150000 bytes go as 65536,
    // 65536 and 18928.
    uint8_t buffer[65536];
    while (Count > 0) {
        const int32_t part = static_cast<int32_t>(std::min<int64_t>(Count, sizeof(buffer)));
        LoadDataFromStream(buffer, part, Source, Code);
        SaveDataToStream(buffer, part, Dest, Code);
        Count -= part;
    }
}

} // namespace

int64_t TemporaryRecordNumber(const TQVLRecordID& RecordID) noexcept {
    // PageNo is signed, so it passes through uint32_t first; widened directly, a negative one
    // would set all the upper bits. PageNo -1 with PageItemNo 1 gives 8589934591.
    return static_cast<int64_t>(static_cast<uint32_t>(RecordID.PageNo)) |
           (static_cast<int64_t>(RecordID.PageItemNo) << 32);
}

TQVLRecordID TemporaryRecordID(int64_t Number) noexcept {
    // The inverse of TemporaryRecordNumber: 4294967301, which is 2^32 + 5, becomes PageNo 5 and
    // PageItemNo 1.
    const uint64_t n = static_cast<uint64_t>(Number);
    return {static_cast<int32_t>(static_cast<uint32_t>(n & 0xFFFFFFFFu)),
            static_cast<uint16_t>((n >> 32) & 0xFFFFu)};
}

TQVLTemporaryRecordManager::TQVLTemporaryRecordManager(int32_t RecordBufferSize,
                                                       int32_t RecordsPerPage,
                                                       int32_t AllocRecordsBy) {
    // The record size is a divisor below and in LoadFromStream, so zero has to stop here.
    if (RecordBufferSize <= 0)
        throw EQVLException(10124, msg::MemoryInvalidRecordSize, {RecordBufferSize});
    FRecordBufferSize = RecordBufferSize;
    FRecordsPerPage = RecordsPerPage <= 0 ? 1 : RecordsPerPage;
    const int64_t pageSize = int64_t{FRecordsPerPage} * RecordBufferSize;
    FPageSize = static_cast<int32_t>(std::min(pageSize, Int32Max));
    // Limits a block to the whole records that fit in an Int32 of bytes, 21474836 for records of
    // 100 bytes. SaveToStream relies on this when it casts a block's byte count to int32_t.
    FAllocRecordsBy = static_cast<int32_t>(
        std::clamp<int64_t>(AllocRecordsBy, 1, std::max<int64_t>(1, Int32Max / RecordBufferSize)));
}

TQVLTemporaryRecordManager::~TQVLTemporaryRecordManager() {
    // The list holds plain pointers, so destroying the vector alone would not give the blocks
    // back.
    Empty(0);
}

int64_t TQVLTemporaryRecordManager::BlockBytes() const noexcept {
    return int64_t{FAllocRecordsBy} * FRecordBufferSize;
}

bool TQVLTemporaryRecordManager::TryAddBlock() noexcept {
    try {
        if (int64_t{FAllocatedRecordCount} + FAllocRecordsBy > Int32Max) return false;
        // The list gets its room before the block is requested; push_back then cannot fail and
        // leave a block that nobody owns.
        FBufferList.reserve(FBufferList.size() + 1);
        auto* block = static_cast<uint8_t*>(SharedMemoryManager().GetMem(BlockBytes()));
        FBufferList.push_back(block);
        // This counts slots, not records: FCachedRecordCount follows as the slots are filled.
        FAllocatedRecordCount += FAllocRecordsBy;
        return true;
    } catch (...) {
        // Any failure of the memory manager counts as a refusal.
        return false;
    }
}

void TQVLTemporaryRecordManager::FreeBlocks() noexcept {
    for (uint8_t*& block : FBufferList) {
        // Each block has its own try, so a failure with one does not keep the rest from being
        // freed.
        try {
            // BlockBytes must still give the size the blocks were requested with, so
            // FAllocRecordsBy may change only while the list is empty.
            if (CryptoInUse.load(std::memory_order_relaxed))
                std::memset(block, 0, static_cast<size_t>(BlockBytes()));
            SharedMemoryManager().FreeAndNilMem(block);
        } catch (...) {
        }
    }
    FBufferList.clear();
}

// The session id plays no part. The record, page and block sizes stay, so the store can be filled
// again at once, and it starts in memory even if it had spilled before.
void TQVLTemporaryRecordManager::Empty(int32_t) {
    FRecordCount = 0;
    FCachedRecordCount = 0;
    FAllocatedRecordCount = 0;
    FTempPageRecordCount = 0;
    FreeBlocks();
    // The file is deleted when its stream goes.
    FTempPageFile.reset();
}

uint8_t* TQVLTemporaryRecordManager::CachedRecord(int64_t Number) const noexcept {
    // With blocks of 1000 records of 50 bytes, number 2345 is in block 2 at byte 17250. Nothing is
    // checked here: Number must be below FAllocatedRecordCount.
    return FBufferList[static_cast<size_t>(Number / FAllocRecordsBy)] +
           (Number % FAllocRecordsBy) * FRecordBufferSize;
}

bool TQVLTemporaryRecordManager::AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                           int32_t) {
    try {
        if (RecordBuffer == nullptr || FRecordCount + 1 > TemporaryRecordIDLimit) return false;
        bool toMemory = false;
        // Once the file holds a record, memory is not tried again before Empty. A later record in
        // memory would raise FCachedRecordCount and so shift the place computed for every record
        // in the file.
        if (FTempPageRecordCount == 0) {
            if (FCachedRecordCount < FAllocatedRecordCount)
                toMemory = true;
            else if (FCachedRecordCount < Int32Max)
                toMemory = TryAddBlock();
        }
        if (toMemory) {
            std::memcpy(CachedRecord(FCachedRecordCount), RecordBuffer,
                        static_cast<size_t>(FRecordBufferSize));
            ++FCachedRecordCount;
        } else {
            if (FTempPageRecordCount >= Int32Max) return false;
            if (FTempPageFile == nullptr) FTempPageFile = std::make_unique<TQVLTempFileStream>();
            // The offset comes from the count, and the seek is needed each time because a read may
            // have left the position anywhere.
            const int64_t offset = int64_t{FTempPageRecordCount} * FRecordBufferSize;
            if (FTempPageFile->Seek(offset, soBeginning) != offset) return false;
            if (FTempPageFile->Write(RecordBuffer, FRecordBufferSize) != FRecordBufferSize) {
                // The part written is cut again, so the file holds whole records only.
                try {
                    FTempPageFile->SetSize(offset);
                } catch (...) {
                }
                return false;
            }
            ++FTempPageRecordCount;
        }
        // The number is the count before the increment. Id and counts change only after the bytes
        // are stored, so a False result leaves them as they were.
        RecordID = TemporaryRecordID(FRecordCount);
        ++FRecordCount;
        return true;
    } catch (...) {
        return false;
    }
}

bool TQVLTemporaryRecordManager::ReadRecord(int64_t Number, uint8_t* Buffer) noexcept {
    if (Buffer == nullptr || Number < 0 || Number >= FRecordCount) return false;
    if (Number < FCachedRecordCount) {
        std::memcpy(Buffer, CachedRecord(Number), static_cast<size_t>(FRecordBufferSize));
        return true;
    }
    if (FTempPageFile == nullptr) return false;
    // File records are counted from the first one that spilled: with 2000 records in memory and 50
    // bytes each, number 2003 is at offset 150.
    const int64_t offset = (Number - FCachedRecordCount) * FRecordBufferSize;
    if (FTempPageFile->Seek(offset, soBeginning) != offset) return false;
    return FTempPageFile->Read(Buffer, FRecordBufferSize) == FRecordBufferSize;
}

bool TQVLTemporaryRecordManager::IsRecordExists(TQVLRecordID& RecordID, int32_t) {
    // An id yields at most 48 bits and so is never negative; the upper bound is enough.
    const int64_t n = TemporaryRecordNumber(RecordID);
    return FRecordCount > 0 && n < FRecordCount;
}

void TQVLTemporaryRecordManager::GetRecordBuffer(TQVLNavigationInfo& Info) {
    // An empty store answers grrEOF in every mode, even grmPrior, and leaves the id and the
    // position flags alone.
    if (FRecordCount == 0) {
        Info.GetRecordResult = grrEOF;
        return;
    }
    int64_t n = TemporaryRecordNumber(Info.RecordID);
    // Stays in force for requests with no answer, such as grmCurrent while the cursor is before
    // the first or after the last record.
    TQVLGetRecordResult result = grrError;
    if (Info.FirstPosition) {
        if (Info.GetRecordMode == grmNext) {
            n = 0;
            result = grrOK;
        } else if (Info.GetRecordMode == grmPrior) {
            result = grrBOF;
        }
    } else if (Info.LastPosition) {
        if (Info.GetRecordMode == grmNext) {
            result = grrEOF;
        } else if (Info.GetRecordMode == grmPrior) {
            n = FRecordCount - 1;
            result = grrOK;
        }
    } else {
        switch (Info.GetRecordMode) {
        case grmCurrent:
            result = n < FRecordCount ? grrOK : grrError;
            break;
        case grmNext:
            if (n >= FRecordCount - 1) {
                result = grrEOF;
            } else {
                ++n;
                result = grrOK;
            }
            break;
        case grmPrior:
            if (n < 1) {
                result = grrBOF;
            } else {
                --n;
                result = grrOK;
            }
            break;
        default:
            break;
        }
    }
    if (result == grrOK) {
        if (!ReadRecord(n, Info.RecordBuffer)) {
            result = grrError;
        } else {
            // The flags fall only after a successful read; at grrBOF or grrEOF the cursor keeps
            // its place before or after the records.
            Info.FirstPosition = false;
            Info.LastPosition = false;
        }
    }
    Info.GetRecordResult = result;
    Info.RecordID = TemporaryRecordID(n);
}

int64_t TQVLTemporaryRecordManager::GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t) {
    const int64_t n = TemporaryRecordNumber(RecordID);
    // The position is exact, since records are not removed singly: id 0 is position 1.
    return n < FRecordCount ? n + 1 : -1;
}

void TQVLTemporaryRecordManager::SaveToStream(TQVLStream& Stream) {
    SaveValueToStream<int32_t>(FRecordBufferSize, Stream, 11215);
    SaveValueToStream<int64_t>(FRecordCount, Stream, 11216);
    SaveValueToStream<int32_t>(FRecordsPerPage, Stream, 11208);
    SaveValueToStream<int32_t>(FPageSize, Stream, 11209);
    SaveValueToStream<int32_t>(FAllocRecordsBy, Stream, 11213);
    // Only filled slots are written: 2500 records in blocks of 1000 go out as 1000, 1000 and 500.
    int64_t left = FCachedRecordCount;
    for (uint8_t* block : FBufferList) {
        if (left <= 0) break;
        const int64_t records = std::min<int64_t>(left, FAllocRecordsBy);
        SaveDataToStream(block, static_cast<int32_t>(records * FRecordBufferSize), Stream,
                         records == FAllocRecordsBy ? 11211 : 11210);
        left -= records;
    }
    if (FTempPageRecordCount > 0) {
        if (FTempPageFile == nullptr) throw EQVLException(11210, msg::NilPointerOccured);
        const int64_t bytes = int64_t{FTempPageRecordCount} * FRecordBufferSize;
        FTempPageFile->Seek(0, soBeginning);
        CopyBytes(*FTempPageFile, Stream, bytes, 11210);
    }
}

void TQVLTemporaryRecordManager::LoadFromStream(TQVLStream& Stream) {
    // Runs before any number is read, so a block that is then rejected leaves the store empty, not
    // with its former records.
    if (FRecordCount > 0 || !FBufferList.empty() || FTempPageFile != nullptr) Empty(0);
    const int32_t recordSize = LoadValueFromStream<int32_t>(Stream, 11217);
    if (recordSize != FRecordBufferSize) RaiseInvalidBlock(11217, "RecordBufferSize", recordSize);
    const int64_t count = LoadValueFromStream<int64_t>(Stream, 11218);
    const int32_t recordsPerPage = LoadValueFromStream<int32_t>(Stream, 11219);
    const int32_t pageSize = LoadValueFromStream<int32_t>(Stream, 11220);
    const int32_t allocBy = LoadValueFromStream<int32_t>(Stream, 11224);
    if (count < 0 || count >= TemporaryRecordIDLimit)
        RaiseInvalidBlock(11218, "RecordCount", count);
    if (recordsPerPage < 0) RaiseInvalidBlock(11219, "RecordsPerPage", recordsPerPage);
    // The product is formed in 64 bits, so one too large for Int32 cannot wrap around and happen
    // to match.
    if (pageSize != int64_t{std::max(recordsPerPage, 1)} * recordSize)
        RaiseInvalidBlock(11220, "PageSize", pageSize);
    if (allocBy <= 0 || int64_t{allocBy} * recordSize > Int32Max)
        RaiseInvalidBlock(11224, "AllocRecordsBy", allocBy);
    // The records follow the five numbers: all of them must be in the stream (the records'
    // read code, as for a stream cut inside them).
    const int64_t left = StreamBytesLeft(Stream);
    // Dividing avoids the overflow that count times recordSize could cause. With 5049 bytes left
    // and records of 50, 100 fit and a count of 101 is refused.
    if (count > left / recordSize) {
        const int64_t needed = count > std::numeric_limits<int64_t>::max() / recordSize
                                   ? std::numeric_limits<int64_t>::max()
                                   : count * recordSize;
        throw EQVLException(11221, msg::CannotReadFromStream,
                            {Stream.GetPosition(), Stream.GetSize(), needed, left});
    }
    FRecordsPerPage = std::max(recordsPerPage, 1);
    FPageSize = pageSize;
    // A block is never larger than the records the stream holds or a block of this table's own
    // size, whatever the stream asks for.
    FAllocRecordsBy =
        static_cast<int32_t>(std::min<int64_t>(allocBy, std::max<int64_t>(count, FAllocRecordsBy)));
    if (FAllocRecordsBy < 1) FAllocRecordsBy = 1;
    int64_t remaining = count;
    // Each pass fills one new block, and the earlier ones are full, so the next free slot is the
    // start of that block. Free slots in the last block serve later appends.
    while (remaining > 0 && FCachedRecordCount < Int32Max) {
        if (!TryAddBlock()) break;
        const int64_t records =
            std::min<int64_t>({remaining, FAllocRecordsBy, Int32Max - int64_t{FCachedRecordCount}});
        LoadDataFromStream(CachedRecord(FCachedRecordCount),
                           static_cast<int32_t>(records * FRecordBufferSize), Stream,
                           records == FAllocRecordsBy ? 11222 : 11221);
        // Counts rise after the read, so if the stream fails they cover only records that were
        // loaded whole.
        FCachedRecordCount += static_cast<int32_t>(records);
        FRecordCount += records;
        remaining -= records;
    }
    if (remaining > 0) {
        // Memory refused: the remaining records go to the temporary file in one copy.
        if (remaining > Int32Max) RaiseInvalidBlock(11218, "RecordCount", count);
        FTempPageFile = std::make_unique<TQVLTempFileStream>();
        CopyBytes(Stream, *FTempPageFile, remaining * FRecordBufferSize, 11221);
        FTempPageRecordCount = static_cast<int32_t>(remaining);
        FRecordCount += remaining;
    }
}

} // namespace qvl
