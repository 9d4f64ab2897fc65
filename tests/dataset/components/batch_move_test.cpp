// The batch move in each mode, on a memory and a disk database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/batch_move.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using testkit::ErrorOf;

// Row data for Make. NAME and BIG have in-band marks for NULL, so a brace list can describe a NULL
// column; Id has none because Make declares the ID column as required.
struct Row {
    int32_t Id;
    const char* Name; // nullptr: NULL
    int64_t Big;      // INT64_MIN: NULL
};
// Because this value stands for NULL, Make cannot store the lowest 64-bit integer itself; a row
// holding it gets no BIG value.
constexpr int64_t NoBig = INT64_MIN;

// The bool parameter picks the engine: true is a database file in the temporary folder, false a
// memory database. Tables are bound to the database by its name, not by a pointer.
class BatchMoveTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        // Static, so the number goes on counting across tests and across both parameter values:
        // BM1, BM2 and so on. No two fixtures in one process share a database name.
        static std::atomic<int> next{0};
        Name = "BM" + std::to_string(++next);
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Db->SetDatabaseName(Name);
        if (GetParam()) {
            Db->SetDatabaseFileNameAnsi(Dir.File("bm.qvl"));
            // The disk database has to be created as a file before Open can find it; the memory
            // one needs no such step.
            Db->CreateDatabase();
        } else {
            Db->SetInMemory(true);
        }
        Db->Open();
    }
    void TearDown() override {
        Db->Close();
        // The component goes before StopDatasets. Left to the member's own destructor, it would be
        // destroyed after TearDown and so after the dataset services had stopped.
        Db.reset();
        StopDatasets();
    }
    std::unique_ptr<TQVLTable> Table(const WideString& T) {
        // Nothing is created or opened here, so this also serves to look at tables that a move has
        // made itself, such as PROBLEMS or CHANGED. The caller owns the component.
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetInMemory(!GetParam());
        t->SetDatabaseName(Name);
        t->SetTableName(T);
        return t;
    }
    // ID (primary key), NAME VARCHAR(NameSize), BIG large integer.
    std::unique_ptr<TQVLTable> Make(const WideString& T, const std::vector<Row>& Rows,
                                    int32_t NameSize = 20, bool Key = true) {
        auto t = Table(T);
        t->FieldDefs().Add(u"ID", ftInteger, 0, true);
        t->FieldDefs().Add(u"NAME", ftString, NameSize, false);
        t->FieldDefs().Add(u"BIG", ftLargeint, 0, false);
        // Without Key the table has no index at all, which is what the check of the update mode
        // needs.
        if (Key) t->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        t->CreateTable();
        t->Open();
        for (const Row& r : Rows) {
            t->Append();
            t->FieldByName(u"ID")->SetAsInteger(r.Id);
            // A column that is not assigned between Append and Post stays NULL, so the two marks
            // simply skip the assignment.
            if (r.Name != nullptr) t->FieldByName(u"NAME")->SetAsString(r.Name);
            if (r.Big != NoBig) t->FieldByName(u"BIG")->SetAsLargeInt(r.Big);
            t->Post();
        }
        t->Close();
        return t;
    }
    // "id:name:big" per row in key order, "-" for NULL.
    static std::vector<std::string> Dump(TQVLTable& T) {
        // The table is given back open or closed as it came, so checks of Active after a Dump
        // still see what the move left. An open table does lose its position, as the loop runs to
        // the end.
        const bool wasOpen = T.Active();
        if (!wasOpen) T.Open();
        std::vector<std::string> out;
        for (T.First(); !T.Eof(); T.Next()) {
            std::string row;
            for (int32_t f = 0; f < T.FieldCount(); ++f) {
                TField* field = T.Fields(f);
                row += (f ? ":" : "") + (field->IsNull() ? std::string("-") : field->GetAsString());
            }
            out.push_back(row);
        }
        if (!wasOpen) T.Close();
        // This sorts the texts, not the numbers: "10:" would come before "2:". The order agrees
        // with the key order while the ids have one digit, as they do in these tests.
        std::sort(out.begin(), out.end());
        return out;
    }

    testkit::TempDir Dir;
    AnsiString Name;
    std::unique_ptr<TQVLDatabase> Db;
};

INSTANTIATE_TEST_SUITE_P(Engines, BatchMoveTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Disk" : "Memory"; });

TEST_P(BatchMoveTest, ParameterErrorsComeBeforeAnyMove) {
    auto src = Make(u"SRC", {{1, "a", 1}, {2, "b", 2}});
    auto dst = Make(u"DST", {});
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    // Each call leaves one thing wrong. Here the destination is missing, next the destination is
    // the source itself, then the commit count is zero.
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }), "Invalid batch move parameters");
    move.SetDestination(src.get());
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }), "Invalid batch move parameters");
    move.SetDestination(dst.get());
    move.CommitCount = 0;
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }), "Invalid batch move commit count");
    move.CommitCount = 1000;
    move.Mappings().Add(u"ID");
    // A mapping reads destination=source, so this one asks for a source field that SRC does not
    // have. One bad entry refuses the move although the ID entry before it is good.
    move.Mappings().Add(u"NAME=MISSING");
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }), "Invalid batch move parameters");
    EXPECT_TRUE(Dump(*dst).empty());
    EXPECT_FALSE(src->Active());
    EXPECT_FALSE(dst->Active());

    // Update and delete look records up by the destination's active index.
    auto plain = Make(u"PLAIN", {{1, "x", 0}}, 20, false);
    // The bad mapping must go first, or its error could hide the one about the index.
    move.Mappings().Clear();
    move.SetDestination(plain.get());
    move.Mode = batUpdate;
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }),
              "Invalid batch move - destination table should have active index for this mode");
    EXPECT_EQ(Dump(*plain), (std::vector<std::string>{"1:x:0"}));

    // A freed source leaves the property.
    src.reset();
    // The component keeps a plain reference to a table it does not own, so the destruction of the
    // table has to reset it to null.
    EXPECT_EQ(move.GetSource(), nullptr);
}

TEST_P(BatchMoveTest, AppendFromTheCurrentRecordForRecordCount) {
    std::vector<Row> rows;
    for (int32_t i = 1; i <= 8; ++i)
        rows.push_back({i, "n", i * 100});
    auto src = Make(u"SRC", rows);
    auto dst = Make(u"DST", {});
    src->Open();
    src->First();
    src->Next();
    src->Next(); // the third record
    std::vector<double> progress;
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    move.SetDestination(dst.get());
    // The count starts at the source's current record: from the third record, four rows give ids 3
    // to 6, and 7 and 8 stay behind.
    move.RecordCount = 4;
    move.OnProgress = [&](TQVLTable*, double P, TQVLTableOperation Op, bool&) {
        EXPECT_EQ(Op, tbopBatchAppend);
        progress.push_back(P);
    };
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 4);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"3:n:300", "4:n:400", "5:n:500", "6:n:600"}));
    // Progress is reported once a row as a fraction of RecordCount, not of the table: 1/4, 2/4,
    // 3/4, 4/4.
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(src->FieldByName(u"ID")->GetAsInteger(), 3); // the position is kept
    src->Close();
    // Append-update looks rows up by key, so the destination needs an active index. The source is
    // closed now, so the move takes it from the start: ids 3 to 6 are updated and 1, 2, 7 and 8
    // added, which makes 8.
    dst->SetIndexName(u"PK");
    EXPECT_EQ(dst->BatchMove(src.get(), batAppendUpdate), 8);
    EXPECT_EQ(Dump(*dst).size(), 8u);
}

// Values too long for the destination and key violations: an abort, or their tables.
TEST_P(BatchMoveTest, ProblemsAndKeyViolationsGoToTheirTablesOrAbort) {
    // One row for each outcome: id 1 fits, the 13 characters of id 2 exceed the 8 of the
    // destination, and id 3 meets a key that is already there.
    auto src = Make(u"SRC", {{1, "short", 1}, {2, "much too long", 2}, {3, "ok", 3}});
    auto dst = Make(u"DST", {{3, "there", 0}}, 8);
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    move.SetDestination(dst.get());
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }),
              "Batch move aborted due to problem with fields trimming in destination table");
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"3:there:0"})); // rolled back
    move.AbortOnProblem = false;
    // With field problems tolerated, the move gets past row 2 and stops at the duplicate key of
    // row 3. Only the start of the message is compared, since the engine's own text follows it.
    EXPECT_EQ(ErrorOf([&] { move.Execute(); })
                  .rfind("Batch move aborted due to key violation in destination table. Error "
                         "message: ",
                         0),
              0u);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"3:there:0"}));
    move.AbortOnKeyViol = false;
    move.ProblemTableName = u"PROBLEMS";
    move.KeyViolTableName = u"KEYVIOL";
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 1);
    EXPECT_EQ(move.ProblemCount(), 1);
    EXPECT_EQ(move.KeyViolCount(), 1);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:short:1", "3:there:0"}));
    // The problem table holds the source row with its name uncut, and the key violation table
    // holds the refused source row, not the one already stored.
    EXPECT_EQ(Dump(*Table(u"PROBLEMS")), (std::vector<std::string>{"2:much too long:2"}));
    EXPECT_EQ(Dump(*Table(u"KEYVIOL")), (std::vector<std::string>{"3:ok:3"}));
}

// A value out of the destination column's range makes its row a problem row: it is filed in
// the problem table, or aborts the move, and is never stored cut to the column's width.
TEST_P(BatchMoveTest, OutOfRangeValuesAreProblemRows) {
    // The low 32 bits of 2^32 are zero, so a cut value would show as 0. The third row holds the
    // lowest 32-bit integer, which is still in range and must pass.
    auto src = Make(u"SRC", {{1, "a", 1}, {2, "b", int64_t{1} << 32}, {3, "c", -2147483648LL}});
    auto dst = Table(u"NARROW");
    dst->FieldDefs().Add(u"ID", ftInteger, 0, true);
    dst->FieldDefs().Add(u"NAME", ftString, 20, false);
    dst->FieldDefs().Add(u"BIG", ftInteger, 0, false);
    dst->CreateTable();
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    move.SetDestination(dst.get());
    EXPECT_EQ(ErrorOf([&] { move.Execute(); }),
              "Batch move aborted due to problem with fields trimming in destination table");
    move.AbortOnProblem = false;
    move.ProblemTableName = u"PROBLEMS";
    // The second run starts from an empty table, so that rows of the aborted one can neither
    // collide with it nor count in its result.
    dst->Open();
    while (!dst->Eof()) dst->Delete();
    dst->Close();
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 2);
    EXPECT_EQ(move.ProblemCount(), 1);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:a:1", "3:c:-2147483648"}));
    EXPECT_EQ(Dump(*Table(u"PROBLEMS")), (std::vector<std::string>{"2:b:4294967296"}));
}

// Update by key: changed rows are kept, mappings move values by name whatever their order, and
// a NULL large integer clears the destination's value.
TEST_P(BatchMoveTest, UpdateKeepsChangedRowsAndFollowsTheMappings) {
    auto src = Make(u"SRC", {{1, "one", NoBig}, {2, "two", 22}, {9, "nine", 9}});
    auto dst = Make(u"DST", {{1, "old1", 11}, {2, "old2", 12}});
    // Update finds the destination row through this index. Id 9 has no partner there and is passed
    // over without an error, hence a count of 2 for three source rows.
    dst->SetIndexName(u"PK");
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    move.SetDestination(dst.get());
    move.Mode = batUpdate;
    move.ChangedTableName = u"CHANGED";
    move.Mappings().Add(u"BIG=BIG");
    move.Mappings().Add(u"NAME=NAME");
    move.Mappings().Add(u"ID");
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 2);
    EXPECT_EQ(move.ChangedCount(), 2);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:one:-", "2:two:22"}));
    // The changed table receives the destination's values from before the update, not the new
    // ones.
    EXPECT_EQ(Dump(*Table(u"CHANGED")), (std::vector<std::string>{"1:old1:11", "2:old2:12"}));

    // Append-update adds the missing key; delete removes by key and counts only what it finds.
    move.Mode = batAppendUpdate;
    move.ChangedTableName.clear();
    move.Execute();
    // Ids 1 and 2 are updated again and id 9 is added, so the count covers both kinds of row.
    EXPECT_EQ(move.MovedCount(), 3);
    EXPECT_EQ(Dump(*dst).back(), "9:nine:9");
    auto gone = Make(u"GONE", {{2, "x", 0}, {5, "absent", 0}});
    move.SetSource(gone.get());
    move.Mode = batDelete;
    move.Mappings().Clear();
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 1);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:one:-", "9:nine:9"}));
}

// Into a new table under other names; an error in the loop rolls back to the last commit.
TEST_P(BatchMoveTest, CopyMakesTheTableAndAnErrorKeepsOnlyCommittedRows) {
    // The last name has 19 characters: it fits the 20 of the source and of the copy, but not the
    // 10 of the narrow table further down.
    std::vector<Row> rows;
    for (int32_t i = 1; i <= 5; ++i)
        rows.push_back({i, i == 5 ? "far too long for it" : "fits", i});
    auto src = Make(u"SRC", rows);
    auto dst = Table(u"NEWT");
    TQVLBatchMove move(nullptr);
    move.SetSource(src.get());
    move.SetDestination(dst.get());
    move.Mode = batCopy;
    move.Mappings().Add(u"K=ID");
    move.Mappings().Add(u"LABEL=NAME");
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 5);
    dst->Open();
    ASSERT_NE(dst->FindField(u"LABEL"), nullptr);
    // BIG is not mapped, so the new table does not get it.
    EXPECT_EQ(dst->FieldCount(), 2);
    dst->Close();

    auto narrow = Make(u"NARROW", {}, 10);
    move.SetDestination(narrow.get());
    move.Mode = batAppend;
    move.Mappings().Clear();
    // Commits fall after rows 2 and 4. Row 5 then fails, and the rollback finds nothing older to
    // undo, so four rows remain.
    move.CommitCount = 2;
    EXPECT_NE(ErrorOf([&] { move.Execute(); }).find("trimming"), std::string::npos);
    EXPECT_EQ(Dump(*narrow),
              (std::vector<std::string>{"1:fits:1", "2:fits:2", "3:fits:3", "4:fits:4"}));
}

} // namespace
} // namespace qvl
