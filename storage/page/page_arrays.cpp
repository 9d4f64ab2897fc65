/*
 * Keeps page numbers in two resizable arrays: a plain list in insertion order, and a set of key
 * and page pairs that is read in key order. The list holds a count per value beside its items;
 * operations that do not maintain the counts mark them invalid, and the next insert recounts. The
 * sorted array puts new pairs behind an ordered front part, leaves holes there for deleted pairs,
 * and answers lookups from an open-addressing hash. Access by position, and key searches made
 * without the hash, first settle the pairs into one ordered run without holes. When the hash
 * cannot represent the pairs it is marked unusable, and searches go by binary search until the
 * array is emptied.
 */
#include "storage/page/page_arrays.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"

namespace qvl {

namespace {

// Count + Extra as a new array size; the arrays index with 32-bit numbers.
int32_t GrownCount(int32_t Count, int64_t Extra) {
    // The sum is taken in 64 bits, so it can be compared with the 32-bit limit before it is
    // narrowed.
    const int64_t total = int64_t(Count) + Extra;
    if (total > std::numeric_limits<int32_t>::max()) throw EIntOverflow();
    return static_cast<int32_t>(total);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLPageArray

TQVLPageArray::TQVLPageArray(int32_t size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
    : FItems(size, DefaultAllocBy, MaximumAllocBy), FCountsValid(size <= 0) {}

// An index out of range gives -1 rather than an error, so a caller that stores -1 cannot tell the
// two apart.
int32_t TQVLPageArray::GetItem(int32_t ItemIndex) const noexcept {
    if (ItemIndex < 0 || ItemIndex >= FItems.ItemCount) return -1;
    return FItems[ItemIndex];
}

// An index out of range is ignored. No check for duplicates is made here, unlike in Insert.
void TQVLPageArray::SetItem(int32_t ItemIndex, int32_t PageNo) noexcept {
    if (ItemIndex < 0 || ItemIndex >= FItems.ItemCount) return;
    if (FCountsValid) {
        CountOut(FItems[ItemIndex]);
        try {
            CountIn(PageNo);
        } catch (...) {
            // The old value is already counted out and the new one is not in, so the counts no
            // longer match; the item is still written and the next Insert recounts.
            FCountsValid = false;
        }
    }
    FItems[ItemIndex] = PageNo;
}

// Dropped items are counted out while they can still be read. Growth adds zeros that nobody
// counted, so it invalidates the counts instead; size 0 makes them valid again, as an empty array
// has nothing to count.
void TQVLPageArray::SetSize(int32_t newSize) {
    const int32_t oldCount = FItems.ItemCount;
    if (FCountsValid && newSize >= 0 && newSize < oldCount)
        for (int32_t i = newSize; i < oldCount; ++i) CountOut(FItems[i]);
    else if (newSize != oldCount)
        FCountsValid = false; // new items of 0
    FItems.SetSize(newSize);
    if (newSize == 0) {
        FCounts.clear();
        FCountsValid = true;
    }
}

// Empties the array but keeps its memory for reuse unless it exceeds what KeepRoom items justify.
// With KeepRoom 100, a capacity above 100 or more than 216 buckets is given back.
void TQVLPageArray::Clear(int32_t KeepRoom) noexcept {
    const auto room = static_cast<size_t>(std::max(KeepRoom, 0));
    if (FItems.Items.capacity() > room || FCounts.bucket_count() > 2 * room + 16) {
        FItems.SetSize(0); // never raises: an empty size frees
        FCounts = {};
    } else {
        FItems.ItemCount = 0;
        FCounts.clear();
    }
    FCountsValid = true;
}

void TQVLPageArray::CountOut(int32_t Value) noexcept {
    auto it = FCounts.find(Value);
    if (it == FCounts.end()) return;
    // An entry goes when its count reaches zero, so a value that has left the array does not
    // linger in the map.
    if (--it->second <= 0) FCounts.erase(it);
}

void TQVLPageArray::Recount() {
    // Marked invalid first: if CountIn raises halfway, the partial counts are not taken for
    // complete ones.
    FCountsValid = false;
    FCounts.clear();
    for (int32_t i = 0; i < FItems.ItemCount; ++i) CountIn(FItems[i]);
    FCountsValid = true;
}

// Gives the first position that holds the value. Absent can rule a value out early; otherwise the
// scan is linear.
int32_t TQVLPageArray::Find(int32_t value) const noexcept {
    if (Absent(value)) return -1;
    for (int32_t i = 0; i < FItems.ItemCount; ++i)
        if (FItems[i] == value) return i;
    return -1;
}

// Appends a value that must be new and returns its index. For a value already present the result
// is -1 with InsertIfNotExist, and error 11812 without it.
int32_t TQVLPageArray::Insert(int32_t value, bool InsertIfNotExist) {
    if (!FCountsValid) Recount();
    const int32_t found = Find(value);
    if (found >= 0) {
        if (InsertIfNotExist) return -1;
        throw EQVLException(11812, msg::PageAlreadyExists, {value, found});
    }
    const int32_t index = FItems.ItemCount;
    CountIn(value); // first: a refused allocation leaves the array as it was
    try {
        FItems.SetSize(GrownCount(index, 1));
    } catch (...) {
        // Takes back the count made above, so counts and items still agree when the array could
        // not grow.
        CountOut(value);
        throw;
    }
    FItems[index] = value;
    return index;
}

void TQVLPageArray::DeleteByPosition(int32_t pos) {
    if (pos < 0 || pos >= FItems.ItemCount) throw ERangeError();
    // The value is counted out before the copy below overwrites it. The items after it move down
    // one place, so the order is kept.
    if (FCountsValid) CountOut(FItems[pos]);
    auto first = FItems.Items.begin();
    std::copy(first + pos + 1, first + FItems.ItemCount, first + pos);
    FItems.SetSize(FItems.ItemCount - 1);
}

// Removes only the first occurrence; a value that is not there is no error.
void TQVLPageArray::Delete(int32_t value) {
    const int32_t pos = Find(value);
    if (pos >= 0) DeleteByPosition(pos);
}

void TQVLPageArray::Assign(const TQVLPageArray& v) {
    if (&v == this) return;
    // The counts are not copied with the items. They are invalidated before the copy, so they are
    // not trusted even if it raises, and the next Insert rebuilds them.
    FCountsValid = false;
    FItems.Assign(v.FItems);
}

// Appends the last NumPagesToAdd items of v in their order; 0, or more than v has, takes all of
// them. Duplicates are not looked for. With v holding 10, 20, 30, 40 and a request for 2, start is
// 2 and 30, 40 are appended.
int32_t TQVLPageArray::AppendFrom(const TQVLPageArray& v, int32_t NumPagesToAdd) {
    if (NumPagesToAdd < 0) throw ERangeError();
    const int32_t available = v.FItems.ItemCount;
    if (available == 0) return 0;
    const int32_t taken =
        NumPagesToAdd == 0 || NumPagesToAdd >= available ? available : NumPagesToAdd;
    const int32_t start = available - taken;
    const int32_t oldCount = FItems.ItemCount;
    FCountsValid = false;
    // When v is this array, the items taken all lie below the old count and survive the growth.
    FItems.SetSize(GrownCount(oldCount, taken));
    for (int32_t i = 0; i < taken; ++i)
        FItems[oldCount + i] = v.FItems[start + i];
    return taken;
}

int32_t TQVLPageArray::MoveFrom(TQVLPageArray& v, int32_t NumPagesToAdd) {
    const int32_t moved = AppendFrom(v, NumPagesToAdd);
    // v is cut only after the append has succeeded, so a failed allocation loses no page numbers.
    // AppendFrom took its items from the tail, which is just what the smaller size drops.
    if (moved > 0) v.SetSize(v.FItems.ItemCount - moved);
    return moved;
}

// ---------------------------------------------------------------------------------------------
// TQVLSortedPageArray

namespace {
// Below this many pairs a delete moves the pairs after it: cheap, and no hole to keep.
constexpr int32_t MinCountForHoles = 64;
} // namespace

// A non-zero size starts with pairs that all have key 0. The hash holds one slot per key and
// cannot represent them, so it starts unusable.
TQVLSortedPageArray::TQVLSortedPageArray(int32_t size, int32_t DefaultAllocBy,
                                         int32_t MaximumAllocBy)
    : FItems(size, DefaultAllocBy, MaximumAllocBy), FSortedCount(FItems.ItemCount),
      FHashUsable(size <= 0) {}

// Settles first, so that shrinking drops the pairs with the greatest keys and no holes are
// counted. After growth all pairs count as sorted, although the new ones have key 0: the caller
// has to fill in keys that ascend.
void TQVLSortedPageArray::SetSize(int32_t newSize) {
    Settle();
    const int32_t oldCount = FItems.ItemCount;
    FItems.SetSize(newSize);
    FSortedCount = FItems.ItemCount;
    if (newSize == 0) {
        FSlots.clear();
        FHashBits = 0;
        FHashUsable = true;
    } else if (newSize > oldCount) {
        FHashUsable = false; // pairs of key 0
    } else if (FHashUsable) {
        try {
            RebuildHash();
        } catch (...) {
            FHashUsable = false; // searched by the sorted keys instead
        }
    }
}

// Memory is kept only while the pairs fit in KeepRoom and the hash has at most four slots for
// each. With KeepRoom 100, a table of 256 slots stays and one of 512 is freed. An emptied array
// has a usable hash again.
void TQVLSortedPageArray::Clear(int32_t KeepRoom) noexcept {
    const auto room = static_cast<size_t>(std::max(KeepRoom, 0));
    if (FItems.Items.capacity() > room || FSlots.size() > 4 * room) {
        FItems.SetSize(0); // never raises: an empty size frees
        std::vector<TSlot>().swap(FSlots);
        FHashBits = 0;
    } else {
        if (FHashUsable && !FSlots.empty()) {
            // Each key leaves the hash as a delete takes it out; the holes are in no slot.
            for (int32_t i = 0; i < FItems.ItemCount; ++i)
                if (!FItems[i].Hole) HashErase(FItems[i].Key);
        } else {
            std::fill(FSlots.begin(), FSlots.end(), TSlot{});
        }
        FItems.ItemCount = 0;
    }
    FSortedCount = 0;
    FHoles = 0;
    FHashUsable = true;
}

// Multiplies the key and takes the top FHashBits bits as its slot. The cast to unsigned keeps a
// negative key from being sign-extended. The table must not be empty: with FHashBits 0 the shift
// would be by 64, which is undefined.
size_t TQVLSortedPageArray::Home(int32_t key) const noexcept {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(key)} * 0x9E3779B97F4A7C15ull) >>
                               (64 - FHashBits));
}

// Linear probing: gives the slot that holds the key, or the free slot where it would go. The mask
// needs a power-of-two table, and the loop ends for an absent key only because some slot is always
// free.
size_t TQVLSortedPageArray::SlotOf(int32_t key) const noexcept {
    const size_t mask = FSlots.size() - 1;
    size_t i = Home(key);
    while (FSlots[i].Used && FSlots[i].Key != key)
        i = (i + 1) & mask;
    return i;
}

// Sizes the table to a power of two of at least 16 slots and twice the item count plus 2, so it is
// at most half full even after one more insert. For 100 items that is 202, hence 256 slots. The
// new table is allocated before the swap, so a failure leaves the old one intact.
void TQVLSortedPageArray::RebuildHash() {
    int32_t bits = 4;
    while ((size_t{1} << bits) < 2 * static_cast<size_t>(FItems.ItemCount) + 2)
        ++bits;
    std::vector<TSlot> slots(size_t{1} << bits);
    FSlots.swap(slots);
    FHashBits = bits;
    for (int32_t i = 0; i < FItems.ItemCount; ++i)
        if (!FItems[i].Hole) HashInsert(FItems[i].Key, FItems[i].Value);
}

// Must run before a pair is added, because HashInsert cannot grow the table and needs a free slot.
void TQVLSortedPageArray::ReserveHash() {
    if (!FHashUsable) return;
    if (2 * (static_cast<size_t>(FItems.ItemCount) + 1) + 1 > FSlots.size()) RebuildHash();
}

// A key already in the table has its value overwritten, which SetValue relies on.
void TQVLSortedPageArray::HashInsert(int32_t key, TQVLPage* value) noexcept {
    TSlot& slot = FSlots[SlotOf(key)];
    slot.Key = key;
    slot.Used = true;
    slot.Value = value;
}

void TQVLSortedPageArray::HashErase(int32_t key) noexcept {
    const size_t mask = FSlots.size() - 1;
    size_t hole = SlotOf(key);
    if (!FSlots[hole].Used) return;
    // Backward shift: every later key of the run whose home does not lie between the hole and
    // its slot moves into the hole, so no search stops early at it.
    for (size_t j = (hole + 1) & mask; FSlots[j].Used; j = (j + 1) & mask) {
        const size_t home = Home(FSlots[j].Key);
        // Tells whether the key in slot j is still reachable from its home with the hole left
        // open; the second form is for a run that wraps past the end. With the hole at 3 and j at
        // 5, home 4 stays and home 3 moves. With 16 slots, the hole at 14 and j at 1, homes 15 and
        // 0 stay and home 14 moves.
        const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        FSlots[hole] = FSlots[j];
        hole = j;
    }
    FSlots[hole] = TSlot{};
}

// Deleted keys leave the hash at once, so a hole in the array does not make its key count as
// present.
bool TQVLSortedPageArray::Contains(int32_t key) const noexcept {
    if (!FHashUsable) return IndexOfKey(key) >= 0;
    return !FSlots.empty() && FSlots[SlotOf(key)].Used;
}

// Answers from the copy of the value held in the slot, without settling the array. Every change of
// a value must therefore reach both the pair and its slot.
TQVLPage* TQVLSortedPageArray::Lookup(int32_t key) const noexcept {
    if (!FHashUsable) {
        TQVLPage* value = nullptr;
        Find(key, value);
        return value;
    }
    if (FSlots.empty()) return nullptr;
    const TSlot& slot = FSlots[SlotOf(key)];
    return slot.Used ? slot.Value : nullptr;
}

// Closes up the holes, then merges the appended pairs into the sorted part. It is const because
// the set of pairs stays the same, yet it moves them in memory: iterators and raw positions taken
// before it no longer hold, and two threads must not run it at once.
void TQVLSortedPageArray::Merge() const noexcept {
    if (FHoles != 0) {
        // The sorted pairs close up over the holes; the appended ones follow them.
        int32_t kept = 0;
        for (int32_t i = 0; i < FItems.ItemCount; ++i)
            if (!FItems[i].Hole) FItems[kept++] = FItems[i];
        // Holes occur only among the sorted pairs, since a deleted appended pair is replaced by
        // the last one, so the whole number comes off the sorted count.
        FSortedCount -= FHoles;
        FHoles = 0;
        try {
            FItems.SetSize(kept);
        } catch (...) {
            FItems.ItemCount = kept; // a smaller count never needs memory
        }
        if (FSortedCount == FItems.ItemCount) return;
    }
    const auto first = FItems.Items.begin();
    const auto middle = first + FSortedCount;
    const auto last = first + FItems.ItemCount;
    const auto less = [](const TEntry& a, const TEntry& b) { return a.Key < b.Key; };
    if (last - middle <= 8) {
        // A few: each moved to its place, without the merge's buffer.
        for (auto it = middle; it != last; ++it) {
            const TEntry entry = *it;
            const auto at = std::upper_bound(first, it, entry, less);
            std::copy_backward(at, it, it + 1);
            *at = entry;
        }
    } else {
        std::sort(middle, last, less);
        // Without memory for a buffer the merge works in place, more slowly; it never raises.
        std::inplace_merge(first, middle, last, less);
    }
    FSortedCount = FItems.ItemCount;
}

// Gives the position of the first key not below the one sought, which is also where it would be
// inserted; the item count if all keys are smaller.
int32_t TQVLSortedPageArray::FindPosition(int32_t key) const noexcept {
    Settle();
    const auto first = FItems.Items.begin();
    const auto last = first + FItems.ItemCount;
    const auto it =
        std::lower_bound(first, last, key, [](const TEntry& e, int32_t k) { return e.Key < k; });
    return static_cast<int32_t>(it - first);
}

int32_t TQVLSortedPageArray::IndexOfKey(int32_t key) const noexcept {
    const int32_t pos = FindPosition(key);
    return pos < FItems.ItemCount && FItems[pos].Key == key ? pos : -1;
}

int32_t TQVLSortedPageArray::Find(int32_t key, TQVLPage*& value) const noexcept {
    const int32_t index = IndexOfKey(key);
    value = index >= 0 ? FItems[index].Value : nullptr;
    return index;
}

void TQVLSortedPageArray::Insert(int32_t key, TQVLPage* value) {
    // With a usable hash the duplicate check needs no order, so the pair can simply be appended.
    // An array of at most one pair, or one without the hash, is instead kept in order on each
    // insert.
    if (FHashUsable && FItems.ItemCount > 1) {
        if (Contains(key))
            throw EQVLException(11803, msg::PageAlreadyExists, {key, IndexOfKey(key)});
        // Appended: it takes its place when the order is next needed.
        ReserveHash();
        Reserve(GrownCount(FItems.ItemCount, 1));
        const int32_t sorted = FSortedCount;
        const int32_t index = FItems.ItemCount;
        FItems.SetSize(index + 1);
        FItems[index] = TEntry{key, false, value};
        // Keys that arrive in ascending order extend the sorted part directly, so loading them in
        // order never needs a merge.
        if (sorted == index && FItems[index - 1].Key < key) FSortedCount = index + 1;
        HashInsert(key, value);
        // The appended pairs are searched one by one when one of them is deleted: past about
        // the square root of the count they take their places (a merge of the whole array).
        const int64_t appended = FItems.ItemCount - FSortedCount;
        // At 10,000 items, 100 appended pairs stay as they are (100 * 100 is not above 10,000) and
        // 101 are merged. Up to 32 are left alone whatever the count.
        if (appended > MinCountForHoles / 2 && appended * appended > FItems.ItemCount) Merge();
        return;
    }
    const int32_t count = FItems.ItemCount;
    int32_t index = 0;
    if (count == 1) {
        const int32_t stored = FItems[0].Key;
        if (stored == key) throw EQVLException(11802, msg::PageAlreadyExists, {key, 0});
        index = stored < key ? 1 : 0;
    } else if (count > 1) {
        index = FindPosition(key);
        if (index < count && FItems[index].Key == key)
            throw EQVLException(11803, msg::PageAlreadyExists, {key, index});
    }
    InsertAt(index, key, value);
}

// Removes a key in one of three ways: a hole or a swap with the last pair in larger arrays, a swap
// for an appended pair in smaller ones, and otherwise settling and closing the gap. A missing key
// raises 11799 for an empty array or 11800, unless IgnoreErrors is set.
void TQVLSortedPageArray::Delete(int32_t key, bool IgnoreErrors) {
    if (GetCount() == 0) {
        if (IgnoreErrors) return;
        throw EQVLException(11799, msg::InvalidItemCount, {GetCount()});
    }
    if (FHashUsable && FItems.ItemCount >= MinCountForHoles) {
        if (!Contains(key)) {
            if (IgnoreErrors) return;
            throw EQVLException(11800, msg::ElementNotFound, {key, GetCount()});
        }
        const auto first = FItems.Items.begin();
        const auto middle = first + FSortedCount;
        const auto last = first + FItems.ItemCount;
        HashErase(key);
        // Holes keep their keys, so the sorted part can still be searched by halves.
        const auto it = std::lower_bound(first, middle, key,
                                         [](const TEntry& e, int32_t k) { return e.Key < k; });
        // A key deleted and then inserted again exists twice, as a hole here and as an appended
        // pair. The Hole test sends that case on to the appended pairs.
        if (it != middle && it->Key == key && !it->Hole) {
            // One of the sorted pairs: a hole in its place (the last of all simply goes).
            if (it == last - 1) {
                ShrinkTo(FItems.ItemCount - 1);
                return;
            }
            *it = TEntry{key, true, nullptr};
            // Merges once more than half the items are holes: among 64 items the 32nd hole stays
            // and the 33rd triggers it. The cost is thus spread over many deletes.
            if (++FHoles * 2 > FItems.ItemCount) Merge();
            return;
        }
        // An appended one (the latest are likeliest): the last appended pair takes its place.
        auto at = last;
        // Contains has already found the key and the sorted part does not have it, so the backward
        // search is sure to stop on it.
        while (at != middle && (--at)->Key != key) {
        }
        *at = *(last - 1);
        ShrinkTo(FItems.ItemCount - 1, false);
        return;
    }
    if (FSortedCount != FItems.ItemCount && Contains(key)) {
        // An appended pair leaves without settling the order: the last appended one takes its
        // place (the appended ones keep no order).
        const auto first = FItems.Items.begin();
        const auto middle = first + FSortedCount;
        const auto last = first + FItems.ItemCount;
        // A key found here is a sorted pair, or a hole whose key was inserted again; both go on to
        // the settling path below. The same happens without the hash, because Contains has then
        // already settled the array.
        if (!std::binary_search(first, middle, TEntry{key, false, nullptr},
                                [](const TEntry& a, const TEntry& b) { return a.Key < b.Key; })) {
            auto it = std::find_if(middle, last, [key](const TEntry& e) { return e.Key == key; });
            HashErase(key);
            *it = *(last - 1);
            ShrinkTo(FItems.ItemCount - 1, false);
            return;
        }
    }
    const int32_t index = IndexOfKey(key);
    if (index < 0) {
        if (IgnoreErrors) return;
        throw EQVLException(11800, msg::ElementNotFound, {key, GetCount()});
    }
    DeleteAt(index);
}

// Exchanges the storage without copying pairs. The sorted count, the holes and the hash state
// describe that storage, so they have to travel with it.
void TQVLSortedPageArray::Swap(TQVLSortedPageArray& Other) noexcept {
    FItems.Items.swap(Other.FItems.Items);
    std::swap(FItems.ItemCount, Other.FItems.ItemCount);
    std::swap(FItems.AllocItemCount, Other.FItems.AllocItemCount);
    std::swap(FSortedCount, Other.FSortedCount);
    std::swap(FHoles, Other.FHoles);
    FSlots.swap(Other.FSlots);
    std::swap(FHashBits, Other.FHashBits);
    std::swap(FHashUsable, Other.FHashUsable);
}

// ItemIndex is a rank in key order, not a place in memory, hence the Settle before the read. Out
// of range gives -1.
int32_t TQVLSortedPageArray::GetKey(int32_t ItemIndex) const noexcept {
    if (ItemIndex < 0 || ItemIndex >= GetCount()) return -1;
    Settle();
    return FItems[ItemIndex].Key;
}

TQVLPage* TQVLSortedPageArray::GetValue(int32_t ItemIndex) const noexcept {
    if (ItemIndex < 0 || ItemIndex >= GetCount()) return nullptr;
    Settle();
    return FItems[ItemIndex].Value;
}

// Changes the key where the pair stands and does not re-sort. The new key must fit between its
// neighbours, or the binary searches will miss pairs.
void TQVLSortedPageArray::SetKey(int32_t ItemIndex, int32_t key) noexcept {
    if (ItemIndex < 0 || ItemIndex >= GetCount()) return;
    Settle();
    if (FHashUsable) {
        const int32_t old = FItems[ItemIndex].Key;
        // A key another pair has (which breaks the order the caller promised) leaves the hash.
        if (old != key && IndexOfKey(key) >= 0) FHashUsable = false;
        if (FHashUsable && old != key) {
            // The old key goes out before the new one goes in, so the number of used slots does
            // not grow and no allocation is needed.
            HashErase(old);
            HashInsert(key, FItems[ItemIndex].Value);
        }
    }
    FItems[ItemIndex].Key = key;
}

void TQVLSortedPageArray::SetValue(int32_t ItemIndex, TQVLPage* value) noexcept {
    if (ItemIndex < 0 || ItemIndex >= GetCount()) return;
    Settle();
    FItems[ItemIndex].Value = value;
    if (FHashUsable) HashInsert(FItems[ItemIndex].Key, value);
}

void TQVLSortedPageArray::Reserve(int32_t Count) {
    // Doubling, so that a growing array copies its pairs a bounded number of times in all.
    auto& items = FItems.Items;
    if (static_cast<size_t>(Count) > items.capacity())
        items.reserve(std::max<size_t>(static_cast<size_t>(Count), 2 * items.capacity()));
}

// Replaces the page stored for a key and returns False if the key is absent. With the hash, both
// the slot and the pair are updated without settling the order.
bool TQVLSortedPageArray::SetValueOf(int32_t key, TQVLPage* value) noexcept {
    if (!FHashUsable) {
        const int32_t index = IndexOfKey(key);
        if (index < 0) return false;
        FItems[index].Value = value;
        return true;
    }
    if (FSlots.empty()) return false;
    TSlot& slot = FSlots[SlotOf(key)];
    if (!slot.Used) return false;
    slot.Value = value;
    const auto first = FItems.Items.begin();
    const auto middle = first + FSortedCount;
    auto it = std::lower_bound(first, middle, key,
                               [](const TEntry& e, int32_t k) { return e.Key < k; });
    // As in Delete, a hole with this key means that the live pair is among the appended ones.
    if (it == middle || it->Key != key || it->Hole) {
        // One of the appended pairs; the latest are likeliest.
        it = first + FItems.ItemCount;
        while (it != middle && (--it)->Key != key) {
        }
    }
    it->Value = value;
    return true;
}

// Needs a settled array and an index that keeps the keys ascending, because afterwards every pair
// is counted as sorted. An index past the end appends.
void TQVLSortedPageArray::InsertAt(int32_t index, int32_t key, TQVLPage* value) {
    ReserveHash();
    const int32_t oldCount = FItems.ItemCount;
    Reserve(GrownCount(oldCount, 1));
    FItems.SetSize(GrownCount(oldCount, 1));
    if (index >= oldCount) {
        index = oldCount;
    } else {
        auto first = FItems.Items.begin();
        std::copy_backward(first + index, first + oldCount, first + oldCount + 1);
    }
    FItems[index] = TEntry{key, false, value};
    FSortedCount = FItems.ItemCount;
    if (FHashUsable) HashInsert(key, value);
}

// Adds a batch in one pass. Pairs must ascend strictly and hold no key already stored; all of them
// are checked before any is added, so a refused batch adds nothing.
void TQVLSortedPageArray::InsertSorted(const std::vector<std::pair<int32_t, TQVLPage*>>& Pairs) {
    if (Pairs.empty()) return;
    Settle();
    const int32_t oldCount = FItems.ItemCount;
    for (size_t j = 0; j < Pairs.size(); ++j) {
        const int32_t key = Pairs[j].first;
        if (j > 0 && Pairs[j - 1].first >= key)
            throw EQVLException(11803, msg::PageAlreadyExists, {key, static_cast<int32_t>(j)});
        const int32_t at = IndexOfKey(key);
        if (at >= 0) throw EQVLException(11803, msg::PageAlreadyExists, {key, at});
    }
    const int32_t newCount = GrownCount(oldCount, static_cast<int64_t>(Pairs.size()));
    // Room first (the only step that may raise), then a merge from the back.
    std::vector<TSlot> slots;
    int32_t bits = 4;
    if (FHashUsable) {
        while ((size_t{1} << bits) < 2 * static_cast<size_t>(newCount) + 2)
            ++bits;
        // A new table is allocated only if the present one is too small for the new count;
        // otherwise the new keys go into the free slots it has.
        if ((size_t{1} << bits) > FSlots.size()) slots.resize(size_t{1} << bits);
    }
    FItems.SetSize(newCount);
    int32_t i = oldCount - 1;
    int32_t k = newCount - 1;
    // Filling from the back moves each stored pair at most once and overwrites none still needed.
    // With 2, 5, 9 stored and 4, 7 added: 9 goes to position 4, 7 to 3, 5 to 2, 4 to 1, and 2 is
    // already in place.
    for (size_t j = Pairs.size(); j-- > 0; --k) {
        while (i >= 0 && FItems[i].Key > Pairs[j].first)
            FItems[k--] = FItems[i--];
        FItems[k] = TEntry{Pairs[j].first, false, Pairs[j].second};
    }
    FSortedCount = newCount;
    if (!FHashUsable) return;
    // A fresh table is empty and needs every pair, old and new; a kept one lacks only the new
    // pairs.
    if (!slots.empty()) {
        FSlots.swap(slots);
        FHashBits = bits;
        for (int32_t n = 0; n < newCount; ++n)
            HashInsert(FItems[n].Key, FItems[n].Value);
    } else {
        for (const auto& [key, value] : Pairs)
            HashInsert(key, value);
    }
}

// Cuts the array to Count items. Ordered declares all that remain sorted, which holds only if no
// appended pair is left; otherwise the sorted count stays, capped at Count.
void TQVLSortedPageArray::ShrinkTo(int32_t Count, bool Ordered) noexcept {
    const int32_t sorted = std::min(FSortedCount, Count);
    try {
        FItems.SetSize(Count);
    } catch (...) {
        // A smaller count never needs memory; kept for form.
        FItems.ItemCount = Count;
    }
    FSortedCount = Ordered ? FItems.ItemCount : sorted;
}

// The index must come from a settled array. The key leaves the hash first, because the copy below
// overwrites the pair it is read from.
void TQVLSortedPageArray::DeleteAt(int32_t index) {
    if (FHashUsable) HashErase(FItems[index].Key);
    auto first = FItems.Items.begin();
    std::copy(first + index + 1, first + FItems.ItemCount, first + index);
    FItems.SetSize(FItems.ItemCount - 1);
    FSortedCount = FItems.ItemCount;
}

} // namespace qvl
