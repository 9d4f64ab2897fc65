// The client a scenario drives: open a table, move through it, change its rows and BLOBs, run
// SQL and transactions. One implementation speaks the request bodies over a raw packet client
// (scenario_raw_client.h), one works on the local engine (scenario_local_client.h) and serves as
// the oracle the remote results are held against; a client engine can be a third.
//
// Every scenario table has the same columns: K Integer (primary key "PK"), V Integer, S String(20)
// and B BLOB. A failure raises EQVLException with the native code the server (or the engine)
// gave.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvl::scenario {

// The row of a scenario table without its BLOB (read with ReadBLOB).
struct TRow {
    int32_t K = 0;
    std::optional<int32_t> V; // none: NULL
    std::string S;            // empty: NULL
    bool operator==(const TRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& Out, const TRow& Row) {
    Out << "{" << Row.K << ", ";
    if (Row.V) Out << *Row.V;
    else Out << "NULL";
    return Out << ", '" << Row.S << "'}";
}
inline std::ostream& operator<<(std::ostream& Out, const std::optional<TRow>& Row) {
    if (!Row) return Out << "none";
    return Out << *Row;
}

// A result set of SQL as text: one vector per row, "NULL" for a NULL value.
using TTextRows = std::vector<std::vector<std::string>>;

class TScenarioClient {
public:
    virtual ~TScenarioClient() = default;

    virtual void CreateTable(const std::string& Table) = 0;
    // A cursor on the table in physical order, or in the order of the index Index.
    virtual int32_t OpenTable(const std::string& Table, const std::string& Index = "") = 0;
    virtual void CloseTable(int32_t Cursor) = 0;
    virtual int64_t RecordCount(int32_t Cursor) = 0;

    // Navigation: the record moved to, none past either end (the position stays then).
    virtual std::optional<TRow> First(int32_t Cursor) = 0;
    virtual std::optional<TRow> Last(int32_t Cursor) = 0;
    virtual std::optional<TRow> Next(int32_t Cursor) = 0;
    virtual std::optional<TRow> Prior(int32_t Cursor) = 0;
    // RecNo counts from 1.
    virtual std::optional<TRow> GoTo(int32_t Cursor, int64_t RecNo) = 0;
    // Moves to the row whose K is Key; none when there is none.
    virtual std::optional<TRow> Locate(int32_t Cursor, int32_t Key) = 0;
    // Every row in the cursor's order.
    virtual std::vector<TRow> Rows(int32_t Cursor) = 0;
    // Reads the cursor's rows afresh: a client that caches a block of records around the
    // position sees the changes made through its other cursors only after this.
    virtual void Refresh(int32_t) {}

    // Changes; a BLOB given is stored with the row (an empty one too).
    virtual void Insert(int32_t Cursor, const TRow& Row,
                        const std::optional<std::string>& Blob = {}) = 0;
    // Rewrites V and S of the row whose K is Key (K may change too).
    virtual void Edit(int32_t Cursor, int32_t Key, const TRow& Row,
                      const std::optional<std::string>& Blob = {}) = 0;
    // Takes the row whose K is Key into edit mode (its lock) and leaves it there; Cancel ends it.
    virtual void BeginEdit(int32_t Cursor, int32_t Key) = 0;
    virtual void Cancel(int32_t Cursor, int32_t Key) = 0;
    virtual void Delete(int32_t Cursor, int32_t Key) = 0;
    virtual std::string ReadBLOB(int32_t Cursor, int32_t Key) = 0;

    virtual void StartTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;

    // SQL: a statement's rows affected, or a query's rows as text.
    virtual int64_t Execute(const std::string& SQL) = 0;
    virtual TTextRows Query(const std::string& SQL) = 0;
};

} // namespace qvl::scenario
