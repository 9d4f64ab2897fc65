// The editors through which components set a connection's network settings: the common network
// settings with their TCP and UDP parts, the common connection parameters, and the client's
// pair. The editors fill a TQVLConnectParams record; the server's pair derives from the common
// editors in the network library.
//
// Assign copies only from an editor of the same kind (another kind is ignored). Profiles
// (SetDefaultSettings) reset the time-outs and the disconnect and packet settings to one of four
// sets of values; applying the profile already applied does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/crypto_params_editor.h"
#include "storage/session/compression_algorithm.h"
#include "storage/session/connect_params.h"

namespace qvl {

class TQVLNetworkSettingsEditor;
class TQVLClientConnectParamsEditor;

// Packet size ranges of the two parts.
inline constexpr uint32_t MinNetworkPacketSize = 128;
inline constexpr uint32_t MaxTCPPacketSize = 1000000000;
inline constexpr uint32_t MaxUDPPacketSize = 65507;
// What PacketSize of a network settings editor without parts reads.
inline constexpr uint32_t NoPartsPacketSize = 33;
// The server ports a client's protocol starts with.
inline constexpr uint32_t DefaultUDPServerPort = 12007;
inline constexpr uint32_t DefaultTCPServerPort = 12008;

// The TCP part of a network settings editor.
class TQVLNetworkSettingsTCPEditor {
public:
    explicit TQVLNetworkSettingsTCPEditor(TQVLNetworkSettingsEditor* Owner) : FOwner(Owner) {}
    virtual ~TQVLNetworkSettingsTCPEditor() = default;
    TQVLNetworkSettingsTCPEditor(const TQVLNetworkSettingsTCPEditor&) = delete;
    TQVLNetworkSettingsTCPEditor& operator=(const TQVLNetworkSettingsTCPEditor&) = delete;

    // Copies PacketSize from another TCP part; not LocalPort.
    virtual void Assign(const TQVLNetworkSettingsTCPEditor* Source);
    virtual void CopySettingsToConnectParams(TQVLConnectParams& Params) const;

    TQVLNetworkSettingsEditor* GetOwner() const noexcept { return FOwner; }
    uint32_t GetLocalPort() const noexcept { return FLocalPort; }
    void SetLocalPort(uint32_t Value) noexcept { FLocalPort = Value; }
    uint32_t GetPacketSize() const noexcept { return FPacketSize; }
    // A size outside 128..1000000000 is ignored.
    void SetPacketSize(uint32_t Value) noexcept;

private:
    TQVLNetworkSettingsEditor* FOwner;
    uint32_t FLocalPort = 0;
    uint32_t FPacketSize = 10000000;
};

// The UDP part of a network settings editor.
class TQVLNetworkSettingsUDPEditor {
public:
    explicit TQVLNetworkSettingsUDPEditor(TQVLNetworkSettingsEditor* Owner) : FOwner(Owner) {}
    virtual ~TQVLNetworkSettingsUDPEditor() = default;
    TQVLNetworkSettingsUDPEditor(const TQVLNetworkSettingsUDPEditor&) = delete;
    TQVLNetworkSettingsUDPEditor& operator=(const TQVLNetworkSettingsUDPEditor&) = delete;

    // Copies PacketSize, ConnectionParamsTunning and TestPacketCount from another UDP part.
    virtual void Assign(const TQVLNetworkSettingsUDPEditor* Source);
    // PacketSize, ConnectionParamsTunning and TestPacketCount.
    virtual void CopySettingsToConnectParams(TQVLConnectParams& Params) const;
    // The profile's packet size, set directly: 65507, 1464, 1464, 576.
    virtual void SetDefaultSettings(TQVLDefaultNetworkSettings Value) noexcept;

    TQVLNetworkSettingsEditor* GetOwner() const noexcept { return FOwner; }
    uint32_t GetLocalPort() const noexcept { return FLocalPort; }
    void SetLocalPort(uint32_t Value) noexcept { FLocalPort = Value; }
    uint32_t GetPacketSize() const noexcept { return FPacketSize; }
    // A size outside 128..65507 is ignored.
    void SetPacketSize(uint32_t Value) noexcept;

    bool ConnectionParamsTunning = false;
    int32_t TestPacketCount = 8;

private:
    TQVLNetworkSettingsEditor* FOwner;
    uint32_t FLocalPort = 0;
    uint32_t FPacketSize = 1464;
};

// Time-outs, retries and packet settings common to both ends. A new editor holds the LAN values
// while it reports the local profile as applied.
class TQVLNetworkSettingsEditor {
public:
    // Makes one UDP part and one TCP part.
    TQVLNetworkSettingsEditor();
    virtual ~TQVLNetworkSettingsEditor();
    TQVLNetworkSettingsEditor(const TQVLNetworkSettingsEditor&) = delete;
    TQVLNetworkSettingsEditor& operator=(const TQVLNetworkSettingsEditor&) = delete;

    // Copies MaxThreadCount, the disconnect settings, CommandRetryCount and the ten time-outs;
    // not the profile and not the parts.
    virtual void Assign(const TQVLNetworkSettingsEditor* Source);
    // PacketSize, MaxThreadCount, the disconnect settings, CommandRetryCount and the ten
    // time-outs; no other field of the record.
    virtual void CopySettingsToConnectParams(TQVLConnectParams& Params) const;
    // Applies a profile (the setter of RestoreDefaultSettings).
    virtual void SetDefaultSettings(TQVLDefaultNetworkSettings Value);
    TQVLDefaultNetworkSettings GetRestoreDefaultSettings() const noexcept {
        return FDefaultSettings;
    }

    // The UDP part's size, else the TCP part's, else 33.
    uint32_t GetPacketSize() const noexcept;
    // Handed to the UDP part, else the TCP part; nothing without parts. Negative: ERangeError.
    void SetPacketSize(int64_t Value);

    TQVLNetworkSettingsTCPEditor* GetNetworkSettingsTCP() const noexcept { return FTCP.get(); }
    TQVLNetworkSettingsUDPEditor* GetNetworkSettingsUDP() const noexcept { return FUDP.get(); }
    // Frees both parts; the connection parameters editors then make the parts their protocol
    // needs (new parts carry their construction defaults).
    void FreeParts() noexcept;
    void CreateTCPPart();
    void CreateUDPPart();

    int32_t MaxThreadCount = 2147483647;
    int32_t DisconnectRetryCount = 12;
    int32_t DisconnectDelay = 300;
    int32_t CommandRetryCount = 5;
    int32_t StartReceiveTimeOut = 180000;
    int32_t ReceiveTimeOut = 360000;
    int32_t ReceiveSleep = 1;
    int32_t MinSendTimeOut = 3000;
    int32_t SendTimeOut = 60000;
    int32_t WaitForSendSleep = 1;
    int32_t ResendDelay = 300;
    int32_t RequestDelay = 300;
    int32_t WaitForTimeOut = 120000;
    int32_t ThreadsTerminateDelay = 30000;

protected:
    TQVLDefaultNetworkSettings FDefaultSettings = QVLLocal;

private:
    std::unique_ptr<TQVLNetworkSettingsTCPEditor> FTCP;
    std::unique_ptr<TQVLNetworkSettingsUDPEditor> FUDP;
};

// Host, database name, compression, crypto parameters and server id common to both ends.
class TQVLConnectionParamsEditor {
public:
    TQVLConnectionParamsEditor();
    virtual ~TQVLConnectionParamsEditor() = default;
    TQVLConnectionParamsEditor(const TQVLConnectionParamsEditor&) = delete;
    TQVLConnectionParamsEditor& operator=(const TQVLConnectionParamsEditor&) = delete;

    // Copies LocalHost, DatabaseName and the crypto parameters; not compression or ServerID.
    virtual void Assign(const TQVLConnectionParamsEditor* Source);
    // CryptoInfo from the crypto parameters, LocalHost, ServerID -1; nothing else.
    virtual void GetConnectParams(TQVLConnectParams& Params) const;

    // What the descendants publish: their network settings, protocol and local port.
    virtual TQVLNetworkSettingsEditor* GetNetworkSettingsEditor() const noexcept { return nullptr; }
    uint8_t GetProtocolValue() const noexcept { return FProtocol; }
    virtual uint32_t GetLocalPort() const noexcept { return FLocalPort; }

    TQVLCryptoParamsEditor& CryptoParams() noexcept { return *FCryptoParams; }
    const TQVLCryptoParamsEditor& CryptoParams() const noexcept { return *FCryptoParams; }

    std::string LocalHost;
    std::string DatabaseName = "DBDemos";
    TCompressionAlgorithm CompressionAlgorithm = caNone;
    uint8_t CompressionMode = 0;
    int32_t ServerID = 0;

protected:
    uint32_t FLocalPort = 0;
    uint8_t FProtocol = 0;

private:
    std::unique_ptr<TQVLCryptoParamsEditor> FCryptoParams;
};

// The client's network settings: the common ones and the connect retries.
class TQVLClientNetworkSettingsEditor : public TQVLNetworkSettingsEditor {
public:
    explicit TQVLClientNetworkSettingsEditor(TQVLClientConnectParamsEditor* Owner)
        : FOwner(Owner) {}

    // The base copy, then the three client fields.
    void Assign(const TQVLNetworkSettingsEditor* Source) override;
    // The base copy, then the three client fields and the owner's protocol. The parts' own
    // copies are not called.
    void CopySettingsToConnectParams(TQVLConnectParams& Params) const override;
    // The client's retries and resend delays of the profile, then the base profile.
    void SetDefaultSettings(TQVLDefaultNetworkSettings Value) override;

    TQVLClientConnectParamsEditor* GetOwner() const noexcept { return FOwner; }

    int32_t ConnectRetryCount = 30;
    int32_t ConnectDelay = 1000;
    bool UseServerSettings = false;

private:
    TQVLClientConnectParamsEditor* FOwner;
};

// The database component's editor of a remote connection.
class TQVLClientConnectParamsEditor : public TQVLConnectionParamsEditor {
public:
    // Protocol UDP with a UDP part only, server 127.0.0.1:12007.
    TQVLClientConnectParamsEditor();

    // From another client editor: base Assign, ServerID, Protocol (rebuilding the parts),
    // LocalPort, RemoteHost, RemotePort, the transport compression from the source's published
    // pair, and the network settings.
    void Assign(const TQVLConnectionParamsEditor* Source) override;
    // Base, then the transport compression pair, RemoteHost, RemotePort (ERangeError above
    // 2147483647), ServerID, Protocol, LocalPort, and the network settings' copy.
    void GetConnectParams(TQVLConnectParams& Params) const override;

    TQVLNetworkSettingsEditor* GetNetworkSettingsEditor() const noexcept override {
        return FNetworkSettings.get();
    }
    TQVLClientNetworkSettingsEditor& NetworkSettings() noexcept { return *FNetworkSettings; }
    const TQVLClientNetworkSettingsEditor& NetworkSettings() const noexcept {
        return *FNetworkSettings;
    }

    TQVLClientProtocol GetProtocol() const noexcept {
        return static_cast<TQVLClientProtocol>(FProtocol);
    }
    // A change frees both parts and makes the one of the new protocol, with its default server
    // port (12007 UDP, 12008 TCP). A value outside the enumeration is ignored.
    void SetProtocol(TQVLClientProtocol Value);
    // The UDP part's port, else the TCP part's, else 0.
    uint32_t GetLocalPort() const noexcept override;
    void SetLocalPort(uint32_t Value) noexcept;

    TCompressionAlgorithm GetTransportCompressionAlgorithm() const noexcept {
        return FTransportCompressionAlgorithm;
    }
    uint8_t GetTransportCompressionMode() const noexcept { return FTransportCompressionMode; }

    std::string RemoteHost = "127.0.0.1";
    uint32_t RemotePort = DefaultUDPServerPort;
    int64_t MinCacheSize = 1429;
    int64_t MaxCacheSize = 1048576;

private:
    std::unique_ptr<TQVLClientNetworkSettingsEditor> FNetworkSettings;
    TCompressionAlgorithm FTransportCompressionAlgorithm = caNone;
    uint8_t FTransportCompressionMode = 1;
};

// A Cardinal value stored into an Int32 field of the record: ERangeError above 2147483647.
int32_t CheckedConnectParamsInt(uint64_t Value);

} // namespace qvl
