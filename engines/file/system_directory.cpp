/*
 * Keeps two lists that a database needs when it opens: where its other internal files start, and
 * which session numbers are taken. Directory entries live in a vector; loading replaces it from
 * the stream of the internal file at page 3, and saving rebuilds that stream from the vector and
 * writes it out. Session slots hold no state in memory: a slot is taken exactly while its byte in
 * the slot file is locked, so the lock calls alone decide who is connected. A slot file has to be
 * opened before a session can connect.
 */
#include "engines/file/system_directory.h"

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "storage/page/page.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// System directory

TQVLSystemDirectory::TQVLSystemDirectory(TQVLDiskPageManager* PageManager)
    : LPageManager(PageManager),
      FHandle(std::make_unique<TQVLInternalDBFile>(PageManager, PageTypeIDFileSystemDirectory, -1,
                                                   false, true)) {}

TQVLSystemDirectory::~TQVLSystemDirectory() = default;

// Leaves an empty directory behind. LoadEntries refuses fewer than two entries, so entries must be
// added and saved before LoadDirectory can succeed.
void TQVLSystemDirectory::CreateDirectory() {
    FHandle->CreateFile(0, 0, dbstNone, 0);
    if (FHandle->GetStartPageNo() != SystemDirectoryPageNo)
        throw EQVLException(30392, msg::SDCreating,
                            {FHandle->GetStartPageNo(), SystemDirectoryPageNo});
    FFileList.clear();
}

std::vector<TQVLSystemDirectoryListItem> TQVLSystemDirectory::LoadEntries(TQVLMemoryStream& Stream,
                                                                          int32_t TotalPageCount) {
    // The entry count comes from the stream size alone, and the division drops an incomplete tail:
    // 12 bytes give 2 entries and the last 2 bytes are ignored.
    const int64_t count = Stream.GetSize() / SystemDirectoryItemSize;
    if (count < 2) throw EQVLException(10633, msg::SDLoading, {count, SystemDirectoryPageNo});
    std::vector<uint8_t> bytes(static_cast<size_t>(count * SystemDirectoryItemSize));
    Stream.SetPosition(0);
    LoadDataFromStream(bytes.data(), static_cast<int32_t>(bytes.size()), Stream, 11833);
    std::vector<TQVLSystemDirectoryListItem> items(static_cast<size_t>(count));
    for (size_t i = 0; i < items.size(); ++i) {
        const uint8_t* b = bytes.data() + i * SystemDirectoryItemSize;
        items[i].FirstPageNo = LoadLE<int32_t>(b);
        items[i].FileID = b[4];
        // With a TotalPageCount of 10, first pages 3 to 9 pass. One bad entry rejects the whole
        // directory.
        if (items[i].FirstPageNo <= 2 || items[i].FirstPageNo >= TotalPageCount ||
            items[i].FileID < dbftTablesList || items[i].FileID > dbftStoredFunctionManager)
            throw EQVLException(50045, msg::SDInvalidEntry,
                                {int64_t(i), items[i].FirstPageNo, items[i].FileID});
    }
    return items;
}

void TQVLSystemDirectory::LoadDirectory() {
    FHandle->OpenFile(SystemDirectoryPageNo);
    FHandle->ReadFile(-1, dbstNone, 0);
    // Assigned only after every entry has passed, so a failed load keeps the previous list.
    FFileList = LoadEntries(*FHandle->GetDataStream(), LPageManager->GetTotalPageCount());
}

void TQVLSystemDirectory::SaveDirectory() {
    TQVLMemoryStream& stream = *FHandle->GetDataStream();
    // Old contents must go first: with no stored count, leftover bytes would be read back as
    // further entries.
    stream.SetSize(0);
    for (const TQVLSystemDirectoryListItem& item : FFileList) {
        uint8_t b[SystemDirectoryItemSize];
        // Same layout as LoadEntries reads: page 7 is stored as 07 00 00 00, followed by the type
        // byte.
        StoreLE<int32_t>(b, item.FirstPageNo);
        b[4] = item.FileID;
        SaveDataToStream(b, SystemDirectoryItemSize, stream, 11834);
    }
    FHandle->WriteFile(-1, dbstNone, 0);
}

// Nothing reaches the disk until SaveDirectory. Duplicates are not refused, and a later entry of
// the same type stays hidden behind the first in GetFileFirstPageNo.
void TQVLSystemDirectory::CreateFile(TQVLDBFileType FileType, int32_t FirstPageNo) {
    FFileList.push_back({FirstPageNo, FileType});
}

int32_t TQVLSystemDirectory::GetFileFirstPageNo(TQVLDBFileType FileType) const {
    for (const TQVLSystemDirectoryListItem& item : FFileList)
        if (item.FileID == FileType) return item.FirstPageNo;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Session slots

TQVLActiveSessionFile::TQVLActiveSessionFile(TQVLDiskPageManager* PageManager,
                                             const TQVLLockParams& aLockParams)
    : LPageManager(PageManager), FLockParams(aLockParams) {}

TQVLActiveSessionFile::~TQVLActiveSessionFile() {
    CloseFile();
}

void TQVLActiveSessionFile::CloseFile() noexcept {
    FHandle.reset();
}

uint32_t TQVLActiveSessionFile::MaxSessionCount() const {
    const uint32_t count = LPageManager->GetDBHeader().MaxSessionCount; // a packed field
    return count;
}

TQVLInternalDBFile& TQVLActiveSessionFile::Handle() const {
    if (FHandle == nullptr)
        throw EQVLException(11849, msg::IFNotOpened, {PageTypeIDActiveSessionList});
    return *FHandle;
}

// The slot count is passed as the file size, one byte per slot. OpenFile must follow before
// Connect.
int32_t TQVLActiveSessionFile::CreateFile(uint32_t aMaxSessionCount) {
    CloseFile();
    FHandle = std::make_unique<TQVLInternalDBFile>(LPageManager, PageTypeIDActiveSessionList, -1,
                                                   true, false);
    FHandle->CreateFile(static_cast<int32_t>(aMaxSessionCount), -1, dbstNone, 0);
    const int32_t page = FHandle->GetStartPageNo();
    CloseFile();
    return page;
}

void TQVLActiveSessionFile::OpenFile(int32_t aStartPageNo) {
    CloseFile();
    // Held locally until the size check passes. On failure no slot file is open, since the earlier
    // one was already closed, and Handle() then raises 11849.
    auto handle = std::make_unique<TQVLInternalDBFile>(LPageManager, PageTypeIDActiveSessionList,
                                                       -1, true, false);
    handle->OpenFile(aStartPageNo);
    // Builds the page list through which a slot number is turned into a page and offset for
    // locking.
    handle->ReadFile(-1, dbstNone, 0);
    if (handle->GetSize() != MaxSessionCount())
        throw EQVLException(50046, msg::ASInvalidSize,
                            {int64_t(handle->GetSize()), int64_t(MaxSessionCount())});
    FHandle = std::move(handle);
}

int32_t TQVLActiveSessionFile::Connect() {
    TQVLInternalDBFile& file = Handle();
    const uint32_t count = MaxSessionCount();
    // LockByte makes a single attempt, so a taken slot is skipped without waiting. With slots 0
    // and 1 held, the loop locks byte 2 and returns 2.
    for (uint32_t byteNo = 0; byteNo < count; ++byteNo)
        if (file.LockByte(byteNo)) return static_cast<int32_t>(byteNo);
    throw EQVLException(10842, msg::ASMaxSessions, {int64_t(count)});
}

void TQVLActiveSessionFile::Disconnect(int32_t SessionID) {
    bool done = false;
    try {
        done = Handle().UnlockByte(SessionID);
    } catch (const EQVLException&) {
        // Engine errors, including 11849 for a slot file that is not open, are folded into the one
        // 20095 below.
        done = false;
    }
    if (!done) throw EQVLException(20095, msg::ASCannotDisconnect);
}

// Locks of this process count too, so the caller's own connected session makes this true.
bool TQVLActiveSessionFile::IsAnySessionConnected() {
    return Handle().IsRegionLocked(0, MaxSessionCount());
}

} // namespace qvl
