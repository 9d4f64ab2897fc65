// The statement that yields a table result through a tree of relational operators: it builds
// the tree, locks its tables while it runs, writes INTO tables and tells whether its result may
// be edited.
#pragma once

#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "sql/operators/relational_operator.h"
#include "sql/statements/sql_command.h"

namespace qvl {

class TQVLSQLCursorCommand : public TQVLSQLCommand {
public:
    TQVLSQLCursorCommand(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                         void* aStoredFunction);
    ~TQVLSQLCursorCommand() override;
    TQVLSQLCursorCommand* AsCursorCommand() noexcept override { return this; }

    void UpdateParams(TQVLSQLParams* SQLParams) override;
    // Builds (or, during a re-run, re-materialises) the tree, locks its tables, runs it and
    // unlocks them, also on failure.
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    TQVLCursor* GetResultCursor() override;
    TQVLDataSet* GetResultDataset() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    void GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames) override;
    std::unique_ptr<TQVLCursor> TakeResultCursor() override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLCursorCommand"; }
    // A kept tree closes (TQVLAO::Close: its sources and its sub-queries' park) until the
    // next run resumes them; any other tree is freed and built anew at the next run.
    void EndRun() noexcept override;
    // The operator tree of the parsed statement; the base has none to build.
    virtual std::unique_ptr<TQVLAO> BuildAOTree(TQVLBaseSession* Session, TQVLSQLParams* Params);

    // Builds the tree of a sub-query for repeated runs; with bIn its result is ordered by its
    // first column so that it can be searched by key. True when the tree refers to columns of
    // an enclosing query (correlated). 12424 when no tree is built.
    bool PrepareSubQuery(bool bIn);
    // Runs the sub-query's tree with the enclosing query's current values, its tables locked
    // for reading while it runs. 12426 without a tree, 12427 without a result.
    void ExecuteSubQuery();

    // The parameter constants of the parsed statement, from which a tree is built: they get
    // the values a kept tree gets, so that a tree built anew in a re-run sees them. Base: none.
    virtual void CollectParsedParamNodes(std::vector<TQVLExprNodeConst*>& /*List*/) {}
    // CollectParsedParamNodes' answer, gathered at the first rebinding: the parsed form stays
    // as the parse (or Assign, which gathers again) left it while trees are built from copies.
    std::vector<TQVLExprNodeConst*> FParsedParamNodes;
    bool FParsedParamNodesKnown = false;
    TParamSlots FParsedParamSlots; // where their parameters were found at the last run
    // The tree's parameter nodes LParamExprNodes were taken from (as the tree listed them).
    std::vector<TQVLExprNode*> FTreeParamNodes;

    // ORDER BY sort-items | ORDER BY INDEX name, from the current token ORDER.
    void ParseOrderBy();
    // [table.]column | number [ASC | DESC] [NOCASE], from the current token.
    void ParseSortSpecification();

    // Takes Source's ORDER BY when it has items; otherwise nothing changes.
    void AssignOrderBy(const TQVLSQLCursorCommand* Source);

    bool FLockTablesInWriteMode = false;
    bool FSubQuery = false;
    bool FCorrelated = false;
    std::unique_ptr<TQVLAO> RootAO;
    bool FRequestLive = false;
    // The processor runs the statement for its result cursor (no dataset of the result is read).
    bool FResultAsCursor = false;
    std::vector<TQVLSortSpecification> OrderBySpecs;
    WideString OrderByIndex;
};

} // namespace qvl
