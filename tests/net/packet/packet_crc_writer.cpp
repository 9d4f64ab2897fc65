// Prints stamped packets as hex, one a line, for packet_crc.py to check against zlib.
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/packet/packet_format.h"

int main() {
    using namespace qvl;
    TQVLPacketHeader header;
    std::memcpy(header.Signature, ServerPacketSignature, 4);
    header.DestinationID = 1024;
    header.RequestID = 9;
    header.ControlCode = pccAnswer;
    std::vector<uint8_t> buffer(2500);
    // 31 is odd, so the pattern repeats only after 256 bytes.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(i * 31 + 1);
    // Size 33 has room for the header alone and is used with an empty buffer, giving 1 packet.
    // Size 100 carries 67 bytes each, so 2500 bytes make 38 packets, and size 1033 makes 3: 42
    // lines in all.
    for (int32_t packetSize : {33, 100, 1033}) {
        const size_t size = packetSize == 33 ? 0 : buffer.size();
        for (auto& packet : CutBuffer(header, buffer.data(), size, packetSize)) {
            StampPacket(packet.data(), packet.size(), -123456);
            for (uint8_t b : packet)
                std::printf("%02x", b);
            std::printf("\n");
        }
    }
    return 0;
}
