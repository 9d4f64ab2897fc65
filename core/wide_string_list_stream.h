// The string-list form of the serialisation primitives for the wide string list: an Int32
// count, then every item as a wide string (Int32 byte length and UTF-16LE code units).
#pragma once

#include <cstdint>

#include "platform/stream.h"

namespace qvl {

class TQVLWideStringList;

// Writes the item count (0 for no list), then every item in index order; Code on a short write.
void SaveWideStringListToStream(const TQVLWideStringList* List, TStream& Stream, int32_t Code);
// Reads the count, sizes the list to it and reads each item into its index. The count and every
// length are checked against the bytes left before anything is allocated; a malformed stream
// raises Code and leaves the list as it was.
void LoadWideStringListFromStream(TQVLWideStringList& List, TStream& Stream, int32_t Code);

} // namespace qvl
