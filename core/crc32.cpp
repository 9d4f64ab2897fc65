#include "core/crc32.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVL_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace qvl {

namespace {

using TCRCRoutine = uint32_t (*)(uint32_t, const uint8_t*, size_t) noexcept;

uint32_t ZlibCRC(uint32_t Start, const uint8_t* Data, size_t Count) noexcept {
    // zlib inverts the register before and after its loop; undo both so the register runs as is.
    const auto crc = ::crc32(static_cast<uLong>(~Start), Data, static_cast<uInt>(Count));
    return ~static_cast<uint32_t>(crc);
}

#ifdef QVL_CRC_CLMUL

// Runs shorter than one 16-byte block go a byte at a time through a table.
constexpr std::array<uint32_t, 256> MakeByteTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint32_t, 256> ByteTable = MakeByteTable();

uint32_t ByteCRC(uint32_t Register, const uint8_t* Data, size_t Count) noexcept {
    for (size_t i = 0; i < Count; ++i)
        Register = (Register >> 8) ^ ByteTable[(Register ^ Data[i]) & 0xFF];
    return Register;
}

// The folding CRC: the data is cut into 16-byte blocks, and a block is carried over the 16 (or
// 64) bytes after it by two carry-less products with x^(8*distance +- 32) mod P, so that the sum
// keeps the remainder. Four blocks run side by side while 64 bytes remain, then one; a last
// partial block is handled by folding the bytes it pushes out over the final 16 bytes of the
// data (the shuffles below), and the 128 bits left are brought to 32 by two more folds and a
// Barrett reduction. The constants are the bit-reflected x^n mod P (shifted by one, as the
// reflected product is one bit short), the polynomial P and mu = floor(x^64 / P).
#define QVL_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// Shuffle masks: 16 bytes loaded at ShiftMasks + 16 + n move a register down by n bytes
// (its first n bytes fall out, the top n become zero and are flagged for the blend); loaded at
// ShiftMasks + n they move its first n bytes to the top and clear the rest.
alignas(16) constexpr uint8_t ShiftMasks[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

QVL_CLMUL_TARGET inline __m128i Load(const uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries a block over the distance its constant pair was made for.
QVL_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k) noexcept {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

QVL_CLMUL_TARGET uint32_t ClmulCRC(uint32_t Start, const uint8_t* Data, size_t Count) noexcept {
    if (Count < 16) return ByteCRC(Start, Data, Count);
    const uint8_t* p = Data;
    const uint8_t* const end = Data + Count;
    const __m128i k16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    // The register joins the first four bytes of data.
    __m128i x = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(Start)));
    p += 16;
    if (end - p >= 48) {
        const __m128i k64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
        __m128i x1 = x, x2 = Load(p), x3 = Load(p + 16), x4 = Load(p + 32);
        p += 48;
        while (end - p >= 64) {
            x1 = _mm_xor_si128(Fold(x1, k64), Load(p));
            x2 = _mm_xor_si128(Fold(x2, k64), Load(p + 16));
            x3 = _mm_xor_si128(Fold(x3, k64), Load(p + 32));
            x4 = _mm_xor_si128(Fold(x4, k64), Load(p + 48));
            p += 64;
        }
        x = _mm_xor_si128(Fold(x1, k16), x2);
        x = _mm_xor_si128(Fold(x, k16), x3);
        x = _mm_xor_si128(Fold(x, k16), x4);
    }
    while (end - p >= 16) {
        x = _mm_xor_si128(Fold(x, k16), Load(p));
        p += 16;
    }
    if (p < end) {
        // n more bytes: the last 16 bytes of the data are x's last 16 - n and those n; x's first
        // n bytes, standing 16 bytes before them, are folded over them.
        const size_t n = static_cast<size_t>(end - p);
        const __m128i down = Load(ShiftMasks + 16 + n);
        const __m128i last = _mm_blendv_epi8(_mm_shuffle_epi8(x, down), Load(end - 16), down);
        x = _mm_xor_si128(Fold(_mm_shuffle_epi8(x, Load(ShiftMasks + n)), k16), last);
    }
    // 128 bits to 96, then to 64, then Barrett's reduction to the 32-bit remainder.
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k16, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, 0x163cd6124), 0x00),
        _mm_srli_si128(x, 4));
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

#undef QVL_CLMUL_TARGET

TCRCRoutine FastestCRC() noexcept {
    static const TCRCRoutine routine = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? ClmulCRC
                                                                                    : ZlibCRC;
    }();
    return routine;
}

#else

TCRCRoutine FastestCRC() noexcept {
    return ZlibCRC;
}

#endif

// Chooses on the first call, so that a CRC taken while other files' statics start up finds a
// routine in place.
uint32_t FirstCRC(uint32_t Start, const uint8_t* Data, size_t Count) noexcept;

std::atomic<TCRCRoutine> CRCRoutine{FirstCRC};

uint32_t FirstCRC(uint32_t Start, const uint8_t* Data, size_t Count) noexcept {
    TCRCRoutine expected = FirstCRC;
    const TCRCRoutine chosen = FastestCRC();
    // A switch made before the first CRC stands.
    const bool first =
        CRCRoutine.compare_exchange_strong(expected, chosen, std::memory_order_relaxed);
    return (first ? chosen : expected)(Start, Data, Count);
}

} // namespace

uint32_t CalcCRC32(uint32_t Start, const void* Buffer, int32_t Length) noexcept {
    if (Buffer == nullptr || Length <= 0) return Start;
    return CRCRoutine.load(std::memory_order_relaxed)(Start, static_cast<const uint8_t*>(Buffer),
                                                      static_cast<size_t>(Length));
}

bool CRC32HardwareAvailable() noexcept {
    return FastestCRC() != ZlibCRC;
}

void SetCRC32Hardware(bool Enabled) noexcept {
    CRCRoutine.store(Enabled ? FastestCRC() : ZlibCRC, std::memory_order_relaxed);
}

} // namespace qvl
