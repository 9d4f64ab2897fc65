#include "sqlexpr/expr_comparison_nodes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <atomic>


#include "core/field_types.h"
#include "core/integer_data.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant_compare.h"
#include "sqlexpr/expr_between_index.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

void FreeKeyRecordBuffer(void* Buffer) {
    SharedMemoryManager().FreeAndNilMem(Buffer);
}

int32_t ChildIndex(const TQVLExprNode& Parent, const TQVLExprNode* Node) {
    for (int32_t i = 0; i < Parent.GetChildrenCount(); ++i)
        if (Parent.Child(i) == Node) return i;
    return -1;
}

// Writes a comparison's value into field FieldNo of the key buffer Key (initialised), as the
// cursor's SetFieldValue writes a copy of it.
void WriteKeyValue(TQVLCursor* Cursor, int32_t FieldNo, TQVLVariant* V, uint8_t* Key) {
    if (V != nullptr && !V->GetIsNull() && FieldNo >= 0 && FieldNo < Cursor->FFieldDefs.Count() &&
        V->FDataType == Cursor->FFieldDefs.GetDef(FieldNo)->FBaseFieldType &&
        IsIntegerBaseType(V->FDataType)) {
        // A whole number already of the key's type: writing it converts nothing, so the value
        // is written as it is held, without a copy (a point look-up or a range by an integer
        // key per run). Its bytes filling the field's place are what SetFieldValue writes:
        // they go straight in, the field's null flag cleared.
        const TQVLFieldDef& def = *Cursor->FFieldDefs.GetDef(FieldNo);
        const int32_t size = V->GetDataSize();
        if (V->GetPData() != nullptr && size > 0 && size == def.FMemoryDataSize &&
            def.FMemoryOffset >= NullBitmapSize(Cursor->FFieldDefs.Count()) &&
            int64_t{def.FMemoryOffset} + size <= Cursor->FRecordBufferSize) {
            Cursor->EnsureWholeRecord(Key);
            std::memcpy(Key + def.FMemoryOffset, V->GetPData(), static_cast<size_t>(size));
            SetNullBitOf(Key, FieldNo, false);
        } else {
            Cursor->SetFieldValue(*V, FieldNo, true, Key);
        }
        return;
    }
    // A copy: writing into the key converts the value in place.
    TQVLVariant keyValue;
    keyValue.Assign(V, true, true);
    Cursor->SetFieldValue(keyValue, FieldNo, true, Key);
}

} // namespace

TQVLExprNodeComparison::TQVLExprNodeComparison(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                               TQVLExprNode* Node1, TQVLExprNode* Node2,
                                               bool TrueFalseNullLogic, bool CaseInsensitive,
                                               bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, Node1, Node2, CaseInsensitive, PartialKey),
      F3ValueLogic(TrueFalseNullLogic) {
    if (Op == doEQ && dynamic_cast<TQVLExprNodeField*>(Node1) == nullptr) {
        FNode1 = Node2;
        FNode2 = Node1;
    } else {
        FNode1 = Node1;
        FNode2 = Node2;
    }
    Value.SetAsBoolean(false);
}

TQVLExprNodeField* TQVLExprNodeComparison::LastFieldChild() const {
    TQVLExprNodeField* field = nullptr;
    for (const auto& c : Children)
        if (TQVLExprNodeField* f = c ? c->AsFieldNode() : nullptr) field = f;
    return field;
}

TQVLExprNode* TQVLExprNodeComparison::LastValueChild() const {
    TQVLExprNode* value = nullptr;
    for (const auto& c : Children)
        if (c && c->IsScanKeyValueNode()) value = c.get();
    return value;
}

void TQVLExprNodeComparison::AdjustConstantTypes() {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNodeConst* constant = nullptr;
    for (const auto& c : Children)
        if (auto* k = dynamic_cast<TQVLExprNodeConst*>(c.get())) constant = k;
    if (field == nullptr || constant == nullptr) return;
    const TQVLAdvancedFieldType f = field->GetDataType(), k = constant->GetDataType();
    if ((f == aftChar || f == aftString) &&
        (k == aftWideChar || k == aftWideString || k == aftWideMemo))
        constant->Value.Cast(bftVarchar);
}

namespace {
std::atomic<bool> LessAnswersLessOrEqual{false};
} // namespace

void TQVLExprNodeComparison::SetLessAnswersLessOrEqualForTests(bool On) noexcept {
    LessAnswersLessOrEqual.store(On, std::memory_order_relaxed);
}

bool TQVLExprNodeComparison::Evaluate() {
    const bool unary = Operator == doISNULL || Operator == doISNOTNULL;
    if (FNode1 == nullptr || (!unary && FNode2 == nullptr))
        throw EQVLException(12384, msg::ExprNilPointer);
    if (Operator == doISNULL || Operator == doISNOTNULL) {
        const bool isNull = FNode1->GetDataValue()->GetIsNull();
        return Operator == doISNULL ? isNull : !isNull;
    }
    if (FNode1 != FFieldChecked) {
        FFieldChecked = FNode1;
        FFieldNode1 = dynamic_cast<TQVLExprNodeField*>(FNode1);
    }
    // A whole-number column of the row under test against a whole number (a filter's usual
    // bound): both compared as the numbers they are, as CompareValueData compares integers of
    // any two kinds, without a value cell for the column.
    int64_t fieldValue = 0;
    if (FFieldNode1 != nullptr && !FPartialKey && FFieldNode1->ReadInteger(fieldValue)) {
        const TQVLVariant& right = *FNode2->GetDataValue();
        const TQVLBaseFieldType rt = right.GetDataType();
        if (!right.GetIsNull() && IsIntegerBaseType(rt) && right.GetPData() != nullptr &&
            right.GetDataSize() >= FixedDataSize(rt)) {
            const int64_t v = LoadIntegerData(right.GetPData(), rt);
            return Answer(fieldValue < v ? cmprLower : fieldValue > v ? cmprGreater : cmprEqual);
        }
    }
    const TQVLVariant& left = *FNode1->GetDataValue();
    const TQVLVariant& right = *FNode2->GetDataValue();
    const bool leftNull = left.GetIsNull(), rightNull = right.GetIsNull();
    TQVLCompareResult result;
    const TQVLBaseFieldType lt = left.GetDataType(), rt = right.GetDataType();
    const auto plainText = [](TQVLBaseFieldType t) {
        return IsStringOrClobBaseType(t) && !IsBLOBBaseType(t);
    };
    if (!leftNull && !rightNull && IsBLOBBaseType(lt) && plainText(rt)) {
        result = left.CompareMemoAndAnsiString(false, right, F3ValueLogic, FCaseInsensitive,
                                               FPartialKey);
    } else if (!leftNull && !rightNull && IsBLOBBaseType(rt) && plainText(lt)) {
        result = right.CompareMemoAndAnsiString(true, left, F3ValueLogic, FCaseInsensitive,
                                                FPartialKey);
    } else if (leftNull || rightNull) {
        result = leftNull && rightNull ? cmprBothNull : leftNull ? cmprLeftNull : cmprRightNull;
    } else if (IsBLOBKindPair(lt, rt)) {
        const int32_t partial = FPartialKey ? right.StrLen() : -1;
        result = CompareBLOBKindData(left.GetPData(), left.GetDataSize(), lt, right.GetPData(),
                                     right.GetDataSize(), rt, FCaseInsensitive, partial);
    } else {
        const int32_t partial = FPartialKey ? right.StrLen() : -1;
        result = CompareValueData(left.GetPData(), left.GetDataSize(), lt, right.GetPData(),
                                  right.GetDataSize(), rt, FCaseInsensitive, partial);
    }
    if (!F3ValueLogic) result = MapNullCompareResult(result);
    return Answer(result);
}

bool TQVLExprNodeComparison::Answer(TQVLCompareResult result) const {
    switch (Operator) {
    case doEQ:
        return result == cmprEqual;
    case doNE:
        return result != cmprEqual;
    case doGT:
        return result == cmprGreater;
    case doLT:
        return result == cmprLower ||
               (result == cmprEqual && LessAnswersLessOrEqual.load(std::memory_order_relaxed));
    case doGE:
        return result == cmprEqual || result == cmprGreater;
    case doLE:
        return result == cmprEqual || result == cmprLower;
    default:
        throw EQVLException(12383, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
}

TQVLVariant* TQVLExprNodeComparison::GetDataValue() {
    Value.SetAsBoolean(Evaluate());
    return &Value;
}

bool TQVLExprNodeComparison::GetBooleanValue() {
    return Evaluate();
}

bool TQVLExprNodeComparison::IsJoinCondition(TQVLExprRowSource* AO1, TQVLExprRowSource* AO2) {
    if (Operator != doEQ || Children.size() != 2) return false;
    auto* a = dynamic_cast<TQVLExprNodeField*>(Children[0].get());
    auto* b = dynamic_cast<TQVLExprNodeField*>(Children[1].get());
    if (a == nullptr || b == nullptr) return false;
    // One field in each input: a comparison of two fields of the same input is a filter.
    const auto in = [](TQVLExprRowSource* AO, TQVLExprNodeField* f) {
        if (AO == nullptr) return false;
        std::vector<int32_t> numbers;
        return AO->FieldExists(f->FFieldName, f->FTableName, true, numbers, false) > 0;
    };
    return (in(AO1, a) && in(AO2, b)) || (in(AO2, a) && in(AO1, b));
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeComparison::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeComparison>(aParentExpr, doUNDEFINED, nullptr, nullptr,
                                                    false, false, false);
}

void TQVLExprNodeComparison::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeComparison*>(Source);
    F3ValueLogic = s->F3ValueLogic;
    FCaseInsensitive = s->FCaseInsensitive;
    const int32_t i1 = ChildIndex(*s, s->FNode1), i2 = ChildIndex(*s, s->FNode2);
    FNode1 = i1 >= 0 && i1 < GetChildrenCount() ? Child(i1) : nullptr;
    FNode2 = i2 >= 0 && i2 < GetChildrenCount() ? Child(i2) : nullptr;
    FFieldChecked = nullptr;
    FFieldNode1 = nullptr;
}

TQVLExprNode* TQVLExprNodeComparison::FindComaprisonEQWithField(uint32_t FieldNameCRC,
                                                                TQVLExprNode*& Node1,
                                                                TQVLExprNode*& Node2) {
    auto* field = dynamic_cast<TQVLExprNodeField*>(FNode1);
    if (field == nullptr || field->FFieldNameCRC != FieldNameCRC) return nullptr;
    Node1 = FNode1;
    Node2 = FNode2;
    return this;
}

namespace {

// Whether a key of the integer type Key holds the number Value unchanged. Other key types,
// and values that are no number, are left to the key's own conversion.
bool KeyHoldsExactly(TQVLBaseFieldType Key, const TQVLVariant& Value) {
    long double low, high;
    switch (Key) {
    case bftSignedInt8: low = INT8_MIN, high = INT8_MAX; break;
    case bftSignedInt16: low = INT16_MIN, high = INT16_MAX; break;
    case bftSignedInt32: low = INT32_MIN, high = INT32_MAX; break;
    case bftSignedInt64: low = static_cast<long double>(INT64_MIN), high = static_cast<long double>(INT64_MAX); break;
    case bftUnsignedInt8: low = 0, high = UINT8_MAX; break;
    case bftUnsignedInt16: low = 0, high = UINT16_MAX; break;
    case bftUnsignedInt32: low = 0, high = UINT32_MAX; break;
    default: return true;
    }
    if (Value.GetIsNull() || !Value.IsNumericDataType()) return true;
    // A whole number is held exactly when it is in the key's range.
    if (IsIntegerBaseType(Value.GetDataType()) && Value.GetPData() != nullptr)
        return FitsIntegerBaseType(Key, IntegerDataValue(Value.GetPData(), Value.GetDataType()));
    const long double v = Value.GetAsExtended();
    return std::isfinite(v) && std::floor(v) == v && v >= low && v <= high;
}

} // namespace

bool TQVLExprNodeComparison::CanUseIndex(const TQVLIndexDef* IndexDef) {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNode* value = LastValueChild();
    return value != nullptr && IndexServesField(IndexDef, field) && ValueFitsKey(*field, *value);
}

bool TQVLExprNodeComparison::IndexServesField(const TQVLIndexDef* IndexDef,
                                              const TQVLExprNodeField* Field) const {
    if (IndexDef == nullptr || Field == nullptr) return false;
    if (FPartialKey) return false;
    if (Operator != doEQ && Operator != doGT && Operator != doLT && Operator != doGE &&
        Operator != doLE)
        return false;
    if (IndexDef->GetColumnCount() == 0) return false;
    const TQVLIndexColumn& column = IndexDef->GetIndexColumn(0);
    // An index on another column is passed over first.
    if (column.GetNameCRC() != Field->FFieldNameCRC) return false;
    // The key of a long value (BLOB, MEMO, WIDEMEMO) in a table's index holds where the value
    // is stored, and a key written for a search holds no stored value at all: such a
    // comparison is answered row by row.
    if (IsBLOBBaseType(Field->FBaseFieldType)) return false;
    if (IsStringOrClobBaseType(Field->FBaseFieldType) &&
        static_cast<bool>(column.FCaseInsensitive) != FCaseInsensitive)
        return false;
    // The hash is a quick filter: the names must be the same too.
    return SameObjectName(column.GetFieldName(), Field->FFieldName);
}

bool TQVLExprNodeComparison::ValueFitsKey(const TQVLExprNodeField& Field, TQVLExprNode& Value) const {
    // With three-valued logic a comparison with NULL is never true, while an index would find
    // the NULL keys (or every key past them): the expression answers it row by row.
    if (F3ValueLogic && Value.GetDataValue()->GetIsNull()) return false;
    // A key search writes the value into a key of the field's type: a number the key cannot
    // hold exactly (a fraction, one out of the key's range) would search for another value.
    // The expression compares such a value row by row.
    return KeyHoldsExactly(Field.FBaseFieldType, *Value.GetDataValue());
}

const TQVLIndexDef* TQVLExprNodeComparison::ServingIndex(const TQVLIndexDefs* IndexDefs) {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNode* value = LastValueChild();
    if (IndexDefs == nullptr || field == nullptr || value == nullptr) return nullptr;
    TQVLServingIndex& s = FServing;
    const int32_t count = IndexDefs->Count();
    const TQVLServingIndex::TFor asked{IndexDefs, count,           field,      field->FBaseFieldType,
                                       Operator,  FCaseInsensitive, FPartialKey};
    // The kept answer holds while the list, its length, the index at its place (by address
    // and identity) and what the comparison's side of the decision reads are unchanged.
    const bool holds = s.For == asked &&
                       (s.Position < 0 || (s.Position < count &&
                                           IndexDefs->GetIndexDef(s.Position) == s.Def &&
                                           s.Def->FObjectID == s.DefID));
    if (!holds) {
        s = TQVLServingIndex{};
        for (int32_t i = 0; i < count; ++i) {
            const TQVLIndexDef* def = IndexDefs->GetIndexDef(i);
            if (IndexServesField(def, field)) {
                s.Position = i;
                s.Def = def;
                s.DefID = def->FObjectID;
                break;
            }
        }
        s.For = asked;
    }
    // The value decides alike for every index of the field: when it does not fit one, it fits
    // none, as a walk over them with CanUseIndex would find.
    if (s.Def == nullptr || !ValueFitsKey(*field, *value)) return nullptr;
    return s.Def;
}

template <typename TNullKey>
bool TQVLExprNodeComparison::WriteIndexScanCondition(const TQVLIndexDef* IndexDef,
                                                     TQVLCursor* Cursor, uint8_t* Key,
                                                     TNullKey&& NullKey,
                                                     TQVLScanSearchCondition& Scan,
                                                     TQVLScanSearchCondition& NullBound) {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNode* value = LastValueChild();
    TQVLDataOperator op = Operator;
    if (field == FNode2) {
        if (op == doGT) op = doLT;
        else if (op == doLT) op = doGT;
        else if (op == doGE) op = doLE;
        else if (op == doLE) op = doGE;
    }
    const bool descending = IndexDef->GetIndexColumn(0).FDescending;
    TQVLSearchCondition condition;
    switch (op) {
    case doEQ:
        condition = scEqual;
        break;
    case doGT:
        condition = descending ? scLower : scGreater;
        break;
    case doLT:
        condition = descending ? scGreater : scLower;
        break;
    case doGE:
        condition = descending ? scLowerEqual : scGreaterEqual;
        break;
    case doLE:
        condition = descending ? scGreaterEqual : scLowerEqual;
        break;
    default:
        throw EQVLException(12383, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
    Cursor->InternalInitRecord(Key, false);
    WriteKeyValue(Cursor, field->FFieldNo, value->GetDataValue(), Key);
    Scan.Condition = condition;
    Scan.KeyRecordBuffer = Key;
    Scan.KeyFieldCount = 1;
    Scan.IndexID = IndexDef->FObjectID;
    Scan.Expression = nullptr;
    // NULL keys sort before every value, so a "<" or "<=" range runs from the start of the
    // values through the NULL keys. Where a comparison with NULL is never true, a second
    // bound just past the NULL keys (an all-NULL key, taken exclusively) keeps them out; on a
    // descending column NULL keys come last, so the bound closes the other end.
    if (!(F3ValueLogic && (op == doLT || op == doLE))) return false;
    uint8_t* nullKey = NullKey();
    Cursor->InternalInitRecord(nullKey, false);
    NullBound.Condition = descending ? scLower : scGreater;
    NullBound.KeyRecordBuffer = nullKey;
    NullBound.KeyFieldCount = 1;
    NullBound.IndexID = IndexDef->FObjectID;
    NullBound.Expression = nullptr;
    return true;
}

void TQVLExprNodeComparison::AddAsIndexScanCondition(
    TQVLScanSearchConditionArray& ScanConditions, const TQVLIndexDef* IndexDef,
    TQVLSearchExpression* Expression, TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNode* value = LastValueChild();
    if (field == nullptr || value == nullptr) throw EQVLException(20055, msg::ExprPointerIsNil);
    if (field->LCursor == nullptr) throw EQVLException(20054, msg::ExprPointerIsNil);
    if (IndexDef == nullptr || IndexDef->GetColumnCount() == 0)
        throw EQVLException(20057, msg::ExprInvalidIndexForSearch);
    TQVLCursor* cursor = field->LCursor;
    auto info = std::make_unique<TQVLExtractedConditionInfo>();
    info->FreeKeyBuffer = FreeKeyRecordBuffer;
    uint8_t* key = cursor->AllocateRecordBuffer();
    info->KeyBuffer = key; // freed with the entry from here on
    TQVLScanSearchCondition scan;
    TQVLScanSearchCondition nullBound;
    const bool bounded = WriteIndexScanCondition(
        IndexDef, cursor, key,
        [&] {
            uint8_t* nullKey = cursor->AllocateRecordBuffer();
            info->NullBoundKeyBuffer = nullKey;
            return nullKey;
        },
        scan, nullBound);
    ExtractedConditionsInfo.reserve(ExtractedConditionsInfo.size() + 1);
    ScanConditions.Items.reserve(ScanConditions.Items.size() + 2);
    ScanConditions.AddCondition(scan);
    if (bounded) ScanConditions.AddCondition(nullBound);
    info->Node = this;
    info->Expression = Expression;
    ExtractedConditionsInfo.push_back(std::move(info));
}

bool TQVLExprNodeComparison::AddKeptIndexScanCondition(TQVLScanSearchConditionArray& ScanConditions,
                                                       const TQVLIndexDef* IndexDef,
                                                       TQVLCursor* Cursor, int32_t& Slot) {
    TQVLExprNodeField* field = LastFieldChild();
    if (field == nullptr || LastValueChild() == nullptr || IndexDef == nullptr ||
        IndexDef->GetColumnCount() == 0 || Cursor == nullptr || field->LCursor != Cursor ||
        Slot + 2 > TQVLCursor::KeyConditionSlots)
        return false;
    TQVLScanSearchCondition scan;
    TQVLScanSearchCondition nullBound;
    int32_t slot = Slot;
    uint8_t* key = Cursor->KeyConditionBuffer(slot++);
    const bool bounded = WriteIndexScanCondition(
        IndexDef, Cursor, key, [&] { return Cursor->KeyConditionBuffer(slot++); }, scan,
        nullBound);
    ScanConditions.AddCondition(scan);
    if (bounded) ScanConditions.AddCondition(nullBound);
    Slot = slot;
    return true;
}

bool TQVLExprNodeComparison::WriteEqualityKey(const TQVLIndexDef* IndexDef, TQVLCursor* Cursor,
                                              TQVLScanSearchCondition& Condition) {
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNode* value = LastValueChild();
    if (Operator != doEQ || field == nullptr || value == nullptr || IndexDef == nullptr ||
        Cursor == nullptr || field->LCursor != Cursor)
        return false;
    // The key as AddAsIndexScanCondition writes it, into a buffer as fresh as its own.
    uint8_t* key = Cursor->EqualityKeyBuffer();
    Cursor->InternalInitRecord(key, false);
    WriteKeyValue(Cursor, field->FFieldNo, value->GetDataValue(), key);
    Condition.Condition = scEqual;
    Condition.KeyRecordBuffer = key;
    Condition.KeyFieldCount = 1;
    Condition.IndexID = IndexDef->FObjectID;
    Condition.Expression = nullptr;
    return true;
}

bool TQVLExprNodeComparison::IsIncompatible() {
    if (Operator != doEQ) return false;
    TQVLExprNodeField* field = LastFieldChild();
    TQVLExprNodeConst* constant = nullptr;
    for (const auto& c : Children)
        if (auto* k = dynamic_cast<TQVLExprNodeConst*>(c.get())) constant = k;
    if (field == nullptr || constant == nullptr) return false;
    // A BLOB or CLOB field holds a reference in the record buffer, not its text: its size
    // there says nothing about the values it can hold.
    if (!IsStringOrClobBaseType(field->FBaseFieldType) || IsBLOBBaseType(field->FBaseFieldType))
        return false;
    if (constant->Value.GetIsNull()) return false;
    return field->FFieldSize < constant->Value.StrLen();
}

// ---- BETWEEN on an index -------------------------------------------------------------------------

bool BetweenCanUseIndex(const TQVLExprNode& Node, const TQVLIndexDef* IndexDef) {
    if (Node.Operator != doBETWEEN || Node.GetChildrenCount() != 3 || Node.FPartialKey ||
        IndexDef == nullptr || IndexDef->GetColumnCount() == 0)
        return false;
    auto* field = dynamic_cast<TQVLExprNodeField*>(Node.Child(0));
    if (field == nullptr || field->LCursor == nullptr) return false;
    // As for a comparison: a long value's key holds no content to search by.
    if (IsBLOBBaseType(field->FBaseFieldType)) return false;
    for (const int32_t i : {1, 2}) {
        TQVLExprNode* bound = Node.Child(i);
        if (bound == nullptr || !bound->IsScanKeyValueNode()) return false;
        const TQVLVariant& v = *bound->GetDataValue();
        // A NULL bound passes no row (the filter answers); a number the key cannot hold
        // exactly would search for another value.
        if (v.GetIsNull() || !KeyHoldsExactly(field->FBaseFieldType, v)) return false;
    }
    const TQVLIndexColumn& column = IndexDef->GetIndexColumn(0);
    if (IsStringOrClobBaseType(field->FBaseFieldType) &&
        static_cast<bool>(column.FCaseInsensitive) != Node.FCaseInsensitive)
        return false;
    return column.GetNameCRC() == field->FFieldNameCRC &&
           SameObjectName(column.GetFieldName(), field->FFieldName);
}

void AddBetweenAsIndexScanConditions(TQVLExprNode& Node, TQVLScanSearchConditionArray& ScanConditions,
                                     const TQVLIndexDef* IndexDef, TQVLSearchExpression* Expression,
                                     TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    auto* field = dynamic_cast<TQVLExprNodeField*>(Node.Child(0));
    if (field == nullptr) throw EQVLException(20055, msg::ExprPointerIsNil);
    if (field->LCursor == nullptr) throw EQVLException(20054, msg::ExprPointerIsNil);
    if (IndexDef == nullptr || IndexDef->GetColumnCount() == 0)
        throw EQVLException(20057, msg::ExprInvalidIndexForSearch);
    TQVLCursor* cursor = field->LCursor;
    auto info = std::make_unique<TQVLExtractedConditionInfo>();
    info->FreeKeyBuffer = FreeKeyRecordBuffer;
    // Each bound's key, the value converted as a comparison's key converts it; the buffer is
    // the entry's as soon as it is made.
    auto key = [&](void*& Slot, int32_t ChildNo) {
        uint8_t* k = cursor->AllocateRecordBuffer();
        Slot = k;
        cursor->InternalInitRecord(k, false);
        TQVLVariant keyValue;
        keyValue.Assign(Node.Child(ChildNo)->GetDataValue(), true, true);
        cursor->SetFieldValue(keyValue, field->FFieldNo, true, k);
        return k;
    };
    // With both bounds given the NULL keys lie outside the range in either direction: the
    // second buffer, which a one-sided comparison keeps for its NULL bound, holds the upper key.
    uint8_t* lowKey = key(info->KeyBuffer, 1);
    uint8_t* highKey = key(info->NullBoundKeyBuffer, 2);
    const bool descending = IndexDef->GetIndexColumn(0).FDescending;
    TQVLScanSearchCondition lower, upper;
    lower.Condition = descending ? scLowerEqual : scGreaterEqual;
    lower.KeyRecordBuffer = lowKey;
    lower.KeyFieldCount = 1;
    lower.IndexID = IndexDef->FObjectID;
    upper.Condition = descending ? scGreaterEqual : scLowerEqual;
    upper.KeyRecordBuffer = highKey;
    upper.KeyFieldCount = 1;
    upper.IndexID = IndexDef->FObjectID;
    ExtractedConditionsInfo.reserve(ExtractedConditionsInfo.size() + 1);
    ScanConditions.Items.reserve(ScanConditions.Items.size() + 2);
    ScanConditions.AddCondition(lower);
    ScanConditions.AddCondition(upper);
    info->Node = &Node;
    info->Expression = Expression;
    ExtractedConditionsInfo.push_back(std::move(info));
}

} // namespace qvl
