/*
 * Chooses and reads the records of one block around the record the engine cursor stands on.
 * SetRecNo moves the cursor under the table's read lock and goes on to Load; Load makes sure the
 * cursor has a buffer, LoadWithBuffer reads the current record and splits the block into records
 * before and after it, and FillWindow reads those and puts the cursor back. FNumRecords goes in as
 * the wanted count and comes out as the count delivered. FRecords, FRecordNumbers and the record
 * slots share one index, so they must change together.
 */
#include "server/cursor/server_record_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/schema/meta_object_def.h"
#include "storage/session/cursor.h"

namespace qvl {

TQVLServerRecordCache::TQVLServerRecordCache(int32_t MinRecords, TQVLCursor* Cursor,
                                             TQVLServerRecordCacheOwner* ServerCursor,
                                             int32_t MaxRecords, TQVLTickClock Clock)
    : TQVLBaseRecordCache(std::max(MinRecords, 1), std::max(MaxRecords, 1), Cursor,
                          std::move(Clock)),
      LServerCursor(ServerCursor) {
    FLastLoadedTime = 0;
}

int32_t TQVLServerRecordCache::RecordsForCacheSize(int64_t CacheSize,
                                                   int32_t RecordSize) noexcept {
    // 65536 bytes with records of 100 bytes give 655; 50 bytes give 0, which the clamp raises to
    // 1. The test also keeps a zero record size out of the division.
    if (CacheSize <= 0 || RecordSize <= 0) return 1;
    const int64_t records = CacheSize / RecordSize;
    return static_cast<int32_t>(
        std::clamp<int64_t>(records, 1, std::numeric_limits<int32_t>::max()));
}

int32_t TQVLServerRecordCache::BlockRecordLimit() const noexcept {
    int64_t bytes = LServerCursor != nullptr ? LServerCursor->GetMaxRecordBlockSize()
                                             : DefaultMaxRecordBlockSize;
    bytes = std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max());
    // The fixed part is paid once per block, the item overhead and record size once per record. A
    // bound smaller than the fixed part makes the quotient zero or negative, and the clamp turns
    // that into one record.
    const int64_t records = (bytes - RecordBlockFixedSize) /
                            (RecordBlockItemOverhead + int64_t(RecordSize()));
    return static_cast<int32_t>(std::clamp<int64_t>(records, 1, std::numeric_limits<int32_t>::max()));
}

void TQVLServerRecordCache::EmptyBlock() {
    FNumRecords = 0;
    FRecords.SetSize(0);
    FRecordNumbers.SetSize(0);
}

// The id comes from the cursor, not from Record, so the cursor must still stand on the record
// being stored. In a cursor of one record, RecNo 1 is both ends and both ids are set.
void TQVLServerRecordCache::StoreSlot(int32_t Slot, int64_t RecNo, const uint8_t* Record) {
    const int32_t r = RecordSize();
    if (r > 0) std::memcpy(MutableSlot(Slot), Record, static_cast<size_t>(r));
    FRecordNumbers[Slot] = RecNo;
    FRecords[Slot] = LCursor->CurrentRecordID;
    if (RecNo == 1) FFirstRecordID = LCursor->CurrentRecordID;
    if (RecNo == FRecordCount) FLastRecordID = LCursor->CurrentRecordID;
}

TQVLGetRecordResult TQVLServerRecordCache::Load(TQVLGetRecordMode GetRecordMode) {
    TQVLCursor& c = *LCursor;
    // StoreSlot copies RecordSize bytes out of this buffer, so one that is too short counts as
    // none.
    if (c.FCurrentRecordBuffer != nullptr && c.FRecordBufferSize >= RecordSize())
        return LoadWithBuffer(GetRecordMode);
    // A buffer of the call's own; the caller's comes back afterwards.
    uint8_t* const held = c.FCurrentRecordBuffer;
    uint8_t* own = c.AllocateRecordBuffer();
    c.FCurrentRecordBuffer = own;
    try {
        const TQVLGetRecordResult result = LoadWithBuffer(GetRecordMode);
        c.FCurrentRecordBuffer = held;
        c.FreeRecordBuffer(own);
        return result;
    } catch (...) {
        // The caller's buffer goes back before the own one is freed, so the cursor does not keep a
        // pointer to freed memory. A failing free is swallowed to let the first exception through.
        c.FCurrentRecordBuffer = held;
        try {
            c.FreeRecordBuffer(own);
        } catch (...) {
        }
        throw;
    }
}

TQVLGetRecordResult TQVLServerRecordCache::LoadWithBuffer(TQVLGetRecordMode GetRecordMode) {
    TQVLCursor& c = *LCursor;
    TQVLGetRecordResult result = grrEOF;
    FRecordCount = c.GetRecordCount();
    // A block names the cursor's first and last records only when it holds them: ids kept from
    // an earlier block may have stopped being the ends (a filter or range changed, a record was
    // added after the last), and a client takes them as the ends.
    FFirstRecordID = EmptyRecordID;
    FLastRecordID = EmptyRecordID;

    // The minimum is applied first, so the later limits win over it: 10 wanted of 4 existing
    // records gives 4, and an empty cursor gives 0.
    int64_t n = std::max(FNumRecords, FMinRecords);
    n = std::min(n, std::max<int64_t>(FRecordCount, 0));
    n = std::min<int64_t>(n, FMaxRecords);
    n = std::min<int64_t>(n, BlockRecordLimit());
    FNumRecords = static_cast<int32_t>(n);
    Realloc(FNumRecords);

    if (FRecordCount <= 0) {
        result = c.GetRecordBuffer(GetRecordMode);
        FFirstRecordID = EmptyRecordID;
        FLastRecordID = EmptyRecordID;
        c.FirstPosition = false;
        c.LastPosition = true;
    } else {
        result = c.GetRecordBuffer(GetRecordMode);
        if (result == grrError && GetRecordMode == grmCurrent && !c.FirstPosition &&
            !c.LastPosition) {
            // The current record is gone: the block is built around the next one, or the prior
            // one when there is no next.
            result = c.GetRecordBuffer(grmNext);
            if (result != grrOK) result = c.GetRecordBuffer(grmPrior);
        }
        const int64_t recNo = c.GetRecNo();
        // A read that answered EOF or BOF keeps its answer.
        if (result == grrOK && recNo < 0) result = grrError;
        if (result == grrOK) {
            const int64_t count = FRecordCount;
            // With n 10 of 100 records, half is 4. Record 50 gets 5 before and 4 after; record 3
            // gets 2 before and 7 after; record 99 gets 1 after and 8 before. Near an end, the
            // side that runs short passes its share to the other, so the block stays full.
            const int64_t half = (n - 1) / 2;
            int64_t before, after;
            if (n == 1) {
                before = after = 0;
            } else if (n == 2) {
                after = recNo < count ? 1 : 0;
                before = 1 - after;
            } else if (n == count) {
                before = recNo - 1;
                after = count - recNo;
            } else if (recNo - 1 <= half) {
                before = recNo - 1;
                after = n - 1 - before;
            } else {
                after = std::min(count - recNo, half);
                before = n - 1 - after;
            }
            // Within the cursor's records whatever the counts say; the block then holds only
            // the records that exist.
            before = std::clamp<int64_t>(before, 0, recNo - 1);
            after = std::clamp<int64_t>(after, 0, std::max<int64_t>(count - recNo, 0));
            if (before + after + 1 < n) {
                FNumRecords = static_cast<int32_t>(before + after + 1);
                FRecords.SetSize(FNumRecords);
                FRecordNumbers.SetSize(FNumRecords);
            }
            result = FillWindow(recNo, static_cast<int32_t>(after), static_cast<int32_t>(before));
        } else {
            EmptyBlock();
        }
    }
    // Recorded for a failed or empty load as well, so FLoaded says that a load ran, not that the
    // block holds records.
    FState = c.GetTableState();
    FLastLoadedTime = Now();
    FLoaded = true;
    return result;
}

TQVLGetRecordResult TQVLServerRecordCache::FillWindow(int64_t RecNo, int32_t After,
                                                      int32_t Before) {
    TQVLCursor& c = *LCursor;
    if (Before < 0 || After < 0 || int64_t(Before) + After >= FNumRecords) {
        EmptyBlock();
        return grrError;
    }
    TQVLSavedCursorPosition saved(&c);
    uint8_t* const held = c.FCurrentRecordBuffer;
    uint8_t* work = c.AllocateRecordBuffer();
    // Runs on return and on exception alike. It is declared after saved, so it is destroyed first,
    // while saved.Position is still there to restore from.
    struct Restore {
        TQVLCursor& C;
        uint8_t* Held;
        uint8_t*& Work;
        const uint8_t* Position;
        ~Restore() {
            C.RestorePosition(Position);
            C.FCurrentRecordBuffer = Held;
            try {
                C.FreeRecordBuffer(Work);
            } catch (...) {
            }
        }
    } restore{c, held, work, saved.Position};

    StoreSlot(Before, RecNo, held);
    c.FCurrentRecordBuffer = work;
    TQVLGetRecordResult result = grrOK;
    // Slots fill downwards: with RecNo 50 and Before 2, record 49 goes to slot 1 and record 48 to
    // slot 0.
    for (int64_t i = Before - 1, recNo = RecNo - 1; i >= 0 && recNo >= 1; --i, --recNo) {
        result = c.GetRecordBuffer(grmPrior);
        if (result != grrOK) {
            EmptyBlock();
            return result;
        }
        StoreSlot(static_cast<int32_t>(i), recNo, work);
    }
    if (After > 0) {
        // The walk back left the cursor Before records early. Without going back to RecNo, the
        // forward reads would deliver records already stored, under wrong numbers.
        if (Before > 0) {
            c.RestorePosition(saved.Position);
            if (c.FRecordBufferSize > 0)
                std::memcpy(work, held, static_cast<size_t>(c.FRecordBufferSize));
        }
        for (int64_t i = Before + 1, recNo = RecNo + 1;
             i <= int64_t(Before) + After && recNo <= FRecordCount; ++i, ++recNo) {
            result = c.GetRecordBuffer(grmNext);
            if (result != grrOK) {
                EmptyBlock();
                return result;
            }
            StoreSlot(static_cast<int32_t>(i), recNo, work);
        }
    }
    return grrOK;
}

void TQVLServerRecordCache::SetRecNo(int32_t IndexID, int64_t RecNo) {
    TQVLCursor& c = *LCursor;
    c.LockTable(false);
    try {
        if (c.GetRecordCount() > 0) {
            if (IndexID != c.GetIndexID()) {
                WideString name;
                if (IndexID != -1) {
                    const TQVLMetaObjectDef* def = c.FIndexDefs.GetDefByObjectId(IndexID);
                    if (def == nullptr)
                        throw EQVLException(50862, msg::RecordCacheUnknownIndex,
                                            {int64_t(IndexID), c.FTableName});
                    name = def->GetName();
                }
                // The index comes before the move, since RecNo counts in the order of the current
                // index. For -1 the lookup is skipped and the name stays empty.
                c.SetIndexName(name);
            }
            c.SetRecNo(RecNo);
        }
        // An empty cursor gets the empty block a load gives it.
        Load(grmCurrent);
    } catch (...) {
        try {
            c.UnlockTable(false);
        } catch (...) {
        }
        throw;
    }
    // Outside the try, so a failure of this unlock does not lead to a second one.
    c.UnlockTable(false);
}

} // namespace qvl
