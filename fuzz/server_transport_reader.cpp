// The server transport's readers of received bytes: the connect request with its challenge,
// and the packet dispatcher fed through its queue with no sockets, the manual clock and an
// echo session.
#include <cstring>
#include <stdexcept>

#include "codec/crypto_buffer.h"
#include "codec/crypto_params_editor.h"
#include "fuzz/readers.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_connection_manager.h"

namespace qvl::fuzz {

namespace {

constexpr int32_t FuzzServerID = 7777;

TQVLCryptoInfo FuzzCrypto(uint8_t Algorithm) {
    TQVLCryptoParamsEditor editor;
    TQVLCryptoInfo info;
    editor.GetCryptoParams(info);
    info.CryptoAlgorithm = Algorithm;
    info.Password = "fuzz";
    return info;
}

class TFuzzEchoSession : public TQVLTransportSession {
public:
    explicit TFuzzEchoSession(TQVLServerConnectionManager& Manager) : FManager(Manager) {}
    void ReceiveData(std::vector<uint8_t> Buffer) override {
        FManager.SendBuffer(*this, Buffer, pccAnswer);
    }
    void ReceiveMessage(std::vector<uint8_t>) override {}
    void DoOnError(int32_t, int32_t, const std::string&) override {}

private:
    TQVLServerConnectionManager& FManager;
};

class TFuzzHost : public TQVLServerTransportHost {
public:
    TFuzzHost() {
        auto& limits = Editor.NetworkSettings().Limits;
        limits.MaxBufferSize = 1 << 16;
        limits.MaxReceiveBytesTotal = 1 << 18;
        limits.MaxIncomingPackets = 64;
        limits.MaxIncomingBytes = 1 << 18;
        limits.MaxPendingConnects = 8;
        limits.MaxPendingConnectsPerHost = 4;
        limits.MaxSessions = 16;
        limits.MaxSessionsPerHost = 8;
        limits.PendingConnectTimeOut = 1000;
        Crypto = FuzzCrypto(craNone);
    }
    int32_t ServerID() const override { return FuzzServerID; }
    std::string GetLocalHost() const override { return {}; }
    void SetLocalHost(const std::string&) override {}
    int32_t GetLocalPort() const override { return 0; }
    void SetLocalPort(int32_t) override {}
    TQVLServerConnectParamsEditor& ConnectParamsEditor() override { return Editor; }
    TQVLCryptoInfo GetCryptoParams() const override { return Crypto; }
    void DoOnConnectionError(int32_t, int32_t, const std::string&) override {}
    TQVLServerConnectParamsEditor Editor;
    TQVLCryptoInfo Crypto;
};

// Gives a block a client's signature, the server as destination and a right checksum.
void FixUp(Bytes& Packet, int8_t Code, bool Connect) {
    if (Packet.size() < static_cast<size_t>(PacketHeaderSize)) Packet.resize(PacketHeaderSize);
    std::memcpy(Packet.data() + PacketSignatureOffset, ClientPacketSignature, 4);
    const int32_t server = FuzzServerID;
    std::memcpy(Packet.data() + PacketDestinationIDOffset, &server, 4);
    if (Connect) {
        const int32_t zero = 0;
        std::memcpy(Packet.data() + PacketPacketNoOffset, &zero, 4);
        Packet[PacketControlCodeOffset] = static_cast<uint8_t>(Code);
    }
    int32_t source = 0;
    std::memcpy(&source, Packet.data() + PacketSourceIDOffset, 4);
    StampPacket(Packet.data(), Packet.size(), source);
}

} // namespace

// Input: the request bytes. The parse must keep every part inside the request, and the
// challenge check must answer without raising for any challenge.
bool RunConnectRequest(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        const TQVLConnectRequest r = ParseConnectRequest(Data, Size);
        if (r.Challenge.size() > static_cast<size_t>(MaxConnectChallengeSize) ||
            r.Challenge.size() + r.Application.size() + 12 > Size)
            throw std::logic_error("connect request parts beyond the request");
        static const TQVLCryptoInfo none = FuzzCrypto(craNone);
        static const TQVLCryptoInfo blowfish = FuzzCrypto(craBlowfish);
        VerifyConnectChallenge(none, r.Challenge.data(), r.Challenge.size());
        VerifyConnectChallenge(blowfish, r.Challenge.data(), r.Challenge.size());
    });
}

std::vector<Bytes> SeedConnectRequest() {
    TQVLConnectRequest r;
    r.PacketSize = 1400;
    r.Application = "seed";
    Bytes plain = BuildConnectRequest(r);
    r.Challenge = BuildConnectChallenge(FuzzCrypto(craBlowfish));
    return {plain, BuildConnectRequest(r)};
}

// Input: records of an op byte, a length byte and that many bytes. Op & 3: 0 a datagram as it
// is, 1 a datagram made valid (signature, destination, checksum), 2 the clock moves on by
// length × 10 ms, 3 a valid one-packet connect whose payload is the bytes; op >> 2 picks the
// sender's address. After every record the queue is dispatched. Whatever comes, the server
// sends only whole server packets, holds no negative byte count, and keeps no unconnected
// record past the pending time-out.
bool RunServerDispatcher(const uint8_t* Data, size_t Size) {
    TQVLManualTransportClock clock(1);
    TFuzzHost host;
    bool badSend = false;
    TQVLServerTransportOptions options;
    options.Clock = &clock;
    options.OpenEndpoints = false;
    options.StartListener = false;
    options.RunCommandsInline = true;
    options.MaintenanceThreads = false;
    options.SessionFactory = [](TQVLServerConnectionManager& Manager) {
        return std::make_shared<TFuzzEchoSession>(Manager);
    };
    options.OnSend = [&](const std::vector<uint8_t>& Packet, const std::string&, int32_t) {
        if (Packet.size() < static_cast<size_t>(PacketHeaderSize) ||
            std::memcmp(Packet.data() + PacketSignatureOffset, ServerPacketSignature, 4) != 0)
            badSend = true;
    };
    TQVLServerConnectionManager manager(&host, qvlsUDP, options);
    size_t at = 0;
    for (int records = 0; records < 256 && at + 2 <= Size; ++records) {
        const uint8_t op = Data[at];
        const size_t length = std::min<size_t>(Data[at + 1], Size - at - 2);
        Bytes bytes(Data + at + 2, Data + at + 2 + length);
        at += 2 + length;
        const std::string from = "127.0.0." + std::to_string(1 + ((op >> 2) & 3));
        switch (op & 3) {
        case 0:
            break;
        case 1:
            FixUp(bytes, 0, false);
            break;
        case 2:
            clock.Advance(static_cast<uint32_t>(length) * 10);
            manager.SweepPendingConnects();
            continue;
        case 3: {
            Bytes packet(PacketHeaderSize, 0);
            const int32_t session = static_cast<int32_t>(op >> 4);
            std::memcpy(packet.data() + PacketSessionIDOffset, &session, 4);
            packet.insert(packet.end(), bytes.begin(), bytes.end());
            FixUp(packet, pccConnect + pccLastPacket, true);
            bytes = std::move(packet);
            break;
        }
        }
        manager.QueuePacket(std::move(bytes), nullptr, from, 40000 + (op >> 2));
        manager.DispatchPackets(2);
    }
    if (badSend) throw std::logic_error("the server sent a packet that is not a server packet");
    if (manager.ReceiveBytesHeld() < 0) throw std::logic_error("negative bytes held");
    clock.Advance(static_cast<uint32_t>(host.Editor.NetworkSettings().Limits.PendingConnectTimeOut) +
                  1);
    manager.SweepPendingConnects();
    if (manager.PendingConnectCount() != 0)
        throw std::logic_error("an unconnected record outlived the pending time-out");
    return true;
}

std::vector<Bytes> SeedServerDispatcher() {
    TQVLConnectRequest r;
    r.PacketSize = 200;
    r.Application = "seed";
    const Bytes request = BuildConnectRequest(r);
    Bytes seed;
    // A connect from client session 0.
    seed.push_back(3);
    seed.push_back(static_cast<uint8_t>(request.size()));
    seed.insert(seed.end(), request.begin(), request.end());
    // A one-packet command for the first server session id, request 1.
    Bytes command(PacketHeaderSize + 4, 0);
    const int32_t sid = -2147483647, requestID = 1;
    std::memcpy(command.data() + PacketSessionIDOffset, &sid, 4);
    std::memcpy(command.data() + PacketRequestIDOffset, &requestID, 4);
    command[PacketControlCodeOffset] = pccCommand + pccLastPacket;
    seed.push_back(1);
    seed.push_back(static_cast<uint8_t>(command.size()));
    seed.insert(seed.end(), command.begin(), command.end());
    // A damaged packet, and time passing.
    Bytes damaged = command;
    damaged[PacketControlCodeOffset] = 9;
    seed.push_back(0);
    seed.push_back(static_cast<uint8_t>(damaged.size()));
    seed.insert(seed.end(), damaged.begin(), damaged.end());
    seed.push_back(2);
    seed.push_back(200);
    return {seed};
}

} // namespace qvl::fuzz
