// The packets the server sends: header-only control packets, answers and messages cut into
// packets, and the wait for their acknowledgement with its repeats.
#include "net/server_side/server_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <unistd.h>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_manager_internal.h"
#include "net/transport/short_spin.h"

namespace qvl {

using namespace server_detail;

void TQVLServerConnectionManager::SendPacket(TQVLNetwork* Network, std::vector<uint8_t>& Packet,
                                             const std::string& Host, int32_t Port) {
    if (Network != nullptr)
        Network->SendBuffer(Packet.data(), Packet.size(), Host, Port);
    else
        StampPacket(Packet.data(), Packet.size(), FServerID);
    if (FOptions.OnSend) FOptions.OnSend(Packet, Host, Port);
}

void TQVLServerConnectionManager::StampPacketFor(TQVLNetwork* Network,
                                                 std::vector<uint8_t>& Packet) const {
    if (Network != nullptr)
        Network->Stamp(Packet.data(), Packet.size());
    else
        StampPacket(Packet.data(), Packet.size(), FServerID);
}

void TQVLServerConnectionManager::SendStampedPacket(TQVLNetwork* Network,
                                                    const std::vector<uint8_t>& Packet,
                                                    const std::string& Host, int32_t Port) {
    if (Network != nullptr) Network->SendStamped(Packet.data(), Packet.size(), Host, Port);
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
                                                 const std::vector<uint8_t>& Packet, bool Message,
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
    SendStampedPacket(Record.Network, Packet, host, port);
}

void TQVLServerConnectionManager::WaitForAcknowledgement(
    TQVLSrvrSession& Record, const std::vector<std::vector<uint8_t>>& Packets, bool Message) {
    std::atomic<int8_t>& status = Message ? Record.MsgSendStatus : Record.SendStatus;
    std::atomic<int8_t>& state = Message ? Record.MsgControlCode : Record.ControlCode;
    std::vector<int32_t>& list = Message ? Record.MsgPacketIDsToResend : Record.PacketIDsToResend;
    // A busy client's next command stands for the answer's acknowledgement and comes within
    // microseconds: the wait spins for it first (once), so the dispatcher's wake finds this
    // thread running and the command it left pending runs next without a context switch.
    const uint32_t seenWakes = Record.Wakes.Read();
    // On the system's clock the sender sleeps on Wakes; a test's clock wakes its waiters
    // through their condition variables.
    const bool direct = FClock == &SystemTransportClock();
    // The command thread of an answer waits on the endpoint itself where it can (the session's
    // TCP connection; the UDP socket while no other UDP session's answer waits): the client's
    // next command, which acknowledges the answer, then wakes this thread, which handles it and
    // runs it next; no other thread is woken on the way. Other sessions' packets it receives
    // meanwhile it dispatches as a receive thread would. It does not spin first: a spin would
    // leave the datagram to a receive thread. A UDP socket has one caller, which would receive
    // every session's datagrams one at a time: with other sessions busy, the socket's receive
    // threads take them side by side, and this thread waits on Wakes.
    // A UDP client with its own socket on the server (Peer) sends there alone: its command
    // thread always waits there, whatever other sessions do.
    TQVLUDPPeer* const peer = !Message && !Record.TCP ? Record.OwnPeer.load() : nullptr;
    const bool udp = !Message && !Record.TCP && !peer;
    struct TCounted {
        std::atomic<int32_t>* C;
        ~TCounted() {
            if (C != nullptr) C->fetch_sub(1);
        }
    } counted{udp ? &FUDPAnswerWaits : nullptr};
    const auto othersBusy = [&] { return udp && FUDPAnswerWaits.load() > 1; };
    if (udp) FUDPAnswerWaits.fetch_add(1);
    bool endpoint = !Message && direct && !FOnEndpoint && FEndpointHeld != nullptr &&
                    FCommandRecord != nullptr && FCommandRecord->get() == &Record &&
                    Record.Network != nullptr && !othersBusy();
    bool spun = Message;
    // While the server waits, the listener does not count the session as busy. The state moves
    // by compare-and-swap, as everywhere outside the session's end, which alone stores Ending
    // (under FCSect) and is never undone here.
    int8_t saved = state.load();
    while (saved != SessionEnding && !state.compare_exchange_weak(saved, SessionIdle)) {
    }
    Notify();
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
    // The answer stands for its command's acknowledgement. When the answer's own
    // acknowledgement is late (the answer may be lost), the command is acknowledged alone,
    // once, so the client's sender does not repeat a command that ran.
    bool commandAcknowledged = Message;
    uint32_t delayStart = start;
    while (status.load() != -1) {
        bool empty = true;
        {
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            empty = list.empty();
        }
        if (empty) {
            if (!spun && !endpoint) {
                spun = true;
                SpinWhileUnchanged(Record.Wakes.Value(), seenWakes, Record.AckSpin);
            }
            // A wait on the transport clock: the acknowledgement, the session's end or the
            // delay, never past the send time-out.
            const uint32_t now = FClock->Ticks();
            const uint32_t spent = TicksElapsed(start, now);
            const uint32_t left = spent > timeOut ? 0 : timeOut - spent + 1;
            // The repeats keep their times whatever woke the wait before them.
            const uint32_t inDelay = TicksElapsed(delayStart, now);
            uint32_t bound = std::min(inDelay >= delay ? 0 : delay - inDelay, left);
            bool early = false;
            if (!commandAcknowledged) {
                const uint32_t due = spent >= LateAnswerAckDelay ? 0 : LateAnswerAckDelay - spent;
                if (due < bound) {
                    bound = due;
                    early = true;
                }
            }
            auto done = [&] {
                return status.load() == -1 || ending() ||
                       TicksElapsed(start, FClock->Ticks()) > timeOut;
            };
            if (direct) {
                // Every change looked for moves Wakes after it is made (Wake): read before the
                // look, a move in between ends the sleep at once.
                for (;;) {
                    const uint32_t seen = Record.Wakes.Read();
                    if (done()) break;
                    const uint32_t waited = TicksElapsed(now, FClock->Ticks());
                    if (waited >= bound) break;
                    // Another UDP session's answer waits now: the socket is left to the
                    // receive threads.
                    if (endpoint && othersBusy()) endpoint = false;
                    if (endpoint) {
                        if (WaitOnEndpoint(Record, seen, bound - waited, peer) >= 0) continue;
                        // Another thread waits there (or the endpoint stopped): on Wakes.
                        endpoint = false;
                    }
                    if (!spun) {
                        spun = true;
                        SpinWhileUnchanged(Record.Wakes.Value(), seen, Record.AckSpin);
                        continue;
                    }
                    Record.Wakes.SleepWhile(seen, bound - waited);
                }
            } else {
                std::unique_lock<std::mutex> lock(Record.WaitLock);
                FClock->WaitUntil(Record.WaitChanged, lock, now, bound, done);
            }
            if (status.load() == -1) break;
            if (ending()) throw endError(2);
            if (TicksElapsed(start, FClock->Ticks()) > timeOut)
                throw EQVLException(40078, msg::CannotSendToClient,
                                    {std::string(Message ? "message" : "command"),
                                     static_cast<int64_t>(Record.ServerSessionID()),
                                     static_cast<int64_t>(timeOut)});
            if (early) {
                commandAcknowledged = true;
                SendReceived(Record, false, -1);
                continue;
            }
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
            SendDataPacket(Record, Packets[static_cast<size_t>(packetNo)], Message, 3);
            delay = last ? NextRepeatDelay(resendDelay, ++repeats) : resendDelay;
            if (delay == 0) delay = 300;
            delayStart = FClock->Ticks();
        }
        if (index >= 0) {
            std::lock_guard<std::mutex> lock(Record.ResendLock);
            auto it = std::find(list.begin(), list.end(), packetNo);
            if (it != list.end()) list.erase(it);
        }
    }
    int8_t now = state.load();
    while (now != SessionEnding && !state.compare_exchange_weak(now, saved)) {
    }
}

int TQVLServerConnectionManager::WaitOnEndpoint(TQVLSrvrSession& Record, uint32_t Seen,
                                                uint32_t Milliseconds, TQVLUDPPeer* Peer) {
    // Published before Wakes is read again: a Wake after that read finds the waiter and wakes
    // the endpoint (the peer, set before the waiter); one before it has moved Wakes, and the
    // wait is not begun.
    Record.PeerWaiter.store(Peer);
    Record.EndpointWaiter.store(TQVLSrvrSession::ThisThread());
    struct TLeave {
        TQVLSrvrSession& R;
        ~TLeave() {
            FOnEndpoint = false;
            R.EndpointWaiter.store(nullptr);
            R.PeerWaiter.store(nullptr);
        }
    } leave{Record};
    const int bound = static_cast<int>(std::min<uint32_t>(Milliseconds, 0x7FFFFFFF));
    if (!Record.TCP) {
        if (Record.Wakes.Read() != Seen) return 1;
        FOnEndpoint = true;
        return Peer != nullptr ? Record.Network->ReceiveOnPeer(*Peer, bound)
                               : Record.Network->ReceiveOnCaller(bound);
    }
    // A TCP connection is woken through the record's eventfd, made by the first wait. The
    // connection's caller set shares it, so it stays open until it has left that set.
    std::shared_ptr<const TQVLCallerWake> wake;
    std::string host;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(Record.FCSect);
        if (!Record.EndpointWake) {
            auto made = std::make_shared<const TQVLCallerWake>();
            if (made->Fd() < 0) return -1;
            Record.EndpointWake = made;
            Record.EndpointFd.store(made->Fd());
        }
        wake = Record.EndpointWake;
        host = Record.RemoteHost;
        port = Record.RemotePort;
    }
    if (Record.Wakes.Read() != Seen) return 1;
    FOnEndpoint = true;
    return Record.Network->ReceiveFromPeer(host, port, wake, bound);
}

void TQVLServerConnectionManager::WritePackets(TQVLSrvrSession& Record,
                                               std::vector<uint8_t> Buffer, int8_t Code) {
    WritePackets(Record, Buffer.data(), Buffer.size(), Code, &Buffer);
}

namespace {

// The packets of an answer or message, counted as unacknowledged bytes for as long as anybody
// holds them (the waiting sender, the kept answer): one block with its count.
struct THeldPackets {
    std::vector<std::vector<uint8_t>> Packets;
    std::shared_ptr<std::atomic<int64_t>> Counter;
    int64_t Bytes = 0;
    THeldPackets(std::vector<std::vector<uint8_t>> Cut, std::shared_ptr<std::atomic<int64_t>> C)
        : Packets(std::move(Cut)), Counter(std::move(C)) {
        for (const auto& p : Packets)
            Bytes += static_cast<int64_t>(p.size());
        Counter->fetch_add(Bytes);
    }
    ~THeldPackets() { Counter->fetch_sub(Bytes); }
    THeldPackets(const THeldPackets&) = delete;
    THeldPackets& operator=(const THeldPackets&) = delete;
};

} // namespace

void TQVLServerConnectionManager::WritePackets(TQVLSrvrSession& Record, const uint8_t* Data,
                                               size_t Size, int8_t Code,
                                               std::vector<uint8_t>* FreeOnceCut) {
    const bool message = Code == pccMessage || Code == pccMessageDone;
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Record.RemoteClientID;
    h.ConnectionID = Record.ConnectionID;
    h.SessionID = Code == pccConnectAnswer ? Record.ClientSessionID : Record.ServerSessionID();
    h.RequestID = message ? Record.ServerMessageID.load() : Record.CurrentRequestID.load();
    h.ControlCode = Code;
    (message ? Record.MsgSendStatus : Record.SendStatus).store(0);
    const size_t bufferSize = Size;
    std::vector<std::vector<uint8_t>> cut = CutBuffer(h, Data, Size, Record.PacketSize.load());
    if (FreeOnceCut != nullptr) std::vector<uint8_t>().swap(*FreeOnceCut);
    // Stamped once, before anybody else can see them: every send after (the first, the
    // repeats, the kept answer's) sends the bytes as they stand.
    for (auto& p : cut)
        StampPacketFor(Record.Network, p);
    const auto block = std::make_shared<THeldPackets>(std::move(cut), FUnacknowledged);
    const std::shared_ptr<const std::vector<std::vector<uint8_t>>> held(block, &block->Packets);
    const std::vector<std::vector<uint8_t>>& packets = *held;
    (message ? Record.MsgSentPacketCount : Record.SentPacketCount)
        .store(static_cast<int32_t>(packets.size()));
    // An answer that waits for its acknowledgement is awaited from before its first packet
    // leaves: the client's next request may stand for the acknowledgement as soon as the
    // answer is out, before this thread has started waiting.
    const bool awaits = !message && Code != pccConnectAnswer && !FOptions.RunCommandsInline;
    struct TAwaited {
        std::atomic<int32_t>& A;
        bool On;
        ~TAwaited() {
            if (On) A.store(-1);
        }
    } awaited{Record.AckAwaited, awaits};
    if (awaits) Record.AckAwaited.store(h.RequestID);
    try {
        // Kept before its first packet leaves: the client's acknowledgement, which lets the
        // kept answer go, may come as soon as the last one is out (kept after the sends, an
        // answer acknowledged in between stayed held until the session's next request).
        if (Code == pccAnswer && bufferSize <= static_cast<size_t>(Limits().MaxBufferSize)) {
            std::lock_guard<std::mutex> lock(Record.KeptLock);
            Record.KeptAnswer = held;
            Record.KeptRequestID = h.RequestID;
        }
        for (const auto& packet : packets)
            SendDataPacket(Record, packet, message, 4);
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
            if (awaits && Record.ControlCode.load() != SessionEnding)
                WaitForAcknowledgement(Record, packets, false);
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
    // A command's answer, sent on the thread that runs it, takes that thread's record; any
    // other sender, or a session that is ending (it has left the table), looks it up.
    const TQVLSrvrSessionRef* own = FCommandRecord;
    TQVLSrvrSessionRef rec =
        own != nullptr && (*own)->Session.get() == &Session &&
                (*own)->ControlCode.load() != SessionEnding
            ? *own
            : FindRecord(&Session);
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
    // The session's parameters change only in its connect, on its command thread.
    const TQVLConnectParams& params = Session.FConnectParams;
    if (PlainEnvelope(params))
        WritePackets(*rec, Buffer.data(), Buffer.size(), Code); // no envelope copy
    else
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
