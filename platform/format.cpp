/*
 * Turns a format string and typed arguments into text in one left-to-right pass, doing its own
 * decimal rounding for floating-point values. Format copies literal text, reads a placeholder's
 * index, alignment, width and precision, then takes the value argument and checks its kind before
 * converting it. Finite floating-point values pass through FloatText: ToDecimal yields a digit
 * string with an exponent, RoundDigits shortens it, and FixedText or ExponentText lays it out. The
 * position in the format and the next-argument counter are shared by the lambdas in Format, so the
 * order of reading decides which argument each part gets.
 */
#include "platform/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exception.h"
#include "platform/text.h"

namespace qvl {

// Wide text is held as UTF-8, so "%s" treats it like any other string argument and counts its
// width and precision in bytes.
FormatArg::FormatArg(const std::u16string& v) : FKind(kString), FString(WideToUtf8(v)) {}
FormatArg::FormatArg(std::u16string_view v) : FKind(kString), FString(WideToUtf8(v)) {}

namespace {

// Largest width or precision accepted, so that a placeholder never asks for unbounded memory.
constexpr int64_t MaxFieldSize = 100000;

[[noreturn]] void Invalid(std::string_view fmt) {
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// Puts a separator wherever the count of integer digits still to come is a multiple of three:
// "-1234567.50" becomes "-1,234,567.50". Sign and fraction are copied unchanged.
std::string GroupThousands(const std::string& digits) {
    // digits: optional '-' then integer digits then optional fraction.
    size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    size_t point = digits.find('.');
    size_t intEnd = point == std::string::npos ? digits.size() : point;
    std::string out = digits.substr(0, start);
    size_t intLen = intEnd - start;
    for (size_t i = 0; i < intLen; ++i) {
        out += digits[start + i];
        size_t left = intLen - i - 1;
        if (left > 0 && left % 3 == 0) out += ThousandSeparator;
    }
    out += digits.substr(intEnd);
    return out;
}

// A finite value as at most 18 significant decimal digits, the precision of the host's float
// texts: |v| = D[0].D[1]D[2]... x 10^Exp.
struct DecimalDigits {
    std::string Digits; // "0" for zero
    int Exp = 0;
};

// The value must be finite, since the text of an infinity or NaN has no exponent to find;
// FloatText handles those first. The sign is dropped here and put back by FloatText. 1234.5 prints
// as 1.23450000000000000e+03 and gives the digits 12345 followed by 13 zeros, with Exp 3.
DecimalDigits ToDecimal(long double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17Le", std::fabs(v));
    DecimalDigits d;
    const char* e = std::strchr(buf, 'e');
    for (const char* p = buf; p != e; ++p)
        if (*p != '.') d.Digits += *p;
    d.Exp = std::atoi(e + 1);
    // Zero gets one fixed form, "0" with Exp 0, which RoundDigits tests for.
    if (d.Digits.find_first_not_of('0') == std::string::npos) {
        d.Digits = "0";
        d.Exp = 0;
    }
    return d;
}

// Keeps `keep` significant digits, rounding a half away from zero as the host does.
void RoundDigits(DecimalDigits& d, int keep) {
    if (keep >= static_cast<int>(d.Digits.size())) return;
    // A negative count means the first digit lies more than one place below the last one kept:
    // 0.06 with no decimals has Exp -2, so keep is -1 and the result is zero.
    if (keep < 0 || d.Digits == "0") {
        d.Digits = "0";
        d.Exp = 0;
        return;
    }
    // Only the first dropped digit decides. With keep 0 this is the leading digit, so 0.6 with no
    // decimals rounds up to 1.
    const bool up = d.Digits[static_cast<size_t>(keep)] >= '5';
    d.Digits.resize(static_cast<size_t>(keep));
    if (up) {
        int i = keep - 1;
        // Carries through trailing nines. 9.996 kept to three digits starts as "999", turns into
        // "000", then gets a leading 1 and a higher exponent: "1000" with Exp 1, which is 10.00.
        // The string is then one digit longer than keep, so callers must not rely on its length.
        for (; i >= 0 && d.Digits[static_cast<size_t>(i)] == '9'; --i)
            d.Digits[static_cast<size_t>(i)] = '0';
        if (i >= 0)
            ++d.Digits[static_cast<size_t>(i)];
        else
            d.Digits.insert(d.Digits.begin(), '1');
        if (i < 0) ++d.Exp;
    }
    if (d.Digits.empty() || d.Digits.find_first_not_of('0') == std::string::npos) {
        d.Digits = "0";
        d.Exp = 0;
    }
}

// The digit standing for 10^power, '0' outside the digits held.
char DigitAt(const DecimalDigits& d, int power) {
    // Index 0 stands for 10^Exp, so with Exp 3 the units digit is at index 3. Positions before or
    // after the string read as zero, which lets FixedText pad both sides without special cases.
    const int i = d.Exp - power;
    return i >= 0 && i < static_cast<int>(d.Digits.size()) ? d.Digits[static_cast<size_t>(i)] : '0';
}

std::string FixedText(const DecimalDigits& d, int decimals) {
    std::string s;
    // Starting no lower than the units place gives values below one their leading zero, as in
    // 0.05.
    for (int power = d.Exp > 0 ? d.Exp : 0; power >= 0; --power)
        s += DigitAt(d, power);
    if (decimals > 0) {
        s += DecimalSeparator;
        for (int power = -1; power >= -decimals; --power)
            s += DigitAt(d, power);
    }
    return s;
}

std::string ExponentText(int exp, bool forceSign, size_t minDigits) {
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), '0');
    return std::string("E") + (exp < 0 ? "-" : (forceSign ? "+" : "")) + digits;
}

// Expects one of the types e, f, g, n or m in lower case; a negative prec selects the type's
// default. NaN and infinities return before any digit work and are never grouped.
std::string FloatText(long double v, char type, int prec) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    const std::string sign = std::signbit(v) ? "-" : "";
    DecimalDigits d = ToDecimal(v);
    switch (type) {
    case 'e': {
        // Scientific: `prec` significant digits, a signed exponent of at least three digits.
        if (prec < 0 || prec > 18) prec = 15;
        if (prec < 1) prec = 1;
        RoundDigits(d, prec);
        std::string mant(1, d.Digits[0]);
        if (prec > 1) {
            mant += DecimalSeparator;
            for (int i = 1; i < prec; ++i)
                mant +=
                    i < static_cast<int>(d.Digits.size()) ? d.Digits[static_cast<size_t>(i)] : '0';
        }
        return sign + mant + ExponentText(d.Exp, true, 3);
    }
    case 'g': {
        // General: the shortest text of `prec` significant digits, fixed while the exponent is
        // -4 .. prec - 1, otherwise scientific with a signed exponent without leading zeros.
        if (prec < 0 || prec > 18) prec = 15;
        // At least one significant digit is needed, because the mantissa is built from the first
        // one.
        if (prec == 0) prec = 1;
        RoundDigits(d, prec);
        // Trailing zeros go before the layout is chosen, but a lone "0" stays so that zero still
        // has a digit.
        const size_t last = d.Digits.find_last_not_of('0');
        d.Digits.resize(last == std::string::npos ? 1 : last + 1);
        const int n = static_cast<int>(d.Digits.size());
        // The decimals needed are the digits left after the integer part. 1234.5 has n 5 and Exp
        // 3, hence one decimal; 100 is held as "1" with Exp 2, hence none, and DigitAt supplies
        // its zeros. 0.00001 has Exp -5 and becomes "1E-5".
        if (d.Exp >= -4 && d.Exp < prec)
            return sign + FixedText(d, n - 1 - d.Exp > 0 ? n - 1 - d.Exp : 0);
        std::string mant(1, d.Digits[0]);
        if (n > 1) mant += DecimalSeparator + d.Digits.substr(1);
        return sign + mant + ExponentText(d.Exp, true, 1);
    }
    case 'f':
    case 'n':
    case 'm': {
        // Fixed: `prec` decimals (default 2, at most 18).
        if (prec < 0) prec = 2;
        if (prec > 18) prec = 18;
        // Exp + 1 is the number of integer digits, so this keeps those plus prec decimals. For
        // 1234.5678 with prec 2 it keeps six digits and gives 1234.57. Rounding must come before
        // FixedText, which only cuts.
        RoundDigits(d, d.Exp + 1 + prec);
        const std::string s = sign + FixedText(d, prec);
        return type == 'f' ? s : GroupThousands(s);
    }
    }
    return {};
}

} // namespace

// A negative count of decimals gives two, and a count above 18 gives 18, through the limits in
// FloatText.
std::string FormatFixed(long double value, int decimals, bool thousands) {
    return FloatText(value, thousands ? 'n' : 'f', decimals);
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    std::vector<const FormatArg*> list;
    list.reserve(args.size());
    for (const auto& a : args)
        list.push_back(&a);
    size_t nextArg = 0;
    std::string out;
    size_t i = 0;
    // Each use consumes an argument, whether it is for a value, a "*" width or precision, or a
    // "*:" index.
    auto takeArg = [&]() -> const FormatArg& {
        if (nextArg >= list.size()) Invalid(fmt);
        return *list[nextArg++];
    };
    // Reads a number or a "*" at the current position; returns false with nothing consumed when
    // there is neither. A "*" must be a 32-bit integer and may be negative, which then acts as no
    // width or as the default precision.
    auto readNumber = [&](int& value) -> bool {
        if (i < fmt.size() && fmt[i] == '*') {
            const FormatArg& a = takeArg();
            if (a.GetKind() != FormatArg::kInt32) Invalid(fmt);
            if (a.AsInt() > MaxFieldSize) Invalid(fmt);
            value = static_cast<int>(a.AsInt());
            ++i;
            return true;
        }
        if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return false;
        value = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            value = value * 10 + (fmt[i] - '0');
            // Checked after each digit, so value stays small enough for the multiplication by ten
            // not to overflow an int.
            if (value > MaxFieldSize) Invalid(fmt);
            ++i;
        }
        return true;
    };
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) Invalid(fmt);
        if (fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool leftAlign = false;
        int width = -1, prec = -1;
        int number = 0;
        // An index "n:" or "*:" comes first when present.
        size_t save = i;
        // A "*" is read as an index only when ":" follows, because reading it consumes an argument
        // and restoring i would not give that back. Plain digits can be tried freely: in "%5d" the
        // 5 has no ":" after it, so i goes back and the 5 is read again as the width.
        const bool starIndex = i + 1 < fmt.size() && fmt[i] == '*' && fmt[i + 1] == ':';
        if ((starIndex || (i < fmt.size() && fmt[i] != '*')) && readNumber(number) &&
            i < fmt.size() && fmt[i] == ':') {
            if (number < 0 || static_cast<size_t>(number) >= list.size() + 1) Invalid(fmt);
            // An index moves the counter for good: after "%0:s" a plain "%s" takes argument 1.
            nextArg = static_cast<size_t>(number);
            ++i;
        } else {
            i = save;
        }
        if (i < fmt.size() && fmt[i] == '-') {
            leftAlign = true;
            ++i;
        }
        readNumber(width);
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A "." with no number after it means precision 0, unlike an absent one, which stays
            // -1.
            if (!readNumber(prec)) prec = 0;
        }
        if (i >= fmt.size()) Invalid(fmt);
        // Folds letters to lower case, so "%D" and "%d" are the same; hexadecimal digits come out
        // in upper case either way.
        char type = static_cast<char>(fmt[i] | 0x20);
        ++i;
        // The value is taken after width and precision, so "%*.*f" uses three arguments in the
        // order width, precision, value.
        const FormatArg& a = takeArg();
        std::string text;
        switch (type) {
        case 'd':
        case 'u': {
            if (a.GetKind() != FormatArg::kInt32 && a.GetKind() != FormatArg::kInt64) Invalid(fmt);
            int64_t v = a.AsInt();
            bool negative = false;
            uint64_t mag;
            // The argument's own size decides how a negative number wraps: -1 gives 4294967295
            // from 32 bits and 18446744073709551615 from 64.
            if (type == 'u' && v < 0 && a.GetKind() == FormatArg::kInt32)
                mag = static_cast<uint32_t>(v);
            else if (type == 'u' && v < 0)
                mag = static_cast<uint64_t>(v);
            else {
                negative = v < 0;
                // Negating in unsigned arithmetic also works for the lowest int64_t, whose
                // magnitude has no signed form.
                mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            }
            std::string digits = std::to_string(mag);
            // Precision is a minimum digit count that leaves out the sign: -5 with precision 3
            // gives "-005".
            if (prec > 0 && digits.size() < static_cast<size_t>(prec))
                digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
            text = (negative ? "-" : "") + digits;
            break;
        }
        case 'x': {
            if (a.GetKind() != FormatArg::kInt32 && a.GetKind() != FormatArg::kInt64) Invalid(fmt);
            // Narrowing first keeps a negative 32-bit value at eight digits, so -1 is FFFFFFFF.
            uint64_t v = a.GetKind() == FormatArg::kInt32 ? static_cast<uint32_t>(a.AsInt())
                                                          : static_cast<uint64_t>(a.AsInt());
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
            text = buf;
            if (prec > 0 && text.size() < static_cast<size_t>(prec))
                text.insert(0, static_cast<size_t>(prec) - text.size(), '0');
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm':
            if (a.GetKind() != FormatArg::kFloat) Invalid(fmt);
            text = FloatText(a.AsFloat(), type, prec);
            break;
        case 's':
            if (a.GetKind() != FormatArg::kString) Invalid(fmt);
            text = a.AsString();
            if (prec >= 0 && text.size() > static_cast<size_t>(prec))
                text.resize(static_cast<size_t>(prec));
            break;
        case 'p': {
            if (a.GetKind() != FormatArg::kPointer) Invalid(fmt);
            char buf[32];
            // Pointers are zero-filled to 16 digits, and precision has no effect on them.
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(a.AsInt()));
            text = buf;
            break;
        }
        default:
            Invalid(fmt);
        }
        // Width is a minimum and never cuts; padding is done with spaces, after any zeros that
        // precision added.
        if (width > 0 && text.size() < static_cast<size_t>(width)) {
            std::string pad(static_cast<size_t>(width) - text.size(), ' ');
            text = leftAlign ? text + pad : pad + text;
        }
        out += text;
    }
    return out;
}

} // namespace qvl
