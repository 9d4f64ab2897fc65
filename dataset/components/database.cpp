/*
 * Ties a database component to an engine session and passes the work on to it. MakeSessionHandle
 * builds the handle, local or from the installed remote factory; Open connects it, keeps it in
 * FHandle and counts a use; Close closes the attached datasets, frees the handle and resets the
 * count. Operations reach the engine on an open connection, through WithConnection, which opens
 * one for the call, or through WithProbeHandle, which can do without one. The use count and the
 * dataset list have a lock each, released before anything is closed.
 */
#include "dataset/components/database.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "core/hook_slot.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "dataset/components/file_saving.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/remote_session_factory.h"
#include "dataset/components/session.h"
#include "dataset/framework/dataset.h"
#include "dataset/framework/db_common.h"
#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "engines/local/local_session.h"
#include "platform/endian.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/ticks.h"
#include "platform/unicode.h"
#include "storage/session/database_path_policy.h"
#include "storage/table/database_data.h"

namespace qvl {

namespace {

// Atomic, because components may be created on several threads at once. This counter makes default
// names distinct; FNextSerial numbers the components for the text of a name clash.
std::atomic<uint32_t> FNextDatabaseNumber{1};
std::atomic<uint32_t> FNextSerial{1};

// The slot is a local static, built at the first call, so code that runs during static
// initialization can already install a factory.
TQVLHookSlot<TQVLRemoteSessionFactory>& RemoteFactorySlot() {
    static TQVLHookSlot<TQVLRemoteSessionFactory> slot;
    return slot;
}

TQVLHookSlot<TQVLTickSource>& DeleteClockSlot() {
    static TQVLHookSlot<TQVLTickSource> slot;
    return slot;
}

// "QuorvanelDB_" with a number and the thread id: no other component of the process has it.
AnsiString MakeUniqueDatabaseName() {
    // The mask drops the top bit, so that the signed %d cannot print a minus sign. The first
    // component of a process gets "QuorvanelDB_1_" followed by its thread id.
    return Format("QuorvanelDB_%d_%d",
                  {FormatArg(static_cast<int32_t>(FNextDatabaseNumber++ & 0x7FFFFFFF)),
                   FormatArg(static_cast<int32_t>(GetCurrentThreadId() & 0x7FFFFFFF))});
}

bool SameName(const AnsiString& A, const AnsiString& B) {
    return CompareWide(AnsiToWide(A), AnsiToWide(B), true) == 0;
}

// Holds a session's lock for a scope.
class TSessionLockGuard {
public:
    // Unlocking in the destructor covers the early returns and exceptions of the callers. Copying
    // is disabled because a copy would unlock a second time.
    explicit TSessionLockGuard(TQVLSession& Session) : FSession(Session) {
        FSession.LockSession(true);
    }
    ~TSessionLockGuard() { FSession.UnlockSession(); }
    TSessionLockGuard(const TSessionLockGuard&) = delete;
    TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

private:
    TQVLSession& FSession;
};

// Least significant byte first whatever the machine's own order: 0x01020304 is appended as 04 03
// 02 01.
void AppendLE32(std::vector<uint8_t>& Out, uint32_t Value) {
    for (int i = 0; i < 4; ++i)
        Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}

// Code tells which check of DoReceiveMessage failed; the text gives the read position, the message
// size and the bytes needed there.
[[noreturn]] void Damaged(int32_t Code, int64_t Position, int64_t Size, int64_t Needed) {
    throw EQVLException(Code, msg::ReceivedMessageDamaged,
                        {FormatArg(Position), FormatArg(Size), FormatArg(Needed)});
}

} // namespace

TQVLRemoteSessionFactory SetRemoteSessionFactory(TQVLRemoteSessionFactory Factory) {
    return RemoteFactorySlot().Swap(std::move(Factory));
}

TQVLRemoteSessionFactory GetRemoteSessionFactory() {
    return RemoteFactorySlot().Get();
}

TQVLTickSource SetDatabaseDeleteClock(TQVLTickSource Clock) {
    return DeleteClockSlot().Swap(std::move(Clock));
}

AnsiString GetComponentVersionText() {
    // std::to_chars never looks at the locale.
    char text[32];
    // Two decimals and a trailing space are part of the text: a version of 5.1 reads "5.10 ".
    auto result =
        std::to_chars(text, text + sizeof(text), ComponentVersion, std::chars_format::fixed, 2);
    return AnsiString(text, result.ptr) + " ";
}

// ---- Construction -----------------------------------------------------------------------------

TQVLDatabase::TQVLDatabase(TComponent* AOwner)
    : TComponent(AOwner), FThreadSyncRefCount(this),
      FBackupParams(std::make_unique<TQVLBackupParamsEditor>()),
      FConnectionParams(std::make_unique<TQVLClientConnectParamsEditor>()),
      FLockParamsEditor(std::make_unique<TQVLLockParamsEditor>()),
      FOptionsEditor(std::make_unique<TQVLOptionsEditor>()),
      FCryptoParamsEditor(std::make_unique<TQVLCryptoParamsEditor>()), FSerial(FNextSerial++) {
    // An owner that is a session becomes the component's session; any other owner, or none, leads
    // to the default session, which may be missing.
    FSession = dynamic_cast<TQVLSession*>(AOwner);
    if (FSession == nullptr) FSession = GetDefaultSession();
    // The name is set before the component is attached, so the session does not list it nameless.
    FDatabaseName = MakeUniqueDatabaseName();
    if (FSession != nullptr) {
        FSessionName = FSession->GetSessionName();
        FSession->AttachDatabase(this);
        // A session that is also the owner gets no free notification request. CheckSessionName
        // follows the same rule when it changes sessions, so requests and withdrawals match.
        if (FSession != AOwner) FreeNotification(FSession);
    }
}

// Close runs event handlers and closes datasets, so it may raise before it reaches the handle; the
// separate FreeHandle then releases it. The session is left last, because Close still notifies it.
TQVLDatabase::~TQVLDatabase() {
    Destroying();
    try {
        Close();
    } catch (...) {
    }
    FreeHandle();
    if (FSession != nullptr) FSession->DetachDatabase(this);
}

void TQVLDatabase::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // By pointer: a dataset being freed may no longer be a TDataSet to dynamic_cast.
    if (Operation == opRemove) {
        // The lock ends with this block. The Close below takes the same mutex in CloseDataSets,
        // and std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(FDataSetsLock);
        std::erase_if(FDataSets,
                      [&](TDataSet* d) { return static_cast<TComponent*>(d) == AComponent; });
    }
    if (Operation != opRemove || AComponent != FSession) return;
    if (FSession != GetDefaultSession()) {
        try {
            // Closing has to come while FSession is still set, as Close reports the event to it.
            // An error is swallowed, since the session goes away regardless.
            Close();
        } catch (...) {
        }
        FSessionName.clear();
    }
    // The session is going: the component keeps no pointer to it.
    FSession = nullptr;
}

// While the component is being loaded, SetConnected just records the wish. It is carried out here,
// when the other properties have their values; otherwise the session is looked up without being
// activated.
void TQVLDatabase::Loaded() {
    TComponent::Loaded();
    if (FStreamedConnected)
        Open();
    else
        CheckSessionName(false);
}

// ---- Checks -------------------------------------------------------------------------------

void TQVLDatabase::CheckInactive() {
    // The number after the message tells the checks apart: 4 comes from here, 2 from
    // CheckNotConnected and 3 from ValidateName.
    if (GetConnected()) DatabaseError(AnsiString(msg::DSDatabaseOpen) + " 4", this);
}

void TQVLDatabase::CheckNotConnected() {
    if (GetConnected()) DatabaseError(AnsiString(msg::DSDatabaseOpen) + " 2", this);
}

void TQVLDatabase::CheckConnected() {
    if (!GetConnected()) DatabaseError(msg::DSDatabaseClosed, this);
}

// A temporary database may go without a name.
void TQVLDatabase::CheckDatabaseName() {
    if (FDatabaseName.empty() && !FTemporary) DatabaseError(msg::DSDatabaseNameMissing, this);
}

void TQVLDatabase::CheckLocal() {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported, this);
}

// Resolves FSessionName and moves the component to that session if it differs from the present
// one. With Required the lookup is GetSessionByName and the session is activated as well; without
// it, FindSession may return null and the component stays where it is.
void TQVLDatabase::CheckSessionName(bool Required) {
    TQVLSessionList* list = SessionList();
    if (list == nullptr) throw EQVLException(20007, msg::EngineNotInitialized);
    TQVLSession* session =
        Required ? list->GetSessionByName(FSessionName) : list->FindSession(FSessionName);
    if (session != nullptr && session != FSession) {
        if (FSession != nullptr) {
            // The old session is left completely before the new one is entered, so the component
            // is not attached to two at once.
            if (FSession != Owner()) RemoveFreeNotification(FSession);
            FSession->DetachDatabase(this);
        }
        FSession = session;
        FSession->AttachDatabase(this);
        if (FSession != Owner()) FreeNotification(FSession);
        try {
            // The name was acceptable in the old session but may clash in the new one. In that
            // case it is cleared and the error goes on, with the component already attached to the
            // new session.
            ValidateName(FDatabaseName);
        } catch (...) {
            FDatabaseName.clear();
            throw;
        }
    }
    if (Required && FSession != nullptr) FSession->SetActive(true);
}

// A clash needs another component with the same name, the same in-memory and temporary flags and
// at least one counted use, unless both share handles. An unused namesake is therefore no
// obstacle.
void TQVLDatabase::ValidateName(const AnsiString& Name) {
    if (FSkipDatabaseNameCheck || Name.empty() || FSession == nullptr) return;
    // Any component of the session with this name, not only the first one found.
    for (int32_t i = 0; i < FSession->DatabaseCount(); ++i) {
        TQVLDatabase* other = FSession->GetDatabase(i);
        if (other == this || !SameName(other->FDatabaseName, Name) ||
            other->FInMemory != FInMemory || other->FTemporary != FTemporary)
            continue;
        if (FHandleShared && other->FHandleShared) continue;
        const int32_t refCount = other->GetRefCount();
        if (refCount == 0) continue;
        AnsiString text(msg::DSDatabaseOpen);
        text += " 3\r\nTemporary = ";
        text += other->FTemporary ? "True" : "False";
        text += "\r\nRefCount = " + Format("%d", {FormatArg(refCount)});
        text += "\r\nName = " + Name;
        // Names are equal in a clash, so the serial numbers in hexadecimal are what tells the two
        // components apart.
        text += "\r\nDatabase = " + Format("%.8x", {FormatArg(other->FSerial)});
        text += "\r\nSelf = " + Format("%.8x", {FormatArg(FSerial)});
        DatabaseError(text, this);
    }
}

// ---- Handles ------------------------------------------------------------------------------

std::unique_ptr<TQVLBaseSession> TQVLDatabase::MakeSessionHandle() {
    // Builds a handle from the component's properties but does not connect it. The caller owns the
    // result, and can connect it or use it as a probe.
    std::unique_ptr<TQVLBaseSession> handle;
    if (FLocalDatabase) {
        handle = std::make_unique<TQVLLocalSession>();
        handle->FInMemory = FInMemory;
        handle->FDatabaseName = FDatabaseName;
        handle->FSessionName = FSessionName;
        // In-memory wins when both flags are set: the handle is then not temporary.
        handle->FTemporary = FTemporary && !FInMemory;
        if (handle->FTemporary) handle->FInMemory = false;
        // Memory and temporary databases have no file name of their own and pass the database name
        // instead, the name under which Exists looks them up.
        handle->FDatabaseFileName = (FInMemory || FTemporary) ? FDatabaseName : FDatabaseFileName;
        handle->FDatabaseFileNameUnicode = FDatabaseFileNameUnicode;
    } else {
        TQVLRemoteSessionFactory factory = GetRemoteSessionFactory();
        if (!factory) throw EQVLException(50461, msg::RemoteSessionsUnavailable);
        TQVLRemoteSessionRequest request;
        request.DatabaseName = FConnectionParams->DatabaseName;
        request.SessionName = FSessionName;
        FConnectionParams->GetConnectParams(request.ConnectParams);
        request.MinCacheSize = FConnectionParams->MinCacheSize;
        request.MaxCacheSize = FConnectionParams->MaxCacheSize;
        // These callbacks capture this component, so the remote session must not call them once it
        // is gone. Close and the destructor delete a handle the component owns.
        request.Callbacks.OnReceiveMessage = [this](const uint8_t* Buffer, int64_t Size) {
            DoReceiveMessage(Buffer, Size);
        };
        request.Callbacks.OnDisconnectRemoteDatasets = [this](bool ServerShutdown) {
            DoDisconnectRemoteDatasets(ServerShutdown);
        };
        request.Callbacks.OnError = [this](int32_t ErrorCode, int32_t NativeError,
                                           const AnsiString& ErrorMessage) {
            if (OnError) OnError(this, ErrorCode, NativeError, ErrorMessage);
        };
        TQVLRemoteSession remote = factory(request);
        if (remote.Session == nullptr) throw EQVLException(50461, msg::RemoteSessionsUnavailable);
        handle = std::move(remote.Session);
        // A side effect beside the returned handle: SendMessage works through this function and
        // reports an unsupported operation while it is empty.
        FSendMessage = std::move(remote.SendMessage);
    }
    handle->FLockParams = FLockParamsEditor->GetLockParams();
    handle->FOptions = FOptionsEditor->GetOptions();
    FCryptoParamsEditor->GetCryptoParams(handle->FCryptoParams);
    return handle;
}

// Drops the handle without raising. An acquired handle belongs to another component or to the
// caller of SetHandle, so it is forgotten and neither disconnected nor deleted.
void TQVLDatabase::FreeHandle() noexcept {
    if (FHandle == nullptr) return;
    TQVLBaseSession* handle = FHandle;
    // Cleared before the disconnect, so that code called back meanwhile finds no handle to use or
    // free again.
    FHandle = nullptr;
    if (FAcquiredHandle) {
        FAcquiredHandle = false;
        return;
    }
    try {
        if (handle->GetConnected()) handle->SetConnected(false);
    } catch (...) {
    }
    // A block of its own, so that a failed disconnect does not skip the delete.
    try {
        delete handle;
    } catch (...) {
    }
}

// Runs Step on the open handle if there is one, else on a new handle that is not connected and is
// deleted on return. Neither FHandle nor the use count changes. The session stays locked while
// Step runs.
template <typename TStep> auto TQVLDatabase::WithProbeHandle(TStep&& Step) {
    CheckDatabaseName();
    CheckSessionName(true);
    TSessionLockGuard lock(*FSession);
    if (FHandle != nullptr) return Step(*FHandle);
    std::unique_ptr<TQVLBaseSession> handle = MakeSessionHandle();
    if (handle == nullptr) DatabaseError(msg::DSCannotCreateDatabase, this);
    return Step(*handle);
}

// Runs Step on an open connection and leaves the connection state as it was: a database opened
// here is closed again after success and after an error, one that was open stays open.
template <typename TStep> auto TQVLDatabase::WithConnection(TStep&& Step) {
    const bool wasConnected = GetConnected();
    if (!wasConnected) SetConnected(true);
    // The two branches exist because the result is kept until Close has run, and a void result
    // cannot be stored in a variable.
    if constexpr (std::is_void_v<decltype(Step(*FHandle))>) {
        try {
            Step(*FHandle);
        } catch (...) {
            if (!wasConnected) Close();
            throw;
        }
        if (!wasConnected) Close();
    } else {
        try {
            auto result = Step(*FHandle);
            if (!wasConnected) Close();
            return result;
        } catch (...) {
            if (!wasConnected) Close();
            throw;
        }
    }
}

// ---- Connection ---------------------------------------------------------------------------

void TQVLDatabase::Open() {
    // The connecting part runs when there is no handle yet, but the use count below rises on each
    // successful call, so a second Open on an open database adds a use.
    if (FHandle == nullptr) {
        if (BeforeConnect) BeforeConnect(this);
        CheckDatabaseName();
        CheckSessionName(true);
        // With shared handles the session is first asked for a namesake's open handle of the same
        // kind. Such a handle is borrowed, and FAcquiredHandle keeps FreeHandle from deleting it.
        TQVLBaseSession* shared =
            FHandleShared ? FSession->LookupSharedHandle(FDatabaseName, FInMemory, FTemporary)
                          : nullptr;
        if (shared != nullptr) {
            FHandle = shared;
            FAcquiredHandle = true;
        } else {
            // Asked before the handle is made, so that a missing factory is reported with its own
            // code and not wrapped into the general open error below.
            if (!FLocalDatabase && !GetRemoteSessionFactory())
                throw EQVLException(50461, msg::RemoteSessionsUnavailable);
            TSessionLockGuard lock(*FSession);
            std::unique_ptr<TQVLBaseSession> handle;
            try {
                handle = MakeSessionHandle();
            } catch (const Exception& e) {
                DatabaseError(AnsiString(msg::DSDatabaseOpenError) + "\r\n" + e.what(), this);
            }
            if (FLocalDatabase) {
                // These must be on the handle before it connects, as they say how the file is to
                // be opened.
                handle->FReadOnly = FReadOnly;
                handle->FExclusive = FExclusive;
            }
            handle->SetSessionComponentManager(FSession->HandleOrNil());
            // Until release() the unique_ptr owns the handle: if connecting raises, it is deleted
            // and the component stays closed.
            handle->SetConnected(true);
            // Read back because the engine may have settled on another value while connecting. The
            // options and crypto parameters below return to their editors for the same reason.
            FReadOnly = handle->FReadOnly;
            if (!FLocalDatabase) FExclusive = handle->FExclusive;
            FHandle = handle.release();
            FAcquiredHandle = false;
            FOptionsEditor->SetOptions(FHandle->FOptions);
            FCryptoParamsEditor->SetCryptoParams(FHandle->FCryptoParams);
            FSession->NotifyDatabaseEvent(dbOpen, this);
        }
        if (AfterConnect) AfterConnect(this);
    }
    TQVLWriteLock lock(FThreadSyncRefCount);
    // Tested before the increment, since a signed overflow is undefined behaviour. The lock makes
    // the test and the increment one step.
    if (FRefCount == std::numeric_limits<int32_t>::max())
        throw EQVLException(50460, msg::DatabaseRefCountOverflow, {FormatArg(FDatabaseName)});
    ++FRefCount;
}

// Counts a use without opening anything and returns a token that gives the use back when its last
// copy goes. The token holds a plain pointer to the component, which therefore has to outlive it.
std::shared_ptr<void> TQVLDatabase::KeepInUse() {
    {
        TQVLWriteLock lock(FThreadSyncRefCount);
        if (FRefCount == std::numeric_limits<int32_t>::max())
            throw EQVLException(50460, msg::DatabaseRefCountOverflow, {FormatArg(FDatabaseName)});
        ++FRefCount;
    }
    // Given back as a dataset gives its use back: the last one closes (or frees) the database.
    return std::shared_ptr<void>(this, [](void* Database) {
        auto* database = static_cast<TQVLDatabase*>(Database);
        try {
            // Runs in a deleter, which must not throw, so errors end here. Without a session there
            // is nobody to give the use back to and nothing happens.
            if (TQVLSession* session = database->GetSession()) session->CloseDatabase(database);
        } catch (...) {
        }
    });
}

// Closes whatever the use count says and sets it to 0. The session is notified while the handle
// still exists, and the datasets are closed before it is freed because they work through it.
void TQVLDatabase::Close() {
    if (FHandle == nullptr) return;
    if (BeforeDisconnect) BeforeDisconnect(this);
    if (FSession != nullptr) FSession->NotifyDatabaseEvent(dbClose, this);
    CloseDataSets();
    FreeHandle();
    {
        TQVLWriteLock lock(FThreadSyncRefCount);
        FRefCount = 0;
    }
    if (AfterDisconnect) AfterDisconnect(this);
}

// Setting the present state again changes nothing, so unlike a repeated Open it does not add a
// use.
void TQVLDatabase::SetConnected(bool Value) {
    if (IsLoading()) {
        FStreamedConnected = Value;
        return;
    }
    if (Value == GetConnected()) return;
    if (Value)
        Open();
    else
        Close();
}

// Adopts a handle without owning it; passing null just disconnects. The handle must carry the
// session manager of this component's session, else it is refused. No use is counted.
void TQVLDatabase::SetHandle(TQVLBaseSession* Handle) {
    Close();
    if (Handle == nullptr) return;
    CheckDatabaseName();
    CheckSessionName(true);
    if (Handle->GetSessionComponentManager() != FSession->HandleOrNil())
        DatabaseError(msg::DSHandleOtherSession, this);
    FHandle = Handle;
    FAcquiredHandle = true;
    FSession->NotifyDatabaseEvent(dbOpen, this);
}

// Asks the cheapest source first: the own connection, then the databases open in this process, and
// last a probe handle. The list lock is held for the lookups and is released before the probe is
// made.
bool TQVLDatabase::Exists() {
    if (GetConnected()) return true;
    if (FInMemory) {
        TQVLDatabaseDataListLock lock;
        return FindDatabaseData(true, false, FDatabaseName, {}) != nullptr;
    }
    if (FLocalDatabase) {
        TQVLDatabaseDataListLock lock;
        // Temporary databases are answered from the process list alone, without a look at the
        // disk.
        if (FTemporary) return FindDatabaseData(false, true, FDatabaseName, {}) != nullptr;
        if (FindDatabaseData(false, false, FDatabaseFileName, FDatabaseFileNameUnicode) != nullptr)
            return true;
    }
    std::unique_ptr<TQVLBaseSession> handle = MakeSessionHandle();
    return handle->GetDatabaseExists();
}

// ---- Files --------------------------------------------------------------------------------

std::string TQVLDatabase::OSFileName() const {
    // The wide name is used if there is one. The setters clear the other name, so the two do not
    // compete.
    return FDatabaseFileNameUnicode.empty() ? AnsiToOSFileName(FDatabaseFileName)
                                            : WideToUtf8(FDatabaseFileNameUnicode);
}

// The path check applies to disk databases, the ones with a real file. The handle is thrown away
// after the creation: the component stays closed and needs an Open.
void TQVLDatabase::CreateDatabase() {
    CheckDatabaseName();
    CheckSessionName(true);
    CheckNotConnected();
    if (FLocalDatabase && !FInMemory && !FTemporary)
        CheckDatabasePath(dpoCreate, OSFileName(), nullptr);
    TSessionLockGuard lock(*FSession);
    std::unique_ptr<TQVLBaseSession> handle = MakeSessionHandle();
    if (handle == nullptr) DatabaseError(msg::DSCannotCreateDatabase, this);
    handle->CreateDatabase();
}

void TQVLDatabase::DeleteDatabase() {
    // With FSkipDatabaseNameCheck the tests are left out, and a memory database still in use may
    // be deleted by the deferred way below.
    if (!FSkipDatabaseNameCheck) {
        CheckDatabaseName();
        CheckSessionName(true);
        CheckNotConnected();
    }
    if (FInMemory) {
        // The list lock is held from the lookup to the delete, so that no session can join between
        // the count and the removal.
        TQVLDatabaseDataListLock lock;
        TQVLDatabaseData* database = FindDatabaseData(true, false, FDatabaseName, {});
        if (database == nullptr) return;
        const int32_t count = database->GetSessionsCount();
        if (count > 0 && !FSkipDatabaseNameCheck)
            throw EQVLException(11945, msg::DatabaseUsedByOtherSessions,
                                {FormatArg(FDatabaseName), FormatArg(count)});
        if (count > 0) {
            // Its sessions still use it: it loses its name at once, so no lookup finds it and
            // the name is free, and the list frees it when its last session disconnects.
            database->FDatabaseName.clear();
            database->FFreeWhenUnused = true;
            return;
        }
        delete database; // leaves the list itself
        return;
    }
    if (!FLocalDatabase || FTemporary) throw EQVLException(12167, msg::OperationNotSupported);
    const std::string fileName = OSFileName();
    CheckDatabasePath(dpoDelete, fileName, nullptr);
    if (!DeleteDiskDatabase())
        throw EQVLException(12166, msg::DatabaseCannotDeleteFile, {FormatArg(FDatabaseFileName)});
}

// The checks come first: Linux deletes a file that is open. Deletes nothing while the database
// is open in this process or another process holds the file.
bool TQVLDatabase::DeleteDiskDatabase() {
    const std::string fileName = OSFileName();
    {
        TQVLDatabaseDataListLock lock;
        // A database open in this process stands in the list, which is asked before the file
        // itself is touched.
        if (FindDatabaseData(false, false, FDatabaseFileName, FDatabaseFileNameUnicode) != nullptr)
            return false;
    }
    if (!FileExists(fileName)) {
        // A missing file counts as deleted. A journal left beside it is removed, because a new
        // database of the same name would otherwise be opened with the old one's journal.
        RemoveJournalOf(fileName);
        return true;
    }
    // Another process that has the file open holds its share-mode bytes.
    const int probe = FileOpenShared(fileName, fmOpenReadWrite | fmShareExclusive);
    if (probe < 0) return false;
    // The handle served to show that nobody else holds the file and is not needed for the unlink.
    FileClose(probe);
    TQVLTickSource clock = DeleteClockSlot().Get();
    auto now = [&] { return clock ? clock() : GetTickCount(); };
    const uint32_t start = now();
    // At most 100 ms of retries; the count bounds the loop whatever the clock does.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // A file that is already gone ends the loop like a successful unlink.
        if (FileUnlink(fileName) == 0 || !FileExists(fileName)) break;
        if (TicksElapsed(start, now()) > 100) break;
        Sleep(1);
    }
    if (FileExists(fileName)) return false;
    // Removed after the database file is certainly gone; while the file still exists, its journal
    // may be needed to repair it.
    RemoveJournalOf(fileName);
    return true;
}

// Moves the file to a new name and takes that name over. The wide name is used if given, else the
// ANSI one; an empty or unchanged name does nothing. The component must be closed, and both paths
// must pass the path check.
void TQVLDatabase::RenameDatabase(const AnsiString& NewDatabaseFileName,
                                  const WideString& NewDatabaseFileNameUnicode) {
    CheckDatabaseName();
    CheckSessionName(true);
    CheckNotConnected();
    const bool wide = !NewDatabaseFileNameUnicode.empty();
    if (wide ? NewDatabaseFileNameUnicode == FDatabaseFileNameUnicode
             : NewDatabaseFileName.empty() || NewDatabaseFileName == FDatabaseFileName)
        return;
    const std::string oldName = OSFileName();
    const std::string newName =
        wide ? WideToUtf8(NewDatabaseFileNameUnicode) : AnsiToOSFileName(NewDatabaseFileName);
    CheckDatabasePath(dpoRename, oldName, nullptr);
    CheckDatabasePath(dpoRename, newName, nullptr);
    auto fail = [&](int Code) {
        throw EQVLException(30378, msg::DBFileCannotRename,
                            {FormatArg(oldName), FormatArg(newName), FormatArg(Code),
                             FormatArg(std::string(std::strerror(Code)))});
    };
    {
        TQVLDatabaseDataListLock lock;
        // The same list test as in DeleteDiskDatabase: a file open anywhere in this process is
        // reported as busy.
        if (FindDatabaseData(false, false, FDatabaseFileName, FDatabaseFileNameUnicode) != nullptr)
            fail(EBUSY);
    }
    // The journal is found by the name of the database file and would lose its database in the
    // rename, so it is played back first.
    PlayBackJournal();
    // link + unlink never replaces an existing file.
    if (::link(oldName.c_str(), newName.c_str()) != 0) fail(errno);
    if (::unlink(oldName.c_str()) != 0) {
        // The next unlink may change errno, so the cause is saved first. That unlink takes the new
        // name back, leaving the file under the old one alone.
        const int code = errno;
        ::unlink(newName.c_str());
        fail(code);
    }
    RemoveJournalOf(oldName);
    // A leftover journal at the new name belongs to some earlier file and must not be applied to
    // this one.
    RemoveJournalOf(newName);
    if (wide)
        FDatabaseFileNameUnicode = NewDatabaseFileNameUnicode;
    else
        FDatabaseFileName = NewDatabaseFileName;
}

// A journal (or a write-ahead log) beside the file is played back by an exclusive open of it.
void TQVLDatabase::PlayBackJournal() {
    // A session of its own, outside this component's connection, does the work just by connecting
    // and disconnecting. Without a journal or log the file is not opened at all.
    if (!FileExists(JournalFileNameOf(OSFileName())) && !FileExists(LogFileNameOf(OSFileName())))
        return;
    auto player = std::make_unique<TQVLLocalSession>();
    player->FDatabaseFileName = FDatabaseFileName;
    player->FDatabaseFileNameUnicode = FDatabaseFileNameUnicode;
    player->FExclusive = true;
    player->FLockParams = FLockParamsEditor->GetLockParams();
    player->SetConnected(true);
    player->SetConnected(false);
}

// ---- Delegated operations -----------------------------------------------------------------

void TQVLDatabase::FlushFileBuffers() {
    // CheckConnected marks the operations that raise on a closed database. Those that go through
    // WithConnection open it for the length of the call instead.
    CheckConnected();
    FHandle->FlushFileBuffers();
}

void TQVLDatabase::GetTablesList(TQVLWideStringList* List) {
    if (List == nullptr) throw EQVLException(10877, msg::NilPointerOccured);
    WithConnection([&](TQVLBaseSession& h) { h.GetTablesList(*List); });
}

void TQVLDatabase::GetTablesList(TStrings* List) {
    if (List == nullptr) throw EQVLException(11952, msg::NilPointerOccured);
    TQVLWideStringList names;
    // The names are fetched into a local list first, so an error in the engine leaves the caller's
    // list as it was.
    WithConnection([&](TQVLBaseSession& h) { h.GetTablesList(names); });
    List->BeginUpdate();
    try {
        List->Clear();
        for (int32_t i = 0; i < names.Count(); ++i)
            List->Add(names.GetStrings(i));
    } catch (...) {
        // EndUpdate is called on both ways out; an unmatched BeginUpdate would leave the list in
        // its updating state.
        List->EndUpdate();
        throw;
    }
    List->EndUpdate();
}

TQVLTableInfoArray TQVLDatabase::GetTablesInfo(bool SortByTableName) {
    return WithConnection([&](TQVLBaseSession& h) { return h.GetTablesInfo(SortByTableName); });
}

TQVLTableState TQVLDatabase::GetTableState(const WideString& TableName) {
    return WithConnection([&](TQVLBaseSession& h) { return h.GetTableState(TableName); });
}

// An empty name and a database that cannot be opened both answer False. An error from the lookup
// itself, on an open connection, goes on to the caller.
bool TQVLDatabase::TableExists(const WideString& TableName) {
    if (TableName.empty()) return false;
    const bool wasConnected = GetConnected();
    if (!wasConnected) {
        try {
            SetConnected(true);
        } catch (const Exception&) {
            return false;
        }
    }
    try {
        const bool result = FHandle->TableExists(TableName);
        if (!wasConnected) Close();
        return result;
    } catch (...) {
        if (!wasConnected) Close();
        throw;
    }
}

// Replaces the contents of List with Items inside BeginUpdate/EndUpdate.
static void AssignStrings(TStrings& List, const std::vector<WideString>& Items) {
    List.BeginUpdate();
    try {
        List.Clear();
        for (const WideString& item : Items)
            List.Add(item);
    } catch (...) {
        List.EndUpdate();
        throw;
    }
    List.EndUpdate();
}

void TQVLDatabase::CreateStoredFunction(const WideString& SQLScript) {
    CheckConnected();
    FHandle->CreateStoredFunction(SQLScript);
}

void TQVLDatabase::DropStoredFunction(const WideString& FunctionName) {
    CheckConnected();
    FHandle->DropStoredFunction(FunctionName);
}

void TQVLDatabase::AlterStoredFunction(const WideString& FunctionName,
                                       const WideString& NewSQLScript) {
    CheckConnected();
    FHandle->AlterStoredFunction(FunctionName, NewSQLScript);
}

void TQVLDatabase::AlterStoredFunctionRename(TQVLSession* /*Session*/,
                                             const WideString& FunctionName,
                                             const WideString& NewFunctionName) {
    CheckConnected();
    FHandle->AlterStoredFunctionRename(FunctionName, NewFunctionName);
}

bool TQVLDatabase::ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                                         TQVLSQLParams* Params) {
    CheckConnected();
    return FHandle->ExecuteStoredFunction(FunctionName, ResultValue, Params);
}

WideString TQVLDatabase::FindStoredFunction(const WideString& FunctionName) {
    CheckConnected();
    return FHandle->FindStoredFunction(FunctionName);
}

void TQVLDatabase::GetStoredFunctions(TStrings& FunctionNames, TStrings& FunctionSQLScripts,
                                      bool SortNamesByAlphabet) {
    CheckConnected();
    std::vector<WideString> names, scripts;
    // Both vectors are complete before either list is changed. Name i and script i belong
    // together, so the lists are filled in the order the engine gave.
    FHandle->GetStoredFunctions(names, scripts, SortNamesByAlphabet);
    AssignStrings(FunctionNames, names);
    AssignStrings(FunctionSQLScripts, scripts);
}

void TQVLDatabase::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                      TQVLWideStringList& FunctionSQLScripts,
                                      bool SortNamesByAlphabet) {
    CheckConnected();
    FHandle->GetStoredFunctions(FunctionNames, FunctionSQLScripts, SortNamesByAlphabet);
}

void TQVLDatabase::ExportStoredFunctionsToSQL(WideString& SQL) {
    CheckConnected();
    FHandle->ExportStoredFunctionsToSQL(SQL);
}

void TQVLDatabase::CreateView(const WideString& ViewName, const WideString& SelectStatement,
                              const TQVLWideStringList* Columns, bool bWithCheckOption,
                              const WideString& Comment) {
    CheckConnected();
    FHandle->CreateView(ViewName, SelectStatement, Columns, bWithCheckOption, Comment);
}

void TQVLDatabase::DropView(const WideString& ViewName, bool bCascade) {
    CheckConnected();
    FHandle->DropView(ViewName, bCascade);
}

WideString TQVLDatabase::GetTableComment(const WideString& TableName) {
    CheckConnected();
    return FHandle->GetTableComment(TableName);
}

void TQVLDatabase::SetTableComment(const WideString& TableName, const WideString& Comment) {
    CheckConnected();
    FHandle->SetTableComment(TableName, Comment);
}

// Raises on a closed database instead of answering False, so callers have to know that the
// connection is open.
bool TQVLDatabase::GetInTransaction() {
    CheckConnected();
    return FHandle->GetInTransaction();
}

void TQVLDatabase::StartTransaction() {
    CheckConnected();
    FHandle->StartTransaction();
}

void TQVLDatabase::Commit(bool FlushFileBuffers) {
    CheckConnected();
    FHandle->Commit(FlushFileBuffers);
}

void TQVLDatabase::Rollback() {
    CheckConnected();
    FHandle->Rollback();
}

// Without a handle there is nothing to release, so a closed database is no error here; ClearCache
// does the same.
void TQVLDatabase::RemoveAllLocks() {
    if (FHandle != nullptr) FHandle->RemoveAllLocks();
}

void TQVLDatabase::ClearCache() {
    if (FHandle != nullptr) FHandle->ClearCache();
}

// A closed database reports the component's own version, the page counts below report 0.
double TQVLDatabase::GetFormatVersion() {
    return FHandle == nullptr ? ComponentVersion : FHandle->GetFormatVersion();
}

int32_t TQVLDatabase::GetTotalPageCount() {
    return FHandle == nullptr ? 0 : FHandle->GetTotalPageCount();
}

int32_t TQVLDatabase::GetFreePageCount() {
    return FHandle == nullptr ? 0 : FHandle->GetFreePageCount();
}

int32_t TQVLDatabase::GetUsedPageCount() {
    if (FHandle == nullptr) return 0;
    return GetTotalPageCount() - GetFreePageCount();
}

double TQVLDatabase::GetDensity() {
    if (FHandle == nullptr) return 0;
    const int32_t total = GetTotalPageCount();
    if (total == 0) return 0;
    // A percentage: 200 pages with 50 free give 150 / 200 * 100 = 75. The test above keeps an
    // empty database from dividing by zero.
    return static_cast<double>(GetUsedPageCount()) / total * 100;
}

bool TQVLDatabase::IsDatabaseEncrypted() {
    // A local database that does not exist raises an error, so that False can mean "not
    // encrypted". A remote one is left to its session.
    if (FLocalDatabase && !Exists())
        throw EQVLException(10735, msg::DatabaseFileDoesNotExist, {FormatArg(FDatabaseFileName)});
    return WithProbeHandle([](TQVLBaseSession& h) { return h.IsDatabaseEncrypted(); });
}

bool TQVLDatabase::IsDatabaseEncryptedByPassword() {
    if (FLocalDatabase && !Exists())
        throw EQVLException(10736, msg::DatabaseFileDoesNotExist, {FormatArg(FDatabaseFileName)});
    return WithProbeHandle([](TQVLBaseSession& h) { return h.IsDatabaseEncryptedByPassword(); });
}

bool TQVLDatabase::IsCryptoParamsValid() {
    if (FLocalDatabase && !Exists())
        throw EQVLException(10737, msg::DatabaseFileDoesNotExist, {FormatArg(FDatabaseFileName)});
    return WithProbeHandle([&](TQVLBaseSession& h) {
        // Copied again because an open handle may still carry older parameters than the editor.
        // The new ones stay on that handle after the check.
        FCryptoParamsEditor->GetCryptoParams(h.FCryptoParams);
        return h.IsCryptoParamsValid();
    });
}

bool TQVLDatabase::IsQuorvanelDatabaseFile() {
    CheckDatabaseName();
    CheckSessionName(true);
    CheckLocal();
    // Here a missing file simply answers False, where the encryption checks raise.
    if (!Exists()) return false;
    return WithProbeHandle([](TQVLBaseSession& h) { return h.IsQuorvanelDatabaseFile(); });
}

bool TQVLDatabase::IsStoredFunctionManagerExists() {
    // The limit lies a hair below 5.1, so that a stored 5.10 passes even if it reads back slightly
    // smaller. A memory database passes without a look at its version.
    return FInMemory || GetFormatVersion() >= 5.099999999;
}

WideString TQVLDatabase::ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                             bool ExportIndexes, bool AddDropIndexCommand,
                                             bool ExportData, bool ExportBLOBFields,
                                             bool UseBracketsForNames, bool ExportForeignKeys,
                                             bool ExportStoredFunctions, bool ExportViews) {
    const bool wasConnected = GetConnected();
    if (!wasConnected) Open();
    try {
        WideString result = FHandle->ExportDatabaseToSQL(
            ExportStructure, AddDropTableCommand, ExportIndexes, AddDropIndexCommand, ExportData,
            ExportBLOBFields, UseBracketsForNames, ExportForeignKeys, ExportStoredFunctions,
            ExportViews);
        // The result is complete before the connection opened for the export is closed. An error
        // closes it too, and a connection that was open before is left alone.
        if (!wasConnected) Close();
        return result;
    } catch (...) {
        if (!wasConnected) Close();
        throw;
    }
}

// The database has to be closed, local, present and set to exclusive, tested in that order; the
// work then runs on a probe handle. RemoveDatabaseFromExe has the same conditions.
void TQVLDatabase::MakeExeDatabase(const AnsiString& ExeFileName,
                                   const AnsiString& ExeDatabaseFileName) {
    CheckDatabaseName();
    CheckSessionName(true);
    CheckNotConnected();
    CheckLocal();
    if (!Exists())
        throw EQVLException(11286, msg::DatabaseFileDoesNotExist, {FormatArg(FDatabaseFileName)});
    if (!FExclusive)
        throw EQVLException(11287, msg::DatabaseNotExclusive, {FormatArg(FDatabaseName)});
    WithProbeHandle(
        [&](TQVLBaseSession& h) { h.MakeExeDatabase(ExeFileName, ExeDatabaseFileName); });
}

void TQVLDatabase::RemoveDatabaseFromExe() {
    CheckDatabaseName();
    CheckSessionName(true);
    CheckNotConnected();
    CheckLocal();
    if (!Exists())
        throw EQVLException(11297, msg::DatabaseFileDoesNotExist, {FormatArg(FDatabaseFileName)});
    if (!FExclusive)
        throw EQVLException(11299, msg::DatabaseNotExclusive, {FormatArg(FDatabaseName)});
    WithProbeHandle([](TQVLBaseSession& h) { h.RemoveDatabaseFromExe(); });
}

// ---- Remote messages ----------------------------------------------------------------------

std::vector<uint8_t> TQVLDatabase::EncodeTextMessage(const AnsiString& Text) {
    // A kind byte, a 4-byte length and the bytes: "Hi" becomes 00 02 00 00 00 48 69.
    // DoReceiveMessage reads the same layout, so both have to change together.
    std::vector<uint8_t> out{0};
    AppendLE32(out, static_cast<uint32_t>(Text.size()));
    out.insert(out.end(), Text.begin(), Text.end());
    return out;
}

std::vector<uint8_t> TQVLDatabase::EncodeBinaryMessage(const void* Buffer, int32_t Size) {
    std::vector<uint8_t> out{1};
    AppendLE32(out, static_cast<uint32_t>(Size));
    // A size of 0 or less sends the header alone, with the size as given; the receiving side
    // reports it with a null buffer.
    if (Size > 0) {
        const auto* bytes = static_cast<const uint8_t*>(Buffer);
        out.insert(out.end(), bytes, bytes + Size);
    }
    return out;
}

// The length takes 8 bytes here. The whole stream is sent from its beginning, whatever its
// position was, and is left at its end.
std::vector<uint8_t> TQVLDatabase::EncodeStreamMessage(TStream& Stream) {
    std::vector<uint8_t> out{2};
    const int64_t size = Stream.GetSize();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(uint64_t(size) >> (8 * i)));
    Stream.SetPosition(0);
    std::vector<uint8_t> block(1048576);
    for (int64_t left = size; left > 0;) {
        // Read in blocks of 1 MiB, the last one shorter: 2.5 MiB are read as 1, 1 and 0.5 MiB.
        const auto count = static_cast<int32_t>(std::min<int64_t>(left, 1048576));
        Stream.ReadBuffer(block.data(), count);
        out.insert(out.end(), block.begin(), block.begin() + count);
        left -= count;
    }
    return out;
}

std::vector<uint8_t> TQVLDatabase::EncodeWideTextMessage(const WideString& Text) {
    std::vector<uint8_t> out{3};
    // Counts 16-bit units and not bytes: "Hi" is sent as 03 02 00 00 00 48 00 69 00.
    AppendLE32(out, static_cast<uint32_t>(Text.size()));
    for (char16_t c : Text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

void TQVLDatabase::SendMessage(const AnsiString& Text) {
    CheckConnected();
    // Messages exist for remote databases alone, and the connection must have come with a send
    // function. The other overloads differ just in how they encode.
    if (FLocalDatabase || !FSendMessage) DatabaseError(msg::OperationNotSupported, this);
    const std::vector<uint8_t> message = EncodeTextMessage(Text);
    FSendMessage(message.data(), static_cast<int64_t>(message.size()));
}

void TQVLDatabase::SendMessage(const WideString& Text) {
    CheckConnected();
    if (FLocalDatabase || !FSendMessage) DatabaseError(msg::OperationNotSupported, this);
    const std::vector<uint8_t> message = EncodeWideTextMessage(Text);
    FSendMessage(message.data(), static_cast<int64_t>(message.size()));
}

void TQVLDatabase::SendMessage(const void* Buffer, int32_t Size) {
    CheckConnected();
    if (FLocalDatabase || !FSendMessage) DatabaseError(msg::OperationNotSupported, this);
    const std::vector<uint8_t> message = EncodeBinaryMessage(Buffer, Size);
    FSendMessage(message.data(), static_cast<int64_t>(message.size()));
}

void TQVLDatabase::SendMessage(TStream& Stream) {
    CheckConnected();
    if (FLocalDatabase || !FSendMessage) DatabaseError(msg::OperationNotSupported, this);
    const std::vector<uint8_t> message = EncodeStreamMessage(Stream);
    FSendMessage(message.data(), static_cast<int64_t>(message.size()));
}

// Decodes one message and calls the handler for its kind. Each length is checked against the bytes
// that are left before it is used. Bytes after the payload are ignored, as is an unknown kind.
void TQVLDatabase::DoReceiveMessage(const uint8_t* Buffer, int64_t Size) {
    if (FLocalDatabase) DatabaseError(msg::OperationNotSupported, this);
    if (Size < 0 || (Buffer == nullptr && Size > 0)) Damaged(11369, 0, Size, 1);
    int64_t pos = 0;
    auto need = [&](int32_t Code, int64_t Count) {
        // Compared with the bytes left and not as pos + Count, which could overflow for a huge
        // Count. In a message of 5 bytes with pos at 5, a need of 1 exceeds the 0 left and is
        // reported.
        if (Count < 0 || Count > Size - pos) Damaged(Code, pos, Size, Count);
    };
    auto readLE32 = [&](int32_t Code) {
        need(Code, 4);
        const auto value = static_cast<int32_t>(LoadLE<uint32_t>(Buffer + pos));
        pos += 4;
        return value;
    };
    need(11369, 1);
    const uint8_t kind = Buffer[pos++];
    switch (kind) {
    case 0: {
        const int32_t length = readLE32(11370);
        // Also catches a negative length, before the cast to size_t would turn it into a huge one.
        need(11371, length);
        AnsiString text(reinterpret_cast<const char*>(Buffer + pos), static_cast<size_t>(length));
        if (OnReceiveTextMessage) OnReceiveTextMessage(text);
        break;
    }
    case 1: {
        const int32_t length = readLE32(11372);
        if (length <= 0) {
            if (OnReceiveBinaryMessage) OnReceiveBinaryMessage(nullptr, length);
            break;
        }
        need(11373, length);
        // The handler gets a pointer into the received message itself and has to copy what it
        // wants to keep.
        if (OnReceiveBinaryMessage) OnReceiveBinaryMessage(Buffer + pos, length);
        break;
    }
    case 2: {
        need(11374, 8);
        const auto length = static_cast<int64_t>(LoadLE<uint64_t>(Buffer + pos));
        pos += 8;
        need(11374, length);
        // WriteBuffer takes a 32-bit count, so a longer stream is refused before the cast could
        // cut the length.
        if (length > std::numeric_limits<int32_t>::max()) Damaged(11374, pos, Size, length);
        TQVLMemoryStream stream;
        if (length > 0) stream.WriteBuffer(Buffer + pos, static_cast<int32_t>(length));
        // Writing left the position at the end; the handler expects to read from the start. The
        // stream is local and ends with the call.
        stream.SetPosition(0);
        if (OnReceiveStreamMessage) OnReceiveStreamMessage(stream);
        break;
    }
    case 3: {
        const int32_t count = readLE32(11719);
        if (count < 0) Damaged(11720, pos, Size, count);
        // Widened to 64 bits before doubling: a count above 1073741823 would overflow a 32-bit
        // product and could slip past the check.
        need(11720, int64_t(count) * 2);
        WideString text(static_cast<size_t>(count), u'\0');
        for (int32_t i = 0; i < count; ++i)
            text[static_cast<size_t>(i)] =
                static_cast<char16_t>(LoadLE<uint16_t>(Buffer + pos + 2 * i));
        if (OnReceiveUnicodeTextMessage) OnReceiveUnicodeTextMessage(text);
        break;
    }
    default:
        break;
    }
}

// Closes the active datasets after a lost connection or a server shutdown and fires the matching
// pair of events. The handle itself is not freed here.
void TQVLDatabase::DoDisconnectRemoteDatasets(bool ServerShutdown) {
    if (FLocalDatabase || !GetConnected()) return;
    // Called on both ways out, so the closing event comes even if the opening handler or a dataset
    // raises.
    const auto after = [&] {
        if (ServerShutdown ? bool(AfterServerShutdown) : bool(AfterConnectionLost))
            (ServerShutdown ? AfterServerShutdown : AfterConnectionLost)(this);
    };
    try {
        if (ServerShutdown) {
            if (BeforeServerShutdown) BeforeServerShutdown(this);
        } else if (BeforeConnectionLost) {
            BeforeConnectionLost(this);
        }
        // A copy: closing may detach a dataset. The datasets stay attached.
        const std::vector<TDataSet*> attached = AttachedDataSets();
        for (TDataSet* dataSet : attached) {
            const std::vector<TDataSet*> now = AttachedDataSets();
            // The list is read again for each dataset, since closing one may detach or free
            // another. A pointer that is no longer in it is compared but not followed.
            if (std::find(now.begin(), now.end(), dataSet) != now.end() && dataSet->Active())
                dataSet->Close();
        }
    } catch (...) {
        after();
        throw;
    }
    after();
}

// ---- Attached datasets -------------------------------------------------------------------

int32_t TQVLDatabase::DataSetCount() const noexcept {
    std::lock_guard<std::mutex> lock(FDataSetsLock);
    return static_cast<int32_t>(FDataSets.size());
}

// Returns a copy, so that callers can walk through the datasets without holding the lock while
// they close or open them.
std::vector<TDataSet*> TQVLDatabase::AttachedDataSets() const {
    std::lock_guard<std::mutex> lock(FDataSetsLock);
    return FDataSets;
}

TDataSet* TQVLDatabase::GetDataSet(int32_t Index) const {
    std::lock_guard<std::mutex> lock(FDataSetsLock);
    // The index is checked under the same lock as the access, so the list cannot shrink in
    // between.
    if (Index < 0 || static_cast<size_t>(Index) >= FDataSets.size())
        throw EQVLException(50462, msg::DatabaseDataSetIndex,
                            {FormatArg(Index), FormatArg(static_cast<int32_t>(FDataSets.size()))});
    return FDataSets[static_cast<size_t>(Index)];
}

// Null and a dataset that is already attached are ignored, so the list holds no duplicates. The
// lock is released before the notification is asked for, as Notification takes it too.
void TQVLDatabase::AddDataSet(TDataSet* DataSet) {
    if (DataSet == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(FDataSetsLock);
        if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) != FDataSets.end()) return;
        FDataSets.push_back(DataSet);
    }
    FreeNotification(DataSet);
}

// A dataset that is not attached is ignored. That is also the case when CloseDataSets has taken it
// out already.
void TQVLDatabase::RemoveDataset(TDataSet* DataSet) {
    {
        std::lock_guard<std::mutex> lock(FDataSetsLock);
        const auto at = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
        if (at == FDataSets.end()) return;
        FDataSets.erase(at);
    }
    if (DataSet != Owner()) RemoveFreeNotification(DataSet);
}

void TQVLDatabase::CloseDataSets() {
    std::exception_ptr first;
    // Each pass detaches one dataset, so the loop ends after DataSetCount passes.
    for (;;) {
        TDataSet* dataSet;
        {
            std::lock_guard<std::mutex> lock(FDataSetsLock);
            if (FDataSets.empty()) break;
            dataSet = FDataSets.back();
            // Taken out before it is closed, so a dataset whose Close raises is not met again, and
            // the lock is free while Close runs.
            FDataSets.pop_back();
        }
        if (dataSet != Owner()) RemoveFreeNotification(dataSet);
        try {
            dataSet->Close();
        } catch (...) {
            // The first error is kept and the remaining datasets are still closed; it is rethrown
            // when the list is empty.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// ---- Event forwarders ----------------------------------------------------------------------

void TQVLDatabase::DoBeforeInsertRecord(TDataSet* Sender, const WideString& TableName,
                                        const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort) {
    // Reset before the handler is asked, so without a handler, or with one that leaves the flag
    // alone, the operation goes on.
    Abort = false;
    if (BeforeInsertRecord) BeforeInsertRecord(Sender, TableName, FieldValues, Abort);
}

void TQVLDatabase::DoBeforeUpdateRecord(TDataSet* Sender, const WideString& TableName,
                                        const TQVLArrayOfTQVLVariant& OldFieldValues,
                                        const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort) {
    Abort = false;
    if (BeforeUpdateRecord)
        BeforeUpdateRecord(Sender, TableName, OldFieldValues, NewFieldValues, Abort);
}

void TQVLDatabase::DoBeforeDeleteRecord(TDataSet* Sender, const WideString& TableName,
                                        const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort) {
    Abort = false;
    if (BeforeDeleteRecord) BeforeDeleteRecord(Sender, TableName, FieldValues, Abort);
}

void TQVLDatabase::DoBeforeExecuteSQL(TDataSet* Sender, bool& Abort) {
    Abort = false;
    if (BeforeExecuteSQL) BeforeExecuteSQL(Sender, Abort);
}

void TQVLDatabase::DoAfterInsertRecord(TDataSet* Sender, const WideString& TableName,
                                       const TQVLArrayOfTQVLVariant& FieldValues) {
    if (AfterInsertRecord) AfterInsertRecord(Sender, TableName, FieldValues);
}

void TQVLDatabase::DoAfterUpdateRecord(TDataSet* Sender, const WideString& TableName,
                                       const TQVLArrayOfTQVLVariant& OldFieldValues,
                                       const TQVLArrayOfTQVLVariant& NewFieldValues) {
    if (AfterUpdateRecord) AfterUpdateRecord(Sender, TableName, OldFieldValues, NewFieldValues);
}

void TQVLDatabase::DoAfterDeleteRecord(TDataSet* Sender, const WideString& TableName,
                                       const TQVLArrayOfTQVLVariant& FieldValues) {
    if (AfterDeleteRecord) AfterDeleteRecord(Sender, TableName, FieldValues);
}

void TQVLDatabase::DoAfterExecuteSQL(TDataSet* Sender) {
    if (AfterExecuteSQL) AfterExecuteSQL(Sender);
}

// Unlike the record events this one does not reset Abort, so the caller has to pass it
// initialized.
void TQVLDatabase::DoProgress(TQVLDatabaseOperation Operation, double Progress, bool& Abort) {
    if (OnProgress) OnProgress(this, Progress, Operation, Abort);
}

// ---- Properties ---------------------------------------------------------------------------

void TQVLDatabase::SetDatabaseName(const AnsiString& Value) {
    if (Value == FDatabaseName) return;
    // Done before the critical section is entered, because closing runs event handlers and dataset
    // code that should not hold up the other components.
    if (!FSkipDatabaseNameCheck) Close();
    // The names of a session's components are read by namesakes on other threads: checked and
    // stored under the session lock's section.
    TCriticalSectionLock section(SessionCriticalSection());
    if (!FSkipDatabaseNameCheck && !IsLoading()) {
        CheckInactive();
        ValidateName(Value);
    }
    FDatabaseName = Value;
}

void TQVLDatabase::SetInMemory(bool Value) {
    if (Value == FInMemory) return;
    Close();
    if (!IsLoading()) {
        CheckInactive();
        ValidateName(FDatabaseName);
    }
    FInMemory = Value;
}

// The name can change on a closed database alone, and a connected one raises even for the same
// name. Afterwards the component moves to the session if one of that name exists; during
// destruction it is not attached anywhere again.
void TQVLDatabase::SetSessionName(const AnsiString& Value) {
    if (IsLoading()) {
        FSessionName = Value;
        return;
    }
    CheckInactive();
    if (Value == FSessionName) return;
    FSessionName = Value;
    if (!IsDestroying()) CheckSessionName(false);
}

// A new file name disconnects first, as the open handle belongs to the old file. The wide name is
// cleared so that OSFileName does not go on preferring it; SetDatabaseFileNameUnicode is the
// mirror image.
void TQVLDatabase::SetDatabaseFileNameAnsi(const AnsiString& Value) {
    if (!IsLoading() && Value != FDatabaseFileName) SetConnected(false);
    FDatabaseFileName = Value;
    FDatabaseFileNameUnicode.clear();
}

void TQVLDatabase::SetDatabaseFileNameUnicode(const WideString& Value) {
    if (!IsLoading() && Value != FDatabaseFileNameUnicode) SetConnected(false);
    FDatabaseFileNameUnicode = Value;
    FDatabaseFileName.clear();
}

AnsiString TQVLDatabase::GetDatabaseFileName() const {
    // Shows the wide name as UTF-8, so it is empty after a name was set through
    // SetDatabaseFileNameAnsi.
    return WideToUtf8(FDatabaseFileNameUnicode);
}

void TQVLDatabase::SetDatabaseFileName(const AnsiString& Value) {
    SetDatabaseFileNameUnicode(Utf8ToWide(Value));
}

void TQVLDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    bool close;
    {
        TQVLWriteLock lock(FThreadSyncRefCount);
        // Closes when the connection need no longer be kept and nobody uses it. The decision is
        // made under the lock, but Close runs outside it because it takes the lock itself.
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

void TQVLDatabase::SetCaseInsensitive(bool Value) {
    FCaseInsensitive = Value;
    // An open handle takes the change at once; no reconnect is needed.
    if (FHandle != nullptr) FHandle->SetCaseInsensitive(Value);
}

int32_t TQVLDatabase::GetRefCount() {
    TQVLReadLock lock(FThreadSyncRefCount);
    return FRefCount;
}

} // namespace qvl

// ---- Table sets and database streams ----------------------------------------------------------

namespace qvl {

namespace {

// The table finds its database by session and database name, so both must be those of Db. It has
// no owner and is freed by the unique_ptr.
std::unique_ptr<TQVLTable> MakeSetTable(TQVLDatabase& Db) {
    auto table = std::make_unique<TQVLTable>(nullptr);
    table->SetInMemory(Db.GetInMemory());
    table->SetSessionName(Db.GetSessionName());
    table->SetDatabaseName(Db.GetDatabaseName());
    return table;
}

} // namespace

// Writes a 4-byte count and then one table stream after the other in the order of the list; an
// empty list gives the count alone. One table object serves for all of them and just changes its
// name.
void TQVLDatabase::SaveTablesToStream(const TQVLWideStringList* TableList, TQVLStream& Stream,
                                      TCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) {
    if (TableList == nullptr) throw EQVLException(11609, msg::NilPointerOccured);
    const int32_t count = TableList->Count();
    SaveDataToStream(&count, sizeof(count), Stream, 11339);
    std::unique_ptr<TQVLTable> table = MakeSetTable(*this);
    for (int32_t i = 0; i < count; ++i) {
        table->SetTableName(TableList->GetStrings(i));
        table->SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    }
}

void TQVLDatabase::SaveAllTablesToStream(TQVLStream& Stream,
                                         TCompressionAlgorithm CompressionAlgorithm,
                                         uint8_t CompressionMode, int32_t BlockSize) {
    TQVLWideStringList list;
    GetTablesList(&list);
    SaveTablesToStream(&list, Stream, CompressionAlgorithm, CompressionMode, BlockSize);
}

void TQVLDatabase::LoadAllTablesFromStream(TQVLStream& Stream) {
    int32_t count = 0;
    LoadDataFromStream(&count, sizeof(count), Stream, 11342);
    if (count < 0) throw EQVLException(50661, msg::DSTableSetCountInvalid, {count});
    if (count == 0) return;
    std::unique_ptr<TQVLTable> table = MakeSetTable(*this);
    // Each table stream reads at least its header, so a count beyond what the bytes left hold
    // ends with the engine's short-read error at the first missing table.
    for (int32_t i = 0; i < count; ++i) {
        // The object is used again for each table, so the name left from the one before is cleared
        // before the next is loaded.
        table->SetTableName(WideString());
        table->LoadTableFromStream(Stream);
    }
}

void TQVLDatabase::SaveDatabaseToStream(TQVLStream& Stream,
                                        TCompressionAlgorithm CompressionAlgorithm,
                                        uint8_t CompressionMode, int32_t BlockSize) {
    if (!FInMemory) throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
    const bool wasConnected = GetConnected();
    if (!wasConnected) Open();
    try {
        FHandle->SaveDatabaseToStream(Stream, CompressionAlgorithmToQVL(CompressionAlgorithm),
                                      CompressionMode, BlockSize);
    } catch (...) {
        // After a failed save an error from closing is swallowed, so the caller sees why the save
        // failed. After a successful one it is passed on.
        if (!wasConnected) Quietly([&] { Close(); });
        throw;
    }
    if (!wasConnected) Close();
}

void TQVLDatabase::LoadDatabaseFromStream(TQVLStream& Stream) {
    // Refused before anything is closed or deleted: a disk database has no stream form.
    if (!FInMemory) throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
    const bool wasConnected = GetConnected();
    std::vector<TDataSet*> active;
    if (wasConnected) {
        for (TDataSet* dataSet : AttachedDataSets())
            if (dataSet->Active()) active.push_back(dataSet);
        CloseDataSets();
        Close();
    }
    // The engine loads the stream into a new memory database and replaces the tables only
    // when all of it has loaded, so a failed load leaves the database as it was: it is not
    // deleted first.
    std::exception_ptr failure;
    try {
        Open();
        FHandle->LoadDatabaseFromStream(Stream);
    } catch (...) {
        failure = std::current_exception();
    }
    Quietly([&] { Close(); });
    if (wasConnected) {
        // The former connection and datasets come back even after a failed load; its error is
        // rethrown when that is done.
        Open();
        for (TDataSet* dataSet : active) dataSet->Open();
    }
    if (failure) std::rethrow_exception(failure);
}

void TQVLDatabase::SaveDatabaseToFile(const AnsiString& FileName,
                                      const WideString& FileNameUnicode,
                                      TCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) {
    // Tested before the file is created, although the stream version tests it as well: a disk
    // database should not cost the caller an existing file.
    if (!FInMemory) throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
    SaveToFileSafely(FileName, FileNameUnicode, [&](TQVLStream& Stream) {
        SaveDatabaseToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    });
}

void TQVLDatabase::LoadDatabaseFromFile(const AnsiString& FileName,
                                        const WideString& FileNameUnicode) {
    // The same early test, so that no file is opened for a database that cannot be loaded this
    // way.
    if (!FInMemory) throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
    std::unique_ptr<TQVLStream> stream = OpenFileForLoading(FileName, FileNameUnicode);
    LoadDatabaseFromStream(*stream);
}

} // namespace qvl
