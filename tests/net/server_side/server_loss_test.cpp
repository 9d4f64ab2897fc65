// Exactly once under loss: reliable clients reach the server through seeded UDP relays that
// drop, duplicate and reorder datagrams; every command runs once and every answer arrives once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/server_side/server_test_kit.h"

namespace qvl {
namespace {

TEST(ServerLossConcurrency, EveryCommandRunsOnceUnderLossDuplicatesAndReordering) {
    test::TTestHost host;
    auto& n = host.Editor.NetworkSettings();
    n.ServerResendDelay = 20;
    n.ServerRequestDelay = 100;
    n.ServerSendTimeOut = 60000;
    n.PingClients = false;
    test::TSessionLog log;
    TQVLServerTransportOptions options;
    options.SessionFactory = log.Factory();
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    constexpr int Sessions = 4;
    constexpr int32_t Commands = 500;
    // Under this loss a command takes about 100 ms (one packet each way) to 300 ms (three), so
    // a session's 500 take about 100 s; past the bound the clients stop and the test fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    bool ok[Sessions] = {};
    int32_t answers[Sessions] = {};
    std::vector<std::thread> clients;
    for (int c = 0; c < Sessions; ++c) {
        clients.emplace_back([&, c] {
            test::TQVLLossProxy proxy(host.Port, 1000u + static_cast<uint32_t>(c));
            test::TQVLReliableClient client(host.ID, proxy.Port(), 7000 + c, 10 + c);
            if (!client.Connect()) return;
            for (int32_t i = 0; i < Commands && std::chrono::steady_clock::now() < deadline; ++i) {
                test::Block body(4 + static_cast<size_t>(i % 3) * 1500, static_cast<uint8_t>(c));
                std::memcpy(body.data(), &i, 4);
                test::Block answer;
                if (!client.Command(body, answer)) return;
                if (answer != body) return;
                ++answers[c];
            }
            ok[c] = answers[c] == Commands;
        });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < Sessions; ++c) {
        EXPECT_TRUE(ok[c]) << "client " << c << " got " << answers[c] << " answers";
        EXPECT_EQ(answers[c], Commands);
    }
    std::lock_guard<std::mutex> lock(log.Lock);
    ASSERT_EQ(log.Sessions.size(), static_cast<size_t>(Sessions));
    for (auto& s : log.Sessions) {
        std::lock_guard<std::mutex> sl(s->Lock);
        EXPECT_EQ(s->Runs.size(), static_cast<size_t>(Commands));
        EXPECT_EQ(s->Commands.size(), static_cast<size_t>(Commands)); // no second run at all
        for (const auto& [number, runs] : s->Runs) EXPECT_EQ(runs, 1) << "command " << number;
        EXPECT_TRUE(s->Errors.empty());
    }
    EXPECT_TRUE(host.ReportsOf(40078).empty());
}

} // namespace
} // namespace qvl
