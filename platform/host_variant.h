// The host's Variant: one value of a small set of kinds, each with its host type code, through
// which callers hand single values or arrays of key values to the value cells and parameter lists.
// Only the kinds and conversions the system uses are modelled (see docs/decisions-values.md);
// anything else raises EVariantError.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/exception.h"

namespace qvl {

// Raised for a conversion a Variant does not offer and for an array index out of its bounds.
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

// Host type codes.
enum TVarType : uint16_t {
    varEmpty = 0,
    varNull = 1,
    varSmallint = 2,
    varInteger = 3,
    varSingle = 4,
    varDouble = 5,
    varCurrency = 6,
    varDate = 7,
    varOleStr = 8,
    varDispatch = 9,
    varError = 10,
    varBoolean = 11,
    varVariant = 12,
    varUnknown = 13,
    varShortInt = 16,
    varByte = 17,
    varWord = 18,
    varLongWord = 19,
    varInt64 = 20,
    varUInt64 = 21,
    varStrArg = 72,
    varString = 256,
    varAny = 257,
    varUString = 258,
    varArray = 0x2000,
};

class Variant {
public:
    // The Currency amount, fixed point with four decimals.
    struct Currency {
        int64_t Scaled = 0; // amount x 10000
        static Currency FromAmount(double Amount); // rounded to four decimals; EVariantError
                                                   // when out of range
        double Amount() const noexcept { return static_cast<double>(Scaled) / 10000.0; }
    };
    // A date-time: days since 1899-12-30, the time of day as the fraction.
    struct Date {
        double Value = 0;
    };
    // A value of a kind that is not modelled (dispatch, error, unknown interface, UInt64, custom
    // types): only its type code is kept, and every conversion of it fails.
    struct Opaque {
        uint16_t Code = varError;
    };
    // One-dimensional arrays with their low bound.
    struct ByteArray {
        int32_t LowBound = 0;
        std::vector<uint8_t> Items;
    };
    struct VariantArray {
        int32_t LowBound = 0;
        std::vector<Variant> Items;
    };

    Variant() noexcept = default; // empty (unassigned)
    static Variant Null();
    explicit Variant(bool Value) : FValue(Value) {}
    explicit Variant(int8_t Value) : FValue(Value) {}
    explicit Variant(int16_t Value) : FValue(Value) {}
    explicit Variant(int32_t Value) : FValue(Value) {}
    explicit Variant(int64_t Value) : FValue(Value) {}
    explicit Variant(uint8_t Value) : FValue(Value) {}
    explicit Variant(uint16_t Value) : FValue(Value) {}
    explicit Variant(uint32_t Value) : FValue(Value) {}
    explicit Variant(float Value) : FValue(Value) {}
    explicit Variant(double Value) : FValue(Value) {}
    explicit Variant(Currency Value) : FValue(Value) {}
    explicit Variant(Date Value) : FValue(Value) {}
    explicit Variant(Opaque Value) : FValue(Value) {}
    // ANSI text (varString).
    explicit Variant(std::string Value) : FValue(std::move(Value)) {}
    explicit Variant(const char* Value) : FValue(std::string(Value)) {}
    // Wide text: varUString, or varOleStr with OleStr.
    explicit Variant(std::u16string Value, bool OleStr = false)
        : FValue(WideText{std::move(Value), OleStr}) {}
    explicit Variant(ByteArray Value) : FValue(std::move(Value)) {}
    explicit Variant(VariantArray Value) : FValue(std::move(Value)) {}

    // The host type code: varArray or'ed with the element type (varByte, varVariant) for arrays.
    uint16_t VarType() const noexcept;
    // The ANSI text held (varString) where it lies, nil for any other kind: read without a copy.
    const std::string* AnsiTextIf() const noexcept { return std::get_if<std::string>(&FValue); }
    // Makes the value this ANSI text (varString): over ANSI text held, written where that text
    // lies, its storage reused.
    void AssignAnsiText(const std::string& Text) {
        if (std::string* held = std::get_if<std::string>(&FValue))
            held->assign(Text);
        else
            FValue = std::string(Text); // a failed copy leaves the value as it was
    }
    bool IsEmpty() const noexcept { return FValue.index() == 0; }
    bool IsNull() const noexcept { return std::holds_alternative<NullValue>(FValue); }
    bool IsArray() const noexcept { return (VarType() & varArray) != 0; }

    // Exact reads: the value of this kind, EVariantError for any other kind.
    bool AsBoolean() const;
    int8_t AsShortInt() const;
    int16_t AsSmallint() const;
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    uint8_t AsByte() const;
    uint16_t AsWord() const;
    uint32_t AsLongWord() const;
    float AsSingle() const;
    // A double, or a single or date widened.
    double AsDouble() const;
    Currency AsCurrency() const;
    double AsDate() const;
    const ByteArray& AsByteArray() const;

    // Text: ANSI text as it is, wide text narrowed (ISO-8859-1, '?' for what it cannot hold).
    std::string AsAnsiString() const;
    // Text: wide text as it is, ANSI text widened.
    std::u16string AsWideString() const;

    // Arrays of either kind: bounds and elements (a byte array's elements are varByte).
    int32_t ArrayLowBound() const;
    int32_t ArrayHighBound() const; // LowBound - 1 for an empty array
    Variant ArrayElement(int32_t Index) const;

private:
    struct NullValue {};
    struct WideText {
        std::u16string Text;
        bool OleStr = false;
    };
    using Value = std::variant<std::monostate, NullValue, bool, int8_t, int16_t, int32_t, int64_t,
                               uint8_t, uint16_t, uint32_t, float, double, Currency, Date, Opaque,
                               std::string, WideText, ByteArray, VariantArray>;

    template <typename T> const T& Exact(uint16_t WantedCode) const;
    [[noreturn]] void CannotConvert(uint16_t WantedCode) const;

    Value FValue;
};

// The host's name of a type code ("Integer", "OleStr", "Array Byte"...); the decimal code for
// codes without a name.
std::string VarTypeName(uint16_t Code);

} // namespace qvl
