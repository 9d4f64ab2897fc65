/*
 * Maps between SQL type names and the advanced, base and field type enumerations, and converts
 * stored values to and from memory forms. The type lookups rest on SQLFieldTypes, whose row order
 * decides the answer when several rows share a key; the first-row indexes and the name hashes are
 * derived from it once, on first use. The other functions work on data: sizes and copies by base
 * type, dates and times, integers, zero-terminated text and encoded text. Buffers handed out here
 * are allocated from SharedMemoryManager, and ownership passes to the caller.
 */
#include "core/field_types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/constants.h"
#include "core/dec_format.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/reserved_words.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/text.h"

namespace qvl {

// The first row with a given key answers for it, so moving a row can change a conversion.
// aftDouble, for example, is named FLOAT because that row stands before DOUBLE. The repeated BLOB
// rows let three further field types map to aftBlob, while the first of them makes aftBlob map
// back to ftBlob.
const std::array<TSQLFieldType, SQLFieldTypeCount> SQLFieldTypes = {{
    {"CHAR", aftChar, bftChar, ftFixedChar},
    {"FIXEDCHAR", aftChar, bftChar, ftFixedChar},
    {"STRING", aftString, bftVarchar, ftString},
    {"VARCHAR", aftString, bftVarchar, ftString},
    {"VARCHAR2", aftString, bftVarchar, ftString},
    {"WIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"FIXEDWIDECHAR", aftWideChar, bftWideChar, ftFixedWideChar},
    {"WIDESTRING", aftWideString, bftWideVarchar, ftWideString},
    {"WIDEVARCHAR", aftWideString, bftWideVarchar, ftWideString},
    {"SIGNEDINT16", aftSmallint, bftSignedInt16, ftSmallint},
    {"SMALLINT", aftSmallint, bftSignedInt16, ftSmallint},
    {"INTEGER", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT32", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"LARGEINT", aftLargeint, bftSignedInt64, ftLargeint},
    {"INT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"UNSIGNEDINT16", aftWord, bftUnsignedInt16, ftWord},
    {"WORD", aftWord, bftUnsignedInt16, ftWord},
    {"SIGNEDINT8", aftShortint, bftSignedInt8, ftShortint},
    {"SHORTINT", aftShortint, bftSignedInt8, ftShortint},
    {"UNSIGNEDINT8", aftByte, bftUnsignedInt8, ftByte},
    {"BYTE", aftByte, bftUnsignedInt8, ftByte},
    {"UNSIGNEDINT32", aftCardinal, bftUnsignedInt32, ftLongWord},
    {"CARDINAL", aftCardinal, bftUnsignedInt32, ftLongWord},
    {"AUTOINC", aftAutoInc, bftSignedInt32, ftAutoInc},
    {"AUTOINCSHORTINT", aftAutoIncShortint, bftSignedInt8, ftAutoInc},
    {"AUTOINCSMALLINT", aftAutoIncSmallint, bftSignedInt16, ftAutoInc},
    {"AUTOINCINTEGER", aftAutoIncInteger, bftSignedInt32, ftAutoInc},
    {"AUTOINCLARGEINT", aftAutoIncLargeint, bftSignedInt64, ftLargeint},
    {"AUTOINCBYTE", aftAutoIncByte, bftUnsignedInt8, ftAutoInc},
    {"AUTOINCWORD", aftAutoIncWord, bftUnsignedInt16, ftAutoInc},
    {"AUTOINCCARDINAL", aftAutoIncCardinal, bftUnsignedInt32, ftAutoInc},
    {"FLOAT", aftDouble, bftDouble, ftFloat},
    {"SINGLE", aftSingle, bftSingle, ftFloat},
    {"DOUBLE", aftDouble, bftDouble, ftFloat},
    {"EXTENDED", aftExtended, bftExtended, ftFloat},
    {"LOGICAL", aftBoolean, bftLogical, ftBoolean},
    {"BOOLEAN", aftBoolean, bftLogical, ftBoolean},
    {"BOOL", aftBoolean, bftLogical, ftBoolean},
    {"BIT", aftBoolean, bftLogical, ftBoolean},
    {"CURRENCY", aftCurrency, bftCurrency, ftCurrency},
    {"MONEY", aftCurrency, bftCurrency, ftCurrency},
    {"DATE", aftDate, bftDate, ftDate},
    {"TIME", aftTime, bftTime, ftTime},
    {"DATETIME", aftDateTime, bftDateTime, ftDateTime},
    {"TIMESTAMP", aftTimeStamp, bftDateTime, ftTimeStamp},
    {"BLOB", aftBlob, bftBlob, ftBlob},
    {"BLOB", aftBlob, bftBlob, ftParadoxOle},
    {"BLOB", aftBlob, bftBlob, ftTypedBinary},
    {"BLOB", aftBlob, bftBlob, ftDBaseOle},
    {"GRAPHIC", aftGraphic, bftBlob, ftGraphic},
    {"MEMO", aftMemo, bftClob, ftMemo},
    {"CLOB", aftMemo, bftClob, ftMemo},
    {"FORMATTEDMEMO", aftFormattedMemo, bftClob, ftFmtMemo},
    {"WIDEMEMO", aftWideMemo, bftWideClob, ftWideMemo},
    {"WIDECLOB", aftWideMemo, bftWideClob, ftWideMemo},
    {"GUID", aftChar, bftChar, ftGuid},
    {"BYTES", aftBytes, bftBytes, ftBytes},
    {"VARBYTES", aftVarBytes, bftVarBytes, ftVarBytes},
}};

// One name per advanced type, without aliases: aftString is just "Varchar" here, while
// SQLFieldTypes lists STRING, VARCHAR and VARCHAR2 for it.
const std::array<TQVLFieldTypeDesc, FieldTypeDescCount> FieldTypeDescs = {{
    {"Char", aftChar},
    {"Varchar", aftString},
    {"WideChar", aftWideChar},
    {"WideVarchar", aftWideString},
    {"ShortInt", aftShortint},
    {"SmallInt", aftSmallint},
    {"Integer", aftInteger},
    {"LargeInt", aftLargeint},
    {"Byte", aftByte},
    {"Word", aftWord},
    {"Cardinal", aftCardinal},
    {"AutoInc", aftAutoInc},
    {"AutoIncShortInt", aftAutoIncShortint},
    {"AutoIncSmallInt", aftAutoIncSmallint},
    {"AutoIncInteger", aftAutoIncInteger},
    {"AutoIncLargeInt", aftAutoIncLargeint},
    {"AutoIncByte", aftAutoIncByte},
    {"AutoIncWord", aftAutoIncWord},
    {"AutoIncCardinal", aftAutoIncCardinal},
    {"Single", aftSingle},
    {"Double", aftDouble},
    {"Extended", aftExtended},
    {"Boolean", aftBoolean},
    {"Currency", aftCurrency},
    {"Date", aftDate},
    {"Time", aftTime},
    {"DateTime", aftDateTime},
    {"TimeStamp", aftTimeStamp},
    {"Memo", aftMemo},
    {"WideMemo", aftWideMemo},
    {"FormattedMemo", aftFormattedMemo},
    {"BLOB", aftBlob},
    {"Graphic", aftGraphic},
    {"Bytes", aftBytes},
    {"VarBytes", aftVarBytes},
}};

namespace {

constexpr std::string_view UnknownTypeName = "Unknown";

// Entry i is the hash of the name in row i of SQLFieldTypes. The entries are zero until
// ComputeTypeNameHashes has run, so read them through SQLFieldTypeHashes.
std::array<uint32_t, SQLFieldTypeCount> TypeNameHashes{};
std::once_flag TypeNameHashesOnce;

void ComputeTypeNameHashes() {
    for (int i = 0; i < SQLFieldTypeCount; ++i)
        TypeNameHashes[i] = GetAnsiStringCRC(SQLFieldTypes[i].SqlName, true);
}

// Lookups that the row order decides, precomputed once: the first row per key.
struct FirstRowTables {
    // Each entry is a row index into SQLFieldTypes, or -1 when no row has that key. The int8_t
    // entries limit the table to 128 rows.
    int8_t ByAdvanced[AdvancedFieldTypeCount];
    int8_t ByBase[BaseFieldTypeCount];
    int8_t ByFieldType[256];
    constexpr FirstRowTables() : ByAdvanced(), ByBase(), ByFieldType() {
        for (auto& v : ByAdvanced)
            v = -1;
        for (auto& v : ByBase)
            v = -1;
        for (auto& v : ByFieldType)
            v = -1;
    }
};

const FirstRowTables& FirstRows() {
    static const FirstRowTables tables = [] {
        FirstRowTables t;
        // Going backwards lets the lowest row be written last and stay. STRING, VARCHAR and
        // VARCHAR2 are rows 2, 3 and 4, so aftString ends up at 2.
        for (int i = SQLFieldTypeCount - 1; i >= 0; --i) {
            t.ByAdvanced[SQLFieldTypes[i].AdvancedFieldType] = static_cast<int8_t>(i);
            t.ByBase[SQLFieldTypes[i].BaseFieldType] = static_cast<int8_t>(i);
            t.ByFieldType[SQLFieldTypes[i].FieldType] = static_cast<int8_t>(i);
        }
        return t;
    }();
    return tables;
}

} // namespace

void InitTypeNameHashes() {
    // Threads that arrive while the hashes are being computed wait here, so none sees a
    // half-filled table.
    std::call_once(TypeNameHashesOnce, ComputeTypeNameHashes);
}

const std::array<uint32_t, SQLFieldTypeCount>& SQLFieldTypeHashes() {
    InitTypeNameHashes();
    return TypeNameHashes;
}

// A value past the enumeration is turned away before it can index the array; it and a type without
// a row both give bftUnknown.
TQVLBaseFieldType AdvancedFieldTypeToBaseFieldType(TQVLAdvancedFieldType Type) noexcept {
    if (Type >= AdvancedFieldTypeCount) return bftUnknown;
    int row = FirstRows().ByAdvanced[Type];
    return row < 0 ? bftUnknown : SQLFieldTypes[row].BaseFieldType;
}

// Several advanced types share a base type, so this does not undo
// AdvancedFieldTypeToBaseFieldType: aftAutoInc goes to bftSignedInt32, which comes back as
// aftInteger.
TQVLAdvancedFieldType BaseFieldTypeToAdvancedFieldType(TQVLBaseFieldType Type) noexcept {
    if (Type >= BaseFieldTypeCount) return aftUnknown;
    int row = FirstRows().ByBase[Type];
    return row < 0 ? aftUnknown : SQLFieldTypes[row].AdvancedFieldType;
}

// Unlike the neighbouring conversions, this one raises for a type without a row instead of
// returning an unknown type.
TQVLAdvancedFieldType FieldTypeToAdvancedFieldType(TFieldType Type) {
    int row = FirstRows().ByFieldType[Type];
    if (row < 0)
        throw EQVLException(30289, msg::UnknownDataType, {std::to_string(static_cast<int>(Type))});
    return SQLFieldTypes[row].AdvancedFieldType;
}

// The way back from a field type can lose detail: ftGuid maps to aftChar, and aftChar maps to
// ftFixedChar through the CHAR row.
TFieldType AdvancedFieldTypeToFieldType(TQVLAdvancedFieldType Type) noexcept {
    if (Type >= AdvancedFieldTypeCount) return ftUnknown;
    int row = FirstRows().ByAdvanced[Type];
    return row < 0 ? ftUnknown : SQLFieldTypes[row].FieldType;
}

std::string_view AdvancedFieldTypeToSqlName(TQVLAdvancedFieldType Type) noexcept {
    if (Type >= AdvancedFieldTypeCount) return UnknownTypeName;
    int row = FirstRows().ByAdvanced[Type];
    return row < 0 ? UnknownTypeName : SQLFieldTypes[row].SqlName;
}

// Gives the name of the first row with this base type, so bftClob is called MEMO, not CLOB, and
// bftSignedInt16 is called SIGNEDINT16.
std::string_view BaseFieldTypeToSqlName(TQVLBaseFieldType Type) noexcept {
    if (Type >= BaseFieldTypeCount) return UnknownTypeName;
    int row = FirstRows().ByBase[Type];
    return row < 0 ? UnknownTypeName : SQLFieldTypes[row].SqlName;
}

TQVLBaseFieldType SqlNameToBaseFieldType(std::string_view Name) {
    // The flag must be the one ComputeTypeNameHashes uses, or no name would match. Rows are
    // compared by hash alone, not by text.
    const uint32_t hash = GetAnsiStringCRC(Name, true);
    const auto& hashes = SQLFieldTypeHashes();
    for (int i = 0; i < SQLFieldTypeCount; ++i)
        if (hashes[i] == hash) return SQLFieldTypes[i].BaseFieldType;
    return bftUnknown;
}

// Gives the bytes a value occupies in memory. Size counts characters for the text types and bytes
// for bftBytes and bftVarBytes; the other types ignore it.
int32_t GetBaseFieldTypeDataSize(TQVLBaseFieldType Type, int32_t Size) {
    // Declared sizes may come from stored definitions: a size whose byte count overflows raises.
    auto checked = [](int64_t bytes) {
        if (bytes > std::numeric_limits<int32_t>::max() ||
            bytes < std::numeric_limits<int32_t>::min())
            throw EIntOverflow();
        return static_cast<int32_t>(bytes);
    };
    switch (Type) {
    case bftChar:
    case bftVarchar:
        // One extra character holds the terminating zero: a Size of 20 gives 21 bytes here and 42
        // for the wide types. Widening to 64 bits before adding keeps the largest Size from
        // overflowing ahead of the check.
        return checked(int64_t(Size) + 1);
    case bftWideChar:
    case bftWideVarchar:
        return checked(2 * (int64_t(Size) + 1));
    case bftBytes:
    case bftVarBytes:
        return Size;
    case bftBlob:
    case bftClob:
    case bftWideClob:
        return 8;
    default:
        // A fixed size of 0 marks a type that has none, which is an error here, whereas
        // CopyDataToNewMemory just copies nothing.
        if (int32_t n = FixedDataSize(Type)) return n;
        throw EQVLException(30050, msg::UnknownDataType, {BaseFieldTypeToSqlName(Type)});
    }
}

// What Data must point to depends on Type: a std::string for the narrow text types, a
// std::u16string for the wide ones, and the raw value bytes otherwise. On success the caller owns
// Buffer, a block from SharedMemoryManager. An empty string leaves Buffer null and BufferSize 0.
void CopyDataToNewMemory(TQVLBaseFieldType Type, const void* Data, void*& Buffer,
                         int32_t& BufferSize) {
    Buffer = nullptr;
    BufferSize = 0;
    const void* source;
    int64_t bytes;
    int64_t size;
    switch (Type) {
    case bftChar:
    case bftVarchar: {
        const auto& s = *static_cast<const std::string*>(Data);
        if (s.empty()) return;
        source = s.data();
        bytes = static_cast<int64_t>(s.size());
        size = bytes + 1;
        break;
    }
    case bftWideChar:
    case bftWideVarchar: {
        const auto& s = *static_cast<const std::u16string*>(Data);
        if (s.empty()) return;
        source = s.data();
        bytes = 2 * static_cast<int64_t>(s.size());
        size = bytes + 2;
        break;
    }
    default:
        switch (Type) {
        case bftBlob:
        case bftClob:
        case bftWideClob:
            size = 8;
            break;
        default:
            size = FixedDataSize(Type);
        }
        if (size == 0) return; // a type without a size: nothing to copy
        source = Data;
        bytes = size;
    }
    // BufferSize could not hold a larger count, so nothing is copied and the outputs stay null and
    // 0.
    if (size > std::numeric_limits<int32_t>::max()) return;
    void* block = SharedMemoryManager().GetMem(size);
    try {
        std::memcpy(block, source, static_cast<size_t>(bytes));
        // Writes the terminator: "abc" has 3 bytes and a size of 4, so one zero follows, and wide
        // text gets two. For the other types size equals bytes and nothing is written.
        std::memset(static_cast<char*>(block) + bytes, 0, static_cast<size_t>(size - bytes));
    } catch (...) {
        SharedMemoryManager().FreeAndNilMem(block);
        throw EQVLException(30054, msg::CannotCopyDataIntoNewMemory);
    }
    Buffer = block;
    BufferSize = static_cast<int32_t>(size);
}

TDateTime QVLDateToDateTime(int32_t Date) {
    if (Date == NullDate) return 0;
    // Subtracting in 64 bits keeps a date near the int32_t limit from wrapping before the check.
    const int64_t days = static_cast<int64_t>(Date) - DateDelta;
    if (days < std::numeric_limits<int32_t>::min()) throw EIntOverflow();
    return static_cast<double>(days);
}

int32_t DateTimeToQVLDate(TDateTime Value) {
    // NaN has to be caught here, because both range comparisons below are false for it and it
    // would reach the cast.
    if (!std::isfinite(Value)) throw ERangeError();
    // Truncation goes toward zero and drops the time of day: 2.75 counts as day 2 and -1.25 as day
    // -1.
    const double days = std::trunc(Value) + DateDelta;
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    return static_cast<int32_t>(days);
}

TDateTime QVLTimeToDateTime(int32_t Time) noexcept {
    // A Time of -1 marks a missing time and reads as midnight.
    if (Time == -1) return 0;
    const double t = static_cast<double>(Time) / MSecsPerDay;
    // Keeps just the part within a day: a Time of one and a quarter times MSecsPerDay gives 0.25.
    return t - std::trunc(t);
}

int32_t DateTimeToQVLTime(TDateTime Value) {
    int64_t day;
    int32_t ms;
    if (!SplitDateTime(Value, day, ms)) throw ERangeError();
    return ms;
}

// A missing date counts as day 0 and still gets its time added; a missing time leaves the plain
// date.
TDateTime QVLDateTimeToDateTime(const TQVLDateTime& Value) {
    const TDateTime date = QVLDateToDateTime(Value.Date);
    if (Value.Time == -1) return date;
    return CombineDateTime(date, std::fabs(QVLTimeToDateTime(Value.Time)));
}

// Day and milliseconds come from one SplitDateTime call, so they belong to the same moment. The
// day is shifted by DateDelta in 64 bits and checked before it is narrowed.
TQVLDateTime DateTimeToQVLDateTime(TDateTime Value) {
    int64_t day;
    int32_t ms;
    if (!SplitDateTime(Value, day, ms)) throw ERangeError();
    const int64_t date = day + DateDelta;
    if (date < std::numeric_limits<int32_t>::min() || date > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    return TQVLDateTime{static_cast<int32_t>(date), ms};
}

// Signed types keep their sign and unsigned ones are zero-extended: the byte 0xFF is -1 as
// bftSignedInt8 and 255 as bftUnsignedInt8. Any other type gives 0, which a caller can't tell from
// a stored zero.
int64_t IntegerDataValue(const void* Data, TQVLBaseFieldType Type) noexcept {
    switch (Type) {
    case bftSignedInt8:
        return LoadLE<int8_t>(Data);
    case bftSignedInt16:
        return LoadLE<int16_t>(Data);
    case bftSignedInt32:
        return LoadLE<int32_t>(Data);
    case bftSignedInt64:
        return LoadLE<int64_t>(Data);
    case bftUnsignedInt8:
        return LoadLE<uint8_t>(Data);
    case bftUnsignedInt16:
        return LoadLE<uint16_t>(Data);
    case bftUnsignedInt32:
        return LoadLE<uint32_t>(Data);
    default:
        return 0;
    }
}

// Returns a view into Data, not a copy, so it is valid only while Data is. The text ends at the
// first zero byte or after Size bytes, whichever comes first; a Size of 0 or less returns before
// Data is touched.
std::string_view AnsiDataText(const void* Data, int32_t Size) noexcept {
    const auto* p = static_cast<const char*>(Data);
    const size_t n = static_cast<size_t>(std::max(Size, 0));
    if (n == 0) return {};
    const void* zero = std::memchr(p, 0, n);
    return {p, zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : n};
}

// Counts 16-bit units, not bytes. Both bytes of a unit must be zero to end the text, since a Latin
// letter such as 0x41 0x00 has one zero byte itself. An odd last byte is ignored: a Size of 5
// allows 2 units.
int32_t WideDataTextLength(const void* Data, int32_t Size) noexcept {
    const auto* p = static_cast<const uint8_t*>(Data);
    const int32_t units = std::max(Size, 0) / 2;
    int32_t n = 0;
    while (n < units && (p[2 * n] != 0 || p[2 * n + 1] != 0))
        ++n;
    return n;
}

// Building each unit from two bytes, low byte first, works at any alignment and on any host: 0x41
// 0x04 becomes 0x0441. Zero units are kept, so a caller that wants text up to the terminator uses
// WideDataText.
std::u16string LoadWideUnits(const void* Data, int32_t Count) {
    const auto* p = static_cast<const uint8_t*>(Data);
    std::u16string out(static_cast<size_t>(std::max(Count, 0)), u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return out;
}

std::u16string WideDataText(const void* Data, int32_t Size) {
    return LoadWideUnits(Data, WideDataTextLength(Data, Size));
}

// The result is in bytes without the terminator, so "Ab" gives 2 as narrow and 4 as wide text. No
// length limits the scan: Text must end in a zero byte, or in a zero unit for wide types.
int32_t GetTextByteLength(const void* Text, TQVLAdvancedFieldType Type) noexcept {
    if (Text == nullptr) return 0;
    if (IsWideAdvancedType(Type)) {
        const char* p = static_cast<const char*>(Text);
        int32_t n = 0;
        // Units may sit at any byte offset: test them byte-wise.
        while (p[n] != 0 || p[n + 1] != 0)
            n += 2;
        return n;
    }
    return static_cast<int32_t>(std::strlen(static_cast<const char*>(Text)));
}

std::u16string GetReservedWordText(int32_t Index) {
    if (Index < 0 || Index >= static_cast<int32_t>(ReservedWords.size())) throw ERangeError();
    return std::u16string(ReservedWords[static_cast<size_t>(Index)]);
}

void EncodeMIME64(const void* Buffer, int32_t Size, std::u16string& Text) {
    // A negative Size must stop here, as the cast to size_t below would turn it into a huge
    // length.
    if (Buffer == nullptr || Size <= 0) {
        Text.clear();
        return;
    }
    Text = AnsiToWide(FormatEncode(&TFormat_MIME64::Instance(), Buffer, static_cast<size_t>(Size)));
}

namespace {

// Returns a new block with two bytes per input byte and no terminator, so the caller needs Size to
// know where it ends. The caller owns the block, which comes from SharedMemoryManager. Size may be
// null; otherwise it is set to 0 first and stays so when the input is empty or an exception is
// thrown.
void* WidenToNewBuffer(const std::string& bytes, int32_t* Size) {
    if (Size) *Size = 0;
    if (bytes.empty()) return nullptr;
    // Half the int32_t maximum is the most that can be doubled and still fit in Size.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
        throw ERangeError();
    const int64_t size = 2 * static_cast<int64_t>(bytes.size());
    auto* block = static_cast<uint8_t*>(SharedMemoryManager().GetMem(size));
    // ISO-8859-1: each byte is the code unit of the same value, little-endian.
    for (size_t i = 0; i < bytes.size(); ++i) {
        block[2 * i] = static_cast<uint8_t>(bytes[i]);
        block[2 * i + 1] = 0;
    }
    if (Size) *Size = static_cast<int32_t>(size);
    return block;
}

} // namespace

// The text "4142" decodes to the bytes 0x41 0x42 and comes back as 41 00 42 00 with a Size of 4. A
// character that TFormat_HEX refuses raises EDECException before anything is allocated.
void* DecodeHEXToBuffer(std::u16string_view Text, int32_t* Size) {
    return WidenToNewBuffer(FormatDecode(&TFormat_HEX::Instance(), WideToAnsi(Text)), Size);
}

// Text without enough Base64 digits for one byte gives nullptr and a Size of 0 rather than an
// error. "QUI=" decodes to "AB" and yields 4 bytes.
void* DecodeMIME64ToBuffer(std::u16string_view Text, int32_t* Size) {
    return WidenToNewBuffer(FormatDecode(&TFormat_MIME64::Instance(), WideToAnsi(Text)), Size);
}

} // namespace qvl
