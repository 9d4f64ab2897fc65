// The differential corpus: a seeded generator of schemas, data and statements of the grammar
// our dialect shares with SQLite, run statement by statement on a memory database, a disk
// database and SQLite. After every statement the three must agree on the rows, on failing or
// not, on the rows affected and on the content of every table. A disagreement is either
// explained by one of the dialect rules (each tied to an entry of the dialect list in
// docs/decisions-sql.md, and proven by running SQLite's text rewritten to our answer) or a
// fault; a fault is reduced to the shortest statement sequence that still disagrees.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/components/database.h"
#include "tests/sql/differential/differential.h"

namespace qvl {
class TQVLFileIO;
}

namespace qvl::corpus {

using difftest::Row;
using difftest::Value;

// The dialect rules. Each changes SQLite's text (or how its answer is read) so that it gives
// our dialect's answer; a disagreement is classified by a rule only when the rewritten SQLite
// statement then agrees with both of ours.
enum TRule : uint32_t {
    rTwoValued = 1u << 0,      // a comparison, IN and EXISTS never give NULL
    rEmptyTextIsNull = 1u << 1, // '' compares as NULL
    rSumOfNulls = 1u << 2,     // SUM of only NULLs (or of no row) is 0
    rEmptyGroup = 1u << 3,     // GROUP BY over no row gives one row
};

struct TRuleInfo {
    TRule Rule;
    const char* Name;  // as the dialect list names it
};
const std::vector<TRuleInfo>& Rules();
std::string RuleNames(uint32_t Rules);

// How a statement is written for one side: ours, or SQLite's with some rules applied.
struct Dialect {
    bool Lite = false;
    uint32_t Rules = 0;
};
using Text = std::function<std::string(const Dialect&)>;

enum class Kind { Query, Change, Transaction, Definition };

struct Statement {
    Kind K = Kind::Query;
    Text Sql;
    std::vector<size_t> OrderKeys; // result columns the ORDER BY fixes
    std::string Ours() const { return Sql(Dialect{}); }
    std::string Lite(uint32_t Rules = 0) const { return Sql(Dialect{true, Rules}); }
    // The rules whose rewriting changes this statement's SQLite text.
    uint32_t RulesThatApply() const;
    // A statement written the same way on both sides but for the shared translation.
    static Statement Same(Kind K, const std::string& Ours, std::vector<size_t> OrderKeys = {});
    // Rewritten: SQLite's text under a set of rules (the first whose rules are all asked).
    static Statement Pair(Kind K, const std::string& Ours, const std::string& Lite,
                          std::vector<size_t> OrderKeys = {},
                          std::vector<std::pair<uint32_t, std::string>> Rewritten = {});
};

struct Script {
    uint64_t Seed = 0;
    size_t Requested = 0;             // the statement count asked of the generator
    std::vector<std::string> Tables;  // every table the script makes, compared after changes
    std::vector<Statement> Setup;     // schema and data
    std::vector<Statement> Steps;     // the statements under test
    // Hand-written scripts: the steps whose disagreement a rule must explain, with the rule.
    std::vector<std::pair<size_t, uint32_t>> Expected;
};

// The generated script of a seed: 2-4 tables with their data, then Count statements.
Script Generate(uint64_t Seed, size_t Count);
// A hand-written script (tests/data/sql_corpus/*.sql). Lines: a statement written the same on
// both sides (after the shared translation), or "ours: ..." followed by "lite: ..."; "order: 0,1"
// before a query names its order keys; "---" starts the steps (before it: schema and data);
// "#" starts a comment line. After a step, "under rule name: ..." gives SQLite's text under
// that rule, and "expect: rule name [+ rule name]" says which rules explain its disagreement
// (the step must disagree, and be explained by exactly those).
Script Load(const std::string& Path);

// The kind of a statement by its first word.
Kind KindOf(const std::string& Sql);

// Our dialect to SQLite's for a statement written the same on both sides: TOP n as LIMIT,
// START TRANSACTION as BEGIN, DROP INDEX t.i as DROP INDEX i, the column types.
std::string TranslateStatement(const std::string& Ours);

struct Outcome {
    bool Failed = false;
    std::string Error;
    std::vector<Row> Rows;
    int64_t Affected = -1;
    std::vector<std::vector<Row>> Contents; // every table's rows after a change
};

// The three databases of one run.
class Sides {
public:
    Sides(const std::string& Prefix, const std::string& Folder);
    ~Sides();
    Outcome Ours(const Statement& S, bool Disk, const std::vector<std::string>& Tables);
    Outcome Lite(const std::string& Sql, Kind K, const std::vector<std::string>& Tables);
    sqlite3* LiteDb() const noexcept { return FLite; }

private:
    std::vector<Row> OurRows(const std::string& Sql, bool Disk);
    std::vector<Row> LiteRows(const std::string& Sql, std::string* Error);
    std::shared_ptr<TQVLFileIO> FOldIO;
    std::string FFile;
    AnsiString FMemName, FDiskName;
    std::unique_ptr<TQVLDatabase> FMem, FDisk;
    sqlite3* FLite = nullptr;
};

// Empty when the outcomes agree; else what differs.
std::string Differ(const Outcome& Ours, const Outcome& Theirs, const Statement& S);

// Runs the statement on SQLite and compares with our outcome. Empty when they agree, or when
// SQLite's text rewritten by some of the rules that change it gives our outcome (those rules in
// Tag, SQLite's database then changed by the rewritten statement); else what differs.
std::string Explain(Sides& Db, const Statement& St, const Outcome& Ours,
                    const std::vector<std::string>& Tables, uint32_t& Tag);

struct Finding {
    size_t Step = 0;       // index into Steps
    std::string What;
    std::string Sql;
};

struct RunResult {
    size_t Statements = 0;                  // statements run on each side
    std::map<std::string, int> Classified;  // rule names -> disagreements they explain
    std::vector<std::pair<size_t, uint32_t>> Tags; // step, rules that explained it
    std::optional<Finding> Fault;           // the first unclassified disagreement
    std::map<std::string, int> Failures;    // native codes of the steps that failed (on all sides)
};

// Runs the script on fresh databases (their files in Folder) and stops at the first fault.
RunResult Run(const Script& S, const std::string& Folder);

// The shortest prefix-and-subsequence of the steps (greedy: chunks, then single statements)
// that still gives an unclassified disagreement.
Script Reduce(const Script& S, const std::string& Folder, size_t MaxRuns = 300);

// The failure report: seed, schema and data script, the reduced statements and how to run
// them again.
std::string Report(const Script& Whole, const Script& Reduced, const RunResult& Result);

// Whether the runner is asked to run the seeds given by the environment (QVL_CORPUS_SEEDS
// "first:count", QVL_CORPUS_STEPS).
std::vector<uint64_t> SeedsFromEnvironment(size_t& Steps);

} // namespace qvl::corpus
