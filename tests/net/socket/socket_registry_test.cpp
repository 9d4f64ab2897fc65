/*
 * Checks that a registry of socket receive threads can stop them all within one wait and name
 * those that did not end. The first test runs real UDP and TCP sockets on the loopback against the
 * shared registry, comparing registrations and open descriptors with counts taken beforehand. The
 * second gives a registry of its own plain callbacks in place of sockets, so success, refusal and
 * an exception can be produced at will.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/socket/socket_registry.h"
#include "net/socket/tcp_sockets.h"
#include "net/socket/udp_socket.h"

namespace qvl {
namespace {

// The count includes the dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(SocketThreadRegistryConcurrency, StopAllEndsEveryReceiveThread) {
    auto& registry = TQVLSocketThreadRegistry::Instance();
    const size_t registered = registry.Count();
    const int descriptors = OpenDescriptorCount();
    {
        // Declared before the sockets whose handlers increment it, so it is destroyed after them.
        // The block ends their lives before the final counts.
        std::atomic<int> received{0};
        auto count = [&](const uint8_t*, size_t, const std::string&, int32_t) { ++received; };
        TQVLUDPSocket::TSettings udpSettings;
        udpSettings.LocalHost = "127.0.0.1";
        TQVLUDPSocket udp(udpSettings, count);
        TQVLTCPServer::TSettings serverSettings;
        serverSettings.LocalHost = "127.0.0.1";
        TQVLTCPServer server(serverSettings, count);
        TQVLTCPClient::TSettings clientSettings;
        clientSettings.RemotePort = server.LocalPort();
        TQVLTCPClient client(clientSettings, count);
        const std::vector<uint8_t> packet(40, 7);
        client.SendBuffer(packet.data(), packet.size());
        // One registration per socket object: the connection the server accepts adds none.
        EXPECT_EQ(registry.Count(), registered + 3);

        EXPECT_TRUE(registry.StopAll(5000).empty());
        // Every thread has ended: a second stop finds nothing to wait for, sends go nowhere.
        EXPECT_TRUE(udp.Stop(0));
        EXPECT_TRUE(server.Stop(0));
        EXPECT_TRUE(client.Stop(0));
        EXPECT_EQ(server.ConnectionCount(), 0u);
        client.SendBuffer(packet.data(), packet.size());
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_EQ(registry.Count(), registered);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(SocketThreadRegistryConcurrency, ReportsTheThreadsLeftAndUnregisters) {
    TQVLSocketThreadRegistry registry;
    // Only the addresses matter here: they are the keys for Register and Unregister.
    int first = 0, second = 0, third = 0;
    std::vector<uint32_t> waits;
    registry.Register(&first, "UDP socket", [&](uint32_t Wait) {
        waits.push_back(Wait);
        return true;
    });
    registry.Register(&second, "TCP server", [](uint32_t) { return false; });
    registry.Register(&third, "TCP client",
                      [](uint32_t) -> bool { throw std::runtime_error("x"); });
    // A callback that throws counts as a thread still running, and the exception does not leave
    // StopAll. Names come in registration order.
    EXPECT_EQ(registry.StopAll(250), (std::vector<std::string>{"TCP server", "TCP client"}));
    EXPECT_EQ(waits, std::vector<uint32_t>{250});
    registry.Unregister(&second);
    registry.Unregister(&third);
    EXPECT_TRUE(registry.StopAll(0).empty());
    registry.Unregister(&first);
    EXPECT_EQ(registry.Count(), 0u);
}

} // namespace
} // namespace qvl
