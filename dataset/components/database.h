// The database component: one connection to one database for everything above the engines. It
// keeps the connection's names, flags and parameter groups, makes its engine session (the
// handle) when it connects, forwards database operations to it, and counts its users: every
// Open adds one use, and its session releases uses with CloseDatabase.
//
// A component belongs to one session component from construction to destruction: the owner
// when that is a session, else the default session. A local component's handle is a local
// session; a remote one's comes from the installed remote-session factory.
//
// Files: CreateDatabase, DeleteDatabase and RenameDatabase ask the installed path policy
// (storage/session/database_path_policy.h) before they touch a file. DeleteDatabase deletes
// nothing while the database is open in this process or another process holds the file, and
// removes the file's journal with it. RenameDatabase never replaces an existing file; a hot
// journal beside the old name is played back first, and no journal is left beside either name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "core/variant.h"
#include "dataset/components/backup_file.h"
#include "dataset/components/database_params.h"
#include "platform/component.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "storage/session/base_session.h"
#include "storage/session/network_settings_editors.h"

namespace qvl {

class TQVLSession;
class TQVLWideStringList;
class TQVLStream;
class TQVLVariant;
class TDataSet;
class TQVLSQLParams;

// The values of one record handed to the record events: one per field of the dataset.
using TQVLArrayOfTQVLVariant = std::vector<TQVLVariant>;

// The long database operations and table operations that report progress.
enum TQVLDatabaseOperation : uint8_t {
    dbopCompact,
    dbopRepair,
    dbopCopy,
    dbopChangeDatabaseSettings,
    dbopBackup,
    dbopRestore
};
enum TQVLTableOperation : uint8_t {
    tbopImport,
    tbopExport,
    tbopCopy,
    tbopRestructure,
    tbopRepair,
    tbopBatchAppend,
    tbopBatchUpdate,
    tbopBatchAppendUpdate,
    tbopBatchCopy,
    tbopBatchDelete
};

// The version the components report (FormatVersion of a disconnected component).
inline constexpr double ComponentVersion = 23.0;
// "23.00 ": the version with two decimals and '.', whatever the process locale.
AnsiString GetComponentVersionText();

// The clock of DeleteDatabase's retries (milliseconds, 32 bits, wrapping); tests replace it.
using TQVLTickSource = std::function<uint32_t()>;
TQVLTickSource SetDatabaseDeleteClock(TQVLTickSource Clock);

class TQVLDatabase : public TComponent {
public:
    using TNotify = std::function<void(TQVLDatabase* Sender)>;

    explicit TQVLDatabase(TComponent* AOwner);
    ~TQVLDatabase() override;
    std::string ClassName() const override { return "TQVLDatabase"; }

    // ---- Connection ----------------------------------------------------------------------
    // Connects when disconnected (under the session lock); every call adds one use.
    void Open();
    // Disconnects; the use count becomes 0.
    void Close();
    bool GetConnected() const noexcept { return FHandle != nullptr; }
    void SetConnected(bool Value);
    // Closes, then takes Handle (of the same session) without owning it.
    void SetHandle(TQVLBaseSession* Handle);
    TQVLBaseSession* GetHandle() const noexcept { return FHandle; }
    // Connected, or the database is known: a listed memory database, a listed local database,
    // or one a temporary handle finds.
    bool Exists();

    // ---- Files ---------------------------------------------------------------------------
    void CreateDatabase();
    void DeleteDatabase();
    void RenameDatabase(const AnsiString& NewDatabaseFileName,
                        const WideString& NewDatabaseFileNameUnicode = {});

    // ---- Backup and restore (dataset/components/database_backup.cpp) ---------------------
    // Local, disconnected components only; the 8-bit name is used when not empty, else the
    // wide one. Backup writes the backup into a new file beside the target and renames it over
    // the target once synced; the database file is read with writers shut out, after a journal
    // beside it has been played back. Restore checks the backup's header and key first, refuses
    // while the database is open here or held by another process, decodes into a new file in
    // the database's folder, checks that file (size, opens with CryptoParams, every record of
    // every table reads) and renames it over the database file. Any failure leaves the old
    // files as they were and no new file behind; an abort from OnProgress too.
    void Backup(const AnsiString& BackupFileName, const WideString& BackupFileNameUnicode = {});
    void Restore(const AnsiString& BackupFileName, const WideString& BackupFileNameUnicode = {});
    TQVLBackupInfo GetBackupInfo(const AnsiString& BackupFileName, TQVLWideStringList* Tables,
                                 const WideString& BackupFileNameUnicode = {});
    bool IsQuorvanelBackupFile(const AnsiString& BackupFileName,
                               const WideString& BackupFileNameUnicode = {});
    bool IsQuorvanelBackupFileCryptoParamsValid(const AnsiString& BackupFileName,
                                                const WideString& BackupFileNameUnicode = {});
    // Reads the header from the start of Stream, with BackupParams' key (the algorithm and mode
    // come from the header), checks every field, and reads the extension block: the description
    // and, when Tables is given, the table names. Leaves Stream at the body.
    void ReadBackupHeader(TStream& Stream, TQVLBackupHeader& Header, TQVLWideStringList* Tables,
                          WideString& Description);
    // Opens the database file FileName (as the operating system names it) on its own,
    // exclusively, with these crypto and lock parameters, and reads every field of every record
    // of every table; any failure raises 50703 with its message. Restore and the rebuilds check
    // a new file this way before it replaces the old one.
    static void CheckDatabaseFile(const std::string& FileName,
                                  const TQVLCryptoParamsEditor& CryptoParams,
                                  const TQVLLockParamsEditor& LockParams);
    void DoBackupProgress(double Progress, bool& Abort);
    void DoRestoreProgress(double Progress, bool& Abort);

    // ---- Rebuilds (dataset/components/database_rebuild.cpp) ------------------------------
    // Each rebuilds the disk database into a new file table by table (RebuildDatabase). The new
    // file is made in the database's folder; it is checked (CheckDatabaseFile) and then renamed
    // over the old file in one step while the old file is held exclusively. Every failure and
    // an abort remove the new file and leave the old one as it was.
    // 10740 for a memory or temporary database; 10739 with the log when the rebuild fails.
    void CompactDatabase();
    // 10741 for a memory or temporary database. When a table, a stored function or a foreign
    // key could not be carried over, the old file is kept beside the database under the name
    // the log gives.
    bool RepairDatabase(AnsiString& Log, bool UseLowLevelTableAccess = false);
    bool RepairDatabase(bool UseLowLevelTableAccess = false);
    // 50029 for a memory or temporary database; the new file takes the given options and crypto
    // parameters (the component's own where nil).
    bool ChangeDatabaseSettings(TQVLOptionsEditor* Options, TQVLCryptoParamsEditor* CryptoParams);
    // Writes a copy under the new name (8-bit when not empty, else wide); the old file is only
    // read. Needs no exclusive mode.
    bool CopyDatabase(AnsiString& Log, const AnsiString& NewDatabaseFileName,
                      const WideString& NewDatabaseFileNameUnicode = {});
    bool CopyDatabase(const AnsiString& NewDatabaseFileName,
                      const WideString& NewDatabaseFileNameUnicode = {});
    // The worker: the mode is copy when a new name is given, else change-settings when an
    // editor is given, else repair or compact. Problems go to Log; the result is False when the
    // rebuild did not finish. 10743 unless Exclusive (copy excepted).
    bool RebuildDatabase(bool Repair, AnsiString& Log, const WideString& NewDatabaseFileNameUnicode,
                         const AnsiString& NewDatabaseFileName,
                         TQVLCryptoParamsEditor* CryptoParams, TQVLOptionsEditor* Options,
                         bool UseLowLevelTableAccess);

    // ---- Delegated operations ------------------------------------------------------------
    void FlushFileBuffers();
    void GetTablesList(TQVLWideStringList* List);
    void GetTablesList(TStrings* List);
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName);
    TQVLTableState GetTableState(const WideString& TableName);
    bool TableExists(const WideString& TableName);
    WideString GetTableComment(const WideString& TableName);
    void SetTableComment(const WideString& TableName, const WideString& Comment);
    bool GetInTransaction();
    void StartTransaction();
    void Commit(bool FlushFileBuffers = true);
    void Rollback();
    void RemoveAllLocks();
    void ClearCache();
    double GetFormatVersion();
    int32_t GetTotalPageCount();
    int32_t GetFreePageCount();
    int32_t GetUsedPageCount();
    double GetDensity();
    bool IsDatabaseEncrypted();
    bool IsDatabaseEncryptedByPassword();
    bool IsCryptoParamsValid();
    bool IsQuorvanelDatabaseFile();
    bool IsStoredFunctionManagerExists();
    // Stored functions and views: connected only; forwarded to the handle.
    void CreateStoredFunction(const WideString& SQLScript);
    void DropStoredFunction(const WideString& FunctionName);
    void AlterStoredFunction(const WideString& FunctionName, const WideString& NewSQLScript);
    // Session is not used: the component's own handle renames the function.
    void AlterStoredFunctionRename(TQVLSession* Session, const WideString& FunctionName,
                                   const WideString& NewFunctionName);
    bool ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                               TQVLSQLParams* Params);
    WideString FindStoredFunction(const WideString& FunctionName);
    // The names and scripts replace the contents of both lists.
    void GetStoredFunctions(TStrings& FunctionNames, TStrings& FunctionSQLScripts,
                            bool SortNamesByAlphabet);
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts, bool SortNamesByAlphabet);
    void ExportStoredFunctionsToSQL(WideString& SQL);
    void CreateView(const WideString& ViewName, const WideString& SelectStatement,
                    const TQVLWideStringList* Columns, bool bWithCheckOption,
                    const WideString& Comment);
    void DropView(const WideString& ViewName, bool bCascade);
    WideString ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                   bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                   bool ExportBLOBFields, bool UseBracketsForNames,
                                   bool ExportForeignKeys, bool ExportStoredFunctions,
                                   bool ExportViews);
    void MakeExeDatabase(const AnsiString& ExeFileName, const AnsiString& ExeDatabaseFileName);
    void RemoveDatabaseFromExe();

    // ---- Table sets and database streams -------------------------------------------------
    // A table set stream: Int32 table count, then one saved table stream per table.
    void SaveTablesToStream(const TQVLWideStringList* TableList, TQVLStream& Stream,
                            TCompressionAlgorithm CompressionAlgorithm = caNone,
                            uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void SaveAllTablesToStream(TQVLStream& Stream,
                               TCompressionAlgorithm CompressionAlgorithm = caNone,
                               uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    // A negative count: 50661. Each table replaces the table of its stored name.
    void LoadAllTablesFromStream(TQVLStream& Stream);
    // Memory databases only: a disk database is refused with 50360 before it is connected or
    // changed. Loading replaces the database's tables only once the whole stream has loaded.
    void SaveDatabaseToStream(TQVLStream& Stream,
                              TCompressionAlgorithm CompressionAlgorithm = caNone,
                              uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void LoadDatabaseFromStream(TQVLStream& Stream);
    void SaveDatabaseToFile(const AnsiString& FileName, const WideString& FileNameUnicode,
                            TCompressionAlgorithm CompressionAlgorithm = caNone,
                            uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void LoadDatabaseFromFile(const AnsiString& FileName, const WideString& FileNameUnicode);

    // ---- Attached datasets ---------------------------------------------------------------
    // The datasets attached to this component, in the order they attached. Datasets add
    // themselves when they attach (AddDataSet) and leave with RemoveDataset; a dataset freed
    // while attached leaves the list by its free notification. Typed on the framework's
    // TDataSet until the dataset components exist. Datasets of several threads attach to one
    // component (a session's temporary database, a database others name too): the list
    // changes and is read under FDataSetsLock, never held while a dataset closes.
    int32_t DataSetCount() const noexcept;
    // Index outside 0 .. DataSetCount - 1: 50462.
    TDataSet* GetDataSet(int32_t Index) const;
    // A nil dataset or one already attached is ignored.
    void AddDataSet(TDataSet* DataSet);
    // Removes the dataset; one not attached is ignored.
    void RemoveDataset(TDataSet* DataSet);
    // Detaches and closes the attached datasets, the last-attached first. Every dataset is
    // detached and closed even when one fails to close; the first failure is raised at the end.
    void CloseDataSets();

    // ---- Remote messages -----------------------------------------------------------------
    void SendMessage(const AnsiString& Text);
    void SendMessage(const WideString& Text);
    void SendMessage(const void* Buffer, int32_t Size);
    void SendMessage(TStream& Stream);
    // Decodes one message the server sent and raises its event. Every length is checked
    // against the bytes left before anything is allocated.
    void DoReceiveMessage(const uint8_t* Buffer, int64_t Size);
    // The message layout, for SendMessage and tests.
    static std::vector<uint8_t> EncodeTextMessage(const AnsiString& Text);
    static std::vector<uint8_t> EncodeWideTextMessage(const WideString& Text);
    static std::vector<uint8_t> EncodeBinaryMessage(const void* Buffer, int32_t Size);
    static std::vector<uint8_t> EncodeStreamMessage(TStream& Stream);

    // ---- Properties ----------------------------------------------------------------------
    const AnsiString& GetDatabaseName() const noexcept { return FDatabaseName; }
    void SetDatabaseName(const AnsiString& Value);
    bool GetInMemory() const noexcept { return FInMemory; }
    void SetInMemory(bool Value);
    const AnsiString& GetDatabaseFileNameAnsi() const noexcept { return FDatabaseFileName; }
    void SetDatabaseFileNameAnsi(const AnsiString& Value);
    const WideString& GetDatabaseFileNameUnicode() const noexcept {
        return FDatabaseFileNameUnicode;
    }
    void SetDatabaseFileNameUnicode(const WideString& Value);
    // The wide name's view as a (UTF-8) string.
    AnsiString GetDatabaseFileName() const;
    void SetDatabaseFileName(const AnsiString& Value);
    const AnsiString& GetSessionName() const noexcept { return FSessionName; }
    void SetSessionName(const AnsiString& Value);
    TQVLSession* GetSession() const noexcept { return FSession; }
    // Joins the session that SessionName names when it is another one (a component loaded into
    // the default session before its own session existed); nothing when none is found.
    void JoinNamedSession() { CheckSessionName(false); }

    bool GetTemporary() const noexcept { return FTemporary; }
    void SetTemporary(bool Value) noexcept { FTemporary = Value; }
    bool GetKeepConnection() const noexcept { return FKeepConnection; }
    void SetKeepConnection(bool Value);
    bool GetHandleShared() const noexcept { return FHandleShared; }
    void SetHandleShared(bool Value);
    bool GetLocalDatabase() const noexcept { return FLocalDatabase; }
    void SetLocalDatabase(bool Value);
    bool GetExclusive() const noexcept { return FExclusive; }
    void SetExclusive(bool Value);
    bool GetReadOnly() const noexcept { return FReadOnly; }
    void SetReadOnly(bool Value) noexcept { FReadOnly = Value; }
    bool GetCaseInsensitive() const noexcept { return FCaseInsensitive; }
    void SetCaseInsensitive(bool Value);
    bool GetSkipDatabaseNameCheck() const noexcept { return FSkipDatabaseNameCheck; }
    void SetSkipDatabaseNameCheck(bool Value) noexcept { FSkipDatabaseNameCheck = Value; }
    // The use count, read under its lock.
    int32_t GetRefCount();
    // One more use of the open database, given back when the returned keeper goes (the
    // database, and with it its session, stays while a cursor made on it is held elsewhere).
    std::shared_ptr<void> KeepInUse();
    // The identity the " 3" message shows: a serial number of the object, 8 hex digits.
    uint32_t Serial() const noexcept { return FSerial; }

    TQVLLockParamsEditor& LockParams() noexcept { return *FLockParamsEditor; }
    TQVLOptionsEditor& Options() noexcept { return *FOptionsEditor; }
    TQVLCryptoParamsEditor& CryptoParams() noexcept { return *FCryptoParamsEditor; }
    TQVLBackupParamsEditor& BackupParams() noexcept { return *FBackupParams; }
    TQVLClientConnectParamsEditor& ConnectionParams() noexcept { return *FConnectionParams; }

    // ---- Events --------------------------------------------------------------------------
    TNotify AfterConnect, AfterDisconnect, BeforeConnect, BeforeDisconnect;
    TNotify AfterServerShutdown, BeforeServerShutdown, AfterConnectionLost, BeforeConnectionLost;
    std::function<void(TQVLDatabase* Sender, int32_t ErrorCode, int32_t NativeError,
                       const AnsiString& ErrorMessage)>
        OnError;
    std::function<void(const AnsiString& Text)> OnReceiveTextMessage;
    std::function<void(const WideString& Text)> OnReceiveUnicodeTextMessage;
    std::function<void(const uint8_t* Buffer, int32_t Size)> OnReceiveBinaryMessage;
    std::function<void(TStream& Stream)> OnReceiveStreamMessage;

    // Record and SQL events of the attached datasets and queries. The senders are typed on the
    // framework's TDataSet until the dataset components exist.
    using TRecordEvent = std::function<void(TDataSet* Sender, const WideString& TableName,
                                            const TQVLArrayOfTQVLVariant& FieldValues)>;
    using TBeforeRecordEvent =
        std::function<void(TDataSet* Sender, const WideString& TableName,
                           const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort)>;
    using TUpdateRecordEvent = std::function<void(TDataSet* Sender, const WideString& TableName,
                                                  const TQVLArrayOfTQVLVariant& OldFieldValues,
                                                  const TQVLArrayOfTQVLVariant& NewFieldValues)>;
    using TBeforeUpdateRecordEvent = std::function<void(
        TDataSet* Sender, const WideString& TableName, const TQVLArrayOfTQVLVariant& OldFieldValues,
        const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort)>;
    TBeforeRecordEvent BeforeInsertRecord, BeforeDeleteRecord;
    TRecordEvent AfterInsertRecord, AfterDeleteRecord;
    TBeforeUpdateRecordEvent BeforeUpdateRecord;
    TUpdateRecordEvent AfterUpdateRecord;
    std::function<void(TDataSet* Sender, bool& Abort)> BeforeExecuteSQL;
    std::function<void(TDataSet* Sender)> AfterExecuteSQL;
    std::function<void(TQVLDatabase* Sender, double Progress, TQVLDatabaseOperation Operation,
                       bool& Abort)>
        OnProgress;
    std::function<void(TQVLDatabase* Sender, double Progress, TQVLTableOperation Operation,
                       bool& Abort)>
        OnTableProgress;

    // ---- Event forwarders (called by the attached datasets and queries) -------------------
    // The Before forwarders clear Abort, then call the event when one is assigned.
    void DoBeforeInsertRecord(TDataSet* Sender, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void DoBeforeUpdateRecord(TDataSet* Sender, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& OldFieldValues,
                              const TQVLArrayOfTQVLVariant& NewFieldValues, bool& Abort);
    void DoBeforeDeleteRecord(TDataSet* Sender, const WideString& TableName,
                              const TQVLArrayOfTQVLVariant& FieldValues, bool& Abort);
    void DoBeforeExecuteSQL(TDataSet* Sender, bool& Abort);
    void DoAfterInsertRecord(TDataSet* Sender, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& FieldValues);
    void DoAfterUpdateRecord(TDataSet* Sender, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& OldFieldValues,
                             const TQVLArrayOfTQVLVariant& NewFieldValues);
    void DoAfterDeleteRecord(TDataSet* Sender, const WideString& TableName,
                             const TQVLArrayOfTQVLVariant& FieldValues);
    void DoAfterExecuteSQL(TDataSet* Sender);
    // Calls OnProgress when assigned; Abort is left as the caller set it otherwise.
    void DoProgress(TQVLDatabaseOperation Operation, double Progress, bool& Abort);

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void Loaded() override;

private:
    friend class TQVLSession;
    friend class TQVLSessionList;
    friend struct TQVLDatabaseTestAccess; // defined by the tests only

    void CheckInactive();
    void CheckNotConnected();
    void CheckConnected();
    void CheckDatabaseName();
    void CheckSessionName(bool Required);
    void CheckLocal(); // remote components: "Error - operation is not supported"
    void ValidateName(const AnsiString& Name);
    std::unique_ptr<TQVLBaseSession> MakeSessionHandle();
    void FreeHandle() noexcept;
    void DoDisconnectRemoteDatasets(bool ServerShutdown);
    // Runs Step with a handle: the component's own when connected, else a temporary one made
    // under the session lock.
    template <typename TStep> auto WithProbeHandle(TStep&& Step);
    // Connects for the call and restores the previous state afterwards.
    template <typename TStep> auto WithConnection(TStep&& Step);
    // The file the component names, as the operating system sees it.
    std::string OSFileName() const;
    bool DeleteDiskDatabase();
    void PlayBackJournal();
    // Reads and checks the 306 header bytes from Stream's start and fills Crypto with
    // BackupParams' key and the header's algorithm and mode. False when the backup is encrypted
    // and the key does not open it (only when RequireKey is false; else a database error).
    bool LoadBackupHeader(TStream& Stream, TQVLBackupHeader& Header, TQVLCryptoInfo& Crypto,
                          bool RequireKey);

    bool FKeepConnection = true;
    bool FTemporary = false;
    bool FStreamedConnected = false;
    bool FAcquiredHandle = false;
    bool FHandleShared = false;
    bool FReadOnly = false;
    int32_t FRefCount = 0;
    TQVLBaseSession* FHandle = nullptr; // owned unless FAcquiredHandle
    TQVLSession* FSession = nullptr;
    AnsiString FSessionName;
    AnsiString FDatabaseName;
    bool FInMemory = false;
    AnsiString FDatabaseFileName;
    WideString FDatabaseFileNameUnicode;
    bool FExclusive = false;
    bool FLocalDatabase = true;
    bool FSkipDatabaseNameCheck = false;
    TQVLReadWriteThreadSyncBySingleCriticalSection FThreadSyncRefCount;
    bool FCaseInsensitive = false;
    std::unique_ptr<TQVLBackupParamsEditor> FBackupParams;
    std::unique_ptr<TQVLClientConnectParamsEditor> FConnectionParams;
    std::unique_ptr<TQVLLockParamsEditor> FLockParamsEditor;
    std::unique_ptr<TQVLOptionsEditor> FOptionsEditor;
    std::unique_ptr<TQVLCryptoParamsEditor> FCryptoParamsEditor;
    // How a remote handle sends a message (from the remote-session factory).
    std::function<void(const uint8_t* Buffer, int64_t Size)> FSendMessage;
    uint32_t FSerial;
    mutable std::mutex FDataSetsLock;
    std::vector<TDataSet*> FDataSets; // not owned; under FDataSetsLock
    // A copy of the attached datasets, taken under the lock.
    std::vector<TDataSet*> AttachedDataSets() const;
};

} // namespace qvl
