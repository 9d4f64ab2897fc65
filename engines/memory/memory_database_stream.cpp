// The memory database stream: TableCount, the memory table streams, the stored functions.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_table_data.h"
#include "platform/exception.h"
#include "storage/session/base_session.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

namespace {

// The smallest memory table stream: its header and an empty name.
constexpr int64_t MinTableStreamSize = 46;

bool SameName(const WideString& A, const WideString& B) {
    return GetWideStringCRC(A, true) == GetWideStringCRC(B, true) && WideUpper(A) == WideUpper(B);
}

} // namespace

void TQVLMemoryDatabaseData::SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                                                  TQVLCompressionAlgorithm CompressionAlgorithm,
                                                  uint8_t CompressionMode, int32_t BlockSize) {
    if (Session == nullptr) throw EQVLException(11607, msg::NilPointerOccured);
    // The tables (not the views) as they are now, pinned in the same hold of the creation lock
    // so that none is freed while it is written.
    std::vector<TQVLTableData*> tables;
    {
        TCriticalSectionLock creation(GetCreationLock());
        {
            TQVLReadLock lock(*FThreadSync);
            for (const auto& table : GetTableDataList())
                if (table != nullptr) tables.push_back(table.get());
        }
        for (TQVLTableData* table : tables)
            PinTableData(table);
    }
    const int32_t sessionID = Session->GetSessionID();
    // Each table is held as an open cursor holds it (IS) until it is written: a DROP, EMPTY
    // or rebuild of another session (whose X lock is tested against IS only) waits for the save
    // instead of freeing the rows it reads. A table dropped before its IS was granted is left
    // out: the save holds the tables that exist once it holds them all.
    std::vector<TQVLAdvancedTableData*> held(tables.size(), nullptr);
    struct TRelease {
        TQVLMemoryDatabaseData& Database;
        std::vector<TQVLTableData*>& Tables;
        std::vector<TQVLAdvancedTableData*>& Held;
        int32_t SessionID;
        ~TRelease() {
            for (TQVLAdvancedTableData* table : Held)
                if (table != nullptr) Quietly([&] { table->TryToUnlockTableIS(SessionID); });
            for (TQVLTableData* table : Tables)
                Database.UnpinTableData(table);
        }
    } release{*this, tables, held, sessionID};
    for (size_t i = 0; i < tables.size(); ++i) {
        auto* lockable = dynamic_cast<TQVLAdvancedTableData*>(tables[i]);
        if (lockable == nullptr) continue;
        if (!lockable->TryToLockTableIS(sessionID))
            throw EQVLException(11892, msg::TableCannotLockTable,
                                {"IS", lockable->GetTableName(), "True", sessionID});
        held[i] = lockable;
    }
    // Left out as well: a table another session lists but has not made yet (no definitions;
    // its creation waits for X meanwhile, so it is let go at once).
    std::vector<TQVLTableData*> written;
    for (size_t i = 0; i < tables.size(); ++i) {
        TQVLTableData* table = tables[i];
        const auto* memory = dynamic_cast<const TQVLMemoryTableData*>(table);
        if (memory != nullptr && memory->GetDropped()) continue;
        if (table->GetFieldManager() == nullptr) {
            if (TQVLAdvancedTableData* lockable = std::exchange(held[i], nullptr))
                Quietly([&] { lockable->TryToUnlockTableIS(sessionID); });
            continue;
        }
        written.push_back(table);
    }
    SaveValueToStream<int32_t>(static_cast<int32_t>(written.size()), Stream, 11759);
    for (size_t i = 0; i < tables.size(); ++i) {
        TQVLTableData* table = tables[i];
        if (std::find(written.begin(), written.end(), table) == written.end()) continue;
        // Writers of other sessions stay out while the table is written.
        table->LockTable(false, Session, 11892, true);
        try {
            table->SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                                     true);
        } catch (...) {
            Quietly([&] { table->UnlockTable(false, Session, true); });
            throw;
        }
        table->UnlockTable(false, Session, true);
        // Written: a DROP of another session may have it now.
        if (TQVLAdvancedTableData* lockable = std::exchange(held[i], nullptr))
            Quietly([&] { lockable->TryToUnlockTableIS(sessionID); });
    }
    if (TQVLStoredFunctionManager* functions = GetStoredFunctionsManager()) {
        // No change of the catalogue while it is written.
        functions->Lock(false);
        try {
            functions->Save(Stream);
        } catch (...) {
            functions->Unlock();
            throw;
        }
        functions->Unlock();
    }
}

void TQVLMemoryDatabaseData::LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) {
    if (Session == nullptr) throw EQVLException(11607, msg::NilPointerOccured);
    const int32_t count = LoadValueFromStream<int32_t>(Stream, 11760);
    if (count < 0 || count > StreamBytesLeft(Stream) / MinTableStreamSize)
        throw EQVLException(50371, msg::MemoryDatabaseStreamInvalidCount, {count});
    // Everything loads into a database of its own first.
    TQVLMemoryDatabaseData loading;
    loading.FDatabaseName = FDatabaseName;
    loading.RaiseObjectIdLastValue(GetObjectIdLastValue());
    std::vector<TQVLMemoryTableData*> loaded;
    for (int32_t i = 0; i < count; ++i) {
        auto owned = std::make_unique<TQVLMemoryTableData>(&loading, DefaultMemoryTableAllocBy);
        TQVLMemoryTableData* table = owned.get();
        loading.AddTableData(owned.release());
        WideString name;
        table->LoadTableStream(Session, Stream, false, name);
        // A later table of a name replaces an earlier one.
        for (auto it = loaded.begin(); it != loaded.end(); ++it)
            if (SameName((*it)->GetTableName(), name)) {
                loading.FreeTableDataIfUnused(*it);
                loaded.erase(it);
                break;
            }
        table->SetTableName(name);
        loaded.push_back(table);
    }
    const bool withFunctions = Stream.GetPosition() < Stream.GetSize();
    if (withFunctions) {
        if (loading.GetStoredFunctionsManager() == nullptr || GetStoredFunctionsManager() == nullptr)
            throw EQVLException(50372, msg::MemoryDatabaseStreamNoStoredFunctions, {FDatabaseName});
        loading.GetStoredFunctionsManager()->Load(Stream, false);
    }

    // The loaded tables take the place of the tables of their names.
    TQVLDatabaseDataListLock listLock;
    TCriticalSectionLock creation(GetCreationLock());
    std::vector<TQVLTableData*> replaced;
    {
        TQVLReadLock lock(*FThreadSync);
        for (const TQVLMemoryTableData* table : loaded)
            for (const auto& old : GetTableDataList())
                if (old != nullptr && SameName(old->GetTableName(), table->GetTableName())) {
                    old->ReleaseKeptCursors();
                    old->LockCursorList(false);
                    const bool open = !old->GetCursorList().empty();
                    old->UnlockCursorList();
                    if (open || GetTableDataPins(old.get()) > 0)
                        throw EQVLException(50373, msg::MemoryStreamTableInUse,
                                            {table->GetTableName()});
                    replaced.push_back(old.get());
                }
    }
    for (TQVLTableData* old : replaced) {
        old->DeleteTable(Session, true, false);
        FreeTableDataIfUnused(old);
    }
    for (TQVLMemoryTableData* table : loaded) {
        // A view of the name goes as the old table would have.
        CheckDeleteTableOrView(table->GetTableName(), true);
        loading.RemoveTableData(table, true);
        table->FDatabaseData = this;
        AddTableData(table);
    }
    RaiseObjectIdLastValue(loading.GetObjectIdLastValue());
    if (withFunctions) {
        TQVLMemoryStream functions;
        loading.GetStoredFunctionsManager()->Save(functions);
        functions.SetPosition(0);
        // The catalogue changes under its own lock for writing.
        TQVLStoredFunctionManager* manager = GetStoredFunctionsManager();
        manager->Lock(true);
        try {
            manager->Load(functions, false);
        } catch (...) {
            manager->Unlock();
            throw;
        }
        manager->Unlock();
    }
}

} // namespace qvl
