// A read-only result of a statement held as record images in memory, in the record layout of
// the temporary table the statement would otherwise fill. A one-table SELECT or a grouping over
// one input (no sort, DISTINCT, TOP, INTO or BLOB column) reads its rows while the statement
// runs, under the statement's read lock, as the copy into a result table does, and keeps them
// here: a small result needs no temporary table, its definition, database or cursor.
// Whatever else a caller asks of the cursor is served by the temporary table built from the
// kept rows (see TQVLKeptRowsCursor). A result that grows past the memory bound while it is read
// goes into that table at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/components/adv_field_defs.h"
#include "engines/temporary/kept_rows_cursor.h"
#include "platform/text.h"

namespace qvl {

// The most record bytes a result keeps in memory; past them its rows go to the temporary table.
inline constexpr int64_t QVLMaxRowsResultBytes = 256 * 1024;

class TQVLRowsResultCursor : public TQVLKeptRowsCursor {
public:
    // The result columns as the temporary table would be made with them; its session's name
    // (empty: the default session) and case-insensitivity.
    TQVLRowsResultCursor(const TQVLAdvFieldDefs& Columns, const AnsiString& SessionName,
                         bool CaseInsensitive);

    // Forgets the rows (and the table, when one was built) for the next run of the statement.
    void StartRows();
    // The buffer of a new row, its fields NULL, in this cursor's layout; AppendRow keeps it.
    uint8_t* NewRow();
    void AppendRow();
    // The same columns, to be filled again.
    bool SameColumns(const TQVLAdvFieldDefs& Columns) const;

protected:
    const uint8_t* KeptRow(int64_t N) const override;
    // A temporary table of the columns, in the cursor's session, holding the rows kept so far.
    std::unique_ptr<TQVLCursor> BuildTable() override;
    void ForgetRows() override;

private:
    // The engine's definitions of the columns, as the temporary table is made with them.
    void SetColumnDefinitions();

    TQVLAdvFieldDefs FColumns;
    AnsiString FSessionName;
    std::vector<uint8_t> FRows;
    std::vector<uint8_t> FNewRow;
};

} // namespace qvl
