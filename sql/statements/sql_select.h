// One query block: GET TABLES [n], or SELECT [ALL | DISTINCT] [TOP n [, m]] select-list
// [INTO table] FROM table-references [WHERE ...] [GROUP BY ...] [HAVING ...] [ORDER BY ...],
// with its FROM items, and its translation into an operator tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "sql/operators/fields.h"
#include "sql/statements/sql_cursor_command.h"

namespace qvl {

class TQVLExpression;
class TQVLWideStringList;

// One FROM item: a table (or the system table), a sub-query in parentheses, or a joined table
// of two references.
class TQVLTableReference {
public:
    TQVLTableReference();
    ~TQVLTableReference();
    TQVLTableReference(const TQVLTableReference&) = delete;
    TQVLTableReference& operator=(const TQVLTableReference&) = delete;

    // Turns this reference into a joined table whose left operand holds its current content.
    void MakeJoin(std::unique_ptr<TQVLTableReference> RightNode, TQVLJoinType JType,
                  bool IsNatural, std::unique_ptr<TQVLWideStringList> Fields,
                  std::unique_ptr<TQVLExpression> OnCondition);
    // 12189 without a source; a deep copy otherwise.
    void Assign(const TQVLTableReference* Source);
    void UpdateExpressionParams(void* aStoredFunction, TQVLBaseSession* aSession,
                                TQVLSQLParams* aParams);

    TQVLTableType TableType = attTable;
    AnsiString SessionName;
    AnsiString DatabaseName;
    WideString TableName;
    WideString SubQuerySQL;
    WideString Pseudonym;
    bool InMemory = false;
    bool NaturalJoin = false;
    TQVLJoinType JoinType = ajtInner;
    std::unique_ptr<TQVLTableReference> LeftTable;
    std::unique_ptr<TQVLTableReference> RightTable;
    std::unique_ptr<TQVLWideStringList> UsingFields;
    std::unique_ptr<TQVLExpression> SearchCondition;
    bool SystemTable = false;
};

class TQVLSQLSelect : public TQVLSQLCursorCommand {
public:
    TQVLSQLSelect(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                  void* aStoredFunction, bool DoNotParseOrderBy, bool aSubQuery);
    ~TQVLSQLSelect() override;

    void Parse() override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLSelect"; }
    // Builds the tree from copies of the parsed clauses, so that the statement can build again.
    std::unique_ptr<TQVLAO> BuildAOTree(TQVLBaseSession* Session, TQVLSQLParams* Params) override;
    void CollectParsedParamNodes(std::vector<TQVLExprNodeConst*>& List) override;

    // Reads one table reference with its joins from the current token into Target (a new
    // FROM item when none); False when the token cannot start one.
    // Joins: whether the joins that follow belong to the reference (a join's right side leaves
    // them to the chain, so that a chain is read left to right).
    bool ParseTableReference(TQVLTableReference* Target, bool Joins = true);

    bool Distinct = false;
    int32_t TopRowCount = -1;
    int32_t FirstRowNo = -1;
    bool AllFields = false;
    std::vector<TQVLSelectListItem> SelectList;
    std::vector<std::unique_ptr<TQVLTableReference>> FromTables;
    std::unique_ptr<TQVLExpression> SearchCondition;
    std::unique_ptr<TQVLFields> GroupByFields;
    std::unique_ptr<TQVLExpression> HavingCondition;
    bool FDoNotParseOrderBy = false;

private:
    // The operator of one FROM item: a table operator, or a join over its two references
    // whose key pairs come from USING, ON or (inner joins) Where.
    std::unique_ptr<TQVLAO> BuildReference(const TQVLTableReference& Ref, TQVLBaseSession* Session,
                                           TQVLSQLParams* Params, TQVLExpression* Where);
    void ParseGetTables();
    void ParseSelectList();
    void ParseJoins(TQVLTableReference& Reference);
    void ParseSubQueryText(TQVLTableReference& Reference);
    std::unique_ptr<TQVLExpression> NewExpression();
    // Moves to the next token; 30161 at the end of the command.
    void Advance();
    [[noreturn]] void RaiseExpected(int32_t NativeCode, std::string_view Expected) const;
};

} // namespace qvl
