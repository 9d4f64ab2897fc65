// The differential corpus: generated and hand-written scripts on a memory database, a disk
// database and SQLite.
#include "tests/sql/differential/corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "dataset/datasets.h"
#include "sql/sql_startup.h"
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
                  std::map<std::string, int>* Classified = nullptr) {
        for (uint64_t seed : Seeds) {
            const Script s = Generate(seed, Steps);
            const RunResult r = corpus::Run(s, Dir.Path().string());
            if (Statements) *Statements += r.Statements;
            if (Classified)
                for (const auto& [name, n] : r.Classified) (*Classified)[name] += n;
            if (r.Fault) {
                const Script reduced = Reduce(s, Dir.Path().string());
                ADD_FAILURE() << Report(s, reduced, r);
            }
        }
    }

    testkit::TempDir Dir;
};

TEST_F(SQLCorpus, SeedsFromEnvironment) {
    size_t steps = 300;
    const std::vector<uint64_t> seeds = SeedsFromEnvironment(steps);
    if (seeds.empty()) GTEST_SKIP() << "QVL_CORPUS_SEEDS=first:count not set";
    size_t statements = 0;
    std::map<std::string, int> classified;
    RunSeeds(seeds, steps, &statements, &classified);
    std::cout << statements << " statements on each side\n";
    for (const auto& [name, n] : classified) std::cout << "  " << n << " explained by " << name << "\n";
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
