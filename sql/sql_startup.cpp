/*
 * Connects the SQL layer to the layers beneath it, which reach SQL through factories and hooks
 * instead of calling it by name. StartSQL installs those hooks: a processor factory, the
 * view-query function, a node maker for the expression parser and the makers of stored-function
 * managers, and it registers the statement kinds. From then on a view's SELECT runs through
 * OpenViewQuery, and names met while an expression is parsed are offered to the node maker. The
 * node maker answers null for a name that is not its own, which lets the parser read it as
 * something else.
 */
#include "sql/sql_startup.h"

#include <memory>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/sql_processor.h"
#include "engines/disk/disk_database_data.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "sql/processor/ddl_factories.h"
#include "sql/processor/dml_factories.h"
#include "sql/processor/sql_processors.h"
#include "sql/routines/disk_stored_function_manager.h"
#include "sql/routines/routine_nodes.h"
#include "sql/routines/routine_statements.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/subquery_node.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/expr_node_maker.h"
#include "sqlexpr/expression.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// Sub-queries, routine calls and variables become the SQL layer's nodes.
class TQVLSQLExprNodeMaker : public TQVLExprNodeMaker {
public:
    std::unique_ptr<TQVLExprNode> MakeSubQuery(TQVLExpression& Expression, TQVLDataOperator SubQueryOp,
                                               TQVLDataOperator CompareOp,
                                               std::unique_ptr<TQVLExprNode> Source,
                                               bool NotFlag) override {
        return MakeSubQueryNode(Expression, SubQueryOp, CompareOp, std::move(Source), NotFlag);
    }
    // Every name the parser reads is asked about (in-process sessions only): a routine's name
    // becomes a call, which keeps the name it was called by.
    std::unique_ptr<TQVLExprNode> MakeStoredFunctionCall(TQVLExpression& Expression) override {
        // The cast gives null both for a missing session and for one of another kind, so either
        // case ends as "not a routine" without an error.
        auto* session = dynamic_cast<TQVLLocalSession*>(Expression.LSession);
        if (session == nullptr || Expression.LLex == nullptr) return nullptr;
        TQVLDatabaseData* database = session->GetDatabaseData();
        if (database == nullptr) return nullptr;
        TToken token;
        if (!Expression.LLex->GetCurrentToken(token)) return nullptr;
        // Keeps the name's own text and position, whatever the parameter parsing below does to
        // token.
        const TToken name = token;
        TQVLExpressions* params = nullptr;
        TQVLStoredFunction* routine = database->ParseStoredFunctionParams(
            session, Expression.LLex, Expression.LStoredFunction, token, params);
        // Ownership is taken before the null test below, so a parameter list is freed even when no
        // routine came back.
        std::unique_ptr<TQVLExpressions> owned(params);
        if (routine == nullptr) return nullptr;
        if (owned != nullptr)
            for (int32_t i = 0; i < owned->Count(); ++i) {
                TQVLExpression* e = owned->GetValue(i);
                // An argument is an expression of its own, so it takes over the command,
                // parameters and session settings of the enclosing expression before it is used in
                // the call.
                e->LSQLCommand = Expression.LSQLCommand;
                e->LParams = Expression.LParams;
                e->FCaseInsensitive = Expression.FCaseInsensitive;
                e->FInMemory = Expression.FInMemory;
                e->FDatabaseName = Expression.FDatabaseName;
                e->FSessionName = Expression.FSessionName;
            }
        auto node = std::make_unique<TQVLExprNodeStoredFunction>(&Expression, std::move(owned),
                                                                 name.Text);
        // The node points at the routine's name, not at the place where its argument list ended.
        node->FLine = name.LineNum;
        node->FColumn = name.ColumnNum;
        return node;
    }
    // '@name' is the session's variable; inside a routine a name of its list is that variable;
    // any other name is none (a field, then).
    std::unique_ptr<TQVLExprNode> MakeVariable(TQVLExpression& Expression,
                                               const WideString& Name) override {
        // Tested before the routine's list, so a session variable name is never looked up among
        // the routine's variables. Index -1 with no routine marks this form of the node.
        if (IsSessionVariableName(Name))
            return std::make_unique<TQVLExprNodeVariable>(&Expression, -1, nullptr, Name);
        TQVLStoredFunction* routine = Expression.LStoredFunction;
        if (routine == nullptr) return nullptr;
        const int32_t index = routine->GetParamIndex(Name);
        if (index < 0) return nullptr;
        return std::make_unique<TQVLExprNodeVariable>(&Expression, index, routine, Name);
    }
    std::unique_ptr<TQVLExprNode> MakeParameterVariable(TQVLExpression& Expression,
                                                        int32_t ParamIndex) override {
        // A parameter is known by its index alone: no routine and an empty name tell it apart from
        // the two forms built in MakeVariable.
        return std::make_unique<TQVLExprNodeVariable>(&Expression, ParamIndex, nullptr,
                                                      WideString());
    }
};

// Runs the SELECT in a processor of its own and hands out the cursor detached from it. TablesRead
// is filled just when CollectTablesRead is set; otherwise it stays empty.
TQVLViewQuery OpenViewQuery(TQVLLocalSession& Session, const WideString& SelectStatement,
                            bool CollectTablesRead) {
    // Shared rather than unique, because the cursor may have to hold the processor through
    // FKeepAlive after this function returns.
    auto processor = std::make_shared<TQVLLocalSQLProcessor>(nullptr, Session.GetCaseInsensitive());
    Session.SetDatabaseParams(processor->FDefaultDatabaseParams);
    processor->FRequestLive = true;
    processor->FInMemory = Session.FInMemory;
    processor->PrepareStatement(SelectStatement);
    TQVLViewQuery result;
    if (CollectTablesRead) {
        TQVLWideStringList names;
        processor->OpenQuery(&names);
        for (int32_t i = 0; i < names.Count(); ++i) result.TablesRead.push_back(names.GetStrings(i));
    } else {
        processor->OpenQuery(nullptr);
    }
    processor->ResetRootAOCursorInResultDataset();
    result.Cursor = processor->TakeDetachedCursor();
    // A copied result lives in a temporary table of the statement's own database: the
    // statement stays until the cursor has closed that table.
    if (result.Cursor != nullptr && result.Cursor->IsTemporaryTable())
        result.Cursor->FKeepAlive = processor;
    return result;
}

} // namespace

void StartSQL() {
    SetSQLProcessorFactory([](TQVLQuery* Query, bool CaseInsensitive,
                              TQVLBaseSession* RemoteSession) -> std::unique_ptr<TQVLSQLProcessor> {
        // Null for a remote session: this factory makes processors for in-process sessions only.
        if (RemoteSession != nullptr) return nullptr;
        return std::make_unique<TQVLLocalSQLProcessor>(Query, CaseInsensitive);
    });
    SetViewQueryFactory(&OpenViewQuery);
    SetStatementFactory(skUnion, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                                    void* StoredFunction) {
        return TQVLSQLCommand::Build(std::make_unique<TQVLSQLUnion>(&Lexer, Params, StoredFunction));
    });
    SetExprNodeMaker(std::make_shared<TQVLSQLExprNodeMaker>());
    RegisterDDLStatements();
    SetStoredFunctionManagerFactory([](TQVLDatabaseData* DatabaseData) {
        // The explicit conversion makes the lambda return a pointer to the base manager; without
        // it the deduced return type would be the derived one.
        return std::unique_ptr<TQVLStoredFunctionManager>(
            std::make_unique<TQVLSQLStoredFunctionManager>(DatabaseData));
    });
    SetDiskStoredFunctionManagerFactory(
        [](TQVLDiskDatabaseData& Database, TQVLDiskPageManager* PageManager, int32_t StartPageNo) {
            return std::unique_ptr<TQVLStoredFunctionManager>(
                std::make_unique<TQVLDiskStoredFunctionManager>(&Database, PageManager,
                                                                StartPageNo));
        });
    RegisterDMLStatements();
    RegisterRoutineStatements();
}

} // namespace qvl
