/*
 * Works out the common type of two operands and converts single values from one field type to
 * another. Promotion is a lookup in a table built at compile time from a list of ordered rules. A
 * conversion enters through ConvertDataInto, where Convert picks a routine by source type; that
 * routine decodes or checks the value and hands it to one of the New... writers, which all end in
 * NewBlock. TResult travels along with the caller's buffer and brings back the size. Inside,
 * failures are two private exception types, and ConvertDataInto turns them into the native codes
 * 30052 and 30051.
 */
#include "core/type_conversion.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/datetime.h"
#include "platform/endian.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// Promotion

namespace {

// Types that promote with nothing, not even with themselves. bftBlob is dead here, yet Convert
// accepts it, so the two lists must not be merged. Each type declared from bftBFile onwards is
// dead as well.
constexpr bool IsDead(TQVLBaseFieldType t) {
    return t == bftUnknown || t == bftBlob || t == bftBytes || t == bftVarBytes || t >= bftBFile;
}
// This and the other range tests below rely on the declaration order of TQVLBaseFieldType. A type
// inserted between the two bounds silently joins the group.
constexpr bool IsText(TQVLBaseFieldType t) {
    return t >= bftChar && t <= bftWideVarchar;
}
constexpr bool IsWideText(TQVLBaseFieldType t) {
    return t == bftWideChar || t == bftWideVarchar;
}
constexpr bool IsSigned(TQVLBaseFieldType t) {
    return t >= bftSignedInt8 && t <= bftSignedInt64;
}
constexpr bool IsUnsigned(TQVLBaseFieldType t) {
    return t >= bftUnsignedInt8 && t <= bftUnsignedInt32;
}
constexpr bool IsInteger(TQVLBaseFieldType t) {
    return IsSigned(t) || IsUnsigned(t);
}
constexpr bool IsFloat(TQVLBaseFieldType t) {
    return t >= bftSingle && t <= bftExtended;
}
constexpr bool IsNumber(TQVLBaseFieldType t) {
    return IsInteger(t) || IsFloat(t);
}
constexpr bool IsDateKind(TQVLBaseFieldType t) {
    return t >= bftDate && t <= bftDateTime;
}
constexpr bool IsClob(TQVLBaseFieldType t) {
    return t == bftClob || t == bftWideClob;
}

// Rows: left, columns: right, both in the order SInt8 SInt16 SInt32 SInt64 UInt8 UInt16 UInt32.
constexpr TQVLBaseFieldType IntegerPromotion[7][7] = {
    {bftSignedInt8, bftSignedInt16, bftSignedInt32, bftSignedInt64, bftSignedInt16,
     bftUnsignedInt16, bftUnsignedInt32},
    {bftSignedInt16, bftSignedInt16, bftSignedInt32, bftSignedInt64, bftSignedInt16,
     bftUnsignedInt16, bftUnsignedInt32},
    {bftSignedInt32, bftSignedInt32, bftSignedInt32, bftSignedInt64, bftSignedInt32, bftSignedInt32,
     bftSignedInt64},
    {bftSignedInt64, bftSignedInt64, bftSignedInt64, bftSignedInt64, bftSignedInt64, bftSignedInt64,
     bftSignedInt64},
    {bftSignedInt16, bftSignedInt16, bftSignedInt32, bftSignedInt64, bftUnsignedInt8,
     bftUnsignedInt16, bftUnsignedInt32},
    {bftSignedInt32, bftSignedInt32, bftSignedInt32, bftSignedInt64, bftUnsignedInt16,
     bftUnsignedInt16, bftUnsignedInt32},
    {bftSignedInt64, bftSignedInt64, bftSignedInt64, bftSignedInt64, bftUnsignedInt32,
     bftUnsignedInt32, bftUnsignedInt32},
};

// Gives the row or column in IntegerPromotion: signed types take 0 to 3, unsigned ones 4 to 6, so
// bftUnsignedInt16 gives 4 + 1 = 5. The argument must be an integer type, as other types would
// index outside the table.
constexpr int IntegerIndex(TQVLBaseFieldType t) {
    return IsSigned(t) ? t - bftSignedInt8 : 4 + (t - bftUnsignedInt8);
}

// The first rule that matches wins, so later rules assume that earlier ones have failed. The
// operands are not interchangeable: bftSignedInt8 with bftUnsignedInt16 gives bftUnsignedInt16,
// while the reverse order gives bftSignedInt32.
constexpr TQVLBaseFieldType PromoteByRules(TQVLBaseFieldType l, TQVLBaseFieldType r) {
    if (IsDead(l) || IsDead(r)) return bftUnknown;
    // Stands after the dead test, so two equal dead types still give bftUnknown.
    if (l == r) return l;
    if (IsText(l) && IsText(r)) {
        // One wide operand makes the result wide, but only a wide varchar makes it a varchar:
        // bftVarchar with bftWideChar gives bftWideChar.
        if (IsWideText(l) || IsWideText(r))
            return l == bftWideVarchar || r == bftWideVarchar ? bftWideVarchar : bftWideChar;
        return l == bftVarchar || r == bftVarchar ? bftVarchar : bftChar;
    }
    auto isScalar = [](TQVLBaseFieldType t) {
        return IsNumber(t) || t == bftLogical || t == bftCurrency;
    };
    // Text absorbs numbers, Booleans and currency, but gives way to the date kinds in the two
    // rules that follow.
    if (IsText(l) && isScalar(r)) return l;
    if (IsText(r) && isScalar(l)) return r;
    if (IsText(l) && IsDateKind(r)) return r;
    if (IsText(r) && IsDateKind(l)) return l;
    if (IsDateKind(l) && IsDateKind(r)) {
        if (l == bftDateTime) return r;
        if (r == bftDateTime) return l;
        return bftDateTime;
    }
    if (IsDateKind(l) && IsNumber(r)) return l;
    if (IsDateKind(r) && IsNumber(l)) return r;
    // A date kind with a CLOB passes through here and gets its bftUnknown from the CLOB rule
    // further down.
    if (IsDateKind(l) || IsDateKind(r))
        if (l == bftLogical || l == bftCurrency || r == bftLogical || r == bftCurrency)
            return bftUnknown;
    // Text with a CLOB gives a text type, not a CLOB. With the text on the left the result is a
    // plain char type of the CLOB's width; with the CLOB on the left it is the text's own type,
    // widened if the CLOB is wide, so bftWideClob with bftVarchar gives bftWideVarchar.
    if (IsText(l) && IsClob(r)) return r == bftClob ? bftChar : bftWideChar;
    if (IsClob(l) && IsText(r)) {
        if (l == bftClob) return r;
        return r == bftChar ? bftWideChar : r == bftVarchar ? bftWideVarchar : r;
    }
    // Equal types have already returned, so one of the two is wide here and the result must be
    // wide too.
    if (IsClob(l) && IsClob(r)) return bftWideClob;
    if (IsClob(l) || IsClob(r)) return bftUnknown;
    if (IsInteger(l) && IsInteger(r)) return IntegerPromotion[IntegerIndex(l)][IntegerIndex(r)];
    // Takes the type declared later, so the float types must stay declared in order of rising
    // precision.
    if (IsFloat(l) && IsFloat(r)) return l > r ? l : r;
    if (IsFloat(l) && IsInteger(r)) return l;
    if (IsFloat(r) && IsInteger(l)) return r;
    if (IsNumber(l) && r == bftLogical) return l;
    if (IsNumber(r) && l == bftLogical) return r;
    if (IsNumber(l) && r == bftCurrency) return bftCurrency;
    if (l == bftCurrency && IsNumber(r)) return r;
    return bftUnknown; // bftLogical with bftCurrency
}

// The constructor runs PromoteByRules for each pair at compile time, so a promotion at run time
// costs a single array read. A change to the rules needs no change here.
struct PromotionTable {
    TQVLBaseFieldType Cells[BaseFieldTypeCount][BaseFieldTypeCount];
    constexpr PromotionTable() : Cells() {
        for (int l = 0; l < BaseFieldTypeCount; ++l)
            for (int r = 0; r < BaseFieldTypeCount; ++r)
                Cells[l][r] = PromoteByRules(static_cast<TQVLBaseFieldType>(l),
                                             static_cast<TQVLBaseFieldType>(r));
    }
};

constexpr PromotionTable Promotion;

} // namespace

// The range test must come before the lookup: a type value outside the table gives bftUnknown
// instead of a read past its end.
TQVLBaseFieldType PromoteBaseFieldTypes(TQVLBaseFieldType Left, TQVLBaseFieldType Right) noexcept {
    if (Left >= BaseFieldTypeCount || Right >= BaseFieldTypeCount) return bftUnknown;
    return Promotion.Cells[Left][Right];
}

// Promotes through the base types, then returns an operand's own advanced type where its base type
// won. This keeps distinctions that the base type loses, such as auto-increment kinds, and Left is
// preferred when both operands share the winning base type. Only a type that neither operand has
// is mapped back from the base type.
TQVLAdvancedFieldType PromoteAdvancedFieldTypes(TQVLAdvancedFieldType Left,
                                                TQVLAdvancedFieldType Right) noexcept {
    const TQVLBaseFieldType l = AdvancedFieldTypeToBaseFieldType(Left);
    const TQVLBaseFieldType r = AdvancedFieldTypeToBaseFieldType(Right);
    const TQVLBaseFieldType p = PromoteBaseFieldTypes(l, r);
    if (p == l) return Left;
    if (p == r) return Right;
    return BaseFieldTypeToAdvancedFieldType(p);
}

// False has two meanings: the widths differ, or at least one operand is neither a string nor a
// CLOB.
bool IsSameWidthTextTypes(TQVLBaseFieldType A, TQVLBaseFieldType B) noexcept {
    if (!IsStringOrClobBaseType(A) || !IsStringOrClobBaseType(B)) return false;
    return IsWideBaseType(A) == IsWideBaseType(B);
}

// ---------------------------------------------------------------------------------------------
// Conversion

namespace {

// Raised inside a conversion for a pair without conversion or an empty result (30052); any other
// exception inside becomes 30051.
struct NoConversion {};
// Has no handler of its own. The catch-all in ConvertDataInto picks it up together with exceptions
// from allocation or from the text routines.
struct ConversionFailed {};

// For pairs that do have a conversion when the value at hand is malformed, missing or out of
// range. Being noreturn, it lets value-returning functions end in it without a return statement.
[[noreturn]] void Fail() {
    throw ConversionFailed{};
}

// Where a result goes: into the caller's buffer when it fits, else into a new block.
struct TResult {
    // Written by NewBlock alone, in bytes, and includes the terminator of a text result.
    int32_t Size;
    void* Direct;
    // 0 when the caller gave no buffer. Each result takes at least one byte, so 0 forces a new
    // block.
    int32_t DirectCapacity;
};
// For pairs without a conversion, and for an empty text on its way into a text type.
[[noreturn]] void NoWay() {
    throw NoConversion{};
}

// Copies count bytes and fills the rest up to size with zeros, which is how texts get their
// terminator: "abc" as bftVarchar has count 3 and size 4, as bftWideVarchar 6 and 8. The count
// must not exceed size. Nothing after the allocation can throw, so a failed conversion leaves no
// block behind.
void* NewBlock(const void* bytes, int64_t count, int64_t size, TResult& Size) {
    void* block = size <= Size.DirectCapacity ? Size.Direct : SharedMemoryManager().GetMem(size);
    std::memcpy(block, bytes, static_cast<size_t>(count));
    std::memset(static_cast<char*>(block) + count, 0, static_cast<size_t>(size - count));
    Size.Size = static_cast<int32_t>(size);
    return block;
}

// The result is exactly sizeof(T) bytes, so the type of the argument must match the target's
// layout: float for bftSingle, uint16_t for a Boolean, a 32-bit integer for a date or time.
template <typename T> void* NewValue(T value, TResult& Size) {
    return NewBlock(&value, sizeof(T), sizeof(T), Size);
}

// Goes through StoreExtended because the size of long double differs between platforms, while the
// stored form has ExtendedSize bytes.
void* NewExtended(long double value, TResult& Size) {
    uint8_t bytes[ExtendedSize];
    StoreExtended(bytes, value);
    return NewBlock(bytes, ExtendedSize, ExtendedSize, Size);
}

// Sizes are reported as int32_t, so text plus terminator must fit one. With 2-byte units,
// 1073741822 units need 2147483646 bytes and pass; one more needs 2147483648 and fails.
void CheckTextSize(size_t units, size_t unitSize) {
    if ((units + 1) * unitSize > static_cast<size_t>(std::numeric_limits<int32_t>::max())) Fail();
}

// Text result in the target's layout; text targets refuse an empty text, CLOB and BLOB targets
// keep the terminator as part of the data.
void* NewText(std::string_view ansi, TQVLBaseFieldType target, TResult& Size) {
    switch (target) {
    case bftChar:
    case bftVarchar:
        if (ansi.empty()) NoWay();
        [[fallthrough]];
    // An empty text reaches this point only for bftClob and bftBlob, and gives a single zero byte
    // with a size of 1.
    case bftClob:
    case bftBlob:
        CheckTextSize(ansi.size(), 1);
        return NewBlock(ansi.data(), static_cast<int64_t>(ansi.size()),
                        static_cast<int64_t>(ansi.size()) + 1, Size);
    case bftWideChar:
    case bftWideVarchar:
        if (ansi.empty()) NoWay();
        [[fallthrough]];
    case bftWideClob: {
        CheckTextSize(ansi.size(), 2);
        const std::u16string wide = AnsiToWide(ansi);
        return NewBlock(wide.data(), 2 * static_cast<int64_t>(wide.size()),
                        2 * static_cast<int64_t>(wide.size()) + 2, Size);
    }
    default:
        NoWay();
    }
}

void* NewText(std::u16string_view wide, TQVLBaseFieldType target, TResult& Size) {
    switch (target) {
    case bftWideChar:
    case bftWideVarchar:
        if (wide.empty()) NoWay();
        [[fallthrough]];
    case bftWideClob:
    // A BLOB receives the UTF-16 bytes as they are, without narrowing, so its content depends on
    // the width of the source text.
    case bftBlob:
        CheckTextSize(wide.size(), 2);
        return NewBlock(wide.data(), 2 * static_cast<int64_t>(wide.size()),
                        2 * static_cast<int64_t>(wide.size()) + 2, Size);
    default:
        // The narrowed temporary lives until the call has returned, which is long enough because
        // NewBlock copies the characters.
        return NewText(WideToAnsi(wide), target, Size);
    }
}

// Writes the low-order bytes of a two's-complement value into an integer target.
void* NewInteger(int64_t value, TQVLBaseFieldType target, TResult& Size) {
    uint8_t bytes[8];
    StoreLE<int64_t>(bytes, value);
    const int32_t n = FixedDataSize(target);
    return NewBlock(bytes, n, n, Size);
}

// A value that must fit the integer target.
void* NewFittedInteger(int64_t value, TQVLBaseFieldType target, TResult& Size) {
    if (!FitsIntegerBaseType(target, value)) Fail();
    return NewInteger(value, target, Size);
}

// A truncated floating-point value that must fit the integer target.
void* NewTruncatedInteger(long double value, TQVLBaseFieldType target, TResult& Size) {
    // NaN compares false with both limits and would slip through the range test below into an
    // undefined cast.
    if (std::isnan(value)) Fail();
    // Truncating before the range test lets 255.9 become 255 in bftUnsignedInt8, and -0.5 become 0
    // there.
    const long double t = std::trunc(value);
    const TIntegerRange r = IntegerBaseTypeRange(target);
    if (t < static_cast<long double>(r.Min) || t > static_cast<long double>(r.Max)) Fail();
    return NewInteger(static_cast<int64_t>(t), target, Size);
}

// A floating-point value stored as a float type or currency; a finite value that the target
// cannot hold fails.
void* NewFloat(long double value, TQVLBaseFieldType target, TResult& Size) {
    switch (target) {
    case bftSingle: {
        const float f = static_cast<float>(value);
        // 1e300 turns into infinity as a float and fails here, while a source that is already
        // infinite or NaN is stored unchanged.
        if (std::isinf(f) && std::isfinite(value)) Fail();
        return NewValue(f, Size);
    }
    case bftDouble:
    // Currency is held as a double and is not rounded on this path; the text and date-time sources
    // call RoundCurrency for that.
    case bftCurrency: {
        const double d = static_cast<double>(value);
        if (std::isinf(d) && std::isfinite(value)) Fail();
        return NewValue(d, Size);
    }
    default:
        return NewExtended(value, Size);
    }
}

// Rounds to four decimals by way of a whole number of ten-thousandths: 1.23456 becomes 12345.6,
// then 12346, then 1.2346. That whole number must stay below 2 to the 63rd in size, which limits
// amounts to about 922 trillion.
double RoundCurrency(long double value) {
    const long double scaled = std::nearbyint(value * 10000.0L);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9223372036854775808.0L) Fail();
    return static_cast<double>(scaled / 10000.0L);
}

// The day number comes first and the milliseconds follow at offset 4, the same layout Convert
// reads from a bftDateTime source.
void* NewDateTime(int32_t date, int32_t time, TResult& Size) {
    uint8_t bytes[8];
    StoreLE<int32_t>(bytes, date);
    StoreLE<int32_t>(bytes + 4, time);
    return NewBlock(bytes, 8, 8, Size);
}

// True is written as 0xFFFF, but on reading Convert takes any non-zero value as True.
void* NewLogical(bool value, TResult& Size) {
    return NewValue<uint16_t>(value ? 0xFFFF : 0x0000, Size);
}

int32_t ToInt32(long double value) {
    if (std::isnan(value) || value < INT32_MIN || value > INT32_MAX) Fail();
    return static_cast<int32_t>(value);
}

// A 32-bit count (day number or milliseconds) into a numeric target: integers must hold it.
void* NewFromCount(int32_t value, TQVLBaseFieldType target, TResult& Size) {
    if (IsInteger(target)) return NewFittedInteger(value, target, Size);
    if (IsFloat(target) || target == bftCurrency) return NewFloat(value, target, Size);
    NoWay();
}

// The time of day of a floating-point day count: the absolute value of the fraction in
// milliseconds, truncated or rounded; a value that reaches a whole day moves to the next day.
void SplitDayCount(long double value, bool round, int32_t& date, int32_t& time) {
    const long double whole = std::trunc(value);
    // Also rejects NaN and infinity, so the arithmetic on the fraction works on finite numbers
    // only.
    date = ToInt32(whole);
    long double ms = std::fabs(value - whole) * MSecsPerDay;
    ms = round ? std::nearbyint(ms) : std::trunc(ms);
    // Rounding can reach a full day: 1.9999999999 gives 86400000 ms, which becomes day 2 at 0 ms.
    if (ms >= MSecsPerDay) {
        ms = 0;
        if (date == INT32_MAX) Fail();
        ++date;
    }
    time = static_cast<int32_t>(ms);
}

// The day count of an engine date-time (NullDate and -1 counting as 0); the time of day is
// subtracted for a negative day, as it was split off.
long double DayCount(int32_t date, int32_t time) {
    const long double d = date == NullDate ? 0 : date;
    const long double t = time == -1 ? 0 : static_cast<long double>(time) / MSecsPerDay;
    return d < 0 ? d - t : d + t;
}

// Accepts "1" and "true" in any letter case. Every other text, such as "yes" or " true", counts as
// False, so converting text to a Boolean does not fail on its content.
bool IsTrueText(std::string_view s) {
    if (s.size() == 1) return s[0] == '1';
    if (s.size() != 4) return false;
    static constexpr char upper[] = "TRUE";
    for (size_t i = 0; i < 4; ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        if (c != upper[i]) return false;
    }
    return true;
}

// Text sources: ANSI or UTF-16 text read up to its terminator and within its buffer (without a
// buffer size, up to the terminator alone).
std::string_view AnsiTextOf(const void* source, int32_t sourceSize) {
    // A negative size means that none was given. The source must then be terminated, because the
    // scan has no other limit.
    if (sourceSize < 0) return std::string_view(static_cast<const char*>(source));
    return AnsiDataText(source, sourceSize);
}

std::u16string WideTextOf(const void* source, int32_t sourceSize) {
    return WideDataText(source, sourceSize < 0 ? INT32_MAX : sourceSize);
}

// Only one of text and wide carries the source, and isWide tells which. Text, CLOB and BLOB
// targets get it in its own width; for all other targets it is narrowed first, so that one set of
// parsers serves both widths.
void* ConvertText(std::string_view text, std::u16string_view wide, bool isWide,
                  TQVLBaseFieldType target, TResult& Size) {
    if (IsStringOrClobBaseType(target) || target == bftBlob)
        return isWide ? NewText(wide, target, Size) : NewText(text, target, Size);
    // Declared outside the block below because text goes on pointing into it during the parsing.
    std::string narrowed;
    if (isWide) {
        narrowed = WideToAnsi(wide);
        text = narrowed;
    }
    switch (target) {
    // Parsed at 64 bits, so a value that parses needs no further range test.
    case bftSignedInt64: {
        int64_t v;
        if (!TryStrToInt64(text, v)) Fail();
        return NewInteger(v, target, Size);
    }
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32: {
        // A 32-bit integer that must lie in the target's range (0..2147483647 for UInt32).
        int32_t v;
        if (!TryStrToInt(text, v)) Fail();
        return NewFittedInteger(v, target, Size);
    }
    case bftSingle:
    case bftDouble:
    case bftCurrency: {
        double v;
        if (!TryStrToFloat(text, v)) Fail();
        // Text is rounded to four decimals: "1.23456" is stored as 1.2346.
        if (target == bftCurrency) return NewValue(RoundCurrency(v), Size);
        return NewFloat(v, target, Size);
    }
    case bftExtended: {
        long double v;
        if (!TryStrToFloat(text, v)) Fail();
        return NewExtended(v, Size);
    }
    case bftDate: {
        TDateTime v;
        if (!TryStrToDate(text, v)) Fail();
        return NewValue(DateTimeToQVLDate(v), Size);
    }
    case bftTime: {
        TDateTime v;
        if (!TryStrToTime(text, v)) Fail();
        return NewValue(DateTimeToQVLTime(v), Size);
    }
    case bftDateTime: {
        TDateTime v;
        if (!TryStrToDateTime(text, v)) Fail();
        const TQVLDateTime dt = DateTimeToQVLDateTime(v);
        return NewDateTime(dt.Date, dt.Time, Size);
    }
    case bftLogical:
        return NewLogical(IsTrueText(text), Size);
    default:
        NoWay();
    }
}

// Widens each float type to long double, which holds the smaller ones exactly, so ConvertFloat
// needs only one path.
long double LoadFloat(const void* p, TQVLBaseFieldType t) {
    switch (t) {
    case bftSingle:
        return LoadLE<float>(p);
    case bftDouble:
        return LoadLE<double>(p);
    default:
        return LoadExtended(p);
    }
}

// Integer sources. Signed values keep their low-order bytes in any integer target; unsigned
// values must fit every target.
void* ConvertInteger(int64_t value, bool isUnsigned, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target)) return NewText(std::to_string(value), target, Size);
    if (IsInteger(target))
        return isUnsigned ? NewFittedInteger(value, target, Size) : NewInteger(value, target, Size);
    if (IsFloat(target) || target == bftCurrency)
        return NewFloat(static_cast<long double>(value), target, Size);
    if (IsDateKind(target)) {
        // An unsigned value above INT32_MAX fails, while a signed one keeps its low 32 bits:
        // 4294967301 becomes day 5.
        if (isUnsigned && value > INT32_MAX) Fail();
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(value));
        // The integer is the day number; the time is set to -1, meaning none.
        if (target == bftDateTime) return NewDateTime(low, -1, Size);
        return NewValue(low, Size);
    }
    if (target == bftLogical) return NewLogical(value != 0, Size);
    NoWay();
}

// Casts back to the type the value was read from, which loses nothing and selects the matching
// FloatToStr overload. Printed as a long double, a 0.1 stored as a single could show digits its
// own type cannot hold.
std::string FloatText(long double value, TQVLBaseFieldType source) {
    switch (source) {
    case bftSingle:
        return FloatToStr(static_cast<float>(value));
    case bftDouble:
        return FloatToStr(static_cast<double>(value));
    default:
        return FloatToStr(value);
    }
}

void* ConvertFloat(long double value, TQVLBaseFieldType source, TQVLBaseFieldType target,
                   TResult& Size) {
    // Only bftDouble sources round to the nearest millisecond; bftSingle and bftExtended truncate.
    const bool round = source == bftDouble;
    if (IsText(target)) return NewText(FloatText(value, source), target, Size);
    if (IsInteger(target)) return NewTruncatedInteger(value, target, Size);
    if (IsFloat(target) || target == bftCurrency) return NewFloat(value, target, Size);
    switch (target) {
    case bftDate:
        if (std::isnan(value)) Fail();
        // The fraction is dropped towards zero: 3.9 gives day 3 and -3.9 gives day -3.
        return NewValue(ToInt32(std::trunc(value)), Size);
    // The number counts milliseconds here, not days as for bftDateTime. Whole days are removed, so
    // 86400500 gives 500, and the limit tested first keeps the cast within 64 bits.
    case bftTime: {
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18L) Fail();
        const long double ms = round ? std::nearbyint(value) : std::trunc(value);
        return NewValue(static_cast<int32_t>(static_cast<int64_t>(ms) % MSecsPerDay), Size);
    }
    case bftDateTime: {
        int32_t date, time;
        SplitDayCount(value, round, date, time);
        return NewDateTime(date, time, Size);
    }
    case bftLogical:
        return NewLogical(value != 0, Size);
    default:
        NoWay();
    }
}

// Integer targets drop the decimals, so 12.99 gives 12. Date kinds have no conversion from
// currency and end in 30052.
void* ConvertCurrency(double value, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target)) {
        std::string text;
        if (!TryCurrToStr(value, text)) Fail();
        return NewText(text, target, Size);
    }
    if (IsInteger(target)) return NewTruncatedInteger(value, target, Size);
    if (IsFloat(target) || target == bftCurrency) return NewFloat(value, target, Size);
    if (target == bftLogical) return NewLogical(value != 0, Size);
    NoWay();
}

void* ConvertDate(int32_t date, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target)) return NewText(DateToStr(QVLDateToDateTime(date)), target, Size);
    switch (target) {
    case bftDate:
        return NewValue(date, Size);
    case bftTime:
        return NewValue(static_cast<int32_t>(date % MSecsPerDay), Size);
    case bftDateTime:
        return NewDateTime(date, -1, Size);
    case bftLogical:
        return NewLogical(date != NullDate, Size);
    default:
        return NewFromCount(date, target, Size);
    }
}

void* ConvertTime(int32_t time, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target)) return NewText(TimeToStr(std::fabs(QVLTimeToDateTime(time))), target, Size);
    switch (target) {
    case bftDate:
    case bftTime:
        return NewValue(time, Size);
    // The result has a time but no date, the mirror image of a date converted to a date-time.
    case bftDateTime:
        return NewDateTime(NullDate, time, Size);
    case bftLogical:
        // Midnight is 0 and counts as True; only the missing time, -1, is False.
        return NewLogical(time != -1, Size);
    default:
        return NewFromCount(time, target, Size);
    }
}

void* ConvertDateTime(int32_t date, int32_t time, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target))
        return NewText(DateTimeToStr(QVLDateTimeToDateTime({date, time})), target, Size);
    // Integers receive the day number alone and the time is dropped. Float and currency targets
    // keep it as a fraction through DayCount.
    if (IsInteger(target)) return NewFittedInteger(date, target, Size);
    if (IsFloat(target)) return NewFloat(DayCount(date, time), target, Size);
    switch (target) {
    case bftCurrency:
        return NewValue(RoundCurrency(DayCount(date, time)), Size);
    case bftDate:
        return NewValue(date, Size);
    case bftTime:
        return NewValue(time, Size);
    case bftDateTime:
        return NewDateTime(date, time, Size);
    case bftLogical:
        // False only when both parts are missing; a date or a time alone is enough for True.
        return NewLogical(!(date == NullDate && time == -1), Size);
    default:
        NoWay();
    }
}

// Numeric targets receive 1 for True, not the stored 0xFFFF. Currency and the date kinds have no
// conversion from a Boolean.
void* ConvertLogical(bool value, TQVLBaseFieldType target, TResult& Size) {
    if (IsText(target)) return NewText(value ? "True" : "False", target, Size);
    if (IsInteger(target)) return NewInteger(value ? 1 : 0, target, Size);
    if (IsFloat(target)) return NewFloat(value ? 1 : 0, target, Size);
    if (target == bftLogical) return NewLogical(value, Size);
    NoWay();
}

void* Convert(const void* source, TQVLBaseFieldType sourceType, TQVLBaseFieldType targetType,
              TResult& Size, int32_t sourceSize) {
    auto isDeadForConversion = [](TQVLBaseFieldType t) {
        return t == bftUnknown || t == bftBytes || t == bftVarBytes || t >= bftBFile;
    };
    // Tested before the null source, so an unsupported pair reports 30052 even when there is no
    // data.
    if (isDeadForConversion(sourceType) || isDeadForConversion(targetType)) NoWay();
    if (source == nullptr) Fail();
    switch (sourceType) {
    case bftChar:
    case bftVarchar:
    // A BLOB source is read as ANSI text, so a BLOB that holds "42" converts to the integer 42.
    case bftBlob:
    case bftClob:
        return ConvertText(AnsiTextOf(source, sourceSize), {}, false, targetType, Size);
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob: {
        // Kept in a local because ConvertText only receives a view of it.
        const std::u16string wide = WideTextOf(source, sourceSize);
        return ConvertText({}, wide, true, targetType, Size);
    }
    default:
        break;
    }
    // Fixed-size sources: never into CLOB or BLOB kinds.
    if (IsBLOBBaseType(targetType)) NoWay();
    // Must come before the loads below, which read the full fixed size of the source type. A
    // negative size skips the test, and the caller then vouches for the length.
    if (sourceSize >= 0 && sourceSize < FixedDataSize(sourceType)) Fail();
    if (IsInteger(sourceType))
        return ConvertInteger(IntegerDataValue(source, sourceType), IsUnsigned(sourceType),
                              targetType, Size);
    if (IsFloat(sourceType))
        return ConvertFloat(LoadFloat(source, sourceType), sourceType, targetType, Size);
    switch (sourceType) {
    case bftCurrency:
        return ConvertCurrency(LoadLE<double>(source), targetType, Size);
    case bftDate:
        return ConvertDate(LoadLE<int32_t>(source), targetType, Size);
    case bftTime:
        return ConvertTime(LoadLE<int32_t>(source), targetType, Size);
    case bftDateTime:
        return ConvertDateTime(LoadLE<int32_t>(source),
                               LoadLE<int32_t>(static_cast<const char*>(source) + 4), targetType,
                               Size);
    case bftLogical:
        return ConvertLogical(LoadLE<uint16_t>(source) != 0, targetType, Size);
    default:
        NoWay();
    }
}

} // namespace

// Returns Buffer when the result fits into it, otherwise a new block from the shared memory
// manager; the caller compares the pointers to learn whether there is a block to free. Buffer must
// not overlap an ANSI text source, whose characters are copied straight across with memcpy.
void* ConvertDataInto(const void* Source, TQVLBaseFieldType SourceType,
                      TQVLBaseFieldType TargetType, void* Buffer, int32_t BufferSize, int32_t& Size,
                      int32_t SourceSize) {
    TResult result{0, Buffer, Buffer != nullptr ? BufferSize : 0};
    // Cleared first, so Size is 0 whenever an exception leaves this function.
    Size = 0;
    try {
        void* data = Convert(Source, SourceType, TargetType, result, SourceSize);
        Size = result.Size;
        return data;
    } catch (const NoConversion&) {
        throw EQVLException(
            30052, msg::CannotCast,
            {BaseFieldTypeToSqlName(SourceType), BaseFieldTypeToSqlName(TargetType)});
    } catch (...) {
        // The original exception is dropped: running out of memory is reported with the same code
        // and text as a malformed value.
        throw EQVLException(
            30051, msg::CannotCast,
            {BaseFieldTypeToSqlName(SourceType), BaseFieldTypeToSqlName(TargetType)});
    }
}

// Passes no buffer, so each successful call returns a new block that the caller must give back.
void* ConvertData(const void* Source, TQVLBaseFieldType SourceType, TQVLBaseFieldType TargetType,
                  int32_t& Size, int32_t SourceSize) {
    return ConvertDataInto(Source, SourceType, TargetType, nullptr, 0, Size, SourceSize);
}

// Suits targets whose size is known from the type or whose text ends at its terminator.
void* ConvertDataNoSize(const void* Source, TQVLBaseFieldType SourceType,
                        TQVLBaseFieldType TargetType, int32_t SourceSize) {
    int32_t size;
    return ConvertData(Source, SourceType, TargetType, size, SourceSize);
}

// The most characters a value of a non-text kind takes as text (sign, digits, exponent, date
// and time separators), so that a result promoted to text is sized to hold it; 0 for kinds
// without a text form.
int32_t TextWidthOfType(TQVLAdvancedFieldType T) noexcept {
    switch (T) {
    case aftShortint:
    case aftByte:
    case aftAutoIncShortint:
    case aftAutoIncByte:
        // Widths leave out the terminator and follow the longest value: -128 takes 4 characters,
        // -32768 takes 6 and -2147483648 takes 11.
        return 4;
    case aftSmallint:
    case aftWord:
    case aftAutoIncSmallint:
    case aftAutoIncWord:
        return 6;
    case aftInteger:
    case aftCardinal:
    case aftAutoInc:
    case aftAutoIncInteger:
    case aftAutoIncCardinal:
        return 11;
    case aftLargeint:
    case aftAutoIncLargeint:
        // -9223372036854775808 takes 20 characters.
        return 20;
    case aftBoolean:
        // The length of "False", the longer of the two texts ConvertLogical writes.
        return 5;
    case aftSingle:
    case aftDouble:
    case aftExtended:
    case aftCurrency:
        return 32;
    case aftDate:
    case aftTime:
        return 16;
    case aftDateTime:
    case aftTimeStamp:
        return 32;
    default:
        return 0;
    }
}

} // namespace qvl
