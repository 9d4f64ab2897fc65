/*
 * Answers the requests of one connected client. ReceiveData hands a complete command to
 * ExecuteReceivedCommand, which picks a handler by request code; the handler decodes the body,
 * works on the local engine and sends a reply, and Guard turns an exception into an error reply.
 * ProcessConnectDatabase opens a published database, and later requests share its handle, the
 * cursor list and the kept queries until CloseDatabase takes them down in a fixed order. Calls
 * into the transport run inside WhileAlive, which skips them once the lifetime token refuses
 * entry.
 */
#include "server/session/server_session.h"

#include <algorithm>
#include <string>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "net/command/request_bodies.h"
#include "platform/format.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"

namespace qvl {

namespace {

// Messages are UTF-8 inside the system; a text that is not is taken as ANSI.
WideString ToWide(const std::string& Text) {
    // SendErrorReply converts its text here, so a conversion that throws must not cost the client
    // its error reply.
    try {
        return Utf8ToWide(Text);
    } catch (...) {
        return AnsiToWide(Text);
    }
}

// The message maker for the guarded blocks that do nothing but decode a request body; they answer
// with code 60001.
std::string ReadFailure(const std::string& Text) {
    return Format(msg::SrvReadRequestParams, {Text});
}

// Makes the message maker for texts whose one argument is the exception's text. The closure holds
// a view of Message, not a copy, so the characters must outlive the Guard call; the callers pass
// msg constants, directly or through CursorRequest.
auto Failure(std::string_view Message) {
    return [Message](const std::string& Text) { return Format(Message, {Text}); };
}

} // namespace

// The request codes 0 to 63; the codes above answer as not supported.
const TQVLServerSession::THandler TQVLServerSession::Handlers[64] = {
    &TQVLServerSession::ProcessNotSupported,                  // 0 qvncqNULL
    &TQVLServerSession::ProcessConnectDatabase,               // 1
    &TQVLServerSession::ProcessNotSupported,                  // 2 qvncqDisconnectDatabase
    &TQVLServerSession::ProcessIsDatabaseExists,              // 3
    &TQVLServerSession::ProcessGetTablesList,                 // 4
    &TQVLServerSession::ProcessIsTableExists,                 // 5
    &TQVLServerSession::ProcessGetFormatVersion,              // 6
    &TQVLServerSession::ProcessGetTotalPageCount,             // 7
    &TQVLServerSession::ProcessGetFreePageCount,              // 8
    &TQVLServerSession::ProcessIsDatabaseEncrypted,           // 9
    &TQVLServerSession::ProcessIsDatabaseEncryptedByPassword, // 10
    &TQVLServerSession::ProcessIsCryptoParamsValid,           // 11
    &TQVLServerSession::ProcessIsInTransaction,               // 12
    &TQVLServerSession::ProcessStartTransaction,              // 13
    &TQVLServerSession::ProcessCommit,                        // 14
    &TQVLServerSession::ProcessRollback,                      // 15
    &TQVLServerSession::ProcessCreateTable,                   // 16
    &TQVLServerSession::ProcessDeleteTable,                   // 17
    &TQVLServerSession::ProcessEmptyTable,                    // 18
    &TQVLServerSession::ProcessRenameTable,                   // 19
    &TQVLServerSession::ProcessRenameField,                   // 20
    &TQVLServerSession::ProcessOpenTable,                     // 21
    &TQVLServerSession::ProcessCloseTable,                    // 22
    &TQVLServerSession::ProcessAddIndex,                      // 23
    &TQVLServerSession::ProcessDeleteIndex,                   // 24
    &TQVLServerSession::ProcessDeleteAllIndexes,              // 25
    &TQVLServerSession::ProcessGetRecordCount,                // 26
    &TQVLServerSession::ProcessGetRecordBuffer,               // 27
    &TQVLServerSession::ProcessSetRecNo,                      // 28
    &TQVLServerSession::ProcessNotSupported,                  // 29 qvncqGetRecNo
    &TQVLServerSession::ProcessInternalEdit,                  // 30
    &TQVLServerSession::ProcessInternalCancel,                // 31
    &TQVLServerSession::ProcessInternalPost,                  // 32
    &TQVLServerSession::ProcessInternalDelete,                // 33
    &TQVLServerSession::ProcessActivateFilters,               // 34
    &TQVLServerSession::ProcessDeactivateFilters,             // 35
    &TQVLServerSession::ProcessLocate,                        // 36
    &TQVLServerSession::ProcessFindKey,                       // 37
    &TQVLServerSession::ProcessResetRange,                    // 38
    &TQVLServerSession::ProcessApplyRange,                    // 39
    &TQVLServerSession::ProcessReadBLOBValue,                 // 40
    &TQVLServerSession::ProcessExecSQL,                       // 41
    &TQVLServerSession::ProcessSQLUnprepareParams,            // 42
    &TQVLServerSession::ProcessIsRecordExists,                // 43
    &TQVLServerSession::ProcessExportTableToSQL,              // 44
    &TQVLServerSession::ProcessGetTablesInfo,                 // 45
    &TQVLServerSession::ProcessGetTableState,                 // 46
    &TQVLServerSession::ProcessGetTableStateCursor,           // 47
    &TQVLServerSession::ProcessGetTableComment,               // 48
    &TQVLServerSession::ProcessSetTableComment,               // 49
    &TQVLServerSession::ProcessExportDatabaseToSQL,           // 50
    &TQVLServerSession::ProcessCreateStoredFunction,          // 51
    &TQVLServerSession::ProcessDropStoredFunction,            // 52
    &TQVLServerSession::ProcessAlterStoredFunction,           // 53
    &TQVLServerSession::ProcessAlterStoredFunctionRename,     // 54
    &TQVLServerSession::ProcessFindStoredFunction,            // 55
    &TQVLServerSession::ProcessGetStoredFunctions,            // 56
    &TQVLServerSession::ProcessExportStoredFunctionsToSQL,    // 57
    &TQVLServerSession::ProcessClearCache,                    // 58
    &TQVLServerSession::ProcessFlushFileBuffers,              // 59
    &TQVLServerSession::ProcessLoadRecords,                   // 60
    &TQVLServerSession::ProcessSetCaseInsensitive,            // 61
    &TQVLServerSession::ProcessNotSupported,                  // 62 qvncqCreateView
    &TQVLServerSession::ProcessNotSupported,                  // 63 qvncqDropView
};

TQVLServerSession::TQVLServerSession(TQVLServer& Server, TQVLServerConnectionManager& Manager)
    : FServer(Server), FCounted(&Server), FManager(&Manager), FLife(Manager.Life()),
      FDatasetSession(std::make_unique<TQVLServerDatasetSession>()) {}

// A session built without a manager has no lifetime token, so WhileAlive refuses and sends throw
// 50721. ReceiveMessage and DoOnError test FManager for this case and call the server directly.
TQVLServerSession::TQVLServerSession(TQVLServer& Server)
    : FServer(Server), FCounted(nullptr),
      FDatasetSession(std::make_unique<TQVLServerDatasetSession>()) {}

const AnsiString& TQVLServerSession::DatasetSessionName() const {
    return FDatasetSession->Name();
}

// The order matters. Closing the database may still report errors through DoOnError, so
// DetachOnDestroy comes last. Cursors go before queries because FreeQueries passes over a query
// that an open cursor still uses.
TQVLServerSession::~TQVLServerSession() {
    SetConnected(false);
    FCursorList.clear();
    FreeQueries();
    DetachOnDestroy();
}

// Returns false without running Call when there is no token or the token refuses entry; the caller
// decides whether that is an error. The small struct leaves the token in its destructor, so an
// exception from Call passes on with the token given back.
template <class TCall> bool TQVLServerSession::WhileAlive(TCall&& Call) {
    if (!FLife || !FLife->Enter()) return false;
    struct TLeave {
        TQVLManagerLife& L;
        ~TLeave() { L.Leave(); }
    } leave{*FLife};
    Call();
    return true;
}

// ---- Connection -----------------------------------------------------------------------------------

void TQVLServerSession::SetConnected(bool Value) {
    // Connecting a connected session does nothing. Without this test OpenDatabase would clear the
    // cursors and replace the open database under a client that merely connects again.
    if (Value == GetConnected()) return;
    if (Value)
        OpenDatabase();
    else
        CloseDatabase();
}

std::string SessionDatabaseName(int32_t SessionID) {
    // The session id as the unsigned 32-bit number it is on the wire, then "_": the unique
    // number that follows stays a number of its own ("QVLServerDBName_2147483651_1635893013_16",
    // not "QVLServerDBName_-21474836451635893013_16").
    return MakeUniqueName("QVLServerDBName_" + std::to_string(static_cast<uint32_t>(SessionID)) +
                          "_");
}

// Settings are applied before Open, and the dataset session name is the first of them, so the
// component joins this session's own dataset session before it gets a database name. On a failure
// the handle and the component are dropped before the exception goes on, which leaves the session
// not connected and free to try again.
void TQVLServerSession::OpenDatabase() {
    FCursorList.clear();
    FDatabase = std::make_unique<TQVLDatabase>(nullptr);
    try {
        FDatabase->SetSessionName(DatasetSessionName());
        const std::string name = SessionDatabaseName(SessionID());
        // An in-memory database has no file to point at, so the unique session name serves as its
        // file name too. Otherwise the file name that ProcessConnectDatabase resolved is used.
        if (FOpenInMemory) {
            FDatabase->SetInMemory(true);
            FDatabase->SetDatabaseFileName(name);
        } else {
            FDatabase->SetDatabaseFileName(FDatabaseFileName);
        }
        FDatabase->SetDatabaseName(name);
        FDatabase->CryptoParams().SetCryptoParams(FCryptoParams);
        FDatabase->LockParams().SetLockParams(FServer.LockParams);
        FDatabase->SetReadOnly(false);
        FDatabase->SetExclusive(FServer.OpenDatabasesInExclusiveMode);
        FDatabase->SetCaseInsensitive(FCaseInsensitive);
        FDatabase->Open();
        // The rest of the session uses FHandle as a local session without further casts, so a
        // handle of another kind is refused here with 50724.
        FHandle = dynamic_cast<TQVLLocalSession*>(FDatabase->GetHandle());
        if (FHandle == nullptr) throw EQVLException(50724, msg::SessionOperationNotSupported,
                                                    {std::string("Open")});
        FOptions = FHandle->FOptions;
        // The old key material is wiped before the assignment overwrites it. Afterwards
        // FCryptoParams holds what the opened handle uses, not what the client sent.
        WipeCryptoInfo(FCryptoParams);
        FCryptoParams = FHandle->FCryptoParams;
        InstallRecordBridges();
    } catch (...) {
        FHandle = nullptr;
        FDatabase.reset();
        throw;
    }
}

// Takes the session down in numbered steps: roll back, remove locks, free the cursors, then free
// the queries and the database. A step that fails is reported through DoOnError and the next one
// still runs: when the rollback throws, the client's error is 60038 and the locks are removed all
// the same. The rollback goes first because it needs the database with its locks and cursors in
// place.
void TQVLServerSession::CloseDatabase() {
    const auto report = [&](int32_t Code, std::string_view Message, int32_t Native,
                            const std::string& Text) {
        DoOnError(Code, Native,
                  Format(Message, {static_cast<int64_t>(SessionID()), FDatabaseName, Text}));
    };
    // OnCloseStep runs inside the try, so an exception from it counts as a failure of that step
    // and skips its Work. An EQVLException brings its own native error; other exceptions are
    // reported with -1.
    const auto step = [&](int32_t Step, int32_t Code, std::string_view Message, auto&& Work) {
        try {
            if (OnCloseStep) OnCloseStep(Step);
            Work();
        } catch (const EQVLException& e) {
            report(Code, Message, e.NativeError(), e.Message());
        } catch (const std::exception& e) {
            report(Code, Message, -1, e.what());
        } catch (...) {
            report(Code, Message, -1, std::string());
        }
    };
    step(1, 60038, msg::SrvCloseRollback, [&] {
        if (FDatabase->GetInTransaction()) FDatabase->Rollback();
    });
    step(2, 60045, msg::SrvCloseRemoveLocks, [&] { FDatabase->RemoveAllLocks(); });
    // Each cursor is a step of its own, so one that fails to free does not keep the following ones
    // open. The flag has to be set before the reset, because step 2 has already removed the locks
    // and the cursor must not unlock its table again.
    for (auto& cursor : FCursorList) {
        if (!cursor) continue;
        step(3, 60039, msg::SrvCloseCursors, [&] {
            cursor->FForcedDestroy = true;
            cursor.reset();
        });
    }
    // The kept queries go before the database they were prepared on.
    step(4, 60040, msg::SrvCloseCursors, [&] {
        FCursorList.clear();
        FreeQueries();
        FHandle = nullptr;
        FDatabase.reset();
    });
    // The session is not connected afterwards whatever failed.
    FCursorList.clear();
    // After a complete step 4 there is nothing left for these lines. They do the work when that
    // step stopped early, for example because OnCloseStep threw before its body ran.
    FreeQueries();
    FHandle = nullptr;
    FDatabase.reset();
}

// The lambdas capture this and are held by FDatabase, so the database must not outlive the
// session; CloseDatabase frees it before the session's members go. Abort is passed on by
// reference, which lets the server's handler set the flag the engine reads afterwards.
void TQVLServerSession::InstallRecordBridges() {
    // Always installed: each bridge looks for the server's handler when it fires, so a handler
    // assigned after the client connected reaches it.
    FDatabase->BeforeInsertRecord = [this](TDataSet* S, const WideString& T,
                                           const TQVLArrayOfTQVLVariant& V, bool& A) {
        HandleBeforeInsertRecord(S, T, V, A);
    };
    FDatabase->AfterInsertRecord = [this](TDataSet* S, const WideString& T,
                                          const TQVLArrayOfTQVLVariant& V) {
        HandleAfterInsertRecord(S, T, V);
    };
    FDatabase->BeforeUpdateRecord = [this](TDataSet* S, const WideString& T,
                                           const TQVLArrayOfTQVLVariant& O,
                                           const TQVLArrayOfTQVLVariant& N, bool& A) {
        HandleBeforeUpdateRecord(S, T, O, N, A);
    };
    FDatabase->AfterUpdateRecord = [this](TDataSet* S, const WideString& T,
                                          const TQVLArrayOfTQVLVariant& O,
                                          const TQVLArrayOfTQVLVariant& N) {
        HandleAfterUpdateRecord(S, T, O, N);
    };
    FDatabase->BeforeDeleteRecord = [this](TDataSet* S, const WideString& T,
                                           const TQVLArrayOfTQVLVariant& V, bool& A) {
        HandleBeforeDeleteRecord(S, T, V, A);
    };
    FDatabase->AfterDeleteRecord = [this](TDataSet* S, const WideString& T,
                                          const TQVLArrayOfTQVLVariant& V) {
        HandleAfterDeleteRecord(S, T, V);
    };
}

// ---- Forwarders ---------------------------------------------------------------------------------

namespace {
// Turns a missing handle into error 60004 instead of a null dereference. The request handlers call
// RequireConnected before they get here; this check serves code that calls the forwarders
// directly.
TQVLLocalSession& Attached(TQVLLocalSession* Handle) {
    if (Handle == nullptr) throw EQVLException(60004, msg::SrvDatabaseNotConnected, {""});
    return *Handle;
}
} // namespace

void TQVLServerSession::FlushFileBuffers() { Attached(FHandle).FlushFileBuffers(); }
double TQVLServerSession::GetFormatVersion() { return Attached(FHandle).GetFormatVersion(); }
int32_t TQVLServerSession::GetTotalPageCount() { return Attached(FHandle).GetTotalPageCount(); }
int32_t TQVLServerSession::GetFreePageCount() { return Attached(FHandle).GetFreePageCount(); }
bool TQVLServerSession::IsDatabaseEncrypted() { return Attached(FHandle).IsDatabaseEncrypted(); }
bool TQVLServerSession::IsDatabaseEncryptedByPassword() {
    return Attached(FHandle).IsDatabaseEncryptedByPassword();
}
// The engine checks the keys its handle holds, so the session's FCryptoParams are copied into the
// handle first, after the handle's old ones are wiped.
bool TQVLServerSession::IsCryptoParamsValid() {
    TQVLLocalSession& handle = Attached(FHandle);
    WipeCryptoInfo(handle.FCryptoParams);
    handle.FCryptoParams = FCryptoParams;
    return handle.IsCryptoParamsValid();
}
void TQVLServerSession::GetTablesList(TQVLWideStringList& List) {
    Attached(FHandle).GetTablesList(List);
}
bool TQVLServerSession::TableExists(const WideString& TableName) {
    return Attached(FHandle).TableExists(TableName);
}
bool TQVLServerSession::GetInTransaction() { return Attached(FHandle).GetInTransaction(); }
void TQVLServerSession::StartTransaction() { Attached(FHandle).StartTransaction(); }
void TQVLServerSession::Commit(bool Flush) { Attached(FHandle).Commit(Flush); }
void TQVLServerSession::Rollback() { Attached(FHandle).Rollback(); }

// ---- Command path -------------------------------------------------------------------------------

void TQVLServerSession::ReceiveData(uint8_t* Buffer, int32_t BufferSize) {
    // The base class takes in the bytes and sets FCommandReceived once a command is complete.
    // Until then this returns and the next call goes on collecting.
    TQVLNetworkSession::ReceiveData(Buffer, BufferSize);
    if (FCommandReceived) ExecuteReceivedCommand();
}

// Runs one command from start to end. The request code is copied into the sent header so the reply
// names the request it answers, the statement clock is started, and the handler runs inside the
// statement scope. The handler sends its own reply; nothing is sent here unless an exception
// escapes it.
void TQVLServerSession::ExecuteReceivedCommand() {
    const uint8_t code = FReceivedCommandHeader.Request;
    FSentCommandHeader.Request = code;
    // The bound must stay equal to the length of Handlers. The code is one byte, so 64 to 255 can
    // arrive and would index past the table; a code of 70 goes to ProcessNotSupported instead.
    const THandler handler = code < 64 ? Handlers[code] : &TQVLServerSession::ProcessNotSupported;
    FStatement.Begin(FServer.ConnectionParams().NetworkSettings().Limits.MaxStatementTime);
    TQVLStatementScope statement(&FStatement);
    try {
        (this->*handler)();
    } catch (...) {
        // Every handler answers its own failures; this is the last guard that keeps anything
        // from reaching the command thread.
        try {
            // The error reply can fail as well, since SendBuffer throws 50721 when the transport
            // is gone. The inner catch drops that failure because nobody is left to tell.
            FSentCommandHeader.Request = code;
            SendErrorReply(50808, Format(msg::SrvRequestFailed,
                                         {static_cast<int32_t>(code), std::string(msg::SrvUnknownError)}));
        } catch (...) {
        }
    }
    // Clean-up runs whatever the handler did. With the flag still set the next ReceiveData could
    // run this command again, and unread body bytes would stand in front of the next one, so the
    // stream is emptied even after a handler that never read it.
    FCommandReceived = false;
    Quietly([&] { FReceivedCommandDataStream->Empty(); });
    FSentCommandHeader.Request = code;
}

// For a command whose frame could not be decoded: there is no request code to echo, so the reply
// goes out under qvncqNULL. The reply's own code is 50806 and NativeError appears just in its
// text.
void TQVLServerSession::CommandFailed(int32_t NativeError) {
    FSentCommandHeader.Request = qvncqNULL;
    SendErrorReply(50806, Format(msg::SrvCommandNotDecoded, {NativeError}));
}

// Unlike CommandFailed, the caller's NativeError is itself the code of the reply, and the message
// goes out as given.
void TQVLServerSession::CommandRefused(int32_t NativeError, const std::string& Message) {
    FSentCommandHeader.Request = qvncqNULL;
    SendErrorReply(NativeError, Message);
}

// Empties the stream before it writes the failure. Handlers often begin a reply and write part of
// it before something throws; without this the client would read those bytes in front of the
// error.
void TQVLServerSession::SendErrorReply(int32_t NativeError, const std::string& Message) {
    FSentCommandHeader.Reply = qvncplOperationFailed;
    TQVLMemoryStream& stream = *FSentCommandDataStream;
    stream.Empty();
    WriteFailureReply(stream, {NativeError, ToWide(Message)});
    SendCommand();
}

// May be called before the work is done: if that work then fails, SendErrorReply replaces both the
// reply code and what was written. It must come before the first write, since it empties the
// stream.
void TQVLServerSession::BeginReply(TQVLCommunicationReply Reply) {
    FSentCommandHeader.Reply = Reply;
    FSentCommandDataStream->Empty();
    FSentCommandDataStream->SetPosition(0);
}

// Runs Work and returns true, or sends one error reply and returns false, so after false the
// caller has to return without replying again. The client gets Code, not the number inside the
// exception: the 30394 thrown in ProcessCreateTable arrives as 60009, with the exception's text
// inside the message. The reply is sent after the catch blocks have ended, so an exception from
// sending it leaves Guard and ends in ExecuteReceivedCommand.
template <class TWork, class TMessage>
bool TQVLServerSession::Guard(int32_t Code, TWork&& Work, TMessage&& Make) {
    std::string text;
    try {
        Work();
        return true;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = std::string(msg::SrvUnknownError);
    }
    SendErrorReply(Code, Make(text));
    return false;
}

// Sends the 60004 reply itself when no database is open. A handler that gets false must return at
// once, or the client would receive two replies to one request.
bool TQVLServerSession::RequireConnected() {
    if (GetConnected()) return true;
    SendErrorReply(60004, Format(msg::SrvDatabaseNotConnected, {FDatabaseName}));
    return false;
}

// The guard is keyed by host without the port, so clients on one host share a back-off and a new
// connection does not escape it. With 1500 ms left the client gets 50807 with its host and 1500 in
// the text. As with RequireConnected, the reply has been sent when this returns false.
bool TQVLServerSession::PasswordAllowed() {
    const std::string host = GetClientInfo().Host;
    const uint32_t left = FServer.PasswordGuard().RefusedFor(host);
    if (left == 0) return true;
    SendErrorReply(50807, Format(msg::SrvTooManyFailedAttempts,
                                 {host, static_cast<int64_t>(left)}));
    return false;
}

// Uses the same host key as PasswordAllowed, which is what lets a failure noted here refuse a
// later request. A success erases the host's record with its back-off.
void TQVLServerSession::NotePasswordResult(bool Success) {
    const std::string host = GetClientInfo().Host;
    if (Success)
        FServer.PasswordGuard().NoteSuccess(host);
    else
        FServer.PasswordGuard().NoteFailure(host);
}

// ---- Transport ----------------------------------------------------------------------------------

TQVLClientInfo TQVLServerSession::GetClientInfo() {
    // When the token refuses entry, the protocol, host, port and application keep the defaults of
    // info, while the names and the session id are still filled in.
    TQVLClientInfo info;
    WhileAlive([&] {
        FManager->GetClientInfo(this, info.Protocol, info.Host, info.Port, info.Application);
    });
    {
        // Other threads may ask for the client while ProcessConnectDatabase is changing these
        // strings, so both sides take this lock. The manager is called before the lock is taken,
        // so the two are never held together here.
        std::lock_guard<std::mutex> lock(FClientNamesLock);
        info.DatabaseName = FDatabaseName;
        info.DatabaseFileName = FDatabaseFileName;
    }
    info.SessionID = SessionID();
    return info;
}

void TQVLServerSession::SendBuffer(std::vector<uint8_t>& Buffer) {
    // A refused send throws rather than returning quietly, so the handler that built the answer
    // does not go on as if the client had it.
    if (!WhileAlive([&] { FManager->SendBuffer(*this, Buffer, pccAnswer); }))
        throw EQVLException(50721, msg::ClientNotConnectedToServer);
}

void TQVLServerSession::SendMessage(const uint8_t* Buffer, int32_t BufferSize) {
    // The bytes are copied into a vector of the message's own. A BufferSize of zero or less gives
    // an empty message instead of a reversed range.
    const std::vector<uint8_t> message(Buffer, Buffer + (BufferSize > 0 ? BufferSize : 0));
    if (!WhileAlive([&] { FManager->SendMessage(*this, message); }))
        throw EQVLException(50721, msg::ClientNotConnectedToServer);
}

void TQVLServerSession::ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize) {
    // Without a manager there is no token to enter, so the server is called directly. With one, a
    // message that arrives after the transport is gone is dropped.
    if (FManager == nullptr)
        FServer.ReceiveMessage(*this, Buffer, BufferSize);
    else
        WhileAlive([&] { FServer.ReceiveMessage(*this, Buffer, BufferSize); });
}

// Puts the kind byte in front, which is how the receiver tells a server command from other
// messages: a command of 3 bytes leaves as 4. An empty command is still sent, as the kind byte
// alone.
void TQVLServerSession::SendServerCommand(const uint8_t* Buffer, int32_t BufferSize) {
    std::vector<uint8_t> message;
    message.reserve(static_cast<size_t>(BufferSize > 0 ? BufferSize : 0) + 1);
    message.push_back(qvmkServerCommand);
    if (BufferSize > 0) message.insert(message.end(), Buffer, Buffer + BufferSize);
    SendMessage(message.data(), static_cast<int32_t>(message.size()));
}

void TQVLServerSession::DoOnError(int32_t ErrorCode, int32_t NativeError,
                                  const std::string& Text) {
    // CloseDatabase reports its failed steps through here, also from the destructor, so a token
    // that refuses entry must lead to silence and not to an exception.
    if (FManager == nullptr)
        FServer.DoOnError(ErrorCode, NativeError, Text);
    else
        WhileAlive([&] { FServer.DoOnError(ErrorCode, NativeError, Text); });
}

void TQVLServerSession::DoCloseSessionOnNetworkError() {
    // Asks the manager to disconnect this client by its session id. Without a manager, or after
    // the transport is gone, nothing happens.
    WhileAlive([&] { FManager->DisconnectClient(SessionID()); });
}

// ---- Event bridges ------------------------------------------------------------------------------

void TQVLServerSession::HandleBeforeInsertRecord(TPersistent* Sender, const WideString& TableName,
                                                 const TQVLArrayOfTQVLVariant& FieldValues,
                                                 bool& Abort) {
    // With no handler assigned the bridge returns before it collects the client info, so a plain
    // insert pays neither for the token nor for the names lock. Abort then keeps the value the
    // engine passed in.
    if (!HasBeforeInsertRecord()) return;
    FServer.DoBeforeInsertRecord(Sender, GetClientInfo(), FDatabase.get(), TableName, FieldValues,
                                 Abort);
}

void TQVLServerSession::HandleAfterInsertRecord(TPersistent* Sender, const WideString& TableName,
                                                const TQVLArrayOfTQVLVariant& FieldValues) {
    if (!HasAfterInsertRecord()) return;
    FServer.DoAfterInsertRecord(Sender, GetClientInfo(), FDatabase.get(), TableName, FieldValues);
}

void TQVLServerSession::HandleBeforeUpdateRecord(TPersistent* Sender, const WideString& TableName,
                                                 const TQVLArrayOfTQVLVariant& OldFieldValues,
                                                 const TQVLArrayOfTQVLVariant& NewFieldValues,
                                                 bool& Abort) {
    // Old and new values travel as two separate arrays and must keep this order up to the server,
    // since they have the same type and a swap would compile.
    if (!HasBeforeUpdateRecord()) return;
    FServer.DoBeforeUpdateRecord(Sender, GetClientInfo(), FDatabase.get(), TableName,
                                 OldFieldValues, NewFieldValues, Abort);
}

void TQVLServerSession::HandleAfterUpdateRecord(TPersistent* Sender, const WideString& TableName,
                                                const TQVLArrayOfTQVLVariant& OldFieldValues,
                                                const TQVLArrayOfTQVLVariant& NewFieldValues) {
    if (!HasAfterUpdateRecord()) return;
    FServer.DoAfterUpdateRecord(Sender, GetClientInfo(), FDatabase.get(), TableName,
                                OldFieldValues, NewFieldValues);
}

void TQVLServerSession::HandleBeforeDeleteRecord(TPersistent* Sender, const WideString& TableName,
                                                 const TQVLArrayOfTQVLVariant& FieldValues,
                                                 bool& Abort) {
    if (!HasBeforeDeleteRecord()) return;
    FServer.DoBeforeDeleteRecord(Sender, GetClientInfo(), FDatabase.get(), TableName, FieldValues,
                                 Abort);
}

void TQVLServerSession::HandleAfterDeleteRecord(TPersistent* Sender, const WideString& TableName,
                                                const TQVLArrayOfTQVLVariant& FieldValues) {
    if (!HasAfterDeleteRecord()) return;
    FServer.DoAfterDeleteRecord(Sender, GetClientInfo(), FDatabase.get(), TableName, FieldValues);
}

// Called with the query itself rather than through a database event, so InstallRecordBridges does
// not set it up. Setting Abort is the handler's way to stop the statement.
void TQVLServerSession::HandleBeforeExecuteSQL(TQVLQuery* Query, bool& Abort) {
    if (!HasBeforeExecuteSQL()) return;
    FServer.DoBeforeExecuteSQL(Query, GetClientInfo(), FDatabase.get(), Abort);
}

void TQVLServerSession::HandleAfterExecuteSQL(TQVLQuery* Query) {
    if (!HasAfterExecuteSQL()) return;
    FServer.DoAfterExecuteSQL(Query, GetClientInfo(), FDatabase.get());
}

// ---- Server cursors -----------------------------------------------------------------------------

TQVLServerCursor* TQVLServerSession::AddServerCursor(std::unique_ptr<TQVLServerCursor> Cursor) {
    // The list owns the cursor. The returned pointer stays good while the list grows, because the
    // cursor itself does not move, and ends when the cursor is closed. The cursor limit is not
    // checked here; RegisterServerCursor does that.
    FCursorList.push_back(std::move(Cursor));
    return FCursorList.back().get();
}

TQVLServerCursor* TQVLServerSession::FindServerCursor(int32_t CursorID) const {
    // Empty entries are skipped because CloseDatabase resets cursors in place before it clears the
    // list. An unknown id gives nullptr, which the handlers answer as a cursor not found.
    for (const auto& c : FCursorList)
        if (c && c->FCursorID == CursorID) return c.get();
    return nullptr;
}

// Moves the query out of the list and drops its entry, so the caller owns it from then on and
// FreeQueries no longer sees it. The loop returns right after the erase because the iterator is no
// longer valid. A query that is not in the list gives nullptr.
std::unique_ptr<TQVLQuery> TQVLServerSession::TakeQuery(TQVLQuery* Query) {
    for (auto it = FQueryList.begin(); it != FQueryList.end(); ++it) {
        if (it->Query.get() != Query) continue;
        std::unique_ptr<TQVLQuery> taken = std::move(it->Query);
        FQueryList.erase(it);
        return taken;
    }
    return nullptr;
}

// Entries with handle 0 are in the list but not kept for the client, so 0 is turned away first;
// otherwise it would match the first of them.
TQVLQuery* TQVLServerSession::FindKeptQuery(int32_t Handle) const {
    if (Handle == 0) return nullptr;
    for (const TKeptQuery& k : FQueryList)
        if (k.Handle == Handle) return k.Query.get();
    return nullptr;
}

// Counts the entries the client can reach by handle, which can be fewer than the list holds.
size_t TQVLServerSession::KeptQueryCount() const noexcept {
    return static_cast<size_t>(std::count_if(FQueryList.begin(), FQueryList.end(),
                                             [](const TKeptQuery& K) { return K.Handle != 0; }));
}

// Tells whether an open cursor still reads from the query. FreeQueries relies on this: a query
// with a cursor must not be freed under it.
TQVLServerCursor* TQVLServerSession::CursorOfQuery(const TQVLQuery* Query) const {
    for (const auto& c : FCursorList)
        if (c && c->Query() == Query) return c.get();
    return nullptr;
}

int32_t TQVLServerSession::NextQueryHandle() {
    // Unique among the kept queries while they stay; 0 means none.
    do {
        // After 2147483647 the count goes on at 1, which avoids signed overflow and leaves out 0.
        // The loop then passes over handles that long-lived queries still hold, which matters
        // after the count has wrapped.
        FLastQueryHandle = FLastQueryHandle == INT32_MAX ? 1 : FLastQueryHandle + 1;
    } while (FindKeptQuery(FLastQueryHandle) != nullptr);
    return FLastQueryHandle;
}

void TQVLServerSession::FreeQueries() noexcept {
    // The queries of cursors still open go with their cursors (which take them out first).
    for (TKeptQuery& k : FQueryList) {
        if (!k.Query || CursorOfQuery(k.Query.get()) != nullptr) continue;
        try {
            k.Query.reset();
        } catch (...) {
            // A query that fails to free is dropped; the others are still freed.
            (void)k.Query.release();
        }
    }
    // Entries are removed in one pass after the loop, so nothing is erased while the list is being
    // walked. Queries that belong to open cursors still have their pointer and stay.
    FQueryList.erase(std::remove_if(FQueryList.begin(), FQueryList.end(),
                                    [](const TKeptQuery& K) { return !K.Query; }),
                     FQueryList.end());
}

TQVLServerCursor* TQVLServerSession::RegisterServerCursor(TQVLLocalCursor* Cursor,
                                                          TQVLQuery* Query) {
    const int32_t limit = FServer.NetworkSettings().Limits.MaxCursorsPerSession;
    // Checked before an id is drawn or a byte is written, so a refusal changes nothing in the
    // session. With a limit of 2 the third cursor is refused with 50863; a negative limit counts
    // as 0 and refuses the first.
    if (FCursorList.size() >= static_cast<size_t>(std::max(limit, 0)))
        throw EQVLException(50863, msg::SrvTooManyCursors, {limit});
    const int32_t id = NextCursorID();
    auto made = std::make_unique<TQVLServerCursor>(Cursor, Query, *this, id);
    TQVLServerCursor* cursor = made.get();
    FCursorList.push_back(std::move(made));
    // The description carries the field-number references of a query itself.
    WriteCursorDescription(*FSentCommandDataStream, id, *Cursor, Query != nullptr);
    cursor->InitFieldValueArrays();
    return cursor;
}

// ---- Handlers: server cursors -------------------------------------------------------------------

void TQVLServerSession::ProcessOpenTable() {
    if (!RequireConnected()) return;
    // The body is read inside the same guarded block as the work, so a body that cannot be decoded
    // is answered with 60014 and not with 60001.
    Guard(60014, [&] {
        const TQVLOpenTableRequest request = ReadOpenTableRequest(*FReceivedCommandDataStream);
        // Must come before RegisterServerCursor, which writes the cursor's description straight
        // into the sent stream; a later BeginReply would empty it again.
        BeginReply();
        auto cursor = std::make_unique<TQVLLocalCursor>();
        cursor->FSession = FHandle;
        cursor->FTemporary = false;
        cursor->FInMemory = FHandle->FInMemory;
        cursor->FTableName = request.TableName;
        cursor->FReadOnly = false;
        cursor->FExclusive = request.Exclusive;
        cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        cursor->InternalInitFieldDefs();
        RegisterServerCursor(cursor.get(), nullptr);
        cursor.release(); // the server cursor has it now
        SendCommand();
    }, Failure(msg::SrvOpenTable));
}

void TQVLServerSession::ProcessCloseTable() {
    if (!RequireConnected()) return;
    // The id is read in a guarded block of its own, so the client can tell a broken body (60001)
    // from a close that failed (60015).
    int32_t id = 0;
    if (!Guard(60001, [&] { id = ReadCursorID(*FReceivedCommandDataStream, qvncqCloseTable); },
               ReadFailure))
        return;
    Guard(60015, [&] {
        // An id that is unknown or already closed is an error, so closing the same cursor twice
        // answers the second request with 60015.
        auto it = std::find_if(FCursorList.begin(), FCursorList.end(),
                               [&](const auto& C) { return C && C->FCursorID == id; });
        if (it == FCursorList.end())
            throw Exception(Format(msg::SrvCursorNotFound, {id}));
        // Out of the list first: a failure of the free leaves it gone all the same.
        std::unique_ptr<TQVLServerCursor> cursor = std::move(*it);
        FCursorList.erase(it);
        cursor.reset();
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvCloseTable));
}

// The common path of the requests that work on one open cursor: check the connection, read the id,
// find the cursor, begin the reply and run Operation. Nothing is sent here on success, so
// Operation has to finish and send the reply itself. A bad body answers 60001, and an unknown id
// answers with the request's own code: GetRecordCount on a closed cursor gives 60020.
void TQVLServerSession::CursorRequest(TQVLCommunicationRequest Request, int32_t Code,
                                      std::string_view Message,
                                      void (TQVLServerCursor::*Operation)()) {
    if (!RequireConnected()) return;
    int32_t id = 0;
    if (!Guard(60001, [&] { id = ReadCursorID(*FReceivedCommandDataStream, Request); },
               ReadFailure))
        return;
    Guard(Code, [&] {
        TQVLServerCursor* cursor = FindServerCursor(id);
        if (cursor == nullptr) throw Exception(Format(msg::SrvCursorNotFound, {id}));
        BeginReply();
        (cursor->*Operation)();
    }, Failure(Message));
}

// Like the short handlers below, this binds a request code, an error code, a message and a cursor
// method. The request code has to match the handler's slot in Handlers, here 26, because
// ReadCursorID is given it to decode the body.
void TQVLServerSession::ProcessGetRecordCount() {
    CursorRequest(qvncqGetRecordCount, 60020, msg::SrvGetRecordCount,
                  &TQVLServerCursor::GetRecordCount);
}
void TQVLServerSession::ProcessGetRecordBuffer() {
    CursorRequest(qvncqGetRecordBuffer, 60021, msg::SrvGetRecordBuffer,
                  &TQVLServerCursor::GetRecordBuffer);
}
void TQVLServerSession::ProcessSetRecNo() {
    CursorRequest(qvncqSetRecNo, 60022, msg::SrvSetRecNo, &TQVLServerCursor::SetRecNo);
}
void TQVLServerSession::ProcessInternalEdit() {
    CursorRequest(qvncqInternalEdit, 60024, msg::SrvEditRecord, &TQVLServerCursor::InternalEdit);
}
void TQVLServerSession::ProcessInternalCancel() {
    CursorRequest(qvncqInternalCancel, 60025, msg::SrvCancelRecord,
                  &TQVLServerCursor::InternalCancel);
}
void TQVLServerSession::ProcessInternalPost() {
    CursorRequest(qvncqInternalPost, 60026, msg::SrvPostRecord, &TQVLServerCursor::InternalPost);
}
void TQVLServerSession::ProcessInternalDelete() {
    CursorRequest(qvncqInternalDelete, 60027, msg::SrvDeleteRecord,
                  &TQVLServerCursor::InternalDelete);
}
void TQVLServerSession::ProcessActivateFilters() {
    CursorRequest(qvncqActivateFilters, 60028, msg::SrvActivateFilters,
                  &TQVLServerCursor::ActivateFilters);
}
void TQVLServerSession::ProcessDeactivateFilters() {
    CursorRequest(qvncqDeactivateFilters, 60029, msg::SrvDeactivateFilters,
                  &TQVLServerCursor::DeactivateFilters);
}
void TQVLServerSession::ProcessLocate() {
    CursorRequest(qvncqLocate, 60030, msg::SrvLocate, &TQVLServerCursor::Locate);
}
void TQVLServerSession::ProcessFindKey() {
    CursorRequest(qvncqFindKey, 60031, msg::SrvFindKey, &TQVLServerCursor::FindKey);
}
namespace {
void ResetRangeRequest(TQVLServerCursor& Cursor) { Cursor.ResetRange(false); }
} // namespace
// Written out because ResetRange takes an argument and so does not fit the parameterless method
// pointer CursorRequest expects. The steps and their order are otherwise the same, and a change to
// CursorRequest belongs here too.
void TQVLServerSession::ProcessResetRange() {
    if (!RequireConnected()) return;
    int32_t id = 0;
    if (!Guard(60001, [&] { id = ReadCursorID(*FReceivedCommandDataStream, qvncqResetRange); },
               ReadFailure))
        return;
    Guard(60032, [&] {
        TQVLServerCursor* cursor = FindServerCursor(id);
        if (cursor == nullptr) throw Exception(Format(msg::SrvCursorNotFound, {id}));
        BeginReply();
        ResetRangeRequest(*cursor);
    }, Failure(msg::SrvResetRange));
}
void TQVLServerSession::ProcessApplyRange() {
    CursorRequest(qvncqApplyRange, 60033, msg::SrvApplyRange, &TQVLServerCursor::ApplyRange);
}
void TQVLServerSession::ProcessReadBLOBValue() {
    CursorRequest(qvncqReadBLOBValue, 60035, msg::SrvReadBLOB, &TQVLServerCursor::ReadBLOBValue);
}
void TQVLServerSession::ProcessIsRecordExists() {
    CursorRequest(qvncqIsRecordExists, 60037, msg::SrvIsRecordExists,
                  &TQVLServerCursor::IsRecordExists);
}
void TQVLServerSession::ProcessExportTableToSQL() {
    CursorRequest(qvncqExportTableToSQL, 60048, msg::SrvExportTable,
                  &TQVLServerCursor::ExportTableToSQL);
}
// Answers for a cursor that is already open, found by its id. ProcessGetTableState answers for a
// table name and needs no cursor, hence the separate request and error codes.
void TQVLServerSession::ProcessGetTableStateCursor() {
    CursorRequest(qvncqGetTableStateCursor, 60051, msg::SrvGetTableStateCursor,
                  &TQVLServerCursor::GetTableState);
}
void TQVLServerSession::ProcessLoadRecords() {
    CursorRequest(qvncqLoadRecords, 60064, msg::SrvLoadRecords, &TQVLServerCursor::LoadRecords);
}

// ---- Handlers: database and session -------------------------------------------------------------

void TQVLServerSession::ProcessNotSupported() {
    // Serves the unsupported slots inside the table, such as 2 and 29, as well as the codes from
    // 64 up. The code in the text is the received one. The body is left unread;
    // ExecuteReceivedCommand empties it afterwards.
    SendErrorReply(50800, Format(msg::SrvRequestNotSupported,
                                 {static_cast<int32_t>(FReceivedCommandHeader.Request)}));
}


// Connects the session to a published database. The order is deliberate: decode, refuse a switch
// to another database, take over the client's settings, find the name, ask the password guard,
// resolve the file, then open and note the result. A request that stops early has sent its error
// reply and returns. The client's name and settings stay in the session even when the open fails,
// so GetClientInfo reports the database that was asked for.
void TQVLServerSession::ProcessConnectDatabase() {
    TQVLConnectDatabaseRequest request;
    const bool read = Guard(60001, [&] {
        ReadConnectDatabaseRequest(*FReceivedCommandDataStream, request);
    }, ReadFailure);
    // The request is declared outside the guarded block so that key material from a half-read body
    // can still be wiped here.
    if (!read) {
        WipeCryptoInfo(request.CryptoParams);
        return;
    }
    // A connected session stays on its database: another published name would neither be
    // opened nor have its password asked, and a host that trusts the name the session reports
    // would be misled. Refused before anything of the session changes.
    if (GetConnected() &&
        FServer.FindDatabaseByName(request.DatabaseName) != FServer.FindDatabaseByName(FDatabaseName)) {
        // The two names were compared by their index in the published list and not as text, so a
        // spelling that the lookup maps to the same entry counts as the same database.
        WipeCryptoInfo(request.CryptoParams);
        SendErrorReply(50738, Format(msg::SrvAlreadyConnectedToOther,
                                     {request.DatabaseName, FDatabaseName}));
        return;
    }
    FMinCacheSize = request.MinCacheSize;
    FMaxCacheSize = request.MaxCacheSize;
    // The old keys are wiped before the assignment replaces them and the request's copy right
    // after it, so no spare copy is left behind in this handler.
    WipeCryptoInfo(FCryptoParams);
    FCryptoParams = request.CryptoParams;
    WipeCryptoInfo(request.CryptoParams);
    FCaseInsensitive = request.CaseInsensitive;
    {
        // GetClientInfo may read the name from another thread at this moment.
        std::lock_guard<std::mutex> lock(FClientNamesLock);
        FDatabaseName = request.DatabaseName;
    }

    const int32_t index = FServer.FindDatabaseByName(request.DatabaseName);
    // An unknown name is answered before the password guard is asked and does not count as a
    // failed attempt.
    if (index < 0) {
        SendErrorReply(60002, Format(msg::SrvDatabaseNotExists, {request.DatabaseName}));
        return;
    }
    // The guard is asked before the file is touched, so a refused host causes no open. Its attempt
    // is not counted either, so asking during a back-off does not lengthen it.
    if (!PasswordAllowed()) return;
    // Names and files are two lists matched by position. With three names and two files, index 2
    // is a valid name without a file; it gets 60003 instead of a read past the end.
    if (static_cast<size_t>(index) >= FServer.DatabaseFileNames.size()) {
        SendErrorReply(60003, Format(msg::SrvDatabaseCannotOpen,
                                     {Format(msg::SrvNoPublishedFile, {request.DatabaseName})}));
        return;
    }
    {
        // The file name is resolved before the lock is taken, so the lock is held just for the
        // move.
        AnsiString file = FServer.ResolveDatabaseFileName(FServer.DatabaseFileNames[index]);
        std::lock_guard<std::mutex> lock(FClientNamesLock);
        FDatabaseFileName = std::move(file);
    }
    // Remembered before SetConnected changes the answer. A client that connects again to its open
    // database tests no password, so it must neither clear its host's failures nor add one.
    const bool opening = !GetConnected();
    Guard(60003, [&] {
        try {
            SetConnected(true);
        } catch (...) {
            // A failure of the open counts against the host whatever its cause, since the
            // exception is not examined. It is thrown on so that Guard sends the 60003 reply.
            if (opening) NotePasswordResult(false);
            throw;
        }
        if (opening) NotePasswordResult(true);
        BeginReply();
        // Options and exclusive flag come from the opened database, so the client learns what is
        // in force and not what it asked for.
        WriteConnectDatabaseReply(*FSentCommandDataStream, {FOptions, FHandle->FExclusive});
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvDatabaseCannotOpen, {Text}); });
}

// Needs no open database and looks just at the published names, so Yes does not mean that the file
// exists or can be opened.
void TQVLServerSession::ProcessIsDatabaseExists() {
    AnsiString name;
    if (!Guard(60001, [&] {
            name = ReadDatabaseNameRequest(*FReceivedCommandDataStream, qvncqIsDatabaseExists);
        }, ReadFailure))
        return;
    BeginReply(FServer.FindDatabaseByName(name) >= 0 ? qvncplYes : qvncplNo);
    SendCommand();
}

// Answers a question about a published database without connecting to it. A temporary local
// session is pointed at the file and handed to Ask, so the session's own database, if one is open,
// plays no part. The answer travels as a Yes or No reply code without a body. A failure inside the
// guarded block is answered with the same 60002 text as an unknown name, so the exception's text
// does not reach the client.
template <class TAsk>
void TQVLServerSession::AskPublishedDatabase(const AnsiString& DatabaseName, bool UseCryptoParams,
                                             TAsk&& Ask) {
    const auto notExists = [&](const std::string&) {
        return Format(msg::SrvDatabaseNotExists, {DatabaseName});
    };
    const int32_t index = FServer.FindDatabaseByName(DatabaseName);
    if (index < 0) {
        SendErrorReply(60002, notExists(""));
        return;
    }
    // Questions that try keys pass through the password guard like a connect does; otherwise a
    // refused client could go on testing passwords here. Questions that take no keys are not held
    // back.
    if (UseCryptoParams && !PasswordAllowed()) return;
    bool answer = false;
    if (!Guard(60002, [&] {
            if (static_cast<size_t>(index) >= FServer.DatabaseFileNames.size())
                throw EQVLException(60002, msg::SrvNoPublishedFile, {DatabaseName});
            // The probe lives inside the guarded block and is gone before the reply is sent. It
            // gets a unique name of its own, so it does not meet the name of the session's open
            // database.
            TQVLLocalSession probe;
            probe.FDatabaseName = SessionDatabaseName(SessionID());
            probe.FDatabaseFileName =
                FServer.ResolveDatabaseFileName(FServer.DatabaseFileNames[index]);
            probe.FLockParams = FServer.LockParams;
            if (UseCryptoParams) probe.FCryptoParams = FCryptoParams;
            answer = Ask(probe);
        }, notExists))
        return;
    // A No to a key question counts as a failed attempt, and a Yes clears the host's record, just
    // as after a connect.
    if (UseCryptoParams) NotePasswordResult(answer);
    BeginReply(answer ? qvncplYes : qvncplNo);
    SendCommand();
}

void TQVLServerSession::ProcessIsDatabaseEncrypted() {
    AnsiString name;
    if (!Guard(60001, [&] {
            name = ReadDatabaseNameRequest(*FReceivedCommandDataStream, qvncqIsDatabaseEncrypted);
        }, ReadFailure))
        return;
    // False keeps the client's keys out of the probe, so this works without a password and leaves
    // the host's failure count alone.
    AskPublishedDatabase(name, false,
                         [](TQVLLocalSession& S) { return S.IsDatabaseEncrypted(); });
}

void TQVLServerSession::ProcessIsDatabaseEncryptedByPassword() {
    AnsiString name;
    if (!Guard(60001, [&] {
            name = ReadDatabaseNameRequest(*FReceivedCommandDataStream,
                                           qvncqIsDatabaseEncryptedByPassword);
        }, ReadFailure))
        return;
    AskPublishedDatabase(name, false,
                         [](TQVLLocalSession& S) { return S.IsDatabaseEncryptedByPassword(); });
}

void TQVLServerSession::ProcessIsCryptoParamsValid() {
    TQVLCryptoParamsValidRequest request;
    const bool read = Guard(60001, [&] {
        ReadCryptoParamsValidRequest(*FReceivedCommandDataStream, request);
    }, ReadFailure);
    // As in ProcessConnectDatabase, a half-read request may already hold keys, so they are wiped
    // before the return.
    if (!read) {
        WipeCryptoInfo(request.CryptoParams);
        return;
    }
    // AskPublishedDatabase takes the keys for its probe from FCryptoParams, so the request's keys
    // have to be stored there before the call. The old ones are wiped first and the request's copy
    // afterwards.
    WipeCryptoInfo(FCryptoParams);
    FCryptoParams = request.CryptoParams;
    WipeCryptoInfo(request.CryptoParams);
    AskPublishedDatabase(request.DatabaseName, true,
                         [](TQVLLocalSession& S) { return S.IsCryptoParamsValid(); });
}

void TQVLServerSession::ProcessGetFormatVersion() {
    if (!RequireConnected()) return;
    // The value is fetched before the reply is begun, and a failure is answered with this
    // request's own code, 50801. The two page count handlers follow the same pattern.
    Guard(50801, [&] {
        const double version = GetFormatVersion();
        BeginReply();
        WriteFormatVersionReply(*FSentCommandDataStream, version);
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvGetFormatVersion, {Text}); });
}

void TQVLServerSession::ProcessGetTotalPageCount() {
    if (!RequireConnected()) return;
    Guard(50802, [&] {
        const int32_t count = GetTotalPageCount();
        BeginReply();
        WriteTotalPageCountReply(*FSentCommandDataStream, count);
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvGetTotalPageCount, {Text}); });
}

void TQVLServerSession::ProcessGetFreePageCount() {
    if (!RequireConnected()) return;
    Guard(50803, [&] {
        const int32_t count = GetFreePageCount();
        BeginReply();
        WriteFreePageCountReply(*FSentCommandDataStream, count);
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvGetFreePageCount, {Text}); });
}

void TQVLServerSession::ProcessIsInTransaction() {
    if (!RequireConnected()) return;
    Guard(50804, [&] {
        // The state is carried by the reply code alone; there is no body to write.
        BeginReply(GetInTransaction() ? qvncplYes : qvncplNo);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvIsInTransaction, {FDatabaseName, Text});
    });
}

void TQVLServerSession::ProcessStartTransaction() {
    if (!RequireConnected()) return;
    // The failure text names the database and leaves out the engine's reason, as for commit and
    // rollback. The success reply is begun after the transaction has started, so the client never
    // sees success for one that did not.
    Guard(60006, [&] {
        StartTransaction();
        BeginReply();
        SendCommand();
    }, [&](const std::string&) { return Format(msg::SrvStartTransaction, {FDatabaseName}); });
}

void TQVLServerSession::ProcessCommit() {
    if (!RequireConnected()) return;
    bool flush = false;
    // The flush flag is decoded before the commit is tried, so a broken body leaves the
    // transaction open and unchanged.
    if (!Guard(60001, [&] { flush = ReadCommitRequest(*FReceivedCommandDataStream); },
               ReadFailure))
        return;
    Guard(60007, [&] {
        Commit(flush);
        BeginReply();
        SendCommand();
    }, [&](const std::string&) { return Format(msg::SrvCommit, {FDatabaseName}); });
}

void TQVLServerSession::ProcessRollback() {
    if (!RequireConnected()) return;
    // The reply goes out after the engine has finished, so a client that gets it can rely on the
    // rollback being done.
    Guard(60008, [&] {
        Rollback();
        BeginReply();
        SendCommand();
    }, [&](const std::string&) { return Format(msg::SrvRollback, {FDatabaseName}); });
}

void TQVLServerSession::ProcessClearCache() {
    if (!RequireConnected()) return;
    // FHandle is used directly because RequireConnected has just answered for a session without a
    // database.
    Guard(60062, [&] {
        FHandle->ClearCache();
        BeginReply();
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvClearCache, {Text}); });
}

void TQVLServerSession::ProcessFlushFileBuffers() {
    if (!RequireConnected()) return;
    // Calls the handle itself, which is what the session's own FlushFileBuffers does after its
    // check for a missing handle.
    Guard(60063, [&] {
        FHandle->FlushFileBuffers();
        BeginReply();
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvFlushFileBuffers, {Text}); });
}

void TQVLServerSession::ProcessSetCaseInsensitive() {
    // The client does not wait for an answer: none is sent, and every failure is ignored.
    try {
        const bool value = ReadSetCaseInsensitiveRequest(*FReceivedCommandDataStream);
        FCaseInsensitive = value;
        // With a database open the change takes effect at once. Without one just FCaseInsensitive
        // changes, and the next ProcessConnectDatabase replaces it with the value from its
        // request.
        if (FHandle != nullptr) FHandle->SetCaseInsensitive(value);
    } catch (...) {
    }
}

// ---- Handlers: tables ---------------------------------------------------------------------------

template <class TStep>
void TQVLServerSession::WithTableCursor(const WideString& TableName, TStep&& Step, bool Open) {
    // Runs one table change on a cursor that lives on the stack. It never enters FCursorList, so
    // it has no id, does not count toward the cursor limit and is gone when Step returns or
    // throws. The cursor is marked exclusive because the steps change the table as a whole.
    // Without Open, Step gets a cursor that just names the table, as create, delete, empty and
    // rename use it.
    TQVLLocalCursor cursor;
    cursor.FSession = FHandle;
    cursor.FTemporary = false;
    cursor.FInMemory = FHandle->FInMemory;
    cursor.FTableName = TableName;
    cursor.FReadOnly = false;
    cursor.FExclusive = true;
    if (Open) {
        // Index changes work on an open table; it is opened exclusively for the change.
        TQVLFieldDefs fields;
        TQVLIndexDefs indexes;
        TQVLConstraintDefs constraints;
        cursor.OpenTableByFieldDefs(&fields, &indexes, &constraints);
    }
    Step(cursor);
}

void TQVLServerSession::ProcessGetTablesList() {
    if (!RequireConnected()) return;
    // The list is filled before the reply is begun, so the engine's failure is answered with 60005
    // and no half-written list.
    TQVLWideStringList list;
    Guard(60005, [&] {
        GetTablesList(list);
        BeginReply();
        WriteTablesListReply(*FSentCommandDataStream, list);
        SendCommand();
    }, [](const std::string& Text) { return Format(msg::SrvGetTablesList, {Text}); });
}

void TQVLServerSession::ProcessIsTableExists() {
    if (!RequireConnected()) return;
    WideString name;
    if (!Guard(60001, [&] {
            name = ReadTableNameRequest(*FReceivedCommandDataStream, qvncqIsTableExists);
        }, ReadFailure))
        return;
    // The table's name is decoded in a block of its own, so it is known when this block fails and
    // can stand in the 50805 text.
    Guard(50805, [&] {
        BeginReply(TableExists(name) ? qvncplYes : qvncplNo);
        SendCommand();
    }, [&](const std::string& Text) { return Format(msg::SrvIsTableExists, {name, Text}); });
}


void TQVLServerSession::ProcessCreateTable() {
    if (!RequireConnected()) return;
    // The definitions belong to this handler. CreateTable gets plain pointers to them, so they are
    // declared outside both guarded blocks and outlive the call.
    auto fields = std::make_unique<TQVLFieldDefs>();
    auto indexes = std::make_unique<TQVLIndexDefs>();
    auto constraints = std::make_unique<TQVLConstraintDefs>();
    WideString name;
    if (!Guard(60001, [&] {
            name = ReadCreateTableRequest(*FReceivedCommandDataStream, *fields, *indexes,
                                          *constraints);
        }, ReadFailure))
        return;
    Guard(60009, [&] {
        // The engine replaces a table of that name; a client's request never destroys a
        // table it did not ask to drop.
        if (TableExists(name)) throw EQVLException(30394, msg::TLTableExists, {WideToUtf8(name)});
        // The cursor is not opened here, because the table does not exist yet; the existence test
        // above has just made sure of that.
        WithTableCursor(name, [&](TQVLLocalCursor& C) {
            C.CreateTable(fields.get(), indexes.get(), constraints.get());
        });
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvCreateTable));
}

void TQVLServerSession::ProcessDeleteTable() {
    if (!RequireConnected()) return;
    TQVLDeleteTableRequest request;
    if (!Guard(60001, [&] { request = ReadDeleteTableRequest(*FReceivedCommandDataStream); },
               ReadFailure))
        return;
    // Cascade comes from the client and goes to the engine as sent. The table is deleted through a
    // cursor that was not opened first.
    Guard(60010, [&] {
        WithTableCursor(request.TableName,
                        [&](TQVLLocalCursor& C) { C.DeleteTable(request.Cascade); });
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvDeleteTable));
}

void TQVLServerSession::ProcessEmptyTable() {
    if (!RequireConnected()) return;
    WideString name;
    if (!Guard(60001, [&] {
            name = ReadTableNameRequest(*FReceivedCommandDataStream, qvncqEmptyTable);
        }, ReadFailure))
        return;
    Guard(60011, [&] {
        // Works on an unopened cursor like the delete; the index changes below are the ones that
        // ask for an open table.
        WithTableCursor(name, [&](TQVLLocalCursor& C) { C.EmptyTable(); });
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvEmptyTable));
}

void TQVLServerSession::ProcessRenameTable() {
    if (!RequireConnected()) return;
    TQVLNamePairRequest request;
    if (!Guard(60001, [&] {
            request = ReadNamePairRequest(*FReceivedCommandDataStream, qvncqRenameTable);
        }, ReadFailure))
        return;
    Guard(60012, [&] {
        // First is the table's present name and picks the table; Second is the name it gets.
        WithTableCursor(request.First, [&](TQVLLocalCursor& C) { C.RenameTable(request.Second); });
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvRenameTable));
}

void TQVLServerSession::ProcessRenameField() {
    if (!RequireConnected()) return;
    TQVLRenameFieldRequest request;
    if (!Guard(60001, [&] { request = ReadRenameFieldRequest(*FReceivedCommandDataStream); },
               ReadFailure))
        return;
    Guard(60013, [&] {
        // The cursor is bound to the table, and the two field names go to the engine in the order
        // old, new. They have the same type, so a swap would still compile.
        WithTableCursor(request.TableName, [&](TQVLLocalCursor& C) {
            C.RenameField(request.FieldName, request.NewFieldName);
        });
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvRenameField));
}

void TQVLServerSession::ProcessAddIndex() {
    if (!RequireConnected()) return;
    // The index definition stays owned by this handler while AddIndex works with a plain pointer
    // to it, so it has to live past the guarded block.
    auto index = std::make_unique<TQVLIndexDef>();
    WideString name;
    if (!Guard(60001, [&] { name = ReadAddIndexRequest(*FReceivedCommandDataStream, *index); },
               ReadFailure))
        return;
    Guard(60017, [&] {
        WithTableCursor(name, [&](TQVLLocalCursor& C) { C.AddIndex(index.get()); }, true);
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvAddIndex));
}

void TQVLServerSession::ProcessDeleteIndex() {
    if (!RequireConnected()) return;
    TQVLNamePairRequest request;
    if (!Guard(60001, [&] {
            request = ReadNamePairRequest(*FReceivedCommandDataStream, qvncqDeleteIndex);
        }, ReadFailure))
        return;
    Guard(60018, [&] {
        // In this request First is the table and Second the index, while the same structure
        // carries old and new names in a rename.
        WithTableCursor(
            request.First, [&](TQVLLocalCursor& C) { C.DeleteIndex(request.Second); }, true);
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvDeleteIndex));
}

void TQVLServerSession::ProcessDeleteAllIndexes() {
    if (!RequireConnected()) return;
    WideString name;
    if (!Guard(60001, [&] {
            name = ReadTableNameRequest(*FReceivedCommandDataStream, qvncqDeleteAllIndexes);
        }, ReadFailure))
        return;
    Guard(60019, [&] {
        // The last argument opens the table before the step, as for adding or deleting a single
        // index.
        WithTableCursor(name, [&](TQVLLocalCursor& C) { C.DeleteAllIndexes(); }, true);
        BeginReply();
        SendCommand();
    }, Failure(msg::SrvDeleteAllIndexes));
}

// ---- Handlers: metadata and stored functions ----------------------------------------------------
// These read inside their guarded block: a short read is answered with the request's own code.

void TQVLServerSession::ProcessGetTablesInfo() {
    if (!RequireConnected()) return;
    Guard(60049, [&] {
        // Beginning the reply before the body is read does no harm: when the read fails,
        // SendErrorReply sets the failure code and empties the stream. The handlers below rely on
        // the same thing.
        BeginReply();
        const bool sort = ReadTablesInfoRequest(*FReceivedCommandDataStream);
        const TQVLTableInfoArray info = FHandle->GetTablesInfo(sort);
        WriteTablesInfoReply(*FSentCommandDataStream, info);
        SendCommand();
    }, Failure(msg::SrvGetTablesInfo));
}

void TQVLServerSession::ProcessGetTableState() {
    if (!RequireConnected()) return;
    // Declared outside the guarded block because the failure text needs it. If the body could not
    // be read, the text simply has an empty name.
    WideString name;
    Guard(60050, [&] {
        BeginReply();
        name = ReadTableNameRequest(*FReceivedCommandDataStream, qvncqGetTableState);
        // A missing table is a failure, not a state of zeros.
        if (!FHandle->TableExists(name))
            throw EQVLException(10027, msg::LocalTableNotFound, {name});
        const TQVLTableState state = FHandle->GetTableState(name);
        WriteTableStateReply(*FSentCommandDataStream, state);
        SendCommand();
    }, [&](const std::string& Text) { return Format(msg::SrvGetTableState, {name, Text}); });
}

void TQVLServerSession::ProcessGetTableComment() {
    if (!RequireConnected()) return;
    WideString name;
    Guard(60052, [&] {
        BeginReply();
        name = ReadTableNameRequest(*FReceivedCommandDataStream, qvncqGetTableComment);
        // The comment is fetched in full before the first byte of the answer is written.
        const WideString comment = FHandle->GetTableComment(name);
        WriteTableCommentReply(*FSentCommandDataStream, comment);
        SendCommand();
    }, [&](const std::string& Text) { return Format(msg::SrvTableComment, {name, Text}); });
}

void TQVLServerSession::ProcessSetTableComment() {
    if (!RequireConnected()) return;
    TQVLNamePairRequest request;
    // Reading and setting a comment share code 60052 and the same message, so a client tells them
    // apart by the request code echoed in the reply header. Success has no body.
    Guard(60052, [&] {
        BeginReply();
        request = ReadNamePairRequest(*FReceivedCommandDataStream, qvncqSetTableComment);
        FHandle->SetTableComment(request.First, request.Second);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvTableComment, {request.First, Text});
    });
}

void TQVLServerSession::ProcessExportDatabaseToSQL() {
    if (!RequireConnected()) return;
    Guard(60054, [&] {
        BeginReply();
        const TQVLExportDatabaseRequest r = ReadExportDatabaseRequest(*FReceivedCommandDataStream);
        // Ten options go to the engine by position, so their order here must match its parameter
        // list; an exchanged pair could compile and export the wrong parts. The whole script is
        // built in memory before it is written to the reply.
        const WideString script = FHandle->ExportDatabaseToSQL(
            r.ExportStructure, r.AddDropTableCommand, r.ExportIndexes, r.AddDropIndexCommand,
            r.ExportData, r.ExportBLOBFields, r.UseBracketsForNames, r.ExportForeignKeys,
            r.ExportStoredFunctions, r.ExportViews);
        WriteTextReply(*FSentCommandDataStream, qvncqExportDatabaseToSQL, script);
        SendCommand();
    }, Failure(msg::SrvExportDatabase));
}

void TQVLServerSession::ProcessCreateStoredFunction() {
    if (!RequireConnected()) return;
    // Kept outside the guarded block so that the failure text can quote the script the client
    // sent, next to the engine's reason.
    WideString script;
    Guard(60055, [&] {
        BeginReply();
        script = ReadTextRequest(*FReceivedCommandDataStream, qvncqCreateStoredFunction);
        FHandle->CreateStoredFunction(script);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvCreateStoredFunction, {script, Text});
    });
}

void TQVLServerSession::ProcessDropStoredFunction() {
    if (!RequireConnected()) return;
    WideString name;
    Guard(60056, [&] {
        BeginReply();
        name = ReadTextRequest(*FReceivedCommandDataStream, qvncqDropStoredFunction);
        // The body of this request is a single text, here the function's name, which is why it is
        // read with ReadTextRequest.
        FHandle->DropStoredFunction(name);
        SendCommand();
    }, [&](const std::string& Text) { return Format(msg::SrvDropStoredFunction, {name, Text}); });
}

void TQVLServerSession::ProcessAlterStoredFunction() {
    if (!RequireConnected()) return;
    TQVLNamePairRequest request;
    Guard(60057, [&] {
        BeginReply();
        request = ReadNamePairRequest(*FReceivedCommandDataStream, qvncqAlterStoredFunction);
        // Both texts of the request are passed on in the order they were read, and both appear in
        // the failure message, so the client can see which change was refused.
        FHandle->AlterStoredFunction(request.First, request.Second);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvAlterStoredFunction, {request.First, request.Second, Text});
    });
}

void TQVLServerSession::ProcessAlterStoredFunctionRename() {
    if (!RequireConnected()) return;
    TQVLNamePairRequest request;
    Guard(60058, [&] {
        BeginReply();
        request =
            ReadNamePairRequest(*FReceivedCommandDataStream, qvncqAlterStoredFunctionRename);
        // First is the function to rename and Second its new name. The request has the same shape
        // as the alter request but its own code, which the reader is given.
        FHandle->AlterStoredFunctionRename(request.First, request.Second);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvRenameStoredFunction, {request.First, request.Second, Text});
    });
}

void TQVLServerSession::ProcessFindStoredFunction() {
    if (!RequireConnected()) return;
    WideString name;
    // The script also appears in the failure text. It holds something there just when the lookup
    // worked and a later step failed, such as writing the reply.
    WideString script;
    Guard(60059, [&] {
        BeginReply();
        name = ReadTextRequest(*FReceivedCommandDataStream, qvncqFindStoredFunction);
        script = FHandle->FindStoredFunction(name);
        WriteTextReply(*FSentCommandDataStream, qvncqFindStoredFunction, script);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvFindStoredFunction, {name, script, Text});
    });
}

void TQVLServerSession::ProcessGetStoredFunctions() {
    if (!RequireConnected()) return;
    TQVLWideStringList names;
    TQVLWideStringList scripts;
    Guard(60060, [&] {
        BeginReply();
        const TQVLGetStoredFunctionsRequest r =
            ReadGetStoredFunctionsRequest(*FReceivedCommandDataStream);
        // Names and scripts are fetched together even when the client wants names alone; the null
        // pointer in the reply call is what leaves the scripts out of the answer.
        FHandle->GetStoredFunctions(names, scripts, r.SortNamesByAlphabet);
        WriteStoredFunctionsReply(*FSentCommandDataStream, names,
                                  r.WithSQLScripts ? &scripts : nullptr);
        SendCommand();
    }, Failure(msg::SrvGetStoredFunctions));
}

void TQVLServerSession::ProcessExportStoredFunctionsToSQL() {
    if (!RequireConnected()) return;
    // What the client sent is read to decode the request and is otherwise used just in the failure
    // text.
    WideString received;
    Guard(60061, [&] {
        BeginReply();
        received = ReadTextRequest(*FReceivedCommandDataStream, qvncqExportStoredFunctionsToSQL);
        // The script starts empty: the text the client sent is not part of the answer.
        WideString script;
        FHandle->ExportStoredFunctionsToSQL(script);
        WriteTextReply(*FSentCommandDataStream, qvncqExportStoredFunctionsToSQL, script);
        SendCommand();
    }, [&](const std::string& Text) {
        return Format(msg::SrvExportStoredFunctions, {received, Text});
    });
}

} // namespace qvl
