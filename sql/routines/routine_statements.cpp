/*
 * Parses and runs the statements that create, drop, alter and execute stored routines, and
 * installs the factories for these and for the procedural statements. Parse turns tokens into
 * fields and ExecSQL works from the fields, so Parse or Assign has to come first. CreateCopy gives
 * an unfilled statement with the same database parameters and enclosing routine, and Assign fills
 * it. CREATE, DROP and ALTER leave the work to the session, while EXECUTE evaluates its arguments
 * and calls the pinned routine itself.
 */
#include "sql/routines/routine_statements.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/local/local_session.h"
#include "platform/exception.h"
#include "sql/processor/sql_processors.h"
#include "sql/routines/routine_nodes.h"
#include "sql/routines/procedural_statements.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"

namespace qvl {

namespace {

// Overwrites before clearing, since clear() alone leaves the characters in the buffer. It
// allocates nothing and so can be used in destructors.
void Wipe(WideString& Text) noexcept {
    std::fill(Text.begin(), Text.end(), u'\xFFFF');
    Text.clear();
}

// Both failures share one message, so each caller passes two codes to tell a missing session from
// one that is not local. The result is never null.
TQVLLocalSession* LocalSession(const TQVLSQLCommand& Statement, int32_t NoSessionCode,
                               int32_t NotLocalCode) {
    TQVLBaseSession* session = Statement.FDatabaseParams.Session;
    if (session == nullptr) throw EQVLException(NoSessionCode, msg::SFMNoActiveSession);
    auto* local = dynamic_cast<TQVLLocalSession*>(session);
    if (local == nullptr) throw EQVLException(NotLocalCode, msg::SFMNoActiveSession);
    return local;
}

[[noreturn]] void RaiseTokenType(int32_t Code, const TToken& Token) {
    static const char* const names[] = {
        "tktNone", "tktString", "tktQuotedString", "tktBracketedString", "tktInt", "tktFloat",
        "tktReservedWord", "tktParameter", "tktLeftParenthesis", "tktRightParenthesis",
        "tktComma", "tktDot", "tktBackQuotedString", "tktAssign"};
    // The token type is the index, so the names must keep the order of the enumeration. A type
    // beyond tktAssign is shown as its number instead of reading past the table.
    const std::string type =
        Token.TokenType <= tktAssign ? names[Token.TokenType] : std::to_string(Token.TokenType);
    throw EQVLException(Code, msg::SFMInvalidTokenType,
                        {type, WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
}

// Appends without clearing, so callers empty Nodes first. The pointers lead into the expressions
// of List and have to be gathered again once that list is replaced.
void AddParamNodes(TQVLExpressions* List, std::vector<TQVLExprNodeConst*>& Nodes) {
    if (List == nullptr) return;
    for (int32_t i = 0; i < List->Count(); ++i) {
        TQVLExprNodeList found;
        List->GetValue(i)->ExtractAllParameterNodes(found);
        // Parameter nodes of other classes are passed over, because the statement's list holds
        // constant nodes only.
        for (TQVLExprNode* n : found)
            if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) Nodes.push_back(c);
    }
}

} // namespace

// ---- CREATE ------------------------------------------------------------------------------------

TQVLCreateStoredFunction::TQVLCreateStoredFunction(TQVLLexer* Lexer,
                                                   const TQVLSQLDatabaseParams& aDatabaseParams,
                                                   void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLCreateStoredFunction::~TQVLCreateStoredFunction() {
    // There is a routine to free only if ExecSQL has not yet handed it to the catalogue.
    Quietly([&] { LCreateStoredFunction.reset(); });
    Wipe(FSQLScript);
}

void TQVLCreateStoredFunction::Parse() {
    TQVLLocalSession* session = LocalSession(*this, 12102, 12106);
    GetCurrentToken();
    TQVLStoredFunction* routine = nullptr;
    WideString script;
    try {
        session->ParseStoredFunction(LLex, Token, routine, script);
    } catch (...) {
        // The session returns the routine through a plain pointer, which nothing owns yet. If
        // parsing fails after it was created, it would leak without this; deleting null does
        // nothing.
        delete routine;
        throw;
    }
    LCreateStoredFunction.reset(routine);
    // Kept for later runs and for copies, which have no parsed routine to hand over.
    FSQLScript = script;
}

void TQVLCreateStoredFunction::ExecSQL(bool, bool, bool&) {
    RowsAffected = 0;
    TQVLLocalSession* session = LocalSession(*this, 12108, 12109);
    if (LCreateStoredFunction != nullptr) {
        // Ownership is given up only after this call returns. If it raises, the routine still
        // belongs to this statement and is freed with it.
        session->CreateStoredFunction(LCreateStoredFunction.get(), FSQLScript);
        (void)LCreateStoredFunction.release(); // the catalogue's now
        return;
    }
    // Run again, or a copy: the kept text is parsed anew into a routine of its own.
    if (FSQLScript.empty())
        throw EQVLException(50891, msg::SFMCreateRunTwice, {std::string(ClassName())});
    session->CreateStoredFunction(FSQLScript);
}

std::unique_ptr<TQVLSQLCommand> TQVLCreateStoredFunction::CreateCopy() {
    // A copy gets no lexer, so it cannot be parsed and depends on Assign for its content.
    return std::make_unique<TQVLCreateStoredFunction>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLCreateStoredFunction::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLCreateStoredFunction*>(Source);
    // A parsed routine can go to the catalogue only once, so it is not shared with the copy. With
    // the text alone, the copy's ExecSQL takes the path that parses anew.
    LCreateStoredFunction.reset();
    FSQLScript = source->FSQLScript;
}

// ---- DROP --------------------------------------------------------------------------------------

void TQVLDropStoredFunction::Parse() {
    GetCurrentToken();
    // Kept because the error for a missing name reports where the keyword stood.
    const TToken keyword = Token;
    if (!GetNextToken())
        throw EQVLException(12165, msg::SFMNameExpected, {keyword.LineNum, keyword.ColumnNum});
    if (!IsStringToken(Token)) RaiseTokenType(12162, Token);
    FFunctionName = Token.Text;
    GetNextToken();
    // DROP FUNCTION f, g would otherwise drop f alone and say nothing of g.
    CheckNoTokenLeft();
}

void TQVLDropStoredFunction::ExecSQL(bool, bool, bool&) {
    RowsAffected = 0;
    // The name is first looked up here and not in Parse, so a script can drop a routine that one
    // of its earlier statements creates.
    LocalSession(*this, 12163, 12164)->DropStoredFunction(FFunctionName);
}

std::unique_ptr<TQVLSQLCommand> TQVLDropStoredFunction::CreateCopy() {
    return std::make_unique<TQVLDropStoredFunction>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDropStoredFunction::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    FFunctionName = static_cast<const TQVLDropStoredFunction*>(Source)->FFunctionName;
}

// ---- ALTER -------------------------------------------------------------------------------------

TQVLAlterStoredFunction::TQVLAlterStoredFunction(TQVLLexer* Lexer,
                                                 const TQVLSQLDatabaseParams& aDatabaseParams,
                                                 void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLAlterStoredFunction::~TQVLAlterStoredFunction() {
    Wipe(FFunctionName);
    Wipe(FNewScript);
    Wipe(FNewFunctionName);
}

// After the keyword come three forms: name 'script', name MODIFY 'script' and name RENAME TO
// newname. The first two give the same fields.
void TQVLAlterStoredFunction::Parse() {
    GetCurrentToken();
    const TToken keyword = Token;
    if (!GetNextToken())
        throw EQVLException(12210, msg::SFMNameExpected, {keyword.LineNum, keyword.ColumnNum});
    if (!IsStringToken(Token)) RaiseTokenType(12211, Token);
    FFunctionName = Token.Text;
    const TToken name = Token;
    if (!GetNextToken())
        throw EQVLException(12212, msg::SFMAlterTypeExpectedAt, {name.LineNum, name.ColumnNum});
    // A quoted text straight after the name is the new script, with MODIFY left out.
    if (IsQuotedToken(Token)) {
        FAlterType = atModifyFunction;
        FNewScript = Token.Text;
    } else {
        // 12215 stands for a token that is no reserved word at all, 12214 below for a reserved
        // word other than MODIFY and RENAME.
        if (Token.TokenType != tktReservedWord) RaiseAtToken(12215, msg::SFMAlterTypeExpected);
        if (IsReservedWord(Token, rwMODIFY)) {
            FAlterType = atModifyFunction;
            const TToken modify = Token;
            if (!GetNextToken())
                throw EQVLException(12227, msg::SFMNewScriptExpected,
                                    {WideToUtf8(modify.Text), modify.LineNum, modify.ColumnNum});
            if (!IsQuotedToken(Token)) RaiseAtToken(12228, msg::SFMNewScriptExpected);
            FNewScript = Token.Text;
        } else if (IsReservedWord(Token, rwRENAME)) {
            FAlterType = atRenameFunction;
            if (!GetNextToken() || !IsReservedWord(Token, rwTO))
                RaiseAtToken(12213, msg::SFMAlterTypeExpected);
            if (!GetNextToken() || !IsStringToken(Token))
                RaiseAtToken(12216, msg::SFMNewNameExpected);
            FNewFunctionName = Token.Text;
        } else {
            RaiseAtToken(12214, msg::SFMAlterTypeExpected);
        }
    }
    // Must be read before GetNextToken replaces Token. This is the last token of the statement,
    // and ExecSQL reports its position if the type is unknown.
    FErrLine = Token.LineNum;
    FErrColumn = Token.ColumnNum;
    GetNextToken();
    CheckNoTokenLeft();
}

void TQVLAlterStoredFunction::ExecSQL(bool, bool, bool&) {
    RowsAffected = 0;
    TQVLBaseSession* session = FDatabaseParams.Session;
    // Any kind of session will do here, because both calls are methods of the base session; CREATE
    // and DROP insist on a local one.
    if (session == nullptr) throw EQVLException(12217, msg::NilPointerOccured);
    switch (FAlterType) {
    case atModifyFunction: session->AlterStoredFunction(FFunctionName, FNewScript); break;
    case atRenameFunction:
        session->AlterStoredFunctionRename(FFunctionName, FNewFunctionName);
        break;
    default: throw EQVLException(12229, msg::SFMAlterTypeNotParsed, {FErrLine, FErrColumn});
    }
}

std::unique_ptr<TQVLSQLCommand> TQVLAlterStoredFunction::CreateCopy() {
    return std::make_unique<TQVLAlterStoredFunction>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLAlterStoredFunction::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLAlterStoredFunction*>(Source);
    FFunctionName = source->FFunctionName;
    FNewScript = source->FNewScript;
    FNewFunctionName = source->FNewFunctionName;
    FAlterType = source->FAlterType;
    // The position goes along so that an error raised by a copy still points to the place in the
    // parsed text.
    FErrLine = source->FErrLine;
    FErrColumn = source->FErrColumn;
}

// ---- EXECUTE -----------------------------------------------------------------------------------

TQVLExecuteStoredFunction::TQVLExecuteStoredFunction(TQVLLexer* Lexer,
                                                     const TQVLSQLDatabaseParams& aDatabaseParams,
                                                     void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLExecuteStoredFunction::~TQVLExecuteStoredFunction() {
    Quietly([&] { FParams.reset(); });
}

void TQVLExecuteStoredFunction::Parse() {
    GetCurrentToken();
    const TToken keyword = Token;
    if (!GetNextToken())
        throw EQVLException(12178, msg::SFMNameExpected, {keyword.LineNum, keyword.ColumnNum});
    if (!IsStringToken(Token)) RaiseTokenType(12179, Token);
    // Copied because parsing the arguments moves Token on, while the name and its position are
    // needed afterwards.
    const TToken name = Token;
    auto* session = dynamic_cast<TQVLLocalSession*>(FDatabaseParams.Session);
    if (session == nullptr) RaiseAtToken(12181, msg::SFMNoDefaultSession);
    TQVLExpressions* params = nullptr;
    // The enclosing routine is passed along with the lexer, as the arguments may name its
    // parameters and local variables.
    TQVLStoredFunction* found = session->ParseStoredFunctionParams(
        LLex, static_cast<TQVLStoredFunction*>(LStoredFunction), Token, params);
    // Taken over before the result is tested, so the list is freed even when the call below
    // raises.
    FParams.reset(params);
    if (found == nullptr) {
        // Puts the name back as the current token, so that the error points to the routine and not
        // to where argument parsing stopped.
        Token = name;
        RaiseAtToken(12180, msg::SFMCallNotParsed);
    }
    // Only the name is kept, not the routine found: ExecSQL looks it up again and so runs the one
    // that has the name at that time.
    FFunctionName = name.Text;
    FLine = name.LineNum;
    FColumn = name.ColumnNum;
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i) {
            TQVLExpression* e = FParams->GetValue(i);
            e->LSQLCommand = this;
            e->LParams = LParams;
        }
    LParamExprNodes.clear();
    AddParamNodes(FParams.get(), LParamExprNodes);
    // The session has moved the lexer past the arguments, so the current token is fetched again
    // before the check for leftovers.
    GetCurrentToken();
    CheckNoTokenLeft();
}

void TQVLExecuteStoredFunction::ExecSQL(bool, bool, bool&) {
    RowsAffected = 0;
    TQVLBaseSession* session = FDatabaseParams.Session;
    // A null session needs no check of its own: it gives an empty pin and ends in 12182 like an
    // unknown name.
    TQVLStoredFunctionPin routine = PinStoredFunction(session, FFunctionName);
    if (!routine) throw EQVLException(12182, msg::SFMCannotFind, {FFunctionName});
    const int32_t count = FParams == nullptr ? 0 : FParams->Count();
    std::vector<const TQVLVariant*> args(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        TQVLExpression* e = FParams->GetValue(i);
        // Set at each run, since the session and parameter list may have changed since parsing, as
        // they do for a copy bound to a call.
        e->LSession = session;
        e->LParams = LParams;
        args[static_cast<size_t>(i)] = e->GetValue(true);
    }
    // There is no cell for a result, so the value of a function called this way is dropped.
    // Without arguments count is 0 and args is empty.
    routine->Call(session, args.data(), count, nullptr, true, FLine, FColumn);
}

void TQVLExecuteStoredFunction::UpdateExpressionParams() {
    if (FParams == nullptr) return;
    for (int32_t i = 0; i < FParams->Count(); ++i) {
        TQVLExpression* e = FParams->GetValue(i);
        e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        e->LSession = FDatabaseParams.Session;
        e->LParams = LParams;
        // In a copy the arguments have to refer to the copy, not to the statement they were copied
        // from.
        e->LSQLCommand = this;
        e->UpdateExpressionParams();
    }
    // After Assign the arguments are new objects, so pointers gathered earlier no longer belong to
    // them. The list is rebuilt from the current ones.
    LParamExprNodes.clear();
    AddParamNodes(FParams.get(), LParamExprNodes);
}

std::unique_ptr<TQVLSQLCommand> TQVLExecuteStoredFunction::CreateCopy() {
    return std::make_unique<TQVLExecuteStoredFunction>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLExecuteStoredFunction::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLExecuteStoredFunction*>(Source);
    FFunctionName = source->FFunctionName;
    FLine = source->FLine;
    FColumn = source->FColumn;
    // Emptied first, so that a source without arguments leaves none here instead of the previous
    // ones.
    FParams.reset();
    if (source->FParams != nullptr) {
        FParams = std::make_unique<TQVLExpressions>();
        // Copies the expressions only. Their statement pointer and the list of parameter nodes are
        // set by UpdateExpressionParams, which has to follow.
        FParams->Assign(source->FParams.get());
    }
}

// ---- Factories ---------------------------------------------------------------------------------

void RegisterRoutineStatements() {
    // Ties each statement kind to the class that parses and runs it. This has to happen before a
    // statement of that kind is asked for.
    InstallStatementFactory<TQVLCreateStoredFunction>(skCreateStoredFunction);
    InstallStatementFactory<TQVLDropStoredFunction>(skDropStoredFunction);
    InstallStatementFactory<TQVLAlterStoredFunction>(skAlterStoredFunction);
    InstallStatementFactory<TQVLExecuteStoredFunction>(skExecuteStoredFunction);
    // The procedural statements are installed here too, so this one call covers all that a routine
    // body adds to plain SQL.
    InstallStatementFactory<TQVLSQLAssign>(skAssign);
    InstallStatementFactory<TQVLRSQLBeginEndCommandsBlock>(skBeginEnd);
    InstallStatementFactory<TQVLSQLIfThenElse>(skIfThenElse);
}

} // namespace qvl
