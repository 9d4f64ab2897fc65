/*
 * Supplies the shared base of table and database objects: teardown of a table's managers, page
 * requests passed to its cache, and object ids drawn from one locked sequence per database.
 */
#include "storage/engine_base.h"

#include <limits>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "platform/exception.h"
#include "storage/page_cache.h"

namespace qvl {

namespace {

// Start-up and shut-down of the base engine: a reference on the shared memory manager.
struct TEngineBaseUnit {
    TEngineBaseUnit() { AcquireMemoryManager(); }
    ~TEngineBaseUnit() { ReleaseMemoryManager(); }
} engineBaseUnit;

} // namespace

// ---- TQVLTableData --------------------------------------------------------------------------

TQVLTableData::TQVLTableData(TQVLDatabaseData* aDatabaseData) : FDatabaseData(aDatabaseData) {}

TQVLTableData::~TQVLTableData() {
    // The index manager's open indexes and the field manager refer to the other managers.
    FIndexManager.reset();
    // Implicit destruction runs in reverse declaration order, which would free the record manager
    // before the indexes and fields that refer to it.
    FFieldManager.reset();
    FRecordManager.reset();
    FSequenceManager.reset();
    FCache.reset();
}

void TQVLTableData::AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                             int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                             bool DoNotUse) {
    if (FCache == nullptr) throw EAssertionFailed("Table data without page cache");
    FCache->AddPages(Pages, NumPagesToAdd, ConsecutiveOrder, SessionID, StateType, State, DoNotUse);
}

int64_t TQVLTableData::InternalGetRecordCount() {
    // A result of 0 therefore doesn't prove that the table is empty.
    return FRecordManager != nullptr ? FRecordManager->GetRecordCount() : 0;
}

void TQVLTableData::SetTableName(const WideString& Value) {
    FTableName = Value;
    // Assigning the public FTableName directly would leave this hash stale.
    FTableNameCRC = Value.empty() ? 0 : GetWideStringCRC(Value, true);
}

// ---- TQVLDatabaseData -----------------------------------------------------------------------

TQVLDatabaseData::TQVLDatabaseData() = default;

TQVLDatabaseData::~TQVLDatabaseData() = default;

int32_t TQVLDatabaseData::GetNewObjectId() {
    int64_t value;
    {
        std::lock_guard<std::mutex> lock(FObjectIdLock);
        value = FObjectIdSequence.GetNextVal();
    }
    // The sequence outruns int32_t: 2147483648 would narrow to -2147483648, so it is refused here.
    // The refused value is already drawn, and the throw happens after the lock is released.
    if (value < 0 || value > std::numeric_limits<int32_t>::max()) throw ERangeError();
    return static_cast<int32_t>(value);
}

} // namespace qvl
