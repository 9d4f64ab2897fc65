// A started server on the loopback publishing "DBDemos" (an empty disk database made here) and
// client sessions of the client engine connected to it over UDP or TCP.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/qvl_exception.h"

#include "dataset/datasets.h"
#include "net/remote/client_cursor.h"
#include "net/remote/client_session.h"
#include "net/client_side/client_connection_manager.h"
#include "net/remote/client_sql_processor.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/server/server_kit.h"
#include "tests/server/session_kit.h"

namespace qvl::testkit {

struct TClientEngineKit {
    TClientEngineKit() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        InstallClientCursorFactory();
        InstallClientSQLProcessorFactory();
        std::filesystem::create_directories(Kit.Dir.File("data"));
        TSessionServer::Make(Kit.Dir.File("data/DBDemos.qvd"), "");
        Kit.Server.OpenDatabasesInExclusiveMode = false;
        Kit.Server.Start();
    }
    ~TClientEngineKit() {
        try {
            Kit.Server.Stop();
        } catch (...) {
        }
    }

    // A connected session of the manager; blocks of about MaxCacheSize bytes.
    std::unique_ptr<TQVLClientSession> Connect(uint8_t Protocol, int64_t MaxCacheSize = 4096) {
        auto s = std::make_unique<TQVLClientSession>(&Manager);
        auto& p = s->FConnectParams;
        const auto& server = Kit.Server.ConnectionParams();
        p.RemoteHost = "127.0.0.1";
        p.RemotePort = static_cast<int32_t>(Protocol == qvlUDP ? server.GetLocalPortUDP()
                                                               : server.GetLocalPortTCP());
        p.LocalHost = "127.0.0.1";
        p.ServerID = TServerKit::ServerID;
        p.Protocol = Protocol;
        p.PacketSize = Protocol == qvlUDP ? 1464 : 65536;
        p.ConnectRetryCount = 2;
        p.ConnectDelay = 300;
        p.StartReceiveTimeOut = 10000;
        p.ReceiveTimeOut = 10000;
        p.MinSendTimeOut = 1000;
        p.SendTimeOut = 10000;
        p.WaitForSendSleep = 1;
        p.ResendDelay = 100;
        p.RequestDelay = 50;
        p.DisconnectRetryCount = 1;
        p.DisconnectDelay = 200;
        p.WaitForTimeOut = 2000;
        p.MaxThreadCount = 16;
        p.TestPacketCount = 8;
        p.CommandRetryCount = 3;
        s->FDatabaseName = "DBDemos";
        s->SetMinCacheSize(1429);
        s->SetMaxCacheSize(MaxCacheSize);
        s->SetConnected(true);
        return s;
    }

    TServerKit Kit;
    TQVLClientConnectionManager Manager;
};

// Tables of the temporary database "TEMP" now (tests/server/client_temp_tables_test.cpp).
size_t TempTableCount();

// The native code a call raises: 0 when it returns; anything but an EQVLException fails.
template <class TCall> int32_t CodeOfCall(TCall&& Call) {
    try {
        Call();
        return 0;
    } catch (const EQVLException& e) {
        return e.NativeError();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an EQVLException: " << e.what();
        return -1;
    }
}

} // namespace qvl::testkit
