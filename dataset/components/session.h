// Session components and the dataset layer's process-wide objects.
//
// A session component (TQVLSession) groups the database components (TQVLDatabase) that datasets
// attach to by name: it finds or makes them on demand, counts their users and closes them when
// the last one leaves. The session list (TQVLSessionList) finds sessions by name; an empty name
// means the default session "Default", which the dataset layer's start-up makes.
//
// The session lock: one process-wide re-entrant critical section (SessionCriticalSection)
// serialises every database open and create of the process. LockSession always enters it, so a
// thread waits while another thread holds it, however deeply that thread has nested; the
// nesting count is only ever changed by the thread that holds the section.
//
// Markers: an active session holds a marker object (TQVLSessionComponentManager) as its handle;
// only the object's identity matters. The default session's marker is the current-session
// handle made by CreateDefaultSessionHandle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/thread_list.h"
#include "platform/component.h"
#include "platform/critical_section.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "storage/session/base_session.h"

namespace qvl {

class TQVLDatabase;
class TQVLSession;
class TQVLWideStringList;

enum TQVLDatabaseEvent : uint8_t { dbOpen, dbClose, dbAdd, dbRemove };

// Param is the database component concerned.
using TQVLDatabaseNotifyEvent = std::function<void(TQVLDatabaseEvent DBEvent, void* Param)>;

// ---- Markers --------------------------------------------------------------------------------
// When EngineInitialized is clear: sets it and makes a marker as the current-session handle.
void CreateDefaultSessionHandle();
// When EngineInitialized is set: clears it and frees the current-session handle's marker.
void FreeDefaultSessionHandle() noexcept;
// 20007 "Database Engine is not initialized" when EngineInitialized is clear.
TQVLSessionComponentManager* GetCurrentSessionHandle();
void SetCurrentSessionHandle(TQVLSessionComponentManager* Handle) noexcept;
TQVLSessionComponentManager* CreateSessionHandle();
void FreeSessionHandle(TQVLSessionComponentManager* Handle) noexcept;
bool EngineInitialized() noexcept;

// ---- Process-wide objects -------------------------------------------------------------------
// Made by StartDatasets, freed by StopDatasets (dataset/datasets.h); nil outside.
class TQVLSessionList;
TQVLSessionList* SessionList() noexcept;
TQVLSession* GetDefaultSession() noexcept;
// The session lock's critical section (re-entrant for its holder).
TCriticalSection& SessionCriticalSection() noexcept;

// Called by the dataset layer's start-up and shut-down only.
void CreateSessionObjects();
void FreeSessionObjects() noexcept;

class TQVLSessionList {
public:
    TQVLSessionList();
    // Frees every session, the last registered first.
    ~TQVLSessionList();
    TQVLSessionList(const TQVLSessionList&) = delete;
    TQVLSessionList& operator=(const TQVLSessionList&) = delete;

    // Called by the session's constructor: the first session registered is the default one.
    void RegisterSession(TQVLSession* Session);
    void UnregisterSession(TQVLSession* Session) noexcept;
    // An empty name gives the default session; otherwise the first session whose name equals
    // SessionName (case ignored); nil when none.
    TQVLSession* FindSession(const AnsiString& SessionName);
    // FindSession, raising 20002 when it finds nothing.
    TQVLSession* GetSessionByName(const AnsiString& SessionName);
    TQVLSession* GetSession(int32_t Index);
    void GetSessionNames(TStrings& List);
    // Finds the session or makes one without owner, and makes it active.
    TQVLSession* OpenSession(const AnsiString& SessionName);
    int32_t Count();
    TQVLSession* GetCurrentSession();
    void SetCurrentSession(TQVLSession* Value);

    // Session numbers of the automatic session names (under SessionCriticalSection).
    int32_t TakeSessionNumber();
    void ReleaseSessionNumber(int32_t Number) noexcept;

    // Holds the list's lock (re-entrant) while a session checks a new name against the others
    // and takes it, so no reader of the names sees one half written.
    void LockNames() { FSessions.LockList(); }
    void UnlockNames() noexcept { FSessions.UnlockList(); }

private:
    friend void CreateSessionObjects();
    void FreeAllSessions() noexcept;

    TQVLThreadList FSessions;
    std::vector<bool> FSessionNumbers;
    std::vector<std::unique_ptr<TQVLSession>> FOwnedSessions; // those made without owner here
};

class TQVLSession : public TComponent {
public:
    explicit TQVLSession(TComponent* AOwner);
    ~TQVLSession() override;
    std::string ClassName() const override { return "TQVLSession"; }

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool GetActive() const noexcept { return FHandle != nullptr; }
    void SetActive(bool Value);

    // The session lock; WriteMode is accepted and not used.
    void LockSession(bool WriteMode);
    void UnlockSession() noexcept;
    int32_t LockCount() const noexcept { return FLockCount; }

    // AcquireDatabase without an owner.
    TQVLDatabase* OpenDatabase(const AnsiString& DatabaseName, bool InMemory, bool Temporary);
    // Releases one use of Database.
    void CloseDatabase(TQVLDatabase* Database);
    // Frees the temporary database components nobody uses.
    void DropConnections();
    TQVLDatabase* GetDatabase(int32_t Index) const;
    int32_t DatabaseCount();
    void GetDatabaseNames(TStrings& List);
    void GetTableNames(const AnsiString& DatabaseName, bool InMemory, bool Temporary,
                       TStrings& List);
    // Leaves List as it is.
    void GetTableNames(const AnsiString& DatabaseName, bool InMemory, bool Temporary,
                       TQVLWideStringList& List);

    // For the database component and the datasets.
    void AttachDatabase(TQVLDatabase* Database);
    void DetachDatabase(TQVLDatabase* Database) noexcept;
    void NotifyDatabaseEvent(TQVLDatabaseEvent DBEvent, TQVLDatabase* Param);
    TQVLDatabase* LookupDatabase(const AnsiString& DatabaseName, bool InMemory, TComponent* Owner,
                                 bool Temporary);
    // The database found or made and opened, nil when it cannot be opened (no error).
    TQVLDatabase* AcquireDatabase(const AnsiString& DatabaseName, bool InMemory, TComponent* Owner,
                                  bool Temporary);
    TQVLBaseSession* LookupSharedHandle(const AnsiString& DatabaseName, bool InMemory,
                                        bool Temporary);
    void SelectAsCurrent();

    const AnsiString& GetSessionName() const noexcept { return FSessionName; }
    void SetSessionName(const AnsiString& Value);
    bool GetAutoSessionName() const noexcept { return FAutoSessionName; }
    void SetAutoSessionName(bool Value);
    bool GetKeepConnections() const noexcept { return FKeepConnections; }
    void SetKeepConnections(bool Value) noexcept { FKeepConnections = Value; }
    bool IsDefault() const noexcept { return FDefault; }
    int32_t SessionNumber() const noexcept { return FSessionNumber; }
    // A number of this session object alone, never reused while the process runs (the names
    // of its temporary databases carry it).
    uint64_t SessionSerial() const noexcept { return FSessionSerial; }
    // Makes the session current (activating it when it has no marker) and returns its marker.
    TQVLSessionComponentManager* GetHandle();
    TQVLSessionComponentManager* HandleOrNil() const noexcept { return FHandle; }

    void SetName(const WideString& NewName) override;

    TQVLDatabaseNotifyEvent FOnDBNotify;
    std::function<void(TQVLSession* Sender)> OnStartup;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void Loaded() override;

private:
    friend class TQVLSessionList;
    void SwitchActive(bool Value);
    void RequireInactive();
    void ApplyAutoSessionName();
    void PropagateSessionName();
    void CheckAutoSessionOwner(TComponent* AOwner, bool AllSessions);

    TQVLSessionComponentManager* FHandle = nullptr;
    std::vector<TQVLDatabase*> FDatabases;
    bool FStreamedActive = false;
    bool FKeepConnections = true;
    bool FDefault = false;
    bool FAutoSessionName = false;
    bool FUpdatingAutoSessionName = false;
    AnsiString FSessionName;
    int32_t FSessionNumber = -1;
    uint64_t FSessionSerial = 0;
    int32_t FLockCount = 0;
    bool FRegistered = false;
};

} // namespace qvl
