#include "engines/file/write_step_buffer.h"

#include <algorithm>
#include <cstring>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/database_file.h"

namespace qvl {

namespace {
// Bytes of spare block buffers a database file keeps at most.
constexpr int64_t MaxSpareBytes = int64_t(4) << 20;
// Spare map nodes (without buffers) a database file keeps at most.
constexpr size_t MaxSpareNodes = 16384;
} // namespace

int64_t TQVLBlockLayout::BlockOf(int64_t Position) const noexcept {
    const int64_t d = Position - FirstBlockOffset;
    // Rounds down for the blocks before the first page too.
    return d >= 0 ? d / BlockSize : -((-d + BlockSize - 1) / BlockSize);
}

int64_t TQVLBlockLayout::StartOf(int64_t Block) const noexcept {
    return std::max(DatabaseOffset, FirstBlockOffset + Block * BlockSize);
}

TQVLWriteStepBuffer::TQVLWriteStepBuffer(TQVLDatabaseFile& File, const TQVLBlockLayout& Layout,
                                         TSpareBlocks& Spare)
    : FFile(File), FLayout(Layout), FSpare(Spare), FFileSize(File.GetCommittedSize()), FSize(FFileSize),
      FKeptBytes(FFileSize) {}

TQVLWriteStepBuffer::~TQVLWriteStepBuffer() {
    ReturnBlocks();
}

void TQVLWriteStepBuffer::ReturnNode(TBlockMap::node_type&& Node) noexcept {
    GiveSpare(std::move(Node.mapped()));
    // A buffer the spare ones had no room for goes with it.
    std::vector<uint8_t>().swap(Node.mapped());
    if (FSpare.Nodes.size() >= MaxSpareNodes) return;
    try {
        FSpare.Nodes.push_back(std::move(Node));
    } catch (...) {
    }
}

void TQVLWriteStepBuffer::ReturnBlocks(TBlockMap& Blocks) noexcept {
    while (!Blocks.empty() && FSpare.Nodes.size() < MaxSpareNodes)
        ReturnNode(Blocks.extract(Blocks.begin()));
    Blocks.clear();
}

std::vector<uint8_t> TQVLWriteStepBuffer::SpareBuffer() noexcept {
    std::vector<uint8_t> bytes;
    if (!FSpare.Buffers.empty()) {
        bytes = std::move(FSpare.Buffers.back());
        FSpare.Buffers.pop_back();
    }
    return bytes;
}

TQVLWriteStepBuffer::TSnapshot TQVLWriteStepBuffer::TakeSnapshot() {
    TSnapshot snapshot{{}, FFileSize, FSize, FKeptBytes};
    for (const auto& [block, bytes] : FBlocks) {
        std::vector<uint8_t> copy = SpareBuffer();
        copy.assign(bytes.begin(), bytes.end());
        snapshot.Blocks.emplace_hint(snapshot.Blocks.end(), block, std::move(copy));
    }
    return snapshot;
}

void TQVLWriteStepBuffer::Recycle(TSnapshot& Snapshot) noexcept {
    ReturnBlocks(Snapshot.Blocks);
}

int64_t TQVLWriteStepBuffer::GetHeldBytes() const noexcept {
    return static_cast<int64_t>(FBlocks.size()) * FLayout.BlockSize;
}

std::vector<int64_t> TQVLWriteStepBuffer::HeldBlocks() const {
    std::vector<int64_t> blocks;
    blocks.reserve(FBlocks.size());
    for (const auto& [block, bytes] : FBlocks)
        blocks.push_back(block);
    return blocks;
}

void TQVLWriteStepBuffer::ReadFileBytes(uint8_t* Buffer, int64_t Count, int64_t Pos,
                                        int32_t ErrorCode) {
    const int64_t limit = std::min(FKeptBytes, FFileSize);
    const int64_t fromFile = std::clamp<int64_t>(limit - Pos, 0, Count);
    if (fromFile > 0) FFile.ReadCommitted(Buffer, fromFile, Pos, ErrorCode);
    if (fromFile < Count) std::memset(Buffer + fromFile, 0, static_cast<size_t>(Count - fromFile));
}

void TQVLWriteStepBuffer::LoadBlock(int64_t Block, uint8_t* Buffer, int32_t ErrorCode) {
    ReadFileBytes(Buffer, FLayout.LengthOf(Block), FLayout.StartOf(Block), ErrorCode);
}

std::vector<uint8_t>& TQVLWriteStepBuffer::Hold(int64_t Block, const uint8_t* Whole,
                                                int32_t ErrorCode) {
    // Blocks mostly come in ascending order (a commit writes its pages so): one descent finds
    // the block or the place for it.
    auto it = FBlocks.lower_bound(Block);
    if (it != FBlocks.end() && it->first == Block) return it->second;
    std::vector<uint8_t> bytes = SpareBuffer();
    const size_t length = static_cast<size_t>(FLayout.LengthOf(Block));
    if (Whole != nullptr) {
        // Taken as given: a reused buffer's old bytes never show, and none are cleared first.
        bytes.assign(Whole, Whole + length);
    } else {
        bytes.resize(length);
        LoadBlock(Block, bytes.data(), ErrorCode);
    }
    if (FSpare.Nodes.empty()) return FBlocks.emplace_hint(it, Block, std::move(bytes))->second;
    TBlockMap::node_type node = std::move(FSpare.Nodes.back());
    FSpare.Nodes.pop_back();
    node.key() = Block;
    node.mapped() = std::move(bytes);
    return FBlocks.insert(it, std::move(node))->second;
}

void TQVLWriteStepBuffer::Read(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode) {
    if (Pos < 0 || Count < 0 || Pos > FSize - Count)
        throw EQVLException(11673, msg::DBFileReadBeyondEOF, {Pos, Count, FSize});
    if (Pos < FLayout.DatabaseOffset) {
        // Bytes before the database (an executable in front of it) are never written in a step.
        const int64_t n = std::min(Count, FLayout.DatabaseOffset - Pos);
        FFile.ReadRaw(Buffer, n, Pos, ErrorCode);
        Buffer = static_cast<uint8_t*>(Buffer) + n;
        Pos += n;
        Count -= n;
    }
    auto* out = static_cast<uint8_t*>(Buffer);
    const int64_t end = Pos + Count;
    int64_t at = Pos;
    while (at < end) {
        const int64_t block = FLayout.BlockOf(at);
        auto held = FBlocks.lower_bound(block);
        if (held != FBlocks.end() && held->first == block) {
            const int64_t start = FLayout.StartOf(block);
            const int64_t n = std::min(end, FLayout.EndOf(block)) - at;
            std::memcpy(out + (at - Pos), held->second.data() + (at - start),
                        static_cast<size_t>(n));
            at += n;
            continue;
        }
        // The file's bytes up to the next held block, in one read.
        const int64_t stop =
            held != FBlocks.end() ? std::min(end, FLayout.StartOf(held->first)) : end;
        ReadFileBytes(out + (at - Pos), stop - at, at, ErrorCode);
        at = stop;
    }
}

void TQVLWriteStepBuffer::Write(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode) {
    if (Count <= 0) return;
    if (Pos < FLayout.DatabaseOffset)
        throw EQVLException(ErrorCode, msg::DBFileCannotSetPosition,
                            {Pos, FFile.GetFileName(), Pos, FSize});
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t end = Pos + Count;
    int64_t at = Pos;
    while (at < end) {
        const int64_t block = FLayout.BlockOf(at);
        const int64_t start = FLayout.StartOf(block);
        const int64_t stop = std::min(end, FLayout.EndOf(block));
        const bool whole = at == start && stop == FLayout.EndOf(block);
        const size_t held = FBlocks.size();
        std::vector<uint8_t>& bytes = Hold(block, whole ? in + (at - Pos) : nullptr, ErrorCode);
        // A block held just now from the whole of the bytes has them already.
        if (!whole || FBlocks.size() == held)
            std::memcpy(bytes.data() + (at - start), in + (at - Pos),
                        static_cast<size_t>(stop - at));
        at = stop;
    }
    FSize = std::max(FSize, end);
}

void TQVLWriteStepBuffer::Patch(const void* Buffer, int64_t Count, int64_t Pos) {
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t end = Pos + Count;
    for (auto it = FBlocks.lower_bound(FLayout.BlockOf(Pos)); it != FBlocks.end(); ++it) {
        const int64_t start = FLayout.StartOf(it->first);
        if (start >= end) break;
        const int64_t from = std::max(Pos, start);
        const int64_t to = std::min(end, FLayout.EndOf(it->first));
        if (from < to)
            std::memcpy(it->second.data() + (from - start), in + (from - Pos),
                        static_cast<size_t>(to - from));
    }
    FFileSize = std::max(FFileSize, FFile.GetCommittedSize());
}

void TQVLWriteStepBuffer::SetSize(int64_t Value) {
    if (Value < FSize) {
        // Blocks wholly past the new end go; the one it cuts keeps zeros past it, as a file
        // that is shortened and lengthened again does.
        for (auto it = FBlocks.begin(); it != FBlocks.end();) {
            const int64_t start = FLayout.StartOf(it->first);
            if (start >= Value) {
                it = FBlocks.erase(it);
                continue;
            }
            const int64_t keep = Value - start;
            if (keep < static_cast<int64_t>(it->second.size()))
                std::fill(it->second.begin() + keep, it->second.end(), 0);
            ++it;
        }
        FKeptBytes = std::min(FKeptBytes, Value);
    }
    FSize = Value;
}

std::vector<TQVLWriteStepBuffer::TBlockChange>
TQVLWriteStepBuffer::CollectChanges(TQVLOldBytes& OldBytes) {
    // The file's bytes that a cut dropped change too: to zeros, or to nothing past the end.
    if (FKeptBytes < FFileSize) {
        const int64_t last = FLayout.BlockOf(FFileSize - 1);
        for (int64_t block = FLayout.BlockOf(std::max(FKeptBytes, FLayout.DatabaseOffset));
             block <= last; ++block)
            Hold(block, nullptr, 50209);
    }
    // Sized once, so that the changes can point into it: each held block has its place, in the
    // order of the blocks, and the old bytes of blocks that follow one another in the file are
    // read in one go (one read of the file, not one per block). Blocks a few places apart are
    // read together with the blocks between them, into the buffer's tail, and copied to their
    // places: a read of the file costs far more than the copy of a few blocks, and a commit's
    // blocks lie scattered between pages it did not change. Old bytes the committed state
    // holds in memory are taken where they are, without a copy. The buffer only grows, and is
    // not cleared when it does: its bytes are all read over before they count.
    const int64_t gapLimit = int64_t{MaxReadGapBlocks} * FLayout.BlockSize;
    const int64_t spanLimit = int64_t{MaxReadSpanBlocks} * FLayout.BlockSize;
    const size_t held = static_cast<size_t>(GetHeldBytes());
    if (OldBytes.size() < held + static_cast<size_t>(spanLimit))
        OldBytes.resize(held + static_cast<size_t>(spanLimit));
    uint8_t* const span = OldBytes.data() + held;
    struct TPlace {
        int64_t Start;
        int64_t Length;
        int64_t OldLength;
        size_t Offset;
        const uint8_t* Held;
    };
    std::vector<TPlace> places;
    places.reserve(FBlocks.size());
    size_t offset = 0;
    for (const auto& [block, bytes] : FBlocks) {
        const int64_t start = FLayout.StartOf(block);
        const int64_t length = static_cast<int64_t>(bytes.size());
        const int64_t oldLength = std::clamp<int64_t>(FFileSize - start, 0, length);
        places.push_back({start, length, oldLength, offset, FFile.HeldCommittedBytes(start, oldLength)});
        offset += static_cast<size_t>(length);
    }
    for (size_t first = 0; first < places.size();) {
        if (places[first].Held != nullptr) {
            ++first;
            continue;
        }
        // A run of neighbouring blocks goes straight to its places, however long; a span with
        // blocks between goes through the tail, at most spanLimit bytes.
        size_t last = first;
        bool gaps = false;
        const int64_t start = places[first].Start;
        while (last + 1 < places.size() && places[last].OldLength == places[last].Length &&
               places[last + 1].Held == nullptr && places[last + 1].OldLength > 0) {
            const int64_t gap = places[last + 1].Start - (places[last].Start + places[last].Length);
            const int64_t end = places[last + 1].Start + places[last + 1].OldLength;
            if (gap != 0 || gaps) {
                if (gap < 0 || gap > gapLimit || end - start > spanLimit) break;
                gaps = true;
            }
            ++last;
        }
        const int64_t count = places[last].Start + places[last].OldLength - start;
        if (count > 0 && !gaps) {
            FFile.ReadCommitted(OldBytes.data() + places[first].Offset, count, start, 50209);
        } else if (count > 0) {
            FFile.ReadCommitted(span, count, start, 50209);
            for (size_t k = first; k <= last; ++k)
                std::memcpy(OldBytes.data() + places[k].Offset, span + (places[k].Start - start),
                            static_cast<size_t>(places[k].OldLength));
        }
        first = last + 1;
    }
    std::vector<TBlockChange> changes;
    changes.reserve(FBlocks.size());
    size_t i = 0;
    for (const auto& [block, bytes] : FBlocks) {
        const TPlace& place = places[i++];
        const int64_t newLength = std::clamp<int64_t>(FSize - place.Start, 0, place.Length);
        const uint8_t* old = place.Held != nullptr ? place.Held : OldBytes.data() + place.Offset;
        if (place.OldLength == newLength &&
            std::memcmp(old, bytes.data(), static_cast<size_t>(place.OldLength)) == 0)
            continue;
        changes.push_back({block, place.Start, old, static_cast<int32_t>(place.OldLength),
                           bytes.data(), static_cast<int32_t>(newLength)});
    }
    return changes;
}

void TQVLWriteStepBuffer::RestoreSnapshot(TSnapshot Snapshot) {
    ReturnBlocks();
    FBlocks = std::move(Snapshot.Blocks);
    FFileSize = Snapshot.FileSize;
    FSize = Snapshot.Size;
    FKeptBytes = Snapshot.KeptBytes;
}

TQVLWriteStepBuffer::TBlockMap::node_type TQVLWriteStepBuffer::TakeBlock(int64_t Block) noexcept {
    auto it = FBlocks.find(Block);
    if (it == FBlocks.end()) return {};
    return FBlocks.extract(it);
}

void TQVLWriteStepBuffer::GiveSpare(std::vector<uint8_t>&& Bytes) noexcept {
    if (Bytes.capacity() < static_cast<size_t>(FLayout.BlockSize)) return;
    if (static_cast<int64_t>(FSpare.Buffers.size() + 1) * FLayout.BlockSize > MaxSpareBytes)
        return;
    try {
        FSpare.Buffers.push_back(std::move(Bytes));
    } catch (...) {
    }
}

void TQVLWriteStepBuffer::Restart(int64_t FileSize) {
    ReturnBlocks();
    FFileSize = FileSize;
    FSize = FFileSize;
    FKeptBytes = FFileSize;
}

} // namespace qvl
