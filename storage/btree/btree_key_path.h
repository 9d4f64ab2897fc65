// A position in one B-tree index: one item per tree level from the root to a leaf entry, and
// the per-index cache that keeps, for each session, the path of the last record it reached.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/shared_types.h"

namespace qvl {

enum TQVLKeyPathPosition : uint8_t {
    kppUnknown,
    kppOnKey,
    kppBeforeKey,
    kppAfterKey,
    kppBOF,
    kppEOF
};

// Trees deeper than this cannot be addressed.
inline constexpr int32_t MaxKeyPathLevels = 32;

struct TQVLKeyPathItem {
    int32_t PageNo = 0;
    int32_t EntryNo = 0;
    int32_t EntryCount = 0;
};

class TQVLKeyPath {
public:
    TQVLKeyPath() = default;
    TQVLKeyPath(const TQVLKeyPath&) = delete;
    TQVLKeyPath& operator=(const TQVLKeyPath&) = delete;

    void Clear() noexcept;
    // Sets the item at ItemNo and moves one level down. 11660 when ItemNo is outside
    // 0 .. 31 or the path already holds 32 levels.
    void AddItem(int32_t aPageNo, int32_t aEntryNo, int32_t aEntryCount);
    // ERangeError on an empty path.
    void DeleteLastItem();
    void IncLevel() noexcept { ++ItemNo; }
    void DecLevel() noexcept { --ItemNo; }
    bool PageExists(int32_t aPageNo) const noexcept;
    // -1, 0 or 1 in index order. 20051 for paths of different depth, 20052 for paths that pass
    // through different pages on one level.
    int32_t Compare(const TQVLKeyPath& aKeyPath) const;
    // The position as a fraction of the tree in [0, 1), reading the path as a mixed-radix number.
    double GetApproxRecNoInPercents() const noexcept;
    void Assign(const TQVLKeyPath& Source) noexcept;

    // The page number of the item at ItemNo; ERangeError outside 0 .. 31.
    int32_t GetCurrentPageNo() const;
    void SetCurrentPageNo(int32_t Value);
    // ERangeError outside 0 .. Count - 1.
    const TQVLKeyPathItem& GetItem(int32_t Level) const;
    TQVLKeyPathItem& GetItem(int32_t Level);

    std::array<TQVLKeyPathItem, MaxKeyPathLevels> Items{};
    int32_t Count = 0;
    int32_t ItemNo = 0;
    TQVLKeyPathPosition PositionType = kppUnknown;
    int32_t IndexState = 0;
    // What the owner of the path saw of its tree when the path was last known to agree with the
    // pages (0: nothing; the path is checked against the pages before it is used).
    uint64_t ChangeStamp = 0;
    uint64_t SharedStamp = 0;
    uint32_t StateStamp = 0;
    // When set, a leaf's search that finds its entry copies the entry's reference here (at
    // most MaxFoundReferenceSize bytes) while it holds the leaf, and FoundReferenceSize says
    // how many bytes it copied. Neither Clear nor Assign touches them.
    static constexpr int32_t MaxFoundReferenceSize = 8;
    uint8_t* FoundReference = nullptr;
    int32_t FoundReferenceSize = 0;
    // Moves with every merge of two pages made along the path (a page freed, the entries of
    // the levels above changed): a change that goes on from a page it reached before trusts
    // that page only while the count stays. Neither Clear nor Assign touches it.
    int32_t Merges = 0;

    // The record references of the leaf a walk reads entry by entry, copied from the page on
    // the second read in a row from that leaf, with what the owner saw of its tree then: while
    // nothing has changed since, a read of the next entry needs no page. Neither Clear nor
    // Assign touches it; its page number, stamps and entry count decide whether it serves.
    struct TLeafReferences {
        int32_t PageNo = -1;    // the leaf copied; -1: none
        int32_t LastRead = -1;  // the leaf the last reference was read from
        uint64_t ChangeStamp = 0;
        uint64_t SharedStamp = 0;
        uint32_t StateStamp = 0;
        std::vector<TQVLRecordID> References;
    } LeafReferences;
};

// The kept paths of an index, one per session. Sessions read through one index object at once
// (a reader keeps its path while another session's change clears every path), so the entries
// are guarded by a lock of their own.
class TQVLKeyPathCache {
public:
    TQVLKeyPathCache() = default;
    TQVLKeyPathCache(const TQVLKeyPathCache&) = delete;
    TQVLKeyPathCache& operator=(const TQVLKeyPathCache&) = delete;

    // Frees the entries of SessionID; -1 frees every entry.
    void Clear(int32_t SessionID);
    // A new path for the caller: a copy of the session's stored path, emptied first when
    // ClearPath is set or the stored record id is not RecordID. A session without an entry gets
    // one (RecordID, empty path) and an empty path.
    std::unique_ptr<TQVLKeyPath> GetKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                            bool ClearPath);
    // The session's entry takes RecordID and a copy of KeyPath; 11630 without an entry.
    void SetKeyPath(int32_t SessionID, const TQVLRecordID& RecordID, const TQVLKeyPath& KeyPath);
    // As SetKeyPath, but a session whose entry another session's change cleared meanwhile gets
    // a new one: keeping a path is only a shortcut for the next move.
    void KeepKeyPath(int32_t SessionID, const TQVLRecordID& RecordID, const TQVLKeyPath& KeyPath);
    // As GetKeyPath, but the session's stored path itself is handed over (nothing is allocated
    // or copied); the entry holds none until the path comes back through KeepKeyPath.
    std::unique_ptr<TQVLKeyPath> TakeKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                             bool ClearPath);
    // As KeepKeyPath, handing the path itself back.
    void KeepKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                     std::unique_ptr<TQVLKeyPath> KeyPath);

    int32_t GetCount() const {
        std::lock_guard<TEntryLock> guard(FLock);
        return static_cast<int32_t>(FItems.size());
    }

private:
    struct TEntry {
        int32_t SessionID;
        TQVLRecordID RecordID;
        std::unique_ptr<TQVLKeyPath> KeyPath;
    };
    TEntry* FindEntry(int32_t SessionID) noexcept;

    // Every walk through the index takes and gives back its path, so the entries' lock is
    // taken twice per record read: a lock of two atomic operations when free, which spins a
    // little and then yields (it is held only to find an entry and move a pointer).
    class TEntryLock {
    public:
        void lock() noexcept {
            for (int32_t tries = 0; FHeld.exchange(true, std::memory_order_acquire); ++tries) {
                if (tries >= 64) std::this_thread::yield();
                while (FHeld.load(std::memory_order_relaxed)) {
                    if (++tries >= 64) std::this_thread::yield();
                }
            }
        }
        void unlock() noexcept { FHeld.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> FHeld{false};
    };

    mutable TEntryLock FLock;
    std::vector<TEntry> FItems;
};

} // namespace qvl
