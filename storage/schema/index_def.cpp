/*
 * Holds an index's flags, root page and ordered columns, and copies, builds and streams them.
 * Assign, AssignByNames and LoadFromStream work alike: SetColumnCount first brings the list to the
 * right length, then each column is filled in place. Names go in through SetFieldName, which keeps
 * the hash used by FindField in step with the text. The reader must take values in the order
 * SaveToStream writes them, with the root page between the column count and the columns.
 */
#include "storage/schema/index_def.h"

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

namespace {
// Bytes of the smallest column in the stream form: an empty name and two flag bytes.
constexpr int64_t MinColumnBytes = 4 + 1 + 1;
} // namespace

// The one place where name or hash changes. The hash is not streamed or copied but computed here
// again, so the two always belong together.
void TQVLIndexColumn::SetFieldName(const WideString& Value) {
    FFieldName = Value;
    FNameCRC = GetWideStringCRC(FFieldName, true);
}

TQVLIndexDef::TQVLIndexDef() = default;
TQVLIndexDef::~TQVLIndexDef() = default;

// Going from 3 columns to 5, the loop adds two and the resize does nothing; from 5 to 2 the loop
// is idle and the resize frees three. The resize alone would grow the list with null pointers.
// Columns are held by pointer, so references to those that remain stay valid.
void TQVLIndexDef::SetColumnCount(int32_t Value) {
    if (Value < 0) throw ERangeError();
    const auto count = static_cast<size_t>(Value);
    FIndexColumns.reserve(count);
    while (FIndexColumns.size() < count)
        FIndexColumns.push_back(std::make_unique<TQVLIndexColumn>());
    FIndexColumns.resize(count);
}

TQVLIndexColumn& TQVLIndexDef::GetIndexColumn(int32_t Index) {
    // The negative test must precede the cast below, which would turn -1 into a huge position.
    if (Index < 0 || Index >= GetColumnCount()) throw ERangeError();
    return *FIndexColumns[static_cast<size_t>(Index)];
}

const TQVLIndexColumn& TQVLIndexDef::GetIndexColumn(int32_t Index) const {
    if (Index < 0 || Index >= GetColumnCount()) throw ERangeError();
    return *FIndexColumns[static_cast<size_t>(Index)];
}

void TQVLIndexDef::Assign(const TQVLMetaObjectDef& Source) {
    const auto* source = dynamic_cast<const TQVLIndexDef*>(&Source);
    if (source == nullptr) throw EInvalidCast();
    if (source == this) return;
    TQVLMetaObjectDef::Assign(Source);
    FIndexType = source->FIndexType;
    FUnique = source->FUnique;
    FPrimary = source->FPrimary;
    FRootPageNo = source->FRootPageNo;
    FTemporary = source->FTemporary;
    // Existing column objects are reused and overwritten, surplus ones are freed, and no column is
    // shared with the source.
    SetColumnCount(source->GetColumnCount());
    for (int32_t i = 0; i < GetColumnCount(); ++i) {
        const TQVLIndexColumn& from = source->GetIndexColumn(i);
        TQVLIndexColumn& to = GetIndexColumn(i);
        to.SetFieldName(from.GetFieldName());
        to.FDescending = from.FDescending;
        to.FCaseInsensitive = from.FCaseInsensitive;
    }
}

void TQVLIndexDef::AssignByNames(const std::vector<WideString>& FieldNames,
                                 const std::vector<WideString>& AscDescList,
                                 const std::vector<WideString>& CaseSensitivityList) {
    // Both lengths are compared before the columns are touched, so a refused call keeps the old
    // ones.
    const auto names = static_cast<int32_t>(FieldNames.size());
    if (AscDescList.size() != FieldNames.size())
        throw EQVLException(10278, msg::DifferentListsLength,
                            {names, static_cast<int32_t>(AscDescList.size())});
    if (CaseSensitivityList.size() != FieldNames.size())
        throw EQVLException(10279, msg::DifferentListsLength,
                            {names, static_cast<int32_t>(CaseSensitivityList.size())});
    SetColumnCount(names);
    for (int32_t i = 0; i < names; ++i) {
        const auto k = static_cast<size_t>(i);
        TQVLIndexColumn& column = GetIndexColumn(i);
        column.SetFieldName(FieldNames[k]);
        // Any text other than the exact keyword means the opposite setting: "ASC", an empty string
        // and even "desc" all give an ascending column. The next line treats case sensitivity the
        // same way.
        column.FDescending = AscDescList[k] == u"DESC";
        column.FCaseInsensitive = CaseSensitivityList[k] == u"NO_CASE";
    }
}

int32_t TQVLIndexDef::FindField(const WideString& FieldName) const {
    // Hashed with the same flag as in SetFieldName, so "Name" finds a column called "NAME". Names
    // themselves are not compared.
    const uint32_t crc = GetWideStringCRC(FieldName, true);
    for (int32_t i = 0; i < GetColumnCount(); ++i)
        if (FIndexColumns[static_cast<size_t>(i)]->GetNameCRC() == crc) return i;
    return -1;
}

void TQVLIndexDef::LoadFromStream(TQVLStream& Stream) {
    // The flag has no place in the stream, so an object used before has to be reset by hand.
    FTemporary = false;
    TQVLMetaObjectDef::LoadFromStream(Stream);
    FIndexType = static_cast<TQVLIndexType>(LoadValueFromStream<uint8_t>(Stream, 10349));
    FUnique.Value = LoadValueFromStream<uint8_t>(Stream, 10350);
    FPrimary.Value = LoadValueFromStream<uint8_t>(Stream, 10351);
    // A column takes at least 6 bytes: 4 for the length of its name and 2 flags. With 60 bytes
    // left no more than 10 columns can follow, so a damaged count fails here instead of causing a
    // huge allocation.
    SetColumnCount(LoadCountFromStream(Stream, 10352, MinColumnBytes));
    FRootPageNo = LoadValueFromStream<int32_t>(Stream, 10353);
    for (auto& column : FIndexColumns) {
        WideString name;
        LoadWideStringFromStream(name, Stream, 10358);
        column->SetFieldName(name);
        // Flags are read and written as raw bytes through Value, so a load followed by a save
        // keeps the byte unchanged.
        column->FDescending.Value = LoadValueFromStream<uint8_t>(Stream, 10360);
        column->FCaseInsensitive.Value = LoadValueFromStream<uint8_t>(Stream, 10361);
    }
}

// Does not look at FTemporary; leaving temporary indexes out is up to the list that calls this.
void TQVLIndexDef::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDef::SaveToStream(Stream);
    SaveValueToStream<uint8_t>(FIndexType, Stream, 10344);
    SaveValueToStream<uint8_t>(FUnique.Value, Stream, 10345);
    SaveValueToStream<uint8_t>(FPrimary.Value, Stream, 10346);
    SaveValueToStream<int32_t>(GetColumnCount(), Stream, 10347);
    SaveValueToStream<int32_t>(FRootPageNo, Stream, 10348);
    for (const auto& column : FIndexColumns) {
        SaveWideStringToStream(column->GetFieldName(), Stream, 10354);
        SaveValueToStream<uint8_t>(column->FDescending.Value, Stream, 10356);
        SaveValueToStream<uint8_t>(column->FCaseInsensitive.Value, Stream, 10357);
    }
}

} // namespace qvl
