/*
 * Builds the size query, the 32-bit seek and the exact transfers of TStream on the virtual calls
 * that derived streams supply.
 */
#include "platform/stream.h"

#include <limits>

#include "platform/exception.h"

namespace qvl {

int64_t TStream::GetSize() {
    // Seeking by zero only reports the position, which must be taken before the jump to the end so
    // it can be restored.
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

int32_t TStream::Seek32(int32_t Offset, uint16_t Origin) {
    const int64_t pos = Seek(Offset, static_cast<TSeekOrigin>(Origin));
    if (pos < std::numeric_limits<int32_t>::min() || pos > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    return static_cast<int32_t>(pos);
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError();
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError();
}

} // namespace qvl
