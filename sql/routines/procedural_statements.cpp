/*
 * Parses, runs and copies three statements of routine bodies: the assignment, the BEGIN ... END
 * block and IF. Parse reads from the lexer and builds expressions and nested statements, the
 * latter through the dispatcher that NestedProcessor sets up. ExecSQL then evaluates the
 * expressions and runs the nested statements, whose affected rows are passed up to the outer one.
 * A copy starts empty in CreateCopy and is filled by Assign. The parameter collection and the
 * enclosing routine are held as plain pointers, and UpdateExpressionParams hands a new collection
 * down to expressions and nested statements.
 */
#include "sql/routines/procedural_statements.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "sql/processor/sql_processors.h"
#include "sql/routines/routine_nodes.h"
#include "sql/routines/stored_function.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"

namespace qvl {

namespace {

// Appends pointers to those parameter nodes that are constants; the expression keeps owning them.
// The list is valid only as long as that expression, so callers clear it and collect again after a
// change. A null expression adds nothing.
void AddParamNodes(TQVLExpression* E, std::vector<TQVLExprNodeConst*>& List) {
    if (E == nullptr) return;
    TQVLExprNodeList nodes;
    E->ExtractAllParameterNodes(nodes);
    for (TQVLExprNode* n : nodes)
        if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) List.push_back(c);
}

// A new expression of a statement: its session, the call's list, the enclosing routine and the
// statement's database context.
std::unique_ptr<TQVLExpression> NewExpression(TQVLSQLCommand& Statement) {
    auto e = std::make_unique<TQVLExpression>(Statement.FDatabaseParams.Session, Statement.LParams);
    e->LSQLCommand = &Statement;
    e->LStoredFunction = static_cast<TQVLStoredFunction*>(Statement.LStoredFunction);
    e->FInMemory = Statement.GetInMemory();
    e->FDatabaseName = Utf8ToWide(Statement.GetDatabaseName());
    e->FSessionName = Utf8ToWide(Statement.GetSessionName());
    e->FCaseInsensitive = Statement.FDatabaseParams.CaseInsensitive;
    return e;
}

// The dispatcher of the statements nested in a block or an IF: the enclosing routine and the
// statement's session and database, without the parameter collection of the outer query (a
// parameter's value comes with its token and the outer statement hands new values on).
std::unique_ptr<TQVLBaseSQLProcessor> NestedProcessor(TQVLSQLCommand& Statement) {
    auto processor =
        std::make_unique<TQVLBaseSQLProcessor>(Statement.LStoredFunction, Statement.FDatabaseParams.Session);
    processor->FDefaultDatabaseParams = Statement.FDatabaseParams;
    // Must follow the copy above, which has just brought the outer collection along.
    processor->FDefaultDatabaseParams.Params = nullptr;
    processor->FCaseInsensitive = Statement.FDatabaseParams.CaseInsensitive;
    return processor;
}

// A missing statement stays missing, so an IF without ELSE copies as such. The copy gets the
// session and collection of its new owner, not those of the source.
std::unique_ptr<TQVLSQLCommand> CopyNested(const std::unique_ptr<TQVLSQLCommand>& Source,
                                           TQVLSQLCommand& Owner) {
    if (Source == nullptr) return nullptr;
    return Source->MakeCopy(Owner.FDatabaseParams.Session, Owner.LParams);
}

} // namespace

// ---- Assignment --------------------------------------------------------------------------------

TQVLSQLAssign::TQVLSQLAssign(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLSQLAssign::~TQVLSQLAssign() {
    // The target node refers to the expression as its parent, so it goes first.
    FVariable.reset();
    FExpression.reset();
}

void TQVLSQLAssign::Parse() {
    if (!GetCurrentToken()) RaiseEndOfCommand(12056);
    // RESULT is a reserved word and not a tktString, so it has to be let in separately to serve as
    // a target.
    if (Token.TokenType != tktString && !IsReservedWord(Token, rwRESULT))
        RaiseAtToken(12057, msg::SFMVariableNameExpected);
    const WideString name = Token.Text;
    auto* routine = static_cast<TQVLStoredFunction*>(LStoredFunction);
    // A session variable is bound by its name, with index -1 and no routine. Any other name needs
    // an index in the enclosing routine; outside a routine the index is -1 too and raises 12055.
    if (IsSessionVariableName(name)) {
        FVariable = std::make_unique<TQVLExprNodeVariable>(nullptr, -1, nullptr, name);
    } else {
        const int32_t index = routine == nullptr ? -1 : routine->GetParamIndex(name);
        if (index < 0) throw EQVLException(12055, msg::SFMVariableNotDefined, {name});
        FVariable = std::make_unique<TQVLExprNodeVariable>(nullptr, index, routine, name);
    }
    if (!GetNextToken()) RaiseEndOfCommand(12058);
    if (Token.TokenType != tktAssign)
        throw EQVLException(12059, msg::ParseTokenExpected,
                            {std::string(":="), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    if (!GetNextToken()) RaiseEndOfCommand(12060);
    FExpression = NewExpression(*this);
    FExpression->ParseForValueExpression(LLex);
    if (FExpression->IsEmpty()) RaiseAtToken(12060, msg::SQLExpressionExpected);
    // Only now does the expression exist; the node was made without a parent because the target
    // stands before the expression in the text.
    FVariable->SetParentExpr(FExpression.get());
    CollectParamNodes();
    CheckNoTokenLeft();
}

void TQVLSQLAssign::CollectParamNodes() {
    LParamExprNodes.clear();
    AddParamNodes(FExpression.get(), LParamExprNodes);
}

void TQVLSQLAssign::ExecSQL(bool, bool, bool&) {
    RowsAffected = 0;
    if (FExpression == nullptr || FVariable == nullptr)
        throw EQVLException(12056, msg::NilPointerOccured);
    // Set again at each run, since the statement may have been given another session or collection
    // after it was parsed.
    FExpression->LSession = FDatabaseParams.Session;
    FExpression->LParams = LParams;
    TQVLSQLParam* target = FVariable->Variable();
    TQVLVariant* value = FExpression->GetValue(true);
    // The expression can yield the target itself, as "a := a" may do, and then there is nothing to
    // assign.
    if (value == target) return;
    // A session variable, and a routine variable declared without a size, take the size of
    // each value; a declared size cuts what is assigned.
    int32_t cap = 0;
    // For "VAR s: CHAR(10)" the declaration holds 10, which becomes the cap. An index at or past
    // the count has no declaration there, so its cap stays 0.
    if (!FVariable->FIsSessionVar && FVariable->LStoredFunction != nullptr &&
        FVariable->LStoredFunction->FParams != nullptr &&
        FVariable->FParamIndex < FVariable->LStoredFunction->FParams->GetCount())
        cap = FVariable->LStoredFunction->FParams->GetValue(FVariable->FParamIndex)->GetMaxStrLen();
    // Set before the value is assigned, so that the limit is in force when the value arrives.
    target->SetMaxStrLen(cap);
    if (value == nullptr)
        target->SetNull(bftUnknown);
    else
        target->Assign(value, true, false);
}

void TQVLSQLAssign::UpdateExpressionParams() {
    if (FExpression == nullptr) return;
    // The expression gets its pointers before it updates its parameters, and the nodes are
    // collected last so that the list matches the outcome.
    FExpression->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
    FExpression->LParams = LParams;
    FExpression->LSession = FDatabaseParams.Session;
    FExpression->UpdateExpressionParams();
    CollectParamNodes();
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLAssign::CreateCopy() {
    // The copy has no lexer to parse from; its content comes from Assign.
    return std::make_unique<TQVLSQLAssign>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLAssign::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    // The cast is unchecked: Source must be a TQVLSQLAssign. The expression is copied before the
    // target, because the new node takes it as its parent.
    const auto* source = static_cast<const TQVLSQLAssign*>(Source);
    FVariable.reset();
    FExpression.reset();
    if (source->FExpression != nullptr) {
        FExpression = std::make_unique<TQVLExpression>(FDatabaseParams.Session, LParams);
        FExpression->Assign(*source->FExpression, true);
        FExpression->LSQLCommand = this;
    }
    if (source->FVariable != nullptr) {
        FVariable = std::make_unique<TQVLExprNodeVariable>(FExpression.get(), 0, nullptr, WideString());
        FVariable->Assign(source->FVariable.get());
        FVariable->SetParentExpr(FExpression.get());
    }
}

// ---- Block -------------------------------------------------------------------------------------

TQVLRSQLBeginEndCommandsBlock::TQVLRSQLBeginEndCommandsBlock(
    TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams, void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLRSQLBeginEndCommandsBlock::~TQVLRSQLBeginEndCommandsBlock() = default;

void TQVLRSQLBeginEndCommandsBlock::Parse() {
    if (!GetCurrentToken() || !IsReservedWord(Token, rwBEGIN))
        throw EQVLException(12240, msg::ParseTokenExpected,
                            {std::string("BEGIN"), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    std::unique_ptr<TQVLBaseSQLProcessor> processor = NestedProcessor(*this);
    {
        TQVLElseMayFollow noElse(false);
        // Counts the open BEGINs. In "BEGIN a := 1; BEGIN b := 2; END; END" it goes 1, 2, 1, 0,
        // and both assignments land in the same FCommands, so the inner block makes no statement
        // of its own.
        int32_t depth = 0;
        do {
            if (IsReservedWord(Token, rwBEGIN)) {
                // Each BEGIN written inside holds a level while its statements are parsed.
                if (depth >= QVLMaxSQLNesting)
                    throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
                ++depth;
            } else if (IsReservedWord(Token, rwEND)) {
                --depth;
            } else {
                std::unique_ptr<TQVLSQLCommand> statement = processor->ParseSQLCommand(*LLex, Token);
                if (statement == nullptr) RaiseAtToken(12239, msg::SFMCannotParseBlockCommand);
                FCommands.push_back(std::move(statement));
            }
            if (depth == 0) {
                // Reads past the closing END, so that what follows, such as the ELSE of an IF
                // around the block, becomes the current token.
                GetNextToken();
                break;
            }
            // A semicolon ends the lexer's command but not the block, so the search goes on in the
            // following commands and skips empty ones. If none has a token, the error points to
            // the last token read.
            if (!GetNextToken()) {
                const TToken last = Token;
                bool found = false;
                while (LLex->GetNextCommand())
                    if (LLex->GetCurrentToken(Token)) {
                        found = true;
                        break;
                    }
                if (!found)
                    throw EQVLException(12245, msg::SQLUnexpectedEnd,
                                        {last.LineNum, last.ColumnNum});
            }
        } while (depth > 0);
    }
    // The braces above have ended noElse, so the check for left-over tokens runs outside its
    // scope.
    GetCurrentToken();
    CheckNoTokenLeft();
}

void TQVLRSQLBeginEndCommandsBlock::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    TQVLSQLNestingGuard level;
    RowsAffected = 0;
    // Statements run in written order, and an exception from one keeps the rest from running. Two
    // statements with 2 and 3 affected rows give 5.
    for (auto& statement : FCommands) {
        if (statement == nullptr) throw EQVLException(12241, msg::NilPointerOccured);
        statement->ExecSQL(IsRoot, RequestLive, ReadOnly);
        RowsAffected += statement->RowsAffected;
    }
}

void TQVLRSQLBeginEndCommandsBlock::UpdateParams(TQVLSQLParams* SQLParams) {
    for (auto& statement : FCommands)
        if (statement != nullptr) statement->UpdateParams(SQLParams);
}

void TQVLRSQLBeginEndCommandsBlock::UpdateExpressionParams() {
    for (auto& statement : FCommands)
        if (statement != nullptr) {
            // Set before the call, because the statements of this unit hand their own LParams on
            // to their expressions.
            statement->LParams = LParams;
            statement->UpdateExpressionParams();
        }
}

std::unique_ptr<TQVLSQLCommand> TQVLRSQLBeginEndCommandsBlock::CreateCopy() {
    return std::make_unique<TQVLRSQLBeginEndCommandsBlock>(nullptr, FDatabaseParams,
                                                           LStoredFunction);
}

void TQVLRSQLBeginEndCommandsBlock::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLRSQLBeginEndCommandsBlock*>(Source);
    FCommands.clear();
    for (const auto& statement : source->FCommands)
        FCommands.push_back(CopyNested(statement, *this));
}

// ---- IF ... THEN ... ELSE ----------------------------------------------------------------------

TQVLSQLIfThenElse::TQVLSQLIfThenElse(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                                     void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLSQLIfThenElse::~TQVLSQLIfThenElse() = default;

void TQVLSQLIfThenElse::Parse() {
    if (!GetCurrentToken()) RaiseEndOfCommand(12231);
    // Throws on each call, so the parse does not go on after it. Token is captured by reference,
    // and the message shows the token current at that moment.
    auto expected = [&](int32_t Code, const char* What) {
        throw EQVLException(Code, msg::ParseTokenExpected,
                            {std::string(What), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    };
    if (!IsReservedWord(Token, rwIF)) expected(12232, "IF");
    if (!GetNextToken()) RaiseEndOfCommand(12233);
    FIfCondition = NewExpression(*this);
    FIfCondition->ParseForBooleanExpression(LLex);
    LParamExprNodes.clear();
    AddParamNodes(FIfCondition.get(), LParamExprNodes);
    if (!GetCurrentToken() || !IsReservedWord(Token, rwTHEN)) expected(12234, "THEN");
    if (!GetNextToken()) RaiseEndOfCommand(12242);
    std::unique_ptr<TQVLBaseSQLProcessor> processor = NestedProcessor(*this);
    {
        // The permission for ELSE covers only the THEN statement. In "IF a THEN IF b THEN x ELSE
        // y" the inner IF parses x, finds ELSE as its current token and takes y; the outer one
        // then finds no ELSE left.
        TQVLElseMayFollow elseMayFollow(true);
        FThenCommand = processor->ParseSQLCommand(*LLex, Token);
    }
    if (FThenCommand == nullptr) RaiseAtToken(12244, msg::SFMCannotParseBlockCommand);
    if (GetCurrentToken() && IsReservedWord(Token, rwELSE)) {
        if (!GetNextToken()) RaiseEndOfCommand(12235);
        FElseCommand = processor->ParseSQLCommand(*LLex, Token);
        // The nested parse has moved the lexer, so Token is read afresh before the check for
        // left-over tokens.
        GetCurrentToken();
    }
    CheckNoTokenLeft();
}

void TQVLSQLIfThenElse::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    TQVLSQLNestingGuard level;
    RowsAffected = 0;
    if (FIfCondition == nullptr) throw EQVLException(12243, msg::NilPointerOccured);
    FIfCondition->LSession = FDatabaseParams.Session;
    FIfCondition->LParams = LParams;
    TQVLSQLCommand* branch = nullptr;
    if (FIfCondition->GetResult()) {
        if (FThenCommand == nullptr) throw EQVLException(12244, msg::NilPointerOccured);
        branch = FThenCommand.get();
    } else {
        // May be null: a false condition without ELSE runs nothing and leaves 0 affected rows,
        // whereas a missing THEN statement is an error.
        branch = FElseCommand.get();
    }
    if (branch == nullptr) return;
    branch->ExecSQL(IsRoot, RequestLive, ReadOnly);
    RowsAffected = branch->RowsAffected;
}

void TQVLSQLIfThenElse::UpdateParams(TQVLSQLParams* SQLParams) {
    TQVLSQLCommand::UpdateParams(SQLParams);
    if (FThenCommand != nullptr) FThenCommand->UpdateParams(SQLParams);
    if (FElseCommand != nullptr) FElseCommand->UpdateParams(SQLParams);
}

void TQVLSQLIfThenElse::UpdateExpressionParams() {
    if (FIfCondition != nullptr) {
        FIfCondition->LSession = FDatabaseParams.Session;
        FIfCondition->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        FIfCondition->LParams = LParams;
        FIfCondition->UpdateExpressionParams();
        LParamExprNodes.clear();
        AddParamNodes(FIfCondition.get(), LParamExprNodes);
    }
    for (TQVLSQLCommand* branch : {FThenCommand.get(), FElseCommand.get()})
        if (branch != nullptr) {
            branch->LParams = LParams;
            branch->UpdateExpressionParams();
        }
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLIfThenElse::CreateCopy() {
    return std::make_unique<TQVLSQLIfThenElse>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLIfThenElse::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLSQLIfThenElse*>(Source);
    FIfCondition.reset();
    if (source->FIfCondition != nullptr) {
        FIfCondition = std::make_unique<TQVLExpression>(FDatabaseParams.Session, LParams);
        FIfCondition->Assign(*source->FIfCondition, true);
        FIfCondition->LSQLCommand = this;
    }
    // A source without ELSE gives a null branch, which ExecSQL treats as nothing to run.
    FThenCommand = CopyNested(source->FThenCommand, *this);
    FElseCommand = CopyNested(source->FElseCommand, *this);
}

} // namespace qvl
