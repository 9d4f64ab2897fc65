#include "core/crc32.h"

#include <zlib.h>

namespace qvl {

uint32_t CalcCRC32(uint32_t Start, const void* Buffer, int32_t Length) noexcept {
    if (Buffer == nullptr || Length <= 0) return Start;
    // zlib inverts the register before and after its loop; undo both so the register runs as is.
    const auto crc = ::crc32(static_cast<uLong>(~Start), static_cast<const Bytef*>(Buffer),
                             static_cast<uInt>(Length));
    return ~static_cast<uint32_t>(crc);
}

} // namespace qvl
