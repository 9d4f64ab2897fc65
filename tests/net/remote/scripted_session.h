// A client session whose transport is a scripted server in the same process: every command it
// sends is kept and handed to the test's Serve function, whose answer (or silence) the next
// receive gets. The transport's failures are chosen per call.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "net/command/request_bodies.h"
#include "net/remote/client_session.h"

namespace qvl::test {

using Bytes = std::vector<uint8_t>;

struct TCommand {
    uint8_t Request = 0;
    uint8_t Reply = 0;
    Bytes Body;
    bool Repeat = false; // sent again by the transport under its first request id
};

// An answer: request, reply, then the data Write puts.
inline Bytes Answer(uint8_t Request, uint8_t Reply,
                    const std::function<void(TQVLMemoryStream&)>& Write = {}) {
    TQVLMemoryStream s;
    if (Write) Write(s);
    Bytes out(2 + static_cast<size_t>(s.GetSize()));
    out[0] = Request;
    out[1] = Reply;
    if (s.GetSize() > 0) std::memcpy(out.data() + 2, s.GetMemory(), static_cast<size_t>(s.GetSize()));
    return out;
}
inline Bytes Failure(uint8_t Request, int32_t Code, const std::string& Message) {
    return Answer(Request, qvncplOperationFailed, [&](TQVLMemoryStream& s) {
        WriteFailureReply(s, {Code, Utf8ToWide(Message)});
    });
}

class TScriptedSession : public TQVLClientSession {
public:
    TScriptedSession() {
        FConnectParams.CommandRetryCount = 5;
        FConnectParams.StartReceiveTimeOut = 1000;
        FConnectParams.ReceiveTimeOut = 2000;
        FConnectParams.SendTimeOut = 3000;
        FDatabaseName = "DBDemos";
        OnError = [this](int32_t Code, int32_t Native, const std::string&) {
            Errors.push_back({Code, Native});
        };
    }
    ~TScriptedSession() override {
        // The transport below goes with this object: leave it while the overrides still run.
        try {
            if (GetConnected()) SetConnected(false);
        } catch (...) {
        }
    }

    // The server: the answer to a command, or none (the answer is lost).
    std::function<std::optional<Bytes>(const TCommand&)> Serve;
    // Sends that fail before they reach the transport (nothing to repeat), counted down.
    int SendFailures = 0;
    bool ConnectFails = false;

    std::vector<TCommand> Commands;
    int Connects = 0, TunedConnects = 0, Disconnects = 0;
    std::vector<std::pair<int32_t, int32_t>> Errors;
    std::function<void()> OnReceive; // runs inside each receive, before the answer is taken

    // Connects with a success answer to the connect command.
    void ConnectOK() {
        auto serve = Serve;
        Serve = [](const TCommand&) -> std::optional<Bytes> {
            return Answer(qvncqConnectDatabase, qvncplOperationSucceed, [](TQVLMemoryStream& s) {
                WriteConnectDatabaseReply(s, {});
            });
        };
        SetConnected(true);
        Serve = serve;
        Commands.clear();
    }
    size_t Count(uint8_t Request) const {
        size_t n = 0;
        for (const auto& c : Commands) n += c.Request == Request;
        return n;
    }

protected:
    void TransportConnect(bool Tune) override {
        if (ConnectFails) throw EQVLException(40039, "no server");
        ++Connects;
        TunedConnects += Tune;
    }
    void TransportDisconnect() override { ++Disconnects; }
    void TransportSend(const std::vector<uint8_t>& Buffer) override {
        if (SendFailures > 0) {
            --SendFailures;
            FLast.reset();
            throw EQVLException(40040, "cannot send");
        }
        TCommand c;
        c.Request = Buffer.at(0);
        c.Reply = Buffer.at(1);
        c.Body.assign(Buffer.begin() + 2, Buffer.end());
        FLast = c;
        Deliver(c);
    }
    bool TransportRepeat() override {
        if (!FLast) return false;
        TCommand c = *FLast;
        c.Repeat = true;
        Deliver(c);
        return true;
    }
    std::vector<uint8_t> TransportReceive() override {
        if (OnReceive) OnReceive();
        if (FAnswers.empty()) throw EQVLException(40104, "no answer");
        Bytes a = std::move(FAnswers.front());
        FAnswers.pop_front();
        return a;
    }
    void TransportSendMessage(const std::vector<uint8_t>& Buffer) override {
        Messages.push_back(Buffer);
    }

public:
    std::vector<Bytes> Messages;

private:
    void Deliver(const TCommand& c) {
        Commands.push_back(c);
        FAnswers.clear();
        if (!Serve) return;
        if (auto a = Serve(c)) FAnswers.push_back(std::move(*a));
    }
    std::optional<TCommand> FLast;
    std::deque<Bytes> FAnswers;
};

} // namespace qvl::test
