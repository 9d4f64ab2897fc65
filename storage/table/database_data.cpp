#include "storage/table/database_data.h"

#include <limits>
#include <random>

#include "platform/exception.h"
#include "platform/ticks.h"

namespace qvl {

TQVLDatabaseData::TQVLDatabaseData() = default;

TQVLDatabaseData::~TQVLDatabaseData() = default;

int32_t TQVLDatabaseData::GenerateRandomId() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int32_t> draw(0, 2147483646);
    int32_t result;
    do {
        result = draw(generator) ^ static_cast<int32_t>(GetTickCount()) ^ draw(generator);
    } while (result == -1);
    return result;
}

void TQVLDatabaseData::RemoveTableData(TQVLTableData*, bool) noexcept {}

TQVLTableData* TQVLDatabaseData::FindTableData(TQVLCursor*) {
    return nullptr;
}

int32_t TQVLDatabaseData::GetNewObjectId() {
    int64_t value;
    {
        std::lock_guard<std::mutex> lock(FObjectIdLock);
        value = FObjectIdSequence.GetNextVal();
    }
    if (value < 0 || value > std::numeric_limits<int32_t>::max()) throw ERangeError();
    return static_cast<int32_t>(value);
}

} // namespace qvl
