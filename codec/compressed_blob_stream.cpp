/*
 * Maps a byte position in a value to one of its compressed blocks by dividing by the block size,
 * and moves data between the caller and the underlying stream one whole block at a time. Opening
 * fills FHeaders, the in-memory copy of the chain's headers with their stream positions, and later
 * reads, writes and size changes work from that copy. Growth runs through Write, which compresses
 * and appends blocks, while shrinking rewrites at most one block and drops those behind it. Size
 * changes and successful writes finish in UpdateSizes, which brings the descriptor's total in line
 * with the blocks. The underlying stream's position is shared state, so an operation sets it
 * before transferring data.
 */
#include "codec/compressed_blob_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/crc32.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "platform/exception.h"

namespace qvl {

namespace {

// Adds two stream offsets and throws EIntOverflow where the sum leaves the int64 range, so that a
// wrapped, negative position is not used for a seek or a size.
int64_t CheckedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
    return r;
}

// Writes the fields one by one at byte offsets 0, 4, 8 and 12, 20 bytes in all and little-endian
// whatever the host's byte order. LoadHeader must mirror these offsets exactly.
void StoreHeader(uint8_t* p, const TQVLCompressedStreamBlockHeader& h) {
    StoreLE<int32_t>(p, h.CompressedSize);
    StoreLE<int32_t>(p + 4, h.UncompressedSize);
    StoreLE<uint32_t>(p + 8, h.Crc32);
    StoreLE<int64_t>(p + 12, h.OffsetToNextHeader);
}

TQVLCompressedStreamBlockHeader LoadHeader(const uint8_t* p) {
    TQVLCompressedStreamBlockHeader h;
    h.CompressedSize = LoadLE<int32_t>(p);
    h.UncompressedSize = LoadLE<int32_t>(p + 4);
    h.Crc32 = LoadLE<uint32_t>(p + 8);
    h.OffsetToNextHeader = LoadLE<int64_t>(p + 12);
    return h;
}

[[noreturn]] void RaiseInvalidHeader(int64_t Position, const TQVLCompressedStreamBlockHeader& h,
                                     int32_t BlockSize) {
    throw EQVLException(
        10084, msg::InvalidBLOBBlockHeader,
        {Position, h.CompressedSize, h.UncompressedSize, int64_t(h.OffsetToNextHeader), BlockSize});
}

} // namespace

// Picks the size by ranges of the mode: 0 gives 102400, 1 to 3 give 524288, 4 to 6 give 1048576,
// and anything higher gives 1572864, including values above 9.
int32_t DefaultBLOBBlockSize(uint8_t CompressionMode) noexcept {
    if (CompressionMode == 0) return 102400;
    if (CompressionMode <= 3) return 524288;
    if (CompressionMode <= 6) return 1048576;
    return 1572864;
}

TQVLCompressedBLOBStream::TQVLCompressedBLOBStream(TStream& Stream, bool Repair, bool NewStream,
                                                   const TQVLBLOBDescriptor& Descriptor)
    : FRepair(Repair), FCompressedStream(&Stream), FBLOBDescriptor(Descriptor) {
    // An alias of the member, not of the caller's argument: a default block size or a repaired
    // count set through it shows up in GetBLOBDescriptor.
    TQVLBLOBDescriptor& d = FBLOBDescriptor;
    FCompressionAlgorithm = d.CompressionAlgorithm;
    FCompressionMode = d.CompressionMode;
    // A value lies inside the stream; an empty one (and a new one) may start at its very end.
    // A start past the end is refused before anything else: the next write or size change
    // would fill the gap with zeros, gigabytes of them for a stored descriptor gone wrong.
    const int64_t streamSize = Stream.GetSize();
    if (d.StartPosition < 0 || d.StartPosition > streamSize)
        throw EQVLException(10103, msg::CannotSetStreamPosition,
                            {d.StartPosition, Stream.GetPosition(), streamSize});
    SetStreamPosition(Stream, 10103, d.StartPosition);
    FStartPosition = d.StartPosition;
    // Only a new value gets a default. A stored chain with block size 0 was cut at an unknown
    // size, so it falls through to the refusal below.
    if (Compressed() && NewStream && d.BlockSize == 0)
        d.BlockSize = DefaultBLOBBlockSize(FCompressionMode);
    FBlockSize = d.BlockSize;

    if (Compressed()) {
        // Every block but the last holds exactly the block size: without one there is no
        // chain. A plain value is the underlying bytes and never looks at the block size.
        if (d.BlockSize <= 0)
            throw EQVLException(10109, msg::InvalidBLOBDescriptor,
                                {d.BlockSize, d.NumBlocks, d.UncompressedSize});
        // With the count at zero LoadHeaders reads nothing and merely resets the totals, so bytes
        // already present at the start position are not taken for headers.
        if (NewStream) d.NumBlocks = 0;
        LoadHeaders();
        FPosition = 0;
        FCurrentHeader = 0;
    } else {
        const int64_t pos = Stream.GetPosition();
        if (pos != FStartPosition)
            throw EQVLException(10079, msg::CannotSetStreamPosition,
                                {FStartPosition, pos, Stream.GetSize()});
        if (NewStream) {
            FUncompressedSize = 0;
        } else {
            if (d.UncompressedSize < 0)
                throw EQVLException(10109, msg::InvalidBLOBDescriptor,
                                    {d.BlockSize, d.NumBlocks, d.UncompressedSize});
            FUncompressedSize = d.UncompressedSize;
            // Cannot be negative, as the start was checked against the stream size above. With a
            // start of 100 in a 500-byte stream 400 bytes are available, so a descriptor claiming
            // 450 is refused, or reduced to 400 under repair.
            const int64_t available = streamSize - FStartPosition;
            if (available < FUncompressedSize) {
                if (!FRepair)
                    throw EQVLException(
                        10081, msg::StreamSizeTooSmall,
                        {streamSize, CheckedAdd(FStartPosition, FUncompressedSize)});
                // Repair keeps the bytes that exist.
                FUncompressedSize = available;
            }
        }
    }
    // Also copies a size reduced by repair into the descriptor.
    UpdateSizes();
}

// Walks the chain from the start position, reading each header and jumping over its compressed
// data, and rebuilds FHeaders and the totals from what it finds. The data itself is neither
// decompressed nor checked against its CRC here; that waits until ReadBlock. Repair only tolerates
// a chain that ends too early: a malformed header still raises.
void TQVLCompressedBLOBStream::LoadHeaders() {
    TStream& s = *FCompressedStream;
    TQVLBLOBDescriptor& d = FBLOBDescriptor;
    FUncompressedSize = 0;
    FCompressedSize = 0;
    int64_t pos = s.GetPosition();
    const int64_t streamSize = s.GetSize();
    if (pos != FStartPosition)
        throw EQVLException(10080, msg::CannotSetStreamPosition, {FStartPosition, pos, streamSize});
    FHeaders.SetSize(0);

    // The count is checked against what the stream can hold before anything is looped over.
    const int64_t numBlocks = d.NumBlocks;
    if (numBlocks < 0)
        throw EQVLException(10109, msg::InvalidBLOBDescriptor,
                            {d.BlockSize, numBlocks, d.UncompressedSize});
    const int64_t left = std::max<int64_t>(streamSize - pos, 0);
    // Each block takes at least its header, so 1000 remaining bytes cannot hold more than 50
    // blocks and a count of 51 is refused at once. Repair skips this test because its loop stops
    // where the bytes run out.
    if (!FRepair && numBlocks > left / BLOBBlockHeaderSize) {
        // The needed size only serves the message, but a huge stored count could overflow the
        // multiplication, so it is capped at the largest int64.
        const int64_t maxBlocks = (std::numeric_limits<int64_t>::max() - pos) / BLOBBlockHeaderSize;
        const int64_t needed = numBlocks > maxBlocks ? std::numeric_limits<int64_t>::max()
                                                     : pos + numBlocks * BLOBBlockHeaderSize;
        throw EQVLException(10082, msg::StreamSizeTooSmall, {streamSize, needed});
    }

    uint8_t raw[BLOBBlockHeaderSize];
    for (int64_t i = 0; i < numBlocks; ++i) {
        pos = s.GetPosition();
        if (streamSize - pos < BLOBBlockHeaderSize) {
            if (FRepair) break;
            throw EQVLException(10082, msg::StreamSizeTooSmall,
                                {streamSize, pos + BLOBBlockHeaderSize});
        }
        LoadDataFromStream(raw, BLOBBlockHeaderSize, s, 10082);
        const TQVLCompressedStreamBlockHeader h = LoadHeader(raw);
        // Requiring positive sizes and an exact offset means that each accepted block moves the
        // walk forward by at least 21 bytes, so it cannot loop or run backwards. The offset counts
        // from the start of the header: 80 compressed bytes give 100.
        if (h.CompressedSize <= 0 || h.UncompressedSize <= 0 || h.UncompressedSize > FBlockSize ||
            h.OffsetToNextHeader != int64_t(h.CompressedSize) + BLOBBlockHeaderSize)
            RaiseInvalidHeader(pos, h, FBlockSize);
        if (i > 0) {
            // Reads find a block by position div block size: only the last may be short.
            const int64_t last = FHeaders.ItemCount() - 1;
            const TQVLCompressedStreamBlockHeader prev = FHeaders.Item(last);
            if (prev.UncompressedSize != FBlockSize)
                RaiseInvalidHeader(FHeaders.Position(last), prev, FBlockSize);
        }
        // Written as a subtraction from the bytes left, which cannot overflow. Under repair a
        // block whose data is truncated is dropped whole, since a part of it could not be
        // decompressed.
        if (h.CompressedSize > streamSize - pos - BLOBBlockHeaderSize) {
            if (FRepair) break;
            throw EQVLException(10082, msg::StreamSizeTooSmall,
                                {streamSize, pos + h.OffsetToNextHeader});
        }
        FUncompressedSize += h.UncompressedSize;
        FCompressedSize += h.CompressedSize;
        FHeaders.AppendItem(h, pos);
        SetStreamPosition(s, 10083, pos + h.OffsetToNextHeader);
    }
    // Under repair this may be fewer blocks than the descriptor claimed; from here on it agrees
    // with FHeaders.
    d.NumBlocks = FHeaders.ItemCount();
    d.UncompressedSize = FUncompressedSize;
}

// Decompresses the block afresh on each call, with no cache, so many small reads within one block
// repeat the work. It moves the underlying stream's position.
TQVLHeapBlock TQVLCompressedBLOBStream::ReadBlock(int64_t Index, int32_t& Size) {
    TStream& s = *FCompressedStream;
    const TQVLCompressedStreamBlockHeader h = FHeaders.Item(Index);
    SetStreamPosition(s, 10086, FHeaders.Position(Index) + BLOBBlockHeaderSize);
    TQVLHeapBlock out;
    // Starts as the expected length and is compared with the header again after decompression, so
    // a block that unpacks to another length is rejected before its CRC is computed.
    int32_t outSize = h.UncompressedSize;
    {
        TScopedMemoryBlock compressed(h.CompressedSize);
        LoadDataFromStream(compressed.Data(), h.CompressedSize, s, 10086);
        if (!DecompressBuffer(FCompressionAlgorithm, compressed.Data(), h.CompressedSize, outSize,
                              out))
            throw EQVLException(
                10087, msg::DecompressBufferFailed,
                {int32_t(FCompressionAlgorithm), h.CompressedSize, h.UncompressedSize});
    }
    if (outSize != h.UncompressedSize)
        throw EQVLException(10088, msg::DecompressSizeMismatch, {outSize, h.UncompressedSize});
    const uint32_t crc = CalcCRC32(0, out.get(), outSize);
    if (crc != h.Crc32) throw EQVLException(10089, msg::DecompressChecksumMismatch, {crc, h.Crc32});
    Size = outSize;
    return out;
}

// Fills in a complete header without touching the stream or FHeaders, which lets Cut prepare the
// shortened block before it removes anything.
void TQVLCompressedBLOBStream::CompressBlock(const void* Data, int32_t Size,
                                             TQVLCompressedStreamBlockHeader& Header,
                                             TQVLHeapBlock& Compressed) {
    Header.UncompressedSize = Size;
    Header.Crc32 = CalcCRC32(0, Data, Size);
    const int32_t outSize = CompressBufferOrRaise(10085, FCompressionAlgorithm, FCompressionMode,
                                                  Data, Size, Compressed);
    Header.CompressedSize = outSize;
    Header.OffsetToNextHeader = int64_t(outSize) + BLOBBlockHeaderSize;
}

// The entry at Index must already exist, as its position says where to write. Use it on the last
// block only: the new compressed data may be longer than the old and would run over a following
// header.
void TQVLCompressedBLOBStream::WriteBlock(int64_t Index, const void* Data, int32_t Size) {
    TStream& s = *FCompressedStream;
    TQVLCompressedStreamBlockHeader h;
    TQVLHeapBlock compressed;
    CompressBlock(Data, Size, h, compressed);
    SetStreamPosition(s, 10099, FHeaders.Position(Index));
    uint8_t raw[BLOBBlockHeaderSize];
    StoreHeader(raw, h);
    SaveDataToStream(raw, BLOBBlockHeaderSize, s, 10100);
    SaveDataToStream(compressed.get(), h.CompressedSize, s, 10101);
    // Replaced only after both writes succeeded, so the entry does not describe data that failed
    // to reach the stream.
    FHeaders.Item(Index) = h;
}

int32_t TQVLCompressedBLOBStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0 || FPosition >= FUncompressedSize) return 0;
    auto* out = static_cast<uint8_t*>(Buffer);
    if (!Compressed()) {
        // Only the value's own bytes: the underlying stream may hold more behind them.
        TStream& s = *FCompressedStream;
        const int32_t n =
            static_cast<int32_t>(std::min<int64_t>(Count, FUncompressedSize - FPosition));
        const int64_t at = FStartPosition + FPosition;
        if (s.Seek(at, soBeginning) != at) return 0;
        const int32_t got = s.Read(out, n);
        FPosition = s.GetPosition() - FStartPosition;
        return got;
    }
    int64_t delivered = 0;
    FCurrentHeader = static_cast<int32_t>(FPosition / FBlockSize);
    // With block size 100, a value of 250 bytes and position 180, a read of 50 takes 20 bytes from
    // offset 80 of block 1, then 30 from the start of block 2, and ends at position 230.
    while (FPosition < FUncompressedSize && delivered < Count) {
        int32_t blockSize = 0;
        const TQVLHeapBlock block = ReadBlock(FCurrentHeader, blockSize);
        const int64_t off = FPosition % FBlockSize;
        const int64_t n = std::min(
            {int64_t(FBlockSize) - off, int64_t(Count) - delivered, FUncompressedSize - FPosition});
        // Compares with the length really decompressed, so the copy below cannot read past the
        // block's buffer.
        if (n <= 0 || off + n > blockSize)
            throw EQVLException(10090, msg::CannotReadFromStreamSize, {n});
        std::memcpy(out + delivered, block.get() + off, static_cast<size_t>(n));
        FPosition += n;
        delivered += n;
        // Advances only if another block will be read, so the current header stays on the last
        // block used even when the read ends on its boundary.
        if (delivered < Count && FPosition < FUncompressedSize) ++FCurrentHeader;
    }
    return static_cast<int32_t>(delivered);
}

// A compressed value can only grow at its end. A position before the end returns 0, and one beyond
// it first has the gap filled with zeros by Extend. Then the partial last block is topped up and
// the rest is appended as new blocks. With block size 100, size 250 and 180 bytes to write, block
// 2 takes 50, and new blocks take 100 and 30, giving 430.
int32_t TQVLCompressedBLOBStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    TStream& s = *FCompressedStream;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    if (!Compressed()) {
        if (FPosition < 0) return 0;
        const int64_t at = CheckedAdd(FStartPosition, FPosition);
        if (s.Seek(at, soBeginning) != at) return 0;
        const int32_t put = s.Write(in, Count);
        FUncompressedSize = s.GetSize() - FStartPosition;
        FPosition = s.GetPosition() - FStartPosition;
        UpdateSizes();
        return put;
    }
    if (FPosition < FUncompressedSize) return 0;
    if (FPosition > FUncompressedSize) {
        const int64_t asked = FPosition;
        // Extend calls back into Write, but with the position set to the end, so the nested call
        // does not come through here again.
        Extend(asked);
        if (FPosition != asked)
            throw EQVLException(10091, msg::CannotSetStreamPosition,
                                {asked, FPosition, FUncompressedSize});
        if (FUncompressedSize != asked)
            throw EQVLException(10092, msg::InvalidStreamSize, {FUncompressedSize, asked});
    }
    // The sum is not needed; the call is there to throw before the caller's data is written if the
    // new end would overflow.
    CheckedAdd(FPosition, Count);

    int64_t delivered = 0;
    int64_t count = FHeaders.ItemCount();
    // The position equals the size here, so the remainder is the number of bytes in the last
    // block, and 0 means that it is full or that there is none.
    const int64_t off = FPosition % FBlockSize;
    if (off > 0) {
        // The last block is partial: fill it up and write it back in place.
        int32_t blockSize = 0;
        const TQVLHeapBlock block = ReadBlock(count - 1, blockSize);
        if (blockSize != off)
            throw EQVLException(10088, msg::DecompressSizeMismatch, {blockSize, off});
        // Only what the block will hold: the block size comes from a stored descriptor.
        const int64_t n = std::min<int64_t>(Count, FBlockSize - off);
        TScopedMemoryBlock full(off + n);
        std::memcpy(full.Data(), block.get(), static_cast<size_t>(off));
        std::memcpy(full.Data() + off, in, static_cast<size_t>(n));
        WriteBlock(count - 1, full.Data(), static_cast<int32_t>(off + n));
        delivered = n;
        FUncompressedSize += n;
        FPosition += n;
    }
    if (delivered < Count) {
        // Worked out after the last block was rewritten, because its new compressed size moves the
        // place where the next header belongs.
        const int64_t next =
            count > 0 ? FHeaders.Position(count - 1) + FHeaders.Item(count - 1).OffsetToNextHeader
                      : FStartPosition;
        SetStreamPosition(s, 10102, next);
        while (delivered < Count) {
            const int32_t n =
                static_cast<int32_t>(std::min<int64_t>(Count - delivered, FBlockSize));
            // WriteBlock looks up the position in FHeaders, so an empty entry goes in first. The
            // stream stands right behind the previous block, which is where this one starts.
            FHeaders.AppendItem(TQVLCompressedStreamBlockHeader{}, s.GetPosition());
            try {
                WriteBlock(count, in + delivered, n);
            } catch (...) {
                // Removes the placeholder of the failed block. Blocks completed earlier in this
                // call stay in the chain and are counted in the size, and the descriptor is made
                // to match before the exception goes on.
                FHeaders.SetSize(count);
                FBLOBDescriptor.NumBlocks = count;
                UpdateSizes();
                throw;
            }
            ++count;
            delivered += n;
            FUncompressedSize += n;
            FPosition += n;
        }
    }
    FBLOBDescriptor.NumBlocks = FHeaders.ItemCount();
    FCurrentHeader = static_cast<int32_t>(std::max<int64_t>(FHeaders.ItemCount() - 1, 0));
    UpdateSizes();
    return static_cast<int32_t>(delivered);
}

void TQVLCompressedBLOBStream::SetCurrentBlock() {
    const int64_t count = FHeaders.ItemCount();
    if (count == 0 || FPosition <= 0) {
        FCurrentHeader = 0;
        return;
    }
    // At the very end the division points one past the last block: position 200 with block size
    // 100 gives 2, which is limited to block 1 of two. Positions beyond the end are limited
    // likewise.
    FCurrentHeader = static_cast<int32_t>(std::min<int64_t>(FPosition / FBlockSize, count - 1));
}

// For a compressed value this only moves FPosition and leaves the underlying stream alone. A
// negative target becomes 0, and a target past the end is kept, to be filled with zeros by the
// next Write. A plain value takes its position from where the underlying stream ended up. An
// unknown origin changes nothing.
int64_t TQVLCompressedBLOBStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t target;
    switch (Origin) {
    case soBeginning:
        target = Offset;
        break;
    case soCurrent:
        target = CheckedAdd(FPosition, Offset);
        break;
    case soEnd:
        target = CheckedAdd(FUncompressedSize, Offset);
        break;
    default:
        return FPosition;
    }
    if (Compressed()) {
        FPosition = target <= 0 ? 0 : target;
        SetCurrentBlock();
    } else {
        TStream& s = *FCompressedStream;
        s.Seek(CheckedAdd(FStartPosition, target), soBeginning);
        FPosition = s.GetPosition() - FStartPosition;
    }
    return FPosition;
}

// Appends zeros through Write, starting from the end whatever the position was, and leaves the
// position at the new end, which Write checks when it fills a gap.
void TQVLCompressedBLOBStream::Extend(int64_t NewSize) {
    FPosition = FUncompressedSize;
    const int64_t extension = NewSize - FUncompressedSize;
    if (extension <= 0)
        throw EQVLException(10098, msg::InvalidExtensionSize,
                            {NewSize, FUncompressedSize, extension});
    // One block of zeros at most is enough for any extension, as it is reused for each piece.
    // Growing from 250 to 430 with block size 100 writes pieces of 50, 100 and 30.
    TScopedMemoryBlock zeros(std::min<int64_t>(extension, FBlockSize), true);
    while (FUncompressedSize < NewSize) {
        // Pieces end on block boundaries, so each one writes a block once.
        const int64_t room = FBlockSize - FUncompressedSize % FBlockSize;
        const int32_t n = static_cast<int32_t>(std::min(room, NewSize - FUncompressedSize));
        const int64_t pos = FPosition;
        const int32_t put = Write(zeros.Data(), n);
        if (put != n)
            throw EQVLException(10097, msg::CannotWriteToStream, {pos, FUncompressedSize, n, put});
    }
}

// Keeps k whole blocks and, if r bytes remain, a shortened block k. With block size 100, a new
// size of 230 gives k = 2 and r = 30: block 2 is read, its first 30 bytes are compressed again and
// it replaces the old one.
void TQVLCompressedBLOBStream::Cut(int64_t NewSize) {
    TStream& s = *FCompressedStream;
    const int64_t k = NewSize / FBlockSize;
    const int32_t r = static_cast<int32_t>(NewSize % FBlockSize);
    TQVLCompressedStreamBlockHeader h{};
    TQVLHeapBlock compressed;
    int64_t headerPos = 0;
    // Reading and compressing come before any change, so a damaged block or a failed compression
    // leaves the chain as it was.
    if (r > 0) {
        int32_t blockSize = 0;
        const TQVLHeapBlock block = ReadBlock(k, blockSize);
        CompressBlock(block.get(), r, h, compressed);
        headerPos = FHeaders.Position(k);
    }
    // The blocks before k stay as they are; block k follows once it is written.
    FHeaders.SetSize(k);
    // Counts the whole blocks only, 200 in the example of 230. If a later step throws, size, count
    // and headers still agree; on success SetSize puts in the full size.
    FUncompressedSize = k * FBlockSize;
    FBLOBDescriptor.NumBlocks = k;
    if (r == 0) return;

    s.SetSize(headerPos);
    if (s.GetSize() != headerPos)
        throw EQVLException(10093, msg::InvalidStreamSize, {s.GetSize(), headerPos});
    SetStreamPosition(s, 10094, headerPos);
    uint8_t raw[BLOBBlockHeaderSize];
    StoreHeader(raw, h);
    if (s.Write(raw, BLOBBlockHeaderSize) != BLOBBlockHeaderSize)
        throw EQVLException(10095, msg::ErrorWritingToStream);
    if (s.Write(compressed.get(), h.CompressedSize) != h.CompressedSize)
        throw EQVLException(10096, msg::ErrorWritingToStream);
    FHeaders.AppendItem(h, headerPos);
    FBLOBDescriptor.NumBlocks = k + 1;
}

void TQVLCompressedBLOBStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw ERangeError();
    if (!Compressed()) {
        FCompressedStream->SetSize(CheckedAdd(FStartPosition, NewSize));
    } else if (NewSize > FUncompressedSize) {
        Extend(NewSize);
    } else if (NewSize < FUncompressedSize) {
        try {
            Cut(NewSize);
        } catch (...) {
            // Cut may have stopped with only the whole blocks kept, so the descriptor and the rate
            // are recalculated from that state before the exception leaves.
            UpdateSizes();
            throw;
        }
    }
    FUncompressedSize = NewSize;
    if (FPosition > NewSize) FPosition = NewSize;
    if (Compressed()) SetCurrentBlock();
    UpdateSizes();
}

// Copies the size into the descriptor and sums the compressed sizes afresh from FHeaders, headers
// not included. 100 compressed bytes for 250 uncompressed give a rate of 60; data that grew under
// compression gives a negative one. The test for a size above 0 also prevents a division by zero.
void TQVLCompressedBLOBStream::UpdateSizes() {
    FBLOBDescriptor.UncompressedSize = FUncompressedSize;
    if (Compressed() && FUncompressedSize > 0) {
        int64_t sum = 0;
        for (int64_t i = 0; i < FHeaders.ItemCount(); ++i)
            sum += FHeaders.Item(i).CompressedSize;
        FCompressedSize = sum;
        FCompressionRate =
            (1.0 - static_cast<double>(sum) / static_cast<double>(FUncompressedSize)) * 100.0;
    } else {
        FCompressedSize = FUncompressedSize;
        FCompressionRate = 0;
    }
}

int64_t TQVLCompressedBLOBStream::GetCompressedSize() {
    return FCompressedStream->GetSize();
}

double TQVLCompressedBLOBStream::GetCompressionRate() {
    UpdateSizes();
    return FCompressionRate;
}

} // namespace qvl
