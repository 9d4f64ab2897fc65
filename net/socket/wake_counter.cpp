#include "net/socket/wake_counter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace qvl {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the counter is the futex word itself");

uint32_t* Word(const std::atomic<uint32_t>& Value) noexcept {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&Value));
}

} // namespace

void TQVLWakeCounter::Move() noexcept {
    // Sequentially consistent on both sides: either this sees the sleeper counted, or the
    // sleeper reads the moved value (the kernel compares it again before it sleeps).
    FValue.fetch_add(1, std::memory_order_seq_cst);
    if (FSleepers.load(std::memory_order_seq_cst) == 0) return;
    ::syscall(SYS_futex, Word(FValue), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void TQVLWakeCounter::SleepWhile(uint32_t Seen, uint32_t Milliseconds) noexcept {
    if (Milliseconds == 0) return;
    FSleepers.fetch_add(1, std::memory_order_seq_cst);
    if (FValue.load(std::memory_order_seq_cst) == Seen) {
        timespec bound{};
        bound.tv_sec = static_cast<time_t>(Milliseconds / 1000);
        bound.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
        // Relative to the monotonic clock; EINTR, EAGAIN (moved) and the time-out all return.
        ::syscall(SYS_futex, Word(FValue), FUTEX_WAIT_PRIVATE, Seen,
                  Milliseconds == 0xFFFFFFFFu ? nullptr : &bound, nullptr, 0);
    }
    FSleepers.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace qvl
