/*
 * Reads and writes a B-tree page in place: a fixed header, an optional page prefix, then entries
 * of one fixed size. Header accessors work on the page buffer itself, and entry size, entry offset
 * and capacity are worked out from the header on each call, so a header change takes effect at
 * once on all address arithmetic. Bulk copies check ranges and sizes before they move bytes and
 * store the new entry count last. Searches, inserts, deletes and tree walks are handed to a leaf
 * or node controller picked by the page's leaf flag, so that flag must be right before any of them
 * is called.
 */
#include "storage/btree/btree_page.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/btree/btree_controllers.h"
#include "storage/btree/btree_keys.h"

namespace qvl {

namespace {

// Offsets of the header fields.
constexpr int32_t OffIsRoot = 0;
constexpr int32_t OffIsLeaf = 1;
// The two page numbers take four bytes each, at 2 and 6, packed without padding.
constexpr int32_t OffLeftPageNo = 2;
constexpr int32_t OffRightPageNo = 6;
constexpr int32_t OffHasKeys = 10;
constexpr int32_t OffHasSuffixes = 11;
constexpr int32_t OffKeyPrefixSize = 12;
constexpr int32_t OffEntryCount = 14;
// The last header field: two bytes from 16 end the header at 18, where the page prefix or the
// first entry starts.
constexpr int32_t OffPagePrefixSize = 16;

// Sizes and counts are 16-bit in the header. A value that does not fit throws instead of being
// cut: 65536 would otherwise be stored as 0.
uint16_t CheckedWord(int32_t Value) {
    if (Value < 0 || Value > UINT16_MAX) throw ERangeError();
    return static_cast<uint16_t>(Value);
}

// Count entries from StartNo lie among Source's entries and inside its buffer (a stored
// EntryCount may claim more than the page holds).
void CheckSourceRange(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count) {
    // Summed in 64 bits, so a large StartNo plus Count cannot overflow and slip under the limits.
    const int64_t end = int64_t{StartNo} + Count;
    if (StartNo < 0 || Count < 0 || end > Source.GetEntryCount() ||
        end > Source.GetAddressableEntries())
        throw ERangeError();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLBTreePage

namespace {

TQVLTableData* TableDataOf(TQVLBTreePageAccess* BTreeIndex) noexcept {
    return BTreeIndex != nullptr ? BTreeIndex->GetPageTableData() : nullptr;
}

} // namespace

// Both controllers are made whatever kind of page this is, because the leaf flag lives in the
// buffer and can change during the object's life.
TQVLBTreePage::TQVLBTreePage(TQVLBTreePageAccess* BTreeIndex, const TQVLBTreeKeyRef* KeyRef,
                             TQVLPage* Page)
    : TQVLPageController(Page), FLeafController(this, TableDataOf(BTreeIndex)),
      FNodeController(this, TableDataOf(BTreeIndex)), FKeyRef(KeyRef), LBTreeIndex(BTreeIndex) {
    if (KeyRef == nullptr) throw EAssertionFailed("B-tree page without key layout");
}

// Moves this object to another page without rebuilding the controllers. They and LBTreeIndex keep
// what the constructor gave them, so the new page must belong to the same index. Both checks come
// before the first assignment, so a throw leaves the object on its old page.
void TQVLBTreePage::Reuse(const TQVLBTreeKeyRef* KeyRef, TQVLPage* Page) {
    if (Page == nullptr) throw EQVLException(11867, msg::PageNilPointer);
    if (KeyRef == nullptr) throw EAssertionFailed("B-tree page without key layout");
    LPage = Page;
    FKeyRef = KeyRef;
    FHeldForChange = false;
}

TQVLBTreePage::~TQVLBTreePage() = default;

// Does not return: a nil buffer gives 20038, any other buffer ERangeError.
void TQVLBTreePage::RaiseBadBuffer(const uint8_t* Buffer) {
    if (Buffer == nullptr) throw EQVLException(20038, msg::InvalidPageBufferNil);
    // Every header field must lie inside the page.
    throw ERangeError();
}

bool TQVLBTreePage::GetIsRoot() const {
    return Buffer()[OffIsRoot] != 0;
}
void TQVLBTreePage::SetIsRoot(bool Value) {
    Buffer()[OffIsRoot] = Value ? 1 : 0;
}
void TQVLBTreePage::SetIsLeaf(bool Value) {
    Buffer()[OffIsLeaf] = Value ? 1 : 0;
}
// Read as signed, so the -1 that Init stores comes back as -1.
int32_t TQVLBTreePage::GetLeftPageNo() const {
    return LoadLE<int32_t>(Buffer() + OffLeftPageNo);
}
void TQVLBTreePage::SetLeftPageNo(int32_t Value) {
    StoreLE(Buffer() + OffLeftPageNo, Value);
}
int32_t TQVLBTreePage::GetRightPageNo() const {
    return LoadLE<int32_t>(Buffer() + OffRightPageNo);
}
void TQVLBTreePage::SetRightPageNo(int32_t Value) {
    StoreLE(Buffer() + OffRightPageNo, Value);
}
bool TQVLBTreePage::GetHasKeys() const {
    return Buffer()[OffHasKeys] != 0;
}
void TQVLBTreePage::SetHasKeys(bool Value) {
    Buffer()[OffHasKeys] = Value ? 1 : 0;
}
void TQVLBTreePage::SetHasSuffixes(bool Value) {
    Buffer()[OffHasSuffixes] = Value ? 1 : 0;
}
// Changes only the header word. Entries already stored are not moved, yet GetPKey at once computes
// their addresses with the new size, so set this before writing entries.
void TQVLBTreePage::SetKeyPrefixSize(int32_t Value) {
    StoreLE(Buffer() + OffKeyPrefixSize, CheckedWord(Value));
}
// Checks only that the count fits 16 bits, not that the page holds so many entries; the copy
// methods check that themselves.
void TQVLBTreePage::SetEntryCount(int32_t Value) {
    StoreLE(Buffer() + OffEntryCount, CheckedWord(Value));
}
void TQVLBTreePage::SetPagePrefixSize(int32_t Value) {
    StoreLE(Buffer() + OffPagePrefixSize, CheckedWord(Value));
}

// A leaf entry refers to a record with the layout's reference size, a node entry to a child page
// with a fixed size. Switching the leaf flag therefore changes the entry size too.
int32_t TQVLBTreePage::GetReferenceSize() const {
    return GetIsLeaf() ? FKeyRef->GetReferenceSize() : BTreeNodeReferenceSize;
}

// With a 5-byte key (NULL flag and a 4-byte integer) and a 6-byte record id, a leaf entry without
// suffixes takes 11 bytes.
int32_t TQVLBTreePage::GetEntrySize() const {
    return GetKeyPrefixSize() + GetReferenceSize() + (GetHasSuffixes() ? BTreeSuffixPtrSize : 0);
}

int32_t TQVLBTreePage::GetEntriesOffset() const {
    return BTreePageHeaderSize + GetPagePrefixSize();
}

// Entries that fit in the page proper, even when the buffer is larger. A 4096-byte page with no
// prefix and 11-byte entries has 4078 bytes of room and holds 370.
int32_t TQVLBTreePage::GetEntryCapacity() const {
    const int32_t entrySize = GetEntrySize();
    const int32_t room = GetPageSize() - GetEntriesOffset();
    if (entrySize <= 0 || room < 0) return 0;
    return room / entrySize;
}

// Leaves an empty non-root node page without keys or neighbours. Only the header is written; old
// entry bytes stay but are out of reach with a count of 0.
void TQVLBTreePage::Init() {
    uint8_t* buffer = Buffer();
    buffer[OffIsRoot] = 0;
    buffer[OffIsLeaf] = 0;
    StoreLE<int32_t>(buffer + OffLeftPageNo, -1);
    StoreLE<int32_t>(buffer + OffRightPageNo, -1);
    buffer[OffHasKeys] = 0;
    buffer[OffHasSuffixes] = 0;
    StoreLE<uint16_t>(buffer + OffKeyPrefixSize, 0);
    StoreLE<uint16_t>(buffer + OffEntryCount, 0);
    StoreLE<uint16_t>(buffer + OffPagePrefixSize, 0);
}

void TQVLBTreePage::InitAsRoot() {
    // Checked before Init, so a key size that does not fit leaves the page as it was.
    const uint16_t keySize = CheckedWord(FKeyRef->GetKeySize());
    Init();
    SetIsRoot(true);
    SetIsLeaf(true);
    SetHasKeys(true);
    SetKeyPrefixSize(keySize);
}

int64_t TQVLBTreePage::GetBufferSize() const {
    // An owned buffer is a block of the memory manager and may have been enlarged (a full page
    // takes one entry more before it is split); a lent one holds PageSize bytes.
    uint8_t* buffer = Buffer();
    // Never less than the page size, which the in-page shortcut of GetPKey relies on.
    return GetOwnBuffer()
               ? std::max<int64_t>(SharedMemoryManager().GetMemoryBufferSize(buffer), GetPageSize())
               : GetPageSize();
}

int32_t TQVLBTreePage::UsedBytes() const {
    return UsedBytes(Buffer(), GetPageSize(), FKeyRef->GetReferenceSize());
}

// The leading bytes of a page that carry content, read from a raw buffer without a page object. A
// leaf with 100 entries of 11 bytes and no prefix gives 18 + 1100 = 1118. Where the extent cannot
// be told, the answer is the whole page, so no content is missed.
int32_t TQVLBTreePage::UsedBytes(const uint8_t* Buffer, int32_t PageSize,
                                 int32_t LeafReferenceSize) noexcept {
    if (Buffer == nullptr || PageSize < BTreePageHeaderSize || LeafReferenceSize <= 0)
        return PageSize;
    // The entry size below leaves out suffix pointers, so it would come out too small for such a
    // page.
    if (Buffer[OffHasSuffixes] != 0) return PageSize;
    const int64_t entrySize =
        int64_t{LoadLE<uint16_t>(Buffer + OffKeyPrefixSize)} +
        (Buffer[OffIsLeaf] != 0 ? LeafReferenceSize : BTreeNodeReferenceSize);
    // Computed in 64 bits: a stored count and key size near 65535 multiply to more than 32 bits
    // hold. The result is then capped at the page size.
    const int64_t used = int64_t{BTreePageHeaderSize} +
                         LoadLE<uint16_t>(Buffer + OffPagePrefixSize) +
                         int64_t{LoadLE<uint16_t>(Buffer + OffEntryCount)} * entrySize;
    return used > PageSize ? PageSize : static_cast<int32_t>(used);
}

// Like GetEntryCapacity, but measured against the real buffer, which may have room for an entry
// beyond the page.
int32_t TQVLBTreePage::GetAddressableEntries() const {
    const int32_t entrySize = GetEntrySize();
    const int64_t room = GetBufferSize() - GetEntriesOffset();
    if (entrySize <= 0 || room < 0) return 0;
    return static_cast<int32_t>(std::min<int64_t>(room / entrySize, INT32_MAX));
}

// The position is checked against the memory, not against EntryCount, so AppendFrom can ask for
// the free slot after the last entry. Position 3 with 11-byte entries and no prefix lies at 18 +
// 33 = 51.
uint8_t* TQVLBTreePage::GetPKey(int32_t KeyPosition) const {
    const int32_t entrySize = GetEntrySize();
    const int64_t offset = int64_t{GetEntriesOffset()} + int64_t{KeyPosition} * entrySize;
    // An entry inside the page is addressable whatever the buffer's size (never below a page):
    // only one beyond it asks the buffer.
    const bool inPage = KeyPosition >= 0 && entrySize > 0 && offset + entrySize <= GetPageSize();
    if (!inPage && (KeyPosition < 0 || KeyPosition >= GetAddressableEntries())) throw ERangeError();
    return Buffer() + offset;
}

uint8_t* TQVLBTreePage::GetPReference(int32_t RefPosition) const {
    return GetPKey(RefPosition) + GetKeyPrefixSize();
}

void TQVLBTreePage::CheckEntryCopy(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count,
                                   int64_t NewCount) const {
    CheckSourceRange(Source, StartNo, Count);
    // Entries move as raw bytes, which only works when both pages cut them to the same size.
    if (Source.GetEntrySize() != GetEntrySize()) throw ERangeError();
    if (NewCount > GetAddressableEntries() || NewCount > UINT16_MAX) throw ERangeError();
}

// Replaces this page's content: header and page prefix come from Source, including its flags and
// neighbour numbers, followed by the chosen entries.
void TQVLBTreePage::CopyFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count) {
    // The source's header decides the entry size here: check against it before anything moves.
    const int32_t headerSize = Source.GetEntriesOffset();
    if (headerSize > GetPageSize()) throw ERangeError();
    CheckSourceRange(Source, StartNo, Count);
    const int32_t entrySize = Source.GetEntrySize();
    if (entrySize <= 0 || int64_t{headerSize} + int64_t{Count} * entrySize > GetBufferSize())
        throw ERangeError();
    SafeMove(Source.Buffer(), Buffer(), headerSize);
    if (Count > 0)
        SafeMove(Source.GetPKey(StartNo), Buffer() + headerSize, int64_t{Count} * entrySize);
    // The copied header still claims Source's full count.
    SetEntryCount(Count);
}

// Adds the entries behind the last one; the header keeps everything but its count.
void TQVLBTreePage::AppendFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count) {
    const int32_t n = GetEntryCount();
    CheckEntryCopy(Source, StartNo, Count, int64_t{n} + Count);
    if (Count == 0) return;
    SafeMove(Source.GetPKey(StartNo), GetPKey(n), int64_t{Count} * GetEntrySize());
    SetEntryCount(n + Count);
}

// Puts the entries before the first one. With 3 entries of 11 bytes and 2 to insert, the old 33
// bytes move up by 22 and the new ones fill the gap.
void TQVLBTreePage::InsertFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count) {
    const int32_t n = GetEntryCount();
    CheckEntryCopy(Source, StartNo, Count, int64_t{n} + Count);
    if (Count == 0) return;
    const int64_t bytes = int64_t{Count} * GetEntrySize();
    // Taken first: when Source is this page, moving the entries up would change them.
    std::vector<uint8_t> taken(Source.GetPKey(StartNo), Source.GetPKey(StartNo) + bytes);
    SafeMove(GetPKey(0), GetPKey(0) + bytes, int64_t{n} * GetEntrySize());
    std::memcpy(GetPKey(0), taken.data(), static_cast<size_t>(bytes));
    SetEntryCount(n + Count);
}

// Overwrites the key part of one entry; its reference stays.
void TQVLBTreePage::UpdateKey(int32_t Position, const void* Key) {
    const int32_t size = GetKeyPrefixSize();
    // Key is a key buffer of the layout: never read more than it holds.
    if (size > FKeyRef->GetKeySize()) throw ERangeError();
    std::memcpy(GetPKey(Position), Key, static_cast<size_t>(size));
}

// The flag is read on each call, so a page that changes kind gets the other controller from the
// next call on.
TQVLBTreePageController& TQVLBTreePage::Controller() const {
    if (GetIsLeaf()) return FLeafController;
    return FNodeController;
}

void TQVLBTreePage::InsertLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                                    TQVLKeyPath& KeyPath) {
    Controller().InsertLeafEntry(SessionID, Key, Reference, KeyPath);
}

bool TQVLBTreePage::DeleteLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                                    TQVLKeyPath& KeyPath) {
    return Controller().DeleteLeafEntry(SessionID, Key, Reference, KeyPath);
}

bool TQVLBTreePage::DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                                  TQVLKeyPath& KeyPath) {
    return Controller().DeleteLeafRun(SessionID, Run, Next, KeyPath);
}

bool TQVLBTreePage::FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                              TQVLKeyPath& Position) {
    return Controller().FindEntry(SessionID, Key, Reference, Position);
}

bool TQVLBTreePage::GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position) {
    return Controller().GetFirstPosition(SessionID, Position);
}

bool TQVLBTreePage::GetLastPosition(int32_t SessionID, TQVLKeyPath& Position) {
    return Controller().GetLastPosition(SessionID, Position);
}

bool TQVLBTreePage::FindByCondition(int32_t SessionID, bool First, const void* Key,
                                    TQVLSearchCondition Operator, TQVLKeyPath& Position) {
    // An empty page has nothing to match, so the controller is not asked.
    if (GetEntryCount() == 0) return false;
    return Controller().FindByCondition(SessionID, First, Key, Operator, Position);
}

void TQVLBTreePage::FreeAllPages(int32_t SessionID, int32_t RootPageNo) {
    Controller().FreeAllPages(SessionID, RootPageNo);
}

void TQVLBTreePage::CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath) {
    Controller().CheckIntegrity(SessionID, KeyPath);
}

void TQVLBTreePage::GetFirstKey(int32_t SessionID, void* Key) {
    Controller().GetFirstKey(SessionID, Key);
}

void TQVLBTreePage::GetLastKey(int32_t SessionID, void* Key) {
    Controller().GetLastKey(SessionID, Key);
}

void TQVLBTreePage::InsertNodeEntry(int32_t SessionID, const void* Key, const void* Reference,
                                    TQVLKeyPath& KeyPath) {
    // A leaf has no child entries. The code differs from the one in DeleteNodeEntry, so the shared
    // message can still be traced to its call.
    if (GetIsLeaf()) throw EQVLException(20020, msg::InternalIndexError);
    Controller().InsertNodeEntry(SessionID, Key, Reference, KeyPath);
}

void TQVLBTreePage::DeleteNodeEntry(int32_t SessionID, TQVLKeyPath& KeyPath, bool MergeWithLeft) {
    if (GetIsLeaf()) throw EQVLException(20024, msg::InternalIndexError);
    Controller().DeleteNodeEntry(SessionID, KeyPath, MergeWithLeft);
}

} // namespace qvl
