/*
 * Gives a session its database object: memory, temporary or disk databases are looked up in a
 * process-wide list, created when absent, and then do the work for most of the methods here.
 * FDatabaseData is the attachment; methods either demand it and raise a code, return an empty
 * result without it, attach and stay attached, or borrow a database for one call. Finding,
 * creating and freeing database objects happens under the list lock, because sessions share them.
 * Disk databases, view queries and table cursors come from installed factories, so these must be
 * set before the operations that need them.
 */
#include "engines/local/local_session.h"

#include <mutex>
#include <utility>

#include "core/hook_slot.h"
#include "core/messages.h"
#include "core/object_name_array.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "engines/local/local_cursor.h"
#include "engines/local/sql_export.h"
#include "engines/memory/memory_database_data.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "storage/schema/view_def.h"
#include "storage/session/cursor.h"
#include "storage/table/database_data.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// The slot lives inside the function and is built on first use, so a factory can be installed from
// another source file's static initializer without depending on initialization order.
TQVLHookSlot<TQVLDiskDatabaseFactory>& DiskFactory() {
    static TQVLHookSlot<TQVLDiskDatabaseFactory> slot;
    return slot;
}
TQVLHookSlot<TQVLViewQueryFactory>& ViewFactory() {
    static TQVLHookSlot<TQVLViewQueryFactory> slot;
    return slot;
}
TQVLHookSlot<TQVLNewLocalCursorFactory>& CursorFactory() {
    static TQVLHookSlot<TQVLNewLocalCursorFactory> slot;
    return slot;
}

// Runs a view's SELECT through the installed factory. The factory is fetched once into a local, so
// the one tested is the one called even if another is installed meanwhile. A missing factory
// (20096) is reported before an empty statement (ERangeError). CollectTablesRead is passed as true
// by CreateView, which needs the table names, and false by CreateCursor, which needs only the
// cursor.
TQVLViewQuery OpenViewQuery(TQVLLocalSession& Session, const WideString& SelectStatement,
                            bool CollectTablesRead) {
    TQVLViewQueryFactory factory = ViewFactory().Get();
    if (!factory) throw EQVLException(20096, msg::LocalNoViewQueries);
    if (SelectStatement.empty()) throw ERangeError();
    return factory(Session, SelectStatement, CollectTablesRead);
}

// Compares the pointer with the list entries and never dereferences it, so it may be asked about a
// database object that has already been freed. Callers hold the list lock, or the answer could be
// outdated before they use it.
bool IsListed(TQVLDatabaseData* DatabaseData) {
    return DatabaseDataList().IndexOf(DatabaseData) >= 0;
}

} // namespace

// Needed only for disk sessions: without a factory, or with one that returns null,
// CreateSessionDatabaseData raises 20094. Memory databases are built directly.
TQVLDiskDatabaseFactory SetDiskDatabaseFactory(TQVLDiskDatabaseFactory Factory) {
    return DiskFactory().Swap(std::move(Factory));
}

TQVLViewQueryFactory SetViewQueryFactory(TQVLViewQueryFactory Factory) {
    return ViewFactory().Swap(std::move(Factory));
}

// CreateCursor uses this factory for tables only. A view's cursor comes from the view query
// factory instead, so 20099 is raised only on the table path.
TQVLNewLocalCursorFactory SetNewLocalCursorFactory(TQVLNewLocalCursorFactory Factory) {
    return CursorFactory().Swap(std::move(Factory));
}

TQVLLocalSession::TQVLLocalSession() {
    FLockParams.RetryCount = 1;
    FLockParams.Delay = 0;
    FDatabaseData = nullptr;
    FSessionVariables = std::make_unique<TQVLSQLParams>();
}

// The transaction goes first, while the session is still attached, and DetachOnDestroy follows. An
// exception must not leave a destructor, so a failure in ending the transaction is swallowed and
// the detaching still runs.
TQVLLocalSession::~TQVLLocalSession() {
    try {
        FTransaction.reset();
    } catch (...) {
    }
    DetachOnDestroy();
}

// ---- Finding the database object ------------------------------------------------------------

TQVLDatabaseData* TQVLLocalSession::FindSessionDatabaseData() {
    // FTemporary is tested before FInMemory, here and in CreateSessionDatabaseData, so a session
    // with both flags set counts as temporary. Every temporary session looks for the same name,
    // "TEMP", and therefore shares one database object.
    if (FTemporary) return FindDatabaseData(false, true, "TEMP", {});
    if (FInMemory) return FindDatabaseData(true, false, FDatabaseName, {});
    return FindDatabaseData(false, false, FDatabaseFileName, FDatabaseFileNameUnicode);
}

TQVLDatabaseData* TQVLLocalSession::CreateSessionDatabaseData() {
    std::unique_ptr<TQVLDatabaseData> created;
    if (FTemporary) {
        // Temporary databases are only ever found, never made here: a temporary session needs its
        // database to be in the list already, otherwise attaching ends with 20097.
        throw EQVLException(20097, msg::LocalNoTemporaryDatabase);
    } else if (FInMemory) {
        created = std::make_unique<TQVLMemoryDatabaseData>();
        created->FDatabaseName = FDatabaseFileName;
    } else {
        TQVLDiskDatabaseFactory factory = DiskFactory().Get();
        if (!factory) throw EQVLException(20094, msg::LocalNoDiskDatabases);
        created = factory(*this);
        if (created == nullptr) throw EQVLException(20094, msg::LocalNoDiskDatabases);
    }
    // The unique_ptr keeps ownership until the list has accepted the object, so a failing Add
    // frees it. After release() no smart pointer owns it; it is freed through
    // FreeDatabaseDataIfUnused or, for a borrowed one, by Probe.
    TQVLDatabaseData* result = created.get();
    DatabaseDataList().Add(result);
    return created.release();
}

// Callers hold the list lock across both steps. Without it two sessions could both find nothing
// and each create an object for the same database.
TQVLDatabaseData* TQVLLocalSession::FindOrCreateSessionDatabaseData() {
    TQVLDatabaseData* found = FindSessionDatabaseData();
    return found != nullptr ? found : CreateSessionDatabaseData();
}

// The guard of operations that do not attach by themselves. Each caller passes its own code, so
// the number in the error tells which operation met a detached session: 10813 is StartTransaction,
// 10815 is Commit.
TQVLDatabaseData& TQVLLocalSession::Attached(int32_t Code) {
    if (FDatabaseData == nullptr) throw EQVLException(Code, msg::NilPointerOccured);
    return *FDatabaseData;
}

// Unlike SetConnected this does not call ConnectSession, and unlike Probe it leaves the session
// attached afterwards. Callers such as GetFormatVersion already hold the list lock when it is
// taken here again, so that lock has to allow nesting within one thread.
void TQVLLocalSession::AttachIfNeeded() {
    if (FDatabaseData != nullptr) return;
    TQVLDatabaseDataListLock lock;
    FDatabaseData = FindOrCreateSessionDatabaseData();
}

// Runs Step on the session's database and leaves the attachment as it was. An attached session
// just uses its own object. A detached one borrows a listed object, or creates one and deletes it
// afterwards. The list lock is held throughout, so no session that takes it can join the
// short-lived object before it is deleted.
template <typename TResult, typename TStep> TResult TQVLLocalSession::Probe(TStep Step) {
    TQVLDatabaseDataListLock lock;
    const bool detached = FDatabaseData == nullptr;
    // Separates a borrowed object from one made here. If the file is open in another session, the
    // lookup finds that session's object, created stays false, and restore only clears the
    // pointer; deleting it would pull the database from under the other session.
    bool created = false;
    if (detached) {
        FDatabaseData = FindSessionDatabaseData();
        if (FDatabaseData == nullptr) {
            FDatabaseData = CreateSessionDatabaseData();
            created = true;
        }
    }
    auto restore = [&]() noexcept {
        if (!detached) return;
        if (created) {
            try {
                delete FDatabaseData; // leaves DatabaseDataList itself
            } catch (...) {
            }
        }
        FDatabaseData = nullptr;
    };
    try {
        // A void step has no result to keep until restore has run, so it needs a branch of its
        // own. In the other branch the result is taken first, because Step's database may be gone
        // after restore.
        if constexpr (std::is_void_v<TResult>) {
            Step(*FDatabaseData);
            restore();
        } else {
            TResult result = Step(*FDatabaseData);
            restore();
            return result;
        }
    } catch (...) {
        // A failing step must not leave the session attached to a borrowed or deleted object, so
        // the attachment is restored before the error goes on.
        restore();
        throw;
    }
}

// ---- Connecting -----------------------------------------------------------------------------

void TQVLLocalSession::SetConnected(bool Value) {
    if (Value == GetConnected()) return;
    TQVLDatabaseDataListLock lock;
    if (Value) {
        // A transaction object left from an earlier attachment is discarded before a database is
        // attached, so a new connection starts with none.
        FTransaction.reset();
        FDatabaseData = FindOrCreateSessionDatabaseData();
        try {
            FDatabaseData->ConnectSession(this);
        } catch (...) {
            // The member is cleared before the object may be freed, so the session never holds a
            // dangling pointer. Errors of the freeing are swallowed, and the bare throw passes on
            // the original connection error.
            TQVLDatabaseData* database = FDatabaseData;
            FDatabaseData = nullptr;
            try {
                FreeDatabaseDataIfUnused(database);
            } catch (...) {
            }
            throw;
        }
        return;
    }
    if (FTransaction != nullptr) {
        // Moving the transaction out empties FTransaction before the rollback starts, so the
        // session has no transaction afterwards even if Rollback raises. It runs while
        // FDatabaseData is still set, and its failure does not stop the disconnect.
        std::unique_ptr<TQVLTransaction> transaction = std::move(FTransaction);
        try {
            transaction->Rollback();
        } catch (...) {
        }
    }
    TQVLDatabaseData* database = FDatabaseData;
    FDatabaseData = nullptr;
    // The session has to leave the database first; only then can FreeDatabaseDataIfUnused find the
    // object unused. If other sessions are still connected, it stays for them.
    database->DisconnectSession(this);
    FreeDatabaseDataIfUnused(database);
}

// Creates the database and leaves the session detached whether it succeeds or fails: the object
// serves only for the creation, so a caller that wants to work with the database connects
// afterwards. A database object that is already listed, even one opened by another session, gives
// 20092.
void TQVLLocalSession::CreateDatabase() {
    TQVLDatabaseDataListLock lock;
    if (FindSessionDatabaseData() != nullptr)
        throw EQVLException(20092, msg::LocalDatabaseAlreadyOpen);
    TQVLDatabaseData* database = CreateSessionDatabaseData();
    FDatabaseData = database;
    try {
        database->CreateDatabase(this);
    } catch (...) {
        FDatabaseData = nullptr;
        try {
            FreeDatabaseDataIfUnused(database);
        } catch (...) {
        }
        throw;
    }
    FDatabaseData = nullptr;
    FreeDatabaseDataIfUnused(database);
}

// Detaches a session whose database object may already have been destroyed. The pointer is
// therefore looked up in the list before anything is called on it, and the list lock keeps the
// answer valid until RemoveSession is done.
void TQVLLocalSession::CloseLocalSessionWithoutDatabase() {
    TQVLDatabaseDataListLock lock;
    TQVLDatabaseData* database = FDatabaseData;
    FDatabaseData = nullptr;
    if (database == nullptr) return;
    if (IsListed(database)) {
        // The transaction ends with the database still there to roll it back.
        if (FTransaction != nullptr) {
            std::unique_ptr<TQVLTransaction> transaction = std::move(FTransaction);
            try {
                transaction->Rollback();
            } catch (...) {
            }
        }
        database->RemoveSession(this);
    } else {
        // Its tables are gone with it: nothing is left to roll back.
        (void)FTransaction.release();
        // The release above gives up the transaction without running its destructor, which the
        // branch for a listed database does run.
        FStatementMarkTarget = nullptr;
    }
}

// ---- Database facts -------------------------------------------------------------------------

void TQVLLocalSession::FlushFileBuffers() {
    Attached(11235).FlushFileBuffers();
}

// Attaches when needed and stays attached, as do the two page counts below. The encryption and
// file checks after them go through Probe instead and leave a detached session detached.
double TQVLLocalSession::GetFormatVersion() {
    TQVLDatabaseDataListLock lock;
    AttachIfNeeded();
    return FDatabaseData->GetFormatVersion(this);
}

int32_t TQVLLocalSession::GetTotalPageCount() {
    TQVLDatabaseDataListLock lock;
    AttachIfNeeded();
    return FDatabaseData->GetTotalPageCount(this);
}

int32_t TQVLLocalSession::GetFreePageCount() {
    TQVLDatabaseDataListLock lock;
    AttachIfNeeded();
    return FDatabaseData->GetFreePageCount(this);
}

bool TQVLLocalSession::IsDatabaseEncrypted() {
    return Probe<bool>([&](TQVLDatabaseData& D) { return D.IsDatabaseEncrypted(this); });
}

bool TQVLLocalSession::IsDatabaseEncryptedByPassword() {
    return Probe<bool>([&](TQVLDatabaseData& D) { return D.IsDatabaseEncryptedByPassword(this); });
}

bool TQVLLocalSession::IsCryptoParamsValid() {
    return Probe<bool>([&](TQVLDatabaseData& D) { return D.IsCryptoParamsValid(this); });
}

void TQVLLocalSession::MakeExeDatabase(const AnsiString& ExeFileName,
                                       const AnsiString& ExeDatabaseFileName) {
    Probe<void>([&](TQVLDatabaseData& D) {
        D.MakeExeDatabase(this, ExeFileName, ExeDatabaseFileName);
    });
}

void TQVLLocalSession::RemoveDatabaseFromExe() {
    Probe<void>([&](TQVLDatabaseData& D) { D.RemoveDatabaseFromExe(this); });
}

bool TQVLLocalSession::IsQuorvanelDatabaseFile() {
    return Probe<bool>([&](TQVLDatabaseData& D) { return D.IsQuorvanelDatabaseFile(this); });
}

// A memory database exists as long as its object is in the list. For any other session only the
// file's presence counts, not whether it is a valid database; the Unicode file name wins when it
// is set.
bool TQVLLocalSession::GetDatabaseExists() {
    if (FInMemory) {
        TQVLDatabaseDataListLock lock;
        return FindDatabaseData(true, false, FDatabaseName, {}) != nullptr;
    }
    return FileExists(FDatabaseFileNameUnicode.empty() ? FDatabaseFileName
                                                       : WideToUtf8(FDatabaseFileNameUnicode));
}

// A detached session leaves List untouched rather than clearing it, so a caller that reuses a list
// has to empty it first.
void TQVLLocalSession::GetTablesList(TQVLWideStringList& List) {
    if (FDatabaseData != nullptr) FDatabaseData->GetTablesList(this, List);
}

TQVLTableInfoArray TQVLLocalSession::GetTablesInfo(bool SortByTableName) {
    return FDatabaseData != nullptr ? FDatabaseData->GetTablesInfo(SortByTableName)
                                    : TQVLTableInfoArray{};
}

TQVLTableState TQVLLocalSession::GetTableState(const WideString& TableName) {
    return FDatabaseData != nullptr ? FDatabaseData->GetTableState(TableName) : TQVLTableState{};
}

// Attaches the session, creating the database object if necessary, and leaves it attached. The
// list lock covers only the lookup and is released before the database is asked, so a slow answer
// does not hold up other sessions.
bool TQVLLocalSession::TableExists(const WideString& TableName) {
    TQVLDatabaseData* data;
    {
        TQVLDatabaseDataListLock lock;
        data = FindOrCreateSessionDatabaseData();
        // Threads sharing a database component read through this session at once: the pointer
        // is written only when it changes.
        if (FDatabaseData != data) FDatabaseData = data;
    }
    return data->TableExists(this, TableName);
}

WideString TQVLLocalSession::ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                                 bool ExportIndexes, bool AddDropIndexCommand,
                                                 bool ExportData, bool ExportBLOBFields,
                                                 bool UseBracketsForNames, bool ExportForeignKeys,
                                                 bool ExportStoredFunctions, bool ExportViews) {
    const TQVLSQLExportOptions options{ExportStructure, AddDropTableCommand, ExportIndexes,
                                       AddDropIndexCommand, ExportData, ExportBLOBFields,
                                       UseBracketsForNames, ExportForeignKeys};
    AttachIfNeeded();
    WideString result;
    // Foreign keys are collected apart from the table scripts and appended after the last one.
    // With tables A and B, where A refers to B, the script creates both before it adds the key, so
    // the order of the names does not matter.
    WideString foreignKeys;
    TQVLWideStringList names;
    GetTablesList(names);
    for (int32_t i = 0; i < names.Count(); ++i) {
        const WideString name = names.GetStrings(i);
        // A view is only opened when views are exported.
        if (!ExportViews && FindView(name) != nullptr) continue;
        std::unique_ptr<TQVLCursor> cursor = CreateCursor(name, true);
        // CreateCursor returns a view's cursor with its query already opened, so it is exported as
        // it is. A table's cursor comes back closed and needs its mode flags set before the open
        // below.
        if (cursor->FIsView) {
            ExportTableToSQLScript(*cursor, result, foreignKeys, options);
            continue;
        }
        cursor->FExclusive = false;
        cursor->FReadOnly = true;
        cursor->FInMemory = FInMemory;
        cursor->FTemporary = FTemporary;
        cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        try {
            ExportTableToSQLScript(*cursor, result, foreignKeys, options);
        } catch (...) {
            // Closing is attempted quietly, so that a second failure cannot replace the export
            // error being passed on.
            Quietly([&] { cursor->CloseTable(); });
            throw;
        }
        cursor->CloseTable();
    }
    if (names.Count() > 0 && ExportForeignKeys) result += u"\r\n" + foreignKeys;
    if (ExportStoredFunctions) FDatabaseData->ExportStoredFunctionsToSQL(result);
    return result;
}

void TQVLLocalSession::LoadDatabaseFromStream(TQVLStream& Stream) {
    AttachIfNeeded();
    FDatabaseData->LoadDatabaseFromStream(this, Stream);
}

void TQVLLocalSession::SaveDatabaseToStream(TQVLStream& Stream,
                                            TQVLCompressionAlgorithm CompressionAlgorithm,
                                            uint8_t CompressionMode, int32_t BlockSize) {
    AttachIfNeeded();
    FDatabaseData->SaveDatabaseToStream(this, Stream, CompressionAlgorithm, CompressionMode,
                                        BlockSize);
}

// ---- Transactions ---------------------------------------------------------------------------

void TQVLLocalSession::StartTransaction() {
    TQVLDatabaseData& database = Attached(10813);
    if (FTransaction != nullptr)
        throw EQVLException(10814, msg::LocalTransactionStarted, {database.FDatabaseName});
    TQVLDatabaseDataListLock lock;
    // The temporary engine's database takes no transactions, whatever a file may be called.
    if (database.FTemporary) throw EQVLException(10831, msg::LocalTransactionDiskOnly);
    FTransaction = std::make_unique<TQVLTransaction>(this, &database);
}

void TQVLLocalSession::Commit(bool FlushFileBuffers) {
    TQVLDatabaseData& database = Attached(10815);
    if (FTransaction == nullptr)
        throw EQVLException(10816, msg::LocalTransactionNotStarted, {database.FDatabaseName});
    // A failing commit has rolled back; the finished transaction stays until Rollback.
    FTransaction->Commit(FlushFileBuffers);
    FTransaction.reset();
}

void TQVLLocalSession::Rollback() {
    TQVLDatabaseData& database = Attached(10817);
    if (FTransaction == nullptr)
        throw EQVLException(10818, msg::LocalTransactionNotStarted, {database.FDatabaseName});
    // The session gives up the transaction before rolling it back, so it is gone even when
    // Rollback raises and a new one can be started. Commit differs: there FTransaction is reset
    // only after success.
    std::unique_ptr<TQVLTransaction> transaction = std::move(FTransaction);
    transaction->Rollback();
}

// ---- Locks, caches, comments ----------------------------------------------------------------

void TQVLLocalSession::RemoveAllLocks() {
    if (FDatabaseData != nullptr) FDatabaseData->RemoveAllLocks(FSessionID);
}

void TQVLLocalSession::ClearCache() {
    if (FDatabaseData != nullptr) FDatabaseData->ClearCache();
}

WideString TQVLLocalSession::GetTableComment(const WideString& TableName) {
    return FDatabaseData != nullptr ? FDatabaseData->GetTableComment(TableName) : WideString{};
}

void TQVLLocalSession::SetTableComment(const WideString& TableName, const WideString& Comment) {
    Attached(11969).SetTableComment(TableName, Comment);
}

// ---- Stored functions -----------------------------------------------------------------------

void TQVLLocalSession::CreateStoredFunction(const WideString& SQLScript) {
    Attached(12000).CreateStoredFunction(this, SQLScript);
}

void TQVLLocalSession::CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                            const WideString& SQLScript) {
    Attached(12104).CreateStoredFunction(StoredFunction, SQLScript);
}

void TQVLLocalSession::ParseStoredFunction(TQVLLexer* Lexer, TToken& Token,
                                           TQVLStoredFunction*& StoredFunction,
                                           WideString& SQLScript) {
    // Cleared before the attachment is checked, so the caller gets no stale script text even when
    // 12108 is raised.
    SQLScript.clear();
    Attached(12108).ParseStoredFunction(this, Lexer, Token, StoredFunction, SQLScript);
}

void TQVLLocalSession::DropStoredFunction(const WideString& FunctionName) {
    Attached(12001).DropStoredFunction(this, FunctionName);
}

void TQVLLocalSession::AlterStoredFunction(const WideString& FunctionName,
                                           const WideString& NewSQLScript) {
    Attached(12209).AlterStoredFunction(this, FunctionName, NewSQLScript);
}

void TQVLLocalSession::AlterStoredFunctionRename(const WideString& FunctionName,
                                                 const WideString& NewFunctionName) {
    Attached(12223).AlterStoredFunctionRename(this, FunctionName, NewFunctionName);
}

bool TQVLLocalSession::ExecuteStoredFunction(const WideString& FunctionName,
                                             TQVLVariant& ResultValue, TQVLSQLParams* Params) {
    return Attached(12002).ExecuteStoredFunction(this, FunctionName, ResultValue, Params);
}

WideString TQVLLocalSession::FindStoredFunction(const WideString& FunctionName) {
    return Attached(12003).FindStoredFunction(FunctionName);
}

TQVLStoredFunction* TQVLLocalSession::GetStoredFunctionByName(const WideString& FunctionName) {
    return Attached(12475).GetStoredFunctionByName(FunctionName, this);
}

TQVLStoredFunction* TQVLLocalSession::ParseStoredFunctionParams(TQVLLexer* Lexer,
                                                                TQVLStoredFunction* ParentFunction,
                                                                TToken& Token,
                                                                TQVLExpressions*& Params) {
    return Attached(12090).ParseStoredFunctionParams(this, Lexer, ParentFunction, Token, Params);
}

void TQVLLocalSession::GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                          std::vector<WideString>& FunctionSQLScripts,
                                          bool SortNamesByAlphabet) {
    Attached(12004).GetStoredFunctions(FunctionNames, FunctionSQLScripts, SortNamesByAlphabet);
}

void TQVLLocalSession::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                          TQVLWideStringList& FunctionSQLScripts,
                                          bool SortNamesByAlphabet) {
    Attached(12005).GetStoredFunctions(FunctionNames, FunctionSQLScripts, SortNamesByAlphabet);
}

void TQVLLocalSession::ExportStoredFunctionsToSQL(WideString& SQL) {
    Attached(12139).ExportStoredFunctionsToSQL(SQL);
}

// ---- Views and cursors ----------------------------------------------------------------------

void TQVLLocalSession::CreateView(const WideString& ViewName, const WideString& SelectStatement,
                                  const TQVLWideStringList* Columns, bool bWithCheckOption,
                                  const WideString& Comment) {
    TQVLDatabaseData& database = Attached(12565);
    // The SELECT is run once to prove that it works and to learn which tables it reads. One that
    // reads no table, such as a SELECT of constants alone, is refused with 12570.
    TQVLViewQuery query = OpenViewQuery(*this, SelectStatement, true);
    if (query.TablesRead.empty())
        throw EQVLException(12570, msg::LocalViewNoTables, {ViewName, SelectStatement});
    // Only too many names are refused: three names for a query with two visible fields give 12577,
    // while one name for two fields passes, and CreateCursor then renames just the first field.
    if (Columns != nullptr && query.Cursor != nullptr &&
        Columns->Count() > query.Cursor->FVisibleFieldDefs.Count())
        throw EQVLException(12577, msg::LocalViewColumnCount,
                            {ViewName, Columns->Count(), query.Cursor->FVisibleFieldDefs.Count(),
                             SelectStatement});
    // The trial cursor is closed before the definition is stored, so the view's own query holds no
    // table open while the database is changed.
    query.Cursor.reset();
    TQVLWideStringList tablesRead;
    for (const WideString& name : query.TablesRead)
        tablesRead.Add(name);
    auto def = std::make_unique<TQVLViewDef>(ViewName, SelectStatement, tablesRead, Columns,
                                             bWithCheckOption, Comment);
    // The database takes the definition only when it succeeds.
    database.CreateView(this, ViewName, def.get());
    (void)def.release();
}

void TQVLLocalSession::DropView(const WideString& ViewName, bool bCascade) {
    Attached(12566).DropView(this, ViewName, bCascade);
}

std::unique_ptr<TQVLViewDef> TQVLLocalSession::FindView(const WideString& ViewName) {
    return FDatabaseData != nullptr ? FDatabaseData->FindView(this, ViewName) : nullptr;
}

// Returns a cursor for a table or, with bOpenView, for a view of that name. With bOpenView false
// no view is looked up and a plain table cursor is made whatever the name refers to. The table
// cursor comes back unopened; the view's cursor is that of its running query, relabelled as the
// view.
std::unique_ptr<TQVLCursor> TQVLLocalSession::CreateCursor(const WideString& TableName,
                                                           bool bOpenView) {
    std::unique_ptr<TQVLViewDef> view = bOpenView ? FindView(TableName) : nullptr;
    std::unique_ptr<TQVLCursor> cursor;
    if (view == nullptr) {
        TQVLNewLocalCursorFactory factory = CursorFactory().Get();
        if (!factory) throw EQVLException(20099, msg::LocalNoLocalCursor);
        cursor = factory(*this);
        if (cursor == nullptr) throw EQVLException(20099, msg::LocalNoLocalCursor);
    } else {
        TQVLViewQuery query = OpenViewQuery(*this, view->FSelectStatement, false);
        if (query.Cursor == nullptr)
            throw EQVLException(12574, msg::LocalViewNoCursor,
                                {view->GetName(), view->FSelectStatement});
        cursor = std::move(query.Cursor);
        // The query's cursor is listed on its table already, where another session closing a
        // cursor of its own walks the list and reads each one: the view's fields go in under
        // the list's sync.
        TQVLTableData* listed = nullptr;
        // Only a local cursor attached to table data has a list to lock. For any other kind of
        // cursor listed stays null, and both the locking and the release are skipped.
        if (auto* local = dynamic_cast<TQVLLocalCursor*>(cursor.get()); local != nullptr)
            listed = local->GetTableData();
        if (listed != nullptr) listed->LockCursorList(true);
        // Unlocks on every way out, including an exception while the names are set. It is declared
        // after cursor, so it is destroyed first: the list is unlocked before a failing path
        // destroys the cursor, which closes itself in its destructor.
        struct TListRelease {
            TQVLTableData* Table;
            ~TListRelease() {
                if (Table != nullptr) Table->UnlockCursorList();
            }
        } release{listed};
        cursor->FIsView = true;
        cursor->FIsViewWithCheckOption = view->FWithCheckOption;
        cursor->FViewName = view->GetName();
        cursor->FComment = view->FComment;
        cursor->FViewSelect = view->FSelectStatement;
        cursor->FViewColumns.clear();
        const TQVLObjectNameArray& columns = view->GetColumnNames();
        // Builds the comma-separated list and renames the visible fields by position. For columns
        // X and Y over a query with fields A, B and C, FViewColumns becomes "X,Y" and the fields
        // read X, Y, C. The bound check protects GetDef when the query now yields fewer fields
        // than the view has column names.
        for (int32_t i = 0; i < columns.Count(); ++i) {
            if (i > 0) cursor->FViewColumns += u",";
            cursor->FViewColumns += columns.GetString(i);
            if (i < cursor->FVisibleFieldDefs.Count())
                cursor->FVisibleFieldDefs.GetDef(i)->SetName(columns.GetString(i));
        }
        // The cursor now carries the view's name in place of the name its query gave it. This too
        // is done while the list is locked, since other sessions may be reading the cursor.
        cursor->FTableName = TableName;
        cursor->FSession = this;
        return cursor;
    }
    cursor->FTableName = TableName;
    cursor->FSession = this;
    return cursor;
}

} // namespace qvl
