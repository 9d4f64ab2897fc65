// The server's session of one connected client. It owns a private database component opened
// on the published file the client asked for, splits each command into its header and body,
// dispatches on the request code to one handler per request and answers every request it
// receives with exactly one reply (SetCaseInsensitive excepted: its client does not wait), a
// failure reply carrying a native code and a message when the request failed. It also carries
// messages in both directions, reports its errors through the server, bridges the server's
// record and SQL events, and describes its client (GetClientInfo).
//
// Every call into the transport or the server's transport goes through the transport's
// lifetime token: a session that outlives a stopped server touches neither. A session made
// without a transport (tests, the fuzz target) answers through SendBuffer, which its
// derivation overrides.
//
// The session has no thread and no lock of its own: the transport runs one command of a
// session at a time on the session's command thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sql_params.h"
#include "core/statement_control.h"
#include "net/server_side/server_connection_manager.h"
#include "net/transport/network_session.h"
#include "server/component/server.h"
#include "server/cursor/server_cursor.h"
#include "server/session/server_dataset_session.h"

namespace qvl {

class TQVLDatabase;
class TQVLLocalSession;
class TQVLQuery;
class TDataSet;
class TQVLCursor;
class TQVLLocalCursor;

class TQVLServerSession : public TQVLNetworkSession {
public:
    TQVLServerSession(TQVLServer& Server, TQVLServerConnectionManager& Manager);
    // A session without a transport: its replies go to SendBuffer only.
    explicit TQVLServerSession(TQVLServer& Server);
    // Closes the database (the four closing steps, each reported on failure) and frees the
    // kept queries.
    ~TQVLServerSession() override;

    using TQVLNetworkSession::ReceiveData;
    using TQVLNetworkSession::ReceiveMessage;
    using TQVLNetworkSession::SendMessage;

    TQVLServer& Server() const noexcept { return FServer; }

    // ---- Connection ------------------------------------------------------------------------
    bool GetConnected() override { return FDatabase != nullptr; }
    // True opens the private database on FDatabaseFileName with the session's crypto
    // parameters and case flag, the server's lock parameters and exclusive mode; a failure
    // leaves the session not connected and raises. False closes it: rollback, lock removal,
    // cursors, the component; each step reported through OnError when it fails, none raising.
    void SetConnected(bool Value) override;
    // The session's database component while connected, else nullptr.
    TQVLDatabase* Database() const noexcept { return FDatabase.get(); }
    // The name of the dataset session this session's database, queries and result tables join.
    const AnsiString& DatasetSessionName() const;
    // The engine session of the database while connected, else nullptr.
    TQVLLocalSession* Handle() const noexcept { return FHandle; }
    // Opens a memory database of the session's own instead of the published file (tests and
    // the fuzz target).
    void SetOpenInMemory(bool Value) noexcept { FOpenInMemory = Value; }

    // ---- Forwarders to the engine session ----------------------------------------------------
    void FlushFileBuffers() override;
    double GetFormatVersion() override;
    int32_t GetTotalPageCount() override;
    int32_t GetFreePageCount() override;
    bool IsDatabaseEncrypted() override;
    bool IsDatabaseEncryptedByPassword() override;
    // Copies the session's crypto parameters into the engine session first.
    bool IsCryptoParamsValid() override;
    bool GetDatabaseExists() override { return false; }
    void GetTablesList(TQVLWideStringList& List) override;
    bool TableExists(const WideString& TableName) override;
    bool GetInTransaction() override;
    void StartTransaction() override;
    void Commit(bool FlushFileBuffers) override;
    void Rollback() override;

    // ---- Command path -------------------------------------------------------------------------
    // One whole command: split (11511 under 2 bytes, raised), then dispatched. Whatever a
    // handler does, nothing but the split's failure leaves this call.
    void ReceiveData(uint8_t* Buffer, int32_t BufferSize) override;
    // The transport could not decode a command of this session: a failure reply with request
    // byte 0 (50806), and the session serves the next command.
    void CommandFailed(int32_t NativeError) override;
    // The transport refused a command larger than the server accepts: a failure reply with
    // request byte 0, that code and that text; the session serves the next command.
    void CommandRefused(int32_t NativeError, const std::string& Message) override;
    // The failure reply for the current request.
    void SendErrorReply(int32_t NativeError, const std::string& Message);

    // Sends an answer to the client (the transport's answer channel).
    void SendBuffer(std::vector<uint8_t>& Buffer) override;
    // Sends a message once the session's previous one is done; the transport's errors pass on
    // (50721 when the server is stopping).
    void SendMessage(const uint8_t* Buffer, int32_t BufferSize) override;
    // A message of the client: decoded by the server, which fires its event.
    void ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize) override;
    // A server command to the client: the kind byte 32, then the command's bytes.
    void SendServerCommand(const uint8_t* Buffer, int32_t BufferSize);
    // Reported through the server's OnError.
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override;
    // Asks the transport to end this session.
    void DoCloseSessionOnNetworkError() override;
    // The transport ends the session: a running statement is cancelled, later ones refused.
    void Ending() noexcept override { FStatement.CancelForGood(); }
    TQVLStatementControl& Statement() noexcept { return FStatement; }

    // The client as the events see it; a session missing from the session table (or without a
    // transport) gives an empty host and application and port -1. Its host is the address the
    // password limits count against.
    virtual TQVLClientInfo GetClientInfo();

    // ---- Event bridges ------------------------------------------------------------------------
    // The server has a handler assigned for the event.
    bool HasBeforeInsertRecord() const { return static_cast<bool>(FServer.BeforeInsertRecord); }
    bool HasAfterInsertRecord() const { return static_cast<bool>(FServer.AfterInsertRecord); }
    bool HasBeforeUpdateRecord() const { return static_cast<bool>(FServer.BeforeUpdateRecord); }
    bool HasAfterUpdateRecord() const { return static_cast<bool>(FServer.AfterUpdateRecord); }
    bool HasBeforeDeleteRecord() const { return static_cast<bool>(FServer.BeforeDeleteRecord); }
    bool HasAfterDeleteRecord() const { return static_cast<bool>(FServer.AfterDeleteRecord); }
    bool HasBeforeExecuteSQL() const { return static_cast<bool>(FServer.BeforeExecuteSQL); }
    bool HasAfterExecuteSQL() const { return static_cast<bool>(FServer.AfterExecuteSQL); }
    // Each fires the server's event with this client and the session's database component;
    // with no handler assigned at the moment it fires, nothing happens.
    void HandleBeforeInsertRecord(TPersistent* Sender, const WideString& TableName,
                                  const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void HandleAfterInsertRecord(TPersistent* Sender, const WideString& TableName,
                                 const TQVLArrayOfTQVLVariant& FieldValues);
    void HandleBeforeUpdateRecord(TPersistent* Sender, const WideString& TableName,
                                  const TQVLArrayOfTQVLVariant& OldFieldValues,
                                  const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort);
    void HandleAfterUpdateRecord(TPersistent* Sender, const WideString& TableName,
                                 const TQVLArrayOfTQVLVariant& OldFieldValues,
                                 const TQVLArrayOfTQVLVariant& NewFieldValues);
    void HandleBeforeDeleteRecord(TPersistent* Sender, const WideString& TableName,
                                  const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void HandleAfterDeleteRecord(TPersistent* Sender, const WideString& TableName,
                                 const TQVLArrayOfTQVLVariant& FieldValues);
    void HandleBeforeExecuteSQL(TQVLQuery* Query, bool& Abort);
    void HandleAfterExecuteSQL(TQVLQuery* Query);

    // ---- Server cursors and kept queries ------------------------------------------------------
    // Registers a server cursor over Cursor (see TQVLServerCursor for ownership) under the next
    // id and writes its description into the reply. 50863 (nothing registered, Cursor not
    // taken) when the session holds MaxCursorsPerSession cursors.
    TQVLServerCursor* RegisterServerCursor(TQVLLocalCursor* Cursor, TQVLQuery* Query);
    // Adds a cursor (taking it) under its own id; returns it.
    TQVLServerCursor* AddServerCursor(std::unique_ptr<TQVLServerCursor> Cursor);
    int32_t NextCursorID() noexcept { return ++FLastCursorID; }
    // The first cursor with that id, nullptr when none.
    TQVLServerCursor* FindServerCursor(int32_t CursorID) const;
    size_t ServerCursorCount() const noexcept { return FCursorList.size(); }
    // Takes a query out of the list (nullptr when it is not there): a kept query or the query
    // of a live server cursor, which the cursor frees with itself.
    std::unique_ptr<TQVLQuery> TakeQuery(TQVLQuery* Query);
    // The kept query of that Handle (never 0), nullptr when none.
    TQVLQuery* FindKeptQuery(int32_t Handle) const;
    // The kept queries (those the client names by a Handle).
    size_t KeptQueryCount() const noexcept;
    // The queries the session holds: kept ones and those of live server cursors.
    size_t QueryCount() const noexcept { return FQueryList.size(); }
    // The reply header for the current request, reply data emptied.
    void SetReply(TQVLCommunicationReply Reply) { BeginReply(Reply); }

    // Called at the start of each closing step (1 rollback, 2 locks, 3 cursors, 4 the
    // component); an exception it raises fails that step. For tests.
    std::function<void(int32_t Step)> OnCloseStep;

private:
    using THandler = void (TQVLServerSession::*)();
    static const THandler Handlers[64];

    // Runs Call while the transport lives; False when it is gone (or there is none).
    template <class TCall> bool WhileAlive(TCall&& Call);
    void ExecuteReceivedCommand();
    void OpenDatabase();
    void CloseDatabase();
    void InstallRecordBridges();
    // Success reply header for the current request, reply data emptied.
    void BeginReply(TQVLCommunicationReply Reply = qvncplOperationSucceed);
    // Runs Work; a failure is answered with Code and the message Make(exception text) builds.
    template <class TWork, class TMessage>
    bool Guard(int32_t Code, TWork&& Work, TMessage&& Make);
    // The connected test of the handler pattern: False (after the 60004 reply) when not.
    bool RequireConnected();
    // The password limiter: False (after the 50807 reply) while the client's address is
    // refused.
    bool PasswordAllowed();
    void NotePasswordResult(bool Success);
    // A short-lived engine cursor on the named table, exclusive, for a schema change; with Open
    // the table is opened first (the index changes need it).
    template <class TStep>
    void WithTableCursor(const WideString& TableName, TStep&& Step, bool Open = false);
    // A temporary engine session on a published file, for the encryption questions.
    template <class TAsk>
    void AskPublishedDatabase(const AnsiString& DatabaseName, bool UseCryptoParams, TAsk&& Ask);

    void ProcessNotSupported();
    void ProcessExecSQL();
    void ProcessSQLUnprepareParams();
    // A new query on the session's database, its text not yet set.
    std::unique_ptr<TQVLQuery> NewQuery();
    // The static result of Cursor: its table stream (a copy into a temporary table when it is
    // no temporary table), then the projection.
    void SendStaticResult(TQVLCursor& Cursor);
    // The server cursor whose query Query is, nullptr when none.
    TQVLServerCursor* CursorOfQuery(const TQVLQuery* Query) const;
    int32_t NextQueryHandle();
    // Frees the queries left (kept ones and those of cursors gone), reporting nothing.
    void FreeQueries() noexcept;
    void ProcessConnectDatabase();
    void ProcessIsDatabaseExists();
    void ProcessGetTablesList();
    void ProcessIsTableExists();
    void ProcessGetFormatVersion();
    void ProcessGetTotalPageCount();
    void ProcessGetFreePageCount();
    void ProcessIsDatabaseEncrypted();
    void ProcessIsDatabaseEncryptedByPassword();
    void ProcessIsCryptoParamsValid();
    void ProcessIsInTransaction();
    void ProcessStartTransaction();
    void ProcessCommit();
    void ProcessRollback();
    void ProcessCreateTable();
    void ProcessDeleteTable();
    void ProcessEmptyTable();
    void ProcessRenameTable();
    void ProcessRenameField();
    void ProcessAddIndex();
    void ProcessDeleteIndex();
    void ProcessDeleteAllIndexes();
    void ProcessGetTablesInfo();
    void ProcessGetTableState();
    void ProcessGetTableComment();
    void ProcessSetTableComment();
    void ProcessExportDatabaseToSQL();
    void ProcessCreateStoredFunction();
    void ProcessDropStoredFunction();
    void ProcessAlterStoredFunction();
    void ProcessAlterStoredFunctionRename();
    void ProcessFindStoredFunction();
    void ProcessGetStoredFunctions();
    void ProcessExportStoredFunctionsToSQL();
    void ProcessClearCache();
    void ProcessFlushFileBuffers();
    void ProcessSetCaseInsensitive();
    void ProcessOpenTable();
    void ProcessCloseTable();
    // The shared pattern of the cursor requests: the connected test, the CursorID (60001 when
    // short), the cursor (Code with the not-found text when none), the success header, then
    // Operation; any failure answered with Code and Message.
    void CursorRequest(TQVLCommunicationRequest Request, int32_t Code, std::string_view Message,
                       void (TQVLServerCursor::*Operation)());
    void ProcessGetRecordCount();
    void ProcessGetRecordBuffer();
    void ProcessSetRecNo();
    void ProcessInternalEdit();
    void ProcessInternalCancel();
    void ProcessInternalPost();
    void ProcessInternalDelete();
    void ProcessActivateFilters();
    void ProcessDeactivateFilters();
    void ProcessLocate();
    void ProcessFindKey();
    void ProcessResetRange();
    void ProcessApplyRange();
    void ProcessReadBLOBValue();
    void ProcessIsRecordExists();
    void ProcessExportTableToSQL();
    void ProcessGetTableStateCursor();
    void ProcessLoadRecords();

    TQVLServer& FServer;
    // Counts a session of the transport in its server from the first member made to the last
    // one gone (a session without a transport is not counted).
    struct TCounted {
        TQVLServer* Server;
        explicit TCounted(TQVLServer* S) : Server(S) {
            if (Server) Server->NoteSessionMade();
        }
        ~TCounted() {
            if (Server) Server->NoteSessionGone();
        }
        TCounted(const TCounted&) = delete;
        TCounted& operator=(const TCounted&) = delete;
    } FCounted;
    // The statement the command thread runs: cancelled when the session ends, limited by
    // MaxStatementTime.
    TQVLStatementControl FStatement;
    TQVLServerConnectionManager* FManager = nullptr;
    TQVLManagerLifeRef FLife;
    // The dataset session of this server session's components (its database, its queries, the
    // tables of their results): sessions on other threads never share a component registry or
    // a temporary database. It goes after them.
    std::unique_ptr<TQVLServerDatasetSession> FDatasetSession;
    std::unique_ptr<TQVLDatabase> FDatabase;
    TQVLLocalSession* FHandle = nullptr; // the component's engine session; not owned
    int32_t FLastCursorID = 0;
    std::vector<std::unique_ptr<TQVLServerCursor>> FCursorList;
    // A query the session holds. Handle is what the client names a kept query by; 0 for the
    // query of a live server cursor that the client cannot run again.
    struct TKeptQuery {
        std::unique_ptr<TQVLQuery> Query;
        int32_t Handle = 0;
    };
    std::vector<TKeptQuery> FQueryList;
    int32_t FLastQueryHandle = 0;
    // The parameters of the ExecSQL request being read, before the statement takes them: one
    // list for every request, so that a prepared statement's runs read into the same parameter
    // objects (TQVLSQLParams::LoadFromStream) instead of making and freeing them each time.
    std::unique_ptr<TQVLSQLParams> FRequestParams = std::make_unique<TQVLSQLParams>();
    bool FOpenInMemory = false;
    // Guards the database names against GetClientInfo on a message delivery thread while the
    // command thread's connect writes them.
    mutable std::mutex FClientNamesLock;
};

// The name of a session's private database component: MakeUniqueName of "QVLServerDBName_",
// the session id as an unsigned 32-bit number and "_".
std::string SessionDatabaseName(int32_t SessionID);

} // namespace qvl
