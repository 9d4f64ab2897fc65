/*
 * Tests TQVLBTreePage, which reads and writes a B-tree page straight in the buffer of a TQVLPage.
 * PageFixture ties the parts together: its key layout fixes the entry width, its manager carries
 * the page size, and NewPage wraps a freshly allocated buffer with both. A new page needs
 * InitAsRoot or CopyFrom before it takes entries; FillEntries then writes tagged entries and Tags
 * reads them back, so a page state compares as a short list of numbers. The tests go from header
 * bytes through copying to refusals, matched by exception type or native code.
 */
#include "storage/btree/btree_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/btree/btree_controllers.h"
#include "storage/btree/btree_key_path.h"
#include "storage/btree/btree_keys.h"
#include "storage/page/page_manager.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// The empty overrides store nothing, so a page's content lives only in the buffer that NewPage
// allocates.
class TBTreeTestPageManager : public TQVLPageManager {
public:
    explicit TBTreeTestPageManager(uint16_t PageSize) : TQVLPageManager(PageSize, 0) {}
    void InternalAddPage(TQVLPage*) override {}
    void InternalRemovePage(int32_t) override {}
    void InternalReadPage(TQVLPage*) override {}
    void InternalWritePage(TQVLPage*) override {}
};

// A key layout of (Integer, WideVarchar(10)): 28 bytes.
struct LayoutFixture {
    LayoutFixture() {
        const std::pair<const char16_t*, TQVLAdvancedFieldType> columns[] = {{u"A", aftInteger},
                                                                             {u"B", aftWideString}};
        Index.SetColumnCount(2);
        for (int32_t i = 0; i < 2; ++i) {
            TQVLFieldDef* def = Fields.AddCreated();
            def->SetName(columns[i].first);
            def->SetFieldDefDataType(columns[i].second, i == 0 ? 0 : 10);
            Index.GetIndexColumn(i).SetFieldName(columns[i].first);
        }
        // Runs once both column types are set and before Assign, which is handed these fields.
        Fields.RecalcFieldOffsets();
        KeyRef.Assign(Index, &Fields);
        // Together with the 28 key bytes these 6 give the 34-byte leaf entry that the tests
        // calculate with.
        KeyRef.SetReferenceSize(6);
    }
    // Declared ahead of KeyRef, so the definitions handed to Assign outlive it.
    TQVLFieldDefs Fields;
    TQVLIndexDef Index;
    TQVLBTreeKeyRef KeyRef;
};

struct PageFixture {
    explicit PageFixture(uint16_t PageSize = 4096) : Manager(PageSize) {}
    // The result only points to the raw page, which Pages owns, so the fixture has to outlive it.
    std::unique_ptr<TQVLBTreePage> NewPage() {
        auto raw = std::make_unique<TQVLPage>(&Manager, nullptr);
        raw->AllocPageBuffer();
        TQVLPage* page = raw.get();
        // Growing the vector moves the unique_ptr and not the page, so the pointer taken above
        // stays valid.
        Pages.push_back(std::move(raw));
        return std::make_unique<TQVLBTreePage>(nullptr, &Layout.KeyRef, page);
    }
    // Entry i of a root leaf: key bytes all (Tag), reference bytes all (Tag + 100).
    static void FillEntries(TQVLBTreePage& Page, std::initializer_list<uint8_t> Tags) {
        // Starting at the stored count makes a second call append. The count and both sizes come
        // from the header, which must be written first.
        int32_t n = Page.GetEntryCount();
        for (uint8_t tag : Tags) {
            std::memset(Page.GetPKey(n), tag, static_cast<size_t>(Page.GetKeyPrefixSize()));
            // Tags have to stay at 155 or below: 156 + 100 is stored as the byte 0, while the
            // check in Tags expects 256.
            std::memset(Page.GetPReference(n), tag + 100,
                        static_cast<size_t>(Page.GetReferenceSize()));
            Page.SetEntryCount(++n);
        }
    }
    static std::vector<uint8_t> Tags(const TQVLBTreePage& Page) {
        std::vector<uint8_t> tags;
        for (int32_t i = 0; i < Page.GetEntryCount(); ++i) {
            tags.push_back(Page.GetPKey(i)[0]);
            // The reference has to travel with its key, and equal first and last key bytes show
            // that the entry was not moved off by a few bytes.
            EXPECT_EQ(Page.GetPReference(i)[0], Page.GetPKey(i)[0] + 100);
            EXPECT_EQ(Page.GetPKey(i)[Page.GetKeyPrefixSize() - 1], Page.GetPKey(i)[0]);
        }
        return tags;
    }

    // Members are destroyed in reverse order: the raw pages go first, while the manager they were
    // built with still exists.
    LayoutFixture Layout;
    TBTreeTestPageManager Manager;
    std::vector<std::unique_ptr<TQVLPage>> Pages;
};

TEST(BTreePageTest, InitAndInitAsRootWriteTheHeader) {
    PageFixture f;
    auto page = f.NewPage();
    // With a nonzero filler, a header byte that Init skipped would still read 0x77.
    std::memset(page->GetPageBuffer(), 0x77, 4096);
    page->Init();
    const uint8_t* b = page->GetPageBuffer();
    // The eight 0xFF bytes are the two sibling page numbers, each a 32-bit -1, the left one
    // starting at byte 2.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 18),
              (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                                    0, 0, 0, 0, 0}));
    EXPECT_EQ(b[18], 0x77); // entries are not touched

    page->InitAsRoot();
    EXPECT_TRUE(page->GetIsRoot());
    EXPECT_TRUE(page->GetIsLeaf());
    EXPECT_TRUE(page->GetHasKeys());
    EXPECT_FALSE(page->GetHasSuffixes());
    EXPECT_EQ(page->GetLeftPageNo(), -1);
    EXPECT_EQ(page->GetRightPageNo(), -1);
    EXPECT_EQ(page->GetKeyPrefixSize(), 28);
    EXPECT_EQ(page->GetEntryCount(), 0);
    EXPECT_EQ(page->GetReferenceSize(), 6);
    EXPECT_EQ(page->GetEntrySize(), 34);
    EXPECT_EQ(page->GetEntriesOffset(), 18);
    // 4078 / 34 gives 119 whole entries, with 32 bytes left unused.
    EXPECT_EQ(page->GetEntryCapacity(), (4096 - 18) / 34);
    EXPECT_EQ(LoadLE<uint16_t>(b + 12), 28);

    // A node has 4-byte references; suffixes and a prefix area move and widen the entries.
    page->SetIsLeaf(false);
    EXPECT_EQ(page->GetEntrySize(), 32);
    page->SetHasSuffixes(true);
    // Suffixes add 6 bytes to each entry: 28 + 4 + 6.
    EXPECT_EQ(page->GetEntrySize(), 38);
    page->SetPagePrefixSize(10);
    EXPECT_EQ(page->GetEntriesOffset(), 28);
    EXPECT_EQ(page->GetPKey(1), page->GetPageBuffer() + 28 + 38);
    // The reference still follows the 28 key bytes directly, so the 6 suffix bytes come behind it.
    EXPECT_EQ(page->GetPReference(1), page->GetPKey(1) + 28);

    page->SetLeftPageNo(0x01020304);
    EXPECT_EQ(LoadLE<int32_t>(b + 2), 0x01020304);
    page->SetRightPageNo(-7);
    EXPECT_EQ(page->GetRightPageNo(), -7);
    // The setter checks the range of the 16-bit field and not the page's capacity, so 65535 passes
    // on a page with room for far fewer entries.
    page->SetEntryCount(65535);
    EXPECT_EQ(page->GetEntryCount(), 65535);
    EXPECT_THROW(page->SetEntryCount(65536), ERangeError);
    EXPECT_THROW(page->SetEntryCount(-1), ERangeError);
    // Cut to 16 bits, 70000 would be stored as 4464.
    EXPECT_THROW(page->SetKeyPrefixSize(70000), ERangeError);
    EXPECT_EQ(page->GetEntryCount(), 65535);
}

TEST(BTreePageTest, KeyLargerThanAPageHeaderFieldIsRefusedByTheLayout) {
    // The key layout refuses such a key before a page is ever made for it.
    TQVLFieldDefs fields;
    TQVLFieldDef* a = fields.AddCreated();
    a->SetName(u"A");
    a->SetFieldDefDataType(aftString, 70000);
    fields.RecalcFieldOffsets();
    TQVLIndexDef index;
    index.SetColumnCount(1);
    index.GetIndexColumn(0).SetFieldName(u"A");
    TQVLBTreeKeyRef keyRef;
    EXPECT_EQ(NativeCodeOf([&] { keyRef.Assign(index, &fields); }), 20040);
    EXPECT_EQ(keyRef.GetKeySize(), 0);
}

TEST(BTreePageTest, PageWithoutBufferOrKeyLayoutIsRefused) {
    PageFixture f;
    TQVLPage raw(&f.Manager, nullptr);
    // Construction succeeds although the raw page never got a buffer; the refusal comes with the
    // first access to the header.
    TQVLBTreePage page(nullptr, &f.Layout.KeyRef, &raw);
    EXPECT_EQ(NativeCodeOf([&] { page.GetEntryCount(); }), 20038);
    EXPECT_EQ(NativeCodeOf([&] { page.Init(); }), 20038);
    EXPECT_THROW(TQVLBTreePage(nullptr, nullptr, &raw), EAssertionFailed);
    EXPECT_EQ(NativeCodeOf([&] { TQVLBTreePage(nullptr, &f.Layout.KeyRef, nullptr); }), 11867);
}

TEST(BTreePageTest, EntriesAreCopiedAppendedAndInserted) {
    PageFixture f;
    auto source = f.NewPage();
    source->InitAsRoot();
    source->SetLeftPageNo(3);
    PageFixture::FillEntries(*source, {1, 2, 3, 4, 5});

    // CopyFrom takes the header too, and the given entries.
    auto copy = f.NewPage();
    // The target needs no InitAsRoot because the copy brings the header along. The arguments are
    // the first entry, 2, and the count, 3.
    copy->CopyFrom(*source, 2, 3);
    EXPECT_TRUE(copy->GetIsRoot());
    EXPECT_EQ(copy->GetLeftPageNo(), 3);
    EXPECT_EQ(copy->GetKeyPrefixSize(), 28);
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{3, 4, 5}));

    copy->AppendFrom(*source, 0, 2);
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{3, 4, 5, 1, 2}));
    // Inserted entries go in front of the existing ones and keep their source order.
    copy->InsertFrom(*source, 3, 2);
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{4, 5, 3, 4, 5, 1, 2}));
    // From the page itself.
    copy->InsertFrom(*copy, 5, 2);
    // The source index refers to the page before the insert: entries 5 and 6 were 1 and 2. Read
    // after the shift by two places, the same positions would give 4 and 5.
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{1, 2, 4, 5, 3, 4, 5, 1, 2}));
    copy->AppendFrom(*copy, 0, 1);
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{1, 2, 4, 5, 3, 4, 5, 1, 2, 1}));
    copy->CopyFrom(*copy, 8, 2);
    EXPECT_EQ(PageFixture::Tags(*copy), (std::vector<uint8_t>{2, 1}));

    // UpdateKey replaces the key bytes only.
    std::vector<uint8_t> key(28, 9);
    copy->UpdateKey(1, key.data());
    EXPECT_EQ(copy->GetPKey(1)[0], 9);
    EXPECT_EQ(copy->GetPReference(1)[0], 101);
    EXPECT_EQ(copy->GetPKey(0)[27], 2);
}

TEST(BTreePageTest, EntryAccessStaysInsideThePage) {
    PageFixture f(256); // (256 - 18) / 34 = 7 entries
    auto page = f.NewPage();
    page->InitAsRoot();
    EXPECT_EQ(page->GetEntryCapacity(), 7);
    EXPECT_NO_THROW(page->GetPKey(6));
    // 238 / 34 is exactly 7, so entry 7 would begin at byte 256, just past the buffer.
    EXPECT_THROW(page->GetPKey(7), ERangeError);
    EXPECT_THROW(page->GetPKey(-1), ERangeError);
    // An enlarged buffer holds the one entry more that a full page takes before a split.
    page->EnlargePageBuffer(256 + 34);
    EXPECT_EQ(page->GetAddressableEntries(), 8);
    EXPECT_NO_THROW(page->GetPKey(7));
    EXPECT_THROW(page->GetPKey(8), ERangeError);
    PageFixture::FillEntries(*page, {1, 2, 3, 4, 5});

    auto other = f.NewPage();
    other->InitAsRoot();
    PageFixture::FillEntries(*other, {7, 8, 9});
    // Ranges outside the source, and results that do not fit, change nothing.
    EXPECT_THROW(other->AppendFrom(*page, 4, 2), ERangeError);
    EXPECT_THROW(other->AppendFrom(*page, -1, 1), ERangeError);
    EXPECT_THROW(other->InsertFrom(*page, 0, -1), ERangeError);
    EXPECT_THROW(other->AppendFrom(*page, 0, 5), ERangeError); // 8 do not fit 256 bytes
    EXPECT_EQ(other->GetEntryCount(), 3);
    other->EnlargePageBuffer(256 + 34);
    // The call refused above succeeds once the target's buffer has grown, so the buffer length
    // sets the limit.
    EXPECT_NO_THROW(other->AppendFrom(*page, 0, 5));
    EXPECT_THROW(other->AppendFrom(*page, 0, 1), ERangeError);
    EXPECT_EQ(PageFixture::Tags(*other), (std::vector<uint8_t>{7, 8, 9, 1, 2, 3, 4, 5}));
    // 3 + 3 exceeds the five source entries, and the refusal has to come before the old content of
    // the target is replaced.
    EXPECT_THROW(other->CopyFrom(*page, 3, 3), ERangeError);
    EXPECT_EQ(other->GetEntryCount(), 8);

    // Pages of different entry sizes do not exchange entries.
    auto node = f.NewPage();
    node->InitAsRoot();
    node->SetIsLeaf(false);
    // A node entry takes 32 bytes and a leaf entry 34, so copied bytes would land at the wrong
    // offsets.
    EXPECT_THROW(node->AppendFrom(*page, 0, 1), ERangeError);
    EXPECT_EQ(node->GetEntryCount(), 0);

    // A stored entry count beyond what the page holds cannot make a copy read past it.
    page->SetEntryCount(60000);
    auto target = f.NewPage();
    target->InitAsRoot();
    EXPECT_THROW(target->AppendFrom(*page, 0, 9), ERangeError);
    // Two entries would fit the target, so the bound on the source must refuse: entry 100 would
    // start at byte 3418 of a 290-byte buffer.
    EXPECT_THROW(target->CopyFrom(*page, 100, 2), ERangeError);
    // A stored key prefix larger than the layout's key is not copied from a key buffer.
    page->SetKeyPrefixSize(29);
    std::vector<uint8_t> key(28, 0);
    EXPECT_THROW(page->UpdateKey(0, key.data()), ERangeError);
}

TEST(BTreePageTest, NodeOperationsAreRefusedOnALeafPage) {
    PageFixture f;
    auto page = f.NewPage();
    page->InitAsRoot();
    TQVLKeyPath path;
    int32_t key = 0;
    EXPECT_EQ(NativeCodeOf([&] { page->InsertNodeEntry(1, &key, &key, path); }), 20020);
    EXPECT_EQ(NativeCodeOf([&] { page->DeleteNodeEntry(1, path, true); }), 20024);
    // The leaf controller keeps the base's refusal too.
    TQVLBTreeLeafController& leaf = page->GetLeafController();
    EXPECT_EQ(NativeCodeOf([&] { leaf.InsertNodeEntry(1, &key, &key, path); }), 20020);
    EXPECT_EQ(NativeCodeOf([&] { leaf.DeleteNodeEntry(1, path, false); }), 20024);
    // Comparing addresses shows that the controller works on the page's own layout object and not
    // on a copy.
    EXPECT_EQ(&leaf.GetKeyRef(), &f.Layout.KeyRef);
    EXPECT_EQ(leaf.GetPage(), page.get());
}

} // namespace
} // namespace qvl
