/*
 * Converts the network settings record to and from its fixed 254-byte wire image. One table of
 * names and member pointers drives both directions, so the writer and the reader walk the same
 * fields at the same offsets, while ports, flags, compression and protocol have offsets of their
 * own. The writer stores values as they stand without checking them; the reader checks them all
 * before it hands over a result. It fills a local record and moves it to the caller last, so a
 * refused image has no partial effect.
 */
#include "storage/session/connect_params.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"

namespace qvl {

namespace {

// The Int32 fields of the image from offset 18 to 146, in their order, four bytes apart; the
// ports (offsets 6 and 14) stand between the host slots and are handled apart.
struct TInt32Field {
    // The name appears in the text of the exception when the field holds a negative value; it is
    // not part of the image.
    const char* Name;
    int32_t TQVLConnectParams::*Member;
};

constexpr int32_t FirstInt32Offset = 18;
// The position in this table is the wire offset: entry n lies at 18 + 4 * n, so PacketSize, entry
// 1, is at 22. Inserting, removing or swapping entries changes the format for both ends, whatever
// the order of the members in the struct.
constexpr TInt32Field Int32Fields[] = {
    {"ServerID", &TQVLConnectParams::ServerID},
    {"PacketSize", &TQVLConnectParams::PacketSize},
    {"MaxThreadCount", &TQVLConnectParams::MaxThreadCount},
    {"TestPacketCount", &TQVLConnectParams::TestPacketCount},
    {"ConnectRetryCount", &TQVLConnectParams::ConnectRetryCount},
    {"ConnectDelay", &TQVLConnectParams::ConnectDelay},
    {"StartReceiveTimeOut", &TQVLConnectParams::StartReceiveTimeOut},
    {"ReceiveTimeOut", &TQVLConnectParams::ReceiveTimeOut},
    {"ReceiveSleep", &TQVLConnectParams::ReceiveSleep},
    {"ServerReceiveTimeOut", &TQVLConnectParams::ServerReceiveTimeOut},
    {"ServerReceiveSleep", &TQVLConnectParams::ServerReceiveSleep},
    {"MinSendTimeOut", &TQVLConnectParams::MinSendTimeOut},
    {"SendTimeOut", &TQVLConnectParams::SendTimeOut},
    {"MinServerSendTimeOut", &TQVLConnectParams::MinServerSendTimeOut},
    {"ServerSendTimeOut", &TQVLConnectParams::ServerSendTimeOut},
    {"WaitForSendSleep", &TQVLConnectParams::WaitForSendSleep},
    {"ServerWaitForSendSleep", &TQVLConnectParams::ServerWaitForSendSleep},
    {"ResendDelay", &TQVLConnectParams::ResendDelay},
    {"RequestDelay", &TQVLConnectParams::RequestDelay},
    {"ServerResendDelay", &TQVLConnectParams::ServerResendDelay},
    {"ServerRequestDelay", &TQVLConnectParams::ServerRequestDelay},
    {"DisconnectRetryCount", &TQVLConnectParams::DisconnectRetryCount},
    {"DisconnectDelay", &TQVLConnectParams::DisconnectDelay},
    {"WaitForTimeOut", &TQVLConnectParams::WaitForTimeOut},
    {"WaitForMessagesSend", &TQVLConnectParams::WaitForMessagesSend},
    {"WaitForServerSessionThreadTimeOut", &TQVLConnectParams::WaitForServerSessionThreadTimeOut},
    {"ThreadsTerminateDelay", &TQVLConnectParams::ThreadsTerminateDelay},
    {"ServerThreadsTerminateDelay", &TQVLConnectParams::ServerThreadsTerminateDelay},
    {"ServerSessionTerminatorSleep", &TQVLConnectParams::ServerSessionTerminatorSleep},
    {"PingCount", &TQVLConnectParams::PingCount},
    {"WaitForPingAnswer", &TQVLConnectParams::WaitForPingAnswer},
    {"ServerPingSleep", &TQVLConnectParams::ServerPingSleep},
    {"CommandRetryCount", &TQVLConnectParams::CommandRetryCount},
};
// The 33 entries take 132 bytes, and 18 + 132 = 150 is where the KeepConnection flag begins. An
// entry added or dropped stops the build here instead of overlapping the flags.
static_assert(FirstInt32Offset + 4 * std::size(Int32Fields) == 150);

constexpr int32_t RemotePortOffset = 6;
constexpr int32_t LocalPortOffset = 14;
constexpr int32_t KeepConnectionOffset = 150;
constexpr int32_t UseServerSettingsOffset = 151;
constexpr int32_t CompressionAlgorithmOffset = 251;
constexpr int32_t CompressionModeOffset = 252;
constexpr int32_t ProtocolOffset = 253;
// The crypto block runs from 152 up to 152 + 99 = 251, so the compression bytes follow it without
// a gap.
static_assert(ConnectParamsCryptoOffset + ConnectParamsCryptoSize == CompressionAlgorithmOffset);
static_assert(ProtocolOffset + 1 == ConnectParamsImageSize);

// The packet sizes that the TCP and UDP parts of the network settings accept.
constexpr int32_t MinImagePacketSize = 128;
constexpr int32_t MaxTCPImagePacketSize = 1000000000;
constexpr int32_t MaxUDPImagePacketSize = 65507;
// Compression: the largest algorithm ordinal (PPM) and the largest level.
constexpr int32_t MaxImageCompressionAlgorithm = 3;
constexpr int32_t MaxImageCompressionMode = 9;

// Zero passes. The exception carries the field's name and its value, so one code serves all the
// fields checked here.
void CheckNotNegative(const char* Name, int32_t Value) {
    if (Value < 0) throw EQVLException(50442, msg::CPImageNegativeValue, {Name, Value});
}

} // namespace

// Image must have room for 254 bytes; the four bytes of a session id in a connect answer are not
// written here.
void WriteConnectParamsImage(const TQVLConnectParams& Params, uint8_t* Image) {
    // Clearing comes first because the host slots and the crypto block are never assigned below;
    // without it they would send whatever the caller's buffer held.
    std::memset(Image, 0, ConnectParamsImageSize);
    Image[0] = Params.ConnectionParamsTunning ? 1 : 0;
    Image[1] = Params.PingClients ? 1 : 0;
    StoreLE<int32_t>(Image + RemotePortOffset, Params.RemotePort);
    StoreLE<int32_t>(Image + LocalPortOffset, Params.LocalPort);
    int32_t offset = FirstInt32Offset;
    for (const TInt32Field& field : Int32Fields) {
        StoreLE<int32_t>(Image + offset, Params.*field.Member);
        offset += 4;
    }
    Image[KeepConnectionOffset] = Params.KeepConnection ? 1 : 0;
    Image[UseServerSettingsOffset] = Params.UseServerSettings ? 1 : 0;
    Image[CompressionAlgorithmOffset] = Params.CompressionAlgorithm;
    Image[CompressionModeOffset] = Params.CompressionMode;
    Image[ProtocolOffset] = Params.Protocol;
}

void ReadConnectParamsImage(const uint8_t* Data, size_t Size, TQVLConnectParams& Params) {
    if (Size != static_cast<size_t>(ConnectParamsImageSize) &&
        Size != static_cast<size_t>(ConnectParamsAnswerSize)) {
        // The message takes a signed 32-bit number, so a larger size is reported as 2147483647
        // rather than wrapping to a negative one.
        const int32_t size = Size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(Size);
        throw EQVLException(50440, msg::CPImageInvalidSize,
                            {size, ConnectParamsImageSize, ConnectParamsAnswerSize});
    }
    // A fresh record supplies the empty hosts and the initial crypto state, so values the caller
    // had in Params for these do not survive a successful read.
    TQVLConnectParams read;
    read.ConnectionParamsTunning = Data[0] != 0;
    read.PingClients = Data[1] != 0;
    read.RemotePort = LoadLE<int32_t>(Data + RemotePortOffset);
    CheckNotNegative("RemotePort", read.RemotePort);
    read.LocalPort = LoadLE<int32_t>(Data + LocalPortOffset);
    CheckNotNegative("LocalPort", read.LocalPort);
    int32_t offset = FirstInt32Offset;
    for (const TInt32Field& field : Int32Fields) {
        read.*field.Member = LoadLE<int32_t>(Data + offset);
        offset += 4;
        // The server id of a server's own record is -1; every other field is a size, a count,
        // a time-out, a delay or a sleep.
        if (field.Member != &TQVLConnectParams::ServerID)
            CheckNotNegative(field.Name, read.*field.Member);
    }
    read.KeepConnection = Data[KeepConnectionOffset] != 0;
    read.UseServerSettings = Data[UseServerSettingsOffset] != 0;
    read.CompressionAlgorithm = Data[CompressionAlgorithmOffset];
    read.CompressionMode = Data[CompressionModeOffset];
    // Both bytes are unsigned, so an upper bound is enough: algorithm 3 with level 9 passes,
    // algorithm 4 or level 10 is refused.
    if (read.CompressionAlgorithm > MaxImageCompressionAlgorithm ||
        read.CompressionMode > MaxImageCompressionMode) {
        throw EQVLException(50444, msg::CPImageInvalidCompression,
                            {read.CompressionAlgorithm, read.CompressionMode});
    }
    read.Protocol = Data[ProtocolOffset];
    if (read.Protocol != qvlTCP && read.Protocol != qvlUDP)
        throw EQVLException(50443, msg::CPImageInvalidProtocol, {read.Protocol});
    // The limit depends on the protocol, which therefore has to be read and checked first. A
    // packet size of 100000 is accepted for TCP but refused for UDP, whose limit is 65507.
    const int32_t maxPacketSize =
        read.Protocol == qvlTCP ? MaxTCPImagePacketSize : MaxUDPImagePacketSize;
    if (read.PacketSize < MinImagePacketSize || read.PacketSize > maxPacketSize) {
        throw EQVLException(50441, msg::CPImageInvalidPacketSize,
                            {read.PacketSize, read.Protocol, MinImagePacketSize, maxPacketSize});
    }
    // Nothing after this point can refuse the image, which is what keeps Params unchanged on
    // failure.
    Params = std::move(read);
}

} // namespace qvl
