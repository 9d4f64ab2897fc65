// The lock file of one disk table: an internal file (page type 9) whose bytes are locked with
// byte-range locks at their place in the database file, so that the table and record locks of
// the storage core's lock manager hold between processes sharing the file. Holding the byte of a
// mode holds the lock; the other bytes carry a small header (the range of sessions using the
// table and the waiting levels that make waiters take turns), every session's record-lock
// waiting level and the record id it locks or waits for. 14 + 10 x N bytes for N session slots:
//
//   0 X, 1 IRW, 2 RW lock bytes; 3..13 the header (MinSessionID, MaxSessionID as UInt32,
//   IRWMaxWaitLevel, RWMaxWaitLevel, SMaxWaitLevel); 14 + s the IS byte of session s;
//   14 + N + s its S byte; 14 + 2N + s its U byte; 14 + 3N + s its record-lock waiting level;
//   14 + 4N + 6s the record id it locks or waits for.
//
// The disk table object makes one with the table's cache to create and delete the file, and, in
// file-server mode, one without cache (direct access) that serves the lock manager.
#pragma once

#include <cstdint>
#include <memory>

#include "core/shared_types.h"

namespace qvl {

class TQVLCache;
class TQVLDiskPageManager;
class TQVLInternalDBFile;

// Positions 3 to 13 of the lock file.
struct TQVLTableLockFileHeader {
    uint32_t MinSessionID = 0;
    uint32_t MaxSessionID = 0;
    uint8_t IRWMaxWaitLevel = 0;
    uint8_t RWMaxWaitLevel = 0;
    uint8_t SMaxWaitLevel = 0;
};
inline constexpr int32_t TableLockFileHeaderSize = 11;
inline constexpr int32_t TableLockFileFixedSize = 14;
inline constexpr int32_t TableLockFileBytesPerSession = 10;

class TQVLTableLockFile {
public:
    // Cache nil: the file is reached directly (the locking use). Not owned.
    TQVLTableLockFile(TQVLDiskPageManager* PageManager, TQVLCache* Cache, int32_t TableID,
                      uint32_t MaxWaitTime);
    ~TQVLTableLockFile();
    TQVLTableLockFile(const TQVLTableLockFile&) = delete;
    TQVLTableLockFile& operator=(const TQVLTableLockFile&) = delete;

    // The internal file's first page; 10483 without it.
    int32_t GetStartPageNo() const;
    // A new file of 14 + 10 x N zero bytes (N the database's MaxSessionCount; 11889 for 0);
    // returns its first page.
    int32_t CreateFile(int32_t SessionID, uint32_t State);
    // Opens and reads the file under its exclusive file lock; N from its size (11890 for none,
    // and when it differs from the database's MaxSessionCount).
    void OpenFile(int32_t aStartPageNo);
    // Gives every page of the file at aStartPageNo back.
    void DeleteFile(int32_t aStartPageNo, int32_t SessionID, uint32_t State);

    // The byte lock of Info->WaitLockType for Info->SessionID, under the file's exclusive file
    // lock: True when granted, False when refused now (the lock manager retries).
    bool LockTable(PQVLSessionLockInfo Info);
    // Releases the byte lock of Info->WaitLockType; the result of that release.
    bool UnlockTable(PQVLSessionLockInfo Info);
    // The waiting level of a session that gives up goes back to 0.
    void ClearWaitLevel(PQVLSessionLockInfo Info);

    uint32_t GetMaxSessionCount() const noexcept { return FMaxSessionCount; }
    const TQVLTableLockFileHeader& GetHeader() const noexcept { return FHeader; }
    // (file size - 14) div 10, and back.
    static uint32_t MaxSessionCountOfSize(int64_t FileSize) noexcept;
    static int64_t FileSizeForSessions(uint32_t SessionCount) noexcept;

private:
    TQVLDiskPageManager* LPageManager;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    uint32_t FMaxSessionCount = 0;
    uint32_t FLastSessionNo = 0;
    TQVLTableLockFileHeader FHeader{};
    uint32_t FHeaderOffset = 3;
    uint32_t FMaxWaitTime;
};

} // namespace qvl
