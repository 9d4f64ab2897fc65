// The common base of the client and server connection managers: the thread count and its
// limit, closing threads with bounded waits, the buffer envelope of a session, the queue of
// incoming messages with its worker threads, and the sending pool that runs short sends off
// the thread that asked for them. Endpoints call up through PacketReceived and
// RemoteDisconnected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet/packet_format.h"
#include "net/transport/transport_session.h"
#include "net/transport/transport_thread.h"

namespace qvl {

class TQVLNetwork;

// Receive states of a buffer being collected.
inline constexpr int32_t RecvStatusIdle = 0;
inline constexpr int32_t RecvStatusReceiving = 1;
inline constexpr int32_t RecvStatusHoles = 2;
inline constexpr int32_t RecvStatusComplete = -1;

// Error process ids passed with thread reports.
inline constexpr int32_t ErrProcessCloseThreads = 79;
inline constexpr int32_t ErrProcessListener = 80;

// One incoming message being collected: shared by the reader that fills it, the queue
// processor and the resend-request thread, so whichever lets it go last frees it.
struct TQVLRecvItem {
    std::weak_ptr<TQVLTransportSession> Session;
    std::atomic<int32_t> RecvStatus{RecvStatusReceiving};
    TQVLNetwork* Network = nullptr;
    int32_t RemotePort = 0;
    std::string RemoteHost;
    std::mutex PacketsLock;
    // Indexed by packet number; an empty slot is a missing packet.
    std::vector<std::vector<uint8_t>> Packets;
};
using TQVLRecvItemRef = std::shared_ptr<TQVLRecvItem>;

struct TQVLRecvQueue {
    std::mutex Lock;
    std::vector<TQVLRecvItemRef> Items;
    // Raised (under Lock) whenever an item is queued or completed; the processor waits for it.
    uint64_t Generation = 0;
    std::condition_variable Changed;
    // Wakes the processor: call after queueing an item or marking one complete.
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(Lock);
            ++Generation;
        }
        Changed.notify_all();
    }
};

// The status of one message of a peer: 3 receiving, 4 complete.
struct TQVLMessageStatus {
    int32_t Status = 0;
    int32_t RequestID = 0;
    int32_t SourceID = 0;
    int32_t ConnectionID = 0;
    int32_t SessionID = 0;
};

// Threads kept in a list (command, message threads). A plain mutex-guarded vector, distinct
// from the engine's registered-section list in core/thread_list.h.
struct TQVLWorkerThreadList {
    std::mutex Lock;
    std::vector<TQVLThreadRef> Threads;
    // Drops the entries of threads that have ended; the list's lock must be held.
    void PruneEnded();
};

// Runs short send routines on a few threads of its own (started with the first routine), in
// the order they were handed in. A routine handed in is never dropped: closing runs what is
// queued before the threads end.
class TQVLSendingPool {
public:
    using TTask = std::function<void()>;
    TQVLSendingPool(std::shared_ptr<TQVLThreadCounter> Counter, std::string Name,
                    int32_t ThreadCount = 2);
    ~TQVLSendingPool();
    TQVLSendingPool(const TQVLSendingPool&) = delete;
    TQVLSendingPool& operator=(const TQVLSendingPool&) = delete;
    // Queues the routine; False only after Close (then it is not run).
    bool Run(TTask Task);
    // Runs what is queued and stops the threads, waiting at most WaitTimeOut ms for each;
    // True when every thread has ended.
    bool Close(uint32_t WaitTimeOut);
    size_t Pending() const;
    int32_t RunningThreads() const;

private:
    void StartThreads();

    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<TTask> Tasks;
        bool Closing = false;
    };
    std::shared_ptr<TState> FState;
    std::shared_ptr<TQVLThreadCounter> FCounter;
    std::string FName;
    int32_t FThreadCount;
    std::vector<TQVLThreadRef> FThreads; // under FState->Lock
};

class TQVLBaseConnectionManager {
public:
    TQVLBaseConnectionManager();
    virtual ~TQVLBaseConnectionManager();
    TQVLBaseConnectionManager(const TQVLBaseConnectionManager&) = delete;
    TQVLBaseConnectionManager& operator=(const TQVLBaseConnectionManager&) = delete;

    // A packet addressed to the endpoint, run on the socket's receive thread. The manager owns
    // the packet; it has at least 12 bytes, and nothing else of it has been checked.
    virtual void PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                                const std::string& FromHost, int32_t FromPort) = 0;
    // The connection with that peer ended (reset or closed) and is closed. Connection: its
    // number, as TQVLNetwork::PacketConnection gave it for its packets (0 for a client's).
    virtual void RemoteDisconnected(TQVLNetwork& Network, const std::string& FromHost,
                                    int32_t FromPort, uint64_t Connection) = 0;
    // A datagram sent to Host:Port came back undeliverable (Errno: ECONNREFUSED when nothing
    // listens there). Run on the socket's receive thread.
    virtual void RemoteUnreachable(TQVLNetwork& /*Network*/, const std::string& /*Host*/,
                                   int32_t /*Port*/, int /*Errno*/) {}

    // "Server" or "Client": the first word of the manager's thread names.
    virtual const char* SideName() const noexcept { return "Client"; }
    // A report of a transport thread; the server passes it to its host, the client drops it.
    virtual void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                                     const std::string& Text);

    void IncThreadCount() { FThreads->Inc(); }
    void DecThreadCount() { FThreads->Dec(); }
    int32_t ThreadCount() const { return FThreads->Count(); }
    void SetThreadCount(int32_t Value) { FThreads->Set(Value); }
    const std::shared_ptr<TQVLThreadCounter>& ThreadCounter() const noexcept { return FThreads; }
    int32_t MaxThreadCount() const noexcept { return FMaxThreadCount.load(); }
    void SetMaxThreadCount(int32_t Value) noexcept { FMaxThreadCount.store(Value); }
    bool ListenerStopped() const noexcept { return FListenerStoped.load(); }

    // Starts a thread counted by this manager, named SideName() + Kind.
    TQVLThreadRef StartThread(const std::string& Kind, std::function<void(TQVLThreadControl&)> Body);

    // Asks the thread to stop and waits up to WaitTimeOut ms. True when it ended (Thread is
    // then cleared) or there was none. A thread that did not end is reported (40517, then
    // 40518: it cannot be stopped), stays in Thread with everything it uses, and False.
    bool CloseThread(TQVLThreadRef& Thread, int32_t ErrProcess, const std::string& ErrObject,
                     uint32_t WaitTimeOut);
    // Closes the list's threads from the last to the first; those that did not end stay listed.
    bool CloseThreads(TQVLWorkerThreadList* List, const std::string& ErrObject, uint32_t WaitTimeOut);

    // The buffer envelope with the parameters' crypto and compression. Encode raises as the
    // envelope does; Decode gives False for a buffer that does not decode (empty: True), and for
    // one whose stated plain size exceeds MaxSize, before it is decompressed.
    static std::vector<uint8_t> EncodeBuffer(const TQVLConnectParams& Params,
                                             const std::vector<uint8_t>& Buffer);
    static bool DecodeBuffer(const TQVLConnectParams& Params, std::vector<uint8_t>& Buffer,
                             int32_t MaxSize = 2147483647);
    // The parameters' envelope leaves a buffer as it is (no compression, no encryption, and
    // nothing the envelope refuses): its encoded bytes are the plain ones.
    static bool PlainEnvelope(const TQVLConnectParams& Params) noexcept;
    // Joins the payloads of the item's slots in order and empties them.
    static std::vector<uint8_t> JoinItemPackets(TQVLRecvItem& Item);

    // Message status records. They are bounded: past MaxMessageStatusRecords the oldest
    // complete record goes first (the oldest of any state when none is complete); a peer has
    // one message in flight per session, so only a very late repeat of a long-forgotten
    // message could find its record gone.
    static constexpr size_t MaxMessageStatusRecords = 4096;
    void AddMessageStatus(const TQVLMessageStatus& Status);
    size_t MessageStatusCount();
    // Drops the records of one session of a peer (its session has ended).
    void RemoveSessionMessageStatus(int32_t SessionID, int32_t SourceID);
    // The status of the record with these ids, 0 when there is none.
    int32_t FindMessageStatus(int32_t RequestID, int32_t SessionID, int32_t ConnectionID,
                              int32_t SourceID);
    // Sets the status of the record with these ids; False when there is none.
    bool SetMessageStatus(const TQVLMessageStatus& Ids, int32_t Status);
    void RemoveMessageStatus(const TQVLMessageStatus& Ids);
    // Takes the item out of the message queue; False when it was not queued.
    bool RemoveMessageItem(const TQVLRecvItemRef& Item);
    // The queued item whose first stored packet has the same bytes 4 to 27 as Packet.
    TQVLRecvItemRef FindMessageItem(const uint8_t* Packet, size_t Size);

    TQVLRecvQueue& MessageQueue() noexcept { return *FMessageQueue; }
    // Starts the message queue processor (and the command one when Command): MaxThreads is
    // its own limit of delivery threads.
    void StartMessageProcessor(int32_t MaxThreads);
    void StartMessageResendRequestThread();
    void StopWorkerThreads(uint32_t WaitTimeOut);
    TQVLWorkerThreadList& MessageThreads() noexcept { return *FMessageThreads; }

    // Runs Task off the calling thread on the sending pool; never dropped while the pool runs.
    bool RunSending(TQVLSendingPool::TTask Task);
    TQVLSendingPool& SendingPool() noexcept { return *FSendingPool; }

    // The session of an item, when it is still registered; nullptr when gone.
    virtual std::shared_ptr<TQVLTransportSession> LockSession(const TQVLRecvItem& Item);
    // Asks the peer again for packet PacketNo of the item (the client's resend request).
    virtual void SendItemResendRequest(const TQVLPacketHeader& Template, int32_t PacketNo,
                                       TQVLRecvItem& Item);

protected:
    std::mutex FCSect;
    int32_t FSessionID = 0;
    std::atomic<bool> FListenerStoped{true};

private:
    void RunQueueProcessor(TQVLThreadControl& Control, bool Command, int32_t MaxThreads);
    void RunResendRequests(TQVLThreadControl& Control);
    void DeliverMessage(const TQVLRecvItemRef& Item,
                        const std::shared_ptr<TQVLTransportSession>& Session);
    size_t MessageThreadsRunning();

    std::shared_ptr<TQVLThreadCounter> FThreads;
    std::atomic<int32_t> FMaxThreadCount{2147483647};
    std::shared_ptr<TQVLRecvQueue> FMessageQueue;
    std::mutex FMessageStatusLock;
    std::vector<TQVLMessageStatus> FRecvMessages;
    std::shared_ptr<TQVLWorkerThreadList> FMessageThreads;
    TQVLThreadRef FMessageProcessorThread;
    TQVLThreadRef FMessageResendRequestThread;
    std::unique_ptr<TQVLSendingPool> FSendingPool;
};

} // namespace qvl
