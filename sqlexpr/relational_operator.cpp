/*
 * Holds the row source code that creates, replaces or frees its owned filter, because the header
 * only forward-declares TQVLExpression.
 */
#include "sqlexpr/relational_operator.h"

#include "sqlexpr/expression.h"

namespace qvl {

TQVLExprRowSource::TQVLExprRowSource() = default;
TQVLExprRowSource::~TQVLExprRowSource() = default;

void TQVLExprRowSource::SetFilter(std::unique_ptr<TQVLExpression> Expression) {
    FFilterExpr = std::move(Expression);
}

std::unique_ptr<TQVLExpression> TQVLExprRowSource::TakeFilter() {
    return std::move(FFilterExpr);
}

} // namespace qvl
