/*
 * Keeps the process's sessions findable by name and, for each session, the database components
 * that its users share. A name goes through FindSession to a session; AcquireDatabase then finds
 * or makes a database component there and opens it, and CloseDatabase gives that use back, closing
 * or freeing the component after the last one. Two locks are at work: the process-wide session
 * section guards activation and the database lists, while the list's own lock guards registration
 * and names. Activation gives a session its marker, and the outermost LockSession on an active
 * session makes that marker the current one. CreateSessionObjects has to run before sessions can
 * register, and FreeSessionObjects tears everything down with the default session last.
 */
#include "dataset/components/session.h"

#include <algorithm>
#include <atomic>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/framework/db_common.h"
#include "platform/format.h"
#include "platform/ticks.h"
#include "platform/unicode.h"
#include "storage/table/database_data.h"

namespace qvl {

namespace {

std::atomic<bool> FEngineInitialized{false};
// Read by any thread; written under the session lock.
std::atomic<TQVLSessionComponentManager*> FCurrentSessionHandle{nullptr};
// Both pointers are set by CreateSessionObjects and cleared by FreeSessionObjects; session code
// tests them for null because a session can also exist without a list.
TQVLSessionList* FSessionList = nullptr;
TQVLSession* FDefaultSession = nullptr;

// Moves, under the session list's lock, with every change that may change what a name finds
// (a session joins or leaves a list, a listed session takes another name). Process-wide and
// never reset, so that a cache entry of a list that is gone never matches a new one.
std::atomic<uint64_t> FSessionNamesGeneration{1};

// The last name each thread found and what it found, valid while the generation stands: a
// statement asks for its session by name several times, and the walk compared the name with
// every session's (two conversions and a case-blind comparison each, 200 sessions on a busy
// server) under the process-wide list lock that every other session's statements take too.
struct TFoundSession {
    const void* List = nullptr;
    // The process-wide counter starts at 1, so an entry still at 0 can't match before its first
    // fill.
    uint64_t Generation = 0;
    AnsiString Name;
    // Not owned. A session that leaves its list moves the generation on, so this pointer is not
    // returned once its session has been unregistered.
    TQVLSession* Session = nullptr;
};
// One entry per thread, so a hit reads and writes no shared data but the atomic generation and
// needs no list lock.
thread_local TFoundSession FLastFoundSession;

bool SameName(const AnsiString& A, const AnsiString& B) {
    return CompareWide(AnsiToWide(A), AnsiToWide(B), true) == 0;
}

// Holds the session lock for a scope.
class TSessionLockGuard {
public:
    // LockSession may activate the session and so may throw. It then undoes its own entry, which
    // matters because the destructor of a half-built guard does not run.
    explicit TSessionLockGuard(TQVLSession& Session) : FSession(Session) {
        FSession.LockSession(false);
    }
    ~TSessionLockGuard() { FSession.UnlockSession(); }
    TSessionLockGuard(const TSessionLockGuard&) = delete;
    TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

private:
    TQVLSession& FSession;
};

// Holds the same critical section as TSessionLockGuard but leaves the session alone: nothing is
// selected or activated. Code that runs while a session closes needs this one, since the other
// guard would activate the session again.
class TSectionGuard {
public:
    TSectionGuard() { SessionCriticalSection().Enter(); }
    ~TSectionGuard() { SessionCriticalSection().Leave(); }
    TSectionGuard(const TSectionGuard&) = delete;
    TSectionGuard& operator=(const TSectionGuard&) = delete;
};

} // namespace

// ---- Markers --------------------------------------------------------------------------------

void CreateDefaultSessionHandle() {
    if (FEngineInitialized.load()) return;
    // The marker is stored before the flag is set, so a thread that sees the flag also finds the
    // marker.
    FCurrentSessionHandle = CreateSessionHandle();
    FEngineInitialized.store(true);
}

void FreeDefaultSessionHandle() noexcept {
    if (!FEngineInitialized.load()) return;
    FEngineInitialized.store(false);
    // Frees whichever marker is current at this moment, so the caller must first make the default
    // session's marker current. The exchange leaves null behind, and the global does not keep
    // pointing at freed memory.
    FreeSessionHandle(FCurrentSessionHandle.exchange(nullptr));
}

// The error covers only the flag. With the engine initialized the result can still be null, for
// example after SetCurrentSession(nullptr).
TQVLSessionComponentManager* GetCurrentSessionHandle() {
    if (!FEngineInitialized.load()) throw EQVLException(20007, msg::EngineNotInitialized);
    return FCurrentSessionHandle;
}

void SetCurrentSessionHandle(TQVLSessionComponentManager* Handle) noexcept {
    FCurrentSessionHandle = Handle;
}

TQVLSessionComponentManager* CreateSessionHandle() {
    return new TQVLSessionComponentManager();
}

void FreeSessionHandle(TQVLSessionComponentManager* Handle) noexcept {
    delete Handle;
}

bool EngineInitialized() noexcept {
    return FEngineInitialized.load();
}

// ---- Process-wide objects -------------------------------------------------------------------

TQVLSessionList* SessionList() noexcept {
    return FSessionList;
}

TQVLSession* GetDefaultSession() noexcept {
    return FDefaultSession;
}

TCriticalSection& SessionCriticalSection() noexcept {
    // Built on first use, which C++ makes thread-safe, so the section does not depend on the start
    // order of other globals.
    static TCriticalSection section;
    return section;
}

void CreateSessionObjects() {
    if (FSessionList != nullptr) return;
    // The list must be in place before the session is constructed: the constructor registers with
    // FSessionList, and being first on the empty list is what marks this session as the default
    // one.
    FSessionList = new TQVLSessionList();
    auto session = std::make_unique<TQVLSession>(nullptr);
    session->SetSessionName("Default");
    FDefaultSession = session.get();
    FSessionList->FOwnedSessions.push_back(std::move(session));
}

void FreeSessionObjects() noexcept {
    // Both globals keep their values during the delete, because the destructors of the sessions
    // still use them to unregister and to hand the current marker back to the default session.
    // They are cleared only afterwards.
    delete FSessionList;
    FSessionList = nullptr;
    FDefaultSession = nullptr;
}

// ---- TQVLSessionList ------------------------------------------------------------------------

TQVLSessionList::TQVLSessionList() : FSessions("SessionList") {}

TQVLSessionList::~TQVLSessionList() {
    FreeAllSessions();
}

// Takes one session per round from the end of the list until the list is empty. Who holds the
// session decides its fate: one owned here is destroyed, one with a component owner is deleted,
// and any other is only taken off the list. The default session must go last, since closing
// another session reads the default session's handle.
void TQVLSessionList::FreeAllSessions() noexcept {
    // Last registered first; the default session, registered first, goes last.
    for (;;) {
        TQVLSession* last = nullptr;
        {
            TQVLList& list = FSessions.LockList();
            if (list.GetCount() > 0)
                last = static_cast<TQVLSession*>(list.GetItem(list.GetCount() - 1));
            // The list lock is released before the session is destroyed, as its destructor closes
            // databases and enters the session section.
            FSessions.UnlockList();
        }
        if (last == nullptr) break;
        auto owned = std::find_if(FOwnedSessions.begin(), FOwnedSessions.end(),
                                  [&](const auto& s) { return s.get() == last; });
        try {
            if (owned != FOwnedSessions.end()) {
                // The session is moved out and its slot erased before it is destroyed, so
                // FOwnedSessions is already consistent while the session's destructor runs.
                std::unique_ptr<TQVLSession> session = std::move(*owned);
                FOwnedSessions.erase(owned);
                session.reset();
            } else if (last->Owner() != nullptr) {
                delete last; // leaves its owner's list
            } else {
                // Its creator holds it: it only leaves the list.
                UnregisterSession(last);
                // Keeps the session's later destructor from unregistering a second time.
                last->FRegistered = false;
            }
        } catch (...) {
        }
        // A session that could not leave is taken out all the same.
        UnregisterSession(last);
    }
    FOwnedSessions.clear();
}

// Called from the constructor, before the session has a name. The default mark depends only on the
// list being empty at this moment, not on the name.
void TQVLSessionList::RegisterSession(TQVLSession* Session) {
    TQVLList& list = FSessions.LockList();
    if (list.GetCount() == 0) Session->FDefault = true;
    try {
        list.Add(Session);
        FSessionNamesGeneration.fetch_add(1, std::memory_order_acq_rel);
    } catch (...) {
        FSessions.UnlockList();
        throw;
    }
    FSessions.UnlockList();
}

void TQVLSessionList::UnregisterSession(TQVLSession* Session) noexcept {
    TQVLList& list = FSessions.LockList();
    // The pointer is only compared, not followed, so a call for a session that has already been
    // destroyed or removed changes nothing in the list.
    if (list.IndexOf(Session) >= 0) list.Remove(Session);
    FSessionNamesGeneration.fetch_add(1, std::memory_order_acq_rel);
    FSessions.UnlockList();
}

// Tries this thread's last answer first and walks the list only when that fails. The shortcut
// compares names exactly while the walk ignores case: after "Default" was found, a request for
// "DEFAULT" walks the list, finds the same session and replaces the entry. Names that find nothing
// are not remembered.
TQVLSession* TQVLSessionList::FindSession(const AnsiString& SessionName) {
    if (SessionName.empty()) return FDefaultSession;
    TFoundSession& last = FLastFoundSession;
    if (last.List == this && last.Session != nullptr &&
        last.Generation == FSessionNamesGeneration.load(std::memory_order_acquire) &&
        last.Name == SessionName)
        return last.Session;
    TQVLSession* found = nullptr;
    TQVLList& list = FSessions.LockList();
    // Read while the lock is held, so the number belongs to the names the walk sees. A change made
    // after the unlock raises the counter, and the entry stored below is then stale at once
    // instead of wrongly valid.
    const uint64_t generation = FSessionNamesGeneration.load(std::memory_order_acquire);
    try {
        const WideString wanted = AnsiToWide(SessionName);
        for (int32_t i = 0; i < list.GetCount(); ++i) {
            auto* session = static_cast<TQVLSession*>(list.GetItem(i));
            if (CompareWide(AnsiToWide(session->GetSessionName()), wanted, true) == 0) {
                found = session;
                break;
            }
        }
    } catch (...) {
        FSessions.UnlockList();
        throw;
    }
    FSessions.UnlockList();
    if (found != nullptr) {
        last.Name = SessionName;
        last.List = this;
        last.Generation = generation;
        last.Session = found;
    }
    return found;
}

TQVLSession* TQVLSessionList::GetSessionByName(const AnsiString& SessionName) {
    TQVLSession* session = FindSession(SessionName);
    if (session == nullptr)
        throw EQVLException(20002, msg::InvalidSessionName, {FormatArg(SessionName)});
    return session;
}

// An error from GetItem, such as for a bad Index, is passed on only after the lock has been
// released.
TQVLSession* TQVLSessionList::GetSession(int32_t Index) {
    TQVLList& list = FSessions.LockList();
    TQVLSession* session = nullptr;
    try {
        session = static_cast<TQVLSession*>(list.GetItem(Index));
    } catch (...) {
        FSessions.UnlockList();
        throw;
    }
    FSessions.UnlockList();
    return session;
}

void TQVLSessionList::GetSessionNames(TStrings& List) {
    // The names are copied under the lock and handed over after it is released, so whatever the
    // caller's list does on a change does not hold up other threads.
    std::vector<AnsiString> names;
    TQVLList& list = FSessions.LockList();
    for (int32_t i = 0; i < list.GetCount(); ++i)
        names.push_back(static_cast<TQVLSession*>(list.GetItem(i))->GetSessionName());
    FSessions.UnlockList();
    List.BeginUpdate();
    try {
        List.Clear();
        for (const AnsiString& name : names)
            List.Add(AnsiToWide(name));
    } catch (...) {
        List.EndUpdate();
        throw;
    }
    List.EndUpdate();
}

// An empty name opens the default session. A new session registers itself in its constructor, and
// SetSessionName checks the name again under the list's lock; if that raises, made destroys the
// session and nothing is left behind.
TQVLSession* TQVLSessionList::OpenSession(const AnsiString& SessionName) {
    TQVLSession* session = FindSession(SessionName);
    if (session == nullptr) {
        auto made = std::make_unique<TQVLSession>(nullptr);
        made->SetSessionName(SessionName);
        session = made.get();
        FOwnedSessions.push_back(std::move(made));
    }
    session->SetActive(true);
    return session;
}

int32_t TQVLSessionList::Count() {
    TQVLList& list = FSessions.LockList();
    int32_t count = list.GetCount();
    FSessions.UnlockList();
    return count;
}

TQVLSession* TQVLSessionList::GetCurrentSession() {
    TQVLSession* found = nullptr;
    TQVLList& list = FSessions.LockList();
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        auto* session = static_cast<TQVLSession*>(list.GetItem(i));
        // Without the null test an inactive session would match when no marker is current, as both
        // handles would then be null.
        if (session->FHandle != nullptr && session->FHandle == FCurrentSessionHandle) {
            found = session;
            break;
        }
    }
    FSessions.UnlockList();
    return found;
}

void TQVLSessionList::SetCurrentSession(TQVLSession* Value) {
    // A null Value and an inactive session both leave the process without a current marker.
    SetCurrentSessionHandle(Value != nullptr ? Value->FHandle : nullptr);
}

// Gives the lowest free number, starting at 0. With 0 and 2 in use the flags are true, false,
// true: the result is 1, and the next call finds no gap, appends a flag and returns 3. The number
// is worked out before push_back, which may invalidate the iterator.
int32_t TQVLSessionList::TakeSessionNumber() {
    auto clear = std::find(FSessionNumbers.begin(), FSessionNumbers.end(), false);
    auto number = static_cast<int32_t>(clear - FSessionNumbers.begin());
    if (clear == FSessionNumbers.end())
        FSessionNumbers.push_back(true);
    else
        *clear = true;
    return number;
}

void TQVLSessionList::ReleaseSessionNumber(int32_t Number) noexcept {
    // Numbers outside the table are ignored, among them -1, which stands for no number taken.
    if (Number >= 0 && static_cast<size_t>(Number) < FSessionNumbers.size())
        FSessionNumbers[static_cast<size_t>(Number)] = false;
}

// ---- TQVLSession ----------------------------------------------------------------------------

TQVLSession::TQVLSession(TComponent* AOwner) : TComponent(nullptr) {
    static std::atomic<uint64_t> serials{0};
    // Serials start at 1 and only go up, so 0 is left as the value of a session that has not got
    // one yet.
    FSessionSerial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    CheckAutoSessionOwner(AOwner, false);
    if (AOwner != nullptr) AOwner->InsertComponent(this);
    if (FSessionList != nullptr) {
        FSessionList->RegisterSession(this);
        FRegistered = true;
    }
}

// The order matters. Destroying comes first, so that CloseDatabase leaves temporary components to
// this destructor instead of deleting them itself. The session then closes, gives back its number
// and leaves the list, and only after that do its components go, while the members they may call
// back into still exist. Errors from closing are dropped, since a destructor must not throw.
TQVLSession::~TQVLSession() {
    Destroying();
    try {
        SetActive(false);
    } catch (...) {
    }
    if (FAutoSessionName && FSessionNumber >= 0 && FSessionList != nullptr) {
        TSectionGuard guard;
        FSessionList->ReleaseSessionNumber(FSessionNumber);
    }
    if (FRegistered && FSessionList != nullptr) FSessionList->UnregisterSession(this);
    // The owned database components go with DestroyComponents; none stays attached.
    DestroyComponents();
    FDatabases.clear();
}

// While the component is loading, the value is only stored and Loaded acts on it later. Asking for
// the present state does nothing, so OnStartup runs only on a real activation.
void TQVLSession::SetActive(bool Value) {
    if (IsLoading()) {
        FStreamedActive = Value;
        return;
    }
    if (Value == GetActive()) return;
    TSectionGuard guard;
    SwitchActive(Value);
}

// Runs inside the session section, entered by SetActive. FHandle is the only record of being
// active: it is assigned last when opening and cleared last when closing, so an error on the way
// in leaves the session inactive.
void TQVLSession::SwitchActive(bool Value) {
    if (Value) {
        // The event comes before the name check, so a handler can still supply the name;
        // SetSessionName accepts it because the session is not active yet.
        if (OnStartup) OnStartup(this);
        if (FSessionName.empty()) DatabaseError(msg::DSSessionNameMissing, this);
        // The default session is activated first, as closing this one later makes the default
        // session's marker current again.
        if (this != FDefaultSession && FDefaultSession != nullptr) FDefaultSession->SetActive(true);
        if (FDefault) {
            CreateDefaultSessionHandle();
            FHandle = GetCurrentSessionHandle();
        } else {
            FHandle = CreateSessionHandle();
        }
        return;
    }
    // The databases close with this session current, and for the default session
    // FreeDefaultSessionHandle below deletes whatever marker is current, which has to be this one.
    SetCurrentSessionHandle(FHandle);
    for (size_t i = FDatabases.size(); i-- > 0;) {
        // Closing or deleting one database may take more than one entry off the list. If five
        // shrink to two during i = 4, then 3 and 2 are skipped and the loop goes on at 1.
        if (i >= FDatabases.size()) continue;
        TQVLDatabase* database = FDatabases[i];
        if (database->GetTemporary())
            delete database;
        else
            database->Close();
    }
    if (FDefault) {
        FreeDefaultSessionHandle();
    } else {
        FreeSessionHandle(FHandle);
        SetCurrentSessionHandle(FDefaultSession != nullptr ? FDefaultSession->FHandle : nullptr);
    }
    FHandle = nullptr;
}

void TQVLSession::LockSession(bool /*WriteMode*/) {
    // Always entered: another thread waits here while this one holds the section, however
    // deeply it has nested. Only the holder changes FLockCount.
    SessionCriticalSection().Enter();
    // FLockCount belongs to this session while the section is shared by all of them. Only the
    // first entry on a session selects it; nested entries just count.
    if (++FLockCount > 1) return;
    try {
        SelectAsCurrent();
    } catch (...) {
        // Selecting may activate the session and fail, for instance when it has no name. The entry
        // is undone so that the section is not left held.
        UnlockSession();
        throw;
    }
}

void TQVLSession::UnlockSession() noexcept {
    // A surplus unlock, or one from a thread that doesn't hold the section, is ignored, so it
    // can't upset the count or the section of the real holder.
    if (FLockCount <= 0) return;
    if (SessionCriticalSection().OwningThread() != GetCurrentThreadId()) return;
    --FLockCount;
    SessionCriticalSection().Leave();
}

void TQVLSession::SelectAsCurrent() {
    if (FHandle != nullptr)
        SetCurrentSessionHandle(FHandle);
    else
        SetActive(true);
}

TQVLSessionComponentManager* TQVLSession::GetHandle() {
    SelectAsCurrent();
    return FHandle;
}

void TQVLSession::RequireInactive() {
    if (GetActive()) DatabaseError(msg::DSSessionActive, this);
}

void TQVLSession::SetSessionName(const AnsiString& Value) {
    // With automatic naming on, only ApplyAutoSessionName gets past this point, by raising
    // FUpdatingAutoSessionName around its call.
    if (FAutoSessionName && !FUpdatingAutoSessionName)
        DatabaseError(msg::DSAutoSessionActive, this);
    RequireInactive();
    if (FSessionList == nullptr) {
        FSessionName = Value;
        return;
    }
    // Other threads compare names under the list's lock: check and write under it too.
    FSessionList->LockNames();
    // Releases the list lock on every way out, including the duplicate-name error. FindSession
    // below takes the same lock again, which works because it is re-entrant.
    struct TNamesLock {
        TQVLSessionList* List;
        ~TNamesLock() { List->UnlockNames(); }
    } lock{FSessionList};
    // An empty name skips the check, since FindSession would answer it with the default session
    // and report a duplicate. Several sessions may therefore be unnamed, but SwitchActive refuses
    // to open one. Finding itself is no conflict, so a session may change just the case of its
    // name.
    if (!Value.empty()) {
        TQVLSession* other = FSessionList->FindSession(Value);
        if (other != nullptr && other != this)
            DatabaseErrorFmt(msg::DSDuplicateSessionName, {FormatArg(Value)}, this);
    }
    FSessionName = Value;
    // Raised after the name is written and still under the lock, so entries the threads hold for
    // the old name stop matching.
    FSessionNamesGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Turning it on needs an inactive session and an owner without any other session. It takes a
// number and derives the name from it; if naming fails, flag and number are both rolled back.
// Turning it off frees the number for reuse but keeps the current name.
void TQVLSession::SetAutoSessionName(bool Value) {
    if (Value == FAutoSessionName) return;
    if (Value) {
        RequireInactive();
        CheckAutoSessionOwner(Owner(), true);
        FSessionNumber = -1;
        {
            TSectionGuard guard;
            if (FSessionList != nullptr) FSessionNumber = FSessionList->TakeSessionNumber();
        }
        FAutoSessionName = true;
        try {
            ApplyAutoSessionName();
        } catch (...) {
            FAutoSessionName = false;
            TSectionGuard guard;
            if (FSessionList != nullptr) FSessionList->ReleaseSessionNumber(FSessionNumber);
            FSessionNumber = -1;
            throw;
        }
        return;
    }
    if (FSessionNumber >= 0) {
        TSectionGuard guard;
        if (FSessionList != nullptr) FSessionList->ReleaseSessionNumber(FSessionNumber);
        FSessionNumber = -1;
    }
    FAutoSessionName = false;
}

// The name is the component's name, an underscore and the number plus one: a component "Session1"
// holding number 0 becomes "Session1_1". The result still passes the inactive and duplicate checks
// of SetSessionName. The databases of the owner are told only once the name has been accepted.
void TQVLSession::ApplyAutoSessionName() {
    FUpdatingAutoSessionName = true;
    try {
        SetSessionName(
            Format("%s_%d", {FormatArg(WideToAnsi(Name())), FormatArg(FSessionNumber + 1)}));
    } catch (...) {
        FUpdatingAutoSessionName = false;
        throw;
    }
    FUpdatingAutoSessionName = false;
    PropagateSessionName();
}

// Writes the field of each database component of the same owner directly, without going through a
// setter. Names that differ only in case count as equal and are left as they are.
void TQVLSession::PropagateSessionName() {
    if (Owner() == nullptr) return;
    for (int32_t i = 0; i < Owner()->ComponentCount(); ++i) {
        auto* database = dynamic_cast<TQVLDatabase*>(Owner()->Components(i));
        if (database != nullptr && !SameName(database->FSessionName, FSessionName))
            database->FSessionName = FSessionName;
    }
}

void TQVLSession::SetName(const WideString& NewName) {
    TComponent::SetName(NewName);
    if (FAutoSessionName) ApplyAutoSessionName();
}

void TQVLSession::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (FAutoSessionName && Operation == opInsert) {
        if (auto* database = dynamic_cast<TQVLDatabase*>(AComponent); database != nullptr)
            database->FSession = this;
    }
}

void TQVLSession::Loaded() {
    TComponent::Loaded();
    // The databases learn the session's name before activation, which may run OnStartup.
    if (FAutoSessionName) PropagateSessionName();
    if (FStreamedActive) SetActive(true);
}

// Looks at the other sessions of the owner. With AllSessions any of them is an error, as automatic
// naming must be alone there; without it only one that already uses automatic naming is. Without
// an owner there is nothing to check.
void TQVLSession::CheckAutoSessionOwner(TComponent* AOwner, bool AllSessions) {
    if (AOwner == nullptr) return;
    for (int32_t i = 0; i < AOwner->ComponentCount(); ++i) {
        auto* session = dynamic_cast<TQVLSession*>(AOwner->Components(i));
        if (session == nullptr || session == this) continue;
        if (AllSessions) DatabaseError(msg::DSAutoSessionExclusive, this);
        if (session->FAutoSessionName)
            DatabaseErrorFmt(msg::DSAutoSessionExists, {FormatArg(WideToAnsi(session->Name()))},
                             this);
    }
}

// ---- Database components --------------------------------------------------------------------

void TQVLSession::AttachDatabase(TQVLDatabase* Database) {
    {
        TSessionLockGuard lock(*this);
        FDatabases.push_back(Database);
    }
    // The event is raised after the guard's scope has ended, so the handler does not run under the
    // lock taken here.
    NotifyDatabaseEvent(dbAdd, Database);
}

void TQVLSession::DetachDatabase(TQVLDatabase* Database) noexcept {
    {
        // Components of one session come and go on several threads (the server's all belong
        // to the default session): the list changes under the session lock's section.
        TSectionGuard section;
        auto it = std::find(FDatabases.begin(), FDatabases.end(), Database);
        if (it != FDatabases.end()) FDatabases.erase(it);
    }
    // An error from the event handler is dropped: this method is noexcept, and letting it out
    // would end the process.
    try {
        NotifyDatabaseEvent(dbRemove, Database);
    } catch (...) {
    }
}

void TQVLSession::NotifyDatabaseEvent(TQVLDatabaseEvent DBEvent, TQVLDatabase* Param) {
    if (FOnDBNotify) FOnDBNotify(DBEvent, Param);
}

// Searches twice. A component of the given Owner with a shared handle wins; failing that, the
// first one in the list with the same name (case ignored) and the same two flags is taken, whoever
// owns it. No use is counted, so the caller must hold the session lock for as long as it relies on
// the result.
TQVLDatabase* TQVLSession::LookupDatabase(const AnsiString& DatabaseName, bool InMemory,
                                          TComponent* Owner, bool Temporary) {
    TSessionLockGuard lock(*this);
    auto matches = [&](TQVLDatabase* d) {
        return SameName(d->FDatabaseName, DatabaseName) && d->FTemporary == Temporary &&
               d->FInMemory == InMemory;
    };
    if (Owner != nullptr)
        for (TQVLDatabase* d : FDatabases)
            if (d->Owner() == Owner && d->FHandleShared && matches(d)) return d;
    for (TQVLDatabase* d : FDatabases)
        if (matches(d)) return d;
    return nullptr;
}

// Errors while setting up a new component are passed on, but a database that does not exist or
// fails to open gives nil. In each failure only a component made by this call is deleted; one that
// was found stays, since others may be using it, and deleting the null made is harmless.
TQVLDatabase* TQVLSession::AcquireDatabase(const AnsiString& DatabaseName, bool InMemory,
                                           TComponent* Owner, bool Temporary) {
    // Finding or making the component and adding its use is one step under the session lock,
    // as is CloseDatabase's last release: datasets of several threads share a component (the
    // session's temporary database above all), and one thread's last release must not close
    // or free it between another thread's finding it and opening it.
    TSessionLockGuard lock(*this);
    TQVLDatabase* database = LookupDatabase(DatabaseName, InMemory, Owner, Temporary);
    TQVLDatabase* made = nullptr;
    if (database == nullptr) {
        made = new TQVLDatabase(this); // owned by the session
        database = made;
        try {
            database->FSkipDatabaseNameCheck = true;
            database->FTemporary = Temporary;
            database->FInMemory = InMemory;
            database->SetDatabaseName(DatabaseName);
            database->FSkipDatabaseNameCheck = false;
            {
                // The caller's InMemory can be overruled: a name that FindDatabaseData finds, or
                // exactly "MEMORY" in capitals, makes the component an in-memory one. The lookup
                // runs under the data list's lock.
                TQVLDatabaseDataListLock listLock;
                if (FindDatabaseData(true, false, DatabaseName, {}) != nullptr ||
                    DatabaseName == "MEMORY")
                    database->FInMemory = true;
            }
            // Lets CloseDatabase close or free the component as soon as its count reaches zero.
            database->FKeepConnection = false;
        } catch (...) {
            delete made;
            throw;
        }
    }
    // A local database without a file name skips the existence test and goes straight to Open.
    bool open = (database->FLocalDatabase && database->FDatabaseFileName.empty());
    if (!open) {
        try {
            open = database->Exists();
        } catch (const Exception&) {
            open = false;
        }
    }
    if (!open) {
        delete made;
        return nullptr;
    }
    try {
        database->Open();
    } catch (const Exception&) {
        delete made;
        return nullptr;
    }
    return database;
}

// Only connected components with a shared handle qualify. The handle still belongs to its
// component and no use is counted for the caller.
TQVLBaseSession* TQVLSession::LookupSharedHandle(const AnsiString& DatabaseName, bool InMemory,
                                                 bool Temporary) {
    TSessionLockGuard lock(*this);
    for (TQVLDatabase* d : FDatabases)
        if (d->GetConnected() && d->FHandleShared && SameName(d->FDatabaseName, DatabaseName) &&
            d->FTemporary == Temporary && d->FInMemory == InMemory)
            return d->FHandle;
    return nullptr;
}

TQVLDatabase* TQVLSession::OpenDatabase(const AnsiString& DatabaseName, bool InMemory,
                                        bool Temporary) {
    return AcquireDatabase(DatabaseName, InMemory, nullptr, Temporary);
}

void TQVLSession::CloseDatabase(TQVLDatabase* Database) {
    if (Database == nullptr) return;
    // The session lock's section without selecting this session: a session being freed closes
    // its databases through here and must not become active again.
    TSectionGuard section;
    int32_t refCount;
    {
        TQVLWriteLock lock(Database->FThreadSyncRefCount);
        // The count stops at 0. From 2 the first call gives 1 and returns, and the second gives 0
        // and goes on to close; a call at 0 stays at 0 and also goes on.
        if (Database->FRefCount < 1)
            Database->FRefCount = 0;
        else
            --Database->FRefCount;
        refCount = Database->FRefCount;
    }
    // The count's lock is already released here. It is a member of the database, so it must not be
    // held while the component is deleted.
    if (refCount != 0 || Database->FKeepConnection) return;
    if (!Database->FTemporary)
        Database->Close();
    else if (!IsDestroying())
        delete Database;
}

void TQVLSession::DropConnections() {
    TSessionLockGuard lock(*this);
    for (size_t i = FDatabases.size(); i-- > 0;) {
        if (i >= FDatabases.size()) continue;
        TQVLDatabase* database = FDatabases[i];
        bool drop;
        {
            TQVLWriteLock refLock(database->FThreadSyncRefCount);
            // The decision is taken under the count's lock and carried out after its scope ends,
            // because the lock is destroyed together with the component. Components that are not
            // temporary stay, even when unused.
            drop = database->FTemporary && database->FRefCount == 0;
        }
        if (drop) delete database;
    }
}

TQVLDatabase* TQVLSession::GetDatabase(int32_t Index) const {
    if (Index < 0 || static_cast<size_t>(Index) >= FDatabases.size())
        throw ERangeError(
            Format(msg::InvalidIndexCount,
                   {FormatArg(Index), FormatArg(static_cast<int32_t>(FDatabases.size()))}));
    return FDatabases[static_cast<size_t>(Index)];
}

int32_t TQVLSession::DatabaseCount() {
    TSessionLockGuard lock(*this);
    return static_cast<int32_t>(FDatabases.size());
}

void TQVLSession::GetDatabaseNames(TStrings& List) {
    std::vector<WideString> names;
    {
        TSessionLockGuard lock(*this);
        for (TQVLDatabase* d : FDatabases)
            names.push_back(AnsiToWide(d->FDatabaseName));
    }
    TStringList sorted;
    for (const WideString& name : names)
        sorted.Add(name);
    sorted.Sort();
    List.Assign(&sorted);
}

// Opens the database for the length of the call and gives the use back on both the normal and the
// error path, so a temporary component made just for this goes away again. List is cleared first
// and so ends up empty when the database can't be opened.
void TQVLSession::GetTableNames(const AnsiString& DatabaseName, bool InMemory, bool Temporary,
                                TStrings& List) {
    List.BeginUpdate();
    try {
        List.Clear();
        TQVLDatabase* database = OpenDatabase(DatabaseName, InMemory, Temporary);
        if (database != nullptr) {
            try {
                if (database->GetConnected()) {
                    TQVLWideStringList names(0, 100, 10);
                    database->FHandle->GetTablesList(names);
                    for (int32_t i = 0; i < names.Count(); ++i)
                        List.Add(names.GetStrings(i));
                }
            } catch (...) {
                CloseDatabase(database);
                throw;
            }
            CloseDatabase(database);
        }
    } catch (...) {
        List.EndUpdate();
        throw;
    }
    List.EndUpdate();
}

void TQVLSession::GetTableNames(const AnsiString&, bool, bool, TQVLWideStringList&) {}

} // namespace qvl
