// The server end of the packet transport: its endpoints, one record per client session, the
// queue of received packets with its dispatcher (the listener thread), the connect handshake,
// the start of a session's command thread and the packets the server sends. Everything a client
// sends is hostile: the queue, the sessions, pending connects and the bytes a session collects
// are bounded by the server's limits, and no check reads past a packet.
//
// The manager's parts live in files of their own: server_dispatcher (queue, listener, packet
// handling), server_command_threads (command start, hand-over, connect steps),
// server_packet_writer (answers, messages, control packets and their acknowledgement),
// server_session_ending, server_message_delivery, server_maintenance_threads and
// server_limits; creation, the stop and the session table stay here.
//
// Lock order: FDispatchLock (alone or shared), then a record's DispatchGate, then a record's
// ConnectGate, then FSessionsLock, then a record's FCSect, then the thread list a thread start
// takes; FDispatchLock and DispatchGate also come before FQueueLock, which is never taken with
// a record's lock held. A record's PacketsLock, MsgLock, KeptLock, ResendLock and WaitLock are
// taken with no other lock of the record held (MsgLock may start a delivery thread), and
// FHostsLock, FPauseLock, FTerminateLock and a shard's lock of the session index (after
// FSessionsLock, or alone) with nothing taken inside them. FPeersLock comes
// after a record's FCSect and takes only the UDP socket's peer locks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/server_side/server_transport_host.h"
#include "net/socket/transport_clock.h"
#include "net/socket/wake_counter.h"
#include "net/transport/base_connection_manager.h"
#include "net/transport/network.h"
#include "net/transport/short_spin.h"

namespace qvl {

// States of a record's command and message work.
inline constexpr int8_t SessionIdle = 0;
inline constexpr int8_t SessionBusy = 1;
inline constexpr int8_t SessionEnding = -1;

// Error codes of the server's reports that name the reporting place.
inline constexpr int32_t ErrProcessCommandThread = 83;
inline constexpr int32_t ErrProcessCommandSession = 92;
inline constexpr int32_t ErrProcessResendRequest = 81;
inline constexpr int32_t ErrProcessMsgResendRequest = 82;
inline constexpr int32_t ErrProcessMessageThread = 84;
inline constexpr int32_t ErrProcessDisconnectThread = 85;
inline constexpr int32_t ErrProcessTerminator = 86;
inline constexpr int32_t ErrProcessPing = 87;
inline constexpr int32_t ErrProcessDestroy = 99;

// Deliveries of one session's messages that run at once.
inline constexpr int32_t MaxMsgThreadCount = 5;

// Whether the manager still exists, for threads and sessions that may outlive it: Enter
// succeeds only while it lives and holds it alive until Leave; End refuses new entries and
// waits (bounded) for those inside. Every command enters and leaves a few times, from every
// command thread at once: both are one atomic step on FState (the count inside, and the Ended
// bit), and only the last Leave after End takes the lock, to wake End.
class TQVLManagerLife {
public:
    bool Enter();
    void Leave();
    bool End(uint32_t WaitMilliseconds);
    bool Alive() const;

private:
    static constexpr int64_t Ended = int64_t(1) << 48;
    std::atomic<int64_t> FState{0};
    std::mutex FLock; // End's wait
    std::condition_variable FChanged;
};
using TQVLManagerLifeRef = std::shared_ptr<TQVLManagerLife>;

// How a session's command reaches its command thread. One thread at a time runs a session's
// commands; a command that completes while it runs waits for it (PendingStart), and a thread
// whose command has ended waits a while for the next one instead of ending:
//   NoThread  -> Running    a command starts a new thread
//   Running   -> Finishing  the session's work for the command is done (the answer is out)
//   Running or Finishing -> Running  the next command was pending: it runs on the same thread
//   Running or Finishing -> NoThread -> Lingering  the thread waits for the next command
//   Lingering -> Handed     a command completes and is handed to the waiting thread
//   Handed    -> Running    the thread takes it
//   any       -> NoThread   the thread ends (nothing came, the session ends, the stop)
// A command that completes in Running (not Finishing) asks the thread to stop, since it
// stands for a client that gave up on the command.
enum class TQVLCommandHandOver : uint8_t { NoThread, Running, Finishing, Lingering, Handed };

// The server's record of one client session.
struct TQVLSrvrSession {
    std::mutex FCSect; // the record's lock
    // Held by a receive thread handling a packet of the session beside other sessions' packets
    // (FDispatchLock shared): one packet of a session at a time.
    std::mutex DispatchGate;
    // The session's packets waiting in the incoming queue (changed under its FQueueLock): while
    // any wait there, its later packets queue behind them, so the session's packets are handled
    // in the order they came; other sessions' packets are handled at once meanwhile.
    std::atomic<int32_t> QueuedPackets{0};
    std::shared_ptr<TQVLTransportSession> Session;
    TQVLNetwork* Network = nullptr;
    bool TCP = false;
    std::atomic<int32_t> CurrentRequestID{0};
    // Slots of the command being received, keyed by packet number; PacketsEnd is the highest
    // number stored + 1, PacketBytes what they hold.
    std::mutex PacketsLock;
    std::unordered_map<int32_t, std::vector<uint8_t>> Packets;
    int32_t PacketsEnd = 0;
    size_t PacketBytes = 0;
    std::atomic<int8_t> ReceiveStatus{0};
    std::atomic<int8_t> SendStatus{0};
    std::atomic<int8_t> MsgReceiveStatus{0};
    std::atomic<int8_t> MsgSendStatus{0};
    std::mutex ResendLock;
    std::vector<int32_t> PacketIDsToResend;
    std::vector<int32_t> MsgPacketIDsToResend;
    std::atomic<int32_t> ClientMessageID{0};
    std::atomic<int32_t> ServerMessageID{0};
    // Messages: slots of the one being received, and the complete ones waiting for delivery.
    std::mutex MsgLock;
    std::unordered_map<int32_t, std::vector<uint8_t>> MsgPackets;
    int32_t MsgPacketsEnd = 0;
    size_t MsgPacketBytes = 0;
    std::list<std::vector<uint8_t>> MsgQueue;
    std::list<int32_t> MsgQueueIDs; // the id of each queued message
    int32_t ClientSessionID = 0;
    int32_t ConnectionID = 0;
    int32_t RemoteClientID = 0;
    std::string RemoteHost;          // under FCSect
    std::string RemoteHostAtConnect; // where the connect came from
    int32_t RemotePort = 0;          // under FCSect
    // Under FCSect: the number of the TCP connection the client's packets come over
    // (TQVLNetwork::PacketConnection), whose end ends the session; 0 over UDP.
    uint64_t RemoteConnection = 0;
    std::string Application;
    // The connect came over TCP or proved its return address (UDP): a refusal of it counts
    // against its address.
    std::atomic<bool> ConnectVerified{false};
    TQVLThreadRef Thread;           // the command thread, under FCSect
    TQVLThreadRef MsgThread;        // under FCSect
    TQVLThreadRef DisconnectThread; // under FCSect
    // Where the session's command thread stands (see TQVLCommandHandOver); changed under
    // FCSect, read anywhere.
    std::atomic<TQVLCommandHandOver> HandOver{TQVLCommandHandOver::NoThread};
    // A command thread runs or is about to run a command: a new command waits for it.
    bool CommandRunning() const noexcept {
        const TQVLCommandHandOver s = HandOver.load();
        return s == TQVLCommandHandOver::Running || s == TQVLCommandHandOver::Finishing ||
               s == TQVLCommandHandOver::Handed;
    }
    // Packets of the answer and of the message last sent (resend requests above are ignored).
    std::atomic<int32_t> SentPacketCount{0};
    std::atomic<int32_t> MsgSentPacketCount{0};
    std::atomic<uint32_t> AnswerTime{0};
    std::atomic<uint32_t> LastSendPingTime{0};
    std::atomic<uint32_t> LastReceivePingTime{0};
    // Set once the connect answer leaves, under ConnectGate: the stop takes the same gate, so
    // a client whose connect answer left is always told of the stop, and one told never gets
    // an answer after it.
    std::atomic<bool> Connected{false};
    std::mutex ConnectGate; // before FCSect
    std::atomic<int8_t> ControlCode{SessionIdle};
    std::atomic<int8_t> MsgControlCode{SessionIdle};
    uint32_t CreatedTicks = 0;
    // The packet size the server sends with, clamped.
    std::atomic<int32_t> PacketSize{0};
    // Settings the listener reads, fixed when the record is made.
    int32_t ServerRequestDelay = 0;
    int32_t WaitForServerSessionThreadTimeOut = 0;
    int32_t ServerReceiveTimeOut = 0;
    int32_t ServerReceiveSleep = 0;
    int32_t WaitForTimeOut = 0;
    bool KeepConnection = false;
    int32_t ServerSendTimeOut = 0;
    int32_t ServerResendDelay = 0;
    int32_t DisconnectDelay = 0;
    int32_t DisconnectRetryCount = 0;
    int32_t WaitForMessagesSend = 0;
    // Senders wait here, on the transport clock, for acknowledgements and the session's end.
    // Every Wake moves Wakes: a sender spinning before its wait (short_spin.h) sees the change
    // without sleeping, and a sender waiting for its answer's acknowledgement on the system's
    // clock sleeps on Wakes itself (wake_counter.h), so neither takes WaitLock. The other
    // waits (the next command, a message's turn, a disconnect's answer) stay on WaitChanged,
    // whose waiters see a change made before the lock is taken here.
    std::mutex WaitLock;
    std::condition_variable WaitChanged;
    TQVLWakeCounter Wakes;
    TQVLSpinHistory AckSpin; // whether this client's next command comes within a spin
    // The thread that waits for this record's answer's acknowledgement on the endpoint itself
    // (ReceiveOnCaller), null while none does: Wake ends that wait through the endpoint. Set
    // before the waiter reads Wakes for the last time, so a Wake either finds it set or moves
    // Wakes after that read.
    std::atomic<const void*> EndpointWaiter{nullptr};
    // The eventfd that ends a wait on a TCP connection, made by the first such wait (under
    // FCSect) and held by the record while it lives, so a Wake never writes to a descriptor
    // that has gone; the connection whose caller set it joined shares it and keeps it open
    // until it has left that set. EndpointFd is its number (-1 while none), read by Wake
    // without the lock. A UDP socket's waiter is woken through the socket (WakeCaller).
    std::shared_ptr<const TQVLCallerWake> EndpointWake;
    std::atomic<int> EndpointFd{-1};
    // The UDP client's own socket on the server (TQVLUDPPeer), shared by the sessions of one
    // client address: set once when the connect is accepted, under FCSect, and kept until the
    // record goes, so a pointer to it taken from the record stays valid while the record
    // lives. PeerCounted: the record counts in the manager's peer table (FCSect); the end of
    // the session takes it out, and the last session of the address closes the peer.
    std::shared_ptr<TQVLUDPPeer> Peer;
    // The same socket for the record's own command thread, read without FCSect at each
    // answer: set once, after Peer, and valid while the record lives.
    std::atomic<TQVLUDPPeer*> OwnPeer{nullptr};
    std::string PeerKey;
    bool PeerCounted = false;
    // The peer EndpointWaiter waits on (null: the endpoint's own socket), set before it is
    // published: Wake wakes the wait there.
    std::atomic<TQVLUDPPeer*> PeerWaiter{nullptr};
    // A mark of the calling thread (the address of a thread's own byte).
    static const void* ThisThread() noexcept {
        static thread_local char mark = 0;
        return &mark;
    }
    // Moves Wakes and wakes whoever waits for a change of the record: on Wakes, on the
    // endpoint (not the waiter itself, handling its client's next command), on WaitChanged.
    void Wake();
    TQVLSrvrSession() = default;
    TQVLSrvrSession(const TQVLSrvrSession&) = delete;
    TQVLSrvrSession& operator=(const TQVLSrvrSession&) = delete;
    ~TQVLSrvrSession() = default;
    // The last answer sent, kept for a client that repeats its command: until the client's
    // acknowledgement or its next request. Under KeptLock.
    std::mutex KeptLock;
    // The packets of the answer last sent, shared with its sender while it waits (one copy).
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> KeptAnswer;
    int32_t KeptRequestID = -1;
    std::atomic<int32_t> RunningRequestID{-1}; // the request the command thread runs
    // The request whose answer waits for its acknowledgement (-1: none): a packet of the next
    // request stands for that acknowledgement, which the client sends once and may be lost.
    std::atomic<int32_t> AckAwaited{-1};
    // The command thread a closer was started for: it never takes the next command.
    const TQVLThreadControl* ClosedThread = nullptr; // under FCSect
    // The command being received is larger than MaxBufferSize: its packets are dropped and
    // the command thread answers it with a refusal (under PacketsLock when set).
    std::atomic<bool> Oversized{false};
    // A command waiting for the thread (a running one's end, or a lingering one), under FCSect.
    int8_t PendingStart = 0;
    bool HasPendingStart = false;
    // Resend requests for holes: a command or message that has just got holes is asked for at
    // once (Fresh), then again at most every ServerRequestDelay ms (AskedAt, transport ticks).
    std::atomic<bool> HolesFresh{false};
    std::atomic<bool> MsgHolesFresh{false};
    std::atomic<uint32_t> HolesAskedAt{0};
    std::atomic<uint32_t> MsgHolesAskedAt{0};
    std::atomic<int32_t> Senders{0};        // SendBuffer calls under way
    std::atomic<int32_t> MsgThreadCount{0}; // deliveries running

    int32_t ServerSessionID() const { return Session ? Session->SessionID() : 0; }
};
using TQVLSrvrSessionRef = std::shared_ptr<TQVLSrvrSession>;

// Points the server passes where tests may hold a thread (TQVLServerTransportOptions::OnStep).
enum class TQVLServerStep {
    ConnectAnswerSent, // a connect answer has left; the session is not yet counted connected
    StopTellsSession,  // the stop is about to tell one session's client
    LostPeerEnds,      // a lost TCP connection's sessions are about to be looked for
};

struct TQVLServerTransportOptions {
    TQVLTransportClock* Clock = nullptr; // the system clock when null
    bool OpenEndpoints = true;           // False: no sockets (packets come through Dispatch)
    bool StartListener = true;           // False: the caller runs DispatchPackets
    // Commands run on the dispatching thread and answers do not wait for their
    // acknowledgement (the dispatcher is what would take it).
    bool RunCommandsInline = false;
    bool HoldMessages = false;               // complete messages stay queued, undelivered
    bool MaintenanceThreads = true;          // the resend-request, terminator and ping threads
    TQVLServerSessionFactory SessionFactory; // the process-wide factory when empty
    // Called at points where the order of two threads matters, for tests that hold a thread
    // there while another goes on.
    std::function<void(TQVLServerStep Step)> OnStep;
    // Sees every packet the server sends (after stamping), for tests and fuzzing.
    std::function<void(const std::vector<uint8_t>& Packet, const std::string& Host, int32_t Port)>
        OnSend;
};

class TQVLServerConnectionManager : public TQVLBaseConnectionManager {
public:
    // Opens the endpoints of Protocol, writes the bound addresses back to the host and starts
    // the listener. Host may be null (ServerID 1, UDP port 12007, TCP port 12008, default
    // settings). A failure undoes what was made and raises.
    TQVLServerConnectionManager(TQVLServerTransportHost* Host, TQVLServerProtocol Protocol,
                                TQVLServerTransportOptions Options = {});
    ~TQVLServerConnectionManager() override;

    void PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                        const std::string& FromHost, int32_t FromPort) override;
    void RemoteDisconnected(TQVLNetwork& Network, const std::string& FromHost, int32_t FromPort,
                            uint64_t Connection) override;
    const char* SideName() const noexcept override { return "Server"; }
    void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                             const std::string& Text) override;

    // Queues a received packet as PacketReceived does; Network may be null (no sockets).
    // Session: the connected session whose packet it is (its header, checksum and sender
    // checked), when known; its later packets then wait behind this one. Connection: the TCP
    // connection it came over (TQVLNetwork::PacketConnection).
    void QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network, const std::string& FromHost,
                     int32_t FromPort, std::shared_ptr<TQVLSrvrSession> Session = nullptr,
                     uint64_t Connection = 0);
    // Handles the queued packets on the calling thread (without a listener thread), at most
    // MaxPasses passes over the queue.
    void DispatchPackets(int32_t MaxPasses = 4);
    // Ends the records that were not connected within PendingConnectTimeOut.
    void SweepPendingConnects();

    bool Active() const noexcept { return FActive.load(); }
    int32_t ServerID() const noexcept { return FServerID; }
    TQVLNetwork* UDPNetwork() const noexcept { return FNetwork.get(); }
    TQVLNetwork* TCPNetwork() const noexcept { return FNetworkTCP.get(); }
    const TQVLServerConnectParamsEditor& Settings() const noexcept { return *FSettings; }
    const TQVLServerLimits& Limits() const noexcept { return FSettings->NetworkSettings().Limits; }
    TQVLTransportClock& Clock() const noexcept { return *FClock; }

    // Client list.
    bool GetClientInfo(const TQVLTransportSession* Session, TQVLClientProtocol& Protocol,
                       std::string& Host, int32_t& Port, std::string& Application);
    std::vector<std::shared_ptr<TQVLTransportSession>> GetClientsList();
    int32_t GetSessionCount();
    size_t QueuedPacketCount();
    // Every packet that went through the listener's queue since the manager was made.
    uint64_t QueuedPacketTotal();
    // Records not connected yet.
    int32_t PendingConnectCount();
    TQVLSrvrSessionRef FindRecord(const TQVLTransportSession* Session);
    // The next server session id: -1 is never given out.
    int32_t NextSessionID();
    void SetNextSessionID(int32_t Value);
    int64_t ReceiveBytesHeld() const noexcept { return FReceiveBytes.load(); }
    // Bytes of the answers and messages sent and not yet acknowledged (or kept for a repeat),
    // of all sessions: one answer and one message per session at most.
    int64_t UnacknowledgedBytes() const noexcept { return FUnacknowledged->load(); }
    // UDP clients' own sockets open now (one per client address with a session).
    size_t PeerCount();

    // The command thread.
    void StartCommand(const TQVLSrvrSessionRef& Record, int8_t Code, int32_t RequestID);
    std::vector<uint8_t> ReceiveBuffer(TQVLSrvrSession& Record);
    void AdvanceRequest(TQVLSrvrSession& Record);
    // A request that got no answer: its acknowledgement, then the next request.
    void AcknowledgeAndAdvance(TQVLSrvrSession& Record, int32_t RequestID);
    bool CheckConnectChallenge(const TQVLCryptoInfo& Info, const uint8_t* Data, size_t N);
    void SendConnectAnswer(TQVLSrvrSession& Record, int32_t RequestID);

    // Senders.
    // The buffer is freed once cut: only its packets stay while the acknowledgement is awaited.
    void WritePackets(TQVLSrvrSession& Record, std::vector<uint8_t> Buffer, int8_t Code);
    // The same for bytes the caller keeps (FreeOnceCut, when given, is freed once cut). The
    // packets are stamped once and sent (and kept, and sent again) as they stand.
    void WritePackets(TQVLSrvrSession& Record, const uint8_t* Data, size_t Size, int8_t Code,
                      std::vector<uint8_t>* FreeOnceCut = nullptr);
    void SendReceived(TQVLSrvrSession& Record, bool IsMessage, int32_t ID);
    void SendPing(TQVLSrvrSession& Record);
    // One disconnect; with Wait, repeated every DisconnectDelay until the client acknowledges
    // (DisconnectRetryCount + 1 sends, then 40024) or Stop is set.
    void SendDisconnect(TQVLSrvrSession& Record, bool Wait = false,
                        TQVLThreadControl* Stop = nullptr);
    void SendResendRequest(const TQVLPacketHeader& Header, TQVLNetwork* Network, bool IsMessage,
                           int32_t PacketNo, int32_t Port, const std::string& Host);

    // Ends a session: marks it, takes it out of the table, closes its threads (not the calling
    // command thread with SkipCommandThread) and frees what it collected.
    void EndSession(const TQVLTransportSession* Session, bool SkipCommandThread);
    // Sends a buffer of the session through its envelope (an answer with code 0, a message
    // with 3), without waiting for the acknowledgement. Raises 40021 for a session without
    // record.
    void SendBuffer(TQVLTransportSession& Session, const std::vector<uint8_t>& Buffer, int8_t Code);
    // A message to the session's client: waits until no other send holds the record (40072
    // when the session ends, 40073 after WaitForMessagesSend), then SendBuffer with code 3.
    void SendMessage(TQVLTransportSession& Session, const std::vector<uint8_t>& Buffer);

    // Ending sessions.
    void TerminateSession(const std::shared_ptr<TQVLTransportSession>& Session);
    void DisconnectClient(const std::string& Host, int32_t Port);
    void DisconnectClient(int32_t SessionID);
    void DisconnectSession(TQVLTransportSession& Session, TQVLThreadControl* Stop);
    void DisconnectAll(bool WaitForAllDisconnected);
    // Drops the queued packets of the record's session (not the one being handled).
    // Drops the session's queued packets that came up to QueuedBefore (FQueuedTotal then).
    void PurgeSessionPackets(TQVLSrvrSession& Record, uint64_t QueuedBefore);
    // The lifetime token of this manager, for sessions that call it from threads of their own.
    const TQVLManagerLifeRef& Life() const noexcept { return FLife; }
    // The long-lived maintenance threads.
    bool HasPingThread() const noexcept { return PingClientsThread != nullptr; }
    bool HasTerminatorThread() const noexcept { return SessionTerminator != nullptr; }

private:
    struct TEntry {
        std::vector<uint8_t> Packet;
        size_t Bytes = 0; // what the entry adds to FQueuedBytes (Packet may be moved out)
        TQVLNetwork* Network = nullptr;
        std::string FromHost;
        int32_t FromPort = 0;
        uint64_t Connection = 0; // the TCP connection it came over (0: UDP)
        std::string Key;
        // Its place among every packet queued (FQueuedTotal when it came).
        uint64_t Queued = 0;
        uint32_t DeferredSince = 0;
        uint32_t DeferLimit = 100;
        bool Deferred = false;
        // The session a receive thread found for the packet, whose header, CRC and sender it
        // has checked: the packet is not looked at again for them.
        std::shared_ptr<TQVLSrvrSession> Known;
        // The same for a queued packet, whose session counts it in QueuedPackets while it is
        // queued; the listener handles it beside other sessions' packets, under the session's
        // DispatchGate.
        std::shared_ptr<TQVLSrvrSession> Session;
    };
    enum class THandled { Done, Busy };
    enum class TStep { Busy, Drop, Go };
    struct THostState {
        int32_t Refusals = 0;
        uint32_t BackOffUntil = 0;
        uint32_t BackOff = 0;
        int32_t Replies = 0;
        // Until then a UDP connect from the address must prove its return address first.
        uint32_t ChallengeUntil = 0;
    };

    void Open(TQVLServerTransportHost* Host, TQVLServerProtocol Protocol);
    void Close();
    void ListenerLoop(TQVLThreadControl& Control);
    // One pass over the queue; Generation is set to the queue's generation at its start, and
    // WaitBound to the ms until the first put-aside packet's time is up (100 with none), and
    // Deferred to whether packets stay put aside in the queue.
    bool DispatchPass(TQVLThreadControl* Control, uint64_t* Generation = nullptr,
                      uint32_t* WaitBound = nullptr, bool* Deferred = nullptr);
    // The listener found holes in a command or a message: wakes the resend-request thread.
    void HolesFound(bool Message);
    THandled HandlePacket(TEntry& Entry);
    // HandlePacket once the packet's session is known (its sender checked).
    THandled HandleSessionPacket(const TQVLSrvrSessionRef& Record, TEntry& Entry,
                                 TQVLPacketHeader& Header);
    // HandlePacket with its failures reported as the listener's, under the name of Control's
    // thread (the listener's when null), made only then: every packet passes here. A failed
    // packet counts as handled.
    THandled HandlePacketReported(TEntry& Entry, const TQVLThreadControl* Control);
    // The session of a valid packet of a connected session from its client, no connect; null
    // for anything else. Inline: a receive thread may handle it beside other sessions'
    // packets; over TCP only one whose handling sends nothing (a command packet of the
    // session's next request, an acknowledgement, a ping), the others go to the listener.
    TQVLSrvrSessionRef InlineSession(const std::vector<uint8_t>& Packet, bool TCP, bool& Inline);
    bool TCPInline(const TQVLSrvrSession& Record, const TQVLPacketHeader& Header) const;
    // Handles a packet on the receive thread; False when it has to wait in the queue (a busy
    // session), with the packet back in Packet and its session, when known, in Session.
    bool HandleInline(std::vector<uint8_t>& Packet, TQVLNetwork& Network,
                      const std::string& FromHost, int32_t FromPort, uint64_t Connection,
                      TQVLSrvrSessionRef& Session);
    // Takes a queued entry out of the queue's counts (bytes, keys, its session's count); under
    // FQueueLock, before the entry is erased.
    void ForgetQueued(TEntry& Entry);
    THandled HandleConnect(TEntry& Entry, const TQVLPacketHeader& Header);
    void ReplyUnknownSession(TEntry& Entry, const TQVLPacketHeader& Header);
    bool IsBusy(const TQVLSrvrSession& Record, const TQVLPacketHeader& Header) const;
    TStep CheckBusyAndRepeats(const TQVLSrvrSessionRef& Record, const TQVLPacketHeader& Header);
    void HandleByCode(const TQVLSrvrSessionRef& Record, TEntry& Entry,
                      const TQVLPacketHeader& Header);
    void StoreCommandPacket(const TQVLSrvrSessionRef& Record, TEntry& Entry,
                            const TQVLPacketHeader& Header);
    void StoreMessagePacket(const TQVLSrvrSessionRef& Record, TEntry& Entry,
                            const TQVLPacketHeader& Header);
    bool PacketNoInBounds(const TQVLSrvrSession& Record, int32_t PacketNo) const;
    TQVLSrvrSessionRef FindPacketSession(const TQVLPacketHeader& Header);
    void FreeRecordPackets(TQVLSrvrSession& Record);
    // Runs one command; True when the next command is already complete and should run on
    // the same thread (its code in Next). A command thread passes the life token it took
    // when it started: the manager may be gone by the time a blocked command returns.
    bool RunCommand(const TQVLSrvrSessionRef& Record, int8_t Code, TQVLThreadControl* Control,
                    int8_t* Next = nullptr, TQVLManagerLifeRef Life = nullptr);
    // A command thread waits for the session's next command; True with its code in Next.
    bool AwaitNextCommand(const TQVLSrvrSessionRef& Record, TQVLThreadControl& Control,
                          int8_t& Next);
    // The record whose command this thread runs (null on other threads): the answer the
    // command sends finds its record here, without the session table's lock and walk.
    static thread_local const TQVLSrvrSessionRef* FCommandRecord;
    // A command thread's records of other sessions, held from its wait on the endpoint to the
    // end of its command (null on other threads): a thread that dispatches what the endpoint
    // gives it while its own session's command is under way never frees another session
    // there. FOnEndpoint is set while it waits on the endpoint: only packets of connected
    // sessions are handled then (connects and the rest go to the listener).
    static thread_local std::vector<TQVLSrvrSessionRef>* FEndpointHeld;
    static thread_local bool FOnEndpoint;
    void RunOneCommand(const TQVLSrvrSessionRef& Record, int8_t Code, TQVLThreadControl* Control,
                       const TQVLManagerLifeRef& Life, bool& Inside);
    void ConnectSteps(const TQVLSrvrSessionRef& Record, std::vector<uint8_t> Request);
    void ReportThreadError(const TQVLSrvrSessionRef& Record, int32_t ErrorCode,
                           const std::string& Kind, int32_t NativeError, const std::string& Text);
    void ReportListenerError(const TQVLSrvrSessionRef& Record, int32_t NativeError,
                             const std::string& Text);
    bool AllowReply(const std::string& Host);
    void ReportLimit(const char* Name, int32_t Value, const std::string& Host);
    // A refused connect: counted against the address (and backing it off) only when Verified;
    // an unproven one only makes the address's next UDP connects prove their return address.
    void NoteRefused(const std::string& Host, bool Verified);
    // Whether a UDP connect from Host must prove its return address before anything is kept
    // for it: the address had a connect refused lately, or pending connects (of the address or
    // of all) or the address's sessions reach half their limit.
    bool ChallengeNeeded(const std::string& Host, int32_t Sessions, int32_t Pending,
                         int32_t HostPending, int32_t HostSessions);
    // At most ConnectsPerSourcePerSecond new connects from one address and port are looked at
    // each second; the rest are dropped unread.
    bool AllowConnect(const std::string& Host, int32_t Port);
    // The token of a connect from Host:Port in the time slot Slot ago (0: the current one).
    int32_t ConnectToken(const std::string& Host, int32_t Port, const TQVLPacketHeader& Header,
                         uint32_t Slot) const;
    void SendConnectChallenge(TEntry& Entry, const TQVLPacketHeader& Header);
    bool BackedOff(const std::string& Host);
    void SendPacket(TQVLNetwork* Network, std::vector<uint8_t>& Packet, const std::string& Host,
                    int32_t Port);
    // SendPacket in two steps: a packet stamped once is sent as it stands (the kept answer's
    // packets, which several threads may send again at once).
    void StampPacketFor(TQVLNetwork* Network, std::vector<uint8_t>& Packet) const;
    void SendStampedPacket(TQVLNetwork* Network, const std::vector<uint8_t>& Packet,
                           const std::string& Host, int32_t Port);
    void SendHeaderOnly(TQVLSrvrSession& Record, int8_t Code, int32_t RequestID, int32_t SessionID);
    void Notify();
    // The command thread of Record waits up to Milliseconds on its endpoint (the UDP socket,
    // or the session's TCP connection) and handles what it receives, unless Wakes has moved
    // from Seen: 1 after a packet, a wake or a move, 0 when the time ran out, -1 when it
    // cannot wait there.
    // Peer: the record's own socket (UDP), waited on instead of the endpoint's.
    int WaitOnEndpoint(TQVLSrvrSession& Record, uint32_t Seen, uint32_t Milliseconds,
                       TQVLUDPPeer* Peer);
    // A UDP session whose connect is accepted gets its client's own socket (opened for the
    // first session of that address, shared by the others); the end of the session gives it
    // back, and the last one closes it. Neither does anything for TCP, without an endpoint or
    // when the system refuses the socket (the session is then served through the endpoint).
    void AttachPeer(TQVLSrvrSession& Record);
    void DetachPeer(TQVLSrvrSession& Record);
    void WaitForAcknowledgement(TQVLSrvrSession& Record,
                                const std::vector<std::vector<uint8_t>>& Packets, bool Message);
    // Sends a stamped packet of an answer or message (40070 / 40079 once the session ends).
    void SendDataPacket(TQVLSrvrSession& Record, const std::vector<uint8_t>& Packet, bool Message,
                        int32_t Point);
    void ResendKeptAnswer(const TQVLSrvrSessionRef& Record, int32_t PacketNo);
    void FinishCommand(const TQVLSrvrSessionRef& Record, int32_t Expected);
    void QueueMessage(const TQVLSrvrSessionRef& Record, std::vector<uint8_t> Message);
    // Starts delivery threads for the record's queued messages, at most MaxMsgThreadCount at
    // once; the caller holds the record's MsgLock.
    void ScheduleDeliveryLocked(const TQVLSrvrSessionRef& Record);
    // Decodes and hands over one message, then the next queued ones; touches the manager only
    // while Life says it lives.
    void DeliveryLoop(const TQVLSrvrSessionRef& Record, const TQVLManagerLifeRef& Life,
                      std::vector<uint8_t> Message, int32_t ID);
    void EndRecord(const TQVLSrvrSessionRef& Record, bool SkipCommandThread);
    void StartMaintenanceThreads();
    void ResendRequestLoop(TQVLThreadControl& Control, bool Messages);
    void TerminatorLoop(TQVLThreadControl& Control);
    void PingLoop(TQVLThreadControl& Control);
    // Sleeps on the transport clock up to Milliseconds; False when Control is terminated.
    bool Pause(TQVLThreadControl& Control, uint32_t Milliseconds,
               const std::function<bool()>& StopEarly = nullptr);
    // Tells Record's session, or else the host, that the worker SideName() + Name failed.
    void ReportWorkerError(const TQVLSrvrSessionRef& Record, int32_t ErrorCode,
                           const std::string& Name, int32_t NativeError, const std::string& Text);

    TQVLServerTransportHost* FHost;
    TQVLServerTransportOptions FOptions;
    TQVLTransportClock* FClock;
    std::unique_ptr<TQVLServerConnectParamsEditor> FSettings;
    TQVLCryptoInfo FCrypto;
    int32_t FServerID = 1;
    std::atomic<bool> FActive{false};
    // The stop has begun telling clients: no connect answer leaves after it.
    std::atomic<bool> FStopping{false};

    std::mutex FSessionsLock; // the session table
    std::vector<TQVLSrvrSessionRef> FSessions;
    // The same records by connection and server session id, each key's in table order: a
    // packet finds its session without walking every record. The index is cut into shards by
    // key, each under a lock of its own: every packet of every session looks its session up,
    // and with one lock for all of them (the table's) the receive and command threads met on
    // it at each packet. Changed with FSessions, under its lock and then the shard's (a leaf:
    // nothing is taken inside it); a look-up takes the shard's lock alone.
    // The shards also index the records by their transport session (FindRecord, for answers
    // sent off the command thread, messages and the client's details asked for by the
    // server's handlers), the shard chosen by the session's address.
    struct alignas(64) TIndexShard {
        std::mutex Lock;
        std::unordered_map<uint64_t, std::vector<TQVLSrvrSessionRef>> Records;
        std::unordered_map<const TQVLTransportSession*, std::vector<TQVLSrvrSessionRef>> BySession;
    };
    static constexpr size_t SessionIndexShards = 16;
    std::array<TIndexShard, SessionIndexShards> FSessionIndex;
    static uint64_t SessionKey(int32_t ConnectionID, int32_t SessionID) noexcept {
        return static_cast<uint64_t>(static_cast<uint32_t>(ConnectionID)) << 32 |
               static_cast<uint32_t>(SessionID);
    }
    TIndexShard& IndexShardOf(uint64_t Key) noexcept {
        return FSessionIndex[(Key * 0x9E3779B97F4A7C15ull) >> 60];
    }
    TIndexShard& IndexShardOf(const TQVLTransportSession* Session) noexcept {
        return IndexShardOf(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Session)) >> 4);
    }
    // The first record of the index with that key (null for none), without the table's lock.
    TQVLSrvrSessionRef FindIndexed(int32_t ConnectionID, int32_t SessionID);
    void AddSessionLocked(const TQVLSrvrSessionRef& Record);
    void RemoveSessionLocked(std::vector<TQVLSrvrSessionRef>::iterator Where);

    std::mutex FQueueLock; // the incoming packet queue
    // Held alone by whoever handles packets of any kind (the listener's pass, a receive thread
    // with a connect or a packet of no session); held shared by receive threads handling
    // packets of connected sessions side by side, each under its record's DispatchGate. It
    // follows FQueueLock in memory: ThreadSanitizer keeps the history of locks that are never
    // destroyed (both kinds here), and a manager on a test's stack whose shared lock came just
    // before its queue lock lined up with a UDP socket's send and stop locks (taken the other
    // way round) at the same addresses in a later test, a false lock-order report.
    std::shared_mutex FDispatchLock;
    // The listener waits for FDispatchLock alone: receive threads queue their packets instead
    // of taking it shared, so a stream of them never keeps it out.
    std::atomic<bool> FDispatchAlone{false};
    std::condition_variable FQueueChanged;
    std::list<TEntry> FIncomingPackets;
    // The size of FIncomingPackets, set under FQueueLock wherever it changes: receive threads
    // and Notify read it without the lock (nothing queued is the common case).
    std::atomic<size_t> FQueuedCount{0};
    // The entry a dispatcher handles outside FQueueLock (the head, or one after entries put
    // aside for a busy session): nobody else reads or removes it meanwhile.
    const TEntry* FEntryInHand = nullptr;
    std::unordered_map<std::string, int32_t> FQueuedKeys;
    size_t FQueuedBytes = 0;
    uint64_t FQueueGeneration = 0;
    // Packets queued since the start (under FQueueLock).
    uint64_t FQueuedTotal = 0;

    std::atomic<int64_t> FReceiveBytes{0};
    // Answers of UDP sessions waiting for their acknowledgement now: while more than one
    // waits, none waits on the socket (its one caller would receive every datagram).
    std::atomic<int32_t> FUDPAnswerWaits{0};
    // Shared with the packet lists it counts, which may outlive the manager in a record.
    std::shared_ptr<std::atomic<int64_t>> FUnacknowledged =
        std::make_shared<std::atomic<int64_t>>(0);

    std::mutex FHostsLock;
    std::unordered_map<std::string, THostState> FHosts;
    bool FHostsFull = false; // FHosts could not take an address lately (FHostsLock)
    std::unordered_map<std::string, int32_t> FConnectSources; // connects this second (FHostsLock)
    uint32_t FConnectWindow = 0;
    uint64_t FTokenKey[2] = {0, 0}; // the secret of connect challenge tokens
    uint32_t FReplyWindow = 0;
    int32_t FRepliesTotal = 0;
    std::map<std::string, uint32_t> FLastLimitReport;
    uint32_t FLastSweep = 0;

    std::unique_ptr<TQVLNetwork> FNetwork;
    std::unique_ptr<TQVLNetwork> FNetworkTCP;
    // The UDP clients' own sockets by client address ("host:port"), with the sessions that
    // use each. Taken inside a record's FCSect; nothing but the socket's own locks inside it.
    struct TPeerUse {
        std::shared_ptr<TQVLUDPPeer> Peer;
        int32_t Sessions = 0;
    };
    std::mutex FPeersLock;
    std::unordered_map<std::string, TPeerUse> FPeers;
    TQVLThreadRef ListenerThread;
    std::atomic<uint32_t> FListenerThreadID{0};
    TQVLThreadRef ResendRequestThread;
    TQVLThreadRef MsgResendRequestThread;
    TQVLThreadRef SessionTerminator;
    TQVLThreadRef PingClientsThread;
    // Set by the listener when a command (FNeeded) or a message (FMsgNeeded) gets holes: the
    // resend-request thread then stops its pause.
    std::atomic<bool> FNeeded{false};
    std::atomic<bool> FMsgNeeded{false};
    // The maintenance threads pause here; Close wakes them.
    std::mutex FPauseLock;
    std::condition_variable FPauseChanged;
    // Sessions that finished connecting, so far: a change ends the ping thread's pause.
    std::atomic<uint64_t> FSessionsConnected{0};
    std::mutex FTerminateLock;
    std::vector<std::shared_ptr<TQVLTransportSession>> FTerminatedSessions;
    // Message deliveries run on threads of their own (a slow handler holds up only its own
    // session's deliveries); sessions whose connection was reset end on a thread of their own.
    std::shared_ptr<TQVLWorkerThreadList> FDeliveryThreads =
        std::make_shared<TQVLWorkerThreadList>();
    std::unique_ptr<TQVLSendingPool> FEndingPool;
    TQVLManagerLifeRef FLife = std::make_shared<TQVLManagerLife>();
};

} // namespace qvl
