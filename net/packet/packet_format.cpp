/*
 * Splits buffers into wire packets and joins them back, and sorts received control codes by how a
 * reader has to treat them. When sending, CutBuffer asks PacketCountOf for the split and writes a
 * header before each slice; StampPacket then fills in the source id and checksum once the other
 * bytes are final. When receiving, signature, checksum and header fields are handled by separate
 * calls, and JoinPackets drops the headers again. The functions share no state, and the repeat
 * delays depend only on their arguments.
 */
#include "net/packet/packet_format.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/crc32.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"

namespace qvl {

namespace {

// Accepts -55, -5 to -1, and 7. The range test relies on the codes from pccMessageDone to
// pccCommandReceived being consecutive; a control code numbered outside that run needs its own
// test here.
bool IsControlCode(int8_t Code) noexcept {
    return Code == pccPing || (Code >= pccMessageDone && Code <= pccCommandReceived) ||
           Code == pccDisconnect;
}

bool IsMessageCode(int8_t Code) noexcept {
    return Code == pccMessage || Code == pccMessage + pccLastPacket;
}

} // namespace

TQVLPacketKind ClientPacketKind(int8_t Code) noexcept {
    // Messages have to be tested first: 67, the last packet of a message, also satisfies Code >=
    // pccLastPacket below and would otherwise be collected as data.
    if (IsMessageCode(Code)) return TQVLPacketKind::Message;
    if (IsControlCode(Code)) return TQVLPacketKind::Control;
    // Answers, connect answers, commands and the two reserved codes, each with or without the
    // last-packet flag; the connect code only in its flagged form (65), and 68 to 127.
    if (Code == pccAnswer || Code == pccConnectAnswer || Code == pccCommand ||
        Code == pccCommandReset || Code == pccReserved32 || Code >= pccLastPacket)
        return TQVLPacketKind::Data;
    return TQVLPacketKind::Unknown;
}

// Differs from the client's table in the unflagged codes: 1, 4, 5 and 6 are data here, while a
// plain 2 is unknown. Its flagged form, 66, still counts as data through the final comparison.
TQVLPacketKind ServerPacketKind(int8_t Code) noexcept {
    if (IsMessageCode(Code)) return TQVLPacketKind::Message;
    if (IsControlCode(Code)) return TQVLPacketKind::Control;
    if (Code == pccAnswer || Code == pccConnect || Code == pccTestBuffer ||
        Code == pccTestBufferPlain || Code == pccTestResult || Code == pccCommand ||
        Code == pccCommandReset || Code == pccReserved32 || Code >= pccLastPacket)
        return TQVLPacketKind::Data;
    return TQVLPacketKind::Unknown;
}

void RaiseUnknownControlCode(int8_t ControlCode) {
    throw EQVLException(40022, msg::UnknownControlCode, {static_cast<int32_t>(ControlCode)});
}

void WritePacketHeader(const TQVLPacketHeader& Header, uint8_t* Dest) noexcept {
    StoreLE<uint32_t>(Dest + PacketCrc32Offset, Header.Crc32);
    std::memcpy(Dest + PacketSignatureOffset, Header.Signature, 4);
    StoreLE<int32_t>(Dest + PacketDestinationIDOffset, Header.DestinationID);
    StoreLE<int32_t>(Dest + PacketSourceIDOffset, Header.SourceID);
    StoreLE<int32_t>(Dest + PacketConnectionIDOffset, Header.ConnectionID);
    StoreLE<int32_t>(Dest + PacketSessionIDOffset, Header.SessionID);
    StoreLE<int32_t>(Dest + PacketRequestIDOffset, Header.RequestID);
    StoreLE<int32_t>(Dest + PacketPacketNoOffset, Header.PacketNo);
    Dest[PacketControlCodeOffset] = static_cast<uint8_t>(Header.ControlCode);
}

// Tests the length alone. Whether the signature and checksum fit is answered by HasSignature and
// IsPacketCrcValid, so a True result says nothing about either.
bool ReadPacketHeader(const uint8_t* Data, size_t Size, TQVLPacketHeader& Header) noexcept {
    if (Data == nullptr || Size < static_cast<size_t>(PacketHeaderSize)) return false;
    Header.Crc32 = LoadLE<uint32_t>(Data + PacketCrc32Offset);
    std::memcpy(Header.Signature, Data + PacketSignatureOffset, 4);
    Header.DestinationID = LoadLE<int32_t>(Data + PacketDestinationIDOffset);
    Header.SourceID = LoadLE<int32_t>(Data + PacketSourceIDOffset);
    Header.ConnectionID = LoadLE<int32_t>(Data + PacketConnectionIDOffset);
    Header.SessionID = LoadLE<int32_t>(Data + PacketSessionIDOffset);
    Header.RequestID = LoadLE<int32_t>(Data + PacketRequestIDOffset);
    Header.PacketNo = LoadLE<int32_t>(Data + PacketPacketNoOffset);
    Header.ControlCode = static_cast<int8_t>(Data[PacketControlCodeOffset]);
    return true;
}

bool ReadPacketDestinationID(const uint8_t* Data, size_t Size, int32_t& DestinationID) noexcept {
    if (Data == nullptr || Size < PacketDestinationIDOffset + 4) return false;
    DestinationID = LoadLE<int32_t>(Data + PacketDestinationIDOffset);
    return true;
}

bool HasSignature(const uint8_t* Data, size_t Size, const char (&Signature)[4]) noexcept {
    return Data != nullptr && Size >= PacketSignatureOffset + 4 &&
           std::memcmp(Data + PacketSignatureOffset, Signature, 4) == 0;
}

uint32_t PacketCrc32(const uint8_t* Packet, size_t Size) noexcept {
    // A block of four bytes or fewer has nothing after the checksum field; returning here also
    // keeps the unsigned subtraction below from wrapping.
    if (Packet == nullptr || Size <= PacketSignatureOffset) return 0;
    // A packet never exceeds the largest packet size (1,000,000,000), far below 2^31.
    return CalcCRC32(0, Packet + PacketSignatureOffset,
                     static_cast<int32_t>(Size - PacketSignatureOffset));
}

void StampPacket(uint8_t* Packet, size_t Size, int32_t SourceID) noexcept {
    if (Packet == nullptr || Size < static_cast<size_t>(PacketHeaderSize)) return;
    // The source id lies inside the checksummed range, so it must be stored first. Changing a byte
    // from offset 4 onward after this call makes a new stamp necessary.
    StoreLE<int32_t>(Packet + PacketSourceIDOffset, SourceID);
    StoreLE<uint32_t>(Packet + PacketCrc32Offset, PacketCrc32(Packet, Size));
}

bool IsPacketCrcValid(const uint8_t* Packet, size_t Size) noexcept {
    // The upper bound matters because PacketCrc32 narrows the length to int32_t.
    if (Packet == nullptr || Size < static_cast<size_t>(PacketHeaderSize) ||
        Size > static_cast<size_t>(INT32_MAX))
        return false;
    return LoadLE<uint32_t>(Packet + PacketCrc32Offset) == PacketCrc32(Packet, Size);
}

size_t PacketCountOf(size_t Size, int32_t PacketSize) {
    if (PacketSize < PacketHeaderSize)
        throw EQVLException(40020, msg::PacketSizeTooSmall, {PacketSize, PacketHeaderSize});
    const size_t payload = static_cast<size_t>(PacketSize - PacketHeaderSize);
    // An empty buffer still takes one header-only packet, so a PacketSize of exactly 33 is
    // accepted for it. The zero payload test has to come before the division.
    if (Size == 0) return 1;
    if (payload == 0)
        throw EQVLException(40020, msg::PacketSizeTooSmall, {PacketSize, PacketHeaderSize + 1});
    // Rounds up: at PacketSize 83 the payload is 50, so 100 bytes give 149 / 50 = 2 packets and
    // 101 bytes give 150 / 50 = 3.
    return (Size + payload - 1) / payload;
}

std::vector<std::vector<uint8_t>> CutBuffer(const TQVLPacketHeader& Template, const uint8_t* Buffer,
                                            size_t Size, int32_t PacketSize) {
    const size_t count = PacketCountOf(Size, PacketSize);
    const size_t payload = static_cast<size_t>(PacketSize - PacketHeaderSize);
    std::vector<std::vector<uint8_t>> packets(count);
    TQVLPacketHeader header = Template;
    for (size_t k = 0; k < count; ++k) {
        const size_t first = k * payload;
        // At a payload of 50, a buffer of 120 bytes is cut into 50, 50 and 20. For Size 0 the
        // single round has length 0 and Buffer is not read.
        const size_t length = Size == 0 ? 0 : std::min(payload, Size - first);
        header.PacketNo = static_cast<int32_t>(k);
        header.ControlCode = Template.ControlCode;
        // The flag turns an answer's 0 into 64 and a command's 10 into 74. Adding it to
        // pccMessageDone would give 59, which neither reader recognises as a control code.
        if (k + 1 == count && Template.ControlCode != pccMessageDone)
            header.ControlCode = static_cast<int8_t>(Template.ControlCode + pccLastPacket);
        auto& packet = packets[k];
        packet.resize(PacketHeaderSize + length);
        WritePacketHeader(header, packet.data());
        if (length > 0) std::memcpy(packet.data() + PacketHeaderSize, Buffer + first, length);
    }
    return packets;
}

std::vector<uint8_t> JoinPackets(const std::vector<std::vector<uint8_t>>& Packets) {
    size_t total = 0;
    for (const auto& packet : Packets) {
        // Every length is checked before anything is copied, so the subtraction cannot wrap and
        // the second loop can skip each header without testing again.
        if (packet.size() < static_cast<size_t>(PacketHeaderSize))
            throw EQVLException(50480, msg::PacketTooShort,
                                {static_cast<int32_t>(packet.size()), PacketHeaderSize});
        total += packet.size() - PacketHeaderSize;
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(total);
    for (const auto& packet : Packets)
        buffer.insert(buffer.end(), packet.begin() + PacketHeaderSize, packet.end());
    return buffer;
}

uint32_t RepeatDelayCap(uint32_t Base) noexcept {
    if (Base == 0) Base = 300;
    // A base of 300 gives 1200, 600 gives 2000 rather than 2400, and 3000 stays 3000. If 4 * Base
    // wraps for a huge base, the outer maximum still returns Base.
    return std::max<uint32_t>(Base, std::min<uint32_t>(4 * Base, 2000));
}

uint32_t NextRepeatDelay(uint32_t Base, int32_t Repeats) noexcept {
    if (Base == 0) Base = 300;
    const uint32_t cap = RepeatDelayCap(Base);
    uint64_t delay = Base;
    // With a base of 300, up to two repeats give 300, three give 600, and four or more give 1200.
    // Stopping at the cap bounds the loop for large counts, and the 64-bit delay keeps the
    // doubling from wrapping.
    for (int32_t i = 2; i < Repeats && delay < cap; ++i) delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, cap));
}

} // namespace qvl
