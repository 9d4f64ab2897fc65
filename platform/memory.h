// Host memory queries.
#pragma once

#include <cstdint>

namespace qvl {

// Physical memory available to new allocations, in bytes (MemAvailable of the kernel, or the
// free pages when that is not reported); 0 when nothing can be learnt.
int64_t GetAvailablePhysicalMemory() noexcept;

} // namespace qvl
