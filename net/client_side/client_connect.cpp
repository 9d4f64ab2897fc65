// Connecting and disconnecting client sessions: the connect request and its answer, the
// tuning of the connection parameters, the ending of sessions and of lost connections.
#include "net/client_side/client_connection_manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "net/client_side/client_manager_internal.h"

namespace qvl {

using namespace client_detail;

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

void TQVLClientConnectionManager::Connect(const TQVLClientTransportSessionRef& Session,
                                          bool ListenOnly, bool Tune) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    auto& p = Session->FConnectParams;
    if (ListenOnly) {
        // Listen-only sessions share the id -1 and leave the counter alone.
        Session->SetSessionID(-1);
    } else {
        std::lock_guard<std::mutex> lock(FCSect);
        Session->SetSessionID(FSessionID);
        --FSessionID;
        // The ids count downwards and step over -1, which is kept for listen-only sessions: after
        // 0 the counter goes to -2.
        if (FSessionID == -1) --FSessionID;
    }
    // A session that already has a record keeps it: nothing is sent, and only the manager-wide
    // settings at the end of this method are applied.
    TQVLClntSessionRef rec = RecordOf(Session.get());
    if (!rec) {
        const int32_t protocol = p.Protocol == qvlTCP ? TQVLNetwork::TCP : TQVLNetwork::UDP;
        // The connection is chosen (or made) and the record listed on it under one lock, which
        // the release of a connection takes too: a connection is never let go between a new
        // session's choice of it and its record.
        std::unique_lock<std::mutex> choice(FChoiceLock);
        // A TCP session without a fixed local port may share a connection to the same server. A
        // null result here means that the bound is not reached yet and a new connection is to be
        // made.
        const bool ownTCP = protocol == TQVLNetwork::TCP && p.LocalPort == 0;
        TConnectionRef conn = ownTCP ? SharedTCPConnection(p.RemoteHost, p.RemotePort) : nullptr;
        bool fresh = false;
        if (!conn && !(protocol == TQVLNetwork::TCP && p.LocalPort == 0)) {
            std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
            for (const auto& c : FConnections) {
                // Protocol and local port are enough for UDP, where one endpoint can serve
                // sessions to several servers. A TCP connection has one remote end, so host and
                // port must match as well.
                if (c->Protocol != protocol || c->LocalPort != p.LocalPort) continue;
                if (protocol == TQVLNetwork::TCP &&
                    (c->RemoteHost != p.RemoteHost || c->RemotePort != p.RemotePort))
                    continue;
                conn = c;
                break;
            }
        }
        if (!conn) {
            fresh = true;
            conn = std::make_shared<TConnection>();
            TQVLNetwork::TSettings s;
            s.Protocol = protocol;
            s.LocalHost = p.LocalHost;
            s.LocalPort = p.LocalPort;
            s.RemoteHost = p.RemoteHost;
            s.RemotePort = p.RemotePort;
            s.PacketSize = 65507;
            s.CallerReceives = true;
            // Frames are limited to the session's packet size, held between 128 and 1000000000: a
            // PacketSize of 50 gives 128. RequestPacketSize below has the same floor.
            s.MaxFrameLength = static_cast<uint32_t>(std::clamp(p.PacketSize, 128, 1000000000));
            s.ConnectTimeOut = static_cast<uint32_t>(std::max(p.ConnectDelay, 1000));
            // An endpoint is not counted among the manager's threads: MaxThreadCount bounds the
            // threads that deliver the server's messages, and counted endpoints held it at its
            // bound once a process had that many sessions, so no message was delivered again.
            conn->Network = std::make_unique<TQVLNetwork>(this, s);
            conn->Protocol = protocol;
            // For UDP the port is read back from the endpoint, so a later session that names this
            // port finds it in the search above.
            conn->LocalPort = protocol == TQVLNetwork::UDP ? conn->Network->LocalPort() : p.LocalPort;
            conn->RemoteHost = p.RemoteHost;
            conn->RemotePort = p.RemotePort;
            std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
            conn->ID = ++FConnectionID;
            FConnections.push_back(conn);
        }
        if (!fresh) conn->Shared.store(true);
        // The session's parameters take over the port of the connection. For a shared TCP
        // connection that is still 0, the value by which TCPConnectionsTo recognises it.
        p.LocalPort = conn->LocalPort;
        rec = std::make_shared<TQVLClntSession>();
        rec->Session = Session;
        rec->Serial = ++FSerial;
        rec->ServerSessionID = Session->SessionID();
        rec->ConnectionID = rec->RemoteConnectionID = conn->ID;
        rec->RequestPacketSize = std::max(p.PacketSize, 128);
        {
            std::lock_guard<std::shared_mutex> sessions(FSessionsLock);
            ListRecord(rec);
        }
        // Given up before the connect exchange, so that a server slow to answer does not hold up
        // the choice of a connection for other sessions.
        choice.unlock();
        std::unique_lock<std::mutex> lock(rec->FCSect);
        TakeRecord(*rec);
        if (!ListenOnly) {
            // While this is set, RemoteDisconnected does not remove the session but sets
            // ConnectionLost and wakes the wait, and the failure is handled here.
            rec->InConnect = true;
            try {
                BuildConnectRequest(rec, lock);
                // Tested first, because a lost connection also sets ControlCode to -1 and would
                // otherwise look like a session that was ended locally.
                if (rec->ConnectionLost)
                    throw EQVLException(40039, msg::CannotConnectServer,
                                        {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
                // DeleteClientSession sets both to -1: the session was removed while it was
                // connecting. There is no answer to read, so the call ends without an error and
                // without touching the manager-wide settings below.
                if (rec->SendStatus == -1 && rec->ControlCode == -1) {
                    GiveRecord(*rec);
                    return;
                }
                // ControlCode alone is -1: the session was told to stop before its request went
                // through.
                if (rec->SendStatus != -1)
                    throw EQVLException(40039, msg::CannotConnectServer,
                                        {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
                rec->PacketIDsToResend.clear();
                std::vector<uint8_t> answer = ReceiveLocked(rec, lock, false);
                // Until now ServerSessionID held the id chosen on this side; from here on it is
                // the one read from the server's answer.
                rec->ServerSessionID =
                    ReadConnectAnswer(answer.data(), answer.size(), p.UseServerSettings, p);
                rec->RemoteConnectionID = rec->ConnectionID;
                rec->InConnect = false;
            } catch (...) {
                rec->InConnect = false;
                // Read while the record is still locked, since the decision to connect again is
                // made after the unlock.
                const bool lost = rec->ConnectionLost;
                GiveRecord(*rec);
                // RemoveSession locks this same mutex, which a thread must not lock twice. An
                // error of the removal is dropped so that the original one reaches the caller.
                lock.unlock();
                try {
                    RemoveSession(Session.get());
                } catch (...) {
                }
                // A new connection of its own that the server closed before the session was
                // connected: a server that takes no more connections from this host closes
                // them at once. The session goes over one of the connections it kept.
                if (lost && fresh && ownTCP && LearnTCPBound(p.RemoteHost, p.RemotePort))
                    return Connect(Session, ListenOnly, Tune);
                throw;
            }
        }
        GiveRecord(*rec);
        lock.unlock();
        // Tuning sends and receives over the finished session, so it runs after the record is
        // given back and unlocked. If it fails, the session is removed and the error passed on.
        if (!ListenOnly && Tune && p.ConnectionParamsTunning) {
            try {
                TuneConnectionParamaters(Session);
            } catch (...) {
                try {
                    RemoveSession(Session.get());
                } catch (...) {
                }
                throw;
            }
        }
    }
    // These two settings belong to the manager, so the session that connected last decides them. A
    // MaxThreadCount of 0 or less means no practical limit, and the receive time-out is read after
    // tuning may have changed it.
    SetMaxThreadCount(p.MaxThreadCount > 0 ? p.MaxThreadCount : 2147483647);
    FReceiveTimeOut.store(p.ReceiveTimeOut);
}

// Collects the TCP connections to one server that were made without a fixed local port; those
// bound to a port of their own are left out and do not count towards the bound. It takes
// FConnectionsLock itself, so a caller must not hold that lock.
std::vector<TQVLClientConnectionManager::TConnectionRef>
TQVLClientConnectionManager::TCPConnectionsTo(const std::string& Host, int32_t Port) {
    std::vector<TConnectionRef> toServer;
    std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
    for (const auto& c : FConnections)
        if (c->Protocol == TQVLNetwork::TCP && c->LocalPort == 0 && c->RemoteHost == Host &&
            c->RemotePort == Port)
            toServer.push_back(c);
    return toServer;
}

// Takes the number of connections still listed to this server as its bound. With two left the
// bound is 2, and the next SharedTCPConnection finds 2 < 2 false and returns one of them instead
// of asking for a third. FChoiceLock keeps new sessions from choosing in between.
bool TQVLClientConnectionManager::LearnTCPBound(const std::string& Host, int32_t Port) {
    std::lock_guard<std::mutex> choice(FChoiceLock);
    const size_t kept = TCPConnectionsTo(Host, Port).size();
    // A bound of 0 must not be stored: SharedTCPConnection would then pick from an empty list.
    if (kept == 0) return false;
    std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
    FTCPBounds[Host + ":" + std::to_string(Port)] = kept;
    return true;
}

// Returns null while fewer connections than the bound exist, which tells Connect to make one, and
// otherwise the least used connection. Connect calls it with FChoiceLock held, so the count still
// holds when the new connection is listed.
TQVLClientConnectionManager::TConnectionRef
TQVLClientConnectionManager::SharedTCPConnection(const std::string& Host, int32_t Port) {
    const std::vector<TConnectionRef> toServer = TCPConnectionsTo(Host, Port);
    size_t bound = MaxOwnTCPConnections;
    {
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        const auto learned = FTCPBounds.find(Host + ":" + std::to_string(Port));
        // A learned bound can only lower the built-in one, never raise it.
        if (learned != FTCPBounds.end()) bound = std::min(bound, learned->second);
    }
    if (toServer.size() < bound) return nullptr;
    // At the bound: the connection that carries the fewest sessions.
    std::vector<size_t> sessions(toServer.size(), 0);
    {
        std::lock_guard<std::shared_mutex> lock(FSessionsLock);
        for (size_t i = 0; i < toServer.size(); ++i) {
            const auto on = FConnectionIndex.find(toServer[i]->ID);
            // A connection without an entry in the index carries no sessions and keeps its count
            // of 0.
            if (on != FConnectionIndex.end()) sessions[i] = on->second.size();
        }
    }
    // The first of equal counts wins: with 3, 1 and 1 sessions the second connection is taken.
    return toServer[static_cast<size_t>(std::min_element(sessions.begin(), sessions.end()) -
                                        sessions.begin())];
}

// Sends the connect request until it is acknowledged, refused or out of tries. The caller holds
// Lock on the record. A normal return means only that SendStatus or ControlCode became -1; Connect
// tells success from an ended session.
void TQVLClientConnectionManager::BuildConnectRequest(const TQVLClntSessionRef& Record,
                                                      std::unique_lock<std::mutex>& Lock) {
    auto& p = Record->Session->FConnectParams;
    Record->AnswerStatus = RecvStatusIdle;
    Record->CurrentRequestID = 0;
    TQVLConnectRequest request;
    request.PacketSize = p.PacketSize;
    request.UseServerSettings = p.UseServerSettings;
    request.CompressionAlgorithm = p.CompressionAlgorithm;
    request.CompressionMode = p.CompressionMode;
    request.Protocol = p.Protocol;
    request.Challenge = BuildConnectChallenge(p.CryptoInfo);
    request.Application = FApplication;
    const std::vector<uint8_t> payload = qvl::BuildConnectRequest(request);
    auto conn = FindConnection(Record->ConnectionID);
    if (!conn) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Record->Session.get())});
    // The first sending is not a retry: a ConnectRetryCount of 3 gives 4 tries, and 0 or a
    // negative count gives one.
    const int32_t tries = std::max(p.ConnectRetryCount, 0) + 1;
    const uint32_t delay = static_cast<uint32_t>(std::max(p.ConnectDelay, 0));
    // Clears the connecting state on every way out, the exceptions included, so that no token
    // outlives this exchange.
    struct TConnecting {
        TQVLClntSession& R;
        ~TConnecting() {
            R.Connecting = false;
            R.ConnectToken = 0;
            R.FreshToken = false;
        }
    } connecting{*Record};
    Record->Connecting = true;
    Record->ConnectToken = 0;
    Record->FreshToken = false;
    // A refusal left from earlier would end the first wait at once. RemoteUnreachable sets this
    // field while the loop waits.
    Record->Refused = 0;
    // A fresh token sends the request again at once; a few such repeats, not counted as tries.
    int32_t tokenRepeats = 0;
    for (int32_t i = 0; i < tries;) {
        WritePackets(Record, Lock, conn, pccConnect, payload, false);
        FClock->WaitFor(Record->Changed, Lock, delay, [&] {
            return Record->SendStatus == -1 || Record->ControlCode == -1 || Record->FreshToken ||
                   Record->Refused != 0;
        });
        // Tested before the refusal and the token: once the request is through or the session is
        // ended, neither matters any more.
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
        // Nothing listens on the server's port (the system's answer to the request): retrying
        // cannot help.
        if (Record->Refused != 0)
            throw EQVLException(40164, msg::UDPClientConnectRefused,
                                {p.RemoteHost, p.RemotePort, SocketErrorText(Record->Refused)});
        if (Record->FreshToken) {
            Record->FreshToken = false;
            // The first four fresh tokens repeat the request without using up a try; from the
            // fifth on each counts as one. With a single try the request is thus sent at most five
            // times.
            if (++tokenRepeats <= 4) continue;
        }
        ++i;
    }
    throw EQVLException(40023, msg::CannotConnectRetries,
                        {"server", p.ServerID, p.ConnectRetryCount, p.ConnectDelay});
}

// Times the round trip of a test buffer, derives both time-outs of the session from it and reports
// the measured time to the server. Connect calls it only once the session is connected.
void TQVLClientConnectionManager::TuneConnectionParamaters(
    const TQVLClientTransportSessionRef& Session) {
    auto& p = Session->FConnectParams;
    const uint32_t start = FClock->Ticks();
    // The product is formed in 64 bits so that large settings cannot overflow it. Both factors are
    // at least 1, and the buffer below is cut at 64 MiB.
    const int64_t size = static_cast<int64_t>(std::max(p.PacketSize - PacketHeaderSize, 1)) *
                         std::max(p.TestPacketCount, 1);
    std::vector<uint8_t> test(static_cast<size_t>(std::min<int64_t>(size, 64 << 20)), 0x5A);
    SendBuffer(Session, test, pccTestBufferPlain);
    (void)ReceiveBuffer(Session);
    // Looked up only after the exchange, as the session may have been removed in the meantime.
    auto rec = RecordOf(Session.get());
    if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    uint32_t answerTime;
    {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        // An answer within the same tick counts as 1, so the time-outs are never derived from 0.
        answerTime = std::max<uint32_t>(TicksElapsed(start, FClock->Ticks()), 1);
        rec->AnswerTime = answerTime;
        p.SendTimeOut = TunedTimeOut(answerTime, p.MinSendTimeOut);
        p.ReceiveTimeOut = p.SendTimeOut;
    }
    std::vector<uint8_t> result(4);
    WriteLE32(result.data(), static_cast<int32_t>(answerTime));
    SendBuffer(Session, result, pccTestResult);
}

// Ends one session. A normal session must have a record and tells the server that it leaves; a
// listen-only one sends no more than an acknowledgement it still owes, and a missing record is no
// error for it.
void TQVLClientConnectionManager::Disconnect(const TQVLClientTransportSessionRef& Session,
                                             bool ListenOnly) {
    if (!ListenOnly) {
        auto rec = RecordOf(Session.get());
        if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
        std::unique_lock<std::mutex> lock(rec->FCSect);
        TakeRecord(*rec);
        // Wakes whoever waits on this record, such as a connect in progress, which returns when it
        // sees the -1.
        rec->ControlCode = -1;
        rec->Signal();
        try {
            SendDisconnect(rec, lock, true);
        } catch (...) {
            GiveRecord(*rec);
            // RemoveSession locks the record itself. The session is removed even if the server
            // could not be told, and the error then goes on to the caller.
            lock.unlock();
            RemoveSession(Session.get());
            throw;
        }
        GiveRecord(*rec);
    } else if (auto rec = RecordOf(Session.get())) {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        try {
            SendOwedAcknowledgement(rec); // the last answer is acknowledged before leaving
        } catch (...) {
        }
    }
    RemoveSession(Session.get());
}

// Ends the sessions one after another, then stops the connections. Errors are dropped so that one
// failing session does not keep the rest from being ended.
void TQVLClientConnectionManager::DisconnectAll() {
    for (int guard = 0; guard < 1000000; ++guard) {
        TQVLClntSessionRef rec;
        {
            std::lock_guard<std::shared_mutex> lock(FSessionsLock);
            if (FSessions.empty()) break;
            rec = FSessions.front();
            // Unlisted under the same lock that found it, so no other thread can pick this record
            // for removal, and the loop moves on even if the steps below fail.
            UnlistRecord(FSessions.begin());
        }
        try {
            std::unique_lock<std::mutex> lock(rec->FCSect);
            rec->ControlCode = -1;
            rec->Signal();
            SendDisconnect(rec, lock, false);
        } catch (...) {
        }
        try {
            DeleteClientSession(rec);
        } catch (...) {
        }
    }
    std::vector<TConnectionRef> gone;
    {
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        // The list is emptied under the lock, but the endpoints are stopped without it, because
        // the handlers of network events take this lock too.
        gone.swap(FConnections);
    }
    for (auto& c : gone)
        if (c->Network) {
            c->Network->Stop(5000);
        }
}

// Unlists the session's record, ends it and releases its connection. Because the record is
// unlisted under the lock, only one of two simultaneous calls finds it; the other returns without
// doing anything.
void TQVLClientConnectionManager::RemoveSession(const TQVLTransportSession* Session) {
    TQVLClntSessionRef rec;
    {
        std::lock_guard<std::shared_mutex> lock(FSessionsLock);
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
            if ((*it)->Session.get() == Session) {
                rec = *it;
                // The base of a reverse iterator lies one element further on, so the iterator is
                // advanced first: for the last element, base() is end() while std::next(it).base()
                // is the element itself.
                UnlistRecord(std::next(it).base());
                break;
            }
        if (rec) {
            // The record is locked inside the list lock, in the same order as in
            // RemoteDisconnected. Taking the two the other way round could deadlock.
            std::lock_guard<std::mutex> recLock(rec->FCSect);
            rec->ControlCode = -1;
            rec->Signal();
        }
    }
    if (!rec) return;
    try {
        DeleteClientSession(rec);
    } catch (...) {
        // The record is no longer listed, so no later call would find it and release its
        // connection.
        ReleaseConnection(rec->ConnectionID);
        throw;
    }
    ReleaseConnection(rec->ConnectionID);
}

// Stops all use of a record: it wakes the waiters, waits until Status is down to 0, closes the
// resend thread and then drops the stored packets. It throws if the record is still in use after
// the wait.
void TQVLClientConnectionManager::DeleteClientSession(const TQVLClntSessionRef& Record) {
    TQVLThreadRef thread;
    {
        std::unique_lock<std::mutex> lock(Record->FCSect);
        // A CurrentRequestID of -1 marks a record whose deletion has begun, so a second call ends
        // here.
        if (Record->CurrentRequestID == -1) return;
        Record->CurrentRequestID = -1;
        Record->ControlCode = -1;
        Record->SendStatus = -1;
        Record->Signal();
        // A negative WaitForTimeOut means no waiting at all: a record still in use then fails at
        // once.
        const int32_t wait = Record->Session ? Record->Session->FConnectParams.WaitForTimeOut : 0;
        if (wait >= 0 && Record->Status > 0)
            FClock->WaitFor(Record->Changed, lock, static_cast<uint32_t>(wait),
                            [&] { return Record->Status <= 0; });
        if (Record->Status > 0)
            throw EQVLException(40155, msg::CannotDeleteClientSession,
                                {"#" + std::to_string(Record->Serial), Record->Status});
        // Moved out under the lock so that the thread can be closed without holding the record.
        thread = std::move(Record->ResendRequestThread);
    }
    if (thread) {
        thread->Terminate();
        CloseThread(thread, ErrProcessCloseThreads, " Resend request thread # ", 1000);
    }
    int32_t serverID = 0;
    {
        // Cleared only after the resend thread has been closed, as these lists hold what is to be
        // sent again.
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Packets.clear();
        Record->PacketBytes = 0;
        Record->PacketIDsToResend.clear();
        Record->MsgPacketIDsToResend.clear();
        Record->LastCommand.clear();
        if (Record->Session) serverID = Record->Session->FConnectParams.ServerID;
    }
    RemoveSessionMessageStatus(Record->ServerSessionID.load(), serverID);
}

void TQVLClientConnectionManager::RemoteDisconnected(TQVLNetwork& Network,
                                                     const std::string& FromHost,
                                                     int32_t FromPort, uint64_t) {
    // The connection to that server ended: the sessions over it end at once, and a command
    // waiting for its answer there fails now instead of after its receive time-out.
    // Runs off the socket's thread: removing a session may free the endpoint that calls here.
    const TQVLNetwork* network = &Network;
    // The endpoint pointer is only compared with those of the listed connections, never followed,
    // since the endpoint may be gone when this runs. Host and port are copied for the same reason.
    RunSending([this, network, FromHost, FromPort] {
        std::vector<int32_t> connections;
        {
            std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
            for (const auto& c : FConnections)
                if (c->Network.get() == network) connections.push_back(c->ID);
        }
        std::vector<TQVLClientTransportSessionRef> hit;
        {
            std::lock_guard<std::shared_mutex> lock(FSessionsLock);
            for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
                const auto& p = (*it)->Session->FConnectParams;
                // The server's address must match as well as the connection, because a UDP
                // endpoint may carry sessions to other servers, which go on.
                if (p.RemoteHost != FromHost || p.RemotePort != FromPort ||
                    std::find(connections.begin(), connections.end(), (*it)->ConnectionID) ==
                        connections.end())
                    continue;
                // A session still in its connect exchange fails it itself (and its connect
                // may go over another connection): it is told, not ended.
                std::lock_guard<std::mutex> record((*it)->FCSect);
                if ((*it)->InConnect) {
                    (*it)->ConnectionLost = true;
                    (*it)->ControlCode = -1;
                    (*it)->Signal();
                    continue;
                }
                // Keeps the session object alive past its removal, for the call that tells it
                // about the loss.
                hit.push_back((*it)->Session);
            }
        }
        // Done with no lock held: RemoveSession takes the list lock itself. A failed removal does
        // not stop the session from being told.
        for (auto& s : hit) {
            try {
                RemoveSession(s.get());
            } catch (...) {
            }
            try {
                s->DoCloseSessionOnNetworkError();
            } catch (...) {
            }
        }
    });
}

// Passes a network error to the sessions that reach this host and port over this endpoint. It ends
// none of them: it stores the error and wakes the record, and a waiting BuildConnectRequest turns
// it into an exception.
void TQVLClientConnectionManager::RemoteUnreachable(TQVLNetwork& Network, const std::string& Host,
                                                    int32_t Port, int Errno) {
    std::vector<int32_t> connections;
    {
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        for (const auto& c : FConnections)
            if (c->Network.get() == &Network) connections.push_back(c->ID);
    }
    std::vector<TQVLClntSessionRef> hit;
    {
        std::lock_guard<std::shared_mutex> lock(FSessionsLock);
        for (const auto& r : FSessions) {
            if (std::find(connections.begin(), connections.end(), r->ConnectionID) ==
                connections.end())
                continue;
            const auto& p = r->Session->FConnectParams;
            // The cheap test comes first, so that a host name is resolved only for sessions with
            // the right port.
            if (p.RemotePort != Port) continue;
            bool same = p.RemoteHost == Host;
            if (!same) {
                try {
                    // The session may name its server where the report gives a numeric address:
                    // localhost has to match 127.0.0.1. A name that cannot be resolved counts as
                    // no match.
                    const in_addr a = ResolveHostAddress(p.RemoteHost, false);
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &a, text, sizeof text);
                    same = Host == text;
                } catch (...) {
                }
            }
            if (same) hit.push_back(r);
        }
    }
    // The list lock is released by now, and the references in hit keep the records alive even if a
    // session is removed meanwhile.
    for (const auto& r : hit) {
        std::lock_guard<std::mutex> lock(r->FCSect);
        r->Refused = Errno;
        r->Signal();
    }
}

} // namespace qvl
