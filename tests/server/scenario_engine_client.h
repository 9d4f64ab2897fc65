// A scenario client made of the client engine's components: a remote database component (its
// LocalDatabase False) on a server's loopback port, one table component per open cursor and a
// query component per statement, exactly as the local scenario client drives the local engine.
// Its record cache is small, so a scan crosses block ends both ways.
//
// The process must have started the dataset layer, the SQL layer and the remote client
// (StartRemoteClient), and the server must run in a process of its own: a database component's
// open holds the dataset layer's session lock, which an in-process server session would need too.
#pragma once

#include <cstdint>
#include <string>

#include "tests/server/scenario_local_client.h"

namespace qvl {
class TQVLClientSession;
}

namespace qvl::scenario {

class TEngineScenarioClient : public TLocalScenarioClient {
public:
    // Connects to Database on the server (or a relay) at the loopback port; a refusal raises
    // EQVLException with the server's code.
    TEngineScenarioClient(int32_t ServerID, int32_t Port, bool TCP, const std::string& Database,
                          int64_t MaxCacheSize = 4096);
    // The database component's client session.
    TQVLClientSession& Session();
};

} // namespace qvl::scenario
