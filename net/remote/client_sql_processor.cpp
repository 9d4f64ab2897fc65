#include "net/remote/client_sql_processor.h"

#include <mutex>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/sql_processor.h"
#include "net/remote/client_cursor.h"
#include "net/command/request_bodies.h"
#include "net/remote/block_result_cursor.h"
#include "net/remote/client_replies.h"
#include "net/remote/client_session.h"
#include "platform/text.h"

namespace qvl {

TQVLClientSQLProcessor::TQVLClientSQLProcessor(TQVLQuery* Query, TQVLClientSession* aSession,
                                               bool CaseIns)
    : TQVLSQLProcessor(Query), FSession(aSession) {
    FCaseInsensitive = CaseIns;
    FClientStatement = true;
}

TQVLClientSQLProcessor::~TQVLClientSQLProcessor() {
    FCursor = nullptr;
    try {
        FLastLiveCursor.reset();
    } catch (...) {
    }
    try {
        FBlockResult.reset();
    } catch (...) {
    }
    try {
        if (FKeptCursor != nullptr) {
            FKeptCursor.reset();
        } else if (LRemoteQuery != 0 && FSession != nullptr && FSession->GetConnected()) {
            auto lock = FSession->LockExchange();
            FSession->BeginCommand(qvncqSQLUnprepareParams);
            WriteSQLUnprepareRequest(FSession->SentCommandDataStream(), LRemoteQuery);
            (void)FSession->SendCommandWithRetry(true);
            FSession->ReceivedCommandDataStream().SetSize(0);
        }
    } catch (...) {
    }
}

std::unique_ptr<TQVLCursor> TQVLClientSQLProcessor::TakeStaticResult(TQVLCursor* Result) {
    if (Result == nullptr || Result == FKeptCursor.get() || Result == FLastLiveCursor.get())
        return nullptr;
    if (Result == FBlockResult.get()) {
        if (FCursor == Result) FKeepsResult = false;
        return std::unique_ptr<TQVLCursor>(FBlockResult.release());
    }
    return std::unique_ptr<TQVLCursor>(Result);
}

bool TQVLClientSQLProcessor::QueryReadOnly() const {
    return FQVLQuery != nullptr && FQVLQuery->GetReadOnly();
}

std::unique_ptr<TQVLClientCursor> TQVLClientSQLProcessor::ReceiveLiveResult() {
    auto cursor = std::make_unique<TQVLClientCursor>();
    cursor->FTableName = AnsiToWide(MakeUniqueName("TEMPORARY_TABLE_"));
    cursor->FSession = FSession;
    cursor->ReceiveServerCursor();
    return cursor;
}

TQVLCursor* TQVLClientSQLProcessor::OpenQuery(TQVLWideStringList* TableNames) {
    FLive = false;
    FKeepsResult = false;
    TQVLSQLProcessor::OpenQuery(TableNames);
    FCursor = nullptr;
    // The live result of the last run of a statement the server did not keep: the query
    // component has let go of it before it runs the statement again.
    FLastLiveCursor.reset();
    const bool first = LRemoteQuery == 0;
    if (first && FSqlText.empty()) throw EQVLException(11172, msg::RemoteQueryTextEmpty);
    if (FSession == nullptr) throw EQVLException(50939, msg::NilPointerOccured);

    auto lock = FSession->LockExchange();
    FSession->BeginCommand(qvncqExecSQL);
    TQVLExecSQLRequest request;
    request.Handle = LRemoteQuery;
    if (first) request.SQL = FSqlText;
    request.RequestLive = FRequestLive;
    request.ReadOnly = QueryReadOnly();
    request.CaseInsensitive = FCaseInsensitive;
    // A first run always sends the parameters; a later run only those that changed (or all
    // again after a run that failed).
    const bool withParams = first || FParamsChanged || FResendParams;
    WriteExecSQLRequest(FSession->SentCommandDataStream(), request,
                        withParams ? FSQLParams.get() : nullptr);

    TQVLMemoryStream& in = FSession->ReceivedCommandDataStream();
    std::unique_ptr<TQVLCursor> result;
    TQVLCursor* answer = nullptr;
    try {
        FSession->SendCommandWithRetry(true);
        FSession->CheckCommandReply(qvncplOperationSucceed);
        const TQVLExecSQLReply head = ReadExecSQLReplyHead(in, first);
        if (first) LRemoteQuery = head.Handle;
        FRowsAffected = head.RowsAffected;
        if (head.HasCursor) {
            if (head.Live) {
                if (first) {
                    std::unique_ptr<TQVLCursor> live = ReceiveLiveResult();
                    answer = live.get();
                    if (LRemoteQuery != 0)
                        FKeptCursor = std::move(live);
                    else
                        FLastLiveCursor = std::move(live);
                } else {
                    // A kept statement answers live without a new description: the cursor of
                    // its first live run serves again.
                    if (FKeptCursor == nullptr)
                        throw EQVLException(50940, msg::RemoteKeptQueryWithoutCursor,
                                            {int64_t(LRemoteQuery)});
                    answer = FKeptCursor.get();
                }
                FLive = true;
            } else {
                // A small result is read from the reply's bytes (into the last run's cursor
                // when it can take it); the rest becomes a temporary table.
                const int64_t limit = FSession->GetMaxCacheSize();
                if (FBlockResult != nullptr && !FBlockResult->Refill(in, limit, FBlockShape))
                    FBlockResult.reset();
                if (FBlockResult == nullptr) FBlockResult = ReadBlockResult(in, limit, &FBlockShape);
                if (FBlockResult != nullptr) {
                    answer = FBlockResult.get();
                    FKeepsResult = true;
                } else {
                    result = ReceiveStaticResult(in);
                    answer = result.get();
                }
            }
            answer->FReadOnly = !FLive;
            answer->FIsClientCursor = true;
            FReadOnly = answer->FReadOnly;
        }
    } catch (...) {
        in.Empty();
        FResendParams = true;
        FKeepsResult = false;
        throw;
    }
    in.Empty();
    FNeverOpened = false;
    FResendParams = false;
    FCursor = answer;
    (void)result.release(); // the caller owns a static result in a temporary table
    return answer;
}

} // namespace qvl

namespace qvl {

namespace {

// The remote branch of the statement factory; every other query goes to the factory it replaced.
struct TRemoteBranch {
    TQVLSQLProcessorFactory Local;
    std::unique_ptr<TQVLSQLProcessor> operator()(TQVLQuery* Query, bool CaseInsensitive,
                                                 TQVLBaseSession* RemoteSession) const {
        if (RemoteSession == nullptr)
            return Local ? Local(Query, CaseInsensitive, nullptr) : nullptr;
        auto* client = dynamic_cast<TQVLClientSession*>(RemoteSession);
        if (client == nullptr) return nullptr;
        return std::make_unique<TQVLClientSQLProcessor>(Query, client, CaseInsensitive);
    }
};

std::mutex InstallLock;

} // namespace

void InstallClientSQLProcessorFactory() {
    std::lock_guard lock(InstallLock);
    TQVLSQLProcessorFactory current = GetSQLProcessorFactory();
    // Installed already (and not replaced since): nothing to do.
    if (current.target<TRemoteBranch>() != nullptr) return;
    SetSQLProcessorFactory(TRemoteBranch{std::move(current)});
}

} // namespace qvl
