#include "net/socket/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/socket/socket_registry.h"

namespace qvl {

namespace {

// The pause after a receive error the thread goes on after, so a lasting error never spins.
constexpr int ErrorBackOffMilliseconds = 10;

// A receive set's event of a peer carries this bit beside the peer's id; the listener's socket
// and the stop's eventfd carry their descriptors (below 2^31).
constexpr uint64_t PeerEventTag = uint64_t{1} << 63;

// The dotted form inet_ntop gives, without its formatted print: every datagram received pays it.
std::string HostText(const sockaddr_in& Address) {
    const uint32_t a = ntohl(Address.sin_addr.s_addr);
    char text[INET_ADDRSTRLEN];
    char* at = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (a >> shift) & 0xFFu;
        if (part >= 100) *at++ = static_cast<char>('0' + part / 100);
        if (part >= 10) *at++ = static_cast<char>('0' + part / 10 % 10);
        *at++ = static_cast<char>('0' + part % 10);
        if (shift > 0) *at++ = '.';
    }
    return std::string(text, static_cast<size_t>(at - text));
}

// An epoll set holding Socket exclusively (a datagram wakes one of the sets waiting on it, in
// the order the sets were added) and Wake not exclusively (a wake-up reaches every set); -1
// when it cannot be made.
int ExclusiveSocketSet(int Socket, int Wake, uint32_t Flags = 0) noexcept {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return -1;
    epoll_event socketEvent{};
    socketEvent.events = EPOLLIN | EPOLLEXCLUSIVE | Flags;
    socketEvent.data.fd = Socket;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = Wake;
    if (epoll_ctl(set, EPOLL_CTL_ADD, Socket, &socketEvent) != 0 ||
        epoll_ctl(set, EPOLL_CTL_ADD, Wake, &wakeEvent) != 0) {
        close(set);
        return -1;
    }
    return set;
}

bool IsDigitsAndDots(const std::string& Host) {
    for (char c : Host)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

} // namespace

int32_t SocketErrorNumber(int Errno) noexcept {
    switch (Errno) {
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case EOPNOTSUPP:
        return 10045;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case EPIPE:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        return 10000 + Errno;
    }
}

std::string SocketErrorText(int Errno) {
    const char* name = strerrorname_np(Errno);
    char buffer[256] = {};
    const char* text = strerror_r(Errno, buffer, sizeof buffer);
    std::string out = name != nullptr ? std::string(name) : "errno " + std::to_string(Errno);
    out += " (";
    out += text != nullptr ? text : "unknown error";
    out += ")";
    return out;
}

in_addr ResolveHostAddress(const std::string& Host, bool AllowAny) {
    in_addr address{};
    if (Host.empty()) {
        if (AllowAny) {
            address.s_addr = htonl(INADDR_ANY);
            return address;
        }
        throw EQVLException(50481, msg::SocketCannotResolveHost, {Host});
    }
    if (inet_pton(AF_INET, Host.c_str(), &address) == 1) return address;
    if (IsDigitsAndDots(Host)) throw EQVLException(50481, msg::SocketCannotResolveHost, {Host});
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(Host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        throw EQVLException(50481, msg::SocketCannotResolveHost, {Host});
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

namespace {

// How long a thread takes a host name's address for its sends without asking the system again.
constexpr auto KeptNameFor = std::chrono::seconds(5);

// The address of a send's host. A name's address is kept by the thread for KeptNameFor: a
// client names its server in every datagram, and a look-up (the hosts file read, perhaps a
// resolver asked) per datagram cost more than the send itself. A name that does not resolve is
// asked again at its next send.
in_addr SendAddress(const std::string& Host) {
    in_addr address{};
    // An address in its dotted form stands for itself: the thread's last one is taken as it
    // was parsed (a session names its server the same way in every datagram).
    static thread_local std::string dotted;
    static thread_local in_addr dottedAddress{};
    if (!Host.empty() && Host == dotted) return dottedAddress;
    if (!Host.empty() && inet_pton(AF_INET, Host.c_str(), &address) == 1) {
        dotted = Host;
        dottedAddress = address;
        return address;
    }
    struct TKept {
        std::string Host;
        in_addr Address{};
        std::chrono::steady_clock::time_point At;
    };
    static thread_local TKept kept;
    const auto now = std::chrono::steady_clock::now();
    if (!kept.Host.empty() && kept.Host == Host && now - kept.At < KeptNameFor)
        return kept.Address;
    address = ResolveHostAddress(Host, false);
    kept.Host = Host;
    kept.Address = address;
    kept.At = now;
    return address;
}

} // namespace

TQVLUDPSocket::TQVLUDPSocket(const TSettings& Settings, TQVLDataReceivedEvent OnDataReceived,
                             TQVLSocketErrorEvent OnError, TQVLUnreachableEvent OnUnreachable)
    : FBufferSize(
          static_cast<size_t>(std::clamp<int32_t>(Settings.PacketSize, 1, LargestUDPDatagram))),
      FOnDataReceived(std::move(OnDataReceived)), FOnError(std::move(OnError)),
      FOnUnreachable(std::move(OnUnreachable)) {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0)
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("socket"), SocketErrorText(errno)});
    if (FOnUnreachable) {
        // The errors of unconnected datagrams (ICMP port unreachable and its kin) are queued
        // with the address each datagram went to; without this Linux keeps them to itself.
        const int on = 1;
        setsockopt(FSocket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0) {
        const int error = errno;
        CloseDescriptors();
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("eventfd"), SocketErrorText(error)});
    }
    try {
        Bind(Settings);
    } catch (...) {
        CloseDescriptors();
        throw;
    }
    if (Settings.Peers) {
        // Set after the bind, which so still fails on a port another socket holds: peers
        // join the port beside this socket, nobody else does unnoticed.
        const int on = 1;
        FPeersAllowed = setsockopt(FSocket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    }
    FReceivers = static_cast<size_t>(std::clamp<int32_t>(Settings.ReceiveThreads, 1, 16));
    if (Settings.CallerReceives) {
        // Made before any receive thread registers its own set: the kernel offers a datagram
        // to the exclusive waiters in the order their sets were added to the socket.
        FCallerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FCallerWake >= 0) FCallerSet = ExclusiveSocketSet(FSocket, FCallerWake);
        if (FCallerSet < 0 && FCallerWake >= 0) {
            // Callers wait as before.
            close(FCallerWake);
            FCallerWake = -1;
        }
        FCallerBuffer.resize(FBufferSize);
        // A client's caller may hold the socket (HoldCaller); a server's never does.
        if (FCallerSet >= 0 && !Settings.Server) {
            FHandBack = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            FHoldable = FHandBack >= 0;
            if (FHoldable) FCallerSpare.resize(FBufferSize);
        }
    }
    // Several receivers wait in epoll sets of their own, where the socket is exclusive: a
    // datagram wakes one of them, not all (a poll of each would wake every one of them for
    // every datagram). The eventfd is not exclusive: the stop wakes them all. Without a set
    // (one receiver and no caller set, or none could be made) the thread polls.
    if (FReceivers > 1 || FCallerSet >= 0 || FPeersAllowed)
        for (size_t i = 0; i < FReceivers; ++i) {
            // A socket a caller may hold is edge-triggered in the receive threads' sets: an
            // event there comes once per arrival, so a thread may leave the datagrams to the
            // holder without being woken again for them, and whatever it reads it reads to
            // the end. The hand-back eventfd sends it to read what a holder left.
            const uint32_t flags = FHoldable ? static_cast<uint32_t>(EPOLLET) : 0u;
            int set = ExclusiveSocketSet(FSocket, FWake, flags);
            if (set >= 0 && FHoldable) {
                epoll_event handBack{};
                handBack.events = EPOLLIN | EPOLLEXCLUSIVE;
                handBack.data.fd = FHandBack;
                if (epoll_ctl(set, EPOLL_CTL_ADD, FHandBack, &handBack) != 0) {
                    close(set);
                    set = -1;
                }
            }
            if (set < 0) {
                for (int made : FReceiveSets) close(made);
                FReceiveSets.clear();
                FPeersAllowed = false; // peers are read through the receive threads' sets
                // A caller that holds the socket would take it out of sets that are not there.
                if (FCallerSet >= 0) close(FCallerSet);
                if (FCallerWake >= 0) close(FCallerWake);
                if (FHandBack >= 0) close(FHandBack);
                FCallerSet = FCallerWake = FHandBack = -1;
                FHoldable = false;
                break;
            }
            FReceiveSets.push_back(set);
        }
    try {
        for (size_t i = 0; i < FReceivers; ++i)
            FThreads.emplace_back([this, i] {
                ReceiveLoop(i < FReceiveSets.size() ? FReceiveSets[i] : -1);
            });
    } catch (...) {
        // A thread that cannot start fails the creation, with nothing left running.
        FStopped.store(true);
        const uint64_t one = 1;
        if (write(FWake, &one, sizeof one) < 0) {
        }
        for (std::thread& t : FThreads)
            t.join();
        CloseDescriptors();
        throw;
    }
    TQVLSocketThreadRegistry::Instance().Register(this, "UDP socket",
                                                  [this](uint32_t Wait) { return Stop(Wait); });
}

TQVLUDPSocket::~TQVLUDPSocket() {
    TQVLSocketThreadRegistry::Instance().Unregister(this);
    Stop();
    // A thread that outlived Stop's bound has been told to end; it ends after its pass.
    for (std::thread& t : FThreads)
        if (t.joinable()) t.join();
    CloseDescriptors();
}

void TQVLUDPSocket::CloseDescriptors() noexcept {
    for (int set : FReceiveSets) close(set);
    FReceiveSets.clear();
    if (FCallerSet >= 0) close(FCallerSet);
    if (FCallerWake >= 0) close(FCallerWake);
    if (FHandBack >= 0) close(FHandBack);
    if (FSocket >= 0) close(FSocket);
    if (FWake >= 0) close(FWake);
    FCallerSet = FCallerWake = FHandBack = -1;
    FSocket = -1;
    FWake = -1;
}

bool TQVLUDPSocket::HoldCaller() {
    if (!FHoldable || FStopped.load()) return false;
    // A thread that holds it already holds it for an outer wait, which lets it go.
    if (FCallerHolder.load() == std::this_thread::get_id()) return false;
    if (!FCallerLock.try_lock()) return false;
    FCallerUnsure = false;
    FCallerDrained = FLeftToCaller.load();
    FCallerHolder.store(std::this_thread::get_id());
    return true;
}

void TQVLUDPSocket::ReleaseCaller() noexcept {
    if (FCallerHolder.load() != std::this_thread::get_id()) return;
    const bool unsure = FCallerUnsure;
    const uint64_t drained = FCallerDrained;
    FCallerHolder.store(std::thread::id());
    FCallerLock.unlock();
    // Datagrams a receive thread left to this holder after its last read to the end (the
    // thread counts FLeftToCaller before it looks at the holder again, and this thread let
    // the holder go before it reads the count, so one of the two sees the other), or a last
    // wait that did not end in such a read: a receive thread reads the socket to its end.
    if (FLeftToCaller.load() != drained || unsure) {
        const uint64_t one = 1;
        if (write(FHandBack, &one, sizeof one) < 0) {
        }
    }
}

int TQVLUDPSocket::ReceiveOnCaller(int Milliseconds) {
    if (FCallerSet < 0 || FStopped.load()) return -1;
    std::unique_lock<std::mutex> caller(FCallerLock, std::defer_lock);
    const bool holder = FCallerHolder.load() == std::this_thread::get_id();
    if (!holder && !caller.try_lock()) return -1;
    // Taken before the wait: a datagram a receive thread left to the holder up to here is in
    // the caller set by then (the set is offered every arrival first), so this wait reports it.
    const uint64_t leftBefore = holder ? FLeftToCaller.load() : 0;
    epoll_event events[2];
    const int ready = epoll_wait(FCallerSet, events, 2, std::max(Milliseconds, 0));
    if (ready <= 0) {
        // The socket may hold what no receive thread was told of: the release hands it over.
        if (holder) FCallerUnsure = true;
        if (ready == 0) return 0;
        return errno == EINTR ? 1 : -1;
    }
    bool socketReady = false, socketError = false;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == FCallerWake) {
            uint64_t count = 0;
            if (read(FCallerWake, &count, sizeof count) < 0) {
            }
        }
        if (events[i].data.fd == FSocket) {
            socketReady = (events[i].events & EPOLLIN) != 0;
            socketError = (events[i].events & EPOLLERR) != 0;
        }
    }
    if (FStopped.load()) return -1;
    if (holder) {
        // The holder reads to the end: only then does it know that nothing is left to it. A
        // datagram a receive thread left to it meanwhile is read here too (a read that finds
        // the socket empty) rather than handed back at the release (a wake-up of that thread):
        // the count it took before its last read tells.
        uint64_t mark = leftBefore;
        bool drained = socketReady && CallerReadToEnd();
        for (int again = 0; drained && again < 2; ++again) {
            const uint64_t now = FLeftToCaller.load();
            if (now == mark) break;
            mark = now;
            drained = CallerReadToEnd();
        }
        FCallerUnsure = !drained;
        if (drained) FCallerDrained = mark;
    } else if (socketReady) {
        ReceiveOne(FSocket, FCallerBuffer);
    }
    // An error report stays ready until a receive thread reads it: waiting here again would
    // return at once.
    if (socketError) return -1;
    return 1;
}

bool TQVLUDPSocket::ReadToEnd(std::vector<uint8_t>& Buffer, bool Caller) {
    // A caller reads a bounded number and leaves the rest to the receive threads; a receive
    // thread, which an edge-triggered set does not wake again for what it leaves, reads on.
    for (int i = 0; !FStopped.load() && (!Caller || i < 16); ++i) {
        size_t count = 0;
        sockaddr_in from{};
        bool empty = false;
        const int read = ReadOne(FSocket, Buffer, count, from, &empty);
        if (empty) return true;
        if (read > 0) Deliver(Buffer.data(), count, HostText(from), ntohs(from.sin_port));
        if (read < 0) {
            if (Caller) return false;
            poll(nullptr, 0, ErrorBackOffMilliseconds);
        }
    }
    return false;
}

bool TQVLUDPSocket::CallerReadToEnd() {
    // The spare follows the buffer's size (a cut datagram grows the buffer on any read).
    if (FCallerSpare.size() != FCallerBuffer.size()) FCallerSpare.resize(FCallerBuffer.size());
    std::vector<uint8_t>* buffers[2] = {&FCallerBuffer, &FCallerSpare};
    for (int i = 0; !FStopped.load() && i < 8; ++i) {
        sockaddr_in from[2]{};
        iovec parts[2]{};
        mmsghdr messages[2]{};
        for (int k = 0; k < 2; ++k) {
            parts[k] = iovec{buffers[k]->data(), buffers[k]->size()};
            messages[k].msg_hdr.msg_name = &from[k];
            messages[k].msg_hdr.msg_namelen = sizeof from[k];
            messages[k].msg_hdr.msg_iov = &parts[k];
            messages[k].msg_hdr.msg_iovlen = 1;
        }
        // Without MSG_WAITFORONE and with MSG_DONTWAIT the call stops at the first datagram
        // that is not there and returns those it read; an error met after the first datagram
        // stays for the next receive, as it does for recvmsg.
        const int got = recvmmsg(FSocket, messages, 2, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return true;
            // Interrupted, or an ICMP error left by an earlier send: go on.
            if (error == EINTR || error == ECONNREFUSED || error == ENETUNREACH ||
                error == EHOSTUNREACH)
                continue;
            Report(40031, EQVLException(40031, msg::SocketCannotReceive,
                                        {std::string("recvfrom"), SocketErrorText(error)})
                              .Message());
            return false;
        }
        bool grow = false;
        for (int k = 0; k < got; ++k) {
            const mmsghdr& m = messages[k];
            // A cut datagram (MSG_TRUNC tells) is dropped, and the buffers grow to the largest
            // datagram for those after, as ReadOne does.
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > buffers[k]->size()) {
                grow = true;
                continue;
            }
            Deliver(buffers[k]->data(), m.msg_len, HostText(from[k]), ntohs(from[k].sin_port));
        }
        if (grow) {
            FCallerBuffer.resize(LargestUDPDatagram);
            FCallerSpare.resize(LargestUDPDatagram);
        }
        if (got < 2) return true;
    }
    return false;
}

void TQVLUDPSocket::WakeCaller() noexcept {
    if (FCallerWake < 0) return;
    const uint64_t one = 1;
    if (write(FCallerWake, &one, sizeof one) < 0) {
    }
}

void TQVLUDPSocket::Bind(const TSettings& Settings) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ResolveHostAddress(Settings.LocalHost, true);
    if (Settings.LocalPort < 0 || Settings.LocalPort > 65535)
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("bind"), SocketErrorText(EINVAL)});
    int32_t port = Settings.LocalPort;
    for (;;) {
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        // A client moves up to the next free port; a server endpoint never moves.
        if (error == EADDRINUSE && !Settings.Server && port != 0 && port < 65535) {
            ++port;
            continue;
        }
        throw EQVLException(40032, msg::SocketCannotOpen,
                            {std::string("bind"), SocketErrorText(error)});
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.sin_port);
    FLocalPort = port;
}

void TQVLUDPSocket::SendBuffer(const uint8_t* Buffer, size_t Count, const std::string& Host,
                               int32_t Port) {
    if (FStopped.load()) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = SendAddress(Host);
    if (Port <= 0 || Port > 65535)
        throw EQVLException(40030, msg::SocketCannotSend, {SocketErrorText(EINVAL)});
    target.sin_port = htons(static_cast<uint16_t>(Port));
    std::shared_lock<std::shared_mutex> guard(FSendLock);
    if (FStopped.load()) return;
    for (;;) {
        const ssize_t sent = sendto(FSocket, Buffer, Count, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (sent >= 0) return; // a datagram goes whole or not at all
        if (errno == EINTR) continue;
        throw EQVLException(40030, msg::SocketCannotSend, {SocketErrorText(errno)});
    }
}

bool TQVLUDPSocket::Stop(uint32_t WaitMilliseconds) {
    std::lock_guard<std::mutex> stopGuard(FStopLock);
    {
        // No send is under way once the flag is set under the send lock.
        std::lock_guard<std::shared_mutex> guard(FSendLock);
        FStopped.store(true);
    }
    WakeCaller();
    {
        // Every peer closes with the socket; a caller waiting on one is woken and sees the
        // stop. What they still hold is not handed on: the owner is stopping.
        std::vector<std::shared_ptr<TQVLUDPPeer>> peers;
        {
            std::lock_guard<std::mutex> lock(FPeersLock);
            for (auto& [id, entry] : FPeers) peers.push_back(entry.Peer);
        }
        for (auto& peer : peers) ClosePeer(*peer, false);
    }
    return StopReceiveThreads(FThreads, FThreadsEnded, {FWake}, WaitMilliseconds, "UDP socket",
                              FOnError);
}

std::vector<TQVLUndelivered> ReadErrorQueueMessage(const uint8_t* Control, size_t ControlLength,
                                                   const uint8_t* Name, size_t NameLength) {
    std::vector<TQVLUndelivered> out;
    sockaddr_in to{};
    if (Name == nullptr || NameLength < sizeof to) return out;
    std::memcpy(&to, Name, sizeof to);
    if (to.sin_family != AF_INET || Control == nullptr) return out;
    // The headers are copied out, never read in place: the bytes may sit at any alignment.
    const size_t dataOffset = CMSG_LEN(0);
    size_t at = 0;
    while (at <= ControlLength && ControlLength - at >= sizeof(cmsghdr)) {
        cmsghdr header{};
        std::memcpy(&header, Control + at, sizeof header);
        const size_t length = header.cmsg_len;
        if (length < sizeof(cmsghdr) || length > ControlLength - at) break;
        if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_RECVERR &&
            length >= dataOffset + sizeof(sock_extended_err)) {
            sock_extended_err error{};
            std::memcpy(&error, Control + at + dataOffset, sizeof error);
            const int code = static_cast<int>(error.ee_errno);
            if (error.ee_origin == SO_EE_ORIGIN_ICMP &&
                (code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH))
                out.push_back({HostText(to), ntohs(to.sin_port), code});
        }
        const size_t step = CMSG_ALIGN(length);
        if (step > ControlLength - at) break;
        at += step;
    }
    return out;
}

void TQVLUDPSocket::DrainErrors() {
    // Bounded: the queue holds what arrived before the call and the loop ends when it is empty.
    for (int i = 0; i < 1024; ++i) {
        sockaddr_in to{};
        uint8_t data[64];
        iovec part{data, sizeof data};
        alignas(cmsghdr) uint8_t control[512];
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(FSocket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            return; // EAGAIN: the queue is empty
        }
        for (const TQVLUndelivered& u : ReadErrorQueueMessage(
                 control, std::min<size_t>(message.msg_controllen, sizeof control),
                 reinterpret_cast<const uint8_t*>(&to), message.msg_namelen)) {
            try {
                FOnUnreachable(u.Host, u.Port, u.Errno);
            } catch (const std::exception& e) {
                Report(40031, e.what());
            }
        }
    }
}

void TQVLUDPSocket::Report(int32_t NativeError, const std::string& Message) {
    ReportSocketError(FOnError, NativeError, Message);
}

void ReportSocketError(const TQVLSocketErrorEvent& OnError, int32_t NativeError,
                       const std::string& Message) noexcept {
    if (!OnError) return;
    try {
        OnError(NativeError, Message);
    } catch (...) {
    }
}

namespace {

// Waits, polling each millisecond, until Ended() holds; past WaitMilliseconds reports 50482
// and gives False.
template <typename TEnded>
bool WaitForReceiveEnd(TEnded Ended, uint32_t WaitMilliseconds, const char* What,
                       const TQVLSocketErrorEvent& OnError) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMilliseconds);
    while (!Ended()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ReportSocketError(
                OnError, 50482,
                EQVLException(50482, msg::SocketThreadDidNotStop,
                              {std::string(What), static_cast<int32_t>(WaitMilliseconds)})
                    .Message());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

bool StopReceiveThread(std::thread& Thread, const std::atomic<bool>& Ended, int WakeFd,
                       uint32_t WaitMilliseconds, const char* What,
                       const TQVLSocketErrorEvent& OnError) {
    if (!Thread.joinable()) return true;
    const uint64_t one = 1;
    if (write(WakeFd, &one, sizeof one) < 0) { /* the poll time-out ends the thread anyway */
    }
    if (!WaitForReceiveEnd([&] { return Ended.load(); }, WaitMilliseconds, What, OnError))
        return false;
    Thread.join();
    return true;
}

bool StopReceiveThreads(std::vector<std::thread>& Threads, const std::atomic<size_t>& Ended,
                        const std::vector<int>& WakeFds, uint32_t WaitMilliseconds,
                        const char* What, const TQVLSocketErrorEvent& OnError) {
    if (Threads.empty() || !Threads.front().joinable()) return true;
    const uint64_t one = 1;
    // Each thread finds its eventfd ready, and the stop flag set, when its wait ends.
    for (int fd : WakeFds)
        if (write(fd, &one, sizeof one) < 0) {
        }
    if (!WaitForReceiveEnd([&] { return Ended.load() >= Threads.size(); }, WaitMilliseconds, What,
                           OnError))
        return false;
    for (std::thread& t : Threads) t.join();
    return true;
}

void TQVLUDPSocket::ReceiveLoop(int set) {
    std::vector<uint8_t> buffer(FBufferSize);
    constexpr int MaxEvents = 8;
    while (!FStopped.load()) {
        bool socketReady = false, socketError = false, woken = false, handBack = false;
        uint64_t peers[MaxEvents];
        int peerCount = 0;
        int ready = 0;
        if (set >= 0) {
            epoll_event events[MaxEvents];
            // No time-out: a datagram or the stop's wake-up ends the wait.
            ready = epoll_wait(set, events, MaxEvents, -1);
            for (int i = 0; i < ready; ++i) {
                const uint64_t tag = events[i].data.u64;
                if ((tag & PeerEventTag) != 0) {
                    peers[peerCount++] = tag & ~PeerEventTag;
                    continue;
                }
                if (events[i].data.fd == FWake) woken = true;
                if (events[i].data.fd == FHandBack) handBack = true;
                if (events[i].data.fd == FSocket) {
                    socketReady = (events[i].events & EPOLLIN) != 0;
                    socketError = (events[i].events & EPOLLERR) != 0;
                }
            }
        } else {
            pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWake, POLLIN, 0}};
            // No time-out: a datagram or the stop's wake-up ends the poll.
            ready = poll(fds, 2, -1);
            woken = (fds[1].revents & POLLIN) != 0;
            socketReady = (fds[0].revents & POLLIN) != 0;
            socketError = (fds[0].revents & POLLERR) != 0;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            Report(40031, EQVLException(40031, msg::SocketCannotReceive,
                                        {std::string(set >= 0 ? "epoll_wait" : "poll"),
                                         SocketErrorText(errno)})
                              .Message());
            poll(nullptr, 0, ErrorBackOffMilliseconds);
            continue;
        }
        if (ready == 0 || woken) continue;
        // A peer's datagram (or the error an ICMP report left on it, which its receive reads
        // and clears) is handed on as the listener's is.
        for (int i = 0; i < peerCount; ++i) ReceiveOnPeerID(peers[i], buffer);
        if (FHoldable) {
            if (handBack) {
                uint64_t value = 0;
                if (read(FHandBack, &value, sizeof value) < 0) {
                }
            }
            // A holder's wait that an error report ended left the report unread here.
            if ((socketError || handBack) && FOnUnreachable) DrainErrors();
            if (!socketReady && !socketError && !handBack) continue;
            // A caller holds the socket for its answer: the datagrams are its own to read
            // (they wait in its level-triggered set), and its release hands back what is left.
            if (!handBack && FCallerHolder.load() != std::thread::id()) {
                FLeftToCaller.fetch_add(1);
                if (FCallerHolder.load() != std::thread::id()) continue;
            }
            ReadToEnd(buffer, false);
            continue;
        }
        if (socketError && FOnUnreachable) DrainErrors();
        if (!socketReady && !socketError) continue;
        if (!ReceiveOne(FSocket, buffer)) poll(nullptr, 0, ErrorBackOffMilliseconds);
    }
    FThreadsEnded.fetch_add(1);
}

int TQVLUDPSocket::ReadOne(int Socket, std::vector<uint8_t>& Buffer, size_t& Count,
                           sockaddr_in& From, bool* Empty) {
    From = sockaddr_in{};
    iovec part{Buffer.data(), Buffer.size()};
    msghdr message{};
    message.msg_name = &From;
    message.msg_namelen = sizeof From;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = recvmsg(Socket, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        const int error = errno;
        if (Empty != nullptr) *Empty = error == EAGAIN || error == EWOULDBLOCK;
        // Interrupted, nothing there, or an ICMP error left by an earlier send: go on.
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED ||
            error == ENETUNREACH || error == EHOSTUNREACH)
            return 0;
        Report(40031, EQVLException(40031, msg::SocketCannotReceive,
                                    {std::string("recvfrom"), SocketErrorText(error)})
                          .Message());
        return -1;
    }
    // Linux cuts a datagram larger than the buffer silently: MSG_TRUNC tells. The cut
    // datagram is dropped, and the buffer grows to the largest datagram for those after.
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) > Buffer.size()) {
        Buffer.resize(LargestUDPDatagram);
        return 0;
    }
    Count = static_cast<size_t>(received);
    return 1;
}

void TQVLUDPSocket::Deliver(const uint8_t* Buffer, size_t Count, const std::string& Host,
                            int32_t Port) {
    if (!FOnDataReceived) return;
    try {
        FOnDataReceived(Buffer, Count, Host, Port);
    } catch (const std::exception& e) {
        Report(40031, e.what());
    }
}

bool TQVLUDPSocket::ReceiveOne(int Socket, std::vector<uint8_t>& Buffer) {
    size_t count = 0;
    sockaddr_in from{};
    const int read = ReadOne(Socket, Buffer, count, from);
    if (read > 0) Deliver(Buffer.data(), count, HostText(from), ntohs(from.sin_port));
    return read >= 0;
}

TQVLUDPPeer::TDescriptors::~TDescriptors() {
    if (CallerSet >= 0) close(CallerSet);
    if (Socket >= 0) close(Socket);
    if (Wake >= 0) close(Wake);
}

bool TQVLUDPPeer::TDescriptors::Enter() {
    int64_t use = Use.load();
    do {
        if ((use & Closed) != 0) return false;
    } while (!Use.compare_exchange_weak(use, use + 1));
    return true;
}

void TQVLUDPPeer::TDescriptors::Leave() {
    // Close tests the count under UseLock before it sleeps: the last call out takes the lock
    // before it wakes Close, so the wake never falls between that test and the sleep.
    if (Use.fetch_sub(1) - 1 != Closed) return;
    std::lock_guard<std::mutex> lock(UseLock);
    Unused.notify_all();
}

std::vector<TQVLUDPPeer::TDescriptors::THeld> TQVLUDPPeer::TDescriptors::Close() {
    std::vector<THeld> held;
    if ((Use.fetch_or(Closed) & Closed) != 0) return held;
    std::unique_lock<std::mutex> lock(UseLock);
    // The calls under way are a read each and a caller's wait, which the wake ends; it is
    // written again should the wait have begun after it was read.
    const uint64_t one = 1;
    while (Use.load() != Closed) {
        if (write(Wake, &one, sizeof one) < 0) {
        }
        Unused.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Connected to its own address from here on: the client's next datagrams match no socket
    // but the listener, so what this one holds now is all it will ever hold, and the close
    // after the reads below loses nothing. Should the system refuse, a datagram of the client
    // that comes between the last read and the close is lost as one lost on the way is.
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    if (getsockname(Socket, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0)
        (void)connect(Socket, reinterpret_cast<const sockaddr*>(&self), selfLength);
    // Bounded: what the socket held when its calls ended.
    std::vector<uint8_t> buffer(LargestUDPDatagram);
    for (int i = 0; i < 1024; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(Socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            if (errno == EINTR || errno == ECONNREFUSED || errno == ENETUNREACH ||
                errno == EHOSTUNREACH)
                continue;
            break;
        }
        held.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + got),
                        HostText(from), ntohs(from.sin_port)});
    }
    // The wake-up goes too: every write to it (WakePeer) enters first, and none can now.
    close(CallerSet);
    close(Socket);
    close(Wake);
    CallerSet = Socket = Wake = -1;
    return held;
}

TQVLUDPPeer::~TQVLUDPPeer() = default;

bool TQVLUDPPeer::Open() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FDescriptors != nullptr;
}

std::shared_ptr<TQVLUDPPeer> TQVLUDPSocket::OpenPeer(const std::string& Host, int32_t Port) {
    if (!FPeersAllowed || FStopped.load() || Port <= 0 || Port > 65535) return nullptr;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(Port));
    // The address a datagram came from, as the receive gave it: never looked up.
    if (inet_pton(AF_INET, Host.c_str(), &remote.sin_addr) != 1) return nullptr;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return nullptr;
    auto d = std::make_shared<TQVLUDPPeer::TDescriptors>();
    d->Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d->Socket < 0) return nullptr;
    const int on = 1;
    if (setsockopt(d->Socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(d->Socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return nullptr;
    // No socket filter picks the listener for the port: the kernel finds a connected socket
    // by its four addresses first, and its own pick among the port's sockets passes over the
    // connected ones, so a new client's datagram reaches the listener or a peer not yet
    // connected, which the receive threads read (below) and hand on with its true sender. A
    // filter returning the group's first socket was tried: a connected socket leaves the
    // group (the kernel's 4-tuple hash), a later peer's group can form around it, and the
    // filter then sent other clients' datagrams to that peer, lost when it closed.
    d->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->Wake < 0) return nullptr;
    // Made before the receive threads' sets take the socket: a caller waiting in it is
    // offered the peer's datagrams first.
    d->CallerSet = ExclusiveSocketSet(d->Socket, d->Wake);
    if (d->CallerSet < 0) return nullptr;
    // Connected before the receive threads' sets take it: a set reports at once what the
    // socket holds by then (a datagram of another client the port's group gave it while it
    // was not connected yet is read there with its true sender), and every read of those
    // threads follows the connect. Refused, what it holds is lost as a datagram on the way.
    if (connect(d->Socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return nullptr;
    std::shared_ptr<TQVLUDPPeer> peer;
    {
        std::lock_guard<std::mutex> lock(FPeersLock);
        if (FStopped.load()) return nullptr;
        const uint64_t id = FNextPeerID++;
        peer.reset(new TQVLUDPPeer(id, Host, Port));
        peer->FDescriptors = d;
        peer->FKept = d;
        peer->FCallerBuffer.resize(FBufferSize);
        size_t added = 0;
        for (; added < FReceiveSets.size(); ++added) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLEXCLUSIVE;
            event.data.u64 = PeerEventTag | id;
            if (epoll_ctl(FReceiveSets[added], EPOLL_CTL_ADD, d->Socket, &event) != 0) break;
        }
        if (added < FReceiveSets.size()) {
            for (size_t i = 0; i < added; ++i)
                epoll_ctl(FReceiveSets[i], EPOLL_CTL_DEL, d->Socket, nullptr);
            return nullptr;
        }
        FPeers.emplace(id, TPeerEntry{peer, d});
    }
    return peer;
}

std::shared_ptr<TQVLUDPPeer::TDescriptors> TQVLUDPSocket::UnlistPeerLocked(uint64_t ID) noexcept {
    auto it = FPeers.find(ID);
    if (it == FPeers.end()) return nullptr;
    const TPeerEntry entry = it->second; // held past the erase
    FPeers.erase(it);
    for (int set : FReceiveSets)
        epoll_ctl(set, EPOLL_CTL_DEL, entry.Descriptors->Socket, nullptr);
    std::lock_guard<std::mutex> lock(entry.Peer->FLock);
    entry.Peer->FDescriptors.reset();
    return entry.Descriptors;
}

void TQVLUDPSocket::ClosePeer(TQVLUDPPeer& Peer, bool HandOn) noexcept {
    std::shared_ptr<TQVLUDPPeer::TDescriptors> d;
    {
        std::lock_guard<std::mutex> lock(FPeersLock);
        d = UnlistPeerLocked(Peer.FID);
    }
    if (!d) return;
    std::vector<TQVLUDPPeer::TDescriptors::THeld> held;
    try {
        held = d->Close();
    } catch (...) {
        return; // no memory for what it held: lost as on the way
    }
    if (!HandOn || FStopped.load()) return;
    for (const auto& h : held) Deliver(h.Bytes.data(), h.Bytes.size(), h.Host, h.Port);
}

size_t TQVLUDPSocket::PeerCount() const {
    std::lock_guard<std::mutex> lock(FPeersLock);
    return FPeers.size();
}

namespace {

// Runs Done when it goes out of scope (the end of a call on a peer's descriptors).
template <class TDone> struct TOnExit {
    TDone Done;
    ~TOnExit() { Done(); }
};
template <class TDone> TOnExit(TDone) -> TOnExit<TDone>;

} // namespace

void TQVLUDPSocket::ReceiveOnPeerID(uint64_t ID, std::vector<uint8_t>& Buffer) {
    std::shared_ptr<TQVLUDPPeer::TDescriptors> d;
    {
        std::lock_guard<std::mutex> lock(FPeersLock);
        auto it = FPeers.find(ID);
        if (it == FPeers.end()) return; // closed since the event
        d = it->second.Descriptors;
    }
    size_t count = 0;
    sockaddr_in from{};
    int read = 0;
    {
        if (!d->Enter()) return;
        TOnExit call{[&] { d->Leave(); }};
        read = ReadOne(d->Socket, Buffer, count, from);
    }
    if (read > 0) Deliver(Buffer.data(), count, HostText(from), ntohs(from.sin_port));
    if (read < 0) poll(nullptr, 0, ErrorBackOffMilliseconds);
}

int TQVLUDPSocket::ReceiveOnPeer(TQVLUDPPeer& Peer, int Milliseconds) {
    if (FStopped.load()) return -1;
    std::unique_lock<std::mutex> caller(Peer.FCallerLock, std::try_to_lock);
    if (!caller.owns_lock()) return -1;
    TQVLUDPPeer::TDescriptors* const d = Peer.FKept.get(); // entered below: not closed
    size_t count = 0;
    sockaddr_in from{};
    int read = 0;
    {
        if (!d->Enter()) return -1;
        TOnExit call{[&] { d->Leave(); }};
        epoll_event events[2];
        const int ready = epoll_wait(d->CallerSet, events, 2, std::max(Milliseconds, 0));
        if (ready < 0) return errno == EINTR ? 1 : -1;
        if (ready == 0) return 0;
        bool socketReady = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == d->Wake) {
                uint64_t value = 0;
                if (::read(d->Wake, &value, sizeof value) < 0) {
                }
            }
            // An error an ICMP report left is read (and cleared) by the receive.
            if (events[i].data.fd == d->Socket)
                socketReady = (events[i].events & (EPOLLIN | EPOLLERR)) != 0;
        }
        if (FStopped.load()) return -1;
        if (socketReady) read = ReadOne(d->Socket, Peer.FCallerBuffer, count, from);
    }
    if (read > 0) Deliver(Peer.FCallerBuffer.data(), count, HostText(from), ntohs(from.sin_port));
    return read < 0 ? -1 : 1;
}

void TQVLUDPSocket::WakePeer(TQVLUDPPeer& Peer) noexcept {
    // A closed peer has no caller left to wake (and its wake-up is closed with it).
    TQVLUDPPeer::TDescriptors* const d = Peer.FKept.get();
    if (d == nullptr || !d->Enter()) return;
    const uint64_t one = 1;
    if (write(d->Wake, &one, sizeof one) < 0) {
    }
    d->Leave();
}

} // namespace qvl
