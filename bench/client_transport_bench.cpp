// Round trips of the client transport against the server transport's echo session over the
// loopback, beside a raw ping-pong on plain sockets in the same run; and the process CPU of 64
// sessions waiting for answers that do not come.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "net/client_side/client_connection_manager.h"
#include "transport_bench_kit.h"

namespace {

using namespace qvl;
using bench::ProcessCpuSeconds;

class TBenchSession : public TQVLClientTransportSession {};

std::shared_ptr<TBenchSession> MakeSession(int32_t Port, int32_t ServerID, uint8_t Protocol) {
    auto s = std::make_shared<TBenchSession>();
    auto& p = s->FConnectParams;
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = Port;
    p.LocalHost = "127.0.0.1";
    p.ServerID = ServerID;
    p.Protocol = Protocol;
    // A 4096-byte echo is larger than the UDP size and smaller than the TCP size, so the two
    // protocols meet the larger argument under different conditions.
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

using TServer = bench::TEchoServer;

void ClientEcho(benchmark::State& State, uint8_t Protocol) {
    // Measured before the server and client exist, so their threads cannot disturb the baseline,
    // and with the same payload size as the echo below.
    const double raw = bench::BestRawRoundTripMicros(Protocol == qvlTCP,
                                                     static_cast<size_t>(State.range(0)));
    // Declared before the client so that it is destroyed after it.
    TServer server;
    TQVLClientConnectionManager client;
    const int32_t port = Protocol == qvlUDP ? server.UDPPort() : server.TCPPort();
    auto session = MakeSession(port, server.Host.ID, Protocol);
    client.Connect(session, false, false);
    const std::vector<uint8_t> command(static_cast<size_t>(State.range(0)), 0x42);
    // Both starting readings are taken after Connect, which keeps connection setup out of the
    // figures.
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : State) {
        // The next command goes out only after ReceiveBuffer returns, so this measures latency
        // with one command under way, not throughput.
        client.SendBuffer(session, command, pccCommand);
        auto answer = client.ReceiveBuffer(session);
        benchmark::DoNotOptimize(answer);
    }
    // The lower bound of 1 keeps the divisions below from dividing by zero.
    const double iterations = static_cast<double>(std::max<int64_t>(State.iterations(), 1));
    const double rt =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        iterations;
    State.counters["raw_us"] = raw;
    State.counters["echo_us"] = rt;
    // With raw at 20 and rt at 50 the ratio is 2.5; a baseline of zero reports 0 instead of
    // dividing.
    State.counters["ratio_to_raw"] = raw > 0 ? rt / raw : 0.0;
    // Server and client share this process, so the figure covers both ends: 0.5 s of processor
    // time over 10,000 round trips gives 50.
    State.counters["proc_cpu_us_per_rt"] = (ProcessCpuSeconds() - cpu0) * 1e6 / iterations;
    client.Disconnect(session, false);
}

void BM_ClientEchoUDP(benchmark::State& State) { ClientEcho(State, qvlUDP); }
void BM_ClientEchoTCP(benchmark::State& State) { ClientEcho(State, qvlTCP); }
// Real time is used because the calling thread's processor time would miss its waiting and the
// work of other threads.
BENCHMARK(BM_ClientEchoUDP)->Arg(1)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ClientEchoTCP)->Arg(1)->Arg(4096)->UseRealTime();

// Averages what RawRoundTripMicros returns: calls giving 20, 22 and 24 report raw_us as 22. The
// library's own time per iteration covers a whole call, so raw_us is the figure to compare.
void RawPingPong(benchmark::State& State, bool TCP) {
    double total = 0;
    for (auto _ : State)
        total += bench::RawRoundTripMicros(TCP, static_cast<size_t>(State.range(0)), 1000);
    State.counters["raw_us"] = total / static_cast<double>(std::max<int64_t>(State.iterations(), 1));
}

void BM_RawPingPongUDP(benchmark::State& State) { RawPingPong(State, false); }
void BM_RawPingPongTCP(benchmark::State& State) { RawPingPong(State, true); }
BENCHMARK(BM_RawPingPongUDP)->Arg(1)->Arg(4096)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawPingPongTCP)->Arg(1)->Arg(4096)->Iterations(3)->UseRealTime();

// 64 sessions each waiting for an answer that never comes: the process CPU of one second of
// the wait (measured once every waiter has started, so thread starts are not counted), which
// should be near zero. The first counter includes starting and ending the 64 waiting threads.
void BM_WaitingSessionsCpu(benchmark::State& State) {
    TServer server;
    TQVLClientConnectionManager client;
    std::vector<std::shared_ptr<TBenchSession>> sessions;
    for (int i = 0; i < 64; ++i) {
        auto s = MakeSession(server.UDPPort(), server.Host.ID, qvlUDP);
        client.Connect(s, false, false);
        // Replaces the value from MakeSession once the connection is made. The waits must outlast
        // the 100 ms pause and the one-second window below, so lengthening either means raising
        // this too.
        s->FConnectParams.StartReceiveTimeOut = 1500;
        sessions.push_back(s);
    }
    for (auto _ : State) {
        const double cpu0 = ProcessCpuSeconds();
        // The threads hold references to this counter and to the client; the get calls below end
        // every wait before the counter goes out of scope.
        std::atomic<int> started{0};
        std::vector<std::future<void>> waits;
        for (auto& s : sessions)
            waits.push_back(std::async(std::launch::async, [&client, &started, s] {
                ++started;
                // An exception left uncaught here would be rethrown by get and end the benchmark.
                try {
                    (void)client.ReceiveBuffer(s);
                } catch (...) {
                }
            }));
        // Gives up after 1000 sleeps of at least 1 ms, so a thread that fails to start cannot hang
        // the run.
        for (int i = 0; i < 1000 && started.load() < 64; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A thread counts itself before it calls ReceiveBuffer, so this pause gives the last ones
        // time to settle into the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double cpu1 = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu2 = ProcessCpuSeconds();
        for (auto& w : waits) w.get();
        State.counters["proc_cpu_ms_64_waiting_with_starts"] = (ProcessCpuSeconds() - cpu0) * 1e3;
        // Only the one-second window counts here: 0.005 s of processor time shows as 5.
        State.counters["proc_cpu_ms_64_waiting_1s"] = (cpu2 - cpu1) * 1e3;
    }
    for (auto& s : sessions) client.Disconnect(s, false);
}
// One iteration is fixed because each takes over a second and overwrites the counters of the one
// before.
BENCHMARK(BM_WaitingSessionsCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
