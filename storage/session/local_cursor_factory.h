// The hook through which the storage core opens a private local cursor on one of its tables
// (building an index reads every record of the table through one; foreign keys read and change
// the tables they link). The engines' local cursor lives above this folder; it installs the
// factory at start-up.
#pragma once

#include <functional>
#include <memory>

#include "platform/text.h"

namespace qvl {

class TQVLBaseSession;
class TQVLCursor;
class TQVLTableData;

// What the new cursor is to be: whose, on which table, and how it opens it.
struct TQVLLocalCursorRequest {
    TQVLBaseSession* Session = nullptr;
    bool InMemory = false;
    bool DesignMode = false;
    WideString TableName;
    // The table's data when the caller holds it already (nil: the cursor finds the table by
    // name in the session's database).
    TQVLTableData* TableData = nullptr;
    bool ReadOnly = false;
    bool Exclusive = false;
    bool SkipTableExistsCheck = false;
};

// A new cursor made from Request and opened on its table (no definitions given, field
// definitions read, positioned before the first record, reading in physical order). The caller
// gives it a current record buffer and closes it. It raises when the table cannot be opened; it
// may return nil when it cannot make a cursor at all.
using TQVLLocalCursorFactory =
    std::function<std::unique_ptr<TQVLCursor>(const TQVLLocalCursorRequest& Request)>;

// Installs Factory (an empty one removes it) and returns the one it replaces.
TQVLLocalCursorFactory SetLocalCursorFactory(TQVLLocalCursorFactory Factory);
// The installed factory (empty when none is).
TQVLLocalCursorFactory GetLocalCursorFactory();

} // namespace qvl
