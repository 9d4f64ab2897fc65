// CRC-32 without inversion: the register starts at the given value and is returned as it stands.
// CalcCRC32(0xFFFFFFFF, data) xor 0xFFFFFFFF is the usual CRC-32 of the data (zlib, ISO HDLC).
// Every CRC the system stores or sends starts from 0.
#pragma once

#include <cstdint>

namespace qvl {

// Runs the reflected CRC-32 (polynomial 0xEDB88320) over Length bytes of Buffer, starting from
// Start. A null Buffer or a Length of 0 or less returns Start unchanged.
uint32_t CalcCRC32(uint32_t Start, const void* Buffer, int32_t Length) noexcept;

// Whether the processor has the carry-less multiply (PCLMULQDQ, with SSE4.1) that the fast CRC
// folds with. When it has, CalcCRC32 uses it unless it is switched off here; zlib's table loop
// is the other way and gives the same register (tests and the fuzz target run both). The
// processor is asked once.
bool CRC32HardwareAvailable() noexcept;
void SetCRC32Hardware(bool Enabled) noexcept;

} // namespace qvl
