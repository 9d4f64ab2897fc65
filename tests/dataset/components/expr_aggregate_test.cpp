/*
 * Feeds rows by hand into single aggregate nodes and compares the outcome with SQLite's answer or
 * with a literal. A test calls Init to begin a group, stores a value in a settable operand node,
 * calls Accumulate, and reads GetDataValue at the end of the group. Other tests follow the value
 * table behind a DISTINCT node from one group to the next and check that it goes when the node
 * does. The last test parses LAST_AUTOINC against real tables, in memory and on disk. Refusals are
 * mostly matched by the engine's numeric error code.
 */
#include "sqlexpr/expr_aggregate_nodes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

// An operand whose value the test sets before each row.
class TFeed : public TQVLExprNode {
public:
    explicit TFeed(TQVLAdvancedFieldType Type, int32_t Size = 0)
        : TQVLExprNode(nullptr, doUNDEFINED, false, false), FType(Type), FSize(Size) {}
    TQVLVariant* GetDataValue() override { return &Value; }
    TQVLAdvancedFieldType GetDataType() override { return FType; }
    int32_t GetDataSize() override { return FSize; }
    bool HasNullValues() override { return ReportsNull; }
    // The new node gets the type and size only; the current Value and the ReportsNull flag stay
    // behind.
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression*) override {
        return std::make_unique<TFeed>(FType, FSize);
    }
    // When true, the operand claims to be NULL whatever Value holds: the COUNT test puts 5 and
    // still expects 0.
    bool ReportsNull = false;

private:
    TQVLAdvancedFieldType FType;
    int32_t FSize;
};

using Row = std::optional<std::string>; // nullopt: NULL

// The aggregate over one group of integers (as text for strings).
struct Agg {
    std::unique_ptr<TQVLExprNodeAggregated> Node;
    // Borrowed: the constructor releases the operand to Node, so this pointer must not outlive it.
    // It is null for doCOUNTALL, which has no operand, and Put relies on that to skip setting a
    // value.
    TFeed* Feed = nullptr;
    Agg(TQVLDataOperator Op, TQVLAdvancedFieldType Type, bool Distinct = false, bool Desc = false,
        const char16_t* Separator = nullptr) {
        auto feed = std::make_unique<TFeed>(Type, Type == aftString ? 20 : 0);
        // Taken before release() empties the smart pointer, because Put needs the address for each
        // later row.
        Feed = feed.get();
        std::unique_ptr<TFeed> sep;
        if (Separator != nullptr) {
            sep = std::make_unique<TFeed>(aftWideString, 10);
            sep->Value.SetAsWideString(Separator);
        }
        // For doCOUNTALL the node gets no operand and feed keeps the object, which is freed just
        // below.
        Node = std::make_unique<TQVLExprNodeAggregated>(
            nullptr, Op, Op == doCOUNTALL ? nullptr : feed.release(), sep.release(), Distinct,
            Desc);
        // Feed would point to a destroyed object once the constructor returns, so it is cleared
        // together with the operand.
        if (Op == doCOUNTALL) {
            feed.reset();
            Feed = nullptr;
        }
    }
    // Adds one row with a count of 1. Type has to be the type given to the constructor, since it
    // selects the setter that writes the operand's value.
    void Put(const Row& R, TQVLAdvancedFieldType Type) {
        if (Feed == nullptr) {
            Node->Accumulate(1);
            return;
        }
        if (!R) {
            Feed->Value.Clear(AdvancedFieldTypeToBaseFieldType(Type));
        } else if (Type == aftString) {
            Feed->Value.SetAsString(*R);
        } else if (Type == aftDouble) {
            Feed->Value.SetAsDouble(std::stod(*R));
        } else {
            // The remaining types are read as integers, so the text must be one: stoi would throw
            // on "a" before the aggregate saw the row.
            Feed->Value.SetAsInteger(std::stoi(*R));
        }
        Node->Accumulate(1);
    }
    // The result as text, "NULL" for NULL.
    std::string Result() {
        TQVLVariant* v = Node->GetDataValue();
        if (v->GetIsNull()) return "NULL";
        // Fractional results use the same "%.6g" as Sqlite(), so equal numbers give equal texts:
        // 2.0 becomes "2" on both sides and 1.5 becomes "1.5".
        if (v->IsNumericDataType() && !v->IsIntegerDataType()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6g", v->GetAsDouble());
            return buf;
        }
        return v->GetAsString();
    }
};

// SQLite's answer for Select over a table t(x) holding Rows.
std::string Sqlite(const std::string& Select, const std::vector<Row>& Rows, bool Text) {
    // Each call builds and drops its own in-memory database, so no rows carry over. With Text the
    // column is TEXT and values are quoted; otherwise the column has no type and the literals stay
    // integers. A text row must not contain a single quote, because it is placed between quotes as
    // it stands.
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, Text ? "CREATE TABLE t(x TEXT)" : "CREATE TABLE t(x)", nullptr, nullptr,
                 nullptr);
    for (const Row& r : Rows) {
        // With Text, "b" gives VALUES ('b'); without it, "3" gives VALUES (3). A nullopt gives
        // VALUES (NULL) in both cases.
        std::string sql = "INSERT INTO t VALUES (" + (r ? (Text ? "'" + *r + "'" : *r) : "NULL") + ")";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, Select.c_str(), -1, &st, nullptr);
    // Stays "?" when the statement yields no row, which cannot be mistaken for a number or NULL.
    std::string out = "?";
    if (sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
            out = "NULL";
        } else if (sqlite3_column_type(st, 0) == SQLITE_FLOAT) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6g", sqlite3_column_double(st, 0));
            out = buf;
        } else {
            // The text belongs to the statement, so it is copied into out before the finalize
            // below.
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    }
    // The statement goes first: sqlite3_close refuses a connection that still has an open
    // statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// GoogleTest calls TearDown after the test body has returned, so the nodes and databases local to
// a test are gone before the datasets are stopped.
class AggregateTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
    }
    void TearDown() override { StopDatasets(); }
};

TEST_F(AggregateTest, FunctionsWithNullsAndDistinctAgreeWithSqlite) {
    // Five values and two NULLs: SUM is 10 and SUM(DISTINCT) 6, COUNT is 5, COUNT(DISTINCT) 3 and
    // COUNT(*) 7. The distinct average is 6 / 3 = 2, which divides evenly, so integer division and
    // SQLite's floating point agree on it.
    const std::vector<Row> ints = {"3", std::nullopt, "1", "3", "2", std::nullopt, "1"};
    const struct {
        TQVLDataOperator Op;
        bool Distinct;
        const char* Sql;
    } cases[] = {
        {doSUM, false, "SUM(x)"},          {doSUM, true, "SUM(DISTINCT x)"},
        {doMIN, false, "MIN(x)"},          {doMAX, false, "MAX(x)"},
        {doCOUNT, false, "COUNT(x)"},      {doCOUNT, true, "COUNT(DISTINCT x)"},
        {doCOUNTALL, false, "COUNT(*)"},   {doAVG, true, "AVG(DISTINCT x) * 1.0"},
    };
    for (const auto& c : cases) {
        Agg a(c.Op, aftInteger, c.Distinct);
        // The same node takes the whole group twice. If Init kept the old total, the second SUM
        // would be 20 instead of 10.
        for (int group = 0; group < 2; ++group) { // Init resets
            a.Node->Init();
            for (const Row& r : ints)
                a.Put(r, aftInteger);
            EXPECT_EQ(a.Result(), Sqlite("SELECT " + std::string(c.Sql) + " FROM t", ints, false))
                << c.Sql;
        }
    }
    // Dialect: SUM of only NULLs is 0, AVG divides in the sum's type.
    Agg sum(doSUM, aftInteger);
    // Three states are told apart: no row yet gives NULL, while a single NULL row already turns
    // the result into 0.
    sum.Node->Init();
    EXPECT_EQ(sum.Result(), "NULL");
    sum.Put(std::nullopt, aftInteger);
    EXPECT_EQ(sum.Result(), "0");
    Agg avg(doAVG, aftInteger);
    avg.Node->Init();
    EXPECT_EQ(avg.Result(), "NULL");
    avg.Put("1", aftInteger);
    avg.Put("2", aftInteger);
    // (1 + 2) / 2 is cut to 1 in integers; the same rows as doubles give 1.5 below.
    EXPECT_EQ(avg.Result(), "1");
    Agg avgd(doAVG, aftDouble);
    avgd.Node->Init();
    avgd.Put("1", aftDouble);
    avgd.Put("2", aftDouble);
    EXPECT_EQ(avgd.Result(), "1.5");
    // An operand that reports NULL values counts as NULL.
    Agg count(doCOUNT, aftInteger);
    count.Node->Init();
    count.Feed->ReportsNull = true;
    count.Put("5", aftInteger);
    EXPECT_EQ(count.Result(), "0");
    // SUM of text refuses.
    Agg text(doSUM, aftString);
    text.Node->Init();
    // Init accepts the text operand; the exception comes with the first row.
    EXPECT_THROW(text.Put("a", aftString), EQVLException);
}

TEST_F(AggregateTest, GroupConcatOrdersSeparatesAndJoinsIntegers) {
    const std::vector<Row> words = {"b", "a", "c", "a", std::nullopt};
    // A null Sep selects the comma. The NULL row adds neither a text nor a separator, so five rows
    // give the four entries "a,a,b,c", and DISTINCT drops the second "a".
    const struct {
        bool Distinct, Desc;
        const char16_t* Sep;
        const char* Expected;
    } cases[] = {
        {false, false, nullptr, "a,a,b,c"},
        {false, true, nullptr, "c,b,a,a"},
        {true, false, u";", "a;b;c"},
        {true, true, nullptr, "c,b,a"},
    };
    for (const auto& c : cases) {
        Agg a(doGROUP_CONCAT, aftString, c.Distinct, c.Desc, c.Sep);
        a.Node->Init();
        for (const Row& r : words)
            a.Put(r, aftString);
        EXPECT_EQ(a.Result(), c.Expected);
    }
    // SQLite agrees on the distinct values in order.
    EXPECT_EQ(Sqlite("SELECT GROUP_CONCAT(x, ';') FROM (SELECT DISTINCT x FROM t ORDER BY x)",
                     words, true),
              "a;b;c");
    Agg ints(doGROUP_CONCAT, aftInteger);
    EXPECT_EQ(ints.Node->GetDataType(), aftWideChar);
    ints.Node->Init();
    // As text, "10" would sort before "9". The expected "-1,9,10" therefore shows that the values
    // are ordered as numbers and turned into text only for the joined result.
    for (const char* v : {"10", "9", "-1"})
        ints.Put(v, aftInteger);
    EXPECT_EQ(ints.Result(), "-1,9,10");
    EXPECT_TRUE(ints.Node->GetDataValue()->IsWideStringDataType());
}

TEST_F(AggregateTest, StdDevMatchesPythonsSampleDeviation) {
    // statistics.stdev([2, 4, 4, 4, 5, 5, 7, 9]) = 2.138089935299395
    Agg a(doSTDDEV, aftInteger);
    a.Node->Init();
    EXPECT_EQ(a.Result(), "NULL");
    a.Put("5", aftInteger);
    EXPECT_EQ(a.Result(), "0");
    // Drops the 5 from above. Were it still counted, there would be nine values and the result
    // would be sqrt(32 / 8) = 2. With the eight values the mean is 5, the squared deviations add
    // up to 32, and sqrt(32 / 7) is the expected 2.138.
    a.Node->Init();
    for (const char* v : {"2", "4", "4", "4", "5", "5", "7", "9"})
        a.Put(v, aftInteger);
    EXPECT_NEAR(a.Node->GetDataValue()->GetAsDouble(), 2.138089935299395, 1e-12);
    // Two values are the smallest group with a spread: mean 3, squared deviations 1 + 1, divided
    // by n - 1 = 1.
    Agg b(doSTDDEV, aftInteger);
    b.Node->Init();
    b.Put("2", aftInteger);
    b.Put("4", aftInteger);
    EXPECT_NEAR(b.Node->GetDataValue()->GetAsDouble(), std::sqrt(2.0), 1e-12);
}

TEST_F(AggregateTest, ValueTablesLiveInTempAndGoWithTheNode) {
    // Counts the temporary tables through a throwaway table component, so the number before the
    // node exists can be compared with the number after it is gone.
    auto tempTables = [] {
        TQVLWideStringList list;
        TQVLTable probe(nullptr);
        probe.SetTemporary(true);
        probe.GetTableNames(list);
        return list.Count();
    };
    const int32_t before = tempTables();
    WideString name;
    {
        // The block ends the node's life before the tables are counted again.
        Agg a(doCOUNT, aftInteger, true);
        a.Node->Init();
        a.Put("1", aftInteger);
        name = a.Node->ValueTable()->Name();
        EXPECT_EQ(name.rfind(u"TEMPORARY_TABLE_", 0), 0u);
        a.Put("2", aftInteger);
        a.Put("1", aftInteger);
        EXPECT_EQ(a.Result(), "2");
        TQVLExprValueTable* table = a.Node->ValueTable();
        // The next groups keep the same table, open and emptied: none of its values remain.
        for (const char* value : {"2", "3"}) {
            // The first of these groups repeats the value 2, which the group before had stored. It
            // has to count as new again, and the second Put of the same value must not count.
            a.Node->Init();
            EXPECT_EQ(a.Node->ValueTable(), table);
            EXPECT_EQ(table->Name(), name);
            EXPECT_TRUE(table->IsEmpty());
            a.Put(value, aftInteger);
            a.Put(value, aftInteger);
            EXPECT_EQ(a.Result(), "1");
        }
        // A copy starts without a table.
        auto copy = a.Node->MakeCopy(nullptr);
        EXPECT_EQ(static_cast<TQVLExprNodeAggregated*>(copy.get())->ValueTable(), nullptr);
    }
    EXPECT_EQ(tempTables(), before);
    // Before any group a filter finds no value; an operand-less DISTINCT refuses.
    Agg n(doCOUNT, aftInteger);
    // Starts at 0 so that a call which does not throw fails the comparison. The same pattern is
    // repeated for the codes below.
    int32_t code = 0;
    try {
        n.Node->GetDataValue();
    } catch (const EQVLException& e) {
        code = e.NativeError();
    }
    EXPECT_EQ(code, 50401);
    // Distinct is requested without an operand, so there is nothing to store in a value table;
    // Init is the call that raises.
    TQVLExprNodeAggregated bare(nullptr, doCOUNT, nullptr, nullptr, true, false);
    code = 0;
    try {
        bare.Init();
    } catch (const EQVLException& e) {
        code = e.NativeError();
    }
    EXPECT_EQ(code, 11338);
    // A count past 32 bits raises.
    Agg all(doCOUNTALL, aftInteger);
    all.Node->Init();
    // One call stands for 2147483647 rows, the largest 32-bit signed value, so a single further
    // row overflows.
    all.Node->Accumulate(2147483647);
    code = 0;
    try {
        all.Node->Accumulate(1);
    } catch (const EQVLException& e) {
        code = e.NativeError();
    }
    EXPECT_EQ(code, 50603);
    // The refused row must leave the count as it was, not wrapped to a negative number.
    EXPECT_EQ(all.Result(), "2147483647");
}

// LAST_AUTOINC reads the table's counter at every evaluation.
TEST_F(AggregateTest, LastAutoincFollowsInsertsOnMemoryAndDisk) {
    for (bool disk : {false, true}) {
        // Declared before the database and the table, so it is destroyed after both, when the file
        // is no longer open.
        testkit::TempDir dir;
        static std::atomic<int32_t> next{0};
        // The counter is shared by both passes, giving AIMEM1 and then AIDISK2, so a name is not
        // used twice in one process.
        const AnsiString name = (disk ? "AIDISK" : "AIMEM") + std::to_string(++next);
        TQVLDatabase db(nullptr);
        db.SetDatabaseName(name);
        if (disk) {
            db.SetDatabaseFileNameAnsi(dir.File("a.qvl"));
            db.CreateDatabase();
        } else {
            db.SetInMemory(true);
        }
        db.Open();
        TQVLTable t(nullptr);
        if (!disk) t.SetInMemory(true);
        t.SetDatabaseName(name);
        t.SetTableName(u"T");
        t.AdvFieldDefs().Add(u"ID", aftAutoIncSmallint, 0, false);
        t.AdvFieldDefs().Add(u"V", aftInteger, 0, false);
        t.CreateTable();
        t.Open();

        const std::string text = "LAST_AUTOINC(" + name + ".T, ID)";
        TQVLLexer lexer(AnsiToWide(text), nullptr);
        ASSERT_TRUE(lexer.GetNextCommand());
        TQVLExpression e(nullptr, nullptr);
        // Set before parsing, to match the medium of the table that the expression names.
        e.FInMemory = !disk;
        e.ParseForValueExpression(&lexer);
        TQVLExprNode* node = e.GetRoot();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetDataType(), aftAutoIncSmallint);
        EXPECT_EQ(node->GetDataSize(), 0);
        // ID is left unset, so the table assigns it and moves its counter once per row.
        auto insert = [&](int32_t Rows) {
            for (int32_t i = 0; i < Rows; ++i) {
                t.Append();
                t.FieldByName(u"V")->SetAsInteger(i);
                t.Post();
            }
        };
        insert(1);
        // Kept as a plain number because the node is evaluated again below. The same parsed node
        // must then give first + 3 after three more rows, which a value fixed at parse time would
        // not.
        const int64_t first = node->GetDataValue()->GetAsInt64();
        insert(3);
        EXPECT_EQ(node->GetDataValue()->GetAsInt64(), first + 3) << (disk ? "disk" : "memory");
        EXPECT_EQ(node->GetDataValue()->GetDataType(), bftSignedInt16);

        // The table exists but the column does not, so the parser refuses the text before an
        // evaluation takes place.
        TQVLLexer bad(AnsiToWide("LAST_AUTOINC(" + name + ".T, NOPE)"), nullptr);
        ASSERT_TRUE(bad.GetNextCommand());
        TQVLExpression e2(nullptr, nullptr);
        int32_t code = 0;
        try {
            e2.ParseForValueExpression(&bad);
        } catch (const EQVLException& ex) {
            code = ex.NativeError();
        }
        EXPECT_EQ(code, 30337);
        t.Close();
        db.Close();
    }
}

} // namespace
} // namespace qvl
