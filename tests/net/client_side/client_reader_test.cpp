// The client's packet reader with a packet-level peer as the server: order, duplicates,
// foreign and short packets, messages with a lost packet, cancelled messages, and hostile
// servers.
#include <gtest/gtest.h>

#include <thread>

#include "codec/compression.h"
#include "core/qvl_exception.h"
#include "net/client_side/client_test_kit.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using test::Block;
using test::MakeClient;
using test::Pattern;
using test::TFakeServer;

using testkit::CodeOf;

template <class TDone> bool Eventually(TDone Done, int Milliseconds = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Done();
}

// Every packet the peer receives within Milliseconds.
std::vector<TQVLPacketHeader> Drain(TFakeServer& Server, int Milliseconds) {
    std::vector<TQVLPacketHeader> out;
    Block packet;
    for (int i = 0; i < 10000 && Server.Peer.Receive(packet, Milliseconds); ++i) {
        TQVLPacketHeader h;
        if (test::ReadHeader(packet, h)) out.push_back(h);
    }
    return out;
}

int CountOf(const std::vector<TQVLPacketHeader>& Headers, int8_t Code, int32_t RequestID) {
    int n = 0;
    for (const auto& h : Headers)
        if (h.ControlCode == Code && h.RequestID == RequestID) ++n;
    return n;
}

struct TConnected {
    TQVLClientConnectionManager Client;
    TFakeServer Server;
    std::shared_ptr<test::TClientSession> Session = MakeClient(Server.Peer.LocalPort(), Server.ID);
    TConnected() { Server.ConnectClient(Client, Session); }
    // Sends a command and acknowledges it; gives its request id.
    int32_t Command(const Block& Bytes = {1, 2, 3}) {
        auto sent = std::async(std::launch::async,
                               [&] { Client.SendBuffer(Session, Bytes, pccCommand); });
        Block packet;
        if (!test::ReceiveCode(Server.Peer, pccCommand + pccLastPacket, packet)) return -1;
        TQVLPacketHeader h;
        test::ReadHeader(packet, h);
        Server.Send(Server.Header(h.RequestID, pccCommandReceived));
        sent.get();
        return h.RequestID;
    }
    // The answer's packets: Count packets of 10 bytes each.
    std::vector<std::pair<TQVLPacketHeader, Block>> Answer(int32_t RequestID, int Count,
                                                           Block& Whole) {
        std::vector<std::pair<TQVLPacketHeader, Block>> out;
        Whole = Pattern(static_cast<size_t>(Count) * 10, static_cast<uint32_t>(RequestID));
        for (int i = 0; i < Count; ++i) {
            auto h = Server.Header(RequestID, static_cast<int8_t>(i + 1 == Count ? 64 : 0), i);
            out.push_back({h, Block(Whole.begin() + i * 10, Whole.begin() + (i + 1) * 10)});
        }
        return out;
    }
};

TEST(ClientReader, ReverseDuplicateForeignAndShortPackets) {
    TConnected c;
    const int32_t request = c.Command();
    ASSERT_GT(request, 0);
    Block whole;
    auto packets = c.Answer(request, 4, whole);
    // A 20-byte datagram, then a packet from a foreign source for slot 0.
    Block shortPacket(20, 0xAB);
    std::memcpy(shortPacket.data() + PacketDestinationIDOffset, &c.Server.ClientID, 4);
    c.Server.Peer.SendRaw(shortPacket, c.Server.ClientPort);
    auto foreign = packets[0].first;
    foreign.SourceID = c.Server.ID + 1;
    c.Server.Send(foreign, Block(10, 0xEE));
    c.Server.Send(packets[3].first, packets[3].second);
    c.Server.Send(packets[2].first, packets[2].second);
    c.Server.Send(packets[1].first, packets[1].second);
    c.Server.Send(packets[1].first, packets[1].second); // duplicate
    c.Server.Send(packets[0].first, packets[0].second);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
    const auto seen = Drain(c.Server, 300);
    EXPECT_EQ(CountOf(seen, pccCommandReceived, request), 1) << "acknowledged once";
    EXPECT_TRUE(Eventually([&] { return c.Session->HasError(50544); })) << "short packet reported";

    // The reader goes on: the next answer arrives, even one with a huge packet number first.
    const int32_t next = c.Command();
    auto hostile = c.Server.Header(next, 64, 0x7FFFFFF0);
    c.Server.Send(hostile, Block(10, 1));
    auto more = c.Answer(next, 2, whole);
    for (auto& [h, b] : more) c.Server.Send(h, b);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);

    // A packet of the older request is acknowledged again for that request; a later one is
    // dropped silently; a damaged one is answered with a resend request.
    Drain(c.Server, 100);
    c.Server.Send(c.Server.Header(next - 1, 64, 0), Block(3, 1));
    c.Server.Send(c.Server.Header(next + 5, 64, 0), Block(3, 1));
    c.Server.Send(c.Server.Header(next, 0, 3), Block(3, 1), false);
    const auto replies = Drain(c.Server, 300);
    EXPECT_EQ(CountOf(replies, pccCommandReceived, next - 1), 1);
    EXPECT_EQ(CountOf(replies, pccCommandReceived, next + 5), 0);
    ASSERT_EQ(CountOf(replies, pccResendCommandPacket, next), 1);
    for (const auto& h : replies)
        if (h.ControlCode == pccResendCommandPacket) {
            EXPECT_EQ(h.DestinationID, c.Server.ID);
            EXPECT_EQ(h.PacketNo, 3);
            EXPECT_EQ(std::string(h.Signature, 4), "QVK1");
        }
}

TEST(ClientReader, MessageWithALostPacketCompletesAfterTheResendRequest) {
    TConnected c;
    const Block whole = Pattern(50, 9);
    auto part = [&](int i) { return Block(whole.begin() + i * 10, whole.begin() + (i + 1) * 10); };
    for (int i : {0, 1, 3, 4})
        c.Server.Send(c.Server.Header(0, static_cast<int8_t>(i == 4 ? 67 : 3), i), part(i));
    Block packet;
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
        if (!c.Server.Peer.Receive(packet, 3000)) break;
        TQVLPacketHeader h;
        test::ReadHeader(packet, h);
        asked = h.ControlCode == pccResendMessagePacket && h.PacketNo == 2;
    }
    ASSERT_TRUE(asked) << "a -4 for packet 2";
    EXPECT_EQ(c.Session->MessageCount(), 0u);
    c.Server.Send(c.Server.Header(0, 3, 2), part(2));
    c.Server.Send(c.Server.Header(0, 67, 4), part(4));
    ASSERT_TRUE(Eventually([&] { return c.Session->MessageCount() == 1; }));
    EXPECT_EQ(c.Session->Messages[0], whole);
    ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccMessageReceived, packet));

    // A cancelled message is acknowledged and never delivered.
    c.Server.Send(c.Server.Header(1, 3, 0), part(0));
    c.Server.Send(c.Server.Header(1, 3, 1), part(1));
    c.Server.Send(c.Server.Header(1, pccMessageDone, 0));
    ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccMessageReceived, packet));
    TQVLPacketHeader h;
    test::ReadHeader(packet, h);
    EXPECT_EQ(h.RequestID, 1);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(c.Client.MessageQueue().Lock);
        return c.Client.MessageQueue().Items.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.Session->MessageCount(), 1u);
}

TEST(ClientReader, ServerDisconnectEndsTheSession) {
    TConnected c;
    c.Server.Send(c.Server.Header(0, pccDisconnect), {});
    auto ignored = c.Server.Header(0, pccDisconnect);
    ignored.SessionID = -1;
    c.Server.Send(ignored);
    // The session, its flag and its connection go in that order on the reader's thread.
    ASSERT_TRUE(Eventually([&] {
        return c.Client.SessionCount() == 0 && c.Session->Disconnected &&
               c.Client.ConnectionCount() == 0u;
    }));
}

// A hostile server's connect answers: each gives a clean error and leaves no record.
TEST(ClientReader, HostileConnectAnswers) {
    struct TCase {
        const char* Name;
        bool UseServerSettings;
        std::function<Block()> Payload;
        int32_t Native;
    };
    auto image = [](const std::function<void(TQVLConnectParams&)>& Change) {
        TQVLConnectParams p = MakeClient(1, 1)->FConnectParams;
        p.Protocol = qvlUDP;
        p.MaxThreadCount = 8;
        p.ThreadsTerminateDelay = 100;
        Change(p);
        Block b(ConnectParamsAnswerSize);
        WriteConnectParamsImage(p, b.data());
        const int32_t sid = 77;
        std::memcpy(b.data() + ConnectParamsImageSize, &sid, 4);
        return b;
    };
    const std::vector<TCase> cases = {
        {"40 bytes to a server-settings connect", true, [] { return Block(40, 1); }, 50542},
        {"ReceiveTimeOut 0", true, [&] { return image([](auto& p) { p.ReceiveTimeOut = 0; }); },
         50543},
        {"SendTimeOut 2^31-1", true,
         [&] { return image([](auto& p) { p.SendTimeOut = 2147483647; }); }, 50543},
        {"packet size beyond UDP", false,
         [] { return TFakeServer::ShortAnswer(70000, 5); }, 50543},
        {"short form of 13 bytes", false, [] { return Block(13, 0); }, 50542},
    };
    TQVLClientConnectionManager client;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        TFakeServer server;
        auto session = MakeClient(server.Peer.LocalPort(), server.ID);
        session->FConnectParams.UseServerSettings = k.UseServerSettings;
        auto done = std::async(std::launch::async, [&] {
            return CodeOf([&] { client.Connect(session, false, false); });
        });
        Block request;
        ASSERT_TRUE(server.TakeConnect(request));
        server.ClientPort = session->FConnectParams.LocalPort;
        server.Answer(k.Payload());
        EXPECT_EQ(done.get(), k.Native);
        EXPECT_EQ(client.SessionCount(), 0u);
        EXPECT_EQ(client.ConnectionCount(), 0u);
    }
    // A good image is taken.
    TFakeServer server;
    auto session = MakeClient(server.Peer.LocalPort(), server.ID);
    session->FConnectParams.UseServerSettings = true;
    auto done = std::async(std::launch::async, [&] { client.Connect(session, false, false); });
    Block request;
    ASSERT_TRUE(server.TakeConnect(request));
    server.ClientPort = session->FConnectParams.LocalPort;
    server.Answer(image([](auto& p) { p.ResendDelay = 123; }));
    done.get();
    EXPECT_EQ(session->FConnectParams.ResendDelay, 123);
    EXPECT_EQ(client.FindRecord(session.get())->ServerSessionID, 77);
}

TEST(ClientReader, UndecodableAndOversizedAnswersAreRefused) {
    TConnected c;
    // Encryption on: ciphertext that does not decode is never handed on.
    c.Session->FConnectParams.CryptoInfo.CryptoAlgorithm = craBlowfish;
    c.Session->FConnectParams.CryptoInfo.Password = "key";
    int32_t request = c.Command();
    c.Server.Send(c.Server.Header(request, 64, 0), Pattern(40, 3));
    EXPECT_EQ(CodeOf([&] { (void)c.Client.ReceiveBuffer(c.Session); }), 50540);

    // Compression alone: a stated plain size beyond the limit is refused before decompressing.
    c.Session->FConnectParams.CryptoInfo.CryptoAlgorithm = 0;
    c.Session->FConnectParams.CompressionAlgorithm = 1;
    c.Session->FConnectParams.CompressionMode = 1;
    request = c.Command();
    Block stated(16, 0);
    const int32_t huge = 2000000000;
    std::memcpy(stated.data(), &huge, 4);
    c.Server.Send(c.Server.Header(request, 64, 0), stated);
    EXPECT_EQ(CodeOf([&] { (void)c.Client.ReceiveBuffer(c.Session); }), 50541);
}

// A server that tunes its time-outs sends a test buffer of one packet (69 plain, 68 with the
// envelope) under the current request: the client acknowledges it and sends it back as an
// answer (code 0, with the envelope), once; the answer the session waits for still arrives.
TEST(ClientReader, ATestBufferOfTheServerIsEchoedAsAnAnswer) {
    TConnected c;
    const auto& p = c.Session->FConnectParams;
    const auto echo = [&](int32_t Request) {
        Block packet;
        TQVLPacketHeader h;
        if (!test::ReceiveCode(c.Server.Peer, pccAnswer + pccLastPacket, packet)) return Block{};
        test::ReadHeader(packet, h);
        EXPECT_EQ(h.RequestID, Request);
        EXPECT_EQ(h.PacketNo, 0);
        c.Server.Send(c.Server.Header(Request, pccCommandReceived));
        Block back(packet.begin() + PacketHeaderSize, packet.end());
        EXPECT_TRUE(TQVLBaseConnectionManager::DecodeBuffer(p, back));
        return back;
    };
    const Block test = Pattern(300, 9);
    int32_t request = c.Command();
    ASSERT_GT(request, 0);
    c.Server.Send(c.Server.Header(request, pccTestBufferPlain + pccLastPacket, 0), test);
    EXPECT_EQ(echo(request), test);
    // A repeat is acknowledged again and not echoed twice; the session's answer comes after.
    c.Server.Send(c.Server.Header(request, pccTestBufferPlain + pccLastPacket, 0), test);
    Block whole;
    for (auto& [h, b] : c.Answer(request, 2, whole)) c.Server.Send(h, b);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
    const auto seen = Drain(c.Server, 200);
    EXPECT_EQ(CountOf(seen, pccAnswer + pccLastPacket, request), 0) << "echoed twice";
    EXPECT_GE(CountOf(seen, pccCommandReceived, request), 2);

    // With its envelope: opened, then echoed.
    request = c.Command();
    c.Server.Send(c.Server.Header(request, pccTestBuffer + pccLastPacket, 0),
                  TQVLBaseConnectionManager::EncodeBuffer(p, test));
    EXPECT_EQ(echo(request), test);

    // One that does not open is reported and not echoed; a test buffer of several packets is
    // not taken.
    request = c.Command();
    c.Session->FConnectParams.CompressionAlgorithm = 1; // a stated size of 4 GB does not open
    c.Server.Send(c.Server.Header(request, pccTestBuffer + pccLastPacket, 0), Block(5, 0xFF));
    c.Server.Send(c.Server.Header(request, pccTestBufferPlain + pccLastPacket, 1), test);
    EXPECT_TRUE(Eventually([&] { return c.Session->HasError(50540); }));
    EXPECT_EQ(CountOf(Drain(c.Server, 200), pccAnswer + pccLastPacket, request), 0);
    c.Session->FConnectParams.CompressionAlgorithm = 0;
    for (auto& [h, b] : c.Answer(request, 1, whole)) c.Server.Send(h, b);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
}

TEST(ClientSend, ACommandWhoseAnswerFollowsIsAcknowledgedByItsAnswer) {
    TConnected c;
    auto& p = c.Session->FConnectParams;
    p.SendTimeOut = 2000;
    p.MinSendTimeOut = 2000;
    struct TStep {
        const char* What;
        bool Acknowledge; // the server sends its acknowledgement
        bool Answer;      // the server answers at once
    };
    for (const TStep& step : {TStep{"answer without acknowledgement", false, true},
                              TStep{"acknowledgement, then the answer", true, true},
                              TStep{"acknowledgement without answer", true, false}}) {
        SCOPED_TRACE(step.What);
        Drain(c.Server, 50);
        const auto start = std::chrono::steady_clock::now();
        auto sent = std::async(std::launch::async, [&] {
            c.Client.SendBuffer(c.Session, Block{7, 8, 9}, pccCommand, true);
        });
        Block packet;
        ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccCommand + pccLastPacket, packet));
        TQVLPacketHeader h;
        test::ReadHeader(packet, h);
        if (step.Acknowledge) c.Server.Send(c.Server.Header(h.RequestID, pccCommandReceived));
        Block whole;
        auto answer = c.Answer(h.RequestID, 1, whole);
        if (step.Answer) c.Server.Send(answer[0].first, answer[0].second);
        // The send ends without a repeat of the command: at once on the answer, else at the
        // resend delay (100 ms) on the acknowledgement it did not wake for.
        EXPECT_NO_THROW(sent.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        if (!step.Answer) c.Server.Send(answer[0].first, answer[0].second);
        EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
        const auto seen = Drain(c.Server, 150);
        EXPECT_EQ(CountOf(seen, pccCommand + pccLastPacket, h.RequestID), 0) << "repeated";
        EXPECT_EQ(CountOf(seen, pccCommandReceived, h.RequestID), 1) << "answer acknowledged";
    }
}

// A UDP caller waits for its answer on its own endpoint: datagrams wake it there (a resend
// request is served at once), and so does a change made by another thread (a disconnect),
// long before the resend delay that bounds each wait.
TEST(ClientSendConcurrency, ACallerWaitingOnItsEndpointIsWokenByPacketsAndOtherThreads) {
    TConnected c;
    auto& p = c.Session->FConnectParams;
    p.ResendDelay = 60000;
    p.SendTimeOut = 120000;
    p.MinSendTimeOut = 120000;
    const Block command = Pattern(3000, 9); // three packets
    auto sent = std::async(std::launch::async, [&] {
        return CodeOf([&] { c.Client.SendBuffer(c.Session, command, pccCommand, true); });
    });
    Block packet;
    ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccCommand + pccLastPacket, packet));
    TQVLPacketHeader h;
    test::ReadHeader(packet, h);
    Drain(c.Server, 50);
    auto ask = c.Server.Header(h.RequestID, pccResendCommandPacket, 1);
    c.Server.Send(ask);
    const auto start = std::chrono::steady_clock::now();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        Block again;
        if (!c.Server.Peer.Receive(again, 100)) continue;
        TQVLPacketHeader g;
        served = test::ReadHeader(again, g) && g.ControlCode == pccCommand && g.PacketNo == 1 &&
                 g.RequestID == h.RequestID;
    }
    EXPECT_TRUE(served) << "the resend request was served";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the send still waits for its answer";
    auto ended = std::async(std::launch::async, [&] { c.Client.Disconnect(c.Session, false); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(sent.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ended.get();
}

// Sessions of one process, each on an endpoint of its own, file their answers side by side:
// every caller gets its own answer, whole and in turn, while the others' callers and receive
// threads file theirs at the same time (no answer lost to another session or filed twice).
TEST(ClientSendConcurrency, SessionsOnTheirOwnEndpointsTakeTheirAnswersSideBySide) {
    constexpr int Sessions = 8;
    constexpr int Rounds = 150;
    TQVLClientConnectionManager client;
    std::vector<std::unique_ptr<TFakeServer>> servers;
    std::vector<std::shared_ptr<test::TClientSession>> sessions;
    for (int i = 0; i < Sessions; ++i) {
        servers.push_back(std::make_unique<TFakeServer>());
        sessions.push_back(MakeClient(servers.back()->Peer.LocalPort(), servers.back()->ID));
        servers.back()->ConnectClient(client, sessions.back());
    }
    EXPECT_EQ(client.ConnectionCount(), static_cast<size_t>(Sessions));
    // Each server echoes a command's bytes as its answer; a repeat gets the answer again.
    std::atomic<bool> stop{false};
    std::vector<std::thread> answering;
    for (int i = 0; i < Sessions; ++i)
        answering.emplace_back([&, i] {
            TFakeServer& server = *servers[static_cast<size_t>(i)];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                Block packet;
                if (!server.Peer.Receive(packet, 50)) continue;
                TQVLPacketHeader h;
                if (!test::ReadHeader(packet, h) || h.ControlCode != pccCommand + pccLastPacket)
                    continue;
                server.Send(server.Header(h.RequestID, pccAnswer + pccLastPacket),
                            Block(packet.begin() + PacketHeaderSize, packet.end()));
            }
        });
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < Sessions; ++i)
        callers.emplace_back([&, i] {
            const auto& session = sessions[static_cast<size_t>(i)];
            for (int r = 0; r < Rounds; ++r) {
                const Block command = Pattern(24, static_cast<uint32_t>(i * 100000 + r));
                try {
                    client.SendBuffer(session, command, pccCommand, true);
                    if (client.ReceiveBuffer(session) != command) ++wrong;
                } catch (...) {
                    ++failed;
                    return;
                }
            }
        });
    for (auto& t : callers) t.join();
    stop = true;
    for (auto& t : answering) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(client.QueuedPacketCount(), 0u);
}

// The acknowledgement of an answer waits for the session's next command to carry it: left
// alone, it goes on its own, once; a disconnect sends it first.
TEST(ClientSend, AnOwedAcknowledgementGoesOnceAloneOrAheadOfTheDisconnect) {
    TConnected c;
    int32_t request = c.Command();
    ASSERT_GT(request, 0);
    Block whole;
    for (auto& [h, b] : c.Answer(request, 1, whole)) c.Server.Send(h, b);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
    Block packet;
    TQVLPacketHeader h;
    ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccCommandReceived, packet));
    test::ReadHeader(packet, h);
    EXPECT_EQ(h.RequestID, request);
    EXPECT_EQ(CountOf(Drain(c.Server, 100), pccCommandReceived, request), 0) << "sent twice";

    request = c.Command();
    for (auto& [a, b] : c.Answer(request, 1, whole)) c.Server.Send(a, b);
    EXPECT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
    auto left = std::async(std::launch::async, [&] { c.Client.Disconnect(c.Session, false); });
    std::vector<TQVLPacketHeader> seen;
    for (int i = 0; i < 100 && c.Server.Peer.Receive(packet, 2000); ++i) {
        test::ReadHeader(packet, h);
        seen.push_back(h);
        if (h.ControlCode == pccDisconnect) break;
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().ControlCode, pccDisconnect);
    EXPECT_EQ(CountOf(seen, pccCommandReceived, request), 1) << "acknowledged ahead, once";
    c.Server.Send(c.Server.Header(seen.back().RequestID, pccCommandReceived));
    EXPECT_NO_THROW(left.get());
}

// Commands back to back keep the acknowledgement thread armed, with an acknowledgement owed
// after every answer and some of them old enough at its looks; when the session stops, the last
// answer's acknowledgement still goes alone, once.
TEST(ClientSend, TheLastAcknowledgementOfABusySessionGoesAloneOnce) {
    TConnected c;
    int32_t request = 0;
    Block whole;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(700 * (i % 9)));
        request = c.Command();
        ASSERT_GT(request, 0);
        for (auto& [h, b] : c.Answer(request, 1, whole)) c.Server.Send(h, b);
        ASSERT_EQ(c.Client.ReceiveBuffer(c.Session), whole);
    }
    const auto seen = Drain(c.Server, 500);
    EXPECT_EQ(CountOf(seen, pccCommandReceived, request), 1) << "the last answer's, alone";
}

TEST(ClientSend, PlainTestBufferEmptyAnswerAndFailedMessage) {
    TConnected c;
    auto& p = c.Session->FConnectParams;
    p.CompressionAlgorithm = 1;
    p.CompressionMode = 9;
    // Code 5 travels without the envelope, whatever the compression.
    const Block test(3000, 0x5A);
    auto sent = std::async(std::launch::async,
                           [&] { c.Client.SendBuffer(c.Session, test, pccTestBufferPlain); });
    Block joined, packet;
    TQVLPacketHeader h;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.Server.Peer.Receive(packet));
        test::ReadHeader(packet, h);
        ASSERT_EQ(h.ControlCode & 0x3F, pccTestBufferPlain);
        joined.insert(joined.end(), packet.begin() + PacketHeaderSize, packet.end());
        if (h.ControlCode == pccTestBufferPlain + pccLastPacket) break;
    }
    EXPECT_EQ(joined, test);
    c.Server.Send(c.Server.Header(h.RequestID, pccCommandReceived));
    sent.get();

    // An answer of no bytes is one packet and an empty buffer.
    p.CompressionAlgorithm = 0;
    const int32_t request = c.Command();
    c.Server.Send(c.Server.Header(request, pccLastPacket, 0));
    EXPECT_TRUE(c.Client.ReceiveBuffer(c.Session).empty());

    // A message that is never acknowledged: 40040, then one pccMessageDone with its id; the
    // next message takes the following id.
    p.SendTimeOut = 200;
    p.MinSendTimeOut = 1;
    EXPECT_EQ(CodeOf([&] { c.Client.SendMessage(c.Session, Block{1, 2}); }), 40040);
    int done = 0;
    for (const auto& x : Drain(c.Server, 300)) {
        if (x.ControlCode == pccMessageDone) {
            ++done;
            EXPECT_EQ(x.RequestID, 0);
        }
        if (x.ControlCode == pccMessage + pccLastPacket) {
            EXPECT_EQ(x.RequestID, 0);
        }
    }
    EXPECT_GE(done, 1);
    auto next = std::async(std::launch::async, [&] {
        return CodeOf([&] { c.Client.SendMessage(c.Session, Block{3}); });
    });
    ASSERT_TRUE(test::ReceiveCode(c.Server.Peer, pccMessage + pccLastPacket, packet));
    test::ReadHeader(packet, h);
    EXPECT_EQ(h.RequestID, 1);
    c.Server.Send(c.Server.Header(1, pccMessageReceived));
    EXPECT_EQ(next.get(), 0);

    // With no remote host a disconnect sends nothing.
    p.RemoteHost.clear();
    c.Client.Disconnect(c.Session, false);
    EXPECT_TRUE(Drain(c.Server, 100).empty());
    EXPECT_EQ(c.Client.SessionCount(), 0u);
}

} // namespace
} // namespace qvl
