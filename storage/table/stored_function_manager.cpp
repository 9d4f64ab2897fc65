/*
 * Runs each public create, drop, alter and rename as one step: take the manager's lock for
 * writing, call the matching internal operation, release the lock. The internal operations are
 * supplied by the derived manager and count on being called with the lock held. A scoped guard
 * does the locking, so an exception from an internal operation still releases it.
 */
#include "storage/table/stored_function_manager.h"

namespace qvl {

TQVLStoredFunctionManager::TQVLStoredFunctionManager(TQVLDatabaseData* DatabaseData)
    : LDatabaseData(DatabaseData),
      FThreadSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
          true, this, "TQVLStoredFunctionManager")) {}

TQVLStoredFunctionManager::~TQVLStoredFunctionManager() = default;

void TQVLStoredFunctionManager::Lock(bool Exclusive) {
    FThreadSync->Lock(Exclusive);
}

void TQVLStoredFunctionManager::Unlock() {
    FThreadSync->Unlock();
}

namespace {

// Holds the manager's own (virtual) lock for writing for one change.
class TChangeLock {
public:
    // The call goes through the virtual Lock, so a derived manager's own locking is used. If Lock
    // throws, the guard was never built and its destructor does not unlock.
    explicit TChangeLock(TQVLStoredFunctionManager& Manager) : FManager(Manager) {
        FManager.Lock(true);
    }
    ~TChangeLock() { FManager.Unlock(); }
    // A copy of the guard would call Unlock a second time for one Lock.
    TChangeLock(const TChangeLock&) = delete;
    TChangeLock& operator=(const TChangeLock&) = delete;

private:
    TQVLStoredFunctionManager& FManager;
};

} // namespace

void TQVLStoredFunctionManager::CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                                     const WideString& SQLScript) {
    TChangeLock lock(*this);
    // The overload that takes a session and a script is left to the derived class; this one
    // expects a function that is already parsed.
    InternalCreateStoredFunction(StoredFunction, SQLScript);
}

void TQVLStoredFunctionManager::DropStoredFunction(TQVLBaseSession* Session,
                                                   const WideString& FunctionName) {
    TChangeLock lock(*this);
    InternalDropStoredFunction(Session, FunctionName);
}

void TQVLStoredFunctionManager::AlterStoredFunction(TQVLBaseSession* Session,
                                                    const WideString& FunctionName,
                                                    const WideString& NewSQLScript) {
    TChangeLock lock(*this);
    InternalAlterStoredFunction(Session, FunctionName, NewSQLScript);
}

void TQVLStoredFunctionManager::AlterStoredFunctionRename(TQVLBaseSession* Session,
                                                          const WideString& FunctionName,
                                                          const WideString& NewFunctionName) {
    TChangeLock lock(*this);
    InternalAlterStoredFunctionRename(Session, FunctionName, NewFunctionName);
}

} // namespace qvl
