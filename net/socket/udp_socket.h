// The UDP socket of an endpoint: one IPv4 datagram socket bound to a local address, one send
// per packet, and receive threads (one, or several for a server) that hand every datagram to
// the owner. A thread blocks in one wait over the socket and an eventfd that stopping writes,
// so it never spins and stops at once; several threads wait in epoll sets of their own where
// the socket is exclusive, so a datagram wakes one of them. The descriptor is closed only after
// every thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

namespace qvl {

// The socket error number of an errno value (the numbers the transport reports and tests); an
// errno without one of its own gives 10000 + errno.
int32_t SocketErrorNumber(int Errno) noexcept;
// The text a message gives for a socket error: the errno's name and the system's text, e.g.
// "ECONNREFUSED (Connection refused)"; an errno without a name gives "errno N (text)".
std::string SocketErrorText(int Errno);

// The IPv4 address of a host: an empty host with AllowAny gives INADDR_ANY; a dotted address is
// taken as it stands, a name is looked up. Raises 50481 naming the host when it does not
// resolve (a text of digits and dots that is no address is never looked up).
in_addr ResolveHostAddress(const std::string& Host, bool AllowAny);

// (Buffer, Count, FromHost, FromPort): a received block, valid for the call only.
using TQVLDataReceivedEvent = std::function<void(const uint8_t* Buffer, size_t Count,
                                                 const std::string& FromHost, int32_t FromPort)>;
// A receive error the thread went on after: the native code and the message.
using TQVLSocketErrorEvent = std::function<void(int32_t NativeError, const std::string& Message)>;
// (Host, Port, Errno): the system told that a datagram sent to Host:Port could not be
// delivered (ICMP port or host unreachable): ECONNREFUSED, EHOSTUNREACH, ENETUNREACH.
using TQVLUnreachableEvent = std::function<void(const std::string& Host, int32_t Port, int Errno)>;

// A datagram the system could not deliver, as the socket's error queue tells it.
struct TQVLUndelivered {
    std::string Host;
    int32_t Port = 0;
    int Errno = 0; // ECONNREFUSED, EHOSTUNREACH or ENETUNREACH
    bool operator==(const TQVLUndelivered&) const = default;
};
// Reads one message of a socket's error queue (recvmsg with MSG_ERRQUEUE) as the system left it:
// its control bytes and the address the datagram went to. Gives every IP_RECVERR report of an
// ICMP refusal or unreachable host or network, in order. A control header or report that the
// bytes do not hold whole ends the reading; nothing outside the two ranges is read, and the
// ranges need no alignment.
std::vector<TQVLUndelivered> ReadErrorQueueMessage(const uint8_t* Control, size_t ControlLength,
                                                   const uint8_t* Name, size_t NameLength);

// Calls OnError when it is set; what it raises is swallowed, since a receive thread goes on.
void ReportSocketError(const TQVLSocketErrorEvent& OnError, int32_t NativeError,
                       const std::string& Message) noexcept;
// Wakes a socket's receive thread through its eventfd and waits, with a safety bound, for it to
// set Ended, then joins it. A thread that does not end in time is reported (50482, naming What)
// and left running: False.
bool StopReceiveThread(std::thread& Thread, const std::atomic<bool>& Ended, int WakeFd,
                       uint32_t WaitMilliseconds, const char* What,
                       const TQVLSocketErrorEvent& OnError);
// The same for several receive threads: each eventfd is written once and never read here,
// Ended counts the threads that have ended; all are joined once all have ended.
bool StopReceiveThreads(std::vector<std::thread>& Threads, const std::atomic<size_t>& Ended,
                        const std::vector<int>& WakeFds, uint32_t WaitMilliseconds,
                        const char* What, const TQVLSocketErrorEvent& OnError);

inline constexpr int32_t LargestUDPDatagram = 65507;

class TQVLUDPSocket;

// A server socket of one client address (TQVLUDPSocket::OpenPeer): bound to the server's own
// address and port beside the listener (SO_REUSEPORT) and connected to the client's, so the
// kernel delivers that client's datagrams to it. The socket counts the threads inside a call
// on it (a caller's wait and read, a receive thread's read; never a handler): ClosePeer waits
// for them, reads what is still queued and closes it, once, so no thread ever calls on a
// closed descriptor. The object itself (its wake-up eventfd) lives as long as its holders.
class TQVLUDPPeer {
public:
    TQVLUDPPeer(const TQVLUDPPeer&) = delete;
    TQVLUDPPeer& operator=(const TQVLUDPPeer&) = delete;
    ~TQVLUDPPeer();
    const std::string& Host() const noexcept { return FHost; }
    int32_t Port() const noexcept { return FPort; }
    // Not yet closed (by ClosePeer or the socket's stop).
    bool Open() const;

private:
    friend class TQVLUDPSocket;
    struct TDescriptors {
        int Socket = -1;
        int CallerSet = -1; // the socket exclusively, then Wake
        int Wake = -1;      // ends a caller's wait; written only by a call that entered
        // The calls under way (the low bits) and the Closed bit: every datagram of the peer
        // enters and leaves, so both are one atomic step; only the last Leave after Close
        // takes UseLock, to wake Close.
        static constexpr int64_t Closed = int64_t(1) << 48;
        std::atomic<int64_t> Use{0};
        std::mutex UseLock; // Close's wait
        std::condition_variable Unused;
        // A call on Socket or CallerSet may begin (False once closed); Leave ends it.
        bool Enter();
        void Leave();
        // Refuses new calls, waits for those under way (a caller's wait is woken through
        // Wake), takes what is still queued and closes Socket and CallerSet.
        struct THeld {
            std::vector<uint8_t> Bytes;
            std::string Host;
            int32_t Port = 0;
        };
        std::vector<THeld> Close();
        ~TDescriptors();
    };
    TQVLUDPPeer(uint64_t ID, std::string Host, int32_t Port)
        : FID(ID), FHost(std::move(Host)), FPort(Port) {}

    const uint64_t FID;
    const std::string FHost;
    const int32_t FPort;
    mutable std::mutex FLock; // guards FDescriptors
    std::shared_ptr<TDescriptors> FDescriptors;
    // The same descriptors object for the peer's whole life (set before the peer is shared,
    // never changed): a caller's wait and a wake-up use it without FLock, each call entering
    // it (refused once it is closed, with every descriptor in it).
    std::shared_ptr<TDescriptors> FKept;
    std::mutex FCallerLock; // one caller at a time; guards FCallerBuffer
    std::vector<uint8_t> FCallerBuffer;
};

class TQVLUDPSocket {
public:
    struct TSettings {
        std::string LocalHost; // empty: every local address
        int32_t LocalPort = 0; // 0: any free port
        // A server endpoint never moves: a busy port fails. A client moves to the next free
        // port above a busy one.
        bool Server = false;
        int32_t PacketSize = 1464; // the receive buffer's first size
        // Threads receiving side by side (1 .. 16): the owner's handler is then called from
        // each of them at once.
        int32_t ReceiveThreads = 1;
        // A thread that expects a datagram (a client waiting for its answer) may receive it
        // itself (ReceiveOnCaller) instead of being woken by a receive thread.
        bool CallerReceives = false;
        // A server socket that may open peers (OpenPeer). The port is still bound alone
        // first, so a busy port fails as before; SO_REUSEPORT is set after the bind.
        bool Peers = false;
    };

    // Opens, binds and starts receiving. Raises 40032 when the socket cannot be opened or bound.
    // With OnUnreachable the socket asks the system for the errors of its datagrams
    // (IP_RECVERR) and tells each one with the address it was sent to.
    TQVLUDPSocket(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                  TQVLSocketErrorEvent OnError = nullptr,
                  TQVLUnreachableEvent OnUnreachable = nullptr);
    // Stops the thread (bounded) and closes the socket.
    ~TQVLUDPSocket();
    TQVLUDPSocket(const TQVLUDPSocket&) = delete;
    TQVLUDPSocket& operator=(const TQVLUDPSocket&) = delete;

    // The port bound, the one the system chose for port 0.
    int32_t LocalPort() const noexcept { return FLocalPort; }

    // Sends one datagram to Host:Port. After Stop nothing is sent and nothing raised. Raises
    // 50481 for a host that does not resolve (nothing is sent), 40030 for a failed send.
    void SendBuffer(const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port);

    // Asks the receive threads to end and waits up to WaitMilliseconds for them. True when all
    // have ended; the socket is closed then. A thread still running is left to the destructor.
    bool Stop(uint32_t WaitMilliseconds = 5000);

    // With CallerReceives: waits up to Milliseconds for a datagram and hands it to the owner's
    // handler on the calling thread, as a receive thread would. A datagram that comes while a
    // caller waits here wakes this thread alone: the caller's epoll set holds the socket
    // exclusively and is registered before the receive threads' sets, and the kernel wakes
    // the first exclusive waiter that waits. WakeCaller ends the wait early. Gives 1 after a
    // datagram or a WakeCaller, 0 when the time ran out, -1 when the caller cannot wait here
    // (no caller set, the socket stopped, another caller waiting, or the socket's error
    // queue holds a report, which the receive threads read): the caller then waits as before.
    int ReceiveOnCaller(int Milliseconds);
    void WakeCaller() noexcept;
    // With CallerReceives, for a caller about to send a command whose answer it waits for next:
    // the calling thread becomes the socket's one caller until ReleaseCaller, and the answer waits
    // in the socket for this thread even when it comes before the thread is back in its wait (a
    // thread preempted after its send). No system call: the receive threads leave the datagrams
    // they are woken for to the holder meanwhile. False (nothing held) when another caller holds
    // the socket (or this thread holds it already), there is no caller set, the socket is a
    // server's or it stopped. ReleaseCaller lets the next caller in and sends a receive thread to
    // read what the holder may have left (a datagram that came after its last read); it does
    // nothing on a thread that holds nothing.
    bool HoldCaller();
    void ReleaseCaller() noexcept;

    // With Peers: opens a socket bound to this socket's address and port and connected to
    // Host:Port, whose datagrams the receive threads and ReceiveOnPeer hand to the owner's
    // handler as they do the listener's. The kernel gives a connected socket the datagrams of
    // its address alone and keeps the others' on the listener; one that reaches a peer all
    // the same (before its connect) is handed on just the same, with its true sender. Null when the system refuses (no SO_REUSEPORT, no
    // descriptors, a stopped socket, a host that is no IPv4 address): the client's datagrams
    // then come to this socket as before.
    std::shared_ptr<TQVLUDPPeer> OpenPeer(const std::string& Host, int32_t Port);
    // As ReceiveOnCaller, on the peer: its datagrams wake the caller waiting here before any
    // receive thread (the caller set is registered first). 1 after a datagram or a WakePeer, 0
    // when the time ran out, -1 when the caller cannot wait there (the peer closed, the
    // socket stopped, another caller waiting).
    int ReceiveOnPeer(TQVLUDPPeer& Peer, int Milliseconds);
    void WakePeer(TQVLUDPPeer& Peer) noexcept;
    // Takes the peer out of the receive threads' sets, ends a caller's wait, waits for the
    // calls under way on it and closes it; the datagrams it still held are handed on as any
    // others (on the calling thread, which must hold none of the handler's locks). Repeating
    // it does nothing. Before those reads the peer is connected to its own address, so the
    // client's later datagrams come to this socket's listener and none is left behind. Without
    // HandOn what it held is dropped (an owner that is stopping, or that holds locks its
    // handler takes).
    void ClosePeer(TQVLUDPPeer& Peer, bool HandOn = true) noexcept;
    // Peers open now (for tests).
    size_t PeerCount() const;

private:
    void Bind(const TSettings& Settings);
    void ReceiveLoop(int Set); // Set: the thread's epoll set, -1 to poll
    // Receives one datagram (MSG_DONTWAIT) into Buffer and hands it on. False when the
    // receiver should pause after an error it reported.
    bool ReceiveOne(int Socket, std::vector<uint8_t>& Buffer);
    // Reads one datagram (MSG_DONTWAIT) into Buffer: 1 with its size and sender, 0 when there
    // was none to pass on, -1 after an error it reported.
    // Empty, when given, tells whether the socket had nothing left (EAGAIN).
    int ReadOne(int Socket, std::vector<uint8_t>& Buffer, size_t& Count, sockaddr_in& From,
                bool* Empty = nullptr);
    // Reads the socket's datagrams and hands them on until it is empty: True then. A caller
    // (Caller) stops after 16 or at an error it reported; a receive thread goes on after a
    // pause until the socket is empty or stopped.
    bool ReadToEnd(std::vector<uint8_t>& Buffer, bool Caller);
    // The holder's read to the end (FCallerLock held), into FCallerBuffer and FCallerSpare:
    // two datagrams a call, and a call that brings fewer found the socket empty after them,
    // so an answer alone costs one call (a read and one that found nothing were two). True
    // once the socket is empty; False after 16 datagrams or an error it reported.
    bool CallerReadToEnd();
    void Deliver(const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port);
    // Receives on the open peer with that id, if there is one.
    void ReceiveOnPeerID(uint64_t ID, std::vector<uint8_t>& Buffer);
    // Takes the peer out of the table and the receive threads' sets (FPeersLock held) and
    // gives its descriptors, for TDescriptors::Close outside the lock.
    std::shared_ptr<TQVLUDPPeer::TDescriptors> UnlistPeerLocked(uint64_t ID) noexcept;
    // Reads the socket's queue of datagram errors until it is empty.
    void DrainErrors();
    void Report(int32_t NativeError, const std::string& Message);
    void CloseDescriptors() noexcept;

    int FSocket = -1;
    int FWake = -1; // eventfd written by Stop
    int FCallerSet = -1;  // the callers' epoll set (the socket, exclusive, and FCallerWake)
    int FCallerWake = -1; // eventfd written by WakeCaller and Stop
    std::mutex FCallerLock; // one caller at a time; guards FCallerBuffer
    // The thread holding FCallerLock across its waits (HoldCaller), none otherwise.
    std::atomic<std::thread::id> FCallerHolder{};
    // A caller may hold the socket (a client's, with a caller set): the socket is then
    // edge-triggered in the receive threads' sets, which also hold FHandBack, an eventfd a
    // release writes for datagrams it leaves behind.
    bool FHoldable = false;
    int FHandBack = -1;
    // Counts the socket events whose datagrams a receive thread left to a holder.
    std::atomic<uint64_t> FLeftToCaller{0};
    // Guarded by FCallerLock: the count FLeftToCaller had before the holder's last read of the
    // socket to its end, and whether its last wait ended without such a read.
    uint64_t FCallerDrained = 0;
    bool FCallerUnsure = false;
    // The receive threads' epoll sets (one each; none for a single thread without a caller
    // set, which polls), made before any thread starts and closed with the socket.
    std::vector<int> FReceiveSets;
    std::vector<uint8_t> FCallerBuffer;
    // The holder's second buffer (guarded by FCallerLock): its reads take two datagrams a call.
    std::vector<uint8_t> FCallerSpare;
    int32_t FLocalPort = 0;
    size_t FBufferSize;
    TQVLDataReceivedEvent FOnDataReceived;
    TQVLSocketErrorEvent FOnError;
    TQVLUnreachableEvent FOnUnreachable;
    std::atomic<bool> FStopped{false};
    // Sends hold it shared (datagrams of several threads leave side by side: a send on the
    // loopback carries the receiver's whole path, so one at a time serialised every session's
    // answer); the stop holds it alone.
    std::shared_mutex FSendLock;
    std::mutex FStopLock;
    std::vector<std::thread> FThreads;
    size_t FReceivers = 1; // the threads to start, fixed before the first starts
    std::atomic<size_t> FThreadsEnded{0};
    // Peers: SO_REUSEPORT is on the socket; the open peers by id (with their descriptors,
    // which a receive thread copies under the lock before it reads them). Lock order: FPeersLock,
    // then a peer's FLock; a peer's FCallerLock comes before its FLock.
    bool FPeersAllowed = false;
    mutable std::mutex FPeersLock;
    struct TPeerEntry {
        std::shared_ptr<TQVLUDPPeer> Peer;
        std::shared_ptr<TQVLUDPPeer::TDescriptors> Descriptors;
    };
    std::unordered_map<uint64_t, TPeerEntry> FPeers;
    uint64_t FNextPeerID = 1;
};

} // namespace qvl
