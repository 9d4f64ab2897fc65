// The base of the definition lists (fields, indexes, constraints, sequences, views): an ordered
// list that owns its definitions, finds them by name hash or object id, copies whole lists and
// writes itself to a stream as an Int32 count followed by the items.
//
// Lookups by name compare nothing but the 32-bit case-insensitive name hash: two names with the
// same hash are the same name for every list.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

class TQVLStream;

class TQVLMetaObjectDefs {
public:
    TQVLMetaObjectDefs() = default;
    virtual ~TQVLMetaObjectDefs();
    TQVLMetaObjectDefs(const TQVLMetaObjectDefs&) = delete;
    TQVLMetaObjectDefs& operator=(const TQVLMetaObjectDefs&) = delete;

    // Final and inline: asked for every field of every record read.
    virtual int32_t GetCount() const noexcept final {
        return static_cast<int32_t>(FDefsList.size());
    }
    int32_t Count() const noexcept { return GetCount(); }
    // Creates a definition of the list's item class, appends it and returns it. The base list
    // has no item class: 30339 "The method '%s' not overrided in class '%s'".
    virtual TQVLMetaObjectDef* InternalAddCreated();
    // Base form: clears the list, reads the Int32 count (10159) into FLoadedItemCount; the
    // lists that carry items then read that many. The count is checked against the bytes left
    // before any item is made.
    virtual void LoadFromStream(TQVLStream& Stream);
    // Base form: the Int32 count (10158).
    virtual void SaveToStream(TQVLStream& Stream) const;
    // Clears the list and copies every item of Source in order. An item whose name hash is
    // already in the list raises 10424 "Duplicate field name %s"; the items copied before it
    // stay. Assigning a list to itself changes nothing.
    virtual void Assign(const TQVLMetaObjectDefs& Source);
    // Takes ownership. A definition of another kind than the list's items raises EInvalidCast,
    // a null one EAssertionFailed; the list is then unchanged.
    virtual TQVLMetaObjectDef* Add(std::unique_ptr<TQVLMetaObjectDef> Def);
    // Frees the definition and removes the entry (ERangeError outside the list).
    virtual void Delete(int32_t Index);
    // Index may be Count (append); ERangeError outside 0 .. Count.
    virtual void Insert(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Def);
    virtual void Move(int32_t CurIndex, int32_t NewIndex);
    // Deletes the first item until the list is empty.
    virtual void Clear();

    // ERangeError outside the list. Inline: a record's read asks it for every field.
    TQVLMetaObjectDef* GetDef(int32_t Index) const {
        if (Index < 0 || static_cast<size_t>(Index) >= FDefsList.size()) RaiseOutOfRange();
        return FDefsList[static_cast<size_t>(Index)].get();
    }
    // The definitions in order, for walks that compare whole lists.
    const std::vector<std::unique_ptr<TQVLMetaObjectDef>>& Items() const noexcept { return FDefsList; }
    // Frees the old item and stores the new one (checked as for Add).
    void SetDef(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Value);

    // Position of the first item whose name hash is the case-insensitive hash of Name; -1.
    int32_t GetDefNumberByName(const WideString& Name) const;
    int32_t GetDefNumberByCRC(uint32_t Crc) const;
    TQVLMetaObjectDef* GetDefByName(const WideString& Name) const;
    int32_t GetDefNumberByObjectId(int32_t ObjectId) const;
    TQVLMetaObjectDef* GetDefByObjectId(int32_t ObjectId) const;

    // The item count read by the last LoadFromStream of the base form.
    int32_t FLoadedItemCount = 0;

protected:
    // A new definition of the item class; the base raises 30339.
    virtual std::unique_ptr<TQVLMetaObjectDef> CreateItem();
    // Whether Def may be held by this list (the base takes any definition).
    virtual bool IsItemOfClass(const TQVLMetaObjectDef& Def) const;
    // The fewest stream bytes one item takes; 0 when the form carries no items.
    virtual int64_t MinItemStreamBytes() const noexcept { return 0; }
    virtual std::string_view GetClassName() const noexcept { return "TQVLMetaObjectDefs"; }

    [[noreturn]] static void RaiseOutOfRange();
    // Checks Def as Add does.
    void CheckItem(const TQVLMetaObjectDef* Def) const;
    // Appends without the class check (for definitions made by the list itself).
    TQVLMetaObjectDef* Append(std::unique_ptr<TQVLMetaObjectDef> Def);
    // Reads FLoadedItemCount items, each made by Make and loaded by Load before it is appended:
    // a failed item is dropped, the items read before it stay.
    template <typename MakeFn, typename LoadFn> void LoadItems(MakeFn Make, LoadFn Load) {
        for (int32_t i = 0; i < FLoadedItemCount; ++i) {
            std::unique_ptr<TQVLMetaObjectDef> def = Make();
            Load(*def);
            Append(std::move(def));
        }
    }

    std::vector<std::unique_ptr<TQVLMetaObjectDef>> FDefsList;

};

} // namespace qvl
