/*
 * Keeps the shared state of one database: the table data objects it owns, its connected sessions
 * and its object ids. Table data is found or created, pinned while in use, and can be freed once
 * no pin is left; a dropped object that is still pinned waits in FDroppedTableData for its last
 * pin. FCreationLock guards pins and dropped objects, FThreadSync guards the table and session
 * lists, and code that needs both takes FCreationLock first. Stored-function calls are forwarded
 * to a manager. A process-wide list lets FindDatabaseData find a database by name.
 */
#include "storage/table/database_data.h"

#include <algorithm>
#include <limits>

#include "codec/crypto_buffer.h"
#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/wide_string_list.h"
#include "platform/exception.h"
#include "platform/ticks.h"
#include "storage/page/page_manager.h"
#include "storage/schema/view_def.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// Takes the sync for writing where giving up is not possible (destructors): a wait that times
// out is simply begun again.
void LockForWriteNoFail(TQVLReadWriteThreadSync& Sync) noexcept {
    // Returns only with the write lock held. Callers release it by hand with Unlock, as no guard
    // object is involved.
    for (;;) {
        try {
            Sync.WaitAndLockForWrite();
            return;
        } catch (...) {
        }
    }
}

// The name as the lookups compare it: case-insensitive, the same folding as the name hash.
bool SameName(const WideString& A, const WideString& UpperB) {
    // UpperB must already be in upper case. Lengths are compared first, so A is converted only
    // when a match is still possible: "Orders" against "ORDERS" matches, "Order" is refused
    // without conversion.
    return A.size() == UpperB.size() && WideUpper(A) == UpperB;
}

} // namespace

// ---- Construction ----------------------------------------------------------------------------

TQVLDatabaseData::TQVLDatabaseData()
    : FThreadSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(false, this,
                                                                              "TQVLDatabaseData")) {
}

// The tables are freed in the destructor body, while the list, the pins and the locks still exist,
// because a table data's destructor looks itself up in this object.
TQVLDatabaseData::~TQVLDatabaseData() {
    FreeAllTableData();
    try {
        DatabaseDataList().Remove(this);
    } catch (...) {
        // The list only fails for an index it chose itself; nothing is left to do.
    }
}

// ---- Virtual operations ----------------------------------------------------------------------

void TQVLDatabaseData::GetTableDataNames(TQVLBaseSession*, TQVLWideStringList& List) {
    // Takes no lock itself; GetTablesList calls it with the sync held for reading.
    for (const auto& tableData : FTableDataList)
        if (tableData != nullptr) List.Add(tableData->GetTableName());
}

void TQVLDatabaseData::ConnectSession(TQVLBaseSession* Session) {
    AddSession(Session);
}

void TQVLDatabaseData::DisconnectSession(TQVLBaseSession* Session) {
    RemoveSession(Session);
}

// The base class has nothing to free here. FreeDatabaseDataIfUnused calls this before it decides
// whether the database itself can go.
void TQVLDatabaseData::FreeIfNoSessionsConnected() {}

void TQVLDatabaseData::GetTablesList(TQVLBaseSession* Session, TQVLWideStringList& List) {
    TQVLReadLock lock(*FThreadSync);
    GetTableDataNames(Session, List);
}

TQVLTableInfoArray TQVLDatabaseData::GetTablesInfo(bool SortByTableName) {
    TQVLTableInfoArray result;
    {
        // The entries are copied under the read lock, and the sort runs on the copies after the
        // lock is released, so writers do not wait for it.
        TQVLReadLock lock(*FThreadSync);
        result.reserve(FTableDataList.size());
        for (const auto& tableData : FTableDataList) {
            if (tableData == nullptr) continue;
            TQVLTableInfo info;
            info.TableName = tableData->GetTableName();
            info.Comment = tableData->GetComment();
            info.TableState = tableData->GetTableState();
            info.CreationDate = tableData->GetCreationDate();
            result.push_back(std::move(info));
        }
    }
    // The sort takes inclusive bounds, and an empty array would give a last index of -1, so it is
    // skipped.
    if (SortByTableName && !result.empty())
        SortTableInfoArray(result, 0, static_cast<int32_t>(result.size()) - 1);
    return result;
}

TQVLTableState TQVLDatabaseData::GetTableState(const WideString& TableName) {
    // An empty or unknown name gives a default state instead of an error.
    if (TableName.empty()) return {};
    TQVLReadLock lock(*FThreadSync);
    const int32_t i = IndexOfTableName(TableName);
    return i < 0 ? TQVLTableState{} : FTableDataList[i]->GetTableState();
}

bool TQVLDatabaseData::TableExists(TQVLBaseSession*, const WideString& TableName) {
    if (TableName.empty()) return false;
    TQVLReadLock lock(*FThreadSync);
    return IndexOfTableName(TableName) >= 0;
}

void TQVLDatabaseData::CreateDatabase(TQVLBaseSession*) {}

// The sync is released on return and the result carries no pin, so another thread could free the
// object afterwards. Callers that keep the pointer go through the pinning variants, which hold the
// creation lock around this call.
TQVLTableData* TQVLDatabaseData::FindTableData(TQVLCursor* Cursor) {
    if (Cursor == nullptr || Cursor->FTableName.empty()) return nullptr;
    TQVLReadLock lock(*FThreadSync);
    const int32_t i = IndexOfTableName(Cursor->FTableName);
    return i < 0 ? nullptr : FTableDataList[i].get();
}

// Saves the name search when no entry was added or removed since the caller's last lookup. Known
// and Version must come from an earlier call for the same table name, because a matching version
// returns Known without comparing names.
TQVLTableData* TQVLDatabaseData::FindTableDataSince(TQVLCursor* Cursor, TQVLTableData* Known,
                                                    uint64_t& Version) {
    if (Cursor == nullptr || Cursor->FTableName.empty()) return nullptr;
    TQVLReadLock lock(*FThreadSync);
    const uint64_t now = FTableListVersion.load(std::memory_order_acquire);
    // Known is not dereferenced, so it may point to an object that is gone: the removal has
    // changed the version. A null Known leads to a search even if the version matches.
    if (Known != nullptr && Version == now) return Known;
    Version = now;
    const int32_t i = IndexOfTableName(Cursor->FTableName);
    return i < 0 ? nullptr : FTableDataList[i].get();
}

// The counter is shared by the databases of the process and each number is given out once,
// starting at 1. A version remembered from one database therefore cannot match a change recorded
// in another.
uint64_t TQVLDatabaseData::NewTableListVersion() noexcept {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Called after an entry has been put into or taken out of the table list, while the sync is still
// held for writing, so a reader under the sync sees the list and its version in agreement.
void TQVLDatabaseData::NoteTableListChange() noexcept {
    FTableListVersion.store(NewTableListVersion(), std::memory_order_release);
}

// ---- Pins ------------------------------------------------------------------------------------

TQVLTableDataPins::TSlot* TQVLTableDataPins::FindSlot(const TQVLTableData* TableData) noexcept {
    // A free slot has a null table, so searching for null finds a free slot. That is why the
    // public pin methods turn null away before they come here.
    for (TSlot& slot : FSlots)
        if (slot.Table == TableData) return &slot;
    return nullptr;
}

// Counts a pin in the fixed slots where possible and in the map FMore once the slots are taken. A
// table is counted in one of the two places, never in both.
void TQVLTableDataPins::Add(const TQVLTableData* TableData) {
    if (TableData == nullptr) return;
    if (TSlot* slot = FindSlot(TableData)) {
        ++slot->Pins;
        return;
    }
    // The map is searched before a free slot is taken. If a table has 2 pins in the map and a slot
    // has become free meanwhile, its count must go to 3 in the map; a new slot would start at 1
    // and hide the other two.
    if (!FMore.empty()) {
        auto it = FMore.find(TableData);
        if (it != FMore.end()) {
            ++it->second;
            return;
        }
    }
    if (TSlot* free = FindSlot(nullptr)) {
        *free = {TableData, 1};
        return;
    }
    ++FMore[TableData];
}

// Adds a pin only to a table that has one already, so it never creates an entry and allocates
// nothing. The pointer serves as a key and is not dereferenced.
bool TQVLTableDataPins::AddIfPinned(const TQVLTableData* TableData) noexcept {
    if (TableData == nullptr) return false;
    if (TSlot* slot = FindSlot(TableData)) {
        ++slot->Pins;
        return true;
    }
    auto it = FMore.find(TableData);
    if (it == FMore.end()) return false;
    ++it->second;
    return true;
}

// Gives the number of pins left, or -1 when the table had none. With two pins, successive calls
// give 1, 0 and -1, which lets GiveBackPin tell the last pin from a missing one.
int32_t TQVLTableDataPins::Release(const TQVLTableData* TableData) noexcept {
    if (TableData == nullptr) return -1;
    if (TSlot* slot = FindSlot(TableData)) {
        const int32_t left = --slot->Pins;
        // An entry is removed at zero, which frees the slot for another table and keeps a present
        // entry equal to a pinned table.
        if (left <= 0) *slot = {};
        return std::max(left, 0);
    }
    auto it = FMore.find(TableData);
    if (it == FMore.end()) return -1;
    const int32_t left = --it->second;
    if (left <= 0) FMore.erase(it);
    return std::max(left, 0);
}

int32_t TQVLTableDataPins::Count(const TQVLTableData* TableData) const noexcept {
    if (TableData == nullptr) return 0;
    for (const TSlot& slot : FSlots)
        if (slot.Table == TableData) return slot.Pins;
    auto it = FMore.find(TableData);
    return it == FMore.end() ? 0 : it->second;
}

// Drops the whole count at once, however many pins there are, for an object that is going away.
void TQVLTableDataPins::Erase(const TQVLTableData* TableData) noexcept {
    if (TableData == nullptr) return;
    if (TSlot* slot = FindSlot(TableData)) *slot = {};
    FMore.erase(TableData);
}

void TQVLTableDataPins::Clear() noexcept {
    for (TSlot& slot : FSlots) slot = {};
    FMore.clear();
}

TQVLTableData* TQVLDatabaseData::FindOrCreateTableData(TQVLCursor* Cursor) {
    return FindOrCreateTableData(Cursor, nullptr);
}

TQVLTableData* TQVLDatabaseData::FindOrCreateTableData(TQVLCursor* Cursor, bool* Created) {
    if (Cursor == nullptr) throw EQVLException(12560, msg::DatabaseNilPointer);
    // Held from the search to the pin. Without it two sessions could both miss the table and
    // create it twice, or the object could be freed by FreeTableDataIfUnused before it is pinned.
    TCriticalSectionLock creation(FCreationLock);
    TQVLTableData* tableData = FindTableData(Cursor);
    // Set before the creation is tried, so it is also true when CreateTableData then fails.
    if (Created != nullptr) *Created = tableData == nullptr;
    if (tableData == nullptr) {
        tableData = CreateTableData(Cursor);
        if (tableData == nullptr) throw EQVLException(12561, msg::DatabaseNilPointer);
    }
    // The caller owes one unpin for each successful call, whether the object was found or created.
    FTableDataPins.Add(tableData);
    return tableData;
}

// Search and renaming happen under one write lock, so no other table can take the name in between.
// The result is false when a different object already has it.
bool TQVLDatabaseData::RenameListedTableData(TQVLTableData* TableData, const WideString& NewName) {
    TCriticalSectionLock creation(FCreationLock);
    TQVLWriteLock lock(*FThreadSync);
    const int32_t i = IndexOfTableName(NewName);
    // Finding the object itself is allowed: names match without regard to case, so changing
    // "orders" to "Orders" finds the very table being renamed.
    if (i >= 0 && FTableDataList[i].get() != TableData) return false;
    TableData->SetTableName(NewName);
    return true;
}

// Runs a lookup or creation and pins its result under the creation lock, which leaves no moment in
// which the object is known to the caller but unpinned. A null result is passed through without a
// pin.
template <typename TFind> TQVLTableData* TQVLDatabaseData::Pinned(TFind Find) {
    TCriticalSectionLock creation(FCreationLock);
    TQVLTableData* tableData = Find();
    if (tableData != nullptr) FTableDataPins.Add(tableData);
    return tableData;
}

TQVLTableData* TQVLDatabaseData::FindPinnedTableData(TQVLCursor* Cursor) {
    return Pinned([&] { return FindTableData(Cursor); });
}

TQVLTableData* TQVLDatabaseData::FindPinnedTableDataSince(TQVLCursor* Cursor,
                                                           TQVLTableData* Known,
                                                           uint64_t& Version) {
    return Pinned([&] { return FindTableDataSince(Cursor, Known, Version); });
}

TQVLTableData* TQVLDatabaseData::CreatePinnedTableData(TQVLCursor* Cursor) {
    return Pinned([&] { return CreateTableData(Cursor); });
}

void TQVLDatabaseData::FlushFileBuffers() {}

double TQVLDatabaseData::GetFormatVersion(TQVLBaseSession*) {
    return 0;
}

int32_t TQVLDatabaseData::GetTotalPageCount(TQVLBaseSession*) {
    return 0;
}

int32_t TQVLDatabaseData::GetFreePageCount(TQVLBaseSession*) {
    return 0;
}

bool TQVLDatabaseData::IsDatabaseEncrypted(TQVLBaseSession*) {
    return false;
}

bool TQVLDatabaseData::IsDatabaseEncryptedByPassword(TQVLBaseSession*) {
    return true;
}

bool TQVLDatabaseData::IsCryptoParamsValid(TQVLBaseSession*) {
    return true;
}

void TQVLDatabaseData::MakeExeDatabase(TQVLBaseSession*, const AnsiString&, const AnsiString&) {}

void TQVLDatabaseData::RemoveDatabaseFromExe(TQVLBaseSession*) {}

bool TQVLDatabaseData::IsQuorvanelDatabaseFile(TQVLBaseSession*) {
    return false;
}

WideString TQVLDatabaseData::GetTableComment(const WideString&) {
    return {};
}

void TQVLDatabaseData::SetTableComment(const WideString&, const WideString&) {}

// Without an override, creating or dropping a view raises an error, while FindView answers null,
// so a lookup simply finds no view.
void TQVLDatabaseData::CreateView(TQVLBaseSession*, const WideString&, TQVLViewDef*) {
    throw EQVLException(12562, msg::DatabaseOperationNotSupported);
}

void TQVLDatabaseData::DropView(TQVLBaseSession*, const WideString&, bool) {
    throw EQVLException(12563, msg::DatabaseOperationNotSupported);
}

std::unique_ptr<TQVLViewDef> TQVLDatabaseData::FindView(TQVLBaseSession*, const WideString&) {
    return nullptr;
}

// Lets go of a table data without destroying it. With LockDatabase it takes both locks itself;
// without it the caller must hold them already.
void TQVLDatabaseData::RemoveTableData(TQVLTableData* TableData, bool LockDatabase) noexcept {
    if (TableData == nullptr) return;
    auto takeOut = [&] {
        auto it = std::find_if(FTableDataList.begin(), FTableDataList.end(),
                               [&](const auto& item) { return item.get() == TableData; });
        if (it == FTableDataList.end()) return;
        // The table data is being freed by whoever called; the list only lets go of it.
        (void)it->release();
        // The entry must have released its pointer before this, since erasing an entry that still
        // owns the object would destroy it a second time.
        FTableDataList.erase(it);
        NoteTableListChange();
    };
    if (!LockDatabase) {
        // The caller holds the sync for writing (FreeAllTableData) and the creation lock.
        takeOut();
        return;
    }
    TCriticalSectionLock creation(FCreationLock);
    // Pins are kept by address. If they stayed, a later table data created at the same address
    // would start with pins that nobody gives back.
    FTableDataPins.Erase(TableData);
    LockForWriteNoFail(*FThreadSync);
    takeOut();
    FThreadSync->Unlock();
}

// ---- Object ids, caches, locks ---------------------------------------------------------------

int32_t TQVLDatabaseData::GetNewObjectId() {
    int64_t value;
    {
        std::lock_guard<std::mutex> lock(FObjectIdLock);
        value = FObjectIdSequence.GetNextVal();
    }
    // The sequence counts in 64 bits but object ids have 32: 2147483647 is still returned,
    // 2147483648 raises ERangeError. Negative values are refused as well.
    if (value < 0 || value > std::numeric_limits<int32_t>::max()) throw ERangeError();
    return static_cast<int32_t>(value);
}

// Moves the last value upwards only. With a last value of 100, a call with 50 changes nothing and
// a call with 120 sets 120.
void TQVLDatabaseData::RaiseObjectIdLastValue(int64_t Value) {
    std::lock_guard<std::mutex> lock(FObjectIdLock);
    if (Value > FObjectIdSequence.FLastValue) FObjectIdSequence.FLastValue = Value;
}

int64_t TQVLDatabaseData::GetObjectIdLastValue() {
    std::lock_guard<std::mutex> lock(FObjectIdLock);
    return FObjectIdSequence.FLastValue;
}

void TQVLDatabaseData::ClearCache() {
    // A database without a page manager has no page cache to clear, so the call does nothing.
    if (FPageManager != nullptr) FPageManager->ClearCache();
}

void TQVLDatabaseData::RemoveAllLocks(int32_t SessionID) {
    // Reading access is enough because the list itself does not change; it merely keeps entries
    // from being removed during the loop.
    TQVLReadLock lock(*FThreadSync);
    for (const auto& tableData : FTableDataList)
        if (tableData != nullptr) tableData->RemoveAllSessionLocks(SessionID);
}

// The caller must match each call with UnlockThreadSync, also when an exception is raised in
// between, as no guard does it here.
void TQVLDatabaseData::LockThreadSync(bool Exclusive) {
    FThreadSync->Lock(Exclusive);
}

void TQVLDatabaseData::UnlockThreadSync() {
    FThreadSync->Unlock();
}

// ---- The lists -------------------------------------------------------------------------------

void TQVLDatabaseData::AddTableData(TQVLTableData* TableData) {
    if (TableData == nullptr) throw EQVLException(12571, msg::DatabaseNilPointer);
    // Ownership passes at once, so the object is freed if the lock or the insertion fails. It is
    // declared before the lock and thus destroyed after the lock's release, when the object's
    // destructor can look itself up in the list.
    std::unique_ptr<TQVLTableData> owned(TableData);
    TQVLWriteLock lock(*FThreadSync);
    FTableDataList.push_back(std::move(owned));
    NoteTableListChange();
}

// The session list holds plain pointers and does not own them; a session has to be removed before
// it is destroyed.
void TQVLDatabaseData::AddSession(TQVLBaseSession* Session) {
    if (Session == nullptr) throw EQVLException(12564, msg::DatabaseNilPointer);
    TQVLWriteLock lock(*FThreadSync);
    FSessionList.push_back(Session);
}

void TQVLDatabaseData::RemoveSession(TQVLBaseSession* Session) {
    TQVLWriteLock lock(*FThreadSync);
    auto it = std::find(FSessionList.begin(), FSessionList.end(), Session);
    // A session that is not listed is ignored, so a repeated disconnect does no harm to the list.
    if (it != FSessionList.end()) FSessionList.erase(it);
}

void TQVLDatabaseData::FreeAllTableData() noexcept {
    TCriticalSectionLock creation(FCreationLock);
    // The objects go regardless of their pins, so the counts are dropped first; none may outlive
    // the object it belongs to.
    FTableDataPins.Clear();
    LockForWriteNoFail(*FThreadSync);
    // Dropped ones still pinned go as well: the database goes.
    while (!FDroppedTableData.empty()) {
        std::unique_ptr<TQVLTableData> tableData = std::move(FDroppedTableData.back());
        // The pointer is moved out before the entry is removed, so the list holds no trace of the
        // object when its destructor runs.
        FDroppedTableData.pop_back();
        if (tableData == nullptr) continue;
        try {
            // This thread already holds the sync for writing. The flag has to be set before the
            // object is freed, so that its destructor does not try to take that lock again.
            tableData->FDoNotLockDatabaseData = true;
            tableData.reset();
        } catch (...) {
        }
    }
    while (!FTableDataList.empty()) {
        // Out of the list first: whatever happens while freeing, no entry is left behind.
        std::unique_ptr<TQVLTableData> tableData = std::move(FTableDataList.front());
        FTableDataList.erase(FTableDataList.begin());
        NoteTableListChange();
        if (tableData == nullptr) continue;
        try {
            tableData->FDoNotLockDatabaseData = true;
            tableData.reset();
        } catch (...) {
            // One table that cannot be freed does not keep the others.
        }
    }
    FThreadSync->Unlock();
}

// Finds the smallest positive id that no listed session uses. The ids are copied under the read
// lock and sorted after it is released.
int32_t TQVLDatabaseData::GetFreeSessionID() {
    std::vector<int32_t> ids;
    {
        TQVLReadLock lock(*FThreadSync);
        ids.reserve(FSessionList.size());
        for (const TQVLBaseSession* session : FSessionList)
            if (session != nullptr) ids.push_back(session->FSessionID);
    }
    std::sort(ids.begin(), ids.end());
    int32_t candidate = 1;
    // In sorted order the first gap ends the search. Ids 1, 2 and 4 move the candidate to 3, and 4
    // stops it there, giving 3. Duplicates and ids below 1 are less than the candidate and are
    // passed over.
    for (const int32_t id : ids) {
        if (id < candidate) continue;
        if (id > candidate) break;
        ++candidate;
    }
    return candidate;
}

int32_t TQVLDatabaseData::GetSessionsCount() {
    TQVLReadLock lock(*FThreadSync);
    return static_cast<int32_t>(FSessionList.size());
}

// Does not check that the object is still listed, so the caller must already know that it is
// alive. The two variants below make such a check first.
void TQVLDatabaseData::PinTableData(TQVLTableData* TableData) {
    if (TableData == nullptr) return;
    TCriticalSectionLock creation(FCreationLock);
    FTableDataPins.Add(TableData);
}

// Because an object with a pin is not freed by FreeTableDataIfUnused, an existing pin is proof
// enough that another may be added. Null gives false.
bool TQVLDatabaseData::PinTableDataIfPinned(const TQVLTableData* TableData) {
    TCriticalSectionLock creation(FCreationLock);
    return FTableDataPins.AddIfPinned(TableData);
}

bool TQVLDatabaseData::PinTableDataIfListed(const TQVLTableData* TableData) {
    if (TableData == nullptr) return false;
    TCriticalSectionLock creation(FCreationLock);
    {
        TQVLReadLock lock(*FThreadSync);
        // Compares addresses without dereferencing TableData, so the question can be asked about
        // an object that may be gone.
        if (std::none_of(FTableDataList.begin(), FTableDataList.end(),
                         [&](const auto& item) { return item.get() == TableData; }))
            return false;
    }
    // The sync is already released, but the creation lock is still held, and removing a listed
    // table data by name of its pointer also needs that lock; the object cannot vanish before it
    // is pinned.
    FTableDataPins.Add(TableData);
    return true;
}

// The caller must hold the creation lock. The result is true only if this was the last pin of a
// dropped table data and the object has been freed, after which the pointer must not be used.
bool TQVLDatabaseData::GiveBackPin(const TQVLTableData* TableData) noexcept {
    // Both a positive rest and -1 for a pin that never existed end here, so a surplus release
    // cannot free anything.
    if (FTableDataPins.Release(TableData) != 0) return false;
    auto dropped = std::find_if(FDroppedTableData.begin(), FDroppedTableData.end(),
                                [&](const auto& item) { return item.get() == TableData; });
    if (dropped == FDroppedTableData.end()) return false;
    // The entry leaves the dropped list before the object is destroyed, so the list never names an
    // object that is half gone.
    std::unique_ptr<TQVLTableData> owned = std::move(*dropped);
    FDroppedTableData.erase(dropped);
    // Freed under the creation lock, as FreeTableDataIfUnused frees; its destructor looks for
    // itself in the list and finds nothing.
    Quietly([&] { owned.reset(); });
    return true;
}

void TQVLDatabaseData::UnpinTableData(TQVLTableData* TableData) noexcept {
    TCriticalSectionLock creation(FCreationLock);
    (void)GiveBackPin(TableData);
}

void TQVLDatabaseData::UnpinAndFreeIfUnused(TQVLTableData* TableData) noexcept {
    if (TableData == nullptr) return;
    TCriticalSectionLock creation(FCreationLock);
    // A dropped table data goes with its last pin: nothing of it is touched again.
    if (GiveBackPin(TableData)) return;
    // Others still use the object, so it stays. At zero the table data is asked to free itself,
    // which depends on its own sessions.
    if (FTableDataPins.Count(TableData) != 0) return;
    Quietly([&] { TableData->FreeIfNoSessionsConnected(); });
}

// Frees a listed table data that has no pin and returns whether it did. The creation lock covers
// the test and the removal, so no pin can be added between them.
bool TQVLDatabaseData::FreeTableDataIfUnused(TQVLTableData* TableData) {
    TCriticalSectionLock creation(FCreationLock);
    if (TableData == nullptr || FTableDataPins.Count(TableData) != 0) return false;
    // Declared outside the inner block so that the object outlives the sync and is destroyed after
    // its release.
    std::unique_ptr<TQVLTableData> owned;
    {
        TQVLWriteLock lock(*FThreadSync);
        auto it = std::find_if(FTableDataList.begin(), FTableDataList.end(),
                               [&](const auto& item) { return item.get() == TableData; });
        if (it == FTableDataList.end()) return false;
        owned = std::move(*it);
        FTableDataList.erase(it);
        NoteTableListChange();
    }
    // Freed outside the sync; its destructor looks for itself in the list and finds nothing.
    owned.reset();
    return true;
}

// Takes a dropped table out of the list at once, so its name is no longer found there, but
// destroys the object only if it is unpinned. Otherwise GiveBackPin destroys it with the last pin.
void TQVLDatabaseData::FreeDroppedTableData(TQVLTableData* TableData) noexcept {
    if (TableData == nullptr) return;
    TCriticalSectionLock creation(FCreationLock);
    const bool pinned = FTableDataPins.Count(TableData) != 0;
    if (pinned) {
        // Room first: without it the object stays listed (and pinned), as it did before.
        try {
            FDroppedTableData.reserve(FDroppedTableData.size() + 1);
        } catch (...) {
            return;
        }
    }
    std::unique_ptr<TQVLTableData> owned;
    LockForWriteNoFail(*FThreadSync);
    auto it = std::find_if(FTableDataList.begin(), FTableDataList.end(),
                           [&](const auto& item) { return item.get() == TableData; });
    if (it != FTableDataList.end()) {
        owned = std::move(*it);
        FTableDataList.erase(it);
        NoteTableListChange();
    }
    FThreadSync->Unlock();
    // The object was not in the list, so it is not owned here and there is nothing to free.
    if (owned == nullptr) return;
    if (pinned) {
        // Cannot fail for lack of memory: the room was reserved above, and the creation lock has
        // been held since then.
        FDroppedTableData.push_back(std::move(owned));
        return;
    }
    Quietly([&] { owned.reset(); });
}

bool TQVLDatabaseData::IsDroppedTableData(const TQVLTableData* TableData) {
    TCriticalSectionLock creation(FCreationLock);
    return std::any_of(FDroppedTableData.begin(), FDroppedTableData.end(),
                       [&](const auto& item) { return item.get() == TableData; });
}

int32_t TQVLDatabaseData::GetTableDataPins(const TQVLTableData* TableData) {
    TCriticalSectionLock creation(FCreationLock);
    return FTableDataPins.Count(TableData);
}

// Returns the position of the table or -1. It takes no lock, so the caller must hold the sync, and
// the position is valid only as long as it does.
int32_t TQVLDatabaseData::IndexOfTableName(const WideString& TableName) const {
    if (TableName.empty()) return -1;
    const uint32_t crc = GetWideStringCRC(TableName, true);
    WideString upper; // made at the first table whose name hashes alike but is written otherwise
    for (size_t i = 0; i < FTableDataList.size(); ++i) {
        const TQVLTableData* tableData = FTableDataList[i].get();
        // The hash ignores case and is compared first, which avoids reading most names. Equal
        // hashes prove nothing, so the name itself is still compared below.
        if (tableData == nullptr || tableData->GetTableNameCRC() != crc) continue;
        if (tableData->GetTableName() == TableName) return static_cast<int32_t>(i);
        if (upper.empty()) upper = WideUpper(TableName);
        if (SameName(tableData->GetTableName(), upper)) return static_cast<int32_t>(i);
    }
    return -1;
}

// ---- Stored functions ------------------------------------------------------------------------

void TQVLDatabaseData::RaiseNoStoredFunctionManager(int32_t Code) const {
    // Must not return: StoredFunctions dereferences the manager right after calling it. The error
    // carries the class, both database names and the in-memory flag.
    throw EQVLException(Code, msg::StoredFunctionManagerNotCreated,
                        {ClassName(), AnsiToWide(FDatabaseName), FDatabaseNameUnicode,
                         FInMemory ? "True" : "False"});
}

// Gives the manager or raises with the caller's code. Each forwarding method passes a code of its
// own, so the error shows which operation was asked for.
TQVLStoredFunctionManager& TQVLDatabaseData::StoredFunctions(int32_t Code) {
    TQVLStoredFunctionManager* manager = GetStoredFunctionsManager();
    if (manager == nullptr) RaiseNoStoredFunctionManager(Code);
    return *manager;
}

void TQVLDatabaseData::CreateStoredFunction(TQVLBaseSession* Session, const WideString& SQLScript) {
    StoredFunctions(12006).CreateStoredFunction(Session, SQLScript);
}

void TQVLDatabaseData::CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                            const WideString& SQLScript) {
    StoredFunctions(12105).CreateStoredFunction(StoredFunction, SQLScript);
}

void TQVLDatabaseData::ParseStoredFunction(TQVLBaseSession* Session, TQVLLexer* Lexer,
                                           TToken& Token, TQVLStoredFunction*& StoredFunction,
                                           WideString& SQLScript) {
    // Cleared before the manager is looked up, so the script is empty even when 12107 is raised.
    SQLScript.clear();
    StoredFunctions(12107).ParseStoredFunction(Session, Lexer, Token, StoredFunction, SQLScript);
}

void TQVLDatabaseData::DropStoredFunction(TQVLBaseSession* Session,
                                          const WideString& FunctionName) {
    StoredFunctions(12007).DropStoredFunction(Session, FunctionName);
}

void TQVLDatabaseData::AlterStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                                           const WideString& NewSQLScript) {
    StoredFunctions(12208).AlterStoredFunction(Session, FunctionName, NewSQLScript);
}

void TQVLDatabaseData::AlterStoredFunctionRename(TQVLBaseSession* Session,
                                                 const WideString& FunctionName,
                                                 const WideString& NewFunctionName) {
    StoredFunctions(12224).AlterStoredFunctionRename(Session, FunctionName, NewFunctionName);
}

bool TQVLDatabaseData::ExecuteStoredFunction(TQVLBaseSession* Session,
                                             const WideString& FunctionName,
                                             TQVLVariant& ResultValue, TQVLSQLParams* Params) {
    return StoredFunctions(12008).ExecuteStoredFunction(Session, FunctionName, ResultValue, Params);
}

WideString TQVLDatabaseData::FindStoredFunction(const WideString& FunctionName) {
    return StoredFunctions(12009).FindStoredFunction(FunctionName);
}

TQVLStoredFunction* TQVLDatabaseData::GetStoredFunctionByName(const WideString& FunctionName,
                                                              TQVLBaseSession* Session) {
    return StoredFunctions(12476).GetStoredFunctionByName(FunctionName, Session);
}

void TQVLDatabaseData::GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                          std::vector<WideString>& FunctionSQLScripts,
                                          bool SortNamesByAlphabet) {
    StoredFunctions(12010).GetStoredFunctions(FunctionNames, FunctionSQLScripts,
                                              SortNamesByAlphabet);
}

void TQVLDatabaseData::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                          TQVLWideStringList& FunctionSQLScripts,
                                          bool SortNamesByAlphabet) {
    StoredFunctions(12011).GetStoredFunctions(FunctionNames, FunctionSQLScripts,
                                              SortNamesByAlphabet);
}

void TQVLDatabaseData::ExportStoredFunctionsToSQL(WideString& SQL) {
    StoredFunctions(12138).ExportStoredFunctionsToSQL(SQL);
}

TQVLStoredFunction* TQVLDatabaseData::ParseStoredFunctionParams(TQVLBaseSession* Session,
                                                                TQVLLexer* Lexer,
                                                                TQVLStoredFunction* ParentFunction,
                                                                TToken& Token,
                                                                TQVLExpressions*& Params) {
    TQVLStoredFunctionManager* manager = GetStoredFunctionsManager();
    // Unlike the other forwarders this one does not raise without a manager; it returns null and
    // leaves Token and Params as they were.
    if (manager == nullptr) return nullptr;
    return manager->ParseStoredFunctionParams(Session, Lexer, ParentFunction, Token,
                                                              Params);
}

// ---- The database list -----------------------------------------------------------------------

TQVLThreadList& DatabaseDataList() {
    // Never freed: database data may still leave it while the process shuts down.
    static TQVLThreadList* const list = new TQVLThreadList("DatabaseDataList");
    return *list;
}

void FreeDatabaseDataIfUnused(TQVLDatabaseData* DatabaseData) {
    if (DatabaseData == nullptr) return;
    // Held until the object is deleted. FindDatabaseData takes the same lock and so cannot come
    // upon a database that is being tested or destroyed.
    TQVLDatabaseDataListLock lock;
    DatabaseData->FreeIfNoSessionsConnected();
    if (!DatabaseData->FFreeWhenUnused || DatabaseData->GetSessionsCount() != 0) return;
    // A database that is not in the list is left alone, since this function deletes listed ones
    // only.
    if (DatabaseDataList().IndexOf(DatabaseData) < 0) return;
    delete DatabaseData; // leaves the list itself
}

// Looks among databases of the requested kind only and returns null when none matches. The caller
// gets a plain pointer and no ownership.
TQVLDatabaseData* FindDatabaseData(bool InMemory, bool Temporary, const AnsiString& DatabaseName,
                                   const WideString& DatabaseNameUnicode) {
    if (InMemory && Temporary) return nullptr;
    const bool disk = !InMemory && !Temporary;
    // The Unicode name counts for disk databases only and is preferred there; memory and temporary
    // databases are looked up by DatabaseName.
    const WideString name =
        disk && !DatabaseNameUnicode.empty() ? DatabaseNameUnicode : AnsiToWide(DatabaseName);
    if (name.empty()) return nullptr;
    const uint32_t key = GetWideStringCRC(name, true);
    const WideString upper = WideUpper(name);
    // Memory and temporary databases are named without regard to case; a disk database is
    // named by its file, and Linux file names differ by case, so its name must be equal.
    auto matches = [&](const WideString& candidate) {
        // The case-insensitive hash is a first filter for each kind. For a disk database "Data.db"
        // and "data.db" pass it together, and the exact comparison below then tells them apart.
        if (candidate.empty() || GetWideStringCRC(candidate, true) != key) return false;
        return disk ? candidate == name : SameName(candidate, upper);
    };

    TQVLDatabaseDataListLock lock;
    const TQVLList& list = lock.List();
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        auto* db = static_cast<TQVLDatabaseData*>(list.GetItem(i));
        if (db == nullptr) continue;
        if (InMemory) {
            if (db->FInMemory && matches(AnsiToWide(db->FDatabaseName))) return db;
        } else if (Temporary) {
            if (db->FTemporary && matches(AnsiToWide(db->FDatabaseName))) return db;
        } else {
            // A disk lookup only reaches disk databases: a memory database named like a file
            // must never take a disk session's writes.
            if (db->FInMemory || db->FTemporary) continue;
            // A disk database may be registered under either of its two names, so both are tried.
            if (matches(db->FDatabaseNameUnicode) || matches(AnsiToWide(db->FDatabaseName)))
                return db;
        }
    }
    return nullptr;
}

// ---- Random ids ------------------------------------------------------------------------------

namespace {

// A value of 0 .. 2147483646 from the operating system's random source.
uint32_t RandomBelowMaxInt() {
    for (;;) {
        uint32_t value = 0;
        FillRandomBuffer(&value, sizeof(value));
        // Clears the top bit, leaving 0 to 2147483647. The largest value is then drawn again
        // rather than folded back with a remainder, which would make 0 twice as likely as the
        // others.
        value &= 0x7FFFFFFFu;
        if (value != 0x7FFFFFFFu) return value;
    }
}

int32_t DrawRandomIdCandidate() {
    const uint32_t first = RandomBelowMaxInt();
    const uint32_t ticks = GetTickCount();
    const uint32_t second = RandomBelowMaxInt();
    // Both random parts have a clear top bit, so the sign comes from the ticks alone. For example
    // 0x00000005, 0x80000001 and 0x00000002 combine to 0x80000006, which is -2147483642 as a
    // signed number.
    return static_cast<int32_t>(first ^ ticks ^ second);
}

} // namespace

// Draws until the candidate differs from -1; other values, including zero and negative ones, are
// accepted. The candidates -1, -1, 7 give 7. DrawCandidate must at some point yield another value,
// or the loop does not end.
int32_t GenerateRandomIdFrom(const std::function<int32_t()>& DrawCandidate) {
    int32_t result;
    do {
        result = DrawCandidate();
    } while (result == -1);
    return result;
}

int32_t GenerateRandomId() {
    return GenerateRandomIdFrom(DrawRandomIdCandidate);
}

} // namespace qvl
