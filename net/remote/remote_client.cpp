/*
 * Joins the dataset layer to the client session: one hook turns a request into a session that is
 * not yet connected, and a start and a stop routine put that hook in place and take it out.
 */
#include "net/remote/remote_client.h"

#include "net/remote/client_cursor.h"
#include "net/remote/client_session.h"
#include "net/client_side/client_connection_manager.h"
#include "net/remote/client_sql_processor.h"
#include "platform/exception.h"

namespace qvl {

TQVLRemoteSession MakeClientSession(const TQVLRemoteSessionRequest& Request) {
    auto session = std::make_unique<TQVLClientSession>();
    session->FDatabaseName = Request.DatabaseName;
    session->FSessionName = Request.SessionName;
    session->FConnectParams = Request.ConnectParams;
    session->SetMinCacheSize(Request.MinCacheSize);
    session->SetMaxCacheSize(Request.MaxCacheSize);
    const TQVLRemoteSessionCallbacks& c = Request.Callbacks;
    // An unset call-back leaves the event empty; a wrapper around it would look set and throw
    // std::bad_function_call when run.
    if (c.OnReceiveMessage)
        session->OnReceiveMessage = [f = c.OnReceiveMessage](const uint8_t* Buffer, int32_t Size) {
            f(Buffer, Size);
        };
    if (c.OnDisconnectRemoteDatasets) session->OnDisconnectRemoteDatasets = c.OnDisconnectRemoteDatasets;
    if (c.OnError)
        session->OnError = [f = c.OnError](int32_t ErrorCode, int32_t NativeError,
                                           const std::string& Text) {
            f(ErrorCode, NativeError, Text);
        };
    TQVLRemoteSession out;
    // Taken before the move below, which leaves session null.
    out.SendMessage = session->MessageSender();
    out.Session = std::move(session);
    return out;
}

void StartRemoteClient() {
    SetRemoteSessionFactory(MakeClientSession);
    InstallClientCursorFactory();
    InstallClientSQLProcessorFactory();
}

void StopRemoteClient() noexcept {
    // The hook goes first, so it makes no new session while the transport shuts down; the cursor
    // and statement factories stay installed.
    Quietly([] { SetRemoteSessionFactory(nullptr); });
    Quietly([] { TQVLClientConnectionManager::ShutdownClientTransport(); });
}

} // namespace qvl
