// A client process for the scenarios that kill one: it connects, opens table HELD, and inside a
// transaction changes rows 1 to 3, inserts rows 100 to 102 and holds row 4 in edit mode. Then it
// writes "ready" to its standard output and keeps its session busy with a cheap request every
// 50 ms until it is killed (or two minutes have passed). The client is the raw command client,
// or with "engine" the client engine's components.
//
//   server_scenario_process <port> <tcp 0|1> <server id> <database> [engine]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <memory>
#include <string>

#include "dataset/datasets.h"
#include "net/remote/remote_client.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/server/scenario_engine_client.h"
#include "tests/server/scenario_raw_client.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    const bool engine = argc == 6 && std::string(argv[5]) == "engine";
    try {
        using namespace qvl::scenario;
        const int32_t port = std::atoi(argv[1]), serverID = std::atoi(argv[3]);
        const bool tcp = std::atoi(argv[2]) != 0;
        std::unique_ptr<TScenarioClient> made;
        if (engine) {
            qvl::InstallExpressionServices();
            qvl::StartDatasets();
            qvl::StartSQL();
            qvl::StartRemoteClient();
            made = std::make_unique<TEngineScenarioClient>(serverID, port, tcp, argv[4]);
        } else {
            made = std::make_unique<TRawScenarioClient>(serverID, port, tcp, 900, argv[4]);
        }
        TScenarioClient& client = *made;
        const int32_t c = client.OpenTable("HELD", "PK");
        client.StartTransaction();
        for (int32_t k = 1; k <= 3; ++k) client.Edit(c, k, {k, -1, "changed"});
        for (int32_t k = 100; k <= 102; ++k) client.Insert(c, {k, k, "inserted"}, std::string("x"));
        client.BeginEdit(c, 4);
        std::printf("ready\n");
        std::fflush(stdout);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            client.RecordCount(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        std::fflush(stdout);
        return 1;
    }
    return 0;
}
