/*
 * Streams a table's indexes without the temporary ones and searches them by columns or for the
 * primary key. Saving filters the list, so an index's position can change after a save and load.
 * Both searches go through the list in order and return the first hit, one as an object id and the
 * other as a pointer.
 */
#include "storage/schema/index_defs.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "platform/unicode.h"

namespace qvl {

std::unique_ptr<TQVLMetaObjectDef> TQVLIndexDefs::CreateItem() {
    return std::make_unique<TQVLIndexDef>();
}

bool TQVLIndexDefs::IsItemOfClass(const TQVLMetaObjectDef& Def) const {
    return dynamic_cast<const TQVLIndexDef*>(&Def) != nullptr;
}

void TQVLIndexDefs::SaveToStream(TQVLStream& Stream) const {
    // The count must be that of the items really written, so it is taken in a pass of its own:
    // with 5 indexes, 2 of them temporary, it is 3. Both loops must use the same test, or the
    // reader would expect the wrong number of items.
    int32_t count = 0;
    for (int32_t i = 0; i < GetCount(); ++i)
        if (!GetIndexDef(i)->FTemporary) ++count;
    SaveValueToStream<int32_t>(count, Stream, 10343);
    for (int32_t i = 0; i < GetCount(); ++i)
        if (!GetIndexDef(i)->FTemporary) GetIndexDef(i)->SaveToStream(Stream);
}

// The base call has to come first, as it reads what precedes the items. Each loaded index ends up
// as not temporary.
void TQVLIndexDefs::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDefs::LoadFromStream(Stream);
    LoadItems([] { return std::make_unique<TQVLIndexDef>(); },
              [&](TQVLMetaObjectDef& def) { def.LoadFromStream(Stream); });
}

// Finds an index whose leading columns fit the request. An index on (A, B, C) answers a request
// for (A, B) but not one for (B, C). With empty lists there is nothing to compare, so the first
// index matches.
int32_t TQVLIndexDefs::FindIndex(const TQVLWideStringList* FieldNames,
                                 const TQVLWideStringList* AscDescList,
                                 const TQVLWideStringList* CaseSensitivityList) const {
    if (FieldNames == nullptr) throw EQVLException(10389, msg::MetaListNilPointer);
    if (AscDescList == nullptr) throw EQVLException(10390, msg::MetaListNilPointer);
    if (CaseSensitivityList == nullptr) throw EQVLException(10391, msg::MetaListNilPointer);
    const int32_t n = FieldNames->Count();
    if (n != AscDescList->Count())
        throw EQVLException(10276, msg::DifferentListsLength, {n, AscDescList->Count()});
    if (n != CaseSensitivityList->Count())
        throw EQVLException(10277, msg::DifferentListsLength, {n, CaseSensitivityList->Count()});
    std::vector<WideString> names, orders, cases;
    for (int32_t i = 0; i < n; ++i) {
        // Names are compared in upper case and converted once here rather than for each index.
        // Order and case keywords stay as given and must match exactly.
        names.push_back(WideUpperCase(FieldNames->GetStrings(i)));
        orders.push_back(AscDescList->GetStrings(i));
        cases.push_back(CaseSensitivityList->GetStrings(i));
    }
    for (int32_t d = 0; d < GetCount(); ++d) {
        const TQVLIndexDef& index = *GetIndexDef(d);
        // An index with fewer columns cannot fit, and skipping it also keeps GetIndexColumn below
        // within its range. Extra columns are no obstacle.
        if (index.GetColumnCount() < n) continue;
        bool match = true;
        for (int32_t i = 0; i < n && match; ++i) {
            const TQVLIndexColumn& column = index.GetIndexColumn(i);
            const size_t k = static_cast<size_t>(i);
            match = names[k] == WideUpperCase(column.GetFieldName());
            // Each keyword can only narrow the match. A text that is neither "ASC" nor "DESC",
            // such as an empty one, accepts both orders, and the case keywords below work
            // likewise.
            if (orders[k] == u"ASC") match = match && !column.FDescending;
            if (orders[k] == u"DESC") match = match && column.FDescending;
            if (cases[k] == u"CASE") match = match && !column.FCaseInsensitive;
            if (cases[k] == u"NO_CASE") match = match && column.FCaseInsensitive;
        }
        // The result is the object id, not the position in the list.
        if (match) return index.FObjectID;
    }
    return -1;
}

// Gives null when no index is primary. The list keeps ownership of the returned definition.
TQVLIndexDef* TQVLIndexDefs::FindPrimaryIndex() const {
    for (int32_t i = 0; i < GetCount(); ++i)
        if (GetIndexDef(i)->FPrimary) return GetIndexDef(i);
    return nullptr;
}

} // namespace qvl
