#include "engines/file/database_log.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crc32.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qvl {

namespace {

constexpr char HeaderMagic[8] = {'Q', 'V', 'L', 'W', 'L', 'O', 'G', '1'};
constexpr int64_t MaxLogPosition = int64_t(1) << 56;
constexpr int32_t MinBlockSize = 64;
constexpr int32_t MaxBlockSize = 65535;
// Far above any prologue a database has (its headers and lock bytes): the copy in the log is
// read whole.
constexpr int64_t MaxPrologueLength = int64_t(1) << 24;
// A part frame's data: the block's length, then ranges of an offset and a count before their
// bytes.
constexpr int32_t PartLengthSize = 4;
constexpr int32_t PartRangeHeadSize = 8;
// Equal bytes between two changed ones that one range takes along rather than start another
// (whose head costs 8 bytes).
constexpr int32_t PartRangeGap = 16;

std::atomic<bool> PartFrames{true};

uint32_t CRCFeed(uint32_t Register, const void* Data, int64_t Count) noexcept {
    const auto* p = static_cast<const uint8_t*>(Data);
    while (Count > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, 1 << 30));
        Register = CalcCRC32(Register, p, n);
        p += n;
        Count -= n;
    }
    return Register;
}
uint32_t CRCOf(const void* Data, int64_t Count) noexcept {
    return CRCFeed(0xFFFFFFFFu, Data, Count) ^ 0xFFFFFFFFu;
}
// A frame's checksum: its first 24 bytes and its data, chained from the one before.
uint32_t FrameChecksum(uint32_t Previous, const uint8_t* Head, const uint8_t* Data,
                       int64_t Length) noexcept {
    uint32_t r = CRCFeed(~Previous, Head, 24);
    r = CRCFeed(r, Data, Length);
    return ~r;
}

std::string ErrorText(int err) {
    return std::strerror(err);
}

void EncodeHeader(uint8_t* b, const TQVLLogHeader& h, uint32_t Version) {
    std::memcpy(b, HeaderMagic, 8);
    StoreLE<uint32_t>(b + 8, Version);
    StoreLE<uint32_t>(b + 12, LogHeaderSize);
    StoreLE<uint64_t>(b + 16, h.Salt);
    StoreLE<int64_t>(b + 24, h.DatabaseOffset);
    StoreLE<int64_t>(b + 32, h.FirstBlockOffset);
    StoreLE<int64_t>(b + 40, h.PrologueLength);
    StoreLE<int32_t>(b + 48, h.BlockSize);
    StoreLE<uint32_t>(b + 52, h.Fingerprint);
    StoreLE<uint32_t>(b + 56, 0);
    StoreLE<uint32_t>(b + 60, CRCOf(b, 60));
}

bool DecodeHeader(const uint8_t* b, TQVLLogHeader& h, uint32_t& Version, uint32_t& OtherVersion) {
    OtherVersion = 0;
    if (std::memcmp(b, HeaderMagic, 8) != 0 || LoadLE<uint32_t>(b + 12) != uint32_t(LogHeaderSize) ||
        LoadLE<uint32_t>(b + 60) != CRCOf(b, 60))
        return false;
    Version = LoadLE<uint32_t>(b + 8);
    if (Version < LogOldestLayoutVersion || Version > LogLayoutVersion) {
        OtherVersion = Version;
        return false;
    }
    h.Salt = LoadLE<uint64_t>(b + 16);
    h.DatabaseOffset = LoadLE<int64_t>(b + 24);
    h.FirstBlockOffset = LoadLE<int64_t>(b + 32);
    h.PrologueLength = LoadLE<int64_t>(b + 40);
    h.BlockSize = LoadLE<int32_t>(b + 48);
    h.Fingerprint = LoadLE<uint32_t>(b + 52);
    // From version 4 on the prologue's bytes are in each generation frame, not after the header.
    if (Version >= LogGenerationsVersion && (h.PrologueLength != 0 || h.Fingerprint != 0))
        return false;
    return LoadLE<uint32_t>(b + 56) == 0 && h.Salt != 0 && h.BlockSize >= MinBlockSize &&
           h.BlockSize <= MaxBlockSize && h.DatabaseOffset >= 0 &&
           h.DatabaseOffset < MaxLogPosition && h.FirstBlockOffset >= 0 &&
           h.FirstBlockOffset < MaxLogPosition && h.PrologueLength >= 0 &&
           h.PrologueLength <= h.FirstBlockOffset && h.PrologueLength <= MaxPrologueLength;
}

void EncodeFrameHead(uint8_t* f, uint32_t Kind, int32_t Length, int64_t Value, uint64_t Salt) {
    StoreLE<uint32_t>(f, Kind);
    StoreLE<int32_t>(f + 4, Length);
    StoreLE<int64_t>(f + 8, Value);
    StoreLE<uint64_t>(f + 16, Salt);
    StoreLE<uint32_t>(f + 24, 0);
}

// The first of the words From to Words - 1 (8 bytes each) in which New differs from Old; Words
// when none does. Equal stretches are what a page changed by a few bytes is made of, so they go
// by wide compares: 128 bytes a step with AVX2 where the processor has it, else 64 as eight
// words or-ed together (which the compiler keeps in registers).
using TChangedWordFinder = int32_t (*)(const uint8_t*, const uint8_t*, int32_t, int32_t);

int32_t ChangedWordFromHere(const uint8_t* Old, const uint8_t* New, int32_t From, int32_t Words) {
    for (; From < Words; ++From)
        if (LoadLE<uint64_t>(Old + 8 * From) != LoadLE<uint64_t>(New + 8 * From)) return From;
    return Words;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int32_t NextChangedWordAVX2(const uint8_t* Old, const uint8_t* New,
                                                            int32_t From, int32_t Words) {
    for (; From + 16 <= Words; From += 16) {
        const auto* o = reinterpret_cast<const __m256i*>(Old + 8 * From);
        const auto* n = reinterpret_cast<const __m256i*>(New + 8 * From);
        const __m256i e0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(o), _mm256_loadu_si256(n));
        const __m256i e1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(o + 1), _mm256_loadu_si256(n + 1));
        const __m256i e2 = _mm256_cmpeq_epi8(_mm256_loadu_si256(o + 2), _mm256_loadu_si256(n + 2));
        const __m256i e3 = _mm256_cmpeq_epi8(_mm256_loadu_si256(o + 3), _mm256_loadu_si256(n + 3));
        const __m256i all = _mm256_and_si256(_mm256_and_si256(e0, e1), _mm256_and_si256(e2, e3));
        if (_mm256_movemask_epi8(all) != -1) break;
    }
    // The changed word within the next 16 (or the words left), 4 at a time.
    for (; From + 4 <= Words; From += 4) {
        const auto* o = reinterpret_cast<const __m256i*>(Old + 8 * From);
        const auto* n = reinterpret_cast<const __m256i*>(New + 8 * From);
        // The bits of the 32 bytes that are equal in both.
        const auto equal = uint32_t(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(o), _mm256_loadu_si256(n))));
        if (equal != 0xFFFFFFFFu) return From + std::countr_one(equal) / 8;
    }
    return ChangedWordFromHere(Old, New, From, Words);
}
#endif

int32_t NextChangedWordPlain(const uint8_t* Old, const uint8_t* New, int32_t From, int32_t Words) {
    for (; From + 8 <= Words; From += 8) {
        uint64_t any = 0;
        for (int32_t k = 0; k < 8; ++k)
            any |= LoadLE<uint64_t>(Old + 8 * (From + k)) ^ LoadLE<uint64_t>(New + 8 * (From + k));
        if (any != 0) break;
    }
    return ChangedWordFromHere(Old, New, From, Words);
}

TChangedWordFinder ChooseChangedWordFinder() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Run as a static initializer, possibly before the runtime's own look at the processor.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return NextChangedWordAVX2;
#endif
    return NextChangedWordPlain;
}

const TChangedWordFinder WidestChangedWordFinder = ChooseChangedWordFinder();
std::atomic<TChangedWordFinder> NextChangedWordFinder{WidestChangedWordFinder};

int32_t NextChangedWord(const uint8_t* Old, const uint8_t* New, int32_t From, int32_t Words) {
    return NextChangedWordFinder.load(std::memory_order_relaxed)(Old, New, From, Words);
}

// The ranges of bytes in which New differs from Old (Length bytes each), as a part frame's data
// appended to Out; False (Out as it was) when they come to more than half the block, which a
// whole block frame then carries. Compared 8 bytes at a time: a range starts and ends on such a
// word's changed bytes, and takes along fewer than PartRangeGap equal bytes between two changed
// words.
bool EncodeParts(const uint8_t* Old, const uint8_t* New, int32_t Length, std::vector<uint8_t>& Out,
                 std::vector<std::pair<int32_t, int32_t>>& Runs) {
    const size_t start = Out.size();
    const size_t limit = start + size_t(Length) / 2;
    const int32_t words = Length / 8;
    // The bits of the bytes in which a word of New differs from Old (little-endian: byte k of
    // the word is bits 8k to 8k + 7).
    auto wordDiff = [&](int32_t Word) {
        return LoadLE<uint64_t>(Old + 8 * Word) ^ LoadLE<uint64_t>(New + 8 * Word);
    };
    // Changed bytes as [From, To) runs: whole words, then the bytes past the last word. Size:
    // the data they come to so far.
    std::vector<std::pair<int32_t, int32_t>>& runs = Runs;
    runs.clear();
    size_t size = PartLengthSize;
    auto add = [&](int32_t From, int32_t To) __attribute__((always_inline)) {
        if (!runs.empty() && From - runs.back().second < PartRangeGap) {
            size += size_t(To - runs.back().second);
            runs.back().second = To;
        } else {
            size += PartRangeHeadSize + size_t(To - From);
            runs.emplace_back(From, To);
        }
        return start + size <= limit;
    };
    for (int32_t w = NextChangedWord(Old, New, 0, words); w < words;
         w = NextChangedWord(Old, New, w + 1, words)) {
        // The changed bytes of a run of changed words: from the first word's lowest changed
        // byte to the last word's highest. Neighbouring changed words lie fewer than
        // PartRangeGap bytes apart, so their ranges would be joined one by one anyway; a block
        // rewritten over long stretches (an index leaf whose entries moved) takes one range per
        // run instead of one per word.
        const uint64_t diff = wordDiff(w);
        const int32_t from = 8 * w + std::countr_zero(diff) / 8;
        static_assert(PartRangeGap > 14, "changed words next to each other share a range");
        uint64_t last = diff;
        for (uint64_t next; w + 1 < words && (next = wordDiff(w + 1)) != 0; ++w)
            last = next;
        const int32_t to = 8 * w + 8 - std::countl_zero(last) / 8;
        if (!add(from, to)) return false;
    }
    for (int32_t at = 8 * words; at < Length; ++at)
        if (Old[at] != New[at] && !add(at, at + 1)) return false;
    if (runs.empty()) return false;
    Out.resize(start + size);
    uint8_t* p = Out.data() + start;
    StoreLE<uint32_t>(p, uint32_t(Length));
    p += PartLengthSize;
    for (const auto& [from, to] : runs) {
        StoreLE<uint32_t>(p, uint32_t(from));
        StoreLE<uint32_t>(p + 4, uint32_t(to - from));
        std::memcpy(p + PartRangeHeadSize, New + from, size_t(to - from));
        p += PartRangeHeadSize + (to - from);
    }
    return true;
}

} // namespace

bool DecodeLogParts(const uint8_t* Data, int32_t DataLength, int64_t MaxLength, int32_t& Length,
                    const std::function<void(int32_t, int32_t, const uint8_t*)>& Range) {
    if (DataLength < PartLengthSize + PartRangeHeadSize + 1) return false;
    const int64_t length = LoadLE<uint32_t>(Data);
    if (length < 1 || length > MaxLength) return false;
    // Checked whole before any range is handed out.
    for (int pass = 0; pass < 2; ++pass) {
        int64_t pos = PartLengthSize;
        int64_t end = 0;
        while (pos < DataLength) {
            if (DataLength - pos < PartRangeHeadSize) return false;
            const int64_t offset = LoadLE<uint32_t>(Data + pos);
            const int64_t count = LoadLE<uint32_t>(Data + pos + 4);
            pos += PartRangeHeadSize;
            if (offset < end || count < 1 || count > length - offset || count > DataLength - pos)
                return false;
            if (pass == 1) Range(int32_t(offset), int32_t(count), Data + pos);
            end = offset + count;
            pos += count;
        }
    }
    Length = int32_t(length);
    return true;
}

std::string LogFileNameOf(const std::string& DatabaseFileName) {
    std::string name = JournalFileNameOf(DatabaseFileName);
    name.resize(name.size() - (sizeof(JournalFileSuffix) - 1));
    return name + LogFileSuffix;
}

bool RemoveLogOf(const std::string& DatabaseFileName) noexcept {
    try {
        const std::string name = LogFileNameOf(DatabaseFileName);
        return ::unlink(name.c_str()) == 0 || errno == ENOENT;
    } catch (...) {
        return false;
    }
}

TQVLLogContents ReadLogContents(const TQVLJournalReader& Read, int64_t Size) {
    TQVLLogContents c;
    uint8_t h[LogHeaderSize];
    if (Size < LogHeaderSize || !Read(0, h, LogHeaderSize) ||
        !DecodeHeader(h, c.Header, c.Version, c.OtherVersion))
        return c;
    c.HeaderEnd = c.Header.FramesStart();
    if (c.Version < LogGenerationsVersion) {
        // The prologue's bytes, synced with the header: they must have its fingerprint.
        if (Size < c.HeaderEnd) return c;
        std::vector<uint8_t> prologue(size_t(c.Header.PrologueLength));
        if (!prologue.empty() && !Read(LogHeaderSize, prologue.data(), c.Header.PrologueLength))
            return c;
        if (CRCOf(prologue.data(), c.Header.PrologueLength) != c.Header.Fingerprint) return c;
        c.HasPrologue = true;
        c.PrologueAt = LogHeaderSize;
        c.PrologueLength = c.Header.PrologueLength;
    }
    c.HeaderValid = true;
    c.ValidEnd = c.HeaderEnd;
    c.Chain = LoadLE<uint32_t>(h + 60);
    c.HeaderChain = c.Chain;
    uint8_t f[LogFrameHeaderSize];
    // The salt of another generation's frame, or a torn frame's: the first bytes of the salt
    // the frame should carry and zeros after them (a file that grew without its bytes).
    auto foreignSalt = [&](uint64_t Salt, uint64_t Expected) {
        int k = 0;
        while (k < 8 && uint8_t(Salt >> (8 * k)) == uint8_t(Expected >> (8 * k)))
            ++k;
        for (int i = k; i < 8; ++i)
            if (uint8_t(Salt >> (8 * i)) != 0) return true;
        return false;
    };
    uint64_t frameSalt = c.Header.Salt;
    int64_t pos = c.HeaderEnd;
    if (c.Version >= LogGenerationsVersion) {
        // The generation frame: written whole and synced before any frame of its generation. One
        // that does not check out is the torn start of a generation, begun only once the file
        // held every commit of the log: the log holds none.
        if (Size - pos < LogFrameHeaderSize || !Read(pos, f, LogFrameHeaderSize)) return c;
        const uint64_t salt = LoadLE<uint64_t>(f + 16);
        if (salt != c.Header.Salt) {
            c.Foreign = foreignSalt(salt, c.Header.Salt);
            return c;
        }
        const int32_t length = LoadLE<int32_t>(f + 4);
        const int64_t most = 8 + std::min(c.Header.FirstBlockOffset, MaxPrologueLength);
        if (length < 8 || length > most || length > Size - pos - LogFrameHeaderSize) return c;
        std::vector<uint8_t> data(static_cast<size_t>(length));
        if (!Read(pos + LogFrameHeaderSize, data.data(), length)) return c;
        const uint32_t sum = FrameChecksum(c.Chain, f, data.data(), length);
        if (sum != LoadLE<uint32_t>(f + 28)) return c;
        const uint64_t generationSalt = LoadLE<uint64_t>(data.data());
        const int64_t generation = LoadLE<int64_t>(f + 8);
        if (LoadLE<uint32_t>(f) != LogGenerationFrame || LoadLE<uint32_t>(f + 24) != 0 ||
            generation < 1 || generationSalt == 0 || generationSalt == c.Header.Salt) {
            c.Unfit = true;
            return c;
        }
        c.HasPrologue = true;
        c.PrologueAt = pos + LogFrameHeaderSize + 8;
        c.PrologueLength = length - 8;
        c.Generation = generation;
        c.GenerationSalt = generationSalt;
        pos += LogFrameHeaderSize + length;
        c.GenerationEnd = pos;
        c.ValidEnd = pos;
        c.Chain = sum;
        frameSalt = generationSalt;
    }
    const TQVLBlockLayout layout = c.Header.Layout();
    const int64_t firstBlock = layout.BlockOf(layout.DatabaseOffset);
    const int64_t lastBlock = (MaxLogPosition - layout.FirstBlockOffset) / layout.BlockSize;
    uint32_t chain = c.Chain;
    size_t pendingFrom = 0;
    std::vector<uint8_t> data;
    while (Size - pos >= LogFrameHeaderSize && Read(pos, f, LogFrameHeaderSize)) {
        const uint64_t salt = LoadLE<uint64_t>(f + 16);
        if (salt != frameSalt) {
            // From version 4 on the generation's bytes are followed by an older generation's
            // (or a torn frame of this one): the end of the log either way.
            if (c.Version < LogGenerationsVersion) c.Foreign = foreignSalt(salt, frameSalt);
            break;
        }
        const uint32_t kind = LoadLE<uint32_t>(f);
        const int32_t length = LoadLE<int32_t>(f + 4);
        const int64_t value = LoadLE<int64_t>(f + 8);
        const int64_t left = Size - pos - LogFrameHeaderSize;
        // Lengths no writer makes are taken for a torn frame before its data are read, so that
        // nothing is allocated beyond a block.
        if (length < 0 || length > layout.BlockSize + PartLengthSize || length > left) break;
        data.resize(static_cast<size_t>(length));
        if (length > 0 && !Read(pos + LogFrameHeaderSize, data.data(), length)) break;
        const uint32_t sum = FrameChecksum(chain, f, data.data(), length);
        if (sum != LoadLE<uint32_t>(f + 28)) break;
        // The frame was written whole under this salt: one that does not fit the header means
        // the header is not the one it was written under.
        bool fits = LoadLE<uint32_t>(f + 24) == 0;
        int32_t blockLength = length;
        if (kind == LogBlockFrame)
            fits = fits && value >= firstBlock && value <= lastBlock && length > 0 &&
                   length <= layout.LengthOf(value);
        else if (kind == LogPartFrame)
            fits = fits && c.Version >= 3 && value >= firstBlock && value <= lastBlock &&
                   DecodeLogParts(data.data(), length, layout.LengthOf(value), blockLength,
                                  [](int32_t, int32_t, const uint8_t*) {});
        else if (kind == LogCommitFrame)
            fits = fits && length == 0 && value >= 0 && value < MaxLogPosition;
        else
            fits = false;
        if (!fits) {
            c.Unfit = true;
            break;
        }
        chain = sum;
        if (kind == LogCommitFrame) {
            c.Commits.push_back({pendingFrom, c.Frames.size(), value});
            pendingFrom = c.Frames.size();
            c.ValidEnd = pos + LogFrameHeaderSize;
            c.Chain = chain;
        } else {
            c.Frames.push_back(
                {value, blockLength, pos + LogFrameHeaderSize, kind == LogPartFrame, length});
        }
        pos += LogFrameHeaderSize + length;
    }
    // Frames after the last commit frame belong to no commit.
    c.Frames.resize(pendingFrom);
    return c;
}

// ---------------------------------------------------------------------------------------------
// TQVLCommittedBlocks

void TQVLCommittedBlocks::Reset(const TQVLBlockLayout& aLayout, int64_t FileSize) {
    ++Resets;
    EndWatch();
    Layout = aLayout;
    Blocks.clear();
    Unlogged.clear();
    Size = FileSize;
    Kept = FileSize;
}

void TQVLCommittedBlocks::SetBlock(int64_t Block, const uint8_t* Bytes, int32_t Length) {
    NoteChange(Block, true);
    std::vector<uint8_t>& b = Blocks[Block];
    b.assign(Bytes, Bytes + Length);
}

void TQVLCommittedBlocks::SetSize(int64_t Value) {
    if (Value < Size) {
        for (auto it = Blocks.begin(); it != Blocks.end();) {
            const int64_t start = Layout.StartOf(it->first);
            if (start >= Value) {
                NoteChange(it->first, true);
                it = Blocks.erase(it);
                continue;
            }
            if (start + static_cast<int64_t>(it->second.size()) > Value) {
                NoteChange(it->first, false);
                it->second.resize(static_cast<size_t>(Value - start));
            }
            ++it;
        }
        Kept = std::min(Kept, Value);
    }
    Size = Value;
}

void TQVLCommittedBlocks::BeginWatchPass(std::vector<int64_t> Blocks) {
    Watch.Active = true;
    Watch.Pass = std::move(Blocks);
    Watch.Written = 0;
    Watch.Before.clear();
    Watch.Changed.clear();
}

const std::vector<uint8_t>* TQVLCommittedBlocks::WatchedBytes(int64_t Block) const noexcept {
    if (const auto before = Watch.Before.find(Block); before != Watch.Before.end())
        return &before->second;
    const auto held = Blocks.find(Block);
    return held != Blocks.end() ? &held->second : nullptr;
}

void TQVLCommittedBlocks::WatchWritten(size_t Count) noexcept {
    Count = std::min(Count, Watch.Pass.size());
    for (; Watch.Written < Count; ++Watch.Written)
        Watch.Before.erase(Watch.Pass[Watch.Written]);
}

std::vector<int64_t> TQVLCommittedBlocks::ChangedSinceWatchPass() const {
    std::vector<int64_t> changed;
    changed.reserve(Watch.Changed.size());
    for (const int64_t block : Watch.Changed)
        if (Blocks.count(block)) changed.push_back(block);
    // Past the cut the file's bytes are zeros once it is cut again: every block held there is
    // written again, changed or not.
    for (const auto& [block, bytes] : Blocks)
        if (Layout.StartOf(block) + int64_t(bytes.size()) > Kept) changed.push_back(block);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

void TQVLCommittedBlocks::WatchChange(int64_t Block, bool Rewrite) {
    Watch.Changed.push_back(Block);
    // Only a block the pass has still to write keeps its old bytes, and only the first time.
    const auto from = Watch.Pass.begin() + std::ptrdiff_t(Watch.Written);
    if (!std::binary_search(from, Watch.Pass.end(), Block) || Watch.Before.count(Block)) return;
    const auto held = Blocks.find(Block);
    if (held == Blocks.end()) return;
    // The buffer itself moves (the pass may be writing from it), and the change works on a copy
    // unless it rewrites the block whole.
    std::vector<uint8_t>& kept = Watch.Before[Block];
    kept = std::move(held->second);
    if (Rewrite)
        held->second.clear();
    else
        held->second = kept;
}

int64_t TQVLCommittedBlocks::HeldBytes() const noexcept {
    int64_t n = 0;
    for (const auto& [block, bytes] : Blocks)
        n += static_cast<int64_t>(bytes.size());
    return n;
}

void TQVLCommittedBlocks::ReadBlock(int64_t Block, uint8_t* Buffer, int32_t Length,
                                    const TFileReader& ReadFile) const {
    auto held = Blocks.find(Block);
    int64_t have = 0;
    if (held != Blocks.end()) {
        have = std::min<int64_t>(Length, int64_t(held->second.size()));
        if (have > 0) std::memcpy(Buffer, held->second.data(), size_t(have));
    } else {
        have = std::clamp<int64_t>(Kept - Layout.StartOf(Block), 0, Length);
        if (have > 0) ReadFile(Buffer, have, Layout.StartOf(Block));
    }
    if (have < Length) std::memset(Buffer + have, 0, size_t(Length - have));
}

bool ApplyLogCommits(const TQVLLogContents& Contents, const TQVLJournalReader& ReadLog,
                     TQVLCommittedBlocks& Committed, const TQVLCommittedBlocks::TFileReader& ReadFile) {
    const TQVLBlockLayout& layout = Committed.Layout;
    std::vector<uint8_t> data;
    std::vector<uint8_t> block;
    for (const TQVLLogCommit& commit : Contents.Commits) {
        for (size_t i = commit.FirstFrame; i < commit.EndFrame && i < Contents.Frames.size(); ++i) {
            const TQVLLogFrame& frame = Contents.Frames[i];
            data.resize(size_t(frame.DataLength));
            if (!ReadLog(frame.DataAt, data.data(), frame.DataLength)) return false;
            if (!frame.Part) {
                if (frame.DataLength != frame.Length) return false;
                Committed.SetBlock(frame.Block, data.data(), frame.DataLength);
                continue;
            }
            int32_t length = 0;
            if (!DecodeLogParts(data.data(), frame.DataLength, layout.LengthOf(frame.Block), length,
                                [](int32_t, int32_t, const uint8_t*) {}))
                return false;
            block.resize(size_t(length));
            Committed.ReadBlock(frame.Block, block.data(), length, ReadFile);
            DecodeLogParts(data.data(), frame.DataLength, layout.LengthOf(frame.Block), length,
                           [&](int32_t Offset, int32_t Count, const uint8_t* Bytes) {
                               std::memcpy(block.data() + Offset, Bytes, size_t(Count));
                           });
            Committed.SetBlock(frame.Block, block.data(), length);
        }
        Committed.SetSize(layout.DatabaseOffset + commit.Size);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// TQVLDatabaseLog

TQVLDatabaseLog::TQVLDatabaseLog(std::string FileName, std::shared_ptr<TQVLFileIO> IO)
    : FFileName(std::move(FileName)), FIO(std::move(IO)) {}

TQVLDatabaseLog::~TQVLDatabaseLog() {
    Close();
}

void TQVLDatabaseLog::Close() noexcept {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    {
        std::lock_guard<std::mutex> guard(FSyncLock);
        FSyncBroken = false;
    }
    ForgetUnsyncedGeneration();
    FGenerationOpen = false;
    FEnd = 0;
    FFileEnd = 0;
    FSyncedEnd = 0;
    FLastCommitAt = -1;
}

bool TQVLDatabaseLog::OpenFile(bool Create) {
    if (FHandle >= 0) return true;
    struct stat named {};
    const bool exists = ::stat(FFileName.c_str(), &named) == 0;
    if (!exists && !Create) return false;
    const int fd = OpenJournalFileHandle(FFileName, Create);
    if (fd < 0) return false;
    FHandle = fd;
    struct stat st {};
    FEnd = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    FFileEnd = FEnd;
    FSyncedEnd = FEnd;
    if (Create && !exists) {
        // The new name must survive a power loss as well as the bytes behind it.
        const std::string folder = FolderOfFile(FFileName);
        const int dir = FIO->OpenFolder(folder);
        int err = dir < 0 ? errno : FIO->Sync(dir, frDirectory);
        if (dir >= 0) {
            ++FSyncCount;
            ::close(dir);
        }
        if (err != 0) {
            Remove();
            throw EQVLException(50204, msg::JournalCannotFlush, {folder, err, ErrorText(err)});
        }
    }
    return true;
}

bool TQVLDatabaseLog::OpenExisting() {
    if (!OpenFile(false)) return false;
    struct stat st {};
    FEnd = ::fstat(FHandle, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    FFileEnd = FEnd;
    FSyncedEnd = FEnd;
    return true;
}

TQVLJournalReader TQVLDatabaseLog::Reader() {
    return [this](int64_t Pos, void* Buffer, int64_t Count) {
        return FHandle >= 0 && Count >= 0 &&
               FIO->Read(FHandle, frJournal, Buffer, Count, Pos) == Count;
    };
}

TQVLLogContents TQVLDatabaseLog::ReadContents() {
    if (FHandle < 0 && !OpenExisting()) return {};
    return ReadLogContents(Reader(), FEnd);
}

void TQVLDatabaseLog::Continue(const TQVLLogContents& Contents) {
    if (!Contents.HeaderValid) return;
    FVersion = Contents.Version;
    FHeaderSalt = Contents.Header.Salt;
    FHeaderChain = Contents.HeaderChain;
    if (FVersion >= LogGenerationsVersion) {
        FGeneration = Contents.Generation;
        FGenerationOpen = Contents.GenerationSalt != 0;
        FGenerationEnd = Contents.GenerationEnd;
        FSalt = Contents.GenerationSalt;
    } else {
        FSalt = Contents.Header.Salt;
    }
    FChain = Contents.Chain;
    // What lies past the valid prefix never became a commit: it is written over.
    FEnd = Contents.ValidEnd;
    FSyncedEnd = FEnd;
}

int TQVLDatabaseLog::SyncOnce() noexcept {
    std::lock_guard<std::mutex> guard(FSyncLock);
    // After a failed sync the system may have dropped pages of the log and report the next sync
    // as good (the error goes to one caller only): none counts any more.
    if (FSyncBroken) return EIO;
    const int err = FIO->Sync(FHandle, frJournal);
    ++FSyncCount;
    if (err != 0) FSyncBroken = true;
    return err;
}

void TQVLDatabaseLog::SyncFile() {
    const int err = SyncOnce();
    if (err != 0)
        throw EQVLException(50204, msg::JournalCannotFlush, {FFileName, err, ErrorText(err)});
    FSyncedEnd = FEnd;
}

void TQVLDatabaseLog::WriteAt(const void* Buffer, int64_t Count, int64_t Pos) {
    const int64_t n = FIO->Write(FHandle, frJournal, Buffer, Count, Pos);
    if (n != Count) {
        const int err = n < 0 ? errno : ENOSPC;
        throw EQVLException(50203, msg::JournalCannotWrite,
                            {FFileName, Pos, Count, err, ErrorText(err)});
    }
}

bool TQVLDatabaseLog::CutAt(int64_t Size) noexcept {
    if (FIO->Truncate(FHandle, frJournal, Size) != 0) return false;
    FFileEnd = Size;
    if (Size == 0) {
        // Nothing the failed sync may have dropped is left: the next bytes are synced anew.
        std::lock_guard<std::mutex> guard(FSyncLock);
        FSyncBroken = false;
    }
    return true;
}

void TQVLDatabaseLog::ZeroFillTo(int64_t Size) noexcept {
    static const std::vector<uint8_t> zeros(size_t(256) << 10);
    try {
        while (FFileEnd < Size) {
            const int64_t count = std::min<int64_t>(Size - FFileEnd, int64_t(zeros.size()));
            WriteAt(zeros.data(), count, FFileEnd);
            FFileEnd += count;
        }
    } catch (...) {
        // Zeros that did not go in cost only speed: the log grows as it is written.
        if (FFileEnd > FEnd) CutAt(FEnd);
    }
}

void TQVLDatabaseLog::SetPartFrames(bool Value) noexcept {
    PartFrames = Value;
}

void TQVLDatabaseLog::SetWidestCompares(bool Value) noexcept {
    NextChangedWordFinder.store(Value ? WidestChangedWordFinder : NextChangedWordPlain);
}

bool TQVLDatabaseLog::GetPartFrames() noexcept {
    return PartFrames;
}

uint64_t TQVLDatabaseLog::NewSalt() noexcept {
    uint64_t salt = 0;
    while (salt == 0) {
        if (::getrandom(&salt, sizeof(salt), 0) != sizeof(salt))
            salt = (reinterpret_cast<uintptr_t>(this) ^ uint64_t(::getpid()) << 32) +
                   uint64_t(FSyncCount.load()) +
                   uint64_t(FGeneration) * 0x9E3779B97F4A7C15ull;
        if (salt == FSalt || salt == FHeaderSalt) salt = 0;
    }
    return salt;
}

namespace {

// A generation frame (the next generation's salt and the prologue's bytes) chained from the
// header's CRC, appended to Out; its checksum.
uint32_t EncodeGenerationFrame(std::vector<uint8_t>& Out, uint32_t HeaderChain, uint64_t HeaderSalt,
                               int64_t Generation, uint64_t Salt,
                               const std::vector<uint8_t>& Prologue) {
    const size_t at = Out.size();
    const int32_t length = int32_t(8 + Prologue.size());
    Out.resize(at + LogFrameHeaderSize + 8);
    StoreLE<uint64_t>(Out.data() + at + LogFrameHeaderSize, Salt);
    Out.insert(Out.end(), Prologue.begin(), Prologue.end());
    uint8_t* p = Out.data() + at;
    EncodeFrameHead(p, LogGenerationFrame, length, Generation, HeaderSalt);
    const uint32_t sum = FrameChecksum(HeaderChain, p, p + LogFrameHeaderSize, length);
    StoreLE<uint32_t>(p + 28, sum);
    return sum;
}

} // namespace

void TQVLDatabaseLog::ForgetUnsyncedGeneration() noexcept {
    std::lock_guard<std::mutex> guard(FGenerationSyncLock);
    FGenerationUnsynced = false;
    FGenerationCutTo = -1;
    FGenerationSyncFailed = false;
}

void TQVLDatabaseLog::BeginGeneration(const THeaderMaker& MakeHeader, bool DeferSync) {
    TQVLLogHeader header;
    std::vector<uint8_t> prologue;
    MakeHeader(header, prologue);
    const uint64_t salt = NewSalt();
    std::vector<uint8_t>& out = FOut;
    out.clear();
    const uint32_t chain =
        EncodeGenerationFrame(out, FHeaderChain, FHeaderSalt, FGeneration + 1, salt, prologue);
    // From here the generation frame in the file is the old one, the new one or a mix: the old
    // generation is in the file already, and the log holds no commit until the new one is synced.
    FGenerationOpen = false;
    FLastCommitAt = -1;
    const int64_t at = LogHeaderSize;
    FEnd = at;
    WriteAt(out.data(), int64_t(out.size()), at);
    FEnd = at + int64_t(out.size());
    FFileEnd = std::max(FFileEnd, FEnd);
    // Synced before any frame goes over the older generation's: a frame of the new generation
    // never stands behind the old generation frame. Deferred, the sync is SyncGeneration's, and
    // AppendCommit makes it before the generation's first frame.
    if (DeferSync) {
        std::lock_guard<std::mutex> guard(FGenerationSyncLock);
        FGenerationUnsynced = true;
        FGenerationCutTo = -1;
        FGenerationSyncFailed = false;
        // What lies past the frame is not synced as this generation's.
        FSyncedEnd = std::min(FSyncedEnd, at);
    } else {
        SyncFile();
        ForgetUnsyncedGeneration();
    }
    ++FGeneration;
    FSalt = salt;
    FChain = chain;
    FGenerationEnd = FEnd;
    FGenerationOpen = true;
}

void TQVLDatabaseLog::SyncGeneration() {
    if (!FGenerationUnsynced.load()) return;
    std::lock_guard<std::mutex> guard(FGenerationSyncLock);
    if (FGenerationSyncFailed)
        throw EQVLException(50204, msg::JournalCannotFlush,
                            {FFileName, int64_t(EIO), std::string("an earlier sync of the log failed")});
    if (!FGenerationUnsynced.load() || FHandle < 0) return;
    const int err = SyncOnce();
    if (err != 0) {
        FGenerationSyncFailed = true;
        throw EQVLException(50204, msg::JournalCannotFlush, {FFileName, err, ErrorText(err)});
    }
    // Only now may the older generation's bytes go: before, its frame could still be the one a
    // power loss leaves, and a cut part of it would read as a shorter log.
    if (FGenerationCutTo >= 0) CutAt(FGenerationCutTo);
    FGenerationCutTo = -1;
    FGenerationUnsynced = false;
}

bool TQVLDatabaseLog::HoldsCommits() const noexcept {
    if (FVersion >= LogGenerationsVersion) return FGenerationOpen && FEnd > FGenerationEnd;
    return FEnd > 0;
}

void TQVLDatabaseLog::AppendCommit(const THeaderMaker& MakeHeader,
                                   const std::vector<TQVLWriteStepBuffer::TBlockChange>& Changes,
                                   const std::set<int64_t>& Whole, int64_t DatabaseOffset,
                                   int64_t SizeAfter) {
    // A generation frame a checkpoint left unsynced is synced before any frame goes over the
    // older generation's bytes.
    SyncGeneration();
    OpenFile(true);
    if (FEnd > 0 && FHeaderSalt == 0) {
        // Bytes this log did not write (a file that could not be removed): a header goes only
        // at the start of an empty file.
        if (!CutAt(0))
            throw EQVLException(50206, msg::JournalCannotTruncate,
                                {FFileName, int64_t(EIO), std::string("the log could not be emptied")});
        FEnd = 0;
        FSyncedEnd = 0;
    }
    if (FEnd == 0) {
        TQVLLogHeader Header;
        std::vector<uint8_t>& h = FOut;
        h.assign(LogHeaderSize, 0);
        std::vector<uint8_t> prologue;
        MakeHeader(Header, prologue);
        const uint32_t version = PartFrames ? LogLayoutVersion : LogOldestLayoutVersion;
        const bool generations = version >= LogGenerationsVersion;
        Header.PrologueLength = generations ? 0 : int64_t(prologue.size());
        Header.Fingerprint = generations ? 0 : CRCOf(prologue.data(), Header.PrologueLength);
        // A new log: its header (and first generation frame) reaches the disk before any frame,
        // so that a header that does not read always means damage, never a power loss.
        FHeaderSalt = 0;
        const uint64_t salt = NewSalt();
        Header.Salt = salt;
        EncodeHeader(h.data(), Header, version);
        const uint32_t headerChain = LoadLE<uint32_t>(h.data() + 60);
        uint64_t frameSalt = salt;
        uint32_t chain = headerChain;
        if (generations) {
            FHeaderSalt = salt;
            FGeneration = 0;
            frameSalt = NewSalt();
            chain = EncodeGenerationFrame(h, headerChain, salt, 1, frameSalt, prologue);
        } else {
            h.insert(h.end(), prologue.begin(), prologue.end());
        }
        try {
            WriteAt(h.data(), int64_t(h.size()), 0);
            FEnd = int64_t(h.size());
            FFileEnd = std::max(FFileEnd, FEnd);
            SyncFile();
        } catch (...) {
            CutAt(0);
            FEnd = 0;
            FSyncedEnd = 0;
            throw;
        }
        FVersion = version;
        FHeaderSalt = salt;
        FHeaderChain = headerChain;
        FSalt = frameSalt;
        FChain = chain;
        FGeneration = generations ? 1 : 0;
        FGenerationOpen = generations;
        FGenerationEnd = FEnd;
        // Written after the header's sync: a power loss leaves the header and, behind it,
        // zeros or nothing.
        ZeroFillTo(FNextZeroFill);
    } else if (FVersion >= LogGenerationsVersion && !FGenerationOpen) {
        // A checkpoint copied the log but could not begin the next generation.
        BeginGeneration(MakeHeader);
    }
    std::vector<uint8_t>& out = FOut;
    out.clear();
    uint32_t chain = FChain;
    int64_t frames = 1;
    for (const auto& change : Changes) {
        // A block cut off entirely is the commit's size.
        if (change.NewLength <= 0) continue;
        ++frames;
        const size_t head = out.size();
        out.resize(head + LogFrameHeaderSize);
        // The bytes that changed, when the log's state holds the old ones and the length stays.
        const bool part = FVersion >= 3 && change.Old != nullptr &&
                          change.OldLength == change.NewLength && Whole.count(change.Block) == 0 &&
                          EncodeParts(change.Old, change.New, change.NewLength, out, FRuns);
        if (!part)
            out.insert(out.end(), change.New, change.New + change.NewLength);
        const int32_t length = int32_t(out.size() - head - LogFrameHeaderSize);
        uint8_t* p = out.data() + head;
        EncodeFrameHead(p, part ? LogPartFrame : LogBlockFrame, length, change.Block, FSalt);
        chain = FrameChecksum(chain, p, p + LogFrameHeaderSize, length);
        StoreLE<uint32_t>(p + 28, chain);
    }
    const size_t commitAt = out.size();
    out.resize(commitAt + LogFrameHeaderSize);
    uint8_t* p = out.data() + commitAt;
    EncodeFrameHead(p, LogCommitFrame, 0, SizeAfter - DatabaseOffset, FSalt);
    chain = FrameChecksum(chain, p, nullptr, 0);
    StoreLE<uint32_t>(p + 28, chain);
    const size_t total = out.size();
    FLastCommitFrames = frames;
    FLastCommitBytes = int64_t(total);
    const int64_t start = FEnd;
    try {
        WriteAt(out.data(), static_cast<int64_t>(total), start);
    } catch (...) {
        // Bytes of a commit whose write failed must never read as one.
        CutAt(start);
        throw;
    }
    FLastCommitAt = start;
    FLastCommitChain = FChain;
    FEnd = start + static_cast<int64_t>(total);
    FChain = chain;
    FWriteBackEnd = std::min(std::max(FWriteBackEnd, FSyncedEnd), FEnd);
    if (FEnd - FWriteBackEnd >= LogWriteBackStep) {
        FIO->StartWriteBack(FHandle, frJournal, FWriteBackEnd, FEnd - FWriteBackEnd);
        FWriteBackEnd = FEnd;
    }
    if (FEnd > FFileEnd) {
        // The file grew with this commit: give it as many zeros again for the next ones.
        FFileEnd = FEnd;
        ZeroFillTo(FEnd + std::clamp(FEnd, LogZeroFillStart, LogZeroFillLimit));
    }
}

void TQVLDatabaseLog::Sync() {
    if (FHandle < 0 || !HasUnsynced()) return;
    SyncFile();
}

void TQVLDatabaseLog::SyncData() {
    const int err = SyncOnce();
    if (err != 0)
        throw EQVLException(50204, msg::JournalCannotFlush, {FFileName, err, ErrorText(err)});
}

void TQVLDatabaseLog::NoteSynced(int64_t End) noexcept {
    if (End <= FEnd) FSyncedEnd = std::max(FSyncedEnd, End);
}

void TQVLDatabaseLog::DropLastCommit() noexcept {
    if (FHandle < 0 || FLastCommitAt < 0) return;
    CutAt(FLastCommitAt);
    FEnd = FLastCommitAt;
    FChain = FLastCommitChain;
    FSyncedEnd = std::min(FSyncedEnd, FEnd);
    FLastCommitAt = -1;
}

void TQVLDatabaseLog::Restart(const THeaderMaker& MakeHeader, bool Cut, int64_t Limit,
                              bool DeferSync) {
    if (FHandle < 0) return;
    if (!Cut && FVersion >= LogGenerationsVersion && FEnd > 0) {
        // The next generation goes over this one's bytes: no cut, and no new zeros.
        BeginGeneration(MakeHeader, DeferSync);
        if (FFileEnd > 4 * Limit && 2 * Limit >= FEnd) {
            if (!DeferSync) {
                CutAt(2 * Limit);
            } else {
                std::lock_guard<std::mutex> guard(FGenerationSyncLock);
                FGenerationCutTo = 2 * Limit;
            }
        }
        return;
    }
    const int err = FIO->Truncate(FHandle, frJournal, 0);
    if (err != 0)
        throw EQVLException(50206, msg::JournalCannotTruncate, {FFileName, err, ErrorText(err)});
    // The next log begins with as many zeros as this one used. Only the cut file is sure to hold
    // no frame of an older generation behind the next header, so the zeros are written anew
    // rather than kept.
    FNextZeroFill = std::min(FEnd, LogZeroFillLimit);
    FFileEnd = 0;
    FEnd = 0;
    FSyncedEnd = 0;
    FLastCommitAt = -1;
    FGenerationOpen = false;
    // Synced: frames of this log never come back behind the next one's header.
    SyncFile();
    ForgetUnsyncedGeneration();
}

void TQVLDatabaseLog::Remove() noexcept {
    ::unlink(FFileName.c_str());
    Close();
}

} // namespace qvl
