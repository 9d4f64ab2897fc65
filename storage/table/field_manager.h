// The field definitions of a table and the filling of its auto-increment fields from their
// sequences when a record is inserted.
#pragma once

#include <cstdint>

#include "storage/schema/field_defs.h"

namespace qvl {

class TQVLBaseSession;
class TQVLBaseSequenceManager;
class TQVLStream;
class TQVLTableData;

// The format version a new database header carries and a new field manager starts with.
inline constexpr double DefaultEngineVersion = 23.0;

class TQVLBaseFieldManager {
public:
    // Neither TableData nor SequenceManager (the table's) is owned.
    TQVLBaseFieldManager(TQVLTableData* TableData, TQVLBaseSequenceManager* SequenceManager);
    virtual ~TQVLBaseFieldManager();
    TQVLBaseFieldManager(const TQVLBaseFieldManager&) = delete;
    TQVLBaseFieldManager& operator=(const TQVLBaseFieldManager&) = delete;

    // Copy EngineVersion into the field definitions (it selects their stream form), then load
    // or save them.
    virtual void LoadFromStream(TQVLStream& Stream);
    virtual void SaveToStream(TQVLStream& Stream);

    // For a record about to be inserted: every auto-increment field that is NULL gets the next
    // value of its sequence, bounded by the field type's range as well as the sequence's own; one that holds a value moves its sequence past that value (read
    // sign-extended for the signed kinds) and keeps it. Both clear the null bit. Nothing
    // happens when the table has no auto-increment fields. The fields must lie inside the
    // RecordBufferSize bytes of RecordBuffer (10000 / 10002 / 10004 / 10732 otherwise, nothing
    // written for that field).
    void ApplyAutoIncValuesToRecordBuffer(TQVLBaseSession* Session, uint8_t* RecordBuffer,
                                          int32_t RecordBufferSize);

    TQVLFieldDefs& GetFieldDefs() noexcept { return FFieldDefs; }
    const TQVLFieldDefs& GetFieldDefs() const noexcept { return FFieldDefs; }
    TQVLTableData* GetTableData() const noexcept { return FTableData; }
    TQVLBaseSequenceManager* GetSequenceManager() const noexcept { return FSequenceManager; }
    double GetEngineVersion() const noexcept { return FEngineVersion; }
    void SetEngineVersion(double Value) noexcept { FEngineVersion = Value; }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLFieldDefs FFieldDefs;
    TQVLTableData* FTableData;                 // not owned
    TQVLBaseSequenceManager* FSequenceManager; // not owned
    double FEngineVersion = DefaultEngineVersion;
};

} // namespace qvl
