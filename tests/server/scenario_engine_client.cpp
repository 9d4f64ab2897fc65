/*
 * Points the inherited database component at a server on the loopback address, over TCP or UDP,
 * and opens it in the constructor, so the table and query methods of the base class run unchanged
 * over a remote session.
 */
#include "tests/server/scenario_engine_client.h"

#include <stdexcept>

#include "net/remote/client_session.h"
#include "tests/server/loopback_settings.h"

namespace qvl::scenario {

TEngineScenarioClient::TEngineScenarioClient(int32_t ServerID, int32_t Port, bool TCP,
                                             const std::string& Database, int64_t MaxCacheSize) {
    // Open comes last, since it connects with the parameters set here.
    FDatabase.SetLocalDatabase(false);
    auto& p = FDatabase.ConnectionParams();
    p.SetProtocol(TCP ? qvlTCP : qvlUDP);
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = static_cast<uint32_t>(Port);
    p.LocalHost = "127.0.0.1";
    p.ServerID = ServerID;
    p.DatabaseName = Database;
    p.MaxCacheSize = MaxCacheSize;
    testkit::UseLoopbackTestSettings(p.NetworkSettings());
    FDatabase.Open();
}

TQVLClientSession& TEngineScenarioClient::Session() {
    auto* s = dynamic_cast<TQVLClientSession*>(FDatabase.GetHandle());
    if (s == nullptr) throw std::runtime_error("the database component has no client session");
    return *s;
}

} // namespace qvl::scenario
