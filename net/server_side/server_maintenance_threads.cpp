// The long-lived maintenance threads: resend requests for holes (commands and messages), the
// session terminator and the ping thread.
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
        // The batch goes before the sleep, which has no deadline: a session handed here goes
        // when its own threads let it go, not when the next session is handed over.
        batch.clear();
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
        // The records go before the sleep: a session ended meanwhile (its connection closed)
        // must not live on in this list, holding its database and locks until the next ping.
        records.clear();
        records.shrink_to_fit();
        if (!Pause(Control, sleep, [&] { return FSessionsConnected.load() != connected; }))
            return;
    }
}

} // namespace qvl
