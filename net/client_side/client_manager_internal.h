// Constants and small helpers that the parts of the client connection manager share.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/client_side/client_connection_manager.h"
#include "net/packet/packet_format.h"

namespace qvl::client_detail {

inline constexpr int32_t ErrProcessReader = 70;
inline constexpr int32_t ErrProcessResendRequest = 71;
inline constexpr size_t MaxResendEntries = 65536;
// How long the acknowledgement of a complete answer waits for the session's next command to
// carry it: far below any resend delay of the server, far above a client's turn-around.
inline constexpr std::chrono::milliseconds AckDelay{4};

// The TCP connections a client process opens to one server for sessions that name no local
// port: each session has its own up to this many, an eighth of the server's connections per
// host (256 by default), which other processes of the host share. A session beyond them
// shares a connection, and each answer read by another session's caller costs a hand-over
// on both sides.
inline constexpr size_t MaxOwnTCPConnections = 32;

inline int32_t ReadLE32(const uint8_t* p) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteLE32(uint8_t* p, int32_t v) noexcept {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

inline int32_t ClampInt32(int64_t v) noexcept {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

inline std::string ProgramPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "UNKNOWN";
    return std::string(buf, static_cast<size_t>(n));
}

inline TQVLPacketHeader ClientTemplate(const TQVLClntSession& Record, int8_t Code, int32_t RequestID) {
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ClientPacketSignature, 4);
    h.DestinationID = Record.Session->FConnectParams.ServerID;
    h.ConnectionID = Record.RemoteConnectionID;
    h.SessionID = Record.ServerSessionID;
    h.RequestID = RequestID;
    h.PacketNo = 0;
    h.ControlCode = Code;
    return h;
}

inline std::vector<uint8_t> HeaderPacket(const TQVLPacketHeader& Header) {
    std::vector<uint8_t> p(PacketHeaderSize);
    WritePacketHeader(Header, p.data());
    return p;
}

inline void CheckRange(const char* Name, int64_t Value, int64_t Low, int64_t High) {
    if (Value < Low || Value > High)
        throw EQVLException(50543, msg::ConnectAnswerValue,
                            {Name, ClampInt32(Value), ClampInt32(Low), ClampInt32(High)});
}

// The number 40021 names a session by: its serial, never its address.
inline int32_t SessionName(const TQVLClientTransportSession* Session) {
    return Session ? static_cast<int32_t>(Session->SessionSerial() & 0x7FFFFFFF) : 0;
}

} // namespace qvl::client_detail
