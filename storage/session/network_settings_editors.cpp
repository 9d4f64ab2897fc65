/*
 * Holds editable connection settings and writes them into a TQVLConnectParams record. The client
 * connection editor owns a network settings editor, which in turn owns up to one TCP and one UDP
 * part; the parts carry the packet size and local port. Choosing a protocol rebuilds the parts and
 * resets the server port, so it has to come before ports and packet size are set. Filling the
 * record runs from the base editor to the client editor and then to the network settings, later
 * steps overwriting what earlier ones wrote.
 */
#include "storage/session/network_settings_editors.h"

#include "platform/exception.h"

namespace qvl {

namespace {

// The values of one profile that the common and client editors set.
struct TProfileValues {
    int32_t DisconnectRetryCount;
    int32_t DisconnectDelay;
    // Read by the UDP part alone; a TCP part keeps its packet size when a profile is applied.
    uint32_t UDPPacketSize;
    // This field and the three below it are applied by the client editor only. A plain
    // TQVLNetworkSettingsEditor keeps its ResendDelay and RequestDelay through a profile change.
    int32_t ConnectRetryCount;
    int32_t ConnectDelay;
    int32_t ResendDelay;
    int32_t RequestDelay;
};

// By TQVLDefaultNetworkSettings: local, LAN, WAN, modem.
constexpr TProfileValues Profiles[] = {
    {10, 20, 65507, 20, 500, 40, 50},
    {12, 300, 1464, 30, 1000, 300, 300},
    {20, 50, 1464, 30, 2000, 500, 500},
    {10, 300, 576, 60, 1000, 300, 300},
};

// The enumeration value is the row index, so the rows must stay in the enumeration's order. A
// value past QVLModem gives nullptr, and callers then leave their profile fields as they are.
const TProfileValues* ProfileOf(TQVLDefaultNetworkSettings Value) noexcept {
    return Value <= QVLModem ? &Profiles[Value] : nullptr;
}

} // namespace

// 2147483647 passes; 2147483648 raises, since it would not fit the record's signed field.
int32_t CheckedConnectParamsInt(uint64_t Value) {
    if (Value > 2147483647u) throw ERangeError();
    return static_cast<int32_t>(Value);
}

// ---------------------------------------------------------------------------------------------
// Parts

void TQVLNetworkSettingsTCPEditor::Assign(const TQVLNetworkSettingsTCPEditor* Source) {
    if (Source == nullptr) return;
    // No range check is needed, because the source's size already passed its own.
    FPacketSize = Source->FPacketSize;
}

void TQVLNetworkSettingsTCPEditor::CopySettingsToConnectParams(TQVLConnectParams& Params) const {
    Params.PacketSize = CheckedConnectParamsInt(FPacketSize);
}

void TQVLNetworkSettingsTCPEditor::SetPacketSize(uint32_t Value) noexcept {
    if (Value >= MinNetworkPacketSize && Value <= MaxTCPPacketSize) FPacketSize = Value;
}

void TQVLNetworkSettingsUDPEditor::Assign(const TQVLNetworkSettingsUDPEditor* Source) {
    if (Source == nullptr) return;
    FPacketSize = Source->FPacketSize;
    ConnectionParamsTunning = Source->ConnectionParamsTunning;
    TestPacketCount = Source->TestPacketCount;
}

void TQVLNetworkSettingsUDPEditor::CopySettingsToConnectParams(TQVLConnectParams& Params) const {
    Params.PacketSize = CheckedConnectParamsInt(FPacketSize);
    Params.ConnectionParamsTunning = ConnectionParamsTunning;
    Params.TestPacketCount = TestPacketCount;
}

void TQVLNetworkSettingsUDPEditor::SetDefaultSettings(TQVLDefaultNetworkSettings Value) noexcept {
    // Written without the setter's range check, so each table value must itself lie within
    // 128..65507; the present ones run from 576 to 65507.
    if (const TProfileValues* profile = ProfileOf(Value)) FPacketSize = profile->UDPPacketSize;
}

void TQVLNetworkSettingsUDPEditor::SetPacketSize(uint32_t Value) noexcept {
    if (Value >= MinNetworkPacketSize && Value <= MaxUDPPacketSize) FPacketSize = Value;
}

// ---------------------------------------------------------------------------------------------
// Network settings

TQVLNetworkSettingsEditor::TQVLNetworkSettingsEditor() {
    // With both parts present the UDP part wins: GetPacketSize and SetPacketSize reach the TCP
    // part only when there is no UDP part.
    CreateUDPPart();
    CreateTCPPart();
}

TQVLNetworkSettingsEditor::~TQVLNetworkSettingsEditor() = default;

void TQVLNetworkSettingsEditor::Assign(const TQVLNetworkSettingsEditor* Source) {
    if (Source == nullptr || Source == this) return;
    MaxThreadCount = Source->MaxThreadCount;
    DisconnectRetryCount = Source->DisconnectRetryCount;
    DisconnectDelay = Source->DisconnectDelay;
    CommandRetryCount = Source->CommandRetryCount;
    StartReceiveTimeOut = Source->StartReceiveTimeOut;
    ReceiveTimeOut = Source->ReceiveTimeOut;
    ReceiveSleep = Source->ReceiveSleep;
    MinSendTimeOut = Source->MinSendTimeOut;
    SendTimeOut = Source->SendTimeOut;
    WaitForSendSleep = Source->WaitForSendSleep;
    ResendDelay = Source->ResendDelay;
    RequestDelay = Source->RequestDelay;
    WaitForTimeOut = Source->WaitForTimeOut;
    ThreadsTerminateDelay = Source->ThreadsTerminateDelay;
}

void TQVLNetworkSettingsEditor::CopySettingsToConnectParams(TQVLConnectParams& Params) const {
    // Both parts cap their size at or below 1000000000, so the conversion has room to spare.
    Params.PacketSize = CheckedConnectParamsInt(GetPacketSize());
    Params.MaxThreadCount = MaxThreadCount;
    Params.DisconnectRetryCount = DisconnectRetryCount;
    Params.DisconnectDelay = DisconnectDelay;
    Params.CommandRetryCount = CommandRetryCount;
    Params.StartReceiveTimeOut = StartReceiveTimeOut;
    Params.ReceiveTimeOut = ReceiveTimeOut;
    Params.ReceiveSleep = ReceiveSleep;
    Params.MinSendTimeOut = MinSendTimeOut;
    Params.SendTimeOut = SendTimeOut;
    Params.WaitForSendSleep = WaitForSendSleep;
    Params.ResendDelay = ResendDelay;
    Params.RequestDelay = RequestDelay;
    Params.WaitForTimeOut = WaitForTimeOut;
    Params.ThreadsTerminateDelay = ThreadsTerminateDelay;
}

void TQVLNetworkSettingsEditor::SetDefaultSettings(TQVLDefaultNetworkSettings Value) {
    // Values edited by hand survive a repeated call with the same profile. A new editor already
    // reports QVLLocal, so applying QVLLocal to it leaves DisconnectRetryCount at 12, not the
    // table's 10.
    if (Value == FDefaultSettings) return;
    // These values are the same for every profile and are set even when the value has no table
    // row. CommandRetryCount is not touched.
    MaxThreadCount = 2147483647;
    StartReceiveTimeOut = 180000;
    ReceiveTimeOut = 360000;
    ReceiveSleep = 1;
    MinSendTimeOut = 3000;
    SendTimeOut = 60000;
    WaitForSendSleep = 1;
    WaitForTimeOut = 120000;
    ThreadsTerminateDelay = 30000;
    if (const TProfileValues* profile = ProfileOf(Value)) {
        DisconnectRetryCount = profile->DisconnectRetryCount;
        DisconnectDelay = profile->DisconnectDelay;
    }
    // Only a part that exists now gets the profile's size; a UDP part created later starts at 1464
    // whatever the profile.
    if (FUDP) FUDP->SetDefaultSettings(Value);
    FDefaultSettings = Value;
}

uint32_t TQVLNetworkSettingsEditor::GetPacketSize() const noexcept {
    if (FUDP) return FUDP->GetPacketSize();
    if (FTCP) return FTCP->GetPacketSize();
    return NoPartsPacketSize;
}

void TQVLNetworkSettingsEditor::SetPacketSize(int64_t Value) {
    // The check comes before the narrowing casts, which would turn 4294967296 into 0. A value that
    // passes may still be ignored by the part: 70000 is above the UDP limit and changes nothing.
    if (Value < 0 || Value > 0xFFFFFFFFll) throw ERangeError();
    if (FUDP)
        FUDP->SetPacketSize(static_cast<uint32_t>(Value));
    else if (FTCP)
        FTCP->SetPacketSize(static_cast<uint32_t>(Value));
}

// Pointers got earlier from GetNetworkSettingsTCP or GetNetworkSettingsUDP dangle after this call.
void TQVLNetworkSettingsEditor::FreeParts() noexcept {
    FUDP.reset();
    FTCP.reset();
}

void TQVLNetworkSettingsEditor::CreateTCPPart() {
    // Replaces and frees an existing TCP part. The part keeps a plain pointer back to this editor,
    // which outlives it as its owner.
    FTCP = std::make_unique<TQVLNetworkSettingsTCPEditor>(this);
}

void TQVLNetworkSettingsEditor::CreateUDPPart() {
    FUDP = std::make_unique<TQVLNetworkSettingsUDPEditor>(this);
}

// ---------------------------------------------------------------------------------------------
// Connection parameters

TQVLConnectionParamsEditor::TQVLConnectionParamsEditor()
    : FCryptoParams(std::make_unique<TQVLCryptoParamsEditor>()) {}

void TQVLConnectionParamsEditor::Assign(const TQVLConnectionParamsEditor* Source) {
    if (Source == nullptr || Source == this) return;
    LocalHost = Source->LocalHost;
    DatabaseName = Source->DatabaseName;
    // Copies into the existing object instead of replacing it, so references handed out by
    // CryptoParams() stay valid.
    FCryptoParams->Assign(Source->FCryptoParams.get());
}

void TQVLConnectionParamsEditor::GetConnectParams(TQVLConnectParams& Params) const {
    FCryptoParams->GetCryptoParams(Params.CryptoInfo);
    Params.LocalHost = LocalHost;
    // The client editor overwrites this with its own ServerID after calling the base.
    Params.ServerID = -1;
}

// ---------------------------------------------------------------------------------------------
// Client network settings

void TQVLClientNetworkSettingsEditor::Assign(const TQVLNetworkSettingsEditor* Source) {
    // A null source or a plain common editor gives nullptr here, and then nothing is copied, not
    // even the common fields.
    const auto* source = dynamic_cast<const TQVLClientNetworkSettingsEditor*>(Source);
    if (source == nullptr || source == this) return;
    TQVLNetworkSettingsEditor::Assign(source);
    ConnectRetryCount = source->ConnectRetryCount;
    ConnectDelay = source->ConnectDelay;
    UseServerSettings = source->UseServerSettings;
}

void TQVLClientNetworkSettingsEditor::CopySettingsToConnectParams(TQVLConnectParams& Params) const {
    TQVLNetworkSettingsEditor::CopySettingsToConnectParams(Params);
    Params.ConnectRetryCount = ConnectRetryCount;
    Params.ConnectDelay = ConnectDelay;
    Params.UseServerSettings = UseServerSettings;
    // GetConnectParams has already stored the same protocol; this line matters when the settings
    // are copied on their own.
    if (FOwner != nullptr) Params.Protocol = FOwner->GetProtocol();
}

void TQVLClientNetworkSettingsEditor::SetDefaultSettings(TQVLDefaultNetworkSettings Value) {
    // The base has the same test, but it is needed here too: without it a repeated profile would
    // reset the four client values while the base left the rest alone.
    if (Value == FDefaultSettings) return;
    if (const TProfileValues* profile = ProfileOf(Value)) {
        ConnectRetryCount = profile->ConnectRetryCount;
        ConnectDelay = profile->ConnectDelay;
        ResendDelay = profile->ResendDelay;
        RequestDelay = profile->RequestDelay;
    }
    // Comes after the test above, because the base records Value in FDefaultSettings. For QVLModem
    // the result is 60 connect retries here and 10 disconnect retries from the base.
    TQVLNetworkSettingsEditor::SetDefaultSettings(Value);
}

// ---------------------------------------------------------------------------------------------
// Client connection parameters

TQVLClientConnectParamsEditor::TQVLClientConnectParamsEditor()
    : FNetworkSettings(std::make_unique<TQVLClientNetworkSettingsEditor>(this)) {
    // SetProtocol returns at once when the protocol is unchanged, so the field first gets the
    // other value. The call then frees the two parts the settings editor made and leaves a UDP
    // part only.
    FProtocol = qvlTCP;
    SetProtocol(qvlUDP);
}

void TQVLClientConnectParamsEditor::SetProtocol(TQVLClientProtocol Value) {
    if (Value == FProtocol || Value > qvlUDP) return;
    FProtocol = Value;
    // The local port and packet size go with the old parts: a new part starts with port 0 and its
    // default size, 1464 for UDP or 10000000 for TCP. RemotePort is overwritten below as well, so
    // a custom port must be set after the protocol.
    FNetworkSettings->FreeParts();
    if (Value == qvlUDP) {
        FNetworkSettings->CreateUDPPart();
        RemotePort = DefaultUDPServerPort;
    } else {
        FNetworkSettings->CreateTCPPart();
        RemotePort = DefaultTCPServerPort;
    }
}

uint32_t TQVLClientConnectParamsEditor::GetLocalPort() const noexcept {
    if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP()) return udp->GetLocalPort();
    if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP()) return tcp->GetLocalPort();
    return 0;
}

void TQVLClientConnectParamsEditor::SetLocalPort(uint32_t Value) noexcept {
    // Compared with the part's port, not with the value last set: a protocol change makes a new
    // part with port 0, and setting the earlier port again must reach it.
    if (Value == GetLocalPort()) return;
    if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP())
        udp->SetLocalPort(Value);
    else if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP())
        tcp->SetLocalPort(Value);
    FLocalPort = Value;
}

void TQVLClientConnectParamsEditor::Assign(const TQVLConnectionParamsEditor* Source) {
    const auto* source = dynamic_cast<const TQVLClientConnectParamsEditor*>(Source);
    if (source == nullptr || source == this) return;
    TQVLConnectionParamsEditor::Assign(source);
    ServerID = source->ServerID;
    // Must come before both ports, since a protocol change makes a new part and resets RemotePort.
    // For a TCP source with server port 13000 and a UDP target, this sets 12008 and the RemotePort
    // copy below then puts 13000 in place.
    SetProtocol(source->GetProtocol());
    SetLocalPort(source->GetLocalPort());
    RemoteHost = source->RemoteHost;
    RemotePort = source->RemotePort;
    // Only the transport pair, which GetConnectParams reads, is set; this editor's own
    // CompressionAlgorithm and CompressionMode stay as they were.
    FTransportCompressionAlgorithm = source->CompressionAlgorithm;
    FTransportCompressionMode = source->CompressionMode;
    FNetworkSettings->Assign(source->FNetworkSettings.get());
}

void TQVLClientConnectParamsEditor::GetConnectParams(TQVLConnectParams& Params) const {
    // Runs first because it writes ServerID -1, which is replaced below.
    TQVLConnectionParamsEditor::GetConnectParams(Params);
    Params.CompressionAlgorithm = FTransportCompressionAlgorithm;
    Params.CompressionMode = FTransportCompressionMode;
    Params.RemoteHost = RemoteHost;
    // If this raises, the fields above are already written, so the caller should not use the
    // record after ERangeError.
    Params.RemotePort = CheckedConnectParamsInt(RemotePort);
    Params.ServerID = ServerID;
    Params.Protocol = FProtocol;
    uint32_t localPort = 0;
    // The port comes from the part that matches the protocol and stays 0 when that part does not
    // exist.
    if (FProtocol == qvlUDP) {
        if (auto* udp = FNetworkSettings->GetNetworkSettingsUDP()) localPort = udp->GetLocalPort();
    } else if (auto* tcp = FNetworkSettings->GetNetworkSettingsTCP()) {
        localPort = tcp->GetLocalPort();
    }
    Params.LocalPort = CheckedConnectParamsInt(localPort);
    // Adds the packet size, time-outs and retries, none of which are set above.
    FNetworkSettings->CopySettingsToConnectParams(Params);
}

} // namespace qvl
