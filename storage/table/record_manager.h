// The record manager of a table: where the table's record images live. Each engine (memory,
// temporary, disk) derives its own; the base keeps the record buffer size, the record count and
// the repair flag, and gives the optional operations a body that does nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/shared_types.h"

namespace qvl {

// A handle of the table data's BLOB value table: the entry number (1-based, 0 for no value) in
// the low 32 bits and the entry's generation in the 16 bits above them.
using TQVLBLOBHandle = uint64_t;

class TQVLStream;

class TQVLBaseRecordManager {
public:
    TQVLBaseRecordManager() = default;
    virtual ~TQVLBaseRecordManager() = default;
    TQVLBaseRecordManager(const TQVLBaseRecordManager&) = delete;
    TQVLBaseRecordManager& operator=(const TQVLBaseRecordManager&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // Base: FRecordCount.
    virtual int64_t GetRecordCount();
    // Removes every record. SessionID -1: no particular session.
    virtual void Empty(int32_t SessionID) = 0;
    // Stores a new record image and returns its id in RecordID; True when stored.
    virtual bool AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                           int32_t SessionID) = 0;
    // Overwrites the stored image of RecordID. Base: False, nothing changed.
    virtual bool UpdateRecord(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                              int32_t SessionID);
    // Removes the record. Base: False, nothing changed.
    virtual bool DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID);
    // True when RecordID names a live record.
    virtual bool IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) = 0;
    // In: SessionID, GetRecordMode, RecordID (the current position), RecordBuffer (destination),
    // FirstPosition (before the first record), LastPosition (after the last); IndexID is not
    // used. Out: GetRecordResult, and on grrOK the image in RecordBuffer and its id in
    // RecordID; a successful move from FirstPosition or LastPosition clears that flag. An empty
    // table answers grrEOF; grmCurrent re-reads RecordID and answers grrError when it no longer
    // exists.
    virtual void GetRecordBuffer(TQVLNavigationInfo& NavigationInfo) = 0;
    // Reads the record NavigationInfo.RecordID again as it stands now, into RecordBuffer (In:
    // SessionID, RecordID, RecordBuffer, ReadFields); False, and grrError, when it no longer
    // exists. Base: IsRecordExists, then a grmCurrent GetRecordBuffer.
    virtual bool RereadRecord(TQVLNavigationInfo& NavigationInfo);
    // An estimate of the record's 1-based position in physical order; -1 when the table is
    // empty or the record lies outside it.
    virtual int64_t GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t SessionID) = 0;
    // Base: nothing. The memory and temporary engines read and write their records.
    virtual void LoadFromStream(TQVLStream& Stream);
    virtual void SaveToStream(TQVLStream& Stream);
    // Base: nothing. The memory engine appends a record read from a stream.
    virtual void AddLoadedRecord(const uint8_t* RecordBuffer, int32_t& RecordPos);
    // The next AddRecord is a row of Run: the rows of one inserting statement inside a
    // transaction, under the statement's mark (nullptr: an add by itself). A store may keep
    // what the adds of one run share (the pages they add to) from one row to the next, until
    // EndAddRun or any other change of the records. Base: nothing kept.
    virtual void SetAddRun(const void* Run) noexcept { (void)Run; }
    virtual void EndAddRun() noexcept {}

    int32_t GetRecordBufferSize() const noexcept { return FRecordBufferSize; }
    void SetRecordBufferSize(int32_t Value) noexcept { FRecordBufferSize = Value; }
    bool GetRepair() const noexcept { return FRepair.load(std::memory_order_relaxed); }
    // Every read sets it from its table: reads of many sessions run at once, and store it only
    // when it changes (the line it sits on stays shared between their processors).
    void SetRepair(bool Value) noexcept {
        if (FRepair.load(std::memory_order_relaxed) != Value)
            FRepair.store(Value, std::memory_order_relaxed);
    }

    // ---- State, in declaration order --------------------------------------------------------
    int32_t FRecordBufferSize = 0; // one record buffer in memory
    int64_t FRecordCount = 0;      // kept by the engine
    std::atomic<bool> FRepair{false}; // set while the table is being repaired
};

} // namespace qvl
