// Transactions (START TRANSACTION, COMMIT, ROLLBACK) and whole databases (CREATE and DROP
// DATABASE FILE | MEMORY).
#include <cstdlib>
#include <string>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "platform/file.h"
#include "sql/statements/ddl_statements.h"
#include "storage/session/database_path_policy.h"

namespace qvl {

namespace {

// Gives the session a statement runs in, or raises 50748 when there is none, so callers can use
// the result unchecked. Name serves the error message alone.
TQVLBaseSession& SessionOf(const TQVLSQLCommand& Statement, std::string_view Name) {
    TQVLBaseSession* session = Statement.DatabaseParams().Session;
    if (session == nullptr) throw EQVLException(50748, msg::DDLNoSession, {std::string(Name)});
    return *session;
}

// Reserved words must be in this set: ParseTarget tests the words FILE and MEMORY with it, and it
// also lets a keyword serve as a database name.
constexpr TTokenTypes tsDatabaseName = tsNamesOrKeyword;

} // namespace

// ---- Transactions ------------------------------------------------------------------------------

void TQVLStartTransaction::Parse() {
    if (!GetNextToken()) RaiseEndOfCommand(10845);
    if (!IsReservedWord(Token, rwTRANSACTION)) RaiseAtToken(10846, msg::SQLTokenExpected);
    // The result is ignored because the end of the command is the expected case; CheckNoTokenLeft
    // then refuses whatever follows TRANSACTION.
    GetNextToken();
    CheckNoTokenLeft();
}

void TQVLStartTransaction::ExecSQL(bool, bool, bool&) {
    SessionOf(*this, "START TRANSACTION").StartTransaction();
}

std::unique_ptr<TQVLSQLCommand> TQVLStartTransaction::CreateCopy() {
    return std::make_unique<TQVLStartTransaction>(nullptr, FDatabaseParams, LStoredFunction);
}

// Words after COMMIT other than FLUSH are passed over (COMMIT WORK commits without flushing).
void TQVLCommit::Parse() {
    // At the end of the command the left side is false, so a bare COMMIT gives false and COMMIT
    // FLUSH gives true.
    FFlushFileBuffers = GetNextToken() && IsReservedWord(Token, rwFLUSH);
}

void TQVLCommit::ExecSQL(bool, bool, bool&) {
    SessionOf(*this, "COMMIT").Commit(FFlushFileBuffers);
}

// Makes an object of the same kind with no lexer. The flush flag is not carried here but by
// Assign.
std::unique_ptr<TQVLSQLCommand> TQVLCommit::CreateCopy() {
    return std::make_unique<TQVLCommit>(nullptr, FDatabaseParams, LStoredFunction);
}

// The cast below is unchecked, so Source must be a TQVLCommit.
void TQVLCommit::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    FFlushFileBuffers = static_cast<const TQVLCommit*>(Source)->FFlushFileBuffers;
}

// ROLLBACK [WORK]: anything else (ROLLBACK TO SAVEPOINT s, which would undo the whole
// transaction) is refused.
void TQVLRollback::Parse() {
    // ROLLBACK WORK steps past WORK and finds no token left. In ROLLBACK TO the word TO stays
    // current, and the next line raises 50747 at it.
    if (GetNextToken() && IsReservedWord(Token, rwWORK)) GetNextToken();
    if (GetCurrentToken()) RaiseAtToken(50747, msg::SQLUnexpectedToken);
}

void TQVLRollback::ExecSQL(bool, bool, bool&) { SessionOf(*this, "ROLLBACK").Rollback(); }

std::unique_ptr<TQVLSQLCommand> TQVLRollback::CreateCopy() {
    return std::make_unique<TQVLRollback>(nullptr, FDatabaseParams, LStoredFunction);
}

// ---- Databases ---------------------------------------------------------------------------------

TQVLDatabaseManagement::~TQVLDatabaseManagement() {
    // Written over before clear(), which on its own need not touch the characters in the buffer.
    for (char& c : FPassword) c = static_cast<char>(0xFF);
    FPassword.clear();
}

// Source must be a TQVLDatabaseManagement, as the cast is unchecked. The password is copied too,
// so each object holds its own and overwrites it in its own destructor.
void TQVLDatabaseManagement::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* src = static_cast<const TQVLDatabaseManagement*>(Source);
    FInMemory = src->FInMemory;
    FDatabaseName = src->FDatabaseName;
    FDatabaseFileName = src->FDatabaseFileName;
    FDatabaseFileNameUnicode = src->FDatabaseFileNameUnicode;
    FMaxSessionsCount = src->FMaxSessionsCount;
    FPageSize = src->FPageSize;
    FPassword = src->FPassword;
}

// Reads FILE name or MEMORY name and leaves Token on whatever follows the name. Codes holds the
// error numbers of the calling statement, so CREATE and DROP report the same mistake under
// different numbers.
void TQVLDatabaseManagement::ParseTarget(const TCodes& Codes) {
    if (!GetNextToken()) throw EQVLException(Codes.Blank, msg::SQLBlankCommand);
    // A token set is a bit mask with one bit for each token type, so the type is shifted into
    // place before the test.
    if ((tsDatabaseName & (TTokenTypes{1} << Token.TokenType)) == 0)
        RaiseAtToken(Codes.NameOrKeyword, msg::DDLDatabaseNameExpected);
    if (IsReservedWord(Token, rwFILE)) {
        FInMemory = false;
        ExpectNextToken(tsDatabaseName, Codes.AfterFile, msg::DDLDatabaseNameExpected);
        // The wide name reaches the file system as it was written.
        FDatabaseFileNameUnicode = Token.Text;
        FDatabaseFileName = WideToAnsi(Token.Text);
        FDatabaseName = FDatabaseFileName;
    } else if (IsReservedWord(Token, rwMEMORY)) {
        FInMemory = true;
        ExpectNextToken(tsDatabaseName, Codes.AfterMemory, msg::DDLDatabaseNameExpected);
        FDatabaseName = WideToAnsi(Token.Text);
    } else {
        throw EQVLException(Codes.MemoryExpected, msg::ParseTokenExpected,
                            {"MEMORY", WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
    }
    GetNextToken();
}

std::string TQVLDatabaseManagement::ResolvedFileName() const {
    return FInMemory ? std::string() : ResolveDatabaseFilePath(OSFileName(), FDatabaseParams.Session);
}

// The wide name comes first because it keeps characters that the ANSI form may lose; the ANSI name
// is used when no wide one was set.
std::string TQVLDatabaseManagement::OSFileName() const {
    return FDatabaseFileNameUnicode.empty() ? AnsiToOSFileName(FDatabaseFileName)
                                            : WideToUtf8(FDatabaseFileNameUnicode);
}

namespace {

// FileName: the file as resolved for the statement's session (empty for a memory database);
// a name the resolver moved into a folder (it differs from OSName) reaches the component in its
// wide form.
std::unique_ptr<TQVLDatabase> DatabaseOf(const TQVLDatabaseManagement& S,
                                         const std::string& FileName, const std::string& OSName) {
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    // Switched off for creating and deleting; TQVLDropDatabase::ExecSQL switches the check on
    // again for its probe.
    db->SetSkipDatabaseNameCheck(true);
    db->SetInMemory(S.FInMemory);
    db->SetDatabaseName(S.FDatabaseName);
    if (!S.FDatabaseFileName.empty()) db->SetDatabaseFileName(S.FDatabaseFileName);
    if (!S.FDatabaseFileNameUnicode.empty())
        db->SetDatabaseFileNameUnicode(S.FDatabaseFileNameUnicode);
    // Has to follow the setter above, whose wide name it replaces. If "a.db" was resolved to
    // "/data/a.db" the two differ and the resolved path is used; if they are equal, the name stays
    // as written.
    if (!S.FInMemory && !FileName.empty() && FileName != OSName)
        db->SetDatabaseFileNameUnicode(Utf8ToWide(FileName));
    return db;
}

} // namespace

void TQVLCreateDatabase::Parse() {
    ParseTarget({11748, 11749, 11755, 11750, 11756});
    if (FInMemory) return;
    // Goes on while reserved words come; one that is no option is passed over. In PAGESIZE 4096
    // MAXSESSIONSCOUNT 10, the inner step reads 4096 into FPageSize and the step at the end of the
    // loop moves to MAXSESSIONSCOUNT.
    while (Token.TokenType == tktReservedWord) {
        const TReservedWord word = Token.ReservedWord;
        if (word == rwPAGESIZE || word == rwMAXSESSIONSCOUNT) {
            if (!GetNextToken()) break;
            if (Token.TokenType == tktInt) {
                const long long v = std::strtoll(WideToUtf8(Token.Text).c_str(), nullptr, 10);
                // Large numbers are capped, not wrapped: 5000000000 becomes 2147483647. strtoll
                // itself stops at the largest long long.
                const int32_t n = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
                (word == rwPAGESIZE ? FPageSize : FMaxSessionsCount) = n;
            }
        }
        if (!GetNextToken()) break;
    }
}

void TQVLCreateDatabase::ExecSQL(bool, bool, bool&) {
    const std::string fileName = ResolvedFileName();
    // The path is checked after it is resolved and before the component is made, so a refusal here
    // comes before anything is created.
    if (!FInMemory) CheckDatabasePath(dpoCreate, fileName, FDatabaseParams.Session);
    std::unique_ptr<TQVLDatabase> db = DatabaseOf(*this, fileName, OSFileName());
    // A page size or session count that is not positive is not passed on, which leaves the
    // component's own setting in place.
    if (FMaxSessionsCount > 0) db->Options().SetMaxSessionCount(FMaxSessionsCount);
    if (FPageSize > 0) db->Options().SetPageSize(FPageSize);
    db->CreateDatabase();
}

std::unique_ptr<TQVLSQLCommand> TQVLCreateDatabase::CreateCopy() {
    return std::make_unique<TQVLCreateDatabase>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLDropDatabase::Parse() {
    ParseTarget({11752, 11753, 11758, 11754, 11757});
    CheckNoTokenLeft();
}

// Deletes only a database file of this system: any other file is kept.
void TQVLDropDatabase::ExecSQL(bool, bool, bool&) {
    const std::string fileName = ResolvedFileName();
    if (!FInMemory) {
        CheckDatabasePath(dpoDelete, fileName, FDatabaseParams.Session);
        // With no file there is nothing to probe, and the call goes straight on to DeleteDatabase.
        if (FileExists(fileName)) {
            std::unique_ptr<TQVLDatabase> probe = DatabaseOf(*this, fileName, OSFileName());
            probe->SetSkipDatabaseNameCheck(false);
            bool ours = false;
            try {
                ours = probe->IsQuorvanelDatabaseFile();
            } catch (const EQVLException&) {
                // A probe that fails counts as "not ours", so an unreadable file ends in error
                // 50749 and is kept.
                ours = false;
            }
            if (!ours)
                throw EQVLException(50749, msg::DDLNotDatabaseFile, {WideToUtf8(
                                                                        FDatabaseFileNameUnicode)});
        }
    }
    // Deletes through a fresh component, not the probe, whose name check was switched on.
    DatabaseOf(*this, fileName, OSFileName())->DeleteDatabase();
}

std::unique_ptr<TQVLSQLCommand> TQVLDropDatabase::CreateCopy() {
    return std::make_unique<TQVLDropDatabase>(nullptr, FDatabaseParams, LStoredFunction);
}

} // namespace qvl
