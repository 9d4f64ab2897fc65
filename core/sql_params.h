// Named value cells and their ordered list: the parameters of an SQL statement, the variables of
// a session, the parameters of a stored function. Lookups go by the case-insensitive hash of the
// name.
//
// Parameter block (the stream form of the list, little-endian): Int32 count, then per parameter
// the Int32 byte length of its name, the name in UTF-16LE without terminator, and its value
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/qvl_list.h"
#include "core/variant.h"

namespace qvl {

class TQVLSQLParam : public TQVLVariant {
public:
    explicit TQVLSQLParam(TQVLBaseFieldType DataType = bftUnknown) noexcept
        : TQVLVariant(DataType) {}
    // Overwrites the name before it is released.
    ~TQVLSQLParam() override;

    // The name (11191 / 11193 when it cannot be read or written), then the value record.
    void LoadFromStream(TStream& Stream) override;
    void SaveToStream(TStream& Stream) override;
    // The value of Source; its name as well when AssignName is set and Source is a parameter.
    void Assign(const TQVLVariant* Source, bool CopyDataFlag = true,
                bool AssignName = true) override;

    const std::u16string& GetName() const noexcept { return FName; }
    // Overwrites the old name with 0xFF before releasing it, then takes the new one and its
    // hash.
    void SetName(const std::u16string& Name);
    uint32_t GetNameCRC() const noexcept { return FNameCRC; }

    std::u16string FName;
    uint32_t FNameCRC = 0; // GetWideStringCRC of the name, case-insensitive
};

class TQVLSQLParams {
public:
    TQVLSQLParams();
    ~TQVLSQLParams();
    TQVLSQLParams(const TQVLSQLParams&) = delete;
    TQVLSQLParams& operator=(const TQVLSQLParams&) = delete;

    int32_t GetCount() const noexcept { return FParamList.GetCount(); }
    // The parameter at Index; 11611 for an index out of range.
    TQVLSQLParam* GetValue(int32_t Index) const;
    TQVLSQLParam* operator[](int32_t Index) const { return GetValue(Index); }
    // The parameter at Index, for a caller that keeps Index below GetCount() itself.
    TQVLSQLParam* ValueAt(int32_t Index) const noexcept {
        return static_cast<TQVLSQLParam*>(FParamList.GetList()[Index]);
    }
    // Frees the parameter at Index and puts Value in its place; the list owns it from then on.
    // 11611 for an index out of range (Value is then freed).
    void SetValue(int32_t Index, std::unique_ptr<TQVLSQLParam> Value);
    // Appends a new untyped NULL parameter without a name and returns it.
    TQVLSQLParam* AddCreated();
    // Frees every parameter, ignoring errors, and empties the list.
    void Clear() noexcept;
    // Deep copies of Source's parameters with their names; 12092 for a nil Source.
    void Assign(const TQVLSQLParams* Source);

    // Lookups by the case-insensitive name hash: the first match, or nullptr / -1.
    TQVLSQLParam* GetParamByName(const std::u16string& Name) const;
    int32_t GetParamIndexByName(const std::u16string& Name) const;
    int32_t FindByNameCRC(uint32_t NameCRC) const;

    // The parameter block. Loading clears the list first; a short or corrupt stream raises the
    // code of the field being read (11188, 11191, 10183-10186) and keeps what was read.
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream);

    // Hash of all values in order (names take no part): ParamsHashSeed mixed with the value
    // hash of every parameter. Lists of any length hash; each parameter's index takes part
    // through its low byte.
    uint32_t GetHashValue() const;

    // No parameters: Null; one: its value; more: a Variant array from 0 of every value.
    Variant GetAsVariant() const;
    // Null clears the list. An array (its elements from the low bound on) goes element by
    // element into parameters 0, 1, ..., appended where missing; parameters beyond it stay.
    // Any other value goes into parameter 0, appended when the list is empty. Each value is
    // stored with TQVLVariant::SetAsVariant.
    void SetAsVariant(const Variant& Value);

private:
    TQVLList FParamList;
};

} // namespace qvl
