#include "platform/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/exception.h"
#include "platform/text.h"

namespace qvl {

FormatArg::FormatArg(const std::u16string& v) : FKind(kString), FString(WideToUtf8(v)) {}
FormatArg::FormatArg(std::u16string_view v) : FKind(kString), FString(WideToUtf8(v)) {}

namespace {

[[noreturn]] void Invalid(std::string_view fmt) {
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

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
        if (left > 0 && left % 3 == 0)
            out += ThousandSeparator;
    }
    out += digits.substr(intEnd);
    return out;
}

std::string FloatText(long double v, char type, int prec) {
    if (std::isnan(v))
        return "NAN";
    if (std::isinf(v))
        return v > 0 ? "INF" : "-INF";
    char buf[512];
    switch (type) {
    case 'e': {
        if (prec < 0 || prec > 18)
            prec = 15;
        int p = prec < 1 ? 0 : prec - 1;
        std::snprintf(buf, sizeof buf, "%.*LE", p, v);
        // Host form: at least three exponent digits, sign always shown.
        std::string s = buf;
        size_t e = s.find('E');
        std::string mant = s.substr(0, e);
        char sign = s[e + 1];
        std::string exp = s.substr(e + 2);
        while (exp.size() < 3)
            exp = "0" + exp;
        return mant + "E" + sign + exp;
    }
    case 'g': {
        if (prec < 0 || prec > 18)
            prec = 15;
        if (prec == 0)
            prec = 1;
        std::snprintf(buf, sizeof buf, "%.*LG", prec, v);
        std::string s = buf;
        size_t e = s.find('E');
        if (e == std::string::npos)
            return s;
        std::string mant = s.substr(0, e);
        char sign = s[e + 1];
        std::string exp = s.substr(e + 2);
        while (exp.size() > 1 && exp[0] == '0')
            exp.erase(0, 1);
        return mant + "E" + (sign == '-' ? "-" : "+") + exp;
    }
    case 'f':
    case 'n':
    case 'm': {
        if (prec < 0)
            prec = 2;
        if (prec > 18)
            prec = 18;
        std::snprintf(buf, sizeof buf, "%.*Lf", prec, v);
        std::string s = buf;
        return type == 'f' ? s : GroupThousands(s);
    }
    }
    return {};
}

} // namespace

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
    auto takeArg = [&]() -> const FormatArg& {
        if (nextArg >= list.size())
            Invalid(fmt);
        return *list[nextArg++];
    };
    auto readNumber = [&](int& value) -> bool {
        if (i < fmt.size() && fmt[i] == '*') {
            const FormatArg& a = takeArg();
            if (a.GetKind() != FormatArg::kInt32)
                Invalid(fmt);
            value = static_cast<int>(a.AsInt());
            ++i;
            return true;
        }
        if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9')
            return false;
        value = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            value = value * 10 + (fmt[i] - '0');
            if (value > 100000)
                Invalid(fmt);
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
        if (i >= fmt.size())
            Invalid(fmt);
        if (fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool leftAlign = false;
        int width = -1, prec = -1;
        int number = 0;
        // An index "n:" comes first when present.
        size_t save = i;
        if (i < fmt.size() && fmt[i] != '*' && readNumber(number) && i < fmt.size() && fmt[i] == ':') {
            if (number < 0 || static_cast<size_t>(number) >= list.size() + 1)
                Invalid(fmt);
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
            if (!readNumber(prec))
                prec = 0;
        }
        if (i >= fmt.size())
            Invalid(fmt);
        char type = static_cast<char>(fmt[i] | 0x20);
        ++i;
        const FormatArg& a = takeArg();
        std::string text;
        switch (type) {
        case 'd':
        case 'u': {
            if (a.GetKind() != FormatArg::kInt32 && a.GetKind() != FormatArg::kInt64)
                Invalid(fmt);
            int64_t v = a.AsInt();
            bool negative = false;
            uint64_t mag;
            if (type == 'u' && v < 0 && a.GetKind() == FormatArg::kInt32)
                mag = static_cast<uint32_t>(v);
            else if (type == 'u' && v < 0)
                mag = static_cast<uint64_t>(v);
            else {
                negative = v < 0;
                mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            }
            std::string digits = std::to_string(mag);
            while (prec > 0 && digits.size() < static_cast<size_t>(prec))
                digits = "0" + digits;
            text = (negative ? "-" : "") + digits;
            break;
        }
        case 'x': {
            if (a.GetKind() != FormatArg::kInt32 && a.GetKind() != FormatArg::kInt64)
                Invalid(fmt);
            uint64_t v = a.GetKind() == FormatArg::kInt32 ? static_cast<uint32_t>(a.AsInt())
                                                          : static_cast<uint64_t>(a.AsInt());
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
            text = buf;
            while (prec > 0 && text.size() < static_cast<size_t>(prec))
                text = "0" + text;
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm':
            if (a.GetKind() != FormatArg::kFloat)
                Invalid(fmt);
            text = FloatText(a.AsFloat(), type, prec);
            break;
        case 's':
            if (a.GetKind() != FormatArg::kString)
                Invalid(fmt);
            text = a.AsString();
            if (prec >= 0 && text.size() > static_cast<size_t>(prec))
                text.resize(static_cast<size_t>(prec));
            break;
        case 'p': {
            if (a.GetKind() != FormatArg::kPointer)
                Invalid(fmt);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(a.AsInt()));
            text = buf;
            break;
        }
        default:
            Invalid(fmt);
        }
        if (width > 0 && text.size() < static_cast<size_t>(width)) {
            std::string pad(static_cast<size_t>(width) - text.size(), ' ');
            text = leftAlign ? text + pad : pad + text;
        }
        out += text;
    }
    return out;
}

} // namespace qvl
