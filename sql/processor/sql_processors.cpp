/*
 * Turns SQL text into statement objects and runs them. The dispatcher picks a kind from the first
 * keywords, and that kind's factory, held in a process-wide table, builds the parsed statement.
 * The runner takes a script command by command, executes each one before parsing the next, and
 * returns the last one's cursor. With parameters the statements are kept and later runs execute
 * them again without parsing; otherwise each run parses anew. An error during OpenQuery drops all
 * statements, so the next run starts from the text.
 */
#include "sql/processor/sql_processors.h"

#include <array>
#include <mutex>
#include <optional>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_query.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/sql_cursor_command.h"
#include "storage/session/cursor.h"
#include "storage/table/advanced_table_data.h"

namespace qvl {

namespace {

// Guards gFactories. It is held only while a slot is copied or swapped and not while a factory
// runs: the mutex is not recursive, and a factory may dispatch nested statements.
std::mutex gFactoryLock;
std::array<TQVLStatementFactory, skStatementKindCount> gFactories;

// Indexed by TQVLStatementKind, so the order must follow the enum: entry 0 names skUnion, entry 9
// skDropTable, entry 24 skAssign. A kind added without its name here still compiles, but shifts
// the names after it or leaves the last one empty.
constexpr std::array<std::string_view, skStatementKindCount> kClassNames = {
    "TQVLSQLUnion", "TQVLSQLInsert", "TQVLSQLUpdate", "TQVLSQLDelete", "TQVLDDLCreateTable",
    "TQVLDDLCreateIndex", "TQVLDDLCreateView", "TQVLCreateDatabase", "TQVLCreateStoredFunction",
    "TQVLDDLDropTable", "TQVLDDLDropView", "TQVLDDLDropIndex", "TQVLDropDatabase",
    "TQVLDropStoredFunction", "TQVLDDLAlterTable", "TQVLAlterStoredFunction",
    "TQVLDDLRenameTable", "TQVLDDLEmptyTable", "TQVLExecuteStoredFunction",
    "TQVLStartTransaction", "TQVLCommit", "TQVLRollback", "TQVLSQLIfThenElse",
    "TQVLRSQLBeginEndCommandsBlock", "TQVLSQLAssign"};

// Returns a copy, so the caller can run the factory after the lock is released even if another
// thread replaces the slot meanwhile. Kind must be below skStatementKindCount, as the index is not
// checked.
TQVLStatementFactory FactoryOf(TQVLStatementKind Kind) {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    return gFactories[Kind];
}

[[noreturn]] void RaiseAt(int32_t Code, std::string_view Message, const TToken& Token) {
    throw EQVLException(Code, Message, {WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
}

// Moves to the object keyword of a two-keyword statement.
void NextKeyword(TQVLLexer& Lexer, TToken& Token, int32_t EndCode) {
    // If the text ends here there is no next token to point at, so the error reports the position
    // of the keyword already read.
    const TToken first = Token;
    if (!Lexer.GetNextToken(Token))
        throw EQVLException(EndCode, msg::SQLUnexpectedEnd, {first.LineNum, first.ColumnNum});
}

} // namespace

std::string_view StatementClassName(TQVLStatementKind Kind) noexcept {
    // The range check matters because skStatementKindCount is itself a value of the enum and lies
    // one past the last name.
    return Kind < skStatementKindCount ? kClassNames[Kind] : std::string_view("?");
}

// The swap happens under one lock, so the returned factory is exactly the one replaced and a
// caller can install it again later.
TQVLStatementFactory SetStatementFactory(TQVLStatementKind Kind, TQVLStatementFactory Factory) {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    TQVLStatementFactory old = std::move(gFactories[Kind]);
    gFactories[Kind] = std::move(Factory);
    return old;
}

// ---- Dispatcher --------------------------------------------------------------------------------

TQVLBaseSQLProcessor::TQVLBaseSQLProcessor(void* aStoredFunction, TQVLBaseSession* aSession)
    : LStoredFunction(aStoredFunction) {
    FDefaultDatabaseParams.Session = aSession;
}

TQVLBaseSQLProcessor::TQVLBaseSQLProcessor(TQVLQuery* Query) : TQVLSQLProcessor(Query) {
    // Without a query component the database parameters keep their defaults, including the
    // session.
    if (Query == nullptr) return;
    FDefaultDatabaseParams.Session = Query->GetBaseSession();
    FDefaultDatabaseParams.ParamsSet = true;
    FDefaultDatabaseParams.InMemory = Query->GetInMemory();
    FDefaultDatabaseParams.DatabaseName = Query->GetDatabaseName();
    FDefaultDatabaseParams.SessionName = Query->GetSessionName();
    // This is the address of the query's own parameters, not a copy, so the query must outlive
    // their use here.
    FDefaultDatabaseParams.Params = &Query->Params();
    FDefaultDatabaseParams.RequestLive = Query->GetRequestLive();
    FDefaultDatabaseParams.CaseInsensitive = Query->GetCaseInsensitive();
}

// Picks the kind, then lets its factory parse the rest. One-keyword statements reach the factory
// at that keyword; for two-keyword ones the lexer has moved on, so CREATE TABLE arrives at TABLE.
std::unique_ptr<TQVLSQLCommand> TQVLBaseSQLProcessor::ParseSQLCommand(TQVLLexer& Lexer,
                                                                     TToken& Token) {
    // Copied at each call because a derived constructor may set FCaseInsensitive after the
    // parameters were filled from the query.
    FDefaultDatabaseParams.CaseInsensitive = FCaseInsensitive;
    TQVLStatementKind kind = skStatementKindCount;
    // RESULT is a reserved word but can also be the target of an assignment, so it is handled with
    // the plain names. The token after it decides: an assignment sign gives skAssign, otherwise
    // only an opening parenthesis is accepted, as the start of a query.
    if (Token.TokenType != tktReservedWord || Token.ReservedWord == rwRESULT) {
        TToken next;
        if (Lexer.LookNextToken(next) && next.TokenType == tktAssign)
            kind = skAssign;
        else if (Token.TokenType == tktLeftParenthesis)
            kind = skUnion;
        else
            RaiseAt(30154, msg::SQLTokenExpected, Token);
    } else {
        switch (Token.ReservedWord) {
        case rwSELECT:
        case rwGET: kind = skUnion; break;
        case rwINSERT: kind = skInsert; break;
        case rwUPDATE: kind = skUpdate; break;
        case rwDELETE: kind = skDelete; break;
        case rwSTART: kind = skStartTransaction; break;
        case rwCOMMIT: kind = skCommit; break;
        case rwROLLBACK: kind = skRollback; break;
        case rwIF: kind = skIfThenElse; break;
        case rwBEGIN: kind = skBeginEnd; break;
        case rwCREATE:
            NextKeyword(Lexer, Token, 30148);
            // A token that is no reserved word is mapped to rwNone and so falls into the default:
            // CREATE followed by a plain name raises 30147.
            switch (Token.TokenType == tktReservedWord ? Token.ReservedWord : rwNone) {
            case rwTABLE: kind = skCreateTable; break;
            // Token stays on UNIQUE, so the index statement still sees the word and can tell the
            // two forms apart.
            case rwUNIQUE:
            case rwINDEX: kind = skCreateIndex; break;
            case rwVIEW: kind = skCreateView; break;
            case rwDATABASE: kind = skCreateDatabase; break;
            case rwFUNCTION:
            case rwPROCEDURE: kind = skCreateStoredFunction; break;
            default: RaiseAt(30147, msg::SQLObjectKeywordExpected, Token);
            }
            break;
        case rwDROP:
            NextKeyword(Lexer, Token, 30150);
            switch (Token.TokenType == tktReservedWord ? Token.ReservedWord : rwNone) {
            case rwTABLE: kind = skDropTable; break;
            case rwVIEW: kind = skDropView; break;
            case rwINDEX: kind = skDropIndex; break;
            case rwDATABASE: kind = skDropDatabase; break;
            case rwFUNCTION:
            case rwPROCEDURE: kind = skDropStoredFunction; break;
            default: RaiseAt(30149, msg::SQLObjectKeywordExpected, Token);
            }
            break;
        case rwALTER:
            NextKeyword(Lexer, Token, 30152);
            switch (Token.TokenType == tktReservedWord ? Token.ReservedWord : rwNone) {
            case rwTABLE: kind = skAlterTable; break;
            case rwFUNCTION:
            case rwPROCEDURE: kind = skAlterStoredFunction; break;
            default: RaiseAt(30151, msg::SQLObjectKeywordExpected, Token);
            }
            break;
        case rwEXECUTE:
            NextKeyword(Lexer, Token, 12177);
            if (IsReservedWord(Token, rwFUNCTION) || IsReservedWord(Token, rwPROCEDURE))
                kind = skExecuteStoredFunction;
            else
                RaiseAt(12176, msg::SQLObjectKeywordExpected, Token);
            break;
        case rwEMPTY:
            NextKeyword(Lexer, Token, 12460);
            if (IsReservedWord(Token, rwTABLE))
                kind = skEmptyTable;
            else
                RaiseAt(12459, msg::SQLObjectKeywordExpected, Token);
            break;
        case rwRENAME:
            NextKeyword(Lexer, Token, 30353);
            // TABLE is optional, and both forms continue at the same place: RENAME t and RENAME
            // TABLE t each reach the factory at t.
            if (IsReservedWord(Token, rwTABLE)) NextKeyword(Lexer, Token, 30353);
            kind = skRenameTable;
            break;
        default: RaiseAt(30153, msg::SQLTokenExpected, Token);
        }
    }
    TQVLStatementFactory factory = FactoryOf(kind);
    if (!factory)
        throw EQVLException(50622, msg::SQLStatementNotAvailable,
                            {std::string(StatementClassName(kind))});
    // Held through the factory call, so a statement whose parsing comes back to this function has
    // one guard for each level of nesting.
    TQVLSQLNestingGuard level;
    std::unique_ptr<TQVLSQLCommand> statement =
        factory(Lexer, FDefaultDatabaseParams, LStoredFunction);
    // An installed factory may return null; raising here lets callers dereference the result
    // unchecked, as RunScript does.
    if (statement == nullptr) throw EQVLException(12184, msg::NilPointerOccured);
    return statement;
}

// ---- Runner ------------------------------------------------------------------------------------

TQVLLocalSQLProcessor::TQVLLocalSQLProcessor(TQVLQuery* Query, bool CaseIns)
    : TQVLBaseSQLProcessor(Query) {
    FCaseInsensitive = CaseIns;
}

TQVLLocalSQLProcessor::~TQVLLocalSQLProcessor() { FreeAll(); }

// FDetached is left alone, so a cursor already handed over survives a later failure until it is
// taken or the processor is destroyed.
void TQVLLocalSQLProcessor::FreeAll() noexcept {
    FQuery.reset();
    FQueryList.reset();
}

TQVLCursor* TQVLLocalSQLProcessor::OpenQuery(TQVLWideStringList* TableNames) {
    try {
        StartRun(TableNames);
        // FQueryList exists only for a script with parameters, so its second run takes this path,
        // while a script without them is parsed again below.
        if (!FNeverOpened && FQueryList != nullptr) return FCursor = RunKept(TableNames);
        FQuery.reset();
        return FCursor = RunScript(TableNames);
    } catch (...) {
        FreeAll();
        FCursor = nullptr;
        // Makes the next open parse from the text and turns EndRun into a no-op, since no
        // statements are left.
        FNeverOpened = true;
        throw;
    }
}

void TQVLLocalSQLProcessor::StartRun(TQVLWideStringList* TableNames) {
    // A query component wrote this run's values into the slots itself and knows whether any
    // of them changed: the comparison with an image of the last run's values is not made
    // again. Any other caller (a server's statement, a view) goes through the image.
    const TQVLQuery::TParamsBinding bound =
        FQVLQuery != nullptr ? FQVLQuery->TakeParamsBinding() : TQVLQuery::pbNone;
    if (bound == TQVLQuery::pbNone) {
        TQVLSQLProcessor::OpenQuery(TableNames);
        return;
    }
    FParamsChanged = false;
    // Before the first successful run there are no kept statements, so changed values need no
    // passing on.
    if (bound == TQVLQuery::pbChanged && !FNeverOpened) {
        try {
            UpdateParams();
        } catch (...) {
            // A failure midway can leave some statements with new values and others with old ones,
            // so the binding is forgotten before the error goes on.
            FQVLQuery->ForgetBoundParams();
            throw;
        }
    }
    // RunScript adds to this count without clearing it, so it must be zero before the first
    // command.
    FRowsAffected = 0;
}

TQVLCursor* TQVLLocalSQLProcessor::RunScript(TQVLWideStringList* TableNames) {
    const bool withParams = FSQLParams->GetCount() > 0;
    if (withParams) FQueryList = std::make_unique<std::vector<std::unique_ptr<TQVLSQLCommand>>>();
    FQuery.reset();
    TQVLLexer lexer(FSqlText, FSQLParams.get());
    lexer.StartSaveScript();
    TQVLCursor* result = nullptr;
    while (lexer.GetNextCommand()) {
        // Without parameters only one statement lives at a time: the previous one, with any cursor
        // it owns, goes before the next is parsed. Only the last command's cursor can therefore be
        // returned.
        if (!withParams) FQuery.reset();
        TToken token;
        if (!lexer.GetCurrentToken(token)) throw EQVLException(30146, msg::SQLBlankCommand);
        // Each nested query takes a level when it is built: a command nesting deeper than the
        // limit is refused before any of them is (one level of slack for a query written in
        // parentheses at the top, which takes none).
        if (lexer.QueryNestingDepth() + TQVLSQLSubQueryLevel::CurrentLevel() >
            QVLMaxSQLNesting + 1)
            throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
        FQuery = ParseSQLCommand(lexer, token);
        lexer.StopSaveScript(false);
        lexer.StartSaveScript();
        // Runs before the loop parses the next command, so later commands are parsed against what
        // earlier ones did, such as a table just created.
        Execute(*FQuery, false);
        result = Finish(*FQuery, TableNames);
        // The move leaves FQuery null, so after a run with parameters the last statement is found
        // at the back of the list.
        if (withParams) FQueryList->push_back(std::move(FQuery));
    }
    // Reached only when every command succeeded, so RunKept never sees a half-filled list.
    FNeverOpened = false;
    return result;
}

TQVLCursor* TQVLLocalSQLProcessor::RunKept(TQVLWideStringList* TableNames) {
    FRowsAffected = 0;
    TQVLCursor* result = nullptr;
    for (std::unique_ptr<TQVLSQLCommand>& statement : *FQueryList) {
        Execute(*statement, true);
        // Each statement overwrites the result: if the last one has no cursor the run returns
        // null, even when an earlier one had one.
        result = Finish(*statement, TableNames);
    }
    return result;
}

void TQVLLocalSQLProcessor::Execute(TQVLSQLCommand& Statement, bool Again) {
    TQVLBaseSession* session = FDefaultDatabaseParams.Session;
    // Read once before the run, so a mark begun here is ended exactly once, and none is ended that
    // was not begun, whatever the statement does to the session's target.
    const bool marked = session != nullptr && session->FStatementMarkTarget != nullptr;
    // A query's run reads each table under one read lock, taken at its first read (outside a
    // transaction; inside one the transaction's locks stand).
    std::optional<TQVLStatementReads> reads;
    TQVLSQLCursorCommand* query = Statement.AsCursorCommand();
    if (query != nullptr) query->FResultAsCursor = true;
    // The optional is local, so the read scope ends with this function, on success and on error
    // alike.
    if (session != nullptr && !session->GetInTransaction() && query != nullptr)
        reads.emplace(session);
    if (marked) session->BeginStatement();
    try {
        if (Again)
            Statement.ReExecSQL(FRequestLive, FReadOnly);
        else
            Statement.ExecSQL(true, FRequestLive, FReadOnly);
    } catch (...) {
        // Only this statement's mark is rolled back here; the error then travels on to OpenQuery,
        // which drops the statements.
        if (marked) session->RollbackStatement();
        throw;
    }
    if (marked) session->ReleaseStatement();
}

TQVLCursor* TQVLLocalSQLProcessor::Finish(TQVLSQLCommand& Statement,
                                          TQVLWideStringList* TableNames) {
    // Sums over the script: two updates of 3 and 2 rows report 5.
    FRowsAffected += Statement.RowsAffected;
    TQVLCursor* cursor = Statement.GetResultCursor();
    if (cursor != nullptr) {
        cursor->InternalFirst();
        if (TableNames != nullptr)
            Statement.GetTableNames(FDefaultDatabaseParams.Session, TableNames);
    }
    return cursor;
}

// Each kept statement gets the values before the base class does its own part; without a list only
// the base part runs.
void TQVLLocalSQLProcessor::UpdateParams() {
    if (FQueryList != nullptr)
        for (std::unique_ptr<TQVLSQLCommand>& statement : *FQueryList)
            statement->UpdateParams(FSQLParams.get());
    TQVLSQLProcessor::UpdateParams();
}

void TQVLLocalSQLProcessor::EndRun() noexcept {
    if (FNeverOpened) return;
    FCursor = nullptr;
    // A script without parameters is parsed anew at every run; its last statement, kept
    // meanwhile, lets its tables go as well.
    if (FQueryList == nullptr) {
        // FQuery is null here when the script held no command.
        if (FQuery != nullptr) FQuery->EndRun();
        return;
    }
    for (std::unique_ptr<TQVLSQLCommand>& statement : *FQueryList)
        if (statement != nullptr) statement->EndRun();
}

void TQVLLocalSQLProcessor::ResetRootAOCursorInResultDataset() {
    TQVLSQLCommand* statement = FQuery.get();
    // Finds the last statement in either mode: FQuery without parameters, the back of the list
    // with them.
    if (statement == nullptr && FQueryList != nullptr && !FQueryList->empty())
        statement = FQueryList->back().get();
    if (statement != nullptr) FDetached = statement->TakeResultCursor();
}

} // namespace qvl
