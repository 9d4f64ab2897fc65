// The SQL processor of the engine's own process: the statement dispatcher and the runner of a
// script that query components and the local session use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sql/statements/sql_command.h"
#include "storage/session/sql_processor.h"

namespace qvl {

class TQVLQuery;

// The statements the dispatcher tells apart, one factory each.
enum TQVLStatementKind : uint8_t {
    skUnion, skInsert, skUpdate, skDelete, skCreateTable, skCreateIndex, skCreateView,
    skCreateDatabase, skCreateStoredFunction, skDropTable, skDropView, skDropIndex,
    skDropDatabase, skDropStoredFunction, skAlterTable, skAlterStoredFunction, skRenameTable,
    skEmptyTable, skExecuteStoredFunction, skStartTransaction, skCommit, skRollback,
    skIfThenElse, skBeginEnd, skAssign,
    skStatementKindCount
};

// The class name of a kind ("TQVLSQLUnion", ...).
std::string_view StatementClassName(TQVLStatementKind Kind) noexcept;

// Makes the statement of one kind from the lexer's current token; the statement parses itself
// (TQVLSQLCommand::Build).
using TQVLStatementFactory = std::function<std::unique_ptr<TQVLSQLCommand>(
    TQVLLexer& Lexer, const TQVLSQLDatabaseParams& DatabaseParams, void* StoredFunction)>;

// Installs (an empty function removes) the factory of Kind and returns the one it replaces. A
// kind without a factory raises 50622 naming its class.
TQVLStatementFactory SetStatementFactory(TQVLStatementKind Kind, TQVLStatementFactory Factory);
// Installs the factory of a statement class built from (lexer, database parameters, stored
// function) and parsed at once.
template <typename TStatement> void InstallStatementFactory(TQVLStatementKind Kind) {
    SetStatementFactory(Kind, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                                 void* StoredFunction) {
        return TQVLSQLCommand::Build(std::make_unique<TStatement>(&Lexer, Params, StoredFunction));
    });
}

class TQVLBaseSQLProcessor : public TQVLSQLProcessor {
public:
    // A bare dispatcher for statements nested in a routine or block.
    TQVLBaseSQLProcessor(void* aStoredFunction, TQVLBaseSession* aSession);
    // The processor of a query component (or of none).
    explicit TQVLBaseSQLProcessor(TQVLQuery* Query);

    // The fully parsed statement of the command whose first token is Token.
    std::unique_ptr<TQVLSQLCommand> ParseSQLCommand(TQVLLexer& Lexer, TToken& Token);

    void* StoredFunction() const noexcept { return LStoredFunction; }
    TQVLSQLDatabaseParams& DefaultDatabaseParams() noexcept { return FDefaultDatabaseParams; }

    void* LStoredFunction = nullptr; // not owned
    TQVLSQLDatabaseParams FDefaultDatabaseParams;
};

class TQVLLocalSQLProcessor : public TQVLBaseSQLProcessor {
public:
    TQVLLocalSQLProcessor(TQVLQuery* Query, bool CaseIns);
    ~TQVLLocalSQLProcessor() override;

    TQVLCursor* OpenQuery(TQVLWideStringList* TableNames) override;
    void UpdateParams() override;
    // Every kept statement's EndRun.
    void EndRun() noexcept override;
    // Lets the result cursor outlive the processor (a view's query): the statement that owns
    // it hands it over; TakeDetachedCursor gives it to the caller.
    void ResetRootAOCursorInResultDataset();
    std::unique_ptr<TQVLCursor> TakeDetachedCursor() noexcept { return std::move(FDetached); }

    // For tests and callers that inspect the kept statements.
    TQVLSQLCommand* GetQuery() const noexcept { return FQuery.get(); }
    const std::vector<std::unique_ptr<TQVLSQLCommand>>* GetQueryList() const noexcept {
        return FQueryList.get();
    }

    std::unique_ptr<TQVLSQLCommand> FQuery;
    std::unique_ptr<std::vector<std::unique_ptr<TQVLSQLCommand>>> FQueryList;

private:
    std::unique_ptr<TQVLCursor> FDetached;
    TQVLCursor* RunScript(TQVLWideStringList* TableNames);
    TQVLCursor* RunKept(TQVLWideStringList* TableNames);
    // Runs one statement; inside a transaction it runs under a statement mark.
    void Execute(TQVLSQLCommand& Statement, bool Again);
    TQVLCursor* Finish(TQVLSQLCommand& Statement, TQVLWideStringList* TableNames);
    void FreeAll() noexcept;
    // The start every run shares: the parameter values passed on when they changed.
    void StartRun(TQVLWideStringList* TableNames);
};

} // namespace qvl
