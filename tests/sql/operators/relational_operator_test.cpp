/*
 * Runs relational operators over a small table and compares the result datasets with what SQLite
 * answers for the same rows, or with an order computed in the test. The fixture loads one row set
 * into an in-memory database and into a SQLite connection; a leaf operator then reads the table
 * through its own table component. A test sets result fields first, then TOP, ORDER BY or an INTO
 * table, calls Execute, and reads the result dataset as text rows. Both sides spell NULL the same
 * way, so plain vector comparison works. Hash filter, kept-bytes limit and index run size are
 * settings outside the operator, so whatever changes them has to put them back.
 */
#include "sql/operators/relational_operator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/table/btree_index.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using Row = std::vector<std::string>;

// Twelve rows with duplicates and NULLs: K int, V varchar(10), G int.
struct Source {
    // An empty optional stands for NULL here and in G, as a null pointer does in V. K holds eight
    // distinct values, 1 to 7 and NULL, a count that later tests rely on.
    std::optional<int> K;
    const char* V;
    std::optional<int> G;
};
const Source kRows[] = {
    {1, "a", 1},  {2, "b", 1},  {2, "b", 2},  {3, nullptr, 1},      {3, nullptr, 1},
    {4, "c", {}}, {5, "a", 2},  {6, "d", 3},  {6, "d", 3},          {{}, "e", 1},
    {{}, "e", 1}, {7, "B", 2},
};

// A leaf operator reading every row of a table component.
class TTestLeaf : public TQVLAO {
public:
    // Opens the table and publishes its columns as field links in the order K, V, G. The numbers
    // tests pass to SetResultFields are positions in that list, so {1} selects V. The table must
    // already exist, and the types and sizes here have to match the ones SetUp creates it with.
    TTestLeaf(const AnsiString& Db, const WideString& Table, const WideString& Alias = u"")
        : TQVLAO(nullptr, nullptr, nullptr, nullptr, Table, Alias),
          FSource(std::make_unique<TQVLTable>(nullptr)) {
        FIsAOTable = true;
        FSource->SetInMemory(true);
        FSource->SetDatabaseName(Db);
        FSource->SetTableName(Table);
        FSource->Open();
        const TQVLAdvancedFieldType types[] = {aftInteger, aftString, aftInteger};
        const char16_t* names[] = {u"K", u"V", u"G"};
        for (int32_t i = 0; i < 3; ++i) {
            TQVLFieldLink l;
            l.FieldName = names[i];
            l.TableName = Table;
            l.TableAlias = Alias;
            l.FieldType = types[i];
            l.FieldSize = i == 1 ? 10 : 0;
            l.Dataset = FSource.get();
            // The link keeps the column's position in the source table, so a copied link still
            // reads the same column under another alias.
            l.FieldNo = i;
            FieldLinks().push_back(l);
        }
    }
    void InternalFirst() override { FSource->First(); }
    void InternalNext() override { FSource->Next(); }
    bool InternalEof() override { return FSource->Eof(); }
    int64_t InternalGetRecordCount() override { return FSource->RecordCount(); }
    void GetTableNames(TQVLBaseSession*, TQVLWideStringList* Names) override {
        Names->Add(FTableName, true);
    }

private:
    std::unique_ptr<TQVLTable> FSource;
};

// NULL becomes the word NULL, the same spelling LiteRows uses. A text value "NULL" would look the
// same, so test data must not contain one.
std::string Text(const TQVLVariant& V) {
    return V.GetIsNull() ? "NULL" : WideToUtf8(V.GetAsWideString());
}

// Starts from First, so the same dataset can be read again after an earlier pass, and leaves it at
// Eof.
std::vector<Row> RowsOf(TQVLDataSet& Ds) {
    std::vector<Row> rows;
    TQVLVariant v;
    for (Ds.First(); !Ds.Eof(); Ds.Next()) {
        Row r;
        for (int32_t i = 0; i < Ds.FieldCount(); ++i) {
            Ds.GetFieldValue(v, i, false, true);
            r.push_back(Text(v));
            // One variant serves all fields, so it is cleared to keep a value from carrying over
            // into the next field.
            v.SetNull();
        }
        rows.push_back(r);
    }
    return rows;
}

// Takes the rows by value, so the caller's vector keeps its order and can still be compared in
// sequence.
std::vector<Row> Sorted(std::vector<Row> Rows) {
    std::sort(Rows.begin(), Rows.end());
    return Rows;
}

using testkit::CodeOf;

// Counts up before use, giving AOMEM1, AOMEM2 and so on, so no two tests in one process share an
// in-memory database by name.
AnsiString NextName() {
    static std::atomic<int32_t> next{0};
    return "AOMEM" + std::to_string(++next);
}

class RelationalOperatorTest : public ::testing::Test {
protected:
    // The services start before the first component is created, and the database is opened before
    // the table is made in it. Each source row then goes into both engines in the same sequence,
    // which the tests without ORDER BY depend on.
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Name = NextName();
        Db->SetInMemory(true);
        Db->SetDatabaseName(Name);
        Db->Open();
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName(Name);
        t.SetTableName(u"L");
        t.FieldDefs().Add(u"K", ftInteger, 0, false);
        t.FieldDefs().Add(u"V", ftString, 10, false);
        t.FieldDefs().Add(u"G", ftInteger, 0, false);
        t.CreateTable();
        t.Open();
        ASSERT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
        Lite_("CREATE TABLE L (K INTEGER, V VARCHAR(10), G INTEGER)");
        for (const Source& s : kRows) {
            t.Append();
            // A field that is not assigned stays NULL in the appended row.
            if (s.K) t.FieldByName(u"K")->SetAsInteger(*s.K);
            if (s.V) t.FieldByName(u"V")->SetAsString(s.V);
            if (s.G) t.FieldByName(u"G")->SetAsInteger(*s.G);
            t.Post();
            auto lit = [](const auto& o) { return o ? std::to_string(*o) : std::string("NULL"); };
            // Texts are quoted without escaping, so a source text must not contain a single quote.
            // The second row becomes INSERT INTO L VALUES (2, 'b', 1).
            Lite_("INSERT INTO L VALUES (" + lit(s.K) + ", " +
                  (s.V ? "'" + std::string(s.V) + "'" : std::string("NULL")) + ", " + lit(s.G) +
                  ")");
        }
        t.Close();
    }
    void TearDown() override {
        // The filter is global to the process; clearing it here keeps it from reaching the next
        // test, even when a test ended early.
        SetRowHashFilter(nullptr);
        sqlite3_close(Lite);
        Db->Close();
        StopDatasets();
    }
    void Lite_(const std::string& Sql) {
        // A failed ASSERT returns from this helper alone; the calling test is marked failed but
        // runs on.
        ASSERT_EQ(sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << Sql;
    }
    // SQLite's answer, every value as text ("NULL" for NULL).
    std::vector<Row> LiteRows(const std::string& Sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(Lite, Sql.c_str(), -1, &st, nullptr), SQLITE_OK) << Sql;
        std::vector<Row> rows;
        // When the statement does not prepare, st stays null, the loop is skipped and the answer
        // is empty; finalizing a null statement does nothing.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite returns a null pointer for NULL, and the text is valid only until the
                // next step, so it is copied into the row at once.
                const unsigned char* t = sqlite3_column_text(st, i);
                r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            rows.push_back(r);
        }
        sqlite3_finalize(st);
        return rows;
    }
    // Gives a new operator on each call, so settings made for one case do not leak into the next.
    std::unique_ptr<TTestLeaf> Leaf() { return std::make_unique<TTestLeaf>(Name, u"L"); }

    std::unique_ptr<TQVLDatabase> Db;
    AnsiString Name;
    sqlite3* Lite = nullptr;
};

TEST_F(RelationalOperatorTest, TopCountsAcceptedAndNewRowsInSortOrder) {
    const struct {
        const char* Name;
        bool Distinct;
        bool OrderDesc; // ORDER BY K DESC, else no ORDER BY
        // First counts from 1, so the SQLite query uses OFFSET First - 1. For "top 3 from 2" that
        // is OFFSET 1, giving 2, 2, 3; with DISTINCT, duplicates go before counting and the answer
        // is 2, 3, 4.
        int64_t First, Count;
        const char* Lite; // the same rows asked of SQLite
    } cases[] = {
        {"top 0", false, false, 1, 0, "SELECT K FROM L LIMIT 0"},
        {"first past the end", false, false, 20, 5, "SELECT K FROM L LIMIT 5 OFFSET 19"},
        {"top 3 from 2", false, false, 2, 3, "SELECT K FROM L LIMIT 3 OFFSET 1"},
        {"distinct top 3 from 2", true, false, 2, 3,
         "SELECT DISTINCT K FROM L LIMIT 3 OFFSET 1"},
        {"distinct sorted top 2", true, true, 1, 2,
         "SELECT DISTINCT K FROM L ORDER BY K DESC LIMIT 2"},
        {"sorted top 4 from 3", false, true, 3, 4,
         "SELECT K FROM L ORDER BY K DESC LIMIT 4 OFFSET 2"},
        {"distinct sorted past the end", true, true, 9, 5,
         "SELECT DISTINCT K FROM L ORDER BY K DESC LIMIT 5 OFFSET 8"},
    };
    for (const auto& c : cases) {
        auto root = Leaf();
        root->SetResultFields({0}, c.Distinct);
        root->SetTopRowCount(c.First, c.Count);
        // The 1 is a position in the select list counted from 1, and the flag after it asks for
        // descending order. NULL then comes last, as in SQLite.
        if (c.OrderDesc) root->SetOrderBy({{u"", u"", 1, true, false}}, u"");
        root->Execute(true);
        const std::vector<Row> ours = RowsOf(*root->GetResultDataset());
        const std::vector<Row> lite = LiteRows(c.Lite);
        if (c.OrderDesc)
            EXPECT_EQ(ours, lite) << c.Name;
        else if (!c.Distinct)
            EXPECT_EQ(ours, lite) << c.Name; // both in the table's physical order
        else
            EXPECT_EQ(ours, lite) << c.Name; // first occurrences, in order
    }
}

TEST_F(RelationalOperatorTest, OrderByNumberAndNameAlsoOutsideTheSelectList) {
    auto root = Leaf();
    root->SetResultFields({1}, false); // V only
    // A sort column is given by name when the name is filled in, with or without the table name.
    // Rows that tie in both G and K also have equal V, so the exact comparison below does not
    // depend on how ties fall.
    root->SetOrderBy({{u"", u"G", 0, true, false}, {u"L", u"K", -1, false, false}}, u"");
    root->Execute(true);
    TQVLDataSet& out = *root->GetResultDataset();
    EXPECT_EQ(out.FieldCount(), 1); // G and K are projected away
    EXPECT_EQ(RowsOf(out), LiteRows("SELECT V FROM L ORDER BY G DESC, K"));

    auto bad = Leaf();
    bad->SetResultFields({0, 1}, false);
    try {
        // The bad position raises in SetOrderBy itself, before Execute. The message counts from 0,
        // so position 3 is reported as FieldNo = 2 against two fields.
        bad->SetOrderBy({{u"", u"", 3, false, false}}, u"");
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 11666);
        EXPECT_NE(std::string(e.what()).find("FieldNo = 2, number of fields = 2"), std::string::npos);
    }
    // The operator can still be called after the first failure; an unknown column name has its own
    // code.
    EXPECT_EQ(CodeOf([&] { bad->SetOrderBy({{u"", u"nope", -1, false, false}}, u""); }), 30195);
}

// Rows are compared with the values DISTINCT keeps of earlier rows, or through the result table
// once those pass their bound (0: none kept; 200 bytes: the first few only).
TEST_F(RelationalOperatorTest, DistinctComparesValuesEvenWhenEveryHashCollides) {
    for (size_t kept : {size_t{16} << 20, size_t{0}, size_t{200}}) {
        // The setter returns the previous limit, which is put back at the end of the pass. The
        // checks between are EXPECTs, which do not return, so a mismatch cannot skip that.
        const size_t old = SetDistinctKeptBytesLimit(kept);
        for (bool collide : {false, true}) {
            // With the filter every row hashes to 7, so the hash no longer separates rows and the
            // comparison of values has to. An empty function removes the filter again.
            SetRowHashFilter(collide ? TQVLRowHashFunction([](uint64_t) { return uint64_t{7}; })
                                     : TQVLRowHashFunction());
            // Two columns, and one whole number with NULLs (told apart by the number itself
            // unless a filter is installed over the hashes).
            for (const bool one : {false, true}) {
                // Both column lists leave eight rows of the twelve. The rows are sorted on both
                // sides, so this checks which rows remain and not their order.
                auto root = Leaf();
                root->SetResultFields(one ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1},
                                      true);
                root->Execute(true);
                EXPECT_EQ(Sorted(RowsOf(*root->GetResultDataset())),
                          Sorted(LiteRows(one ? "SELECT DISTINCT K FROM L"
                                              : "SELECT DISTINCT K, V FROM L")))
                    << collide << " " << kept << " " << one;
            }
        }
        SetDistinctKeptBytesLimit(old);
    }
    // Text is compared exactly: 'B' and 'b' stay two rows.
    auto root = Leaf();
    // The last pass above left the colliding filter installed, so 'B' and 'b' share a hash here
    // and are kept apart by their values.
    root->SetResultFields({1}, true);
    root->Execute(true);
    EXPECT_EQ(Sorted(RowsOf(*root->GetResultDataset())),
              Sorted(LiteRows("SELECT DISTINCT V FROM L")));
}

TEST_F(RelationalOperatorTest, DuplicateNamesTakeThePrefixAndDisplayNamesFollow) {
    auto root = Leaf();
    // This is the operator's own list, so the changes take effect directly. After the two appends
    // the links are K under alias A, V, G, and K twice under alias B, at positions 0 to 4.
    std::vector<TQVLFieldLink>& links = root->FieldLinks();
    links[0].TableAlias = u"A";
    TQVLFieldLink second = links[0];
    second.TableAlias = u"B";
    links.push_back(second);
    links.push_back(second);
    root->SetResultFields({0, 3, 4}, false);
    root->Execute(true);
    TQVLDataSet& out = *root->GetResultDataset();
    ASSERT_EQ(out.FieldCount(), 3);
    EXPECT_EQ(out.Fields(0)->FieldName, u"K");
    // The first K keeps its plain name, the second takes its alias as prefix, and the third, whose
    // prefixed name is taken too, gets a number.
    EXPECT_EQ(out.Fields(1)->FieldName, u"B_K");
    EXPECT_EQ(out.Fields(2)->FieldName, u"B_K_1");
    EXPECT_EQ(root->FieldLinks()[4].DisplayName, u"B_K_1");
}

TEST_F(RelationalOperatorTest, IntoGetsExactlyTheRowsInSortOrder) {
    for (bool sorted : {false, true}) {
        auto root = Leaf();
        root->SetResultFields({0, 1}, false);
        if (sorted) root->SetOrderBy({{u"", u"K", 0, false, false}}, u"");
        // Each pass writes its own table, so the second does not meet the one left by the first.
        const WideString into = sorted ? u"R2" : u"R1";
        root->SetResultTable(true, into, Name);
        root->Execute(true);
        // The operator is destroyed before the table is opened, which shows that the INTO table
        // outlives it.
        root.reset();
        TQVLTable r(nullptr);
        r.SetInMemory(true);
        r.SetDatabaseName(Name);
        r.SetTableName(into);
        r.Open();
        const std::vector<Row> ours = RowsOf(r);
        if (sorted) {
            // Ties in K compare as multisets.
            const std::vector<Row> lite = LiteRows("SELECT K, V FROM L ORDER BY K");
            ASSERT_EQ(ours.size(), lite.size());
            // The key column is compared in sequence to prove the sort, then whole rows as a
            // sorted set to prove that none is lost or doubled.
            std::vector<std::string> keysOurs, keysLite;
            for (const Row& x : ours) keysOurs.push_back(x[0]);
            for (const Row& x : lite) keysLite.push_back(x[0]);
            EXPECT_EQ(keysOurs, keysLite);
            EXPECT_EQ(Sorted(ours), Sorted(lite));
        } else {
            EXPECT_EQ(ours, LiteRows("SELECT K, V FROM L"));
        }
        r.Close();
    }
}

TEST_F(RelationalOperatorTest, ParametrisedTreeRerunsIntoTheSameResult) {
    auto root = Leaf();
    root->SetParametrized(true);
    root->SetResultFields({0}, true);
    root->Execute(true);
    TQVLDataSet* first = root->GetResultDataset();
    // The twelve rows hold 1 to 7 and NULL in K, so DISTINCT leaves eight.
    EXPECT_EQ(RowsOf(*first).size(), 8u);
    {
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName(Name);
        t.SetTableName(u"L");
        t.Open();
        t.Append();
        t.FieldByName(u"K")->SetAsInteger(99);
        t.Post();
        t.Close();
    }
    // Asks for the result to be filled again by the next Execute, which must read the row added
    // meanwhile.
    root->SetRestartMaterialization(true);
    root->Execute(true);
    // The dataset object stays the same, so a pointer taken after the first run remains usable.
    // Nine rows are the old eight and 99; old rows kept beside the new ones would make 17.
    EXPECT_EQ(root->GetResultDataset(), first);
    EXPECT_EQ(RowsOf(*first).size(), 9u);
}

// A leaf that fails when it reaches row FailAt.
class TFailingLeaf : public TTestLeaf {
public:
    // FailAt counts calls of InternalNext. With 5, four moves succeed and the fifth throws, after
    // First and those moves have reached five rows.
    TFailingLeaf(const AnsiString& Db, int32_t FailAt) : TTestLeaf(Db, u"L"), FFailAt(FailAt) {}
    void InternalNext() override {
        // Throws before the base class moves, so the source stays on its current row. First does
        // not reset the counter.
        if (++FRow == FFailAt) throw EQVLException(12345, "row failed");
        TTestLeaf::InternalNext();
    }

private:
    int32_t FFailAt;
    int32_t FRow = 0;
};

TEST_F(RelationalOperatorTest, SortedTopOverManyRowsKeepsTheRowsOfAFullSort) {
    TQVLTable t(nullptr);
    t.SetInMemory(true);
    t.SetDatabaseName(Name);
    t.SetTableName(u"L");
    t.Open();
    for (int i = 0; i < 700; ++i) {
        // 37 and 101 share no factor, so any 101 consecutive i give each key once, and 700 rows
        // give each key six or seven times. For i = 3 the key is 111 % 101 = 10.
        const int k = (i * 37) % 101; // many ties
        t.Append();
        t.FieldByName(u"K")->SetAsInteger(k);
        t.FieldByName(u"G")->SetAsInteger(i);
        t.Post();
        Lite_("INSERT INTO L VALUES (" + std::to_string(k) + ", NULL, " + std::to_string(i) + ")");
    }
    t.Close();
    // The table now has 712 rows. The cases take the top, a short range near the start, one from
    // the middle, nothing at all, and a range from row 700 that finds only 13 of the 50 rows asked
    // for.
    const struct {
        int64_t First, Count;
        bool Desc;
    } cases[] = {{1, 10, true}, {5, 3, false}, {300, 5, false}, {1, 0, true}, {700, 50, false}};
    for (const auto& c : cases) {
        auto root = Leaf();
        // With K alone selected, tied rows look alike, so the result can be compared exactly with
        // SQLite's.
        root->SetResultFields({0}, false);
        root->SetTopRowCount(c.First, c.Count);
        root->SetOrderBy({{u"", u"", 1, c.Desc, false}}, u"");
        root->Execute(true);
        EXPECT_EQ(RowsOf(*root->GetResultDataset()),
                  LiteRows("SELECT K FROM L ORDER BY K" + std::string(c.Desc ? " DESC" : "") +
                           " LIMIT " + std::to_string(c.Count) + " OFFSET " +
                           std::to_string(c.First - 1)))
            << c.First << "," << c.Count;
    }
}

// The sorted result's index is built after the copy from the sorted keys: NULL first ascending,
// last descending, and equal keys in reading order while the keys fit one sorted run. Keys of
// several runs still come sorted (the later runs go in entry by entry, equal keys anywhere
// among their equals), with every row.
TEST_F(RelationalOperatorTest, SortedResultIsSortedInOneRunAndInSeveral) {
    TQVLTable t(nullptr);
    t.SetInMemory(true);
    t.SetDatabaseName(Name);
    t.SetTableName(u"L");
    // Removes the fixture's rows; the expected rows here come from src, not from SQLite.
    t.EmptyTable();
    t.Open();
    struct TSrc {
        std::optional<int> K;
        const char* V;
        int G;
    };
    const char* const texts[] = {"a", "B", "A", "b", nullptr};
    std::vector<TSrc> src;
    for (int i = 0; i < 700; ++i) {
        // K is NULL for multiples of 53, 14 rows in all. The texts cycle through a, A, NULL, B, b,
        // so keys tie in different letter case, while G is unique and tells tied rows apart.
        TSrc r{(i % 53 == 0) ? std::optional<int>() : std::optional<int>((i * 37) % 101),
               texts[(i * 7) % 5], i};
        t.Append();
        if (r.K) t.FieldByName(u"K")->SetAsInteger(*r.K);
        if (r.V) t.FieldByName(u"V")->SetAsString(r.V);
        t.FieldByName(u"G")->SetAsInteger(i);
        t.Post();
        src.push_back(r);
    }
    t.Close();
    const int64_t defaultRunBytes = TQVLBTreeIndex::GetBuildRunBytes();
    // Restores the run size when the test ends, including when an ASSERT returns early.
    struct TRestore {
        int64_t Bytes;
        ~TRestore() { TQVLBTreeIndex::SetBuildRunBytes(Bytes); }
    } restore{defaultRunBytes};
    // 200 bytes is far too little for 700 keys, so the second pass splits them into several runs.
    for (const int64_t runBytes : {defaultRunBytes, int64_t{200}}) {
        TQVLBTreeIndex::SetBuildRunBytes(runBytes);
        for (const bool byText : {false, true})
            for (const bool desc : {false, true}) {
                auto root = Leaf();
                root->SetResultFields({byText ? 1 : 0, 2}, false);
                // The last flag makes the sort ignore letter case and is set for the text key
                // only.
                root->SetOrderBy({{u"", u"", 1, desc, byText}}, u"");
                root->Execute(true);
                // A key of -1 stands for NULL, below every value; text keys compare lower case.
                auto key = [&](const TSrc& R) {
                    if (byText) return R.V == nullptr ? -1 : std::tolower(R.V[0]);
                    return R.K ? *R.K : -1;
                };
                std::vector<TSrc> want = src;
                // The stable sort keeps tied rows in reading order. Descending uses a reversed
                // comparison rather than a reversed result, which would turn the ties around too.
                std::stable_sort(want.begin(), want.end(), [&](const TSrc& A, const TSrc& B) {
                    return desc ? key(A) > key(B) : key(A) < key(B);
                });
                std::vector<Row> expected;
                for (const TSrc& r : want)
                    expected.push_back(
                        {byText ? (r.V ? r.V : "NULL") : (r.K ? std::to_string(*r.K) : "NULL"),
                         std::to_string(r.G)});
                std::vector<Row> got = RowsOf(*root->GetResultDataset());
                const std::string label = "run bytes " + std::to_string(runBytes) +
                                          (byText ? " text" : " int") + (desc ? " desc" : "");
                if (runBytes == defaultRunBytes) {
                    EXPECT_EQ(got, expected) << label;
                    continue;
                }
                ASSERT_EQ(got.size(), expected.size()) << label;
                // Tied texts may come in any order across runs, so "a" can stand where "A" is
                // expected; lower case on both sides makes the position check fair.
                auto lower = [](std::string T) {
                    for (char& c : T) c = static_cast<char>(std::tolower(c));
                    return T;
                };
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(lower(got[i][0]), lower(expected[i][0])) << label << " row " << i;
                EXPECT_EQ(Sorted(got), Sorted(expected)) << label;
            }
    }
}

// Looks the table up through a separate component, so the answer does not depend on the operator's
// own state.
bool TemporaryTableExists(const WideString& Name) {
    TQVLTable t(nullptr);
    t.SetTemporary(true);
    t.SetTableName(Name);
    return t.Exists();
}

TEST_F(RelationalOperatorTest, FailureAtRowKFreesTheTemporaryTables) {
    // With DISTINCT the rows go in through the dataset, without through the table's cursor.
    for (const bool distinct : {true, false}) {
        auto root = std::make_unique<TFailingLeaf>(Name, 5);
        root->SetResultFields({0}, distinct);
        root->SetOrderBy({{u"", u"", 1, false, false}}, u"");
        EXPECT_EQ(CodeOf([&] { root->Execute(true); }), 12345) << distinct;
        EXPECT_FALSE(root->IsMaterialized());
        // The name is copied while the operator still exists, since it is needed after the
        // operator and its dataset are gone.
        const WideString made = static_cast<TQVLTable*>(root->GetResultDataset())->GetTableName();
        ASSERT_FALSE(made.empty());
        EXPECT_TRUE(TemporaryTableExists(made)); // the half-made result
        root.reset();
        // Destroying the operator is what removes the half-made table; the failed Execute leaves
        // it in place.
        EXPECT_FALSE(TemporaryTableExists(made)) << distinct;
    }
}

} // namespace
} // namespace qvl
