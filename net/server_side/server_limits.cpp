// What a client can make the server hold or send: reply limits, refused connects and their
// back-off, the connect rate per source, connect challenges and limit reports.
#include "net/server_side/server_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_manager_internal.h"

namespace qvl {

using namespace server_detail;

// Keeps one bounded table entry per remote address and decides from it whether to reply, refuse or
// challenge. NoteRefused writes the refusal count, back-off and challenge time that BackedOff and
// ChallengeNeeded later read, while AllowReply counts replies in the same entries and sweeps out
// idle ones when a new second starts. AllowConnect counts in a separate table, emptied each
// second. FHostsLock guards both tables and the times of the last reports. Connection errors are
// raised only after that lock is released.
bool TQVLServerConnectionManager::AllowReply(const std::string& Host) {
    const int32_t perHost = Limits().UnknownSessionRepliesPerSecond;
    const uint32_t window = FClock->Ticks() / 1000;
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (window != FReplyWindow) {
        FReplyWindow = window;
        FRepliesTotal = 0;
        for (auto it = FHosts.begin(); it != FHosts.end();) {
            it->second.Replies = 0;
            // Only entries that held nothing but a reply count or an expired challenge go. One
            // with refusals or a back-off stays even when its time has passed, because
            // ChallengeNeeded and the next doubling still use it.
            if (it->second.BackOff == 0 && it->second.Refusals == 0 &&
                (it->second.ChallengeUntil == 0 ||
                 static_cast<int32_t>(it->second.ChallengeUntil - FClock->Ticks()) <= 0))
                it = FHosts.erase(it);
            else
                ++it;
        }
        // The flag can only be lowered here; NoteRefused raises it. Until a later second's sweep
        // finds room, ChallengeNeeded demands proof from every address.
        FHostsFull = FHostsFull && FHosts.size() >= MaxHostStates;
    }
    // Bounds all addresses together, each of which may be within its own share. With perHost 5 and
    // a factor of 4, the 21st reply in a second would be refused.
    if (FRepliesTotal >= perHost * ReplyTotalFactor) return false;
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) {
        if (FHosts.size() >= MaxHostStates) return false;
        it = FHosts.emplace(Host, THostState{}).first;
    }
    if (it->second.Replies >= perHost) return false;
    ++it->second.Replies;
    ++FRepliesTotal;
    return true;
}

// Verified tells whether the sender has proved its address. Without proof only a challenge period
// is set; with it the refusal counts towards a back-off, which makes BackedOff return true.
void TQVLServerConnectionManager::NoteRefused(const std::string& Host, bool Verified) {
    const TQVLServerLimits& limits = Limits();
    const uint32_t now = FClock->Ticks();
    std::lock_guard<std::mutex> lock(FHostsLock);
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) {
        if (FHosts.size() >= MaxHostStates) {
            for (auto h = FHosts.begin(); h != FHosts.end();) {
                // The signed difference stays right when the tick counter wraps: an end of 5 seen
                // at 0xFFFFFFF0 gives 21, so it still lies ahead.
                const bool challenging =
                    static_cast<int32_t>(h->second.ChallengeUntil - now) > 0;
                // Making room is harsher than the sweep in AllowReply: refusal counts and expired
                // back-offs are lost too. Only a running back-off or challenge keeps its entry.
                if ((h->second.BackOff == 0 ||
                     static_cast<int32_t>(h->second.BackOffUntil - now) <= 0) &&
                    !challenging)
                    h = FHosts.erase(h);
                else
                    ++h;
            }
            if (FHosts.size() >= MaxHostStates) {
                FHostsFull = true;
                return;
            }
        }
        it = FHosts.emplace(Host, THostState{}).first;
    }
    THostState& st = it->second;
    if (!Verified) {
        // Perhaps forged: it costs the address nothing but the proof of its next UDP connects.
        const uint32_t span = static_cast<uint32_t>(
            std::max(limits.MaxRefusedConnectBackOff, limits.RefusedConnectBackOff));
        // Zero means no challenge is set, so an end that wraps to exactly 0 is stored as 1.
        st.ChallengeUntil = (now + span) == 0 ? 1 : now + span;
        return;
    }
    if (++st.Refusals < RefusedConnectsBeforeBackOff) return;
    // Refusals is not reset, so once the threshold is reached every further verified refusal
    // doubles the wait. Starting at 1000 with a maximum of 5000, the waits run 1000, 2000, 4000,
    // 5000, 5000.
    st.BackOff = st.BackOff == 0
                     ? static_cast<uint32_t>(limits.RefusedConnectBackOff)
                     : std::min<uint32_t>(st.BackOff * 2,
                                          static_cast<uint32_t>(limits.MaxRefusedConnectBackOff));
    st.BackOffUntil = now + st.BackOff;
}

bool TQVLServerConnectionManager::AllowConnect(const std::string& Host, int32_t Port) {
    const uint32_t window = FClock->Ticks() / 1000;
    std::string key = Host;
    key.push_back(':');
    key += std::to_string(Port);
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (window != FConnectWindow) {
        FConnectWindow = window;
        FConnectSources.clear();
    }
    auto it = FConnectSources.find(key);
    if (it == FConnectSources.end()) {
        // Past the table's size (a flood from very many sources) each address counts whole.
        if (FConnectSources.size() >= MaxConnectSources) key = Host;
        // After the fallback to the bare address, emplace returns the entry already there if one
        // exists, so the count goes on instead of starting again.
        it = FConnectSources.emplace(key, 0).first;
    }
    // Counts before comparing, so refused attempts count as well. With a limit of 3, the third
    // connect in a second passes and the fourth fails.
    return ++it->second <= ConnectsPerSourcePerSecond;
}

bool TQVLServerConnectionManager::ChallengeNeeded(const std::string& Host, int32_t Sessions,
                                                  int32_t Pending, int32_t HostPending,
                                                  int32_t HostSessions) {
    const TQVLServerLimits& limits = Limits();
    // Proof is asked of everyone from half of a limit on: with MaxSessions 100, 49 sessions give
    // 98 and pass, 50 give 100 and challenge.
    if (Sessions * 2 >= limits.MaxSessions || Pending * 2 >= limits.MaxPendingConnects ||
        HostPending * 2 >= limits.MaxPendingConnectsPerHost ||
        HostSessions * 2 >= limits.MaxSessionsPerHost)
        return true;
    const uint32_t now = FClock->Ticks();
    std::lock_guard<std::mutex> lock(FHostsLock);
    if (FHostsFull) return true; // the table of addresses is full: every address proves itself
    auto it = FHosts.find(Host);
    if (it == FHosts.end()) return false;
    const THostState& st = it->second;
    return st.Refusals > 0 || st.BackOff != 0 ||
           (st.ChallengeUntil != 0 && static_cast<int32_t>(st.ChallengeUntil - now) > 0);
}

// Slot counts back from the current time slot, 0 being the one SendConnectChallenge uses. At tick
// 40000 the current slot is 40000 >> 14 = 2, and Slot 1 gives the token of slot 1. Nothing is
// stored per token: it is computed from the key, the slot, the address and port, and three header
// IDs, so a change in those inputs calls for another token.
int32_t TQVLServerConnectionManager::ConnectToken(const std::string& Host, int32_t Port,
                                                  const TQVLPacketHeader& Header,
                                                  uint32_t Slot) const {
    // Slots of 16 s: a token holds from 16 to 32 s.
    const uint32_t slot = (FClock->Ticks() >> 14) - Slot;
    return ConnectChallengeToken(FTokenKey, slot, Host, Port, Header.SourceID, Header.ConnectionID,
                                 Header.SessionID);
}

void TQVLServerConnectionManager::SendConnectChallenge(TEntry& Entry,
                                                       const TQVLPacketHeader& Header) {
    // No larger than the connect it answers, so a forged sender gains nothing by reflection.
    TQVLPacketHeader h;
    std::memcpy(h.Signature, ServerPacketSignature, 4);
    h.DestinationID = Header.SourceID;
    h.ConnectionID = Header.ConnectionID;
    h.SessionID = Header.SessionID;
    // The token travels in the RequestID field, so the answer needs no body beyond the header.
    h.RequestID = ConnectToken(Entry.FromHost, Entry.FromPort, Header, 0);
    h.PacketNo = 0;
    h.ControlCode = pccCommandReceived;
    std::vector<uint8_t> packet = HeaderBytes(h);
    SendPacket(Entry.Network, packet, Entry.FromHost, Entry.FromPort);
}

bool TQVLServerConnectionManager::BackedOff(const std::string& Host) {
    const uint32_t now = FClock->Ticks();
    uint32_t backOff = 0;
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        auto it = FHosts.find(Host);
        if (it == FHosts.end() || it->second.BackOff == 0) return false;
        // An expired back-off lets the address through but keeps its length, so the next verified
        // refusal doubles from there.
        if (static_cast<int32_t>(it->second.BackOffUntil - now) <= 0) return false;
        backOff = it->second.BackOff;
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        // One shared key for all addresses: while many are backed off, a single report goes out
        // per interval, naming whichever address came first.
        uint32_t& last = FLastLimitReport["BackOff"];
        if (last == 0 || TicksElapsed(last, now) >= LimitReportInterval) {
            last = now == 0 ? 1 : now;
            report = true;
        }
    }
    if (report)
        DoOnConnectionError(ErrProcessListener, 50503,
                            EQVLException(50503, msg::ConnectsBackedOff,
                                          {Host, static_cast<int64_t>(backOff)})
                                .what());
    return true;
}

// Throttled by Name alone, so within LimitReportInterval a second host hitting the same limit is
// not reported.
void TQVLServerConnectionManager::ReportLimit(const char* Name, int32_t Value,
                                              const std::string& Host) {
    const uint32_t now = FClock->Ticks();
    {
        std::lock_guard<std::mutex> lock(FHostsLock);
        uint32_t& last = FLastLimitReport[Name];
        if (last != 0 && TicksElapsed(last, now) < LimitReportInterval) return;
        // Zero marks a limit not yet reported, so a report at tick 0 is stored as 1.
        last = now == 0 ? 1 : now;
    }
    // Raised outside the lock, so a handler that leads back into these methods does not block on
    // FHostsLock.
    DoOnConnectionError(
        ErrProcessListener, 50502,
        EQVLException(50502, msg::ServerLimitReached,
                      {std::string(Name), static_cast<int64_t>(Value), Host})
            .what());
}

} // namespace qvl
