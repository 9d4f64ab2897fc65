// Server sessions for the tests, without a transport: each command is handed to the session on
// the test's thread and its replies are captured. A server (not started) publishes databases
// in a folder of the test's own.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "dataset/components/database.h"
#include "dataset/datasets.h"
#include "sqlexpr/expression.h"
#include "net/command/request_bodies.h"
#include "server/component/server.h"
#include "server/session/server_session.h"
#include "sql/sql_startup.h"
#include "tests/core/temp_dir.h"

namespace qvl::testkit {

struct TReply {
    uint8_t Request = 0;
    uint8_t Reply = 0;
    std::vector<uint8_t> Data;

    // The failure reply's code and text (code 0 when the reply is no failure).
    int32_t Code() const {
        if (Reply != qvncplOperationFailed) return 0;
        TQVLMemoryStream s;
        s.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
        s.SetPosition(0);
        return ReadFailureReply(s).NativeError;
    }
    std::string Text() const {
        TQVLMemoryStream s;
        s.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
        s.SetPosition(0);
        return WideToUtf8(ReadFailureReply(s).Message);
    }
    // The reply data as a stream at its start.
    std::unique_ptr<TQVLMemoryStream> Stream() const {
        auto s = std::make_unique<TQVLMemoryStream>();
        if (!Data.empty()) s->WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
        s->SetPosition(0);
        return s;
    }
};

class TCapturingSession : public TQVLServerSession {
public:
    explicit TCapturingSession(TQVLServer& Server, std::string Host = "127.0.0.1")
        : TQVLServerSession(Server), FHost(std::move(Host)) {}
    void SendBuffer(std::vector<uint8_t>& Buffer) override {
        TReply r;
        r.Request = Buffer[0];
        r.Reply = Buffer[1];
        r.Data.assign(Buffer.begin() + 2, Buffer.end());
        Replies.push_back(std::move(r));
    }
    TQVLClientInfo GetClientInfo() override {
        TQVLClientInfo info = TQVLServerSession::GetClientInfo();
        info.Host = FHost;
        return info;
    }
    // Runs one command; the replies it got.
    std::vector<TReply> Run(uint8_t Request,
                            const std::function<void(TQVLMemoryStream&)>& Body = {}) {
        TQVLMemoryStream body;
        if (Body) Body(body);
        std::vector<uint8_t> command(2 + static_cast<size_t>(body.GetSize()));
        command[0] = Request;
        command[1] = qvncplNULL;
        if (body.GetSize() > 0)
            std::memcpy(command.data() + 2, body.GetMemory(), static_cast<size_t>(body.GetSize()));
        Replies.clear();
        ReceiveData(command.data(), static_cast<int32_t>(command.size()));
        return Replies;
    }
    // Runs one command that must get exactly one reply.
    TReply One(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body = {}) {
        std::vector<TReply> r = Run(Request, Body);
        if (r.size() != 1) {
            TReply none;
            none.Reply = 0xEE; // not one reply
            return none;
        }
        return r[0];
    }
    TReply Connect(const AnsiString& Name, const TQVLCryptoInfo& Crypto = {}) {
        return One(qvncqConnectDatabase, [&](TQVLMemoryStream& S) {
            TQVLConnectDatabaseRequest r;
            r.DatabaseName = Name;
            r.CryptoParams = Crypto;
            WriteConnectDatabaseRequest(S, r);
        });
    }
    std::vector<TReply> Replies;

private:
    std::string FHost;
};

// A server (not started) publishing "Sales" (a disk database made here) and "Vault" (encrypted
// with "secret"), both in the test's data folder.
struct TSessionServer {
    TSessionServer() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Server.UseConfigFile = false;
        Server.DataFolder = Dir.File("data");
        Server.AllowPathsOutsideDataFolder = true;
        Server.OpenDatabasesInExclusiveMode = false;
        Server.DatabaseNames = {"Sales", "Vault"};
        Server.DatabaseFileNames = {Dir.File("sales.qvd"), Dir.File("vault.qvd")};
        Make(Dir.File("sales.qvd"), "");
        Make(Dir.File("vault.qvd"), "secret");
    }
    static void Make(const std::string& File, const std::string& Password) {
        TQVLDatabase db(nullptr);
        db.SetDatabaseName("QVLSESSIONKIT");
        db.SetDatabaseFileName(File);
        if (!Password.empty()) {
            db.CryptoParams().SetCryptoAlgorithm(craRijndael_128);
            db.CryptoParams().SetPassword(Password);
        }
        db.CreateDatabase();
    }
    static TQVLCryptoInfo Password(const std::string& Password) {
        TQVLCryptoParamsEditor editor;
        editor.SetCryptoAlgorithm(craRijndael_128);
        editor.SetPassword(Password);
        TQVLCryptoInfo info;
        editor.GetCryptoParams(info);
        return info;
    }

    TempDir Dir;
    TQVLServer Server;
};

} // namespace qvl::testkit
