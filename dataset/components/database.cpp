#include "dataset/components/database.h"

#include <atomic>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/session.h"
#include "dataset/framework/db_common.h"
#include "engines/local/local_session.h"
#include "platform/format.h"
#include "storage/table/database_data.h"

namespace qvl {

namespace {

std::atomic<uint32_t> FNextDatabaseNumber{1};

// A name no other component of the process carries yet.
AnsiString MakeUniqueDatabaseName() {
    return Format("QuorvanelDB_%d", {FormatArg(static_cast<int32_t>(FNextDatabaseNumber++))});
}

} // namespace

TQVLDatabase::TQVLDatabase(TComponent* AOwner) : TComponent(AOwner), FThreadSyncRefCount(this) {
    FSession = dynamic_cast<TQVLSession*>(AOwner);
    if (FSession == nullptr) FSession = GetDefaultSession();
    FDatabaseName = MakeUniqueDatabaseName();
    if (FSession != nullptr) {
        FSessionName = FSession->GetSessionName();
        FSession->AttachDatabase(this);
    }
}

TQVLDatabase::~TQVLDatabase() {
    Destroying();
    try {
        Close();
    } catch (...) {
    }
    FreeHandle();
    if (FSession != nullptr) FSession->DetachDatabase(this);
}

void TQVLDatabase::CheckInactive() {
    if (GetConnected()) DatabaseError(AnsiString(msg::DSDatabaseOpen) + " 4", this);
}

std::unique_ptr<TQVLBaseSession> TQVLDatabase::MakeSessionHandle() {
    auto handle = std::make_unique<TQVLLocalSession>();
    handle->FInMemory = FInMemory && !FTemporary;
    handle->FDatabaseName = FDatabaseName;
    handle->FSessionName = FSessionName;
    handle->FTemporary = FTemporary && !FInMemory;
    if (handle->FTemporary) handle->FInMemory = false;
    handle->FDatabaseFileName = (FInMemory || FTemporary) ? FDatabaseName : FDatabaseFileName;
    return handle;
}

void TQVLDatabase::FreeHandle() noexcept {
    if (FHandle == nullptr) return;
    TQVLBaseSession* handle = FHandle;
    FHandle = nullptr;
    if (FAcquiredHandle) {
        FAcquiredHandle = false;
        return;
    }
    try {
        if (handle->GetConnected()) handle->SetConnected(false);
    } catch (...) {
    }
    delete handle;
}

void TQVLDatabase::Open() {
    if (FHandle == nullptr) {
        if (FDatabaseName.empty() && !FTemporary) DatabaseError(msg::DSDatabaseNameMissing, this);
        if (FSession == nullptr) throw EQVLException(20007, msg::EngineNotInitialized);
        TQVLBaseSession* shared =
            FHandleShared ? FSession->LookupSharedHandle(FDatabaseName, FInMemory, FTemporary)
                          : nullptr;
        if (shared != nullptr) {
            FHandle = shared;
            FAcquiredHandle = true;
        } else {
            FSession->LockSession(true);
            try {
                std::unique_ptr<TQVLBaseSession> handle;
                try {
                    handle = MakeSessionHandle();
                } catch (const Exception& e) {
                    DatabaseError(AnsiString(msg::DSDatabaseOpenError) + "\r\n" + e.what(), this);
                }
                handle->FReadOnly = FReadOnly;
                handle->FExclusive = FExclusive;
                handle->SetSessionComponentManager(FSession->HandleOrNil());
                handle->SetConnected(true);
                FReadOnly = handle->FReadOnly;
                FHandle = handle.release();
                FAcquiredHandle = false;
                FSession->NotifyDatabaseEvent(dbOpen, this);
            } catch (...) {
                FSession->UnlockSession();
                throw;
            }
            FSession->UnlockSession();
        }
    }
    TQVLWriteLock lock(FThreadSyncRefCount);
    if (FRefCount == std::numeric_limits<int32_t>::max())
        throw EQVLException(50460, msg::DatabaseRefCountOverflow, {FormatArg(FDatabaseName)});
    ++FRefCount;
}

void TQVLDatabase::Close() {
    if (FHandle == nullptr) return;
    if (FSession != nullptr) FSession->NotifyDatabaseEvent(dbClose, this);
    FreeHandle();
    TQVLWriteLock lock(FThreadSyncRefCount);
    FRefCount = 0;
}

void TQVLDatabase::SetConnected(bool Value) {
    if (IsLoading()) return;
    if (Value == GetConnected()) return;
    if (Value)
        Open();
    else
        Close();
}

bool TQVLDatabase::Exists() {
    if (GetConnected()) return true;
    if (FInMemory) {
        TQVLDatabaseDataListLock lock;
        return FindDatabaseData(true, false, FDatabaseName, {}) != nullptr;
    }
    if (FLocalDatabase) {
        TQVLDatabaseDataListLock lock;
        if (FTemporary ? FindDatabaseData(false, true, FDatabaseName, {}) != nullptr
                       : FindDatabaseData(false, false, FDatabaseFileName, {}) != nullptr)
            return true;
    }
    std::unique_ptr<TQVLBaseSession> handle = MakeSessionHandle();
    return handle->GetDatabaseExists();
}

void TQVLDatabase::SetDatabaseName(const AnsiString& Value) {
    if (Value == FDatabaseName) return;
    if (!FSkipDatabaseNameCheck) {
        Close();
        if (!IsLoading()) CheckInactive();
    }
    FDatabaseName = Value;
}

void TQVLDatabase::SetInMemory(bool Value) {
    if (Value == FInMemory) return;
    Close();
    if (!IsLoading()) CheckInactive();
    FInMemory = Value;
}

void TQVLDatabase::SetDatabaseFileName(const AnsiString& Value) {
    if (Value == FDatabaseFileName) return;
    if (!IsLoading()) SetConnected(false);
    FDatabaseFileName = Value;
}

void TQVLDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    bool close;
    {
        TQVLWriteLock lock(FThreadSyncRefCount);
        close = !Value && FRefCount == 0;
    }
    if (close) Close();
}

void TQVLDatabase::SetHandleShared(bool Value) {
    CheckInactive();
    FHandleShared = Value;
}

void TQVLDatabase::SetLocalDatabase(bool Value) {
    CheckInactive();
    FLocalDatabase = Value;
}

void TQVLDatabase::SetExclusive(bool Value) {
    CheckInactive();
    FExclusive = Value;
}

void TQVLDatabase::SetReadOnly(bool Value) {
    FReadOnly = Value;
}

int32_t TQVLDatabase::GetRefCount() {
    TQVLReadLock lock(FThreadSyncRefCount);
    return FRefCount;
}

} // namespace qvl
