/*
 * Each operation that touches stored data builds a statement and passes it through one function,
 * which prepares, binds, steps and finalizes it and returns the rows as text. A cursor is just a
 * number mapped to a table name, so cursors over one table share no position or cache, and each
 * call reads the database's current state. Values go in as optional text and are turned back into
 * numbers on reading. Failures surface as exceptions, which callers can treat as a refusal.
 */
#include "tests/server/scenario_sqlite_client.h"

#include <stdexcept>

namespace qvl::scenario {

namespace {

// Being noreturn lets the value-returning overrides below consist of this call alone, with no
// return statement.
[[noreturn]] void NotOffered() { throw std::logic_error("a SQLite cursor has no position"); }

std::optional<std::string> TextOf(const std::optional<int32_t>& V) {
    if (!V) return std::nullopt;
    return std::to_string(*V);
}

// An empty string is stored as NULL, so a row with an empty S counts under S IS NULL; Locate turns
// that NULL back into an empty S.
std::optional<std::string> TextOf(const std::string& S) {
    if (S.empty()) return std::nullopt;
    return S;
}

} // namespace

TSQLiteScenarioClient::TSQLiteScenarioClient() {
    if (sqlite3_open(":memory:", &FDb) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
}

TSQLiteScenarioClient::~TSQLiteScenarioClient() { sqlite3_close(FDb); }

// Values are bound as text even for K and V: the INTEGER affinity of those columns converts "10"
// to 10 on storing and in the comparison K = ?.
TTextRows TSQLiteScenarioClient::Run(const std::string& SQL,
                                     const std::vector<std::optional<std::string>>& Values) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FDb, SQL.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(FDb));
    for (size_t i = 0; i < Values.size(); ++i) {
        // SQLite numbers parameters from 1, so Values[0] fills the first question mark.
        const int at = static_cast<int>(i) + 1;
        if (Values[i]) sqlite3_bind_text(st, at, Values[i]->c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(st, at);
    }
    TTextRows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
        }
        rows.push_back(std::move(row));
    }
    // Finalized before the result code is looked at, so a failed step, such as a duplicate key,
    // leaves no open statement behind to keep sqlite3_close from closing the database.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(FDb));
    return rows;
}

void TSQLiteScenarioClient::CreateTable(const std::string& Table) {
    Run("CREATE TABLE " + Table + " (K INTEGER PRIMARY KEY, V INTEGER, S VARCHAR(20), B BLOB)");
}

// The index name is ignored and the table is not looked up here, so a wrong name fails only at the
// first statement using the cursor. Numbers start at 1 and are not reused after a close.
int32_t TSQLiteScenarioClient::OpenTable(const std::string& Table, const std::string&) {
    const int32_t id = FNextCursor++;
    FCursors[id] = Table;
    return id;
}

void TSQLiteScenarioClient::CloseTable(int32_t Cursor) { FCursors.erase(Cursor); }

const std::string& TSQLiteScenarioClient::TableOf(int32_t Cursor) const {
    const auto it = FCursors.find(Cursor);
    if (it == FCursors.end()) throw std::runtime_error("no such cursor");
    return it->second;
}

int64_t TSQLiteScenarioClient::RecordCount(int32_t Cursor) {
    return std::stoll(Run("SELECT COUNT(*) FROM " + TableOf(Cursor)).at(0).at(0));
}

std::optional<TRow> TSQLiteScenarioClient::First(int32_t) { NotOffered(); }
std::optional<TRow> TSQLiteScenarioClient::Last(int32_t) { NotOffered(); }
std::optional<TRow> TSQLiteScenarioClient::Next(int32_t) { NotOffered(); }
std::optional<TRow> TSQLiteScenarioClient::Prior(int32_t) { NotOffered(); }
std::optional<TRow> TSQLiteScenarioClient::GoTo(int32_t, int64_t) { NotOffered(); }
void TSQLiteScenarioClient::BeginEdit(int32_t, int32_t) { NotOffered(); }
void TSQLiteScenarioClient::Cancel(int32_t, int32_t) { NotOffered(); }
std::string TSQLiteScenarioClient::ReadBLOB(int32_t, int32_t) { NotOffered(); }

std::optional<TRow> TSQLiteScenarioClient::Locate(int32_t Cursor, int32_t Key) {
    const TTextRows rows =
        Run("SELECT K, V, S FROM " + TableOf(Cursor) + " WHERE K = ?", {std::to_string(Key)});
    if (rows.empty()) return std::nullopt;
    TRow r;
    r.K = std::stoi(rows[0][0]);
    if (rows[0][1] != "NULL") r.V = std::stoi(rows[0][1]);
    if (rows[0][2] != "NULL") r.S = rows[0][2];
    return r;
}

std::vector<TRow> TSQLiteScenarioClient::Rows(int32_t Cursor) {
    std::vector<TRow> out;
    for (const auto& row : Run("SELECT K FROM " + TableOf(Cursor) + " ORDER BY K"))
        out.push_back(*Locate(Cursor, std::stoi(row[0])));
    return out;
}

void TSQLiteScenarioClient::Insert(int32_t Cursor, const TRow& Row,
                                   const std::optional<std::string>& Blob) {
    Run("INSERT INTO " + TableOf(Cursor) + " (K, V, S, B) VALUES (?, ?, ?, ?)",
        {std::to_string(Row.K), TextOf(Row.V), TextOf(Row.S), Blob});
}

void TSQLiteScenarioClient::Edit(int32_t Cursor, int32_t Key, const TRow& Row,
                                 const std::optional<std::string>& Blob) {
    // An UPDATE that matches no row succeeds in SQLite, so a missing key has to be detected
    // beforehand.
    if (!Locate(Cursor, Key)) throw std::runtime_error("no row " + std::to_string(Key));
    Run("UPDATE " + TableOf(Cursor) + " SET K = ?, V = ?, S = ?" + (Blob ? ", B = ?" : "") +
            " WHERE K = ?",
        Blob ? std::vector<std::optional<std::string>>{std::to_string(Row.K), TextOf(Row.V),
                                                       TextOf(Row.S), Blob, std::to_string(Key)}
             : std::vector<std::optional<std::string>>{std::to_string(Row.K), TextOf(Row.V),
                                                       TextOf(Row.S), std::to_string(Key)});
}

void TSQLiteScenarioClient::Delete(int32_t Cursor, int32_t Key) {
    if (!Locate(Cursor, Key)) throw std::runtime_error("no row " + std::to_string(Key));
    Run("DELETE FROM " + TableOf(Cursor) + " WHERE K = ?", {std::to_string(Key)});
}

void TSQLiteScenarioClient::StartTransaction() { Run("BEGIN"); }
void TSQLiteScenarioClient::Commit() { Run("COMMIT"); }
void TSQLiteScenarioClient::Rollback() { Run("ROLLBACK"); }

int64_t TSQLiteScenarioClient::Execute(const std::string& SQL) {
    Run(SQL);
    // SQLite's count is that of the latest completed INSERT, UPDATE or DELETE on the connection,
    // so it describes SQL only when SQL is one of these.
    return sqlite3_changes(FDb);
}

TTextRows TSQLiteScenarioClient::Query(const std::string& SQL) { return Run(SQL); }

} // namespace qvl::scenario
