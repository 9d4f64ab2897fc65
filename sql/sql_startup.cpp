#include "sql/sql_startup.h"

#include <memory>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/sql_processor.h"
#include "engines/local/local_session.h"
#include "sql/processor/ddl_factories.h"
#include "sql/processor/dml_factories.h"
#include "sql/processor/sql_processors.h"
#include "sql/statements/query_expression.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/expr_node_maker.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// The nodes whose statements are not part of the system yet raise 30409 naming the construct.
class TQVLSQLExprNodeMaker : public TQVLExprNodeMaker {
public:
    std::unique_ptr<TQVLExprNode> MakeSubQuery(TQVLExpression&, TQVLDataOperator, TQVLDataOperator,
                                               std::unique_ptr<TQVLExprNode>, bool) override {
        throw EQVLException(30409, msg::ParseNoSQLProcessor, {"sub-queries are"});
    }
    std::unique_ptr<TQVLExprNode> MakeStoredFunctionCall(TQVLExpression&) override {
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
    RegisterDMLStatements();
}

} // namespace qvl
