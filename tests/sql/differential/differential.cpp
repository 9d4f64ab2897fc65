/*
 * Keeps one set of tables in a memory database, a disk database and an in-memory SQLite, runs a
 * statement on them and describes as text where the answers differ. Load fills all three from one
 * Table and Exec changes all three, so their contents stay comparable; both have to come before
 * the Check that reads those contents. Check fetches the rows of our two databases, takes the
 * wanted rows from SQLite or from the case, and hands each pair to Compare. Every cell travels as
 * optional text, so numbers are matched by value and not by spelling. A SQLite call that fails in
 * Load or Exec is recorded as a GoogleTest expectation and the run goes on.
 */
#include "tests/sql/differential/differential.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/db_common.h"

namespace qvl::difftest {

namespace {

// Ties our type name to SQLite's column type and to the field type used when TQVLTable builds the
// table. VARCHAR(n) has no entry because its length must be parsed out of the name.
struct TTypeRule {
    const char* Ours;
    const char* Lite;
    TFieldType Field;
};
// The type translation table.
const TTypeRule kTypes[] = {
    {"INTEGER", "INTEGER", ftInteger}, {"LARGEINT", "INTEGER", ftLargeint},
    {"FLOAT", "REAL", ftFloat},        {"BOOLEAN", "INTEGER", ftBoolean},
    {"DATE", "TEXT", ftDate},          {"MEMO", "TEXT", ftMemo},
    {"WIDEMEMO", "TEXT", ftWideMemo}, {"SMALLINT", "INTEGER", ftSmallint},
};

// Size is nonzero only for VARCHAR(n): "VARCHAR(20)" gives ftString with Size 20. VARCHAR matches
// in either case, but the table's names must be spelled exactly as listed.
TFieldType FieldTypeOf(const std::string& Type, int32_t& Size) {
    Size = 0;
    std::smatch m;
    if (std::regex_match(Type, m, std::regex(R"(VARCHAR\((\d+)\))", std::regex::icase))) {
        Size = std::stoi(m[1]);
        return ftString;
    }
    for (const TTypeRule& r : kTypes)
        if (Type == r.Ours) return r.Field;
    // The failure is not fatal, so a usable type is still returned and the load continues.
    ADD_FAILURE() << "no type rule for " << Type;
    return ftInteger;
}

// Numbers are quoted too: SQLite's column affinity turns '5' back into a number in an INTEGER or
// REAL column. NULL stays unquoted, which keeps it apart from the empty text ''.
std::string Quote(const Value& V) {
    if (!V) return "NULL";
    std::string out = "'";
    for (char c : *V) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The whole text must be consumed, so "12a" and the empty text do not count as numbers. D is
// meaningful only when the result is true.
bool Numeric(const std::string& S, double& D) {
    char* end = nullptr;
    D = std::strtod(S.c_str(), &end);
    return !S.empty() && end == S.c_str() + S.size();
}

// NULL equals only NULL, never the empty text. Texts that both read as numbers match by value, so
// "1" equals "1.0", whatever the column's type.
bool SameValue(const Value& A, const Value& B) {
    if (!A || !B) return !A && !B;
    if (*A == *B) return true;
    double x, y;
    // The tolerance is relative above 1 and absolute below it: 1000000 and 1000000.0005 agree,
    // since 0.0005 is under 1e-9 * 1000000 = 0.001, while near zero the limit is 1e-9.
    if (Numeric(*A, x) && Numeric(*B, y))
        return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
    return false;
}

std::string Show(const Row& R) {
    std::string out = "(";
    for (size_t i = 0; i < R.size(); ++i) out += (i ? ", " : "") + (R[i] ? *R[i] : "NULL");
    return out + ")";
}

// Multiset equality with the value rule: each row of A takes one equal row of B.
bool SameMultiset(std::vector<Row> A, std::vector<Row> B) {
    // With equal sizes and one row of B used up per row of A, nothing can be left over in B at the
    // end.
    if (A.size() != B.size()) return false;
    for (const Row& a : A) {
        auto hit = std::find_if(B.begin(), B.end(), [&](const Row& b) {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!SameValue(a[i], b[i])) return false;
            return true;
        });
        if (hit == B.end()) return false;
        // Removing the matched row makes duplicates count: for 1, 1, 2 against 1, 2, 2 the second
        // 1 finds no partner. B is a copy, so the caller's rows stay intact.
        B.erase(hit);
    }
    return true;
}

} // namespace

std::string TranslateType(const std::string& Type) {
    for (const TTypeRule& r : kTypes)
        if (Type == r.Ours) return r.Lite;
    return Type; // VARCHAR(n) reads the same
}

std::string TranslateForSQLite(const std::string& Sql) {
    // Brackets go first, so the TOP search below works on text that already has SQLite's quoted
    // names.
    std::string s = std::regex_replace(Sql, std::regex(R"(\[([^\]]*)\])"), "\"$1\"");
    std::smatch m;
    // Anchored at the start, so only the TOP of the outermost leading SELECT is rewritten; one in
    // a subquery stays as written.
    const std::regex top(R"(^(\s*SELECT\s+(?:DISTINCT\s+)?)TOP\s+(\d+)(?:\s*,\s*(\d+))?\s+)",
                         std::regex::icase);
    if (std::regex_search(s, m, top)) {
        // The second number is a row position counted from 1, while OFFSET counts rows to skip:
        // "SELECT TOP 5, 3 K FROM T" becomes "SELECT K FROM T LIMIT 5 OFFSET 2". LIMIT goes at the
        // very end because it must follow any ORDER BY. A start of 0 is clamped to offset 0.
        const long n = std::stol(m[2]);
        const long first = m[3].matched ? std::stol(m[3]) : 1;
        s = m[1].str() + m.suffix().str() + " LIMIT " + std::to_string(n) + " OFFSET " +
            std::to_string(std::max(first - 1, 0L));
    }
    return s;
}

// Prefix goes into both database names and the disk file's name. Queries and tables reach the
// databases by these names, so both are opened here and stay open until the destructor.
Runner::Runner(const std::string& Prefix, const std::string& Folder)
    : FMemName(Prefix + "_MEM"), FDiskName(Prefix + "_DISK") {
    FMem = std::make_unique<TQVLDatabase>(nullptr);
    FMem->SetInMemory(true);
    FMem->SetDatabaseName(FMemName);
    FMem->Open();
    FDisk = std::make_unique<TQVLDatabase>(nullptr);
    FDisk->SetDatabaseName(FDiskName);
    FDisk->SetDatabaseFileNameAnsi(Folder + "/" + Prefix + ".qvl");
    FDisk->CreateDatabase();
    FDisk->Open();
    EXPECT_EQ(sqlite3_open(":memory:", &FLite), SQLITE_OK);
}

Runner::~Runner() {
    sqlite3_close(FLite);
    FDisk->Close();
    FMem->Close();
}

void Runner::Load(const Table& T) {
    // SQLite reads every name quoted, so that names with blanks or brackets load as they are.
    auto name = [](const std::string& N) { return "\"" + N + "\""; };
    std::string create = "CREATE TABLE " + name(T.Name) + " (";
    for (size_t i = 0; i < T.Columns.size(); ++i)
        create += (i ? ", " : "") + name(T.Columns[i].Name) + " " + TranslateType(T.Columns[i].Type);
    EXPECT_EQ(sqlite3_exec(FLite, (create + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (size_t k = 0; k < T.Indexes.size(); ++k) {
        std::string cols;
        // The markers are collected before any column is written, since DESC may stand after the
        // columns it applies to: {"A", "B", "DESC"} gives "A DESC, B DESC".
        bool unique = false, descending = false;
        for (const std::string& c : T.Indexes[k]) {
            unique = unique || c == "UNIQUE";
            descending = descending || c == "DESC";
        }
        for (const std::string& c : T.Indexes[k])
            if (c != "NOCASE" && c != "UNIQUE" && c != "DESC")
                cols += (cols.empty() ? "" : ", ") + c + (descending ? " DESC" : "");
        const std::string ix = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                               name(T.Name + "_I" + std::to_string(k)) +
                               " ON " + name(T.Name) + " (" + cols + ")";
        EXPECT_EQ(sqlite3_exec(FLite, ix.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (const Row& r : T.Rows) {
        std::string ins = "INSERT INTO " + name(T.Name) + " VALUES (";
        for (size_t i = 0; i < r.size(); ++i) ins += (i ? ", " : "") + Quote(r[i]);
        EXPECT_EQ(sqlite3_exec(FLite, (ins + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << ins;
    }
    for (bool disk : {false, true}) {
        TQVLTable t(nullptr);
        t.SetInMemory(!disk);
        t.SetDatabaseName(disk ? FDiskName : FMemName);
        t.SetTableName(Utf8ToWide(T.Name));
        for (const Column& c : T.Columns) {
            int32_t size;
            const TFieldType type = FieldTypeOf(c.Type, size);
            t.FieldDefs().Add(Utf8ToWide(c.Name), type, size, false);
        }
        // The same markers become option bits here, and the remaining names are joined with
        // semicolons instead of commas.
        for (size_t k = 0; k < T.Indexes.size(); ++k) {
            std::string cols;
            TIndexOptions options{};
            for (const std::string& c : T.Indexes[k]) {
                if (c == "NOCASE" || c == "UNIQUE" || c == "DESC") {
                    options = static_cast<TIndexOptions>(
                        options | (c == "NOCASE" ? ixCaseInsensitive
                                   : c == "UNIQUE" ? ixUnique
                                                   : ixDescending));
                    continue;
                }
                cols += (cols.empty() ? "" : ";") + c;
            }
            t.IndexDefs().Add(Utf8ToWide(T.Name + "_I" + std::to_string(k)), Utf8ToWide(cols),
                              options);
        }
        t.CreateTable();
        t.Open();
        for (const Row& r : T.Rows) {
            t.Append();
            // A NULL cell is left unassigned rather than set to empty text.
            for (size_t i = 0; i < r.size(); ++i)
                if (r[i]) t.Fields(static_cast<int32_t>(i))->SetAsString(*r[i]);
            t.Post();
        }
        t.Close();
    }
}

std::vector<Row> Runner::Ours(const std::string& Sql, bool Disk) {
    TQVLQuery q(nullptr);
    q.SetInMemory(!Disk);
    q.SetDatabaseName(Disk ? FDiskName : FMemName);
    q.SetSQL(Utf8ToWide(Sql));
    q.Open();
    std::vector<Row> rows;
    TQVLVariant v;
    for (q.First(); !q.Eof(); q.Next()) {
        Row r;
        for (int32_t i = 0; i < q.FieldCount(); ++i) {
            q.GetFieldValue(v, i, false, true);
            r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
            // The variant is reused for every cell, so it is cleared to keep one cell's value out
            // of the next.
            v.SetNull();
        }
        rows.push_back(r);
    }
    q.Close();
    return rows;
}

std::vector<Row> Runner::Lite(const std::string& Sql) {
    sqlite3_stmt* st = nullptr;
    // If the text does not prepare, st stays null: the loop is skipped, the answer is empty and
    // finalizing null does nothing.
    EXPECT_EQ(sqlite3_prepare_v2(FLite, Sql.c_str(), -1, &st, nullptr), SQLITE_OK) << Sql;
    std::vector<Row> rows;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // The pointer is null for SQL NULL and valid only until the next step, so the text is
            // copied into the row at once.
            const unsigned char* t = sqlite3_column_text(st, i);
            r.push_back(t ? Value(reinterpret_cast<const char*>(t)) : Value());
        }
        rows.push_back(r);
    }
    sqlite3_finalize(st);
    return rows;
}

void Runner::Exec(const std::string& Sql, const std::string& LiteSql) {
    for (bool disk : {false, true}) {
        TQVLQuery q(nullptr);
        q.SetInMemory(!disk);
        q.SetDatabaseName(disk ? FDiskName : FMemName);
        q.SetSQL(Utf8ToWide(Sql));
        q.ExecSQL();
    }
    const std::string lite = LiteSql.empty() ? TranslateForSQLite(Sql) : LiteSql;
    EXPECT_EQ(sqlite3_exec(FLite, lite.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << lite;
}

std::string Compare(const std::vector<Row>& Ours, const std::vector<Row>& Theirs,
                    const std::vector<size_t>& OrderKeys) {
    std::ostringstream out;
    auto dump = [&](const char* Name, const std::vector<Row>& Rows) {
        out << Name << ":";
        for (const Row& r : Rows) out << " " << Show(r);
        out << "\n";
    };
    bool same = SameMultiset(Ours, Theirs);
    // Equal keys at each position, on top of equal multisets, leave ties free: with key 0, (1,a)
    // (1,b) agrees with (1,b) (1,a), but (2,c) (1,a) does not agree with (1,a) (2,c).
    if (same && !OrderKeys.empty()) {
        // The keys in order; the rows of one key run compare as multisets (done above).
        for (size_t i = 0; i < Ours.size() && same; ++i)
            for (size_t k : OrderKeys)
                if (k >= Ours[i].size() || !SameValue(Ours[i][k], Theirs[i][k])) same = false;
    }
    if (same) return "";
    dump("ours", Ours);
    dump("SQLite", Theirs);
    return out.str();
}

std::string Runner::Check(const Case& C) {
    std::string faults;
    const std::vector<Row> mem = Ours(C.Sql, false);
    const std::vector<Row> disk = Ours(C.Sql, true);
    std::vector<Row> want;
    // A case with a Skip reason never reaches SQLite; its Expected rows take that place, and both
    // of our databases are still checked.
    if (C.Skip.empty())
        want = Lite(C.LiteSql.empty() ? TranslateForSQLite(C.Sql) : C.LiteSql);
    else
        want = C.Expected;
    // Each database is compared with the wanted rows separately, so a fault in one does not hide a
    // fault in the other.
    if (std::string f = Compare(mem, want, C.OrderKeys); !f.empty())
        faults += C.Sql + " (memory)\n" + f;
    if (std::string f = Compare(disk, want, C.OrderKeys); !f.empty())
        faults += C.Sql + " (disk)\n" + f;
    return faults;
}

} // namespace qvl::difftest
