// The framework's parameter list of a query: named, typed values in the order the SQL text
// names them, found by name ignoring case, parsed from ':name' marks of the SQL text by the same
// rules as the SQL lexer, and filled from master fields.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/component.h"
#include "platform/db_field_type.h"
#include "platform/host_variant.h"
#include "platform/text.h"

namespace qvl {

class TField;
class TParams;

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam : public TPersistent {
public:
    explicit TParam(TParams* Collection = nullptr, TParamType ParamType = ptUnknown)
        : ParamType(ParamType), FCollection(Collection) {}
    std::string ClassName() const override { return "TParam"; }

    // From a TParam: name, type, parameter type, value and Bound; from a TField: AssignField.
    void Assign(const TPersistent* Source) override;
    // Takes the field's name, data type and value (a NULL field makes the value Null).
    void AssignField(const TField* Field);
    // Takes the field's data type and Value, keeping the parameter's own name.
    void AssignFieldValue(const TField* Field, const Variant& Value);
    void Clear(); // Null value, still bound

    const Variant& Value() const noexcept { return FValue; }
    // Stores the value and marks the parameter bound; an unknown data type is taken from the
    // value's kind.
    void SetValue(const Variant& Value);
    void SetValue(Variant&& Value);
    bool IsNull() const noexcept { return FValue.IsEmpty() || FValue.IsNull(); }

    // Typed setters also set the data type. Readers convert the value (EVariantError or an
    // engine conversion error when it cannot be converted); a Null value reads as 0, False or
    // empty text.
    void SetAsString(const AnsiString& Value);
    AnsiString AsString() const;
    void SetAsWideString(const WideString& Value);
    WideString AsWideString() const;
    void SetAsInteger(int32_t Value);
    int32_t AsInteger() const;
    void SetAsLargeInt(int64_t Value);
    int64_t AsLargeInt() const;
    void SetAsFloat(double Value);
    double AsFloat() const;
    void SetAsBoolean(bool Value);
    bool AsBoolean() const;
    void SetAsDateTime(double Value);
    double AsDateTime() const;
    // BLOB bytes: stored as a byte array with data type ftBlob; a text value reads as its bytes
    // (UTF-16 code units for wide text).
    void SetBlobData(const uint8_t* Data, size_t Size);
    std::vector<uint8_t> AsBlob() const;

    WideString Name;
    TFieldType DataType = ftUnknown;
    TParamType ParamType;
    // The value was set by its user (not taken from a master field on the last run).
    bool Bound = false;
    TParams* Collection() const noexcept { return FCollection; }

private:
    friend class TParams;
    TParams* FCollection;
    Variant FValue;
};

class TParams : public TPersistent {
public:
    TParams() = default;
    std::string ClassName() const override { return "TParams"; }

    int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // ERangeError outside 0 .. Count - 1.
    TParam* Items(int32_t Index) const;
    // The parameter at Index, for a caller that keeps Index below Count() itself.
    TParam* ItemAt(int32_t Index) const noexcept { return FItems[static_cast<size_t>(Index)].get(); }
    TParam* AddParameter();
    TParam* CreateParam(TFieldType FldType, const WideString& ParamName, TParamType ParamType);
    void Delete(int32_t Index);
    void Clear();
    // The parameter named Value (case ignored), nil when none.
    TParam* FindParam(const WideString& Value) const;
    // The same, raising the framework's database error "Parameter '%s' not found".
    TParam* ParamByName(const WideString& Value) const;

    // The SQL text with every parameter mark (':name', ': name', ':"quoted name"') replaced by
    // '?'. Marks follow the SQL lexer: none inside quoted, bracketed or back-quoted text or a
    // comment, none from ':=' or from ':' before a digit. With DoCreate, one input parameter of
    // unknown type is added for each name not yet in the list, in the order of first use.
    WideString ParseSQL(const WideString& SQL, bool DoCreate);
    // Copies value, data type and Bound of every parameter of Value whose name is in this list.
    void AssignValues(const TParams& Value);
    // Replaces the list by copies of the parameters of another TParams.
    void Assign(const TPersistent* Source) override;
    // Same count, and pairwise the same name, data type, parameter type, Bound and value.
    bool IsEqual(const TParams& Value) const;

private:
    std::vector<std::unique_ptr<TParam>> FItems;
};

// Equality of two host variants as the parameter list compares values: same kind and the same
// value (arrays element by element).
bool VariantsEqual(const Variant& A, const Variant& B);

} // namespace qvl
