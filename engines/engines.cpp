#include "engines/engines.h"

#include <memory>

#include "engines/memory/memory_database_data.h"
#include "storage/table/database_data.h"

namespace qvl {

void StartEngines() {
    TQVLDatabaseDataListLock lock;
    if (FindDatabaseData(true, false, "MEMORY", {}) != nullptr) return;
    auto memory = std::make_unique<TQVLMemoryDatabaseData>();
    memory->FDatabaseName = "MEMORY";
    DatabaseDataList().Add(memory.get());
    (void)memory.release();
}

void StopEngines() noexcept {
    TQVLDatabaseDataListLock lock;
    // Each database object leaves the list when it is freed.
    while (lock.List().GetCount() > 0) {
        auto* database = static_cast<TQVLDatabaseData*>(lock.List().GetItem(0));
        try {
            delete database;
        } catch (...) {
        }
        if (lock.List().GetCount() > 0 && lock.List().GetItem(0) == database) lock.List().Delete(0);
    }
}

} // namespace qvl
