// The client transport's readers of received bytes: the connect answer, and the packet reader
// fed through its queue with no sockets, the manual clock and one registered session.
#include <cstring>
#include <stdexcept>

#include "fuzz/readers.h"
#include "net/client_side/client_connection_manager.h"

namespace qvl::fuzz {

namespace {

constexpr int32_t FuzzServerID = 8888;
constexpr int32_t FuzzServerSession = 42;

TQVLConnectParams FuzzClientParams() {
    TQVLConnectParams p;
    p.Protocol = qvlUDP;
    p.RemoteHost = "127.0.0.1";
    p.RemotePort = 9;
    p.ServerID = FuzzServerID;
    p.PacketSize = 200;
    p.StartReceiveTimeOut = 0;
    p.ReceiveTimeOut = 0;
    p.SendTimeOut = 0;
    p.RequestDelay = 10;
    p.WaitForTimeOut = 0;
    return p;
}

} // namespace

// Input: a flag byte (bit 0: UseServerSettings) and the answer. A refused answer leaves the
// parameters as they were; a taken one holds only values inside their ranges.
bool RunConnectAnswer(const uint8_t* Data, size_t Size) {
    if (Size < 1) return true;
    TQVLConnectParams params = FuzzClientParams();
    const TQVLConnectParams before = params;
    const bool server = (Data[0] & 1) != 0;
    const bool read = Guarded([&] { ReadConnectAnswer(Data + 1, Size - 1, server, params); });
    if (!read) {
        if (params.PacketSize != before.PacketSize || params.ReceiveTimeOut != before.ReceiveTimeOut ||
            params.CompressionAlgorithm != before.CompressionAlgorithm)
            throw std::logic_error("a refused connect answer changed the parameters");
        return false;
    }
    if (params.PacketSize < 128 || params.PacketSize > 65507 || params.CompressionAlgorithm > 3 ||
        params.CompressionMode > 9 || params.RemotePort != before.RemotePort)
        throw std::logic_error("a connect answer set a value outside its range");
    if (server && (params.ReceiveTimeOut < 1 || params.StartReceiveTimeOut < 1 ||
                   params.SendTimeOut < 1 || params.MaxThreadCount < 1))
        throw std::logic_error("a connect answer set a time-out outside its range");
    return true;
}

std::vector<Bytes> SeedConnectAnswer() {
    Bytes shortForm(13, 0);
    const int32_t packet = 1464, sid = 7;
    std::memcpy(shortForm.data() + 1, &packet, 4);
    std::memcpy(shortForm.data() + 9, &sid, 4);
    TQVLConnectParams p = FuzzClientParams();
    p.StartReceiveTimeOut = p.ReceiveTimeOut = p.SendTimeOut = p.MinSendTimeOut = 1000;
    p.MaxThreadCount = 4;
    Bytes image(1 + ConnectParamsAnswerSize, 0);
    image[0] = 1;
    WriteConnectParamsImage(p, image.data() + 1);
    std::memcpy(image.data() + 1 + ConnectParamsImageSize, &sid, 4);
    return {shortForm, image};
}

// Input: records of an op byte, a length byte and that many bytes. Op & 3: 0 a datagram as it
// is; 1 a datagram made to pass the header checks (signature, source, connection, session,
// checksum; code, request and packet number as given); 2 the session takes its answer (with
// no wait); 3 the clock moves on by length x 10 ms. After each record the queue is handled.
// Whatever comes, the session's answer stays within the client's limits.
bool RunClientPacketReader(const uint8_t* Data, size_t Size) {
    TQVLManualTransportClock clock(1);
    TQVLClientTransportOptions options;
    options.Clock = &clock;
    options.MaxAnswerSize = 1 << 16;
    options.MaxIncompleteMessages = 4;
    options.MaxQueuedPackets = 64;
    options.Application = "fuzz";
    TQVLClientConnectionManager manager(options);
    manager.StopReader();
    auto session = std::make_shared<TQVLClientTransportSession>();
    session->FConnectParams = FuzzClientParams();
    auto record = manager.AttachSession(session, FuzzServerSession);
    size_t at = 0;
    bool allRead = true;
    for (int records = 0; records < 256 && at + 2 <= Size; ++records) {
        const uint8_t op = Data[at];
        const size_t length = std::min<size_t>(Data[at + 1], Size - at - 2);
        Bytes bytes(Data + at + 2, Data + at + 2 + length);
        at += 2 + length;
        switch (op & 3) {
        case 0:
            break;
        case 1: {
            if (bytes.size() < static_cast<size_t>(PacketHeaderSize)) bytes.resize(PacketHeaderSize);
            std::memcpy(bytes.data() + PacketSignatureOffset, ServerPacketSignature, 4);
            const int32_t connection = record->ConnectionID, sid = FuzzServerSession;
            std::memcpy(bytes.data() + PacketConnectionIDOffset, &connection, 4);
            std::memcpy(bytes.data() + PacketSessionIDOffset, &sid, 4);
            StampPacket(bytes.data(), bytes.size(), FuzzServerID);
            break;
        }
        case 2:
            allRead &= Guarded([&] { (void)manager.ReceiveBuffer(session); });
            continue;
        case 3:
            clock.Advance(static_cast<uint32_t>(length) * 10);
            continue;
        }
        manager.QueuePacket(std::move(bytes), nullptr, "127.0.0.1", 9);
        manager.DispatchQueued(4);
        std::lock_guard<std::mutex> lock(record->FCSect);
        if (record->PacketBytes > options.MaxAnswerSize ||
            record->Packets.size() > options.MaxAnswerSize / (200 - PacketHeaderSize) + 2)
            throw std::logic_error("the answer grew past the client's limit");
    }
    if (manager.QueuedPacketCount() > options.MaxQueuedPackets)
        throw std::logic_error("the reader's queue grew past its limit");
    return allRead;
}

std::vector<Bytes> SeedClientPacketReader() {
    Bytes seed;
    auto add = [&](uint8_t Op, const Bytes& B) {
        seed.push_back(Op);
        seed.push_back(static_cast<uint8_t>(B.size()));
        seed.insert(seed.end(), B.begin(), B.end());
    };
    auto packet = [](int32_t Request, int32_t No, int8_t Code, size_t Payload) {
        Bytes b(PacketHeaderSize + Payload, 0x41);
        std::memcpy(b.data() + PacketRequestIDOffset, &Request, 4);
        std::memcpy(b.data() + PacketPacketNoOffset, &No, 4);
        b[PacketControlCodeOffset] = static_cast<uint8_t>(Code);
        return b;
    };
    add(1, packet(0, 1, pccLastPacket, 10));
    add(1, packet(0, 0, pccAnswer, 10));
    add(2, {});
    add(1, packet(0, 0, pccMessage, 5));
    add(1, packet(0, 1, pccMessage + pccLastPacket, 5));
    add(1, packet(3, 0, pccMessageDone, 0));
    add(1, packet(0, 0, pccPing, 0));
    add(0, Bytes(20, 1));
    add(3, Bytes(10, 0));
    add(1, packet(0, 0, pccDisconnect, 0));
    return {seed};
}

} // namespace qvl::fuzz
