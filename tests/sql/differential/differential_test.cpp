// The differential runner over a stand-in query statement: SELECT [DISTINCT] [TOP n[,m]] * FROM
// t [ORDER BY c [DESC], ...], built on the real cursor statement and operator base over a leaf
// that reads the whole table. The query statements of the SQL layer replace it case by case.
#include "tests/sql/differential/differential.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/field_types.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "sql/processor/sql_processors.h"
#include "sql/sql_startup.h"
#include "sql/statements/sql_cursor_command.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

class TTableLeaf : public TQVLAO {
public:
    TTableLeaf(const TQVLSQLDatabaseParams& P, const WideString& Table)
        : TQVLAO(P.Session, nullptr, nullptr, nullptr, Table, u""),
          FSource(std::make_unique<TQVLTable>(nullptr)) {
        FIsAOTable = true;
        FSource->SetInMemory(P.InMemory);
        FSource->SetDatabaseName(P.DatabaseName);
        FSource->SetTableName(Table);
        FSource->Open();
        for (int32_t i = 0; i < FSource->FieldDefs().Count(); ++i) {
            const TFieldDef* d = FSource->FieldDefs().Items(i);
            TQVLFieldLink l;
            l.FieldName = d->Name;
            l.TableName = Table;
            l.FieldType = FieldTypeToAdvancedFieldType(d->DataType);
            l.FieldSize = d->Size;
            l.Dataset = FSource.get();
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

class TStandInSelect : public TQVLSQLCursorCommand {
public:
    using TQVLSQLCursorCommand::TQVLSQLCursorCommand;
    void Parse() override {
        GetCurrentToken(); // SELECT
        GetNextToken();
        if (IsReservedWord(Token, rwDISTINCT)) {
            FDistinct = true;
            GetNextToken();
        }
        if (IsReservedWord(Token, rwTOP)) {
            GetNextToken();
            FTop = std::stoll(WideToUtf8(Token.Text));
            GetNextToken();
            if (Token.TokenType == tktComma) {
                GetNextToken();
                FFirst = std::stoll(WideToUtf8(Token.Text));
                GetNextToken();
            }
        }
        GetNextToken(); // past *
        GetNextToken(); // past FROM
        TableName = Token.Text;
        GetNextToken();
        if (IsReservedWord(Token, rwORDER)) {
            GetNextToken(); // BY
            while (GetNextToken()) {
                TQVLSortSpecification item;
                item.ColumnName = Token.Text;
                item.ColumnNumber = -1;
                if (GetNextToken() && IsReservedWord(Token, rwDESC)) {
                    item.Descending = true;
                    GetNextToken();
                }
                OrderBySpecs.push_back(item);
                if (Token.TokenType != tktComma) break;
            }
        }
        CheckNoTokenLeft();
    }
    std::unique_ptr<TQVLAO> BuildAOTree(TQVLBaseSession*, TQVLSQLParams*) override {
        auto leaf = std::make_unique<TTableLeaf>(FDatabaseParams, TableName);
        if (FDistinct) leaf->ApplyDistinct();
        if (FTop >= 0) leaf->SetTopRowCount(FFirst, FTop);
        if (!OrderBySpecs.empty()) leaf->SetOrderBy(OrderBySpecs, u"");
        return leaf;
    }

private:
    bool FDistinct = false;
    int64_t FTop = -1;
    int64_t FFirst = -1;
};

class SQLDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        SetStatementFactory(skUnion, [](TQVLLexer& L, const TQVLSQLDatabaseParams& P, void*) {
            return TQVLSQLCommand::Build(std::make_unique<TStandInSelect>(&L, P, nullptr));
        });
        static std::atomic<int32_t> next{0};
        R = std::make_unique<difftest::Runner>("DIFF" + std::to_string(++next),
                                               Dir.Path().string());
        using difftest::Value;
        difftest::Table t{"T",
                          {{"K", "INTEGER"}, {"V", "VARCHAR(20)"}, {"F", "FLOAT"}},
                          {{"K"}},
                          {}};
        const int keys[] = {3, 1, 2, 2, 5, 4, 1, 6};
        for (size_t i = 0; i < std::size(keys); ++i)
            t.Rows.push_back({Value(std::to_string(keys[i])),
                              i == 3 ? Value() : Value("v" + std::to_string(keys[i] % 3)),
                              Value(std::to_string(keys[i]) + ".25")});
        R->Load(t);
    }
    void TearDown() override {
        R.reset();
        SetStatementFactory(skUnion, nullptr);
        StopDatasets();
    }
    testkit::TempDir Dir;
    std::unique_ptr<difftest::Runner> R;
};

TEST_F(SQLDifferential, TranslationTableRewritesOurDialect) {
    EXPECT_EQ(difftest::TranslateForSQLite("SELECT DISTINCT TOP 3,2 * FROM T ORDER BY K"),
              "SELECT DISTINCT * FROM T ORDER BY K LIMIT 3 OFFSET 1");
    EXPECT_EQ(difftest::TranslateForSQLite("SELECT TOP 0 [my col] FROM T"),
              "SELECT \"my col\" FROM T LIMIT 0 OFFSET 0");
    EXPECT_EQ(difftest::TranslateType("LARGEINT"), "INTEGER");
    EXPECT_EQ(difftest::TranslateType("FLOAT"), "REAL");
}

TEST_F(SQLDifferential, ComparisonRulesCatchWhatDiffers) {
    using difftest::Row;
    using difftest::Value;
    const std::vector<Row> a = {{Value("1"), Value("x")}, {Value("1"), Value("y")},
                                {Value("2"), Value()}};
    const std::vector<Row> tiesSwapped = {{Value("1"), Value("y")}, {Value("1"), Value("x")},
                                          {Value("2"), Value()}};
    EXPECT_EQ(difftest::Compare(a, tiesSwapped, {0}), "");       // ties as multisets
    EXPECT_NE(difftest::Compare(a, {a[2], a[0], a[1]}, {0}), ""); // keys out of order
    EXPECT_EQ(difftest::Compare(a, {a[2], a[0], a[1]}, {}), "");  // no ORDER BY
    EXPECT_NE(difftest::Compare(a, {a[0], a[1]}, {}), "");        // a row missing
    EXPECT_EQ(difftest::Compare({{Value("0.1")}}, {{Value("0.1000000000001")}}, {}), "");
    EXPECT_NE(difftest::Compare({{Value("0.1")}}, {{Value("0.11")}}, {}), "");
    EXPECT_NE(difftest::Compare({{Value()}}, {{Value("")}}, {}), ""); // NULL is not ''
}

TEST_F(SQLDifferential, StandInQueriesAgreeWithSQLite) {
    const difftest::Case cases[] = {
        {"SELECT * FROM T", "", {}, "", {}},
        {"SELECT DISTINCT * FROM T", "", {}, "", {}},
        {"SELECT * FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT * FROM T ORDER BY K DESC, F", "", {0, 2}, "", {}},
        {"SELECT TOP 3,2 * FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT TOP 0 * FROM T", "", {}, "", {}},
        {"SELECT TOP 4,20 * FROM T ORDER BY K", "", {0}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

} // namespace
} // namespace qvl
