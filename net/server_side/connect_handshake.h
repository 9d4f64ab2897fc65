// The connect handshake of the server: the connect request a client sends, the crypto
// challenge inside it, and the connect answer. Every field of a request is hostile: it is
// checked before anything is read or decrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/packet/server_connect_params_editor.h"
#include "storage/session/connect_params.h"

namespace qvl {

// The challenge a client builds with crypto parameters: 512 random bytes behind their length
// and checksum, encrypted.
inline constexpr int32_t ConnectChallengePlainSize = 512;
inline constexpr int32_t ConnectChallengeSize = ConnectChallengePlainSize + 8;
// The largest challenge the server reads; a longer one is refused unread.
inline constexpr int32_t MaxConnectChallengeSize = 4096;
// The fixed part of a request: the five settings, the challenge size and the name's zero.
inline constexpr int32_t ConnectRequestFixedSize = 13;

struct TQVLConnectRequest {
    int32_t PacketSize = 0;
    bool UseServerSettings = false;
    uint8_t CompressionAlgorithm = 0;
    uint8_t CompressionMode = 0;
    uint8_t Protocol = 0; // what the client claims; the server uses its arrival endpoint's
    std::vector<uint8_t> Challenge;
    std::string Application;
};

// Builds a request (what a client sends).
std::vector<uint8_t> BuildConnectRequest(const TQVLConnectRequest& Request);
// The challenge for the parameters: empty for craNone.
std::vector<uint8_t> BuildConnectChallenge(const TQVLCryptoInfo& Info);

// Reads a request. Raises 50500 for a request shorter than its fixed part or a challenge size
// below 0, above MaxConnectChallengeSize or beyond the request, and 50501 for a compression
// algorithm above 3 or a mode above 9. The application name ends at its zero byte or at the
// end of the request.
TQVLConnectRequest ParseConnectRequest(const uint8_t* Data, size_t Size);

// True when the challenge proves the parameters: empty exactly when Info uses no encryption;
// otherwise its length field is N - 8 and the checksum matches the decrypted block. Works on a
// copy; never raises.
bool VerifyConnectChallenge(const TQVLCryptoInfo& Info, const uint8_t* Data, size_t N);

// The return-address check of a connect over UDP, whose source address may be forged: the
// server answers a connect it wants proven with a pccCommandReceived whose RequestID is this
// token, keyed by a secret of the server and bound to the sender's address, port, endpoint,
// connection and proposed session number and to a time slot; the client repeats its connect
// with the token as RequestID. The server keeps nothing between the two. The token is above 0.
int32_t ConnectChallengeToken(const uint64_t (&Key)[2], uint32_t Slot, const std::string& Host,
                              int32_t Port, int32_t SourceID, int32_t ConnectionID,
                              int32_t SessionID) noexcept;

// The packet size a session sends with: the request's, brought into 128 .. the protocol's
// largest (65507 on UDP, 1000000000 on TCP).
int32_t ClampSessionPacketSize(int32_t Requested, uint8_t Protocol) noexcept;

// The connect answer for a session whose parameters hold the request's values: the 254-byte
// image from Settings (with UseServerSettings) or the 8-byte short form, then SessionID.
std::vector<uint8_t> BuildConnectAnswer(const TQVLConnectParams& SessionParams,
                                        const TQVLServerNetworkSettingsEditor& Settings,
                                        int32_t SessionID);

} // namespace qvl
