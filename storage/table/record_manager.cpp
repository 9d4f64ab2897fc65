#include "storage/table/record_manager.h"

namespace qvl {

int64_t TQVLBaseRecordManager::GetRecordCount() {
    return FRecordCount;
}

bool TQVLBaseRecordManager::UpdateRecord(const uint8_t*, const TQVLRecordID&, int32_t) {
    return false;
}

bool TQVLBaseRecordManager::DeleteRecord(TQVLRecordID&, int32_t) {
    return false;
}

void TQVLBaseRecordManager::LoadFromStream(TQVLStream&) {}

void TQVLBaseRecordManager::SaveToStream(TQVLStream&) {}

void TQVLBaseRecordManager::AddLoadedRecord(const uint8_t*, int32_t&) {}

} // namespace qvl
