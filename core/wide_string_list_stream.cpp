/*
 * Writes a wide string list as a count followed by its items and reads it back. Both directions
 * hold the list's own lock across their pass over it, so no other thread can change it between the
 * count and the items.
 */
#include "core/wide_string_list_stream.h"

#include <vector>

#include "core/stream_helpers.h"
#include "core/wide_string_list.h"

namespace qvl {

void SaveWideStringListToStream(const TQVLWideStringList* List, TStream& Stream, int32_t Code) {
    if (List == nullptr) {
        SaveValueToStream<int32_t>(0, Stream, Code);
        return;
    }
    List->Lock(false);
    try {
        const int32_t count = List->Count();
        SaveValueToStream<int32_t>(count, Stream, Code);
        for (int32_t i = 0; i < count; ++i) {
            SaveWideStringToStream(List->GetStrings(i), Stream, Code);
        }
    } catch (...) {
        List->Unlock();
        throw;
    }
    List->Unlock();
}

void LoadWideStringListFromStream(TQVLWideStringList& List, TStream& Stream, int32_t Code) {
    // Every item takes at least its 4-byte length.
    const int32_t count = LoadCountFromStream(Stream, Code, 4);
    std::vector<WideString> items(static_cast<size_t>(count));
    for (WideString& s : items)
        LoadWideStringFromStream(s, Stream, Code);
    // The stream is fully parsed into a local array by now, so the exclusive lock covers only
    // memory work and a read error cannot strike halfway through the update.
    List.Lock(true);
    try {
        List.SetSize(count);
        for (int32_t i = 0; i < count; ++i)
            List.SetStrings(i, items[static_cast<size_t>(i)]);
    } catch (...) {
        List.Unlock();
        throw;
    }
    List.Unlock();
}

} // namespace qvl
