#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "net/socket/tcp_frame_reader.h"
#include "net/socket/tcp_sockets.h"
#include "net/test_peer.h"
#include "platform/endian.h"

namespace qvl {
namespace {

using Block = std::vector<uint8_t>;

// What a socket object received, with its peers; waits are bounded by a real safety limit only.
struct TInbox {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Block> Blocks;
    std::vector<int32_t> Ports;
    std::vector<int32_t> Disconnected;

    TQVLDataReceivedEvent Event() {
        return [this](const uint8_t* Buffer, size_t Count, const std::string&, int32_t Port) {
            std::lock_guard<std::mutex> guard(Lock);
            Blocks.emplace_back(Buffer, Buffer + Count);
            Ports.push_back(Port);
            Changed.notify_all();
        };
    }
    TQVLDisconnectEvent DisconnectEvent() {
        return [this](const std::string& Host, int32_t Port, uint64_t) {
            EXPECT_EQ(Host, "127.0.0.1");
            std::lock_guard<std::mutex> guard(Lock);
            Disconnected.push_back(Port);
            Changed.notify_all();
        };
    }
    // The peers reported gone so far: more may come while a test looks (its own peers close
    // as it ends), so it looks at a copy taken under the lock.
    std::vector<int32_t> Disconnects() {
        std::lock_guard<std::mutex> guard(Lock);
        return Disconnected;
    }
    template <class TPred> bool WaitUntil(TPred Pred) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(10), Pred);
    }
    bool WaitFor(size_t Count) {
        return WaitUntil([&] { return Blocks.size() >= Count; });
    }
};

Block Packet(size_t Size, uint8_t Seed) {
    Block packet(Size);
    for (size_t i = 0; i < Size; ++i)
        packet[i] = static_cast<uint8_t>(Seed + i);
    return packet;
}

// A plain blocking TCP peer on the loopback.
struct TPeer {
    int Socket = -1;
    int32_t Port = 0;
    TQVLTCPFrameReader Reader{1 << 24};

    explicit TPeer(int32_t ServerPort) {
        Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(ServerPort));
        EXPECT_EQ(connect(Socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(Socket, reinterpret_cast<sockaddr*>(&local), &length);
        Port = ntohs(local.sin_port);
    }
    ~TPeer() {
        if (Socket >= 0) close(Socket);
    }
    void SendRaw(const Block& Bytes) {
        EXPECT_EQ(send(Socket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Bytes.size()));
    }
    void Send(const Block& Packet) { SendRaw(FramePacket(Packet.data(), Packet.size())); }
    // Closes the connection in order (FIN).
    void Close() {
        close(Socket);
        Socket = -1;
    }
    // Resets the connection: SO_LINGER 0 makes close send RST.
    void Reset() {
        linger hard{1, 0};
        setsockopt(Socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(Socket);
        Socket = -1;
    }
    // The next packet, or an empty block when the connection ends or 10 s pass.
    Block Receive() {
        std::vector<Block> packets;
        while (packets.empty()) {
            pollfd fd{Socket, POLLIN, 0};
            if (poll(&fd, 1, 10000) <= 0) return {};
            uint8_t buffer[4096];
            const ssize_t got = recv(Socket, buffer, sizeof buffer, 0);
            if (got <= 0) return {};
            Reader.Feed(buffer, static_cast<size_t>(got), packets);
        }
        return packets.front();
    }
    // True when the server has closed the connection (within 10 s).
    bool SeesEnd() {
        pollfd fd{Socket, POLLIN, 0};
        if (poll(&fd, 1, 10000) <= 0) return false;
        uint8_t byte;
        return recv(Socket, &byte, 1, 0) <= 0;
    }
};

int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

TQVLTCPServer::TSettings ServerSettings(int32_t Port = 0) {
    TQVLTCPServer::TSettings settings;
    settings.LocalHost = "127.0.0.1";
    settings.LocalPort = Port;
    settings.MaxFrameLength = 1000;
    return settings;
}

bool WaitForConnections(const TQVLTCPServer& Server, size_t Count) {
    for (int i = 0; i < 10000; ++i) {
        if (Server.ConnectionCount() == Count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(TCPServerConcurrency, FramesSurviveAnyCutOfTheStream) {
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event());
    TPeer peer(server.LocalPort());
    Block stream = FramePacket(Packet(33, 1).data(), 33);
    const Block second = FramePacket(Packet(300, 2).data(), 300);
    stream.insert(stream.end(), second.begin(), second.end());
    for (uint8_t byte : stream)
        peer.SendRaw({byte});
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.Blocks[0], Packet(33, 1));
    EXPECT_EQ(inbox.Blocks[1], Packet(300, 2));
    EXPECT_EQ(inbox.Ports[0], peer.Port);
}

TEST(TCPServerConcurrency, AResetClosesOnlyItsConnection) {
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event(), inbox.DisconnectEvent());
    TPeer a(server.LocalPort()), b(server.LocalPort()), c(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 3));
    b.Reset();
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{b.Port});
    EXPECT_EQ(server.ConnectionCount(), 2u);
    // The other two go on both ways, and a new peer is accepted.
    a.Send(Packet(40, 1));
    c.Send(Packet(41, 2));
    TPeer d(server.LocalPort());
    d.Send(Packet(42, 3));
    ASSERT_TRUE(inbox.WaitFor(3));
    const Block toA = Packet(50, 9), toC = Packet(51, 8);
    server.SendBuffer(toA.data(), toA.size(), "127.0.0.1", a.Port);
    server.SendBuffer(toC.data(), toC.size(), "127.0.0.1", c.Port);
    EXPECT_EQ(a.Receive(), toA);
    EXPECT_EQ(c.Receive(), toC);
    // A send to the reset peer, or to no peer at all, sends nothing.
    server.SendBuffer(toA.data(), toA.size(), "127.0.0.1", b.Port);
    server.SendBuffer(toA.data(), toA.size(), "127.0.0.2", a.Port);
    const Block marker = Packet(60, 7);
    server.SendBuffer(marker.data(), marker.size(), "127.0.0.1", a.Port);
    EXPECT_EQ(a.Receive(), marker);
}

TEST(TCPServerConcurrency, AnOrderlyCloseIsToldAsAResetIs) {
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event(), inbox.DisconnectEvent());
    TPeer a(server.LocalPort()), b(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 2));
    b.Close();
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{b.Port});
    EXPECT_EQ(server.ConnectionCount(), 1u);
    a.Send(Packet(40, 1));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Ports[0], a.Port);
}

TEST(TCPServerConcurrency, AnOverLongLengthClosesOnlyThatPeer) {
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event(), inbox.DisconnectEvent());
    TPeer good(server.LocalPort()), bad(server.LocalPort());
    Block prefix(4);
    StoreLE<uint32_t>(prefix.data(), 1001);
    bad.SendRaw(prefix);
    EXPECT_TRUE(bad.SeesEnd());
    good.Send(Packet(100, 4));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Ports[0], good.Port);
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{bad.Port});
}

TEST(TCPServerConcurrency, NoConnectionHoldsMoreThanItsShareOfTheIncomingBytes) {
    TInbox inbox;
    auto settings = ServerSettings();
    settings.MaxIncomingBytes = 1200; // two connections: 600 bytes each
    TQVLTCPServer server(settings, inbox.Event(), inbox.DisconnectEvent());
    auto greedy = test::TQVLTestPeer::TCP(server.LocalPort());
    auto fair = test::TQVLTestPeer::TCP(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 2));
    // A frame of 800 announced, 700 bytes of it sent: past the share, that connection goes.
    const Block frame = FramePacket(Packet(800, 1).data(), 800);
    greedy.SendRaw(Block(frame.begin(), frame.begin() + 700));
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{greedy.LocalPort()});
    Block none;
    EXPECT_FALSE(greedy.Receive(none, 10000));
    // The other peer's frames within its share arrive; alone, its share is the whole.
    fair.Send(Packet(500, 2));
    ASSERT_TRUE(WaitForConnections(server, 1));
    fair.Send(Packet(900, 3));
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.Blocks[0], Packet(500, 2));
    EXPECT_EQ(inbox.Blocks[1], Packet(900, 3));
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(TCPServerConcurrency, APeerThatStopsReadingDelaysNobodyElse) {
    TInbox inbox;
    auto settings = ServerSettings();
    settings.MaxFrameLength = 1 << 20;
    settings.SendTimeOut = 1000;
    TQVLTCPServer server(settings, inbox.Event(), inbox.DisconnectEvent());
    TPeer stalled(server.LocalPort()), reader(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 2));
    // Fill the stalled peer's path until its sends block, then give up on it.
    std::thread flooder([&] {
        const Block big(1 << 20, 0x5A);
        for (int i = 0; i < 64; ++i)
            server.SendBuffer(big.data(), big.size(), "127.0.0.1", stalled.Port);
    });
    for (uint8_t i = 0; i < 20; ++i) {
        const Block packet = Packet(100, i);
        server.SendBuffer(packet.data(), packet.size(), "127.0.0.1", reader.Port);
        EXPECT_EQ(reader.Receive(), packet);
    }
    flooder.join();
    // The stalled peer's connection was closed when its send could not complete.
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{stalled.Port});
}

TEST(TCPServerConcurrency, AServerPortNeverMovesAndConnectionsBeyondTheLimitAreClosed) {
    TQVLTCPServer first(ServerSettings(), nullptr);
    try {
        TQVLTCPServer second(ServerSettings(first.LocalPort()), nullptr);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 40032);
        EXPECT_NE(std::string(e.what()).find("EADDRINUSE (Address already in use)"),
                  std::string::npos)
            << e.what();
    }
    auto settings = ServerSettings();
    settings.MaxConnectionsPerHost = 1;
    TQVLTCPServer limited(settings, nullptr);
    TPeer kept(limited.LocalPort());
    ASSERT_TRUE(WaitForConnections(limited, 1));
    TPeer refused(limited.LocalPort());
    EXPECT_TRUE(refused.SeesEnd());
    EXPECT_EQ(limited.ConnectionCount(), 1u);
}

// Runs the test clock on until the server has closed one connection, which must be Peer's:
// the frame it left half read has passed the receive time-out.
void ExpectHalfReadFrameTimesOut(TQVLTCPServer& Server, TQVLManualTransportClock& Clock,
                                 TInbox& Inbox, TPeer& Peer) {
    const size_t before = Server.ConnectionCount();
    for (int i = 0; i < 10000 && Server.ConnectionCount() == before; ++i) {
        Clock.Advance(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(Peer.SeesEnd());
    ASSERT_TRUE(Inbox.WaitUntil([&] { return !Inbox.Disconnected.empty(); }));
    EXPECT_EQ(Inbox.Disconnects(), std::vector<int32_t>{Peer.Port});
}

TEST(TCPServerConcurrency, AFrameHalfReadPastTheReceiveTimeOutClosesItsConnection) {
    TInbox inbox;
    TQVLManualTransportClock clock(0xFFFFFF00u);
    auto settings = ServerSettings();
    settings.ReceiveTimeOut = 1000;
    settings.Clock = &clock;
    TQVLTCPServer server(settings, inbox.Event(), inbox.DisconnectEvent());
    TPeer slow(server.LocalPort()), idle(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 2));
    const Block frame = FramePacket(Packet(100, 1).data(), 100);
    slow.SendRaw(Block(frame.begin(), frame.begin() + 10));
    // The idle peer, between frames, stays.
    ExpectHalfReadFrameTimesOut(server, clock, inbox, slow);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    idle.Send(Packet(40, 2));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Ports[0], idle.Port);
}

// A thread waiting on one connection (a command thread waiting for its client's next packet):
// a wake-up or the time ends its wait; bytes that come are read and handed on once; the
// connection is read by its receive thread again afterwards, and a frame left half read still
// closes it at the receive time-out.
TEST(TCPServerConcurrency, ACallerReadsItsConnectionAndAFrameLeftHalfReadStillTimesOut) {
    TInbox inbox;
    TQVLManualTransportClock clock(0xFFFFFF00u);
    auto settings = ServerSettings();
    settings.ReceiveTimeOut = 1000;
    settings.Clock = &clock;
    TQVLTCPServer server(settings, inbox.Event(), inbox.DisconnectEvent());
    TPeer peer(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 1));
    auto wake = std::make_shared<const TQVLCallerWake>();
    ASSERT_GE(wake->Fd(), 0);
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", peer.Port == 1 ? 2 : 1, wake, 10), -1)
        << "no connection with that peer";
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", peer.Port, nullptr, 10), -1) << "no wake-up";
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", peer.Port, wake, 20), 0);
    wake->Wake();
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", peer.Port, wake, 10000), 1) << "woken";

    // A whole packet and the first bytes of the next come while the caller waits.
    Block bytes = FramePacket(Packet(60, 3).data(), 60);
    const Block next = FramePacket(Packet(100, 1).data(), 100);
    bytes.insert(bytes.end(), next.begin(), next.begin() + 10);
    std::atomic<int> got{-2};
    std::thread caller(
        [&] { got.store(server.ReceiveOnCaller("127.0.0.1", peer.Port, wake, 10000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the caller is waiting
    peer.SendRaw(bytes);
    caller.join();
    EXPECT_EQ(got.load(), 1);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Blocks[0], Packet(60, 3));
    // Nobody waits on it now: the half-read frame times out on the receive thread's watch.
    ExpectHalfReadFrameTimesOut(server, clock, inbox, peer);
    EXPECT_EQ(inbox.Blocks.size(), 1u);

    // Another connection, read by its receive thread after a caller's wait on it.
    TPeer later(server.LocalPort());
    ASSERT_TRUE(WaitForConnections(server, 1));
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", later.Port, wake, 20), 0);
    later.Send(Packet(40, 2));
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.Ports[1], later.Port);

    // The wake-up's owner goes (its session ended) while the caller set holds it: it stays
    // open, its number not the system's to give again, until another caller's wake-up takes
    // its place in the set; that one ends the wait at once.
    std::weak_ptr<const TQVLCallerWake> gone = wake;
    const int goneFd = wake->Fd();
    wake.reset();
    ASSERT_FALSE(gone.expired()) << "closed while the caller set holds it";
    EXPECT_EQ(fcntl(goneFd, F_GETFD), FD_CLOEXEC);
    auto other = std::make_shared<const TQVLCallerWake>();
    ASSERT_GE(other->Fd(), 0);
    EXPECT_NE(other->Fd(), goneFd);
    other->Wake();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.ReceiveOnCaller("127.0.0.1", later.Port, other, 10000), 1) << "woken";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(gone.expired()) << "out of the set and closed";
}

TEST(TCPServer, TheAcceptBackOffGrowsFrom10To100Milliseconds) {
    std::vector<uint32_t> steps;
    for (uint32_t backOff = 0; steps.size() < 6;)
        steps.push_back(backOff = NextAcceptBackOff(backOff));
    EXPECT_EQ(steps, (std::vector<uint32_t>{10, 20, 40, 80, 100, 100}));
}

// A caller that reads its peer's end while the connection's receive thread holds an event for
// the same bytes (the end came while the caller was busy in the handler): the connection is let
// go by its receive thread alone, so that thread never touches an object the caller freed. Each
// round's packet is handed on once and its end is told once; the server serves a new peer
// afterwards. (The fault, a connection freed under its receive thread, shows under
// AddressSanitizer.)
TEST(TCPServerConcurrency, ACallerThatReadsItsPeersEndLeavesTheConnectionToItsReceiveThread) {
    TInbox inbox;
    std::atomic<std::thread::id> callerThread{};
    auto received = inbox.Event();
    TQVLTCPServer server(
        ServerSettings(),
        [&](const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port) {
            received(Buffer, Count, Host, Port);
            // Busy on the caller's thread: the peer's end comes meanwhile and wakes the
            // receive thread, which finds the connection being read.
            if (std::this_thread::get_id() == callerThread.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        inbox.DisconnectEvent());
    auto wake = std::make_shared<const TQVLCallerWake>();
    ASSERT_GE(wake->Fd(), 0);
    constexpr int Rounds = 40;
    for (int round = 0; round < Rounds; ++round) {
        TPeer peer(server.LocalPort());
        ASSERT_TRUE(WaitForConnections(server, 1));
        std::atomic<bool> waiting{false};
        std::thread caller([&] {
            callerThread.store(std::this_thread::get_id());
            const auto start = std::chrono::steady_clock::now();
            // Until the connection has gone (or a bound of 10 s).
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
                waiting.store(true);
                if (server.ReceiveOnCaller("127.0.0.1", peer.Port, wake, 50) < 0) break;
            }
            callerThread.store(std::thread::id());
        });
        while (!waiting.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the caller waits
        peer.Send(Packet(40, static_cast<uint8_t>(round)));
        peer.Close();
        caller.join();
        ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.Disconnected.size() > size_t(round); }));
        ASSERT_TRUE(WaitForConnections(server, 0));
    }
    ASSERT_TRUE(inbox.WaitFor(Rounds));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing more comes
    EXPECT_EQ(inbox.Blocks.size(), size_t(Rounds));
    EXPECT_EQ(inbox.Disconnects().size(), size_t(Rounds));
    TPeer next(server.LocalPort());
    next.Send(Packet(40, 7));
    ASSERT_TRUE(inbox.WaitFor(Rounds + 1));
    EXPECT_EQ(inbox.Ports.back(), next.Port);
}

// A caller that reaches a connection the moment the accept lists it (its receive thread still
// accepting) waits on it like any other: the connection stays open and its packet is handed on.
// (The fault, a connection shut by the caller's first wait before its thread's set held it,
// lost the packet and told an end nobody made.)
TEST(TCPServerConcurrency, ACallerAtAFreshlyAcceptedConnectionKeepsIt) {
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event(), inbox.DisconnectEvent());
    auto wake = std::make_shared<const TQVLCallerWake>();
    ASSERT_GE(wake->Fd(), 0);
    constexpr int Rounds = 100;
    for (int round = 0; round < Rounds; ++round) {
        TPeer peer(server.LocalPort());
        // No pause: the caller comes as soon as the connection is listed.
        const auto start = std::chrono::steady_clock::now();
        int waited = -1;
        while (waited < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            waited = server.ReceiveOnCaller("127.0.0.1", peer.Port, wake, 0);
        ASSERT_EQ(waited, 0) << round;
        peer.Send(Packet(40, static_cast<uint8_t>(round)));
        ASSERT_TRUE(inbox.WaitFor(size_t(round) + 1)) << round;
        EXPECT_EQ(inbox.Blocks.back(), Packet(40, static_cast<uint8_t>(round)));
        EXPECT_EQ(inbox.Disconnects().size(), size_t(round)) << "an end nobody made";
        peer.Close();
        ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.Disconnected.size() > size_t(round); }));
    }
}

TEST(TCPServerConcurrency, OutOfDescriptorsIsReportedOnceAndAcceptsResume) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory); with none left they
    // report a fault of their own. The optimised build runs this test.
    GTEST_SKIP() << "needs a process whose checks take no descriptors";
#endif
    std::mutex lock;
    std::vector<int32_t> errors;
    auto onError = [&](int32_t Code, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(Code);
    };
    TInbox inbox;
    TQVLTCPServer server(ServerSettings(), inbox.Event(), nullptr, onError);
    // The peers' sockets are made first; then no descriptor is left, so accept fails (EMFILE)
    // again and again while they wait in the backlog.
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(peers.back() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.LocalPort()));
    for (int peer : peers)
        EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Several back-offs pass (10 + 20 + 40 + 80 + 100 ms at least).
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(lock);
        if (!errors.empty() && i >= 40) break;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(WaitForConnections(server, 3));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(errors, std::vector<int32_t>{40160});
    }
    for (int peer : peers)
        close(peer);
}

TEST(TCPClientConcurrency, ReconnectsAfterTheServerClosesIt) {
    TInbox serverInbox, clientInbox;
    auto server = std::make_unique<TQVLTCPServer>(ServerSettings(), serverInbox.Event());
    const int32_t port = server->LocalPort();
    TQVLTCPClient::TSettings settings;
    settings.RemotePort = port;
    TQVLTCPClient client(settings, clientInbox.Event());
    const Block hello = Packet(40, 1);
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(serverInbox.WaitFor(1));
    // An answer comes back to the client's receive thread.
    server->SendBuffer(hello.data(), hello.size(), "127.0.0.1", serverInbox.Ports[0]);
    ASSERT_TRUE(clientInbox.WaitFor(1));
    EXPECT_EQ(clientInbox.Blocks[0], hello);
    server.reset();
    for (int i = 0; i < 10000 && client.Connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(client.Connected());
    TInbox again;
    TQVLTCPServer restarted(ServerSettings(port), again.Event());
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(again.WaitFor(1));
    EXPECT_EQ(again.Blocks[0], hello);
}

TEST(TCPClientConcurrency, AClosedPortOrAnUnresolvableHostRaisesAndSendsNothing) {
    int32_t port = 0;
    {
        TQVLTCPServer probe(ServerSettings(), nullptr);
        port = probe.LocalPort();
    }
    TQVLTCPClient::TSettings settings;
    settings.RemotePort = port;
    TQVLTCPClient client(settings, nullptr);
    const Block packet = Packet(40, 1);
    try {
        client.SendBuffer(packet.data(), packet.size());
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 40162);
        EXPECT_NE(std::string(e.what()).find("ECONNREFUSED (Connection refused)"),
                  std::string::npos)
            << e.what();
    }
    settings.RemoteHost = "";
    TQVLTCPClient nowhere(settings, nullptr);
    try {
        nowhere.SendBuffer(packet.data(), packet.size());
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 50481);
    }
}

TEST(TCPServerConcurrency, StoppingEndsTheThreadsAndRestoresTheDescriptors) {
    const int before = OpenDescriptorCount();
    {
        TInbox inbox;
        TQVLTCPServer server(ServerSettings(), inbox.Event());
        TQVLTCPClient::TSettings settings;
        settings.RemotePort = server.LocalPort();
        TQVLTCPClient client(settings, nullptr);
        const Block packet = Packet(40, 1);
        client.SendBuffer(packet.data(), packet.size());
        ASSERT_TRUE(inbox.WaitFor(1));
        EXPECT_TRUE(client.Stop(5000));
        EXPECT_TRUE(server.Stop(5000));
        EXPECT_EQ(server.ConnectionCount(), 0u);
        client.SendBuffer(packet.data(), packet.size()); // stopped: nothing is sent
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Several receive threads: connections go to them in turn, a handler held up on one thread
// holds up only the connections that thread reads, every frame arrives once and in its
// connection's order, a reset is told for its peer only, and the stop ends every thread and
// gives every descriptor back.
TEST(TCPServerConcurrency, SeveralReceiveThreadsReadTheirOwnConnections) {
    const int before = OpenDescriptorCount();
    {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, release = false;
        std::map<int32_t, std::vector<uint8_t>> seen; // peer port -> first bytes, in order
        std::vector<int32_t> gone;
        auto handler = [&](const uint8_t* Buffer, size_t Count, const std::string&, int32_t Port) {
            ASSERT_GE(Count, 1u);
            std::unique_lock<std::mutex> guard(lock);
            seen[Port].push_back(Buffer[0]);
            changed.notify_all();
            if (Buffer[0] == 200) { // holds its thread until released
                held = true;
                changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
            }
        };
        auto disconnect = [&](const std::string&, int32_t Port, uint64_t) {
            std::lock_guard<std::mutex> guard(lock);
            gone.push_back(Port);
            changed.notify_all();
        };
        TQVLTCPServer::TSettings settings = ServerSettings();
        settings.ReceiveThreads = 3;
        TQVLTCPServer server(settings, handler, disconnect);
        // Peer i is read by thread i % 3: all connect before the first thread is held.
        std::vector<std::unique_ptr<TPeer>> peers;
        for (size_t i = 0; i < 6; ++i) {
            peers.push_back(std::make_unique<TPeer>(server.LocalPort()));
            ASSERT_TRUE(WaitForConnections(server, i + 1));
        }
        const auto count = [&](size_t Peer) {
            auto found = seen.find(peers[Peer]->Port);
            return found == seen.end() ? size_t{0} : found->second.size();
        };
        peers[0]->Send(Packet(40, 200));
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
        }
        for (size_t i = 0; i < peers.size(); ++i)
            for (uint8_t k = 0; k < 20; ++k) peers[i]->Send(Packet(40 + k, k));
        {
            // The connections of the other threads go on meanwhile.
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] {
                return count(1) == 20 && count(2) == 20 && count(4) == 20 && count(5) == 20;
            }));
            EXPECT_EQ(count(3), 0u); // read by the held thread
            release = true;
        }
        changed.notify_all();
        {
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] {
                return count(0) == 21 && count(3) == 20;
            }));
            for (size_t i = 0; i < peers.size(); ++i) {
                std::vector<uint8_t> expected;
                if (i == 0) expected.push_back(200);
                for (uint8_t k = 0; k < 20; ++k) expected.push_back(k);
                EXPECT_EQ(seen[peers[i]->Port], expected) << i;
            }
        }
        // Answers reach their own peers; a reset is told for that peer alone.
        for (size_t i = 0; i < peers.size(); ++i) {
            const Block answer = Packet(40, static_cast<uint8_t>(i));
            server.SendBuffer(answer.data(), answer.size(), "127.0.0.1", peers[i]->Port);
            EXPECT_EQ(peers[i]->Receive(), answer) << i;
        }
        const int32_t reset = peers[4]->Port;
        peers[4]->Reset();
        {
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10),
                                         [&] { return !gone.empty(); }));
            EXPECT_EQ(gone, std::vector<int32_t>{reset});
        }
        EXPECT_TRUE(server.Stop(5000));
        EXPECT_EQ(server.ConnectionCount(), 0u);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// The scheduler's state of a thread of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// What a client received, and on which threads.
struct TThreadInbox : TInbox {
    std::vector<std::thread::id> On;
    TQVLDataReceivedEvent Event() {
        return [this](const uint8_t* Buffer, size_t Count, const std::string&, int32_t Port) {
            std::lock_guard<std::mutex> guard(Lock);
            Blocks.emplace_back(Buffer, Buffer + Count);
            Ports.push_back(Port);
            On.push_back(std::this_thread::get_id());
            Changed.notify_all();
        };
    }
};

// A caller waiting on the client's connection reads what comes meanwhile on its own thread:
// one packet, packets back to back, and one larger than the reads it makes for a wake-up
// (the rest is handed to the receive thread, never left unread). WakeCaller and Stop end its
// wait; one caller waits at a time; with no caller the receive thread reads.
TEST(TCPClientConcurrency, ACallerWaitingReadsWhatComesOnItsOwnThread) {
    TInbox serverInbox;
    TQVLTCPServer server(ServerSettings(), serverInbox.Event());
    TThreadInbox inbox;
    TQVLTCPClient::TSettings settings;
    settings.RemotePort = server.LocalPort();
    settings.CallerReceives = true;
    TQVLTCPClient client(settings, inbox.Event());
    TQVLTCPClient::TSettings plainSettings = settings;
    plainSettings.CallerReceives = false;
    TQVLTCPClient plain(plainSettings, nullptr);
    EXPECT_EQ(plain.ReceiveOnCaller(10), -1) << "a client made without callers";
    const Block hello = Packet(40, 1);
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(serverInbox.WaitFor(1));
    const int32_t peer = serverInbox.Ports[0];

    struct TRound {
        std::vector<size_t> Sizes; // sent back to back; empty: WakeCaller alone
        bool OnCaller;             // every packet read by the caller
    };
    const std::vector<TRound> rounds = {
        {{40}, true},    {{}, true}, {{40}, true}, {{214, 33, 1500}, false},
        {{300000}, false}, {{3000000, 40}, false},
    };
    std::atomic<pid_t> callerTid{0};
    std::atomic<int> waits{0};
    std::atomic<bool> quit{false};
    std::thread caller([&] {
        callerTid = static_cast<pid_t>(::gettid());
        while (!quit.load())
            if (client.ReceiveOnCaller(10000) == 1) ++waits;
    });
    const std::thread::id callerId = caller.get_id();
    struct TJoin { // a failed assertion still ends the caller
        std::atomic<bool>& Quit;
        TQVLTCPClient& Client;
        std::thread& Thread;
        ~TJoin() {
            Quit = true;
            Client.WakeCaller();
            if (Thread.joinable()) Thread.join();
        }
    } join{quit, client, caller};
    size_t expected = 0;
    uint8_t seed = 2;
    for (const TRound& round : rounds) {
        SCOPED_TRACE(::testing::Message() << "round of " << round.Sizes.size() << " packets");
        // Sent once the caller sleeps in its wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((callerTid == 0 || ThreadState(callerTid) != 'S') &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int waitsBefore = waits.load();
        if (round.Sizes.empty()) {
            EXPECT_EQ(client.ReceiveOnCaller(0), -1) << "a second caller meanwhile";
            client.WakeCaller();
            for (int i = 0; i < 10000 && waits.load() == waitsBefore; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GT(waits.load(), waitsBefore) << "a wake alone ends the wait";
            continue;
        }
        const size_t first = expected;
        std::vector<Block> sent;
        for (size_t size : round.Sizes) sent.push_back(Packet(size, seed++));
        for (const Block& b : sent) server.SendBuffer(b.data(), b.size(), "127.0.0.1", peer);
        expected += sent.size();
        ASSERT_TRUE(inbox.WaitFor(expected));
        std::lock_guard<std::mutex> guard(inbox.Lock);
        ASSERT_EQ(inbox.Blocks.size(), expected);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(inbox.Blocks[first + i], sent[i]) << "in order and whole";
            if (round.OnCaller) {
                EXPECT_EQ(inbox.On[first + i], callerId) << "packet " << i;
            }
        }
    }
    quit = true;
    client.WakeCaller();
    caller.join();
    // With no caller waiting, the receive thread reads.
    const Block last = Packet(50, 9);
    server.SendBuffer(last.data(), last.size(), "127.0.0.1", peer);
    ASSERT_TRUE(inbox.WaitFor(expected + 1));
    {
        std::lock_guard<std::mutex> guard(inbox.Lock);
        EXPECT_NE(inbox.On.back(), callerId);
    }
    EXPECT_TRUE(client.Stop());
    EXPECT_EQ(client.ReceiveOnCaller(10), -1) << "after the stop";
}

// The server's close reaches a caller waiting on the connection: its wait ends, the end is
// told once, and the next send connects again and is read by a caller as before.
TEST(TCPClientConcurrency, TheServersCloseEndsACallersWaitAndIsToldOnce) {
    TInbox serverInbox;
    auto server = std::make_unique<TQVLTCPServer>(ServerSettings(), serverInbox.Event());
    const int32_t port = server->LocalPort();
    TInbox inbox;
    TQVLTCPClient::TSettings settings;
    settings.RemotePort = port;
    settings.CallerReceives = true;
    TQVLTCPClient client(settings, inbox.Event(), nullptr, inbox.DisconnectEvent());
    const Block hello = Packet(40, 1);
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(serverInbox.WaitFor(1));
    std::atomic<int> result{-2};
    std::thread caller([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int got = 0;
        while (client.Connected() && std::chrono::steady_clock::now() < until && got >= 0)
            got = client.ReceiveOnCaller(10000);
        result = got;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.reset();
    caller.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_FALSE(client.Connected());
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{port}) << "told once";

    TInbox again;
    TQVLTCPServer restarted(ServerSettings(port), again.Event());
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(again.WaitFor(1));
    std::thread second([&] {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> guard(inbox.Lock);
                if (!inbox.Blocks.empty()) break;
            }
            if (client.ReceiveOnCaller(100) < 0) break;
        }
    });
    restarted.SendBuffer(hello.data(), hello.size(), "127.0.0.1", again.Ports[0]);
    second.join();
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Blocks[0], hello);
}

// A caller that holds the client from before its send reads the answer even when it comes
// before the caller waits: the receive thread never sees it. A connection the server closes
// while held stays out of the receive thread's set once let go (a shut connection stays readable
// and would wake that thread for ever); bytes left waiting at the release go to that thread.
TEST(TCPClientConcurrency, AHeldClientKeepsItsBytesForTheCaller) {
    TInbox serverInbox;
    auto server = std::make_unique<TQVLTCPServer>(ServerSettings(), serverInbox.Event());
    const int32_t port = server->LocalPort();
    TThreadInbox inbox;
    TQVLTCPClient::TSettings settings;
    settings.RemotePort = port;
    settings.CallerReceives = true;
    TQVLTCPClient client(settings, inbox.Event(), nullptr, inbox.DisconnectEvent());
    TQVLTCPClient::TSettings plainSettings = settings;
    plainSettings.CallerReceives = false;
    TQVLTCPClient plain(plainSettings, nullptr);
    EXPECT_FALSE(plain.HoldCaller()) << "a client made without callers";
    const auto self = std::this_thread::get_id();
    const Block hello = Packet(40, 1);
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(serverInbox.WaitFor(1));
    const int32_t peer = serverInbox.Ports[0];
    auto count = [&] {
        std::lock_guard<std::mutex> guard(inbox.Lock);
        return inbox.Blocks.size();
    };
    for (size_t round = 0; round < 3; ++round) {
        ASSERT_TRUE(client.HoldCaller());
        EXPECT_FALSE(client.HoldCaller()) << "held already by this thread";
        std::thread other([&] {
            EXPECT_FALSE(client.HoldCaller()) << "held by another thread";
            EXPECT_EQ(client.ReceiveOnCaller(0), -1) << "another caller meanwhile";
        });
        other.join();
        const Block answer = Packet(60, static_cast<uint8_t>(round + 2));
        server->SendBuffer(answer.data(), answer.size(), "127.0.0.1", peer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count(), round) << "read while held";
        EXPECT_EQ(client.ReceiveOnCaller(10000), 1);
        ASSERT_EQ(count(), round + 1);
        {
            std::lock_guard<std::mutex> guard(inbox.Lock);
            EXPECT_EQ(inbox.Blocks.back(), answer);
            EXPECT_EQ(inbox.On.back(), self);
        }
        client.ReleaseCaller();
    }
    // Let go with bytes waiting: the receive thread reads them without more coming, also
    // when the caller read an earlier answer to the end during the same hold.
    for (const bool readFirst : {false, true}) {
        const size_t before = count();
        ASSERT_TRUE(client.HoldCaller());
        if (readFirst) {
            server->SendBuffer(hello.data(), hello.size(), "127.0.0.1", peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(client.ReceiveOnCaller(10000), 1);
            ASSERT_EQ(count(), before + 1);
        }
        server->SendBuffer(hello.data(), hello.size(), "127.0.0.1", peer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count(), before + (readFirst ? 1 : 0));
        client.ReleaseCaller();
        client.ReleaseCaller(); // nothing held: nothing happens
        ASSERT_TRUE(inbox.WaitFor(before + (readFirst ? 2 : 1)));
        std::lock_guard<std::mutex> guard(inbox.Lock);
        EXPECT_NE(inbox.On.back(), self);
    }
    // The server closes the connection while the client is held.
    ASSERT_TRUE(client.HoldCaller());
    server.reset();
    int got = 0;
    for (int i = 0; i < 100 && client.Connected() && got >= 0; ++i) got = client.ReceiveOnCaller(100);
    EXPECT_FALSE(client.Connected());
    client.ReleaseCaller();
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.Disconnected.empty(); }));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    getrusage(RUSAGE_SELF, &after);
    auto micros = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    EXPECT_LT(micros(after) - micros(before), 150000) << "a receive thread woken for ever";
    EXPECT_EQ(inbox.Disconnects(), std::vector<int32_t>{port}) << "told once";
    // The next send connects again, and a held caller reads the answer.
    TInbox again;
    TQVLTCPServer restarted(ServerSettings(port), again.Event());
    ASSERT_TRUE(client.HoldCaller());
    client.SendBuffer(hello.data(), hello.size());
    ASSERT_TRUE(again.WaitFor(1));
    restarted.SendBuffer(hello.data(), hello.size(), "127.0.0.1", again.Ports[0]);
    for (int i = 0; i < 100 && count() < 6; ++i)
        ASSERT_GE(client.ReceiveOnCaller(100), 0);
    client.ReleaseCaller();
    ASSERT_TRUE(inbox.WaitFor(6));
    EXPECT_TRUE(client.Stop());
    EXPECT_FALSE(client.HoldCaller()) << "after the stop";
}

// The waits a thread of this process has come back from (its voluntary context switches).
int64_t VoluntarySwitches(pid_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoll(line.substr(line.find(':') + 1));
    return -1;
}

// An echoing server: each packet goes back to its peer from the thread that read it, which
// is noted per peer.
struct TEchoServer {
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<int32_t, pid_t> ReadBy;
    std::vector<int32_t> Gone;
    std::atomic<TQVLTCPServer*> Self{nullptr};
    std::unique_ptr<TQVLTCPServer> Server;

    explicit TEchoServer(int32_t Threads) {
        TQVLTCPServer::TSettings settings = ServerSettings();
        settings.ReceiveThreads = Threads;
        Server = std::make_unique<TQVLTCPServer>(
            settings,
            [this](const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port) {
                {
                    std::lock_guard<std::mutex> guard(Lock);
                    ReadBy[Port] = static_cast<pid_t>(::gettid());
                }
                Self.load()->SendBuffer(Buffer, Count, Host, Port);
            },
            [this](const std::string&, int32_t Port, uint64_t) {
                std::lock_guard<std::mutex> guard(Lock);
                Gone.push_back(Port);
                Changed.notify_all();
            });
        Self.store(Server.get());
    }
    pid_t Reader(int32_t Port) {
        std::lock_guard<std::mutex> guard(Lock);
        return ReadBy.count(Port) ? ReadBy[Port] : 0;
    }
};

// Connections come and go on two reading threads while they wait and while one of them reads a
// steady peer: each new connection is read from its first frame (cut over several writes)
// without a missed or doubled packet, each ending (an orderly close, a reset, a reset in the
// middle of a frame) is told once for its peer, and nothing is left open after the stop.
TEST(TCPServerConcurrency, ConnectionsComeAndGoWhileTheReadersWait) {
    const int before = OpenDescriptorCount();
    {
        TEchoServer echo(2);
        TQVLTCPServer& server = *echo.Server;
        TPeer steady(server.LocalPort());
        ASSERT_TRUE(WaitForConnections(server, 1));
        std::atomic<bool> steadyFailed{false};
        std::thread steadyThread([&] {
            for (int i = 0; i < 300 && !steadyFailed.load(); ++i) {
                const Block packet = Packet(33 + i % 200, static_cast<uint8_t>(i));
                steady.Send(packet);
                if (steady.Receive() != packet) steadyFailed.store(true);
            }
        });
        constexpr int Churn = 120;
        std::vector<int32_t> ended;
        for (int i = 0; i < Churn; ++i) {
            TPeer peer(server.LocalPort());
            const Block packet = Packet(100 + i, static_cast<uint8_t>(i));
            const Block frame = FramePacket(packet.data(), packet.size());
            // The frame in three writes: its prefix split, then the rest.
            peer.SendRaw(Block(frame.begin(), frame.begin() + 2));
            peer.SendRaw(Block(frame.begin() + 2, frame.begin() + 50));
            peer.SendRaw(Block(frame.begin() + 50, frame.end()));
            ASSERT_EQ(peer.Receive(), packet) << i;
            if (i % 3 == 2) peer.SendRaw(Block(frame.begin(), frame.begin() + 30));
            ended.push_back(peer.Port);
            if (i % 3 == 1)
                peer.Close();
            else
                peer.Reset();
        }
        steadyThread.join();
        EXPECT_FALSE(steadyFailed.load());
        {
            std::unique_lock<std::mutex> guard(echo.Lock);
            EXPECT_TRUE(echo.Changed.wait_for(guard, std::chrono::seconds(10),
                                              [&] { return echo.Gone.size() >= ended.size(); }));
            std::vector<int32_t> gone = echo.Gone;
            std::sort(gone.begin(), gone.end());
            std::sort(ended.begin(), ended.end());
            EXPECT_EQ(gone, ended);
        }
        EXPECT_TRUE(WaitForConnections(server, 1));
        EXPECT_TRUE(server.Stop(5000));
        EXPECT_EQ(server.ConnectionCount(), 0u);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Many connections on two reading threads: a packet wakes the thread that reads its
// connection once, and the other thread not at all.
TEST(TCPServerConcurrency, APacketWakesOnlyItsThreadAndOnce) {
    TEchoServer echo(2);
    TQVLTCPServer& server = *echo.Server;
    // Connection i goes to thread i % 2.
    std::vector<std::unique_ptr<TPeer>> peers;
    for (size_t i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<TPeer>(server.LocalPort()));
        ASSERT_TRUE(WaitForConnections(server, i + 1));
        const Block hello = Packet(40, static_cast<uint8_t>(i));
        peers[i]->Send(hello);
        ASSERT_EQ(peers[i]->Receive(), hello);
    }
    const pid_t first = echo.Reader(peers[0]->Port), second = echo.Reader(peers[1]->Port);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_NE(first, second);
    for (size_t i = 0; i < peers.size(); ++i)
        ASSERT_EQ(echo.Reader(peers[i]->Port), i % 2 == 0 ? first : second) << i;
    const int64_t firstBefore = VoluntarySwitches(first);
    const int64_t secondBefore = VoluntarySwitches(second);
    ASSERT_GE(firstBefore, 0);
    constexpr int Trips = 200;
    for (int i = 0; i < Trips; ++i) {
        TPeer& peer = *peers[1 + 2 * (i % 4)];
        const Block packet = Packet(40 + i % 50, static_cast<uint8_t>(i));
        peer.Send(packet);
        ASSERT_EQ(peer.Receive(), packet) << i;
    }
    // At most one wake-up for each trip's packet (none when it came before the thread slept),
    // with room for the odd wait on a lock.
    EXPECT_LE(VoluntarySwitches(second) - secondBefore, Trips + Trips / 4);
    EXPECT_LE(VoluntarySwitches(first) - firstBefore, 3);
}

} // namespace
} // namespace qvl
