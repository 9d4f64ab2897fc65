// The dispatcher: the incoming queue, the listener thread and the handling of each received
// packet (connects, commands, messages and control packets), up to the start of a command.
#include "net/server_side/server_connection_manager.h"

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

void TQVLServerConnectionManager::PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                                                 const std::string& FromHost, int32_t FromPort) {
    // A packet is handled on the receive thread when nothing is queued before it and the
    // listener is not dispatching: one hand-over less per packet. Several receive threads (the
    // UDP socket's) handle packets of different connected sessions side by side: each holds
    // the dispatch lock shared and its session's dispatch gate, so a session's packets are
    // handled one at a time, and the listener, which holds the dispatch lock alone, never
    // meets them. Connects, packets of no session and bad packets take the dispatch lock
    // alone, as the listener does. The listener keeps every packet that has to wait (a busy
    // session, a receive thread that found the lock taken) and the TCP packets whose handling
    // may send (a send may wait for a slow peer and must not hold the thread that reads every
    // connection); a TCP packet of a session's next command sends nothing there and goes the
    // datagram's way. A session's packets go after its own queued packets, never after other
    // sessions': one waiting session (a busy one, a TCP repeat) holds up no other.
    if (FListenerStoped.load()) return;
    TQVLSrvrSessionRef session;
    const uint64_t connection = Network.PacketConnection();
    if (FOptions.StartListener &&
        HandleInline(Packet, Network, FromHost, FromPort, connection, session))
        return;
    QueuePacket(std::move(Packet), &Network, FromHost, FromPort, std::move(session), connection);
}

bool TQVLServerConnectionManager::HandleInline(std::vector<uint8_t>& Packet, TQVLNetwork& Network,
                                               const std::string& FromHost, int32_t FromPort,
                                               uint64_t Connection, TQVLSrvrSessionRef& Session) {
    const bool tcp = Network.Protocol() != TQVLNetwork::UDP;
    // Read without the queue's lock: every receive thread and command thread would meet on it
    // for every packet and command. A packet of a session goes after that session's queued
    // packets; one of no session (it takes the dispatch lock alone) after everything queued.
    // While the listener waits for the dispatch lock alone, packets go to the queue without
    // touching the lock, so the listener gets it even while receive threads are busy.
    const auto queued = [this] { return FQueuedCount.load() != 0; };
    const auto mustQueue = [&](const TQVLSrvrSessionRef& R) {
        return FDispatchAlone.load() || (R ? R->QueuedPackets.load() != 0 : queued());
    };
    bool inlineOK = false;
    TQVLSrvrSessionRef rec = InlineSession(Packet, tcp, inlineOK);
    Session = rec;
    if (mustQueue(rec)) return false;
    if (rec && !inlineOK) return false;
    if (tcp && !rec) return false;
    if (FOnEndpoint && FEndpointHeld != nullptr) {
        // A command thread waiting on the endpoint: connects and packets of no session go to
        // the listener, and the record stays held until the thread's command is done.
        if (!rec) return false;
        if (std::find(FEndpointHeld->begin(), FEndpointHeld->end(), rec) == FEndpointHeld->end())
            FEndpointHeld->push_back(rec);
    }
    std::shared_lock<std::shared_mutex> shared(FDispatchLock, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(FDispatchLock, std::defer_lock);
    std::unique_lock<std::mutex> gate;
    if (rec) {
        if (!shared.try_lock()) return false;
        gate = std::unique_lock<std::mutex>(rec->DispatchGate, std::try_to_lock);
        if (!gate.owns_lock()) return false;
    } else if (!alone.try_lock()) {
        return false;
    }
    if (mustQueue(rec)) return false;
    TEntry entry;
    entry.Packet = std::move(Packet);
    entry.Network = &Network;
    entry.FromHost = FromHost;
    entry.FromPort = FromPort;
    entry.Connection = Connection;
    entry.Known = rec;
    const THandled handled = HandlePacketReported(entry, nullptr);
    if (handled == THandled::Done) return true;
    Packet = std::move(entry.Packet); // a busy session: the listener keeps it
    return false;
}

TQVLServerConnectionManager::THandled
TQVLServerConnectionManager::HandlePacketReported(TEntry& Entry, const TQVLThreadControl* Control) {
    try {
        return HandlePacket(Entry);
    } catch (const EQVLException& e) {
        ReportListenerError(nullptr, e.NativeError(), e.what());
    } catch (const std::exception& e) {
        const std::string name = Control ? Control->Name() : "Server Command listener";
        DoOnConnectionError(ErrProcessListener, -1,
                            name + " - Error in Execute method: " + e.what());
    }
    return THandled::Done;
}

TQVLSrvrSessionRef TQVLServerConnectionManager::InlineSession(const std::vector<uint8_t>& Packet,
                                                              bool TCP, bool& Inline) {
    Inline = false;
    TQVLPacketHeader header;
    if (!ReadPacketHeader(Packet.data(), Packet.size(), header)) return nullptr;
    if (std::memcmp(header.Signature, ClientPacketSignature, 4) != 0) return nullptr;
    if (header.DestinationID != FServerID || IsConnectCode(header.ControlCode)) return nullptr;
    if (!IsPacketCrcValid(Packet.data(), Packet.size())) return nullptr;
    TQVLSrvrSessionRef rec = FindPacketSession(header);
    if (!rec || rec->RemoteClientID != header.SourceID) return nullptr;
    Inline = !TCP || TCPInline(*rec, header);
    return rec;
}

bool TQVLServerConnectionManager::TCPInline(const TQVLSrvrSession& Record,
                                            const TQVLPacketHeader& Header) const {
    switch (ServerPacketKind(Header.ControlCode)) {
    case TQVLPacketKind::Data: {
        // A packet of a request not yet received is stored (or stands for the acknowledgement
        // of the last answer, or waits for the session); repeats of a request received whole
        // are answered from the dispatcher.
        const int32_t current = Record.CurrentRequestID.load();
        return Header.RequestID > current ||
               (Header.RequestID == current && !Record.CommandRunning() &&
                Record.ReceiveStatus.load() != RecvStatusComplete);
    }
    case TQVLPacketKind::Control:
        // The acknowledgements of an answer and of a message and a ping only mark the record
        // and wake its sender; resend requests, the disconnect and the message's end send.
        return IsQuietControl(Header.ControlCode);
    default:
        return false;
    }
}

void TQVLServerConnectionManager::QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network,
                                              const std::string& FromHost, int32_t FromPort,
                                              std::shared_ptr<TQVLSrvrSession> Session,
                                              uint64_t Connection) {
    if (FListenerStoped.load()) return;
    const TQVLServerLimits& limits = Limits();
    std::string key;
    key.reserve(24 + FromHost.size() + PacketHeaderSize);
    const uintptr_t net = reinterpret_cast<uintptr_t>(Network);
    const uint32_t size = static_cast<uint32_t>(Packet.size());
    key.append(reinterpret_cast<const char*>(&net), sizeof net);
    key.append(reinterpret_cast<const char*>(&FromPort), sizeof FromPort);
    key.append(reinterpret_cast<const char*>(&Connection), sizeof Connection);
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
            entry.Connection = Connection;
            entry.Key = std::move(key);
            entry.Queued = ++FQueuedTotal;
            if (Session) Session->QueuedPackets.fetch_add(1);
            entry.Session = std::move(Session);
            if (connect)
                FIncomingPackets.push_front(std::move(entry));
            else
                FIncomingPackets.push_back(std::move(entry));
            FQueuedCount.store(FIncomingPackets.size());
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
    // With nothing queued there is nothing to look at again: neither the lock nor the wake.
    // A packet queued after this read wakes the listener itself.
    if (FQueuedCount.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        ++FQueueGeneration;
        // With nothing queued the listener has nothing to look at again: it is not woken.
        if (FIncomingPackets.empty()) return;
    }
    FQueueChanged.notify_all();
}

void TQVLServerConnectionManager::ForgetQueued(TEntry& Entry) {
    FQueuedBytes -= Entry.Bytes;
    FQueuedKeys.erase(Entry.Key);
    if (Entry.Session) Entry.Session->QueuedPackets.fetch_sub(1);
    Entry.Session.reset();
}

size_t TQVLServerConnectionManager::QueuedPacketCount() {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FIncomingPackets.size();
}

uint64_t TQVLServerConnectionManager::QueuedPacketTotal() {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FQueuedTotal;
}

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
        {
            // A packet of a connected session is handled as a receive thread handles one,
            // beside other sessions' packets (the dispatch lock shared, the session's gate);
            // anything else (a connect, a packet of no session) with the dispatch lock alone.
            // A long wait for the lock would be the listener's only: the receive threads'
            // packets go to the queue while it waits.
            std::shared_lock<std::shared_mutex> shared(FDispatchLock, std::defer_lock);
            std::unique_lock<std::shared_mutex> alone(FDispatchLock, std::defer_lock);
            std::unique_lock<std::mutex> gate;
            const TQVLSrvrSessionRef session = entry.Session;
            if (session && session->ControlCode.load() != SessionEnding) {
                shared.lock();
                gate = std::unique_lock<std::mutex>(session->DispatchGate);
                entry.Known = session;
            } else {
                FDispatchAlone.store(true);
                alone.lock();
                FDispatchAlone.store(false);
            }
            handled = HandlePacketReported(entry, Control);
        }
        lock.lock();
        FEntryInHand = nullptr;
        if (handled == THandled::Done) {
            ForgetQueued(entry);
            it = FIncomingPackets.erase(it);
            FQueuedCount.store(FIncomingPackets.size());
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
            ForgetQueued(entry);
            it = FIncomingPackets.erase(it);
            FQueuedCount.store(FIncomingPackets.size());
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
    TQVLSrvrSessionRef rec = std::move(Entry.Known);
    // A session that ended since its packet was checked is looked for again, as before.
    if (rec && rec->ControlCode.load() != SessionEnding) return HandleSessionPacket(rec, Entry, header);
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

    rec = FindPacketSession(header);
    if (!rec) {
        if (!IsConnectCode(code)) ReplyUnknownSession(Entry, header);
        return THandled::Done;
    }
    if (rec->RemoteClientID != header.SourceID) return THandled::Done;
    return HandleSessionPacket(rec, Entry, header);
}

TQVLServerConnectionManager::THandled
TQVLServerConnectionManager::HandleSessionPacket(const TQVLSrvrSessionRef& rec, TEntry& Entry,
                                                 TQVLPacketHeader& header) {
    const int8_t code = header.ControlCode;
    if (rec->ControlCode.load() == SessionEnding) return THandled::Done;
    // Only a session's dispatcher writes its address (one packet of a session at a time), so
    // it reads it without the lock; the lock is taken only for a change, rare (a client whose
    // address moved), where every packet took it before.
    if (rec->KeepConnection &&
        (rec->RemotePort != Entry.FromPort || rec->RemoteHost != Entry.FromHost)) {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        rec->RemoteHost = Entry.FromHost;
        rec->RemotePort = Entry.FromPort;
        rec->RemoteConnection = Entry.Connection;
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
    const int8_t sent = rec->SendStatus.load();
    if (previous >= 0 && previous == rec->AckAwaited.load() &&
        previous == rec->CurrentRequestID.load() && (sent == 0 || sent == -1)) {
        // The client sends its next request only once it holds the answer: the request
        // acknowledges the answer (the client leaves its acknowledgement to it). The command's
        // work is done once its answer is acknowledged, so the new command waits for that
        // thread (Finishing) instead of asking it to stop, and runs on it next: the packet is
        // stored before the thread is woken, so the thread finds the command pending and the
        // session costs one wake-up per round trip. An answer acknowledged alone just before
        // (a client's late acknowledgement) goes the same way while its thread still ends the
        // old command: counted busy, the request went through the listener.
        if (sent == 0) {
            rec->SendStatus.store(-1);
            std::lock_guard<std::mutex> lock(rec->ResendLock);
            rec->PacketIDsToResend.clear();
        }
        {
            std::lock_guard<std::mutex> lock(rec->FCSect);
            if (rec->HandOver.load() == TQVLCommandHandOver::Running &&
                rec->RunningRequestID.load() == previous)
                rec->HandOver.store(TQVLCommandHandOver::Finishing);
        }
        try {
            HandleByCode(rec, Entry, header);
        } catch (...) {
            rec->Wake();
            throw;
        }
        rec->Wake();
        return THandled::Done;
    }
    switch (CheckBusyAndRepeats(rec, header)) {
    case TStep::Busy:
        Entry.DeferLimit = static_cast<uint32_t>(std::clamp(rec->ServerRequestDelay / 4, 17, 100));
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
    return Header.RequestID == current && Record.CommandRunning() &&
           Record.HandOver.load() != TQVLCommandHandOver::Finishing &&
           Record.SendStatus.load() != 0 && Header.RequestID <= Record.RunningRequestID.load();
}

TQVLServerConnectionManager::TStep
TQVLServerConnectionManager::CheckBusyAndRepeats(const TQVLSrvrSessionRef& Record,
                                                 const TQVLPacketHeader& Header) {
    if (Header.RequestID < Record->CurrentRequestID.load() && Header.ControlCode >= pccLastPacket) {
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
    if (Header.RequestID == Record->CurrentRequestID.load() &&
        Header.RequestID == Record->RunningRequestID.load() && Record->CommandRunning()) {
        // The client repeats a packet of the command being executed: the command goes without
        // an acknowledgement until its answer, so this is a command running past the client's
        // resend delay (or a lost answer). Acknowledged; it never runs twice.
        SendReceived(*Record, false, Header.RequestID);
        return TStep::Drop;
    }
    if (IsBusy(*Record, Header)) return TStep::Busy;
    const int32_t current = Record->CurrentRequestID.load();
    if (Header.RequestID < current) return TStep::Drop; // a packet of an answered request
    if (!Record->CommandRunning()) return TStep::Go;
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
    // The kept packets were stamped before they were kept and never change: they go as they
    // stand, from the answer held here.
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> kept;
    {
        std::lock_guard<std::mutex> lock(Record->KeptLock);
        kept = Record->KeptAnswer;
    }
    if (!kept) return;
    std::string host;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->ControlCode.load() == SessionEnding) return;
        host = Record->RemoteHost;
        port = Record->RemotePort;
    }
    if (PacketNo < 0) {
        for (const auto& p : *kept)
            SendStampedPacket(Record->Network, p, host, port);
    } else if (static_cast<size_t>(PacketNo) < kept->size()) {
        SendStampedPacket(Record->Network, (*kept)[static_cast<size_t>(PacketNo)], host, port);
    }
}

TQVLServerConnectionManager::THandled
TQVLServerConnectionManager::HandleConnect(TEntry& Entry, const TQVLPacketHeader& Received) {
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
        if (rec->CommandRunning() || rec->ControlCode.load() != SessionIdle) return THandled::Done;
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
        rec->RemoteConnection = Entry.Connection;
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
            AddSessionLocked(rec);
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
    const bool connect = IsConnectCode(Header.ControlCode);
    // The first record of the table with this connection and server session id, from its
    // shard of the index: the table's lock is not taken on a session's packet.
    if (!connect) return FindIndexed(Header.ConnectionID, Header.SessionID);
    std::lock_guard<std::mutex> lock(FSessionsLock);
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
                                      std::string(msg::CannotSendAcknowledgement) + " " + e.what());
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
    case pccCommandReceived: {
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
            if (IsConnectCode(code) || Header.RequestID != Record->CurrentRequestID.load()) return;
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
                if (code < pccLastPacket && Record->ReceiveStatus.load() != RecvStatusHoles) return;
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
    for (auto& r : stale) {
        // Under the connect gate, which the connect's answer takes: a connect answered since
        // the look above has a client that holds its answer, and stays; one not answered yet
        // ends here, and its connect sends nothing after.
        std::lock_guard<std::mutex> gate(r->ConnectGate);
        if (r->Connected.load()) continue;
        EndSession(r->Session.get(), false);
    }
}

int32_t TQVLServerConnectionManager::PendingConnectCount() {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    return static_cast<int32_t>(std::count_if(FSessions.begin(), FSessions.end(),
                                              [](const auto& r) { return !r->Connected.load(); }));
}

} // namespace qvl
