// Server messages: the payloads the server sends, the decoding of client messages with their
// events and read errors, and a message each way through the transport.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "net/transport/base_connection_manager.h"
#include "platform/endian.h"
#include "platform/stream.h"
#include "tests/core/catch_native.h"
#include "tests/server/server_kit.h"

namespace qvl {
namespace {

using testkit::Eventually;
using testkit::NativeCodeOf;
using testkit::TServerKit;
using Bytes = std::vector<uint8_t>;

// Checks server messages in both directions against bytes laid out by hand. Message builds those
// bytes: a kind byte, then each field in FieldSize little-endian bytes, then the data, so kind 0
// with length 2 and "ab" gives 00 02 00 00 00 61 62. The payload test compares the server's
// builders with such bytes and with the client's encoders. The ServerMessages fixture connects a
// session over a transport without sockets and hands payloads straight to ReceiveMessage,
// recording the events they fire. The concurrency tests send whole packets through that transport
// instead, where encoding, acknowledgement and other threads take part.
Bytes Message(uint8_t Kind, std::initializer_list<int64_t> Fields, int FieldSize,
              const Bytes& Tail = {}) {
    Bytes b{Kind};
    for (int64_t f : Fields)
        for (int i = 0; i < FieldSize; ++i) b.push_back(static_cast<uint8_t>(f >> (8 * i)));
    b.insert(b.end(), Tail.begin(), Tail.end());
    return b;
}

// A stream of the platform's class only, read from its position.
class TForeignStream : public TStream {
public:
    explicit TForeignStream(Bytes Data) : FData(std::move(Data)) {}
    void SetSize(int64_t) override {}
    int32_t Read(void* Buffer, int32_t Count) override {
        // Near the end fewer bytes than asked for are returned, and 0 at the end. This short read
        // is what the stream payload test relies on.
        const int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(FData.size() - FPos));
        std::memcpy(Buffer, FData.data() + FPos, n);
        FPos += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        // The offset counts from the end, the current position or the start. Seek(1, soBeginning)
        // on three bytes leaves two to read.
        FPos = static_cast<size_t>((Origin == soEnd ? FData.size() : Origin == soCurrent ? FPos : 0) +
                                   Offset);
        return static_cast<int64_t>(FPos);
    }

private:
    Bytes FData;
    size_t FPos = 0;
};

TEST(ServerMessagePayloads, KindLengthAndDataOfEachKind) {
    TQVLMemoryStream own;
    own.WriteBuffer("xyz", 3); // positioned at its end: still sent whole
    TForeignStream foreign(Bytes{'p', 'q', 'r'});
    foreign.Seek(1, soBeginning); // sent from its position: the size stays the stream's
    struct TCase {
        Bytes Payload;
        Bytes Expected;
    };
    // The length field counts bytes for text and binary, but 16-bit units for Unicode: u"abc"
    // announces 3 and carries 6 bytes. A stream's size takes 8 bytes instead of 4.
    const TCase cases[] = {
        {BuildTextMessage(""), Message(0, {0}, 4)},
        {BuildTextMessage("ab"), Message(0, {2}, 4, {'a', 'b'})},
        {BuildUnicodeTextMessage(u"abc"), Message(3, {3}, 4, {'a', 0, 'b', 0, 'c', 0})},
        {BuildUnicodeTextMessage(u"\u017c\u00f3\u0142w"),
         Message(3, {4}, 4, {0x7c, 0x01, 0xf3, 0x00, 0x42, 0x01, 'w', 0})},
        {BuildBinaryMessage(nullptr, 0), Message(1, {0}, 4)},
        {BuildBinaryMessage("\x01\x02", 2), Message(1, {2}, 4, {1, 2})},
        {BuildStreamMessage(own), Message(2, {3}, 8, {'x', 'y', 'z'})},
    };
    for (const TCase& c : cases) EXPECT_EQ(c.Payload, c.Expected);
    // One kind byte, four length bytes and two characters make 7; below, four characters of two
    // bytes each make 1 + 4 + 8 = 13.
    EXPECT_EQ(BuildTextMessage("ab").size(), 7u);
    EXPECT_EQ(BuildUnicodeTextMessage(u"abcd").size(), 13u);
    // Three bytes announced, two left after the position: the copy falls short.
    EXPECT_ANY_THROW(BuildStreamMessage(foreign));
    // The client component writes the same payloads.
    EXPECT_EQ(BuildTextMessage("ab"), TQVLDatabase::EncodeTextMessage("ab"));
    EXPECT_EQ(BuildUnicodeTextMessage(u"\u017c\u00f3\u0142w"),
              TQVLDatabase::EncodeWideTextMessage(u"\u017c\u00f3\u0142w"));
    EXPECT_EQ(BuildBinaryMessage("\x01\x02", 2),
              TQVLDatabase::EncodeBinaryMessage(reinterpret_cast<const uint8_t*>("\x01\x02"), 2));
    own.SetPosition(0);
    EXPECT_EQ(BuildStreamMessage(own), TQVLDatabase::EncodeStreamMessage(own));
}

// A server with one connected session whose messages the test hands over directly.
class ServerMessages : public ::testing::Test {
protected:
    // The server must be started before Connect, which feeds its connection manager. A failed
    // assertion here keeps the test body from running with a null Session.
    void SetUp() override {
        Kit.Server.Start();
        Client = Kit.Connect();
        ASSERT_NE(Client.SessionID, 0);
        Session = Kit.Server.FindSession(Client);
        ASSERT_NE(Session, nullptr);
        Kit.Server.OnReceiveTextMessage = [this](const TQVLClientInfo& C, const AnsiString& T) {
            EXPECT_EQ(C.SessionID, Client.SessionID);
            Events.push_back("text:" + T);
        };
        Kit.Server.OnReceiveUnicodeTextMessage = [this](const TQVLClientInfo&, const WideString& T) {
            Events.push_back("unicode:" + std::to_string(T.size()));
            Unicode = T;
        };
        Kit.Server.OnReceiveBinaryMessage = [this](const TQVLClientInfo&, const uint8_t* B,
                                                  int32_t S) {
            // Records whether the handler got a buffer at all, so a null pointer and the size
            // passed with it can be checked together.
            Events.push_back(std::string("binary:") + (B ? "buffer" : "none") + ":" +
                             std::to_string(S));
        };
        Kit.Server.OnReceiveStreamMessage = [this](const TQVLClientInfo&, TQVLMemoryStream& S) {
            // The position is recorded next to the size: "3@0" means the handler gets the stream
            // at its start, ready to read.
            Events.push_back("stream:" + std::to_string(S.GetSize()) + "@" +
                             std::to_string(S.GetPosition()));
        };
    }
    // Runs on the test's own thread, so the events are in Events on return and need no lock.
    void Receive(const Bytes& Payload) {
        Kit.Server.ReceiveMessage(*Session, Payload.data(), static_cast<int32_t>(Payload.size()));
    }

    TServerKit Kit{true};
    TQVLClientInfo Client;
    std::shared_ptr<TQVLServerSession> Session;
    std::vector<std::string> Events;
    WideString Unicode;
};

TEST_F(ServerMessages, EachKindFiresItsEvent) {
    Receive(BuildTextMessage(""));
    Receive(BuildTextMessage("ab"));
    Receive(BuildUnicodeTextMessage(u"\u017c\u00f3\u0142w"));
    Receive(Message(1, {0}, 4));
    // A negative binary length is no error: the event fires without a buffer and passes on the -5.
    // For text and Unicode a negative length fails, as the test of lengths shows.
    Receive(Message(1, {-5}, 4));
    Receive(Message(1, {2}, 4, {7, 8}));
    Receive(Message(2, {3}, 8, {1, 2, 3}));
    // A negative stream size gives an empty stream, recorded as "stream:0@0".
    Receive(Message(2, {-1}, 8));
    Receive(Message(9, {}, 0, {1, 2, 3})); // an unknown kind fires nothing
    Receive(Message(32, {}, 0, {1}));
    // Ten messages give eight events, in the order received; the two unknown kinds add nothing.
    EXPECT_EQ(Events, (std::vector<std::string>{"text:", "text:ab", "unicode:4", "binary:none:0",
                                                "binary:none:-5", "binary:buffer:2", "stream:3@0",
                                                "stream:0@0"}));
    EXPECT_EQ(Unicode, u"\u017c\u00f3\u0142w");
}

TEST_F(ServerMessages, KindWithoutHandlerIsNotRead) {
    Kit.Server.OnReceiveStreamMessage = nullptr;
    Kit.Server.OnReceiveTextMessage = nullptr;
    Receive(Message(2, {}, 0, {1})); // its size field is cut: never read
    // Announces 1000 bytes and carries none. With a handler set this would fail as a length beyond
    // the message, so the missing handler must be noticed before the length is checked.
    Receive(Message(0, {1000}, 4));
    EXPECT_TRUE(Events.empty());
}

TEST_F(ServerMessages, LengthsBeyondTheMessageFailBeforeAnythingIsTaken) {
    // Both counters are taken before the bad messages, so the checks at the end measure just what
    // decoding them asked of the memory manager.
    const int64_t peakBefore = SharedMemoryManager().MaxMemAllocated();
    const int64_t getsBefore = SharedMemoryManager().GetMemCallCount();
    struct TCase {
        Bytes Payload;
        int32_t Code;
    };
    // Within a kind, a length field that is cut short and a length greater than the data that
    // follows have different codes. The count 0x40000000 doubles to 0x80000000, which would turn
    // negative in 32 bits and pass a signed comparison.
    const TCase cases[] = {
        {{}, 11376},
        {Message(0, {}, 0, {1, 0}), 11377},
        {Message(0, {5}, 4, {'a'}), 11378},
        {Message(0, {-1}, 4), 11378},
        {Message(1, {}, 0, {1}), 11379},
        {Message(1, {0x7FFFFFF0}, 4, Bytes(15, 0)), 11380}, // 20 bytes in all
        {Message(2, {}, 0, {1, 2, 3}), 11381},
        {Message(2, {int64_t(1) << 40}, 8, {1}), 50723},
        {Message(3, {}, 0, {1}), 11721},
        {Message(3, {0x40000000}, 4, {1, 2}), 11722}, // count x 2 in 64 bits
        {Message(3, {2}, 4, {1, 2, 3}), 11722},
        {Message(3, {-2}, 4), 11722},
    };
    // The payload's size is printed on failure to tell which case it was.
    for (const TCase& c : cases)
        EXPECT_EQ(NativeCodeOf([&] { Receive(c.Payload); }), c.Code) << c.Payload.size();
    EXPECT_TRUE(Events.empty());
    // Reserving memory for an announced length such as 0x7FFFFFF0 would lift the peak far beyond
    // this 1 MiB margin. The call count below is stricter: not even a small block may be
    // requested.
    EXPECT_LT(SharedMemoryManager().MaxMemAllocated(), peakBefore + (1 << 20));
    EXPECT_EQ(SharedMemoryManager().GetMemCallCount(), getsBefore);
}

// The transport's threads carry these messages.
class ServerMessagesConcurrency : public ServerMessages {};

TEST_F(ServerMessagesConcurrency, SendingReachesTheClientThroughTheTransport) {
    // The server's message goes out on the message channel; the client's acknowledgement ends
    // the send.
    std::thread sender([&] { Kit.Server.SendMessage(Client, AnsiString("ab")); });
    ASSERT_TRUE(Eventually([&] { return !Kit.SentWithCode(pccMessage + pccLastPacket).empty(); }));
    auto sent = Kit.SentWithCode(pccMessage + pccLastPacket)[0];
    Bytes payload(sent.Packet.begin() + PacketHeaderSize, sent.Packet.end());
    // The payload travels encoded with the session's connect parameters. It is decoded in place,
    // so the comparison below sees the plain message.
    ASSERT_TRUE(TQVLBaseConnectionManager::DecodeBuffer(Session->FConnectParams, payload, 1 << 20));
    EXPECT_EQ(payload, BuildTextMessage("ab"));
    // The acknowledgement repeats the request number of the sent packet, which ties it to the
    // waiting send. The join then returns once that send has ended.
    Kit.Feed(Kit.Packet(Client.SessionID, sent.Header.RequestID, pccMessageReceived));
    sender.join();
}

TEST_F(ServerMessagesConcurrency, ClientMessageIsDeliveredToItsEvent) {
    // The handler may run on a thread of the transport, so it shares texts with the polling test
    // under this lock.
    std::mutex lock;
    std::vector<std::string> texts;
    Kit.Server.OnReceiveTextMessage = [&](const TQVLClientInfo&, const AnsiString& T) {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(T);
    };
    // A copy, so encoding on the client's behalf works on the test's own object and not on the
    // session's parameters.
    TQVLConnectParams params = Session->FConnectParams;
    Kit.Feed(Kit.Packet(Client.SessionID, 0, pccMessage + pccLastPacket,
                        TQVLBaseConnectionManager::EncodeBuffer(params, BuildTextMessage("hi"))));
    // Feed returns once the packet has left the queue, which may be before the handler has run, so
    // the test polls for the text.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return texts.size() == 1;
    }));
    EXPECT_EQ(texts[0], "hi");
}

} // namespace
} // namespace qvl
