// The critical-section registry: sections that remember who created them and that a thread
// which ends, or is told to end while it waits, can release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/critical_section.h"

namespace qvl {

// The registry's record of one section. The section itself belongs to its creator.
struct TQVLCriticalSection {
    TCriticalSection* CSect = nullptr;
    bool Log = false;  // kept, not read
    std::string Owner; // names the owner, for diagnostics
};

// Adds a record for Section (which its creator has constructed and keeps alive until it calls
// UnregisterCriticalSection).
void RegisterCriticalSection(TCriticalSection& Section, std::string_view Owner, bool Log);

// Enters Section (blocking, re-entrant). With CheckEnter, a registered worker thread waits for a
// section held by another thread by yielding, and gives up every registered section it holds
// itself as soon as it has been told to terminate, so that others can go on.
void EnterRegisteredCriticalSection(TCriticalSection& Section, bool CheckEnter);

// Leaves Section once; a thread that does not hold it changes nothing.
void LeaveRegisteredCriticalSection(TCriticalSection& Section);

// Holds a registered section from construction to the end of the scope.
class TQVLSectionLock {
public:
    TQVLSectionLock(TCriticalSection& Section, bool CheckEnter) : FSection(Section) {
        EnterRegisteredCriticalSection(FSection, CheckEnter);
    }
    ~TQVLSectionLock() { LeaveRegisteredCriticalSection(FSection); }
    TQVLSectionLock(const TQVLSectionLock&) = delete;
    TQVLSectionLock& operator=(const TQVLSectionLock&) = delete;

private:
    TCriticalSection& FSection;
};

// Leaves, on every registered section held by ThreadID, all of its levels. Never raises.
void ReleaseThreadCriticalSections(uint32_t ThreadID) noexcept;

// Removes Section's record. The caller then destroys the section.
void UnregisterCriticalSection(TCriticalSection& Section);

// The record of Section, or nullptr. Valid until the section is unregistered.
const TQVLCriticalSection* FindRegisteredCriticalSection(const TCriticalSection& Section) noexcept;

} // namespace qvl
