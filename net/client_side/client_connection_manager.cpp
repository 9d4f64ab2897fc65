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

namespace qvl {

namespace {

constexpr int32_t ErrProcessReader = 70;
constexpr int32_t ErrProcessResendRequest = 71;
constexpr size_t MaxResendEntries = 65536;

int32_t ReadLE32(const uint8_t* p) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

void WriteLE32(uint8_t* p, int32_t v) noexcept {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

int32_t ClampInt32(int64_t v) noexcept {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

std::string ProgramPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "UNKNOWN";
    return std::string(buf, static_cast<size_t>(n));
}

TQVLPacketHeader ClientTemplate(const TQVLClntSession& Record, int8_t Code, int32_t RequestID) {
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ClientPacketSignature, 4);
    h.DestinationID = Record.Session->FConnectParams.ServerID;
    h.ConnectionID = Record.RemoteConnectionID;
    h.SessionID = Record.ServerSessionID;
    h.RequestID = RequestID;
    h.PacketNo = 0;
    h.ControlCode = Code;
    return h;
}

std::vector<uint8_t> HeaderPacket(const TQVLPacketHeader& Header) {
    std::vector<uint8_t> p(PacketHeaderSize);
    WritePacketHeader(Header, p.data());
    return p;
}

std::atomic<uint64_t> GSessionSerial{0};

// The number 40021 names a session by: its serial, never its address.
int32_t SessionName(const TQVLClientTransportSession* Session) {
    return Session ? static_cast<int32_t>(Session->SessionSerial() & 0x7FFFFFFF) : 0;
}

std::mutex& InstanceLock() {
    static std::mutex lock;
    return lock;
}
// A plain pointer: the manager goes with ShutdownClientTransport, never with the statics.
TQVLClientConnectionManager*& InstanceSlot() {
    static TQVLClientConnectionManager* slot = nullptr;
    return slot;
}

void CheckRange(const char* Name, int64_t Value, int64_t Low, int64_t High) {
    if (Value < Low || Value > High)
        throw EQVLException(50543, msg::ConnectAnswerValue,
                            {Name, ClampInt32(Value), ClampInt32(Low), ClampInt32(High)});
}

} // namespace

TQVLClientTransportSession::TQVLClientTransportSession() : FSerial(++GSessionSerial) {}

// ---------------------------------------------------------------------------------------------
// Time-outs and the connect answer

int32_t LargeBufferSendTimeOut(int64_t N, int32_t TestPacketCount, uint32_t AnswerTime) {
    if (N < 1) N = 1;
    const int64_t t = std::max<int32_t>(TestPacketCount, 1);
    // k = trunc((n + 0.3 n (1 + 0.5 sqrt(n / 10))) / t), exactly: k <= x holds when
    // 20 k t - 26 n <= 3 n sqrt(n / 10), that is when the left side is not positive or
    // 10 (20 k t - 26 n)^2 <= 9 n^3.
    const double x = (static_cast<double>(N) +
                      0.3 * static_cast<double>(N) *
                          (1.0 + 0.5 * std::sqrt(0.1 * static_cast<double>(N)))) /
                     static_cast<double>(t);
    auto fits = [&](int64_t k) {
        const __int128 lhs = static_cast<__int128>(20) * k * t - static_cast<__int128>(26) * N;
        if (lhs <= 0) return true;
        const __int128 n3 = static_cast<__int128>(N) * N * N;
        return static_cast<__int128>(10) * lhs * lhs <= static_cast<__int128>(9) * n3;
    };
    int64_t k = static_cast<int64_t>(x);
    for (int i = 0; i < 8 && !fits(k); ++i) --k;
    for (int i = 0; i < 8 && fits(k + 1); ++i) ++k;
    // Wide enough for any product of a 32-bit answer time, k and the digit count.
    __int128 out = static_cast<__int128>(AnswerTime / 2) * (k + 1);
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
    const int64_t n = std::max<int64_t>(EncodedSize, 0) /
                      std::max<int64_t>(static_cast<int64_t>(PacketSize) - PacketHeaderSize, 1);
    int32_t send = SendTimeOut;
    if (TestPacketCount < n) send = LargeBufferSendTimeOut(n, TestPacketCount, AnswerTime);
    send = std::max(send, MinSendTimeOut);
    return {send, ClampInt32(2ll * send)};
}

int32_t TunedTimeOut(uint32_t AnswerTime, int32_t MinSendTimeOut) {
    return std::max(ClampInt32(4ll * AnswerTime), MinSendTimeOut);
}

int32_t ReadConnectAnswer(const uint8_t* Data, size_t Size, bool UseServerSettings,
                          TQVLConnectParams& Params) {
    const size_t expected = UseServerSettings ? ConnectParamsAnswerSize : 12;
    if (Size != expected || Data == nullptr)
        throw EQVLException(50542, msg::ConnectAnswerInvalid,
                            {ClampInt32(static_cast<int64_t>(Size)), static_cast<int32_t>(expected)});
    const int64_t maxPacket = Params.Protocol == qvlUDP ? 65507 : 1000000000;
    if (!UseServerSettings) {
        const int32_t packetSize = ReadLE32(Data);
        CheckRange("PacketSize", packetSize, 128, maxPacket);
        CheckRange("CompressionAlgorithm", Data[5], 0, 3);
        CheckRange("CompressionMode", Data[6], 0, 9);
        Params.PacketSize = packetSize;
        Params.CompressionAlgorithm = Data[5];
        Params.CompressionMode = Data[6];
        return ReadLE32(Data + 8);
    }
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
    return ReadLE32(Data + ConnectParamsImageSize);
}

// ---------------------------------------------------------------------------------------------
// Creation and shut-down

TQVLClientConnectionManager::TQVLClientConnectionManager(TQVLClientTransportOptions Options)
    : FOptions(std::move(Options)),
      FClock(FOptions.Clock ? FOptions.Clock : &SystemTransportClock()) {
    FApplication = FOptions.Application.empty() ? ProgramPath() : FOptions.Application;
    if (FApplication.empty()) FApplication = "UNKNOWN";
    FSessionID = 2147483647;
    FListenerStoped.store(false);
    try {
        FPacketProcessorThread =
            StartThread(" Packet Processor thread # ",
                        [this](TQVLThreadControl& control) { ReaderLoop(control); });
        StartMessageProcessor(2147483647);
        StartMessageResendRequestThread();
    } catch (const std::exception& e) {
        FListenerStoped.store(true);
        StopReader();
        StopWorkerThreads(1000);
        throw EQVLException(50545, msg::ClientTransportCannotStart, {std::string(e.what())});
    }
}

TQVLClientConnectionManager::~TQVLClientConnectionManager() {
    FShuttingDown.store(true);
    try {
        DisconnectAll();
    } catch (...) {
    }
    FListenerStoped.store(true);
    StopReader();
    {
        std::lock_guard<std::mutex> lock(FResendThreads.Lock);
        for (auto& t : FResendThreads.Threads) t->Terminate();
    }
    CloseThreads(&FResendThreads, " Resend request thread # ", 1000);
    StopWorkerThreads(1000);
    SendingPool().Close(1000);
}

TQVLClientConnectionManager& TQVLClientConnectionManager::Instance() {
    std::lock_guard<std::mutex> lock(InstanceLock());
    auto& slot = InstanceSlot();
    if (!slot) slot = new TQVLClientConnectionManager();
    return *slot;
}

void TQVLClientConnectionManager::ShutdownClientTransport() {
    std::unique_ptr<TQVLClientConnectionManager> gone;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        gone.reset(InstanceSlot());
        InstanceSlot() = nullptr;
    }
}

void TQVLClientConnectionManager::StopReader() {
    if (FPacketProcessorThread) FPacketProcessorThread->Terminate();
    {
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
    std::lock_guard<std::mutex> lock(FSessionsLock);
    if (FromLast) {
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
            if ((*it)->Session.get() == Session) return *it;
    } else {
        for (const auto& r : FSessions)
            if (r->Session.get() == Session) return r;
    }
    return nullptr;
}

TQVLClntSessionRef TQVLClientConnectionManager::FindRecord(const TQVLTransportSession* Session) {
    return RecordOf(Session);
}

size_t TQVLClientConnectionManager::SessionCount() {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    return FSessions.size();
}

size_t TQVLClientConnectionManager::ConnectionCount() {
    std::lock_guard<std::mutex> lock(FConnectionsLock);
    return FConnections.size();
}

size_t TQVLClientConnectionManager::QueuedPacketCount() {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return FPacketQueue.size();
}

TQVLClientConnectionManager::TConnectionRef TQVLClientConnectionManager::FindConnection(int32_t ID) {
    std::lock_guard<std::mutex> lock(FConnectionsLock);
    for (const auto& c : FConnections)
        if (c->ID == ID) return c;
    return nullptr;
}

TQVLClientConnectionManager::TConnectionRef TQVLClientConnectionManager::ConnectionOf(
    TQVLNetwork* Network) {
    std::lock_guard<std::mutex> lock(FConnectionsLock);
    for (const auto& c : FConnections)
        if (c->Network.get() == Network) return c;
    return nullptr;
}

void TQVLClientConnectionManager::TakeRecord(TQVLClntSession& Record) { ++Record.Status; }

void TQVLClientConnectionManager::GiveRecord(TQVLClntSession& Record) {
    // Only the delete waits for the count; every change a sender or receiver waits for
    // notifies where it is made. A notice per packet would wake a waiting sender for nothing.
    if (--Record.Status <= 0) Record.Changed.notify_all();
}

size_t TQVLClientConnectionManager::MaxPacketsOf(int32_t PacketSize) const {
    const int64_t payload = std::max<int64_t>(static_cast<int64_t>(PacketSize) - PacketHeaderSize, 1);
    return static_cast<size_t>((FOptions.MaxAnswerSize + payload - 1) / payload + 1);
}

TQVLClntSessionRef TQVLClientConnectionManager::AttachSession(
    const TQVLClientTransportSessionRef& Session, int32_t ServerSessionID) {
    auto& p = Session->FConnectParams;
    TConnectionRef conn;
    {
        std::lock_guard<std::mutex> lock(FConnectionsLock);
        if (!FConnections.empty()) conn = FConnections.front();
    }
    if (!conn) {
        conn = std::make_shared<TConnection>();
        std::lock_guard<std::mutex> lock(FConnectionsLock);
        conn->ID = ++FConnectionID;
        conn->Protocol = p.Protocol;
        FConnections.push_back(conn);
    }
    auto rec = std::make_shared<TQVLClntSession>();
    rec->Session = Session;
    rec->Serial = ++FSerial;
    rec->ServerSessionID = ServerSessionID;
    rec->ConnectionID = rec->RemoteConnectionID = conn->ID;
    rec->RequestPacketSize = std::max(p.PacketSize, 128);
    std::lock_guard<std::mutex> lock(FSessionsLock);
    FSessions.push_back(rec);
    return rec;
}

void TQVLClientConnectionManager::ReleaseConnection(int32_t ConnectionID) {
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions)
            if (r->ConnectionID == ConnectionID) return;
    }
    TConnectionRef gone;
    {
        std::lock_guard<std::mutex> lock(FConnectionsLock);
        for (auto it = FConnections.begin(); it != FConnections.end(); ++it)
            if ((*it)->ID == ConnectionID) {
                gone = *it;
                FConnections.erase(it);
                break;
            }
    }
    if (gone && gone->Network) {
        gone->Network->Stop(5000);
        DecThreadCount();
    }
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

void TQVLClientConnectionManager::Connect(const TQVLClientTransportSessionRef& Session,
                                          bool ListenOnly, bool Tune) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    auto& p = Session->FConnectParams;
    if (ListenOnly) {
        Session->SetSessionID(-1);
    } else {
        std::lock_guard<std::mutex> lock(FCSect);
        Session->SetSessionID(FSessionID);
        --FSessionID;
        if (FSessionID == -1) --FSessionID;
    }
    TQVLClntSessionRef rec = RecordOf(Session.get());
    if (!rec) {
        const int32_t protocol = p.Protocol == qvlTCP ? TQVLNetwork::TCP : TQVLNetwork::UDP;
        TConnectionRef conn;
        {
            std::lock_guard<std::mutex> lock(FConnectionsLock);
            for (const auto& c : FConnections) {
                if (c->Protocol != protocol || c->LocalPort != p.LocalPort) continue;
                if (protocol == TQVLNetwork::TCP &&
                    (c->RemoteHost != p.RemoteHost || c->RemotePort != p.RemotePort))
                    continue;
                conn = c;
                break;
            }
        }
        if (!conn) {
            conn = std::make_shared<TConnection>();
            TQVLNetwork::TSettings s;
            s.Protocol = protocol;
            s.LocalHost = p.LocalHost;
            s.LocalPort = p.LocalPort;
            s.RemoteHost = p.RemoteHost;
            s.RemotePort = p.RemotePort;
            s.PacketSize = 65507;
            s.MaxFrameLength = static_cast<uint32_t>(std::clamp(p.PacketSize, 128, 1000000000));
            s.ConnectTimeOut = static_cast<uint32_t>(std::max(p.ConnectDelay, 1000));
            conn->Network = std::make_unique<TQVLNetwork>(this, s);
            IncThreadCount();
            conn->Protocol = protocol;
            conn->LocalPort = protocol == TQVLNetwork::UDP ? conn->Network->LocalPort() : p.LocalPort;
            conn->RemoteHost = p.RemoteHost;
            conn->RemotePort = p.RemotePort;
            std::lock_guard<std::mutex> lock(FConnectionsLock);
            conn->ID = ++FConnectionID;
            FConnections.push_back(conn);
        }
        p.LocalPort = conn->LocalPort;
        rec = std::make_shared<TQVLClntSession>();
        rec->Session = Session;
        rec->Serial = ++FSerial;
        rec->ServerSessionID = Session->SessionID();
        rec->ConnectionID = rec->RemoteConnectionID = conn->ID;
        rec->RequestPacketSize = std::max(p.PacketSize, 128);
        {
            std::lock_guard<std::mutex> sessions(FSessionsLock);
            FSessions.push_back(rec);
        }
        std::unique_lock<std::mutex> lock(rec->FCSect);
        TakeRecord(*rec);
        if (!ListenOnly) {
            try {
                BuildConnectRequest(rec, lock);
                if (rec->SendStatus == -1 && rec->ControlCode == -1) {
                    GiveRecord(*rec);
                    return;
                }
                if (rec->SendStatus != -1)
                    throw EQVLException(40039, msg::CannotConnectServer,
                                        {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
                rec->PacketIDsToResend.clear();
                std::vector<uint8_t> answer = ReceiveLocked(rec, lock, false);
                rec->ServerSessionID =
                    ReadConnectAnswer(answer.data(), answer.size(), p.UseServerSettings, p);
                rec->RemoteConnectionID = rec->ConnectionID;
            } catch (...) {
                GiveRecord(*rec);
                lock.unlock();
                try {
                    RemoveSession(Session.get());
                } catch (...) {
                }
                throw;
            }
        }
        GiveRecord(*rec);
        lock.unlock();
        if (!ListenOnly && Tune && p.ConnectionParamsTunning) {
            try {
                TuneConnectionParamaters(Session);
            } catch (...) {
                try {
                    RemoveSession(Session.get());
                } catch (...) {
                }
                throw;
            }
        }
    }
    SetMaxThreadCount(p.MaxThreadCount > 0 ? p.MaxThreadCount : 2147483647);
    FReceiveTimeOut.store(p.ReceiveTimeOut);
}

void TQVLClientConnectionManager::BuildConnectRequest(const TQVLClntSessionRef& Record,
                                                      std::unique_lock<std::mutex>& Lock) {
    auto& p = Record->Session->FConnectParams;
    Record->AnswerStatus = RecvStatusIdle;
    Record->CurrentRequestID = 0;
    TQVLConnectRequest request;
    request.PacketSize = p.PacketSize;
    request.UseServerSettings = p.UseServerSettings;
    request.CompressionAlgorithm = p.CompressionAlgorithm;
    request.CompressionMode = p.CompressionMode;
    request.Protocol = p.Protocol;
    request.Challenge = BuildConnectChallenge(p.CryptoInfo);
    request.Application = FApplication;
    const std::vector<uint8_t> payload = qvl::BuildConnectRequest(request);
    auto conn = FindConnection(Record->ConnectionID);
    if (!conn) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Record->Session.get())});
    const int32_t tries = std::max(p.ConnectRetryCount, 0) + 1;
    const uint32_t delay = static_cast<uint32_t>(std::max(p.ConnectDelay, 0));
    struct TConnecting {
        TQVLClntSession& R;
        ~TConnecting() {
            R.Connecting = false;
            R.ConnectToken = 0;
            R.FreshToken = false;
        }
    } connecting{*Record};
    Record->Connecting = true;
    Record->ConnectToken = 0;
    Record->FreshToken = false;
    Record->Refused = 0;
    // A fresh token sends the request again at once; a few such repeats, not counted as tries.
    int32_t tokenRepeats = 0;
    for (int32_t i = 0; i < tries;) {
        WritePackets(Record, Lock, conn, pccConnect, payload, false);
        FClock->WaitFor(Record->Changed, Lock, delay, [&] {
            return Record->SendStatus == -1 || Record->ControlCode == -1 || Record->FreshToken ||
                   Record->Refused != 0;
        });
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
        // Nothing listens on the server's port (the system's answer to the request): retrying
        // cannot help.
        if (Record->Refused != 0)
            throw EQVLException(40164, msg::UDPClientConnectRefused,
                                {p.RemoteHost, p.RemotePort, SocketErrorText(Record->Refused)});
        if (Record->FreshToken) {
            Record->FreshToken = false;
            if (++tokenRepeats <= 4) continue;
        }
        ++i;
    }
    throw EQVLException(40023, msg::CannotConnectRetries,
                        {"server", p.ServerID, p.ConnectRetryCount, p.ConnectDelay});
}

void TQVLClientConnectionManager::TuneConnectionParamaters(
    const TQVLClientTransportSessionRef& Session) {
    auto& p = Session->FConnectParams;
    const uint32_t start = FClock->Ticks();
    const int64_t size = static_cast<int64_t>(std::max(p.PacketSize - PacketHeaderSize, 1)) *
                         std::max(p.TestPacketCount, 1);
    std::vector<uint8_t> test(static_cast<size_t>(std::min<int64_t>(size, 64 << 20)), 0x5A);
    SendBuffer(Session, test, pccTestBufferPlain);
    (void)ReceiveBuffer(Session);
    auto rec = RecordOf(Session.get());
    if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    uint32_t answerTime;
    {
        std::lock_guard<std::mutex> lock(rec->FCSect);
        answerTime = std::max<uint32_t>(TicksElapsed(start, FClock->Ticks()), 1);
        rec->AnswerTime = answerTime;
        p.SendTimeOut = TunedTimeOut(answerTime, p.MinSendTimeOut);
        p.ReceiveTimeOut = p.SendTimeOut;
    }
    std::vector<uint8_t> result(4);
    WriteLE32(result.data(), static_cast<int32_t>(answerTime));
    SendBuffer(Session, result, pccTestResult);
}

void TQVLClientConnectionManager::Disconnect(const TQVLClientTransportSessionRef& Session,
                                             bool ListenOnly) {
    if (!ListenOnly) {
        auto rec = RecordOf(Session.get());
        if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
        std::unique_lock<std::mutex> lock(rec->FCSect);
        TakeRecord(*rec);
        rec->ControlCode = -1;
        rec->Changed.notify_all();
        try {
            SendDisconnect(rec, lock, true);
        } catch (...) {
            GiveRecord(*rec);
            lock.unlock();
            RemoveSession(Session.get());
            throw;
        }
        GiveRecord(*rec);
    }
    RemoveSession(Session.get());
}

void TQVLClientConnectionManager::DisconnectAll() {
    for (int guard = 0; guard < 1000000; ++guard) {
        TQVLClntSessionRef rec;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            if (FSessions.empty()) break;
            rec = FSessions.front();
            FSessions.erase(FSessions.begin());
        }
        try {
            std::unique_lock<std::mutex> lock(rec->FCSect);
            rec->ControlCode = -1;
            rec->Changed.notify_all();
            SendDisconnect(rec, lock, false);
        } catch (...) {
        }
        try {
            DeleteClientSession(rec);
        } catch (...) {
        }
    }
    std::vector<TConnectionRef> gone;
    {
        std::lock_guard<std::mutex> lock(FConnectionsLock);
        gone.swap(FConnections);
    }
    for (auto& c : gone)
        if (c->Network) {
            c->Network->Stop(5000);
            DecThreadCount();
        }
}

void TQVLClientConnectionManager::RemoveSession(const TQVLTransportSession* Session) {
    TQVLClntSessionRef rec;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
            if ((*it)->Session.get() == Session) {
                rec = *it;
                FSessions.erase(std::next(it).base());
                break;
            }
        if (rec) {
            std::lock_guard<std::mutex> recLock(rec->FCSect);
            rec->ControlCode = -1;
            rec->Changed.notify_all();
        }
    }
    if (!rec) return;
    try {
        DeleteClientSession(rec);
    } catch (...) {
        ReleaseConnection(rec->ConnectionID);
        throw;
    }
    ReleaseConnection(rec->ConnectionID);
}

void TQVLClientConnectionManager::DeleteClientSession(const TQVLClntSessionRef& Record) {
    TQVLThreadRef thread;
    {
        std::unique_lock<std::mutex> lock(Record->FCSect);
        if (Record->CurrentRequestID == -1) return;
        Record->CurrentRequestID = -1;
        Record->ControlCode = -1;
        Record->SendStatus = -1;
        Record->Changed.notify_all();
        const int32_t wait = Record->Session ? Record->Session->FConnectParams.WaitForTimeOut : 0;
        if (wait >= 0 && Record->Status > 0)
            FClock->WaitFor(Record->Changed, lock, static_cast<uint32_t>(wait),
                            [&] { return Record->Status <= 0; });
        if (Record->Status > 0)
            throw EQVLException(40155, msg::CannotDeleteClientSession,
                                {"#" + std::to_string(Record->Serial), Record->Status});
        thread = std::move(Record->ResendRequestThread);
    }
    if (thread) {
        thread->Terminate();
        CloseThread(thread, ErrProcessCloseThreads, " Resend request thread # ", 1000);
    }
    int32_t serverID = 0;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Packets.clear();
        Record->PacketBytes = 0;
        Record->PacketIDsToResend.clear();
        Record->MsgPacketIDsToResend.clear();
        Record->LastCommand.clear();
        if (Record->Session) serverID = Record->Session->FConnectParams.ServerID;
    }
    RemoveSessionMessageStatus(Record->ServerSessionID.load(), serverID);
}

void TQVLClientConnectionManager::RemoteDisconnected(TQVLNetwork& Network,
                                                     const std::string& FromHost,
                                                     int32_t FromPort) {
    // The connection to that server ended: the sessions over it end at once, and a command
    // waiting for its answer there fails now instead of after its receive time-out.
    // Runs off the socket's thread: removing a session may free the endpoint that calls here.
    const TQVLNetwork* network = &Network;
    RunSending([this, network, FromHost, FromPort] {
        std::vector<int32_t> connections;
        {
            std::lock_guard<std::mutex> lock(FConnectionsLock);
            for (const auto& c : FConnections)
                if (c->Network.get() == network) connections.push_back(c->ID);
        }
        std::vector<TQVLClientTransportSessionRef> hit;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it) {
                const auto& p = (*it)->Session->FConnectParams;
                if (p.RemoteHost == FromHost && p.RemotePort == FromPort &&
                    std::find(connections.begin(), connections.end(), (*it)->ConnectionID) !=
                        connections.end())
                    hit.push_back((*it)->Session);
            }
        }
        for (auto& s : hit) {
            try {
                RemoveSession(s.get());
            } catch (...) {
            }
            try {
                s->DoCloseSessionOnNetworkError();
            } catch (...) {
            }
        }
    });
}

void TQVLClientConnectionManager::RemoteUnreachable(TQVLNetwork& Network, const std::string& Host,
                                                    int32_t Port, int Errno) {
    std::vector<int32_t> connections;
    {
        std::lock_guard<std::mutex> lock(FConnectionsLock);
        for (const auto& c : FConnections)
            if (c->Network.get() == &Network) connections.push_back(c->ID);
    }
    std::vector<TQVLClntSessionRef> hit;
    {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        for (const auto& r : FSessions) {
            if (std::find(connections.begin(), connections.end(), r->ConnectionID) ==
                connections.end())
                continue;
            const auto& p = r->Session->FConnectParams;
            if (p.RemotePort != Port) continue;
            bool same = p.RemoteHost == Host;
            if (!same) {
                try {
                    const in_addr a = ResolveHostAddress(p.RemoteHost, false);
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &a, text, sizeof text);
                    same = Host == text;
                } catch (...) {
                }
            }
            if (same) hit.push_back(r);
        }
    }
    for (const auto& r : hit) {
        std::lock_guard<std::mutex> lock(r->FCSect);
        r->Refused = Errno;
        r->Changed.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Sending

void TQVLClientConnectionManager::SendOn(const TConnectionRef& Connection,
                                         std::vector<uint8_t>& Packet, const std::string& Host,
                                         int32_t Port) {
    if (!Connection || !Connection->Network) return;
    std::lock_guard<std::mutex> lock(Connection->Lock);
    Connection->Network->SendBuffer(Packet.data(), Packet.size(), Host, Port);
}

void TQVLClientConnectionManager::ScaleTimeOuts(const TQVLClntSessionRef& Record,
                                                std::unique_lock<std::mutex>& Lock,
                                                size_t EncodedSize) {
    auto& p = Record->Session->FConnectParams;
    if (!p.ConnectionParamsTunning) return;
    const int64_t n = static_cast<int64_t>(EncodedSize) /
                      std::max<int64_t>(p.PacketSize - PacketHeaderSize, 1);
    if (p.TestPacketCount < n) {
        if (Record->AnswerTime == 0) {
            GiveRecord(*Record);
            Lock.unlock();
            try {
                TuneConnectionParamaters(Record->Session);
            } catch (...) {
                Lock.lock();
                TakeRecord(*Record);
                throw;
            }
            Lock.lock();
            TakeRecord(*Record);
        }
    }
    const auto t = ScaledSendTimeOuts(static_cast<int64_t>(EncodedSize), p.PacketSize,
                                      p.TestPacketCount, Record->AnswerTime, p.MinSendTimeOut,
                                      p.SendTimeOut);
    p.SendTimeOut = t.SendTimeOut;
    p.ReceiveTimeOut = t.ReceiveTimeOut;
}

void TQVLClientConnectionManager::SendBuffer(const TQVLClientTransportSessionRef& Session,
                                             const std::vector<uint8_t>& Buffer, int8_t Code,
                                             bool AnswerFollows) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    auto& p = Session->FConnectParams;
    if (p.PacketSize < PacketHeaderSize)
        throw EQVLException(40020, msg::PacketSizeTooSmall, {p.PacketSize, PacketHeaderSize});
    SendForSession(Session, [&](const TQVLClntSessionRef& rec, std::unique_lock<std::mutex>& lock,
                                const TConnectionRef& conn) {
        // A command that fails before its packets go out leaves nothing to repeat: a repeat
        // would otherwise send the command before it under that one's request id.
        if (Code >= pccCommand) {
            rec->LastCommand.clear();
            rec->LastCode = 0;
        }
        std::vector<uint8_t> payload;
        if (Code == pccConnect || Code == pccTestBufferPlain) {
            payload = Buffer;
        } else {
            payload = EncodeBuffer(p, Buffer);
            ScaleTimeOuts(rec, lock, payload.size());
        }
        if (Code >= pccCommand) {
            rec->LastCommand = payload;
            rec->LastCode = Code;
        }
        WritePackets(rec, lock, conn, Code, payload, true, AnswerFollows && Code >= pccCommand);
    });
}

void TQVLClientConnectionManager::RepeatLastCommand(const TQVLClientTransportSessionRef& Session,
                                                    bool AnswerFollows) {
    if (!Session) throw EQVLException(40156, msg::ClientSessionAbsent);
    SendForSession(Session, [&](const TQVLClntSessionRef& rec, std::unique_lock<std::mutex>& lock,
                                const TConnectionRef& conn) {
        if (rec->LastCode == 0)
            throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
        const std::vector<uint8_t> payload = rec->LastCommand;
        WritePackets(rec, lock, conn, rec->LastCode, payload, false,
                     AnswerFollows && rec->LastCode >= pccCommand);
    });
}

bool TQVLClientConnectionManager::HasLastCommand(const TQVLClientTransportSessionRef& Session) {
    auto rec = Session ? RecordOf(Session.get()) : nullptr;
    if (!rec) return false;
    std::lock_guard<std::mutex> lock(rec->FCSect);
    return rec->LastCode != 0;
}

void TQVLClientConnectionManager::SendForSession(const TQVLClientTransportSessionRef& Session,
                                                 const TSendStep& Send) {
    auto rec = RecordOf(Session.get());
    TConnectionRef conn = rec ? FindConnection(rec->ConnectionID) : nullptr;
    if (!rec || !conn)
        throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    std::unique_lock<std::mutex> lock(rec->FCSect);
    TakeRecord(*rec);
    try {
        Send(rec, lock, conn);
        GiveRecord(*rec);
    } catch (const std::exception& e) {
        GiveRecord(*rec);
        lock.unlock();
        const auto* q = dynamic_cast<const EQVLException*>(&e);
        try {
            Session->DoOnError(40040, q ? q->NativeError() : -1, e.what());
        } catch (...) {
        }
        const auto& p = Session->FConnectParams;
        throw EQVLException(40040, msg::CannotSendRequest,
                            {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
    }
}

void TQVLClientConnectionManager::SendMessage(const TQVLClientTransportSessionRef& Session,
                                              const std::vector<uint8_t>& Buffer, int8_t Code) {
    try {
        SendBuffer(Session, Buffer, Code);
    } catch (...) {
        if (Code != pccMessage) throw;
        auto rec = RecordOf(Session.get());
        auto conn = rec ? FindConnection(rec->ConnectionID) : nullptr;
        if (rec && conn) {
            std::unique_lock<std::mutex> lock(rec->FCSect);
            TakeRecord(*rec);
            const int32_t id = rec->ClientMessageID;
            try {
                WritePackets(rec, lock, conn, pccMessageDone, {}, false);
            } catch (...) {
            }
            rec->ClientMessageID = id + 1;
            GiveRecord(*rec);
        }
        throw;
    }
}

void TQVLClientConnectionManager::WritePackets(const TQVLClntSessionRef& Record,
                                               std::unique_lock<std::mutex>& Lock,
                                               const TConnectionRef& Connection, int8_t Code,
                                               const std::vector<uint8_t>& Payload,
                                               bool NewRequest, bool AnswerFollows) {
    auto& p = Record->Session->FConnectParams;
    const bool isMsg = Code == pccMessage || Code == pccMessageDone;
    const int32_t terminated = isMsg ? 40081 : 40080;
    const char* what = isMsg ? "message" : "command";
    auto checkTerminated = [&] {
        if (Record->ControlCode == -1)
            throw EQVLException(terminated, msg::SessionTerminatedOnSend, {Record->ServerSessionID.load()});
    };
    if (NewRequest && (Code >= pccCommand || Code == pccTestBuffer || Code == pccTestBufferPlain ||
                       Code == pccTestResult)) {
        ++Record->CurrentRequestID;
        Record->Packets.clear();
        Record->PacketBytes = 0;
        Record->AnswerStatus = RecvStatusIdle;
        if (Record->ControlCode == 1) Record->ControlCode = 0;
    }
    int32_t requestID;
    if (isMsg) {
        Record->MsgSendStatus = 0;
        requestID = Record->ClientMessageID;
    } else {
        Record->SendStatus = 0;
        requestID = Record->CurrentRequestID;
        if (Code == pccConnect && Record->ConnectToken > 0) requestID = Record->ConnectToken;
    }
    const TQVLPacketHeader header = ClientTemplate(*Record, Code, requestID);
    auto packets = CutBuffer(header, Payload.data(), Payload.size(), p.PacketSize);
    const std::string host = p.RemoteHost;
    const int32_t port = p.RemotePort;
    for (auto& packet : packets) {
        checkTerminated();
        SendOn(Connection, packet, host, port);
    }
    if (Code == pccConnect) return;

    // Wait for the acknowledgement, serving resend requests and repeating the last packet.
    // A command whose answer the caller awaits next is acknowledged by the answer as well; the
    // acknowledgement alone then ends the wait only at the next resend time.
    struct TQuiet {
        TQVLClntSession& R;
        explicit TQuiet(TQVLClntSession& Record, bool On) : R(Record) { R.QuietAck = On; }
        ~TQuiet() { R.QuietAck = false; }
    } quiet{*Record, AnswerFollows && !isMsg};
    auto& list = isMsg ? Record->MsgPacketIDsToResend : Record->PacketIDsToResend;
    int32_t& status = isMsg ? Record->MsgSendStatus : Record->SendStatus;
    const uint32_t start = FClock->Ticks();
    const uint32_t resendDelay = static_cast<uint32_t>(std::max(p.ResendDelay, 0));
    uint32_t delay = resendDelay;
    int32_t repeats = 0;
    int64_t index = static_cast<int64_t>(list.size());
    for (int64_t pass = 0; pass < 100000000; ++pass) {
        if (list.empty()) {
            const uint32_t sendTimeOut = static_cast<uint32_t>(std::max(p.SendTimeOut, 0));
            const uint32_t used = TicksElapsed(start, FClock->Ticks());
            const uint32_t left = used > sendTimeOut ? 0 : sendTimeOut - used + 1;
            FClock->WaitFor(Record->Changed, Lock, std::min(delay, left), [&] {
                return status == -1 || Record->ControlCode == -1 || !list.empty();
            });
            if (status == -1) break;
            checkTerminated();
            if (TicksElapsed(start, FClock->Ticks()) > sendTimeOut)
                throw EQVLException(40077, msg::CannotSendToServer, {what, p.ServerID, p.SendTimeOut});
        }
        --index;
        int64_t packetNo = -1;
        bool servedFirst = false;
        if (index < 0 || index >= static_cast<int64_t>(list.size()))
            index = static_cast<int64_t>(list.size()) - 1;
        if (index >= 0) {
            packetNo = list[static_cast<size_t>(index)];
            list.erase(list.begin() + index);
            servedFirst = index == 0;
            if (packetNo < 0 || packetNo >= static_cast<int64_t>(packets.size())) continue;
        }
        checkTerminated();
        SendOn(Connection, packets[packetNo < 0 ? packets.size() - 1 : static_cast<size_t>(packetNo)],
               host, port);
        if (packetNo < 0)
            delay = NextRepeatDelay(resendDelay, ++repeats);
        else
            delay = resendDelay;
        if (delay == 0) delay = 300;
        if (servedFirst) {
            FClock->WaitFor(Record->Changed, Lock, 1, [&] { return !list.empty() || status == -1; });
            if (list.empty() && status != -1) {
                checkTerminated();
                SendOn(Connection, packets.back(), host, port);
                delay = std::max<uint32_t>(resendDelay / 2 * 2, 300);
            }
        }
    }
    if (isMsg) ++Record->ClientMessageID;
    checkTerminated();
}

void TQVLClientConnectionManager::SendHeader(const TQVLClntSessionRef& Record, int8_t Code,
                                             int32_t RequestID) {
    auto conn = FindConnection(Record->ConnectionID);
    if (!conn) return;
    auto packet = HeaderPacket(ClientTemplate(*Record, Code, RequestID));
    SendOn(conn, packet, Record->Session->FConnectParams.RemoteHost,
           Record->Session->FConnectParams.RemotePort);
}

void TQVLClientConnectionManager::SendReceived(const TQVLClntSessionRef& Record, bool IsMessage,
                                               int32_t RequestID) {
    std::lock_guard<std::mutex> lock(Record->FCSect);
    if (!Record->Session) return;
    SendHeader(Record, IsMessage ? pccMessageReceived : pccCommandReceived,
               RequestID < 0 ? Record->CurrentRequestID : RequestID);
}

void TQVLClientConnectionManager::SendPingAnswer(const TQVLClntSessionRef& Record) {
    std::lock_guard<std::mutex> lock(Record->FCSect);
    if (!Record->Session) return;
    SendHeader(Record, pccPing, 0);
}

void TQVLClientConnectionManager::SendDisconnect(const TQVLClntSessionRef& Record,
                                                 std::unique_lock<std::mutex>& Lock, bool Wait) {
    auto& p = Record->Session->FConnectParams;
    Record->AnswerStatus = RecvStatusIdle;
    Record->SendStatus = 0;
    if (p.RemoteHost.empty()) return;
    const int32_t tries = std::max(p.DisconnectRetryCount, 0) + 1;
    for (int32_t i = 0; i < tries; ++i) {
        SendHeader(Record, pccDisconnect, Record->CurrentRequestID);
        if (!Wait) return;
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
        FClock->WaitFor(Record->Changed, Lock, static_cast<uint32_t>(std::max(p.DisconnectDelay, 0)),
                        [&] { return Record->SendStatus == -1 || Record->ControlCode == -1; });
        if (Record->SendStatus == -1 || Record->ControlCode == -1) return;
    }
    throw EQVLException(40024, msg::CannotDisconnectRetries,
                        {"server session", Record->ServerSessionID.load(), p.DisconnectRetryCount,
                         p.DisconnectDelay});
}

void TQVLClientConnectionManager::SendResendRequest(const TQVLPacketHeader& Header,
                                                    const TConnectionRef& Connection,
                                                    bool IsMessage, int32_t PacketNo, int32_t Port,
                                                    const std::string& Host) {
    TQVLPacketHeader h = Header;
    h.ControlCode = IsMessage ? pccResendMessagePacket : pccResendCommandPacket;
    std::memcpy(h.Signature, ClientPacketSignature, 4);
    if (PacketNo >= 0)
        h.PacketNo = PacketNo;
    else
        h.DestinationID = h.SourceID;
    auto packet = HeaderPacket(h);
    SendOn(Connection, packet, Host, Port);
}

void TQVLClientConnectionManager::SendItemResendRequest(const TQVLPacketHeader& Template,
                                                        int32_t PacketNo, TQVLRecvItem& Item) {
    auto conn = ConnectionOf(Item.Network);
    if (!conn) return;
    SendResendRequest(Template, conn, true, PacketNo, Item.RemotePort, Item.RemoteHost);
}

std::shared_ptr<TQVLTransportSession> TQVLClientConnectionManager::LockSession(
    const TQVLRecvItem& Item) {
    auto session = Item.Session.lock();
    if (!session || !RecordOf(session.get())) return nullptr;
    return session;
}

// ---------------------------------------------------------------------------------------------
// Receiving

std::vector<uint8_t> TQVLClientConnectionManager::ReceiveBuffer(
    const TQVLClientTransportSessionRef& Session, bool Connecting) {
    auto rec = Session ? RecordOf(Session.get(), false) : nullptr;
    if (!rec) throw EQVLException(40021, msg::SessionNotConnected, {SessionName(Session.get())});
    std::unique_lock<std::mutex> lock(rec->FCSect);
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

std::vector<uint8_t> TQVLClientConnectionManager::ReceiveLocked(const TQVLClntSessionRef& Record,
                                                                std::unique_lock<std::mutex>& Lock,
                                                                bool Connecting) {
    auto& p = Record->Session->FConnectParams;
    auto disconnecting = [&] {
        if (Record->ControlCode == -1)
            throw EQVLException(40041, msg::CannotReceiveAnswer,
                                {p.RemoteHost, p.RemotePort, p.LocalPort, p.ServerID});
    };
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
            if (Record->ResendRequestThread) Record->ResendRequestThread->Terminate();
            throw EQVLException(40025, msg::CannotReceiveAllPackets,
                                {Record->ServerSessionID.load(), p.ReceiveTimeOut});
        }
    }
    std::vector<uint8_t> out;
    out.reserve(Record->PacketBytes);
    for (auto& packet : Record->Packets) {
        if (packet.size() > static_cast<size_t>(PacketHeaderSize))
            out.insert(out.end(), packet.begin() + PacketHeaderSize, packet.end());
    }
    Record->Packets.clear();
    Record->PacketBytes = 0;
    Record->AnswerStatus = RecvStatusIdle;
    if (!Connecting && !out.empty()) {
        // Compression alone states the plain size in clear: refuse a size beyond the limit
        // before anything is decompressed.
        if (p.CompressionAlgorithm != 0 && p.CryptoInfo.CryptoAlgorithm == 0 && out.size() >= 4) {
            const int64_t stated = ReadLE32(out.data());
            if (stated < 0 || static_cast<uint64_t>(stated) > FOptions.MaxAnswerSize)
                throw EQVLException(50541, msg::AnswerTooLarge,
                                    {Record->ServerSessionID.load(), ClampInt32(stated),
                                     ClampInt32(static_cast<int64_t>(FOptions.MaxAnswerSize))});
        }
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

void TQVLClientConnectionManager::PacketReceived(std::vector<uint8_t> Packet, TQVLNetwork& Network,
                                                 const std::string& FromHost, int32_t FromPort) {
    // Filed on the socket's thread when nothing is queued before it and the reader is not
    // filing: one hand-over less per packet. Filing never waits on the network (its sends go
    // through the sending pool), so this holds no socket thread up.
    if (!FListenerStoped.load()) {
        std::unique_lock<std::mutex> filing(FFilingLock, std::try_to_lock);
        if (filing.owns_lock()) {
            bool empty = false;
            {
                std::lock_guard<std::mutex> lock(FQueueLock);
                empty = FPacketQueue.empty();
            }
            if (empty) {
                TEntry entry{std::move(Packet), &Network, FromHost, FromPort};
                HandlePacket(entry);
                return;
            }
        }
    }
    QueuePacket(std::move(Packet), &Network, FromHost, FromPort);
}

void TQVLClientConnectionManager::QueuePacket(std::vector<uint8_t> Packet, TQVLNetwork* Network,
                                              const std::string& FromHost, int32_t FromPort) {
    if (FListenerStoped.load()) return;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        if (FPacketQueue.size() >= FOptions.MaxQueuedPackets ||
            FQueuedBytes + Packet.size() > FOptions.MaxQueuedBytes)
            return;
        FQueuedBytes += Packet.size();
        FPacketQueue.push_back({std::move(Packet), Network, FromHost, FromPort});
    }
    FQueueChanged.notify_one();
}

void TQVLClientConnectionManager::ReaderLoop(TQVLThreadControl& Control) {
    for (uint64_t pass = 0; pass < std::numeric_limits<uint64_t>::max(); ++pass) {
        TEntry entry;
        {
            std::unique_lock<std::mutex> lock(FQueueLock);
            // No deadline: a packet and the stop (StopReader) both notify.
            FQueueChanged.wait(lock, [&] { return !FPacketQueue.empty() || Control.Terminated(); });
            if (Control.Terminated()) return;
            if (FPacketQueue.empty()) continue;
        }
        // The filing lock first, so no socket thread files a later packet before this one.
        std::lock_guard<std::mutex> filing(FFilingLock);
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            if (FPacketQueue.empty()) continue;
            entry = std::move(FPacketQueue.front());
            FPacketQueue.pop_front();
            FQueuedBytes -= entry.Packet.size();
        }
        HandlePacket(entry);
    }
}

void TQVLClientConnectionManager::DispatchQueued(size_t MaxPackets) {
    for (size_t i = 0; i < MaxPackets; ++i) {
        std::lock_guard<std::mutex> filing(FFilingLock);
        TEntry entry;
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            if (FPacketQueue.empty()) return;
            entry = std::move(FPacketQueue.front());
            FPacketQueue.pop_front();
            FQueuedBytes -= entry.Packet.size();
        }
        HandlePacket(entry);
    }
}

void TQVLClientConnectionManager::ReportReader(const TQVLClntSessionRef& Record, int32_t Native,
                                               const std::string& Text) {
    TQVLClientTransportSessionRef session = Record ? Record->Session : nullptr;
    if (!session) {
        std::lock_guard<std::mutex> lock(FSessionsLock);
        if (!FSessions.empty()) session = FSessions.front()->Session;
    }
    if (!session) return;
    const std::string name = std::string(SideName()) + " Packet Processor thread # " +
                             " - Error in Execute method: " +
                             (Record && Record->Session ? "" : " Session does not exist. ") + Text;
    try {
        session->DoOnError(ErrProcessReader, Native, name);
    } catch (...) {
    }
}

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
        if (!HasSignature(packet.data(), packet.size(), ServerPacketSignature)) return;
        TQVLPacketHeader header;
        ReadPacketHeader(packet.data(), packet.size(), header);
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
        if (code != pccResendCommandPacket && code != pccResendMessagePacket &&
            !FindConnection(header.ConnectionID))
            return;
        {
            std::lock_guard<std::mutex> lock(FSessionsLock);
            for (auto it = FSessions.rbegin(); it != FSessions.rend(); ++it)
                if ((*it)->ConnectionID == header.ConnectionID &&
                    (*it)->ServerSessionID == header.SessionID) {
                    current = *it;
                    break;
                }
        }
        if (!current) return;
        std::unique_lock<std::mutex> lock(current->FCSect);
        if (!current->Session || current->CurrentRequestID == -1) return;
        TakeRecord(*current);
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
        if (base == pccMessage || code == pccMessageDone) {
            if (FindMessageStatus(header.RequestID, header.SessionID, header.ConnectionID,
                                  header.SourceID) == 4) {
                auto rec = current;
                const int32_t id = header.RequestID;
                RunSending([this, rec, id] { SendReceived(rec, true, id); });
                return;
            }
        } else if (code == pccResendMessagePacket || code == pccMessageReceived) {
            if (current->MsgSendStatus == -1 || header.RequestID != current->ClientMessageID) return;
        } else if (code == pccPing || code == pccDisconnect) {
        } else if (code == pccCommandReceived && current->Connecting && header.RequestID > 0) {
            // The server asks the connect to prove its return address: the request goes again
            // with the token.
            if (current->ConnectToken != header.RequestID) {
                current->ConnectToken = header.RequestID;
                current->FreshToken = true;
                current->Changed.notify_all();
            }
            return;
        } else if (header.RequestID != current->CurrentRequestID) {
            if (header.RequestID < current->CurrentRequestID) {
                auto rec = current;
                const int32_t id = header.RequestID;
                RunSending([this, rec, id] { SendReceived(rec, false, id); });
            }
            return;
        }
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
        ReportReader(current, e.NativeError(), e.what());
    } catch (const std::exception& e) {
        ReportReader(current, -1, e.what());
    } catch (...) {
        ReportReader(current, -1, "");
    }
}

void TQVLClientConnectionManager::HandleAnswer(const TQVLClntSessionRef& Record,
                                               std::unique_lock<std::mutex>&, TEntry& Entry,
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
    if (no < 0 || static_cast<size_t>(no) >= MaxPacketsOf(Record->RequestPacketSize)) return;
    const size_t slot = static_cast<size_t>(no);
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
    if (Record->PacketBytes + payload > FOptions.MaxAnswerSize) return;
    if (Record->Packets.size() <= slot) Record->Packets.resize(slot + 1);
    const bool belowLast = slot + 1 < Record->Packets.size();
    Record->Packets[slot] = std::move(Entry.Packet);
    Record->PacketBytes += payload;
    if (Record->AnswerStatus == RecvStatusIdle) Record->AnswerStatus = RecvStatusReceiving;
    if ((Record->AnswerStatus == RecvStatusHoles && belowLast) || last) {
        const bool complete = std::none_of(Record->Packets.begin(), Record->Packets.end(),
                                           [](const auto& q) { return q.empty(); });
        if (complete) {
            Record->AnswerStatus = RecvStatusComplete;
            Record->ControlCode = 1;
        } else if (last) {
            Record->AnswerStatus = RecvStatusHoles;
        }
    }
    int8_t code = Header.ControlCode;
    if (last) {
        code = static_cast<int8_t>(code - pccLastPacket);
        Record->Packets[slot][PacketControlCodeOffset] = static_cast<uint8_t>(code);
        if (Record->AnswerStatus != RecvStatusComplete)
            EnsureResendThread(Record, Record->Packets[slot], Entry.Network, Entry.FromHost,
                               Entry.FromPort);
    }
    if (Record->AnswerStatus == RecvStatusComplete) {
        if (Record->ResendRequestThread) {
            Record->ResendRequestThread->Terminate();
            Record->ResendRequestThread.reset();
        }
        // A complete answer, a connect answer too, stands for the command's acknowledgement,
        // which may have been lost: the server does not acknowledge a repeat once the client
        // acknowledged its answer, so a sender still waiting would wait to its send time-out.
        Record->SendStatus = -1;
        Record->PacketIDsToResend.clear();
        if (code != pccConnectAnswer) SendHeader(Record, pccCommandReceived, Header.RequestID);
    }
    Record->Changed.notify_all();
}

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
        MessageQueue().Notify();
    }
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(item->PacketsLock);
        const size_t slot = static_cast<size_t>(no);
        size_t held = 0;
        for (const auto& q : item->Packets) held += q.size();
        if (item->Packets.size() <= slot || item->Packets[slot].empty()) {
            if (held + Entry.Packet.size() > FOptions.MaxAnswerSize + item->Packets.size() * 33 + 33)
                return;
            if (item->Packets.size() <= slot) item->Packets.resize(slot + 1);
            item->Packets[slot] = std::move(Entry.Packet);
        } else if (!last) {
            return;
        }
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
    item->RecvStatus.store(RecvStatusComplete);
    MessageQueue().Notify();
    SetMessageStatus(ids, 4);
    auto rec = Record;
    const int32_t id = Header.RequestID;
    RunSending([this, rec, id] { SendReceived(rec, true, id); });
}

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
        Record->ControlCode = -1;
        SendHeader(Record, pccCommandReceived, Header.RequestID);
        Record->Changed.notify_all();
        GiveRecord(*Record);
        Lock.unlock();
        if (FShuttingDown.load()) return;
        auto session = Record->Session;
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
        RunSending([this, rec, id] { SendReceived(rec, true, id); });
        RemoveMessageStatus({0, Header.RequestID, Header.SourceID, Header.ConnectionID,
                             Header.SessionID});
        if (auto item = FindMessageItem(Entry.Packet.data(), Entry.Packet.size()))
            RemoveMessageItem(item);
        break;
    }
    case pccResendMessagePacket:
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
        Record->SendStatus = -1;
        Record->PacketIDsToResend.clear();
        // The sender waits for the answer, which wakes it: no wake-up for this alone.
        if (Record->QuietAck) return;
        break;
    default:
        RaiseUnknownControlCode(Header.ControlCode);
    }
    Record->Changed.notify_all();
}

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
    Record->ResendRequestThread = StartThread(
        " Resend request thread # ", [this, rec, tmpl, conn, Host, Port](TQVLThreadControl& c) {
            ResendRequestLoop(c, rec, tmpl, conn, Host, Port);
        });
    std::lock_guard<std::mutex> lock(FResendThreads.Lock);
    FResendThreads.PruneEnded();
    FResendThreads.Threads.push_back(Record->ResendRequestThread);
}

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
                if (!Record->Session || Record->AnswerStatus != RecvStatusHoles ||
                    Record->CurrentRequestID != Template.RequestID)
                    break;
                const auto& p = Record->Session->FConnectParams;
                receiveSleep = static_cast<uint32_t>(std::max(p.ReceiveSleep, 0));
                const size_t count = Record->Packets.size();
                for (size_t i = 0; i < count; ++i) {
                    if (Control.Terminated()) return;
                    if (Record->CurrentRequestID != Template.RequestID) return;
                    if (i < Record->Packets.size() && Record->Packets[i].empty()) {
                        lock.unlock();
                        ++requests;
                        SendResendRequest(Template, Connection, false, static_cast<int32_t>(i),
                                          Port, Host);
                        if (receiveSleep > 0 && !Control.SleepUnlessTerminated(receiveSleep)) return;
                        lock.lock();
                    }
                }
                pause = p.ConnectionParamsTunning
                            ? static_cast<uint32_t>(Record->AnswerTime / 16 * requests)
                            : static_cast<uint32_t>(std::max(p.RequestDelay, 0));
            }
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
    if (Record->ResendRequestThread.get() == &Control) Record->ResendRequestThread.reset();
}

} // namespace qvl
