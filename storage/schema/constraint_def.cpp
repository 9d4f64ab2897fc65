/*
 * Copies constraint definitions between objects and turns them into stream bytes and back. Each
 * kind extends its base class in the same pattern: the base call handles the common part first,
 * then the kind's own fields follow in a fixed order that its save and load share. Copying first
 * checks the dynamic class of the source, so a mismatch is refused before a field changes. The
 * column lists of unique, primary-key and foreign-key constraints go through one pair of helpers,
 * with error codes supplied by the caller. Primary keys and foreign keys have no code of their own
 * here and run the unique and foreign-key-action methods they inherit.
 */
#include "storage/schema/constraint_def.h"

#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

namespace {

// Bytes of the smallest column in the stream form: the object id and an empty name.
constexpr int64_t MinColumnBytes = 4 + 4;

// A source of a derived class passes the cast too. A unique definition therefore accepts a primary
// key, and the base Assign then gives it the type ctPK.
template <typename T> const T& SourceOf(const TQVLMetaObjectDef& Source) {
    const auto* source = dynamic_cast<const T*>(&Source);
    if (source == nullptr) throw EInvalidCast();
    return *source;
}

void SaveColumns(const std::vector<TQVLConstraintColumn>& Columns, TQVLStream& Stream,
                 int32_t CountCode, int32_t IdCode, int32_t NameCode) {
    SaveValueToStream<int32_t>(static_cast<int32_t>(Columns.size()), Stream, CountCode);
    for (const TQVLConstraintColumn& column : Columns) {
        SaveValueToStream<int32_t>(column.ColumnObjectID, Stream, IdCode);
        SaveWideStringToStream(column.ColumnName, Stream, NameCode);
    }
}

// Replaces whatever the vector held, so a count of 0 leaves it empty. If a read fails partway, the
// columns already read stay filled and the rest keep an empty name and id 0.
void LoadColumns(std::vector<TQVLConstraintColumn>& Columns, TQVLStream& Stream, int32_t CountCode,
                 int32_t IdCode, int32_t NameCode) {
    // A column takes at least 8 bytes, so with 80 bytes left a count above 10 cannot be genuine.
    // Testing this first keeps a damaged count from causing a huge allocation.
    const int32_t count = LoadCountFromStream(Stream, CountCode, MinColumnBytes);
    Columns.assign(static_cast<size_t>(count), TQVLConstraintColumn{});
    for (TQVLConstraintColumn& column : Columns) {
        column.ColumnObjectID = LoadValueFromStream<int32_t>(Stream, IdCode);
        LoadWideStringFromStream(column.ColumnName, Stream, NameCode);
    }
}

} // namespace

void TQVLConstraintDef::Assign(const TQVLMetaObjectDef& Source) {
    // The cast comes before the base copy, so a source of another class throws while the name and
    // id are still untouched.
    const auto& source = SourceOf<TQVLConstraintDef>(Source);
    TQVLMetaObjectDef::Assign(Source);
    FConstraintType = source.FConstraintType;
}

// NOT NULL

void TQVLConstraintDefNotNull::Assign(const TQVLMetaObjectDef& Source) {
    const auto& source = SourceOf<TQVLConstraintDefNotNull>(Source);
    // Assigning a definition to itself ends here, after the class test and before any copying.
    if (&source == this) return;
    TQVLConstraintDef::Assign(Source);
    FColumnName = source.FColumnName;
    FColumnObjectID = source.FColumnObjectID;
}

void TQVLConstraintDefNotNull::LoadFromStream(TQVLStream& Stream) {
    TQVLConstraintDef::LoadFromStream(Stream);
    FColumnObjectID = LoadValueFromStream<int32_t>(Stream, 10251);
    LoadWideStringFromStream(FColumnName, Stream, 10256);
}

void TQVLConstraintDefNotNull::SaveToStream(TQVLStream& Stream) const {
    TQVLConstraintDef::SaveToStream(Stream);
    SaveValueToStream<int32_t>(FColumnObjectID, Stream, 10242);
    SaveWideStringToStream(FColumnName, Stream, 10247);
}

// CHECK

TQVLConstraintDefCheck::TQVLConstraintDefCheck()
    : TQVLConstraintDef(ctCheck), FMinValue(std::make_unique<TQVLVariant>()),
      FMaxValue(std::make_unique<TQVLVariant>()) {}

TQVLConstraintDefCheck::~TQVLConstraintDefCheck() = default;

void TQVLConstraintDefCheck::Assign(const TQVLMetaObjectDef& Source) {
    const auto& source = SourceOf<TQVLConstraintDefCheck>(Source);
    if (&source == this) return;
    TQVLConstraintDef::Assign(Source);
    FColumnName = source.FColumnName;
    FColumnObjectID = source.FColumnObjectID;
    // The values are copied into the variants this object already owns. The pointers stay as they
    // are, so the two definitions never share a bound, and both pointers must be non-null here and
    // in the stream methods.
    FMinValue->Assign(source.FMinValue.get(), true);
    FMaxValue->Assign(source.FMaxValue.get(), true);
}

void TQVLConstraintDefCheck::LoadFromStream(TQVLStream& Stream) {
    TQVLConstraintDef::LoadFromStream(Stream);
    FColumnObjectID = LoadValueFromStream<int32_t>(Stream, 10232);
    LoadWideStringFromStream(FColumnName, Stream, 10237);
    // The bounds carry no error code from here; the variant reads its own record. Minimum comes
    // before maximum, as in SaveToStream, and swapping them on one side only would exchange the
    // bounds.
    FMinValue->LoadFromStream(Stream);
    FMaxValue->LoadFromStream(Stream);
}

void TQVLConstraintDefCheck::SaveToStream(TQVLStream& Stream) const {
    TQVLConstraintDef::SaveToStream(Stream);
    SaveValueToStream<int32_t>(FColumnObjectID, Stream, 10229);
    SaveWideStringToStream(FColumnName, Stream, 10225);
    FMinValue->SaveToStream(Stream);
    FMaxValue->SaveToStream(Stream);
}

// UNIQUE and PRIMARY KEY

void TQVLConstraintDefUnique::Assign(const TQVLMetaObjectDef& Source) {
    const auto& source = SourceOf<TQVLConstraintDefUnique>(Source);
    if (&source == this) return;
    TQVLConstraintDef::Assign(Source);
    // The vector assignment copies names and ids by value, so later changes to the source's
    // columns do not reach this definition.
    Columns = source.Columns;
    FIndexName = source.FIndexName;
    FIndexObjectID = source.FIndexObjectID;
}

void TQVLConstraintDefUnique::LoadFromStream(TQVLStream& Stream) {
    TQVLConstraintDef::LoadFromStream(Stream);
    // Here the id precedes the name, while the foreign-key form below puts each name before its
    // id. The order is part of the stored form and has to stay the same in load and save.
    FIndexObjectID = LoadValueFromStream<int32_t>(Stream, 30317);
    LoadWideStringFromStream(FIndexName, Stream, 30396);
    LoadColumns(Columns, Stream, 30309, 30310, 30311);
}

void TQVLConstraintDefUnique::SaveToStream(TQVLStream& Stream) const {
    TQVLConstraintDef::SaveToStream(Stream);
    SaveValueToStream<int32_t>(FIndexObjectID, Stream, 30318);
    SaveWideStringToStream(FIndexName, Stream, 30400);
    SaveColumns(Columns, Stream, 30394, 30395, 30397);
}

// FOREIGN KEY and its action

void TQVLConstraintDefForeignKeyAction::Assign(const TQVLMetaObjectDef& Source) {
    const auto& source = SourceOf<TQVLConstraintDefForeignKeyAction>(Source);
    if (&source == this) return;
    TQVLConstraintDef::Assign(Source);
    Columns = source.Columns;
    FReferencedTableName = source.FReferencedTableName;
    FReferencedTableObjectID = source.FReferencedTableObjectID;
    FReferencedFKName = source.FReferencedFKName;
    FReferencedFKObjectID = source.FReferencedFKObjectID;
    FDeleteAction = source.FDeleteAction;
    FUpdateAction = source.FUpdateAction;
    FMatchType = source.FMatchType;
}

void TQVLConstraintDefForeignKeyAction::LoadFromStream(TQVLStream& Stream) {
    TQVLConstraintDef::LoadFromStream(Stream);
    LoadWideStringFromStream(FReferencedTableName, Stream, 11398);
    FReferencedTableObjectID = LoadValueFromStream<int32_t>(Stream, 11400);
    LoadWideStringFromStream(FReferencedFKName, Stream, 11439);
    FReferencedFKObjectID = LoadValueFromStream<int32_t>(Stream, 11441);
    // The byte is the enumerator's number, for example 1 for cfkaCascade and 4 for cfkaNoAction.
    // Renumbering either enum would change the meaning of streams already written.
    FDeleteAction =
        static_cast<TQVLConstraintForeignKeyAction>(LoadValueFromStream<uint8_t>(Stream, 11402));
    FUpdateAction =
        static_cast<TQVLConstraintForeignKeyAction>(LoadValueFromStream<uint8_t>(Stream, 11403));
    FMatchType =
        static_cast<TQVLConstraintForeignKeyMatchType>(LoadValueFromStream<uint8_t>(Stream, 11401));
    LoadColumns(Columns, Stream, 11404, 11405, 11406);
}

void TQVLConstraintDefForeignKeyAction::SaveToStream(TQVLStream& Stream) const {
    TQVLConstraintDef::SaveToStream(Stream);
    SaveWideStringToStream(FReferencedTableName, Stream, 11408);
    SaveValueToStream<int32_t>(FReferencedTableObjectID, Stream, 11410);
    SaveWideStringToStream(FReferencedFKName, Stream, 11436);
    SaveValueToStream<int32_t>(FReferencedFKObjectID, Stream, 11438);
    // Delete, update and match are written in this order as one byte each, and the load reads them
    // back by position alone.
    SaveValueToStream<uint8_t>(FDeleteAction, Stream, 11412);
    SaveValueToStream<uint8_t>(FUpdateAction, Stream, 11413);
    SaveValueToStream<uint8_t>(FMatchType, Stream, 11411);
    SaveColumns(Columns, Stream, 11414, 11415, 11416);
}

} // namespace qvl
