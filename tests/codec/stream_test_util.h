// Helpers shared by the tests of the temporary streams, the BLOB stream and the envelopes.
#pragma once

#include <cstdint>
#include <string>

#include "codec/crypto_buffer.h"
#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/scoped_tunable.h"

namespace qvl::testkit {

// Puts CryptoInUse back as it was when the test ends (every encryption sets it).
class CryptoInUseGuard : public ScopedTunable<std::atomic<bool>> {
public:
    CryptoInUseGuard() : ScopedTunable(CryptoInUse) {}
    explicit CryptoInUseGuard(bool Value) : ScopedTunable(CryptoInUse, Value) {}
};

// Text that compresses like ordinary prose, different on every line.
inline std::string SampleText(size_t Length, uint32_t Seed = 1) {
    static const char* const words[] = {"table ", "index ", "record ", "page ",
                                        "value ", "BLOB ",  "select ", "from ",
                                        "where ", "key ",   "cursor ", "session "};
    std::string s;
    s.reserve(Length + 16);
    uint32_t x = Seed * 2654435761u + 12345;
    while (s.size() < Length) {
        x = x * 1103515245u + 12345;
        s += words[(x >> 16) % 12];
        if ((x >> 8) % 11 == 0) s += std::to_string(x % 1000) + ".\n";
    }
    s.resize(Length);
    return s;
}

// Bytes that do not compress.
inline std::string NoiseBytes(size_t Length, uint32_t Seed = 7) {
    std::string s(Length, '\0');
    uint32_t x = Seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline TQVLCryptoInfo TestKey(uint8_t Algorithm = craRijndael_128, uint8_t Mode = acmCBC,
                              uint8_t Seed = 1) {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = Algorithm;
    info.CryptoMode = Mode;
    for (int i = 0; i < 56; ++i)
        info.KeyInfo.Key[i] = static_cast<uint8_t>(Seed * 37 + i * 11);
    info.KeyInfo.KeySize = 16;
    return info;
}

inline std::string ContentsOf(TQVLMemoryStream& Stream) {
    if (Stream.GetSize() == 0) return {};
    return std::string(reinterpret_cast<const char*>(Stream.GetMemory()),
                       static_cast<size_t>(Stream.GetSize()));
}

} // namespace qvl::testkit
