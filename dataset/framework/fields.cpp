/*
 * Converts between the raw field buffers of a dataset and integers, floats, text, dates, bytes and
 * variants, with one class per family of column types. Reads go through GetData; when it returns
 * false the basic getters answer zero, false or empty. Writes pass CheckWritable and then SetData,
 * except for BLOBs, which go through a stream. Many setters funnel into the typed setter of their
 * class, so range checks and truncation sit in one place. The TField base refuses conversions that
 * a class does not supply, and CreateFieldOfType picks the class for a TFieldType.
 */
#include "dataset/framework/fields.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/messages.h"
#include "core/variant.h"
#include "dataset/framework/dataset.h"
#include "platform/datetime.h"
#include "platform/number_text.h"

namespace qvl {

// Limits are held as 64-bit values, so the unsigned 32-bit maximum 4294967295 fits beside the
// negative minimums. A type not listed gets the 32-bit signed range.
TIntegerRange IntegerFieldRange(TFieldType Type) noexcept {
    switch (Type) {
    case ftShortint:
        return {INT8_MIN, INT8_MAX};
    case ftByte:
        return {0, UINT8_MAX};
    case ftSmallint:
        return {INT16_MIN, INT16_MAX};
    case ftWord:
        return {0, UINT16_MAX};
    case ftLongWord:
        return {0, UINT32_MAX};
    case ftLargeint:
        return {INT64_MIN, INT64_MAX};
    default: // ftInteger, ftAutoInc
        return {INT32_MIN, INT32_MAX};
    }
}

namespace {

// Copies the bytes instead of casting the pointer, because a field buffer is a plain byte array
// with no promise of alignment for T. The value is taken in the machine's own byte order, which
// Store uses as well.
template <typename T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T> void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// The SetValue methods treat an unassigned variant and a null one alike: both clear the field.
bool IsNullVariant(const Variant& V) {
    return V.IsEmpty() || V.IsNull();
}

std::string Narrow(const WideString& S) {
    return WideToUtf8(S);
}

// Reads a whole stream.
std::vector<uint8_t> ReadAll(TStream& Stream) {
    std::vector<uint8_t> out;
    uint8_t chunk[4096];
    // Bounded by the stream's end: each round reads at least one byte or stops.
    for (;;) {
        int32_t got = Stream.Read(chunk, sizeof(chunk));
        if (got <= 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

} // namespace

TField::TField(TComponent* AOwner, TFieldType DataType, int32_t Size)
    : TComponent(AOwner), FDataType(DataType), FSize(Size < 0 ? 0 : Size) {}

TField::~TField() {
    // Runs first, before the field leaves its dataset. By now the derived parts are gone, so a
    // virtual call that RemoveField makes on this field reaches the TField version.
    Destroying();
    if (FDataSet != nullptr) FDataSet->RemoveField(this);
}

// Moves the field between datasets. CheckInactive is called on each dataset before its field list
// changes. FDataSet is not assigned here; keeping the link is left to RemoveField and AddField.
void TField::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    if (FDataSet != nullptr) {
        FDataSet->CheckInactive();
        FDataSet->RemoveField(this);
    }
    if (Value != nullptr) {
        Value->CheckInactive();
        Value->AddField(this);
    }
}

// A class that stores a fixed-size value must override this, since the string and byte accessors
// size their buffers from it.
int32_t TField::GetDataSize() const {
    return 0;
}

// Returns false when there is no active record buffer, or when the dataset itself answers false;
// callers take that as no value. Buffer must have room for the field's whole stored value. A field
// without a dataset is an error, raised without a component because there is none to name.
bool TField::GetData(void* Buffer) const {
    if (FDataSet == nullptr) DatabaseErrorFmt(msg::DSFieldNoDataSet, {DisplayName()});
    if (FDataSet->ActiveBuffer() == nullptr) return false;
    return FDataSet->GetFieldData(this, Buffer);
}

void TField::CheckWritable() const {
    if (FDataSet == nullptr) DatabaseErrorFmt(msg::DSFieldNoDataSet, {DisplayName()});
    // ReadOnly does not block lookup fields, nor writes while a search key is being entered or
    // calculated fields are being computed. In dsEdit or dsInsert an ordinary read-only field is
    // refused here, even though the switch below would accept the state.
    if (ReadOnly && FieldKind != fkLookup && !(FDataSet->State() == dsSetKey) &&
        !(FDataSet->State() == dsCalcFields || FDataSet->State() == dsInternalCalc))
        DatabaseErrorFmt(msg::DSFieldReadOnly, {DisplayName()}, FDataSet);
    switch (FDataSet->State()) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
        return;
    default:
        DatabaseError(msg::DSNotEditing, FDataSet);
    }
}

void TField::SetData(const void* Buffer) {
    // Must come first: it also guarantees that FDataSet is not null for the next line.
    CheckWritable();
    FDataSet->SetFieldData(this, Buffer);
}

// The base ignores the buffer and only fires the OnValidate event, if one is set. A handler
// refuses a value by throwing.
void TField::Validate(const void*) {
    if (OnValidate) OnValidate(this);
}

// The base getters end in this call without a return statement, so it must never return normally.
void TField::ConvertError(const char* Kind) const {
    throw EConvertError("Field '" + Narrow(DisplayName()) + "' cannot be read or written as " +
                        Kind);
}

// TQVLVariant does the conversion between variant types, so these four helpers share its rules for
// what can be converted.
int64_t TField::VariantToInt64(const Variant& Value) {
    TQVLVariant v;
    v.SetAsVariant(Value);
    return v.GetAsInt64();
}
double TField::VariantToDouble(const Variant& Value) {
    TQVLVariant v;
    v.SetAsVariant(Value);
    return v.GetAsDouble();
}
WideString TField::VariantToWide(const Variant& Value) {
    TQVLVariant v;
    v.SetAsVariant(Value);
    return v.GetAsWideString();
}
bool TField::VariantToBoolean(const Variant& Value) {
    TQVLVariant v;
    v.SetAsVariant(Value);
    return v.GetAsBoolean();
}

// From here on come the defaults: a conversion that a field class does not override raises
// EConvertError. Text is the exception, as it is routed through GetValue and SetValue; a class
// therefore needs to override either those or the text accessors.
Variant TField::GetValue() const {
    ConvertError("Variant");
}
void TField::SetValue(const Variant&) {
    ConvertError("Variant");
}
WideString TField::GetAsWideString() const {
    return IsNull() ? WideString() : VariantToWide(GetValue());
}
void TField::SetAsWideString(const WideString& Value) {
    SetValue(Variant(Value));
}
int64_t TField::GetAsLargeInt() const {
    ConvertError("Integer");
}
void TField::SetAsLargeInt(int64_t) {
    ConvertError("Integer");
}
// Narrows the 64-bit value and refuses what does not fit: an ftLongWord field holding 3000000000
// raises ERangeError here, while GetAsLargeInt returns it.
int32_t TField::GetAsInteger() const {
    int64_t v = GetAsLargeInt();
    if (v < INT32_MIN || v > INT32_MAX) throw ERangeError();
    return static_cast<int32_t>(v);
}
double TField::GetAsFloat() const {
    ConvertError("Float");
}
void TField::SetAsFloat(double) {
    ConvertError("Float");
}
bool TField::GetAsBoolean() const {
    ConvertError("Boolean");
}
void TField::SetAsBoolean(bool) {
    ConvertError("Boolean");
}
double TField::GetAsDateTime() const {
    ConvertError("DateTime");
}
void TField::SetAsDateTime(double) {
    ConvertError("DateTime");
}

// Copies the value of another field, not its definition. The value travels as a variant, so the
// two fields may be of different types; null is passed on as Clear.
void TField::Assign(const TPersistent* Source) {
    auto* field = dynamic_cast<const TField*>(Source);
    if (field == nullptr) return TPersistent::Assign(Source);
    if (field->IsNull())
        Clear();
    else
        SetValue(field->GetValue());
}

// Strings --------------------------------------------------------------------------------------

WideString TStringField::GetAsWideString() const {
    // The extra byte stays zero, so the text is terminated even when it fills all GetDataSize
    // bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()) + 1, 0);
    if (!GetData(buf.data())) return WideString();
    return AnsiToWide(reinterpret_cast<const char*>(buf.data()));
}

void TStringField::SetAsWideString(const WideString& Value) {
    std::string text = WideToAnsi(Value);
    // Text that is too long is cut, not refused. FSize counts bytes of the ANSI form here, so the
    // cut comes after the conversion.
    if (text.size() > static_cast<size_t>(FSize)) text.resize(static_cast<size_t>(FSize));
    // Zero-filled, so a shorter text is followed by zeros and no stale bytes reach the record.
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()), 0);
    std::memcpy(buf.data(), text.data(), text.size());
    SetData(buf.data());
}

Variant TStringField::GetValue() const {
    if (IsNull()) return Variant::Null();
    return Variant(WideToAnsi(GetAsWideString()));
}

void TStringField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    SetAsWideString(VariantToWide(Value));
}

int64_t TStringField::GetAsLargeInt() const {
    int64_t v = 0;
    std::string text = WideToAnsi(GetAsWideString());
    // Text that is not a number raises a database error naming the text and the field, rather than
    // reading as 0.
    if (!TryStrToInt64(text, v))
        DatabaseErrorFmt(msg::DSFieldValueError, {text, DisplayName()}, FDataSet);
    return v;
}
void TStringField::SetAsLargeInt(int64_t Value) {
    SetAsString(std::to_string(Value));
}
double TStringField::GetAsFloat() const {
    double v = 0;
    std::string text = WideToAnsi(GetAsWideString());
    if (!TryStrToFloat(text, v))
        DatabaseErrorFmt(msg::DSFieldValueError, {text, DisplayName()}, FDataSet);
    return v;
}
void TStringField::SetAsFloat(double Value) {
    SetAsString(FloatToStr(Value));
}
bool TStringField::GetAsBoolean() const {
    WideString s = GetAsWideString();
    // Only the first letter counts: "True", "yes" and "Y" are true, while an empty or null field
    // and any other text are false.
    return !s.empty() && (s[0] == u'T' || s[0] == u't' || s[0] == u'Y' || s[0] == u'y');
}
void TStringField::SetAsBoolean(bool Value) {
    SetAsString(Value ? "True" : "False");
}
double TStringField::GetAsDateTime() const {
    double v = 0;
    std::string text = WideToAnsi(GetAsWideString());
    if (!TryStrToDateTime(text, v))
        DatabaseErrorFmt(msg::DSFieldValueError, {text, DisplayName()}, FDataSet);
    return v;
}
void TStringField::SetAsDateTime(double Value) {
    SetAsString(DateTimeToStr(Value));
}

WideString TWideStringField::GetAsWideString() const {
    // Two extra zero bytes make room for a terminating code unit after a text of full length.
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()) + 2, 0);
    if (!GetData(buf.data())) return WideString();
    WideString out;
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
        // The code units are stored low byte first: the bytes 41 04 give 0x0441. Building them by
        // hand keeps this independent of the machine's byte order.
        char16_t c = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        if (c == 0) break;
        out += c;
    }
    return out;
}

void TWideStringField::SetAsWideString(const WideString& Value) {
    // Here FSize counts UTF-16 code units, not bytes, and longer text is cut to it.
    WideString text = Value.substr(0, static_cast<size_t>(FSize));
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()), 0);
    for (size_t i = 0; i < text.size(); ++i) {
        buf[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        buf[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    SetData(buf.data());
}

Variant TWideStringField::GetValue() const {
    if (IsNull()) return Variant::Null();
    return Variant(GetAsWideString());
}

// Integers -------------------------------------------------------------------------------------

int32_t TIntegerField::GetDataSize() const {
    switch (FDataType) {
    case ftShortint:
    case ftByte:
        return 1;
    case ftSmallint:
    case ftWord:
        return 2;
    case ftLargeint:
        return 8;
    default:
        return 4;
    }
}

int64_t TIntegerField::GetAsLargeInt() const {
    // Eight bytes hold the largest integer type, so one buffer serves all widths.
    uint8_t buf[8] = {};
    if (!GetData(buf)) return 0;
    // The type decides the sign extension: the single byte 0xFF reads as -1 for ftShortint but as
    // 255 for ftByte.
    switch (FDataType) {
    case ftShortint:
        return Load<int8_t>(buf);
    case ftByte:
        return Load<uint8_t>(buf);
    case ftSmallint:
        return Load<int16_t>(buf);
    case ftWord:
        return Load<uint16_t>(buf);
    case ftLongWord:
        return Load<uint32_t>(buf);
    case ftLargeint:
        return Load<int64_t>(buf);
    default:
        return Load<int32_t>(buf);
    }
}

void TIntegerField::SetAsLargeInt(int64_t Value) {
    // The check must precede the casts below, which would silently drop high bits: 300 in an
    // ftByte field would be stored as 44. Other integer setters of this class end up here and
    // share the check.
    const TIntegerRange r = IntegerFieldRange(FDataType);
    if (Value < r.Min || Value > r.Max)
        DatabaseErrorFmt(msg::DSFieldRangeError, {Value, DisplayName(), r.Min, r.Max}, FDataSet);
    uint8_t buf[8] = {};
    // Only the width matters once the range is checked, because a negative value keeps its two's
    // complement bits: -1 in two bytes is 0xFFFF, which reads back as -1 for ftSmallint.
    switch (GetDataSize()) {
    case 1:
        buf[0] = static_cast<uint8_t>(Value);
        break;
    case 2:
        Store<uint16_t>(buf, static_cast<uint16_t>(Value));
        break;
    case 4:
        Store<uint32_t>(buf, static_cast<uint32_t>(Value));
        break;
    default:
        Store<int64_t>(buf, Value);
    }
    SetData(buf);
}

void TIntegerField::SetAsFloat(double Value) {
    // Rounds to a whole number; in the default rounding mode halves go to the even neighbour, so
    // 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(Value);
    // The limits are -2^63 and 2^63. The lower one fits an int64_t and is allowed; the upper one
    // is one too large and is refused, since casting it would be undefined behaviour. NaN and
    // infinity fail the first test.
    if (!std::isfinite(r) || r < -9.2233720368547758e18 || r >= 9.2233720368547758e18)
        DatabaseErrorFmt(msg::DSFieldValueError, {FloatToStr(Value), DisplayName()}, FDataSet);
    SetAsLargeInt(static_cast<int64_t>(r));
}

Variant TIntegerField::GetValue() const {
    if (IsNull()) return Variant::Null();
    int64_t v = GetAsLargeInt();
    // ftLongWord travels as 64 bits because values above 2147483647 would turn negative in an
    // int32_t; the smaller types fit.
    switch (FDataType) {
    case ftLargeint:
    case ftLongWord:
        return Variant(v);
    default:
        return Variant(static_cast<int32_t>(v));
    }
}

void TIntegerField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    SetAsLargeInt(VariantToInt64(Value));
}

WideString TIntegerField::GetAsWideString() const {
    return IsNull() ? WideString() : AnsiToWide(std::to_string(GetAsLargeInt()));
}

void TIntegerField::SetAsWideString(const WideString& Value) {
    // Empty text means null for a number, so it clears the field instead of failing to parse.
    if (Value.empty()) return Clear();
    int64_t v = 0;
    if (!TryStrToInt64(WideToAnsi(Value), v))
        DatabaseErrorFmt(msg::DSFieldValueError, {Value, DisplayName()}, FDataSet);
    SetAsLargeInt(v);
}

// Floats ---------------------------------------------------------------------------------------

double TFloatField::GetAsFloat() const {
    uint8_t buf[8] = {};
    return GetData(buf) ? Load<double>(buf) : 0.0;
}
void TFloatField::SetAsFloat(double Value) {
    uint8_t buf[8];
    Store<double>(buf, Value);
    SetData(buf);
}
int64_t TFloatField::GetAsLargeInt() const {
    // Rounds like TIntegerField::SetAsFloat and uses the same limits, but a value out of range
    // raises ERangeError, not a database error.
    double v = std::nearbyint(GetAsFloat());
    if (!std::isfinite(v) || v < -9.2233720368547758e18 || v >= 9.2233720368547758e18)
        throw ERangeError();
    return static_cast<int64_t>(v);
}
Variant TFloatField::GetValue() const {
    if (IsNull()) return Variant::Null();
    // Currency fields are handed out as the variant's own currency type, although the buffer holds
    // a double as for ftFloat.
    if (FDataType == ftCurrency) return Variant(Variant::Currency::FromAmount(GetAsFloat()));
    return Variant(GetAsFloat());
}
void TFloatField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    SetAsFloat(VariantToDouble(Value));
}
WideString TFloatField::GetAsWideString() const {
    return IsNull() ? WideString() : AnsiToWide(FloatToStr(GetAsFloat()));
}
void TFloatField::SetAsWideString(const WideString& Value) {
    if (Value.empty()) return Clear();
    double v = 0;
    if (!TryStrToFloat(WideToAnsi(Value), v))
        DatabaseErrorFmt(msg::DSFieldValueError, {Value, DisplayName()}, FDataSet);
    SetAsFloat(v);
}

// Boolean --------------------------------------------------------------------------------------

bool TBooleanField::GetAsBoolean() const {
    uint8_t buf[2] = {};
    // Any nonzero 16-bit value counts as true, not just the 0xFFFF that SetAsBoolean writes.
    return GetData(buf) && Load<uint16_t>(buf) != 0;
}
void TBooleanField::SetAsBoolean(bool Value) {
    uint8_t buf[2];
    Store<uint16_t>(buf, Value ? 0xFFFF : 0x0000);
    SetData(buf);
}
Variant TBooleanField::GetValue() const {
    return IsNull() ? Variant::Null() : Variant(GetAsBoolean());
}
void TBooleanField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    SetAsBoolean(VariantToBoolean(Value));
}
WideString TBooleanField::GetAsWideString() const {
    if (IsNull()) return WideString();
    return GetAsBoolean() ? u"True" : u"False";
}
void TBooleanField::SetAsWideString(const WideString& Value) {
    if (Value.empty()) return Clear();
    // The first character decides, so "Yes", "true" and "1" all store true. Text starting with
    // anything outside the two lists is an error, not false.
    const char16_t c = Value[0];
    if (c == u'T' || c == u't' || c == u'Y' || c == u'y' || c == u'1')
        SetAsBoolean(true);
    else if (c == u'F' || c == u'f' || c == u'N' || c == u'n' || c == u'0')
        SetAsBoolean(false);
    else
        DatabaseErrorFmt(msg::DSFieldValueError, {Value, DisplayName()}, FDataSet);
}

// Date and time --------------------------------------------------------------------------------

double TDateTimeField::GetAsDateTime() const {
    uint8_t buf[8] = {};
    return GetData(buf) ? Load<double>(buf) : 0.0;
}
void TDateTimeField::SetAsDateTime(double Value) {
    if (!std::isfinite(Value))
        DatabaseErrorFmt(msg::DSFieldValueError, {FloatToStr(Value), DisplayName()}, FDataSet);
    // A date field keeps whole days only: 2.75 is stored as 2.
    if (FDataType == ftDate) Value = std::trunc(Value);
    // A time field keeps only the fraction, without sign, since the fraction of a date before day
    // 0 still counts forward from midnight: both 2.25 and -1.25 store 0.25, which is 06:00.
    if (FDataType == ftTime) Value = std::fabs(Value - std::trunc(Value));
    uint8_t buf[8];
    Store<double>(buf, Value);
    SetData(buf);
}
Variant TDateTimeField::GetValue() const {
    return IsNull() ? Variant::Null() : Variant(Variant::Date{GetAsDateTime()});
}
void TDateTimeField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    TQVLVariant v;
    v.SetAsVariant(Value);
    SetAsDateTime(v.GetAsTDateTime());
}
WideString TDateTimeField::GetAsWideString() const {
    if (IsNull()) return WideString();
    double v = GetAsDateTime();
    switch (FDataType) {
    case ftDate:
        return AnsiToWide(DateToStr(v));
    case ftTime:
        return AnsiToWide(TimeToStr(v));
    default:
        return AnsiToWide(DateTimeToStr(v));
    }
}
void TDateTimeField::SetAsWideString(const WideString& Value) {
    if (Value.empty()) return Clear();
    double v = 0;
    const std::string text = WideToAnsi(Value);
    // Only ftTime uses the time parser. For ftDate a text with a time is still parsed whole, and
    // SetAsDateTime then drops the time.
    bool ok = FDataType == ftTime ? TryStrToTime(text, v) : TryStrToDateTime(text, v);
    if (!ok) DatabaseErrorFmt(msg::DSFieldValueError, {Value, DisplayName()}, FDataSet);
    SetAsDateTime(v);
}

bool TSQLTimeStampField::GetAsSQLTimeStamp(TSQLTimeStamp& Value) const {
    uint8_t buf[sizeof(TSQLTimeStamp)] = {};
    // On false Value is left untouched, so the caller must initialise it or test the result.
    if (!GetData(buf)) return false;
    std::memcpy(&Value, buf, sizeof(Value));
    return true;
}
void TSQLTimeStampField::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
    SQLTimeStampToDateTime(Value); // refuses a stamp that is not a calendar date and time
    SetData(&Value);
}
double TSQLTimeStampField::GetAsDateTime() const {
    TSQLTimeStamp ts{};
    return GetAsSQLTimeStamp(ts) ? SQLTimeStampToDateTime(ts) : 0.0;
}
void TSQLTimeStampField::SetAsDateTime(double Value) {
    // Goes through the stamp's own setter, so its calendar check applies; a value that is not
    // finite is already refused by the conversion.
    SetAsSQLTimeStamp(DateTimeToSQLTimeStamp(Value));
}
Variant TSQLTimeStampField::GetValue() const {
    return IsNull() ? Variant::Null() : Variant(Variant::Date{GetAsDateTime()});
}
void TSQLTimeStampField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    TQVLVariant v;
    v.SetAsVariant(Value);
    SetAsDateTime(v.GetAsTDateTime());
}
WideString TSQLTimeStampField::GetAsWideString() const {
    return IsNull() ? WideString() : AnsiToWide(DateTimeToStr(GetAsDateTime()));
}
void TSQLTimeStampField::SetAsWideString(const WideString& Value) {
    if (Value.empty()) return Clear();
    double v = 0;
    if (!TryStrToDateTime(WideToAnsi(Value), v))
        DatabaseErrorFmt(msg::DSFieldValueError, {Value, DisplayName()}, FDataSet);
    SetAsDateTime(v);
}

// Bytes ----------------------------------------------------------------------------------------

std::vector<uint8_t> TBytesField::GetAsBytes() const {
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()), 0);
    if (!GetData(buf.data())) return {};
    if (FDataType != ftVarBytes) return buf;
    size_t len = Load<uint16_t>(buf.data());
    // The first two bytes of an ftVarBytes buffer hold the length. It is capped at FSize so that a
    // larger stored number cannot make the copy below run past the field's data.
    if (len > static_cast<size_t>(FSize)) len = static_cast<size_t>(FSize);
    return std::vector<uint8_t>(buf.begin() + 2, buf.begin() + 2 + static_cast<ptrdiff_t>(len));
}

void TBytesField::SetAsBytes(const std::vector<uint8_t>& Value) {
    std::vector<uint8_t> buf(static_cast<size_t>(GetDataSize()), 0);
    // Longer values are cut to FSize without an error; shorter ones are padded by the zeros in
    // buf.
    size_t len = std::min(Value.size(), static_cast<size_t>(FSize));
    size_t at = 0;
    // Variable-length fields put the length before the data: three bytes are stored as 03 00 on a
    // little-endian machine, followed by the bytes. ftBytes has no length, so its padding zeros
    // come back on reading.
    if (FDataType == ftVarBytes) {
        Store<uint16_t>(buf.data(), static_cast<uint16_t>(len));
        at = 2;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (len > 0) std::memcpy(buf.data() + at, Value.data(), len);
    SetData(buf.data());
}

Variant TBytesField::GetValue() const {
    if (IsNull()) return Variant::Null();
    Variant::ByteArray bytes;
    bytes.Items = GetAsBytes();
    return Variant(std::move(bytes));
}

void TBytesField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    // Only a byte array is taken as raw bytes; other variants are converted to text first and
    // stored as its ANSI bytes.
    if (Value.VarType() == (varArray | varByte)) return SetAsBytes(Value.AsByteArray().Items);
    SetAsWideString(VariantToWide(Value));
}

WideString TBytesField::GetAsWideString() const {
    std::vector<uint8_t> b = GetAsBytes();
    return AnsiToWide(std::string(b.begin(), b.end()));
}

void TBytesField::SetAsWideString(const WideString& Value) {
    std::string s = WideToAnsi(Value);
    SetAsBytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// BLOB -----------------------------------------------------------------------------------------

std::vector<uint8_t> TBlobField::GetAsBytes() const {
    if (FDataSet == nullptr) DatabaseErrorFmt(msg::DSFieldNoDataSet, {DisplayName()});
    // CreateBlobStream takes a non-const field because it also serves writing; here the stream is
    // opened for reading only.
    std::unique_ptr<TStream> s = FDataSet->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    if (!s) return {};
    return ReadAll(*s);
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& Value) {
    // BLOB data bypasses SetData, so the state and read-only checks must be made here. It also
    // guarantees a dataset for the call below.
    CheckWritable();
    std::unique_ptr<TStream> s = FDataSet->CreateBlobStream(this, bmWrite);
    if (!s) return;
    size_t at = 0;
    while (at < Value.size()) {
        // Writes at most 1 MiB at a time, which also keeps the count within int32_t. A short write
        // is allowed, as the loop goes on from what was accepted; 2.5 MiB takes three full writes.
        // An empty value writes nothing, but the stream is still opened for writing.
        int32_t chunk = static_cast<int32_t>(std::min<size_t>(Value.size() - at, 1u << 20));
        int32_t put = s->Write(Value.data() + at, chunk);
        if (put <= 0) throw EWriteError();
        at += static_cast<size_t>(put);
    }
    // Reached only after all bytes were accepted; a failed write throws before it.
    Modified = true;
}

Variant TBlobField::GetValue() const {
    if (IsNull()) return Variant::Null();
    // Memo types give text, ANSI or wide according to the type, and the remaining BLOB types give
    // a byte array.
    if (FDataType == ftMemo || FDataType == ftFmtMemo)
        return Variant(WideToAnsi(GetAsWideString()));
    if (FDataType == ftWideMemo) return Variant(GetAsWideString());
    Variant::ByteArray bytes;
    bytes.Items = GetAsBytes();
    return Variant(std::move(bytes));
}

void TBlobField::SetValue(const Variant& Value) {
    if (IsNullVariant(Value)) return Clear();
    if (Value.VarType() == (varArray | varByte)) return SetAsBytes(Value.AsByteArray().Items);
    SetAsWideString(VariantToWide(Value));
}

WideString TBlobField::GetAsWideString() const {
    std::vector<uint8_t> b = GetAsBytes();
    if (FDataType != ftWideMemo) return AnsiToWide(std::string(b.begin(), b.end()));
    // Two bytes make one code unit, low byte first; an odd last byte is left out, so 5 bytes give
    // 2 characters.
    WideString out(b.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return out;
}

void TBlobField::SetAsWideString(const WideString& Value) {
    if (FDataType != ftWideMemo) {
        std::string s = WideToAnsi(Value);
        return SetAsBytes(std::vector<uint8_t>(s.begin(), s.end()));
    }
    // Writes the same low-byte-first layout that GetAsWideString reads, with no terminator and no
    // length limit.
    std::vector<uint8_t> b(Value.size() * 2);
    for (size_t i = 0; i < Value.size(); ++i) {
        b[2 * i] = static_cast<uint8_t>(Value[i] & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>(Value[i] >> 8);
    }
    SetAsBytes(b);
}

// CreateFieldOfType relies on this list in its default branch, so a type added here gets a
// TBlobField without a case of its own.
bool IsBlobFieldType(TFieldType DataType) noexcept {
    switch (DataType) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftWideMemo:
        return true;
    default:
        return false;
    }
}

// Returns nullptr for a type that has no field class, so callers must test the result. Size is
// passed on only to the string and byte classes; the others take their width from the type.
TField* CreateFieldOfType(TComponent* AOwner, TFieldType DataType, int32_t Size) {
    switch (DataType) {
    case ftString:
    case ftFixedChar:
        return new TStringField(AOwner, Size, DataType);
    case ftGuid:
        // A GUID field without a positive Size gets 38 characters.
        return new TStringField(AOwner, Size > 0 ? Size : 38, DataType);
    case ftWideString:
    case ftFixedWideChar:
        return new TWideStringField(AOwner, Size, DataType);
    case ftShortint:
    case ftByte:
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftAutoInc:
    case ftLongWord:
    case ftLargeint:
        return new TIntegerField(AOwner, DataType);
    case ftFloat:
    case ftCurrency:
        return new TFloatField(AOwner, DataType);
    case ftBoolean:
        return new TBooleanField(AOwner);
    case ftDate:
    case ftTime:
    case ftDateTime:
        return new TDateTimeField(AOwner, DataType);
    case ftTimeStamp:
        return new TSQLTimeStampField(AOwner);
    case ftBytes:
    case ftVarBytes:
        return new TBytesField(AOwner, Size, DataType);
    default:
        return IsBlobFieldType(DataType) ? new TBlobField(AOwner, DataType) : nullptr;
    }
}

} // namespace qvl
