// CREATE VIEW and DROP VIEW.
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "sql/statements/ddl_statements.h"
#include "sql/statements/token_writer.h"

namespace qvl {

// ---- CREATE VIEW -------------------------------------------------------------------------------

TQVLDDLCreateView::~TQVLDDLCreateView() = default;

void TQVLDDLCreateView::Parse() {
    if (!GetNextToken()) throw EQVLException(12585, msg::SQLBlankCommand);
    if (IsKeyword(rwIF)) {
        if (!GetNextToken() || !IsKeyword(rwNOT)) RaiseTokenExpected(12586, "NOT EXISTS");
        if (!GetNextToken() || !IsKeyword(rwEXISTS)) RaiseTokenExpected(12587, "EXISTS");
        FIfNotExists = true;
        GetNextToken();
    }
    if (!TokenIn(tsNames)) RaiseAtToken(12599, msg::DDLViewNameExpected);
    TableName = Token.Text;
    if (!GetNextToken()) RaiseEndOfCommand(12600);
    if (Token.TokenType == tktLeftParenthesis) {
        // Collected in a local list and handed over only if it has entries, so FColumnNames stays
        // null both for a missing list and for an empty "()".
        auto columns = std::make_unique<TQVLWideStringList>();
        if (!GetNextToken()) RaiseEndOfCommand(12588);
        while (Token.TokenType != tktRightParenthesis) {
            columns->Add(Token.Text);
            if (!GetNextToken()) RaiseEndOfCommand(12590);
            if (Token.TokenType == tktRightParenthesis) break;
            if (Token.TokenType != tktComma) RaiseAtToken(12591, msg::DDLParenOrCommaExpected);
            if (!GetNextToken()) RaiseEndOfCommand(12589);
        }
        if (!GetNextToken()) RaiseEndOfCommand(12592);
        if (columns->Count() > 0) FColumnNames = std::move(columns);
    }
    if (!IsKeyword(rwAS)) RaiseTokenExpected(12593, "AS");
    if (!GetNextToken()) RaiseEndOfCommand(12594);
    if (!IsKeyword(rwSELECT)) RaiseTokenExpected(12595, "SELECT");
    // The stored text: the query's tokens through the same writer as FROM sub-queries, one
    // blank between two, so that it lexes back to the same tokens.
    std::u16string text;
    // The first token, SELECT, is written without a leading blank; append puts one before each
    // later token.
    AppendTokenText(text, Token);
    auto append = [&text](const TToken& Written) {
        text += u' ';
        AppendTokenText(text, Written);
    };
    // Runs to the end of the statement or to COMMENT, which ends the query text and is not stored
    // in it.
    while (GetNextToken()) {
        if (IsKeyword(rwCOMMENT)) {
            ParseTableComment();
            break;
        }
        // WITH may open WITH CHECK OPTION or belong to the query, so it is held back until the
        // following words decide.
        if (IsKeyword(rwWITH)) {
            const TToken with = Token;
            if (!GetNextToken()) RaiseEndOfCommand(12596);
            if (IsKeyword(rwCHECK)) {
                const TToken check = Token;
                if (!GetNextToken()) RaiseEndOfCommand(12597);
                if (IsKeyword(rwOPTION)) {
                    // The three words become a flag and stay out of the stored text; continue
                    // skips the append at the end of the loop.
                    FWithCheckOption = true;
                    continue;
                }
                // Not the option after all, so the held words go back in their original order and
                // the current token follows below. WITH CHECK x is thus stored as those same three
                // tokens.
                append(with);
                append(check);
            } else {
                append(with);
            }
        }
        append(Token);
    }
    FSelectStatement = text;
    CheckEnd();
}

void TQVLDDLCreateView::ExecSQL(bool, bool, bool&) {
    TQVLBaseSession* session = FDatabaseParams.Session;
    if (session == nullptr) throw EQVLException(12598, msg::NilPointerOccured);
    // With IF NOT EXISTS a name already taken ends the statement quietly; without it, the call
    // below is made with no check here.
    if (FIfNotExists && session->TableExists(TableName)) return;
    // The session gets a plain pointer to the column names, null when none were given, while this
    // command keeps ownership.
    session->CreateView(TableName, FSelectStatement, FColumnNames.get(), FWithCheckOption,
                        FComment);
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLCreateView::CreateCopy() {
    return std::make_unique<TQVLDDLCreateView>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLCreateView::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    const auto* src = static_cast<const TQVLDDLCreateView*>(Source);
    FIfNotExists = src->FIfNotExists;
    FWithCheckOption = src->FWithCheckOption;
    FSelectStatement = src->FSelectStatement;
    // The names are copied into a new list, so the two commands never share one. When Source has
    // none, the old list is dropped, or a reused command would keep columns from an earlier
    // statement.
    if (src->FColumnNames != nullptr) {
        FColumnNames = std::make_unique<TQVLWideStringList>();
        FColumnNames->Assign(src->FColumnNames.get());
    } else {
        FColumnNames.reset();
    }
}

// ---- DROP VIEW ---------------------------------------------------------------------------------

void TQVLDDLDropView::Parse() {
    if (!GetNextToken()) throw EQVLException(12601, msg::SQLBlankCommand);
    ParseIfExists(12602);
    if (!TokenIn(tsNames)) RaiseAtToken(12604, msg::DDLViewNameExpected);
    TableName = Token.Text;
    GetNextToken();
    // Stays unset without a cascading clause; ExecSQL passes it on to the session unchanged.
    if (ParseDropBehaviour()) FCascade = true;
    CheckEnd();
}

void TQVLDDLDropView::ExecSQL(bool, bool, bool&) {
    TQVLBaseSession* session = FDatabaseParams.Session;
    if (session == nullptr) throw EQVLException(12605, msg::NilPointerOccured);
    // Called without a wrapper, so an error from the session keeps its own code, unlike in DROP
    // TABLE.
    session->DropView(TableName, FCascade);
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLDropView::CreateCopy() {
    return std::make_unique<TQVLDDLDropView>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLDropView::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    // The base part is copied first; the cast is unchecked, so Source must be a TQVLDDLDropView.
    FCascade = static_cast<const TQVLDDLDropView*>(Source)->FCascade;
}

} // namespace qvl
