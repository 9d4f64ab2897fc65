/*
 * Counts failed password attempts per address and turns too many of them into a growing back-off.
 * A caller asks RefusedFor before it tries a password and reports the outcome through NoteFailure
 * or NoteSuccess. The public methods take FLock, while Now and Prune rely on the caller holding
 * it.
 */
#include "server/session/password_guard.h"

#include <algorithm>

#include "net/socket/transport_clock.h"

namespace qvl {

void TQVLPasswordGuard::Configure(const TQVLPasswordLimits& Limits, TQVLTransportClock* Clock) {
    std::lock_guard<std::mutex> lock(FLock);
    FLimits = Limits;
    FClock = Clock;
}

uint32_t TQVLPasswordGuard::Now() const {
    return (FClock != nullptr ? *FClock : SystemTransportClock()).Ticks();
}

// Failures are stored oldest first, so dropping from the front until one lies inside the window is
// enough.
void TQVLPasswordGuard::Prune(TState& State, uint32_t Now) const {
    const uint32_t window = static_cast<uint32_t>(std::max(FLimits.Window, 1));
    while (!State.Failures.empty() && TicksElapsed(State.Failures.front(), Now) >= window)
        State.Failures.pop_front();
}

uint32_t TQVLPasswordGuard::RefusedFor(const std::string& Address) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FStates.find(Address);
    if (it == FStates.end() || it->second.BackOff == 0) return 0;
    // The signed difference stays right when the 32-bit clock wraps: with Until 5 and a clock of
    // 4294967290 it gives 11 ms left.
    const int32_t left = static_cast<int32_t>(it->second.Until - Now());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void TQVLPasswordGuard::NoteFailure(const std::string& Address) {
    std::lock_guard<std::mutex> lock(FLock);
    const uint32_t now = Now();
    auto it = FStates.find(Address);
    if (it == FStates.end()) {
        if (FStates.size() >= MaxAddresses) {
            // A full table first loses the addresses whose back-off is not running; the oldest one
            // goes just when that freed nothing.
            for (auto s = FStates.begin(); s != FStates.end();) {
                Prune(s->second, now);
                const bool running = s->second.BackOff != 0 &&
                                     static_cast<int32_t>(s->second.Until - now) > 0;
                if (!running)
                    s = FStates.erase(s);
                else
                    ++s;
            }
            if (FStates.size() >= MaxAddresses) {
                auto oldest = FStates.begin();
                for (auto s = FStates.begin(); s != FStates.end(); ++s)
                    if (TicksElapsed(s->second.LastFailure, now) >
                        TicksElapsed(oldest->second.LastFailure, now))
                        oldest = s;
                FStates.erase(oldest);
            }
        }
        it = FStates.emplace(Address, TState{}).first;
    }
    TState& st = it->second;
    Prune(st, now);
    // A quiet window after the last back-off starts the doubling afresh.
    if (st.Failures.empty() && static_cast<int32_t>(st.Until - now) <= 0) st.BackOff = 0;
    st.Failures.push_back(now);
    st.LastFailure = now;
    if (static_cast<int64_t>(st.Failures.size()) <= FLimits.Limit) return;
    const uint32_t base = static_cast<uint32_t>(std::max(FLimits.BackOff, 1));
    const uint32_t cap = static_cast<uint32_t>(std::max(FLimits.MaxBackOff, FLimits.BackOff));
    // With the default limits the sixth failure within the window gives 1000 ms, the seventh 2000
    // and the eighth 4000, until the cap of 300000.
    st.BackOff = st.BackOff == 0 ? base : std::min<uint32_t>(st.BackOff * 2u, cap);
    st.Until = now + st.BackOff;
    // Only the newest failures matter for the next decision.
    while (static_cast<int64_t>(st.Failures.size()) > static_cast<int64_t>(FLimits.Limit) + 1)
        st.Failures.pop_front();
}

void TQVLPasswordGuard::NoteSuccess(const std::string& Address) {
    std::lock_guard<std::mutex> lock(FLock);
    FStates.erase(Address);
}

size_t TQVLPasswordGuard::TrackedAddresses() {
    std::lock_guard<std::mutex> lock(FLock);
    return FStates.size();
}

} // namespace qvl
