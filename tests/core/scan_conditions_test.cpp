/*
 * Exercises the array of scan conditions: adding and deleting items, then the round trip in which
 * conditions are taken out of expressions and later given back. A small expression class feeds it:
 * extraction turns its even-numbered nodes into index conditions, each paired with an info entry
 * that holds the node and a key buffer until the return. Two process-wide counters, one of live
 * nodes and one of freed key buffers, show that ownership passes on without a leak. Tests that
 * count freed buffers reset that counter first, while the live node count must come back to zero
 * by itself.
 */
#include "core/scan_conditions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/qvl_exception.h"

namespace qvl {
namespace {

// Raised by the node constructor and lowered by its destructor, and never reset, so a node leaked
// by one test also fails the later checks for zero.
int LiveNodes = 0;
int FreedKeyBuffers = 0;

struct TestNode : TQVLSearchExpressionNode {
    int Id;
    explicit TestNode(int id) : Id(id) { ++LiveNodes; }
    ~TestNode() override { --LiveNodes; }
};

// Pairs with the std::malloc calls that make the key buffers; an entry carries it as its release
// callback, so each release is counted.
void FreeKey(void* p) {
    ++FreedKeyBuffers;
    std::free(p);
}

// An expression that holds a flat list of comparison nodes; the ones with an even id can be
// served by an index (IndexID = id) and are taken out.
class TestExpression : public TQVLSearchExpression {
public:
    std::vector<TQVLSearchExpressionNode*> Nodes;

    // Deletes just the nodes still in the list. Extracted nodes have left it by then and belong to
    // their info entry.
    ~TestExpression() override {
        for (auto* n : Nodes)
            delete n;
    }

    // Takes ownership of the node and appends it, which is why returned nodes end up behind the
    // ones that stayed.
    void AddNode(TQVLSearchExpressionNode* Node) override { Nodes.push_back(Node); }
    bool IsEmpty() override { return Nodes.empty(); }
    bool IsIncompatible() override { return false; }
    void AssignCursorBuffer(unsigned char*) override {}
    bool GetResult() override { return true; }

    void ExtractIndexScanConditions(const TQVLIndexDefs*,
                                    TQVLScanSearchConditionArray& ScanConditions,
                                    TQVLExtractedConditionsInfo& Info) override {
        // The remaining nodes are gathered in a second list, so Nodes does not change while the
        // loop runs over it.
        std::vector<TQVLSearchExpressionNode*> kept;
        for (auto* n : Nodes) {
            const int id = static_cast<TestNode*>(n)->Id;
            if (id % 2 != 0) {
                kept.push_back(n);
                continue;
            }
            auto entry = std::make_unique<TQVLExtractedConditionInfo>();
            entry->KeyBuffer = std::malloc(8);
            entry->FreeKeyBuffer = FreeKey;
            // From here the entry is responsible for the node, and Expression tells it where the
            // node has to go back to.
            entry->Node = n;
            entry->Expression = this;
            TQVLScanSearchCondition c;
            c.Condition = scEqual;
            c.IndexID = id;
            c.KeyFieldCount = 1;
            // A borrowed pointer: the entry owns the buffer, so the condition's key is valid only
            // until the entry releases it.
            c.KeyRecordBuffer = static_cast<uint8_t*>(entry->KeyBuffer);
            ScanConditions.AddCondition(c);
            Info.push_back(std::move(entry));
        }
        // Drops the extracted nodes from this list. Without this both the destructor and the entry
        // would delete them.
        Nodes = kept;
    }
};

std::vector<int> IdsOf(const TestExpression& e) {
    std::vector<int> ids;
    for (auto* n : e.Nodes)
        ids.push_back(static_cast<TestNode*>(n)->Id);
    return ids;
}

// Gives 0 when nothing was thrown, so comparing with a nonzero code also fails if the call
// succeeds. Exceptions of other types pass through to the test framework.
int32_t NativeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

TEST(ScanConditions, CreateAssignAndAdd) {
    TQVLScanSearchCondition c;
    EXPECT_EQ(c.Condition, scNone);
    EXPECT_EQ(c.KeyRecordBuffer, nullptr);
    EXPECT_EQ(c.IndexID, -1);
    EXPECT_EQ(c.Expression, nullptr);

    uint8_t key[4];
    TestExpression expr;
    TQVLScanSearchCondition source;
    source.Condition = scGreaterEqual;
    source.KeyRecordBuffer = key;
    source.KeyFieldCount = 2;
    source.IndexID = 3;
    source.Expression = &expr;
    c.Assign(source);
    EXPECT_EQ(c.Condition, scGreaterEqual);
    EXPECT_EQ(c.KeyRecordBuffer, key);
    EXPECT_EQ(c.KeyFieldCount, 2);
    EXPECT_EQ(c.IndexID, 3);
    EXPECT_EQ(c.Expression, &expr);

    // Adding an expression makes an item whose other fields keep their defaults, with index id -1
    // standing for no index.
    TQVLScanSearchConditionArray a;
    a.AddExpression(&expr);
    ASSERT_EQ(a.Count(), 1);
    EXPECT_EQ(a.Items[0]->Condition, scNone);
    EXPECT_EQ(a.Items[0]->IndexID, -1);
    EXPECT_EQ(a.Items[0]->KeyFieldCount, 0);
    EXPECT_EQ(a.Items[0]->Expression, &expr);

    a.AddCondition(source); // a copy
    // Changing the source after the add shows that the stored item does not follow it.
    source.IndexID = 9;
    EXPECT_EQ(a.Items[1]->IndexID, 3);

    // Neither expression nor index: 10388 with the index id and the count.
    TQVLScanSearchCondition bad;
    // The count in the message is the number of items already held, here 2, and the refused add
    // must leave it at that.
    try {
        a.AddCondition(bad);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10388);
        EXPECT_EQ(e.Message(),
                  "Invalid scan condition - indexID = -1, count = 2 - Native error: 10388");
    }
    EXPECT_EQ(a.Count(), 2);
    // An expression alone or an index alone is accepted.
    bad.Expression = &expr;
    a.AddCondition(bad);
    bad.Expression = nullptr;
    // 0 is a real index id, the lowest one accepted without an expression; only -1 was refused
    // above.
    bad.IndexID = 0;
    a.AddCondition(bad);
    EXPECT_EQ(a.Count(), 4);
}

TEST(ScanConditions, Delete) {
    TQVLScanSearchConditionArray a;
    TQVLScanSearchCondition c;
    for (int i = 0; i < 3; ++i) {
        c.IndexID = i;
        a.AddCondition(c);
    }
    // Removing the middle item moves the later one down, so ids 0, 1, 2 become 0, 2.
    a.Delete(1);
    ASSERT_EQ(a.Count(), 2);
    EXPECT_EQ(a.Items[0]->IndexID, 0);
    EXPECT_EQ(a.Items[1]->IndexID, 2);

    // One below the range, one equal to the new count, and one far beyond it; the count of 2 in
    // the message shows that a failed delete removes nothing.
    for (int32_t itemNo : {-1, 2, 100}) {
        try {
            a.Delete(itemNo);
            FAIL() << itemNo;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 10413);
            EXPECT_EQ(e.Message(), "Invalid item number - ItemNo = " + std::to_string(itemNo) +
                                       ", ItemCount = 2 - Native error: 10413");
        }
    }
    // A slot that is in range but holds no item has its own code, apart from the one for a bad
    // item number.
    a.Items[0].reset();
    EXPECT_EQ(NativeErrorOf([&] { a.Delete(0); }), 10414);
}

TEST(ScanConditions, ExtractAndReturnRoundTrip) {
    FreedKeyBuffers = 0;
    {
        // Both expressions live in this inner scope so that their remaining nodes are deleted
        // before the live node count is checked.
        TestExpression e1, e2;
        for (int id : {1, 2, 3, 4})
            e1.AddNode(new TestNode(id));
        for (int id : {6, 7})
            e2.AddNode(new TestNode(id));

        TQVLScanSearchConditionArray a;
        a.AddExpression(&e1);
        TQVLScanSearchCondition index;
        index.IndexID = 10;
        a.AddCondition(index);
        a.AddExpression(&e2);

        TQVLExtractedConditionsInfo info;
        // The array starts with three items: e1, index 10 and e2. The even ids 2, 4 and 6 add
        // three more behind them, in the order of the expressions, at positions 3 to 5. The null
        // index definitions do no harm in the test expression, which ignores that argument.
        a.ExtractConditionsFromExpressions(nullptr, info);
        ASSERT_EQ(info.size(), 3u);
        ASSERT_EQ(a.Count(), 6);
        EXPECT_EQ(a.Items[3]->IndexID, 2);
        EXPECT_EQ(a.Items[4]->IndexID, 4);
        EXPECT_EQ(a.Items[5]->IndexID, 6);
        EXPECT_EQ(IdsOf(e1), (std::vector<int>{1, 3}));
        EXPECT_EQ(IdsOf(e2), (std::vector<int>{7}));

        // Each entry hands its node back through AddNode and frees its key, so e1 goes from 1, 3
        // to 1, 3, 2, 4 and three buffers are freed.
        a.ReturnConditionsToExpressions(info);
        EXPECT_TRUE(info.empty());
        EXPECT_EQ(FreedKeyBuffers, 3);
        EXPECT_EQ(IdsOf(e1), (std::vector<int>{1, 3, 2, 4}));
        EXPECT_EQ(IdsOf(e2), (std::vector<int>{7, 6}));
    }
    EXPECT_EQ(LiveNodes, 0);
}

TEST(ScanConditions, ReturnRefusesIncompleteEntries) {
    enum Missing { Expression, Node, KeyBuffer };
    const struct {
        Missing missing;
        int32_t code;
    } cases[] = {{Expression, 20060}, {Node, 20061}, {KeyBuffer, 20062}};
    for (const auto& c : cases) {
        FreedKeyBuffers = 0;
        {
            TestExpression e;
            TQVLScanSearchConditionArray a;
            TQVLExtractedConditionsInfo info;
            // Both entries start complete, and their nodes are not in e yet. Only the second is
            // then broken, so the first shows what happens before the failure.
            for (int i = 0; i < 2; ++i) {
                auto entry = std::make_unique<TQVLExtractedConditionInfo>();
                entry->KeyBuffer = std::malloc(4);
                entry->FreeKeyBuffer = FreeKey;
                entry->Node = new TestNode(i);
                entry->Expression = &e;
                info.push_back(std::move(entry));
            }
            TQVLExtractedConditionInfo& bad = *info[1];
            if (c.missing == Expression) bad.Expression = nullptr;
            if (c.missing == Node) {
                // The node is deleted before the pointer is cleared, since nothing else would free
                // it and the live count would stay at 1.
                delete bad.Node;
                bad.Node = nullptr;
            }
            if (c.missing == KeyBuffer) bad.ReleaseKeyBuffer();
            // Taken after the entry is broken, because releasing its key buffer above may already
            // have raised the counter.
            const int freedBefore = FreedKeyBuffers;

            EXPECT_EQ(NativeErrorOf([&] { a.ReturnConditionsToExpressions(info); }), c.code);
            // The first entry went back; the faulty one stays in the list for its owner.
            EXPECT_EQ(IdsOf(e), (std::vector<int>{0}));
            EXPECT_EQ(FreedKeyBuffers, freedBefore + 1);
            EXPECT_EQ(info.size(), 1u);
        }
        // Freeing the leftover entry gives back its key buffer and node.
        EXPECT_EQ(LiveNodes, 0);
    }
    // A null entry is reported with the same code as an entry without an expression.
    TQVLExtractedConditionsInfo nullEntry;
    nullEntry.push_back(nullptr);
    TQVLScanSearchConditionArray a;
    EXPECT_EQ(NativeErrorOf([&] { a.ReturnConditionsToExpressions(nullEntry); }), 20060);
}

} // namespace
} // namespace qvl
