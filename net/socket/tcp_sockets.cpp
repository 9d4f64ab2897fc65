#include "net/socket/tcp_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/socket/socket_registry.h"
#include "net/socket/transport_clock.h"

namespace qvl {

namespace {

// The longest wait of the server's receive thread while a connection has a time to watch.
constexpr int ReceivePollMilliseconds = 100;
// The events one wait of the server's receive thread takes at most; more wait for the next.
constexpr int ServerEvents = 64;
// The client's receive thread has no time-outs of its own to watch: stopping wakes it through
// its event descriptor and a new connection joins its epoll set, so its wait has no bound.
constexpr size_t ReceiveChunk = 65536;
// How long a receive thread waits for a caller that reads its connection: pauses of 0.1 ms.
constexpr int CallerReadPauses = 20;
// The reads a caller makes for one wake-up before it hands the rest to the receive thread.
constexpr int CallerReads = 16;

std::string HostText(const sockaddr_in& Address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &Address.sin_addr, text, sizeof text);
    return text;
}

void Wake(int EventFd) noexcept {
    const uint64_t one = 1;
    if (write(EventFd, &one, sizeof one) < 0) { /* the poll time-out wakes the thread anyway */
    }
}

void Drain(int EventFd) noexcept {
    uint64_t value = 0;
    while (read(EventFd, &value, sizeof value) > 0) {
    }
}

std::string ReceiveErrorText(const char* Function, int Errno) {
    return EQVLException(40031, msg::SocketCannotReceive,
                         {std::string(Function), SocketErrorText(Errno)})
        .Message();
}

// An eventfd and an epoll set watching it. When either cannot be made, neither is left open,
// both are -1 and errno tells why.
bool MakeWakeSet(int& Set, int& Wake) noexcept {
    Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = Wake;
    if (Wake >= 0 && Set >= 0 && epoll_ctl(Set, EPOLL_CTL_ADD, Wake, &wakeEvent) == 0) return true;
    const int error = errno;
    if (Set >= 0) close(Set);
    if (Wake >= 0) close(Wake);
    Set = Wake = -1;
    errno = error;
    return false;
}

} // namespace

// ---- a caller's wake-up

TQVLCallerWake::TQVLCallerWake() noexcept : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TQVLCallerWake::~TQVLCallerWake() {
    if (FFd >= 0) close(FFd);
}

void TQVLCallerWake::Wake() const noexcept {
    if (FFd >= 0) qvl::Wake(FFd);
}

// ---- connection

TQVLTCPConnection::TQVLTCPConnection(int Socket, std::string Host, int32_t Port,
                                     uint32_t MaxFrameLength)
    : FSocket(Socket), FHost(std::move(Host)), FPort(Port), FReader(MaxFrameLength) {
    // Every packet goes out in one write and its peer waits for it: no coalescing delay.
    const int on = 1;
    if (FSocket >= 0) setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TQVLTCPConnection::~TQVLTCPConnection() {
    // The set first: a wake-up it held closes after it, when CallerWake goes.
    if (CallerSet >= 0) close(CallerSet);
    if (FSocket >= 0) close(FSocket);
}

void TQVLTCPConnection::Shut() noexcept {
    if (!FClosed.exchange(true)) shutdown(FSocket, SHUT_RDWR);
}

bool TQVLTCPConnection::SendFrame(const uint8_t* Packet, size_t Count, uint32_t TimeOut) {
    const std::vector<uint8_t> frame = FramePacket(Packet, Count);
    std::lock_guard<std::mutex> guard(FSendLock);
    if (Closed()) return false;
    size_t done = 0;
    const uint32_t start = SystemTransportClock().Ticks();
    while (done < frame.size()) {
        const ssize_t sent =
            send(FSocket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const uint32_t elapsed = TicksElapsed(start, SystemTransportClock().Ticks());
            if (elapsed < TimeOut) {
                pollfd fd{FSocket, POLLOUT, 0};
                poll(&fd, 1, static_cast<int>(std::min<uint32_t>(TimeOut - elapsed, 100)));
                continue;
            }
        }
        Shut();
        return false;
    }
    return true;
}

// ---- server

namespace {
// The number of the connection whose packets this thread hands to the data event now.
thread_local uint64_t HandedNumber = 0;

// Names a connection to HandedConnection for its lifetime, then what was named before.
class THanding {
public:
    explicit THanding(uint64_t Number) noexcept : FOuter(HandedNumber) { HandedNumber = Number; }
    ~THanding() { HandedNumber = FOuter; }
    THanding(const THanding&) = delete;
    THanding& operator=(const THanding&) = delete;

private:
    uint64_t FOuter;
};
} // namespace

uint64_t TQVLTCPServer::HandedConnection() noexcept {
    return HandedNumber;
}

uint32_t NextAcceptBackOff(uint32_t Current) noexcept {
    return Current == 0 ? 10 : std::min<uint32_t>(Current * 2, 100);
}

TQVLTCPServer::TQVLTCPServer(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                             TQVLDisconnectEvent OnDisconnect, TQVLSocketErrorEvent OnError)
    : FSettings(Settings), FOnDataReceived(std::move(OnDataReceived)),
      FOnDisconnect(std::move(OnDisconnect)), FOnError(std::move(OnError)) {
    if (FSettings.Clock == nullptr) FSettings.Clock = &SystemTransportClock();
    auto fail = [this](int32_t Code, std::string_view Message,
                       std::initializer_list<FormatArg> Args) {
        if (FListener >= 0) close(FListener);
        for (int fd : FWakes) close(fd);
        for (int fd : FSets) close(fd);
        throw EQVLException(Code, Message, Args);
    };
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FListener < 0)
        fail(40032, msg::SocketCannotOpen, {std::string("socket"), SocketErrorText(errno)});
    const int32_t threads = std::clamp<int32_t>(FSettings.ReceiveThreads, 1, 16);
    for (int32_t i = 0; i < threads; ++i) {
        int set = -1, wake = -1;
        if (!MakeWakeSet(set, wake))
            fail(40032, msg::SocketCannotOpen, {std::string("eventfd"), SocketErrorText(errno)});
        FWakes.push_back(wake);
        FSets.push_back(set);
        // The server's events carry addresses: its eventfd's is null.
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.ptr = nullptr;
        if (epoll_ctl(set, EPOLL_CTL_MOD, wake, &wakeEvent) != 0)
            fail(40032, msg::SocketCannotOpen, {std::string("epoll_ctl"), SocketErrorText(errno)});
    }
    // Only the listener reuses its address, so a restart binds at once after a close; a server
    // endpoint never moves off its port.
    const int on = 1;
    setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    try {
        address.sin_addr = ResolveHostAddress(Settings.LocalHost, true);
    } catch (...) {
        fail(40032, msg::SocketCannotOpen, {std::string("bind"), SocketErrorText(EINVAL)});
    }
    if (Settings.LocalPort < 0 || Settings.LocalPort > 65535)
        fail(40032, msg::SocketCannotOpen, {std::string("bind"), SocketErrorText(EINVAL)});
    address.sin_port = htons(static_cast<uint16_t>(Settings.LocalPort));
    if (bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(40032, msg::SocketCannotOpen, {std::string("bind"), SocketErrorText(errno)});
    if (listen(FListener, SOMAXCONN) != 0)
        fail(40159, msg::TCPServerCannotListen,
             {Settings.LocalHost, Settings.LocalPort, SocketErrorText(errno)});
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(FListener, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        FLocalPort = ntohs(bound.sin_port);
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.ptr = this;
    if (epoll_ctl(FSets[0], EPOLL_CTL_ADD, FListener, &listenEvent) != 0)
        fail(40159, msg::TCPServerCannotListen,
             {Settings.LocalHost, Settings.LocalPort, SocketErrorText(errno)});
    try {
        for (uint32_t i = 0; i < FWakes.size(); ++i)
            FThreads.emplace_back([this, i] { ReceiveLoop(i); });
    } catch (...) {
        // A thread that cannot start fails the creation, with nothing left running.
        FStopped.store(true);
        for (int fd : FWakes) Wake(fd);
        for (std::thread& t : FThreads) t.join();
        close(FListener);
        for (int fd : FWakes) close(fd);
        for (int fd : FSets) close(fd);
        throw;
    }
    TQVLSocketThreadRegistry::Instance().Register(this, "TCP server",
                                                  [this](uint32_t Wait) { return Stop(Wait); });
}

TQVLTCPServer::~TQVLTCPServer() {
    TQVLSocketThreadRegistry::Instance().Unregister(this);
    Stop();
    for (std::thread& t : FThreads)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> guard(FConnectionsLock);
        for (auto& connection : FConnections)
            connection->Shut();
        FConnections.clear();
        FByPort.clear();
        FOpen.store(0);
    }
    close(FListener);
    for (int fd : FWakes) close(fd);
    for (int fd : FSets) close(fd);
}

size_t TQVLTCPServer::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    return FConnections.size();
}

void TQVLTCPServer::Report(int32_t NativeError, const std::string& Message) {
    ReportSocketError(FOnError, NativeError, Message);
}

bool TQVLTCPServer::Stop(uint32_t WaitMilliseconds) {
    std::lock_guard<std::mutex> stopGuard(FStopLock);
    FStopped.store(true);
    if (!StopReceiveThreads(FThreads, FThreadsEnded, FWakes, WaitMilliseconds, "TCP server",
                            FOnError))
        return false;
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    for (auto& connection : FConnections)
        connection->Shut();
    FConnections.clear();
    FByPort.clear();
    FOpen.store(0);
    return true;
}

std::shared_ptr<TQVLTCPConnection> TQVLTCPServer::Find(const std::string& Host,
                                                       int32_t Port) const {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    const auto same = FByPort.find(Port);
    if (same != FByPort.end())
        for (const auto& connection : same->second)
            if (!connection->Closed() && connection->Host() == Host) return connection;
    return nullptr;
}

void TQVLTCPServer::SendBuffer(const uint8_t* Buffer, size_t Count, const std::string& Host,
                               int32_t Port) {
    if (FStopped.load()) return;
    // The list lock only picks the connection; the send holds that connection's lock.
    std::shared_ptr<TQVLTCPConnection> target = Find(Host, Port);
    if (!target) return;
    if (!target->SendFrame(Buffer, Count, FSettings.SendTimeOut)) Wake(FWakes[target->Poller]);
}

void TQVLTCPServer::MarkEstablished(const std::string& Host, int32_t Port) {
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    for (const auto& connection : FConnections)
        if (connection->Port() == Port && connection->Host() == Host)
            connection->Established.store(true);
}

void TQVLTCPServer::Drop(TQVLTCPConnection& Connection, bool ReportReset,
                         std::vector<std::shared_ptr<TQVLTCPConnection>>* Released) {
    Connection.Shut();
    std::shared_ptr<TQVLTCPConnection> held;
    {
        std::lock_guard<std::mutex> guard(FConnectionsLock);
        const auto it = std::find_if(FConnections.begin(), FConnections.end(),
                                     [&](const auto& c) { return c.get() == &Connection; });
        if (it == FConnections.end()) return; // dropped already: told once
        held = std::move(*it);
        FConnections.erase(it);
        const auto same = FByPort.find(held->Port());
        if (same != FByPort.end()) {
            auto& list = same->second;
            list.erase(std::remove(list.begin(), list.end(), held), list.end());
            if (list.empty()) FByPort.erase(same);
        }
        FOpen.store(FConnections.size());
    }
    // Out of its thread's set while its descriptor is still open: a shut connection stays
    // readable (its end) and would wake the thread for ever.
    epoll_ctl(FSets[Connection.Poller], EPOLL_CTL_DEL, Connection.Socket(), nullptr);
    if (ReportReset && FOnDisconnect) {
        try {
            FOnDisconnect(Connection.Host(), Connection.Port(), Connection.Number);
        } catch (const std::exception& e) {
            Report(40165, e.what());
        }
    }
    if (Released != nullptr) Released->push_back(std::move(held));
}

void TQVLTCPServer::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int socket = accept4(FListener, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            const bool resources = error == EMFILE || error == ENFILE || error == ENOBUFS ||
                                   error == ECONNABORTED || error == ENOMEM;
            // Reported once until an accept succeeds again; the listener rests meanwhile.
            if (!resources || !FAcceptFailureReported)
                Report(40160, EQVLException(40160, msg::TCPCannotAccept,
                                            {FSettings.LocalHost, FLocalPort, std::string("accept"),
                                             SocketErrorText(error)})
                                  .Message());
            if (resources) FAcceptFailureReported = true;
            FAcceptBackOff = NextAcceptBackOff(resources ? FAcceptBackOff : 0);
            FAcceptBackOffStart = FSettings.Clock->Ticks();
            return;
        }
        FAcceptBackOff = 0;
        FAcceptFailureReported = false;
        auto connection = std::make_shared<TQVLTCPConnection>(
            socket, HostText(peer), ntohs(peer.sin_port), FSettings.MaxFrameLength);
        connection->AcceptedAt = FSettings.Clock->Ticks();
        connection->Number = ++FAccepted;
        bool joined = true;
        int joinError = 0;
        {
            std::lock_guard<std::mutex> guard(FConnectionsLock);
            const auto fromHost =
                std::count_if(FConnections.begin(), FConnections.end(),
                              [&](const auto& c) { return c->Host() == connection->Host(); });
            // Connections beyond the limits are closed at once.
            if (FConnections.size() >= static_cast<size_t>(FSettings.MaxConnections) ||
                fromHost >= FSettings.MaxConnectionsPerHost) {
                connection->Shut();
                continue;
            }
            connection->Poller = FNextPoller;
            FNextPoller = (FNextPoller + 1) % static_cast<uint32_t>(FWakes.size());
            FConnections.push_back(connection);
            auto& samePort = FByPort[connection->Port()];
            samePort.push_back(connection);
            // Into its thread's set, listed first (the list keeps the object its events point
            // at), both under this lock: a caller that finds it (ReceiveOnCaller, whose caller
            // set moves it within its thread's set under this lock) finds it in that set, never
            // between the two. The thread, asleep in its wait or not, sees its bytes from now
            // on without a wake-up. Exclusive, as in a caller set: a wake-up that a waiting
            // caller took goes no further.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLEXCLUSIVE;
            event.data.ptr = connection.get();
            if (epoll_ctl(FSets[connection->Poller], EPOLL_CTL_ADD, connection->Socket(), &event) !=
                0) {
                joined = false;
                joinError = errno;
                FConnections.pop_back();
                samePort.pop_back();
                if (samePort.empty()) FByPort.erase(connection->Port());
                connection->Shut();
            }
            FOpen.store(FConnections.size());
        }
        if (!joined) {
            // Nothing would ever read it: it is closed at once, as one beyond the limits is.
            Report(40160, EQVLException(40160, msg::TCPCannotAccept,
                                        {FSettings.LocalHost, FLocalPort, std::string("epoll_ctl"),
                                         SocketErrorText(joinError)})
                              .Message());
            continue;
        }
        // Its thread learns of its pending time-out from a wake-up.
        if (FSettings.PendingTimeOut != 0) Wake(FWakes[connection->Poller]);
    }
}

int TQVLTCPServer::ReceiveOnCaller(const std::string& Host, int32_t Port,
                                   const std::shared_ptr<const TQVLCallerWake>& Waker,
                                   int Milliseconds) {
    if (FStopped.load() || !Waker || Waker->Fd() < 0) return -1;
    const int wakeFd = Waker->Fd();
    std::shared_ptr<TQVLTCPConnection> connection = Find(Host, Port);
    if (!connection) return -1;
    std::unique_lock<std::mutex> caller(connection->CallerLock, std::try_to_lock);
    if (!caller.owns_lock()) return -1;
    if (connection->CallerSet < 0 && !MakeCallerSet(connection)) return -1;
    const int set = connection->CallerSet;
    // The caller's wake-up joins the set once and takes the place of another's (another
    // session on this connection). The one it replaces leaves the set before the connection
    // lets it go: when its session has gone, that closes it, here, under the caller lock.
    if (connection->CallerWake != Waker) {
        if (connection->CallerWake)
            epoll_ctl(set, EPOLL_CTL_DEL, connection->CallerWake->Fd(), nullptr);
        connection->CallerWake.reset();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeFd;
        if (epoll_ctl(set, EPOLL_CTL_ADD, wakeFd, &event) != 0) return -1;
        connection->CallerWake = Waker;
    }
    epoll_event events[2];
    const int ready = epoll_wait(set, events, 2, std::max(Milliseconds, 0));
    if (ready < 0) return errno == EINTR ? 1 : -1;
    bool woken = false, readable = false;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == wakeFd) woken = true;
        else readable = true;
    }
    if (woken) Drain(wakeFd);
    if (ready == 0) return 0;
    if (FStopped.load()) return -1;
    if (readable) {
        // The caller's own buffer, kept by its thread.
        static thread_local TReceiveState state;
        if (state.Buffer.empty()) state.Buffer.resize(ReceiveChunk);
        bool halfRead = false, ended = false, left = false;
        {
            std::lock_guard<std::mutex> read(connection->ReadLock);
            // The bytes' wake-up came here alone: read until the socket is empty, or leave
            // the rest to the receive thread.
            TRead got = TRead::Drained;
            for (int reads = 0; !connection->Closed(); ++reads) {
                if (reads == CallerReads) {
                    left = true;
                    connection->ReadLeft.store(true);
                    break;
                }
                got = Receive(*connection, state);
                if (got != TRead::Full) break;
            }
            ended = got == TRead::Ended;
            halfRead = connection->Reader().IsMidFrame();
        }
        state.HasDue = false;
        // The connection is let go by its receive thread alone, which may hold its address
        // from an event of its own (and wait for this read to end): here it is only shut, and
        // that thread, woken, drops it and tells its end. A frame left half read has its
        // time-out watched by the receive thread (whose sweep passed over the connection while
        // it was read here), and bytes left unread are read there: woken, it looks again.
        if (ended) connection->Shut();
        if (ended || halfRead || left) Wake(FWakes[connection->Poller]);
    }
    return 1;
}

bool TQVLTCPServer::MakeCallerSet(const std::shared_ptr<TQVLTCPConnection>& Connection) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return false;
    // The socket goes into the caller set exclusively, then leaves its receive thread's set
    // and joins it again behind the caller set: the system offers an event to the exclusive
    // sets in the order they joined and stops at the first with a thread waiting in it.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = Connection->Socket();
    if (epoll_ctl(set, EPOLL_CTL_ADD, Connection->Socket(), &event) != 0) {
        close(set);
        return false;
    }
    // Under the list's lock, while it is listed: a connection dropped meanwhile is out of the
    // list and its object may go, so it never joins a set again. Bytes there already are
    // reported by the set it joins at once.
    std::lock_guard<std::mutex> guard(FConnectionsLock);
    const auto same = FByPort.find(Connection->Port());
    if (FStopped.load() || Connection->Closed() || same == FByPort.end() ||
        std::find(same->second.begin(), same->second.end(), Connection) == same->second.end()) {
        close(set);
        return false;
    }
    const int own = FSets[Connection->Poller];
    epoll_event back{};
    back.events = EPOLLIN | EPOLLEXCLUSIVE;
    back.data.ptr = Connection.get();
    if (epoll_ctl(own, EPOLL_CTL_DEL, Connection->Socket(), nullptr) != 0 ||
        epoll_ctl(own, EPOLL_CTL_ADD, Connection->Socket(), &back) != 0) {
        // Nothing would read it: shut, so that its receive thread's sweep drops it.
        Connection->Shut();
        Wake(FWakes[Connection->Poller]);
        close(set);
        return false;
    }
    Connection->CallerSet = set;
    return true;
}

TQVLTCPServer::TRead TQVLTCPServer::Receive(TQVLTCPConnection& Connection, TReceiveState& State) {
    // A read never takes the connection more than one byte past its share.
    const uint64_t share =
        FSettings.MaxIncomingBytes / std::max<uint64_t>(1, static_cast<uint64_t>(FOpen.load()));
    const uint64_t held = Connection.Reader().BufferedBytes();
    const size_t room = static_cast<size_t>(
        std::min<uint64_t>(State.Buffer.size(), held < share ? share - held + 1 : 1));
    const ssize_t received = recv(Connection.Socket(), State.Buffer.data(), room, MSG_DONTWAIT);
    if (received == 0) return TRead::Ended; // the peer closed it: its sessions end as on a reset
    if (received < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return TRead::Drained;
        if (error != ECONNRESET && error != EPIPE && error != ETIMEDOUT)
            Report(40165, ReceiveErrorText("recv", error));
        return TRead::Ended;
    }
    std::vector<std::vector<uint8_t>> packets;
    const bool wasMidFrame = Connection.Reader().IsMidFrame();
    const bool good =
        Connection.Reader().Feed(State.Buffer.data(), static_cast<size_t>(received), packets);
    // A frame begun by these bytes starts its clock; one still open keeps its start.
    if (Connection.Reader().IsMidFrame() && (!wasMidFrame || !packets.empty())) {
        const uint32_t now = FSettings.Clock->Ticks();
        Connection.FrameStart = now;
        // Its time-out becomes the thread's next due time when it comes first.
        const uint32_t elapsed = State.HasDue ? TicksElapsed(State.DueFrom, now) : 0;
        const uint32_t left = State.DueIn > elapsed ? State.DueIn - elapsed : 0;
        if (!State.HasDue || FSettings.ReceiveTimeOut < left) {
            State.HasDue = true;
            State.DueFrom = now;
            State.DueIn = FSettings.ReceiveTimeOut;
        }
    }
    // The handler learns the connection of its packets (HandedConnection) while it runs.
    const THanding handing(Connection.Number);
    for (const auto& packet : packets) {
        if (!FOnDataReceived) break;
        try {
            FOnDataReceived(packet.data(), packet.size(), Connection.Host(), Connection.Port());
        } catch (const std::exception& e) {
            Report(40165, e.what());
        }
    }
    // A bad length, or a frame holding more than the connection's share of the incoming bytes,
    // closes that connection only.
    if (!good || Connection.Reader().BufferedBytes() > share) return TRead::Ended;
    return static_cast<size_t>(received) == room ? TRead::Full : TRead::Drained;
}

void TQVLTCPServer::Sweep(uint32_t Index, TReceiveState& State) {
    std::vector<std::shared_ptr<TQVLTCPConnection>> own;
    {
        std::lock_guard<std::mutex> guard(FConnectionsLock);
        for (const auto& connection : FConnections)
            if (connection->Poller == Index) own.push_back(connection);
    }
    State.HasDue = false;
    const uint32_t now = FSettings.Clock->Ticks();
    const auto dueIn = [&](uint32_t Since, uint32_t Limit) {
        const uint32_t elapsed = TicksElapsed(Since, now);
        const uint32_t left = elapsed < Limit ? Limit - elapsed : 0;
        if (!State.HasDue || left < State.DueIn) {
            State.HasDue = true;
            State.DueFrom = now;
            State.DueIn = left;
        }
    };
    for (const auto& connection : own) {
        // Shut by a failed send: it goes, and its peer is reported.
        if (connection->Closed()) {
            Drop(*connection, true);
            continue;
        }
        // One a caller reads now is looked at when the caller wakes this thread again.
        std::unique_lock<std::mutex> read(connection->ReadLock, std::try_to_lock);
        if (!read.owns_lock()) continue;
        // Bytes a caller left unread (it read its share for one wake-up).
        if (connection->ReadLeft.exchange(false)) {
            TRead got = TRead::Full;
            while (got == TRead::Full && !FStopped.load())
                got = Receive(*connection, State);
            if (got == TRead::Ended) {
                Drop(*connection, true);
                continue;
            }
        }
        // A frame left half read past the receive time-out closes its connection.
        if (connection->Reader().IsMidFrame()) {
            if (TicksElapsed(connection->FrameStart, now) >= FSettings.ReceiveTimeOut) {
                Drop(*connection, true);
                continue;
            }
            dueIn(connection->FrameStart, FSettings.ReceiveTimeOut);
        }
        // So does one over which no session connected within the pending time-out.
        if (FSettings.PendingTimeOut != 0 && !connection->Established.load()) {
            if (TicksElapsed(connection->AcceptedAt, now) >= FSettings.PendingTimeOut) {
                Drop(*connection, true);
                continue;
            }
            dueIn(connection->AcceptedAt, FSettings.PendingTimeOut);
        }
    }
}

void TQVLTCPServer::ReceiveLoop(uint32_t Index) {
    // The first thread accepts; every thread reads the connections given to it. A connection's
    // bytes wake its thread alone, once for what has come; the thread reads once (up to 64
    // KiB) per event and the set reports a connection with bytes left again at once.
    const bool accepts = Index == 0;
    const int wake = FWakes[Index];
    const int set = FSets[Index];
    TReceiveState state;
    state.Buffer.resize(ReceiveChunk);
    epoll_event events[ServerEvents];
    bool listening = accepts;
    while (!FStopped.load()) {
        // No time-out unless something is due: a connection's half-read frame or its pending
        // time (at most ReceivePollMilliseconds: the settings' clock may be one that tests
        // move), or the end of the accept back-off. Data, a new connection, a failed send and
        // the stop end the wait.
        int timeOut = -1;
        if (state.HasDue) {
            const uint32_t elapsed = TicksElapsed(state.DueFrom, FSettings.Clock->Ticks());
            const uint32_t left = elapsed < state.DueIn ? state.DueIn - elapsed : 0;
            timeOut = static_cast<int>(
                std::min<uint32_t>(left + 1, static_cast<uint32_t>(ReceivePollMilliseconds)));
        }
        // While the accept backs off the listener is out of the set's events, and the wait
        // ends when the back-off does.
        if (accepts) {
            bool resting = false;
            if (FAcceptBackOff != 0) {
                const uint32_t elapsed =
                    TicksElapsed(FAcceptBackOffStart, FSettings.Clock->Ticks());
                resting = elapsed < FAcceptBackOff;
                if (resting) {
                    const int left = static_cast<int>(FAcceptBackOff - elapsed);
                    timeOut = timeOut < 0 ? left : std::min(timeOut, left);
                }
            }
            if (resting == listening) {
                epoll_event event{};
                event.events = resting ? 0u : static_cast<uint32_t>(EPOLLIN);
                event.data.ptr = this;
                if (epoll_ctl(set, EPOLL_CTL_MOD, FListener, &event) == 0) listening = !resting;
            }
        }
        const int ready = epoll_wait(set, events, ServerEvents, timeOut);
        if (ready < 0) {
            if (errno != EINTR) {
                Report(40165, ReceiveErrorText("epoll_wait", errno));
                pollfd pause{wake, POLLIN, 0};
                poll(&pause, 1, 10);
            }
            continue;
        }
        bool woken = false, accept = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) woken = true;
            if (events[i].data.ptr == this) accept = true;
        }
        if (woken) Drain(wake);
        if (FStopped.load()) break;
        for (int i = 0; i < ready; ++i) {
            void* const tag = events[i].data.ptr;
            if (tag == nullptr || tag == this) continue;
            // Listed until this thread drops it, and held in Released past that until the
            // events are handled: the address is good here.
            auto& connection = *static_cast<TQVLTCPConnection*>(tag);
            if (connection.Closed()) {
                Drop(connection, true, &state.Released); // shut by a failed send
                continue;
            }
            // A caller reading it now takes these bytes too: this thread waits a little for
            // it and reads what is left (most often nothing). Skipped, the set would report
            // the same bytes again at once for as long as the caller holds them.
            std::unique_lock<std::mutex> read(connection.ReadLock, std::try_to_lock);
            for (int pause = 0; !read.owns_lock() && pause < CallerReadPauses; ++pause) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                read.try_lock();
            }
            if (read.owns_lock() && Receive(connection, state) == TRead::Ended)
                Drop(connection, true, &state.Released);
        }
        state.Released.clear();
        // The connections are looked over only when the wait ran out (something was due), a
        // due time has passed, or a wake-up came (a failed send, a pending connection).
        bool sweep = woken || ready == 0;
        if (!sweep && state.HasDue)
            sweep = TicksElapsed(state.DueFrom, FSettings.Clock->Ticks()) >= state.DueIn;
        if (sweep) Sweep(Index, state);
        if (accept) Accept();
    }
    FThreadsEnded.fetch_add(1);
}

// ---- client

TQVLTCPClient::TQVLTCPClient(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                             TQVLSocketErrorEvent OnError, TQVLDisconnectEvent OnDisconnect)
    : FSettings(Settings), FOnDataReceived(std::move(OnDataReceived)),
      FOnError(std::move(OnError)), FOnDisconnect(std::move(OnDisconnect)) {
    auto closeAll = [this] {
        for (int* fd : {&FCallerSet, &FCallerWake, &FReceiveSet, &FWake})
            if (*fd >= 0) close(*fd);
        FCallerSet = FCallerWake = FReceiveSet = FWake = -1;
    };
    if (!MakeWakeSet(FReceiveSet, FWake)) {
        const int error = errno;
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("eventfd"), SocketErrorText(error)});
    }
    // Without a set of their own, callers wait as before.
    if (FSettings.CallerReceives && MakeWakeSet(FCallerSet, FCallerWake))
        FCallerBuffer.resize(ReceiveChunk);
    try {
        FThread = std::thread([this] { ReceiveLoop(); });
    } catch (...) {
        closeAll();
        throw;
    }
    TQVLSocketThreadRegistry::Instance().Register(this, "TCP client",
                                                  [this](uint32_t Wait) { return Stop(Wait); });
}

TQVLTCPClient::~TQVLTCPClient() {
    TQVLSocketThreadRegistry::Instance().Unregister(this);
    Stop();
    if (FThread.joinable()) FThread.join();
    {
        std::lock_guard<std::mutex> guard(FConnectionLock);
        if (FConnection) FConnection->Shut();
        FConnection.reset();
        FWatched.clear();
    }
    // No caller waits any more: the owner lets no caller in once it destroys the client.
    std::lock_guard<std::mutex> caller(FCallerLock);
    for (int fd : {FCallerSet, FCallerWake, FReceiveSet, FWake})
        if (fd >= 0) close(fd);
}

bool TQVLTCPClient::Connected() const {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    return FConnection && !FConnection->Closed();
}

void TQVLTCPClient::Report(int32_t NativeError, const std::string& Message) {
    ReportSocketError(FOnError, NativeError, Message);
}

bool TQVLTCPClient::Stop(uint32_t WaitMilliseconds) {
    std::lock_guard<std::mutex> stopGuard(FStopLock);
    FStopped.store(true);
    WakeCaller();
    if (!StopReceiveThread(FThread, FThreadEnded, FWake, WaitMilliseconds, "TCP client", FOnError))
        return false;
    std::lock_guard<std::mutex> guard(FConnectionLock);
    if (FConnection) FConnection->Shut();
    FConnection.reset();
    return true;
}

std::shared_ptr<TQVLTCPConnection> TQVLTCPClient::Connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ResolveHostAddress(FSettings.RemoteHost, false);
    if (FSettings.RemotePort <= 0 || FSettings.RemotePort > 65535)
        throw EQVLException(
            40162, msg::TCPClientCannotConnect,
            {FSettings.RemoteHost, FSettings.RemotePort, SocketErrorText(EINVAL)});
    address.sin_port = htons(static_cast<uint16_t>(FSettings.RemotePort));
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("socket"), SocketErrorText(errno)});
    auto connection = std::make_shared<TQVLTCPConnection>(
        socket, FSettings.RemoteHost, FSettings.RemotePort, FSettings.MaxFrameLength);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error != EINPROGRESS && error != EINTR)
            throw EQVLException(
                40162, msg::TCPClientCannotConnect,
                {FSettings.RemoteHost, FSettings.RemotePort, SocketErrorText(error)});
        pollfd fd{socket, POLLOUT, 0};
        const uint32_t start = SystemTransportClock().Ticks();
        for (;;) {
            const uint32_t elapsed = TicksElapsed(start, SystemTransportClock().Ticks());
            if (elapsed >= FSettings.ConnectTimeOut)
                throw EQVLException(40163, msg::TCPClientConnectTimeOut,
                                    {FSettings.RemoteHost, FSettings.RemotePort,
                                     static_cast<int32_t>(FSettings.ConnectTimeOut)});
            const int ready =
                poll(&fd, 1,
                     static_cast<int>(std::min<uint32_t>(FSettings.ConnectTimeOut - elapsed, 100)));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR)
                throw EQVLException(
                    40162, msg::TCPClientCannotConnect,
                    {FSettings.RemoteHost, FSettings.RemotePort, SocketErrorText(errno)});
        }
        socklen_t length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0)
            throw EQVLException(
                40162, msg::TCPClientCannotConnect,
                {FSettings.RemoteHost, FSettings.RemotePort, SocketErrorText(error)});
    }
    return connection;
}

void TQVLTCPClient::SendBuffer(const uint8_t* Buffer, size_t Count) {
    if (FStopped.load()) return;
    std::shared_ptr<TQVLTCPConnection> connection;
    bool made = false;
    {
        std::lock_guard<std::mutex> connectGuard(FConnectLock);
        {
            std::lock_guard<std::mutex> guard(FConnectionLock);
            if (FConnection && !FConnection->Closed()) connection = FConnection;
        }
        if (!connection) {
            connection = Connect();
            std::lock_guard<std::mutex> guard(FConnectionLock);
            if (FStopped.load()) {
                connection->Shut();
                return;
            }
            FConnection = connection;
            made = true;
        }
        // Into the sets before its first byte leaves: the receive thread's wait sees it at
        // once, and no send wakes that thread (a wake-up per send cost a switch per command).
        if (made) Watch(connection);
    }
    connection->SendFrame(Buffer, Count, FSettings.SendTimeOut);
}

void TQVLTCPClient::Watch(const std::shared_ptr<TQVLTCPConnection>& Connection) {
    // The caller set first: the kernel offers the connection's bytes to the exclusive waiters
    // in the order their sets were added, and stops at the first set a thread waits in.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = Connection->Socket();
    if (FCallerSet >= 0) epoll_ctl(FCallerSet, EPOLL_CTL_ADD, Connection->Socket(), &event);
    {
        std::lock_guard<std::mutex> guard(FConnectionLock);
        FWatched.push_back(Connection);
    }
    // Edge-triggered in the receive thread's set: an event there comes once per arrival, so
    // the thread may leave bytes to a caller that holds the connections (HoldCaller) without
    // being woken again for them; whatever it reads, it reads to the end.
    event.events |= EPOLLET;
    if (epoll_ctl(FReceiveSet, EPOLL_CTL_ADD, Connection->Socket(), &event) != 0) {
        const int error = errno;
        // Nothing would ever read it: it ends now, and the send fails as on a lost connection.
        Report(40031, ReceiveErrorText("epoll_ctl", error));
        Lose(Connection);
    }
}

std::shared_ptr<TQVLTCPConnection> TQVLTCPClient::Watched(int Socket) const {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    for (const auto& connection : FWatched)
        if (connection->Socket() == Socket) return connection;
    return nullptr;
}

void TQVLTCPClient::Lose(const std::shared_ptr<TQVLTCPConnection>& Connection) {
    Connection->Shut();
    // Out of both sets before it leaves the list: a shut connection stays readable (its end)
    // and would wake its waiters for ever. Its descriptor is open while this holds it.
    if (FCallerSet >= 0) epoll_ctl(FCallerSet, EPOLL_CTL_DEL, Connection->Socket(), nullptr);
    {
        // Under the list's lock, as a caller's ReleaseCaller puts the connections back: the
        // connection is out of the set and the list together, and never added back after.
        std::lock_guard<std::mutex> guard(FConnectionLock);
        epoll_ctl(FReceiveSet, EPOLL_CTL_DEL, Connection->Socket(), nullptr);
        if (FConnection == Connection) FConnection.reset();
        FWatched.erase(std::remove(FWatched.begin(), FWatched.end(), Connection), FWatched.end());
    }
    // Whatever waits for an answer on it waits no longer: a caller on it, and (told) the
    // sessions over it.
    if (Connection->Ended.exchange(true)) return;
    WakeCaller();
    if (!FOnDisconnect || FStopped.load()) return;
    try {
        FOnDisconnect(Connection->Host(), Connection->Port(), Connection->Number);
    } catch (const std::exception& e) {
        Report(40031, e.what());
    }
}

bool TQVLTCPClient::ReadConnection(const std::shared_ptr<TQVLTCPConnection>& Connection,
                                   std::vector<uint8_t>& Buffer) {
    std::lock_guard<std::mutex> read(FReadLock);
    if (Connection->Ended.load()) return false;
    const ssize_t received =
        recv(Connection->Socket(), Buffer.data(), Buffer.size(), MSG_DONTWAIT);
    bool lost = false;
    if (received == 0) {
        lost = true; // the server closed it (or a failed send shut it): the next send connects
    } else if (received < 0) {
        const int error = errno;
        if (error == EINTR) return true;
        if (error == EAGAIN || error == EWOULDBLOCK) return false;
        if (error != ECONNRESET && error != EPIPE) Report(40031, ReceiveErrorText("recv", error));
        lost = true;
    } else {
        std::vector<std::vector<uint8_t>> packets;
        lost = !Connection->Reader().Feed(Buffer.data(), static_cast<size_t>(received), packets);
        for (const auto& packet : packets) {
            if (!FOnDataReceived) break;
            try {
                FOnDataReceived(packet.data(), packet.size(), Connection->Host(),
                                Connection->Port());
            } catch (const std::exception& e) {
                Report(40031, e.what());
            }
        }
    }
    if (lost) {
        Lose(Connection);
        return false;
    }
    return static_cast<size_t>(received) == Buffer.size();
}

bool TQVLTCPClient::HoldCaller() {
    if (FCallerSet < 0 || FStopped.load()) return false;
    // A thread that holds it already holds it for an outer wait, which lets it go.
    if (FCallerHolder.load() == std::this_thread::get_id()) return false;
    if (!FCallerLock.try_lock()) return false;
    FCallerUnsure = false;
    FCallerDrained = FLeftToCaller.load();
    FCallerHolder.store(std::this_thread::get_id());
    return true;
}

void TQVLTCPClient::ReleaseCaller() noexcept {
    if (FCallerHolder.load() != std::this_thread::get_id()) return;
    const bool unsure = FCallerUnsure;
    const uint64_t drained = FCallerDrained;
    FCallerHolder.store(std::thread::id());
    FCallerLock.unlock();
    // Bytes the receive thread left to this caller after its last read to the end (the
    // thread counts FLeftToCaller before it looks at the holder again, and this thread let
    // the holder go before it reads the count, so one of the two sees the other), or a last
    // wait that a wake-up ended while bytes may have come: the receive thread reads every
    // connection to its end. Bytes left before that read were read by it.
    if (FLeftToCaller.load() != drained || unsure) {
        FReadAll.store(true);
        Wake(FWake);
    }
}

int TQVLTCPClient::ReceiveOnCaller(int Milliseconds) {
    if (FCallerSet < 0 || FStopped.load()) return -1;
    std::unique_lock<std::mutex> caller(FCallerLock, std::defer_lock);
    if (FCallerHolder.load() != std::this_thread::get_id() && !caller.try_lock()) return -1;
    // Taken before the wait: bytes the receive thread left to a holder up to here are in the
    // caller set by then, so this wait reports them.
    const uint64_t leftBefore = FLeftToCaller.load();
    epoll_event events[4];
    const int ready = epoll_wait(FCallerSet, events, 4, std::max(Milliseconds, 0));
    if (ready < 0) {
        if (FCallerHolder.load() == std::this_thread::get_id()) FCallerUnsure = true;
        return errno == EINTR ? 1 : -1;
    }
    if (ready == 0) return 0;
    // At most one per event: no allocation on the caller's path.
    std::array<std::shared_ptr<TQVLTCPConnection>, std::size(events)> readable;
    size_t count = 0;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == FCallerWake) {
            Drain(FCallerWake);
        } else if (auto connection = Watched(events[i].data.fd)) {
            readable[count++] = std::move(connection);
        }
    }
    if (FStopped.load()) return -1;
    // The bytes' wake-up came here alone, so the receive thread's set does not know of them:
    // the caller reads until the connection is empty, or hands what is left to that thread.
    // A holder's wait that a wake-up alone ended may have left bytes unread that no event of
    // the receive thread's set announces: its release hands them to that thread.
    const bool holder = FCallerHolder.load() == std::this_thread::get_id();
    if (holder) FCallerUnsure = count == 0;
    bool left = false;
    for (size_t n = 0; n < count; ++n) {
        const std::shared_ptr<TQVLTCPConnection>& connection = readable[n];
        int reads = 0;
        while (ReadConnection(connection, FCallerBuffer))
            if (++reads == CallerReads) {
                left = true;
                break;
            }
    }
    if (holder && count != 0 && !left && ready < static_cast<int>(std::size(events)))
        FCallerDrained = leftBefore;
    if (left) {
        FReadAll.store(true);
        Wake(FWake);
    }
    return 1;
}

void TQVLTCPClient::WakeCaller() noexcept {
    if (FCallerWake >= 0) Wake(FCallerWake);
}

void TQVLTCPClient::ReceiveLoop() {
    std::vector<uint8_t> buffer(ReceiveChunk);
    epoll_event events[4];
    while (!FStopped.load()) {
        // No time-out: data, a connection's end or the stop's wake-up ends the wait. A new
        // connection joins the set while the thread waits (Watch).
        const int ready = epoll_wait(FReceiveSet, events, 4, -1);
        if (ready < 0) {
            if (errno != EINTR) {
                Report(40031, ReceiveErrorText("epoll_wait", errno));
                pollfd wake{FWake, POLLIN, 0};
                poll(&wake, 1, 10);
            }
            continue;
        }
        for (int i = 0; i < ready; ++i)
            if (events[i].data.fd == FWake) Drain(FWake);
        if (FStopped.load()) break;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == FWake) continue;
            auto connection = Watched(events[i].data.fd);
            if (!connection) continue;
            // A caller holds the connections for its answer: the bytes are its own to read
            // (they wait in its level-triggered set), and its release hands back what is left.
            if (FCallerHolder.load() != std::thread::id()) {
                FLeftToCaller.fetch_add(1);
                if (FCallerHolder.load() != std::thread::id()) continue;
            }
            while (!FStopped.load() && ReadConnection(connection, buffer)) {
            }
        }
        // A caller left bytes it was woken for: they are read here to the end.
        if (FReadAll.exchange(false)) {
            std::vector<std::shared_ptr<TQVLTCPConnection>> watched;
            {
                std::lock_guard<std::mutex> guard(FConnectionLock);
                watched = FWatched;
            }
            for (const auto& connection : watched)
                while (!FStopped.load() && ReadConnection(connection, buffer)) {
                }
        }
    }
    FThreadEnded.store(true);
}

} // namespace qvl
