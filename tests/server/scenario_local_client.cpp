/*
 * Drives the dataset components directly. The client owns one database component under a unique
 * name, and its table and query components reach the database through that name. OpenTable numbers
 * a table component and keeps it in FTables, where the cursor methods look it up through Table,
 * which throws for an unknown number. Changes by key first move the cursor with Find, and an
 * insert or edit ends in PostOrCancel, so a failed one does not leave the table in edit mode.
 */
#include "tests/server/scenario_local_client.h"

#include <atomic>
#include <stdexcept>

#include "core/variant.h"
#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "platform/host_variant.h"

namespace qvl::scenario {

namespace {

AnsiString UniqueDatabaseName() {
    // Two clients in one process must not share a name, or their tables could bind to the wrong
    // database. The first client gets SCENARIOLOCAL1, the second SCENARIOLOCAL2.
    static std::atomic<int32_t> next{0};
    return "SCENARIOLOCAL" + std::to_string(++next);
}

} // namespace

TLocalScenarioClient::TLocalScenarioClient() { FDatabase.SetDatabaseName(UniqueDatabaseName()); }

// Delegating completes the object before the body runs, so the destructor still cleans up when
// Open throws.
TLocalScenarioClient::TLocalScenarioClient(const std::string& DatabaseFile) : TLocalScenarioClient() {
    FDatabase.SetDatabaseFileNameAnsi(DatabaseFile);
    FDatabase.Open();
}

TLocalScenarioClient::~TLocalScenarioClient() {
    // The tables go before the database closes. Left to member destruction they would outlive the
    // Close below. A destructor must not throw, so a failing Close is swallowed.
    FTables.clear();
    try {
        FDatabase.Close();
    } catch (...) {
    }
}

void TLocalScenarioClient::CreateTable(const std::string& Table) {
    TQVLTable t(nullptr);
    t.SetDatabaseName(FDatabase.GetDatabaseName());
    t.SetTableName(Utf8ToWide(Table));
    t.FieldDefs().Add(u"K", ftInteger, 0, true);
    t.FieldDefs().Add(u"V", ftInteger, 0, false);
    t.FieldDefs().Add(u"S", ftString, 20, false);
    t.FieldDefs().Add(u"B", ftBlob, 0, false);
    t.IndexDefs().Add(u"PK", u"K", ixPrimary | ixUnique);
    t.CreateTable();
}

int32_t TLocalScenarioClient::OpenTable(const std::string& Table, const std::string& Index) {
    auto t = std::make_unique<TQVLTable>(nullptr);
    t->SetDatabaseName(FDatabase.GetDatabaseName());
    t->SetTableName(Utf8ToWide(Table));
    if (!Index.empty()) t->SetIndexName(Utf8ToWide(Index));
    t->Open();
    // The number is taken after Open has succeeded, so a failed open uses up no number and leaves
    // no entry behind.
    const int32_t id = FNextCursor++;
    FTables[id] = std::move(t);
    return id;
}

void TLocalScenarioClient::CloseTable(int32_t Cursor) {
    Table(Cursor).Close();
    FTables.erase(Cursor);
}

TQVLTable& TLocalScenarioClient::Table(int32_t Cursor) {
    auto it = FTables.find(Cursor);
    if (it == FTables.end()) throw std::runtime_error("no such cursor");
    return *it->second;
}

TRow TLocalScenarioClient::Current(TQVLTable& T) {
    TRow row;
    // K is the required primary key and is read without a NULL test, unlike V and S.
    row.K = T.FieldByName(u"K")->GetAsInteger();
    TField* v = T.FieldByName(u"V");
    if (!v->IsNull()) row.V = v->GetAsInteger();
    TField* s = T.FieldByName(u"S");
    if (!s->IsNull()) row.S = s->GetAsString();
    return row;
}

void TLocalScenarioClient::Assign(TQVLTable& T, const TRow& Row,
                                  const std::optional<std::string>& Blob) {
    T.FieldByName(u"K")->SetAsInteger(Row.K);
    if (Row.V) T.FieldByName(u"V")->SetAsInteger(*Row.V);
    else T.FieldByName(u"V")->Clear();
    if (!Row.S.empty()) T.FieldByName(u"S")->SetAsString(Row.S);
    else T.FieldByName(u"S")->Clear();
    // Without a BLOB the field is left alone, so an edit keeps the stored one. An empty string is
    // still assigned.
    if (Blob) T.FieldByName(u"B")->SetAsString(*Blob);
}

// The caller has already put the table into insert or edit mode with Append or Edit.
void TLocalScenarioClient::PostOrCancel(TQVLTable& T, const TRow& Row,
                                        const std::optional<std::string>& Blob) {
    try {
        Assign(T, Row, Blob);
        T.Post();
    } catch (...) {
        // A refused change leaves the table browsing, as a remote one does.
        T.Cancel();
        // The caller gets the original error, with its native code, after the table has left edit
        // mode.
        throw;
    }
}

// Leaves the cursor on the row found, which the Edit, Delete or field read after it relies on.
void TLocalScenarioClient::Find(TQVLTable& T, int32_t Key) {
    if (!T.Locate(u"K", Variant(Key), 0)) throw std::runtime_error("no row " + std::to_string(Key));
}

int64_t TLocalScenarioClient::RecordCount(int32_t Cursor) { return Table(Cursor).RecordCount(); }

std::optional<TRow> TLocalScenarioClient::First(int32_t Cursor) {
    TQVLTable& t = Table(Cursor);
    t.First();
    if (t.IsEmpty()) return std::nullopt;
    return Current(t);
}

std::optional<TRow> TLocalScenarioClient::Last(int32_t Cursor) {
    TQVLTable& t = Table(Cursor);
    t.Last();
    if (t.IsEmpty()) return std::nullopt;
    return Current(t);
}

std::optional<TRow> TLocalScenarioClient::Next(int32_t Cursor) {
    TQVLTable& t = Table(Cursor);
    t.Next();
    // Eof is set by the attempt to step past the last row, not by reaching it, so the last row
    // itself is still returned.
    if (t.Eof()) return std::nullopt;
    return Current(t);
}

std::optional<TRow> TLocalScenarioClient::Prior(int32_t Cursor) {
    TQVLTable& t = Table(Cursor);
    t.Prior();
    if (t.Bof()) return std::nullopt;
    return Current(t);
}

std::optional<TRow> TLocalScenarioClient::GoTo(int32_t Cursor, int64_t RecNo) {
    TQVLTable& t = Table(Cursor);
    // Checked before the cast and the move: with 5 rows, 0 and 6 both give none and the cursor
    // stays where it was.
    if (RecNo < 1 || RecNo > t.RecordCount()) return std::nullopt;
    t.SetRecNo(static_cast<int32_t>(RecNo));
    return Current(t);
}

std::optional<TRow> TLocalScenarioClient::Locate(int32_t Cursor, int32_t Key) {
    TQVLTable& t = Table(Cursor);
    if (!t.Locate(u"K", Variant(Key), 0)) return std::nullopt;
    return Current(t);
}

std::vector<TRow> TLocalScenarioClient::Rows(int32_t Cursor) {
    TQVLTable& t = Table(Cursor);
    std::vector<TRow> rows;
    // Walks the cursor itself, so the position is at the end of the table afterwards.
    for (t.First(); !t.Eof(); t.Next()) rows.push_back(Current(t));
    return rows;
}

void TLocalScenarioClient::Refresh(int32_t Cursor) { Table(Cursor).Refresh(); }

void TLocalScenarioClient::Insert(int32_t Cursor, const TRow& Row,
                                  const std::optional<std::string>& Blob) {
    TQVLTable& t = Table(Cursor);
    t.Append();
    PostOrCancel(t, Row, Blob);
}

void TLocalScenarioClient::Edit(int32_t Cursor, int32_t Key, const TRow& Row,
                                const std::optional<std::string>& Blob) {
    TQVLTable& t = Table(Cursor);
    Find(t, Key);
    t.Edit();
    PostOrCancel(t, Row, Blob);
}

void TLocalScenarioClient::BeginEdit(int32_t Cursor, int32_t Key) {
    TQVLTable& t = Table(Cursor);
    Find(t, Key);
    t.Edit();
}

// The key is not needed, as the edit to end is the one the table component is in.
void TLocalScenarioClient::Cancel(int32_t Cursor, int32_t) { Table(Cursor).Cancel(); }

void TLocalScenarioClient::Delete(int32_t Cursor, int32_t Key) {
    TQVLTable& t = Table(Cursor);
    Find(t, Key);
    t.Delete();
}

std::string TLocalScenarioClient::ReadBLOB(int32_t Cursor, int32_t Key) {
    TQVLTable& t = Table(Cursor);
    Find(t, Key);
    return t.FieldByName(u"B")->GetAsString();
}

void TLocalScenarioClient::StartTransaction() { FDatabase.StartTransaction(); }
void TLocalScenarioClient::Commit() { FDatabase.Commit(false); }
void TLocalScenarioClient::Rollback() { FDatabase.Rollback(); }

int64_t TLocalScenarioClient::Execute(const std::string& SQL) {
    TQVLQuery q(nullptr);
    q.SetDatabaseName(FDatabase.GetDatabaseName());
    q.SetSQL(Utf8ToWide(SQL));
    q.ExecSQL();
    return q.RowsAffected();
}

TTextRows TLocalScenarioClient::Query(const std::string& SQL) {
    TQVLQuery q(nullptr);
    q.SetDatabaseName(FDatabase.GetDatabaseName());
    q.SetSQL(Utf8ToWide(SQL));
    q.Open();
    TTextRows rows;
    TQVLVariant v;
    for (q.First(); !q.Eof(); q.Next()) {
        std::vector<std::string> row;
        for (int32_t i = 0; i < q.FieldCount(); ++i) {
            q.GetFieldValue(v, i, false, true);
            // A string value that reads NULL looks the same as a real NULL in the result.
            row.push_back(v.GetIsNull() ? "NULL" : WideToUtf8(v.GetAsWideString()));
            // One variant serves all the fields, so it is emptied before the next one is read into
            // it.
            v.SetNull();
        }
        rows.push_back(std::move(row));
    }
    q.Close();
    return rows;
}

} // namespace qvl::scenario
