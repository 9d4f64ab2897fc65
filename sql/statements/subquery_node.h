// The expression node of a sub-query inside a condition or a value: scalar (SELECT ...),
// x [NOT] IN (SELECT ...), [NOT] EXISTS (SELECT ...) and x op [NOT] ANY | SOME | ALL (SELECT ...).
// It owns the query and runs it through the statement's sub-query entry points: an uncorrelated
// query runs once, a correlated one (it reads columns of the enclosing query) again for every
// outer row the node is evaluated on.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/field_types.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/relational_operator.h"

namespace qvl {

class TQVLSQLUnion;
class TQVLAO;

class TQVLExprNodeSubQuery : public TQVLExprNode {
public:
    // 10850 when Operator is IN, ANY or ALL and SourceNode is none. The node owns aQuery and
    // takes SourceNode as its child.
    TQVLExprNodeSubQuery(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                         std::unique_ptr<TQVLSQLUnion> aQuery, bool bNot,
                         std::unique_ptr<TQVLExprNode> SourceNode,
                         TQVLDataOperator aComparisonOperator, bool CaseInsensitive,
                         bool PartialKey);
    // An empty node for copies.
    TQVLExprNodeSubQuery(TQVLExpression* aParentExpr, bool CaseInsensitive, bool PartialKey);
    ~TQVLExprNodeSubQuery() override;

    TQVLVariant* GetDataValue() override;
    // As a condition the node is never NULL.
    bool GetBooleanValue() override;
    void AssignAO(TQVLExprRowSource* AO) override;
    void AssignCursor(TQVLCursor* Cursor) override;
    void AssignCursorBuffer(uint8_t* Buffer) override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    // An operator can evaluate the node when it can evaluate the tested operand and holds every
    // column of the enclosing query the sub-query reads.
    bool CanBeAssigned(TQVLExprRowSource* AO) override;
    // Besides the tested operand's: the columns the sub-query reads from a query further out
    // than AO's. The enclosing query reads each for it (a field node handed over with a
    // constant), and the sub-query's reference reads that constant.
    bool ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                      TQVLExprNodeList& ConstNodeList,
                                      TQVLExprRowSource* AO) override;
    // A sub-query is never handed to a table's own filter: it runs under the operator.
    bool AllFieldsInSourceDataset(TQVLExprRowSource* AO) override;
    // Besides the tested operand's: the parameters of the sub-query's prepared tree, so that a
    // statement re-opened with new values hands them to the sub-query too.
    void ExtractAllParameterNodes(TQVLExprNodeList& NodeList) override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    void UpdateExpressionParams() override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeSubQuery"; }
    bool IsCorrelatedSubQuery() override { return GetCorrelated(); }
    // The sub-query's kept tree parks and resumes its sources with the enclosing statement's.
    bool ParkSources() override;
    bool ResumeSources() override;
    bool HoldsSubQuery() const override { return true; }
    void ReleaseSubQueries() noexcept override;

    // Reads the sub-query's current result; with AsBoolean False the outcome is also stored in
    // Value.
    virtual void ComputeSubQueryResult(bool AsBoolean);

    bool GetCorrelated();
    TQVLSQLUnion* Query() const noexcept { return FQuery.get(); }
    // How many times the sub-query has run since the node was prepared.
    int64_t RunCount() const noexcept { return FRunCount; }

    bool FResult = false;
    std::unique_ptr<TQVLSQLUnion> FQuery;
    bool FNot = false;
    TQVLExprNode* FSourceNode = nullptr; // a child, not owned separately
    TQVLAdvancedFieldType FDataType = aftUnknown;
    TQVLBaseFieldType FBaseType = bftUnknown;
    int32_t FDataSize = 0;
    bool FCorrelated = false;
    TQVLExprRowSource* LAO = nullptr; // not owned
    int32_t FResultFieldNo = -1;
    int32_t FResultDatasetFieldNo = -1;
    TQVLDataOperator FComparisonOperator = doEQ;

private:
    void PrepareIfNeeded();
    void Unprepare() noexcept;
    void Run();
    TQVLAO* Root() const;
    void ComputeIn();
    void ComputeQuantified(bool& NullSeen);
    bool ReadAsBoolean(const TQVLVariant& V) const;

    bool FBound = false;       // assigned to an operator or a cursor
    int64_t FRunCount = 0;
    bool FResultEmpty = true;  // the last run gave no row
    uint64_t FRunEpoch = 0;    // the statement run the uncorrelated result belongs to
    TQVLVariant FWork;         // a record's value while IN, ANY and ALL read the result
    // References to a query further out, read through the enclosing query: the references (in
    // the sub-query's tree), the constants the enclosing query fills and the row sources that
    // show each constant to its reference.
    std::vector<TQVLExprNode*> FLiftedNodes;
    std::vector<std::unique_ptr<TQVLExprNode>> FLiftedConsts;
    std::vector<std::unique_ptr<TQVLExprRowSource>> FLiftedSources;
};

// The node the SQL layer's node maker makes for a sub-query: a TQVLSQLUnion parsed on the
// expression's lexer (which is left on the first token after the query) inside a
// TQVLExprNodeSubQuery. 10850 when IN, ANY or ALL come without their left operand.
std::unique_ptr<TQVLExprNode> MakeSubQueryNode(TQVLExpression& Expression,
                                               TQVLDataOperator SubQueryOp,
                                               TQVLDataOperator CompareOp,
                                               std::unique_ptr<TQVLExprNode> Source, bool NotFlag);

// Every root statement run moves this on, so that an uncorrelated sub-query prepared in an
// earlier run of a prepared statement runs again instead of answering from stale rows.
void AdvanceSubQueryRunEpoch() noexcept;
uint64_t SubQueryRunEpoch() noexcept;

} // namespace qvl
