#include "engines/disk/disk_table_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "codec/temporary_stream.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/disk/disk_database_data.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/disk_record_manager.h"
#include "engines/file/internal_db_file.h"
#include "engines/file/table_lock_file.h"
#include "engines/local/local_blob_stream.h"
#include "engines/local/local_cursor.h"
#include "platform/datetime.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "storage/lock/table_lock_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/blob_field_stream.h"
#include "storage/table/index_manager.h"
#include "storage/table/record_cache.h"

namespace qvl {

namespace {

// Holds the table object's write sync for one operation.
class TWriteSync {
public:
    explicit TWriteSync(TQVLTableData& Table) : FTable(Table) { FTable.LockThreadSync(true); }
    ~TWriteSync() { FTable.UnlockThreadSync(); }
    TWriteSync(const TWriteSync&) = delete;
    TWriteSync& operator=(const TWriteSync&) = delete;

private:
    TQVLTableData& FTable;
};

// Holds the cursor-list sync.
class TCursorListSync {
public:
    explicit TCursorListSync(TQVLTableData& Table) : FTable(Table) { FTable.LockCursorList(true); }
    ~TCursorListSync() { FTable.UnlockCursorList(); }
    TCursorListSync(const TCursorListSync&) = delete;
    TCursorListSync& operator=(const TCursorListSync&) = delete;

private:
    TQVLTableData& FTable;
};

// Epochs of held loads, unique in the process; and the number of table objects whose load
// parked cursors hold (none: an exclusive open has nothing to release).
std::atomic<uint64_t> KeptEpochs{0};
std::atomic<int64_t> HeldLoads{0};
// Kept cursors on disk tables that their owners have not taken back nor DDL let go (may count
// a few more for a moment, never fewer: none means there is nothing to let go).
std::atomic<int64_t> KeptCursors{0};

// Thrown inside an open whose lock went through the lock file of another table of the name.
struct TStaleLockFile {};

uint64_t NextKeptEpoch() noexcept {
    return ++KeptEpochs;
}

void RewindEmpty(TQVLMemoryStream& Stream) {
    Stream.SetSize(0);
    Stream.Seek(0, soBeginning);
}

} // namespace

void InstallDiskTableDataFactory() {
    SetDiskTableDataFactory([](TQVLDiskDatabaseData& Database, TQVLCursor*) {
        return std::make_unique<TQVLDiskTableData>(&Database);
    });
}

// ---- Life ---------------------------------------------------------------------------------------

TQVLDiskTableData::TQVLDiskTableData(TQVLDiskDatabaseData* aDiskDatabaseData)
    : TQVLAdvancedTableData(aDiskDatabaseData),
      LPageManager(aDiskDatabaseData != nullptr ? aDiskDatabaseData->GetDiskPageManager()
                                                : nullptr),
      LDiskDatabaseData(aDiskDatabaseData) {
    if (LDiskDatabaseData == nullptr || LPageManager == nullptr || FCache == nullptr)
        throw EQVLException(50117, msg::NilPointerOccured);
    // The search for a page with room makes 1 to 100 attempts; a session that set none gets
    // the database default (without any, every insert would take a new page).
    const uint32_t retry = LDiskDatabaseData->FOptions.RandomSearchRetryCount;
    FRandomSearchRetryCount =
        retry == 0 ? DefaultRandomSearchRetryCount
                   : static_cast<int32_t>(std::min<uint32_t>(retry, MaxRandomSearchRetryCount));
    FExclusive = false;
    FInMemory = false;
    FTemporary = false;
    FTransactionSessionID = -1;
    const bool fileServer =
        LPageManager->GetDBHeader().MaxSessionCount != 0 && !LPageManager->GetExclusive();
    FLockManager = std::make_unique<TQVLTableLockManager>(this, fileServer);
    FKeptEpoch = NextKeptEpoch();
    // Another process changes a shared file's tables without any lock of this one: a cursor
    // that holds none between runs stays listed only on a file held exclusively.
    FKeepsCursors = LPageManager->GetExclusive() && !fileServer;
}

TQVLDiskTableData::~TQVLDiskTableData() {
    // Kept cursors of statements not running only leave: their owners find them released.
    Quietly([&] { ReleaseKeptCursors(); });
    SetParkedHolds(0);
    // The lock manager releases what is still registered through the lock file: it goes first.
    FLockManager.reset();
    FRecordBufferCache.reset();
    FFindRecordCache.reset();
    FRecordManager.reset();
    FIndexManager.reset();
    FSequenceManager.reset();
    FreeInternalFiles();
}

TQVLPageManager* TQVLDiskTableData::GetPageManager() {
    return LPageManager;
}

TQVLDiskRecordManager* TQVLDiskTableData::GetDiskRecordManager() const noexcept {
    return static_cast<TQVLDiskRecordManager*>(FRecordManager.get());
}

WideString TQVLDiskTableData::DatabaseFileName() const {
    return AnsiToWide(LDiskDatabaseData->FDatabaseName);
}

// ---- Table state ------------------------------------------------------------------------------

TQVLTableState TQVLDiskTableData::LoadTableState() {
    return LDiskDatabaseData->LoadTableState(FTableItem);
}

void TQVLDiskTableData::SaveTableState() {
    LDiskDatabaseData->SaveTableState(FTableItem, FTableState);
}

void TQVLDiskTableData::SetNewTableState() {
    FTableState.TableState = static_cast<uint32_t>(GenerateTableID());
    FTableState.TableMetaDataState = GetRandomByte();
    FTableState.TableFailureFlags = 0;
    FTableState.LastTableOperation = ltoCreateTable;
    FTableState.LastModificationDate = Now();
}

// ---- Definitions and managers -----------------------------------------------------------------

int32_t TQVLDiskTableData::GetRecordSize() const {
    if (FFieldManager == nullptr || FFieldManager->GetFieldDefs().Count() == 0)
        throw EQVLException(10515, msg::DTNoFields);
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    const TQVLFieldDef& last = *defs.GetDef(defs.Count() - 1);
    const int64_t size = int64_t{last.FDiskOffset} + last.FDiskDataSize;
    if (size <= 0 || size > std::numeric_limits<int32_t>::max())
        throw EQVLException(50115, msg::DTInvalidRowLayout,
                            {FTableName, defs.Count() - 1, size, size});
    return static_cast<int32_t>(size);
}

void TQVLDiskTableData::CheckRowLayout() const {
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    const int64_t rowSize = GetRecordSize();
    const int64_t bufferSize = GetRecordBufferSize();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef& def = *defs.GetDef(i);
        const int64_t diskEnd = int64_t{def.FDiskOffset} + def.FDiskDataSize;
        const int64_t memoryEnd = int64_t{def.FMemoryOffset} + def.FMemoryDataSize;
        const bool item =
            IsVarcharBaseType(def.FBaseFieldType) || IsBLOBBaseType(def.FBaseFieldType);
        // A varchar or BLOB field stores the 6-byte id of its data item in the row.
        const int64_t minDisk = item ? int64_t{sizeof(TQVLRecordID)} : 0;
        if (def.FDiskOffset < 0 || def.FDiskDataSize < minDisk || diskEnd > rowSize ||
            def.FMemoryOffset < 0 || def.FMemoryDataSize < 0 || memoryEnd > bufferSize)
            throw EQVLException(50115, msg::DTInvalidRowLayout, {FTableName, i, diskEnd, rowSize});
    }
}

void TQVLDiskTableData::CreateRecordManager() {
    FRecordManager.reset();
    FRecordManager = std::make_unique<TQVLDiskRecordManager>(GetRecordBufferSize(), GetRecordSize(),
                                                             this, FRandomSearchRetryCount);
}

void TQVLDiskTableData::SetEngineVersion() {
    FFieldManager->SetEngineVersion(LPageManager->GetDBHeader().Version);
}

// ---- Internal files ---------------------------------------------------------------------------

void TQVLDiskTableData::CreateInternalFiles() {
    FTableMetaDataFile = std::make_unique<TQVLInternalDBFile>(
        LPageManager, QVLPageTypeIDTableMetadata, GetTableID(), false, false, FCache.get());
    FTableMostUpdatedFile = std::make_unique<TQVLInternalDBFile>(
        LPageManager, QVLPageTypeIDTableMostUpdated, GetTableID(), false, false, FCache.get());
}

void TQVLDiskTableData::FreeInternalFiles() noexcept {
    FTableMetaDataFile.reset();
    FTableMostUpdatedFile.reset();
    FTableLockFile.reset();
    FLockFileTableID = -1;
}

void TQVLDiskTableData::LoadTableMetaData(int32_t SessionID) {
    FTableMetaDataFile->ReadFile(SessionID, dbstTableMetaData, FTableState.TableMetaDataState);
    TQVLMemoryStream& stream = *FTableMetaDataFile->GetDataStream();
    stream.Seek(0, soBeginning);
    SetEngineVersion();
    FFieldManager->LoadFromStream(stream);
    FFieldManager->GetFieldDefs().RecalcFieldOffsets();
    FIndexManager->LoadFromStream(stream);
    FConstraintManager->LoadFromStream(stream);
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    FBLOBFieldsPresent = false;
    for (int32_t i = 0; i < defs.Count(); ++i)
        if (IsBLOBBaseType(defs.GetDef(i)->FBaseFieldType)) FBLOBFieldsPresent = true;
}

void TQVLDiskTableData::SaveTableMetaData(int32_t SessionID) {
    if (FTableMetaDataFile == nullptr || FFieldManager == nullptr || FIndexManager == nullptr ||
        FConstraintManager == nullptr)
        throw EQVLException(50119, msg::NilPointerOccured);
    TQVLMemoryStream& stream = *FTableMetaDataFile->GetDataStream();
    RewindEmpty(stream);
    SetEngineVersion();
    FFieldManager->SaveToStream(stream);
    FIndexManager->SaveToStream(stream);
    FConstraintManager->SaveToStream(stream);
    FTableMetaDataFile->WriteFile(SessionID, dbstTableMetaData, FTableState.TableState);
}

void TQVLDiskTableData::LoadMostUpdatedData(int32_t SessionID) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    // Nothing is loaded while the structure is not: the next open reads it.
    if (FTableMostUpdatedFile == nullptr || records == nullptr || FSequenceManager == nullptr)
        return;
    FTableMostUpdatedFile->ReadFile(SessionID, dbstTableMostUpdatedData, FTableState.TableState);
    TQVLMemoryStream& stream = *FTableMostUpdatedFile->GetDataStream();
    stream.Seek(0, soBeginning);
    LoadSequencesFromStream(stream);
    records->LoadTablePFSMapFromStream(stream);
    FMUDState = FTableState.TableState;
    FMUDLoaded = true;
}

void TQVLDiskTableData::SaveMostUpdatedData(int32_t SessionID) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    if (FTableMostUpdatedFile == nullptr || records == nullptr)
        throw EQVLException(50119, msg::NilPointerOccured);
    // Saved with every change of a row: written over the stream's block from its start and cut
    // to what was written, so that its memory is not given back and taken again each time.
    TQVLMemoryStream& stream = *FTableMostUpdatedFile->GetDataStream();
    stream.Seek(0, soBeginning);
    SaveSequencesToStream(stream);
    records->SaveTablePFSMapToStream(stream);
    stream.SetSize(stream.GetPosition());
    FTableMostUpdatedFile->WriteFile(SessionID, dbstTableMostUpdatedData, FTableState.TableState);
}

bool TQVLDiskTableData::CopyMostUpdatedData(std::vector<uint8_t>& Image) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    if (FTableMostUpdatedFile == nullptr || records == nullptr) return false;
    if (FSummaryCopy == nullptr) FSummaryCopy = std::make_unique<TQVLMemoryStream>();
    TQVLMemoryStream& stream = *FSummaryCopy;
    stream.Seek(0, soBeginning);
    SaveSequencesToStream(stream);
    records->SaveTablePFSMapToStream(stream);
    const auto size = static_cast<size_t>(stream.GetPosition());
    Image.assign(stream.GetMemory(), stream.GetMemory() + size);
    return true;
}

bool TQVLDiskTableData::RestoreMostUpdatedData(int32_t SessionID,
                                               const std::vector<uint8_t>& Image) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    if (FTableMostUpdatedFile != nullptr && records != nullptr && FSequenceManager != nullptr) {
        TQVLMemoryStream stream;
        stream.Write(Image.data(), static_cast<int32_t>(Image.size()));
        stream.Seek(0, soBeginning);
        LoadSequencesFromStream(stream);
        records->LoadTablePFSMapFromStream(stream);
        return true;
    }
    // The table was closed since the copy was made (its close saved what memory held then):
    // the copy goes to the table's file as SaveMostUpdatedData writes it, for the next load.
    TQVLInternalDBFile file(LPageManager, QVLPageTypeIDTableMostUpdated, GetTableID(), false,
                            false, FCache.get());
    file.OpenFile(FTableItem.MostUpdatedDataFilePageNo);
    file.ReadFile(SessionID, dbstTableMostUpdatedData, FTableState.TableState);
    TQVLMemoryStream& stream = *file.GetDataStream();
    stream.Seek(0, soBeginning);
    stream.Write(Image.data(), static_cast<int32_t>(Image.size()));
    stream.SetSize(static_cast<int64_t>(Image.size()));
    file.WriteFile(SessionID, dbstTableMostUpdatedData, FTableState.TableState);
    return false;
}

bool TQVLDiskTableData::LockFileInUse() const {
    return FLockFileUsers > 0 || FLockManager->GetSessionLockCount() > 0;
}

bool TQVLDiskTableData::OpenTableLockFile() {
    if (!FLockManager->GetFileServer()) return true;
    if (FTableLockFile != nullptr) {
        // The lock manager's callbacks reach the file without the write sync: the file of the
        // entry stays as it is, another one is replaced only while nobody may lock through it.
        if (LockFileOfEntry()) return true;
        if (LockFileInUse()) return false;
    }
    FTableLockFile.reset();
    FLockFileTableID = -1;
    FTableLockFile = std::make_unique<TQVLTableLockFile>(LPageManager, nullptr, GetTableID(),
                                                         FLockManager->GetMaxWaitLockTime());
    FLockFileTableID = GetTableID();
    // The callbacks reach the lock file through the table, so a replaced or freed file object is
    // never called.
    FLockManager->SetFileServerCallbacks(
        [this](PQVLSessionLockInfo Info) {
            // A writer that died in the middle of a step leaves a journal that is played back
            // before this process reads the table under the lock.
            if (LPageManager != nullptr) LPageManager->CheckJournal();
            return FTableLockFile != nullptr && FTableLockFile->LockTable(Info);
        },
        [this](PQVLSessionLockInfo Info) {
            return FTableLockFile != nullptr && FTableLockFile->UnlockTable(Info);
        },
        [this](PQVLSessionLockInfo Info) {
            if (FTableLockFile != nullptr) FTableLockFile->ClearWaitLevel(Info);
        });
    try {
        FTableLockFile->OpenFile(FTableItem.LockFilePageNo);
    } catch (...) {
        // A file that could not be read serves no lock.
        FTableLockFile.reset();
        FLockFileTableID = -1;
        throw;
    }
    return true;
}

// ---- Loading and unloading the structure ------------------------------------------------------

void TQVLDiskTableData::InternalOpenTable(int32_t SessionID) {
    FCache->SetTableID(GetTableID());
    if (FTransactionSessionID == -1) FCache->ImportPagesFromParent();
    try {
        if (FConstraintManager == nullptr)
            FConstraintManager = std::make_unique<TQVLBaseConstraintManager>(this);
        if (FSequenceManager == nullptr) CreateSequenceManager();
        if (FFieldManager == nullptr)
            FFieldManager = std::make_unique<TQVLBaseFieldManager>(this, FSequenceManager.get());
        FIndexManager = std::make_unique<TQVLBaseIndexManager>(this);
        FTableMetaDataFile.reset();
        FTableMostUpdatedFile.reset();
        CreateInternalFiles();
        FTableState = LoadTableState();
        FTableMetaDataFile->OpenFile(FTableItem.MetaDataFilePageNo);
        LoadTableMetaData(SessionID);
        CheckRowLayout();
        CreateRecordManager();
        FTableMostUpdatedFile->OpenFile(FTableItem.MostUpdatedDataFilePageNo);
        FTableState = LoadTableState();
        LoadMostUpdatedData(SessionID);
    } catch (...) {
        // A damaged table fails its open and leaves nothing loaded.
        InternalCloseTable(SessionID);
        throw;
    }
    FMUDLoaded = true;
    FMUDState = FTableState.TableState;
    FTransactionMUD = FTransactionSessionID == SessionID;
    FIsTableOpened = true;
}

void TQVLDiskTableData::InternalCloseTable(int32_t) noexcept {
    // A summary that the writer's inserts left in memory goes to the pages before the managers
    // that hold it go: the next load reads it from there.
    Quietly([&] { SaveUnsavedSummary(); });
    FSummaryUnsaved = false;
    // The holds of parked cursors name this load: they count for nothing from now on.
    SetParkedHolds(0);
    FKeptEpoch = NextKeptEpoch();
    FRecordBufferCache.reset();
    FFindRecordCache.reset();
    FRecordManager.reset();
    FIndexManager.reset();
    FSequenceManager.reset();
    FConstraintManager.reset();
    FFieldManager.reset();
    FMUDLoaded = false;
    FIsTableOpened = false;
    if (FTransactionSessionID == -1) Quietly([&] { FCache->ExportPagesToParent(); });
}

template <typename TTest> bool TQVLDiskTableData::AnyOtherDiskTableData(TTest Test) {
    LDiskDatabaseData->LockThreadSync(false);
    bool found = false;
    try {
        for (const auto& item : LDiskDatabaseData->GetTableDataList()) {
            auto* other = dynamic_cast<TQVLDiskTableData*>(item.get());
            if (other != nullptr && other != this && Test(*other)) {
                found = true;
                break;
            }
        }
    } catch (...) {
        LDiskDatabaseData->UnlockThreadSync();
        throw;
    }
    LDiskDatabaseData->UnlockThreadSync();
    return found;
}

bool TQVLDiskTableData::LockFileUsedElsewhere() {
    const int32_t tableID = GetTableID();
    return AnyOtherDiskTableData([&](TQVLDiskTableData& Other) {
        return Other.FLockFileTableID == tableID &&
               (Other.FLockFileUsers > 0 || Other.FLockManager->GetSessionLockCount() > 0);
    });
}

bool TQVLDiskTableData::WaitForLockFileUsersElsewhere() {
    for (int32_t attempt = 0; attempt < LockFileReleaseAttempts; ++attempt) {
        if (!LockFileUsedElsewhere()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !LockFileUsedElsewhere();
}

bool TQVLDiskTableData::OpenedElsewhere() {
    return AnyOtherDiskTableData([&](TQVLDiskTableData& Other) {
        if (Other.GetTableNameCRC() != FTableNameCRC ||
            WideUpper(Other.GetTableName()) != WideUpper(FTableName))
            return false;
        // The other object changes its opened flag under its cursor-list sync.
        Other.LockCursorList(false);
        const bool opened = Other.FIsTableOpened;
        Other.UnlockCursorList();
        return opened;
    });
}

void TQVLDiskTableData::FreeIfNoSessionsConnected() {
    if (FIsTableOpened || FTransactionCount != 0) return;
    // The database owns the object: after this call it may be gone.
    LDiskDatabaseData->FreeTableDataIfUnused(this);
}

// ---- Loads held by parked cursors ---------------------------------------------------------------

void TQVLDiskTableData::SetParkedHolds(int32_t Value) noexcept {
    const int32_t old = FParkedHolds.exchange(Value);
    if (old == 0 && Value > 0) ++HeldLoads;
    if (old > 0 && Value == 0) --HeldLoads;
}

int32_t TQVLDiskTableData::GetParkedHolds() {
    TCursorListSync cursors(*this);
    return FParkedHolds;
}

void TQVLDiskTableData::DropParkedHold(uint64_t Epoch) noexcept {
    Quietly([&] {
        TQVLWriteLock sessions(*FSessionsSync);
        TWriteSync sync(*this);
        TCursorListSync cursors(*this);
        if (Epoch == 0 || Epoch != FKeptEpoch || FParkedHolds == 0) return;
        SetParkedHolds(FParkedHolds - 1);
        if (FParkedHolds == 0 && FCursorList.empty() && FIsTableOpened) InternalCloseTable(-1);
    });
}

void TQVLDiskTableData::ReleaseKeptLoad() noexcept {
    int32_t released = 0;
    Quietly([&] { released = ReleaseKeptCursors(); });
    Quietly([&] {
        TQVLWriteLock sessions(*FSessionsSync);
        TWriteSync sync(*this);
        TCursorListSync cursors(*this);
        if ((FParkedHolds == 0 && released == 0) || !FCursorList.empty()) return;
        if (FIsTableOpened)
            InternalCloseTable(-1);
        else
            SetParkedHolds(0);
    });
}

void TQVLDiskTableData::ReleaseKeptLoadsOfTable() noexcept {
    if (HeldLoads.load() == 0 && KeptCursors.load() == 0) return;
    std::vector<TQVLTableData*> tables;
    Quietly([&] { tables = LDiskDatabaseData->PinTableDataOf(FTableName); });
    for (TQVLTableData* table : tables)
        if (auto* disk = dynamic_cast<TQVLDiskTableData*>(table)) disk->ReleaseKeptLoad();
    // This object stays whatever its pins: its caller is working on it.
    for (TQVLTableData* table : tables)
        if (table == this)
            LDiskDatabaseData->UnpinTableData(table);
        else
            LDiskDatabaseData->UnpinAndFreeIfUnused(table);
}

bool TQVLDiskTableData::KeptLoadCurrent(int32_t) {
    // Also on a file this process holds exclusively: another session's DDL may have gone
    // through between the release of the load and a run that loaded it again.
    try {
        // Taken before anything is read: a write from here on moves it past what is kept.
        const uint64_t stamp = LPageManager->GetWriteStamp();
        const TKeptLoadCheck& last = FKeptLoadCheck;
        const auto sameInMemory = [&] {
            return last.Item.TableID == FTableItem.TableID &&
                   last.Item.MetaDataFilePageNo == FTableItem.MetaDataFilePageNo &&
                   last.Item.MostUpdatedDataFilePageNo == FTableItem.MostUpdatedDataFilePageNo &&
                   last.Item.LockFilePageNo == FTableItem.LockFilePageNo &&
                   last.TableState == FTableState.TableState &&
                   last.TableMetaDataState == FTableState.TableMetaDataState;
        };
        if (last.WriteStamp != 0 && last.WriteStamp == stamp && LPageManager->GetExclusive() &&
            sameInMemory())
            return true;
        FKeptLoadCheck.WriteStamp = 0;
        TQVLTableListItem item{};
        bool exists = false;
        WithTableList(false, 10796, 10798, [&](TQVLTableListFile&) {
            exists = LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, item);
        });
        if (!exists || item.TableID != FTableItem.TableID ||
            item.MetaDataFilePageNo != FTableItem.MetaDataFilePageNo ||
            item.MostUpdatedDataFilePageNo != FTableItem.MostUpdatedDataFilePageNo ||
            item.LockFilePageNo != FTableItem.LockFilePageNo)
            return false;
        const TQVLTableState state = LoadTableState();
        if (state.TableState != FTableState.TableState ||
            state.TableMetaDataState != FTableState.TableMetaDataState)
            return false;
        FKeptLoadCheck = {stamp, FTableItem, FTableState.TableState,
                          FTableState.TableMetaDataState};
        return true;
    } catch (...) {
        return false;
    }
}

template <typename TWork>
void TQVLDiskTableData::WithTableList(bool Exclusive, int32_t LockCode, int32_t UnlockCode,
                                      TWork Work) {
    // A change of the list is one write step, begun before the list's lock byte (the commit
    // lock comes first) and ended before the byte is released.
    TQVLWriteStep step(Exclusive ? LPageManager : nullptr);
    TQVLTableListFile* list = LDiskDatabaseData->GetTableListFile();
    if (list == nullptr || !LDiskDatabaseData->InternalLockTableList(Exclusive))
        throw EQVLException(LockCode, msg::DTLockingTables, {LDiskDatabaseData->FDatabaseName});
    try {
        list->Load();
        Work(*list);
        step.Commit();
    } catch (...) {
        Quietly([&] { (void)LDiskDatabaseData->InternalUnlockTableList(); });
        throw;
    }
    if (!LDiskDatabaseData->InternalUnlockTableList())
        throw EQVLException(UnlockCode, msg::DTUnlockingTables, {LDiskDatabaseData->FDatabaseName});
}

void TQVLDiskTableData::CancelStructureChange(int32_t SessionID) noexcept {
    Quietly([&] { CancelChanges(SessionID); });
    Quietly([&] { ReloadTableState(); });
}

template <typename TStep>
void TQVLDiskTableData::SaveStructureChange(int32_t SessionID, bool WithMUD, TStep Step) {
    try {
        Step();
        SaveTableMetaData(SessionID);
        if (WithMUD) SaveMostUpdatedData(SessionID);
        ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
        SaveTableState();
    } catch (...) {
        CancelStructureChange(SessionID);
        throw;
    }
}

// ---- Creating a table -------------------------------------------------------------------------

void TQVLDiskTableData::CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                    TQVLIndexDefs* IndexDefs, TQVLConstraintDefs* ConstraintDefs) {
    // A load that only parked cursors of kept statements hold goes first.
    ReleaseKeptLoadsOfTable();
    if (Cursor == nullptr) throw EQVLException(50118, msg::NilPointerOccured);
    // The sessions sync before the write sync, as in RenameTable.
    TQVLWriteLock sessions(*FSessionsSync);
    TWriteSync sync(*this);
    if (FieldDefs == nullptr || FieldDefs->Count() == 0)
        throw EQVLException(10025, msg::DTNoFields);
    TQVLIndexDefs noIndexes;
    TQVLConstraintDefs noConstraints;
    ValidateFieldDefs(*FieldDefs);
    ValidateIndexDefs(IndexDefs != nullptr ? *IndexDefs : noIndexes);
    ValidateLongValueKeys(*FieldDefs, IndexDefs != nullptr ? *IndexDefs : noIndexes,
                          Cursor->FKeptIndexNames, 11450);
    ValidateConstraintDefs(ConstraintDefs != nullptr ? *ConstraintDefs : noConstraints);
    if (FIsTableOpened) throw EQVLException(10779, msg::DTTableInUse, {FTableName});
    // Only once no cursor has the table: the record operations of the sessions that have it
    // take and give back their locks by this flag.
    FExclusive = true;
    const int32_t sessionID = CursorSessionID(Cursor);
    bool exists = false;
    int32_t itemIndex = -1;
    int32_t newTableID = 0;
    WithTableList(true, 10616, 10617, [&](TQVLTableListFile& List) {
        exists = LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, FTableItem,
                                                         itemIndex);
        if (!exists) newTableID = List.GetNewTableID();
    });
    try {
        if (exists) {
            CreateTableOverExisting(Cursor, FieldDefs, ConstraintDefs, IndexDefs);
            WithTableList(true, 12385, 12386, [&](TQVLTableListFile& List) {
                TQVLTableListItem item;
                if (!LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, item,
                                                             itemIndex))
                    throw EQVLException(50121, msg::DTTableDoesNotExist,
                                        {FTableName, DatabaseFileName()});
                FTableItem.CreationDate = Now();
                LDiskDatabaseData->UpdateTableItem(itemIndex, FTableItem, FComment);
                List.Save();
            });
        } else {
            SetNewTableState();
            SetTableName(Cursor->FTableName);
            FComment = Cursor->FComment;
            FTableItem = TQVLTableListItem{};
            FTableItem.TableNameCRC = FTableNameCRC;
            FTableItem.TableID = newTableID;
            FCache->SetTableID(newTableID);
            FreeInternalFiles();
            CreateInternalFiles();
            FTableLockFile =
                std::make_unique<TQVLTableLockFile>(LPageManager, FCache.get(), newTableID, 0);
            CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
            FIndexManager->CreateAllIndexes(sessionID);
            FTableMetaDataFile->CreateFile(0, sessionID, dbstTableMetaData,
                                           FTableState.TableMetaDataState);
            FTableItem.MetaDataFilePageNo = FTableMetaDataFile->GetStartPageNo();
            FTableMostUpdatedFile->CreateFile(0, sessionID, dbstTableMostUpdatedData,
                                              FTableState.TableState);
            FTableItem.MostUpdatedDataFilePageNo = FTableMostUpdatedFile->GetStartPageNo();
            FTableItem.LockFilePageNo =
                FTableLockFile->CreateFile(sessionID, FTableState.TableState);
            FTableItem.CreationDate = Now();
            FCreationDate = FTableItem.CreationDate;
            SaveTableMetaData(sessionID);
            SaveMostUpdatedData(sessionID);
            // The new table is left unloaded.
            InternalCloseTable(sessionID);
            FreeInternalFiles();
            ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
            FTableState.LastModificationDate = Now();
            WithTableList(true, 12387, 12388, [&](TQVLTableListFile& List) {
                List.CreateTable(FTableItem, FTableState, FTableName, FComment);
                List.Save();
                SaveTableState();
            });
        }
        FCache->ExportPagesToParent();
    } catch (...) {
        Quietly([&] { CancelChanges(sessionID); });
        if (!exists) InternalCloseTable(sessionID);
        FreeInternalFiles();
        if (TQVLTableListFile* list = LDiskDatabaseData->GetTableListFile()) list->MarkNotLoaded();
        throw;
    }
}

void TQVLDiskTableData::CreateTableOverExisting(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                                TQVLConstraintDefs* ConstraintDefs,
                                                TQVLIndexDefs* IndexDefs) {
    const int32_t sessionID = CursorSessionID(Cursor);
    // Other processes may have the old table open: it is rebuilt under X.
    if (!OpenTableLockFile() || !TryToLockTableX(sessionID))
        throw EQVLException(50243, msg::DTCannotLockTable, {"X", FTableName, sessionID});
    FExclusive = true;
    try {
        InternalOpenTable(sessionID);
    } catch (...) {
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw;
    }
    try {
        TQVLTableData::DeleteTable(Cursor->FSession, true, false);
        // The old indexes go with their pages: the new definitions get roots of their own.
        if (FIndexManager->GetIndexDefs().Count() > 0) FIndexManager->DropAllIndexes(sessionID);
        FRecordManager->Empty(sessionID);
        CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
        FIndexManager->CreateAllIndexes(sessionID);
        SaveTableMetaData(sessionID);
        SaveMostUpdatedData(sessionID);
        SetNewTableState();
        ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
        FTableState.LastModificationDate = Now();
        SaveTableState();
    } catch (...) {
        Quietly([&] { CancelChanges(sessionID); });
        InternalCloseTable(sessionID);
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw;
    }
    InternalCloseTable(sessionID);
    TryToUnlockTableX(sessionID);
}

// ---- Deleting, emptying and renaming ----------------------------------------------------------

void TQVLDiskTableData::DeleteTable(TQVLBaseSession* Session, bool Cascade, bool) {
    // A load that only parked cursors of kept statements hold goes first.
    ReleaseKeptLoadsOfTable();
    // The sessions sync before the write sync, as OpenTable does: another session's last
    // CloseTable unloads the table under the sessions sync, and a load made here meanwhile
    // would meet its unload half done (the table cache's id and parent pages).
    TQVLWriteLock sessions(*FSessionsSync);
    TWriteSync sync(*this);
    // The cursor deletes through an object of its own: one that another cursor opened counts.
    if (FIsTableOpened || OpenedElsewhere())
        throw EQVLException(10782, msg::DTTableInUse, {FTableName});
    // Only now: the sessions that have the table open lock and unlock by this flag.
    FExclusive = true;
    CheckNotHeldByTransaction(50300, "drop", Session);
    const int32_t sessionID = Session != nullptr ? Session->GetSessionID() : -1;
    bool exists = false;
    WithTableList(false, 50116, 12171, [&](TQVLTableListFile& List) {
        exists = LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, FTableItem);
        if (exists) {
            // Views that read the table refuse a delete without Cascade before anything changes.
            if (!Cascade) List.DeleteViewsByTable(FTableName, false);
        } else if (!List.ViewExists(FTableName)) {
            throw EQVLException(10780, msg::DTTableDoesNotExist, {FTableName, DatabaseFileName()});
        }
    });
    if (!exists) {
        WithTableList(true, 50116, 12171, [&](TQVLTableListFile& List) {
            try {
                List.DropView(FTableName, Cascade);
                List.Save();
            } catch (...) {
                List.MarkNotLoaded();
                throw;
            }
        });
        return;
    }

    if (!OpenTableLockFile() || !TryToLockTableX(sessionID))
        throw EQVLException(11891, msg::DTNotExclusive, {FTableName});
    // Another object of the process may have opened the table while the lock was taken (its
    // table lock is its own): the table is in use then.
    if (OpenedElsewhere()) {
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw EQVLException(10782, msg::DTTableInUse, {FTableName});
    }
    // The storage core's checks and foreign-key work open other tables, so they run before the
    // table list is locked (its lock does not nest); a refused delete changes no catalogue.
    try {
        InternalOpenTable(sessionID);
        try {
            TQVLTableData::DeleteTable(Session, Cascade, false);
            WithTableList(true, 50116, 12171, [&](TQVLTableListFile& List) {
                try {
                    List.DeleteViewsByTable(FTableName, Cascade);
                    List.DeleteTable(FTableNameCRC, FTableName);
                    List.Save();
                } catch (...) {
                    List.MarkNotLoaded();
                    throw;
                }
            });
        } catch (...) {
            InternalCloseTable(sessionID);
            throw;
        }
    } catch (...) {
        Quietly([&] { TryToUnlockTableX(sessionID); });
        throw;
    }
    TryToUnlockTableX(sessionID);
    // Other objects of the process may still lock through this table's lock file (an open
    // that read the entry before it went): its pages go back only once they let it go.
    const bool lockFileFree = WaitForLockFileUsersElsewhere();

    try {
        // The entry is gone: what remains is giving the pages back.
        Quietly([&] {
            if (FIndexManager->GetIndexDefs().Count() > 0) FIndexManager->DropAllIndexes(sessionID);
        });
        Quietly([&] { FRecordManager->Empty(sessionID); });
        FTableMetaDataFile->DeleteFile(sessionID, dbstTableMetaData,
                                       FTableState.TableMetaDataState);
        FTableMostUpdatedFile->DeleteFile(sessionID, dbstTableMostUpdatedData,
                                          FTableState.TableState);
        // A lock file still in use elsewhere after the wait keeps its pages: a page given to
        // another table would take that object's lock writes.
        if (lockFileFree) {
            TQVLTableLockFile lockFile(LPageManager, FCache.get(), GetTableID(), 0);
            lockFile.DeleteFile(FTableItem.LockFilePageNo, sessionID, FTableState.TableState);
        }
        ApplyChanges(FTableState.TableState, dbstNone, 0);
        FCache->ClearSharedCache();
        // The lock file is gone with the table.
        FTableLockFile.reset();
        FLockFileTableID = -1;
    } catch (...) {
        Quietly([&] { CancelChanges(sessionID); });
        InternalCloseTable(sessionID);
        throw;
    }
    InternalCloseTable(sessionID);
}

void TQVLDiskTableData::EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) {
    // A load that only parked cursors of kept statements hold goes first.
    ReleaseKeptLoadsOfTable();
    {
        // The refusals come before any lock is waited for.
        TWriteSync sync(*this);
        if (FIsTableOpened) throw EQVLException(10785, msg::DTTableInUse, {FTableName});
        if (Cursor == nullptr || Cursor->FSession == nullptr)
            throw EQVLException(11887, msg::NilPointerOccured);
        if (Cursor->FSession->GetInTransaction())
            throw EQVLException(10836, msg::DTInsideTransaction);
        CheckNotHeldByTransaction(50301, "empty", Cursor->FSession);
    }
    // The table is opened for the operation only: the cursor ends as it came.
    const bool wasOpen = Cursor->FIsOpen;
    struct TRestore {
        TQVLCursor* C;
        bool Open;
        ~TRestore() { C->FIsOpen = Open; }
    } restore{Cursor, wasOpen};
    // The open and the X of a shared cursor wait for their locks holding none of the table's
    // syncs, as every open does: another session's open holds IS between its two steps and
    // then takes the sessions sync, so a wait under that sync held both up for the whole lock
    // wait, and EMPTY was refused.
    OpenTable(Cursor);
    const int32_t sessionID = CursorSessionID(Cursor);
    bool lockedX = false;
    try {
        // A shared cursor holds IS only, beside which other processes may write the table:
        // the rows go under X.
        if (!Cursor->FExclusive) {
            if (!TryToLockTableX(sessionID))
                throw EQVLException(50242, msg::DTCannotLockTable, {"X", FTableName, sessionID});
            lockedX = true;
            // A statement that parked its cursor here after the release above holds no lock:
            // under X none parks or comes back now, so it goes before the count of cursors.
            ReleaseKeptCursors();
        }
        // The sessions sync before the write sync, as OpenTable and CloseTable take them.
        TQVLWriteLock sessions(*FSessionsSync);
        TWriteSync sync(*this);
        bool others = false;
        {
            TCursorListSync cursors(*this);
            for (const TQVLCursor* other : FCursorList)
                if (other != Cursor) others = true;
        }
        // Another cursor came in while the lock was waited for.
        if (others) throw EQVLException(10785, msg::DTTableInUse, {FTableName});
        CheckNotHeldByTransaction(50301, "empty", Cursor->FSession);
        if (!SkipFKCheck &&
            FConstraintManager->GetConstraintDefs().GetForeignKeysActionsDeleteExists())
            throw EQVLException(11493, msg::DTEmptyForeignKeys, {FTableName});
        try {
            TQVLTableData::EmptyAllIndexes(sessionID);
            FRecordManager->Empty(sessionID);
            IncTableState(ltoEmpty);
            SaveMostUpdatedData(sessionID);
            ApplyChanges(FTableState.TableState, dbstNone, 0);
            SaveTableState();
        } catch (...) {
            CancelStructureChange(sessionID);
            throw;
        }
    } catch (...) {
        if (lockedX) Quietly([&] { TryToUnlockTableX(sessionID); });
        Quietly([&] { CloseTable(Cursor); });
        throw;
    }
    if (lockedX) TryToUnlockTableX(sessionID);
    CloseTable(Cursor);
}

void TQVLDiskTableData::RenameTable(TQVLCursor* Cursor, const WideString& NewTableName) {
    // A load that only parked cursors of kept statements hold goes first.
    ReleaseKeptLoadsOfTable();
    if (Cursor == nullptr) throw EQVLException(11506, msg::NilPointerOccured);
    const int32_t sessionID = CursorSessionID(Cursor);
    // X is waited for holding no sync, as an open waits for its lock: another session's open
    // holds IS between its two steps and then takes the sessions sync, so a wait for X under
    // that sync held both up for the whole lock wait, and the rename was refused. What the lock
    // needs (the table's entry, its lock file in file-server mode) comes first, under the write
    // sync alone; the steps after the lock look at everything again.
    {
        TWriteSync sync(*this);
        if (FIsTableOpened) throw EQVLException(10789, msg::DTTableInUse, {FTableName});
        TakeCursorsName(Cursor);
        CheckNotHeldByTransaction(50303, "rename", Cursor->FSession);
        WithTableList(false, 10790, 10794, [&](TQVLTableListFile&) {
            if (!LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, FTableItem))
                throw EQVLException(10791, msg::DTTableDoesNotExist,
                                    {FTableName, DatabaseFileName()});
        });
        if (!OpenTableLockFile())
            throw EQVLException(50244, msg::DTCannotLockTable, {"X", FTableName, sessionID});
        // From here the lock file may be written for this rename: a drop of its table
        // elsewhere keeps its pages until the rename ends.
        ++FLockFileUsers;
    }
    struct TUser {
        std::atomic<int32_t>& Users;
        ~TUser() { --Users; }
    } user{FLockFileUsers};
    if (!TryToLockTableX(sessionID))
        throw EQVLException(50244, msg::DTCannotLockTable, {"X", FTableName, sessionID});
    bool lockedX = true;
    const auto unlockX = [&] {
        if (lockedX) Quietly([&] { TryToUnlockTableX(sessionID); });
        lockedX = false;
    };
    try {
        // The sessions sync before the write sync, as OpenTable does: another session's last
        // CloseTable unloads the table under the sessions sync, and a load made here meanwhile
        // would meet its unload half done (the table cache's id and parent pages).
        TQVLWriteLock sessions(*FSessionsSync);
        TWriteSync sync(*this);
        if (FIsTableOpened) throw EQVLException(10789, msg::DTTableInUse, {FTableName});
        // Another cursor's open may have given the object its own spelling of a name meanwhile.
        TakeCursorsName(Cursor);
        const WideString oldName = FTableName;
        const uint32_t newCRC = GetWideStringCRC(NewTableName, true);
        // Only now: the sessions that have the table open lock and unlock by this flag.
        FExclusive = true;
        CheckNotHeldByTransaction(50303, "rename", Cursor->FSession);
        try {
            WithTableList(false, 10790, 10794, [&](TQVLTableListFile& List) {
                TQVLTableListItem other;
                // Tables and views share one set of names.
                if (LDiskDatabaseData->GetTableItemIfExists(newCRC, NewTableName, other) ||
                    List.ViewExists(NewTableName))
                    throw EQVLException(11490, msg::DTRenameTableExists, {oldName, NewTableName});
                if (!LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, FTableItem))
                    throw EQVLException(10791, msg::DTTableDoesNotExist,
                                        {FTableName, DatabaseFileName()});
                InternalOpenTable(sessionID);
            });
            // Other processes that have the table open would go on under the old name: it is
            // renamed under X, taken through the lock file of the entry as it stands now (a
            // file of another table stays while X is held through it, and the rename is
            // refused).
            if (!OpenTableLockFile())
                throw EQVLException(50244, msg::DTCannotLockTable, {"X", FTableName, sessionID});
        } catch (...) {
            if (FIsTableOpened) InternalCloseTable(sessionID);
            throw;
        }
        try {
            TQVLTableData::RenameTable(Cursor, NewTableName);
            SetListedTableName(oldName);
            WithTableList(true, 12169, 12170, [&](TQVLTableListFile& List) {
                try {
                    List.RenameTable(oldName, NewTableName);
                    SaveTableMetaData(sessionID);
                    ApplyChanges(FTableState.TableState, dbstTableMetaData,
                                 FTableState.TableMetaDataState);
                    List.Save();
                    SaveTableState();
                } catch (...) {
                    List.MarkNotLoaded();
                    throw;
                }
            });
            SetListedTableName(NewTableName);
        } catch (...) {
            CancelStructureChange(sessionID);
            SetListedTableName(oldName);
            InternalCloseTable(sessionID);
            throw;
        }
        InternalCloseTable(sessionID);
    } catch (...) {
        unlockX();
        throw;
    }
    lockedX = false;
    TryToUnlockTableX(sessionID);
}

// ---- Opening and closing ----------------------------------------------------------------------

bool TQVLDiskTableData::LockFileOfEntry() const {
    return FTableLockFile->GetTableID() == FTableItem.TableID &&
           FTableLockFile->GetStartPageNo() == FTableItem.LockFilePageNo;
}

void TQVLDiskTableData::TakeCursorsName(const TQVLCursor* Cursor) {
    if (Cursor->FTableName == FTableName) return;
    // Another session's search of the list may read the name meanwhile.
    LDiskDatabaseData->LockThreadSync(true);
    SetTableName(Cursor->FTableName);
    LDiskDatabaseData->UnlockThreadSync();
}

bool TQVLDiskTableData::PrepareOpen(TQVLCursor* Cursor, bool CheckKeptLoad) {
    if (CheckKeptLoad && FIsTableOpened && FParkedHolds > 0) {
        // A load held for parked cursors meets its first cursor again: another process may
        // have changed the table meanwhile, when the file is shared.
        // Under the write sync no cursor comes in meanwhile.
        bool empty = false;
        {
            TCursorListSync cursors(*this);
            empty = FCursorList.empty();
        }
        if (empty && !KeptLoadCurrent(CursorSessionID(Cursor)))
            InternalCloseTable(CursorSessionID(Cursor));
    }
    if (!FIsTableOpened) {
        // The locking lock file object stays: the lock manager may hold locks through it.
        FTableMetaDataFile.reset();
        FTableMostUpdatedFile.reset();
        if (FTableLockFile != nullptr && !FLockManager->GetFileServer()) {
            FTableLockFile.reset();
            FLockFileTableID = -1;
        }
        // The object takes the cursor's name before it looks the table up: a rebuild renames
        // the old table aside through this object and drops it under that name, so an entry
        // read under the old name would be rows about to go.
        TakeCursorsName(Cursor);
        WithTableList(false, 10796, 10798, [&](TQVLTableListFile&) {
            if (!LDiskDatabaseData->GetTableItemIfExists(FTableNameCRC, FTableName, FTableItem,
                                                         FComment))
                throw EQVLException(10797, msg::DTTableDoesNotExist,
                                    {FTableName, DatabaseFileName()});
        });
        // The lock file kept from an earlier load serves only the table of the entry: the name
        // may stand for another table by now (a rebuild swaps two tables under it), and the
        // pages of a dropped table's lock file go to new tables. Locks taken or given back
        // through a file that is not the table's write their header and waiting levels into
        // whatever those pages hold now. Opens and sessions that may still lock through the
        // kept file are done with it first (the caller tries again).
        if (FTableLockFile != nullptr && !LockFileOfEntry()) {
            if (LockFileInUse()) return false;
            FTableLockFile.reset();
            FLockFileTableID = -1;
        }
        // Until the first cursor is in, the table is as exclusive as that cursor asks.
        FExclusive = false;
    } else if (CheckCannotOpenExclusive(Cursor)) {
        throw EQVLException(10810, msg::DTAlreadyExclusive, {FTableName});
    }
    // A second object of the table (a structure change's own) is not used beside an open one.
    if (!FIsTableOpened && Cursor->FExclusive && OpenedElsewhere())
        throw EQVLException(10810, msg::DTAlreadyExclusive, {FTableName});
    if (FLockManager->GetFileServer() && FTableLockFile == nullptr) OpenTableLockFile();
    return true;
}

void TQVLDiskTableData::OpenTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(10669, msg::DTInvalidSessionID, {-1});
    const int32_t sessionID = CursorSessionID(Cursor);
    if (sessionID < 0) throw EQVLException(10669, msg::DTInvalidSessionID, {sessionID});
    // An exclusive open (a structure change) meets no load that parked cursors hold.
    if (Cursor->FExclusive) ReleaseKeptLoadsOfTable();
    const bool exclusive = Cursor->FExclusive;
    // The name may come to stand for another table between the two steps below (a rebuild
    // swaps tables under it): a lock taken through the other table's lock file is given back
    // through it and the open starts again, a bounded number of times.
    for (int32_t attempt = 1;; ++attempt) {
        if (OpenAttempt(Cursor, sessionID, exclusive)) return;
        if (attempt >= StaleLockFileAttempts)
            throw EQVLLockRefused(exclusive ? 10799 : 10800, msg::DTCannotLockTable,
                                  {exclusive ? "X" : "IS", FTableName, sessionID});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool TQVLDiskTableData::OpenAttempt(TQVLCursor* Cursor, int32_t SessionID, bool Exclusive) {
    const int32_t sessionID = SessionID;
    const bool exclusive = Exclusive;
    // What the table lock needs (the table's entry, its lock file) comes first, under the write
    // sync alone; the lock is waited for without any sync held. A load that parked cursors hold
    // may be found stale there and unloaded: that step takes the sessions sync first, as every
    // unload does (another session's transaction end or statement works on the load under it).
    // A load that parked cursors come to hold after this look is checked by the second step.
    const bool keptLoad = FIsTableOpened && FParkedHolds > 0;
    {
        std::optional<TQVLWriteLock> sessions;
        if (keptLoad) sessions.emplace(*FSessionsSync);
        TWriteSync sync(*this);
        if (!PrepareOpen(Cursor, keptLoad)) return false;
        // From here the lock file may be written for this open: a drop of its table elsewhere
        // keeps its pages until the attempt ends.
        ++FLockFileUsers;
    }
    struct TUser {
        std::atomic<int32_t>& Users;
        ~TUser() { --Users; }
    } user{FLockFileUsers};
    if (exclusive) {
        if (!TryToLockTableX(sessionID))
            throw EQVLLockRefused(10799, msg::DTCannotLockTable, {"X", FTableName, sessionID});
    } else if (!TryToLockTableIS(sessionID)) {
        throw EQVLLockRefused(10800, msg::DTCannotLockTable, {"IS", FTableName, sessionID});
    }
    // The lock was taken through another table's file: it goes back through that file.
    bool retry = false;
    try {
        // The cursor copies the definitions (index roots, sequence values) while no other
        // session's record operation writes them: under the sessions sync, taken before the
        // write sync as a record operation does (a cascade into its own table opens a cursor
        // while it holds the sessions sync).
        TQVLWriteLock sessions(*FSessionsSync);
        TWriteSync sync(*this);
        // The table may have been opened or closed meanwhile: the steps run again.
        retry = !PrepareOpen(Cursor, !keptLoad);
        if (retry) throw TStaleLockFile{};
        TCursorListSync cursors(*this);
        if (!FIsTableOpened) {
            FExclusive = exclusive;
            InternalOpenTable(sessionID);
        } else if (FCursorList.empty()) {
            // A load held for parked cursors: the first cursor decides as on a fresh open.
            FExclusive = exclusive;
        }
        try {
            TQVLTableData::OpenTable(Cursor);
        } catch (...) {
            UnlistCursor(Cursor);
            if (FCursorList.empty() && FParkedHolds == 0) InternalCloseTable(sessionID);
            throw;
        }
        if (exclusive) FExclusive = true;
        // A parked cursor back on the load it held gives its hold back.
        if (auto* local = dynamic_cast<TQVLLocalCursor*>(Cursor);
            local != nullptr && local->FKeptLoadEpoch != 0 &&
            local->FKeptLoadEpoch == FKeptEpoch && FParkedHolds > 0) {
            SetParkedHolds(FParkedHolds - 1);
            local->FKeptLoadEpoch = 0;
        }
    } catch (...) {
        Quietly([&] {
            if (exclusive)
                TryToUnlockTableX(sessionID);
            else
                TryToUnlockTableIS(sessionID);
        });
        if (retry) return false;
        throw;
    }
    return true;
}

void TQVLDiskTableData::CloseTable(TQVLCursor* Cursor) {
    // A statement's read run held for the cursor ends with its use of the table.
    TQVLStatementReads::Release(Cursor);
    if (!FIsTableOpened || Cursor == nullptr) return;
    auto* local = dynamic_cast<TQVLLocalCursor*>(Cursor);
    const bool doNotUnlock = local != nullptr && local->FDoNotUnlockTable;
    const bool exclusive = Cursor->FExclusive;
    // A parking cursor holds the load for its next run.
    if (!LeaveCursorList(Cursor, [&] {
            if (Cursor->FParking && local != nullptr && !exclusive) {
                SetParkedHolds(FParkedHolds + 1);
                local->FKeptLoadEpoch = FKeptEpoch;
            }
        }))
        return;
    const int32_t sessionID = CursorSessionID(Cursor);
    if (sessionID < 0) throw EQVLException(10801, msg::DTInvalidSessionID, {sessionID});
    if (doNotUnlock) return;
    if (exclusive)
        TryToUnlockTableX(sessionID);
    else
        TryToUnlockTableIS(sessionID);
}

bool TQVLDiskTableData::KeepCursor(TQVLCursor* Cursor) {
    if (!FKeepsCursors || Cursor == nullptr || Cursor->FSession == nullptr || Cursor->FExclusive)
        return false;
    // A cursor that keeps its lock past its close is closed as such.
    auto* local = dynamic_cast<TQVLLocalCursor*>(Cursor);
    if (local == nullptr || local->FDoNotUnlockTable) return false;
    const int32_t sessionID = CursorSessionID(Cursor);
    if (sessionID < 0) return false;
    TQVLStatementReads::Release(Cursor);
    // Counted before a release can find it idle.
    ++KeptCursors;
    Quietly([&] { TryToUnlockTableIS(sessionID); });
    Cursor->FKeptState.store(CursorKeptIdle, std::memory_order_release);
    return true;
}

bool TQVLDiskTableData::RejoinKeptCursor(TQVLCursor* Cursor) {
    if (!TryToLockTableISNoWait(CursorSessionID(Cursor))) return false;
    --KeptCursors;
    return true;
}

void TQVLDiskTableData::CloseKeptCursor(TQVLCursor* Cursor) {
    --KeptCursors;
    if (Cursor == nullptr) return;
    // As CloseTable, without the lock and the statement read the kept cursor gave up.
    LeaveCursorList(Cursor, [] {});
}

template <class Left>
bool TQVLDiskTableData::LeaveCursorList(TQVLCursor* Cursor, Left&& AfterLeaving) {
    // The index caches are cleared (and the last close frees the managers) while no other
    // session works on the table.
    TQVLWriteLock sessions(*FSessionsSync);
    TCursorListSync cursors(*this);
    if (std::find(FCursorList.begin(), FCursorList.end(), Cursor) == FCursorList.end())
        return false;
    try {
        TQVLTableData::CloseTable(Cursor);
    } catch (...) {
        if (FCursorList.empty() && FParkedHolds == 0) InternalCloseTable(CursorSessionID(Cursor));
        throw;
    }
    AfterLeaving();
    if (FCursorList.empty()) {
        if (FParkedHolds == 0)
            InternalCloseTable(CursorSessionID(Cursor));
        else
            FExclusive = false;
    }
    return true;
}

void TQVLDiskTableData::KeptCursorsReleased(int32_t Count) noexcept {
    KeptCursors -= Count;
}

// ---- Structural changes -----------------------------------------------------------------------

void TQVLDiskTableData::DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                                         bool FKPartialDelete) {
    TWriteSync sync(*this);
    SaveStructureChange(CursorSessionID(Cursor), false, [&] {
        TQVLTableData::DeleteConstraint(Cursor, Name, Cascade, FKPartialDelete);
    });
}

void TQVLDiskTableData::AddForeignKey(TQVLCursor* Cursor,
                                      TQVLConstraintDefForeignKey* ConstraintDef) {
    TWriteSync sync(*this);
    SaveStructureChange(CursorSessionID(Cursor), false,
                        [&] { TQVLTableData::AddForeignKey(Cursor, ConstraintDef); });
}

void TQVLDiskTableData::RenameReferenceTableName(TQVLCursor* Cursor, const WideString& OldName,
                                                 const WideString& NewName) {
    SaveStructureChange(CursorSessionID(Cursor), false,
                        [&] { TQVLTableData::RenameReferenceTableName(Cursor, OldName, NewName); });
}

void TQVLDiskTableData::RenameField(TQVLCursor* Cursor, const WideString& FieldName,
                                    const WideString& NewFieldName) {
    TWriteSync sync(*this);
    if (!FIsTableOpened || !FExclusive)
        throw EQVLException(10804, msg::DTNotExclusive, {FTableName});
    if (Cursor != nullptr && Cursor->FSession != nullptr && Cursor->FSession->GetInTransaction())
        throw EQVLException(10837, msg::DTInsideTransaction);
    CheckNotHeldByTransaction(50302, "alter", Cursor != nullptr ? Cursor->FSession : nullptr);
    SaveStructureChange(CursorSessionID(Cursor), false,
                        [&] { TQVLTableData::RenameField(Cursor, FieldName, NewFieldName); });
}

void TQVLDiskTableData::AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) {
    TWriteSync sync(*this);
    if (Cursor == nullptr || !Cursor->FExclusive)
        throw EQVLException(10609, msg::DTNotExclusive, {FTableName});
    if (FTransactionSessionID != -1) throw EQVLException(10834, msg::DTInsideTransaction);
    CheckNotHeldByTransaction(50302, "alter", Cursor->FSession);
    TCursorListSync cursors(*this);
    SaveStructureChange(CursorSessionID(Cursor), true,
                        [&] { TQVLTableData::AddIndex(IndexDef, Cursor); });
}

void TQVLDiskTableData::DeleteIndex(int32_t IndexID, TQVLCursor* Cursor) {
    TWriteSync sync(*this);
    if (Cursor == nullptr || !Cursor->FExclusive)
        throw EQVLException(10610, msg::DTNotExclusive, {FTableName});
    if (FTransactionSessionID != -1) throw EQVLException(10835, msg::DTInsideTransaction);
    CheckNotHeldByTransaction(50302, "alter", Cursor->FSession);
    TCursorListSync cursors(*this);
    SaveStructureChange(CursorSessionID(Cursor), true,
                        [&] { TQVLTableData::DeleteIndex(IndexID, Cursor); });
}

void TQVLDiskTableData::DeleteAllIndexes(TQVLCursor* Cursor) {
    TWriteSync sync(*this);
    if (Cursor == nullptr || !Cursor->FExclusive)
        throw EQVLException(10611, msg::DTNotExclusive, {FTableName});
    CheckNotHeldByTransaction(50302, "alter", Cursor->FSession);
    TCursorListSync cursors(*this);
    SaveStructureChange(CursorSessionID(Cursor), true,
                        [&] { TQVLTableData::DeleteAllIndexes(Cursor); });
}

TQVLConstraintDefForeignKeyAction* TQVLDiskTableData::AddForeignKeyAction(
    TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef, int32_t ReferencedTableObjectID,
    const WideString& ReferencedTableName) {
    if (!FIsTableOpened || !FExclusive)
        throw EQVLException(11874, msg::DTNotExclusive, {FTableName});
    TQVLConstraintDefForeignKeyAction* action = nullptr;
    SaveStructureChange(CursorSessionID(Cursor), false, [&] {
        action = TQVLTableData::AddForeignKeyAction(Cursor, ConstraintDef, ReferencedTableObjectID,
                                                    ReferencedTableName);
    });
    return action;
}

void TQVLDiskTableData::LoadTableFromStream(TQVLCursor*, TQVLStream&) {
    throw EQVLException(11668, msg::OperationNotSupported);
}

void TQVLDiskTableData::SaveTableToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t, int32_t,
                                          bool) {
    throw EQVLException(11669, msg::OperationNotSupported);
}

void TQVLDiskTableData::EmptyAllRecords(int32_t SessionID) {
    if (FRecordManager != nullptr) FRecordManager->Empty(SessionID);
}

// ---- Record ids, record numbers and bitmap numbers --------------------------------------------

int32_t TQVLDiskTableData::BitmapShiftFor(int32_t RecordsPerPage) noexcept {
    const uint32_t rows = static_cast<uint32_t>(RecordsPerPage) & 0xFFFFu;
    int32_t bits = 0;
    for (uint32_t v = rows; v != 0; v >>= 1)
        ++bits;
    return bits == 0 ? 1 : bits;
}

int64_t TQVLDiskTableData::BitmapRecNo(const TQVLRecordID& RecordID, int32_t Shift) noexcept {
    const int64_t mask = (int64_t{1} << Shift) - 1;
    // In 64 bits: every page number of the file keeps its own range of numbers.
    const uint64_t page = static_cast<uint64_t>(static_cast<int64_t>(RecordID.PageNo)) << Shift;
    return static_cast<int64_t>(page) | (int64_t{RecordID.PageItemNo} & mask);
}

TQVLRecordID TQVLDiskTableData::RecordIDOfBitmapRecNo(int64_t RecordNo, int32_t Shift) noexcept {
    const uint64_t mask = (uint64_t{1} << Shift) - 1;
    const uint64_t value = static_cast<uint64_t>(RecordNo);
    return {static_cast<int32_t>(static_cast<uint32_t>(value >> Shift)),
            static_cast<uint16_t>(value & mask)};
}

int64_t TQVLDiskTableData::GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) {
    const TQVLDiskRecordManager* records = GetDiskRecordManager();
    const int32_t shift = records == nullptr || records->GetLargeRows()
                              ? 1
                              : BitmapShiftFor(records->GetRecordsPerPage());
    return BitmapRecNo(RecordID, shift);
}

TQVLRecordID TQVLDiskTableData::GetRecordIDByBitmapRecNo(int64_t RecordNo) {
    const TQVLDiskRecordManager* records = GetDiskRecordManager();
    const int32_t shift = records == nullptr || records->GetLargeRows()
                              ? 1
                              : BitmapShiftFor(records->GetRecordsPerPage());
    return RecordIDOfBitmapRecNo(RecordNo, shift);
}

int32_t TQVLDiskTableData::CompareRecordID(const TQVLRecordID& RecordID1,
                                           const TQVLRecordID& RecordID2) {
    if (RecordID1.PageNo != RecordID2.PageNo) return RecordID1.PageNo > RecordID2.PageNo ? 1 : -1;
    if (RecordID1.PageItemNo == RecordID2.PageItemNo) return 0;
    return RecordID1.PageItemNo > RecordID2.PageItemNo ? 1 : -1;
}

void TQVLDiskTableData::InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    if (records == nullptr || Cursor == nullptr) throw EQVLException(10566, msg::NilPointerOccured);
    const TQVLRecordID id = records->GetRecordIDByRecNo(RecNo, CursorSessionID(Cursor));
    if (id.PageNo == -1) throw EQVLException(10580, msg::DTCannotSetRecNo, {RecNo, FTableName});
    Cursor->CurrentRecordID = id;
}

int64_t TQVLDiskTableData::InternalGetRecNo(TQVLCursor* Cursor) {
    TQVLDiskRecordManager* records = GetDiskRecordManager();
    if (records == nullptr || Cursor == nullptr) throw EQVLException(10567, msg::NilPointerOccured);
    return records->GetRecNoByRecordID(Cursor->CurrentRecordID, CursorSessionID(Cursor));
}

// ---- BLOB values ------------------------------------------------------------------------------

std::unique_ptr<TQVLStream> TQVLDiskTableData::InternalCreateBlobStream(TQVLCursor* Cursor,
                                                                        bool ToInsert,
                                                                        int32_t FieldNo,
                                                                        TQVLBLOBOpenMode OpenMode) {
    if (Cursor == nullptr || FFieldManager == nullptr)
        throw EQVLException(50120, msg::NilPointerOccured);
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    if (FieldNo < 0 || FieldNo >= defs.Count()) throw EQVLException(50120, msg::NilPointerOccured);
    const TQVLFieldDef& def = *defs.GetDef(FieldNo);
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (OpenMode == bomWrite || record == nullptr || IsNullBitSet(record, FieldNo) ||
        IsBLOBModified(record, def))
        return TQVLTableData::InternalCreateBlobStream(Cursor, ToInsert, FieldNo, OpenMode);
    if (def.FBLOBBlockSize == 0) throw EQVLException(10628, msg::StreamBlockSizeZero);
    TQVLBaseSession* session = Cursor->FSession;
    const int32_t sessionID = CursorSessionID(Cursor);
    const TQVLRecordID itemID{LoadLE<int32_t>(record + def.FMemoryOffset),
                              LoadLE<uint16_t>(record + def.FMemoryOffset + 4)};
    TQVLAdvancedTableData::LockTable(false, session, 10629, false);
    uint8_t* buffer = nullptr;
    std::unique_ptr<TQVLStream> result;
    try {
        TQVLDataItemHeader header{};
        int64_t size = 0;
        {
            // Beside other sessions' reads (the record manager guards its own state); a change
            // of the table's structure holds the sync for writing.
            LockThreadSync(false);
            try {
                GetDiskRecordManager()->ReadDataItem(sessionID, itemID, size, buffer, header,
                                                     false);
            } catch (...) {
                UnlockThreadSync();
                throw;
            }
            UnlockThreadSync();
        }
        if (buffer == nullptr && size != 0) throw EQVLException(10631, msg::NilPointerOccured);
        TQVLBLOBDescriptor descriptor{};
        descriptor.BlockSize = def.FBLOBBlockSize;
        descriptor.NumBlocks = header.NumBlocks;
        descriptor.UncompressedSize = header.UncompressedSize;
        descriptor.StartPosition = 0;
        descriptor.CompressionAlgorithm = def.FBLOBCompressionAlgorithm;
        descriptor.CompressionMode = def.FBLOBCompressionMode;
        auto data = std::make_unique<TQVLTemporaryStream>();
        int64_t done = 0;
        while (done < size) {
            const int32_t part = static_cast<int32_t>(
                std::min<int64_t>(size - done, std::numeric_limits<int32_t>::max()));
            data->WriteBuffer(buffer + done, part);
            done += part;
        }
        data->SetPosition(0);
        auto field = std::make_unique<TQVLBLOBFieldStream>(Cursor, FieldNo, OpenMode,
                                                           std::move(data), false, descriptor);
        result = std::make_unique<TQVLLocalBLOBStream>(std::move(field), Cursor, OpenMode, FieldNo);
    } catch (...) {
        if (buffer != nullptr) Quietly([&] { SharedMemoryManager().FreeAndNilMem(buffer); });
        Quietly([&] { TQVLAdvancedTableData::UnlockTable(false, session, false); });
        throw;
    }
    if (buffer != nullptr) SharedMemoryManager().FreeAndNilMem(buffer);
    TQVLAdvancedTableData::UnlockTable(false, session, false);
    return result;
}

void TQVLDiskTableData::ClearBLOBFieldInRecordBuffer(uint8_t* RecordBuffer, int32_t FieldNo) {
    if (!FBLOBFieldsPresent || RecordBuffer == nullptr || FFieldManager == nullptr) return;
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    if (FieldNo < 0 || FieldNo >= defs.Count()) return;
    const TQVLFieldDef& def = *defs.GetDef(FieldNo);
    if (!IsBLOBBaseType(def.FBaseFieldType) || IsNullBitSet(RecordBuffer, FieldNo)) return;
    // A stored item's id is only forgotten; a value made in the buffer is freed.
    if (IsBLOBModified(RecordBuffer, def)) {
        const TQVLBLOBHandle handle = GetBLOBValueHandle(RecordBuffer, def);
        if (handle == 0) throw EQVLException(10118, msg::NilPointerOccured);
        FreeBLOBValue(handle);
        SetBLOBValueHandle(RecordBuffer, def, 0);
        SetBLOBModified(false, RecordBuffer, def);
    }
    SetNullBit(RecordBuffer, FieldNo, true);
}

} // namespace qvl
