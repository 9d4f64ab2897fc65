#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "net/socket/udp_socket.h"

namespace qvl {
namespace {

// Collects what a socket receives; waits are bounded by a real safety limit only.
struct TInbox {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::vector<uint8_t>> Blocks;
    std::vector<int32_t> FromPorts;

    TQVLDataReceivedEvent Event() {
        return [this](const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port) {
            std::lock_guard<std::mutex> guard(Lock);
            EXPECT_EQ(Host, "127.0.0.1");
            Blocks.emplace_back(Buffer, Buffer + Count);
            FromPorts.push_back(Port);
            Changed.notify_all();
        };
    }
    bool WaitFor(size_t Count) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return Blocks.size() >= Count; });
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

int32_t NativeErrorOf(auto&& Body, std::string* Message = nullptr) {
    try {
        Body();
    } catch (const EQVLException& e) {
        if (Message) *Message = e.what();
        return e.NativeError();
    }
    return 0;
}

TQVLUDPSocket::TSettings Loopback(int32_t Port, bool Server, int32_t PacketSize = 1464) {
    TQVLUDPSocket::TSettings settings;
    settings.LocalHost = "127.0.0.1";
    settings.LocalPort = Port;
    settings.Server = Server;
    settings.PacketSize = PacketSize;
    return settings;
}

TEST(SocketErrors, MapToTheTransportNumbers) {
    EXPECT_EQ(SocketErrorNumber(EAGAIN), 10035);
    EXPECT_EQ(SocketErrorNumber(ENOTSOCK), 10038);
    EXPECT_EQ(SocketErrorNumber(EMSGSIZE), 10040);
    EXPECT_EQ(SocketErrorNumber(EADDRINUSE), 10048);
    EXPECT_EQ(SocketErrorNumber(ECONNRESET), 10054);
    EXPECT_EQ(SocketErrorNumber(ECONNREFUSED), 10061);
}

TEST(SocketErrors, TextsAreLinuxNamesAndTheSystemsText) {
    EXPECT_EQ(SocketErrorText(ECONNREFUSED), "ECONNREFUSED (Connection refused)");
    EXPECT_EQ(SocketErrorText(EADDRINUSE), "EADDRINUSE (Address already in use)");
    EXPECT_EQ(SocketErrorText(100000).rfind("errno 100000 (", 0), 0u) << SocketErrorText(100000);
}

TEST(SocketErrors, AHostThatDoesNotResolveIsNamed) {
    for (const std::string host : {"", "300.1.2.3", "1.2.3"}) {
        std::string message;
        EXPECT_EQ(NativeErrorOf([&] { ResolveHostAddress(host, false); }, &message), 50481) << host;
        EXPECT_NE(message.find("'" + host + "'"), std::string::npos) << message;
    }
    EXPECT_EQ(ResolveHostAddress("", true).s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ResolveHostAddress("127.0.0.1", false).s_addr, htonl(INADDR_LOOPBACK));
}

// A message of the socket's error queue as the system writes it: the address, and control
// headers each holding an IP_RECVERR report (of Length bytes, the header's own length).
struct TErrorQueueMessage {
    std::vector<uint8_t> Name, Control;
    TErrorQueueMessage() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4711);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto* b = reinterpret_cast<const uint8_t*>(&to);
        Name.assign(b, b + sizeof to);
    }
    TErrorQueueMessage& Report(int Errno, uint8_t Origin = SO_EE_ORIGIN_ICMP,
                               size_t Length = CMSG_LEN(sizeof(sock_extended_err)),
                               int Level = IPPROTO_IP, int Type = IP_RECVERR) {
        const size_t at = Control.size();
        Control.resize(at + CMSG_SPACE(sizeof(sock_extended_err)));
        cmsghdr h{};
        h.cmsg_len = Length;
        h.cmsg_level = Level;
        h.cmsg_type = Type;
        sock_extended_err e{};
        e.ee_errno = static_cast<uint32_t>(Errno);
        e.ee_origin = Origin;
        std::memcpy(Control.data() + at, &h, sizeof h);
        std::memcpy(Control.data() + at + CMSG_LEN(0), &e, sizeof e);
        return *this;
    }
    std::vector<TQVLUndelivered> Read(size_t CutControl = 0, size_t Shift = 0) const {
        // Shifted by a byte or more: the reader must not need aligned bytes.
        std::vector<uint8_t> control(Shift, 0);
        control.insert(control.end(), Control.begin(), Control.end() - CutControl);
        return ReadErrorQueueMessage(control.data() + Shift, control.size() - Shift, Name.data(),
                                     Name.size());
    }
};

// The reader of the error queue tells the ICMP refusals and unreachables with their address,
// and reads nothing past a header or report that its bytes do not hold whole.
TEST(SocketErrors, TheErrorQueueReaderTakesWholeReportsOnly) {
    const TQVLUndelivered refused{"127.0.0.1", 4711, ECONNREFUSED};
    const TQVLUndelivered host{"127.0.0.1", 4711, EHOSTUNREACH};
    TErrorQueueMessage two;
    two.Report(ECONNREFUSED).Report(EHOSTUNREACH);
    EXPECT_EQ(two.Read(), (std::vector<TQVLUndelivered>{refused, host}));
    EXPECT_EQ(two.Read(0, 3), (std::vector<TQVLUndelivered>{refused, host}));
    // The second report cut short, then the second header cut short: only the first.
    EXPECT_EQ(two.Read(4), (std::vector<TQVLUndelivered>{refused}));
    EXPECT_EQ(two.Read(CMSG_SPACE(sizeof(sock_extended_err)) - 4),
              (std::vector<TQVLUndelivered>{refused}));

    const std::vector<TQVLUndelivered> none;
    struct TCase {
        const char* What;
        TErrorQueueMessage Message;
    };
    std::vector<TCase> cases;
    cases.push_back({"a local error", TErrorQueueMessage().Report(EMSGSIZE, SO_EE_ORIGIN_LOCAL)});
    cases.push_back({"another errno", TErrorQueueMessage().Report(EPERM)});
    cases.push_back({"another level", TErrorQueueMessage().Report(ECONNREFUSED, SO_EE_ORIGIN_ICMP,
                                                                 CMSG_LEN(sizeof(sock_extended_err)),
                                                                 SOL_SOCKET)});
    cases.push_back({"a length short of the report",
                     TErrorQueueMessage().Report(ECONNREFUSED, SO_EE_ORIGIN_ICMP, CMSG_LEN(4))});
    cases.push_back({"a length short of a header",
                     TErrorQueueMessage().Report(ECONNREFUSED, SO_EE_ORIGIN_ICMP, 3)});
    cases.push_back({"a length past the bytes",
                     TErrorQueueMessage().Report(ECONNREFUSED, SO_EE_ORIGIN_ICMP, 4096)});
    TErrorQueueMessage ipv6;
    ipv6.Report(ECONNREFUSED);
    ipv6.Name[0] = AF_INET6 & 0xFF;
    ipv6.Name[1] = 0;
    cases.push_back({"an address that is not IPv4", ipv6});
    TErrorQueueMessage shortName;
    shortName.Report(ECONNREFUSED);
    shortName.Name.resize(8);
    cases.push_back({"an address cut short", shortName});
    for (const TCase& c : cases) EXPECT_EQ(c.Message.Read(), none) << c.What;
    // A header whose length is past the bytes ends the reading: the report after it is not read.
    TErrorQueueMessage past;
    past.Report(ECONNREFUSED, SO_EE_ORIGIN_ICMP, 4096).Report(ECONNREFUSED);
    EXPECT_EQ(past.Read(), none);
    EXPECT_TRUE(ReadErrorQueueMessage(nullptr, 0, nullptr, 0).empty());
}

TEST(UDPSocketConcurrency, PortZeroReportsThePortItGotAndReceives) {
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true), inbox.Event());
    ASSERT_GT(server.LocalPort(), 0);
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Blocks[0], block);
    EXPECT_EQ(inbox.FromPorts[0], client.LocalPort());
}

// The sender's address reaches the receiver in its dotted form, whatever the width of each part
// (every 127.x.y.z is this machine's).
TEST(UDPSocketConcurrency, TheSendersAddressIsGivenDotted) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> hosts;
    TQVLUDPSocket server(Loopback(0, true),
                         [&](const uint8_t*, size_t, const std::string& Host, int32_t) {
                             std::lock_guard<std::mutex> guard(lock);
                             hosts.push_back(Host);
                             changed.notify_all();
                         });
    const std::vector<std::string> senders = {"127.0.0.1", "127.10.100.255", "127.255.9.0",
                                              "127.1.23.199"};
    for (const std::string& from : senders) {
        TQVLUDPSocket::TSettings settings = Loopback(0, false);
        settings.LocalHost = from;
        TQVLUDPSocket client(settings, nullptr);
        const uint8_t byte = 7;
        client.SendBuffer(&byte, 1, "127.0.0.1", server.LocalPort());
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10),
                                     [&] { return hosts.size() > 0; }));
        EXPECT_EQ(hosts.back(), from);
        hosts.clear();
    }
}

TEST(UDPSocketConcurrency, ADatagramToAClosedPortIsToldWithItsAddress) {
    int32_t closed = 0;
    {
        TQVLUDPSocket gone(Loopback(0, true), nullptr);
        closed = gone.LocalPort();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, int>> told;
    TQVLUDPSocket client(Loopback(0, false), nullptr, nullptr,
                         [&](const std::string& Host, int32_t Port, int Errno) {
                             EXPECT_EQ(Host, "127.0.0.1");
                             std::lock_guard<std::mutex> guard(lock);
                             told.emplace_back(Port, Errno);
                             changed.notify_all();
                         });
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true), inbox.Event());
    const std::vector<uint8_t> block(20, 7);
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", closed);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return !told.empty(); }));
        EXPECT_EQ(told[0], std::make_pair(closed, ECONNREFUSED));
    }
    // The socket goes on receiving and sending.
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Blocks[0], block);
}

TEST(UDPSocketConcurrency, ABusyPortMovesAClientUpAndFailsAServer) {
    TQVLUDPSocket first(Loopback(0, true), nullptr);
    const int32_t busy = first.LocalPort();
    if (busy == 65535) GTEST_SKIP() << "no port above the busy one";
    std::string message;
    EXPECT_EQ(NativeErrorOf([&] { TQVLUDPSocket server(Loopback(busy, true), nullptr); }, &message),
              40032);
    EXPECT_NE(message.find("\"bind\" returned socket error EADDRINUSE (Address already in use)"),
              std::string::npos)
        << message;
    TQVLUDPSocket client(Loopback(busy, false), nullptr);
    EXPECT_GT(client.LocalPort(), busy);
}

TEST(UDPSocketConcurrency, AnOversizedDatagramIsLostAndLaterOnesArriveWhole) {
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true, 100), inbox.Event());
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> big(200, 0xAA), small(60, 0x11), largest(LargestUDPDatagram, 0x22);
    client.SendBuffer(big.data(), big.size(), "127.0.0.1", server.LocalPort());
    client.SendBuffer(small.data(), small.size(), "127.0.0.1", server.LocalPort());
    client.SendBuffer(largest.data(), largest.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(2));
    ASSERT_EQ(inbox.Blocks.size(), 2u);
    EXPECT_EQ(inbox.Blocks[0], small);
    EXPECT_EQ(inbox.Blocks[1], largest);
}

TEST(UDPSocketConcurrency, EmptyAndShortDatagramsPassWithoutHarm) {
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true), inbox.Event());
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> eleven(11, 7), after(40, 9);
    client.SendBuffer(nullptr, 0, "127.0.0.1", server.LocalPort());
    client.SendBuffer(eleven.data(), eleven.size(), "127.0.0.1", server.LocalPort());
    client.SendBuffer(after.data(), after.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(3));
    EXPECT_TRUE(inbox.Blocks[0].empty());
    EXPECT_EQ(inbox.Blocks[1], eleven);
    EXPECT_EQ(inbox.Blocks[2], after);
}

// A host given by name (from the hosts file: no resolver is asked): its address is kept by the
// sending thread between datagrams, and a host that does not resolve between them is refused
// at each send without taking the kept one's place.
TEST(UDPSocketConcurrency, SendsToANamedHostArriveAndABadHostIsRefusedEachTime) {
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true), inbox.Event());
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> block(20, 5);
    for (int i = 0; i < 3; ++i) {
        client.SendBuffer(block.data(), block.size(), "localhost", server.LocalPort());
        EXPECT_EQ(NativeErrorOf([&] {
                      client.SendBuffer(block.data(), block.size(), "300.1.2.3", server.LocalPort());
                  }),
                  50481);
    }
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(4));
    for (const auto& b : inbox.Blocks) EXPECT_EQ(b, block);
}

TEST(UDPSocketConcurrency, AnUnresolvableHostSendsNothingAndAStoppedSocketSendsNothing) {
    TInbox inbox;
    TQVLUDPSocket server(Loopback(0, true), inbox.Event());
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> block(40, 3), marker(41, 4);
    EXPECT_EQ(NativeErrorOf([&] { client.SendBuffer(block.data(), block.size(), "", 7); }), 50481);
    EXPECT_TRUE(client.Stop());
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
    // A marker from another socket arrives; nothing came before it.
    TQVLUDPSocket other(Loopback(0, false), nullptr);
    other.SendBuffer(marker.data(), marker.size(), "127.0.0.1", server.LocalPort());
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Blocks[0], marker);
}

TEST(UDPSocketConcurrency, StoppingEndsTheThreadAndRestoresTheDescriptors) {
    const int before = OpenDescriptorCount();
    {
        TInbox inbox;
        TQVLUDPSocket server(Loopback(0, true), inbox.Event());
        TQVLUDPSocket client(Loopback(0, false), nullptr);
        EXPECT_GT(OpenDescriptorCount(), before);
        const std::vector<uint8_t> block(50, 5);
        client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
        ASSERT_TRUE(inbox.WaitFor(1));
        EXPECT_TRUE(server.Stop(5000));
        EXPECT_TRUE(client.Stop(5000));
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Several receive threads on one socket: a handler held up on one thread does not hold up the
// datagrams behind it, each datagram reaches the handler exactly once, and the stop ends every
// thread and gives every descriptor back.
TEST(UDPSocketConcurrency, SeveralReceiversTakeEachDatagramOnceAndDoNotWaitForEachOther) {
    const int before = OpenDescriptorCount();
    {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, release = false;
        std::map<uint32_t, int> seen; // datagram number -> times received
        auto handler = [&](const uint8_t* Buffer, size_t Count, const std::string&, int32_t) {
            ASSERT_EQ(Count, sizeof(uint32_t));
            uint32_t number = 0;
            std::memcpy(&number, Buffer, sizeof number);
            std::unique_lock<std::mutex> guard(lock);
            ++seen[number];
            changed.notify_all();
            if (number == 0) { // the first datagram holds its thread until the others are in
                held = true;
                changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
            }
        };
        TQVLUDPSocket::TSettings settings = Loopback(0, true);
        settings.ReceiveThreads = 4;
        TQVLUDPSocket server(settings, handler);
        TQVLUDPSocket client(Loopback(0, false), nullptr);
        const auto send = [&](uint32_t Number) {
            client.SendBuffer(reinterpret_cast<const uint8_t*>(&Number), sizeof Number,
                              "127.0.0.1", server.LocalPort());
        };
        send(0);
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
        }
        // Sent in small bursts, so the socket's buffer never overflows on a loaded machine.
        constexpr uint32_t Total = 400;
        for (uint32_t n = 1; n < Total; ++n) {
            send(n);
            if (n % 50 == 0) {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return seen.size() > n - 10; });
            }
        }
        {
            std::unique_lock<std::mutex> guard(lock);
            // Every datagram behind the held one arrived while it was held.
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10),
                                         [&] { return seen.size() == Total; }));
            release = true;
        }
        changed.notify_all();
        EXPECT_TRUE(server.Stop(10000));
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [number, times] : seen) EXPECT_EQ(times, 1) << number;
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(UDPSocketConcurrency, AThreadThatOutlivesTheStopBoundIsReportedNotKilled) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::vector<int32_t> reported;
    auto blocking = [&](const uint8_t*, size_t, const std::string&, int32_t) {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
    };
    auto onError = [&](int32_t Code, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        reported.push_back(Code);
    };
    TQVLUDPSocket server(Loopback(0, true), blocking, onError);
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    const std::vector<uint8_t> block(40, 1);
    client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_FALSE(server.Stop(1));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(reported, std::vector<int32_t>{50482});
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(server.Stop(10000));
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// The scheduler's state of a thread of this process ('S': asleep in a wait).
char ThreadState(pid_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A caller waiting on its endpoint gets the datagrams that come meanwhile on its own thread;
// WakeCaller and Stop end its wait; one caller waits at a time. The kernel offers a datagram to
// the first exclusive waiter that sleeps, which the caller is; should a receive thread take one
// all the same, its handler wakes the caller, as a client's handler does, and the datagram is
// still handled once.
TEST(UDPSocketConcurrency, ADatagramComingWhileACallerWaitsWakesThatCallerAlone) {
    std::mutex lock;
    std::vector<std::thread::id> handledOn;
    std::atomic<bool> callerKnown{false};
    std::thread::id callerId;
    TQVLUDPSocket* self = nullptr;
    TQVLUDPSocket::TSettings settings = Loopback(0, false);
    settings.CallerReceives = true;
    TQVLUDPSocket endpoint(settings, [&](const uint8_t*, size_t, const std::string&, int32_t) {
        {
            std::lock_guard<std::mutex> guard(lock);
            handledOn.push_back(std::this_thread::get_id());
        }
        if (callerKnown && std::this_thread::get_id() != callerId) self->WakeCaller();
    });
    self = &endpoint;
    TQVLUDPSocket plain(Loopback(0, false), nullptr);
    EXPECT_EQ(plain.ReceiveOnCaller(10), -1) << "an endpoint made without callers";
    TQVLUDPSocket peer(Loopback(0, false), nullptr);
    constexpr int Rounds = 20;
    std::atomic<pid_t> callerTid{0};
    std::atomic<int> got{0};
    std::thread caller([&] {
        callerTid = static_cast<pid_t>(::gettid());
        for (int i = 0; i < Rounds; ++i)
            if (endpoint.ReceiveOnCaller(10000) == 1) ++got;
    });
    callerId = caller.get_id();
    callerKnown = true;
    const std::vector<uint8_t> block(40, 1);
    for (int i = 0; i < Rounds; ++i) {
        // Sent once the caller sleeps in its wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((callerTid == 0 || ThreadState(callerTid) != 'S' || got != i) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (i == Rounds / 2) {
            EXPECT_EQ(endpoint.ReceiveOnCaller(0), -1) << "a second caller meanwhile";
            endpoint.WakeCaller(); // a wake alone ends one wait
        } else {
            peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
        }
        const auto handled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got != i + 1 && std::chrono::steady_clock::now() < handled)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (got != i + 1) {
            endpoint.Stop(); // releases the caller at once
            break;
        }
    }
    caller.join();
    ASSERT_EQ(got, Rounds);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(handledOn.size(), static_cast<size_t>(Rounds - 1)) << "each handled once";
        const auto onCaller = std::count(handledOn.begin(), handledOn.end(), callerId);
        // A receive thread registered ahead of the caller would take nearly every one.
        EXPECT_GE(onCaller, (Rounds - 1) / 2) << "taken by the receive threads";
    }
    // With no caller waiting, the receive thread takes the datagram.
    peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (handledOn.size() == static_cast<size_t>(Rounds)) {
                EXPECT_NE(handledOn.back(), callerId);
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(endpoint.Stop());
    EXPECT_EQ(endpoint.ReceiveOnCaller(10), -1) << "after the stop";
}

// A caller that holds the socket from before its send gets the answer even when the answer
// comes before the caller waits: the receive thread never sees it. Let go, a datagram that waits
// in the socket goes to the receive thread at once.
TEST(UDPSocketConcurrency, AHeldSocketKeepsItsDatagramsForTheCaller) {
    std::mutex lock;
    std::vector<std::thread::id> handledOn;
    TQVLUDPSocket::TSettings settings = Loopback(0, false);
    settings.CallerReceives = true;
    TQVLUDPSocket endpoint(settings, [&](const uint8_t*, size_t, const std::string&, int32_t) {
        std::lock_guard<std::mutex> guard(lock);
        handledOn.push_back(std::this_thread::get_id());
    });
    auto handled = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return handledOn;
    };
    auto waitHandled = [&](size_t Count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled().size() < Count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return handled().size() >= Count;
    };
    TQVLUDPSocket plain(Loopback(0, false), nullptr);
    EXPECT_FALSE(plain.HoldCaller()) << "an endpoint made without callers";
    TQVLUDPSocket peer(Loopback(0, false), nullptr);
    const std::vector<uint8_t> block(40, 1);
    const auto self = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(endpoint.HoldCaller());
        EXPECT_FALSE(endpoint.HoldCaller()) << "held already by this thread";
        std::thread other([&] {
            EXPECT_FALSE(endpoint.HoldCaller()) << "held by another thread";
            EXPECT_EQ(endpoint.ReceiveOnCaller(0), -1) << "another caller meanwhile";
        });
        other.join();
        // The datagram comes while the holder is elsewhere; the receive thread does not take it.
        peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(handled().size(), static_cast<size_t>(round)) << "taken while held";
        EXPECT_EQ(endpoint.ReceiveOnCaller(10000), 1);
        ASSERT_EQ(handled().size(), static_cast<size_t>(round + 1));
        EXPECT_EQ(handled().back(), self);
        endpoint.ReleaseCaller();
    }
    // Let go with a datagram waiting: the receive thread takes it without a new one coming.
    ASSERT_TRUE(endpoint.HoldCaller());
    peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(handled().size(), 3u);
    endpoint.ReleaseCaller();
    endpoint.ReleaseCaller(); // nothing held: nothing happens
    ASSERT_TRUE(waitHandled(4));
    EXPECT_NE(handled().back(), self);
    // Released, the socket is the receive thread's again and another thread may hold it.
    peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
    ASSERT_TRUE(waitHandled(5));
    std::thread other([&] {
        EXPECT_TRUE(endpoint.HoldCaller());
        endpoint.ReleaseCaller();
    });
    other.join();
    // A stop while held ends the holder's wait and the receive thread.
    ASSERT_TRUE(endpoint.HoldCaller());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(endpoint.Stop());
    });
    EXPECT_EQ(endpoint.ReceiveOnCaller(10000), -1);
    endpoint.ReleaseCaller();
    stopper.join();
    EXPECT_FALSE(endpoint.HoldCaller()) << "after the stop";
}

// What a holder does not read stays in the socket while it holds and goes to a receive thread
// as soon as it lets go, without a new datagram to wake that thread: datagrams it never waited
// for, and datagrams that came after it read its answer in the same hold. What it reads in its
// wait, it reads to the end. Each datagram is handled once.
TEST(UDPSocketConcurrency, WhatAHolderLeavesGoesToAReceiveThreadAtItsRelease) {
    struct TCase {
        const char* What;
        int Before; // sent before the holder's wait
        bool Wait;
        int After; // sent after the wait, still held
    };
    const TCase cases[] = {{"left with no wait", 3, false, 0},
                           {"after the answer in the same hold", 1, true, 2},
                           {"several read in one wait", 3, true, 0},
                           {"a wait woken without a datagram", 0, true, 2}};
    std::mutex lock;
    std::vector<std::pair<uint8_t, std::thread::id>> handledOn;
    TQVLUDPSocket::TSettings settings = Loopback(0, false);
    settings.CallerReceives = true;
    TQVLUDPSocket endpoint(settings, [&](const uint8_t* Buffer, size_t Count, const std::string&,
                                         int32_t) {
        std::lock_guard<std::mutex> guard(lock);
        handledOn.emplace_back(Count > 0 ? Buffer[0] : uint8_t{0}, std::this_thread::get_id());
    });
    auto handled = [&](uint8_t Tag, bool OnSelf) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count_if(handledOn.begin(), handledOn.end(), [&](const auto& h) {
            return h.first == Tag && (h.second == std::this_thread::get_id()) == OnSelf;
        });
    };
    TQVLUDPSocket peer(Loopback(0, false), nullptr);
    uint8_t tag = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        ++tag;
        const std::vector<uint8_t> block(20, tag);
        auto send = [&](int Count) {
            for (int i = 0; i < Count; ++i)
                peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
        };
        ASSERT_TRUE(endpoint.HoldCaller());
        send(c.Before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(handled(tag, false), 0) << "taken while held";
        if (c.Wait) {
            if (c.Before == 0) endpoint.WakeCaller();
            EXPECT_EQ(endpoint.ReceiveOnCaller(10000), 1);
            EXPECT_EQ(handled(tag, true), c.Before) << "read to the end in the wait";
        }
        send(c.After);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(handled(tag, false), 0) << "taken while held";
        endpoint.ReleaseCaller();
        const int total = c.Before + c.After;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled(tag, true) + handled(tag, false) < total &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(handled(tag, true), c.Wait ? c.Before : 0);
        EXPECT_EQ(handled(tag, false), c.Wait ? c.After : total) << "left unread or read twice";
    }
}

// A holder's wait reads what came to the socket's end, two datagrams a call: in order, each
// once, on the holder's thread, whether the count is odd or even. A datagram larger than the
// buffer is dropped wherever it falls, and the buffers grow for the datagrams after it.
TEST(UDPSocketConcurrency, AHolderReadsItsDatagramsInOrderAndDropsACutOne) {
    struct TCase {
        const char* What;
        std::vector<size_t> Sent;
        std::vector<size_t> Read;
    };
    const TCase cases[] = {
        {"one", {20}, {20}},
        {"a pair", {20, 21}, {20, 21}},
        {"five", {20, 21, 22, 23, 24}, {20, 21, 22, 23, 24}},
        {"a cut one first of a pair", {3000, 25, 3000, 26}, {25, 3000, 26}},
        {"a cut one second of a pair", {27, 3000, 3000}, {27, 3000}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        std::mutex lock;
        std::vector<std::pair<size_t, std::thread::id>> handledOn;
        TQVLUDPSocket::TSettings settings = Loopback(0, false);
        settings.CallerReceives = true;
        TQVLUDPSocket endpoint(settings, [&](const uint8_t* Buffer, size_t Count,
                                             const std::string&, int32_t) {
            // Whole: every byte of a datagram carries its size's low byte.
            for (size_t i = 0; i < Count; ++i)
                EXPECT_EQ(Buffer[i], static_cast<uint8_t>(Count));
            std::lock_guard<std::mutex> guard(lock);
            handledOn.emplace_back(Count, std::this_thread::get_id());
        });
        TQVLUDPSocket peer(Loopback(0, false, 8192), nullptr);
        ASSERT_TRUE(endpoint.HoldCaller());
        for (const size_t size : c.Sent) {
            const std::vector<uint8_t> block(size, static_cast<uint8_t>(size));
            peer.SendBuffer(block.data(), block.size(), "127.0.0.1", endpoint.LocalPort());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(endpoint.ReceiveOnCaller(10000), 1);
        endpoint.ReleaseCaller();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> guard(lock);
        std::vector<size_t> read;
        for (const auto& [size, thread] : handledOn) {
            EXPECT_EQ(thread, std::this_thread::get_id()) << "read by a receive thread";
            read.push_back(size);
        }
        EXPECT_EQ(read, c.Read);
    }
}

// A caller holds the socket for each of its requests while other datagrams keep coming at any
// moment of its holds: every datagram, answers and others, is handled exactly once and none
// is left in the socket.
TEST(UDPSocketConcurrency, HoldsLoseNoDatagramAndReadNoneTwice) {
    constexpr uint32_t Rounds = 300;
    constexpr uint32_t Others = 300;
    constexpr uint32_t OtherBase = 1000000;
    std::mutex lock;
    std::map<uint32_t, int> seen;
    std::atomic<bool> callerKnown{false};
    std::thread::id callerId;
    TQVLUDPSocket* self = nullptr;
    auto idOf = [](const uint8_t* Buffer) {
        uint32_t id = 0;
        std::memcpy(&id, Buffer, sizeof id);
        return id;
    };
    TQVLUDPSocket::TSettings settings = Loopback(0, false);
    settings.CallerReceives = true;
    TQVLUDPSocket endpoint(settings, [&](const uint8_t* Buffer, size_t Count, const std::string&,
                                         int32_t) {
        if (Count != sizeof(uint32_t)) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            ++seen[idOf(Buffer)];
        }
        // As a client's handler does: a caller waiting on its endpoint learns of an answer
        // another thread took.
        if (callerKnown && std::this_thread::get_id() != callerId) self->WakeCaller();
    });
    self = &endpoint;
    TQVLUDPSocket* responderSelf = nullptr;
    TQVLUDPSocket responder(Loopback(0, false), [&](const uint8_t* Buffer, size_t Count,
                                                    const std::string& Host, int32_t Port) {
        responderSelf->SendBuffer(Buffer, Count, Host, Port);
    });
    responderSelf = &responder;
    TQVLUDPSocket other(Loopback(0, false), nullptr);
    auto seenCount = [&](uint32_t Id) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = seen.find(Id);
        return it == seen.end() ? 0 : it->second;
    };
    std::atomic<bool> callerDone{false};
    std::thread caller([&] {
        for (uint32_t i = 0; i < Rounds; ++i) {
            const bool held = endpoint.HoldCaller();
            EXPECT_TRUE(held);
            endpoint.SendBuffer(reinterpret_cast<const uint8_t*>(&i), sizeof i, "127.0.0.1",
                                responder.LocalPort());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (seenCount(i) == 0 && std::chrono::steady_clock::now() < until)
                if (endpoint.ReceiveOnCaller(100) < 0) break;
            endpoint.ReleaseCaller();
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        callerDone = true;
    });
    callerId = caller.get_id();
    callerKnown = true;
    for (uint32_t k = 0; k < Others; ++k) {
        const uint32_t id = OtherBase + k;
        other.SendBuffer(reinterpret_cast<const uint8_t*>(&id), sizeof id, "127.0.0.1",
                         endpoint.LocalPort());
        std::this_thread::sleep_for(std::chrono::microseconds(20 + (k * 37) % 200));
    }
    caller.join();
    ASSERT_TRUE(callerDone);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (seen.size() >= Rounds + Others) break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.size(), static_cast<size_t>(Rounds + Others)) << "left unread";
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << "datagram " << id;
}


// Datagrams handled by a socket, each with its payload's first byte, its source port and the
// thread that handled it.
struct THandledLog {
    struct TOne {
        uint8_t Tag;
        int32_t Port;
        std::thread::id Thread;
    };
    std::mutex Lock;
    std::vector<TOne> All;
    TQVLDataReceivedEvent Event() {
        return [this](const uint8_t* Buffer, size_t Count, const std::string&, int32_t Port) {
            std::lock_guard<std::mutex> guard(Lock);
            All.push_back({Count > 0 ? Buffer[0] : uint8_t{0}, Port, std::this_thread::get_id()});
        };
    }
    size_t Count(uint8_t Tag) {
        std::lock_guard<std::mutex> guard(Lock);
        return static_cast<size_t>(
            std::count_if(All.begin(), All.end(), [&](const TOne& o) { return o.Tag == Tag; }));
    }
    bool WaitCount(uint8_t Tag, size_t Count, int Milliseconds = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (this->Count(Tag) < Count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return this->Count(Tag) >= Count;
    }
};

TQVLUDPSocket::TSettings PeerServer(int32_t Port) {
    TQVLUDPSocket::TSettings settings = Loopback(Port, true);
    settings.ReceiveThreads = 2;
    settings.CallerReceives = true;
    settings.Peers = true;
    return settings;
}

// A peer takes its client's datagrams, and a caller waiting on it is woken by them alone: the
// datagrams of other clients, new or known, stay with the listener's receive threads. Without
// a caller the receive threads read the peer; closed, the listener gets the client back. The
// port stays the server's alone: a second server cannot bind it, peers or not, and after the
// stop it is free again.
TEST(UDPSocketConcurrency, APeerTakesItsClientsDatagramsAndNobodyElses) {
    THandledLog log;
    TQVLUDPSocket plain(Loopback(0, true), nullptr);
    TQVLUDPSocket client(Loopback(0, false), nullptr);
    TQVLUDPSocket other(Loopback(0, false), nullptr);
    EXPECT_EQ(plain.OpenPeer("127.0.0.1", client.LocalPort()), nullptr)
        << "a socket made without peers";
    const int descriptors = OpenDescriptorCount();
    auto server = std::make_unique<TQVLUDPSocket>(PeerServer(0), log.Event());
    const int32_t port = server->LocalPort();
    EXPECT_EQ(NativeErrorOf([&] { TQVLUDPSocket second(PeerServer(port), nullptr); }), 40032);
    EXPECT_EQ(NativeErrorOf([&] { TQVLUDPSocket second(Loopback(port, true), nullptr); }), 40032);
    EXPECT_EQ(server->OpenPeer("no.such.host", client.LocalPort()), nullptr);
    EXPECT_EQ(server->OpenPeer("127.0.0.1", 0), nullptr);
    const std::shared_ptr<TQVLUDPPeer> peer = server->OpenPeer("127.0.0.1", client.LocalPort());
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->Open());
    EXPECT_EQ(server->PeerCount(), 1u);

    const auto send = [&](TQVLUDPSocket& From, uint8_t Tag) {
        const std::vector<uint8_t> block(40, Tag);
        From.SendBuffer(block.data(), block.size(), "127.0.0.1", port);
    };
    constexpr int Rounds = 20;
    std::atomic<pid_t> callerTid{0};
    std::atomic<int> got{0};
    std::thread::id callerId;
    std::thread caller([&] {
        callerTid = static_cast<pid_t>(::gettid());
        for (int i = 0; i < Rounds; ++i)
            if (server->ReceiveOnPeer(*peer, 10000) == 1) ++got;
    });
    callerId = caller.get_id();
    for (int i = 0; i < Rounds; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((callerTid == 0 || ThreadState(callerTid) != 'S' || got != i) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Another client, and a new one each round, while the caller waits: never its.
        send(other, 2);
        TQVLUDPSocket fresh(Loopback(0, false), nullptr);
        send(fresh, 3);
        ASSERT_TRUE(log.WaitCount(2, static_cast<size_t>(i + 1)));
        ASSERT_TRUE(log.WaitCount(3, static_cast<size_t>(i + 1)));
        if (i == Rounds / 2) {
            std::thread second([&] { EXPECT_EQ(server->ReceiveOnPeer(*peer, 0), -1); });
            second.join();
            server->WakePeer(*peer); // a wake alone ends the wait
        } else {
            send(client, 1);
        }
        const auto handled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got != i + 1 && std::chrono::steady_clock::now() < handled)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (got != i + 1) {
            server->ClosePeer(*peer); // releases the caller at once
            break;
        }
    }
    caller.join();
    ASSERT_EQ(got, Rounds);
    {
        std::lock_guard<std::mutex> guard(log.Lock);
        size_t mine = 0;
        for (const auto& o : log.All) {
            if (o.Tag == 1) {
                ++mine;
                EXPECT_EQ(o.Thread, callerId) << "the client's datagram went past its caller";
            } else {
                EXPECT_NE(o.Thread, callerId) << "another client's datagram reached the peer";
            }
        }
        EXPECT_EQ(mine, static_cast<size_t>(Rounds - 1)) << "each handled once";
    }
    // No caller: the receive threads read the peer.
    send(client, 4);
    ASSERT_TRUE(log.WaitCount(4, 1));
    server->ClosePeer(*peer);
    server->ClosePeer(*peer); // once only
    EXPECT_FALSE(peer->Open());
    EXPECT_EQ(server->PeerCount(), 0u);
    EXPECT_EQ(server->ReceiveOnPeer(*peer, 10), -1) << "a closed peer";
    send(client, 5);
    ASSERT_TRUE(log.WaitCount(5, 1)) << "closed, the listener has the client again";

    // The stop closes every peer and ends its caller's wait; the port is free after it.
    const std::shared_ptr<TQVLUDPPeer> again = server->OpenPeer("127.0.0.1", client.LocalPort());
    ASSERT_NE(again, nullptr);
    std::atomic<int> last{0};
    std::thread waiting([&] { last = server->ReceiveOnPeer(*again, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(server->Stop());
    waiting.join();
    EXPECT_EQ(last, -1);
    EXPECT_FALSE(again->Open());
    EXPECT_EQ(server->OpenPeer("127.0.0.1", client.LocalPort()), nullptr) << "after the stop";
    server.reset();
    EXPECT_NO_THROW(TQVLUDPSocket(PeerServer(port), nullptr));
    EXPECT_NE(peer, nullptr); // the objects outlive their socket, their descriptors do not
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// Peers open and close while their clients' datagrams flow and callers wait on them: each
// datagram sent while nothing of its client is queued (the client waits for each to be
// handled) is handled exactly once, wherever it lands.
TEST(UDPSocketConcurrency, PeersComeAndGoWhileTheirClientsSend) {
    constexpr int Clients = 8;
    constexpr int Rounds = 40;
    std::mutex lock;
    std::map<std::pair<int32_t, int32_t>, int> handled; // (client port, number) -> times
    TQVLUDPSocket server(PeerServer(0), [&](const uint8_t* Buffer, size_t Count,
                                            const std::string&, int32_t Port) {
        if (Count < 4) return;
        int32_t n = 0;
        std::memcpy(&n, Buffer, 4);
        std::lock_guard<std::mutex> guard(lock);
        ++handled[{Port, n}];
    });
    const auto times = [&](int32_t Port, int32_t N) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = handled.find({Port, N});
        return it == handled.end() ? 0 : it->second;
    };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < Clients; ++c)
        threads.emplace_back([&, c] {
            TQVLUDPSocket client(Loopback(0, false), nullptr);
            const int32_t me = client.LocalPort();
            int32_t number = 0;
            int r = 0;
            const auto sendAndWait = [&](const char* Phase) {
                const int32_t n = ++number;
                std::vector<uint8_t> block(16, 0);
                std::memcpy(block.data(), &n, 4);
                client.SendBuffer(block.data(), block.size(), "127.0.0.1", server.LocalPort());
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (times(me, n) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (times(me, n) == 0) {
                    ++failures;
                    ADD_FAILURE() << "lost " << Phase << ", round " << r << ", client " << c;
                }
            };
            for (r = 0; r < Rounds; ++r) {
                std::shared_ptr<TQVLUDPPeer> peer = server.OpenPeer("127.0.0.1", me);
                if (!peer) {
                    ++failures;
                    return;
                }
                std::atomic<bool> stop{false};
                std::thread caller([&] {
                    while (!stop.load() && server.ReceiveOnPeer(*peer, 5) >= 0) {
                    }
                });
                sendAndWait("open");
                if (c % 2 == 0) sendAndWait("open again");
                // Closed under the caller's feet half the time, after its end otherwise.
                if (r % 2 == 0) server.ClosePeer(*peer);
                stop = true;
                caller.join();
                server.ClosePeer(*peer);
                sendAndWait("closed");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.PeerCount(), 0u);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, count] : handled) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
}

} // namespace
} // namespace qvl
