/*
 * Supplies default bodies for a record store: optional changes report False, stream operations do
 * nothing, and a reread is built from the engine's own existence check and read.
 */
#include "storage/table/record_manager.h"

namespace qvl {

int64_t TQVLBaseRecordManager::GetRecordCount() {
    return FRecordCount;
}

bool TQVLBaseRecordManager::UpdateRecord(const uint8_t*, const TQVLRecordID&, int32_t) {
    return false;
}

bool TQVLBaseRecordManager::RereadRecord(TQVLNavigationInfo& NavigationInfo) {
    TQVLRecordID id = NavigationInfo.RecordID;
    if (!IsRecordExists(id, NavigationInfo.SessionID)) {
        NavigationInfo.GetRecordResult = grrError;
        return false;
    }
    NavigationInfo.GetRecordMode = grmCurrent;
    // Either flag would place the start outside the records, so both are cleared to make the read
    // begin at RecordID itself.
    NavigationInfo.FirstPosition = NavigationInfo.LastPosition = false;
    GetRecordBuffer(NavigationInfo);
    return NavigationInfo.GetRecordResult == grrOK;
}

bool TQVLBaseRecordManager::DeleteRecord(TQVLRecordID&, int32_t) {
    return false;
}

void TQVLBaseRecordManager::LoadFromStream(TQVLStream&) {}

void TQVLBaseRecordManager::SaveToStream(TQVLStream&) {}

void TQVLBaseRecordManager::AddLoadedRecord(const uint8_t*, int32_t&) {}

} // namespace qvl
