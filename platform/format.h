// Format with typed arguments, following the host's format rules:
//   "%" [index ":"] ["-"] [width] ["." precision] type
// with the types d u x e f g n m p s and "%%". Width and precision may be "*" (taken from an
// integer argument). A placeholder that does not match its argument, a missing argument or an
// unknown type raises EConvertError instead of crashing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qvl {

class FormatArg {
public:
    enum Kind : uint8_t { kInt32, kInt64, kFloat, kString, kPointer };

    FormatArg(int32_t v) : FKind(kInt32), FInt(v) {}
    FormatArg(uint32_t v) : FKind(kInt64), FInt(v) {}
    FormatArg(int64_t v) : FKind(kInt64), FInt(v) {}
    FormatArg(uint64_t v) : FKind(kInt64), FInt(static_cast<int64_t>(v)) {}
    FormatArg(long long v) : FKind(kInt64), FInt(static_cast<int64_t>(v)) {}
    FormatArg(unsigned long long v) : FKind(kInt64), FInt(static_cast<int64_t>(v)) {}
    FormatArg(int16_t v) : FKind(kInt32), FInt(v) {}
    FormatArg(uint16_t v) : FKind(kInt32), FInt(v) {}
    FormatArg(int8_t v) : FKind(kInt32), FInt(v) {}
    FormatArg(uint8_t v) : FKind(kInt32), FInt(v) {}
    FormatArg(double v) : FKind(kFloat), FFloat(v) {}
    FormatArg(float v) : FKind(kFloat), FFloat(v) {}
    FormatArg(long double v) : FKind(kFloat), FFloat(v) {}
    FormatArg(const char* v) : FKind(kString), FString(v ? v : "") {}
    FormatArg(std::string_view v) : FKind(kString), FString(v) {}
    FormatArg(const std::string& v) : FKind(kString), FString(v) {}
    FormatArg(const std::u16string& v);
    FormatArg(std::u16string_view v);
    FormatArg(const void* v)
        : FKind(kPointer), FInt(static_cast<int64_t>(reinterpret_cast<uintptr_t>(v))) {}
    FormatArg(bool) = delete; // a Boolean matches no placeholder: pass an integer or a text

    Kind GetKind() const noexcept { return FKind; }
    int64_t AsInt() const noexcept { return FInt; }
    long double AsFloat() const noexcept { return FFloat; }
    const std::string& AsString() const noexcept { return FString; }

private:
    Kind FKind;
    int64_t FInt = 0;
    long double FFloat = 0;
    std::string FString;
};

// Formats `fmt` with `args`; raises EConvertError when they do not match.
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

// Fixed regional settings of the system.
inline constexpr char DecimalSeparator = '.';
inline constexpr char ThousandSeparator = ',';

// Text of a floating-point value in fixed notation with `decimals` digits after the point,
// with thousands separators when `thousands` is set.
std::string FormatFixed(long double value, int decimals, bool thousands = false);

} // namespace qvl
