// CREATE, DROP, EMPTY, ALTER and RENAME TABLE.
#include <exception>
#include <mutex>
#include <string>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_table.h"
#include "sql/statements/ddl_statements.h"

namespace qvl {

namespace {

// Runs Step; any failure becomes NativeCode with Message naming the failure's own message.
template <typename TStep> void Wrapped(int32_t NativeCode, std::string_view Message, TStep Step) {
    // Only exceptions derived from std::exception are converted; anything else passes through
    // unchanged. The caught error's own code gives way to NativeCode, so a check whose code must
    // reach the caller has to stand outside Step.
    try {
        Step();
    } catch (const std::exception& e) {
        throw EQVLException(NativeCode, Message, {std::string(e.what())});
    }
}

const std::string_view kNotKeyword = "NOT EXISTS";

// The table component's CreateTable builds a table afresh over one of the same name: the check
// that no such table exists and the create run under this lock, so that two sessions of the
// process never both pass the check and the second wipe out the first one's table.
std::mutex& CreateTableLock() {
    // A function-local static is built on the first call, and the language makes that construction
    // thread-safe, so two sessions arriving together still get the same mutex.
    static std::mutex lock;
    return lock;
}

} // namespace

// ---- CREATE TABLE ------------------------------------------------------------------------------

void TQVLDDLCreateTable::Parse() {
    if (!GetNextToken()) throw EQVLException(30249, msg::SQLBlankCommand);
    if (IsKeyword(rwIF)) {
        if (!GetNextToken() || !IsKeyword(rwNOT)) RaiseTokenExpected(12464, kNotKeyword);
        if (!GetNextToken() || !IsKeyword(rwEXISTS)) RaiseTokenExpected(12465, "EXISTS");
        FIfNotExists = true;
        GetNextToken();
    }
    ParseTableName();
    ParseColumnDefinitions();
    ParseTableComment();
    CheckEnd();
}

void TQVLDDLCreateTable::ExecSQL(bool, bool, bool&) {
    std::unique_ptr<TQVLTable> table = CreateTableDataset();
    // Declared after table, so the lock is released before the dataset is destroyed. It is held
    // from the Exists check until CreateTable returns, and unwinding releases it if either one
    // throws.
    std::lock_guard<std::mutex> guard(CreateTableLock());
    // Tested outside Wrapped so that a duplicate name is reported as 30247 and not folded into
    // 30248. With IF NOT EXISTS the existing table stays as it is, even if its columns differ from
    // those in the statement.
    if (table->Exists()) {
        if (FIfNotExists) return;
        throw EQVLException(30247, msg::DDLTableExists, {WideToUtf8(TableName)});
    }
    // CreateTable comes last because the indexes, foreign keys and comment must already be set on
    // the dataset when the table is built. FForeignKeyDefs may be null, hence the test before it
    // is copied.
    Wrapped(30248, msg::DDLCreateTableError, [&] {
        AddPrimaryIndexDef(*table);
        AddUniqueIndexDefs(*table);
        if (FForeignKeyDefs != nullptr) table->ForeignKeyDefs().Assign(FForeignKeyDefs.get());
        table->SetComment(FComment);
        table->CreateTable();
    });
}

// The copy gets the database parameters but no lexer, so it cannot parse. It takes over the parsed
// statement through Assign.
std::unique_ptr<TQVLSQLCommand> TQVLDDLCreateTable::CreateCopy() {
    return std::make_unique<TQVLDDLCreateTable>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLCreateTable::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    // The cast is unchecked: Source must really be a TQVLDDLCreateTable. A new parsed field needs
    // a line here too, or copies run with its default.
    FIfNotExists = static_cast<const TQVLDDLCreateTable*>(Source)->FIfNotExists;
}

// ---- DROP TABLE --------------------------------------------------------------------------------

void TQVLDDLDropTable::Parse() {
    if (!GetNextToken()) throw EQVLException(30251, msg::SQLBlankCommand);
    ParseIfExists(12463);
    ParseTableName();
    // The flag is only ever switched on here; without a cascading clause it keeps its initial
    // value.
    if (ParseDropBehaviour()) FCascade = true;
    CheckEnd();
}

void TQVLDDLDropTable::ExecSQL(bool, bool, bool&) {
    std::unique_ptr<TQVLTable> table = CreateTableDataset();
    Wrapped(30250, msg::DDLDropTableError, [&] {
        // Exclusive mode is requested before the table is touched, so the deletion does not start
        // under shared access.
        table->SetExclusive(true);
        if (table->Exists()) table->DeleteTable(FCascade);
    });
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLDropTable::CreateCopy() {
    return std::make_unique<TQVLDDLDropTable>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLDropTable::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    FCascade = static_cast<const TQVLDDLDropTable*>(Source)->FCascade;
}

// ---- EMPTY TABLE -------------------------------------------------------------------------------

void TQVLDDLEmptyTable::Parse() {
    if (!GetNextToken()) throw EQVLException(12461, msg::SQLBlankCommand);
    if (IsKeyword(rwIF)) {
        if (!GetNextToken() || !IsKeyword(rwEXISTS)) RaiseTokenExpected(12462, "EXISTS");
        FIfExists = true;
        GetNextToken();
    }
    ParseTableName();
    CheckEnd();
}

void TQVLDDLEmptyTable::ExecSQL(bool, bool, bool&) {
    std::unique_ptr<TQVLTable> table = CreateTableDataset();
    // Read once and used twice: for the error just below, which keeps its own code 12457 by
    // staying outside Wrapped, and inside the step. With IF EXISTS and no such table the step
    // empties nothing and the statement succeeds.
    const bool exists = table->Exists();
    if (!exists && !FIfExists)
        throw EQVLException(12457, msg::DDLTableNotExists, {WideToUtf8(TableName)});
    Wrapped(12458, msg::DDLEmptyTableError, [&] {
        table->SetExclusive(true);
        if (exists) table->EmptyTable();
    });
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLEmptyTable::CreateCopy() {
    return std::make_unique<TQVLDDLEmptyTable>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLEmptyTable::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    FIfExists = static_cast<const TQVLDDLEmptyTable*>(Source)->FIfExists;
}

// ---- ALTER TABLE -------------------------------------------------------------------------------

TQVLDDLAlterTable::TQVLDDLAlterTable(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                                     void* aStoredFunction)
    : TQVLDDLTableManipulation(Lexer, aDatabaseParams, aStoredFunction),
      DropColumnNamesList(std::make_unique<TQVLWideStringList>()),
      RenameColumnOldNamesList(std::make_unique<TQVLWideStringList>()),
      RenameColumnNewNamesList(std::make_unique<TQVLWideStringList>()) {}

// Defined here, where wide_string_list.h makes the list type complete, as unique_ptr needs in
// order to delete the lists it owns.
TQVLDDLAlterTable::~TQVLDDLAlterTable() = default;

// ParseAlterAction sets AlterType and leaves the current token where the matching branch below
// expects it. Each branch only records what was asked for; the table itself is changed later, in
// ExecSQL.
void TQVLDDLAlterTable::Parse() {
    if (!GetNextToken()) throw EQVLException(30261, msg::SQLBlankCommand);
    ParseTableName();
    ParseAlterAction();
    // Taken before the list parsers run, so the closing check further down depends on the "(" that
    // ParseAlterAction consumed and not on later changes to the flag.
    const bool closeParen = bLeftParethesis;
    switch (AlterType) {
    case atAdd: ParseColumnDefinitions(); break;
    case atDrop:
        // Reached for DROP COLUMN (a, b), where the parenthesis follows COLUMN. In DROP (a, b)
        // ParseAlterAction has already consumed it, so the else branch reads the names and the
        // check after the switch takes the ")".
        if (Token.TokenType == tktLeftParenthesis) {
            GetNextToken();
            ParseFieldNameList(DropColumnNamesList);
            if (Token.TokenType == tktRightParenthesis) GetNextToken();
        } else {
            ParseFieldNameList(DropColumnNamesList);
        }
        break;
    case atModify:
        // A table comment and column definitions exclude each other: once a comment is read,
        // ExecSQL sets only that and never restructures the table.
        if (ParseTableComment())
            FModifyComment = true;
        else
            ParseColumnDefinitions();
        break;
    case atRenameColumn: ParseRenameColumn(); break;
    case atRenameTable: NewTableName = ReadNameAfterTo(50745); break;
    case atDropConstraint: ParseDropConstraint(); break;
    case atAddConstraintPrimaryKey: ParsePrimaryKeyConstraint(); break;
    case atAddConstraintForeignKey: ParseForeignKeyConstraint(); break;
    default: break;
    }
    // The ")" that closes ADD ( or DROP ( when the list did not take it.
    if (closeParen && AlterType != atAdd && Token.TokenType == tktRightParenthesis) GetNextToken();
    CheckEnd();
}

void TQVLDDLAlterTable::ParseAlterAction() {
    if (!GetCurrentToken() || Token.TokenType != tktReservedWord)
        RaiseAtToken(30253, msg::DDLAlterActionExpected);
    switch (Token.ReservedWord) {
    case rwADD:
        GetNextToken();
        if (Token.TokenType == tktLeftParenthesis) {
            bLeftParethesis = true;
            GetNextToken();
        }
        if (IsKeyword(rwCOLUMN)) {
            AlterType = atAdd;
            GetNextToken();
        } else if (IsKeyword(rwPRIMARY)) {
            // The token stays on PRIMARY, and likewise on FOREIGN below, because the constraint
            // parser reads the clause from that word on.
            AlterType = atAddConstraintPrimaryKey;
        } else if (IsKeyword(rwFOREIGN)) {
            AlterType = atAddConstraintForeignKey;
        } else if (IsKeyword(rwCONSTRAINT)) {
            // The word after the constraint's name decides.
            TToken name, kind;
            // The position of CONSTRAINT is kept so that, after a look at the next two tokens, the
            // lexer can be put back and the constraint parser reads the clause from its start. For
            // ADD CONSTRAINT pk PRIMARY KEY the two are pk and PRIMARY; without a name they are
            // PRIMARY and KEY, which is why both are tested.
            const int32_t at = LLex->GetCurrentTokenNo();
            GetNextToken();
            name = Token;
            GetNextToken();
            kind = Token;
            LLex->SetCurrentTokenNo(at, Token);
            if (IsReservedWord(name, rwPRIMARY) || IsReservedWord(kind, rwPRIMARY)) {
                AlterType = atAddConstraintPrimaryKey;
            } else if (IsReservedWord(name, rwFOREIGN) || IsReservedWord(kind, rwFOREIGN)) {
                AlterType = atAddConstraintForeignKey;
            } else {
                // The lexer was rewound, so Token is set to the word that failed to match and the
                // error points there. If the statement ended after the name, the name is used; if
                // it ended right after CONSTRAINT, the end of the command is reported.
                Token = kind.TokenType != tktNone ? kind : name;
                if (Token.TokenType == tktNone) RaiseEndOfCommand(50743);
                RaiseTokenExpected(50743, "PRIMARY or FOREIGN");
            }
        } else {
            AlterType = atAdd;
        }
        break;
    case rwALTER:
        AlterType = atModify;
        GetNextToken();
        if (IsKeyword(rwCOLUMN)) GetNextToken();
        break;
    case rwDROP:
        GetNextToken();
        if (Token.TokenType == tktLeftParenthesis) {
            bLeftParethesis = true;
            GetNextToken();
        }
        if (IsKeyword(rwCOLUMN)) {
            AlterType = atDrop;
            GetNextToken();
        } else if (IsKeyword(rwCONSTRAINT)) {
            AlterType = atDropConstraint;
            GetNextToken();
        } else {
            // COLUMN is optional: in DROP a the current token is already the first name, so
            // nothing is skipped.
            AlterType = atDrop;
        }
        break;
    case rwMODIFY:
        AlterType = atModify;
        GetNextToken();
        break;
    case rwRENAME:
        GetNextToken();
        // TO stays the current token because ReadNameAfterTo starts from it. A column named
        // without the COLUMN keyword, as in RENAME a TO b, falls into the other branch with a
        // still current.
        if (IsKeyword(rwTO)) {
            AlterType = atRenameTable;
        } else {
            AlterType = atRenameColumn;
            if (IsKeyword(rwCOLUMN)) GetNextToken();
        }
        break;
    default: RaiseAtToken(30252, msg::DDLAlterActionExpected);
    }
}

WideString TQVLDDLAlterTable::ReadNameAfterTo(int32_t NativeCode) {
    // The current token is TO.
    if (!GetNextToken()) RaiseEndOfCommand(NativeCode);
    // Copied before moving on, since GetNextToken replaces Token.
    WideString name = Token.Text;
    GetNextToken();
    return name;
}

void TQVLDDLAlterTable::ParseRenameColumn() {
    if (!GetCurrentToken()) RaiseEndOfCommand(30161);
    const WideString oldName = Token.Text;
    if (!GetNextToken() || !IsKeyword(rwTO)) RaiseTokenExpected(30352, "TO");
    const WideString newName = ReadNameAfterTo(50746);
    // Both names are added together, and only once the whole clause has been read, so entry i of
    // one list always pairs with entry i of the other. ExecSQL relies on that.
    RenameColumnOldNamesList->Add(oldName);
    RenameColumnNewNamesList->Add(newName);
}

void TQVLDDLAlterTable::ParseDropConstraint() {
    if (!GetCurrentToken() || !TokenIn(tsNames))
        RaiseAtToken(11495, msg::DDLConstraintNameExpected);
    DropConstraintName = Token.Text;
    // The behaviour word may be missing. If there is another token it must be CASCADE or RESTRICT,
    // and RESTRICT simply leaves the flag unset.
    if (GetNextToken()) {
        if (IsKeyword(rwCASCADE))
            DropConstraintCascade = true;
        else if (!IsKeyword(rwRESTRICT))
            RaiseTokenExpected(11496, "CASCADE or RESTRICT");
        GetNextToken();
    }
}

void TQVLDDLAlterTable::ExecSQL(bool, bool, bool&) {
    TQVLBaseSession* session = FDatabaseParams.Session;
    if (session == nullptr) throw EQVLException(12100, msg::NilPointerOccured);
    // A comment change goes straight to the session, without opening the table or asking for
    // exclusive access. Its errors keep their own codes because Wrapped is not involved.
    if (FModifyComment) {
        session->SetTableComment(TableName, FComment);
        return;
    }
    std::unique_ptr<TQVLTable> table = CreateTableDataset();
    table->SetExclusive(true);
    Wrapped(30265, msg::DDLAlterTableError, [&] {
        // Opening and closing first makes a table that cannot be opened fail here, before its
        // definitions are fetched or changed.
        table->Open();
        table->Close();
        TQVLAdvFieldDefs& defs = table->RestructureFieldDefs();
        // Column changes and a new primary key only edit definitions in memory, and
        // RestructureTable applies them at the end. The other actions change the table through
        // their own calls and clear this flag; a new action has to choose one of the two ways.
        bool restructure = true;
        switch (AlterType) {
        case atAdd:
            for (int32_t i = 0; i < SQLFieldDefs->GetCount(); ++i) {
                const TSQLFieldDef& def = *SQLFieldDefs->GetDef(i);
                // The test runs against the list being extended, so it also catches a name
                // repeated within the statement: in ADD (a INTEGER, a INTEGER) the second a finds
                // the first.
                if (defs.IndexOf(def.FieldName) >= 0)
                    throw EQVLException(30351, msg::DDLFieldExists, {WideToUtf8(def.FieldName)});
                AssignAdvFieldDef(*defs.AddFieldDef(), def);
            }
            AddUniqueIndexDefs(*table, false);
            break;
        case atDrop:
            for (int32_t i = 0; i < DropColumnNamesList->Count(); ++i)
                defs.DeleteFieldDef(DropColumnNamesList->GetStrings(i));
            break;
        case atModify:
            for (int32_t i = 0; i < SQLFieldDefs->GetCount(); ++i) {
                const TSQLFieldDef& def = *SQLFieldDefs->GetDef(i);
                TQVLAdvFieldDef* target = defs.Find(def.FieldName);
                if (target == nullptr)
                    throw EQVLException(30259, msg::DDLFieldNotFound,
                                        {WideToUtf8(TableName + u"." + def.FieldName)});
                // AssignAdvFieldDef overwrites the name along with the rest of the definition, so
                // the table's own spelling is saved and put back.
                const WideString keptName = target->Name;
                AssignAdvFieldDef(*target, def);
                target->Name = keptName;
            }
            break;
        case atRenameColumn:
            restructure = false;
            for (int32_t i = 0; i < RenameColumnOldNamesList->Count(); ++i)
                table->RenameField(RenameColumnOldNamesList->GetStrings(i),
                                   RenameColumnNewNamesList->GetStrings(i));
            break;
        case atRenameTable:
            restructure = false;
            table->RenameTable(NewTableName);
            break;
        case atDropConstraint:
            restructure = false;
            table->DeleteConstraint(DropConstraintName, DropConstraintCascade);
            break;
        case atAddConstraintPrimaryKey: AddPrimaryIndexDef(*table, false); break;
        case atAddConstraintForeignKey:
            // Foreign keys are added one by one through the table, so no restructure follows; a
            // null list adds none.
            restructure = false;
            if (FForeignKeyDefs != nullptr)
                for (int32_t i = 0; i < FForeignKeyDefs->Count(); ++i)
                    table->AddForeignKey(*FForeignKeyDefs->GetDef(i));
            break;
        default: restructure = false; break;
        }
        if (restructure) {
            AnsiString log;
            // The engine's log becomes the text of this error. Wrapped then turns it into 30265
            // with that text inside, so the caller does not see 30347 as the code.
            if (!table->RestructureTable(log))
                throw EQVLException(30347, msg::DDLRestructureError, {log});
        }
    });
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLAlterTable::CreateCopy() {
    return std::make_unique<TQVLDDLAlterTable>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDDLAlterTable::Assign(const TQVLSQLCommand* Source) {
    TQVLDDLTableManipulation::Assign(Source);
    const auto* src = static_cast<const TQVLDDLAlterTable*>(Source);
    // Source may also be a class derived from TQVLDDLAlterTable. The three lists are filled in
    // place, since the constructor has already created them, and this object keeps owning its own.
    AlterType = src->AlterType;
    DropColumnNamesList->Assign(src->DropColumnNamesList.get());
    RenameColumnOldNamesList->Assign(src->RenameColumnOldNamesList.get());
    RenameColumnNewNamesList->Assign(src->RenameColumnNewNamesList.get());
    NewTableName = src->NewTableName;
    NewDatabaseName = src->NewDatabaseName;
    NewInMemory = src->NewInMemory;
    DropConstraintName = src->DropConstraintName;
    DropConstraintCascade = src->DropConstraintCascade;
    FModifyComment = src->FModifyComment;
}

// ---- RENAME TABLE ------------------------------------------------------------------------------

void TQVLDDLRenameTable::Parse() {
    // Parsing begins at the current token, unlike the other Parse methods here, which first move
    // to the next one. The caller must therefore have the lexer on the table name already.
    if (!GetCurrentToken()) throw EQVLException(30354, msg::SQLBlankCommand);
    // Fixed here because no action word is parsed. It selects the rename branch when the statement
    // runs as an ALTER TABLE, with NewTableName as its target.
    AlterType = atRenameTable;
    ParseTableName();
    if (!IsKeyword(rwTO)) RaiseTokenExpected(30355, "TO");
    NewTableName = ReadNameAfterTo(50744);
    CheckEnd();
}

std::unique_ptr<TQVLSQLCommand> TQVLDDLRenameTable::CreateCopy() {
    return std::make_unique<TQVLDDLRenameTable>(nullptr, FDatabaseParams, LStoredFunction);
}

} // namespace qvl
