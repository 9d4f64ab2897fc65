/*
 * Streams a list of sequence definitions. The base class handles the count, and the items follow
 * one after another in index order, with nothing between them.
 */
#include "storage/schema/sequence_defs.h"

#include "core/qvl_stream.h"

namespace qvl {

std::unique_ptr<TQVLMetaObjectDef> TQVLSequenceDefs::CreateItem() {
    return std::make_unique<TQVLSequenceDef>();
}

bool TQVLSequenceDefs::IsItemOfClass(const TQVLMetaObjectDef& Def) const {
    return dynamic_cast<const TQVLSequenceDef*>(&Def) != nullptr;
}

void TQVLSequenceDefs::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDefs::SaveToStream(Stream);
    for (int32_t i = 0; i < GetCount(); ++i)
        GetDef(i)->SaveToStream(Stream);
}

void TQVLSequenceDefs::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDefs::LoadFromStream(Stream);
    // Creating the concrete type makes the virtual call read a whole sequence definition.
    LoadItems([] { return std::make_unique<TQVLSequenceDef>(); },
              [&](TQVLMetaObjectDef& def) { def.LoadFromStream(Stream); });
}

} // namespace qvl
