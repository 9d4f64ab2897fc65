/*
 * Keeps intermediate bytes in a file that is deleted with its stream, and offers a second stream
 * that starts in memory and switches to such a file when SetSize passes its limit. File access
 * goes through one cached block of 32768 bytes: UseBlock selects it, LoadBlock fills it and
 * WriteBackBlock stores it. A partly filled last block waits in the cache, marked by
 * FWriteCacheBlockNo, which is either -1 or the number of the cached block. Read, Write and
 * SetSize therefore flush before they touch blocks. The cache holds plain bytes; an encrypting
 * stream enciphers a copy in FTempBlock.
 */
#include "codec/temporary_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "codec/crypto_buffer.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "platform/file.h"

namespace qvl {

namespace {

constexpr int64_t BS = TempFileBlockSize;

// The temporary folder is normally set at start-up; a stream made before that sets it once.
void EnsureTempPath() {
    // If InitTempPath throws, the flag stays unset and a later stream tries again; constructors on
    // other threads wait for the call in progress.
    static std::once_flag once;
    std::call_once(once, [] {
        if (QVLTempPath.empty()) InitTempPath();
    });
}

// Signed overflow is undefined in C++, so the sum is checked as it is made. Write turns the
// exception into a count of 0, while Seek lets it out with FPosition unchanged.
int64_t CheckedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
    return r;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLTempFileStream

TQVLTempFileStream::TQVLTempFileStream(TStream* Source) {
    FBlockSize = TempFileBlockSize;
    EnsureTempPath();
    MakeTempFileName(FFileName);
    try {
        FFileStream = std::make_unique<TQVLFileStream>(FFileName, fmCreate);
        // A temporary file is what data moves to when memory is refused: its cache blocks are
        // taken outside the memory limit, or the move would fail exactly when it is needed.
        TQVLMemoryManager& mm = SharedMemoryManager();
        FCachedBlock = static_cast<uint8_t*>(mm.AllocMemOutsideLimit(BS));
        // Read once: from here on a non-null FTempBlock is what marks the stream as encrypting, so
        // a later change of CryptoInUse does not affect it.
        if (CryptoInUse.load(std::memory_order_relaxed)) {
            FTempBlock = static_cast<uint8_t*>(mm.AllocMemOutsideLimit(BS));
            FCryptoInfo.KeyInfo.KeySize = 56;
            FillRandomBuffer(FCryptoInfo.KeyInfo.Key, 56);
            FCryptoInfo.CryptoAlgorithm = craBlowfish;
            FCryptoInfo.CryptoMode = acmCTS;
            FCryptoInfo.UseInitVector = false;
        }
        if (Source != nullptr) LoadFromStream(*Source);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the file, the
        // blocks and the key are released here.
        Close();
        throw;
    }
}

TQVLTempFileStream::~TQVLTempFileStream() {
    Close();
}

// Also runs on a half-built stream, hence the null checks. A pending block is dropped without a
// flush because the file is deleted anyway.
void TQVLTempFileStream::Close() noexcept {
    FFileStream.reset();
    if (!FFileName.empty()) ::unlink(WideToUtf8(FFileName).c_str());
    try {
        TQVLMemoryManager& mm = SharedMemoryManager();
        // With encryption both blocks are wiped before they are freed, since the cache holds
        // deciphered data.
        if (FTempBlock != nullptr) {
            SecureFill(FTempBlock, BS, 0);
            mm.FreeAndNilMem(FTempBlock);
            if (FCachedBlock != nullptr) SecureFill(FCachedBlock, BS, 0);
        }
        if (FCachedBlock != nullptr) mm.FreeAndNilMem(FCachedBlock);
    } catch (...) {
        // A destructor cannot report a broken guard word.
    }
    // The key exists only here; a plain memset of a dying object may be dropped as dead.
    SecureFill(&FCryptoInfo.KeyInfo, sizeof(FCryptoInfo.KeyInfo), 0);
}

// Writes FCachedBlock under the pending number, which is right only while that block is still the
// cached one. If the write throws, the mark stays and the block remains pending.
void TQVLTempFileStream::Flush() {
    if (FWriteCacheBlockNo >= 0) {
        WriteBackBlock(FWriteCacheBlockNo);
        FWriteCacheBlockNo = -1;
    }
}

void TQVLTempFileStream::LoadBlock(int64_t BlockNo) {
    const int64_t start = BlockNo * BS;
    SetStreamPosition(*FFileStream, 11697, start);
    int64_t n = 0;
    // The length comes from FSize: with FSize 40000, block 1 starts at 32768 and gives n = 7232. A
    // block starting at or past the end is not read and becomes all zeros.
    if (start < FSize) {
        n = std::min<int64_t>(BS, FSize - start);
        const int32_t got = FFileStream->Read(FCachedBlock, static_cast<int32_t>(n));
        if (got != n) {
            // The failed read may have overwritten part of the cache, so it no longer stands for
            // any block.
            FCachedBlockNo = -1;
            FCachedBytes = 0;
            throw EQVLException(11697, msg::CannotReadFromStream,
                                {FPosition, FSize, int64_t(BS), int64_t(got)});
        }
        if (FTempBlock != nullptr)
            DecryptBuffer(FCryptoInfo, FCachedBlock, static_cast<int32_t>(n));
    }
    // The part past the bytes read must not show another block's stale bytes.
    std::memset(FCachedBlock + n, 0, static_cast<size_t>(BS - n));
    FCachedBytes = n;
    FCachedBlockNo = BlockNo;
}

// Stores the first FCachedBytes bytes of the cache. In an encrypting stream this must be the
// length LoadBlock later derives from FSize, because the block is deciphered as one unit of that
// length. The pending mark is left to the caller.
void TQVLTempFileStream::WriteBackBlock(int64_t BlockNo) {
    const int64_t n = FCachedBytes;
    SetStreamPosition(*FFileStream, 11698, BlockNo * BS);
    if (n <= 0) return;
    const uint8_t* data = FCachedBlock;
    if (FTempBlock != nullptr) {
        // Enciphering works in place, so it is done on a copy and the cache stays readable.
        std::memcpy(FTempBlock, FCachedBlock, static_cast<size_t>(n));
        EncryptBuffer(FCryptoInfo, FTempBlock, static_cast<int32_t>(n));
        data = FTempBlock;
    }
    const int32_t put = FFileStream->Write(data, static_cast<int32_t>(n));
    if (put != n)
        throw EQVLException(11698, msg::CannotWriteToStream,
                            {FPosition, FSize, int64_t(BS), int64_t(put)});
}

void TQVLTempFileStream::UseBlock(int64_t BlockNo, bool Read) {
    if (BlockNo == FCachedBlockNo) return;
    // The pending block exists only in the cache and must reach the file before the cache is
    // reused.
    if (FWriteCacheBlockNo >= 0 && FWriteCacheBlockNo == FCachedBlockNo) Flush();
    if (Read) {
        LoadBlock(BlockNo);
    } else {
        FCachedBlockNo = BlockNo;
        FCachedBytes = 0;
    }
}

int32_t TQVLTempFileStream::Read(void* Buffer, int32_t Count) {
    int64_t copied = 0;
    if (Count <= 0 || FPosition < 0) return 0;
    try {
        Flush();
    } catch (...) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(Buffer);
    while (copied < Count && FPosition < FSize) {
        const int64_t b = FPosition / BS;
        const int64_t off = FPosition - b * BS;
        // Stops at the end of the block, of the request or of the stream, whichever comes first.
        const int64_t n = std::min({BS - off, int64_t(Count) - copied, FSize - FPosition});
        try {
            UseBlock(b, true);
        } catch (...) {
            return 0;
        }
        std::memcpy(out + copied, FCachedBlock + off, static_cast<size_t>(n));
        copied += n;
        FPosition += n;
    }
    return static_cast<int32_t>(copied);
}

int32_t TQVLTempFileStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0) return 0;
    int64_t end;
    try {
        end = CheckedAdd(FPosition, Count);
        Flush();
        // An encrypting stream first grows to the write's start, so that every block below it
        // is enciphered at the length it will be read back at and a gap reads as zeros.
        if (FTempBlock != nullptr && FPosition > FSize) GrowEncrypted(FPosition);
    } catch (...) {
        return 0;
    }
    const int64_t first = FPosition / BS;
    // When the write ends on a block boundary, this is the block after the last one touched.
    // Position 30000 and Count 10000 give end 40000, first 0 and last 1: block 0 takes 2768 bytes
    // and block 1 takes 7232.
    const int64_t last = end / BS;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    int64_t copied = 0;
    while (copied < Count) {
        const int64_t b = FPosition / BS;
        const int64_t off = FPosition - b * BS;
        const int64_t n = std::min(BS - off, end - FPosition);
        try {
            // The first and last blocks may be covered only in part, so their old contents are
            // needed. Those between are overwritten whole and skip the read.
            UseBlock(b, b == first || b == last);
        } catch (...) {
            return 0;
        }
        std::memcpy(FCachedBlock + off, in + copied, static_cast<size_t>(n));
        // Overwriting the start of a longer block keeps its length: 100 bytes written at offset 0
        // of a block holding 20000 leave 20000.
        FCachedBytes = std::max(FCachedBytes, off + n);
        if (b < last) {
            try {
                WriteBackBlock(b);
            } catch (...) {
                return static_cast<int32_t>(copied);
            }
            // GrowEncrypted may have marked this block as pending; with the mark left on, the next
            // flush would write it a second time.
            if (FWriteCacheBlockNo == b) FWriteCacheBlockNo = -1;
        }
        copied += n;
        FPosition += n;
    }
    FSize = std::max(FSize, end);
    // A write ending on a block boundary has already stored its blocks, so nothing is left
    // pending.
    if (end % BS != 0) FWriteCacheBlockNo = last;
    return static_cast<int32_t>(copied);
}

int64_t TQVLTempFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
    case soBeginning:
        FPosition = Offset;
        break;
    case soCurrent:
        FPosition = CheckedAdd(FPosition, Offset);
        break;
    case soEnd:
        FPosition = CheckedAdd(FSize, Offset);
        break;
    default:
        break;
    }
    return FPosition;
}

// Expects a flushed cache and NewSize above FSize. The old last block is enciphered again at full
// length, zero blocks follow, and a partial new last block stays pending. From 40000 to 100000,
// blocks 1 and 2 are written whole and block 3 waits with 1696 bytes.
void TQVLTempFileStream::GrowEncrypted(int64_t NewSize) {
    const int64_t oldLast = FSize / BS;
    const int64_t newLast = NewSize / BS;
    UseBlock(oldLast, true);
    // Bytes the grown part brings back into the size read as zeros.
    std::memset(FCachedBlock + FCachedBytes, 0, static_cast<size_t>(BS - FCachedBytes));
    for (int64_t b = oldLast; b < newLast; ++b) {
        FCachedBytes = BS;
        WriteBackBlock(b);
        if (FWriteCacheBlockNo == b) FWriteCacheBlockNo = -1;
        std::memset(FCachedBlock, 0, BS);
        FCachedBlockNo = b + 1;
        FCachedBytes = 0;
    }
    FCachedBytes = NewSize % BS;
    FWriteCacheBlockNo = FCachedBytes > 0 ? newLast : -1;
    FSize = NewSize;
}

// Keeps the cache in step with FSize, so that a later growth or write past the end finds zeros and
// not the bytes cut off.
void TQVLTempFileStream::TrimCache() {
    if (FCachedBlockNo < 0) return;
    const int64_t start = FCachedBlockNo * BS;
    if (start >= FSize) {
        if (FWriteCacheBlockNo == FCachedBlockNo) FWriteCacheBlockNo = -1;
        FCachedBlockNo = -1;
        FCachedBytes = 0;
    } else if (FSize - start < BS) {
        const int64_t valid = FSize - start;
        std::memset(FCachedBlock + valid, 0, static_cast<size_t>(BS - valid));
        FCachedBytes = std::min(FCachedBytes, valid);
    }
}

void TQVLTempFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw ERangeError();
    // The pending block goes out at its old length first, so the file matches FSize before either
    // is changed.
    Flush();
    if (NewSize == FSize) return;
    if (FTempBlock == nullptr) {
        FFileStream->SetSize(NewSize);
        FSize = FFileStream->GetSize();
    } else if (NewSize > FSize) {
        GrowEncrypted(NewSize);
    } else {
        const int64_t r = NewSize % BS;
        // The block that becomes the last is loaded at its old length and enciphered again at the
        // new one, before the file is cut. For NewSize 40000 that is block 1 with 7232 bytes; a
        // multiple of 32768 leaves only full blocks and needs no rewrite.
        if (r != 0) {
            UseBlock(NewSize / BS, true);
            FCachedBytes = r;
            WriteBackBlock(NewSize / BS);
        }
        FFileStream->SetSize(NewSize);
        FSize = NewSize;
    }
    TrimCache();
}

// ---------------------------------------------------------------------------------------------
// TQVLTemporaryStream

TQVLTemporaryStream::TQVLTemporaryStream() {
    FBlockSize = TempFileBlockSize;
    FMemoryStream = std::make_unique<TQVLMemoryStream>(nullptr, -1);
}

TQVLTemporaryStream::~TQVLTemporaryStream() = default;

TQVLStream& TQVLTemporaryStream::Inner() const {
    if (FInMemory) return *FMemoryStream;
    return *FFileStream;
}

int64_t TQVLTemporaryStream::GetSize() {
    return Inner().GetSize();
}

int32_t TQVLTemporaryStream::Read(void* Buffer, int32_t Count) {
    return Inner().Read(Buffer, Count);
}

int32_t TQVLTemporaryStream::Write(const void* Buffer, int32_t Count) {
    return Inner().Write(Buffer, Count);
}

int64_t TQVLTemporaryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return Inner().Seek(Offset, Origin);
}

void TQVLTemporaryStream::SetSize(int64_t NewSize) {
    // A size of exactly 1048576 stays in memory. The move is one-way: shrinking later does not
    // bring the contents back.
    if (FInMemory && NewSize > FMemoryLimit) {
        // The position moves with the contents, so writing goes on where it stood.
        const int64_t position = FMemoryStream->GetPosition();
        // The members change only after the file is filled, sized and positioned; if a step
        // throws, the memory stream is still in place and the new file is deleted.
        auto file = std::make_unique<TQVLTempFileStream>(FMemoryStream.get());
        file->SetSize(NewSize);
        file->Seek(position, soBeginning);
        FFileName = file->GetFileName();
        FFileStream = std::move(file);
        FMemoryStream.reset();
        FInMemory = false;
    } else {
        Inner().SetSize(NewSize);
    }
    // Fetched again because the move may have replaced the stream. A position beyond the new size
    // is pulled back to the end, which TQVLTempFileStream::SetSize does not do itself.
    TQVLStream& inner = Inner();
    const int64_t size = inner.GetSize();
    if (inner.GetPosition() > size) inner.Seek(size, soBeginning);
}

} // namespace qvl
