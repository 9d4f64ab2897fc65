// The server's settings editors: the network settings with the server's own time-outs, ping
// settings and transport limits, and the connection parameters with the listening protocol and
// ports. The transport copies a connection's settings through them.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/session/network_settings_editors.h"

namespace qvl {

class TQVLServerConnectParamsEditor;

// Bounds the server transport keeps on what clients may make it hold. They live beside the
// network settings but never travel in the connection parameters image, and no profile changes
// them. Sizes in bytes, times in milliseconds.
struct TQVLServerLimits {
    int32_t MaxSessions = 4096;
    int32_t MaxSessionsPerHost = 1024;
    int32_t MaxTCPConnections = 4096;
    int32_t MaxTCPConnectionsPerHost = 256;
    int32_t MaxPendingConnects = 256;
    int32_t MaxPendingConnectsPerHost = 32;
    int32_t PendingConnectTimeOut = 10000;
    // The largest command a client may send, so the largest BLOB it can post.
    int32_t MaxBufferSize = 256 * 1024 * 1024;
    // Bytes held in received, not yet complete buffers of all sessions together.
    int32_t MaxReceiveBytesTotal = 1024 * 1024 * 1024;
    int32_t MaxIncomingPackets = 65536;
    int32_t MaxIncomingBytes = 256 * 1024 * 1024;
    int32_t MaxQueuedMessagesPerSession = 64;
    int32_t MaxCursorsPerSession = 1024;
    int32_t MaxPreparedQueriesPerSession = 1024;
    // The largest record block a server cursor sends, whatever block size the client asks for.
    int32_t MaxRecordBlockSize = 16 * 1024 * 1024;
    int32_t UnknownSessionRepliesPerSecond = 50;
    // A refused connect waits this long before the next is taken from the same host; the wait
    // doubles with each refusal up to MaxRefusedConnectBackOff.
    int32_t RefusedConnectBackOff = 1000;
    int32_t MaxRefusedConnectBackOff = 60000;
    // The longest a statement runs before it is stopped (50656).
    int32_t MaxStatementTime = 1800000;
    // The largest read-only result a statement may send, as its stream of rows (50874).
    int32_t MaxResultSize = 256 * 1024 * 1024;
    // The server's resident memory in MiB past which new statements are refused (50875).
    int32_t MaxServerMemoryMiB = 16384;

    bool operator==(const TQVLServerLimits&) const = default;
};

// The limits by their key names under [Server Limits], in the order they are written.
struct TQVLServerLimitField {
    const char* Name;
    int32_t TQVLServerLimits::*Member;
};
extern const TQVLServerLimitField ServerLimitFields[21];

class TQVLServerNetworkSettingsEditor : public TQVLNetworkSettingsEditor {
public:
    // The LAN values.
    explicit TQVLServerNetworkSettingsEditor(TQVLServerConnectParamsEditor* Owner)
        : FOwner(Owner) {}

    // From another server editor: the base copy, every server field and the limits; not the
    // parts.
    void Assign(const TQVLNetworkSettingsEditor* Source) override;
    // The base copy; the packet settings of the part that Params.Protocol names, when it
    // exists; then the server fields of the record.
    void CopySettingsToConnectParams(TQVLConnectParams& Params) const override;
    // The profile's server fields, every time, then the base profile.
    void SetDefaultSettings(TQVLDefaultNetworkSettings Value) override;

    TQVLServerConnectParamsEditor* GetOwner() const noexcept { return FOwner; }

    int32_t ServerReceiveTimeOut = 600000;
    int32_t ServerReceiveSleep = 0;
    int32_t MinServerSendTimeOut = 3000;
    int32_t ServerSendTimeOut = 1800000;
    int32_t ServerWaitForSendSleep = 0;
    int32_t ServerResendDelay = 300;
    int32_t ServerRequestDelay = 3000;
    int32_t WaitForMessagesSend = 180000;
    int32_t WaitForServerSessionThreadTimeOut = 600000;
    int32_t ServerThreadsTerminateDelay = 1000;
    int32_t ServerSessionTerminatorSleep = 100;
    int32_t PingCount = 8;
    int32_t WaitForPingAnswer = 120000;
    int32_t ServerPingSleep = 20;
    bool PingClients = true;
    bool KeepConnection = true;
    TQVLServerLimits Limits;

private:
    TQVLServerConnectParamsEditor* FOwner;
};

class TQVLServerConnectParamsEditor : public TQVLConnectionParamsEditor {
public:
    // TCP and UDP, TCP port 12008, UDP port 12007.
    TQVLServerConnectParamsEditor();

    // From any connection parameters editor: base Assign, the network settings from the
    // source's, Protocol, then LocalPort := the source's LocalPort.
    void Assign(const TQVLConnectionParamsEditor* Source) override;
    // Base (crypto, LocalHost, ServerID -1), then the network settings' copy.
    void GetConnectParams(TQVLConnectParams& Params) const override;

    TQVLNetworkSettingsEditor* GetNetworkSettingsEditor() const noexcept override {
        return FNetworkSettings.get();
    }
    TQVLServerNetworkSettingsEditor& NetworkSettings() noexcept { return *FNetworkSettings; }
    const TQVLServerNetworkSettingsEditor& NetworkSettings() const noexcept {
        return *FNetworkSettings;
    }

    TQVLServerProtocol GetProtocol() const noexcept {
        return static_cast<TQVLServerProtocol>(FProtocol);
    }
    // A change frees both parts and makes those of the new protocol, with their defaults. A
    // value outside the enumeration is ignored.
    void SetProtocol(TQVLServerProtocol Value);
    bool HasTCP() const noexcept { return FProtocol == qvlsTCP || FProtocol == qvlsTCPandUDP; }
    bool HasUDP() const noexcept { return FProtocol == qvlsUDP || FProtocol == qvlsTCPandUDP; }

    // The part's port, 0 without that part; setting it without the part does nothing.
    uint32_t GetLocalPortTCP() const noexcept;
    void SetLocalPortTCP(uint32_t Value) noexcept;
    uint32_t GetLocalPortUDP() const noexcept;
    void SetLocalPortUDP(uint32_t Value) noexcept;
    // The UDP part's port, else the TCP part's, else 0.
    uint32_t GetLocalPort() const noexcept override;
    void SetLocalPort(uint32_t Value) noexcept;

private:
    std::unique_ptr<TQVLServerNetworkSettingsEditor> FNetworkSettings;
};

} // namespace qvl
