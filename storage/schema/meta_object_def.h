// The base of every schema definition (field, index, constraint, sequence, view): a name with its
// cached case-insensitive hash, an object id, copying from another definition and the stream
// form, which begins with the common head: the name (wide string) and the object id (Int32).
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace qvl {

class TQVLStream;

class TQVLMetaObjectDef {
public:
    TQVLMetaObjectDef() = default;
    virtual ~TQVLMetaObjectDef() = default;
    TQVLMetaObjectDef(const TQVLMetaObjectDef&) = delete;
    TQVLMetaObjectDef& operator=(const TQVLMetaObjectDef&) = delete;

    // Copies the name (the hash follows) and the object id; each kind adds its own fields.
    virtual void Assign(const TQVLMetaObjectDef& Source);
    // The head: name (10166 / 10164), object id (10169 / 10168). Loading rehashes the name.
    virtual void LoadFromStream(TQVLStream& Stream);
    virtual void SaveToStream(TQVLStream& Stream) const;

    const WideString& GetName() const noexcept { return FName; }
    // Stores the name and its case-insensitive hash.
    void SetName(const WideString& Value);
    // GetWideStringCRC of the name with case folding; 0 for an empty name.
    uint32_t GetNameCRC() const noexcept { return FNameCRC; }

    // The number by which other definitions, pages and files refer to the object.
    int32_t FObjectID = 0;

private:
    WideString FName;
    uint32_t FNameCRC = 0;
};

} // namespace qvl
