/*
 * Exercises the editors for client connection and network settings by writing values and reading
 * them back. A client editor reaches its network settings editor through NetworkSettings(), and
 * that one holds a UDP or a TCP part. The packet size and the local port live in the part, so they
 * go when a protocol change rebuilds it. GetConnectParams carries the editor's values into a
 * TQVLConnectParams record, and Assign carries them from one client editor to another. Each test
 * builds its own editors, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/exception.h"
#include "storage/session/network_settings_editors.h"

namespace qvl {
namespace {

// The settings every profile resets, and those it takes from its column.
void ExpectCommonProfileValues(const TQVLNetworkSettingsEditor& Editor) {
    // This is the largest signed 32-bit value, 2^31 - 1.
    EXPECT_EQ(Editor.MaxThreadCount, 2147483647);
    EXPECT_EQ(Editor.StartReceiveTimeOut, 180000);
    EXPECT_EQ(Editor.ReceiveTimeOut, 360000);
    EXPECT_EQ(Editor.ReceiveSleep, 1);
    EXPECT_EQ(Editor.MinSendTimeOut, 3000);
    EXPECT_EQ(Editor.SendTimeOut, 60000);
    EXPECT_EQ(Editor.WaitForSendSleep, 1);
    EXPECT_EQ(Editor.WaitForTimeOut, 120000);
    EXPECT_EQ(Editor.ThreadsTerminateDelay, 30000);
}

TEST(NetworkSettingsEditor, NewEditorHoldsTheLANValuesUnderTheLocalProfile) {
    TQVLClientConnectParamsEditor editor;
    auto& settings = editor.NetworkSettings();
    // The reported profile and the held values differ on purpose: the Local profile would give a
    // DisconnectRetryCount of 10 and a packet size of 65507, but a new editor has 12 and 1464.
    EXPECT_EQ(settings.GetRestoreDefaultSettings(), QVLLocal);
    ExpectCommonProfileValues(settings);
    EXPECT_EQ(settings.DisconnectRetryCount, 12);
    EXPECT_EQ(settings.DisconnectDelay, 300);
    EXPECT_EQ(settings.CommandRetryCount, 5);
    EXPECT_EQ(settings.ResendDelay, 300);
    EXPECT_EQ(settings.RequestDelay, 300);
    EXPECT_EQ(settings.ConnectRetryCount, 30);
    EXPECT_EQ(settings.ConnectDelay, 1000);
    EXPECT_FALSE(settings.UseServerSettings);
    EXPECT_EQ(settings.GetPacketSize(), 1464u);
    EXPECT_EQ(editor.GetProtocol(), qvlUDP);
    EXPECT_EQ(settings.GetNetworkSettingsTCP(), nullptr);
    EXPECT_EQ(editor.RemoteHost, "127.0.0.1");
    EXPECT_EQ(editor.RemotePort, 12007u);
    EXPECT_EQ(editor.DatabaseName, "DBDemos");
    EXPECT_EQ(editor.MinCacheSize, 1429);
    EXPECT_EQ(editor.MaxCacheSize, 1048576);

    // The local profile is taken as applied: setting it changes nothing.
    settings.SetDefaultSettings(QVLLocal);
    // Had the call really applied the profile, these would now read 10 and 65507.
    EXPECT_EQ(settings.DisconnectRetryCount, 12);
    EXPECT_EQ(settings.GetPacketSize(), 1464u);
}

// One row per profile: what a client editor holds after LAN and then the profile.
struct TProfileCase {
    TQVLDefaultNetworkSettings Profile;
    // The rows below fill the members by position, and nearly all are plain integers, so a changed
    // order here would compile and test the wrong settings. The WAN row, for example, reads as 20
    // disconnect retries 50 apart, packet size 1464, 30 connect retries 2000 apart, then a resend
    // and a request delay of 500.
    int32_t DisconnectRetryCount, DisconnectDelay;
    uint32_t UDPPacketSize;
    int32_t ConnectRetryCount, ConnectDelay, ResendDelay, RequestDelay;
};

TEST(NetworkSettingsEditor, ProfilesSetTheirColumn) {
    const TProfileCase cases[] = {
        {QVLLocal, 10, 20, 65507, 20, 500, 40, 50},
        {QVLWAN, 20, 50, 1464, 30, 2000, 500, 500},
        {QVLModem, 10, 300, 576, 60, 1000, 300, 300},
    };
    for (const TProfileCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Profile));
        TQVLClientConnectParamsEditor editor;
        auto& settings = editor.NetworkSettings();
        // A new editor already counts as Local, so without this step the QVLLocal row would be
        // skipped as already applied and keep DisconnectRetryCount at 12 instead of 10.
        settings.SetDefaultSettings(QVLLAN);
        // Both values differ from the defaults, so the checks can tell a reset from a field left
        // alone: MaxThreadCount must return to 2147483647, while CommandRetryCount must keep its
        // 9.
        settings.MaxThreadCount = 3;
        settings.CommandRetryCount = 9;
        settings.SetDefaultSettings(c.Profile);
        ExpectCommonProfileValues(settings);
        EXPECT_EQ(settings.GetRestoreDefaultSettings(), c.Profile);
        EXPECT_EQ(settings.DisconnectRetryCount, c.DisconnectRetryCount);
        EXPECT_EQ(settings.DisconnectDelay, c.DisconnectDelay);
        EXPECT_EQ(settings.GetPacketSize(), c.UDPPacketSize);
        EXPECT_EQ(settings.ConnectRetryCount, c.ConnectRetryCount);
        EXPECT_EQ(settings.ConnectDelay, c.ConnectDelay);
        EXPECT_EQ(settings.ResendDelay, c.ResendDelay);
        EXPECT_EQ(settings.RequestDelay, c.RequestDelay);
        EXPECT_EQ(settings.CommandRetryCount, 9); // never touched by a profile
    }
}

TEST(NetworkSettingsEditor, ReapplyingTheAppliedProfileKeepsSingleChanges) {
    TQVLClientConnectParamsEditor editor;
    auto& settings = editor.NetworkSettings();
    settings.SetDefaultSettings(QVLWAN);
    // None of these match the WAN values (360000, 50, 2000 and 1464), so a second application
    // would show in every check.
    settings.ReceiveTimeOut = 7;
    settings.DisconnectDelay = 8;
    settings.ConnectDelay = 9;
    settings.SetPacketSize(1000);
    // The editor compares the requested profile with the last one applied, not with the current
    // values, so hand-made changes survive this call.
    settings.SetDefaultSettings(QVLWAN);
    EXPECT_EQ(settings.ReceiveTimeOut, 7);
    EXPECT_EQ(settings.DisconnectDelay, 8);
    EXPECT_EQ(settings.ConnectDelay, 9);
    EXPECT_EQ(settings.GetPacketSize(), 1000u);
}

TEST(NetworkSettingsEditor, PacketSizeRangesOfTheParts) {
    // Each row: the part, the value written, the size read afterwards (from 1464 or 10000000).
    struct TCase {
        TQVLClientProtocol Protocol;
        int64_t Value;
        uint32_t Expected;
    };
    // Each range is tested at its edges: 128 to 65507 for UDP and 128 to 1000000000 for TCP. A
    // value just outside is dropped, not clamped: 65508 over UDP leaves 1464, not 65507.
    const TCase cases[] = {
        {qvlUDP, 128, 128},
        {qvlUDP, 65507, 65507},
        {qvlUDP, 127, 1464},
        {qvlUDP, 65508, 1464},
        {qvlTCP, 128, 128},
        {qvlTCP, 1000000000, 1000000000},
        {qvlTCP, 1000000001, 10000000},
        {qvlTCP, 127, 10000000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        // A fresh editor for each row makes a refused write read back the part's default and not
        // the size of the row before.
        TQVLClientConnectParamsEditor editor;
        editor.SetProtocol(c.Protocol);
        editor.NetworkSettings().SetPacketSize(c.Value);
        EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), c.Expected);
    }
    TQVLClientConnectParamsEditor editor;
    // A negative size raises, unlike 127, which is ignored silently; in both cases the old size
    // stays.
    EXPECT_THROW(editor.NetworkSettings().SetPacketSize(-1), ERangeError);
    EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), 1464u);
}

TEST(NetworkSettingsEditor, WithoutPartsPacketSizeReads33AndIgnoresWrites) {
    TQVLClientConnectParamsEditor editor;
    // With neither part present, 33 is the fixed answer for the packet size, and the calls below
    // must get by without a part.
    editor.NetworkSettings().FreeParts();
    EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), 33u);
    editor.NetworkSettings().SetPacketSize(1000);
    EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), 33u);
    editor.NetworkSettings().SetDefaultSettings(QVLModem); // no UDP part to set
    EXPECT_EQ(editor.GetLocalPort(), 0u);
    // The local port is stored in the part as well, so this write has nowhere to go and the port
    // still reads 0.
    editor.SetLocalPort(5);
    EXPECT_EQ(editor.GetLocalPort(), 0u);
}

TEST(ClientConnectParamsEditor, ProtocolChangeRebuildsThePartsAndServerPort) {
    TQVLClientConnectParamsEditor editor;
    editor.SetLocalPort(4000);
    editor.NetworkSettings().SetPacketSize(1000);
    // The switch discards the UDP part along with its port 4000 and size 1000. The TCP part starts
    // from its own defaults, and RemotePort moves from 12007 to 12008.
    editor.SetProtocol(qvlTCP);
    EXPECT_EQ(editor.RemotePort, 12008u);
    EXPECT_EQ(editor.GetLocalPort(), 0u);
    EXPECT_EQ(editor.NetworkSettings().GetNetworkSettingsUDP(), nullptr);
    ASSERT_NE(editor.NetworkSettings().GetNetworkSettingsTCP(), nullptr);
    EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), 10000000u);
    // The earlier port reaches the new part.
    editor.SetLocalPort(4000);
    EXPECT_EQ(editor.GetLocalPort(), 4000u);
    // Switching back builds another UDP part, so neither the TCP port nor the first part's size of
    // 1000 returns.
    editor.SetProtocol(qvlUDP);
    EXPECT_EQ(editor.RemotePort, 12007u);
    EXPECT_EQ(editor.GetLocalPort(), 0u);
    EXPECT_EQ(editor.NetworkSettings().GetPacketSize(), 1464u);
    // Setting the protocol it has keeps the parts.
    editor.SetLocalPort(17);
    editor.SetProtocol(qvlUDP);
    EXPECT_EQ(editor.GetLocalPort(), 17u);
}

TEST(ClientConnectParamsEditor, GetConnectParamsFillsTheClientFields) {
    TQVLClientConnectParamsEditor editor;
    editor.ServerID = 0;
    editor.LocalHost = "10.0.0.2";
    editor.RemoteHost = "db.example";
    editor.SetLocalPort(3000);
    editor.CompressionAlgorithm = caZLIB; // the published pair stays out of the record
    editor.CompressionMode = 6;
    editor.CryptoParams().SetPassword("secret");
    auto& settings = editor.NetworkSettings();
    settings.ConnectRetryCount = 4;
    settings.UseServerSettings = true;
    settings.GetNetworkSettingsUDP()->TestPacketCount = 99;

    TQVLConnectParams params;
    params.ServerReceiveTimeOut = 4242; // server-side fields keep what the record held
    params.TestPacketCount = 5;
    editor.GetConnectParams(params);
    EXPECT_EQ(params.ServerID, 0);
    EXPECT_EQ(params.LocalHost, "10.0.0.2");
    EXPECT_EQ(params.RemoteHost, "db.example");
    EXPECT_EQ(params.RemotePort, 12007);
    EXPECT_EQ(params.LocalPort, 3000);
    EXPECT_EQ(params.Protocol, qvlUDP);
    // The record takes the transport compression pair, still at its defaults here, and not the
    // caZLIB and 6 set above.
    EXPECT_EQ(params.CompressionAlgorithm, caNone);
    EXPECT_EQ(params.CompressionMode, 1);
    EXPECT_EQ(params.CryptoInfo.Password, "secret");
    EXPECT_EQ(params.PacketSize, 1464);
    EXPECT_EQ(params.ConnectRetryCount, 4);
    EXPECT_TRUE(params.UseServerSettings);
    EXPECT_EQ(params.ServerReceiveTimeOut, 4242);
    EXPECT_EQ(params.TestPacketCount, 5); // the parts' own copies are not called
    EXPECT_EQ(params.CommandRetryCount, 5);

    editor.ServerID = 77;
    editor.GetConnectParams(params);
    EXPECT_EQ(params.ServerID, 77);

    // One more than the largest signed 32-bit value: the conversion for the record must raise
    // instead of wrapping to a negative port.
    editor.RemotePort = 2147483648u;
    EXPECT_THROW(editor.GetConnectParams(params), ERangeError);
}

TEST(ClientConnectParamsEditor, AssignCopiesFromClientEditorsOnly) {
    TQVLClientConnectParamsEditor source;
    source.SetProtocol(qvlTCP);
    source.SetLocalPort(5555);
    source.RemoteHost = "h";
    source.RemotePort = 1234;
    source.ServerID = 3;
    source.LocalHost = "l";
    source.DatabaseName = "D";
    source.CompressionAlgorithm = caBZIP;
    source.CompressionMode = 7;
    source.NetworkSettings().ConnectDelay = 11;
    source.NetworkSettings().SendTimeOut = 12;
    source.NetworkSettings().SetPacketSize(4096); // parts are not copied

    TQVLClientConnectParamsEditor target;
    target.SetLocalPort(5555); // the same value before the protocol change rebuilds the parts
    // The protocol has to be taken over before the port, because the rebuild resets the port to 0.
    // Skipping the port because both editors held 5555 beforehand would leave that 0 in place.
    target.Assign(&source);
    EXPECT_EQ(target.GetProtocol(), qvlTCP);
    EXPECT_EQ(target.GetLocalPort(), 5555u);
    EXPECT_EQ(target.RemoteHost, "h");
    EXPECT_EQ(target.RemotePort, 1234u);
    EXPECT_EQ(target.ServerID, 3);
    EXPECT_EQ(target.LocalHost, "l");
    EXPECT_EQ(target.DatabaseName, "D");
    EXPECT_EQ(target.CompressionAlgorithm, caNone); // the published pair is not copied
    // Assign crosses the pairs: the source's published compression becomes the target's transport
    // compression, which is what GetConnectParams reads below.
    EXPECT_EQ(target.GetTransportCompressionAlgorithm(), caBZIP);
    EXPECT_EQ(target.GetTransportCompressionMode(), 7);
    EXPECT_EQ(target.NetworkSettings().ConnectDelay, 11);
    EXPECT_EQ(target.NetworkSettings().SendTimeOut, 12);
    // The target shows the default of its new TCP part, not the source's 4096.
    EXPECT_EQ(target.NetworkSettings().GetPacketSize(), 10000000u);

    TQVLConnectParams params;
    target.GetConnectParams(params);
    EXPECT_EQ(params.CompressionAlgorithm, caBZIP);
    EXPECT_EQ(params.CompressionMode, 7);
    EXPECT_EQ(params.Protocol, qvlTCP);
    EXPECT_EQ(params.LocalPort, 5555);

    // A plain connection parameters editor is not a client editor: nothing changes.
    TQVLConnectionParamsEditor plain;
    plain.LocalHost = "other";
    // An unsuitable source is ignored without an error, so a caller gets no sign that nothing was
    // copied.
    target.Assign(&plain);
    EXPECT_EQ(target.LocalHost, "l");
    TQVLNetworkSettingsEditor plainSettings;
    plainSettings.SendTimeOut = 1;
    target.NetworkSettings().Assign(&plainSettings);
    EXPECT_EQ(target.NetworkSettings().SendTimeOut, 12);
}

TEST(ConnectionParamsEditor, BaseGetConnectParamsSetsServerIDMinusOne) {
    TQVLConnectionParamsEditor editor;
    editor.ServerID = 5;
    editor.LocalHost = "x";
    TQVLConnectParams params;
    // A marker value: the base version leaves RemotePort alone, so 9 must survive.
    params.RemotePort = 9;
    editor.GetConnectParams(params);
    // The base version writes -1 whatever the editor holds, here 5; the client editor writes its
    // own ServerID instead, even when it is 0.
    EXPECT_EQ(params.ServerID, -1);
    EXPECT_EQ(params.LocalHost, "x");
    EXPECT_EQ(params.RemotePort, 9);
    EXPECT_EQ(params.CryptoInfo.Password, editor.CryptoParams().GetPassword());
}

} // namespace
} // namespace qvl
