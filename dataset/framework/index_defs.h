// The framework's index definitions: name, ';'-separated field list, descending and
// case-insensitive field lists and options of each index of a table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/component.h"
#include "platform/text.h"

namespace qvl {

class TDataSet;

enum TIndexOptionBit : uint8_t {
    ixPrimary = 1,
    ixUnique = 2,
    ixDescending = 4,
    ixCaseInsensitive = 8,
    ixExpression = 16,
    ixNonMaintained = 32
};
using TIndexOptions = uint8_t;

class TIndexDef : public TPersistent {
public:
    std::string ClassName() const override { return "TIndexDef"; }
    // Copies every property, the descending and case-insensitive field lists included.
    void Assign(const TPersistent* Source) override;

    WideString Name;
    WideString Fields;
    WideString DescFields;
    WideString CaseInsFields;
    TIndexOptions Options = 0;
};

class TIndexDefs : public TPersistent {
public:
    explicit TIndexDefs(TDataSet* DataSet = nullptr) : FDataSet(DataSet) {}
    std::string ClassName() const override { return "TIndexDefs"; }

    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // ERangeError outside 0 .. Count - 1.
    TIndexDef* Items(int32_t Index) const;
    TIndexDef* AddIndexDef();
    TIndexDef* Add(const WideString& Name, const WideString& Fields, TIndexOptions Options);
    // Position of the index named Name (case ignored), -1 when none.
    int32_t IndexOf(const WideString& Name) const;
    // The index named Name; "Index '%s' not found" (framework database error) when none.
    TIndexDef* Find(const WideString& Name) const;
    // The first index whose field list starts with Fields (case ignored, fields compared one
    // by one); with CaseInsensitive only case-insensitive indexes qualify. An index whose
    // fields equal Fields exactly is preferred. Nil when none.
    TIndexDef* GetIndexForFields(const WideString& Fields, bool CaseInsensitive) const;
    // The same, raising "No index for fields '%s'" when none.
    TIndexDef* FindIndexForFields(const WideString& Fields) const;
    void Delete(int32_t Index);
    void Clear();
    // Copies every index, the descending and case-insensitive field lists included; marks the
    // list not up to date.
    void Assign(const TPersistent* Source) override;

    bool Updated = false;
    // Asks the dataset to read the index definitions when they are not up to date.
    void Update();
    TDataSet* DataSet() const noexcept { return FDataSet; }

private:
    TDataSet* FDataSet;
    std::vector<std::unique_ptr<TIndexDef>> FItems;
};

// The field names of a ';'-separated list, each trimmed of blanks; empty names dropped.
std::vector<WideString> SplitFieldList(const WideString& Fields);

} // namespace qvl
