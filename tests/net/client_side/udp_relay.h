// A UDP relay on the loopback between one client and a server: it passes every datagram on,
// drops the server's answer packets while BlackHoleAnswers is set and any datagram its DropIf
// picks. It stops by itself within a bounded time after its destruction starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/packet/packet_format.h"

namespace qvl::test {

class TUDPRelay {
public:
    // DropIf(ToServer, Packet, Size), when given, drops the datagrams it answers True for; the
    // relay's thread calls it.
    using TDropIf = std::function<bool(bool ToServer, const uint8_t* Packet, size_t Size)>;
    explicit TUDPRelay(int32_t ServerPort, TDropIf DropIf = {})
        : FServerPort(ServerPort), FDropIf(std::move(DropIf)) {
        FFront = Bind();
        FBack = Bind();
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ::getsockname(FFront, reinterpret_cast<sockaddr*>(&a), &n);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TUDPRelay() {
        FStop = true;
        FThread.join();
        ::close(FFront);
        ::close(FBack);
    }
    int32_t Port() const { return FPort; }
    std::atomic<bool> BlackHoleAnswers{false};
    // Drops the server's answer packets until the client sends a command's last packet a
    // second time (its repeat), then passes everything again.
    std::atomic<bool> BlackHoleUntilRepeat{false};
    std::atomic<int> Repeats{0};
    std::atomic<int> Dropped{0};

private:
    static int Bind() {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error("relay cannot bind");
        return s;
    }
    void Run() {
        sockaddr_in client{};
        bool known = false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(FServerPort));
        // At most ten minutes, in passes of at most 20 ms.
        for (int pass = 0; pass < 30000 && !FStop; ++pass) {
            pollfd p[2] = {{FFront, POLLIN, 0}, {FBack, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            static thread_local uint8_t buf[65536];
            if (p[0].revents & POLLIN) {
                socklen_t n = sizeof(client);
                const ssize_t got = ::recvfrom(FFront, buf, sizeof(buf), 0,
                                               reinterpret_cast<sockaddr*>(&client), &n);
                if (got > 0) {
                    known = true;
                    const bool lastCommandPacket =
                        got >= PacketHeaderSize &&
                        buf[PacketControlCodeOffset] == pccCommand + pccLastPacket;
                    if (lastCommandPacket && BlackHoleUntilRepeat) {
                        if (++FCommandsSeen >= 2) {
                            BlackHoleUntilRepeat = false;
                            FCommandsSeen = 0;
                            ++Repeats;
                        }
                    }
                    if (FDropIf && FDropIf(true, buf, static_cast<size_t>(got))) continue;
                    ::sendto(FBack, buf, static_cast<size_t>(got), 0,
                             reinterpret_cast<sockaddr*>(&server), sizeof(server));
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = ::recv(FBack, buf, sizeof(buf), 0);
                if (got <= 0 || !known) continue;
                const bool answer = got >= PacketHeaderSize &&
                                    (buf[PacketControlCodeOffset] & 0xBF) == pccAnswer;
                if (FDropIf && FDropIf(false, buf, static_cast<size_t>(got))) continue;
                if (answer && (BlackHoleAnswers || BlackHoleUntilRepeat)) {
                    ++Dropped;
                    continue;
                }
                ::sendto(FFront, buf, static_cast<size_t>(got), 0,
                         reinterpret_cast<sockaddr*>(&client), sizeof(client));
            }
        }
    }

    int FCommandsSeen = 0;
    int32_t FServerPort;
    TDropIf FDropIf;
    int32_t FPort = 0;
    int FFront = -1;
    int FBack = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace qvl::test
