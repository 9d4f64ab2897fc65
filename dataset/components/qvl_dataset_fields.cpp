// Field data of TQVLDataSet: the framework's field-data exchange, the engine-value exchange and
// the BLOB streams.
#include <cstring>
#include <limits>

#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_dataset.h"
#include "engines/local/local_blob_stream.h"
#include "platform/endian.h"
#include "platform/number_text.h"

namespace qvl {

namespace {

// The message text is fixed, so Code is what tells one failing check from another. Because the
// function never returns, code after such a check may use the pointer.
[[noreturn]] void NilPointer(int32_t Code) {
    throw EQVLException(Code, msg::NilPointerOccured);
}

// A GUID counts as narrow text here, so in a calculated field it is copied up to its zero
// terminator like a string.
bool IsNarrowTextField(TFieldType T) {
    return T == ftString || T == ftFixedChar || T == ftGuid;
}
bool IsWideTextField(TFieldType T) {
    return T == ftWideString || T == ftFixedWideChar;
}

// These kinds never pass through the plain field buffers. GetFieldData reports only whether they
// have a value, and their content moves through TQVLBlobStream. A BLOB kind left out of this list
// would be copied into the caller's buffer as if it were a fixed-size value.
bool IsBlobKind(TQVLAdvancedFieldType T) {
    return T == aftBlob || T == aftGraphic || T == aftMemo || T == aftFormattedMemo ||
           T == aftWideMemo;
}

// Bytes of a zero-terminated text within Limit bytes, the terminator included when it fits.
int32_t BoundedTextBytes(const uint8_t* Text, int32_t Limit, bool Wide) {
    // Wide text is scanned in whole two-byte units, so a zero low or high byte alone does not end
    // it. Narrow "ab" with Limit 10 gives 3. Unterminated wide text with Limit 5 checks the units
    // at 0 and 2, then returns the full 5.
    const int32_t unit = Wide ? 2 : 1;
    int32_t n = 0;
    while (n + unit <= Limit) {
        if (Text[n] == 0 && (!Wide || Text[n + 1] == 0)) return n + unit;
        n += unit;
    }
    return Limit;
}

// A single-precision value through its shortest decimal text under the fixed regional
// settings, never the process locale.
float RoundToSingle(double Value) {
    // Going through the text means the single is made from the decimal digits a user would see.
    // The direct cast serves values whose text does not parse back.
    double back = 0;
    if (TryStrToFloat(FloatToStr(Value), back)) return static_cast<float>(back);
    return static_cast<float>(Value);
}

} // namespace

// A calculated or lookup field occupies one presence byte followed by Length bytes of data, in an
// area that starts at FCalculatedFieldsOffset in the record buffer. A field at offset 10 with
// Length 4 therefore needs FCalcFieldsSize to be at least 15. The sum is taken in 64 bits, so a
// huge offset cannot wrap past the check.
uint8_t* TQVLDataSet::CalcSlot(const TField* Field, TRecordBuffer Buffer, int32_t Length) const {
    const int64_t offset = Field->Offset();
    if (offset < 0 || Length < 0 || offset + 1 + Length > FCalcFieldsSize)
        throw EQVLException(60733, msg::ErrorGettingFieldData,
                            {Field->FieldNo(), static_cast<int32_t>(offset), Length});
    return Buffer + FHandle->FCalculatedFieldsOffset + offset;
}

// ---- The framework's field-data exchange ------------------------------------------------------

TQVLAdvancedFieldType TQVLDataSet::VisibleType(int32_t No) const {
    if (No >= 0 && static_cast<size_t>(No) < FVisibleTypes.size())
        return FVisibleTypes[static_cast<size_t>(No)];
    // Outside the fields read at open: the cursor's definition, which refuses a bad number.
    return FHandle->FVisibleFieldDefs.GetDef(No)->FAdvancedFieldType;
}

// Returns whether the field has a value, and fills Buffer with it in the framework's form. A null
// Buffer only asks the question. When the result is false because there is no active record,
// Buffer is left untouched.
bool TQVLDataSet::GetFieldData(const TField* Field, void* Buffer) {
    TRecordBuffer record = ActiveBuffer();
    if (!Active() || record == nullptr || Field == nullptr) return false;
    if (FHandle == nullptr) NilPointer(10050);
    // These fields are unknown to the cursor and live in the calculated part of the record, so
    // they are answered from their slot without any conversion.
    if (Field->FieldNo() <= 0 || Field->FieldKind == fkCalculated ||
        Field->FieldKind == fkLookup) {
        const int32_t size = Field->DataSize();
        uint8_t* slot = CalcSlot(Field, record, size);
        const bool present = slot[0] != 0;
        if (present && Buffer != nullptr) {
            const TFieldType t = Field->DataType();
            // Text is copied only through its terminator, so the bytes of Buffer beyond it keep
            // what they held. Other types copy the full data size.
            int32_t n = size;
            if (IsNarrowTextField(t) || IsWideTextField(t))
                n = BoundedTextBytes(slot + 1, size, IsWideTextField(t));
            std::memcpy(Buffer, slot + 1, static_cast<size_t>(n));
        }
        return present;
    }
    // Framework field numbers start at 1 and the cursor's at 0, so field 1 is read as number 0.
    const int32_t no = Field->FieldNo() - 1;
    const TQVLAdvancedFieldType aft = VisibleType(no);
    bool found;
    // For these three the engine's stored form differs from what the field hands out: singles and
    // extendeds become an 8-byte double, and a time stamp becomes a TSQLTimeStamp. They are read
    // into temp first, so Buffer is written only once a value is found and converted.
    if (Buffer != nullptr && (aft == aftSingle || aft == aftExtended || aft == aftTimeStamp)) {
        uint8_t temp[16] = {};
        found = FHandle->GetFieldData(no, temp, record);
        if (found) {
            if (aft == aftSingle) {
                float f;
                std::memcpy(&f, temp, 4);
                const double d = f;
                std::memcpy(Buffer, &d, 8);
            } else if (aft == aftExtended) {
                const double d = static_cast<double>(LoadExtended(temp));
                std::memcpy(Buffer, &d, 8);
            } else {
                TQVLDateTime dt;
                std::memcpy(&dt, temp, sizeof(dt));
                const TSQLTimeStamp ts = DateTimeToSQLTimeStamp(QVLDateTimeToDateTime(dt));
                std::memcpy(Buffer, &ts, sizeof(ts));
            }
        }
        return found;
    }
    if (Buffer == nullptr) return FHandle->GetFieldData(no, nullptr, record);
    // The null pointer asks for presence only. The content of a BLOB has to be read through a
    // stream.
    if (IsBlobKind(aft)) return FHandle->GetFieldData(no, nullptr, record);
    found = FHandle->GetFieldData(no, Buffer, record);
    if (!found) return false;
    // Dates and times are converted in place. The engine value is copied to a local first because
    // the double then overwrites the same bytes. For ftDate and ftTime the engine writes 4 bytes
    // but the result takes 8, so the caller's buffer must have room for the double.
    switch (Field->DataType()) {
    case ftDate: {
        int32_t v;
        std::memcpy(&v, Buffer, 4);
        const double d = QVLDateToDateTime(v);
        std::memcpy(Buffer, &d, 8);
        break;
    }
    case ftTime: {
        int32_t v;
        std::memcpy(&v, Buffer, 4);
        const double d = QVLTimeToDateTime(v);
        std::memcpy(Buffer, &d, 8);
        break;
    }
    case ftDateTime: {
        TQVLDateTime v;
        std::memcpy(&v, Buffer, sizeof(v));
        const double d = QVLDateTimeToDateTime(v);
        std::memcpy(Buffer, &d, 8);
        break;
    }
    default:
        break;
    }
    return true;
}

// Stores a value given in the framework's form, or null when Buffer is null. Calculated and lookup
// fields go into their slot in the record; the rest are validated, converted to the engine's form
// and passed to the cursor.
void TQVLDataSet::SetFieldData(TField* Field, const void* Buffer) {
    const TDataSetState state = State();
    // The range test relies on the order of the TDataSetState values: each state from dsEdit to
    // dsNewValue may write. Reordering that enumeration would change which states are accepted.
    if (!(state >= dsEdit && state <= dsNewValue) && state != dsInternalCalc)
        throw EQVLException(10007, msg::DataSetNotEditOrInsert);
    // While a key is being entered, only index fields may be set, and the index test is skipped
    // when no index fields are known.
    if (state == dsSetKey &&
        (Field->FieldNo() < 0 || (FIndexFieldCount > 0 && !GetIsIndexField(Field))))
        throw EQVLException(20019, msg::DataSetFieldNotInIndex, {Field->DisplayName()});
    TRecordBuffer record = ActiveBuffer();
    if (FHandle == nullptr) NilPointer(10051);
    if (record == nullptr) NilPointer(10051);
    FValuesChangedByEventHandler = true;
    // In these states values are set while the dataset itself is computing or filtering, so no
    // field-change event is sent.
    const bool quiet = state == dsCalcFields || state == dsFilter || state == dsNewValue;
    const int32_t size = Field->DataSize();
    if (Field->FieldNo() <= 0 || Field->FieldKind == fkCalculated ||
        Field->FieldKind == fkLookup) {
        uint8_t* slot = CalcSlot(Field, record, size);
        // The first byte of the slot marks presence. Setting null clears just this byte; the old
        // data stays behind it and is ignored by GetFieldData.
        slot[0] = Buffer != nullptr ? 0xFF : 0;
        if (Buffer != nullptr) {
            const TFieldType t = Field->DataType();
            const auto* src = static_cast<const uint8_t*>(Buffer);
            if (IsNarrowTextField(t) || IsWideTextField(t)) {
                const bool wide = IsWideTextField(t);
                const int32_t unit = wide ? 2 : 1;
                // The text's bytes, read no further than what fits, then a terminator: a text
                // that does not fit keeps its leading part.
                int32_t n = 0;
                // One unit is always held back for the terminator. With a narrow size of 5,
                // "abcdef" stops at n = 4, stores "abcd" and one zero byte. The fill below also
                // clears the rest of the slot, so a shorter text leaves no remains of a longer
                // one.
                while (n + unit <= size - unit && !(src[n] == 0 && (!wide || src[n + 1] == 0)))
                    n += unit;
                std::memcpy(slot + 1, src, static_cast<size_t>(n));
                std::memset(slot + 1 + n, 0, static_cast<size_t>(size - n));
            } else {
                std::memcpy(slot + 1, src, static_cast<size_t>(size));
            }
        }
        if (!quiet) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
        return;
    }
    // Validation sees the value still in the framework's form, so it must come before the
    // conversions below. If it throws, the record is unchanged.
    Field->Validate(Buffer);
    const int32_t no = Field->FieldNo() - 1;
    const TQVLAdvancedFieldType aft = VisibleType(no);
    uint8_t temp[16] = {};
    // A null Buffer stays null all the way to the cursor, which is how the field is set to null.
    // Types without a conversion pass the caller's own bytes on.
    const void* value = Buffer;
    if (Buffer != nullptr) {
        double d = 0;
        switch (Field->DataType()) {
        case ftDate: {
            std::memcpy(&d, Buffer, 8);
            const int32_t v = DateTimeToQVLDate(d);
            std::memcpy(temp, &v, 4);
            value = temp;
            break;
        }
        case ftTime: {
            std::memcpy(&d, Buffer, 8);
            const int32_t v = DateTimeToQVLTime(d);
            std::memcpy(temp, &v, 4);
            value = temp;
            break;
        }
        case ftDateTime: {
            std::memcpy(&d, Buffer, 8);
            const TQVLDateTime v = DateTimeToQVLDateTime(d);
            std::memcpy(temp, &v, sizeof(v));
            value = temp;
            break;
        }
        case ftTimeStamp: {
            TSQLTimeStamp ts;
            std::memcpy(&ts, Buffer, sizeof(ts));
            const TQVLDateTime v = DateTimeToQVLDateTime(SQLTimeStampToDateTime(ts));
            std::memcpy(temp, &v, sizeof(v));
            value = temp;
            break;
        }
        default:
            // The field hands over a double for these types, while the engine stores a narrower or
            // wider number. The decision rests on the engine's type, since the framework's field
            // type does not tell them apart.
            if (aft == aftSingle) {
                std::memcpy(&d, Buffer, 8);
                const float f = RoundToSingle(d);
                std::memcpy(temp, &f, 4);
                value = temp;
            } else if (aft == aftExtended) {
                std::memcpy(&d, Buffer, 8);
                StoreExtended(temp, static_cast<long double>(d));
                value = temp;
            }
            break;
        }
    }
    FHandle->SetFieldData(no, value, record);
    if (!quiet) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

// Only time stamps need the engine's own date-time form; the other types keep the framework's
// conversion.
void TQVLDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
    if (Field->DataType() != ftTimeStamp) {
        TDataSet::DataConvert(Field, Source, Dest, ToNative);
        return;
    }
    if (ToNative) {
        TSQLTimeStamp ts;
        std::memcpy(&ts, Source, sizeof(ts));
        const TQVLDateTime v = DateTimeToQVLDateTime(SQLTimeStampToDateTime(ts));
        std::memcpy(Dest, &v, sizeof(v));
    } else {
        std::memcpy(Dest, Source, sizeof(TSQLTimeStamp));
    }
}

// ---- Engine values ----------------------------------------------------------------------------

void TQVLDataSet::ReadBlobValue(TQVLVariant& Value, TField* Field) {
    // Value is left as it was when the field is not a BLOB or is empty, so the caller must pass
    // one that is already cleared.
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) return;
    TQVLBlobStream stream(blob, bmRead);
    const int64_t size = stream.GetSize();
    if (size <= 0) return;
    // A stored size is untrusted: it must leave room for the two zero bytes in one block.
    if (size > std::numeric_limits<int32_t>::max() - 2)
        throw EQVLException(50463, msg::DataSetBlobTooLarge, {Field->FieldNo(), size});
    // The two extra bytes give the content a terminator for narrow and wide text alike, but are
    // not counted in the size given to Value. Content of 6 bytes gets a block of 8. The block is
    // freed here only if reading fails; on success it is handed to Value.
    auto* block = static_cast<uint8_t*>(SharedMemoryManager().GetMem(size + 2));
    try {
        stream.ReadBuffer(block, static_cast<int32_t>(size));
    } catch (...) {
        void* p = block;
        SharedMemoryManager().FreeAndNilMem(p);
        throw;
    }
    block[size] = 0;
    block[size + 1] = 0;
    Value.InternalSetBuffer(block, static_cast<int32_t>(size));
}

// FieldNo counts from 0 here, unlike TField::FieldNo. Without an active record the result is a
// cleared value of the field's base type.
void TQVLDataSet::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess,
                                bool CopyFlag) {
    if (FHandle == nullptr) NilPointer(10315);
    TRecordBuffer record = ActiveBuffer();
    FHandle->FCurrentRecordBuffer = record;
    if (FieldNo < 0 || FieldNo >= FAdvFieldDefs->Count()) {
        // The cursor refuses the number with its own code.
        FHandle->GetFieldValue(Value, FieldNo, DirectAccess, CopyFlag);
        return;
    }
    const TQVLAdvFieldDef* def = FAdvFieldDefs->GetDef(FieldNo);
    if (record == nullptr) {
        Value.Clear(AdvancedFieldTypeToBaseFieldType(def->DataType));
        return;
    }
    if (IsBlobKind(def->DataType)) {
        // Clearing comes first because ReadBlobValue does not touch Value for an empty BLOB, which
        // would otherwise keep the value of an earlier field.
        Value.Clear(AdvancedFieldTypeToBaseFieldType(def->DataType));
        ReadBlobValue(Value, FindField(def->Name));
        return;
    }
    FHandle->GetFieldValue(Value, FieldNo, DirectAccess, CopyFlag);
}

// Reports a missing cursor, a bad field number or the lack of an active record as false instead of
// throwing, leaving Value untouched, so a caller can fall back to another way of reading.
bool TQVLDataSet::ReadIntegerField(int32_t FieldNo, int64_t& Value) {
    if (FHandle == nullptr || FieldNo < 0 || FieldNo >= FAdvFieldDefs->Count()) return false;
    TRecordBuffer record = ActiveBuffer();
    if (record == nullptr) return false;
    FHandle->FCurrentRecordBuffer = record;
    return FHandle->ReadIntegerField(FieldNo, Value);
}

void TQVLDataSet::SetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess) {
    if (FHandle == nullptr) NilPointer(10316);
    FHandle->FCurrentRecordBuffer = ActiveBuffer();
    const TQVLAdvFieldDef* def = FieldNo >= 0 && FieldNo < FAdvFieldDefs->Count()
                                     ? FAdvFieldDefs->GetDef(FieldNo)
                                     : nullptr;
    // A null for a BLOB field also goes straight to the cursor. Opening a write stream would only
    // empty the content.
    if (def == nullptr || !IsBlobKind(def->DataType) || Value.GetIsNull()) {
        FHandle->SetFieldValue(Value, FieldNo, DirectAccess, nullptr);
        FValuesChangedByEventHandler = true;
        return;
    }
    auto* blob = dynamic_cast<TBlobField*>(FindField(def->Name));
    if (blob == nullptr) throw EQVLException(10108, msg::NilPointerOccured);
    TQVLBlobStream stream(blob, bmWrite);
    FValuesChangedByEventHandler = true;
    int64_t bytes = Value.GetDataSize();
    // Text is measured in characters and turned into bytes: a wide text of 5 characters writes 10.
    // A negative length counts as empty. With nothing to write, the BLOB is still emptied, because
    // opening the stream in bmWrite sets its size to 0.
    if (!Value.GetIsBlob() && Value.IsStringDataType()) {
        const int32_t chars = Value.StrLen();
        bytes = chars < 0 ? 0 : static_cast<int64_t>(chars) * (Value.IsWideStringDataType() ? 2 : 1);
    }
    if (bytes > 0) stream.WriteBuffer(Value.GetPData(), static_cast<int32_t>(bytes));
}

// ---- BLOB streams -----------------------------------------------------------------------------

std::unique_ptr<TStream> TQVLDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
    // Writing is refused before the field is looked at. The caller owns the returned stream, and
    // destroying it closes the BLOB and reports any change.
    if (Mode != bmRead && FReadOnly) throw EQVLException(10107, msg::DataSetReadOnlyMode);
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) throw EQVLException(11633, msg::DataSetNotCompatible);
    auto stream = std::make_unique<TQVLBlobStream>(blob, Mode);
    if (Mode != bmRead) FValuesChangedByEventHandler = true;
    return stream;
}

void TQVLDataSet::CloseBlob(TField* Field) {
    if (FHandle == nullptr) NilPointer(10108);
    // The cursor works on its current record buffer, so this must point at the active record
    // before the BLOB is closed.
    FHandle->FCurrentRecordBuffer = ActiveBuffer();
    FHandle->InternalCloseBLOB(Field->FieldNo() - 1);
}

// The answer comes from the cursor's field definitions, so the dataset must be open. Calculated
// fields, whose number becomes negative after the subtraction, raise an error instead of returning
// false.
bool TQVLDataSet::IsWideMemoField(const TField* Field) {
    if (FHandle == nullptr) NilPointer(11233);
    const int32_t no = Field->FieldNo() - 1;
    const int32_t count = FHandle->FVisibleFieldDefs.Count();
    if (no < 0 || no >= count)
        throw EQVLException(11234, msg::InvalidFieldNumber, {no, count});
    return FHandle->FVisibleFieldDefs.GetDef(no)->FAdvancedFieldType == aftWideMemo;
}

WideString TQVLDataSet::GetWideMemoField(TField* Field) {
    if (!IsWideMemoField(Field)) DatabaseErrorFmt(msg::DSNotWideMemo, {Field->FieldName});
    // A stream that cannot be opened (a refused lock, a damaged value) is an error, not an
    // empty text.
    TQVLVariant value(bftWideClob);
    ReadBlobValue(value, Field);
    if (value.GetIsNull()) return {};
    const auto* units = static_cast<const char16_t*>(value.GetPData());
    // Rounding up keeps an odd last byte: 5 bytes give 3 units, the third completed by the first
    // of the zero bytes ReadBlobValue appends. The text ends at the first zero unit, or at this
    // limit.
    const size_t max = static_cast<size_t>(value.GetDataSize() + 1) / 2;
    size_t n = 0;
    while (n < max && units[n] != 0)
        ++n;
    return WideString(units, n);
}

void TQVLDataSet::SetWideMemoField(TField* Field, const WideString& Value) {
    if (!IsWideMemoField(Field)) DatabaseErrorFmt(msg::DSNotWideMemo, {Field->FieldName});
    // An empty text is stored as null, so reading it back gives an empty text again.
    if (Value.empty()) {
        Field->Clear();
        return;
    }
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) throw EQVLException(11633, msg::DataSetNotCompatible);
    TQVLBlobStream stream(blob, bmWrite);
    FValuesChangedByEventHandler = true;
    const int64_t bytes = static_cast<int64_t>(Value.size()) * 2;
    if (bytes > std::numeric_limits<int32_t>::max()) throw EIntOverflow();
    stream.WriteBuffer(Value.data(), static_cast<int32_t>(bytes));
}

// The object the cursor's stream holds as its user stream: when the cursor releases its
// stream, it frees this link, which tells the dataset's stream.
class TQVLBlobStream::TLink : public TQVLStream {
public:
    explicit TLink(TQVLBlobStream* Owner) : FOwner(Owner) {}
    ~TLink() override {
        if (FOwner != nullptr) FOwner->EngineClosed();
    }
    // No data flows through the link, so these operations do nothing. It exists for its destructor
    // alone.
    void SetSize(int64_t) override {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    TQVLBlobStream* FOwner;
};

// Opens the cursor's stream for one field of the active record. Writing needs a dataset that is
// not read-only and is in dsEdit or dsInsert; reading works in other states too.
TQVLBlobStream::TQVLBlobStream(TBlobField* Field, TBlobStreamMode Mode) {
    auto* dataset = dynamic_cast<TQVLDataSet*>(Field != nullptr ? Field->DataSet() : nullptr);
    if (Mode != bmRead && dataset != nullptr && dataset->FReadOnly)
        throw EQVLException(10106, msg::DataSetReadOnlyMode);
    if (dataset == nullptr) throw EQVLException(11633, msg::DataSetNotCompatible);
    FDataSet = dataset;
    FField = Field;
    TQVLCursor* cursor = dataset->FHandle;
    if (cursor == nullptr) NilPointer(10108);
    cursor->FCurrentRecordBuffer = dataset->ActiveBuffer();
    const TDataSetState state = dataset->State();
    if (Mode != bmRead && state != dsEdit && state != dsInsert)
        throw EQVLException(10111, msg::DataSetNotEditOrInsert);
    const TQVLBLOBOpenMode open =
        Mode == bmWrite ? bomWrite : Mode == bmReadWrite ? bomReadWrite : bomRead;
    const int32_t no = Field->FieldNo() - 1;
    // With a record present, its ID must be set on the cursor before the stream is created, and
    // only dsInsert marks it as new. Without a record there is no ID to take, and the stream is
    // opened as for a new one.
    if (cursor->FCurrentRecordBuffer != nullptr) {
        cursor->CurrentRecordID = dataset->BufferRecordID(cursor->FCurrentRecordBuffer);
        FBlobStream = cursor->InternalCreateBlobStream(state == dsInsert, no, open);
    } else {
        FBlobStream = cursor->InternalCreateBlobStream(true, no, open);
    }
    try {
        if (FBlobStream == nullptr) NilPointer(10108);
        FBlockSize = FBlobStream->GetBlockSize();
        // Only local streams carry a user stream, so only they can tell this object that the
        // cursor has released them.
        if (auto* local = dynamic_cast<TQVLLocalBLOBStream*>(FBlobStream)) {
            FLink = new TLink(this);
            local->FUserBLOBStream = FLink;
        }
        // The flag is reset so that a change made before this stream was opened is not reported as
        // its own.
        FBlobStream->FModified = false;
        // bmWrite replaces the content and so starts from nothing; bmReadWrite keeps it.
        if (Mode == bmWrite) {
            FBlobStream->SetPosition(0);
            FBlobStream->SetSize(0);
        }
        FWideMemo = dataset->IsWideMemoField(Field);
    } catch (...) {
        // The half-built stream closes the field again.
        if (FLink != nullptr) {
            // The destructor does not run for an object whose constructor threw, so the clean-up
            // is done here. The owner is cleared first, or deleting the link would call
            // EngineClosed on this unfinished object.
            FLink->FOwner = nullptr;
            if (auto* local = dynamic_cast<TQVLLocalBLOBStream*>(FBlobStream))
                local->FUserBLOBStream = nullptr;
            delete FLink;
            FLink = nullptr;
        }
        Quietly([&] { dataset->CloseBlob(Field); });
        throw;
    }
}

TQVLBlobStream::~TQVLBlobStream() {
    if (FBlobStream == nullptr) return; // the cursor released the field's stream already
    // The flag is read before closing, since the cursor may free its stream in CloseBlob. The link
    // is detached first as well, so that release does not call back into this object. The change
    // is reported last, once the field is closed, and no exception leaves the destructor.
    FModifiedSeen = FBlobStream->FModified;
    if (FLink != nullptr) {
        FLink->FOwner = nullptr;
        if (auto* local = dynamic_cast<TQVLLocalBLOBStream*>(FBlobStream))
            local->FUserBLOBStream = nullptr;
        delete FLink;
        FLink = nullptr;
    }
    FBlobStream = nullptr;
    try {
        FDataSet->CloseBlob(FField);
    } catch (const std::exception& E) {
        FDataSet->HandleException(E);
    } catch (...) {
    }
    ReportChange();
}

// Called from the link's destructor while the cursor is letting its stream go. The link is already
// being destroyed, so its pointer is dropped and not deleted. Later use of this stream fails in
// Engine, and the destructor finds nothing left to do.
void TQVLBlobStream::EngineClosed() noexcept {
    if (FBlobStream != nullptr) FModifiedSeen = FBlobStream->FModified;
    FBlobStream = nullptr;
    FLink = nullptr;
    ReportChange();
}

void TQVLBlobStream::ReportChange() noexcept {
    if (!FModifiedSeen) return;
    // Clearing the flag before the event makes sure that one change is announced once, even if a
    // handler leads back here.
    FModifiedSeen = false;
    FField->Modified = true;
    try {
        FDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(FField));
    } catch (const std::exception& E) {
        FDataSet->HandleException(E);
    } catch (...) {
    }
}

// Each operation fetches the cursor's stream through here, so use after the cursor has released it
// raises an error instead of following a dead pointer.
TQVLStream& TQVLBlobStream::Engine() {
    if (FBlobStream == nullptr)
        throw EQVLException(50464, msg::DataSetBlobStreamClosed, {FField->FieldName});
    return *FBlobStream;
}

int64_t TQVLBlobStream::GetSize() {
    return Engine().GetSize();
}

void TQVLBlobStream::SetSize32(int32_t NewSize) {
    SetSize(static_cast<int64_t>(NewSize));
}

void TQVLBlobStream::SetSize(int64_t NewSize) {
    TQVLStream& s = Engine();
    s.SetSize(NewSize);
    // A resize counts as a change only if it took effect: asking for 100 bytes and still having 40
    // does not set the flag here.
    if (s.GetSize() == NewSize) s.FModified = true;
}

int32_t TQVLBlobStream::Read(void* Buffer, int32_t Count) {
    return Engine().Read(Buffer, Count);
}

int32_t TQVLBlobStream::Write(const void* Buffer, int32_t Count) {
    TQVLStream& s = Engine();
    const int32_t n = s.Write(Buffer, Count);
    // Even a short write may have altered the content, so the requested count decides and not n.
    // Writing zero bytes is no change.
    if (Count > 0) s.FModified = true;
    return n;
}

int32_t TQVLBlobStream::Seek32(int32_t Offset, uint16_t Origin) {
    return Engine().Seek32(Offset, Origin);
}

int64_t TQVLBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return Engine().Seek(Offset, Origin);
}

// Cuts the content at the current position: at position 10 of 30 bytes, the first 10 remain. Going
// through SetSize also marks the change.
void TQVLBlobStream::Truncate() {
    SetSize(Engine().GetPosition());
}

} // namespace qvl
