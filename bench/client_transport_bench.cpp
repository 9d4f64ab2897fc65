// Round trips of the client transport against the server transport's echo session over the
// loopback, beside a raw ping-pong on plain sockets in the same run; and the process CPU of 64
// sessions waiting for answers that do not come.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/client_side/client_connection_manager.h"
#include "net/server_side/server_test_kit.h"

namespace {

using namespace qvl;

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class TBenchSession : public TQVLClientTransportSession {};

std::shared_ptr<TBenchSession> MakeSession(int32_t Port, int32_t ServerID, uint8_t Protocol) {
    auto s = std::make_shared<TBenchSession>();
    auto& p = s->FConnectParams;
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = Port;
    p.LocalHost = "127.0.0.1";
    p.ServerID = ServerID;
    p.Protocol = Protocol;
    p.PacketSize = Protocol == qvlUDP ? 1464 : 8192;
    p.ConnectRetryCount = 2;
    p.ConnectDelay = 300;
    p.StartReceiveTimeOut = 5000;
    p.ReceiveTimeOut = 10000;
    p.MinSendTimeOut = 1000;
    p.SendTimeOut = 5000;
    p.ResendDelay = 100;
    p.RequestDelay = 50;
    p.DisconnectDelay = 200;
    p.WaitForTimeOut = 2000;
    p.MaxThreadCount = 16;
    return s;
}

struct TServer {
    test::TTestHost Host;
    test::TSessionLog Log;
    std::unique_ptr<TQVLServerConnectionManager> Manager;
    TServer() {
        Host.Editor.NetworkSettings().ServerRequestDelay = 50;
        TQVLServerTransportOptions options;
        options.SessionFactory = Log.Factory();
        Manager = std::make_unique<TQVLServerConnectionManager>(&Host, qvlsTCPandUDP, options);
    }
};

void ClientEcho(benchmark::State& State, uint8_t Protocol) {
    TServer server;
    TQVLClientConnectionManager client;
    const int32_t port = Protocol == qvlUDP
                             ? server.Host.Port
                             : static_cast<int32_t>(server.Host.Editor.GetLocalPortTCP());
    auto session = MakeSession(port, server.Host.ID, Protocol);
    client.Connect(session, false, false);
    const std::vector<uint8_t> command(static_cast<size_t>(State.range(0)), 0x42);
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : State) {
        client.SendBuffer(session, command, pccCommand);
        auto answer = client.ReceiveBuffer(session);
        benchmark::DoNotOptimize(answer);
    }
    State.counters["proc_cpu_us_per_rt"] =
        (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(State.iterations());
    client.Disconnect(session, false);
}

void BM_ClientEchoUDP(benchmark::State& State) { ClientEcho(State, qvlUDP); }
void BM_ClientEchoTCP(benchmark::State& State) { ClientEcho(State, qvlTCP); }
BENCHMARK(BM_ClientEchoUDP)->Arg(1)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ClientEchoTCP)->Arg(1)->Arg(4096)->UseRealTime();

// The raw ping-pong: one datagram (or one TCP write) each way, echoed by a thread.
void RawPingPong(benchmark::State& State, bool TCP) {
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
    const size_t size = static_cast<size_t>(State.range(0)) + PacketHeaderSize;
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
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : State) {
        send(a, out.data(), out.size(), MSG_NOSIGNAL);
        size_t got = 0;
        for (int i = 0; i < 100000 && got < size; ++i) {
            const ssize_t r = recv(a, in.data(), in.size(), 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    State.counters["proc_cpu_us_per_rt"] =
        (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(State.iterations());
    stop = true;
    shutdown(a, SHUT_RDWR);
    echo.join();
    close(a);
    close(b);
}

void BM_RawPingPongUDP(benchmark::State& State) { RawPingPong(State, false); }
void BM_RawPingPongTCP(benchmark::State& State) { RawPingPong(State, true); }
BENCHMARK(BM_RawPingPongUDP)->Arg(1)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawPingPongTCP)->Arg(1)->Arg(4096)->UseRealTime();

// 64 sessions each waiting a second for an answer that never comes: the process CPU of the
// wait, which should be near zero.
void BM_WaitingSessionsCpu(benchmark::State& State) {
    TServer server;
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<TBenchSession>> sessions;
    for (int i = 0; i < 64; ++i) {
        auto s = MakeSession(server.Host.Port, server.Host.ID, qvlUDP);
        client.Connect(s, false, false);
        s->FConnectParams.StartReceiveTimeOut = 1000;
        sessions.push_back(s);
    }
    for (auto _ : State) {
        const double cpu0 = ProcessCpuSeconds();
        std::vector<std::future<void>> waits;
        for (auto& s : sessions)
            waits.push_back(std::async(std::launch::async, [&client, s] {
                try {
                    (void)client.ReceiveBuffer(s);
                } catch (...) {
                }
            }));
        for (auto& w : waits) w.get();
        State.counters["proc_cpu_ms_64_waiting_1s"] = (ProcessCpuSeconds() - cpu0) * 1e3;
    }
    for (auto& s : sessions) client.Disconnect(s, false);
}
BENCHMARK(BM_WaitingSessionsCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
