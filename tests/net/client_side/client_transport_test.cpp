// The client transport against the server transport over loopback sockets, and against a
// test peer that only captures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "core/qvl_exception.h"
#include "net/client_side/client_manager_internal.h"
#include "net/client_side/client_test_kit.h"
#include "net/client_side/recut_proxy.h"
#include "net/client_side/udp_relay.h"
#include "net/test_peer.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using test::Block;
using test::MakeClient;
using test::Pattern;

using testkit::CodeOf;

struct TServer {
    test::TTestHost Host;
    test::TSessionLog Log;
    std::unique_ptr<TQVLServerConnectionManager> Manager;
    explicit TServer(TQVLServerProtocol Protocol = qvlsTCPandUDP,
                     const std::function<void(test::TTestHost&)>& Setup = nullptr) {
        // The server asks again for lost packets soon, as on a fast network.
        Host.Editor.NetworkSettings().ServerRequestDelay = 50;
        if (Setup) Setup(Host);
        TQVLServerTransportOptions options;
        options.SessionFactory = Log.Factory();
        Manager = std::make_unique<TQVLServerConnectionManager>(&Host, Protocol, options);
    }
    int32_t UDPPort() const { return Host.Port; }
    int32_t TCPPort() { return static_cast<int32_t>(Host.Editor.GetLocalPortTCP()); }
};

TEST(ClientTransportConcurrency, EchoRoundTripsOverUDPAndTCP) {
    TServer server;
    TQVLClientConnectionManager client;
    for (uint8_t protocol : {qvlUDP, qvlTCP}) {
        SCOPED_TRACE(protocol == qvlUDP ? "UDP" : "TCP");
        auto session = MakeClient(protocol == qvlUDP ? server.UDPPort() : server.TCPPort(),
                                  server.Host.ID, protocol);
        // The 5 MB echo over UDP asks again for much of what it sent: about 5 s on a busy
        // machine, 15 s with two cores under load. A receive that stalls still ends in 120 s.
        session->FConnectParams.ReceiveTimeOut = 120000;
        client.Connect(session, false, false);
        EXPECT_GT(session->FConnectParams.LocalPort, protocol == qvlUDP ? 0 : -1);
        const size_t payload = static_cast<size_t>(session->FConnectParams.PacketSize) - 33;
        // 5 MB overflows the loopback's socket buffers on UDP: both ends ask again for what
        // was lost.
        for (size_t size : {size_t{1}, payload, payload + 1, size_t{5} << 20}) {
            SCOPED_TRACE(size);
            const Block command = Pattern(size, static_cast<uint32_t>(size));
            client.SendBuffer(session, command, pccCommand);
            EXPECT_EQ(client.ReceiveBuffer(session), command);
            for (const auto& e : session->Errors) ADD_FAILURE() << e.Text;
        }
        client.Disconnect(session, false);
        EXPECT_EQ(client.FindRecord(session.get()), nullptr);
        EXPECT_EQ(client.ConnectionCount(), 0u);
    }
}

TEST(ClientTransportConcurrency, TenThousandTCPCommandsThroughASmallIncomingQueue) {
    // Every stored packet gives its queued bytes back: commands totalling 150 times the
    // queue's byte limit all get their answers.
    TServer server(qvlsTCP, [](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.MaxIncomingBytes = 20000;
    });
    TQVLClientConnectionManager client;
    auto session = MakeClient(server.TCPPort(), server.Host.ID, qvlTCP);
    client.Connect(session, false, false);
    const Block command = Pattern(300, 3);
    for (int i = 0; i < 10000; ++i) {
        client.SendBuffer(session, command, pccCommand, true);
        ASSERT_EQ(client.ReceiveBuffer(session), command) << "command " << i;
    }
    EXPECT_EQ(server.Host.ReportsOf(50502).size(), 0u);
    EXPECT_EQ(server.Manager->ReceiveBytesHeld(), 0);
    client.Disconnect(session, false);
}

TEST(ClientTransportConcurrency, ACommandLargerThanTheServerTakesIsRefusedAtOnce) {
    TServer server(qvlsTCPandUDP, [](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.MaxBufferSize = 100000;
    });
    TQVLClientConnectionManager client;
    for (uint8_t protocol : {qvlUDP, qvlTCP}) {
        SCOPED_TRACE(protocol == qvlUDP ? "UDP" : "TCP");
        auto session = MakeClient(protocol == qvlUDP ? server.UDPPort() : server.TCPPort(),
                                  server.Host.ID, protocol);
        // Only the refusal can answer within the test's bound.
        session->FConnectParams.StartReceiveTimeOut = 120000;
        session->FConnectParams.ReceiveTimeOut = 120000;
        client.Connect(session, false, false);
        auto refused = std::async(std::launch::async, [&] {
            client.SendBuffer(session, Pattern(300000, 4), pccCommand, true);
            return client.ReceiveBuffer(session);
        });
        ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Block answer = refused.get();
        EXPECT_NE(std::string(answer.begin(), answer.end()).find("MaxBufferSize (100000)"),
                  std::string::npos);
        // The session goes on.
        const Block small = Pattern(500, 2);
        client.SendBuffer(session, small, pccCommand, true);
        EXPECT_EQ(client.ReceiveBuffer(session), small);
        client.Disconnect(session, false);
    }
}

TEST(ClientTransportConcurrency, EchoThroughAProxyThatRecutsTheStream) {
    TServer server(qvlsTCP);
    test::TRecutProxy proxy(server.TCPPort());
    TQVLClientConnectionManager client;
    auto session = MakeClient(proxy.Port(), server.Host.ID, qvlTCP);
    client.Connect(session, false, false);
    const size_t payload = static_cast<size_t>(session->FConnectParams.PacketSize) - 33;
    for (size_t size : {size_t{1}, payload, payload + 1, size_t{100000}}) {
        SCOPED_TRACE(size);
        const Block command = Pattern(size, static_cast<uint32_t>(size) + 3);
        client.SendBuffer(session, command, pccCommand);
        EXPECT_EQ(client.ReceiveBuffer(session), command);
    }
    client.Disconnect(session, false);
    EXPECT_EQ(client.SessionCount(), 0u);
}

TEST(ClientTransportConcurrency, SessionsOnOneLocalPortShareTheEndpoint) {
    TServer server(qvlsUDP);
    TQVLClientConnectionManager client;
    auto first = MakeClient(server.UDPPort(), server.Host.ID);
    client.Connect(first, false, false);
    const int32_t port = first->FConnectParams.LocalPort;
    ASSERT_GT(port, 0) << "the bound port is written back";
    auto second = MakeClient(server.UDPPort(), server.Host.ID);
    second->FConnectParams.LocalPort = port;
    client.Connect(second, false, false);
    EXPECT_EQ(client.ConnectionCount(), 1u);
    EXPECT_EQ(client.SessionCount(), 2u);

    // Both sessions work over the shared endpoint.
    client.SendBuffer(second, Block{7}, pccCommand);
    EXPECT_EQ(client.ReceiveBuffer(second), Block{7});
    client.Disconnect(first, false);
    EXPECT_EQ(client.ConnectionCount(), 1u);
    client.SendBuffer(second, Block{8, 9}, pccCommand);
    EXPECT_EQ(client.ReceiveBuffer(second), (Block{8, 9}));
    client.Disconnect(second, false);
    EXPECT_EQ(client.ConnectionCount(), 0u);
    EXPECT_EQ(client.SessionCount(), 0u);

    // A session that never connected: 40021 naming its serial; listen-only only removes.
    try {
        client.Disconnect(first, false);
        ADD_FAILURE() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 40021);
        EXPECT_NE(std::string(e.what()).find("Session @" + std::to_string(first->SessionSerial()) +
                                             " is not connected."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(CodeOf([&] { client.Disconnect(first, true); }), 0);
    EXPECT_EQ(CodeOf([&] { client.SendBuffer(first, Block{1}, pccCommand); }), 40021);
}

// Sessions on their own threads at once, two of them sharing an endpoint: every answer goes to
// the session that asked.
TEST(ClientTransportConcurrency, SessionsOnTheirOwnThreadsGetTheirOwnAnswers) {
    TServer server(qvlsUDP);
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<test::TClientSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        auto s = MakeClient(server.UDPPort(), server.Host.ID);
        if (i == 1) s->FConnectParams.LocalPort = sessions[0]->FConnectParams.LocalPort;
        client.Connect(s, false, false);
        sessions.push_back(s);
    }
    EXPECT_EQ(client.ConnectionCount(), 3u);
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            int good = 0;
            for (int k = 0; k < 20; ++k) {
                const Block command = Pattern(1 + (k * 97 + i * 13) % 3000, i * 100 + k);
                client.SendBuffer(sessions[i], command, pccCommand);
                good += client.ReceiveBuffer(sessions[i]) == command;
            }
            return good;
        }));
    for (auto& r : runs) EXPECT_EQ(r.get(), 20);
    for (auto& s : sessions) client.Disconnect(s, false);
    EXPECT_EQ(client.ConnectionCount(), 0u);
}

// Many sessions on threads of their own send at once: over UDP each from a port of its own,
// over TCP through three client managers (three connections, which the server's receive
// threads read side by side). Every answer reaches its own session and every command runs
// exactly once.
TEST(ClientTransportConcurrency, ManySessionsAtOnceEachGetTheirOwnAnswersOnce) {
    constexpr int Sessions = 24, Commands = 40, Managers = 3;
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        TServer server(tcp ? qvlsTCP : qvlsUDP);
        std::vector<std::unique_ptr<TQVLClientConnectionManager>> clients;
        for (int m = 0; m < Managers; ++m)
            clients.push_back(std::make_unique<TQVLClientConnectionManager>());
        std::vector<std::shared_ptr<test::TClientSession>> sessions;
        for (int i = 0; i < Sessions; ++i) {
            auto s = tcp ? MakeClient(server.TCPPort(), server.Host.ID, qvlTCP)
                         : MakeClient(server.UDPPort(), server.Host.ID);
            clients[i % Managers]->Connect(s, false, false);
            sessions.push_back(s);
        }
        std::vector<std::future<int>> runs;
        for (int i = 0; i < Sessions; ++i)
            runs.push_back(std::async(std::launch::async, [&, i] {
                TQVLClientConnectionManager& client = *clients[i % Managers];
                int good = 0;
                for (int k = 0; k < Commands; ++k) {
                    Block command = Pattern(4 + (k * 31 + i * 7) % 600, i * 100 + k);
                    const int32_t number = i * 1000 + k;
                    std::memcpy(command.data(), &number, 4);
                    client.SendBuffer(sessions[i], command, pccCommand);
                    good += client.ReceiveBuffer(sessions[i]) == command;
                }
                return good;
            }));
        for (auto& r : runs) EXPECT_EQ(r.get(), Commands);
        std::map<int32_t, int32_t> runsOf;
        {
            std::lock_guard<std::mutex> lock(server.Log.Lock);
            ASSERT_EQ(server.Log.Sessions.size(), static_cast<size_t>(Sessions));
            for (auto& s : server.Log.Sessions) {
                std::lock_guard<std::mutex> guard(s->Lock);
                for (const auto& [number, times] : s->Runs) runsOf[number] += times;
            }
        }
        EXPECT_EQ(runsOf.size(), static_cast<size_t>(Sessions * Commands));
        for (const auto& [number, times] : runsOf) EXPECT_EQ(times, 1) << number;
        for (int i = 0; i < Sessions; ++i) clients[i % Managers]->Disconnect(sessions[i], false);
    }
}

// A command whose answer is lost past the server's send time-out is repeated: the server runs
// it once and sends its kept answer again.
TEST(ClientTransportConcurrency, RepeatedCommandRunsOnceAndItsAnswerArrives) {
    TServer server(qvlsUDP, [](test::TTestHost& Host) {
        auto& n = Host.Editor.NetworkSettings();
        n.MinServerSendTimeOut = 100;
        n.ServerSendTimeOut = 300;
        n.ServerResendDelay = 50;
    });
    test::TUDPRelay relay(server.UDPPort());
    TQVLClientConnectionManager client;
    auto session = MakeClient(relay.Port(), server.Host.ID);
    client.Connect(session, false, false);
    session->FConnectParams.StartReceiveTimeOut = 600;

    relay.BlackHoleAnswers = true;
    const Block command = Pattern(4000, 5);
    client.SendBuffer(session, command, pccCommand);
    EXPECT_EQ(CodeOf([&] { (void)client.ReceiveBuffer(session); }), 40104);
    EXPECT_GT(relay.Dropped.load(), 0);
    relay.BlackHoleAnswers = false;

    session->FConnectParams.StartReceiveTimeOut = 5000;
    client.RepeatLastCommand(session);
    EXPECT_EQ(client.ReceiveBuffer(session), command);
    ASSERT_EQ(server.Log.Sessions.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(server.Log.Sessions[0]->Lock);
        EXPECT_EQ(server.Log.Sessions[0]->Commands.size(), 1u) << "the command ran once";
    }
    // The session goes on with the next command.
    client.SendBuffer(session, Block{4}, pccCommand);
    EXPECT_EQ(client.ReceiveBuffer(session), Block{4});
    client.Disconnect(session, false);
}

// Thirty bad connects sent from a client's address (as a forger of that address would send
// them, never reading the server's replies) do not lock the address out: the client connects
// at once over UDP and TCP, and the forged connects leave no session behind.
TEST(ClientTransportConcurrency, ForgedBadConnectsDoNotLockTheAddressOut) {
    TServer server(qvlsTCPandUDP, [](test::TTestHost& Host) {
        Host.Crypto.CryptoAlgorithm = craBlowfish;
        Host.Crypto.Password = "right";
    });
    auto forger = test::TQVLTestPeer::UDP();
    TQVLCryptoInfo wrong = server.Host.Crypto;
    wrong.Password = "wrong";
    const Block bad = test::PlainConnectRequest(1400, false, BuildConnectChallenge(wrong));
    for (int32_t i = 0; i < 30; ++i)
        forger.Send(test::TQVLTestPeer::MakePacket(
                        test::ClientHeader(server.Host.ID, 5000 + i, 300 + i, 0,
                                           pccConnect + pccLastPacket),
                        bad),
                    server.UDPPort());
    // The server has handled them when it has said something to each (the first is refused
    // without a word, the others are challenged) or a generous time has passed.
    Block in;
    for (int got = 0; got < 29 && forger.Receive(in, 2000);) ++got;
    TQVLClientConnectionManager client;
    for (uint8_t protocol : {qvlUDP, qvlTCP}) {
        SCOPED_TRACE(protocol == qvlUDP ? "UDP" : "TCP");
        auto session = MakeClient(protocol == qvlUDP ? server.UDPPort() : server.TCPPort(),
                                  server.Host.ID, protocol);
        session->FConnectParams.CryptoInfo = server.Host.Crypto;
        session->FConnectParams.ConnectRetryCount = 0;
        session->FConnectParams.ConnectDelay = 2000;
        const auto start = std::chrono::steady_clock::now();
        client.Connect(session, false, false);
        std::cout << "[ forged connects ] " << (protocol == qvlUDP ? "UDP" : "TCP")
                  << " connect took "
                  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               start)
                         .count()
                  << " ms" << std::endl;
        client.SendBuffer(session, Block{1, 2, 3}, pccCommand);
        EXPECT_EQ(client.ReceiveBuffer(session), (Block{1, 2, 3}));
        client.Disconnect(session, false);
    }
    EXPECT_TRUE(server.Host.ReportsOf(50503).empty()) << "no back-off";
    // The clients' sessions end a moment after their disconnects; none other is left.
    for (int i = 0; i < 1000 && server.Manager->GetSessionCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.Manager->GetSessionCount(), 0);
}

// Sends mutated copies of well-formed packets (connects, commands, pings, acknowledgements) to
// a server port from several loopback sources, about Rate datagrams a second, until stopped or
// Seconds have passed. Half of them carry a right checksum, so they reach the dispatcher.
class TFlood {
public:
    TFlood(int32_t ServerPort, int32_t ServerID, double Seconds, int32_t Rate, int Sources)
        : FThread([=, this] { Run(ServerPort, ServerID, Seconds, Rate, Sources); }) {}
    ~TFlood() {
        Stop = true;
        FThread.join();
    }
    std::atomic<bool> Stop{false};
    std::atomic<uint64_t> Sent{0};
    std::atomic<bool> Ended{false};

private:
    void Run(int32_t ServerPort, int32_t ServerID, double Seconds, int32_t Rate, int Sources) {
        std::vector<int> sockets;
        // 127.0.0.1 (the clients' own address) to 127.0.0.Sources.
        for (int i = 1; i <= std::clamp(Sources, 1, 254); ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(i));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                sockets.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(ServerPort));
        std::mt19937 random(12345);
        const std::vector<Block> templates = {
            test::TQVLTestPeer::MakePacket(
                test::ClientHeader(ServerID, 7000, 99, 0, pccConnect + pccLastPacket),
                test::PlainConnectRequest()),
            test::TQVLTestPeer::MakePacket(
                test::ClientHeader(ServerID, 7001, -2147483647, 3, pccCommand + pccLastPacket),
                Block(300, 0x41)),
            test::TQVLTestPeer::MakePacket(test::ClientHeader(ServerID, 7002, -2147483646, 0, pccPing),
                                           {}),
            test::TQVLTestPeer::MakePacket(
                test::ClientHeader(ServerID, 7003, -2147483645, 1, pccCommandReceived), {}),
        };
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(Seconds * 1000));
        for (uint64_t n = 0; !Stop && !sockets.empty(); ++n) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            // Paced: the n-th datagram not before n / Rate seconds.
            const auto due = start + std::chrono::microseconds(
                                         static_cast<int64_t>(n * 1000000 / std::max(Rate, 1)));
            if (due > now) std::this_thread::sleep_until(due);
            Block p = templates[random() % templates.size()];
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int f = 0; f < flips; ++f) {
                // Not the destination id: the endpoint would drop those before the dispatcher.
                size_t at = random() % p.size();
                if (at >= PacketDestinationIDOffset && at < PacketDestinationIDOffset + 4) at += 4;
                if (at < p.size()) p[at] = static_cast<uint8_t>(random());
            }
            if (random() % 2 == 0) {
                const uint32_t crc = PacketCrc32(p.data(), p.size());
                std::memcpy(p.data(), &crc, 4);
            }
            ::sendto(sockets[n % sockets.size()], p.data(), p.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof(to));
            ++Sent;
        }
        for (int fd : sockets) ::close(fd);
        Ended = true;
    }
    std::thread FThread;
};

double EnvOr(const char* Name, double Default) {
    const char* v = std::getenv(Name);
    return v != nullptr && *v != 0 ? std::atof(v) : Default;
}

// A flood of mutated datagrams, from the clients' own address among others: a client connected
// before it keeps working, and new clients connect during it. The flood lasts a few seconds
// here (QVL_FLOOD_SECONDS, QVL_FLOOD_RATE and QVL_FLOOD_SOURCES make another run by hand); the connect
// times are printed, and each connect has the client's own budget of about four seconds.
TEST(ClientTransportConcurrency, NewClientsConnectDuringAFloodOfMutatedDatagrams) {
    TServer server(qvlsUDP, [](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().PingClients = false;
    });
    TQVLClientConnectionManager client;
    auto early = MakeClient(server.UDPPort(), server.Host.ID);
    client.Connect(early, false, false);
    const double seconds = EnvOr("QVL_FLOOD_SECONDS", 3);
    const int32_t rate = static_cast<int32_t>(EnvOr("QVL_FLOOD_RATE", 6500));
    const int sources = static_cast<int>(EnvOr("QVL_FLOOD_SOURCES", 8));
    TFlood flood(server.UDPPort(), server.Host.ID, seconds, rate, sources);
    const auto floodStart = std::chrono::steady_clock::now();
    std::vector<double> times;
    for (int round = 0; round < 1000 && !flood.Ended; ++round) {
        // Into the flood before each connect.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 300 : 100));
        if (flood.Ended) break;
        auto fresh = MakeClient(server.UDPPort(), server.Host.ID);
        fresh->FConnectParams.ConnectDelay = 400;
        fresh->FConnectParams.ConnectRetryCount = 9;
        const auto start = std::chrono::steady_clock::now();
        try {
            client.Connect(fresh, false, false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connect " << round << " during the flood: " << e.what();
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        client.SendBuffer(fresh, Block{5, 6}, pccCommand);
        EXPECT_EQ(client.ReceiveBuffer(fresh), (Block{5, 6}));
        client.SendBuffer(early, Block{7}, pccCommand);
        EXPECT_EQ(client.ReceiveBuffer(early), Block{7});
        client.Disconnect(fresh, false);
    }
    const double floodMs = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - floodStart)
                               .count();
    ASSERT_FALSE(times.empty());
    std::sort(times.begin(), times.end());
    std::cout << "[ flood ] " << flood.Sent.load() << " datagrams from " << sources
              << " sources in " << floodMs << " ms; "
              << times.size() << " connects during it: median " << times[times.size() / 2]
              << " ms, slowest " << times.back() << " ms" << std::endl;
    client.Disconnect(early, false);
}

// Exactly once under 20 % loss and 10 % duplicates both ways, through the real client: every
// answer arrives, every command runs once, and the latency tail stays short. A lost
// acknowledgement of an answer is made good by the next request, and no side waits longer and
// longer between repeats. The p99 is printed; its bound here is loose, so a loaded machine
// gives the same verdict.
TEST(ClientTransportConcurrency, LossyLinkKeepsEveryCommandAndAShortTail) {
    // QVL_LOSS_RESEND_DELAY sets both ends' resend delay for a run by hand (300 by default).
    const int32_t resendDelay = static_cast<int32_t>(EnvOr("QVL_LOSS_RESEND_DELAY", 100));
    TServer server(qvlsUDP, [&](test::TTestHost& Host) {
        auto& n = Host.Editor.NetworkSettings();
        n.ServerResendDelay = resendDelay;
        n.ServerRequestDelay = 100;
        n.PingClients = false;
    });
    TQVLClientConnectionManager client;
    constexpr int Sessions = 2;
    constexpr int32_t Commands = 150;
    std::vector<std::vector<double>> times(Sessions);
    std::vector<int32_t> good(Sessions, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < Sessions; ++c)
        threads.emplace_back([&, c] {
            test::TQVLLossProxy proxy(server.UDPPort(), 4000u + static_cast<uint32_t>(c), 0.20,
                                      0.10, 5);
            auto session = MakeClient(proxy.Port(), server.Host.ID);
            session->FConnectParams.ConnectRetryCount = 30;
            session->FConnectParams.ResendDelay = resendDelay;
            session->FConnectParams.SendTimeOut = 30000;
            session->FConnectParams.StartReceiveTimeOut = 30000;
            session->FConnectParams.ReceiveTimeOut = 30000;
            try {
                client.Connect(session, false, false);
                for (int32_t i = 0; i < Commands; ++i) {
                    Block command = Pattern(8 + static_cast<size_t>(i % 5) * 200,
                                            static_cast<uint32_t>(c * 1000 + i));
                    std::memcpy(command.data(), &i, 4);
                    const auto start = std::chrono::steady_clock::now();
                    client.SendBuffer(session, command, pccCommand, true);
                    const Block answer = client.ReceiveBuffer(session);
                    times[static_cast<size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
                    if (answer != command) break;
                    ++good[static_cast<size_t>(c)];
                }
                client.Disconnect(session, false);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "session " << c << ": " << e.what();
            }
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (int c = 0; c < Sessions; ++c) {
        EXPECT_EQ(good[static_cast<size_t>(c)], Commands) << "session " << c;
        all.insert(all.end(), times[static_cast<size_t>(c)].begin(),
                   times[static_cast<size_t>(c)].end());
    }
    ASSERT_FALSE(all.empty());
    std::sort(all.begin(), all.end());
    const double p50 = all[all.size() / 2];
    const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::cout << "[ loss 20 %, duplicates 10 %, resend delay " << resendDelay << " ms ] "
              << all.size() << " commands: p50 " << p50
              << " ms, p99 " << p99 << " ms, max " << all.back() << " ms" << std::endl;
    EXPECT_LT(p99, 10000.0);
    std::lock_guard<std::mutex> lock(server.Log.Lock);
    ASSERT_EQ(server.Log.Sessions.size(), static_cast<size_t>(Sessions));
    for (auto& s : server.Log.Sessions) {
        std::lock_guard<std::mutex> sl(s->Lock);
        EXPECT_EQ(s->Commands.size(), static_cast<size_t>(Commands)); // none ran twice
        for (const auto& [number, runs] : s->Runs) EXPECT_EQ(runs, 1) << "command " << number;
    }
}

// A command whose answer takes longer than the acknowledgement delay (a lock wait): over TCP
// the command that went out settled the last answer's acknowledgement, so none goes alone;
// over UDP the command may be lost, and the acknowledgement still goes alone when it is owed
// past the delay.
TEST(ClientTransportConcurrency, ASentTCPCommandSettlesTheLastAnswersAcknowledgement) {
    TServer server(qvlsTCPandUDP,
                   [](test::TTestHost& Host) { Host.Editor.NetworkSettings().PingClients = false; });
    for (uint8_t protocol : {qvlTCP, qvlUDP}) {
        SCOPED_TRACE(protocol == qvlUDP ? "UDP" : "TCP");
        TQVLClientConnectionManager client;
        auto session = MakeClient(protocol == qvlUDP ? server.UDPPort() : server.TCPPort(),
                                  server.Host.ID, protocol);
        client.Connect(session, false, false);
        std::shared_ptr<test::TEchoSession> echo;
        {
            std::lock_guard<std::mutex> lock(server.Log.Lock);
            echo = server.Log.Sessions.back();
        }
        // One round: command A is answered, and command B, sent at once, is held on the
        // server (behind A's thread) for many times the delay. The late acknowledgements
        // the client sent alone meanwhile.
        uint8_t next = 1;
        auto round = [&]() -> uint64_t {
            const Block a{next, 0, 0, 0}, b{static_cast<uint8_t>(next + 1), 0, 0, 0};
            next = static_cast<uint8_t>(next + 2);
            {
                std::lock_guard<std::mutex> lock(echo->Lock);
                echo->BlockAfterAnswer = true;
            }
            const uint64_t before = client.LateAcknowledgementCount();
            auto both = std::async(std::launch::async, [&] {
                client.SendBuffer(session, a, pccCommand, true);
                const Block first = client.ReceiveBuffer(session);
                client.SendBuffer(session, b, pccCommand, true);
                return std::make_pair(first, client.ReceiveBuffer(session));
            });
            EXPECT_TRUE(echo->WaitFor([&] { return echo->Blocked; }));
            uint64_t late = 0;
            if (protocol == qvlTCP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                late = client.LateAcknowledgementCount() - before;
            } else {
                EXPECT_TRUE(test::Eventually(
                    [&] { return client.LateAcknowledgementCount() > before; }));
                late = client.LateAcknowledgementCount() - before;
            }
            echo->Release();
            const auto answers = both.get();
            EXPECT_EQ(answers.first, a);
            EXPECT_EQ(answers.second, b);
            return late;
        };
        if (protocol == qvlTCP) {
            // A client thread held off the processor between A's answer and B's send for
            // longer than the delay owes the acknowledgement alone rightly: a few rounds.
            uint64_t least = round();
            for (int i = 0; i < 3 && least > 0; ++i) least = std::min(least, round());
            EXPECT_EQ(least, 0u);
        } else {
            EXPECT_GE(round(), 1u);
        }
        client.Disconnect(session, false);
    }
}

// The process's manager is made once, by whichever thread comes first, and goes with the
// transport's shut-down.
TEST(ClientTransportConcurrency, OneManagerPerProcessUntilShutDown) {
    std::vector<std::future<TQVLClientConnectionManager*>> makers;
    for (int i = 0; i < 4; ++i)
        makers.push_back(std::async(std::launch::async,
                                    [] { return &TQVLClientConnectionManager::Instance(); }));
    TQVLClientConnectionManager* first = makers[0].get();
    for (size_t i = 1; i < makers.size(); ++i) EXPECT_EQ(makers[i].get(), first);
    TServer server(qvlsUDP);
    auto session = MakeClient(server.UDPPort(), server.Host.ID);
    first->Connect(session, false, false);
    TQVLClientConnectionManager::ShutdownClientTransport();
    TQVLClientConnectionManager::ShutdownClientTransport(); // a second time does nothing
    auto& again = TQVLClientConnectionManager::Instance();
    EXPECT_EQ(again.SessionCount(), 0u);
    TQVLClientConnectionManager::ShutdownClientTransport();
}

// Tuning measures the answer time with a test buffer; a large buffer then scales the
// time-outs from it.
TEST(ClientTransportConcurrency, TuningSetsTheTimeOutsFromTheAnswerTime) {
    TServer server(qvlsUDP);
    TQVLClientConnectionManager client;
    auto session = MakeClient(server.UDPPort(), server.Host.ID);
    auto& p = session->FConnectParams;
    p.ConnectionParamsTunning = true;
    p.MinSendTimeOut = 1000;
    client.Connect(session, false, true);
    const uint32_t answerTime = client.FindRecord(session.get())->AnswerTime;
    EXPECT_GT(answerTime, 0u);
    EXPECT_EQ(p.SendTimeOut, TunedTimeOut(answerTime, 1000));
    // Sending the measured time (a buffer with tuning on) doubles it into ReceiveTimeOut.
    EXPECT_EQ(p.ReceiveTimeOut, 2 * p.SendTimeOut);
    const Block large = Pattern(1431 * 20, 2);
    client.SendBuffer(session, large, pccCommand);
    EXPECT_EQ(client.ReceiveBuffer(session), large);
    const auto want = ScaledSendTimeOuts(static_cast<int64_t>(large.size()), p.PacketSize,
                                         p.TestPacketCount, answerTime, 1000, 0);
    EXPECT_EQ(p.SendTimeOut, want.SendTimeOut);
    EXPECT_EQ(p.ReceiveTimeOut, want.ReceiveTimeOut);
    client.Disconnect(session, false);
}

TEST(ClientTransport, NoServerSendsRetryCountPlusOneRequestsThen40023) {
    TQVLManualTransportClock clock(0xFFFFFF00u); // across the wrap of the ticks
    TQVLClientTransportOptions options;
    options.Clock = &clock;
    TQVLClientConnectionManager client(options);
    test::TQVLTestPeer capture = test::TQVLTestPeer::UDP();
    auto session = MakeClient(capture.LocalPort(), 99);
    session->FConnectParams.ConnectRetryCount = 2;
    session->FConnectParams.ConnectDelay = 700;
    auto done = std::async(std::launch::async,
                           [&] { return CodeOf([&] { client.Connect(session, false, false); }); });
    int requests = 0;
    Block packet;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::ReceiveCode(capture, pccConnect + pccLastPacket, packet));
        ++requests;
        // No second request before the delay has passed on the clock.
        EXPECT_FALSE(capture.Receive(packet, 50));
        for (int w = 0; w < 1000 && clock.WaiterCount() == 0; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.Advance(699);
        EXPECT_FALSE(capture.Receive(packet, 30));
        clock.Advance(1);
    }
    EXPECT_EQ(done.get(), 40023);
    EXPECT_EQ(requests, 3);
    EXPECT_FALSE(capture.Receive(packet, 100));
    EXPECT_EQ(client.SessionCount(), 0u);
    EXPECT_EQ(client.ConnectionCount(), 0u);
}

TEST(ClientTransportConcurrency, AUDPConnectToAClosedPortFailsAtOnce) {
    int32_t closed = 0;
    {
        test::TQVLTestPeer gone = test::TQVLTestPeer::UDP();
        closed = gone.LocalPort();
    }
    TQVLClientConnectionManager client;
    auto session = MakeClient(closed, 99);
    // Thirty retries a second apart would take half a minute: the system's refusal of the
    // first request ends the connect.
    session->FConnectParams.ConnectRetryCount = 30;
    session->FConnectParams.ConnectDelay = 1000;
    std::string message;
    EXPECT_EQ(CodeOf([&] {
                  try {
                      client.Connect(session, false, false);
                  } catch (const std::exception& e) {
                      message = e.what();
                      throw;
                  }
              }),
              40164);
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(closed)), std::string::npos) << message;
    EXPECT_NE(message.find("ECONNREFUSED"), std::string::npos) << message;
    EXPECT_EQ(client.SessionCount(), 0u);
}

// A TCP server made of one raw socket: it answers a client's connect, takes one command and
// then closes or resets the connection without a word.
struct TRawTCPServer {
    int Listener = -1;
    int Peer = -1;
    int32_t Port = 0;
    TQVLTCPFrameReader Reader{1 << 24};
    TRawTCPServer() {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(Listener, 4) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("cannot listen");
        Port = ntohs(a.sin_port);
    }
    ~TRawTCPServer() {
        if (Peer >= 0) ::close(Peer);
        ::close(Listener);
    }
    // The next packet the client sends (bounded: 10 s).
    bool Take(Block& Packet) {
        std::vector<Block> packets;
        for (int i = 0; i < 1000 && packets.empty(); ++i) {
            pollfd fd{Peer >= 0 ? Peer : Listener, POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0) continue;
            if (Peer < 0) {
                Peer = ::accept(Listener, nullptr, nullptr);
                continue;
            }
            uint8_t buffer[4096];
            const ssize_t got = ::recv(Peer, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            Reader.Feed(buffer, static_cast<size_t>(got), packets);
        }
        if (packets.empty()) return false;
        Packet = packets.front();
        return true;
    }
    void Send(const Block& Packet) {
        const Block frame = FramePacket(Packet.data(), Packet.size());
        (void)::send(Peer, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void End(bool Reset) {
        if (Reset) {
            linger hard{1, 0};
            ::setsockopt(Peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(Peer);
        Peer = -1;
    }
};

TEST(ClientTransportConcurrency, AnEndedTCPConnectionFailsTheWaitingCommandAtOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TRawTCPServer server;
        TQVLClientConnectionManager client;
        auto session = MakeClient(server.Port, 4242, qvlTCP);
        // Only the connection's end can fail the command within the test's bound.
        session->FConnectParams.SendTimeOut = 120000;
        session->FConnectParams.MinSendTimeOut = 120000;
        session->FConnectParams.StartReceiveTimeOut = 120000;
        session->FConnectParams.ReceiveTimeOut = 120000;
        auto connect = std::async(std::launch::async, [&] { client.Connect(session, false, false); });
        Block request;
        ASSERT_TRUE(server.Take(request));
        TQVLPacketHeader h;
        ASSERT_TRUE(test::ReadHeader(request, h));
        server.Send(test::TQVLTestPeer::MakePacket(
            test::MakeHeader(ServerPacketSignature, h.SourceID, 4242, h.ConnectionID, h.SessionID,
                             0, pccConnectAnswer + pccLastPacket, 0),
            test::TFakeServer::ShortAnswer(8192, 55)));
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        connect.get();
        auto outcome = std::async(std::launch::async, [&] {
            return CodeOf([&] {
                client.SendBuffer(session, Block{1, 2, 3}, pccCommand, true);
                client.ReceiveBuffer(session);
            });
        });
        Block command;
        ASSERT_TRUE(server.Take(command));
        server.End(reset);
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(outcome.get(), 0);
        for (int i = 0; i < 2000 && client.SessionCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(client.SessionCount(), 0u);
    }
}

// A TCP server of raw sockets that keeps every connection it accepts: a test answers each
// connect, takes the commands and echoes them, or ends one connection alone.
struct TRawTCPPeers {
    TRawTCPServer Listen;
    struct TPeer {
        int Socket = -1;
        TQVLTCPFrameReader Reader{1 << 24};
        std::vector<Block> Packets;
    };
    std::vector<std::unique_ptr<TPeer>> Peers;
    ~TRawTCPPeers() {
        for (auto& p : Peers)
            if (p->Socket >= 0) ::close(p->Socket);
    }
    // Accepts one more connection (bounded: 10 s).
    TPeer* Accept() {
        pollfd fd{Listen.Listener, POLLIN, 0};
        if (::poll(&fd, 1, 10000) <= 0) return nullptr;
        auto peer = std::make_unique<TPeer>();
        peer->Socket = ::accept(Listen.Listener, nullptr, nullptr);
        if (peer->Socket < 0) return nullptr;
        Peers.push_back(std::move(peer));
        return Peers.back().get();
    }
    // The next packet of that peer (bounded: 10 s).
    static bool Take(TPeer& Peer, Block& Packet) {
        for (int i = 0; i < 1000 && Peer.Packets.empty(); ++i) {
            pollfd fd{Peer.Socket, POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(Peer.Socket, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            Peer.Reader.Feed(buffer, static_cast<size_t>(got), Peer.Packets);
        }
        if (Peer.Packets.empty()) return false;
        Packet = Peer.Packets.front();
        Peer.Packets.erase(Peer.Packets.begin());
        return true;
    }
    static void Send(TPeer& Peer, const Block& Packet) {
        const Block frame = FramePacket(Packet.data(), Packet.size());
        (void)::send(Peer.Socket, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Answers a request with Code and Payload, under the request's own ids.
    static void Reply(TPeer& Peer, const Block& Request, int8_t Code, const Block& Payload) {
        TQVLPacketHeader h;
        test::ReadHeader(Request, h);
        Send(Peer, test::TQVLTestPeer::MakePacket(
                       test::MakeHeader(ServerPacketSignature, h.SourceID, 4242, h.ConnectionID,
                                        h.SessionID, h.RequestID, Code, 0),
                       Payload));
    }
};

// Sessions of one process over TCP each have a connection of their own: one that ends fails
// the command waiting on it at once and no other; the others' commands are answered after it.
TEST(ClientTransportConcurrency, AnEndedTCPConnectionEndsOnlyItsOwnSession) {
    constexpr int Sessions = 4;
    TRawTCPPeers server;
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<test::TClientSession>> sessions;
    std::vector<TRawTCPPeers::TPeer*> peers;
    for (int i = 0; i < Sessions; ++i) {
        auto session = MakeClient(server.Listen.Port, 4242, qvlTCP);
        session->FConnectParams.SendTimeOut = 120000;
        session->FConnectParams.MinSendTimeOut = 120000;
        session->FConnectParams.StartReceiveTimeOut = 120000;
        session->FConnectParams.ReceiveTimeOut = 120000;
        auto connect = std::async(std::launch::async, [&] { client.Connect(session, false, false); });
        TRawTCPPeers::TPeer* peer = server.Accept();
        ASSERT_NE(peer, nullptr) << "each session connects on a connection of its own";
        Block request;
        ASSERT_TRUE(TRawTCPPeers::Take(*peer, request));
        // The connect answer carries the server's id of the session (its own per session).
        TQVLPacketHeader h;
        ASSERT_TRUE(test::ReadHeader(request, h));
        TRawTCPPeers::Send(*peer, test::TQVLTestPeer::MakePacket(
                                      test::MakeHeader(ServerPacketSignature, h.SourceID, 4242,
                                                       h.ConnectionID, h.SessionID, 0,
                                                       pccConnectAnswer + pccLastPacket, 0),
                                      test::TFakeServer::ShortAnswer(8192, 100 + i)));
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        connect.get();
        sessions.push_back(session);
        peers.push_back(peer);
    }
    EXPECT_EQ(client.ConnectionCount(), static_cast<size_t>(Sessions));
    std::vector<std::future<std::pair<int, Block>>> waits;
    for (int i = 0; i < Sessions; ++i)
        waits.push_back(std::async(std::launch::async, [&, i] {
            Block answer;
            const int code = CodeOf([&] {
                client.SendBuffer(sessions[i], Pattern(40, i), pccCommand, true);
                answer = client.ReceiveBuffer(sessions[i]);
            });
            return std::make_pair(code, answer);
        }));
    std::vector<Block> commands(Sessions);
    for (int i = 0; i < Sessions; ++i) ASSERT_TRUE(TRawTCPPeers::Take(*peers[i], commands[i]));
    // Every caller waits now; the second session's connection is reset.
    linger hard{1, 0};
    ::setsockopt(peers[1]->Socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peers[1]->Socket);
    peers[1]->Socket = -1;
    ASSERT_EQ(waits[1].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(waits[1].get().first, 0);
    for (int i = 0; i < Sessions; ++i)
        if (i != 1)
            EXPECT_EQ(waits[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "session " << i << " still waits for its answer";
    // The others' answers (their commands echoed) reach each its own caller.
    for (int i = Sessions - 1; i >= 0; --i)
        if (i != 1)
            TRawTCPPeers::Reply(*peers[i], commands[i], pccAnswer + pccLastPacket,
                                test::PayloadOf(commands[i]));
    for (int i = 0; i < Sessions; ++i) {
        if (i == 1) continue;
        ASSERT_EQ(waits[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto [code, answer] = waits[i].get();
        EXPECT_EQ(code, 0) << "session " << i;
        EXPECT_EQ(answer, Pattern(40, i)) << "session " << i;
    }
    // The ended session goes, and then its connection, off the caller's thread.
    for (int i = 0; i < 2000 && client.ConnectionCount() != Sessions - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client.SessionCount(), static_cast<size_t>(Sessions - 1));
    EXPECT_EQ(client.ConnectionCount(), static_cast<size_t>(Sessions - 1));
}

// A process's TCP sessions to one server each have a connection of their own up to 32; the
// sessions beyond share them, the fewest sessions first. All run at once and each gets its own
// answers, every command once; a session that ends while the other session of its shared
// connection waits leaves the connection to it; a server that stops fails every waiting
// command at once.
TEST(ClientTransportConcurrency, TCPSessionsOfOneProcessOnConnectionsOfTheirOwn) {
    constexpr int Own = static_cast<int>(client_detail::MaxOwnTCPConnections);
    constexpr int Sessions = Own + 4, Commands = 5;
    TServer server(qvlsTCP);
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<test::TClientSession>> sessions;
    for (int i = 0; i < Sessions; ++i) {
        auto s = MakeClient(server.TCPPort(), server.Host.ID, qvlTCP);
        s->FConnectParams.StartReceiveTimeOut = 120000;
        s->FConnectParams.ReceiveTimeOut = 120000;
        client.Connect(s, false, false);
        sessions.push_back(s);
    }
    EXPECT_EQ(client.ConnectionCount(), static_cast<size_t>(Own));
    std::vector<std::future<int>> runs;
    for (int i = 0; i < Sessions; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            int good = 0;
            for (int k = 0; k < Commands; ++k) {
                Block command = Pattern(4 + (k * 31 + i * 7) % 300, i * 100 + k);
                const int32_t number = i * 1000 + k;
                std::memcpy(command.data(), &number, 4);
                client.SendBuffer(sessions[i], command, pccCommand, true);
                good += client.ReceiveBuffer(sessions[i]) == command;
            }
            return good;
        }));
    for (auto& r : runs) EXPECT_EQ(r.get(), Commands);
    std::vector<std::shared_ptr<test::TEchoSession>> echo;
    {
        std::lock_guard<std::mutex> lock(server.Log.Lock);
        ASSERT_EQ(server.Log.Sessions.size(), static_cast<size_t>(Sessions));
        echo = server.Log.Sessions;
    }
    std::map<int32_t, int32_t> runsOf;
    for (auto& e : echo) {
        std::lock_guard<std::mutex> guard(e->Lock);
        for (const auto& [number, times] : e->Runs) runsOf[number] += times;
    }
    EXPECT_EQ(runsOf.size(), static_cast<size_t>(Sessions * Commands));
    for (const auto& [number, times] : runsOf) EXPECT_EQ(times, 1) << number;

    // A message of the server reaches its session, however many endpoints the process holds
    // beside its MaxThreadCount (16 here).
    server.Manager->SendMessage(*echo[Sessions - 1], Block{5, 6, 7});
    for (int i = 0; i < 2000 && sessions[Sessions - 1]->MessageCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sessions[Sessions - 1]->MessageCount(), 1u);

    // The first session beyond the bound shares the first connection (the fewest sessions,
    // the first found). Its command waits on the server while the first session ends.
    auto sharing = sessions[Own];
    {
        std::lock_guard<std::mutex> lock(echo[Own]->Lock);
        echo[Own]->Block = true;
    }
    auto waiting = std::async(std::launch::async, [&] {
        client.SendBuffer(sharing, Block{9, 9, 9, 9}, pccCommand, true);
        return client.ReceiveBuffer(sharing);
    });
    ASSERT_TRUE(echo[Own]->WaitFor([&] { return echo[Own]->Blocked; }));
    client.Disconnect(sessions[0], false);
    EXPECT_EQ(client.ConnectionCount(), static_cast<size_t>(Own)) << "still carries a session";
    echo[Own]->Release();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), (Block{9, 9, 9, 9}));

    // Every other session waits for an answer that does not come; the server stops.
    for (auto& e : echo) {
        std::lock_guard<std::mutex> guard(e->Lock);
        e->Silent = true;
    }
    std::vector<std::future<int>> silent;
    for (int i = 1; i < Sessions; i += 2)
        silent.push_back(std::async(std::launch::async, [&, i] {
            return CodeOf([&] {
                client.SendBuffer(sessions[i], Block{1, 2, 3, 4}, pccCommand, true);
                client.ReceiveBuffer(sessions[i]);
            });
        }));
    for (int i = 1; i < Sessions; i += 2)
        ASSERT_TRUE(echo[i]->WaitFor([&] { return echo[i]->Commands.size() > Commands; }))
            << "session " << i;
    server.Manager.reset();
    for (auto& f : silent) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_NE(f.get(), 0);
    }
    for (int i = 0; i < 2000 && (client.SessionCount() != 0 || client.ConnectionCount() != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client.SessionCount(), 0u);
    EXPECT_EQ(client.ConnectionCount(), 0u);
}

// A server that takes fewer connections from a host than the process has sessions closes the
// connections beyond them at once: those sessions share the connections it kept.
TEST(ClientTransportConcurrency, TCPSessionsBeyondTheServersConnectionsShare) {
    TServer server(qvlsTCP, [](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.MaxTCPConnectionsPerHost = 2;
    });
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<test::TClientSession>> sessions;
    for (int i = 0; i < 5; ++i) {
        auto s = MakeClient(server.TCPPort(), server.Host.ID, qvlTCP);
        ASSERT_EQ(CodeOf([&] { client.Connect(s, false, false); }), 0) << "session " << i;
        sessions.push_back(s);
    }
    EXPECT_EQ(client.ConnectionCount(), 2u);
    for (int i = 0; i < 5; ++i) {
        const Block command = Pattern(20, i);
        client.SendBuffer(sessions[i], command, pccCommand, true);
        EXPECT_EQ(client.ReceiveBuffer(sessions[i]), command) << "session " << i;
    }
    for (auto& s : sessions) client.Disconnect(s, false);
    EXPECT_EQ(client.ConnectionCount(), 0u);
}

TEST(ClientTransportConcurrency, ServerSettingsAndTheChallenge) {
    TServer server(qvlsUDP, [](test::TTestHost& Host) {
        Host.Crypto.CryptoAlgorithm = craBlowfish;
        Host.Crypto.Password = "right";
        auto& n = Host.Editor.NetworkSettings();
        n.StartReceiveTimeOut = 4321;
        n.ReceiveTimeOut = 8765;
        n.PingCount = 7;
    });
    TQVLClientConnectionManager client;
    auto session = MakeClient(server.UDPPort(), server.Host.ID);
    auto& p = session->FConnectParams;
    p.CryptoInfo = server.Host.Crypto;
    p.UseServerSettings = true;
    p.ConnectRetryCount = 0;
    client.Connect(session, false, false);
    EXPECT_EQ(p.StartReceiveTimeOut, 4321);
    EXPECT_EQ(p.ReceiveTimeOut, 8765);
    EXPECT_EQ(p.PingCount, 7);
    EXPECT_EQ(p.CryptoInfo.Password, "right") << "crypto stays the session's own";
    EXPECT_EQ(p.RemotePort, server.UDPPort());
    client.SendBuffer(session, Block{1, 2, 3}, pccCommand);
    EXPECT_EQ(client.ReceiveBuffer(session), (Block{1, 2, 3}));
    client.Disconnect(session, false);

    auto wrong = MakeClient(server.UDPPort(), server.Host.ID);
    wrong->FConnectParams.CryptoInfo = server.Host.Crypto;
    wrong->FConnectParams.CryptoInfo.Password = "wrong";
    wrong->FConnectParams.ConnectRetryCount = 0;
    wrong->FConnectParams.StartReceiveTimeOut = 500;
    const int32_t code = CodeOf([&] { client.Connect(wrong, false, false); });
    EXPECT_TRUE(code == 40023 || code == 40039 || code == 40104) << code;
    EXPECT_EQ(client.SessionCount(), 0u);
}

} // namespace
} // namespace qvl
