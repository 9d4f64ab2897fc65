// The hook through which a remote database component gets its client session. The network
// client installs it when it starts up; until then every operation of a remote component
// that needs its session raises 50461.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/text.h"
#include "storage/session/base_session.h"
#include "storage/session/connect_params.h"

namespace qvl {

// What the client session calls back on its database component.
struct TQVLRemoteSessionCallbacks {
    // A message the server sent (the bytes as they came).
    std::function<void(const uint8_t* Buffer, int64_t Size)> OnReceiveMessage;
    // The connection ended: the server shut down (True) or the connection was lost.
    std::function<void(bool ServerShutdown)> OnDisconnectRemoteDatasets;
    std::function<void(int32_t ErrorCode, int32_t NativeError, const AnsiString& ErrorMessage)>
        OnError;
};

// What a remote component's connection parameters hand to the factory.
struct TQVLRemoteSessionRequest {
    AnsiString DatabaseName; // the database on the server
    AnsiString SessionName;
    TQVLConnectParams ConnectParams{};
    int64_t MinCacheSize = 0;
    int64_t MaxCacheSize = 0;
    TQVLRemoteSessionCallbacks Callbacks;
};

// The client session and how to send one message buffer through it.
struct TQVLRemoteSession {
    std::unique_ptr<TQVLBaseSession> Session;
    std::function<void(const uint8_t* Buffer, int64_t Size)> SendMessage;
};

using TQVLRemoteSessionFactory = std::function<TQVLRemoteSession(const TQVLRemoteSessionRequest&)>;

// Installs Factory and hands back the one it replaces.
TQVLRemoteSessionFactory SetRemoteSessionFactory(TQVLRemoteSessionFactory Factory);
TQVLRemoteSessionFactory GetRemoteSessionFactory();

} // namespace qvl
