#include "storage/lock/table_lock_manager.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "platform/exception.h"
#include "platform/ticks.h"

namespace qvl {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a waiter's state is its futex word");

uint32_t* FutexWord(std::atomic<uint32_t>& Value) noexcept {
    return reinterpret_cast<uint32_t*>(&Value);
}

// Sleeps while Value reads Seen, at most Milliseconds (0xFFFFFFFF: no bound); may return early.
void FutexWait(std::atomic<uint32_t>& Value, uint32_t Seen, uint32_t Milliseconds) noexcept {
    timespec bound{};
    bound.tv_sec = static_cast<time_t>(Milliseconds / 1000);
    bound.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
    ::syscall(SYS_futex, FutexWord(Value), FUTEX_WAIT_PRIVATE, Seen,
              Milliseconds == 0xFFFFFFFFu ? nullptr : &bound, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& Value) noexcept {
    ::syscall(SYS_futex, FutexWord(Value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}


// By value: the counters are fields of packed records.
uint32_t CheckedIncrement(uint32_t Count) {
    if (Count == std::numeric_limits<uint32_t>::max()) throw EIntOverflow();
    return Count + 1;
}

uint32_t Decrement(uint32_t Count) noexcept {
    return Count != 0 ? Count - 1 : 0;
}

bool IsTransactionMode(TQVLLockType LockType) noexcept {
    return LockType == ltIS || LockType == ltS || LockType == ltIRW || LockType == ltRW;
}

bool IsMarked(const TQVLTransactionLockInfo& Info, TQVLLockType LockType) noexcept {
    switch (LockType) {
    case ltIS:
        return Info.LockIS;
    case ltS:
        return Info.LockS;
    case ltIRW:
        return Info.LockIRW;
    case ltRW:
        return Info.LockRW;
    default:
        return false;
    }
}

} // namespace

// FThreadSync held for write. A change made under it that may let a waiting request through
// serves the paused waiters before the sync is given back, so that no change goes unseen; the
// waiters it took off are woken once the sync is given back, so that a woken thread never
// finds it still held by its waker.
class TQVLTableLockManager::TWriteSection {
public:
    explicit TWriteSection(TQVLTableLockManager& M) : FManager(M), FLock(*M.FThreadSync) {}
    ~TWriteSection() {
        if (FManager.FGrantPassPending) FManager.GrantPausedWaiters();
        TWaiter* wake = FManager.FToWake;
        FManager.FToWake = nullptr;
        FLock.Unlock();
        while (wake != nullptr) {
            // Read before the wake-up: the waiter may leave (and go) once it is woken.
            TWaiter* next = wake->NextToWake;
            FManager.Signal(*wake);
            wake = next;
        }
    }
    TWriteSection(const TWriteSection&) = delete;
    TWriteSection& operator=(const TWriteSection&) = delete;

private:
    TQVLTableLockManager& FManager;
    TQVLWriteLock FLock;
};

// True when the request of A, if granted, could keep W's request from being granted: the
// conflicts of the grant rule between the two requested modes (IS with X; S with RW; IRW with
// IRW and RW; RW with S, IRW and RW; X with IS and X; U with U on the same record).
static bool RequestsConflict(const TQVLSessionLockInfo& A, const TQVLSessionLockInfo& W) {
    if (&A == &W) return false;
    const TQVLLockType w = W.WaitLockType;
    switch (A.WaitLockType) {
    case ltIS:
        return w == ltX;
    case ltS:
        return w == ltRW;
    case ltIRW:
        return w == ltIRW || w == ltRW;
    case ltRW:
        return w == ltS || w == ltIRW || w == ltRW;
    case ltX:
        return w == ltIS || w == ltX;
    case ltU:
        return w == ltU && IsRecordIDEqual(A.LockedRecordID, W.LockedRecordID);
    }
    return true;
}

// True when A's request may pass W although W has waited longer.
static bool HasPrecedenceOverWaiter(const TQVLSessionLockInfo& A, const TQVLSessionLockInfo& W) {
    if (A.WaitLockType == ltX && W.WaitLockType == ltIS) return true;
    if (A.WaitLockType == ltU || A.WaitLockType == ltIS) return false;
    if (A.NumLocksS > 0 && W.NumLocksS == 0) return true;
    return A.NumLocksIRW > 0;
}

TQVLTableLockManager::TQVLTableLockManager(TQVLTableLockOwner* aTableData, bool aFileServer)
    : FFileServer(aFileServer), LTableData(aTableData) {
    if (aTableData == nullptr) throw EQVLException(11944, msg::TableLockManagerNilPointer);
    const TQVLLockParams params = aTableData->GetLockParams();
    FMaxWaitLockTime = GetLockTimeOut(params);
    // A negative delay would make a waiter sleep for weeks; it counts as no delay.
    FNormalDelay = params.Delay > 0 ? static_cast<uint32_t>(params.Delay) : 0;
    if (FFileServer) {
        FNormalDelay = std::max<uint32_t>(FNormalDelay, 1);
        FShortDelay = std::max<uint32_t>(FNormalDelay / 2, 1);
        FMinDelay = 1;
    }
    FTableLockInfo.LockXSessionID = -1;
    FTableLockInfo.LockIRWSessionID = -1;
    FTableLockInfo.LockRWSessionID = -1;
    FThreadSync = std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this);
    FThreadSyncTransactions =
        std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this);
    FThreadSyncLockTable = std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this);
    // Closed until shared grants through the section find the table clear.
    FFastSlots = std::make_unique<TFastSlot[]>(kFastSlots);
    for (int32_t i = 0; i < kFastSlots; ++i)
        FFastSlots[i].Word.store(kFastClosed, std::memory_order_relaxed);
}

TQVLTableLockManager::~TQVLTableLockManager() {
    ReleaseAllLocks();
}

void TQVLTableLockManager::ReleaseAllLocks() noexcept {
    TQVLWriteLock guard(*FThreadSync);
    for (auto& [id, entry] : FSessionLocks) {
        try {
            if (entry->Info.IsWaiting) ClearWaitLevelInFileServer(*entry);
            entry->Info.IsWaiting = false;
            for (TQVLLockType mode : {ltIS, ltS, ltIRW, ltRW, ltU, ltX})
                ReleaseLockOfType(*entry, mode, true);
        } catch (...) {
        }
    }
    FWaitingSessionLocks.clear();
    std::fill(std::begin(FWaitingByMode), std::end(FWaitingByMode), 0u);
    FSessionLocks.clear();
    FTransactionLocks.clear();
    FTransactionLockCount.store(0, std::memory_order_release);
}

void TQVLTableLockManager::SetFileServerCallbacks(TQVLLockTableInFileServer LockTable,
                                                  TQVLUnlockTableInFileServer UnlockTable,
                                                  TQVLClearWaitLevelInFileServer ClearWaitLevel) {
    TQVLWriteLock guard(*FThreadSync);
    FLockTableInFileServer = std::move(LockTable);
    FUnlockTableInFileServer = std::move(UnlockTable);
    FClearWaitLevelInFileServer = std::move(ClearWaitLevel);
}

bool TQVLTableLockManager::GetFileServer() const {
    return FFileServer.load(std::memory_order_relaxed);
}

TQVLTableLockInfo TQVLTableLockManager::GetTableLockInfo() const {
    TQVLReadLock guard(*FThreadSync);
    TQVLTableLockInfo info = FTableLockInfo;
    uint32_t numS = 0, numIS = 0;
    FastCounts(-1, numS, numIS);
    info.NumLockS = info.NumLockS + numS;
    info.NumLockIS = info.NumLockIS + numIS;
    return info;
}

bool TQVLTableLockManager::GetSessionLockInfo(int32_t SessionID, TQVLSessionLockInfo& Info) const {
    TQVLReadLock guard(*FThreadSync);
    uint32_t numS = 0, numIS = 0;
    if (SessionID >= 0) FastCounts(SessionID, numS, numIS);
    const TLockEntry* entry = FindEntry(SessionID);
    if (entry != nullptr) {
        Info = entry->Info;
    } else if (numS != 0 || numIS != 0) {
        Info = TQVLSessionLockInfo{};
        Info.SessionID = SessionID;
        Info.WaitLockType = numS != 0 ? ltS : ltIS;
    } else {
        return false;
    }
    Info.NumLocksS = Info.NumLocksS + numS;
    Info.NumLocksIS = Info.NumLocksIS + numIS;
    return true;
}

bool TQVLTableLockManager::GetTransactionLockInfo(int32_t SessionID,
                                                  TQVLTransactionLockInfo& Info) const {
    return FindTransactionLocks(SessionID, Info);
}

int32_t TQVLTableLockManager::GetSessionLockCount() const {
    TQVLReadLock guard(*FThreadSync);
    int32_t count = static_cast<int32_t>(FSessionLocks.size());
    // Sessions whose grants are all in the slots (one may have two slots).
    std::vector<uint32_t> keys;
    for (int32_t i = 0; i < kFastSlots; ++i) {
        const uint64_t w = FFastSlots[i].Word.load(std::memory_order_acquire);
        const uint32_t key = static_cast<uint32_t>(w & kFastKeyMask);
        if ((w & kFastClosed) != 0 || key == 0) continue;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        if (FindEntry(static_cast<int32_t>(key - 1)) == nullptr) ++count;
    }
    return count;
}

int32_t TQVLTableLockManager::GetWaitingCount() const {
    TQVLReadLock guard(*FThreadSync);
    return static_cast<int32_t>(FWaitingSessionLocks.size());
}

TQVLTableLockManager::TLockEntry* TQVLTableLockManager::FindEntry(int32_t SessionID) const {
    const auto it = FSessionLocks.find(SessionID);
    return it == FSessionLocks.end() ? nullptr : it->second.get();
}

bool TQVLTableLockManager::FindTransactionLocks(int32_t SessionID,
                                                TQVLTransactionLockInfo& Info) const {
    // No record at all (no transaction holds the table): the count changes with the list
    // under the section, so none read here is what the look-up under it would have found.
    if (FTransactionLockCount.load(std::memory_order_acquire) == 0) return false;
    TQVLReadLock guard(*FThreadSyncTransactions);
    for (const auto& rec : FTransactionLocks)
        if (rec->SessionID == SessionID) {
            Info = *rec;
            return true;
        }
    return false;
}

void TQVLTableLockManager::MarkTransactionLock(int32_t SessionID, TQVLLockType LockType) {
    TQVLWriteLock guard(*FThreadSyncTransactions);
    TQVLTransactionLockInfo* rec = nullptr;
    for (const auto& r : FTransactionLocks)
        if (r->SessionID == SessionID) rec = r.get();
    if (rec == nullptr) {
        auto created = std::make_unique<TQVLTransactionLockInfo>();
        created->SessionID = SessionID;
        rec = created.get();
        FTransactionLocks.push_back(std::move(created));
        FTransactionLockCount.store(FTransactionLocks.size(), std::memory_order_release);
    }
    switch (LockType) {
    case ltIS:
        rec->LockIS = true;
        break;
    case ltS:
        rec->LockS = true;
        break;
    case ltIRW:
        rec->LockIRW = true;
        break;
    case ltRW:
        rec->LockRW = true;
        break;
    default:
        break;
    }
}

std::unique_ptr<TQVLTransactionLockInfo>
TQVLTableLockManager::RemoveTransactionLocks(int32_t SessionID) {
    TQVLWriteLock guard(*FThreadSyncTransactions);
    auto it = std::find_if(FTransactionLocks.begin(), FTransactionLocks.end(),
                           [SessionID](const std::unique_ptr<TQVLTransactionLockInfo>& p) {
                               return p->SessionID == SessionID;
                           });
    if (it == FTransactionLocks.end()) return nullptr;
    std::unique_ptr<TQVLTransactionLockInfo> rec = std::move(*it);
    FTransactionLocks.erase(it);
    FTransactionLockCount.store(FTransactionLocks.size(), std::memory_order_release);
    return rec;
}

uint32_t TQVLTableLockManager::GetRetryDelay(uint32_t WaitStart) const noexcept {
    const uint8_t level = GetWaitLevel(WaitStart, static_cast<int32_t>(FMaxWaitLockTime));
    if (level <= 127) return FMaxWaitLockTime / 256 + 1;
    if (level <= 192) return FNormalDelay;
    return FMinDelay;
}

bool TQVLTableLockManager::IsLockAlreadyHeld(const TLockEntry& E, TQVLLockType LockType) const {
    const TQVLSessionLockInfo& info = E.Info;
    if (info.LockX) return true;
    switch (LockType) {
    case ltIS:
        return info.NumLocksIS > 0;
    case ltRW:
        return info.LockRW;
    case ltIRW:
        return info.NumLocksIRW > 0 || info.LockRW;
    case ltS:
        return info.NumLocksS > 0 || info.NumLocksIRW > 0 || info.LockRW;
    default:
        return false;
    }
}

bool TQVLTableLockManager::IsLockCompatible(const TLockEntry& E, TQVLLockType LockType) const {
    const TQVLSessionLockInfo& info = E.Info;
    const TQVLTableLockInfo& table = FTableLockInfo;
    switch (LockType) {
    case ltIS:
        return info.NumLocksIS > 0 || table.LockXSessionID == -1;
    case ltS:
        return info.NumLocksS > 0 || table.LockRWSessionID == -1;
    case ltIRW:
        return info.NumLocksIRW > 0 ||
               (table.LockIRWSessionID == -1 && table.LockRWSessionID == -1);
    case ltRW: {
        if (table.LockRWSessionID != -1) return false;
        if (table.LockIRWSessionID != -1 && table.LockIRWSessionID != info.SessionID) return false;
        // The table counts the S grants of every lock info (the slots are closed and counted
        // in before an RW request is judged): no other session holds S when the requester's
        // grants are all there are.
        return table.NumLockS <= info.NumLocksS;
    }
    case ltU:
        // Against the records that other sessions hold, not the ones they wait for; the table
        // counts the sessions that hold U.
        if (table.NumLockU <= (info.LockU ? 1u : 0u)) return true;
        for (const auto& [id, other] : FSessionLocks)
            if (id != info.SessionID && other->Info.LockU &&
                IsRecordIDEqual(other->HeldURecordID, info.LockedRecordID))
                return false;
        return true;
    case ltX:
        return table.LockXSessionID == -1 && table.NumLockIS <= info.NumLocksIS;
    }
    return false;
}

bool TQVLTableLockManager::HasPriorWaiter(const TLockEntry& E) const {
    // Reads and intent reads, the requests made most often, first ask the counts of the
    // waiting list: only a waiting X holds IS back, and only a waiting RW holds S back (while
    // another session's transaction holds IRW, only that transaction's own RW does).
    if (E.Info.WaitLockType == ltIS && WaitingOf(ltX) == 0) return false;
    if (E.Info.WaitLockType == ltS) {
        if (WaitingOf(ltRW) == 0) return false;
        const int32_t holder = FTableLockInfo.LockIRWSessionID;
        if (holder != -1 && holder != E.Info.SessionID) {
            const TLockEntry* w = FindEntry(holder);
            if (w == nullptr || !w->Info.IsWaiting || w->QueuedMode != ltRW) return false;
        }
    }
    // The waiting list is in the order in which the requests began to wait: only a request
    // that began before E's can hold it back.
    for (const TLockEntry* waiter : FWaitingSessionLocks) {
        if (waiter == &E) return false;
        if (HasPrecedenceOverWaiter(E.Info, waiter->Info)) continue;
        // A read does not queue behind a write that another session's transaction keeps
        // waiting (its IRW lock, held to its end, lets reads through): the write cannot go
        // before that transaction ends, and new IRW grants queue behind the write, so the
        // reads let through end while it waits.
        if (E.Info.WaitLockType == ltS && waiter->Info.WaitLockType == ltRW &&
            FTableLockInfo.LockIRWSessionID != -1 &&
            FTableLockInfo.LockIRWSessionID != waiter->Info.SessionID)
            continue;
        if (RequestsConflict(E.Info, waiter->Info)) return true;
    }
    return false;
}

void TQVLTableLockManager::AddGrantedLock(TLockEntry& E, TQVLLockType LockType) {
    TQVLSessionLockInfo& info = E.Info;
    switch (LockType) {
    case ltIS: {
        const uint32_t tableCount = CheckedIncrement(FTableLockInfo.NumLockIS);
        info.NumLocksIS = CheckedIncrement(info.NumLocksIS);
        FTableLockInfo.NumLockIS = tableCount;
    } break;
    case ltS: {
        const uint32_t tableCount = CheckedIncrement(FTableLockInfo.NumLockS);
        info.NumLocksS = CheckedIncrement(info.NumLocksS);
        FTableLockInfo.NumLockS = tableCount;
    } break;
    case ltIRW:
        info.NumLocksIRW = CheckedIncrement(info.NumLocksIRW);
        FTableLockInfo.LockIRWSessionID = info.SessionID;
        break;
    case ltRW:
        info.LockRW = true;
        FTableLockInfo.LockRWSessionID = info.SessionID;
        break;
    case ltU:
        // A session holds one U lock: asking again (for its record or another) replaces it, so
        // the table counts the sessions that hold U and a single release takes the count back.
        if (!info.LockU) FTableLockInfo.NumLockU = CheckedIncrement(FTableLockInfo.NumLockU);
        info.LockU = true;
        E.HeldURecordID = info.LockedRecordID;
        break;
    case ltX:
        info.LockX = true;
        FTableLockInfo.LockXSessionID = info.SessionID;
        break;
    }
}

bool TQVLTableLockManager::HoldsAnyLock(const TLockEntry& E) {
    const TQVLSessionLockInfo& info = E.Info;
    return info.NumLocksIS > 0 || info.NumLocksS > 0 || info.NumLocksIRW > 0 || info.LockX ||
           info.LockRW || info.LockU;
}

void TQVLTableLockManager::Signal(TWaiter& W) noexcept {
    // Once kSignalled is stored the waiter may leave and its word go: the wake call only
    // names the address (a private futex is not read by the kernel's wake), and a sleep of a
    // later waiter at the same address that it meets wakes early and looks at its own state.
    if (W.State.exchange(TWaiter::kSignalled, std::memory_order_acq_rel) == TWaiter::kSleeping)
        FutexWake(W.State);
}

void TQVLTableLockManager::Unregister(TWaiter& W) noexcept {
    W.Registered = false;
    --FPausedCount;
    W.NextToWake = FToWake;
    FToWake = &W;
}

void TQVLTableLockManager::ReleasePausedWaiters(TLockEntry& E) noexcept {
    for (TWaiter* w : E.Paused)
        Unregister(*w);
    E.Paused.clear();
}

// The requests a grant pass has walked past (the older ones still waiting), counted by mode,
// and by mode among those whose sessions hold no S grant: HasPriorWaiter's walk answered from
// the counts. The rules it follows are RequestsConflict, HasPrecedenceOverWaiter and the
// exception that lets a read pass a write another session's transaction keeps waiting.
class TQVLTableLockManager::TOlderWaiters {
public:
    TOlderWaiters(const TQVLTableLockManager& Manager, uint32_t Pass)
        : FManager(Manager), FPass(Pass) {}

    void Add(TLockEntry& W) {
        W.PassSeen = FPass;
        const auto mode = static_cast<size_t>(W.Info.WaitLockType);
        if (mode >= kModes) return;
        ++FCount[mode];
        if (W.Info.NumLocksS == 0) ++FCountWithoutS[mode];
    }

    // True when an older request holds E's request back (HasPriorWaiter(E)).
    bool HoldsBack(const TLockEntry& E) const {
        const TQVLSessionLockInfo& a = E.Info;
        switch (a.WaitLockType) {
        case ltIS:
            return Count(ltX) > 0;
        case ltU:
            // Only a U request of the same record holds it back; U requests wait only on
            // one record, so the walk stays as it was.
            return Count(ltU) > 0 && FManager.HasPriorWaiter(E);
        case ltX:
            return NotPassed(a, ltX) > 0;
        case ltIRW:
            return NotPassed(a, ltIRW) + NotPassed(a, ltRW) > 0;
        case ltRW:
            return NotPassed(a, ltS) + NotPassed(a, ltIRW) + NotPassed(a, ltRW) > 0;
        case ltS: {
            const int32_t holder = FManager.FTableLockInfo.LockIRWSessionID;
            if (holder == -1) return NotPassed(a, ltRW) > 0;
            // Every older write but the transaction writer's own commit lets the read pass.
            const TLockEntry* w = FManager.FindEntry(holder);
            return w != nullptr && w->PassSeen == FPass && w->Info.WaitLockType == ltRW &&
                   !HasPrecedenceOverWaiter(a, w->Info);
        }
        }
        return true;
    }

private:
    static constexpr size_t kModes = 6;
    uint32_t Count(TQVLLockType Mode) const { return FCount[static_cast<size_t>(Mode)]; }
    // The older requests of Mode that A takes no precedence over (A neither U nor IS).
    uint32_t NotPassed(const TQVLSessionLockInfo& A, TQVLLockType Mode) const {
        const auto m = static_cast<size_t>(Mode);
        if (A.NumLocksIRW > 0) return 0;
        return A.NumLocksS > 0 ? FCount[m] - FCountWithoutS[m] : FCount[m];
    }

    const TQVLTableLockManager& FManager;
    uint32_t FPass;
    uint32_t FCount[kModes] = {};
    uint32_t FCountWithoutS[kModes] = {};
};

bool TQVLTableLockManager::MayGrant(TLockEntry& E, TQVLLockType LockType, TRefusal& Why,
                                    const TOlderWaiters* Older) {
    Why = rfConflict;
    if (!IsLockCompatible(E, LockType)) return false;
    if (IsHeldBack(E, Older)) {
        Why = rfHeldBackByWaiter;
        return false;
    }
    return MayGrantInLockFile(E, LockType, Why);
}

bool TQVLTableLockManager::IsHeldBack(const TLockEntry& E, const TOlderWaiters* Older) const {
    return FWaitingSessionLocks.size() > 1 &&
           (Older != nullptr ? Older->HoldsBack(E) : HasPriorWaiter(E));
}

bool TQVLTableLockManager::MayGrantInLockFile(TLockEntry& E, TQVLLockType LockType,
                                              TRefusal& Why) {
    if (!FFileServer) return true;
    if (!FLockTableInFileServer) {
        FFileServer = false;
        return true;
    }
    if (!FLockTableInFileServer(&E.Info)) {
        Why = rfLockFile;
        return false;
    }
    E.FileBytes |= uint8_t(1u << LockType);
    return true;
}

void TQVLTableLockManager::GrantPausedWaiters() noexcept {
    // A pass walks the waiting list oldest first and hands the lock to each paused request that
    // the rule lets through now; a request granted leaves the list in place, so that the
    // younger ones are looked at against the list as it stands. A grant only adds a lock, so it
    // lets no older request through, except an IRW grant (it lets an older read pass a write
    // that the new transaction keeps waiting) and a U grant to a session that held U on
    // another record (it gives that record back). Only then (or when something else asked for a
    // pass meanwhile) does another pass run. Each pass that runs again follows a grant, which
    // takes a waiter off the list, so the passes end.
    while (FGrantPassPending) {
        FGrantPassPending = false;
        if (FPausedCount == 0) return;
        bool again = false;
        TOlderWaiters older(*this, ++FPassNumber);
        // Every request the walk leaves in the list is older than the ones after it.
        auto keep = [&](TLockEntry* Entry, size_t& Index) {
            older.Add(*Entry);
            ++Index;
        };
        for (size_t i = 0; i < FWaitingSessionLocks.size();) {
            TLockEntry* entry = FWaitingSessionLocks[i];
            TQVLSessionLockInfo& info = entry->Info;
            if (!info.IsWaiting || entry->Paused.empty()) {
                keep(entry, i);
                continue;
            }
            const TQVLLockType mode = info.WaitLockType;
            // The rule in this process first: it reads the lock infos alone, where the paused
            // waiters live on their own threads' stacks, and most requests a pass walks past
            // are still in the way of a lock.
            const bool held = IsLockAlreadyHeld(*entry, mode);
            if (!held && (!IsLockCompatible(*entry, mode) || IsHeldBack(*entry, &older))) {
                keep(entry, i);
                continue;
            }
            auto owner = std::find_if(entry->Paused.begin(), entry->Paused.end(), [&](TWaiter* w) {
                return w->Mode == mode &&
                       (mode != ltU || IsRecordIDEqual(w->RecordID, info.LockedRecordID));
            });
            if (owner == entry->Paused.end()) {
                keep(entry, i);
                continue;
            }
            TWaiter* waiter = *owner;
            try {
                TRefusal why = rfConflict;
                if (!held && !MayGrantInLockFile(*entry, mode, why)) {
                    // Refused by the lock file, which no release here ends: the waiter asks
                    // again itself, after a short pause. A request held in this process, or
                    // held back by an older one, waits for the pass that lets it through.
                    if (why == rfLockFile) ReleasePausedWaiters(*entry);
                    keep(entry, i);
                    continue;
                }
                AddGrantedLock(*entry, mode);
            } catch (...) {
                // The waiter's own attempt meets the failure and reports it.
                ReleasePausedWaiters(*entry);
                keep(entry, i);
                continue;
            }
            info.IsWaiting = false;
            EraseWaiting(FWaitingSessionLocks.begin() + static_cast<std::ptrdiff_t>(i));
            // An IRW grant may let an older read pass a write; a U grant gives back the record
            // the session held before, which an older request may wait for.
            if (mode == ltIRW || mode == ltU) again = true;
            waiter->Granted = true;
            entry->Paused.erase(owner);
            Unregister(*waiter);
            // Other threads of the session that paused on it try again.
            ReleasePausedWaiters(*entry);
        }
        if (again) FGrantPassPending = true;
    }
}

bool TQVLTableLockManager::Pause(TWaiter& Waiter, uint32_t Milliseconds) noexcept {
    using Clock = std::chrono::steady_clock;
    const bool bounded = Milliseconds != 0xFFFFFFFFu;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    for (;;) {
        uint32_t state = TWaiter::kIdle;
        if (!Waiter.State.compare_exchange_strong(state, TWaiter::kSleeping,
                                                  std::memory_order_acq_rel) &&
            state == TWaiter::kSignalled)
            return true;
        uint32_t left = 0xFFFFFFFFu;
        if (bounded) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            left = static_cast<uint32_t>(std::max<int64_t>(
                1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
        }
        FutexWait(Waiter.State, TWaiter::kSleeping, left);
    }
    // The pause ended unsignalled: the word goes back to idle unless the signal came meanwhile.
    uint32_t state = TWaiter::kSleeping;
    return !Waiter.State.compare_exchange_strong(state, TWaiter::kIdle,
                                                 std::memory_order_acq_rel) &&
           state == TWaiter::kSignalled;
}

bool TQVLTableLockManager::EndPause(int32_t SessionID, TWaiter& Waiter) {
    // Woken: whoever took it off has granted it or let it ask again, and is done with it.
    if (Waiter.State.load(std::memory_order_acquire) == TWaiter::kSignalled) {
        Waiter.State.store(TWaiter::kIdle, std::memory_order_relaxed);
        Waiter.Armed = false;
        return Waiter.Granted;
    }
    // Never registered (the attempt was granted or failed): nobody wakes it.
    if (!Waiter.Armed) return false;
    Waiter.Armed = false;
    bool wakeComing = false;
    {
        TWriteSection guard(*this);
        if (Waiter.Registered) {
            TLockEntry* entry = FindEntry(SessionID);
            if (entry != nullptr) {
                auto it = std::find(entry->Paused.begin(), entry->Paused.end(), &Waiter);
                if (it != entry->Paused.end()) entry->Paused.erase(it);
            }
            Waiter.Registered = false;
            --FPausedCount;
        } else {
            // Taken off as its pause ended: the wake-up is on its way.
            wakeComing = true;
        }
    }
    if (wakeComing) Pause(Waiter, 0xFFFFFFFFu);
    Waiter.State.store(TWaiter::kIdle, std::memory_order_relaxed);
    return Waiter.Granted;
}

void TQVLTableLockManager::QueueWaiting(TLockEntry* E) {
    FWaitingSessionLocks.push_back(E);
    E->QueuedMode = E->Info.WaitLockType;
    ++FWaitingByMode[E->QueuedMode];
}

void TQVLTableLockManager::EraseWaiting(std::vector<TLockEntry*>::iterator It) {
    --FWaitingByMode[(*It)->QueuedMode];
    FWaitingSessionLocks.erase(It);
}

void TQVLTableLockManager::RemoveWaiting(TLockEntry* E) {
    // Looked for from the end: most requests leave the list just after they joined it.
    const auto it = std::find(FWaitingSessionLocks.rbegin(), FWaitingSessionLocks.rend(), E);
    if (it != FWaitingSessionLocks.rend()) {
        EraseWaiting(std::next(it).base());
        // A waiter that leaves may have held back a newer request.
        WakeWaiters();
    }
}

bool TQVLTableLockManager::ReleaseMayLetThrough(const TLockEntry& E, TQVLLockType Mode) const {
    if (FFileServer || E.Info.IsWaiting) return true;
    switch (Mode) {
    case ltIS:
        return WaitingOf(ltX) > 0;
    case ltS: {
        // Only an RW request waits for S grants to go, and it needs the table free of other
        // sessions' RW and IRW: while a transaction holds IRW, only its own RW can go.
        if (WaitingOf(ltRW) == 0 || FTableLockInfo.LockRWSessionID != -1) return false;
        const int32_t holder = FTableLockInfo.LockIRWSessionID;
        if (holder == -1) return true;
        const TLockEntry* h = FindEntry(holder);
        return h != nullptr && h->Info.IsWaiting && h->QueuedMode == ltRW;
    }
    case ltIRW:
    case ltRW:
        // IRW's holder also decides which writes a read may pass.
        if (WaitingOf(ltS) > 0) return true;
        // A session holds RW only beside its own IRW: while E keeps either (a commit gives
        // back RW first, IRW after it), another session's IRW or RW request cannot go.
        return WaitingOf(ltIRW) + WaitingOf(ltRW) > 0 && FTableLockInfo.LockIRWSessionID == -1 &&
               FTableLockInfo.LockRWSessionID == -1;
    case ltU:
        return WaitingOf(ltU) > 0;
    case ltX:
        return WaitingOf(ltIS) + WaitingOf(ltX) > 0;
    }
    return true;
}

void TQVLTableLockManager::DropPendingWait(TLockEntry* E) {
    if (E->Info.IsWaiting) {
        E->Info.IsWaiting = false;
        // The lock file may have published the request's wait level.
        ClearWaitLevelInFileServer(*E);
    }
    RemoveWaiting(E);
    // A thread still pausing on the request asks anew.
    ReleasePausedWaiters(*E);
    // A pending U request no longer names the record.
    if (E->Info.LockU) E->Info.LockedRecordID = E->HeldURecordID;
}

void TQVLTableLockManager::FreeEntry(TLockEntry* E) {
    RemoveWaiting(E);
    ReleasePausedWaiters(*E);
    const auto it = FSessionLocks.find(E->Info.SessionID);
    if (it == FSessionLocks.end() || it->second.get() != E) return;
    // The last one freed stays, map node and all, for the next session that needs one: a
    // session that locks a table and gives every lock back at each statement (an autocommit
    // write's IS and RW) made and freed both every time.
    if (FSpareEntry.empty()) {
        FSpareEntry = FSessionLocks.extract(it);
        return;
    }
    FSessionLocks.erase(it);
}

TQVLTableLockManager::TLockEntry& TQVLTableLockManager::AddEntry(int32_t SessionID) {
    if (FSpareEntry.empty()) {
        auto created = std::make_unique<TLockEntry>();
        TLockEntry& entry = *created;
        entry.Info.SessionID = SessionID;
        FSessionLocks.emplace(SessionID, std::move(created));
        return entry;
    }
    TLockEntry& entry = *FSpareEntry.mapped();
    // As a new lock info: nothing of the last session's stays (the paused list keeps only its
    // storage, emptied when that entry was freed).
    entry.Info = TQVLSessionLockInfo{};
    entry.Info.SessionID = SessionID;
    entry.HeldURecordID = TQVLRecordID{};
    entry.FileBytes = 0;
    entry.Paused.clear();
    entry.PassSeen = 0;
    entry.QueuedMode = ltIS;
    FSpareEntry.key() = SessionID;
    FSessionLocks.insert(std::move(FSpareEntry));
    FSpareEntry = {};
    return entry;
}

void TQVLTableLockManager::GiveUpWait(int32_t SessionID) {
    TWriteSection guard(*this);
    TLockEntry* entry = FindEntry(SessionID);
    if (entry == nullptr) return;
    DropPendingWait(entry);
    // Grants of every mode stay: a failed wait never takes away what the session held.
    if (!HoldsAnyLock(*entry)) FreeEntry(entry);
}

bool TQVLTableLockManager::TryFastGrant(int32_t SessionID, TQVLLockType LockType) noexcept {
    if (SessionID < 0) return false;
    const auto [key, unit, mask, closed, home] = FastKeyOf(SessionID, LockType);
    // A few rounds: a slot taken or given back under a step is looked at again.
    for (int round = 0; round < 4; ++round) {
        TFastSlot* free = nullptr;
        uint64_t freeWord = 0;
        bool changed = false;
        for (int32_t probe = 0; probe < kFastProbes && !changed; ++probe) {
            TFastSlot& slot = FastSlot(home, probe);
            uint64_t w = slot.Word.load(std::memory_order_acquire);
            if ((w & closed) != 0) return false;
            if ((w & kFastKeyMask) != key) {
                // A free slot holds no key and no count (closed to S or not). The grant goes
                // into the first free slot met before one of the session's: a session whose
                // last release freed its slot (every park of a kept statement's cursor) takes
                // one again without looking through every probe. A grant of its in a later
                // slot stays counted there: a session's grants may lie in several slots.
                if ((w & ~kFastClosedS) == 0) {
                    free = &slot;
                    freeWord = w;
                    break;
                }
                continue;
            }
            // The session's own slot: one more grant, unless its count is full.
            do {
                if ((w & mask) == mask) return false;
                if (slot.Word.compare_exchange_weak(w, w + unit, std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
                    return true;
            } while ((w & (closed | kFastKeyMask)) == key);
            if ((w & closed) != 0) return false;
            // Given back meanwhile by another thread of the session.
            changed = true;
        }
        if (changed) continue;
        // Every slot within the session's reach is another session's: through the section.
        if (free == nullptr) return false;
        uint64_t expected = freeWord;
        if (free->Word.compare_exchange_strong(expected, freeWord | key | unit,
                                               std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            return true;
        if ((expected & closed) != 0) return false;
    }
    return false;
}

bool TQVLTableLockManager::TryFastRelease(int32_t SessionID, TQVLLockType LockType) noexcept {
    if (SessionID < 0) return false;
    const auto [key, unit, mask, closed, home] = FastKeyOf(SessionID, LockType);
    for (int32_t probe = 0; probe < kFastProbes; ++probe) {
        TFastSlot& slot = FastSlot(home, probe);
        uint64_t w = slot.Word.load(std::memory_order_acquire);
        // A closed slot counts nothing: its grants are in the lock infos. A slot closed to S
        // has no S count left (it went into the lock info when the slot closed).
        while ((w & kFastClosed) == 0 && (w & kFastKeyMask) == key && (w & mask) != 0) {
            uint64_t next = w - unit;
            // The session's last grant here frees the slot (closed to S as it was).
            if ((next & (kFastMaskS | kFastMaskIS)) == 0) next = w & kFastClosedS;
            if (slot.Word.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                return true;
        }
    }
    return false;
}

TQVLTableLockManager::TLockEntry& TQVLTableLockManager::EntryOf(int32_t SessionID) {
    TLockEntry* entry = FindEntry(SessionID);
    if (entry != nullptr) return *entry;
    entry = &AddEntry(SessionID);
    entry->Info.WaitLockType = ltS;
    return *entry;
}

void TQVLTableLockManager::AddFastCounts(TLockEntry& E, uint64_t Word, uint64_t Mask) noexcept {
    const auto numS = static_cast<uint32_t>((Word & Mask & kFastMaskS) >> 32);
    const auto numIS = static_cast<uint32_t>((Word & Mask & kFastMaskIS) >> 47);
    E.Info.NumLocksS = E.Info.NumLocksS + numS;
    E.Info.NumLocksIS = E.Info.NumLocksIS + numIS;
    FTableLockInfo.NumLockS = FTableLockInfo.NumLockS + numS;
    FTableLockInfo.NumLockIS = FTableLockInfo.NumLockIS + numIS;
}

void TQVLTableLockManager::TakeFastGrants(int32_t SessionID) {
    if (FFastMode == fmClosed || SessionID < 0) return;
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(SessionID)) + 1;
    const uint32_t home = FastHome(SessionID);
    for (int32_t probe = 0; probe < kFastProbes; ++probe) {
        TFastSlot& slot = FastSlot(home, probe);
        uint64_t w = slot.Word.load(std::memory_order_acquire);
        if ((w & kFastClosed) != 0 || (w & kFastKeyMask) != key) continue;
        // Made before the slot is emptied: a failure leaves the grants where they were.
        TLockEntry& entry = EntryOf(SessionID);
        while ((w & kFastClosed) == 0 && (w & kFastKeyMask) == key &&
               !slot.Word.compare_exchange_weak(w, w & kFastClosedS, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        }
        if ((w & kFastClosed) == 0 && (w & kFastKeyMask) == key) AddFastCounts(entry, w);
        if (!HoldsAnyLock(entry) && !entry.Info.IsWaiting) FreeEntry(&entry);
    }
}

void TQVLTableLockManager::CloseFastGrants() {
    if (FFastMode == fmClosed) return;
    for (int32_t i = 0; i < kFastSlots; ++i) {
        TFastSlot& slot = FFastSlots[i];
        uint64_t w = slot.Word.load(std::memory_order_acquire);
        while ((w & kFastClosed) == 0) {
            const uint32_t key = static_cast<uint32_t>(w & kFastKeyMask);
            // The lock info is made before the slot closes: a failure leaves the slot's grants
            // in it, and FFastMode says so.
            TLockEntry* entry = key != 0 ? &EntryOf(static_cast<int32_t>(key - 1)) : nullptr;
            if (slot.Word.compare_exchange_strong(w, kFastClosed, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
                if (entry != nullptr) AddFastCounts(*entry, w);
                w = kFastClosed;
            }
            // The slot changed (a grant, a release, another session): looked at again.
            if (entry != nullptr && !HoldsAnyLock(*entry) && !entry->Info.IsWaiting)
                FreeEntry(entry);
        }
    }
    FFastMode = fmClosed;
}

void TQVLTableLockManager::CloseFastSharedGrants() {
    if (FFastMode != fmOpen) return;
    for (int32_t i = 0; i < kFastSlots; ++i) {
        TFastSlot& slot = FFastSlots[i];
        uint64_t w = slot.Word.load(std::memory_order_acquire);
        while ((w & (kFastClosed | kFastClosedS)) == 0) {
            const uint32_t key = static_cast<uint32_t>(w & kFastKeyMask);
            // The slot keeps its session's IS count (and its key while it has one).
            const uint64_t next =
                (w & kFastMaskIS) != 0 ? (w & ~kFastMaskS) | kFastClosedS : kFastClosedS;
            TLockEntry* entry =
                key != 0 && (w & kFastMaskS) != 0 ? &EntryOf(static_cast<int32_t>(key - 1)) : nullptr;
            if (slot.Word.compare_exchange_strong(w, next, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
                if (entry != nullptr) AddFastCounts(*entry, w, kFastMaskS);
                w = next;
            }
            // The slot changed: looked at again (a lock info made for nothing goes).
            if (entry != nullptr && !HoldsAnyLock(*entry) && !entry->Info.IsWaiting)
                FreeEntry(entry);
        }
    }
    FFastMode = fmIntentOnly;
}

bool TQVLTableLockManager::MayOpenFastGrants() const noexcept {
    if (FFileServer) return false;
    if (FTableLockInfo.LockRWSessionID != -1 || FTableLockInfo.LockXSessionID != -1) return false;
    return WaitingOf(ltRW) == 0 && WaitingOf(ltX) == 0;
}

bool TQVLTableLockManager::MayOpenFastIntentGrants() const noexcept {
    return !FFileServer && FTableLockInfo.LockXSessionID == -1 && WaitingOf(ltX) == 0;
}

void TQVLTableLockManager::OpenFastGrants() noexcept {
    for (int32_t i = 0; i < kFastSlots; ++i) {
        std::atomic<uint64_t>& word = FFastSlots[i].Word;
        uint64_t w = word.load(std::memory_order_acquire);
        // A closed slot holds nothing; a slot closed to S may hold IS grants, which it keeps.
        while ((w & (kFastClosed | kFastClosedS)) != 0 &&
               !word.compare_exchange_weak(w, (w & kFastClosed) != 0 ? 0 : w & ~kFastClosedS,
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        }
    }
    FFastMode = fmOpen;
}

void TQVLTableLockManager::OpenFastIntentGrants() noexcept {
    for (int32_t i = 0; i < kFastSlots; ++i) {
        uint64_t w = kFastClosed;
        FFastSlots[i].Word.compare_exchange_strong(w, kFastClosedS, std::memory_order_release,
                                                   std::memory_order_relaxed);
    }
    FFastMode = fmIntentOnly;
}

void TQVLTableLockManager::FastCounts(int32_t SessionID, uint32_t& NumS,
                                      uint32_t& NumIS) const noexcept {
    NumS = 0;
    NumIS = 0;
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(SessionID)) + 1;
    const auto count = [&](const TFastSlot& Slot) {
        const uint64_t w = Slot.Word.load(std::memory_order_acquire);
        if ((w & kFastClosed) != 0 || (w & kFastKeyMask) == 0) return;
        if (SessionID >= 0 && (w & kFastKeyMask) != key) return;
        NumS += static_cast<uint32_t>((w & kFastMaskS) >> 32);
        NumIS += static_cast<uint32_t>((w & kFastMaskIS) >> 47);
    };
    // A session's grants lie within the reach of its probes (TryFastGrant places them nowhere
    // else): its counts read those slots alone, not all of them (a release of a table's IS
    // lock inside a transaction asks for them each time).
    if (SessionID >= 0) {
        const uint32_t home = FastHome(SessionID);
        for (int32_t probe = 0; probe < kFastProbes; ++probe) count(FastSlot(home, probe));
        return;
    }
    for (int32_t i = 0; i < kFastSlots; ++i) count(FFastSlots[i]);
}

bool TQVLTableLockManager::TryToGrantLock(int32_t SessionID, TQVLLockType LockType,
                                          const TQVLRecordID* PRecordID, TWaiter* Waiter) {
    TWriteSection guard(*this);
    // X is tested against every S and IS grant and keeps the slots closed while it is held or
    // waits; RW is tested against every S grant and keeps the slots closed to S.
    if (LockType == ltX) {
        CloseFastGrants();
        FSharedGrantsSinceWrite = 0;
        FIntentGrantsSinceX = 0;
    } else if (LockType == ltRW) {
        CloseFastSharedGrants();
        FSharedGrantsSinceWrite = 0;
    }
    // Shared grants through the section that find the table clear open the slots again, once
    // a few came since the last RW or X: opening and closing cost a step on every slot, which
    // a session that reads and writes the table in turn would pay on every statement. IS
    // grants that find no X open closed slots to IS alone, once a few came since the last X.
    const auto sharedGrantSeen = [this, LockType] {
        if ((LockType != ltS && LockType != ltIS) || FFastMode == fmOpen) return;
        if (++FSharedGrantsSinceWrite >= SharedGrantsBeforeSlots && MayOpenFastGrants())
            OpenFastGrants();
        else if (LockType == ltIS && FFastMode == fmClosed &&
                 ++FIntentGrantsSinceX >= SharedGrantsBeforeSlots && MayOpenFastIntentGrants())
            OpenFastIntentGrants();
    };
    TLockEntry* entry = FindEntry(SessionID);
    if (entry == nullptr && FWaitingSessionLocks.empty() &&
        !FFileServer.load(std::memory_order_relaxed)) {
        // A session without locks, nobody waiting, no lock file: the grant rule alone decides
        // (no older request can hold it back), and a request it lets through is granted as it
        // comes, without joining the waiting list and leaving it again. A refused one joins it
        // below as a new request does.
        entry = &AddEntry(SessionID);
        entry->Info.WaitLockType = LockType;
        if (LockType == ltU && PRecordID != nullptr) entry->Info.LockedRecordID = *PRecordID;
        if (IsLockCompatible(*entry, LockType)) {
            try {
                AddGrantedLock(*entry, LockType);
            } catch (...) {
                FreeEntry(entry);
                throw;
            }
            sharedGrantSeen();
            return true;
        }
    }
    // The request joined the waiting list in this section: no pass has judged another request
    // against it yet.
    bool queuedNow = false;
    if (entry == nullptr) {
        FWaitingSessionLocks.reserve(FWaitingSessionLocks.size() + 1);
        entry = &AddEntry(SessionID);
        entry->Info.IsWaiting = true;
        entry->Info.WaitLockType = LockType;
        if (LockType == ltU && PRecordID != nullptr) entry->Info.LockedRecordID = *PRecordID;
        entry->Info.WaitTime = GetTicks();
        QueueWaiting(entry);
        queuedNow = true;
    } else {
        TQVLSessionLockInfo& info = entry->Info;
        // A retry of the same request keeps the start of its wait; a different request while
        // another still waits starts anew.
        const bool sameRequest = info.IsWaiting && info.WaitLockType == LockType &&
                                 (LockType != ltU || PRecordID == nullptr ||
                                  IsRecordIDEqual(info.LockedRecordID, *PRecordID));
        if (!sameRequest) {
            FWaitingSessionLocks.reserve(FWaitingSessionLocks.size() + 1);
            if (info.IsWaiting) {
                ClearWaitLevelInFileServer(*entry);
                // The new request queues behind every request that began before it.
                auto it = std::find(FWaitingSessionLocks.begin(), FWaitingSessionLocks.end(),
                                    entry);
                if (it != FWaitingSessionLocks.end()) EraseWaiting(it);
                // The old request's wait level no longer holds anyone back, and a thread that
                // pauses on it asks again.
                WakeWaiters();
                ReleasePausedWaiters(*entry);
            } else {
                queuedNow = true;
            }
            info.IsWaiting = true;
            info.WaitLockType = LockType;
            if (LockType == ltU && PRecordID != nullptr) info.LockedRecordID = *PRecordID;
            info.WaitTime = GetTicks();
            QueueWaiting(entry);
        }
    }
    TRefusal why = rfConflict;
    const bool granted = IsLockAlreadyHeld(*entry, LockType) || MayGrant(*entry, LockType, why);
    if (granted) {
        AddGrantedLock(*entry, LockType);
        entry->Info.IsWaiting = false;
        if (queuedNow && LockType != ltIRW && LockType != ltU &&
            FWaitingSessionLocks.back() == entry) {
            // Granted as it came: its short stay in the list held nobody back, and a grant
            // only adds a lock, which lets no waiting request through, but for IRW, whose
            // holder decides which writes a read may pass, and U, which moves the session's
            // record lock off the record it held.
            EraseWaiting(std::prev(FWaitingSessionLocks.end()));
        } else {
            RemoveWaiting(entry);
        }
    } else if (Waiter != nullptr) {
        // Registered while FThreadSync is still held: every later change that may let the
        // request through finds the waiter.
        entry->Paused.reserve(entry->Paused.size() + 1);
        Waiter->Mode = LockType;
        Waiter->RecordID = entry->Info.LockedRecordID;
        Waiter->WaitStart = entry->Info.WaitTime;
        Waiter->Why = why;
        Waiter->Granted = false;
        Waiter->Registered = true;
        Waiter->Armed = true;
        entry->Paused.push_back(Waiter);
        ++FPausedCount;
    }
    sharedGrantSeen();
    return granted;
}

uint32_t TQVLTableLockManager::GetPause(const TWaiter& Waiter, uint32_t WaitStart,
                                        uint32_t& Backoff) const noexcept {
    // Never past the end of the wait (by more than 1 ms).
    const uint32_t elapsed = GetTickDiff(GetTicks(), WaitStart);
    const uint64_t left =
        (elapsed < FMaxWaitLockTime ? uint64_t(FMaxWaitLockTime) - elapsed : 0) + 1;
    uint64_t pause = left;
    if (Waiter.Why == rfLockFile) {
        // Another process holds the lock; its release wakes nobody here, so the request asks
        // the lock file again after a short pause that grows up to a cap.
        pause = Backoff;
        Backoff = std::min(Backoff * 2, kLockFileRetryCap);
    }
    return static_cast<uint32_t>(std::min(pause, left));
}

bool TQVLTableLockManager::LockTable(int32_t SessionID, TQVLLockType LockType,
                                     const TQVLRecordID* PRecordID, bool bInTransaction) {
    if (bInTransaction && IsTransactionMode(LockType)) {
        TQVLTransactionLockInfo rec;
        if (FindTransactionLocks(SessionID, rec) && IsMarked(rec, LockType)) return true;
    }
    if ((LockType == ltS || LockType == ltIS) && TryFastGrant(SessionID, LockType)) {
        if (bInTransaction) MarkTransactionLock(SessionID, LockType);
        return true;
    }
    bool granted = false;
    bool expired = false;
    uint32_t backoff = kLockFileRetryFirst;
    TWaiter waiter;
    try {
        for (;;) {
            granted = TryToGrantLock(SessionID, LockType, PRecordID, expired ? nullptr : &waiter);
            if (granted || expired) break;
            const uint32_t waitStart = waiter.WaitStart;
            // Sleeps until the request is granted to it by a release in this process, the
            // request must be asked again, or the pause ends.
            Pause(waiter, GetPause(waiter, waitStart, backoff));
            if (EndPause(SessionID, waiter)) {
                granted = true;
                break;
            }
            // A thread that slept (or was kept from running) past the end of the wait tries
            // once more before it gives up: a short wait under load may otherwise consist of
            // one attempt only, made while a brief conflict stood.
            expired = GetTickDiff(GetTicks(), waitStart) > FMaxWaitLockTime;
        }
    } catch (...) {
        // A failed attempt (the lock file's callback raised) leaves no pending wait behind.
        try {
            EndPause(SessionID, waiter);
            GiveUpWait(SessionID);
        } catch (...) {
        }
        throw;
    }
    if (!granted) {
        GiveUpWait(SessionID);
        return false;
    }
    if (bInTransaction && IsTransactionMode(LockType)) MarkTransactionLock(SessionID, LockType);
    return true;
}

bool TQVLTableLockManager::LockTableISNoWait(int32_t SessionID) {
    if (TryFastGrant(SessionID, ltIS)) return true;
    bool granted = false;
    try {
        granted = TryToGrantLock(SessionID, ltIS, nullptr);
    } catch (...) {
        try {
            GiveUpWait(SessionID);
        } catch (...) {
        }
        throw;
    }
    if (!granted) GiveUpWait(SessionID);
    return granted;
}

void TQVLTableLockManager::ClearWaitLevelInFileServer(TLockEntry& E) {
    if (!FFileServer) return;
    if (!FClearWaitLevelInFileServer) {
        FFileServer = false;
        return;
    }
    try {
        FClearWaitLevelInFileServer(&E.Info);
    } catch (...) {
    }
}

void TQVLTableLockManager::UnlockInFileServer(TLockEntry& E) {
    if (!FFileServer) return;
    if (!FUnlockTableInFileServer) {
        FFileServer = false;
        return;
    }
    // The result is ignored, and a failure must not leave the in-process lock held.
    E.FileBytes &= uint8_t(~(1u << E.Info.WaitLockType));
    try {
        FUnlockTableInFileServer(&E.Info);
    } catch (...) {
    }
}

bool TQVLTableLockManager::TakeFileBytesOfCountedModes(TLockEntry& E) {
    if (!FFileServer) return true;
    if (!FLockTableInFileServer || !FUnlockTableInFileServer) {
        FFileServer = false;
        return true;
    }
    const TQVLSessionLockInfo& info = E.Info;
    std::vector<TQVLLockType> taken;
    bool refused = false;
    for (TQVLLockType mode : {ltIS, ltS, ltIRW, ltRW, ltU}) {
        const bool counted = mode == ltIS    ? info.NumLocksIS > 0
                             : mode == ltS   ? info.NumLocksS > 0
                             : mode == ltIRW ? info.NumLocksIRW > 0
                             : mode == ltRW  ? bool(info.LockRW)
                                             : bool(info.LockU);
        if (!counted || (E.FileBytes & (1u << mode)) != 0) continue;
        // The request as a first one of its mode: the byte is not held yet. LockX stays set,
        // telling the lock file that no other session can be in the way.
        TQVLSessionLockInfo request = info;
        request.WaitLockType = mode;
        if (mode == ltIRW) request.NumLocksIRW = 0;
        if (mode == ltU) {
            request.LockU = false;
            request.LockedRecordID = E.HeldURecordID;
        }
        // The lock file refuses only while its own file lock is busy: tried again within the
        // lock wait time, as any request is.
        bool granted = false;
        const uint32_t start = GetTicks();
        try {
            while (!(granted = FLockTableInFileServer(&request)) &&
                   GetTickDiff(GetTicks(), start) <= FMaxWaitLockTime)
                Sleep(1);
        } catch (...) {
            granted = false;
        }
        if (!granted) {
            refused = true;
            break;
        }
        E.FileBytes |= uint8_t(1u << mode);
        taken.push_back(mode);
    }
    if (!refused) return true;
    for (TQVLLockType mode : taken) {
        TQVLSessionLockInfo request = info;
        request.WaitLockType = mode;
        request.LockedRecordID = E.HeldURecordID;
        E.FileBytes &= uint8_t(~(1u << mode));
        try {
            FUnlockTableInFileServer(&request);
        } catch (...) {
        }
    }
    return false;
}

void TQVLTableLockManager::RemoveHeldLock(TLockEntry& E, bool ReleaseAll) {
    TQVLSessionLockInfo& info = E.Info;
    TQVLTableLockInfo& table = FTableLockInfo;
    switch (info.WaitLockType) {
    case ltIS:
        if (ReleaseAll) {
            table.NumLockIS =
                info.NumLocksIS >= table.NumLockIS ? 0 : table.NumLockIS - info.NumLocksIS;
            info.NumLocksIS = 0;
        } else {
            table.NumLockIS = Decrement(table.NumLockIS);
            info.NumLocksIS = Decrement(info.NumLocksIS);
        }
        break;
    case ltS:
        if (ReleaseAll) {
            table.NumLockS = info.NumLocksS >= table.NumLockS ? 0 : table.NumLockS - info.NumLocksS;
            info.NumLocksS = 0;
        } else {
            table.NumLockS = Decrement(table.NumLockS);
            info.NumLocksS = Decrement(info.NumLocksS);
        }
        break;
    case ltIRW:
        if (ReleaseAll) {
            table.LockIRWSessionID = -1;
            info.NumLocksIRW = 0;
        } else {
            info.NumLocksIRW = Decrement(info.NumLocksIRW);
            if (info.NumLocksIRW == 0) table.LockIRWSessionID = -1;
        }
        break;
    case ltRW:
        info.LockRW = false;
        table.LockRWSessionID = -1;
        break;
    case ltU:
        info.LockU = false;
        table.NumLockU = Decrement(table.NumLockU);
        break;
    case ltX:
        info.LockX = false;
        table.LockXSessionID = -1;
        break;
    }
    if (ReleaseMayLetThrough(E, info.WaitLockType)) WakeWaiters();
}

void TQVLTableLockManager::ReleaseLockOfType(TLockEntry& E, TQVLLockType LockType,
                                             bool ReleaseAll) {
    TQVLSessionLockInfo& info = E.Info;
    // The file-server callback reads the mode being released.
    info.WaitLockType = LockType;
    switch (LockType) {
    case ltIS:
        if (info.NumLocksIS > 0) RemoveHeldLock(E, ReleaseAll);
        if (info.NumLocksIS == 0) UnlockInFileServer(E);
        break;
    case ltS:
        if (info.NumLocksS > 0) {
            // Releasing every grant at once releases the lock file's S lock too.
            if (info.NumLocksS == 1 || ReleaseAll) UnlockInFileServer(E);
            RemoveHeldLock(E, ReleaseAll);
        }
        break;
    case ltIRW:
        if (info.NumLocksIRW > 0) {
            if (info.NumLocksIRW == 1 || ReleaseAll) UnlockInFileServer(E);
            RemoveHeldLock(E, ReleaseAll);
        }
        break;
    case ltRW:
        if (info.LockRW) {
            UnlockInFileServer(E);
            RemoveHeldLock(E, ReleaseAll);
        }
        break;
    case ltU:
        if (info.LockU) {
            RemoveHeldLock(E, ReleaseAll);
            info.LockedRecordID = E.HeldURecordID;
            UnlockInFileServer(E);
        }
        break;
    case ltX:
        // Released alone, X first hands the modes taken under it to the lock file; with every
        // other mode going too (release-all) there is nothing to hand over.
        if (info.LockX && (ReleaseAll || TakeFileBytesOfCountedModes(E))) {
            RemoveHeldLock(E, ReleaseAll);
            UnlockInFileServer(E);
        }
        break;
    }
}

void TQVLTableLockManager::ReleaseSessionLock(int32_t SessionID, bool ReleaseAll,
                                              TQVLLockType LockType) {
    if (!ReleaseAll && (LockType == ltX || LockType == ltIS)) {
        TQVLTransactionLockInfo rec;
        if (FindTransactionLocks(SessionID, rec)) {
            TQVLSessionLockInfo info{};
            if (!GetSessionLockInfo(SessionID, info)) return;
            if (LockType == ltX && info.LockX) {
                // The transaction keeps the table protected after the exclusive lock goes: each
                // mode taken here is marked, so that the end of the transaction releases it.
                if (!rec.LockIS) {
                    if (TryToGrantLock(SessionID, ltIS, nullptr))
                        MarkTransactionLock(SessionID, ltIS);
                    else
                        GiveUpWait(SessionID);
                }
                const TQVLLockType keep =
                    SessionID == LTableData->GetTransactionSessionID() ? ltIRW : ltS;
                if (!IsMarked(rec, keep)) {
                    if (TryToGrantLock(SessionID, keep, nullptr))
                        MarkTransactionLock(SessionID, keep);
                    else
                        GiveUpWait(SessionID);
                }
            } else if (LockType == ltIS && info.NumLocksIS == 1) {
                // Closing the table inside a transaction keeps its last IS lock until the end.
                MarkTransactionLock(SessionID, ltIS);
                return;
            }
        }
    }

    if (!ReleaseAll && (LockType == ltS || LockType == ltIS) && TryFastRelease(SessionID, LockType))
        return;

    TWriteSection guard(*this);
    if (ReleaseAll) TakeFastGrants(SessionID);
    TLockEntry* entry = FindEntry(SessionID);
    if (entry == nullptr) return;
    TQVLSessionLockInfo& info = entry->Info;
    // A pending request keeps its mode and record across the release.
    const bool waiting = info.IsWaiting;
    const TQVLLockType waitLockType = info.WaitLockType;
    const TQVLRecordID waitRecordID = info.LockedRecordID;
    if (ReleaseAll) {
        for (TQVLLockType mode : {ltIS, ltS, ltIRW, ltRW, ltU, ltX})
            ReleaseLockOfType(*entry, mode, true);
    } else {
        ReleaseLockOfType(*entry, LockType, false);
    }
    if (waiting) {
        info.WaitLockType = waitLockType;
        info.LockedRecordID = waitRecordID;
    }
    // Kept while it holds a lock of any mode, so that no grant is forgotten while counted.
    if (!HoldsAnyLock(*entry)) {
        DropPendingWait(entry);
        FreeEntry(entry);
    }
}

void TQVLTableLockManager::UnlockTable(int32_t SessionID, TQVLLockType LockType) noexcept {
    try {
        ReleaseSessionLock(SessionID, false, LockType);
    } catch (...) {
    }
}

bool TQVLTableLockManager::UnlockSessionAll(int32_t SessionID) noexcept {
    try {
        // The transaction's marks go with the locks: a mark left behind would answer a later
        // request of that mode (by this session, or by a new one that gets its id) as held.
        RemoveTransactionLocks(SessionID);
        {
            TWriteSection guard(*this);
            TakeFastGrants(SessionID);
            if (FindEntry(SessionID) == nullptr) return false;
        }
        ReleaseSessionLock(SessionID, true, ltIS);
        return true;
    } catch (...) {
        return false;
    }
}

bool TQVLTableLockManager::TryToLockRWForCommit(int32_t SessionID) noexcept {
    try {
        TQVLTransactionLockInfo rec;
        if (!FindTransactionLocks(SessionID, rec) || !rec.LockIRW)
            return LTableData->GetExclusive();
        if (!TryToGrantLock(SessionID, ltRW, nullptr)) return false;
        MarkTransactionLock(SessionID, ltRW);
        return true;
    } catch (...) {
        return false;
    }
}

bool TQVLTableLockManager::WaitForRWForCommit(int32_t SessionID, uint32_t Milliseconds) noexcept {
    TWaiter waiter;
    try {
        TQVLTransactionLockInfo rec;
        if (!FindTransactionLocks(SessionID, rec) || !rec.LockIRW)
            return LTableData->GetExclusive();
        bool granted = TryToGrantLock(SessionID, ltRW, nullptr, &waiter);
        if (!granted) {
            uint32_t backoff = kLockFileRetryFirst;
            Pause(waiter, std::min(Milliseconds, GetPause(waiter, waiter.WaitStart, backoff)));
            granted = EndPause(SessionID, waiter);
        }
        if (!granted) return false;
        MarkTransactionLock(SessionID, ltRW);
        return true;
    } catch (...) {
        try {
            EndPause(SessionID, waiter);
        } catch (...) {
        }
        return false;
    }
}

void TQVLTableLockManager::FinishTransaction(int32_t SessionID) noexcept {
    try {
        {
            TWriteSection guard(*this);
            TLockEntry* entry = FindEntry(SessionID);
            if (entry != nullptr) {
                DropPendingWait(entry);
                if (!HoldsAnyLock(*entry)) FreeEntry(entry);
            }
        }
        const std::unique_ptr<TQVLTransactionLockInfo> rec = RemoveTransactionLocks(SessionID);
        if (!rec) return;
        {
            TWriteSection guard(*this);
            TakeFastGrants(SessionID);
            if (FindEntry(SessionID) == nullptr) return;
        }
        for (TQVLLockType mode : {ltRW, ltIRW, ltS, ltIS})
            if (IsMarked(*rec, mode)) ReleaseSessionLock(SessionID, false, mode);
    } catch (...) {
    }
}

} // namespace qvl
