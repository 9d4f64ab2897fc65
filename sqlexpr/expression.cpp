/*
 * Builds, evaluates and takes apart the condition trees behind filters, key searches, foreign key
 * work and joins. An expression owns one tree through FRootExprNode: the parse and prepare methods
 * fill it, a binding call ties its fields to a row source or cursor, and GetValue or GetResult
 * evaluates it. The extraction methods work on the root or on the direct children of a root AND,
 * which is why nested ANDs are flattened after a parse. They hand conditions to filters, join
 * lists or index scans and leave the rest; a part that joins another expression is pointed at its
 * new owner.
 */
#include "sqlexpr/expression.h"

#include <mutex>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "sqlexpr/expr_between_index.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expr_node_maker.h"
#include "sqlexpr/expr_parser.h"
#include "storage/schema/constraint_def.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

using NodeP = std::unique_ptr<TQVLExprNode>;

// Both the operator and the class are tested. Callers go on to take the children apart as separate
// conditions, which holds for a Boolean AND node alone.
bool IsAndNode(const TQVLExprNode* Node) {
    return Node != nullptr && Node->Operator == doAND &&
           dynamic_cast<const TQVLExprNodeBoolean*>(Node) != nullptr;
}

// Points every node of the tree at Expression (a part moved into another expression).
void Reparent(TQVLExprNode* Node, TQVLExpression* Expression) {
    if (Node == nullptr) return;
    Node->SetParentExpr(Expression);
    for (auto& c : Node->Children)
        Reparent(c.get(), Expression);
}

// A null Value pointer stands for a NULL key and gives a constant cleared to the 32-bit integer
// type. Wide text that is not a BLOB is offered for narrowing, so that a key which does not need
// Unicode can be compared as ANSI text.
NodeP MakeKeyConstant(TQVLExpression* Parent, const TQVLVariant* Value) {
    auto c = std::make_unique<TQVLExprNodeConst>(Parent, true, false);
    if (Value != nullptr) {
        c->Value.Assign(Value, true, true);
        if (IsWideBaseType(c->Value.GetDataType()) && !IsBLOBBaseType(c->Value.GetDataType()))
            c->Value.ConvertWideStringToAnsiStringIfNotUnicode();
    } else {
        c->Value.Clear(bftSignedInt32);
    }
    return c;
}

} // namespace

TQVLExpression::TQVLExpression(TQVLBaseSession* aSession, TQVLSQLParams* aParams)
    : LSession(aSession), LParams(aParams) {}

TQVLExpression::TQVLExpression(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                               std::unique_ptr<TQVLExprNode> RootNode,
                               TQVLSQLCommand* aSQLCommand, TQVLStoredFunction* aStoredFunction)
    : LSQLCommand(aSQLCommand), LStoredFunction(aStoredFunction), LSession(aSession),
      LParams(aParams), FRootExprNode(std::move(RootNode)) {
    // The nodes may have been built for another expression, so all of them are pointed at this
    // one.
    Reparent(FRootExprNode.get(), this);
}

TQVLExpression::~TQVLExpression() = default;

// Takes over the settings and, on request, a copy of the tree made for this expression. LParams is
// shared with the source, whereas FParams is owned here and gets its own copy of the contents.
void TQVLExpression::Assign(const TQVLExpression& SourceExpr, bool CopyRootExprNode) {
    LSQLCommand = SourceExpr.LSQLCommand;
    LStoredFunction = SourceExpr.LStoredFunction;
    LSession = SourceExpr.LSession;
    // The old tree goes before the source's is read, so an expression must not be assigned to
    // itself.
    FRootExprNode.reset();
    LParams = SourceExpr.LParams;
    if (CopyRootExprNode && SourceExpr.FRootExprNode)
        FRootExprNode = SourceExpr.FRootExprNode->MakeCopy(this);
    LLex = SourceExpr.LLex;
    FCaseInsensitive = SourceExpr.FCaseInsensitive;
    FPartialKey = SourceExpr.FPartialKey;
    F3ValueLogic = SourceExpr.F3ValueLogic;
    if (SourceExpr.FParams) {
        if (!FParams) FParams = std::make_unique<TQVLSQLParams>();
        FParams->Assign(SourceExpr.FParams.get());
    } else {
        FParams.reset();
    }
}

// ---- Parsing -------------------------------------------------------------------------------------

void TQVLExpression::ParseExpression(TQVLLexer* Lexer, int32_t MissingTokenCode, bool Required) {
    // The lexer must already stand on a command, as ParseForFilter arranges with GetNextCommand.
    // MissingTokenCode lets each kind of caller report a missing expression under its own number.
    FRootExprNode.reset();
    LLex = Lexer;
    if (LLex == nullptr || !LLex->GetCurrentToken(Token))
        throw EQVLException(MissingTokenCode, msg::ExpressionUnexpectedEnd,
                            {Token.LineNum, Token.ColumnNum});
    TQVLExprParser parser(*this);
    FRootExprNode = parser.ParseExpression(Required);
    // Flattening comes right after the parse so that the extraction methods find the conditions as
    // children of the root.
    MoveAndNodesToRoot();
    // Without a cursor the constants are left alone here; the binding calls adjust them later.
    if (LCursor != nullptr && FRootExprNode) FRootExprNode->AdjustConstantTypes();
}

void TQVLExpression::ParseForBooleanExpression(TQVLLexer* Lexer) {
    // The Boolean and the value parse run the same code and differ in the error number for a
    // missing expression, 30118 against 30136.
    ParseExpression(Lexer, 30118, true);
}

void TQVLExpression::ParseForValueExpression(TQVLLexer* Lexer) {
    ParseExpression(Lexer, 30136, true);
}

void TQVLExpression::ParseForFilter(TQVLCursor* Cursor, const WideString& Filter,
                                    bool CaseInsensitive, bool PartialKey) {
    FRootExprNode.reset();
    // Set before the parse, since ParseExpression adjusts the constants when it finds a cursor
    // here.
    LCursor = Cursor;
    // Case is ignored when either the caller or the cursor asks for it.
    FCaseInsensitive = CaseInsensitive || (Cursor != nullptr && Cursor->GetCaseInsensitive());
    FPartialKey = PartialKey;
    TQVLLexer lexer(Filter, nullptr);
    if (!lexer.GetNextCommand()) throw EQVLException(30119, msg::ExpressionBlankCommand);
    try {
        ParseForBooleanExpression(&lexer);
        // The whole text is the condition: a token left over or a second command is an error.
        if (Token.TokenType != tktNone ||
            (lexer.GetNextCommand() && lexer.GetCurrentToken(Token)))
            throw EQVLException(30407, msg::ParseFilterTrailingText,
                                {Token.Text, Token.LineNum, Token.ColumnNum});
    } catch (...) {
        // A failure leaves no half-accepted tree behind. LLex must be cleared on this way out too,
        // because the lexer is a local object and the pointer would outlive it.
        FRootExprNode.reset();
        LLex = nullptr;
        Token = TToken();
        throw;
    }
    // The lexer ends with this call, so neither the pointer nor the last token is kept.
    LLex = nullptr;
    Token = TToken();
}

// Builds the tree directly from the names and values, without the parser. Two names give an AND
// over two equalities, in the order of the names; a single name gives the bare equality, with no
// AND around it.
void TQVLExpression::ParseForLocate(TQVLCursor* Cursor, const WideString& FieldNames,
                                    const TQVLLocateKeyValues& KeyValues, bool CaseInsensitive,
                                    bool PartialKey) {
    FRootExprNode.reset();
    LCursor = Cursor;
    F3ValueLogic = false;
    FCaseInsensitive = CaseInsensitive || (Cursor != nullptr && Cursor->GetCaseInsensitive());
    FPartialKey = PartialKey;
    TQVLWideStringList names;
    SplitNameList(FieldNames, names);
    const int32_t count = names.Count();
    // The counts are compared first, so no names with one value raises 30112, while no names with
    // no values raises 12389.
    if (count != static_cast<int32_t>(KeyValues.size()))
        throw EQVLException(30112, msg::ExpressionCountMismatch,
                            {count, static_cast<int32_t>(KeyValues.size())});
    if (count == 0) throw EQVLException(12389, msg::ExpressionEmptyString);
    NodeP root;
    if (count > 1) root = std::make_unique<TQVLExprNodeBoolean>(this, doAND, true, false);
    for (int32_t i = 0; i < count; ++i) {
        NodeP field = std::make_unique<TQVLExprNodeField>(this, Cursor, names.GetStrings(i), u"");
        NodeP value = MakeKeyConstant(this, KeyValues[static_cast<size_t>(i)]);
        // The comparison takes raw pointers, so the two operands are released into it and belong
        // to it from then on.
        NodeP cmp(new TQVLExprNodeComparison(this, doEQ, field.release(), value.release(), false,
                                             FCaseInsensitive, FPartialKey));
        if (count == 1) root = std::move(cmp);
        else root->AddChild(std::move(cmp));
    }
    FRootExprNode = std::move(root);
    if (Cursor != nullptr) FRootExprNode->AdjustConstantTypes();
}

// The same tree as in the other overload, but with a parameter variable in place of each constant.
// The tree can therefore be built once and searched again and again, with SetLocateParams
// supplying new values each time.
void TQVLExpression::ParseForLocate(TQVLCursor* Cursor,
                                    const std::vector<WideString>& FieldNamesList,
                                    bool CaseInsensitive, bool PartialKey) {
    FRootExprNode.reset();
    LCursor = Cursor;
    F3ValueLogic = false;
    FCaseInsensitive = CaseInsensitive || (Cursor != nullptr && Cursor->GetCaseInsensitive());
    FPartialKey = PartialKey;
    if (FieldNamesList.empty()) throw EQVLException(12390, msg::ExpressionEmptyString);
    // The variables come from an installed node maker; without one this form cannot be built and
    // raises 30409.
    std::shared_ptr<TQVLExprNodeMaker> maker = GetExprNodeMaker();
    if (!maker) throw EQVLException(30409, msg::ParseNoSQLProcessor, {"variables are"});
    const size_t count = FieldNamesList.size();
    NodeP root;
    if (count > 1) root = std::make_unique<TQVLExprNodeBoolean>(this, doAND, FCaseInsensitive, false);
    for (size_t i = 0; i < count; ++i) {
        NodeP field = std::make_unique<TQVLExprNodeField>(this, Cursor, FieldNamesList[i], u"");
        // Variable i belongs to field i, so the values given later must follow the order of
        // FieldNamesList.
        NodeP value = maker->MakeParameterVariable(*this, static_cast<int32_t>(i));
        if (!value) throw EQVLException(12391, msg::ExprNilPointer);
        NodeP cmp(new TQVLExprNodeComparison(this, doEQ, field.release(), value.release(), false,
                                             FCaseInsensitive, FPartialKey));
        if (count == 1) root = std::move(cmp);
        else root->AddChild(std::move(cmp));
    }
    FRootExprNode = std::move(root);
    if (Cursor != nullptr) FRootExprNode->AdjustConstantTypes();
}

// Writes one value into each parameter by position. The counts must agree exactly, and a null
// pointer in KeyValues sets its parameter to NULL.
void TQVLExpression::SetLocateParams(const TQVLLocateKeyValues& KeyValues) {
    if (LParams == nullptr) throw EQVLException(12391, msg::ExprNilPointer);
    const int32_t count = LParams->GetCount();
    if (count != static_cast<int32_t>(KeyValues.size()))
        throw EQVLException(12392, msg::ExpressionCountMismatch,
                            {count, static_cast<int32_t>(KeyValues.size())});
    for (int32_t i = 0; i < count; ++i) {
        TQVLSQLParam* param = (*LParams)[i];
        // Noted before the assignment, which may change the parameter's type. A parameter that was
        // not wide and becomes so through the new value is cast to bftChar, so it does not turn
        // wide between one search and the next.
        const bool wasWide = IsWideBaseType(param->GetDataType());
        const TQVLVariant* value = KeyValues[static_cast<size_t>(i)];
        if (value == nullptr) param->SetNull();
        else param->Assign(value, true);
        if (!wasWide && IsWideBaseType(param->GetDataType()) && !param->GetIsNull())
            param->Cast(bftChar);
    }
}

// Adds one column's equality and creates the AND when more columns may follow. For columns A and
// B: both present give AND(A, B); A left out gives B alone, as B comes last; B left out gives an
// AND with the single child A.
void TQVLExpression::AddForeignKeyComparison(std::unique_ptr<TQVLExprNode> Comparison,
                                             bool LastColumn) {
    if (!FRootExprNode) {
        if (LastColumn) {
            FRootExprNode = std::move(Comparison);
            return;
        }
        FRootExprNode = std::make_unique<TQVLExprNodeBoolean>(this, doAND, true, false);
    }
    FRootExprNode->AddChild(std::move(Comparison));
}

// Builds the search for the row that the current row of Cursor refers to. The values come from the
// constraint's columns in Cursor, and the fields are those at the same positions of PrimaryIndex,
// so both must list the columns in the same order.
void TQVLExpression::PrepareForeignKeyCheck(TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
                                            const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                                            const TQVLIndexDef& PrimaryIndex) {
    FRootExprNode.reset();
    LCursor = ReferencedCursor;
    F3ValueLogic = false;
    FCaseInsensitive = Cursor->GetCaseInsensitive();
    FPartialKey = false;
    const size_t count = ConstraintDef.Columns.size();
    for (size_t i = 0; i < count; ++i) {
        // The column is found by its object id, not by its name.
        const int32_t fieldNo =
            Cursor->FFieldDefs.GetDefNumberByObjectId(ConstraintDef.Columns[i].ColumnObjectID);
        if (fieldNo < 0)
            throw EQVLException(30115, msg::ExprFieldNotFound, {ConstraintDef.Columns[i].ColumnName});
        TQVLVariant value;
        Cursor->GetFieldValue(value, fieldNo, true, true);
        // A NULL column puts no demand on the referenced row. If all columns are NULL no tree is
        // built, and GetResult would then raise 30110, so a caller must expect an empty
        // expression.
        if (value.GetIsNull()) continue;
        NodeP field = std::make_unique<TQVLExprNodeField>(
            this, ReferencedCursor,
            PrimaryIndex.GetIndexColumn(static_cast<int32_t>(i)).GetFieldName(), u"");
        NodeP constant = MakeKeyConstant(this, &value);
        AddForeignKeyComparison(NodeP(new TQVLExprNodeComparison(this, doEQ, field.release(),
                                                                 constant.release(), false,
                                                                 FCaseInsensitive, false)),
                                i + 1 == count);
    }
    if (FRootExprNode) FRootExprNode->AdjustConstantTypes();
}

// The opposite direction of PrepareForeignKeyCheck: the key values are read from Cursor under the
// names of the primary index columns, and the fields are the constraint's columns. These are bound
// to the cursor passed first, which the service class below fills with the referencing table's
// cursor.
void TQVLExpression::PrepareForeignKeyActionFilter(
    TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
    const TQVLConstraintDefForeignKeyAction& ConstraintDef, const TQVLIndexDef& PrimaryIndex) {
    FRootExprNode.reset();
    LCursor = ReferencedCursor;
    // A partial match uses three-valued logic, which also decides below whether NULL key values
    // take part.
    F3ValueLogic = ConstraintDef.FMatchType == cfkmtPartial;
    FCaseInsensitive = false;
    FPartialKey = false;
    const size_t count = ConstraintDef.Columns.size();
    for (size_t i = 0; i < count; ++i) {
        const WideString& primaryName =
            PrimaryIndex.GetIndexColumn(static_cast<int32_t>(i)).GetFieldName();
        const int32_t fieldNo = Cursor->FFieldDefs.GetDefNumberByName(primaryName);
        if (fieldNo < 0) throw EQVLException(30115, msg::ExprFieldNotFound, {primaryName});
        TQVLVariant value;
        Cursor->GetFieldValue(value, fieldNo, true, true);
        // With a partial match a NULL value still gets its comparison, made with three-valued
        // logic; for the other match types the column is left out.
        if (value.GetIsNull() && !F3ValueLogic) continue;
        NodeP field = std::make_unique<TQVLExprNodeField>(this, ReferencedCursor,
                                                          ConstraintDef.Columns[i].ColumnName, u"");
        NodeP constant = MakeKeyConstant(this, &value);
        AddForeignKeyComparison(NodeP(new TQVLExprNodeComparison(this, doEQ, field.release(),
                                                                 constant.release(), F3ValueLogic,
                                                                 false, false)),
                                i + 1 == count);
    }
    if (FRootExprNode) FRootExprNode->AdjustConstantTypes();
}

// ---- Evaluation ----------------------------------------------------------------------------------

TQVLVariant* TQVLExpression::GetValue(bool TrueFalseNullLogic) {
    if (!FRootExprNode) return nullptr;
    TQVLVariant* v = FRootExprNode->GetDataValue();
    // The replacement is written into the cell that the root returned, not into a copy, so whoever
    // holds that cell sees False as well.
    if (v != nullptr && v->GetIsNull() && !TrueFalseNullLogic) v->SetAsBoolean(false);
    return v;
}

bool TQVLExpression::GetResult() {
    // An expression without a tree is an error here, whereas GetValue answers it with a null
    // pointer.
    if (!FRootExprNode) throw EQVLException(30110, msg::ExprValueIsNull);
    return FRootExprNode->GetBooleanValue();
}

bool TQVLExpression::IsAggregated() {
    return FRootExprNode && FRootExprNode->IsAggregated();
}

bool TQVLExpression::IsCountAll() {
    return FRootExprNode && FRootExprNode->IsCountAll();
}

bool TQVLExpression::IsCountAllOnly() {
    // Looks at the root alone, so a count of all rows inside a larger expression does not qualify.
    return FRootExprNode && FRootExprNode->Operator == doCOUNTALL;
}

void TQVLExpression::Init() {
    if (FRootExprNode) FRootExprNode->Init();
}

void TQVLExpression::Accumulate(int32_t Increment) {
    if (FRootExprNode) FRootExprNode->Accumulate(Increment);
}

TQVLAdvancedFieldType TQVLExpression::GetDataType() {
    return FRootExprNode ? FRootExprNode->GetDataType() : aftUnknown;
}

int32_t TQVLExpression::GetDataSize() {
    return FRootExprNode ? FRootExprNode->GetDataSize() : 0;
}

int32_t TQVLExpression::GetPrecision() {
    return FRootExprNode ? FRootExprNode->GetPrecision() : 0;
}

bool TQVLExpression::IsNullConst() {
    // Tests the root itself; an expression that merely evaluates to NULL is not a NULL constant.
    auto* c = dynamic_cast<TQVLExprNodeConst*>(FRootExprNode.get());
    return c != nullptr && c->Value.GetIsNull();
}

bool TQVLExpression::IsField() {
    return dynamic_cast<TQVLExprNodeField*>(FRootExprNode.get()) != nullptr;
}

bool TQVLExpression::IsConst() {
    return dynamic_cast<TQVLExprNodeConst*>(FRootExprNode.get()) != nullptr;
}

// Valid for an expression that is nothing but a field, which IsField tells beforehand; anything
// else raises 30198.
void TQVLExpression::GetFieldInfo(WideString& TableName, WideString& FieldName) {
    auto* f = dynamic_cast<TQVLExprNodeField*>(FRootExprNode.get());
    if (f == nullptr) throw EQVLException(30198, msg::ExpressionNodeNotField);
    TableName = f->FTableName;
    FieldName = f->FFieldName;
}

// ---- Binding -------------------------------------------------------------------------------------

void TQVLExpression::AdjustAfterBinding() {
    // Each of the three binding calls ends here, because the fields that the constants stand
    // beside may have changed with the binding.
    if (FRootExprNode) FRootExprNode->AdjustConstantTypes();
}

// Session, parameters and case handling are taken over before the nodes are bound, so a node that
// looks at its expression while binding finds the new settings.
void TQVLExpression::AssignAO(TQVLExprRowSource* AO) {
    FCaseInsensitive = AO->FCaseInsensitive;
    LSession = AO->LSession;
    LParams = AO->LParams;
    if (FRootExprNode) FRootExprNode->AssignAO(AO);
    AdjustAfterBinding();
}

void TQVLExpression::AssignCursor(TQVLCursor* Cursor) {
    // A cursor supplies the case handling and the session; LParams stays as it was, unlike in
    // AssignAO.
    FCaseInsensitive = Cursor->GetCaseInsensitive();
    LSession = Cursor->FSession;
    if (FRootExprNode) FRootExprNode->AssignCursor(Cursor);
    AdjustAfterBinding();
}

void TQVLExpression::AssignCursorBuffer(unsigned char* Buffer) {
    if (FRootExprNode) FRootExprNode->AssignCursorBuffer(Buffer);
    AdjustAfterBinding();
}

bool TQVLExpression::GetReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) {
    // Without a tree there are no fields to add, and the answer is True.
    return !FRootExprNode || FRootExprNode->AddReadFields(Cursor, Fields);
}

// ---- Tree services -------------------------------------------------------------------------------

void TQVLExpression::ReplacePseudonyms(const TQVLExprSelectList& SelectList) {
    if (FRootExprNode) FRootExprNode->ReplacePseudonyms(SelectList);
}

void TQVLExpression::ExtractAllParameterNodes(TQVLExprNodeList& NodeList) {
    if (FRootExprNode) FRootExprNode->ExtractAllParameterNodes(NodeList);
}

bool TQVLExpression::ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                                  TQVLExprNodeList& ConstNodeList, TQVLExprRowSource* AO) {
    return FRootExprNode && FRootExprNode->ExtractAllExternalFieldNodes(FieldNodeList,
                                                                        ConstNodeList, AO);
}

bool TQVLExpression::CorrelatedSubQueriesExists() {
    return FRootExprNode && FRootExprNode->CorrelatedSubQueriesExists();
}

void TQVLExpression::CheckInvalidFieldNames() {
    if (FRootExprNode) FRootExprNode->CheckInvalidFieldNames();
}

// Works in two steps: the nodes first update what they hold themselves, then each parameter
// constant gets the value of the parameter with its name. Parameter nodes that are not constants,
// and names that LParams does not have, are passed over.
void TQVLExpression::UpdateExpressionParams() {
    if (!FRootExprNode) return;
    FRootExprNode->UpdateExpressionParams();
    if (LParams == nullptr) return;
    TQVLExprNodeList nodes;
    FRootExprNode->ExtractAllParameterNodes(nodes);
    for (TQVLExprNode* n : nodes) {
        auto* c = dynamic_cast<TQVLExprNodeConst*>(n);
        if (c == nullptr) continue;
        if (const TQVLSQLParam* p = LParams->GetParamByName(c->GetParamName()))
            c->SetDataValue(p, true);
    }
}

bool TQVLExpression::IsNodeFieldChildrenLinkedToAOExists(TQVLExprRowSource* AO) {
    return FRootExprNode && FRootExprNode->AnyFieldAssignableToAO(AO);
}

// ---- Condition extraction ------------------------------------------------------------------------

void TQVLExpression::MoveAndNodesToRoot() {
    if (!IsAndNode(FRootExprNode.get())) return;
    // The children form a queue: the front child is kept, or, when it is an AND node, dissolved
    // with its children joining the back; the child last in the queue is never examined. One
    // pass over a queue keeps the work linear in the number of nodes moved.
    auto& children = FRootExprNode->Children;
    // Traced for AND(AND(a, b), c): the queue starts as AND(a, b), c; the front dissolves and
    // leaves c, a, b; all three are kept, so the order becomes c, a, b. In AND(a, AND(b, c)) the
    // inner AND is last in the queue and stays whole, as one child of the root.
    std::vector<NodeP> queue = std::move(children);
    children.clear();
    children.reserve(queue.size());
    size_t head = 0;
    while (head + 1 < queue.size()) {
        // The node is moved out of the queue first, because the push_back below may reallocate the
        // queue while the node's children are being read.
        NodeP front = std::move(queue[head++]);
        if (IsAndNode(front.get())) {
            for (auto& c : front->Children)
                queue.push_back(std::move(c));
            front->Children.clear();
        } else {
            children.push_back(std::move(front));
        }
    }
    for (; head < queue.size(); ++head)
        children.push_back(std::move(queue[head]));
}

// Takes ownership of Node, which must really be a TQVLExprNode, as the cast is not checked.
void TQVLExpression::AddNode(TQVLSearchExpressionNode* Node) {
    NodeP owned(static_cast<TQVLExprNode*>(Node));
    AddNode(std::move(owned));
}

// Adds Node as a further condition: it becomes the root of an empty expression, joins a root that
// is already an AND, or else is put with the old root under a new AND.
void TQVLExpression::AddNode(std::unique_ptr<TQVLExprNode> Node) {
    if (!Node) return;
    Reparent(Node.get(), this);
    if (!FRootExprNode) {
        FRootExprNode = std::move(Node);
    } else if (IsAndNode(FRootExprNode.get())) {
        FRootExprNode->AddChild(std::move(Node));
    } else {
        // The old root is released into the new AND before the member is set, so ownership passes
        // on without the tree being deleted.
        FRootExprNode = NodeP(new TQVLExprNodeBoolean(this, doAND, FRootExprNode.release(),
                                                      Node.release(), FCaseInsensitive,
                                                      FPartialKey));
    }
}

// Combines two trees given as arguments and leaves FRootExprNode alone, so ApplyFilterParts can
// use it to build another row source's filter. A new AND node names this expression as its parent;
// when the result goes elsewhere, the receiving expression has to reparent it.
std::unique_ptr<TQVLExprNode> TQVLExpression::JoinUnderAnd(std::unique_ptr<TQVLExprNode> Receiver,
                                                           std::unique_ptr<TQVLExprNode> Part) {
    if (!Receiver) return Part;
    if (Receiver->Operator == doAND) {
        Receiver->AddChild(std::move(Part));
        return Receiver;
    }
    return NodeP(new TQVLExprNodeBoolean(this, doAND, Receiver.release(), Part.release(), true,
                                         false));
}

void TQVLExpression::AddJoinCondition(TQVLExpression* Expression) {
    if (Expression == nullptr) throw EQVLException(12168, msg::ExprNilPointer);
    if (!Expression->FRootExprNode) return;
    // The other expression gives up its tree and is empty afterwards. The nodes must then point
    // here, since the other expression may be gone before they are evaluated.
    NodeP part = Expression->ReleaseRoot();
    Reparent(part.get(), this);
    FRootExprNode = JoinUnderAnd(std::move(FRootExprNode), std::move(part));
}

// Closes the gaps left by conditions that were used, keeping the order of the others: of a, b, c,
// d with b taken, a, c, d remain. Taken needs one entry for each child. Nodes whose ownership has
// not been moved elsewhere are destroyed here.
void TQVLExpression::RemoveRootChildren(const std::vector<bool>& Taken) {
    auto& children = FRootExprNode->Children;
    size_t kept = 0;
    // Until the first gap this moves a pointer onto itself, which unique_ptr allows.
    for (size_t i = 0; i < children.size(); ++i)
        if (!Taken[i]) children[kept++] = std::move(children[i]);
    children.resize(kept);
    // An AND without children would state no condition, so the expression becomes empty instead.
    if (children.empty()) FRootExprNode.reset();
}

// Moves each condition to the deepest row source that can test it. The inputs are served first and
// take what they can; from the remainder AO takes what it can assign. The result is True when AO
// also had to take a condition it cannot assign, which happens for the root of a subquery. The
// recursive calls pass bRootAO as False and so return False, which is why their results are not
// used.
bool TQVLExpression::ApplyFilterParts(TQVLExprRowSource* AO, bool bHaving, bool bJoinOn, bool bSubQuery,
                                      bool bRootAO) {
    bool left = true, right = true;
    if (AO->FIsJoin) {
        switch (AO->FJoinType) {
        case ajtLeftOuter:
            // The ON condition of a LEFT join may restrict only the null-supplying right
            // input; a WHERE part only the preserved left one.
            left = !bJoinOn;
            right = bJoinOn;
            break;
        case ajtRightOuter:
            left = bJoinOn;
            right = !bJoinOn;
            break;
        // Either input of a FULL join may be filled with NULLs, so filtering an input beforehand
        // would change which rows find a partner.
        case ajtFullOuter:
            left = right = false;
            break;
        default:
            break;
        }
    }
    // A HAVING condition tests groups, which exist after the aggregation, so it must not filter
    // the inputs.
    if (bHaving) left = right = false;
    if (left && AO->FLeftAO) ApplyFilterParts(AO->FLeftAO, bHaving, false, bSubQuery, false);
    if (right && AO->FRightAO) ApplyFilterParts(AO->FRightAO, bHaving, false, bSubQuery, false);
    // Tested after the recursion, because the inputs may have taken the whole tree.
    if (!FRootExprNode) return false;
    bool result = false;
    std::unique_ptr<TQVLExpression> oldFilter = AO->TakeFilter();
    // The old filter becomes the start of the new one: an old condition f with new parts a and b
    // ends as AND(f, a, b).
    NodeP receiver = oldFilter ? oldFilter->ReleaseRoot() : nullptr;
    const bool forced = bRootAO && bSubQuery;
    if (IsAndNode(FRootExprNode.get())) {
        auto& children = FRootExprNode->Children;
        std::vector<bool> taken(children.size(), false);
        for (size_t i = 0; i < children.size(); ++i) {
            // A part that does not fit stays in this expression for the caller, unless the
            // subquery root must take everything.
            const bool assignable = children[i]->CanBeAssigned(AO);
            if (!assignable && !forced) continue;
            if (!assignable) result = true;
            receiver = JoinUnderAnd(std::move(receiver), std::move(children[i]));
            taken[i] = true;
        }
        RemoveRootChildren(taken);
    } else {
        const bool assignable = FRootExprNode->CanBeAssigned(AO);
        if (assignable || forced) {
            if (!assignable) result = true;
            receiver = JoinUnderAnd(std::move(receiver), std::move(FRootExprNode));
        }
    }
    if (receiver) {
        // This also runs when nothing was added, because TakeFilter removed the old filter and it
        // has to be put back. The constructor points all the nodes at the new expression.
        auto filter = std::make_unique<TQVLExpression>(LSession, LParams, std::move(receiver),
                                                       LSQLCommand, LStoredFunction);
        AO->SetFilter(std::move(filter));
    }
    return result;
}

// Collects the comparisons that link the two row sources and removes them from the tree, since the
// join itself now enforces them. Entry i of FieldList1 pairs with entry i of FieldList2, and the
// result is the number of pairs found. Other conditions remain in the tree.
int32_t TQVLExpression::ExtractJoinConditions(TQVLExprRowSource* AO1, TQVLExprRowSource* AO2, TQVLExprFieldList& FieldList1,
                                              TQVLExprFieldList& FieldList2) {
    if (!FRootExprNode) return 0;
    // The pair in list order: the field of AO1 first, whichever side of '=' it stands on.
    auto takePair = [&](TQVLExprNode* Node) {
        auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(Node);
        if (cmp == nullptr || !cmp->IsJoinCondition(AO1, AO2)) return false;
        auto* f1 = dynamic_cast<TQVLExprNodeField*>(cmp->FNode1);
        auto* f2 = dynamic_cast<TQVLExprNodeField*>(cmp->FNode2);
        // Just a plain field on each side can go into the lists; anything else stays behind as an
        // ordinary condition.
        if (f1 == nullptr || f2 == nullptr) return false;
        // With AO1 as a, the condition b.x = a.y has its fields swapped, so a.y goes to the first
        // list and b.x to the second.
        if (!f1->CanBeAssigned(AO1) && f2->CanBeAssigned(AO1)) std::swap(f1, f2);
        TQVLFieldItem item1, item2;
        f1->FillItem(item1);
        f2->FillItem(item2);
        FieldList1.Append(item1);
        FieldList2.Append(item2);
        return true;
    };
    if (!IsAndNode(FRootExprNode.get())) {
        if (!takePair(FRootExprNode.get())) return 0;
        // The whole expression was this one pair, so nothing is left to test.
        FRootExprNode.reset();
        return 1;
    }
    auto& children = FRootExprNode->Children;
    std::vector<bool> taken(children.size(), false);
    int32_t pairs = 0;
    for (size_t i = 0; i < children.size(); ++i)
        if (takePair(children[i].get())) {
            taken[i] = true;
            ++pairs;
        }
    RemoveRootChildren(taken);
    return pairs;
}

// Works in two phases: the nodes are first recorded in ExtractedConditionsInfo, and
// RemoveExtractedNodes then takes them out of the tree. Doing both at once would change Children
// while the loop walks over it.
void TQVLExpression::ExtractIndexScanConditions(const TQVLIndexDefs* IndexDefs,
                                                TQVLScanSearchConditionArray& ScanConditions,
                                                TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    if (!FRootExprNode) return;
    try {
        // Comparisons and BETWEEN are the kinds tried against an index; other conditions remain in
        // the tree for the row test.
        const auto candidate = [](TQVLExprNode* Node) {
            return dynamic_cast<TQVLExprNodeComparison*>(Node) != nullptr ||
                   (Node != nullptr && Node->Operator == doBETWEEN);
        };
        if (candidate(FRootExprNode.get())) {
            TryExtractIndexScanConditionsFromNode(FRootExprNode.get(), IndexDefs, ScanConditions,
                                                  ExtractedConditionsInfo);
        } else if (IsAndNode(FRootExprNode.get())) {
            for (auto& c : FRootExprNode->Children)
                if (candidate(c.get()))
                    TryExtractIndexScanConditionsFromNode(c.get(), IndexDefs, ScanConditions,
                                                          ExtractedConditionsInfo);
        }
    } catch (...) {
        // The conditions taken before the failure leave the tree as on success: whoever gives
        // them back adds each once, and no node is owned twice.
        RemoveExtractedNodes(ExtractedConditionsInfo);
        throw;
    }
    RemoveExtractedNodes(ExtractedConditionsInfo);
}

void TQVLExpression::TryExtractIndexScanConditionsFromNode(
    TQVLExprNode* Node, const TQVLIndexDefs* IndexDefs,
    TQVLScanSearchConditionArray& ScanConditions,
    TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    // BETWEEN has its own test and its own way of adding conditions. When no index serves it the
    // method returns, and the node stays in the tree.
    if (Node != nullptr && Node->Operator == doBETWEEN && IndexDefs != nullptr) {
        for (int32_t i = 0; i < IndexDefs->Count(); ++i) {
            const TQVLIndexDef* def = IndexDefs->GetIndexDef(i);
            if (BetweenCanUseIndex(*Node, def)) {
                AddBetweenAsIndexScanConditions(*Node, ScanConditions, def, this,
                                                ExtractedConditionsInfo);
                return;
            }
        }
        return;
    }
    auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(Node);
    if (cmp == nullptr || IndexDefs == nullptr) return;
    // The first index that can serve the comparison is taken and the search stops, so the order of
    // IndexDefs decides and a condition is added once.
    for (int32_t i = 0; i < IndexDefs->Count(); ++i) {
        const TQVLIndexDef* def = IndexDefs->GetIndexDef(i);
        if (cmp->CanUseIndex(def)) {
            cmp->AddAsIndexScanCondition(ScanConditions, def, this, ExtractedConditionsInfo);
            return;
        }
    }
}

bool TQVLExpression::EqualityKeyCondition(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                                          TQVLScanSearchCondition& Condition) {
    // Only a whole filter of one equality: with more to it, the rest is tested row by row,
    // which the search does after the conditions are taken out.
    auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(FRootExprNode.get());
    if (cmp == nullptr || cmp->Operator != doEQ || IndexDefs == nullptr) return false;
    // The index ExtractIndexScanConditions would take: the first that serves the comparison.
    const TQVLIndexDef* def = cmp->ServingIndex(IndexDefs);
    // The key is written into Condition and no node is taken out here, unlike in the general
    // extraction.
    return def != nullptr && cmp->WriteEqualityKey(def, Cursor, Condition);
}

// All or nothing: either every part of the filter becomes a condition in List and the answer is
// True, or List is as long as it was and the answer is False. The nodes stay in the tree.
bool TQVLExpression::KeptKeyConditions(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                                       TQVLScanSearchConditionArray& List) {
    if (!FRootExprNode || IndexDefs == nullptr || Cursor == nullptr) return false;
    // The comparisons ExtractIndexScanConditions would take out: the root, or every part of a
    // root AND. A part it would leave (no index serves it, a BETWEEN, anything else) keeps
    // the filter from being empty once the others are out, and the search then tests it row
    // by row: that is the general way.
    TQVLExprNode* root = FRootExprNode.get();
    // A single condition is read through the address of root, and the vector is filled for an AND
    // alone; the loop below sees the same array form either way.
    TQVLExprNode* const* parts = &root;
    size_t count = 1;
    std::vector<TQVLExprNode*> children;
    if (IsAndNode(root)) {
        for (const auto& c : root->Children) children.push_back(c.get());
        parts = children.data();
        count = children.size();
    }
    if (count == 0) return false;
    // The length at entry, since List may already hold conditions of others.
    const size_t before = List.Items.size();
    int32_t slot = 1;
    for (size_t k = 0; k < count; ++k) {
        auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(parts[k]);
        const TQVLIndexDef* def = nullptr;
        if (cmp != nullptr)
            for (int32_t i = 0; i < IndexDefs->Count() && def == nullptr; ++i)
                if (cmp->CanUseIndex(IndexDefs->GetIndexDef(i))) def = IndexDefs->GetIndexDef(i);
        if (def == nullptr || !cmp->AddKeptIndexScanCondition(List, def, Cursor, slot)) {
            // Drops what the earlier parts added: if List held 2 conditions and the third part
            // fails, it goes from 4 back to 2.
            List.Items.resize(before);
            return false;
        }
    }
    return true;
}

// Hands the recorded nodes over to their records. A pointer is released, not reset, because the
// record goes on using the node. Entries of other expressions are skipped, as the list may be
// shared.
void TQVLExpression::RemoveExtractedNodes(TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    for (const auto& info : ExtractedConditionsInfo) {
        if (info->Expression != this || info->Node == nullptr) continue;
        // A recorded node must still be the root or a direct child of it; if the tree has gone or
        // the node is not found, tree and records disagree and 20059 is raised.
        if (!FRootExprNode) throw EQVLException(20059, msg::ExpressionInvalidIndexOf);
        if (info->Node == FRootExprNode.get()) {
            // The record keeps the node from now on.
            (void)FRootExprNode.release();
            continue;
        }
        auto& children = FRootExprNode->Children;
        auto it = std::find_if(children.begin(), children.end(),
                               [&](const NodeP& c) { return c.get() == info->Node; });
        if (it == children.end()) throw EQVLException(20059, msg::ExpressionInvalidIndexOf);
        (void)it->release();
        // The slot is empty by now, so erasing it does not delete the node.
        children.erase(it);
        if (children.empty()) FRootExprNode.reset();
    }
}

// Splits off the conditions whose fields all belong to the source of AO and returns them as an
// expression of their own, or null when there are none. What does not qualify stays here, and this
// expression may be left empty.
std::unique_ptr<TQVLExpression>
TQVLExpression::ExtractFilterConditionsAssignedToSourceDataset(TQVLExprRowSource* AO) {
    if (!FRootExprNode) return nullptr;
    NodeP tree;
    if (IsAndNode(FRootExprNode.get())) {
        auto& children = FRootExprNode->Children;
        std::vector<bool> taken(children.size(), false);
        std::vector<NodeP> parts;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i]->AllFieldsInSourceDataset(AO)) {
                parts.push_back(std::move(children[i]));
                taken[i] = true;
            }
        if (parts.empty()) return nullptr;
        RemoveRootChildren(taken);
        // A single part becomes the root as it is; several get a new AND in the order they had.
        if (parts.size() == 1) {
            tree = std::move(parts[0]);
        } else {
            tree = std::make_unique<TQVLExprNodeBoolean>(this, doAND, true, false);
            for (auto& p : parts)
                tree->AddChild(std::move(p));
        }
    } else {
        if (!FRootExprNode->AllFieldsInSourceDataset(AO)) return nullptr;
        tree = std::move(FRootExprNode);
    }
    auto result = std::make_unique<TQVLExpression>(LSession, LParams);
    // Copies the settings without the tree. It must come before the tree is put in, because Assign
    // drops the root of its target.
    result->Assign(*this, false);
    Reparent(tree.get(), result.get());
    result->FRootExprNode = std::move(tree);
    // The new expression is bound at once if the source has a cursor; otherwise the caller still
    // has to bind it.
    if (TQVLCursor* cursor = AO->GetSourceCursor()) result->AssignCursor(cursor);
    return result;
}

// Lists the matching conditions without taking them out. The tree still owns the nodes, so the
// pointers hold until the tree is changed or destroyed.
void TQVLExpression::ExtractFilterConditionsAssignedToAO(TQVLExprRowSource* AO,
                                                         TQVLExprNodeList& ExtractedConditions) {
    if (!FRootExprNode) return;
    if (IsAndNode(FRootExprNode.get())) {
        for (auto& c : FRootExprNode->Children)
            if (c->CanBeAssigned(AO)) ExtractedConditions.push_back(c.get());
    } else if (FRootExprNode->CanBeAssigned(AO)) {
        ExtractedConditions.push_back(FRootExprNode.get());
    }
}

// Looks at the root comparison or at the comparisons directly under a root AND, where one
// incompatible part is enough for True. A comparison deeper down, for instance under an OR, is not
// looked at.
bool TQVLExpression::IsIncompatible() {
    if (!FRootExprNode) return false;
    if (auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(FRootExprNode.get()))
        return cmp->IsIncompatible();
    if (IsAndNode(FRootExprNode.get()))
        for (auto& c : FRootExprNode->Children)
            if (auto* cmp = dynamic_cast<TQVLExprNodeComparison*>(c.get()))
                if (cmp->IsIncompatible()) return true;
    return false;
}

// ---- TQVLExpressions -----------------------------------------------------------------------------

TQVLExpression* TQVLExpressions::GetValue(int32_t Index) const {
    // An index out of range raises std::out_of_range; a negative one does too, because the cast
    // makes it very large.
    return FExprList.at(static_cast<size_t>(Index)).get();
}

void TQVLExpressions::SetValue(int32_t Index, std::unique_ptr<TQVLExpression> Value) {
    FExprList.at(static_cast<size_t>(Index)) = std::move(Value);
}

void TQVLExpressions::Clear() noexcept {
    for (auto& e : FExprList) {
        try {
            e.reset();
        } catch (...) {
        }
    }
    FExprList.clear();
}

// The list keeps ownership. The returned pointer stays valid while the list grows, since the
// vector moves the owning pointers and not the expressions.
TQVLExpression* TQVLExpressions::AddCreated(TQVLBaseSession* aSession, TQVLSQLParams* aParams) {
    FExprList.push_back(std::make_unique<TQVLExpression>(aSession, aParams));
    return FExprList.back().get();
}

void TQVLExpressions::Assign(const TQVLExpressions* Source) {
    if (Source == nullptr) throw EQVLException(12094, msg::ExprNilPointer);
    // The list is emptied before Source is read, so a list must not be assigned to itself.
    Clear();
    for (const auto& e : Source->FExprList) {
        // Each entry of Source must hold an expression, as it is read without a test for null.
        TQVLExpression* copy = AddCreated(e->LSession, e->LParams);
        copy->Assign(*e, true);
    }
}

// ---- The storage core's services -----------------------------------------------------------------

namespace {

// Connects the storage core to the expression layer: each call makes a new expression without
// parameters, fills it with the method of the same name and passes ownership to the caller.
// Filters and locates accept a null cursor and then have no session; the two foreign key calls
// need their cursors.
class TQVLSQLExpressionServices : public TQVLExpressionServices {
public:
    std::unique_ptr<TQVLSearchExpression> ParseForFilter(TQVLCursor* Cursor,
                                                         std::u16string_view Filter,
                                                         bool CaseInsensitive,
                                                         bool PartialKey) override {
        auto e = std::make_unique<TQVLExpression>(Cursor ? Cursor->FSession : nullptr, nullptr);
        e->ParseForFilter(Cursor, WideString(Filter), CaseInsensitive, PartialKey);
        return e;
    }
    std::unique_ptr<TQVLSearchExpression> ParseForLocate(TQVLCursor* Cursor,
                                                         std::u16string_view KeyFields,
                                                         const TQVLLocateKeyValues& KeyValues,
                                                         bool CaseInsensitive,
                                                         bool PartialKey) override {
        auto e = std::make_unique<TQVLExpression>(Cursor ? Cursor->FSession : nullptr, nullptr);
        e->ParseForLocate(Cursor, WideString(KeyFields), KeyValues, CaseInsensitive, PartialKey);
        return e;
    }
    std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyCheck(TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
                           const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                           const TQVLIndexDef& PrimaryIndex) override {
        auto e = std::make_unique<TQVLExpression>(Cursor->FSession, nullptr);
        e->PrepareForeignKeyCheck(ReferencedCursor, Cursor, ConstraintDef, PrimaryIndex);
        return e;
    }
    std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyActionFilter(TQVLCursor* ReferencingCursor, TQVLCursor* Cursor,
                                  const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                                  const TQVLIndexDef& PrimaryIndex) override {
        auto e = std::make_unique<TQVLExpression>(ReferencingCursor->FSession, nullptr);
        // The referencing cursor goes in as the first argument, so the filter's fields belong to
        // the table whose rows the action has to find.
        e->PrepareForeignKeyActionFilter(ReferencingCursor, Cursor, ConstraintDef, PrimaryIndex);
        return e;
    }
};

} // namespace

std::shared_ptr<TQVLExpressionServices> MakeSQLExpressionServices() {
    return std::make_shared<TQVLSQLExpressionServices>();
}

// Repeated or simultaneous calls install the services once. Services set by someone else after
// that are not replaced by a further call.
void InstallExpressionServices() {
    static std::once_flag once;
    std::call_once(once, [] { SetExpressionServices(MakeSQLExpressionServices()); });
}

} // namespace qvl
