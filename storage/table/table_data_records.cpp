// The record operations of the table data: existence, navigation, locating, counting and
// numbering, the BLOB values held in record buffers, the constraint checks, the record-by-record
// delete and update of SQL, and the page access through the table's cache.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/scan_conditions.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"
#include "storage/table/blob_field_stream.h"
#include "storage/table/btree_index.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

// Head of a BLOB value block: NumBlocks (Int32), UncompressedSize (Int64).
constexpr int32_t BLOBValueHeadSize = 12;
// A value's entry number fills the first four bytes of the slot, its generation the next two;
// the mark follows.
constexpr int32_t BLOBSlotHandleSize = 4;

constexpr TQVLBLOBHandle MakeBLOBHandle(uint32_t Entry, uint16_t Generation) noexcept {
    return TQVLBLOBHandle{Entry} | TQVLBLOBHandle{Generation} << 32;
}
constexpr uint32_t BLOBHandleEntry(TQVLBLOBHandle Handle) noexcept {
    return static_cast<uint32_t>(Handle);
}
constexpr uint16_t BLOBHandleGeneration(TQVLBLOBHandle Handle) noexcept {
    return static_cast<uint16_t>(Handle >> 32);
}

bool NotBLOB(const TQVLFieldDef* Def) noexcept {
    return Def == nullptr || !IsBLOBBaseType(Def->FBaseFieldType);
}

void CheckCursor(const TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
}

// Overwrites the block with zeros while encryption is in use, then frees it; nil is left alone.
void FreeBLOBBlock(uint8_t*& Block) noexcept {
    if (Block == nullptr) return;
    try {
        TQVLMemoryManager& memory = SharedMemoryManager();
        if (CryptoInUse.load()) {
            const int64_t size = memory.GetMemoryBufferSize(Block);
            if (size > 0) std::memset(Block, 0, static_cast<size_t>(size));
        }
        memory.FreeAndNilMem(Block);
    } catch (...) {
        Block = nullptr;
    }
}

// Frees a scratch record buffer of the cursor on every way out.
struct TScratchBuffer {
    TQVLCursor* Cursor;
    uint8_t* Buffer;
    explicit TScratchBuffer(TQVLCursor* C) : Cursor(C), Buffer(C->AllocateRecordBuffer()) {}
    ~TScratchBuffer() { Cursor->FreeRecordBuffer(Buffer); }
    TScratchBuffer(const TScratchBuffer&) = delete;
    TScratchBuffer& operator=(const TScratchBuffer&) = delete;
};

} // namespace

// ---- Existence and navigation ---------------------------------------------------------------

void RethrowIfSevere() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const EOutOfMemory&) {
        throw;
    } catch (const EQVLException& e) {
        switch (e.NativeError()) {
        // Memory limit and allocation failures of the memory manager.
        case 30004:
        case 30015:
        // The B-tree's integrity codes: damaged pages, links and entries.
        case 20020:
        case 20024:
        case 20025:
        case 20026:
        case 20028:
        case 20029:
        case 20030:
        case 20031:
        case 20032:
        case 20033:
        case 20034:
        case 20070:
        case 20071:
            throw;
        default:
            break;
        }
    } catch (...) {
    }
}

bool TQVLTableData::IsRecordExists(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    if (FRecordManager == nullptr) return false;
    TQVLRecordID id = Cursor->CurrentRecordID;
    return FRecordManager->IsRecordExists(id, CursorSessionID(Cursor));
}

TQVLGetRecordResult TQVLTableData::ReadRecordByID(int32_t SessionID, const TQVLRecordID& Id,
                                                 uint8_t* RecordBuffer,
                                                 const TQVLFieldSelection* ReadFields) {
    TQVLNavigationInfo read;
    read.ReadFields = ReadFields;
    read.SessionID = SessionID;
    read.GetRecordMode = grmCurrent;
    read.IndexID = -1;
    read.RecordID = Id;
    read.RecordBuffer = RecordBuffer;
    ReadRecord(SessionID, read);
    return read.GetRecordResult;
}

bool TQVLTableData::RereadRecord(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    if (FRecordManager == nullptr || Cursor->FCurrentRecordBuffer == nullptr) return false;
    // The record manager looks whether the record still exists and reads it in one go (a disk
    // table fetches the row page once for both).
    TQVLNavigationInfo info;
    info.SessionID = CursorSessionID(Cursor);
    info.GetRecordMode = grmCurrent;
    info.IndexID = -1;
    info.RecordID = Cursor->CurrentRecordID;
    info.RecordBuffer = Cursor->FCurrentRecordBuffer;
    FRecordManager->SetRepair(FRepair);
    if (!FRecordManager->RereadRecord(info)) return false;
    return RecordPassesRestrictions(Cursor);
}

TQVLGetRecordResult TQVLTableData::ReadWholeRecord(TQVLCursor* Cursor, const TQVLRecordID& Id,
                                                   uint8_t* Buffer) {
    CheckCursor(Cursor);
    return ReadRecordByID(CursorSessionID(Cursor), Id, Buffer);
}

TQVLGetRecordResult TQVLTableData::GetRecordBuffer(TQVLCursor* Cursor,
                                                   TQVLGetRecordMode GetRecordMode) {
    try {
        CheckCursor(Cursor);
        // The step of a key walk goes first: the seek found its ids in a table with rows, and
        // a step that reads its row unchanged since the seek needs neither the record count
        // nor the look-ups below (any other case takes them).
        if (GetRecordMode == grmNext && Cursor->FKeySeek.Active && Cursor->IsViewRestricted() &&
            Cursor->FRecordBitmap != nullptr && !Cursor->FRecordBitmap->GetActive() &&
            StepKeySeek(Cursor, CursorSessionID(Cursor)))
            return grrOK;
        if (InternalGetRecordCount() == 0) return grrEOF;
        if (!Cursor->IsViewRestricted())
            return ReadCursorRecord(Cursor, GetRecordMode, Cursor->FReadFields);
        TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
        if (bitmap == nullptr) return grrError;
        if (!bitmap->GetActive() && SeekVisibleRecord(Cursor))
            return KeySeekRecord(Cursor, GetRecordMode);
        TQVLNavigationInfo info;
        info.SessionID = CursorSessionID(Cursor);
        info.GetRecordMode = GetRecordMode;
        info.IndexID = -1;
        info.RecordBuffer = Cursor->FCurrentRecordBuffer;
        info.RecordID = Cursor->CurrentRecordID;
        info.FirstPosition = Cursor->FirstPosition;
        info.LastPosition = Cursor->LastPosition;
        bitmap->GetRecord(info);
        // Every pass either shows the record read or drops one id from the set.
        while (info.GetRecordResult == grrOK) {
            if (ReadRecordByID(info.SessionID, info.RecordID, Cursor->FCurrentRecordBuffer,
                               Cursor->FReadFields) != grrOK)
                return grrError;
            // Rows changed since the set was built (the count is read after the row): the place
            // may now hold a row another session put there after deleting the one listed, or
            // the listed row changed. It is shown only while it still passes.
            if (!VisibleRecordsMayBeStale(Cursor) || RecordPassesRestrictions(Cursor)) {
                // A record read is neither before the first nor after the last.
                info.FirstPosition = info.LastPosition = false;
                break;
            }
            // Where the cursor stands is not moved: the record there is no longer visible.
            if (GetRecordMode == grmCurrent) return grrError;
            // A move passes over it, and the set forgets it.
            bitmap->HideRecord(info.RecordID);
            info.RecordID = Cursor->CurrentRecordID;
            info.FirstPosition = Cursor->FirstPosition;
            info.LastPosition = Cursor->LastPosition;
            bitmap->GetRecord(info);
        }
        Cursor->CurrentRecordID = info.RecordID;
        Cursor->FirstPosition = info.FirstPosition;
        Cursor->LastPosition = info.LastPosition;
        return info.GetRecordResult;
    } catch (...) {
        RethrowIfSevere();
        return grrError;
    }
}

TQVLGetRecordResult TQVLTableData::KeySeekRecord(TQVLCursor* Cursor,
                                                 TQVLGetRecordMode GetRecordMode) {
    TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
    std::vector<TQVLRecordID>& ids = seek.Records;
    const int32_t sessionID = CursorSessionID(Cursor);
    // Rows changed since the seek (the count read after the row) leave the step to the pass
    // below, which reads the row again and tests it.
    if (GetRecordMode == grmNext && StepKeySeek(Cursor, sessionID)) return grrOK;
    // As a visible-record set of these records answers. Every pass either shows the record
    // read or drops one id.
    for (;;) {
        if (ids.empty()) return grrEOF;
        size_t target = 0;
        if (Cursor->FirstPosition) {
            if (GetRecordMode != grmNext) return GetRecordMode == grmPrior ? grrBOF : grrError;
        } else if (Cursor->LastPosition) {
            if (GetRecordMode != grmPrior) return GetRecordMode == grmNext ? grrEOF : grrError;
            target = ids.size() - 1;
        } else {
            const TQVLRecordID& current = Cursor->CurrentRecordID;
            auto same = [&](const TQVLRecordID& Id) {
                return Id.PageNo == current.PageNo && Id.PageItemNo == current.PageItemNo;
            };
            size_t at = seek.Pos;
            if (at >= ids.size() || !same(ids[at])) {
                at = static_cast<size_t>(std::find_if(ids.begin(), ids.end(), same) - ids.begin());
                if (at == ids.size()) return grrError;
            }
            if (GetRecordMode == grmNext) {
                if (at + 1 >= ids.size()) return grrEOF;
                target = at + 1;
            } else if (GetRecordMode == grmPrior) {
                if (at == 0) return grrBOF;
                target = at - 1;
            } else if (GetRecordMode == grmCurrent) {
                target = at;
            } else {
                return grrError;
            }
        }
        if (ReadRecordByID(sessionID, ids[target], Cursor->FCurrentRecordBuffer,
                           Cursor->FReadFields) != grrOK)
            return grrError;
        // Rows changed since the seek: a record is shown only while it still passes.
        if (seek.AtRowChange == GetRowChangeCount() || RecordPassesRestrictions(Cursor)) {
            Cursor->CurrentRecordID = ids[target];
            Cursor->FirstPosition = Cursor->LastPosition = false;
            seek.Pos = target;
            return grrOK;
        }
        if (GetRecordMode == grmCurrent) return grrError;
        // A move passes over it, and the cursor forgets it.
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(target));
        if (seek.Pos > target) --seek.Pos;
    }
}

bool TQVLTableData::StepKeySeek(TQVLCursor* Cursor, int32_t SessionID) {
    // The cursor stands on the id it last read, and the next one is read straight from the
    // record manager.
    TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
    const std::vector<TQVLRecordID>& ids = seek.Records;
    if (Cursor->FirstPosition || Cursor->LastPosition || seek.Pos + 1 >= ids.size() ||
        FRecordManager == nullptr || Cursor->FCurrentRecordBuffer == nullptr)
        return false;
    const TQVLRecordID& current = Cursor->CurrentRecordID;
    const TQVLRecordID& at = ids[seek.Pos];
    if (at.PageNo != current.PageNo || at.PageItemNo != current.PageItemNo) return false;
    const size_t target = seek.Pos + 1;
    if (ReadRecordByID(SessionID, ids[target], Cursor->FCurrentRecordBuffer,
                       Cursor->FReadFields) != grrOK ||
        seek.AtRowChange != GetRowChangeCount())
        return false;
    Cursor->CurrentRecordID = ids[target];
    seek.Pos = target;
    return true;
}

bool TQVLTableData::KeySeekAtEndHeld(const TQVLCursor* Cursor) noexcept {
    // What GetRecordBuffer and KeySeekRecord answer a move to the next record with, for a
    // restricted cursor whose records a key seek holds (no visible-record set).
    const TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
    if (!seek.Active || !Cursor->IsViewRestricted() || Cursor->FRecordBitmap == nullptr ||
        Cursor->FRecordBitmap->GetActive())
        return false;
    const std::vector<TQVLRecordID>& ids = seek.Records;
    if (ids.empty()) return true;
    if (Cursor->FirstPosition) return false;
    if (Cursor->LastPosition) return true;
    // Only where the last move left the cursor: any other place is searched for by the table.
    const TQVLRecordID& current = Cursor->CurrentRecordID;
    return seek.Pos + 1 == ids.size() && ids[seek.Pos].PageNo == current.PageNo &&
           ids[seek.Pos].PageItemNo == current.PageItemNo;
}

bool TQVLTableData::VisibleRecordsHeld(const TQVLCursor* Cursor) noexcept {
    return Cursor->FKeySeek.Active ||
           (Cursor->FRecordBitmap != nullptr && Cursor->FRecordBitmap->GetActive());
}

bool TQVLTableData::Locate(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression) {
    CheckCursor(Cursor);
    if (SearchExpression == nullptr) throw EQVLException(11375, msg::NilPointerOccured);
    TQVLSavedCursorPosition saved(Cursor);
    try {
        TQVLRecordID found{};
        if (FindRecord(Cursor, SearchExpression, nullptr, true, true, &found, nullptr, false,
                       false)) {
            Cursor->FirstPosition = Cursor->LastPosition = false;
            Cursor->CurrentRecordID = found;
            if (GetRecordBuffer(Cursor, grmCurrent) == grrOK) return true;
        }
    } catch (...) {
        Cursor->RestorePosition(saved.Position);
        RethrowIfSevere();
    }
    Cursor->RestorePosition(saved.Position);
    return false;
}

bool TQVLTableData::FindKey(TQVLCursor* Cursor, TQVLSearchCondition SearchCondition) {
    CheckCursor(Cursor);
    TQVLSavedCursorPosition saved(Cursor);
    try {
        TQVLScanSearchCondition key;
        key.Condition = SearchCondition;
        key.KeyRecordBuffer = Cursor->FKeyBuffer;
        key.KeyFieldCount = Cursor->FKeyFieldCount;
        key.IndexID = Cursor->FIndexID;
        TQVLRecordID found{};
        if (FindRecord(Cursor, nullptr, &key, true, true, &found, nullptr, false, false)) {
            Cursor->FirstPosition = Cursor->LastPosition = false;
            Cursor->CurrentRecordID = found;
            return true;
        }
    } catch (...) {
        Cursor->RestorePosition(saved.Position);
        RethrowIfSevere();
    }
    Cursor->RestorePosition(saved.Position);
    return false;
}

// ---- BLOB fields ----------------------------------------------------------------------------

bool TQVLTableData::IsBLOBModified(const uint8_t* RecordBuffer,
                                   const TQVLFieldDef& FieldDef) noexcept {
    uint16_t mark;
    std::memcpy(&mark, RecordBuffer + FieldDef.FMemoryOffset + FieldDef.FDiskDataSize, 2);
    return mark == BLOBChangedMarker;
}

void TQVLTableData::SetBLOBModified(bool Modified, uint8_t* RecordBuffer,
                                    const TQVLFieldDef& FieldDef) noexcept {
    const uint16_t mark = Modified ? BLOBChangedMarker : BLOBUnchangedMarker;
    std::memcpy(RecordBuffer + FieldDef.FMemoryOffset + FieldDef.FDiskDataSize, &mark, 2);
}

TQVLBLOBHandle TQVLTableData::GetBLOBValueHandle(const uint8_t* RecordBuffer,
                                                 const TQVLFieldDef& FieldDef) noexcept {
    const uint8_t* slot = RecordBuffer + FieldDef.FMemoryOffset;
    const uint32_t entry = LoadLE<uint32_t>(slot);
    if (entry == 0) return 0;
    return MakeBLOBHandle(entry, LoadLE<uint16_t>(slot + BLOBSlotHandleSize));
}

void TQVLTableData::SetBLOBValueHandle(uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef,
                                       TQVLBLOBHandle Handle) noexcept {
    uint8_t* slot = RecordBuffer + FieldDef.FMemoryOffset;
    const uint32_t entry = BLOBHandleEntry(Handle);
    StoreLE<uint32_t>(slot, entry);
    StoreLE<uint16_t>(slot + BLOBSlotHandleSize, entry == 0 ? 0 : BLOBHandleGeneration(Handle));
}

uint8_t* TQVLTableData::GetBLOBValueBlock(const uint8_t* RecordBuffer,
                                          const TQVLFieldDef& FieldDef) const {
    const TQVLBLOBHandle handle = GetBLOBValueHandle(RecordBuffer, FieldDef);
    return handle == 0 ? nullptr : BLOBValueBlock(handle);
}

void TQVLTableData::SetBLOBValueBlock(uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef,
                                      uint8_t* Block) {
    SetBLOBValueHandle(RecordBuffer, FieldDef, Block == nullptr ? 0 : RegisterBLOBValue(Block));
}

TQVLBLOBHandle TQVLTableData::RegisterBLOBValue(uint8_t* Block) {
    if (Block == nullptr) throw EAssertionFailed("Table data: nil BLOB value block");
    std::lock_guard<std::mutex> guard(FBLOBValuesLock);
    uint32_t entry;
    if (!FFreeBLOBHandles.empty()) {
        entry = FFreeBLOBHandles.back();
        FFreeBLOBHandles.pop_back();
        FBLOBValues[entry - 1] = Block;
    } else {
        if (FBLOBValues.size() >= std::numeric_limits<uint32_t>::max() - 1u)
            throw EQVLException(20093, msg::TableInvalidBLOBHandle, {int64_t{-1}});
        // Both lists grow together: room in the second first, so a failure changes neither.
        FBLOBGenerations.reserve(FBLOBValues.size() + 1);
        FBLOBValues.push_back(Block);
        FBLOBGenerations.push_back(0);
        entry = static_cast<uint32_t>(FBLOBValues.size());
    }
    ++FBLOBValueCount;
    return MakeBLOBHandle(entry, FBLOBGenerations[entry - 1]);
}

uint32_t TQVLTableData::HeldBLOBEntry(TQVLBLOBHandle Handle) const {
    const uint32_t entry = BLOBHandleEntry(Handle);
    // Bits above the generation are never set by a handle of this table.
    if (entry == 0 || entry > FBLOBValues.size() || FBLOBValues[entry - 1] == nullptr ||
        FBLOBGenerations[entry - 1] != BLOBHandleGeneration(Handle) || (Handle >> 48) != 0)
        throw EQVLException(20093, msg::TableInvalidBLOBHandle, {int64_t{entry}});
    return entry;
}

uint8_t* TQVLTableData::BLOBValueBlock(TQVLBLOBHandle Handle) const {
    std::lock_guard<std::mutex> guard(FBLOBValuesLock);
    return FBLOBValues[HeldBLOBEntry(Handle) - 1];
}

void TQVLTableData::FreeBLOBValue(TQVLBLOBHandle Handle) {
    if (Handle == 0) return;
    uint8_t* block;
    {
        std::lock_guard<std::mutex> guard(FBLOBValuesLock);
        const uint32_t entry = HeldBLOBEntry(Handle);
        block = FBLOBValues[entry - 1];
        FBLOBValues[entry - 1] = nullptr;
        // A new generation makes every copy of the old handle unknown. An entry whose
        // generations are used up stays out of use, so no old handle can ever name it again.
        uint16_t& generation = FBLOBGenerations[entry - 1];
        if (generation != std::numeric_limits<uint16_t>::max()) {
            ++generation;
            // The handle list may reserve: a failure here only keeps the entry out of reuse.
            try {
                FFreeBLOBHandles.push_back(entry);
            } catch (...) {
            }
        }
        --FBLOBValueCount;
    }
    FreeBLOBBlock(block);
}

int64_t TQVLTableData::GetBLOBValueCount() const {
    std::lock_guard<std::mutex> guard(FBLOBValuesLock);
    return FBLOBValueCount;
}

std::unique_ptr<TQVLStream> TQVLTableData::InternalCreateBlobStream(TQVLCursor* Cursor, bool,
                                                                    int32_t FieldNo,
                                                                    TQVLBLOBOpenMode OpenMode) {
    CheckCursor(Cursor);
    if (FFieldManager == nullptr) throw EAssertionFailed("Table data without field manager");
    const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
    if (NotBLOB(def)) throw EAssertionFailed("Table data: BLOB stream of a field that is no BLOB");
    if (def->FBLOBBlockSize == 0) throw EQVLException(10420, msg::StreamBlockSizeZero);
    TQVLBLOBDescriptor descriptor{};
    descriptor.BlockSize = def->FBLOBBlockSize;
    descriptor.CompressionAlgorithm = def->FBLOBCompressionAlgorithm;
    descriptor.CompressionMode = def->FBLOBCompressionMode;
    descriptor.StartPosition = 0;
    auto data = std::make_unique<TQVLTemporaryStream>();
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    const bool isNull = record == nullptr || IsNullBitSet(record, FieldNo);
    if (OpenMode == bomWrite || isNull)
        return std::make_unique<TQVLBLOBFieldStream>(Cursor, FieldNo, OpenMode, std::move(data),
                                                     true, descriptor);
    const uint8_t* block = GetBLOBValueBlock(record, *def);
    if (block == nullptr) throw EQVLException(10112, msg::NilPointerOccured);
    const int64_t blockSize = SharedMemoryManager().GetMemoryBufferSize(block);
    if (blockSize < BLOBValueHeadSize) throw EQVLException(10112, msg::NilPointerOccured);
    int32_t numBlocks;
    int64_t uncompressedSize;
    std::memcpy(&numBlocks, block, 4);
    std::memcpy(&uncompressedSize, block + 4, 8);
    descriptor.NumBlocks = numBlocks;
    descriptor.UncompressedSize = uncompressedSize;
    const int64_t compressedSize = blockSize - BLOBValueHeadSize;
    data->SetSize(compressedSize);
    data->SetPosition(0);
    int64_t done = 0;
    while (done < compressedSize) {
        const int32_t part = static_cast<int32_t>(
            std::min<int64_t>(compressedSize - done, std::numeric_limits<int32_t>::max()));
        data->WriteBuffer(block + BLOBValueHeadSize + done, part);
        done += part;
    }
    data->SetPosition(0);
    return std::make_unique<TQVLBLOBFieldStream>(Cursor, FieldNo, OpenMode, std::move(data), false,
                                                 descriptor);
}

void TQVLTableData::WriteBLOBFieldToRecordBuffer(TQVLCursor* Cursor, int32_t FieldNo,
                                                 TQVLStream* BLOBStream) {
    CheckCursor(Cursor);
    auto* stream = dynamic_cast<TQVLBLOBFieldStream*>(BLOBStream);
    if (stream == nullptr) throw EAssertionFailed("Table data: not a BLOB field stream");
    if (!stream->FModified) return;
    if (FFieldManager == nullptr) throw EAssertionFailed("Table data without field manager");
    const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
    if (NotBLOB(def)) throw EAssertionFailed("Table data: BLOB value of a field that is no BLOB");
    uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (record == nullptr) throw EQVLException(10112, msg::NilPointerOccured);
    auto freeOwnValue = [&] {
        if (IsNullBitSet(record, FieldNo) || !IsBLOBModified(record, *def)) return;
        FreeBLOBValue(GetBLOBValueHandle(record, *def));
        SetBLOBValueHandle(record, *def, 0);
    };
    if (stream->GetSize() == 0) {
        freeOwnValue();
        SetBLOBValueHandle(record, *def, 0);
        SetNullBit(record, FieldNo, true);
        return;
    }
    const TQVLBLOBDescriptor& descriptor = stream->GetBLOBStream().GetBLOBDescriptor();
    if (descriptor.NumBlocks < 0 || descriptor.NumBlocks > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    TQVLTemporaryStream& data = stream->GetDataStream();
    const int64_t compressedSize = data.GetSize();
    // The new block is complete before the old value is given up, so a failure keeps the field.
    uint8_t* block =
        static_cast<uint8_t*>(SharedMemoryManager().GetMem(BLOBValueHeadSize + compressedSize));
    const int32_t numBlocks = static_cast<int32_t>(descriptor.NumBlocks);
    const int64_t uncompressedSize = descriptor.UncompressedSize;
    std::memcpy(block, &numBlocks, 4);
    std::memcpy(block + 4, &uncompressedSize, 8);
    int64_t done = 0;
    try {
        data.SetPosition(0);
        while (done < compressedSize) {
            const int32_t part = static_cast<int32_t>(
                std::min<int64_t>(compressedSize - done, std::numeric_limits<int32_t>::max()));
            const int32_t got = data.Read(block + BLOBValueHeadSize + done, part);
            if (got <= 0) break;
            done += got;
        }
    } catch (...) {
        FreeBLOBBlock(block);
        throw;
    }
    if (done != compressedSize) {
        FreeBLOBBlock(block);
        throw EQVLException(10117, msg::CannotReadFromStream,
                            {int64_t{0}, compressedSize, compressedSize, done});
    }
    TQVLBLOBHandle handle;
    try {
        handle = RegisterBLOBValue(block);
    } catch (...) {
        FreeBLOBBlock(block);
        throw;
    }
    try {
        freeOwnValue();
    } catch (...) {
        FreeBLOBValue(handle);
        throw;
    }
    SetBLOBValueHandle(record, *def, handle);
    SetBLOBModified(true, record, *def);
    SetNullBit(record, FieldNo, false);
}

void TQVLTableData::ClearBLOBFieldInRecordBuffer(uint8_t* RecordBuffer, int32_t FieldNo) {
    if (!FBLOBFieldsPresent || RecordBuffer == nullptr || FFieldManager == nullptr) return;
    const TQVLFieldDef* def = FFieldManager->GetFieldDefs().GetDef(FieldNo);
    if (NotBLOB(def) || IsNullBitSet(RecordBuffer, FieldNo)) return;
    const TQVLBLOBHandle handle = GetBLOBValueHandle(RecordBuffer, *def);
    if (handle == 0) throw EQVLException(10118, msg::NilPointerOccured);
    FreeBLOBValue(handle);
    SetBLOBValueHandle(RecordBuffer, *def, 0);
    SetNullBit(RecordBuffer, FieldNo, true);
}

void TQVLTableData::ClearBLOBFieldsInRecordBuffer(uint8_t* RecordBuffer) {
    if (!FBLOBFieldsPresent || FFieldManager == nullptr) return;
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i)
        if (IsBLOBBaseType(defs.GetDef(i)->FBaseFieldType))
            ClearBLOBFieldInRecordBuffer(RecordBuffer, i);
}

void TQVLTableData::ReleaseRecordBLOBValues(uint8_t* RecordBuffer) {
    ClearBLOBFieldsInRecordBuffer(RecordBuffer);
}

void TQVLTableData::ClearTemporaryBLOBValues(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (!FBLOBFieldsPresent || record == nullptr || FFieldManager == nullptr) return;
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (IsBLOBBaseType(def->FBaseFieldType) && IsBLOBModified(record, *def))
            ClearBLOBFieldInRecordBuffer(record, i);
    }
}

void TQVLTableData::SetBLOBValuesModified(bool Modified, TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (!FBLOBFieldsPresent || record == nullptr || FFieldManager == nullptr) return;
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (IsBLOBBaseType(def->FBaseFieldType) && !IsNullBitSet(record, i))
            SetBLOBModified(Modified, record, *def);
    }
}

// ---- Constraints, edits ---------------------------------------------------------------------

void TQVLTableData::CheckConstraints(TQVLCursor* Cursor, int32_t SessionID,
                                     const uint8_t* NewRecordBuffer, const uint8_t* OldRecordBuffer,
                                     bool ToInsert, const TQVLRecordID& CurrentRecordID,
                                     bool SkipFKCheck) {
    if (FConstraintManager == nullptr || FConstraintManager->GetEmpty()) return;
    FConstraintManager->CheckConstraints(Cursor, SessionID, NewRecordBuffer, OldRecordBuffer,
                                         ToInsert, CurrentRecordID, SkipFKCheck);
}

void TQVLTableData::CancelRecord(TQVLCursor* Cursor, bool) {
    ClearTemporaryBLOBValues(Cursor);
}

// ---- Record-by-record delete and update -----------------------------------------------------

namespace {

// The ids of the records a cursor sees, gathered before the first change so that deleting or
// changing records never disturbs the walk.
std::vector<TQVLRecordID> VisibleRecordIDs(TQVLTableData& Table, TQVLCursor* Cursor) {
    std::vector<TQVLRecordID> ids;
    if (Cursor->FKeySeek.Active) return Cursor->FKeySeek.Records;
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (bitmap != nullptr && bitmap->GetActive()) {
        const int64_t n = bitmap->GetRecordCount();
        ids.reserve(static_cast<size_t>(n));
        for (int64_t i = 1; i <= n; ++i)
            ids.push_back(bitmap->GetRecordIDByRecNo(i));
        return ids;
    }
    const int64_t n = Table.InternalGetRecordCount();
    TScratchBuffer scratch(Cursor);
    TQVLNavigationInfo info;
    info.SessionID = CursorSessionID(Cursor);
    info.GetRecordMode = grmNext;
    info.IndexID = -1;
    info.RecordBuffer = scratch.Buffer;
    info.FirstPosition = true;
    for (int64_t i = 0; i < n; ++i) {
        Table.ReadRecord(info.SessionID, info);
        if (info.GetRecordResult == grrEOF) break;
        if (info.GetRecordResult != grrOK) {
            const int32_t pageNo = info.RecordID.PageNo;
            const int32_t itemNo = info.RecordID.PageItemNo;
            throw EQVLException(11466, msg::RecordsCannotLoadRecord,
                                {pageNo, itemNo, Table.GetTableName()});
        }
        ids.push_back(info.RecordID);
    }
    return ids;
}

// Whether the records of a bulk change, taken from the cursor's visible-record set, are tested
// again when read: rows changed since the set was built.
bool BitmapRecheck(const TQVLTableData& Table, const TQVLCursor* Cursor) {
    return TQVLTableData::VisibleRecordsHeld(Cursor) && Table.VisibleRecordsMayBeStale(Cursor);
}

// Reads the record into the cursor's current buffer and makes it current; Code when it cannot
// be read.
void LoadRecord(TQVLTableData& Table, TQVLCursor* Cursor, const TQVLRecordID& Id, int32_t Code) {
    TQVLNavigationInfo info;
    info.SessionID = CursorSessionID(Cursor);
    info.GetRecordMode = grmCurrent;
    info.IndexID = -1;
    info.RecordID = Id;
    info.RecordBuffer = Cursor->FCurrentRecordBuffer;
    Table.ReadRecord(info.SessionID, info);
    if (info.GetRecordResult != grrOK) {
        const int32_t pageNo = Id.PageNo;
        const int32_t itemNo = Id.PageItemNo;
        throw EQVLException(Code, msg::RecordsCannotLoadRecord,
                            {pageNo, itemNo, Table.GetTableName()});
    }
    Cursor->CurrentRecordID = info.RecordID;
}

bool HasIndexes(TQVLTableData& Table) {
    return Table.GetIndexManager() != nullptr &&
           Table.GetIndexManager()->GetIndexDefs().Count() > 0;
}

bool FKActionsExist(TQVLTableData& Table, bool OnUpdate) {
    const TQVLBaseConstraintManager* constraints = Table.GetConstraintManager();
    if (constraints == nullptr) return false;
    const TQVLConstraintDefs& defs = constraints->GetConstraintDefs();
    return OnUpdate ? defs.GetForeignKeysActionsUpdateExists()
                    : defs.GetForeignKeysActionsDeleteExists();
}

} // namespace

void TQVLTableData::DeleteVisibleRecords(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    if (FRecordManager == nullptr) throw EAssertionFailed("Table data without record manager");
    Cursor->FirstPosition = Cursor->LastPosition = false;
    // Taken before the first change of this delete moves the count.
    const bool recheck = BitmapRecheck(*this, Cursor);
    const std::vector<TQVLRecordID> ids = VisibleRecordIDs(*this, Cursor);
    const bool fkActions = FKActionsExist(*this, false);
    const bool indexes = HasIndexes(*this);
    const int32_t sessionID = CursorSessionID(Cursor);
    // The records leave their indexes in runs, where nothing between two records reads an
    // index: no action on other rows (a cascade may come back to this table) and no test of a
    // restriction again. The entries are made from the image just read. One record (a delete
    // by key) leaves each index by its own entry: a run of one entry paid for its buffers, its
    // sort and the clearing of the index caches for nothing (about a tenth of a DELETE by key).
    std::optional<TQVLIndexDeleteRun> run;
    if (indexes && !fkActions && !recheck && ids.size() > 1 && FIndexManager->DeletesRuns())
        run.emplace(*FIndexManager, sessionID, ids.size());
    // Whether anything reads the record's image before it goes; without, the record is only
    // made sure of, and the record manager reads what its delete needs once.
    const bool image = indexes || fkActions || recheck || FBLOBFieldsPresent;
    for (const TQVLRecordID& id : ids) {
        // A cascade started by an earlier record may have deleted this one already.
        TQVLRecordID gone = id;
        if (fkActions && !FRecordManager->IsRecordExists(gone, sessionID)) continue;
        if (!image) {
            if (!FRecordManager->IsRecordExists(gone, sessionID)) {
                const int32_t pageNo = id.PageNo;
                const int32_t itemNo = id.PageItemNo;
                throw EQVLException(11466, msg::RecordsCannotLoadRecord,
                                    {pageNo, itemNo, GetTableName()});
            }
            Cursor->CurrentRecordID = id;
            NoteRowChange();
            FRecordManager->DeleteRecord(gone, sessionID);
            continue;
        }
        LoadRecord(*this, Cursor, id, 11466);
        // A place that now holds a row the cursor does not show is left alone.
        if (recheck && !RecordPassesRestrictions(Cursor)) continue;
        if (fkActions) ExecuteForeignKeyActions(Cursor, false);
        NoteRowChange();
        if (run)
            run->Add(Cursor->FCurrentRecordBuffer, Cursor->FRecordBufferSize,
                     Cursor->CurrentRecordID);
        else if (indexes)
            FIndexManager->DeleteRecord(Cursor);
        ReleaseRecordBLOBValues(Cursor->FCurrentRecordBuffer);
        TQVLRecordID current = Cursor->CurrentRecordID;
        FRecordManager->DeleteRecord(current, sessionID);
    }
    if (run) run->Flush();
}

void TQVLTableData::UpdateVisibleRecords(TQVLCursor* Cursor,
                                         const std::vector<WideString>& FieldNames,
                                         const std::vector<TQVLVariant*>& Values,
                                         bool SkipFKCheck) {
    CheckCursor(Cursor);
    if (Values.empty() || Values.size() != FieldNames.size())
        throw EQVLException(
            11448, msg::SyncInvalidItemNumber,
            {static_cast<int64_t>(Values.size()), static_cast<int64_t>(FieldNames.size())});
    if (FRecordManager == nullptr) throw EAssertionFailed("Table data without record manager");
    for (const TQVLVariant* value : Values)
        if (value == nullptr) throw EQVLException(11375, msg::NilPointerOccured);
    Cursor->FirstPosition = Cursor->LastPosition = false;
    const bool recheck = BitmapRecheck(*this, Cursor);
    const std::vector<TQVLRecordID> ids = VisibleRecordIDs(*this, Cursor);
    // The visible field number of every name, found before the first record changes.
    std::vector<int32_t> fieldNos;
    for (const WideString& name : FieldNames) {
        const int32_t found = Cursor->FVisibleFieldDefs.GetDefNumberByName(name);
        if (found < 0) throw EQVLException(11447, msg::RecordsCannotFindField, {name, FTableName});
        fieldNos.push_back(found);
    }
    const bool fkActions = FKActionsExist(*this, true);
    const bool indexes = HasIndexes(*this);
    const int32_t sessionID = CursorSessionID(Cursor);
    // The changes are made in a buffer of their own, the cursor's kept one for changes; the
    // cursor's own edit buffer (its caller's) is put back after, neither lost nor overwritten.
    // A change inside another on the same cursor (whose edit buffer is the kept one) edits in
    // a buffer made for it.
    struct TEditBuffer {
        TQVLCursor* Cursor;
        uint8_t* Saved;
        bool Own = false;
        explicit TEditBuffer(TQVLCursor* C) : Cursor(C), Saved(C->FEditRecordBuffer) {
            Own = Saved != nullptr && Saved == Cursor->FChangeRecordBuffer;
            Cursor->FEditRecordBuffer =
                Own ? Cursor->AllocateRecordBuffer() : Cursor->ChangeRecordBuffer();
        }
        ~TEditBuffer() {
            if (Own)
                Cursor->FreeRecordBuffer(Cursor->FEditRecordBuffer);
            else
                Cursor->ForgetBuffer(Cursor->FEditRecordBuffer);
            Cursor->FEditRecordBuffer = Saved;
        }
    } edit(Cursor);
    for (const TQVLRecordID& id : ids) {
        LoadRecord(*this, Cursor, id, 11449);
        if (recheck && !RecordPassesRestrictions(Cursor)) continue;
        std::memcpy(Cursor->FEditRecordBuffer, Cursor->FCurrentRecordBuffer,
                    static_cast<size_t>(Cursor->FRecordBufferSize));
        for (size_t i = 0; i < fieldNos.size(); ++i) {
            TQVLVariant value;
            value.Assign(Values[i]);
            Cursor->SetFieldValue(value, fieldNos[i], false);
        }
        CheckConstraints(Cursor, sessionID, Cursor->FCurrentRecordBuffer, Cursor->FEditRecordBuffer,
                         false, id, SkipFKCheck);
        if (Cursor->FIsView && Cursor->FIsViewWithCheckOption && !RecordPassesRestrictions(Cursor))
            throw EQVLException(12608, msg::RecordsViewCheckOption,
                                {FTableName, Cursor->FViewName});
        if (fkActions) ExecuteForeignKeyActions(Cursor, true);
        NoteRowChange();
        if (indexes) FIndexManager->UpdateRecord(Cursor);
        FRecordManager->UpdateRecord(Cursor->FCurrentRecordBuffer, id, sessionID);
    }
}

// ---- Counting and numbering -----------------------------------------------------------------

int64_t TQVLTableData::GetRecordCount(TQVLCursor* Cursor, bool) {
    CheckCursor(Cursor);
    if (!Cursor->IsViewRestricted()) return InternalGetRecordCount();
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (bitmap == nullptr) throw EAssertionFailed("Table data: cursor without visible records");
    if (!bitmap->GetActive() && SeekVisibleRecord(Cursor))
        return static_cast<int64_t>(Cursor->FKeySeek.Records.size());
    return bitmap->GetRecordCount();
}

void TQVLTableData::SetRecNo(TQVLCursor* Cursor, int64_t RecNo) {
    CheckCursor(Cursor);
    const int64_t n = GetRecordCount(Cursor, true);
    KeepVisibleRecords(Cursor);
    if (n == 0) return;
    if (RecNo >= n) RecNo = n;
    if (RecNo < 1) RecNo = 1;
    Cursor->FirstPosition = Cursor->LastPosition = false;
    if (Cursor->IsViewRestricted()) {
        Cursor->CurrentRecordID = Cursor->FRecordBitmap->GetRecordIDByRecNo(RecNo);
    } else if (Cursor->IsIndexApplied()) {
        if (FIndexManager == nullptr) throw EAssertionFailed("Table data without index manager");
        TScratchBuffer scratch(Cursor);
        Cursor->CurrentRecordID = FIndexManager->OpenIndex(Cursor->FIndexID)
                                      ->GetRecordIDByRecNo(CursorSessionID(Cursor), RecNo, nullptr);
    } else {
        InternalSetRecNo(Cursor, RecNo);
    }
}

int64_t TQVLTableData::GetRecNo(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    KeepVisibleRecords(Cursor);
    if (Cursor->FirstPosition || Cursor->LastPosition || InternalGetRecordCount() == 0) return -1;
    if (Cursor->IsViewRestricted()) {
        TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
        if (bitmap == nullptr) return -1;
        return bitmap->GetRecNoByRecordID(Cursor->CurrentRecordID);
    }
    if (Cursor->IsIndexApplied()) {
        if (FIndexManager == nullptr) return -1;
        TScratchBuffer scratch(Cursor);
        TQVLNavigationInfo info;
        info.SessionID = CursorSessionID(Cursor);
        info.GetRecordMode = grmCurrent;
        info.IndexID = -1;
        info.RecordID = Cursor->CurrentRecordID;
        info.RecordBuffer = scratch.Buffer;
        try {
            ReadRecord(info.SessionID, info);
        } catch (...) {
            return -1;
        }
        if (info.GetRecordResult != grrOK) return -1;
        return FIndexManager->OpenIndex(Cursor->FIndexID)
            ->GetRecNoByRecordID(info.SessionID, Cursor->CurrentRecordID, scratch.Buffer, nullptr);
    }
    return InternalGetRecNo(Cursor);
}

bool TQVLTableData::CheckCannotOpenExclusive(TQVLCursor* Cursor) {
    CheckCursor(Cursor);
    if (!Cursor->FExclusive) return false;
    const int32_t sessionID = CursorSessionID(Cursor);
    TQVLReadLock lock(*FCursorListThreadSync);
    for (const TQVLCursor* other : FCursorList)
        if (other != nullptr && CursorSessionID(other) != sessionID) return true;
    return false;
}

// ---- Page access ----------------------------------------------------------------------------

namespace {

TQVLTableCache& CacheOf(const std::unique_ptr<TQVLTableCache>& Cache) {
    if (Cache == nullptr) throw EAssertionFailed("Table data without page cache");
    return *Cache;
}

} // namespace

TQVLPageHandle TQVLTableData::AddPage(int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                                      bool DoNotUse) {
    return CacheOf(FCache).AddPage(SessionID, StateType, State, DoNotUse);
}

void TQVLTableData::RemovePage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                               uint32_t State) {
    CacheOf(FCache).RemovePage(SessionID, PageNo, StateType, State);
}

void TQVLTableData::RemovePages(const TQVLPageArray& Pages, int32_t SessionID,
                                TQVLDBStateType StateType, uint32_t State,
                                int32_t NumPagesFromEnd) {
    CacheOf(FCache).RemovePages(Pages, SessionID, StateType, State, NumPagesFromEnd);
}

TQVLPageHandle TQVLTableData::GetPage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                                      uint32_t State, bool ReadPage, bool UpdatePage,
                                      bool MakeCopy) {
    return CacheOf(FCache).GetPage(SessionID, PageNo, StateType, State, ReadPage, UpdatePage,
                                   MakeCopy);
}

void TQVLTableData::PutPage(TQVLPage* Page) {
    CacheOf(FCache).PutPage(Page);
}

void TQVLTableData::UpdatePage(int32_t SessionID, TQVLPage* Page, TQVLDBStateType StateType,
                               uint32_t State, bool MakeCopy) {
    CacheOf(FCache).UpdatePage(SessionID, Page, StateType, State, MakeCopy);
}

void TQVLTableData::ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) {
    TQVLTableCache& cache = CacheOf(FCache);
    // A memory table's pages change only through this cache's commits: when this one changed
    // none of them, the pages read before it are still the store's. (A disk file may have been
    // changed by another process meanwhile: its pages are read again, as before.)
    const bool carry = FStateIncPending && FInMemory && !FTemporary &&
                       cache.GetActiveSessionID() == -1;
    const uint32_t before = FStateBeforeInc;
    FStateIncPending = false;
    cache.ApplyChanges(State1, StateType2, State2);
    if (carry) cache.CarryUnchangedPages(before, State1, StateType2);
}

void TQVLTableData::CancelChanges(int32_t SessionID) {
    CacheOf(FCache).CancelSessionChanges(SessionID);
}

} // namespace qvl
