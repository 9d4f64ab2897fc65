/*
 * Checks how the server's connection editor keeps its protocol, the TCP and UDP parts that the
 * protocol calls for, and the ports that live in those parts. Changing the protocol rebuilds the
 * parts, so ports and packet sizes have to be set after it. Profiles and Assign each touch a
 * limited set of fields, and the tests pin both what changes and what must stay. GetConnectParams
 * then copies the settings into a connection record, whose own protocol decides which part
 * supplies the packet size.
 */
#include <gtest/gtest.h>

#include "net/packet/server_connect_params_editor.h"

namespace qvl {
namespace {

TEST(ServerConnectParamsEditor, StartsWithBothTransportsAndTheLANServerValues) {
    TQVLServerConnectParamsEditor editor;
    EXPECT_EQ(editor.GetProtocol(), qvlsTCPandUDP);
    EXPECT_EQ(editor.GetLocalPortTCP(), 12008u);
    EXPECT_EQ(editor.GetLocalPortUDP(), 12007u);
    // With both parts present the general port is the UDP one.
    EXPECT_EQ(editor.GetLocalPort(), 12007u);
    const auto& settings = editor.NetworkSettings();
    EXPECT_EQ(settings.GetNetworkSettingsTCP()->GetPacketSize(), 10000000u);
    EXPECT_EQ(settings.GetNetworkSettingsUDP()->GetPacketSize(), 1464u);
    EXPECT_EQ(settings.ServerReceiveTimeOut, 600000);
    EXPECT_EQ(settings.MinServerSendTimeOut, 3000);
    EXPECT_EQ(settings.ServerSendTimeOut, 1800000);
    EXPECT_EQ(settings.ServerRequestDelay, 3000);
    EXPECT_EQ(settings.WaitForMessagesSend, 180000);
    EXPECT_EQ(settings.PingCount, 8);
    EXPECT_EQ(settings.WaitForPingAnswer, 120000);
    EXPECT_TRUE(settings.PingClients);
    EXPECT_TRUE(settings.KeepConnection);
    EXPECT_EQ(settings.Limits.MaxBufferSize, 256 * 1024 * 1024);
    EXPECT_EQ(settings.Limits.MaxSessions, 4096);
}

TEST(ServerConnectParamsEditor, ProtocolDecidesTheParts) {
    TQVLServerConnectParamsEditor editor;
    editor.SetProtocol(qvlsTCPandUDP); // the current protocol: parts and ports stay
    EXPECT_EQ(editor.GetLocalPortTCP(), 12008u);

    // A real change makes new parts, so even the TCP port, which the old protocol had as well,
    // falls back to 0.
    editor.SetProtocol(qvlsTCP);
    EXPECT_EQ(editor.NetworkSettings().GetNetworkSettingsUDP(), nullptr);
    EXPECT_EQ(editor.GetLocalPortTCP(), 0u);
    EXPECT_EQ(editor.GetLocalPortUDP(), 0u);
    editor.SetLocalPortUDP(5); // no UDP part: nothing
    editor.SetLocalPort(9000); // the TCP part's
    EXPECT_EQ(editor.GetLocalPortTCP(), 9000u);
    EXPECT_EQ(editor.GetLocalPortUDP(), 0u);

    // The value is outside the enumeration. The port set above must survive, which shows that the
    // parts were not rebuilt.
    editor.SetProtocol(static_cast<TQVLServerProtocol>(3)); // not a protocol: ignored
    EXPECT_EQ(editor.GetProtocol(), qvlsTCP);
    EXPECT_EQ(editor.GetLocalPortTCP(), 9000u);

    editor.SetProtocol(qvlsUDP);
    EXPECT_EQ(editor.NetworkSettings().GetNetworkSettingsTCP(), nullptr);
    ASSERT_NE(editor.NetworkSettings().GetNetworkSettingsUDP(), nullptr);
    // The 9000 belonged to the TCP part and went with it; the new UDP part starts without a port.
    EXPECT_EQ(editor.GetLocalPort(), 0u);
}

TEST(ServerConnectParamsEditor, ServerProfileSetsTheServerFieldsEvenWhenApplied) {
    TQVLServerConnectParamsEditor editor;
    auto& settings = editor.NetworkSettings();
    settings.SetDefaultSettings(QVLWAN);
    EXPECT_EQ(settings.ServerReceiveTimeOut, 1200000);
    EXPECT_EQ(settings.ServerResendDelay, 500);
    EXPECT_EQ(settings.PingCount, 10);
    EXPECT_EQ(settings.DisconnectRetryCount, 20);
    EXPECT_EQ(settings.ResendDelay, 300); // the client delays belong to client profiles

    // These values differ from the profile's, so the second call with the same profile shows which
    // fields it writes again. The server fields return to 1200000 and true, while
    // DisconnectRetryCount keeps the 2 set here.
    settings.ServerReceiveTimeOut = 1;
    settings.PingClients = false;
    settings.Limits.MaxSessions = 3;
    settings.DisconnectRetryCount = 2;
    settings.SetDefaultSettings(QVLWAN);
    EXPECT_EQ(settings.ServerReceiveTimeOut, 1200000);
    EXPECT_TRUE(settings.PingClients);
    EXPECT_EQ(settings.DisconnectRetryCount, 2); // the base profile was applied already
    EXPECT_EQ(settings.Limits.MaxSessions, 3);   // no profile touches the limits

    // A different profile does reach the base fields: the UDP packet size becomes 576. The TCP
    // size stays at its starting value.
    settings.SetDefaultSettings(QVLModem);
    EXPECT_EQ(settings.MinServerSendTimeOut, 120000);
    EXPECT_EQ(settings.WaitForMessagesSend, 1200000);
    EXPECT_EQ(settings.GetNetworkSettingsUDP()->GetPacketSize(), 576u);
    EXPECT_EQ(settings.GetNetworkSettingsTCP()->GetPacketSize(), 10000000u);
}

TEST(ServerConnectParamsEditor, CopySettingsTakesThePacketSizeOfTheRecordsProtocol) {
    // One combination of the editor's protocol and the record's, with the packet size and test
    // packet count expected in the record afterwards.
    struct TCase {
        TQVLServerProtocol Server;
        TQVLClientProtocol Record;
        int32_t PacketSize;
        int32_t TestPacketCount; // 5: the record's own, untouched
    };
    const TCase cases[] = {
        {qvlsTCPandUDP, qvlTCP, 4000, 5},
        {qvlsTCPandUDP, qvlUDP, 1200, 11},
        {qvlsUDP, qvlTCP, 1200, 5}, // no TCP part: the base copy's UDP size stands
        {qvlsTCP, qvlUDP, 4000, 5},
    };
    for (const TCase& c : cases) {
        // Labels a failure with both protocols in one number, the server's in the tens and the
        // record's in the units.
        SCOPED_TRACE(c.Server * 10 + c.Record);
        TQVLServerConnectParamsEditor editor;
        editor.SetProtocol(c.Server);
        auto& settings = editor.NetworkSettings();
        // The getter gives null for a part the protocol does not have, so each size is set only
        // where its part exists. 4000 and 1200 then tell which part supplied the result.
        if (auto* tcp = settings.GetNetworkSettingsTCP()) tcp->SetPacketSize(4000);
        if (auto* udp = settings.GetNetworkSettingsUDP()) {
            udp->SetPacketSize(1200);
            udp->TestPacketCount = 11;
        }
        settings.ServerPingSleep = 21;
        settings.KeepConnection = false;
        TQVLConnectParams params;
        params.Protocol = c.Record;
        // UDP settings replace this 5 with 11 when the record itself uses UDP and the editor has a
        // UDP part; in the other three cases it must stay.
        params.TestPacketCount = 5;
        // The remote port is not a setting of the editor, so the copy must leave it alone.
        params.RemotePort = 3;
        editor.GetConnectParams(params);
        EXPECT_EQ(params.PacketSize, c.PacketSize);
        EXPECT_EQ(params.TestPacketCount, c.TestPacketCount);
        EXPECT_EQ(params.ServerID, -1);
        EXPECT_EQ(params.ServerPingSleep, 21);
        EXPECT_FALSE(params.KeepConnection);
        EXPECT_TRUE(params.PingClients);
        EXPECT_EQ(params.ServerSendTimeOut, 1800000);
        EXPECT_EQ(params.RemotePort, 3);
    }
}

TEST(ServerConnectParamsEditor, AssignTakesProtocolAndPortButNotTheOtherTCPPort) {
    TQVLServerConnectParamsEditor source;
    source.LocalHost = "0.0.0.0";
    source.ServerID = 4;
    source.SetLocalPortTCP(23008);
    source.SetLocalPortUDP(23007);
    auto& from = source.NetworkSettings();
    // Small values unlike any default, so a field that was not copied is easy to see.
    from.ServerResendDelay = 1;
    from.WaitForPingAnswer = 2;
    from.SendTimeOut = 3;
    from.Limits.MaxBufferSize = 4096;
    from.GetNetworkSettingsUDP()->SetPacketSize(1000);

    TQVLServerConnectParamsEditor target;
    // The target starts with another protocol than the source, so the assignment has to rebuild
    // its parts before it can take a port.
    target.SetProtocol(qvlsTCP);
    target.Assign(&source);
    EXPECT_EQ(target.LocalHost, "0.0.0.0");
    // The server's ID is not taken over, unlike the host.
    EXPECT_EQ(target.ServerID, 0);
    EXPECT_EQ(target.GetProtocol(), qvlsTCPandUDP);
    EXPECT_EQ(target.GetLocalPortUDP(), 23007u);
    // The general port is the one that is carried across. With both transports that is UDP, so
    // 23007 arrives and the TCP port 23008 does not.
    EXPECT_EQ(target.GetLocalPortTCP(), 0u);
    const auto& to = target.NetworkSettings();
    EXPECT_EQ(to.ServerResendDelay, 1);
    EXPECT_EQ(to.WaitForPingAnswer, 2);
    EXPECT_EQ(to.SendTimeOut, 3);
    EXPECT_EQ(to.Limits.MaxBufferSize, 4096);
    // The source had 1000 here. Packet sizes stay with the parts, so the target shows the starting
    // value of its new UDP part.
    EXPECT_EQ(to.GetNetworkSettingsUDP()->GetPacketSize(), 1464u);

    // A client editor is a connection parameters editor: its protocol and port are taken; its
    // network settings are of another kind and are not.
    TQVLClientConnectParamsEditor client;
    client.SetProtocol(qvlTCP);
    client.SetLocalPort(7000);
    client.NetworkSettings().SendTimeOut = 99;
    target.Assign(&client);
    EXPECT_EQ(target.GetProtocol(), qvlsTCP);
    EXPECT_EQ(target.GetLocalPortTCP(), 7000u);
    // The 3 came from the first assignment. The client's 99 must not replace it, although protocol
    // and port were taken from the same object.
    EXPECT_EQ(target.NetworkSettings().SendTimeOut, 3);
}

} // namespace
} // namespace qvl
