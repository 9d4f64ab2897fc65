// A scenario client on SQLite, the oracle of the scenarios' SQL: statements run as they are
// (the scenarios' SQL is common to both dialects), and the few cursor steps a SQL scenario
// mixes in (open, Locate, Insert, Edit, close) are statements too. A cursor here has no
// position: the navigation steps and BLOB reads are not offered and raise std::logic_error.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>

#include "tests/server/scenario_client.h"

namespace qvl::scenario {

class TSQLiteScenarioClient : public TScenarioClient {
public:
    // An empty database in memory.
    TSQLiteScenarioClient();
    ~TSQLiteScenarioClient() override;
    TSQLiteScenarioClient(const TSQLiteScenarioClient&) = delete;
    TSQLiteScenarioClient& operator=(const TSQLiteScenarioClient&) = delete;

    void CreateTable(const std::string& Table) override;
    int32_t OpenTable(const std::string& Table, const std::string& Index = "") override;
    void CloseTable(int32_t Cursor) override;
    int64_t RecordCount(int32_t Cursor) override;
    std::optional<TRow> First(int32_t Cursor) override;
    std::optional<TRow> Last(int32_t Cursor) override;
    std::optional<TRow> Next(int32_t Cursor) override;
    std::optional<TRow> Prior(int32_t Cursor) override;
    std::optional<TRow> GoTo(int32_t Cursor, int64_t RecNo) override;
    std::optional<TRow> Locate(int32_t Cursor, int32_t Key) override;
    std::vector<TRow> Rows(int32_t Cursor) override;
    void Insert(int32_t Cursor, const TRow& Row, const std::optional<std::string>& Blob = {}) override;
    void Edit(int32_t Cursor, int32_t Key, const TRow& Row,
              const std::optional<std::string>& Blob = {}) override;
    void BeginEdit(int32_t Cursor, int32_t Key) override;
    void Cancel(int32_t Cursor, int32_t Key) override;
    void Delete(int32_t Cursor, int32_t Key) override;
    std::string ReadBLOB(int32_t Cursor, int32_t Key) override;
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    int64_t Execute(const std::string& SQL) override;
    TTextRows Query(const std::string& SQL) override;

private:
    const std::string& TableOf(int32_t Cursor) const;
    // Runs SQL with the values bound in order (a NULL for an empty optional); its rows as text.
    // A failure raises std::runtime_error with SQLite's message.
    TTextRows Run(const std::string& SQL, const std::vector<std::optional<std::string>>& Values = {});

    sqlite3* FDb = nullptr;
    std::map<int32_t, std::string> FCursors;
    int32_t FNextCursor = 1;
};

} // namespace qvl::scenario
