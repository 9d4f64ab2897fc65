// The TCP sockets of an endpoint: the server, which listens and keeps every accepted
// connection, and the client's one connection to the server. Packets travel framed by their
// length (tcp_frame_reader.h). Each receive thread blocks in an epoll set of its own over its
// descriptors and an eventfd that stopping writes; the server has one or several, each reading
// the connections given to it (added to its set at the accept, taken out when they end), and a
// client's caller may read its answer itself (ReceiveOnCaller). A connection's descriptor is
// closed only when no thread can wait or send on it any more: the connection object closes it
// when the last holder lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/socket/tcp_frame_reader.h"
#include "net/socket/transport_clock.h"
#include "net/socket/udp_socket.h"

namespace qvl {

// (FromHost, FromPort): the connection with that peer ended (reset, closed by the peer, or
// dropped by this end) and is closed. Connection: its number (TQVLTCPConnection::Number).
using TQVLDisconnectEvent =
    std::function<void(const std::string& FromHost, int32_t FromPort, uint64_t Connection)>;

// The eventfd that ends a caller's wait on a server connection (TQVLTCPServer::ReceiveOnCaller),
// shared by its owner (a session's record) and the connection whose caller set holds it. The
// connection lets it go only after it has left that set, under the connection's CallerLock, so
// the descriptor is closed (and its number free for the system to give again) only once no set
// and no caller names it, whichever of the two lets it go last.
class TQVLCallerWake {
public:
    // Fd() is -1 when the system gives no descriptor.
    TQVLCallerWake() noexcept;
    ~TQVLCallerWake();
    TQVLCallerWake(const TQVLCallerWake&) = delete;
    TQVLCallerWake& operator=(const TQVLCallerWake&) = delete;

    int Fd() const noexcept { return FFd; }
    // Ends the wait under way on it, or the next one.
    void Wake() const noexcept;

private:
    int FFd;
};

// One TCP connection: its descriptor, its peer, the frame reader of what it receives and the
// lock of its sends, so that a peer that stops reading stalls only its own senders.
class TQVLTCPConnection {
public:
    TQVLTCPConnection(int Socket, std::string Host, int32_t Port, uint32_t MaxFrameLength);
    ~TQVLTCPConnection();
    TQVLTCPConnection(const TQVLTCPConnection&) = delete;
    TQVLTCPConnection& operator=(const TQVLTCPConnection&) = delete;

    int Socket() const noexcept { return FSocket; }
    const std::string& Host() const noexcept { return FHost; }
    int32_t Port() const noexcept { return FPort; }
    bool Closed() const noexcept { return FClosed.load(); }
    // Marks the connection closed and shuts the socket down, so its poller sees the end; the
    // descriptor stays open until the object goes.
    void Shut() noexcept;
    // Writes the whole frame of one packet, waiting for room up to TimeOut ms in all. False (the
    // connection shut) when it cannot: a part of a frame would break every frame after it.
    bool SendFrame(const uint8_t* Packet, size_t Count, uint32_t TimeOut);
    TQVLTCPFrameReader& Reader() noexcept { return FReader; }
    // The ticks at which the frame now partly read began (the receive thread's own field).
    uint32_t FrameStart = 0;
    // The ticks of the accept, and whether a session was connected over it since.
    uint32_t AcceptedAt = 0;
    std::atomic<bool> Established{false};
    // The server's receive thread that reads the connection, fixed before it is listed.
    uint32_t Poller = 0;
    // The server: the connection's number, counted from 1 by its accepts and fixed before it is
    // listed, so a later connection from the same address and port is told apart (0: a
    // client's).
    uint64_t Number = 0;
    // The client: the end of the connection has been handled (told once).
    std::atomic<bool> Ended{false};
    // The server: held by whoever reads the connection and feeds its frame reader (its receive
    // thread, or a caller waiting on it), so its frames are read in order by one thread at a
    // time; CallerLock admits one caller at a time.
    std::mutex ReadLock;
    std::mutex CallerLock;
    // The server, under CallerLock: the caller's epoll set (made by the first caller, closed
    // with the connection), which holds the socket ahead of its receive thread's set, and the
    // wake-up it holds (null while none), kept open while it is in the set.
    int CallerSet = -1;
    std::shared_ptr<const TQVLCallerWake> CallerWake;
    // A caller read its share for one wake-up and left the rest to the receive thread.
    std::atomic<bool> ReadLeft{false};

private:
    int FSocket;
    std::string FHost;
    int32_t FPort;
    std::atomic<bool> FClosed{false};
    std::mutex FSendLock;
    TQVLTCPFrameReader FReader;
};

// The pause after an accept that failed for want of descriptors or buffers (or an aborted
// connect): 10 ms after the first failure, doubling with each failure after it up to 100 ms.
uint32_t NextAcceptBackOff(uint32_t Current) noexcept;

class TQVLTCPServer {
public:
    struct TSettings {
        std::string LocalHost; // empty: every local address
        int32_t LocalPort = 0;
        uint32_t MaxFrameLength = 10000000; // the server's largest TCP packet size
        int32_t MaxConnections = 4096;
        int32_t MaxConnectionsPerHost = 256;
        // The bytes all connections together may hold in frames partly read: each connection's
        // share is this divided by the connections open, and one holding more is closed.
        uint64_t MaxIncomingBytes = 268435456;
        uint32_t SendTimeOut = 5000; // ms a send may wait for room in all
        // A connection whose frame stays half read this long is closed (ServerReceiveTimeOut).
        uint32_t ReceiveTimeOut = 600000;
        // A connection over which no session connected (MarkEstablished) this long after its
        // accept is closed (PendingConnectTimeOut); 0: never.
        uint32_t PendingTimeOut = 0;
        TQVLTransportClock* Clock = nullptr; // the system clock when null
        // Threads reading the connections (1 .. 16): the first also accepts, and each new
        // connection goes to the next thread in turn, which alone reads it. The owner's handler
        // is called from each of them at once.
        int32_t ReceiveThreads = 1;
    };

    // Listens on the local address; a busy port fails with 40032 ("bind", 10048), a failed
    // listen with 40159.
    TQVLTCPServer(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                  TQVLDisconnectEvent OnDisconnect = nullptr,
                  TQVLSocketErrorEvent OnError = nullptr);
    ~TQVLTCPServer();
    TQVLTCPServer(const TQVLTCPServer&) = delete;
    TQVLTCPServer& operator=(const TQVLTCPServer&) = delete;

    int32_t LocalPort() const noexcept { return FLocalPort; }
    size_t ConnectionCount() const;
    // Sends one packet on the connection with that peer; with none (or after Stop) nothing is
    // sent and nothing raised. A send that cannot be completed closes that connection.
    void SendBuffer(const uint8_t* Buffer, size_t Count, const std::string& Host, int32_t Port);
    // A session connected over the connection with that peer: it is no longer pending.
    void MarkEstablished(const std::string& Host, int32_t Port);
    bool Stop(uint32_t WaitMilliseconds = 5000);
    // On the thread running the data event, while it runs: the number of the connection whose
    // packet it was handed (TQVLTCPConnection::Number); 0 on any other thread or after it.
    static uint64_t HandedConnection() noexcept;

    // A thread that expects a packet from that peer (a command thread waiting for its answer's
    // acknowledgement) waits up to Milliseconds for the connection's bytes and hands their whole
    // packets to the owner's handler itself, as the connection's receive thread would. It waits
    // in the connection's caller set, which holds the socket exclusively ahead of the receive
    // thread's set: while the caller waits there, the connection's bytes wake it alone, and
    // the socket never leaves the receive thread's set (no system call per wait to take it out
    // and put it back). Waker (the caller's, which joins the set in place of another caller's)
    // ends the wait early. Gives 1 after a read or a wake-up, 0 when the time ran out, -1 when
    // the caller cannot wait there (no such connection, the server stopped, another caller
    // waiting on it, no caller set to be had, no wake-up).
    int ReceiveOnCaller(const std::string& Host, int32_t Port,
                        const std::shared_ptr<const TQVLCallerWake>& Waker, int Milliseconds);

private:
    // Makes the connection's caller set (ReceiveOnCaller), under its CallerLock; false when it
    // cannot (the connection is then left as it was, or shut when it lost its receive set).
    bool MakeCallerSet(const std::shared_ptr<TQVLTCPConnection>& Connection);
    // What one receive thread keeps between its waits: the buffer of its reads, the
    // connections it let go during the events of one wait (their objects, whose addresses the
    // events carry, live until the events are handled), and the next time something of its
    // connections is due (a half-read frame's or a pending connection's time-out).
    struct TReceiveState {
        std::vector<uint8_t> Buffer;
        std::vector<std::shared_ptr<TQVLTCPConnection>> Released;
        bool HasDue = false;
        uint32_t DueFrom = 0; // the ticks from which DueIn counts
        uint32_t DueIn = 0;
    };

    void ReceiveLoop(uint32_t Index);
    // The connection with that peer, null when there is none (or it is closed).
    std::shared_ptr<TQVLTCPConnection> Find(const std::string& Host, int32_t Port) const;
    void Accept();
    // One read of the connection, its whole packets handed to the owner: Full when it filled
    // its room (more may wait), Drained when the socket held no more, Ended when the
    // connection has to go (its peer's end, a failed read, a bad frame or one past its share).
    // Only the connection's receive thread drops it (its events carry the object's address).
    enum class TRead { Full, Drained, Ended };
    TRead Receive(TQVLTCPConnection& Connection, TReceiveState& State);
    // Ends the connection and takes it out of the list and its thread's set, once: the
    // connection's object goes into Released (when given) instead of being let go at once.
    void Drop(TQVLTCPConnection& Connection, bool Report,
              std::vector<std::shared_ptr<TQVLTCPConnection>>* Released = nullptr);
    // The thread's connections that are shut or past a time-out go; the next due time is
    // found again from the rest.
    void Sweep(uint32_t Index, TReceiveState& State);
    void Report(int32_t NativeError, const std::string& Message);

    TSettings FSettings;
    int FListener = -1;
    int32_t FLocalPort = 0;
    TQVLDataReceivedEvent FOnDataReceived;
    TQVLDisconnectEvent FOnDisconnect;
    TQVLSocketErrorEvent FOnError;
    mutable std::mutex FConnectionsLock;
    std::vector<std::shared_ptr<TQVLTCPConnection>> FConnections;
    // The same connections by the peer's port, each port's in list order: a send finds its
    // connection without reading every connection under the lock. Changed with FConnections.
    std::unordered_map<int32_t, std::vector<std::shared_ptr<TQVLTCPConnection>>> FByPort;
    std::atomic<size_t> FOpen{0}; // FConnections.size(), read without the lock
    // The accepting thread's own: the accept back-off now (0: none), when it began, whether
    // the failures since the last accept have been reported, and the next thread to read a
    // new connection.
    uint32_t FAcceptBackOff = 0;
    uint32_t FAcceptBackOffStart = 0;
    bool FAcceptFailureReported = false;
    uint32_t FNextPoller = 0;
    uint64_t FAccepted = 0; // the connections numbered so far
    std::atomic<bool> FStopped{false};
    // One eventfd per receive thread: a failed send, a new connection with a pending time-out
    // and the stop wake the thread that reads the connection.
    std::vector<int> FWakes;
    // One epoll set per receive thread: its eventfd, its connections (each event carries the
    // connection's address) and, in the first thread's, the listener.
    std::vector<int> FSets;
    std::atomic<size_t> FThreadsEnded{0};
    std::mutex FStopLock;
    std::vector<std::thread> FThreads;
};

class TQVLTCPClient {
public:
    struct TSettings {
        std::string RemoteHost = "127.0.0.1";
        int32_t RemotePort = 12008;
        uint32_t MaxFrameLength = 10000000;
        uint32_t ConnectTimeOut = 120000;
        uint32_t SendTimeOut = 5000;
        // A thread that expects a packet (a client waiting for its answer) may read it itself
        // (ReceiveOnCaller) instead of being woken by the receive thread.
        bool CallerReceives = false;
    };

    // OnDisconnect: the connection to the server ended (reset, or closed by either end)
    // while the client was not stopping.
    TQVLTCPClient(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                  TQVLSocketErrorEvent OnError = nullptr,
                  TQVLDisconnectEvent OnDisconnect = nullptr);
    ~TQVLTCPClient();
    TQVLTCPClient(const TQVLTCPClient&) = delete;
    TQVLTCPClient& operator=(const TQVLTCPClient&) = delete;

    bool Connected() const;
    // Connects when there is no connection (on first use and after the server closed it), then
    // sends one packet. Raises 50481 for a host that does not resolve, 40162 for a refused
    // connect, 40163 after the connect time-out. After Stop nothing is sent.
    void SendBuffer(const uint8_t* Buffer, size_t Count);
    bool Stop(uint32_t WaitMilliseconds = 5000);

    // With CallerReceives: waits up to Milliseconds for the connection to become readable,
    // then reads what has come and hands its whole packets to the owner's handler on the
    // calling thread, as the receive thread would. While a caller waits here the bytes wake
    // this thread alone: the caller's epoll set holds the connection exclusively and is added
    // before the receive thread's set. WakeCaller ends the wait early. Gives 1 after a read or
    // a WakeCaller, 0 when the time ran out, -1 when the caller cannot wait here (no caller
    // set, the client stopped, or another caller waiting): the caller then waits as before.
    int ReceiveOnCaller(int Milliseconds);
    void WakeCaller() noexcept;
    // With CallerReceives, for a caller about to send a command whose answer it waits for
    // next: the calling thread becomes the one caller until ReleaseCaller, and the receive
    // thread leaves the connections' bytes to it meanwhile, so the answer's bytes wait for
    // this thread even when they come before it is back in its wait. No system call: the
    // connections stay in both sets. False (nothing held) when another caller holds it (or
    // this thread does already), there is no caller set or the client stopped. ReleaseCaller
    // hands the receive thread what it left meanwhile; it does nothing on a thread that holds
    // nothing.
    bool HoldCaller();
    void ReleaseCaller() noexcept;

private:
    std::shared_ptr<TQVLTCPConnection> Connect();
    void ReceiveLoop();
    // Adds a new connection to the caller set (first) and the receive thread's set.
    void Watch(const std::shared_ptr<TQVLTCPConnection>& Connection);
    std::shared_ptr<TQVLTCPConnection> Watched(int Socket) const;
    // Reads once from the connection (under FReadLock, so its frames are read and handed on
    // in order by one thread at a time); a read that finds its end ends it. True when the
    // read filled the buffer, so more may be waiting.
    bool ReadConnection(const std::shared_ptr<TQVLTCPConnection>& Connection,
                        std::vector<uint8_t>& Buffer);
    // The connection ended: out of both sets and the client, its end told once.
    void Lose(const std::shared_ptr<TQVLTCPConnection>& Connection);
    void Report(int32_t NativeError, const std::string& Message);

    TSettings FSettings;
    int FWake = -1;        // eventfd written by Stop
    int FReceiveSet = -1;  // the receive thread's epoll set: FWake and the connections
    int FCallerSet = -1;   // the callers' epoll set: the connections (exclusive), FCallerWake
    int FCallerWake = -1;  // eventfd written by WakeCaller and Stop
    std::mutex FCallerLock; // one caller at a time; guards FCallerBuffer
    // The thread holding FCallerLock across its waits (HoldCaller), none otherwise.
    std::atomic<std::thread::id> FCallerHolder{};
    // Counts the events whose bytes the receive thread left to a holder of the caller.
    std::atomic<uint64_t> FLeftToCaller{0};
    // Guarded by FCallerLock: the count FLeftToCaller had before the holder's last read of
    // every readable connection to its end, and whether its last wait ended on a wake-up
    // without a read.
    uint64_t FCallerDrained = 0;
    bool FCallerUnsure = false;
    std::vector<uint8_t> FCallerBuffer;
    std::mutex FReadLock;   // one reader of the connections at a time
    // A caller left bytes unread: the receive thread reads every connection to its end.
    std::atomic<bool> FReadAll{false};
    TQVLDataReceivedEvent FOnDataReceived;
    TQVLSocketErrorEvent FOnError;
    TQVLDisconnectEvent FOnDisconnect;
    mutable std::mutex FConnectionLock;
    std::shared_ptr<TQVLTCPConnection> FConnection;
    // The connections in the sets: the current one, and one that ended until it is read.
    std::vector<std::shared_ptr<TQVLTCPConnection>> FWatched;
    std::mutex FConnectLock; // one connect at a time
    std::atomic<bool> FStopped{false};
    std::atomic<bool> FThreadEnded{false};
    std::mutex FStopLock;
    std::thread FThread;
};

} // namespace qvl
