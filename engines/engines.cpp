/*
 * Both functions hold a database list lock from start to end. Starting may be repeated: the
 * Started flag guards the memory manager reference and a lookup guards each built-in database,
 * while the factories are simply installed again. Stopping deletes the listed databases first and
 * gives the memory manager back last.
 */
#include "engines/engines.h"

#include <memory>

#include "core/memory_manager.h"
#include "engines/disk/disk_database_data.h"
#include "engines/disk/disk_table_data.h"
#include "engines/local/local_cursor.h"
#include "engines/memory/memory_database_data.h"
#include "engines/temporary/temporary_database_data.h"
#include "storage/table/database_data.h"

namespace qvl {

namespace {
// Whether the engines hold their reference on the shared memory manager.
bool Started = false;
} // namespace

void StartEngines() {
    TQVLDatabaseDataListLock lock;
    if (!Started) {
        AcquireMemoryManager();
        Started = true;
    }
    InstallLocalCursorFactories();
    InstallDiskDatabaseFactory();
    InstallDiskTableDataFactory();
    if (FindDatabaseData(true, false, "MEMORY", {}) == nullptr) {
        auto memory = std::make_unique<TQVLMemoryDatabaseData>();
        memory->FDatabaseName = "MEMORY";
        // The unique_ptr lets go only after Add returns, so an Add that throws still frees the
        // object.
        DatabaseDataList().Add(memory.get());
        (void)memory.release();
    }
    if (FindDatabaseData(false, true, "TEMP", {}) == nullptr) {
        auto temporary = std::make_unique<TQVLTemporaryDatabaseData>();
        DatabaseDataList().Add(temporary.get());
        (void)temporary.release();
    }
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
        // An object still at the front, as after a destructor that threw, would otherwise be
        // deleted again on the next pass.
        if (lock.List().GetCount() > 0 && lock.List().GetItem(0) == database) lock.List().Delete(0);
    }
    if (Started) {
        Started = false;
        ReleaseMemoryManager();
    }
}

} // namespace qvl
