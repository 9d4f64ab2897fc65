// The changes of one write step of a database file, held in memory until the step ends, so that
// the old images of everything the step changes can reach the journal before the first byte of
// the file is overwritten.
//
// The file is seen as blocks: BlockSize bytes each, block 0 starting at the first page, so a
// block is a page; the blocks below block 0 reach down to the start of the database and no
// further (the prologue's block is shorter). While a step is open, every read of the file sees
// the step's own writes and size changes; the file itself is untouched. At the end the changed
// blocks come out with their old and new bytes, and the journal and the file take them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qvl {

class TQVLDatabaseFile;

// An allocator whose elements are left as the memory holds them when a vector grows: for
// buffers that are always written over before they are read.
template <typename T> struct TQVLUninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = TQVLUninitializedAllocator<U>;
    };
    TQVLUninitializedAllocator() noexcept = default;
    template <typename U>
    TQVLUninitializedAllocator(const TQVLUninitializedAllocator<U>&) noexcept {}
    template <typename U> void construct(U* Place) noexcept { ::new (static_cast<void*>(Place)) U; }
    template <typename U, typename... TArgs> void construct(U* Place, TArgs&&... Args) {
        ::new (static_cast<void*>(Place)) U(std::forward<TArgs>(Args)...);
    }
};

// The old bytes of a step's blocks (see CollectChanges). Grown without clearing: a commit of
// thousands of blocks otherwise cleared megabytes that the reads then wrote over.
using TQVLOldBytes = std::vector<uint8_t, TQVLUninitializedAllocator<uint8_t>>;

// Block k covers [FirstBlockOffset + k x BlockSize, + BlockSize), cut at DatabaseOffset.
struct TQVLBlockLayout {
    int64_t DatabaseOffset = 0;
    int64_t FirstBlockOffset = 0;
    int32_t BlockSize = 0;

    int64_t BlockOf(int64_t Position) const noexcept;
    int64_t StartOf(int64_t Block) const noexcept;
    int64_t EndOf(int64_t Block) const noexcept {
        return FirstBlockOffset + (Block + 1) * BlockSize;
    }
    // Bytes of the block (less than BlockSize for the block that reaches the database's start).
    int64_t LengthOf(int64_t Block) const noexcept { return EndOf(Block) - StartOf(Block); }
};

class TQVLWriteStepBuffer {
public:
    // The changed bytes of one block: Old as the file holds them (cut at its size), New as the
    // step leaves them (cut at the step's size). Position is the block's file offset. The
    // bytes stay where CollectChanges found them (Old in the caller's buffer or in the block
    // the committed state holds, New in the block held here) until the buffer or the committed
    // state changes again.
    struct TBlockChange {
        int64_t Block = 0;
        int64_t Position = 0;
        const uint8_t* Old = nullptr;
        int32_t OldLength = 0;
        const uint8_t* New = nullptr;
        int32_t NewLength = 0;
    };

    using TBlockMap = std::map<int64_t, std::vector<uint8_t>>;
    // Buffers of blocks come from Spare and go back to it when the step is over: a commit holds
    // many, and allocating them anew for each step cost more than filling them. So do the map's
    // nodes that hold them (a range DELETE's commit holds thousands of blocks, and a node made
    // and freed for each cost about as much as copying its bytes).
    struct TSpareBlocks {
        std::vector<std::vector<uint8_t>> Buffers;
        // Nodes without a buffer.
        std::vector<TBlockMap::node_type> Nodes;
        void clear() noexcept {
            Buffers.clear();
            Nodes.clear();
        }
    };
    TQVLWriteStepBuffer(TQVLDatabaseFile& File, const TQVLBlockLayout& Layout, TSpareBlocks& Spare);
    ~TQVLWriteStepBuffer();
    TQVLWriteStepBuffer(const TQVLWriteStepBuffer&) = delete;
    TQVLWriteStepBuffer& operator=(const TQVLWriteStepBuffer&) = delete;

    // The file as the step sees it: past the step's size raises 11673; a failing read of the
    // file raises ErrorCode.
    void Read(void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    void Write(const void* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);
    // Bytes written straight to the file outside the step (lock bookkeeping) also land in the
    // step's copy of their block, so that the step's end does not put the old bytes back.
    void Patch(const void* Buffer, int64_t Count, int64_t Pos);
    int64_t GetSize() const noexcept { return FSize; }
    void SetSize(int64_t Value);

    // Whether the step wrote or resized anything so far.
    bool HasChanges() const noexcept { return !FBlocks.empty() || FSize != FFileSize; }
    // Bytes held in memory.
    int64_t GetHeldBytes() const noexcept;
    // The file's size when the step started (or restarted).
    int64_t GetStartSize() const noexcept { return FFileSize; }
    const TQVLBlockLayout& GetLayout() const noexcept { return FLayout; }
    // The numbers of the blocks held (for the caches to forget after a failure).
    std::vector<int64_t> HeldBlocks() const;

    // What the buffer holds, to go back to when a step that took over earlier changes fails.
    struct TSnapshot {
        std::map<int64_t, std::vector<uint8_t>> Blocks;
        int64_t FileSize = 0;
        int64_t Size = 0;
        int64_t KeptBytes = 0;
    };
    // Copies the blocks into spare buffers; Recycle gives a snapshot's buffers back.
    TSnapshot TakeSnapshot();
    void RestoreSnapshot(TSnapshot Snapshot);
    void Recycle(TSnapshot& Snapshot) noexcept;

    // Every block whose bytes the step changes, in block order; blocks that the step wrote with
    // the bytes they already held are left out. Reads the old bytes from the file into
    // OldBytes (emptied first; a caller that keeps it keeps its memory from step to step).
    std::vector<TBlockChange> CollectChanges(TQVLOldBytes& OldBytes);
    // After the changes reached the file: the step goes on from the file as it now stands,
    // FileSize bytes long (the caller has just made it so).
    void Restart(int64_t FileSize);
    // After a commit the log took: the held bytes of Block in their map node, handed over (the
    // block leaves the step, so the caller keeps them without a copy); empty when the step does
    // not hold it.
    TBlockMap::node_type TakeBlock(int64_t Block) noexcept;
    // A node the caller no longer needs joins the spare ones (its buffer too, while they are
    // few).
    void ReturnNode(TBlockMap::node_type&& Node) noexcept;
    // A buffer the caller no longer needs joins the spare ones (while they are few).
    void GiveSpare(std::vector<uint8_t>&& Bytes) noexcept;

    // CollectChanges reads the old bytes of blocks at most this many blocks apart in one read
    // of at most MaxReadSpanBlocks blocks, the blocks between them included.
    static constexpr int32_t MaxReadGapBlocks = 8;
    static constexpr int32_t MaxReadSpanBlocks = 64;

private:
    // The block's bytes as the step sees them, without holding it.
    void LoadBlock(int64_t Block, uint8_t* Buffer, int32_t ErrorCode);
    // The held copy of the block, made on first use: from Whole (the block's new bytes, all of
    // them) when given, else from the block's bytes as the step sees them.
    std::vector<uint8_t>& Hold(int64_t Block, const uint8_t* Whole, int32_t ErrorCode);
    // Gives the buffers of Blocks (by default the held ones) back to the spare ones.
    void ReturnBlocks() noexcept { ReturnBlocks(FBlocks); }
    void ReturnBlocks(TBlockMap& Blocks) noexcept;
    std::vector<uint8_t> SpareBuffer() noexcept;
    // Reads the file's own bytes [Pos, Pos + Count) where they lie below the limit of what
    // the step keeps of the file; zeros beyond.
    void ReadFileBytes(uint8_t* Buffer, int64_t Count, int64_t Pos, int32_t ErrorCode);

    TQVLDatabaseFile& FFile;
    TQVLBlockLayout FLayout;
    TBlockMap FBlocks;
    TSpareBlocks& FSpare;
    int64_t FFileSize;  // the file's size, which stays as it is until the step ends
    int64_t FSize;      // the size the step gives the file
    int64_t FKeptBytes; // the file's bytes at and past this position read as zeros (cut off)
};

} // namespace qvl
