// The aggregate node (SUM, AVG, MIN, MAX, COUNT, COUNT(*), GROUP_CONCAT, STDDEV, optionally over
// DISTINCT values) and the system node (LAST_AUTOINC).
//
// An aggregate keeps running state for one group at a time: Init starts a group, Accumulate adds
// a row, GetDataValue reads the result. DISTINCT, GROUP_CONCAT and STDDEV keep the group's values
// in a value table (expr_table_services.h); the node makes one table and empties it for each
// next group. GROUP_CONCAT joins its values once, when the result is read. Before the first Init
// (a filter, which never groups) the node has no value and raises 50401.
//
// A caller that accumulates many groups at once (hash grouping) keeps one TQVLAggregateState
// per group and node and points the node at the group's state before feeding or reading it;
// only aggregates without a value table can do so.
//
// The system node reads the last auto-increment value of a column through a table reader it
// opens when it is made (30337 at parse for an unknown column) and keeps open for its life.
#pragma once

#include <memory>

#include "sqlexpr/expr_node.h"
#include "sqlexpr/expr_table_services.h"

namespace qvl {

// The running state of one group of an aggregate without a value table.
struct TQVLAggregateState {
    bool Started = false;
    int32_t Count = 0;
    TQVLVariant Value; // SUM, MIN, MAX: the running value
    TQVLVariant AvgSum;
};

class TQVLExprNodeAggregated : public TQVLExprNode {
public:
    // Node the value (none for COUNT(*)), Separator GROUP_CONCAT's separator (may be none).
    TQVLExprNodeAggregated(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node,
                           TQVLExprNode* Separator, bool Distinct, bool Descending);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    bool IsAggregated() override { return true; }
    bool IsCountAll() override { return Operator == doCOUNTALL; }
    void Init() override;
    // 30132 / 30133 for a non-numeric SUM / AVG value, 30134 for another operator, 50603 when
    // a count passes 32 bits.
    void Accumulate(int32_t Increment) override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeAggregated"; }

    // Whether the node keeps its group's values in a value table (DISTINCT, GROUP_CONCAT,
    // STDDEV); such a node cannot work on an outside state.
    bool UsesValueTable() const noexcept {
        return FDistinct || Operator == doGROUP_CONCAT || Operator == doSTDDEV;
    }
    // Init, Accumulate and the value work on State from now on (nullptr: the node's own).
    // False, and nothing changes, for a node that uses a value table.
    bool SetAggregateState(TQVLAggregateState* State) noexcept;

    // The group's value table, nil until a group needs one.
    TQVLExprValueTable* ValueTable() const noexcept { return FTempTable.get(); }

    int32_t count = 0;
    double xm = 0;
    bool FDistinct = false;
    bool FDescending = false;
    TQVLVariant AvgSum;
    std::string FGroupConcatSeparatorAnsi;
    std::u16string FGroupConcatSeparatorWide;

private:
    void AddCount(int32_t Increment);
    // True when Value is not yet in the value table (and adds it then).
    bool AddIfNew(TQVLVariant& V);
    void BuildGroupConcat();
    double StdDev();

    int32_t& Counter() noexcept { return FState != nullptr ? FState->Count : count; }
    TQVLVariant& Running() noexcept { return FState != nullptr ? FState->Value : Value; }
    TQVLVariant& Sum() noexcept { return FState != nullptr ? FState->AvgSum : AvgSum; }
    bool& Started() noexcept { return FState != nullptr ? FState->Started : FStarted; }

    std::unique_ptr<TQVLExprValueTable> FTempTable;
    TQVLAggregateState* FState = nullptr; // not owned
    // The child last asked whether it is a column, and the answer (asked once, not per row).
    TQVLExprNode* FKindChecked = nullptr;
    bool FChildIsField = false;
    bool FStarted = false;
    bool FConcatPending = false;
    bool FConcatWide = false;
    bool FConcatAny = false;
};

class TQVLExprNodeSystem : public TQVLExprNode {
public:
    // Opens the table through the installed table reader; without one the node is made
    // unopened and its evaluation raises 50602.
    TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                       const WideString& DatabaseName, const WideString& SessionName,
                       bool InMemory, const WideString& TableName, const WideString& FieldName);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override { return FFieldType; }
    int32_t GetDataSize() override { return 0; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeSystem"; }

    WideString FDatabaseName;
    WideString FSessionName;
    bool FInMemory = false;
    WideString FTableName;
    WideString FFieldName;
    TQVLAdvancedFieldType FFieldType = aftUnknown;

private:
    struct TEmpty {};
    TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op, TEmpty);
    void OpenTable();
    std::unique_ptr<TQVLExprTableReader> FTable;
};

} // namespace qvl
