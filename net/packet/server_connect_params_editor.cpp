/*
 * Holds the server's network and listening settings and copies them into the connection parameters
 * record. The parameters editor owns one network settings editor, which in turn holds a UDP and a
 * TCP part according to the chosen protocol; the ports live in those parts. Changing the protocol
 * rebuilds the parts, so the protocol has to be set before the ports. A request for the record
 * runs the base copy first, then the network settings, which add the packet settings of the
 * matching part and the server fields.
 */
#include "net/packet/server_connect_params_editor.h"

#include <iterator>

namespace qvl {

namespace {

// The server fields of one profile.
struct TServerProfileValues {
    // The rows of ServerProfiles are filled by position, so moving or inserting a field here
    // shifts the values in all of them. The second row, LAN, repeats the member defaults of
    // TQVLServerNetworkSettingsEditor; change both together.
    int32_t ServerReceiveTimeOut;
    int32_t MinServerSendTimeOut;
    int32_t ServerSendTimeOut;
    int32_t ServerResendDelay;
    int32_t ServerRequestDelay;
    int32_t WaitForMessagesSend;
    int32_t PingCount;
    int32_t WaitForPingAnswer;
};

// By TQVLDefaultNetworkSettings: local, LAN, WAN, modem.
constexpr TServerProfileValues ServerProfiles[] = {
    {30000, 1000, 300000, 35, 50, 60000, 3, 30000},
    {600000, 3000, 1800000, 300, 3000, 180000, 8, 120000},
    {1200000, 10000, 3600000, 500, 10000, 600000, 10, 180000},
    {1800000, 120000, 3600000, 800, 10000, 1200000, 15, 300000},
};

} // namespace

// Pairs each key name with a pointer to its member, so code can walk the limits without naming
// them. The bound of 21 is repeated in the header: with fewer rows the rest would hold null names
// and null member pointers, and with more the file does not compile. A new limit needs a row here
// and the new bound in both places.
const TQVLServerLimitField ServerLimitFields[21] = {
    {"MaxSessions", &TQVLServerLimits::MaxSessions},
    {"MaxSessionsPerHost", &TQVLServerLimits::MaxSessionsPerHost},
    {"MaxTCPConnections", &TQVLServerLimits::MaxTCPConnections},
    {"MaxTCPConnectionsPerHost", &TQVLServerLimits::MaxTCPConnectionsPerHost},
    {"MaxPendingConnects", &TQVLServerLimits::MaxPendingConnects},
    {"MaxPendingConnectsPerHost", &TQVLServerLimits::MaxPendingConnectsPerHost},
    {"PendingConnectTimeOut", &TQVLServerLimits::PendingConnectTimeOut},
    {"MaxBufferSize", &TQVLServerLimits::MaxBufferSize},
    {"MaxReceiveBytesTotal", &TQVLServerLimits::MaxReceiveBytesTotal},
    {"MaxIncomingPackets", &TQVLServerLimits::MaxIncomingPackets},
    {"MaxIncomingBytes", &TQVLServerLimits::MaxIncomingBytes},
    {"MaxQueuedMessagesPerSession", &TQVLServerLimits::MaxQueuedMessagesPerSession},
    {"MaxCursorsPerSession", &TQVLServerLimits::MaxCursorsPerSession},
    {"MaxPreparedQueriesPerSession", &TQVLServerLimits::MaxPreparedQueriesPerSession},
    {"MaxRecordBlockSize", &TQVLServerLimits::MaxRecordBlockSize},
    {"UnknownSessionRepliesPerSecond", &TQVLServerLimits::UnknownSessionRepliesPerSecond},
    {"RefusedConnectBackOff", &TQVLServerLimits::RefusedConnectBackOff},
    {"MaxRefusedConnectBackOff", &TQVLServerLimits::MaxRefusedConnectBackOff},
    {"MaxStatementTime", &TQVLServerLimits::MaxStatementTime},
    {"MaxResultSize", &TQVLServerLimits::MaxResultSize},
    {"MaxServerMemoryMiB", &TQVLServerLimits::MaxServerMemoryMiB},
};

// ---------------------------------------------------------------------------------------------
// Network settings

void TQVLServerNetworkSettingsEditor::Assign(const TQVLNetworkSettingsEditor* Source) {
    // A null source or an editor of another type fails the cast, and then nothing is copied, not
    // even the base settings.
    const auto* source = dynamic_cast<const TQVLServerNetworkSettingsEditor*>(Source);
    if (source == nullptr || source == this) return;
    TQVLNetworkSettingsEditor::Assign(source);
    ServerReceiveTimeOut = source->ServerReceiveTimeOut;
    ServerReceiveSleep = source->ServerReceiveSleep;
    MinServerSendTimeOut = source->MinServerSendTimeOut;
    ServerSendTimeOut = source->ServerSendTimeOut;
    ServerWaitForSendSleep = source->ServerWaitForSendSleep;
    ServerResendDelay = source->ServerResendDelay;
    ServerRequestDelay = source->ServerRequestDelay;
    WaitForMessagesSend = source->WaitForMessagesSend;
    WaitForServerSessionThreadTimeOut = source->WaitForServerSessionThreadTimeOut;
    ServerThreadsTerminateDelay = source->ServerThreadsTerminateDelay;
    ServerSessionTerminatorSleep = source->ServerSessionTerminatorSleep;
    PingCount = source->PingCount;
    WaitForPingAnswer = source->WaitForPingAnswer;
    ServerPingSleep = source->ServerPingSleep;
    PingClients = source->PingClients;
    KeepConnection = source->KeepConnection;
    // The limits are copied here between editors, but CopySettingsToConnectParams leaves them out,
    // so they reach another editor only this way.
    Limits = source->Limits;
}

void TQVLServerNetworkSettingsEditor::CopySettingsToConnectParams(TQVLConnectParams& Params) const {
    TQVLNetworkSettingsEditor::CopySettingsToConnectParams(Params);
    // Params.Protocol must name the transport by this point, because it selects the part. If that
    // part does not exist, the packet settings stay as the base copy left them.
    if (Params.Protocol == qvlUDP) {
        if (auto* udp = GetNetworkSettingsUDP()) udp->CopySettingsToConnectParams(Params);
    } else if (Params.Protocol == qvlTCP) {
        if (auto* tcp = GetNetworkSettingsTCP()) tcp->CopySettingsToConnectParams(Params);
    }
    Params.ServerReceiveTimeOut = ServerReceiveTimeOut;
    Params.ServerReceiveSleep = ServerReceiveSleep;
    Params.MinServerSendTimeOut = MinServerSendTimeOut;
    Params.ServerSendTimeOut = ServerSendTimeOut;
    Params.ServerWaitForSendSleep = ServerWaitForSendSleep;
    Params.ServerResendDelay = ServerResendDelay;
    Params.ServerRequestDelay = ServerRequestDelay;
    Params.WaitForMessagesSend = WaitForMessagesSend;
    Params.WaitForServerSessionThreadTimeOut = WaitForServerSessionThreadTimeOut;
    Params.ServerThreadsTerminateDelay = ServerThreadsTerminateDelay;
    Params.ServerSessionTerminatorSleep = ServerSessionTerminatorSleep;
    Params.PingClients = PingClients;
    Params.PingCount = PingCount;
    Params.WaitForPingAnswer = WaitForPingAnswer;
    Params.ServerPingSleep = ServerPingSleep;
    Params.KeepConnection = KeepConnection;
}

void TQVLServerNetworkSettingsEditor::SetDefaultSettings(TQVLDefaultNetworkSettings Value) {
    // The profile value is used directly as the row index, so the table must follow the
    // enumeration's order. A value past the last row leaves the server fields as they are but is
    // still passed to the base.
    if (Value < std::size(ServerProfiles)) {
        const TServerProfileValues& profile = ServerProfiles[Value];
        ServerReceiveTimeOut = profile.ServerReceiveTimeOut;
        MinServerSendTimeOut = profile.MinServerSendTimeOut;
        ServerSendTimeOut = profile.ServerSendTimeOut;
        ServerResendDelay = profile.ServerResendDelay;
        ServerRequestDelay = profile.ServerRequestDelay;
        WaitForMessagesSend = profile.WaitForMessagesSend;
        PingCount = profile.PingCount;
        WaitForPingAnswer = profile.WaitForPingAnswer;
        // From here on the values are the same for every profile. They are written anyway, so that
        // choosing a profile also undoes earlier edits to these fields.
        ServerReceiveSleep = 0;
        ServerWaitForSendSleep = 0;
        WaitForServerSessionThreadTimeOut = 600000;
        ServerThreadsTerminateDelay = 1000;
        ServerSessionTerminatorSleep = 100;
        ServerPingSleep = 20;
        PingClients = true;
        KeepConnection = true;
    }
    TQVLNetworkSettingsEditor::SetDefaultSettings(Value);
}

// ---------------------------------------------------------------------------------------------
// Connection parameters

TQVLServerConnectParamsEditor::TQVLServerConnectParamsEditor()
    : FNetworkSettings(std::make_unique<TQVLServerNetworkSettingsEditor>(this)) {
    // Set directly to a protocol other than the one chosen next, so that SetProtocol sees a change
    // and creates both parts instead of returning early.
    FProtocol = qvlsTCP;
    SetProtocol(qvlsTCPandUDP);
    // The ports come after the protocol because these setters do nothing until their part exists.
    SetLocalPortTCP(DefaultTCPServerPort);
    SetLocalPortUDP(DefaultUDPServerPort);
}

void TQVLServerConnectParamsEditor::SetProtocol(TQVLServerProtocol Value) {
    // Setting the current protocol again returns here, which keeps the existing parts along with
    // their ports and packet settings.
    if (Value == FProtocol || Value > qvlsTCPandUDP) return;
    FProtocol = Value;
    // FProtocol is already updated, as HasUDP and HasTCP read it below. Going from both protocols
    // to TCP alone also replaces the TCP part, so a port set earlier on it is lost and must be set
    // again.
    FNetworkSettings->FreeParts();
    if (HasUDP()) FNetworkSettings->CreateUDPPart();
    if (HasTCP()) FNetworkSettings->CreateTCPPart();
}

uint32_t TQVLServerConnectParamsEditor::GetLocalPortTCP() const noexcept {
    auto* tcp = FNetworkSettings->GetNetworkSettingsTCP();
    return tcp != nullptr ? tcp->GetLocalPort() : 0;
}

void TQVLServerConnectParamsEditor::SetLocalPortTCP(uint32_t Value) noexcept {
    if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP()) tcp->SetLocalPort(Value);
}

uint32_t TQVLServerConnectParamsEditor::GetLocalPortUDP() const noexcept {
    auto* udp = FNetworkSettings->GetNetworkSettingsUDP();
    return udp != nullptr ? udp->GetLocalPort() : 0;
}

void TQVLServerConnectParamsEditor::SetLocalPortUDP(uint32_t Value) noexcept {
    if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP()) udp->SetLocalPort(Value);
}

uint32_t TQVLServerConnectParamsEditor::GetLocalPort() const noexcept {
    // UDP takes precedence: with both parts present, the TCP port is visible only through
    // GetLocalPortTCP.
    if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP()) return udp->GetLocalPort();
    if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP()) return tcp->GetLocalPort();
    return 0;
}

void TQVLServerConnectParamsEditor::SetLocalPort(uint32_t Value) noexcept {
    if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP())
        udp->SetLocalPort(Value);
    else if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP())
        tcp->SetLocalPort(Value);
    // Recorded even when neither part exists. With both parts, only the UDP part receives the
    // value and the TCP port stays as it was.
    FLocalPort = Value;
}

void TQVLServerConnectParamsEditor::Assign(const TQVLConnectionParamsEditor* Source) {
    if (Source == nullptr || Source == this) return;
    TQVLConnectionParamsEditor::Assign(Source);
    // The settings editor checks the type itself, so a source whose settings are not a server
    // editor's leaves the network settings here untouched.
    if (auto* settings = Source->GetNetworkSettingsEditor()) FNetworkSettings->Assign(settings);
    const uint8_t protocol = Source->GetProtocolValue();
    // The source reports its protocol as a plain number, which may lie outside the server's
    // enumeration; in that case the current protocol and its parts remain.
    if (protocol <= qvlsTCPandUDP) SetProtocol(static_cast<TQVLServerProtocol>(protocol));
    // Must follow SetProtocol, since a change of protocol replaces the parts and would discard a
    // port stored before it.
    SetLocalPort(Source->GetLocalPort());
}

void TQVLServerConnectParamsEditor::GetConnectParams(TQVLConnectParams& Params) const {
    TQVLConnectionParamsEditor::GetConnectParams(Params);
    // Runs after the base has filled its share of the record; the call reads Params.Protocol to
    // pick the part whose packet settings are added.
    FNetworkSettings->CopySettingsToConnectParams(Params);
}

} // namespace qvl
