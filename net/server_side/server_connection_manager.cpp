#include "net/server_side/server_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"

namespace qvl {

namespace {

std::mutex FactoryLock;
TQVLServerSessionFactory ProcessFactory;

// The stop's bound for a thread it told to end (the listener, the maintenance threads, the
// sending and ending pools): they end at once, so the bound only catches one stuck in a call.
constexpr uint32_t StopWaitBound = 10000;
// The stop's bound for the command and disconnect threads of the ended sessions, in ms: at
// least this, at most the second, ServerThreadsTerminateDelay in between.
constexpr int32_t CommandStopWaitBound = 5000;
constexpr int32_t MaxCommandStopWait = 60000;
// Connects refused this many times from one address start its back-off.
constexpr int32_t RefusedConnectsBeforeBackOff = 3;
// Host states kept for reply limits and back-offs.
constexpr size_t MaxHostStates = 4096;
// A limit reached is reported at most once in this many ms (per limit).
constexpr uint32_t LimitReportInterval = 10000;
// Replies to unknown sessions and damaged packets, across hosts, per second: this many times
// the per-host limit.
constexpr int32_t ReplyTotalFactor = 16;
// New connects looked at per second from one address and port (a client's retries and the
// sessions sharing its port stay far below), and the sources counted at once.
constexpr int32_t ConnectsPerSourcePerSecond = 32;
constexpr size_t MaxConnectSources = 8192;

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
    FEndingPool = std::make_unique<TQVLSendingPool>(ThreadCounter(),
                                                    " Disconnect session thread # ", 1);
    {
        std::random_device random;
        for (uint64_t& k : FTokenKey)
            k = (static_cast<uint64_t>(random()) << 32) ^ static_cast<uint64_t>(random());
    }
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
        s.PendingTimeOut = static_cast<uint32_t>(std::max(limits.PendingConnectTimeOut, 1));
        FNetworkTCP = std::make_unique<TQVLNetwork>(this, s, onError);
        FNetworkTCP->SetLocalClientID(FServerID);
        if (Host) {
            Host->ConnectParamsEditor().SetLocalPortTCP(
                static_cast<uint32_t>(FNetworkTCP->LocalPort()));
            Host->ConnectParamsEditor().LocalHost = s.LocalHost;
        }
    }
    FListenerStoped.store(false);
    FActive.store(true);
    if (FOptions.StartListener)
        ListenerThread = StartThread(" Command listener thread # ",
                                     [this](TQVLThreadControl& control) { ListenerLoop(control); });
    if (FOptions.MaintenanceThreads) StartMaintenanceThreads();
}

void TQVLServerConnectionManager::Close() {
    // Every client is told once; nobody waits for its answer.
    if (FActive.load()) DisconnectAll(false);
    FActive.store(false);
    FListenerStoped.store(true);
    if (ListenerThread) ListenerThread->Terminate();
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        ++FQueueGeneration;
    }
    FQueueChanged.notify_all();
    {
        std::lock_guard<std::mutex> lock(FPauseLock);
    }
    FPauseChanged.notify_all();
    // Each wait ends as soon as its thread has ended; the bound only catches a thread stuck in
    // a call, so it is generous and a loaded machine never trips it.
    bool closed = true;
    closed &= CloseThread(ListenerThread, ErrProcessDestroy, " Command listener thread # ",
                          StopWaitBound);
    closed &= CloseThread(ResendRequestThread, ErrProcessDestroy, " Resend request thread # ",
                          StopWaitBound);
    closed &= CloseThread(MsgResendRequestThread, ErrProcessDestroy,
                          " Message resend request thread # ", StopWaitBound);
    closed &= CloseThread(SessionTerminator, ErrProcessDestroy, " Session terminator thread # ",
                          StopWaitBound);
    closed &= CloseThread(PingClientsThread, ErrProcessDestroy, " Ping clients thread # ",
                          StopWaitBound);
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
    {
        std::lock_guard<std::mutex> lock(FTerminateLock);
        FTerminatedSessions.clear();
    }
    // Sending routines and session endings use the manager: they end before it goes.
    // Deliveries go on with what their sessions had acknowledged within the wait below.
    SendingPool().Close(StopWaitBound);
    if (FEndingPool) FEndingPool->Close(StopWaitBound);
    // Command and disconnect threads: the sessions have ended, so their commands are cancelled
    // and the threads end on their own; the wait ends with the last of them. A thread still
    // running past the bound (a command blocked in its session) is left running, reported,
    // and never touches the manager again. ServerThreadsTerminateDelay may lengthen the bound.
    const int32_t delay = FSettings->NetworkSettings().ServerThreadsTerminateDelay;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::clamp(delay, CommandStopWaitBound, MaxCommandStopWait));
    while (ThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
        ThreadCounter()->WaitBelow(1, 50);
    FLife->End(StopWaitBound);
    const int32_t left = ThreadCount();
    if (left > 0 || !closed)
        DoOnConnectionError(ErrProcessDestroy, 40515,
                            std::string(SideName()) + " - Error in Destroy method: " +
                                std::string(msg::SomeThreadsLeft) + std::to_string(left));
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
    // A datagram is handled on the socket's thread when nothing is queued before it and the
    // listener is not dispatching: one hand-over less per packet. The listener keeps every
    // packet that has to wait (a busy session) and all TCP packets, whose sends may wait for
    // a slow peer and must not hold the thread that reads every connection.
    if (FListenerStoped.load()) return;
    if (FOptions.StartListener && Network.Protocol() == TQVLNetwork::UDP) {
        std::unique_lock<std::mutex> dispatch(FDispatchLock, std::try_to_lock);
        if (dispatch.owns_lock()) {
            bool empty = false;
            {
                std::lock_guard<std::mutex> lock(FQueueLock);
                empty = FIncomingPackets.empty();
            }
            if (empty) {
                TEntry entry;
                entry.Packet = std::move(Packet);
                entry.Network = &Network;
                entry.FromHost = FromHost;
                entry.FromPort = FromPort;
                THandled handled = THandled::Done;
                try {
                    handled = HandlePacket(entry);
                } catch (const EQVLException& e) {
                    ReportListenerError(nullptr, e.NativeError(), e.what());
                } catch (const std::exception& e) {
                    DoOnConnectionError(ErrProcessListener, -1,
                                        std::string("Server Command listener - Error in Execute "
                                                    "method: ") +
                                            e.what());
                }
                if (handled == THandled::Done) return;
                Packet = std::move(entry.Packet); // a busy session: the listener keeps it
            }
        }
    }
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
    const char* full = nullptr;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        if (FIncomingPackets.size() >= static_cast<size_t>(limits.MaxIncomingPackets)) {
            full = "MaxIncomingPackets";
        } else if (FQueuedBytes + Packet.size() > static_cast<size_t>(limits.MaxIncomingBytes)) {
            full = "MaxIncomingBytes";
        } else {
            auto found = FQueuedKeys.find(key);
            if (found != FQueuedKeys.end()) return; // the same packet is queued already
            FQueuedKeys.emplace(key, 1);
            FQueuedBytes += Packet.size();
            TEntry entry;
            entry.Bytes = Packet.size();
            // A connect's first packet goes ahead of everything queued: under a flood of
            // packets for unknown sessions a new client still gets in. The newest first: a
            // flood of connects cannot hold back a fresh one.
            TQVLPacketHeader header;
            const bool connect = ReadPacketHeader(Packet.data(), Packet.size(), header) &&
                                 IsConnectCode(header.ControlCode) && header.PacketNo == 0;
            entry.Packet = std::move(Packet);
            entry.Network = Network;
            entry.FromHost = FromHost;
            entry.FromPort = FromPort;
            entry.Key = std::move(key);
            if (connect)
                FIncomingPackets.push_front(std::move(entry));
            else
                FIncomingPackets.push_back(std::move(entry));
            ++FQueueGeneration;
        }
    }
    if (full != nullptr) {
        const bool count = std::strcmp(full, "MaxIncomingPackets") == 0;
        ReportLimit(full, count ? limits.MaxIncomingPackets : limits.MaxIncomingBytes, FromHost);
        return;
    }
    FQueueChanged.notify_all();
}

void TQVLServerConnectionManager::Notify() {
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        ++FQueueGeneration;
        // With nothing queued the listener has nothing to look at again: it is not woken.
        if (FIncomingPackets.empty()) return;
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
                uint64_t generation = 0;
                uint32_t bound = 100;
                bool deferred = false;
                if (DispatchPass(&Control, &generation, &bound, &deferred)) continue;
                // Nothing to do: wait for a packet, a session that stops being busy or the
                // time of a put-aside packet (the sweep of pending connects runs at least
                // every 100 ms while there are any). A change during the pass ends the wait at
                // once; with nothing put aside and no pending connect there is no deadline
                // (a new pending connect changes the queue's generation).
                const bool timed = deferred || PendingConnectCount() > 0;
                std::unique_lock<std::mutex> lock(FQueueLock);
                const auto changed = [&] {
                    return FQueueGeneration != generation || Control.Terminated();
                };
                if (timed)
                    FQueueChanged.wait_for(
                        lock, std::chrono::milliseconds(std::max<uint32_t>(bound, 1)), changed);
                else
                    FQueueChanged.wait(lock, changed);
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

bool TQVLServerConnectionManager::DispatchPass(TQVLThreadControl* Control, uint64_t* Generation,
                                               uint32_t* WaitBound, bool* Deferred) {
    const uint32_t now = FClock->Ticks();
    if (TicksElapsed(FLastSweep, now) >= 100) {
        FLastSweep = now;
        SweepPendingConnects();
    }
    bool progressed = false;
    uint32_t bound = 100;
    // One dispatcher at a time: the listener, or a socket thread handling its packet.
    std::lock_guard<std::mutex> dispatch(FDispatchLock);
    std::unique_lock<std::mutex> lock(FQueueLock);
    if (Generation) *Generation = FQueueGeneration;
    auto it = FIncomingPackets.begin();
    while (it != FIncomingPackets.end()) {
        if (Control && Control->Terminated()) return progressed;
        TEntry& entry = *it;
        const bool lone = FIncomingPackets.size() == 1;
        FEntryInHand = &entry;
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
        FEntryInHand = nullptr;
        if (handled == THandled::Done) {
            FQueuedBytes -= entry.Bytes;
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
        const uint32_t waited = TicksElapsed(entry.DeferredSince, t);
        if (waited >= entry.DeferLimit) {
            FQueuedBytes -= entry.Bytes;
            FQueuedKeys.erase(entry.Key);
            it = FIncomingPackets.erase(it);
            progressed = true;
            continue;
        }
        bound = std::min(bound, entry.DeferLimit - waited);
        if (lone && Control == nullptr) {
            // Dispatching on the caller's thread: wait a moment for the session, another
            // packet or the time-out, without holding anything of the session.
            const uint64_t generation = FQueueGeneration;
            FQueueChanged.wait_for(lock, std::chrono::milliseconds(1),
                                   [&] { return FQueueGeneration != generation; });
            return true;
        }
        ++it;
    }
    if (WaitBound) *WaitBound = bound;
    if (Deferred) *Deferred = !FIncomingPackets.empty();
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
    if (IsConnectCode(code) && header.RequestID > 0 &&
        (Entry.Network == nullptr || Entry.Network->Protocol() == TQVLNetwork::UDP)) {
        // The later packets of a proven connect carry its token as well: request id 0.
        for (uint32_t slot = 0; slot < 2; ++slot)
            if (header.RequestID == ConnectToken(Entry.FromHost, Entry.FromPort, header, slot)) {
                header.RequestID = 0;
                break;
            }
    }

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
    const int64_t previous = static_cast<int64_t>(header.RequestID) - 1;
    if (previous >= 0 && previous == rec->AckAwaited.load() &&
        previous == rec->CurrentRequestID.load() &&
        rec->SendStatus.load() == 0) {
        // The client sends its next request only once it holds the answer: the request
        // acknowledges the answer whose own acknowledgement was lost.
        rec->SendStatus.store(-1);
        {
            std::lock_guard<std::mutex> lock(rec->ResendLock);
            rec->PacketIDsToResend.clear();
        }
        rec->Wake();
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
    // The command under way; a packet of the next request (its answer already acknowledged)
    // is taken while the old thread still ends.
    return Header.RequestID == current && Record.CommandRunning.load() &&
           !Record.Finishing.load() && Record.SendStatus.load() != 0 &&
           Header.RequestID <= Record.RunningRequestID.load();
}

TQVLServerConnectionManager::TStep TQVLServerConnectionManager::CheckBusyAndRepeats(
    const TQVLSrvrSessionRef& Record, const TQVLPacketHeader& Header) {
    if (Header.RequestID < Record->CurrentRequestID.load() &&
        Header.ControlCode >= pccLastPacket) {
        // The last request repeated whole: its kept answer goes again, nothing runs twice.
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(Record->KeptLock);
            kept = Record->KeptRequestID == Header.RequestID && Record->KeptAnswer &&
                   !Record->KeptAnswer->empty();
        }
        if (kept) {
            SendReceived(*Record, false, Header.RequestID);
            ResendKeptAnswer(Record, -1);
            return TStep::Drop;
        }
    }
    if (IsBusy(*Record, Header)) return TStep::Busy;
    const int32_t current = Record->CurrentRequestID.load();
    if (Header.RequestID < current) return TStep::Drop; // a packet of an answered request
    if (!Record->CommandRunning.load()) return TStep::Go;
    // A packet of the next request while the old thread hands over: stored; the command
    // starts when the old thread has ended.
    if (Header.RequestID > Record->RunningRequestID.load()) return TStep::Go;
    // The client repeats a packet of the command being executed.
    if (Record->ReceiveStatus.load() == RecvStatusComplete)
        SendReceived(*Record, false, Header.RequestID);
    if (Record->SendStatus.load() == 0) SendReceived(*Record, false, Header.RequestID);
    return TStep::Drop;
}

void TQVLServerConnectionManager::ResendKeptAnswer(const TQVLSrvrSessionRef& Record,
                                                   int32_t PacketNo) {
    std::vector<std::vector<uint8_t>> packets;
    {
        std::lock_guard<std::mutex> lock(Record->KeptLock);
        if (!Record->KeptAnswer) {
        } else if (PacketNo < 0) {
            packets = *Record->KeptAnswer;
        } else if (static_cast<size_t>(PacketNo) < Record->KeptAnswer->size()) {
            packets.push_back((*Record->KeptAnswer)[static_cast<size_t>(PacketNo)]);
        }
    }
    std::string host;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->ControlCode.load() == SessionEnding) return;
        host = Record->RemoteHost;
        port = Record->RemotePort;
    }
    for (auto& p : packets) SendPacket(Record->Network, p, host, port);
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
    TEntry& Entry, const TQVLPacketHeader& Received) {
    const TQVLServerLimits& limits = Limits();
    // A TCP peer has proven its address by its handshake; a UDP sender proves it by repeating
    // its connect with the token of a challenge, which then stands for request id 0.
    const bool udp = Entry.Network == nullptr || Entry.Network->Protocol() == TQVLNetwork::UDP;
    TQVLPacketHeader Header = Received;
    bool verified = !udp;
    if (udp && Received.RequestID > 0) {
        for (uint32_t slot = 0; slot < 2 && !verified; ++slot)
            verified =
                Received.RequestID == ConnectToken(Entry.FromHost, Entry.FromPort, Received, slot);
        if (verified) Header.RequestID = 0;
    }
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
        if (verified) rec->ConnectVerified.store(true);
    } else {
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
        // Nothing is kept for a connect whose sender may be forged before it proves itself, and
        // only a proven sender's refusals hold its address back.
        if (!AllowConnect(Entry.FromHost, Entry.FromPort)) return THandled::Done;
        // A client's first connect carries request id 0 or a token. A token that no longer
        // holds (its sender waited past its time) or a guess proves nothing and is never taken
        // as a new session's request id: the client would drop the answer carrying it and
        // repeat its connect until it gave up. It is asked for a fresh one.
        if (!verified &&
            (Received.RequestID > 0 ||
             ChallengeNeeded(Entry.FromHost, sessions, pending, hostPending, hostSessions))) {
            SendConnectChallenge(Entry, Received);
            return THandled::Done;
        }
        if (BackedOff(Entry.FromHost)) return THandled::Done;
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
        rec->ConnectVerified.store(verified);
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
        rec->ServerSendTimeOut = params.ServerSendTimeOut;
        rec->ServerResendDelay = params.ServerResendDelay;
        rec->DisconnectDelay = params.DisconnectDelay;
        rec->DisconnectRetryCount = params.DisconnectRetryCount;
        rec->WaitForMessagesSend = params.WaitForMessagesSend;
        rec->Session = session;
        session->SetServerSession(rec.get());
        session->SetSessionID(NextSessionID());
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            FSessions.push_back(rec);
        }
        // The listener sweeps pending connects: it sleeps without a deadline while none is.
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            ++FQueueGeneration;
        }
        FQueueChanged.notify_all();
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
                TQVLManagerLifeRef life = FLife;
                if (!life->Enter()) return;
                struct TLeave {
                    TQVLManagerLife& L;
                    ~TLeave() { L.Leave(); }
                } leave{*life};
                if (Record->ControlCode.load() == SessionEnding) return;
                try {
                    SendReceived(*Record, false, requestID);
                } catch (const std::exception& e) {
                    ReportWorkerError(Record, ErrProcessDisconnectThread,
                                      " Disconnect session thread # ", 40519,
                                      std::string(msg::CannotSendAcknowledgement) + " " +
                                          e.what());
                }
                if (!Pause(c, 50)) return;
                try {
                    EndSession(Record->Session.get(), false);
                } catch (const std::exception& e) {
                    ReportWorkerError(Record, ErrProcessDisconnectThread,
                                      " Disconnect session thread # ", 40509,
                                      std::string(msg::DisconnectProcessError) + e.what());
                }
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
        {
            std::lock_guard<std::mutex> lock(Record->ResendLock);
            Record->MsgPacketIDsToResend.clear();
        }
        Record->Wake();
        break;
    }
    case pccResendCommandPacket: {
        bool kept = false;
        if (Header.RequestID != Record->CurrentRequestID.load()) {
            std::lock_guard<std::mutex> lock(Record->KeptLock);
            kept = Header.RequestID == Record->KeptRequestID;
        }
        if (kept)
            ResendKeptAnswer(Record, Header.PacketNo);
        else
            addResend(Record->PacketIDsToResend, Record->SentPacketCount.load());
        Record->Wake();
        break;
    }
    case pccCommandReceived:
        {
            std::lock_guard<std::mutex> lock(Record->KeptLock);
            if (Header.RequestID == Record->KeptRequestID) {
                Record->KeptAnswer.reset();
                Record->KeptRequestID = -1;
            }
        }
        if (Header.RequestID == Record->CurrentRequestID.load()) {
            Record->SendStatus.store(-1);
            {
                std::lock_guard<std::mutex> lock(Record->ResendLock);
                Record->PacketIDsToResend.clear();
            }
            Record->Wake();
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
    ReportWorkerError(Record, ErrProcessListener,
                      " Command listener thread # " + std::to_string(id), NativeError, Text);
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
    if (Header.PacketNo < 0) return;
    const TQVLServerLimits& limits = Limits();
    bool full = false;
    bool holes = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(Record->PacketsLock);
        // Tested under the lock: a session that ends meanwhile has freed its slots and would
        // never give these bytes back.
        if (Record->ControlCode.load() == SessionEnding) return;
        // A command larger than MaxBufferSize is refused at once: its slots are freed, the
        // rest of its packets are acknowledged and dropped (its receive status is complete),
        // and the command thread answers it naming the limit, instead of leaving the client
        // to wait out its time-outs. Connects and packets of other requests are only dropped.
        auto refuse = [&] {
            ReportLimit("MaxBufferSize", limits.MaxBufferSize, Entry.FromHost);
            if (IsConnectCode(code) || Header.RequestID != Record->CurrentRequestID.load())
                return;
            FReceiveBytes.fetch_sub(static_cast<int64_t>(Record->PacketBytes));
            Record->Packets.clear();
            Record->PacketsEnd = 0;
            Record->PacketBytes = 0;
            Record->Oversized.store(true);
            Record->ReceiveStatus.store(RecvStatusComplete);
            refused = true;
        };
        if (!PacketNoInBounds(*Record, Header.PacketNo)) {
            refuse();
            if (!refused) return;
        } else if (Record->Packets.count(Header.PacketNo) != 0) {
            // A duplicate completes the command only once its last packet has been seen.
            full = Record->ReceiveStatus.load() == RecvStatusHoles &&
                   static_cast<int32_t>(Record->Packets.size()) == Record->PacketsEnd;
            if (!full) return;
        } else {
            if (Record->Packets.empty()) Record->ReceiveStatus.store(RecvStatusReceiving);
            Record->LastReceivePingTime.store(FClock->Ticks());
            if (Record->ReceiveStatus.load() == RecvStatusComplete) return;
            const size_t size = Entry.Packet.size();
            if (Record->PacketBytes + size > static_cast<size_t>(limits.MaxBufferSize) +
                                                 PacketHeaderSize * Record->Packets.size() +
                                                 PacketHeaderSize) {
                refuse();
                if (!refused) return;
            } else {
                if (FReceiveBytes.load() + static_cast<int64_t>(size) >
                    limits.MaxReceiveBytesTotal) {
                    ReportLimit("MaxReceiveBytesTotal", limits.MaxReceiveBytesTotal,
                                Entry.FromHost);
                    return;
                }
                FReceiveBytes.fetch_add(static_cast<int64_t>(size));
                Record->PacketBytes += size;
                Record->PacketsEnd = std::max(Record->PacketsEnd, Header.PacketNo + 1);
                Record->Packets.emplace(Header.PacketNo, std::move(Entry.Packet));
                // Completeness is tested on the last packet, and on a hole filled after it.
                if (code < pccLastPacket && Record->ReceiveStatus.load() != RecvStatusHoles)
                    return;
                full = static_cast<int32_t>(Record->Packets.size()) == Record->PacketsEnd;
                if (!full) {
                    if (Record->ReceiveStatus.exchange(RecvStatusHoles) != RecvStatusHoles)
                        holes = true;
                }
            }
        }
    }
    if (refused) {
        StartCommand(Record, static_cast<int8_t>(pccCommand + pccLastPacket), Header.RequestID);
        return;
    }
    if (holes) {
        Record->HolesFresh.store(true);
        HolesFound(false);
        return;
    }
    if (!full) return;
    StartCommand(Record, code, Header.RequestID);
}

void TQVLServerConnectionManager::StoreMessagePacket(const TQVLSrvrSessionRef& Record,
                                                     TEntry& Entry,
                                                     const TQVLPacketHeader& Header) {
    if (!PacketNoInBounds(*Record, Header.PacketNo)) return;
    if (Header.RequestID != Record->ClientMessageID.load()) return;
    const TQVLServerLimits& limits = Limits();
    std::lock_guard<std::mutex> lock(Record->MsgLock);
    if (Record->MsgControlCode.load() == SessionEnding) return; // its slots are freed
    if (static_cast<int32_t>(Record->MsgQueue.size()) >= limits.MaxQueuedMessagesPerSession) {
        // Dropped unacknowledged: the client sends it again once deliveries have made room.
        ReportLimit("MaxQueuedMessagesPerSession", limits.MaxQueuedMessagesPerSession,
                    Entry.FromHost);
        return;
    }
    bool complete = false;
    if (Record->MsgPackets.count(Header.PacketNo) != 0) {
        complete = Record->MsgReceiveStatus.load() == RecvStatusHoles &&
                   static_cast<int32_t>(Record->MsgPackets.size()) == Record->MsgPacketsEnd;
    } else {
        if (Record->MsgPackets.empty()) Record->MsgReceiveStatus.store(RecvStatusReceiving);
        const size_t size = Entry.Packet.size();
        if (Record->MsgPacketBytes + size > static_cast<size_t>(limits.MaxBufferSize) +
                                                PacketHeaderSize * Record->MsgPackets.size() +
                                                PacketHeaderSize) {
            ReportLimit("MaxBufferSize", limits.MaxBufferSize, Entry.FromHost);
            return;
        }
        if (FReceiveBytes.load() + static_cast<int64_t>(size) > limits.MaxReceiveBytesTotal) {
            ReportLimit("MaxReceiveBytesTotal", limits.MaxReceiveBytesTotal, Entry.FromHost);
            return;
        }
        FReceiveBytes.fetch_add(static_cast<int64_t>(size));
        Record->MsgPacketBytes += size;
        Record->MsgPacketsEnd = std::max(Record->MsgPacketsEnd, Header.PacketNo + 1);
        Record->MsgPackets.emplace(Header.PacketNo, std::move(Entry.Packet));
        if (Header.ControlCode < pccLastPacket) return;
        complete = static_cast<int32_t>(Record->MsgPackets.size()) == Record->MsgPacketsEnd;
        if (complete) {
            Record->MsgReceiveStatus.store(RecvStatusComplete);
        } else if (Record->MsgReceiveStatus.exchange(RecvStatusHoles) != RecvStatusHoles) {
            Record->MsgHolesFresh.store(true);
            HolesFound(true);
        }
    }
    if (!complete) return;
    // The message is whole: acknowledged, then delivered off the listener.
    std::vector<std::vector<uint8_t>> slots;
    for (int32_t i = 0; i < Record->MsgPacketsEnd; ++i)
        slots.push_back(std::move(Record->MsgPackets[i]));
    FReceiveBytes.fetch_sub(static_cast<int64_t>(Record->MsgPacketBytes));
    Record->MsgPackets.clear();
    Record->MsgPacketsEnd = 0;
    Record->MsgPacketBytes = 0;
    Record->MsgQueue.push_back(JoinPackets(slots));
    Record->MsgQueueIDs.push_back(Header.RequestID);
    Record->ClientMessageID.fetch_add(1);
    Record->MsgReceiveStatus.store(RecvStatusIdle);
    try {
        SendReceived(*Record, true, Header.RequestID);
    } catch (...) {
    }
    if (!FOptions.HoldMessages) ScheduleDeliveryLocked(Record);
}

void TQVLServerConnectionManager::ScheduleDeliveryLocked(const TQVLSrvrSessionRef& Record) {
    if (!Record->Session) return;
    {
        std::lock_guard<std::mutex> lock(FDeliveryThreads->Lock);
        FDeliveryThreads->PruneEnded();
    }
    // A running delivery takes the next queued message when it is done, so a thread is started
    // only while fewer than MaxMsgThreadCount run; the count changes only under MsgLock.
    while (!Record->MsgQueue.empty() && Record->MsgThreadCount.load() < MaxMsgThreadCount) {
        std::vector<uint8_t> message = std::move(Record->MsgQueue.front());
        const int32_t id = Record->MsgQueueIDs.front();
        Record->MsgQueue.pop_front();
        Record->MsgQueueIDs.pop_front();
        Record->MsgThreadCount.fetch_add(1);
        auto first = std::make_shared<std::vector<uint8_t>>(std::move(message));
        try {
            TQVLSrvrSessionRef rec = Record;
            TQVLManagerLifeRef life = FLife;
            TQVLThreadRef thread =
                StartThread(" Message thread # ", [this, rec, life, first, id](TQVLThreadControl&) {
                    DeliveryLoop(rec, life, std::move(*first), id);
                });
            std::lock_guard<std::mutex> lock(FDeliveryThreads->Lock);
            FDeliveryThreads->Threads.push_back(std::move(thread));
        } catch (...) {
            // No thread now: the message waits for the next one queued or a running delivery.
            Record->MsgQueue.push_front(std::move(*first));
            Record->MsgQueueIDs.push_front(id);
            Record->MsgThreadCount.fetch_sub(1);
            break;
        }
    }
}

void TQVLServerConnectionManager::DeliveryLoop(const TQVLSrvrSessionRef& Record,
                                               const TQVLManagerLifeRef& Life,
                                               std::vector<uint8_t> Message, int32_t ID) {
    // The record and its session are held here; the manager may be gone once Life ends, so it
    // is used only between Enter and Leave. A message acknowledged to the client is delivered
    // even when its session has ended meanwhile.
    for (;;) {
        bool decoded = false;
        if (Life->Enter()) {
            struct TLeave {
                TQVLManagerLife& L;
                ~TLeave() { L.Leave(); }
            } leave{*Life};
            const TQVLConnectParams params = Record->Session->FConnectParams;
            decoded = DecodeBuffer(params, Message, Limits().MaxBufferSize);
            if (!decoded) {
                const int32_t native = 50521;
                ReportWorkerError(Record, ErrProcessMessageThread, " Message session thread # ",
                                  native,
                                  EQVLException(native, msg::MessageEnvelopeInvalid,
                                                {static_cast<int64_t>(Record->ServerSessionID()),
                                                 static_cast<int64_t>(ID)})
                                      .what());
            }
        }
        if (decoded) {
            try {
                Record->Session->ReceiveMessage(std::move(Message));
            } catch (...) {
                // errors of the host program's handlers stay in the delivery
            }
        }
        std::lock_guard<std::mutex> lock(Record->MsgLock);
        if (Record->MsgQueue.empty() || !Life->Alive()) {
            Record->MsgThreadCount.fetch_sub(1);
            return;
        }
        Message = std::move(Record->MsgQueue.front());
        ID = Record->MsgQueueIDs.front();
        Record->MsgQueue.pop_front();
        Record->MsgQueueIDs.pop_front();
    }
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
    if (rec->Session) rec->Session->Ending();
    for (auto& t : threads) t->Terminate();
    rec->Wake();
    PurgeSessionPackets(*rec);
    FreeRecordPackets(*rec);
    // Messages acknowledged to the client are delivered although the session has ended.
    if (!FOptions.HoldMessages && FLife->Alive()) {
        std::lock_guard<std::mutex> lock(rec->MsgLock);
        ScheduleDeliveryLocked(rec);
    }
    {
        std::lock_guard<std::mutex> lock(rec->KeptLock);
        rec->KeptAnswer.reset();
        rec->KeptRequestID = -1;
    }
    Notify();
}

void TQVLServerConnectionManager::RemoteDisconnected(TQVLNetwork&, const std::string& FromHost,
                                                     int32_t FromPort) {
    // Never on the socket's receive thread, nor behind sends and deliveries: the sessions end
    // on a thread of their own.
    const std::string host = FromHost;
    if (!FEndingPool) return;
    FEndingPool->Run([this, host, FromPort] {
        std::vector<TQVLSrvrSessionRef> matching;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
                std::lock_guard<std::mutex> rl((*it)->FCSect);
                if ((*it)->RemoteHost == host && (*it)->RemotePort == FromPort)
                    matching.push_back(*it);
            }
        }
        for (auto& r : matching) EndSession(r->Session.get(), false);
    });
}

void TQVLServerConnectionManager::PurgeSessionPackets(TQVLSrvrSession& Record) {
    if (!Record.Session) return;
    const int32_t sid = Record.ServerSessionID();
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FIncomingPackets.empty()) return;
    auto it = FIncomingPackets.begin();
    while (it != FIncomingPackets.end()) {
        if (&*it == FEntryInHand) { // in a dispatcher's hands
            ++it;
            continue;
        }
        TQVLPacketHeader h;
        if (ReadPacketHeader(it->Packet.data(), it->Packet.size(), h) && h.SessionID == sid &&
            h.ConnectionID == Record.ConnectionID && !IsConnectCode(h.ControlCode)) {
            FQueuedBytes -= it->Bytes;
            FQueuedKeys.erase(it->Key);
            it = FIncomingPackets.erase(it);
        } else {
            ++it;
        }
    }
}

void TQVLServerConnectionManager::TerminateSession(
    const std::shared_ptr<TQVLTransportSession>& Session) {
    if (!Session || !SessionTerminator) return;
    {
        std::lock_guard<std::mutex> lock(FTerminateLock);
        FTerminatedSessions.push_back(Session);
    }
    {
        std::lock_guard<std::mutex> lock(FPauseLock);
    }
    FPauseChanged.notify_all();
}

void TQVLServerConnectionManager::DisconnectClient(const std::string& Host, int32_t Port) {
    std::shared_ptr<TQVLTransportSession> session;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
            std::lock_guard<std::mutex> rl((*it)->FCSect);
            if ((*it)->RemoteHost == Host && (*it)->RemotePort == Port) {
                session = (*it)->Session;
                break;
            }
        }
    }
    TerminateSession(session);
}

void TQVLServerConnectionManager::DisconnectClient(int32_t SessionID) {
    std::shared_ptr<TQVLTransportSession> session;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions)
            if (r->ServerSessionID() == SessionID) {
                session = r->Session;
                break;
            }
    }
    TerminateSession(session);
}

void TQVLServerConnectionManager::DisconnectSession(TQVLTransportSession& Session,
                                                    TQVLThreadControl* Stop) {
    TQVLSrvrSessionRef rec = FindRecord(&Session);
    if (!rec)
        throw EQVLException(40021, msg::SessionNotConnected,
                            {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Session))});
    {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        int8_t idle = SessionIdle;
        rec->ControlCode.compare_exchange_strong(idle, SessionBusy);
        idle = SessionIdle;
        rec->MsgControlCode.compare_exchange_strong(idle, SessionBusy);
    }
    struct TEnd {
        TQVLServerConnectionManager* M;
        TQVLTransportSession* S;
        ~TEnd() { M->EndSession(S, false); }
    } end{this, &Session};
    SendDisconnect(*rec, true, Stop);
}

void TQVLServerConnectionManager::DisconnectAll(bool) {
    std::vector<TQVLSrvrSessionRef> records;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        records.assign(FSessions.rbegin(), FSessions.rend());
    }
    for (auto& r : records) {
        if (r->ControlCode.load() == SessionEnding && r->MsgControlCode.load() == SessionEnding)
            continue;
        try {
            if (r->Connected.load()) SendDisconnect(*r, false, nullptr);
        } catch (...) {
        }
        try {
            EndSession(r->Session.get(), false);
        } catch (...) {
        }
    }
}

// ---- maintenance threads -------------------------------------------------------------------

bool TQVLManagerLife::Enter() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FAlive) return false;
    ++FInside;
    return true;
}

void TQVLManagerLife::Leave() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        --FInside;
    }
    FChanged.notify_all();
}

bool TQVLManagerLife::End(uint32_t WaitMilliseconds) {
    std::unique_lock<std::mutex> lock(FLock);
    FAlive = false;
    return FChanged.wait_for(lock, std::chrono::milliseconds(WaitMilliseconds),
                             [&] { return FInside == 0; });
}

bool TQVLManagerLife::Alive() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FAlive;
}

bool TQVLServerConnectionManager::Pause(TQVLThreadControl& Control, uint32_t Milliseconds,
                                        const std::function<bool()>& StopEarly) {
    std::unique_lock<std::mutex> lock(FPauseLock);
    FClock->WaitFor(FPauseChanged, lock, Milliseconds, [&] {
        return Control.Terminated() || !FActive.load() || (StopEarly && StopEarly());
    });
    return !Control.Terminated() && FActive.load();
}

void TQVLServerConnectionManager::ReportWorkerError(const TQVLSrvrSessionRef& Record,
                                                    int32_t ErrorCode, const std::string& Name,
                                                    int32_t NativeError,
                                                    const std::string& Text) {
    const std::string full =
        std::string(SideName()) + Name + " - Error in Execute method: " + Text;
    if (Record && Record->Session) {
        try {
            Record->Session->DoOnError(ErrorCode, NativeError, full);
            return;
        } catch (...) {
        }
    }
    DoOnConnectionError(ErrorCode, NativeError, full);
}

void TQVLServerConnectionManager::StartMaintenanceThreads() {
    ResendRequestThread = StartThread(" Resend request thread # ", [this](TQVLThreadControl& c) {
        ResendRequestLoop(c, false);
    });
    MsgResendRequestThread =
        StartThread(" Message resend request thread # ",
                    [this](TQVLThreadControl& c) { ResendRequestLoop(c, true); });
    SessionTerminator = StartThread(" Session terminator thread # ",
                                    [this](TQVLThreadControl& c) { TerminatorLoop(c); });
    if (FSettings->NetworkSettings().PingClients)
        PingClientsThread = StartThread(" Ping clients thread # ",
                                        [this](TQVLThreadControl& c) { PingLoop(c); });
}

void TQVLServerConnectionManager::HolesFound(bool Message) {
    (Message ? FMsgNeeded : FNeeded).store(true);
    {
        std::lock_guard<std::mutex> lock(FPauseLock);
    }
    FPauseChanged.notify_all();
}

void TQVLServerConnectionManager::ResendRequestLoop(TQVLThreadControl& Control, bool Messages) {
    const int32_t errorCode = Messages ? ErrProcessMsgResendRequest : ErrProcessResendRequest;
    const std::string name =
        Messages ? " Message resend request thread # " : " Resend request thread # ";
    std::atomic<bool>& needed = Messages ? FMsgNeeded : FNeeded;
    // Each pass looks at every session once. A command (message) that has just got holes is
    // asked for at once; one whose holes stay is asked again every ServerRequestDelay ms.
    // With no holes anywhere the thread sleeps until the listener finds some, so idle
    // sessions cost it nothing. A pass that fails is reported and the loop goes on in place.
    while (!Control.Terminated() && FActive.load()) {
        TQVLSrvrSessionRef current;
        uint32_t next = 0; // ms until a session is due again; 0: none has holes
        try {
            needed.store(false);
            const uint32_t again = static_cast<uint32_t>(
                std::max(FSettings->NetworkSettings().ServerRequestDelay, 0)) + 1;
            std::vector<TQVLSrvrSessionRef> records;
            {
                std::lock_guard<std::mutex> lock(FSessionsLock);
                records = FSessions;
            }
            for (auto& rec : records) {
                if (Control.Terminated()) return;
                current = rec;
                const bool needs =
                    Messages ? rec->MsgReceiveStatus.load() == RecvStatusHoles &&
                                   rec->MsgControlCode.load() != SessionEnding
                             : rec->ReceiveStatus.load() == RecvStatusHoles &&
                                   rec->ControlCode.load() != SessionEnding;
                if (!needs) continue;
                std::atomic<bool>& fresh = Messages ? rec->MsgHolesFresh : rec->HolesFresh;
                std::atomic<uint32_t>& askedAt = Messages ? rec->MsgHolesAskedAt : rec->HolesAskedAt;
                const uint32_t now = FClock->Ticks();
                const uint32_t since = TicksElapsed(askedAt.load(), now);
                if (!fresh.exchange(false) && since < again) {
                    const uint32_t due = again - since;
                    next = next == 0 ? due : std::min(next, due);
                    continue;
                }
                askedAt.store(now);
                next = next == 0 ? again : std::min(next, again);
                TQVLPacketHeader h;
                std::memcpy(h.Signature, ServerPacketSignature, 4);
                h.DestinationID = rec->RemoteClientID;
                h.SourceID = FServerID;
                h.ConnectionID = rec->ConnectionID;
                h.SessionID = rec->ServerSessionID();
                h.RequestID =
                    Messages ? rec->ClientMessageID.load() : rec->CurrentRequestID.load();
                std::vector<int32_t> missing;
                if (Messages) {
                    std::lock_guard<std::mutex> lock(rec->MsgLock);
                    for (int32_t j = 0; j < rec->MsgPacketsEnd && missing.size() < 4096; ++j)
                        if (rec->MsgPackets.count(j) == 0) missing.push_back(j);
                } else {
                    std::lock_guard<std::mutex> lock(rec->PacketsLock);
                    for (int32_t j = 0; j < rec->PacketsEnd && missing.size() < 4096; ++j)
                        if (rec->Packets.count(j) == 0) missing.push_back(j);
                }
                std::string host;
                int32_t port = 0;
                {
                    std::lock_guard<std::mutex> lock(rec->FCSect);
                    host = rec->RemoteHost;
                    port = rec->RemotePort;
                }
                for (int32_t j : missing) {
                    if (Control.Terminated()) return;
                    if ((Messages ? rec->MsgControlCode : rec->ControlCode).load() ==
                        SessionEnding)
                        break;
                    SendResendRequest(h, rec->Network, Messages, j, port, host);
                }
            }
            current.reset();
        } catch (const std::exception& e) {
            ReportWorkerError(current, errorCode, name, -1, e.what());
            next = 1;
        }
        // Without holes there is no deadline: the listener wakes the thread when it finds some.
        if (!Pause(Control, next == 0 ? NoTransportDeadline : next, [&] { return needed.load(); }))
            return;
    }
}

void TQVLServerConnectionManager::TerminatorLoop(TQVLThreadControl& Control) {
    while (!Control.Terminated() && FActive.load()) {
        std::vector<std::shared_ptr<TQVLTransportSession>> batch;
        {
            std::lock_guard<std::mutex> lock(FTerminateLock);
            batch.swap(FTerminatedSessions);
        }
        for (auto it = batch.rbegin(); it != batch.rend() && !Control.Terminated(); ++it) {
            try {
                DisconnectSession(**it, &Control);
            } catch (const std::exception& e) {
                const std::string text = std::string(msg::CannotDisconnectSession) + e.what();
                bool reported = false;
                try {
                    (*it)->DoOnError(ErrProcessTerminator, 40520,
                                     std::string(SideName()) + " Session terminator thread # " +
                                         " - Error in Execute method: " + text);
                    reported = true;
                } catch (...) {
                }
                if (!reported)
                    DoOnConnectionError(ErrProcessTerminator, 40520,
                                        std::string(SideName()) +
                                            " Session terminator thread # - Error in Execute "
                                            "method: " +
                                            text);
            }
        }
        // Woken by every session handed to it (and by the stop): no deadline.
        if (!Pause(Control, NoTransportDeadline, [&] {
                std::lock_guard<std::mutex> lock(FTerminateLock);
                return !FTerminatedSessions.empty();
            }))
            return;
    }
}

void TQVLServerConnectionManager::PingLoop(TQVLThreadControl& Control) {
    const TQVLServerNetworkSettingsEditor& net = FSettings->NetworkSettings();
    const uint32_t minSleep = static_cast<uint32_t>(std::max(net.ServerPingSleep, 1));
    while (!Control.Terminated() && FActive.load()) {
        const uint64_t connected = FSessionsConnected.load();
        std::vector<TQVLSrvrSessionRef> records;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            records = FSessions;
        }
        const size_t queued = QueuedPacketCount();
        const uint32_t baseWait = static_cast<uint32_t>(std::max(net.WaitForPingAnswer, 1));
        // The thread sleeps until the first session is due for a ping or for its end (every
        // data packet only puts that later), at least ServerPingSleep; with no connected
        // session it sleeps without a deadline (a session that connects wakes it).
        uint32_t sleep = NoTransportDeadline;
        for (auto& rec : records) {
            if (Control.Terminated()) return;
            if (rec->ControlCode.load() == SessionEnding || !rec->Connected.load()) continue;
            try {
                uint32_t wait = baseWait;
                if (queued > 0) {
                    // The server is busy: the silence limit widens, at most fourfold.
                    const uint64_t wide =
                        2ull *
                        static_cast<uint64_t>(net.ServerPingSleep + net.ServerResendDelay + 300) *
                        (records.size() + 1);
                    wait = static_cast<uint32_t>(
                        std::min<uint64_t>(std::max<uint64_t>(wait, wide), 4ull * wait));
                }
                const double step = static_cast<double>(wait) / (std::max(net.PingCount, 0) + 1);
                const uint32_t now = FClock->Ticks();
                uint32_t sent = rec->LastSendPingTime.load();
                const uint32_t heard = rec->LastReceivePingTime.load();
                bool unanswered = TicksElapsed(heard, now) >= TicksElapsed(sent, now);
                if ((unanswered && TicksElapsed(sent, now) > step) ||
                    (!unanswered && TicksElapsed(heard, now) > step)) {
                    SendPing(*rec);
                    rec->LastSendPingTime.store(now);
                    sent = now;
                    unanswered = true;
                }
                if (TicksElapsed(heard, now) > wait) {
                    EndSession(rec->Session.get(), false);
                    continue;
                }
                // When this session is next due: its next ping, or its end.
                const double sinceRef =
                    static_cast<double>(TicksElapsed(unanswered ? sent : heard, now));
                const uint32_t pingDue =
                    step > sinceRef ? static_cast<uint32_t>(step - sinceRef) + 1 : 1;
                const uint32_t endDue = wait - TicksElapsed(heard, now) + 1;
                sleep = std::min(sleep, std::max(minSleep, std::min(pingDue, endDue)));
            } catch (const std::exception& e) {
                ReportWorkerError(rec, ErrProcessPing, " Ping clients thread # ", -1, e.what());
            }
        }
        if (!Pause(Control, sleep, [&] { return FSessionsConnected.load() != connected; }))
            return;
    }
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
            if (it->second.BackOff == 0 && it->second.Refusals == 0 &&
                (it->second.ChallengeUntil == 0 ||
                 static_cast<int32_t>(it->second.ChallengeUntil - FClock->Ticks()) <= 0))
                it = FHosts.erase(it);
            else
                ++it;
        }
        FHostsFull = FHostsFull && FHosts.size() >= MaxHostStates;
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

void TQVLServerConnectionManager::NoteRefused(const std::string& Host, bool Verified) {
    const TQVLServerLimits& limits = Limits();
    const uint32_t now = FClock->Ticks();
    std::lock_guard<std::mutex> lock(FHostsLock);
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) {
        if (FHosts.size() >= MaxHostStates) {
            for (auto h = FHosts.begin(); h != FHosts.end();) {
                const bool challenging =
                    static_cast<int32_t>(h->second.ChallengeUntil - now) > 0;
                if ((h->second.BackOff == 0 ||
                     static_cast<int32_t>(h->second.BackOffUntil - now) <= 0) &&
                    !challenging)
                    h = FHosts.erase(h);
                else
                    ++h;
            }
            if (FHosts.size() >= MaxHostStates) {
                FHostsFull = true;
                return;
            }
        }
        it = FHosts.emplace(Host, THostState{}).first;
    }
    THostState& st = it->second;
    if (!Verified) {
        // Perhaps forged: it costs the address nothing but the proof of its next UDP connects.
        const uint32_t span = static_cast<uint32_t>(
            std::max(limits.MaxRefusedConnectBackOff, limits.RefusedConnectBackOff));
        st.ChallengeUntil = (now + span) == 0 ? 1 : now + span;
        return;
    }
    if (++st.Refusals < RefusedConnectsBeforeBackOff) return;
    st.BackOff = st.BackOff == 0
                     ? static_cast<uint32_t>(limits.RefusedConnectBackOff)
                     : std::min<uint32_t>(st.BackOff * 2,
                                          static_cast<uint32_t>(limits.MaxRefusedConnectBackOff));
    st.BackOffUntil = now + st.BackOff;
}

bool TQVLServerConnectionManager::AllowConnect(const std::string& Host, int32_t Port) {
    const uint32_t window = FClock->Ticks() / 1000;
    std::string key = Host;
    key.push_back(':');
    key += std::to_string(Port);
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (window != FConnectWindow) {
        FConnectWindow = window;
        FConnectSources.clear();
    }
    auto it = FConnectSources.find(key);
    if (it == FConnectSources.end()) {
        // Past the table's size (a flood from very many sources) each address counts whole.
        if (FConnectSources.size() >= MaxConnectSources) key = Host;
        it = FConnectSources.emplace(key, 0).first;
    }
    return ++it->second <= ConnectsPerSourcePerSecond;
}

bool TQVLServerConnectionManager::ChallengeNeeded(const std::string& Host, int32_t Sessions,
                                                  int32_t Pending, int32_t HostPending,
                                                  int32_t HostSessions) {
    const TQVLServerLimits& limits = Limits();
    if (Sessions * 2 >= limits.MaxSessions || Pending * 2 >= limits.MaxPendingConnects ||
        HostPending * 2 >= limits.MaxPendingConnectsPerHost ||
        HostSessions * 2 >= limits.MaxSessionsPerHost)
        return true;
    const uint32_t now = FClock->Ticks();
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (FHostsFull) return true; // the table of addresses is full: every address proves itself
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) return false;
    const THostState& st = it->second;
    return st.Refusals > 0 || st.BackOff != 0 ||
           (st.ChallengeUntil != 0 && static_cast<int32_t>(st.ChallengeUntil - now) > 0);
}

int32_t TQVLServerConnectionManager::ConnectToken(const std::string& Host, int32_t Port,
                                                  const TQVLPacketHeader& Header,
                                                  uint32_t Slot) const {
    // Slots of 16 s: a token holds from 16 to 32 s.
    const uint32_t slot = (FClock->Ticks() >> 14) - Slot;
    return ConnectChallengeToken(FTokenKey, slot, Host, Port, Header.SourceID, Header.ConnectionID,
                                 Header.SessionID);
}

void TQVLServerConnectionManager::SendConnectChallenge(TEntry& Entry,
                                                       const TQVLPacketHeader& Header) {
    // No larger than the connect it answers, so a forged sender gains nothing by reflection.
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Header.SourceID;
    h.ConnectionID = Header.ConnectionID;
    h.SessionID = Header.SessionID;
    h.RequestID = ConnectToken(Entry.FromHost, Entry.FromPort, Header, 0);
    h.PacketNo = 0;
    h.ControlCode = pccCommandReceived;
    std::vector<uint8_t> packet = HeaderBytes(h);
    SendPacket(Entry.Network, packet, Entry.FromHost, Entry.FromPort);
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
                                               int32_t RequestID) {
    const int8_t code = WithoutLastFlag(Code);
    if (code != pccConnect) {
        // A new request: the answer kept for the last one is no longer asked for.
        std::lock_guard<std::mutex> lock(Record->KeptLock);
        if (RequestID > Record->KeptRequestID) {
            Record->KeptAnswer.reset();
            Record->KeptRequestID = -1;
        }
    }
    bool closeOld = false;
    bool pending = false;
    bool handed = false;
    TQVLThreadRef old;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->ReceiveStatus.store(RecvStatusComplete);
        int8_t idle = SessionIdle;
        Record->ControlCode.compare_exchange_strong(idle, SessionBusy);
        if (Record->CommandRunning.load()) {
            // The listener never waits on a session: the command starts when the old thread
            // has ended. An old thread that is not handing over is asked to stop, and a closer
            // reports it when it runs past WaitForTimeOut; nothing is killed.
            Record->PendingStart = code;
            Record->HasPendingStart = true;
            pending = true;
            closeOld = !Record->Finishing.load() && Record->Thread != nullptr;
            if (closeOld) {
                old = Record->Thread;
                Record->ClosedThread = old.get(); // never reused for the next command
            }
        } else {
            Record->CommandRunning.store(true);
            Record->Finishing.store(false);
            if (Record->Lingering != nullptr) {
                // The last command's thread waits for this one.
                Record->Lingering = nullptr;
                Record->PendingStart = code;
                Record->HasPendingStart = true;
                Record->Handed.store(true);
                handed = true;
            }
        }
    }
    if (handed) {
        Record->Wake();
        return;
    }
    if (closeOld) {
        TQVLSrvrSessionRef rec = Record;
        try {
            StartThread(" Command session thread # ", [this, rec, old](TQVLThreadControl&) {
                TQVLManagerLifeRef life = FLife;
                if (!life->Enter()) return;
                struct TLeave {
                    TQVLManagerLife& L;
                    ~TLeave() { L.Leave(); }
                } leave{*life};
                // Only the thread that was running: a command started since is not touched.
                TQVLThreadRef held = old;
                CloseThread(held, ErrProcessCommandSession, " Command session thread # ",
                            static_cast<uint32_t>(std::max(rec->WaitForTimeOut, 0)));
            });
        } catch (...) {
        }
        return;
    }
    if (pending) return;
    if (FOptions.RunCommandsInline) {
        RunCommand(Record, code, nullptr);
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Thread =
            StartThread(" Command session thread # ", [this, Record, code,
                                                       life = FLife](TQVLThreadControl& c) {
                // A command that completes while this one ends runs next on this thread: no
                // thread is started per command of a busy session. A command blocked past the
                // manager's end returns to a manager that is gone: nothing of it is touched
                // then, only the life token taken here.
                int8_t next = code;
                for (int32_t i = 0; i < 0x7FFFFFFF; ++i) {
                    const int8_t ran = next;
                    if (RunCommand(Record, next, &c, &next, life)) continue;
                    if (ran == pccConnect || !life->Enter()) break;
                    bool again = false;
                    try {
                        again = AwaitNextCommand(Record, c, next);
                    } catch (...) {
                        Record->CommandRunning.store(false);
                    }
                    life->Leave();
                    if (!again) break;
                }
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
    std::string name = Kind;
    if (Record) {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->Thread) name += std::to_string(Record->Thread->ThreadID());
    }
    ReportWorkerError(Record, ErrorCode, name, NativeError, Text);
}

void TQVLServerConnectionManager::FinishCommand(const TQVLSrvrSessionRef& Record,
                                                int32_t Expected) {
    // The request counter moves once per request: through the answer's send when one went
    // out, else here.
    if (Record->ControlCode.load() != SessionEnding &&
        Record->CurrentRequestID.load() == Expected)
        AdvanceRequest(*Record);
}

bool TQVLServerConnectionManager::RunCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                             TQVLThreadControl* Control, int8_t* Next,
                                             TQVLManagerLifeRef Life) {
    TQVLManagerLifeRef life = Life ? std::move(Life) : FLife;
    if (!life->Enter()) {
        Record->CommandRunning.store(false);
        return false;
    }
    bool inside = true;
    bool again = false;
    struct TEnd {
        TQVLServerConnectionManager* Manager;
        TQVLSrvrSessionRef Record;
        TQVLManagerLifeRef Life;
        bool& Inside;
        TQVLThreadControl* Control;
        int8_t* Next;
        bool& Again;
        ~TEnd() {
            if (!Inside && !Life->Enter()) {
                Record->CommandRunning.store(false);
                return;
            }
            bool pending = false;
            int8_t code = 0;
            {
                std::lock_guard<std::mutex> lock(Record->FCSect);
                pending = Record->HasPendingStart && Record->ControlCode.load() != SessionEnding;
                code = Record->PendingStart;
                Record->HasPendingStart = false;
                // The next command stays on this thread unless the thread was asked to stop
                // (by a closer, the session's end or the stop).
                Again = pending && Next != nullptr && Control != nullptr &&
                        !Control->Terminated() && Record->Thread.get() == Control &&
                        Record->ClosedThread != Control && Manager->Active();
                if (Again) {
                    Record->Finishing.store(false);
                    Record->ReceiveStatus.store(RecvStatusComplete);
                    int8_t idle = SessionIdle;
                    Record->ControlCode.compare_exchange_strong(idle, SessionBusy);
                } else {
                    Record->CommandRunning.store(false);
                }
            }
            Manager->Notify();
            if (Again) {
                *Next = code;
                if (code != pccConnect) {
                    std::lock_guard<std::mutex> lock(Record->KeptLock);
                    if (Record->CurrentRequestID.load() > Record->KeptRequestID) {
                        Record->KeptAnswer.reset();
                        Record->KeptRequestID = -1;
                    }
                }
            } else if (pending) {
                try {
                    Manager->StartCommand(Record, code, Record->CurrentRequestID.load());
                } catch (...) {
                }
            }
            Life->Leave();
        }
    };
    {
        TEnd end{this, Record, life, inside, Control, Next, again};
        RunOneCommand(Record, Code, Control, life, inside);
    }
    return again;
}

bool TQVLServerConnectionManager::AwaitNextCommand(const TQVLSrvrSessionRef& Record,
                                                   TQVLThreadControl& Control, int8_t& Next) {
    // A client sends its next command as soon as it has the answer: the thread waits up to a
    // second for it rather than ending and leaving the next command to a new thread.
    constexpr uint32_t Linger = 1000;
    auto stopping = [&] {
        return Control.Terminated() || Record->ControlCode.load() == SessionEnding ||
               !FActive.load();
    };
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (stopping() || Record->CommandRunning.load() || Record->Thread.get() != &Control ||
            Record->ClosedThread == &Control)
            return false;
        Record->Lingering = &Control;
    }
    {
        std::unique_lock<std::mutex> lock(Record->WaitLock);
        FClock->WaitFor(Record->WaitChanged, lock, Linger,
                        [&] { return Record->Handed.load() || stopping(); });
    }
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->Lingering == &Control) {
            Record->Lingering = nullptr; // nothing was handed over
            return false;
        }
        Record->Handed.store(false);
        Next = Record->PendingStart;
        Record->HasPendingStart = false;
        if (!stopping()) return true;
        Record->CommandRunning.store(false);
    }
    Notify();
    return false;
}

void TQVLServerConnectionManager::RunOneCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                                TQVLThreadControl* Control,
                                                const TQVLManagerLifeRef& life, bool& inside) {
    if ((Control && Control->Terminated()) || Record->ControlCode.load() == SessionEnding) return;
    const int32_t request = Record->CurrentRequestID.load();
    Record->RunningRequestID.store(request);
    int32_t expected = request;
    try {
        if (Code != pccConnect) {
            try {
                SendReceived(*Record, false, -1);
            } catch (const std::exception& e) {
                FinishCommand(Record, expected);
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
            if (Code != pccConnect) AdvanceRequest(*Record);
            throw EQVLException(40506, std::string(msg::CannotReceiveBuffer) + " " + e.what());
        }
        const TQVLConnectParams params = Record->Session->FConnectParams;
        const int32_t maxSize = Limits().MaxBufferSize;
        auto undecoded = [&] {
            // Reported, never passed on: the session answers the failure itself.
            const int32_t native = 50520;
            const std::string text =
                EQVLException(native, msg::CommandEnvelopeInvalid,
                              {static_cast<int64_t>(Record->ServerSessionID()),
                               static_cast<int64_t>(request)})
                    .what();
            ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ",
                              native, text);
            Record->Finishing.store(true);
            inside = false;
            life->Leave();
            try {
                Record->Session->CommandFailed(native);
            } catch (...) {
            }
            inside = life->Enter();
        };
        const bool oversized = Code != pccConnect && Record->Oversized.exchange(false);
        if (oversized) {
            const std::string text =
                EQVLException(50502, msg::ServerLimitReached,
                              {std::string("MaxBufferSize"), static_cast<int64_t>(maxSize),
                               std::string("session ") +
                                   std::to_string(Record->ServerSessionID())})
                    .what();
            Record->Finishing.store(true);
            inside = false;
            life->Leave();
            try {
                Record->Session->CommandRefused(50502, text);
            } catch (...) {
            }
            inside = life->Enter();
            if (!inside) return;
        }
        if (!oversized) switch (Code) {
        case pccConnect:
            ConnectSteps(Record, std::move(buffer));
            break;
        case pccTestResult:
            if (DecodeBuffer(params, buffer, maxSize) && buffer.size() >= 4)
                Record->AnswerTime.store(static_cast<uint32_t>(buffer[0]) |
                                         static_cast<uint32_t>(buffer[1]) << 8 |
                                         static_cast<uint32_t>(buffer[2]) << 16 |
                                         static_cast<uint32_t>(buffer[3]) << 24);
            AdvanceRequest(*Record);
            break;
        case pccTestBuffer:
        case pccTestBufferPlain:
            if (Code == pccTestBuffer && !DecodeBuffer(params, buffer, maxSize)) {
                undecoded();
                break;
            }
            try {
                SendBuffer(*Record->Session, buffer, pccAnswer);
            } catch (const std::exception& e) {
                throw EQVLException(40505, std::string(msg::EchoSection) + std::to_string(Code) +
                                               " - " + std::string(msg::EchoCannotSend) +
                                               e.what());
            }
            break;
        default: // 10, 31, 32
            if (!DecodeBuffer(params, buffer, maxSize)) {
                undecoded();
                break;
            }
            if (Control && Control->Terminated()) break;
            if (Code == pccCommandReset) {
                AdvanceRequest(*Record);
                expected = request + 1;
                Record->Finishing.store(true);
            }
            // The session's work may outlast the manager: it runs outside the manager's life.
            inside = false;
            life->Leave();
            std::string failure;
            try {
                Record->Session->ReceiveData(std::move(buffer));
            } catch (const std::exception& e) {
                failure = e.what();
                if (failure.empty()) failure = "?";
            }
            Record->Finishing.store(true);
            inside = life->Enter();
            if (!inside) return;
            if (!failure.empty())
                throw EQVLException(40513, std::string(msg::CommandSectionError) + failure);
            break;
        }
        if (Code != pccConnect && inside) FinishCommand(Record, expected);
    } catch (const EQVLException& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        if (!inside) return;
        if (Code != pccConnect) FinishCommand(Record, expected);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ",
                          e.NativeError(), e.what());
    } catch (const std::exception& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        if (!inside) return;
        if (Code != pccConnect) FinishCommand(Record, expected);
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
        const bool verified = Record->ConnectVerified.load();
        NoteRefused(host, verified);
        if (verified && FHost != nullptr) FHost->NoteRefusedConnect(host);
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
        // Connected before the answer leaves: a stop that comes once the client has its answer
        // finds the session connected and tells the client.
        Record->Connected.store(true);
        try {
            SendConnectAnswer(*Record, -1);
        } catch (...) {
            Record->Connected.store(false);
            throw;
        }
        // The ping thread sleeps without a deadline while no session is connected.
        {
            std::lock_guard<std::mutex> lock(FPauseLock);
            FSessionsConnected.fetch_add(1);
        }
        FPauseChanged.notify_all();
        Record->Finishing.store(true);
        if (Record->TCP && Record->Network != nullptr) {
            std::string host;
            int32_t port = 0;
            {
                std::lock_guard<std::mutex> lock(Record->FCSect);
                host = Record->RemoteHost;
                port = Record->RemotePort;
            }
            Record->Network->MarkEstablished(host, port);
        }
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
            WritePackets(Record, std::move(encoded), pccConnectAnswer);
        } catch (...) {
            Record.CurrentRequestID.store(saved);
            throw;
        }
        Record.CurrentRequestID.store(saved);
    } else {
        WritePackets(Record, std::move(encoded), pccConnectAnswer);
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

void TQVLServerConnectionManager::SendDisconnect(TQVLSrvrSession& Record, bool Wait,
                                                 TQVLThreadControl* Stop) {
    if (!FActive.load()) return;
    Record.SendStatus.store(0);
    const uint32_t delay = static_cast<uint32_t>(std::max(Record.DisconnectDelay, 0));
    const int32_t retries = std::max(Record.DisconnectRetryCount, 0);
    for (int32_t tries = 0;; ++tries) {
        SendHeaderOnly(Record, pccDisconnect, Record.CurrentRequestID.load(),
                       Record.ServerSessionID());
        if (!Wait) return;
        std::unique_lock<std::mutex> lock(Record.WaitLock);
        FClock->WaitFor(Record.WaitChanged, lock, delay, [&] {
            return Record.SendStatus.load() == -1 || (Stop && Stop->Terminated()) ||
                   !FActive.load();
        });
        if (Record.SendStatus.load() == -1 || (Stop && Stop->Terminated()) || !FActive.load())
            return;
        if (tries + 1 > retries) break;
    }
    throw EQVLException(40024, msg::CannotDisconnectRetries,
                        {std::string("client"), static_cast<int64_t>(Record.ClientSessionID),
                         static_cast<int64_t>(retries), static_cast<int64_t>(delay)});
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

void TQVLServerConnectionManager::SendDataPacket(TQVLSrvrSession& Record,
                                                 std::vector<uint8_t>& Packet, bool Message,
                                                 int32_t Point) {
    std::string host;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(Record.FCSect);
        if (Message && Record.MsgControlCode.load() == SessionEnding)
            throw EQVLException(40070, msg::MessageSessionTerminated,
                                {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record))});
        if (!Message && Record.ControlCode.load() == SessionEnding)
            throw EQVLException(40079, msg::AnswerSessionTerminated,
                                {Record.RemoteHost + ":" + std::to_string(Record.RemotePort),
                                 static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record)),
                                 static_cast<int64_t>(Point)});
        host = Record.RemoteHost;
        port = Record.RemotePort;
    }
    SendPacket(Record.Network, Packet, host, port);
}

void TQVLServerConnectionManager::WaitForAcknowledgement(
    TQVLSrvrSession& Record, const std::vector<std::vector<uint8_t>>& Packets, bool Message) {
    std::atomic<int8_t>& status = Message ? Record.MsgSendStatus : Record.SendStatus;
    std::atomic<int8_t>& state = Message ? Record.MsgControlCode : Record.ControlCode;
    std::vector<int32_t>& list = Message ? Record.MsgPacketIDsToResend : Record.PacketIDsToResend;
    // While the server waits, the listener does not count the session as busy.
    int8_t saved = SessionIdle;
    {
        std::lock_guard<std::mutex> lock(Record.FCSect);
        saved = state.load();
        if (saved != SessionEnding) state.store(SessionIdle);
    }
    Notify();
    std::vector<uint8_t> packet;
    int32_t index = 0;
    {
        std::lock_guard<std::mutex> lock(Record.ResendLock);
        index = static_cast<int32_t>(list.size());
    }
    const uint32_t resendDelay = static_cast<uint32_t>(std::max(Record.ServerResendDelay, 0));
    const uint32_t timeOut = static_cast<uint32_t>(std::max(Record.ServerSendTimeOut, 0));
    uint32_t delay = resendDelay;
    int32_t repeats = 0;
    const uint32_t start = FClock->Ticks();
    auto ending = [&] {
        return state.load() == SessionEnding || (!FActive.load() && !FOptions.RunCommandsInline);
    };
    auto endError = [&](int32_t Point) {
        if (Message)
            return EQVLException(40070, msg::MessageSessionTerminated,
                                 {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record))});
        std::lock_guard<std::mutex> lock(Record.FCSect);
        return EQVLException(40079, msg::AnswerSessionTerminated,
                             {Record.RemoteHost + ":" + std::to_string(Record.RemotePort),
                              static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record)),
                              static_cast<int64_t>(Point)});
    };
    const int32_t count = static_cast<int32_t>(Packets.size());
    while (status.load() != -1) {
        bool empty = true;
        {
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            empty = list.empty();
        }
        if (empty) {
            // A condition wait on the transport clock: the acknowledgement, the session's end
            // or the delay, never past the send time-out.
            std::unique_lock<std::mutex> lock(Record.WaitLock);
            const uint32_t now = FClock->Ticks();
            const uint32_t spent = TicksElapsed(start, now);
            const uint32_t left = spent > timeOut ? 0 : timeOut - spent + 1;
            FClock->WaitUntil(Record.WaitChanged, lock, now, std::min(delay, left), [&] {
                return status.load() == -1 || ending() ||
                       TicksElapsed(start, FClock->Ticks()) > timeOut;
            });
            lock.unlock();
            if (status.load() == -1) break;
            if (ending()) throw endError(2);
            if (TicksElapsed(start, FClock->Ticks()) > timeOut)
                throw EQVLException(40078, msg::CannotSendToClient,
                                    {std::string(Message ? "message" : "command"),
                                     static_cast<int64_t>(Record.ServerSessionID()),
                                     static_cast<int64_t>(timeOut)});
        }
        int32_t packetNo = -1;
        bool send = false;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            const int32_t entries = static_cast<int32_t>(list.size());
            if (--index < 0) index = entries - 1;
            if (entries > index) {
                if (index >= 0) {
                    packetNo = list[static_cast<size_t>(index)];
                    send = packetNo >= 0 && packetNo < count;
                } else {
                    packetNo = count - 1;
                    send = true;
                    last = true;
                }
            }
        }
        if (send) {
            packet = Packets[static_cast<size_t>(packetNo)];
            SendDataPacket(Record, packet, Message, 3);
            delay = last ? NextRepeatDelay(resendDelay, ++repeats) : resendDelay;
            if (delay == 0) delay = 300;
        }
        if (index >= 0) {
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            auto it = std::find(list.begin(), list.end(), packetNo);
            if (it != list.end()) list.erase(it);
        }
    }
    std::lock_guard<std::mutex> lock(Record.FCSect);
    if (state.load() != SessionEnding) state.store(saved);
}

void TQVLServerConnectionManager::WritePackets(TQVLSrvrSession& Record,
                                               std::vector<uint8_t> Buffer, int8_t Code) {
    const bool message = Code == pccMessage || Code == pccMessageDone;
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Record.RemoteClientID;
    h.ConnectionID = Record.ConnectionID;
    h.SessionID = Code == pccConnectAnswer ? Record.ClientSessionID : Record.ServerSessionID();
    h.RequestID = message ? Record.ServerMessageID.load() : Record.CurrentRequestID.load();
    h.ControlCode = Code;
    (message ? Record.MsgSendStatus : Record.SendStatus).store(0);
    // The packets are counted as unacknowledged bytes for as long as anybody holds them (the
    // waiting sender, the kept answer).
    std::vector<std::vector<uint8_t>> cut =
        CutBuffer(h, Buffer.data(), Buffer.size(), Record.PacketSize.load());
    const size_t bufferSize = Buffer.size();
    std::vector<uint8_t>().swap(Buffer);
    int64_t bytes = 0;
    for (const auto& p : cut) bytes += static_cast<int64_t>(p.size());
    std::shared_ptr<std::atomic<int64_t>> counter = FUnacknowledged;
    counter->fetch_add(bytes);
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> held(
        new std::vector<std::vector<uint8_t>>(std::move(cut)),
        [counter, bytes](const std::vector<std::vector<uint8_t>>* P) {
            counter->fetch_sub(bytes);
            delete P;
        });
    const std::vector<std::vector<uint8_t>>& packets = *held;
    (message ? Record.MsgSentPacketCount : Record.SentPacketCount)
        .store(static_cast<int32_t>(packets.size()));
    try {
        for (auto& packet : packets) {
            std::vector<uint8_t> copy = packet;
            SendDataPacket(Record, copy, message, 4);
        }
        if (Code == pccAnswer && bufferSize <= static_cast<size_t>(Limits().MaxBufferSize)) {
            std::lock_guard<std::mutex> lock(Record.KeptLock);
            Record.KeptAnswer = held;
            Record.KeptRequestID = h.RequestID;
        }
        if (message) {
            if (Record.MsgControlCode.load() != SessionEnding && !FOptions.RunCommandsInline)
                WaitForAcknowledgement(Record, packets, true);
            if (Record.MsgControlCode.load() == SessionEnding)
                throw EQVLException(40070, msg::MessageSessionTerminated,
                                    {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record))});
            Record.ServerMessageID.fetch_add(1);
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            Record.MsgPacketIDsToResend.clear();
        } else {
            if (Code != pccConnectAnswer && Record.ControlCode.load() != SessionEnding &&
                !FOptions.RunCommandsInline) {
                struct TAwaited {
                    std::atomic<int32_t>& A;
                    ~TAwaited() { A.store(-1); }
                } awaited{Record.AckAwaited};
                Record.AckAwaited.store(h.RequestID);
                WaitForAcknowledgement(Record, packets, false);
            }
            // An answer the client acknowledged was delivered, even when the session ended
            // (the client leaving) before this thread saw the acknowledgement.
            if (Record.SendStatus.load() != -1 && Record.ControlCode.load() == SessionEnding) {
                std::lock_guard<std::mutex> lock(Record.FCSect);
                throw EQVLException(40079, msg::AnswerSessionTerminated,
                                    {Record.RemoteHost + ":" + std::to_string(Record.RemotePort),
                                     static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Record)),
                                     5});
            }
            AdvanceRequest(Record);
        }
    } catch (...) {
        if (Code == pccMessage) {
            // The message is given up on the wire; the next one takes the next id.
            try {
                WritePackets(Record, {}, pccMessageDone);
            } catch (...) {
            }
        }
        throw;
    }
}

void TQVLServerConnectionManager::SendBuffer(TQVLTransportSession& Session,
                                             const std::vector<uint8_t>& Buffer, int8_t Code) {
    TQVLSrvrSessionRef rec = FindRecord(&Session);
    if (!rec)
        throw EQVLException(40021, msg::SessionNotConnected,
                            {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Session))});
    rec->Senders.fetch_add(1);
    struct TDone {
        TQVLSrvrSession& R;
        ~TDone() {
            R.Senders.fetch_sub(1);
            R.Wake();
        }
    } done{*rec};
    const TQVLConnectParams params = Session.FConnectParams;
    WritePackets(*rec, EncodeBuffer(params, Buffer), Code);
}

void TQVLServerConnectionManager::SendMessage(TQVLTransportSession& Session,
                                              const std::vector<uint8_t>& Buffer) {
    TQVLSrvrSessionRef rec = FindRecord(&Session);
    if (!rec)
        throw EQVLException(40021, msg::SessionNotConnected,
                            {static_cast<int64_t>(reinterpret_cast<uintptr_t>(&Session))});
    if (!rec->Session) throw EQVLException(40071, msg::MessageSessionDeleted);
    const uint32_t limit = static_cast<uint32_t>(std::max(rec->WaitForMessagesSend, 0));
    {
        std::unique_lock<std::mutex> lock(rec->WaitLock);
        const bool free = FClock->WaitFor(rec->WaitChanged, lock, limit, [&] {
            return rec->MsgControlCode.load() == SessionEnding || rec->Senders.load() == 0;
        });
        if (rec->MsgControlCode.load() == SessionEnding)
            throw EQVLException(40072, msg::MessageSessionEnded);
        if (!free)
            throw EQVLException(40073, msg::MessageSendBusy,
                                {static_cast<int64_t>(rec->ServerSessionID()),
                                 static_cast<int64_t>(limit)});
    }
    SendBuffer(Session, Buffer, pccMessage);
}

} // namespace qvl
