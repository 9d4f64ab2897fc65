/*
 * Turns the framework's error messages into thrown EDatabaseError exceptions and converts between
 * TSQLTimeStamp and the floating-point date-time. DatabaseErrorFmt formats its text and hands it
 * to DatabaseError, which throws, so neither returns to its caller. The two conversions do not use
 * these error functions: input they refuse raises EConvertError instead.
 */
#include "dataset/framework/db_common.h"

#include <cmath>

#include "platform/component.h"
#include "platform/datetime.h"

namespace qvl {

void DatabaseError(std::string_view Message, const TComponent* Component) {
    std::string text(Message);
    if (Component != nullptr && !Component->Name().empty())
        text = WideToUtf8(Component->Name()) + ": " + text;
    throw EDatabaseError(text);
}

void DatabaseErrorFmt(std::string_view Message, std::initializer_list<FormatArg> Args,
                      const TComponent* Component) {
    DatabaseError(Format(Message, Args), Component);
}

double SQLTimeStampToDateTime(const TSQLTimeStamp& Value) {
    TDateTime date = 0, time = 0;
    if (!TryEncodeDate(Value.Year, Value.Month, Value.Day, date) ||
        !TryEncodeTime(Value.Hour, Value.Minute, Value.Second,
                       static_cast<int>(Value.Fractions % 1000), time))
        throw EConvertError("Invalid SQL time stamp");
    return CombineDateTime(date, time);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(double Value) {
    // Infinity and NaN have no calendar date, so they are refused before DecodeDate and DecodeTime
    // see them.
    if (!std::isfinite(Value)) throw EConvertError("Invalid date-time value");
    int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
    DecodeDate(Value, y, m, d);
    DecodeTime(Value, h, n, s, ms);
    TSQLTimeStamp out{};
    out.Year = static_cast<int16_t>(y);
    out.Month = static_cast<uint16_t>(m);
    out.Day = static_cast<uint16_t>(d);
    out.Hour = static_cast<uint16_t>(h);
    out.Minute = static_cast<uint16_t>(n);
    out.Second = static_cast<uint16_t>(s);
    out.Fractions = static_cast<uint32_t>(ms);
    return out;
}

} // namespace qvl
