// The count of the temporary database's tables, for the client engine's tests (a unit of its
// own: the storage core's thread list and the transport's share a name).
#include "storage/table/database_data.h"

namespace qvl::testkit {

size_t TempTableCount() {
    TQVLDatabaseData* db = FindDatabaseData(false, true, "TEMP", {});
    if (db == nullptr) return 0;
    db->LockThreadSync(false);
    const size_t n = db->GetTableDataList().size();
    db->UnlockThreadSync();
    return n;
}

} // namespace qvl::testkit
