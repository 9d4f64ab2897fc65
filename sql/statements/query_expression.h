// The statement of every query: query blocks combined by UNION, INTERSECT and EXCEPT
// (also written MINUS), with ALL, CORRESPONDING [BY (names)], parentheses and one trailing
// ORDER BY, parsed into a tree of query-expression nodes and built into set operators.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/shared_types.h"
#include "sql/statements/sql_cursor_command.h"
#include "sql/statements/sql_select.h"

namespace qvl {

class TQVLWideStringList;

// One node of a query expression: a leaf holding a query block, or a set operator
// over two operands.
class TQVLQueryExprNode {
public:
    TQVLQueryExprNode();
    virtual ~TQVLQueryExprNode();
    TQVLQueryExprNode(const TQVLQueryExprNode&) = delete;
    TQVLQueryExprNode& operator=(const TQVLQueryExprNode&) = delete;

    // 12194 without a source, 12195 for a source of another class; a deep copy otherwise.
    void Assign(const TQVLQueryExprNode* Source);
    virtual std::string_view ClassName() const noexcept { return "TQVLQueryExprNode"; }

    TQVLQueryExprType NodeType = qetSelect;
    std::unique_ptr<TQVLQueryExprNode> Left;
    std::unique_ptr<TQVLQueryExprNode> Right;
    bool All = false;
    bool Corresponding = false;
    std::unique_ptr<TQVLWideStringList> CorrespondingFields; // CORRESPONDING BY names, or none
    std::unique_ptr<TQVLSQLSelect> SelectCommand;            // a leaf's query block
};

class TQVLSQLUnion : public TQVLSQLCursorCommand {
public:
    TQVLSQLUnion(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                 void* aStoredFunction, bool aSubQuery = false);
    ~TQVLSQLUnion() override;

    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLUnion"; }
    std::unique_ptr<TQVLAO> BuildAOTree(TQVLBaseSession* Session, TQVLSQLParams* Params) override;
    // Those of every query block.
    void CollectParsedParamNodes(std::vector<TQVLExprNodeConst*>& List) override;

    TQVLQueryExprNode* RootNode() const noexcept { return FRootNode.get(); }
    // The query block of a query with one leaf; none for a set operation.
    TQVLSQLSelect* Leaf() const noexcept;
    // A UNION, EXCEPT or MINUS has been read.
    bool IsUnion() const noexcept { return FUnion; }

private:
    std::unique_ptr<TQVLQueryExprNode> ParseExpression();
    std::unique_ptr<TQVLQueryExprNode> ParseTerm();
    std::unique_ptr<TQVLQueryExprNode> ParsePrimary();
    // [ALL] [CORRESPONDING [BY (names)]] after a set operator's keyword.
    void ParseOperatorOptions(TQVLQueryExprNode& Node);
    void Advance();
    void TakeInto();
    std::unique_ptr<TQVLAO> BuildNode(TQVLQueryExprNode& Node, TQVLBaseSession* Session,
                                      TQVLSQLParams* Params, const TQVLSQLSelect*& OrderSource);

    std::unique_ptr<TQVLQueryExprNode> FRootNode;
    bool FUnion = false;
};

} // namespace qvl
