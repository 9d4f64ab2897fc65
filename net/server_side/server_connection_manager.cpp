#include "net/server_side/server_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"

namespace qvl {

namespace {

std::mutex FactoryLock;
TQVLServerSessionFactory ProcessFactory;

// Connects refused this many times from one address start its back-off.
constexpr int32_t RefusedConnectsBeforeBackOff = 3;
// Host states kept for reply limits and back-offs.
constexpr size_t MaxHostStates = 4096;
// A limit reached is reported at most once in this many ms (per limit).
constexpr uint32_t LimitReportInterval = 10000;
// Replies to unknown sessions and damaged packets, across hosts, per second: this many times
// the per-host limit.
constexpr int32_t ReplyTotalFactor = 16;

bool IsConnectCode(int8_t Code) noexcept {
    return Code == pccConnect || Code == pccConnect + pccLastPacket;
}

int8_t WithoutLastFlag(int8_t Code) noexcept {
    return Code >= pccLastPacket ? static_cast<int8_t>(Code - pccLastPacket) : Code;
}

std::vector<uint8_t> HeaderBytes(const TQVLPacketHeader& Header) {
    std::vector<uint8_t> out(PacketHeaderSize);
    WritePacketHeader(Header, out.data());
    return out;
}

} // namespace

void SetServerSessionFactory(TQVLServerSessionFactory Factory) {
    std::lock_guard<std::mutex> lock(FactoryLock);
    ProcessFactory = std::move(Factory);
}

TQVLServerSessionFactory GetServerSessionFactory() {
    std::lock_guard<std::mutex> lock(FactoryLock);
    return ProcessFactory;
}

// ---- creation and shutdown ---------------------------------------------------------------

TQVLServerConnectionManager::TQVLServerConnectionManager(TQVLServerTransportHost* Host,
                                                         TQVLServerProtocol Protocol,
                                                         TQVLServerTransportOptions Options)
    : FHost(Host), FOptions(std::move(Options)),
      FClock(FOptions.Clock ? FOptions.Clock : &SystemTransportClock()),
      FSettings(std::make_unique<TQVLServerConnectParamsEditor>()) {
    FSessionID = -2147483647;
    if (Host != nullptr) {
        FSettings->Assign(&Host->ConnectParamsEditor());
        FCrypto = Host->GetCryptoParams();
        FServerID = Host->ServerID();
    }
    if (FSettings->GetProtocol() != Protocol) FSettings->SetProtocol(Protocol);
    if (Host != nullptr) {
        // The editors' Assign leaves the parts alone: their packet settings are copied here.
        const TQVLServerNetworkSettingsEditor& from = Host->ConnectParamsEditor().NetworkSettings();
        TQVLServerNetworkSettingsEditor& to = FSettings->NetworkSettings();
        if (to.GetNetworkSettingsTCP() && from.GetNetworkSettingsTCP())
            to.GetNetworkSettingsTCP()->Assign(from.GetNetworkSettingsTCP());
        if (to.GetNetworkSettingsUDP() && from.GetNetworkSettingsUDP())
            to.GetNetworkSettingsUDP()->Assign(from.GetNetworkSettingsUDP());
    }
    FLastSweep = FClock->Ticks();
    try {
        Open(Host, Protocol);
    } catch (...) {
        Close();
        throw;
    }
    FActive.store(true);
}

TQVLServerConnectionManager::~TQVLServerConnectionManager() {
    Close();
}

void TQVLServerConnectionManager::Open(TQVLServerTransportHost* Host, TQVLServerProtocol Protocol) {
    const TQVLServerNetworkSettingsEditor& net = FSettings->NetworkSettings();
    const TQVLServerLimits& limits = net.Limits;
    auto onError = [this](int32_t Native, const std::string& Text) {
        DoOnConnectionError(ErrProcessListener, Native, Text);
    };
    if (FOptions.OpenEndpoints && (Protocol == qvlsUDP || Protocol == qvlsTCPandUDP)) {
        TQVLNetwork::TSettings s;
        s.Protocol = TQVLNetwork::UDP;
        s.Server = true;
        s.LocalHost = Host ? Host->GetLocalHost() : std::string();
        s.LocalPort = Host ? Host->GetLocalPort() : 12007;
        s.PacketSize = static_cast<int32_t>(net.GetPacketSize());
        s.Clock = FClock;
        s.ReceiveTimeOut = static_cast<uint32_t>(std::max(net.ServerReceiveTimeOut, 1));
        FNetwork = std::make_unique<TQVLNetwork>(this, s, onError);
        FNetwork->SetLocalClientID(FServerID);
        if (Host) {
            Host->SetLocalPort(FNetwork->LocalPort());
            Host->SetLocalHost(s.LocalHost);
        }
    }
    if (FOptions.OpenEndpoints && (Protocol == qvlsTCP || Protocol == qvlsTCPandUDP)) {
        TQVLNetwork::TSettings s;
        s.Protocol = TQVLNetwork::TCP;
        s.Server = true;
        s.LocalHost = Host ? Host->ConnectParamsEditor().LocalHost : std::string();
        s.LocalPort = Host ? static_cast<int32_t>(Host->ConnectParamsEditor().GetLocalPortTCP())
                           : 12008;
        s.PacketSize = static_cast<int32_t>(net.GetPacketSize());
        if (auto* tcp = net.GetNetworkSettingsTCP())
            s.MaxFrameLength = std::max<uint32_t>(tcp->GetPacketSize(), PacketHeaderSize);
        s.MaxTCPConnections = limits.MaxTCPConnections;
        s.MaxTCPConnectionsPerHost = limits.MaxTCPConnectionsPerHost;
        s.MaxIncomingBytes = static_cast<uint64_t>(limits.MaxIncomingBytes);
        s.Clock = FClock;
        s.ReceiveTimeOut = static_cast<uint32_t>(std::max(net.ServerReceiveTimeOut, 1));
        FNetworkTCP = std::make_unique<TQVLNetwork>(this, s, onError);
        FNetworkTCP->SetLocalClientID(FServerID);
        if (Host) {
            Host->ConnectParamsEditor().SetLocalPortTCP(
                static_cast<uint32_t>(FNetworkTCP->LocalPort()));
            Host->ConnectParamsEditor().LocalHost = s.LocalHost;
        }
    }
    FListenerStoped.store(false);
    if (FOptions.StartListener)
        ListenerThread = StartThread(" Command listener thread # ",
                                     [this](TQVLThreadControl& control) { ListenerLoop(control); });
}

void TQVLServerConnectionManager::Close() {
    FActive.store(false);
    FListenerStoped.store(true);
    Notify();
    CloseThread(ListenerThread, ErrProcessListener, " Command listener thread # ", 5000);
    std::vector<TQVLSrvrSessionRef> sessions;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        sessions = FSessions;
    }
    for (auto& rec : sessions) EndSession(rec->Session.get(), false);
    // Receiving stops before the queue is emptied, so nothing is queued after it.
    if (FNetwork) FNetwork->Stop();
    if (FNetworkTCP) FNetworkTCP->Stop();
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FIncomingPackets.clear();
        FQueuedKeys.clear();
        FQueuedBytes = 0;
    }
    // Command threads use the manager: they are waited for, with a bound; the sending pool's
    // threads stay counted until the base closes the pool.
    const int32_t poolThreads = SendingPool().RunningThreads();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > poolThreads) {
        ThreadCounter()->WaitBelow(poolThreads + 1, 10);
        if (std::chrono::steady_clock::now() >= deadline) {
            DoOnConnectionError(ErrProcessListener, 40517,
                                "Server command threads did not end: " +
                                    std::to_string(ThreadCount() - poolThreads));
            break;
        }
    }
    FNetwork.reset();
    FNetworkTCP.reset();
}

void TQVLServerConnectionManager::DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                                                      const std::string& Text) {
    if (FHost == nullptr) return;
    try {
        FHost->DoOnConnectionError(ErrorCode, NativeError, Text);
    } catch (...) {
    }
}

// ---- the incoming queue ------------------------------------------------------------------

void TQVLServerConnectionManager::PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                                                 const std::string& FromHost, int32_t FromPort) {
    QueuePacket(std::move(Packet), &Network, FromHost, FromPort);
}

void TQVLServerConnectionManager::QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network,
                                              const std::string& FromHost, int32_t FromPort) {
    if (FListenerStoped.load()) return;
    const TQVLServerLimits& limits = Limits();
    std::string key;
    key.reserve(16 + FromHost.size() + PacketHeaderSize);
    const uintptr_t net = reinterpret_cast<uintptr_t>(Network);
    const uint32_t size = static_cast<uint32_t>(Packet.size());
    key.append(reinterpret_cast<const char*>(&net), sizeof net);
    key.append(reinterpret_cast<const char*>(&FromPort), sizeof FromPort);
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(reinterpret_cast<const char*>(Packet.data()),
               std::min<size_t>(Packet.size(), PacketHeaderSize));
    key.append(FromHost);
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        if (FIncomingPackets.size() >= static_cast<size_t>(limits.MaxIncomingPackets) ||
            FQueuedBytes + Packet.size() > static_cast<size_t>(limits.MaxIncomingBytes)) {
            full = true;
        } else {
            auto found = FQueuedKeys.find(key);
            if (found != FQueuedKeys.end()) return; // the same packet is queued already
            FQueuedKeys.emplace(key, 1);
            FQueuedBytes += Packet.size();
            TEntry entry;
            entry.Packet = std::move(Packet);
            entry.Network = Network;
            entry.FromHost = FromHost;
            entry.FromPort = FromPort;
            entry.Key = std::move(key);
            FIncomingPackets.push_back(std::move(entry));
            ++FQueueGeneration;
        }
    }
    if (full) {
        ReportLimit("MaxIncomingPackets", limits.MaxIncomingPackets, FromHost);
        return;
    }
    FQueueChanged.notify_all();
}

void TQVLServerConnectionManager::Notify() {
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        ++FQueueGeneration;
    }
    FQueueChanged.notify_all();
}

size_t TQVLServerConnectionManager::QueuedPacketCount() {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FIncomingPackets.size();
}

// ---- the listener ------------------------------------------------------------------------

void TQVLServerConnectionManager::ListenerLoop(TQVLThreadControl& Control) {
    FListenerThreadID.store(Control.ThreadID());
    // An error that leaves a pass is reported and the loop goes on: the listener restarts
    // itself in place.
    while (!Control.Terminated()) {
        try {
            while (!Control.Terminated()) {
                if (!DispatchPass(&Control)) {
                    std::unique_lock<std::mutex> lock(FQueueLock);
                    const uint64_t generation = FQueueGeneration;
                    FQueueChanged.wait_for(lock, std::chrono::milliseconds(1), [&] {
                        return FQueueGeneration != generation;
                    });
                }
            }
        } catch (const std::exception& e) {
            DoOnConnectionError(ErrProcessListener, -1,
                                Control.Name() + " - Error in Execute method: " + e.what());
            Control.SleepUnlessTerminated(1);
        }
    }
}

void TQVLServerConnectionManager::DispatchPackets(int32_t MaxPasses) {
    for (int32_t i = 0; i < MaxPasses; ++i) {
        DispatchPass(nullptr);
        if (QueuedPacketCount() == 0) break;
    }
}

bool TQVLServerConnectionManager::DispatchPass(TQVLThreadControl* Control) {
    const uint32_t now = FClock->Ticks();
    if (TicksElapsed(FLastSweep, now) >= 100) {
        FLastSweep = now;
        SweepPendingConnects();
    }
    bool progressed = false;
    std::unique_lock<std::mutex> lock(FQueueLock);
    auto it = FIncomingPackets.begin();
    while (it != FIncomingPackets.end()) {
        if (Control && Control->Terminated()) return progressed;
        TEntry& entry = *it;
        const bool lone = FIncomingPackets.size() == 1;
        lock.unlock();
        THandled handled = THandled::Done;
        try {
            handled = HandlePacket(entry);
        } catch (const EQVLException& e) {
            ReportListenerError(nullptr, e.NativeError(), e.what());
        } catch (const std::exception& e) {
            std::string name = Control ? Control->Name() : std::string("Server Command listener");
            DoOnConnectionError(ErrProcessListener, -1,
                                name + " - Error in Execute method: " + e.what());
        }
        lock.lock();
        if (handled == THandled::Done) {
            FQueuedBytes -= entry.Packet.size();
            FQueuedKeys.erase(entry.Key);
            it = FIncomingPackets.erase(it);
            progressed = true;
            continue;
        }
        // A busy session: the packet waits at most D ms, put aside while others are handled.
        const uint32_t t = FClock->Ticks();
        if (!entry.Deferred) {
            entry.Deferred = true;
            entry.DeferredSince = t;
        }
        if (TicksElapsed(entry.DeferredSince, t) >= entry.DeferLimit) {
            FQueuedBytes -= entry.Packet.size();
            FQueuedKeys.erase(entry.Key);
            it = FIncomingPackets.erase(it);
            progressed = true;
            continue;
        }
        if (lone) {
            // Wait for the session, another packet or the time-out, without holding anything
            // of the session.
            const uint64_t generation = FQueueGeneration;
            FQueueChanged.wait_for(lock, std::chrono::milliseconds(1),
                                   [&] { return FQueueGeneration != generation; });
            return true;
        }
        ++it;
    }
    return progressed;
}

TQVLServerConnectionManager::THandled TQVLServerConnectionManager::HandlePacket(TEntry& Entry) {
    TQVLPacketHeader header;
    if (!ReadPacketHeader(Entry.Packet.data(), Entry.Packet.size(), header)) return THandled::Done;
    if (std::memcmp(header.Signature, ClientPacketSignature, 4) != 0) return THandled::Done;
    if (!IsPacketCrcValid(Entry.Packet.data(), Entry.Packet.size())) {
        if (AllowReply(Entry.FromHost))
            SendResendRequest(header, Entry.Network, false, -1, Entry.FromPort, Entry.FromHost);
        return THandled::Done;
    }
    if (header.DestinationID != FServerID) return THandled::Done;
    const int8_t code = header.ControlCode;
    if (IsConnectCode(code) && header.PacketNo == 0) return HandleConnect(Entry, header);

    TQVLSrvrSessionRef rec = FindPacketSession(header);
    if (!rec) {
        if (!IsConnectCode(code)) ReplyUnknownSession(Entry, header);
        return THandled::Done;
    }
    if (rec->RemoteClientID != header.SourceID) return THandled::Done;
    if (rec->ControlCode.load() == SessionEnding) return THandled::Done;
    if (rec->KeepConnection) {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        rec->RemoteHost = Entry.FromHost;
        rec->RemotePort = Entry.FromPort;
    }
    switch (code) {
    case pccMessageReceived:
    case pccResendMessagePacket:
        if (header.RequestID == rec->ServerMessageID.load()) HandleByCode(rec, Entry, header);
        return THandled::Done;
    case pccMessage:
    case pccMessage + pccLastPacket:
    case pccMessageDone: {
        const int32_t expected = rec->ClientMessageID.load();
        if (header.RequestID < expected ||
            (header.RequestID == expected && rec->MsgReceiveStatus.load() == RecvStatusComplete)) {
            SendReceived(*rec, true, header.RequestID);
            return THandled::Done;
        }
        if (rec->MsgControlCode.load() != SessionIdle) return THandled::Done;
        HandleByCode(rec, Entry, header);
        return THandled::Done;
    }
    case pccDisconnect:
    case pccPing:
    case pccCommandReceived:
    case pccResendCommandPacket:
    case 8:
    case 9:
        HandleByCode(rec, Entry, header);
        return THandled::Done;
    default:
        break;
    }
    switch (CheckBusyAndRepeats(rec, header)) {
    case TStep::Busy:
        Entry.DeferLimit =
            static_cast<uint32_t>(std::clamp(rec->ServerRequestDelay / 4, 17, 100));
        return THandled::Busy;
    case TStep::Go:
        HandleByCode(rec, Entry, header);
        break;
    case TStep::Drop:
        break;
    }
    return THandled::Done;
}

bool TQVLServerConnectionManager::IsBusy(const TQVLSrvrSession& Record,
                                         const TQVLPacketHeader& Header) const {
    const int32_t current = Record.CurrentRequestID.load();
    if (Record.ControlCode.load() != SessionIdle) return true;
    if (Header.RequestID > current) return true;
    return Header.RequestID == current && Record.CommandRunning.load() &&
           !Record.Finishing.load() && Record.SendStatus.load() != 0;
}

TQVLServerConnectionManager::TStep TQVLServerConnectionManager::CheckBusyAndRepeats(
    const TQVLSrvrSessionRef& Record, const TQVLPacketHeader& Header) {
    if (IsBusy(*Record, Header)) return TStep::Busy;
    const int32_t current = Record->CurrentRequestID.load();
    if (Header.RequestID < current) return TStep::Drop; // a packet of an answered request
    if (Record->CommandRunning.load() && Record->Finishing.load()) {
        // The thread is handing over: give it a moment (bounded) to end.
        for (int i = 0; i < 16 && Record->CommandRunning.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!Record->CommandRunning.load()) return TStep::Go;
    // The client repeats a packet of the command being executed.
    if (Record->ReceiveStatus.load() == RecvStatusComplete)
        SendReceived(*Record, false, Header.RequestID);
    if (Record->SendStatus.load() == 0) SendReceived(*Record, false, Header.RequestID);
    return TStep::Drop;
}

// ---- connects and sessions ---------------------------------------------------------------

int32_t TQVLServerConnectionManager::NextSessionID() {
    std::lock_guard<std::mutex> lock(FCSect);
    const int32_t id = FSessionID;
    FSessionID = static_cast<int32_t>(static_cast<uint32_t>(FSessionID) + 1u);
    if (FSessionID == -1) FSessionID = 0;
    return id;
}

void TQVLServerConnectionManager::SetNextSessionID(int32_t Value) {
    std::lock_guard<std::mutex> lock(FCSect);
    FSessionID = Value == -1 ? 0 : Value;
}

TQVLServerConnectionManager::THandled TQVLServerConnectionManager::HandleConnect(
    TEntry& Entry, const TQVLPacketHeader& Header) {
    const TQVLServerLimits& limits = Limits();
    TQVLSrvrSessionRef rec;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions)
            if (r->ClientSessionID == Header.SessionID && r->ConnectionID == Header.ConnectionID &&
                r->RemoteClientID == Header.SourceID) {
                rec = r;
                break;
            }
    }
    if (rec) {
        if (rec->CommandRunning.load() || rec->ControlCode.load() != SessionIdle)
            return THandled::Done;
        if (rec->CurrentRequestID.load() > Header.RequestID) {
            if (rec->Connected.load()) SendConnectAnswer(*rec, Header.RequestID);
            return THandled::Done;
        }
        // The same client connects again: its old threads are told to stop and left to end on
        // their own; the listener does not wait for them.
        {
            std::lock_guard<std::mutex> lock(rec->FCSect);
            if (rec->MsgThread) rec->MsgThread->Terminate();
            if (rec->DisconnectThread) rec->DisconnectThread->Terminate();
        }
        {
            std::lock_guard<std::mutex> lock(rec->ResendLock);
            rec->PacketIDsToResend.clear();
            rec->MsgPacketIDsToResend.clear();
        }
        FreeRecordPackets(*rec);
    } else {
        if (BackedOff(Entry.FromHost)) return THandled::Done;
        int32_t sessions = 0, hostSessions = 0, pending = 0, hostPending = 0;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            for (const auto& r : FSessions) {
                const bool sameHost = r->RemoteHostAtConnect == Entry.FromHost;
                ++sessions;
                if (sameHost) ++hostSessions;
                if (!r->Connected.load()) {
                    ++pending;
                    if (sameHost) ++hostPending;
                }
            }
        }
        if (sessions >= limits.MaxSessions) {
            ReportLimit("MaxSessions", limits.MaxSessions, Entry.FromHost);
            return THandled::Done;
        }
        if (hostSessions >= limits.MaxSessionsPerHost) {
            ReportLimit("MaxSessionsPerHost", limits.MaxSessionsPerHost, Entry.FromHost);
            return THandled::Done;
        }
        if (pending >= limits.MaxPendingConnects) {
            ReportLimit("MaxPendingConnects", limits.MaxPendingConnects, Entry.FromHost);
            return THandled::Done;
        }
        if (hostPending >= limits.MaxPendingConnectsPerHost) {
            ReportLimit("MaxPendingConnectsPerHost", limits.MaxPendingConnectsPerHost,
                        Entry.FromHost);
            return THandled::Done;
        }
        TQVLServerSessionFactory factory =
            FOptions.SessionFactory ? FOptions.SessionFactory : GetServerSessionFactory();
        if (!factory) return THandled::Done;
        std::shared_ptr<TQVLTransportSession> session = factory(*this);
        if (!session) return THandled::Done;
        rec = std::make_shared<TQVLSrvrSession>();
        rec->Network = Entry.Network;
        rec->TCP = Entry.Network != nullptr && Entry.Network->Protocol() == TQVLNetwork::TCP;
        const uint32_t now = FClock->Ticks();
        rec->CreatedTicks = now;
        rec->LastSendPingTime.store(now);
        rec->LastReceivePingTime.store(now);
        rec->RemoteHost = Entry.FromHost;
        rec->RemoteHostAtConnect = Entry.FromHost;
        rec->RemotePort = Entry.FromPort;
        rec->ConnectionID = Header.ConnectionID;
        rec->ClientSessionID = Header.SessionID;
        rec->RemoteClientID = Header.SourceID;
        TQVLConnectParams& params = session->FConnectParams;
        params.Protocol = rec->TCP ? qvlTCP : qvlUDP;
        FSettings->NetworkSettings().CopySettingsToConnectParams(params);
        params.CryptoInfo = FCrypto;
        rec->PacketSize.store(ClampSessionPacketSize(params.PacketSize, params.Protocol));
        rec->ServerRequestDelay = params.ServerRequestDelay;
        rec->WaitForServerSessionThreadTimeOut = params.WaitForServerSessionThreadTimeOut;
        rec->ServerReceiveTimeOut = params.ServerReceiveTimeOut;
        rec->ServerReceiveSleep = params.ServerReceiveSleep;
        rec->WaitForTimeOut = params.WaitForTimeOut;
        rec->KeepConnection = params.KeepConnection;
        rec->Session = session;
        session->SetServerSession(rec.get());
        session->SetSessionID(NextSessionID());
        std::lock_guard<std::mutex> lock(FSessionsLock);
        FSessions.push_back(rec);
    }
    // Step 5: the connect packet is the record's first slot.
    {
        std::lock_guard<std::mutex> lock(rec->PacketsLock);
        rec->Packets.clear();
        rec->PacketsEnd = 1;
        rec->PacketBytes = Entry.Packet.size();
        FReceiveBytes.fetch_add(static_cast<int64_t>(Entry.Packet.size()));
        rec->Packets.emplace(0, std::move(Entry.Packet));
    }
    rec->CurrentRequestID.store(Header.RequestID);
    rec->ClientMessageID.store(0);
    rec->ServerMessageID.store(0);
    if (Header.ControlCode == pccConnect + pccLastPacket) {
        StartCommand(rec, pccConnect, Header.RequestID);
    } else {
        // The rest of the request comes in later packets; the connect starts when it is whole.
        rec->ReceiveStatus.store(RecvStatusReceiving);
    }
    return THandled::Done;
}

TQVLSrvrSessionRef TQVLServerConnectionManager::FindPacketSession(const TQVLPacketHeader& Header) {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    const bool connect = IsConnectCode(Header.ControlCode);
    for (const auto& r : FSessions) {
        if (r->ConnectionID != Header.ConnectionID) continue;
        if (r->ServerSessionID() == Header.SessionID ||
            (connect && r->ClientSessionID == Header.SessionID))
            return r;
    }
    return nullptr;
}

void TQVLServerConnectionManager::ReplyUnknownSession(TEntry& Entry,
                                                      const TQVLPacketHeader& Header) {
    if (!AllowReply(Entry.FromHost)) return;
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Header.SourceID;
    h.ConnectionID = Header.ConnectionID;
    h.SessionID = Header.SessionID;
    h.RequestID = Header.RequestID;
    h.PacketNo = 0;
    h.ControlCode = Header.ControlCode == pccDisconnect ? pccCommandReceived : pccDisconnect;
    std::vector<uint8_t> packet = HeaderBytes(h);
    SendPacket(Entry.Network, packet, Entry.FromHost, Entry.FromPort);
}

void TQVLServerConnectionManager::HandleByCode(const TQVLSrvrSessionRef& Record, TEntry& Entry,
                                               const TQVLPacketHeader& Header) {
    const int8_t code = Header.ControlCode;
    switch (ServerPacketKind(code)) {
    case TQVLPacketKind::Data:
        StoreCommandPacket(Record, Entry, Header);
        return;
    case TQVLPacketKind::Message:
        StoreMessagePacket(Record, Entry, Header);
        return;
    case TQVLPacketKind::Unknown:
        try {
            RaiseUnknownControlCode(code);
        } catch (const EQVLException& e) {
            ReportListenerError(Record, e.NativeError(), e.what());
        }
        return;
    case TQVLPacketKind::Control:
        break;
    }
    auto addResend = [&](std::vector<int32_t>& List, int32_t Sent) {
        if (Header.PacketNo < 0 || Header.PacketNo >= Sent) return;
        std::lock_guard<std::mutex> lock(Record->ResendLock);
        if (std::find(List.begin(), List.end(), Header.PacketNo) == List.end())
            List.push_back(Header.PacketNo);
    };
    switch (code) {
    case pccPing:
        Record->LastReceivePingTime.store(FClock->Ticks());
        break;
    case pccDisconnect: {
        // The client leaves: acknowledged at once, the session ends on a thread of its own.
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (!Record->Session || (Record->DisconnectThread && !Record->DisconnectThread->Ended()))
            break;
        const int32_t requestID = Header.RequestID;
        Record->DisconnectThread = StartThread(
            " Disconnect session thread # ", [this, Record, requestID](TQVLThreadControl& c) {
                if (Record->ControlCode.load() == SessionEnding) return;
                try {
                    SendReceived(*Record, false, requestID);
                } catch (...) {
                }
                if (!c.SleepUnlessTerminated(50)) return;
                EndSession(Record->Session.get(), false);
            });
        break;
    }
    case pccMessageDone:
        if (Header.RequestID == Record->ClientMessageID.load()) {
            {
                std::lock_guard<std::mutex> lock(Record->MsgLock);
                FReceiveBytes.fetch_sub(static_cast<int64_t>(Record->MsgPacketBytes));
                Record->MsgPackets.clear();
                Record->MsgPacketsEnd = 0;
                Record->MsgPacketBytes = 0;
            }
            try {
                SendReceived(*Record, true, Record->ClientMessageID.load());
            } catch (...) {
            }
            Record->ClientMessageID.fetch_add(1);
        }
        break;
    case pccResendMessagePacket:
        addResend(Record->MsgPacketIDsToResend, Record->MsgSentPacketCount.load());
        break;
    case pccMessageReceived: {
        Record->MsgSendStatus.store(-1);
        std::lock_guard<std::mutex> lock(Record->ResendLock);
        Record->MsgPacketIDsToResend.clear();
        break;
    }
    case pccResendCommandPacket:
        addResend(Record->PacketIDsToResend, Record->SentPacketCount.load());
        break;
    case pccCommandReceived:
        if (Header.RequestID == Record->CurrentRequestID.load()) {
            Record->SendStatus.store(-1);
            std::lock_guard<std::mutex> lock(Record->ResendLock);
            Record->PacketIDsToResend.clear();
        }
        break;
    default:
        try {
            RaiseUnknownControlCode(code);
        } catch (const EQVLException& e) {
            ReportListenerError(Record, e.NativeError(), e.what());
        }
    }
}

void TQVLServerConnectionManager::ReportListenerError(const TQVLSrvrSessionRef& Record,
                                                      int32_t NativeError,
                                                      const std::string& Text) {
    const uint32_t id = FListenerThreadID.load();
    const std::string full = std::string(SideName()) + " Command listener thread # " +
                             std::to_string(id) + " - Error in Execute method: " + Text;
    if (Record && Record->Session) {
        try {
            Record->Session->DoOnError(ErrProcessListener, NativeError, full);
            return;
        } catch (...) {
        }
    }
    DoOnConnectionError(ErrProcessListener, NativeError, full);
}

bool TQVLServerConnectionManager::PacketNoInBounds(const TQVLSrvrSession& Record,
                                                   int32_t PacketNo) const {
    if (PacketNo < 0) return false;
    const int64_t payload = std::max<int64_t>(Record.PacketSize.load() - PacketHeaderSize, 1);
    const int64_t most = (static_cast<int64_t>(Limits().MaxBufferSize) + payload - 1) / payload;
    return PacketNo < std::max<int64_t>(most, 1);
}

void TQVLServerConnectionManager::StoreCommandPacket(const TQVLSrvrSessionRef& Record,
                                                     TEntry& Entry,
                                                     const TQVLPacketHeader& Header) {
    const int8_t code = Header.ControlCode;
    if (Header.RequestID <= Record->CurrentRequestID.load() &&
        Record->ReceiveStatus.load() == RecvStatusComplete) {
        if (!IsConnectCode(code)) SendReceived(*Record, false, Header.RequestID);
        return;
    }
    if (!PacketNoInBounds(*Record, Header.PacketNo)) return;
    const TQVLServerLimits& limits = Limits();
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(Record->PacketsLock);
        if (Record->Packets.count(Header.PacketNo) != 0) {
            full = static_cast<int32_t>(Record->Packets.size()) == Record->PacketsEnd;
            if (!full) return;
        } else {
            if (Record->Packets.empty()) Record->ReceiveStatus.store(RecvStatusReceiving);
            Record->LastReceivePingTime.store(FClock->Ticks());
            if (Record->ReceiveStatus.load() == RecvStatusComplete) return;
            const size_t size = Entry.Packet.size();
            if (Record->PacketBytes + size > static_cast<size_t>(limits.MaxBufferSize) +
                                                 PacketHeaderSize * Record->Packets.size() +
                                                 PacketHeaderSize) {
                ReportLimit("MaxBufferSize", limits.MaxBufferSize, Entry.FromHost);
                return;
            }
            if (FReceiveBytes.load() + static_cast<int64_t>(size) > limits.MaxReceiveBytesTotal) {
                ReportLimit("MaxReceiveBytesTotal", limits.MaxReceiveBytesTotal, Entry.FromHost);
                return;
            }
            FReceiveBytes.fetch_add(static_cast<int64_t>(size));
            Record->PacketBytes += size;
            Record->PacketsEnd = std::max(Record->PacketsEnd, Header.PacketNo + 1);
            Record->Packets.emplace(Header.PacketNo, std::move(Entry.Packet));
            if (code < pccLastPacket) return;
            full = static_cast<int32_t>(Record->Packets.size()) == Record->PacketsEnd;
            if (!full) {
                Record->ReceiveStatus.store(RecvStatusHoles);
                return;
            }
        }
    }
    StartCommand(Record, code, Header.RequestID);
}

void TQVLServerConnectionManager::StoreMessagePacket(const TQVLSrvrSessionRef& Record,
                                                     TEntry& Entry,
                                                     const TQVLPacketHeader& Header) {
    if (!PacketNoInBounds(*Record, Header.PacketNo)) return;
    const TQVLServerLimits& limits = Limits();
    std::lock_guard<std::mutex> lock(Record->MsgLock);
    bool complete = false;
    if (Record->MsgPackets.count(Header.PacketNo) != 0) {
        complete = static_cast<int32_t>(Record->MsgPackets.size()) == Record->MsgPacketsEnd;
    } else {
        if (Record->MsgPackets.empty()) Record->MsgReceiveStatus.store(RecvStatusReceiving);
        const size_t size = Entry.Packet.size();
        if (Record->MsgPacketBytes + size > static_cast<size_t>(limits.MaxBufferSize) +
                                                PacketHeaderSize * Record->MsgPackets.size() +
                                                PacketHeaderSize ||
            FReceiveBytes.load() + static_cast<int64_t>(size) > limits.MaxReceiveBytesTotal) {
            ReportLimit("MaxReceiveBytesTotal", limits.MaxReceiveBytesTotal, Entry.FromHost);
            return;
        }
        FReceiveBytes.fetch_add(static_cast<int64_t>(size));
        Record->MsgPacketBytes += size;
        Record->MsgPacketsEnd = std::max(Record->MsgPacketsEnd, Header.PacketNo + 1);
        Record->MsgPackets.emplace(Header.PacketNo, std::move(Entry.Packet));
        if (Header.ControlCode < pccLastPacket) return;
        complete = static_cast<int32_t>(Record->MsgPackets.size()) == Record->MsgPacketsEnd;
        Record->MsgReceiveStatus.store(complete ? RecvStatusComplete : RecvStatusHoles);
    }
    if (!complete) return;
    // The message is whole: it waits for delivery, joined, while the queue has room.
    std::vector<std::vector<uint8_t>> slots;
    for (int32_t i = 0; i < Record->MsgPacketsEnd; ++i)
        slots.push_back(std::move(Record->MsgPackets[i]));
    FReceiveBytes.fetch_sub(static_cast<int64_t>(Record->MsgPacketBytes));
    Record->MsgPackets.clear();
    Record->MsgPacketsEnd = 0;
    Record->MsgPacketBytes = 0;
    Record->MsgReceiveStatus.store(RecvStatusComplete);
    if (static_cast<int32_t>(Record->MsgQueue.size()) >= limits.MaxQueuedMessagesPerSession) {
        ReportLimit("MaxQueuedMessagesPerSession", limits.MaxQueuedMessagesPerSession,
                    Entry.FromHost);
        return;
    }
    Record->MsgQueue.push_back(JoinPackets(slots));
}

void TQVLServerConnectionManager::FreeRecordPackets(TQVLSrvrSession& Record) {
    {
        std::lock_guard<std::mutex> lock(Record.PacketsLock);
        FReceiveBytes.fetch_sub(static_cast<int64_t>(Record.PacketBytes));
        Record.Packets.clear();
        Record.PacketsEnd = 0;
        Record.PacketBytes = 0;
    }
    std::lock_guard<std::mutex> lock(Record.MsgLock);
    FReceiveBytes.fetch_sub(static_cast<int64_t>(Record.MsgPacketBytes));
    Record.MsgPackets.clear();
    Record.MsgPacketsEnd = 0;
    Record.MsgPacketBytes = 0;
}

void TQVLServerConnectionManager::SweepPendingConnects() {
    const uint32_t now = FClock->Ticks();
    const auto limit = static_cast<uint32_t>(Limits().PendingConnectTimeOut);
    std::vector<TQVLSrvrSessionRef> stale;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions)
            if (!r->Connected.load() && TicksElapsed(r->CreatedTicks, now) > limit)
                stale.push_back(r);
    }
    for (auto& r : stale) EndSession(r->Session.get(), false);
}

int32_t TQVLServerConnectionManager::PendingConnectCount() {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    return static_cast<int32_t>(std::count_if(FSessions.begin(), FSessions.end(),
                                              [](const auto& r) { return !r->Connected.load(); }));
}

void TQVLServerConnectionManager::EndSession(const TQVLTransportSession* Session,
                                             bool SkipCommandThread) {
    if (Session == nullptr) return;
    TQVLSrvrSessionRef rec;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
            if ((*it)->Session.get() == Session) {
                rec = *it;
                FSessions.erase(std::next(it).base());
                break;
            }
    }
    if (!rec) return;
    std::vector<TQVLThreadRef> threads;
    {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        rec->Connected.store(false);
        rec->ControlCode.store(SessionEnding);
        rec->MsgControlCode.store(SessionEnding);
        if (!SkipCommandThread && rec->Thread) threads.push_back(rec->Thread);
        if (rec->MsgThread) threads.push_back(rec->MsgThread);
        if (rec->DisconnectThread) threads.push_back(rec->DisconnectThread);
    }
    // The threads hold the record: it goes with the last of them. Nobody waits here.
    for (auto& t : threads) t->Terminate();
    FreeRecordPackets(*rec);
    Notify();
}

void TQVLServerConnectionManager::RemoteDisconnected(TQVLNetwork&, const std::string& FromHost,
                                                     int32_t FromPort) {
    std::vector<TQVLSrvrSessionRef> matching;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions) {
            std::lock_guard<std::mutex> rl(r->FCSect);
            if (r->RemoteHost == FromHost && r->RemotePort == FromPort) matching.push_back(r);
        }
    }
    for (auto& r : matching) EndSession(r->Session.get(), false);
}

TQVLSrvrSessionRef TQVLServerConnectionManager::FindRecord(const TQVLTransportSession* Session) {
    if (Session == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(FSessionsLock);
    for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
        if ((*it)->Session.get() == Session) return *it;
    return nullptr;
}

bool TQVLServerConnectionManager::GetClientInfo(const TQVLTransportSession* Session,
                                                TQVLClientProtocol& Protocol, std::string& Host,
                                                int32_t& Port, std::string& Application) {
    Host.clear();
    Application.clear();
    Port = -1;
    TQVLSrvrSessionRef rec = FindRecord(Session);
    if (!rec) return false;
    std::lock_guard<std::mutex> lock(rec->FCSect);
    Protocol = rec->TCP ? qvlTCP : qvlUDP;
    Host = rec->RemoteHost;
    Port = rec->RemotePort;
    Application = rec->Application;
    return true;
}

std::vector<std::shared_ptr<TQVLTransportSession>> TQVLServerConnectionManager::GetClientsList() {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    std::vector<std::shared_ptr<TQVLTransportSession>> out;
    for (const auto& r : FSessions) out.push_back(r->Session);
    return out;
}

int32_t TQVLServerConnectionManager::GetSessionCount() {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    return static_cast<int32_t>(FSessions.size());
}

// ---- limits and reports --------------------------------------------------------------------

bool TQVLServerConnectionManager::AllowReply(const std::string& Host) {
    const int32_t perHost = Limits().UnknownSessionRepliesPerSecond;
    const uint32_t window = FClock->Ticks() / 1000;
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (window != FReplyWindow) {
        FReplyWindow = window;
        FRepliesTotal = 0;
        for (auto it = FHosts.begin(); it != FHosts.end();) {
            it->second.Replies = 0;
            if (it->second.BackOff == 0 && it->second.Refusals == 0)
                it = FHosts.erase(it);
            else
                ++it;
        }
    }
    if (FRepliesTotal >= perHost * ReplyTotalFactor) return false;
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) {
        if (FHosts.size() >= MaxHostStates) return false;
        it = FHosts.emplace(Host, THostState{}).first;
    }
    if (it->second.Replies >= perHost) return false;
    ++it->second.Replies;
    ++FRepliesTotal;
    return true;
}

void TQVLServerConnectionManager::NoteRefused(const std::string& Host) {
    const TQVLServerLimits& limits = Limits();
    const uint32_t now = FClock->Ticks();
    std::lock_guard<std::mutex> lock(FHostsLock);
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) {
        if (FHosts.size() >= MaxHostStates) {
            for (auto h = FHosts.begin(); h != FHosts.end();) {
                if (h->second.BackOff == 0 ||
                    static_cast<int32_t>(h->second.BackOffUntil - now) <= 0)
                    h = FHosts.erase(h);
                else
                    ++h;
            }
            if (FHosts.size() >= MaxHostStates) return;
        }
        it = FHosts.emplace(Host, THostState{}).first;
    }
    THostState& st = it->second;
    if (++st.Refusals < RefusedConnectsBeforeBackOff) return;
    st.BackOff = st.BackOff == 0
                     ? static_cast<uint32_t>(limits.RefusedConnectBackOff)
                     : std::min<uint32_t>(st.BackOff * 2,
                                          static_cast<uint32_t>(limits.MaxRefusedConnectBackOff));
    st.BackOffUntil = now + st.BackOff;
}

bool TQVLServerConnectionManager::BackedOff(const std::string& Host) {
    const uint32_t now = FClock->Ticks();
    uint32_t backOff = 0;
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        auto it = FHosts.find(Host);
        if (it == FHosts.end() || it->second.BackOff == 0) return false;
        if (static_cast<int32_t>(it->second.BackOffUntil - now) <= 0) return false;
        backOff = it->second.BackOff;
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        uint32_t& last = FLastLimitReport["BackOff"];
        if (last == 0 || TicksElapsed(last, now) >= LimitReportInterval) {
            last = now == 0 ? 1 : now;
            report = true;
        }
    }
    if (report)
        DoOnConnectionError(ErrProcessListener, 50503,
                            EQVLException(50503, msg::ConnectsBackedOff,
                                          {Host, static_cast<int64_t>(backOff)})
                                .what());
    return true;
}

void TQVLServerConnectionManager::ReportLimit(const char* Name, int32_t Value,
                                              const std::string& Host) {
    const uint32_t now = FClock->Ticks();
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        uint32_t& last = FLastLimitReport[Name];
        if (last != 0 && TicksElapsed(last, now) < LimitReportInterval) return;
        last = now == 0 ? 1 : now;
    }
    DoOnConnectionError(
        ErrProcessListener, 50502,
        EQVLException(50502, msg::ServerLimitReached,
                      {std::string(Name), static_cast<int64_t>(Value), Host})
            .what());
}

// ---- the command thread --------------------------------------------------------------------

void TQVLServerConnectionManager::StartCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                               int32_t) {
    const int8_t code = WithoutLastFlag(Code);
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->ReceiveStatus.store(RecvStatusComplete);
        int8_t idle = SessionIdle;
        Record->ControlCode.compare_exchange_strong(idle, SessionBusy);
        if (Record->CommandRunning.load()) {
            // The listener never waits on a session: the old thread is told to stop and the
            // client's repeated last packet starts the command once it has ended.
            if (Record->Thread) Record->Thread->Terminate();
            return;
        }
        Record->CommandRunning.store(true);
        Record->Finishing.store(false);
    }
    if (FOptions.RunCommandsInline) {
        RunCommand(Record, code, nullptr);
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Thread =
            StartThread(" Command session thread # ", [this, Record, code](TQVLThreadControl& c) {
                RunCommand(Record, code, &c);
            });
    } catch (const std::exception& e) {
        Record->CommandRunning.store(false);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ", -1,
                          std::string(" - Error in Create method: ") + e.what());
    }
}

std::vector<uint8_t> TQVLServerConnectionManager::ReceiveBuffer(TQVLSrvrSession& Record) {
    int8_t idle = SessionIdle;
    Record.ControlCode.compare_exchange_strong(idle, SessionBusy);
    std::vector<std::vector<uint8_t>> slots;
    {
        std::lock_guard<std::mutex> lock(Record.PacketsLock);
        for (int32_t i = 0; i < Record.PacketsEnd; ++i) {
            auto it = Record.Packets.find(i);
            if (it == Record.Packets.end())
                throw EQVLException(40025, msg::CannotReceiveAllPackets,
                                    {Record.ServerSessionID(), Record.ServerReceiveTimeOut});
            slots.push_back(std::move(it->second));
        }
        FReceiveBytes.fetch_sub(static_cast<int64_t>(Record.PacketBytes));
        Record.Packets.clear();
        Record.PacketsEnd = 0;
        Record.PacketBytes = 0;
    }
    return JoinPackets(slots);
}

void TQVLServerConnectionManager::AdvanceRequest(TQVLSrvrSession& Record) {
    {
        std::lock_guard<std::mutex> lock(Record.ResendLock);
        Record.PacketIDsToResend.clear();
    }
    Record.CurrentRequestID.fetch_add(1);
    int8_t busy = SessionBusy;
    Record.ControlCode.compare_exchange_strong(busy, SessionIdle);
    Notify();
}

void TQVLServerConnectionManager::ReportThreadError(const TQVLSrvrSessionRef& Record,
                                                    int32_t ErrorCode, const std::string& Kind,
                                                    int32_t NativeError, const std::string& Text) {
    std::string name = std::string(SideName()) + Kind;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->Thread) name += std::to_string(Record->Thread->ThreadID());
    }
    const std::string full = name + " - Error in Execute method: " + Text;
    if (Record && Record->Session) {
        try {
            Record->Session->DoOnError(ErrorCode, NativeError, full);
            return;
        } catch (...) {
        }
    }
    DoOnConnectionError(ErrorCode, NativeError, full);
}

void TQVLServerConnectionManager::RunCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                             TQVLThreadControl* Control) {
    struct TEnd {
        TQVLServerConnectionManager* Manager;
        TQVLSrvrSession* Record;
        ~TEnd() {
            Record->CommandRunning.store(false);
            Manager->Notify();
        }
    } end{this, Record.get()};
    if ((Control && Control->Terminated()) || Record->ControlCode.load() == SessionEnding) return;
    try {
        if (Code != pccConnect) {
            try {
                SendReceived(*Record, false, -1);
            } catch (const std::exception& e) {
                throw EQVLException(40519,
                                    std::string(msg::CannotSendAcknowledgement) + " " + e.what());
            }
        }
        std::vector<uint8_t> buffer;
        try {
            buffer = ReceiveBuffer(*Record);
            Record->ReceiveStatus.store(RecvStatusIdle);
        } catch (const std::exception& e) {
            Record->ReceiveStatus.store(RecvStatusIdle);
            AdvanceRequest(*Record);
            throw EQVLException(40506, std::string(msg::CannotReceiveBuffer) + " " + e.what());
        }
        const TQVLConnectParams params = Record->Session->FConnectParams;
        switch (Code) {
        case pccConnect:
            ConnectSteps(Record, std::move(buffer));
            break;
        case pccTestResult:
            if (DecodeBuffer(params, buffer) && buffer.size() >= 4)
                Record->AnswerTime.store(static_cast<uint32_t>(buffer[0]) |
                                         static_cast<uint32_t>(buffer[1]) << 8 |
                                         static_cast<uint32_t>(buffer[2]) << 16 |
                                         static_cast<uint32_t>(buffer[3]) << 24);
            AdvanceRequest(*Record);
            break;
        case pccCommand:
        case pccCommandReset:
        case pccReserved32:
            if (!DecodeBuffer(params, buffer)) return;
            if (Control && Control->Terminated()) return;
            if (Code == pccCommandReset) {
                AdvanceRequest(*Record);
                Record->Finishing.store(true);
            }
            try {
                Record->Session->ReceiveData(std::move(buffer));
            } catch (const std::exception& e) {
                Record->Finishing.store(true);
                throw EQVLException(40513, std::string("Command section - Error in "
                                                       "Session.ReceiveData.") +
                                               e.what());
            }
            Record->Finishing.store(true);
            break;
        default:
            // Test buffers are echoed by the command execution of the session's requests.
            AdvanceRequest(*Record);
            break;
        }
    } catch (const EQVLException& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ",
                          e.NativeError(), e.what());
    } catch (const std::exception& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ", -1,
                          e.what());
    }
}

bool TQVLServerConnectionManager::CheckConnectChallenge(const TQVLCryptoInfo& Info,
                                                        const uint8_t* Data, size_t N) {
    return FCrypto.CryptoAlgorithm == Info.CryptoAlgorithm &&
           VerifyConnectChallenge(Info, Data, N);
}

void TQVLServerConnectionManager::ConnectSteps(const TQVLSrvrSessionRef& Record,
                                               std::vector<uint8_t> Request) {
    TQVLTransportSession& session = *Record->Session;
    bool accepted = false;
    TQVLConnectRequest request;
    try {
        request = ParseConnectRequest(Request.data(), Request.size());
        accepted = CheckConnectChallenge(session.FConnectParams.CryptoInfo,
                                         request.Challenge.data(), request.Challenge.size());
    } catch (const EQVLException&) {
        accepted = false; // a malformed request is refused as a bad challenge is
    }
    std::fill(Request.begin(), Request.end(), 0);
    if (!accepted) {
        std::string host;
        {
            std::lock_guard<std::mutex> lock(Record->FCSect);
            host = Record->RemoteHostAtConnect;
        }
        NoteRefused(host);
        try {
            EndSession(&session, true);
        } catch (const std::exception& e) {
            throw EQVLException(40509, std::string(msg::ConnectDisconnectError) + e.what());
        }
        return;
    }
    try {
        TQVLConnectParams& p = session.FConnectParams;
        p.Protocol = Record->TCP ? qvlTCP : qvlUDP; // the arrival endpoint's, not the claim
        p.PacketSize = ClampSessionPacketSize(request.PacketSize, p.Protocol);
        p.CompressionAlgorithm = request.CompressionAlgorithm;
        p.CompressionMode = request.CompressionMode;
        p.UseServerSettings = request.UseServerSettings;
        Record->PacketSize.store(p.PacketSize);
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Application = request.Application;
    } catch (const std::exception& e) {
        throw EQVLException(40510, std::string(msg::ConnectParametersError) + e.what());
    }
    try {
        SendConnectAnswer(*Record, -1);
        Record->Connected.store(true);
        Record->Finishing.store(true);
    } catch (const std::exception& e) {
        throw EQVLException(40511, std::string(msg::ConnectAnswerError) + e.what());
    }
}

void TQVLServerConnectionManager::SendConnectAnswer(TQVLSrvrSession& Record, int32_t RequestID) {
    if (!FActive.load() && !FOptions.RunCommandsInline) return;
    const TQVLConnectParams params = Record.Session->FConnectParams;
    std::vector<uint8_t> answer =
        BuildConnectAnswer(params, FSettings->NetworkSettings(), Record.ServerSessionID());
    std::vector<uint8_t> encoded = EncodeBuffer(params, answer);
    if (RequestID >= 0) {
        const int32_t saved = Record.CurrentRequestID.exchange(RequestID);
        try {
            WritePackets(Record, encoded, pccConnectAnswer);
        } catch (...) {
            Record.CurrentRequestID.store(saved);
            throw;
        }
        Record.CurrentRequestID.store(saved);
    } else {
        WritePackets(Record, encoded, pccConnectAnswer);
    }
    Record.ReceiveStatus.store(RecvStatusIdle);
}

// ---- senders -------------------------------------------------------------------------------

void TQVLServerConnectionManager::SendPacket(TQVLNetwork* Network, std::vector<uint8_t>& Packet,
                                             const std::string& Host, int32_t Port) {
    if (Network != nullptr)
        Network->SendBuffer(Packet.data(), Packet.size(), Host, Port);
    else
        StampPacket(Packet.data(), Packet.size(), FServerID);
    if (FOptions.OnSend) FOptions.OnSend(Packet, Host, Port);
}

void TQVLServerConnectionManager::SendHeaderOnly(TQVLSrvrSession& Record, int8_t Code,
                                                 int32_t RequestID, int32_t SessionID) {
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Record.RemoteClientID;
    h.ConnectionID = Record.ConnectionID;
    h.SessionID = SessionID;
    h.RequestID = RequestID;
    h.ControlCode = Code;
    std::vector<uint8_t> packet = HeaderBytes(h);
    std::string host;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(Record.FCSect);
        host = Record.RemoteHost;
        port = Record.RemotePort;
    }
    SendPacket(Record.Network, packet, host, port);
}

void TQVLServerConnectionManager::SendReceived(TQVLSrvrSession& Record, bool IsMessage,
                                               int32_t ID) {
    if (!FActive.load() && !FOptions.RunCommandsInline) return;
    const int32_t request =
        ID >= 0 ? ID
                : (IsMessage ? Record.ClientMessageID.load() : Record.CurrentRequestID.load());
    SendHeaderOnly(Record, IsMessage ? pccMessageReceived : pccCommandReceived, request,
                   Record.ServerSessionID());
}

void TQVLServerConnectionManager::SendPing(TQVLSrvrSession& Record) {
    if (!FActive.load()) return;
    SendHeaderOnly(Record, pccPing, 0, Record.ServerSessionID());
}

void TQVLServerConnectionManager::SendDisconnect(TQVLSrvrSession& Record) {
    if (!FActive.load()) return;
    Record.SendStatus.store(0);
    SendHeaderOnly(Record, pccDisconnect, Record.CurrentRequestID.load(),
                   Record.ServerSessionID());
}

void TQVLServerConnectionManager::SendResendRequest(const TQVLPacketHeader& Header,
                                                    TQVLNetwork* Network, bool IsMessage,
                                                    int32_t PacketNo, int32_t Port,
                                                    const std::string& Host) {
    TQVLPacketHeader h = Header;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.ControlCode = IsMessage ? pccResendMessagePacket : pccResendCommandPacket;
    if (PacketNo >= 0)
        h.PacketNo = PacketNo;
    else
        h.DestinationID = h.SourceID;
    std::vector<uint8_t> packet = HeaderBytes(h);
    SendPacket(Network, packet, Host, Port);
}

void TQVLServerConnectionManager::WritePackets(TQVLSrvrSession& Record,
                                               const std::vector<uint8_t>& Buffer, int8_t Code) {
    const bool message = Code == pccMessage || Code == pccMessageDone;
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Record.RemoteClientID;
    h.ConnectionID = Record.ConnectionID;
    h.SessionID = Code == pccConnectAnswer ? Record.ClientSessionID : Record.ServerSessionID();
    h.RequestID = message ? Record.ServerMessageID.load() : Record.CurrentRequestID.load();
    h.ControlCode = Code;
    (message ? Record.MsgSendStatus : Record.SendStatus).store(0);
    std::vector<std::vector<uint8_t>> packets =
        CutBuffer(h, Buffer.data(), Buffer.size(), Record.PacketSize.load());
    (message ? Record.MsgSentPacketCount : Record.SentPacketCount)
        .store(static_cast<int32_t>(packets.size()));
    for (auto& packet : packets) {
        std::string host;
        int32_t port = 0;
        {
            std::lock_guard<std::mutex> lock(Record.FCSect);
            if (message && Record.MsgControlCode.load() == SessionEnding)
                throw EQVLException(40070,
                                    "Cannot send a message to client. Session " +
                                        std::to_string(reinterpret_cast<uintptr_t>(&Record)) +
                                        " has been terminated. Could be user went off-line.");
            if (!message && Record.ControlCode.load() == SessionEnding)
                throw EQVLException(40079, msg::AnswerSessionTerminated,
                                    {Record.RemoteHost + ":" + std::to_string(Record.RemotePort),
                                     static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record)),
                                     4});
            host = Record.RemoteHost;
            port = Record.RemotePort;
        }
        SendPacket(Record.Network, packet, host, port);
    }
    if (message)
        Record.ServerMessageID.fetch_add(1);
    else
        AdvanceRequest(Record);
}

void TQVLServerConnectionManager::SendBuffer(TQVLTransportSession& Session,
                                             const std::vector<uint8_t>& Buffer, int8_t Code) {
    TQVLSrvrSessionRef rec = FindRecord(&Session);
    if (!rec)
        throw EQVLException(40021, msg::SessionNotConnected,
                            {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Session))});
    const TQVLConnectParams params = Session.FConnectParams;
    WritePackets(*rec, EncodeBuffer(params, Buffer), Code);
}

} // namespace qvl
