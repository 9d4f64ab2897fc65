// What the transport calls on a session of either end: the complete buffers it collected, the
// errors of its threads, and the session's id and connection parameters. The server's network
// session implements it; tests install an echo session.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "storage/session/connect_params.h"

namespace qvl {

struct TQVLSrvrSession;

class TQVLTransportSession {
public:
    virtual ~TQVLTransportSession() = default;

    // The server's record of this session, handed over when the record is made.
    virtual void SetServerSession(TQVLSrvrSession* Record) { FServerSession = Record; }
    TQVLSrvrSession* ServerSession() const noexcept { return FServerSession; }
    // A complete command (server) or answer (client); the session takes the buffer.
    virtual void ReceiveData(std::vector<uint8_t> Buffer) = 0;
    // A complete message of the peer; the session takes the buffer.
    virtual void ReceiveMessage(std::vector<uint8_t> Buffer) = 0;
    // The transport could not run a command it received (its envelope did not decode): the
    // server session answers with a failure reply; NativeError says why.
    virtual void CommandFailed(int32_t /*NativeError*/) {}
    // The transport refused a command before it was whole (it is larger than the server
    // accepts): the server session answers with a failure reply of that code and text.
    virtual void CommandRefused(int32_t NativeError, const std::string& /*Message*/) {
        CommandFailed(NativeError);
    }
    // The transport ends the session (its client left, gave up or the server stops): work
    // still running for it may stop. Called on any thread, possibly more than once.
    virtual void Ending() noexcept {}
    // An error of a transport thread working for this session.
    virtual void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) = 0;

    int32_t SessionID() const noexcept { return FSessionID.load(std::memory_order_acquire); }
    void SetSessionID(int32_t ID) noexcept { FSessionID.store(ID, std::memory_order_release); }

    // The connection parameters; the thread that owns the session's current step changes them
    // (the connect thread before the session is connected), others read copies.
    TQVLConnectParams FConnectParams;

private:
    std::atomic<int32_t> FSessionID{0};
    TQVLSrvrSession* FServerSession = nullptr;
};

} // namespace qvl
