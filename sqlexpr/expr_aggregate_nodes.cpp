#include "sqlexpr/expr_aggregate_nodes.h"

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

TQVLExprNodeAggregated::TQVLExprNodeAggregated(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                               TQVLExprNode* Node, TQVLExprNode* Separator,
                                               bool Distinct, bool Descending)
    : TQVLExprNode(aParentExpr, Op, Node, Separator, false, false), FDistinct(Distinct),
      FDescending(Descending) {}

TQVLVariant* TQVLExprNodeAggregated::GetDataValue() {
    throw EQVLException(50401, msg::ExprNoValueHere, {GetOperatorName(Operator)});
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeAggregated::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeAggregated>(aParentExpr, Operator, nullptr, nullptr,
                                                    FDistinct, FDescending);
}

void TQVLExprNodeAggregated::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeAggregated*>(Source);
    FDistinct = s->FDistinct;
    FDescending = s->FDescending;
}

TQVLExprNodeSystem::TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                       const WideString& DatabaseName,
                                       const WideString& SessionName, bool InMemory,
                                       const WideString& TableName, const WideString& FieldName)
    : TQVLExprNode(aParentExpr, Op, false, false), FDatabaseName(DatabaseName),
      FSessionName(SessionName), FInMemory(InMemory), FTableName(TableName),
      FFieldName(FieldName) {
    Value.Clear(bftSignedInt64);
}

TQVLVariant* TQVLExprNodeSystem::GetDataValue() {
    throw EQVLException(50401, msg::ExprNoValueHere, {GetOperatorName(Operator)});
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeSystem::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeSystem>(aParentExpr, Operator, FDatabaseName,
                                                FSessionName, FInMemory, FTableName, FFieldName);
}

void TQVLExprNodeSystem::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeSystem*>(Source);
    FDatabaseName = s->FDatabaseName;
    FSessionName = s->FSessionName;
    FInMemory = s->FInMemory;
    FTableName = s->FTableName;
    FFieldName = s->FFieldName;
}

} // namespace qvl
