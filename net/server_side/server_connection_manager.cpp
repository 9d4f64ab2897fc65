#include "net/server_side/server_connection_manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_manager_internal.h"

namespace qvl {

using namespace server_detail;

namespace {

std::mutex FactoryLock;
TQVLServerSessionFactory ProcessFactory;

} // namespace

void SetServerSessionFactory(TQVLServerSessionFactory Factory) {
    std::lock_guard<std::mutex> lock(FactoryLock);
    ProcessFactory = std::move(Factory);
}

TQVLServerSessionFactory GetServerSessionFactory() {
    std::lock_guard<std::mutex> lock(FactoryLock);
    return ProcessFactory;
}

// ---- creation, shutdown and the session table --------------------------------------------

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
        s.ReceiveThreads = ServerReceiveThreads();
        // A command thread waiting for its answer's acknowledgement receives on the socket
        // itself: the client's next command wakes the thread that runs it.
        s.CallerReceives = true;
        // Each client gets a socket of its own, which its session's command thread waits on:
        // one client's command wakes that one thread (AttachPeer).
        s.Peers = true;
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
        s.ReceiveThreads = ServerReceiveThreads();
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
    // Every client is told once; nobody waits for its answer. Set before the table is read: a
    // session not in it yet sees the stop before its connect answer could leave.
    FStopping.store(true);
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
    // Receiving stops before the queue is emptied, so nothing is queued after it. The UDP
    // socket's stop closes the clients' own sockets the ended sessions left (none, unless a
    // session ended meanwhile is still giving its own back).
    if (FNetwork) FNetwork->Stop();
    if (FNetworkTCP) FNetworkTCP->Stop();
    {
        std::lock_guard<std::mutex> lock(FPeersLock);
        FPeers.clear();
    }
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        for (TEntry& entry : FIncomingPackets)
            ForgetQueued(entry);
        FIncomingPackets.clear();
        FQueuedCount.store(0);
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

void TQVLSrvrSession::Wake() {
    { std::lock_guard<std::mutex> lock(WaitLock); }
    Wakes.Move();
    const void* waiter = EndpointWaiter.load();
    if (waiter != nullptr && waiter != ThisThread()) {
        if (!TCP) {
            // The record holds its peer while it lives: the pointer stays valid here.
            if (TQVLUDPPeer* peer = PeerWaiter.load(); peer != nullptr) {
                if (Network != nullptr) Network->WakePeer(*peer);
            } else if (Network != nullptr) {
                Network->WakeCaller();
            }
        } else if (const int fd = EndpointFd.load(); fd >= 0) {
            const uint64_t one = 1;
            if (write(fd, &one, sizeof one) < 0) { /* a wake is pending already */
            }
        }
    }
    WaitChanged.notify_all();
}

void TQVLServerConnectionManager::AttachPeer(TQVLSrvrSession& Record) {
    if (Record.TCP || Record.Network == nullptr) return;
    std::lock_guard<std::mutex> lock(Record.FCSect);
    // A session that ends meanwhile has been marked under this lock: it never takes a peer
    // after its end gave its own back.
    if (Record.PeerCounted || Record.ControlCode.load() == SessionEnding) return;
    const std::string key = Record.RemoteHost + ":" + std::to_string(Record.RemotePort);
    std::lock_guard<std::mutex> peers(FPeersLock);
    auto it = FPeers.find(key);
    if (it == FPeers.end()) {
        std::shared_ptr<TQVLUDPPeer> peer = Record.Network->OpenPeer(Record.RemoteHost,
                                                                     Record.RemotePort);
        if (!peer) return; // served through the endpoint
        it = FPeers.emplace(key, TPeerUse{std::move(peer), 0}).first;
    }
    ++it->second.Sessions;
    Record.Peer = it->second.Peer;
    Record.OwnPeer.store(Record.Peer.get());
    Record.PeerKey = key;
    Record.PeerCounted = true;
}

void TQVLServerConnectionManager::DetachPeer(TQVLSrvrSession& Record) {
    std::shared_ptr<TQVLUDPPeer> last;
    {
        std::lock_guard<std::mutex> lock(Record.FCSect);
        if (!Record.PeerCounted) return;
        Record.PeerCounted = false;
        std::lock_guard<std::mutex> peers(FPeersLock);
        auto it = FPeers.find(Record.PeerKey);
        if (it != FPeers.end() && --it->second.Sessions <= 0) {
            last = std::move(it->second.Peer);
            FPeers.erase(it);
        }
    }
    // A thread still waiting on it is woken and leaves before the socket closes; the record
    // keeps the object itself. What the socket still held is handed on here, on a thread that
    // holds no lock of the manager: unless the stop has begun (a connect refused by the stop
    // ends its session under its connect gate, and nothing is served any more).
    if (last && Record.Network != nullptr) Record.Network->ClosePeer(*last, !FStopping.load());
}

size_t TQVLServerConnectionManager::PeerCount() {
    std::lock_guard<std::mutex> lock(FPeersLock);
    return FPeers.size();
}

bool TQVLManagerLife::Enter() {
    int64_t state = FState.load();
    do {
        if ((state & Ended) != 0) return false;
    } while (!FState.compare_exchange_weak(state, state + 1));
    return true;
}

void TQVLManagerLife::Leave() {
    // End tests the count under FLock before it sleeps: the last one out takes the lock before
    // it wakes End, so the wake never falls between End's test and its sleep.
    if (FState.fetch_sub(1) - 1 != Ended) return;
    std::lock_guard<std::mutex> lock(FLock);
    FChanged.notify_all();
}

bool TQVLManagerLife::End(uint32_t WaitMilliseconds) {
    FState.fetch_or(Ended);
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(WaitMilliseconds),
                             [&] { return FState.load() == Ended; });
}

bool TQVLManagerLife::Alive() const {
    return (FState.load() & Ended) == 0;
}

namespace {

template <class Map, class Key>
void DropIndexed(Map& Index, const Key& K, const TQVLSrvrSessionRef& Record) {
    const auto found = Index.find(K);
    if (found == Index.end()) return;
    auto& same = found->second;
    same.erase(std::remove(same.begin(), same.end(), Record), same.end());
    if (same.empty()) Index.erase(found);
}

} // namespace

void TQVLServerConnectionManager::AddSessionLocked(const TQVLSrvrSessionRef& Record) {
    const uint64_t key = SessionKey(Record->ConnectionID, Record->ServerSessionID());
    const TQVLTransportSession* session = Record->Session.get();
    TIndexShard& shard = IndexShardOf(key);
    TIndexShard& bySession = IndexShardOf(session);
    FSessions.push_back(Record);
    bool keyed = false;
    try {
        {
            std::lock_guard<std::mutex> lock(shard.Lock);
            shard.Records[key].push_back(Record);
            keyed = true;
        }
        std::lock_guard<std::mutex> lock(bySession.Lock);
        bySession.BySession[session].push_back(Record);
    } catch (...) {
        if (keyed) {
            std::lock_guard<std::mutex> lock(shard.Lock);
            DropIndexed(shard.Records, key, Record);
        }
        FSessions.pop_back();
        throw;
    }
}

void TQVLServerConnectionManager::RemoveSessionLocked(
    std::vector<TQVLSrvrSessionRef>::iterator Where) {
    const TQVLSrvrSessionRef& record = *Where;
    const uint64_t key = SessionKey(record->ConnectionID, record->ServerSessionID());
    const TQVLTransportSession* session = record->Session.get();
    {
        TIndexShard& shard = IndexShardOf(key);
        std::lock_guard<std::mutex> lock(shard.Lock);
        DropIndexed(shard.Records, key, record);
    }
    {
        TIndexShard& shard = IndexShardOf(session);
        std::lock_guard<std::mutex> lock(shard.Lock);
        DropIndexed(shard.BySession, session, record);
    }
    FSessions.erase(Where);
}

TQVLSrvrSessionRef TQVLServerConnectionManager::FindIndexed(int32_t ConnectionID,
                                                            int32_t SessionID) {
    const uint64_t key = SessionKey(ConnectionID, SessionID);
    TIndexShard& shard = IndexShardOf(key);
    std::lock_guard<std::mutex> lock(shard.Lock);
    const auto found = shard.Records.find(key);
    return found == shard.Records.end() ? nullptr : found->second.front();
}

TQVLSrvrSessionRef TQVLServerConnectionManager::FindRecord(const TQVLTransportSession* Session) {
    if (Session == nullptr) return nullptr;
    // The last record of the table with that session, from its shard of the index.
    TIndexShard& shard = IndexShardOf(Session);
    std::lock_guard<std::mutex> lock(shard.Lock);
    const auto found = shard.BySession.find(Session);
    return found == shard.BySession.end() ? nullptr : found->second.back();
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

} // namespace qvl
