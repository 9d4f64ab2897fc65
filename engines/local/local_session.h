// The in-process session: one client's connection to one database (a database file, a named
// memory database, or the temporary database "TEMP"). It finds or creates the shared database
// object in DatabaseDataList under that list's lock, connects to it and forwards the
// database-level work to it; it holds the session's open transaction.
//
// The engines above this folder plug in through hooks: the disk engine makes disk database
// objects (20094 without it), the SQL layer opens the query of a view (20096 without it), and
// the local cursor makes the session's cursors (20099 without it).
// "TEMP" comes from the temporary engine at start-up (20097 when it is not listed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "storage/session/base_session.h"
#include "storage/table/transaction.h"

namespace qvl {

class TQVLDatabaseData;
class TQVLLocalSession;

// A new, unlisted disk database object for the session's file name, with the session's
// options, crypto parameters and lock parameters. Installed by the disk engine.
using TQVLDiskDatabaseFactory =
    std::function<std::unique_ptr<TQVLDatabaseData>(TQVLLocalSession& Session)>;
TQVLDiskDatabaseFactory SetDiskDatabaseFactory(TQVLDiskDatabaseFactory Factory);

// The query of a view: the SELECT text prepared for the session (with its case rule and
// database parameters, live) and opened. Cursor is the statement's result cursor (nil when the
// statement yields none); TablesRead the names of the tables and views it reads. The cursor
// stays valid after the statement object is gone. Installed by the SQL layer.
struct TQVLViewQuery {
    std::unique_ptr<TQVLCursor> Cursor;
    std::vector<WideString> TablesRead;
};
using TQVLViewQueryFactory = std::function<TQVLViewQuery(
    TQVLLocalSession& Session, const WideString& SelectStatement, bool CollectTablesRead)>;
TQVLViewQueryFactory SetViewQueryFactory(TQVLViewQueryFactory Factory);

// A new closed local cursor of the session (CreateCursor names its table). Installed by the
// local cursor.
using TQVLNewLocalCursorFactory =
    std::function<std::unique_ptr<TQVLCursor>(TQVLLocalSession& Session)>;
TQVLNewLocalCursorFactory SetNewLocalCursorFactory(TQVLNewLocalCursorFactory Factory);

class TQVLLocalSession : public TQVLBaseSession {
public:
    // Lock retry count 1, delay 0; detached; empty session variables.
    TQVLLocalSession();
    // Frees an open transaction (rolling it back), then detaches.
    ~TQVLLocalSession() override;

    bool GetConnected() override { return FDatabaseData != nullptr; }
    void SetConnected(bool Value) override;
    void CreateDatabase() override;
    void FlushFileBuffers() override;
    double GetFormatVersion() override;
    int32_t GetTotalPageCount() override;
    int32_t GetFreePageCount() override;
    bool IsDatabaseEncrypted() override;
    bool IsDatabaseEncryptedByPassword() override;
    bool IsCryptoParamsValid() override;
    bool GetDatabaseExists() override;
    void GetTablesList(TQVLWideStringList& List) override;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName) override;
    TQVLTableState GetTableState(const WideString& TableName) override;
    bool TableExists(const WideString& TableName) override;
    // The SQL script of every table (and, with ExportViews, every view) of the database, with
    // the foreign keys after all tables and the stored functions last (engines/local/sql_export.h).
    WideString ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                   bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                   bool ExportBLOBFields, bool UseBracketsForNames,
                                   bool ExportForeignKeys, bool ExportStoredFunctions,
                                   bool ExportViews) override;
    void LoadDatabaseFromStream(TQVLStream& Stream) override;
    void SaveDatabaseToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t BlockSize) override;
    void MakeExeDatabase(const AnsiString& ExeFileName,
                         const AnsiString& ExeDatabaseFileName) override;
    void RemoveDatabaseFromExe() override;
    bool IsQuorvanelDatabaseFile() override;
    bool GetInTransaction() override { return FTransaction != nullptr; }
    void StartTransaction() override;
    void Commit(bool FlushFileBuffers) override;
    void Rollback() override;
    void RemoveAllLocks() override;
    void ClearCache() override;
    WideString GetTableComment(const WideString& TableName) override;
    void SetTableComment(const WideString& TableName, const WideString& Comment) override;
    void CreateStoredFunction(const WideString& SQLScript) override;
    void CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                              const WideString& SQLScript) override;
    void ParseStoredFunction(TQVLLexer* Lexer, TToken& Token, TQVLStoredFunction*& StoredFunction,
                             WideString& SQLScript) override;
    void DropStoredFunction(const WideString& FunctionName) override;
    void AlterStoredFunction(const WideString& FunctionName,
                             const WideString& NewSQLScript) override;
    void AlterStoredFunctionRename(const WideString& FunctionName,
                                   const WideString& NewFunctionName) override;
    bool ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                               TQVLSQLParams* Params) override;
    WideString FindStoredFunction(const WideString& FunctionName) override;
    TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName) override;
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLLexer* Lexer,
                                                  TQVLStoredFunction* ParentFunction,
                                                  TToken& Token,
                                                  TQVLExpressions*& Params) override;
    void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                            std::vector<WideString>& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void ExportStoredFunctionsToSQL(WideString& SQL) override;
    void CreateView(const WideString& ViewName, const WideString& SelectStatement,
                    const TQVLWideStringList* Columns, bool bWithCheckOption,
                    const WideString& Comment) override;
    void DropView(const WideString& ViewName, bool bCascade) override;
    std::unique_ptr<TQVLViewDef> FindView(const WideString& ViewName) override;
    // Lets go of the database object without disconnecting. A database object that is still
    // listed forgets the session (it would otherwise keep a pointer to it); the session object
    // itself is freed by its owner.
    void CloseLocalSessionWithoutDatabase() override;
    std::unique_ptr<TQVLCursor> CreateCursor(const WideString& TableName, bool bOpenView) override;
    TQVLTransaction* GetTransaction() override { return FTransaction.get(); }

    TQVLDatabaseData* GetDatabaseData() const noexcept { return FDatabaseData; }

    // ---- State ------------------------------------------------------------------------------
    TQVLDatabaseData* FDatabaseData = nullptr; // not owned
    std::unique_ptr<TQVLTransaction> FTransaction;

private:
    // Callers hold DatabaseDataList's lock.
    TQVLDatabaseData* FindSessionDatabaseData();
    TQVLDatabaseData* CreateSessionDatabaseData();
    TQVLDatabaseData* FindOrCreateSessionDatabaseData();
    // Attach without connecting when detached (the attachment stays).
    void AttachIfNeeded();
    // Runs Step on the database object; a detached session attaches for the call only, and a
    // database object made for it is freed afterwards.
    template <typename TResult, typename TStep> TResult Probe(TStep Step);
    // The attached database object, or Code ("Nil pointer occured").
    TQVLDatabaseData& Attached(int32_t Code);
};

} // namespace qvl
