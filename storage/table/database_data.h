// The database data: one object per open database, shared by every session of the process. It
// knows the connected sessions, owns the table data of every open table, hands out object ids,
// holds the page manager, the lock parameters and the stored-function manager, and declares the
// operations through which sessions and cursors reach the database. Each engine (memory,
// temporary, disk) derives it.
//
// Every open database data stands in DatabaseDataList, where a session finds its database with
// FindDatabaseData.
//
// Locks, always taken in this order and never the other way round: DatabaseDataList's lock, the
// creation lock of one database (find-then-create of its table data, and freeing them), the
// database's FThreadSync (the session list and the table data list; it does not nest).
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codec/compression.h"
#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "core/thread_list.h"
#include "platform/critical_section.h"
#include "platform/text.h"
#include "storage/schema/sequence_def.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

class TQVLBaseSession;
class TQVLCursor;
class TQVLPageManager;
class TQVLStream;
class TQVLTableData;
class TQVLViewDef;

// The pins of a database's table data: a count per pinned table data, the first few in a short
// list held in place and the rest in a hash map, so that a statement pinning a table at every
// run and giving the pin back at its end allocates nothing while few tables are pinned. Only
// pinned table data have an entry. Not synchronised: the owner guards it.
class TQVLTableDataPins {
public:
    // One more pin of TableData (bad_alloc only when the short list is full and the map grows).
    void Add(const TQVLTableData* TableData);
    // One more pin when TableData holds one already; False otherwise.
    bool AddIfPinned(const TQVLTableData* TableData) noexcept;
    // One pin less: the pins left (0: the entry is gone), -1 when TableData held none.
    int32_t Release(const TQVLTableData* TableData) noexcept;
    // The pins TableData holds.
    int32_t Count(const TQVLTableData* TableData) const noexcept;
    // Forgets every pin of TableData, or of all.
    void Erase(const TQVLTableData* TableData) noexcept;
    void Clear() noexcept;

private:
    struct TSlot {
        const TQVLTableData* Table = nullptr;
        int32_t Pins = 0;
    };
    static constexpr size_t InlineSlots = 8;
    TSlot* FindSlot(const TQVLTableData* TableData) noexcept;
    TSlot FSlots[InlineSlots];
    std::unordered_map<const TQVLTableData*, int32_t> FMore;
};

class TQVLDatabaseData {
public:
    // Creates the sync, both lists and the object-id sequence (defaults: 0 .. 4294967295, last
    // value 0, step 1, cycled); no page manager, no stored-function manager. The creator adds
    // the object to DatabaseDataList.
    TQVLDatabaseData();
    // Frees every table data, leaves DatabaseDataList, then frees the rest. Never raises. An
    // engine whose table data need engine parts (its page manager) calls FreeAllTableData in its
    // own destructor first.
    virtual ~TQVLDatabaseData();
    TQVLDatabaseData(const TQVLDatabaseData&) = delete;
    TQVLDatabaseData& operator=(const TQVLDatabaseData&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // 0: appends the name of every open table data to List. Takes no lock: callers hold the
    // sync.
    virtual void GetTableDataNames(TQVLBaseSession* Session, TQVLWideStringList& List);
    // 1, 2: adds / removes the session (the engines first give it its id and settings).
    virtual void ConnectSession(TQVLBaseSession* Session);
    virtual void DisconnectSession(TQVLBaseSession* Session);
    // 3: base: nothing (the engines free the database data when no session is connected).
    virtual void FreeIfNoSessionsConnected();
    // 4: GetTableDataNames under the sync for reading.
    virtual void GetTablesList(TQVLBaseSession* Session, TQVLWideStringList& List);
    // 5: name, comment, state and creation date of every open table, sorted by name when asked.
    virtual TQVLTableInfoArray GetTablesInfo(bool SortByTableName);
    // 6: the open table's state; all zero for an empty name or a table that is not open.
    virtual TQVLTableState GetTableState(const WideString& TableName);
    // 7: whether a table of that name is open; False for an empty name.
    virtual bool TableExists(TQVLBaseSession* Session, const WideString& TableName);
    // 8, 9: replace the database's tables by those in the stream / write every table to it
    // (only the memory database does either).
    virtual void LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) = 0;
    virtual void SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                                      TQVLCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) = 0;
    // 10: base: nothing.
    virtual void CreateDatabase(TQVLBaseSession* Session);
    // 11: a new table data of the engine's own class for the cursor's table, added to the list
    // (AddTableData): the database keeps and frees it.
    virtual TQVLTableData* CreateTableData(TQVLCursor* Cursor) = 0;
    // 12: the open table data of the cursor's table, nil when none (or without a cursor).
    // Names match by their case-insensitive hash and then by the names themselves.
    virtual TQVLTableData* FindTableData(TQVLCursor* Cursor);
    // FindTableData for a cursor that found Known when the list stood at Version: Known again
    // while the list (its entries and their names) has not changed since, without looking the
    // name up; else FindTableData's answer, and Version moves to the list's version of now.
    TQVLTableData* FindTableDataSince(TQVLCursor* Cursor, TQVLTableData* Known, uint64_t& Version);
    // The version of the table data list: it moves whenever an entry comes or goes or a listed
    // table data's name changes (NoteTableListChange). Versions are drawn from one counter of
    // the process, so no two lists, nor one list before and after a change, share one.
    uint64_t GetTableListVersion() const noexcept {
        return FTableListVersion.load(std::memory_order_acquire);
    }
    void NoteTableListChange() noexcept;
    // 13: FindTableData, else CreateTableData, as one step under the creation lock. The table
    // data comes back pinned: the caller gives the pin back with UnpinTableData (when its cursor
    // closes the table), and until then nobody frees it through FreeTableDataIfUnused. 12560
    // without a cursor, 12561 when the engine makes no table data.
    virtual TQVLTableData* FindOrCreateTableData(TQVLCursor* Cursor);
    // The same step, telling whether it made the table data (Created).
    TQVLTableData* FindOrCreateTableData(TQVLCursor* Cursor, bool* Created);
    // Gives TableData the name NewName unless another listed table data has it (false then),
    // as one step under the creation lock: no table data of that name is found-or-made or
    // renamed to it meanwhile, so a name never lists two.
    bool RenameListedTableData(TQVLTableData* TableData, const WideString& NewName);
    // FindTableData and a pin of what it found as one step under the creation lock (nil, and
    // nothing pinned, when none): a drop by another session frees it only with that pin back.
    TQVLTableData* FindPinnedTableData(TQVLCursor* Cursor);
    // FindTableDataSince and a pin of what it found, as one step under the creation lock.
    TQVLTableData* FindPinnedTableDataSince(TQVLCursor* Cursor, TQVLTableData* Known,
                                            uint64_t& Version);
    // CreateTableData and a pin of the new table data as one step under the creation lock:
    // another session that finds it by name and lets it go never frees it while the caller
    // still works on it (and holds its locks). The pin goes back with UnpinTableData or
    // UnpinAndFreeIfUnused.
    TQVLTableData* CreatePinnedTableData(TQVLCursor* Cursor);
    // 14 .. 23: facts about the database file; base: nothing, 0, False or True as marked.
    virtual void FlushFileBuffers();
    virtual double GetFormatVersion(TQVLBaseSession* Session);            // 0
    virtual int32_t GetTotalPageCount(TQVLBaseSession* Session);          // 0
    virtual int32_t GetFreePageCount(TQVLBaseSession* Session);           // 0
    virtual bool IsDatabaseEncrypted(TQVLBaseSession* Session);           // False
    virtual bool IsDatabaseEncryptedByPassword(TQVLBaseSession* Session); // True
    virtual bool IsCryptoParamsValid(TQVLBaseSession* Session);           // True
    virtual void MakeExeDatabase(TQVLBaseSession* Session, const AnsiString& ExeFileName,
                                 const AnsiString& ExeDatabaseFileName);
    virtual void RemoveDatabaseFromExe(TQVLBaseSession* Session);
    virtual bool IsQuorvanelDatabaseFile(TQVLBaseSession* Session); // False
    // 24, 25: base: empty / nothing.
    virtual WideString GetTableComment(const WideString& TableName);
    virtual void SetTableComment(const WideString& TableName, const WideString& Comment);
    // 26, 27: base: 12562 / 12563 "Error - operation is not supported". 28: base: nil.
    virtual void CreateView(TQVLBaseSession* Session, const WideString& ViewName,
                            TQVLViewDef* ViewDef);
    virtual void DropView(TQVLBaseSession* Session, const WideString& ViewName, bool bCascade);
    virtual std::unique_ptr<TQVLViewDef> FindView(TQVLBaseSession* Session,
                                                  const WideString& ViewName);

    // Takes TableData out of the list without freeing it (its destructor calls this), under the
    // sync for writing when LockDatabase is set. Never raises.
    virtual void RemoveTableData(TQVLTableData* TableData, bool LockDatabase) noexcept;
    // The class name shown in messages; each engine gives its own.
    virtual const char* ClassName() const noexcept { return "TQVLDatabaseData"; }
    // A parked cursor of table TableName gives back the hold Epoch it had on the table's load
    // (the disk engine keeps a table loaded for parked cursors). Base: nothing. Never raises.
    virtual void DropParkedHold(const WideString& /*TableName*/, uint64_t /*Epoch*/) noexcept {}

    // ---- Object ids, caches, locks ------------------------------------------------------------
    // The next value of the object-id sequence: 1, 2, 3, ... from the stored last value. A
    // value past 2147483647 raises ERangeError. The sequence is advanced under a lock of its
    // own, since several tables draw ids at once.
    int32_t GetNewObjectId();
    // Raises the object-id sequence's last value to Value (a loaded table's ids stay below the
    // ids given out after it); a smaller value changes nothing.
    void RaiseObjectIdLastValue(int64_t Value);
    // The sequence's last value, read under its lock.
    int64_t GetObjectIdLastValue();
    // The page manager's ClearCache when there is a page manager.
    void ClearCache();
    // Releases every table and record lock of the session in every open table.
    void RemoveAllLocks(int32_t SessionID);
    // The sync for writing when Exclusive, else for reading; and its release.
    void LockThreadSync(bool Exclusive);
    void UnlockThreadSync();

    // ---- The lists ----------------------------------------------------------------------------
    // Each of one item, under the sync for writing. AddTableData takes ownership (12571 for
    // nil); AddSession refuses nil with 12564.
    void AddTableData(TQVLTableData* TableData);
    void AddSession(TQVLBaseSession* Session);
    void RemoveSession(TQVLBaseSession* Session);
    // Frees every table data. Each leaves the list before it is freed, so a failure leaves no
    // entry behind, and the loop goes on after one.
    void FreeAllTableData() noexcept;
    // The smallest session id of 1 or more that no connected session has.
    int32_t GetFreeSessionID();
    // The number of connected sessions.
    int32_t GetSessionsCount();
    // One more pin of a listed table data (a transaction holds it); FreeTableDataIfUnused leaves
    // a pinned one alone. Nothing for nil.
    void PinTableData(TQVLTableData* TableData);
    // One more pin of a table data that holds a pin already (its opener's), as one step under
    // the creation lock; False (nothing changed) for one without pins, which the database does
    // not free by pins.
    bool PinTableDataIfPinned(const TQVLTableData* TableData);
    // One more pin of a table data in the list, as one step under the creation lock; False
    // (nothing changed) for one that is not listed. For engines whose cursors do not pin their
    // table data (memory tables): the caller knows the object is alive (its cursor has it
    // open, so nothing drops it meanwhile).
    bool PinTableDataIfListed(const TQVLTableData* TableData);
    // Gives back a pin of FindOrCreateTableData or PinTableData; nothing when the table data
    // holds none. The last pin of a dropped table data (FreeDroppedTableData) frees it.
    void UnpinTableData(TQVLTableData* TableData) noexcept;
    // Gives a cursor's pin back and, when no pin is left, lets the table data free itself if
    // nothing has it open (its FreeIfNoSessionsConnected), in one hold of the creation lock: two
    // cursors closing at once never both reach an object one of them freed.
    void UnpinAndFreeIfUnused(TQVLTableData* TableData) noexcept;
    // Under the creation lock: when nothing pins the table data, takes it out of the list and
    // frees it. True when freed; False when pinned or not in the list.
    bool FreeTableDataIfUnused(TQVLTableData* TableData);
    // A table data whose table is gone (dropped) leaves the list at once, so that a table of
    // its name can be made again, and is freed now when nothing pins it, else with its last
    // pin: a session that still holds it (a statement giving back its write lock) works on a
    // live object. Nothing for nil or a table data that is not listed. Never raises.
    void FreeDroppedTableData(TQVLTableData* TableData) noexcept;
    // True while TableData is a dropped table data that waits for its last pin (tests).
    bool IsDroppedTableData(const TQVLTableData* TableData);
    // The number of pins the table data holds (for diagnostics and tests).
    int32_t GetTableDataPins(const TQVLTableData* TableData);
    // The open table data, in the order in which they were added. Callers hold the sync.
    const std::vector<std::unique_ptr<TQVLTableData>>& GetTableDataList() const noexcept {
        return FTableDataList;
    }
    const std::vector<TQVLBaseSession*>& GetSessionList() const noexcept { return FSessionList; }

    // ---- Stored functions ---------------------------------------------------------------------
    // Each forwards to the stored-function manager with the same arguments, or raises its own
    // code (12006, 12105, 12107, 12007, 12208, 12224, 12008, 12009, 12476, 12010, 12011, 12138)
    // when the database has none; ParseStoredFunctionParams then returns nil.
    void CreateStoredFunction(TQVLBaseSession* Session, const WideString& SQLScript);
    void CreateStoredFunction(TQVLStoredFunction* StoredFunction, const WideString& SQLScript);
    // SQLScript is cleared first.
    void ParseStoredFunction(TQVLBaseSession* Session, TQVLLexer* Lexer, TToken& Token,
                             TQVLStoredFunction*& StoredFunction, WideString& SQLScript);
    void DropStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName);
    void AlterStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                             const WideString& NewSQLScript);
    void AlterStoredFunctionRename(TQVLBaseSession* Session, const WideString& FunctionName,
                                   const WideString& NewFunctionName);
    bool ExecuteStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                               TQVLVariant& ResultValue, TQVLSQLParams* Params);
    WideString FindStoredFunction(const WideString& FunctionName);
    TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName,
                                                TQVLBaseSession* Session);
    void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                            std::vector<WideString>& FunctionSQLScripts, bool SortNamesByAlphabet);
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts, bool SortNamesByAlphabet);
    void ExportStoredFunctionsToSQL(WideString& SQL);
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession* Session, TQVLLexer* Lexer,
                                                  TQVLStoredFunction* ParentFunction, TToken& Token,
                                                  TQVLExpressions*& Params);

    TQVLPageManager* GetPageManager() const noexcept { return FPageManager; }

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FThreadSync;
    std::vector<TQVLBaseSession*> FSessionList;                 // not owned
    // Owned; whoever changes it calls NoteTableListChange (under the sync for writing).
    std::vector<std::unique_ptr<TQVLTableData>> FTableDataList;
    AnsiString FDatabaseName;        // memory databases, "MEMORY", "TEMP", or the file name
    WideString FDatabaseNameUnicode; // the file name of a disk database as a wide string
    TQVLSequenceDef FObjectIdSequence;
    TQVLPageManager* FPageManager = nullptr; // set by the engine
    bool FInMemory = false;
    bool FTemporary = false;
    TQVLLockParams FLockParams{};
    std::unique_ptr<TQVLStoredFunctionManager> FStoredFunctionsManager; // nil when none
    // The stored-function manager every stored-function operation goes to, nil when none. An
    // engine that makes its manager on first need overrides it.
    virtual TQVLStoredFunctionManager* GetStoredFunctionsManager() {
        return FStoredFunctionsManager.get();
    }
    // Freed by FreeDatabaseDataIfUnused once no session is connected (disk databases).
    bool FFreeWhenUnused = false;

protected:
    // The creation lock, for engines whose CreateTableData also runs outside
    // FindOrCreateTableData.
    TCriticalSection& GetCreationLock() noexcept { return FCreationLock; }

private:
    // Raises Code with the message that the database has no stored-function manager.
    [[noreturn]] void RaiseNoStoredFunctionManager(int32_t Code) const;
    // What Find gives, pinned, as one step under the creation lock (nil, nothing pinned).
    template <typename TFind> TQVLTableData* Pinned(TFind Find);
    // The stored-function manager, or Code raised when there is none.
    TQVLStoredFunctionManager& StoredFunctions(int32_t Code);
    // The index of the entry of TableName in FTableDataList, -1 when none. Callers hold the sync.
    int32_t IndexOfTableName(const WideString& TableName) const;

    std::mutex FObjectIdLock;
    std::atomic<uint64_t> FTableListVersion{NewTableListVersion()};
    static uint64_t NewTableListVersion() noexcept;
    // Serialises find-then-create of table data and their freeing; re-entrant, because an
    // engine may open another table of the database while it creates one.
    TCriticalSection FCreationLock;
    // Pins of FindOrCreateTableData per table data; only pinned ones have an entry. Guarded by
    // FCreationLock.
    TQVLTableDataPins FTableDataPins;
    // Dropped table data out of the list that wait for their last pin. Guarded by
    // FCreationLock.
    std::vector<std::unique_ptr<TQVLTableData>> FDroppedTableData;
    // Gives back one pin under the creation lock; True when that was the last pin of a dropped
    // table data, which is freed then.
    bool GiveBackPin(const TQVLTableData* TableData) noexcept;
};

// The process-wide list of every open database data (items are TQVLDatabaseData*), with its own
// re-entrant lock. The local session holds the lock around finding, creating and connecting;
// it is taken before any database's own locks, never inside them.
TQVLThreadList& DatabaseDataList();

// DatabaseDataList owns the objects listed in it. Under its lock: the database's
// FreeIfNoSessionsConnected, then, when the database is listed, has FFreeWhenUnused and no
// session is connected, it leaves the list and is freed.
void FreeDatabaseDataIfUnused(TQVLDatabaseData* DatabaseData);

// Holds DatabaseDataList's lock for a scope.
class TQVLDatabaseDataListLock {
public:
    TQVLDatabaseDataListLock() : FList(DatabaseDataList().LockList()) {}
    ~TQVLDatabaseDataListLock() { DatabaseDataList().UnlockList(); }
    TQVLDatabaseDataListLock(const TQVLDatabaseDataListLock&) = delete;
    TQVLDatabaseDataListLock& operator=(const TQVLDatabaseDataListLock&) = delete;

    TQVLList& List() const noexcept { return FList; }

private:
    TQVLList& FList;
};

// The database data that a session connects to, nil when none. InMemory: a memory database by
// name; Temporary: the temporary database; neither: a disk database by its wide file name, or
// the ANSI one when the wide name is empty. A disk lookup never finds a memory or temporary
// database, both flags find nothing, and an empty name finds nothing. Names match by their
// case-insensitive hash and then by the names themselves, without regard to case.
TQVLDatabaseData* FindDatabaseData(bool InMemory, bool Temporary, const AnsiString& DatabaseName,
                                   const WideString& DatabaseNameUnicode);

// A random id from the operating system's random source: two draws of 0 .. 2147483646 and the
// tick count combined by xor, drawn again while the result is -1. Any other value, negative ones
// included, is returned.
int32_t GenerateRandomId();
// The same over another source of candidates (tests).
int32_t GenerateRandomIdFrom(const std::function<int32_t()>& DrawCandidate);

} // namespace qvl
