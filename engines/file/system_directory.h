// The two small internal files a database opens first.
//
// The system directory (page type 5, first page always 3, compressed stream) lists where the
// other database-level files begin: 5-byte entries of the first page (Int32) and the file type
// (one byte), with no count or header. A database made here holds three: the session slots, the
// table list and the stored functions.
//
// The session slot file (page type 6, direct access) holds one byte per possible session of a
// shared database. Connecting locks the first free byte; its number is the session id for as
// long as the lock is held. The bytes themselves are never read or written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "engines/file/internal_db_file.h"

namespace qvl {

class TQVLDiskPageManager;
class TQVLMemoryStream;

inline constexpr int32_t SystemDirectoryPageNo = 3;
inline constexpr int32_t SystemDirectoryItemSize = 5;

struct TQVLSystemDirectoryListItem {
    int32_t FirstPageNo = -1;
    uint8_t FileID = dbftUnknown;
};

class TQVLSystemDirectory {
public:
    explicit TQVLSystemDirectory(TQVLDiskPageManager* PageManager);
    ~TQVLSystemDirectory();
    TQVLSystemDirectory(const TQVLSystemDirectory&) = delete;
    TQVLSystemDirectory& operator=(const TQVLSystemDirectory&) = delete;

    // Creates the empty directory file of a new database; 30392 unless it starts at page 3.
    void CreateDirectory();
    // Opens page 3, reads the file and loads the entries.
    void LoadDirectory();
    void SaveDirectory();
    // Appends an entry in memory.
    void CreateFile(TQVLDBFileType FileType, int32_t FirstPageNo);
    // The first page of the first entry of that type, or -1.
    int32_t GetFileFirstPageNo(TQVLDBFileType FileType) const;

    const std::vector<TQVLSystemDirectoryListItem>& GetFileList() const noexcept {
        return FFileList;
    }

    // The entries of a directory's contents: at least two (10633), each naming a page of the
    // file (2 < page < TotalPageCount) and a known file type (50045).
    static std::vector<TQVLSystemDirectoryListItem> LoadEntries(TQVLMemoryStream& Stream,
                                                                int32_t TotalPageCount);

private:
    TQVLDiskPageManager* LPageManager;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    std::vector<TQVLSystemDirectoryListItem> FFileList;
};

class TQVLActiveSessionFile {
public:
    TQVLActiveSessionFile(TQVLDiskPageManager* PageManager, const TQVLLockParams& aLockParams);
    ~TQVLActiveSessionFile();
    TQVLActiveSessionFile(const TQVLActiveSessionFile&) = delete;
    TQVLActiveSessionFile& operator=(const TQVLActiveSessionFile&) = delete;

    // Creates the slot file of aMaxSessionCount bytes, closes it and returns its first page.
    int32_t CreateFile(uint32_t aMaxSessionCount);
    // Opens the slot file and reads its chain; its size must be the header's MaxSessionCount
    // (50046).
    void OpenFile(int32_t aStartPageNo);
    // Frees the file object; the locks stay with the database file's handle.
    void CloseFile() noexcept;
    // Locks the first free slot and returns its number; 10842 when every slot is taken.
    int32_t Connect();
    // 20095 when the slot's byte could not be unlocked.
    void Disconnect(int32_t SessionID);
    bool IsAnySessionConnected();

    TQVLInternalDBFile* GetHandle() const noexcept { return FHandle.get(); }
    const TQVLLockParams& GetLockParams() const noexcept { return FLockParams; }

private:
    uint32_t MaxSessionCount() const;
    // 11849 while no slot file is open.
    TQVLInternalDBFile& Handle() const;

    TQVLDiskPageManager* LPageManager;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    TQVLLockParams FLockParams;
};

} // namespace qvl
