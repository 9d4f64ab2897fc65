// The hook through which the storage core opens a private local cursor on one of its tables
// (building an index reads every record of the table through one). The engines' local cursor
// lives above this folder; it installs the factory at start-up.
#pragma once

#include <functional>
#include <memory>

#include "platform/text.h"

namespace qvl {

class TQVLBaseSession;
class TQVLCursor;
class TQVLTableData;

// A new cursor of Session, open on TableData (the table TableName, in memory or not), that
// reads the table's records in physical order. It may return nil when it cannot open one.
using TQVLLocalCursorFactory = std::function<std::unique_ptr<TQVLCursor>(
    TQVLBaseSession* Session, bool InMemory, const WideString& TableName,
    TQVLTableData* TableData)>;

// Installs Factory (an empty one removes it) and returns the one it replaces.
TQVLLocalCursorFactory SetLocalCursorFactory(TQVLLocalCursorFactory Factory);
// The installed factory (empty when none is).
TQVLLocalCursorFactory GetLocalCursorFactory();

} // namespace qvl
