/*
 * Keeps the field and foreign-key definitions of a table in two owning lists. Adding appends a
 * default object and fills it through the returned pointer; lookup by name ignores case and yields
 * the first match, which finding and deleting by name build on. Copying a list clears the target
 * and deep-copies definition by definition, so source and copy share no objects. The two lists
 * differ on a bad index: the field list's getter throws, while the foreign-key list's getter
 * returns null.
 */
#include "dataset/components/adv_field_defs.h"

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/unicode.h"

namespace qvl {

// The three variants exist from construction on, starting as bftUnknown, so Assign and the
// accessors can dereference them without a null test.
TQVLAdvFieldDef::TQVLAdvFieldDef()
    : FDefaultValue(std::make_unique<TQVLVariant>(bftUnknown)),
      FMinValue(std::make_unique<TQVLVariant>(bftUnknown)),
      FMaxValue(std::make_unique<TQVLVariant>(bftUnknown)) {}

TQVLAdvFieldDef::~TQVLAdvFieldDef() = default;

void TQVLAdvFieldDef::Assign(const TQVLAdvFieldDef& Source) {
    if (&Source == this) return;
    Name = Source.Name;
    DataType = Source.DataType;
    Required = Source.Required;
    Size = Source.Size;
    FDefaultValue->Assign(Source.FDefaultValue.get(), true);
    FMinValue->Assign(Source.FMinValue.get(), true);
    FMaxValue->Assign(Source.FMaxValue.get(), true);
    AutoincIncrement = Source.AutoincIncrement;
    AutoincInitialValue = Source.AutoincInitialValue;
    AutoincMinValue = Source.AutoincMinValue;
    AutoincMaxValue = Source.AutoincMaxValue;
    AutoincCycled = Source.AutoincCycled;
    BlobCompressionAlgorithm = Source.BlobCompressionAlgorithm;
    BlobCompressionMode = Source.BlobCompressionMode;
    BlobBlockSize = Source.BlobBlockSize;
}

TQVLAdvFieldDef* TQVLAdvFieldDefs::AddFieldDef() {
    // The vector holds pointers, so the returned address survives later growth of the list; it
    // dies when the definition is deleted, replaced or cleared.
    FItems.push_back(std::make_unique<TQVLAdvFieldDef>());
    return FItems.back().get();
}

TQVLAdvFieldDef* TQVLAdvFieldDefs::Add(const WideString& Name, TQVLAdvancedFieldType DataType,
                                       int32_t Size, bool Required) {
    TQVLAdvFieldDef* def = AddFieldDef();
    def->Name = Name;
    def->DataType = DataType;
    def->Size = Size;
    def->Required = Required;
    return def;
}

TQVLAdvFieldDef* TQVLAdvFieldDefs::GetDef(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[static_cast<size_t>(Index)].get();
}

void TQVLAdvFieldDefs::SetDef(int32_t Index, std::unique_ptr<TQVLAdvFieldDef> Value) {
    // Called only for its range check, which throws before the slot is touched. Value must not be
    // null, because IndexOf, IsVarcharExists and Assign dereference the slots untested.
    GetDef(Index);
    FItems[static_cast<size_t>(Index)] = std::move(Value);
}

int32_t TQVLAdvFieldDefs::IndexOf(const WideString& Name) const {
    // A name with a different checksum skips the uppercase conversion, and the uppercase
    // comparison settles the rest, so a collision cannot give a false match. The checksum has to
    // ignore case too, or names differing only in case would be passed over. With fields Id and
    // Name, looking for NAME returns 1.
    const uint32_t crc = GetWideStringCRC(Name, true);
    const WideString upper = WideUpperCase(Name);
    for (int32_t i = 0; i < Count(); ++i) {
        const WideString& other = FItems[static_cast<size_t>(i)]->Name;
        if (GetWideStringCRC(other, true) == crc && WideUpperCase(other) == upper) return i;
    }
    return -1;
}

TQVLAdvFieldDef* TQVLAdvFieldDefs::Find(const WideString& Name) const {
    int32_t i = IndexOf(Name);
    return i < 0 ? nullptr : FItems[static_cast<size_t>(i)].get();
}

void TQVLAdvFieldDefs::DeleteFieldDef(const WideString& FieldName) {
    int32_t i = IndexOf(FieldName);
    if (i < 0) throw EQVLException(30349, msg::AdvFieldNotFound, {FieldName});
    // Erasing frees the definition and moves the later ones down, so indexes after i drop by one.
    FItems.erase(FItems.begin() + i);
}

bool TQVLAdvFieldDefs::IsVarcharExists() const {
    for (const auto& def : FItems)
        if (def->DataType == aftString || def->DataType == aftWideString) return true;
    return false;
}

void TQVLAdvFieldDefs::Assign(const TQVLAdvFieldDefs& Source) {
    // Without this, Clear would destroy the source before it is copied.
    if (&Source == this) return;
    Clear();
    for (const auto& def : Source.FItems)
        AddFieldDef()->Assign(*def);
}

// --------------------------------------------------------------------------------------------

void TQVLForeignKeyDef::Assign(const TPersistent* Source) {
    // The cast yields null for a null Source as well as for an object of another class; both go to
    // the base class to deal with.
    auto* def = dynamic_cast<const TQVLForeignKeyDef*>(Source);
    if (def == nullptr) return TPersistent::Assign(Source);
    Name = def->Name;
    MatchType = def->MatchType;
    DeleteAction = def->DeleteAction;
    UpdateAction = def->UpdateAction;
    ReferencedTableName = def->ReferencedTableName;
    Columns = def->Columns;
}

TQVLForeignKeyDef* TQVLForeignKeyDefs::AddForeignKeyDef() {
    FItems.push_back(std::make_unique<TQVLForeignKeyDef>());
    return FItems.back().get();
}

TQVLForeignKeyDef* TQVLForeignKeyDefs::Add(const WideString& Name, const WideString& Columns,
                                           const WideString& ReferencedTableName,
                                           TQVLForeignKeyMatchType MatchType,
                                           TQVLForeignKeyAction DeleteAction,
                                           TQVLForeignKeyAction UpdateAction) {
    TQVLForeignKeyDef* def = AddForeignKeyDef();
    def->Name = Name;
    def->Columns = Columns;
    def->ReferencedTableName = ReferencedTableName;
    def->MatchType = MatchType;
    def->DeleteAction = DeleteAction;
    def->UpdateAction = UpdateAction;
    return def;
}

TQVLForeignKeyDef* TQVLForeignKeyDefs::GetDef(int32_t Index) const noexcept {
    if (Index < 0 || Index >= Count()) return nullptr;
    return FItems[static_cast<size_t>(Index)].get();
}

void TQVLForeignKeyDefs::SetDef(int32_t Index, std::unique_ptr<TQVLForeignKeyDef> Value) {
    // Checked here rather than through GetDef, which in this list answers a bad index with null
    // instead of an exception.
    if (Index < 0 || Index >= Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    FItems[static_cast<size_t>(Index)] = std::move(Value);
}

// Compares uppercase forms directly, without the checksum the field list uses; of duplicate names
// the lowest index wins.
int32_t TQVLForeignKeyDefs::IndexOf(const WideString& Name) const {
    const WideString upper = WideUpperCase(Name);
    for (int32_t i = 0; i < Count(); ++i)
        if (WideUpperCase(FItems[static_cast<size_t>(i)]->Name) == upper) return i;
    return -1;
}

TQVLForeignKeyDef* TQVLForeignKeyDefs::Find(const WideString& Name) const {
    int32_t i = IndexOf(Name);
    return i < 0 ? nullptr : FItems[static_cast<size_t>(i)].get();
}

void TQVLForeignKeyDefs::Delete(int32_t Index) {
    if (Index < 0 || Index >= Count())
        throw EQVLException(11397, msg::FKInvalidItemNumber, {Index, Count()});
    FItems.erase(FItems.begin() + Index);
}

void TQVLForeignKeyDefs::DeleteForeignKeyDef(const WideString& Name) {
    int32_t i = IndexOf(Name);
    if (i < 0) throw EQVLException(11396, msg::FKNotFound, {Name});
    Delete(i);
}

void TQVLForeignKeyDefs::Assign(const TPersistent* Source) {
    auto* defs = dynamic_cast<const TQVLForeignKeyDefs*>(Source);
    if (defs == nullptr) return TPersistent::Assign(Source);
    if (defs == this) return;
    Clear();
    for (const auto& def : defs->FItems)
        AddForeignKeyDef()->Assign(def.get());
}

} // namespace qvl
