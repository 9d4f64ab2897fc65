#include "net/transport/short_spin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qvl {

namespace {

std::atomic<int32_t> Spinners{0};

// Whether the machine has processors to spare, from the kernel's count of runnable tasks (the
// fourth field of /proc/loadavg), read at most every 50 ms by whichever thread asks first. On
// a machine whose processors are all taken, a spinning thread holds a processor that the
// thread it waits for needs, and the wait only gets longer.
std::atomic<int64_t> IdleCheckedAt{INT64_MIN / 2};
std::atomic<bool> IdleProcessors{false};

int32_t RunnableTasks() noexcept {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = 0;
    return RunnableTasksOf(text);
}

bool ProcessorsToSpare() noexcept {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t at = IdleCheckedAt.load(std::memory_order_relaxed);
    if (now - at >= 50 &&
        IdleCheckedAt.compare_exchange_strong(at, now, std::memory_order_relaxed)) {
        const int32_t runnable = RunnableTasks();
        const int32_t processors = static_cast<int32_t>(std::thread::hardware_concurrency());
        // The spinner and the thread it waits for each need one; half the processors stay
        // for everything else.
        IdleProcessors.store(runnable >= 0 && processors > 1 && runnable <= processors / 2,
                             std::memory_order_relaxed);
    }
    return IdleProcessors.load(std::memory_order_relaxed);
}

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

int32_t RunnableTasksOf(const char* LoadavgText) noexcept {
    // "0.10 0.20 0.30 R/T last": R counts the runnable tasks, the reader among them.
    if (LoadavgText == nullptr) return -1;
    const char* slash = std::strchr(LoadavgText, '/');
    if (slash == nullptr) return -1;
    const char* p = slash;
    while (p > LoadavgText && p[-1] >= '0' && p[-1] <= '9' && slash - p < 9) --p;
    if (p == slash || (p > LoadavgText && p[-1] >= '0' && p[-1] <= '9')) return -1;
    return static_cast<int32_t>(std::strtol(p, nullptr, 10));
}

int32_t ShortSpinnerCap() noexcept {
    static const int32_t cap =
        std::max<int32_t>(1, static_cast<int32_t>(std::thread::hardware_concurrency() / 4));
    return cap;
}

int32_t ShortSpinners() noexcept { return Spinners.load(std::memory_order_relaxed); }

bool SpinWhileUnchanged(const std::atomic<uint32_t>& Counter, uint32_t Seen,
                        std::chrono::nanoseconds Budget, TQVLSpinGate Gate) noexcept {
    if (Counter.load(std::memory_order_acquire) != Seen) return true;
    if (Budget.count() <= 0) return false;
    if (Gate == TQVLSpinGate::WhenIdle && !ProcessorsToSpare()) return false;
    if (Spinners.fetch_add(1, std::memory_order_relaxed) >= ShortSpinnerCap()) {
        Spinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + Budget;
    bool moved = false;
    for (uint32_t i = 1;; ++i) {
        if (Counter.load(std::memory_order_acquire) != Seen) {
            moved = true;
            break;
        }
        CpuRelax();
        if ((i & 7) == 0 && std::chrono::steady_clock::now() >= end) break;
    }
    Spinners.fetch_sub(1, std::memory_order_relaxed);
    return moved;
}

bool TQVLSpinHistory::ShouldSpin() noexcept {
    if (FMisses.load(std::memory_order_relaxed) < 2) return true;
    return FSkipped.fetch_add(1, std::memory_order_relaxed) % 16 == 15;
}

void TQVLSpinHistory::Note(bool Moved) noexcept {
    if (Moved)
        FMisses.store(0, std::memory_order_relaxed);
    else
        FMisses.fetch_add(1, std::memory_order_relaxed);
}

bool SpinWhileUnchanged(const std::atomic<uint32_t>& Counter, uint32_t Seen,
                        TQVLSpinHistory& History) noexcept {
    if (Counter.load(std::memory_order_acquire) != Seen) return true;
    if (!History.ShouldSpin()) return false;
    if (!ProcessorsToSpare()) return false;
    const bool moved = SpinWhileUnchanged(Counter, Seen, ShortSpinTime, TQVLSpinGate::Always);
    History.Note(moved);
    return moved;
}

} // namespace qvl
