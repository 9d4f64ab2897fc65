// The network settings record that every session carries. The transport of both ends reads its
// time-outs, retry counts, sleeps, packet size, protocol, crypto and compression settings from
// it; the server can send it to a client as a 254-byte image on connect (the network layer reads
// and writes that image and fills the defaults). Integers are signed 32-bit; every time-out,
// delay and sleep is in milliseconds.
#pragma once

#include <cstdint>
#include <string>

#include "core/shared_types.h"

namespace qvl {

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
    uint8_t Protocol = 0; // 0 TCP, 1 UDP
};

// Size of the record's image on the wire.
inline constexpr int32_t ConnectParamsImageSize = 254;

} // namespace qvl
