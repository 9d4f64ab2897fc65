/*
 * Creates the table data of temporary tables and owns it in FTableDataList, giving each table a
 * drawn name whose CRC no other listed table has. CreateTableData lists a new table and hands its
 * name to the cursor, while AssignUniqueTableName renames a table by the same draw. Both hold the
 * write lock of FThreadSync from the draw until the name is set.
 */
#include "engines/temporary/temporary_database_data.h"

#include <memory>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "engines/temporary/temporary_table_data.h"
#include "platform/critical_section.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {
constexpr int32_t TemporaryRecordsPerPage = 10;
constexpr int32_t TemporaryAllocRecordsBy = 1000;
} // namespace

TQVLTemporaryDatabaseData::TQVLTemporaryDatabaseData() {
    FTemporary = true;
    FInMemory = false;
    FDatabaseName = "TEMP";
}

TQVLTemporaryDatabaseData::~TQVLTemporaryDatabaseData() {
    FreeAllTableData();
}

void TQVLTemporaryDatabaseData::ConnectSession(TQVLBaseSession* Session) {
    TQVLDatabaseData::ConnectSession(Session);
    // Set after the base call, so 0 replaces any ID that call assigned.
    Session->FSessionID = 0;
}

void TQVLTemporaryDatabaseData::LoadDatabaseFromStream(TQVLBaseSession*, TQVLStream&) {
    throw EQVLException(20098, msg::DatabaseOperationNotSupported);
}

void TQVLTemporaryDatabaseData::SaveDatabaseToStream(TQVLBaseSession*, TQVLStream&,
                                                     TQVLCompressionAlgorithm, uint8_t, int32_t) {
    throw EQVLException(20098, msg::DatabaseOperationNotSupported);
}

// The caller must hold FThreadSync, as the list is scanned here. Except is the table being
// renamed, so its present name does not count as taken.
WideString TQVLTemporaryDatabaseData::DrawTableName(const TQVLTableData* Except) const {
    for (;;) {
        const WideString name = AnsiToWide(MakeUniqueName("TEMPORARY_TABLE_"));
        const uint32_t crc = GetWideStringCRC(name, true);
        bool taken = false;
        // CRCs are compared, not names: a different name with an equal CRC is refused too and
        // another is drawn.
        for (const auto& table : FTableDataList)
            if (table != nullptr && table.get() != Except && table->GetTableNameCRC() == crc) {
                taken = true;
                break;
            }
        if (!taken) return name;
    }
}

void TQVLTemporaryDatabaseData::AssignUniqueTableName(TQVLTableData& TableData) {
    TQVLWriteLock lock(*FThreadSync);
    TableData.SetTableName(DrawTableName(&TableData));
}

TQVLTableData* TQVLTemporaryDatabaseData::CreateTableData(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(12560, msg::NilPointerOccured);
    TCriticalSectionLock creation(GetCreationLock());
    auto table = std::make_unique<TQVLTemporaryTableData>(this, TemporaryRecordsPerPage,
                                                          TemporaryAllocRecordsBy);
    // Taken before the move below empties the unique_ptr; the list owns the object afterwards.
    TQVLTableData* result = table.get();
    {
        TQVLWriteLock lock(*FThreadSync);
        table->SetTableName(DrawTableName(nullptr));
        FTableDataList.push_back(std::move(table));
        NoteTableListChange();
    }
    Cursor->FTableName = result->GetTableName();
    return result;
}

} // namespace qvl
