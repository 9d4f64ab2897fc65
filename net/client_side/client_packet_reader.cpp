// Receiving: the caller's wait for its answer, the reader thread that files every packet the
// endpoints receive, and the answer resend-request threads.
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
// A caller waiting on its endpoint

namespace {
// The record whose caller waits on its endpoint on this thread: what it files itself needs no
// wake.
thread_local const TQVLClntSession* tPolling = nullptr;
} // namespace

// Callers change the record first and signal afterwards. Waiters on the condition variable are
// reached by the notify; a caller blocked inside its endpoint's receive cannot hear that, so
// CallerPolling sends a second wake through the network. PollNetwork is read under PollLock
// because WaitOnEndpoint may have cleared it after the flag was seen, in which case there is
// nobody left to wake.
void TQVLClntSession::Signal() {
    Signals.fetch_add(1, std::memory_order_release);
    Changed.notify_all();
    if (CallerPolling.load() && tPolling != this) {
        std::lock_guard<std::mutex> lock(PollLock);
        if (PollNetwork != nullptr) PollNetwork->WakeCaller();
    }
}

// Refuses under the same three conditions as WaitOnEndpoint: no endpoint, a clock other than the
// system one, or a thread already waiting on an endpoint further up its stack.
bool TQVLClientConnectionManager::HoldEndpoint(TQVLNetwork* Network) {
    if (Network == nullptr || FClock != &SystemTransportClock() || tPolling != nullptr)
        return false;
    return Network->HoldCaller();
}

// Set just for the duration of WaitOnEndpoint. It holds a pointer to the caller's own reference
// and a raw connection pointer, so it must be emptied before that call returns; HandlePacket reads
// it to skip the session look-up.
thread_local TQVLClientConnectionManager::TOwnWait TQVLClientConnectionManager::tOwnWait;

// Lets the calling thread receive and file packets itself until Done holds or the time is up. Lock
// is held on entry and again on return. The result is -1 when the endpoint could not be used for
// this wait, otherwise the milliseconds spent; it does not say whether Done holds, so the caller
// has to look at its condition again.
int64_t TQVLClientConnectionManager::WaitOnEndpoint(const TQVLClntSessionRef& RecordRef,
                                                    const TConnectionRef& Connection,
                                                    std::unique_lock<std::mutex>& Lock,
                                                    TQVLNetwork* Network, uint32_t Milliseconds,
                                                    const std::function<bool()>& Done) {
    TQVLClntSession& Record = *RecordRef;
    // The endpoint's wait keeps real time: a test clock's waits go through the condition
    // variable.
    if (Network == nullptr || FClock != &SystemTransportClock() || tPolling != nullptr)
        return -1;
    if (Done()) return 0;
    using namespace std::chrono;
    const auto start = steady_clock::now();
    auto spent = [&] {
        return static_cast<int64_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
    };
    {
        std::lock_guard<std::mutex> lock(Record.PollLock);
        Record.PollNetwork = Network;
    }
    // Set before the lock goes: whoever changes the record after this takes the lock after
    // it, and so sees the flag and wakes the endpoint's wait.
    Record.CallerPolling.store(true);
    tPolling = &Record;
    tOwnWait = TOwnWait{&RecordRef, Connection.get()};
    // The record's lock must be free while receiving: HandlePacket, running on this very thread
    // inside ReceiveOnCaller, takes FCSect to file the packet.
    Lock.unlock();
    bool usable = true;
    for (int64_t pass = 0; pass < 100000000; ++pass) {
        const int64_t used = spent();
        if (used >= static_cast<int64_t>(Milliseconds)) break;
        // Each pass gets what is left of the whole limit, not a fresh one: with 500 ms allowed and
        // 120 used, this receive may take 380.
        const int got = Network->ReceiveOnCaller(static_cast<int>(Milliseconds - used));
        if (got < 0) {
            // A refusal on the first pass means nothing was waited for, so the result becomes -1.
            // After at least one successful pass the time was really spent, and it is reported as
            // such.
            usable = pass > 0;
            break;
        }
        if (got == 0) break;
        Lock.lock();
        const bool done = Done();
        Lock.unlock();
        if (done) break;
    }
    // The thread's marks go first, then the flag, then the network pointer under PollLock. Once
    // that lock has been taken here, no Signal can still be using the pointer this wait stored.
    tPolling = nullptr;
    tOwnWait = TOwnWait{};
    Record.CallerPolling.store(false);
    {
        // A Signal that saw the flag holds this lock while it wakes the endpoint.
        std::lock_guard<std::mutex> lock(Record.PollLock);
        Record.PollNetwork = nullptr;
    }
    Lock.lock();
    return usable ? spent() : -1;
}

// ---------------------------------------------------------------------------------------------
// Receiving

std::vector<uint8_t> TQVLClientConnectionManager::ReceiveBuffer(
    const TQVLClientTransportSessionRef& Session, bool Connecting) {
    auto rec = Session ? RecordOf(Session.get(), false) : nullptr;
    if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    std::unique_lock<std::mutex> lock(rec->FCSect);
    // TakeRecord and GiveRecord bracket the use of the record, both with FCSect held.
    // ReceiveLocked may release the lock while it waits but has it back when it returns or throws,
    // which is why the give in the catch block is also under the lock.
    TakeRecord(*rec);
    try {
        auto out = ReceiveLocked(rec, lock, Connecting);
        GiveRecord(*rec);
        return out;
    } catch (...) {
        GiveRecord(*rec);
        throw;
    }
}

// Waits in two stages: up to StartReceiveTimeOut for the answer to begin, then up to
// ReceiveTimeOut for the rest of it. With 5000 and 60000 a caller can wait 65 seconds in all.
// Negative settings count as zero. Then it joins the payloads in slot order, empties the record
// for the next request and decodes.
std::vector<uint8_t> TQVLClientConnectionManager::ReceiveLocked(const TQVLClntSessionRef& Record,
                                                                std::unique_lock<std::mutex>& Lock,
                                                                bool Connecting) {
    auto& p = Record->Session->FConnectParams;
    auto disconnecting = [&] {
        if (Record->ControlCode == -1)
            throw EQVLException(40041, msg::CannotReceiveAnswer,
                                {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
    };
    // An answer that is already whole skips both waits and the disconnect check with them, so it
    // is still handed out after the server has ended the session.
    if (Record->AnswerStatus != RecvStatusComplete) {
        FClock->WaitFor(Record->Changed, Lock, static_cast<uint32_t>(std::max(p.StartReceiveTimeOut, 0)),
                        [&] { return Record->AnswerStatus != RecvStatusIdle || Record->ControlCode == -1; });
        disconnecting();
        if (Record->AnswerStatus == RecvStatusIdle)
            throw EQVLException(40104, msg::CannotReceiveAnyAnswerPacket,
                                {Record->ServerSessionID.load(), p.StartReceiveTimeOut});
        FClock->WaitFor(Record->Changed, Lock, static_cast<uint32_t>(std::max(p.ReceiveTimeOut, 0)),
                        [&] { return Record->AnswerStatus == RecvStatusComplete || Record->ControlCode == -1; });
        disconnecting();
        if (Record->AnswerStatus != RecvStatusComplete) {
            // Nobody is left to use the missing packets, so the thread asking for them is told to
            // stop. The packets received so far stay in the record on this path.
            if (Record->ResendRequestThread) Record->ResendRequestThread->Terminate();
            throw EQVLException(40025, msg::CannotReceiveAllPackets,
                                {Record->ServerSessionID.load(), p.ReceiveTimeOut});
        }
    }
    std::vector<uint8_t> out;
    if (Record->Packets.size() == 1) {
        // An answer of one packet (most are) gives its own bytes: no second buffer and copy.
        out = std::move(Record->Packets.front());
        out.erase(out.begin(), out.begin() + std::min<ptrdiff_t>(
                                   static_cast<ptrdiff_t>(out.size()), PacketHeaderSize));
    } else {
        out.reserve(Record->PacketBytes);
        for (auto& packet : Record->Packets) {
            if (packet.size() > static_cast<size_t>(PacketHeaderSize))
                out.insert(out.end(), packet.begin() + PacketHeaderSize, packet.end());
        }
    }
    // Emptied before decoding, so an answer that fails to decode leaves no remains for the next
    // request. ControlCode is left at 1, which makes HandleAnswer acknowledge late repeats of this
    // answer instead of filing them as a new one.
    Record->Packets.clear();
    Record->PacketBytes = 0;
    Record->AnswerStatus = RecvStatusIdle;
    if (!Connecting && !out.empty()) {
        // Compression alone states the plain size in clear: refuse a size beyond the limit
        // before anything is decompressed.
        if (p.CompressionAlgorithm != 0 && p.CryptoInfo.CryptoAlgorithm == 0 && out.size() >= 4) {
            // The first four bytes are read as a little-endian signed number: 00 00 10 00 gives
            // 1048576. A set top bit gives a negative number, which is refused together with sizes
            // above the limit.
            const int64_t stated = ReadLE32(out.data());
            if (stated < 0 || static_cast<uint64_t>(stated) > FOptions.MaxAnswerSize)
                throw EQVLException(50541, msg::AnswerTooLarge,
                                    {Record->ServerSessionID.load(), ClampInt32(stated),
                                     ClampInt32(static_cast<int64_t>(FOptions.MaxAnswerSize))});
        }
        // The limit is handed to the decoder and the real size is compared again afterwards, since
        // the stated size above is looked at just for compression without encryption.
        if (!DecodeBuffer(p, out, ClampInt32(static_cast<int64_t>(FOptions.MaxAnswerSize))))
            throw EQVLException(50540, msg::AnswerNotDecoded, {Record->ServerSessionID.load()});
        if (out.size() > FOptions.MaxAnswerSize)
            throw EQVLException(50541, msg::AnswerTooLarge,
                                {Record->ServerSessionID.load(), ClampInt32(static_cast<int64_t>(out.size())),
                                 ClampInt32(static_cast<int64_t>(FOptions.MaxAnswerSize))});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The packet reader

TQVLClientConnectionManager::TFilingLane& TQVLClientConnectionManager::LaneOf(
    const TQVLNetwork* Network) noexcept {
    // The endpoint's address, mixed so that neighbouring objects land in different lanes.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Network));
    // The shift keeps the top 8 of 64 bits, so the index runs from 0 to 255 and FLanes needs 256
    // entries. Two endpoints that land in one lane share its lock and count: their packets wait
    // for each other, but order within each is kept.
    return FLanes[(key * 0x9E3779B97F4A7C15ull) >> 56];
}

void TQVLClientConnectionManager::PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                                                 const std::string& FromHost, int32_t FromPort) {
    // Filed on the receiving thread (a caller waiting for its answer, or the endpoint's
    // receive thread) when nothing of its endpoint's lane is queued before it and no other
    // thread files in that lane: one hand-over less per packet. Filing never waits on the
    // network (its sends go through the sending pool), so this holds no socket thread up.
    if (!FListenerStoped.load()) {
        TFilingLane& lane = LaneOf(&Network);
        // A try rather than a wait: if another thread is filing in this lane, the packet goes to
        // the queue and the receiving thread returns to its socket. The count is tested with the
        // lane lock held, so a packet taken from the queue cannot be halfway through filing at
        // that moment.
        std::unique_lock<std::mutex> filing(lane.Lock, std::try_to_lock);
        if (filing.owns_lock() && lane.Queued.load(std::memory_order_acquire) == 0) {
            TEntry entry{std::move(Packet), &Network, FromHost, FromPort};
            HandlePacket(entry);
            return;
        }
    }
    // The packet is moved from just in the branch that returns, so it is still whole here. After a
    // stop this call drops it.
    QueuePacket(std::move(Packet), &Network, FromHost, FromPort);
}

// Drops the packet without a report when the listener has stopped or the queue is full by count or
// by bytes. With a byte limit of 1000 and 900 queued, a packet of 200 is dropped even if the count
// would allow it.
void TQVLClientConnectionManager::QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network,
                                              const std::string& FromHost, int32_t FromPort) {
    if (FListenerStoped.load()) return;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        if (FPacketQueue.size() >= FOptions.MaxQueuedPackets ||
            FQueuedBytes + Packet.size() > FOptions.MaxQueuedBytes)
            return;
        FQueuedBytes += Packet.size();
        // Raised under FQueueLock and before the packet can be popped, so the matching decrement
        // in FileFirstQueued cannot come first and take the count below zero.
        LaneOf(Network).Queued.fetch_add(1, std::memory_order_acq_rel);
        FPacketQueue.push_back({std::move(Packet), Network, FromHost, FromPort});
    }
    FQueueChanged.notify_one();
}

// Files the packet at the head of the queue and tells whether there was one. The lane is known
// only after looking at the head, yet its lock has to be taken before the pop, so the head is
// looked at, the lane locked, and the head looked at again. The lock order is lane, then queue;
// taking them the other way round elsewhere could deadlock.
bool TQVLClientConnectionManager::FileFirstQueued() {
    for (int tries = 0; tries < 1000000; ++tries) {
        const TQVLNetwork* network = nullptr;
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            if (FPacketQueue.empty()) return false;
            network = FPacketQueue.front().Network;
        }
        // The lane's lock first, so no thread files a later packet of the lane before this
        // one; the count falls only once the packet is filed.
        TFilingLane& lane = LaneOf(network);
        std::lock_guard<std::mutex> filing(lane.Lock);
        TEntry entry;
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            if (FPacketQueue.empty()) return false;
            // Lanes are compared, not endpoints: a new head from another endpoint is fine as long
            // as the lock already held covers it. Otherwise the scope ends, the lane is let go and
            // the next try starts over.
            if (&LaneOf(FPacketQueue.front().Network) != &lane) continue; // taken meanwhile
            entry = std::move(FPacketQueue.front());
            FPacketQueue.pop_front();
            FQueuedBytes -= entry.Packet.size();
        }
        // A destructor, so the count also falls if filing throws; a count left too high would send
        // the lane's later packets through the queue for good. It is declared after the lane lock
        // and so runs while that lock is still held.
        struct TFiled {
            TFilingLane& Lane;
            ~TFiled() { Lane.Queued.fetch_sub(1, std::memory_order_acq_rel); }
        } filed{lane};
        HandlePacket(entry);
        return true;
    }
    return false;
}

// The queue lock is given up before filing because FileFirstQueued takes it again itself. A stop
// wins over waiting packets: they stay in the queue when the loop ends.
void TQVLClientConnectionManager::ReaderLoop(TQVLThreadControl& Control) {
    for (uint64_t pass = 0; pass < std::numeric_limits<uint64_t>::max(); ++pass) {
        {
            std::unique_lock<std::mutex> lock(FQueueLock);
            // No deadline: a packet and the stop (StopReader) both notify.
            FQueueChanged.wait(lock, [&] { return !FPacketQueue.empty() || Control.Terminated(); });
            if (Control.Terminated()) return;
        }
        // The result is ignored on purpose: another thread may have taken the packet between the
        // wait and this call, and then the loop simply waits again.
        FileFirstQueued();
    }
}

// Files queued packets on the calling thread, at most MaxPackets of them, and stops early once the
// queue is empty.
void TQVLClientConnectionManager::DispatchQueued(size_t MaxPackets) {
    for (size_t i = 0; i < MaxPackets; ++i)
        if (!FileFirstQueued()) return;
}

// Reports through the error event of the record's session, or of the first listed session when the
// packet could not be tied to one. With no session at all the error is dropped.
void TQVLClientConnectionManager::ReportReader(const TQVLClntSessionRef& Record, int32_t Native,
                                               const std::string& Text) {
    TQVLClientTransportSessionRef session = Record ? Record->Session : nullptr;
    if (!session) {
        // The scope ends before the event is raised, so user code in the event does not run under
        // the session list's lock; the copied reference keeps the session alive meanwhile.
        std::shared_lock<std::shared_mutex> lock(FSessionsLock);
        if (!FSessions.empty()) session = FSessions.front()->Session;
    }
    if (!session) return;
    const std::string name = std::string(SideName()) + " Packet Processor thread # " +
                             " - Error in Execute method: " +
                             (Record && Record->Session ? "" : " Session does not exist. ") + Text;
    // HandlePacket calls this from its own catch blocks, so an exception from the event would
    // escape into the thread that is receiving.
    try {
        session->DoOnError(ErrProcessReader, Native, name);
    } catch (...) {
    }
}

// Takes one packet from raw bytes to its handler: size, signature and checksum first, then the
// session, then the request filter, then the handler for its kind. It runs on a waiting caller, a
// receive thread or a reader thread, with the lane lock held, and hands most sends to the sending
// pool so that filing goes on.
void TQVLClientConnectionManager::HandlePacket(TEntry& Entry) {
    TQVLClntSessionRef current;
    try {
        auto& packet = Entry.Packet;
        if (packet.size() < static_cast<size_t>(PacketHeaderSize)) {
            ReportReader(nullptr, 50544,
                         EQVLException(50544, msg::ClientPacketDropped,
                                       {static_cast<int32_t>(packet.size()), "shorter than a header"})
                             .what());
            return;
        }
        // Bytes without the server's signature are dropped silently, while a packet shorter than a
        // header is reported.
        if (!HasSignature(packet.data(), packet.size(), ServerPacketSignature)) return;
        TQVLPacketHeader header;
        ReadPacketHeader(packet.data(), packet.size(), header);
        // The damaged packet is not filed; a resend is requested from the header it carried, with
        // -1 in place of a packet number. Host and port are copied because Entry does not outlive
        // this call, and the connection reference goes along with the task.
        if (!IsPacketCrcValid(packet.data(), packet.size())) {
            auto conn = ConnectionOf(Entry.Network);
            if (!conn) return;
            TQVLPacketHeader h = header;
            const std::string host = Entry.FromHost;
            const int32_t port = Entry.FromPort;
            RunSending([this, h, conn, host, port] {
                SendResendRequest(h, conn, false, -1, port, host);
            });
            return;
        }
        // Turn the stored header around, so it can be the template of a resend request.
        WriteLE32(packet.data() + PacketDestinationIDOffset, header.SourceID);
        header.DestinationID = header.SourceID;
        const int8_t code = header.ControlCode;
        // The caller's own session's packet on its own connection: while the caller waits
        // there its record and connection are listed (the record is in use, and a connection
        // goes only with its last session), and a connection never shared carries that one
        // session, which the look-ups below would find.
        const TOwnWait own = tOwnWait;
        if (own.Record != nullptr && own.Connection != nullptr &&
            Entry.Network == own.Connection->Network.get() && !own.Connection->Shared.load() &&
            own.Connection->ID == header.ConnectionID &&
            (*own.Record)->ServerSessionID.load() == header.SessionID) {
            current = *own.Record;
        } else if (code != pccResendCommandPacket && code != pccResendMessagePacket &&
                   !FindConnection(header.ConnectionID)) {
            return;
        }
        if (!current) {
            std::shared_lock<std::shared_mutex> lock(FSessionsLock);
            const auto on = FConnectionIndex.find(header.ConnectionID);
            if (on != FConnectionIndex.end())
                for (auto it = on->second.rbegin(); it != on->second.rend(); ++it)
                    if ((*it)->ServerSessionID == header.SessionID) {
                        current = *it;
                        break;
                    }
        }
        if (!current) return;
        std::unique_lock<std::mutex> lock(current->FCSect);
        // Checked under the record's lock, since the session may have been detached between the
        // look-up and here. A CurrentRequestID of -1 means no packet is accepted, pings and
        // messages included.
        if (!current->Session || current->CurrentRequestID == -1) return;
        TakeRecord(*current);
        // Gives the record back on every way out that still holds the lock. HandleAnswer and
        // HandleControl sometimes give it and unlock themselves; the ownership test keeps it from
        // being given twice. Declared after the lock, it is destroyed before the lock is released.
        struct TGive {
            TQVLClientConnectionManager* M;
            TQVLClntSession* R;
            std::unique_lock<std::mutex>* L;
            ~TGive() {
                if (L->owns_lock()) M->GiveRecord(*R);
            }
        } give{this, current.get(), &lock};
        auto& p = current->Session->FConnectParams;
        if (header.SourceID != p.ServerID) return;
        // The request filter.
        const int8_t base = static_cast<int8_t>(code >= pccLastPacket ? code - pccLastPacket : code);
        // Status 4 is what HandleMessage sets once a message is whole. A packet of such a message
        // is a repeat, so it is acknowledged again and not filed as a second message.
        if (base == pccMessage || code == pccMessageDone) {
            if (FindMessageStatus(header.RequestID, header.SessionID, header.ConnectionID,
                                  header.SourceID) == 4) {
                auto rec = current;
                const int32_t id = header.RequestID;
                RunSending([this, rec, id] { SendReceived(rec, true, id); });
                return;
            }
        } else if (code == pccResendMessagePacket || code == pccMessageReceived) {
            // These two concern a message this client sends, so they are matched with
            // ClientMessageID instead of the current request; with no message under way (-1) they
            // are late and dropped.
            if (current->MsgSendStatus == -1 || header.RequestID != current->ClientMessageID) return;
        } else if (code == pccPing || code == pccDisconnect) {
        } else if (code == pccCommandReceived && current->Connecting && header.RequestID > 0) {
            // The server asks the connect to prove its return address: the request goes again
            // with the token.
            if (current->ConnectToken != header.RequestID) {
                // The request number of this packet carries the token. A repeat with the same
                // token changes nothing, so the connecting caller is woken once per token and does
                // not resend for each copy.
                current->ConnectToken = header.RequestID;
                current->FreshToken = true;
                current->Signal();
            }
            return;
        } else if (header.RequestID != current->CurrentRequestID) {
            // With current request 12, a packet for 11 is a leftover: it is acknowledged so that
            // the server can stop repeating it. A packet for 13 belongs to no request made yet and
            // is dropped without a word.
            if (header.RequestID < current->CurrentRequestID) {
                auto rec = current;
                const int32_t id = header.RequestID;
                RunSending([this, rec, id] { SendReceived(rec, false, id); });
            }
            return;
        }
        // If the acknowledgement of request 7 is owed and a packet for request 8 arrives, 7 needs
        // none of its own. The packet kinds are restricted because pings, disconnects and messages
        // passed the filter without being matched to the current request, so their numbers prove
        // nothing here.
        if (current->AckOwed >= 0 && header.RequestID > current->AckOwed &&
            (ClientPacketKind(code) == TQVLPacketKind::Data || code == pccCommandReceived ||
             code == pccResendCommandPacket))
            current->AckOwed = -1; // the server has the next request: it stood for it
        if (base == pccConnectAnswer) current->ServerSessionID = header.SessionID;
        switch (ClientPacketKind(code)) {
        case TQVLPacketKind::Data:
            HandleAnswer(current, lock, Entry, header);
            break;
        case TQVLPacketKind::Message:
            HandleMessage(current, lock, Entry, header);
            break;
        case TQVLPacketKind::Control:
            HandleControl(current, lock, Entry, header);
            break;
        default:
            RaiseUnknownControlCode(code);
        }
    } catch (const EQVLException& e) {
        // The lock and the give guard belong to the try block and are gone by now, so the error
        // event runs without the record's lock.
        ReportReader(current, e.NativeError(), e.what());
    } catch (const std::exception& e) {
        ReportReader(current, -1, e.what());
    } catch (...) {
        ReportReader(current, -1, "");
    }
}

// Files an answer packet in the slot of its number and moves the status from idle to receiving,
// holes and complete. Say packets 0, 2 (last) and 1 arrive in that order: 0 gives receiving, 2
// finds slot 1 empty and gives holes, and 1 fills it, so the answer is complete. Called with the
// record's lock held, which it releases itself on completion.
void TQVLClientConnectionManager::HandleAnswer(const TQVLClntSessionRef& Record,
                                               std::unique_lock<std::mutex>& Lock, TEntry& Entry,
                                               const TQVLPacketHeader& Header) {
    const bool last = Header.ControlCode >= pccLastPacket;
    const int8_t base =
        static_cast<int8_t>(last ? Header.ControlCode - pccLastPacket : Header.ControlCode);
    if (base == pccTestBuffer || base == pccTestBufferPlain) {
        // A test buffer of the server (a tuning run of its own) of the current request: taken
        // only as one packet, acknowledged at once and echoed from a sending thread. It never
        // takes the place of the answer a caller waits for, and a repeat is not echoed twice.
        if (!last || Header.PacketNo != 0 || !Record->Session) return;
        SendHeader(Record, pccCommandReceived, Header.RequestID);
        if (Record->EchoedRequestID == Header.RequestID) return;
        // Marked before the size check, so a buffer that is too large is not looked at again when
        // it is repeated.
        Record->EchoedRequestID = Header.RequestID;
        const size_t payload = Entry.Packet.size() - PacketHeaderSize;
        if (payload > FOptions.MaxAnswerSize) return;
        auto buffer = std::make_shared<std::vector<uint8_t>>(
            Entry.Packet.begin() + PacketHeaderSize, Entry.Packet.end());
        const TQVLClientTransportSessionRef session = Record->Session;
        const bool plain = base == pccTestBufferPlain;
        RunSending([this, session, buffer, plain] {
            EchoTestBuffer(session, std::move(*buffer), plain);
        });
        return;
    }
    if ((Record->AnswerStatus == RecvStatusComplete || Record->ControlCode == 1) &&
        Header.RequestID > 0) {
        // Complete already: acknowledge again, so a lost acknowledgement ends the server's wait.
        auto rec = Record;
        const int32_t id = Header.RequestID;
        RunSending([this, rec, id] { SendReceived(rec, false, id); });
        return;
    }
    if (Record->ControlCode == 1) return;
    const int32_t no = Header.PacketNo;
    // The number comes from the network and sizes the vector below, so it is bounded first;
    // otherwise one packet with a huge number could make the client allocate slots by the billion.
    if (no < 0 || static_cast<size_t>(no) >= MaxPacketsOf(Record->RequestPacketSize)) return;
    const size_t slot = static_cast<size_t>(no);
    // The first copy of a packet is kept. A repeated last packet still says that the server has
    // sent everything, so it starts the resend requests if none are running.
    if (slot < Record->Packets.size() && !Record->Packets[slot].empty()) {
        if (last) EnsureResendThread(Record, Entry.Packet, Entry.Network, Entry.FromHost, Entry.FromPort);
        return;
    }
    // The server answers only a command it has whole: an answer packet of the current request
    // acknowledges the command, also when the acknowledgement itself was lost.
    if ((Header.ControlCode == pccAnswer || Header.ControlCode == pccAnswer + pccLastPacket) &&
        Record->SendStatus != -1) {
        Record->SendStatus = -1;
        Record->PacketIDsToResend.clear();
    }
    const size_t payload = Entry.Packet.size() - PacketHeaderSize;
    // PacketBytes counts payload without headers and is compared before the packet is stored.
    // Packets past the limit are dropped, so such an answer does not become complete.
    if (Record->PacketBytes + payload > FOptions.MaxAnswerSize) return;
    // The gap is filled with empty vectors, and an empty slot means not yet received. That is
    // unambiguous because HandlePacket lets no packet through that is shorter than a header.
    if (Record->Packets.size() <= slot) Record->Packets.resize(slot + 1);
    const bool belowLast = slot + 1 < Record->Packets.size();
    Record->Packets[slot] = std::move(Entry.Packet);
    Record->PacketBytes += payload;
    if (Record->AnswerStatus == RecvStatusIdle) Record->AnswerStatus = RecvStatusReceiving;
    // The scan over the slots runs only when this packet could finish the answer: it is the last
    // one, or it fills a gap after the last one came. While the status is receiving, the total is
    // still unknown, so having no gaps proves nothing.
    if ((Record->AnswerStatus == RecvStatusHoles && belowLast) || last) {
        const bool complete = std::none_of(Record->Packets.begin(), Record->Packets.end(),
                                           [](const auto& q) { return q.empty(); });
        if (complete) {
            Record->AnswerStatus = RecvStatusComplete;
            // Outlives the status, which ReceiveLocked sets back to idle: repeats arriving after
            // the caller has taken the answer are recognised by this value.
            Record->ControlCode = 1;
        } else if (last) {
            Record->AnswerStatus = RecvStatusHoles;
        }
    }
    int8_t code = Header.ControlCode;
    if (last) {
        code = static_cast<int8_t>(code - pccLastPacket);
        // The stored packet gets its plain code without the last-packet mark. Entry.Packet was
        // moved from above, so from here on the bytes are reached through the slot.
        Record->Packets[slot][PacketControlCodeOffset] = static_cast<uint8_t>(code);
        if (Record->AnswerStatus != RecvStatusComplete)
            EnsureResendThread(Record, Record->Packets[slot], Entry.Network, Entry.FromHost,
                               Entry.FromPort);
    }
    if (Record->AnswerStatus == RecvStatusComplete) {
        // Terminate asks the thread to stop without waiting for it. Dropping the reference is
        // fine, as FResendThreads holds another, and it lets the next answer start a thread of its
        // own.
        if (Record->ResendRequestThread) {
            Record->ResendRequestThread->Terminate();
            Record->ResendRequestThread.reset();
        }
        // A complete answer, a connect answer too, stands for the command's acknowledgement,
        // which may have been lost: the server does not acknowledge a repeat once the client
        // acknowledged its answer, so a sender still waiting would wait to its send time-out.
        Record->SendStatus = -1;
        Record->PacketIDsToResend.clear();
        // The acknowledgement is put off in the hope that the next command stands for it; AckLoop
        // sends it if none comes in time. A connect answer gets no such debt here.
        if (code != pccConnectAnswer) OweAcknowledgement(*Record, Header.RequestID);
        // The caller is woken once the record is let go: woken under the lock, it would wake
        // only to wait for the lock (a second switch per answer).
        GiveRecord(*Record);
        Lock.unlock();
        Record->Signal();
        return;
    }
    Record->Signal();
}

// Runs on a sending thread, away from the record's lock. A plain buffer goes back as received; any
// other is decoded first, and one that fails to decode is reported and not echoed.
void TQVLClientConnectionManager::EchoTestBuffer(const TQVLClientTransportSessionRef& Session,
                                                 std::vector<uint8_t> Buffer, bool Plain) {
    // The echo is the server's to miss: the session goes on either way, and its error event
    // hears of a failure (a failed send reports itself, 40040).
    if (!Plain && !DecodeBuffer(Session->FConnectParams, Buffer,
                                ClampInt32(static_cast<int64_t>(FOptions.MaxAnswerSize)))) {
        try {
            Session->DoOnError(ErrProcessReader, 50540,
                               EQVLException(50540, msg::AnswerNotDecoded, {Session->SessionID()})
                                   .what());
        } catch (...) {
        }
        return;
    }
    try {
        SendBuffer(Session, Buffer, pccAnswer);
    } catch (...) {
    }
}

// Gathers a message from the server in an item of the shared message queue, not in the record, so
// it can arrive beside an answer. The status list tells a new message (0) from one begun (3) or
// whole (4).
void TQVLClientConnectionManager::HandleMessage(const TQVLClntSessionRef& Record,
                                                std::unique_lock<std::mutex>&, TEntry& Entry,
                                                const TQVLPacketHeader& Header) {
    const TQVLMessageStatus ids{3, Header.RequestID, Header.SourceID, Header.ConnectionID,
                                Header.SessionID};
    const bool last = Header.ControlCode >= pccLastPacket;
    const int32_t no = Header.PacketNo;
    if (no < 0 || static_cast<size_t>(no) >= MaxPacketsOf(Record->RequestPacketSize)) return;
    TQVLRecvItemRef item;
    if (FindMessageStatus(Header.RequestID, Header.SessionID, Header.ConnectionID,
                          Header.SourceID) != 0) {
        // The message is known but its item is gone from the queue, so there is nothing to add the
        // packet to.
        item = FindMessageItem(Entry.Packet.data(), Entry.Packet.size());
        if (!item) return;
    } else {
        int32_t open = 0;
        {
            std::lock_guard<std::mutex> lock(MessageQueue().Lock);
            for (const auto& i : MessageQueue().Items)
                if (i->Session.lock() == Record->Session && i->RecvStatus.load() != RecvStatusComplete)
                    ++open;
        }
        // Limits how many unfinished messages one session can pile up. With a limit of 8 and eight
        // of them open, the first packet of a ninth is dropped, while packets of the eight are
        // still taken.
        if (open >= FOptions.MaxIncompleteMessages) return;
        AddMessageStatus(ids);
        item = std::make_shared<TQVLRecvItem>();
        item->Session = Record->Session;
        item->Network = Entry.Network;
        item->RemotePort = Entry.FromPort;
        item->RemoteHost = Entry.FromHost;
        {
            std::lock_guard<std::mutex> lock(MessageQueue().Lock);
            MessageQueue().Items.push_back(item);
        }
        // The item is published before its first packet is stored below, so whoever this wakes can
        // find it empty and has to go by RecvStatus.
        MessageQueue().Notify();
    }
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(item->PacketsLock);
        const size_t slot = static_cast<size_t>(no);
        size_t held = 0;
        for (const auto& q : item->Packets) held += q.size();
        if (item->Packets.size() <= slot || item->Packets[slot].empty()) {
            // Here held counts whole packets, headers included, so the limit is widened by 33
            // bytes for each slot and for the new packet. With a limit of 1000 and two slots the
            // bound is 1099: 900 held plus a packet of 200 is refused.
            if (held + Entry.Packet.size() > FOptions.MaxAnswerSize + item->Packets.size() * 33 + 33)
                return;
            if (item->Packets.size() <= slot) item->Packets.resize(slot + 1);
            item->Packets[slot] = std::move(Entry.Packet);
        } else if (!last) {
            return;
        }
        // Completeness is judged just when the last packet arrives, first time or repeated. If 1
        // fills the gap after 0 and 2 (last), the message is found whole at the next repeat of 2,
        // which is why a repeated last packet is let through above.
        if (!last) return;
        item->Packets[slot][PacketControlCodeOffset] =
            static_cast<uint8_t>(Header.ControlCode - pccLastPacket);
        complete = std::none_of(item->Packets.begin(), item->Packets.end(),
                                [](const auto& q) { return q.empty(); });
    }
    if (!complete) {
        item->RecvStatus.store(RecvStatusHoles);
        return;
    }
    // The status is stored before the notify, so a thread woken by it finds the message complete.
    // Status 4 then turns later repeats into a plain acknowledgement in HandlePacket.
    item->RecvStatus.store(RecvStatusComplete);
    MessageQueue().Notify();
    SetMessageStatus(ids, 4);
    auto rec = Record;
    const int32_t id = Header.RequestID;
    RunSending([this, rec, id] { SendReceived(rec, true, id); });
}

// Acts on packets that carry no data. Cases that break fall through to the Signal at the end;
// those that return have either nothing to tell a waiter or have signalled already. The record's
// lock is held on entry and is released here for a disconnect.
void TQVLClientConnectionManager::HandleControl(const TQVLClntSessionRef& Record,
                                                std::unique_lock<std::mutex>& Lock, TEntry& Entry,
                                                const TQVLPacketHeader& Header) {
    switch (Header.ControlCode) {
    case pccPing: {
        auto rec = Record;
        RunSending([this, rec] { SendPingAnswer(rec); });
        break;
    }
    case pccDisconnect: {
        if (Header.SessionID == -1) return;
        // This value makes both waits of ReceiveLocked end with 40041 as soon as the Signal below
        // wakes them. The acknowledgement is sent directly, while the session is still in place to
        // send it.
        Record->ControlCode = -1;
        SendHeader(Record, pccCommandReceived, Header.RequestID);
        Record->Signal();
        GiveRecord(*Record);
        Lock.unlock();
        // During a shutdown the disconnect event and the removal of the session are left out here.
        if (FShuttingDown.load()) return;
        auto session = Record->Session;
        // The event is user code and the removal may take time, and this thread may be a caller
        // waiting for its own answer, so both go to a sending thread. They have separate try
        // blocks: a throwing event must not keep the session from being removed.
        RunSending([this, session] {
            try {
                session->OnDisconnect();
            } catch (...) {
            }
            try {
                RemoveSession(session.get());
            } catch (...) {
            }
        });
        break;
    }
    case pccMessageDone: {
        auto rec = Record;
        const int32_t id = Header.RequestID;
        // The server has finished with the message: it is acknowledged, and then both its status
        // entry and any item still queued for it are forgotten.
        RunSending([this, rec, id] { SendReceived(rec, true, id); });
        RemoveMessageStatus({0, Header.RequestID, Header.SourceID, Header.ConnectionID,
                             Header.SessionID});
        if (auto item = FindMessageItem(Entry.Packet.data(), Entry.Packet.size()))
            RemoveMessageItem(item);
        break;
    }
    case pccResendMessagePacket:
        // Bounded at 65536 entries, because a sender that is slow to empty the list must not let
        // incoming requests grow it without end. Further numbers are dropped.
        if (Record->MsgPacketIDsToResend.size() < MaxResendEntries)
            Record->MsgPacketIDsToResend.push_back(Header.PacketNo);
        break;
    case pccMessageReceived:
        Record->MsgSendStatus = -1;
        Record->MsgPacketIDsToResend.clear();
        break;
    case pccResendCommandPacket:
        if (Record->PacketIDsToResend.size() < MaxResendEntries)
            Record->PacketIDsToResend.push_back(Header.PacketNo);
        break;
    case pccCommandReceived:
        // The command has arrived whole, so numbers still waiting to be sent again are pointless
        // and are cleared with the status.
        Record->SendStatus = -1;
        Record->PacketIDsToResend.clear();
        // The sender waits for the answer, which wakes it: no wake-up for this alone.
        if (Record->QuietAck) return;
        break;
    default:
        RaiseUnknownControlCode(Header.ControlCode);
    }
    Record->Signal();
}

// Starts at most one resend thread per record, using the last packet's header as the template.
// Call it with the record's lock held. It does nothing if the answer is whole, a thread is set, or
// the endpoint has no connection any more.
void TQVLClientConnectionManager::EnsureResendThread(const TQVLClntSessionRef& Record,
                                                     const std::vector<uint8_t>& Packet,
                                                     TQVLNetwork* Network, const std::string& Host,
                                                     int32_t Port) {
    if (Record->AnswerStatus == RecvStatusComplete || Record->ResendRequestThread) return;
    TQVLPacketHeader tmpl;
    if (!ReadPacketHeader(Packet.data(), Packet.size(), tmpl)) return;
    tmpl.DestinationID = Record->Session->FConnectParams.ServerID;
    auto conn = ConnectionOf(Network);
    if (!conn) return;
    auto rec = Record;
    // The caller holds FCSect, which the new thread has to take before it can compare itself with
    // this field or reset it, so the assignment is finished by then.
    Record->ResendRequestThread = StartThread(
        " Resend request thread # ", [this, rec, tmpl, conn, Host, Port](TQVLThreadControl& c) {
            ResendRequestLoop(c, rec, tmpl, conn, Host, Port);
        });
    // The list keeps a reference to threads the record has let go. Ended ones are pruned at each
    // start, so it does not grow with the number of answers.
    std::lock_guard<std::mutex> lock(FResendThreads.Lock);
    FResendThreads.PruneEnded();
    FResendThreads.Threads.push_back(Record->ResendRequestThread);
}

// Walks the slots again and again and requests each empty one, until the answer is whole, the
// request has changed or the thread is told to stop. It works on copies and references of its own,
// so it does not depend on the packet that started it.
void TQVLClientConnectionManager::ResendRequestLoop(TQVLThreadControl& Control,
                                                    const TQVLClntSessionRef& Record,
                                                    TQVLPacketHeader Template,
                                                    TConnectionRef Connection, std::string Host,
                                                    int32_t Port) {
    try {
        for (int pass = 0; pass < 1000000 && !Control.Terminated(); ++pass) {
            int32_t requests = 0;
            uint32_t receiveSleep = 0, pause = 0;
            {
                std::unique_lock<std::mutex> lock(Record->FCSect);
                // Checked at the start of each walk under the lock: the session may be gone, the
                // gaps filled, or the caller already on another request whose slots are none of
                // this thread's business.
                if (!Record->Session || Record->AnswerStatus != RecvStatusHoles ||
                    Record->CurrentRequestID != Template.RequestID)
                    break;
                const auto& p = Record->Session->FConnectParams;
                receiveSleep = static_cast<uint32_t>(std::max(p.ReceiveSleep, 0));
                const size_t count = Record->Packets.size();
                for (size_t i = 0; i < count; ++i) {
                    if (Control.Terminated()) return;
                    if (Record->CurrentRequestID != Template.RequestID) return;
                    // The lock was released during the previous send and sleep, so the packets may
                    // have arrived or been cleared meanwhile; the index is tested against the
                    // present size, not against count.
                    if (i < Record->Packets.size() && Record->Packets[i].empty()) {
                        // Neither the send nor the sleep may hold the record's lock, or the very
                        // packets being asked for could not be filed.
                        lock.unlock();
                        ++requests;
                        SendResendRequest(Template, Connection, false, static_cast<int32_t>(i),
                                          Port, Host);
                        if (receiveSleep > 0 && !Control.SleepUnlessTerminated(receiveSleep)) return;
                        lock.lock();
                    }
                }
                // With tuning on, the pause grows with the answer time and the number of requests
                // made: an answer time of 320 and 5 requests give 320 / 16 * 5 = 100 ms. Otherwise
                // it is RequestDelay.
                pause = p.ConnectionParamsTunning
                            ? static_cast<uint32_t>(Record->AnswerTime / 16 * requests)
                            : static_cast<uint32_t>(std::max(p.RequestDelay, 0));
            }
            // At least 1 ms, so a delay of zero does not turn the loop into a spin on the record's
            // lock.
            if (!Control.SleepUnlessTerminated(std::max<uint32_t>(pause, 1))) break;
        }
    } catch (const std::exception& e) {
        if (Record->Session) {
            try {
                Record->Session->DoOnError(ErrProcessResendRequest, -1,
                                           std::string(SideName()) + " Command listener thread # " +
                                               " - Error in Execute method: " + e.what());
            } catch (...) {
            }
        }
    }
    std::lock_guard<std::mutex> lock(Record->FCSect);
    // The identity test matters: HandleAnswer may have dropped this thread and a later answer
    // started another, whose reference must stay.
    if (Record->ResendRequestThread.get() == &Control) Record->ResendRequestThread.reset();
}

} // namespace qvl

namespace qvl {

// ---------------------------------------------------------------------------------------------
// Acknowledgements of answers

void TQVLClientConnectionManager::OweAcknowledgement(TQVLClntSession& Record, int32_t RequestID) {
    // Notes the debt in the record and wakes AckLoop if it is not already looking. A record holds
    // one debt, with -1 for none, and is changed under its own lock.
    Record.AckOwed = RequestID;
    Record.AckOwedSince = std::chrono::steady_clock::now();
    // Read first: armed already (the usual case with busy sessions), the mark's line stays
    // shared among the callers instead of moving to each one's processor per answer.
    if (FAckArmed.load(std::memory_order_acquire) || FAckArmed.exchange(true)) return;
    {
        // The kick is set under FAckLock, so it cannot fall between AckLoop's test of the
        // condition and its going to sleep, where the notify would be lost.
        std::lock_guard<std::mutex> lock(FAckLock);
        FAckKick = true;
    }
    FAckChanged.notify_one();
}

void TQVLClientConnectionManager::SendOwedAcknowledgement(const TQVLClntSessionRef& Record) {
    if (Record->AckOwed < 0) return;
    const int32_t id = Record->AckOwed;
    // Cleared before the send: if sending throws, the debt is not tried again here, and a repeat
    // from the server brings a new acknowledgement.
    Record->AckOwed = -1;
    if (Record->Session) SendHeader(Record, pccCommandReceived, id);
}

bool TQVLClientConnectionManager::SendLateAcknowledgements() {
    std::vector<TQVLClntSessionRef> records;
    {
        std::shared_lock<std::shared_mutex> lock(FSessionsLock);
        // A copy of the list, so that its lock is not held while record locks are taken and
        // packets are sent. A record removed meanwhile is kept alive by the copy.
        records = FSessions;
    }
    bool owed = false;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& rec : records) {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        if (rec->AckOwed < 0) continue;
        // With a delay of 4 ms, a debt 3 ms old is left alone and reported as still owed, and the
        // next look, about 4 ms later, sends it. A debt noted after now was read has a negative
        // age and is left for later in the same way.
        if (now - rec->AckOwedSince < client_detail::AckDelay) {
            owed = true;
            continue;
        }
        try {
            FLateAcks.fetch_add(1);
            SendOwedAcknowledgement(rec);
        } catch (...) {
            // A lost acknowledgement costs the server a repeat of the answer's last packet,
            // which is acknowledged again.
        }
    }
    return owed;
}

// Sleeps without a deadline while nothing is owed, and looks every few milliseconds while
// something is, so idle sessions cost no wake-ups.
void TQVLClientConnectionManager::AckLoop(TQVLThreadControl& Control) {
    while (!Control.Terminated()) {
        {
            std::unique_lock<std::mutex> lock(FAckLock);
            FAckChanged.wait(lock, [&] { return FAckKick || Control.Terminated(); });
            FAckKick = false;
        }
        // Armed: look every AckDelay until a look finds nothing owed. The mark is taken down
        // before each look, so an acknowledgement owed after the look arms the thread again.
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(FAckLock);
                // The condition tests just the stop, so a new kick does not cut the interval
                // short; it stays set for the outer wait.
                FAckChanged.wait_for(lock, client_detail::AckDelay,
                                     [&] { return Control.Terminated(); });
            }
            if (Control.Terminated()) return;
            FAckArmed.store(false);
            bool owed = false;
            try {
                owed = SendLateAcknowledgements();
            } catch (...) {
            }
            if (!owed) break;
            // Armed again because this thread will look once more anyway. If a debt noted during
            // the look has already set the kick, the outer wait returns at once later and costs
            // one extra look.
            FAckArmed.store(true);
        }
    }
}

void TQVLClientConnectionManager::StopAckThread() {
    if (!FAckThread) return;
    FAckThread->Terminate();
    {
        // Taking and releasing the lock is enough: the thread has then either yet to test its
        // condition and will see the stop, or is already waiting and will get the notify. Without
        // it the notify could fall in between and the outer wait, which has no deadline, would
        // sleep on.
        std::lock_guard<std::mutex> lock(FAckLock);
    }
    FAckChanged.notify_all();
    CloseThread(FAckThread, ErrProcessCloseThreads, " Acknowledgement thread # ", 1000);
}

} // namespace qvl
