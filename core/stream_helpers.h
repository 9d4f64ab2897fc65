// Exact-count transfers of the serialisation formats.
#pragma once

#include <cstdint>

#include "platform/stream.h"

namespace qvl {

void SaveDataToStream(const void* Buffer, int32_t Count, TStream& Stream, int32_t Code);
void LoadDataFromStream(void* Buffer, int32_t Count, TStream& Stream, int32_t Code);

} // namespace qvl
