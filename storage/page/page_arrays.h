// The two page containers: a plain list of page numbers, and a map from page number to page
// object kept sorted by number. Both grow and shrink by the doubling steps of the growable
// arrays. Neither locks: their owners (the cache, the page stores) guard them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/growable_arrays.h"

namespace qvl {

class TQVLPage;

// An unordered array of page numbers; numbers added with Insert are distinct.
class TQVLPageArray {
public:
    TQVLPageArray(int32_t size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100);
    virtual ~TQVLPageArray() = default;
    TQVLPageArray(const TQVLPageArray&) = delete;
    TQVLPageArray& operator=(const TQVLPageArray&) = delete;

    // -1 outside 0 .. Count - 1.
    int32_t GetItem(int32_t ItemIndex) const noexcept;
    // Ignored outside 0 .. Count - 1.
    void SetItem(int32_t ItemIndex, int32_t PageNo) noexcept;
    // New items are 0; a negative size is a range error.
    void SetSize(int32_t newSize);
    // Empties the array. Its storage stays for the next use while it holds room for at most
    // KeepRoom items (a session's lists are emptied at every commit and filled again by the
    // next statement); larger storage is given back.
    void Clear(int32_t KeepRoom) noexcept;
    // Index of the first item equal to value, -1 when absent.
    int32_t Find(int32_t value) const noexcept;
    // Appends an absent value and returns its index. A present one gives -1 with
    // InsertIfNotExist, else raises 11812.
    int32_t Insert(int32_t value, bool InsertIfNotExist);
    // Removes the item at pos; a range error outside 0 .. Count - 1.
    void DeleteByPosition(int32_t pos);
    // Removes the first item equal to value; nothing when absent.
    void Delete(int32_t value);
    void Assign(const TQVLPageArray& v);
    // Appends the last NumPagesToAdd items of v (all when 0 or not less than v's count) in their
    // order and returns how many; v is unchanged. A negative count is a range error.
    int32_t AppendFrom(const TQVLPageArray& v, int32_t NumPagesToAdd);
    // As AppendFrom, then cuts the items taken off the end of v.
    int32_t MoveFrom(TQVLPageArray& v, int32_t NumPagesToAdd);

    int32_t GetCount() const noexcept { return FItems.ItemCount; }
    int32_t GetAllocItemCount() const noexcept { return FItems.AllocItemCount; }
    int32_t GetAllocBy() const noexcept { return FItems.AllocBy; }
    int32_t GetDeAllocBy() const noexcept { return FItems.deAllocBy; }
    int32_t GetMaxAllocBy() const noexcept { return FItems.MaxAllocBy; }

private:
    // How many items hold each value, kept while FCountsValid: a value that is absent is known
    // at once, so appending n distinct values costs n steps rather than n x n / 2 (a table's
    // drop removes its pages one by one). Made again by the next Insert once a bulk change
    // (a growth with zeros, Assign, AppendFrom, MoveFrom) has dropped it.
    void CountIn(int32_t Value) { ++FCounts[Value]; }
    void CountOut(int32_t Value) noexcept;
    void Recount();
    bool Absent(int32_t Value) const noexcept {
        return FCountsValid && FCounts.find(Value) == FCounts.end();
    }

    TQVLGrowableArray<int32_t, int32_t> FItems;
    std::unordered_map<int32_t, int32_t> FCounts;
    bool FCountsValid = false;
};

// Pairs of page number and page object (not owned), ascending by page number, numbers distinct.
// A pair inserted while the keys are hashed is appended unsorted and takes its sorted place at
// the next call that works by position (or searches by order): inserting n pages in random order
// costs n log n rather than n x n / 2 moves. A pair of the sorted ones deleted while the keys
// are hashed (and the array is not small) leaves a hole in its place, closed by that same next
// call or once holes are half the array: a cache of n pages moves a page to a session's private
// list without moving the n pairs after it. Those calls sort under the owner's exclusive guard;
// only Lookup and GetCount never do, so they alone may run beside each other under a shared one.
class TQVLSortedPageArray {
public:
    TQVLSortedPageArray(int32_t size = 0, int32_t DefaultAllocBy = 10,
                        int32_t MaximumAllocBy = 100);
    virtual ~TQVLSortedPageArray() = default;
    TQVLSortedPageArray(const TQVLSortedPageArray&) = delete;
    TQVLSortedPageArray& operator=(const TQVLSortedPageArray&) = delete;

    // New pairs are (0, nullptr); a negative size is a range error.
    void SetSize(int32_t newSize);
    // Empties the array, as SetSize(0). The storage of the pairs and of their hash stays for
    // the next use while it holds room for at most KeepRoom pairs; larger storage is given
    // back.
    void Clear(int32_t KeepRoom) noexcept;
    // Index of key and its page in value; -1 and nullptr when absent.
    int32_t Find(int32_t key, TQVLPage*& value) const noexcept;
    // The page of key, nullptr when absent: found through a hash of the keys, without a search.
    TQVLPage* Lookup(int32_t key) const noexcept;
    // Whether key is present (its page may be nullptr), by the same hash.
    bool Contains(int32_t key) const noexcept;
    // Inserts the pair at its sorted place; a present key raises 11802 (one item) or 11803.
    void Insert(int32_t key, TQVLPage* value);
    // Gives key the page value without searching by order; false (nothing changed) when absent.
    bool SetValueOf(int32_t key, TQVLPage* value) noexcept;
    // Removes the pair with key. Unless IgnoreErrors, an empty array raises 11799 and an absent
    // key 11800.
    void Delete(int32_t key, bool IgnoreErrors);
    // Puts Pairs in at their places in one pass: Pairs ascend by key and hold no key present
    // here (11803 otherwise, with nothing changed). Raises only before anything changes.
    void InsertSorted(const std::vector<std::pair<int32_t, TQVLPage*>>& Pairs);
    // Removes, in one pass, every pair for which Drop(key, page) holds.
    template <typename TDrop> void DeleteWhere(TDrop Drop) noexcept {
        Settle();
        int32_t kept = 0;
        for (int32_t i = 0; i < FItems.ItemCount; ++i) {
            const TEntry entry = FItems[i];
            if (Drop(entry.Key, entry.Value)) {
                if (FHashUsable) HashErase(entry.Key);
                continue;
            }
            FItems[kept++] = entry;
        }
        ShrinkTo(kept);
    }

    // Exchanges the pairs (and their hash) of the two arrays; no page is touched.
    void Swap(TQVLSortedPageArray& Other) noexcept;

    // -1 / nullptr outside 0 .. Count - 1.
    int32_t GetKey(int32_t ItemIndex) const noexcept;
    TQVLPage* GetValue(int32_t ItemIndex) const noexcept;
    // Ignored outside 0 .. Count - 1. A key must keep the order; the array does not re-sort.
    void SetKey(int32_t ItemIndex, int32_t key) noexcept;
    void SetValue(int32_t ItemIndex, TQVLPage* value) noexcept;

    int32_t GetCount() const noexcept { return FItems.ItemCount - FHoles; }
    int32_t GetAllocItemCount() const noexcept { return FItems.AllocItemCount; }

    // Index of key when present, else of the first greater key (Count when none).
    int32_t FindPosition(int32_t key) const noexcept;
    // Index of key, -1 when absent.
    int32_t IndexOfKey(int32_t key) const noexcept;

private:
    struct TEntry {
        int32_t Key = 0;
        bool Hole = false; // deleted; keeps its key for the order until the holes are closed
        TQVLPage* Value = nullptr;
    };
    void InsertAt(int32_t index, int32_t key, TQVLPage* value);
    void Reserve(int32_t Count);
    void DeleteAt(int32_t index);
    // Ordered: every pair kept is in order; otherwise those past the ordered ones stay appended.
    void ShrinkTo(int32_t Count, bool Ordered = true) noexcept;
    // Puts the appended pairs at their sorted places.
    void Settle() const noexcept {
        if (FSortedCount != FItems.ItemCount || FHoles != 0) Merge();
    }
    // Closes the holes, then puts the appended pairs at their sorted places.
    void Merge() const noexcept;

    // The hash of the keys: open addressing with linear probing, at most half full. It follows
    // every change of the pairs; pairs made by SetSize (keys that may repeat) leave it unused
    // until the array is emptied.
    struct TSlot {
        int32_t Key = 0;
        bool Used = false;
        TQVLPage* Value = nullptr;
    };
    size_t Home(int32_t key) const noexcept;
    // The slot of key, or of the free slot where it would go.
    size_t SlotOf(int32_t key) const noexcept;
    // Room for one more key, taken before the array changes (may raise only for memory).
    void ReserveHash();
    void HashInsert(int32_t key, TQVLPage* value) noexcept;
    void HashErase(int32_t key) noexcept;
    void RebuildHash();

    // Keys and pages side by side in one array, so that both always have one size.
    // Pairs from FSortedCount on are the appended ones, not yet in order.
    mutable TQVLGrowableArray<TEntry, int32_t> FItems;
    mutable int32_t FSortedCount = 0;
    // Holes among the sorted pairs (never among the appended ones); only while hashed.
    mutable int32_t FHoles = 0;
    std::vector<TSlot> FSlots;
    int32_t FHashBits = 0;
    bool FHashUsable = true;
};

} // namespace qvl
