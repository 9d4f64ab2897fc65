// CREATE INDEX and DROP INDEX.
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "platform/unicode.h"
#include "sql/statements/ddl_statements.h"

namespace qvl {

namespace {

// Parses and runs the two index statements against a table that is opened exclusively for the
// length of one ExecSQL call. Each Parse walks the tokens once and leaves the table name, index
// name and options in members, which ExecSQL later reads, so parsing or Assign has to come first.
// Creating a unique index takes two steps: the index is built, then the rows are walked in its
// order, and it is deleted again if two neighbours share a key. Dropping looks the name up only
// when IF EXISTS was given.
constexpr TTokenTypes tsAny = 0;

// The table component, opened for exclusive use; closed again by its destructor's owner.
struct TOpenTable {
    std::unique_ptr<TQVLTable> Table;
    // Exclusive mode is set before Open so that the table is opened with it. If either call
    // throws, this destructor does not run, but the unique_ptr member still frees the component.
    explicit TOpenTable(std::unique_ptr<TQVLTable> T) : Table(std::move(T)) {
        Table->SetExclusive(true);
        Table->Open();
    }
    // Destructors are noexcept by default, so an exception leaving Close would end the program,
    // even while another error is already unwinding through ExecSQL.
    ~TOpenTable() {
        try {
            Table->Close();
        } catch (...) {
        }
    }
};

// The key of the current row in the index's terms: NULL apart, case folded where the index
// ignores case.
std::vector<std::pair<bool, WideString>> KeyOf(TQVLTable& Table,
                                               const std::vector<TQVLIndexField>& Fields) {
    // The flag keeps NULL distinct from an empty string: NULL gives (true, empty) and an empty
    // string gives (false, empty). Two NULLs do compare equal, so they count as duplicates in a
    // unique index.
    std::vector<std::pair<bool, WideString>> key;
    for (const TQVLIndexField& f : Fields) {
        const TField* field = Table.FieldByName(f.FieldName);
        const bool isNull = field->IsNull();
        WideString text = isNull ? WideString() : field->GetAsWideString();
        // With NOCASE, abc and ABC both become ABC and therefore collide; without it they stay
        // different keys.
        if (f.nocase) text = WideUpperCase(text);
        key.emplace_back(isNull, std::move(text));
    }
    return key;
}

// Whether two rows next to each other in the index have the same key.
bool HasDuplicateKeys(TQVLTable& Table, const WideString& IndexName,
                      const std::vector<TQVLIndexField>& Fields) {
    // The single pass works only in index order, where equal keys are neighbours. Keys 1, 2, 2 are
    // caught at the third row, while in the order 2, 1, 2 the repeat would be missed.
    Table.SetIndexName(IndexName);
    std::vector<std::pair<bool, WideString>> previous;
    // The first row has no predecessor to compare with. A table with no rows or one row therefore
    // returns false.
    bool first = true;
    for (Table.First(); !Table.Eof(); Table.Next()) {
        std::vector<std::pair<bool, WideString>> key = KeyOf(Table, Fields);
        if (!first && key == previous) return true;
        previous = std::move(key);
        first = false;
    }
    return false;
}

// As for a table name read by ParseTableName: MEMORY on a memory database names that database.
void UseDatabaseOfStatement(TQVLSQLCommand& S) {
    // On a memory database IntoMemory becomes true, both flags match and an empty DatabaseName is
    // filled in. On a disk database the name is filled in only without MEMORY; with it the flags
    // differ and DatabaseName stays as it was. A name already set is kept.
    if (S.GetInMemory()) S.IntoMemory = true;
    if (S.GetInMemory() == S.IntoMemory && S.DatabaseName.empty())
        S.DatabaseName = S.GetDatabaseName();
}

} // namespace

// ---- CREATE INDEX ------------------------------------------------------------------------------

void TQVLDDLCreateIndex::Parse() {
    if (!GetCurrentToken()) throw EQVLException(30266, msg::SQLBlankCommand);
    if (IsReservedWord(Token, rwUNIQUE)) {
        Unique = true;
        ExpectNextToken(tsKeyword, 30267, msg::DDLIndexKeywordExpected);
    }
    if (!IsReservedWord(Token, rwINDEX)) RaiseAtToken(30268, msg::DDLIndexKeywordExpected);
    TToken next;
    // This only peeks, so when IF does not follow, the index name is still the next token to be
    // read.
    if (LLex->LookNextToken(next) && IsReservedWord(next, rwIF)) {
        GetNextToken();
        ExpectNextToken(tsKeyword, 11236, msg::DDLNotKeywordExpected);
        if (!IsReservedWord(Token, rwNOT)) RaiseAtToken(11237, msg::DDLNotKeywordExpected);
        ExpectNextToken(tsKeyword, 11238, msg::DDLExistsKeywordExpected);
        if (!IsReservedWord(Token, rwEXISTS)) RaiseAtToken(11239, msg::DDLExistsKeywordExpected);
        IfNotExists = true;
    }
    ExpectNextToken(tsNamesOrKeyword, 30269, msg::DDLIndexNameExpected);
    IndexName = Token.Text;
    ExpectNextToken(tsKeyword, 30270, msg::DDLOnKeywordExpected);
    if (!IsReservedWord(Token, rwON)) RaiseAtToken(30271, msg::DDLOnKeywordExpected);
    ExpectNextToken(tsNamesOrKeyword, 30272, msg::SQLTableNameExpected);
    if (IsReservedWord(Token, rwMEMORY)) {
        IntoMemory = true;
        ExpectNextToken(tsNamesOrKeyword, 11301, msg::SQLTableNameExpected);
    }
    TableName = Token.Text;
    UseDatabaseOfStatement(*this);
    ExpectNextToken(tsLeftParen, 30273, msg::ParseLeftParenExpected);
    while (true) {
        ExpectNextToken(tsNamesOrKeyword, 30274, msg::SQLFieldNameExpected);
        // Both flags start as false, so ASC and CASE restate the defaults or undo an earlier
        // option: a DESC ASC ends up ascending.
        TQVLIndexField field;
        field.FieldName = Token.Text;
        while (true) {
            ExpectNextToken(tsAny, 30161, msg::SQLUnexpectedEnd);
            if (Token.TokenType == tktComma || Token.TokenType == tktRightParenthesis) break;
            if (IsReservedWord(Token, rwDESC))
                field.desc = true;
            else if (IsReservedWord(Token, rwASC))
                field.desc = false;
            else if (IsReservedWord(Token, rwNOCASE))
                field.nocase = true;
            else if (IsReservedWord(Token, rwCASE))
                field.nocase = false;
        }
        // The field is stored before the closing parenthesis is tested, so the last column is kept
        // too and the list holds at least one entry.
        QVLIndexFields.push_back(field);
        if (Token.TokenType == tktRightParenthesis) break;
    }
    GetNextToken();
    CheckNoTokenLeft();
}

void TQVLDDLCreateIndex::ExecSQL(bool, bool, bool&) {
    // Columns are passed as semicolon-separated lists. For (a DESC, b NOCASE, c) they are a;b;c
    // for the fields, a for the descending ones and b for the case-insensitive ones.
    WideString fields, descFields, caseInsFields;
    auto append = [](WideString& List, const WideString& Name) {
        if (!List.empty()) List += u';';
        List += Name;
    };
    for (const TQVLIndexField& f : QVLIndexFields) {
        append(fields, f.FieldName);
        if (f.desc) append(descFields, f.FieldName);
        if (f.nocase) append(caseInsFields, f.FieldName);
    }
    TOpenTable open(CreateTableDataset());
    TQVLTable& table = *open.Table;
    // Only the name is compared: an existing index with other columns or options also ends the
    // statement quietly. The destructor of open closes the table on this return.
    if (IfNotExists && table.IndexDefs().IndexOf(IndexName) >= 0) return;
    table.AddIndex(IndexName, fields, Unique ? ixUnique : 0, descFields, caseInsFields);
    // The table component builds a unique index over rows that break it; such an index is
    // taken back and the statement fails as an insert of the duplicate would.
    if (!Unique) return;
    bool duplicates = false;
    try {
        duplicates = HasDuplicateKeys(table, IndexName, QVLIndexFields);
    } catch (...) {
        // The scan made the new index the current one, so the index name is reset before
        // DeleteIndex, here as on the normal path. The original error is then rethrown, leaving no
        // unchecked unique index behind.
        table.SetIndexName(WideString());
        table.DeleteIndex(IndexName);
        throw;
    }
    table.SetIndexName(WideString());
    if (duplicates) {
        table.DeleteIndex(IndexName);
        throw EQVLException(30320, msg::ConstraintUniqueDuplicate, {WideToUtf8(IndexName)});
    }
}

// The copy is built without a lexer and takes over just the database parameters and the stored
// function; the parsed clauses are transferred by Assign.
std::unique_ptr<TQVLSQLCommand> TQVLDDLCreateIndex::CreateCopy() {
    return std::make_unique<TQVLDDLCreateIndex>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLCreateIndex::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    // The cast is unchecked, so Source must really be a TQVLDDLCreateIndex. A new parsed member
    // has to be added here as well, or copies will run with its default.
    const auto* src = static_cast<const TQVLDDLCreateIndex*>(Source);
    Unique = src->Unique;
    IfNotExists = src->IfNotExists;
    IndexName = src->IndexName;
    QVLIndexFields = src->QVLIndexFields;
    IntoMemory = src->IntoMemory;
}

// ---- DROP INDEX --------------------------------------------------------------------------------

void TQVLDDLDropIndex::Parse() {
    // DROP INDEX IF EXISTS MEMORY t.i sets IfExists and IntoMemory, then TableName to t and
    // IndexName to i. The index is named through its table, with the dot as a token of its own.
    if (!GetNextToken()) RaiseEndOfCommand(30278);
    if (IsReservedWord(Token, rwIF)) {
        ExpectNextToken(tsKeyword, 11241, msg::DDLExistsKeywordExpected);
        if (!IsReservedWord(Token, rwEXISTS)) RaiseAtToken(11242, msg::DDLExistsKeywordExpected);
        IfExists = true;
        if (!GetNextToken()) RaiseEndOfCommand(11243);
    }
    if (IsReservedWord(Token, rwMEMORY)) {
        IntoMemory = true;
        ExpectNextToken(tsNamesOrKeyword, 11302, msg::SQLTableNameExpected);
    } else if ((tsNamesOrKeyword & (TTokenTypes{1} << Token.TokenType)) == 0) {
        RaiseAtToken(11302, msg::SQLTableNameExpected);
    }
    TableName = Token.Text;
    UseDatabaseOfStatement(*this);
    if (!GetNextToken()) RaiseEndOfCommand(30279);
    if (Token.TokenType != tktDot)
        throw EQVLException(30280, msg::ParseTokenExpected,
                            {".", WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
    if (!GetNextToken()) RaiseEndOfCommand(30281);
    IndexName = Token.Text;
    GetNextToken();
    CheckNoTokenLeft();
}

void TQVLDDLDropIndex::ExecSQL(bool, bool, bool&) {
    TOpenTable open(CreateTableDataset());
    TQVLTable& table = *open.Table;
    // IndexOf gives a negative result for an absent name. Without IF EXISTS the lookup is skipped
    // and DeleteIndex is called whether or not the index exists.
    if (IfExists && table.IndexDefs().IndexOf(IndexName) < 0) return;
    table.DeleteIndex(IndexName);
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLDropIndex::CreateCopy() {
    return std::make_unique<TQVLDDLDropIndex>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLDropIndex::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* src = static_cast<const TQVLDDLDropIndex*>(Source);
    IfExists = src->IfExists;
    IndexName = src->IndexName;
    IntoMemory = src->IntoMemory;
}

} // namespace qvl
