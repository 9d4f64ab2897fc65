/*
 * Stores a run of bytes as a chain of database pages, each page naming the next one and the first
 * one also carrying the stored size and the compression. In stream mode the whole contents live in
 * FDataStream: ReadFile fills it and WriteFile puts it back. In direct-access mode there is no
 * stream, and bytes are read and written in place. Pages go through LCache when there is one,
 * otherwise straight through the page manager. CreateFile, or OpenFile followed by ReadFile, must
 * come first, because the other data operations refuse to run until FFileRead is set.
 */
#include "engines/file/internal_db_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "codec/crypto_buffer.h"
#include "codec/envelopes.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"

namespace qvl {

namespace {

// The start of a first page, which holds both headers. Later pages carry only the disk page
// header, and their data begins right after it.
constexpr int32_t HeaderPartSize = DiskPageHeaderSize + InternalDBFileHeaderSize;

// Internal files compress with zlib at mode 1 and never encrypt through the envelope.
const TQVLCryptoInfo& PlainCrypto() {
    static const TQVLCryptoInfo info{};
    return info;
}

} // namespace

// Needs at least 10 readable bytes at b. A wrong signature returns false and leaves Header as it
// was. The values are passed on unchecked; ReadFile tests the size and the compression pair.
bool LoadInternalDBFileHeader(const uint8_t* b, TQVLInternalDBFileHeader& Header) noexcept {
    if (std::memcmp(b, InternalDBFileSignature, 4) != 0) return false;
    Header.Size = LoadLE<uint32_t>(b + 4);
    Header.CompressionAlgorithm = b[8];
    Header.CompressionMode = b[9];
    return true;
}

// Touches no page. The type and object ids are written into each page of the chain and compared
// again when it is read. FDataStream exists only in stream mode, so other methods test the pointer
// to tell the two modes apart.
TQVLInternalDBFile::TQVLInternalDBFile(TQVLDiskPageManager* PageManager, uint16_t PageTypeID,
                                       int32_t ObjectID, bool bDirectAccess, bool bCompressed,
                                       TQVLCache* Cache)
    : LPageManager(PageManager), LCache(Cache), FPageTypeID(PageTypeID), FObjectID(ObjectID),
      FDirectAccess(bDirectAccess), FCompressed(bCompressed) {
    if (LPageManager == nullptr) throw EQVLException(11857, msg::NilPointerOccured);
    if (!FDirectAccess) FDataStream = std::make_unique<TQVLMemoryStream>();
}

// Writes nothing back: stream contents that were not given to WriteFile are lost.
TQVLInternalDBFile::~TQVLInternalDBFile() = default;

// ---------------------------------------------------------------------------------------------
// Pages and headers

int32_t TQVLInternalDBFile::PageIndexOf(int64_t Position) const noexcept {
    return static_cast<int32_t>((Position + InternalDBFileHeaderSize) /
                                LPageManager->GetPageDataSize());
}

int32_t TQVLInternalDBFile::DataOffsetOf(int64_t Position) const noexcept {
    return static_cast<int32_t>((Position + InternalDBFileHeaderSize) %
                                LPageManager->GetPageDataSize());
}

// Tests a page number before it is followed. Pages 0 to 2 always hold maps; later map pages are
// recognised only when a free space manager is present.
bool TQVLInternalDBFile::IsFilePage(int32_t PageNo, int32_t TotalPageCount) const {
    if (PageNo <= 2 || PageNo >= TotalPageCount) return false;
    const TQVLDatabaseFreeSpaceManager* fsm = LPageManager->GetFreeSpaceManager();
    return fsm == nullptr || !fsm->IsSystemPage(PageNo);
}

// One buffer, made on first use, serves all uncached page access. It keeps its last contents, so
// callers set the page number and then read or fill it before relying on it.
TQVLPage& TQVLInternalDBFile::OwnPage() {
    if (FPage == nullptr) {
        FPage = std::make_unique<TQVLPage>(LPageManager, nullptr);
        LPageManager->InitPage(FPage.get());
    }
    return *FPage;
}

// FSize and the two compression fields must already have their new values, since the first page
// records them. Bytes 12 to 15 are not written, so whatever the buffer holds there remains.
void TQVLInternalDBFile::WritePageHeader(uint8_t* b, bool First, int32_t NextPageNo) const {
    std::memcpy(b, DiskPageSignature, 4);
    StoreLE<int32_t>(b + 4, NextPageNo);
    StoreLE<int32_t>(b + 8, FObjectID);
    StoreLE<uint16_t>(b + 16, FPageTypeID);
    if (!First) return;
    uint8_t* h = b + DiskPageHeaderSize;
    std::memcpy(h, InternalDBFileSignature, 4);
    StoreLE<uint32_t>(h + 4, FSize);
    h[8] = FCompressionAlgorithm;
    h[9] = FCompressionMode;
}

// Compares a page with what WritePages would put there: headers, this page's share of the data and
// the cleared rest. Count must lie between 0 and Room.
bool TQVLInternalDBFile::PageHolds(const uint8_t* Buffer, bool First, int32_t NextPageNo,
                                   const uint8_t* Data, int32_t Count, int32_t Room) const {
    // The header as WritePageHeader leaves it (the bytes it does not write stay as they are).
    uint8_t head[HeaderPartSize];
    std::memcpy(head, Buffer, sizeof head);
    WritePageHeader(head, First, NextPageNo);
    if (std::memcmp(head, Buffer, First ? HeaderPartSize : DiskPageHeaderSize) != 0) return false;
    const uint8_t* area = Buffer + DiskPageHeaderSize + (First ? InternalDBFileHeaderSize : 0);
    if (Count > 0 && std::memcmp(area, Data, static_cast<size_t>(Count)) != 0) return false;
    // The rest of the data area is clear: its first byte is 0 and each byte equals the next.
    const size_t rest = static_cast<size_t>(Room - Count);
    // Comparing the area with itself one byte further on chains the bytes together: with rest = 4
    // it checks b0 = b1, b1 = b2 and b2 = b3, and b0 is known to be 0. With rest = 1 the
    // comparison has length 0 and the first test decides.
    return rest == 0 || (area[Count] == 0 && std::memcmp(area + Count, area + Count + 1, rest - 1) == 0);
}

// Fits the chain to Size stored bytes by adding or removing pages at its end, and only then
// records the size. It writes no links, so WritePages has to follow before the chain on the pages
// matches FPages.
void TQVLInternalDBFile::SetPageCount(int64_t Size, int32_t SessionID, TQVLDBStateType StateType,
                                      uint32_t State) {
    const int32_t dataSize = LPageManager->GetPageDataSize();
    if (Size < 0 || Size > int64_t(std::numeric_limits<int32_t>::max()) - InternalDBFileHeaderSize)
        throw EQVLException(50042, msg::IFChainTooShort, {FPageTypeID, FPages.GetCount(), Size});
    // Rounds up, with the file header counted in. With 4,000 data bytes and a header of H bytes, a
    // Size of 8000 - H needs 2 pages and one byte more needs 3. An empty file still keeps one page
    // for its header.
    const int32_t needed = std::max<int32_t>(
        1, static_cast<int32_t>((Size + InternalDBFileHeaderSize + dataSize - 1) / dataSize));
    const int32_t have = FPages.GetCount();
    try {
        if (have < needed) {
            const int32_t add = needed - have;
            if (LCache != nullptr) {
                if (add == 1) {
                    TQVLPageHandle page = LCache->AddPage(SessionID, StateType, State, true);
                    FPages.Insert(page->GetPageNo(), false);
                } else {
                    LCache->AddPages(FPages, add, !FDirectAccess, SessionID, StateType, State,
                                     true);
                }
            } else if (add == 1) {
                FPages.Insert(LPageManager->DirectAddPage(), false);
            } else {
                LPageManager->AddPages(FPages, add, !FDirectAccess);
            }
        } else if (have > needed) {
            if (LCache != nullptr)
                LCache->RemovePages(FPages, SessionID, StateType, State, have - needed);
            else
                LPageManager->RemovePages(FPages, have - needed);
            // RemovePages is told how many pages to take from the end; the list is shortened here,
            // after the call has succeeded.
            FPages.SetSize(needed);
        }
    } catch (...) {
        // A failed addition may have put some numbers into the list already. They are cut off
        // again, and FSize and FTotalSize still have their old values.
        if (FPages.GetCount() > have) FPages.SetSize(have);
        throw;
    }
    FSize = static_cast<uint32_t>(Size);
    FTotalSize = Size + InternalDBFileHeaderSize;
    FStartPageNo = FPages.GetItem(0);
}

// Goes through the whole chain in order, because any page's link may have changed with the page
// count. In direct-access mode only headers are written, so Data may be null there; in stream mode
// it must hold Size bytes.
void TQVLInternalDBFile::WritePages(const uint8_t* Data, int64_t Size, int32_t SessionID,
                                    TQVLDBStateType StateType, uint32_t State, bool Compare) {
    const int32_t dataSize = LPageManager->GetPageDataSize();
    int64_t done = 0;
    for (int32_t i = 0; i < FPages.GetCount(); ++i) {
        const int32_t pageNo = FPages.GetItem(i);
        // The value -1 ends the chain, and ReadFile stops at it.
        const int32_t next = i + 1 < FPages.GetCount() ? FPages.GetItem(i + 1) : -1;
        const bool first = i == 0;
        TQVLPageHandle cached;
        uint8_t* buffer;
        if (Compare && LCache != nullptr && !FDirectAccess) {
            // A page that already holds what it would be given is left as it is: a table's
            // summary is written with every change of a row and often comes out the same, and
            // taking its page for the change would make it part of the change (and of the log)
            // for nothing.
            const int32_t h = first ? InternalDBFileHeaderSize : 0;
            const int32_t n = static_cast<int32_t>(
                std::max<int64_t>(0, std::min<int64_t>(dataSize - h, Size - done)));
            // The look is only a saving: a page that cannot be read is written as before.
            bool holds = false;
            try {
                TQVLPageHandle seen =
                    LCache->GetPage(SessionID, pageNo, StateType, State, true, false, false);
                holds = PageHolds(seen->GetPageBuffer(), first, next, Data + done, n, dataSize - h);
            } catch (const EQVLException&) {
                holds = false;
            }
            if (holds) {
                // A skipped page still uses up its share of Data. Without this the next page would
                // be given the wrong bytes.
                done += n;
                continue;
            }
        }
        if (LCache != nullptr) {
            cached = LCache->GetPage(SessionID, pageNo, StateType, State, false, true, false);
            buffer = cached->GetPageBuffer();
        } else {
            OwnPage().SetPageNo(pageNo);
            buffer = FPage->GetPageBuffer();
        }
        WritePageHeader(buffer, first, next);
        if (!FDirectAccess) {
            // The data area holds this page's share; the rest of it is cleared.
            const int32_t h = first ? InternalDBFileHeaderSize : 0;
            uint8_t* area = buffer + DiskPageHeaderSize + h;
            const int32_t room = dataSize - h;
            // Pages after the end of the data get n = 0 and are cleared completely. With Size 0
            // nothing is copied, so a null Data is not touched.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(room, Size - done));
            if (n > 0) std::memcpy(area, Data + done, static_cast<size_t>(n));
            std::memset(area + std::max(n, 0), 0, static_cast<size_t>(room - std::max(n, 0)));
            done += std::max(n, 0);
        }
        if (LCache != nullptr) {
            cached.Put();
        } else if (FDirectAccess) {
            // Only the header bytes go to the file, so data that DirectWriteBuffer placed on the
            // page stays intact.
            LPageManager->DirectWritePagePart(buffer, pageNo, 0,
                                              first ? HeaderPartSize : DiskPageHeaderSize, true);
        } else {
            LPageManager->DirectWritePage(FPage.get());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void TQVLInternalDBFile::CreateFile(int32_t FileSize, int32_t SessionID, TQVLDBStateType StateType,
                                    uint32_t State) {
    if (FDataStream) FDataStream->SetSize(0);
    // Reset before WritePages, which copies both fields into the first page. A new file is stored
    // plain whatever FCompressed says.
    FCompressionAlgorithm = 0;
    FCompressionMode = 0;
    SetPageCount(FileSize, SessionID, StateType, State);
    // A stream file of FileSize bytes holds zeros until it is written, in its stream as in its
    // pages, so that writing it back unchanged keeps its size.
    if (FDirectAccess) {
        WritePages(nullptr, 0, SessionID, StateType, State);
    } else {
        FDataStream->SetSize(FileSize);
        WritePages(FDataStream->GetMemory(), FileSize, SessionID, StateType, State);
    }
    // The page list and the stream are complete already, so a new file can be used without
    // ReadFile.
    FFileRead = true;
}

// Only notes where the chain starts; nothing is read. FPages holds that single number until
// ReadFile has followed the links, and FFileRead stays false until then.
void TQVLInternalDBFile::OpenFile(int32_t StartPageNo) {
    if (StartPageNo < 3) throw EQVLException(10698, msg::IFCannotOpen, {FPageTypeID, StartPageNo});
    FPages.SetSize(0);
    FPages.Insert(StartPageNo, false);
    FStartPageNo = StartPageNo;
    FSize = 0;
    FTotalSize = InternalDBFileHeaderSize;
    if (FDataStream) FDataStream->SetSize(0);
    FFileRead = false;
}

// Follows the chain from the start page, checking each page before its link is used, and gathers
// the data on the way. The numbers are collected in a local list and reach FPages only after the
// whole chain has passed; on an error FFileRead stays false and the file must be read again before
// use.
void TQVLInternalDBFile::ReadFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State) {
    if (FStartPageNo == -1) throw EQVLException(11849, msg::IFNotOpened, {FPageTypeID});
    FFileRead = false;
    const int32_t total = LPageManager->GetTotalPageCount();
    const int32_t dataSize = LPageManager->GetPageDataSize();
    if (!IsFilePage(FStartPageNo, total))
        throw EQVLException(50041, msg::IFInvalidChainPage, {FStartPageNo, FPageTypeID, total});
    TQVLPageArray pages;
    // A link back to an earlier page would make the loop endless; the index found is reported in
    // the error.
    std::unordered_map<int32_t, int32_t> seen; // page number -> index in the chain
    if (FDataStream) FDataStream->SetSize(0);
    std::vector<uint8_t> part(HeaderPartSize);
    int64_t loaded = 0;
    int32_t pageNo = FStartPageNo;
    for (;;) {
        const bool first = pages.GetCount() == 0;
        seen.emplace(pageNo, pages.GetCount());
        pages.Insert(pageNo, false);
        TQVLPageHandle cached;
        const uint8_t* buffer;
        if (LCache != nullptr) {
            cached = LCache->GetPage(SessionID, pageNo, StateType, State, true, false, false);
            buffer = cached->GetPageBuffer();
        } else if (FDirectAccess) {
            const int32_t n = first ? HeaderPartSize : DiskPageHeaderSize;
            LPageManager->DirectReadPagePart(part.data(), pageNo, 0, n, true);
            buffer = part.data();
        } else {
            OwnPage().SetPageNo(pageNo);
            LPageManager->DirectReadPage(FPage.get());
            buffer = FPage->GetPageBuffer();
        }
        // The header is copied out of the buffer, so its next number can still be used after the
        // cached page has been given back.
        const TQVLDiskPageHeader header = LoadDiskPageHeader(buffer);
        const int32_t objectID = header.ObjectID;
        const uint16_t pageType = header.PageType;
        // A page of another type or object means that the link leads into someone else's data, so
        // the walk stops before taking any bytes from it.
        if (pageType != FPageTypeID || objectID != FObjectID)
            throw EQVLException(50040, msg::IFForeignPage,
                                {pageNo, FPageTypeID, FObjectID, pageType, objectID});
        if (first) {
            TQVLInternalDBFileHeader fileHeader;
            if (!LoadInternalDBFileHeader(buffer + DiskPageHeaderSize, fileHeader))
                throw EQVLException(
                    11847, msg::IFInvalidSignature,
                    {std::string(reinterpret_cast<const char*>(buffer + DiskPageHeaderSize), 4),
                     std::string(InternalDBFileSignature, 4)});
            // Exactly two pairs are accepted, 0 with 0 and zlib with mode 1, the same ones that
            // WriteFile produces.
            const bool plain =
                fileHeader.CompressionAlgorithm == 0 && fileHeader.CompressionMode == 0;
            const bool zlib =
                fileHeader.CompressionAlgorithm == acaZLIB && fileHeader.CompressionMode == 1;
            if (!plain && !zlib)
                throw EQVLException(
                    50043, msg::IFInvalidCompression,
                    {FPageTypeID, fileHeader.CompressionAlgorithm, fileHeader.CompressionMode});
            FSize = fileHeader.Size;
            FTotalSize = int64_t(FSize) + InternalDBFileHeaderSize;
            FCompressionAlgorithm = fileHeader.CompressionAlgorithm;
            FCompressionMode = fileHeader.CompressionMode;
            if (FSize > uint32_t(std::numeric_limits<int32_t>::max() - InternalDBFileHeaderSize))
                throw EQVLException(50042, msg::IFChainTooShort, {FPageTypeID, 1, int64_t(FSize)});
        }
        if (FDataStream) {
            // This page's share of the data; the stream never outgrows the pages read.
            const int32_t h = first ? InternalDBFileHeaderSize : 0;
            // For a stored size of 5,000 and 4,000 data bytes a page, the first page gives 4000 -
            // H bytes and the second the other 1000 + H, H being the file header's size. On
            // surplus pages remaining is 0 and nothing is added.
            const int64_t remaining = FTotalSize - InternalDBFileHeaderSize - loaded;
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(remaining, dataSize - h));
            if (n > 0) {
                FDataStream->Write(buffer + DiskPageHeaderSize + h, n);
                loaded += n;
            }
        }
        const int32_t next = header.NextPageNo;
        if (cached) cached.Put();
        if (next == -1) break;
        if (!IsFilePage(next, total))
            throw EQVLException(50041, msg::IFInvalidChainPage, {next, FPageTypeID, total});
        if (const auto found = seen.find(next); found != seen.end())
            throw EQVLException(11812, msg::PageAlreadyExists, {next, found->second});
        pageNo = next;
    }
    const int64_t needed = (FTotalSize + dataSize - 1) / dataSize;
    // A chain may be longer than its size needs, and the next SetPageCount then removes the
    // surplus. A shorter one cannot hold the data and is refused.
    if (pages.GetCount() < needed)
        throw EQVLException(50042, msg::IFChainTooShort,
                            {FPageTypeID, pages.GetCount(), int64_t(FSize)});
    FPages.Assign(pages);
    if (FDataStream) DecompressData();
    FFileRead = true;
}

// Replaces the stored bytes in the stream by the plain ones and rewinds it. FSize keeps the stored
// size, so after this it can differ from the size of the stream.
void TQVLInternalDBFile::DecompressData() {
    if (FDirectAccess) throw EQVLException(11860, msg::OperationNotSupported);
    if (FCompressionAlgorithm == acaNone) {
        FDataStream->SetPosition(0);
        return;
    }
    const int64_t stored = FDataStream->GetSize();
    if (stored <= 0) throw EQVLException(11872, msg::InvalidStreamSize, {stored, int64_t(FSize)});
    int32_t size = static_cast<int32_t>(stored);
    // The block is released from its guard because the call below works on size and buffer in
    // place and both are taken back from it. Until the new guard takes over, the catch block has
    // to free whatever buffer points to.
    void* buffer = TScopedMemoryBlock(stored).Release();
    std::memcpy(buffer, FDataStream->GetMemory(), static_cast<size_t>(stored));
    bool ok = false;
    try {
        ok = DecryptAndDecompressBuffer(
            PlainCrypto(), static_cast<TQVLCompressionAlgorithm>(FCompressionAlgorithm),
            FCompressionMode, size, buffer);
    } catch (...) {
        SharedMemoryManager().FreeAndNilMem(buffer);
        throw;
    }
    TScopedMemoryBlock result(buffer);
    if (!ok || size <= 0)
        throw EQVLException(11873, msg::DecompressBufferFailed,
                            {FCompressionAlgorithm, int64_t(FSize), ok ? size : 0});
    // The stream is emptied only after the result has been checked, so a failed decompression
    // leaves the stored bytes in it.
    FDataStream->SetSize(0);
    FDataStream->Write(result.Data(), size);
    FDataStream->SetPosition(0);
}

void TQVLInternalDBFile::WriteFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State) {
    if (!FFileRead) throw EQVLException(11850, msg::IFNotRead, {FPageTypeID});
    if (FDirectAccess) throw EQVLException(11851, msg::OperationNotSupported);
    // The stream keeps the plain contents; a compressed image is written from a block of its
    // own, so nothing has to be put back when the write fails.
    const int64_t plainSize = FDataStream->GetSize();
    TScopedMemoryBlock packed;
    const uint8_t* data = FDataStream->GetMemory();
    int64_t size = plainSize;
    // Contents up to the threshold are stored plain even when compression was asked for. The
    // choice is made anew on each write, so the same file can change between the two forms.
    if (FCompressed && plainSize > CompressionThreshold) {
        int32_t outSize = 0;
        void* out = nullptr;
        CompressAndEncryptBuffer(PlainCrypto(), acaZLIB, 1, outSize, out,
                                 static_cast<int32_t>(plainSize), FDataStream->GetMemory());
        // The guard takes the block only if it is separate from the stream's memory; otherwise
        // that memory would be freed twice.
        if (out != FDataStream->GetMemory()) packed.Reset(out);
        data = static_cast<const uint8_t*>(out);
        size = outSize;
        FCompressionAlgorithm = acaZLIB;
        FCompressionMode = 1;
    } else {
        FCompressionAlgorithm = 0;
        FCompressionMode = 0;
    }
    // Only a rewrite of the bytes written last looks at the pages first (the pages decide, the
    // kept bytes only save the look when they differ).
    const bool compare = LCache != nullptr && FWritten.size() == static_cast<size_t>(size) &&
                         (size == 0 || std::memcmp(FWritten.data(), data, FWritten.size()) == 0);
    // Cleared before the pages change. If the write fails half way, the next WriteFile finds no
    // kept bytes to match and writes the pages without looking, except when there is nothing to
    // store.
    FWritten.clear();
    SetPageCount(size, SessionID, StateType, State);
    WritePages(data, size, SessionID, StateType, State, compare);
    // Keeps the stored form, compressed or not, because that is what the next comparison uses.
    // Larger images are not kept and are written in full each time.
    if (LCache != nullptr && size <= WrittenKeepLimit) FWritten.assign(data, data + size);
    FDataStream->SetPosition(0);
}

// Cuts the chain down to its first page and stores size 0 in it. The file still exists, keeps its
// start page and needs no new OpenFile.
void TQVLInternalDBFile::EmptyFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State) {
    if (!FFileRead) throw EQVLException(11852, msg::IFNotRead, {FPageTypeID});
    FWritten.clear();
    FCompressionAlgorithm = 0;
    FCompressionMode = 0;
    SetPageCount(0, SessionID, StateType, State);
    WritePages(nullptr, 0, SessionID, StateType, State);
}

void TQVLInternalDBFile::DeleteFile(int32_t SessionID, TQVLDBStateType StateType, uint32_t State) {
    if (!FFileRead) throw EQVLException(11835, msg::IFNotRead, {FPageTypeID});
    FWritten.clear();
    FPage.reset();
    if (LCache != nullptr)
        LCache->RemovePages(FPages, SessionID, StateType, State, 0);
    else
        LPageManager->RemovePages(FPages, 0);
    FPages.SetSize(0);
    // Without a start page, ReadFile and LockFile refuse to work until CreateFile or OpenFile sets
    // one again.
    FStartPageNo = -1;
    FFileRead = false;
}

// ---------------------------------------------------------------------------------------------
// Direct bytes and locks

void TQVLInternalDBFile::CheckRange(int64_t Position, int64_t Count,
                                    const int32_t (&Codes)[3]) const {
    const int32_t pageCount = FPages.GetCount();
    const int32_t firstIndex = Position < 0 ? -1 : PageIndexOf(Position);
    if (firstIndex < 0 || firstIndex >= pageCount)
        throw EQVLException(Codes[0], msg::IFCannotReadRange,
                            {Position, Count, pageCount, int64_t(FSize)});
    const int64_t last = Position + Count - 1;
    if (Count < 0 || (Count > 0 && PageIndexOf(last) >= pageCount))
        throw EQVLException(Codes[1], msg::IFCannotReadRange,
                            {Position, Count, pageCount, int64_t(FSize)});
    if (Position + Count > int64_t(FSize))
        throw EQVLException(Codes[2], msg::IFCannotReadRange,
                            {Position, Count, pageCount, int64_t(FSize)});
}

// Copies stored bytes straight from the database file, without the cache. Position counts in the
// stored form, so the bytes of a compressed file come back compressed.
void TQVLInternalDBFile::DirectReadBuffer(void* Buffer, int32_t Count, int64_t Position,
                                          bool DoNotEncrypt) {
    if (!FFileRead) throw EQVLException(11853, msg::IFNotRead, {FPageTypeID});
    CheckRange(Position, Count, {10647, 10648, 10649});
    auto* out = static_cast<uint8_t*>(Buffer);
    const int32_t dataSize = LPageManager->GetPageDataSize();
    int64_t done = 0;
    while (done < Count) {
        const int64_t at = Position + done;
        const int32_t offset = DataOffsetOf(at);
        // Neighbouring pages of the chain need not be neighbours in the file, so each piece ends
        // with its page. With 4,000 data bytes, 30 bytes that start at offset 3990 are read as 10
        // from this page and 20 from the next.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(dataSize - offset, Count - done));
        const int64_t pos = LPageManager->GetPageOffset(FPages.GetItem(PageIndexOf(at))) +
                            DiskPageHeaderSize + offset;
        LPageManager->DirectReadFileBuffer(out + done, pos, n, 10650);
        done += n;
    }
    // Decoded as one run of Count bytes after the pieces have been joined, matching
    // DirectWriteBuffer, which encodes its whole buffer before splitting it.
    if (Count > 0 && LPageManager->IsEncrypted() && !DoNotEncrypt)
        DecryptBuffer(LPageManager->GetCryptoInfo(), Buffer, Count);
}

void TQVLInternalDBFile::DirectWriteBuffer(const void* Buffer, int32_t Count, int64_t Position,
                                           bool DoNotEncrypt) {
    if (!FFileRead) throw EQVLException(11854, msg::IFNotRead, {FPageTypeID});
    // Writing cannot make the file longer: a range beyond FSize is refused, so the size has to be
    // set when the file is created.
    CheckRange(Position, Count, {10651, 10652, 10653});
    const auto* in = static_cast<const uint8_t*>(Buffer);
    std::vector<uint8_t> coded;
    if (Count > 0 && LPageManager->IsEncrypted() && !DoNotEncrypt) {
        // The caller's buffer is const and keeps its plain bytes; encryption works on a copy.
        coded.assign(in, in + Count);
        EncryptBuffer(LPageManager->GetCryptoInfo(), coded.data(), Count);
        in = coded.data();
    }
    const int32_t dataSize = LPageManager->GetPageDataSize();
    int64_t done = 0;
    while (done < Count) {
        const int64_t at = Position + done;
        const int32_t offset = DataOffsetOf(at);
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(dataSize - offset, Count - done));
        const int64_t pos = LPageManager->GetPageOffset(FPages.GetItem(PageIndexOf(at))) +
                            DiskPageHeaderSize + offset;
        LPageManager->DirectWriteFileBuffer(in + done, pos, n, 10654);
        done += n;
    }
}

// Needs only the start page, so it can be called after OpenFile and before ReadFile. The lock is
// taken on byte 0 of that page whatever Exclusive says; the argument is just remembered, and only
// once the lock has been obtained.
void TQVLInternalDBFile::LockFile(bool Exclusive) {
    if (FStartPageNo == -1) throw EQVLException(11849, msg::IFNotOpened, {FPageTypeID});
    if (!LPageManager->WaitForPageByte(FStartPageNo, 0, true))
        throw EQVLException(50044, msg::IFLockTimeOut, {FPageTypeID, FStartPageNo});
    FExclusiveLock = Exclusive;
}

void TQVLInternalDBFile::UnlockFile(bool Exclusive) {
    if (FStartPageNo == -1) throw EQVLException(11849, msg::IFNotOpened, {FPageTypeID});
    LPageManager->UnlockPageByte(FStartPageNo, 0, true);
    if (Exclusive) FExclusiveLock = false;
}

// Turns a byte of the file into a page and an offset from the start of that page, both headers
// included. The offset is at least DiskPageHeaderSize, so locking a data byte never meets offset
// 0, which LockFile uses.
TQVLInternalDBFile::TBytePlace TQVLInternalDBFile::PlaceOfByte(int64_t ByteNo, int32_t Code,
                                                               bool WithinSize) const {
    const int32_t index = ByteNo < 0 ? -1 : PageIndexOf(ByteNo);
    if (index < 0 || index >= FPages.GetCount() || (WithinSize && ByteNo >= int64_t(FSize)))
        throw EQVLException(Code, msg::IFCannotAccessByte,
                            {ByteNo, 1, FPages.GetCount(), int64_t(FSize)});
    return {FPages.GetItem(index), uint16_t(DiskPageHeaderSize + DataOffsetOf(ByteNo))};
}

bool TQVLInternalDBFile::LockByte(int64_t ByteNo) {
    const TBytePlace place = PlaceOfByte(ByteNo, 10655, true);
    return LPageManager->LockPageByte(place.PageNo, place.Offset, true);
}

bool TQVLInternalDBFile::UnlockByte(int64_t ByteNo) {
    // Unlike LockByte, this accepts a byte past FSize as long as its page is in the chain, so a
    // byte can still be unlocked after the size has dropped within the same page.
    const TBytePlace place = PlaceOfByte(ByteNo, 10656, false);
    return LPageManager->UnlockPageByte(place.PageNo, place.Offset, true);
}

bool TQVLInternalDBFile::IsByteLocked(int64_t ByteNo) {
    const TBytePlace place = PlaceOfByte(ByteNo, 10657, false);
    return LPageManager->IsPageByteLocked(place.PageNo, place.Offset);
}

bool TQVLInternalDBFile::IsRegionLocked(int64_t Position, int64_t Count) {
    // A count of 0 is an error here, whereas DirectReadBuffer accepts it.
    if (Count <= 0) throw EQVLException(10729, msg::InvalidItemCount, {Count});
    CheckRange(Position, Count, {10658, 10659, 10660});
    const int32_t dataSize = LPageManager->GetPageDataSize();
    int64_t done = 0;
    while (done < Count) {
        const int64_t at = Position + done;
        const int32_t offset = DataOffsetOf(at);
        const int64_t n = std::min<int64_t>(dataSize - offset, Count - done);
        const int64_t pos = LPageManager->GetPageOffset(FPages.GetItem(PageIndexOf(at))) +
                            DiskPageHeaderSize + offset;
        // The region is tested page by page, and the first locked piece settles the answer. False
        // means that none of the pieces was found locked when its turn came.
        if (LPageManager->IsFileRegionLocked(pos, n)) return true;
        done += n;
    }
    return false;
}

} // namespace qvl
