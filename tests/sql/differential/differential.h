// The differential runner of SQL results: tables load into a memory database, a disk database
// and SQLite; a statement runs through TQVLQuery on both of ours and, translated, on SQLite;
// the rows must agree. Rows compare as multisets unless the case names the result columns its
// ORDER BY fixes: then those columns must come in SQLite's order and the rows of equal keys
// compare as multisets. Numbers with a fraction compare within a relative tolerance.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/components/database.h"

namespace qvl::difftest {

using Value = std::optional<std::string>; // nullopt: NULL
using Row = std::vector<Value>;

struct Column {
    std::string Name;
    std::string Type; // our type: INTEGER, LARGEINT, FLOAT, VARCHAR(n), BOOLEAN
};

struct Table {
    std::string Name;
    std::vector<Column> Columns;
    // Column names of each index; an entry "NOCASE" makes ours case-insensitive, "UNIQUE"
    // makes it unique on both sides, "DESC" makes every column of it descending on both.
    std::vector<std::vector<std::string>> Indexes;
    std::vector<Row> Rows;
};

struct Case {
    std::string Sql;                // our dialect
    std::string LiteSql;            // SQLite's text when the translation does not fit
    std::vector<size_t> OrderKeys;  // result columns the ORDER BY fixes, in order
    std::string Skip;               // a dialect difference: why SQLite is not asked
    std::vector<Row> Expected;      // our expected answer where SQLite is skipped
};

// Our dialect to SQLite's: TOP n[,m] to LIMIT/OFFSET, types, bracketed names.
std::string TranslateForSQLite(const std::string& Sql);
std::string TranslateType(const std::string& Type);

class Runner {
public:
    // Databases named Prefix_MEM and Prefix_DISK (the disk file in Folder).
    Runner(const std::string& Prefix, const std::string& Folder);
    ~Runner();

    void Load(const Table& T);
    // Empty when every database agrees; else what differs.
    std::string Check(const Case& C);
    // The rows of Sql through TQVLQuery on our database (memory or disk).
    std::vector<Row> Ours(const std::string& Sql, bool Disk);
    std::vector<Row> Lite(const std::string& Sql);
    // Runs a statement that returns no rows (a view, a change) on all three databases.
    void Exec(const std::string& Sql, const std::string& LiteSql = "");
    const AnsiString& MemoryName() const noexcept { return FMemName; }
    const AnsiString& DiskName() const noexcept { return FDiskName; }

private:
    AnsiString FMemName, FDiskName;
    std::unique_ptr<TQVLDatabase> FMem, FDisk;
    sqlite3* FLite = nullptr;
};

// Whether the two answers agree under the case's ordering rule.
std::string Compare(const std::vector<Row>& Ours, const std::vector<Row>& Theirs,
                    const std::vector<size_t>& OrderKeys);

} // namespace qvl::difftest
