/*
 * Tests the connect handshake as byte images in memory, with no socket or session running. A
 * request or challenge is built by the library, then either parsed back or damaged at a known
 * offset to see which error refuses it. The answers go the other way: session and server settings
 * are turned into bytes, which are checked at fixed offsets. The local helpers make crypto
 * settings and read or write single integers inside those images, so a changed layout shows up
 * here as a wrong offset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codec/crypto_buffer.h"
#include "codec/crypto_params_editor.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "storage/session/connect_params.h"

namespace qvl {
namespace {

// Starts from what a fresh editor hands out and then overwrites algorithm and password, so that
// two results are meant to differ in these two alone.
TQVLCryptoInfo Crypto(uint8_t Algorithm, const std::string& Password = "first") {
    TQVLCryptoParamsEditor editor;
    TQVLCryptoInfo info;
    editor.GetCryptoParams(info);
    info.CryptoAlgorithm = Algorithm;
    info.Password = Password;
    return info;
}

// Writes the low byte first: 700 (0x2BC) becomes BC 02 00 00. The value is shifted as unsigned so
// that -1 gives four FF bytes. Nothing checks the range, so At + 4 must not exceed the vector's
// size.
void PutInt32(std::vector<uint8_t>& Bytes, size_t At, int32_t Value) {
    const auto v = static_cast<uint32_t>(Value);
    for (int i = 0; i < 4; ++i) Bytes[At + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The inverse of PutInt32, gathered in an unsigned value because shifting a high byte into the
// sign bit of an int is best avoided: F9 FF FF FF gives -7.
int32_t GetInt32(const std::vector<uint8_t>& Bytes, size_t At) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Bytes[At + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// A request without challenge whose application name is "ab".
std::vector<uint8_t> PlainRequest() {
    // Comes to 15 bytes: 12 fixed ones, no challenge, then 'a', 'b' and a zero byte. The refusal
    // test relies on the name's zero being the last byte.
    TQVLConnectRequest r;
    r.PacketSize = 1400;
    r.Application = "ab";
    return BuildConnectRequest(r);
}

TEST(ConnectHandshake, ChallengeTable) {
    const TQVLCryptoInfo none = Crypto(craNone);
    const TQVLCryptoInfo blowfish = Crypto(craBlowfish);
    const TQVLCryptoInfo otherPassword = Crypto(craBlowfish, "second");
    const std::vector<uint8_t> good = BuildConnectChallenge(blowfish);
    ASSERT_EQ(good.size(), static_cast<size_t>(ConnectChallengeSize));

    // The three damaged copies differ from the good challenge in their first four bytes alone, so
    // a refusal can only come from the length field.
    std::vector<uint8_t> length700 = good;
    PutInt32(length700, 0, 700);
    std::vector<uint8_t> lengthMax = good;
    PutInt32(lengthMax, 0, 0x7FFFFFFF);
    std::vector<uint8_t> length500 = good;
    PutInt32(length500, 0, 500);

    struct TCase {
        const char* Name;
        // A reference to one of the locals above, which must outlive the table; the challenge
        // bytes are copied into each row.
        const TQVLCryptoInfo& Server;
        std::vector<uint8_t> Challenge;
        bool Accepted;
    } cases[] = {
        {"neither side encrypts", none, {}, true},
        {"same algorithm and password", blowfish, good, true},
        {"server encrypts, client does not", blowfish, {}, false},
        {"client encrypts, server does not", none, good, false},
        {"other password", otherPassword, good, false},
        {"length field 700", blowfish, length700, false},
        {"length field 0x7FFFFFFF", blowfish, lengthMax, false},
        {"length field 500", blowfish, length500, false},
        {"shorter than its two integers", blowfish, {1, 2, 3}, false},
    };
    // An empty vector may return a null data(), so the rows without a challenge rely on the size
    // of 0 being looked at first.
    for (const auto& c : cases)
        EXPECT_EQ(VerifyConnectChallenge(c.Server, c.Challenge.data(), c.Challenge.size()),
                  c.Accepted)
            << c.Name;
    // The check works on a copy: the received bytes are left as they came.
    const std::vector<uint8_t> before = good;
    VerifyConnectChallenge(blowfish, good.data(), good.size());
    EXPECT_EQ(good, before);
}

TEST(ConnectHandshake, RequestRoundTrip) {
    TQVLConnectRequest r;
    r.PacketSize = 1400;
    r.UseServerSettings = true;
    r.CompressionAlgorithm = 1;
    r.CompressionMode = 6;
    r.Protocol = qvlUDP;
    r.Challenge = BuildConnectChallenge(Crypto(craBlowfish));
    r.Application = "Orders";
    const std::vector<uint8_t> bytes = BuildConnectRequest(r);
    // 12 fixed bytes, the challenge, the name and its closing zero: for "Orders" that is 12 +
    // challenge + 6 + 1.
    ASSERT_EQ(bytes.size(), 13 + r.Challenge.size() + r.Application.size());
    EXPECT_EQ(GetInt32(bytes, 8), ConnectChallengeSize);
    const TQVLConnectRequest back = ParseConnectRequest(bytes.data(), bytes.size());
    EXPECT_EQ(back.PacketSize, 1400);
    EXPECT_TRUE(back.UseServerSettings);
    EXPECT_EQ(back.CompressionAlgorithm, 1);
    EXPECT_EQ(back.CompressionMode, 6);
    EXPECT_EQ(back.Challenge, r.Challenge);
    EXPECT_EQ(back.Application, "Orders");
}

TEST(ConnectHandshake, HostileRequestsAreRefusedBeforeReading) {
    std::vector<uint8_t> base = PlainRequest();
    // Changes only the size field at offset 8 of a fresh copy. The 15-byte request has 3 bytes
    // after its fixed part, so a claimed 520 reaches far past its end.
    auto withChallengeSize = [&](int32_t N) {
        std::vector<uint8_t> b = base;
        PutInt32(b, 8, N);
        return b;
    };
    // The 12-byte row is one byte short of the smallest request, 13 bytes, which is accepted at
    // the end of this test.
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Bytes;
        int32_t Code;
    } cases[] = {
        {"empty", {}, 50500},
        {"12 bytes", std::vector<uint8_t>(12, 0), 50500},
        {"challenge beyond the request", withChallengeSize(520), 50500},
        {"challenge size -1", withChallengeSize(-1), 50500},
        {"challenge size 0x7FFFFFFF", withChallengeSize(0x7FFFFFFF), 50500},
        {"challenge size above the cap", withChallengeSize(MaxConnectChallengeSize + 1), 50500},
    };
    for (const auto& c : cases) {
        // ADD_FAILURE records the failure and goes on, so one wrongly accepted row does not hide
        // the rows after it.
        try {
            ParseConnectRequest(c.Bytes.data(), c.Bytes.size());
            ADD_FAILURE() << c.Name << ": accepted";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), c.Code) << c.Name;
        }
    }
    // A compression pair out of range.
    for (auto [algorithm, mode] : {std::pair<uint8_t, uint8_t>{4, 1}, {1, 10}, {255, 255}}) {
        // Bytes 5 and 6 hold algorithm and mode. The round trip accepts algorithm 1, so the pair
        // {1, 10} is refused for its mode.
        std::vector<uint8_t> b = base;
        b[5] = algorithm;
        b[6] = mode;
        try {
            ParseConnectRequest(b.data(), b.size());
            ADD_FAILURE() << "compression accepted";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 50501);
        }
    }
    // A name without its zero byte ends with the request; a lone zero is an empty name.
    std::vector<uint8_t> noZero = base;
    // Overwrites the closing zero, turning 'a', 'b', 0 into 'a', 'b', 'x'; the parser must stop at
    // the given size instead of looking for a zero beyond it.
    noZero.back() = 'x';
    EXPECT_EQ(ParseConnectRequest(noZero.data(), noZero.size()).Application, "abx");
    std::vector<uint8_t> empty(13, 0);
    EXPECT_EQ(ParseConnectRequest(empty.data(), empty.size()).Application, "");
}

// The token of a connect challenge is above 0, the same for the same sender, and another for
// any other key, time slot, address, port, endpoint, connection or session number.
TEST(ConnectHandshake, ChallengeTokensAreBoundToTheirSender) {
    const uint64_t key[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    // Differs from the first key only in the lowest bit of its second word, so both words must
    // enter the token.
    const uint64_t other[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543211ull};
    const int32_t base = ConnectChallengeToken(key, 7, "127.0.0.1", 40000, 5150, 5, 99);
    EXPECT_GT(base, 0);
    EXPECT_EQ(ConnectChallengeToken(key, 7, "127.0.0.1", 40000, 5150, 5, 99), base);
    // Each row changes one argument of the base call, so a token equal to the base points at the
    // argument that was left out.
    const int32_t changed[] = {
        ConnectChallengeToken(other, 7, "127.0.0.1", 40000, 5150, 5, 99),
        ConnectChallengeToken(key, 8, "127.0.0.1", 40000, 5150, 5, 99),
        ConnectChallengeToken(key, 7, "127.0.0.2", 40000, 5150, 5, 99),
        ConnectChallengeToken(key, 7, "127.0.0.1", 40001, 5150, 5, 99),
        ConnectChallengeToken(key, 7, "127.0.0.1", 40000, 5151, 5, 99),
        ConnectChallengeToken(key, 7, "127.0.0.1", 40000, 5150, 6, 99),
        ConnectChallengeToken(key, 7, "127.0.0.1", 40000, 5150, 5, 98),
        ConnectChallengeToken(key, 7, "", 40000, 5150, 5, 99),
    };
    for (int32_t t : changed) {
        // The token travels as the request id of the repeated connect, where a first connect may
        // carry 0, so it has to stay above 0.
        EXPECT_GT(t, 0);
        EXPECT_NE(t, base);
    }
}

// Both protocols share the lower bound of 128, which also catches negative sizes, but have their
// own upper bound: 10000000 passes unchanged for TCP, while UDP stops at 65507.
TEST(ConnectHandshake, SessionPacketSizeIsClamped) {
    struct TCase {
        int32_t Requested;
        uint8_t Protocol;
        int32_t Expected;
    } cases[] = {
        {34, qvlUDP, 128},          {-5, qvlTCP, 128},         {1400, qvlUDP, 1400},
        {65508, qvlUDP, 65507},     {0x7FFFFFFF, qvlUDP, 65507}, {10000000, qvlTCP, 10000000},
        {0x7FFFFFFF, qvlTCP, 1000000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClampSessionPacketSize(c.Requested, c.Protocol), c.Expected) << c.Requested;
}

TEST(ConnectHandshake, ShortAnswerEchoesTheRequest) {
    TQVLServerConnectParamsEditor editor;
    TQVLConnectParams session;
    session.PacketSize = 1400;
    session.CompressionAlgorithm = 2;
    session.CompressionMode = 9;
    const std::vector<uint8_t> answer = BuildConnectAnswer(session, editor.NetworkSettings(), -7);
    // 1400 is 0x578, sent as 78 05 00 00. Algorithm 2 and mode 9 sit at bytes 5 and 6, as in the
    // request, and the last four bytes are -7 as F9 FF FF FF.
    const std::vector<uint8_t> expected = {0x78, 0x05, 0, 0, 0, 2, 9, 0, 0xF9, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(answer, expected);
}

TEST(ConnectHandshake, LongAnswerCarriesTheServerSettings) {
    TQVLServerConnectParamsEditor editor;
    editor.NetworkSettings().WaitForPingAnswer = 45000;
    // UDP and TCP get different packet sizes so that the answer shows which protocol's settings
    // were copied.
    editor.NetworkSettings().GetNetworkSettingsUDP()->SetPacketSize(1400);
    editor.NetworkSettings().GetNetworkSettingsTCP()->SetPacketSize(500000);
    editor.NetworkSettings().GetNetworkSettingsUDP()->TestPacketCount = 9;
    editor.NetworkSettings().GetNetworkSettingsUDP()->ConnectionParamsTunning = true;
    TQVLConnectParams session;
    session.UseServerSettings = true;
    session.CompressionAlgorithm = 1;
    session.CompressionMode = 3;
    // A password that is really set gives the zero check on the crypto bytes below something to
    // catch.
    session.CryptoInfo.Password = "never sent";

    for (uint8_t protocol : {qvlUDP, qvlTCP}) {
        session.Protocol = protocol;
        const std::vector<uint8_t> answer =
            BuildConnectAnswer(session, editor.NetworkSettings(), 12345);
        ASSERT_EQ(answer.size(), static_cast<size_t>(ConnectParamsAnswerSize));
        // The session id follows the protocol byte at 253 and so starts at an offset not divisible
        // by 4; it is put together byte by byte, not read through an int pointer.
        EXPECT_EQ(GetInt32(answer, 254), 12345);
        EXPECT_EQ(GetInt32(answer, 138), 45000);
        EXPECT_EQ(answer[253], protocol);
        EXPECT_EQ(answer[251], 1);
        EXPECT_EQ(answer[252], 3);
        // ASSERT_EQ leaves the test at the first nonzero byte, which avoids up to 99 failures for
        // one leaked block.
        for (size_t i = ConnectParamsCryptoOffset; i < ConnectParamsCryptoOffset + 99; ++i)
            ASSERT_EQ(answer[i], 0) << "crypto byte " << i;
        for (size_t i : {2u, 3u, 4u, 5u, 10u, 11u, 12u, 13u}) EXPECT_EQ(answer[i], 0);
        if (protocol == qvlUDP) {
            EXPECT_EQ(GetInt32(answer, 22), 1400);
            EXPECT_EQ(answer[0], 1);
            EXPECT_EQ(GetInt32(answer, 30), 9);
        } else {
            // With TCP the tuning flag and the test packet count stay 0, although the UDP settings
            // hold true and 9: values of the other protocol must not slip in.
            EXPECT_EQ(GetInt32(answer, 22), 500000);
            EXPECT_EQ(answer[0], 0);
            EXPECT_EQ(GetInt32(answer, 30), 0);
        }
        // What a client reads back.
        TQVLConnectParams client;
        // The client object is new in each pass, so 45000 must come from this answer and not from
        // the one before.
        ReadConnectParamsImage(answer.data(), answer.size(), client);
        EXPECT_EQ(client.WaitForPingAnswer, 45000);
    }
}

} // namespace
} // namespace qvl
