// Prints, as hex, the connection parameters image of a client editor with non-default values,
// hosts and crypto set; tests/storage/session/connect_params_image.py checks every field at its
// offset with Python's struct module.
#include <cstdio>
#include <vector>

#include "storage/session/connect_params.h"
#include "storage/session/network_settings_editors.h"

// Fills two client editors, assigns one to the other, adds the server's fields to the resulting
// record and prints its image as one line of hex.
int main() {
    using namespace qvl;
    TQVLClientConnectParamsEditor editor;
    editor.SetProtocol(qvlTCP);
    editor.LocalHost = "192.168.1.2";
    editor.RemoteHost = "server.example";
    editor.RemotePort = 23008;
    editor.ServerID = 21;
    editor.SetLocalPort(4001);
    editor.CompressionAlgorithm = caZLIB;
    editor.CompressionMode = 5;
    // The two editors hold different pairs, caZLIB with 5 here against caBZIP with 8 in the
    // source, so the printed bytes show which pair the record took.
    TQVLClientConnectParamsEditor source; // the transport pair comes from an Assign
    source.SetProtocol(qvlTCP);
    source.CompressionAlgorithm = caBZIP;
    source.CompressionMode = 8;
    source.RemoteHost = editor.RemoteHost;
    source.RemotePort = editor.RemotePort;
    source.ServerID = editor.ServerID;
    source.LocalHost = editor.LocalHost;
    source.SetLocalPort(4001);
    source.CryptoParams().SetPassword("secret");
    source.CryptoParams().SetCryptoAlgorithm(craBlowfish);
    auto& settings = source.NetworkSettings();
    // The preset comes first because, called later, it could overwrite the values set one by one
    // below.
    settings.SetDefaultSettings(QVLWAN);
    settings.SetPacketSize(4000);
    settings.MaxThreadCount = 26;
    settings.CommandRetryCount = 146;
    settings.StartReceiveTimeOut = 42;
    settings.ReceiveTimeOut = 46;
    settings.ReceiveSleep = 50;
    settings.MinSendTimeOut = 62;
    settings.SendTimeOut = 66;
    settings.WaitForSendSleep = 78;
    settings.ResendDelay = 86;
    settings.RequestDelay = 90;
    settings.DisconnectRetryCount = 102;
    settings.DisconnectDelay = 106;
    settings.WaitForTimeOut = 110;
    settings.ThreadsTerminateDelay = 122;
    settings.ConnectRetryCount = 34;
    settings.ConnectDelay = 38;
    settings.UseServerSettings = true;
    editor.Assign(&source);
    editor.NetworkSettings().SetPacketSize(4000); // parts are not assigned

    TQVLConnectParams params;
    editor.GetConnectParams(params);
    // The server's fields, which no client editor sets.
    params.ConnectionParamsTunning = true;
    params.PingClients = true;
    // The counts and times in this block are all different, so two server fields that changed
    // places in the image would show up.
    params.TestPacketCount = 30;
    params.ServerReceiveTimeOut = 54;
    params.ServerReceiveSleep = 58;
    params.MinServerSendTimeOut = 70;
    params.ServerSendTimeOut = 74;
    params.ServerWaitForSendSleep = 82;
    params.ServerResendDelay = 94;
    params.ServerRequestDelay = 98;
    params.WaitForMessagesSend = 114;
    params.WaitForServerSessionThreadTimeOut = 118;
    params.ServerThreadsTerminateDelay = 126;
    params.ServerSessionTerminatorSleep = 130;
    params.PingCount = 134;
    params.WaitForPingAnswer = 138;
    params.ServerPingSleep = 142;
    params.KeepConnection = true;

    // The writer gets a bare pointer and no size, so the buffer must have its full length before
    // the call.
    std::vector<uint8_t> image(ConnectParamsImageSize);
    WriteConnectParamsImage(params, image.data());
    // Two digits for each byte keep offsets easy to find: byte n starts at character 2n, so offset
    // 22 is at character 44, counted from zero.
    for (uint8_t byte : image)
        std::printf("%02x", byte);
    std::printf("\n");
    return 0;
}
