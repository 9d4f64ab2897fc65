// Makes the shared memory manager refuse what would take its total past the bytes it holds now
// plus a headroom, for one scope; the old limit comes back at the end, also when an assertion
// ends the test early.
#pragma once

#include <cstdint>

#include "core/memory_manager.h"

namespace qvl::testkit {

class ScopedMemoryHeadroom {
public:
    explicit ScopedMemoryHeadroom(int64_t Headroom)
        : FSaved(SharedMemoryManager().MaxMemorySize()) {
        SharedMemoryManager().SetMaxMemorySize(SharedMemoryManager().TotalMemAllocated() +
                                               Headroom);
    }
    ~ScopedMemoryHeadroom() { SharedMemoryManager().SetMaxMemorySize(FSaved); }
    ScopedMemoryHeadroom(const ScopedMemoryHeadroom&) = delete;
    ScopedMemoryHeadroom& operator=(const ScopedMemoryHeadroom&) = delete;

private:
    int64_t FSaved;
};

} // namespace qvl::testkit
