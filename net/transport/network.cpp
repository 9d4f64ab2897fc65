/*
 * Gives the connection manager one interface over three transports: a UDP socket, a TCP server or
 * a TCP client. The constructor creates the one the settings ask for, and the other methods
 * forward to whichever pointer is set, with a neutral result where the transport has no such
 * operation. Outgoing packets are stamped with this endpoint's ID before they are sent. Incoming
 * blocks come back through callbacks, are filtered by that same ID and are then handed to the
 * manager as owned copies.
 */
#include "net/transport/network.h"

#include <sys/random.h>

#include <cerrno>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/packet/packet_format.h"

namespace qvl {

// Returns an ID from 1024 to 2147483646, so it is positive and never zero. It loops until a draw
// fits, and values outside the range are redrawn rather than folded in, which keeps the accepted
// ones equally likely.
int32_t DrawEndpointID() {
    for (;;) {
        uint32_t value = 0;
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got != static_cast<ssize_t>(sizeof value)) {
            if (got < 0 && errno == EINTR) continue;
            continue; // a short read from the random source: draw again
        }
        // Uniform over 0..2147483646: values of the last, partial range are drawn again.
        value &= 0x7FFFFFFFu;
        if (value == 0x7FFFFFFFu) continue;
        // Small values are redrawn too: a draw of 0x800003FF is masked to 1023 and rejected, while
        // 0x80000400 is masked to 1024 and returned.
        if (value >= 1024) return static_cast<int32_t>(value);
    }
}

// The ID is drawn in the initializer list, before a transport exists, so a callback finds it
// already set.
TQVLNetwork::TQVLNetwork(TQVLBaseConnectionManager* Manager, const TSettings& Settings,
                         TQVLSocketErrorEvent OnError)
    : FManager(Manager), FSettings(Settings), FLocalClient(DrawEndpointID()) {
    // The callbacks capture this as a plain pointer, so the object must stay at its address for as
    // long as the transport can call it.
    auto data = [this](const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port) {
        OnDataReceived(Buffer, Count, Host, Port);
    };
    if (Settings.Protocol == UDP) {
        TQVLUDPSocket::TSettings udp;
        udp.LocalHost = Settings.LocalHost;
        udp.LocalPort = Settings.LocalPort;
        udp.Server = Settings.Server;
        udp.PacketSize = Settings.PacketSize;
        udp.ReceiveThreads = Settings.ReceiveThreads;
        udp.CallerReceives = Settings.CallerReceives;
        // Peers takes effect on a server only; OpenPeer makes the same test on the settings.
        udp.Peers = Settings.Peers && Settings.Server;
        // A client endpoint learns at once of a server port where nothing listens.
        TQVLUnreachableEvent unreachable;
        if (!Settings.Server)
            unreachable = [this](const std::string& Host, int32_t Port, int Errno) {
                if (FManager != nullptr) FManager->RemoteUnreachable(*this, Host, Port, Errno);
            };
        FUDP = std::make_unique<TQVLUDPSocket>(udp, data, OnError, std::move(unreachable));
    } else if (Settings.Protocol == TCP && Settings.Server) {
        TQVLTCPServer::TSettings tcp;
        tcp.LocalHost = Settings.LocalHost;
        tcp.LocalPort = Settings.LocalPort;
        tcp.MaxFrameLength = Settings.MaxFrameLength;
        tcp.MaxConnections = Settings.MaxTCPConnections;
        tcp.MaxConnectionsPerHost = Settings.MaxTCPConnectionsPerHost;
        tcp.MaxIncomingBytes = Settings.MaxIncomingBytes;
        tcp.SendTimeOut = Settings.SendTimeOut;
        tcp.ReceiveTimeOut = Settings.ReceiveTimeOut;
        tcp.PendingTimeOut = Settings.PendingTimeOut;
        tcp.ReceiveThreads = Settings.ReceiveThreads;
        tcp.Clock = Settings.Clock;
        FTCPServer = std::make_unique<TQVLTCPServer>(
            tcp, data,
            [this](const std::string& Host, int32_t Port, uint64_t Connection) {
                OnDisconnect(Host, Port, Connection);
            },
            OnError);
    } else if (Settings.Protocol == TCP) {
        TQVLTCPClient::TSettings tcp;
        tcp.RemoteHost = Settings.RemoteHost;
        tcp.RemotePort = Settings.RemotePort;
        tcp.MaxFrameLength = Settings.MaxFrameLength;
        tcp.ConnectTimeOut = Settings.ConnectTimeOut;
        tcp.SendTimeOut = Settings.SendTimeOut;
        tcp.CallerReceives = Settings.CallerReceives;
        FTCPClient = std::make_unique<TQVLTCPClient>(
            tcp, data, OnError,
            [this](const std::string& Host, int32_t Port, uint64_t Connection) {
                OnDisconnect(Host, Port, Connection);
            });
    } else {
        // No transport has been created at this point, and the destructor does not run for an
        // object whose constructor throws.
        throw EQVLException(40157, msg::UnknownNetworkProtocol, {Settings.Protocol});
    }
}

// The transport is stopped in the body, while the members its callbacks read, such as FManager and
// FLocalClient, still exist.
TQVLNetwork::~TQVLNetwork() {
    Stop();
}

// A TCP client gives 0, as its local port is not tracked here.
int32_t TQVLNetwork::LocalPort() const noexcept {
    if (FUDP) return FUDP->LocalPort();
    if (FTCPServer) return FTCPServer->LocalPort();
    return 0;
}

// Writes the stamp into the caller's own buffer. A null packet, or one shorter than the header, is
// neither stamped nor sent, and the caller is not told.
void TQVLNetwork::SendBuffer(uint8_t* Packet, size_t Count, const std::string& Host, int32_t Port) {
    Stamp(Packet, Count);
    SendStamped(Packet, Count, Host, Port);
}

void TQVLNetwork::Stamp(uint8_t* Packet, size_t Count) const noexcept {
    if (Packet == nullptr || Count < static_cast<size_t>(PacketHeaderSize)) return;
    StampPacket(Packet, Count, FLocalClient.load());
}

// Sends the bytes unchanged, so a packet stamped once can be sent again. With a TCP client, Host
// and Port are ignored: the data goes to the remote end fixed at construction.
void TQVLNetwork::SendStamped(const uint8_t* Packet, size_t Count, const std::string& Host,
                              int32_t Port) {
    if (Packet == nullptr || Count < static_cast<size_t>(PacketHeaderSize)) return;
    if (FUDP)
        FUDP->SendBuffer(Packet, Count, Host, Port);
    else if (FTCPServer)
        FTCPServer->SendBuffer(Packet, Count, Host, Port);
    else if (FTCPClient)
        FTCPClient->SendBuffer(Packet, Count);
}

uint64_t TQVLNetwork::PacketConnection() const noexcept {
    return FTCPServer ? TQVLTCPServer::HandedConnection() : 0;
}

void TQVLNetwork::MarkEstablished(const std::string& Host, int32_t Port) {
    if (FTCPServer) FTCPServer->MarkEstablished(Host, Port);
}

// With no transport there is nothing to wait for, so the result is True.
bool TQVLNetwork::Stop(uint32_t WaitMilliseconds) {
    if (FUDP) return FUDP->Stop(WaitMilliseconds);
    if (FTCPServer) return FTCPServer->Stop(WaitMilliseconds);
    if (FTCPClient) return FTCPClient->Stop(WaitMilliseconds);
    return true;
}

void TQVLNetwork::OnDataReceived(const uint8_t* Buffer, size_t Count, const std::string& FromHost,
                                 int32_t FromPort) {
    // The destination is tested on the received bytes, before anything is copied: a block too
    // short to hold it, or addressed to another endpoint, is dropped.
    int32_t destination = 0;
    if (!ReadPacketDestinationID(Buffer, Count, destination)) return;
    if (destination != FLocalClient.load() || FManager == nullptr) return;
    // The manager gets its own copy, so it may keep the packet after the transport reuses Buffer.
    FManager->PacketReceived(std::vector<uint8_t>(Buffer, Buffer + Count), *this, FromHost,
                             FromPort);
}

void TQVLNetwork::OnDisconnect(const std::string& FromHost, int32_t FromPort,
                               uint64_t Connection) {
    if (FManager != nullptr) FManager->RemoteDisconnected(*this, FromHost, FromPort, Connection);
}

// A TCP server gives -1 here; its counterpart is ReceiveFromPeer, which in turn gives -1 for the
// other two transports.
int TQVLNetwork::ReceiveOnCaller(int Milliseconds) {
    if (FUDP) return FUDP->ReceiveOnCaller(Milliseconds);
    return FTCPClient ? FTCPClient->ReceiveOnCaller(Milliseconds) : -1;
}

int TQVLNetwork::ReceiveFromPeer(const std::string& Host, int32_t Port,
                                 const std::shared_ptr<const TQVLCallerWake>& Wake,
                                 int Milliseconds) {
    return FTCPServer ? FTCPServer->ReceiveOnCaller(Host, Port, Wake, Milliseconds) : -1;
}

// Gives nullptr for TCP and for a UDP client, so test the result before passing the peer by
// reference to the methods below.
std::shared_ptr<TQVLUDPPeer> TQVLNetwork::OpenPeer(const std::string& Host, int32_t Port) {
    return FUDP && FSettings.Server ? FUDP->OpenPeer(Host, Port) : nullptr;
}

int TQVLNetwork::ReceiveOnPeer(TQVLUDPPeer& Peer, int Milliseconds) {
    return FUDP ? FUDP->ReceiveOnPeer(Peer, Milliseconds) : -1;
}

void TQVLNetwork::WakePeer(TQVLUDPPeer& Peer) noexcept {
    if (FUDP) FUDP->WakePeer(Peer);
}

void TQVLNetwork::ClosePeer(TQVLUDPPeer& Peer, bool HandOn) noexcept {
    if (FUDP) FUDP->ClosePeer(Peer, HandOn);
}

// False means that nothing was held. A UDP server is refused here without asking the socket, and a
// TCP server has no caller to hold.
bool TQVLNetwork::HoldCaller() {
    if (FUDP) return !FSettings.Server && FUDP->HoldCaller();
    return FTCPClient ? FTCPClient->HoldCaller() : false;
}

// Unlike HoldCaller, this does not test for a server, so a UDP server's socket gets the call as
// well.
void TQVLNetwork::ReleaseCaller() noexcept {
    if (FUDP) FUDP->ReleaseCaller();
    if (FTCPClient) FTCPClient->ReleaseCaller();
}

void TQVLNetwork::WakeCaller() noexcept {
    if (FUDP) FUDP->WakeCaller();
    if (FTCPClient) FTCPClient->WakeCaller();
}

} // namespace qvl
