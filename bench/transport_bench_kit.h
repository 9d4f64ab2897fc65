// What the transport benchmarks share: the process CPU clock, a server transport on the
// loopback with a plain echo session, and a raw ping-pong on plain loopback sockets that every
// round trip is measured against in the same run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/server_side/server_test_kit.h"

namespace qvl::bench {

inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers every command with its own bytes and keeps nothing.
class TPlainEcho : public TQVLTransportSession {
public:
    explicit TPlainEcho(TQVLServerConnectionManager& Manager)
        : FManager(Manager), FLife(Manager.Life()) {}
    void ReceiveData(std::vector<uint8_t> Buffer) override {
        if (!FLife->Enter()) return;
        struct TLeave {
            TQVLManagerLife& L;
            ~TLeave() { L.Leave(); }
        } leave{*FLife};
        FManager.SendBuffer(*this, Buffer, pccAnswer);
    }
    void ReceiveMessage(std::vector<uint8_t>) override {}
    void DoOnError(int32_t, int32_t, const std::string&) override {}

private:
    TQVLServerConnectionManager& FManager;
    TQVLManagerLifeRef FLife;
};

// A server transport on 127.0.0.1 (UDP and TCP) whose sessions echo.
struct TEchoServer {
    test::TTestHost Host;
    std::unique_ptr<TQVLServerConnectionManager> Manager;
    explicit TEchoServer(int32_t RequestDelay = 50) {
        Host.Editor.NetworkSettings().ServerRequestDelay = RequestDelay;
        TQVLServerTransportOptions options;
        options.SessionFactory = [](TQVLServerConnectionManager& M) {
            return std::make_shared<TPlainEcho>(M);
        };
        Manager = std::make_unique<TQVLServerConnectionManager>(&Host, qvlsTCPandUDP, options);
    }
    int32_t UDPPort() const { return Host.Port; }
    int32_t TCPPort() const {
        return static_cast<int32_t>(Host.Editor.GetLocalPortTCP());
    }
};

// The raw ping-pong: Payload + a packet header each way, one datagram (or one TCP write),
// echoed by a thread. The mean round trip in microseconds over Count round trips (at most
// two seconds of them).
inline double RawRoundTripMicros(bool TCP, size_t Payload, int Count = 3000) {
    int a = -1, b = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(addr);
    if (TCP) {
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &n);
        a = socket(AF_INET, SOCK_STREAM, 0);
        connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        b = accept(l, nullptr, nullptr);
        close(l);
        const int on = 1;
        setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        a = socket(AF_INET, SOCK_DGRAM, 0);
        b = socket(AF_INET, SOCK_DGRAM, 0);
        bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        getsockname(b, reinterpret_cast<sockaddr*>(&addr), &n);
        connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        sockaddr_in mine{};
        socklen_t m = sizeof(mine);
        getsockname(a, reinterpret_cast<sockaddr*>(&mine), &m);
        connect(b, reinterpret_cast<sockaddr*>(&mine), sizeof(mine));
    }
    const size_t size = Payload + PacketHeaderSize;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<uint8_t> buf(size + 65536);
        for (int i = 0; i < 100000000 && !stop; ++i) {
            pollfd p{b, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = recv(b, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            send(b, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
        }
    });
    std::vector<uint8_t> out(size, 0x42), in(size + 65536);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(2);
    int done = 0;
    for (; done < Count && std::chrono::steady_clock::now() < limit; ++done) {
        send(a, out.data(), out.size(), MSG_NOSIGNAL);
        size_t got = 0;
        for (int i = 0; i < 100000 && got < size; ++i) {
            const ssize_t r = recv(a, in.data(), in.size(), 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    const double spent = std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    stop = true;
    shutdown(a, SHUT_RDWR);
    echo.join();
    close(a);
    close(b);
    return done > 0 ? spent / done : 0.0;
}

// The best of three raw measurements: on a shared machine one of them may land on busy cores.
inline double BestRawRoundTripMicros(bool TCP, size_t Payload) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        const double t = RawRoundTripMicros(TCP, Payload, 1000);
        if (t > 0 && (best == 0 || t < best)) best = t;
    }
    return best;
}

} // namespace qvl::bench
