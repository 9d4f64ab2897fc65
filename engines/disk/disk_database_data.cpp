/*
 * Shares one database file among the sessions of a process: the first to connect opens the page
 * manager and loads the system directory, session slots, table list and stored functions, and the
 * last to leave closes them. Opening and closing on connect and disconnect run under the write
 * lock of FThreadSync. Whole operations on the table list go through WithTableList, which orders
 * lock, load, work, save, commit and unlock, while the single-item calls use the list as it
 * stands. Questions about the file use the open page manager, or a temporary one while the
 * database is closed.
 */
#include "engines/disk/disk_database_data.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "codec/crypto_buffer.h"
#include "core/file_stream.h"
#include "core/hook_slot.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "engines/disk/disk_stored_function_store.h"
#include "engines/disk/disk_table_data.h"
#include "engines/local/local_session.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "storage/schema/view_defs.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// The session limit of a database held exclusively, and the cap of any other.
constexpr int32_t MaxConnectLimit = 1000000;

// The slot is a function-local static, so it is built on first use and a factory can be installed
// during static initialisation of another unit. TableFactory works the same way.
TQVLHookSlot<TQVLDiskStoredFunctionManagerFactory>& ManagerFactory() {
    static TQVLHookSlot<TQVLDiskStoredFunctionManagerFactory> slot;
    return slot;
}

TQVLHookSlot<TQVLDiskTableDataFactory>& TableFactory() {
    static TQVLHookSlot<TQVLDiskTableDataFactory> slot;
    return slot;
}

// Zero-fills the characters of the password, then the whole record.
void WipeCrypto(TQVLCryptoInfo& Info) noexcept {
    // The characters are overwritten before clear(), because clear() only resets the length and
    // leaves the old bytes in the buffer.
    std::fill(Info.Password.begin(), Info.Password.end(), '\0');
    Info.Password.clear();
    WipeCryptoInfo(Info);
}

} // namespace

TQVLDiskStoredFunctionManagerFactory
SetDiskStoredFunctionManagerFactory(TQVLDiskStoredFunctionManagerFactory Factory) {
    return ManagerFactory().Swap(std::move(Factory));
}

TQVLDiskTableDataFactory SetDiskTableDataFactory(TQVLDiskTableDataFactory Factory) {
    return TableFactory().Swap(std::move(Factory));
}

// The factory opens no file. It copies the session's settings into a closed object, and
// ConnectSession opens the file later. The lock parameters matter even before that, because
// TemporaryPageManager builds its page manager from them.
void InstallDiskDatabaseFactory() {
    SetDiskDatabaseFactory([](TQVLLocalSession& Session) -> std::unique_ptr<TQVLDatabaseData> {
        auto database = std::make_unique<TQVLDiskDatabaseData>();
        database->FDatabaseName = Session.FDatabaseFileName;
        database->FDatabaseNameUnicode = Session.FDatabaseFileNameUnicode;
        database->FLockParams = Session.FLockParams;
        database->FOptions = Session.FOptions;
        database->FCryptoParams = Session.FCryptoParams;
        return database;
    });
}

// ---- Construction ----------------------------------------------------------------------------

TQVLDiskDatabaseData::TQVLDiskDatabaseData() {
    FInMemory = false;
    FTemporary = false;
    FFreeWhenUnused = true;
}

TQVLDiskDatabaseData::~TQVLDiskDatabaseData() {
    // Close() raises while the file is still open. The error is dropped because a destructor must
    // not throw, and CloseDatabase does the actual release right after.
    try {
        Close();
    } catch (...) {
    }
    CloseDatabase();
    WipeCrypto(FCryptoParams);
}

// Closes nothing itself: it checks that the page manager is already gone and raises 10499 if it is
// not. CloseDatabase does the closing.
void TQVLDiskDatabaseData::Close() {
    if (FDiskPageManager != nullptr) throw EQVLException(10499, msg::DDNotClosed);
}

void TQVLDiskDatabaseData::BeforeSessionAdded(TQVLBaseSession*) {}

// ---- Opening and closing ---------------------------------------------------------------------

void TQVLDiskDatabaseData::FreeFileObjects() noexcept {
    // The objects go in the reverse of the order OpenDatabase builds them, and before the page
    // manager, since they were given a plain pointer to it. Any of them may still be nil here,
    // because a failed open calls this halfway through.
    FStoredFunctionsManager.reset();
    FTableListFile.reset();
    if (FActiveSessionsFile != nullptr) FActiveSessionsFile->CloseFile();
    FActiveSessionsFile.reset();
    FSystemDir.reset();
}

// ConnectSession calls this with the write lock of FThreadSync held. Either everything is loaded
// on return, or the file objects and the page manager are freed again and the error is passed on,
// so that a later connect finds FDiskPageManager nil and can try again.
void TQVLDiskDatabaseData::OpenDatabase(TQVLBaseSession* Session) {
    FLockParams = Session->FLockParams;
    FDatabaseName = Session->FDatabaseFileName;
    FDatabaseNameUnicode = Session->FDatabaseFileNameUnicode;
    FCryptoParams = Session->FCryptoParams;
    if (FDiskPageManager != nullptr) throw EQVLException(10498, msg::DDInUse, {FDatabaseName});
    FDiskPageManager = std::make_unique<TQVLDiskPageManager>(FLockParams);
    FDiskPageManager->SetCryptoInfo(FCryptoParams);
    try {
        // The session's wish goes in through a local variable, and its value after the open is
        // written back, so the session carries the mode the file was really opened in.
        bool readOnly = Session->FReadOnly;
        FDiskPageManager->OpenDatabase(FDatabaseName, FDatabaseNameUnicode, readOnly,
                                       Session->FExclusive, false);
        ++FOpenCount;
        Session->FReadOnly = readOnly;
        // The parameters are taken back from the page manager after the open, and ConnectSession
        // hands this copy to each session it admits. Without encryption the mode has no meaning
        // and is set to 0.
        FCryptoParams = FDiskPageManager->GetCryptoInfo();
        if (FCryptoParams.CryptoAlgorithm == craNone) FCryptoParams.CryptoMode = 0;
        TQVLDiskPageManager* pages = FDiskPageManager.get();
        FSystemDir = std::make_unique<TQVLSystemDirectory>(pages);
        FSystemDir->LoadDirectory();
        // The directory comes from the file: it must name the two files every database has.
        const int32_t slotsPage = FSystemDir->GetFileFirstPageNo(dbftActiveSessionsList);
        if (slotsPage < 0)
            throw EQVLException(50060, msg::DDMissingSystemFile,
                                {pages->DatabaseFileName(), "session slot file"});
        const int32_t listPage = FSystemDir->GetFileFirstPageNo(dbftTablesList);
        if (listPage < 0)
            throw EQVLException(50060, msg::DDMissingSystemFile,
                                {pages->DatabaseFileName(), "table list"});
        FActiveSessionsFile = std::make_unique<TQVLActiveSessionFile>(pages, FLockParams);
        FActiveSessionsFile->OpenFile(slotsPage);
        FTableListFile = std::make_unique<TQVLTableListFile>(pages);
        FTableListFile->OpenFile(listPage);
        // Stored functions are optional, unlike the two files checked above. With no directory
        // entry (-1), no header offset, or no installed factory, the manager stays nil and the
        // open still succeeds.
        const int32_t functionsPage = FSystemDir->GetFileFirstPageNo(dbftStoredFunctionManager);
        FStoredFunctionsManager.reset();
        if (functionsPage != -1 && pages->GetOffsetToSFMHeader() > 0)
            if (TQVLDiskStoredFunctionManagerFactory factory = ManagerFactory().Get())
                FStoredFunctionsManager = factory(*this, pages, functionsPage);
        // Only now that the directory and the catalogue have loaded from the file is its size
        // set: a damaged header is refused before anything is cut or added.
        pages->SettleFileSize();
    } catch (...) {
        FreeFileObjects();
        FPageManager = nullptr;
        FDiskPageManager.reset();
        throw;
    }
    // FPageManager is a second, non-owning pointer to the same object. It is set only after
    // everything has loaded, and must be cleared wherever FDiskPageManager is reset.
    FPageManager = FDiskPageManager.get();
    const TQVLDBHeader& header = FDiskPageManager->GetDBHeader();
    // Session count, page size and extent size now come from the file's header, whatever the
    // session asked for. The retry count is the one option kept from the session.
    FOptions = {header.MaxSessionCount, header.PageSize, header.ExtentPageCount,
                Session->FOptions.RandomSearchRetryCount};
}

// Table data goes first, then the file objects, then the page manager beneath them. It may be
// called when nothing is open, and then the close counter does not move. Errors of the page
// manager's close are dropped, since callers use this while cleaning up.
void TQVLDiskDatabaseData::CloseDatabase() noexcept {
    FreeAllTableData();
    FreeFileObjects();
    if (FDiskPageManager != nullptr) {
        try {
            FDiskPageManager->CloseDatabase();
        } catch (...) {
        }
        FPageManager = nullptr;
        FDiskPageManager.reset();
        ++FCloseCount;
    }
}

// Works on a page manager of its own and closes it at the end, so FDiskPageManager is not touched
// and the new database is left closed. A session has to connect to use it.
void TQVLDiskDatabaseData::CreateDatabase(TQVLBaseSession* Session) {
    FLockParams = Session->FLockParams;
    FCryptoParams = Session->FCryptoParams;
    FOptions = Session->FOptions;
    // Both limits are checked before the values are narrowed. A page size of 65536 would become 0
    // in the uint16_t cast below, and a session count above INT32_MAX does not fit a signed 32-bit
    // number.
    if (FOptions.PageSize > 65535) throw ERangeError();
    if (FOptions.MaxSessionCount > static_cast<uint32_t>(INT32_MAX)) throw ERangeError();
    FDatabaseName = Session->FDatabaseFileName;
    FDatabaseNameUnicode = Session->FDatabaseFileNameUnicode;
    auto pages = std::make_unique<TQVLDiskPageManager>(FLockParams);
    pages->SetCryptoInfo(FCryptoParams);
    std::unique_ptr<TQVLSystemDirectory> directory;
    try {
        pages->CreateAndOpenDatabase(FDatabaseName, FDatabaseNameUnicode, FOptions.MaxSessionCount,
                                     static_cast<uint16_t>(FOptions.PageSize),
                                     FOptions.ExtentPageCount, true);
        directory = std::make_unique<TQVLSystemDirectory>(pages.get());
        TQVLActiveSessionFile slots(pages.get(), FLockParams);
        TQVLTableListFile tables(pages.get());
        // The catalogue comes whole or not at all, and durable.
        TQVLWriteStep step(pages.get());
        directory->CreateDirectory();
        // These entries are what OpenDatabase looks up with GetFileFirstPageNo, and it refuses a
        // file that lacks either of the first two. The directory is saved after all three are
        // entered and before the commit, so that it goes out in the same write step.
        directory->CreateFile(dbftActiveSessionsList, slots.CreateFile(FOptions.MaxSessionCount));
        directory->CreateFile(dbftTablesList, tables.CreateFile());
        directory->CreateFile(dbftStoredFunctionManager,
                              TQVLDiskStoredFunctionStore::CreateStorage(pages.get()));
        directory->SaveDirectory();
        step.Commit(true);
    } catch (...) {
        // The write step, slots and table list were local to the try block and are already
        // destroyed here, while the pages were still open. The directory lives outside that block
        // and also points to the page manager, so it is freed by hand before the pages close.
        directory.reset();
        try {
            pages->CloseDatabase();
        } catch (...) {
        }
        throw;
    }
    directory.reset();
    pages->CloseDatabase();
}

// ---- Sessions --------------------------------------------------------------------------------

void TQVLDiskDatabaseData::ConnectSession(TQVLBaseSession* Session) {
    // Remembers whether this very call opened the file. If the session is refused further down, a
    // file opened for it is closed again, whereas one that was already open stays open for the
    // others.
    bool opened = false;
    {
        // The test and the open share one write lock, so two sessions connecting at the same
        // moment cannot both find the page manager nil and open the file twice.
        TQVLWriteLock lock(*FThreadSync);
        if (FDiskPageManager == nullptr) {
            OpenDatabase(Session);
            opened = true;
        }
    }
    bool slotTaken = false;
    int32_t id = -1;
    try {
        TQVLDiskPageManager& pages = *FDiskPageManager;
        if (!opened && pages.IsEncrypted()) {
            // A later session must know the key as well as the first one did.
            TQVLCryptoInfo check = Session->FCryptoParams;
            check.CryptoAlgorithm = pages.GetDBHeader().CryptoHeader.CryptoAlgorithm;
            check.CryptoMode = pages.GetDBHeader().CryptoHeader.CryptoMode;
            const bool valid = IsCryptoHeaderValid(pages.GetDBHeader().CryptoHeader, check);
            // The copy of the key is wiped before the result is tested, so it is gone whether the
            // key was right or wrong.
            WipeCrypto(check);
            if (!valid) throw EQVLException(10712, msg::DDInvalidKey, {pages.DatabaseFileName()});
        }
        const bool exclusive = pages.GetExclusive();
        // With exclusive access no slot is taken in the file, and the number comes from
        // GetFreeSessionID. Otherwise the slot file assigns it. DisconnectSession makes the same
        // distinction, so both must change together.
        if (exclusive) {
            id = GetFreeSessionID();
        } else {
            id = FActiveSessionsFile->Connect();
            slotTaken = true;
        }
        const TQVLDBHeader& header = pages.GetDBHeader();
        // Packed fields are copied before use.
        const uint32_t maxSessions = header.MaxSessionCount;
        // The minimum is taken unsigned and before the cast, so a huge count in the header cannot
        // turn negative. A shared database with 500 in its header gets a limit of 500, one with
        // 2000000 gets 1000000, and an exclusive one gets 1000000 whatever its header says.
        const int32_t limit =
            exclusive ? MaxConnectLimit
                      : static_cast<int32_t>(std::min<uint32_t>(maxSessions, MaxConnectLimit));
        Session->FOptions = {header.MaxSessionCount, header.PageSize, header.ExtentPageCount,
                             Session->FOptions.RandomSearchRetryCount};
        Session->FCryptoParams = FCryptoParams;
        // This session is not counted yet, hence >=. With a limit of 3, the third session arrives
        // at a count of 2 and is let in, and the fourth arrives at 3 and is refused. The id is
        // tested separately because in shared mode it comes from the slot file, not from this
        // count.
        if (GetSessionsCount() >= limit)
            throw EQVLException(10843, msg::DDMaxSessions, {int64_t(limit)});
        if (id > limit) throw EQVLException(11334, msg::DDMaxSessions, {int64_t(limit)});
        Session->FSessionID = id;
        BeforeSessionAdded(Session);
        // Registration comes last, after every check, so a session refused by those checks was
        // never in the list and only its slot has to be undone.
        TQVLDatabaseData::ConnectSession(Session);
    } catch (...) {
        // The slot goes back: a refused session holds none.
        if (slotTaken) {
            // An error while giving the slot back is dropped, so that the caller sees the reason
            // for the refusal instead.
            try {
                FActiveSessionsFile->Disconnect(id);
            } catch (...) {
            }
        }
        if (opened) {
            TQVLWriteLock lock(*FThreadSync);
            CloseDatabase();
        }
        throw;
    }
}

void TQVLDiskDatabaseData::DisconnectSession(TQVLBaseSession* Session) {
    // The base class removes the session first, so the count tested below no longer includes it
    // and reaches 0 for the last one.
    TQVLDatabaseData::DisconnectSession(Session);
    // The file closes after the last session even when its slot could not be given back.
    std::exception_ptr failure;
    if (FDiskPageManager != nullptr && !FDiskPageManager->GetExclusive()) {
        try {
            FActiveSessionsFile->Disconnect(Session->FSessionID);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (GetSessionsCount() == 0) {
        TQVLWriteLock lock(*FThreadSync);
        CloseDatabase();
    }
    // The slot error is raised again only after the close and after the lock is released, so the
    // caller learns of it although the session is already gone.
    if (failure) std::rethrow_exception(failure);
}

// Harmless on a database that is already closed, because CloseDatabase skips whatever is nil.
void TQVLDiskDatabaseData::FreeIfNoSessionsConnected() {
    if (GetSessionsCount() != 0) return;
    TQVLWriteLock lock(*FThreadSync);
    CloseDatabase();
}

// ---- Streams and table data ------------------------------------------------------------------

void TQVLDiskDatabaseData::LoadDatabaseFromStream(TQVLBaseSession*, TQVLStream&) {
    throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
}

void TQVLDiskDatabaseData::SaveDatabaseToStream(TQVLBaseSession*, TQVLStream&,
                                                TQVLCompressionAlgorithm, uint8_t, int32_t) {
    throw EQVLException(50360, msg::DiskDatabaseNoStream, {FDatabaseName});
}

TQVLTableData* TQVLDiskDatabaseData::CreateTableData(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(12560, msg::NilPointerOccured);
    // A missing factory and a factory that returns nil give the same error, so callers never
    // receive a nil table.
    TQVLDiskTableDataFactory factory = TableFactory().Get();
    if (!factory) throw EQVLException(50061, msg::DDNoDiskTables);
    std::unique_ptr<TQVLTableData> table = factory(*this, Cursor);
    if (table == nullptr) throw EQVLException(50061, msg::DDNoDiskTables);
    table->SetTableName(Cursor->FTableName);
    // The plain pointer is kept before release() gives the object up to AddTableData. The caller
    // gets a borrowed pointer and must not delete it.
    TQVLTableData* result = table.get();
    AddTableData(table.release());
    return result;
}

// Finds the table data open under a name, ignoring case, and pins each before returning it. The
// caller must release every entry, as DropParkedHold does with UnpinAndFreeIfUnused. An empty name
// finds nothing.
std::vector<TQVLTableData*> TQVLDiskDatabaseData::PinTableDataOf(const WideString& Name) {
    std::vector<TQVLTableData*> found;
    if (Name.empty()) return found;
    const WideString upper = WideUpper(Name);
    // The creation lock is taken before FThreadSync and held until the function returns, so it
    // also covers the gap between the end of the read lock and the pinning. Keep this order
    // wherever both are needed.
    TCriticalSectionLock creation(GetCreationLock());
    {
        TQVLReadLock lock(*FThreadSync);
        for (const auto& item : FTableDataList)
            if (item != nullptr && WideUpper(item->GetTableName()) == upper)
                found.push_back(item.get());
    }
    for (TQVLTableData* table : found) PinTableData(table);
    return found;
}

void TQVLDiskDatabaseData::DropParkedHold(const WideString& TableName, uint64_t Epoch) noexcept {
    // Epoch 0 stands for no hold, so there is nothing to look for.
    if (Epoch == 0) return;
    std::vector<TQVLTableData*> tables;
    // The function is noexcept, so a failed search is swallowed and leaves the list empty.
    Quietly([&] { tables = PinTableDataOf(TableName); });
    for (TQVLTableData* table : tables) {
        if (auto* held = dynamic_cast<TQVLDiskTableData*>(table)) held->DropParkedHold(Epoch);
        // Runs for every table found, including one that is not a TQVLDiskTableData, since all of
        // them were pinned.
        UnpinAndFreeIfUnused(table);
    }
}

void TQVLDiskDatabaseData::FlushFileBuffers() {
    if (FDiskPageManager != nullptr) FDiskPageManager->FlushFileBuffers();
}

// ---- Table list ------------------------------------------------------------------------------

bool TQVLDiskDatabaseData::InternalLockTableList(bool Exclusive) {
    // A closed database answers False, which WithTableList turns into its locking error.
    return FDiskPageManager != nullptr && FDiskPageManager->LockTableList(Exclusive);
}

bool TQVLDiskDatabaseData::InternalUnlockTableList() {
    return FDiskPageManager != nullptr && FDiskPageManager->UnlockTableList();
}

// Runs Work on a freshly loaded table list under the list's lock and returns what Work returns.
// Exclusive adds a write step. Save writes the list after Work; callers that pass False either
// change nothing or save inside Work. LockCode and UnlockCode differ for each operation, so the
// error number tells which one failed and at which end.
template <typename TWork>
auto TQVLDiskDatabaseData::WithTableList(bool Exclusive, int32_t LockCode, int32_t UnlockCode,
                                         bool Save, TWork Work) {
    // A change of the list is one write step: begun before the list's lock byte (the commit
    // lock comes first), ended before it is released, so that the next holder reads it whole.
    TQVLWriteStep step(Exclusive ? FDiskPageManager.get() : nullptr);
    if (FTableListFile == nullptr || !InternalLockTableList(Exclusive))
        throw EQVLException(LockCode, msg::DDLockingTables, {FDatabaseName});
    bool locked = true;
    auto unlock = [&] {
        // Cleared before the attempt, so that when the unlock fails and raises, the handler below
        // does not unlock a second time.
        locked = false;
        if (!InternalUnlockTableList())
            throw EQVLException(UnlockCode, msg::DDUnlockingTables, {FDatabaseName});
    };
    try {
        FTableListFile->Load();
        // A void result cannot be held in a variable, so that case has its own branch. Both follow
        // the same order: save, commit, unlock. An unlocking error therefore comes after the
        // change was committed.
        if constexpr (std::is_void_v<decltype(Work(*FTableListFile))>) {
            Work(*FTableListFile);
            if (Save) FTableListFile->Save();
            step.Commit();
            unlock();
        } else {
            // The result is kept by value while the list is locked and returned after the unlock,
            // so Work must not return pointers into the list.
            auto result = Work(*FTableListFile);
            if (Save) FTableListFile->Save();
            step.Commit();
            unlock();
            return result;
        }
    } catch (...) {
        // A change that did not reach the file is not kept: the next load reads the list.
        if (Exclusive) FTableListFile->MarkNotLoaded();
        if (locked) {
            try {
                (void)InternalUnlockTableList();
            } catch (...) {
            }
        }
        throw;
    }
}

void TQVLDiskDatabaseData::GetTablesList(TQVLBaseSession*, TQVLWideStringList& List) {
    WithTableList(false, 11798, 10613, false,
                  [&](TQVLTableListFile& Tables) { Tables.GetTablesList(List); });
}

TQVLTableInfoArray TQVLDiskDatabaseData::GetTablesInfo(bool SortByTableName) {
    return WithTableList(false, 11927, 11928, false, [&](TQVLTableListFile& Tables) {
        return Tables.GetTablesInfo(SortByTableName);
    });
}

TQVLTableState TQVLDiskDatabaseData::GetTableState(const WideString& TableName) {
    return WithTableList(false, 11929, 11930, false, [&](TQVLTableListFile& Tables) {
        TQVLTableListItem item;
        // An unknown table is not an error here: the caller gets a default-constructed state.
        if (!Tables.GetTableItemIfExists(GetWideStringCRC(TableName, true), TableName, item))
            return TQVLTableState{};
        return Tables.LoadTableState(item);
    });
}

bool TQVLDiskDatabaseData::TableExists(TQVLBaseSession*, const WideString& TableName) {
    return WithTableList(false, 10614, 10615, false,
                         [&](TQVLTableListFile& Tables) { return Tables.TableExists(TableName); });
}

WideString TQVLDiskDatabaseData::GetTableComment(const WideString& TableName) {
    return WithTableList(false, 11965, 11966, false, [&](TQVLTableListFile& Tables) {
        return Tables.GetTableComment(TableName);
    });
}

void TQVLDiskDatabaseData::SetTableComment(const WideString& TableName, const WideString& Comment) {
    WithTableList(true, 11967, 11968, true,
                  [&](TQVLTableListFile& Tables) { Tables.SetTableComment(TableName, Comment); });
}

// The list takes over ViewDef only at the inner CreateView call. If the lock fails or the name is
// taken before that, ViewDef is not freed here. The name is tested with TableExists, so a view
// cannot take a name already in the list.
void TQVLDiskDatabaseData::CreateView(TQVLBaseSession*, const WideString& ViewName,
                                      TQVLViewDef* ViewDef) {
    if (ViewDef == nullptr) throw EQVLException(12562, msg::NilPointerOccured);
    WithTableList(true, 12567, 12569, false, [&](TQVLTableListFile& Tables) {
        if (Tables.TableExists(ViewName))
            throw EQVLException(12568, msg::DDTableExists, {ViewName});
        Tables.CreateView(ViewName, std::unique_ptr<TQVLViewDef>(ViewDef));
        try {
            Tables.Save();
        } catch (...) {
            // The next load reads the list again, without the view.
            Tables.MarkNotLoaded();
            throw;
        }
    });
}

void TQVLDiskDatabaseData::DropView(TQVLBaseSession*, const WideString& ViewName, bool bCascade) {
    WithTableList(true, 12581, 12582, false, [&](TQVLTableListFile& Tables) {
        // DropView changes the list in memory before Save writes it. If either fails, the list may
        // be half changed, so it is marked for reloading before the error goes on.
        try {
            Tables.DropView(ViewName, bCascade);
            Tables.Save();
        } catch (...) {
            Tables.MarkNotLoaded();
            throw;
        }
    });
}

std::unique_ptr<TQVLViewDef> TQVLDiskDatabaseData::FindView(TQVLBaseSession*,
                                                            const WideString& ViewName) {
    // Runs with the exclusive lock, and so inside a write step, although nothing is saved here.
    // The definition returned belongs to the caller.
    return WithTableList(true, 12572, 12573, false,
                         [&](TQVLTableListFile& Tables) { return Tables.FindView(ViewName); });
}

// This and the item and state calls below go straight to the table list: they neither lock nor
// load it, nor test for a closed database. The caller must have the database open and see to the
// locking and loading itself.
bool TQVLDiskDatabaseData::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                                TQVLTableListItem& TableItem) {
    return FTableListFile->GetTableItemIfExists(TableNameCRC, TableName, TableItem);
}

bool TQVLDiskDatabaseData::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                                TQVLTableListItem& TableItem, WideString& Comment) {
    return FTableListFile->GetTableItemIfExists(TableNameCRC, TableName, TableItem, Comment);
}

bool TQVLDiskDatabaseData::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                                TQVLTableListItem& TableItem, int32_t& ItemIndex) {
    return FTableListFile->GetTableItemIfExists(TableNameCRC, TableName, TableItem, ItemIndex);
}

void TQVLDiskDatabaseData::UpdateTableItem(int32_t& ItemIndex, TQVLTableListItem& TableItem,
                                           WideString& Comment) {
    FTableListFile->UpdateTableItem(ItemIndex, TableItem, Comment);
}

TQVLTableState TQVLDiskDatabaseData::LoadTableState(TQVLTableListItem& TableItem) {
    return FTableListFile->LoadTableState(TableItem);
}

void TQVLDiskDatabaseData::SaveTableState(TQVLTableListItem& TableItem,
                                          TQVLTableState& TableState) {
    FTableListFile->SaveTableState(TableItem, TableState);
}

// ---- Questions about the file ----------------------------------------------------------------

std::unique_ptr<TQVLDiskPageManager>
TQVLDiskDatabaseData::TemporaryPageManager(TQVLBaseSession* Session, bool Open) {
    // With Open False the manager is returned unopened, for calls that are given the file name
    // themselves. With Open True the file is opened read-only and not exclusively. Either way
    // FDiskPageManager stays as it is, and the caller owns the result.
    auto pages = std::make_unique<TQVLDiskPageManager>(FLockParams);
    if (Open) {
        bool readOnly = true;
        pages->OpenDatabase(Session->FDatabaseFileName, Session->FDatabaseFileNameUnicode, readOnly,
                            false, true);
    }
    return pages;
}

// Passes Work the open page manager, or a temporary one that lasts only for this call; the second
// argument tells which. Work must return plain values, because a pointer into a temporary manager
// would dangle once it returns.
template <typename TWork>
auto TQVLDiskDatabaseData::WithPageManager(TQVLBaseSession* Session, TWork Work) {
    if (FDiskPageManager != nullptr) return Work(*FDiskPageManager, false);
    std::unique_ptr<TQVLDiskPageManager> pages = TemporaryPageManager(Session, true);
    return Work(*pages, true);
}

double TQVLDiskDatabaseData::GetFormatVersion(TQVLBaseSession* Session) {
    return WithPageManager(Session, [](TQVLDiskPageManager& Pages, bool) {
        Pages.ReadDBHeader();
        return Pages.GetDBHeader().Version;
    });
}

int32_t TQVLDiskDatabaseData::GetTotalPageCount(TQVLBaseSession* Session) {
    return WithPageManager(
        Session, [](TQVLDiskPageManager& Pages, bool) { return Pages.GetTotalPageCount(); });
}

int32_t TQVLDiskDatabaseData::GetFreePageCount(TQVLBaseSession* Session) {
    return WithPageManager(
        Session, [](TQVLDiskPageManager& Pages, bool) { return Pages.GetFreePageCount(); });
}

// False also covers a file that could not be opened or read, so it does not prove that the
// database is unencrypted. IsDatabaseEncryptedByPassword treats errors the same way.
bool TQVLDiskDatabaseData::IsDatabaseEncrypted(TQVLBaseSession* Session) {
    try {
        return WithPageManager(Session, [](TQVLDiskPageManager& Pages, bool) {
            Pages.ReadDBHeader();
            return Pages.GetDBHeader().CryptoHeader.CryptoAlgorithm != craNone;
        });
    } catch (const Exception&) {
        return false;
    }
}

bool TQVLDiskDatabaseData::IsDatabaseEncryptedByPassword(TQVLBaseSession* Session) {
    try {
        return WithPageManager(Session, [](TQVLDiskPageManager& Pages, bool) {
            Pages.ReadDBHeader();
            return Pages.GetDBHeader().CryptoHeader.CryptoAskPassword == 1;
        });
    } catch (const Exception&) {
        return false;
    }
}

// True means there is no reason to refuse the key: the file cannot be opened, it is not encrypted,
// or the key fits. On a closed database it also changes state, since the file's algorithm and mode
// are stored in both the session and this object.
bool TQVLDiskDatabaseData::IsCryptoParamsValid(TQVLBaseSession* Session) {
    std::unique_ptr<TQVLDiskPageManager> temporary;
    TQVLDiskPageManager* pages = FDiskPageManager.get();
    if (pages == nullptr) {
        try {
            temporary = TemporaryPageManager(Session, true);
        } catch (const Exception&) {
            // The connect that follows reports why the file cannot be opened.
            return true;
        }
        pages = temporary.get();
        // The session learns the file's algorithm and mode.
        TQVLCryptoInfo learnt = Session->FCryptoParams;
        learnt.CryptoAlgorithm = pages->GetCryptoInfo().CryptoAlgorithm;
        learnt.CryptoMode = pages->GetCryptoInfo().CryptoMode;
        FCryptoParams = learnt;
        Session->FCryptoParams = learnt;
        // The local copy holds the session's password, so it is wiped once both assignments are
        // done.
        WipeCrypto(learnt);
    }
    pages->ReadDBHeader();
    const TQVLCryptoHeader& header = pages->GetDBHeader().CryptoHeader;
    if (header.CryptoAlgorithm == craNone) return true;
    // Checked with the file's algorithm and mode, whatever the session named.
    TQVLCryptoInfo check = Session->FCryptoParams;
    check.CryptoAlgorithm = header.CryptoAlgorithm;
    check.CryptoMode = header.CryptoMode;
    const bool valid = IsCryptoHeaderValid(header, check);
    WipeCrypto(check);
    return valid;
}

bool TQVLDiskDatabaseData::IsQuorvanelDatabaseFile(TQVLBaseSession* Session) {
    // The wide name is used when it is set, and the ANSI name otherwise.
    const bool exists = Session->FDatabaseFileNameUnicode.empty()
                            ? IsAnsiFileExists(Session->FDatabaseFileName.c_str())
                            : IsWideFileExists(Session->FDatabaseFileNameUnicode.c_str());
    if (!exists) return false;
    // The file is already open through this object, so OpenDatabase has accepted it and no second
    // look is needed.
    if (FDiskPageManager != nullptr) return true;
    std::unique_ptr<TQVLDiskPageManager> pages = TemporaryPageManager(Session, false);
    return pages->IsQuorvanelDatabaseFile(Session->FDatabaseFileName,
                                          Session->FDatabaseFileNameUnicode);
}

// Writes a new file made of the executable followed by the database. With an executable of 1000
// bytes, the database starts at offset 1000. An existing file of the target name is overwritten.
void TQVLDiskDatabaseData::MakeExeDatabase(TQVLBaseSession* Session, const AnsiString& ExeFileName,
                                           const AnsiString& ExeDatabaseFileName) {
    TQVLFileStream target(ExeDatabaseFileName, fmCreate);
    {
        // Sharing is unrestricted here, so an executable that is running or open elsewhere can be
        // copied. The database below is opened with writing denied, so that it cannot change
        // during the copy.
        TQVLFileStream exe(ExeFileName, fmOpenRead | fmShareDenyNone);
        exe.SaveToStream(target);
    }
    target.Seek(0, soEnd);
    std::unique_ptr<TQVLFileStream> database =
        !Session->FDatabaseFileName.empty()
            ? std::make_unique<TQVLFileStream>(Session->FDatabaseFileName,
                                               fmOpenRead | fmShareDenyWrite)
            : std::make_unique<TQVLFileStream>(Session->FDatabaseFileNameUnicode,
                                               fmOpenRead | fmShareDenyWrite);
    database->SaveToStream(target);
    // A journal of a file that had the new name before does not belong to this one.
    RemoveJournalOf(AnsiToOSFileName(ExeDatabaseFileName));
}

void TQVLDiskDatabaseData::RemoveDatabaseFromExe(TQVLBaseSession* Session) {
    if (FDiskPageManager != nullptr) {
        FDiskPageManager->RemoveDatabaseFromExe(Session->FDatabaseFileName,
                                                Session->FDatabaseFileNameUnicode);
        return;
    }
    // No database is open, so an unopened manager is enough: the call receives the file names and
    // works on the file itself.
    std::unique_ptr<TQVLDiskPageManager> pages = TemporaryPageManager(Session, false);
    pages->RemoveDatabaseFromExe(Session->FDatabaseFileName, Session->FDatabaseFileNameUnicode);
}

} // namespace qvl
