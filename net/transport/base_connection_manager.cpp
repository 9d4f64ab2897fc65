/*
 * Moves messages between packets and sessions for one side of a transport. Items being received
 * wait in a shared queue: the processor thread takes complete ones out and gives each a message
 * thread that joins the packets, decodes them and calls the session, while a second thread walks
 * the same queue and asks again for packets that are missing. An item refers to its session
 * weakly, so both threads drop items whose session is gone. Outgoing work runs on a separate pool
 * of sending threads, and a bounded list keeps message statuses. Stopping flags both queue
 * threads, wakes them through the queue, and closes the message threads last.
 */
#include "net/transport/base_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "codec/crypto_buffer.h"
#include "codec/envelopes.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

// Takes no lock itself: the callers here hold the list's Lock. Null references go too, so what
// stays is threads still running.
void TQVLWorkerThreadList::PruneEnded() {
    Threads.erase(std::remove_if(Threads.begin(), Threads.end(),
                                 [](const TQVLThreadRef& t) { return !t || t->Ended(); }),
                  Threads.end());
}

// ---- sending pool ----------------------------------------------------------------------

TQVLSendingPool::TQVLSendingPool(std::shared_ptr<TQVLThreadCounter> Counter, std::string Name,
                                 int32_t ThreadCount)
    : FState(std::make_shared<TState>()), FCounter(std::move(Counter)), FName(std::move(Name)),
      FThreadCount(std::max<int32_t>(1, ThreadCount)) {}

// A thread that outlasts the 100 given to it still has its lock and task queue, because its body
// captured a share of the state and not the pool.
TQVLSendingPool::~TQVLSendingPool() {
    Close(100);
}

// Run calls this with the lock held, so a new thread stops at that lock until Run has queued the
// first task.
void TQVLSendingPool::StartThreads() {
    // Under the state's lock: the threads start with the first routine.
    auto state = FState;
    for (int32_t i = 0; i < FThreadCount; ++i)
        FThreads.push_back(StartTransportThread(FCounter, FName, [state](TQVLThreadControl&) {
            for (;;) {
                // Declared inside the loop, so a finished task and what it captured are destroyed
                // before the next wait, outside the lock.
                TTask task;
                {
                    std::unique_lock<std::mutex> lock(state->Lock);
                    state->Changed.wait(lock,
                                        [&] { return state->Closing || !state->Tasks.empty(); });
                    // Tasks are tested before Closing: what was queued before Close still runs.
                    // With three tasks pending at the close, the threads take those three and then
                    // return.
                    if (state->Tasks.empty()) return; // closing and nothing left
                    task = std::move(state->Tasks.front());
                    // The lock ends with this block, so the task runs without it: other threads
                    // can take tasks meanwhile, and a task may itself call Run.
                    state->Tasks.pop_front();
                }
                // An exception must not leave the loop: the thread would end, and Run starts no
                // replacement since FThreads is no longer empty.
                try {
                    task(); // errors of sending routines are ignored
                } catch (...) {
                }
            }
        }));
}

// False once Close has begun; the task is then dropped without running. Otherwise it joins the
// back of the queue, and tasks are taken in that order.
bool TQVLSendingPool::Run(TTask Task) {
    std::lock_guard<std::mutex> lock(FState->Lock);
    if (FState->Closing) return false;
    // Ended threads stay in FThreads, so this starts the full set once in the pool's life.
    if (FThreads.empty()) StartThreads();
    FState->Tasks.push_back(std::move(Task));
    FState->Changed.notify_one();
    return true;
}

// Refuses new tasks, then waits for the threads to work off the queue. The time-out applies to
// each thread in turn, so four threads at 100 can take 400 altogether. Repeating the call is
// allowed and simply waits again.
bool TQVLSendingPool::Close(uint32_t WaitTimeOut) {
    std::vector<TQVLThreadRef> threads;
    {
        std::lock_guard<std::mutex> lock(FState->Lock);
        FState->Closing = true;
        FState->Changed.notify_all();
        // The references are copied so that the waits run without the lock, which the threads need
        // to take tasks and to see Closing.
        threads = FThreads;
    }
    bool all = true;
    for (auto& thread : threads)
        if (!thread->WaitEnded(WaitTimeOut)) all = false;
    return all;
}

// Zero before the first Run, since the threads start with it.
int32_t TQVLSendingPool::RunningThreads() const {
    std::lock_guard<std::mutex> lock(FState->Lock);
    int32_t n = 0;
    for (const auto& t : FThreads)
        if (!t->Ended()) ++n;
    return n;
}

// Counts tasks no thread has taken yet; one that is running is already out of the queue.
size_t TQVLSendingPool::Pending() const {
    std::lock_guard<std::mutex> lock(FState->Lock);
    return FState->Tasks.size();
}

// ---- manager ---------------------------------------------------------------------------

TQVLBaseConnectionManager::TQVLBaseConnectionManager()
    : FThreads(std::make_shared<TQVLThreadCounter>()),
      FMessageQueue(std::make_shared<TQVLRecvQueue>()),
      FMessageThreads(std::make_shared<TQVLWorkerThreadList>()) {
    // Made in the body, when FThreads exists whatever the order of the members; the pool's threads
    // are started on the same counter as the manager's.
    FSendingPool = std::make_unique<TQVLSendingPool>(FThreads, " Sending thread # ");
}

// The processor and resend threads use this object, so they are stopped before its members are
// destroyed.
TQVLBaseConnectionManager::~TQVLBaseConnectionManager() {
    StopWorkerThreads(1000);
    FSendingPool->Close(100);
}

void TQVLBaseConnectionManager::DoOnConnectionError(int32_t, int32_t, const std::string&) {}

TQVLThreadRef TQVLBaseConnectionManager::StartThread(
    const std::string& Kind, std::function<void(TQVLThreadControl&)> Body) {
    return StartTransportThread(FThreads, std::string(SideName()) + Kind, std::move(Body));
}

// A null reference counts as closed. On success the caller's reference is cleared, which lets the
// Start methods start a successor; on a time-out it stays set, two errors (40517 and 40518) are
// reported and the result is False.
bool TQVLBaseConnectionManager::CloseThread(TQVLThreadRef& Thread, int32_t ErrProcess,
                                            const std::string& ErrObject, uint32_t WaitTimeOut) {
    if (!Thread) return true;
    Thread->Terminate();
    if (Thread->WaitEnded(WaitTimeOut)) {
        Thread.reset();
        return true;
    }
    const std::string name = std::string(SideName()) + ErrObject + std::to_string(Thread->ThreadID());
    const std::string prefix = name + " - Error in Execute method: ";
    DoOnConnectionError(ErrProcess, 40517,
                        prefix + std::string(msg::ThreadIgnoredTerminate) +
                            std::to_string(WaitTimeOut));
    DoOnConnectionError(ErrProcess, 40518, prefix + std::string(msg::ThreadCannotBeStopped));
    return false;
}

// Closes the newest thread first, with the time-out given to each in turn. Threads that did not
// end go back into the list, so a later call can try them again.
bool TQVLBaseConnectionManager::CloseThreads(TQVLWorkerThreadList* List, const std::string& ErrObject,
                                             uint32_t WaitTimeOut) {
    if (List == nullptr) return true;
    std::vector<TQVLThreadRef> threads;
    {
        std::lock_guard<std::mutex> lock(List->Lock);
        // The list is emptied under the lock and the waits run without it, so
        // MessageThreadsRunning and DeliverMessage are not held up.
        threads.swap(List->Threads);
    }
    bool all = true;
    std::vector<TQVLThreadRef> left;
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
        // A copy, because CloseThread clears the reference it is given.
        TQVLThreadRef thread = *it;
        if (!CloseThread(thread, ErrProcessCloseThreads, ErrObject, WaitTimeOut)) {
            all = false;
            left.push_back(thread);
        }
    }
    std::lock_guard<std::mutex> lock(List->Lock);
    // Inserted rather than assigned: DeliverMessage may have added threads while this call waited.
    List->Threads.insert(List->Threads.end(), left.begin(), left.end());
    return all;
}

// Parameters out of range count as not plain, so they reach the codec, which refuses them. With
// acaNone and a CompressionMode of 10, for example, the buffer is not passed through here.
bool TQVLBaseConnectionManager::PlainEnvelope(const TQVLConnectParams& Params) noexcept {
    // What CompressAndEncryptBuffer and DecryptAndDecompressBuffer pass through untouched:
    // neither compression nor encryption, with parameters they do not refuse.
    return Params.CompressionAlgorithm == acaNone && Params.CompressionMode <= 9 &&
           Params.CryptoInfo.CryptoAlgorithm == craNone &&
           Params.CryptoInfo.CryptoMode <= MaxCryptoMode;
}

// An empty buffer gives an empty result without a call to the codec. What the codec raises goes on
// to the caller, unlike in DecodeBuffer, which turns it into False.
std::vector<uint8_t> TQVLBaseConnectionManager::EncodeBuffer(const TQVLConnectParams& Params,
                                                             const std::vector<uint8_t>& Buffer) {
    if (Buffer.empty()) return {};
    if (PlainEnvelope(Params)) return Buffer;
    int32_t outSize = 0;
    void* out = nullptr;
    void* in = const_cast<uint8_t*>(Buffer.data());
    CompressAndEncryptBuffer(Params.CryptoInfo,
                             static_cast<TQVLCompressionAlgorithm>(Params.CompressionAlgorithm),
                             Params.CompressionMode, outSize, out,
                             static_cast<int32_t>(Buffer.size()), in);
    // The codec may hand back the input pointer. That memory belongs to Buffer, so it is copied
    // and must not reach the scoped block below, which would free it.
    if (out == in) return Buffer;
    TScopedMemoryBlock block(out);
    return std::vector<uint8_t>(block.Data(), block.Data() + outSize);
}

// Replaces Buffer with its decoded content. Refused data and exceptions both give False, and
// Buffer is not assigned until decoding has succeeded.
bool TQVLBaseConnectionManager::DecodeBuffer(const TQVLConnectParams& Params,
                                             std::vector<uint8_t>& Buffer, int32_t MaxSize) {
    // A plain envelope is the buffer itself: nothing to copy.
    if (Buffer.empty() || PlainEnvelope(Params)) return true;
    try {
        // The decoder may exchange the block it is given for another, so it gets a copy from the
        // memory manager and not the vector's own storage.
        TScopedMemoryBlock in(static_cast<int64_t>(Buffer.size()));
        std::memcpy(in.Data(), Buffer.data(), Buffer.size());
        // Ownership is given up before the call: a scoped block still holding the old pointer
        // would free memory the decoder may have replaced.
        void* block = in.Release();
        int32_t size = static_cast<int32_t>(Buffer.size());
        bool ok = false;
        try {
            ok = DecryptAndDecompressBuffer(
                Params.CryptoInfo,
                static_cast<TQVLCompressionAlgorithm>(Params.CompressionAlgorithm),
                Params.CompressionMode, size, block, MaxSize);
        } catch (...) {
            // A refused envelope (parameters out of range, data the decompressor raises on)
            // leaves the block the caller's: whatever it still is, it goes here.
            TScopedMemoryBlock left(block);
            throw;
        }
        TScopedMemoryBlock out(block);
        if (!ok) return false;
        // A negative size counts as zero, so the range cannot run backwards and the buffer becomes
        // empty.
        Buffer.assign(out.Data(), out.Data() + std::max<int32_t>(size, 0));
        return true;
    } catch (...) {
        return false;
    }
}

// Strips the header from every packet and joins the rest in slot order: payloads of 1000, 1000 and
// 200 bytes give 2200. Empty slots and bare headers add nothing. The packets are cleared, so a
// second call on the same item gives an empty buffer.
std::vector<uint8_t> TQVLBaseConnectionManager::JoinItemPackets(TQVLRecvItem& Item) {
    std::lock_guard<std::mutex> lock(Item.PacketsLock);
    std::vector<uint8_t> out;
    for (const auto& packet : Item.Packets)
        if (packet.size() > static_cast<size_t>(PacketHeaderSize))
            out.insert(out.end(), packet.begin() + PacketHeaderSize, packet.end());
    Item.Packets.clear();
    return out;
}

// Adds without looking for a record with the same ids; with duplicates, the lookups below find the
// older one first. At the limit one record makes room: the oldest with status 4, or the oldest of
// all when none has it.
void TQVLBaseConnectionManager::AddMessageStatus(const TQVLMessageStatus& Status) {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    if (FRecvMessages.size() >= MaxMessageStatusRecords) {
        auto oldest = std::find_if(FRecvMessages.begin(), FRecvMessages.end(),
                                   [](const TQVLMessageStatus& S) { return S.Status == 4; });
        FRecvMessages.erase(oldest != FRecvMessages.end() ? oldest : FRecvMessages.begin());
    }
    FRecvMessages.push_back(Status);
}

size_t TQVLBaseConnectionManager::MessageStatusCount() {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    return FRecvMessages.size();
}

// Drops the records of one session and source together, whatever their request and connection.
void TQVLBaseConnectionManager::RemoveSessionMessageStatus(int32_t SessionID, int32_t SourceID) {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    std::erase_if(FRecvMessages, [&](const TQVLMessageStatus& S) {
        return S.SessionID == SessionID && S.SourceID == SourceID;
    });
}

// Gives 0 when no record matches, so a caller cannot tell a missing record from one whose status
// is 0.
int32_t TQVLBaseConnectionManager::FindMessageStatus(int32_t RequestID, int32_t SessionID,
                                                     int32_t ConnectionID, int32_t SourceID) {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    for (const auto& s : FRecvMessages)
        if (s.RequestID == RequestID && s.SessionID == SessionID &&
            s.ConnectionID == ConnectionID && s.SourceID == SourceID)
            return s.Status;
    return 0;
}

namespace {
// The four ids together are the key; the status takes no part.
bool SameMessage(const TQVLMessageStatus& A, const TQVLMessageStatus& B) {
    return A.RequestID == B.RequestID && A.SessionID == B.SessionID &&
           A.ConnectionID == B.ConnectionID && A.SourceID == B.SourceID;
}
} // namespace

// Changes an existing record and adds none: False means the record was never added, was removed,
// or had to make room in AddMessageStatus.
bool TQVLBaseConnectionManager::SetMessageStatus(const TQVLMessageStatus& Ids, int32_t Status) {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    for (auto& s : FRecvMessages)
        if (SameMessage(s, Ids)) {
            s.Status = Status;
            return true;
        }
    return false;
}

// Removes the first match; without one it does nothing.
void TQVLBaseConnectionManager::RemoveMessageStatus(const TQVLMessageStatus& Ids) {
    std::lock_guard<std::mutex> lock(FMessageStatusLock);
    for (auto it = FRecvMessages.begin(); it != FRecvMessages.end(); ++it)
        if (SameMessage(*it, Ids)) {
            FRecvMessages.erase(it);
            return;
        }
}

// Compares the reference, not the content. True goes to the caller that really took the item out;
// the queue threads may have removed it before.
bool TQVLBaseConnectionManager::RemoveMessageItem(const TQVLRecvItemRef& Item) {
    std::lock_guard<std::mutex> lock(FMessageQueue->Lock);
    for (auto it = FMessageQueue->Items.begin(); it != FMessageQueue->Items.end(); ++it)
        if (*it == Item) {
            FMessageQueue->Items.erase(it);
            return true;
        }
    return false;
}

// Finds the item a packet belongs to, or null when the packet is shorter than a header or nothing
// matches. Lock order: the queue's Lock, then an item's PacketsLock; code holding a PacketsLock
// must not take the queue's Lock.
TQVLRecvItemRef TQVLBaseConnectionManager::FindMessageItem(const uint8_t* Packet, size_t Size) {
    if (Size < static_cast<size_t>(PacketHeaderSize)) return nullptr;
    std::lock_guard<std::mutex> lock(FMessageQueue->Lock);
    for (const auto& item : FMessageQueue->Items) {
        std::lock_guard<std::mutex> itemLock(item->PacketsLock);
        for (const auto& stored : item->Packets) {
            if (stored.size() < static_cast<size_t>(PacketHeaderSize)) continue;
            // Bytes 4 to 27 of the header identify the message; the first four bytes are left out
            // of the comparison.
            if (std::memcmp(stored.data() + 4, Packet + 4, 24) == 0) return item;
            // One stored packet speaks for its item; the loop goes further only past slots too
            // short to hold a header, such as holes.
            break;
        }
    }
    return nullptr;
}

// False when the pool is closing; the task is then not run.
bool TQVLBaseConnectionManager::RunSending(TQVLSendingPool::TTask Task) {
    return FSendingPool->Run(std::move(Task));
}

// Null once the session is gone. Otherwise the result keeps the session alive for as long as the
// caller holds it.
std::shared_ptr<TQVLTransportSession> TQVLBaseConnectionManager::LockSession(
    const TQVLRecvItem& Item) {
    return Item.Session.lock();
}

void TQVLBaseConnectionManager::SendItemResendRequest(const TQVLPacketHeader&, int32_t,
                                                      TQVLRecvItem&) {}

// Does nothing while a processor is set, so the MaxThreads of a repeated call has no effect. The
// check takes no lock.
void TQVLBaseConnectionManager::StartMessageProcessor(int32_t MaxThreads) {
    if (FMessageProcessorThread) return;
    FMessageProcessorThread = StartThread(" Message Processor thread # ",
                                          [this, MaxThreads](TQVLThreadControl& control) {
                                              RunQueueProcessor(control, false, MaxThreads);
                                          });
}

void TQVLBaseConnectionManager::StartMessageResendRequestThread() {
    if (FMessageResendRequestThread) return;
    FMessageResendRequestThread =
        StartThread(" Message Resend Request thread # ",
                    [this](TQVLThreadControl& control) { RunResendRequests(control); });
}

// Both flags are set before the Notify, because the queue waits test them when they wake and wait
// on an empty queue without a deadline. The message threads come last, since a running processor
// can still add to their list.
void TQVLBaseConnectionManager::StopWorkerThreads(uint32_t WaitTimeOut) {
    if (FMessageProcessorThread) FMessageProcessorThread->Terminate();
    if (FMessageResendRequestThread) FMessageResendRequestThread->Terminate();
    FMessageQueue->Notify();
    CloseThread(FMessageResendRequestThread, ErrProcessCloseThreads,
                " Message Resend Request thread # ", WaitTimeOut);
    CloseThread(FMessageProcessorThread, ErrProcessCloseThreads, " Message Processor thread # ",
                WaitTimeOut);
    CloseThreads(FMessageThreads.get(), " Message thread # ", WaitTimeOut);
}

// The thread captures the item and a strong session reference but not the manager, so both stay
// alive until the message is handed over. Data that cannot be joined or decoded is dropped without
// a report.
void TQVLBaseConnectionManager::DeliverMessage(
    const TQVLRecvItemRef& Item, const std::shared_ptr<TQVLTransportSession>& Session) {
    auto thread = StartThread(" Message thread # ", [Item, Session](TQVLThreadControl&) {
        std::vector<uint8_t> buffer;
        try {
            buffer = JoinItemPackets(*Item);
        } catch (...) {
            return; // cannot receive the message: dropped
        }
        if (!DecodeBuffer(Session->FConnectParams, buffer)) return;
        try {
            Session->ReceiveMessage(std::move(buffer));
        } catch (...) {
            // a failed delivery ends this thread's work
        }
    });
    std::lock_guard<std::mutex> lock(FMessageThreads->Lock);
    // Pruning at every delivery keeps ended threads from piling up in the list.
    FMessageThreads->PruneEnded();
    FMessageThreads->Threads.push_back(std::move(thread));
}

// Takes complete items out of the queue and delivers them. With Command set, complete items are
// removed without a delivery and a stop ends the loop at once; otherwise complete items still
// ahead in the pass are delivered first.
void TQVLBaseConnectionManager::RunQueueProcessor(TQVLThreadControl& Control, bool Command,
                                                  int32_t MaxThreads) {
    auto queue = FMessageQueue;
    // Moves on past incomplete items and stays put after a removal, since the next item slides
    // into the slot. With A incomplete, B complete and C behind them, A moves it to 1, B is
    // removed, and 1 is then C.
    size_t index = 0;
    // The generation seen when the last pass over the queue found nothing to deliver: the
    // processor then waits for a new item or a completed one instead of looking again.
    uint64_t idleAt = 0;
    bool idle = true;
    // A failing pass is reported by nothing and the loop starts again: the processor replaces
    // itself in place rather than through a successor.
    for (;;) {
        try {
            for (;;) {
                TQVLRecvItemRef item;
                {
                    std::unique_lock<std::mutex> lock(queue->Lock);
                    if (idle) {
                        const auto changed = [&] {
                            return queue->Generation != idleAt || Control.Terminated();
                        };
                        // Bounded while items wait, so that items of sessions gone are dropped
                        // in time; with none there is no deadline (a new item and the stop
                        // change the generation).
                        if (queue->Items.empty())
                            queue->Changed.wait(lock, changed);
                        else
                            queue->Changed.wait_for(lock, std::chrono::milliseconds(100), changed);
                        idle = false;
                    }
                    if (Control.Terminated() && (Command || queue->Items.empty())) return;
                    if (index >= queue->Items.size()) {
                        // Stopping, with nothing complete left to deliver.
                        if (Control.Terminated()) return;
                        index = 0;
                        idle = true;
                        // Read under the same lock as the size check, so an item added later
                        // changes the generation and ends the wait. An item completed after its
                        // turn in this pass is already counted here; the 100 ms bound brings the
                        // next look at it.
                        idleAt = queue->Generation;
                        continue;
                    }
                    item = queue->Items[index];
                }
                // Searches by reference because the lock was released: the resend thread or
                // RemoveMessageItem may have shifted the positions or taken the item already.
                auto remove = [&] {
                    std::lock_guard<std::mutex> lock(queue->Lock);
                    auto it = std::find(queue->Items.begin(), queue->Items.end(), item);
                    if (it != queue->Items.end()) queue->Items.erase(it);
                };
                auto session = LockSession(*item);
                // Tested before the status, so an item without a session goes even when it is
                // complete.
                if (!session) {
                    remove();
                    continue;
                }
                if (item->RecvStatus.load() != RecvStatusComplete) {
                    ++index;
                    continue;
                }
                // Out of the queue before the wait for a free thread, so no other thread finds the
                // item there while it waits.
                remove();
                // The pause handed to WaitBelow grows 1, 4, 16, 64, 256, 1024 and then stays, as
                // 1024 is no longer below 500. Both the total thread count and the message threads
                // must be under their limits to go on.
                uint32_t wait = 1;
                while (ThreadCount() >= MaxThreadCount() ||
                       static_cast<int32_t>(MessageThreadsRunning()) >= MaxThreads) {
                    FThreads->WaitBelow(MaxThreadCount(), wait);
                    if (wait < 500) wait *= 4;
                }
                if (!Command) DeliverMessage(item, session);
            }
        } catch (...) {
            // index and idle keep their values, so the loop resumes where it failed. An item
            // already removed is not met again.
            if (!Control.SleepUnlessTerminated(1)) return;
        }
    }
}

// Prunes first, so the size counts threads not yet ended.
size_t TQVLBaseConnectionManager::MessageThreadsRunning() {
    std::lock_guard<std::mutex> lock(FMessageThreads->Lock);
    FMessageThreads->PruneEnded();
    return FMessageThreads->Threads.size();
}

// Looks at one item per period and asks for its missing packets. Reaching the end of the queue
// uses up a period too: with two items, each is looked at every third period.
void TQVLBaseConnectionManager::RunResendRequests(TQVLThreadControl& Control) {
    auto queue = FMessageQueue;
    uint32_t period = 300;
    // Starts at -1 because the index is raised before it is used.
    long index = -1;
    for (;;) {
        try {
            for (;;) {
                if (!Control.SleepUnlessTerminated(period)) return;
                ++index;
                TQVLRecvItemRef item;
                {
                    std::unique_lock<std::mutex> lock(queue->Lock);
                    if (queue->Items.empty()) {
                        // Nothing being received: wait for a message to start instead of
                        // looking every period, without a deadline (the stop changes the
                        // generation too).
                        const uint64_t generation = queue->Generation;
                        queue->Changed.wait(lock, [&] {
                            return queue->Generation != generation || Control.Terminated();
                        });
                    }
                    // Also covers a wait that ended with the queue still empty, as at a stop; the
                    // sleep at the top of the loop then returns.
                    if (index >= static_cast<long>(queue->Items.size())) {
                        index = -1;
                        continue;
                    }
                    item = queue->Items[static_cast<size_t>(index)];
                }
                auto session = LockSession(*item);
                if (!session) {
                    std::lock_guard<std::mutex> lock(queue->Lock);
                    auto it = std::find(queue->Items.begin(), queue->Items.end(), item);
                    if (it != queue->Items.end()) queue->Items.erase(it);
                    // The next item has moved into this slot, so the step back keeps the coming
                    // increment from skipping it.
                    --index;
                    continue;
                }
                // The next sleep follows the session of the item just looked at: a delay of 0
                // becomes 1, one of 100000 becomes 60000.
                period = static_cast<uint32_t>(
                    std::clamp<int32_t>(session->FConnectParams.RequestDelay, 1, 60000));
                if (item->RecvStatus.load() != RecvStatusHoles) continue;
                std::vector<int32_t> missing;
                TQVLPacketHeader templ;
                bool haveTemplate = false;
                {
                    // The gaps are collected under the lock and the requests sent after it is
                    // released, so arriving packets are not blocked by sending.
                    std::lock_guard<std::mutex> lock(item->PacketsLock);
                    for (size_t i = 0; i < item->Packets.size(); ++i) {
                        const auto& p = item->Packets[i];
                        // An empty slot is a missing packet and its position is the packet's
                        // number. Slots of data, empty, data, empty give 1 and 3, with the header
                        // of slot 0 as the template.
                        if (p.empty()) {
                            missing.push_back(static_cast<int32_t>(i));
                        } else if (!haveTemplate) {
                            haveTemplate = ReadPacketHeader(p.data(), p.size(), templ);
                        }
                    }
                }
                // Without one readable header there is nothing to build a request from; the item
                // waits for a later pass.
                if (!haveTemplate) continue;
                for (int32_t no : missing) {
                    // Tested before each request, so a long list of gaps does not hold up the
                    // stop.
                    if (Control.Terminated()) return;
                    SendItemResendRequest(templ, no, *item);
                }
            }
        } catch (...) {
            // index and period survive the failure, so the next round goes on with the following
            // item.
            if (!Control.SleepUnlessTerminated(1)) return;
        }
    }
}

} // namespace qvl
