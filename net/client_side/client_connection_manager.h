// The client end of the packet transport: one manager per process, shared by every remote
// client session. It keeps a record per connected session and one endpoint per local port,
// connects with retries and the crypto challenge, tunes the time-outs, sends commands and
// messages and waits for their acknowledgements, and collects answers and messages with its
// single packet reader. Every byte a server sends is hostile: the reader bounds what a server
// can make it hold, and a waiting session sleeps on a condition variable until its answer
// is complete.
//
// The manager's parts live in files of their own: client_connect (connect and disconnect),
// client_sender (commands, messages, control packets, acknowledgement waits) and
// client_packet_reader (the caller's answer wait and the reader thread); creation, the
// records and the connections stay here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/socket/transport_clock.h"
#include "net/transport/base_connection_manager.h"
#include "net/transport/network.h"
#include "net/transport/short_spin.h"

namespace qvl {

// A client session as the transport sees it: answers are taken with ReceiveBuffer, messages
// arrive through ReceiveMessage, and a server's disconnect or a lost connection is told.
class TQVLClientTransportSession : public TQVLTransportSession {
public:
    TQVLClientTransportSession();
    void ReceiveData(std::vector<uint8_t>) override {}
    void ReceiveMessage(std::vector<uint8_t>) override {}
    void DoOnError(int32_t, int32_t, const std::string&) override {}
    // The server ended the session.
    virtual void OnDisconnect() {}
    // The connection to the server was reset.
    virtual void DoCloseSessionOnNetworkError() {}
    // A number of its own, named in reports in place of an address.
    uint64_t SessionSerial() const noexcept { return FSerial; }

private:
    uint64_t FSerial;
};
using TQVLClientTransportSessionRef = std::shared_ptr<TQVLClientTransportSession>;

// The client's record of one connected session.
struct TQVLClntSession {
    std::mutex FCSect;
    std::condition_variable Changed; // any change the caller's waits look at
    // Moved by every notice of Changed (Signal): a caller spinning for its answer before it
    // sleeps (short_spin.h) sees the notice without sleeping.
    std::atomic<uint32_t> Signals{0};
    TQVLSpinHistory AnswerSpin; // whether the server's answers come within a spin
    // Every change a caller waits for is told here: the condition variable, and the endpoint
    // a caller waits on for its answer's datagram (WaitOnEndpoint), unless the change is that
    // caller's own filing.
    void Signal();
    // A caller waits on PollNetwork for its answer (set and cleared under PollLock, which a
    // Signal that wakes it holds: the endpoint outlives every wake).
    std::atomic<bool> CallerPolling{false};
    std::mutex PollLock;
    TQVLNetwork* PollNetwork = nullptr;
    TQVLClientTransportSessionRef Session;
    uint64_t Serial = 0; // named in reports in place of an address
    // Atomic: the reader matches packets to records by it under the session list's lock only,
    // while a connect sets it under the record's.
    std::atomic<int32_t> ServerSessionID{0};
    int32_t CurrentRequestID = 0;
    int32_t ConnectionID = 0;
    int32_t RemoteConnectionID = 0;
    uint32_t AnswerTime = 0;
    int32_t AnswerStatus = RecvStatusIdle;
    int32_t MsgSendStatus = 0;
    int32_t SendStatus = 0;
    int32_t ClientMessageID = 0;
    TQVLThreadRef ResendRequestThread;
    std::vector<int32_t> PacketIDsToResend;
    std::vector<int32_t> MsgPacketIDsToResend;
    // The answer's packets by number; an empty slot is a missing packet.
    std::vector<std::vector<uint8_t>> Packets;
    size_t PacketBytes = 0;
    int32_t Status = 0;     // use count
    int8_t ControlCode = 0; // 0 normal, 1 answer complete, -1 disconnecting
    // The last command sent (its envelope) and its code, for a repeat.
    std::vector<uint8_t> LastCommand;
    int8_t LastCode = 0;
    // The packet size of the connect request: the server sends with it, so it bounds the slots.
    int32_t RequestPacketSize = 128;
    // The sender of the current command waits for its answer next: the answer acknowledges the
    // command too, so the acknowledgement alone does not wake the sender (one wake-up, for the
    // answer, instead of two).
    bool QuietAck = false;
    // The acknowledgement of the last complete answer, not sent yet (-1: none): the next
    // command stands for it (the server takes a packet of the next request as the
    // acknowledgement), so a busy session sends one datagram per round trip. It is owed until
    // a packet of a later request comes back from the server; the acknowledgement thread
    // sends it when it is owed for AckDelay, and a disconnect sends it first.
    int32_t AckOwed = -1;
    std::chrono::steady_clock::time_point AckOwedSince;
    // The system told that the server's port refused a datagram (the errno) while the record
    // was connecting: the connect fails at once.
    int Refused = 0;
    // While the connect request waits for its answer: a server that wants the return address
    // proven answers with a token (a pccCommandReceived above 0), which the repeated request
    // carries as its RequestID.
    bool Connecting = false;
    int32_t ConnectToken = 0;
    bool FreshToken = false;
    // The connect exchange is under way (InConnect); the connection it goes over ended
    // meanwhile (ConnectionLost): the connect fails, and is not ended as a connected session.
    bool InConnect = false;
    bool ConnectionLost = false;
    // The request id of the last test buffer of the server that was echoed: a repeat of it is
    // acknowledged again, never echoed twice.
    int32_t EchoedRequestID = -1;
};
using TQVLClntSessionRef = std::shared_ptr<TQVLClntSession>;

struct TQVLClientTransportOptions {
    TQVLTransportClock* Clock = nullptr; // the system clock when null
    // The largest answer or message the client accepts (joined packets, and plain size).
    uint64_t MaxAnswerSize = 268435456;
    // Incomplete messages a session may have at once; more are dropped.
    int32_t MaxIncompleteMessages = 16;
    // Received packets waiting for the reader; more are dropped.
    size_t MaxQueuedPackets = 65536;
    uint64_t MaxQueuedBytes = 268435456;
    std::string Application;
};

class TQVLClientConnectionManager : public TQVLBaseConnectionManager {
public:
    explicit TQVLClientConnectionManager(TQVLClientTransportOptions Options = {});
    ~TQVLClientConnectionManager() override;

    // The process's manager, made on first use under a lock; freed by ShutdownClientTransport.
    static TQVLClientConnectionManager& Instance();
    static void ShutdownClientTransport();

    void PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                        const std::string& FromHost, int32_t FromPort) override;
    void RemoteDisconnected(TQVLNetwork& Network, const std::string& FromHost, int32_t FromPort,
                            uint64_t Connection) override;
    void RemoteUnreachable(TQVLNetwork& Network, const std::string& Host, int32_t Port,
                           int Errno) override;
    std::shared_ptr<TQVLTransportSession> LockSession(const TQVLRecvItem& Item) override;
    void SendItemResendRequest(const TQVLPacketHeader& Template, int32_t PacketNo,
                               TQVLRecvItem& Item) override;

    void Connect(const TQVLClientTransportSessionRef& Session, bool ListenOnly, bool Tune);
    void TuneConnectionParamaters(const TQVLClientTransportSessionRef& Session);
    void Disconnect(const TQVLClientTransportSessionRef& Session, bool ListenOnly);
    void DisconnectAll();
    void RemoveSession(const TQVLTransportSession* Session);

    // Sends a buffer and waits for its acknowledgement (code 1: until the packets are out).
    // AnswerFollows: the caller receives the command's answer next; the first packet of the
    // answer then ends the wait as the acknowledgement does, and the acknowledgement alone does
    // not wake the caller before its resend delay (a command without an answer must not set it).
    void SendBuffer(const TQVLClientTransportSessionRef& Session, const std::vector<uint8_t>& Buffer,
                    int8_t Code, bool AnswerFollows = false);
    // Sends the last command again under its own request id (a retry after a lost answer).
    void RepeatLastCommand(const TQVLClientTransportSessionRef& Session, bool AnswerFollows = false);
    // The session has a command to repeat: one whose packets began to go out.
    bool HasLastCommand(const TQVLClientTransportSessionRef& Session);
    std::vector<uint8_t> ReceiveBuffer(const TQVLClientTransportSessionRef& Session,
                                       bool Connecting = false);
    void SendMessage(const TQVLClientTransportSessionRef& Session,
                     const std::vector<uint8_t>& Buffer, int8_t Code = pccMessage);

    // Inspection for tests and the client list.
    TQVLClntSessionRef FindRecord(const TQVLTransportSession* Session);
    size_t SessionCount();
    size_t ConnectionCount();
    size_t QueuedPacketCount();
    // The acknowledgements of answers the acknowledgement thread sent alone (owed past
    // AckDelay), since the manager was made.
    uint64_t LateAcknowledgementCount() const noexcept { return FLateAcks.load(); }
    TQVLTransportClock& Clock() const noexcept { return *FClock; }
    const TQVLClientTransportOptions& Options() const noexcept { return FOptions; }

    // Queues a received packet as PacketReceived does; Network may be null (no sockets).
    void QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network, const std::string& FromHost,
                     int32_t FromPort);
    // Handles the queued packets on the calling thread (the fuzz target and tests use it with
    // the reader stopped); at most MaxPackets.
    void DispatchQueued(size_t MaxPackets);
    // Registers a record without a connect exchange (the fuzz target's session).
    TQVLClntSessionRef AttachSession(const TQVLClientTransportSessionRef& Session,
                                     int32_t ServerSessionID);
    void StopReader();

private:
    struct TConnection {
        int32_t ID = 0;
        int32_t Protocol = 0;
        int32_t LocalPort = 0;
        std::string RemoteHost; // TCP: the server the connection goes to
        int32_t RemotePort = 0;
        std::mutex Lock; // the endpoint's send lock
        std::unique_ptr<TQVLNetwork> Network;
        // Set once a second session is given the connection (never cleared): its callers then
        // leave its reading to its receive thread instead of holding the endpoint.
        std::atomic<bool> Shared{false};
    };
    using TConnectionRef = std::shared_ptr<TConnection>;
    struct TEntry {
        std::vector<uint8_t> Packet;
        TQVLNetwork* Network = nullptr;
        std::string FromHost;
        int32_t FromPort = 0;
    };

    void ReaderLoop(TQVLThreadControl& Control);
    // Owes the server the acknowledgement of the record's complete answer (the caller holds
    // the record's lock) and wakes the acknowledgement thread when it sleeps.
    void OweAcknowledgement(TQVLClntSession& Record, int32_t RequestID);
    // Sends the record's owed acknowledgement now (the caller holds the record's lock).
    void SendOwedAcknowledgement(const TQVLClntSessionRef& Record);
    // Sends the acknowledgements owed for AckDelay or longer; True while any is still owed.
    bool SendLateAcknowledgements();
    void AckLoop(TQVLThreadControl& Control);
    void StopAckThread();
    void HandlePacket(TEntry& Entry);
    void ReportReader(const TQVLClntSessionRef& Record, int32_t Native, const std::string& Text);
    // Sends a test buffer of the server back to it as an answer (code 0); a buffer that came
    // with its envelope (code 4) is opened first.
    void EchoTestBuffer(const TQVLClientTransportSessionRef& Session, std::vector<uint8_t> Buffer,
                        bool Plain);
    void HandleAnswer(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                      TEntry& Entry, const TQVLPacketHeader& Header);
    void HandleMessage(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                       TEntry& Entry, const TQVLPacketHeader& Header);
    void HandleControl(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                       TEntry& Entry, const TQVLPacketHeader& Header);
    void EnsureResendThread(const TQVLClntSessionRef& Record, const std::vector<uint8_t>& Packet,
                            TQVLNetwork* Network, const std::string& Host, int32_t Port);
    void ResendRequestLoop(TQVLThreadControl& Control, const TQVLClntSessionRef& Record,
                           TQVLPacketHeader Template, TConnectionRef Connection,
                           std::string Host, int32_t Port);

    // A TCP session without a local port of its own gets a connection of its own, so its
    // caller alone reads its answers, up to MaxOwnTCPConnections to one server; beyond, it
    // shares the connection of the fewest sessions. Null: make a new one.
    TConnectionRef SharedTCPConnection(const std::string& Host, int32_t Port);
    std::vector<TConnectionRef> TCPConnectionsTo(const std::string& Host, int32_t Port);
    // A new connection of a session's own was closed by the server before the session was
    // connected: the connections kept to that server become its bound (False: none is kept).
    bool LearnTCPBound(const std::string& Host, int32_t Port);
    TConnectionRef FindConnection(int32_t ID);
    TConnectionRef ConnectionOf(TQVLNetwork* Network);
    TQVLClntSessionRef RecordOf(const TQVLTransportSession* Session, bool FromLast = true);
    void TakeRecord(TQVLClntSession& Record);
    void GiveRecord(TQVLClntSession& Record);
    void DeleteClientSession(const TQVLClntSessionRef& Record);
    void ReleaseConnection(int32_t ConnectionID);

    void BuildConnectRequest(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock);
    void WritePackets(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                      const TConnectionRef& Connection, int8_t Code,
                      const std::vector<uint8_t>& Payload, bool NewRequest,
                      bool AnswerFollows = false);
    std::vector<uint8_t> ReceiveLocked(const TQVLClntSessionRef& Record,
                                       std::unique_lock<std::mutex>& Lock, bool Connecting);
    // The caller (Lock held) waits up to Milliseconds for Done on its endpoint (a UDP socket
    // or a TCP connection), filing the packets it receives itself
    // (TQVLNetwork::ReceiveOnCaller): the answer wakes this thread alone instead of a receive
    // thread that then wakes it. Gives the milliseconds spent, or -1 when the caller cannot
    // wait there (a test clock, another caller on the endpoint); the caller then waits on the
    // condition variable as before.
    // Connection is the record's own (not shared when the wait began).
    int64_t WaitOnEndpoint(const TQVLClntSessionRef& Record, const TConnectionRef& Connection,
                           std::unique_lock<std::mutex>& Lock, TQVLNetwork* Network,
                           uint32_t Milliseconds, const std::function<bool()>& Done);
    // The record and connection of the caller that waits on its endpoint on this thread
    // (WaitOnEndpoint): a packet it files itself that names them is that record's, found
    // without the look-ups under the connection and session lists' locks (which every
    // session's answers would otherwise meet on).
    struct TOwnWait {
        const TQVLClntSessionRef* Record = nullptr;
        const TConnection* Connection = nullptr;
    };
    static thread_local TOwnWait tOwnWait;
    // Before a command whose answer the caller waits for on its endpoint: the endpoint keeps
    // what it receives for the caller until the wait's end (TQVLNetwork::HoldCaller), so an
    // answer that comes while the caller is not yet waiting wakes no receive thread. True
    // when held; the caller lets it go (ReleaseCaller) when its first wait ends.
    bool HoldEndpoint(TQVLNetwork* Network);
    void SendOn(const TConnectionRef& Connection, std::vector<uint8_t>& Packet,
                const std::string& Host, int32_t Port);
    void SendHeader(const TQVLClntSessionRef& Record, int8_t Code, int32_t RequestID);
    void SendReceived(const TQVLClntSessionRef& Record, bool IsMessage, int32_t RequestID);
    void SendPingAnswer(const TQVLClntSessionRef& Record);
    void SendDisconnect(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                        bool Wait);
    void SendResendRequest(const TQVLPacketHeader& Header, const TConnectionRef& Connection,
                           bool IsMessage, int32_t PacketNo, int32_t Port, const std::string& Host);
    void ScaleTimeOuts(const TQVLClntSessionRef& Record, std::unique_lock<std::mutex>& Lock,
                       size_t EncodedSize);
    // Runs Send with the session's record taken and its connection found; a failure is told to
    // the session and raised as "cannot send the request".
    using TSendStep = std::function<void(const TQVLClntSessionRef&, std::unique_lock<std::mutex>&,
                                         const TConnectionRef&)>;
    void SendForSession(const TQVLClientTransportSessionRef& Session, const TSendStep& Send);
    size_t MaxPacketsOf(int32_t PacketSize) const;

    TQVLClientTransportOptions FOptions;
    TQVLTransportClock* FClock;
    // Read-mostly: every command and packet finds its record and connection under a shared
    // hold; only a connect, a disconnect and the end of a connection list or unlist.
    std::shared_mutex FSessionsLock;
    std::vector<TQVLClntSessionRef> FSessions;
    // The records of FSessions by their session, each list in FSessions' order, so that a
    // command's look-up of its record costs the same with 200 sessions as with one (a walk of
    // the list was 2 % of a 200-session client's processor time). Both indexes below change with
    // FSessions only, through ListRecord and UnlistRecord, under FSessionsLock held alone.
    std::unordered_map<const TQVLTransportSession*, std::vector<TQVLClntSessionRef>> FSessionIndex;
    // The records of FSessions by their connection (ConnectionID, set before a record is listed
    // and never changed), each list in FSessions' order: a packet read finds its session among
    // the few of its connection, not among every session of the process.
    std::unordered_map<int32_t, std::vector<TQVLClntSessionRef>> FConnectionIndex;
    void ListRecord(const TQVLClntSessionRef& Record);
    void UnlistRecord(std::vector<TQVLClntSessionRef>::iterator It);
    // Taken alone, before the session list and the connection list: a new session's choice of
    // its connection and the listing of its record, against the release of a connection.
    std::mutex FChoiceLock;
    std::shared_mutex FConnectionsLock;
    std::vector<TConnectionRef> FConnections;
    // Under FConnectionsLock: the connections a server ("host:port") was found to take from
    // this process, below MaxOwnTCPConnections; gone with the last connection to it.
    std::map<std::string, size_t> FTCPBounds;
    int32_t FConnectionID = -2147483647;
    std::atomic<uint64_t> FSerial{0};
    std::atomic<int32_t> FReceiveTimeOut{360000};
    std::string FApplication;

    // Packets are filed in the order an endpoint received them, and those of different
    // endpoints side by side: each endpoint files in its lane (picked by the endpoint's
    // address), held by whoever files one of its packets: the reader thread, or a socket
    // thread or caller filing its own packet when nothing of its lane is queued before it.
    // A lane's lock is taken before FQueueLock. One lock for every endpoint made the callers
    // of many sessions queue their answers for the reader, which then woke each of them.
    struct alignas(64) TFilingLane {
        std::mutex Lock;
        // Packets of the lane in the queue or being filed by the reader (under FQueueLock
        // when raised; lowered by the reader under the lane's lock).
        std::atomic<uint32_t> Queued{0};
    };
    static constexpr size_t FilingLanes = 256;
    TFilingLane& LaneOf(const TQVLNetwork* Network) noexcept;
    // Files the queue's first packet under its lane's lock (the reader, and DispatchQueued);
    // False when the queue is empty.
    bool FileFirstQueued();
    std::unique_ptr<TFilingLane[]> FLanes{new TFilingLane[FilingLanes]};
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    std::deque<TEntry> FPacketQueue;
    uint64_t FQueuedBytes = 0;
    TQVLThreadRef FPacketProcessorThread;
    // The acknowledgement thread sleeps without a deadline while no acknowledgement is owed;
    // while some are (FAckArmed), it looks every AckDelay. Arming it wakes it once.
    TQVLThreadRef FAckThread;
    std::atomic<bool> FAckArmed{false};
    std::atomic<uint64_t> FLateAcks{0};
    std::mutex FAckLock; // nothing is taken inside it
    std::condition_variable FAckChanged;
    bool FAckKick = false; // under FAckLock
    // Every answer resend-request thread started, so none outlives the manager.
    TQVLWorkerThreadList FResendThreads;
    std::atomic<bool> FShuttingDown{false};
};

// The send time-out of a large buffer, 64-bit and clamped to Int32: (AnswerTime div 2) x
// (trunc((n + 0.3 n (1 + 0.5 sqrt(0.1 n))) / TestPacketCount) + 1), times the digit count
// of n when AnswerTime is below 1000, computed exactly. n is the count of full packets.
int32_t LargeBufferSendTimeOut(int64_t N, int32_t TestPacketCount, uint32_t AnswerTime);

struct TQVLSendTimeOuts {
    int32_t SendTimeOut;
    int32_t ReceiveTimeOut;
};
// The time-outs of a buffer of EncodedSize bytes with tuning on, once the answer time is
// known: the large-buffer rule when more than TestPacketCount full packets, then at least
// MinSendTimeOut, and twice that for receiving (clamped to Int32).
TQVLSendTimeOuts ScaledSendTimeOuts(int64_t EncodedSize, int32_t PacketSize,
                                    int32_t TestPacketCount, uint32_t AnswerTime,
                                    int32_t MinSendTimeOut, int32_t SendTimeOut);
// The time-out that tuning sets from a measured answer time: 4 x AnswerTime, at least
// MinSendTimeOut (for sending and receiving both).
int32_t TunedTimeOut(uint32_t AnswerTime, int32_t MinSendTimeOut);

// Reads a connect answer into Params (the fourteen fields and the compression pair with
// UseServerSettings, the packet size and compression pair otherwise) and gives the server's
// session id. Raises 50542 for a wrong size, 50543 for a value outside its range, and the
// image reader's errors; Params is then unchanged.
int32_t ReadConnectAnswer(const uint8_t* Data, size_t Size, bool UseServerSettings,
                          TQVLConnectParams& Params);

} // namespace qvl
