#include "core/stream_helpers.h"

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

void SaveDataToStream(const void* Buffer, int32_t Count, TStream& Stream, int32_t Code) {
    const int64_t position = Stream.GetPosition();
    const int32_t moved = Stream.Write(Buffer, Count);
    if (moved != Count)
        throw EQVLException(Code, msg::CannotWriteToStream, {position, Stream.GetSize(), Count, moved});
}

void LoadDataFromStream(void* Buffer, int32_t Count, TStream& Stream, int32_t Code) {
    const int64_t position = Stream.GetPosition();
    const int32_t moved = Stream.Read(Buffer, Count);
    if (moved != Count)
        throw EQVLException(Code, msg::CannotReadFromStream, {position, Stream.GetSize(), Count, moved});
}

} // namespace qvl
