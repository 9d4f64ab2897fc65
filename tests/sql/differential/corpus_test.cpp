// The differential corpus: generated and hand-written scripts on a memory database, a disk
// database and SQLite.
#include "tests/sql/differential/corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>

#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using namespace corpus;

class SQLCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
    }
    void TearDown() override { StopDatasets(); }

    // Runs the seeds; a fault fails the test with its reduced report.
    void RunSeeds(const std::vector<uint64_t>& Seeds, size_t Steps, size_t* Statements = nullptr,
                  std::map<std::string, int>* Classified = nullptr,
                  std::map<std::string, int>* Failures = nullptr) {
        for (uint64_t seed : Seeds) {
            const Script s = Generate(seed, Steps);
            const RunResult r = corpus::Run(s, Dir.Path().string());
            if (Statements) *Statements += r.Statements;
            if (Classified)
                for (const auto& [name, n] : r.Classified) (*Classified)[name] += n;
            if (Failures)
                for (const auto& [code, n] : r.Failures) (*Failures)[code] += n;
            if (r.Fault) {
                const Script reduced = Reduce(s, Dir.Path().string());
                ADD_FAILURE() << Report(s, reduced, r);
            }
        }
    }

    testkit::TempDir Dir;
};

// The seeds CI runs: more than 2,000 statements, each on the three sides.
TEST_F(SQLCorpus, FixedSeedsAgreeOnAllThreeSides) {
    size_t statements = 0;
    std::map<std::string, int> classified;
    RunSeeds({1, 2, 3, 4, 5, 6, 7, 8}, 260, &statements, &classified);
    EXPECT_GE(statements, 2000u);
    // The run meets the dialect differences it is built to meet, and explains them.
    EXPECT_GT(classified.size(), 2u);
}

// With < answering as <=, the corpus finds the wrong rows and reduces them to a short script.
TEST_F(SQLCorpus, WrongComparisonOperatorIsCaught) {
    struct TSwitch {
        TSwitch() { TQVLExprNodeComparison::SetLessAnswersLessOrEqualForTests(true); }
        ~TSwitch() { TQVLExprNodeComparison::SetLessAnswersLessOrEqualForTests(false); }
    } wrong;
    std::optional<std::string> report;
    for (uint64_t seed = 1; seed <= 8 && !report; ++seed) {
        const Script s = Generate(seed, 260);
        const RunResult r = corpus::Run(s, Dir.Path().string());
        if (!r.Fault) continue;
        const Script reduced = Reduce(s, Dir.Path().string());
        EXPECT_LE(reduced.Steps.size(), 5u);
        EXPECT_NE(reduced.Steps.back().Ours().find('<'), std::string::npos);
        report = Report(s, reduced, r);
    }
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(report->find("scripts/sql_corpus "), std::string::npos) << *report;
    EXPECT_NE(report->find("CREATE TABLE"), std::string::npos) << *report;
}

TEST_F(SQLCorpus, SeedsFromEnvironment) {
    size_t steps = 300;
    const std::vector<uint64_t> seeds = SeedsFromEnvironment(steps);
    if (seeds.empty()) GTEST_SKIP() << "QVL_CORPUS_SEEDS=first:count not set";
    size_t statements = 0;
    std::map<std::string, int> classified, failures;
    RunSeeds(seeds, steps, &statements, &classified, &failures);
    std::cout << statements << " statements on each side\n";
    for (const auto& [name, n] : classified) std::cout << "  " << n << " explained by " << name << "\n";
    for (const auto& [code, n] : failures) std::cout << "  " << n << " failed on every side with " << code << "\n";
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// Each hand-written script agrees on all three sides, but for the steps it marks as explained by
// a rule, and those are explained by exactly that rule.
TEST_F(SQLCorpus, HandWrittenScripts) {
    size_t files = 0;
    // QVL_CORPUS_DATA names another folder of scripts (to run one script alone).
    const char* other = std::getenv("QVL_CORPUS_DATA");
    for (const auto& entry :
         std::filesystem::directory_iterator(other && *other ? other : QVL_CORPUS_DATA_DIR)) {
        if (entry.path().extension() != ".sql") continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        const Script s = Load(entry.path().string());
        const RunResult r = corpus::Run(s, Dir.Path().string());
        if (r.Fault) {
            ADD_FAILURE() << "step " << r.Fault->Step << ": " << r.Fault->Sql << "\n" << r.Fault->What;
            continue;
        }
        EXPECT_EQ(r.Tags, s.Expected);
    }
    EXPECT_GT(files, 0u);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// Each dialect rule explains its own case (SQLite's rewritten text gives our answer) and
// rejects a near miss: the same statement with our answer off by one row.
TEST_F(SQLCorpus, RulesExplainTheirCaseAndRejectANearMiss) {
    struct TRuleCase {
        TRule Rule;
        Kind K;
        std::string Ours, Rewritten;
    };
    const TRuleCase cases[] = {
        {rTwoValued, Kind::Query, "SELECT K FROM E WHERE I <> 1",
         "SELECT K FROM E WHERE coalesce(I <> 1, 1)"},
        {rTwoValued, Kind::Query, "SELECT K FROM E WHERE NOT (I IN (1, NULL))",
         "SELECT K FROM E WHERE NOT coalesce(I IN (1, NULL), 0)"},
        {rEmptyTextIsNull, Kind::Query, "SELECT K FROM E WHERE S = ''",
         "SELECT K FROM E WHERE S IS NULL"},
        {rEmptyTextIsNull, Kind::Change, "UPDATE E SET S = '' WHERE K = 1",
         "UPDATE E SET S = NULL WHERE K = 1"},
        {rSumOfNulls, Kind::Query, "SELECT K, SUM(I) FROM E WHERE K = 2 GROUP BY K",
         "SELECT K, coalesce(SUM(I), 0) FROM E WHERE K = 2 GROUP BY K"},
        {rEmptyGroup, Kind::Query, "SELECT S, COUNT(*) FROM E WHERE K > 5 GROUP BY S",
         "SELECT S, COUNT(*) FROM E WHERE K > 5 GROUP BY S UNION ALL SELECT NULL, 0 "
         "WHERE NOT EXISTS (SELECT 1 FROM E WHERE K > 5)"},
    };
    for (const TRuleCase& c : cases) {
        SCOPED_TRACE(c.Ours);
        for (bool nearMiss : {false, true}) {
            Sides db("RULES", Dir.Path().string());
            const std::vector<std::string> tables = {"E"};
            uint32_t tag = 0;
            for (const char* sql : {"CREATE TABLE E (K INTEGER, S VARCHAR(8), I INTEGER)",
                                    "INSERT INTO E VALUES (1, 'a', 1)",
                                    "INSERT INTO E VALUES (2, NULL, NULL)",
                                    "INSERT INTO E VALUES (3, 'b', 5)"}) {
                const Statement st = Statement::Same(KindOf(sql), sql);
                ASSERT_EQ(Explain(db, st, db.Ours(st, false, tables), tables, tag), "");
            }
            const std::string lite = TranslateStatement(c.Ours);
            const Statement st = Statement::Pair(c.K, c.Ours, lite, {}, {{c.Rule, c.Rewritten}});
            EXPECT_EQ(st.RulesThatApply(), static_cast<uint32_t>(c.Rule));
            Outcome ours = db.Ours(st, nearMiss, tables);
            if (nearMiss) {
                // Our answer off by one row: no rule may explain it.
                std::vector<Row>& rows = c.K == Kind::Query ? ours.Rows : ours.Contents.at(0);
                if (rows.empty()) rows.push_back({Value("9")});
                else rows.pop_back();
            }
            const std::string what = Explain(db, st, ours, tables, tag);
            if (nearMiss) {
                EXPECT_NE(what, "");
                EXPECT_EQ(tag, 0u);
            } else {
                EXPECT_EQ(what, "");
                EXPECT_EQ(tag, static_cast<uint32_t>(c.Rule)) << RuleNames(tag);
            }
        }
    }
}

// The rule set and the dialect list in the docs name the same rules.
TEST_F(SQLCorpus, DialectListNamesEveryRule) {
    const std::filesystem::path root =
        std::filesystem::path(QVL_CORPUS_DATA_DIR).parent_path().parent_path().parent_path();
    std::ifstream in(root / "docs" / "decisions-sql.md");
    std::stringstream doc;
    doc << in.rdbuf();
    ASSERT_FALSE(doc.str().empty());
    for (const TRuleInfo& r : Rules())
        EXPECT_NE(doc.str().find(std::string("rule \"") + r.Name + "\""), std::string::npos) << r.Name;
}

} // namespace
} // namespace qvl
