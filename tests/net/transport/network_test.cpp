/*
 * Runs network endpoints on the loopback address, against a test peer or against each other, and
 * checks what reaches the manager and what goes out on the wire. A recording manager stores
 * delivered packets and disconnects under a lock and signals a condition variable, and the test
 * thread blocks until a predicate over those records holds. Server settings name no port, so each
 * server is built first and then asked for the port that peers and clients aim at. Managers are
 * declared before the endpoints that point at them, so they are destroyed after them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "net/packet/packet_format.h"
#include "net/test_peer.h"
#include "net/transport/network.h"
#include "platform/endian.h"

namespace qvl {
namespace {

using test::Block;
using test::TQVLTestPeer;

// Records what an endpoint passes up; waits are bounded by a real safety limit only.
class TRecordingManager : public TQVLBaseConnectionManager {
public:
    // The test thread sits in WaitUntil while this is called, so the records change only under
    // FLock. Packets and Ports grow together: the same index in both describes one packet.
    void PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork&, const std::string&,
                        int32_t FromPort) override {
        std::lock_guard<std::mutex> guard(FLock);
        Packets.push_back(std::move(Packet));
        Ports.push_back(FromPort);
        FChanged.notify_all();
    }
    void RemoteDisconnected(TQVLNetwork&, const std::string&, int32_t FromPort,
                            uint64_t) override {
        std::lock_guard<std::mutex> guard(FLock);
        Disconnected.push_back(FromPort);
        FChanged.notify_all();
    }
    // Pred runs with FLock held, before the first wait and after each wake-up, so it may read the
    // records but must not call anything that takes FLock. False means ten seconds passed without
    // Pred holding.
    template <class TPred> bool WaitUntil(TPred Pred) {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(10), Pred);
    }
    std::vector<Block> Packets;
    std::vector<int32_t> Ports;
    std::vector<int32_t> Disconnected;

private:
    std::mutex FLock;
    std::condition_variable FChanged;
};

// SourceID is not set here: an endpoint writes its own on sending, and the tests look at that
// field only in packets an endpoint has sent.
TQVLPacketHeader HeaderTo(int32_t Destination, int32_t RequestID) {
    TQVLPacketHeader header;
    std::memcpy(header.Signature, ClientPacketSignature, 4);
    header.DestinationID = Destination;
    header.RequestID = RequestID;
    header.ControlCode = pccCommand + pccLastPacket;
    return header;
}

TQVLNetwork::TSettings ServerEndpoint(int32_t Protocol) {
    TQVLNetwork::TSettings settings;
    settings.Protocol = Protocol;
    settings.Server = true;
    settings.LocalHost = "127.0.0.1";
    return settings;
}

TEST(EndpointID, IsDrawnAtLeast1024AndBelow2147483647) {
    std::set<int32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const int32_t id = DrawEndpointID();
        EXPECT_GE(id, 1024);
        EXPECT_LE(id, 2147483646);
        seen.insert(id);
    }
    // Chance repeats among 1000 draws from some two billion values are very rare; the bound still
    // allows nine of them.
    EXPECT_GT(seen.size(), 990u); // not reseeded into repeats
}

// Three datagrams that must be dropped go out before the two that must pass, so one let through
// wrongly would take index 0 or upset the count.
TEST(NetworkConcurrency, UDPPassesOnlyPacketsAddressedToItsID) {
    TRecordingManager manager;
    TQVLNetwork endpoint(&manager, ServerEndpoint(TQVLNetwork::UDP));
    endpoint.SetLocalClientID(21);
    auto peer = TQVLTestPeer::UDP();
    const int32_t port = endpoint.LocalPort();
    peer.SendRaw({}, port);
    // Eleven bytes, each of value 21: one byte short of holding a whole destination ID at offset
    // 8.
    peer.SendRaw(Block(11, 21), port);
    peer.Send(TQVLTestPeer::MakePacket(HeaderTo(22, 1), {1, 2}), port);
    // 12 bytes holding the right destination pass: the manager's reader checks the rest.
    Block twelve(12, 0);
    // The ID fills bytes 8 to 11, which ends exactly at the end of the block.
    StoreLE<int32_t>(twelve.data() + 8, 21);
    peer.SendRaw(twelve, port);
    const Block good = TQVLTestPeer::MakePacket(HeaderTo(21, 2), {3, 4, 5}, false);
    peer.Send(good, port);
    ASSERT_TRUE(manager.WaitUntil([&] { return manager.Packets.size() >= 2; }));
    ASSERT_EQ(manager.Packets.size(), 2u);
    EXPECT_EQ(manager.Packets[0], twelve);
    EXPECT_EQ(manager.Packets[1], good);
    EXPECT_EQ(manager.Ports[1], peer.LocalPort());
}

TEST(NetworkConcurrency, SendStampsSourceIDAndChecksum) {
    TQVLNetwork endpoint(nullptr, ServerEndpoint(TQVLNetwork::UDP));
    endpoint.SetLocalClientID(4242);
    auto peer = TQVLTestPeer::UDP();
    Block packet = TQVLTestPeer::MakePacket(HeaderTo(7, 3), {9, 9, 9});
    // Junk goes into the checksum and the source ID first, so the checks below pass only if
    // SendBuffer overwrites both.
    StoreLE<uint32_t>(packet.data(), 0xDEADBEEF);
    StoreLE<int32_t>(packet.data() + 12, -1);
    endpoint.SendBuffer(packet.data(), packet.size(), "127.0.0.1", peer.LocalPort());
    Block got;
    ASSERT_TRUE(peer.Receive(got));
    TQVLPacketHeader header;
    ASSERT_TRUE(ReadPacketHeader(got.data(), got.size(), header));
    EXPECT_EQ(header.SourceID, 4242);
    EXPECT_TRUE(IsPacketCrcValid(got.data(), got.size()));
    // SendBuffer stamps the caller's buffer in place, so after the call packet equals the bytes on
    // the wire.
    EXPECT_EQ(got, packet);
}

TEST(NetworkConcurrency, TCPServerReportsAResetForThatPeerOnly) {
    TRecordingManager manager;
    TQVLNetwork endpoint(&manager, ServerEndpoint(TQVLNetwork::TCP));
    endpoint.SetLocalClientID(21);
    auto a = TQVLTestPeer::TCP(endpoint.LocalPort());
    auto b = TQVLTestPeer::TCP(endpoint.LocalPort());
    a.Send(TQVLTestPeer::MakePacket(HeaderTo(21, 1), {}));
    b.Send(TQVLTestPeer::MakePacket(HeaderTo(21, 2), {}));
    // Both connections must have delivered a packet before one is reset; this proves the endpoint
    // is serving the two of them.
    ASSERT_TRUE(manager.WaitUntil([&] { return manager.Packets.size() >= 2; }));
    // Read while the connection still stands: this port is how the manager's record and the later
    // send identify the peer.
    const int32_t bPort = b.LocalPort();
    b.Reset();
    ASSERT_TRUE(manager.WaitUntil([&] { return !manager.Disconnected.empty(); }));
    EXPECT_EQ(manager.Disconnected, std::vector<int32_t>{bPort});
    // The other peer goes on both ways; a send to the reset one sends nothing.
    Block answer = TQVLTestPeer::MakePacket(HeaderTo(1024, 1), {8});
    endpoint.SendBuffer(answer.data(), answer.size(), "127.0.0.1", bPort);
    endpoint.SendBuffer(answer.data(), answer.size(), "127.0.0.1", a.LocalPort());
    Block got;
    ASSERT_TRUE(a.Receive(got));
    EXPECT_EQ(got, answer);
    EXPECT_EQ(a.Log().back(), "received 34 bytes");
}

TEST(NetworkConcurrency, TCPClientEndpointSendsToItsServer) {
    TRecordingManager serverManager, clientManager;
    TQVLNetwork server(&serverManager, ServerEndpoint(TQVLNetwork::TCP));
    server.SetLocalClientID(21);
    TQVLNetwork::TSettings settings;
    settings.Protocol = TQVLNetwork::TCP;
    settings.RemotePort = server.LocalPort();
    TQVLNetwork client(&clientManager, settings);
    Block packet = TQVLTestPeer::MakePacket(HeaderTo(21, 5), {1, 2, 3});
    // An empty host and port 0 are enough here, because a client endpoint sends to the server
    // named in its settings.
    client.SendBuffer(packet.data(), packet.size(), "", 0);
    ASSERT_TRUE(serverManager.WaitUntil([&] { return !serverManager.Packets.empty(); }));
    TQVLPacketHeader header;
    ASSERT_TRUE(
        ReadPacketHeader(serverManager.Packets[0].data(), serverManager.Packets[0].size(), header));
    EXPECT_EQ(header.SourceID, client.LocalClientID());
    Block back = TQVLTestPeer::MakePacket(HeaderTo(client.LocalClientID(), 5), {4});
    // The port recorded with the request selects the client's connection for the answer.
    server.SendBuffer(back.data(), back.size(), "127.0.0.1", serverManager.Ports[0]);
    ASSERT_TRUE(clientManager.WaitUntil([&] { return !clientManager.Packets.empty(); }));
    EXPECT_EQ(clientManager.Packets[0], back);
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(server.Stop());
}

} // namespace
} // namespace qvl
