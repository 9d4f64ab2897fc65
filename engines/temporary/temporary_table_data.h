// A temporary table: an append-only table of the "TEMP" database for intermediate results.
// Records are inserted and read in insertion order, never changed or deleted one by one; there
// are no locks, no transactions, no foreign keys and no constraint checks. Index pages live in a
// temporary page store of the table's own; BLOB values in one append-only temporary stream, the
// BLOB store. The table goes when its last cursor closes it.
//
// BLOB store entry: NumBlocks Int32, UncompressedSize Int64, CompressedSize Int64 (20 bytes),
// then the compressed block chain. A BLOB field of a record holds the Int64 offset of its entry.
//
// The temporary table stream, also the static result of a query sent to a client (untrusted):
// the field definitions, the index definitions with the index pages, the record-manager block,
// BLOBSize Int64, then BLOBSize bytes of the BLOB store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "codec/compressed_blob_stream.h"
#include "storage/btree/btree_keys.h"
#include "storage/page/temporary_page_manager.h"
#include "storage/table/table_data.h"

namespace qvl {

class TQVLTemporaryRecordManager;
class TQVLTemporaryStream;

inline constexpr int32_t TemporaryBLOBEntryHeadSize = 20;

class TQVLTemporaryTableData : public TQVLTableData {
public:
    TQVLTemporaryTableData(TQVLDatabaseData* aDatabaseData, int32_t RecordsPerPage,
                           int32_t AllocRecordsBy);
    // Frees the shared pages no session uses, the managers, the BLOB store and the page store.
    ~TQVLTemporaryTableData() override;

    TQVLPageManager* GetPageManager() override { return FPageManager.get(); }
    // The BLOB store: an entry stays where it is written until the store is emptied, so an
    // index key of a BLOB field orders by the value's content.
    TQVLLongValueSource* GetLongValueSource() override { return &FLongValues; }
    void CreateRecordManager() override;
    // No table sync.
    void LockThreadSync(bool WriteMode) override;
    void UnlockThreadSync() override;
    // 10132 without fields, 11426 with a foreign key (before any other table is touched).
    void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    // Removes indexes (11886 without a session when there are any), records and BLOB values.
    // The database frees the table object afterwards (the local cursor asks it to).
    void DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) override;
    // Drops every record, index entry and BLOB value (the record count starts again at 0, the
    // table state moves on); the field and index definitions stay. The table may be open, but
    // only by Cursor itself (50760 when another cursor has it open; 10072 as for any table when
    // Cursor is not one of its cursors while others are). Cursor's own position is the caller's.
    void EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) override;
    // Reads the temporary table stream under a newly drawn "TEMPORARY_TABLE_" name.
    void LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream) override;
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize,
                           bool SkipCheckIsTableOpened) override;
    void OpenTable(TQVLCursor* Cursor) override;
    // With the last cursor gone (and no table being created by it) the table is deleted.
    void CloseTable(TQVLCursor* Cursor) override;
    void AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) override;
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) override;
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t RecordNo) override;
    int32_t CompareRecordID(const TQVLRecordID& RecordID1, const TQVLRecordID& RecordID2) override;
    std::unique_ptr<TQVLStream> InternalCreateBlobStream(TQVLCursor* Cursor, bool ToInsert,
                                                         int32_t FieldNo,
                                                         TQVLBLOBOpenMode OpenMode) override;
    void WriteBLOBFieldToRecordBuffer(TQVLCursor* Cursor, int32_t FieldNo,
                                      TQVLStream* BLOBStream) override;
    // Entries are never freed: nothing to do.
    void ClearBLOBFieldInRecordBuffer(uint8_t* RecordBuffer, int32_t FieldNo) override;
    bool InsertRecord(TQVLCursor*& Cursor) override;
    bool DeleteRecord(TQVLCursor* Cursor) override;
    bool UpdateRecord(TQVLCursor* Cursor) override;
    // 11301.
    void DeleteVisibleRecords(TQVLCursor* Cursor) override;
    // A number above the record count positions on the last record; below 2 on the first.
    void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) override;
    int64_t InternalGetRecNo(TQVLCursor* Cursor) override;

    TQVLTemporaryRecordManager* GetTemporaryRecordManager() const noexcept;
    TQVLTemporaryStream* GetBLOBFile() const noexcept { return FBLOBFile.get(); }
    // The whole uncompressed value of field FieldNo whose entry starts at Offset (taken from a
    // record, so not trusted: 10141 / 10142 as for a BLOB stream, 10140 without a store).
    std::string ReadBLOBValue(int32_t FieldNo, int64_t Offset);

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLTemporaryStream> FBLOBFile; // the BLOB store, when there are BLOB fields
    int32_t FRecordsPerPage;
    int32_t FAllocRecordsBy;
    std::unique_ptr<TQVLTemporaryPageManager> FPageManager;

private:
    // The content of BLOB values for index keys, read once and kept up to a bound (values are
    // compared many times while an index is built); emptied with the store.
    class TLongValues : public TQVLLongValueSource {
    public:
        explicit TLongValues(TQVLTemporaryTableData& aTable) : FTable(aTable) {}
        std::shared_ptr<const std::string> ReadLongValue(int32_t FieldNo, const uint8_t* Slot,
                                                         int32_t SlotSize) override;
        void Clear();

    private:
        TQVLTemporaryTableData& FTable;
        std::mutex FLock;
        std::unordered_map<int64_t, std::shared_ptr<const std::string>> FValues;
        int64_t FBytes = 0;
    };
    TLongValues FLongValues{*this};

    // The entry at Offset: its compressed blocks in a stream of their own and its descriptor.
    std::unique_ptr<TQVLTemporaryStream> ReadBLOBEntry(const TQVLFieldDef& Def, int64_t Offset,
                                                       TQVLBLOBDescriptor& Descriptor);
};

} // namespace qvl
