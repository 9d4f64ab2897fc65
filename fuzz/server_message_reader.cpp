// The fuzz target of the messages a client sends to the server: the kind byte, the length and the
// data, decoded by a server with every message handler assigned, on a session of a transport
// without sockets. What decodes is encoded again and decoded back: the same message comes out.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/memory_stream.h"
#include "fuzz/readers.h"
#include "net/server_side/connect_handshake.h"
#include "server/component/server.h"
#include "server/session/server_session.h"

namespace qvl::fuzz {

namespace {

constexpr int32_t MessageServerID = 6161;

// A started server with one connected session.
struct TMessageServer {
    TMessageServer() {
        Server.UseConfigFile = false;
        Server.AllowPathsOutsideDataFolder = true;
        Server.ConnectionParams().ServerID = MessageServerID;
        Server.ConnectionParams().NetworkSettings().PingClients = false;
        Server.TransportOptions.OpenEndpoints = false;
        Server.TransportOptions.StartListener = false;
        Server.TransportOptions.MaintenanceThreads = false;
        Server.TransportOptions.RunCommandsInline = true;
        Server.Start();
        TQVLConnectRequest request;
        request.PacketSize = 1400;
        request.Protocol = qvlUDP;
        request.Application = "fuzz";
        TQVLPacketHeader header;
        std::memcpy(header.Signature, ClientPacketSignature, 4);
        header.DestinationID = MessageServerID;
        header.SourceID = 4242;
        header.ConnectionID = 1;
        header.SessionID = 1;
        header.ControlCode = pccConnect + pccLastPacket;
        const Bytes body = BuildConnectRequest(request);
        Bytes packet(PacketHeaderSize + body.size());
        WritePacketHeader(header, packet.data());
        std::memcpy(packet.data() + PacketHeaderSize, body.data(), body.size());
        StampPacket(packet.data(), packet.size(), 4242);
        Server.ConnectionManager()->QueuePacket(packet, nullptr, "127.0.0.1", 40000);
        Server.ConnectionManager()->DispatchPackets(8);
        for (const auto& s : Server.ConnectionManager()->GetClientsList())
            Session = std::dynamic_pointer_cast<TQVLServerSession>(s);
        if (!Session) throw std::logic_error("the message server has no session");
    }
    // Handlers that encode what they receive into Out.
    void Capture(Bytes& Out) {
        Server.OnReceiveTextMessage = [&Out](const TQVLClientInfo&, const AnsiString& T) {
            Out = BuildTextMessage(T);
        };
        Server.OnReceiveUnicodeTextMessage = [&Out](const TQVLClientInfo&, const WideString& T) {
            Out = BuildUnicodeTextMessage(T);
        };
        Server.OnReceiveBinaryMessage = [&Out](const TQVLClientInfo&, const uint8_t* B, int32_t S) {
            Out = BuildBinaryMessage(B, B == nullptr ? 0 : S);
        };
        Server.OnReceiveStreamMessage = [&Out](const TQVLClientInfo&, TQVLMemoryStream& S) {
            Out = BuildStreamMessage(S);
        };
    }
    TQVLServer Server;
    std::shared_ptr<TQVLServerSession> Session;
};

} // namespace

bool RunServerMessage(const uint8_t* Data, size_t Size) {
    // A server of its own for each input (its start and stop take about a millisecond), so no
    // transport thread outlives the run.
    TMessageServer s;
    return Guarded([&] {
        Bytes first, second;
        s.Capture(first);
        s.Server.ReceiveMessage(*s.Session, Data, static_cast<int32_t>(std::min<size_t>(Size, 1 << 24)));
        if (first.empty()) return; // an unknown kind fires nothing
        s.Capture(second);
        s.Server.ReceiveMessage(*s.Session, first.data(), static_cast<int32_t>(first.size()));
        if (second != first) throw std::logic_error("server message does not decode back");
    });
}

std::vector<Bytes> SeedServerMessage() {
    TQVLMemoryStream stream;
    stream.WriteBuffer("stream", 6);
    const uint8_t raw[] = {0, 1, 2, 0xFF};
    return {BuildTextMessage("hello"), BuildUnicodeTextMessage(u"w\u00e9de"),
            BuildBinaryMessage(raw, 4), BuildBinaryMessage(nullptr, 0),
            BuildStreamMessage(stream), Bytes{9, 1, 2}};
}

} // namespace qvl::fuzz
