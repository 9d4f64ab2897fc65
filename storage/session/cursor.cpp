/*
 * Holds the behaviour that table cursors share: mapping visible fields to physical ones, moving
 * values between variants and record buffers, handling buffers and positions, and copying rows
 * between two cursors. A record buffer starts with the NULL flags, then come the field values,
 * then the bookmark; SetRecordLayout derives these offsets from the field definitions, so it has
 * to run before buffers are allocated. Reads may fill a buffer with selected fields only. A
 * generation counter then tells which fields such a buffer holds, and the field accessors complete
 * it before they use a missing value or change the record. Buffers come from the shared memory
 * manager and must go back to it.
 */
#include "storage/session/cursor.h"

#include <cstring>
#include <utility>

#include "core/expression.h"
#include "core/field_types.h"
#include "core/integer_data.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"

namespace qvl {

TQVLCursor::TQVLCursor() = default;

// CloseTableBase releases the base's own buffers and may run more than once, since it leaves their
// pointers null.
TQVLCursor::~TQVLCursor() {
    CloseTableBase();
}

// ---- Virtual operations with a base -------------------------------------------------------

void TQVLCursor::SetCaseInsensitive(bool Value) {
    FCaseInsensitive = Value;
}

// Renames the physical field and the visible fields that mirror it. With a physical field Name
// shown both as Name and as the alias Customer, renaming it to Title changes the first visible
// field and leaves Customer alone. An unknown field, or a new name held by another field, raises
// before anything changes.
void TQVLCursor::RenameField(const WideString& FieldName, const WideString& NewFieldName) {
    const int32_t no = FFieldDefs.GetDefNumberByName(FieldName);
    if (no < 0) throw EQVLException(30345, msg::CursorFieldNotFound, {FieldName});
    const int32_t other = FFieldDefs.GetDefNumberByName(NewFieldName);
    // A new spelling of the same name (same hash) is a rename of the field itself.
    if (other >= 0 && other != no)
        throw EQVLException(30346, msg::CursorCannotRenameField, {FieldName, NewFieldName});
    TQVLFieldDef* def = FFieldDefs.GetDef(no);
    // Taken before SetName, because the loop below recognises the visible fields to rename by the
    // old name's hash.
    const uint32_t oldCrc = def->GetNameCRC();
    def->SetName(NewFieldName);
    // The visible fields that show it under its own name follow; aliases stay.
    for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i) {
        TQVLFieldDef* visible = FVisibleFieldDefs.GetDef(i);
        if (visible->FFieldNoReference == no && visible->GetNameCRC() == oldCrc)
            visible->SetName(NewFieldName);
    }
}

void TQVLCursor::UpdateTableDefinitions() {}

// Prepares a buffer as an empty record with all fields NULL. Only an insert into a table that is
// not temporary then receives the default values; the bookmark area is not cleared here.
void TQVLCursor::InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) {
    const int32_t bitmap = NullBitmapSize(FFieldDefs.Count());
    if (RecordBuffer == nullptr || bitmap > FRecordBufferSize) throw ERangeError();
    // The buffer's former row is given up, so a partial-read mark left on it would later cause a
    // completion that overwrites the new record.
    ForgetBuffer(RecordBuffer);
    // A new record starts zeroed: it is stored with whatever its buffer holds past the end of
    // each text, which must not be the bytes of a row the buffer held before.
    if (InsertMode && FBookmarkOffset > bitmap && FBookmarkOffset <= FRecordBufferSize)
        std::memset(RecordBuffer + bitmap, 0, static_cast<size_t>(FBookmarkOffset - bitmap));
    // A set bit means NULL. This must precede the defaults, or it would mark the fields they fill
    // as NULL again.
    std::memset(RecordBuffer, 0xFF, static_cast<size_t>(bitmap));
    if (InsertMode && !FTemporary)
        FFieldDefs.ApplyDefaultValuesToRecordBuffer(RecordBuffer, FRecordBufferSize);
}

TQVLIndexDefs* TQVLCursor::GetIndexDefs() {
    return &FIndexDefs;
}

// Renews the filters before any row is read, then looks for a row to stand on: the current one,
// else the next, else the prior. If none can be read, or there is no buffer to read into, the
// cursor goes back before the first row.
void TQVLCursor::InternalRefresh() {
    if (IsFilterApplied()) {
        DeactivateFilters();
        if (Dataset != nullptr) Dataset->ActivateFilters();
    }
    if (FCurrentRecordBuffer == nullptr ||
        (GetRecordBuffer(grmCurrent) != grrOK && GetRecordBuffer(grmNext) != grrOK &&
         GetRecordBuffer(grmPrior) != grrOK))
        InternalFirst();
}

void TQVLCursor::InternalInsert() {}

// The base does no reading and reports success.
bool TQVLCursor::RereadCurrentRecord() {
    return true;
}

// ---- Concrete operations ------------------------------------------------------------------

void TQVLCursor::SetIndexName(const WideString& Value) {
    FIndexName = Value;
    const TQVLIndexDef* def = Value.empty() ? nullptr : FIndexDefs.GetIndexDefByName(Value);
    FIndexID = def != nullptr ? def->FObjectID : -1;
}

// Reads one Int32 for each visible field, in visible order. All are read and checked before the
// first is assigned, so a short stream or a bad number leaves the existing references as they
// were.
void TQVLCursor::ReceiveFieldNoReferences(TQVLStream& Stream) {
    const int32_t count = FVisibleFieldDefs.Count();
    std::vector<int32_t> references(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        references[static_cast<size_t>(i)] = LoadValueFromStream<int32_t>(Stream, 11186);
        // A reference to no physical field would send every later read outside the record.
        if (references[static_cast<size_t>(i)] < 0 ||
            references[static_cast<size_t>(i)] >= FFieldDefs.Count())
            throw EQVLException(11186, msg::InvalidFieldNumber,
                                {references[static_cast<size_t>(i)], FFieldDefs.Count()});
    }
    for (int32_t i = 0; i < count; ++i)
        FVisibleFieldDefs.GetDef(i)->FFieldNoReference = references[static_cast<size_t>(i)];
}

// Turns a caller's field number into a physical one. With DirectAccess the number is physical
// already and is only range-checked; otherwise it counts visible fields and goes through
// FFieldNoReference, whose result is checked as well. Code is the exception code of the calling
// operation.
int32_t TQVLCursor::PhysicalFieldNo(int32_t FieldNo, bool DirectAccess, int32_t Code) const {
    const TQVLFieldDefs& defs = DirectAccess ? FFieldDefs : FVisibleFieldDefs;
    if (FieldNo < 0 || FieldNo >= defs.Count())
        throw EQVLException(Code, msg::InvalidFieldNumber, {FieldNo, defs.Count()});
    if (DirectAccess) return FieldNo;
    const int32_t physical = FVisibleFieldDefs.GetDef(FieldNo)->FFieldNoReference;
    if (physical < 0 || physical >= FFieldDefs.Count())
        throw EQVLException(Code, msg::InvalidFieldNumber, {physical, FFieldDefs.Count()});
    return physical;
}

void TQVLCursor::CheckFieldInBuffer(int32_t PhysicalNo, const uint8_t* RecordBuffer,
                                    int32_t Code) const {
    const TQVLFieldDef& def = *FFieldDefs.GetDef(PhysicalNo);
    const int64_t bitmap = NullBitmapSize(FFieldDefs.Count());
    // The sums are made in 64 bits so that a large offset plus a large size cannot wrap and pass
    // the test. An offset inside the NULL flags is refused too, since a write there would change
    // which fields are NULL.
    const int64_t offset = def.FMemoryOffset, size = def.FMemoryDataSize;
    if (RecordBuffer == nullptr || bitmap > FRecordBufferSize || offset < bitmap || size < 0 ||
        offset + size > FRecordBufferSize)
        throw EQVLException(Code, msg::ErrorGettingFieldData,
                            {PhysicalNo, def.FMemoryOffset, def.FMemoryDataSize});
}

// ---- Reads of the fields a reader uses --------------------------------------------------------

void TQVLCursor::CompleteRecordBuffer(uint8_t*) {
    throw EQVLException(10026, msg::DataSetCannotRetrieveRecord);
}

// Switching in either direction forgets the learned fields. AddedAt gets one zero for each
// physical field when selective reads are on, zero meaning not learned, and is empty when they are
// off.
void TQVLCursor::SetSelectiveReads(bool Value) {
    FSelective.Active = Value;
    FSelective.Fields.clear();
    FSelective.AddedAt.assign(Value ? static_cast<size_t>(FFieldDefs.Count()) : 0, 0);
    // A new generation: every cached selection is stale, and a partial buffer read before keeps
    // the generation that tells what it holds (none of the fields learned from now on).
    ++FSelective.Generation;
    if (FSelective.Partial.empty()) return;
    // Generation 0 is below any number AddSelectiveField hands out, so these buffers are completed
    // when one of their values is asked for.
    for (TPartialBuffer& p : FSelective.Partial) p.Generation = 0;
}

void TQVLCursor::AddSelectiveField(int32_t PhysicalNo) {
    if (!FSelective.Active || PhysicalNo < 0 ||
        static_cast<size_t>(PhysicalNo) >= FSelective.AddedAt.size() ||
        FSelective.AddedAt[static_cast<size_t>(PhysicalNo)] != 0)
        return;
    // Each learned field gets a new generation number. If the counter stands at 5, the field gets
    // 6; a partial buffer read at 5 lacks it, and one read at 6 or later holds it.
    FSelective.AddedAt[static_cast<size_t>(PhysicalNo)] = ++FSelective.Generation;
    FSelective.Fields.push_back(PhysicalNo);
}

// Called after a record was read into Buffer. The list keeps at most one entry for a buffer: a
// partial read adds or renews it, a full read removes it, so a buffer that is not listed counts as
// whole.
void TQVLCursor::NoteBufferRead(uint8_t* Buffer, bool Partial) {
    std::vector<TPartialBuffer>& list = FSelective.Partial;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].Buffer != Buffer) continue;
        if (Partial) {
            ++FPartialReads;
            list[i].Generation = FSelective.Generation;
        } else {
            // The order of the list has no meaning, so the last entry takes the place of the
            // removed one.
            list[i] = list.back();
            list.pop_back();
        }
        return;
    }
    if (Partial) {
        ++FPartialReads;
        list.push_back({Buffer, FSelective.Generation});
    }
}

// Drops the mark without reading anything; a buffer that has none is left as it is.
void TQVLCursor::ForgetBuffer(const uint8_t* Buffer) noexcept {
    std::vector<TPartialBuffer>& list = FSelective.Partial;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].Buffer == Buffer) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
}

// Learns the field for later rows and completes this buffer if it was read before the field was
// known. A buffer that is not listed needs no completion.
void TQVLCursor::LearnField(const uint8_t* Buffer, int32_t PhysicalNo) {
    const bool known =
        PhysicalNo >= 0 && static_cast<size_t>(PhysicalNo) < FSelective.AddedAt.size();
    // A field learned already (the rule for every row after the first few) adds nothing.
    if (!known || FSelective.AddedAt[static_cast<size_t>(PhysicalNo)] == 0)
        AddSelectiveField(PhysicalNo);
    for (const TPartialBuffer& p : FSelective.Partial) {
        if (p.Buffer != Buffer) continue;
        // Looked up again after the learning above: a field learned just now has a number higher
        // than the buffer's, which leads to the completion. A number of 0 means the field cannot
        // be tracked, for instance with selective reads off, and the buffer is completed to be
        // sure.
        const uint32_t added = known ? FSelective.AddedAt[static_cast<size_t>(PhysicalNo)] : 0;
        if (added == 0 || added > p.Generation) CompleteIfPartial(Buffer);
        return;
    }
}

void TQVLCursor::CompleteIfPartial(const uint8_t* Buffer) {
    for (const TPartialBuffer& p : FSelective.Partial)
        if (p.Buffer == Buffer) {
            // Forgotten first: a failed read leaves no buffer marked that a later one may fill.
            ForgetBuffer(Buffer);
            ++FCompletedReads;
            CompleteRecordBuffer(const_cast<uint8_t*>(Buffer));
            // The loop must end here, because ForgetBuffer has changed the list it runs over.
            return;
        }
}

bool TQVLCursor::GetFieldData(int32_t FieldNo, void* Buffer, const uint8_t* RecordBuffer) {
    const int32_t physical = PhysicalFieldNo(FieldNo, false, 10005);
    // A NULL test alone reads the flags, which a partial read fills whole.
    if (Buffer != nullptr) NoteFieldRead(RecordBuffer, physical);
    return GetRecordBufferFieldData(physical, FFieldDefs, Buffer, RecordBuffer, FRecordBufferSize);
}

void TQVLCursor::SetFieldData(int32_t FieldNo, const void* Buffer, uint8_t* RecordBuffer) {
    const int32_t physical = PhysicalFieldNo(FieldNo, false, 10006);
    // A partial buffer must be completed before the write; completing it afterwards would read the
    // stored record over the new value.
    EnsureWholeRecord(RecordBuffer);
    SetRecordBufferFieldData(physical, FFieldDefs, Buffer, RecordBuffer, FRecordBufferSize);
}

// Reads from the current record buffer. A NULL field gives a cleared variant of unknown type and
// is settled from the flags alone, before BLOB storage is touched or the field is learned.
void TQVLCursor::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess,
                               bool CopyFlag) {
    const int32_t physical = PhysicalFieldNo(FieldNo, DirectAccess, DirectAccess ? 10317 : 10737);
    const TQVLFieldDef& def = *FFieldDefs.GetDef(physical);
    CheckFieldInBuffer(physical, FCurrentRecordBuffer, DirectAccess ? 10317 : 10737);
    if (IsNullBitSet(FCurrentRecordBuffer, physical)) {
        Value.Clear(bftUnknown);
        return;
    }
    // This comes before the value is taken, since a partial buffer may be filled at this point.
    NoteFieldRead(FCurrentRecordBuffer, physical);
    if (IsBLOBBaseType(def.FBaseFieldType)) {
        ReadBLOBValue(Value, physical);
        return;
    }
    Value.SetData(FCurrentRecordBuffer + def.FMemoryOffset, def.FMemoryDataSize, def.FBaseFieldType,
                  CopyFlag);
}

// A quick path that never raises for an unsuitable field: a bad number, a type that is not an
// integer, a place outside the record and NULL all return false and leave Value untouched. False
// therefore does not by itself mean NULL.
bool TQVLCursor::ReadIntegerField(int32_t FieldNo, int64_t& Value) {
    // Asked for a column of every row an operator reads: the checks and the value's load are
    // written out here rather than called.
    if (FieldNo < 0 || FieldNo >= FVisibleFieldDefs.Count()) return false;
    const int32_t physical = FVisibleFieldDefs.GetDef(FieldNo)->FFieldNoReference;
    const int32_t count = FFieldDefs.Count();
    if (physical < 0 || physical >= count) return false;
    const TQVLFieldDef& def = *FFieldDefs.GetDef(physical);
    const TQVLBaseFieldType type = def.FBaseFieldType;
    // One bit for each physical field, rounded up to whole bytes: 9 fields take (9 + 7) / 8 = 2
    // bytes.
    const int64_t bitmap = (int64_t{count} + 7) / 8;
    const int64_t offset = def.FMemoryOffset, size = def.FMemoryDataSize;
    const uint8_t* record = FCurrentRecordBuffer;
    if (!IsIntegerBaseType(type) || size < FixedDataSize(type) || record == nullptr ||
        bitmap > FRecordBufferSize || offset < bitmap || offset + size > FRecordBufferSize ||
        NullBitOf(record, physical))
        return false;
    // The field learned already, read from a partial buffer (every row of a scan that reads
    // selected fields): the buffer is completed only when it was read before the field was
    // learned. Any other case is NoteFieldRead's.
    const uint32_t added = static_cast<size_t>(physical) < FSelective.AddedAt.size()
                               ? FSelective.AddedAt[static_cast<size_t>(physical)]
                               : 0;
    if (added != 0 && !FSelective.Partial.empty()) {
        for (const TPartialBuffer& p : FSelective.Partial)
            if (p.Buffer == record) {
                if (added > p.Generation) CompleteIfPartial(record);
                break;
            }
    } else {
        NoteFieldRead(record, physical);
    }
    Value = LoadIntegerData(record + offset, type);
    return true;
}

// Writes to RecordBuffer, or to the current record when it is null. The variant is cast in place,
// so the caller's Value may have the field's type afterwards. Values longer than the field are cut
// without an error.
void TQVLCursor::SetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess,
                               uint8_t* RecordBuffer) {
    uint8_t* target = RecordBuffer != nullptr ? RecordBuffer : FCurrentRecordBuffer;
    const int32_t code = DirectAccess ? 10318 : 10738;
    const int32_t physical = PhysicalFieldNo(FieldNo, DirectAccess, code);
    const TQVLFieldDef& def = *FFieldDefs.GetDef(physical);
    CheckFieldInBuffer(physical, target, code);
    EnsureWholeRecord(target);
    if (Value.GetIsNull()) {
        // Only the flag changes; the old bytes stay in the field's place.
        SetNullBit(target, physical, true);
        return;
    }
    // Refused before anything changes: a BLOB is written through a BLOB stream.
    if (IsBLOBBaseType(def.FBaseFieldType))
        throw EQVLException(DirectAccess ? 11589 : 11591, msg::SettingBlobFieldValueNotAllowed,
                            {FieldNo, FTableName});
    Value.Cast(def.FBaseFieldType);
    const auto* src = static_cast<const uint8_t*>(Value.GetPData());
    const int32_t room = def.FMemoryDataSize;
    uint8_t* place = target + def.FMemoryOffset;
    int32_t n = Value.GetIsNull() ? 0 : Value.GetDataSize();
    if (n < 0) n = 0;
    if (IsStringType(def.FBaseFieldType)) {
        // The text before its terminator, cut to the field less one character.
        const int32_t t = IsWideStringBaseType(def.FBaseFieldType) ? 2 : 1;
        int32_t length = 0;
        while (length + t <= n && (src[length] != 0 || (t == 2 && src[length + 1] != 0)))
            length += t;
        // Whole characters only, with one kept for the terminator: a wide field of 22 bytes holds
        // (22 - 2) / 2 * 2 = 20 bytes of text, and a single-byte field of 21 bytes also holds 20.
        const int32_t fits = room >= t ? (room - t) / t * t : 0;
        n = length < fits ? length : fits;
    } else if (n > room) {
        n = room;
    }
    if (n > 0) std::memcpy(place, src, static_cast<size_t>(n));
    // The rest of the place is zeroed: a text's terminator, no stale bytes of an earlier value.
    std::memset(place + n, 0, static_cast<size_t>(room - n));
    SetNullBit(target, physical, false);
}

// The number is a physical one, unlike that of GetFieldData.
void TQVLCursor::GetBLOBValue(TQVLVariant& V, int32_t aFieldNo) {
    if (aFieldNo < 0 || aFieldNo >= FFieldDefs.Count())
        throw EQVLException(10317, msg::InvalidFieldNumber, {aFieldNo, FFieldDefs.Count()});
    ReadBLOBValue(V, aFieldNo);
}

// BLOB streams are opened by visible number, so a physical one is searched back. The first match
// wins when several visible fields show the same field; -1 means that none does.
int32_t TQVLCursor::VisibleFieldNoOf(int32_t PhysicalNo) const noexcept {
    for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
        if (FVisibleFieldDefs.GetDef(i)->FFieldNoReference == PhysicalNo) return i;
    return -1;
}

TQVLStream* TQVLCursor::CreatePhysicalBLOBReadStream(int32_t PhysicalNo) {
    const int32_t visible = VisibleFieldNoOf(PhysicalNo);
    if (visible < 0)
        throw EQVLException(10317, msg::InvalidFieldNumber, {PhysicalNo, FFieldDefs.Count()});
    return InternalCreateBlobStream(false, visible, bomRead);
}

// Does nothing for a field without a visible counterpart, so it can also run after an open that
// failed for that reason.
void TQVLCursor::ClosePhysicalBLOB(int32_t PhysicalNo) {
    const int32_t visible = VisibleFieldNoOf(PhysicalNo);
    if (visible >= 0) InternalCloseBLOB(visible);
}

// Loads the whole BLOB into the variant, followed by a zero terminator that is not part of the
// stream. The stream is closed through the cursor on success and on failure alike. An empty BLOB
// leaves the variant as Clear made it.
void TQVLCursor::ReadBLOBValue(TQVLVariant& V, int32_t PhysicalNo) {
    const TQVLBaseFieldType type = FFieldDefs.GetDef(PhysicalNo)->FBaseFieldType;
    V.Clear(type);
    NoteFieldRead(FCurrentRecordBuffer, PhysicalNo);
    try {
        TQVLStream* stream = CreatePhysicalBLOBReadStream(PhysicalNo);
        if (stream == nullptr) throw EQVLException(10317, msg::CursorNilPointer);
        const int64_t s = stream->GetSize();
        if (s > 0) {
            const int32_t t = type == bftWideClob ? 2 : 1;
            // Tested before the narrowing to 32 bits, so that size + t below cannot overflow. A
            // wide text of 10 bytes takes 12, the last two being the terminator.
            if (s > INT32_MAX - t) throw EIntOverflow();
            const auto size = static_cast<int32_t>(s);
            V.SetDataSize(size + t);
            stream->ReadBuffer(V.GetPData(), size);
            std::memset(static_cast<uint8_t*>(V.GetPData()) + size, 0, static_cast<size_t>(t));
        }
    } catch (...) {
        V.Clear(type); // never a half-read value
        ClosePhysicalBLOB(PhysicalNo);
        throw;
    }
    ClosePhysicalBLOB(PhysicalNo);
}

// The caller owns the returned buffer and gives it back through FreeRecordBuffer. The first call
// also creates the cursor's own scratch buffer, which stays until CloseTableBase.
uint8_t* TQVLCursor::AllocateRecordBuffer() {
    // Zero-filled: bytes a record leaves unused (past a string's terminator, padding) are
    // copied into saved rows and streams, and must not carry stale memory there.
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (FTempRecordBuffer == nullptr)
        FTempRecordBuffer = static_cast<uint8_t*>(mm.AllocMem(FRecordBufferSize));
    return static_cast<uint8_t*>(mm.AllocMem(FRecordBufferSize));
}

void TQVLCursor::FreeRecordBuffer(uint8_t*& Buffer) {
    // The memory manager may hand out the same address again, and a mark left behind would make
    // that new buffer look partially read.
    ForgetBuffer(Buffer);
    SharedMemoryManager().FreeAndNilMem(Buffer);
}

// Returns one buffer that the cursor owns and reuses, so a second call hands out the same memory
// with its old contents. It is replaced when the record size has changed since it was allocated;
// callers must not free it.
uint8_t* TQVLCursor::ChangeRecordBuffer() {
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (FChangeRecordBuffer != nullptr && FChangeRecordSize != FRecordBufferSize) {
        ForgetBuffer(FChangeRecordBuffer);
        mm.FreeAndNilMem(FChangeRecordBuffer);
        FChangeRecordSize = 0;
    }
    if (FChangeRecordBuffer == nullptr) {
        FChangeRecordBuffer = static_cast<uint8_t*>(mm.AllocMem(FRecordBufferSize));
        FChangeRecordSize = FRecordBufferSize;
    }
    return FChangeRecordBuffer;
}

// Each slot keeps its own buffer, owned by the cursor, and hands it out zeroed on every call. A
// pointer from an earlier call for the same slot loses its contents, or becomes invalid if the
// record size has changed.
uint8_t* TQVLCursor::KeyConditionBuffer(int32_t Slot) {
    if (Slot < 0 || Slot >= KeyConditionSlots) throw EAssertionFailed("Cursor: key buffer slot");
    TQVLMemoryManager& mm = SharedMemoryManager();
    uint8_t*& buffer = FKeyConditionBuffers[Slot];
    int32_t& size = FKeyConditionSizes[Slot];
    if (buffer != nullptr && size != FRecordBufferSize) {
        mm.FreeAndNilMem(buffer);
        size = 0;
    }
    if (buffer == nullptr) {
        buffer = static_cast<uint8_t*>(mm.AllocMem(FRecordBufferSize));
        size = FRecordBufferSize;
    } else {
        std::memset(buffer, 0, static_cast<size_t>(size));
    }
    return buffer;
}

uint8_t* TQVLCursor::AllocateKeyRecordBuffer() {
    // Zero-filled: a key buffer's trailer says whether it holds a key before any key is set.
    auto* buffer = static_cast<uint8_t*>(SharedMemoryManager().GetMem(FKeyBufferSize));
    if (buffer != nullptr && FKeyBufferSize > 0)
        std::memset(buffer, 0, static_cast<size_t>(FKeyBufferSize));
    return buffer;
}

// The whole key buffer is cleared first, trailer included, and then the fields are set to NULL;
// the other order would wipe the NULL flags.
void TQVLCursor::InternalInitKeyBuffer(uint8_t* RecordBuffer) {
    if (RecordBuffer == nullptr) throw ERangeError();
    if (FKeyBufferSize > 0) std::memset(RecordBuffer, 0, static_cast<size_t>(FKeyBufferSize));
    InternalInitRecord(RecordBuffer, false);
}

// Reads no row: it sets the flags that place the cursor before the first record, and the next read
// moves from there.
void TQVLCursor::InternalFirst() noexcept {
    FirstPosition = true;
    LastPosition = false;
}

void TQVLCursor::InternalLast() noexcept {
    FirstPosition = false;
    LastPosition = true;
}

// The caller owns the block and releases it with FreePosition; RestorePosition does not free it.
uint8_t* TQVLCursor::SavePosition() {
    auto* pos = static_cast<uint8_t*>(SharedMemoryManager().GetMem(SavedPositionSize));
    SavePositionTo(pos);
    return pos;
}

void TQVLCursor::SavePositionTo(uint8_t* Pos) const noexcept {
    // Eight bytes are written: the two flags, the page number at 2 to 5 and the item number at 6
    // and 7. RestorePosition reads the same layout.
    Pos[0] = FirstPosition ? 1 : 0;
    Pos[1] = LastPosition ? 1 : 0;
    StoreLE<int32_t>(Pos + 2, CurrentRecordID.PageNo);
    StoreLE<uint16_t>(Pos + 6, CurrentRecordID.PageItemNo);
}

void TQVLCursor::RestorePosition(const uint8_t* Pos) noexcept {
    if (Pos == nullptr) return;
    FirstPosition = Pos[0] != 0;
    LastPosition = Pos[1] != 0;
    CurrentRecordID.PageNo = LoadLE<int32_t>(Pos + 2);
    CurrentRecordID.PageItemNo = LoadLE<uint16_t>(Pos + 6);
}

void TQVLCursor::FreePosition(uint8_t*& Pos) {
    if (Pos != nullptr) SharedMemoryManager().FreeAndNilMem(Pos);
}

// Stamps the current record's address into the bookmark behind the field values, then lets the
// dataset compute its calculated fields. CurrentRecordID must already belong to the row in the
// buffer.
void TQVLCursor::GetCalcFieldsAndBookMarkData(bool bInsert) {
    if (FCurrentRecordBuffer == nullptr || FBookmarkOffset < 0 ||
        static_cast<int64_t>(FBookmarkOffset) + RecordBookmarkSize > FRecordBufferSize)
        throw ERangeError();
    uint8_t* bookmark = FCurrentRecordBuffer + FBookmarkOffset;
    StoreLE<int32_t>(bookmark, CurrentRecordID.PageNo);
    StoreLE<uint16_t>(bookmark + 4, CurrentRecordID.PageItemNo);
    bookmark[6] = bInsert ? BookmarkFlagInserting : 0;
    if (Dataset != nullptr) Dataset->ClearAndGetCalcFields(FCurrentRecordBuffer);
}

// The end of the last field on disk, which relies on the definitions being in disk order: an
// offset of 40 with a size of 8 gives 48.
int32_t TQVLCursor::GetDiskRecordSize() const {
    if (FFieldDefs.Count() == 0) throw EQVLException(11625, msg::NoFieldsWereSpecified);
    const TQVLFieldDef& last = *FFieldDefs.GetDef(FFieldDefs.Count() - 1);
    const int64_t size = static_cast<int64_t>(last.FDiskOffset) + last.FDiskDataSize;
    if (size > INT32_MAX || size < INT32_MIN) throw EIntOverflow();
    return static_cast<int32_t>(size);
}

bool TQVLCursor::IsFilterApplied() const noexcept {
    return FFilterExpression != nullptr || static_cast<bool>(FilterRecord) ||
           FSQLFilterExpression != nullptr;
}

void TQVLCursor::UpdateIndexDefinitions() {
    if (Dataset != nullptr) Dataset->UpdateIndexDefinitions(*this);
}

// Takes the first and last definitions as the ends of the value area. If the last field lies at 40
// and takes 8 bytes, the end is 48: the bookmark, or the key state in a key buffer, starts there,
// and each buffer size is 48 plus its own trailer. Buffers allocated under an earlier layout do
// not change size with it.
int32_t TQVLCursor::SetRecordLayout() noexcept {
    const int32_t count = FFieldDefs.Count();
    if (count == 0) {
        FFieldValuesOffset = FBookmarkOffset = FKeyOffset = 0;
        FKeyBufferSize = FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = 0;
        return 0;
    }
    const TQVLFieldDef& first = *FFieldDefs.GetDef(0);
    const TQVLFieldDef& last = *FFieldDefs.GetDef(count - 1);
    const int32_t end = last.FMemoryOffset + last.FMemoryDataSize;
    FFieldValuesOffset = first.FMemoryOffset;
    FBookmarkOffset = FKeyOffset = end;
    FKeyBufferSize = end + KeyStateSize;
    FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = end + RecordBookmarkSize;
    return end;
}

// Cannot raise, because the destructor calls it. Each release has its own handler, so one failed
// block does not keep the others from being freed.
void TQVLCursor::CloseTableBase() noexcept {
    FSelective = TSelectiveReads{};
    FSelectiveCache = TSelectiveCache{};
    FReadFields = nullptr;
    FCurrentRecordPositionInIndex.reset();
    FFilterExpression.reset();
    FSQLFilterExpression = nullptr;
    // The range buffers are only detached here, not handed to the memory manager.
    FRangeStartBuffer = nullptr;
    FRangeEndBuffer = nullptr;
    if (FTempRecordBuffer != nullptr) {
        try {
            SharedMemoryManager().FreeAndNilMem(FTempRecordBuffer);
        } catch (...) {
            FTempRecordBuffer = nullptr; // a broken guard word: the block is gone all the same
        }
    }
    for (int32_t slot = 0; slot < KeyConditionSlots; ++slot) {
        uint8_t*& buffer = FKeyConditionBuffers[slot];
        if (buffer != nullptr) {
            try {
                SharedMemoryManager().FreeAndNilMem(buffer);
            } catch (...) {
                buffer = nullptr;
            }
        }
        FKeyConditionSizes[slot] = 0;
    }
    if (FChangeRecordBuffer != nullptr) {
        ForgetBuffer(FChangeRecordBuffer);
        try {
            SharedMemoryManager().FreeAndNilMem(FChangeRecordBuffer);
        } catch (...) {
            FChangeRecordBuffer = nullptr;
        }
    }
    FChangeRecordSize = 0;
}

// ---- Row copy -----------------------------------------------------------------------------

namespace {

std::string BoolText(bool Value) {
    return Value ? "True" : "False";
}

WideString NotOpenedText(std::string_view Message, TQVLCursor& Cursor) {
    const std::string memory = BoolText(Cursor.IsMemoryTable());
    const std::string temporary = BoolText(Cursor.IsTemporaryTable());
    return AnsiToWide(msg::ErrorCopyingCursors) +
           Utf8ToWide(Format(Message, {Cursor.FTableName, memory, temporary}));
}

} // namespace

// Copies the rows of Source into Dest, matching visible fields by the hash of their names; fields
// without a partner are skipped. A null cursor raises, while a closed cursor or a standard
// exception during the copy is told through ErrorText, which stays empty otherwise. Rows posted
// before a failure are not taken back here.
void CopyCursorRows(TQVLCursor* Source, TQVLCursor* Dest, WideString& ErrorText) {
    ErrorText.clear();
    if (Source == nullptr) throw EQVLException(11671, msg::CursorNilPointer);
    if (Dest == nullptr) throw EQVLException(11672, msg::CursorNilPointer);
    if (!Source->FIsOpen) {
        ErrorText = NotOpenedText(msg::CopyCursorsSourceNotOpened, *Source);
        return;
    }
    if (!Dest->FIsOpen) {
        ErrorText = NotOpenedText(msg::CopyCursorsDestinationNotOpened, *Dest);
        return;
    }
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t i = 0; i < Source->FVisibleFieldDefs.Count(); ++i) {
        const int32_t j = Dest->FVisibleFieldDefs.GetDefNumberByCRC(
            Source->FVisibleFieldDefs.GetDef(i)->GetNameCRC());
        if (j >= 0) pairs.emplace_back(i, j);
    }

    uint8_t* const sourceSaved = Source->FCurrentRecordBuffer;
    uint8_t* const destSaved = Dest->FCurrentRecordBuffer;
    uint8_t* sourceBuffer = nullptr;
    uint8_t* destBuffer = nullptr;
    // Runs on each way out once the copy has begun. The cursors get their own buffers back before
    // the temporary ones are freed, so neither is left pointing at released memory. The source's
    // position is not put back.
    auto restore = [&]() noexcept {
        Source->FCurrentRecordBuffer = sourceSaved;
        Dest->FCurrentRecordBuffer = destSaved;
        try {
            if (sourceBuffer != nullptr) Source->FreeRecordBuffer(sourceBuffer);
        } catch (...) {
        }
        try {
            if (destBuffer != nullptr) Dest->FreeRecordBuffer(destBuffer);
        } catch (...) {
        }
    };
    try {
        sourceBuffer = Source->AllocateRecordBuffer();
        destBuffer = Dest->AllocateRecordBuffer();
        // GetFieldValue reads the cursor's current buffer, so the temporary ones are put in its
        // place and the rows held by the callers stay intact.
        Source->FCurrentRecordBuffer = sourceBuffer;
        Dest->FCurrentRecordBuffer = destBuffer;
        Source->InternalFirst();
        while (Source->GetRecordBuffer(grmNext) == grrOK) {
            // Done anew for each row; otherwise a field that is unmatched or fails to convert
            // would keep the value of the row before.
            Dest->InternalInitRecord(destBuffer, true);
            for (const auto& [from, to] : pairs) {
                TQVLVariant value;
                try {
                    Source->GetFieldValue(value, from, false, false);
                    Dest->SetFieldValue(value, to, false, destBuffer);
                } catch (const std::exception&) {
                    // The field keeps what InternalInitRecord gave it.
                }
            }
            // A refused insert is reported in ErrorCode without raising: it ends the copy too.
            Dest->FErrorCode = 0;
            try {
                Dest->InternalPost(true);
            } catch (const std::exception& e) {
                ErrorText = AnsiToWide(msg::ErrorCopyingCursors) + Utf8ToWide(e.what());
                break;
            }
            if (Dest->FErrorCode != 0) {
                ErrorText = AnsiToWide(msg::ErrorCopyingCursors) + Dest->FErrorMessage;
                break;
            }
        }
    } catch (const std::exception& e) {
        // A failed read, buffer or initialisation ends the copy the same way.
        ErrorText = AnsiToWide(msg::ErrorCopyingCursors) + Utf8ToWide(e.what());
    } catch (...) {
        // An exception of a type outside the standard hierarchy goes on to the caller, but only
        // after the buffers are restored.
        restore();
        throw;
    }
    restore();
}

} // namespace qvl
