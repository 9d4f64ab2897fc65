/*
 * Converts numbers to text and back with "." as the separator whatever the process locale, because
 * to_chars and from_chars ignore it. Floating-point output is split into digits and a decimal
 * exponent and laid out anew, while currency output works on scaled integers. The parsers handle
 * blanks, signs, prefixes and grammar themselves and leave the digit conversion to from_chars. A
 * conversion that returns false leaves the caller's Result untouched.
 */
#include "platform/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qvl {

namespace {

constexpr int MaxSignificantDigits = 15;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Splits the scientific text of to_chars ("-1.2345e+06") into sign, digits and exponent.
void SplitScientific(const char* first, const char* last, bool& negative, std::string& digits,
                     int& exponent) {
    negative = false;
    digits.clear();
    const char* p = first;
    if (p < last && *p == '-') {
        negative = true;
        ++p;
    }
    for (; p < last && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    exponent = 0;
    if (p < last) {
        ++p;
        // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
        std::from_chars(*p == '+' ? p + 1 : p, last, exponent);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
}

// Lays out digits by exponent: 1234.5 has digits "12345" and exponent 3, so four digits go before
// the point. 1500 has "15" and exponent 3 and gets two zeros appended. 0.00012 has "12" and
// exponent -4, so three zeros follow "0.". 1.5e20 passes the limit and becomes "1.5E+20".
template <typename T> std::string GeneralText(T value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    // Catches negative zero as well, which therefore loses its sign.
    if (value == 0) return "0";
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    bool negative;
    std::string digits;
    int exponent;
    SplitScientific(buf, r.ptr, negative, digits, exponent);
    // The shortest form may need more than 15 digits: 0.1 + 0.2 gives 0.30000000000000004, which
    // the second pass rounds to 0.3. The precision counts digits after the point, hence the minus
    // one. Rounding can also raise the exponent, as when 999999999999999.9 becomes 1E+15, so the
    // text is split again.
    if (digits.size() > MaxSignificantDigits) {
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                          MaxSignificantDigits - 1);
        SplitScientific(buf, r.ptr, negative, digits, exponent);
    }
    std::string out;
    if (negative) out += '-';
    if (exponent < -4 || exponent >= MaxSignificantDigits) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += exponent < 0 ? '-' : '+';
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const size_t intDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += digits;
            out.append(intDigits - digits.size(), '0');
        } else {
            out.append(digits, 0, intDigits);
            out += '.';
            out.append(digits, intDigits);
        }
    }
    return out;
}

template <typename T> bool ParseInteger(std::string_view text, T& result) noexcept {
    using U = std::make_unsigned_t<T>;
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    bool hex = false;
    if (!text.empty() && text[0] == '$') {
        hex = true;
        text.remove_prefix(1);
    } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    U value = 0;
    // Parsing as unsigned makes from_chars refuse a second sign, as in "--5". Comparing the end
    // pointer rejects trailing characters, as in "12a".
    auto r = std::from_chars(text.data(), text.data() + text.size(), value, hex ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    // No range limit beyond the width applies here: for 32 bits "$FFFFFFFF" gives -1, and so does
    // "-$1".
    if (hex) {
        // The digits give the bit pattern of the type.
        U bits = negative ? static_cast<U>(U(0) - value) : value;
        result = static_cast<T>(bits);
        return true;
    }
    // The negative side reaches one further: for 32 bits the limit is 2147483648 with a minus and
    // 2147483647 without.
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                             : static_cast<U>(std::numeric_limits<T>::max());
    if (value > limit) return false;
    // Subtracting in the unsigned type avoids the signed overflow that negating the lowest value
    // would cause.
    result = negative ? static_cast<T>(U(0) - value) : static_cast<T>(value);
    return true;
}

template <typename T> bool ParseFloat(std::string_view text, T& result) noexcept {
    text = Trim(text);
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Validate the grammar ourselves: from_chars also takes "inf", "nan" and the like.
    // While scanning, note the decimal exponent of the first significant digit (the value lies
    // in [10^magnitude, 10^(magnitude+1))), which tells an underflow from an overflow.
    size_t i = 0, mantissaDigits = 0;
    bool significant = false;
    int64_t intDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        // Leading zeros do not count, so "0012.5" has two integer digits and magnitude 1.
        if (significant || body[i] != '0') {
            significant = true;
            ++intDigits;
        }
        ++i, ++mantissaDigits;
    }
    int64_t magnitude = intDigits - 1;
    if (i < body.size() && body[i] == '.') {
        ++i;
        int64_t position = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            --position;
            // Position counts down from the point: in "0.005" the 5 is at -3, which becomes the
            // magnitude.
            if (!significant && body[i] != '0') {
                significant = true;
                magnitude = position;
            }
            ++i, ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            negativeExponent = body[i++] == '-';
        size_t expDigits = 0;
        int64_t exponent = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            // The cap keeps a very long exponent from overflowing int64_t and is still far outside
            // the range of the type.
            exponent = std::min<int64_t>(exponent * 10 + (body[i] - '0'), int64_t(1) << 40);
            ++i, ++expDigits;
        }
        if (expDigits == 0) return false;
        magnitude += negativeExponent ? -exponent : exponent;
    }
    if (i != body.size()) return false;
    T value{};
    auto r =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports both directions with the same code. For a double, "1e400" has
        // magnitude 400 and fails, while "1e-400" has -400 and becomes zero.
        if (magnitude >= 0) return false;
        value = 0; // below the smallest value of the type: reads as zero
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return false;
    }
    result = negative ? -value : value;
    return true;
}

} // namespace

std::string FloatToStr(float Value) {
    return GeneralText(Value);
}
std::string FloatToStr(double Value) {
    return GeneralText(Value);
}
std::string FloatToStr(long double Value) {
    return GeneralText(Value);
}

bool TryCurrToStr(double Value, std::string& Result) {
    if (!std::isfinite(Value)) return false;
    const long double scaled = std::nearbyint(static_cast<long double>(Value) * 10000.0L);
    // Converting a value outside int64_t is undefined, so the bound of 2 to the 63rd is tested
    // before the cast.
    if (std::fabs(scaled) >= 9223372036854775808.0L) return false;
    int64_t units = static_cast<int64_t>(scaled);
    const bool negative = units < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    Result.clear();
    if (negative) Result += '-';
    Result += std::to_string(magnitude / 10000);
    uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        // Adding 10000 preserves leading zeros: for 1.05 the fraction is 500, 10500 loses its
        // first character to give "0500", and trimming leaves "05".
        std::string f = std::to_string(fraction + 10000).substr(1);
        while (f.back() == '0')
            f.pop_back();
        Result += '.';
        Result += f;
    }
    return true;
}

bool TryStrToInt(std::string_view Text, int32_t& Result) noexcept {
    return ParseInteger(Text, Result);
}
bool TryStrToInt64(std::string_view Text, int64_t& Result) noexcept {
    return ParseInteger(Text, Result);
}
bool TryStrToFloat(std::string_view Text, long double& Result) noexcept {
    return ParseFloat(Text, Result);
}
bool TryStrToFloat(std::string_view Text, double& Result) noexcept {
    return ParseFloat(Text, Result);
}

} // namespace qvl
