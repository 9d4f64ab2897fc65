#include "engines/file/table_lock_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/internal_db_file.h"
#include "platform/endian.h"
#include "storage/page/page.h"

namespace qvl {

namespace {

// A range bound meaning "no session".
constexpr uint32_t NoSessionID = 0xFFFFFFFF;
// Sessions whose record ids one read of a scan takes, and bytes one fill writes at a time.
constexpr int64_t ScanBlockSessions = 4096;
constexpr int64_t FillBlockSize = 65536;
// The internal file's code for a file lock that its bounded wait could not get.
constexpr int32_t FileLockTimeOutCode = 50044;

// Holds the internal file's exclusive lock to the end of a scope (when Held).
class TFileLockHold {
public:
    explicit TFileLockHold(TQVLInternalDBFile& File, bool Held = true) : FFile(File), FHeld(Held) {}
    ~TFileLockHold() {
        if (!FHeld) return;
        try {
            FFile.UnlockFile(true);
        } catch (...) {
        }
    }
    TFileLockHold(const TFileLockHold&) = delete;
    TFileLockHold& operator=(const TFileLockHold&) = delete;

private:
    TQVLInternalDBFile& FFile;
    bool FHeld;
};

// Gives a byte lock taken by a request back when the request fails after taking it.
class TByteLockUndo {
public:
    TByteLockUndo(TQVLInternalDBFile& File, int64_t ByteNo, bool Armed = true)
        : FFile(File), FByteNo(ByteNo), FArmed(Armed) {}
    ~TByteLockUndo() {
        if (!FArmed) return;
        try {
            FFile.UnlockByte(FByteNo);
        } catch (...) {
        }
    }
    TByteLockUndo(const TByteLockUndo&) = delete;
    TByteLockUndo& operator=(const TByteLockUndo&) = delete;
    void Keep() noexcept { FArmed = false; }

private:
    TQVLInternalDBFile& FFile;
    int64_t FByteNo;
    bool FArmed;
};

// The 6 stored bytes of a record id: the page number, then the item number.
void StoreRecordID(uint8_t (&Out)[6], const TQVLRecordID& ID) noexcept {
    const int32_t pageNo = ID.PageNo;
    const uint16_t itemNo = ID.PageItemNo;
    StoreLE<int32_t>(Out, pageNo);
    StoreLE<uint16_t>(Out + 4, itemNo);
}

} // namespace

TQVLTableLockFile::TQVLTableLockFile(TQVLDiskPageManager* PageManager, TQVLCache* Cache,
                                     int32_t TableID, uint32_t MaxWaitTime)
    : LPageManager(PageManager), FTableID(TableID),
      FHandle(std::make_unique<TQVLInternalDBFile>(PageManager, PageTypeIDTableLocks, TableID,
                                                   Cache == nullptr, false, Cache)),
      FMaxWaitTime(MaxWaitTime), FTicks(&GetTicks) {}

TQVLTableLockFile::~TQVLTableLockFile() = default;

uint32_t TQVLTableLockFile::MaxSessionCountOfSize(int64_t FileSize) noexcept {
    if (FileSize < TableLockFileFixedSize) return 0;
    return static_cast<uint32_t>((FileSize - TableLockFileFixedSize) /
                                 TableLockFileBytesPerSession);
}

int64_t TQVLTableLockFile::FileSizeForSessions(uint32_t SessionCount) noexcept {
    return TableLockFileFixedSize + int64_t{TableLockFileBytesPerSession} * SessionCount;
}

int32_t TQVLTableLockFile::GetStartPageNo() const {
    if (FHandle == nullptr) throw EQVLException(10483, msg::NilPointerOccured);
    return FHandle->GetStartPageNo();
}

int32_t TQVLTableLockFile::CreateFile(int32_t SessionID, uint32_t State) {
    const uint32_t n = LPageManager->GetDBHeader().MaxSessionCount;
    if (n == 0) throw EQVLException(11889, msg::TLFInvalidMaxSessions, {int64_t{0}});
    const int64_t size = FileSizeForSessions(n);
    if (size > INT32_MAX) throw EQVLException(11889, msg::TLFInvalidMaxSessions, {int64_t{n}});
    FMaxSessionCount = n;
    FLastSessionNo = n - 1;
    FHandle->CreateFile(static_cast<int32_t>(size), SessionID, dbstNone, State);
    // The data is written as zeros: a stream file (through the cache) starts with an empty
    // stream, and a direct one leaves its data area unwritten, where reused pages carry old
    // bytes.
    if (TQVLMemoryStream* data = FHandle->GetDataStream(); data != nullptr) {
        data->SetSize(size);
        FHandle->WriteFile(SessionID, dbstTableLockFile, State);
    } else {
        FillBytes(0, size, 0);
    }
    return FHandle->GetStartPageNo();
}

void TQVLTableLockFile::OpenFile(int32_t aStartPageNo) {
    FHandle->OpenFile(aStartPageNo);
    FHandle->LockFile(true);
    try {
        FHandle->ReadFile(-1, dbstNone, 0);
    } catch (...) {
        FHandle->UnlockFile(true);
        throw;
    }
    FHandle->UnlockFile(true);
    const uint32_t n = MaxSessionCountOfSize(FHandle->GetSize());
    // The file must name as many sessions as the database has slots: the positions of the
    // session bytes depend on it in every process.
    if (n == 0 || n != LPageManager->GetDBHeader().MaxSessionCount ||
        FileSizeForSessions(n) != FHandle->GetSize())
        throw EQVLException(11890, msg::TLFInvalidMaxSessions, {int64_t{n}});
    FMaxSessionCount = n;
    FLastSessionNo = n - 1;
}

void TQVLTableLockFile::DeleteFile(int32_t aStartPageNo, int32_t SessionID, uint32_t State) {
    FHandle->OpenFile(aStartPageNo);
    FHandle->ReadFile(SessionID, dbstTableLockFile, State);
    FHandle->DeleteFile(SessionID, dbstTableLockFile, State);
}

void TQVLTableLockFile::SetTickSource(TTickSource Ticks) {
    FTicks = std::move(Ticks);
}

// ---------------------------------------------------------------------------------------------
// Positions, header and waiting levels

int64_t TQVLTableLockFile::GetLockBytePosition(uint32_t Session, TQVLLockType LockType,
                                               bool WaitLevelByte,
                                               bool RecordIDSlot) const noexcept {
    const int64_t n = FMaxSessionCount;
    switch (LockType) {
    case ltX:
        return 0;
    case ltIRW:
        return 1;
    case ltRW:
        return 2;
    case ltIS:
        return TableLockFileFixedSize + int64_t{Session};
    case ltS:
        return TableLockFileFixedSize + n + Session;
    case ltU:
        if (RecordIDSlot) return TableLockFileFixedSize + 4 * n + 6 * int64_t{Session};
        if (WaitLevelByte) return TableLockFileFixedSize + 3 * n + Session;
        return TableLockFileFixedSize + 2 * n + Session;
    }
    return -1;
}

void TQVLTableLockFile::ReadHeader() {
    if (LPageManager->GetReadOnly()) {
        // Nothing of this process reaches the file, so every session counts as using the table.
        FHeader.MinSessionID = 0;
        FHeader.MaxSessionID = FLastSessionNo;
        return;
    }
    uint8_t b[TableLockFileHeaderSize];
    FHandle->DirectReadBuffer(b, TableLockFileHeaderSize, FHeaderOffset, true);
    // A bound past the last session would take the scans beyond the session bytes.
    const auto clamp = [this](uint32_t Value) {
        return Value != NoSessionID && Value > FLastSessionNo ? FLastSessionNo : Value;
    };
    FHeader.MinSessionID = clamp(LoadLE<uint32_t>(b));
    FHeader.MaxSessionID = clamp(LoadLE<uint32_t>(b + 4));
    FHeader.IRWMaxWaitLevel = b[8];
    FHeader.RWMaxWaitLevel = b[9];
    FHeader.SMaxWaitLevel = b[10];
}

void TQVLTableLockFile::WriteHeader() {
    uint8_t b[TableLockFileHeaderSize];
    StoreLE<uint32_t>(b, FHeader.MinSessionID);
    StoreLE<uint32_t>(b + 4, FHeader.MaxSessionID);
    b[8] = FHeader.IRWMaxWaitLevel;
    b[9] = FHeader.RWMaxWaitLevel;
    b[10] = FHeader.SMaxWaitLevel;
    WriteBytes(b, TableLockFileHeaderSize, FHeaderOffset);
}

void TQVLTableLockFile::ResetWaitLevels() {
    const int64_t n = FMaxSessionCount;
    FillBytes(0, n, GetLockBytePosition(0, ltU, true, false));
    FillBytes(0xFF, 6 * n, GetLockBytePosition(0, ltU, false, true));
}

void TQVLTableLockFile::WriteBytes(const void* Buffer, int32_t Count, int64_t Position) {
    if (LPageManager->GetReadOnly()) return;
    FHandle->DirectWriteBuffer(Buffer, Count, Position, true);
}

void TQVLTableLockFile::FillBytes(uint8_t Value, int64_t Count, int64_t Position) {
    if (LPageManager->GetReadOnly()) return;
    const std::vector<uint8_t> block(static_cast<size_t>(std::min(Count, FillBlockSize)), Value);
    for (int64_t done = 0; done < Count;) {
        const int32_t n = static_cast<int32_t>(std::min(Count - done, FillBlockSize));
        FHandle->DirectWriteBuffer(block.data(), n, Position + done, true);
        done += n;
    }
}

bool TQVLTableLockFile::IsRangeEmpty() const noexcept {
    return FHeader.MinSessionID == NoSessionID || FHeader.MaxSessionID == NoSessionID ||
           FHeader.MaxSessionID < FHeader.MinSessionID;
}

void TQVLTableLockFile::GetScanRange(uint32_t& Lo, uint32_t& Hi) const noexcept {
    if (IsRangeEmpty()) {
        Lo = 0;
        Hi = FLastSessionNo;
    } else {
        Lo = FHeader.MinSessionID;
        Hi = FHeader.MaxSessionID;
    }
}

bool TQVLTableLockFile::IsAnySessionByteLocked(int64_t AreaStart, uint32_t Lo, uint32_t Hi,
                                               uint32_t Except) {
    const auto locked = [&](uint32_t From, uint32_t To) {
        return From <= To && FHandle->IsRegionLocked(AreaStart + From, int64_t{To} - From + 1);
    };
    if (Lo > Hi) return false;
    if (Except < Lo || Except > Hi) return locked(Lo, Hi);
    return (Except > Lo && locked(Lo, Except - 1)) || (Except < Hi && locked(Except + 1, Hi));
}

bool TQVLTableLockFile::FindOtherSession(uint32_t Session, const uint8_t (&Record)[6], bool Locked,
                                         uint8_t Level) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    GetScanRange(lo, hi);
    std::vector<uint8_t> ids;
    std::vector<uint8_t> levels;
    // Block by block, so that a large session count never asks for one large buffer.
    for (int64_t first = lo; first <= int64_t{hi}; first += ScanBlockSessions) {
        const int64_t count = std::min<int64_t>(ScanBlockSessions, int64_t{hi} - first + 1);
        const auto from = static_cast<uint32_t>(first);
        // One probe for the block's U bytes spares a probe per session when none is held.
        if (Locked && !FHandle->IsRegionLocked(GetLockBytePosition(from, ltU, false, false), count))
            continue;
        ids.resize(static_cast<size_t>(6 * count));
        FHandle->DirectReadBuffer(ids.data(), static_cast<int32_t>(ids.size()),
                                  GetLockBytePosition(from, ltU, false, true), true);
        if (!Locked) {
            levels.resize(static_cast<size_t>(count));
            FHandle->DirectReadBuffer(levels.data(), static_cast<int32_t>(count),
                                      GetLockBytePosition(from, ltU, true, false), true);
        }
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t t = from + static_cast<uint32_t>(i);
            if (t == Session || std::memcmp(ids.data() + 6 * i, Record, 6) != 0) continue;
            if (Locked ? FHandle->IsByteLocked(GetLockBytePosition(t, ltU, false, false))
                       : levels[static_cast<size_t>(i)] > Level)
                return true;
        }
    }
    return false;
}

bool TQVLTableLockFile::MustYield(const TQVLSessionLockInfo& Info, uint8_t Level) {
    // A session that holds X (handing its other modes to the file before X goes) has nobody
    // to yield to.
    if (Info.LockX) return false;
    if (Level < FHeader.RWMaxWaitLevel) return true;
    const bool holdsNeither = Info.NumLocksIRW == 0 && Info.NumLocksS == 0;
    switch (Info.WaitLockType) {
    case ltRW:
        return holdsNeither && (Level < FHeader.IRWMaxWaitLevel || Level < FHeader.SMaxWaitLevel);
    case ltIRW:
        return holdsNeither && Level < FHeader.IRWMaxWaitLevel;
    case ltU: {
        uint8_t record[6];
        StoreRecordID(record, Info.LockedRecordID);
        return FindOtherSession(SessionOf(&Info), record, false, Level);
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Locking

uint32_t TQVLTableLockFile::SessionOf(const TQVLSessionLockInfo* Info) const {
    if (Info == nullptr) throw EQVLException(10483, msg::NilPointerOccured);
    const int32_t id = Info->SessionID;
    // Any other id would name the bytes of another session or area.
    if (id < 0 || static_cast<uint32_t>(id) >= FMaxSessionCount)
        throw EQVLException(50122, msg::TLFInvalidSessionID, {id, int64_t{FMaxSessionCount}});
    return static_cast<uint32_t>(id);
}

uint8_t TQVLTableLockFile::WaitLevelOf(const TQVLSessionLockInfo& Info) const {
    const auto maxWait =
        static_cast<int32_t>(std::min<uint32_t>(FMaxWaitTime, std::numeric_limits<int32_t>::max()));
    return GetWaitLevelAt(FTicks(), Info.WaitTime, maxWait);
}

bool TQVLTableLockFile::TryLockFile() {
    try {
        FHandle->LockFile(true);
        return true;
    } catch (const EQVLException& e) {
        if (e.NativeError() == FileLockTimeOutCode) return false;
        throw;
    }
}

bool TQVLTableLockFile::LockTable(PQVLSessionLockInfo Info) {
    const uint32_t session = SessionOf(Info);
    const TQVLSessionLockInfo info = *Info;
    if (info.WaitLockType > ltX) return false;
    // Refused when the file lock cannot be had: the lock manager retries until its own wait
    // runs out.
    if (!TryLockFile()) return false;
    TFileLockHold hold(*FHandle);
    switch (info.WaitLockType) {
    case ltIS:
        return LockIS(info, session);
    case ltS:
        return LockS(info, session);
    case ltIRW:
        return LockIRW(info, session);
    case ltRW:
        return LockRW(info, session);
    case ltX:
        return LockX(info, session);
    case ltU:
        return LockU(info, session);
    }
    return false;
}

bool TQVLTableLockFile::LockIS(const TQVLSessionLockInfo& Info, uint32_t Session) {
    // The X byte of a session asking while it holds X is its own.
    if (!Info.LockX && FHandle->IsByteLocked(GetLockBytePosition(Session, ltX, false, false)))
        return false;
    const int64_t own = GetLockBytePosition(Session, ltIS, false, false);
    if (!FHandle->LockByte(own)) return false;
    TByteLockUndo undo(*FHandle, own);
    ReadHeader();
    const bool empty = IsRangeEmpty();
    if (!empty && Session >= FHeader.MinSessionID && Session <= FHeader.MaxSessionID) {
        undo.Keep();
        return true;
    }
    if (empty) {
        FHeader = TQVLTableLockFileHeader{Session, Session, 0, 0, 0};
        ResetWaitLevels();
    } else {
        FHeader.MinSessionID = std::min(FHeader.MinSessionID, Session);
        FHeader.MaxSessionID = std::max(FHeader.MaxSessionID, Session);
    }
    WriteHeader();
    undo.Keep();
    return true;
}

bool TQVLTableLockFile::LockS(const TQVLSessionLockInfo& Info, uint32_t Session) {
    ReadHeader();
    const uint8_t level = WaitLevelOf(Info);
    const int64_t own = GetLockBytePosition(Session, ltS, false, false);
    const bool granted = !MustYield(Info, level) &&
                         !FHandle->IsByteLocked(GetLockBytePosition(0, ltRW, false, false)) &&
                         FHandle->LockByte(own);
    if (granted) {
        TByteLockUndo undo(*FHandle, own);
        if (FHeader.SMaxWaitLevel != 0) {
            FHeader.SMaxWaitLevel = 0;
            WriteHeader();
        }
        undo.Keep();
    } else if (FHeader.SMaxWaitLevel < level) {
        FHeader.SMaxWaitLevel = level;
        WriteHeader();
    }
    return granted;
}

bool TQVLTableLockFile::LockIRW(const TQVLSessionLockInfo& Info, uint32_t Session) {
    (void)Session;
    ReadHeader();
    const uint8_t level = WaitLevelOf(Info);
    const int64_t irw = GetLockBytePosition(0, ltIRW, false, false);
    bool granted = !MustYield(Info, level) &&
                   !FHandle->IsByteLocked(GetLockBytePosition(0, ltRW, false, false));
    // A session that holds IRW holds its byte already.
    bool taken = false;
    if (granted && Info.NumLocksIRW == 0) granted = taken = FHandle->LockByte(irw);
    if (granted) {
        TByteLockUndo undo(*FHandle, irw, taken);
        if (FHeader.IRWMaxWaitLevel != 0) {
            FHeader.IRWMaxWaitLevel = 0;
            WriteHeader();
        }
        undo.Keep();
    } else if (FHeader.IRWMaxWaitLevel < level) {
        FHeader.IRWMaxWaitLevel = level;
        WriteHeader();
    }
    return granted;
}

bool TQVLTableLockFile::LockRW(const TQVLSessionLockInfo& Info, uint32_t Session) {
    ReadHeader();
    const uint8_t level = WaitLevelOf(Info);
    const int64_t rw = GetLockBytePosition(0, ltRW, false, false);
    bool granted = !MustYield(Info, level) && !FHandle->IsByteLocked(rw) &&
                   (Info.NumLocksIRW != 0 ||
                    !FHandle->IsByteLocked(GetLockBytePosition(0, ltIRW, false, false)));
    if (granted) {
        // No other session of the range may hold S; the requester's own S does not count.
        if (!IsRangeEmpty() && FHeader.MinSessionID == FHeader.MaxSessionID) {
            granted = Session == FHeader.MinSessionID;
        } else {
            uint32_t lo = 0;
            uint32_t hi = 0;
            GetScanRange(lo, hi);
            granted = !IsAnySessionByteLocked(GetLockBytePosition(0, ltS, false, false), lo, hi,
                                              Info.NumLocksS > 0 ? Session : NoSessionID);
        }
    }
    if (granted) granted = FHandle->LockByte(rw);
    if (granted) {
        TByteLockUndo undo(*FHandle, rw);
        if (FHeader.RWMaxWaitLevel != 0) {
            FHeader.RWMaxWaitLevel = 0;
            WriteHeader();
        }
        undo.Keep();
    } else if (FHeader.RWMaxWaitLevel < level) {
        FHeader.RWMaxWaitLevel = level;
        WriteHeader();
    }
    return granted;
}

bool TQVLTableLockFile::LockX(const TQVLSessionLockInfo& Info, uint32_t Session) {
    const bool holdsIS = Info.NumLocksIS > 0;
    if (IsAnySessionByteLocked(GetLockBytePosition(0, ltIS, false, false), 0, FLastSessionNo,
                               holdsIS ? Session : NoSessionID))
        return false;
    const int64_t x = GetLockBytePosition(0, ltX, false, false);
    if (!FHandle->LockByte(x)) return false;
    TByteLockUndo undo(*FHandle, x);
    // The holder's own IS keeps it in the range, so that the S and U bytes it may take after
    // giving X back are seen by the other sessions' tests.
    const uint32_t bound = holdsIS ? Session : NoSessionID;
    FHeader = TQVLTableLockFileHeader{bound, bound, 0, 0, 0};
    WriteHeader();
    ResetWaitLevels();
    undo.Keep();
    return true;
}

bool TQVLTableLockFile::LockU(const TQVLSessionLockInfo& Info, uint32_t Session) {
    ReadHeader();
    const uint8_t level = WaitLevelOf(Info);
    uint8_t record[6];
    StoreRecordID(record, Info.LockedRecordID);
    const int64_t own = GetLockBytePosition(Session, ltU, false, false);
    const int64_t levelAt = GetLockBytePosition(Session, ltU, true, false);
    const int64_t recordAt = GetLockBytePosition(Session, ltU, false, true);
    bool granted = !MustYield(Info, level) && !FindOtherSession(Session, record, true, 0);
    bool taken = false;
    if (granted) {
        taken = FHandle->LockByte(own);
        // A session asking U again (for its record or another) holds its byte already: only
        // this process can hold the bytes of its own session.
        granted = taken || Info.LockU;
    }
    if (granted) {
        TByteLockUndo undo(*FHandle, own, taken);
        const uint8_t zero = 0;
        WriteBytes(record, 6, recordAt);
        WriteBytes(&zero, 1, levelAt);
        undo.Keep();
        return true;
    }
    if (LPageManager->GetReadOnly()) return false;
    uint8_t stored[6];
    uint8_t storedLevel = 0;
    FHandle->DirectReadBuffer(stored, 6, recordAt, true);
    FHandle->DirectReadBuffer(&storedLevel, 1, levelAt, true);
    // The waiting level belongs to the record waited for. A session holding U keeps the
    // record it holds, which the other sessions' tests must go on seeing.
    if (!Info.LockU && std::memcmp(stored, record, 6) != 0) {
        WriteBytes(record, 6, recordAt);
        WriteBytes(&level, 1, levelAt);
    } else if (storedLevel < level) {
        WriteBytes(&level, 1, levelAt);
    }
    return false;
}

bool TQVLTableLockFile::UnlockTable(PQVLSessionLockInfo Info) {
    const uint32_t session = SessionOf(Info);
    const TQVLLockType type = Info->WaitLockType;
    if (type > ltX) return false;
    // The byte lock is released whatever happens to the file lock; without the file lock the
    // header stays as it is, and a range too wide is only slower.
    const bool fileLocked = TryLockFile();
    TFileLockHold hold(*FHandle, fileLocked);
    const bool released = FHandle->UnlockByte(GetLockBytePosition(session, type, false, false));
    if (released && type == ltIS && fileLocked) AfterISRelease(session);
    return released;
}

void TQVLTableLockFile::AfterISRelease(uint32_t Session) {
    // Read again: other processes may have widened the range since this object last saw it.
    ReadHeader();
    const bool onlyThisSession = FHeader.MinSessionID == Session && FHeader.MaxSessionID == Session;
    if (!IsRangeEmpty() && !onlyThisSession) return;
    FHeader = TQVLTableLockFileHeader{NoSessionID, NoSessionID, 0, 0, 0};
    ResetWaitLevels();
    WriteHeader();
}

void TQVLTableLockFile::ClearWaitLevel(PQVLSessionLockInfo Info) {
    const uint32_t session = SessionOf(Info);
    const TQVLLockType type = Info->WaitLockType;
    if (type != ltS && type != ltIRW && type != ltRW && type != ltU) return;
    // Without the file lock the level stays; the waiter's next refusal or a grant sets it.
    if (!TryLockFile()) return;
    TFileLockHold hold(*FHandle);
    if (type == ltU) {
        const uint8_t zero = 0;
        WriteBytes(&zero, 1, GetLockBytePosition(session, ltU, true, false));
        return;
    }
    ReadHeader();
    uint8_t& level = type == ltS     ? FHeader.SMaxWaitLevel
                     : type == ltIRW ? FHeader.IRWMaxWaitLevel
                                     : FHeader.RWMaxWaitLevel;
    level = 0;
    WriteHeader();
}

} // namespace qvl
