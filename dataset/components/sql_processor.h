// The statement object a query component prepares and runs: the base the SQL layer's in-process
// processor and the network layer's client statement implement. The dataset layer only declares
// it and the hook through which the owning layer makes statements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/sql_params.h"
#include "platform/text.h"

namespace qvl {

class TQVLCursor;
class TQVLBaseSession;
class TQVLQuery;

class TQVLSQLProcessor {
public:
    TQVLSQLProcessor() = default;
    virtual ~TQVLSQLProcessor() = default;
    TQVLSQLProcessor(const TQVLSQLProcessor&) = delete;
    TQVLSQLProcessor& operator=(const TQVLSQLProcessor&) = delete;

    // Stores the text to be prepared; errors of the text may be raised here or when it runs.
    virtual void PrepareStatement(const WideString& SQLText) = 0;
    // Runs the script (parameters passed anew when they changed since the last open) and
    // answers the result cursor of its last statement, or nil. A local statement keeps the
    // cursor it answers; a client statement hands it over (see FClientStatement).
    virtual TQVLCursor* OpenQuery(TQVLCursor* Cursor) = 0;
    // Runs the script without a result cursor.
    virtual void ExecuteQuery() = 0;

    bool FReadOnly = false;
    bool FRequestLive = false;
    bool FInMemory = false;
    int64_t FRowsAffected = 0;
    TQVLSQLParams FSQLParams;
    // A statement of a remote server: the query owns the cursors it answers, and keeps one
    // that is live (FLive) until the statement goes.
    bool FClientStatement = false;
    bool FLive = false;
};

// Makes the statement of a query: CaseInsensitive from the query, RemoteSession the remote
// database's engine session, nil for a local or in-memory database. Nil when the kind asked for
// is not available.
using TQVLSQLProcessorFactory = std::function<std::unique_ptr<TQVLSQLProcessor>(
    TQVLQuery* Query, bool CaseInsensitive, TQVLBaseSession* RemoteSession)>;

// Installs (or, with an empty function, removes) the process-wide statement factory. The SQL
// layer installs the local processor at start-up; the network layer wraps it for remote ones.
void SetSQLProcessorFactory(TQVLSQLProcessorFactory Factory);
TQVLSQLProcessorFactory GetSQLProcessorFactory();

} // namespace qvl
