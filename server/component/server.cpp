/*
 * Runs the server component: it starts and stops the transport, holds database paths to rules
 * while it runs, and hands client work to the host's events. Start installs the path policy,
 * folder resolver and confined folder before it makes the connection manager; Stop, or the
 * destructor after a failed stop, puts the earlier ones back once the manager is gone and the
 * sessions have had time to end. FManagerLock guards the manager pointer, while the session count
 * has its own lock and condition variable. Client lookups copy the session list under the lock and
 * work on the copy.
 */
#include "server/component/server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/file.h"
#include "platform/unicode.h"
#include "storage/table/database_data.h"
#include "server/session/server_session.h"

namespace qvl {

namespace {

// The path with the symbolic links of its existing part followed; the lexical path when the
// system cannot tell.
std::string Canonical(const std::string& Path) {
    std::error_code error;
    // The weak form accepts a path whose last parts do not exist yet, such as a database about to
    // be created.
    std::filesystem::path p = std::filesystem::weakly_canonical(Path, error);
    if (error) return std::filesystem::path(Path).lexically_normal().string();
    // InsideFolder needs a folder without a trailing slash: with "/data/" it would look for the
    // separator of "/data/x.db" at index 6 and find 'x'. The root keeps its only slash.
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A text comparison, so both names must already be in canonical form. The folder itself counts as
// inside. The character after the prefix must be a slash: for folder "/data", "/data/x" passes and
// "/data2/x" does not.
bool InsideFolder(const std::string& Path, const std::string& Folder) {
    // The root already ends in the separator, so the general test below would look one character
    // too far and refuse "/x".
    if (Folder == "/") return !Path.empty() && Path[0] == '/';
    return Path == Folder ||
           (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
            Path[Folder.size()] == '/');
}

// True when both names reach the same existing file.
bool SameFile(const std::string& Left, const struct stat& Right) {
    struct stat st {};
    // An inode number is unique only within its device, so both are compared. This also matches
    // hard links and links followed by stat, which a comparison of names would miss.
    return ::stat(Left.c_str(), &st) == 0 && st.st_dev == Right.st_dev &&
           st.st_ino == Right.st_ino;
}

// True when a disk database open in this process (a session connected to it) has the file.
bool OpenInProcess(const std::string& Path) {
    struct stat target {};
    // A file that does not exist cannot match an open one, so the list is not locked for it.
    if (::stat(Path.c_str(), &target) != 0) return false;
    // Held for the whole scan, as the loop reads the listed objects through raw pointers.
    TQVLDatabaseDataListLock lock;
    const TQVLList& list = lock.List();
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        auto* db = static_cast<TQVLDatabaseData*>(list.GetItem(i));
        if (db == nullptr || db->FInMemory || db->FTemporary) continue;
        // The Unicode name wins when it is set; the ANSI name is converted only in its absence.
        const std::string file = db->FDatabaseNameUnicode.empty()
                                     ? AnsiToOSFileName(db->FDatabaseName)
                                     : WideToUtf8(db->FDatabaseNameUnicode);
        if (!file.empty() && SameFile(file, target)) return true;
    }
    return false;
}

} // namespace

TQVLServer::TQVLServer(TComponent* AOwner) : TComponent(AOwner) {}

TQVLServer::~TQVLServer() {
    // Stop fires host events that may throw, and an exception must not leave a destructor. The
    // steps below repeat what a stop cut short did not reach; after a complete stop they find no
    // manager and no installed policy.
    try {
        SetActive(false);
    } catch (...) {
        // A destructor cannot report it; the transport is freed below all the same.
    }
    std::unique_ptr<TQVLServerConnectionManager> manager;
    {
        std::lock_guard<std::mutex> lock(FManagerLock);
        manager = std::move(FConnectionManager);
    }
    // The transport goes before the wait, so that it makes no further sessions; those that remain
    // hold a reference to this server.
    manager.reset();
    WaitForSessions(SessionEndWait);
    if (FPolicyInstalled) {
        SetDatabasePathPolicy(std::move(FPreviousPolicy));
        SetDatabaseFolderResolver(std::move(FPreviousResolver));
        SetConfinedFolder(std::move(FPreviousConfinedFolder));
    }
}

void TQVLServer::SetActive(bool Value) {
    if (Value == FActive) return;
    if (Value)
        Start();
    else
        Stop();
}

void TQVLServer::Start() {
    if (FActive) return;
    // Fires before anything is loaded or installed, so a handler that throws leaves the server as
    // it was.
    if (BeforeServerStart) BeforeServerStart(this);
    LoadSettings();
    if (!AllowPathsOutsideDataFolder) CheckPublishedFiles();

    // Configured before the transport exists, because refused connects reach the guard through
    // NoteRefusedConnect as soon as clients can arrive.
    FPasswordGuard.Configure({PasswordFailureLimit, PasswordFailureWindow, PasswordBackOff,
                              MaxPasswordBackOff},
                             PasswordClock != nullptr ? PasswordClock : TransportOptions.Clock);
    // Works on a copy: TransportOptions keeps what the host set and can serve the next start.
    TQVLServerTransportOptions options = TransportOptions;
    options.SessionFactory =
        [this](TQVLServerConnectionManager& Manager) -> std::shared_ptr<TQVLTransportSession> {
        return std::make_shared<TQVLServerSession>(*this, Manager);
    };
    // The path rules are in place before the transport is made, so the first session already runs
    // under them. Each setter returns the value it replaced, kept here for the way back.
    TQVLDatabasePathPolicy previous = SetDatabasePathPolicy(MakePathPolicy());
    const std::string folder = Canonical(GetDataFolderPath());
    std::string previousConfined =
        SetConfinedFolder(AllowPathsOutsideDataFolder ? std::string() : folder);
    // The folder is captured by value and is the same for every session; a changed data folder
    // setting takes effect at the next start.
    TQVLDatabaseFolderResolver previousResolver =
        SetDatabaseFolderResolver([folder](TQVLBaseSession*) { return folder; });
    try {
        // Built before the lock is taken, so FManagerLock is held only to store the pointer and
        // other threads never see a half-made manager.
        auto manager = std::make_unique<TQVLServerConnectionManager>(
            this, ConnectionParams().GetProtocol(), std::move(options));
        std::lock_guard<std::mutex> lock(FManagerLock);
        FConnectionManager = std::move(manager);
    } catch (...) {
        // Without a transport the server stays inactive and Stop would do nothing, so the replaced
        // values must go back here.
        SetDatabasePathPolicy(std::move(previous));
        SetDatabaseFolderResolver(std::move(previousResolver));
        SetConfinedFolder(std::move(previousConfined));
        throw;
    }
    if (!FPolicyInstalled) {
        FPreviousPolicy = std::move(previous);
        FPreviousResolver = std::move(previousResolver);
        FPreviousConfinedFolder = std::move(previousConfined);
        FPolicyInstalled = true;
    }
    // Set only after everything above succeeded. An exception from AfterServerStart therefore
    // reaches the caller with the server running.
    FActive = true;
    if (AfterServerStart) AfterServerStart(this);
}

void TQVLServer::Stop() {
    if (!FActive) return;
    // A handler that throws here leaves the server active, with its transport and path rules
    // untouched.
    if (BeforeServerStop) BeforeServerStop(this);
    std::unique_ptr<TQVLServerConnectionManager> manager;
    {
        std::lock_guard<std::mutex> lock(FManagerLock);
        manager = std::move(FConnectionManager);
    }
    // Freed outside FManagerLock: an event handler on a transport thread may call GetClients,
    // which needs that lock, while the transport waits for the thread to end.
    manager.reset();
    // Ending the sessions cancelled their running statements; a command thread the transport
    // could not wait for still uses its session's database: it ends before anything goes.
    WaitForSessions(SessionEndWait);
    // Restored after the wait, so that statements still ending keep the path rules they started
    // under.
    if (FPolicyInstalled) {
        SetDatabasePathPolicy(std::move(FPreviousPolicy));
        SetDatabaseFolderResolver(std::move(FPreviousResolver));
        SetConfinedFolder(std::move(FPreviousConfinedFolder));
        FPreviousPolicy = nullptr;
        FPreviousResolver = nullptr;
        FPolicyInstalled = false;
    }
    // Cleared this late so that SetCryptoParams and SetNetworkSettings keep refusing changes while
    // the transport is being taken down.
    FActive = false;
    if (AfterServerStop) AfterServerStop(this);
}

void TQVLServer::NoteSessionMade() {
    std::lock_guard<std::mutex> lock(FSessionCountLock);
    ++FLiveSessions;
}

void TQVLServer::NoteSessionGone() {
    {
        // The count changes under the lock, so WaitForSessions cannot test the old value and then
        // miss the notification.
        std::lock_guard<std::mutex> lock(FSessionCountLock);
        --FLiveSessions;
    }
    FSessionCountChanged.notify_all();
}

int32_t TQVLServer::LiveSessionCount() const {
    std::lock_guard<std::mutex> lock(FSessionCountLock);
    return FLiveSessions;
}

bool TQVLServer::WaitForSessions(uint32_t Milliseconds) {
    std::unique_lock<std::mutex> lock(FSessionCountLock);
    // The condition is tested before the first sleep and after each wake-up, so the call returns
    // at once with no sessions, and at the timeout it returns what the condition then says.
    return FSessionCountChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                                         [&] { return FLiveSessions <= 0; });
}

int64_t TQVLServer::ResidentMemory() {
    // Read at most every 50 ms: every statement asks, and the figure moves slowly.
    static std::atomic<int64_t> readAt{0};
    // The figure is stored before its time, and the time is written with release and read with
    // acquire: a thread that sees a fresh time also sees the figure belonging to it or a newer
    // one.
    static std::atomic<int64_t> resident{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t last = readAt.load(std::memory_order_acquire);
    // Zero means not read yet. With a reading at 1000 ms, a call at 1049 gets the stored figure
    // and one at 1050 reads again.
    if (last != 0 && now - last < 50) return resident.load(std::memory_order_relaxed);
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    // A failed reading stores nothing, so the next call tries again instead of keeping 0 for 50
    // ms.
    if (f == nullptr) return 0;
    long long size = 0;
    long long pages = 0;
    // The second number is the resident size in pages; the first is read only to get past it.
    const int read = std::fscanf(f, "%lld %lld", &size, &pages);
    std::fclose(f);
    if (read != 2 || pages < 0) return 0;
    // For example, 25600 pages of 4096 bytes give 104857600 bytes, or 100 MiB.
    const int64_t bytes =
        static_cast<int64_t>(pages) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
    resident.store(bytes, std::memory_order_relaxed);
    readAt.store(now, std::memory_order_release);
    return bytes;
}

void TQVLServer::CheckMemoryBound() const {
    // Widened before the shift, since 4096 MiB is 4294967296 bytes and does not fit 32 bits.
    const int64_t limit =
        static_cast<int64_t>(ConnectionParams().NetworkSettings().Limits.MaxServerMemoryMiB) << 20;
    const int64_t used = ResidentMemory();
    // Exactly the limit still passes. The message shows whole MiB rounded down, so one byte over
    // 512 MiB reads as 512 against 512.
    if (used > limit)
        throw EQVLException(50875, msg::SrvServerMemoryBound,
                            {used >> 20, static_cast<int64_t>(limit >> 20)});
}

void TQVLServer::CheckPublishedFiles() const {
    const std::string folder = Canonical(GetDataFolderPath());
    for (size_t i = 0; i < DatabaseNames.size(); ++i) {
        const std::string file = i < DatabaseFileNames.size() ? DatabaseFileNames[i] : "";
        // Both sides are made canonical, so a link inside the folder that leads out of it counts
        // as outside. The first such file ends the check; the message shows its name as it was
        // set.
        if (!InsideFolder(Canonical(ResolveDatabaseFileName(file)), folder))
            throw EQVLException(50720, msg::PublishedDatabaseOutsideDataFolder,
                                {DatabaseNames[i], file, folder});
    }
}

// The returned function owns copies of all it needs and does not touch the server, so session
// threads can call it without a lock. Databases published later are not known to it until the next
// start.
TQVLDatabasePathPolicy TQVLServer::MakePathPolicy() const {
    const bool confined = !AllowPathsOutsideDataFolder;
    const std::string folder = Canonical(GetDataFolderPath());
    // The published files as they are now: (canonical file, published name).
    std::vector<std::pair<std::string, std::string>> published;
    for (size_t i = 0; i < DatabaseNames.size() && i < DatabaseFileNames.size(); ++i)
        published.emplace_back(Canonical(ResolveDatabaseFileName(DatabaseFileNames[i])),
                               DatabaseNames[i]);
    return [confined, folder, published](TQVLDatabasePathOperation Operation,
                                         const std::string& AbsolutePath,
                                         TQVLBaseSession* Session) {
        // Comes first, so confinement binds every operation, including plain SQL and the host's
        // own calls.
        if (confined && !InsideFolder(AbsolutePath, folder))
            throw EQVLException(50722, msg::DatabasePathOutsideDataFolder, {AbsolutePath, folder});
        // A statement of a session (a client's, as the server runs it) never creates, drops,
        // renames or writes over a published database's file, a file a session has open, or a
        // symbolic link; the host's own calls (no session) are its own business.
        if (Session == nullptr || Operation == dpoSQL) return;
        struct stat target {};
        const bool exists = ::stat(AbsolutePath.c_str(), &target) == 0;
        // The name comparison covers a published file that does not exist yet; the file comparison
        // covers another name for one that does. Tested before the open files, so a published
        // database in use is reported as published.
        for (const auto& [file, name] : published)
            if (file == AbsolutePath || (exists && SameFile(file, target)))
                throw EQVLException(50735, msg::DatabaseFileIsPublished, {AbsolutePath, name});
        // lstat looks at the link itself, where the stat above followed it. A link whose target is
        // missing is therefore refused too.
        struct stat link {};
        if (::lstat(AbsolutePath.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw EQVLException(50737, msg::DatabaseFileIsSymbolicLink, {AbsolutePath});
        if (exists && OpenInProcess(AbsolutePath))
            throw EQVLException(50736, msg::DatabaseFileInUse, {AbsolutePath});
    };
}

// With names that differ only in case, the first one wins.
int32_t TQVLServer::FindDatabaseByName(const AnsiString& Name) const {
    const AnsiString wanted = AnsiUpperCase(Name);
    for (size_t i = 0; i < DatabaseNames.size(); ++i)
        if (AnsiUpperCase(DatabaseNames[i]) == wanted) return static_cast<int32_t>(i);
    return -1;
}

void TQVLServer::GetClients(TQVLClientInfoArray& Clients) {
    Clients.clear();
    std::vector<std::shared_ptr<TQVLTransportSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(FManagerLock);
        if (!FConnectionManager) return;
        // The copied pointers keep the sessions alive after the lock is released, so one that ends
        // meanwhile can still be asked for its information.
        sessions = FConnectionManager->GetClientsList();
    }
    Clients.reserve(sessions.size());
    // Null entries and sessions of another class fail the cast and are left out.
    for (const auto& s : sessions)
        if (auto* session = dynamic_cast<TQVLServerSession*>(s.get()))
            Clients.push_back(session->GetClientInfo());
}

std::shared_ptr<TQVLServerSession> TQVLServer::FindSessionByID(int32_t SessionID) {
    std::vector<std::shared_ptr<TQVLTransportSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(FManagerLock);
        if (!FConnectionManager) return nullptr;
        sessions = FConnectionManager->GetClientsList();
    }
    // The result shares ownership, so the session outlives its removal from the table for as long
    // as the caller holds it.
    for (const auto& s : sessions)
        if (s && s->SessionID() == SessionID)
            return std::dynamic_pointer_cast<TQVLServerSession>(s);
    return nullptr;
}

std::shared_ptr<TQVLServerSession> TQVLServer::FindSession(const TQVLClientInfo& Client) {
    // Only the id counts; host, port and the other fields of Client are not compared.
    return FindSessionByID(Client.SessionID);
}

bool TQVLServer::IsClientConnected(const TQVLClientInfo& Client) {
    // True only for the moment of the lookup: the client may be gone by the time the caller acts
    // on it.
    return FindSession(Client) != nullptr;
}

void TQVLServer::Disconnect(const AnsiString& Host, int32_t Port) {
    // Held during the call, so Stop cannot take the manager away and free it in the middle.
    std::lock_guard<std::mutex> lock(FManagerLock);
    if (FConnectionManager) FConnectionManager->DisconnectClient(Host, Port);
}

void TQVLServer::Disconnect(int32_t SessionID) {
    std::lock_guard<std::mutex> lock(FManagerLock);
    if (FConnectionManager) FConnectionManager->DisconnectClient(SessionID);
}

void TQVLServer::DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                                     const std::string& ErrorMessage) {
    DoOnError(ErrorCode, NativeError, ErrorMessage);
}

void TQVLServer::DoOnError(int32_t ErrorCode, int32_t NativeError,
                           const AnsiString& ErrorMessage) {
    if (OnError) OnError(this, ErrorCode, NativeError, ErrorMessage);
}

int32_t TQVLServer::GetLocalPort() const {
    const uint32_t port = ConnectionParams().GetLocalPort();
    // The stored port is unsigned: 3000000000 would turn negative in the cast, so it is reported
    // as 2147483647.
    return port > 2147483647u ? 2147483647 : static_cast<int32_t>(port);
}

void TQVLServer::SetLocalPort(int32_t Value) {
    // No range check here: -1 is passed on as 4294967295.
    ConnectionParams().SetLocalPort(static_cast<uint32_t>(Value));
}

void TQVLServer::SetCryptoParams(const TQVLCryptoParamsEditor& Value) {
    // Tested before the identity check, so even passing the held editor back raises while the
    // server is active.
    if (FActive)
        throw EQVLException(50739, msg::ServerSettingWhileActive, {std::string("CryptoParams")});
    // Passing the server's own editor changes nothing, so the copy onto itself is skipped.
    if (&Value != &ConnectionParams().CryptoParams())
        ConnectionParams().CryptoParams().Assign(&Value);
}

void TQVLServer::SetNetworkSettings(const TQVLServerNetworkSettingsEditor& Value) {
    if (FActive)
        throw EQVLException(50739, msg::ServerSettingWhileActive, {std::string("NetworkSettings")});
    if (&Value != &ConnectionParams().NetworkSettings())
        ConnectionParams().NetworkSettings().Assign(&Value);
}

TQVLCryptoInfo TQVLServer::GetCryptoParams() const {
    TQVLCryptoInfo info;
    ConnectionParams().CryptoParams().GetCryptoParams(info);
    return info;
}

// ---- Firing routines -------------------------------------------------------------------------

void TQVLServer::DoOnSQL(const TQVLClientInfo& ClientInfo, TQVLSQLParams* Params,
                         WideString& SQL, bool& Abort) {
    // Cleared even without a handler, so the caller can test the flag without setting it first.
    // SQL is passed by reference, and a handler's rewrite reaches the caller.
    Abort = false;
    if (OnSQL) OnSQL(this, ClientInfo, Params, SQL, Abort);
}

void TQVLServer::DoBeforeInsertRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                      TQVLDatabase* LocalDatabase, const WideString& TableName,
                                      const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort) {
    // Abort is not cleared here: a flag that comes in true stays true without a handler, so the
    // caller must set it. Handlers are read without a lock on the calling thread and must not be
    // reassigned while sessions run.
    if (BeforeInsertRecord)
        BeforeInsertRecord(Sender, ClientInfo, LocalDatabase, TableName, FieldValues, Abort);
}

void TQVLServer::DoAfterInsertRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                     TQVLDatabase* LocalDatabase, const WideString& TableName,
                                     const TQVLArrayOfTQVLVariant& FieldValues) {
    // There is no Abort, but an exception from the handler still reaches the caller.
    if (AfterInsertRecord) AfterInsertRecord(Sender, ClientInfo, LocalDatabase, TableName, FieldValues);
}

void TQVLServer::DoBeforeUpdateRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                      TQVLDatabase* LocalDatabase, const WideString& TableName,
                                      const TQVLArrayOfTQVLVariant& OldFieldValues,
                                      const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort) {
    // The handler gets the old and the new values as constants: it can compare them and veto the
    // update, not alter the values.
    if (BeforeUpdateRecord)
        BeforeUpdateRecord(Sender, ClientInfo, LocalDatabase, TableName, OldFieldValues,
                           NewFieldValues, Abort);
}

void TQVLServer::DoAfterUpdateRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                     TQVLDatabase* LocalDatabase, const WideString& TableName,
                                     const TQVLArrayOfTQVLVariant& OldFieldValues,
                                     const TQVLArrayOfTQVLVariant& NewFieldValues) {
    if (AfterUpdateRecord)
        AfterUpdateRecord(Sender, ClientInfo, LocalDatabase, TableName, OldFieldValues,
                          NewFieldValues);
}

void TQVLServer::DoBeforeDeleteRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                      TQVLDatabase* LocalDatabase, const WideString& TableName,
                                      const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort) {
    if (BeforeDeleteRecord)
        BeforeDeleteRecord(Sender, ClientInfo, LocalDatabase, TableName, FieldValues, Abort);
}

void TQVLServer::DoAfterDeleteRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                                     TQVLDatabase* LocalDatabase, const WideString& TableName,
                                     const TQVLArrayOfTQVLVariant& FieldValues) {
    if (AfterDeleteRecord) AfterDeleteRecord(Sender, ClientInfo, LocalDatabase, TableName, FieldValues);
}

void TQVLServer::DoBeforeExecuteSQL(TQVLQuery* Sender, const TQVLClientInfo& ClientInfo,
                                    TQVLDatabase* LocalDatabase, bool& Abort) {
    // Sender is the query that runs the statement, not the server, unlike in OnSQL.
    if (BeforeExecuteSQL) BeforeExecuteSQL(Sender, ClientInfo, LocalDatabase, Abort);
}

void TQVLServer::DoAfterExecuteSQL(TQVLQuery* Sender, const TQVLClientInfo& ClientInfo,
                                   TQVLDatabase* LocalDatabase) {
    if (AfterExecuteSQL) AfterExecuteSQL(Sender, ClientInfo, LocalDatabase);
}

} // namespace qvl
