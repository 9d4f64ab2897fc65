// Stopping a running statement from outside its thread: a control object that a server session
// (or any host) owns for the statement it runs, installed on the running thread for the run.
// The SQL layer calls QVLCheckStatement at its levels and row steps; the call raises once the
// control has been cancelled or its time limit has passed, so the statement unwinds through its
// own cleanup. Without an installed control the check costs one thread-local load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace qvl {

class TQVLStatementControl {
public:
    // Why a statement is stopped.
    enum TReason : int32_t { None = 0, Cancelled = 1, TimeLimit = 2 };

    // Cancels the statement running under this control (and each later one until Reset).
    void Cancel() noexcept { FReason.store(Cancelled, std::memory_order_release); }
    // Starts a run: the reason cleared unless the control was cancelled for good, and a time
    // limit of Milliseconds (0: none).
    void Begin(int64_t Milliseconds) noexcept;
    // Cancelled for good: every later run is refused at once (the session is ending).
    void CancelForGood() noexcept {
        FForGood.store(true, std::memory_order_release);
        Cancel();
    }
    // Raises 50655 (cancelled) or 50656 (time limit, with the limit) when the run must stop.
    void Check();
    int64_t LimitMilliseconds() const noexcept { return FLimit.load(std::memory_order_relaxed); }
    // Why the current run was stopped (None while it may go on).
    TReason Reason() const noexcept {
        return static_cast<TReason>(FReason.load(std::memory_order_acquire));
    }
    // The native code and text of the stop (0 and empty while None).
    int32_t StopCode() const noexcept;
    std::string StopText() const;

private:
    std::atomic<int32_t> FReason{None};
    std::atomic<bool> FForGood{false};
    std::atomic<int64_t> FLimit{0};
    std::atomic<int64_t> FDeadline{0}; // steady clock, milliseconds; 0: none
    uint32_t FSteps = 0;               // only the running thread counts them
};

// Installs a control on the calling thread for its lifetime (the previous one back after).
class TQVLStatementScope {
public:
    explicit TQVLStatementScope(TQVLStatementControl* Control) noexcept;
    ~TQVLStatementScope();
    TQVLStatementScope(const TQVLStatementScope&) = delete;
    TQVLStatementScope& operator=(const TQVLStatementScope&) = delete;

private:
    TQVLStatementControl* FPrevious;
};

// The control installed on the calling thread, nullptr when none.
TQVLStatementControl* QVLCurrentStatement() noexcept;

// Raises when the statement running on this thread has been cancelled or is past its limit.
inline void QVLCheckStatement() {
    if (TQVLStatementControl* control = QVLCurrentStatement()) control->Check();
}

} // namespace qvl
