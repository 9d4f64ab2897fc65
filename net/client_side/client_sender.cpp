// Sending: commands, messages and control packets of a session, the wait for their
// acknowledgement, repeats and resend requests.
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
#include "net/transport/short_spin.h"

namespace qvl {

using namespace client_detail;

// ---------------------------------------------------------------------------------------------
// Sending

void TQVLClientConnectionManager::SendOn(const TConnectionRef& Connection,
                                         std::vector<uint8_t>& Packet, const std::string& Host,
                                         int32_t Port) {
    if (!Connection || !Connection->Network) return;
    std::lock_guard<std::mutex> lock(Connection->Lock);
    Connection->Network->SendBuffer(Packet.data(), Packet.size(), Host, Port);
}

void TQVLClientConnectionManager::ScaleTimeOuts(const TQVLClntSessionRef& Record,
                                                std::unique_lock<std::mutex>& Lock,
                                                size_t EncodedSize) {
    auto& p = Record->Session->FConnectParams;
    if (!p.ConnectionParamsTunning) return;
    const int64_t n = static_cast<int64_t>(EncodedSize) /
                      std::max<int64_t>(p.PacketSize - PacketHeaderSize, 1);
    if (p.TestPacketCount < n) {
        if (Record->AnswerTime == 0) {
            GiveRecord(*Record);
            Lock.unlock();
            try {
                TuneConnectionParamaters(Record->Session);
            } catch (...) {
                Lock.lock();
                TakeRecord(*Record);
                throw;
            }
            Lock.lock();
            TakeRecord(*Record);
        }
    }
    const auto t = ScaledSendTimeOuts(static_cast<int64_t>(EncodedSize), p.PacketSize,
                                      p.TestPacketCount, Record->AnswerTime, p.MinSendTimeOut,
                                      p.SendTimeOut);
    p.SendTimeOut = t.SendTimeOut;
    p.ReceiveTimeOut = t.ReceiveTimeOut;
}

void TQVLClientConnectionManager::SendBuffer(const TQVLClientTransportSessionRef& Session,
                                             const std::vector<uint8_t>& Buffer, int8_t Code,
                                             bool AnswerFollows) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    auto& p = Session->FConnectParams;
    if (p.PacketSize < PacketHeaderSize)
        throw EQVLException(40020, msg::PacketSizeTooSmall, {p.PacketSize, PacketHeaderSize});
    SendForSession(Session, [&](const TQVLClntSessionRef& rec, std::unique_lock<std::mutex>& lock,
                                const TConnectionRef& conn) {
        // A command that fails before its packets go out leaves nothing to repeat: a repeat
        // would otherwise send the command before it under that one's request id.
        if (Code >= pccCommand) {
            rec->LastCommand.clear();
            rec->LastCode = 0;
        }
        std::vector<uint8_t> payload;
        if (Code == pccConnect || Code == pccTestBufferPlain) {
            payload = Buffer;
        } else {
            payload = EncodeBuffer(p, Buffer);
            ScaleTimeOuts(rec, lock, payload.size());
        }
        if (Code >= pccCommand) {
            // Kept for a repeat without a copy: WritePackets cuts its packets before it lets
            // the record's lock go, and only this session's caller replaces a command.
            rec->LastCommand = std::move(payload);
            rec->LastCode = Code;
            WritePackets(rec, lock, conn, Code, rec->LastCommand, true, AnswerFollows);
            return;
        }
        WritePackets(rec, lock, conn, Code, payload, true);
    });
}

void TQVLClientConnectionManager::RepeatLastCommand(const TQVLClientTransportSessionRef& Session,
                                                    bool AnswerFollows) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    SendForSession(Session, [&](const TQVLClntSessionRef& rec, std::unique_lock<std::mutex>& lock,
                                const TConnectionRef& conn) {
        if (rec->LastCode == 0)
            throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
        const std::vector<uint8_t> payload = rec->LastCommand;
        WritePackets(rec, lock, conn, rec->LastCode, payload, false,
                     AnswerFollows && rec->LastCode >= pccCommand);
    });
}

bool TQVLClientConnectionManager::HasLastCommand(const TQVLClientTransportSessionRef& Session) {
    auto rec = Session ? RecordOf(Session.get()) : nullptr;
    if (!rec) return false;
    std::lock_guard<std::mutex> lock(rec->FCSect);
    return rec->LastCode != 0;
}

void TQVLClientConnectionManager::SendForSession(const TQVLClientTransportSessionRef& Session,
                                                 const TSendStep& Send) {
    auto rec = RecordOf(Session.get());
    TConnectionRef conn = rec ? FindConnection(rec->ConnectionID) : nullptr;
    if (!rec || !conn)
        throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    std::unique_lock<std::mutex> lock(rec->FCSect);
    TakeRecord(*rec);
    try {
        Send(rec, lock, conn);
        GiveRecord(*rec);
    } catch (const std::exception& e) {
        GiveRecord(*rec);
        lock.unlock();
        const auto* q = dynamic_cast<const EQVLException*>(&e);
        try {
            Session->DoOnError(40040, q ? q->NativeError() : -1, e.what());
        } catch (...) {
        }
        const auto& p = Session->FConnectParams;
        throw EQVLException(40040, msg::CannotSendRequest,
                            {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
    }
}

void TQVLClientConnectionManager::SendMessage(const TQVLClientTransportSessionRef& Session,
                                              const std::vector<uint8_t>& Buffer, int8_t Code) {
    try {
        SendBuffer(Session, Buffer, Code);
    } catch (...) {
        if (Code != pccMessage) throw;
        auto rec = RecordOf(Session.get());
        auto conn = rec ? FindConnection(rec->ConnectionID) : nullptr;
        if (rec && conn) {
            std::unique_lock<std::mutex> lock(rec->FCSect);
            TakeRecord(*rec);
            const int32_t id = rec->ClientMessageID;
            try {
                WritePackets(rec, lock, conn, pccMessageDone, {}, false);
            } catch (...) {
            }
            rec->ClientMessageID = id + 1;
            GiveRecord(*rec);
        }
        throw;
    }
}

void TQVLClientConnectionManager::WritePackets(const TQVLClntSessionRef& Record,
                                               std::unique_lock<std::mutex>& Lock,
                                               const TConnectionRef& Connection, int8_t Code,
                                               const std::vector<uint8_t>& Payload,
                                               bool NewRequest, bool AnswerFollows) {
    auto& p = Record->Session->FConnectParams;
    const bool isMsg = Code == pccMessage || Code == pccMessageDone;
    const int32_t terminated = isMsg ? 40081 : 40080;
    const char* what = isMsg ? "message" : "command";
    auto checkTerminated = [&] {
        if (Record->ControlCode == -1)
            throw EQVLException(terminated, msg::SessionTerminatedOnSend, {Record->ServerSessionID.load()});
    };
    if (NewRequest && (Code >= pccCommand || Code == pccTestBuffer || Code == pccTestBufferPlain ||
                       Code == pccTestResult)) {
        // The new request stands for the acknowledgement of the last answer. Over UDP the
        // acknowledgement stays owed until the server shows it has the new request (a packet
        // of it comes back): should the request be lost, the acknowledgement thread still
        // sends it, and the server does not hold the last command's session (and its locks)
        // until its own resend. Over TCP it is settled once the request is out (below).
        ++Record->CurrentRequestID;
        Record->Packets.clear();
        Record->PacketBytes = 0;
        Record->AnswerStatus = RecvStatusIdle;
        if (Record->ControlCode == 1) Record->ControlCode = 0;
    }
    int32_t requestID;
    if (isMsg) {
        Record->MsgSendStatus = 0;
        requestID = Record->ClientMessageID;
    } else {
        Record->SendStatus = 0;
        requestID = Record->CurrentRequestID;
        if (Code == pccConnect && Record->ConnectToken > 0) requestID = Record->ConnectToken;
    }
    const TQVLPacketHeader header = ClientTemplate(*Record, Code, requestID);
    auto packets = CutBuffer(header, Payload.data(), Payload.size(), p.PacketSize);
    const std::string host = p.RemoteHost;
    const int32_t port = p.RemotePort;
    // Taken before the command leaves: the answer's notice moves it however soon it comes.
    const uint32_t seenSignals = Record->Signals.load(std::memory_order_acquire);
    const bool answerWait = AnswerFollows && !isMsg;
    TQVLNetwork* const network = Connection ? Connection->Network.get() : nullptr;
    // The endpoint is held for this caller from before the send to the end of its first
    // wait: the answer then wakes this thread alone, even when it comes before the thread is
    // back in its wait. Let go before any wait on the condition variable, which needs the
    // receive thread.
    struct THold {
        TQVLNetwork* Network = nullptr;
        void Release() noexcept {
            if (Network != nullptr) Network->ReleaseCaller();
            Network = nullptr;
        }
        ~THold() { Release(); }
    } hold;
    // Only a command of one packet: while a long one is sent, what the server sends back
    // (resend requests, acknowledgements) is filed by the receive thread as it comes.
    // Only a connection of its own: on a connection that other sessions share, a caller holding
    // it would be the one reader of their answers too, and while it is not waiting there (it
    // runs its own work, or is not scheduled) their answers wait unread. The connection's
    // receive thread reads a shared one and wakes each session for its own answer.
    const bool ownEndpoint = answerWait && Connection && !Connection->Shared.load();
    if (ownEndpoint && Code != pccConnect && packets.size() == 1 && HoldEndpoint(network))
        hold.Network = network;
    for (auto& packet : packets) {
        checkTerminated();
        SendOn(Connection, packet, host, port);
    }
    // A new request stands for the acknowledgement of the last answer. A TCP connection
    // delivers what it took or ends (and the session with it), so once the request is out the
    // acknowledgement is owed no more; left owed until the server's first packet of the new
    // request, it went out alone whenever the command took longer than the acknowledgement
    // delay (a lock wait), one packet more for each such command. A UDP request may be lost:
    // there the acknowledgement stays owed as before.
    if (NewRequest && !isMsg && Record->AckOwed >= 0 && Record->AckOwed < requestID &&
        Connection && Connection->Protocol == TQVLNetwork::TCP)
        Record->AckOwed = -1;
    if (Code == pccConnect) return;

    // Wait for the acknowledgement, serving resend requests and repeating the last packet.
    // A command whose answer the caller awaits next is acknowledged by the answer as well; the
    // acknowledgement alone then ends the wait only at the next resend time.
    struct TQuiet {
        TQVLClntSession& R;
        explicit TQuiet(TQVLClntSession& Record, bool On) : R(Record) { R.QuietAck = On; }
        ~TQuiet() { R.QuietAck = false; }
    } quiet{*Record, AnswerFollows && !isMsg};
    auto& list = isMsg ? Record->MsgPacketIDsToResend : Record->PacketIDsToResend;
    int32_t& status = isMsg ? Record->MsgSendStatus : Record->SendStatus;
    const uint32_t start = FClock->Ticks();
    const uint32_t resendDelay = static_cast<uint32_t>(std::max(p.ResendDelay, 0));
    uint32_t delay = resendDelay;
    int32_t repeats = 0;
    int64_t index = static_cast<int64_t>(list.size());
    // A short command's answer comes within microseconds: the caller waits for it on its
    // endpoint, or spins for it first (once, without the record's lock), so the reader's
    // notice finds it running.
    bool spun = !answerWait;
    for (int64_t pass = 0; pass < 100000000; ++pass) {
        if (list.empty()) {
            const uint32_t sendTimeOut = static_cast<uint32_t>(std::max(p.SendTimeOut, 0));
            const uint32_t used = TicksElapsed(start, FClock->Ticks());
            const uint32_t left = used > sendTimeOut ? 0 : sendTimeOut - used + 1;
            auto done = [&] { return status == -1 || Record->ControlCode == -1 || !list.empty(); };
            uint32_t bound = std::min(delay, left);
            // The answer's datagram wakes this thread itself on a UDP endpoint; elsewhere a
            // short spin (once) may catch the reader's notice before this thread sleeps.
            const int64_t waited =
                ownEndpoint ? WaitOnEndpoint(Record, Connection, Lock, network, bound, done) : -1;
            // Whatever ended the wait, the receive threads take the socket again: the
            // condition variable's wait below needs them.
            hold.Release();
            if (waited >= 0) {
                bound -= static_cast<uint32_t>(std::min<int64_t>(waited, bound));
            } else if (!spun) {
                spun = true;
                if (!done()) {
                    Lock.unlock();
                    SpinWhileUnchanged(Record->Signals, seenSignals, Record->AnswerSpin);
                    Lock.lock();
                }
            }
            FClock->WaitFor(Record->Changed, Lock, bound, done);
            if (status == -1) break;
            checkTerminated();
            if (TicksElapsed(start, FClock->Ticks()) > sendTimeOut)
                throw EQVLException(40077, msg::CannotSendToServer, {what, p.ServerID, p.SendTimeOut});
        }
        --index;
        int64_t packetNo = -1;
        bool servedFirst = false;
        if (index < 0 || index >= static_cast<int64_t>(list.size()))
            index = static_cast<int64_t>(list.size()) - 1;
        if (index >= 0) {
            packetNo = list[static_cast<size_t>(index)];
            list.erase(list.begin() + index);
            servedFirst = index == 0;
            if (packetNo < 0 || packetNo >= static_cast<int64_t>(packets.size())) continue;
        }
        checkTerminated();
        SendOn(Connection, packets[packetNo < 0 ? packets.size() - 1 : static_cast<size_t>(packetNo)],
               host, port);
        if (packetNo < 0)
            delay = NextRepeatDelay(resendDelay, ++repeats);
        else
            delay = resendDelay;
        if (delay == 0) delay = 300;
        if (servedFirst) {
            hold.Release();
            FClock->WaitFor(Record->Changed, Lock, 1, [&] { return !list.empty() || status == -1; });
            if (list.empty() && status != -1) {
                checkTerminated();
                SendOn(Connection, packets.back(), host, port);
                delay = std::max<uint32_t>(resendDelay / 2 * 2, 300);
            }
        }
    }
    if (isMsg) ++Record->ClientMessageID;
    checkTerminated();
}

void TQVLClientConnectionManager::SendHeader(const TQVLClntSessionRef& Record, int8_t Code,
                                             int32_t RequestID) {
    auto conn = FindConnection(Record->ConnectionID);
    if (!conn) return;
    auto packet = HeaderPacket(ClientTemplate(*Record, Code, RequestID));
    SendOn(conn, packet, Record->Session->FConnectParams.RemoteHost,
           Record->Session->FConnectParams.RemotePort);
}

void TQVLClientConnectionManager::SendReceived(const TQVLClntSessionRef& Record, bool IsMessage,
                                               int32_t RequestID) {
    std::lock_guard<std::mutex> lock(Record->FCSect);
    if (!Record->Session) return;
    SendHeader(Record, IsMessage ? pccMessageReceived : pccCommandReceived,
               RequestID < 0 ? Record->CurrentRequestID : RequestID);
}

void TQVLClientConnectionManager::SendPingAnswer(const TQVLClntSessionRef& Record) {
    std::lock_guard<std::mutex> lock(Record->FCSect);
    if (!Record->Session) return;
    SendHeader(Record, pccPing, 0);
}

void TQVLClientConnectionManager::SendDisconnect(const TQVLClntSessionRef& Record,
                                                 std::unique_lock<std::mutex>& Lock, bool Wait) {
    auto& p = Record->Session->FConnectParams;
    Record->AnswerStatus = RecvStatusIdle;
    Record->SendStatus = 0;
    if (p.RemoteHost.empty()) return;
    // The last answer is acknowledged before the client leaves: the server counts an answer
    // it saw no acknowledgement for as undelivered.
    SendOwedAcknowledgement(Record);
    const int32_t tries = std::max(p.DisconnectRetryCount, 0) + 1;
    for (int32_t i = 0; i < tries; ++i) {
        SendHeader(Record, pccDisconnect, Record->CurrentRequestID);
        if (!Wait) return;
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
        FClock->WaitFor(Record->Changed, Lock, static_cast<uint32_t>(std::max(p.DisconnectDelay, 0)),
                        [&] { return Record->SendStatus == -1 || Record->ControlCode == -1; });
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
    }
    throw EQVLException(40024, msg::CannotDisconnectRetries,
                        {"server session", Record->ServerSessionID.load(), p.DisconnectRetryCount,
                         p.DisconnectDelay});
}

void TQVLClientConnectionManager::SendResendRequest(const TQVLPacketHeader& Header,
                                                    const TConnectionRef& Connection,
                                                    bool IsMessage, int32_t PacketNo, int32_t Port,
                                                    const std::string& Host) {
    TQVLPacketHeader h = Header;
    h.ControlCode = IsMessage ? pccResendMessagePacket : pccResendCommandPacket;
    std::memcpy(h.Signature, ClientPacketSignature, 4);
    if (PacketNo >= 0)
        h.PacketNo = PacketNo;
    else
        h.DestinationID = h.SourceID;
    auto packet = HeaderPacket(h);
    SendOn(Connection, packet, Host, Port);
}

void TQVLClientConnectionManager::SendItemResendRequest(const TQVLPacketHeader& Template,
                                                        int32_t PacketNo, TQVLRecvItem& Item) {
    auto conn = ConnectionOf(Item.Network);
    if (!conn) return;
    SendResendRequest(Template, conn, true, PacketNo, Item.RemotePort, Item.RemoteHost);
}

std::shared_ptr<TQVLTransportSession> TQVLClientConnectionManager::LockSession(
    const TQVLRecvItem& Item) {
    auto session = Item.Session.lock();
    if (!session || !RecordOf(session.get())) return nullptr;
    return session;
}

} // namespace qvl
