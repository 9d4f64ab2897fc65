#include "storage/session/sql_processor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qvl {
namespace {

// A processor that records on which run UpdateParams was called and marks itself opened after
// every successful run, as the implementations do.
class TestProcessor : public TQVLSQLProcessor {
public:
    using TQVLSQLProcessor::TQVLSQLProcessor;

    TQVLCursor* OpenQuery(TQVLWideStringList* TableNames) override {
        ++Runs;
        LastTableNames = TableNames;
        TQVLSQLProcessor::OpenQuery(TableNames);
        if (FailRun) {
            FNeverOpened = true;
            return nullptr;
        }
        FRowsAffected = 3;
        FNeverOpened = false;
        return nullptr;
    }
    void UpdateParams() override {
        TQVLSQLProcessor::UpdateParams();
        UpdatedOnRuns.push_back(Runs);
        if (FailUpdate) throw std::runtime_error("refused");
    }

    int Runs = 0;
    bool FailRun = false;
    bool FailUpdate = false;
    TQVLWideStringList* LastTableNames = nullptr;
    std::vector<int> UpdatedOnRuns;
};

TEST(SQLProcessor, StartsEmptyAndNeverOpened) {
    TestProcessor p;
    EXPECT_EQ(p.GetQVLQuery(), nullptr);
    EXPECT_EQ(p.FCursor, nullptr);
    EXPECT_TRUE(p.GetSQLText().empty());
    EXPECT_EQ(p.GetSQLParams().GetCount(), 0);
    EXPECT_TRUE(p.GetNeverOpened());
    EXPECT_FALSE(p.GetParamsChanged());
    EXPECT_FALSE(p.FCaseInsensitive);

    auto* query = reinterpret_cast<TQVLQuery*>(&p);
    TestProcessor owned(query);
    EXPECT_EQ(owned.GetQVLQuery(), query);
    EXPECT_TRUE(owned.GetNeverOpened());

    p.PrepareStatement(u"SELECT * FROM T");
    EXPECT_EQ(p.GetSQLText(), u"SELECT * FROM T");
}

TEST(SQLProcessor, OnlyAChangeOfValuesBetweenRunsUpdatesParams) {
    TestProcessor p;
    p.GetSQLParams().AddCreated()->SetAsInteger(1);
    p.GetSQLParams().AddCreated()->SetAsInteger(2);
    p.OpenQuery(nullptr);
    p.OpenQuery(nullptr);
    p.OpenQuery(nullptr);
    EXPECT_TRUE(p.UpdatedOnRuns.empty());

    p.GetSQLParams()[1]->SetAsInteger(5);
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.UpdatedOnRuns, std::vector<int>{4});
    EXPECT_TRUE(p.GetParamsChanged());

    // The flag is cleared at the start of every run.
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.UpdatedOnRuns, std::vector<int>{4});
    EXPECT_FALSE(p.GetParamsChanged());
}

TEST(SQLProcessor, FirstRunAndRunsAfterAFailureOnlyRecordTheValues) {
    TestProcessor p;
    p.GetSQLParams().AddCreated()->SetAsInteger(1);
    p.FailRun = true;
    p.OpenQuery(nullptr);
    p.GetSQLParams()[0]->SetAsInteger(2);
    p.OpenQuery(nullptr); // prepares again with the new values
    EXPECT_TRUE(p.UpdatedOnRuns.empty());

    p.FailRun = false;
    p.OpenQuery(nullptr);
    p.GetSQLParams()[0]->SetAsInteger(3);
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.UpdatedOnRuns, std::vector<int>{4});
}

TEST(SQLProcessor, WithoutParamsNothingIsUpdated) {
    TestProcessor p;
    p.OpenQuery(nullptr);
    p.OpenQuery(nullptr);
    EXPECT_TRUE(p.UpdatedOnRuns.empty());
}

// Parameters 0 and 12 mix their hashes alike, so swapping their values keeps the hash of the
// list; the statement must still get the new values.
TEST(SQLProcessor, AChangeThatKeepsTheHashStillUpdatesParams) {
    TestProcessor p;
    for (int i = 0; i < 13; ++i)
        p.GetSQLParams().AddCreated()->SetAsInteger(i == 0 ? 100 : 0);
    p.OpenQuery(nullptr);
    const uint32_t before = p.GetSQLParams().GetHashValue();
    p.GetSQLParams()[0]->SetAsInteger(0);
    p.GetSQLParams()[12]->SetAsInteger(100);
    ASSERT_EQ(p.GetSQLParams().GetHashValue(), before);
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.UpdatedOnRuns, std::vector<int>{2});

    // A NULL in place of a value, and a value of another type with the same bytes.
    p.GetSQLParams()[12]->SetNull();
    p.OpenQuery(nullptr);
    p.GetSQLParams().SetValue(1, std::make_unique<TQVLSQLParam>());
    p.GetSQLParams()[1]->SetAsCardinal(0);
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.UpdatedOnRuns, (std::vector<int>{2, 3, 4}));
}

// Texts growing and shrinking between runs: each change is seen once, a return to an earlier
// value is a change, and a statement that refused its new values gets them again.
TEST(SQLProcessor, TextsOfChangingLengthAndARefusedUpdate) {
    TestProcessor p;
    p.GetSQLParams().AddCreated()->SetAsString("abcdef");
    p.GetSQLParams().AddCreated()->SetAsInteger(1);
    p.OpenQuery(nullptr); // 1
    for (const char* text : {"abc", "abc", "abcdef", "abcdefghijklmnopqrstuvwxyz", "abcdef", ""})
        p.GetSQLParams()[0]->SetAsString(text), p.OpenQuery(nullptr); // 2..7
    EXPECT_EQ(p.UpdatedOnRuns, (std::vector<int>{2, 4, 5, 6, 7}));

    p.UpdatedOnRuns.clear();
    p.GetSQLParams()[1]->SetAsInteger(2);
    p.FailUpdate = true;
    EXPECT_THROW(p.OpenQuery(nullptr), std::runtime_error); // 8
    p.FailUpdate = false;
    p.OpenQuery(nullptr); // 9: the same values, not yet taken
    p.OpenQuery(nullptr); // 10
    EXPECT_EQ(p.UpdatedOnRuns, (std::vector<int>{8, 9}));
}

TEST(SQLProcessor, ExecuteQueryRunsWithoutTableNamesAndResetsRowsAffected) {
    TestProcessor p;
    p.FRowsAffected = 42;
    p.LastTableNames = reinterpret_cast<TQVLWideStringList*>(&p);
    p.ExecuteQuery();
    EXPECT_EQ(p.Runs, 1);
    EXPECT_EQ(p.LastTableNames, nullptr);
    EXPECT_EQ(p.GetRowsAffected(), 3);

    p.FailRun = true;
    p.OpenQuery(nullptr);
    EXPECT_EQ(p.GetRowsAffected(), 0);
}

} // namespace
} // namespace qvl
