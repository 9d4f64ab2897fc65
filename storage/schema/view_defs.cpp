/*
 * Streams the view definitions and finds the views that depend on a named object. FindChildren and
 * DeleteChildren hash the name once and pass the hash to each view's FindChild, so both select the
 * same views.
 */
#include "storage/schema/view_defs.h"

#include "core/constants.h"
#include "core/qvl_stream.h"

namespace qvl {

std::unique_ptr<TQVLMetaObjectDef> TQVLViewDefs::CreateItem() {
    return std::make_unique<TQVLViewDef>();
}

bool TQVLViewDefs::IsItemOfClass(const TQVLMetaObjectDef& Def) const {
    return dynamic_cast<const TQVLViewDef*>(&Def) != nullptr;
}

void TQVLViewDefs::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDefs::SaveToStream(Stream);
    for (int32_t i = 0; i < GetCount(); ++i)
        GetDef(i)->SaveToStream(Stream);
}

void TQVLViewDefs::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDefs::LoadFromStream(Stream);
    LoadItems([] { return std::make_unique<TQVLViewDef>(); },
              [&](TQVLMetaObjectDef& def) { def.LoadFromStream(Stream); });
}

bool TQVLViewDefs::FindChildren(const WideString& Name) const {
    const uint32_t crc = GetWideStringCRC(Name, true);
    for (int32_t i = 0; i < GetCount(); ++i)
        if (GetDef(i)->FindChild(crc)) return true;
    return false;
}

void TQVLViewDefs::DeleteChildren(const WideString& Name) {
    const uint32_t crc = GetWideStringCRC(Name, true);
    // Runs from the end because a removal moves later views down. If views 1 and 2 match, 2 goes
    // first and 1 keeps its index; counting upwards would skip one.
    for (int32_t i = GetCount() - 1; i >= 0; --i)
        if (GetDef(i)->FindChild(crc)) Delete(i);
}

} // namespace qvl
