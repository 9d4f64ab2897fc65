// The statement of a query component on a remote database: the text, the query's flags and its
// parameters go to the server, and the answer becomes the cursor the query opens. A live result
// is a client cursor on a server cursor; a static result arrives whole. A static result whose
// records fit the session's largest record block (MaxCacheSize), with no index and no BLOB field,
// is read from the reply's bytes (TQVLBlockResultCursor); any other becomes a cursor of a
// temporary table in "TEMP". A statement with parameters is kept prepared by the server under a
// handle, and a later run sends only the handle and the parameters that changed.
//
// Ownership of results: the query component frees a static result in a temporary table (its
// cursor owns its temporary session). A static result read from its block belongs to the
// processor (FKeepsResult): the next run that answers a result of the same head and projection
// takes its rows into the same cursor, which so keeps its definitions, record layout, scratch
// buffer and address (a dataset opening it again keeps its fields by the definitions' stamp);
// any other answer frees it. A live result of a kept statement belongs to the processor and is
// handed out again by every run; a live result the server did not keep belongs to the processor
// until its next run or its end. Freeing a live result closes its server cursor.
//
// A run counts only once the server answered it: a run without an answer raises the session's
// lost-connection error and leaves the processor as it was, and a processor whose statement the
// server does not keep sends the text again on its next run.
#pragma once

#include <cstdint>
#include <memory>

#include "net/remote/block_result_cursor.h"
#include "storage/session/sql_processor.h"

namespace qvl {

class TQVLClientSession;
class TQVLClientCursor;
class TQVLStream;

class TQVLClientSQLProcessor : public TQVLSQLProcessor {
public:
    TQVLClientSQLProcessor(TQVLQuery* Query, TQVLClientSession* aSession, bool CaseIns);
    // Frees a live result it holds (closing its server cursor, which releases a kept
    // statement); otherwise unprepares a kept statement. Failures are swallowed.
    ~TQVLClientSQLProcessor() override;

    // Runs the statement; TableNames is not used. 11172 for an empty text, before anything is
    // sent.
    TQVLCursor* OpenQuery(TQVLWideStringList* TableNames) override;

    // Gives the caller Result, the static result of the last run, to free: a block result the
    // processor keeps leaves it (the next run reads its result anew), a temporary table is the
    // caller's already. Nil for nil or a live result, which stays the processor's.
    std::unique_ptr<TQVLCursor> TakeStaticResult(TQVLCursor* Result);

    TQVLClientSession* Session() const noexcept { return FSession; }
    bool Live() const noexcept { return FLive; }
    // The handle the server keeps the statement under; 0 for none.
    int32_t RemoteQuery() const noexcept { return LRemoteQuery; }

private:
    std::unique_ptr<TQVLClientCursor> ReceiveLiveResult();
    bool QueryReadOnly() const;

    TQVLClientSession* FSession;
    int32_t LRemoteQuery = 0;
    // The live result of a kept statement, handed out by every run.
    std::unique_ptr<TQVLCursor> FKeptCursor;
    // A live result of a statement the server did not keep: freed at the next run or the end.
    std::unique_ptr<TQVLCursor> FLastLiveCursor;
    // The parameters go with the next run whatever the hash says (after a failed run).
    bool FResendParams = false;
    // The head of the last static result read from its block, for the next run's.
    TQVLBlockResultShape FBlockShape;
    // The last static result read from its block, handed out again by a run whose result it
    // can take (TQVLBlockResultCursor::Refill).
    std::unique_ptr<TQVLBlockResultCursor> FBlockResult;
};

} // namespace qvl

namespace qvl {

// Installs the remote branch of the statement factory: a query on a remote database gets a
// TQVLClientSQLProcessor on its client session; every other query gets what the factory
// installed before made (the local processor). Safe to call more than once.
void InstallClientSQLProcessorFactory();

} // namespace qvl
