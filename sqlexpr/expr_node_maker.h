// What the expression parser asks of the SQL processor: nodes it cannot make itself. A
// sub-query is parsed by the SQL processor's query parser; variables (session variables, the
// parameters and locals of a stored function, and parameter i of the expression's parameter
// list) and stored-function calls are the SQL processor's nodes. The SQL processor installs a
// maker at start-up; without one these constructs raise a clear error.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlexpr/data_operator.h"
#include "platform/text.h"

namespace qvl {

class TQVLExprNode;
class TQVLExpression;

class TQVLExprNodeMaker {
public:
    virtual ~TQVLExprNodeMaker() = default;

    // A sub-query node. The expression's lexer stands on SELECT (after an optional '(' the
    // caller has already passed); the maker parses the query and leaves the lexer on the first
    // token after it. SubQueryOp is doSubQuery, doSubQueryIN, doSubQueryEXISTS, doSubQueryANY or
    // doSubQueryALL; CompareOp the comparison of ANY and ALL (doEQ otherwise); Source the
    // tested operand of IN, ANY and ALL (taken over by the node).
    virtual std::unique_ptr<TQVLExprNode>
    MakeSubQuery(TQVLExpression& Expression, TQVLDataOperator SubQueryOp,
                 TQVLDataOperator CompareOp, std::unique_ptr<TQVLExprNode> Source,
                 bool NotFlag) = 0;
    // A stored-function call when the current token names a stored function of the
    // expression's database (the maker parses its arguments and leaves the lexer after the
    // call); none otherwise, with the lexer unmoved.
    virtual std::unique_ptr<TQVLExprNode> MakeStoredFunctionCall(TQVLExpression& Expression) = 0;
    // A variable node for Name (a session variable when it begins with '@', else a parameter or
    // local variable of the expression's stored function); none when Name is neither.
    virtual std::unique_ptr<TQVLExprNode> MakeVariable(TQVLExpression& Expression,
                                                       const WideString& Name) = 0;
    // A variable node reading parameter ParamIndex of the expression's parameter list.
    virtual std::unique_ptr<TQVLExprNode> MakeParameterVariable(TQVLExpression& Expression,
                                                                int32_t ParamIndex) = 0;
};

// Installs Maker (nil removes it) and returns the one it replaces.
std::shared_ptr<TQVLExprNodeMaker> SetExprNodeMaker(std::shared_ptr<TQVLExprNodeMaker> Maker);
// The installed maker, nil when none is.
std::shared_ptr<TQVLExprNodeMaker> GetExprNodeMaker();

} // namespace qvl
