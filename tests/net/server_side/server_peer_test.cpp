// UDP clients' own sockets on the server: many clients coming and going at once, sessions of
// one client address sharing one socket, clients killed with a command running or an answer
// waiting on their socket, and the stop with every socket open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "net/server_side/server_test_kit.h"

namespace qvl {
namespace {

using test::Block;
using test::ClientHeader;
using test::Eventually;
using test::PayloadOf;
using test::PlainConnectRequest;
using test::ReceiveCode;
using test::TQVLTestPeer;

// One client session over a test peer, speaking as the client's reader does.
struct TClientSession {
    TQVLTestPeer& Peer;
    const test::TTestHost& Host;
    int32_t Source;
    int32_t ClientSession;
    int32_t ID = 0;      // the server session id
    int32_t Request = 0; // the last request sent

    // A one-packet plain connect; the server may ask for proof of the return address first.
    // A connect the server let go unanswered (its pending connects of one address at their
    // limit while many clients connect at once) is repeated, as the client's reader does.
    bool Connect() {
        int32_t token = 0;
        Block answer;
        for (int round = 0; round < 8; ++round) {
            Peer.Send(TQVLTestPeer::MakePacket(ClientHeader(Host.ID, Source, ClientSession, token,
                                                            pccConnect + pccLastPacket),
                                               PlainConnectRequest()),
                      Host.Port);
            for (int i = 0; i < 100; ++i) {
                if (!Peer.Receive(answer, 2000)) break;
                TQVLPacketHeader h;
                if (!test::ReadHeader(answer, h) || h.SessionID != ClientSession) continue;
                if (h.ControlCode == pccConnectAnswer + pccLastPacket) {
                    const Block payload = PayloadOf(answer);
                    std::memcpy(&ID, payload.data() + 8, 4);
                    return true;
                }
                if (h.ControlCode == pccCommandReceived && h.RequestID > 0) {
                    token = h.RequestID;
                    break;
                }
            }
        }
        return false;
    }
    // A one-packet command echoed back; the answer is acknowledged unless Acknowledge is off.
    bool Command(uint8_t Tag, bool Acknowledge = true) {
        ++Request;
        const Block body = {static_cast<uint8_t>(Source), Tag, static_cast<uint8_t>(Request), 0};
        Peer.Send(TQVLTestPeer::MakePacket(
                      ClientHeader(Host.ID, Source, ID, Request, pccCommand + pccLastPacket), body),
                  Host.Port);
        Block packet;
        for (int i = 0; i < 100; ++i) {
            if (!ReceiveCode(Peer, pccAnswer + pccLastPacket, packet)) return false;
            TQVLPacketHeader h;
            if (test::ReadHeader(packet, h) && h.SessionID == ID && h.RequestID == Request) break;
        }
        if (PayloadOf(packet) != body) return false;
        if (Acknowledge)
            Peer.Send(TQVLTestPeer::MakePacket(
                          ClientHeader(Host.ID, Source, ID, Request, pccCommandReceived), {}),
                      Host.Port);
        return true;
    }
    // Leaves: the server acknowledges the disconnect.
    bool Disconnect() {
        ++Request;
        Peer.Send(TQVLTestPeer::MakePacket(
                      ClientHeader(Host.ID, Source, ID, Request, pccDisconnect), {}),
                  Host.Port);
        Block packet;
        for (int i = 0; i < 100; ++i) {
            if (!ReceiveCode(Peer, pccCommandReceived, packet)) return false;
            TQVLPacketHeader h;
            if (test::ReadHeader(packet, h) && h.SessionID == ID && h.RequestID == Request)
                return true;
        }
        return false;
    }
};

// Forty-eight clients at once, each with two sessions that share its socket on the server,
// commands on both, both left, and a new session opened at once (while the old ones still
// end): every connect is answered, every command runs, each client keeps one socket, and the
// counts come back. The stop then closes every socket, tells every client once and leaves
// the port free.
TEST(ServerPeersConcurrency, ManyClientsComeAndGoAtOnceAndTheStopClosesEverySocket) {
    constexpr int Clients = 48;
    test::TTestHost host;
    // Every client shares one address: on a slow machine all their connects may wait at once,
    // and the limits are not what this test is about.
    host.Editor.NetworkSettings().Limits.MaxPendingConnectsPerHost = 3 * Clients;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    auto manager = std::make_unique<TQVLServerConnectionManager>(&host, qvlsUDP, options);
    std::vector<std::unique_ptr<TQVLTestPeer>> peers;
    for (int c = 0; c < Clients; ++c)
        peers.push_back(std::make_unique<TQVLTestPeer>(TQVLTestPeer::UDP()));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c)
        threads.emplace_back([&, c] {
            const auto fail = [&](const char* What) {
                ++failures;
                ADD_FAILURE() << "client " << c << ": " << What;
            };
            TQVLTestPeer& peer = *peers[static_cast<size_t>(c)];
            const int32_t source = 1000 + c;
            TClientSession first{peer, host, source, 1};
            TClientSession second{peer, host, source, 2};
            if (!first.Connect()) return fail("first connect");
            if (!second.Connect()) return fail("second connect");
            for (uint8_t i = 0; i < 5; ++i) {
                if (!first.Command(i)) return fail("first command");
                if (!second.Command(i)) return fail("second command");
            }
            if (!first.Disconnect()) return fail("first disconnect");
            if (!second.Disconnect()) return fail("second disconnect");
            TClientSession third{peer, host, source, 3};
            if (!third.Connect()) return fail("third connect");
            if (!third.Command(9)) return fail("third command");
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    EXPECT_TRUE(Eventually([&] {
        return manager->GetSessionCount() == Clients &&
               manager->PeerCount() == static_cast<size_t>(Clients);
    })) << manager->GetSessionCount() << " sessions, " << manager->PeerCount() << " sockets";
    {
        std::lock_guard<std::mutex> lock(log.Lock);
        ASSERT_EQ(log.Sessions.size(), static_cast<size_t>(3 * Clients));
        for (const auto& s : log.Sessions) {
            std::lock_guard<std::mutex> session(s->Lock);
            for (const auto& command : s->Commands)
                EXPECT_EQ(std::count(s->Commands.begin(), s->Commands.end(), command), 1)
                    << "a command ran twice";
        }
    }
    const int32_t port = host.Port;
    manager.reset();
    {
        std::lock_guard<std::mutex> lock(host.Lock);
        EXPECT_TRUE(host.Reports.empty()) << host.Reports.front().Text;
    }
    for (auto& p : peers) {
        Block packet;
        EXPECT_TRUE(ReceiveCode(*p, pccDisconnect, packet)) << "told of the stop";
    }
    test::TTestHost again;
    again.Port = port;
    TQVLServerTransportOptions plain;
    plain.SessionFactory = log.Factory();
    EXPECT_NO_THROW(TQVLServerConnectionManager(&again, qvlsUDP, plain)) << "the port is free";
}

// Two clients are killed: one while its command runs, one while its answer waits for its
// acknowledgement on the client's socket. The ping limit ends both sessions; the waiting
// thread is woken at once, the running command finishes into an ended session, and nothing
// of theirs stays: no socket, no session, no answer held.
TEST(ServerPeersConcurrency, AKilledClientsSessionEndsWithItsCommandRunningOrItsAnswerWaiting) {
    test::TTestHost host;
    auto& settings = host.Editor.NetworkSettings();
    settings.PingClients = true;
    settings.WaitForPingAnswer = 1500;
    settings.PingCount = 2;
    settings.ServerPingSleep = 20;
    settings.ServerResendDelay = 60000;
    settings.ServerSendTimeOut = 600000;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    std::optional<TQVLTestPeer> running(TQVLTestPeer::UDP());
    std::optional<TQVLTestPeer> waiting(TQVLTestPeer::UDP());
    TClientSession busy{*running, host, 71, 1};
    TClientSession idle{*waiting, host, 72, 1};
    ASSERT_TRUE(busy.Connect());
    ASSERT_TRUE(idle.Connect());
    EXPECT_EQ(manager.PeerCount(), 2u);
    ASSERT_TRUE(idle.Command(1, false)); // its thread waits on the socket
    std::shared_ptr<test::TEchoSession> blocked;
    {
        std::lock_guard<std::mutex> lock(log.Lock);
        ASSERT_EQ(log.Sessions.size(), 2u);
        blocked = log.Sessions[0];
    }
    {
        std::lock_guard<std::mutex> lock(blocked->Lock);
        blocked->Block = true;
    }
    ++busy.Request;
    running->Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, 71, busy.ID, busy.Request,
                                                        pccCommand + pccLastPacket),
                                           Block{1, 2, 3, 4}),
                  host.Port);
    ASSERT_TRUE(blocked->WaitFor([&] { return blocked->Blocked; }));
    ASSERT_GT(manager.UnacknowledgedBytes(), 0);
    running.reset(); // both processes are killed: their sockets close
    waiting.reset();
    EXPECT_TRUE(Eventually([&] { return manager.GetSessionCount() == 0; }, 20000));
    // A session's end gives its socket back after it purges the session's packets, so the
    // count of sockets follows the count of sessions a moment later.
    EXPECT_TRUE(Eventually([&] { return manager.PeerCount() == 0; }, 3000))
        << manager.PeerCount() << " sockets";
    EXPECT_TRUE(Eventually([&] { return manager.UnacknowledgedBytes() == 0; }, 3000))
        << "the waiting answer is let go with its session";
    blocked->Release();
    EXPECT_TRUE(blocked->WaitFor([&] { return !blocked->Blocked; }));
    EXPECT_TRUE(Eventually([&] { return manager.UnacknowledgedBytes() == 0; }));
}

} // namespace
} // namespace qvl
