// A server component for the tests: its configuration and data folder in a folder of the test's
// own, listening on the loopback, and optionally a transport without sockets whose packets the
// test feeds and whose sent packets it sees.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/packet/packet_format.h"
#include "net/server_side/connect_handshake.h"
#include "net/socket/transport_clock.h"
#include "net/test_peer.h"
#include "server/component/server.h"
#include "server/session/server_session.h"
#include "tests/core/temp_dir.h"

namespace qvl::testkit {

template <class TDone> bool Eventually(TDone Done, int Milliseconds = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Done();
}

struct TServerKit {
    static constexpr int32_t ServerID = 515151;
    static constexpr int32_t ClientID = 7000;

    // Sockets on free loopback ports; with Fed, no sockets: the test feeds the packets.
    explicit TServerKit(bool Fed = false) {
        Server.ConfigFileName = Dir.File("server.ini");
        Server.UseConfigFile = false;
        Server.DataFolder = Dir.File("data");
        Server.DatabaseFileNames = {"DBDemos.qvd"};
        auto& params = Server.ConnectionParams();
        params.LocalHost = "127.0.0.1";
        params.SetLocalPortTCP(0);
        params.SetLocalPortUDP(0);
        params.ServerID = ServerID;
        params.NetworkSettings().PingClients = false;
        if (Fed) {
            Server.TransportOptions.Clock = &Clock;
            Server.TransportOptions.OpenEndpoints = false;
            Server.TransportOptions.StartListener = false;
            Server.TransportOptions.MaintenanceThreads = false;
            Server.TransportOptions.OnSend = [this](const test::Block& Packet, const std::string&,
                                                   int32_t) {
                TQVLPacketHeader h;
                if (!ReadPacketHeader(Packet.data(), Packet.size(), h)) return;
                std::lock_guard<std::mutex> lock(SentLock);
                Sent.push_back({h, Packet});
            };
        }
    }

    // Queues a packet from 127.0.0.1:Port and dispatches until the queue is empty.
    void Feed(const test::Block& Packet, int32_t Port = 40000) {
        TQVLServerConnectionManager* m = Server.ConnectionManager();
        m->QueuePacket(Packet, nullptr, "127.0.0.1", Port);
        for (int i = 0; i < 1000 && m->QueuedPacketCount() > 0; ++i) {
            m->DispatchPackets(8);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m->DispatchPackets(8);
    }
    test::Block Packet(int32_t Session, int32_t RequestID, int8_t Code,
                       const test::Block& Payload = {}) const {
        return test::TQVLTestPeer::MakePacket(test::MakeHeader(ClientPacketSignature, ServerID, ClientID,
                                                         5, Session, RequestID, Code, 0),
                                              Payload);
    }
    // Connects one client over the fed transport; its client info (SessionID 0 on failure).
    TQVLClientInfo Connect(int32_t Port = 40000) {
        TQVLConnectRequest r;
        r.PacketSize = 1400;
        r.Protocol = qvlUDP;
        r.Application = "tester";
        const size_t before = Server.ConnectionManager()->GetSessionCount();
        const size_t answers = ConnectAnswerCount();
        Feed(Packet(1, 0, pccConnect + pccLastPacket, BuildConnectRequest(r)), Port);
        Eventually([&] {
            return static_cast<size_t>(Server.ConnectionManager()->GetSessionCount()) > before;
        });
        // The connect command ends by sending its answer, after it wrote the session's connect
        // parameters: waiting for the answer orders those writes before the test's reads.
        Eventually([&] { return ConnectAnswerCount() > answers; });
        TQVLClientInfoArray clients;
        Server.GetClients(clients);
        return clients.empty() ? TQVLClientInfo{} : clients.back();
    }
    size_t ConnectAnswerCount() {
        return SentWithCode(pccConnectAnswer).size() +
               SentWithCode(pccConnectAnswer + pccLastPacket).size();
    }
    struct TSent {
        TQVLPacketHeader Header;
        test::Block Packet;
    };
    std::vector<TSent> SentWithCode(int8_t Code) {
        std::lock_guard<std::mutex> lock(SentLock);
        std::vector<TSent> out;
        for (const auto& s : Sent)
            if (s.Header.ControlCode == Code) out.push_back(s);
        return out;
    }

    // The server goes first: its transport reports to everything declared before it.
    TempDir Dir;
    TQVLManualTransportClock Clock{1000};
    std::mutex SentLock;
    std::vector<TSent> Sent;
    TQVLServer Server;
};

} // namespace qvl::testkit
