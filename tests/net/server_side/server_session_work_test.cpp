// Commands, answers, messages, ending and stopping on the server transport's own threads,
// without sockets: packets go in through the queue, the clock is manual, every sent packet is
// seen. Time moves only when a test advances the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "net/server_side/server_test_kit.h"

namespace qvl {
namespace {

using test::Block;
using test::ClientHeader;
using test::Eventually;
using test::PayloadOf;

constexpr int32_t Server = 424242;
constexpr int32_t Client = 5150;

Block Number(int32_t N) {
    Block b(4);
    std::memcpy(b.data(), &N, 4);
    return b;
}

class TThreadedServer {
public:
    explicit TThreadedServer(std::function<void(test::TTestHost&)> Configure = nullptr,
                             bool Maintenance = false, uint8_t Compression = 0) {
        Host.ID = Server;
        Host.Editor.NetworkSettings().PingClients = false;
        if (Configure) Configure(Host);
        TQVLServerTransportOptions options;
        options.Clock = &Clock;
        options.OpenEndpoints = false;
        options.StartListener = false;
        options.MaintenanceThreads = Maintenance;
        options.SessionFactory = Log.Factory();
        options.OnSend = [this](const Block& Packet, const std::string&, int32_t) {
            TQVLPacketHeader h;
            ReadPacketHeader(Packet.data(), Packet.size(), h);
            std::lock_guard<std::mutex> lock(SentLock);
            Sent.push_back({h, Packet, Clock.Ticks()});
        };
        options.OnStep = [this](TQVLServerStep Step) {
            std::function<void(TQVLServerStep)> hook;
            {
                std::lock_guard<std::mutex> lock(SentLock);
                hook = StepHook;
            }
            if (hook) hook(Step);
        };
        FCompression = Compression;
        Manager = std::make_unique<TQVLServerConnectionManager>(&Host, qvlsUDP, options);
    }
    // The manager stops first: its stop still reports steps, to the hook and the sent list.
    ~TThreadedServer() { Manager.reset(); }
    TThreadedServer(const TThreadedServer&) = delete;
    TThreadedServer& operator=(const TThreadedServer&) = delete;
    void SetStepHook(std::function<void(TQVLServerStep)> Hook) {
        std::lock_guard<std::mutex> lock(SentLock);
        StepHook = std::move(Hook);
    }
    // Queues the packet and dispatches until the queue is empty (a packet of a busy session
    // waits for it), at most about a second.
    void Feed(const Block& Packet) {
        Manager->QueuePacket(Packet, nullptr, "127.0.0.1", 40000);
        for (int i = 0; i < 1000; ++i) {
            Manager->DispatchPackets(8);
            if (Manager->QueuedPacketCount() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Block Packet(int32_t RequestID, int8_t Code, const Block& Payload = {}, int32_t PacketNo = 0) {
        return test::TQVLTestPeer::MakePacket(
            ClientHeader(Server, Client, FSessionID, RequestID, Code, PacketNo), Payload);
    }
    struct TSent {
        TQVLPacketHeader Header;
        Block Packet;
        uint32_t At;
    };
    std::vector<TSent> SentWithCode(int8_t Code) {
        std::lock_guard<std::mutex> lock(SentLock);
        std::vector<TSent> out;
        for (const auto& s : Sent)
            if (s.Header.ControlCode == Code) out.push_back(s);
        return out;
    }
    bool WaitSent(int8_t Code, size_t Count) {
        return Eventually([&] { return SentWithCode(Code).size() >= Count; });
    }
    // Waits until the last answer sent is that of RequestID.
    bool WaitAnswerTo(int32_t RequestID) {
        return Eventually([&] {
            auto a = SentWithCode(pccAnswer + pccLastPacket);
            return !a.empty() && a.back().Header.RequestID == RequestID;
        });
    }
    Block ConnectPacket() {
        TQVLConnectRequest r;
        r.PacketSize = 1400;
        r.Protocol = qvlUDP;
        r.CompressionAlgorithm = FCompression;
        r.CompressionMode = FCompression ? 1 : 0;
        r.Application = "tester";
        return test::TQVLTestPeer::MakePacket(
            ClientHeader(Server, Client, 1, 0, pccConnect + pccLastPacket), BuildConnectRequest(r));
    }
    // Connects one client session; the server session id.
    int32_t Connect() {
        Feed(ConnectPacket());
        if (!WaitSent(pccConnectAnswer + pccLastPacket, 1)) return 0;
        FSessionID = Log.Sessions.at(0)->SessionID();
        EXPECT_TRUE(Eventually([&] { return Manager->GetSessionCount() == 1; }));
        return FSessionID;
    }
    std::shared_ptr<test::TEchoSession> Session() { return Log.Sessions.at(0); }
    // Moves the clock in steps until Done holds (at most Steps steps). After each step the
    // server's threads get up to 100 ms of real time to act on it, so a busy machine does not
    // see the clock run ahead of a send the step has already caused.
    bool AdvanceUntil(uint32_t Step, int Steps, const std::function<bool()>& Done) {
        for (int i = 0; i < Steps; ++i) {
            if (Done()) return true;
            Clock.Advance(Step);
            for (int waited = 0; waited < 100 && !Done(); ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Done();
    }

    test::TTestHost Host;
    test::TSessionLog Log;
    TQVLManualTransportClock Clock{1000};
    std::mutex SentLock;
    std::vector<TSent> Sent;
    std::unique_ptr<TQVLServerConnectionManager> Manager;

private:
    std::function<void(TQVLServerStep)> StepHook; // under SentLock
    int32_t FSessionID = 0;
    uint8_t FCompression = 0;
};

TEST(ServerCommandsConcurrency, SilentClientGetsRepeatsThenTheKeptAnswerRunsNothingTwice) {
    TThreadedServer s([](test::TTestHost& H) {
        H.Editor.NetworkSettings().ServerResendDelay = 250;
        H.Editor.NetworkSettings().ServerSendTimeOut = 3000;
    });
    ASSERT_NE(s.Connect(), 0);
    const int8_t answer = pccAnswer + pccLastPacket;
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(7)));
    ASSERT_TRUE(s.WaitSent(answer, 1));
    ASSERT_TRUE(Eventually([&] { return s.Clock.WaiterCount() >= 1; }));
    const uint32_t t0 = s.SentWithCode(answer)[0].At;
    // The last packet again at +250, +500, +750 ms, then at growing gaps of at most 1000 ms
    // (four times the resend delay): a silent client is not waited for longer and longer.
    s.Clock.Advance(249);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.SentWithCode(answer).size(), 1u);
    // The clock stops at each due time until the repeat is out, so a slow thread cannot be
    // overtaken by the clock and send late.
    size_t n = 2;
    for (const uint32_t due : {250u, 500u, 750u, 1250u, 2250u}) {
        s.Clock.Advance(t0 + due - s.Clock.Ticks());
        ASSERT_TRUE(Eventually([&] { return s.SentWithCode(answer).size() >= n; })) << due;
        ++n;
    }
    auto sent = s.SentWithCode(answer);
    EXPECT_EQ(sent[1].At - t0, 250u);
    EXPECT_EQ(sent[2].At - t0, 500u);
    EXPECT_EQ(sent[3].At - t0, 750u);
    EXPECT_EQ(sent[4].At - t0, 1250u);
    EXPECT_EQ(sent[5].At - t0, 2250u);
    // Past ServerSendTimeOut: 40078, reported through the command's failure.
    auto session = s.Session();
    ASSERT_TRUE(s.AdvanceUntil(100, 30, [&] { return !session->ErrorsOf(40513).empty(); }));
    const auto errors = session->ErrorsOf(40513);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].Text.find("Cannot send command to client ID="), std::string::npos);
    EXPECT_EQ(errors[0].ErrorCode, ErrProcessCommandThread);

    // The client repeats its command: acknowledged, the kept answer again, no second run.
    const size_t before = s.SentWithCode(answer).size();
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(7)));
    ASSERT_TRUE(s.WaitSent(answer, before + 1));
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        EXPECT_EQ(session->Runs[7], 1);
    }
    const auto last = s.SentWithCode(answer).back();
    EXPECT_EQ(last.Header.RequestID, 1);
    EXPECT_EQ(PayloadOf(last.Packet), Number(7));
    // Its acknowledgement ends the keeping; the next request runs and is answered.
    s.Feed(s.Packet(1, pccCommandReceived));
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(7)));
    s.Feed(s.Packet(2, pccCommand + pccLastPacket, Number(8)));
    ASSERT_TRUE(s.WaitAnswerTo(2));
    s.Feed(s.Packet(2, pccCommandReceived));
    std::lock_guard<std::mutex> lock(session->Lock);
    EXPECT_EQ(session->Runs[7], 1);
    EXPECT_EQ(session->Runs[8], 1);
}

// The client acknowledges an answer once; when that is lost, its next request stands for it:
// the request runs at once, without waiting for the server's repeats (the clock stands still).
TEST(ServerCommandsConcurrency, TheNextRequestAcknowledgesTheAnswer) {
    TThreadedServer s([](test::TTestHost& H) {
        H.Editor.NetworkSettings().ServerResendDelay = 250;
        H.Editor.NetworkSettings().ServerSendTimeOut = 60000;
    });
    ASSERT_NE(s.Connect(), 0);
    const int8_t answer = pccAnswer + pccLastPacket;
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(1)));
    ASSERT_TRUE(s.WaitSent(answer, 1));
    s.Feed(s.Packet(2, pccCommand + pccLastPacket, Number(2)));
    ASSERT_TRUE(s.WaitAnswerTo(2));
    EXPECT_EQ(s.SentWithCode(answer).size(), 2u) << "answer 1 was not repeated";
    s.Feed(s.Packet(2, pccCommandReceived));
    auto session = s.Session();
    std::lock_guard<std::mutex> lock(session->Lock);
    EXPECT_EQ(session->Runs[1], 1);
    EXPECT_EQ(session->Runs[2], 1);
}

// A client that asked for a large answer and vanished: the server holds the answer once (its
// packets, shared by the waiting sender and the copy kept for a repeat), and frees it when the
// session ends.
TEST(ServerCommandsConcurrency, AnUnacknowledgedAnswerIsHeldOnceAndFreedWithItsSession) {
    TThreadedServer s([](test::TTestHost& H) {
        H.Editor.NetworkSettings().ServerResendDelay = 250;
        H.Editor.NetworkSettings().ServerSendTimeOut = 600000;
    });
    ASSERT_NE(s.Connect(), 0);
    constexpr size_t Size = 400000, Room = 1400 - PacketHeaderSize;
    Block big(Size, 9);
    std::memcpy(big.data(), Number(5).data(), 4);
    const int32_t count = static_cast<int32_t>((Size + Room - 1) / Room);
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * Room;
        const Block part(big.begin() + static_cast<std::ptrdiff_t>(at),
                         big.begin() + static_cast<std::ptrdiff_t>(std::min(Size, at + Room)));
        s.Feed(s.Packet(1, static_cast<int8_t>(pccCommand + (i + 1 == count ? pccLastPacket : 0)),
                        part, i));
    }
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 1));
    const int64_t held = s.Manager->UnacknowledgedBytes();
    EXPECT_GE(held, static_cast<int64_t>(Size));
    EXPECT_LT(held, static_cast<int64_t>(Size + Size / 8)) << "one copy, headers aside";
    s.Manager->EndSession(s.Session().get(), false);
    EXPECT_TRUE(Eventually([&] { return s.Manager->UnacknowledgedBytes() == 0; }))
        << s.Manager->UnacknowledgedBytes();
}

TEST(ServerCommandsConcurrency, ResendRequestsAreServedLastEntryFirst) {
    TThreadedServer s([](test::TTestHost& H) {
        H.Editor.NetworkSettings().ServerResendDelay = 300;
        H.Editor.NetworkSettings().ServerSendTimeOut = 60000;
    });
    ASSERT_NE(s.Connect(), 0);
    // A 3000-byte answer in 3 packets of 1367 bytes at most.
    Block big(3000, 5);
    std::memcpy(big.data(), Number(9).data(), 4);
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, big));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 1));
    const size_t first = s.SentWithCode(pccAnswer).size();
    EXPECT_EQ(first, 2u);
    s.Feed(s.Packet(1, pccResendCommandPacket, {}, 0));
    s.Feed(s.Packet(1, pccResendCommandPacket, {}, 1));
    s.Feed(s.Packet(1, pccResendCommandPacket, {}, 99)); // never sent: not listed
    // The wait serves them after its delay: packet 1 (the last entry), then packet 0.
    ASSERT_TRUE(s.AdvanceUntil(100, 10, [&] { return s.SentWithCode(pccAnswer).size() >= 4; }));
    auto again = s.SentWithCode(pccAnswer);
    EXPECT_EQ(again[2].Header.PacketNo, 1);
    EXPECT_EQ(again[3].Header.PacketNo, 0);
    s.Feed(s.Packet(1, pccCommandReceived));
    // Acknowledged: the request counter moves on and the next command runs; its answer
    // acknowledges it.
    s.Feed(s.Packet(2, pccCommand + pccLastPacket, Number(10)));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 2));
    EXPECT_EQ(s.SentWithCode(pccAnswer + pccLastPacket).back().Header.RequestID, 2);
    // Answer 1 waited long for its acknowledgement: its command was acknowledged alone.
    for (const auto& ack : s.SentWithCode(pccCommandReceived)) EXPECT_EQ(ack.Header.RequestID, 1);
}

// A command is acknowledged by its answer alone. One that runs long gets its acknowledgement
// when the client repeats its last packet, and never runs twice; one without an answer is
// acknowledged when it ends; the next request stands for the last answer's acknowledgement
// and runs on the same thread.
TEST(ServerCommandsConcurrency, AnswersAcknowledgeCommandsAndRepeatsOfLongOnesAreAcknowledged) {
    TThreadedServer s;
    ASSERT_NE(s.Connect(), 0);
    auto session = s.Session();
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        session->Block = true;
    }
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(1)));
    ASSERT_TRUE(session->WaitFor([&] { return session->Blocked; }));
    EXPECT_TRUE(s.SentWithCode(pccCommandReceived).empty()) << "no acknowledgement ahead";
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(1))); // the client's repeat
    ASSERT_TRUE(s.WaitSent(pccCommandReceived, 1));
    EXPECT_EQ(s.SentWithCode(pccCommandReceived)[0].Header.RequestID, 1);
    session->Release();
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 1));
    // Request 2 stands for the acknowledgement of answer 1 and is answered in its turn.
    s.Feed(s.Packet(2, pccCommand + pccLastPacket, Number(2)));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 2));
    EXPECT_EQ(s.SentWithCode(pccAnswer + pccLastPacket)[1].Header.RequestID, 2);
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        EXPECT_EQ(session->Runs[1], 1);
        EXPECT_EQ(session->Runs[2], 1);
        session->Silent = true;
    }
    // A command without an answer: acknowledged when it ends, and the next one is served.
    s.Feed(s.Packet(3, pccCommand + pccLastPacket, Number(3)));
    ASSERT_TRUE(s.WaitSent(pccCommandReceived, 2));
    EXPECT_EQ(s.SentWithCode(pccCommandReceived)[1].Header.RequestID, 3);
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        session->Silent = false;
    }
    s.Feed(s.Packet(4, pccCommand + pccLastPacket, Number(4)));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 3));
    EXPECT_EQ(s.SentWithCode(pccAnswer + pccLastPacket)[2].Header.RequestID, 4);
    s.Feed(s.Packet(4, pccCommandReceived));
    std::lock_guard<std::mutex> reports(s.Host.Lock);
    EXPECT_TRUE(s.Host.Reports.empty());
}

// A command with a missing middle packet: the hole is asked for at once, not again before
// ServerRequestDelay has passed (no stream of requests), and the command runs once the hole
// is filled.
TEST(ServerCommandsConcurrency, MissingMiddlePacketIsAskedForAtOnceThenEveryRequestDelay) {
    TThreadedServer s(
        [](test::TTestHost& H) { H.Editor.NetworkSettings().ServerRequestDelay = 1000; }, true);
    ASSERT_NE(s.Connect(), 0);
    Block body(3000, 7);
    std::memcpy(body.data(), Number(21).data(), 4);
    const size_t room = 1400 - PacketHeaderSize;
    auto part = [&](size_t No) {
        return Block(body.begin() + static_cast<std::ptrdiff_t>(No * room),
                     body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), (No + 1) * room)));
    };
    s.Feed(s.Packet(1, pccCommand, part(0), 0));
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, part(2), 2));
    ASSERT_TRUE(s.WaitSent(pccResendCommandPacket, 1)); // the clock has not moved
    auto asked = s.SentWithCode(pccResendCommandPacket);
    EXPECT_EQ(asked[0].Header.PacketNo, 1);
    EXPECT_EQ(asked[0].Header.RequestID, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.SentWithCode(pccResendCommandPacket).size(), 1u);
    s.Clock.Advance(1001);
    ASSERT_TRUE(s.WaitSent(pccResendCommandPacket, 2));
    EXPECT_EQ(s.SentWithCode(pccResendCommandPacket).back().Header.PacketNo, 1);
    s.Feed(s.Packet(1, pccCommand, part(1), 1));
    ASSERT_TRUE(s.WaitSent(pccAnswer, 1));
    auto session = s.Session();
    ASSERT_TRUE(session->WaitFor([&] { return session->Runs.count(21) == 1; }));
    std::lock_guard<std::mutex> lock(session->Lock);
    EXPECT_EQ(session->Commands.back(), body);
}

TEST(ServerCommandsConcurrency, UndecodableCommandIsReportedAndTheSessionGoesOn) {
    TThreadedServer s(
        [](test::TTestHost& H) { H.Editor.NetworkSettings().Limits.MaxBufferSize = 100000; },
        false, acaZLIB);
    ASSERT_NE(s.Connect(), 0);
    // A compressed envelope stating 2^31 - 1 plain bytes: refused before decompressing.
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}));
    auto session = s.Session();
    ASSERT_TRUE(session->WaitFor([&] { return !session->Failures.empty(); }));
    const auto errors = session->ErrorsOf(50520);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ErrorCode, ErrProcessCommandThread);
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        EXPECT_EQ(session->Failures, std::vector<int32_t>{50520});
        EXPECT_TRUE(session->Commands.empty());
    }
    EXPECT_TRUE(s.SentWithCode(pccAnswer + pccLastPacket).empty());
    // The request counter moved once: the next request is served.
    TQVLConnectParams params = session->FConnectParams;
    s.Feed(s.Packet(2, pccCommand + pccLastPacket,
                    TQVLBaseConnectionManager::EncodeBuffer(params, Number(3))));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 1));
    EXPECT_EQ(s.SentWithCode(pccAnswer + pccLastPacket)[0].Header.RequestID, 2);
    s.Feed(s.Packet(2, pccCommandReceived));
}

TEST(ServerCommandsConcurrency, CommandPastWaitForTimeOutDelaysTheNextOneKillsNothing) {
    TThreadedServer s([](test::TTestHost& H) { H.Editor.NetworkSettings().WaitForTimeOut = 30; });
    ASSERT_NE(s.Connect(), 0);
    auto session = s.Session();
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        session->BlockAfterAnswer = true;
    }
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(1)));
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 1));
    s.Feed(s.Packet(1, pccCommandReceived));
    ASSERT_TRUE(session->WaitFor([&] { return session->Blocked; }));
    // The next command is complete while the old thread still works: reported, not run yet.
    s.Feed(s.Packet(2, pccCommand + pccLastPacket, Number(2)));
    ASSERT_TRUE(Eventually([&] { return !s.Host.ReportsOf(40518).empty(); }));
    EXPECT_FALSE(s.Host.ReportsOf(40517).empty());
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        EXPECT_EQ(session->Runs[2], 0);
    }
    // The old thread ends: the waiting command runs once.
    session->Release();
    ASSERT_TRUE(s.WaitSent(pccAnswer + pccLastPacket, 2));
    s.Feed(s.Packet(2, pccCommandReceived));
    std::lock_guard<std::mutex> lock(session->Lock);
    EXPECT_EQ(session->Runs[1], 1);
    EXPECT_EQ(session->Runs[2], 1);
}

TEST(ServerCommands, DecodeRefusesAStatedSizeAboveTheLimit) {
    TQVLConnectParams params;
    params.CompressionAlgorithm = acaZLIB;
    params.CompressionMode = 1;
    const Block plain(1000, 'x');
    for (int32_t limit : {999, 1000}) {
        Block b = TQVLBaseConnectionManager::EncodeBuffer(params, plain);
        EXPECT_EQ(TQVLBaseConnectionManager::DecodeBuffer(params, b, limit), limit >= 1000);
        if (limit >= 1000) {
            EXPECT_EQ(b, plain);
        }
    }
}

TEST(ServerMessagesConcurrency, DeliveredAcknowledgedAndAFailedSendIsCancelled) {
    TThreadedServer s([](test::TTestHost& H) {
        H.Editor.NetworkSettings().ServerResendDelay = 250;
        H.Editor.NetworkSettings().ServerSendTimeOut = 1000;
    });
    ASSERT_NE(s.Connect(), 0);
    auto session = s.Session();
    s.Feed(s.Packet(0, pccMessage + pccLastPacket, {'h', 'i'}));
    ASSERT_TRUE(session->WaitFor([&] { return session->Messages.size() == 1; }));
    EXPECT_EQ(session->Messages[0], (Block{'h', 'i'}));
    ASSERT_TRUE(s.WaitSent(pccMessageReceived, 1));
    EXPECT_EQ(s.SentWithCode(pccMessageReceived)[0].Header.RequestID, 0);

    // A message the client never acknowledges: 40078, then -5 for the same id.
    int32_t failed = 0;
    std::thread sender([&] {
        try {
            s.Manager->SendMessage(*session, {1, 2, 3});
        } catch (const EQVLException& e) {
            failed = e.NativeError();
        }
    });
    ASSERT_TRUE(s.WaitSent(pccMessage + pccLastPacket, 1));
    EXPECT_TRUE(s.AdvanceUntil(250, 10, [&] { return !s.SentWithCode(pccMessageDone).empty(); }));
    const auto cancels = s.SentWithCode(pccMessageDone);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].Header.RequestID, 0);
    s.Feed(s.Packet(0, pccMessageReceived));
    sender.join();
    EXPECT_EQ(failed, 40078);
    // The next message takes the next id.
    std::thread next([&] { s.Manager->SendMessage(*session, {4}); });
    ASSERT_TRUE(s.WaitSent(pccMessage + pccLastPacket, 2 + 1)); // the first and its repeats
    ASSERT_TRUE(Eventually([&] {
        return s.SentWithCode(pccMessage + pccLastPacket).back().Header.RequestID == 1;
    }));
    s.Feed(s.Packet(1, pccMessageReceived));
    next.join();
}

// Connects a second client (source id Source) to the server; its session.
std::shared_ptr<test::TEchoSession> ConnectAnother(TThreadedServer& S, int32_t Source) {
    TQVLConnectRequest r;
    r.PacketSize = 1400;
    r.Protocol = qvlUDP;
    r.Application = "other";
    const size_t answers = S.SentWithCode(pccConnectAnswer + pccLastPacket).size();
    S.Feed(test::TQVLTestPeer::MakePacket(
        ClientHeader(Server, Source, 1, 0, pccConnect + pccLastPacket), BuildConnectRequest(r)));
    if (!S.WaitSent(pccConnectAnswer + pccLastPacket, answers + 1)) return nullptr;
    std::lock_guard<std::mutex> lock(S.Log.Lock);
    return S.Log.Sessions.back();
}

Block MessageOf(int32_t Source, int32_t SessionID, int32_t ID, const Block& Payload) {
    return test::TQVLTestPeer::MakePacket(
        ClientHeader(Server, Source, SessionID, ID, pccMessage + pccLastPacket), Payload);
}

TEST(ServerMessagesConcurrency, SlowHandlerHoldsUpOnlyItsOwnSessionsMessages) {
    TThreadedServer s;
    ASSERT_NE(s.Connect(), 0);
    auto slow = s.Session();
    auto other = ConnectAnother(s, Client + 1);
    ASSERT_TRUE(other);
    ASSERT_NE(other->SessionID(), slow->SessionID());
    {
        std::lock_guard<std::mutex> lock(slow->Lock);
        slow->BlockMessages = true;
    }
    for (int32_t i = 0; i < 3; ++i) s.Feed(s.Packet(i, pccMessage + pccLastPacket, Number(i)));
    ASSERT_TRUE(slow->WaitFor([&] { return slow->MessagesInHand == 3; }));
    s.Feed(MessageOf(Client + 1, other->SessionID(), 0, {'o', 'k'}));
    ASSERT_TRUE(other->WaitFor([&] { return other->Messages.size() == 1; }));
    EXPECT_EQ(other->Messages[0], (Block{'o', 'k'}));
    slow->Release();
    ASSERT_TRUE(slow->WaitFor([&] { return slow->Messages.size() == 3; }));
}

TEST(ServerMessagesConcurrency, AcknowledgedMessagesOfAnEndedSessionAreAllDelivered) {
    TThreadedServer s;
    ASSERT_NE(s.Connect(), 0);
    auto session = s.Session();
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        session->BlockMessages = true;
    }
    constexpr int32_t count = 3 * MaxMsgThreadCount;
    for (int32_t i = 0; i < count; ++i)
        s.Feed(s.Packet(i, pccMessage + pccLastPacket, Number(i)));
    ASSERT_TRUE(s.WaitSent(pccMessageReceived, count));
    ASSERT_TRUE(session->WaitFor([&] { return session->MessagesInHand == MaxMsgThreadCount; }));
    // The session ends with deliveries under way and more queued.
    s.Manager->EndSession(session.get(), false);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
    session->Release();
    ASSERT_TRUE(session->WaitFor([&] { return session->Messages.size() == count; }));
    std::lock_guard<std::mutex> lock(session->Lock);
    EXPECT_EQ(session->MostMessagesInHand, MaxMsgThreadCount);
    std::vector<int32_t> seen;
    for (const auto& m : session->Messages) {
        int32_t n = -1;
        std::memcpy(&n, m.data(), 4);
        seen.push_back(n);
    }
    std::sort(seen.begin(), seen.end());
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ServerEndingConcurrency, UnansweredDisconnectIsSentFourTimesThenReported) {
    TThreadedServer s(
        [](test::TTestHost& H) {
            H.Editor.NetworkSettings().DisconnectRetryCount = 3;
            H.Editor.NetworkSettings().DisconnectDelay = 100;
        },
        true);
    const int32_t sid = s.Connect();
    ASSERT_NE(sid, 0);
    auto session = s.Session();
    s.Manager->DisconnectClient(sid);
    ASSERT_TRUE(s.WaitSent(pccDisconnect, 1));
    ASSERT_TRUE(
        s.AdvanceUntil(50, 40, [&] { return !session->ErrorsOf(40520).empty(); }));
    EXPECT_EQ(s.SentWithCode(pccDisconnect).size(), 4u);
    const auto errors = session->ErrorsOf(40520);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ErrorCode, ErrProcessTerminator);
    EXPECT_NE(errors[0].Text.find("Cannot disconnect session.Cannot disconnect client 1 for 3 "
                                  "retries with 100 msec delay."),
              std::string::npos);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
}

TEST(ServerEndingConcurrency, AcknowledgedDisconnectEndsTheSession) {
    TThreadedServer s(nullptr, true);
    const int32_t sid = s.Connect();
    ASSERT_NE(sid, 0);
    const auto session = s.Session();
    s.Manager->DisconnectClient(sid);
    ASSERT_TRUE(s.WaitSent(pccDisconnect, 1));
    s.Feed(s.Packet(s.SentWithCode(pccDisconnect)[0].Header.RequestID, pccCommandReceived));
    ASSERT_TRUE(Eventually([&] { return s.Manager->GetSessionCount() == 0; }));
    // The manager lets the ended session go (with it its database and its locks): only the
    // test's own references stay, though no other session is ended after it.
    EXPECT_TRUE(Eventually([&] { return session.use_count() == 2; })) << session.use_count();
    EXPECT_EQ(s.SentWithCode(pccDisconnect).size(), 1u);
    EXPECT_TRUE(s.Session()->ErrorsOf(40520).empty());
}

TEST(ServerPingConcurrency, SilentClientIsPingedThenEndedBusyClientStays) {
    TThreadedServer s(
        [](test::TTestHost& H) {
            auto& n = H.Editor.NetworkSettings();
            n.PingClients = true;
            n.WaitForPingAnswer = 6000;
            n.PingCount = 2;
            n.ServerPingSleep = 20;
        },
        true);
    ASSERT_TRUE(s.Manager->HasPingThread());
    ASSERT_NE(s.Connect(), 0);
    const uint32_t start = s.Clock.Ticks();
    ASSERT_TRUE(s.AdvanceUntil(100, 100, [&] { return s.Manager->GetSessionCount() == 0; }));
    const uint32_t ended = s.Clock.Ticks() - start;
    EXPECT_GE(ended, 6000u);
    EXPECT_LE(ended, 6400u);
    const auto pings = s.SentWithCode(pccPing);
    ASSERT_GE(pings.size(), 2u);
    for (size_t i = 1; i < pings.size(); ++i) {
        EXPECT_GE(pings[i].At - pings[i - 1].At, 2000u);
        EXPECT_LE(pings[i].At - pings[i - 1].At, 2300u);
    }

    // A client that answers is kept however long it lives.
    TThreadedServer t(
        [](test::TTestHost& H) {
            auto& n = H.Editor.NetworkSettings();
            n.PingClients = true;
            n.WaitForPingAnswer = 6000;
            n.PingCount = 2;
        },
        true);
    ASSERT_NE(t.Connect(), 0);
    for (int i = 0; i < 20; ++i) {
        t.AdvanceUntil(100, 10, [] { return false; });
        t.Feed(t.Packet(0, pccPing));
    }
    EXPECT_EQ(t.Manager->GetSessionCount(), 1);

    TThreadedServer off(nullptr, true);
    EXPECT_FALSE(off.Manager->HasPingThread());
}

// Every command thread enters and leaves the manager's life several times a command, side by
// side. The stop's End refuses entries from its start, returns once the last one inside has
// left (its wake never lost between the count's test and the sleep), and gives up at its bound.
TEST(ServerStopConcurrency, TheManagersLifeEndsOnceEveryoneInsideHasLeft) {
    for (int round = 0; round < 20; ++round) {
        TQVLManagerLife life;
        std::atomic<bool> stop{false};
        std::atomic<bool> leaving{false}; // the holder below is about to leave
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000000 && !stop.load(); ++i) {
                    if (!life.Enter()) return;
                    life.Leave();
                }
            });
        ASSERT_TRUE(life.Enter()); // the holder's entry, handed to its thread
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
            leaving.store(true);
            life.Leave();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        const bool ended = life.End(10000);
        const bool holderLeft = leaving.load();
        stop.store(true);
        for (auto& t : threads)
            t.join();
        holder.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(holderLeft); // End never returns while the holder is inside
        EXPECT_FALSE(life.Alive());
        EXPECT_FALSE(life.Enter());
    }
    // One that stays inside past the bound: End reports it and still refuses entries.
    TQVLManagerLife life;
    ASSERT_TRUE(life.Enter());
    EXPECT_FALSE(life.End(20));
    EXPECT_FALSE(life.Enter());
    life.Leave();
    EXPECT_TRUE(life.End(1000));
}

TEST(ServerStopConcurrency, EachClientIsToldOnceAndACleanStopReportsNothing) {
    TThreadedServer s;
    ASSERT_NE(s.Connect(), 0);
    s.Manager.reset();
    EXPECT_EQ(s.SentWithCode(pccDisconnect).size(), 1u);
    std::lock_guard<std::mutex> lock(s.Host.Lock);
    EXPECT_TRUE(s.Host.Reports.empty());
}

// The stop lands after a connect answer has left and before the session counts as connected:
// the connect thread is held there until the stop has reached the session.
TEST(ServerStopConcurrency, AClientWhoseConnectAnswerLeftIsToldOfTheStop) {
    TThreadedServer s;
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false;
    bool stopReached = false;
    s.SetStepHook([&](TQVLServerStep Step) {
        std::unique_lock<std::mutex> held(lock);
        if (Step == TQVLServerStep::ConnectAnswerSent) {
            answered = true;
            changed.notify_all();
            changed.wait_for(held, std::chrono::seconds(10), [&] { return stopReached; });
        } else if (Step == TQVLServerStep::StopTellsSession) {
            stopReached = true;
            changed.notify_all();
        }
    });
    s.Feed(s.ConnectPacket());
    {
        std::unique_lock<std::mutex> held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return answered; }));
    }
    s.Manager.reset();
    EXPECT_TRUE(stopReached);
    EXPECT_EQ(s.SentWithCode(pccConnectAnswer + pccLastPacket).size(), 1u);
    EXPECT_EQ(s.SentWithCode(pccDisconnect).size(), 1u);
    std::lock_guard<std::mutex> reports(s.Host.Lock);
    EXPECT_TRUE(s.Host.Reports.empty());
}

// The sweep of pending connects lands after a connect answer has left and before the session
// counts as connected (the connect thread held there a while): the client holds its answer, so
// the session stays and serves its first command. (The fault: the sweep ended it, and the
// client's commands met a session that had gone.)
TEST(ServerConnectConcurrency, APendingSweepAtTheConnectAnswerLeavesTheSessionServing) {
    TThreadedServer s;
    const uint32_t limit = static_cast<uint32_t>(s.Manager->Limits().PendingConnectTimeOut);
    std::thread sweep;
    std::atomic<bool> swept{false};
    s.SetStepHook([&](TQVLServerStep Step) {
        if (Step != TQVLServerStep::ConnectAnswerSent || swept.load()) return;
        s.Clock.Advance(limit + 1);
        sweep = std::thread([&] { s.Manager->SweepPendingConnects(); });
        swept.store(true);
        // Time for a sweep that does not wait for the connect to end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    s.Feed(s.ConnectPacket());
    ASSERT_TRUE(s.WaitSent(pccConnectAnswer + pccLastPacket, 1));
    ASSERT_TRUE(Eventually([&] { return swept.load(); }));
    sweep.join();
    EXPECT_EQ(s.Manager->GetSessionCount(), 1);
    EXPECT_EQ(s.Manager->PendingConnectCount(), 0);
    const int32_t id = s.Log.Sessions.at(0)->SessionID();
    s.Feed(test::TQVLTestPeer::MakePacket(
        ClientHeader(Server, Client, id, 1, pccCommand + pccLastPacket, 0), Number(5)));
    ASSERT_TRUE(s.WaitAnswerTo(1));
    EXPECT_EQ(PayloadOf(s.SentWithCode(pccAnswer + pccLastPacket).back().Packet), Number(5));
    EXPECT_TRUE(s.SentWithCode(pccDisconnect).empty());
    // The hook names this test's locals, which go before the server's stop.
    s.SetStepHook(nullptr);
}

TEST(ServerStopConcurrency, BlockedCommandDoesNotHoldTheStop) {
    TThreadedServer s;
    ASSERT_NE(s.Connect(), 0);
    auto session = s.Session();
    session->Block = true;
    s.Feed(s.Packet(1, pccCommand + pccLastPacket, Number(1)));
    ASSERT_TRUE(session->WaitFor([&] { return session->Blocked; }));
    const auto t0 = std::chrono::steady_clock::now();
    s.Manager.reset();
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(10));
    const auto reports = s.Host.ReportsOf(40515);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ErrorCode, ErrProcessDestroy);
    EXPECT_NE(reports[0].Text.find("Some threads left. Threads count=1"), std::string::npos);
    // Released after the stop: the command ends without touching the manager.
    std::weak_ptr<test::TEchoSession> weak = session;
    session->Release();
    ASSERT_TRUE(session->WaitFor([&] { return !session->Blocked; }));
    session.reset();
    s.Log.Sessions.clear();
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

} // namespace
} // namespace qvl
