// The remote engine session: every database-level operation of a database component that is
// not local becomes one command to the server, through the process's client connection manager.
//
// One command at a time. An operation holds the exchange lock (LockExchange) from writing its
// body to reading its answer; the exchange functions take it too (it is recursive). The
// transport's threads take the same lock before they disconnect the session (OnDisconnect,
// DoCloseSessionOnNetworkError), so datasets never close under a running command; a running
// command ends at once, since the transport's record is disconnecting by then.
//
// The two patterns every operation uses (cursors and SQL too):
//   retry:  auto lock = LockExchange(); BeginCommand(Request); write the body into
//           SentCommandDataStream(); SendCommandWithRetry(true); CheckCommandReply(
//           qvncplOperationSucceed) (or ReplyIs(qvncplYes)); read ReceivedCommandDataStream().
//   direct: the same with SendCommandDirect(SendCode, ReceiveCode) in place of the retry.
// A retry sends the whole command again under its first request id, so the server runs it at
// most once. When every attempt failed the session disconnects and SendCommandWithRetry raises
// 50920 (the connection is lost and the outcome of the command unknown): an operation never
// looks successful when its outcome is unknown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "net/transport/network_session.h"

namespace qvl {

class EQVLException;
class TQVLClientConnectionManager;
class TQVLClientSessionLink;
struct TQVLClientOwnerBox;

// A server message (the bytes as they came); the handler may keep nothing past the call.
using TQVLOnClientReceiveMessage = std::function<void(const uint8_t* Buffer, int32_t Size)>;
// A server command message: the bytes after its kind byte.
using TQVLOnClientReceiveCommand = std::function<void(const uint8_t* Buffer, int32_t Size)>;
// The datasets of the session must close: the server shut down (True) or the connection was lost.
using TQVLOnDisconnectRemoteDatasets = std::function<void(bool ServerShutdown)>;
using TQVLOnErrorEvent =
    std::function<void(int32_t ErrorCode, int32_t NativeError, const std::string& ErrorMessage)>;

// Native code of an operation whose connection was lost after its last attempt.
inline constexpr int32_t ClientConnectionLostCode = 50920;

class TQVLClientSession : public TQVLNetworkSession {
public:
    // Manager: the connection manager to use; the process's (Instance, on first use) when nil.
    explicit TQVLClientSession(TQVLClientConnectionManager* Manager = nullptr);
    ~TQVLClientSession() override;

    // ---- Events (set by the creator before connecting; called on transport threads) --------
    TQVLOnClientReceiveMessage OnReceiveMessage;
    TQVLOnClientReceiveCommand OnReceiveCommandMessage;
    TQVLOnDisconnectRemoteDatasets OnDisconnectRemoteDatasets;
    TQVLOnErrorEvent OnError;

    // ---- Connection ------------------------------------------------------------------------
    bool GetConnected() override;
    // True: connects the transport (with tuning) and the database (11512, 11513, the server's
    // failure, 11335 when the server ends the session meanwhile, 60044 through OnError and
    // raised when the transport cannot connect). False: leaves the transport; nothing is sent
    // for the database itself.
    void SetConnected(bool Value) override;
    // Stores the flag; when connected, also sends it to the server (no answer is awaited).
    void SetCaseInsensitive(bool Value) override;
    bool GetConnecting() const noexcept { return FConnecting.load(); }
    bool GetDisconnected() const noexcept { return FDisconnected.load(); }

    // ---- Exchange ----------------------------------------------------------------------------
    // The lock of the running exchange (recursive: operations and the exchange functions both
    // take it).
    std::unique_lock<std::recursive_mutex> LockExchange();
    // Starts a command: the sent header := (Request, qvncplNULL), the sent data stream emptied.
    void BeginCommand(TQVLCommunicationRequest Request);
    // False without sending when the session is disconnected; else the network session's.
    bool SendCommand();
    // Waits for the answer of this session and splits it into the received header and data
    // stream. A failure is reported through OnError (60042) and answers False.
    bool ReceiveCommand();
    // Sends the command and, when WantReply, waits for its answer, up to CommandRetryCount
    // attempts (at least one); each failed attempt grows the time-outs it waited by the factor
    // (attempt / 4 + 1), and a growth beyond the Int32 range raises ERangeError. A retry sends
    // the whole command again under its first request id. When no attempt succeeded the
    // session disconnects and 50920 is raised. True otherwise.
    bool SendCommandWithRetry(bool WantReply);
    // Nothing when the received reply is ExpectedReply; else raises the server's failure (its
    // native code and message; 60000 "Unknown error" when the answer holds 8 bytes or fewer).
    void CheckCommandReply(uint8_t ExpectedReply);
    // The direct pattern: SendCommand (SendCode when it fails), then ReceiveCommand
    // (ReceiveCode when it fails). The answer is not checked.
    void SendCommandDirect(int32_t SendCode, int32_t ReceiveCode);
    // The received reply equals Reply.
    bool ReplyIs(uint8_t Reply) const noexcept { return FReceivedCommandHeader.Reply == Reply; }
    // The attempts the last SendCommandWithRetry made.
    int32_t GetRetry() const noexcept { return FRetry; }

    // ---- Transport's calls -------------------------------------------------------------------
    void SendBuffer(std::vector<uint8_t>& Buffer) override;
    void SendMessage(const uint8_t* Buffer, int32_t BufferSize) override;
    // Kind 32: OnReceiveCommandMessage gets the bytes after the kind byte; any other kind:
    // OnReceiveMessage gets the whole buffer. The buffer is released after the call either way.
    void ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize) override;
    using TQVLNetworkSession::ReceiveMessage;
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override;
    // The server ended the session: 11335 while connecting; else, when connected, the session
    // is disconnected and OnDisconnectRemoteDatasets(True) runs, under the exchange lock.
    void OnDisconnect() override;
    // The connection to the server was reset: as OnDisconnect with (False); nothing when not
    // connected.
    void DoCloseSessionOnNetworkError() override;

    // ---- Database operations -------------------------------------------------------------------
    void FlushFileBuffers() override;
    double GetFormatVersion() override;
    int32_t GetTotalPageCount() override;
    int32_t GetFreePageCount() override;
    bool IsDatabaseEncrypted() override;
    bool IsDatabaseEncryptedByPassword() override;
    bool IsCryptoParamsValid() override;
    bool GetDatabaseExists() override;
    void GetTablesList(TQVLWideStringList& List) override;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName) override;
    TQVLTableState GetTableState(const WideString& TableName) override;
    bool TableExists(const WideString& TableName) override;
    WideString ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                   bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                   bool ExportBLOBFields, bool UseBracketsForNames,
                                   bool ExportForeignKeys, bool ExportStoredFunctions,
                                   bool ExportViews) override;
    void MakeExeDatabase(const AnsiString& ExeFileName,
                         const AnsiString& ExeDatabaseFileName) override;
    void RemoveDatabaseFromExe() override;
    bool IsQuorvanelDatabaseFile() override;
    bool GetInTransaction() override;
    void StartTransaction() override;
    void Commit(bool FlushFileBuffers) override;
    void Rollback() override;
    void ClearCache() override;
    WideString GetTableComment(const WideString& TableName) override;
    void SetTableComment(const WideString& TableName, const WideString& Comment) override;
    void CreateStoredFunction(const WideString& SQLScript) override;
    void CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                              const WideString& SQLScript) override;
    void ParseStoredFunction(TQVLLexer* Lexer, TToken& Token, TQVLStoredFunction*& StoredFunction,
                             WideString& SQLScript) override;
    void DropStoredFunction(const WideString& FunctionName) override;
    void AlterStoredFunction(const WideString& FunctionName,
                             const WideString& NewSQLScript) override;
    void AlterStoredFunctionRename(const WideString& FunctionName,
                                   const WideString& NewFunctionName) override;
    bool ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                               TQVLSQLParams* Params) override;
    WideString FindStoredFunction(const WideString& FunctionName) override;
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLLexer* Lexer,
                                                  TQVLStoredFunction* ParentFunction,
                                                  TToken& Token,
                                                  TQVLExpressions*& Params) override;
    void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                            std::vector<WideString>& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    // The same with the scripts optional (nil: names only); FunctionNames nil raises 12274.
    void GetStoredFunctions(TQVLWideStringList* FunctionNames,
                            TQVLWideStringList* FunctionSQLScripts, bool SortNamesByAlphabet);
    void ExportStoredFunctionsToSQL(WideString& SQL) override;
    void CreateView(const WideString& ViewName, const WideString& SelectStatement,
                    const TQVLWideStringList* Columns, bool bWithCheckOption,
                    const WideString& Comment) override;
    void DropView(const WideString& ViewName, bool bCascade) override;
    std::unique_ptr<TQVLViewDef> FindView(const WideString& ViewName) override;
    // A client cursor over this session, made by the factory SetClientCursorFactory installs
    // (the client cursor's unit); 50461 while none is installed. Nothing is sent.
    std::unique_ptr<TQVLCursor> CreateCursor(const WideString& TableName,
                                             bool bOpenView) override;

    // The connection manager: the one given, else the process's (made on first use).
    TQVLClientConnectionManager& Manager();
    // Sends one message buffer through this session while it exists; after the session is
    // gone the function raises 40021 (not connected).
    std::function<void(const uint8_t* Buffer, int64_t Size)> MessageSender();
    // A transport notice through Link: the server ended the session (ServerShutdown) or the
    // connection was reset. A notice of an earlier connection is ignored.
    void LinkDisconnected(const TQVLClientSessionLink* Link, bool ServerShutdown);

    // ---- State, in declaration order --------------------------------------------------------
    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FDisconnected{true};
    int32_t FRetry = 0;

protected:
    // The transport, one call each; tests replace them with a scripted server.
    virtual void TransportConnect(bool Tune);
    virtual void TransportDisconnect();
    virtual void TransportSend(const std::vector<uint8_t>& Buffer);
    // Sends the last command again under its request id; False when the transport holds no
    // command of this session to repeat (it never reached the transport).
    virtual bool TransportRepeat();
    virtual std::vector<uint8_t> TransportReceive();
    virtual void TransportSendMessage(const std::vector<uint8_t>& Buffer);

    // The command being sent is received right after (under the exchange lock): the transport
    // lets its answer acknowledge it.
    bool FAnswerFollows = false;

private:
    // The disconnect of both transport notices: FDisconnected, FConnected, both streams
    // emptied, then OnDisconnectRemoteDatasets(ServerShutdown); under the exchange lock.
    void DisconnectedByTransport(bool ServerShutdown);
    // The operations that work without a connected database: a transport connection for the
    // one request when the session is not connected.
    template <typename TStep> auto WithTemporaryConnection(TStep&& Step);
    // retry + yes: True exactly when the answer is qvncplYes.
    bool AskYes(TQVLCommunicationRequest Request,
                const std::function<void(TQVLMemoryStream&)>& Body);
    // retry + check, then Read on the answer.
    void Run(TQVLCommunicationRequest Request, const std::function<void(TQVLMemoryStream&)>& Body,
             const std::function<void(TQVLMemoryStream&)>& Read = {});
    // Grows one time-out of the transport's copy by (FRetry / 4 + 1); ERangeError past Int32.
    void GrowTimeOut(int32_t TQVLConnectParams::*Field);
    // A retry's send: the transport repeats the last command under its request id; a command
    // that never reached the transport is sent again whole.
    bool ResendCommand();
    EQVLException ServerEndedConnectError() const;

    TQVLClientConnectionManager* FManager;
    std::shared_ptr<TQVLClientOwnerBox> FBox;
    std::shared_ptr<TQVLClientSessionLink> FLink;
    bool FTransportConnected = false;
    // The last retry gave up on a connected session (until the next connect or disconnect).
    bool FLostByRetry = false;
    std::atomic<bool> FServerEndedConnect{false};
    int32_t FLastReceiveError = 0;
    std::recursive_mutex FExchangeLock;
    std::vector<uint8_t> FRetryCommand;
};

// The retry and the answer check as free functions of a session.
bool SendCommandWithRetry(TQVLClientSession& Session, bool WantReply);
void CheckCommandReply(TQVLClientSession& Session, uint8_t ExpectedReply);

// How a client session makes its cursors: installed by the client cursor's unit.
using TQVLClientCursorFactory =
    std::function<std::unique_ptr<TQVLCursor>(TQVLClientSession& Session,
                                              const WideString& TableName)>;
TQVLClientCursorFactory SetClientCursorFactory(TQVLClientCursorFactory Factory);

} // namespace qvl
