// The packet on the wire, for both ends: the 33-byte header, the control codes and what each
// end's reader makes of them, cutting a buffer into packets and joining it again, and the stamp
// (source id and checksum) that the sending endpoint writes last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvl {

inline constexpr int32_t PacketHeaderSize = 33;
// Offsets of the header fields; all integers are little-endian.
inline constexpr size_t PacketCrc32Offset = 0;
inline constexpr size_t PacketSignatureOffset = 4;
inline constexpr size_t PacketDestinationIDOffset = 8;
inline constexpr size_t PacketSourceIDOffset = 12;
inline constexpr size_t PacketConnectionIDOffset = 16;
inline constexpr size_t PacketSessionIDOffset = 20;
inline constexpr size_t PacketRequestIDOffset = 24;
inline constexpr size_t PacketPacketNoOffset = 28;
inline constexpr size_t PacketControlCodeOffset = 32;

// Signatures: packets from a client to the server, and from the server to a client.
inline constexpr char ClientPacketSignature[4] = {'Q', 'V', 'K', '1'};
inline constexpr char ServerPacketSignature[4] = {'Q', 'V', 'K', '2'};

// The control code, a signed byte. Data codes carry pccLastPacket (+64) on the last packet of
// their buffer; pccMessageDone never does.
enum TQVLControlCode : int8_t {
    pccAnswer = 0,
    pccConnect = 1,
    pccConnectAnswer = 2,
    pccMessage = 3,
    pccTestBuffer = 4,
    pccTestBufferPlain = 5,
    pccTestResult = 6,
    pccPing = 7,
    pccCommand = 10,
    pccCommandReset = 31,
    pccReserved32 = 32,
    pccLastPacket = 64,
    pccCommandReceived = -1,
    pccResendCommandPacket = -2,
    pccMessageReceived = -3,
    pccResendMessagePacket = -4,
    pccMessageDone = -5,
    pccDisconnect = -55,
};

// What a reader makes of a control code: data of the buffer it collects (the client's answer,
// the server's command), message data, a header-only control packet, or an unrecognised code.
enum class TQVLPacketKind { Data, Message, Control, Unknown };

TQVLPacketKind ClientPacketKind(int8_t ControlCode) noexcept;
TQVLPacketKind ServerPacketKind(int8_t ControlCode) noexcept;
// Raises 40022 "Unknown control code: %d." with the signed code.
[[noreturn]] void RaiseUnknownControlCode(int8_t ControlCode);

struct TQVLPacketHeader {
    uint32_t Crc32 = 0;
    char Signature[4] = {0, 0, 0, 0};
    int32_t DestinationID = 0;
    int32_t SourceID = 0;
    int32_t ConnectionID = 0;
    int32_t SessionID = 0;
    int32_t RequestID = 0;
    int32_t PacketNo = 0;
    int8_t ControlCode = 0;
};

// Writes the 33 header bytes at Dest.
void WritePacketHeader(const TQVLPacketHeader& Header, uint8_t* Dest) noexcept;
// Reads the header of a received block; False (Header unchanged) when it has under 33 bytes.
bool ReadPacketHeader(const uint8_t* Data, size_t Size, TQVLPacketHeader& Header) noexcept;
// The DestinationID of a received block; False when the block is too short to hold it.
bool ReadPacketDestinationID(const uint8_t* Data, size_t Size, int32_t& DestinationID) noexcept;
bool HasSignature(const uint8_t* Data, size_t Size, const char (&Signature)[4]) noexcept;

// The checksum of a packet: CalcCRC32 from 0 over bytes 4 to the end.
uint32_t PacketCrc32(const uint8_t* Packet, size_t Size) noexcept;
// Writes SourceID and then the checksum; the packet must hold at least the header.
void StampPacket(uint8_t* Packet, size_t Size, int32_t SourceID) noexcept;
// True when the packet holds a header and its stored checksum matches its bytes.
bool IsPacketCrcValid(const uint8_t* Packet, size_t Size) noexcept;

// The number of packets a buffer of Size bytes takes at PacketSize: max(1, ceil(Size / P)) with
// P = PacketSize - 33. Raises 40020 when PacketSize is below 33, or is 33 for a buffer that
// holds any byte (a packet of 33 bytes carries no payload).
size_t PacketCountOf(size_t Size, int32_t PacketSize);

// Cuts a buffer into its packets: each a copy of Template's header (PacketNo set from 0, code
// Template.ControlCode, the last +64 unless it is pccMessageDone) and its share of the payload.
// The packets are not stamped; the endpoint stamps each as it sends it. Raises as PacketCountOf.
std::vector<std::vector<uint8_t>> CutBuffer(const TQVLPacketHeader& Template, const uint8_t* Buffer,
                                            size_t Size, int32_t PacketSize);

// Joins the payloads (bytes 33 onward) of the packets, in slot order, into one buffer. Raises
// 50480 for a packet shorter than its header.
std::vector<uint8_t> JoinPackets(const std::vector<std::vector<uint8_t>>& Packets);

// The wait before the next repeat of a buffer's last packet while its acknowledgement is
// awaited, after Repeats repeats so far: Base (300 for 0) until the third repeat, then doubling,
// never more than RepeatDelayCap(Base). Under heavy loss most buffers need up to three repeats:
// they cost three base delays, and a lost acknowledgement never costs minutes.
uint32_t NextRepeatDelay(uint32_t Base, int32_t Repeats) noexcept;
// Four times Base, at most 2000 ms, and never below Base.
uint32_t RepeatDelayCap(uint32_t Base) noexcept;

} // namespace qvl
