#include "storage/schema/meta_object_def.h"

#include "core/constants.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"

namespace qvl {

void TQVLMetaObjectDef::SetName(const WideString& Value) {
    FName = Value;
    FNameCRC = GetWideStringCRC(FName, true);
}

void TQVLMetaObjectDef::Assign(const TQVLMetaObjectDef& Source) {
    if (&Source == this) return;
    // The source's CRC is its name's: taken as it stands rather than folded and summed again.
    FName = Source.FName;
    FNameCRC = Source.FNameCRC;
    FObjectID = Source.FObjectID;
}

void TQVLMetaObjectDef::LoadFromStream(TQVLStream& Stream) {
    WideString name;
    LoadWideStringFromStream(name, Stream, 10166);
    SetName(name);
    FObjectID = LoadValueFromStream<int32_t>(Stream, 10169);
}

void TQVLMetaObjectDef::SaveToStream(TQVLStream& Stream) const {
    SaveWideStringToStream(FName, Stream, 10164);
    SaveValueToStream<int32_t>(FObjectID, Stream, 10168);
}

} // namespace qvl
