// The server transport over real loopback sockets: connects, commands and disconnects from a
// test peer, and a flood of hostile datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/qvl_exception.h"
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

constexpr int32_t ClientID = 6060;

// Sends a one-packet plain connect of client session ClientSession from endpoint Source to
// Host's server; True with the connect answer.
// A connect as the client makes it: when the server asks for proof of the return address (a
// -1 whose request id is a token), the request goes again with the token.
bool ConnectFrom(TQVLTestPeer& Peer, int32_t ServerID, int32_t Port, int32_t Source,
                 int32_t ClientSession, Block& Answer) {
    int32_t token = 0;
    for (int round = 0; round < 3; ++round) {
        Peer.Send(TQVLTestPeer::MakePacket(ClientHeader(ServerID, Source, ClientSession, token,
                                                        pccConnect + pccLastPacket),
                                           PlainConnectRequest()),
                  Port);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i) {
            if (!Peer.Receive(Answer, 1000)) break;
            TQVLPacketHeader h;
            if (!ReadPacketHeader(Answer.data(), Answer.size(), h)) continue;
            if (h.ControlCode == pccConnectAnswer + pccLastPacket) return true;
            if (h.ControlCode == pccCommandReceived && h.SessionID == ClientSession &&
                h.RequestID > 0) {
                token = h.RequestID;
                break;
            }
        }
        if (token == 0) return false;
    }
    return false;
}

bool ConnectFrom(TQVLTestPeer& Peer, const test::TTestHost& Host, int32_t Source,
                 int32_t ClientSession, Block& Answer) {
    return ConnectFrom(Peer, Host.ID, Host.Port, Source, ClientSession, Answer);
}


// After a lost TCP peer's sessions were ended: the first session of the log is gone, the
// second (of Peer, sending to SendPort, 0 for its own connection) stays with its protocol and
// port, and its next command is answered, not refused as one of an unknown session.
void ExpectOnlyTheSecondSessionLeft(TQVLServerConnectionManager& Manager,
                                    const test::TSessionLog& Log, int32_t ServerID,
                                    TQVLTestPeer& Peer, int32_t SendPort, int32_t SessionID,
                                    TQVLClientProtocol Expected) {
    TQVLClientProtocol protocol = Expected == qvlUDP ? qvlTCP : qvlUDP;
    std::string from, application;
    int32_t port = 0;
    EXPECT_FALSE(Manager.GetClientInfo(Log.Sessions[0].get(), protocol, from, port, application));
    ASSERT_TRUE(Manager.GetClientInfo(Log.Sessions[1].get(), protocol, from, port, application));
    EXPECT_EQ(protocol, Expected);
    EXPECT_EQ(port, Peer.LocalPort());
    const Block body = {1, 2, 3, 4};
    Peer.Send(TQVLTestPeer::MakePacket(
                  ClientHeader(ServerID, ClientID + 1, SessionID, 1, pccCommand + pccLastPacket),
                  body),
              SendPort);
    Block answer;
    ASSERT_TRUE(ReceiveCode(Peer, pccAnswer + pccLastPacket, answer));
    EXPECT_EQ(PayloadOf(answer), body);
    EXPECT_EQ(Manager.GetSessionCount(), 1);
}

int32_t Int32At(const Block& Bytes, size_t At) {
    int32_t v = 0;
    std::memcpy(&v, Bytes.data() + At, 4);
    return v;
}

TEST(ServerTransportConcurrency, UDPConnectCommandAndDisconnect) {
    test::TTestHost host;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    ASSERT_GT(host.Port, 0) << "the bound port is written back";
    ASSERT_TRUE(manager.Active());

    TQVLTestPeer peer = TQVLTestPeer::UDP();
    Block answer;
    ASSERT_TRUE(ConnectFrom(peer, host, ClientID, 1, answer));
    const int32_t sid = Int32At(PayloadOf(answer), 8);
    EXPECT_EQ(sid, -2147483647);

    ASSERT_EQ(log.Sessions.size(), 1u);
    auto session = log.Sessions[0];
    TQVLClientProtocol protocol = qvlTCP;
    std::string from, application;
    int32_t port = 0;
    ASSERT_TRUE(Eventually([&] {
        return manager.GetClientInfo(session.get(), protocol, from, port, application);
    }));
    EXPECT_EQ(protocol, qvlUDP);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(port, peer.LocalPort());
    EXPECT_EQ(application, "tester");
    EXPECT_EQ(manager.GetClientsList().size(), 1u);

    // A command: answered by the echo session; the answer acknowledges it.
    const Block command(3000, 'x'); // three packets at 1400
    TQVLPacketHeader h = ClientHeader(host.ID, ClientID, sid, 1, pccCommand);
    for (int32_t no = 0; no < 3; ++no) {
        h.PacketNo = no;
        h.ControlCode = no == 2 ? pccCommand + pccLastPacket : pccCommand;
        const size_t from = static_cast<size_t>(no) * 1367;
        const size_t to = std::min(command.size(), from + 1367);
        peer.Send(TQVLTestPeer::MakePacket(h, Block(command.begin() + from, command.begin() + to)),
                  host.Port);
    }
    Block ack;
    Block joined;
    for (int i = 0; i < 3; ++i) {
        Block part;
        ASSERT_TRUE(ReceiveCode(peer, i == 2 ? pccAnswer + pccLastPacket : pccAnswer, part));
        const Block payload = PayloadOf(part);
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(joined, command);

    // The client leaves: acknowledged, the session ends, later packets get a disconnect.
    peer.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, ClientID, sid, 2, pccDisconnect), {}),
              host.Port);
    ASSERT_TRUE(ReceiveCode(peer, pccCommandReceived, ack));
    ASSERT_TRUE(Eventually([&] { return manager.GetSessionCount() == 0; }));
    peer.Send(TQVLTestPeer::MakePacket(
                  ClientHeader(host.ID, ClientID, sid, 3, pccCommand + pccLastPacket), {}),
              host.Port);
    EXPECT_TRUE(ReceiveCode(peer, pccDisconnect, ack));
}

TEST(ServerTransportConcurrency, TwoClientsAtOnce) {
    test::TTestHost host;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    auto client = [&](int32_t Source, bool& Ok) {
        TQVLTestPeer peer = TQVLTestPeer::UDP();
        Block packet;
        if (!ConnectFrom(peer, host, Source, 1, packet)) return;
        const int32_t sid = Int32At(PayloadOf(packet), 8);
        for (int32_t request = 1; request <= 20; ++request) {
            const Block body = {static_cast<uint8_t>(Source), static_cast<uint8_t>(request)};
            peer.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, Source, sid, request,
                                                            pccCommand + pccLastPacket),
                                               body),
                      host.Port);
            if (!ReceiveCode(peer, pccAnswer + pccLastPacket, packet)) return;
            if (PayloadOf(packet) != body) return;
            // The client acknowledges the answer, as its reader does.
            peer.Send(TQVLTestPeer::MakePacket(
                          ClientHeader(host.ID, Source, sid, request, pccCommandReceived), {}),
                      host.Port);
        }
        Ok = true;
    };
    bool firstOk = false, secondOk = false;
    std::thread first(client, 71, std::ref(firstOk));
    std::thread second(client, 72, std::ref(secondOk));
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(manager.GetSessionCount(), 2);
}

// A command thread whose answer waits for its acknowledgement waits on the endpoint itself (the
// UDP socket, the session's TCP connection) and handles what comes there: another client
// connects and is answered meanwhile, the first client's next command (standing for the
// acknowledgement) runs once, the connection is read as before once the wait is over, and the
// end of the session ends the wait at once, whatever the resend delay.
TEST(ServerTransportConcurrency, AnswerWaitingOnItsEndpointLetsOthersThroughAndEndsWithItsSession) {
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        test::TTestHost host;
        host.Editor.NetworkSettings().ServerResendDelay = 60000;
        host.Editor.NetworkSettings().ServerSendTimeOut = 600000;
        test::TSessionLog log;
        TQVLServerTransportOptions options;
        options.SessionFactory = log.Factory();
        TQVLServerConnectionManager manager(&host, tcp ? qvlsTCP : qvlsUDP, options);
        const int32_t port = tcp ? static_cast<int32_t>(host.Editor.GetLocalPortTCP()) : host.Port;
        const auto peer = [&] { return tcp ? TQVLTestPeer::TCP(port) : TQVLTestPeer::UDP(); };
        const auto connect = [&](TQVLTestPeer& Peer, int32_t Source, int32_t& Session) {
            Block packet;
            if (!ConnectFrom(Peer, host.ID, port, Source, 1, packet)) return false;
            Session = Int32At(PayloadOf(packet), 8);
            return true;
        };
        TQVLTestPeer first = peer();
        int32_t sid = 0;
        ASSERT_TRUE(connect(first, 81, sid));
        Block packet;
        const auto command = [&](int32_t Request, int32_t Number) {
            Block body(8, 0);
            std::memcpy(body.data(), &Number, 4);
            first.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, 81, sid, Request,
                                                             pccCommand + pccLastPacket),
                                                body),
                       port);
            return ReceiveCode(first, pccAnswer + pccLastPacket, packet) &&
                   PayloadOf(packet) == body;
        };
        // Answer 1 is never acknowledged alone: its thread waits.
        ASSERT_TRUE(command(1, 101));
        const int64_t firstHeld = manager.UnacknowledgedBytes();

        TQVLTestPeer second = peer();
        int32_t other = 0;
        ASSERT_TRUE(connect(second, 82, other));
        for (int32_t request = 1; request <= 20; ++request) {
            const Block body = {82, static_cast<uint8_t>(request), 0, 0};
            second.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, 82, other, request,
                                                              pccCommand + pccLastPacket),
                                                 body),
                        port);
            ASSERT_TRUE(ReceiveCode(second, pccAnswer + pccLastPacket, packet)) << request;
            EXPECT_EQ(PayloadOf(packet), body);
            second.Send(TQVLTestPeer::MakePacket(
                            ClientHeader(host.ID, 82, other, request, pccCommandReceived), {}),
                        port);
        }
        // The second client's last answer is let go: its thread has left its wait.
        ASSERT_TRUE(Eventually([&] { return manager.UnacknowledgedBytes() == firstHeld; }));

        ASSERT_TRUE(command(2, 102)) << "the next command acknowledges answer 1";
        // Answer 2 acknowledged alone: the thread leaves its wait, and the next command comes
        // while nobody waits on the endpoint.
        first.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, 81, sid, 2, pccCommandReceived),
                                            {}),
                   port);
        ASSERT_TRUE(Eventually([&] { return manager.UnacknowledgedBytes() == 0; }));
        ASSERT_TRUE(command(3, 103));
        ASSERT_EQ(log.Sessions.size(), 2u);
        auto session = log.Sessions[0];
        {
            std::lock_guard<std::mutex> lock(session->Lock);
            for (int32_t n : {101, 102, 103}) EXPECT_EQ(session->Runs[n], 1) << n;
        }
        // Answer 3 waits past its command's lone acknowledgement (after 20 ms); the session's
        // end frees it at once (its repeat would come after 60 s).
        Block ack;
        TQVLPacketHeader acked;
        do {
            ASSERT_TRUE(ReceiveCode(first, pccCommandReceived, ack));
            ASSERT_TRUE(test::ReadHeader(ack, acked));
        } while (acked.RequestID != 3);
        // Time for the thread to go back to its wait (ended before it, the wait is never begun).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GT(manager.UnacknowledgedBytes(), 0);
        manager.EndSession(session.get(), false);
        EXPECT_TRUE(Eventually([&] { return manager.UnacknowledgedBytes() == 0; }, 3000))
            << manager.UnacknowledgedBytes();
    }
}

// Over TCP a session's repeats and pings go to the listener while its command runs, and its
// acknowledgements are handled where they are read. The listener handles them beside the
// other sessions' packets: another client's commands are answered meanwhile, each once; the
// blocked command runs once, its repeats are not run again, and the session's next command
// runs after them, once.
TEST(ServerTransportConcurrency, TCPSessionWaitingInTheQueueHoldsUpNoOtherSession) {
    test::TTestHost host;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsTCP, options);
    const int32_t port = static_cast<int32_t>(host.Editor.GetLocalPortTCP());
    Block packet;
    TQVLTestPeer first = TQVLTestPeer::TCP(port), second = TQVLTestPeer::TCP(port);
    ASSERT_TRUE(ConnectFrom(first, host.ID, port, 91, 1, packet));
    const int32_t sid = Int32At(PayloadOf(packet), 8);
    ASSERT_TRUE(ConnectFrom(second, host.ID, port, 92, 1, packet));
    const int32_t other = Int32At(PayloadOf(packet), 8);
    ASSERT_EQ(log.Sessions.size(), 2u);
    auto blocked = log.Sessions[0];
    {
        std::lock_guard<std::mutex> lock(blocked->Lock);
        blocked->Block = true;
    }
    const auto command = [&](TQVLTestPeer& Peer, int32_t Source, int32_t Session,
                             int32_t Request, int32_t Number) {
        Block body(8, 0);
        std::memcpy(body.data(), &Number, 4);
        Peer.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, Source, Session, Request,
                                                        pccCommand + pccLastPacket),
                                           body),
                  port);
        return body;
    };
    const Block firstBody = command(first, 91, sid, 1, 101);
    ASSERT_TRUE(blocked->WaitFor([&] { return blocked->Blocked; }));

    std::atomic<bool> done{false};
    std::thread repeats([&] {
        for (int i = 0; i < 200 && !done.load(); ++i) {
            command(first, 91, sid, 1, 101);
            first.Send(TQVLTestPeer::MakePacket(ClientHeader(host.ID, 91, sid, 1, pccPing), {}),
                       port);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int32_t request = 1; request <= 20; ++request) {
        const Block body = command(second, 92, other, request, 200 + request);
        ASSERT_TRUE(ReceiveCode(second, pccAnswer + pccLastPacket, packet)) << request;
        EXPECT_EQ(PayloadOf(packet), body);
        second.Send(TQVLTestPeer::MakePacket(
                        ClientHeader(host.ID, 92, other, request, pccCommandReceived), {}),
                    port);
    }
    done.store(true);
    repeats.join();
    blocked->Release();
    ASSERT_TRUE(ReceiveCode(first, pccAnswer + pccLastPacket, packet));
    EXPECT_EQ(PayloadOf(packet), firstBody);
    const Block next = command(first, 91, sid, 2, 102);
    do {
        ASSERT_TRUE(ReceiveCode(first, pccAnswer + pccLastPacket, packet));
    } while (PayloadOf(packet) != next);
    ASSERT_TRUE(Eventually([&] { return manager.QueuedPacketCount() == 0; }));
    {
        std::lock_guard<std::mutex> lock(blocked->Lock);
        EXPECT_EQ(blocked->Runs[101], 1);
        EXPECT_EQ(blocked->Runs[102], 1);
    }
    auto served = log.Sessions[1];
    std::lock_guard<std::mutex> lock(served->Lock);
    for (int32_t n = 201; n <= 220; ++n) EXPECT_EQ(served->Runs[n], 1) << n;
}

TEST(ServerTransportConcurrency, TCPClientGetsTheTCPSettings) {
    test::TTestHost host;
    host.Editor.NetworkSettings().GetNetworkSettingsTCP()->SetPacketSize(500000);
    host.Editor.NetworkSettings().GetNetworkSettingsUDP()->TestPacketCount = 9;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsTCPandUDP, options);
    const auto tcpPort = static_cast<int32_t>(host.Editor.GetLocalPortTCP());
    ASSERT_GT(tcpPort, 0);
    ASSERT_GT(host.Port, 0);

    TQVLTestPeer peer = TQVLTestPeer::TCP(tcpPort);
    // The client claims UDP; the server goes by the endpoint the connect came in on.
    peer.Send(TQVLTestPeer::MakePacket(
        ClientHeader(host.ID, ClientID, 1, 0, pccConnect + pccLastPacket),
        PlainConnectRequest(1400, true)));
    Block answer;
    ASSERT_TRUE(ReceiveCode(peer, pccConnectAnswer + pccLastPacket, answer));
    const Block image = PayloadOf(answer);
    ASSERT_EQ(image.size(), static_cast<size_t>(ConnectParamsAnswerSize));
    EXPECT_EQ(image[0], 0);                  // no tuning
    EXPECT_EQ(Int32At(image, 30), 0);        // no test packets
    EXPECT_EQ(Int32At(image, 22), 500000);   // the TCP part's packet size
    EXPECT_EQ(image[253], qvlTCP);
    TQVLClientProtocol protocol = qvlUDP;
    std::string from, application;
    int32_t port = 0;
    ASSERT_TRUE(manager.GetClientInfo(log.Sessions.at(0).get(), protocol, from, port,
                                      application));
    EXPECT_EQ(protocol, qvlTCP);
}

// A TCP connection that ends takes its own sessions with it and no other. UDP and TCP number
// their ports apart, so a UDP client on 127.0.0.1:P and another client's TCP connection from
// 127.0.0.1:P are two live peers: the end of the connection must leave the UDP client's session
// (which the server then answered as unknown, dropping the client mid-run).
TEST(ServerTransportConcurrency, AnEndedTCPConnectionLeavesTheUDPSessionOfItsPortNumber) {
    test::TTestHost host;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsTCPandUDP, options);
    const auto tcpPort = static_cast<int32_t>(host.Editor.GetLocalPortTCP());
    ASSERT_GT(tcpPort, 0);

    // The UDP port's number may be taken for TCP by another program: another UDP port then.
    std::optional<TQVLTestPeer> udp, tcp;
    for (int attempt = 0; attempt < 20 && !tcp; ++attempt) {
        udp.emplace(TQVLTestPeer::UDP());
        if (std::optional<TQVLTestPeer> peer = TQVLTestPeer::TryTCP(tcpPort, udp->LocalPort()))
            tcp.emplace(std::move(*peer));
    }
    ASSERT_TRUE(tcp.has_value());
    ASSERT_EQ(tcp->LocalPort(), udp->LocalPort());
    Block answer;
    // The TCP session first: the UDP one is the newer, the first a wrong match would end.
    ASSERT_TRUE(ConnectFrom(*tcp, host.ID, tcpPort, ClientID, 1, answer));
    ASSERT_TRUE(ConnectFrom(*udp, host, ClientID + 1, 2, answer));
    const int32_t sid = Int32At(PayloadOf(answer), 8);
    ASSERT_EQ(log.Sessions.size(), 2u);
    ASSERT_EQ(manager.GetSessionCount(), 2);

    // The TCP client goes away: the server reads the end of its connection.
    tcp.reset();
    ASSERT_TRUE(Eventually([&] { return manager.GetSessionCount() < 2; }));
    ExpectOnlyTheSecondSessionLeft(manager, log, host.ID, *udp, host.Port, sid, qvlUDP);
}

// A lost TCP connection's sessions are ended on a thread of their own, after the report. A new
// connection from the same address and port (free again at once after a reset) may connect a
// session before that thread looks: that session is the new connection's, and stays.
TEST(ServerTransportConcurrency, ALostConnectionLeavesTheSessionOfANewOneFromItsPort) {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, release = false;
    test::TTestHost host;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    // The first lost connection's ending waits here until the new session is connected.
    options.OnStep = [&](TQVLServerStep Step) {
        if (Step != TQVLServerStep::LostPeerEnds) return;
        std::unique_lock<std::mutex> guard(lock);
        if (release) return;
        held = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
    };
    TQVLServerConnectionManager manager(&host, qvlsTCP, options);
    const auto tcpPort = static_cast<int32_t>(host.Editor.GetLocalPortTCP());
    ASSERT_GT(tcpPort, 0);
    const auto letGo = [&] {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    };
    struct TLetGo {
        std::function<void()> Run;
        ~TLetGo() { Run(); }
    } letGoAtEnd{letGo}; // a failed assertion never leaves the ending thread held

    // From a port no other program's connect takes while it is free between the two.
    TQVLTestPeer old = TQVLTestPeer::TCPFromOwnPort(tcpPort);
    const int32_t port = old.LocalPort();
    Block answer;
    ASSERT_TRUE(ConnectFrom(old, host.ID, tcpPort, ClientID, 1, answer));
    old.Reset();
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
    }

    TQVLTestPeer fresh = TQVLTestPeer::TCP(tcpPort, port);
    ASSERT_EQ(fresh.LocalPort(), port);
    ASSERT_TRUE(ConnectFrom(fresh, host.ID, tcpPort, ClientID + 1, 2, answer));
    const int32_t sid = Int32At(PayloadOf(answer), 8);
    ASSERT_EQ(log.Sessions.size(), 2u);
    ASSERT_EQ(manager.GetSessionCount(), 2);

    letGo();
    ASSERT_TRUE(Eventually([&] { return manager.GetSessionCount() < 2; }));
    ExpectOnlyTheSecondSessionLeft(manager, log, host.ID, fresh, 0, sid, qvlTCP);
}

// A TCP client's acknowledgements of answers are handled where they are read: queued, each
// would send the packets after it through the listener until the queue ran dry.
TEST(ServerTransportConcurrency, TCPAcknowledgementsSkipTheListenersQueue) {
    test::TTestHost host;
    host.Editor.NetworkSettings().PingClients = false;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsTCP, options);
    const auto tcpPort = static_cast<int32_t>(host.Editor.GetLocalPortTCP());
    ASSERT_GT(tcpPort, 0);
    // Repeats only after 10 s: a repeat of a running command is answered through the queue.
    test::TQVLReliableClient client(host.ID, tcpPort, ClientID, 31, 10000, true);
    ASSERT_TRUE(client.Connect());
    const uint64_t before = manager.QueuedPacketTotal();
    for (uint8_t i = 1; i <= 20; ++i) {
        const Block command{i, 0, 0, 0, 9};
        Block answer;
        ASSERT_TRUE(client.Command(command, answer));
        EXPECT_EQ(answer, command);
    }
    // Every answer is acknowledged alone (and again with the next command): queued, at least
    // 20 would have gone through the listener. A packet still goes there when another thread
    // holds the session's dispatch gate at that moment.
    EXPECT_LT(manager.QueuedPacketTotal() - before, 10u);
    ASSERT_EQ(log.Sessions.size(), 1u);
    EXPECT_EQ(log.Sessions[0]->Commands.size(), 20u);
    EXPECT_TRUE(client.Disconnect());
}

// A raw TCP connection to a port; True when the other end closes it (bounded: 10 s).
struct TRawConnection {
    int Socket = -1;
    explicit TRawConnection(int32_t Port) {
        Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(Port));
        EXPECT_EQ(::connect(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~TRawConnection() { ::close(Socket); }
    void Send(const Block& Bytes) {
        EXPECT_EQ(::send(Socket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Bytes.size()));
    }
    bool SeesEnd() {
        for (int i = 0; i < 1000; ++i) {
            pollfd fd{Socket, POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0) continue;
            uint8_t buffer[256];
            if (::recv(Socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
        }
        return false;
    }
};

TEST(ServerTransportConcurrency, IdleAndHalfFramedTCPConnectionsAreClosedOnTime) {
    test::TTestHost host;
    host.Editor.NetworkSettings().ServerReceiveTimeOut = 300;
    host.Editor.NetworkSettings().Limits.PendingConnectTimeOut = 300;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsTCP, options);
    const auto port = static_cast<int32_t>(host.Editor.GetLocalPortTCP());

    // A client that connects a session keeps its connection past both time-outs.
    TQVLTestPeer peer = TQVLTestPeer::TCP(port);
    peer.Send(TQVLTestPeer::MakePacket(
        ClientHeader(host.ID, ClientID, 1, 0, pccConnect + pccLastPacket),
        PlainConnectRequest()));
    Block answer;
    ASSERT_TRUE(ReceiveCode(peer, pccConnectAnswer + pccLastPacket, answer));
    const int32_t sid = Int32At(PayloadOf(answer), 8);

    TRawConnection idle(port), half(port);
    const Block frame = FramePacket(Block(100, 1).data(), 100);
    half.Send(Block(frame.begin(), frame.begin() + 10));
    EXPECT_TRUE(idle.SeesEnd()) << "a connection that never connects a session";
    EXPECT_TRUE(half.SeesEnd()) << "a frame left half read";
    EXPECT_EQ(manager.GetSessionCount(), 1);

    const Block body = {9, 8, 7};
    peer.Send(TQVLTestPeer::MakePacket(
        ClientHeader(host.ID, ClientID, sid, 1, pccCommand + pccLastPacket), body));
    ASSERT_TRUE(ReceiveCode(peer, pccAnswer + pccLastPacket, answer));
    EXPECT_EQ(PayloadOf(answer), body);
}

TEST(ServerTransportConcurrency, BusyPortFailsTheStart) {
    test::TTestHost first;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager running(&first, qvlsUDP, options);

    test::TTestHost second;
    second.Port = first.Port;
    try {
        TQVLServerConnectionManager busy(&second, qvlsUDP, options);
        ADD_FAILURE() << "a server started on a busy port";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 40032);
    }
    // The first server still answers.
    TQVLTestPeer peer = TQVLTestPeer::UDP();
    Block answer;
    EXPECT_TRUE(ConnectFrom(peer, first, ClientID, 1, answer));
}

// A UDP socket bound to Host (any 127.x address) that sends without waiting.
class TRawSender {
public:
    explicit TRawSender(const std::string& Host) {
        FSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, Host.c_str(), &a.sin_addr);
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind " + Host);
    }
    ~TRawSender() { close(FSocket); }
    void Send(const Block& Bytes, int32_t Port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(Port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(FSocket, Bytes.data(), Bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int FSocket = -1;
};

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int ProcessThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Hostile datagrams from 20 loopback addresses: random bytes, valid checksums with every
// header field at its extremes, one-packet connects with hostile challenge sizes and first
// packets of connects that never complete. Sends at least Count, and goes on (up to ten times
// as many) while More() holds.
class THostileFlood {
public:
    explicit THostileFlood(const test::TTestHost& Host) : FHost(Host), FRandom(20261213) {
        for (int i = 2; i < 22; ++i)
            FSenders.push_back(std::make_unique<TRawSender>("127.0.0." + std::to_string(i)));
    }
    template <class TMore> int Send(int Count, TMore More) {
        int i = 0;
        for (; i < Count || (More() && i < 10 * Count); ++i) {
            FSenders[static_cast<size_t>(i) % FSenders.size()]->Send(Next(), FHost.Port);
            if (i % 64 == 0) std::this_thread::yield();
        }
        return i;
    }

private:
    Block Next() {
        auto pick = [&](std::initializer_list<int32_t> Values) {
            return *(Values.begin() + FRandom() % Values.size());
        };
        const int32_t extremes[] = {0, 1, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000),
                                    65535, 1 << 24};
        Block datagram;
        const int kind = static_cast<int>(FRandom() % 10);
        const int32_t source = static_cast<int32_t>(FRandom() % 5000) + 1;
        const int32_t session = static_cast<int32_t>(FRandom() % 5000);
        if (kind < 3) {
            datagram.resize(FRandom() % 200);
            for (auto& b : datagram) b = static_cast<uint8_t>(FRandom());
        } else if (kind < 6) {
            TQVLPacketHeader h = ClientHeader(FHost.ID, source, extremes[FRandom() % 7],
                                              extremes[FRandom() % 7],
                                              static_cast<int8_t>(FRandom()),
                                              extremes[FRandom() % 7]);
            datagram = TQVLTestPeer::MakePacket(h, Block(FRandom() % 300, 0xAB));
        } else if (kind < 8) {
            Block request = PlainConnectRequest();
            const int32_t n = pick({-1, 0x7FFFFFFF, MaxConnectChallengeSize, 520, 8});
            std::memcpy(request.data() + 8, &n, 4);
            datagram = TQVLTestPeer::MakePacket(
                ClientHeader(FHost.ID, source, session, 0, pccConnect + pccLastPacket), request);
        } else {
            datagram = TQVLTestPeer::MakePacket(
                ClientHeader(FHost.ID, source, session, 0, pccConnect), Block(100, 1));
        }
        return datagram;
    }

    const test::TTestHost& FHost;
    std::mt19937 FRandom;
    std::vector<std::unique_ptr<TRawSender>> FSenders;
};

// Waits until the server's queue has stayed empty for a while (the kernel's buffer may still
// hold datagrams when the queue first runs dry).
bool WaitQuiet(TQVLServerConnectionManager& Manager) {
    auto quietSince = std::chrono::steady_clock::now();
    return Eventually(
        [&] {
            if (Manager.QueuedPacketCount() != 0) quietSince = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(300);
        },
        60000);
}

void LimitFlood(TQVLServerLimits& Limits) {
    Limits.MaxPendingConnects = 64;
    Limits.MaxPendingConnectsPerHost = 8;
    Limits.MaxSessions = 256;
    Limits.MaxSessionsPerHost = 64;
    Limits.MaxIncomingPackets = 2048;
    Limits.MaxIncomingBytes = 4 << 20;
    Limits.MaxReceiveBytesTotal = 8 << 20;
    Limits.PendingConnectTimeOut = 5000;
}

// GCC names the address sanitizer's build with a macro; Clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QVL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_ADDRESS_SANITIZER 1
#endif
#endif

TEST(ServerTransportFlood, HostileDatagramsStayWithinTheLimits) {
    TQVLManualTransportClock clock(5000);
    test::TTestHost host;
    auto& limits = host.Editor.NetworkSettings().Limits;
    LimitFlood(limits);
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.Clock = &clock;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    [[maybe_unused]] const long rssBefore = ResidentKiB();
    const int threadsBefore = ProcessThreads();

    THostileFlood flood(host);
    flood.Send(100000, [] { return false; });
    ASSERT_TRUE(WaitQuiet(manager));
    EXPECT_LE(manager.PendingConnectCount(), limits.MaxPendingConnects);
    EXPECT_LE(manager.GetSessionCount(), limits.MaxSessions);
    EXPECT_LE(manager.ReceiveBytesHeld(), limits.MaxReceiveBytesTotal);
    // Threads: the listener, the sending pool and at most one connect thread per pending connect.
    EXPECT_LE(manager.ThreadCount(), 1 + 2 + limits.MaxPendingConnects);
    EXPECT_LE(ProcessThreads(), threadsBefore + limits.MaxPendingConnects);
    // Memory: the queue's bytes and what sessions may collect, with room for the heap's slack.
    // The address sanitizer keeps freed blocks in quarantine, so resident size says nothing
    // about what the manager holds there; its byte counters above are checked in every build.
#if !defined(QVL_ADDRESS_SANITIZER)
    const long bound = (limits.MaxIncomingBytes + limits.MaxReceiveBytesTotal) / 1024 + 65536;
    EXPECT_LE(ResidentKiB() - rssBefore, bound);
#endif

    // Past the pending time-out no unconnected record remains.
    clock.Advance(static_cast<uint32_t>(limits.PendingConnectTimeOut) + 1);
    EXPECT_TRUE(Eventually([&] { return manager.PendingConnectCount() == 0; }))
        << manager.PendingConnectCount() << " pending, " << manager.QueuedPacketCount()
        << " queued";

    // A real connect is still answered.
    TQVLTestPeer peer = TQVLTestPeer::UDP();
    Block answer;
    EXPECT_TRUE(ConnectFrom(peer, host, ClientID, 424, answer));
}

// The same flood while a real client's commands are answered: each of its commands runs once
// and its answer arrives, while the flood goes on and after it.
TEST(ServerTransportFloodConcurrency, ClientIsAnsweredDuringAndAfterTheFlood) {
    test::TTestHost host;
    LimitFlood(host.Editor.NetworkSettings().Limits);
    host.Editor.NetworkSettings().PingClients = false;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    test::TQVLReliableClient client(host.ID, host.Port, ClientID, 77);
    ASSERT_TRUE(client.Connect());

    constexpr int32_t During = 20, After = 20;
    std::atomic<int32_t> answered{0}, answeredInFlood{0}, failedAt{-1};
    std::atomic<bool> flooding{true};
    std::thread user([&] {
        for (int32_t i = 0; i < During + After; ++i) {
            if (i == During) Eventually([&] { return !flooding.load(); }, 120000);
            Block body(4 + static_cast<size_t>(i % 3) * 1500, 0x5A);
            std::memcpy(body.data(), &i, 4);
            Block answer;
            if (!client.Command(body, answer) || answer != body) {
                failedAt = i;
                return;
            }
            if (flooding.load()) ++answeredInFlood;
            ++answered;
        }
    });
    // The flood goes on until the first commands are answered (bounded by its count).
    THostileFlood flood(host);
    const int sent = flood.Send(100000, [&] {
        return answered.load() < During && failedAt.load() < 0;
    });
    flooding = false;
    user.join();
    EXPECT_EQ(failedAt.load(), -1);
    EXPECT_EQ(answered.load(), During + After);
    EXPECT_GE(answeredInFlood.load(), 1) << sent << " datagrams sent";

    std::shared_ptr<test::TEchoSession> mine;
    {
        std::lock_guard<std::mutex> lock(log.Lock);
        for (auto& s : log.Sessions)
            if (s->SessionID() == client.SessionID()) mine = s;
    }
    ASSERT_TRUE(mine);
    std::lock_guard<std::mutex> lock(mine->Lock);
    EXPECT_EQ(mine->Runs.size(), static_cast<size_t>(During + After));
    for (const auto& [number, runs] : mine->Runs) EXPECT_EQ(runs, 1) << "command " << number;
    EXPECT_TRUE(mine->Errors.empty());
}

} // namespace
} // namespace qvl
