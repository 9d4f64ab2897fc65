// The framework's field objects: one per column of a dataset (data fields) or per value the
// application computes (calculated and lookup fields). A field reads and writes its value in the
// dataset's active record buffer through the dataset (GetFieldData, SetFieldData) in the
// framework's buffer format of its kind:
//   strings: ANSI bytes ending in a zero byte (Size + 1 bytes); wide strings: UTF-16 ending in a
//   zero code unit ((Size + 1) x 2 bytes); integers: 1, 2, 4 or 8 bytes by type; Boolean: 2
//   bytes (0 False, 0xFFFF True, any non-zero read as True); float and currency: 8-byte double;
//   date, time, date-time: the platform's 8-byte date-time; time stamp: the 16-byte SQL time
//   stamp; bytes: Size bytes; var bytes: a 2-byte length then Size bytes; BLOB kinds: nothing in
//   the buffer, the value goes through the dataset's BLOB stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/field_types.h"
#include "dataset/framework/db_common.h"
#include "platform/component.h"
#include "platform/db_field_type.h"
#include "platform/host_variant.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace qvl {

class TDataSet;

// The smallest and largest value an integer field of type Type holds.
TIntegerRange IntegerFieldRange(TFieldType Type) noexcept;

class TField : public TComponent {
public:
    using TFieldNotifyEvent = std::function<void(TField* Sender)>;

    TField(TComponent* AOwner, TFieldType DataType, int32_t Size = 0);
    ~TField() override;
    std::string ClassName() const override { return "TField"; }

    // The dataset the field belongs to: it is appended to the dataset's field list (and
    // leaves the former one). Nil detaches it.
    TDataSet* DataSet() const noexcept { return FDataSet; }
    void SetDataSet(TDataSet* Value);

    WideString FieldName;
    WideString DisplayLabel; // empty: the field name
    WideString DisplayName() const { return DisplayLabel.empty() ? FieldName : DisplayLabel; }
    TFieldKind FieldKind = fkData;
    bool Required = false;
    bool ReadOnly = false;
    // Lookup fields: the dataset to search, this dataset's key fields, the lookup dataset's key
    // fields and its result field (field lists ';'-separated).
    TDataSet* LookupDataSet = nullptr;
    WideString KeyFields;
    WideString LookupKeyFields;
    WideString LookupResultField;

    TFieldType DataType() const noexcept { return FDataType; }
    int32_t Size() const noexcept { return FSize; }
    // 1-based number of a data field in the dataset's records; 0 or below for a calculated or
    // lookup field (their values live in the calculated-field area).
    int32_t FieldNo() const noexcept { return FFieldNo; }
    // Position of a calculated or lookup field's slot inside the calculated-field area.
    int32_t Offset() const noexcept { return FOffset; }
    bool IsCalculated() const noexcept { return FieldKind != fkData; }
    // Bytes of the field's value in the framework's buffer format.
    virtual int32_t GetDataSize() const;
    int32_t DataSize() const { return GetDataSize(); }

    // Copies the value of the active record into Buffer (nil: only tests for a value); false
    // for NULL or when the dataset has no active record.
    bool GetData(void* Buffer) const;
    // Stores Buffer (nil for NULL) as the value of the active record: the dataset must be in a
    // state that writes (edit, insert, set-key, calculating, filter, new value) and the field
    // writable.
    void SetData(const void* Buffer);
    // The validation the dataset runs before it stores a value: OnValidate.
    void Validate(const void* Buffer);
    bool IsNull() const { return !GetData(nullptr); }
    void Clear() { SetData(nullptr); }

    virtual Variant GetValue() const;
    virtual void SetValue(const Variant& Value);
    Variant Value() const { return GetValue(); }
    // NULL reads as empty text, 0 or False; conversions that fail raise EConvertError.
    virtual WideString GetAsWideString() const;
    virtual void SetAsWideString(const WideString& Value);
    AnsiString GetAsString() const { return WideToAnsi(GetAsWideString()); }
    void SetAsString(const AnsiString& Value) { SetAsWideString(AnsiToWide(Value)); }
    virtual int64_t GetAsLargeInt() const;
    virtual void SetAsLargeInt(int64_t Value);
    int32_t GetAsInteger() const;
    void SetAsInteger(int32_t Value) { SetAsLargeInt(Value); }
    virtual double GetAsFloat() const;
    virtual void SetAsFloat(double Value);
    virtual bool GetAsBoolean() const;
    virtual void SetAsBoolean(bool Value);
    virtual double GetAsDateTime() const;
    virtual void SetAsDateTime(double Value);
    Variant GetAsVariant() const { return GetValue(); }
    void SetAsVariant(const Variant& Value) { SetValue(Value); }

    // From another field: its value converted to this field's type (NULL clears); other
    // sources go to TPersistent.
    void Assign(const TPersistent* Source) override;

    TFieldNotifyEvent OnValidate;
    TFieldNotifyEvent OnChange;

protected:
    friend class TDataSet;
    // Raises "Field '%s' cannot be modified" / "Dataset not in edit or insert mode".
    void CheckWritable() const;
    [[noreturn]] void ConvertError(const char* Kind) const;
    // The value of a Variant converted as the engine converts values.
    static int64_t VariantToInt64(const Variant& Value);
    static double VariantToDouble(const Variant& Value);
    static WideString VariantToWide(const Variant& Value);
    static bool VariantToBoolean(const Variant& Value);

    TDataSet* FDataSet = nullptr;
    TFieldType FDataType;
    int32_t FSize;
    int32_t FFieldNo = 0;
    int32_t FOffset = 0;
};

class TStringField : public TField {
public:
    TStringField(TComponent* AOwner, int32_t Size = 20, TFieldType DataType = ftString)
        : TField(AOwner, DataType, Size) {}
    int32_t GetDataSize() const override { return FSize + 1; }
    Variant GetValue() const override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override; // cut to Size characters
    int64_t GetAsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override;
    double GetAsFloat() const override;
    void SetAsFloat(double Value) override;
    bool GetAsBoolean() const override;
    void SetAsBoolean(bool Value) override;
    double GetAsDateTime() const override;
    void SetAsDateTime(double Value) override;
    void SetValue(const Variant& Value) override;
};

class TWideStringField : public TStringField {
public:
    TWideStringField(TComponent* AOwner, int32_t Size = 20, TFieldType DataType = ftWideString)
        : TStringField(AOwner, Size, DataType) {}
    int32_t GetDataSize() const override { return (FSize + 1) * 2; }
    Variant GetValue() const override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
};

// ftShortint, ftByte, ftSmallint, ftWord, ftInteger, ftAutoInc, ftLongWord, ftLargeint: one
// class whose data size and range follow the data type.
class TIntegerField : public TField {
public:
    TIntegerField(TComponent* AOwner, TFieldType DataType = ftInteger)
        : TField(AOwner, DataType, 0) {}
    int32_t GetDataSize() const override;
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
    int64_t GetAsLargeInt() const override;
    // A value outside the type's range raises "%d is not a valid value for field '%s'. The
    // allowed range is %d to %d".
    void SetAsLargeInt(int64_t Value) override;
    double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
    void SetAsFloat(double Value) override;
    bool GetAsBoolean() const override { return GetAsLargeInt() != 0; }
    void SetAsBoolean(bool Value) override { SetAsLargeInt(Value ? 1 : 0); }
};
using TLargeintField = TIntegerField;

// ftFloat and ftCurrency.
class TFloatField : public TField {
public:
    TFloatField(TComponent* AOwner, TFieldType DataType = ftFloat) : TField(AOwner, DataType, 0) {}
    int32_t GetDataSize() const override { return 8; }
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override { SetAsFloat(static_cast<double>(Value)); }
    double GetAsFloat() const override;
    void SetAsFloat(double Value) override;
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent* AOwner) : TField(AOwner, ftBoolean, 0) {}
    int32_t GetDataSize() const override { return 2; }
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    WideString GetAsWideString() const override; // "True" / "False"
    void SetAsWideString(const WideString& Value) override;
    bool GetAsBoolean() const override;
    void SetAsBoolean(bool Value) override;
    int64_t GetAsLargeInt() const override { return GetAsBoolean() ? 1 : 0; }
    void SetAsLargeInt(int64_t Value) override { SetAsBoolean(Value != 0); }
};

// ftDate, ftTime and ftDateTime: the platform's date-time.
class TDateTimeField : public TField {
public:
    TDateTimeField(TComponent* AOwner, TFieldType DataType = ftDateTime)
        : TField(AOwner, DataType, 0) {}
    int32_t GetDataSize() const override { return 8; }
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
    double GetAsDateTime() const override;
    void SetAsDateTime(double Value) override; // a date keeps the day, a time the fraction
    double GetAsFloat() const override { return GetAsDateTime(); }
    void SetAsFloat(double Value) override { SetAsDateTime(Value); }
};

// ftTimeStamp: the SQL time stamp.
class TSQLTimeStampField : public TField {
public:
    explicit TSQLTimeStampField(TComponent* AOwner) : TField(AOwner, ftTimeStamp, 0) {}
    int32_t GetDataSize() const override { return static_cast<int32_t>(sizeof(TSQLTimeStamp)); }
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
    double GetAsDateTime() const override;
    void SetAsDateTime(double Value) override;
    bool GetAsSQLTimeStamp(TSQLTimeStamp& Value) const;
    void SetAsSQLTimeStamp(const TSQLTimeStamp& Value);
};

// ftBytes (Size bytes) and ftVarBytes (2-byte length, then up to Size bytes).
class TBytesField : public TField {
public:
    TBytesField(TComponent* AOwner, int32_t Size = 16, TFieldType DataType = ftBytes)
        : TField(AOwner, DataType, Size) {}
    int32_t GetDataSize() const override { return FDataType == ftVarBytes ? FSize + 2 : FSize; }
    Variant GetValue() const override; // a byte array
    void SetValue(const Variant& Value) override;
    std::vector<uint8_t> GetAsBytes() const;
    // Longer input is cut to Size bytes; ftBytes pads with zero bytes.
    void SetAsBytes(const std::vector<uint8_t>& Value);
    WideString GetAsWideString() const override; // the bytes as ANSI text
    void SetAsWideString(const WideString& Value) override;
};

// The BLOB and memo kinds. The value is read and written whole through the dataset's BLOB
// stream (CreateBlobStream with bmRead, or bmWrite which empties the field first).
class TBlobField : public TField {
public:
    TBlobField(TComponent* AOwner, TFieldType DataType = ftBlob) : TField(AOwner, DataType, 0) {}
    int32_t GetDataSize() const override { return 0; }
    bool IsBlob() const noexcept { return true; }
    Variant GetValue() const override;
    void SetValue(const Variant& Value) override;
    std::vector<uint8_t> GetAsBytes() const;
    void SetAsBytes(const std::vector<uint8_t>& Value);
    // Memo text: ANSI bytes for ftMemo and ftFmtMemo, UTF-16 for ftWideMemo; other kinds read
    // their bytes as ANSI text.
    WideString GetAsWideString() const override;
    void SetAsWideString(const WideString& Value) override;
    // The BLOB stream changed the field's value since the record was fetched.
    bool Modified = false;
};

// The kinds a TBlobField holds.
bool IsBlobFieldType(TFieldType DataType) noexcept;
// Makes the field object of a data type (TFieldDefs carry the type and size); nil for a type
// the framework has no field class for.
TField* CreateFieldOfType(TComponent* AOwner, TFieldType DataType, int32_t Size);

} // namespace qvl
