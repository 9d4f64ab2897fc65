// The aggregate node (SUM, AVG, MIN, MAX, COUNT, COUNT(*), GROUP_CONCAT, STDDEV, optionally over
// DISTINCT values) and the system node (LAST_AUTOINC). The parser builds them with their
// settings; what they compute over a group of rows or a table comes with the grouping operator
// and the table components; until those are built, evaluating either node raises 50401 rather
// than giving a NULL that a filter would silently read as False.
#pragma once

#include <memory>

#include "sqlexpr/expr_node.h"

namespace qvl {

class TQVLExprNodeAggregated : public TQVLExprNode {
public:
    // Node the value (none for COUNT(*)), Separator GROUP_CONCAT's separator (may be none).
    TQVLExprNodeAggregated(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node,
                           TQVLExprNode* Separator, bool Distinct, bool Descending);

    TQVLVariant* GetDataValue() override;
    bool IsAggregated() override { return true; }
    bool IsCountAll() override { return Operator == doCOUNTALL; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeAggregated"; }

    bool FDistinct = false;
    bool FDescending = false;
};

class TQVLExprNodeSystem : public TQVLExprNode {
public:
    TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                       const WideString& DatabaseName, const WideString& SessionName,
                       bool InMemory, const WideString& TableName, const WideString& FieldName);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override { return aftLargeint; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeSystem"; }

    WideString FDatabaseName;
    WideString FSessionName;
    bool FInMemory = false;
    WideString FTableName;
    WideString FFieldName;
};

} // namespace qvl
