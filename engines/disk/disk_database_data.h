// A disk database: the database data of one database file, shared by every session of the
// process connected to it. It creates new database files; it opens the file when the first
// session connects and closes it when the last one leaves; it gives each session its id; it
// answers the catalogue questions (tables, states, comments, views) from the table list under
// the table-list lock; it answers questions about the file itself, opening a temporary page
// store while no session has the file open; and it copies a database behind an executable and
// cuts it off again.
//
// The object is open while it holds a page store (FPageManager), closed otherwise. A listed
// object that no session uses any more is freed by DatabaseDataList's owner
// (FreeDatabaseDataIfUnused).
//
// Engines above this one plug in through hooks: the disk table engine makes the table data
// (50061 without it), and the SQL layer makes the stored-function manager over the stored-function
// store (a database opened without one has no stored functions: the database's own codes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engines/file/disk_page_manager.h"
#include "engines/file/system_directory.h"
#include "engines/file/table_list_file.h"
#include "storage/table/database_data.h"

namespace qvl {

class TQVLDiskDatabaseData;

// The stored-function manager of an open disk database, over the stored-function file that
// starts at StartPageNo (see TQVLDiskStoredFunctionStore). Installed by the SQL layer.
using TQVLDiskStoredFunctionManagerFactory =
    std::function<std::unique_ptr<TQVLStoredFunctionManager>(
        TQVLDiskDatabaseData& Database, TQVLDiskPageManager* PageManager, int32_t StartPageNo)>;
TQVLDiskStoredFunctionManagerFactory
SetDiskStoredFunctionManagerFactory(TQVLDiskStoredFunctionManagerFactory Factory);

// A new table data of the disk database for the cursor's table (not yet added to the list).
// Installed by the disk table engine.
using TQVLDiskTableDataFactory = std::function<std::unique_ptr<TQVLTableData>(
    TQVLDiskDatabaseData& Database, TQVLCursor* Cursor)>;
TQVLDiskTableDataFactory SetDiskTableDataFactory(TQVLDiskTableDataFactory Factory);

// Installs the local session's maker of disk database objects (start-up).
void InstallDiskDatabaseFactory();

class TQVLDiskDatabaseData : public TQVLDatabaseData {
public:
    TQVLDiskDatabaseData();
    // Close(), swallowing its error; an object still open closes its file all the same. Wipes
    // the crypto parameters.
    ~TQVLDiskDatabaseData() override;

    // 10499 while the file is open; otherwise nothing (the destructor does the rest).
    void Close();

    // ---- Virtual operations, in slot order -------------------------------------------------
    void ConnectSession(TQVLBaseSession* Session) override;
    void DisconnectSession(TQVLBaseSession* Session) override;
    // Closes the file when no session is connected (freeing is the list owner's).
    void FreeIfNoSessionsConnected() override;
    void GetTablesList(TQVLBaseSession* Session, TQVLWideStringList& List) override;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName) override;
    TQVLTableState GetTableState(const WideString& TableName) override;
    bool TableExists(TQVLBaseSession* Session, const WideString& TableName) override;
    // A disk database is not saved to or loaded from a stream: 50360, before anything changes.
    void LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) override;
    void SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t BlockSize) override;
    // A new database file, left closed.
    void CreateDatabase(TQVLBaseSession* Session) override;
    // Under the creation lock; the table data comes from the disk table hook.
    TQVLTableData* CreateTableData(TQVLCursor* Cursor) override;
    // Every listed table data of the table named Name, each pinned so that none is freed
    // before the caller gives its pin back (UnpinAndFreeIfUnused). Takes the creation lock and
    // the sync: the caller holds neither, nor any table's sync.
    std::vector<TQVLTableData*> PinTableDataOf(const WideString& Name);
    // DropParkedHold on every listed object of the table.
    void DropParkedHold(const WideString& TableName, uint64_t Epoch) noexcept override;
    void FlushFileBuffers() override;
    double GetFormatVersion(TQVLBaseSession* Session) override;
    int32_t GetTotalPageCount(TQVLBaseSession* Session) override;
    int32_t GetFreePageCount(TQVLBaseSession* Session) override;
    bool IsDatabaseEncrypted(TQVLBaseSession* Session) override;
    bool IsDatabaseEncryptedByPassword(TQVLBaseSession* Session) override;
    bool IsCryptoParamsValid(TQVLBaseSession* Session) override;
    void MakeExeDatabase(TQVLBaseSession* Session, const AnsiString& ExeFileName,
                         const AnsiString& ExeDatabaseFileName) override;
    void RemoveDatabaseFromExe(TQVLBaseSession* Session) override;
    bool IsQuorvanelDatabaseFile(TQVLBaseSession* Session) override;
    WideString GetTableComment(const WideString& TableName) override;
    void SetTableComment(const WideString& TableName, const WideString& Comment) override;
    // 12568 when a table or view has the name (ViewDef stays the caller's); otherwise the
    // database owns ViewDef.
    void CreateView(TQVLBaseSession* Session, const WideString& ViewName,
                    TQVLViewDef* ViewDef) override;
    void DropView(TQVLBaseSession* Session, const WideString& ViewName, bool bCascade) override;
    std::unique_ptr<TQVLViewDef> FindView(TQVLBaseSession* Session,
                                          const WideString& ViewName) override;
    const char* ClassName() const noexcept override { return "TQVLDiskDatabaseData"; }

    // ---- Table list, for the disk table data (callers hold the table-list lock) --------------
    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem);
    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem, WideString& Comment);
    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem, int32_t& ItemIndex);
    void UpdateTableItem(int32_t& ItemIndex, TQVLTableListItem& TableItem, WideString& Comment);
    TQVLTableState LoadTableState(TQVLTableListItem& TableItem);
    void SaveTableState(TQVLTableListItem& TableItem, TQVLTableState& TableState);
    bool InternalLockTableList(bool Exclusive);
    bool InternalUnlockTableList();

    TQVLDiskPageManager* GetDiskPageManager() const noexcept { return FDiskPageManager.get(); }
    TQVLTableListFile* GetTableListFile() const noexcept { return FTableListFile.get(); }
    TQVLActiveSessionFile* GetActiveSessionsFile() const noexcept {
        return FActiveSessionsFile.get();
    }
    bool IsOpen() const noexcept { return FDiskPageManager != nullptr; }
    // How often the file was opened and closed by this object (diagnostics and tests).
    int32_t GetOpenCount() const noexcept { return FOpenCount; }
    int32_t GetCloseCount() const noexcept { return FCloseCount; }

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLSystemDirectory> FSystemDir;
    std::unique_ptr<TQVLActiveSessionFile> FActiveSessionsFile;
    std::unique_ptr<TQVLTableListFile> FTableListFile;
    TQVLOptions FOptions{};
    TQVLCryptoInfo FCryptoParams;

protected:
    // Runs after the connecting session got its id and before it joins the list (tests inject
    // a failure here).
    virtual void BeforeSessionAdded(TQVLBaseSession* Session);

private:
    void OpenDatabase(TQVLBaseSession* Session);
    void CloseDatabase() noexcept;
    // Frees the file objects and the page store, swallowing errors.
    void FreeFileObjects() noexcept;
    // The open page store, or a temporary one opened read-only for the session's file without
    // a password check (Open False: created but not opened).
    std::unique_ptr<TQVLDiskPageManager> TemporaryPageManager(TQVLBaseSession* Session, bool Open);
    // Runs Work on the open page store or on a temporary one.
    template <typename TWork> auto WithPageManager(TQVLBaseSession* Session, TWork Work);
    // Runs Work on the table list under the table-list lock (codes of the operation), loading
    // the list first and saving it afterwards when Save.
    template <typename TWork>
    auto WithTableList(bool Exclusive, int32_t LockCode, int32_t UnlockCode, bool Save, TWork Work);

    // The disk page store while open (FPageManager points at it).
    std::unique_ptr<TQVLDiskPageManager> FDiskPageManager;
    int32_t FOpenCount = 0;
    int32_t FCloseCount = 0;
};

} // namespace qvl
