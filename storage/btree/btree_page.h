// The B-tree view of one index page, which forwards the tree operations to its leaf or node
// controller (storage/btree/btree_controllers.h), and the page access through which the controllers
// reach the other pages of the index.
//
// Page format (little-endian, from byte 0 of the page; index pages carry no disk page header):
//   0  IsRoot (1 byte)        1 IsLeaf (1 byte)       2 LeftPageNo (Int32, -1 none)
//   6  RightPageNo (Int32)   10 HasKeys (1 byte)     11 HasSuffixes (1 byte)
//  12  KeyPrefixSize (UInt16) 14 EntryCount (UInt16) 16 PagePrefixSize (UInt16)
//  18 + PagePrefixSize: EntryCount entries in key order, each KeyPrefixSize key bytes, the
//  reference (leaf: the 6-byte record id; node: the Int32 child page number) and, when
//  HasSuffixes, a 6-byte suffix pointer. Writers here always write HasSuffixes 0,
//  PagePrefixSize 0 and the full key; readers place entries by the stored fields.
//
// On a node page entry i (i >= 1) holds the first key of child i's subtree; entry 0's key is
// no separator.
#pragma once

#include <cstdint>
#include <memory>

#include "core/shared_types.h"
#include "platform/endian.h"
#include "storage/btree/btree_controllers.h"
#include "storage/page/page.h"

namespace qvl {

class TQVLBTreeKeyRef;
class TQVLBTreePage;
class TQVLKeyPath;
class TQVLTableData;

inline constexpr int32_t BTreePageHeaderSize = 18;
inline constexpr int32_t BTreeSuffixPtrSize = 6;
inline constexpr int32_t BTreeNodeReferenceSize = 4;

// The page access of one index, which the B-tree index implements over its table data's page
// cache: the controllers reach every other page of the tree through it.
class TQVLBTreePageAccess {
public:
    virtual ~TQVLBTreePageAccess() = default;
    // The table data that the controllers are made with (nil where there is none).
    virtual TQVLTableData* GetPageTableData() const noexcept = 0;
    // A new page of the index, wrapped in a view.
    virtual std::unique_ptr<TQVLBTreePage> AddBTreePage(int32_t SessionID) = 0;
    // A view of page PageNo.
    virtual std::unique_ptr<TQVLBTreePage> GetBTreePage(int32_t SessionID, int32_t PageNo) = 0;
    // A view of page PageNo for reading only, also while the index is being changed (the
    // session's own image where it has one): no private copy is taken for it.
    virtual std::unique_ptr<TQVLBTreePage> ReadBTreePage(int32_t SessionID, int32_t PageNo) {
        return GetBTreePage(SessionID, PageNo);
    }
    // A view of page PageNo on the way from the root down to the leaf that an insert or a
    // delete changes: a node is only read there (a split or a merge that changes a node fetches
    // it again by its number from the key path), a leaf is fetched for its change.
    virtual std::unique_ptr<TQVLBTreePage> GetBTreePageOnPath(int32_t SessionID, int32_t PageNo) {
        return GetBTreePage(SessionID, PageNo);
    }
    // Gives the page back and frees the view.
    virtual void PutBTreePage(std::unique_ptr<TQVLBTreePage> Page) = 0;
    // Frees page PageNo of the index.
    virtual void RemoveBTreePage(int32_t SessionID, int32_t PageNo) = 0;
    // Registers a page whose bytes were changed in place.
    virtual void UpdateBTreePage(int32_t SessionID, TQVLBTreePage& Page) = 0;
    // An insert by SessionID went into leaf PageNo without a split; Rightmost: the leaf has no
    // right neighbour.
    virtual void NoteLeafInsert(int32_t SessionID, int32_t PageNo, bool Rightmost) noexcept {
        (void)SessionID;
        (void)PageNo;
        (void)Rightmost;
    }
};

class TQVLBTreePage : public TQVLPageController {
public:
    // A view of Page with the index's key layout and its page access (nil: the tree operations
    // that reach other pages or register this one raise EAssertionFailed). Creates the leaf and
    // the node controller with the page access's table data. 11867 for a nil page,
    // EAssertionFailed for a nil key layout.
    TQVLBTreePage(TQVLBTreePageAccess* BTreeIndex, const TQVLBTreeKeyRef* KeyRef, TQVLPage* Page);
    ~TQVLBTreePage() override;

    // Makes this view one of Page with KeyRef, so that a page access can keep views for reuse
    // (same checks as the constructor).
    void Reuse(const TQVLBTreeKeyRef* KeyRef, TQVLPage* Page);

    // Header fields in the page buffer. 20038 without a buffer; the UInt16 fields raise
    // ERangeError for values outside 0 .. 65535.
    bool GetIsRoot() const;
    void SetIsRoot(bool Value);
    bool GetIsLeaf() const { return Buffer()[1] != 0; }
    void SetIsLeaf(bool Value);
    int32_t GetLeftPageNo() const;
    void SetLeftPageNo(int32_t Value);
    int32_t GetRightPageNo() const;
    void SetRightPageNo(int32_t Value);
    bool GetHasKeys() const;
    void SetHasKeys(bool Value);
    bool GetHasSuffixes() const { return Buffer()[11] != 0; }
    void SetHasSuffixes(bool Value);
    int32_t GetKeyPrefixSize() const { return LoadLE<uint16_t>(Buffer() + 12); }
    void SetKeyPrefixSize(int32_t Value);
    int32_t GetEntryCount() const { return LoadLE<uint16_t>(Buffer() + 14); }
    void SetEntryCount(int32_t Value);
    int32_t GetPagePrefixSize() const { return LoadLE<uint16_t>(Buffer() + 16); }
    void SetPagePrefixSize(int32_t Value);

    // Leaf: the key layout's reference size; node: 4.
    int32_t GetReferenceSize() const;
    int32_t GetSuffixPtrSize() const noexcept { return BTreeSuffixPtrSize; }
    int32_t GetEntrySize() const;
    int32_t GetEntriesOffset() const;
    // Entries that fit PageSize.
    int32_t GetEntryCapacity() const;
    // Entries the buffer holds now: an enlarged buffer holds more than PageSize bytes.
    int32_t GetAddressableEntries() const;

    // The bytes from the page's start through its last entry: the header, the prefix area and
    // EntryCount entries. Nothing of the page past them is read while the header stands, so
    // they are all that must be kept of the page to have it back (a statement's undo). The
    // whole page when the page has suffixes (their bytes are not bound to the entries) or when
    // the header claims more than the page holds.
    int32_t UsedBytes() const;
    // The same of the page image Buffer of PageSize bytes whose leaf references are
    // LeafReferenceSize bytes (at least 1).
    static int32_t UsedBytes(const uint8_t* Buffer, int32_t PageSize,
                             int32_t LeafReferenceSize) noexcept;

    // Every header field reset: not root, node, no links, no keys, no entries.
    void Init();
    // An empty root leaf for the key layout (KeySize above 65535: ERangeError).
    void InitAsRoot();
    // Header and prefix area of Source, then Count of its entries from StartNo; EntryCount :=
    // Count. The entry copies raise ERangeError (nothing changed) for a range outside Source's
    // entries or buffer, pages of different entry sizes, or a result the buffer cannot hold.
    void CopyFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count);
    // Count entries of Source from StartNo behind the last entry.
    void AppendFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count);
    // Count entries of Source from StartNo before entry 0.
    void InsertFrom(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count);
    // KeyPrefixSize bytes of Key over the key of entry Position.
    void UpdateKey(int32_t Position, const void* Key);
    // Address of an entry's key / reference; ERangeError for an entry the buffer does not hold.
    uint8_t* GetPKey(int32_t KeyPosition) const;
    uint8_t* GetPReference(int32_t RefPosition) const;

    // Tree operations, forwarded to the leaf controller on a leaf page and to the node
    // controller otherwise.
    void InsertLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath);
    bool DeleteLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath);
    bool DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                       TQVLKeyPath& KeyPath);
    bool FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                   TQVLKeyPath& Position);
    bool GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position);
    bool GetLastPosition(int32_t SessionID, TQVLKeyPath& Position);
    // False at once when the page has no entries.
    bool FindByCondition(int32_t SessionID, bool First, const void* Key,
                         TQVLSearchCondition Operator, TQVLKeyPath& Position);
    void FreeAllPages(int32_t SessionID, int32_t RootPageNo);
    void CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath);
    void GetFirstKey(int32_t SessionID, void* Key);
    void GetLastKey(int32_t SessionID, void* Key);
    // Node pages only: 20020 / 20024 "Internal index error" on a leaf page.
    void InsertNodeEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath);
    void DeleteNodeEntry(int32_t SessionID, TQVLKeyPath& KeyPath, bool MergeWithLeft);

    const TQVLBTreeKeyRef& GetKeyRef() const noexcept { return *FKeyRef; }
    TQVLBTreePageAccess* GetBTreeIndex() const noexcept { return LBTreeIndex; }
    // Set by a page access whose cache handed the page out as the session's own private copy
    // for its change: registering a change of it in place then has nothing left to do. A new
    // view, and a view reused for another page, start without it.
    bool GetHeldForChange() const noexcept { return FHeldForChange; }
    void SetHeldForChange(bool Value) noexcept { FHeldForChange = Value; }
    TQVLBTreeLeafController& GetLeafController() const noexcept { return FLeafController; }
    TQVLBTreeNodeController& GetNodeController() const noexcept { return FNodeController; }

private:
    // The page buffer; 20038 without one, ERangeError for a page too small for the header.
    uint8_t* Buffer() const {
        uint8_t* buffer = GetPageBuffer();
        if (buffer == nullptr || GetPageSize() < BTreePageHeaderSize) RaiseBadBuffer(buffer);
        return buffer;
    }
    [[noreturn]] static void RaiseBadBuffer(const uint8_t* Buffer);
    int64_t GetBufferSize() const;
    TQVLBTreePageController& Controller() const;
    // Checks that Count entries from StartNo lie in Source and that NewCount entries fit.
    void CheckEntryCopy(const TQVLBTreePage& Source, int32_t StartNo, int32_t Count,
                        int64_t NewCount) const;

    // Part of the view: a page visit allocates nothing beyond the view.
    mutable TQVLBTreeLeafController FLeafController;
    mutable TQVLBTreeNodeController FNodeController;
    const TQVLBTreeKeyRef* FKeyRef;
    TQVLBTreePageAccess* LBTreeIndex;
    bool FHeldForChange = false;
};

} // namespace qvl
