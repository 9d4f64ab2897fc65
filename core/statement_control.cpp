/*
 * Lets another thread or a time limit stop the statement running on this one. Begin arms the
 * limit, and the running thread then calls Check through the control in gCurrent, which a
 * TQVLStatementScope sets and puts back. A stop reason stays in FReason until the next Begin, so
 * further checks raise again and StopCode and StopText can still report it after the statement has
 * unwound.
 */
#include "core/statement_control.h"

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

namespace {

thread_local TQVLStatementControl* gCurrent = nullptr;

int64_t NowMilliseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TQVLStatementControl::Begin(int64_t Milliseconds) noexcept {
    if (!FForGood.load(std::memory_order_acquire)) FReason.store(None, std::memory_order_release);
    FLimit.store(Milliseconds > 0 ? Milliseconds : 0, std::memory_order_relaxed);
    // A limit of 5000 taken at clock value 100000 gives the deadline 105000; zero or a negative
    // limit stores 0, which Check takes as no deadline.
    FDeadline.store(Milliseconds > 0 ? NowMilliseconds() + Milliseconds : 0,
                    std::memory_order_release);
    FSteps = 0;
}

void TQVLStatementControl::Check() {
    int32_t reason = FReason.load(std::memory_order_acquire);
    // The clock is read every 64 checks: a check sits in row loops.
    if (reason == None && (++FSteps & 63u) == 0) {
        const int64_t deadline = FDeadline.load(std::memory_order_acquire);
        if (deadline != 0 && NowMilliseconds() >= deadline) {
            int32_t none = None;
            // Succeeds only while no reason is set, so a Cancel that came in after the first load
            // is not replaced by TimeLimit; the load below picks up whichever won.
            FReason.compare_exchange_strong(none, TimeLimit);
            reason = FReason.load(std::memory_order_acquire);
        }
    }
    if (reason == Cancelled) throw EQVLException(50655, msg::StatementCancelled);
    if (reason == TimeLimit)
        throw EQVLException(50656, msg::StatementTimeLimit,
                            {static_cast<int64_t>(FLimit.load(std::memory_order_relaxed))});
}

int32_t TQVLStatementControl::StopCode() const noexcept {
    switch (Reason()) {
    case Cancelled: return 50655;
    case TimeLimit: return 50656;
    default: return 0;
    }
}

std::string TQVLStatementControl::StopText() const {
    switch (Reason()) {
    case Cancelled: return EQVLException(50655, msg::StatementCancelled).what();
    case TimeLimit:
        return EQVLException(50656, msg::StatementTimeLimit,
                             {static_cast<int64_t>(FLimit.load(std::memory_order_relaxed))})
            .what();
    default: return {};
    }
}

// Scopes nest through FPrevious, so they must end in reverse order on the thread that made them.
TQVLStatementScope::TQVLStatementScope(TQVLStatementControl* Control) noexcept
    : FPrevious(gCurrent) {
    gCurrent = Control;
}

TQVLStatementScope::~TQVLStatementScope() { gCurrent = FPrevious; }

TQVLStatementControl* QVLCurrentStatement() noexcept { return gCurrent; }

} // namespace qvl
