#include "core/variant_compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/constants.h"
#include "core/crc32.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

constexpr bool IsStringKind(TQVLBaseFieldType t) noexcept {
    return t >= bftChar && t <= bftWideVarchar;
}

TQVLCompareResult FromOrder(int Order) noexcept {
    return Order < 0 ? cmprLower : Order > 0 ? cmprGreater : cmprEqual;
}

template <typename T> TQVLCompareResult Order3(T Left, T Right) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        if (Left < Right) return cmprLower;
        if (Right < Left) return cmprGreater;
        if (Left == Right) return cmprEqual;
        // A NaN orders after every number and equals another NaN, so the order stays total
        // (index searches and sorts rely on it); numbers are untouched by this.
        const bool leftNaN = std::isnan(Left), rightNaN = std::isnan(Right);
        return leftNaN == rightNaN ? cmprEqual : leftNaN ? cmprGreater : cmprLower;
    }
    // Equal only when equal.
    return Left == Right ? cmprEqual : Left < Right ? cmprLower : cmprGreater;
}

// Compares two texts of the given width, each limited to Limit characters when Limit >= 0.
TQVLCompareResult CompareTexts(const void* LeftData, int32_t LeftSize, const void* RightData,
                               int32_t RightSize, bool Wide, bool CaseInsensitive, int32_t Limit) {
    if (Wide) {
        std::u16string l = WideDataText(LeftData, LeftSize);
        std::u16string r = WideDataText(RightData, RightSize);
        if (Limit >= 0) {
            l.resize(std::min(l.size(), static_cast<size_t>(Limit)));
            r.resize(std::min(r.size(), static_cast<size_t>(Limit)));
        }
        return FromOrder(CompareWide(l, r, CaseInsensitive));
    }
    std::string_view l = AnsiDataText(LeftData, LeftSize);
    std::string_view r = AnsiDataText(RightData, RightSize);
    if (Limit >= 0) {
        l = l.substr(0, static_cast<size_t>(Limit));
        r = r.substr(0, static_cast<size_t>(Limit));
    }
    return FromOrder(CompareAnsi(l, r, CaseInsensitive));
}

// True for a text whose content is empty. Such a text has no form in another text type
// (conversion makes no buffer of it), yet it is still a text.
bool IsEmptyTextData(const void* Data, int32_t Size, TQVLBaseFieldType Type) noexcept {
    if (Data == nullptr || !IsStringOrClobBaseType(Type)) return false;
    return IsWideBaseType(Type) ? WideDataTextLength(Data, Size) == 0
                                : AnsiDataText(Data, Size).empty();
}

// A number of any numeric kind, widened.
long double NumberDataValue(const void* Data, TQVLBaseFieldType Type) noexcept {
    switch (Type) {
    case bftSingle:
        return LoadLE<float>(Data);
    case bftDouble:
    case bftCurrency:
        return LoadLE<double>(Data);
    case bftExtended:
        return LoadExtended(Data);
    default:
        return static_cast<long double>(IntegerDataValue(Data, Type));
    }
}

bool IsWideTextMeeting(TQVLBaseFieldType t) noexcept {
    return t == bftWideChar || t == bftWideVarchar || t == bftWideClob;
}

// Number of characters of a cell's text for a partial-key limit: the characters before the
// terminator, or for a CLOB all of its characters.
int32_t PartialKeyLength(const TQVLVariant& Value) noexcept {
    if (Value.FDataType == bftWideClob && !Value.GetIsNull()) return Value.FDataSize / 2;
    return Value.StrLen();
}

template <typename T> TQVLCompareResult OrderLoaded(const void* Left, const void* Right) noexcept {
    return Order3(LoadLE<T>(Left), LoadLE<T>(Right));
}

// An integer of any kind as the floating-point type it is promoted to (through the conversion's
// widening, so that the fast path meets the same value as the general one).
template <typename T> T IntegerAsFloat(const void* Data, TQVLBaseFieldType Type) noexcept {
    return static_cast<T>(static_cast<long double>(IntegerDataValue(Data, Type)));
}

// Two values that are not NULL, of one fixed-size type or an integer against a Single or a
// Double, compared directly: the promotion and conversion of the general way give the same
// result for these pairs. False leaves the pair to CompareValueData (also for short data, which
// it reports).
bool CompareFixedFast(const TQVLVariant& L, const TQVLVariant& R,
                      TQVLCompareResult& Result) noexcept {
    const TQVLBaseFieldType lt = L.FDataType, rt = R.FDataType;
    const void* l = L.FPData;
    const void* r = R.FPData;
    const int32_t lFixed = FixedDataSize(lt);
    if (lFixed <= 0 || L.FDataSize < lFixed) return false;
    if (lt == rt) {
        if (R.FDataSize < lFixed) return false;
        switch (lt) {
        case bftSignedInt8:
            Result = OrderLoaded<int8_t>(l, r);
            return true;
        case bftSignedInt16:
            Result = OrderLoaded<int16_t>(l, r);
            return true;
        case bftSignedInt32:
        case bftDate:
        case bftTime:
            Result = OrderLoaded<int32_t>(l, r);
            return true;
        case bftSignedInt64:
            Result = OrderLoaded<int64_t>(l, r);
            return true;
        case bftUnsignedInt8:
            Result = OrderLoaded<uint8_t>(l, r);
            return true;
        case bftUnsignedInt16:
            Result = OrderLoaded<uint16_t>(l, r);
            return true;
        case bftUnsignedInt32:
            Result = OrderLoaded<uint32_t>(l, r);
            return true;
        case bftSingle:
            Result = OrderLoaded<float>(l, r);
            return true;
        case bftDouble:
        case bftCurrency:
            Result = OrderLoaded<double>(l, r);
            return true;
        default:
            return false;
        }
    }
    const int32_t rFixed = FixedDataSize(rt);
    if (rFixed <= 0 || R.FDataSize < rFixed) return false;
    if (IsIntegerBaseType(lt)) {
        if (rt == bftDouble) {
            Result = Order3(IntegerAsFloat<double>(l, lt), LoadLE<double>(r));
            return true;
        }
        if (rt == bftSingle) {
            Result = Order3(IntegerAsFloat<float>(l, lt), LoadLE<float>(r));
            return true;
        }
    } else if (IsIntegerBaseType(rt)) {
        if (lt == bftDouble) {
            Result = Order3(LoadLE<double>(l), IntegerAsFloat<double>(r, rt));
            return true;
        }
        if (lt == bftSingle) {
            Result = Order3(LoadLE<float>(l), IntegerAsFloat<float>(r, rt));
            return true;
        }
    }
    return false;
}

} // namespace

TQVLCompareResult CompareIntegerValues(int64_t Left, int64_t Right) noexcept {
    return Order3(Left, Right);
}

TQVLCompareResult CompareIntegerData(const void* LeftData, TQVLBaseFieldType LeftType,
                                     const void* RightData, TQVLBaseFieldType RightType) noexcept {
    // Every integer kind fits a signed 64-bit value, so both are compared mathematically.
    return CompareIntegerValues(IntegerDataValue(LeftData, LeftType),
                                IntegerDataValue(RightData, RightType));
}

TQVLCompareResult MapNullCompareResult(TQVLCompareResult Result) noexcept {
    switch (Result) {
    case cmprLeftNull:
        return cmprLower;
    case cmprRightNull:
        return cmprGreater;
    case cmprBothNull:
        return cmprEqual;
    default:
        return Result;
    }
}

TQVLCompareResult CompareValueData(const void* LeftData, int32_t LeftSize,
                                   TQVLBaseFieldType LeftType, const void* RightData,
                                   int32_t RightSize, TQVLBaseFieldType RightType,
                                   bool CaseInsensitive, int32_t PartialLength) {
    const TQVLBaseFieldType t =
        LeftType == RightType ? LeftType : PromoteBaseFieldTypes(LeftType, RightType);
    if (t == bftUnknown && LeftType != RightType)
        throw EQVLException(30044, msg::CannotCompareIncompatible,
                            {BaseFieldTypeToSqlName(LeftType), BaseFieldTypeToSqlName(RightType)});
    // Integers of any two kinds meet by their mathematical values, and a currency amount meets
    // any number as a number, in either order: promoting such pairs can change a value (-1 into
    // an unsigned type; currency on the left with an integer truncates the amount, with a
    // Single rounds it, so the answer would depend on the order of the operands).
    const bool integers = IsIntegerBaseType(LeftType) && IsIntegerBaseType(RightType);
    if (integers || (LeftType == bftCurrency && IsNumericBaseType(RightType)) ||
        (IsNumericBaseType(LeftType) && RightType == bftCurrency)) {
        if (LeftData == nullptr || RightData == nullptr || LeftSize < FixedDataSize(LeftType) ||
            RightSize < FixedDataSize(RightType))
            throw EQVLException(30140, msg::ValueIsNull);
        if (integers) return CompareIntegerData(LeftData, LeftType, RightData, RightType);
        return Order3(NumberDataValue(LeftData, LeftType), NumberDataValue(RightData, RightType));
    }
    switch (t) {
    case bftBlob:
    case bftBytes:
    case bftVarBytes:
    case bftBFile:
    case bftUnknown:
        throw EQVLException(30047, msg::UnknownDataType, {BaseFieldTypeToSqlName(t)});
    default:
        break;
    }

    // Each side that is not of the meeting type (or a text of its width) is converted.
    // Short results stay on the stack.
    alignas(8) uint8_t leftLocal[16], rightLocal[16];
    TScopedMemoryBlock leftTemp, rightTemp;
    auto convert = [t](const void*& Data, int32_t& Size, TQVLBaseFieldType Type, uint8_t* Local,
                       TScopedMemoryBlock& Temp) {
        if (IsStringOrClobBaseType(t) && IsEmptyTextData(Data, Size, Type)) {
            // An empty text meets a text of the other width as that width's empty text.
            static constexpr char16_t emptyText[1] = {0};
            Data = emptyText;
            Size = IsWideTextMeeting(t) ? 2 : 1;
            return;
        }
        void* result = ConvertDataInto(Data, Type, t, Local, 16, Size, Size);
        Temp.Reset(result == Local ? nullptr : result);
        Data = result;
    };
    if (LeftType != t && !IsSameWidthTextTypes(LeftType, t) && LeftData != nullptr)
        convert(LeftData, LeftSize, LeftType, leftLocal, leftTemp);
    if (RightType != t && !IsSameWidthTextTypes(RightType, t) && RightData != nullptr)
        convert(RightData, RightSize, RightType, rightLocal, rightTemp);
    if (LeftData == nullptr || RightData == nullptr) throw EQVLException(30140, msg::ValueIsNull);

    if (IsStringOrClobBaseType(t))
        return CompareTexts(LeftData, LeftSize, RightData, RightSize, IsWideTextMeeting(t),
                            CaseInsensitive, PartialLength);

    const int32_t fixed = FixedDataSize(t);
    if (LeftSize < fixed || RightSize < fixed) throw EQVLException(30140, msg::ValueIsNull);
    switch (t) {
    case bftSingle:
        return Order3(LoadLE<float>(LeftData), LoadLE<float>(RightData));
    case bftDouble:
    case bftCurrency:
        return Order3(LoadLE<double>(LeftData), LoadLE<double>(RightData));
    case bftExtended:
        return Order3(LoadExtended(LeftData), LoadExtended(RightData));
    case bftDate:
    case bftTime:
        return Order3(LoadLE<int32_t>(LeftData), LoadLE<int32_t>(RightData));
    case bftDateTime: {
        const auto* l = static_cast<const uint8_t*>(LeftData);
        const auto* r = static_cast<const uint8_t*>(RightData);
        const TQVLCompareResult byDate = Order3(LoadLE<int32_t>(l), LoadLE<int32_t>(r));
        return byDate != cmprEqual ? byDate
                                   : Order3(LoadLE<int32_t>(l + 4), LoadLE<int32_t>(r + 4));
    }
    case bftLogical:
        return Order3(LoadLE<uint16_t>(LeftData) != 0, LoadLE<uint16_t>(RightData) != 0);
    default:
        // A value of another kind converted to an integer meeting type (a Boolean met by an
        // integer) compares as integers of that type.
        if (IsIntegerBaseType(t)) return CompareIntegerData(LeftData, t, RightData, t);
        throw EQVLException(30047, msg::UnknownDataType, {BaseFieldTypeToSqlName(t)});
    }
}

bool IsBLOBKindPair(TQVLBaseFieldType LeftType, TQVLBaseFieldType RightType) noexcept {
    return (IsBLOBBaseType(LeftType) && IsStringOrClobBaseType(RightType)) ||
           (IsBLOBBaseType(RightType) && IsStringOrClobBaseType(LeftType)) ||
           (IsBLOBBaseType(LeftType) && IsBLOBBaseType(RightType));
}

TQVLCompareResult CompareBLOBKindData(const void* LeftData, int32_t LeftSize,
                                      TQVLBaseFieldType LeftType, const void* RightData,
                                      int32_t RightSize, TQVLBaseFieldType RightType,
                                      bool CaseInsensitive, int32_t PartialLength) {
    if (LeftData == nullptr || RightData == nullptr) throw EQVLException(30140, msg::ValueIsNull);
    if (LeftType == bftBlob && RightType == bftBlob) {
        // A value read from a record may carry a terminator after its bytes, one read through
        // a dataset does not: zero bytes at the end do not count.
        const auto length = [](const void* Data, int32_t Size) {
            const auto* p = static_cast<const uint8_t*>(Data);
            int32_t n = std::max(Size, 0);
            while (n > 0 && p[n - 1] == 0)
                --n;
            return n;
        };
        const int32_t l = length(LeftData, LeftSize), r = length(RightData, RightSize);
        const size_t common = static_cast<size_t>(std::min(l, r));
        const int order = common == 0 ? 0 : std::memcmp(LeftData, RightData, common);
        return order != 0 ? FromOrder(order) : Order3(l, r);
    }
    // A BLOB against text holds 8-bit text: it meets the other side as a MEMO would.
    const auto asText = [](TQVLBaseFieldType t) { return t == bftBlob ? bftClob : t; };
    return CompareValueData(LeftData, LeftSize, asText(LeftType), RightData, RightSize,
                            asText(RightType), CaseInsensitive, PartialLength);
}

uint64_t LongValueContentHash(const TQVLVariant& Value) noexcept {
    if (Value.GetIsNull()) return 0;
    const auto* p = static_cast<const uint8_t*>(Value.GetPData());
    int64_t n = std::max<int32_t>(Value.GetDataSize(), 0);
    switch (Value.GetDataType()) {
    case bftClob:
        n = static_cast<int64_t>(AnsiDataText(p, static_cast<int32_t>(n)).size());
        break;
    case bftWideClob:
        n = int64_t{2} * WideDataTextLength(p, static_cast<int32_t>(n));
        break;
    default:
        while (n > 0 && p[n - 1] == 0) --n;
        break;
    }
    uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
    for (int64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h ^ static_cast<uint64_t>(n);
}

// ---------------------------------------------------------------------------------------------
// The value cell's comparison and hashing

TQVLCompareResult TQVLVariant::Compare(const TQVLVariant& Value, bool TrueFalseNullLogic,
                                       bool CaseInsensitive, bool PartialKey) const {
    const bool selfNull = GetIsNull();
    const bool valueNull = Value.GetIsNull();
    TQVLCompareResult result;
    if (!selfNull && !valueNull && CompareFixedFast(*this, Value, result)) return result;
    if (!selfNull && !valueNull && IsStringKind(FDataType) && IsBLOBBaseType(Value.FDataType)) {
        result = Value.CompareMemoAndAnsiString(true, *this, TrueFalseNullLogic, CaseInsensitive,
                                                PartialKey);
    } else if (!selfNull && !valueNull && IsBLOBBaseType(FDataType) &&
               IsStringKind(Value.FDataType)) {
        result =
            CompareMemoAndAnsiString(false, Value, TrueFalseNullLogic, CaseInsensitive, PartialKey);
    } else if (!selfNull && !valueNull && IsBLOBKindPair(FDataType, Value.FDataType)) {
        result = CompareBLOBKindData(FPData, FDataSize, FDataType, Value.FPData, Value.FDataSize,
                                     Value.FDataType, CaseInsensitive,
                                     PartialKey ? PartialKeyLength(Value) : -1);
    } else if (selfNull || valueNull) {
        result = selfNull && valueNull ? cmprBothNull : selfNull ? cmprLeftNull : cmprRightNull;
    } else {
        result = CompareValueData(FPData, FDataSize, FDataType, Value.FPData, Value.FDataSize,
                                  Value.FDataType, CaseInsensitive,
                                  PartialKey ? PartialKeyLength(Value) : -1);
    }
    return TrueFalseNullLogic ? result : MapNullCompareResult(result);
}

TQVLCompareResult TQVLVariant::CompareMemoAndAnsiString(bool ReverseResult, const TQVLVariant& Str,
                                                        bool, bool CaseInsensitive,
                                                        bool PartialKey) const {
    const int32_t limit = PartialKey ? Str.StrLen() : -1;
    const TQVLVariant& left = ReverseResult ? Str : *this;
    const TQVLVariant& right = ReverseResult ? *this : Str;
    const bool leftNull = left.GetIsNull();
    const bool rightNull = right.GetIsNull();
    if (leftNull || rightNull)
        return leftNull && rightNull ? cmprBothNull : leftNull ? cmprLeftNull : cmprRightNull;
    // The BLOB kind is text of its own width, the pair meets in the wider one; a text ends at
    // its first zero character or at the end of its data.
    return CompareBLOBKindData(left.FPData, left.FDataSize, left.FDataType, right.FPData,
                               right.FDataSize, right.FDataType, CaseInsensitive, limit);
}

uint32_t TQVLVariant::GetBinaryHash() const noexcept {
    if (GetIsNull()) return NullValueHash;
    int32_t length;
    if (FixedDataSize(FDataType) > 0) // fixed-size values hash all their bytes
        length = FDataSize;
    else if (IsWideStringBaseType(FDataType))
        length = 2 * StrLen();
    else if (FDataType == bftChar || FDataType == bftVarchar)
        length = StrLen();
    else
        length = FDataSize;
    length = std::clamp(length, 0, std::max(FDataSize, 0));
    uint32_t h = CalcCRC32(ValueHashSeed, FPData, length);
    if (length <= ValueHashByteSumLimit) {
        const auto* p = static_cast<const uint8_t*>(FPData);
        for (int32_t i = 0; i < length; ++i)
            h += p[i];
    }
    return h;
}

void TQVLVariant::ConvertWideStringToAnsiStringIfNotUnicode() {
    if (!IsWideBaseType(FDataType)) return;
    const TQVLBaseFieldType target = FDataType == bftWideClob ? bftClob : bftChar;
    if (FPData != nullptr) {
        const auto* p = static_cast<const uint8_t*>(FPData);
        for (int32_t i = 1; i < FDataSize; i += 2)
            if (p[i] != 0) return;
        if (FIsNull == 0 && WideDataTextLength(FPData, FDataSize) == 0) {
            // An empty text has no conversion: it becomes the empty ANSI text.
            const char terminator = 0;
            SetData(&terminator, 1, target);
            return;
        }
    }
    Cast(target);
}

} // namespace qvl
