// A scenario client on the local engine: a database component of its own on a database file,
// one table component per open cursor. The remote scenarios hold their results against it, run
// on a copy of the file the server publishes. The client engine's scenario client
// (scenario_engine_client.h) is the same set of components over a remote database component.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "tests/server/scenario_client.h"

namespace qvl::scenario {

class TLocalScenarioClient : public TScenarioClient {
public:
    explicit TLocalScenarioClient(const std::string& DatabaseFile);
    ~TLocalScenarioClient() override;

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
    void Refresh(int32_t Cursor) override;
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

    TQVLDatabase& Database() noexcept { return FDatabase; }
    // The table component behind a cursor, for what the scenario interface does not offer.
    TQVLTable& Table(int32_t Cursor);

protected:
    // A database component under a name of its own, not yet opened: a subclass sets it up.
    TLocalScenarioClient();
    TQVLDatabase FDatabase{nullptr};

private:
    static TRow Current(TQVLTable& T);
    static void Assign(TQVLTable& T, const TRow& Row, const std::optional<std::string>& Blob);
    static void PostOrCancel(TQVLTable& T, const TRow& Row, const std::optional<std::string>& Blob);
    void Find(TQVLTable& T, int32_t Key);

    std::map<int32_t, std::unique_ptr<TQVLTable>> FTables;
    int32_t FNextCursor = 1;
};

} // namespace qvl::scenario
