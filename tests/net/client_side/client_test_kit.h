// Client sessions and connection parameters for the client transport's tests, and a
// packet-level server made of the test peer.
#pragma once

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "net/client_side/client_connection_manager.h"
#include "net/server_side/server_test_kit.h"

namespace qvl::test {

// Gives the transport tests a client session that records what reaches it, loopback parameters,
// repeatable test data and a server played packet by packet. The manager's callbacks fill the
// session's lists under Lock, and tests query them through the locked methods. On the server side
// the connect request must be taken first, because its ids go into every later header, and
// ClientPort must be set before anything is sent.
class TClientSession : public TQVLClientTransportSession {
public:
    void ReceiveMessage(std::vector<uint8_t> Buffer) override {
        std::lock_guard<std::mutex> lock(Lock);
        Messages.push_back(std::move(Buffer));
    }
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override {
        std::lock_guard<std::mutex> lock(Lock);
        Errors.push_back({ErrorCode, NativeError, Text});
    }
    // Takes no lock, so the flag is atomic.
    void OnDisconnect() override { Disconnected = true; }
    size_t MessageCount() {
        std::lock_guard<std::mutex> lock(Lock);
        return Messages.size();
    }
    bool HasError(int32_t Native) {
        std::lock_guard<std::mutex> lock(Lock);
        for (const auto& e : Errors)
            if (e.NativeError == Native) return true;
        return false;
    }
    std::mutex Lock;
    std::vector<std::vector<uint8_t>> Messages;
    std::vector<TReport> Errors;
    std::atomic<bool> Disconnected{false};
};

inline std::shared_ptr<TClientSession> MakeClient(int32_t ServerPort, int32_t ServerID,
                                                  uint8_t Protocol = qvlUDP) {
    auto s = std::make_shared<TClientSession>();
    auto& p = s->FConnectParams;
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = ServerPort;
    p.LocalHost = "127.0.0.1";
    // Port 0 lets the system pick a free port; ConnectClient later reads the bound one from this
    // field.
    p.LocalPort = 0;
    p.ServerID = ServerID;
    p.Protocol = Protocol;
    p.PacketSize = Protocol == qvlUDP ? 1464 : 8192;
    // Retries come on top of the first request: 2 retries 300 ms apart make three requests, so an
    // unanswered connect fails after about 900 ms.
    p.ConnectRetryCount = 2;
    p.ConnectDelay = 300;
    p.StartReceiveTimeOut = 5000;
    p.ReceiveTimeOut = 10000;
    p.ReceiveSleep = 0;
    p.MinSendTimeOut = 1000;
    p.SendTimeOut = 5000;
    p.WaitForSendSleep = 1;
    p.ResendDelay = 100;
    p.RequestDelay = 50;
    p.DisconnectRetryCount = 1;
    p.DisconnectDelay = 200;
    p.WaitForTimeOut = 2000;
    p.MaxThreadCount = 16;
    p.TestPacketCount = 8;
    return s;
}

// The same Size and Seed give the same bytes, so a test can rebuild the expected answer instead of
// keeping it.
inline Block Pattern(size_t Size, uint32_t Seed = 1) {
    Block b(Size);
    uint32_t x = Seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so bits 16 to 23 are used. Seed 0
        // starts x at 1, the first step makes it 1103527590, and the first byte is 198.
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// A packet-level server on a test peer: it answers one client's connect and sends whatever
// packets a test makes.
struct TFakeServer {
    TQVLTestPeer Peer = TQVLTestPeer::UDP();
    int32_t ID = 7777;
    int32_t ClientPort = 0;
    int32_t ClientID = 0;
    int32_t ConnectionID = 0;
    int32_t SessionID = 0;

    TQVLPacketHeader Header(int32_t RequestID, int8_t Code, int32_t PacketNo = 0) const {
        return MakeHeader(ServerPacketSignature, ClientID, ID, ConnectionID, SessionID, RequestID,
                          Code, PacketNo);
    }
    void Send(const TQVLPacketHeader& H, const Block& Payload = {}, bool RightCrc = true) {
        Peer.Send(TQVLTestPeer::MakePacket(H, Payload, RightCrc), ClientPort);
    }
    // Takes the connect request and learns the client's addresses from it.
    bool TakeConnect(Block& Request, int Deadline = 5000) {
        // On a time-out the ids keep their old values.
        if (!ReceiveCode(Peer, pccConnect + pccLastPacket, Request, Deadline)) return false;
        TQVLPacketHeader h;
        ReadHeader(Request, h);
        ClientID = h.SourceID;
        ConnectionID = h.ConnectionID;
        SessionID = h.SessionID;
        return true;
    }
    // Answers the connect with Payload (the short form by default); the client's port comes
    // from the session's bound port.
    void Answer(const Block& Payload, int32_t ServerSessionID = 0) {
        Send(Header(0, pccConnectAnswer + pccLastPacket), Payload);
        // Switched only after sending: the answer itself must still carry the session id from the
        // client's request. Zero keeps that id.
        if (ServerSessionID != 0) SessionID = ServerSessionID;
    }
    static Block ShortAnswer(int32_t PacketSize, int32_t ServerSessionID) {
        Block b(12, 0);
        std::memcpy(b.data(), &PacketSize, 4);
        // Bytes 4 to 7 stay zero between the packet size and the session id.
        std::memcpy(b.data() + 8, &ServerSessionID, 4);
        return b;
    }
    // Connects Session to this server through Manager (short-form answer, session id 55).
    void ConnectClient(TQVLClientConnectionManager& Manager,
                       const std::shared_ptr<TClientSession>& Session) {
        // Connect blocks until it is answered, so it needs a thread of its own. If the throw below
        // is reached, the future's destructor still waits for Connect to end, which keeps the
        // captured references valid.
        auto done = std::async(std::launch::async, [&] { Manager.Connect(Session, false, false); });
        Block request;
        if (!TakeConnect(request)) throw std::runtime_error("no connect request");
        ClientPort = Session->FConnectParams.LocalPort;
        Answer(ShortAnswer(Session->FConnectParams.PacketSize, 55), 55);
        // Rethrows whatever Connect threw.
        done.get();
    }
};

} // namespace qvl::test
