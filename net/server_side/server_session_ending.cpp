// Ending sessions: the end of a record, a reset connection, the terminator's disconnects and
// the stop's notices.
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

void TQVLServerConnectionManager::EndSession(const TQVLTransportSession* Session,
                                             bool SkipCommandThread) {
    if (Session == nullptr) return;
    TQVLSrvrSessionRef rec;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
            if ((*it)->Session.get() == Session) {
                rec = *it;
                RemoveSessionLocked(std::next(it).base());
                break;
            }
    }
    if (!rec) return;
    // Packets of the session queued from now on came when it had gone: they are not purged
    // below, and the listener answers them with a disconnect as any packet of no session.
    uint64_t queuedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        queuedBefore = FQueuedTotal;
    }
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
    PurgeSessionPackets(*rec, queuedBefore);
    FreeRecordPackets(*rec);
    // The client's own socket is given back (the last session of its address closes it), after
    // the purge: a packet its waiting command thread or the close itself reads from now on is
    // one of a session that has gone, which the listener answers with a disconnect.
    DetachPeer(*rec);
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

void TQVLServerConnectionManager::RemoteDisconnected(TQVLNetwork& Network, const std::string&,
                                                     int32_t, uint64_t Connection) {
    // Never on the socket's receive thread, nor behind sends and deliveries: the sessions end
    // on a thread of their own. Only the sessions of the connection that ended end, matched by
    // its number on the endpoint that lost it, not by the peer's address and port: a UDP
    // client's port number may well be that of another client's TCP connection (the two
    // protocols number their ports apart), and a new connection may come from the same address
    // and port and connect a session before this runs. Those sessions are alive.
    const TQVLNetwork* network = &Network;
    if (!FEndingPool) return;
    FEndingPool->Run([this, network, Connection] {
        if (FOptions.OnStep) FOptions.OnStep(TQVLServerStep::LostPeerEnds);
        std::vector<TQVLSrvrSessionRef> matching;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
                if ((*it)->Network != network) continue;
                std::lock_guard<std::mutex> rl((*it)->FCSect);
                if ((*it)->RemoteConnection == Connection) matching.push_back(*it);
            }
        }
        for (auto& r : matching) EndSession(r->Session.get(), false);
    });
}

void TQVLServerConnectionManager::PurgeSessionPackets(TQVLSrvrSession& Record,
                                                      uint64_t QueuedBefore) {
    if (!Record.Session) return;
    const int32_t sid = Record.ServerSessionID();
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FIncomingPackets.empty()) return;
    auto it = FIncomingPackets.begin();
    while (it != FIncomingPackets.end()) {
        // In a dispatcher's hands, or queued when the session had gone.
        if (&*it == FEntryInHand || it->Queued > QueuedBefore) {
            ++it;
            continue;
        }
        TQVLPacketHeader h;
        if (ReadPacketHeader(it->Packet.data(), it->Packet.size(), h) && h.SessionID == sid &&
            h.ConnectionID == Record.ConnectionID && !IsConnectCode(h.ControlCode)) {
            ForgetQueued(*it);
            it = FIncomingPackets.erase(it);
            FQueuedCount.store(FIncomingPackets.size());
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
            if (FOptions.OnStep) FOptions.OnStep(TQVLServerStep::StopTellsSession);
            std::lock_guard<std::mutex> gate(r->ConnectGate);
            if (r->Connected.load()) SendDisconnect(*r, false, nullptr);
        } catch (...) {
        }
        try {
            EndSession(r->Session.get(), false);
        } catch (...) {
        }
    }
}

} // namespace qvl
