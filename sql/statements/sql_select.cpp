/*
 * Turns the tokens of a SELECT, or of the short GET TABLES form, into a parsed query block and
 * later turns that block into a tree of operators that can run it. Parse walks the clauses in
 * their fixed order and fills the select list, the table references, the WHERE and HAVING
 * expressions and the grouping fields; a join folds two table references into one tree node. The
 * parsing methods share Token as their one-token view of the lexer: each starts on the first token
 * of its construct and leaves Token on the first one it did not use. BuildAOTree then builds from
 * the bottom up, tables and joins first, then filters, grouping, row limit, result fields and
 * order. It consumes copies of the conditions, so the parsed block itself stays whole.
 */
#include "sql/statements/sql_select.h"

#include <limits>
#include <optional>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "platform/unicode.h"
#include "sql/operators/group_operator.h"
#include "sql/operators/join_operator.h"
#include "sql/operators/table_operator.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/token_writer.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"
#include "storage/session/base_session.h"

namespace qvl {

namespace {

// A token set is a bit mask in which the token type is the bit's position, so a type of 3 is
// tested against the mask value 8.
bool InSet(TTokenTypes Set, const TToken& T) { return (Set & (TTokenTypes{1} << T.TokenType)) != 0; }

bool IsName(const TToken& T) { return InSet(tsNames, T); }

// An integer token as an Int32; false when it does not fit.
bool TokenInt32(const TToken& T, int32_t& Value) {
    // The length limit keeps the sum below inside 64 bits: twelve digits reach at most
    // 999999999999. That is why the 32-bit range can wait until after the loop, where 2147483648
    // is refused and 2147483647 passes. A sign is not a digit, so the result is never negative.
    if (T.TokenType != tktInt || T.Text.empty() || T.Text.size() > 12) return false;
    int64_t v = 0;
    for (char16_t c : T.Text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    if (v > std::numeric_limits<int32_t>::max()) return false;
    Value = static_cast<int32_t>(v);
    return true;
}

// Callers need a copy because building the operator tree takes conditions apart until they are
// empty. A null source gives a null copy, which stands for an absent clause.
std::unique_ptr<TQVLExpression> CopyExpression(const TQVLExpression* Source) {
    if (Source == nullptr) return nullptr;
    auto copy = std::make_unique<TQVLExpression>(Source->LSession, Source->LParams);
    copy->Assign(*Source, true);
    return copy;
}

} // namespace

// ---- Table references --------------------------------------------------------------------------

TQVLTableReference::TQVLTableReference() = default;
TQVLTableReference::~TQVLTableReference() = default;

// Turns this node into the join in place: its former content moves to a new left child and
// RightNode becomes the right child. Pointers and references to this node stay valid, so a chain
// grows by repeated calls. For A JOIN B JOIN C the first call makes (A, B) and the second makes
// ((A, B), C).
void TQVLTableReference::MakeJoin(std::unique_ptr<TQVLTableReference> RightNode,
                                  TQVLJoinType JType, bool IsNatural,
                                  std::unique_ptr<TQVLWideStringList> Fields,
                                  std::unique_ptr<TQVLExpression> OnCondition) {
    auto left = std::make_unique<TQVLTableReference>();
    left->TableType = TableType;
    left->SessionName = SessionName;
    left->DatabaseName = DatabaseName;
    left->TableName = TableName;
    left->Pseudonym = Pseudonym;
    left->InMemory = InMemory;
    left->NaturalJoin = NaturalJoin;
    left->JoinType = JoinType;
    // The old children must leave this node before LeftTable is set to the new child below, or the
    // earlier part of the chain would be destroyed. The names above are copied, not moved, so a
    // join node still carries those of its former self; check TableType before reading them.
    left->LeftTable = std::move(LeftTable);
    left->RightTable = std::move(RightTable);
    left->UsingFields = std::move(UsingFields);
    left->SearchCondition = std::move(SearchCondition);
    left->SubQuerySQL = SubQuerySQL;
    left->SystemTable = SystemTable;
    LeftTable = std::move(left);
    RightTable = std::move(RightNode);
    TableType = attJoinedTable;
    JoinType = JType;
    NaturalJoin = IsNatural;
    UsingFields = std::move(Fields);
    SearchCondition = std::move(OnCondition);
}

// Makes a deep copy: child references, the USING list and the condition are all built anew, so the
// two trees share no nodes. Self-assignment must return early because the resets below would
// delete the very children about to be copied.
void TQVLTableReference::Assign(const TQVLTableReference* Source) {
    if (Source == nullptr) throw EQVLException(12189, msg::NilPointerOccured);
    if (Source == this) return;
    TableType = Source->TableType;
    SessionName = Source->SessionName;
    DatabaseName = Source->DatabaseName;
    TableName = Source->TableName;
    SubQuerySQL = Source->SubQuerySQL;
    Pseudonym = Source->Pseudonym;
    InMemory = Source->InMemory;
    NaturalJoin = Source->NaturalJoin;
    JoinType = Source->JoinType;
    SystemTable = Source->SystemTable;
    LeftTable.reset();
    RightTable.reset();
    if (Source->LeftTable) {
        LeftTable = std::make_unique<TQVLTableReference>();
        LeftTable->Assign(Source->LeftTable.get());
    }
    if (Source->RightTable) {
        RightTable = std::make_unique<TQVLTableReference>();
        RightTable->Assign(Source->RightTable.get());
    }
    UsingFields.reset();
    if (Source->UsingFields) {
        UsingFields = std::make_unique<TQVLWideStringList>();
        for (int32_t i = 0; i < Source->UsingFields->Count(); ++i)
            UsingFields->Add(Source->UsingFields->GetStrings(i));
    }
    SearchCondition = CopyExpression(Source->SearchCondition.get());
}

// Walks the join tree, children first, and points every ON condition at the given function,
// session and parameters before letting the expression refresh itself.
void TQVLTableReference::UpdateExpressionParams(void* aStoredFunction, TQVLBaseSession* aSession,
                                                TQVLSQLParams* aParams) {
    if (LeftTable) LeftTable->UpdateExpressionParams(aStoredFunction, aSession, aParams);
    if (RightTable) RightTable->UpdateExpressionParams(aStoredFunction, aSession, aParams);
    if (SearchCondition) {
        SearchCondition->LStoredFunction = static_cast<TQVLStoredFunction*>(aStoredFunction);
        SearchCondition->LSession = aSession;
        SearchCondition->LParams = aParams;
        SearchCondition->UpdateExpressionParams();
    }
    // Without a session the conditions have still been rebound, but the names and the memory flag
    // keep their present values.
    if (aSession == nullptr) return;
    SessionName = aSession->FSessionName;
    if (!InMemory) {
        InMemory = aSession->FInMemory;
        DatabaseName = aSession->FDatabaseName;
    }
    // This matters for a reference that was already in memory and has no database name; the branch
    // above has dealt with the others.
    if (DatabaseName.empty()) DatabaseName = aSession->FDatabaseName;
}

// ---- Query block -----------------------------------------------------------------------

TQVLSQLSelect::TQVLSQLSelect(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction, bool DoNotParseOrderBy, bool aSubQuery)
    : TQVLSQLCursorCommand(Lexer, aDatabaseParams, aStoredFunction),
      GroupByFields(std::make_unique<TQVLFields>()),
      FDoNotParseOrderBy(DoNotParseOrderBy || aSubQuery) {
    // A sub-query also switches off ORDER BY parsing, whatever DoNotParseOrderBy says. FSubQuery
    // itself is used later, when BuildAOTree hands out the parts of WHERE and HAVING.
    FSubQuery = aSubQuery;
}

TQVLSQLSelect::~TQVLSQLSelect() = default;

// For places where the grammar demands another token. Where the command may properly end, call
// GetNextToken or GetCurrentToken and test the result instead.
void TQVLSQLSelect::Advance() {
    if (!GetNextToken()) RaiseEndOfCommand(30161);
}

// The message quotes the text and position of Token, so call this while Token is still the
// offending one.
void TQVLSQLSelect::RaiseExpected(int32_t NativeCode, std::string_view Expected) const {
    throw EQVLException(NativeCode, msg::SQLExpectedToken,
                        {std::string(Expected), WideToUtf8(Token.Text), Token.LineNum,
                         Token.ColumnNum});
}

// Gives a new expression the surroundings it needs before it parses: session, parameters, stored
// function, database and case rule. It keeps a plain pointer back to this command and does not own
// it.
std::unique_ptr<TQVLExpression> TQVLSQLSelect::NewExpression() {
    auto e = std::make_unique<TQVLExpression>(FDatabaseParams.Session, LParams);
    e->LSQLCommand = this;
    e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
    e->FInMemory = GetInMemory();
    e->FDatabaseName = Utf8ToWide(GetDatabaseName());
    e->FSessionName = Utf8ToWide(GetSessionName());
    e->FCaseInsensitive = FDatabaseParams.CaseInsensitive;
    return e;
}

// After FROM, every clause is optional and the method returns as soon as the tokens run out.
// Clauses are looked for once, in order, so a token that fits none of the remaining ones is left
// in Token for the caller.
void TQVLSQLSelect::Parse() {
    if (!GetCurrentToken()) throw EQVLException(30155, msg::SQLBlankCommand);
    if (IsReservedWord(Token, rwGET)) {
        ParseGetTables();
        return;
    }
    if (!IsReservedWord(Token, rwSELECT)) RaiseAtToken(30156, msg::SQLTokenExpected);
    Advance();
    if (IsReservedWord(Token, rwALL) || IsReservedWord(Token, rwDISTINCT)) {
        Distinct = IsReservedWord(Token, rwDISTINCT);
        Advance();
    }
    // TOP takes a row count and, after a comma, a first row: TOP 10, 5 sets TopRowCount to 10 and
    // FirstRowNo to 5. The comma here belongs to TOP, so it must be handled before the select list
    // is read.
    if (IsReservedWord(Token, rwTOP)) {
        ExpectNextToken(TokenSet({tktInt}), 30158, msg::SQLIntegerExpected);
        if (!TokenInt32(Token, TopRowCount)) RaiseAtToken(30158, msg::SQLIntegerExpected);
        Advance();
        if (Token.Text == u",") {
            ExpectNextToken(TokenSet({tktInt}), 30159, msg::SQLIntegerExpected);
            if (!TokenInt32(Token, FirstRowNo)) RaiseAtToken(30159, msg::SQLIntegerExpected);
            Advance();
        }
    }
    ParseSelectList();
    // The INTO target is read through the command's own TableName and DatabaseName, which serve as
    // scratch space. They are cleared before, so that no old value leaks in, and after, so that
    // the target is not taken for the query's own table.
    if (IsReservedWord(Token, rwINTO)) {
        ExpectNextToken(tsNamesOrKeyword, 30165, msg::SQLTableNameExpected);
        DatabaseName.clear();
        TableName.clear();
        IntoMemory = false;
        ParseTableName();
        IntoTable = TableName;
        IntoDatabase = DatabaseName;
        TableName.clear();
        DatabaseName.clear();
        TableAlias.clear();
        if (!GetCurrentToken()) RaiseEndOfCommand(30161);
    }
    // A query without FROM, at the command's end or not, names the FROM it lacks.
    if (!IsReservedWord(Token, rwFROM)) RaiseExpected(30184, "FROM");
    ExpectNextToken(tsNamesKeywordOrParen, 30180, msg::SQLTableNameExpected);
    if (!ParseTableReference(nullptr)) RaiseAtToken(30183, msg::SQLTableNameExpected);
    // Each call below appends one entry to FromTables, so its size is the number of tables read so
    // far. With a limit of 3, the third table is accepted and the comma after it raises the error.
    while (GetCurrentToken() && Token.TokenType == tktComma) {
        // A list of tables builds a chain of joins: longer than the nesting limit, it is
        // refused as it is read, before any table opens.
        if (static_cast<int32_t>(FromTables.size()) >= QVLMaxSQLNesting)
            throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
        ExpectNextToken(tsNamesKeywordOrParen, 30181, msg::SQLTableNameExpected);
        if (!ParseTableReference(nullptr)) RaiseAtToken(30182, msg::SQLTableNameExpected);
    }
    // INTO belongs between the select list and FROM. This check runs after the table list and
    // again after WHERE, so a misplaced INTO gets its own message there.
    auto intoAfterFrom = [&] {
        if (IsReservedWord(Token, rwINTO))
            throw EQVLException(11337, msg::SQLIntoAfterFrom, {Token.LineNum, Token.ColumnNum});
    };
    if (!GetCurrentToken()) return;
    intoAfterFrom();
    if (IsReservedWord(Token, rwWHERE)) {
        Advance();
        SearchCondition = NewExpression();
        SearchCondition->ParseForBooleanExpression(LLex);
        if (!GetCurrentToken()) return;
        intoAfterFrom();
    }
    if (IsReservedWord(Token, rwGROUP)) {
        ExpectNextToken(0, 30185, msg::SQLExpectedToken);
        if (!IsReservedWord(Token, rwBY)) RaiseExpected(30185, "BY");
        Advance();
        for (;;) {
            // The expression parser moves Token on, so the first token is kept to let the error
            // point at the start of the item. Grouping takes plain fields; the parsed expression
            // is dropped once its table and field names are stored.
            const TToken first = Token;
            auto e = NewExpression();
            e->ParseForValueExpression(LLex);
            if (!e->IsField()) {
                Token = first;
                RaiseAtToken(10409, msg::SQLFieldNameExpected);
            }
            TQVLSelectListItem item;
            e->GetFieldInfo(item.FTableName, item.FFieldName);
            GroupByFields->Append(std::move(item));
            if (!GetCurrentToken() || Token.TokenType != tktComma) break;
            ExpectNextToken(tsNamesOrKeyword, 10410, msg::SQLUnexpectedToken);
        }
        if (!GetCurrentToken()) return;
    }
    if (IsReservedWord(Token, rwHAVING)) {
        const TToken having = Token;
        Advance();
        HavingCondition = NewExpression();
        HavingCondition->ParseForBooleanExpression(LLex);
        // Grouping exists when there is a GROUP BY field or an aggregate in the select list. An
        // aggregate found in HAVING alone does not count, so SELECT a FROM t HAVING COUNT(*) > 1
        // is refused. BuildAOTree decides by the same two tests; keep them in step, or an accepted
        // HAVING could be skipped there.
        bool grouping = GroupByFields->ItemCount() > 0;
        for (TQVLSelectListItem& item : SelectList)
            if (item.ValueExpr && item.ValueExpr->IsAggregated()) grouping = true;
        // A HAVING with nothing to group would be dropped unseen; it is refused instead.
        if (!grouping)
            throw EQVLException(50680, msg::SQLHavingWithoutGrouping,
                                {having.LineNum, having.ColumnNum});
        if (!GetCurrentToken()) return;
    }
    // When ORDER BY is not to be parsed here, ORDER stays in Token for whoever called Parse.
    if (IsReservedWord(Token, rwORDER) && !FDoNotParseOrderBy) ParseOrderBy();
}

// Reads items up to the first token that is not a comma and leaves it in Token, where Parse
// expects INTO or FROM. A bare * is the whole list: in SELECT *, a FROM t the comma is left over
// and Parse reports the missing FROM.
void TQVLSQLSelect::ParseSelectList() {
    // A list that ends the command is a query without FROM: 30184 names the FROM it lacks.
    if (Token.Text == u"*") {
        AllFields = true;
        if (!GetNextToken()) RaiseExpected(30184, "FROM");
        return;
    }
    for (;;) {
        TQVLSelectListItem item;
        TToken dot, star;
        if (InSet(tsNamesOrKeyword, Token) && LLex->LookNextToken(dot) && dot.TokenType == tktDot) {
            // t.* is read here; the expression parser reads every other item.
            const int32_t at = LLex->GetCurrentTokenNo();
            // The look past the dot uses a separate token so that Token keeps the table name. In
            // t.* FROM, t is at position at, the star at at + 2 and FROM at at + 3, where reading
            // goes on after a match.
            TToken probe;
            LLex->SetCurrentTokenNo(at + 2, probe);
            if (probe.TokenType != tktNone && probe.Text == u"*") {
                item.FTableName = Token.Text;
                item.AllFields = true;
                LLex->SetCurrentTokenNo(at + 3, probe);
                GetCurrentToken();
                if (LLex->GetCurrentTokenNo() >= LLex->GetNumTokens()) RaiseEndOfCommand(30161);
            } else {
                // No star, so the lexer goes back to the name: the expression parser has to read
                // t.field from its first token.
                LLex->SetCurrentTokenNo(at, probe);
            }
        }
        if (!item.AllFields) {
            const TToken first = Token;
            auto e = NewExpression();
            e->ParseForValueExpression(LLex);
            if (e->IsEmpty()) {
                Token = first;
                RaiseAtToken(30160, msg::SQLExpressionExpected);
            }
            // A plain field is stored by its names and leaves ValueExpr null; anything else keeps
            // its expression. Code that walks the select list must therefore test ValueExpr before
            // using it.
            if (e->IsField()) {
                e->GetFieldInfo(item.FTableName, item.FFieldName);
            } else {
                item.FIsExpression = true;
                item.ValueExpr = std::move(e);
            }
            if (!GetCurrentToken()) RaiseExpected(30184, "FROM");
            // A name may follow with or without AS. Without it, even a reserved word is taken as
            // the name, apart from FROM and INTO, which end the list. In SELECT price cost FROM t,
            // cost becomes the pseudonym and FROM stops the item.
            if (IsReservedWord(Token, rwAS)) {
                ExpectNextToken(tsNamesOrKeyword, 30162, msg::SQLPseudonymExpected);
                item.Pseudonym = Token.Text;
                Advance();
            } else if ((IsName(Token) || Token.TokenType == tktReservedWord) &&
                       !IsReservedWord(Token, rwFROM) && !IsReservedWord(Token, rwINTO)) {
                item.Pseudonym = Token.Text;
                if (!GetNextToken()) RaiseExpected(30184, "FROM");
            }
        }
        SelectList.push_back(std::move(item));
        if (Token.TokenType != tktComma) break;
        Advance();
    }
}

// Expresses GET TABLES as an ordinary query block: all fields of the system table TABLES, sorted
// by one column. GET TABLES 3 sorts by the third column and a missing number means the first.
// BuildAOTree then needs no special case for it.
void TQVLSQLSelect::ParseGetTables() {
    if (!GetNextToken()) RaiseEndOfCommand(30161);
    if (!IsReservedWord(Token, rwTABLES)) RaiseExpected(11978, "TABLES");
    int32_t column = 1;
    if (GetNextToken()) {
        if (Token.TokenType == tktInt) {
            // The column number names one of the listing's eight columns.
            if (!TokenInt32(Token, column) || column < 1 || column > 8)
                throw EQVLException(50682, msg::SQLGetTablesColumn, {WideToUtf8(Token.Text)});
        }
        GetNextToken();
    }
    AllFields = true;
    auto ref = std::make_unique<TQVLTableReference>();
    ref->TableName = u"TABLES";
    ref->SystemTable = true;
    ref->InMemory = GetInMemory();
    ref->DatabaseName = GetDatabaseName();
    ref->SessionName = GetSessionName();
    FromTables.push_back(std::move(ref));
    TQVLSortSpecification item;
    item.ColumnNumber = column;
    OrderBySpecs.push_back(item);
}

// Reads one table, sub-query or parenthesised reference. With a null Target a new entry is
// appended to FromTables; otherwise the given node is filled. Joins is false for the right side of
// a JOIN, so that a following JOIN is taken by the outer loop: in A JOIN B JOIN C, C joins the
// pair (A, B) and not B. False is returned when the current token cannot start a reference.
bool TQVLSQLSelect::ParseTableReference(TQVLTableReference* Target, bool Joins) {
    if (!GetCurrentToken()) return false;
    TQVLTableReference* ref = Target;
    if (ref == nullptr) {
        if (!InSet(tsNamesKeywordOrParen, Token)) return false;
        FromTables.push_back(std::make_unique<TQVLTableReference>());
        ref = FromTables.back().get();
    }
    if (InSet(tsNamesOrKeyword, Token)) {
        if (IsReservedWord(Token, rwMEMORY)) {
            ref->InMemory = true;
            ref->DatabaseName = "MEMORY";
            Advance();
        } else {
            ref->InMemory = GetInMemory();
            ref->DatabaseName = GetDatabaseName();
        }
        ref->TableType = attTable;
        ref->SessionName = GetSessionName();
        ref->TableName = Token.Text;
        // A first name counts as the table until a dot follows. For sales.orders, TableName is
        // first sales, which then moves to DatabaseName while orders takes its place.
        TToken next;
        if (LLex->LookNextToken(next) && next.TokenType == tktDot) {
            GetNextToken();
            ExpectNextToken(tsNamesOrKeyword, 30230, msg::SQLTableNameExpected);
            ref->DatabaseName = WideToUtf8(ref->TableName);
            ref->TableName = Token.Text;
        }
        // The command may end right after the table name. Without AS just a name token is taken as
        // the pseudonym, since words such as WHERE or JOIN must remain for the callers.
        if (GetNextToken()) {
            if (IsReservedWord(Token, rwAS)) {
                ExpectNextToken(tsNames, 30177, msg::SQLPseudonymExpected);
                ref->Pseudonym = Token.Text;
                GetNextToken();
            } else if (IsName(Token)) {
                ref->Pseudonym = Token.Text;
                GetNextToken();
            }
        }
    } else if (Token.TokenType == tktLeftParenthesis) {
        TToken next;
        LLex->LookNextToken(next);
        if (IsReservedWord(next, rwSELECT)) {
            // Steps over the left parenthesis, because ParseSubQueryText expects to start on
            // SELECT.
            GetNextToken();
            ParseSubQueryText(*ref);
        } else {
            // Parentheses recurse, so each pair takes a nesting level until the inner call is
            // done. The inner call fills the same node: joins inside the parentheses are already
            // folded into it when those after them are read.
            TQVLSQLNestingGuard level;
            if (!GetNextToken() || !ParseTableReference(ref))
                RaiseAtToken(30179, msg::SQLFieldNameExpected);
            if (GetCurrentToken() && Token.TokenType == tktRightParenthesis) GetNextToken();
        }
    } else {
        return false;
    }
    if (Joins) ParseJoins(*ref);
    return true;
}

// Collects the sub-query as text up to its matching right parenthesis, without parsing it;
// BuildReference passes the text to the table operator. The outer parentheses are not part of the
// text, and an optional pseudonym after them is read at the end.
void TQVLSQLSelect::ParseSubQueryText(TQVLTableReference& Reference) {
    Reference.TableType = attSubQuery;
    Reference.DatabaseName = GetDatabaseName();
    Reference.SessionName = GetSessionName();
    std::u16string text = Token.Text;
    if (!GetNextToken()) throw EQVLException(11656, msg::SQLInvalidSubQuery, {WideToUtf8(text)});
    // The count starts at 1 for the parenthesis the caller has stepped over. The list below covers
    // just those opened inside the text, so it is always one shorter than depth. For (SELECT a
    // FROM (SELECT b FROM t) x) depth runs 1, 2, 1, 0.
    int32_t depth = 1;
    // Each query nested in the text runs one nesting level deeper: a text that nests deeper
    // than the limit allows is refused now, before every level lexes the rest of it again.
    std::vector<bool> queryLevels; // per open parenthesis: it opens a query
    int32_t queries = 0;
    bool afterLeft = false;
    for (;;) {
        // The decrement happens for each right parenthesis, not just the last, so the block below
        // must not lower depth again.
        if (Token.TokenType == tktRightParenthesis && --depth == 0) break;
        if (Token.TokenType == tktRightParenthesis && !queryLevels.empty()) {
            if (queryLevels.back()) --queries;
            queryLevels.pop_back();
        }
        // A parenthesis counts as a query when SELECT comes directly after it. Those of function
        // calls and grouped terms keep their false entry and do not use up the limit.
        if (afterLeft && IsReservedWord(Token, rwSELECT) && !queryLevels.empty() &&
            !queryLevels.back()) {
            queryLevels.back() = true;
            // The added 1 stands for the sub-query being collected. With a limit of 3, two nested
            // queries may be open at once and a third is refused. Queries side by side do not add
            // up, since the count drops when one closes.
            if (++queries + 1 > QVLMaxSQLNesting)
                throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
        }
        afterLeft = Token.TokenType == tktLeftParenthesis;
        if (afterLeft) {
            ++depth;
            queryLevels.push_back(false);
        }
        // The text is rebuilt token by token; the space keeps neighbours such as FROM and t from
        // running together when the text is lexed again.
        text += u' ';
        AppendTokenText(text, Token);
        if (!GetNextToken())
            throw EQVLException(11657, msg::SQLMissingRightParenthesis,
                                {Token.LineNum, Token.ColumnNum});
    }
    Reference.SubQuerySQL = std::move(text);
    if (GetNextToken()) {
        if (IsReservedWord(Token, rwAS)) {
            ExpectNextToken(tsNames, 11659, msg::SQLPseudonymExpected);
            Reference.Pseudonym = Token.Text;
            GetNextToken();
        } else if (IsName(Token)) {
            Reference.Pseudonym = Token.Text;
            GetNextToken();
        }
    }
}

// Handles one join per pass and folds it into Reference, so the chain leans to the left. It stops
// at the first token that is not a reserved word or cannot begin a join, and leaves that token for
// the clause parsing in Parse.
void TQVLSQLSelect::ParseJoins(TQVLTableReference& Reference) {
    bool qualifierSeen = false;
    int32_t joins = 0;
    while (GetCurrentToken() && Token.TokenType == tktReservedWord) {
        // A chain of joins longer than the nesting limit is refused as it is read.
        if (++joins > QVLMaxSQLNesting)
            throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
        TQVLJoinType kind = ajtInner;
        bool natural = false, qualified = false;
        if (IsReservedWord(Token, rwCROSS)) {
            kind = ajtCross;
            qualified = true;
            ExpectNextToken(tsKeyword, 30168, msg::SQLUnexpectedToken);
        } else {
            if (IsReservedWord(Token, rwNATURAL)) {
                natural = qualified = true;
                ExpectNextToken(tsKeyword, 30169, msg::SQLUnexpectedToken);
            }
            const struct {
                TReservedWord Word;
                TQVLJoinType Kind;
                int32_t Code;
            } kinds[] = {{rwINNER, ajtInner, 30170},
                         {rwLEFT, ajtLeftOuter, 30171},
                         {rwRIGHT, ajtRightOuter, 30172},
                         {rwFULL, ajtFullOuter, 30173}};
            // Plain JOIN matches none of these and stays an inner join. NATURAL LEFT OUTER JOIN
            // sets natural first, takes ajtLeftOuter here, and has OUTER skipped below before JOIN
            // is checked.
            for (const auto& k : kinds)
                if (IsReservedWord(Token, k.Word)) {
                    kind = k.Kind;
                    qualified = true;
                    ExpectNextToken(tsKeyword, k.Code, msg::SQLUnexpectedToken);
                    break;
                }
            if (IsReservedWord(Token, rwOUTER)) {
                // OUTER needs the kind of outer join before it.
                if (!qualified && !qualifierSeen) RaiseExpected(30175, "LEFT or RIGHT or FULL");
                ExpectNextToken(tsKeyword, 30174, msg::SQLUnexpectedToken);
            }
        }
        // A qualifier with no JOIN after it is an error. Without a qualifier the word is simply
        // something else, such as WHERE, and the chain is finished.
        if (!IsReservedWord(Token, rwJOIN)) {
            if (qualified) RaiseExpected(30175, "JOIN");
            return;
        }
        qualifierSeen = qualifierSeen || qualified;
        if (!GetNextToken()) RaiseEndOfCommand(30161);
        // The right side gets a node of its own outside FromTables, whose entries are the items of
        // the comma list.
        auto right = std::make_unique<TQVLTableReference>();
        if (!ParseTableReference(right.get(), false))
            RaiseAtToken(30176, msg::SQLTableNameExpected);
        std::unique_ptr<TQVLExpression> on;
        std::unique_ptr<TQVLWideStringList> fields;
        if (GetCurrentToken() && IsReservedWord(Token, rwON)) {
            Advance();
            on = NewExpression();
            on->ParseForBooleanExpression(LLex);
        } else if (GetCurrentToken() && IsReservedWord(Token, rwUSING)) {
            ExpectNextToken(0, 30167, msg::SQLExpectedToken);
            if (Token.TokenType != tktLeftParenthesis) RaiseExpected(30167, "(");
            Advance();
            ParseFieldNameList(fields);
            if (GetCurrentToken() && Token.TokenType == tktRightParenthesis) GetNextToken();
        }
        // Missing ON and USING arrive as null pointers. Reference is now the join itself, so
        // another pass wraps it as the left side of the next one.
        Reference.MakeJoin(std::move(right), kind, natural, std::move(fields), std::move(on));
    }
}

// Points every expression of the block at the command's present session, parameters and stored
// function. Call it after any of these has changed, since expressions keep their own pointers to
// them.
void TQVLSQLSelect::UpdateExpressionParams() {
    auto bind = [&](TQVLExpression* e) {
        if (e == nullptr) return;
        e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        e->LParams = LParams;
        e->LSession = FDatabaseParams.Session;
        e->UpdateExpressionParams();
    };
    for (TQVLSelectListItem& item : SelectList) bind(item.ValueExpr.get());
    bind(SearchCondition.get());
    bind(HavingCondition.get());
    for (auto& ref : FromTables)
        ref->UpdateExpressionParams(LStoredFunction, FDatabaseParams.Session, LParams);
    GroupByFields->UpdateExpressionParams(static_cast<TQVLStoredFunction*>(LStoredFunction),
                                          FDatabaseParams.Session, LParams);
}

namespace {

// Adds the parameter nodes that are of the constant type and skips the rest. List holds plain
// pointers and owns nothing.
void AddParsedParamNodes(TQVLExpression* E, std::vector<TQVLExprNodeConst*>& List) {
    if (E == nullptr) return;
    TQVLExprNodeList nodes;
    E->ExtractAllParameterNodes(nodes);
    for (TQVLExprNode* n : nodes)
        if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) List.push_back(c);
}

// A node's own condition comes before those of its children. For A JOIN B ON p1 JOIN C ON p2 the
// outermost join holds p2, so p2 is listed before p1.
void AddParsedReferenceParamNodes(const TQVLTableReference* Ref,
                                  std::vector<TQVLExprNodeConst*>& List) {
    if (Ref == nullptr) return;
    AddParsedParamNodes(Ref->SearchCondition.get(), List);
    AddParsedReferenceParamNodes(Ref->LeftTable.get(), List);
    AddParsedReferenceParamNodes(Ref->RightTable.get(), List);
}

} // namespace

// The order is select list, WHERE, HAVING, then the ON conditions of FROM. It differs from the
// order in the command text, so a position in List must not be taken for a parameter's place in
// the text.
void TQVLSQLSelect::CollectParsedParamNodes(std::vector<TQVLExprNodeConst*>& List) {
    for (TQVLSelectListItem& item : SelectList) AddParsedParamNodes(item.ValueExpr.get(), List);
    AddParsedParamNodes(SearchCondition.get(), List);
    AddParsedParamNodes(HavingCondition.get(), List);
    for (const auto& ref : FromTables) AddParsedReferenceParamNodes(ref.get(), List);
}

// Creates an empty block without a lexer, so it cannot parse. Its content comes from Assign, which
// also replaces the false given here for FDoNotParseOrderBy.
std::unique_ptr<TQVLSQLCommand> TQVLSQLSelect::CreateCopy() {
    return std::make_unique<TQVLSQLSelect>(nullptr, FDatabaseParams, LStoredFunction, false, false);
}

// Copies the parsed content deeply, so both blocks can be built and destroyed independently.
// Source must be a TQVLSQLSelect, as the cast below is unchecked. Unlike the table reference's
// Assign, a null source is ignored.
void TQVLSQLSelect::Assign(const TQVLSQLCommand* Source) {
    if (Source == nullptr) return;
    TQVLSQLCursorCommand::Assign(Source);
    const auto* s = static_cast<const TQVLSQLSelect*>(Source);
    Distinct = s->Distinct;
    TopRowCount = s->TopRowCount;
    FirstRowNo = s->FirstRowNo;
    AllFields = s->AllFields;
    SelectList.clear();
    for (const TQVLSelectListItem& item : s->SelectList)
        SelectList.push_back(CopySelectListItem(item, FDatabaseParams.CaseInsensitive));
    FromTables.clear();
    for (const auto& ref : s->FromTables) {
        FromTables.push_back(std::make_unique<TQVLTableReference>());
        FromTables.back()->Assign(ref.get());
    }
    SearchCondition = CopyExpression(s->SearchCondition.get());
    HavingCondition = CopyExpression(s->HavingCondition.get());
    GroupByFields->Clear();
    if (s->GroupByFields) GroupByFields->Assign(s->GroupByFields.get());
    FDoNotParseOrderBy = s->FDoNotParseOrderBy;
}

// Builds the operators for one reference: a table operator for a table or sub-query, or for a join
// both sides first and then the join over them. Where is the caller's working copy and may be
// null; joins deeper in the tree get to draw keys from it before those above them.
std::unique_ptr<TQVLAO> TQVLSQLSelect::BuildReference(const TQVLTableReference& Ref,
                                                      TQVLBaseSession* Session,
                                                      TQVLSQLParams* Params,
                                                      TQVLExpression* Where) {
    // Every level of a join chain takes a nesting level: a chain of any length is refused
    // before building or running it could exhaust the stack.
    TQVLSQLNestingGuard level;
    // A sub-query of FROM is opened (parsed and built, with the sub-queries inside it) as its
    // table operator is made: one sub-query level meanwhile.
    std::optional<TQVLSQLSubQueryLevel> subQuery;
    if (Ref.TableType == attSubQuery) subQuery.emplace();
    if (Ref.TableType != attJoinedTable || !Ref.LeftTable || !Ref.RightTable)
        return std::make_unique<TQVLAOTable>(
            Session, Params, Ref.DatabaseName.empty() ? GetDatabaseName() : Ref.DatabaseName,
            Ref.SessionName, Ref.TableName, Ref.Pseudonym, Ref.SubQuerySQL,
            FDatabaseParams.Params, Ref.InMemory, FRequestLive, Ref.SystemTable,
            FDatabaseParams.CaseInsensitive);
    std::unique_ptr<TQVLAO> left = BuildReference(*Ref.LeftTable, Session, Params, Where);
    std::unique_ptr<TQVLAO> right = BuildReference(*Ref.RightTable, Session, Params, Where);
    // The kind may change below, so it is changed in a local copy. Ref stays as parsed, and the
    // next build starts from the same join.
    TQVLJoinType kind = Ref.JoinType;
    const bool usingList = Ref.UsingFields && Ref.UsingFields->Count() > 0;
    TQVLFields keys1, keys2;
    std::unique_ptr<TQVLExpression> on = CopyExpression(Ref.SearchCondition.get());
    // A natural join passes no keys, just its flag, and a cross join has none; neither takes keys
    // from ON or WHERE.
    if (!Ref.NaturalJoin && kind != ajtCross) {
        if (usingList) {
            // The alias names the reference when it has one, so that self-joins work.
            auto owner = [](const TQVLTableReference& R) {
                if (R.TableType == attJoinedTable) return WideString();
                return R.Pseudonym.empty() ? R.TableName : R.Pseudonym;
            };
            // Each USING name yields one key per side. For orders o JOIN customers USING (id) the
            // pair is o.id and customers.id. A side that is itself a join has no single name, so
            // its key carries an empty table name.
            for (int32_t i = 0; i < Ref.UsingFields->Count(); ++i) {
                TQVLFieldItem a, b;
                a.FFieldName = b.FFieldName = Ref.UsingFields->GetStrings(i);
                a.FTableName = owner(*Ref.LeftTable);
                b.FTableName = owner(*Ref.RightTable);
                keys1.Append(a);
                keys2.Append(b);
            }
        } else {
            // Some cases: A LEFT JOIN B ON A.id = B.id has its key and ignores WHERE. A LEFT JOIN
            // B with WHERE A.id = B.id finds no key in ON, takes that one and becomes an inner
            // join. A JOIN B ON A.id < B.id ends with no keys and becomes a cross join that ON
            // filters afterwards.
            if (on && !on->IsEmpty()) on->ExtractJoinConditions(left.get(), right.get(), keys1, keys2);
            const bool outer = kind != ajtInner;
            // An outer join keys only on ON. Without ON pairs a WHERE equality between the two
            // sides rejects every NULL-extended row: the join is then an inner join on it.
            if (Where != nullptr && !Where->IsEmpty() && (!outer || keys1.ItemCount() == 0)) {
                Where->ExtractJoinConditions(left.get(), right.get(), keys1, keys2);
                if (outer && keys1.ItemCount() > 0) kind = ajtInner;
            }
            // An inner join whose ON relates its sides by no field equality (an expression,
            // an inequality) is the cross join filtered by ON, as the comma form is.
            if (kind == ajtInner && keys1.ItemCount() == 0) kind = ajtCross;
        }
    }
    // The join takes ownership of both sides, so anything that needs the left and right operators,
    // such as the key extraction above, has to come before this.
    auto join = std::make_unique<TQVLAOJoin>(Session, Params, std::move(left), std::move(right),
                                             kind, Ref.NaturalJoin, usingList, &keys1, &keys2,
                                             FDatabaseParams.CaseInsensitive);
    // The join or the operators below it take the parts of ON they can evaluate. A part that none
    // of them accepts is an error, because dropping it would silently change the result.
    if (on && !on->IsEmpty()) {
        on->ApplyFilterParts(join.get(), false, true, false, false);
        if (!on->IsEmpty()) throw EQVLException(12230, msg::SQLConditionNotApplicable);
        // What stays at an outer join decides which pairs match; WHERE parts placed here
        // later filter the joined rows.
        if (kind != ajtInner && kind != ajtCross)
            if (std::unique_ptr<TQVLExpression> rest = join->TakeFilter())
                join->SetJoinCondition(std::move(rest));
    }
    return join;
}

// Stacks the operators in the order they depend on each other and returns the topmost one. Select
// list, WHERE and HAVING are used as copies, but FCorrelated is written to the block itself.
std::unique_ptr<TQVLAO> TQVLSQLSelect::BuildAOTree(TQVLBaseSession* Session,
                                                   TQVLSQLParams* Params) {
    if (FromTables.empty())
        throw EQVLException(50681, msg::SQLQueryFormNotAvailable, {"a query without tables"});
    bool grouping = GroupByFields->ItemCount() > 0;
    if (!AllFields)
        for (TQVLSelectListItem& item : SelectList)
            if (item.ValueExpr && item.ValueExpr->IsAggregated()) grouping = true;

    std::vector<TQVLSelectListItem> list;
    for (const TQVLSelectListItem& item : SelectList)
        list.push_back(CopySelectListItem(item, FDatabaseParams.CaseInsensitive));
    std::unique_ptr<TQVLExpression> where = CopyExpression(SearchCondition.get());
    // Pseudonyms in WHERE are replaced by what they stand for: with price * qty AS total, total >
    // 100 becomes a test on the product. This comes before the aggregate check, so a pseudonym for
    // a SUM is caught too, and before join keys are looked for.
    if (where && !AllFields) {
        // These are pointers into list, so list must not grow or shrink while aliases is in use.
        TQVLExprSelectList aliases;
        for (TQVLSelectListItem& item : list) aliases.push_back(&item);
        where->ReplacePseudonyms(aliases);
    }
    // An aggregate can be evaluated by no operator below the grouping one.
    if (where && !where->IsEmpty() && where->IsAggregated())
        throw EQVLException(30144, msg::SQLConditionNotApplicable);
    TQVLSQLNestingGuard level;
    std::unique_ptr<TQVLAO> ao = BuildReference(*FromTables[0], Session, Params, where.get());
    {
        // A list of tables is a left-deep chain: inner joins where WHERE relates the two sides
        // by equality, cross joins otherwise. Each link of the chain takes a nesting level.
        std::vector<std::unique_ptr<TQVLSQLNestingGuard>> levels;
        // The guards pile up in levels and are released together once the chain is complete, since
        // the finished tree is as deep as the list is long. For FROM a, b, c WHERE a.id = b.id the
        // result is an inner join of a and b, cross joined with c.
        for (size_t i = 1; i < FromTables.size(); ++i) {
            levels.push_back(std::make_unique<TQVLSQLNestingGuard>());
            std::unique_ptr<TQVLAO> next = BuildReference(*FromTables[i], Session, Params, where.get());
            TQVLFields keys1, keys2;
            if (where && !where->IsEmpty())
                where->ExtractJoinConditions(ao.get(), next.get(), keys1, keys2);
            const TQVLJoinType kind = keys1.ItemCount() > 0 ? ajtInner : ajtCross;
            ao = std::make_unique<TQVLAOJoin>(Session, Params, std::move(ao), std::move(next),
                                              kind, false, false, &keys1, &keys2,
                                              FDatabaseParams.CaseInsensitive);
        }
    }
    // Runs before the grouping operator is added, so rows are filtered before they are grouped.
    // The result tells whether the block is correlated and steers the later passes. Parts that
    // find no place here stay in where and get another try at the end.
    if (where && !where->IsEmpty())
        FCorrelated = where->ApplyFilterParts(ao.get(), false, false, FSubQuery, true);
    if (grouping)
        ao = std::make_unique<TQVLAOGroupBy>(Session, Params, std::move(ao), GroupByFields.get(),
                                             FDatabaseParams.CaseInsensitive);
    // TOP 0 is a real limit and passes this test; a negative count sets none.
    if (TopRowCount >= 0) ao->SetTopRowCount(FirstRowNo, TopRowCount);
    // With a bare * the operator is given an empty list. Items of the form t.* do not set this
    // flag and remain in the list.
    if (AllFields) list.clear();
    ao->SetResultFields(list, Distinct);
    // HAVING is applied to the tree that already contains the grouping operator and the result
    // fields. If WHERE has shown the block to be correlated, that is taken as settled; otherwise
    // the result of this pass decides FCorrelated.
    if (grouping && HavingCondition && !HavingCondition->IsEmpty()) {
        std::unique_ptr<TQVLExpression> having = CopyExpression(HavingCondition.get());
        if (FCorrelated)
            having->ApplyFilterParts(ao.get(), true, false, true, false);
        else
            FCorrelated = having->ApplyFilterParts(ao.get(), true, false, FSubQuery, true);
        // Whatever is left could not be placed anywhere. The field names are checked first, so
        // that an error about a name comes ahead of the general one.
        if (!having->IsEmpty()) {
            having->CheckInvalidFieldNames();
            throw EQVLException(12428, msg::SQLConditionNotApplicable);
        }
    }
    if (!OrderBySpecs.empty() || !OrderByIndex.empty()) ao->SetOrderBy(OrderBySpecs, OrderByIndex);
    // Second try for the parts of WHERE left over from the first pass, now against the finished
    // tree. Anything that still remains raises an error rather than being ignored.
    if (where && !where->IsEmpty()) {
        where->ApplyFilterParts(ao.get(), false, false, FCorrelated || FSubQuery, false);
        if (!where->IsEmpty()) {
            where->CheckInvalidFieldNames();
            throw EQVLException(30144, msg::SQLConditionNotApplicable);
        }
    }
    return ao;
}

} // namespace qvl
