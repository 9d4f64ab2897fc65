#include "sqlexpr/relational_operator.h"

#include "sqlexpr/expression.h"

namespace qvl {

TQVLAO::TQVLAO() = default;
TQVLAO::~TQVLAO() = default;

void TQVLAO::SetFilter(std::unique_ptr<TQVLExpression> Expression) {
    FFilterExpr = std::move(Expression);
}

std::unique_ptr<TQVLExpression> TQVLAO::TakeFilter() {
    return std::move(FFilterExpr);
}

} // namespace qvl
