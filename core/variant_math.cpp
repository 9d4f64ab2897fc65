#include "core/variant_math.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/type_conversion.h"
#include "core/variant.h"
#include "platform/datetime.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/text.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// Calendar arithmetic

namespace {

constexpr int64_t MSecsPerHour = 3600000;
constexpr int64_t MSecsPerMinute = 60000;
constexpr int64_t MSecsPerSecond = 1000;

int64_t FloorDiv(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) noexcept {
    return a - FloorDiv(a, b) * b;
}

bool ValidMoment(int64_t Day, int32_t MSecOfDay) noexcept {
    return Day >= 1 && Day <= MaxCalendarDay && MSecOfDay >= 0 && MSecOfDay < MSecsPerDay;
}

// Unit length in milliseconds of the units of the day.
int64_t DayUnitMSecs(TQVLDatePart DatePart) noexcept {
    switch (DatePart) {
    case dpHOUR:
        return MSecsPerHour;
    case dpMINUTE:
        return MSecsPerMinute;
    case dpSECOND:
        return MSecsPerSecond;
    case dpMILLISECOND:
        return 1;
    default:
        return 0;
    }
}

} // namespace

bool DateAddMoment(TQVLDatePart DatePart, int64_t Number, int64_t& Day,
                   int32_t& MSecOfDay) noexcept {
    if (!ValidMoment(Day, MSecOfDay)) return false;
    // Far beyond any distance within the calendar; keeps every product below in range.
    constexpr int64_t limit = int64_t(1) << 40;
    if (Number < -limit || Number > limit) return false;
    int64_t day = Day;
    int64_t msec = MSecOfDay;
    switch (DatePart) {
    case dpYEAR:
    case dpQUARTER:
    case dpMONTH: {
        int64_t year;
        int month, dom;
        DayNumberToCivil(day, year, month, dom);
        const int64_t step = DatePart == dpYEAR ? 12 : DatePart == dpQUARTER ? 3 : 1;
        const int64_t months = year * 12 + (month - 1) + Number * step;
        year = FloorDiv(months, 12);
        month = static_cast<int>(FloorMod(months, 12)) + 1;
        if (year < 1 || year > 9999) return false;
        dom = std::min(dom, MonthDays(static_cast<int>(year), month));
        day = CivilToDayNumber(year, month, dom);
        break;
    }
    case dpWEEK:
        day += Number * 7;
        break;
    case dpDAY:
        day += Number;
        break;
    case dpHOUR:
    case dpMINUTE:
    case dpSECOND:
    case dpMILLISECOND: {
        const int64_t total = day * MSecsPerDay + msec + Number * DayUnitMSecs(DatePart);
        day = FloorDiv(total, MSecsPerDay);
        msec = FloorMod(total, MSecsPerDay);
        break;
    }
    default:
        return false;
    }
    if (day < 1 || day > MaxCalendarDay) return false;
    Day = day;
    MSecOfDay = static_cast<int32_t>(msec);
    return true;
}

bool DateDiffMoments(TQVLDatePart DatePart, int64_t StartDay, int32_t StartMSec, int64_t EndDay,
                     int32_t EndMSec, int64_t& Count) noexcept {
    if (!ValidMoment(StartDay, StartMSec) || !ValidMoment(EndDay, EndMSec)) return false;
    int64_t sy = 0, ey = 0;
    int sm = 1, em = 1, sd, ed;
    if (DatePart == dpYEAR || DatePart == dpQUARTER || DatePart == dpMONTH) {
        DayNumberToCivil(StartDay, sy, sm, sd);
        DayNumberToCivil(EndDay, ey, em, ed);
    }
    switch (DatePart) {
    case dpYEAR:
        Count = ey - sy;
        return true;
    case dpQUARTER:
        Count = (ey * 4 + (em - 1) / 3) - (sy * 4 + (sm - 1) / 3);
        return true;
    case dpMONTH:
        Count = (ey * 12 + em) - (sy * 12 + sm);
        return true;
    case dpDAY:
        Count = EndDay - StartDay;
        return true;
    case dpWEEK:
        // Day 0 (0000-12-31) is a Sunday: each multiple of 7 passed is one Sunday reached.
        Count = FloorDiv(EndDay, 7) - FloorDiv(StartDay, 7);
        return true;
    case dpHOUR:
    case dpMINUTE:
    case dpSECOND:
    case dpMILLISECOND: {
        const int64_t unit = DayUnitMSecs(DatePart);
        Count = FloorDiv(EndDay * MSecsPerDay + EndMSec, unit) -
                FloorDiv(StartDay * MSecsPerDay + StartMSec, unit);
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Helpers of the value operations

namespace {

[[noreturn]] void NotNumeric(int32_t Code, std::string_view Argument) {
    throw EQVLException(Code, msg::NotNumericArgument, {Argument});
}

[[noreturn]] void NoPromotion(TQVLBaseFieldType From) {
    throw EQVLException(30052, msg::CannotCast,
                        {BaseFieldTypeToSqlName(From), BaseFieldTypeToSqlName(bftUnknown)});
}

bool IsFloatKind(TQVLBaseFieldType t) noexcept {
    return t == bftSingle || t == bftDouble || t == bftExtended || t == bftCurrency;
}

// Reads the cell as a value of the integer kind t (converting as the accessors do).
int64_t GetInteger(const TQVLVariant& v, TQVLBaseFieldType t) {
    switch (t) {
    case bftSignedInt8:
        return v.GetAsShortint();
    case bftSignedInt16:
        return v.GetAsSmallint();
    case bftSignedInt32:
        return v.GetAsInteger();
    case bftUnsignedInt8:
        return v.GetAsByte();
    case bftUnsignedInt16:
        return v.GetAsWord();
    case bftUnsignedInt32:
        return v.GetAsCardinal();
    default:
        return v.GetAsInt64();
    }
}

// Stores an integer through the accessor of the integer kind t; a value outside the kind's
// range raises the range error.
void SetInteger(TQVLVariant& v, TQVLBaseFieldType t, int64_t Value) {
    if (!FitsIntegerBaseType(t, Value)) throw ERangeError();
    switch (t) {
    case bftSignedInt8:
        v.SetAsShortint(static_cast<int8_t>(Value));
        break;
    case bftSignedInt16:
        v.SetAsSmallint(static_cast<int16_t>(Value));
        break;
    case bftSignedInt32:
        v.SetAsInteger(static_cast<int32_t>(Value));
        break;
    case bftUnsignedInt8:
        v.SetAsByte(static_cast<uint8_t>(Value));
        break;
    case bftUnsignedInt16:
        v.SetAsWord(static_cast<uint16_t>(Value));
        break;
    case bftUnsignedInt32:
        v.SetAsCardinal(static_cast<uint32_t>(Value));
        break;
    default:
        v.SetAsInt64(Value);
        break;
    }
}

// -v of a signed kind: the minimum of a 32- or 64-bit value is the integer-overflow error; an
// 8- or 16-bit result that does not fit is left to SetInteger's range error.
int64_t NegateSigned(TQVLBaseFieldType t, int64_t v) {
    if ((t == bftSignedInt32 && v == INT32_MIN) || v == INT64_MIN) throw EIntOverflow();
    return -v;
}

// Reads a float-kind cell in its own type, widened.
long double GetFloat(const TQVLVariant& v, TQVLBaseFieldType t) {
    switch (t) {
    case bftSingle:
        return v.GetAsSingle();
    case bftDouble:
        return v.GetAsDouble();
    case bftCurrency:
        return v.GetAsCurrency();
    default:
        return v.GetAsExtended();
    }
}

// Stores a float through the accessor of the float kind t; a finite value beyond the type's
// range is the floating-point overflow error.
void SetFloat(TQVLVariant& v, TQVLBaseFieldType t, long double Value) {
    const bool finite = std::isfinite(Value);
    switch (t) {
    case bftSingle:
        if (finite && std::fabs(Value) > FLT_MAX) throw EOverflow();
        v.SetAsSingle(static_cast<float>(Value));
        break;
    case bftDouble:
    case bftCurrency:
        if (finite && std::fabs(Value) > DBL_MAX) throw EOverflow();
        if (t == bftDouble)
            v.SetAsDouble(static_cast<double>(Value));
        else
            v.SetAsCurrency(static_cast<double>(Value));
        break;
    default:
        v.SetAsExtended(Value);
        break;
    }
}

// The floating-point errors of a result computed from finite operands.
long double CheckFloatResult(long double Result, bool OperandsFinite) {
    if (OperandsFinite) {
        if (std::isnan(Result)) throw EInvalidOp();
        if (std::isinf(Result)) throw EOverflow();
    }
    return Result;
}

// A whole floating-point value as a 64-bit integer: not-a-number is the invalid-operation error,
// a value outside 64 bits (or infinite) the integer-overflow error.
int64_t WholeToInt64(long double Whole) {
    if (std::isnan(Whole)) throw EInvalidOp();
    constexpr long double two63 = 9223372036854775808.0L;
    if (!(Whole >= -two63 && Whole < two63)) throw EIntOverflow();
    return static_cast<int64_t>(Whole);
}

// A whole floating-point value as a 32-bit integer (integer-overflow error outside it).
int32_t WholeToInt32(long double Whole) {
    const int64_t v = WholeToInt64(Whole);
    if (v < INT32_MIN || v > INT32_MAX) throw EIntOverflow();
    return static_cast<int32_t>(v);
}

enum class ArithOp { Add, Sub, Mul, Div };

// Integer arithmetic in the type: a result that does not fit is the integer-overflow error
// (Div: truncating toward zero, with the division errors).
template <typename T> T IntegerOp(T a, T b, ArithOp Op) {
    T r;
    switch (Op) {
    case ArithOp::Add:
        if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
        return r;
    case ArithOp::Sub:
        if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
        return r;
    case ArithOp::Mul:
        if (__builtin_mul_overflow(a, b, &r)) throw EIntOverflow();
        return r;
    default:
        if (b == 0) throw EDivByZero();
        if constexpr (std::is_signed_v<T>)
            if (a == std::numeric_limits<T>::min() && b == -1) throw EIntOverflow();
        return a / b;
    }
}

// Date and time arithmetic on 32-bit day and millisecond counts: modulo 2^32 (Div as above).
int32_t Wrap32(int32_t a, int32_t b, ArithOp Op) {
    const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (Op) {
    case ArithOp::Add:
        return static_cast<int32_t>(ua + ub);
    case ArithOp::Sub:
        return static_cast<int32_t>(ua - ub);
    case ArithOp::Mul:
        return static_cast<int32_t>(ua * ub);
    default:
        return IntegerOp<int32_t>(a, b, Op);
    }
}

// The plain result of a and b under Op, for callers that have ruled out a division by zero and
// check the result's range themselves.
inline long double PlainFloatOp(long double a, long double b, ArithOp Op) {
    return Op == ArithOp::Add   ? a + b
           : Op == ArithOp::Sub ? a - b
           : Op == ArithOp::Mul ? a * b
                                : a / b;
}

long double FloatOp(long double a, long double b, ArithOp Op) {
    long double r;
    switch (Op) {
    case ArithOp::Add:
        r = a + b;
        break;
    case ArithOp::Sub:
        r = a - b;
        break;
    case ArithOp::Mul:
        r = a * b;
        break;
    default:
        if (b == 0 && std::isfinite(a)) {
            if (a == 0) throw EInvalidOp();
            throw EZeroDivide();
        }
        r = a / b;
        break;
    }
    return CheckFloatResult(r, std::isfinite(a) && std::isfinite(b));
}

template <typename T> T LoadCell(const TQVLVariant& v) noexcept {
    return LoadLE<T>(v.FPData);
}
template <typename T> void StoreCell(TQVLVariant& v, T Value) noexcept {
    StoreLE<T>(v.FPData, Value);
}

// A floating-point result stored in place in a cell of the float kind t (Single, Double or
// Currency), with SetFloat's overflow check.
void StoreFloatInPlace(TQVLVariant& v, TQVLBaseFieldType t, long double Value) {
    const bool finite = std::isfinite(Value);
    if (t == bftSingle) {
        if (finite && std::fabs(Value) > FLT_MAX) throw EOverflow();
        StoreCell(v, static_cast<float>(Value));
    } else {
        if (finite && std::fabs(Value) > DBL_MAX) throw EOverflow();
        StoreCell(v, static_cast<double>(Value));
    }
}

// An integer cell's value as the float kind t it meets (Single or Double), read the way the
// conversion of the general way produces it, widened.
long double IntegerCellAsFloat(const TQVLVariant& v, TQVLBaseFieldType t) noexcept {
    const long double x = static_cast<long double>(IntegerDataValue(v.FPData, v.FDataType));
    return t == bftSingle ? static_cast<long double>(static_cast<float>(x))
                          : static_cast<long double>(static_cast<double>(x));
}

// The operators on the common fixed-size pairs, computed on the raw data and stored in place:
// both values of one integer, float, currency, date or time type, or an integer against a Single
// or a Double. The results and errors are those of the general way below. False leaves the pair
// to it (NULL, borrowed or odd-sized data, other types).
template <ArithOp Op> bool ArithmeticFast(TQVLVariant& Self, const TQVLVariant& Value) {
    if ((Self.FIsNull | Value.FIsNull | Self.FIsDataLinked) != 0 || Self.FPData == nullptr ||
        Value.FPData == nullptr)
        return false;
    const TQVLBaseFieldType t = Self.FDataType, vt = Value.FDataType;
    const int32_t fixed = FixedDataSize(t);
    if (fixed <= 0 || Self.FDataSize != fixed) return false;
    if (t != vt) {
        if (Value.FDataSize != FixedDataSize(vt)) return false;
        if (t == bftSignedInt64 && FixedDataSize(vt) <= 4 && IsIntegerBaseType(vt) &&
            PromoteBaseFieldTypes(t, vt) == bftSignedInt64) {
            // A 64-bit cell meeting a narrower whole number (a running SUM over an INTEGER
            // column): the general way computes in 64 bits too, on the widened value.
            StoreCell(Self, IntegerOp<int64_t>(LoadCell<int64_t>(Self),
                                               IntegerDataValue(Value.FPData, vt), Op));
            return true;
        }
        if (IsIntegerBaseType(vt) && (t == bftSingle || t == bftDouble)) {
            const long double a = t == bftSingle ? LoadCell<float>(Self) : LoadCell<double>(Self);
            StoreFloatInPlace(Self, t, FloatOp(a, IntegerCellAsFloat(Value, t), Op));
            return true;
        }
        if (IsIntegerBaseType(t) && (vt == bftSingle || vt == bftDouble)) {
            // The cell becomes of the float kind, as the general way casts it before computing
            // (an error then leaves it cast).
            const long double a = IntegerCellAsFloat(Self, vt);
            const long double b =
                vt == bftSingle ? LoadCell<float>(Value) : LoadCell<double>(Value);
            if (vt == bftDouble && Self.IsDataInline() && (Op != ArithOp::Div || b != 0)) {
                // As for two doubles: a result well inside the double range needs none of the
                // error checks, and takes the integer's place in the cell.
                const double d = static_cast<double>(PlainFloatOp(a, b, Op));
                if (std::fabs(d) < DBL_MAX) {
                    Self.ReplaceInlineData(d, vt);
                    return true;
                }
            }
            long double r;
            try {
                r = FloatOp(a, b, Op);
                if (std::isfinite(r) && std::fabs(r) > (vt == bftSingle ? FLT_MAX : DBL_MAX))
                    throw EOverflow();
            } catch (...) {
                Self.Cast(vt);
                throw;
            }
            if (vt == bftSingle) {
                const float f = static_cast<float>(r);
                if (Self.IsDataInline())
                    Self.ReplaceInlineData(f, vt);
                else
                    Self.SetData(&f, sizeof(f), vt);
            } else {
                const double d = static_cast<double>(r);
                if (Self.IsDataInline())
                    Self.ReplaceInlineData(d, vt);
                else
                    Self.SetData(&d, sizeof(d), vt);
            }
            return true;
        }
        return false;
    }
    if (Value.FDataSize != fixed) return false;
    switch (t) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftUnsignedInt8:
    case bftUnsignedInt16: {
        const int64_t r = IntegerOp<int64_t>(IntegerDataValue(Self.FPData, t),
                                             IntegerDataValue(Value.FPData, t), Op);
        if (!FitsIntegerBaseType(t, r)) throw ERangeError();
        if (fixed == 1)
            StoreCell(Self, static_cast<uint8_t>(r));
        else
            StoreCell(Self, static_cast<uint16_t>(r));
        return true;
    }
    case bftSignedInt32:
        StoreCell(Self, IntegerOp<int32_t>(LoadCell<int32_t>(Self), LoadCell<int32_t>(Value), Op));
        return true;
    case bftDate:
    case bftTime:
        StoreCell(Self, Wrap32(LoadCell<int32_t>(Self), LoadCell<int32_t>(Value), Op));
        return true;
    case bftSignedInt64:
        StoreCell(Self, IntegerOp<int64_t>(LoadCell<int64_t>(Self), LoadCell<int64_t>(Value), Op));
        return true;
    case bftUnsignedInt32:
        StoreCell(Self,
                  IntegerOp<uint32_t>(LoadCell<uint32_t>(Self), LoadCell<uint32_t>(Value), Op));
        return true;
    case bftSingle:
        StoreFloatInPlace(Self, t, FloatOp(LoadCell<float>(Self), LoadCell<float>(Value), Op));
        return true;
    case bftDouble:
    case bftCurrency: {
        const long double a = LoadCell<double>(Self), b = LoadCell<double>(Value);
        if (Op != ArithOp::Div || b != 0) {
            // A result well inside the double range needs none of the error checks (they all
            // concern NaN, infinities and results beyond the largest double).
            const double d = static_cast<double>(PlainFloatOp(a, b, Op));
            if (std::fabs(d) < DBL_MAX) {
                StoreCell(Self, d);
                return true;
            }
        }
        StoreFloatInPlace(Self, t, FloatOp(a, b, Op));
        return true;
    }
    default:
        return false;
    }
}

// The text of an ANSI text cell (bftChar, bftVarchar) as its getter reads it, or nothing.
bool AnsiCellText(const TQVLVariant& v, std::string_view& Text) noexcept {
    if (v.FDataType != bftChar && v.FDataType != bftVarchar) return false;
    Text = v.GetIsNull() ? std::string_view() : AnsiDataText(v.FPData, v.FDataSize - 1);
    return true;
}

// Concatenation into an ANSI text cell: the result is built once, in the block the cell keeps
// (the same bytes, type and NULL rule as storing the joined text through SetAsString). False for
// the other cells.
bool ConcatenateAnsi(TQVLVariant& Self, const TQVLVariant& Value) {
    std::string_view left, right;
    if (!AnsiCellText(Self, left)) return false;
    std::string converted;
    if (!AnsiCellText(Value, right)) {
        if (IsWideBaseType(Value.FDataType) || Value.FIsBLOB) return false;
        converted = Value.GetAsString();
        right = converted;
    }
    const size_t length = left.size() + right.size();
    if (length >= static_cast<size_t>(INT32_MAX) - 1) return false;
    if (length == 0) {
        Self.Clear(bftVarchar); // an empty text makes the cell NULL
        return true;
    }
    if (length < static_cast<size_t>(TQVLVariant::InlineSize)) {
        // A short result lives in the cell, as any short text stored in it does.
        char joined[TQVLVariant::InlineSize];
        // An empty side may have no data at all: memcpy must not see its null pointer.
        if (!left.empty()) std::memcpy(joined, left.data(), left.size());
        if (!right.empty()) std::memcpy(joined + left.size(), right.data(), right.size());
        joined[length] = 0;
        Self.SetData(joined, static_cast<int32_t>(length + 1), Self.FDataType);
        return true;
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    auto* block = static_cast<char*>(mm.GetMem(static_cast<int64_t>(length) + 1));
    if (!left.empty()) std::memcpy(block, left.data(), left.size());
    if (!right.empty()) std::memcpy(block + left.size(), right.data(), right.size());
    block[length] = 0;
    // The old buffer goes only now: the left text was read from it.
    try {
        Self.Clear(Self.FDataType);
    } catch (...) {
        void* p = block;
        mm.FreeAndNilMem(p);
        throw;
    }
    Self.FPData = block;
    Self.FDataSize = static_cast<int32_t>(length + 1);
    Self.FIsNull = 0;
    return true;
}

void Arithmetic(TQVLVariant& Self, const TQVLVariant& Value, ArithOp Op, int32_t Code,
                std::string_view Symbol) {
    if (Op == ArithOp::Add &&
        (IsStringOrClobBaseType(Self.FDataType) || IsStringOrClobBaseType(Value.FDataType))) {
        // Concatenation; a NULL operand reads as the empty text.
        if (ConcatenateAnsi(Self, Value)) return;
        if (IsWideBaseType(Self.FDataType) || IsWideBaseType(Value.FDataType))
            Self.SetAsWideString(Self.GetAsWideString() + Value.GetAsWideString());
        else
            Self.SetAsString(Self.GetAsString() + Value.GetAsString());
        return;
    }
    if (Value.GetIsNull()) {
        Self.SetNull();
        return;
    }
    if (Self.GetIsNull()) {
        if (Op == ArithOp::Add) Self.Assign(&Value, true, false);
        return;
    }
    const TQVLBaseFieldType t = PromoteBaseFieldTypes(Self.FDataType, Value.FDataType);
    if (t == bftUnknown) NoPromotion(Self.FDataType);
    Self.Cast(t);
    switch (t) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftUnsignedInt8:
    case bftUnsignedInt16: {
        // Exact (16-bit operands cannot overflow 64 bits); the result must fit the type.
        SetInteger(Self, t, IntegerOp<int64_t>(GetInteger(Self, t), GetInteger(Value, t), Op));
        break;
    }
    case bftSignedInt32:
        Self.SetAsInteger(IntegerOp<int32_t>(Self.GetAsInteger(), Value.GetAsInteger(), Op));
        break;
    case bftSignedInt64:
        Self.SetAsInt64(IntegerOp<int64_t>(Self.GetAsInt64(), Value.GetAsInt64(), Op));
        break;
    case bftUnsignedInt32:
        Self.SetAsCardinal(IntegerOp<uint32_t>(Self.GetAsCardinal(), Value.GetAsCardinal(), Op));
        break;
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
        SetFloat(Self, t, FloatOp(GetFloat(Self, t), GetFloat(Value, t), Op));
        break;
    case bftDate:
        Self.SetAsQVLDate(Wrap32(Self.GetAsQVLDate(), Value.GetAsQVLDate(), Op));
        break;
    case bftTime:
        Self.SetAsQVLTime(Wrap32(Self.GetAsQVLTime(), Value.GetAsQVLTime(), Op));
        break;
    case bftDateTime: {
        const TQVLDateTime a = Self.GetAsQVLDateTime(), b = Value.GetAsQVLDateTime();
        TQVLDateTime r{Wrap32(a.Date, b.Date, Op), Wrap32(a.Time, b.Time, Op)};
        if (r.Time > MSecsPerDay - 1) {
            r.Date = Wrap32(r.Date, r.Time / MSecsPerDay, ArithOp::Add);
            r.Time %= MSecsPerDay;
        }
        Self.SetAsQVLDateTime(r);
        break;
    }
    case bftLogical:
        Self.SetAsBoolean(Self.GetAsBoolean() || Value.GetAsBoolean());
        break;
    default:
        NotNumeric(Code, Symbol);
    }
}

// Stores a result of a transcendental function in the cell's own type.
void StoreMathResult(TQVLVariant& v, long double Result, std::string_view Name, int32_t Code) {
    const TQVLBaseFieldType t = v.FDataType;
    if (IsIntegerBaseType(t)) {
        const long double whole = std::nearbyint(Result); // halves to even
        if (t == bftSignedInt64) {
            v.SetAsInt64(WholeToInt64(whole));
            return;
        }
        if (std::isnan(whole)) throw EInvalidOp();
        const TIntegerRange r = IntegerBaseTypeRange(t);
        if (!(whole >= static_cast<long double>(r.Min) && whole <= static_cast<long double>(r.Max)))
            throw ERangeError();
        SetInteger(v, t, static_cast<int64_t>(whole));
    } else if (IsFloatKind(t)) {
        SetFloat(v, t, Result);
    } else {
        NotNumeric(Code, Name);
    }
}

template <typename F>
void Transcendental(TQVLVariant& v, std::string_view Name, int32_t Code, F Function) {
    if (v.GetIsNull()) return;
    const long double x = v.GetAsExtended();
    const long double r = CheckFloatResult(Function(x), std::isfinite(x));
    StoreMathResult(v, r, Name, Code);
}

// Natural logarithm with the host's errors: zero divide at 0, invalid operation below.
long double CheckedLn(long double x) {
    if (x == 0) throw EZeroDivide();
    if (x < 0) throw EInvalidOp();
    return std::log(x);
}

long double CheckedQuotient(long double a, long double b) {
    if (b == 0) {
        if (a == 0) throw EInvalidOp();
        throw EZeroDivide();
    }
    return a / b;
}

constexpr long double Pi = 3.141592653589793238462643383279502884L;

enum class BitOp { And, Or, Xor, Shl, Shr };

void Bitwise(TQVLVariant& Self, const TQVLVariant& Value, BitOp Op, int32_t Code) {
    if (Value.GetIsNull()) {
        Self.Clear(Self.FDataType);
        return;
    }
    if (Self.GetIsNull()) return;
    const TQVLBaseFieldType t = PromoteBaseFieldTypes(Self.FDataType, Value.FDataType);
    if (t == bftUnknown) NoPromotion(Self.FDataType);
    Self.Cast(t);
    if (t == bftLogical && Op != BitOp::Shl && Op != BitOp::Shr) {
        const bool a = Self.GetAsBoolean(), b = Value.GetAsBoolean();
        Self.SetAsBoolean(Op == BitOp::And ? (a && b) : Op == BitOp::Or ? (a || b) : (a != b));
        return;
    }
    if (!IsIntegerBaseType(t)) NotNumeric(Code, "*");
    const int64_t a = GetInteger(Self, t), b = GetInteger(Value, t);
    if (t == bftSignedInt64) {
        const auto ua = static_cast<uint64_t>(a);
        const unsigned count = static_cast<unsigned>(b) & 63u;
        uint64_t r;
        switch (Op) {
        case BitOp::And:
            r = ua & static_cast<uint64_t>(b);
            break;
        case BitOp::Or:
            r = ua | static_cast<uint64_t>(b);
            break;
        case BitOp::Xor:
            r = ua ^ static_cast<uint64_t>(b);
            break;
        case BitOp::Shl:
            r = ua << count;
            break;
        default:
            r = ua >> count;
            break;
        }
        Self.SetAsInt64(static_cast<int64_t>(r));
        return;
    }
    int64_t r;
    switch (Op) {
    case BitOp::And:
        r = a & b;
        break;
    case BitOp::Or:
        r = a | b;
        break;
    case BitOp::Xor:
        r = a ^ b;
        break;
    default: {
        // Up to 32 bits the value is widened to 32 bits and shifted as such (a logical right
        // shift); the count is taken modulo 32.
        const auto ua = static_cast<uint32_t>(a);
        const unsigned count = static_cast<unsigned>(b) & 31u;
        const uint32_t shifted = Op == BitOp::Shl ? ua << count : ua >> count;
        r = t == bftUnsignedInt32 ? int64_t(shifted) : int64_t(static_cast<int32_t>(shifted));
        break;
    }
    }
    SetInteger(Self, t, r); // 8- and 16-bit results must fit
}

// The process's one pseudo-random sequence.
std::mt19937_64& RandomGenerator() {
    static std::mt19937_64 generator{std::random_device{}()};
    return generator;
}
std::mutex RandomLock;

uint64_t NextRandom() {
    std::lock_guard<std::mutex> lock(RandomLock);
    return RandomGenerator()();
}

// Formats x in fixed notation with Decimals digits (the host formatting, which writes at most
// 18 decimals).
std::string FixedText(long double x, int64_t Decimals) {
    return FormatFixed(x, static_cast<int>(std::min<int64_t>(Decimals, 18)));
}

// The shortest decimal text that reads back as the cell's value in its own float kind (the
// value as the user wrote it), in fixed notation; integers and other kinds as an Extended.
std::string ShortestDecimal(const TQVLVariant& v) {
    static thread_local std::string buffer(5200, '\0');
    char* first = buffer.data();
    char* last = first + buffer.size();
    std::to_chars_result r;
    switch (v.FDataType) {
    case bftSingle:
        r = std::to_chars(first, last, v.GetAsSingle(), std::chars_format::fixed);
        break;
    case bftDouble:
    case bftCurrency:
        r = std::to_chars(first, last, v.GetAsDouble(), std::chars_format::fixed);
        break;
    default:
        r = std::to_chars(first, last, v.GetAsExtended(), std::chars_format::fixed);
        break;
    }
    if (r.ec != std::errc()) throw EOverflow();
    return std::string(first, r.ptr);
}

// Decimal text rounded (half away from zero) or truncated to Decimals digits after the point.
std::string RoundDecimalText(const std::string& Text, int64_t Decimals, bool Round) {
    const bool negative = !Text.empty() && Text[0] == '-';
    std::string whole = Text.substr(negative ? 1 : 0);
    std::string fraction;
    if (const size_t dot = whole.find('.'); dot != std::string::npos) {
        fraction = whole.substr(dot + 1);
        whole.resize(dot);
    }
    const size_t keep = static_cast<size_t>(Decimals);
    bool carry = false;
    if (fraction.size() > keep) {
        carry = Round && fraction[keep] >= '5';
        fraction.resize(keep);
    } else {
        fraction.append(keep - fraction.size(), '0');
    }
    std::string digits = whole + fraction;
    for (size_t i = digits.size(); carry && i-- > 0;) {
        if (digits[i] == '9') {
            digits[i] = '0';
        } else {
            ++digits[i];
            carry = false;
        }
    }
    if (carry) digits.insert(digits.begin(), '1');
    const size_t wholeDigits = digits.size() - keep;
    std::string out;
    if (negative && digits.find_first_not_of('0') != std::string::npos) out = "-";
    out.append(digits, 0, wholeDigits);
    if (keep > 0) {
        out += '.';
        out.append(digits, wholeDigits, keep);
    }
    return out;
}

void RoundOrTruncate(TQVLVariant& Self, TQVLVariant* Value, bool Round) {
    if (Value == nullptr) {
        if (Self.GetIsNull()) {
            Self.Clear(bftSignedInt64);
            return;
        }
        Self.Cast(bftExtended);
        const long double x = Self.GetAsExtended();
        const int64_t r = WholeToInt64(Round ? std::nearbyint(x) : std::trunc(x));
        Self.Clear(bftSignedInt64);
        Self.SetAsInt64(r);
        return;
    }
    if (Self.GetIsNull()) {
        Self.Clear(bftVarchar);
        return;
    }
    // The number of decimals is read and checked before the cell changes.
    Value->Cast(bftSignedInt64);
    const int64_t n = Value->GetAsInt64();
    if (n < 0) throw ERangeError();
    if (!IsFloatKind(Self.FDataType)) Self.Cast(bftExtended);
    const long double x = GetFloat(Self, Self.FDataType);
    const bool fractional = std::isfinite(x) && x != std::trunc(x);
    if (fractional && (x > 0 || !Round)) {
        int64_t scale = 1;
        for (int64_t i = 0; i < n; ++i) {
            scale *= 10;
            if (scale > INT32_MAX) throw EIntOverflow();
        }
    }
    // The decimal digits of the value as written are rounded or cut, so that 2.675 rounds to
    // 2.68 although its nearest binary value lies below it.
    const int64_t decimals = std::min<int64_t>(n, 18);
    const std::string text = std::isfinite(x)
                                 ? RoundDecimalText(ShortestDecimal(Self), decimals, Round)
                                 : FixedText(x, decimals);
    Self.Clear(bftVarchar);
    Self.SetAsString(text);
}

// The bytes of a text cell up to its terminator (for a CLOB, up to the first zero character or
// the end of its data).
std::string_view TextBytes(const TQVLVariant& v) {
    if (!IsWideBaseType(v.FDataType)) return AnsiDataText(v.FPData, v.FDataSize);
    return {static_cast<const char*>(v.FPData),
            2 * static_cast<size_t>(WideDataTextLength(v.FPData, v.FDataSize))};
}

// Date and time of a date-kind cell as a moment of the calendar.
void CellMoment(const TQVLVariant& v, int64_t& Day, int32_t& MSecOfDay) {
    if (!SplitDateTime(v.GetAsTDateTime(), Day, MSecOfDay)) throw EConvertError();
    Day += DateDelta;
    if (Day < 1 || Day > MaxCalendarDay) throw EConvertError();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Operators

namespace {

// Runs an addition, subtraction, multiplication or negation: a result outside its kind (a whole
// number outside its integer width, a finite number outside its float kind) is the arithmetic
// overflow error 30139, naming the operator, whichever host error found it.
template <class TStep> void WithOverflowCode(std::string_view Symbol, TStep&& Step) {
    try {
        Step();
    } catch (const EIntOverflow& e) {
        throw EQVLException(30139, msg::ArithmeticOverflow, {Symbol, std::string_view(e.what())});
    } catch (const EOverflow& e) {
        throw EQVLException(30139, msg::ArithmeticOverflow, {Symbol, std::string_view(e.what())});
    } catch (const ERangeError& e) {
        throw EQVLException(30139, msg::ArithmeticOverflow, {Symbol, std::string_view(e.what())});
    }
}

} // namespace

void TQVLVariant::Add(const TQVLVariant& Value) {
    WithOverflowCode("+", [&] {
        if (ArithmeticFast<ArithOp::Add>(*this, Value)) return;
        Arithmetic(*this, Value, ArithOp::Add, 30124, "+");
    });
}
void TQVLVariant::Sub(const TQVLVariant& Value) {
    WithOverflowCode("-", [&] {
        if (ArithmeticFast<ArithOp::Sub>(*this, Value)) return;
        Arithmetic(*this, Value, ArithOp::Sub, 30125, "-");
    });
}
void TQVLVariant::Mul(const TQVLVariant& Value) {
    WithOverflowCode("*", [&] {
        if (ArithmeticFast<ArithOp::Mul>(*this, Value)) return;
        Arithmetic(*this, Value, ArithOp::Mul, 30126, "*");
    });
}

void TQVLVariant::Division(const TQVLVariant& Value) {
    try {
        if (ArithmeticFast<ArithOp::Div>(*this, Value)) return;
        Arithmetic(*this, Value, ArithOp::Div, 30127, "/");
    } catch (const EQVLException&) {
        throw;
    } catch (const std::exception& e) {
        throw EQVLException(30128, msg::DivisionError, {std::string_view(e.what())});
    }
}

void TQVLVariant::InvertValue() {
    if (GetIsNull()) return;
    switch (FDataType) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
        SetInteger(*this, FDataType, NegateSigned(FDataType, GetInteger(*this, FDataType)));
        break;
    case bftUnsignedInt8: {
        // Stored through the signed accessor of the same width, which -v must fit; the
        // unsigned cell keeps the low-order bytes.
        const int64_t v = -int64_t(GetAsByte());
        if (!FitsIntegerBaseType(bftSignedInt8, v)) throw ERangeError();
        SetAsShortint(static_cast<int8_t>(v));
        break;
    }
    case bftUnsignedInt16: {
        const int64_t v = -int64_t(GetAsWord());
        if (!FitsIntegerBaseType(bftSignedInt16, v)) throw ERangeError();
        SetAsSmallint(static_cast<int16_t>(v));
        break;
    }
    case bftUnsignedInt32: {
        const int64_t v = -int64_t(GetAsCardinal());
        if (!FitsIntegerBaseType(bftSignedInt32, v)) throw ERangeError();
        SetAsInteger(static_cast<int32_t>(v));
        break;
    }
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
        SetFloat(*this, FDataType, -GetFloat(*this, FDataType));
        break;
    case bftDate:
        SetAsQVLDate(Wrap32(0, GetAsQVLDate(), ArithOp::Sub));
        break;
    case bftTime:
        SetAsQVLTime(Wrap32(MSecsPerDay, GetAsQVLTime(), ArithOp::Sub));
        break;
    case bftDateTime: {
        const TQVLDateTime v = GetAsQVLDateTime();
        SetAsQVLDateTime({Wrap32(0, v.Date, ArithOp::Sub), Wrap32(0, v.Time, ArithOp::Sub)});
        break;
    }
    case bftLogical:
        // A Boolean has no sign: negating one is refused rather than read as NOT.
        throw EQVLException(50400, msg::ExprBooleanArithmetic, {"-"});
    default:
        throw EQVLException(30123, msg::CannotInvertValue, {BaseFieldTypeToSqlName(FDataType)});
    }
}

// ---------------------------------------------------------------------------------------------
// Numeric functions

void TQVLVariant::AbsData() {
    if (GetIsNull()) return;
    switch (FDataType) {
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64: {
        const int64_t v = GetInteger(*this, FDataType);
        SetInteger(*this, FDataType, v < 0 ? NegateSigned(FDataType, v) : v);
        break;
    }
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32:
        break;
    case bftSingle:
    case bftDouble:
    case bftExtended:
    case bftCurrency:
        SetFloat(*this, FDataType, std::fabs(GetFloat(*this, FDataType)));
        break;
    default:
        NotNumeric(11651, "*");
    }
}

void TQVLVariant::SignData() {
    if (GetIsNull()) return;
    if (IsIntegerBaseType(FDataType)) {
        const int64_t v = GetInteger(*this, FDataType);
        SetInteger(*this, FDataType, (v > 0) - (v < 0));
    } else if (IsFloatKind(FDataType)) {
        const long double v = GetFloat(*this, FDataType);
        SetFloat(*this, FDataType, static_cast<long double>((v > 0) - (v < 0)));
    } else {
        NotNumeric(11652, "*");
    }
}

namespace {

void CeilingOrFloor(TQVLVariant& v, bool Ceiling) {
    if (v.GetIsNull()) return;
    if (IsIntegerBaseType(v.FDataType)) {
        // A 64-bit value outside 32 bits overflows instead of keeping its low 32 bits.
        if (v.FDataType == bftSignedInt64) {
            const int64_t x = v.GetAsInt64();
            if (x < INT32_MIN || x > INT32_MAX) throw EIntOverflow();
        }
        v.Cast(bftSignedInt32);
    } else if (IsFloatKind(v.FDataType)) {
        const long double x = GetFloat(v, v.FDataType);
        const int32_t r = WholeToInt32(Ceiling ? std::ceil(x) : std::floor(x));
        v.Clear(bftSignedInt32);
        v.SetAsInteger(r);
    } else {
        v.SetNull();
    }
}

} // namespace

void TQVLVariant::CeilingData() {
    CeilingOrFloor(*this, true);
}
void TQVLVariant::FloorData() {
    CeilingOrFloor(*this, false);
}

void TQVLVariant::ModData(TQVLVariant& Value) {
    if (GetIsNull() || !IsNumericBaseType(FDataType) || !IsNumericBaseType(Value.FDataType)) {
        SetNull();
        return;
    }
    Cast(bftSignedInt64);
    Value.Cast(bftSignedInt64);
    const int64_t a = GetAsInt64();
    const int64_t b = Value.GetAsInt64();
    if (b == 0) throw EDivByZero();
    SetAsInt64(b == -1 ? 0 : a % b);
}

void TQVLVariant::PowerData(TQVLVariant& Value) {
    if (GetIsNull() || !IsNumericBaseType(FDataType) || !IsNumericBaseType(Value.FDataType)) {
        SetNull();
        return;
    }
    const bool integers = IsIntegerBaseType(FDataType) && IsIntegerBaseType(Value.FDataType);
    const TQVLBaseFieldType t = integers ? bftSignedInt64 : bftExtended;
    Cast(t);
    Value.Cast(t);
    const long double a = integers ? static_cast<long double>(GetAsInt64()) : GetAsExtended();
    const long double b =
        integers ? static_cast<long double>(Value.GetAsInt64()) : Value.GetAsExtended();
    if (a == 0 && b < 0) throw EZeroDivide();
    const long double r = CheckFloatResult(std::pow(a, b), std::isfinite(a) && std::isfinite(b));
    if (integers)
        SetAsInt64(WholeToInt64(std::trunc(r)));
    else
        SetAsExtended(r);
}

void TQVLVariant::RandomData(TQVLVariant* Value) {
    if (GetIsNull() || Value == nullptr) {
        // 53 random bits as a fraction in [0, 1).
        const long double r = static_cast<long double>(NextRandom() >> 11) * 0x1p-53L;
        Clear(bftExtended);
        SetAsExtended(r);
        return;
    }
    Value->Cast(bftSignedInt32);
    const int32_t range = Value->GetAsInteger();
    // 0 <= n < range; a range without such numbers gives 0.
    const int32_t n =
        range <= 0
            ? 0
            : static_cast<int32_t>(((NextRandom() >> 32) * static_cast<uint64_t>(range)) >> 32);
    Clear(bftSignedInt32);
    SetAsInteger(n);
}

void TQVLVariant::RoundData(TQVLVariant* Value) {
    RoundOrTruncate(*this, Value, true);
}
void TQVLVariant::TruncateData(TQVLVariant* Value) {
    RoundOrTruncate(*this, Value, false);
}

// ---------------------------------------------------------------------------------------------
// Bitwise and logical operators

void TQVLVariant::AndData(const TQVLVariant& Value) {
    Bitwise(*this, Value, BitOp::And, 11645);
}
void TQVLVariant::OrData(const TQVLVariant& Value) {
    Bitwise(*this, Value, BitOp::Or, 11646);
}
void TQVLVariant::XorData(const TQVLVariant& Value) {
    Bitwise(*this, Value, BitOp::Xor, 11650);
}
void TQVLVariant::ShlData(const TQVLVariant& Value) {
    Bitwise(*this, Value, BitOp::Shl, 11648);
}
void TQVLVariant::ShrData(const TQVLVariant& Value) {
    Bitwise(*this, Value, BitOp::Shr, 11649);
}

void TQVLVariant::NotData() {
    if (GetIsNull()) return;
    if (FDataType == bftLogical) {
        SetAsBoolean(!GetAsBoolean());
        return;
    }
    if (!IsIntegerBaseType(FDataType)) NotNumeric(11647, "*");
    const int64_t v = GetInteger(*this, FDataType);
    int64_t r;
    switch (FDataType) {
    case bftUnsignedInt8:
        r = static_cast<uint8_t>(~v);
        break;
    case bftUnsignedInt16:
        r = static_cast<uint16_t>(~v);
        break;
    case bftUnsignedInt32:
        r = static_cast<uint32_t>(~v);
        break;
    default:
        r = ~v; // the complement of a signed value stays in its range
        break;
    }
    SetInteger(*this, FDataType, r);
}

// ---------------------------------------------------------------------------------------------
// Transcendental functions

void TQVLVariant::ExpData() {
    Transcendental(*this, "EXP", 12488, [](long double x) { return std::exp(x); });
}

void TQVLVariant::LogData(const TQVLVariant* Base) {
    if (GetIsNull()) return;
    const bool withBase = Base != nullptr && !Base->GetIsNull();
    const long double base = withBase ? Base->GetAsExtended() : 0;
    Transcendental(*this, "LOG", 12489, [&](long double x) {
        const long double ln = CheckedLn(x);
        return withBase ? CheckedQuotient(ln, CheckedLn(base)) : ln;
    });
}

void TQVLVariant::Log10Data() {
    Transcendental(*this, "LOG10", 12490, [](long double x) {
        CheckedLn(x);
        return std::log10(x);
    });
}

void TQVLVariant::CosData() {
    Transcendental(*this, "COS", 12491, [](long double x) { return std::cos(x); });
}
void TQVLVariant::SinData() {
    Transcendental(*this, "SIN", 12492, [](long double x) { return std::sin(x); });
}
void TQVLVariant::AcosData() {
    Transcendental(*this, "ACOS", 12495, [](long double x) { return std::acos(x); });
}
void TQVLVariant::AsinData() {
    Transcendental(*this, "ASIN", 12496, [](long double x) { return std::asin(x); });
}
void TQVLVariant::AtanData() {
    Transcendental(*this, "ATAN", 12502, [](long double x) { return std::atan(x); });
}

void TQVLVariant::Atan2Data(const TQVLVariant* YCoord) {
    if (GetIsNull() || YCoord == nullptr || YCoord->GetIsNull()) return;
    const long double y = YCoord->GetAsExtended();
    Transcendental(*this, "ATAN2", 12503, [y](long double x) { return std::atan2(y, x); });
}

void TQVLVariant::CotData() {
    Transcendental(*this, "COT", 12506,
                   [](long double x) { return CheckedQuotient(1, std::tan(x)); });
}
void TQVLVariant::TanData() {
    Transcendental(*this, "TAN", 12507, [](long double x) { return std::tan(x); });
}
void TQVLVariant::SqrtData() {
    Transcendental(*this, "SQRT", 12512, [](long double x) {
        if (x < 0) throw EInvalidOp();
        return std::sqrt(x);
    });
}
void TQVLVariant::DegreesData() {
    Transcendental(*this, "DEGREES", 12513, [](long double x) { return x / Pi * 180; });
}
void TQVLVariant::RadiansData() {
    Transcendental(*this, "RADIANS", 12514, [](long double x) { return x / 180 * Pi; });
}

void TQVLVariant::SqrData() {
    if (GetIsNull()) return;
    if (IsFloatKind(FDataType)) {
        const long double v = GetFloat(*this, FDataType);
        SetAsExtended(CheckFloatResult(v * v, std::isfinite(v)));
        return;
    }
    if (!IsIntegerBaseType(FDataType)) NotNumeric(12511, "SQR");
    // The accessor the square is stored through, the largest square it may be, and whether a
    // larger one is the range error (16-bit operands) or the integer-overflow error.
    struct Rule {
        TQVLBaseFieldType Into;
        int64_t Limit;
        bool RangeError;
    };
    static constexpr Rule rules[] = {
        {bftUnsignedInt16, INT64_MAX, true},          // bftSignedInt8: always fits
        {bftUnsignedInt32, INT64_MAX, true},          // bftSignedInt16: always fits
        {bftSignedInt64, INT32_MAX, false},           // bftSignedInt32
        {bftSignedInt64, INT64_MAX, false},           // bftSignedInt64 (checked below)
        {bftUnsignedInt16, INT16_MAX, true},          // bftUnsignedInt8
        {bftUnsignedInt32, INT32_MAX, true},          // bftUnsignedInt16
        {bftSignedInt64, int64_t(UINT32_MAX), false}, // bftUnsignedInt32
    };
    const Rule& rule = rules[FDataType - bftSignedInt8];
    const int64_t v = GetInteger(*this, FDataType);
    int64_t square;
    if (__builtin_mul_overflow(v, v, &square) || square > rule.Limit) {
        if (rule.RangeError) throw ERangeError();
        throw EIntOverflow();
    }
    SetInteger(*this, rule.Into, square);
}

void TQVLVariant::PiData() {
    SetAsExtended(Pi);
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal text

void TQVLVariant::HexData(TQVLHexStringFormat Format) {
    if (FIsNull != 0) return;
    const bool text = IsStringOrClobBaseType(FDataType);
    if (!text && !IsIntegerBaseType(FDataType)) {
        Clear(bftChar);
        return;
    }
    if (GetIsNull()) return;
    std::string out = Format == ahexfDollar ? "$" : Format == ahexfZeroX ? "0x" : "";
    static constexpr char digits[] = "0123456789ABCDEF";
    if (text) {
        for (unsigned char c : TextBytes(*this)) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    } else {
        const int64_t v = GetInteger(*this, FDataType);
        int width;
        uint64_t bits;
        if (FDataType == bftSignedInt64) {
            width = 16;
            bits = static_cast<uint64_t>(v);
        } else if (v < 0) {
            width = 8; // 32-bit two's complement
            bits = static_cast<uint32_t>(static_cast<int32_t>(v));
        } else {
            const int32_t size = FixedDataSize(FDataType);
            width = size * 2;
            bits = static_cast<uint64_t>(v);
        }
        char buf[24];
        std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(bits));
        out += buf;
    }
    if (Format == ahexfZeroX)
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Clear(bftWideChar);
    SetAsWideString(AnsiToWide(out));
}

// ---------------------------------------------------------------------------------------------
// Date arithmetic

void TQVLVariant::DateAdd(TQVLDatePart DatePart, int32_t Number) {
    if (DatePart >= dpUNDEFINED) return;
    try {
        if (!IsDateTimeBaseType(FDataType)) Cast(bftDateTime);
        int64_t day;
        int32_t msec;
        CellMoment(*this, day, msec);
        if (!DateAddMoment(DatePart, Number, day, msec)) throw EConvertError();
        // The joined moment goes through the date-time accessor, so a date or time cell keeps
        // its kind.
        SetAsQVLDateTime({static_cast<int32_t>(day), msec});
    } catch (...) {
        try {
            Clear(bftUnknown);
        } catch (...) {
        }
    }
}

void TQVLVariant::DateDiff(TQVLDatePart DatePart, TQVLVariant& StartDate, TQVLVariant& EndDate) {
    if (DatePart >= dpUNDEFINED) return;
    try {
        if (!IsDateTimeBaseType(StartDate.FDataType)) StartDate.Cast(bftDateTime);
        if (!IsDateTimeBaseType(EndDate.FDataType)) EndDate.Cast(bftDateTime);
        if (StartDate.GetIsNull() || EndDate.GetIsNull()) throw EConvertError();
        const bool reversed = StartDate.Compare(EndDate) == cmprGreater;
        const TQVLVariant& first = reversed ? EndDate : StartDate;
        const TQVLVariant& last = reversed ? StartDate : EndDate;
        int64_t firstDay, lastDay, count;
        int32_t firstMSec, lastMSec;
        CellMoment(first, firstDay, firstMSec);
        CellMoment(last, lastDay, lastMSec);
        if (!DateDiffMoments(DatePart, firstDay, firstMSec, lastDay, lastMSec, count))
            throw EConvertError();
        if (reversed) count = -count;
        if (count < INT32_MIN || count > INT32_MAX) throw EIntOverflow();
        Clear(bftSignedInt32);
        SetAsInteger(static_cast<int32_t>(count));
    } catch (...) {
        try {
            Clear(bftUnknown);
        } catch (...) {
        }
    }
}

} // namespace qvl
