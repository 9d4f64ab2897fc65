// A TCP proxy on the loopback that re-cuts the stream: every byte it takes from one side goes
// on to the other in writes of 1 to 7 bytes. It serves one connection at a time and stops by
// itself within a bounded time after Stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvl::test {

// The constructor opens the listening socket and starts a thread on Run, which accepts a client,
// opens a matching connection to FServerPort and copies bytes both ways until either side ends.
// That thread alone touches the client and server sockets; the destructor reaches it only through
// FStop.
class TRecutProxy {
public:
    explicit TRecutProxy(int32_t ServerPort) : FServerPort(ServerPort) {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(FListener, 4) != 0)
            throw std::runtime_error("proxy cannot listen");
        // The port was left at zero in the bind, so the kernel picked a free one; getsockname
        // reads it back for Port().
        socklen_t n = sizeof(a);
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &n);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TRecutProxy() {
        FStop = true;
        // The join comes before the close because Run still polls and accepts on FListener until
        // it returns.
        FThread.join();
        ::close(FListener);
    }
    int32_t Port() const { return FPort; }

private:
    void Run() {
        // The fixed seed gives the same sequence of draws in each run.
        std::mt19937 random(7);
        std::vector<int> open;
        int client = -1, server = -1;
        // At most ten minutes, in passes of at most 20 ms.
        for (int pass = 0; pass < 30000 && !FStop; ++pass) {
            if (client < 0) {
                pollfd p{FListener, POLLIN, 0};
                // The 20 ms limit brings the loop back to its FStop check even when no client
                // comes.
                if (::poll(&p, 1, 20) <= 0) continue;
                client = ::accept(FListener, nullptr, nullptr);
                server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(FServerPort));
                if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) break;
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t buf[65536];
                const ssize_t got = ::recv(p[i].fd, buf, sizeof(buf), 0);
                // Zero is the peer's orderly end, a negative value an error; either one closes
                // both connections, so a half-close is not passed on.
                if (got <= 0) {
                    closed = true;
                    break;
                }
                const int to = i == 0 ? server : client;
                for (ssize_t at = 0; at < got;) {
                    // The draw is 1 to 7, capped by what is left: with got = 10 and draws of 5 and
                    // 7, the pieces are 5 and 5.
                    const ssize_t piece = std::min<ssize_t>(1 + random() % 7, got - at);
                    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE
                    // that would end the test process.
                    const ssize_t put = ::send(to, buf + at, static_cast<size_t>(piece), MSG_NOSIGNAL);
                    if (put <= 0) {
                        closed = true;
                        break;
                    }
                    // Advances by what send took, not by piece, so a short write loses no bytes.
                    at += put;
                }
            }
            if (closed) {
                ::close(client);
                ::close(server);
                // A negative client sends the next pass back to the accept branch.
                client = server = -1;
            }
        }
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }

    int32_t FServerPort;
    int32_t FPort = 0;
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace qvl::test
