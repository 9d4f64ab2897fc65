/*
 * Parses query blocks and set operators into a binary tree, then turns that tree into the
 * operators that run it. ParseExpression, ParseTerm and ParsePrimary descend by precedence,
 * INTERSECT binding tighter than UNION, EXCEPT and MINUS, and share one lexer with the query
 * blocks they create. Parse then lifts an INTO from its block to the statement, and BuildAOTree
 * walks the tree through BuildNode, operands before their operator. The blocks hold their own
 * parameter list, stored function and database settings, which UpdateExpressionParams renews from
 * the statement's.
 */
#include "sql/statements/query_expression.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"
#include "sql/operators/union_operator.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/expression.h"
#include "storage/session/base_session.h"

namespace qvl {

namespace {

// Leaves in depth-first order: a node's own query block, then its left, then its right.
void CollectLeaves(TQVLQueryExprNode* Node, std::vector<TQVLSQLSelect*>& Leaves) {
    // Covers a missing root as well as the absent operands of a leaf, so callers need no test of
    // their own.
    if (Node == nullptr) return;
    if (Node->SelectCommand) Leaves.push_back(Node->SelectCommand.get());
    CollectLeaves(Node->Left.get(), Leaves);
    CollectLeaves(Node->Right.get(), Leaves);
}

bool HasOrderBy(const TQVLSQLCursorCommand& C) noexcept {
    return !C.OrderBySpecs.empty() || !C.OrderByIndex.empty();
}

} // namespace

// ---- Query-expression node ---------------------------------------------------------------------

TQVLQueryExprNode::TQVLQueryExprNode() = default;
// Defaulted here because the header only declares TQVLWideStringList, and unique_ptr needs the
// complete type to delete it.
TQVLQueryExprNode::~TQVLQueryExprNode() = default;

// Copies the whole subtree by recursion. Source must not be this node or one below it, since the
// old operands are released before the source's are read.
void TQVLQueryExprNode::Assign(const TQVLQueryExprNode* Source) {
    if (Source == nullptr) throw EQVLException(12194, msg::AssignNilPointer);
    if (Source->ClassName() != ClassName())
        throw EQVLException(12195, msg::AssignInvalidSourceClass,
                            {std::string(ClassName()), std::string(Source->ClassName())});
    Left.reset();
    Right.reset();
    NodeType = Source->NodeType;
    if (Source->Left) {
        Left = std::make_unique<TQVLQueryExprNode>();
        Left->Assign(Source->Left.get());
    }
    if (Source->Right) {
        Right = std::make_unique<TQVLQueryExprNode>();
        Right->Assign(Source->Right.get());
    }
    All = Source->All;
    Corresponding = Source->Corresponding;
    CorrespondingFields.reset();
    if (Source->CorrespondingFields) {
        CorrespondingFields = std::make_unique<TQVLWideStringList>();
        for (int32_t i = 0; i < Source->CorrespondingFields->Count(); ++i)
            CorrespondingFields->Add(Source->CorrespondingFields->GetStrings(i));
    }
    SelectCommand.reset();
    if (const TQVLSQLSelect* s = Source->SelectCommand.get()) {
        // The new block gets no lexer, because its content comes from the parsed source and not
        // from text.
        SelectCommand = std::make_unique<TQVLSQLSelect>(nullptr, s->DatabaseParams(),
                                                        s->StoredFunction(), false, false);
        SelectCommand->Assign(s);
        // The constructor was given false for this flag, so it is carried over by hand;
        // TQVLSQLUnion::Assign later sets it on its leaves from the statement's own flag.
        SelectCommand->FSubQuery = s->FSubQuery;
    }
}

// ---- Query expression statement ----------------------------------------------------------------

TQVLSQLUnion::TQVLSQLUnion(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                           void* aStoredFunction, bool aSubQuery)
    : TQVLSQLCursorCommand(Lexer, aDatabaseParams, aStoredFunction) {
    FSubQuery = aSubQuery;
}

// RootAO is inherited, so without the explicit reset it would outlive FRootNode, which is a member
// of this class and is destroyed before the base part.
TQVLSQLUnion::~TQVLSQLUnion() {
    RootAO.reset(); // the tree before the statement whose expressions it may share
}

TQVLSQLSelect* TQVLSQLUnion::Leaf() const noexcept {
    return FRootNode && FRootNode->NodeType == qetSelect ? FRootNode->SelectCommand.get()
                                                          : nullptr;
}

// For places where the grammar demands another token. Where the statement may end, GetNextToken is
// called directly and its result tested or ignored.
void TQVLSQLUnion::Advance() {
    if (!GetNextToken()) RaiseEndOfCommand(30161);
}

void TQVLSQLUnion::Parse() {
    if (!GetCurrentToken()) throw EQVLException(30155, msg::SQLBlankCommand);
    FRootNode = ParseExpression();
    TakeInto();
    // A sub-query leaves the tokens after it, such as its closing parenthesis, to whoever is
    // parsing the outer text.
    if (!FSubQuery) CheckNoTokenLeft();
}

// Operators of equal rank group to the left: A UNION B EXCEPT C becomes Except(Union(A, B), C).
// Operands come from ParseTerm, so A UNION B INTERSECT C becomes Union(A, Intersect(B, C)).
std::unique_ptr<TQVLQueryExprNode> TQVLSQLUnion::ParseExpression() {
    auto node = ParseTerm();
    // Each operator of a chain is one level of the tree: a chain takes a level per operator
    // while it is read, so that the tree's depth stays within the nesting limit.
    std::vector<std::unique_ptr<TQVLSQLNestingGuard>> levels;
    while (GetCurrentToken() && (IsReservedWord(Token, rwUNION) ||
                                 IsReservedWord(Token, rwEXCEPT) ||
                                 IsReservedWord(Token, rwMINUS))) {
        levels.push_back(std::make_unique<TQVLSQLNestingGuard>());
        auto op = std::make_unique<TQVLQueryExprNode>();
        op->NodeType = IsReservedWord(Token, rwUNION) ? qetUnion : qetExcept;
        // Set before the right operand is parsed, so that its query block is constructed with the
        // flag; the first block of the statement was constructed before any operator had been
        // seen. Parsing does not clear it again.
        FUnion = true;
        Advance();
        ParseOperatorOptions(*op);
        op->Left = std::move(node);
        op->Right = ParseTerm();
        node = std::move(op);
    }
    // While no UNION, EXCEPT or MINUS has been read, an ORDER BY is not taken here, and the
    // statement's own OrderBySpecs stay out of play for it.
    if (FUnion && GetCurrentToken() && IsReservedWord(Token, rwORDER)) ParseOrderBy();
    return node;
}

// Same left grouping for INTERSECT: A INTERSECT B INTERSECT C becomes Intersect(Intersect(A, B),
// C). FUnion is left alone, so IsUnion stays false for a statement that combines blocks by
// INTERSECT alone.
std::unique_ptr<TQVLQueryExprNode> TQVLSQLUnion::ParseTerm() {
    auto node = ParsePrimary();
    std::vector<std::unique_ptr<TQVLSQLNestingGuard>> levels;
    while (GetCurrentToken() && IsReservedWord(Token, rwINTERSECT)) {
        // Held until the whole term is read, like the levels in ParseExpression, because each
        // operator pushes the earlier ones one level deeper.
        levels.push_back(std::make_unique<TQVLSQLNestingGuard>());
        auto op = std::make_unique<TQVLQueryExprNode>();
        op->NodeType = qetIntersect;
        Advance();
        ParseOperatorOptions(*op);
        op->Left = std::move(node);
        op->Right = ParsePrimary();
        node = std::move(op);
    }
    return node;
}

std::unique_ptr<TQVLQueryExprNode> TQVLSQLUnion::ParsePrimary() {
    if (Token.TokenType == tktLeftParenthesis) {
        // Parentheses add no tree node but do recurse through ParseExpression, so this level is
        // what bounds the parser's stack for text like ((((SELECT ...)))).
        TQVLSQLNestingGuard level;
        Advance();
        auto node = ParseExpression();
        if (!GetCurrentToken() || Token.TokenType != tktRightParenthesis)
            throw EQVLException(30175, msg::SQLExpectedToken,
                                {std::string(")"), WideToUtf8(Token.Text), Token.LineNum,
                                 Token.ColumnNum});
        // The result is ignored because the parenthesis may be the last token of the text; the
        // operator loops ask GetCurrentToken again before they look at Token.
        GetNextToken();
        return node;
    }
    if (!IsReservedWord(Token, rwSELECT) && !IsReservedWord(Token, rwGET))
        throw EQVLException(30194, msg::SQLExpectedToken,
                            {std::string("SELECT"), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    auto leaf = std::make_unique<TQVLQueryExprNode>();
    leaf->SelectCommand = std::make_unique<TQVLSQLSelect>(LLex, FDatabaseParams, LStoredFunction,
                                                          FUnion, FSubQuery);
    leaf->SelectCommand->Parse();
    // The block moved the shared lexer while filling its own Token; this brings the statement's
    // Token to the position where the block stopped.
    GetCurrentToken();
    return leaf;
}

// Entered with Token on the word after the operator. For UNION ALL CORRESPONDING BY (a, b) SELECT
// it sets All and Corresponding, collects a and b, and leaves Token on SELECT. Advance is right
// throughout, since an operand has to follow.
void TQVLSQLUnion::ParseOperatorOptions(TQVLQueryExprNode& Node) {
    if (IsReservedWord(Token, rwALL)) {
        Node.All = true;
        Advance();
    }
    if (!IsReservedWord(Token, rwCORRESPONDING)) return;
    Node.Corresponding = true;
    Advance();
    // Without BY the name list stays null, and BuildNode then passes the operator no field list.
    if (!IsReservedWord(Token, rwBY)) return;
    Advance();
    if (Token.TokenType != tktLeftParenthesis)
        throw EQVLException(30193, msg::SQLExpectedToken,
                            {std::string("("), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    Advance();
    ParseFieldNameList(Node.CorrespondingFields);
    if (GetCurrentToken() && Token.TokenType == tktRightParenthesis) Advance();
}

// Makes the INTO of a query block that of the statement, whichever block carries it: SELECT a INTO
// t FROM x UNION SELECT b FROM y gives the statement IntoTable t. Needs FRootNode in place, so
// Parse calls it after ParseExpression.
void TQVLSQLUnion::TakeInto() {
    std::vector<TQVLSQLSelect*> leaves;
    CollectLeaves(FRootNode.get(), leaves);
    TQVLSQLSelect* into = nullptr;
    for (TQVLSQLSelect* leaf : leaves) {
        if (leaf->IntoTable.empty()) continue;
        // An INTO the statement would not honour is refused rather than dropped unseen.
        if (into != nullptr)
            throw EQVLException(50790, msg::SQLIntoNotHonoured, {std::string("a second INTO")});
        into = leaf;
    }
    if (into == nullptr) return;
    if (FRootNode->NodeType == qetExcept || FRootNode->NodeType == qetIntersect)
        throw EQVLException(50790, msg::SQLIntoNotHonoured,
                            {std::string("the result of EXCEPT or INTERSECT is not written")});
    IntoTable = into->IntoTable;
    IntoDatabase = into->IntoDatabase;
    IntoMemory = into->IntoMemory;
}

void TQVLSQLUnion::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    if (!IntoTable.empty()) {
        // The result cannot replace a table the statement is reading.
        const AnsiString into = IntoDatabase.empty() ? (IntoMemory ? AnsiString("MEMORY")
                                                                   : GetDatabaseName())
                                                     : IntoDatabase;
        std::vector<TQVLSQLSelect*> leaves;
        CollectLeaves(FRootNode.get(), leaves);
        for (TQVLSQLSelect* leaf : leaves)
            for (const auto& ref : leaf->FromTables) {
                const AnsiString from = ref->DatabaseName.empty() ? GetDatabaseName()
                                                                  : ref->DatabaseName;
                // Type, name, database and memory flag must all match to clash. With disk settings
                // and database sales, INTO MEMORY t resolves to MEMORY, so reading the disk table
                // t of sales is no conflict.
                if (ref->TableType == attTable &&
                    CompareWide(ref->TableName, IntoTable, true) == 0 &&
                    CompareAnsi(from, into, true) == 0 &&
                    ref->InMemory == (IntoMemory || GetInMemory()))
                    throw EQVLException(50683, msg::SQLIntoTableInUse, {WideToUtf8(IntoTable)});
            }
    }
    // Reached only after the check above, so a refused statement has not started to run.
    TQVLSQLCursorCommand::ExecSQL(IsRoot, RequestLive, ReadOnly);
}

void TQVLSQLUnion::CollectParsedParamNodes(std::vector<TQVLExprNodeConst*>& List) {
    std::vector<TQVLSQLSelect*> leaves;
    CollectLeaves(FRootNode.get(), leaves);
    for (TQVLSQLSelect* leaf : leaves) leaf->CollectParsedParamNodes(List);
}

void TQVLSQLUnion::UpdateExpressionParams() {
    std::vector<TQVLSQLSelect*> leaves;
    CollectLeaves(FRootNode.get(), leaves);
    for (TQVLSQLSelect* leaf : leaves) {
        // Assigned before the block's own update, so that whatever it passes on comes from the new
        // list and settings.
        leaf->LParams = LParams;
        leaf->LStoredFunction = LStoredFunction;
        leaf->FDatabaseParams = FDatabaseParams;
        leaf->UpdateExpressionParams();
    }
}

// Gives an empty shell without a lexer; MakeCopy follows with Assign, which brings the tree and
// both flags, FSubQuery included.
std::unique_ptr<TQVLSQLCommand> TQVLSQLUnion::CreateCopy() {
    return std::make_unique<TQVLSQLUnion>(nullptr, FDatabaseParams, LStoredFunction, false);
}

void TQVLSQLUnion::Assign(const TQVLSQLCommand* Source) {
    // A null source is ignored here, so the 12184 of TQVLSQLCommand::Assign is not raised for it.
    if (Source == nullptr) return;
    TQVLSQLCursorCommand::Assign(Source);
    // The cast needs a source that really is a TQVLSQLUnion, which TQVLSQLCommand::Assign tests by
    // class name and typeid.
    const auto* s = static_cast<const TQVLSQLUnion*>(Source);
    FSubQuery = s->FSubQuery;
    FUnion = s->FUnion;
    FRootNode.reset();
    if (s->FRootNode) {
        FRootNode = std::make_unique<TQVLQueryExprNode>();
        FRootNode->Assign(s->FRootNode.get());
        std::vector<TQVLSQLSelect*> leaves;
        CollectLeaves(FRootNode.get(), leaves);
        for (TQVLSQLSelect* leaf : leaves) {
            // The node copy took the source's settings along with each block. They are replaced by
            // this statement's, which MakeCopy has set before it calls Assign.
            leaf->FDatabaseParams = FDatabaseParams;
            leaf->LStoredFunction = LStoredFunction;
            leaf->FSubQuery = FSubQuery;
        }
    }
}

std::unique_ptr<TQVLAO> TQVLSQLUnion::BuildNode(TQVLQueryExprNode& Node, TQVLBaseSession* Session,
                                                TQVLSQLParams* Params,
                                                const TQVLSQLSelect*& OrderSource) {
    TQVLSQLNestingGuard level;
    if (Node.NodeType == qetSelect) {
        TQVLSQLSelect& leaf = *Node.SelectCommand;
        // Only a query of one block can be served live; set-operation inputs are read
        // by their operator.
        leaf.FRequestLive = &Node == FRootNode.get() && FRequestLive;
        auto ao = leaf.BuildAOTree(Session, Params);
        if (HasOrderBy(leaf)) OrderSource = &leaf;
        return ao;
    }
    // Left before right matters: both calls may write OrderSource, and the later write stands, so
    // the rightmost sorted block is the one BuildAOTree sees.
    auto left = BuildNode(*Node.Left, Session, Params, OrderSource);
    auto right = BuildNode(*Node.Right, Session, Params, OrderSource);
    std::unique_ptr<TQVLFields> fields;
    if (Node.CorrespondingFields) {
        fields = std::make_unique<TQVLFields>();
        for (int32_t i = 0; i < Node.CorrespondingFields->Count(); ++i) {
            TQVLSelectListItem item;
            item.FFieldName = Node.CorrespondingFields->GetStrings(i);
            fields->Append(std::move(item));
        }
    }
    const TQVLUnionType kind = Node.NodeType == qetUnion       ? autUnion
                               : Node.NodeType == qetIntersect ? autIntersect
                                                               : autExcept;
    // The flag passed is the inverse of ALL: true for a plain UNION, false for UNION ALL. The
    // field list is freed when this call returns, so the operator must take what it needs from it
    // in its constructor.
    auto ao = std::make_unique<TQVLAOUnion>(Session, Params, std::move(left), std::move(right),
                                            kind, Node.Corresponding, !Node.All, fields.get());
    ao->FCaseInsensitive = FDatabaseParams.CaseInsensitive;
    return ao;
}

std::unique_ptr<TQVLAO> TQVLSQLUnion::BuildAOTree(TQVLBaseSession* Session,
                                                  TQVLSQLParams* Params) {
    // A statement that was never parsed or assigned has no tree, and gives no operator; callers
    // must expect null.
    if (!FRootNode) return nullptr;
    // Points into the tree and owns nothing; it stays null when no block has an ORDER BY.
    const TQVLSQLSelect* operandOrder = nullptr;
    auto ao = BuildNode(*FRootNode, Session, Params, operandOrder);
    if (FRootNode->NodeType == qetSelect) return ao; // the query block sorts its own result
    // The expression's trailing ORDER BY wins; an operand's applies only when there is none
    // (the last operand that has one: an INTERSECT chain's trailing ORDER BY is read by its
    // last query block).
    if (HasOrderBy(*this))
        ao->SetOrderBy(OrderBySpecs, OrderByIndex);
    else if (operandOrder != nullptr)
        ao->SetOrderBy(operandOrder->OrderBySpecs, operandOrder->OrderByIndex);
    return ao;
}

} // namespace qvl
