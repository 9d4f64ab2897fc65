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
#include <functional>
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
    // lock: True when granted, False when refused now (the lock manager retries). A request
    // with Info->LockX set comes from a session that holds X and takes the bytes of the modes
    // it was granted meanwhile: the X byte (its own) and the waiting levels do not stop it.
    bool LockTable(PQVLSessionLockInfo Info);
    // Releases the byte lock of Info->WaitLockType; the result of that release.
    bool UnlockTable(PQVLSessionLockInfo Info);
    // The waiting level of a session that gives up goes back to 0.
    void ClearWaitLevel(PQVLSessionLockInfo Info);

    // Milliseconds since start (wrapping), the clock of the waiting levels; GetTicks unless a
    // test replaces it.
    using TTickSource = std::function<uint32_t()>;
    void SetTickSource(TTickSource Ticks);

    // The table whose file this is (the object id its pages carry).
    int32_t GetTableID() const noexcept { return FTableID; }
    uint32_t GetMaxSessionCount() const noexcept { return FMaxSessionCount; }
    const TQVLTableLockFileHeader& GetHeader() const noexcept { return FHeader; }
    // (file size - 14) div 10, and back.
    static uint32_t MaxSessionCountOfSize(int64_t FileSize) noexcept;
    static int64_t FileSizeForSessions(uint32_t SessionCount) noexcept;

private:
    // Data position of the lock byte of LockType for Session; for ltU, the session's waiting
    // level byte or its record id instead when asked.
    int64_t GetLockBytePosition(uint32_t Session, TQVLLockType LockType, bool WaitLevelByte,
                                bool RecordIDSlot) const noexcept;
    // FHeader from the file (bounds above N - 1 clamped to it); on a read-only database the full
    // range 0 .. N - 1 without reading.
    void ReadHeader();
    // Nothing on a read-only database, as for every write below.
    void WriteHeader();
    // Every session's waiting level 0 and record id empty (0xFF bytes).
    void ResetWaitLevels();
    // Whether a request at waiting level Level gives way to a waiter with a higher one.
    bool MustYield(const TQVLSessionLockInfo& Info, uint8_t Level);

    bool LockIS(const TQVLSessionLockInfo& Info, uint32_t Session);
    bool LockS(const TQVLSessionLockInfo& Info, uint32_t Session);
    bool LockIRW(const TQVLSessionLockInfo& Info, uint32_t Session);
    bool LockRW(const TQVLSessionLockInfo& Info, uint32_t Session);
    bool LockX(const TQVLSessionLockInfo& Info, uint32_t Session);
    bool LockU(const TQVLSessionLockInfo& Info, uint32_t Session);
    // The IS release's header work: an emptied range becomes "no session".
    void AfterISRelease(uint32_t Session);

    // The session id of Info, checked against 0 .. N - 1 (50120).
    uint32_t SessionOf(const TQVLSessionLockInfo* Info) const;
    uint8_t WaitLevelOf(const TQVLSessionLockInfo& Info) const;
    // The internal file's exclusive lock; False when its bounded wait runs out.
    bool TryLockFile();
    // Whether the header's session range holds no session.
    bool IsRangeEmpty() const noexcept;
    // The sessions whose bytes a test over the range looks at: the header's range, or every
    // session when it is empty (a range that lost a session is never trusted to hold none).
    void GetScanRange(uint32_t& Lo, uint32_t& Hi) const noexcept;
    // Whether any byte of the area at AreaStart (one per session) of sessions Lo .. Hi, leaving
    // out Except (pass a value above N - 1 to leave out none), is locked.
    bool IsAnySessionByteLocked(int64_t AreaStart, uint32_t Lo, uint32_t Hi, uint32_t Except);
    // Whether a session t other than Session in the scan range has a record id equal to Record
    // and, when Locked, its U byte locked, or else a waiting level above Level.
    bool FindOtherSession(uint32_t Session, const uint8_t (&Record)[6], bool Locked, uint8_t Level);
    void WriteBytes(const void* Buffer, int32_t Count, int64_t Position);
    // Count bytes of Value from Position, in blocks.
    void FillBytes(uint8_t Value, int64_t Count, int64_t Position);

    TQVLDiskPageManager* LPageManager;
    int32_t FTableID;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    uint32_t FMaxSessionCount = 0;
    uint32_t FLastSessionNo = 0;
    TQVLTableLockFileHeader FHeader{};
    uint32_t FHeaderOffset = 3;
    uint32_t FMaxWaitTime;
    TTickSource FTicks;
};

} // namespace qvl
