#include "storage/session/database_path_policy.h"

#include <filesystem>
#include <system_error>

#include "core/hook_slot.h"

namespace qvl {

namespace {

TQVLHookSlot<TQVLDatabasePathPolicy>& PolicySlot() {
    static TQVLHookSlot<TQVLDatabasePathPolicy> slot;
    return slot;
}

} // namespace

TQVLDatabasePathPolicy SetDatabasePathPolicy(TQVLDatabasePathPolicy Policy) {
    return PolicySlot().Swap(std::move(Policy));
}

void CheckDatabasePath(TQVLDatabasePathOperation Operation, const std::string& FileName,
                       TQVLBaseSession* Session) {
    TQVLDatabasePathPolicy policy = PolicySlot().Get();
    if (!policy) return;
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(FileName, error);
    if (error) path = std::filesystem::absolute(FileName, error).lexically_normal();
    policy(Operation, path.string(), Session);
}

} // namespace qvl
