#include "tests/server/scenario_engine_client.h"

#include <stdexcept>

#include "net/client_session.h"

namespace qvl::scenario {

TEngineScenarioClient::TEngineScenarioClient(int32_t ServerID, int32_t Port, bool TCP,
                                             const std::string& Database, int64_t MaxCacheSize) {
    FDatabase.SetLocalDatabase(false);
    auto& p = FDatabase.ConnectionParams();
    p.SetProtocol(TCP ? qvlTCP : qvlUDP);
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = static_cast<uint32_t>(Port);
    p.LocalHost = "127.0.0.1";
    p.ServerID = ServerID;
    p.DatabaseName = Database;
    p.MaxCacheSize = MaxCacheSize;
    auto& n = p.NetworkSettings();
    n.ConnectRetryCount = 3;
    n.ConnectDelay = 300;
    n.StartReceiveTimeOut = 5000;
    n.ReceiveTimeOut = 10000;
    n.DisconnectRetryCount = 1;
    n.DisconnectDelay = 100;
    n.WaitForTimeOut = 2000;
    FDatabase.Open();
}

TQVLClientSession& TEngineScenarioClient::Session() {
    auto* s = dynamic_cast<TQVLClientSession*>(FDatabase.GetHandle());
    if (s == nullptr) throw std::runtime_error("the database component has no client session");
    return *s;
}

} // namespace qvl::scenario
