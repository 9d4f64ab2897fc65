// A short spin before a thread sleeps for something that usually comes within microseconds:
// the answer a caller waits for, the next command that acknowledges a server's answer. A thread
// that sees the change while it spins never sleeps, so its waker's notice costs no system call
// (nobody waits on the condition variable) and neither side pays a context switch for the
// hand-over. The spin is bounded in time and in the number of threads of the process spinning
// at once, and it happens only while the machine has processors to spare (at most half of
// them runnable): on a busy machine a spinner holds a processor the thread it waits for needs.
// Past any of these the thread sleeps as before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvl {

// The longest spin before a waiter sleeps: about two loopback round trips of the transport.
inline constexpr std::chrono::microseconds ShortSpinTime{60};

// Spins while Counter still reads Seen, at most Budget. True when it moved. False when the
// budget ran out, or at once when as many threads of the process spin already as the cap
// allows (a quarter of the processors, at least one) or the machine's processors are busy.
// Whether a waiter's spins pay: after two spins in a row that ended without the change (a
// peer that takes longer than a spin to answer), the waiter sleeps at once, and tries a spin
// again every 16th wait, so a peer that turns quick again is spun for again.
class TQVLSpinHistory {
public:
    bool ShouldSpin() noexcept;
    void Note(bool Moved) noexcept;

private:
    std::atomic<uint32_t> FMisses{0};
    std::atomic<uint32_t> FSkipped{0};
};

enum class TQVLSpinGate {
    WhenIdle, // only while at most half the processors are runnable
    Always,   // whatever the machine's load (tests)
};

bool SpinWhileUnchanged(const std::atomic<uint32_t>& Counter, uint32_t Seen,
                        std::chrono::nanoseconds Budget = ShortSpinTime,
                        TQVLSpinGate Gate = TQVLSpinGate::WhenIdle) noexcept;
// The same, asked of and told to the waiter's history.
bool SpinWhileUnchanged(const std::atomic<uint32_t>& Counter, uint32_t Seen,
                        TQVLSpinHistory& History) noexcept;

// The runnable tasks a text of /proc/loadavg states ("0.10 0.20 0.30 R/T last"), -1 when it
// states none.
int32_t RunnableTasksOf(const char* LoadavgText) noexcept;

// Threads of the process spinning now (for tests).
int32_t ShortSpinners() noexcept;
int32_t ShortSpinnerCap() noexcept;

} // namespace qvl
