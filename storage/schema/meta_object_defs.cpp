/*
 * Keeps an ordered vector that owns its definitions; an item's number is its position, so
 * inserting, moving or deleting renumbers the items behind it. Definitions handed in from outside
 * pass CheckItem before the vector changes, while those made by CreateItem go straight to Append.
 * Loading here empties the list and leaves just a checked count in FLoadedItemCount, which
 * LoadItems then uses to read the items.
 */
#include "storage/schema/meta_object_defs.h"

#include <algorithm>
#include <string>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

TQVLMetaObjectDefs::~TQVLMetaObjectDefs() = default;

// Assign comes here too, so a list that does not override this can be assigned only from an empty
// list or from itself.
std::unique_ptr<TQVLMetaObjectDef> TQVLMetaObjectDefs::CreateItem() {
    throw EQVLException(30339, msg::MethodNotOverrided,
                        {std::string("InternalAddCreated"), std::string(GetClassName())});
}

bool TQVLMetaObjectDefs::IsItemOfClass(const TQVLMetaObjectDef&) const {
    return true;
}

void TQVLMetaObjectDefs::CheckItem(const TQVLMetaObjectDef* Def) const {
    // Null is ruled out first because IsItemOfClass takes a reference.
    if (Def == nullptr) throw EAssertionFailed("Nil definition");
    if (!IsItemOfClass(*Def)) throw EInvalidCast();
}

TQVLMetaObjectDef* TQVLMetaObjectDefs::Append(std::unique_ptr<TQVLMetaObjectDef> Def) {
    // Keeps the size within Int32, on which the cast in GetCount and the numbers returned by the
    // lookups rely.
    if (FDefsList.size() >= static_cast<size_t>(INT32_MAX)) throw EIntOverflow();
    FDefsList.push_back(std::move(Def));
    // The list keeps ownership. The pointer survives growth of the vector, but not the deletion or
    // replacement of the item.
    return FDefsList.back().get();
}

TQVLMetaObjectDef* TQVLMetaObjectDefs::InternalAddCreated() {
    return Append(CreateItem());
}

TQVLMetaObjectDef* TQVLMetaObjectDefs::Add(std::unique_ptr<TQVLMetaObjectDef> Def) {
    CheckItem(Def.get());
    return Append(std::move(Def));
}

void TQVLMetaObjectDefs::Delete(int32_t Index) {
    if (Index < 0 || Index >= GetCount()) throw ERangeError();
    // Taken out of the list before it is freed, so the list never shows a freed item.
    std::unique_ptr<TQVLMetaObjectDef> def = std::move(FDefsList[static_cast<size_t>(Index)]);
    FDefsList.erase(FDefsList.begin() + Index);
}

void TQVLMetaObjectDefs::Insert(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Def) {
    if (Index < 0 || Index > GetCount()) throw ERangeError();
    // A rejected definition is still freed, since the caller has already given it up.
    CheckItem(Def.get());
    if (FDefsList.size() >= static_cast<size_t>(INT32_MAX)) throw EIntOverflow();
    FDefsList.insert(FDefsList.begin() + Index, std::move(Def));
}

// NewIndex is the position in the finished list. Moving 0 to 2 in A B C D first leaves B C D, then
// gives B C A D.
void TQVLMetaObjectDefs::Move(int32_t CurIndex, int32_t NewIndex) {
    const int32_t count = GetCount();
    if (CurIndex < 0 || CurIndex >= count || NewIndex < 0 || NewIndex >= count) throw ERangeError();
    if (CurIndex == NewIndex) return;
    std::unique_ptr<TQVLMetaObjectDef> def = std::move(FDefsList[static_cast<size_t>(CurIndex)]);
    FDefsList.erase(FDefsList.begin() + CurIndex);
    FDefsList.insert(FDefsList.begin() + NewIndex, std::move(def));
}

void TQVLMetaObjectDefs::Clear() {
    // Goes through the virtual Delete, so an override sees each item; it must shorten the list or
    // this loop does not end.
    while (GetCount() > 0)
        Delete(0);
    FDefsList.clear();
    FDefsList.shrink_to_fit();
}

void TQVLMetaObjectDefs::RaiseOutOfRange() {
    throw ERangeError();
}

void TQVLMetaObjectDefs::SetDef(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Value) {
    if (Index < 0 || Index >= GetCount()) throw ERangeError();
    CheckItem(Value.get());
    // The old item is freed here, so pointers to it obtained earlier become invalid.
    FDefsList[static_cast<size_t>(Index)] = std::move(Value);
}

// With equal hashes the first item in list order wins and hides the later ones.
int32_t TQVLMetaObjectDefs::GetDefNumberByCRC(uint32_t Crc) const {
    for (size_t i = 0; i < FDefsList.size(); ++i)
        if (FDefsList[i]->GetNameCRC() == Crc) return static_cast<int32_t>(i);
    return -1;
}

int32_t TQVLMetaObjectDefs::GetDefNumberByName(const WideString& Name) const {
    // The folding flag must match the one in SetName, or stored names would not be found.
    return GetDefNumberByCRC(GetWideStringCRC(Name, true));
}

TQVLMetaObjectDef* TQVLMetaObjectDefs::GetDefByName(const WideString& Name) const {
    const int32_t i = GetDefNumberByName(Name);
    return i < 0 ? nullptr : FDefsList[static_cast<size_t>(i)].get();
}

int32_t TQVLMetaObjectDefs::GetDefNumberByObjectId(int32_t ObjectId) const {
    for (size_t i = 0; i < FDefsList.size(); ++i)
        if (FDefsList[i]->FObjectID == ObjectId) return static_cast<int32_t>(i);
    return -1;
}

TQVLMetaObjectDef* TQVLMetaObjectDefs::GetDefByObjectId(int32_t ObjectId) const {
    const int32_t i = GetDefNumberByObjectId(ObjectId);
    return i < 0 ? nullptr : FDefsList[static_cast<size_t>(i)].get();
}

void TQVLMetaObjectDefs::Assign(const TQVLMetaObjectDefs& Source) {
    if (&Source == this) return;
    Clear();
    FDefsList.reserve(Source.FDefsList.size());
    for (const auto& item : Source.FDefsList) {
        // Add and Insert do not test names, so Source itself may hold duplicates. Two unnamed
        // items also collide, both having hash 0.
        if (GetDefNumberByCRC(item->GetNameCRC()) >= 0)
            throw EQVLException(10424, msg::DuplicateFieldName, {item->GetName()});
        // Copied before it is appended, so an item that cannot be copied is not left behind.
        std::unique_ptr<TQVLMetaObjectDef> def = CreateItem();
        def->Assign(*item);
        Append(std::move(def));
    }
}

void TQVLMetaObjectDefs::SaveToStream(TQVLStream& Stream) const {
    SaveValueToStream<int32_t>(GetCount(), Stream, 10158);
}

void TQVLMetaObjectDefs::LoadFromStream(TQVLStream& Stream) {
    Clear();
    // Reset before reading, so a failed read does not leave the count of an earlier load behind.
    FLoadedItemCount = 0;
    const int64_t itemBytes = MinItemStreamBytes();
    if (itemBytes > 0) {
        // With a minimum of 19 bytes per item, for example, a count of 10 needs at least 190 bytes
        // left.
        FLoadedItemCount = LoadCountFromStream(Stream, 10159, itemBytes);
        return;
    }
    // The count alone: no items follow, so only its sign can be wrong.
    const int64_t pos = Stream.GetPosition();
    const int32_t count = LoadValueFromStream<int32_t>(Stream, 10159);
    if (count < 0)
        throw EQVLException(10159, msg::InvalidStreamCount, {pos, count, StreamBytesLeft(Stream)});
    FLoadedItemCount = count;
}

} // namespace qvl
