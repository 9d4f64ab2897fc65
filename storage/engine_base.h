// The shared objects of the base engine as far as the managers need them: the table data (one
// object per open table, shared by every cursor on it, owning the table's managers) and the
// database data (one object per open database, handing out object ids). Each engine (memory,
// temporary, disk) derives both and implements their abstract operations; the rest of their
// behaviour (cursors, locks, DDL, records, the list of open databases) is added around these.
//
// TQVLTableData is the table object that TQVLTableDataLink stands for: the visible-record sets
// and record caches reach it through that interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "codec/compression.h"
#include "core/shared_types.h"
#include "platform/text.h"
#include "storage/field_manager.h"
#include "storage/index_manager.h"
#include "storage/record_manager.h"
#include "storage/sequence_def.h"
#include "storage/sequence_manager.h"
#include "storage/table_data_link.h"

namespace qvl {

class TQVLBaseSession;
class TQVLConstraintDefs;
class TQVLCursor;
class TQVLDatabaseData;
class TQVLFieldDefs;
class TQVLIndexDefs;
class TQVLPageArray;
class TQVLPageManager;
class TQVLStream;
class TQVLTableCache;

class TQVLTableData : public TQVLTableDataLink {
public:
    // aDatabaseData is not owned.
    explicit TQVLTableData(TQVLDatabaseData* aDatabaseData);
    // Frees the index, field, record and sequence managers in that order, then the cache.
    ~TQVLTableData() override;
    TQVLTableData(const TQVLTableData&) = delete;
    TQVLTableData& operator=(const TQVLTableData&) = delete;

    // ---- Abstract operations every engine implements ---------------------------------------
    // The page manager that holds this table's pages.
    virtual TQVLPageManager* GetPageManager() = 0;
    // Creates the engine's record manager into FRecordManager.
    virtual void CreateRecordManager() = 0;
    // Creates the table from validated definitions.
    virtual void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                             TQVLConstraintDefs* ConstraintDefs) = 0;
    // Record number of a record id in the order of the engine's visible-record sets, and back.
    virtual int64_t GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) = 0;
    virtual TQVLRecordID GetRecordIDByBitmapRecNo(int64_t RecordNo) = 0;
    // 0 when equal, 1 when the first lies after the second in physical order, -1 before.
    virtual int32_t CompareRecordID(const TQVLRecordID& RecordID1,
                                    const TQVLRecordID& RecordID2) = 0;
    // Store the cursor's new record, delete its current record, write its edited record.
    virtual bool InsertRecord(TQVLCursor*& Cursor) = 0;
    virtual bool DeleteRecord(TQVLCursor* Cursor) = 0;
    virtual bool UpdateRecord(TQVLCursor* Cursor) = 0;
    // Positions the cursor at record RecNo (from 1) in physical order; its current number.
    virtual void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) = 0;
    virtual int64_t InternalGetRecNo(TQVLCursor* Cursor) = 0;

    // ---- Page access ------------------------------------------------------------------------
    // Adds NumPagesToAdd pages through the table's cache, appending their numbers to Pages.
    // EAssertionFailed when the table has no cache.
    virtual void AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                          int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                          bool DoNotUse);

    // ---- TQVLTableDataLink -------------------------------------------------------------------
    bool GetInMemory() const override { return FInMemory; }
    bool GetTemporary() const override { return FTemporary; }
    // The record manager's count; 0 without a record manager.
    int64_t InternalGetRecordCount() override;

    TQVLDatabaseData* GetDatabaseData() const noexcept { return FDatabaseData; }
    const WideString& GetTableName() const noexcept { return FTableName; }
    // Stores the name and its case-insensitive hash (0 for an empty name).
    void SetTableName(const WideString& Value);
    uint32_t GetTableNameCRC() const noexcept { return FTableNameCRC; }
    TQVLBaseFieldManager* GetFieldManager() const noexcept { return FFieldManager.get(); }
    TQVLBaseIndexManager* GetIndexManager() const noexcept { return FIndexManager.get(); }
    TQVLBaseRecordManager* GetRecordManager() const noexcept { return FRecordManager.get(); }
    TQVLBaseSequenceManager* GetSequenceManager() const noexcept { return FSequenceManager.get(); }

    // ---- State ------------------------------------------------------------------------------
    bool FRepair = false;
    TQVLDatabaseData* FDatabaseData;        // not owned
    std::unique_ptr<TQVLTableCache> FCache; // nil when the database has no page manager
    WideString FTableName;
    uint32_t FTableNameCRC = 0;
    bool FInMemory = false;
    bool FTemporary = false;
    TQVLTableState FTableState{};
    std::unique_ptr<TQVLBaseFieldManager> FFieldManager;
    std::unique_ptr<TQVLBaseIndexManager> FIndexManager;
    std::unique_ptr<TQVLBaseRecordManager> FRecordManager;
    std::unique_ptr<TQVLBaseSequenceManager> FSequenceManager;
};

class TQVLDatabaseData {
public:
    // The object-id sequence starts with its defaults: 0 .. 4294967295, last value 0, step 1,
    // cycled.
    TQVLDatabaseData();
    virtual ~TQVLDatabaseData();
    TQVLDatabaseData(const TQVLDatabaseData&) = delete;
    TQVLDatabaseData& operator=(const TQVLDatabaseData&) = delete;

    // ---- Abstract operations every engine implements ---------------------------------------
    // Replace the database's tables by those in the stream / write every table to it (only the
    // memory database does either).
    virtual void LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) = 0;
    virtual void SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                                      TQVLCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) = 0;
    // A new table data of the engine's own class for the cursor's table; the database keeps
    // and frees it.
    virtual TQVLTableData* CreateTableData(TQVLCursor* Cursor) = 0;

    // The next value of the object-id sequence: 1, 2, 3, ... from the stored last value. A
    // value past 2147483647 raises ERangeError. Sessions of several tables draw ids at once,
    // so the sequence is advanced under a lock of its own.
    int32_t GetNewObjectId();

    TQVLPageManager* GetPageManager() const noexcept { return FPageManager; }

    // ---- State ------------------------------------------------------------------------------
    AnsiString FDatabaseName;
    WideString FDatabaseNameUnicode;
    TQVLSequenceDef FObjectIdSequence;
    TQVLPageManager* FPageManager = nullptr; // set by the engine
    bool FInMemory = false;
    bool FTemporary = false;
    TQVLLockParams FLockParams{};

private:
    std::mutex FObjectIdLock;
};

} // namespace qvl
