// Table and record locks of one table: six modes per session, re-entrant grants, waits bounded
// by the database's lock wait time, handed in turn to the waiters when a lock is given back in
// this process, locks kept to the end of a transaction, and (in file-server mode) the cross-process lock file
// reached through three callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"

namespace qvl {

// Modes that a session keeps for its transaction.
struct TQVLTransactionLockInfo {
    int32_t SessionID = 0;
    bool LockIS = false;
    bool LockS = false;
    bool LockIRW = false;
    bool LockRW = false;
};

// The cross-process side of a lock (the table lock file of the disk engine). Each reads the lock
// info's SessionID, WaitLockType and, for U, LockedRecordID.
using TQVLLockTableInFileServer = std::function<bool(PQVLSessionLockInfo)>;
using TQVLUnlockTableInFileServer = std::function<bool(PQVLSessionLockInfo)>;
using TQVLClearWaitLevelInFileServer = std::function<void(PQVLSessionLockInfo)>;

// What a lock manager reads of the lockable table that owns it.
class TQVLTableLockOwner {
public:
    virtual ~TQVLTableLockOwner() = default;
    // The database's lock wait settings (retry count and delay).
    virtual TQVLLockParams GetLockParams() const = 0;
    // The session that writes to the table in a transaction, -1 for none.
    virtual int32_t GetTransactionSessionID() const = 0;
    // True when the table is open exclusively.
    virtual bool GetExclusive() const = 0;
};

class TQVLTableLockManager {
public:
    // Raises 11944 for a nil owner. A negative delay counts as 0.
    TQVLTableLockManager(TQVLTableLockOwner* aTableData, bool aFileServer);
    TQVLTableLockManager(const TQVLTableLockManager&) = delete;
    TQVLTableLockManager& operator=(const TQVLTableLockManager&) = delete;
    // Releases every lock still registered (each with release-all).
    ~TQVLTableLockManager();

    // Grants the lock, waiting up to the lock wait time, with one last attempt once it has
    // passed; False when it was not granted (the session's other locks stay as they were).
    // PRecordID is read for ltU only.
    bool LockTable(int32_t SessionID, TQVLLockType LockType, const TQVLRecordID* PRecordID,
                   bool bInTransaction);
    // One attempt at an IS lock outside a transaction, no waiting: False when it is not granted
    // at once (nothing of the request stays behind).
    bool LockTableISNoWait(int32_t SessionID);
    // Releases one grant of the mode; nothing when the session has no locks. Never raises. In
    // file-server mode X goes only once the modes the session took while holding it have their
    // bytes in the lock file (other processes would grant them too); when the lock file refuses
    // them for the whole lock wait the session keeps X (releasing everything frees it).
    void UnlockTable(int32_t SessionID, TQVLLockType LockType) noexcept;
    // Releases every lock of the session, also those its transaction kept (and forgets their
    // marks); True when it had any. Never raises.
    bool UnlockSessionAll(int32_t SessionID) noexcept;
    // One attempt at the commit RW lock, no waiting. A refused attempt stays a pending wait
    // until it is granted or the transaction ends.
    bool TryToLockRWForCommit(int32_t SessionID) noexcept;
    // The commit RW lock, waiting up to Milliseconds for it: handed over by the release in this
    // process that lets it through, or asked again after a short pause when the lock file
    // refused it. False when not granted; the refused request stays pending as with
    // TryToLockRWForCommit.
    bool WaitForRWForCommit(int32_t SessionID, uint32_t Milliseconds) noexcept;
    // Drops the session's pending wait and releases the locks its transaction kept.
    void FinishTransaction(int32_t SessionID) noexcept;

    // Points the file-server side at the table lock file (the disk engine, when it opens the
    // table). An empty callback switches file-server mode off when it is first needed.
    void SetFileServerCallbacks(TQVLLockTableInFileServer LockTable,
                                TQVLUnlockTableInFileServer UnlockTable,
                                TQVLClearWaitLevelInFileServer ClearWaitLevel);

    // The level-dependent retry delay, in milliseconds, of a wait that began at WaitStart. The
    // waits of this manager no longer poll with it: a release in this process hands the lock
    // to the oldest waiter it lets through, and only the lock file's refusals are asked again
    // after a short pause (see GetPause).
    uint32_t GetRetryDelay(uint32_t WaitStart) const noexcept;

    // State, for the owner and for tests.
    uint32_t GetMaxWaitLockTime() const noexcept { return FMaxWaitLockTime; }
    uint32_t GetNormalDelay() const noexcept { return FNormalDelay; }
    uint32_t GetShortDelay() const noexcept { return FShortDelay; }
    uint32_t GetMinDelay() const noexcept { return FMinDelay; }
    bool GetFileServer() const;
    TQVLTableLockInfo GetTableLockInfo() const;
    // Copies the session's lock info; False when the session has none.
    bool GetSessionLockInfo(int32_t SessionID, TQVLSessionLockInfo& Info) const;
    // Copies the session's transaction lock record; False when it has none.
    bool GetTransactionLockInfo(int32_t SessionID, TQVLTransactionLockInfo& Info) const;
    int32_t GetSessionLockCount() const;
    int32_t GetWaitingCount() const;

protected:
    struct TWaiter;
    // Why an attempt was refused: a lock another session of this process holds; an older
    // waiting request that it conflicts with; the lock file (another process).
    enum TRefusal : uint8_t { rfConflict, rfHeldBackByWaiter, rfLockFile };
    // One lock info with the record of the session's granted U lock (LockedRecordID carries the
    // record of a pending U request while one waits).
    struct TLockEntry {
        TQVLSessionLockInfo Info{};
        TQVLRecordID HeldURecordID{};
        // The modes (bit 1 << mode) whose byte the lock file holds for the session: modes
        // granted while the session holds X are counted without one.
        uint8_t FileBytes = 0;
        // The threads that pause on the session's pending request.
        std::vector<TWaiter*> Paused;
        // The grant pass that last walked past this request (see TOlderWaiters).
        uint32_t PassSeen = 0;
        // The mode the request had when it joined the waiting list (FWaitingByMode).
        TQVLLockType QueuedMode = ltIS;
    };

    // A thread whose request was refused and that now pauses until the request is granted to
    // it, something lets it try again, or its pause ends. Registered with the session's lock
    // info while it pauses; Granted and Registered are guarded by FThreadSync. It sleeps on its
    // own word (State, a futex), so that a wake-up meets only the thread it wakes and the woken
    // thread runs at once, with no mutex of its waker to take back (a condition variable
    // notified under its mutex woke the waiter into that mutex: a second sleep and switch
    // before it could use the lock it had been granted). The waker's last touch of the waiter
    // is the store of kSignalled; the wake call after it only names the word's address.
    struct TWaiter {
        TWaiter() = default;
        TWaiter(const TWaiter&) = delete;
        TWaiter& operator=(const TWaiter&) = delete;
        TQVLLockType Mode = ltIS;
        TQVLRecordID RecordID{};
        // The tick at which the request began to wait.
        uint32_t WaitStart = 0;
        bool Registered = false;
        bool Granted = false;
        // Why the attempt that registered it was refused.
        TRefusal Why = rfConflict;
        // kIdle, kSleeping (the waiter sleeps or is about to, so its waker must wake it) or
        // kSignalled (set once by the thread that took it off; the waiter sets it back to kIdle).
        std::atomic<uint32_t> State{0};
        static constexpr uint32_t kIdle = 0, kSleeping = 1, kSignalled = 2;
        // Registered since its last EndPause: it is woken once taken off by another thread
        // (read and written by the waiting thread only).
        bool Armed = false;
        // The next waiter to wake once FThreadSync is given back (guarded by FThreadSync).
        TWaiter* NextToWake = nullptr;
    };

    // One grant attempt under FThreadSync; a refused attempt leaves the request waiting. With a
    // waiter, a refused attempt registers it, and the caller must end its pause with EndPause.
    bool TryToGrantLock(int32_t SessionID, TQVLLockType LockType, const TQVLRecordID* PRecordID,
                        TWaiter* Waiter = nullptr);
    // How long a waiter refused for its reason pauses before it asks again by itself: to the
    // end of its wait when only a change in this process can let it through (a release, or
    // the older request that holds it back being granted or leaving; that change hands it the
    // lock); a short pause growing from kLockFileRetryFirst to kLockFileRetryCap ms when the
    // lock file refused it.
    uint32_t GetPause(const TWaiter& Waiter, uint32_t WaitStart, uint32_t& Backoff) const noexcept;
    static constexpr uint32_t kLockFileRetryFirst = 1;
    static constexpr uint32_t kLockFileRetryCap = 8;
    // Pauses a registered waiter up to Milliseconds (0xFFFFFFFF: until signalled), ending
    // early when it is signalled. True when it was signalled.
    static bool Pause(TWaiter& Waiter, uint32_t Milliseconds) noexcept;
    // Unregisters the waiter; True when its request was granted to it while it paused.
    bool EndPause(int32_t SessionID, TWaiter& Waiter);

private:
    // Shared grants without the section. While no session holds or waits for RW or X, and the
    // lock file is not used, an S or IS grant conflicts with nothing and no waiter can be held
    // back by it: such grants and their releases are counted in the session's slot, one atomic
    // step on a cache line of its own, without FThreadSync. Anything that must see every S and
    // IS grant (an X request, release-all, the end of a transaction) first takes the slots'
    // counts into the lock infos under FThreadSync; an X request also closes every slot, so
    // that until the table is clear of X again every shared grant and release goes through the
    // section, queues behind older waiters and wakes them.
    //
    // IS conflicts with X alone, and only X waits for IS grants to go: an RW request closes the
    // slots to S only (its S counts go into the lock infos), and IS grants and releases stay in
    // the slots while RW is held or waited for. So a session that writes the table statement
    // after statement takes and gives back its IS in its slot, not through the section.
    //
    // A slot's word: the session id + 1 in the low 32 bits (0: free), the S count and the IS
    // count in 15 bits each above it, the closed-to-S bit and the closed bit on top. A closed
    // slot counts nothing; a slot closed to S counts IS grants only.
    struct alignas(64) TFastSlot {
        std::atomic<uint64_t> Word;
    };
    static constexpr int32_t kFastSlots = 64;
    static constexpr int32_t kFastProbes = 8;
    static constexpr uint64_t kFastKeyMask = 0xFFFFFFFFu;
    static constexpr uint64_t kFastUnitS = uint64_t{1} << 32;
    static constexpr uint64_t kFastMaskS = uint64_t{0x7FFF} << 32;
    static constexpr uint64_t kFastUnitIS = uint64_t{1} << 47;
    static constexpr uint64_t kFastMaskIS = uint64_t{0x7FFF} << 47;
    static constexpr uint64_t kFastClosedS = uint64_t{1} << 62;
    static constexpr uint64_t kFastClosed = uint64_t{1} << 63;
    static uint32_t FastHome(int32_t SessionID) noexcept {
        return (static_cast<uint32_t>(SessionID) * 0x9E3779B1u) >> 26;
    }
    // A session's shared grant of LockType in the slots: the key of its slot, the unit and mask
    // of the grant's count, the bits that close a slot to it, and the slot its probes start
    // from.
    struct TFastKey {
        uint64_t Key;
        uint64_t Unit;
        uint64_t Mask;
        uint64_t Closed;
        uint32_t Home;
    };
    static TFastKey FastKeyOf(int32_t SessionID, TQVLLockType LockType) noexcept {
        const bool s = LockType == ltS;
        return {static_cast<uint64_t>(static_cast<uint32_t>(SessionID)) + 1,
                s ? kFastUnitS : kFastUnitIS, s ? kFastMaskS : kFastMaskIS,
                s ? kFastClosed | kFastClosedS : kFastClosed, FastHome(SessionID)};
    }
    TFastSlot& FastSlot(uint32_t Home, int32_t Probe) const noexcept {
        return FFastSlots[(Home + static_cast<uint32_t>(Probe)) & (kFastSlots - 1)];
    }
    // One S or IS grant in the session's slot; False when the slots are closed or full (the
    // request goes through the section).
    bool TryFastGrant(int32_t SessionID, TQVLLockType LockType) noexcept;
    // Gives back one S or IS grant counted in the session's slot; False when it has none there.
    bool TryFastRelease(int32_t SessionID, TQVLLockType LockType) noexcept;
    // Under FThreadSync: moves the counts of the session's slots into its lock info, leaving
    // the slots open.
    void TakeFastGrants(int32_t SessionID);
    // Under FThreadSync: closes every slot and moves its counts into the lock infos.
    void CloseFastGrants();
    // Under FThreadSync: closes every open slot to S and moves its S counts into the lock
    // infos; IS grants stay counted in the slots.
    void CloseFastSharedGrants();
    // Under FThreadSync: True when nobody holds or waits for RW or X and the lock file is off.
    bool MayOpenFastGrants() const noexcept;
    // Under FThreadSync: True when nobody holds or waits for X and the lock file is off.
    bool MayOpenFastIntentGrants() const noexcept;
    // Under FThreadSync: opens every slot to S and IS.
    void OpenFastGrants() noexcept;
    // Under FThreadSync: opens every closed slot to IS (closed to S).
    void OpenFastIntentGrants() noexcept;
    // Under FThreadSync: the lock info of the session, made when it has none (not waiting).
    TLockEntry& EntryOf(int32_t SessionID);
    // Under FThreadSync: a new lock info of the session (which has none), listed; taken from
    // FSpareEntry when one is kept there.
    TLockEntry& AddEntry(int32_t SessionID);
    // Adds a slot's counts (of the modes in Mask) to the session's lock info and to the
    // table's counts.
    void AddFastCounts(TLockEntry& E, uint64_t Word,
                       uint64_t Mask = kFastMaskS | kFastMaskIS) noexcept;
    // The counts of the slots: of one session, or of every session (SessionID < 0).
    void FastCounts(int32_t SessionID, uint32_t& NumS, uint32_t& NumIS) const noexcept;

    void LockSessionLocks(bool Exclusive) { FThreadSync->Lock(Exclusive); }
    void UnlockSessionLocks() { FThreadSync->Unlock(); }
    void LockTransactionLocks(bool Exclusive) { FThreadSyncTransactions->Lock(Exclusive); }
    void UnlockTransactionLocks() { FThreadSyncTransactions->Unlock(); }

    TLockEntry* FindEntry(int32_t SessionID) const;
    bool FindTransactionLocks(int32_t SessionID, TQVLTransactionLockInfo& Info) const;
    void MarkTransactionLock(int32_t SessionID, TQVLLockType LockType);
    // Takes the session's transaction lock record out of the list (nil when it has none).
    std::unique_ptr<TQVLTransactionLockInfo> RemoveTransactionLocks(int32_t SessionID);

    // The waiting list's changes, which keep FWaitingByMode: a request joins at the end (with
    // its mode set) and leaves from where it stands.
    void QueueWaiting(TLockEntry* E);
    void EraseWaiting(std::vector<TLockEntry*>::iterator It);
    uint32_t WaitingOf(TQVLLockType Mode) const noexcept { return FWaitingByMode[Mode]; }
    // True when a release of Mode by E (a grant already taken off) may let a waiting request
    // through, so that a grant pass must look: the modes that the release leaves less in the
    // way are waited for, E itself waits (its counts rank it against the others), or the lock
    // file is in use.
    bool ReleaseMayLetThrough(const TLockEntry& E, TQVLLockType Mode) const;

    bool IsLockAlreadyHeld(const TLockEntry& E, TQVLLockType LockType) const;
    bool IsLockCompatible(const TLockEntry& E, TQVLLockType LockType) const;
    // True when a request that began to wait before E's conflicts with it (unless E's
    // request takes precedence, as an upgrade of a lock E holds does).
    bool HasPriorWaiter(const TLockEntry& E) const;
    // The older requests of a grant pass, summed up as the pass walks past them, so that the
    // pass asks HasPriorWaiter's question of each request in a few steps instead of a walk
    // over every older one (a pass over W waiters was W * W / 2 steps under FThreadSync).
    class TOlderWaiters;
    void AddGrantedLock(TLockEntry& E, TQVLLockType LockType);
    static bool HoldsAnyLock(const TLockEntry& E);

    // Called with FThreadSync held after every change that may let a waiting request through
    // (a grant given back, a waiter that leaves or starts anew): the paused waiters are served
    // when FThreadSync is given back.
    void WakeWaiters() noexcept { FGrantPassPending = true; }
    // Grants the requests of the paused waiters, oldest first, that the grant rule lets through
    // now, and wakes each waiter granted. Runs with FThreadSync held, before it is given back.
    void GrantPausedWaiters() noexcept;
    // The grant rule, the waiters' precedence and the lock file for a request that is not
    // covered by what the session holds; a refusal gives its reason.
    bool MayGrant(TLockEntry& E, TQVLLockType LockType, TRefusal& Why,
                  const TOlderWaiters* Older = nullptr);
    // True when an older waiting request holds E's request back (a grant pass answers from
    // Older, the requests it walked past).
    bool IsHeldBack(const TLockEntry& E, const TOlderWaiters* Older) const;
    // MayGrant's last part, the lock file; a refusal is rfLockFile.
    bool MayGrantInLockFile(TLockEntry& E, TQVLLockType LockType, TRefusal& Why);
    // Wakes the waiter; called with FThreadSync given back.
    void Signal(TWaiter& W) noexcept;
    // Takes a registered waiter off and queues its wake-up for the end of the write section.
    void Unregister(TWaiter& W) noexcept;
    // Unregisters and wakes every paused waiter of the lock info, to try again.
    void ReleasePausedWaiters(TLockEntry& E) noexcept;
    class TWriteSection;
    void RemoveWaiting(TLockEntry* E);
    void DropPendingWait(TLockEntry* E);
    void FreeEntry(TLockEntry* E);
    void GiveUpWait(int32_t SessionID);

    void ReleaseSessionLock(int32_t SessionID, bool ReleaseAll, TQVLLockType LockType);
    void ReleaseLockOfType(TLockEntry& E, TQVLLockType LockType, bool ReleaseAll);
    void RemoveHeldLock(TLockEntry& E, bool ReleaseAll);
    void UnlockInFileServer(TLockEntry& E);
    // Before X goes: takes the lock file's bytes of the modes the session holds without one,
    // each tried within the lock wait time. False (nothing taken) when the lock file refuses
    // one: the X stays.
    bool TakeFileBytesOfCountedModes(TLockEntry& E);
    void ClearWaitLevelInFileServer(TLockEntry& E);
    void ReleaseAllLocks() noexcept;

    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FThreadSync;
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FThreadSyncTransactions;
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FThreadSyncLockTable;
    // Changes under FThreadSync (from True to False only); read without it.
    std::atomic<bool> FFileServer;
    uint32_t FMaxWaitLockTime = 0;
    uint32_t FNormalDelay = 0;
    uint32_t FShortDelay = 0;
    uint32_t FMinDelay = 0;
    TQVLTableLockOwner* LTableData;
    TQVLLockTableInFileServer FLockTableInFileServer;
    TQVLUnlockTableInFileServer FUnlockTableInFileServer;
    TQVLClearWaitLevelInFileServer FClearWaitLevelInFileServer;
    TQVLTableLockInfo FTableLockInfo{};
    // The lock infos by session id.
    std::unordered_map<int32_t, std::unique_ptr<TLockEntry>> FSessionLocks;
    // The last lock info freed, with its map node, kept for the next one made (AddEntry).
    std::unordered_map<int32_t, std::unique_ptr<TLockEntry>>::node_type FSpareEntry;
    // In the order in which the requests began to wait.
    std::vector<TLockEntry*> FWaitingSessionLocks;
    // The waiting list's requests by the mode they joined it with (TLockEntry::QueuedMode).
    uint32_t FWaitingByMode[ltX + 1] = {};
    std::vector<std::unique_ptr<TQVLTransactionLockInfo>> FTransactionLocks;
    // FTransactionLocks' size, written with it under FThreadSyncTransactions: a look-up of a
    // session's record while no transaction holds the table takes no section.
    std::atomic<size_t> FTransactionLockCount{0};

    // Paused waiters: FPausedCount counts the registered ones and FGrantPassPending asks for a
    // pass over them (both guarded by FThreadSync). A waiter's mutex is a leaf: it is never
    // held while FThreadSync is taken, and a waker takes it with FThreadSync given back.
    bool FGrantPassPending = false;
    int32_t FPausedCount = 0;
    // Numbers the walks of the grant passes (TLockEntry::PassSeen).
    uint32_t FPassNumber = 0;
    // Waiters taken off under FThreadSync, to be woken when it is given back (linked through
    // NextToWake).
    TWaiter* FToWake = nullptr;

    // The shared grants' slots and what they take (guarded by FThreadSync): every slot is
    // closed (fmClosed), every slot is closed to S and takes IS (fmIntentOnly), or every slot
    // takes both (fmOpen).
    enum TFastMode : uint8_t { fmClosed, fmIntentOnly, fmOpen };
    std::unique_ptr<TFastSlot[]> FFastSlots;
    TFastMode FFastMode = fmClosed;
    // Shared requests through the section since the last RW or X (guarded by FThreadSync); the
    // slots open again at SharedGrantsBeforeSlots. IS requests through the section since the
    // last X open closed slots to IS at the same count.
    static constexpr uint32_t SharedGrantsBeforeSlots = 8;
    uint32_t FSharedGrantsSinceWrite = 0;
    uint32_t FIntentGrantsSinceX = 0;
};

} // namespace qvl
