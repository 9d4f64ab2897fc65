// The database data: one object per open database, shared by every session of the process;
// it hands out object ids and makes the table data of its engine. Each engine (memory,
// temporary, disk) derives it and implements its abstract operations.
#pragma once

#include <cstdint>
#include <mutex>

#include "codec/compression.h"
#include "core/shared_types.h"
#include "platform/text.h"
#include "storage/schema/sequence_def.h"

namespace qvl {

class TQVLBaseSession;
class TQVLCursor;
class TQVLPageManager;
class TQVLStream;
class TQVLTableData;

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
    // A random id that is never -1 (any other value, negative ones included).
    int32_t GenerateRandomId();

    // Takes TableData out of the database's list of table data, under the database's write
    // lock when LockDatabase is set. Base: nothing (the database keeps no list here).
    virtual void RemoveTableData(TQVLTableData* TableData, bool LockDatabase) noexcept;

    // The table data of the table Cursor names (by its name, without case); nil when the
    // database holds none. Base: nil (the database keeps no list here).
    virtual TQVLTableData* FindTableData(TQVLCursor* Cursor);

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
