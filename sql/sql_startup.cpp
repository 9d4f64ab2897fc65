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
#include "sql/statements/query_expression.h"
#include "sql/statements/subquery_node.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/expr_node_maker.h"
#include "sqlexpr/expression.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// Sub-queries become sub-query nodes; the nodes whose statements are not part of the system yet
// raise 30409 naming the construct.
class TQVLSQLExprNodeMaker : public TQVLExprNodeMaker {
public:
    std::unique_ptr<TQVLExprNode> MakeSubQuery(TQVLExpression& Expression, TQVLDataOperator SubQueryOp,
                                               TQVLDataOperator CompareOp,
                                               std::unique_ptr<TQVLExprNode> Source,
                                               bool NotFlag) override {
        return MakeSubQueryNode(Expression, SubQueryOp, CompareOp, std::move(Source), NotFlag);
    }
    // Every name the parser reads is asked about: a routine of the expression's database
    // raises (calls are not part of the system yet), any other name is no call.
    std::unique_ptr<TQVLExprNode> MakeStoredFunctionCall(TQVLExpression& Expression) override {
        auto* session = dynamic_cast<TQVLLocalSession*>(Expression.LSession);
        if (session == nullptr || Expression.LLex == nullptr) return nullptr;
        TQVLDatabaseData* database = session->GetDatabaseData();
        if (database == nullptr) return nullptr;
        TToken token;
        if (!Expression.LLex->GetCurrentToken(token)) return nullptr;
        TQVLExpressions* params = nullptr;
        database->ParseStoredFunctionParams(session, Expression.LLex, Expression.LStoredFunction,
                                            token, params);
        return nullptr;
    }
    // A plain name is a field (no routine variables exist yet); session variables raise.
    std::unique_ptr<TQVLExprNode> MakeVariable(TQVLExpression&, const WideString& Name) override {
        if (Name.empty() || Name[0] != u'@') return nullptr;
        throw EQVLException(30409, msg::ParseNoSQLProcessor, {"variables are"});
    }
    std::unique_ptr<TQVLExprNode> MakeParameterVariable(TQVLExpression&, int32_t) override {
        throw EQVLException(30409, msg::ParseNoSQLProcessor, {"variables are"});
    }
};

TQVLViewQuery OpenViewQuery(TQVLLocalSession& Session, const WideString& SelectStatement,
                            bool CollectTablesRead) {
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
}

} // namespace qvl
