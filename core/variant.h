// The engine's typed value cell: one value of one stored type (TQVLBaseFieldType) or NULL, in a
// data buffer from the shared memory manager that the cell owns or borrows, or, for data of at
// most InlineSize bytes that is not of a BLOB kind, in the cell itself. Values are converted
// on access to the type the caller asks for; an untyped cell (bftUnknown) takes the type of the
// first value stored into it, a typed cell converts what it is given.
//
// Value record (the stream form, little-endian): type byte, NULL byte (0 = a value follows,
// written 0xFF for NULL), then for a value the Int32 byte count and the data bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/field_types.h"
#include "core/shared_types.h"
#include "platform/host_variant.h"

namespace qvl {

class TStream;

class TQVLVariant {
public:
    // A NULL cell of the type: no buffer, size 0, owned, no string cap.
    explicit TQVLVariant(TQVLBaseFieldType DataType = bftUnknown) noexcept;
    virtual ~TQVLVariant();
    TQVLVariant(const TQVLVariant&) = delete;
    TQVLVariant& operator=(const TQVLVariant&) = delete;

    // The value record. LoadFromStream refuses a record whose data size disagrees with its type
    // or with the bytes left in the stream (10183..10186); the cell is then NULL.
    virtual void LoadFromStream(TStream& Stream);
    virtual void SaveToStream(TStream& Stream);
    // Takes Source's type, size and NULL state and its data: copied into an owned buffer, or
    // Source's buffer borrowed when CopyDataFlag is false. String and CLOB data are cut to
    // FMaxStrLen characters (a cell whose own cap is 0 takes Source's). AssignName is for
    // descendants. A nil Source raises 12442.
    virtual void Assign(const TQVLVariant* Source, bool CopyDataFlag = true,
                        bool AssignName = true);

    // Marks the cell NULL; buffer, size and type stay.
    void SetNull(TQVLBaseFieldType DataType = bftUnknown) noexcept;
    // Frees an owned buffer (zero-filled first while CryptoInUse is set), drops a borrowed one;
    // the cell becomes NULL of DataType.
    void Clear(TQVLBaseFieldType DataType);
    // The cell as a new one is made (NULL of no type, no buffer, no string cap), for a cell
    // kept from one use to the next; a damaged buffer is let go as Clear lets it go.
    void Reset() noexcept;
    // Takes a block of the shared memory manager as the data without copying; type and
    // ownership stay. A nil buffer or a size <= 0 clears the cell.
    void InternalSetBuffer(void* Buffer, int32_t BufferSize);
    // 0 makes the cell NULL (size kept); otherwise resizes (or allocates) the owned buffer,
    // keeping its contents, and the cell is not NULL.
    void SetDataSize(int32_t NewSize);
    // Copies Size bytes into an owned buffer (reused when it has that size), or borrows Buffer
    // when CopyDataFlag is false; NotLinkedBuffer makes the cell own a buffer handed over.
    void SetData(const void* Buffer, int32_t Size, TQVLBaseFieldType DataType,
                 bool CopyDataFlag = true, bool NotLinkedBuffer = false);
    // False for a NULL cell; otherwise copies the data, at most MaxSize bytes unless it is -1.
    bool CopyDataToAddress(void* Buffer, int32_t MaxSize = -1) const;
    // Converts the value in place to NewDataType (30051 / 30052 leave the cell unchanged).
    void Cast(TQVLBaseFieldType NewDataType);
    // Raises 30016 "Value is Null" on a NULL cell.
    void CheckNotNull() const;

    // The type predicates applied to the cell's type (string: text and CLOB kinds; wide string:
    // the wide text and wide CLOB kinds).
    bool IsNumericDataType() const noexcept { return IsNumericBaseType(FDataType); }
    bool IsIntegerDataType() const noexcept { return IsIntegerBaseType(FDataType); }
    bool IsStringDataType() const noexcept { return IsStringOrClobBaseType(FDataType); }
    bool IsWideStringDataType() const noexcept { return IsWideBaseType(FDataType); }
    bool IsDateTimeDataType() const noexcept { return IsDateTimeBaseType(FDataType); }
    // BLOB kinds: the byte count; NULL or not text: -1; text: characters before the terminator.
    int32_t StrLen() const noexcept;

    // Properties
    TQVLBaseFieldType GetDataType() const noexcept { return FDataType; }
    // A NULL cell takes the type; a value is cast, and a failed cast leaves NULL of the type.
    void SetDataType(TQVLBaseFieldType Value);
    TQVLAdvancedFieldType GetAdvDataType() const noexcept;
    int32_t GetDataSize() const noexcept { return FDataSize; }
    bool GetIsNull() const noexcept { return FIsNull != 0 || FPData == nullptr; }
    void* GetPData() const noexcept { return FPData; }
    bool GetIsDataLinked() const noexcept { return FIsDataLinked != 0; }
    bool GetIsBlob() const noexcept { return FIsBLOB; }
    int32_t GetMaxStrLen() const noexcept { return FMaxStrLen; }
    void SetMaxStrLen(int32_t Value) noexcept { FMaxStrLen = Value; }

    // Typed accessors: getters raise 30016 on a NULL cell (the string getters give "") and
    // convert from the cell's type; setters store (see SetTypedData).
    int8_t GetAsShortint() const { return GetFixed<int8_t>(bftSignedInt8); }
    void SetAsShortint(int8_t Value) { SetFixed(Value, bftSignedInt8); }
    int16_t GetAsSmallint() const { return GetFixed<int16_t>(bftSignedInt16); }
    void SetAsSmallint(int16_t Value) { SetFixed(Value, bftSignedInt16); }
    int32_t GetAsInteger() const { return GetFixed<int32_t>(bftSignedInt32); }
    void SetAsInteger(int32_t Value) { SetFixed(Value, bftSignedInt32); }
    int64_t GetAsInt64() const { return GetFixed<int64_t>(bftSignedInt64); }
    void SetAsInt64(int64_t Value) { SetFixed(Value, bftSignedInt64); }
    uint8_t GetAsByte() const { return GetFixed<uint8_t>(bftUnsignedInt8); }
    void SetAsByte(uint8_t Value) { SetFixed(Value, bftUnsignedInt8); }
    uint16_t GetAsWord() const { return GetFixed<uint16_t>(bftUnsignedInt16); }
    void SetAsWord(uint16_t Value) { SetFixed(Value, bftUnsignedInt16); }
    uint32_t GetAsCardinal() const { return GetFixed<uint32_t>(bftUnsignedInt32); }
    void SetAsCardinal(uint32_t Value) { SetFixed(Value, bftUnsignedInt32); }
    uint32_t GetAsLongWord() const { return GetAsCardinal(); }
    void SetAsLongWord(uint32_t Value) { SetAsCardinal(Value); }
    float GetAsSingle() const { return GetFixed<float>(bftSingle); }
    void SetAsSingle(float Value) { SetFixed(Value, bftSingle); }
    double GetAsDouble() const { return GetFixed<double>(bftDouble); }
    void SetAsDouble(double Value) { SetFixed(Value, bftDouble); }
    long double GetAsExtended() const;
    void SetAsExtended(long double Value);
    int32_t GetAsQVLDate() const { return GetFixed<int32_t>(bftDate); }
    void SetAsQVLDate(int32_t Value) { SetFixed(Value, bftDate); }
    int32_t GetAsQVLTime() const { return GetFixed<int32_t>(bftTime); }
    void SetAsQVLTime(int32_t Value) { SetFixed(Value, bftTime); }
    TQVLDateTime GetAsQVLDateTime() const { return GetFixed<TQVLDateTime>(bftDateTime); }
    void SetAsQVLDateTime(TQVLDateTime Value) { SetFixed(Value, bftDateTime); }
    double GetAsTDate() const;
    void SetAsTDate(double Value);
    double GetAsTTime() const;
    void SetAsTTime(double Value);
    double GetAsTDateTime() const;
    void SetAsTDateTime(double Value);
    bool GetAsBoolean() const { return GetFixed<uint16_t>(bftLogical) != 0; }
    void SetAsBoolean(bool Value) { SetFixed<uint16_t>(Value ? 0xFFFF : 0x0000, bftLogical); }
    bool GetAsLogical() const { return GetAsBoolean(); }
    void SetAsLogical(bool Value) { SetAsBoolean(Value); }
    double GetAsCurrency() const { return GetFixed<double>(bftCurrency); }
    void SetAsCurrency(double Value) { SetFixed(Value, bftCurrency); }
    std::string GetAsString() const;
    void SetAsString(const std::string& Value);
    std::u16string GetAsWideString() const;
    void SetAsWideString(const std::u16string& Value);
    // The value as a host Variant: text as ANSI or wide text, integers of their width, the
    // float kinds and currency as a double, date and time as a double date-time, a date-time as
    // varDate, a logical as a Boolean, bytes as a byte array from 0 (a NULL bytes cell gives an
    // empty Variant). Other types give Null when NULL and raise 30114 otherwise; NULL cells of
    // the number kinds raise 30016.
    Variant GetAsVariant() const;
    // Stores a host Variant through the accessor of its kind; Null makes the cell NULL (its type
    // stays) and a byte array gives bftBytes. Any other kind raises 30113.
    void SetAsVariant(const Variant& Value);

    // Comparison and hashing (core/variant_compare.cpp).
    // Self against Value. Without TrueFalseNullLogic a NULL sorts before every value and two
    // NULLs are equal; with it the three NULL results are kept. PartialKey limits text to the
    // length of Value's text.
    TQVLCompareResult Compare(const TQVLVariant& Value, bool TrueFalseNullLogic = false,
                              bool CaseInsensitive = false, bool PartialKey = false) const;
    // Self (a BLOB kind) against Str (a string kind) as text of Str's width; ReverseResult puts
    // Str on the left. NULL results are not mapped.
    TQVLCompareResult CompareMemoAndAnsiString(bool ReverseResult, const TQVLVariant& Str,
                                               bool TrueFalseNullLogic, bool CaseInsensitive,
                                               bool PartialKey) const;
    uint32_t GetBinaryHash() const noexcept;
    // Narrows wide text in place when every character is below 256.
    void ConvertWideStringToAnsiStringIfNotUnicode();

    // Arithmetic and functions (core/variant_math.cpp). Each works in place: self receives the
    // result. Operations that take a pointer accept nullptr for an absent operand.
    void Add(const TQVLVariant& Value);
    void Sub(const TQVLVariant& Value);
    void Mul(const TQVLVariant& Value);
    void Division(const TQVLVariant& Value);
    void InvertValue();
    void AbsData();
    void SignData();
    void CeilingData();
    void FloorData();
    void ModData(TQVLVariant& Value);   // converts Value in place
    void PowerData(TQVLVariant& Value); // converts Value in place
    void RandomData(TQVLVariant* Value);
    void RoundData(TQVLVariant* Value);
    void TruncateData(TQVLVariant* Value);
    void AndData(const TQVLVariant& Value);
    void OrData(const TQVLVariant& Value);
    void XorData(const TQVLVariant& Value);
    void ShlData(const TQVLVariant& Value);
    void ShrData(const TQVLVariant& Value);
    void NotData();
    void ExpData();
    void LogData(const TQVLVariant* Base);
    void Log10Data();
    void CosData();
    void SinData();
    void AcosData();
    void AsinData();
    void AtanData();
    void Atan2Data(const TQVLVariant* YCoord);
    void CotData();
    void TanData();
    void SqrtData();
    void DegreesData();
    void RadiansData();
    void SqrData();
    void PiData();
    void HexData(TQVLHexStringFormat Format);
    // Never raise: a failure leaves self NULL and untyped.
    void DateAdd(TQVLDatePart DatePart, int32_t Number);
    void DateDiff(TQVLDatePart DatePart, TQVLVariant& StartDate, TQVLVariant& EndDate);

    // Fields, in the open: the expression nodes and the parameter list work on them directly.
    void* FPData = nullptr; // data buffer, nullptr when there is none
    int32_t FDataSize = 0;  // data bytes (text includes its terminator)
    int32_t FMaxStrLen = 0; // character cap applied by Assign; 0 = none
    TQVLBaseFieldType FDataType = bftUnknown;
    uint8_t FIsNull = 0xFF;    // non-zero: NULL
    uint8_t FIsDataLinked = 0; // non-zero: the buffer is borrowed
    bool FIsBLOB = false;      // IsBLOBBaseType(FDataType)

    // Data of a non-BLOB kind up to this size lives in the cell: no block of the manager.
    static constexpr int32_t InlineSize = 16;
    // True when the data lives in the cell (an owned buffer, never a block of the manager).
    bool IsDataInline() const noexcept { return FPData == FInline; }
    // A fixed-size value of Type replaces the data of a cell that holds it in itself
    // (IsDataInline): what SetData stores for it, without its general steps.
    template <typename T> void ReplaceInlineData(T Value, TQVLBaseFieldType Type) noexcept {
        static_assert(sizeof(T) <= InlineSize);
        std::memcpy(FInline, &Value, sizeof(T));
        FDataSize = sizeof(T);
        FDataType = Type;
        FIsBLOB = false;
        FIsNull = 0;
        FIsDataLinked = 0;
    }

protected:
    // Stores a value handed over by a setter: Source points to the std::string / std::u16string
    // for the text kinds, to the raw value otherwise.
    void SetTypedData(const void* Source, TQVLBaseFieldType IncomingType);
    // Reads the value as WantedType into Dest (DestSize bytes; never more are written).
    void GetTypedData(void* Dest, TQVLBaseFieldType WantedType, int32_t DestSize) const;

private:
    template <typename T> T GetFixed(TQVLBaseFieldType Type) const {
        T value{};
        if (FDataType == Type && FIsNull == 0 && FPData != nullptr && FDataSize == sizeof(T))
            std::memcpy(&value, FPData, sizeof(T));
        else
            GetTypedData(&value, Type, sizeof(T));
        return value;
    }
    template <typename T> void SetFixed(T Value, TQVLBaseFieldType Type) {
        // Fast path: a value of the cell's own type overwrites its owned buffer in place.
        if (FDataType == Type && FPData != nullptr && FIsDataLinked == 0 &&
            FDataSize == sizeof(T)) {
            std::memcpy(FPData, &Value, sizeof(T));
            FIsNull = 0;
            return;
        }
        // A cell without data of its own type (or untyped) keeps the value in itself.
        if (FPData == nullptr && !FIsBLOB && (FDataType == Type || FDataType == bftUnknown) &&
            FixedDataSize(Type) == int32_t{sizeof(T)} && sizeof(T) <= InlineSize) {
            std::memcpy(FInline, &Value, sizeof(T));
            FPData = FInline;
            FDataSize = sizeof(T);
            FDataType = Type;
            FIsNull = 0;
            FIsDataLinked = 0;
            return;
        }
        SetTypedData(&Value, Type);
    }
    void FreeBuffer() noexcept(false);
    // Size bytes of Source (a text with its terminator, or other non-BLOB data of the cell's
    // type, Size > InlineSize) go into the cell's own block of the manager when it holds them
    // and is not much larger: a value set again and again (a parameter's text on every run)
    // then costs no block freed and taken. The bytes after them are zeroed, so the block never
    // holds an earlier value past the data. False, changing nothing, when the block cannot take
    // them.
    bool ReuseOwnedBlock(const void* Source, int32_t Size);
    // Size bytes of Source become the cell's data in the cell itself (Size <= InlineSize; the
    // old buffer goes first, after Source has been read).
    void SetInlineData(const void* Source, int32_t Size);

    alignas(8) uint8_t FInline[InlineSize];
};

} // namespace qvl
