// The dispatcher and the connect steps without sockets: packets go in through the queue, the
// commands run on the dispatching thread, the clock is manual and every sent packet is seen.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/qvl_exception.h"
#include "net/server_side/server_test_kit.h"

namespace qvl {
namespace {

using test::Block;
using test::ClientHeader;
using test::PayloadOf;
using test::PlainConnectRequest;

constexpr int32_t Server = 424242;
constexpr int32_t Client = 5150;

struct TSent {
    TQVLPacketHeader Header;
    Block Packet;
    std::string Host;
    int32_t Port;
};

class TInlineServer {
public:
    explicit TInlineServer(std::function<void(test::TTestHost&)> Configure = nullptr) {
        Host.ID = Server;
        if (Configure) Configure(Host);
        TQVLServerTransportOptions options;
        options.Clock = &Clock;
        options.OpenEndpoints = false;
        options.StartListener = false;
        options.RunCommandsInline = true;
        options.MaintenanceThreads = false;
        options.HoldMessages = true;
        options.SessionFactory = Log.Factory();
        options.OnSend = [this](const Block& Packet, const std::string& To, int32_t Port) {
            TSent s{{}, Packet, To, Port};
            ReadPacketHeader(Packet.data(), Packet.size(), s.Header);
            Sent.push_back(std::move(s));
        };
        Manager = std::make_unique<TQVLServerConnectionManager>(&Host, qvlsUDP, options);
    }
    void Feed(const Block& Packet, const std::string& From = "127.0.0.1", int32_t Port = 40000) {
        Manager->QueuePacket(Packet, nullptr, From, Port);
    }
    void Run() { Manager->DispatchPackets(8); }
    void FeedAndRun(const Block& Packet, const std::string& From = "127.0.0.1",
                    int32_t Port = 40000) {
        Feed(Packet, From, Port);
        Run();
    }
    std::vector<TSent> SentWithCode(int8_t Code) const {
        std::vector<TSent> out;
        for (const auto& s : Sent)
            if (s.Header.ControlCode == Code) out.push_back(s);
        return out;
    }
    // Connects client session ClientSession with a one-packet request; the server session id.
    int32_t Connect(int32_t ClientSession, int32_t RequestID = 0, const Block& Request = {},
                    const std::string& From = "127.0.0.1") {
        const Block request = Request.empty() ? PlainConnectRequest() : Request;
        const size_t before = SentWithCode(pccConnectAnswer + pccLastPacket).size();
        FeedAndRun(test::TQVLTestPeer::MakePacket(
                       ClientHeader(Server, Client, ClientSession, RequestID,
                                    pccConnect + pccLastPacket),
                       request),
                   From);
        const auto answers = SentWithCode(pccConnectAnswer + pccLastPacket);
        if (answers.size() == before) return 0;
        const Block payload = PayloadOf(answers.back().Packet);
        int32_t id = 0;
        std::memcpy(&id, payload.data() + payload.size() - 4, 4);
        return id;
    }

    // Connects as the client does when the server asks for proof of its return address: the
    // request goes again with the token of the challenge.
    int32_t ConnectProven(int32_t ClientSession, const Block& Request,
                          const std::string& From = "127.0.0.1") {
        const size_t before = SentWithCode(pccCommandReceived).size();
        const int32_t id = Connect(ClientSession, 0, Request, From);
        if (id != 0) return id;
        const auto challenges = SentWithCode(pccCommandReceived);
        if (challenges.size() == before || challenges.back().Header.SessionID != ClientSession)
            return 0;
        return Connect(ClientSession, challenges.back().Header.RequestID, Request, From);
    }

    test::TTestHost Host;
    test::TSessionLog Log;
    TQVLManualTransportClock Clock{1000};
    std::vector<TSent> Sent;
    std::unique_ptr<TQVLServerConnectionManager> Manager;
};

Block Packet(int32_t SessionID, int32_t RequestID, int8_t Code, int32_t PacketNo = 0,
             const Block& Payload = {}, bool RightCrc = true) {
    return test::TQVLTestPeer::MakePacket(
        ClientHeader(Server, Client, SessionID, RequestID, Code, PacketNo), Payload, RightCrc);
}

TEST(ServerConnect, ShortAnswerAndSessionIDs) {
    TInlineServer s;
    const int32_t first = s.Connect(11, 0, PlainConnectRequest(34));
    EXPECT_EQ(first, -2147483647);
    const auto answer = s.SentWithCode(pccConnectAnswer + pccLastPacket).back();
    EXPECT_EQ(std::memcmp(answer.Header.Signature, ServerPacketSignature, 4), 0);
    EXPECT_EQ(answer.Header.DestinationID, Client);
    EXPECT_EQ(answer.Header.SourceID, Server);
    EXPECT_EQ(answer.Header.SessionID, 11); // the client's own session number
    const Block payload = PayloadOf(answer.Packet);
    ASSERT_EQ(payload.size(), 12u);
    int32_t size = 0;
    std::memcpy(&size, payload.data(), 4);
    EXPECT_EQ(size, 128); // 34 would cut answers into 1-byte packets
    EXPECT_EQ(s.Manager->GetSessionCount(), 1);
    EXPECT_EQ(s.Manager->PendingConnectCount(), 0);
    EXPECT_EQ(s.Connect(12), -2147483646);

    // A counter set next to -1 skips it.
    s.Manager->SetNextSessionID(-2);
    EXPECT_EQ(s.Connect(13), -2);
    EXPECT_EQ(s.Connect(14), 0);
}

TEST(ServerConnect, RefusedChallengesEndTheSessionAndBackOff) {
    TQVLCryptoInfo server;
    TInlineServer s([&](test::TTestHost& Host) {
        Host.Crypto.CryptoAlgorithm = craBlowfish;
        Host.Crypto.Password = "right";
        Host.Editor.NetworkSettings().Limits.RefusedConnectBackOff = 1000;
        server = Host.Crypto;
    });
    TQVLCryptoInfo wrong = server;
    wrong.Password = "wrong";
    const Block plain = PlainConnectRequest();
    const Block wrongKey = PlainConnectRequest(1400, false, BuildConnectChallenge(wrong));
    const Block right = PlainConnectRequest(1400, false, BuildConnectChallenge(server));

    // A refused connect from a sender that has not proven its address: no answer, no count.
    EXPECT_EQ(s.Connect(1, 0, plain), 0); // one side only encrypts
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
    EXPECT_TRUE(s.Sent.empty()) << "a refused connect gets no answer";
    // The address's next UDP connects must prove it first: forged ones (which never see the
    // challenge) keep nothing and cost the address nothing, however many.
    for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(s.Connect(100 + i, 0, wrongKey), 0);
    const auto challenges = s.SentWithCode(pccCommandReceived);
    ASSERT_EQ(challenges.size(), 30u);
    EXPECT_EQ(challenges[0].Header.DestinationID, Client);
    EXPECT_EQ(challenges[0].Header.SessionID, 100); // the proposed session number
    EXPECT_GT(challenges[0].Header.RequestID, 0);
    EXPECT_EQ(challenges[0].Packet.size(), static_cast<size_t>(PacketHeaderSize));
    EXPECT_EQ(s.Manager->PendingConnectCount(), 0);
    EXPECT_TRUE(s.Host.ReportsOf(50503).empty());
    // A token is bound to its sender's port, endpoint and session number; a guess is not taken.
    s.FeedAndRun(test::TQVLTestPeer::MakePacket(
                     ClientHeader(Server, Client, 100, challenges[0].Header.RequestID,
                                  pccConnect + pccLastPacket),
                     right),
                 "127.0.0.1", 40001);
    EXPECT_EQ(s.Connect(101, challenges[0].Header.RequestID, right), 0);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
    // Here every connect comes from one port: a second passes, or the source's 32 connects a
    // second would be used up.
    s.Clock.Advance(1000);
    // The real client at the address proves itself and connects; the connect answer carries
    // request id 0 as usual.
    EXPECT_NE(s.ConnectProven(2, right), 0);
    EXPECT_EQ(s.SentWithCode(pccConnectAnswer + pccLastPacket).back().Header.RequestID, 0);
    // Proven refusals count: the third starts the back-off, and even a right connect is
    // dropped meanwhile.
    for (int32_t i = 3; i < 6; ++i) EXPECT_EQ(s.ConnectProven(i, plain), 0);
    EXPECT_EQ(s.ConnectProven(6, right), 0);
    EXPECT_EQ(s.Host.ReportsOf(50503).size(), 1u);
    // Another address is not held back.
    EXPECT_NE(s.Connect(7, 0, right, "127.0.0.9"), 0);
    s.Clock.Advance(1000);
    EXPECT_NE(s.ConnectProven(8, right), 0);
    EXPECT_EQ(s.Manager->GetSessionCount(), 3);
}

// A client that waited past its token's time repeats its connect with the old token: it is
// asked for a fresh one (never answered under the old token as its request id, an answer the
// client drops), and the fresh one connects it with request id 0.
TEST(ServerConnect, AStaleTokenIsAskedForAFreshOne) {
    TQVLCryptoInfo server;
    TInlineServer s([&](test::TTestHost& Host) {
        Host.Crypto.CryptoAlgorithm = craBlowfish;
        Host.Crypto.Password = "right";
        Host.Editor.NetworkSettings().Limits.RefusedConnectBackOff = 1000;
        Host.Editor.NetworkSettings().Limits.MaxRefusedConnectBackOff = 1000;
        server = Host.Crypto;
    });
    const Block right = PlainConnectRequest(1400, false, BuildConnectChallenge(server));
    // A refused connect makes the address prove itself for a second: the challenge's token.
    EXPECT_EQ(s.Connect(1, 0, PlainConnectRequest()), 0);
    EXPECT_EQ(s.Connect(5, 0, right), 0);
    const auto first = s.SentWithCode(pccCommandReceived);
    ASSERT_EQ(first.size(), 1u);
    const int32_t stale = first[0].Header.RequestID;
    // Two token periods later no proof is asked of the address any more.
    s.Clock.Advance(40000);
    EXPECT_EQ(s.Connect(5, stale, right), 0);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
    const auto second = s.SentWithCode(pccCommandReceived);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].Header.SessionID, 5);
    EXPECT_GT(second[1].Header.RequestID, 0);
    EXPECT_NE(second[1].Header.RequestID, stale);
    EXPECT_NE(s.Connect(5, second[1].Header.RequestID, right), 0);
    EXPECT_EQ(s.SentWithCode(pccConnectAnswer + pccLastPacket).back().Header.RequestID, 0);
}

TEST(ServerDispatcher, EdgeCases) {
    TInlineServer s;
    const int32_t sid = s.Connect(21, 0);
    ASSERT_NE(sid, 0);

    // A bad checksum gets exactly one -2, to its SourceID, with its RequestID and PacketNo.
    s.FeedAndRun(Packet(sid, 7, pccCommand, 3, {1, 2, 3}, false));
    auto resend = s.SentWithCode(pccResendCommandPacket);
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0].Header.DestinationID, Client);
    EXPECT_EQ(resend[0].Header.RequestID, 7);
    EXPECT_EQ(resend[0].Header.PacketNo, 3);

    // Short packets, server signatures and foreign destinations are dropped silently.
    const size_t sent = s.Sent.size();
    s.FeedAndRun(Block(32, 0));
    Block server = Packet(sid, 1, pccCommand + pccLastPacket);
    std::memcpy(server.data() + 4, ServerPacketSignature, 4);
    s.FeedAndRun(server);
    s.FeedAndRun(test::TQVLTestPeer::MakePacket(
        ClientHeader(Server + 1, Client, sid, 1, pccCommand + pccLastPacket), {}));
    EXPECT_EQ(s.Sent.size(), sent);

    // An older connect is answered again; no new session.
    s.Clock.Advance(1);
    EXPECT_EQ(s.Connect(21, 0), sid);
    EXPECT_EQ(s.Manager->GetSessionCount(), 1);

    // Code 9 reports 40022 to the session, and the loop goes on.
    s.FeedAndRun(Packet(sid, 1, 9));
    auto& session = *s.Log.Sessions.at(0);
    ASSERT_EQ(session.Errors.size(), 1u);
    EXPECT_EQ(session.Errors[0].NativeError, 40022);
    EXPECT_NE(session.Errors[0].Text.find("Unknown control code: 9."), std::string::npos);

    // A one-packet command is handed over and answered; the answer acknowledges it.
    s.FeedAndRun(Packet(sid, 1, pccCommand + pccLastPacket, 0, {'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(s.SentWithCode(pccCommandReceived).empty());
    auto answers = s.SentWithCode(pccAnswer + pccLastPacket);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Header.SessionID, sid);
    EXPECT_EQ(PayloadOf(answers[0].Packet), (Block{'p', 'i', 'n', 'g'}));
    // A repeat of the answered request is dropped.
    s.FeedAndRun(Packet(sid, 1, pccCommand + pccLastPacket, 0, {'p', 'i', 'n', 'g'}));
    EXPECT_EQ(session.Commands.size(), 1u);

    // The last packet before a middle one: holes, then the command starts when they are filled.
    s.Feed(Packet(sid, 2, pccCommand, 0, {'a'}));
    s.Feed(Packet(sid, 2, pccCommand + pccLastPacket, 2, {'c'}));
    s.Run();
    EXPECT_EQ(session.Commands.size(), 1u);
    s.FeedAndRun(Packet(sid, 2, pccCommand, 1, {'b'}));
    s.FeedAndRun(Packet(sid, 2, pccCommand + pccLastPacket, 2, {'c'}));
    ASSERT_EQ(session.Commands.size(), 2u);
    EXPECT_EQ(session.Commands[1], (Block{'a', 'b', 'c'}));
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 0);
}

TEST(ServerDispatcher, IdenticalDatagramsAreQueuedOnce) {
    TInlineServer s;
    const Block p = Packet(99, 1, pccCommand + pccLastPacket, 0, {1});
    s.Feed(p);
    s.Feed(p);
    s.Feed(p, "127.0.0.1", 40001); // another sender is another packet
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 2u);
    s.Run();
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
    s.Feed(p); // once handled, the same bytes count again
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
}

TEST(ServerDispatcher, UnknownSessionsAreAnsweredWithinTheirLimit) {
    TInlineServer s([](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.UnknownSessionRepliesPerSecond = 5;
    });
    s.FeedAndRun(Packet(1234, 3, pccCommand + pccLastPacket));
    auto disconnects = s.SentWithCode(pccDisconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].Header.SessionID, 1234);
    EXPECT_EQ(disconnects[0].Header.RequestID, 3);
    s.FeedAndRun(Packet(1234, 4, pccDisconnect));
    auto acks = s.SentWithCode(pccCommandReceived);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Header.RequestID, 4);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);

    // A flood from one host gets 5 replies a second in all, damaged packets included.
    for (int i = 0; i < 50; ++i) s.FeedAndRun(Packet(1234, 100 + i, pccCommand, 0, {}, i % 2));
    EXPECT_EQ(s.Sent.size(), 5u);
    // Other hosts have their own share, up to a total across hosts.
    for (int h = 0; h < 40; ++h)
        for (int i = 0; i < 10; ++i)
            s.FeedAndRun(Packet(1234, 1000 + i, pccPing), "127.0.1." + std::to_string(h));
    EXPECT_EQ(s.Sent.size(), 80u); // 16 times the per-host limit
    s.Clock.Advance(1000);
    s.FeedAndRun(Packet(1234, 5000, pccPing));
    EXPECT_EQ(s.Sent.size(), 81u);
}

TEST(ServerDispatcher, PendingConnectsAreBoundedAndExpire) {
    TInlineServer s([](test::TTestHost& Host) {
        auto& limits = Host.Editor.NetworkSettings().Limits;
        limits.MaxPendingConnectsPerHost = 2;
        limits.MaxPendingConnects = 3;
        limits.PendingConnectTimeOut = 5000;
    });
    // Connects whose request is not complete yet: records, but no thread and no answer. From
    // half a limit on, a connect must prove its return address (nothing is kept for it before);
    // proven connects fill the limit.
    auto partial = [&](int32_t ClientSession, const std::string& From) {
        const size_t before = s.SentWithCode(pccCommandReceived).size();
        s.FeedAndRun(Packet(ClientSession, 0, pccConnect, 0, {1, 2}), From);
        const auto challenges = s.SentWithCode(pccCommandReceived);
        if (challenges.size() > before)
            s.FeedAndRun(
                Packet(ClientSession, challenges.back().Header.RequestID, pccConnect, 0, {1, 2}),
                From);
    };
    for (int i = 0; i < 5; ++i) partial(100 + i, "127.0.0.1");
    EXPECT_EQ(s.Manager->PendingConnectCount(), 2);
    partial(200, "127.0.0.2");
    partial(201, "127.0.0.2");
    EXPECT_EQ(s.Manager->PendingConnectCount(), 3);
    // Each limit is reported once per interval, however many packets it drops.
    const auto reports = s.Host.ReportsOf(50502);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].Text.find("MaxPendingConnectsPerHost (2)"), std::string::npos);
    EXPECT_NE(reports[1].Text.find("MaxPendingConnects (3)"), std::string::npos);
    EXPECT_TRUE(s.SentWithCode(pccConnectAnswer + pccLastPacket).empty());
    EXPECT_EQ(s.SentWithCode(pccCommandReceived).size(), 6u);

    // The rest of a two-packet request completes it: the connect runs then.
    Block request = PlainConnectRequest();
    Block head(request.begin(), request.begin() + 6), tail(request.begin() + 6, request.end());
    s.Clock.Advance(4000);
    s.Manager->SweepPendingConnects();
    EXPECT_EQ(s.Manager->PendingConnectCount(), 3);
    s.Clock.Advance(1001);
    s.Manager->SweepPendingConnects();
    EXPECT_EQ(s.Manager->PendingConnectCount(), 0);
    EXPECT_EQ(s.Manager->GetSessionCount(), 0);
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 0);

    s.FeedAndRun(Packet(300, 0, pccConnect, 0, head));
    EXPECT_EQ(s.Manager->PendingConnectCount(), 1);
    s.FeedAndRun(Packet(300, 0, pccConnect + pccLastPacket, 1, tail));
    EXPECT_EQ(s.SentWithCode(pccConnectAnswer + pccLastPacket).size(), 1u);
    EXPECT_EQ(s.Manager->PendingConnectCount(), 0);
}

TEST(ServerDispatcher, PacketNumbersAndBytesAreBoundedAndALargerCommandIsRefused) {
    TInlineServer s([](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.MaxBufferSize = 1000;
    });
    const int32_t sid = s.Connect(1, 0, PlainConnectRequest(133)); // 100 payload bytes a packet
    ASSERT_NE(sid, 0);
    auto& session = *s.Log.Sessions.at(0);
    const Block payload(100, 7);
    for (int32_t no : {-1, -0x7FFFFFFF - 1})
        s.FeedAndRun(Packet(sid, 1, pccCommand, no, payload));
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 0);
    s.FeedAndRun(Packet(sid, 1, pccCommand, 9, payload)); // the last number a buffer may use
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 133);
    EXPECT_TRUE(session.Failures.empty());
    // Bytes beyond the buffer, then a number beyond it: each refuses its command at once, its
    // slots freed and the client answered with the limit's name.
    s.FeedAndRun(Packet(sid, 1, pccCommand, 8, Block(2000, 1)));
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 0);
    s.FeedAndRun(Packet(sid, 1, pccCommand + pccLastPacket, 3, payload)); // the rest: dropped
    EXPECT_EQ(s.Manager->ReceiveBytesHeld(), 0);
    s.FeedAndRun(Packet(sid, 2, pccCommand, 0x7FFFFFFF, payload));
    EXPECT_EQ(session.Failures, (std::vector<int32_t>{50502, 50502}));
    // (The repeated last packet of request 1 had its kept answer sent again.)
    std::set<int32_t> answered;
    for (const auto& answer : s.SentWithCode(pccAnswer + pccLastPacket))
        answered.insert(answer.Header.RequestID);
    std::string second;
    for (const auto& sent : s.Sent)
        if (sent.Header.RequestID == 2 && (sent.Header.ControlCode == pccAnswer ||
                                           sent.Header.ControlCode == pccAnswer + pccLastPacket)) {
            const Block part = PayloadOf(sent.Packet);
            second.append(part.begin(), part.end());
        }
    EXPECT_NE(second.find("MaxBufferSize (1000)"), std::string::npos) << second;
    EXPECT_EQ(answered, (std::set<int32_t>{1, 2}));
    // The session goes on with its next command.
    s.FeedAndRun(Packet(sid, 3, pccCommand + pccLastPacket, 0, {'x'}));
    ASSERT_EQ(session.Commands.size(), 1u);
    EXPECT_EQ(session.Commands[0], (Block{'x'}));
}

TEST(ServerDispatcher, StoredPacketsGiveTheirQueuedBytesBack) {
    // Packets stored in a session (connects, commands, messages) and packets dropped for a
    // busy session, many times the queue's byte limit: a packet of the limit's size still
    // gets queued afterwards.
    constexpr int32_t limit = 1000;
    TInlineServer s([](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().Limits.MaxIncomingBytes = limit;
        Host.Editor.NetworkSettings().Limits.MaxQueuedMessagesPerSession = 1000;
    });
    const int32_t sid = s.Connect(1, 0, PlainConnectRequest(133)); // 133-byte packets
    ASSERT_NE(sid, 0);
    auto& session = *s.Log.Sessions.at(0);
    const Block payload(100, 7);
    const int32_t rounds = 50; // 50 x 133 bytes each way: over six times the limit
    for (int32_t i = 1; i <= rounds; ++i) {
        s.FeedAndRun(Packet(sid, i, pccCommand + pccLastPacket, 0, payload));
        s.FeedAndRun(Packet(sid, i - 1, pccMessage + pccLastPacket, 0, payload));
        s.Connect(100 + i, 0, PlainConnectRequest(133));
    }
    EXPECT_EQ(session.Commands.size(), static_cast<size_t>(rounds));
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
    auto rec = s.Manager->FindRecord(&session);
    ASSERT_TRUE(rec);
    rec->ControlCode.store(SessionBusy);
    for (int32_t i = 0; i < rounds; ++i) {
        s.FeedAndRun(Packet(sid, rounds + 1, pccCommand + pccLastPacket, 0, payload));
        s.Clock.Advance(100);
        s.Run();
    }
    rec->ControlCode.store(SessionIdle);
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
    s.Feed(Block(limit, 1));
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
    s.Feed(Block(1, 2)); // one byte more than the limit: refused, and the report names it
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
    const auto reports = s.Host.ReportsOf(50502);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().Text.find("MaxIncomingBytes"), std::string::npos)
        << reports.back().Text;
    s.Run();
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
}

TEST(ServerDispatcher, MessagesAreCollectedAndRepeatsAcknowledged) {
    TInlineServer s;
    const int32_t sid = s.Connect(1);
    s.FeedAndRun(Packet(sid, 0, pccMessage, 0, {'h'}));
    s.FeedAndRun(Packet(sid, 0, pccMessage + pccLastPacket, 1, {'i'}));
    auto rec = s.Manager->FindRecord(s.Log.Sessions.at(0).get());
    ASSERT_TRUE(rec);
    {
        std::lock_guard<std::mutex> lock(rec->MsgLock);
        ASSERT_EQ(rec->MsgQueue.size(), 1u);
        EXPECT_EQ(rec->MsgQueue.front(), (Block{'h', 'i'}));
    }
    // Acknowledged when complete, and again when repeated.
    s.FeedAndRun(Packet(sid, 0, pccMessage + pccLastPacket, 1, {'i'}));
    auto acks = s.SentWithCode(pccMessageReceived);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].Header.RequestID, 0);
    EXPECT_EQ(acks[1].Header.RequestID, 0);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

TEST(ServerDispatcher, BusySessionPutsPacketsAsideForAtMostD) {
    TInlineServer s;
    const int32_t sid = s.Connect(1);
    auto rec = s.Manager->FindRecord(s.Log.Sessions.at(0).get());
    ASSERT_TRUE(rec);
    auto& session = *s.Log.Sessions.at(0);

    // While the session is busy its packet waits; the packets behind it are handled.
    rec->ControlCode.store(SessionBusy);
    s.Feed(Packet(sid, 1, pccCommand + pccLastPacket, 0, {'a'}));
    s.Feed(Packet(777, 1, pccCommand + pccLastPacket)); // an unknown session's
    s.Run();
    EXPECT_EQ(s.SentWithCode(pccDisconnect).size(), 1u);
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
    EXPECT_TRUE(session.Commands.empty());
    // Idle again: the put-aside packet is taken up on the next pass.
    rec->ControlCode.store(SessionIdle);
    s.Run();
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
    ASSERT_EQ(session.Commands.size(), 1u);

    // A session that stays busy: its packet is dropped once D (here 100 ms) has passed.
    rec->ControlCode.store(SessionBusy);
    s.FeedAndRun(Packet(sid, 2, pccCommand + pccLastPacket, 0, {'b'}));
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
    s.Clock.Advance(99);
    s.Run();
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 1u);
    s.Clock.Advance(1);
    s.Run();
    EXPECT_EQ(s.Manager->QueuedPacketCount(), 0u);
    rec->ControlCode.store(SessionIdle);
    EXPECT_EQ(session.Commands.size(), 1u);
}

TEST(ServerDispatcher, SessionsOfOneConnectionEachGetTheirOwnPacketsUntilTheyEnd) {
    // Sessions of one client connection differ only in their server session id, which finds
    // each packet's session; one that has ended is not found again, and the others go on.
    TInlineServer s;
    std::vector<int32_t> ids;
    for (int32_t c = 1; c <= 4; ++c) {
        ids.push_back(s.Connect(c));
        ASSERT_NE(ids.back(), 0);
    }
    auto command = [&](size_t I, int32_t Request) {
        s.FeedAndRun(Packet(ids[I], Request, pccCommand + pccLastPacket, 0,
                            {static_cast<uint8_t>(10 * Request + I)}));
    };
    for (size_t i = ids.size(); i-- > 0;) command(i, 1);
    auto answers = s.SentWithCode(pccAnswer + pccLastPacket);
    ASSERT_EQ(answers.size(), ids.size());
    for (size_t k = 0; k < answers.size(); ++k) {
        const size_t i = ids.size() - 1 - k;
        EXPECT_EQ(answers[k].Header.SessionID, ids[i]);
        EXPECT_EQ(PayloadOf(answers[k].Packet), Block{static_cast<uint8_t>(10 + i)});
    }

    const auto sessions = s.Manager->GetClientsList();
    ASSERT_EQ(sessions.size(), ids.size());
    s.Manager->EndSession(sessions[1].get(), false);
    EXPECT_EQ(s.Manager->GetSessionCount(), 3);
    const size_t disconnects = s.SentWithCode(pccDisconnect).size();
    for (size_t i = 0; i < ids.size(); ++i) command(i, 2);
    answers = s.SentWithCode(pccAnswer + pccLastPacket);
    ASSERT_EQ(answers.size(), ids.size() + 3);
    for (size_t k = 0, i = 0; i < ids.size(); ++i) {
        if (i == 1) continue;
        EXPECT_EQ(answers[ids.size() + k].Header.SessionID, ids[i]);
        EXPECT_EQ(PayloadOf(answers[ids.size() + k].Packet), Block{static_cast<uint8_t>(20 + i)});
        ++k;
    }
    // The ended session's packet is answered as one of no session.
    const auto told = s.SentWithCode(pccDisconnect);
    ASSERT_EQ(told.size(), disconnects + 1);
    EXPECT_EQ(told.back().Header.SessionID, ids[1]);
    // A new session of the same client gets a fresh id and is found.
    ids[1] = s.Connect(9);
    ASSERT_NE(ids[1], 0);
    command(1, 1);
    EXPECT_EQ(s.SentWithCode(pccAnswer + pccLastPacket).back().Header.SessionID, ids[1]);
}

TEST(ServerDispatcher, SameClientConnectingAgainKeepsItsRecord) {
    TInlineServer s;
    const int32_t sid = s.Connect(1, 0);
    // A newer connect of the same client (same session number, connection and endpoint id).
    EXPECT_EQ(s.Connect(1, 5), sid);
    EXPECT_EQ(s.Manager->GetSessionCount(), 1);
    EXPECT_EQ(s.SentWithCode(pccConnectAnswer + pccLastPacket).back().Header.RequestID, 5);
    // Another endpoint id with the same numbers is another client.
    s.FeedAndRun(test::TQVLTestPeer::MakePacket(
        ClientHeader(Server, Client + 1, 1, 0, pccConnect + pccLastPacket),
        PlainConnectRequest()));
    EXPECT_EQ(s.Manager->GetSessionCount(), 2);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

TEST(ServerConnect, TheArrivalEndpointDecidesTheProtocol) {
    TInlineServer s([](test::TTestHost& Host) {
        Host.Editor.NetworkSettings().GetNetworkSettingsUDP()->SetPacketSize(1400);
    });
    TQVLConnectRequest r;
    r.PacketSize = 10000000;
    r.UseServerSettings = true;
    r.Protocol = qvlTCP; // claimed by a client whose datagram came in over UDP
    ASSERT_NE(s.Connect(1, 0, BuildConnectRequest(r)), 0);
    const Block image = PayloadOf(s.SentWithCode(pccConnectAnswer + pccLastPacket).back().Packet);
    ASSERT_EQ(image.size(), static_cast<size_t>(ConnectParamsAnswerSize));
    EXPECT_EQ(image[253], qvlUDP);
    int32_t size = 0;
    std::memcpy(&size, image.data() + 22, 4);
    EXPECT_EQ(size, 1400);
    // The session itself sends with the request's size brought into the UDP range.
    EXPECT_EQ(s.Log.Sessions.at(0)->FConnectParams.PacketSize, 65507);
}

} // namespace
} // namespace qvl
