// The hook through which the owning layer makes the statements of query components. The
// statement base, TQVLSQLProcessor, is the storage core's (storage/session/sql_processor.h).
#pragma once

#include <functional>
#include <memory>

#include "storage/session/sql_processor.h"

namespace qvl {

class TQVLBaseSession;
class TQVLQuery;

// Makes the statement of a query: CaseInsensitive from the query, RemoteSession the remote
// database's engine session, nil for a local or in-memory database. Nil when the kind asked for
// is not available.
using TQVLSQLProcessorFactory = std::function<std::unique_ptr<TQVLSQLProcessor>(
    TQVLQuery* Query, bool CaseInsensitive, TQVLBaseSession* RemoteSession)>;

// Installs (or, with an empty function, removes) the process-wide statement factory. The SQL
// layer installs the local processor at start-up; the network layer the remote one.
void SetSQLProcessorFactory(TQVLSQLProcessorFactory Factory);
TQVLSQLProcessorFactory GetSQLProcessorFactory();

} // namespace qvl
