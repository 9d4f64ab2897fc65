// Process-wide flags and tunables used by the memory manager and the streams until the
// constants unit provides them.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvl {

// While set, freed buffers are overwritten before they are freed.
extern std::atomic<bool> CryptoInUse;
// Pages a new temporary page manager keeps in memory; replaced when the memory manager starts.
extern int32_t DefaultMaxMemoryPageCount;

} // namespace qvl
