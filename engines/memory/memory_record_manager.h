// The record store of a memory table: fixed-size slots of the shared memory manager in chunks
// of a power of two slots (about 256 KiB each), one delete flag bit per slot. A store that fits
// one chunk keeps its slots in one block grown in place; past that, growth adds whole chunks and
// never moves a record: no copy of the store per growth, and no block so large that the system
// maps it apart and moves it by remapping (whose pages then fault again on their next read, one
// by one, in a point look-up of a large table). A record's id is {slot, 0}; a slot freed at the
// end of the table is handed out again, one freed in the middle is not.
//
// Flag bits of slots after the last live record are always set (deleted): every allocation and
// growth writes them so, and loading sets them after the last record read.
//
// The store also keeps each session's undo log of record changes (slots added, prior images of
// updated and deleted slots, the whole store of an emptying), since memory records live outside
// the table cache whose changes the table cancels. BLOB values that an update, delete or
// emptying lets go are released only when the change becomes final (PublishChanges); undoing
// frees the values the undone changes brought in. The table holds its session sync around every
// call; the log itself has a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/shared_types.h"
#include "storage/table/record_manager.h"

namespace qvl {

class TQVLTableData;

// Where AddLoadedRecord stands in the delete flags while a stream is loaded.
struct TQVLLoadingRecordsInfo {
    const uint8_t* pFlag = nullptr;
    int32_t BitNo = 0;
    int32_t ByteNo = 0;
};

class TQVLMemoryRecordManager : public TQVLBaseRecordManager {
public:
    // 10011 for a record size of 0. aTableData (not owned) answers the BLOB layout and frees
    // BLOB values; it may be nil for a store without BLOB fields.
    TQVLMemoryRecordManager(TQVLTableData* aTableData, int32_t RecordBufferSize,
                            int32_t AllocRecordsBy);
    ~TQVLMemoryRecordManager() override;

    void Empty(int32_t SessionID) override;
    bool AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID, int32_t SessionID) override;
    // False for a slot that is deleted or outside [first, last].
    bool UpdateRecord(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                      int32_t SessionID) override;
    bool DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID) override;
    bool IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) override;
    void GetRecordBuffer(TQVLNavigationInfo& NavigationInfo) override;
    // Round((PageNo - First) / (Last - First) x (Count - 1)) + 1 when Last > First.
    int64_t GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t SessionID) override;
    // The record-manager block. Reading checks every field against what remains in the stream
    // and against the slot count before anything is allocated (10449 .. 10453).
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) override;
    // Puts the next saved record into the slot it had (10454 / 10847 past the flags or slots).
    void AddLoadedRecord(const uint8_t* RecordBuffer, int32_t& RecordPos) override;

    // Before Dest (the stored record) is overwritten by Source: a stored value that the new
    // image drops or replaces is released; the new image's marks are cleared.
    void RewriteBLOBValues(uint8_t* SourceRecordBuffer, const uint8_t* DestRecordBuffer,
                           int32_t SessionID);

    // The emptying of the whole store as one undoable change of the session (the stored BLOB
    // values are released when it becomes final).
    void EmptyUndoable(int32_t SessionID);
    // Frees the BLOB values of every live record, then empties the store (not undoable).
    void EmptyWithBLOBValues(int32_t SessionID);

    // ---- Undo log ---------------------------------------------------------------------------
    void PublishChanges(int32_t SessionID) noexcept;
    // Every session's changes become final (a table operation that replaces the records).
    void PublishAllChanges() noexcept;
    void MarkChanges(int32_t SessionID) noexcept;
    // Undoes the session's changes since the last MarkChanges, or all of them (which ends its
    // statement marks too). Keep: BLOB handles that the undo leaves alone (a failing cursor's
    // buffer still owns them).
    void CancelChanges(int32_t SessionID, bool WholeTransaction,
                       const std::vector<TQVLBLOBHandle>& Keep = {}) noexcept;
    // Statement marks of the session, nested: RollbackMark undoes the changes since the last
    // open mark (leaving Keep alone) and ends it; ReleaseMark ends it keeping them.
    void BeginMark(int32_t SessionID);
    void ReleaseMark(int32_t SessionID) noexcept;
    void RollbackMark(int32_t SessionID, const std::vector<TQVLBLOBHandle>& Keep = {}) noexcept;
    size_t GetMarkCount(int32_t SessionID);
    // Whether any session holds changes that are not final yet.
    bool HoldsPendingChanges() noexcept;
    // Entries held for the session (tests).
    size_t GetUndoEntryCount(int32_t SessionID);

    // ---- Record numbers ---------------------------------------------------------------------
    // The slot of record number n + 1 (n from 0) in slot order; 10457 when it lies beyond the
    // flags.
    int32_t SlotOfRecordIndex(int64_t n) const;
    // The number of live slots from 0 to Slot inclusive; -1 outside the slots.
    int64_t RecordNumberOfSlot(int32_t Slot) const;

    const uint8_t* GetSlot(int32_t Slot) const noexcept {
        return FChunks[static_cast<uint32_t>(Slot) >> FChunkShift] +
               static_cast<size_t>(static_cast<uint32_t>(Slot) & FChunkMask) *
                   static_cast<size_t>(FRecordBufferSize);
    }
    // Slots per chunk (a power of two).
    int32_t GetChunkSlots() const noexcept { return FChunkMask + 1; }
    // The chunks holding the slots (empty while no slot is allocated).
    size_t GetChunkCount() const noexcept { return FChunks.size(); }
    bool IsSlotDeleted(int32_t Slot) const noexcept {
        return (FDeleteFlagBuffer[Slot >> 3] >> (Slot & 7)) & 1;
    }
    int32_t GetAllocatedRecordCount() const noexcept { return FAllocatedRecordCount; }
    int32_t GetFirstRecordID() const noexcept { return FFirstRecordID; }
    int32_t GetLastRecordID() const noexcept { return FLastRecordID; }
    bool GetNoRecordsDeleted() const noexcept { return FNoRecordsDeleted; }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLTableData* LTableData; // not owned
    // The slot blocks: while one chunk holds every slot, it holds FFirstChunkSlots of them
    // (grown in place); with more chunks, each holds GetChunkSlots().
    std::vector<uint8_t*> FChunks;
    int32_t FFirstChunkSlots = 0;
    uint32_t FChunkShift = 0;
    uint32_t FChunkMask = 0;
    uint8_t* FDeleteFlagBuffer = nullptr;
    int32_t FAllocatedRecordCount = 0;
    int32_t FAllocRecordsBy = 0;
    int32_t FFirstRecordID = 0;
    int32_t FLastRecordID = 0;
    uint8_t FBitsTable[256];
    bool FNoRecordsDeleted = true;
    TQVLLoadingRecordsInfo FLoadingRecordInfo;

private:
    enum class TUndoKind : uint8_t { Added, Updated, Deleted, Emptied };
    // The whole store, taken by an emptying.
    struct TStoreImage {
        std::vector<uint8_t*> Chunks;
        int32_t FirstChunkSlots = 0;
        uint8_t* DeleteFlagBuffer = nullptr;
        int32_t AllocatedRecordCount = 0;
        int32_t FirstRecordID = 0;
        int32_t LastRecordID = 0;
        int64_t RecordCount = 0;
    };
    struct TUndoEntry {
        TUndoKind Kind;
        int32_t Slot;
        // The values this change released (at the tail of the session's list when undone).
        uint32_t ReleasedCount = 0;
        std::unique_ptr<uint8_t[]> Image;
        std::unique_ptr<TStoreImage> Store;
        // Added: the slots Slot .. Slot + Count - 1, added one after the other with no mark
        // between them (one entry for a run of inserted rows, undone last slot first).
        int32_t Count = 1;
    };
    struct TSessionLog {
        std::vector<TUndoEntry> Entries;
        std::vector<TQVLBLOBHandle> Released; // BLOB handles to free when final
        size_t Mark = 0;
        std::vector<size_t> Marks; // entry counts at the open statement marks
    };

    size_t SlotBytes(int64_t Count) const noexcept {
        return static_cast<size_t>(Count) * static_cast<size_t>(FRecordBufferSize);
    }
    uint8_t* Slot(int32_t Index) noexcept { return const_cast<uint8_t*>(GetSlot(Index)); }
    void SetDeleted(int32_t Index, bool Deleted) noexcept {
        const uint8_t bit = static_cast<uint8_t>(1u << (Index & 7));
        if (Deleted)
            FDeleteFlagBuffer[Index >> 3] |= bit;
        else
            FDeleteFlagBuffer[Index >> 3] &= static_cast<uint8_t>(~bit);
    }
    // Grows (or first allocates) the slots so that slot Needed - 1 exists; new flags deleted.
    void GrowTo(int32_t Needed);
    // Grows the store to Count slots (0 frees it; the chunks may hold more); new flags
    // deleted. Zero clears the new slots (a load, which marks slots live before it fills
    // them); the slots an add or a restore grows are each written whole before their flag
    // says live.
    void ResizeTo(int32_t Count, bool Zero);
    // Makes the chunks hold at least Count slots; nothing changes when it fails.
    void ReserveSlots(int32_t Count);
    static void FreeChunks(std::vector<uint8_t*>& Chunks) noexcept;
    void FreeBuffers() noexcept;
    // The navigation steps; P is where the scan stopped.
    TQVLGetRecordResult StepCurrent(int32_t P) const noexcept;
    TQVLGetRecordResult StepNext(int32_t& P) const noexcept;
    TQVLGetRecordResult StepPrior(int32_t& P) const noexcept;
    // A live slot stops being one / becomes one again, keeping the counts and bounds.
    void RemoveSlot(int32_t Index) noexcept;
    void RestoreSlot(int32_t Index, const uint8_t* Image);
    // The BLOB handles of a record image that hold a value, in field order.
    void CollectBLOBHandles(const uint8_t* Image, std::vector<TQVLBLOBHandle>& Handles) const;
    void FreeHandles(const std::vector<TQVLBLOBHandle>& Handles) const noexcept;
    void FreeStoreImage(TStoreImage& Store) noexcept;
    // Logs the add of slot Id, extending the session's last entry when that is a run of adds
    // ending just before Id and no mark stands after it.
    void LogAdded(int32_t SessionID, int32_t Id);
    // Whether a mark of Log (an open statement mark or the transaction's mark) stands at Pos.
    static bool MarkAt(const TSessionLog& Log, size_t Pos) noexcept;
    // Joins the log's last two entries when both are runs of adds, the second starting where
    // the first ends, and no mark stands between them.
    static void JoinLastAdds(TSessionLog& Log) noexcept;
    void Log(int32_t SessionID, TUndoEntry Entry, const std::vector<TQVLBLOBHandle>& Released);
    void Undo(TSessionLog& Log, TUndoEntry& Entry) noexcept;
    // Undoes the log's entries down to Stop. Caller holds FLogLock.
    void UndoTo(TSessionLog& Log, size_t Stop, const std::vector<TQVLBLOBHandle>& Keep) noexcept;
    // FreeHandles less the handles the current undo keeps.
    void FreeUndoneHandles(const std::vector<TQVLBLOBHandle>& Handles) const noexcept;
    const std::vector<TQVLBLOBHandle>* FKeep = nullptr; // while an undo runs
    bool HasBLOBFields() const noexcept;
    bool IsLive(int32_t Index) const noexcept {
        return FRecordCount > 0 && Index >= 0 && Index < FAllocatedRecordCount &&
               !IsSlotDeleted(Index);
    }

    std::mutex FLogLock;
    std::unordered_map<int32_t, TSessionLog> FLogs;
};

} // namespace qvl
