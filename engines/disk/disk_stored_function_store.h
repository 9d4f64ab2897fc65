// The storage side of a disk database's stored functions. The catalogue itself (names, texts,
// parsed functions) belongs to a stored-function manager of the SQL layer; this object keeps it
// in the database file and keeps the copies of several processes in step:
// - the catalogue's 8-byte header (Count, State) lies in the stored-function header area of the
//   file's prologue;
// - the rest of the manager's stream lies in an internal file (page type 17, object id -1,
//   stream, not compressed, no cache); with Count 0 the file is empty;
// - every change and every full reload runs under lock byte +2 of the file; a header State that
//   differs from the one this process last loaded or stored makes it reload.
//
// The manager calls RefreshCatalogue before it reads the catalogue and RunChange around each of
// its internal change operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engines/file/internal_db_file.h"

namespace qvl {

class TQVLDiskPageManager;
class TQVLStoredFunctionManager;

inline constexpr uint16_t PageTypeIDStoredFunctions = 17;

class TQVLDiskStoredFunctionStore {
public:
    // The stored-function file of a new database: created empty, header area {0, 0}. Returns
    // the file's first page.
    static int32_t CreateStorage(TQVLDiskPageManager* PageManager);

    // Over the file that starts at StartPageNo; nothing is read yet (not loaded). Neither the
    // manager nor the page store is owned.
    TQVLDiskStoredFunctionStore(TQVLStoredFunctionManager& Manager,
                                TQVLDiskPageManager* PageManager, int32_t StartPageNo);
    ~TQVLDiskStoredFunctionStore();
    TQVLDiskStoredFunctionStore(const TQVLDiskStoredFunctionStore&) = delete;
    TQVLDiskStoredFunctionStore& operator=(const TQVLDiskStoredFunctionStore&) = delete;

    // Reads the header area into the manager's header; when this process never loaded, or
    // another process stored since, replaces the catalogue from the file (an empty catalogue
    // when Count is 0 or negative). The manager's Load is called with SkipSFMHeader True and
    // takes the count from its header. TakeLockByte: under lock byte +2 (12300 when refused);
    // TakeManagerLock: under the manager's own lock for writing.
    void RefreshCatalogue(bool TakeLockByte, bool TakeManagerLock);
    // RefreshCatalogue with both locks, only when not loaded.
    void RefreshIfNotLoaded();
    // Writes the manager's header into the header area and its stream (less the header) into
    // the file, or empties the file when Count <= 0.
    void StoreCatalogue();
    // One change of the catalogue: takes lock byte +2 (LockCode when refused: 12301 create,
    // 12302 drop, 12303 alter, 12304 rename), reloads when needed, runs Change (which updates
    // the catalogue, Count and State) and stores. A failure leaves the catalogue not loaded, so
    // the next use reloads it. The lock byte is released on every path.
    void RunChange(int32_t LockCode, const std::function<void()>& Change);

    bool GetNotLoaded() const noexcept { return FNotLoaded.load(); }
    uint32_t GetState() const noexcept { return FState; }
    TQVLInternalDBFile& GetHandle() noexcept { return *FHandle; }

private:
    // Lock byte +2, or Code raised with the database's file name.
    void LockByte(int32_t Code);
    void UnlockByte() noexcept;

    TQVLStoredFunctionManager& LManager;
    TQVLDiskPageManager* LPageManager;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    // Written under the manager's write lock; read without it by the lookups that only reload
    // a catalogue not loaded.
    std::atomic<bool> FNotLoaded{true};
    uint32_t FState = 0;
};

} // namespace qvl
