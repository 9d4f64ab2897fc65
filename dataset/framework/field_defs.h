// The framework's field definitions: name, data type, size and attributes of each field a
// dataset offers, in field-number order. A dataset fills them from its cursor; a table reads
// them to create or restructure a table.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/component.h"
#include "platform/db_field_type.h"
#include "platform/text.h"

namespace qvl {

// Whether two names are the same once upper-cased (WideUpperCase maps each code unit alone), as
// the field look-ups by name compare them, without making either upper-cased copy.
bool SameUpperCase(std::u16string_view A, std::u16string_view B) noexcept;

class TDataSet;

enum TFieldAttributeBit : uint8_t {
    faHiddenCol = 1,
    faReadonly = 2,
    faRequired = 4,
    faLink = 8,
    faUnNamed = 16,
    faFixed = 32
};
using TFieldAttributes = uint8_t;

class TFieldDefs;

class TFieldDef : public TPersistent {
public:
    explicit TFieldDef(TFieldDefs* Collection = nullptr) : FCollection(Collection) {}
    std::string ClassName() const override { return "TFieldDef"; }
    // Copies name, type, size, precision, attributes and field number from another TFieldDef.
    void Assign(const TPersistent* Source) override;

    WideString Name;
    TFieldType DataType = ftUnknown;
    int32_t Size = 0;
    int32_t Precision = 0;
    TFieldAttributes Attributes = 0;
    // 1-based position of the field in the dataset's records; 0 until the list numbers it.
    int32_t FieldNo = 0;

    bool Required() const noexcept { return (Attributes & faRequired) != 0; }
    void SetRequired(bool Value) noexcept {
        Attributes = Value ? (Attributes | faRequired) : (Attributes & ~faRequired);
    }
    TFieldDefs* Collection() const noexcept { return FCollection; }

private:
    TFieldDefs* FCollection;
};

class TFieldDefs : public TPersistent {
public:
    explicit TFieldDefs(TDataSet* DataSet = nullptr) : FDataSet(DataSet) {}
    std::string ClassName() const override { return "TFieldDefs"; }

    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // ERangeError outside 0 .. Count - 1.
    TFieldDef* Items(int32_t Index) const;
    // A new definition at the end, numbered Count.
    TFieldDef* AddFieldDef();
    // Appends a definition; an empty name raises "Field name missing", a name already in the
    // list (case ignored) "Duplicate field name '%s'" (framework database errors).
    TFieldDef* Add(const WideString& Name, TFieldType DataType, int32_t Size = 0,
                   bool Required = false);
    // Position of the definition named Name (case ignored), -1 when none.
    int32_t IndexOf(const WideString& Name) const;
    // The definition named Name, nil when none.
    TFieldDef* FindDef(const WideString& Name) const;
    // The definition named Name; "Field '%s' not found" when none.
    TFieldDef* Find(const WideString& Name) const;
    void Delete(int32_t Index);
    void Clear();
    // Copies every definition of another TFieldDefs; marks the list not up to date.
    void Assign(const TPersistent* Source) override;

    // Up to date: the dataset read the definitions of its table since they last changed.
    // Update asks the dataset to read them when they are not.
    bool Updated = false;
    void Update();
    TDataSet* DataSet() const noexcept { return FDataSet; }

private:
    TDataSet* FDataSet;
    std::vector<std::unique_ptr<TFieldDef>> FItems;
};

} // namespace qvl
