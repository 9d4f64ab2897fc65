// The server component: the server's settings (it is a TQVLServerSettings), its start and stop
// with their events, the connected clients, disconnecting them, messages to and from them, and
// the events through which a host program watches, rewrites or vetoes the work done for them.
//
// Start loads the settings, checks that every published file lies in the data folder (unless
// AllowPathsOutsideDataFolder), installs the database path policy and creates the transport,
// whose sessions are TQVLServerSession objects. A transport that cannot start (an endpoint not
// bound, a thread not started) fails the start: the server stays inactive and AfterServerStart
// does not fire.
//
// The component is used from the thread that owns it (start, stop, settings, the client list);
// its events fire on the transport's threads, concurrently for different clients.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/components/database.h"
#include "net/server_side/server_connection_manager.h"
#include "platform/component.h"
#include "server/session/password_guard.h"
#include "server/config/server_settings.h"
#include "storage/session/database_path_policy.h"

namespace qvl {

class TQVLServer;
class TQVLServerSession;
class TQVLQuery;
class TQVLSQLParams;
class TQVLMemoryStream;

// One connected client as the events and GetClients see it.
struct TQVLClientInfo {
    TQVLClientProtocol Protocol = qvlTCP;
    AnsiString Host;
    int32_t Port = -1;
    AnsiString Application;
    AnsiString DatabaseName; // empty until the client connects to a database
    AnsiString DatabaseFileName;
    int32_t SessionID = 0;
};
using TQVLClientInfoArray = std::vector<TQVLClientInfo>;

using TQVLServerNotifyEvent = std::function<void(TQVLServer* Sender)>;
using TQVLOnSQL = std::function<void(TQVLServer* Sender, TQVLClientInfo ClientInfo,
                                     TQVLSQLParams* Params, WideString& SQL, bool& Abort)>;
using TQVLServerBeforeInsertRecord = std::function<void(
    TPersistent* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase,
    const WideString& TableName, const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort)>;
using TQVLServerAfterInsertRecord = std::function<void(
    TPersistent* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase,
    const WideString& TableName, const TQVLArrayOfTQVLVariant& FieldValues)>;
using TQVLServerBeforeUpdateRecord = std::function<void(
    TPersistent* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase,
    const WideString& TableName, const TQVLArrayOfTQVLVariant& OldFieldValues,
    const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort)>;
using TQVLServerAfterUpdateRecord = std::function<void(
    TPersistent* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase,
    const WideString& TableName, const TQVLArrayOfTQVLVariant& OldFieldValues,
    const TQVLArrayOfTQVLVariant& NewFieldValues)>;
using TQVLServerBeforeDeleteRecord = TQVLServerBeforeInsertRecord;
using TQVLServerAfterDeleteRecord = TQVLServerAfterInsertRecord;
using TQVLServerBeforeExecuteSQL = std::function<void(
    TQVLQuery* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase, bool& Abort)>;
using TQVLServerAfterExecuteSQL =
    std::function<void(TQVLQuery* Sender, TQVLClientInfo ClientInfo, TQVLDatabase* LocalDatabase)>;
using TQVLOnServerReceiveTextMessage =
    std::function<void(const TQVLClientInfo& Client, const AnsiString& Text)>;
using TQVLOnServerReceiveUnicodeTextMessage =
    std::function<void(const TQVLClientInfo& Client, const WideString& Text)>;
// The buffer is valid during the call only; nullptr with a Size of 0 or less.
using TQVLOnServerReceiveBinaryMessage =
    std::function<void(const TQVLClientInfo& Client, const uint8_t* Buffer, int32_t Size)>;
// The stream is freed after the call.
using TQVLOnServerReceiveStreamMessage =
    std::function<void(const TQVLClientInfo& Client, TQVLMemoryStream& Stream)>;
using TQVLOnError = std::function<void(TQVLServer* Sender, int32_t ErrorCode, int32_t NativeError,
                                       const AnsiString& ErrorMessage)>;

// Kinds of a message payload (its first byte).
enum TQVLMessageKind : uint8_t {
    qvmkText = 0,
    qvmkBinary = 1,
    qvmkStream = 2,
    qvmkUnicodeText = 3,
    qvmkServerCommand = 32,
};

// Message payloads as the server sends them: the kind byte, the length, the data. Each raises
// the write codes of its kind, and ERangeError for a payload that would not fit 32 bits.
std::vector<uint8_t> BuildTextMessage(const AnsiString& Text);
std::vector<uint8_t> BuildUnicodeTextMessage(const WideString& Text);
std::vector<uint8_t> BuildBinaryMessage(const void* Buffer, int32_t Size);
// A stream of the system's own class is sent whole from position 0; any other stream from its
// position to its end.
std::vector<uint8_t> BuildStreamMessage(TStream& Stream);

class TQVLServer : public TComponent, public TQVLServerSettings, public TQVLServerTransportHost {
public:
    explicit TQVLServer(TComponent* AOwner = nullptr);
    // Stops a running server (with its stop events; a failure is swallowed) and frees it.
    ~TQVLServer() override;
    std::string ClassName() const override { return "TQVLServer"; }

    bool GetActive() const noexcept { return FActive; }
    // True runs Start, False Stop; setting the current value does nothing.
    void SetActive(bool Value);
    void Start();
    void Stop();

    // "23.00 ", whatever was stored.
    AnsiString GetCurrentVersion() const { return "23.00 "; }
    void SetCurrentVersion(const AnsiString& /*Value*/) {}

    // The transport while active, else nullptr.
    TQVLServerConnectionManager* ConnectionManager() const noexcept {
        return FConnectionManager.get();
    }

    // The index of Name in DatabaseNames, case ignored; -1 when absent.
    int32_t FindDatabaseByName(const AnsiString& Name) const;
    // The connected clients in session table order; empty while inactive.
    void GetClients(TQVLClientInfoArray& Clients);
    bool IsClientConnected(const TQVLClientInfo& Client);
    // The session whose id is Client.SessionID; nullptr when none (and while inactive).
    std::shared_ptr<TQVLServerSession> FindSession(const TQVLClientInfo& Client);
    // Ends the newest session from Host and Port, or the session SessionID; nothing when there
    // is none or the server is inactive.
    void Disconnect(const AnsiString& Host, int32_t Port);
    void Disconnect(int32_t SessionID);

    // Messages to one client: 11250, 11715, 11251, 11252 when it is not connected.
    void SendMessage(const TQVLClientInfo& Client, const AnsiString& Text);
    void SendMessage(const TQVLClientInfo& Client, const WideString& Text);
    void SendMessage(const TQVLClientInfo& Client, const void* Buffer, int32_t Size);
    void SendMessage(const TQVLClientInfo& Client, TStream& Stream);
    // Decodes one message of a client and fires its event; a kind without a handler is not
    // read further. Every length is checked against the bytes left before anything is taken.
    void ReceiveMessage(TQVLServerSession& Session, const uint8_t* Buffer, int32_t Size);

    // The transport's and the sessions' errors: both fire OnError with the server as Sender.
    void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                             const std::string& ErrorMessage) override;
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const AnsiString& ErrorMessage);

    // Firing routines: each fires only when a handler is assigned, hands it its own copy of the
    // client info, and lets its exceptions through. DoOnSQL clears Abort first; the others pass
    // the caller's flag on.
    void DoOnSQL(const TQVLClientInfo& ClientInfo, TQVLSQLParams* Params, WideString& SQL,
                 bool& Abort);
    void DoBeforeInsertRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                              TQVLDatabase* LocalDatabase, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void DoAfterInsertRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                             TQVLDatabase* LocalDatabase, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& FieldValues);
    void DoBeforeUpdateRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                              TQVLDatabase* LocalDatabase, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& OldFieldValues,
                              const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort);
    void DoAfterUpdateRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                             TQVLDatabase* LocalDatabase, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& OldFieldValues,
                             const TQVLArrayOfTQVLVariant& NewFieldValues);
    void DoBeforeDeleteRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                              TQVLDatabase* LocalDatabase, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void DoAfterDeleteRecord(TPersistent* Sender, const TQVLClientInfo& ClientInfo,
                             TQVLDatabase* LocalDatabase, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& FieldValues);
    void DoBeforeExecuteSQL(TQVLQuery* Sender, const TQVLClientInfo& ClientInfo,
                            TQVLDatabase* LocalDatabase, bool& Abort);
    void DoAfterExecuteSQL(TQVLQuery* Sender, const TQVLClientInfo& ClientInfo,
                           TQVLDatabase* LocalDatabase);

    // ---- The transport's view of the settings (TQVLServerTransportHost) -------------------
    int32_t ServerID() const override { return ConnectionParams().ServerID; }
    void SetServerID(int32_t Value) { ConnectionParams().ServerID = Value; }
    std::string GetLocalHost() const override { return ConnectionParams().LocalHost; }
    void SetLocalHost(const std::string& Value) override { ConnectionParams().LocalHost = Value; }
    int32_t GetLocalPort() const override;
    void SetLocalPort(int32_t Value) override;
    TQVLServerConnectParamsEditor& ConnectParamsEditor() override { return ConnectionParams(); }
    TQVLCryptoInfo GetCryptoParams() const override;
    // The crypto parameters and network settings that ConnectionParams holds, and their
    // setters: each copies the given editor's values into the held one (the caller keeps its
    // own). While the server is active the transport reads them, so a setter then raises 50739
    // and changes nothing: they take effect from the next start. NetworkSettings() is the
    // settings' own accessor.
    TQVLCryptoParamsEditor& CryptoParams() { return ConnectionParams().CryptoParams(); }
    void SetCryptoParams(const TQVLCryptoParamsEditor& Value);
    void SetNetworkSettings(const TQVLServerNetworkSettingsEditor& Value);

    // ---- Events ----------------------------------------------------------------------------
    TQVLServerNotifyEvent BeforeServerStart, AfterServerStart, BeforeServerStop, AfterServerStop;
    TQVLOnSQL OnSQL;
    TQVLServerBeforeInsertRecord BeforeInsertRecord;
    TQVLServerBeforeUpdateRecord BeforeUpdateRecord;
    TQVLServerBeforeDeleteRecord BeforeDeleteRecord;
    TQVLServerBeforeExecuteSQL BeforeExecuteSQL;
    TQVLServerAfterInsertRecord AfterInsertRecord;
    TQVLServerAfterUpdateRecord AfterUpdateRecord;
    TQVLServerAfterDeleteRecord AfterDeleteRecord;
    TQVLServerAfterExecuteSQL AfterExecuteSQL;
    TQVLOnServerReceiveTextMessage OnReceiveTextMessage;
    TQVLOnServerReceiveUnicodeTextMessage OnReceiveUnicodeTextMessage;
    TQVLOnServerReceiveBinaryMessage OnReceiveBinaryMessage;
    TQVLOnServerReceiveStreamMessage OnReceiveStreamMessage;
    TQVLOnError OnError;

    // How Start makes the transport (tests and fuzzing run it without sockets or on a manual
    // clock); the session factory is always the server's own.
    TQVLServerTransportOptions TransportOptions;
    // The clock of the password limits; the transport's when null (tests advance their own).
    TQVLTransportClock* PasswordClock = nullptr;

    // Failed password attempts per client address, with the limits Start read from the
    // settings (server/password_guard.h).
    TQVLPasswordGuard& PasswordGuard() noexcept { return FPasswordGuard; }
    // A refused transport connect counts as a failed password attempt of its address.
    void NoteRefusedConnect(const std::string& Host) override { FPasswordGuard.NoteFailure(Host); }

    // Server sessions that exist: made by the transport, gone when their last holder (a
    // command or delivery thread that outlived the stop) lets them go.
    void NoteSessionMade();
    void NoteSessionGone();
    int32_t LiveSessionCount() const;
    // Waits at most Milliseconds until no server session exists; True when none does.
    bool WaitForSessions(uint32_t Milliseconds);
    // How long Stop waits for the sessions of running commands (cancelled by the stop) to
    // end, in ms. Nothing a session uses may be freed while one exists.
    uint32_t SessionEndWait = 30000;
    // The server's resident memory in bytes (0 when unknown).
    static int64_t ResidentMemory();
    // Raises 50875 when the server holds more than MaxServerMemoryMiB: new work is refused.
    void CheckMemoryBound() const;

private:
    // The session of the client, looked up in a copy of the session table.
    std::shared_ptr<TQVLServerSession> FindSessionByID(int32_t SessionID);
    // The published files outside the data folder fail the start (50720).
    void CheckPublishedFiles() const;
    TQVLDatabasePathPolicy MakePathPolicy() const;

    bool FActive = false;
    // Guards the pointer against readers on other threads; Stop takes the manager out under
    // it and frees it outside.
    mutable std::mutex FManagerLock;
    std::unique_ptr<TQVLServerConnectionManager> FConnectionManager;
    TQVLDatabasePathPolicy FPreviousPolicy;
    // The folder resolver in place before this server's (relative names of SQL statements
    // resolve in the data folder while the server runs).
    TQVLDatabaseFolderResolver FPreviousResolver;
    std::string FPreviousConfinedFolder;
    bool FPolicyInstalled = false;
    TQVLPasswordGuard FPasswordGuard;
    mutable std::mutex FSessionCountLock;
    std::condition_variable FSessionCountChanged;
    int32_t FLiveSessions = 0;
};

} // namespace qvl
