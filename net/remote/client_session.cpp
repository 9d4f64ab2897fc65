/*
 * Carries database operations to a server as pairs of request and answer over one transport
 * connection. An operation takes the exchange lock, sets the header with BeginCommand, writes its
 * body into the shared sent stream, sends, tests the reply code and reads the answer from the
 * shared received stream. Run and AskYes retry and disconnect when no answer comes;
 * SendCommandDirect makes one attempt. The transport's threads come in through a link object,
 * which finds the session through an owner box that the destructor clears. FConnected,
 * FTransportConnected and FDisconnected together decide what may be sent and what has to be
 * undone.
 */
#include "net/remote/client_session.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "net/client_side/client_connection_manager.h"
#include "net/command/request_bodies.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/text.h"
#include "storage/schema/view_def.h"
#include "storage/session/cursor.h"

namespace qvl {

// What the transport's threads reach the session through. The transport holds its link by
// shared pointer and may call it after the session is gone: the owner box says whether the
// session is still there, and the session clears it (waiting for the calls under way) before
// it goes. Each transport connection gets a link of its own, so a late notice of an earlier
// connection never disconnects a later one.
struct TQVLClientOwnerBox {
    // Calls into the session hold this shared for their whole length; the destructor takes it
    // exclusively to clear Owner, which is how it waits for them.
    std::shared_mutex Lock;
    TQVLClientSession* Owner = nullptr;
};

class TQVLClientSessionLink : public TQVLClientTransportSession {
public:
    explicit TQVLClientSessionLink(std::shared_ptr<TQVLClientOwnerBox> Box)
        : FBox(std::move(Box)) {}

    // The shared lock is kept while Call runs, so the session cannot finish its destructor in the
    // middle of it. Several transport threads may be inside at once. After Owner is cleared the
    // call is dropped without an error.
    template <typename TCall> void Forward(TCall&& Call) {
        std::shared_lock<std::shared_mutex> lock(FBox->Lock);
        if (FBox->Owner != nullptr) Call(*FBox->Owner);
    }
    void ReceiveMessage(std::vector<uint8_t> Buffer) override {
        // The session takes the length as int32_t, so a larger buffer is dropped before the cast
        // could change its size.
        if (Buffer.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
        Forward([&](TQVLClientSession& S) {
            S.ReceiveMessage(Buffer.data(), static_cast<int32_t>(Buffer.size()));
        });
    }
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override {
        Forward([&](TQVLClientSession& S) { S.DoOnError(ErrorCode, NativeError, Text); });
    }
    void OnDisconnect() override;
    void DoCloseSessionOnNetworkError() override;

private:
    std::shared_ptr<TQVLClientOwnerBox> FBox;
};

namespace {

// A static inside the function is made on first use, so a factory can be installed during the
// start-up of another source file.
std::mutex& CursorFactoryLock() {
    static std::mutex lock;
    return lock;
}
TQVLClientCursorFactory& CursorFactory() {
    // Read and replaced under CursorFactoryLock; the reference must not be used after that lock is
    // released.
    static TQVLClientCursorFactory factory;
    return factory;
}

// Marked noreturn so that refused methods with a result, such as ExecuteStoredFunction, need no
// return statement.
[[noreturn]] void NotSupported(int32_t Code) {
    throw EQVLException(Code, msg::OperationNotSupported);
}

// The message and native code of whatever was raised (-1 for a non-native error).
std::pair<int32_t, std::string> Describe(std::exception_ptr Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const EQVLException& e) {
        return {e.NativeError(), e.Message()};
    } catch (const std::exception& e) {
        return {-1, e.what()};
    } catch (...) {
        return {-1, std::string()};
    }
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------

TQVLClientSession::TQVLClientSession(TQVLClientConnectionManager* Manager)
    : FManager(Manager), FBox(std::make_shared<TQVLClientOwnerBox>()) {
    FBox->Owner = this;
}

// The order matters. The session disconnects while its link can still reach it, and the exchange
// lock is released before the box lock is taken: a notice under way holds the box shared and may
// be waiting for the exchange lock, so holding one while asking for the other would deadlock.
TQVLClientSession::~TQVLClientSession() {
    Quietly([&] {
        if (GetConnected()) SetConnected(false);
    });
    // Picks up a transport connection that is still marked open after the first step, for instance
    // when that step failed early.
    Quietly([&] {
        auto lock = LockExchange();
        if (FTransportConnected) {
            FTransportConnected = false;
            TransportDisconnect();
        }
    });
    {
        std::unique_lock<std::shared_mutex> lock(FBox->Lock);
        FBox->Owner = nullptr;
    }
    DetachOnDestroy();
}

// Passes the link itself, so that the session can tell a notice about its present connection from
// one about an earlier connection. True stands for an end made by the server, false below for a
// network error.
void TQVLClientSessionLink::OnDisconnect() {
    Forward([&](TQVLClientSession& S) { S.LinkDisconnected(this, true); });
}

void TQVLClientSessionLink::DoCloseSessionOnNetworkError() {
    Forward([&](TQVLClientSession& S) { S.LinkDisconnected(this, false); });
}

// ---- Transport ------------------------------------------------------------------------------

TQVLClientConnectionManager& TQVLClientSession::Manager() {
    // The process's manager is asked for each time: it may have been shut down and made again
    // since this session last used it.
    return FManager != nullptr ? *FManager : TQVLClientConnectionManager::Instance();
}

// Connects a fresh link and takes over what the transport settled: the connect parameters and the
// session ID. FLink is replaced after Connect returned, so a failed attempt leaves the earlier
// link in place.
void TQVLClientSession::TransportConnect(bool Tune) {
    auto link = std::make_shared<TQVLClientSessionLink>(FBox);
    link->FConnectParams = FConnectParams;
    Manager().Connect(link, false, Tune);
    FLink = std::move(link);
    // Tuning and the server's settings changed the transport's copy.
    FConnectParams = FLink->FConnectParams;
    // The ID is held both through SetSessionID and in the base session's own field; the two have
    // to change together.
    SetSessionID(FLink->SessionID());
    TQVLBaseSession::FSessionID = FLink->SessionID();
}

// FLink is kept after the disconnect. A notice that was already waiting therefore still matches it
// in LinkDisconnected, which the FLostByRetry handling depends on.
void TQVLClientSession::TransportDisconnect() {
    if (FLink) Manager().Disconnect(FLink, false);
}

void TQVLClientSession::TransportSend(const std::vector<uint8_t>& Buffer) {
    if (!FLink) throw EQVLException(40021, msg::SessionNotConnected, {std::string("client")});
    Manager().SendBuffer(FLink, Buffer, pccCommand, FAnswerFollows);
}

// Asks the transport to send its last command again. False means that there is no link or nothing
// to repeat, and ResendCommand then falls back to the buffer the session kept.
bool TQVLClientSession::TransportRepeat() {
    if (!FLink || !Manager().HasLastCommand(FLink)) return false;
    Manager().RepeatLastCommand(FLink, FAnswerFollows);
    return true;
}

// Blocks the exchange until the transport delivers an answer or raises; ReceiveCommand turns what
// is raised into a false result.
std::vector<uint8_t> TQVLClientSession::TransportReceive() {
    if (!FLink) throw EQVLException(40021, msg::SessionNotConnected, {std::string("client")});
    return Manager().ReceiveBuffer(FLink, false);
}

void TQVLClientSession::TransportSendMessage(const std::vector<uint8_t>& Buffer) {
    if (!FLink) throw EQVLException(40021, msg::SessionNotConnected, {std::string("client")});
    Manager().SendMessage(FLink, Buffer, pccMessage);
}

// ---- Connection -----------------------------------------------------------------------------

std::unique_lock<std::recursive_mutex> TQVLClientSession::LockExchange() {
    // Recursive because an operation holds the lock for its whole exchange while SendCommand,
    // ReceiveCommand and CheckCommandReply take it again on the same thread.
    return std::unique_lock<std::recursive_mutex>(FExchangeLock);
}

// Waits for an exchange that another thread has under way, so the result does not show a state
// halfway through a connect.
bool TQVLClientSession::GetConnected() {
    auto lock = LockExchange();
    return FConnected;
}

// Opens or closes the session. Closing reports a transport failure to OnError and does not raise
// it; opening raises and leaves the session closed. Opening has two stages, the transport
// connection and then the request that connects the database, and each stage undoes its own part
// on failure.
void TQVLClientSession::SetConnected(bool Value) {
    auto lock = LockExchange();
    // Cleared even when the state does not change, so a caller that wants the flag set has to set
    // it after this call.
    FLostByRetry = false;
    if (Value == FConnected) return;
    if (!Value) {
        // The state is changed before the transport is touched: if TransportDisconnect raises, the
        // session is closed all the same and further sends are refused.
        FDisconnected = true;
        FConnected = false;
        Quietly([&] { FSentCommandDataStream->SetSize(0); });
        Quietly([&] { FReceivedCommandDataStream->SetSize(0); });
        if (!FTransportConnected) return;
        FTransportConnected = false;
        try {
            TransportDisconnect();
        } catch (...) {
            const auto [native, text] = Describe(std::current_exception());
            Quietly([&, native = native, text = text] {
                DoOnError(60043, native,
                          Format(msg::ClientDisconnectError,
                                 {static_cast<int64_t>(SessionID()), text}));
            });
        }
        return;
    }

    // From here on a shutdown notice must not wait for the exchange lock, which this thread holds
    // until the connect is over. LinkDisconnected reads this flag before it locks.
    FConnecting = true;
    try {
        TransportConnect(true);
        FTransportConnected = true;
    } catch (...) {
        // FConnected is still false here and FTransportConnected was not set by this attempt, so
        // only the connecting mark has to be taken back.
        FConnecting = false;
        const auto [native, text] = Describe(std::current_exception());
        Quietly([&, native = native, text = text] {
            DoOnError(60044, native,
                      Format(msg::ClientConnectError,
                             {FConnectParams.RemoteHost, FConnectParams.RemotePort,
                              FConnectParams.ServerID, text}));
        });
        throw;
    }
    try {
        // Both flags have to change before the request goes out, because SendCommand and
        // ReceiveCommand return false while FDisconnected is set.
        FConnected = true;
        FDisconnected = false;
        BeginCommand(qvncqConnectDatabase);
        TQVLConnectDatabaseRequest request;
        request.DatabaseName = FDatabaseName;
        request.MinCacheSize = FMinCacheSize;
        request.MaxCacheSize = FMaxCacheSize;
        request.CryptoParams = FCryptoParams;
        request.CaseInsensitive = FCaseInsensitive;
        // Clears the copied key material on every way out of the block, exceptions included.
        // Declared after request, so it is destroyed first and its reference is still valid.
        struct TWipe {
            TQVLCryptoInfo& C;
            ~TWipe() { WipeCryptoInfo(C); }
        } wipe{request.CryptoParams};
        WriteConnectDatabaseRequest(*FSentCommandDataStream, request);
        // Sent once, without SendCommandWithRetry: a failure here goes to the handler below, which
        // closes the half-made session.
        if (!SendCommand()) throw EQVLException(11512, msg::ClientConnectSendFailed);
        if (!ReceiveCommand()) {
            // The server ended the session while it was connecting (the transport's record is
            // disconnecting, or its notice came first).
            if (FServerEndedConnect.exchange(false) || FLastReceiveError == 40041)
                throw ServerEndedConnectError();
            throw EQVLException(11513, msg::ClientConnectReceiveFailed);
        }
        CheckCommandReply(qvncplOperationSucceed);
        // The server decides the options and the exclusive mode; the session takes over what the
        // reply holds after the reply code was found to be a success.
        const TQVLConnectDatabaseReply reply = ReadConnectDatabaseReply(*FReceivedCommandDataStream);
        FOptions = reply.Options;
        FExclusive = reply.Exclusive;
        FReceivedCommandDataStream->Empty();
        FConnecting = false;
        FServerEndedConnect = false;
    } catch (...) {
        // Reached from any failure after the transport connected, including a refusal by the
        // server. The flags go back to closed before the exception passes on, so a later
        // SetConnected(true) starts from the beginning.
        FConnected = false;
        FDisconnected = true;
        FConnecting = false;
        FServerEndedConnect = false;
        // The transport connection of this attempt is left: the next connect makes its own.
        if (FTransportConnected) {
            FTransportConnected = false;
            Quietly([&] { TransportDisconnect(); });
        }
        throw;
    }
}

// One error for the two ways in which a server's end is noticed during a connect: by the waiting
// connect itself and by the transport's notice.
EQVLException TQVLClientSession::ServerEndedConnectError() const {
    return EQVLException(11335, msg::ClientServerEndedConnect,
                         {FConnectParams.RemoteHost, FConnectParams.RemotePort,
                          FConnectParams.LocalPort, FConnectParams.ServerID});
}

// On a closed session the setting is stored and nothing is sent; the next connect carries it in
// its request. On an open one the server is told at once, and no answer is read.
void TQVLClientSession::SetCaseInsensitive(bool Value) {
    auto lock = LockExchange();
    TQVLNetworkSession::SetCaseInsensitive(Value);
    if (!FConnected) return;
    BeginCommand(qvncqSetCaseInsensitive);
    WriteSetCaseInsensitiveRequest(*FSentCommandDataStream, Value);
    SendCommand();
}

// Runs on the transport's side, so FConnecting is read without the exchange lock. The error raised
// during a connect goes back to the transport through Forward, while the flag tells the connecting
// thread.
void TQVLClientSession::LinkDisconnected(const TQVLClientSessionLink* Link, bool ServerShutdown) {
    // While connecting, the connect holds the exchange lock: it learns of the end from its
    // failed receive and this flag.
    if (ServerShutdown && FConnecting.load()) {
        FServerEndedConnect = true;
        throw ServerEndedConnectError();
    }
    auto lock = LockExchange();
    // Compared under the exchange lock, because TransportConnect may be replacing FLink on another
    // thread until then.
    if (Link != FLink.get()) return; // a notice of an earlier connection
    DisconnectedByTransport(ServerShutdown);
}

// Has no link to compare and therefore acts on the present connection, whichever one that is.
void TQVLClientSession::OnDisconnect() {
    if (FConnecting.load()) {
        FServerEndedConnect = true;
        throw ServerEndedConnectError();
    }
    DisconnectedByTransport(true);
}

void TQVLClientSession::DoCloseSessionOnNetworkError() { DisconnectedByTransport(false); }

// Brings the session to closed after the transport has ended the connection, without calling
// TransportDisconnect, and then lets the owner close its remote datasets.
void TQVLClientSession::DisconnectedByTransport(bool ServerShutdown) {
    auto lock = LockExchange();
    // A session that is already closed has nothing to announce, except when SendCommandWithRetry
    // closed it: the datasets have not been told then. Clearing the flag next keeps a second
    // notice from telling them again.
    if (!FConnected && !FLostByRetry) return;
    FLostByRetry = false;
    FDisconnected = true;
    FConnected = false;
    // The transport already ended its record of this connection.
    FTransportConnected = false;
    Quietly([&] { FSentCommandDataStream->SetSize(0); });
    Quietly([&] { FReceivedCommandDataStream->SetSize(0); });
    // Called with the exchange lock held. The lock is recursive, so the handler may use the
    // session on this thread, while other threads wait until it returns.
    if (OnDisconnectRemoteDatasets) OnDisconnectRemoteDatasets(ServerShutdown);
}

// ---- Exchange -------------------------------------------------------------------------------

void TQVLClientSession::BeginCommand(TQVLCommunicationRequest Request) {
    // The header and the stream are shared by all exchanges of the session, so the caller must
    // already hold the exchange lock and keep it until the answer is read. The body is written
    // after this call, since the stream is emptied here.
    FSentCommandHeader.Request = Request;
    FSentCommandHeader.Reply = qvncplNULL;
    FSentCommandDataStream->Empty();
}

// A closed session drops the body that was prepared and returns false without reaching the
// transport. Callers turn the false into an error or a retry.
bool TQVLClientSession::SendCommand() {
    auto lock = LockExchange();
    if (FDisconnected.load()) {
        Quietly([&] { FSentCommandDataStream->SetSize(0); });
        return false;
    }
    return TQVLNetworkSession::SendCommand();
}

// The buffer is moved into FRetryCommand whether the send worked or raised, so the caller must not
// use its contents afterwards.
void TQVLClientSession::SendBuffer(std::vector<uint8_t>& Buffer) {
    // Kept for a retry that finds nothing to repeat in the transport (the send failed before
    // its packets went out).
    try {
        TransportSend(Buffer);
    } catch (...) {
        FRetryCommand = std::move(Buffer);
        throw;
    }
    FRetryCommand = std::move(Buffer);
}

// Reports a failed receive as false and through OnError with code 60042, and does not pass the
// exception on. The native code stays in FLastReceiveError, where SetConnected looks for 40041 to
// recognise an end made by the server.
bool TQVLClientSession::ReceiveCommand() {
    auto lock = LockExchange();
    if (FDisconnected.load()) return false;
    FCommandReceived = false;
    FLastReceiveError = 0;
    try {
        std::vector<uint8_t> buffer = TransportReceive();
        ReceiveData(std::move(buffer));
        return true;
    } catch (...) {
        const auto [native, text] = Describe(std::current_exception());
        FLastReceiveError = native;
        Quietly([&, native = native, text = text] {
            DoOnError(60042, native,
                      Format(msg::ClientReceiveCommandError,
                             {static_cast<int64_t>(SessionID()), text}));
        });
        return false;
    }
}

// Tries three sources in turn: the transport's own record of the last command, the buffer kept by
// SendBuffer and, if that is empty because no buffer was kept, a new SendCommand. The caller holds
// the exchange lock.
bool TQVLClientSession::ResendCommand() {
    if (FDisconnected.load()) return false;
    try {
        if (!TransportRepeat()) {
            if (FRetryCommand.empty()) return SendCommand();
            TransportSend(FRetryCommand);
        }
        return true;
    } catch (...) {
        const auto [native, text] = Describe(std::current_exception());
        Quietly([&, native = native, text = text] {
            DoOnError(60041, native,
                      Format(msg::CommandSendError,
                             {static_cast<int64_t>(FSentCommandHeader.Request),
                              static_cast<int64_t>(FSentCommandHeader.Reply),
                              static_cast<int64_t>(SessionID()), text}));
        });
        return false;
    }
}

void TQVLClientSession::GrowTimeOut(int32_t TQVLConnectParams::*Field) {
    // The transport's copy is the one in use (tuning rescales it); the session mirrors it.
    int32_t& live = FLink ? (*FLink).FConnectParams.*Field : FConnectParams.*Field;
    // The factor is 1 + FRetry / 4 and applies to the value already grown. A time-out of 1000
    // becomes 1250 after attempt 1, 1562 after attempt 2 (1562.5 cut off) and 2733 after attempt 3
    // (2733.5 cut off).
    const double grown = std::trunc(static_cast<double>(live) *
                                    (static_cast<double>(FRetry) / 4.0 + 1.0));
    // Tested as a double before the cast, which would be undefined out of range: 2000000000 grown
    // by 1.25 no longer fits. Neither copy has changed when this raises.
    if (grown > std::numeric_limits<int32_t>::max() || grown < std::numeric_limits<int32_t>::min())
        throw ERangeError();
    live = static_cast<int32_t>(grown);
    // Written back to the session too, so the longer time-out also goes into the link of the next
    // connection.
    FConnectParams.*Field = live;
}

namespace {

// Marks the sends of one exchange as followed by their answer, for the exchange's length.
struct TAnswerFollows {
    bool& Flag;
    bool Saved;
    TAnswerFollows(bool& aFlag, bool Value) : Flag(aFlag), Saved(aFlag) { Flag = Value; }
    // Puts back the earlier value and not simply false, so that one exchange may run inside
    // another.
    ~TAnswerFollows() { Flag = Saved; }
    // A copy would restore the flag a second time, possibly in the middle of a later exchange.
    TAnswerFollows(const TAnswerFollows&) = delete;
    TAnswerFollows& operator=(const TAnswerFollows&) = delete;
};

} // namespace

// Sends the prepared command and waits for its answer, making up to CommandRetryCount attempts. It
// returns true or raises, so callers need not test the result. When the attempts are used up, the
// session is disconnected and the lost-connection error raised; the server may or may not have
// carried out the command.
bool TQVLClientSession::SendCommandWithRetry(bool WantReply) {
    auto lock = LockExchange();
    const uint8_t request = FSentCommandHeader.Request;
    // At least one attempt is made, even with a count of 0 or less. With a count of 3 the command
    // goes out once through SendCommand and up to twice through ResendCommand.
    const int32_t attempts = std::max(FConnectParams.CommandRetryCount, 1);
    FRetry = 0;
    // A buffer left from an earlier command must go before the first send, or a retry could send
    // that old command again.
    FRetryCommand.clear();
    TAnswerFollows follows(FAnswerFollows, WantReply);
    for (;;) {
        ++FRetry;
        const bool sent = FRetry == 1 ? SendCommand() : ResendCommand();
        if (sent) {
            // Without a wanted reply, a send that worked ends the exchange.
            if (!WantReply || ReceiveCommand()) return true;
            // The command went out but no answer came, so the receiving time-outs grow; in the
            // other branch the sending one does. This happens after the last attempt as well.
            GrowTimeOut(&TQVLConnectParams::StartReceiveTimeOut);
            GrowTimeOut(&TQVLConnectParams::ReceiveTimeOut);
        } else {
            GrowTimeOut(&TQVLConnectParams::SendTimeOut);
        }
        if (FRetry >= attempts) break;
    }
    FRetryCommand.clear();
    const int32_t made = FRetry;
    // During a temporary connection FConnected is false. SetConnected(false) then returns early,
    // and WithTemporaryConnection ends the transport connection when the error passes through it.
    const bool wasConnected = FConnected;
    SetConnected(false);
    // A notice of the transport about this connection may be waiting for the exchange lock:
    // it still closes the datasets.
    FLostByRetry = wasConnected;
    throw EQVLException(ClientConnectionLostCode, msg::ClientConnectionLost,
                        {static_cast<int64_t>(request), static_cast<int64_t>(made)});
}

// Returns on the expected reply and otherwise raises the failure the server described, with its
// native code and text.
void TQVLClientSession::CheckCommandReply(uint8_t ExpectedReply) {
    auto lock = LockExchange();
    const uint8_t reply = FReceivedCommandHeader.Reply;
    if (reply == ExpectedReply) return;
    int32_t native = 60000;
    std::string text(msg::ClientUnknownError);
    TQVLMemoryStream& stream = *FReceivedCommandDataStream;
    // A received stream of 8 bytes or less is not read as a failure description; the error then
    // keeps code 60000 and the general text set above.
    if (stream.GetSize() > 8) {
        stream.SetPosition(0);
        const TQVLFailureReply failure = ReadFailureReply(stream);
        native = failure.NativeError;
        text = WideToUtf8(failure.Message);
        stream.Empty();
    }
    throw EQVLException(native, msg::ClientRemoteCommandFailed,
                        {static_cast<int64_t>(reply), text});
}

// One attempt, with a separate code for a failed send and a failed receive. Unlike
// SendCommandWithRetry it leaves the session connected when it raises, and it does not test the
// reply code; that is left to the caller.
void TQVLClientSession::SendCommandDirect(int32_t SendCode, int32_t ReceiveCode) {
    auto lock = LockExchange();
    TAnswerFollows follows(FAnswerFollows, true);
    if (!SendCommand()) throw EQVLException(SendCode, msg::ClientCommandNotSent);
    if (!ReceiveCommand()) throw EQVLException(ReceiveCode, msg::ClientCommandNotAnswered);
}

bool SendCommandWithRetry(TQVLClientSession& Session, bool WantReply) {
    return Session.SendCommandWithRetry(WantReply);
}

void CheckCommandReply(TQVLClientSession& Session, uint8_t ExpectedReply) {
    Session.CheckCommandReply(ExpectedReply);
}

// ---- Messages and errors --------------------------------------------------------------------

void TQVLClientSession::SendMessage(const uint8_t* Buffer, int32_t BufferSize) {
    // A size of 0 or less sends an empty message and the pointer is not read. Messages do not take
    // the exchange lock, so they can go out while another thread waits for an answer.
    std::vector<uint8_t> buffer;
    if (BufferSize > 0) buffer.assign(Buffer, Buffer + BufferSize);
    TransportSendMessage(buffer);
}

// The returned function holds the owner box and not the session, so it may outlive the session;
// calling it then raises 40021. While it sends, its shared lock holds up the session's destructor.
std::function<void(const uint8_t*, int64_t)> TQVLClientSession::MessageSender() {
    return [box = FBox](const uint8_t* Buffer, int64_t Size) {
        if (Size < 0 || Size > std::numeric_limits<int32_t>::max()) throw ERangeError();
        std::shared_lock<std::shared_mutex> lock(box->Lock);
        if (box->Owner == nullptr)
            throw EQVLException(40021, msg::SessionNotConnected, {std::string("client")});
        box->Owner->SendMessage(Buffer, static_cast<int32_t>(Size));
    };
}

void TQVLClientSession::ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize) {
    if (Buffer == nullptr || BufferSize <= 0) return;
    // A first byte of 32 selects the command handler, which gets the rest: a message of 10 bytes
    // arrives there as 9. Such a message does not fall through to OnReceiveMessage, even when no
    // command handler is set.
    if (Buffer[0] == 32) {
        if (OnReceiveCommandMessage) OnReceiveCommandMessage(Buffer + 1, BufferSize - 1);
        return;
    }
    // Without a handler the message is dropped; its buffer is the transport's and goes with it.
    if (OnReceiveMessage) OnReceiveMessage(Buffer, BufferSize);
}

// Calls the handler directly, so what the handler raises comes out of here. SetConnected,
// ReceiveCommand and ResendCommand wrap their reports in Quietly for that reason, to keep the
// failure they are handling.
void TQVLClientSession::DoOnError(int32_t ErrorCode, int32_t NativeError,
                                  const std::string& Text) {
    if (OnError) OnError(ErrorCode, NativeError, Text);
}

// ---- Operations: helpers --------------------------------------------------------------------

void TQVLClientSession::Run(TQVLCommunicationRequest Request,
                            const std::function<void(TQVLMemoryStream&)>& Body,
                            const std::function<void(TQVLMemoryStream&)>& Read) {
    // The common form of an operation. The lock spans everything from the header to the end of the
    // answer, because both streams are shared. Body and Read may be empty; Read runs after the
    // reply was found to be a success, so it can expect the answer's own format.
    auto lock = LockExchange();
    BeginCommand(Request);
    if (Body) Body(*FSentCommandDataStream);
    SendCommandWithRetry(true);
    CheckCommandReply(qvncplOperationSucceed);
    if (Read) Read(*FReceivedCommandDataStream);
    FReceivedCommandDataStream->Empty();
}

// Counts every reply other than yes as no, so a failure answer of the server gives false and is
// not raised. A lost connection still raises.
bool TQVLClientSession::AskYes(TQVLCommunicationRequest Request,
                               const std::function<void(TQVLMemoryStream&)>& Body) {
    auto lock = LockExchange();
    BeginCommand(Request);
    if (Body) Body(*FSentCommandDataStream);
    SendCommandWithRetry(true);
    const bool yes = ReplyIs(qvncplYes);
    FReceivedCommandDataStream->Empty();
    return yes;
}

template <typename TStep> auto TQVLClientSession::WithTemporaryConnection(TStep&& Step) {
    // Runs Step over the session's connection if it is open, or else over a transport connection
    // made for this one step. No connect-database request is sent in the second case, so the
    // question can be asked about a database that is not open. The lock is held until the
    // connection has been taken down again.
    auto lock = LockExchange();
    const bool wasConnected = FConnected;
    if (!wasConnected) {
        TransportConnect(false);
        FTransportConnected = true;
    }
    // SendCommand and ReceiveCommand refuse to work while this is set, as it is on a closed
    // session.
    FDisconnected = false;
    // Made after the connect, so a failed TransportConnect has nothing to undo, while a Step that
    // raises still gets its temporary connection closed.
    struct TRestore {
        TQVLClientSession& S;
        bool WasConnected;
        ~TRestore() {
            if (!WasConnected && S.FTransportConnected) {
                S.FTransportConnected = false;
                Quietly([&] { S.TransportDisconnect(); });
            }
            // A command that lost the connection of a connected session disconnected it.
            S.FDisconnected = !S.FConnected;
        }
    } restore{*this, wasConnected};
    return Step();
}

// ---- Operations -----------------------------------------------------------------------------

bool TQVLClientSession::GetDatabaseExists() {
    // A failure of any kind gives false, so false can also mean that the server was not reached.
    try {
        return WithTemporaryConnection([&] {
            return AskYes(qvncqIsDatabaseExists, [&](TQVLMemoryStream& S) {
                WriteDatabaseNameRequest(S, qvncqIsDatabaseExists, FDatabaseName);
            });
        });
    } catch (...) {
        return false;
    }
}

// Unlike GetDatabaseExists this raises when the server cannot be asked: 11573 if the request was
// not sent, 11574 if no answer came. A reply other than yes gives false.
bool TQVLClientSession::IsDatabaseEncrypted() {
    return WithTemporaryConnection([&] {
        BeginCommand(qvncqIsDatabaseEncrypted);
        WriteDatabaseNameRequest(*FSentCommandDataStream, qvncqIsDatabaseEncrypted, FDatabaseName);
        SendCommandDirect(11573, 11574);
        const bool yes = ReplyIs(qvncplYes);
        FReceivedCommandDataStream->Empty();
        return yes;
    });
}

bool TQVLClientSession::IsDatabaseEncryptedByPassword() {
    return WithTemporaryConnection([&] {
        BeginCommand(qvncqIsDatabaseEncryptedByPassword);
        WriteDatabaseNameRequest(*FSentCommandDataStream, qvncqIsDatabaseEncryptedByPassword,
                                 FDatabaseName);
        SendCommandDirect(11575, 11576);
        const bool yes = ReplyIs(qvncplYes);
        FReceivedCommandDataStream->Empty();
        return yes;
    });
}

bool TQVLClientSession::IsCryptoParamsValid() {
    return WithTemporaryConnection([&] {
        BeginCommand(qvncqIsCryptoParamsValid);
        TQVLCryptoParamsValidRequest request;
        request.DatabaseName = FDatabaseName;
        request.CryptoParams = FCryptoParams;
        // The request holds its own copy of the crypto parameters; it is cleared when the step
        // ends, also when the exchange raises.
        struct TWipe {
            TQVLCryptoInfo& C;
            ~TWipe() { WipeCryptoInfo(C); }
        } wipe{request.CryptoParams};
        WriteCryptoParamsValidRequest(*FSentCommandDataStream, request);
        SendCommandDirect(11577, 11578);
        const bool yes = ReplyIs(qvncplYes);
        FReceivedCommandDataStream->Empty();
        return yes;
    });
}

void TQVLClientSession::GetTablesList(TQVLWideStringList& List) {
    // Emptied before the request, so a failed call does not leave the names of an earlier one in
    // the list.
    List.Clear();
    Run(qvncqGetTablesList, {}, [&](TQVLMemoryStream& S) { ReadTablesListReply(S, List); });
}

TQVLTableInfoArray TQVLClientSession::GetTablesInfo(bool SortByTableName) {
    TQVLTableInfoArray info;
    Run(
        qvncqGetTablesInfo,
        [&](TQVLMemoryStream& S) { WriteTablesInfoRequest(S, SortByTableName); },
        [&](TQVLMemoryStream& S) { info = ReadTablesInfoReply(S); });
    return info;
}

TQVLTableState TQVLClientSession::GetTableState(const WideString& TableName) {
    TQVLTableState state{};
    Run(
        qvncqGetTableState,
        [&](TQVLMemoryStream& S) { WriteTableNameRequest(S, qvncqGetTableState, TableName); },
        [&](TQVLMemoryStream& S) { state = ReadTableStateReply(S); });
    return state;
}

// A failure answer also gives false here, as AskYes does not raise it.
bool TQVLClientSession::TableExists(const WideString& TableName) {
    return AskYes(qvncqIsTableExists, [&](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqIsTableExists, TableName);
    });
}

WideString TQVLClientSession::ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                                  bool ExportIndexes, bool AddDropIndexCommand,
                                                  bool ExportData, bool ExportBLOBFields,
                                                  bool UseBracketsForNames,
                                                  bool ExportForeignKeys,
                                                  bool ExportStoredFunctions, bool ExportViews) {
    auto lock = LockExchange();
    BeginCommand(qvncqExportDatabaseToSQL);
    TQVLExportDatabaseRequest r;
    r.ExportStructure = ExportStructure;
    r.AddDropTableCommand = AddDropTableCommand;
    r.ExportIndexes = ExportIndexes;
    r.AddDropIndexCommand = AddDropIndexCommand;
    r.ExportData = ExportData;
    r.ExportBLOBFields = ExportBLOBFields;
    r.UseBracketsForNames = UseBracketsForNames;
    r.ExportForeignKeys = ExportForeignKeys;
    r.ExportStoredFunctions = ExportStoredFunctions;
    r.ExportViews = ExportViews;
    WriteExportDatabaseRequest(*FSentCommandDataStream, r);
    // Uses the direct pattern, so a missing answer raises 12150 without a second request and
    // without closing the session.
    SendCommandDirect(12149, 12150);
    CheckCommandReply(qvncplOperationSucceed);
    WideString script = ReadTextReply(*FReceivedCommandDataStream, qvncqExportDatabaseToSQL);
    FReceivedCommandDataStream->Empty();
    return script;
}

void TQVLClientSession::FlushFileBuffers() { Run(qvncqFlushFileBuffers, {}); }

double TQVLClientSession::GetFormatVersion() {
    auto lock = LockExchange();
    // A closed session answers 23.0 without a request, and the same value is returned when the
    // server's reply is not a success. A lost connection raises.
    if (!FConnected) return 23.0;
    BeginCommand(qvncqGetFormatVersion);
    SendCommandWithRetry(true);
    double value = 23.0;
    if (ReplyIs(qvncplOperationSucceed)) value = ReadFormatVersionReply(*FReceivedCommandDataStream);
    FReceivedCommandDataStream->Empty();
    return value;
}

int32_t TQVLClientSession::GetTotalPageCount() {
    auto lock = LockExchange();
    // 0 stands for a closed session and for a reply other than success, so it does not prove that
    // the count is 0. GetFreePageCount follows the same rule.
    if (!FConnected) return 0;
    BeginCommand(qvncqGetTotalPageCount);
    SendCommandWithRetry(true);
    int32_t value = 0;
    if (ReplyIs(qvncplOperationSucceed))
        value = ReadTotalPageCountReply(*FReceivedCommandDataStream);
    FReceivedCommandDataStream->Empty();
    return value;
}

int32_t TQVLClientSession::GetFreePageCount() {
    auto lock = LockExchange();
    if (!FConnected) return 0;
    BeginCommand(qvncqGetFreePageCount);
    SendCommandWithRetry(true);
    int32_t value = 0;
    if (ReplyIs(qvncplOperationSucceed))
        value = ReadFreePageCountReply(*FReceivedCommandDataStream);
    FReceivedCommandDataStream->Empty();
    return value;
}

bool TQVLClientSession::GetInTransaction() { return AskYes(qvncqIsInTransaction, {}); }
void TQVLClientSession::StartTransaction() { Run(qvncqStartTransaction, {}); }
// If Run raises the lost-connection error, it is unknown whether the server committed.
void TQVLClientSession::Commit(bool FlushFileBuffers) {
    Run(qvncqCommit, [&](TQVLMemoryStream& S) { WriteCommitRequest(S, FlushFileBuffers); });
}
void TQVLClientSession::Rollback() { Run(qvncqRollback, {}); }
void TQVLClientSession::ClearCache() { Run(qvncqClearCache, {}); }

WideString TQVLClientSession::GetTableComment(const WideString& TableName) {
    WideString comment;
    Run(
        qvncqGetTableComment,
        [&](TQVLMemoryStream& S) { WriteTableNameRequest(S, qvncqGetTableComment, TableName); },
        [&](TQVLMemoryStream& S) { comment = ReadTableCommentReply(S); });
    return comment;
}

void TQVLClientSession::SetTableComment(const WideString& TableName, const WideString& Comment) {
    Run(qvncqSetTableComment, [&](TQVLMemoryStream& S) {
        // The order of the pair is part of the request: the table name first, then the comment.
        WriteNamePairRequest(S, qvncqSetTableComment, {TableName, Comment});
    });
}

void TQVLClientSession::CreateStoredFunction(const WideString& SQLScript) {
    Run(qvncqCreateStoredFunction, [&](TQVLMemoryStream& S) {
        WriteTextRequest(S, qvncqCreateStoredFunction, SQLScript);
    });
}

void TQVLClientSession::DropStoredFunction(const WideString& FunctionName) {
    Run(qvncqDropStoredFunction, [&](TQVLMemoryStream& S) {
        WriteTextRequest(S, qvncqDropStoredFunction, FunctionName);
    });
}

void TQVLClientSession::AlterStoredFunction(const WideString& FunctionName,
                                            const WideString& NewSQLScript) {
    Run(qvncqAlterStoredFunction, [&](TQVLMemoryStream& S) {
        WriteNamePairRequest(S, qvncqAlterStoredFunction, {FunctionName, NewSQLScript});
    });
}

void TQVLClientSession::AlterStoredFunctionRename(const WideString& FunctionName,
                                                  const WideString& NewFunctionName) {
    Run(qvncqAlterStoredFunctionRename, [&](TQVLMemoryStream& S) {
        // The present name comes first and the new one second; exchanged, they would ask for the
        // opposite renaming.
        WriteNamePairRequest(S, qvncqAlterStoredFunctionRename, {FunctionName, NewFunctionName});
    });
}

WideString TQVLClientSession::FindStoredFunction(const WideString& FunctionName) {
    WideString script;
    Run(
        qvncqFindStoredFunction,
        [&](TQVLMemoryStream& S) { WriteTextRequest(S, qvncqFindStoredFunction, FunctionName); },
        [&](TQVLMemoryStream& S) { script = ReadTextReply(S, qvncqFindStoredFunction); });
    return script;
}

void TQVLClientSession::GetStoredFunctions(TQVLWideStringList* FunctionNames,
                                           TQVLWideStringList* FunctionSQLScripts,
                                           bool SortNamesByAlphabet) {
    // The list of names is required and is tested before anything is sent.
    if (FunctionNames == nullptr) throw EQVLException(12274, msg::NilPointerOccured);
    TQVLGetStoredFunctionsRequest request;
    // A null script list means names only; the server is told, and the same pointer goes to the
    // reader, so that both sides agree on whether scripts are in the answer.
    request.WithSQLScripts = FunctionSQLScripts != nullptr;
    request.SortNamesByAlphabet = SortNamesByAlphabet;
    Run(
        qvncqGetStoredFunctions,
        [&](TQVLMemoryStream& S) { WriteGetStoredFunctionsRequest(S, request); },
        [&](TQVLMemoryStream& S) {
            ReadStoredFunctionsReply(S, *FunctionNames, FunctionSQLScripts);
        });
}

void TQVLClientSession::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                           TQVLWideStringList& FunctionSQLScripts,
                                           bool SortNamesByAlphabet) {
    GetStoredFunctions(&FunctionNames, &FunctionSQLScripts, SortNamesByAlphabet);
}

void TQVLClientSession::GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                           std::vector<WideString>& FunctionSQLScripts,
                                           bool SortNamesByAlphabet) {
    TQVLWideStringList names, scripts;
    // Read into local lists first, so a failed request leaves the caller's vectors as they were.
    GetStoredFunctions(&names, &scripts, SortNamesByAlphabet);
    FunctionNames.clear();
    FunctionSQLScripts.clear();
    for (int32_t i = 0; i < names.Count(); ++i) FunctionNames.push_back(names.GetStrings(i));
    for (int32_t i = 0; i < scripts.Count(); ++i)
        FunctionSQLScripts.push_back(scripts.GetStrings(i));
}

void TQVLClientSession::ExportStoredFunctionsToSQL(WideString& SQL) {
    Run(
        qvncqExportStoredFunctionsToSQL,
        [&](TQVLMemoryStream& S) { WriteTextRequest(S, qvncqExportStoredFunctionsToSQL, SQL); },
        [&](TQVLMemoryStream& S) {
            SQL.clear();
            SQL = ReadTextReply(S, qvncqExportStoredFunctionsToSQL);
        });
}

void TQVLClientSession::CreateView(const WideString& ViewName, const WideString& SelectStatement,
                                   const TQVLWideStringList* Columns, bool bWithCheckOption,
                                   const WideString& Comment) {
    TQVLCreateViewRequest request;
    request.ViewName = ViewName;
    request.SelectStatement = SelectStatement;
    // Sent apart from the names, so that a null list and an empty one remain different on the
    // server.
    request.HasColumns = Columns != nullptr;
    if (Columns != nullptr)
        for (int32_t i = 0; i < Columns->Count(); ++i)
            request.Columns.push_back(Columns->GetStrings(i));
    request.WithCheckOption = bWithCheckOption;
    request.Comment = Comment;
    Run(qvncqCreateView, [&](TQVLMemoryStream& S) { WriteCreateViewRequest(S, request); });
}

void TQVLClientSession::DropView(const WideString& ViewName, bool bCascade) {
    Run(qvncqDropView,
        [&](TQVLMemoryStream& S) { WriteDropViewRequest(S, {ViewName, bCascade}); });
}

// Returns null whatever the name is, without asking the server, so null does not mean that the
// view is missing there.
std::unique_ptr<TQVLViewDef> TQVLClientSession::FindView(const WideString&) { return nullptr; }
bool TQVLClientSession::IsQuorvanelDatabaseFile() { return false; }
void TQVLClientSession::MakeExeDatabase(const AnsiString&, const AnsiString&) {
    NotSupported(11288);
}
void TQVLClientSession::RemoveDatabaseFromExe() { NotSupported(11298); }
void TQVLClientSession::CreateStoredFunction(TQVLStoredFunction*, const WideString&) {
    NotSupported(12254);
}
void TQVLClientSession::ParseStoredFunction(TQVLLexer*, TToken&, TQVLStoredFunction*&,
                                            WideString& SQLScript) {
    // Emptied before the refusal is raised, so the caller does not go on with an old script.
    SQLScript.clear();
    NotSupported(12255);
}
bool TQVLClientSession::ExecuteStoredFunction(const WideString&, TQVLVariant&, TQVLSQLParams*) {
    NotSupported(12256);
}
TQVLStoredFunction* TQVLClientSession::ParseStoredFunctionParams(TQVLLexer*, TQVLStoredFunction*,
                                                                 TToken&, TQVLExpressions*&) {
    NotSupported(12257);
}

std::unique_ptr<TQVLCursor> TQVLClientSession::CreateCursor(const WideString& TableName, bool) {
    TQVLClientCursorFactory factory;
    {
        std::lock_guard<std::mutex> lock(CursorFactoryLock());
        // Copied under the lock and called after its release, so the factory may take its time or
        // install another factory without a deadlock.
        factory = CursorFactory();
    }
    if (!factory) throw EQVLException(50461, msg::RemoteSessionsUnavailable);
    return factory(*this, TableName);
}

TQVLClientCursorFactory SetClientCursorFactory(TQVLClientCursorFactory Factory) {
    std::lock_guard<std::mutex> lock(CursorFactoryLock());
    // After the swap the parameter holds the earlier factory, which is returned so that the caller
    // can put it back. Passing an empty function removes the factory, and CreateCursor raises
    // 50461 from then on.
    std::swap(CursorFactory(), Factory);
    return Factory;
}

} // namespace qvl
