/*
 * Reads the MemAvailable figure from /proc/meminfo and falls back to the page counts of sysconf
 * when that yields no number.
 */
#include "platform/memory.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qvl {

int64_t GetAvailablePhysicalMemory() noexcept {
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long long kb = -1;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "MemAvailable:", 13) == 0) {
                if (std::sscanf(line + 13, "%lld", &kb) != 1) kb = -1;
                break;
            }
        }
        std::fclose(f);
        // The kernel reports units of 1024 bytes; -1 marks a line that was absent or unreadable.
        if (kb >= 0) return static_cast<int64_t>(kb) * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<int64_t>(pages) * pageSize;
}

} // namespace qvl
