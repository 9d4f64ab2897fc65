/*
 * Evaluates a sub-query used inside an expression: a scalar value, IN, EXISTS, ANY or ALL.
 * MakeSubQueryNode parses the query and wraps it in a node, and the first use that needs its type
 * or its tree prepares it through PrepareIfNeeded, which also learns whether it is correlated. A
 * correlated sub-query must be bound to its enclosing query and runs again for every value asked
 * of it. Any other runs once per epoch of its thread and keeps its result, which is tested again
 * when the node has an operand. References to a query further out than the enclosing one are read
 * through constants that the node owns.
 */
#include "sql/statements/subquery_node.h"

#include <algorithm>
#include <atomic>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "sql/operators/relational_operator.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/query_expression.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"
#include "storage/session/base_session.h"

namespace qvl {

namespace {

// One counter serves every thread, so no two advances draw the same number, while each thread
// compares with its own current epoch. Zero means that the thread has not advanced yet.
std::atomic<uint64_t> EpochSource{0};
thread_local uint64_t CurrentEpoch = 0;

// Names the form in error 50792. EXISTS falls under the default but does not reach that error, as
// it needs no column.
const char* FormName(TQVLDataOperator Op) {
    switch (Op) {
    case doSubQueryIN:
        return "IN";
    case doSubQueryANY:
        return "ANY";
    case doSubQueryALL:
        return "ALL";
    default:
        return "scalar";
    }
}

// Whether a comparison result satisfies the operator of ANY and ALL (the source on the left).
bool Satisfies(TQVLDataOperator Op, TQVLCompareResult R) {
    // The caller must sort out NULL results first: doNE would take cmprLeftNull for "not equal"
    // and answer True. An operator outside these six is satisfied by no row.
    switch (Op) {
    case doEQ:
        return R == cmprEqual;
    case doNE:
        return R != cmprEqual;
    case doGT:
        return R == cmprGreater;
    case doLT:
        return R == cmprLower;
    case doGE:
        return R == cmprEqual || R == cmprGreater;
    case doLE:
        return R == cmprEqual || R == cmprLower;
    default:
        return false;
    }
}

// True when either side of the comparison was NULL, so that it decided nothing.
bool IsNullResult(TQVLCompareResult R) {
    return R == cmprLeftNull || R == cmprRightNull || R == cmprBothNull;
}

// Shows one constant as the single field of a row: a sub-query's reference to a query further
// out reads the value its enclosing query copied there.
class TLiftedOuterValue : public TQVLExprRowSource {
public:
    // The constant is borrowed: FLiftedConsts of the node owns it, and it must outlive this
    // source.
    explicit TLiftedOuterValue(TQVLExprNode* Const) : FConst(Const) {}
    int32_t FieldExists(const WideString&, const WideString&, bool, std::vector<int32_t>& FieldNumbers,
                        bool) override {
        // Answers one match at field 0 whatever name is asked, so a lifted reference binds here
        // although the constant has no field name.
        FieldNumbers.assign(1, 0);
        return 1;
    }
    void GetFieldValue(TQVLVariant& Value, int32_t, bool bCopy, bool) override {
        // The constant is read at each call, so a value copied into it for the next outer row is
        // seen without binding again.
        Value.Assign(FConst->GetDataValue(), bCopy);
    }
    TQVLAdvancedFieldType GetFieldType(int32_t) override { return aftUnknown; }
    int32_t GetFieldSize(int32_t) override { return 0; }
    int32_t GetFieldPrecision(int32_t) override { return 0; }

private:
    TQVLExprNode* FConst;
};

} // namespace

// Makes results kept from an earlier epoch on this thread stale: a node that ran in epoch 4 runs
// again on its next read once the epoch is 7. Numbers may skip, as other threads draw from the
// same counter, so nodes test for a difference and not for the next number.
void AdvanceSubQueryRunEpoch() noexcept { CurrentEpoch = ++EpochSource; }
uint64_t SubQueryRunEpoch() noexcept { return CurrentEpoch; }

// ---- Node --------------------------------------------------------------------------------------

TQVLExprNodeSubQuery::TQVLExprNodeSubQuery(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                           std::unique_ptr<TQVLSQLUnion> aQuery, bool bNot,
                                           std::unique_ptr<TQVLExprNode> SourceNode,
                                           TQVLDataOperator aComparisonOperator,
                                           bool CaseInsensitive, bool PartialKey)
    : TQVLExprNode(aParentExpr, Op, CaseInsensitive, PartialKey) {
    FQuery = std::move(aQuery);
    FNot = bNot;
    FComparisonOperator = aComparisonOperator;
    // The scalar form and EXISTS stand alone; IN, ANY and ALL compare something with the rows and
    // cannot work without an operand.
    if (!SourceNode && Op != doSubQuery && Op != doSubQueryEXISTS)
        throw EQVLException(10850, msg::SQLSubQueryNoArgument);
    if (SourceNode) {
        // The pointer and the height are taken before the move: AddChild becomes the owner, and
        // FSourceNode is a plain pointer to that child.
        FSourceNode = SourceNode.get();
        FTreeHeight = SourceNode->FTreeHeight + 1;
        AddChild(std::move(SourceNode));
    }
}

// Makes a node without a query, to be filled by Assign. Until then PrepareIfNeeded raises 12422.
TQVLExprNodeSubQuery::TQVLExprNodeSubQuery(TQVLExpression* aParentExpr, bool CaseInsensitive,
                                           bool PartialKey)
    : TQVLExprNode(aParentExpr, CaseInsensitive, PartialKey) {}

TQVLExprNodeSubQuery::~TQVLExprNodeSubQuery() {
    // The query's tree holds outer references bound to operators of the enclosing query;
    // it goes before the children.
    FQuery.reset();
    // Each source points to its constant, so the sources go first. The query went before both,
    // because its lifted field nodes are bound to these sources.
    FLiftedSources.clear();
    FLiftedConsts.clear();
}

// Null without a query, and also while the query has no tree, before preparation or after
// ReleaseSubQueries.
TQVLAO* TQVLExprNodeSubQuery::Root() const {
    return FQuery != nullptr ? FQuery->RootAO.get() : nullptr;
}

bool TQVLExprNodeSubQuery::ParkSources() {
    // The node's inherited part comes first and a refusal there leaves the tree untouched. A query
    // without a tree has nothing to park and counts as success.
    if (!TQVLExprNode::ParkSources()) return false;
    TQVLAO* root = Root();
    return root == nullptr || root->ParkTree();
}

bool TQVLExprNodeSubQuery::ResumeSources() {
    // Mirrors ParkSources: the same order, and a missing tree is again no failure.
    if (!TQVLExprNode::ResumeSources()) return false;
    TQVLAO* root = Root();
    return root == nullptr || root->ResumeTree();
}

void TQVLExprNodeSubQuery::ReleaseSubQueries() noexcept {
    TQVLExprNode::ReleaseSubQueries();
    // A correlated tree is bound to the operators of its enclosing query: it stays.
    if (FQuery == nullptr || FQuery->RootAO == nullptr || FCorrelated) return;
    // Dropping the tree takes the type and the column numbers with it, so Unprepare must follow:
    // the next use then sees aftUnknown and builds the tree again. The zero run count forces a run
    // of the new tree.
    FQuery->RootAO.reset();
    Unprepare();
    FRunCount = 0;
}

void TQVLExprNodeSubQuery::Unprepare() noexcept {
    // Both column numbers were looked up in the old tree, and -1 has them looked up again in the
    // next one.
    FResultDatasetFieldNo = -1;
    FResultFieldNo = -1;
    FCorrelated = false;
    // An unknown type is the mark of an unprepared node, tested by PrepareIfNeeded and
    // ExtractAllParameterNodes.
    FDataType = aftUnknown;
    FBaseType = bftUnknown;
    FDataSize = 0;
    FRunEpoch = 0;
}

void TQVLExprNodeSubQuery::PrepareIfNeeded() {
    // The methods that need the tree or the type come through here, so only the first call after
    // creation, Assign or a release does the work.
    if (FDataType != aftUnknown) return;
    if (FQuery == nullptr) throw EQVLException(12422, msg::SQLSubQueryNilPointer);
    // A sub-query inside a sub-query is one more level of the statement.
    TQVLSQLNestingGuard level;
    const bool correlated = FQuery->PrepareSubQuery(Operator == doSubQueryIN);
    TQVLAO* root = Root();
    if (root == nullptr) throw EQVLException(12422, msg::SQLSubQueryNilPointer);
    // The test forms report a Boolean of size 0. Only the scalar form takes its type and size from
    // the first result column, as its value is that column's.
    TQVLAdvancedFieldType type = aftBoolean;
    int32_t size = 0;
    // EXISTS asks only whether there is a row, so a result without a visible column is no error
    // for it.
    if (Operator != doSubQueryEXISTS) {
        const int32_t first = root->GetFirstResultFieldNo();
        if (first < 0) throw EQVLException(50792, msg::SQLSubQueryNoColumn, {FormName(Operator)});
        if (Operator == doSubQuery) {
            FResultFieldNo = first;
            type = root->GetFieldType(first);
            size = root->GetFieldSize(first);
        }
    }
    // The type is stored after the checks above. If one of them raises, the node still counts as
    // unprepared and the next use tries again.
    FCorrelated = correlated;
    FDataType = type;
    FDataSize = size;
    FBaseType = AdvancedFieldTypeToBaseFieldType(type);
    SetNullOfType(Value, FBaseType);
    FRunCount = 0;
    FRunEpoch = 0;
}

void TQVLExprNodeSubQuery::Run() {
    FQuery->ExecuteSubQuery();
    // Counted and stamped after the execution: a run that raises leaves both as they were, so its
    // failure is not taken for a result of this epoch.
    ++FRunCount;
    FRunEpoch = SubQueryRunEpoch();
    // A copied result stands after its last row; a live one on its first.
    TQVLDataSet* ds = FQuery->GetResultDataset();
    if (ds != nullptr && !ds->Bof()) Root()->First();
    // The tree stands on its first row here, so being at the end means there are no rows.
    // ComputeIn uses the flag, since its own searches move the position afterwards.
    FResultEmpty = Root()->GetEof();
}

bool TQVLExprNodeSubQuery::GetCorrelated() {
    // Whether the query is correlated is found out by preparing it; before that the flag is just
    // its initial value.
    PrepareIfNeeded();
    return FCorrelated;
}

TQVLAdvancedFieldType TQVLExprNodeSubQuery::GetDataType() {
    PrepareIfNeeded();
    return FDataType;
}

int32_t TQVLExprNodeSubQuery::GetDataSize() {
    PrepareIfNeeded();
    return FDataSize;
}

bool TQVLExprNodeSubQuery::ReadAsBoolean(const TQVLVariant& V) const {
    // NULL counts as False in a condition. Of the other values 0 is False and 2.5 is True, and one
    // whose comparison with zero raises is True as well.
    if (V.GetIsNull()) return false;
    if (V.GetDataType() == bftLogical) return V.GetAsBoolean();
    // Any other value reads as True when it is not zero (text as its number).
    TQVLVariant zero;
    zero.SetAsInteger(0);
    try {
        return V.Compare(zero) != cmprEqual;
    } catch (const EQVLException&) {
        return true;
    }
}

void TQVLExprNodeSubQuery::ComputeIn() {
    TQVLDataSet* ds = FQuery->GetResultDataset();
    if (FResultDatasetFieldNo < 0) {
        // Looked up once per preparation and kept for later rows. This numbers a column of the
        // result dataset, unlike FResultFieldNo, which numbers a field of the operator.
        FResultDatasetFieldNo = Root()->GetFirstResultDatasetFieldNo();
        if (FResultDatasetFieldNo < 0)
            throw EQVLException(50792, msg::SQLSubQueryNoColumn, {FormName(Operator)});
    }
    const TQVLVariant* source = FSourceNode->GetDataValue();
    // NULL is in no list; the test is two-valued, so NOT IN is then True.
    if (source == nullptr || source->GetIsNull() || ds == nullptr || !ds->Active() ||
        FResultEmpty) {
        // The answer for "not found": False for IN, True for NOT IN.
        FResult = FNot;
        return;
    }
    bool found = false;
    // A key search replaces the scan when the result is a table with an active index whose first
    // column is the tested one.
    auto* table = dynamic_cast<TQVLTable*>(ds);
    bool keyed = false;
    if (table != nullptr &&
        (!table->GetIndexName().empty() || !table->GetIndexFieldNames().empty())) {
        try {
            // A BLOB kind is ordered by a prefix of its value, never searched by key: its rows
            // are compared one by one, as = ANY compares them.
            const TField* f = table->GetIndexField(0);
            // FieldNo counts from 1 and the result column from 0, so field 3 matches column 2.
            keyed = f != nullptr && f->FieldNo() - 1 == FResultDatasetFieldNo &&
                    dynamic_cast<const TBlobField*>(f) == nullptr;
        } catch (const std::exception&) {
            // An index whose first field cannot be read costs only speed: the rows are scanned
            // instead.
            keyed = false;
        }
    }
    if (keyed) {
        table->SetKey();
        TQVLVariant key;
        // The key gets a copy, so the operand's own value is still unconverted when it is compared
        // with the row found.
        key.Assign(source, true);
        try {
            table->SetFieldValue(key, FResultDatasetFieldNo, false);
        } catch (const EQVLException&) {
            // A value the key column cannot hold matches no row.
            table->Cancel();
            FResult = FNot;
            return;
        }
        // The index may have more columns than the one tested: the search compares the first.
        table->SetKeyFieldCount(1);
        if (table->GotoKey()) {
            // The key was converted to the column's type: a value the column cannot hold
            // exactly (1.5 against an integer, a text longer than the column) found its
            // neighbour, which does not count. Equal keys sort together, so the first one
            // decides.
            table->GetFieldValue(FWork, FResultDatasetFieldNo, false, true);
            found = source->Compare(FWork, true, false, false) == cmprEqual;
        }
    } else {
        // Stops at the first match. A NULL in the column compares as a NULL result, not as equal,
        // and so matches nothing.
        for (ds->First(); !ds->Eof() && !found; ds->Next()) {
            ds->GetFieldValue(FWork, FResultDatasetFieldNo, false, true);
            found = source->Compare(FWork, true, false, false) == cmprEqual;
        }
    }
    // IN applies FNot itself, while for EXISTS, ANY and ALL ComputeSubQueryResult does it. Doing
    // it in both places would cancel the NOT.
    FResult = FNot ? !found : found;
}

void TQVLExprNodeSubQuery::ComputeQuantified(bool& NullSeen) {
    NullSeen = false;
    const bool any = Operator == doSubQueryANY;
    // The answers for no rows: ANY is False because nothing satisfied it, ALL is True because
    // nothing broke it. A result that is not active keeps them too.
    FResult = !any;
    TQVLDataSet* ds = FQuery->GetResultDataset();
    if (FResultDatasetFieldNo < 0) {
        FResultDatasetFieldNo = Root()->GetFirstResultDatasetFieldNo();
        if (FResultDatasetFieldNo < 0)
            throw EQVLException(50792, msg::SQLSubQueryNoColumn, {FormName(Operator)});
    }
    if (ds == nullptr || !ds->Active()) return;
    // The operand is read once, before the scan, and the copy is compared with each row.
    TQVLVariant source;
    if (const TQVLVariant* v = FSourceNode->GetDataValue()) source.Assign(v, true);
    for (ds->First(); !ds->Eof(); ds->Next()) {
        ds->GetFieldValue(FWork, FResultDatasetFieldNo, false, true);
        const TQVLCompareResult r = source.Compare(FWork, true, FCaseInsensitive, FPartialKey);
        // Must come before Satisfies, which cannot tell NULL from unequal. The row decides nothing
        // but is reported to the caller.
        if (IsNullResult(r)) {
            NullSeen = true;
            continue;
        }
        const bool ok = Satisfies(FComparisonOperator, r);
        // ANY ends at the first row that satisfies, ALL at the first that does not. 5 > ANY (7,
        // NULL, 3) passes 7 and NULL and is True at 3; 5 > ALL (3, NULL) runs to the end and stays
        // True with NullSeen set.
        if (any && ok) {
            FResult = true;
            break;
        }
        if (!any && !ok) {
            FResult = false;
            break;
        }
    }
}

// Turns the result of the last run into FResult, and into Value too unless AsBoolean. The scalar
// form sets only Value, whatever AsBoolean says, and its callers derive FResult through
// ReadAsBoolean. A run must have come first, since the scalar form and EXISTS read the tree's
// current position.
void TQVLExprNodeSubQuery::ComputeSubQueryResult(bool AsBoolean) {
    TQVLAO* root = Root();
    if (root == nullptr) throw EQVLException(12423, msg::SQLSubQueryNilPointer);
    switch (Operator) {
    case doSubQuery:
        if (root->GetEof()) {
            // No row gives a NULL that still has the column's base type.
            SetNullOfType(Value, FBaseType);
        } else {
            // Takes the row the tree stands on, the first after Run. Further rows are not looked
            // at.
            root->GetFieldValue(Value, FResultFieldNo, true, true);
        }
        return;
    case doSubQueryIN:
        ComputeIn();
        if (!AsBoolean) Value.SetAsBoolean(FResult);
        return;
    case doSubQueryEXISTS:
        FResult = !root->GetEof();
        if (FNot) FResult = !FResult;
        if (!AsBoolean) Value.SetAsBoolean(FResult);
        return;
    case doSubQueryANY:
    case doSubQueryALL: {
        bool nullSeen = false;
        ComputeQuantified(nullSeen);
        if (FNot) FResult = !FResult;
        if (AsBoolean) return;
        const bool nullAt = Operator == doSubQueryANY ? !FResult : FResult;
        if (nullSeen && nullAt)
            SetNullOfType(Value, bftLogical);
        else
            Value.SetAsBoolean(FResult);
        return;
    }
    default:
        throw EQVLException(12423, msg::SQLSubQueryNilPointer);
    }
}

TQVLVariant* TQVLExprNodeSubQuery::GetDataValue() {
    PrepareIfNeeded();
    // The outer row may differ at each call, so nothing is kept. Without a binding the outer
    // references have no row to read, hence 12426.
    if (FCorrelated) {
        if (Root() == nullptr) throw EQVLException(12423, msg::SQLSubQueryNilPointer);
        if (!FBound) throw EQVLException(12426, msg::SQLSubQueryNilPointer);
        Run();
        ComputeSubQueryResult(false);
        return &Value;
    }
    // Stale when the tree has not run yet or last ran in another epoch of this thread.
    const bool fresh = FRunCount == 0 || FRunEpoch != SubQueryRunEpoch();
    if (fresh) Run();
    // Without an operand the answer depends on the rows alone and is computed once per run.
    // FResult is set along with Value, because GetBooleanValue may be the next to ask in this
    // epoch and would not compute it again.
    if (FSourceNode == nullptr) {
        if (fresh) {
            ComputeSubQueryResult(false);
            FResult = ReadAsBoolean(Value);
        }
    } else {
        // The operand may have changed since the last call, so the kept rows are tested again
        // without running the query.
        ComputeSubQueryResult(false);
    }
    return &Value;
}

bool TQVLExprNodeSubQuery::GetBooleanValue() {
    PrepareIfNeeded();
    if (FCorrelated) {
        if (Root() == nullptr) throw EQVLException(12423, msg::SQLSubQueryNilPointer);
        if (!FBound) throw EQVLException(12426, msg::SQLSubQueryNilPointer);
        Run();
        // The scalar form leaves FResult alone, so its value is computed first and then read as a
        // condition.
        if (Operator == doSubQuery) {
            ComputeSubQueryResult(false);
            FResult = ReadAsBoolean(Value);
        } else {
            ComputeSubQueryResult(true);
        }
        return FResult;
    }
    const bool fresh = FRunCount == 0 || FRunEpoch != SubQueryRunEpoch();
    if (fresh) Run();
    if (FSourceNode != nullptr) {
        ComputeSubQueryResult(true);
    } else if (fresh) {
        // Fills Value as well, though only the Boolean is wanted: a GetDataValue later in this
        // epoch returns it without computing.
        ComputeSubQueryResult(false);
        FResult = ReadAsBoolean(Value);
    }
    return FResult;
}

void TQVLExprNodeSubQuery::AssignAO(TQVLExprRowSource* AO) {
    LAO = AO;
    if (FSourceNode != nullptr) FSourceNode->AssignAO(AO);
    PrepareIfNeeded();
    // Outer references can be bound only to an operator of the enclosing query; another row
    // source, or none, raises 12426. The lifted nodes are passed along because they read their
    // constants and not this operator.
    if (FCorrelated) {
        auto* ao = dynamic_cast<TQVLAO*>(AO);
        if (ao == nullptr) throw EQVLException(12426, msg::SQLSubQueryNilPointer);
        ao->AssignExternalFieldNodes(Root(), &FLiftedNodes);
    }
    FBound = AO != nullptr;
}

void TQVLExprNodeSubQuery::AssignCursor(TQVLCursor* Cursor) {
    PrepareIfNeeded();
    if (FCorrelated) {
        Root()->SetExternalFieldNodesCursor(Cursor);
        // A cursor can add a binding, but a null one does not undo what AssignAO made.
        FBound = FBound || Cursor != nullptr;
    }
    if (FSourceNode != nullptr) {
        try {
            FSourceNode->AssignCursor(Cursor);
        } catch (const EQVLException&) {
            // The operand may read the operator rather than this cursor.
        }
    }
}

void TQVLExprNodeSubQuery::AssignCursorBuffer(uint8_t* Buffer) {
    PrepareIfNeeded();
    // Points the outer references at the row in Buffer, so the next value asked of the node is
    // computed for that row.
    if (FCorrelated) Root()->SetExternalFieldNodesCursorBuffer(Buffer);
    if (FSourceNode != nullptr) FSourceNode->AssignCursorBuffer(Buffer);
}

bool TQVLExprNodeSubQuery::CanBeAssigned(TQVLExprRowSource* AO) {
    // The operand and every outer reference must find their fields in AO. A sub-query that is not
    // correlated sets no condition of its own and also accepts a null AO.
    if (FSourceNode != nullptr && !FSourceNode->CanBeAssigned(AO)) return false;
    PrepareIfNeeded();
    if (!FCorrelated) return true;
    if (AO == nullptr) return false;
    for (const std::unique_ptr<TQVLExprNode>& n : Root()->ExternalFieldNodes())
        if (!n->CanBeAssigned(AO)) return false;
    return true;
}

// False even when the sub-query is not correlated, so a condition holding one is not taken as
// decided by the fields of a single source.
bool TQVLExprNodeSubQuery::AllFieldsInSourceDataset(TQVLExprRowSource*) { return false; }

void TQVLExprNodeSubQuery::ExtractAllParameterNodes(TQVLExprNodeList& NodeList) {
    TQVLExprNode::ExtractAllParameterNodes(NodeList);
    if (FDataType == aftUnknown || Root() == nullptr) {
        // Not prepared (the parsed form a statement builds its trees from): the parameters of
        // the sub-query's parsed form, so that a tree built anew inside a re-run sees the
        // values of that run.
        if (FQuery != nullptr) {
            std::vector<TQVLExprNodeConst*> parsed;
            FQuery->CollectParsedParamNodes(parsed);
            NodeList.insert(NodeList.end(), parsed.begin(), parsed.end());
        }
        return;
    }
    // Once prepared, the query evaluates the expressions of its built tree, so the parameter nodes
    // are collected from there and new values reach what will run.
    std::vector<TQVLExpression*> expressions;
    Root()->GetTreeExpressions(expressions, false);
    for (TQVLExpression* e : expressions) e->ExtractAllParameterNodes(NodeList);
}

bool TQVLExprNodeSubQuery::ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                                        TQVLExprNodeList& ConstNodeList,
                                                        TQVLExprRowSource* AO) {
    bool any = TQVLExprNode::ExtractAllExternalFieldNodes(FieldNodeList, ConstNodeList, AO);
    PrepareIfNeeded();
    if (!FCorrelated || AO == nullptr) return any;
    // Handles a sub-query nested two levels or more. If C inside B names a field of A, B's
    // operator AO cannot supply it. A new field node with the same names goes to the caller to be
    // bound further out, and C's own reference reads a constant that receives its value.
    for (const std::unique_ptr<TQVLExprNode>& n : Root()->ExternalFieldNodes()) {
        auto* field = dynamic_cast<TQVLExprNodeField*>(n.get());
        // References that AO supplies itself stay direct, and those lifted by an earlier call are
        // skipped, so asking twice does not add a second pair.
        if (field == nullptr || n->CanBeAssigned(AO) ||
            std::find(FLiftedNodes.begin(), FLiftedNodes.end(), n.get()) != FLiftedNodes.end())
            continue;
        auto outer = std::make_unique<TQVLExprNodeField>(LParentExpr, nullptr, field->FFieldName,
                                                         field->FTableName);
        auto constant = std::make_unique<TQVLExprNodeConst>(LParentExpr, true, false);
        auto source = std::make_unique<TLiftedOuterValue>(constant.get());
        field->AssignAO(source.get());
        // Keeps a later assignment from moving the reference off its constant.
        field->SetDoNotReassign(true);
        // The lists grow together, so equal positions pair a field with its constant. The field
        // node is released to whoever takes the list, while the constant stays owned by this node.
        FieldNodeList.push_back(outer.release());
        ConstNodeList.push_back(constant.get());
        FLiftedNodes.push_back(field);
        FLiftedConsts.push_back(std::move(constant));
        FLiftedSources.push_back(std::move(source));
        any = true;
    }
    return any;
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeSubQuery::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // The flags are placeholders, as Assign overwrites both.
    return std::make_unique<TQVLExprNodeSubQuery>(aParentExpr, true, false);
}

void TQVLExprNodeSubQuery::Assign(const TQVLExprNode* Source) {
    CheckAssignSource(Source);
    // Going on would free the query that is about to be copied.
    if (Source == this) return;
    const auto* s = static_cast<const TQVLExprNodeSubQuery*>(Source);
    // The copy starts unprepared and unbound: it builds its own tree on first use, and when
    // correlated it needs a new AssignAO before it can give a value.
    Unprepare();
    LAO = nullptr;
    FBound = false;
    FQuery.reset();
    FLiftedNodes.clear();
    FLiftedSources.clear();
    FLiftedConsts.clear();
    if (s->FQuery != nullptr) {
        // The copy reads the database of the expression it belongs to when that has a session,
        // else the source's.
        TQVLBaseSession* session = LParentExpr != nullptr && LParentExpr->LSession != nullptr
                                       ? LParentExpr->LSession
                                       : s->FQuery->DatabaseParams().Session;
        // Chosen by the same test as the session, so that both come from the same side.
        TQVLSQLParams* params = LParentExpr != nullptr && LParentExpr->LSession != nullptr
                                    ? LParentExpr->LParams
                                    : s->FQuery->Params();
        std::unique_ptr<TQVLSQLCommand> copy = s->FQuery->MakeCopy(session, params);
        FQuery.reset(static_cast<TQVLSQLUnion*>(copy.release()));
        FQuery->FSubQuery = true;
        // A result its statement asked to copy stays copied in every copy of the node.
        FQuery->FRequestLive = s->FQuery->FRequestLive;
    }
    FNot = s->FNot;
    Operator = s->Operator;
    FComparisonOperator = s->FComparisonOperator;
    FCaseInsensitive = s->FCaseInsensitive;
    FPartialKey = s->FPartialKey;
    Clear();
    // Clear removes the children, and the old operand was one of them, so the pointer must not
    // outlive it.
    FSourceNode = nullptr;
    if (s->FSourceNode != nullptr) {
        std::unique_ptr<TQVLExprNode> copy = s->FSourceNode->MakeCopy(LParentExpr);
        FSourceNode = copy.get();
        FTreeHeight = copy->FTreeHeight + 1;
        AddChild(std::move(copy));
    }
}

void TQVLExprNodeSubQuery::UpdateExpressionParams() {
    // The query takes over its expression's stored function, parameters and session before its own
    // update, which passes them further down.
    if (FQuery != nullptr && LParentExpr != nullptr) {
        FQuery->LStoredFunction = LParentExpr->LStoredFunction;
        FQuery->LParams = LParentExpr->LParams;
        if (LParentExpr->LSession != nullptr)
            LParentExpr->LSession->SetDatabaseParams(FQuery->FDatabaseParams);
        else
            FQuery->FDatabaseParams.Session = nullptr;
        FQuery->UpdateExpressionParams();
    }
    TQVLExprNode::UpdateExpressionParams();
}

// ---- Making the node --------------------------------------------------------------------------------

std::unique_ptr<TQVLExprNode> MakeSubQueryNode(TQVLExpression& Expression,
                                               TQVLDataOperator SubQueryOp,
                                               TQVLDataOperator CompareOp,
                                               std::unique_ptr<TQVLExprNode> Source, bool NotFlag) {
    // Checked before anything is parsed; the constructor would refuse the same case only after the
    // whole sub-query had been read.
    if (!Source && SubQueryOp != doSubQuery && SubQueryOp != doSubQueryEXISTS)
        throw EQVLException(10850, msg::SQLSubQueryNoArgument);
    TQVLSQLDatabaseParams params;
    // The statement's settings are the base. The expression's session, database and session name
    // replace them where it has any, and its in-memory flag replaces theirs in every case.
    if (Expression.LSQLCommand != nullptr) params = Expression.LSQLCommand->DatabaseParams();
    params.Session = Expression.LSession != nullptr ? Expression.LSession : params.Session;
    if (!Expression.FDatabaseName.empty()) params.DatabaseName = WideToUtf8(Expression.FDatabaseName);
    if (!Expression.FSessionName.empty()) params.SessionName = WideToUtf8(Expression.FSessionName);
    params.InMemory = Expression.FInMemory;
    params.ParamsSet = true;
    params.RequestLive = true;
    params.CaseInsensitive = false;
    // Shares the expression's lexer, so the sub-query is read in place from the statement's
    // tokens.
    auto query = std::make_unique<TQVLSQLUnion>(Expression.LLex, params, Expression.LStoredFunction,
                                                true);
    query->LParams = Expression.LParams;
    // A sub-query inside an expression is parsed inside its statement's parse: one sub-query
    // level while it is read.
    TQVLSQLSubQueryLevel level;
    std::unique_ptr<TQVLSQLCommand> built = TQVLSQLCommand::Build(std::move(query));
    // Build hands back the base type; the cast relies on its being the union that was passed in.
    std::unique_ptr<TQVLSQLUnion> parsed(static_cast<TQVLSQLUnion*>(built.release()));
    // Case-insensitive and without partial keys: ANY and ALL compare with these flags, while IN
    // passes False for both.
    return std::make_unique<TQVLExprNodeSubQuery>(&Expression, SubQueryOp, std::move(parsed),
                                                  NotFlag, std::move(Source), CompareOp, true,
                                                  false);
}

} // namespace qvl
