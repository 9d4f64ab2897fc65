/*
 * Holds a view's definition and keeps two parallel lists for the objects it reads: entry i of
 * FChildrenCRC is the hash of name i in FChildrenNames. The filling constructor, Assign and
 * LoadFromStream each set both lists, and FindChild searches only the hashes. The hashes are not
 * streamed, so loading computes them again from the names.
 */
#include "storage/schema/view_def.h"

#include "core/constants.h"
#include "core/object_name_array.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"

namespace qvl {

namespace {
// The cast keeps all 32 bits, so a hash of 0xFFFFFFFF is stored as -1. FindChild casts its
// argument the same way, which keeps the two comparable.
int32_t ChildHash(const WideString& Name) {
    return static_cast<int32_t>(GetWideStringCRC(Name, true));
}
} // namespace

TQVLViewDef::TQVLViewDef()
    : FChildrenCRC(0, 10, 100), FChildrenNames(std::make_unique<TQVLObjectNameArray>()),
      FColumnNames(std::make_unique<TQVLObjectNameArray>()) {}

TQVLViewDef::TQVLViewDef(const WideString& aName, const WideString& aSelectStatement,
                         const TQVLWideStringList& aChildrenNames,
                         const TQVLWideStringList* aColumnNames, bool aCheckOption,
                         const WideString& aComment)
    : TQVLViewDef() {
    SetName(aName);
    FSelectStatement = aSelectStatement;
    FComment = aComment;
    FWithCheckOption = aCheckOption;
    FCreationDate = Now();
    for (int32_t i = 0; i < aChildrenNames.Count(); ++i) {
        const WideString name = aChildrenNames.GetStrings(i);
        FChildrenNames->Add(name);
        // Appended in the same pass as the name, so both lists share one index.
        FChildrenCRC.Append(ChildHash(name));
    }
    // A null list leaves FColumnNames empty.
    if (aColumnNames != nullptr)
        for (int32_t i = 0; i < aColumnNames->Count(); ++i)
            FColumnNames->Add(aColumnNames->GetStrings(i));
}

TQVLViewDef::~TQVLViewDef() = default;

void TQVLViewDef::Assign(const TQVLMetaObjectDef& Source) {
    if (&Source == this) return;
    TQVLMetaObjectDef::Assign(Source);
    const auto* source = dynamic_cast<const TQVLViewDef*>(&Source);
    // For another kind of definition the base part is already copied by now, and the view's own
    // fields keep their old values.
    if (source == nullptr) return;
    FSelectStatement = source->FSelectStatement;
    FComment = source->FComment;
    FWithCheckOption = source->FWithCheckOption;
    FChildrenCRC.Assign(source->FChildrenCRC);
    FChildrenNames->Assign(source->FChildrenNames.get());
    FColumnNames->Assign(source->FColumnNames.get());
    FCreationDate = source->FCreationDate;
}

bool TQVLViewDef::FindChild(uint32_t Crc) const {
    return FChildrenCRC.IsValueExists(static_cast<int32_t>(Crc));
}

// The fields must be read in the order SaveToStream writes them. FCreationDate keeps whatever it
// held before, 0 in a new object.
void TQVLViewDef::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDef::LoadFromStream(Stream);
    LoadWideStringFromStream(FSelectStatement, Stream, 12555);
    LoadWideStringFromStream(FComment, Stream, 12576);
    FWithCheckOption = LoadBooleanFromStream(Stream, 12556);
    FChildrenNames->LoadFromStream(Stream);
    const int32_t children = FChildrenNames->Count();
    // Sized to the names just read, because the loop assigns by index and the hashes of an earlier
    // definition must not remain.
    FChildrenCRC.SetSize(children);
    for (int32_t i = 0; i < children; ++i)
        FChildrenCRC[i] = ChildHash(FChildrenNames->GetString(i));
    FColumnNames->LoadFromStream(Stream);
}

void TQVLViewDef::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDef::SaveToStream(Stream);
    SaveWideStringToStream(FSelectStatement, Stream, 12558);
    SaveWideStringToStream(FComment, Stream, 12559);
    SaveBooleanToStream(FWithCheckOption, Stream, 12575);
    FChildrenNames->SaveToStream(Stream);
    FColumnNames->SaveToStream(Stream);
}

} // namespace qvl
