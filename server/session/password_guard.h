// Failed password attempts per client address. A ConnectDatabase whose database does not open,
// an IsCryptoParamsValid answered No and a transport connect refused for its challenge each
// count one failure of the address they came from. More than Limit failures within Window ms
// refuse every password request of that address for BackOff ms; each further failure doubles
// the back-off up to MaxBackOff ms. While refused, even the right password is refused; other
// addresses are not affected. A success forgets the address's failures.
//
// The guard is shared by the sessions of one server and locks itself. Its clock is the
// transport's 32-bit millisecond clock, so tests replace it by a manual one.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qvl {

class TQVLTransportClock;

struct TQVLPasswordLimits {
    int32_t Limit = 5;
    int32_t Window = 60000;
    int32_t BackOff = 1000;
    int32_t MaxBackOff = 300000;
};

class TQVLPasswordGuard {
public:
    // Clock nullptr: the system's transport clock.
    void Configure(const TQVLPasswordLimits& Limits, TQVLTransportClock* Clock);
    // The ms left of the address's back-off; 0 when it may try.
    uint32_t RefusedFor(const std::string& Address);
    void NoteFailure(const std::string& Address);
    void NoteSuccess(const std::string& Address);

private:
    struct TState {
        std::deque<uint32_t> Failures; // ticks of the failures within the window
        uint32_t BackOff = 0;
        uint32_t Until = 0;
        uint32_t LastFailure = 0; // ticks of the newest failure
    };
    uint32_t Now() const;
    void Prune(TState& State, uint32_t Now) const;

public:
    // At most this many addresses are tracked; past it, addresses without a running back-off
    // are forgotten first, and then the one whose newest failure is oldest: a new address is
    // always counted, so senders of many forged addresses cannot switch the guard off.
    static constexpr size_t MaxAddresses = 4096;
    size_t TrackedAddresses();

private:

    std::mutex FLock;
    TQVLPasswordLimits FLimits;
    TQVLTransportClock* FClock = nullptr;
    std::unordered_map<std::string, TState> FStates;
};

} // namespace qvl
