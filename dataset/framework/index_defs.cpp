/*
 * Keeps an owned list of index definitions and finds entries by name or by field list, comparing
 * names with case ignored. Field lists stay as ';'-separated text and are split again on each
 * lookup, so editing a definition takes effect at once. Adding, deleting, clearing and copying
 * lower the Updated flag, and Update then has the dataset read the definitions. Pointers handed
 * out belong to the list and die when their entry is deleted or the list is cleared or assigned.
 */
#include "dataset/framework/index_defs.h"

#include "core/messages.h"
#include "dataset/framework/dataset.h"
#include "dataset/framework/db_common.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

WideString Trimmed(const WideString& S) {
    size_t b = 0, e = S.size();
    // Every code unit up to and including the space counts as blank, so tabs and line breaks go
    // too; an all-blank text comes back empty.
    while (b < e && S[b] <= u' ')
        ++b;
    while (e > b && S[e - 1] <= u' ')
        --e;
    return S.substr(b, e - b);
}

// Fields lists equal name by name (case ignored) over the first Count names of Index.
bool StartsWithFields(const std::vector<WideString>& Index, const std::vector<WideString>& Wanted) {
    // An empty wanted list would match every index, so it matches none.
    if (Wanted.empty() || Index.size() < Wanted.size()) return false;
    for (size_t i = 0; i < Wanted.size(); ++i)
        if (WideUpperCase(Index[i]) != WideUpperCase(Wanted[i])) return false;
    return true;
}

} // namespace

std::vector<WideString> SplitFieldList(const WideString& Fields) {
    std::vector<WideString> out;
    size_t start = 0;
    // The bound is inclusive because start may equal the length after a trailing ';'. For "A; B"
    // the passes take 0..1 and 2..4, then start becomes 5 and the loop ends.
    while (start <= Fields.size()) {
        size_t end = Fields.find(u';', start);
        if (end == WideString::npos) end = Fields.size();
        WideString name = Trimmed(Fields.substr(start, end - start));
        if (!name.empty()) out.push_back(std::move(name));
        start = end + 1;
    }
    return out;
}

void TIndexDef::Assign(const TPersistent* Source) {
    auto* def = dynamic_cast<const TIndexDef*>(Source);
    if (def == nullptr) return TPersistent::Assign(Source);
    Name = def->Name;
    Fields = def->Fields;
    DescFields = def->DescFields;
    CaseInsFields = def->CaseInsFields;
    Options = def->Options;
}

TIndexDef* TIndexDefs::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw ERangeError();
    return FItems[static_cast<size_t>(Index)].get();
}

TIndexDef* TIndexDefs::AddIndexDef() {
    // Each definition has its own heap block, so pointers returned earlier stay valid when the
    // vector grows.
    FItems.push_back(std::make_unique<TIndexDef>());
    Updated = false;
    return FItems.back().get();
}

TIndexDef* TIndexDefs::Add(const WideString& Name, const WideString& Fields,
                           TIndexOptions Options) {
    TIndexDef* def = AddIndexDef();
    def->Name = Name;
    def->Fields = Fields;
    def->Options = Options;
    return def;
}

int32_t TIndexDefs::IndexOf(const WideString& Name) const {
    const WideString upper = WideUpperCase(Name);
    for (int32_t i = 0; i < Count(); ++i)
        if (WideUpperCase(FItems[static_cast<size_t>(i)]->Name) == upper) return i;
    return -1;
}

TIndexDef* TIndexDefs::Find(const WideString& Name) const {
    int32_t i = IndexOf(Name);
    // This call has to raise: past it, -1 would be used as an index.
    if (i < 0) DatabaseErrorFmt(msg::DSIndexNotFound, {Name}, FDataSet);
    return FItems[static_cast<size_t>(i)].get();
}

TIndexDef* TIndexDefs::GetIndexForFields(const WideString& Fields, bool CaseInsensitive) const {
    const std::vector<WideString> wanted = SplitFieldList(Fields);
    TIndexDef* prefix = nullptr;
    for (const auto& def : FItems) {
        if ((def->Options & ixExpression) != 0) continue;
        if (CaseInsensitive && (def->Options & ixCaseInsensitive) == 0) continue;
        const std::vector<WideString> fields = SplitFieldList(def->Fields);
        if (!StartsWithFields(fields, wanted)) continue;
        if (fields.size() == wanted.size()) return def.get();
        // A longer index is only remembered, since an exact one may follow. With indexes "A;B" and
        // "A", wanting "A" notes the first but returns the second.
        if (prefix == nullptr) prefix = def.get();
    }
    return prefix;
}

TIndexDef* TIndexDefs::FindIndexForFields(const WideString& Fields) const {
    TIndexDef* def = GetIndexForFields(Fields, false);
    if (def == nullptr) DatabaseErrorFmt(msg::DSNoIndexForFields, {Fields}, FDataSet);
    return def;
}

void TIndexDefs::Delete(int32_t Index) {
    // Called only for its range check, as erase on a bad position is undefined.
    Items(Index);
    FItems.erase(FItems.begin() + Index);
    Updated = false;
}

void TIndexDefs::Clear() {
    FItems.clear();
    Updated = false;
}

void TIndexDefs::Assign(const TPersistent* Source) {
    auto* defs = dynamic_cast<const TIndexDefs*>(Source);
    if (defs == nullptr) return TPersistent::Assign(Source);
    // Clearing would destroy the source of a self-assignment before it is copied.
    if (defs == this) return;
    Clear();
    for (const auto& item : defs->FItems)
        AddIndexDef()->Assign(item.get());
    Updated = false;
}

void TIndexDefs::Update() {
    if (Updated || FDataSet == nullptr) return;
    FDataSet->UpdateIndexDefs();
    // Raised last because entries added during the read lower it; if the read throws, it stays
    // down and the next call tries again.
    Updated = true;
}

} // namespace qvl
