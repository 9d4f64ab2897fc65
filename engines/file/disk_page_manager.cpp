#include "engines/file/disk_page_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <vector>

#include "core/constants.h"
#include "core/crc32.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "platform/text.h"
#include "platform/ticks.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"

namespace qvl {

// Moves the write stamp, and with TableList the table-list stamp, on when it is made and again
// when it goes: around a write, or work that may change the file by other means (a playback, a
// step thrown away, an open or close).
class TFileStampMove {
public:
    TFileStampMove(TQVLDiskPageManager& Pages, bool TableList) noexcept
        : FPages(Pages), FTableList(TableList) {
        Move();
    }
    ~TFileStampMove() { Move(); }
    TFileStampMove(const TFileStampMove&) = delete;
    TFileStampMove& operator=(const TFileStampMove&) = delete;

private:
    void Move() noexcept {
        FPages.FWriteStamp.fetch_add(1, std::memory_order_acq_rel);
        if (FTableList) FPages.MoveTLStamp();
    }
    TQVLDiskPageManager& FPages;
    bool FTableList;
};

TQVLDBHeader LoadDBHeader(const uint8_t* b) noexcept {
    TQVLDBHeader h{};
    std::memcpy(h.Signature, b, 4);
    h.Version = LoadLE<double>(b + 4);
    h.PageSize = LoadLE<uint16_t>(b + 12);
    h.HeaderSize = LoadLE<uint16_t>(b + 14);
    h.ExtentPageCount = LoadLE<uint16_t>(b + 16);
    h.MaxSessionCount = LoadLE<uint32_t>(b + 18);
    h.ReservedSize = LoadLE<uint32_t>(b + 22);
    std::memcpy(&h.CryptoHeader, b + 26, sizeof(TQVLCryptoHeader));
    h.FSMHeaderSize = b[294];
    h.TLHeaderSize = b[295];
    h.LockedBytesCount = b[296];
    h.FUnicodeNames = b[297];
    return h;
}

void StoreDBHeader(uint8_t* b, const TQVLDBHeader& h) noexcept {
    std::memcpy(b, h.Signature, 4);
    StoreLE<double>(b + 4, h.Version);
    StoreLE<uint16_t>(b + 12, h.PageSize);
    StoreLE<uint16_t>(b + 14, h.HeaderSize);
    StoreLE<uint16_t>(b + 16, h.ExtentPageCount);
    StoreLE<uint32_t>(b + 18, h.MaxSessionCount);
    StoreLE<uint32_t>(b + 22, h.ReservedSize);
    std::memcpy(b + 26, &h.CryptoHeader, sizeof(TQVLCryptoHeader));
    b[294] = h.FSMHeaderSize;
    b[295] = h.TLHeaderSize;
    b[296] = h.LockedBytesCount;
    b[297] = h.FUnicodeNames;
}

namespace {

// One byte value for the fill of new encrypted pages.
uint8_t RandomFillByte() {
    static thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<uint8_t>((engine() & 0x7FFFFFFF) ^ GetTicks());
}

// Encrypts or decrypts one unit. A cipher failure (a block mode over a unit that is not a whole
// number of blocks, as a header of another writer may ask for) raises Code with its message.
void CodeUnit(const TQVLCryptoInfo& Info, void* Buffer, int32_t Size, bool Encrypt, int32_t Code) {
    try {
        if (Encrypt)
            EncryptBuffer(Info, Buffer, Size);
        else
            DecryptBuffer(Info, Buffer, Size);
    } catch (const EQVLException&) {
        throw;
    } catch (const Exception& e) {
        throw EQVLException(Code, e.Message());
    }
}

} // namespace

TQVLDiskPageManager::TQVLDiskPageManager(const TQVLLockParams& aLockParams)
    : FDatabaseFileThreadSync(
          std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)),
      FFSMThreadSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
          false, this, "TQVLDiskPageManager", "FreeSpaceManager")),
      FTLThreadSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
          false, this, "TQVLDiskPageManager", "TablesList")),
      FDatabaseFile(std::make_unique<TQVLDatabaseFile>()), FLockParams(aLockParams),
      FTicks([] { return GetTicks(); }), FSleep([](uint32_t ms) { Sleep(ms); }) {
    FDiskPageManager = true;
}

TQVLDiskPageManager::~TQVLDiskPageManager() {
    StopCheckpointer();
    FreeCache();
    try {
        CloseDatabase();
    } catch (...) {
    }
    FDatabaseFreeSpaceManager.reset();
    SecureFill(FCryptoInfo.Password.data(), FCryptoInfo.Password.size(), 0);
    FCryptoInfo.Password.clear();
    SecureFill(&FCryptoInfo.KeyInfo, sizeof(FCryptoInfo.KeyInfo), 0);
    SecureFill(FCryptoInfo.InitVector, sizeof(FCryptoInfo.InitVector), 0);
    FCryptoInfo.InitVectorSize = 0;
    FCryptoInfo.CryptoAlgorithm = 0;
    FCryptoInfo.CryptoMode = 0;
    FCryptoInfo.UseInitVector = false;
}

void TQVLDiskPageManager::SetLockWaitClock(TTickSource Ticks, TSleeper Sleep) {
    FTicks = std::move(Ticks);
    FSleep = std::move(Sleep);
}

// ---------------------------------------------------------------------------------------------
// Creation, opening, closing

void TQVLDiskPageManager::InitDBHeader() {
    FDBHeader = TQVLDBHeader{};
    std::memcpy(FDBHeader.Signature, DatabaseSignature.data(), 4);
    FDBHeader.Version = DBCurrentVersion;
    FDBHeader.HeaderSize = DBHeaderSize;
    FDBHeader.ReservedSize = 0;
    FDBHeader.FSMHeaderSize = FSMHeaderSize;
    FDBHeader.TLHeaderSize = TLHeaderSize;
    FDBHeader.LockedBytesCount = LockedBytesCount;
    FDBHeader.MaxSessionCount = 1;
    FOffsetToDBHeader = 0;
    FOffsetToFSMHeader = DBHeaderSize;
    FOffsetToTLHeader = FOffsetToFSMHeader + FSMHeaderSize;
    FOffsetToSFMHeader = FOffsetToTLHeader + TLHeaderSize;
    FOffsetToLockedBytes = FOffsetToSFMHeader + SFMHeaderSize;
    FOffsetToFirstPage = FOffsetToLockedBytes + LockedBytesCount;
}

void TQVLDiskPageManager::CreateAndOpenDatabase(const std::string& DatabaseFileName,
                                                const std::u16string& DatabaseFileNameUnicode,
                                                uint32_t MaxSessionCount, uint16_t PageSize,
                                                uint16_t ExtentPageCount, bool UnicodeNames) {
    TFileStampMove stamps(*this, true);
    if (FDatabaseFile->GetIsOpened()) throw EQVLException(10461, msg::DPMInUse, {DatabaseFileName});
    // The geometry is checked before the file is touched.
    if (PageSize < MinPageSize)
        throw EQVLException(50030, msg::DPMInvalidPageSize, {PageSize, MinPageSize, MaxPageSize});
    if (ExtentPageCount < MinExtentPageCount)
        throw EQVLException(50028, msg::FSMTooSmallExtentPageCount);
    if (ExtentPageCount > MaxExtentPageCount)
        throw EQVLException(50031, msg::DPMInvalidExtentPageCount,
                            {ExtentPageCount, MinExtentPageCount, MaxExtentPageCount});
    const int32_t pagePerPFS = 8 * (PageSize - DiskPageHeaderSize);
    if (pagePerPFS % ExtentPageCount != 0)
        throw EQVLException(50032, msg::DPMExtentNotDividingPFS, {ExtentPageCount, pagePerPFS});

    // A journal beside the name belongs to a file that is gone now.
    RemoveJournalOf(!DatabaseFileNameUnicode.empty() ? WideToUtf8(DatabaseFileNameUnicode)
                                                     : AnsiToOSFileName(DatabaseFileName));
    RemoveLogOf(!DatabaseFileNameUnicode.empty() ? WideToUtf8(DatabaseFileNameUnicode)
                                                 : AnsiToOSFileName(DatabaseFileName));
    FDatabaseFile->CreateAndOpenFile(DatabaseFileName, DatabaseFileNameUnicode);
    try {
        OpenedFile();
        FReadOnly = false;
        FExclusive = true;
        FSizeSettled = true;
        InitDBHeader();
        FDBHeader.FUnicodeNames = UnicodeNames ? 0xFF : 0;
        FDBHeader.MaxSessionCount = MaxSessionCount;
        FDBHeader.PageSize = PageSize;
        FDBHeader.ExtentPageCount = ExtentPageCount;
        MakeCryptoHeader(FCryptoInfo, FDBHeader.CryptoHeader);
        SetPageSizes(PageSize, DiskPageHeaderSize);
        TQVLWriteStep step(this);
        WriteDBHeader();
        FDatabaseFreeSpaceManager =
            std::make_unique<TQVLDatabaseFreeSpaceManager>(this, FLockParams);
        FDatabaseFreeSpaceManager->CreateFreeSpaceManager();
        // The new file is whole and synced before a log starts beside it.
        step.Commit(GetExclusiveLog());
        if (GetExclusiveLog()) StartLog();
    } catch (...) {
        try {
            CancelChanges();
        } catch (...) {
        }
        ClearCache();
        AbandonFile();
        try {
            FDatabaseFile->DeleteFile();
        } catch (...) {
        }
        RemoveJournalOf(FDatabaseFile->OSFileName());
        throw;
    }
}

void TQVLDiskPageManager::AbandonFile() noexcept {
    FDatabaseFreeSpaceManager.reset();
    DropLog();
    if (FJournal) {
        FEarlierJournalSyncs += FJournal->GetSyncCount();
        FJournal.reset();
        FJournalSettled = false;
    }
    if (FDatabaseFile->GetIsOpened()) {
        try {
            FDatabaseFile->CloseFile();
        } catch (...) {
        }
    }
    FOffsetToDBHeader = -1;
    FSizeSettled = false;
}

void TQVLDiskPageManager::CheckHeaderAndComputeOffsets() {
    const TQVLDBHeader& h = FDBHeader;
    if (h.PageSize < MinStructuralPageSize)
        throw EQVLException(50033, msg::DPMInvalidPageSize,
                            {h.PageSize, MinStructuralPageSize, MaxPageSize});
    const int32_t pagePerPFS = 8 * (h.PageSize - DiskPageHeaderSize);
    // The pages of one GAM interval (pagePerPFS x ExtentPageCount) must be a page number too.
    const int32_t maxExtent = std::min(pagePerPFS, INT32_MAX / pagePerPFS);
    if (h.ExtentPageCount < MinExtentPageCount || h.ExtentPageCount > maxExtent)
        throw EQVLException(50034, msg::DPMInvalidExtentPageCount,
                            {h.ExtentPageCount, MinExtentPageCount, maxExtent});
    if (h.HeaderSize < DBHeaderSize || h.FSMHeaderSize < FSMHeaderSize ||
        h.TLHeaderSize < TLHeaderSize || h.LockedBytesCount < LockedBytesCount)
        throw EQVLException(50035, msg::DPMInvalidHeaderSizes,
                            {h.HeaderSize, h.FSMHeaderSize, h.TLHeaderSize, h.LockedBytesCount});
    // Every term is below 2^32 and H lies inside the file: no overflow.
    FOffsetToFSMHeader = FOffsetToDBHeader + h.HeaderSize;
    FOffsetToTLHeader = FOffsetToFSMHeader + h.FSMHeaderSize;
    if (h.Version >= DBStoredFunctionsVersion) {
        FOffsetToSFMHeader = FOffsetToTLHeader + h.TLHeaderSize;
        FOffsetToLockedBytes = FOffsetToSFMHeader + SFMHeaderSize;
    } else {
        FOffsetToSFMHeader = -1;
        FOffsetToLockedBytes = FOffsetToTLHeader + h.TLHeaderSize;
    }
    FOffsetToFirstPage = FOffsetToLockedBytes + h.LockedBytesCount + int64_t(h.ReservedSize);
    const int64_t size = FDatabaseFile->GetSize();
    if (FOffsetToFirstPage > size)
        throw EQVLException(50036, msg::DPMHeaderOffsetsOutsideFile, {FOffsetToFirstPage, size});
}

void TQVLDiskPageManager::OpenDatabase(const std::string& DatabaseFileName,
                                       const std::u16string& DatabaseFileNameUnicode,
                                       bool& aReadOnly, bool aExclusive, bool DoNotCheckPassword) {
    TFileStampMove stamps(*this, true);
    // Checked first: the modes of an open database must not change.
    if (FDatabaseFile->GetIsOpened()) throw EQVLException(10462, msg::DPMInUse, {DatabaseFileName});
    FExclusive = aExclusive;
    FReadOnly = aReadOnly;
    TQVLAccessMode access = aReadOnly ? amReadOnly : amReadWrite;
    TQVLShareMode share = aExclusive ? smExclusive : smShared;
    FDatabaseFile->OpenFile(DatabaseFileName, DatabaseFileNameUnicode, access, share, false);
    if (access == amReadOnly) {
        FReadOnly = true;
        aReadOnly = true;
    }
    try {
        OpenedFile();
        RefuseJournalBesideLog();
        RecoverOnOpen();
        RecoverLogOnOpen();
        FSizeSettled = false;
        // A file that begins with the signature is this database, whatever its header holds:
        // a header that fails its checks is refused below, never searched past (a database
        // image stored in a page would be taken for it). Only a file that begins otherwise (a
        // database appended to an executable) is searched.
        FOffsetToDBHeader = BeginsWithSignature() ? 0 : GetOffsetToDBHeader();
        if (FOffsetToDBHeader < 0)
            throw EQVLException(11289, msg::DPMSignatureNotFound, {DatabaseFileName});
        ReadDBHeader();
        CheckHeaderAndComputeOffsets();
        SetPageSizes(FDBHeader.PageSize, DiskPageHeaderSize);
        FCryptoInfo.CryptoAlgorithm = FDBHeader.CryptoHeader.CryptoAlgorithm;
        FCryptoInfo.CryptoMode = FDBHeader.CryptoHeader.CryptoMode;
        if (std::memcmp(FDBHeader.Signature, DatabaseSignature.data(), 4) != 0)
            throw EQVLException(
                10470, msg::DPMInvalidSignature,
                {std::string(FDBHeader.Signature, 4), std::string(DatabaseSignature.data(), 4)});
        if (!(FDBHeader.Version >= MinDBVersion && FDBHeader.Version <= MaxDBVersion))
            throw EQVLException(10637, msg::DPMInvalidVersion,
                                {FDBHeader.Version, DBCurrentVersion});
        if (!DoNotCheckPassword) {
            if (!IsCryptoHeaderValid(FDBHeader.CryptoHeader, FCryptoInfo))
                throw EQVLException(10712, msg::DPMInvalidKey, {FDatabaseFile->DisplayName()});
            // Only ever switched on: another database of the process may still be encrypted.
            if (IsEncrypted()) CryptoInUse = true;
        }
        FDatabaseFreeSpaceManager =
            std::make_unique<TQVLDatabaseFreeSpaceManager>(this, FLockParams);
        if (FExclusive) ReadFSMHeader(FDatabaseFreeSpaceManager->Header());
        // The size is only checked here: nothing is cut or added before the database's
        // directory has loaded (SettleFileSize), so that a damaged header destroys nothing.
        if (!LockFreeSpaceManager(false))
            throw EQVLException(12297, msg::DPMLockingFSM, {FDatabaseFile->DisplayName()});
        try {
            CheckFileSize(false);
        } catch (...) {
            UnlockFreeSpaceManager();
            throw;
        }
        UnlockFreeSpaceManager();
        if (FExclusive && !FReadOnly && GetExclusiveLog()) StartLog();
    } catch (...) {
        AbandonFile();
        throw;
    }
}

bool TQVLDiskPageManager::BeginsWithSignature() {
    TQVLDatabaseFileLock lock(*this);
    if (FDatabaseFile->GetSize() < 4) return false;
    char start[4];
    FDatabaseFile->ReadBuffer(start, 4, 0, 11295);
    return std::memcmp(start, DatabaseSignature.data(), 4) == 0;
}

bool TQVLDiskPageManager::CheckFileSize(bool Grow) {
    const int32_t total = FDatabaseFreeSpaceManager->Header().TotalPageCount;
    const int64_t need = FOffsetToFirstPage + int64_t(total) * FPageSize;
    int64_t size;
    {
        TQVLDatabaseFileLock lock(*this);
        size = FDatabaseFile->GetSize();
    }
    if (need <= size) {
        // A longer file is what a writer that died leaves after freeing its last pages.
        if (need == size) FSizeSettled = true;
        return false;
    }
    // The maps reach the file with the header that counts their pages, but the pages counted
    // behind them only with the transaction that fills them: a writer that died leaves them
    // unwritten. The last map page, though, lies inside the file.
    const int32_t perMapPage = FDatabaseFreeSpaceManager->GetPagePerPFSPage();
    const int32_t lastMap = (total - 1) - (total - 1) % perMapPage;
    const int64_t mapsEnd = FOffsetToFirstPage + (int64_t(lastMap) + 1) * FPageSize;
    if (mapsEnd > size)
        throw EQVLException(50240, msg::DPMPageCountBeyondFile, {total, need, size});
    return Grow && need - size <= int64_t(FDBHeader.ExtentPageCount) * FPageSize;
}

void TQVLDiskPageManager::SettleFileSize() {
    if (!FDatabaseFile->GetIsOpened() || !FDatabaseFreeSpaceManager || FOffsetToDBHeader < 0)
        throw EQVLException(10459, msg::DPMNotOpened);
    TQVLWriteStep step(this);
    if (!LockFreeSpaceManager(true))
        throw EQVLException(12297, msg::DPMLockingFSM, {FDatabaseFile->DisplayName()});
    try {
        // Pages counted but never written are added when they are few (zeros that their
        // writer, when it lives, overwrites).
        if (CheckFileSize(true)) AdjustFileSize();
        // A file longer than its count keeps its length, now and at the close: the count may
        // be what is damaged, and the bytes past it a table's pages.
        const int64_t need =
            FOffsetToFirstPage +
            int64_t(FDatabaseFreeSpaceManager->Header().TotalPageCount) * FPageSize;
        {
            TQVLDatabaseFileLock lock(*this);
            FSizeSettled = FDatabaseFile->GetSize() <= need;
        }
        step.Commit();
    } catch (...) {
        UnlockFreeSpaceManager();
        throw;
    }
    UnlockFreeSpaceManager();
}

void TQVLDiskPageManager::CloseDatabase() {
    TFileStampMove stamps(*this, true);
    // A background checkpoint ends first: the close copies the log itself.
    StopCheckpointer();
    if (FDatabaseFile->GetIsOpened()) {
        // After a failed sync nothing more is written: the journal stays for the next open.
        if (FOffsetToDBHeader >= 0 && FDatabaseFreeSpaceManager && !FSyncFailed.load()) {
            try {
                // The last step makes every step before it durable, so the journal can go.
                TQVLWriteStep step(this);
                if (!LockFreeSpaceManager(true)) {
                    AbandonFile();
                    throw EQVLException(12298, msg::DPMLockingFSM, {DatabaseFileName()});
                }
                try {
                    // A size that never settled (a refused or unfinished open) stays.
                    if (FSizeSettled) AdjustFileSize();
                    step.Commit(!FReadOnly);
                } catch (...) {
                    UnlockFreeSpaceManager();
                    throw;
                }
                UnlockFreeSpaceManager();
            } catch (...) {
                AbandonFile();
                throw;
            }
            // The close's own step may have asked for a background checkpoint.
            StopCheckpointer();
            if (FUseLog) {
                // Everything committed goes into the file; a log that could not be copied
                // stays for the next open.
                try {
                    CheckpointLog(true);
                    if (FLog) {
                        FEarlierLogSyncs += FLog->GetSyncCount();
                        FLog->Remove();
                    }
                } catch (...) {
                }
            }
            // An empty journal goes, unless another process is writing (it may be using it).
            if (FJournal && !FReadOnly && FDatabaseFile->LockByte(CommitLockOffset, 1)) {
                try {
                    if (FJournal->Inspect() == TQVLDatabaseJournal::jsEmpty) FJournal->Remove();
                } catch (...) {
                }
                FDatabaseFile->UnlockByte(CommitLockOffset, 1);
            }
        }
        FDatabaseFreeSpaceManager.reset();
        DropLog();
        FOffsetToDBHeader = -1;
        FSizeSettled = false;
        // The shared pages belong to this file.
        if (FCache) ClearCache();
        if (FJournal) {
            FEarlierJournalSyncs += FJournal->GetSyncCount();
            FJournal.reset();
            FJournalSettled = false;
        }
        FDatabaseFile->CloseFile();
    }
    FDatabaseFreeSpaceManager.reset();
}

// ---------------------------------------------------------------------------------------------
// Prologue

void TQVLDiskPageManager::ReadDBHeader() {
    if (!FDatabaseFile->GetIsOpened()) throw EQVLException(10459, msg::DPMNotOpened);
    uint8_t buffer[DBHeaderSize];
    {
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->ReadBuffer(buffer, DBHeaderSize, FOffsetToDBHeader, 10464);
    }
    FDBHeader = LoadDBHeader(buffer);
}

void TQVLDiskPageManager::WriteDBHeader() {
    uint8_t buffer[DBHeaderSize];
    StoreDBHeader(buffer, FDBHeader);
    InStep([&] { FDatabaseFile->WriteBuffer(buffer, DBHeaderSize, FOffsetToDBHeader, 10462); });
}

void TQVLDiskPageManager::ReadFSMHeader(TQVLFSMHeader& Header) {
    GuardFile();
    uint8_t b[FSMHeaderSize];
    {
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->ReadBuffer(b, FSMHeaderSize, FOffsetToFSMHeader, 11780);
    }
    TQVLFSMHeader h;
    h.TotalPageCount = LoadLE<int32_t>(b);
    h.FreePageCount = LoadLE<int32_t>(b + 4);
    h.State = LoadLE<uint32_t>(b + 8);
    // Counts that would make the page arithmetic or the file size unsafe are refused; the
    // in-memory header keeps its last good value.
    if (h.TotalPageCount < 3 || h.FreePageCount < 0 || h.FreePageCount > h.TotalPageCount ||
        FOffsetToFirstPage > INT64_MAX - int64_t(h.TotalPageCount) * FPageSize)
        throw EQVLException(50037, msg::DPMInvalidFSMHeader, {h.TotalPageCount, h.FreePageCount});
    Header = h;
}

void TQVLDiskPageManager::WriteFSMHeader(const TQVLFSMHeader& Header) {
    uint8_t b[FSMHeaderSize];
    StoreLE<int32_t>(b, Header.TotalPageCount);
    StoreLE<int32_t>(b + 4, Header.FreePageCount);
    StoreLE<uint32_t>(b + 8, Header.State);
    InStep([&] { FDatabaseFile->WriteBuffer(b, FSMHeaderSize, FOffsetToFSMHeader, 11781); });
}

void TQVLDiskPageManager::ReadTLHeader(TQVLTLHeader& Header) {
    GuardFile();
    uint8_t b[TLHeaderSize];
    {
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->ReadBuffer(b, TLHeaderSize, FOffsetToTLHeader, 11782);
    }
    Header.TableCount = LoadLE<uint32_t>(b);
    Header.State = LoadLE<uint32_t>(b + 4);
    Header.StatePageCount = LoadLE<uint32_t>(b + 8);
}

uint64_t TQVLDiskPageManager::WriteTLHeader(const TQVLTLHeader& Header) {
    uint8_t b[TLHeaderSize];
    StoreLE<uint32_t>(b, Header.TableCount);
    StoreLE<uint32_t>(b + 4, Header.State);
    StoreLE<uint32_t>(b + 8, Header.StatePageCount);
    // Moved before the write too: a reader that takes the stamp while the bytes change reads
    // the header again next time.
    MoveTLStamp();
    try {
        InStep([&] { FDatabaseFile->WriteBuffer(b, TLHeaderSize, FOffsetToTLHeader, 11783); });
    } catch (...) {
        MoveTLStamp();
        throw;
    }
    return MoveTLStamp();
}

void TQVLDiskPageManager::ReadSFMHeader(TQVLSFMHeader& Header) {
    if (FOffsetToSFMHeader < 0) return;
    GuardFile();
    uint8_t b[SFMHeaderSize];
    {
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->ReadBuffer(b, SFMHeaderSize, FOffsetToSFMHeader, 12173);
    }
    Header.Count = LoadLE<int32_t>(b);
    Header.State = LoadLE<uint32_t>(b + 4);
}

void TQVLDiskPageManager::WriteSFMHeader(const TQVLSFMHeader& Header) {
    if (FOffsetToSFMHeader < 0) return;
    uint8_t b[SFMHeaderSize];
    StoreLE<int32_t>(b, Header.Count);
    StoreLE<uint32_t>(b + 4, Header.State);
    InStep([&] { FDatabaseFile->WriteBuffer(b, SFMHeaderSize, FOffsetToSFMHeader, 12174); });
}

int64_t TQVLDiskPageManager::GetPageOffset(int32_t PageNo) const {
    if (PageNo < 0) throw EQVLException(10471, msg::DPMInvalidPageNo, {PageNo});
    return FOffsetToFirstPage + int64_t(PageNo) * FPageSize;
}

void TQVLDiskPageManager::AdjustFileSize() {
    if (!FDatabaseFile->GetIsOpened() || FOffsetToDBHeader < 0 ||
        FDatabaseFile->GetAccessMode() != amReadWrite || !FDatabaseFreeSpaceManager)
        return;
    const int64_t size = FOffsetToFirstPage +
                         int64_t(FDatabaseFreeSpaceManager->Header().TotalPageCount) * FPageSize;
    InStep([&] {
        if (FDatabaseFile->GetSize() != size) FDatabaseFile->SetSize(size);
    });
}

// ---------------------------------------------------------------------------------------------
// Pages

int32_t TQVLDiskPageManager::GetPageCount() {
    return GetTotalPageCount();
}

bool TQVLDiskPageManager::IsSystemPageNo(int32_t PageNo) const {
    return FDBHeader.Version >= DBStoredFunctionsVersion ? PageNo <= 6 : PageNo <= 5;
}

bool TQVLDiskPageManager::IsPageUnencrypted(const TQVLPage* Page) const {
    if (Page->GetStateType() == dbstFreeSpaceManager || Page->GetStateType() == dbstTableLockFile)
        return true;
    if (Page->GetPageBuffer() == nullptr) return false;
    const uint16_t type = LoadLE<uint16_t>(Page->GetPageBuffer() + 16);
    return type == PageTypeIDActiveSessionList || type == PageTypeIDTableLocks;
}

void TQVLDiskPageManager::InitPageForImage(TQVLPage* aPage) {
    aPage->AllocPageBuffer(false);
    aPage->SetOwnBuffer(true);
}

void TQVLDiskPageManager::InitPage(TQVLPage* aPage) {
    // Every byte is filled below.
    aPage->AllocPageBuffer(false);
    aPage->SetOwnBuffer(true);
    uint8_t* b = aPage->GetPageBuffer();
    if (IsEncrypted())
        std::memset(b, RandomFillByte(), FPageSize);
    else
        std::memset(b, 0, FPageSize);
    std::memcpy(b, DiskPageSignature, 4);
    StoreLE<int32_t>(b + 4, -1);
    StoreLE<int32_t>(b + 8, -1);
    StoreLE<uint16_t>(b + 16, PageTypeIDEmpty);
}

void TQVLDiskPageManager::InternalReadPage(TQVLPage* aPage) {
    if (aPage->GetPageBuffer() == nullptr) {
        aPage->AllocPageBuffer();
        aPage->SetOwnBuffer(true);
    }
    const int64_t offset = GetPageOffset(aPage->GetPageNo());
    GuardFile();
    TQVLDatabaseFileLock lock(*this);
    if (!IsEncrypted() || IsPageUnencrypted(aPage)) {
        FDatabaseFile->ReadBuffer(aPage->GetPageBuffer(), FPageSize, offset, 10466);
        return;
    }
    std::vector<uint8_t> temp(FPageSize);
    FDatabaseFile->ReadBuffer(temp.data(), FPageSize, offset, 10716);
    CodeUnit(FCryptoInfo, temp.data(), FPageSize, false, 10716);
    std::memcpy(aPage->GetPageBuffer(), temp.data(), FPageSize);
    SecureFill(temp.data(), temp.size(), 0);
}

void TQVLDiskPageManager::InternalWritePage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12290, msg::NilPointerOccured);
    if (aPage->IsHeaderCorrupted()) RaiseCorruptedPageHeader(12291, aPage, this);
    const int64_t offset = GetPageOffset(aPage->GetPageNo());
    if (!IsEncrypted() || IsPageUnencrypted(aPage)) {
        InStep(
            [&] { FDatabaseFile->WriteBuffer(aPage->GetPageBuffer(), FPageSize, offset, 10469); });
        return;
    }
    std::vector<uint8_t> temp(aPage->GetPageBuffer(), aPage->GetPageBuffer() + FPageSize);
    CodeUnit(FCryptoInfo, temp.data(), FPageSize, true, 10715);
    InStep([&] { FDatabaseFile->WriteBuffer(temp.data(), FPageSize, offset, 10715); });
}

int32_t TQVLDiskPageManager::DirectAddPage() {
    const int32_t pageNo = FDatabaseFreeSpaceManager->GetPage();
    // The count is read under the free-space lock: another thread may be allocating.
    if (pageNo < 0 || pageNo >= GetTotalPageCount())
        throw EQVLException(10707, msg::DPMInvalidPageNo, {pageNo});
    return pageNo;
}

void TQVLDiskPageManager::InternalAddPage(TQVLPage* aPage) {
    aPage->SetPageNo(DirectAddPage());
    InitPage(aPage);
}

void TQVLDiskPageManager::AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd,
                                   bool ConsecutiveOrder) {
    FDatabaseFreeSpaceManager->GetPages(Pages, NumPagesToAdd, ConsecutiveOrder);
}

void TQVLDiskPageManager::RemovePages(const TQVLPageArray& Pages, int32_t NumPagesFromEnd) {
    FDatabaseFreeSpaceManager->FreePages(&Pages, NumPagesFromEnd);
}

void TQVLDiskPageManager::InternalRemovePage(int32_t PageNo) {
    FDatabaseFreeSpaceManager->FreePage(PageNo);
}

void TQVLDiskPageManager::FlushFileBuffers() {
    if (FReadOnly || !FDatabaseFile->GetIsOpened()) return;
    TQVLWriteStep step(this);
    step.Commit(true);
}

void TQVLDiskPageManager::DirectReadPagePart(void* Buffer, int32_t PageNo, int32_t Offset,
                                             int32_t Count, bool DoNotEncrypt) {
    if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > FPageSize)
        throw EQVLException(10476, msg::DPMInvalidPageOffset, {int64_t(Offset) + Count, FPageSize});
    const int64_t pos = GetPageOffset(PageNo) + Offset;
    GuardFile();
    TQVLDatabaseFileLock lock(*this);
    if (!IsEncrypted() || DoNotEncrypt) {
        FDatabaseFile->ReadBuffer(Buffer, Count, pos, 10474);
        return;
    }
    FDatabaseFile->ReadBuffer(Buffer, Count, pos, 10724);
    CodeUnit(FCryptoInfo, Buffer, Count, false, 10724);
}

void TQVLDiskPageManager::DirectWritePagePart(const void* Buffer, int32_t PageNo, int32_t Offset,
                                              int32_t Count, bool DoNotEncrypt) {
    if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > FPageSize)
        throw EQVLException(10477, msg::DPMInvalidPageOffset, {int64_t(Offset) + Count, FPageSize});
    const int64_t pos = GetPageOffset(PageNo) + Offset;
    if (!IsEncrypted() || DoNotEncrypt) {
        InStep([&] { FDatabaseFile->WriteBuffer(Buffer, Count, pos, 10475); });
        return;
    }
    const uint8_t* src = static_cast<const uint8_t*>(Buffer);
    std::vector<uint8_t> temp(src, src + Count);
    CodeUnit(FCryptoInfo, temp.data(), Count, true, 10725);
    InStep([&] { FDatabaseFile->WriteBuffer(temp.data(), Count, pos, 10725); });
}

void TQVLDiskPageManager::DirectReadFileBuffer(void* Buffer, int64_t Position, int64_t Count,
                                               int32_t ErrorCode) {
    TQVLDatabaseFileLock lock(*this);
    FDatabaseFile->ReadBuffer(Buffer, Count, Position, ErrorCode);
}

void TQVLDiskPageManager::DirectWriteFileBuffer(const void* Buffer, int64_t Position, int64_t Count,
                                                int32_t ErrorCode) {
    TFileStampMove stamps(*this, true);
    // Outside a step the bytes go in a step of their own, which writes them before it returns:
    // the journal then records the block as it now stands. Written behind its back, a block
    // that an earlier step of the journal wrote would no longer match that step's record, and
    // a playback would take the step for one that never reached the file and undo it, with
    // every step after it.
    if (!InWriteStep() && !FReadOnly) {
        InStep([&] { FDatabaseFile->WriteBuffer(Buffer, Count, Position, ErrorCode); });
        return;
    }
    TQVLDatabaseFileLock lock(*this);
    FDatabaseFile->WriteThrough(Buffer, Count, Position, ErrorCode);
}

// ---------------------------------------------------------------------------------------------
// Write steps and the journal

namespace {

// The database file as a playback sees it: the file itself, whatever step is open.
class TFileTarget : public TQVLJournalTarget {
public:
    explicit TFileTarget(TQVLDatabaseFile& File) : FFile(File) {}
    int64_t Size() override { return FFile.GetRawSize(); }
    bool Read(int64_t Pos, void* Buffer, int64_t Count) override {
        if (Pos < 0 || Count < 0 || Pos > FFile.GetRawSize() - Count) return false;
        FFile.ReadRaw(Buffer, Count, Pos, 50209);
        return true;
    }
    void Write(int64_t Pos, const void* Buffer, int64_t Count) override {
        FFile.WriteRaw(Buffer, Count, Pos, 50208);
    }
    void SetSize(int64_t Size) override { FFile.SetRawSize(Size); }

private:
    TQVLDatabaseFile& FFile;
};

} // namespace

template <typename TWork> void TQVLDiskPageManager::InStep(TWork Work) {
    BeginWriteStep();
    try {
        {
            TQVLDatabaseFileLock lock(*this);
            TFileStampMove stamp(*this, false);
            ++FStepWrites;
            Work();
        }
        const TQVLWriteStepBuffer* buffer = FDatabaseFile->GetStepBuffer();
        // A step too large to hold writes what it has so far; it stays undoable. Through the
        // log it first moves to the journal for the rest of the step (SuspendLog).
        if (buffer != nullptr && buffer->GetHeldBytes() > FStepMemoryLimit) {
            if (FUseLog) SuspendLog();
            WriteOutStep(false, false);
        }
    } catch (...) {
        AbortWriteStep();
        throw;
    }
    EndWriteStep(false);
}

TQVLBlockLayout TQVLDiskPageManager::Layout() const noexcept {
    return {FOffsetToDBHeader, FOffsetToFirstPage, FPageSize};
}

int64_t TQVLDiskPageManager::GetSyncCount() const noexcept {
    return FDatabaseSyncCount.load() + FEarlierJournalSyncs +
           (FJournal ? FJournal->GetSyncCount() : 0) + FEarlierLogSyncs +
           (FLog ? FLog->GetSyncCount() : 0);
}

void TQVLDiskPageManager::SetJournalLimits(int64_t StepMemoryLimit, int64_t JournalLimit) {
    FStepMemoryLimit = StepMemoryLimit;
    FJournalLimit = JournalLimit;
}

std::string TQVLDiskPageManager::GetJournalFileName() const {
    return FDatabaseFile->GetIsOpened() ? FJournalFileName : std::string();
}

void TQVLDiskPageManager::SyncDatabase() {
    ++FDatabaseSyncCount;
    // After a failure nothing more is written, the journal stays, and the next open finds the
    // last whole state.
    SyncOrStopChanges([&] { FDatabaseFile->FlushFileBuffers(); });
}

void TQVLDiskPageManager::OpenedFile() {
    FJournalFileName = JournalFileNameOf(FDatabaseFile->OSFileName());
    FSyncFailed = false;
    FPlaybackPending = false;
}

const std::string& TQVLDiskPageManager::JournalName() {
    if (FJournalFileName.empty()) FJournalFileName = JournalFileNameOf(FDatabaseFile->OSFileName());
    return FJournalFileName;
}

void TQVLDiskPageManager::GuardFile() const {
    if (FPlaybackPending.load())
        throw EQVLException(50222, msg::JournalPlaybackPending,
                            {DatabaseFileName(), FJournalFileName});
}

void TQVLDiskPageManager::AcquireCommitLock() {
    // A background checkpoint waiting for the commit lock goes first (it holds it for a few
    // syncs): steps taken back to back would keep it out.
    for (int i = 0; i < 2000 && FCheckpointerWaiting.load(std::memory_order_relaxed); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    const uint32_t limit = LockWaitLimit();
    if (!FStepMutex.try_lock_for(std::chrono::milliseconds(limit)))
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(limit)});
    if (FDatabaseFile->GetIsOpened() && !WaitForFileByte(CommitLockOffset, true)) {
        FStepMutex.unlock();
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(limit)});
    }
    FStepOwner = std::this_thread::get_id();
    FStepDepth = 1;
    FStepDoomed = false;
    FStepFlush = false;
    FStepWroteOut = false;
    FStepWrites = 0;
    FStepMarks.clear();
    FStepBlocks.clear();
}

void TQVLDiskPageManager::ReleaseCommitLock(bool KeepBuffer) noexcept {
    if (FCarried && FDatabaseFile->GetStepBuffer() != nullptr)
        FDatabaseFile->GetStepBuffer()->Recycle(*FCarried);
    if (!KeepBuffer) {
        // Other threads read through the buffer under the file lock.
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->EndStepBuffer();
    }
    FCarried.reset();
    FStepBlocks.clear();
    FStepDepth = 0;
    FStepOwner = std::thread::id();
    if (FDatabaseFile->GetIsOpened()) {
        try {
            FDatabaseFile->UnlockByte(CommitLockOffset, 1);
        } catch (...) {
        }
    }
    FStepMutex.unlock();
}

void TQVLDiskPageManager::BeginWriteStep() {
    if (InWriteStep()) {
        if (FStepDoomed)
            throw EQVLException(50201, msg::JournalStepAbandoned, {DatabaseFileName()});
        ++FStepDepth;
        FStepMarks.push_back(FStepWrites);
        return;
    }
    if (FSyncFailed.load())
        throw EQVLException(50223, msg::JournalSyncFailed, {DatabaseFileName()});
    AcquireCommitLock();
    const bool carried = FDatabaseFile->GetIsOpened() && FDatabaseFile->GetStepBuffer() != nullptr;
    try {
        if (FDatabaseFile->GetIsOpened() && FOffsetToDBHeader >= 0 && FPageSize >= 64) {
            if (!FReadOnly && !FUseLog) PrepareJournal();
            TQVLDatabaseFileLock lock(*this);
            if (TQVLWriteStepBuffer* carried = FDatabaseFile->GetStepBuffer())
                FCarried = carried->TakeSnapshot();
            else
                FDatabaseFile->BeginStepBuffer(Layout());
        }
    } catch (...) {
        ReleaseCommitLock(carried);
        throw;
    }
}

void TQVLDiskPageManager::EndWriteStepDeferred() {
    if (InWriteStep() && FStepDepth == 1 && FExclusive && !FStepFlush && !FStepDoomed &&
        FDatabaseFile->GetStepBuffer() != nullptr) {
        ReleaseCommitLock(true);
        return;
    }
    EndWriteStep(false);
}

void TQVLDiskPageManager::EndWriteStep(bool Flush) {
    if (!InWriteStep()) throw EQVLException(50210, msg::JournalStepNotOwned, {DatabaseFileName()});
    if (FStepDepth > 1) {
        --FStepDepth;
        if (!FStepMarks.empty()) FStepMarks.pop_back();
        FStepFlush = FStepFlush || Flush;
        return;
    }
    try {
        if (FStepDoomed)
            throw EQVLException(50201, msg::JournalStepAbandoned, {DatabaseFileName()});
        if (FDatabaseFile->GetStepBuffer() != nullptr) {
            if (FUseLog)
                WriteOutLogStep(Flush || FStepFlush);
            else
                // A step that left the log ends synced, so that its journal can go.
                WriteOutStep(true, Flush || FStepFlush || FLogSuspended);
        }
    } catch (...) {
        DiscardStep();
        ResumeLog();
        ReleaseCommitLock(FCarried.has_value());
        throw;
    }
    ResumeLog();
    ReleaseCommitLock();
}

void TQVLDiskPageManager::AbortWriteStep() noexcept {
    if (!InWriteStep()) return;
    if (FStepDepth > 1) {
        const uint64_t mark = FStepMarks.empty() ? 0 : FStepMarks.back();
        if (!FStepMarks.empty()) FStepMarks.pop_back();
        --FStepDepth;
        // An inner step that changed something cannot be undone alone: the whole step goes,
        // and its end raises.
        if (FStepWrites != mark && !FStepDoomed) {
            DiscardStep();
            FStepDoomed = true;
            try {
                // Later writes of the doomed step are held and dropped with it.
                if (FDatabaseFile->GetIsOpened() && FOffsetToDBHeader >= 0 &&
                    FDatabaseFile->GetStepBuffer() == nullptr) {
                    TQVLDatabaseFileLock lock(*this);
                    FDatabaseFile->BeginStepBuffer(Layout());
                }
            } catch (...) {
            }
        }
        return;
    }
    DiscardStep();
    ResumeLog();
    ReleaseCommitLock(FCarried.has_value());
}

void TQVLDiskPageManager::SuspendLog() {
    // The committed state goes into the file and the log is emptied; from here the step is one
    // of the journal's, writing its parts into the file as it grows (each undoable), with reads
    // going to the file as they do without a log. The log is cut to nothing: a log beside a
    // journal holds no frame.
    CheckpointLog(true);
    if (FLog && FLog->GetSize() > 0)
        throw EQVLException(50206, msg::JournalCannotTruncate,
                            {LogName(), int64_t(EIO), std::string("the log could not be emptied")});
    TQVLDatabaseFileLock lock(*this);
    FDatabaseFile->SetCommitted(nullptr);
    FUseLog = false;
    FLogSuspended = true;
}

void TQVLDiskPageManager::ResumeLog() noexcept {
    if (!FLogSuspended) return;
    // The step ended synced or was put back (and synced): the file is the committed state and
    // the journal is empty. A put-back that failed, or a failed sync, keeps the journal (and
    // this open on it) until it is played back.
    if (FPlaybackPending.load() || FSyncFailed.load() || !FDatabaseFile->GetIsOpened()) return;
    try {
        if (FJournal) {
            if (FJournal->Inspect() != TQVLDatabaseJournal::jsEmpty) return;
            FEarlierJournalSyncs += FJournal->GetSyncCount();
            FJournal->Remove();
            FJournal.reset();
        }
        FJournalSettled = false;
        TQVLDatabaseFileLock lock(*this);
        FCommitted.Reset(Layout(), FDatabaseFile->GetRawSize());
        FDatabaseFile->SetCommitted(&FCommitted);
        FUseLog = true;
        FLogSuspended = false;
    } catch (...) {
    }
}

uint32_t TQVLDiskPageManager::PrologueFingerprint(int64_t Length) {
    std::vector<uint8_t> bytes(size_t(std::min<int64_t>(Length, 65536)));
    uint32_t crc = 0xFFFFFFFFu;
    for (int64_t done = 0; done < Length;) {
        const int64_t n = std::min<int64_t>(Length - done, int64_t(bytes.size()));
        FDatabaseFile->ReadRaw(bytes.data(), n, FOffsetToDBHeader + done, 50209);
        crc = CalcCRC32(crc, bytes.data(), int32_t(n));
        done += n;
    }
    return crc ^ 0xFFFFFFFFu;
}

TQVLJournalHeader TQVLDiskPageManager::NewJournalHeader() {
    TQVLJournalHeader header;
    header.DatabaseOffset = FOffsetToDBHeader;
    header.FirstBlockOffset = FOffsetToFirstPage - FOffsetToDBHeader;
    header.BlockSize = FPageSize;
    // The fingerprint: the prologue as the file holds it before the journal's first step. The
    // file only shrinks in a step under the commit lock, which this step holds: once its size at
    // the step's start covers the prologue, it still does.
    const TQVLWriteStepBuffer* step = FDatabaseFile->GetStepBuffer();
    const int64_t known = step != nullptr ? step->GetStartSize() : -1;
    const int64_t size = known - FOffsetToDBHeader >= header.FirstBlockOffset
                             ? known
                             : FDatabaseFile->GetRawSize();
    header.PrologueLength =
        std::clamp<int64_t>(size - FOffsetToDBHeader, 0, header.FirstBlockOffset);
    header.Fingerprint = PrologueFingerprint(header.PrologueLength);
    return header;
}

void TQVLDiskPageManager::WriteOutStep(bool Final, bool Flush) {
    TQVLDatabaseFileLock lock(*this);
    TQVLWriteStepBuffer* buffer = FDatabaseFile->GetStepBuffer();
    if (!FJournal) FJournal = std::make_unique<TQVLDatabaseJournal>(JournalName(), GetFileIO());
    std::vector<TQVLWriteStepBuffer::TBlockChange> changes = buffer->CollectChanges(FOldBytes);
    const int64_t before = buffer->GetStartSize();
    const int64_t after = buffer->GetSize();
    if (changes.empty() && before == after) {
        if (Final && Flush && FJournal->GetSize() > 0) {
            // Nothing of its own, but the steps before it become durable.
            SyncDatabase();
            FJournal->Reset(false);
        }
        return;
    }
    for (const auto& change : changes)
        FStepBlocks.insert(change.Block);
    const TQVLJournalHeader header =
        FJournal->GetSize() == 0 ? NewJournalHeader() : TQVLJournalHeader{};
    FJournal->AppendSegment(header, before - FOffsetToDBHeader, after - FOffsetToDBHeader, changes,
                            Final);
    FStepWroteOut = true;
    try {
        for (const auto& change : changes)
            if (change.NewLength > 0)
                FDatabaseFile->WriteRaw(change.New, change.NewLength, change.Position, 50208);
        if (FDatabaseFile->GetRawSize() != after) FDatabaseFile->SetRawSize(after);
        if (Final && Flush) SyncDatabase();
    } catch (...) {
        // The step is undone from the journal (the caller's discard does it); the mark keeps a
        // later playback from keeping any of it.
        try {
            FJournal->AppendEnd(true);
        } catch (...) {
        }
        throw;
    }
    // The file is now exactly `after` bytes long: checked or cut just above.
    buffer->Restart(after);
    if (!Final) return;
    const bool overLimit = !Flush && FJournal->GetSize() > FJournalLimit;
    if (overLimit) {
        try {
            SyncDatabase();
        } catch (...) {
            // The step fails: it is undone (the caller's discard does it), and the syncs of the
            // steps before it are left to the next open.
            try {
                FJournal->AppendEnd(true);
            } catch (...) {
            }
            throw;
        }
    }
    FStepWroteOut = false;
    try {
        if (Flush || overLimit)
            FJournal->Reset(false);
        else
            FJournal->AppendEnd(false);
    } catch (...) {
        // The step's bytes are in the file: a journal left without its end mark is checked by
        // the next writer, which finds every block written and keeps them.
    }
    NoteJournalChecked();
}

void TQVLDiskPageManager::DiscardStep() noexcept {
    TFileStampMove stamps(*this, true);
    // Whatever the failure left in the journal, the next step looks at it.
    FJournalSettled = false;
    std::set<int64_t> blocks = FStepBlocks;
    {
        TQVLDatabaseFileLock lock(*this);
        if (const TQVLWriteStepBuffer* buffer = FDatabaseFile->GetStepBuffer())
            for (int64_t block : buffer->HeldBlocks())
                blocks.insert(block);
        FDatabaseFile->EndStepBuffer();
    }
    if (FStepWroteOut) {
        // Parts of the step reached the file: the journal puts them back. When that fails too,
        // the journal stays hot, every read of the file raises, and the next step (or table
        // lock, or open) plays it back first.
        FPlaybackPending = true;
        try {
            Recover(true);
        } catch (...) {
        }
        FStepWroteOut = false;
    }
    if (FCarried && FDatabaseFile->GetIsOpened()) {
        // The changes taken over from a deferred step stay for the next one.
        try {
            TQVLDatabaseFileLock lock(*this);
            FDatabaseFile->BeginStepBuffer(Layout());
            FDatabaseFile->GetStepBuffer()->RestoreSnapshot(*FCarried);
        } catch (...) {
        }
    }
    ForgetBlocks(blocks);
    FStepBlocks.clear();
}

void TQVLDiskPageManager::ForgetBlocks(const std::set<int64_t>& Blocks) noexcept {
    std::vector<int32_t> pages;
    for (int64_t block : Blocks)
        if (block >= 0 && block <= INT32_MAX) pages.push_back(static_cast<int32_t>(block));
    if (!pages.empty() && FCache) FCache->ForgetPages(pages);
    // The free-space header in memory follows the file again.
    if (FDatabaseFreeSpaceManager && FDatabaseFile->GetIsOpened()) {
        try {
            RefreshFSMHeader();
        } catch (...) {
        }
    }
}

void TQVLDiskPageManager::PrepareJournal() {
    if (FJournalSettled && FJournal && !FPlaybackPending.load()) return;
    if (!FJournal) FJournal = std::make_unique<TQVLDatabaseJournal>(JournalName(), GetFileIO());
    if (FPlaybackPending.load()) {
        // A put-back that failed: retried before anything else.
        try {
            Recover(true);
        } catch (const EQVLException&) {
            if (FPlaybackPending.load())
                throw EQVLException(50222, msg::JournalPlaybackPending,
                                    {DatabaseFileName(), FJournal->GetFileName()});
            throw;
        }
        return;
    }
    if (FJournal->Inspect() == TQVLDatabaseJournal::jsHot) Recover();
}

void TQVLDiskPageManager::Recover(bool Ours) {
    TFileStampMove stamps(*this, true);
    FJournalSettled = false;
    if (!FJournal) FJournal = std::make_unique<TQVLDatabaseJournal>(JournalName(), GetFileIO());
    const TQVLJournalContents contents = FJournal->ReadContents();
    if (FJournal->GetSize() == 0) {
        // Emptied meanwhile (by the writer this open waited for).
        FPlaybackPending = false;
        return;
    }
    // A whole segment the header cannot read: its step may be in the file, and the header is
    // not the one it was written under. Neither played back nor removed.
    if (contents.UnreadSegment && contents.OtherVersion == 0 && !Ours)
        throw EQVLException(50220, msg::JournalOtherDatabase,
                            {FJournal->GetFileName(), DatabaseFileName()});
    // Its blocks must be the file's pages: the database header where the journal says names
    // the same page size and page 0. Played back over other blocks it would tear the file.
    if (contents.HeaderValid && !contents.Segments.empty() &&
        !LayoutFitsFile(contents.Header.DatabaseOffset,
                        contents.Header.FirstBlockOffset, contents.Header.BlockSize))
        throw EQVLException(50220, msg::JournalOtherDatabase,
                            {FJournal->GetFileName(), DatabaseFileName()});
    TFileTarget target(*FDatabaseFile);
    const TQVLJournalReader read = FJournal->Reader();
    const TQVLPlaybackPlan plan = PlanPlayback(contents, read, target, Ours);
    switch (plan.Match) {
    case jmMatches:
        break;
    case jmUnreadable:
        // Its header was never synced, so no step of it reached the file.
        if (!FReadOnly && !FSyncFailed.load()) FJournal->Remove();
        FPlaybackPending = false;
        return;
    case jmOtherVersion:
        throw EQVLException(
            50221, msg::JournalOtherVersion,
            {FJournal->GetFileName(), DatabaseFileName(), int64_t(contents.OtherVersion)});
    case jmOtherDatabase:
        // Played back onto a file it does not belong to, it would destroy it; removed, it
        // would leave its own file torn. Someone has to look.
        throw EQVLException(50220, msg::JournalOtherDatabase,
                            {FJournal->GetFileName(), DatabaseFileName()});
    }
    // After a failed sync nothing is synced or emptied: the next open plays the journal again.
    const bool durable = !FSyncFailed.load();
    const bool ended = !contents.Segments.empty() ? contents.Segments.back().End == jseDone
                                                  : contents.ValidEnd == JournalHeaderSize;
    const bool tidy = ended && contents.ValidEnd == FJournal->GetSize();
    if (!plan.ChangesDatabase(target.Size())) {
        FPlaybackPending = false;
        if (!tidy && !FReadOnly && durable) {
            // The steps all reached the file: once it is durable the journal is not needed.
            SyncDatabase();
            FJournal->Reset(true);
        }
        return;
    }
    if (FReadOnly)
        throw EQVLException(50207, msg::JournalReadOnly,
                            {DatabaseFileName(), FJournal->GetFileName()});
    {
        // Other threads read the file meanwhile: never half of a block put back.
        TQVLDatabaseFileLock lock(*this);
        FPlaybackPending = true;
        ApplyPlayback(contents, plan, read, target, FJournal->GetFileName());
        FPlaybackPending = false;
        if (durable) {
            SyncDatabase();
            FJournal->Reset(true);
        }
    }
    // Pages this process holds may be those of the steps just undone.
    std::set<int64_t> blocks;
    for (const TQVLJournalRecord* record : plan.Restore)
        blocks.insert(record->Block);
    ForgetBlocks(blocks);
}

void TQVLDiskPageManager::RecoverOnOpen() {
    const std::string& name = JournalName();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || st.st_size == 0) return;
    // Nobody reads while a journal is played back: a writer that holds the commit lock (its
    // step, or its own playback) is waited for.
    if (!WaitForFileByte(CommitLockOffset, true))
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(LockWaitLimit())});
    try {
        FJournal = std::make_unique<TQVLDatabaseJournal>(name, GetFileIO());
        Recover();
    } catch (...) {
        FDatabaseFile->UnlockByte(CommitLockOffset, 1);
        throw;
    }
    FDatabaseFile->UnlockByte(CommitLockOffset, 1);
}

void TQVLDiskPageManager::NoteJournalChecked() noexcept {
    if (!FJournal) return;
    FJournalSettled = FExclusive;
    FCheckedJournalInode = FJournal->GetInode();
    FCheckedJournalSize = FJournal->GetSize();
}

void TQVLDiskPageManager::CheckJournal() {
    // A file held with its log has no journal, and no other writer.
    if (!FDatabaseFile->GetIsOpened() || FOffsetToDBHeader < 0 || InWriteStep() || FUseLog)
        return;
    const std::string& name = JournalName();
    if (!FPlaybackPending.load()) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0 || st.st_size == 0) return;
        // Unchanged since this process wrote or checked it: nothing new to look at.
        if (uint64_t(st.st_ino) == FCheckedJournalInode.load() &&
            int64_t(st.st_size) == FCheckedJournalSize.load())
            return;
    }
    const uint32_t limit = LockWaitLimit();
    std::unique_lock<TTimedMutex> guard(FStepMutex, std::chrono::milliseconds(limit));
    // A writer of this process or another holds the commit lock: it may be playing the journal
    // back, so it is waited for (a read-only process takes the byte shared).
    if (!guard.owns_lock() || !WaitForFileByte(CommitLockOffset, true))
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(limit)});
    try {
        if (FReadOnly) {
            // Refuses (50207) when a step is left to undo.
            if (!FJournal) FJournal = std::make_unique<TQVLDatabaseJournal>(name, GetFileIO());
            if (FJournal->Inspect() == TQVLDatabaseJournal::jsHot) Recover();
        } else if (FSyncFailed.load()) {
            GuardFile();
        } else {
            PrepareJournal();
        }
        NoteJournalChecked();
    } catch (...) {
        FDatabaseFile->UnlockByte(CommitLockOffset, 1);
        throw;
    }
    FDatabaseFile->UnlockByte(CommitLockOffset, 1);
}

// ---------------------------------------------------------------------------------------------
// The write-ahead log

namespace {
std::atomic<bool> ExclusiveLog{true};
std::atomic<int64_t> DefaultCheckpointLimit{int64_t(4) << 20};
std::atomic<bool> DefaultBackgroundCheckpoints{true};
} // namespace

void TQVLDiskPageManager::SetDefaultCheckpointLimit(int64_t Value) noexcept {
    DefaultCheckpointLimit = Value;
}

int64_t TQVLDiskPageManager::GetDefaultCheckpointLimit() noexcept {
    return DefaultCheckpointLimit.load();
}

void TQVLDiskPageManager::SetDefaultBackgroundCheckpoints(bool Value) noexcept {
    DefaultBackgroundCheckpoints = Value;
}

bool TQVLDiskPageManager::GetDefaultBackgroundCheckpoints() noexcept {
    return DefaultBackgroundCheckpoints.load();
}

void TQVLDiskPageManager::SetExclusiveLog(bool Value) noexcept {
    ExclusiveLog = Value;
}

bool TQVLDiskPageManager::GetExclusiveLog() noexcept {
    return ExclusiveLog.load();
}

std::string TQVLDiskPageManager::GetLogFileName() const {
    return FDatabaseFile->GetIsOpened() ? FLogFileName : std::string();
}

const std::string& TQVLDiskPageManager::LogName() {
    if (FLogFileName.empty()) FLogFileName = LogFileNameOf(FDatabaseFile->OSFileName());
    return FLogFileName;
}

void TQVLDiskPageManager::DropLog() noexcept {
    StopCheckpointer();
    if (FDatabaseFile->GetIsOpened() || FDatabaseFile->GetCommitted() != nullptr) {
        TQVLDatabaseFileLock lock(*this);
        FDatabaseFile->SetCommitted(nullptr);
    }
    FCommitted.Reset({}, 0);
    FUseLog = false;
    FLogSuspended = false;
    if (FLog) {
        FEarlierLogSyncs += FLog->GetSyncCount();
        FLog.reset();
    }
    FLogFileName.clear();
}

void TQVLDiskPageManager::StartLog() {
    // The journal's steps all reached the file (its playback on open checked every block): once
    // the file is synced it is not needed, and a log never stands beside a journal.
    const std::string& journal = JournalName();
    struct stat st {};
    if (::stat(journal.c_str(), &st) == 0) {
        if (st.st_size > 0) SyncDatabase();
        if (FJournal) {
            FEarlierJournalSyncs += FJournal->GetSyncCount();
            FJournal->Remove();
            FJournal.reset();
        } else {
            ::unlink(journal.c_str());
        }
        FJournalSettled = false;
    }
    TQVLDatabaseFileLock lock(*this);
    FLog = std::make_unique<TQVLDatabaseLog>(LogName(), GetFileIO());
    FCommitted.Reset(Layout(), FDatabaseFile->GetRawSize());
    FDatabaseFile->SetCommitted(&FCommitted);
    FUseLog = true;
}

void TQVLDiskPageManager::MakeLogHeader(TQVLLogHeader& Header, std::vector<uint8_t>& Prologue) {
    Header.DatabaseOffset = FOffsetToDBHeader;
    Header.FirstBlockOffset = FOffsetToFirstPage - FOffsetToDBHeader;
    Header.BlockSize = FPageSize;
    // The prologue as the file holds it when the generation begins (right after a checkpoint or
    // the open: the file holds the whole committed state).
    const int64_t size = FDatabaseFile->GetRawSize();
    const int64_t length = std::clamp<int64_t>(size - FOffsetToDBHeader, 0, Header.FirstBlockOffset);
    Prologue.resize(size_t(length));
    if (length > 0) FDatabaseFile->ReadRaw(Prologue.data(), length, FOffsetToDBHeader, 50209);
}

void TQVLDiskPageManager::WriteOutLogStep(bool Flush) {
    // A generation frame a background checkpoint left unsynced reaches the disk before any frame
    // of its generation; a failed sync of it refuses changes until reopened.
    SyncOrStopChanges([&] { FLog->SyncGeneration(); });
    TQVLWriteStepBuffer* buffer = FDatabaseFile->GetStepBuffer();
    std::vector<TQVLWriteStepBuffer::TBlockChange> changes;
    int64_t after = 0;
    bool appended = false;
    {
        TQVLDatabaseFileLock lock(*this);
        changes = buffer->CollectChanges(FOldBytes);
        const int64_t before = buffer->GetStartSize();
        after = buffer->GetSize();
        // Lock bookkeeping written since the last commit goes along.
        for (int64_t block : FCommitted.Unlogged) {
            const bool listed =
                std::any_of(changes.begin(), changes.end(),
                            [&](const TQVLWriteStepBuffer::TBlockChange& c) { return c.Block == block; });
            auto it = FCommitted.Blocks.find(block);
            if (listed || it == FCommitted.Blocks.end()) continue;
            const int64_t start = FCommitted.Layout.StartOf(block);
            const int64_t length =
                std::clamp<int64_t>(after - start, 0, int64_t(it->second.size()));
            if (length > 0)
                changes.push_back({block, start, nullptr, 0, it->second.data(), int32_t(length)});
        }
        if (!changes.empty() || before != after) {
            // A failed write leaves no frame of this commit in the log: the step is simply
            // dropped.
            FLog->AppendCommit([this](TQVLLogHeader& Header, std::vector<uint8_t>& Prologue) {
                MakeLogHeader(Header, Prologue);
            }, changes, FCommitted.Unlogged, FOffsetToDBHeader, after);
            appended = true;
            ++FLogWrites.Commits;
            FLogWrites.Blocks += FLog->GetLastCommitFrames() - 1;
            FLogWrites.Bytes += FLog->GetLastCommitBytes();
        }
    }
    // The sync goes without the file lock: reads of other sessions go on (they see the step as
    // it was while it was open), and the committed state takes the step only once it is durable.
    if (Flush) {
        // With nothing of its own the step still makes the commits before it durable.
        try {
            FLog->Sync();
        } catch (...) {
            // The system may have dropped pages of the log: no more changes until reopened, and
            // this commit does not count.
            if (appended) {
                TQVLDatabaseFileLock lock(*this);
                FLog->DropLastCommit();
            }
            FSyncFailed = true;
            throw;
        }
    }
    if (!appended) return;
    bool checkpoint = false;
    {
        TQVLDatabaseFileLock lock(*this);
        // The step's blocks become the committed ones as they are, in their map nodes (no copy,
        // no allocation); the committed bytes they replace go to the spare buffers.
        for (const auto& change : changes) {
            if (change.NewLength <= 0) continue;
            // A copy of the file's bytes of the block is of no more use: the committed state
            // holds the block from now on.
            if (std::vector<uint8_t> copy = FDatabaseFile->TakeFileBlock(change.Block); !copy.empty())
                buffer->GiveSpare(std::move(copy));
            // A background checkpoint's pass that has still to write the block keeps its bytes.
            FCommitted.NoteChange(change.Block, true);
            TQVLWriteStepBuffer::TBlockMap::node_type node = buffer->TakeBlock(change.Block);
            if (node.empty()) {
                FCommitted.SetBlock(change.Block, change.New, change.NewLength);
                continue;
            }
            node.mapped().resize(static_cast<size_t>(change.NewLength));
            const auto at = FCommitted.Blocks.lower_bound(change.Block);
            if (at != FCommitted.Blocks.end() && at->first == change.Block) {
                at->second.swap(node.mapped());
                buffer->ReturnNode(std::move(node));
            } else {
                FCommitted.Blocks.insert(at, std::move(node));
            }
        }
        FCommitted.SetSize(after);
        FCommitted.Unlogged.clear();
        buffer->Restart(after);
        checkpoint = FLog->GetSize() > FCheckpointLimit;
    }
    if (checkpoint) {
        // The commit stands; a checkpoint that fails leaves the log whole and is tried again. A
        // background one is asked for, unless the log has grown far past the limit meanwhile.
        if (FBackgroundCheckpoints &&
            FLog->GetSize() <= 4 * std::max(FCheckpointLimit.load(), LogZeroFillStart)) {
            RequestCheckpoint();
            return;
        }
        try {
            Checkpoint();
        } catch (...) {
        }
    }
}

bool TQVLDiskPageManager::WriteCommittedToFile(const TQVLCommittedBlocks& Committed,
                                               const std::vector<int64_t>* Only) {
    bool wrote = false;
    const int64_t raw = FDatabaseFile->GetRawSize();
    // Bytes past a cut read as zeros: the file is cut there before the blocks go in.
    if (Committed.Kept < raw) {
        FDatabaseFile->SetRawSize(Committed.Kept);
        wrote = true;
    }
    auto write = [&](int64_t Block, const std::vector<uint8_t>& Bytes) {
        const int64_t start = Committed.Layout.StartOf(Block);
        const int64_t length = std::clamp<int64_t>(Committed.Size - start, 0, int64_t(Bytes.size()));
        if (length > 0) {
            FDatabaseFile->WriteRaw(Bytes.data(), length, start, 50208);
            wrote = true;
        }
    };
    if (Only == nullptr) {
        for (const auto& [block, bytes] : Committed.Blocks)
            write(block, bytes);
    } else {
        for (const int64_t block : *Only)
            if (const auto it = Committed.Blocks.find(block); it != Committed.Blocks.end())
                write(block, it->second);
    }
    if (FDatabaseFile->GetRawSize() != Committed.Size) {
        FDatabaseFile->SetRawSize(Committed.Size);
        wrote = true;
    }
    return wrote;
}

void TQVLDiskPageManager::Checkpoint() {
    if (InWriteStep()) {
        CheckpointLog(false);
        return;
    }
    // Outside a step of this thread: under the commit lock, as every copy of the log is.
    const uint32_t limit = LockWaitLimit();
    if (!FStepMutex.try_lock_for(std::chrono::milliseconds(limit)))
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(limit)});
    struct TRelease {
        TTimedMutex& Mutex;
        ~TRelease() { Mutex.unlock(); }
    } release{FStepMutex};
    CheckpointLog(false);
}

void TQVLDiskPageManager::CheckpointLog(bool Cut) {
    if (!FUseLog || !FLog) return;
    // A background round copying into the file meanwhile finishes first.
    std::lock_guard<std::mutex> checkpoint(FCheckpointMutex);
    CopyLogIntoFile(Cut, nullptr);
}

void TQVLDiskPageManager::CopyLogIntoFile(bool Cut, const std::vector<int64_t>* Changed,
                                          bool DeferGenerationSync) {
    if (!FUseLog || !FLog) return;
    if (FSyncFailed.load())
        throw EQVLException(50223, msg::JournalSyncFailed, {DatabaseFileName()});
    const bool copy = !FCommitted.Empty() || FLog->HoldsCommits();
    if (!copy && !(Cut && FLog->GetSize() > 0)) return;
    if (copy) {
        // The log reaches the disk before the file changes: a power loss in the middle of the
        // copy finds every block still in it.
        SyncOrStopChanges([&] { FLog->Sync(); });
        bool wrote = true;
        {
            TQVLDatabaseFileLock lock(*this);
            if (Changed != nullptr)
                wrote = WriteCommittedToFile(FCommitted, Changed);
            else
                WriteCommittedToFile(FCommitted);
        }
        // A file that holds the copy, synced, and got nothing since needs no sync of its own.
        if (wrote) SyncDatabase();
        {
            TQVLDatabaseFileLock lock(*this);
            // The file holds every committed block now: their bytes stay as copies of the
            // file's, the old bytes of the commits to come (a large commit right after a
            // checkpoint otherwise read thousands of blocks back from the file). A log cut for
            // the journal lets them go: the journal's steps write the file directly.
            if (!Cut)
                FDatabaseFile->KeepFileBlocks(FCommitted.Layout, std::move(FCommitted.Blocks),
                                              FCommitted.Size);
            FCommitted.Reset(Layout(), FCommitted.Size);
        }
    }
    // The file holds every commit now: the log begins its next generation over this one's bytes
    // (or is cut). A log whose next generation could not be begun, or that could not be cut, is
    // harmless: its frames put the same bytes in the file again, and the next commit begins the
    // generation (or follows them). A sync that failed may leave the old generation to come back
    // after a power loss behind frames of the next one: no more changes until reopened.
    try {
        FLog->Restart(
            [this](TQVLLogHeader& Header, std::vector<uint8_t>& Prologue) {
                TQVLDatabaseFileLock lock(*this);
                MakeLogHeader(Header, Prologue);
            },
            Cut, std::max(FCheckpointLimit.load(), LogZeroFillStart), DeferGenerationSync);
    } catch (const EQVLException& e) {
        if (e.NativeError() != 50206 && e.NativeError() != 50203) FSyncFailed = true;
    }
}

void TQVLDiskPageManager::RequestCheckpoint() {
    std::lock_guard<std::mutex> guard(FCheckpointerLock);
    FCheckpointWanted = true;
    if (!FCheckpointer.joinable()) {
        FCheckpointerStop = false;
        try {
            FCheckpointer = std::thread([this] { CheckpointerLoop(); });
        } catch (...) {
            // No thread: the commit that passes the limit next copies the log itself.
            FBackgroundCheckpoints = false;
            return;
        }
    }
    FCheckpointerWake.notify_one();
}

void TQVLDiskPageManager::StopCheckpointer() noexcept {
    {
        std::lock_guard<std::mutex> guard(FCheckpointerLock);
        if (!FCheckpointer.joinable()) return;
        FCheckpointerStop = true;
    }
    FCheckpointerWake.notify_one();
    FCheckpointer.join();
    std::lock_guard<std::mutex> guard(FCheckpointerLock);
    FCheckpointer = std::thread();
    FCheckpointerStop = false;
    FCheckpointWanted = false;
}

void TQVLDiskPageManager::CheckpointerLoop() noexcept {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(FCheckpointerLock);
            FCheckpointerWake.wait(guard, [this] { return FCheckpointWanted || FCheckpointerStop; });
            if (FCheckpointerStop) return;
            FCheckpointWanted = false;
        }
        try {
            BackgroundCheckpoint();
        } catch (...) {
            // The log stays whole; the next commit past the limit asks again.
        }
    }
}

// Passes a background round makes without the commit lock: the first over the whole committed
// state, the others over what commits changed meanwhile.
constexpr int CheckpointCopyPasses = 4;
// Blocks a pass writes between two looks at the committed state (under the file lock).
constexpr size_t CheckpointPiece = 64;

void TQVLDiskPageManager::BackgroundCheckpoint() {
    // Without the commit lock: the committed state goes into the file, the log synced first.
    // No copy of it is taken: a pass notes which blocks it writes (the committed state's view,
    // TQVLCommittedBlocks::Watch), and a commit that changes one of them before the pass wrote
    // it leaves the pass the block's old bytes. The file lock is held only to look at the
    // state, a piece of blocks at a time; the writes and syncs go without it, so reads and
    // commits never wait for them. What reads take from the file (bytes of blocks the
    // committed state does not hold, below its cut) is none of it. Commits go on meanwhile:
    // what they changed is written again the same way, a few times while there is any, so that
    // the part under the commit lock finds little or nothing to write and sync.
    uint64_t resets = 0;
    int64_t end = 0;
    struct TEndWatch {
        TQVLDiskPageManager& Store;
        ~TEndWatch() {
            TQVLDatabaseFileLock lock(Store);
            Store.FCommitted.EndWatch();
        }
    } endWatch{*this};
    for (int pass = 0; pass < CheckpointCopyPasses; ++pass) {
        if (pass > 0 && FCheckpointPassHook) FCheckpointPassHook(pass - 1);
        std::lock_guard<std::mutex> checkpoint(FCheckpointMutex);
        // The state as the pass begins: its size and cut, and the blocks to write (all at first,
        // then those that changed since the last pass began).
        int64_t size = 0, kept = 0;
        size_t count = 0;
        {
            TQVLDatabaseFileLock lock(*this);
            if (!FUseLog || !FLog || FSyncFailed.load() || FCommitted.Empty()) return;
            std::vector<int64_t> blocks;
            if (pass == 0) {
                resets = FCommitted.Resets;
                blocks.reserve(FCommitted.Blocks.size());
                for (const auto& entry : FCommitted.Blocks)
                    blocks.push_back(entry.first);
            } else {
                // The committed state was reset since (a checkpoint of the commits' own, a step
                // that went on through the journal): the round is of no use.
                if (FCommitted.Resets != resets) return;
                if (FLog->GetSize() == end) break;
                blocks = FCommitted.ChangedSinceWatchPass();
            }
            count = blocks.size();
            FCommitted.BeginWatchPass(std::move(blocks));
            size = FCommitted.Size;
            kept = FCommitted.Kept;
            end = FLog->GetSize();
        }
        SyncOrStopChanges([&] { FLog->SyncData(); });
        {
            TQVLDatabaseFileLock lock(*this);
            if (kept < FDatabaseFile->GetRawSize()) FDatabaseFile->SetRawSize(kept);
        }
        struct TPieceWrite {
            int64_t Start;
            int64_t Length;
            const uint8_t* Bytes;
        };
        std::vector<TPieceWrite> piece;
        for (size_t i = 0; i < count;) {
            piece.clear();
            {
                TQVLDatabaseFileLock lock(*this);
                FCommitted.WatchWritten(i);
                for (size_t n = 0; n < CheckpointPiece && i + n < count; ++n) {
                    const int64_t block = FCommitted.Watch.Pass[i + n];
                    const std::vector<uint8_t>* bytes = FCommitted.WatchedBytes(block);
                    if (bytes == nullptr) continue;
                    const int64_t start = FCommitted.Layout.StartOf(block);
                    const int64_t length =
                        std::clamp<int64_t>(size - start, 0, int64_t(bytes->size()));
                    if (length == 0) continue;
                    FDatabaseFile->ForgetFileBlockCopies(start, length);
                    piece.push_back({start, length, bytes->data()});
                }
            }
            // Until the next look these bytes stay as they are: a change of one of these blocks
            // moves the buffer aside and works on another.
            for (const TPieceWrite& w : piece)
                FDatabaseFile->WriteRawUnlocked(w.Bytes, w.Length, w.Start, 50208);
            i = std::min(count, i + CheckpointPiece);
        }
        {
            TQVLDatabaseFileLock lock(*this);
            FCommitted.WatchWritten(count);
            if (FDatabaseFile->GetRawSize() != size) FDatabaseFile->SetRawSize(size);
        }
        SyncDatabase();
    }
    // Under the commit lock: what changed since the copy, the file synced again, and the log's
    // next generation. A close waiting to stop this thread is not kept waiting.
    FCheckpointerWaiting = true;
    for (;;) {
        if (FStepMutex.try_lock_for(std::chrono::milliseconds(10))) break;
        std::lock_guard<std::mutex> guard(FCheckpointerLock);
        if (FCheckpointerStop) {
            FCheckpointerWaiting = false;
            return;
        }
    }
    FCheckpointerWaiting = false;
    {
        struct TRelease {
            TTimedMutex& Mutex;
            ~TRelease() { Mutex.unlock(); }
        } release{FStepMutex};
        std::lock_guard<std::mutex> checkpoint(FCheckpointMutex);
        // The committed state was reset since the copy (a checkpoint of the commits' own, a step
        // that went on through the journal): the copy is of no use.
        if (!FUseLog || !FLog || FSyncFailed.load() || FCommitted.Resets != resets) return;
        FLog->NoteSynced(end);
        std::vector<int64_t> changed;
        {
            TQVLDatabaseFileLock lock(*this);
            changed = FCommitted.ChangedSinceWatchPass();
            FCommitted.EndWatch();
        }
        // The next generation's frame is written here and synced below, without the commit lock:
        // a commit that comes first syncs it itself before its frames (AppendCommit).
        CopyLogIntoFile(false, &changed, true);
    }
    if (FCheckpointEndHook) FCheckpointEndHook();
    {
        std::lock_guard<std::mutex> checkpoint(FCheckpointMutex);
        // The frame's bytes may be lost while a later sync reports them durable: no more
        // changes until reopened (the open finds the file holding every commit).
        if (FLog) SyncOrStopChanges([&] { FLog->SyncGeneration(); });
    }
    ++FBackgroundCheckpointCount;
}

void TQVLDiskPageManager::RecoverLogOnOpen() {
    const std::string& name = LogName();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return;
    // Another process opening the file shared may be copying the same log: one at a time.
    const bool lockByte = !FExclusive;
    if (lockByte && !WaitForFileByte(CommitLockOffset, true))
        throw EQVLException(50200, msg::JournalCommitLockTimeOut,
                            {DatabaseFileName(), int64_t(LockWaitLimit())});
    try {
        RecoverLog();
    } catch (...) {
        if (lockByte) FDatabaseFile->UnlockByte(CommitLockOffset, 1);
        throw;
    }
    if (lockByte) FDatabaseFile->UnlockByte(CommitLockOffset, 1);
}

bool TQVLDiskPageManager::LayoutFitsFile(int64_t DatabaseOffset, int64_t FirstBlockOffset,
                                         int32_t BlockSize) {
    const int64_t raw = FDatabaseFile->GetRawSize();
    if (DatabaseOffset < 0 || DatabaseOffset > raw - DBHeaderSize) return false;
    uint8_t hb[DBHeaderSize];
    FDatabaseFile->ReadRaw(hb, DBHeaderSize, DatabaseOffset, 50209);
    const TQVLDBHeader db = LoadDBHeader(hb);
    int64_t first = int64_t(db.HeaderSize) + db.FSMHeaderSize + db.TLHeaderSize +
                    db.LockedBytesCount + int64_t(db.ReservedSize);
    if (db.Version >= DBStoredFunctionsVersion) first += SFMHeaderSize;
    return std::memcmp(db.Signature, DatabaseSignature.data(), 4) == 0 &&
           int32_t(db.PageSize) == BlockSize && first == FirstBlockOffset;
}

void TQVLDiskPageManager::RefuseJournalBesideLog() {
    // A journal that holds anything beside a log that holds frames: one of them is not this
    // file's, and which cannot be told. Checked before either is looked at.
    struct stat ls {};
    struct stat js {};
    if (::stat(LogName().c_str(), &ls) != 0 || ls.st_size <= LogHeaderSize ||
        ::stat(JournalName().c_str(), &js) != 0 || js.st_size == 0)
        return;
    // Bytes past the header and the prologue's copy that follows it are frames.
    TQVLDatabaseLog log(LogName(), GetFileIO());
    if (log.OpenExisting() && log.GetSize() > log.ReadContents().HeaderEnd)
        throw EQVLException(50227, msg::LogBesideJournal,
                            {DatabaseFileName(), JournalName(), LogName()});
}

void TQVLDiskPageManager::CheckLogFitsFile(const TQVLLogContents& Contents,
                                           const TQVLJournalReader& Read) {
    const TQVLLogHeader& h = Contents.Header;
    const TQVLBlockLayout layout = h.Layout();
    const int64_t raw = FDatabaseFile->GetRawSize();
    auto refuse = [&](const char* Why) {
        throw EQVLException(50224, msg::LogNotOfDatabase,
                            {LogName(), DatabaseFileName(), std::string(Why)});
    };
    auto readLog = [&](int64_t At, uint8_t* Buffer, int64_t Count) {
        if (Count > 0 && !Read(At, Buffer, Count))
            throw EQVLException(50205, msg::JournalCannotRead, {LogName(), At, Count});
    };
    // The database header at the log's offset names the same pages.
    if (!LayoutFitsFile(h.DatabaseOffset, h.FirstBlockOffset, h.BlockSize))
        refuse("the file's header names other pages");
    // A generation whose frame did not check out holds no commit: nothing to compare.
    if (!Contents.HasPrologue) return;
    // Every byte of the prologue holds what it held when the log began (the copy after the
    // header) or what a commit of the log wrote there: a checkpoint cut off in the middle
    // (even inside one write) leaves a mix of the two, which the playback makes whole.
    const int64_t length = std::clamp<int64_t>(raw - h.DatabaseOffset, 0, h.FirstBlockOffset);
    if (length != Contents.PrologueLength)
        refuse("the file's prologue is not the one the log began with");
    std::vector<uint8_t> file(static_cast<size_t>(length));
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (length > 0) FDatabaseFile->ReadRaw(file.data(), length, h.DatabaseOffset, 50209);
    readLog(Contents.PrologueAt, bytes.data(), length);
    std::vector<uint8_t> known(static_cast<size_t>(length));
    int64_t unknown = 0;
    for (int64_t i = 0; i < length; ++i) {
        known[size_t(i)] = file[size_t(i)] == bytes[size_t(i)];
        unknown += known[size_t(i)] ? 0 : 1;
    }
    // Bytes a frame wrote at From (from the database's start) that the file holds are known.
    auto take = [&](int64_t From, const uint8_t* Bytes, int64_t Count) {
        for (int64_t i = std::max<int64_t>(0, -From); i < Count && From + i < length; ++i) {
            const size_t at = size_t(From + i);
            if (!known[at] && file[at] == Bytes[size_t(i)]) {
                known[at] = 1;
                --unknown;
            }
        }
    };
    for (const TQVLLogFrame& frame : Contents.Frames) {
        if (unknown == 0) break;
        if (frame.Block >= 0) continue;
        const int64_t from = layout.StartOf(frame.Block) - h.DatabaseOffset;
        if (from >= length) continue;
        bytes.resize(size_t(frame.DataLength));
        readLog(frame.DataAt, bytes.data(), frame.DataLength);
        if (!frame.Part) {
            take(from, bytes.data(), frame.DataLength);
            continue;
        }
        int32_t blockLength = 0;
        DecodeLogParts(bytes.data(), frame.DataLength, layout.LengthOf(frame.Block), blockLength,
                       [&](int32_t Offset, int32_t Count, const uint8_t* Bytes) {
                           take(from + Offset, Bytes, Count);
                       });
    }
    if (unknown != 0) refuse("the file's prologue is not the one the log began with");
}

void TQVLDiskPageManager::RecoverLog() {
    TFileStampMove stamps(*this, true);
    TQVLDatabaseLog log(LogName(), GetFileIO());
    if (!log.OpenExisting()) return;
    if (log.GetSize() == 0) {
        if (!FReadOnly) log.Remove();
        return;
    }
    const TQVLLogContents contents = log.ReadContents();
    const TQVLJournalReader read = log.Reader();
    if (!contents.HeaderValid) {
        if (contents.OtherVersion != 0)
            throw EQVLException(50225, msg::LogOtherVersion,
                                {LogName(), DatabaseFileName(), int64_t(contents.OtherVersion)});
        // A header is synced before any frame follows it: one that does not read with bytes
        // behind it is damage, and what they hold cannot be told.
        if (log.GetSize() > contents.HeaderEnd)
            throw EQVLException(50224, msg::LogNotOfDatabase,
                                {LogName(), DatabaseFileName(),
                                 std::string("its header does not read")});
        if (!FReadOnly) log.Remove();
        return;
    }
    if (contents.Foreign)
        throw EQVLException(50224, msg::LogNotOfDatabase,
                            {LogName(), DatabaseFileName(),
                             std::string("frames of another generation follow its header")});
    if (contents.Unfit)
        throw EQVLException(50224, msg::LogNotOfDatabase,
                            {LogName(), DatabaseFileName(),
                             std::string("a whole frame does not fit its header")});
    CheckLogFitsFile(contents, read);
    if (contents.Commits.empty()) {
        // Frames without a commit never counted: the file is the committed state.
        if (!FReadOnly) log.Remove();
        return;
    }
    if (FReadOnly)
        throw EQVLException(50226, msg::LogReadOnly, {DatabaseFileName(), LogName()});
    const TQVLBlockLayout layout = contents.Header.Layout();
    TQVLCommittedBlocks committed;
    committed.Reset(layout, FDatabaseFile->GetRawSize());
    // Part frames keep the rest of their block as the log's state before them holds it: the
    // file's bytes, where no earlier frame wrote the block.
    const TQVLCommittedBlocks::TFileReader readFile = [&](uint8_t* Buffer, int64_t Count,
                                                          int64_t Pos) {
        FDatabaseFile->ReadRaw(Buffer, Count, Pos, 50209);
    };
    if (!ApplyLogCommits(contents, read, committed, readFile))
        throw EQVLException(50205, msg::JournalCannotRead, {LogName(), contents.HeaderEnd,
                                                            contents.ValidEnd - contents.HeaderEnd});
    {
        TQVLDatabaseFileLock lock(*this);
        WriteCommittedToFile(committed);
    }
    SyncDatabase();
    // The file holds every commit of the log, synced.
    FEarlierLogSyncs += log.GetSyncCount();
    log.Remove();
}

// ---------------------------------------------------------------------------------------------
// Locks

bool TQVLDiskPageManager::WaitForLockByte(int32_t k) {
    return WaitForFileByte(FOffsetToLockedBytes + k, true);
}

bool TQVLDiskPageManager::WaitForPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive) {
    return WaitForFileByte(GetPageOffset(PageNo) + BytePos, Exclusive);
}

uint32_t TQVLDiskPageManager::LockWaitLimit() const {
    return std::max<uint32_t>(GetLockTimeOut(FLockParams), 10000);
}

bool TQVLDiskPageManager::WaitForFileByte(int64_t offset, bool Exclusive) {
    const uint32_t limit = LockWaitLimit();
    const int32_t delay = FLockParams.Delay; // a packed field: copied before use
    const uint32_t pauseCap = static_cast<uint32_t>(std::clamp<int32_t>(delay, 1, 10));
    const uint32_t start = FTicks();
    uint32_t pause = 1;
    for (;;) {
        if (FDatabaseFile->LockByte(offset, 1, Exclusive)) return true;
        if (GetTickDiff(FTicks(), start) > limit) return false;
        FSleep(pause);
        pause = std::min(pause * 2, pauseCap);
    }
}

bool TQVLDiskPageManager::LockFreeSpaceManager(bool Exclusive) {
    if (FExclusive) {
        FFSMThreadSync->Lock(Exclusive);
        return true;
    }
    if (!WaitForLockByte(0)) return false;
    try {
        FFSMThreadSync->Lock(Exclusive);
    } catch (...) {
        FDatabaseFile->UnlockByte(FOffsetToLockedBytes, 1);
        throw;
    }
    try {
        RefreshFSMHeader();
    } catch (...) {
        FFSMThreadSync->Unlock();
        FDatabaseFile->UnlockByte(FOffsetToLockedBytes, 1);
        throw;
    }
    return true;
}

void TQVLDiskPageManager::RefreshFSMHeader() {
    if (!FDatabaseFreeSpaceManager) return;
    TQVLFSMHeader header;
    ReadFSMHeader(header);
    std::lock_guard<std::mutex> guard(FFSMHeaderLock);
    FDatabaseFreeSpaceManager->Header() = header;
}

bool TQVLDiskPageManager::UnlockFreeSpaceManager() {
    FFSMThreadSync->Unlock();
    if (FExclusive) return true;
    return FDatabaseFile->UnlockByte(FOffsetToLockedBytes, 1);
}

bool TQVLDiskPageManager::LockTableList(bool Exclusive) {
    if (!FExclusive && !WaitForLockByte(1)) return false;
    try {
        FTLThreadSync->Lock(Exclusive);
    } catch (...) {
        if (!FExclusive) FDatabaseFile->UnlockByte(FOffsetToLockedBytes + 1, 1);
        throw;
    }
    return true;
}

bool TQVLDiskPageManager::UnlockTableList() {
    FTLThreadSync->Unlock();
    if (FExclusive) return true;
    return FDatabaseFile->UnlockByte(FOffsetToLockedBytes + 1, 1);
}

bool TQVLDiskPageManager::LockStoredFunctions() {
    if (FExclusive) return true;
    return WaitForLockByte(2);
}

bool TQVLDiskPageManager::UnlockStoredFunctions() {
    if (FExclusive) return true;
    return FDatabaseFile->UnlockByte(FOffsetToLockedBytes + 2, 1);
}

bool TQVLDiskPageManager::LockPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive) {
    return FDatabaseFile->LockByte(GetPageOffset(PageNo) + BytePos, 1, Exclusive);
}

bool TQVLDiskPageManager::UnlockPageByte(int32_t PageNo, uint16_t BytePos, bool Exclusive) {
    return FDatabaseFile->UnlockByte(GetPageOffset(PageNo) + BytePos, 1, Exclusive);
}

bool TQVLDiskPageManager::IsPageByteLocked(int32_t PageNo, uint16_t BytePos) {
    return FDatabaseFile->IsByteLocked(GetPageOffset(PageNo) + BytePos);
}

bool TQVLDiskPageManager::IsFileRegionLocked(int64_t Position, int64_t Count) {
    return FDatabaseFile->IsRegionLocked(Position, Count);
}

// ---------------------------------------------------------------------------------------------
// Counts, recognition, removal from an executable

int32_t TQVLDiskPageManager::GetTotalPageCount() {
    if (!FDatabaseFile->GetIsOpened() || !FDatabaseFreeSpaceManager)
        throw EQVLException(11778, msg::DPMDatabaseNotOpened);
    if (!LockFreeSpaceManager(false))
        throw EQVLException(12299, msg::DPMLockingFSM, {DatabaseFileName()});
    int32_t count;
    {
        std::lock_guard<std::mutex> guard(FFSMHeaderLock);
        count = FDatabaseFreeSpaceManager->Header().TotalPageCount;
    }
    UnlockFreeSpaceManager();
    return count;
}

int32_t TQVLDiskPageManager::GetFreePageCount() {
    if (!FDatabaseFile->GetIsOpened() || !FDatabaseFreeSpaceManager)
        throw EQVLException(11779, msg::DPMDatabaseNotOpened);
    if (!LockFreeSpaceManager(false))
        throw EQVLException(12300, msg::DPMLockingFSM, {DatabaseFileName()});
    int32_t count;
    {
        std::lock_guard<std::mutex> guard(FFSMHeaderLock);
        count = FDatabaseFreeSpaceManager->Header().FreePageCount;
    }
    UnlockFreeSpaceManager();
    return count;
}

int64_t TQVLDiskPageManager::GetOffsetToDBHeader() {
    TQVLDatabaseFileLock lock(*this);
    return FDatabaseFile->GetOffsetToSignature(DatabaseSignature, 0);
}

bool TQVLDiskPageManager::IsQuorvanelDatabaseFile(const std::string& DatabaseFileName,
                                                  const std::u16string& DatabaseFileNameUnicode) {
    if (FDatabaseFile->GetIsOpened()) {
        const bool same =
            (!DatabaseFileName.empty() && DatabaseFileName == FDatabaseFile->GetFileName()) ||
            (!DatabaseFileNameUnicode.empty() &&
             DatabaseFileNameUnicode == FDatabaseFile->GetFileNameUnicode());
        if (!same)
            throw EQVLException(11296, msg::DPMInvalidFileNameParameter,
                                {DatabaseFileName + WideToUtf8(DatabaseFileNameUnicode),
                                 FDatabaseFile->DisplayName()});
        return true;
    }
    const std::string name = !DatabaseFileNameUnicode.empty() ? WideToUtf8(DatabaseFileNameUnicode)
                                                              : AnsiToOSFileName(DatabaseFileName);
    if (!FileExists(name)) return false;
    try {
        TQVLAccessMode access = amReadWrite;
        TQVLShareMode share = smShared;
        FDatabaseFile->OpenFile(DatabaseFileName, DatabaseFileNameUnicode, access, share, true);
        const bool found = GetOffsetToDBHeader() >= 0;
        FDatabaseFile->CloseFile();
        return found;
    } catch (...) {
        if (FDatabaseFile->GetIsOpened()) {
            try {
                FDatabaseFile->CloseFile();
            } catch (...) {
            }
        }
        return false;
    }
}

void TQVLDiskPageManager::RemoveDatabaseFromExe(const std::string& DatabaseFileName,
                                                const std::u16string& DatabaseFileNameUnicode) {
    if (FDatabaseFile->GetIsOpened()) throw EQVLException(11832, msg::DPMInUse, {DatabaseFileName});
    const std::string name = !DatabaseFileNameUnicode.empty() ? WideToUtf8(DatabaseFileNameUnicode)
                                                              : AnsiToOSFileName(DatabaseFileName);
    if (!FileExists(name)) return;
    TQVLAccessMode access = amReadWrite;
    TQVLShareMode share = smExclusive;
    FDatabaseFile->OpenFile(DatabaseFileName, DatabaseFileNameUnicode, access, share, true);
    try {
        const int64_t h = GetOffsetToDBHeader();
        if (h >= 0) {
            TQVLDatabaseFileLock lock(*this);
            FDatabaseFile->SetRawSize(h);
        }
    } catch (...) {
        AbandonFile();
        throw;
    }
    // The database left the file, and with it anything its journal could put back.
    RemoveJournalOf(FDatabaseFile->OSFileName());
    FDatabaseFile->CloseFile();
}

} // namespace qvl
