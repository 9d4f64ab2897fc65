// PPM compressor: prediction by partial matching with information inheritance, secondary
// escape estimation and a carry-less range coder (the PPMd family, variant G), over whole
// buffers. Every call owns its model, its memory and its coder state, so calls on several
// threads run at once.
#pragma once

#include <cstdint>

namespace qvl {

// Maximum context order and model memory (in MB of 1048576 bytes) of a compression mode.
struct TQVLPPMParams {
    int32_t Order;
    int32_t MemoryMB;
};

// The parameters of modes 1 to 9; false for any other mode.
bool GetPPMModeParams(int32_t Mode, TQVLPPMParams& Params) noexcept;

// The 32-bit header word stored little-endian in front of the coded data: bits 0-3 the order
// less one, bits 4-11 the memory in MB less one, bits 12-15 the variant (6 for G).
constexpr uint32_t PPMVariantG = 6;
constexpr uint32_t PPMHeaderSize = 4;
constexpr uint32_t PPMHeaderWord(int32_t Order, int32_t MemoryMB) noexcept {
    return static_cast<uint32_t>(Order - 1) | (static_cast<uint32_t>(MemoryMB - 1) << 4) |
           (PPMVariantG << 12);
}

// The output capacity that callers give the compressor: InSize + InSize div 20 + 50; -1 when
// it would not fit an Int32.
int32_t PPMCompressBound(int32_t InSize) noexcept;

// What a call did, for tests and diagnostics.
struct TQVLPPMStats {
    int32_t Restarts = 0; // times the model ran out of memory and started again
};

// Writes the header and the coded data into Out (OutCapacity bytes) and returns the total
// length; 0 when the parameters are invalid, the model memory cannot be had or the output
// would not fit.
int32_t PPMCompressBuffer(const void* In, int32_t InSize, void* Out, int32_t OutCapacity,
                          int32_t Order, int32_t MemoryMB, TQVLPPMStats* Stats = nullptr) noexcept;

// Decodes into Out (OutCapacity bytes) and returns the count of bytes produced; 0 when the
// header's variant is not G, the memory cannot be had, the stream would produce more than
// OutCapacity bytes, or the stream ends before its end marker.
int32_t PPMDecompressBuffer(const void* In, int32_t InSize, void* Out, int32_t OutCapacity,
                            TQVLPPMStats* Stats = nullptr) noexcept;

// As PPMDecompressBuffer, into a new block of the general heap (freed with std::free) that
// grows as output is produced, up to MaxSize bytes; Out is null unless the result is above 0.
int32_t PPMDecompressToHeap(const void* In, int32_t InSize, int32_t MaxSize, uint8_t*& Out) noexcept;

} // namespace qvl
