// The database component: one connection to one database for everything above the engines. It
// keeps the connection's names and flags, makes its engine session (the handle) when it
// connects, and counts its users: every Open adds one use, and its session releases uses with
// CloseDatabase.
//
// A component belongs to one session component from construction to destruction: the owner
// when that is a session, else the default session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/read_write_thread_sync.h"
#include "platform/component.h"
#include "platform/text.h"
#include "storage/session/base_session.h"

namespace qvl {

class TQVLSession;

class TQVLDatabase : public TComponent {
public:
    explicit TQVLDatabase(TComponent* AOwner);
    ~TQVLDatabase() override;
    std::string ClassName() const override { return "TQVLDatabase"; }

    // Connects when disconnected (under the session lock); every call adds one use.
    void Open();
    // Disconnects; the use count becomes 0.
    void Close();
    bool GetConnected() const noexcept { return FHandle != nullptr; }
    void SetConnected(bool Value);
    // Connected, or the database is known: a listed memory database, a listed local database,
    // or one the engine finds.
    bool Exists();

    const AnsiString& GetDatabaseName() const noexcept { return FDatabaseName; }
    void SetDatabaseName(const AnsiString& Value);
    bool GetInMemory() const noexcept { return FInMemory; }
    void SetInMemory(bool Value);
    const AnsiString& GetDatabaseFileName() const noexcept { return FDatabaseFileName; }
    void SetDatabaseFileName(const AnsiString& Value);
    const AnsiString& GetSessionName() const noexcept { return FSessionName; }
    TQVLSession* GetSession() const noexcept { return FSession; }
    TQVLBaseSession* GetHandle() const noexcept { return FHandle; }

    bool GetTemporary() const noexcept { return FTemporary; }
    void SetTemporary(bool Value) noexcept { FTemporary = Value; }
    bool GetKeepConnection() const noexcept { return FKeepConnection; }
    void SetKeepConnection(bool Value);
    bool GetHandleShared() const noexcept { return FHandleShared; }
    void SetHandleShared(bool Value);
    bool GetLocalDatabase() const noexcept { return FLocalDatabase; }
    void SetLocalDatabase(bool Value);
    bool GetExclusive() const noexcept { return FExclusive; }
    void SetExclusive(bool Value);
    bool GetReadOnly() const noexcept { return FReadOnly; }
    void SetReadOnly(bool Value);
    bool GetSkipDatabaseNameCheck() const noexcept { return FSkipDatabaseNameCheck; }
    void SetSkipDatabaseNameCheck(bool Value) noexcept { FSkipDatabaseNameCheck = Value; }
    // The use count, read under its lock.
    int32_t GetRefCount();

private:
    friend class TQVLSession;
    friend class TQVLSessionList;
    void CheckInactive();
    std::unique_ptr<TQVLBaseSession> MakeSessionHandle();
    void FreeHandle() noexcept;

    bool FKeepConnection = true;
    bool FTemporary = false;
    bool FAcquiredHandle = false;
    bool FHandleShared = false;
    bool FReadOnly = false;
    int32_t FRefCount = 0;
    TQVLBaseSession* FHandle = nullptr; // owned unless FAcquiredHandle
    TQVLSession* FSession = nullptr;
    AnsiString FSessionName;
    AnsiString FDatabaseName;
    bool FInMemory = false;
    AnsiString FDatabaseFileName;
    bool FExclusive = false;
    bool FLocalDatabase = true;
    bool FSkipDatabaseNameCheck = false;
    TQVLReadWriteThreadSyncBySingleCriticalSection FThreadSyncRefCount;
};

} // namespace qvl
