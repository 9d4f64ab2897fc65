// A memory database: the database data shared by every session connected to one memory
// database. It holds the memory tables, the views and the table comments, and gives each
// connecting session an id of its own. Once created it stays listed until shut-down.
//
// The database's sync guards its table list and views; table comments change under it for
// writing. View lookups compare the name hash and then the upper-cased names.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>

#include "storage/schema/view_defs.h"
#include "storage/table/database_data.h"

namespace qvl {

class TQVLStoredFunctionManager;

// Makes the stored-function catalogue of a new memory database. The SQL layer installs it; a
// memory database made without one has no stored functions (their operations raise the
// database's own codes).
using TQVLStoredFunctionManagerFactory =
    std::function<std::unique_ptr<TQVLStoredFunctionManager>(TQVLDatabaseData* DatabaseData)>;
// Installs Factory (an empty one removes it); returns the one it replaces.
TQVLStoredFunctionManagerFactory
SetStoredFunctionManagerFactory(TQVLStoredFunctionManagerFactory Factory);

class TQVLMemoryDatabaseData : public TQVLDatabaseData {
public:
    // Lock parameters {1000, 1 ms}. The stored-function catalogue comes from the installed
    // factory when it is first needed: "MEMORY" is made before the SQL layer installs one.
    TQVLMemoryDatabaseData();
    // Frees the tables (each drops its records and indexes), then the views.
    ~TQVLMemoryDatabaseData() override;

    // Table names, then view names.
    void GetTableDataNames(TQVLBaseSession* Session, TQVLWideStringList& List) override;
    // Adds the session with the lowest id no connected session holds (two sessions of one
    // thread get two ids).
    void ConnectSession(TQVLBaseSession* Session) override;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName) override;
    // A table or a view of that name.
    bool TableExists(TQVLBaseSession* Session, const WideString& TableName) override;
    // The memory database stream (memory_database_stream.cpp): TableCount Int32, that many
    // memory table streams, then the stored-function catalogue when it has one. Views are not
    // part of it. Loading reads every table into a new memory database that nobody else sees;
    // only when all of it has loaded do its tables replace the tables of their names here
    // (under DatabaseDataList's lock), so a failed load keeps the database as it was. 50373
    // when a table to replace is open or in use (nothing is replaced then).
    void LoadDatabaseFromStream(TQVLBaseSession* Session, TQVLStream& Stream) override;
    void SaveDatabaseToStream(TQVLBaseSession* Session, TQVLStream& Stream,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t BlockSize) override;
    TQVLTableData* CreateTableData(TQVLCursor* Cursor) override;
    WideString GetTableComment(const WideString& TableName) override;
    void SetTableComment(const WideString& TableName, const WideString& Comment) override;
    // 12623 when a table or view has the name; otherwise the database owns ViewDef.
    void CreateView(TQVLBaseSession* Session, const WideString& ViewName,
                    TQVLViewDef* ViewDef) override;
    // 12624 for an unknown name, 12625 for a view that views read (without bCascade); a
    // table's name changes nothing.
    void DropView(TQVLBaseSession* Session, const WideString& ViewName, bool bCascade) override;
    std::unique_ptr<TQVLViewDef> FindView(TQVLBaseSession* Session,
                                          const WideString& ViewName) override;
    const char* ClassName() const noexcept override { return "TQVLMemoryDatabaseData"; }

    // Before a table of that name goes: with Cascade the views reading it are dropped, without
    // it such a view raises 12626; True when Name was a view (now dropped).
    bool CheckDeleteTableOrView(const WideString& Name, bool Cascade);

    // The number of views (tests and the saved streams).
    int32_t GetViewCount();

    // Made from the factory on the first call that finds one installed; nil while none is.
    TQVLStoredFunctionManager* GetStoredFunctionsManager() override;

    std::unique_ptr<TQVLViewDefs> FViewDefs;

private:
    std::mutex FManagerLock;
    std::atomic<TQVLStoredFunctionManager*> FManager{nullptr};
    // The index of the view of that name, -1 when none. Callers hold the sync.
    int32_t IndexOfView(const WideString& Name) const;
};

} // namespace qvl
