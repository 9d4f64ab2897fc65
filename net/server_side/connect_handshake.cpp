/*
 * Builds and reads the byte blocks that open a session: the request with its encrypted challenge,
 * the answer with the session's ID, and a keyed token over the connection's identity.
 * ParseConnectRequest checks sizes and compression ranges only; whether the challenge it extracts
 * fits the crypto parameters is decided by VerifyConnectChallenge. The functions share no state,
 * so a builder and its reader agree only through fixed offsets, and a change to one needs the same
 * change in the other.
 */
#include "net/server_side/connect_handshake.h"

#include <algorithm>
#include <cstring>

#include "codec/crypto_buffer.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

namespace {

// Low byte first on every machine: the bytes 00 05 00 00 read as 1280. Each byte becomes unsigned
// before its shift, because a top byte of 128 or more shifted as an int would reach the sign bit.
int32_t ReadInt32(const uint8_t* p) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

void WriteInt32(uint8_t* p, int32_t Value) noexcept {
    const auto v = static_cast<uint32_t>(Value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

[[noreturn]] void RaiseBadRequest(size_t Size, const char* What) {
    throw EQVLException(50500, msg::ConnectRequestInvalid,
                        {static_cast<int64_t>(Size), std::string(What)});
}

} // namespace

std::vector<uint8_t> BuildConnectRequest(const TQVLConnectRequest& Request) {
    const size_t n = Request.Challenge.size();
    const size_t l = Request.Application.size();
    std::vector<uint8_t> out(ConnectRequestFixedSize + n + l, 0);
    WriteInt32(out.data(), Request.PacketSize);
    out[4] = Request.UseServerSettings ? 1 : 0;
    out[5] = Request.CompressionAlgorithm;
    out[6] = Request.CompressionMode;
    out[7] = Request.Protocol;
    // The stored size is how the parser finds the name: after a 16-byte challenge it starts at 12
    // + 16 = 28.
    WriteInt32(out.data() + 8, static_cast<int32_t>(n));
    if (n > 0) std::memcpy(out.data() + 12, Request.Challenge.data(), n);
    if (l > 0) std::memcpy(out.data() + 12 + n, Request.Application.data(), l);
    return out;
}

std::vector<uint8_t> BuildConnectChallenge(const TQVLCryptoInfo& Info) {
    // An empty challenge is the sign for no encryption; VerifyConnectChallenge accepts it only
    // when its own parameters say craNone too.
    if (Info.CryptoAlgorithm == craNone) return {};
    std::vector<uint8_t> out(ConnectChallengeSize);
    uint8_t* block = out.data() + 8;
    FillRandomBuffer(block, ConnectChallengePlainSize);
    WriteInt32(out.data(), ConnectChallengePlainSize);
    // The CRC covers the plain bytes, so it must be taken before the block is encrypted in place.
    // Length and CRC themselves travel unencrypted.
    WriteInt32(out.data() + 4,
               static_cast<int32_t>(GetBufferCRC32(0, block, ConnectChallengePlainSize)));
    EncryptBuffer(Info, block, ConnectChallengePlainSize);
    return out;
}

TQVLConnectRequest ParseConnectRequest(const uint8_t* Data, size_t Size) {
    if (Data == nullptr || Size < static_cast<size_t>(ConnectRequestFixedSize))
        RaiseBadRequest(Size, "shorter than its fixed part");
    TQVLConnectRequest r;
    r.PacketSize = ReadInt32(Data);
    r.UseServerSettings = Data[4] != 0;
    r.CompressionAlgorithm = Data[5];
    r.CompressionMode = Data[6];
    r.Protocol = Data[7];
    const int32_t n = ReadInt32(Data + 8);
    // The sign is tested before the cast, which would turn -1 into a huge size. The subtraction
    // cannot wrap, since Size was checked against the fixed part above.
    if (n < 0 || n > MaxConnectChallengeSize ||
        static_cast<size_t>(n) > Size - ConnectRequestFixedSize)
        RaiseBadRequest(Size, "challenge size out of range");
    if (r.CompressionAlgorithm > 3 || r.CompressionMode > 9)
        throw EQVLException(50501, msg::ConnectRequestCompression,
                            {static_cast<int64_t>(r.CompressionAlgorithm),
                             static_cast<int64_t>(r.CompressionMode)});
    const uint8_t* challenge = Data + 12;
    r.Challenge.assign(challenge, challenge + n);
    const uint8_t* name = challenge + n;
    const size_t room = Size - ConnectRequestFixedSize - static_cast<size_t>(n) + 1;
    const void* zero = std::memchr(name, 0, room);
    // Bytes after the first zero are ignored; a name without a zero takes all of room, so the
    // search is bounded either way.
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - name)
                               : room;
    r.Application.assign(reinterpret_cast<const char*>(name), length);
    return r;
}

bool VerifyConnectChallenge(const TQVLCryptoInfo& Info, const uint8_t* Data, size_t N) {
    if (N == 0) return Info.CryptoAlgorithm == craNone;
    if (Data == nullptr || N < 8 || N > static_cast<size_t>(MaxConnectChallengeSize)) return false;
    const int32_t length = ReadInt32(Data);
    const uint32_t crc = static_cast<uint32_t>(ReadInt32(Data + 4));
    // The declared length must account for every byte after the 8-byte head: a challenge of 40
    // bytes has to declare 32.
    if (length < 0 || static_cast<size_t>(length) != N - 8) return false; // 11325 in the check
    try {
        // Decrypts a copy, so the caller's bytes stay as they came. Other crypto parameters yield
        // other plain bytes, whose CRC matches only by chance; an exception on the way counts as a
        // mismatch too.
        std::vector<uint8_t> block(Data + 8, Data + N);
        DecryptBuffer(Info, block.data(), length);
        return GetBufferCRC32(0, block.data(), length) == crc;
    } catch (...) {
        return false;
    }
}

int32_t ClampSessionPacketSize(int32_t Requested, uint8_t Protocol) noexcept {
    // A request outside the range is moved to the nearest limit, not refused; only the upper limit
    // depends on the protocol.
    const int64_t most = Protocol == qvlUDP ? MaxUDPPacketSize : MaxTCPPacketSize;
    return static_cast<int32_t>(
        std::clamp<int64_t>(Requested, static_cast<int64_t>(MinNetworkPacketSize), most));
}

std::vector<uint8_t> BuildConnectAnswer(const TQVLConnectParams& SessionParams,
                                        const TQVLServerNetworkSettingsEditor& Settings,
                                        int32_t SessionID) {
    std::vector<uint8_t> out;
    // The answer has two shapes: the whole parameter image followed by the ID, or a 12-byte block
    // when the session does not use the server's settings.
    if (SessionParams.UseServerSettings) {
        TQVLConnectParams image;
        image.Protocol = SessionParams.Protocol;
        Settings.CopySettingsToConnectParams(image);
        if (image.Protocol != qvlUDP) {
            image.ConnectionParamsTunning = false;
            image.TestPacketCount = 0;
        }
        image.PacketSize = ClampSessionPacketSize(image.PacketSize, image.Protocol);
        // Set after the settings were copied, so that the session's own compression goes out and
        // not the one in the settings.
        image.CompressionAlgorithm = SessionParams.CompressionAlgorithm;
        image.CompressionMode = SessionParams.CompressionMode;
        image.UseServerSettings = false;
        out.resize(ConnectParamsAnswerSize);
        WriteConnectParamsImage(image, out.data());
        WriteInt32(out.data() + ConnectParamsImageSize, SessionID);
    } else {
        // Packet size and compression sit at the same offsets as in the request; bytes 4 and 7
        // stay zero. The packet size goes out as the caller set it.
        out.assign(12, 0);
        WriteInt32(out.data(), SessionParams.PacketSize);
        out[5] = SessionParams.CompressionAlgorithm;
        out[6] = SessionParams.CompressionMode;
        WriteInt32(out.data() + 8, SessionID);
    }
    return out;
}

namespace {

// SipHash-2-4 of Data under Key.
uint64_t SipHash24(const uint64_t (&Key)[2], const uint8_t* Data, size_t Size) noexcept {
    auto rotl = [](uint64_t X, int B) { return (X << B) | (X >> (64 - B)); };
    uint64_t v0 = 0x736f6d6570736575ull ^ Key[0];
    uint64_t v1 = 0x646f72616e646f6dull ^ Key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ Key[0];
    uint64_t v3 = 0x7465646279746573ull ^ Key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t whole = Size / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Runs from byte 7 down to byte 0, which loads the word low byte first whatever the
        // machine's byte order.
        for (int b = 7; b >= 0; --b) m = (m << 8) | Data[i + static_cast<size_t>(b)];
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The last word carries the 0 to 7 leftover bytes with the size's low byte on top. For 20
    // bytes, whole is 16, the four bytes left fill shifts 0 to 24, and 20 goes into the top byte.
    uint64_t last = static_cast<uint64_t>(Size & 0xFF) << 56;
    for (size_t i = whole; i < Size; ++i) last |= static_cast<uint64_t>(Data[i]) << (8 * (i - whole));
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

int32_t ConnectChallengeToken(const uint64_t (&Key)[2], uint32_t Slot, const std::string& Host,
                              int32_t Port, int32_t SourceID, int32_t ConnectionID,
                              int32_t SessionID) noexcept {
    // Five integers at fixed offsets come first and the host last, so its varying length cannot
    // shift another field. Equal inputs give an equal token, which can therefore be computed again
    // instead of stored.
    std::vector<uint8_t> data(20 + Host.size());
    auto put = [&](size_t At, uint32_t V) {
        for (int i = 0; i < 4; ++i) data[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * i));
    };
    put(0, Slot);
    put(4, static_cast<uint32_t>(Port));
    put(8, static_cast<uint32_t>(SourceID));
    put(12, static_cast<uint32_t>(ConnectionID));
    put(16, static_cast<uint32_t>(SessionID));
    if (!Host.empty()) std::memcpy(data.data() + 20, Host.data(), Host.size());
    const uint64_t h = SipHash24(Key, data.data(), data.size());
    // Keeps 31 bits so the token is never negative, and turns 0 into 1 so it is never zero: low
    // hash bits of 0x80000000 mask to 0 and return 1.
    const int32_t token = static_cast<int32_t>(static_cast<uint32_t>(h) & 0x7FFFFFFFu);
    return token == 0 ? 1 : token;
}

} // namespace qvl
