/*
 * Packs data by compressing and then encrypting it, and unpacks it in reverse, either as one
 * buffer in memory or block by block between streams. The buffer functions check their parameters,
 * build a result in a scoped block and release it to the caller once it is complete; after
 * decrypting, the decoder compares a CRC. The stream functions run inside WithProgress and use one
 * TLazyCoder per call for all blocks. They cut the input with ForEachSourceBlock, except when
 * decoding compressed data, where the sizes stored before each block lead the way. The algorithms
 * are not stored, so both sides must be given the same ones.
 */
#include "codec/envelopes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "codec/crypto_buffer.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"

namespace qvl {

namespace {

void FreeBlock(void*& Buffer) {
    SharedMemoryManager().FreeAndNilMem(Buffer);
}

// The four checks raise FirstCode to FirstCode + 3 in this order, so with several bad values the
// first one decides the code. With FirstCode 12246, a bad crypto mode raises 12249.
void CheckParams(const TQVLCryptoInfo& CryptoInfo, uint8_t CompressionAlgorithm,
                 uint8_t CompressionMode, int32_t FirstCode) {
    if (CompressionAlgorithm > acaPPM)
        throw EQVLException(FirstCode, msg::InvalidCompressionAlgorithm,
                            {int32_t(CompressionAlgorithm)});
    if (CompressionMode > 9)
        throw EQVLException(FirstCode + 1, msg::InvalidCompressionMode, {int32_t(CompressionMode)});
    if (CryptoInfo.CryptoAlgorithm > MaxCryptoAlgorithm)
        throw EQVLException(FirstCode + 2, msg::InvalidCryptoAlgorithm,
                            {int32_t(CryptoInfo.CryptoAlgorithm)});
    if (CryptoInfo.CryptoMode > MaxCryptoMode)
        throw EQVLException(FirstCode + 3, msg::InvalidCryptoMode,
                            {int32_t(CryptoInfo.CryptoMode)});
}

// Decompresses into a new memory-manager block; false unless exactly Expected (> 0) bytes come
// out. A size of 0 or less would leave the output unbounded and is refused.
bool DecompressToBlock(TQVLCompressionAlgorithm Algorithm, const uint8_t* In, int32_t InSize,
                       int32_t Expected, int32_t& Size, void*& Buffer) {
    if (Expected <= 0) return false;
    int32_t outSize = Expected;
    // The decompressor fills its own kind of heap block, but callers free Buffer through the
    // shared memory manager, hence the copy. Size and Buffer are written last, so they keep their
    // values when this returns false.
    TQVLHeapBlock out;
    if (!DecompressBuffer(Algorithm, In, InSize, outSize, out) || outSize != Expected) return false;
    TScopedMemoryBlock result(outSize);
    std::memcpy(result.Data(), out.get(), static_cast<size_t>(outSize));
    Buffer = result.Release();
    Size = outSize;
    return true;
}

void Progress(const TQVLProgressEvent& OnProgress, TQVLStream* Sender, double Percent,
              bool& Abort) {
    if (OnProgress) OnProgress(Sender, Percent, Abort);
}

double PercentOf(TStream& Stream) {
    const int64_t size = Stream.GetSize();
    // An empty stream counts as finished, which also avoids a division by zero.
    return size > 0 ? static_cast<double>(Stream.GetPosition()) / static_cast<double>(size) * 100.0
                    : 100.0;
}

// Runs Body (which gets the abort flag) between the progress reports of 0 and, unless aborted,
// 100 percent.
template <class TBody>
void WithProgress(const TQVLProgressEvent& OnProgress, TQVLStream* Sender, TBody&& Body) {
    bool abort = false;
    Progress(OnProgress, Sender, 0, abort);
    // Body runs even if the report of 0 percent already set the flag, so its loops must test abort
    // before their first block. An exception from Body skips the final report.
    Body(abort);
    if (!abort) Progress(OnProgress, Sender, 100, abort);
}

// Reads Source from its position to its end in pieces of up to BlockSize bytes (exact reads
// that raise ReadCode), hands each piece to Process (data, length) and reports the progress
// after it, until the end or an abort.
template <class TProcess>
void ForEachSourceBlock(TStream& Source, int32_t BlockSize, int32_t ReadCode,
                        const TQVLProgressEvent& OnProgress, TQVLStream* Sender, bool& Abort,
                        TProcess&& Process) {
    // One block serves every pass, and Process may change it in place because the next read
    // overwrites it. BlockSize must be above 0; the callers check that first.
    TScopedMemoryBlock block(BlockSize);
    while (!Abort) {
        const int64_t position = Source.GetPosition();
        const int64_t size = Source.GetSize();
        if (position >= size) break;
        // The minimum is taken in 64 bits because the rest of the stream may not fit an int32_t;
        // the result does, being at most BlockSize. With 10 bytes and BlockSize 4, the pieces are
        // 4, 4 and 2 bytes, reported as 40, 80 and 100 percent.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(BlockSize, size - position));
        LoadDataFromStream(block.Data(), n, Source, ReadCode);
        Process(block.Data(), n);
        Progress(OnProgress, Sender, PercentOf(Source), Abort);
    }
}

// Decrypts the N bytes at Data in place; true when that works and their CRC is StoredCrc (the
// key is right and the data whole).
bool DecryptAndCheck(const TQVLCryptoInfo& CryptoInfo, uint8_t* Data, int32_t N,
                     uint32_t StoredCrc) {
    // Data is altered even when the result is false, so callers pass a copy of the envelope. A
    // decryption error is turned into false, and the caller sees it the same way as a CRC
    // mismatch.
    try {
        DecryptBuffer(CryptoInfo, Data, N);
    } catch (const std::exception&) {
        return false;
    }
    return GetBufferCRC32(0, Data, N) == StoredCrc;
}

// The cipher of a stream envelope, keyed when the first block needs it (an empty stream
// raises nothing) and then used for every block: each block is coded from the start vector as
// a separate EncryptBuffer call would, without deriving the key again.
class TLazyCoder {
public:
    explicit TLazyCoder(const TQVLCryptoInfo& CryptoInfo) : FCryptoInfo(CryptoInfo) {}
    TQVLBufferCoder& Get() {
        if (FCoder == nullptr) FCoder = std::make_unique<TQVLBufferCoder>(FCryptoInfo);
        return *FCoder;
    }

private:
    // Held by reference, so the crypto info must outlive this object; both stream functions keep
    // the coder as a local for that reason.
    const TQVLCryptoInfo& FCryptoInfo;
    std::unique_ptr<TQVLBufferCoder> FCoder;
};

} // namespace

void CompressAndEncryptBuffer(const TQVLCryptoInfo& CryptoInfo,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t& OutSize, void*& OutBuffer,
                              int32_t InSize, void* InBuffer) {
    CheckParams(CryptoInfo, CompressionAlgorithm, CompressionMode, 12246);
    const bool encrypt = CryptoInfo.CryptoAlgorithm != craNone;
    // With nothing to do, OutBuffer is the caller's own InBuffer and not a new block, so the two
    // must not both be freed.
    if ((CompressionAlgorithm == acaNone && !encrypt) || InSize <= 0 || InBuffer == nullptr) {
        OutBuffer = InBuffer;
        OutSize = InSize;
        return;
    }
    if (CompressionAlgorithm != acaNone) {
        TQVLHeapBlock compressed;
        const int32_t n = CompressBufferOrRaise(10750, CompressionAlgorithm, CompressionMode,
                                                InBuffer, InSize, compressed);
        // The header holds the plain size, preceded by the CRC when encrypting.
        const int32_t header = encrypt ? 8 : 4;
        // Tested by subtraction because n + header itself could overflow.
        if (n > std::numeric_limits<int32_t>::max() - header)
            throw EQVLException(
                10750, msg::CompressBufferFailed,
                {int32_t(CompressionAlgorithm), int32_t(CompressionMode), InSize, n});
        const int32_t size = n + header;
        TScopedMemoryBlock out(size);
        uint8_t* p = out.Data();
        std::memcpy(p + header, compressed.get(), static_cast<size_t>(n));
        // The plain size sits directly before the compressed bytes: at offset 4 with encryption,
        // at 0 without. For 1000 bytes compressed to 300 and encrypted, the envelope has 308
        // bytes: CRC at 0, the value 1000 at 4, data at 8.
        StoreLE<int32_t>(p + header - 4, InSize);
        if (encrypt) {
            // The CRC must be taken before EncryptBuffer overwrites the same bytes, as the decoder
            // checks it on decrypted data. In the example above it covers the 304 bytes from
            // offset 4, and the same 304 bytes are encrypted.
            StoreLE<uint32_t>(p, GetBufferCRC32(0, p + 4, size - 4));
            EncryptBuffer(CryptoInfo, p + 4, size - 4);
        }
        // Released after the last step that can throw; until then the scoped block still owns the
        // memory.
        OutBuffer = out.Release();
        OutSize = size;
        return;
    }
    if (InSize > std::numeric_limits<int32_t>::max() - 4) throw ERangeError();
    const int32_t size = InSize + 4;
    TScopedMemoryBlock out(size);
    uint8_t* p = out.Data();
    StoreLE<uint32_t>(p, GetBufferCRC32(0, InBuffer, InSize));
    // Encryption works in place, so it runs on a copy and the caller's InBuffer stays unchanged.
    // Ten input bytes give an envelope of 14.
    std::memcpy(p + 4, InBuffer, static_cast<size_t>(InSize));
    EncryptBuffer(CryptoInfo, p + 4, InSize);
    OutBuffer = out.Release();
    OutSize = size;
}

bool DecryptAndDecompressBuffer(const TQVLCryptoInfo& CryptoInfo,
                                TQVLCompressionAlgorithm CompressionAlgorithm,
                                uint8_t CompressionMode, int32_t& Size, void*& Buffer,
                                int32_t MaxPlainSize) {
    CheckParams(CryptoInfo, CompressionAlgorithm, CompressionMode, 12250);
    // An empty input decodes to an empty result and counts as success, matching the encoder, which
    // passes empty input through.
    if (Size <= 0 || Buffer == nullptr) {
        Buffer = nullptr;
        Size = 0;
        return true;
    }
    const bool encrypt = CryptoInfo.CryptoAlgorithm != craNone;
    const bool compress = CompressionAlgorithm != acaNone;
    if (!compress && !encrypt) return true;

    if (compress && encrypt) {
        // The shortest envelope is 4 bytes of CRC, 4 of plain size and 1 compressed byte.
        if (Size < 9) return false;
        const auto* in = static_cast<const uint8_t*>(Buffer);
        const uint32_t storedCrc = LoadLE<uint32_t>(in);
        const int32_t n = Size - 4;
        // The encrypted part is copied and the CRC read before the input block is freed. From then
        // on a failure leaves Buffer null and Size 0, and the old and the new block are not held
        // together during decompression.
        TScopedMemoryBlock copy(n);
        std::memcpy(copy.Data(), in + 4, static_cast<size_t>(n));
        FreeBlock(Buffer);
        Size = 0;
        if (!DecryptAndCheck(CryptoInfo, copy.Data(), n, storedCrc)) return false;
        // The size field was encrypted too, so it can be read only after decryption. A value of 0
        // or less passes the MaxPlainSize test but is refused by DecompressToBlock.
        const int32_t expected = LoadLE<int32_t>(copy.Data());
        if (expected > MaxPlainSize) return false;
        return DecompressToBlock(CompressionAlgorithm, copy.Data() + 4, n - 4, expected, Size,
                                 Buffer);
    }

    if (compress) {
        // Four bytes of plain size and at least one compressed byte.
        if (Size < 5) return false;
        const auto* in = static_cast<const uint8_t*>(Buffer);
        const int32_t expected = LoadLE<int32_t>(in);
        // The result goes to locals because Buffer still holds the input being read. The input is
        // then freed whether or not decoding worked, and only a good result is stored.
        int32_t outSize = 0;
        void* out = nullptr;
        const bool ok = expected <= MaxPlainSize &&
                        DecompressToBlock(CompressionAlgorithm, in + 4, Size - 4, expected,
                                          outSize, out);
        FreeBlock(Buffer);
        Size = 0;
        if (!ok) return false;
        Buffer = out;
        Size = outSize;
        return true;
    }

    // Encryption only: the input stays unless the CRC proves the key right.
    if (Size <= 4) return false;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int32_t n = Size - 4;
    // Decrypting a copy keeps the envelope intact, so a caller can try again with another key. The
    // input is freed and replaced only after the CRC matches.
    TScopedMemoryBlock copy(n);
    std::memcpy(copy.Data(), in + 4, static_cast<size_t>(n));
    if (!DecryptAndCheck(CryptoInfo, copy.Data(), n, LoadLE<uint32_t>(in))) return false;
    FreeBlock(Buffer);
    Buffer = copy.Release();
    Size = n;
    return true;
}

void CompressAndEncryptStream(const TQVLCryptoInfo& CryptoInfo,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, const TQVLProgressEvent& OnProgress,
                              TStream& Dest, TQVLStream& Source, int32_t BlockSize) {
    Source.SetBlockSize(BlockSize);
    Source.OnProgress = OnProgress;
    const bool encrypt = CryptoInfo.CryptoAlgorithm != craNone;
    const bool compress = CompressionAlgorithm != acaNone;
    if (!compress && !encrypt) {
        Source.SaveToStream(Dest);
        return;
    }
    // Tested after the plain copy above, so a block size below 1 raises this error only when there
    // is something to compress or encrypt.
    if (BlockSize <= 0) throw EQVLException(10418, msg::StreamBlockSizeZero);
    TLazyCoder coder(CryptoInfo);
    WithProgress(OnProgress, &Source, [&](bool& Abort) {
        ForEachSourceBlock(
            Source, BlockSize, 11360, OnProgress, &Source, Abort, [&](uint8_t* Data, int32_t n) {
                if (!compress) {
                    // The length does not change, so no size is stored. The decoder has to cut the
                    // stream at the same places and needs the same BlockSize.
                    coder.Get().Encrypt(Data, n);
                    SaveDataToStream(Data, n, Dest, 11361);
                    return;
                }
                TQVLHeapBlock compressed;
                const int32_t c = CompressBufferOrRaise(11358, CompressionAlgorithm,
                                                        CompressionMode, Data, n, compressed);
                // Encrypts the compressed bytes but not the two sizes, because the decoder needs c
                // to know how much to read before it can decrypt. A block of 65536 bytes
                // compressed to 20000 takes 20008 bytes in Dest, with c = 20000 and u = 65536.
                if (encrypt) coder.Get().Encrypt(compressed.get(), c);
                uint8_t sizes[8];
                StoreLE<int32_t>(sizes, c);
                StoreLE<int32_t>(sizes + 4, n);
                SaveDataToStream(sizes, 8, Dest, 11362);
                SaveDataToStream(compressed.get(), c, Dest, 11363);
            });
    });
}

void DecryptAndDecompressStream(const TQVLCryptoInfo& CryptoInfo,
                                TQVLCompressionAlgorithm CompressionAlgorithm,
                                uint8_t CompressionMode, const TQVLProgressEvent& OnProgress,
                                TQVLStream& Dest, TStream& Source, int32_t BlockSize) {
    (void)CompressionMode;
    Dest.SetBlockSize(BlockSize);
    Dest.OnProgress = OnProgress;
    const bool encrypt = CryptoInfo.CryptoAlgorithm != craNone;
    const bool compress = CompressionAlgorithm != acaNone;
    if (!compress && !encrypt) {
        const int64_t position = Source.GetPosition();
        // Passes the number of bytes left and the current position, so that what lies before the
        // position is not part of the copy.
        Dest.LoadFromStreamWithPosition(Source, Source.GetSize() - position, position);
        return;
    }
    if (BlockSize <= 0) throw EQVLException(10419, msg::StreamBlockSizeZero);
    TLazyCoder coder(CryptoInfo);
    // Source may be a plain TStream; the progress event then gets a null sender.
    auto* sender = dynamic_cast<TQVLStream*>(&Source);
    WithProgress(OnProgress, sender, [&](bool& Abort) {
        if (!compress) {
            ForEachSourceBlock(Source, BlockSize, 11364, OnProgress, sender, Abort,
                               [&](uint8_t* Data, int32_t n) {
                                   // Each block starts again from the start vector, so the cuts
                                   // must fall where the encoder made them.
                                   coder.Get().Decrypt(Data, n);
                                   SaveDataToStream(Data, n, Dest, 11365);
                               });
            return;
        }
        while (!Abort && Source.GetPosition() < Source.GetSize()) {
            // Remembered before the read moves the position, so the error below can name where the
            // bad block starts.
            const int64_t at = Source.GetPosition();
            uint8_t sizes[8];
            LoadDataFromStream(sizes, 8, Source, 11366);
            const int32_t c = LoadLE<int32_t>(sizes);
            const int32_t u = LoadLE<int32_t>(sizes + 4);
            // Both sizes are checked before anything is allocated.
            if (c <= 0 || u <= 0 || u > BlockSize)
                throw EQVLException(11366, msg::InvalidEnvelopeBlockSizes, {at, c, u, BlockSize});
            // A damaged c could ask for a huge block; comparing it with the bytes left in Source
            // stops that before the allocation.
            CheckStreamBytesLeft(Source, c, 11367);
            TScopedMemoryBlock compressed(c);
            LoadDataFromStream(compressed.Data(), c, Source, 11367);
            if (encrypt) coder.Get().Decrypt(compressed.Data(), c);
            // Goes in as the expected size and comes back as the real one, which is compared with
            // u below.
            int32_t outSize = u;
            TQVLHeapBlock out;
            if (!DecompressBuffer(CompressionAlgorithm, compressed.Data(), c, outSize, out))
                throw EQVLException(11359, msg::DecompressBufferFailed,
                                    {int32_t(CompressionAlgorithm), c, u});
            if (outSize != u) throw EQVLException(11359, msg::DecompressSizeMismatch, {outSize, u});
            // Written block by block: when a later block fails or the event aborts, the earlier
            // ones stay in Dest.
            SaveDataToStream(out.get(), outSize, Dest, 11368);
            Progress(OnProgress, sender, PercentOf(Source), Abort);
        }
    });
}

} // namespace qvl
