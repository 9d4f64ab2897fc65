/*
 * Creates and tears down the client transport's manager, keeps its session records and the
 * connections they run over, and holds the time-out arithmetic and the reading of a connect
 * answer. The constructor starts the background threads, Instance publishes one shared manager,
 * and ShutdownClientTransport withdraws it and then destroys it. A record goes into FSessions and
 * two indexes together, so a look-up by session or by connection needs no walk of the list.
 * ReleaseConnection ends a connection once no record names it. The session list's lock and the
 * connection list's lock are taken one after the other here, not nested.
 */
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

namespace {

// Raised before it is read, so the first session gets 1; atomic, so sessions made on different
// threads get different numbers.
std::atomic<uint64_t> GSessionSerial{0};

// A static inside the function is made on first use, so a caller that runs during another file's
// static initialisation still finds a working mutex.
std::mutex& InstanceLock() {
    static std::mutex lock;
    return lock;
}
// A plain pointer: the manager goes with ShutdownClientTransport, never with the statics.
// Written under InstanceLock, read without it: every command of every client session asks for
// the manager, and a lock there was one that all client threads of a process met on.
std::atomic<TQVLClientConnectionManager*>& InstanceSlot() {
    static std::atomic<TQVLClientConnectionManager*> slot{nullptr};
    return slot;
}

} // namespace

TQVLClientTransportSession::TQVLClientTransportSession() : FSerial(++GSessionSerial) {}

// ---------------------------------------------------------------------------------------------
// Time-outs and the connect answer

int32_t LargeBufferSendTimeOut(int64_t N, int32_t TestPacketCount, uint32_t AnswerTime) {
    // N and the packet count are both raised to at least 1, which keeps the division by t defined.
    if (N < 1) N = 1;
    const int64_t t = std::max<int32_t>(TestPacketCount, 1);
    // k = trunc((n + 0.3 n (1 + 0.5 sqrt(n / 10))) / t), exactly: k <= x holds when
    // 20 k t - 26 n <= 3 n sqrt(n / 10), that is when the left side is not positive or
    // 10 (20 k t - 26 n)^2 <= 9 n^3.
    const double x = (static_cast<double>(N) +
                      0.3 * static_cast<double>(N) *
                          (1.0 + 0.5 * std::sqrt(0.1 * static_cast<double>(N)))) /
                     static_cast<double>(t);
    // Tells in whole numbers whether k is at most the exact quotient. With N = 10 and t = 1 the
    // quotient is 14.5: for k = 14 the left side is 20 and 4000 <= 9000 holds, for k = 15 it is 40
    // and 16000 <= 9000 fails.
    auto fits = [&](int64_t k) {
        const __int128 lhs = static_cast<__int128>(20) * k * t - static_cast<__int128>(26) * N;
        if (lhs <= 0) return true;
        const __int128 n3 = static_cast<__int128>(N) * N * N;
        return static_cast<__int128>(10) * lhs * lhs <= static_cast<__int128>(9) * n3;
    };
    // The floating-point quotient is only a first guess; rounding can put it on the wrong side of
    // a whole number. The two loops step down while k is too large, then up while k + 1 still
    // fits, at most 8 steps each way.
    int64_t k = static_cast<int64_t>(x);
    for (int i = 0; i < 8 && !fits(k); ++i) --k;
    for (int i = 0; i < 8 && fits(k + 1); ++i) ++k;
    // Wide enough for any product of a 32-bit answer time, k and the digit count.
    __int128 out = static_cast<__int128>(AnswerTime / 2) * (k + 1);
    // Short answer times are stretched by the number of decimal digits of N. With N = 10, one test
    // packet and an answer time of 100 this gives 50 x 15 = 750, times 2 digits = 1500.
    if (AnswerTime < 1000) {
        int64_t digits = 1;
        for (int64_t v = N; v >= 10 && digits < 20; v /= 10) ++digits;
        out *= digits;
    }
    if (out > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(out);
}

TQVLSendTimeOuts ScaledSendTimeOuts(int64_t EncodedSize, int32_t PacketSize,
                                    int32_t TestPacketCount, uint32_t AnswerTime,
                                    int32_t MinSendTimeOut, int32_t SendTimeOut) {
    // Counts full packets only, since the division drops a partial last one. A negative size
    // counts as 0, and a packet size no larger than the header is taken as one byte of payload
    // instead of dividing by zero or less.
    const int64_t n = std::max<int64_t>(EncodedSize, 0) /
                      std::max<int64_t>(static_cast<int64_t>(PacketSize) - PacketHeaderSize, 1);
    int32_t send = SendTimeOut;
    // The caller's SendTimeOut stands unless the buffer has more full packets than
    // TestPacketCount; a count equal to it still keeps the given value.
    if (TestPacketCount < n) send = LargeBufferSendTimeOut(n, TestPacketCount, AnswerTime);
    send = std::max(send, MinSendTimeOut);
    // Doubled in 64 bits, because twice a send time-out above 1073741823 does not fit in an
    // int32_t.
    return {send, ClampInt32(2ll * send)};
}

int32_t TunedTimeOut(uint32_t AnswerTime, int32_t MinSendTimeOut) {
    // Multiplied in 64 bits before clamping. An answer time of 30 with a minimum of 200 gives 120,
    // so 200 is used; an answer time of 100 gives 400.
    return std::max(ClampInt32(4ll * AnswerTime), MinSendTimeOut);
}

int32_t ReadConnectAnswer(const uint8_t* Data, size_t Size, bool UseServerSettings,
                          TQVLConnectParams& Params) {
    const size_t expected = UseServerSettings ? ConnectParamsAnswerSize : 12;
    // The size must match exactly, not just suffice, so the fixed offsets read below all lie
    // inside Data.
    if (Size != expected || Data == nullptr)
        throw EQVLException(50542, msg::ConnectAnswerInvalid,
                            {ClampInt32(static_cast<int64_t>(Size)), static_cast<int32_t>(expected)});
    // 65507 bytes is the largest payload of a UDP datagram over IPv4; the other protocol has no
    // such limit and gets a wider bound.
    const int64_t maxPacket = Params.Protocol == qvlUDP ? 65507 : 1000000000;
    if (!UseServerSettings) {
        // The short answer is 12 bytes: the packet size at 0, the compression pair at 5 and 6, and
        // the session id at 8. Bytes 4 and 7 are not looked at.
        const int32_t packetSize = ReadLE32(Data);
        CheckRange("PacketSize", packetSize, 128, maxPacket);
        CheckRange("CompressionAlgorithm", Data[5], 0, 3);
        CheckRange("CompressionMode", Data[6], 0, 9);
        // Assigned only after the checks above have passed, so a rejected answer leaves no
        // half-changed Params.
        Params.PacketSize = packetSize;
        Params.CompressionAlgorithm = Data[5];
        Params.CompressionMode = Data[6];
        return ReadLE32(Data + 8);
    }
    // The long answer is read into a scratch copy first. A bad field raises while Params is still
    // untouched, so any new field needs its check before the first assignment below.
    TQVLConnectParams image;
    ReadConnectParamsImage(Data, Size, image);
    constexpr int64_t Day = 86400000;
    CheckRange("StartReceiveTimeOut", image.StartReceiveTimeOut, 1, Day);
    CheckRange("ReceiveTimeOut", image.ReceiveTimeOut, 1, Day);
    CheckRange("ReceiveSleep", image.ReceiveSleep, 0, 60000);
    CheckRange("MinSendTimeOut", image.MinSendTimeOut, 1, Day);
    CheckRange("SendTimeOut", image.SendTimeOut, 1, Day);
    CheckRange("WaitForSendSleep", image.WaitForSendSleep, 0, 60000);
    CheckRange("ResendDelay", image.ResendDelay, 0, 600000);
    CheckRange("RequestDelay", image.RequestDelay, 0, 600000);
    CheckRange("WaitForTimeOut", image.WaitForTimeOut, 0, Day);
    CheckRange("ThreadsTerminateDelay", image.ThreadsTerminateDelay, 0, Day);
    CheckRange("PacketSize", image.PacketSize, 128, maxPacket);
    CheckRange("MaxThreadCount", image.MaxThreadCount, 1, 2147483647);
    CheckRange("TestPacketCount", image.TestPacketCount, 0, 1000000);
    CheckRange("PingCount", image.PingCount, 0, 1000000);
    Params.StartReceiveTimeOut = image.StartReceiveTimeOut;
    Params.ReceiveTimeOut = image.ReceiveTimeOut;
    Params.ReceiveSleep = image.ReceiveSleep;
    Params.MinSendTimeOut = image.MinSendTimeOut;
    Params.SendTimeOut = image.SendTimeOut;
    Params.WaitForSendSleep = image.WaitForSendSleep;
    Params.ResendDelay = image.ResendDelay;
    Params.RequestDelay = image.RequestDelay;
    Params.WaitForTimeOut = image.WaitForTimeOut;
    Params.ThreadsTerminateDelay = image.ThreadsTerminateDelay;
    Params.PacketSize = image.PacketSize;
    Params.MaxThreadCount = image.MaxThreadCount;
    Params.TestPacketCount = image.TestPacketCount;
    Params.PingCount = image.PingCount;
    Params.CompressionAlgorithm = image.CompressionAlgorithm;
    Params.CompressionMode = image.CompressionMode;
    // The session id follows directly after the parameter image.
    return ReadLE32(Data + ConnectParamsImageSize);
}

// ---------------------------------------------------------------------------------------------
// Creation and shut-down

TQVLClientConnectionManager::TQVLClientConnectionManager(TQVLClientTransportOptions Options)
    : FOptions(std::move(Options)),
      FClock(FOptions.Clock ? FOptions.Clock : &SystemTransportClock()) {
    // An empty name falls back to the program's path, and to a fixed word if that is empty too, so
    // FApplication is never empty.
    FApplication = FOptions.Application.empty() ? ProgramPath() : FOptions.Application;
    if (FApplication.empty()) FApplication = "UNKNOWN";
    FSessionID = 2147483647;
    FListenerStoped.store(false);
    try {
        // The threads capture this and may run at once, so whatever they read has to be set before
        // this point. The members are initialised already, and FListenerStoped is cleared just
        // above.
        FPacketProcessorThread =
            StartThread(" Packet Processor thread # ",
                        [this](TQVLThreadControl& control) { ReaderLoop(control); });
        FAckThread = StartThread(" Acknowledgement thread # ",
                                 [this](TQVLThreadControl& control) { AckLoop(control); });
        StartMessageProcessor(2147483647);
        StartMessageResendRequestThread();
    } catch (const std::exception& e) {
        // A constructor that throws gets no destructor call, so the threads already started have
        // to be stopped by hand before the error is passed on as 50545.
        FListenerStoped.store(true);
        StopReader();
        StopAckThread();
        StopWorkerThreads(1000);
        throw EQVLException(50545, msg::ClientTransportCannotStart, {std::string(e.what())});
    }
}

TQVLClientConnectionManager::~TQVLClientConnectionManager() {
    FShuttingDown.store(true);
    try {
        // Sessions are disconnected while the reader and acknowledgement threads still run; both
        // are stopped only afterwards. Errors are swallowed because an exception leaving a
        // destructor would end the process.
        DisconnectAll();
    } catch (...) {
    }
    FListenerStoped.store(true);
    StopReader();
    StopAckThread();
    {
        std::lock_guard<std::mutex> lock(FResendThreads.Lock);
        // Every resend thread is told to stop before the first one is waited for, so they wind
        // down side by side. They must be gone before the members they use are destroyed.
        for (auto& t : FResendThreads.Threads) t->Terminate();
    }
    CloseThreads(&FResendThreads, " Resend request thread # ", 1000);
    StopWorkerThreads(1000);
    SendingPool().Close(1000);
}

TQVLClientConnectionManager& TQVLClientConnectionManager::Instance() {
    auto& slot = InstanceSlot();
    // Published whole (release below): a manager seen here is fully made.
    if (TQVLClientConnectionManager* made = slot.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> lock(InstanceLock());
    // Looked at again under the lock, since another thread may have made the manager after the
    // first look. A relaxed load is enough here because the lock already orders it after that
    // thread's store. If the constructor throws, the slot stays null and the next call tries
    // again.
    TQVLClientConnectionManager* made = slot.load(std::memory_order_relaxed);
    if (made == nullptr) {
        made = new TQVLClientConnectionManager();
        slot.store(made, std::memory_order_release);
    }
    return *made;
}

void TQVLClientConnectionManager::ShutdownClientTransport() {
    // Declared outside the locked block so that the destructor, which waits for threads, runs
    // after InstanceLock is free. The slot is already null by then, so an Instance call in the
    // meantime makes a new manager; references taken earlier end with the old one.
    std::unique_ptr<TQVLClientConnectionManager> gone;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        gone.reset(InstanceSlot().exchange(nullptr, std::memory_order_acq_rel));
    }
}

void TQVLClientConnectionManager::StopReader() {
    if (FPacketProcessorThread) FPacketProcessorThread->Terminate();
    {
        // The empty hold closes a gap: a reader that looked for work under this lock just before
        // Terminate is either asleep by the time the lock is gained, and gets the notice, or has
        // yet to look again. Without it the notice could fall between its look and its sleep.
        std::lock_guard<std::mutex> lock(FQueueLock);
    }
    FQueueChanged.notify_all();
    CloseThread(FPacketProcessorThread, ErrProcessCloseThreads, " Packet Processor thread # ",
                1000);
}

// ---------------------------------------------------------------------------------------------
// Records and connections

TQVLClntSessionRef TQVLClientConnectionManager::RecordOf(const TQVLTransportSession* Session,
                                                         bool FromLast) {
    // Session serves only as a key and is not dereferenced. The returned reference keeps the
    // record alive after the lock is gone. A session listed more than once gives its newest record
    // with FromLast, its oldest without.
    std::shared_lock<std::shared_mutex> lock(FSessionsLock);
    const auto it = FSessionIndex.find(Session);
    if (it == FSessionIndex.end() || it->second.empty()) return nullptr;
    return FromLast ? it->second.back() : it->second.front();
}

void TQVLClientConnectionManager::ListRecord(const TQVLClntSessionRef& Record) {
    // The caller holds FSessionsLock alone, and Session and ConnectionID must be set already, as
    // they are the keys.
    auto& bySession = FSessionIndex[Record->Session.get()];
    auto& byConnection = FConnectionIndex[Record->ConnectionID];
    // Room is made in both indexes before the record enters FSessions, so the two later insertions
    // cannot fail and leave the list and indexes apart. A failure here can leave an empty index
    // entry, which the look-ups treat as no record.
    bySession.reserve(bySession.size() + 1);
    byConnection.reserve(byConnection.size() + 1);
    FSessions.push_back(Record);
    bySession.push_back(Record);
    byConnection.push_back(Record);
}

namespace {

template <class TIndex, class TKey>
void DropFromIndex(TIndex& Index, const TKey& Key, const TQVLClntSessionRef& Record) {
    const auto at = Index.find(Key);
    if (at == Index.end()) return;
    auto& list = at->second;
    const auto it = std::find(list.begin(), list.end(), Record);
    // Erasing in place keeps the remaining records in order, which RecordOf relies on for oldest
    // and newest. A list that becomes empty is removed with its key, so ended sessions leave
    // nothing behind.
    if (it != list.end()) list.erase(it);
    if (list.empty()) Index.erase(at);
}

} // namespace

void TQVLClientConnectionManager::UnlistRecord(std::vector<TQVLClntSessionRef>::iterator It) {
    // Both index entries go first, because the keys and the record are read through the iterator,
    // which the last line makes invalid.
    DropFromIndex(FSessionIndex, (*It)->Session.get(), *It);
    DropFromIndex(FConnectionIndex, (*It)->ConnectionID, *It);
    FSessions.erase(It);
}

TQVLClntSessionRef TQVLClientConnectionManager::FindRecord(const TQVLTransportSession* Session) {
    return RecordOf(Session);
}

size_t TQVLClientConnectionManager::SessionCount() {
    std::shared_lock<std::shared_mutex> lock(FSessionsLock);
    return FSessions.size();
}

size_t TQVLClientConnectionManager::ConnectionCount() {
    std::shared_lock<std::shared_mutex> lock(FConnectionsLock);
    return FConnections.size();
}

size_t TQVLClientConnectionManager::QueuedPacketCount() {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FPacketQueue.size();
}

TQVLClientConnectionManager::TConnectionRef TQVLClientConnectionManager::FindConnection(int32_t ID) {
    std::shared_lock<std::shared_mutex> lock(FConnectionsLock);
    for (const auto& c : FConnections)
        if (c->ID == ID) return c;
    return nullptr;
}

TQVLClientConnectionManager::TConnectionRef TQVLClientConnectionManager::ConnectionOf(
    TQVLNetwork* Network) {
    std::shared_lock<std::shared_mutex> lock(FConnectionsLock);
    // A null Network matches the first connection that has no endpoint, such as one made by
    // AttachSession.
    for (const auto& c : FConnections)
        if (c->Network.get() == Network) return c;
    return nullptr;
}

// Status is a plain integer, so the caller has to hold the record's lock here and in GiveRecord.
// Each take needs one give, or a delete waiting for the count would not see it reach zero.
void TQVLClientConnectionManager::TakeRecord(TQVLClntSession& Record) { ++Record.Status; }

void TQVLClientConnectionManager::GiveRecord(TQVLClntSession& Record) {
    // Only the delete waits for the count; every change a sender or receiver waits for
    // notifies where it is made. A notice per packet would wake a waiting sender for nothing.
    if (--Record.Status <= 0) Record.Signal();
}

size_t TQVLClientConnectionManager::MaxPacketsOf(int32_t PacketSize) const {
    // The payload per packet, at least 1. The result is the answer size divided by it, rounded up,
    // plus one spare packet: 268435456 bytes at 1000 bytes of payload give 268436 + 1 = 268437.
    const int64_t payload = std::max<int64_t>(static_cast<int64_t>(PacketSize) - PacketHeaderSize, 1);
    return static_cast<size_t>((FOptions.MaxAnswerSize + payload - 1) / payload + 1);
}

TQVLClntSessionRef TQVLClientConnectionManager::AttachSession(
    const TQVLClientTransportSessionRef& Session, int32_t ServerSessionID) {
    auto& p = Session->FConnectParams;
    TConnectionRef conn;
    {
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        // Reuses the oldest connection whatever its protocol; a new one is made only when the list
        // is empty, and it gets no endpoint.
        if (!FConnections.empty()) conn = FConnections.front();
    }
    if (!conn) {
        conn = std::make_shared<TConnection>();
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        // The number is drawn and the connection listed under one exclusive hold, so two
        // connections cannot get the same ID.
        conn->ID = ++FConnectionID;
        conn->Protocol = p.Protocol;
        FConnections.push_back(conn);
    }
    auto rec = std::make_shared<TQVLClntSession>();
    rec->Session = Session;
    rec->Serial = ++FSerial;
    rec->ServerSessionID = ServerSessionID;
    // Set before ListRecord, which files the record under this ID.
    rec->ConnectionID = rec->RemoteConnectionID = conn->ID;
    rec->RequestPacketSize = std::max(p.PacketSize, 128);
    std::lock_guard<std::shared_mutex> lock(FSessionsLock);
    ListRecord(rec);
    return rec;
}

void TQVLClientConnectionManager::ReleaseConnection(int32_t ConnectionID) {
    TConnectionRef gone;
    {
        // Held across both steps below. The session list's lock is let go before the connection
        // list's is taken, and without this lock a new session could choose the connection in
        // between and then lose it.
        std::lock_guard<std::mutex> choice(FChoiceLock);
        {
            std::lock_guard<std::shared_mutex> lock(FSessionsLock);
            const auto on = FConnectionIndex.find(ConnectionID);
            // Another session still runs over this connection, so it stays; the release of the
            // last record's connection is the one that gets past here.
            if (on != FConnectionIndex.end() && !on->second.empty()) return;
        }
        std::lock_guard<std::shared_mutex> lock(FConnectionsLock);
        for (auto it = FConnections.begin(); it != FConnections.end(); ++it)
            if ((*it)->ID == ConnectionID) {
                gone = *it;
                FConnections.erase(it);
                break;
            }
        // With no connection left to its server, a bound learned from it goes too: the server
        // met next may take more.
        if (gone && gone->Protocol == TQVLNetwork::TCP &&
            std::none_of(FConnections.begin(), FConnections.end(), [&](const TConnectionRef& c) {
                return c->Protocol == TQVLNetwork::TCP && c->RemoteHost == gone->RemoteHost &&
                       c->RemotePort == gone->RemotePort;
            }))
            FTCPBounds.erase(gone->RemoteHost + ":" + std::to_string(gone->RemotePort));
    }
    // Stopped after all locks are released, so a slow stop does not hold up other sessions. The
    // connection is already off the list, so FindConnection no longer hands it out. An unknown ID
    // leaves gone null and nothing happens.
    if (gone && gone->Network) gone->Network->Stop(5000);
}

} // namespace qvl
