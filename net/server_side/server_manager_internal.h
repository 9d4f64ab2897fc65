// Constants and small helpers that the parts of the server connection manager share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/packet/packet_format.h"

namespace qvl::server_detail {

// The stop's bound for a thread it told to end (the listener, the maintenance threads, the
// sending and ending pools): they end at once, so the bound only catches one stuck in a call.
inline constexpr uint32_t StopWaitBound = 10000;
// The stop's bound for the command and disconnect threads of the ended sessions, in ms: at
// least this, at most the second, ServerThreadsTerminateDelay in between.
inline constexpr int32_t CommandStopWaitBound = 5000;
inline constexpr int32_t MaxCommandStopWait = 60000;
// Connects refused this many times from one address start its back-off.
inline constexpr int32_t RefusedConnectsBeforeBackOff = 3;
// Host states kept for reply limits and back-offs.
inline constexpr size_t MaxHostStates = 4096;
// A limit reached is reported at most once in this many ms (per limit).
inline constexpr uint32_t LimitReportInterval = 10000;
// Replies to unknown sessions and damaged packets, across hosts, per second: this many times
// the per-host limit.
inline constexpr int32_t ReplyTotalFactor = 16;
// New connects looked at per second from one address and port (a client's retries and the
// sessions sharing its port stay far below), and the sources counted at once.
inline constexpr int32_t ConnectsPerSourcePerSecond = 32;
// An answer not acknowledged within this many ms gets its command acknowledged alone: longer
// than a client takes to acknowledge it (its next command, or its acknowledgement thread at
// 4 to 8 ms), shorter than a client's resend delay.
inline constexpr uint32_t LateAnswerAckDelay = 20;
inline constexpr size_t MaxConnectSources = 8192;

// The receive threads of each endpoint (UDP socket, TCP server): a quarter of the processors,
// 2 to 4. Each handles the packets of other sessions while one wakes a command thread (most of
// a packet's time), and more than 4 only meet on the socket.
inline int32_t ServerReceiveThreads() noexcept {
    const unsigned cpus = std::thread::hardware_concurrency();
    return static_cast<int32_t>(std::clamp<unsigned>(cpus / 4, 2, 4));
}

inline bool IsConnectCode(int8_t Code) noexcept {
    return Code == pccConnect || Code == pccConnect + pccLastPacket;
}

// Control packets of a client whose handling sends nothing: it only marks the session's record.
inline bool IsQuietControl(int8_t Code) noexcept {
    return Code == pccCommandReceived || Code == pccMessageReceived || Code == pccPing;
}

inline int8_t WithoutLastFlag(int8_t Code) noexcept {
    return Code >= pccLastPacket ? static_cast<int8_t>(Code - pccLastPacket) : Code;
}

inline std::vector<uint8_t> HeaderBytes(const TQVLPacketHeader& Header) {
    std::vector<uint8_t> out(PacketHeaderSize);
    WritePacketHeader(Header, out.data());
    return out;
}

} // namespace qvl::server_detail
