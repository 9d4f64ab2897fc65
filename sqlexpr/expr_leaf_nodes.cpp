/*
 * Supplies the values at the leaves of an expression tree: a constant answers from its own cell, a
 * field reads its column for the row under evaluation. A field begins as a pair of names and has
 * to be bound before it is read, either to a cursor with a record buffer or to a row source, and
 * each of these bindings drops the other. Binding resolves the names into a number, type and size
 * once, and the read methods then rely on those. Stepping to another record of the same cursor
 * needs only a new buffer pointer, not a new lookup.
 */
#include "sqlexpr/expr_leaf_nodes.h"

#include "core/constants.h"
#include "core/field_types.h"
#include "core/integer_data.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "platform/unicode.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"

namespace qvl {

// Names of different length are unequal at once, and an exact match is accepted before the
// costlier uppercase copies are built.
bool SameObjectName(const WideString& A, const WideString& B) {
    return A.size() == B.size() && (A == B || WideUpperCase(A) == WideUpperCase(B));
}

// ---- Constant ---------------------------------------------------------------------------------

TQVLAdvancedFieldType TQVLExprNodeConst::GetDataType() {
    // The type follows the value held now, so it can change with each SetDataValue.
    return BaseFieldTypeToAdvancedFieldType(Value.GetDataType());
}

// The cell's size includes the terminator, which is taken off here: ANSI 'abc' occupies 4 bytes
// and gives 3, the same text in a wide kind occupies 8 bytes and gives 6. A cell with no data at
// all would come out negative and is reported as 0.
int32_t TQVLExprNodeConst::GetDataSize() {
    const TQVLBaseFieldType t = Value.GetDataType();
    if (Value.GetIsNull() || !IsStringOrClobBaseType(t)) return 0;
    const int32_t terminator = IsWideBaseType(t) ? 2 : 1;
    const int32_t size = Value.GetDataSize() - terminator;
    return size > 0 ? size : 0;
}

void TQVLExprNodeConst::ExtractAllParameterNodes(TQVLExprNodeList& NodeList) {
    if (FIsParameter) NodeList.push_back(this);
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeConst::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeConst>(aParentExpr, true, false);
}

// The cast is unchecked, so Source must itself be a constant node.
void TQVLExprNodeConst::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    FParamName = static_cast<const TQVLExprNodeConst*>(Source)->FParamName;
}

// The hash has to be built with the same flag that IsParameterNamed uses, or a later lookup by
// name would fail at the hash test.
void TQVLExprNodeConst::SetParamName(const WideString& Name) {
    FIsParameter = true;
    FParamName = Name;
    FParamCRC = GetWideStringCRC(Name, true);
}

bool TQVLExprNodeConst::IsParameterNamed(const WideString& Name) const {
    return FIsParameter && FParamCRC == GetWideStringCRC(Name, true) &&
           SameObjectName(FParamName, Name);
}

// Without CopyFlag the cell points at the caller's data, which must then outlive every use of this
// constant.
void TQVLExprNodeConst::SetDataValue(const TQVLVariant* NewValue, bool CopyFlag) {
    Value.Assign(NewValue, CopyFlag, true);
}

// ---- Field ------------------------------------------------------------------------------------

TQVLExprNodeField::TQVLExprNodeField(TQVLExpression* aParentExpr, TQVLCursor* Cursor,
                                     const WideString& FieldName, const WideString& TableName)
    : TQVLExprNode(aParentExpr, true, false) {
    // The names and their hashes must be in place first, because AssignCursor looks the column up
    // by them.
    SetNames(FieldName, TableName);
    if (Cursor != nullptr) AssignCursor(Cursor);
}

TQVLExprNodeField::~TQVLExprNodeField() {
    WipeWideString(FTableName, false);
    WipeWideString(FFieldName, false);
}

// Each name is stored together with its hash, since AssignCursor compares hashes first and a stale
// one would hide the column. An existing binding is left as it is.
void TQVLExprNodeField::SetNames(const WideString& FieldName, const WideString& TableName) {
    FFieldName = FieldName;
    FFieldNameCRC = GetWideStringCRC(FFieldName, true);
    FTableName = TableName;
    FTableNameCRC = GetWideStringCRC(FTableName, true);
}

WideString TQVLExprNodeField::QualifiedName() const {
    return FTableName.empty() ? FFieldName : FTableName + u"." + FFieldName;
}

// True only for a field already bound to AO itself; an equal name in another row source is not
// enough.
bool TQVLExprNodeField::AllFieldsInSourceDataset(TQVLExprRowSource* AO) {
    return AO != nullptr && LAO == AO && AO->SourceDatasetHasField(FFieldName);
}

// Asks without binding: the field numbers are discarded, and anything but exactly one match,
// whether none or several, counts as not assignable.
bool TQVLExprNodeField::CanBeAssigned(TQVLExprRowSource* AO) {
    if (AO == nullptr) return false;
    std::vector<int32_t> numbers;
    return AO->FieldExists(FFieldName, FTableName, false, numbers, false) == 1;
}

// Resolves the name to a position in FFieldDefs and caches all that a read from the record buffer
// needs. A node marked FDoNotReassign keeps its present binding without an error.
void TQVLExprNodeField::AssignCursor(TQVLCursor* Cursor) {
    if (FDoNotReassign) return;
    if (Cursor == nullptr) throw EQVLException(30202, msg::ExprValueIsNull);
    // The hash is a quick filter: a hash match must also be the same name.
    const auto matches = [this](const TQVLFieldDef* def) {
        return def->GetNameCRC() == FFieldNameCRC && SameObjectName(def->GetName(), FFieldName);
    };
    int32_t fieldNo = -1;
    for (int32_t i = 0; i < Cursor->FFieldDefs.Count() && fieldNo < 0; ++i)
        if (matches(Cursor->FFieldDefs.GetDef(i))) fieldNo = i;
    // A column may be known by another name among the visible fields; that definition's
    // FFieldNoReference then leads back to the position in FFieldDefs. The range test below also
    // catches a reference that points outside the list.
    if (fieldNo < 0) {
        for (int32_t i = 0; i < Cursor->FVisibleFieldDefs.Count() && fieldNo < 0; ++i) {
            const TQVLFieldDef* def = Cursor->FVisibleFieldDefs.GetDef(i);
            if (matches(def)) fieldNo = def->FFieldNoReference;
        }
    }
    if (fieldNo < 0 || fieldNo >= Cursor->FFieldDefs.Count()) {
        LCursor = nullptr;
        throw EQVLException(30115, msg::ExprFieldNotFound, {FFieldName});
    }
    const TQVLFieldDef* def = Cursor->FFieldDefs.GetDef(fieldNo);
    FFieldNo = fieldNo;
    FFieldOffsetInBuffer = def->FMemoryOffset;
    FFieldType = def->FAdvancedFieldType;
    FBaseFieldType = def->FBaseFieldType;
    FIsBlob = IsBLOBBaseType(FBaseFieldType);
    FFieldSize = def->FMemoryDataSize;
    LCursor = Cursor;
    // This must come before AssignCursorBuffer, which ignores the buffer while a row source is
    // set.
    LAO = nullptr;
    AssignCursorBuffer(Cursor->FCurrentRecordBuffer);
}

// Called for a new record; a node bound to a row source keeps no buffer, since GetDataValue would
// prefer it to the source.
void TQVLExprNodeField::AssignCursorBuffer(uint8_t* Buffer) {
    if (LAO == nullptr) LRecordBuffer = Buffer;
}

// False means that the columns needed from Cursor cannot be told from this node. A number is added
// without checking whether the list already holds it.
bool TQVLExprNodeField::AddReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) {
    // A field of a row source reads the source, not the record buffer.
    if (LAO != nullptr) return true;
    // Bound to another cursor, its number and offset are not those of Cursor's records.
    if (LCursor == nullptr || LCursor != Cursor || FFieldNo < 0) return false;
    Fields.push_back(FFieldNo);
    return true;
}

// Passing null just unbinds the node. Otherwise the name must match exactly one field of AO; an
// ambiguous name raises 30197 just as a missing one does.
void TQVLExprNodeField::AssignAO(TQVLExprRowSource* AO) {
    if (FDoNotReassign) return;
    LCursor = nullptr;
    // The buffer has to go, because the read methods test it before they look at LAO.
    LRecordBuffer = nullptr;
    LAO = AO;
    if (AO == nullptr) return;
    std::vector<int32_t> numbers;
    if (AO->FieldExists(FFieldName, FTableName, true, numbers, true) != 1 || numbers.size() != 1)
        throw EQVLException(30197, msg::ExprFieldNotFound, {FTableName + u"." + FFieldName});
    FFieldNo = numbers[0];
    FFieldOffsetInBuffer = 0;
    FFieldType = AO->GetFieldType(FFieldNo);
    FBaseFieldType = AdvancedFieldTypeToBaseFieldType(FFieldType);
    FIsBlob = IsBLOBBaseType(FBaseFieldType);
    FFieldSize = AO->GetFieldSize(FFieldNo);
    FFieldPrecision = AO->GetFieldPrecision(FFieldNo);
}

// The tests run from left to right, so the null bit is looked up only once the buffer and the
// field number are known to be usable. The size test keeps the load from reading past the column's
// own bytes.
bool TQVLExprNodeField::ReadIntegerInBuffer(int64_t& Value) {
    if (LRecordBuffer == nullptr || LCursor == nullptr || FIsBlob || FFieldNo < 0 ||
        !IsIntegerBaseType(FBaseFieldType) || FFieldSize < FixedDataSize(FBaseFieldType) ||
        NullBitOf(LRecordBuffer, FFieldNo))
        return false;
    // Has to precede the load, since a record read with only some fields may have to be completed
    // first.
    LCursor->NoteFieldRead(LRecordBuffer, FFieldNo);
    Value = LoadIntegerData(LRecordBuffer + FFieldOffsetInBuffer, FBaseFieldType);
    return true;
}

// With a buffer present its answer is final: a False there does not fall through to the row
// source.
bool TQVLExprNodeField::ReadInteger(int64_t& Value) {
    if (LRecordBuffer != nullptr) return ReadIntegerInBuffer(Value);
    return LAO != nullptr && FFieldNo >= 0 && LAO->ReadIntegerField(FFieldNo, Value);
}

// The result is this node's own cell, overwritten by the next call. The NULL test comes before the
// data is touched, so a NULL column of either kind, BLOB or plain, returns early with its type
// set.
TQVLVariant* TQVLExprNodeField::GetDataValue() {
    if (LRecordBuffer != nullptr) {
        if (FFieldNo >= 0 && IsNullBitSet(LRecordBuffer, FFieldNo)) {
            SetNullOfType(Value, FBaseFieldType);
            return &Value;
        }
        if (LCursor == nullptr) throw EQVLException(11300, msg::ExprNilPointer);
        // A record read with only some fields is read whole before one it lacks is used.
        LCursor->NoteFieldRead(LRecordBuffer, FFieldNo);
        if (FIsBlob) {
            // GetBLOBValue takes no buffer argument, so the cursor is pointed at this node's
            // record for the call. The cursor's own buffer is put back on both the normal and the
            // exception path, or it would be left on the wrong record.
            uint8_t* previous = LCursor->FCurrentRecordBuffer;
            LCursor->FCurrentRecordBuffer = LRecordBuffer;
            try {
                LCursor->GetBLOBValue(Value, FFieldNo);
            } catch (...) {
                LCursor->FCurrentRecordBuffer = previous;
                throw;
            }
            LCursor->FCurrentRecordBuffer = previous;
            return &Value;
        }
        // Linked to the bytes of the record buffer: nothing is copied.
        Value.SetData(LRecordBuffer + FFieldOffsetInBuffer, FFieldSize, FBaseFieldType, false);
        // The cell is good only while the buffer still holds this record; code that keeps the
        // value longer has to copy it.
        return &Value;
    }
    if (LAO == nullptr || FFieldNo == -1)
        throw EQVLException(30196, msg::ExprDatasetAndAONotAssigned);
    LAO->GetFieldValue(Value, FFieldNo, true, true);
    return &Value;
}

// A qualified name cannot be a pseudonym and is left alone. Once a replacement brings in a table
// name, the remaining items are passed over for the same reason.
void TQVLExprNodeField::ReplacePseudonyms(const TQVLExprSelectList& SelectList) {
    for (TQVLExprSelectItem* item : SelectList) {
        if (item == nullptr || !FTableName.empty() || item->IsExpression()) continue;
        if (WideUpperCase(FFieldName) != WideUpperCase(item->Pseudonym)) continue;
        SetNames(item->FFieldName, item->FTableName);
    }
}

// A field that AO can supply stays and gives False. Any other is listed together with a new
// constant meant to stand in for it, added at the same step so that both lists stay in parallel.
// The constant is released from its owner here, so the receiver of ConstNodeList becomes
// responsible for it.
bool TQVLExprNodeField::ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                                     TQVLExprNodeList& ConstNodeList,
                                                     TQVLExprRowSource* AO) {
    if (CanBeAssigned(AO)) return false;
    auto placeholder = std::make_unique<TQVLExprNodeConst>(LParentExpr, true, false);
    FieldNodeList.push_back(this);
    ConstNodeList.push_back(placeholder.release());
    return true;
}

// Throws for whichever field it is called on: reaching a field leaf is the error in itself.
void TQVLExprNodeField::CheckInvalidFieldNames() {
    throw EQVLException(11764, msg::ExprFieldNotFound, {QualifiedName()});
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeField::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // No cursor is passed, so nothing is looked up for the empty names; Assign fills in names and
    // binding afterwards.
    return std::make_unique<TQVLExprNodeField>(aParentExpr, nullptr, WideString(), WideString());
}

// The copy shares the source's cursor, row source and buffer without owning them, and can read at
// once. It has to be bound anew before it can serve another source.
void TQVLExprNodeField::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeField*>(Source);
    LCursor = s->LCursor;
    LAO = s->LAO;
    LRecordBuffer = s->LRecordBuffer;
    FTableName = s->FTableName;
    FTableNameCRC = s->FTableNameCRC;
    FFieldName = s->FFieldName;
    FFieldNameCRC = s->FFieldNameCRC;
    FFieldNo = s->FFieldNo;
    FFieldOffsetInBuffer = s->FFieldOffsetInBuffer;
    FFieldType = s->FFieldType;
    FBaseFieldType = s->FBaseFieldType;
    FFieldSize = s->FFieldSize;
    FFieldPrecision = s->FFieldPrecision;
    FIsBlob = s->FIsBlob;
}

void TQVLExprNodeField::FillItem(TQVLExprSelectItem& Item) const {
    Item.FTableName = FTableName;
    Item.FFieldName = FFieldName;
    Item.ClearValueExpression();
}

} // namespace qvl
