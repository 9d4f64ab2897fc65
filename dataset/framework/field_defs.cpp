/*
 * Keeps an owned, ordered list of field definitions and finds them by name without regard to case.
 * AddFieldDef numbers a new item by its position, and Delete renumbers the items behind the
 * removed one. Adding, deleting, clearing and assigning reset Updated, after which Update has the
 * dataset fill the list again. Add and FindDef both rest on IndexOf, and Find turns a nil from
 * FindDef into a database error.
 */
#include "dataset/framework/field_defs.h"

#include "core/messages.h"
#include "dataset/framework/dataset.h"
#include "dataset/framework/db_common.h"
#include "platform/unicode.h"

namespace qvl {

void TFieldDef::Assign(const TPersistent* Source) {
    auto* def = dynamic_cast<const TFieldDef*>(Source);
    if (def == nullptr) return TPersistent::Assign(Source);
    Name = def->Name;
    DataType = def->DataType;
    Size = def->Size;
    Precision = def->Precision;
    Attributes = def->Attributes;
    // Replaces the number AddFieldDef gave, so a copied list keeps the numbers of its source.
    FieldNo = def->FieldNo;
}

TFieldDef* TFieldDefs::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw ERangeError();
    return FItems[static_cast<size_t>(Index)].get();
}

TFieldDef* TFieldDefs::AddFieldDef() {
    FItems.push_back(std::make_unique<TFieldDef>(this));
    // Count already includes the new item, so the first definition gets 1.
    FItems.back()->FieldNo = Count();
    Updated = false;
    return FItems.back().get();
}

TFieldDef* TFieldDefs::Add(const WideString& Name, TFieldType DataType, int32_t Size,
                           bool Required) {
    // Both checks run before AddFieldDef, so a refused name leaves the list and Updated unchanged.
    if (Name.empty()) DatabaseError(msg::DSFieldNameMissing, FDataSet);
    if (IndexOf(Name) >= 0) DatabaseErrorFmt(msg::DSDuplicateFieldName, {Name}, FDataSet);
    TFieldDef* def = AddFieldDef();
    def->Name = Name;
    def->DataType = DataType;
    def->Size = Size;
    def->SetRequired(Required);
    return def;
}

bool SameUpperCase(std::u16string_view A, std::u16string_view B) noexcept {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (A[i] != B[i] && WideCharUpper(A[i]) != WideCharUpper(B[i])) return false;
    return true;
}

int32_t TFieldDefs::IndexOf(const WideString& Name) const {
    // Upper case keeps a name's length: only a name of the same length can match, and one
    // written the same way matches without being upper-cased.
    for (int32_t i = 0; i < Count(); ++i) {
        const WideString& name = FItems[static_cast<size_t>(i)]->Name;
        if (name.size() != Name.size()) continue;
        if (name == Name || SameUpperCase(name, Name)) return i;
    }
    return -1;
}

TFieldDef* TFieldDefs::FindDef(const WideString& Name) const {
    int32_t i = IndexOf(Name);
    return i < 0 ? nullptr : FItems[static_cast<size_t>(i)].get();
}

TFieldDef* TFieldDefs::Find(const WideString& Name) const {
    TFieldDef* def = FindDef(Name);
    if (def == nullptr) DatabaseErrorFmt(msg::DSFieldNotFound, {Name}, FDataSet);
    return def;
}

void TFieldDefs::Delete(int32_t Index) {
    // Called only for its range check, which throws before erase could get an invalid iterator.
    Items(Index);
    FItems.erase(FItems.begin() + Index);
    for (int32_t i = Index; i < Count(); ++i)
        FItems[static_cast<size_t>(i)]->FieldNo = i + 1;
    Updated = false;
}

void TFieldDefs::Clear() {
    FItems.clear();
    Updated = false;
}

void TFieldDefs::Assign(const TPersistent* Source) {
    auto* defs = dynamic_cast<const TFieldDefs*>(Source);
    if (defs == nullptr) return TPersistent::Assign(Source);
    // Clear would otherwise destroy the very items about to be copied.
    if (defs == this) return;
    Clear();
    for (const auto& item : defs->FItems)
        AddFieldDef()->Assign(item.get());
    Updated = false;
}

void TFieldDefs::Update() {
    if (Updated || FDataSet == nullptr) return;
    FDataSet->InitFieldDefs();
    // Set after InitFieldDefs, because filling the list through AddFieldDef resets the flag.
    Updated = true;
}

} // namespace qvl
