/*
 * Tests the base connection manager without a network: how it joins, encodes and decodes messages,
 * bounds its status records, closes threads, delivers queued messages, asks for missing packets
 * and runs its sending pool. A fake manager records the callbacks and a fake session collects
 * delivered messages. Tests put receive items straight into the manager's queue, start the worker
 * thread concerned and wait on a condition variable until the records show the expected result.
 * Worker threads write these records, so the tests read them under the matching lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "net/transport/base_connection_manager.h"

namespace qvl {
namespace {

using Block = std::vector<uint8_t>;

// A safety bound for waits that normally end at once.
constexpr auto SafetyLimit = std::chrono::seconds(10);

// Replaces the network side with records. Lock guards Reports, Texts, Requested and
// TemplateRequestID; FailNext is atomic, as it is set and read without that lock.
class TFakeManager : public TQVLBaseConnectionManager {
public:
    explicit TFakeManager(bool Server = false) : FServer(Server) {}
    // The worker threads call this object's overrides: they stop before its members go, as in
    // the real managers.
    ~TFakeManager() override {
        StopWorkerThreads(1000);
        SendingPool().Close(100);
    }
    void PacketReceived(std::vector<uint8_t>, TQVLNetwork&, const std::string&, int32_t) override {}
    void RemoteDisconnected(TQVLNetwork&, const std::string&, int32_t, uint64_t) override {}
    const char* SideName() const noexcept override { return FServer ? "Server" : "Client"; }
    void DoOnConnectionError(int32_t ErrorCode, int32_t NativeError,
                             const std::string& Text) override {
        std::lock_guard<std::mutex> lock(Lock);
        Reports.push_back({ErrorCode, NativeError});
        Texts.push_back(Text);
    }
    std::shared_ptr<TQVLTransportSession> LockSession(const TQVLRecvItem& Item) override {
        // exchange reads and clears the flag in one step, so one call throws and the next reaches
        // the real lookup.
        if (FailNext.exchange(false)) throw std::runtime_error("injected");
        return TQVLBaseConnectionManager::LockSession(Item);
    }
    void SendItemResendRequest(const TQVLPacketHeader& Template, int32_t PacketNo,
                               TQVLRecvItem&) override {
        std::lock_guard<std::mutex> lock(Lock);
        Requested.push_back(PacketNo);
        TemplateRequestID = Template.RequestID;
        Changed.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<int32_t, int32_t>> Reports;
    std::vector<std::string> Texts;
    std::vector<int32_t> Requested;
    int32_t TemplateRequestID = 0;
    std::atomic<bool> FailNext{false};

private:
    bool FServer;
};

class TMessageSession : public TQVLTransportSession {
public:
    void ReceiveData(std::vector<uint8_t>) override {}
    void ReceiveMessage(std::vector<uint8_t> Buffer) override {
        std::lock_guard<std::mutex> lock(Lock);
        Messages.push_back(std::move(Buffer));
        Changed.notify_all();
    }
    void DoOnError(int32_t, int32_t, const std::string&) override {}
    // The condition is checked before waiting, so messages that came earlier count. False means
    // that SafetyLimit passed first.
    bool WaitFor(size_t Count) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, SafetyLimit, [&] { return Messages.size() >= Count; });
    }
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Block> Messages;
};

// Builds a packet as it lies in a receive item: the header with the payload right behind it.
Block PacketWith(const Block& Payload, int32_t RequestID = 0) {
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ClientPacketSignature, 4);
    h.RequestID = RequestID;
    Block p(PacketHeaderSize);
    WritePacketHeader(h, p.data());
    p.insert(p.end(), Payload.begin(), Payload.end());
    return p;
}

TQVLRecvItemRef CompleteItem(const std::shared_ptr<TQVLTransportSession>& Session,
                             const Block& Payload) {
    auto item = std::make_shared<TQVLRecvItem>();
    item->Session = Session;
    item->Packets.push_back(PacketWith(Payload));
    item->RecvStatus.store(RecvStatusComplete);
    return item;
}

void Queue(TFakeManager& Manager, const TQVLRecvItemRef& Item) {
    {
        std::lock_guard<std::mutex> lock(Manager.MessageQueue().Lock);
        Manager.MessageQueue().Items.push_back(Item);
    }
    Manager.MessageQueue().Notify();
}

TEST(BaseConnectionManager, JoinAndDecodeEdgeCases) {
    TQVLRecvItem item;
    // Two packets with only a header and one empty slot join to nothing. Joining also empties
    // Packets, which is filled again for the next case.
    item.Packets = {PacketWith({}), PacketWith({}), Block{}};
    EXPECT_TRUE(TQVLBaseConnectionManager::JoinItemPackets(item).empty());
    EXPECT_TRUE(item.Packets.empty());
    item.Packets = {PacketWith({1, 2}), PacketWith({3})};
    EXPECT_EQ(TQVLBaseConnectionManager::JoinItemPackets(item), (Block{1, 2, 3}));

    TQVLConnectParams params;
    Block empty;
    EXPECT_TRUE(TQVLBaseConnectionManager::DecodeBuffer(params, empty));
    EXPECT_TRUE(empty.empty());
    // Through the envelope and back; damaged bytes do not decode.
    params.CompressionAlgorithm = 1;
    params.CompressionMode = 6;
    const Block plain(500, 'q');
    Block coded = TQVLBaseConnectionManager::EncodeBuffer(params, plain);
    EXPECT_NE(coded, plain);
    Block back = coded;
    ASSERT_TRUE(TQVLBaseConnectionManager::DecodeBuffer(params, back));
    EXPECT_EQ(back, plain);
    // Half of the coded bytes act as a damaged envelope, which has to be refused.
    coded.resize(coded.size() / 2);
    EXPECT_FALSE(TQVLBaseConnectionManager::DecodeBuffer(params, coded));

    // Without compression and encryption the envelope is the bytes themselves, both ways; a
    // mode the envelope refuses is refused still, never passed through as plain.
    params = TQVLConnectParams();
    ASSERT_TRUE(TQVLBaseConnectionManager::PlainEnvelope(params));
    EXPECT_EQ(TQVLBaseConnectionManager::EncodeBuffer(params, plain), plain);
    back = plain;
    ASSERT_TRUE(TQVLBaseConnectionManager::DecodeBuffer(params, back, 10));
    EXPECT_EQ(back, plain);
    // Each entry spoils one field of otherwise default parameters. Encoding throws where decoding
    // returns False, and back is set anew on each pass because DecodeBuffer works in place.
    for (const auto& refused : std::vector<std::function<void(TQVLConnectParams&)>>{
             [](TQVLConnectParams& p) { p.CompressionMode = 10; },
             [](TQVLConnectParams& p) { p.CryptoInfo.CryptoMode = 200; }}) {
        TQVLConnectParams bad;
        refused(bad);
        EXPECT_FALSE(TQVLBaseConnectionManager::PlainEnvelope(bad));
        EXPECT_THROW(TQVLBaseConnectionManager::EncodeBuffer(bad, plain), EQVLException);
        back = plain;
        EXPECT_FALSE(TQVLBaseConnectionManager::DecodeBuffer(bad, back));
    }

    TFakeManager manager;
    EXPECT_TRUE(manager.CloseThreads(nullptr, " Command thread # ", 10));
}

TEST(BaseConnectionManager, MessageStatusRecordsAreBounded) {
    TFakeManager manager;
    // Status, RequestID, SourceID, ConnectionID, SessionID.
    manager.AddMessageStatus({3, 0, 9, 1, 7}); // a message still being received
    // Three times the limit forces old records out. Each request is added with status 3 and then
    // set to 4, which makes it complete and so free to be dropped.
    const int32_t many = static_cast<int32_t>(TQVLBaseConnectionManager::MaxMessageStatusRecords) * 3;
    for (int32_t id = 1; id <= many; ++id) {
        manager.AddMessageStatus({3, id, 9, 1, 8});
        ASSERT_TRUE(manager.SetMessageStatus({0, id, 9, 1, 8}, 4));
    }
    EXPECT_LE(manager.MessageStatusCount(), TQVLBaseConnectionManager::MaxMessageStatusRecords);
    // The oldest complete records went first: the incomplete one and the newest stay.
    EXPECT_EQ(manager.FindMessageStatus(0, 7, 1, 9), 3);
    // The lookup takes request, session, connection and source, another order than in the record.
    // Request 1 was among the first to go, and 0 is the result for a record not found.
    EXPECT_EQ(manager.FindMessageStatus(many, 8, 1, 9), 4);
    EXPECT_EQ(manager.FindMessageStatus(1, 8, 1, 9), 0);
    // A session's end drops its records, and no other session's.
    manager.RemoveSessionMessageStatus(8, 9);
    EXPECT_EQ(manager.MessageStatusCount(), 1u);
    EXPECT_EQ(manager.FindMessageStatus(0, 7, 1, 9), 3);
}

TEST(WorkerThreadsConcurrency, ThreadIgnoringTerminateIsReportedAndKept) {
    TFakeManager manager(true);
    const int32_t before = manager.ThreadCount();
    // After the move below, the thread's routine holds the only strong reference, so watched tells
    // whether the routine is still alive.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watched = held;
    std::atomic<bool> release{false};
    TQVLThreadRef thread = manager.StartThread(
        " Command thread # ", [held = std::move(held), &release](TQVLThreadControl&) {
            // The routine ignores its control object on purpose. Its own time limit keeps a
            // failing test from hanging.
            const auto end = std::chrono::steady_clock::now() + SafetyLimit;
            while (!release.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    EXPECT_EQ(manager.ThreadCount(), before + 1);

    // The thread does not end within 30 ms, so the call returns False and makes two reports, 40517
    // and then 40518, both under the code 92 passed in.
    EXPECT_FALSE(manager.CloseThread(thread, 92, " Command session thread # ", 30));
    {
        // Held for this block only: DoOnConnectionError takes the same lock, so a later report
        // would otherwise wait for ever.
        std::lock_guard<std::mutex> lock(manager.Lock);
        ASSERT_EQ(manager.Reports.size(), 2u);
        EXPECT_EQ(manager.Reports[0], std::make_pair(92, 40517));
        EXPECT_EQ(manager.Reports[1], std::make_pair(92, 40518));
        // The text starts with Server because the manager was made with true. It is compared
        // letter by letter, the spelling termanate included.
        EXPECT_EQ(manager.Texts[0].rfind("Server Command session thread # ", 0), 0u);
        EXPECT_NE(manager.Texts[0].find(" - Error in Execute method: Thread ignored termanate "
                                        "signal. Timeout, msec = 30"),
                  std::string::npos);
    }
    // Still counted, still referenced, and what it uses is still alive.
    ASSERT_TRUE(thread);
    EXPECT_EQ(manager.ThreadCount(), before + 1);
    EXPECT_FALSE(watched.expired());

    release.store(true);
    // By the time WaitEnded returns, the routine must be destroyed and the thread no longer
    // counted. Closing it then succeeds and clears the reference.
    ASSERT_TRUE(thread->WaitEnded(10000));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(manager.ThreadCount(), before);
    EXPECT_TRUE(manager.CloseThread(thread, 92, " Command session thread # ", 30));
    EXPECT_FALSE(thread);

    // A thread that watches its flag ends within the wait, unreported.
    TQVLThreadRef polite = manager.StartThread(" Command thread # ", [](TQVLThreadControl& c) {
        while (c.SleepUnlessTerminated(1000)) {
        }
    });
    EXPECT_TRUE(manager.CloseThread(polite, 79, " Command thread # ", 10000));
    // Still two reports, so the second thread added none. The lock is released before the manager
    // is destroyed, as locals go in reverse order.
    std::lock_guard<std::mutex> lock(manager.Lock);
    EXPECT_EQ(manager.Reports.size(), 2u);
}

TEST(WorkerThreadsConcurrency, MessagesAtTheThreadLimitArriveInOrder) {
    TFakeManager manager;
    auto session = std::make_shared<TMessageSession>();
    // Started before the limit is set, so that the processor's own thread is in the count and one
    // more thread fits beside it.
    manager.StartMessageProcessor(429496729);
    // Room for one delivery thread at a time.
    manager.SetMaxThreadCount(manager.ThreadCount() + 1);
    for (uint8_t i = 0; i < 20; ++i) Queue(manager, CompleteItem(session, {i}));
    ASSERT_TRUE(session->WaitFor(20));
    std::lock_guard<std::mutex> lock(session->Lock);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(session->Messages[i], Block{i});
}

TEST(WorkerThreadsConcurrency, QueueProcessorEdgeCases) {
    TFakeManager manager;
    auto session = std::make_shared<TMessageSession>();
    // Queued before the processor starts and stopped at once: delivered before it ends.
    for (uint8_t i = 0; i < 5; ++i) Queue(manager, CompleteItem(session, {i}));
    // A message of a session that is gone leaves the queue undelivered.
    {
        auto gone = std::make_shared<TMessageSession>();
        Queue(manager, CompleteItem(gone, {99}));
    }
    manager.StartMessageProcessor(1000);
    manager.StopWorkerThreads(10000);
    {
        std::lock_guard<std::mutex> lock(session->Lock);
        // Five and not six: message 99 is not delivered, as its session went with the block above.
        EXPECT_EQ(session->Messages.size(), 5u);
    }
    std::lock_guard<std::mutex> lock(manager.MessageQueue().Lock);
    EXPECT_TRUE(manager.MessageQueue().Items.empty());
}

TEST(WorkerThreadsConcurrency, FailingProcessorGoesOnDelivering) {
    TFakeManager manager;
    auto session = std::make_shared<TMessageSession>();
    // Set before the start, so that the first session lookup throws. Both messages must arrive all
    // the same, and the cleared flag at the end proves that the exception took place.
    manager.FailNext.store(true);
    manager.StartMessageProcessor(1000);
    Queue(manager, CompleteItem(session, {1}));
    Queue(manager, CompleteItem(session, {2}));
    EXPECT_TRUE(session->WaitFor(2));
    EXPECT_FALSE(manager.FailNext.load());
}

TEST(WorkerThreadsConcurrency, ResendRequestsAskForTheHoles) {
    TFakeManager manager;
    auto session = std::make_shared<TMessageSession>();
    session->FConnectParams.RequestDelay = 5;
    auto item = std::make_shared<TQVLRecvItem>();
    item->Session = session;
    // Empty blocks mark missing packets: 0 and 2 are there, so 1 and 3 must be asked for. The
    // number 77 has to come from the header of a packet that is there.
    item->Packets = {PacketWith({1}, 77), Block{}, PacketWith({3}, 77), Block{}};
    item->RecvStatus.store(RecvStatusHoles);
    Queue(manager, item);
    manager.StartMessageResendRequestThread();
    std::unique_lock<std::mutex> lock(manager.Lock);
    // At least 2 and not exactly 2, since more requests may be recorded before this thread wakes.
    // The lock is held again after the wait, so the records stand still during the checks.
    ASSERT_TRUE(manager.Changed.wait_for(lock, SafetyLimit,
                                         [&] { return manager.Requested.size() >= 2; }));
    EXPECT_EQ(manager.Requested[0], 1);
    EXPECT_EQ(manager.Requested[1], 3);
    EXPECT_EQ(manager.TemplateRequestID, 77);
}

TEST(WorkerThreadsConcurrency, SendingPoolRunsEveryRoutineOffTheCaller) {
    auto counter = std::make_shared<TQVLThreadCounter>();
    std::atomic<int32_t> ran{0};
    std::atomic<int32_t> onCaller{0};
    {
        TQVLSendingPool pool(counter, "Server Sending thread # ", 3);
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c)
            callers.emplace_back([&] {
                // Taken outside the routine: inside it, get_id would name the thread that runs it.
                const auto self = std::this_thread::get_id();
                for (int i = 0; i < 250; ++i)
                    EXPECT_TRUE(pool.Run([&, self] {
                        if (std::this_thread::get_id() == self) ++onCaller;
                        ++ran;
                    }));
            });
        // The callers are joined before Close, so none of their 4 * 250 = 1000 calls can meet a
        // closed pool. After Close, Run must refuse.
        for (auto& t : callers) t.join();
        EXPECT_TRUE(pool.Close(10000));
        EXPECT_FALSE(pool.Run([] {}));
    }
    // Checked after the block, when the pool is destroyed. The shared counter outlives it, and 0
    // shows that no pool thread is still counted.
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(onCaller.load(), 0);
    EXPECT_EQ(counter->Count(), 0);
}

} // namespace
} // namespace qvl
