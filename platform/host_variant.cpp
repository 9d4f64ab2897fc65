/*
 * Holds one value in a std::variant and derives its host type code from the alternative in use, so
 * no separate tag can fall out of step; only Opaque carries its own code. Scalar and text reads
 * look for the alternatives they accept and otherwise end in CannotConvert, which names both types
 * in the exception. Array access starts with ArrayLowBound, which also rejects a value that is not
 * an array, so the code after it can rely on one of the two array kinds.
 */
#include "platform/host_variant.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "platform/text.h"

namespace qvl {

// Scales first, then rounds halves away from zero: 1.23456 becomes 12345.6, is stored as 12346 and
// reads back as 1.2346.
Variant::Currency Variant::Currency::FromAmount(double Amount) {
    const double scaled = std::round(Amount * 10000.0);
    // The largest doubles below +-2^63 that still convert.
    if (!(scaled >= -9223372036854774784.0 && scaled <= 9223372036854774784.0))
        throw EVariantError("Currency value out of range");
    return Currency{static_cast<int64_t>(scaled)};
}

// Null is a state of its own, distinct from the empty value a default-constructed Variant has:
// IsNull is true for it and IsEmpty false.
Variant Variant::Null() {
    Variant v;
    v.FValue = NullValue{};
    return v;
}

uint16_t Variant::VarType() const noexcept {
    // The branches are resolved at compile time for each alternative, so a type code always
    // matches the C++ type stored.
    return std::visit(
        [](const auto& v) -> uint16_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return varEmpty;
            else if constexpr (std::is_same_v<T, NullValue>) return varNull;
            else if constexpr (std::is_same_v<T, bool>) return varBoolean;
            else if constexpr (std::is_same_v<T, int8_t>) return varShortInt;
            else if constexpr (std::is_same_v<T, int16_t>) return varSmallint;
            else if constexpr (std::is_same_v<T, int32_t>) return varInteger;
            else if constexpr (std::is_same_v<T, int64_t>) return varInt64;
            else if constexpr (std::is_same_v<T, uint8_t>) return varByte;
            else if constexpr (std::is_same_v<T, uint16_t>) return varWord;
            else if constexpr (std::is_same_v<T, uint32_t>) return varLongWord;
            else if constexpr (std::is_same_v<T, float>) return varSingle;
            else if constexpr (std::is_same_v<T, double>) return varDouble;
            else if constexpr (std::is_same_v<T, Currency>) return varCurrency;
            else if constexpr (std::is_same_v<T, Date>) return varDate;
            else if constexpr (std::is_same_v<T, Opaque>) return v.Code;
            else if constexpr (std::is_same_v<T, std::string>) return varString;
            else if constexpr (std::is_same_v<T, WideText>) return v.OleStr ? varOleStr : varUString;
            else if constexpr (std::is_same_v<T, ByteArray>) return varArray | varByte;
            else {
                // Stops the build when an alternative is added to Value without a branch above,
                // instead of reporting it as a Variant array.
                static_assert(std::is_same_v<T, VariantArray>);
                return varArray | varVariant;
            }
        },
        FValue);
}

// Builds the message from the held and wanted codes, for example "Could not convert variant of
// type (String) into type (Integer)". Being noreturn, it lets the readers end with this call and
// no return value.
void Variant::CannotConvert(uint16_t WantedCode) const {
    throw EVariantError("Could not convert variant of type (" + VarTypeName(VarType()) +
                        ") into type (" + VarTypeName(WantedCode) + ")");
}

// Returns a reference into FValue, valid only while this Variant lives and keeps its value.
// WantedCode serves only the error message; T alone decides what matches, so callers must pass a
// pair that agrees.
template <typename T> const T& Variant::Exact(uint16_t WantedCode) const {
    if (const T* p = std::get_if<T>(&FValue)) return *p;
    CannotConvert(WantedCode);
}

bool Variant::AsBoolean() const { return Exact<bool>(varBoolean); }
int8_t Variant::AsShortInt() const { return Exact<int8_t>(varShortInt); }
int16_t Variant::AsSmallint() const { return Exact<int16_t>(varSmallint); }
// No widening between integer sizes: a Variant holding an int16_t raises here, even though its
// value would fit.
int32_t Variant::AsInteger() const { return Exact<int32_t>(varInteger); }
int64_t Variant::AsInt64() const { return Exact<int64_t>(varInt64); }
uint8_t Variant::AsByte() const { return Exact<uint8_t>(varByte); }
uint16_t Variant::AsWord() const { return Exact<uint16_t>(varWord); }
uint32_t Variant::AsLongWord() const { return Exact<uint32_t>(varLongWord); }
float Variant::AsSingle() const { return Exact<float>(varSingle); }
Variant::Currency Variant::AsCurrency() const { return Exact<Currency>(varCurrency); }
double Variant::AsDate() const { return Exact<Date>(varDate).Value; }
const Variant::ByteArray& Variant::AsByteArray() const {
    return Exact<ByteArray>(varArray | varByte);
}

// Integers and Currency are not accepted and raise like any other kind.
double Variant::AsDouble() const {
    if (const auto* d = std::get_if<double>(&FValue)) return *d;
    if (const auto* s = std::get_if<float>(&FValue)) return *s;
    if (const auto* t = std::get_if<Date>(&FValue)) return t->Value;
    CannotConvert(varDouble);
}

// Returns a copy; AnsiTextIf gives access to ANSI text without one.
std::string Variant::AsAnsiString() const {
    if (const auto* s = std::get_if<std::string>(&FValue)) return *s;
    if (const auto* w = std::get_if<WideText>(&FValue)) return WideToAnsi(w->Text);
    CannotConvert(varString);
}

std::u16string Variant::AsWideString() const {
    if (const auto* w = std::get_if<WideText>(&FValue)) return w->Text;
    if (const auto* s = std::get_if<std::string>(&FValue)) return AnsiToWide(*s);
    CannotConvert(varUString);
}

// The varVariant array code in the error stands for arrays of both kinds.
int32_t Variant::ArrayLowBound() const {
    if (const auto* b = std::get_if<ByteArray>(&FValue)) return b->LowBound;
    if (const auto* a = std::get_if<VariantArray>(&FValue)) return a->LowBound;
    CannotConvert(varArray | varVariant);
}

int32_t Variant::ArrayHighBound() const {
    // Must come first: it raises for anything but an array, which is what allows the std::get in
    // the other branch below.
    const int64_t low = ArrayLowBound();
    const int64_t count = std::holds_alternative<ByteArray>(FValue)
                              ? std::get<ByteArray>(FValue).Items.size()
                              : std::get<VariantArray>(FValue).Items.size();
    // Computed in 64 bits so that a large low bound cannot overflow before the check. Low bound 1
    // with three items gives 3; low bound 0 with no items gives -1.
    const int64_t high = low + count - 1;
    if (high > INT32_MAX) throw EVariantError("Variant array bounds out of range");
    return static_cast<int32_t>(high);
}

Variant Variant::ArrayElement(int32_t Index) const {
    // Turns the caller's index into a zero-based one, in 64 bits because the difference of two
    // int32_t values may not fit in 32. With low bound 1, index 1 is item 0, and index 0 gives -1
    // and raises.
    const int64_t k = static_cast<int64_t>(Index) - ArrayLowBound();
    if (const auto* b = std::get_if<ByteArray>(&FValue)) {
        if (k < 0 || k >= static_cast<int64_t>(b->Items.size()))
            throw EVariantError("Variant or safe array index out of bounds");
        return Variant(b->Items[static_cast<size_t>(k)]);
    }
    const auto& a = std::get<VariantArray>(FValue);
    if (k < 0 || k >= static_cast<int64_t>(a.Items.size()))
        throw EVariantError("Variant or safe array index out of bounds");
    // The element is returned as a copy, so changing it does not alter the array.
    return a.Items[static_cast<size_t>(k)];
}

std::string VarTypeName(uint16_t Code) {
    // Names the element type after clearing the array bit, so the recursion goes one level deep:
    // varArray | varByte gives "Array Byte". An unnamed element code still ends as a number, such
    // as "Array 14".
    if (Code & varArray) return "Array " + VarTypeName(static_cast<uint16_t>(Code & ~varArray));
    switch (Code) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varUInt64: return "UInt64";
    case varStrArg: return "StrArg";
    case varString: return "String";
    case varAny: return "Any";
    case varUString: return "UnicodeString";
    default: return std::to_string(Code);
    }
}

} // namespace qvl
