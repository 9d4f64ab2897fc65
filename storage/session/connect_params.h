// The network settings record that every session carries. The transport of both ends reads its
// time-outs, retry counts, sleeps, packet size, protocol, crypto and compression settings from
// it; the server can send it to a client as a 254-byte image on connect. Integers are signed
// 32-bit; every time-out, delay and sleep is in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/shared_types.h"

namespace qvl {

enum TQVLClientProtocol : uint8_t { qvlTCP, qvlUDP };
enum TQVLServerProtocol : uint8_t { qvlsTCP, qvlsUDP, qvlsTCPandUDP };
enum TQVLDefaultNetworkSettings : uint8_t { QVLLocal, QVLLAN, QVLWAN, QVLModem };

struct TQVLConnectParams {
    bool ConnectionParamsTunning = false;
    bool PingClients = false;
    std::string RemoteHost; // server host, client side; owned by the record
    int32_t RemotePort = 0;
    std::string LocalHost; // local address to bind; owned by the record
    int32_t LocalPort = 0;
    int32_t ServerID = 0;
    int32_t PacketSize = 0;
    int32_t MaxThreadCount = 0;
    int32_t TestPacketCount = 0;
    int32_t ConnectRetryCount = 0;
    int32_t ConnectDelay = 0;
    int32_t StartReceiveTimeOut = 0;
    int32_t ReceiveTimeOut = 0;
    int32_t ReceiveSleep = 0;
    int32_t ServerReceiveTimeOut = 0;
    int32_t ServerReceiveSleep = 0;
    int32_t MinSendTimeOut = 0;
    int32_t SendTimeOut = 0;
    int32_t MinServerSendTimeOut = 0;
    int32_t ServerSendTimeOut = 0;
    int32_t WaitForSendSleep = 0;
    int32_t ServerWaitForSendSleep = 0;
    int32_t ResendDelay = 0;
    int32_t RequestDelay = 0;
    int32_t ServerResendDelay = 0;
    int32_t ServerRequestDelay = 0;
    int32_t DisconnectRetryCount = 0;
    int32_t DisconnectDelay = 0;
    int32_t WaitForTimeOut = 0;
    int32_t WaitForMessagesSend = 0;
    int32_t WaitForServerSessionThreadTimeOut = 0;
    int32_t ThreadsTerminateDelay = 0;
    int32_t ServerThreadsTerminateDelay = 0;
    int32_t ServerSessionTerminatorSleep = 0;
    int32_t PingCount = 0;
    int32_t WaitForPingAnswer = 0;
    int32_t ServerPingSleep = 0;
    int32_t CommandRetryCount = 0;
    bool KeepConnection = false;
    bool UseServerSettings = false;
    TQVLCryptoInfo CryptoInfo;        // encryption of the connection
    uint8_t CompressionAlgorithm = 0; // a TQVLCompressionAlgorithm value
    uint8_t CompressionMode = 0;
    uint8_t Protocol = 0; // a TQVLClientProtocol value
};

// Size of the record's image on the wire, and of the connect answer that carries the image
// followed by the Int32 server session id.
inline constexpr int32_t ConnectParamsImageSize = 254;
inline constexpr int32_t ConnectParamsAnswerSize = 258;
// Offset of the crypto information in the image, and its size there.
inline constexpr int32_t ConnectParamsCryptoOffset = 152;
inline constexpr int32_t ConnectParamsCryptoSize = 99;

// Writes the record's image, field by field, little-endian, into Image (254 bytes). The host
// slots (offsets 2 and 10) and the crypto information (offsets 152 to 250) are written as
// zeros: the image never carries hosts, keys or passwords.
void WriteConnectParamsImage(const TQVLConnectParams& Params, uint8_t* Image);

// Reads an image that a server sent: Size is 254, or 258 for a connect answer whose last four
// bytes (the session id, not read here) follow the image. Every numeric field is taken; the
// hosts are empty and the crypto information is left at its zero state, whatever the image
// holds there. An image whose size, protocol, packet size (128..1000000000 for TCP,
// 128..65507 for UDP), compression or a negative time-out, delay, count or port is refused
// with EQVLException (50440 to 50444); Params is then unchanged.
void ReadConnectParamsImage(const uint8_t* Data, size_t Size, TQVLConnectParams& Params);

} // namespace qvl
