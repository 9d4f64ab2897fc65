// The command frame of the network session: splitting a received buffer, building and sending
// a command, and the report of a failed send.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/qvl_exception.h"
#include "net/transport/network_session.h"

namespace qvl {
namespace {

// The arguments of one DoOnError call, kept so that a test can check them after SendCommand
// returns.
struct TReport {
    int32_t ErrorCode;
    int32_t NativeError;
    std::string Text;
};

// Keeps what it sends; throws what it is told to instead.
class TCaptureSession : public TQVLNetworkSession {
public:
    void SendBuffer(std::vector<uint8_t>& Buffer) override {
        // Runs before the buffer is recorded, so a send that throws leaves Sent unchanged.
        if (Failure) Failure();
        Sent.push_back(Buffer);
    }
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override {
        Reports.push_back({ErrorCode, NativeError, Text});
    }
    std::function<void()> Failure;
    std::vector<std::vector<uint8_t>> Sent;
    std::vector<TReport> Reports;
};

// Copies the whole stream from its memory, whatever its position; a null memory pointer gives an
// empty vector.
std::vector<uint8_t> Contents(TQVLMemoryStream& Stream) {
    const uint8_t* p = Stream.GetMemory();
    return p ? std::vector<uint8_t>(p, p + Stream.GetSize()) : std::vector<uint8_t>();
}

TEST(CommandFrame, ReceivedBufferSplitsIntoHeaderAndData) {
    struct TCase {
        std::vector<uint8_t> Buffer;
        std::vector<uint8_t> Data;
    };
    // The first two bytes are Request and Reply and the rest is data: {41, 3, 9, 8, 7} gives
    // Request 41, Reply 3 and data 9, 8, 7.
    const TCase cases[] = {
        {{41, 0}, {}},             // exactly the header: an empty data stream
        {{41, 3, 9, 8, 7}, {9, 8, 7}},
    };
    for (const TCase& c : cases) {
        TCaptureSession s;
        std::vector<uint8_t> buffer = c.Buffer;
        s.ReceiveData(buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_TRUE(s.FCommandReceived);
        EXPECT_EQ(s.ReceivedCommandHeader().Request, c.Buffer[0]);
        EXPECT_EQ(s.ReceivedCommandHeader().Reply, c.Buffer[1]);
        EXPECT_EQ(Contents(s.ReceivedCommandDataStream()), c.Data);
        // The position must be at the start, so that a reader gets the first data byte without
        // seeking.
        EXPECT_EQ(s.ReceivedCommandDataStream().GetPosition(), 0);
    }
}

TEST(CommandFrame, BufferShorterThanTheHeaderFails11511AndKeepsTheLastCommand) {
    TCaptureSession s;
    // A valid command first, with header 5, 3 and data 1, 2, gives the failed calls below
    // something they could overwrite.
    s.ReceiveData(std::vector<uint8_t>{5, 3, 1, 2});
    // Both sizes that are too short for the two-byte header, the empty buffer included.
    for (size_t size : {size_t(0), size_t(1)}) {
        try {
            s.ReceiveData(std::vector<uint8_t>(size, 77));
            FAIL() << size;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11511);
            EXPECT_NE(e.Message().find("buffer size = " + std::to_string(size) +
                                       ", command header size = 2"),
                      std::string::npos);
        }
        // Checked after each failure: had the short buffer been taken in before the size check,
        // the filler 77 could show up here instead of 5.
        EXPECT_EQ(s.ReceivedCommandHeader().Request, 5);
        EXPECT_EQ(Contents(s.ReceivedCommandDataStream()), (std::vector<uint8_t>{1, 2}));
    }
}

TEST(CommandFrame, SendCommandSendsHeaderAndDataThenEmptiesTheStream) {
    TCaptureSession s;
    // Nothing is written to the data stream for this command, so its frame is expected to be the
    // two header bytes alone.
    s.SentCommandHeader() = {qvncqGetTablesList, qvncplNULL};
    ASSERT_TRUE(s.SendCommand());
    const uint8_t body[] = {1, 2, 3};
    s.SentCommandHeader() = {qvncqExecSQL, qvncplOperationSucceed};
    s.SentCommandDataStream().WriteBuffer(body, 3);
    ASSERT_TRUE(s.SendCommand());
    // An ASSERT, because the lines below index Sent and must not run on a shorter vector.
    ASSERT_EQ(s.Sent.size(), 2u);
    EXPECT_EQ(s.Sent[0], (std::vector<uint8_t>{qvncqGetTablesList, qvncplNULL}));
    EXPECT_EQ(s.Sent[1], (std::vector<uint8_t>{qvncqExecSQL, qvncplOperationSucceed, 1, 2, 3}));
    // Bytes left in the stream would go out again behind the next command's header.
    EXPECT_EQ(s.SentCommandDataStream().GetSize(), 0);
    EXPECT_TRUE(s.Reports.empty());
}

TEST(CommandFrame, FailedSendIsReportedAs60041NotRaisedAndEmptiesTheStream) {
    struct TCase {
        std::function<void()> Failure;
        int32_t Native;
        std::string Text;
    };
    // One case for each kind of throw: the library's exception keeps its native code and adds it
    // to the text, a standard exception gives -1 with its own text, and anything else gives -1
    // with no text.
    const TCase cases[] = {
        {[] { throw EQVLException(40078, "lost"); }, 40078, "lost - Native error: 40078"},
        {[] { throw std::runtime_error("plain"); }, -1, "plain"},
        {[] { throw 5; }, -1, ""},
    };
    for (const TCase& c : cases) {
        TCaptureSession s;
        s.SetSessionID(7);
        s.Failure = c.Failure;
        s.SentCommandHeader() = {qvncqCommit, qvncplNULL};
        const uint8_t body[] = {9, 9};
        s.SentCommandDataStream().WriteBuffer(body, 2);
        // The exception must stay inside SendCommand: the caller sees only False, and the details
        // arrive through DoOnError.
        EXPECT_FALSE(s.SendCommand());
        ASSERT_EQ(s.Reports.size(), 1u);
        EXPECT_EQ(s.Reports[0].ErrorCode, 60041);
        EXPECT_EQ(s.Reports[0].NativeError, c.Native);
        // The numbers come from the header and session set above: qvncqCommit prints as 14,
        // qvncplNULL as 0, and the session is 7.
        EXPECT_EQ(s.Reports[0].Text,
                  "Error sending command (request = 14, reply = 0) in session 7: " + c.Text);
        // A failed send empties the stream too, so the bytes 9, 9 cannot leak into the next
        // command.
        EXPECT_EQ(s.SentCommandDataStream().GetSize(), 0);
    }
}

TEST(CommandFrame, EngineOperationsAnEndDoesNotServeRaise50724) {
    TCaptureSession s;
    try {
        // TCaptureSession does not override this operation, so the call reaches the base class,
        // which raises.
        s.StartTransaction();
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 50724);
        // The message has to name the operation, since the code 50724 alone would not tell which
        // call was refused.
        EXPECT_NE(e.Message().find("StartTransaction"), std::string::npos);
    }
    // The flag starts as False and simply follows SetConnected; no real connection is opened in
    // this test.
    EXPECT_FALSE(s.GetConnected());
    s.SetConnected(true);
    EXPECT_TRUE(s.GetConnected());
}

} // namespace
} // namespace qvl
