// Text forms of numbers under the fixed regional settings (decimal separator ".").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl {

// General form of a floating-point value: the shortest text that reads back as the same value
// of its own type, cut to at most 15 significant digits; fixed notation for decimal exponents
// -4 to 14, otherwise "d.dddE+x" / "d.dddE-x". Not-a-number and infinities give "NAN", "INF",
// "-INF".
std::string FloatToStr(float Value);
std::string FloatToStr(double Value);
std::string FloatToStr(long double Value);

// A currency amount: the value rounded to whole ten-thousandths (halves to even), written with
// at most four decimals and no trailing zeros. Returns false when the amount does not fit.
bool TryCurrToStr(double Value, std::string& Result);

// Integer parsing: blanks around the text, an optional sign, then decimal digits, or hexadecimal
// digits after "$" or "0x" (taken as the two's-complement bit pattern of the width). False for
// anything else or a value outside the type.
bool TryStrToInt(std::string_view Text, int32_t& Result) noexcept;
bool TryStrToInt64(std::string_view Text, int64_t& Result) noexcept;

// Floating-point parsing with "." as the decimal separator: blanks around the text, an optional
// sign, digits with an optional fraction (".5" and "5." are accepted), an optional exponent.
// False for anything else or a value outside the type's range.
bool TryStrToFloat(std::string_view Text, long double& Result) noexcept;
bool TryStrToFloat(std::string_view Text, double& Result) noexcept;

} // namespace qvl
