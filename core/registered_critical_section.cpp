/*
 * Keeps one process-wide list of records pointing at critical sections, so that everything a
 * thread holds can be released by its id. Registering appends a record; release, lookup and
 * removal walk the list from newest to oldest, all under the same mutex. Entering a section uses
 * the list only when a waiting worker has been told to terminate and drops its own sections.
 * Release follows the stored pointers, so a section must be unregistered before it is destroyed.
 */
#include "core/registered_critical_section.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/qvl_thread.h"
#include "platform/ticks.h"

namespace qvl {

namespace {

struct SectionRegistry {
    std::mutex Guard;
    std::vector<std::unique_ptr<TQVLCriticalSection>> Items; // in registration order
};

// Never destroyed, so that threads still running while the process exits find it intact.
SectionRegistry& Sections() {
    static SectionRegistry* registry = new SectionRegistry;
    return *registry;
}

} // namespace

void RegisterCriticalSection(TCriticalSection& Section, std::string_view Owner, bool Log) {
    auto record = std::make_unique<TQVLCriticalSection>();
    record->CSect = &Section;
    record->Log = Log;
    record->Owner = std::string(Owner);
    SectionRegistry& registry = Sections();
    std::lock_guard lock(registry.Guard);
    registry.Items.push_back(std::move(record));
}

void EnterRegisteredCriticalSection(TCriticalSection& Section, bool CheckEnter) {
    const uint32_t me = GetCurrentThreadId();
    if (CheckEnter) {
        if (TQVLThread* worker = CurrentRegisteredThread()) {
            do {
                // The owner and the thread with id MainThreadRegistryID skip the wait, so neither
                // gives up its sections here.
                if (Section.OwningThread() == me || me == MainThreadRegistryID) break;
                if (worker->IsTerminated()) ReleaseThreadCriticalSections(me);
                Sleep(0);
            } while (Section.IsHeld());
        }
    }
    // The wait reserves nothing: another thread may take the section after IsHeld returns false,
    // so this can still block.
    Section.Enter();
}

void LeaveRegisteredCriticalSection(TCriticalSection& Section) {
    Section.Leave();
}

void ReleaseThreadCriticalSections(uint32_t ThreadID) noexcept {
    try {
        SectionRegistry& registry = Sections();
        std::lock_guard lock(registry.Guard);
        for (auto it = registry.Items.rbegin(); it != registry.Items.rend(); ++it)
            (*it)->CSect->ReleaseOwnedBy(ThreadID);
    } catch (...) {
    }
}

void UnregisterCriticalSection(TCriticalSection& Section) {
    SectionRegistry& registry = Sections();
    std::lock_guard lock(registry.Guard);
    for (auto it = registry.Items.end(); it != registry.Items.begin();) {
        --it;
        // Of several records for one section the newest goes, the same one the lookup returns.
        if ((*it)->CSect == &Section) {
            registry.Items.erase(it);
            return;
        }
    }
}

const TQVLCriticalSection* FindRegisteredCriticalSection(const TCriticalSection& Section) noexcept {
    try {
        SectionRegistry& registry = Sections();
        std::lock_guard lock(registry.Guard);
        for (auto it = registry.Items.rbegin(); it != registry.Items.rend(); ++it)
            if ((*it)->CSect == &Section) return it->get();
    } catch (...) {
    }
    return nullptr;
}

} // namespace qvl
