/*
 * Adds views, table comments and session ids to the base class's handling of a database that lives
 * in memory. The base class holds the table list; the methods here search that list or extend its
 * answers with the definitions in FViewDefs. View and comment changes take the shared sync for
 * writing, and IndexOfView, the common view lookup, relies on its caller holding that sync. The
 * stored-function catalogue follows a separate path: a process-wide factory behind its own mutex
 * makes it on first request, so a database built before a factory is installed can still get one
 * later.
 */
#include "engines/memory/memory_database_data.h"

#include <mutex>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/wide_string_list.h"
#include "engines/memory/memory_table_data.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

namespace {

// A function-local static is built on first use, so the lock is ready even when a static
// initialiser elsewhere calls in here. Factory below works the same way.
std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a bare reference, so callers hold FactoryLock while they read or replace the factory.
TQVLStoredFunctionManagerFactory& Factory() {
    static TQVLStoredFunctionManagerFactory factory;
    return factory;
}

// Returns a copy, so the factory itself runs after FactoryLock is released and may call back into
// these functions without deadlock.
TQVLStoredFunctionManagerFactory CurrentFactory() {
    std::lock_guard<std::mutex> guard(FactoryLock());
    return Factory();
}

} // namespace

TQVLStoredFunctionManagerFactory
SetStoredFunctionManagerFactory(TQVLStoredFunctionManagerFactory NewFactory) {
    std::lock_guard<std::mutex> guard(FactoryLock());
    TQVLStoredFunctionManagerFactory old = std::move(Factory());
    Factory() = std::move(NewFactory);
    return old;
}

TQVLMemoryDatabaseData::TQVLMemoryDatabaseData() : FViewDefs(std::make_unique<TQVLViewDefs>()) {
    FInMemory = true;
    FTemporary = false;
    FPageManager = nullptr;
    FLockParams.RetryCount = 1000;
    FLockParams.Delay = 1;
}

// Double-checked creation: once the catalogue exists, its pointer is read without the mutex. The
// acquire load pairs with the release store below, so a thread that sees the pointer also sees the
// finished object.
TQVLStoredFunctionManager* TQVLMemoryDatabaseData::GetStoredFunctionsManager() {
    if (TQVLStoredFunctionManager* manager = FManager.load(std::memory_order_acquire))
        return manager;
    std::lock_guard<std::mutex> guard(FManagerLock);
    if (FStoredFunctionsManager == nullptr)
        if (TQVLStoredFunctionManagerFactory factory = CurrentFactory())
            FStoredFunctionsManager = factory(this);
    // Null is stored as well when no factory is installed; the next call then finds null, takes
    // the lock and tries again.
    FManager.store(FStoredFunctionsManager.get(), std::memory_order_release);
    return FStoredFunctionsManager.get();
}

TQVLMemoryDatabaseData::~TQVLMemoryDatabaseData() {
    // The tables go while this object is still a memory database.
    FreeAllTableData();
    FViewDefs.reset();
}

// Names match without regard to case. The hash rejects differing names cheaply, and the
// upper-cased comparison decides between names that share a hash. An empty name gives -1, like an
// unknown one.
int32_t TQVLMemoryDatabaseData::IndexOfView(const WideString& Name) const {
    if (Name.empty() || FViewDefs == nullptr) return -1;
    const uint32_t crc = GetWideStringCRC(Name, true);
    const WideString upper = WideUpper(Name);
    for (int32_t i = 0; i < FViewDefs->Count(); ++i) {
        const TQVLViewDef* def = FViewDefs->GetDef(i);
        if (def->GetNameCRC() == crc && WideUpper(def->GetName()) == upper) return i;
    }
    return -1;
}

int32_t TQVLMemoryDatabaseData::GetViewCount() {
    TQVLReadLock lock(*FThreadSync);
    return FViewDefs->Count();
}

void TQVLMemoryDatabaseData::GetTableDataNames(TQVLBaseSession* Session,
                                               TQVLWideStringList& List) {
    TQVLDatabaseData::GetTableDataNames(Session, List);
    for (int32_t i = 0; i < FViewDefs->Count(); ++i)
        List.Add(FViewDefs->GetDef(i)->GetName());
}

void TQVLMemoryDatabaseData::ConnectSession(TQVLBaseSession* Session) {
    // Every session object has an id of its own, whatever thread connects it: locks,
    // transactions and the cache's pending pages are told apart by it. Connecting runs under
    // the database list's lock, so the id drawn is still free when the session is listed.
    const int32_t id = GetFreeSessionID();
    TQVLDatabaseData::ConnectSession(Session);
    Session->FSessionID = id;
}

TQVLTableInfoArray TQVLMemoryDatabaseData::GetTablesInfo(bool SortByTableName) {
    // Asked for unsorted: the views are appended below, and one sort at the end orders tables and
    // views together.
    TQVLTableInfoArray result = TQVLDatabaseData::GetTablesInfo(false);
    {
        TQVLReadLock lock(*FThreadSync);
        for (int32_t i = 0; i < FViewDefs->Count(); ++i) {
            const TQVLViewDef* def = FViewDefs->GetDef(i);
            TQVLTableInfo info;
            info.TableName = def->GetName();
            info.Comment = def->FComment;
            info.CreationDate = def->FCreationDate;
            info.TableState = {};
            info.TableState.LastTableOperation = ltoCreateView;
            info.TableState.LastModificationDate = def->FCreationDate;
            result.push_back(std::move(info));
        }
    }
    // The sort takes an inclusive last index, hence size - 1; the empty test keeps that from
    // becoming -1.
    if (SortByTableName && !result.empty())
        SortTableInfoArray(result, 0, static_cast<int32_t>(result.size()) - 1);
    return result;
}

bool TQVLMemoryDatabaseData::TableExists(TQVLBaseSession* Session, const WideString& TableName) {
    if (TQVLDatabaseData::TableExists(Session, TableName)) return true;
    TQVLReadLock lock(*FThreadSync);
    return IndexOfView(TableName) >= 0;
}

TQVLTableData* TQVLMemoryDatabaseData::CreateTableData(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(12560, msg::NilPointerOccured);
    auto table = std::make_unique<TQVLMemoryTableData>(this, Cursor->FMemoryTableAllocBy);
    table->SetTableName(Cursor->FTableName);
    // The plain pointer is kept because release() hands ownership to the database's table list;
    // the caller gets a borrowed pointer.
    TQVLTableData* result = table.get();
    AddTableData(table.release());
    return result;
}

// Searches the tables alone, so a view's name gives an empty string just as an unknown name does.
// A view's comment is reported by GetTablesInfo.
WideString TQVLMemoryDatabaseData::GetTableComment(const WideString& TableName) {
    TQVLReadLock lock(*FThreadSync);
    const uint32_t crc = GetWideStringCRC(TableName, true);
    const WideString upper = WideUpper(TableName);
    for (const auto& table : GetTableDataList())
        if (table != nullptr && table->GetTableNameCRC() == crc &&
            WideUpper(table->GetTableName()) == upper)
            return table->GetComment();
    return {};
}

// An unknown name, or a view's, falls out of the loop without an error and changes nothing.
void TQVLMemoryDatabaseData::SetTableComment(const WideString& TableName,
                                             const WideString& Comment) {
    // A writer: readers of the comment must not see it half changed.
    TQVLWriteLock lock(*FThreadSync);
    const uint32_t crc = GetWideStringCRC(TableName, true);
    const WideString upper = WideUpper(TableName);
    for (const auto& table : GetTableDataList())
        if (table != nullptr && table->GetTableNameCRC() == crc &&
            WideUpper(table->GetTableName()) == upper) {
            table->SetComment(Comment);
            return;
        }
}

void TQVLMemoryDatabaseData::CreateView(TQVLBaseSession* Session, const WideString& ViewName,
                                        TQVLViewDef* ViewDef) {
    // Both checks come before ViewDef is wrapped in a unique_ptr, so the caller still owns it when
    // either of them throws.
    if (TableExists(Session, ViewName))
        throw EQVLException(12623, msg::MemoryTableAlreadyExists, {ViewName});
    if (ViewDef == nullptr) throw EQVLException(12565, msg::NilPointerOccured);
    TQVLWriteLock lock(*FThreadSync);
    FViewDefs->Add(std::unique_ptr<TQVLMetaObjectDef>(ViewDef));
}

void TQVLMemoryDatabaseData::DropView(TQVLBaseSession* Session, const WideString& ViewName,
                                      bool bCascade) {
    if (!TableExists(Session, ViewName))
        throw EQVLException(12624, msg::MemoryTableDoesNotExist, {ViewName});
    TQVLWriteLock lock(*FThreadSync);
    if (bCascade)
        FViewDefs->DeleteChildren(ViewName);
    else if (FViewDefs->FindChildren(ViewName))
        throw EQVLException(12625, msg::MemoryViewReferenced, {ViewName});
    // Looked up after the cascade, because deleting dependent views can shift the positions of the
    // remaining ones.
    const int32_t i = IndexOfView(ViewName);
    // -1 here means the name that passed the existence test is a table's, which has no entry of
    // its own among the views.
    if (i >= 0) FViewDefs->Delete(i);
}

// Hands out a copy made under the read lock, so the caller can go on using it after another
// session has dropped the view.
std::unique_ptr<TQVLViewDef> TQVLMemoryDatabaseData::FindView(TQVLBaseSession*,
                                                              const WideString& ViewName) {
    TQVLReadLock lock(*FThreadSync);
    const int32_t i = IndexOfView(ViewName);
    if (i < 0) return nullptr;
    auto copy = std::make_unique<TQVLViewDef>();
    copy->Assign(*FViewDefs->GetDef(i));
    return copy;
}

// Without Cascade, a dependent view raises the error before anything is deleted. False tells the
// caller that the name was not a view's, so a table of that name is still the caller's to remove.
bool TQVLMemoryDatabaseData::CheckDeleteTableOrView(const WideString& Name, bool Cascade) {
    TQVLWriteLock lock(*FThreadSync);
    if (Cascade)
        FViewDefs->DeleteChildren(Name);
    else if (FViewDefs->FindChildren(Name))
        throw EQVLException(12626, msg::MemoryViewReferenced, {Name});
    const int32_t i = IndexOfView(Name);
    if (i < 0) return false;
    FViewDefs->Delete(i);
    return true;
}

} // namespace qvl
