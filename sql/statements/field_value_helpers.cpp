#include "sql/statements/field_value_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/framework/dataset.h"
#include "dataset/framework/fields.h"
#include "platform/text.h"
#include "storage/schema/record_buffer.h"

namespace qvl {

namespace {

// Bytes of the cell's text before its terminator, never past the cell's data.
int32_t TextBytes(const TQVLVariant& Value) noexcept {
    const auto* p = static_cast<const uint8_t*>(Value.GetPData());
    const int32_t size = Value.GetDataSize();
    if (IsWideBaseType(Value.GetDataType())) {
        int32_t n = 0;
        while (n + 1 < size && (p[n] != 0 || p[n + 1] != 0)) n += 2;
        return n;
    }
    const void* zero = std::memchr(p, 0, static_cast<size_t>(size));
    return zero ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - p) : size;
}

void WriteBlob(const TQVLVariant& Value, TField& Field) {
    TDataSet* dataSet = Field.DataSet();
    if (!dataSet) throw EQVLException(30359, msg::ValueIsNull);
    std::unique_ptr<TStream> stream = dataSet->CreateBlobStream(&Field, bmWrite);
    const TQVLBaseFieldType type = Value.GetDataType();
    int32_t bytes = Value.GetDataSize();
    if (!IsBLOBBaseType(type) && Value.IsStringDataType()) bytes = TextBytes(Value);
    if (!IsBLOBBaseType(type) && IsWideBaseType(type)) {
        // These BLOB kinds hold 8-bit text: a wide text is narrowed as a VARCHAR narrows it
        // (Latin-1; any other character becomes '?'), never written as its UTF-16 bytes.
        const std::string narrow = WideToAnsi(std::u16string_view(
            static_cast<const char16_t*>(Value.GetPData()), static_cast<size_t>(bytes / 2)));
        if (!narrow.empty())
            stream->WriteBuffer(narrow.data(), static_cast<int32_t>(narrow.size()));
        stream.reset();
        return;
    }
    if (bytes > 0) stream->WriteBuffer(Value.GetPData(), bytes);
    stream.reset(); // freeing the stream stores the BLOB
}

bool IsFloatBaseType(TQVLBaseFieldType Type) noexcept {
    return Type == bftSingle || Type == bftDouble || Type == bftExtended || Type == bftCurrency;
}

// The host rule for a floating-point value; False when it has no 64-bit integer.
bool HostRuleInteger(long double Value, int64_t& Result) noexcept {
    const long double r = std::nearbyint(Value);
    if (!std::isfinite(r) || r < -9.2233720368547758e18L || r >= 9.2233720368547758e18L)
        return false;
    Result = static_cast<int64_t>(r);
    return true;
}

[[noreturn]] void RaiseOutOfRange(const TQVLVariant& Value, const TField& Field) {
    const TIntegerRange r = IntegerFieldRange(Field.DataType());
    throw EQVLException(
        50826, msg::DMLValueOutOfRange,
        {WideToUtf8(Value.GetAsWideString()), WideToUtf8(Field.FieldName),
         std::string(AdvancedFieldTypeToSqlName(FieldTypeToAdvancedFieldType(Field.DataType()))),
         r.Min, r.Max});
}

// The 64-bit integer Value stands for in an integer field: a floating-point value by the host
// rule; a value outside the field's range is refused (50826), never stored cut.
int64_t FittedInteger(const TQVLVariant& Value, const TField& Field) {
    int64_t v = 0;
    if (IsFloatBaseType(Value.GetDataType())) {
        if (!HostRuleInteger(Value.GetAsExtended(), v)) RaiseOutOfRange(Value, Field);
    } else if (const TQVLBaseFieldType t = Value.GetDataType();
               IsIntegerBaseType(t) && !Value.GetIsBlob() && !Value.GetIsNull() &&
               Value.GetPData() != nullptr && Value.GetDataSize() == FixedDataSize(t)) {
        // An integer held in its own kind (a bound parameter, a column's value): read in place,
        // as the conversion to 64 bits would read it, without a converted copy for each row.
        v = IntegerDataValue(Value.GetPData(), t);
    } else {
        v = Value.GetAsInt64();
    }
    const TIntegerRange r = IntegerFieldRange(Field.DataType());
    if (v < r.Min || v > r.Max) RaiseOutOfRange(Value, Field);
    return v;
}

void StoreInteger(const TQVLVariant& Value, TField& Field) {
    Field.SetAsLargeInt(FittedInteger(Value, Field));
}

} // namespace

void RaiseTableError(const std::string& Text) {
    static constexpr std::string_view Mark = " - Native error: ";
    const size_t at = Text.rfind(Mark);
    if (at != std::string::npos) {
        const std::string digits = Text.substr(at + Mark.size());
        int64_t code = 0;
        bool valid = !digits.empty() && digits.size() <= 9;
        for (char c : digits) {
            if (c < '0' || c > '9') valid = false;
            code = code * 10 + (c - '0');
        }
        if (valid && code > 0)
            throw EQVLException(static_cast<int32_t>(code), Text.substr(0, at));
    }
    throw EQVLException(50825, Text);
}

bool StoreValueInRecord(const TQVLVariant& Value, const TField& Field, int32_t Physical,
                        int32_t Offset, int32_t Size, int32_t Room, uint8_t* Record) {
    if (Value.GetIsNull()) {
        SetNullBit(Record, Physical, true);
        return true;
    }
    uint8_t* place = Record + Offset;
    if (Room == 0) {
        const int64_t v = FittedInteger(Value, Field);
        if (Size == 2) {
            const auto n = static_cast<uint16_t>(v);
            std::memcpy(place, &n, 2);
        } else if (Size == 4) {
            const auto n = static_cast<uint32_t>(v);
            std::memcpy(place, &n, 4);
        } else {
            std::memcpy(place, &v, 8);
        }
        SetNullBit(Record, Physical, false);
        return true;
    }
    if (Value.GetIsBlob() ||
        (Value.GetDataType() != bftVarchar && Value.GetDataType() != bftChar))
        return false;
    // The bytes up to the first zero, cut to the field's room; an empty text is NULL.
    const std::string_view text = AnsiDataText(Value.GetPData(), Value.GetDataSize() - 1);
    const size_t length = std::min(text.size(), static_cast<size_t>(Room));
    if (length == 0) {
        SetNullBit(Record, Physical, true);
        return true;
    }
    std::memcpy(place, text.data(), length);
    place[length] = 0;
    SetNullBit(Record, Physical, false);
    return true;
}

bool IsIntegerFieldType(int32_t Type) noexcept {
    switch (static_cast<TFieldType>(Type)) {
    case ftShortint:
    case ftByte:
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftAutoInc:
    case ftLongWord:
    case ftLargeint:
        return true;
    default:
        return false;
    }
}

void PrepareIntegerValue(TQVLVariant& Value, const TField& Field) {
    // Text and other kinds are left to the engine's conversion, which refuses what it cannot read.
    if (Value.GetIsNull() || !Value.IsNumericDataType()) return;
    const int64_t v = FittedInteger(Value, Field);
    if (IsFloatBaseType(Value.GetDataType())) Value.SetAsInt64(v);
}

// Text into a text field as the field stores it: cut to its size, zeros after.
static void StoreText(std::string_view Text, TField& Field) {
    const size_t dataSize = static_cast<size_t>(std::max(Field.DataSize(), 0));
    const size_t size = std::min(static_cast<size_t>(std::max(Field.Size(), 0)), dataSize);
    const size_t length = std::min(Text.size(), size);
    alignas(8) uint8_t small[256];
    std::vector<uint8_t> large;
    uint8_t* data = small;
    if (dataSize > sizeof small) {
        large.resize(dataSize);
        data = large.data();
    }
    std::memset(data, 0, dataSize);
    if (length > 0) std::memcpy(data, Text.data(), length);
    Field.SetData(data);
}

void AssignVariantToField(const TQVLVariant* Value, TField* Field) {
    if (!Value) throw EQVLException(30359, msg::ValueIsNull);
    if (Value->GetIsNull()) {
        Field->Clear();
        return;
    }
    switch (Field->DataType()) {
    case ftDate:
        Field->SetAsDateTime(Value->GetAsTDate());
        break;
    case ftTime:
        Field->SetAsDateTime(Value->GetAsTTime());
        break;
    case ftDateTime:
    case ftTimeStamp:
        Field->SetAsDateTime(Value->GetAsTDateTime());
        break;
    case ftBytes: {
        // The field's native format is exactly Size bytes: a shorter value is padded with
        // zeros and a longer one cut, so the field never reads past the value's data.
        std::vector<uint8_t> data(static_cast<size_t>(std::max(Field->Size(), 0)), 0);
        const size_t n = std::min(data.size(), static_cast<size_t>(Value->GetDataSize()));
        if (n > 0) std::memcpy(data.data(), Value->GetPData(), n);
        Field->SetData(data.data());
        break;
    }
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
        WriteBlob(*Value, *Field);
        break;
    default:
        if (IsIntegerFieldType(Field->DataType())) {
            StoreInteger(*Value, *Field);
            break;
        }
        // A text held as a BLOB (a memo's value) has no host Variant of its own: it goes in as
        // text, which the field converts to its type.
        if (Field->DataType() == ftString && !Value->GetIsBlob() &&
            (Value->GetDataType() == bftVarchar || Value->GetDataType() == bftChar)) {
            // Text into a text field: its bytes as they are (the round trip through a host
            // Variant and wide text gives the same bytes back), up to the first zero byte and
            // cut to the field's size, read in place.
            StoreText(AnsiDataText(Value->GetPData(), Value->GetDataSize() - 1), *Field);
        } else if (IsBLOBBaseType(Value->GetDataType()))
            Field->SetAsWideString(Value->GetAsWideString());
        else
            Field->SetValue(Value->GetAsVariant());
        break;
    }
}

} // namespace qvl
