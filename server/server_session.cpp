/*
 * Links one connected client with the server component in both directions. A call into the
 * transport or the server first enters the manager's lifetime token through WhileAlive and leaves
 * it when the call ends. When the token refuses entry, SendBuffer and SendMessage throw 50721,
 * while incoming messages and error reports are dropped and GetClientInfo fills in just the names
 * and the session id.
 */
#include "server/server_session.h"

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

TQVLServerSession::TQVLServerSession(TQVLServer& Server, TQVLServerConnectionManager& Manager)
    : FServer(Server), FManager(Manager), FLife(Manager.Life()) {}

TQVLServerSession::~TQVLServerSession() {
    DetachOnDestroy();
}

// Leave sits in a destructor so that a Call that throws still gives the token back. False means
// Call did not run.
template <class TCall> bool TQVLServerSession::WhileAlive(TCall&& Call) {
    if (!FLife->Enter()) return false;
    struct TLeave {
        TQVLManagerLife& L;
        ~TLeave() { L.Leave(); }
    } leave{*FLife};
    Call();
    return true;
}

TQVLClientInfo TQVLServerSession::GetClientInfo() {
    TQVLClientInfo info;
    WhileAlive([&] {
        FManager.GetClientInfo(this, info.Protocol, info.Host, info.Port, info.Application);
    });
    info.DatabaseName = FDatabaseName;
    info.DatabaseFileName = FDatabaseFileName;
    info.SessionID = SessionID();
    return info;
}

void TQVLServerSession::SendBuffer(std::vector<uint8_t>& Buffer) {
    if (!WhileAlive([&] { FManager.SendBuffer(*this, Buffer, pccAnswer); }))
        throw EQVLException(50721, msg::ClientNotConnectedToServer);
}

void TQVLServerSession::SendMessage(const uint8_t* Buffer, int32_t BufferSize) {
    const std::vector<uint8_t> message(Buffer, Buffer + (BufferSize > 0 ? BufferSize : 0));
    if (!WhileAlive([&] { FManager.SendMessage(*this, message); }))
        throw EQVLException(50721, msg::ClientNotConnectedToServer);
}

void TQVLServerSession::ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize) {
    WhileAlive([&] { FServer.ReceiveMessage(*this, Buffer, BufferSize); });
}

// The kind byte goes in front of the command, so 3 command bytes leave as a message of 4.
void TQVLServerSession::SendServerCommand(const uint8_t* Buffer, int32_t BufferSize) {
    std::vector<uint8_t> message;
    message.reserve(static_cast<size_t>(BufferSize > 0 ? BufferSize : 0) + 1);
    message.push_back(qvmkServerCommand);
    if (BufferSize > 0) message.insert(message.end(), Buffer, Buffer + BufferSize);
    SendMessage(message.data(), static_cast<int32_t>(message.size()));
}

void TQVLServerSession::DoOnError(int32_t ErrorCode, int32_t NativeError,
                                  const std::string& Text) {
    WhileAlive([&] { FServer.DoOnError(ErrorCode, NativeError, Text); });
}

} // namespace qvl
