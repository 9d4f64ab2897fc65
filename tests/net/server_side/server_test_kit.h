// A server host, an echo session and a loopback client for the server transport's tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/crypto_buffer.h"
#include "codec/crypto_params_editor.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_connection_manager.h"
#include "net/test_peer.h"

namespace qvl::test {

// Waits (bounded) until Done holds; says whether it did.
template <class TDone> bool Eventually(TDone Done, int Milliseconds = 10000) {
    // The deadline is on the steady clock, so a change of the system time neither cuts the wait
    // short nor stretches it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and gives a zero wait its single check.
    return Done();
}

// One error report, kept by both the host and the session; ReportsOf and ErrorsOf select by
// NativeError.
struct TReport {
    int32_t ErrorCode;
    int32_t NativeError;
    std::string Text;
};

class TTestHost : public TQVLServerTransportHost {
public:
    TTestHost() {
        // Port 0 lets the system pick a free port, so tests do not collide on a fixed one. Tests
        // read the real number after the manager has started, from Port for UDP and from the
        // editor for TCP.
        Editor.SetLocalPortTCP(0);
        Editor.SetLocalPortUDP(0);
        Editor.LocalHost = "127.0.0.1";
        TQVLCryptoParamsEditor crypto;
        crypto.GetCryptoParams(Crypto);
    }
    int32_t ServerID() const override { return ID; }
    std::string GetLocalHost() const override { return Host; }
    void SetLocalHost(const std::string& Value) override { Host = Value; }
    int32_t GetLocalPort() const override { return Port; }
    void SetLocalPort(int32_t Value) override { Port = Value; }
    TQVLServerConnectParamsEditor& ConnectParamsEditor() override { return Editor; }
    TQVLCryptoInfo GetCryptoParams() const override { return Crypto; }
    void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                             const std::string& Text) override {
        std::lock_guard<std::mutex> lock(Lock);
        Reports.push_back({ErrorCode, NativeError, Text});
    }
    // Returns copies, so the caller can inspect them without the lock while new reports are still
    // being added.
    std::vector<TReport> ReportsOf(int32_t Native) {
        std::lock_guard<std::mutex> lock(Lock);
        std::vector<TReport> out;
        for (const auto& r : Reports)
            if (r.NativeError == Native) out.push_back(r);
        return out;
    }

    // Client packets must carry this number; the tests pass it to ClientHeader as ServerID.
    int32_t ID = 424242;
    std::string Host = "127.0.0.1";
    int32_t Port = 0;
    TQVLServerConnectParamsEditor Editor;
    TQVLCryptoInfo Crypto;
    std::mutex Lock;
    std::vector<TReport> Reports;
};

// Echoes every command back as its answer; keeps what it received and its error reports,
// counts each command by the number in its first 4 bytes, and blocks on demand. It answers
// only while its manager lives.
class TEchoSession : public TQVLTransportSession {
public:
    explicit TEchoSession(TQVLServerConnectionManager& Manager)
        : FManager(Manager), FLife(Manager.Life()) {}
    void ReceiveData(std::vector<uint8_t> Buffer) override {
        {
            std::unique_lock<std::mutex> lock(Lock);
            // Recorded before any blocking, so a test can see a command that is still held. This
            // is a copy, because Buffer is sent back later.
            Commands.push_back(Buffer);
            // Shorter commands are recorded but not counted. A body that starts with the int 101
            // raises Runs[101], so a command that ran twice shows as 2.
            if (Buffer.size() >= 4) {
                int32_t n = 0;
                std::memcpy(&n, Buffer.data(), 4);
                ++Runs[n];
            }
            // Blocked is set and announced before the wait, so a test can wait for it and know the
            // command has arrived. The wait gives up Lock, which lets Release in; with Block false
            // it returns at once.
            Blocked = Block;
            Changed.notify_all();
            // Bounded: a blocked command waits for Release at most a minute.
            Changed.wait_for(lock, std::chrono::seconds(60), [&] { return !Block; });
            Blocked = false;
            Changed.notify_all();
        }
        // FManager may be used only after Enter succeeds. The guard below pairs it with one Leave
        // on every way out, including the silent return and the wait after the answer.
        if (!FLife->Enter()) return;
        struct TLeave {
            TQVLManagerLife& L;
            ~TLeave() { L.Leave(); }
        } leave{*FLife};
        {
            std::lock_guard<std::mutex> lock(Lock);
            // Checked in a scope of its own so that Lock is free during SendBuffer, which can wait
            // for the client's acknowledgement; held there, it would stall Release and the error
            // callbacks.
            if (Silent) return;
        }
        FManager.SendBuffer(*this, Buffer, pccAnswer);
        std::unique_lock<std::mutex> lock(Lock);
        Blocked = BlockAfterAnswer;
        Changed.notify_all();
        Changed.wait_for(lock, std::chrono::seconds(60), [&] { return !BlockAfterAnswer; });
        Blocked = false;
        Changed.notify_all();
    }
    void ReceiveMessage(std::vector<uint8_t> Buffer) override {
        std::unique_lock<std::mutex> lock(Lock);
        // Bounded: a blocked delivery waits for Release at most a minute.
        ++MessagesInHand;
        // The peak count of overlapping deliveries. Since the wait below gives up Lock, a second
        // delivery can enter while the first is blocked, which makes this 2.
        MostMessagesInHand = std::max(MostMessagesInHand, MessagesInHand);
        Changed.notify_all();
        Changed.wait_for(lock, std::chrono::seconds(60), [&] { return !BlockMessages; });
        --MessagesInHand;
        // Stored only after the wait, unlike a command, so a blocked delivery is not yet in
        // Messages.
        Messages.push_back(std::move(Buffer));
        Changed.notify_all();
    }
    void CommandFailed(int32_t NativeError) override {
        std::lock_guard<std::mutex> lock(Lock);
        Failures.push_back(NativeError);
        Changed.notify_all();
    }
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override {
        std::lock_guard<std::mutex> lock(Lock);
        Errors.push_back({ErrorCode, NativeError, Text});
        Changed.notify_all();
    }
    // A refused command is answered with the refusal's text.
    void CommandRefused(int32_t NativeError, const std::string& Message) override {
        // CommandFailed takes Lock itself, so it must be called without it: the mutex is not
        // recursive.
        CommandFailed(NativeError);
        if (!FLife->Enter()) return;
        struct TLeave {
            TQVLManagerLife& L;
            ~TLeave() { L.Leave(); }
        } leave{*FLife};
        FManager.SendBuffer(*this, std::vector<uint8_t>(Message.begin(), Message.end()),
                            pccAnswer);
    }
    void Release() {
        // The flags change under Lock, so a waiter cannot miss the wake-up between testing its
        // flag and going to sleep. Silent is left as it is.
        std::lock_guard<std::mutex> lock(Lock);
        Block = false;
        BlockAfterAnswer = false;
        BlockMessages = false;
        Changed.notify_all();
    }
    // Waits (bounded) until Done holds, under the session's lock.
    template <class TDone> bool WaitFor(TDone Done, int Milliseconds = 10000) {
        std::unique_lock<std::mutex> lock(Lock);
        // Done may read the fields directly, but must not call Release or ErrorsOf, which would
        // lock the same mutex again.
        return Changed.wait_for(lock, std::chrono::milliseconds(Milliseconds), Done);
    }
    std::vector<TReport> ErrorsOf(int32_t Native) {
        std::lock_guard<std::mutex> lock(Lock);
        std::vector<TReport> out;
        for (const auto& r : Errors)
            if (r.NativeError == Native) out.push_back(r);
        return out;
    }
    // Guards the fields below; a test that reads or sets them directly while the manager runs
    // takes it too.
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::vector<uint8_t>> Commands;
    std::map<int32_t, int32_t> Runs;
    std::vector<std::vector<uint8_t>> Messages;
    std::vector<int32_t> Failures;
    std::vector<TReport> Errors;
    bool Block = false;   // the next commands block until Release
    bool BlockAfterAnswer = false; // the next commands block once answered
    bool Blocked = false;          // a command is blocked now
    bool Silent = false;           // the next commands get no answer
    bool BlockMessages = false;    // deliveries block until Release
    int32_t MessagesInHand = 0;    // deliveries under way now
    int32_t MostMessagesInHand = 0;

private:
    TQVLServerConnectionManager& FManager;
    // Taken at construction and kept apart from FManager, because the log's shared pointer can
    // keep a session beyond its manager.
    TQVLManagerLifeRef FLife;
};

// Collects the sessions a manager makes.
struct TSessionLog {
    std::mutex Lock;
    std::vector<std::shared_ptr<TEchoSession>> Sessions;
    TQVLServerSessionFactory Factory() {
        // The function captures this log by pointer, so the log must outlive every manager that
        // uses it: declare it first.
        return [this](TQVLServerConnectionManager& Manager) {
            auto s = std::make_shared<TEchoSession>(Manager);
            // Sessions may be made on several threads, so the list is locked; its order is the
            // order in which they were added.
            std::lock_guard<std::mutex> lock(Lock);
            Sessions.push_back(s);
            return s;
        };
    }
};

inline TQVLPacketHeader ClientHeader(int32_t ServerID, int32_t SourceID, int32_t SessionID,
                                     int32_t RequestID, int8_t Code, int32_t PacketNo = 0,
                                     int32_t ConnectionID = 5) {
    // ConnectionID comes last in ClientHeader to have a default, but goes fourth here; swapped
    // int32_t arguments would still compile.
    return MakeHeader(ClientPacketSignature, ServerID, SourceID, ConnectionID, SessionID, RequestID,
                      Code, PacketNo);
}

inline std::vector<uint8_t> PlainConnectRequest(int32_t PacketSize = 1400,
                                                bool UseServerSettings = false,
                                                const std::vector<uint8_t>& Challenge = {}) {
    TQVLConnectRequest r;
    r.PacketSize = PacketSize;
    r.UseServerSettings = UseServerSettings;
    r.Protocol = qvlUDP;
    r.Challenge = Challenge;
    r.Application = "tester";
    return BuildConnectRequest(r);
}

inline bool ReadHeader(const Block& Packet, TQVLPacketHeader& Header) {
    return ReadPacketHeader(Packet.data(), Packet.size(), Header);
}

inline Block PayloadOf(const Block& Packet) {
    // Packet must hold at least PacketHeaderSize bytes; a packet of exactly that size gives an
    // empty payload.
    return Block(Packet.begin() + PacketHeaderSize, Packet.end());
}

// The next packet with Code (others are skipped) within Deadline ms.
inline bool ReceiveCode(TQVLTestPeer& Peer, int8_t Code, Block& Packet, int Deadline = 5000) {
    // One deadline covers all the skipped packets: if skipping takes 1200 of 5000 ms, the next
    // Receive may wait about 3800.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Deadline);
    for (int i = 0; i < 1000; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        if (!Peer.Receive(Packet, static_cast<int>(left))) return false;
        TQVLPacketHeader h;
        // Packets with an unreadable header are skipped as well. Code must match in full:
        // pccAnswer does not match a last packet's pccAnswer + pccLastPacket.
        if (ReadHeader(Packet, h) && h.ControlCode == Code) return true;
    }
    return false;
}

} // namespace qvl::test
