// What the server transport asks of the server that owns it: its id, where to listen (with the
// bound address written back), its settings editors, its crypto parameters and its error
// event; and the factory of the sessions it makes for connecting clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/shared_types.h"
#include "net/packet/server_connect_params_editor.h"
#include "net/transport/transport_session.h"

namespace qvl {

class TQVLServerConnectionManager;

class TQVLServerTransportHost {
public:
    virtual ~TQVLServerTransportHost() = default;
    virtual int32_t ServerID() const = 0;
    // The UDP endpoint's address; the bound one is written back.
    virtual std::string GetLocalHost() const = 0;
    virtual void SetLocalHost(const std::string& Host) = 0;
    virtual int32_t GetLocalPort() const = 0;
    virtual void SetLocalPort(int32_t Port) = 0;
    // The connection parameters editor: protocol, TCP port and host, network settings, limits.
    virtual TQVLServerConnectParamsEditor& ConnectParamsEditor() = 0;
    virtual TQVLCryptoInfo GetCryptoParams() const = 0;
    // A report of the transport (an error code naming the reporting place, the native code).
    virtual void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                                     const std::string& Text) = 0;
    // A connect from Host was refused for its challenge (or a malformed request). Base: nothing.
    virtual void NoteRefusedConnect(const std::string& /*Host*/) {}
};

// Makes the session of a connecting client; nullptr refuses the connect.
using TQVLServerSessionFactory =
    std::function<std::shared_ptr<TQVLTransportSession>(TQVLServerConnectionManager& Manager)>;

// The factory every server manager uses unless its options name one.
void SetServerSessionFactory(TQVLServerSessionFactory Factory);
TQVLServerSessionFactory GetServerSessionFactory();

} // namespace qvl
