// The abstract session: the connection of one client to one database. It carries the database's
// names and options, the lock, crypto and network parameters, the session's variables and the
// values it has drawn from sequences, and declares every database-level operation (connecting,
// transactions, table lists, stored functions, views, cursors). The local engine, the network
// client and the server session implement it.
//
// Secrets: when the session is freed, the passwords of its crypto and connect parameters are
// overwritten with zero bytes and both parameter records are zero-filled.
//
// A session is used by one thread at a time; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/compression.h"
#include "core/qvl_stream.h"
#include "core/shared_types.h"
#include "core/sql_params.h"
#include "platform/text.h"
#include "storage/session/connect_params.h"

namespace qvl {

class TQVLCursor;
class TQVLTransaction;
class TQVLVariant;
class TQVLViewDef;
class TQVLWideStringList;
// Objects of the layers above that the session only passes through.
class TQVLLexer;          // the SQL lexer
struct TToken;            // the lexer's current token
class TQVLStoredFunction; // a parsed stored function or procedure
class TQVLExpressions;    // a list of expressions (the arguments of a call)
class TParams;            // the dataset framework's parameter list

// An opaque object that the dataset layer attaches to a session; the session only stores it.
class TQVLSessionComponentManager {
public:
    virtual ~TQVLSessionComponentManager() = default;
};

// Something the session keeps under a name for as long as it lives.
class TQVLSessionNamedObject {
public:
    explicit TQVLSessionNamedObject(const WideString& Name) : FName(Name) {}
    virtual ~TQVLSessionNamedObject() = default;
    TQVLSessionNamedObject(const TQVLSessionNamedObject&) = delete;
    TQVLSessionNamedObject& operator=(const TQVLSessionNamedObject&) = delete;

    const WideString& GetName() const noexcept { return FName; }

    WideString FName;
};

// The last value this session drew from the sequence FName.
class TQVLSessionNamedObjectSequenceValue : public TQVLSessionNamedObject {
public:
    TQVLSessionNamedObjectSequenceValue(const WideString& Name, int64_t Value)
        : TQVLSessionNamedObject(Name), FValue(Value) {}

    int64_t GetValue() const noexcept { return FValue; }

    int64_t FValue;
};

class TQVLBaseSession;

// What carries out a session's statement marks in the tables of its open transaction. The
// transaction (TQVLTransaction) sets itself as the session's target for as long as it is open.
class TQVLStatementMarkTarget {
public:
    virtual void ReleaseStatementMark(uint64_t Mark) noexcept = 0;
    virtual void RollbackStatementMark(uint64_t Mark) noexcept = 0;

protected:
    ~TQVLStatementMarkTarget() = default;
};

// What a session hands to the SQL processor about its database.
struct TQVLSQLDatabaseParams {
    TQVLBaseSession* Session = nullptr;
    bool ParamsSet = false;
    AnsiString DatabaseName;
    AnsiString SessionName;
    bool InMemory = false;
    bool RequestLive = false;
    TParams* Params = nullptr; // not owned
    bool CaseInsensitive = false;
};

class TQVLBaseSession {
public:
    // Detached (SessionID -1), not temporary, not in memory, no session variables.
    TQVLBaseSession();
    // Wipes the secrets and frees the named objects and the session variables. It cannot reach
    // an implementation's SetConnected: every implementation detaches in its own destructor
    // (DetachOnDestroy) before this one runs.
    virtual ~TQVLBaseSession();
    TQVLBaseSession(const TQVLBaseSession&) = delete;
    TQVLBaseSession& operator=(const TQVLBaseSession&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // 0: the session is attached to its database.
    virtual bool GetConnected() = 0;
    // 1: True attaches (finds or creates the shared database object and connects, which gives
    // SessionID); False detaches, rolling back an open transaction first. Setting the current
    // value does nothing.
    virtual void SetConnected(bool Value) = 0;
    // 2: base: stores FCaseInsensitive.
    virtual void SetCaseInsensitive(bool Value);
    // 3: base: 10888 "Error - operation is not supported". Implementations create the database
    // named by the session.
    virtual void CreateDatabase();
    // 4: forces the database file to disk.
    virtual void FlushFileBuffers() = 0;
    // 5 .. 11: facts about the database.
    virtual double GetFormatVersion() = 0;
    virtual int32_t GetTotalPageCount() = 0;
    virtual int32_t GetFreePageCount() = 0;
    virtual bool IsDatabaseEncrypted() = 0;
    virtual bool IsDatabaseEncryptedByPassword() = 0;
    // The session's crypto parameters open the database.
    virtual bool IsCryptoParamsValid() = 0;
    // The database file, or the named memory database, exists.
    virtual bool GetDatabaseExists() = 0;
    // 12: fills List with the table names.
    virtual void GetTablesList(TQVLWideStringList& List) = 0;
    // 13: name, comment, state and creation date of every table, sorted by name when asked.
    virtual TQVLTableInfoArray GetTablesInfo(bool SortByTableName) = 0;
    // 14: the table's state record (all zero when the local session is not attached).
    virtual TQVLTableState GetTableState(const WideString& TableName) = 0;
    // 15
    virtual bool TableExists(const WideString& TableName) = 0;
    // 16: the SQL script of the database.
    virtual WideString ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                           bool ExportIndexes, bool AddDropIndexCommand,
                                           bool ExportData, bool ExportBLOBFields,
                                           bool UseBracketsForNames, bool ExportForeignKeys,
                                           bool ExportStoredFunctions, bool ExportViews) = 0;
    // 17: replaces the database by a saved image; 18: writes the image.
    virtual void LoadDatabaseFromStream(TQVLStream& Stream) = 0;
    virtual void SaveDatabaseToStream(TQVLStream& Stream,
                                      TQVLCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) = 0;
    // 19: appends the database to a program file; 20: removes it again.
    virtual void MakeExeDatabase(const AnsiString& ExeFileName,
                                 const AnsiString& ExeDatabaseFileName) = 0;
    virtual void RemoveDatabaseFromExe() = 0;
    // 21: the named file is a database file of this system.
    virtual bool IsQuorvanelDatabaseFile() = 0;
    // 22 .. 25: transactions.
    virtual bool GetInTransaction() = 0;
    virtual void StartTransaction() = 0;
    virtual void Commit(bool FlushFileBuffers) = 0;
    virtual void Rollback() = 0;
    // 26: base: nothing. The server session takes a client's request here.
    virtual void ReceiveData(uint8_t* Buffer, int32_t BufferSize);
    // 27: base: nothing.
    virtual void OnDisconnect();
    // 28: base: nothing. Implementations release every table and record lock of the session.
    virtual void RemoveAllLocks();
    // 29: base: nothing. Implementations empty the database's page caches.
    virtual void ClearCache();
    // 30: base: empty. 31: base: nothing.
    virtual WideString GetTableComment(const WideString& TableName);
    virtual void SetTableComment(const WideString& TableName, const WideString& Comment);
    // 32: base: nothing; the server session reports the error.
    virtual void DoOnError(int32_t ErrorCode, int32_t NativeError, const AnsiString& ErrorMessage);
    // 33 .. 45: stored functions and procedures.
    virtual void CreateStoredFunction(const WideString& SQLScript) = 0;
    // The function is handed over to the database.
    virtual void CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                      const WideString& SQLScript) = 0;
    // Parses a definition at the lexer's position; SQLScript is cleared first. The caller owns
    // the parsed function.
    virtual void ParseStoredFunction(TQVLLexer* Lexer, TToken& Token,
                                     TQVLStoredFunction*& StoredFunction,
                                     WideString& SQLScript) = 0;
    virtual void DropStoredFunction(const WideString& FunctionName) = 0;
    virtual void AlterStoredFunction(const WideString& FunctionName,
                                     const WideString& NewSQLScript) = 0;
    virtual void AlterStoredFunctionRename(const WideString& FunctionName,
                                           const WideString& NewFunctionName) = 0;
    // Runs the function; True when it was found.
    virtual bool ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                                       TQVLSQLParams* Params) = 0;
    // Its script, empty when none.
    virtual WideString FindStoredFunction(const WideString& FunctionName) = 0;
    // The parsed function (owned by the database), nil when none.
    virtual TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName) = 0;
    // Looks the token's text up as a stored function and parses the call's argument list into
    // Params (the caller owns it); returns the function, nil when none.
    virtual TQVLStoredFunction* ParseStoredFunctionParams(TQVLLexer* Lexer,
                                                          TQVLStoredFunction* ParentFunction,
                                                          TToken& Token,
                                                          TQVLExpressions*& Params) = 0;
    // Names and scripts, into plain lists (43) or wide string lists (44).
    virtual void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                    std::vector<WideString>& FunctionSQLScripts,
                                    bool SortNamesByAlphabet) = 0;
    virtual void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                    TQVLWideStringList& FunctionSQLScripts,
                                    bool SortNamesByAlphabet) = 0;
    // Appends their SQL.
    virtual void ExportStoredFunctionsToSQL(WideString& SQL) = 0;
    // 46 .. 48: views.
    virtual void CreateView(const WideString& ViewName, const WideString& SelectStatement,
                            const TQVLWideStringList* Columns, bool bWithCheckOption,
                            const WideString& Comment) = 0;
    // With bCascade also the views that read it.
    virtual void DropView(const WideString& ViewName, bool bCascade) = 0;
    // A copy of the view's definition, nil when none.
    virtual std::unique_ptr<TQVLViewDef> FindView(const WideString& ViewName) = 0;
    // 49: frees the session object without detaching its database (local engine).
    virtual void CloseLocalSessionWithoutDatabase() = 0;
    // 50: a new closed cursor for the table; with bOpenView and a view of that name, the cursor
    // of the view's query.
    virtual std::unique_ptr<TQVLCursor> CreateCursor(const WideString& TableName,
                                                     bool bOpenView) = 0;
    // 51: the session's open transaction, through which the lockable tables join it. Base:
    // nil; only the local session has transactions of its own.
    virtual TQVLTransaction* GetTransaction();
    // 52 .. 54: statement marks. Inside a transaction a statement that fails is undone whole and
    // the transaction goes on with the changes of the statements before it: BeginStatement opens
    // a mark; ReleaseStatement closes it and keeps what was done since (still part of the
    // transaction, and of an outer mark); RollbackStatement undoes every change of the session
    // since the mark, in every table, and closes it. Marks nest: a routine call or EXECUTE
    // inside a statement is one statement, the statements of its body take inner marks. The
    // storage core takes a mark of its own around each record operation of a session in a
    // transaction (its cascades and the records of a bulk delete or update with it). Outside a
    // transaction each record operation is atomic by itself and a mark only counts. Base: the
    // marks are counted and carried out by the open transaction (FStatementMarkTarget) on its
    // tables. Release and Rollback without an open mark raise 50304.
    virtual void BeginStatement();
    virtual void ReleaseStatement();
    virtual void RollbackStatement();

    // ---- Concrete operations ---------------------------------------------------------------
    // The first named object whose name equals ObjectName exactly (case-sensitive), nil when
    // none.
    TQVLSessionNamedObject* GetNamedObject(const WideString& ObjectName) const noexcept;
    // Stores Value as the session's last value of the sequence Name, in the named object of
    // that name or in a new one appended to the list.
    void SetSequenceValue(const WideString& Name, int64_t Value);
    // Fills DBParams for the SQL processor.
    void SetDatabaseParams(TQVLSQLDatabaseParams& DBParams);

    bool GetCaseInsensitive() const noexcept { return FCaseInsensitive; }
    // The open statement marks, outermost first (each a number unique in the session).
    const std::vector<uint64_t>& GetStatementMarks() const noexcept { return FStatementMarks; }
    int32_t GetStatementLevel() const noexcept {
        return static_cast<int32_t>(FStatementMarks.size());
    }
    int32_t GetSessionID() const noexcept { return FSessionID; }
    TQVLSessionComponentManager* GetSessionComponentManager() const noexcept {
        return FSessionHandle;
    }
    void SetSessionComponentManager(TQVLSessionComponentManager* Value) noexcept {
        FSessionHandle = Value;
    }
    const std::vector<std::unique_ptr<TQVLSessionNamedObject>>&
    GetSessionNamedObjectList() const noexcept {
        return FSessionNamedObjectList;
    }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLSessionComponentManager* FSessionHandle = nullptr; // not owned
    std::vector<std::unique_ptr<TQVLSessionNamedObject>> FSessionNamedObjectList;
    AnsiString FDatabaseName;
    AnsiString FSessionName;
    AnsiString FDatabaseFileName;
    WideString FDatabaseFileNameUnicode; // the file name when it needs UTF-16, else empty
    int32_t FSessionID = -1;
    bool FReadOnly = false;
    bool FExclusive = false;
    bool FTemporary = false;
    bool FInMemory = false;
    TQVLOptions FOptions{};
    TQVLLockParams FLockParams{};
    TQVLCryptoInfo FCryptoParams;
    std::unique_ptr<TQVLSQLParams> FSessionVariables; // nil until the first variable is made
    bool FCaseInsensitive = false;
    TQVLConnectParams FConnectParams;
    // The open transaction's part that carries out statement marks; nil outside one.
    TQVLStatementMarkTarget* FStatementMarkTarget = nullptr;
    // Unique in the process for the session's lifetime (a later session at the same address
    // gets another): what objects keyed by session compare.
    const uint64_t FSessionSerial = NextSessionSerial();

protected:
    // For implementations' destructors: detaches when attached, swallowing any error, so that
    // an open transaction is rolled back and the database object is left before the session
    // goes.
    void DetachOnDestroy() noexcept;
    // The innermost open mark, taken off the list; 50304 when there is none.
    uint64_t PopStatementMark();

    std::vector<uint64_t> FStatementMarks;
    uint64_t FLastStatementMark = 0;

private:
    static uint64_t NextSessionSerial() noexcept;
};

// Overwrites every byte the text holds or held in its buffer with zero bytes and leaves it empty.
void WipeSessionSecret(std::string& Value) noexcept;
// Zero-fills the crypto parameters, their password included.
void WipeCryptoInfo(TQVLCryptoInfo& Info) noexcept;
// Zero-fills the connect parameters, their password and host names included.
void WipeConnectParams(TQVLConnectParams& Params) noexcept;

} // namespace qvl
