// The temporary database "TEMP": one object for the whole run of the process, listed by the
// engines' start-up. Every session connected to it has the id 0; its tables are temporary
// tables named "TEMPORARY_TABLE_" with a random number and the thread id.
#pragma once

#include <cstdint>

#include "storage/table/database_data.h"

namespace qvl {

class TQVLTemporaryDatabaseData : public TQVLDatabaseData {
public:
    // Temporary, not in memory, named "TEMP".
    TQVLTemporaryDatabaseData();
    ~TQVLTemporaryDatabaseData() override;

    // Adds the session, then gives it the id 0.
    void ConnectSession(TQVLBaseSession* Session) override;
    // "TEMP" is never read from or written to a database stream: 20098.
    void LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) override;
    void SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t BlockSize) override;
    // Under the creation lock: a new temporary table (10 records per page, blocks of 1000
    // records) with a fresh name, which also becomes the cursor's table name; the name is drawn
    // and the table listed under the sync for writing. 12560 without a cursor.
    TQVLTableData* CreateTableData(TQVLCursor* Cursor) override;
    const char* ClassName() const noexcept override { return "TQVLTemporaryDatabaseData"; }

    // Draws names until no other table of the database has the same name hash, and gives it
    // to TableData, under the sync for writing.
    void AssignUniqueTableName(TQVLTableData& TableData);

private:
    // A name no table but Except carries. Callers hold the sync for writing.
    WideString DrawTableName(const TQVLTableData* Except) const;
};

} // namespace qvl
