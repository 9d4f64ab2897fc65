#include "engines/disk/disk_stored_function_store.h"

#include <cstdint>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/disk_page_manager.h"
#include "platform/exception.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

namespace {

std::unique_ptr<TQVLInternalDBFile> NewHandle(TQVLDiskPageManager* PageManager) {
    return std::make_unique<TQVLInternalDBFile>(PageManager, PageTypeIDStoredFunctions, -1, false,
                                                false);
}

} // namespace

int32_t TQVLDiskStoredFunctionStore::CreateStorage(TQVLDiskPageManager* PageManager) {
    std::unique_ptr<TQVLInternalDBFile> handle = NewHandle(PageManager);
    handle->CreateFile(0, -1, dbstNone, 0);
    PageManager->WriteSFMHeader(TQVLSFMHeader{0, 0});
    return handle->GetStartPageNo();
}

TQVLDiskStoredFunctionStore::TQVLDiskStoredFunctionStore(TQVLStoredFunctionManager& Manager,
                                                         TQVLDiskPageManager* PageManager,
                                                         int32_t StartPageNo)
    : LManager(Manager), LPageManager(PageManager), FHandle(NewHandle(PageManager)) {
    FHandle->OpenFile(StartPageNo);
}

TQVLDiskStoredFunctionStore::~TQVLDiskStoredFunctionStore() = default;

void TQVLDiskStoredFunctionStore::LockByte(int32_t Code) {
    if (!LPageManager->LockStoredFunctions())
        throw EQVLException(Code, msg::SFMCannotLock, {LPageManager->DatabaseFileName()});
}

void TQVLDiskStoredFunctionStore::UnlockByte() noexcept {
    try {
        (void)LPageManager->UnlockStoredFunctions();
    } catch (...) {
    }
}

void TQVLDiskStoredFunctionStore::RefreshCatalogue(bool TakeLockByte, bool TakeManagerLock) {
    if (TakeManagerLock) LManager.Lock(true);
    try {
        if (TakeLockByte) LockByte(12300);
        try {
            TQVLSFMHeader header{0, 0};
            LPageManager->ReadSFMHeader(header);
            // A negative count is read as an empty catalogue.
            if (header.Count < 0) header.Count = 0;
            LManager.FHeader = header;
            if (FNotLoaded || FState != header.State) {
                // Another process may have dropped every function: the catalogue in memory is
                // then emptied as well.
                TQVLMemoryStream empty;
                if (header.Count > 0) {
                    FHandle->ReadFile(-1, dbstNone, 0);
                    TQVLMemoryStream& data = *FHandle->GetDataStream();
                    data.Seek(0, soBeginning);
                    LManager.Load(data, true);
                } else {
                    LManager.Load(empty, true);
                }
                LManager.FHeader = header;
            }
            FState = header.State;
            FNotLoaded = false;
        } catch (...) {
            FNotLoaded = true;
            if (TakeLockByte) UnlockByte();
            throw;
        }
        if (TakeLockByte) UnlockByte();
    } catch (...) {
        if (TakeManagerLock) LManager.Unlock();
        throw;
    }
    if (TakeManagerLock) LManager.Unlock();
}

void TQVLDiskStoredFunctionStore::RefreshIfNotLoaded() {
    if (FNotLoaded) RefreshCatalogue(true, true);
}

void TQVLDiskStoredFunctionStore::StoreCatalogue() {
    // The catalogue is written to memory first, so a manager that cannot write it leaves the
    // file and the header as they were. The header goes last: another process reloads only
    // once the file holds the new catalogue.
    const TQVLSFMHeader header = LManager.FHeader;
    TQVLMemoryStream whole;
    if (header.Count > 0) LManager.Save(whole);
    // The chain is known only after a read.
    if (!FHandle->GetFileRead()) FHandle->ReadFile(-1, dbstNone, 0);
    if (header.Count <= 0) {
        FHandle->EmptyFile(-1, dbstNone, 0);
    } else {
        const int64_t size = whole.GetSize() - SFMHeaderSize;
        if (size < 0 || size > INT32_MAX) throw ERangeError();
        TQVLMemoryStream& data = *FHandle->GetDataStream();
        data.SetSize(0);
        data.Seek(0, soBeginning);
        if (size > 0 &&
            data.Write(whole.GetMemory() + SFMHeaderSize, static_cast<int32_t>(size)) != size)
            throw ERangeError();
        FHandle->WriteFile(-1, dbstNone, 0);
    }
    LPageManager->WriteSFMHeader(header);
    FState = header.State;
    FNotLoaded = false;
}

void TQVLDiskStoredFunctionStore::RunChange(int32_t LockCode, const std::function<void()>& Change) {
    // One write step, begun before the lock byte (the commit lock comes first) and ended before
    // it is released: the catalogue and its header reach the file together.
    TQVLWriteStep step(LPageManager);
    LockByte(LockCode);
    try {
        RefreshCatalogue(false, false);
        Change();
        StoreCatalogue();
        step.Commit();
    } catch (...) {
        FNotLoaded = true;
        UnlockByte();
        throw;
    }
    UnlockByte();
}

} // namespace qvl
