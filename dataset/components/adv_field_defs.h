// The richer field and foreign-key definitions of the table component: each field's declared
// engine type, default, value range, auto-increment sequence and BLOB compression, and the
// foreign keys a table is created or restructured with. The conversions to the framework's and
// the engine's definitions are in definition_conversions.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "core/variant.h"
#include "platform/component.h"
#include "platform/text.h"
#include "storage/session/compression_algorithm.h"

namespace qvl {

class TQVLAdvFieldDef {
public:
    TQVLAdvFieldDef();
    ~TQVLAdvFieldDef();
    TQVLAdvFieldDef(const TQVLAdvFieldDef&) = delete;
    TQVLAdvFieldDef& operator=(const TQVLAdvFieldDef&) = delete;

    // Copies every property, the three values by value.
    void Assign(const TQVLAdvFieldDef& Source);

    // The three values are owned and assigned in place, never replaced.
    TQVLVariant& DefaultValue() noexcept { return *FDefaultValue; }
    const TQVLVariant& DefaultValue() const noexcept { return *FDefaultValue; }
    // A NULL bound means no bound.
    TQVLVariant& MinValue() noexcept { return *FMinValue; }
    const TQVLVariant& MinValue() const noexcept { return *FMinValue; }
    TQVLVariant& MaxValue() noexcept { return *FMaxValue; }
    const TQVLVariant& MaxValue() const noexcept { return *FMaxValue; }

    WideString Name;
    TQVLAdvancedFieldType DataType = aftUnknown;
    bool Required = false;
    int32_t Size = 0;
    int64_t AutoincIncrement = 1;
    int64_t AutoincInitialValue = 0;
    int64_t AutoincMinValue = 0;
    int64_t AutoincMaxValue = INT64_MAX;
    bool AutoincCycled = false;
    TCompressionAlgorithm BlobCompressionAlgorithm = caNone;
    uint8_t BlobCompressionMode = 0;
    int32_t BlobBlockSize = 102400; // the compressed BLOB stream's default block size

private:
    std::unique_ptr<TQVLVariant> FDefaultValue;
    std::unique_ptr<TQVLVariant> FMinValue;
    std::unique_ptr<TQVLVariant> FMaxValue;
};

class TQVLAdvFieldDefs {
public:
    TQVLAdvFieldDefs() = default;
    ~TQVLAdvFieldDefs() = default;
    TQVLAdvFieldDefs(const TQVLAdvFieldDefs&) = delete;
    TQVLAdvFieldDefs& operator=(const TQVLAdvFieldDefs&) = delete;

    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // Appends a definition with the defaults.
    TQVLAdvFieldDef* AddFieldDef();
    TQVLAdvFieldDef* Add(const WideString& Name, TQVLAdvancedFieldType DataType, int32_t Size,
                         bool Required);
    // ERangeError for an index outside the list (SetDef then frees Value and changes nothing).
    TQVLAdvFieldDef* GetDef(int32_t Index) const;
    // Frees the definition at Index and puts Value there.
    void SetDef(int32_t Index, std::unique_ptr<TQVLAdvFieldDef> Value);
    // The first definition named Name, case ignored; -1 / nil when none.
    int32_t IndexOf(const WideString& Name) const;
    TQVLAdvFieldDef* Find(const WideString& Name) const;
    // 30349 "Field '%s' not found" for an unknown name.
    void DeleteFieldDef(const WideString& FieldName);
    // Some definition is of type aftString or aftWideString.
    bool IsVarcharExists() const;
    void Clear() noexcept { FItems.clear(); }
    // Clears, then appends a copy of each definition of Source in order.
    void Assign(const TQVLAdvFieldDefs& Source);

private:
    std::vector<std::unique_ptr<TQVLAdvFieldDef>> FItems;
};

enum TQVLForeignKeyMatchType : uint8_t { fkmtDefault, fkmtFull, fkmtPartial };
enum TQVLForeignKeyAction : uint8_t {
    fkaDefault,
    fkaCascade,
    fkaSetNull,
    fkaSetDefault,
    fkaNoAction
};

class TQVLForeignKeyDef : public TPersistent {
public:
    std::string ClassName() const override { return "TQVLForeignKeyDef"; }
    // Copies Name, MatchType, DeleteAction, UpdateAction, ReferencedTableName and Columns.
    void Assign(const TPersistent* Source) override;

    WideString Name;
    WideString ReferencedTableName;
    // Field names separated by ',' or ';'.
    WideString Columns;
    TQVLForeignKeyMatchType MatchType = fkmtDefault;
    TQVLForeignKeyAction DeleteAction = fkaDefault;
    TQVLForeignKeyAction UpdateAction = fkaDefault;
};

class TQVLForeignKeyDefs : public TPersistent {
public:
    std::string ClassName() const override { return "TQVLForeignKeyDefs"; }

    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    TQVLForeignKeyDef* AddForeignKeyDef();
    TQVLForeignKeyDef* Add(const WideString& Name, const WideString& Columns,
                           const WideString& ReferencedTableName, TQVLForeignKeyMatchType MatchType,
                           TQVLForeignKeyAction DeleteAction, TQVLForeignKeyAction UpdateAction);
    // Nil for an index outside the list.
    TQVLForeignKeyDef* GetDef(int32_t Index) const noexcept;
    // Frees the old definition and puts Value there; ERangeError outside the list.
    void SetDef(int32_t Index, std::unique_ptr<TQVLForeignKeyDef> Value);
    int32_t IndexOf(const WideString& Name) const;
    TQVLForeignKeyDef* Find(const WideString& Name) const;
    // 11397 "Invalid item number - ItemNo = %d, ItemCount = %d" outside 0 .. Count - 1.
    void Delete(int32_t Index);
    // 11396 "Cannot find foreign key '%s'" for an unknown name.
    void DeleteForeignKeyDef(const WideString& Name);
    void Clear() noexcept { FItems.clear(); }
    // Clears, then appends a copy of each definition of Source.
    void Assign(const TPersistent* Source) override;

private:
    std::vector<std::unique_ptr<TQVLForeignKeyDef>> FItems;
};

} // namespace qvl
