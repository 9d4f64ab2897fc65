// The server's session of one connected client. It carries the command frame of the network
// session, forwards messages in both directions between its client and the server component,
// reports its errors through the server, and describes its client (GetClientInfo).
//
// Every call into the transport or the server goes through the transport's lifetime token: a
// session that outlives a stopped server (a thread still running when the transport was
// freed) touches neither.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/network_session.h"
#include "net/server_side/server_connection_manager.h"
#include "server/server.h"

namespace qvl {

class TQVLServerSession : public TQVLNetworkSession {
public:
    TQVLServerSession(TQVLServer& Server, TQVLServerConnectionManager& Manager);
    ~TQVLServerSession() override;

    using TQVLNetworkSession::ReceiveData;
    using TQVLNetworkSession::ReceiveMessage;
    using TQVLNetworkSession::SendMessage;

    TQVLServer& Server() const noexcept { return FServer; }

    // The client as the events see it; a session missing from the session table gives an empty
    // host and application and port -1.
    TQVLClientInfo GetClientInfo();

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

private:
    // Runs Call while the transport lives; False when it is gone.
    template <class TCall> bool WhileAlive(TCall&& Call);

    TQVLServer& FServer;
    TQVLServerConnectionManager& FManager;
    TQVLManagerLifeRef FLife;
};

} // namespace qvl
