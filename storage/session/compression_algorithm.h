// The compression choice that components, backups and the network settings editors offer, and
// its conversions to and from the engine's own enumeration. The ordinals are the same on both
// sides; a value outside them converts to "none".
#pragma once

#include <cstdint>

#include "codec/compression.h"

namespace qvl {

enum TCompressionAlgorithm : uint8_t { caNone, caZLIB, caBZIP, caPPM };

inline TQVLCompressionAlgorithm CompressionAlgorithmToQVL(TCompressionAlgorithm Value) {
    switch (Value) {
    case caZLIB:
        return acaZLIB;
    case caBZIP:
        return acaBZIP;
    case caPPM:
        return acaPPM;
    default:
        return acaNone;
    }
}

inline TCompressionAlgorithm
QVLCompressionAlgorithmToCompressionAlgorithm(TQVLCompressionAlgorithm Value) {
    switch (Value) {
    case acaZLIB:
        return caZLIB;
    case acaBZIP:
        return caBZIP;
    case acaPPM:
        return caPPM;
    default:
        return caNone;
    }
}

} // namespace qvl
