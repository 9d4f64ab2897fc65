/*
 * Gives expression nodes their shared default behaviour, most of it by passing a request down the
 * tree through Children. Broadcasts such as Init, Accumulate and AssignCursor reach the non-nil
 * children in order, while the yes/no questions stop at the first child that settles the answer.
 * Leaf and special nodes override these methods, and that is where the recursion ends or gets a
 * real answer. Copying runs as a cycle: MakeCopy asks CreateEmptyNode for a blank node, Assign
 * fills it, and Assign calls MakeCopy again for each child. Result types and sizes are worked out
 * from the children on each call and are not stored here.
 */
#include "sqlexpr/expr_node.h"

#include <cstdio>
#include <limits>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "platform/exception.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// Signed overflow is undefined in C++, so the builtin detects it before a wrapped sum can be used:
// 2147483647 + 1 throws instead of giving a negative size.
int32_t CheckedAdd(int32_t a, int32_t b) {
    int32_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw EIntOverflow();
    return sum;
}

} // namespace

TQVLExprNode::TQVLExprNode(TQVLExpression* aParentExpr, bool CaseInsensitive, bool PartialKey)
    : FCaseInsensitive(CaseInsensitive), FPartialKey(PartialKey), LParentExpr(aParentExpr) {}

TQVLExprNode::TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, bool CaseInsensitive,
                           bool PartialKey)
    : TQVLExprNode(aParentExpr, CaseInsensitive, PartialKey) {
    Operator = Op;
}

TQVLExprNode::TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node,
                           bool CaseInsensitive, bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, Node, nullptr, nullptr, CaseInsensitive, PartialKey) {}

TQVLExprNode::TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node1,
                           TQVLExprNode* Node2, bool CaseInsensitive, bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, Node1, Node2, nullptr, CaseInsensitive, PartialKey) {}

// The delegated constructor has finished by the time this body runs, so an exception here still
// runs the destructor, which frees the children already moved into the list.
TQVLExprNode::TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node1,
                           TQVLExprNode* Node2, TQVLExprNode* Node3, bool CaseInsensitive,
                           bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, CaseInsensitive, PartialKey) {
    // Adopted one by one, so that a failure to grow the list frees what is not yet held.
    std::unique_ptr<TQVLExprNode> nodes[3] = {std::unique_ptr<TQVLExprNode>(Node1),
                                              std::unique_ptr<TQVLExprNode>(Node2),
                                              std::unique_ptr<TQVLExprNode>(Node3)};
    for (auto& n : nodes)
        if (n) Children.push_back(std::move(n));
}

// Inside a destructor the virtual call resolves to this class's own Clear; an override in a
// derived class is not reached, as that part of the object is already gone.
TQVLExprNode::~TQVLExprNode() {
    Clear();
}

void TQVLExprNode::AdjustConstantTypes() {
    for (auto& c : Children)
        if (c) c->AdjustConstantTypes();
}

// A node without children answers True, so a leaf that reads a field has to override this to be
// able to refuse.
bool TQVLExprNode::AllFieldsInSourceDataset(TQVLExprRowSource* AO) {
    for (auto& c : Children)
        if (c && !c->AllFieldsInSourceDataset(AO)) return false;
    return true;
}

// The opposite default to AllFieldsInSourceDataset: without children the answer is False, and one
// agreeing child is enough.
bool TQVLExprNode::AnyFieldAssignableToAO(TQVLExprRowSource* AO) {
    for (auto& c : Children)
        if (c && c->AnyFieldAssignableToAO(AO)) return true;
    return false;
}

bool TQVLExprNode::GetBooleanValue() {
    const TQVLVariant* v = GetDataValue();
    if (v == nullptr) throw EQVLException(12384, msg::ExprNilPointer);
    // NULL is settled before the conversion, so GetAsBoolean only sees a cell that holds a value.
    if (v->GetIsNull()) return false;
    return v->GetAsBoolean();
}

bool TQVLExprNode::IsAggregated() {
    for (auto& c : Children)
        if (c && c->IsAggregated()) return true;
    return false;
}

bool TQVLExprNode::IsCountAll() {
    for (auto& c : Children)
        if (c && c->IsCountAll()) return true;
    return false;
}

void TQVLExprNode::Init() {
    for (auto& c : Children)
        if (c) c->Init();
}

void TQVLExprNode::Accumulate(int32_t Increment) {
    for (auto& c : Children)
        if (c) c->Accumulate(Increment);
}

void TQVLExprNode::AssignAO(TQVLExprRowSource* AO) {
    for (auto& c : Children)
        if (c) c->AssignAO(AO);
}

void TQVLExprNode::AssignCursor(TQVLCursor* Cursor) {
    // Without a cursor the node keeps its present case flag, yet the nil cursor is still handed to
    // the children.
    if (Cursor != nullptr) FCaseInsensitive = Cursor->GetCaseInsensitive();
    for (auto& c : Children)
        if (c) c->AssignCursor(Cursor);
}

// On False, Fields may already hold numbers added by earlier children, so the list is complete
// only when the answer is True.
bool TQVLExprNode::AddReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) {
    if (IsCorrelatedSubQuery()) return false;
    for (const auto& c : Children)
        if (c && !c->AddReadFields(Cursor, Fields)) return false;
    return true;
}

void TQVLExprNode::AssignCursorBuffer(uint8_t* Buffer) {
    for (auto& c : Children)
        if (c) c->AssignCursorBuffer(Buffer);
}

TQVLAdvancedFieldType TQVLExprNode::GetDataType() {
    TQVLAdvancedFieldType type = aftUnknown;
    bool first = true;
    for (auto& c : Children) {
        if (!c) continue;
        const TQVLAdvancedFieldType t = c->GetDataType();
        // The first type is taken as it is, so the initial aftUnknown never enters the promotion.
        type = first ? t : PromoteAdvancedFieldTypes(type, t);
        first = false;
    }
    return type;
}

int32_t TQVLExprNode::GetDataSize() {
    // GetDataType is virtual, so a derived class that reports another type also decides here
    // whether there is a text size at all.
    const TQVLBaseFieldType base = AdvancedFieldTypeToBaseFieldType(GetDataType());
    if (!IsStringOrClobBaseType(base)) return 0;
    switch (Operator) {
    case doGROUP_CONCAT:
        return 1024;
    case doMIN:
    case doMAX:
        // The least or greatest of a column's values is one of them: the column's width.
        if (Children.size() == 1 && Children[0]) {
            const int32_t s = Children[0]->GetDataSize();
            if (s > 0) return s;
        }
        // With no usable width from the child, the sum below takes over and gives 1024 for that
        // single child.
        [[fallthrough]];
    case doADD:
    case doCONCAT:
    case doCAST: {
        int32_t sum = 0;
        for (auto& c : Children) {
            if (!c) continue;
            // 1024 stands in for a child of unknown size, and for each child when the promoted
            // type is varchar. Otherwise, a concatenation of children sized 10 and 0 gives 10 +
            // 1024 = 1034.
            int32_t w = 1024;
            if (!IsVarcharBaseType(base)) {
                const int32_t s = c->GetDataSize();
                w = s > 0 ? s : 1024;
            }
            sum = CheckedAdd(sum, w);
        }
        return sum;
    }
    case doHEX: {
        if (Children.empty() || !Children[0]) return 0;
        TQVLExprNode* first = Children[0].get();
        int32_t size = 0;
        switch (first->GetDataType()) {
        case aftChar:
        case aftString:
        case aftWideString:
        case aftMemo:
        case aftFormattedMemo:
        case aftWideMemo: {
            const int32_t s = first->GetDataSize();
            // Twice the text size plus 2, each step checked for overflow: a size of 20 gives 42. A
            // text of unknown size gets 1024.
            size = s > 0 ? CheckedAdd(CheckedAdd(s, s), 2) : 1024;
            break;
        }
        case aftShortint:
        case aftByte:
        case aftAutoIncShortint:
        case aftAutoIncByte:
            size = 3;
            break;
        case aftSmallint:
        case aftWord:
        case aftAutoIncSmallint:
        case aftAutoIncWord:
            size = 5;
            break;
        case aftInteger:
        case aftCardinal:
        case aftAutoInc:
        case aftAutoIncInteger:
        case aftAutoIncCardinal:
            size = 9;
            break;
        case aftLargeint:
        case aftAutoIncLargeint:
            size = 17;
            break;
        default:
            size = 0;
        }
        // The second child's cell is read as it stands, without evaluating that child. Format 1
        // adds 1 and format 2 adds 2, so an aftInteger operand gives 9, 10 or 11.
        if (Children.size() == 2 && Children[1] && !Children[1]->Value.GetIsNull()) {
            const int32_t format = Children[1]->Value.GetAsInteger();
            if (format == 1) size = CheckedAdd(size, 1);
            if (format == 2) size = CheckedAdd(size, 2);
        }
        return size;
    }
    default:
        return 0;
    }
}

int32_t TQVLExprNode::GetPrecision() {
    return 0;
}

bool TQVLExprNode::CanBeAssigned(TQVLExprRowSource* AO) {
    for (auto& c : Children)
        if (c && !c->CanBeAssigned(AO)) return false;
    return true;
}

bool TQVLExprNode::IsJoinCondition(TQVLExprRowSource*, TQVLExprRowSource*) {
    return false;
}

void TQVLExprNode::ReplacePseudonyms(const TQVLExprSelectList& SelectList) {
    for (auto& c : Children)
        if (c) c->ReplacePseudonyms(SelectList);
}

void TQVLExprNode::ExtractAllParameterNodes(TQVLExprNodeList& NodeList) {
    for (auto& c : Children)
        if (c) c->ExtractAllParameterNodes(NodeList);
}

// A child that answers True but is not itself in FieldNodeList had its replacement made deeper
// down; it stays in place here and only the result is passed upwards.
bool TQVLExprNode::ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                                TQVLExprNodeList& ConstNodeList, TQVLExprRowSource* AO) {
    bool any = false;
    for (auto& c : Children) {
        if (!c || !c->ExtractAllExternalFieldNodes(FieldNodeList, ConstNodeList, AO)) continue;
        any = true;
        // The two lists are paired by position, and the search stops at the end of the shorter
        // one, so a field without a matching constant is left in the tree.
        for (size_t i = 0; i < FieldNodeList.size() && i < ConstNodeList.size(); ++i) {
            if (FieldNodeList[i] != c.get()) continue;
            // The field node now belongs to the caller through FieldNodeList.
            (void)c.release();
            c.reset(ConstNodeList[i]);
            break;
        }
    }
    return any;
}

void TQVLExprNode::CheckInvalidFieldNames() {
    for (auto& c : Children)
        if (c) c->CheckInvalidFieldNames();
}

// Evaluates the node first and then asks the children, so a NULL operand gives True even where the
// node's own result is not NULL.
bool TQVLExprNode::HasNullValues() {
    const TQVLVariant* v = GetDataValue();
    if (v != nullptr && v->GetIsNull()) return true;
    for (auto& c : Children)
        if (c && c->HasNullValues()) return true;
    return false;
}

// A class that keeps this default cannot be copied: MakeCopy turns the nil into error 12193.
std::unique_ptr<TQVLExprNode> TQVLExprNode::CreateEmptyNode(TQVLExpression*) {
    return nullptr;
}

void TQVLExprNode::CheckAssignSource(const TQVLExprNode* Source) const {
    if (Source == nullptr) throw EQVLException(12191, msg::AssignNilPointer);
    // Classes are compared by the name they report, so a derived class has to override ClassName,
    // or it would pass for its base.
    if (Source->ClassName() != ClassName())
        throw EQVLException(12192, msg::AssignInvalidSourceClass,
                            {ClassName(), Source->ClassName()});
}

void TQVLExprNode::Assign(const TQVLExprNode* Source) {
    CheckAssignSource(Source);
    // Has to come before Clear, which would otherwise free the very children about to be copied.
    // For the same reason Source must not be a node below this one.
    if (Source == this) return;
    Clear();
    // The children are copied for this node's own LParentExpr, which Assign leaves unchanged, and
    // not for the parent expression of Source.
    for (const auto& c : Source->Children)
        if (c) Children.push_back(c->MakeCopy(LParentExpr));
    Operator = Source->Operator;
    Value.Assign(&Source->Value, true, true);
    FCaseInsensitive = Source->FCaseInsensitive;
    FPartialKey = Source->FPartialKey;
    FIsParameter = Source->FIsParameter;
    FParamCRC = Source->FParamCRC;
}

void TQVLExprNode::Clear() {
    // Freed from the end, each on its own, so that one failing child does not keep the others.
    while (!Children.empty()) {
        // The child is taken out of the list before it is freed, so Children never holds a node
        // that is being destroyed.
        std::unique_ptr<TQVLExprNode> c = std::move(Children.back());
        Children.pop_back();
        try {
            c.reset();
        } catch (...) {
        }
    }
}

// Descends only into children that are equality comparisons. This version never sets Node1 or
// Node2 itself; a match has to come from an override.
TQVLExprNode* TQVLExprNode::FindComaprisonEQWithField(uint32_t FieldNameCRC, TQVLExprNode*& Node1,
                                                      TQVLExprNode*& Node2) {
    for (auto& c : Children) {
        if (!c || c->Operator != doEQ) continue;
        if (TQVLExprNode* found = c->FindComaprisonEQWithField(FieldNameCRC, Node1, Node2))
            return found;
    }
    return nullptr;
}

TQVLExprNode* TQVLExprNode::GetParameterNode() {
    return nullptr;
}

TQVLExprNode* TQVLExprNode::GetFieldNode() {
    return nullptr;
}

void TQVLExprNode::UpdateExpressionParams() {
    for (auto& c : Children)
        if (c) c->UpdateExpressionParams();
}

std::unique_ptr<TQVLExprNode> TQVLExprNode::MakeCopy(TQVLExpression* aParentExpr) const {
    // The cast is needed because CreateEmptyNode is not const. The blank node must report the same
    // ClassName as this one, or Assign rejects it with 12192.
    std::unique_ptr<TQVLExprNode> copy =
        const_cast<TQVLExprNode*>(this)->CreateEmptyNode(aParentExpr);
    if (!copy) {
        char address[32];
        std::snprintf(address, sizeof address, "%08llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        throw EQVLException(12193, msg::ExprCannotMakeCopy,
                            {ClassName(), std::string_view(address)});
    }
    copy->Assign(this);
    return copy;
}

// Stops at the first refusal, so on False the children before it have already parked and those
// after it have not been asked.
bool TQVLExprNode::ParkSources() {
    for (auto& c : Children)
        if (c && !c->ParkSources()) return false;
    return true;
}

bool TQVLExprNode::ResumeSources() {
    for (auto& c : Children)
        if (c && !c->ResumeSources()) return false;
    return true;
}

void TQVLExprNode::ReleaseSubQueries() noexcept {
    for (auto& c : Children)
        if (c) c->ReleaseSubQueries();
}

bool TQVLExprNode::HoldsSubQuery() const {
    for (const auto& c : Children)
        if (c && c->HoldsSubQuery()) return true;
    return false;
}

// Tests the node itself through the virtual IsCorrelatedSubQuery, then searches the subtree until
// the first hit.
bool TQVLExprNode::CorrelatedSubQueriesExists() {
    if (IsCorrelatedSubQuery()) return true;
    for (auto& c : Children)
        if (c && c->CorrelatedSubQueriesExists()) return true;
    return false;
}

std::string ExprNodeToText(const TQVLExprNode* Node) {
    if (Node == nullptr) return "nil";
    std::string text(Node->ClassName());
    if (const auto* f = dynamic_cast<const TQVLExprNodeField*>(Node))
        return text + "(" + WideToAnsi(f->FTableName) + "." + WideToAnsi(f->FFieldName) + ")";
    // NULL is written out as a word here, so GetAsString is called only for a constant that has a
    // value.
    if (dynamic_cast<const TQVLExprNodeConst*>(Node) != nullptr)
        return text + "(" + (Node->Value.GetIsNull() ? std::string("NULL")
                                                     : Node->Value.GetAsString()) +
               ")";
    // The count includes empty places left by AddChild with nil, so it can exceed the number of
    // actual operands.
    return text + "(" + std::string(GetOperatorName(Node->Operator)) + "," +
           std::to_string(Node->GetChildrenCount()) + ")";
}

} // namespace qvl
