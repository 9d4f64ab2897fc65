// The SQL requests of the server session: ExecSQL runs a client's script through a query
// component on the session's database and answers its result whole (a read-only result) or as
// a new server cursor (a live one); a statement with parameters stays with the session under a
// Handle so that the client can run it again with new values. SQLUnprepareParams frees such a
// statement.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "engines/local/local_cursor.h"
#include "net/command/request_bodies.h"
#include "platform/format.h"
#include "server/session/server_session.h"

namespace qvl {

namespace {

std::string HandleText(int32_t Handle) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(Handle));
    return text;
}

std::string TextOf(const std::exception& E) {
    if (const auto* q = dynamic_cast<const EQVLException*>(&E)) return q->Message();
    return E.what();
}

int32_t NativeOf(const std::exception& E) {
    if (const auto* q = dynamic_cast<const EQVLException*>(&E)) return q->NativeError();
    return -1;
}

// Runs Read; a failure is answered 60001 with its text. False after a failure.
template <class TRead> bool ReadRequest(TQVLServerSession& Session, TRead&& Read) {
    std::string text;
    try {
        Read();
        return true;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = std::string(msg::SrvUnknownError);
    }
    Session.SendErrorReply(60001, Format(msg::SrvReadRequestParams, {text}));
    return false;
}

// The request fails with its own code and a text of its own (no exception message).
struct TSQLRefusal {
    int32_t Code;
    std::string Text;
};

} // namespace

std::unique_ptr<TQVLQuery> TQVLServerSession::NewQuery() {
    auto query = std::make_unique<TQVLQuery>(nullptr);
    query->SetSessionName(DatasetSessionName());
    query->SetInMemory(FOpenInMemory);
    query->SetDatabaseName(FDatabase->GetDatabaseName());
    return query;
}

void TQVLServerSession::ProcessExecSQL() {
    if (!RequireConnected()) return;
    TQVLExecSQLRequest request;
    if (!ReadRequest(*this,
                     [&] { request.Handle = ReadExecSQLHandle(*FReceivedCommandDataStream); }))
        return;
    // A server past its memory bound takes no new statement (other clients keep being served).
    try {
        FServer.CheckMemoryBound();
    } catch (const EQVLException& e) {
        SendErrorReply(e.NativeError(), e.what());
        return;
    }

    // The query: a kept one, or a new one that belongs to this request until the session or a
    // server cursor takes it.
    std::unique_ptr<TQVLQuery> fresh;
    TQVLQuery* query = nullptr;
    if (request.Handle != 0) {
        query = FindKeptQuery(request.Handle);
        if (query == nullptr) {
            SendErrorReply(60047, Format(msg::SrvPreparedQueryNotFound,
                                         {static_cast<int64_t>(SessionID()),
                                          HandleText(request.Handle)}));
            return;
        }
    }
    // A kept query whose live result a server cursor wraps keeps that result live: run again
    // as a read-only result it would free the table the cursor reads.
    TQVLServerCursor* owner = query != nullptr ? CursorOfQuery(query) : nullptr;

    const bool read = ReadRequest(*this, [&] {
        TQVLSQLParams& params = *FRequestParams;
        const bool withParams = ReadExecSQLRequestRest(*FReceivedCommandDataStream, request,
                                                       params);
        if (query == nullptr) {
            fresh = NewQuery();
            query = fresh.get();
            query->SetSQL(request.SQL);
        }
        const bool live = owner != nullptr ? query->GetRequestLive() : request.RequestLive;
        query->SetRequestLive(live);
        query->SetReadOnly(request.ReadOnly);
        query->SetCaseInsensitive(request.CaseInsensitive);
        if (fresh) query->Prepare();
        TQVLSQLProcessor* stmt = query->StmtHandle();
        if (stmt == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
        stmt->FRequestLive = live;
        stmt->FCaseInsensitive = request.CaseInsensitive;
        if (withParams) stmt->GetSQLParams().Assign(&params);
    });
    if (!read) {
        fresh.reset();
        return;
    }

    try {
        TQVLSQLProcessor* stmt = query->StmtHandle();
        // OnSQL sees a new statement only; it may change its text and parameter values.
        if (fresh && FServer.OnSQL) {
            TQVLSQLParams copy;
            copy.Assign(&stmt->GetSQLParams());
            WideString text = request.SQL;
            bool abort = false;
            FServer.DoOnSQL(GetClientInfo(), &copy, text, abort);
            if (abort) throw TSQLRefusal{11249, std::string(msg::SrvSQLRejected)};
            query->SetSQL(text);
            query->Prepare();
            stmt = query->StmtHandle();
            if (stmt == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
            stmt->FRequestLive = query->GetRequestLive();
            stmt->FCaseInsensitive = request.CaseInsensitive;
            stmt->GetSQLParams().Assign(&copy);
        }
        // A statement with parameters stays with the session: within the limit, checked
        // before the statement runs.
        const bool keep = fresh && query->Params().Count() > 0;
        if (keep) {
            const int32_t limit = FServer.NetworkSettings().Limits.MaxPreparedQueriesPerSession;
            if (KeptQueryCount() >= static_cast<size_t>(std::max(limit, 0)))
                throw EQVLException(50871, msg::SrvTooManyPreparedQueries, {limit});
        }
        if (HasBeforeExecuteSQL()) {
            bool abort = false;
            HandleBeforeExecuteSQL(query, abort);
            if (abort)
                throw TSQLRefusal{60034, Format(msg::SrvExecSQL, {std::string(msg::SrvExecuteSQLBlocked)})};
        }

        TQVLCursor* cursor = nullptr;
        try {
            cursor = stmt->OpenQuery(nullptr);
        } catch (...) {
            // A failed run frees the statement's result, which the server cursor of a kept
            // live statement reads: the cursor must not touch it any more.
            if (owner != nullptr) owner->LoseLocalCursor();
            throw;
        }

        // The statement has run: a failing AfterExecuteSQL changes nothing of the answer.
        if (HasAfterExecuteSQL()) {
            try {
                HandleAfterExecuteSQL(query);
            } catch (const std::exception& e) {
                DoOnError(50870, NativeOf(e), Format(msg::SrvAfterExecuteSQLFailed, {TextOf(e)}));
            } catch (...) {
                DoOnError(50870, -1,
                          Format(msg::SrvAfterExecuteSQLFailed, {std::string(msg::SrvUnknownError)}));
            }
        }

        BeginReply();
        TQVLExecSQLReply reply;
        reply.RowsAffected = stmt->GetRowsAffected();
        reply.HasCursor = cursor != nullptr;
        auto* local = dynamic_cast<TQVLLocalCursor*>(cursor);
        // Live only where a server cursor serves it: a new statement gets one; a kept one run
        // again goes on with the one it has.
        reply.Live = cursor != nullptr && !stmt->FReadOnly && local != nullptr &&
                     (fresh != nullptr || owner != nullptr);
        if (owner != nullptr && owner->LocalCursor() != local) {
            owner->LoseLocalCursor();
            throw EQVLException(50873, msg::SrvLiveResultMoved, {HandleText(request.Handle)});
        }
        if (keep) reply.Handle = NextQueryHandle();
        TQVLMemoryStream& out = *FSentCommandDataStream;
        WriteExecSQLReplyHead(out, reply, request.Handle == 0);
        if (cursor != nullptr && !reply.Live) SendStaticResult(*cursor);
        if (reply.Live && fresh) {
            // The session holds the query (under its Handle when kept); the server cursor owns
            // it and takes it out of the list when it goes.
            FQueryList.reserve(FQueryList.size() + 1);
            RegisterServerCursor(local, query);
            FQueryList.push_back({std::move(fresh), reply.Handle});
        } else if (keep) {
            FQueryList.push_back({std::move(fresh), reply.Handle});
        }
        fresh.reset();
        SendCommand();
    } catch (const TSQLRefusal& r) {
        fresh.reset();
        SendErrorReply(r.Code, r.Text);
    } catch (const std::exception& e) {
        try {
            fresh.reset();
        } catch (...) {
        }
        // A statement stopped from outside, or a result past its bound, answers with its own
        // code, whatever layers wrapped it on the way out.
        const auto* native = dynamic_cast<const EQVLException*>(&e);
        if (FStatement.Reason() != TQVLStatementControl::None)
            SendErrorReply(FStatement.StopCode(), FStatement.StopText());
        else if (native != nullptr && native->NativeError() == 50874)
            SendErrorReply(50874, e.what());
        else
            SendErrorReply(60034, Format(msg::SrvExecSQL, {std::string(e.what())}));
    } catch (...) {
        try {
            fresh.reset();
        } catch (...) {
        }
        SendErrorReply(60034, Format(msg::SrvExecSQL, {std::string(msg::SrvUnknownError)}));
    }
}

void TQVLServerSession::SendStaticResult(TQVLCursor& Cursor) {
    TQVLMemoryStream& out = *FSentCommandDataStream;
    // A read-only result is refused past MaxResultSize before its rows are copied, and once
    // more on the size its stream came to (BLOB values are not in the first estimate).
    const int64_t limit = FServer.ConnectionParams().NetworkSettings().Limits.MaxResultSize;
    const int64_t estimate =
        Cursor.GetRecordCount() * static_cast<int64_t>(std::max(Cursor.FRecordSize, 1));
    if (estimate > limit) throw EQVLException(50874, msg::SrvResultTooLarge, {estimate, limit});
    if (Cursor.IsTemporaryTable()) {
        Cursor.SaveTableToStream(out, acaNone, 0, 0, true, false);
    } else {
        // A read-only result over a base table travels as a temporary table of its rows.
        TQVLTable table(nullptr);
        table.SetSessionName(DatasetSessionName());
        table.SetTemporary(true);
        table.ClearDefinitions();
        QVLFieldDefsToAdvFieldDefs(Cursor.FVisibleFieldDefs, Cursor.FFieldDefs,
                                   Cursor.FConstraintDefs, table.AdvFieldDefs());
        table.CreateTable();
        table.Open();
        TQVLCursor* copy = table.Handle();
        if (copy == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
        WideString error;
        CopyCursorRows(&Cursor, copy, error);
        if (!error.empty())
            throw EQVLException(11670, std::string(msg::ErrorCopyingCursors) + WideToUtf8(error));
        copy->SaveTableToStream(out, acaNone, 0, 0, true, false);
    }
    WriteStaticResultProjection(out, Cursor);
    if (out.GetSize() > limit)
        throw EQVLException(50874, msg::SrvResultTooLarge,
                            {static_cast<int64_t>(out.GetSize()), limit});
}

void TQVLServerSession::ProcessSQLUnprepareParams() {
    if (!RequireConnected()) return;
    try {
        const int32_t handle = ReadSQLUnprepareRequest(*FReceivedCommandDataStream);
        TQVLQuery* query = FindKeptQuery(handle);
        if (query == nullptr)
            throw EQVLException(11688, msg::SrvKeptQueryNotInList, {HandleText(handle)});
        if (TQVLServerCursor* owner = CursorOfQuery(query)) {
            // The query is the live result a server cursor reads: it stays with the cursor,
            // which frees it when the client closes it.
            DoOnError(50872, 50872,
                      Format(msg::SrvPreparedQueryOwnedByCursor,
                             {HandleText(handle), static_cast<int64_t>(owner->FCursorID)}));
        } else {
            std::unique_ptr<TQVLQuery> taken = TakeQuery(query);
            taken.reset();
        }
    } catch (const std::exception& e) {
        DoOnError(60046, 11689,
                  Format(msg::SrvUnprepareFailed, {static_cast<int64_t>(SessionID()), TextOf(e)}));
    } catch (...) {
        DoOnError(60046, 11689, Format(msg::SrvUnprepareFailed,
                                    {static_cast<int64_t>(SessionID()), msg::SrvUnknownError}));
    }
    BeginReply();
    SendCommand();
}

} // namespace qvl
