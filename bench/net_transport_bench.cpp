// Round trips of a 1-byte and a 4 KiB command echoed through the server transport over the
// loopback, UDP and TCP, from the test peer's reliable client (one thread, blocking reads), and
// beside them in the same run a raw ping-pong of the same sizes on plain sockets. The counter
// ratio_to_raw is the echo's mean round trip over the best of three raw ones measured just
// before it.
#include <benchmark/benchmark.h>

#include "transport_bench_kit.h"

namespace {

using namespace qvl;

void ReliableEcho(benchmark::State& State, bool TCP) {
    const size_t size = static_cast<size_t>(State.range(0));
    const double raw = bench::BestRawRoundTripMicros(TCP, size);
    bench::TEchoServer server;
    // A resend time well above a loopback round trip: nothing is lost on the loopback.
    test::TQVLReliableClient client(server.Host.ID, TCP ? server.TCPPort() : server.UDPPort(),
                                    7001, 11, 200, TCP, TCP ? 8192 : 1400);
    if (!client.Connect()) {
        State.SkipWithError("no connect");
        return;
    }
    test::Block command(size, 0x42), answer;
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : State) {
        if (!client.Command(command, answer, 10000) || answer.size() != size) {
            State.SkipWithError("no answer");
            break;
        }
    }
    const double iterations = static_cast<double>(std::max<int64_t>(State.iterations(), 1));
    const double rt =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        iterations;
    State.counters["raw_us"] = raw;
    State.counters["echo_us"] = rt;
    State.counters["ratio_to_raw"] = raw > 0 ? rt / raw : 0.0;
    State.counters["proc_cpu_us_per_rt"] = (bench::ProcessCpuSeconds() - cpu0) * 1e6 / iterations;
}

void BM_ServerEchoUDP(benchmark::State& State) { ReliableEcho(State, false); }
void BM_ServerEchoTCP(benchmark::State& State) { ReliableEcho(State, true); }
BENCHMARK(BM_ServerEchoUDP)->Arg(1)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ServerEchoTCP)->Arg(1)->Arg(4096)->UseRealTime();

void RawPingPong(benchmark::State& State, bool TCP) {
    double total = 0;
    for (auto _ : State) total += bench::RawRoundTripMicros(TCP, static_cast<size_t>(State.range(0)), 1000);
    State.counters["raw_us"] = total / static_cast<double>(std::max<int64_t>(State.iterations(), 1));
}
void BM_RawPingPongUDP(benchmark::State& State) { RawPingPong(State, false); }
void BM_RawPingPongTCP(benchmark::State& State) { RawPingPong(State, true); }
BENCHMARK(BM_RawPingPongUDP)->Arg(1)->Arg(4096)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawPingPongTCP)->Arg(1)->Arg(4096)->Iterations(3)->UseRealTime();

} // namespace
