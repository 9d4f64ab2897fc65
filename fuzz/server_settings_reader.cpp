// The fuzz targets of what a client and the server read about a connection: the connection
// parameters image a server sends, and the server's configuration file.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/readers.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "server/config/server_settings.h"
#include "storage/session/connect_params.h"
#include "storage/session/network_settings_editors.h"

namespace qvl::fuzz {

namespace {

Bytes ImageOf(const TQVLConnectParams& Params, bool AsAnswer) {
    Bytes image(AsAnswer ? ConnectParamsAnswerSize : ConnectParamsImageSize, 0);
    WriteConnectParamsImage(Params, image.data());
    return image;
}

std::string TextOf(const TQVLServerSettings& Settings) {
    TIniFile ini;
    Settings.SaveSettingsToIniFile(ini);
    return ini.GetText();
}

Bytes BytesOf(std::string_view Text) {
    return Bytes(Text.begin(), Text.end());
}

} // namespace

// Input: an image as a server sends it (254 bytes, or 258 with the session id). What reads
// through is written again and read back: the second image equals the first.
bool RunConnectParamsImage(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        TQVLConnectParams params;
        ReadConnectParamsImage(Data, Size, params);
        const Bytes image = ImageOf(params, false);
        TQVLConnectParams again;
        ReadConnectParamsImage(image.data(), image.size(), again);
        if (ImageOf(again, false) != image)
            throw std::logic_error("connection parameters image does not read back");
    });
}

std::vector<Bytes> SeedConnectParamsImage() {
    TQVLClientConnectParamsEditor client;
    TQVLConnectParams clientParams;
    client.GetConnectParams(clientParams);
    TQVLServerConnectParamsEditor server;
    TQVLConnectParams serverParams;
    serverParams.Protocol = qvlTCP;
    server.GetConnectParams(serverParams);
    return {ImageOf(clientParams, false), ImageOf(serverParams, true)};
}

// Input: the text of a configuration file, read into default settings. A range error and a
// clean EQVLException are right answers. What reads through is written and read again into
// fresh settings: both write the same text.
bool RunServerConfigFile(const uint8_t* Data, size_t Size) {
    try {
        return Guarded([&] {
            TIniFile ini;
            ini.SetText(std::string_view(reinterpret_cast<const char*>(Data), Size));
            TQVLServerSettings settings;
            settings.LoadSettingsFromIniFile(ini);
            std::string text;
            try {
                text = TextOf(settings);
            } catch (const EConvertError&) {
                return; // a value holding a line break is not written
            }
            TIniFile written;
            written.SetText(text);
            TQVLServerSettings again;
            again.LoadSettingsFromIniFile(written);
            if (TextOf(again) != text)
                throw std::logic_error("configuration file does not read back:\n" + text);
        });
    } catch (const ERangeError&) {
        return false;
    }
}

std::vector<Bytes> SeedServerConfigFile() {
    TQVLServerSettings settings;
    std::vector<Bytes> seeds{BytesOf(TextOf(settings))};
    settings.ConnectionParams().SetProtocol(qvlsTCP);
    settings.ConnectionParams().CryptoParams().SetCryptoAlgorithm(craBlowfish);
    const uint8_t key[4] = {1, 2, 3, 250};
    settings.ConnectionParams().CryptoParams().SetKey(key, 4);
    settings.ConnectionParams().CryptoParams().SetInitVectorAt(31, 9);
    settings.DatabaseNames = {"A", "B"};
    settings.DatabaseFileNames = {"/a.qvd", "/b.qvd"};
    seeds.push_back(BytesOf(TextOf(settings)));
    seeds.push_back(BytesOf("[Server Connection Parameters]\nProtocol=UDP\nLocalPort=23007\n"
                            "PacketSize=1300\nServerReceiveDelay=5\n"
                            "[UDP Settings]\nPacketSizeUDP=1100\nTestPacketCount=4\n"
                            "[Server Databases]\nDatabaseCount=1\n[Database 1]\n"
                            "DatabaseName=x\nDatabaseFileName=/x.qvd\n"
                            "[Server Limits]\nMaxBufferSize=1048576\n"));
    return seeds;
}

} // namespace qvl::fuzz
