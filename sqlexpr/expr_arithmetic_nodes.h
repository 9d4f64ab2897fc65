// The numeric operators and functions: + - * /, unary minus, the bitwise operators and shifts,
// the numeric functions, HEX, and the running aggregates CUMSUM and CUMPROD. The node evaluates
// its operands and leaves promotion, range checks and rounding to the value cell.
#pragma once

#include <memory>

#include "sqlexpr/expr_node.h"

namespace qvl {

class TQVLExprNodeArithmetic : public TQVLExprNode {
public:
    // One child, or none when Node is nil; the parser appends further children.
    TQVLExprNodeArithmetic(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    // A new node without running value; a copy starts again from its first row.
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeArithmetic"; }

    // The latest non-NULL operand of CUMSUM or CUMPROD; nil before the first evaluation.
    std::unique_ptr<TQVLVariant> FPriorValue;

private:
    void RunningAggregate();
    // A copy of child Index's value, for the operations that convert their argument in place:
    // the child's own cell stays as it is.
    TQVLVariant& ArgumentCopy(int32_t Index);

    TQVLVariant FArgument;
    TQVLVariant FStep; // the next running value, kept only when the step succeeds
};

} // namespace qvl
