/*
 * Records where an entry lies in a B-tree as one item per level, and caches such a path for each
 * session. Count bounds the items in use, while ItemNo is the level that AddItem writes and the
 * current-page accessors address, so a caller can climb without dropping items. The cache either
 * copies a path out and in (GetKeyPath, SetKeyPath) or moves the object itself (TakeKeyPath, then
 * KeepKeyPath). Its entries are touched only under FLock, but a path handed out belongs to the
 * caller and needs no lock.
 */
#include "storage/btree/btree_key_path.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"

namespace qvl {

// Old items stay in the array, out of GetItem's reach because Count is 0. Zeroing ChangeStamp also
// withdraws the claim that the path agrees with the pages.
void TQVLKeyPath::Clear() noexcept {
    Count = 0;
    ItemNo = 0;
    ChangeStamp = 0;
}

void TQVLKeyPath::AddItem(int32_t aPageNo, int32_t aEntryNo, int32_t aEntryCount) {
    // A path that climbed back (DecLevel) and adds again must not grow past the array either.
    if (ItemNo < 0 || ItemNo >= MaxKeyPathLevels || Count >= MaxKeyPathLevels)
        throw EQVLException(11660, msg::KeyPathInvalidItemNo,
                            {ItemNo, aPageNo, aEntryNo, aEntryCount});
    Items[static_cast<size_t>(ItemNo)] = {aPageNo, aEntryNo, aEntryCount};
    ++ItemNo;
    ++Count;
}

// Both counters step back together, so after a plain descent the next AddItem overwrites the
// dropped item.
void TQVLKeyPath::DeleteLastItem() {
    if (Count <= 0) throw ERangeError();
    --ItemNo;
    --Count;
}

bool TQVLKeyPath::PageExists(int32_t aPageNo) const noexcept {
    for (int32_t i = 0; i < Count; ++i)
        if (Items[static_cast<size_t>(i)].PageNo == aPageNo) return true;
    return false;
}

int32_t TQVLKeyPath::Compare(const TQVLKeyPath& aKeyPath) const {
    if (Count != aKeyPath.Count) throw EQVLException(20051, msg::InvalidIndexKeyPath);
    // Level by level from the root: the first entry number that differs decides. Below it the
    // two paths pass through different subtrees, so only the levels above it must share their
    // pages.
    for (int32_t i = 0; i < Count; ++i) {
        const TQVLKeyPathItem& mine = Items[static_cast<size_t>(i)];
        const TQVLKeyPathItem& theirs = aKeyPath.Items[static_cast<size_t>(i)];
        // Entry numbers compare only within one page, so this test comes first. With (page 1,
        // entry 2), (page 7, entry 5) against (page 1, entry 3), (page 9, entry 0) the root
        // already gives -1, and pages 7 and 9 are never compared.
        if (mine.PageNo != theirs.PageNo) throw EQVLException(20052, msg::InvalidIndexKeyPath);
        if (mine.EntryNo != theirs.EntryNo) return mine.EntryNo < theirs.EntryNo ? -1 : 1;
    }
    return 0;
}

double TQVLKeyPath::GetApproxRecNoInPercents() const noexcept {
    // P / M of the mixed-radix reading, computed level by level from the leaf up so that deep
    // paths of full pages cannot overflow: r = (EntryNo + r) / EntryCount. A level without
    // entries contributes nothing.
    double r = 0;
    // Example: entry 1 of 4 in the root and entry 5 of 10 below give 5 / 10 = 0.5, then (1 + 0.5)
    // / 4 = 0.375.
    for (int32_t i = Count - 1; i >= 0; --i) {
        const TQVLKeyPathItem& item = Items[static_cast<size_t>(i)];
        if (item.EntryCount <= 0) {
            // This also drops the fraction gathered from the levels below.
            r = 0;
            continue;
        }
        // A position one past the last entry counts as the last one: entry 10 of 10 is read as 9,
        // which keeps the result below 1.
        const double entryNo = std::clamp(item.EntryNo, 0, item.EntryCount - 1);
        r = (entryNo + r) / item.EntryCount;
    }
    return r;
}

// PositionType and IndexState are not copied either; the target keeps its own.
void TQVLKeyPath::Assign(const TQVLKeyPath& Source) noexcept {
    if (&Source == this) return;
    Count = Source.Count;
    ItemNo = Source.ItemNo;
    ChangeStamp = Source.ChangeStamp;
    SharedStamp = Source.SharedStamp;
    StateStamp = Source.StateStamp;
    // Count is a public field, so the clamp keeps the copy inside the array whatever it holds.
    std::copy_n(Source.Items.begin(), std::clamp(Count, 0, MaxKeyPathLevels), Items.begin());
}

// The bound is the array, not Count: right after a descent ItemNo equals Count, and the item there
// is not part of the path until DecLevel steps back onto the deepest one.
int32_t TQVLKeyPath::GetCurrentPageNo() const {
    if (ItemNo < 0 || ItemNo >= MaxKeyPathLevels) throw ERangeError();
    return Items[static_cast<size_t>(ItemNo)].PageNo;
}

void TQVLKeyPath::SetCurrentPageNo(int32_t Value) {
    if (ItemNo < 0 || ItemNo >= MaxKeyPathLevels) throw ERangeError();
    Items[static_cast<size_t>(ItemNo)].PageNo = Value;
}

const TQVLKeyPathItem& TQVLKeyPath::GetItem(int32_t Level) const {
    if (Level < 0 || Level >= Count) throw ERangeError();
    return Items[static_cast<size_t>(Level)];
}

TQVLKeyPathItem& TQVLKeyPath::GetItem(int32_t Level) {
    if (Level < 0 || Level >= Count) throw ERangeError();
    return Items[static_cast<size_t>(Level)];
}

// ---------------------------------------------------------------------------------------------
// TQVLKeyPathCache

TQVLKeyPathCache::TEntry* TQVLKeyPathCache::FindEntry(int32_t SessionID) noexcept {
    // The caller must hold FLock, and the pointer is good only until FItems grows or loses an
    // entry.
    for (TEntry& entry : FItems)
        if (entry.SessionID == SessionID) return &entry;
    return nullptr;
}

// A path that is out through TakeKeyPath is not reached here; KeepKeyPath later makes a new entry
// for it.
void TQVLKeyPathCache::Clear(int32_t SessionID) {
    std::lock_guard<TEntryLock> guard(FLock);
    if (SessionID == -1) {
        FItems.clear();
        return;
    }
    std::erase_if(FItems, [SessionID](const TEntry& e) { return e.SessionID == SessionID; });
}

std::unique_ptr<TQVLKeyPath>
TQVLKeyPathCache::GetKeyPath(int32_t SessionID, const TQVLRecordID& RecordID, bool ClearPath) {
    auto result = std::make_unique<TQVLKeyPath>();
    std::lock_guard<TEntryLock> guard(FLock);
    TEntry* entry = FindEntry(SessionID);
    if (entry == nullptr) {
        FItems.push_back({SessionID, RecordID, std::make_unique<TQVLKeyPath>()});
        return result;
    }
    // The stored path is out with a TakeKeyPath caller, so a second reader of the same session
    // starts from an empty one.
    if (entry->KeyPath == nullptr) return result;
    // The stored path itself is emptied, not just the copy, while the entry keeps its old record
    // id until a path is stored again.
    if (ClearPath || entry->RecordID.PageNo != RecordID.PageNo ||
        entry->RecordID.PageItemNo != RecordID.PageItemNo)
        entry->KeyPath->Clear();
    result->Assign(*entry->KeyPath);
    return result;
}

std::unique_ptr<TQVLKeyPath>
TQVLKeyPathCache::TakeKeyPath(int32_t SessionID, const TQVLRecordID& RecordID, bool ClearPath) {
    std::unique_ptr<TQVLKeyPath> result;
    {
        std::lock_guard<TEntryLock> guard(FLock);
        TEntry* entry = FindEntry(SessionID);
        if (entry == nullptr) {
            // The entry without a path marks it as handed out, and lets a later SetKeyPath find
            // the session.
            FItems.push_back({SessionID, RecordID, nullptr});
        } else if (entry->KeyPath != nullptr) {
            // The move leaves the entry's pointer null, so the same path cannot be handed out
            // twice.
            result = std::move(entry->KeyPath);
            if (ClearPath || entry->RecordID.PageNo != RecordID.PageNo ||
                entry->RecordID.PageItemNo != RecordID.PageItemNo)
                result->Clear();
        }
    }
    // Reached for a new session or a path already out; allocating here keeps this work outside the
    // lock. The result is never null.
    if (result == nullptr) result = std::make_unique<TQVLKeyPath>();
    return result;
}

void TQVLKeyPathCache::KeepKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                   std::unique_ptr<TQVLKeyPath> KeyPath) {
    std::lock_guard<TEntryLock> guard(FLock);
    TEntry* entry = FindEntry(SessionID);
    if (entry == nullptr) {
        FItems.push_back({SessionID, RecordID, std::move(KeyPath)});
        return;
    }
    entry->RecordID = RecordID;
    // When two paths of one session were out, the last one back wins and the one stored before is
    // freed.
    entry->KeyPath = std::move(KeyPath);
}

void TQVLKeyPathCache::SetKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                  const TQVLKeyPath& KeyPath) {
    std::lock_guard<TEntryLock> guard(FLock);
    TEntry* entry = FindEntry(SessionID);
    if (entry == nullptr)
        throw EQVLException(
            11630, msg::KeyPathNotFound,
            {SessionID, RecordID.PageNo, RecordID.PageItemNo, static_cast<int32_t>(FItems.size())});
    entry->RecordID = RecordID;
    // The path may be out through TakeKeyPath, in which case the entry gets a fresh one to copy
    // into.
    if (entry->KeyPath == nullptr) entry->KeyPath = std::make_unique<TQVLKeyPath>();
    entry->KeyPath->Assign(KeyPath);
}

void TQVLKeyPathCache::KeepKeyPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                   const TQVLKeyPath& KeyPath) {
    // The copy is made before locking, to hold the lock briefly. As a new object replaces the
    // stored one, fields that Assign skips, such as LeafReferences, start from their defaults.
    auto kept = std::make_unique<TQVLKeyPath>();
    kept->Assign(KeyPath);
    std::lock_guard<TEntryLock> guard(FLock);
    TEntry* entry = FindEntry(SessionID);
    if (entry == nullptr) {
        FItems.push_back({SessionID, RecordID, std::move(kept)});
        return;
    }
    entry->RecordID = RecordID;
    entry->KeyPath = std::move(kept);
}

} // namespace qvl
