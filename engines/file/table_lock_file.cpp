#include "engines/file/table_lock_file.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/internal_db_file.h"
#include "platform/exception.h"
#include "storage/page/page.h"

namespace qvl {

TQVLTableLockFile::TQVLTableLockFile(TQVLDiskPageManager* PageManager, TQVLCache* Cache,
                                     int32_t TableID, uint32_t MaxWaitTime)
    : LPageManager(PageManager),
      FHandle(std::make_unique<TQVLInternalDBFile>(PageManager, PageTypeIDTableLocks, TableID,
                                                   Cache == nullptr, false, Cache)),
      FMaxWaitTime(MaxWaitTime) {}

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
    // A stream file (through the cache) is written once more with the lock file's state type.
    if (FHandle->GetDataStream() != nullptr) FHandle->WriteFile(SessionID, dbstTableLockFile, State);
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

// Locking comes with the cross-process lock work; until then every request is refused.
bool TQVLTableLockFile::LockTable(PQVLSessionLockInfo) {
    throw EAssertionFailed("Table lock file: locking is not built");
}

bool TQVLTableLockFile::UnlockTable(PQVLSessionLockInfo) {
    throw EAssertionFailed("Table lock file: locking is not built");
}

void TQVLTableLockFile::ClearWaitLevel(PQVLSessionLockInfo) {}

} // namespace qvl
