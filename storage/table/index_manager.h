// The indexes of a table: the abstract index object and the index manager that keeps the
// table's index definitions and the index objects opened on them, and keeps every index in step
// with the table's records. An index id is the object id of its definition.
//
// The B-tree index is the one implementation of TQVLIndex. Index objects live in the manager's
// open list from OpenIndex until CloseIndex or the manager's end; a pointer returned by
// OpenIndex stays valid until then. Drop, empty and create-all open an index for one step and
// close it afterwards, also when it was open before; a comparison closes only what it opened.
//
// The managers take no locks: they run inside the table data's lock and the table locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/shared_types.h"
#include "storage/schema/index_defs.h"

namespace qvl {

class TQVLBaseIndexManager;
class TQVLCursor;
class TQVLCursorIndexPosition;
class TQVLRecordBitmap;
class TQVLScanSearchCondition;
class TQVLStream;
class TQVLTableData;
class TQVLWideStringList;

// The state of a FindRecord scan between calls; each index implementation derives its own.
class TQVLIndexSearchInfo {
public:
    virtual ~TQVLIndexSearchInfo() = default;
};

class TQVLIndex {
public:
    // 11881 "Nil pointer occured" for a nil manager, 11882 when the manager has no table data.
    explicit TQVLIndex(TQVLBaseIndexManager* aIndexManager);
    virtual ~TQVLIndex();
    TQVLIndex(const TQVLIndex&) = delete;
    TQVLIndex& operator=(const TQVLIndex&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // Forgets the session's cached search positions; -1: those of every session.
    virtual void ClearIndexCache(int32_t SessionID) = 0;
    // Base: FIndexDef becomes a new copy of aIndexDef. The implementation allocates a root
    // page, writes its number into aIndexDef.RootPageNo and the copy, and inserts every record
    // of the table, read through a private cursor of the same session.
    virtual void CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& aIndexDef);
    // Base: as above. The implementation makes page pageNo an empty root and writes pageNo into
    // aIndexDef.RootPageNo and the copy.
    virtual void CreateIndex(int32_t SessionID, int32_t pageNo, TQVLIndexDef& aIndexDef);
    // Nothing without a root page. EmptyIndex: frees every page but the root and makes the root
    // empty; otherwise frees every page including the root.
    virtual void DropIndex(int32_t SessionID, bool EmptyIndex) = 0;
    // Base: FIndexDef becomes a new copy of aIndexDef; the implementation then prepares its key
    // layout.
    virtual void OpenIndex(const TQVLIndexDef& aIndexDef);
    // Like the record manager's, moving in the order of this index.
    virtual void GetRecordBuffer(int32_t SessionID, TQVLNavigationInfo& NavigationInfo) = 0;
    // Whether GetRecordBuffer reads the stored image of the record a move starts from itself,
    // when it needs it; otherwise the index manager reads it into the buffer before every move.
    virtual bool ReadsStartRecord() const noexcept { return false; }
    // A new, empty position object of this index; FreeIndexPosition frees it (nil after).
    virtual std::unique_ptr<TQVLCursorIndexPosition> CreateIndexPosition() = 0;
    virtual void FreeIndexPosition(std::unique_ptr<TQVLCursorIndexPosition>& IndexPosition) = 0;
    // Fills IndexPosition with the place of the record (key from RecordBuffer); True when found.
    virtual bool GetIndexPosition(int32_t SessionID, const TQVLRecordID& RecordID,
                                  const uint8_t* RecordBuffer,
                                  TQVLCursorIndexPosition* IndexPosition) = 0;
    // Negative, 0 or positive as the first position lies before, at or after the second.
    virtual int32_t
    CompareRecordPositionsInIndex(const TQVLCursorIndexPosition* RecordPosition1,
                                  const TQVLCursorIndexPosition* RecordPosition2) = 0;
    // 1-based position in index order, counting only what Bitmap shows when given; -1 when the
    // record is not in the index.
    virtual int64_t GetRecNoByRecordID(int32_t SessionID, const TQVLRecordID& RecordID,
                                       const uint8_t* RecordBuffer, TQVLRecordBitmap* Bitmap) = 0;
    virtual TQVLRecordID GetRecordIDByRecNo(int32_t SessionID, int64_t RecNo,
                                            TQVLRecordBitmap* Bitmap) = 0;
    virtual std::unique_ptr<TQVLIndexSearchInfo> CreateSearchInfo() = 0;
    virtual void FreeSearchInfo(std::unique_ptr<TQVLIndexSearchInfo>& SearchInfo) = 0;
    // The next record (forward or backward) between the two conditions, resuming from
    // SearchInfo unless Restart; True with its id when found.
    virtual bool FindRecord(int32_t SessionID, bool Restart, bool GoForward,
                            const TQVLScanSearchCondition* StartScanCondition,
                            const TQVLScanSearchCondition* EndScanCondition, uint8_t* RecordBuffer,
                            TQVLRecordID& RecordID, TQVLIndexSearchInfo* SearchInfo) = 0;
    // The record of the first entry whose key equals the key of an equality condition
    // (KeyRecordBuffer, KeyFieldCount), as a forward FindRecord of that condition from the start
    // finds it, without a search state: 1 found (RecordID), 0 none, -1 when the index kind has
    // no such seek (the caller scans with FindRecord).
    virtual int32_t SeekEqualKey(int32_t /*SessionID*/, const TQVLScanSearchCondition& /*C*/,
                                 TQVLRecordID& /*RecordID*/) {
        return -1;
    }
    // After FindRecord found a record of a forward scan: the ids of the records that follow it
    // where the index holds them together (a B-tree leaf), up to the scan's end and at most
    // Max, into Out, as that many further FindRecord calls would find them; the scan goes on
    // from the last one. 0 when none are taken this way (the next FindRecord decides).
    virtual int32_t TakeFollowingRecords(int32_t /*SessionID*/, TQVLIndexSearchInfo* /*SearchInfo*/,
                                         TQVLRecordID* /*Out*/, int32_t /*Max*/) {
        return 0;
    }
    // Compares the first IndexFieldCount key columns of two record images in index order.
    virtual int32_t CompareRecordBuffersByIndex(const uint8_t* Buffer1, const uint8_t* Buffer2,
                                                int32_t IndexFieldCount) = 0;
    virtual int32_t CompareConditions(const TQVLScanSearchCondition* Condition1,
                                      const TQVLScanSearchCondition* Condition2) = 0;
    virtual int64_t GetApproxRangeRecordCount(int32_t SessionID, int64_t TableRecordCount,
                                              const TQVLScanSearchCondition* RangeCondition1,
                                              const TQVLScanSearchCondition* RangeCondition2) = 0;
    // True unless the index is unique or primary, has a root page and holds the record's key.
    virtual bool CanInsertRecord(int32_t SessionID, const uint8_t* RecordBuffer) = 0;
    // True when the key did not change, else as CanInsertRecord for the new image.
    virtual bool CanUpdateRecord(int32_t SessionID, const uint8_t* OldRecordBuffer,
                                 const uint8_t* NewRecordBuffer) = 0;
    // Adds the cursor's current record (its current buffer and CurrentRecordID); makes the
    // root page when the index has none and writes its number into FIndexDef.RootPageNo.
    virtual void InsertRecord(TQVLCursor* Cursor) = 0;
    virtual void DeleteRecord(TQVLCursor* Cursor) = 0;
    // Moves the cursor's current record to its new key.
    virtual void UpdateRecord(TQVLCursor* Cursor) = 0;
    // Deletes of a run of records, for an index that takes them (DeletesRuns). AppendRunEntry
    // keeps in Run what the index needs to find the record's entry again, made from its image
    // and id while the record still exists; DeleteRunEntries takes every kept entry out of the
    // index and empties Run (20027 when one is missing). Base: no runs (EAssertionFailed): the
    // caller deletes record by record.
    virtual bool DeletesRuns() const noexcept { return false; }
    virtual void AppendRunEntry(const uint8_t* RecordBuffer, int32_t RecordBufferSize,
                                const TQVLRecordID& RecordID, std::vector<uint8_t>& Run);
    virtual void DeleteRunEntries(int32_t SessionID, std::vector<uint8_t>& Run);

    TQVLIndexDef* GetIndexDef() const noexcept { return FIndexDef.get(); }
    TQVLBaseIndexManager* GetIndexManager() const noexcept { return LIndexManager; }
    TQVLTableData* GetTableData() const noexcept { return LTableData; }

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLIndexDef> FIndexDef; // nil until created or opened
    TQVLBaseIndexManager* LIndexManager;     // not owned
    TQVLTableData* LTableData;               // not owned: the manager's, taken at construction
};

class TQVLBaseIndexManager {
public:
    explicit TQVLBaseIndexManager(TQVLTableData* aTableData);
    // Closes every open index.
    virtual ~TQVLBaseIndexManager();
    TQVLBaseIndexManager(const TQVLBaseIndexManager&) = delete;
    TQVLBaseIndexManager& operator=(const TQVLBaseIndexManager&) = delete;

    // Index definitions, then the table's page manager (a memory table carries its index pages
    // in its stream). Loading closes every open index first: they describe the old pages.
    virtual void LoadFromStream(TQVLStream& Stream);
    virtual void SaveToStream(TQVLStream& Stream);
    // Replaces the definitions by a copy of aIndexDefs (open indexes are closed first).
    virtual void CreateIndexDefs(const TQVLIndexDefs& aIndexDefs);

    // Forwarded to the definitions: the object id of a matching index or -1.
    int32_t FindIndex(const TQVLWideStringList* FieldNames, const TQVLWideStringList* AscDescList,
                      const TQVLWideStringList* CaseSensitivityList) const;
    bool IsIndexExists(const TQVLWideStringList* FieldNames, const TQVLWideStringList* AscDescList,
                       const TQVLWideStringList* CaseSensitivityList) const;

    // ClearIndexCache(SessionID) of every open index.
    void ClearIndexCache(int32_t SessionID);
    // The open index object of that id, nil when none is open.
    TQVLIndex* FindOpenIndex(int32_t IndexID) const noexcept;
    // The open index of that id, else a new one opened on its definition (20018 "Index not
    // found" without one) and kept open.
    TQVLIndex* OpenIndex(int32_t IndexID);
    // Frees the open index of that id; nothing when it is not open.
    void CloseIndex(int32_t IndexID) noexcept;
    // Gives IndexDef a new object id, stores a copy and builds the index over the table's
    // records (which sets IndexDef.RootPageNo); the stored definition then takes IndexDef. A
    // build that fails leaves no definition behind. The building object is not left open.
    // Returns the new id.
    int32_t CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& IndexDef);
    // Frees every page of the index, closes it (also when dropping fails) and deletes its
    // definition. DropAllIndexes drops the first until none is left.
    void DropIndex(int32_t SessionID, int32_t IndexID);
    void DropAllIndexes(int32_t SessionID);
    // Frees every page but the root, which becomes empty; closes the index (also on failure).
    void EmptyIndex(int32_t SessionID, int32_t IndexID);
    void EmptyAllIndexes(int32_t SessionID);
    // Moves in the order of index NavigationInfo.IndexID. Unless it starts before the first or
    // after the last record, the current record is read first through the record manager, so
    // the move starts from its key as stored; when it no longer exists the record buffer keeps
    // the key last read and the index moves on from where that key sorts.
    void GetRecordBuffer(int32_t SessionID, TQVLNavigationInfo& NavigationInfo);
    // For every definition in order: insert (update, delete) the cursor's current record and
    // clear the index's search cache of every session. An insert that gave an index its root
    // page copies the number into the stored definition. Delete first re-reads the stored
    // image of the record into the cursor's current buffer, so the keys removed are the stored
    // ones; when that record no longer exists no index is touched.
    void InsertRecord(TQVLCursor* Cursor);
    void UpdateRecord(TQVLCursor* Cursor);
    void DeleteRecord(TQVLCursor* Cursor);
    // Whether every index takes deletes in runs (TQVLIndexDeleteRun); opens every index.
    bool DeletesRuns();
    // IndexFieldCount 0: every column. 11497 "Cannot find index by ID = %d" for an unknown id.
    int32_t CompareRecordBuffersByIndex(int32_t IndexID, const uint8_t* Buffer1,
                                        const uint8_t* Buffer2, int32_t IndexFieldCount);
    // Takes one page per definition from the table data in one request and makes page i the
    // empty root of index i.
    void CreateAllIndexes(int32_t SessionID);

    TQVLTableData* GetTableData() const noexcept { return LTableData; }
    TQVLIndexDefs& GetIndexDefs() noexcept { return FIndexDefs; }
    const TQVLIndexDefs& GetIndexDefs() const noexcept { return FIndexDefs; }
    int32_t GetOpenIndexCount() const noexcept {
        return static_cast<int32_t>(FOpenIndexList.size());
    }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLTableData* LTableData; // not owned
    TQVLIndexDefs FIndexDefs;
    std::vector<std::unique_ptr<TQVLIndex>> FOpenIndexList;

protected:
    // Guards FOpenIndexList: reads of many sessions open indexes on first use at once. An index
    // once open stays until a change of the table's structure, made alone, closes it.
    mutable std::recursive_mutex FOpenSync;
    // The first open indexes, in FOpenIndexList's order, for a look without FOpenSync: a read
    // finds an index opened before without any locked step. Set under FOpenSync; an entry only
    // goes (or moves) while the table's structure changes, with no read running.
    static constexpr int32_t PublishedCount = 8;
    std::atomic<TQVLIndex*> FPublished[PublishedCount] = {};
    void Republish() noexcept;

    // A new index object of the kind this manager keeps: the B-tree index.
    virtual std::unique_ptr<TQVLIndex> CreateIndexObject();

private:
    // The stored definition of that id, 20018 when none.
    TQVLIndexDef* IndexDefByID(int32_t IndexID) const;
    void CloseAllIndexes() noexcept;
};

// The records a bulk delete removes, leaving every index of the table together: the entries
// of each record are made as it is added (from its stored image, before the record goes), and
// each index then takes its entries out leaf by leaf: one walk from the root per leaf reached
// instead of one per record. Every index must take runs (TQVLBaseIndexManager::DeletesRuns). The
// entries kept are bounded: past MaxBytes the run is flushed on the way. A run that is not
// flushed (the delete failed) deletes nothing: the caller's undo puts the records back.
// Runs inside the table's write lock, like the manager.
class TQVLIndexDeleteRun {
public:
    static constexpr size_t MaxBytes = size_t{4} << 20;

    // ExpectedRecords: how many records the caller is about to add (0: not known), so that
    // each index's entries are kept in room made once rather than grown and moved on the way.
    TQVLIndexDeleteRun(TQVLBaseIndexManager& Manager, int32_t SessionID, size_t ExpectedRecords = 0);
    TQVLIndexDeleteRun(const TQVLIndexDeleteRun&) = delete;
    TQVLIndexDeleteRun& operator=(const TQVLIndexDeleteRun&) = delete;

    // Keeps the entries of the record (its stored image and id) for every index.
    void Add(const uint8_t* RecordBuffer, int32_t RecordBufferSize, const TQVLRecordID& RecordID);
    // Takes the entries kept out of their indexes, index by index, and clears each index's
    // search cache of every session.
    void Flush();

private:
    int32_t FSessionID;
    std::vector<TQVLIndex*> FIndexes; // open while the table's structure stays
    std::vector<std::vector<uint8_t>> FRuns;
    size_t FBytes = 0;
    size_t FExpected;
};

// The session id of a cursor: its session's, -1 without a session.
int32_t CursorSessionID(const TQVLCursor* Cursor) noexcept;

} // namespace qvl
