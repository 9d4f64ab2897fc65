// The packet endpoint of a connection manager: one socket object chosen by protocol and role,
// the endpoint id stamped into every packet it sends (with the checksum), and the filter that
// passes on only the received packets addressed to that id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket/tcp_sockets.h"
#include "net/socket/udp_socket.h"
#include "net/transport/base_connection_manager.h"

namespace qvl {

class TQVLNetwork;

// A client endpoint id: uniform from 1024 to 2147483646, from the system's random source.
int32_t DrawEndpointID();

class TQVLNetwork {
public:
    enum TProtocol : int32_t { UDP = 0, TCP = 1 };

    struct TSettings {
        int32_t Protocol = UDP;
        bool Server = false; // a server endpoint listens and never moves off its port
        std::string LocalHost;
        int32_t LocalPort = 0;
        std::string RemoteHost = "127.0.0.1"; // the server, for a TCP client
        int32_t RemotePort = 12008;
        int32_t PacketSize = 1464;          // the UDP receive buffer's first size
        int32_t ReceiveThreads = 1;         // a server's threads receiving side by side
        // A waiting thread may receive (ReceiveOnCaller): a client's caller waiting for its
        // answer, a server's command thread waiting for its answer's acknowledgement (UDP).
        bool CallerReceives = false;
        // A UDP server endpoint that gives clients sockets of their own (OpenPeer).
        bool Peers = false;
        uint32_t MaxFrameLength = 10000000; // the largest TCP packet
        int32_t MaxTCPConnections = 4096;
        int32_t MaxTCPConnectionsPerHost = 256;
        uint64_t MaxIncomingBytes = 268435456; // shared by the TCP connections' partial frames
        uint32_t ConnectTimeOut = 120000;
        uint32_t SendTimeOut = 5000;
        uint32_t ReceiveTimeOut = 600000; // a TCP frame half read this long closes it
        uint32_t PendingTimeOut = 0;      // a TCP connection without a session this long is closed
        TQVLTransportClock* Clock = nullptr; // the system clock when null
    };

    // Creates the socket object, bound and receiving. Manager may be null (nothing is passed
    // on). Raises as the socket objects do.
    TQVLNetwork(TQVLBaseConnectionManager* Manager, const TSettings& Settings,
                TQVLSocketErrorEvent OnError = nullptr);
    ~TQVLNetwork();
    TQVLNetwork(const TQVLNetwork&) = delete;
    TQVLNetwork& operator=(const TQVLNetwork&) = delete;

    int32_t LocalClientID() const noexcept { return FLocalClient.load(); }
    // The server puts its ServerID here.
    void SetLocalClientID(int32_t ID) noexcept { FLocalClient.store(ID); }
    int32_t Protocol() const noexcept { return FSettings.Protocol; }
    // The local port bound (0 for a TCP client).
    int32_t LocalPort() const noexcept;

    // Stamps SourceID and the checksum into the packet (at least a header) and sends it to
    // Host:Port (a TCP client sends to its server whatever they are). Packets shorter than a
    // header are not sent.
    void SendBuffer(uint8_t* Packet, size_t Count, const std::string& Host, int32_t Port);
    // SendBuffer in two steps: Stamp writes SourceID and the checksum (a packet shorter than a
    // header is left as it is), SendStamped sends the bytes as they stand, so a packet stamped
    // once may be sent again, from several threads, without a copy.
    void Stamp(uint8_t* Packet, size_t Count) const noexcept;
    void SendStamped(const uint8_t* Packet, size_t Count, const std::string& Host, int32_t Port);
    // Within the manager's PacketReceived, on its thread: the number of the TCP connection the
    // packet came over (TQVLTCPConnection::Number, which RemoteDisconnected names when it
    // ends); 0 for UDP and a TCP client.
    uint64_t PacketConnection() const noexcept;
    // A session connected over the TCP connection with that peer (a TCP server endpoint).
    void MarkEstablished(const std::string& Host, int32_t Port);
    // Stops receiving (bounded); True when every receive thread has ended.
    bool Stop(uint32_t WaitMilliseconds = 5000);
    // An endpoint made with CallerReceives (a UDP socket, a TCP client): the calling thread
    // waits up to Milliseconds for a packet and hands it on itself
    // (TQVLUDPSocket::ReceiveOnCaller, TQVLTCPClient::ReceiveOnCaller); -1 elsewhere.
    int ReceiveOnCaller(int Milliseconds);
    void WakeCaller() noexcept;
    // A client's caller holds the endpoint from its command's send to the end of its wait
    // for the answer (TQVLUDPSocket::HoldCaller, TQVLTCPClient::HoldCaller); False elsewhere.
    bool HoldCaller();
    void ReleaseCaller() noexcept;
    // A server's TCP endpoint: the calling thread waits up to Milliseconds on the connection
    // with that peer and hands on what it reads itself (TQVLTCPServer::ReceiveOnCaller);
    // Wake->Wake() ends the wait. -1 elsewhere.
    int ReceiveFromPeer(const std::string& Host, int32_t Port,
                        const std::shared_ptr<const TQVLCallerWake>& Wake, int Milliseconds);
    // A UDP server endpoint made with Peers: a socket of the client at Host:Port, whose
    // datagrams reach the manager as the listener's do (TQVLUDPSocket::OpenPeer); null
    // elsewhere or when the system refuses.
    std::shared_ptr<TQVLUDPPeer> OpenPeer(const std::string& Host, int32_t Port);
    int ReceiveOnPeer(TQVLUDPPeer& Peer, int Milliseconds);
    void WakePeer(TQVLUDPPeer& Peer) noexcept;
    void ClosePeer(TQVLUDPPeer& Peer, bool HandOn = true) noexcept;

private:
    void OnDataReceived(const uint8_t* Buffer, size_t Count, const std::string& FromHost,
                        int32_t FromPort);
    void OnDisconnect(const std::string& FromHost, int32_t FromPort, uint64_t Connection);

    TQVLBaseConnectionManager* FManager;
    TSettings FSettings;
    std::atomic<int32_t> FLocalClient;
    std::unique_ptr<TQVLUDPSocket> FUDP;
    std::unique_ptr<TQVLTCPServer> FTCPServer;
    std::unique_ptr<TQVLTCPClient> FTCPClient;
};

} // namespace qvl
