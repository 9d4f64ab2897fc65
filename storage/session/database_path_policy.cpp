/*
 * Holds two process-wide hooks, a folder resolver and a path policy, and applies them to database
 * file names. The two work apart: resolving a name does not ask the policy, and checking a path
 * does not ask the resolver.
 */
#include "storage/session/database_path_policy.h"

#include <filesystem>
#include <system_error>

#include "core/hook_slot.h"

namespace qvl {

namespace {

// A function-local static is built on first use, so another file's static initialiser can already
// install a hook.
TQVLHookSlot<TQVLDatabasePathPolicy>& PolicySlot() {
    static TQVLHookSlot<TQVLDatabasePathPolicy> slot;
    return slot;
}

TQVLHookSlot<TQVLDatabaseFolderResolver>& ResolverSlot() {
    static TQVLHookSlot<TQVLDatabaseFolderResolver> slot;
    return slot;
}

} // namespace

TQVLDatabaseFolderResolver SetDatabaseFolderResolver(TQVLDatabaseFolderResolver Resolver) {
    return ResolverSlot().Swap(std::move(Resolver));
}

std::string ResolveDatabaseFilePath(const std::string& FileName, TQVLBaseSession* Session) {
    if (FileName.empty() || std::filesystem::path(FileName).is_absolute()) return FileName;
    // Empty and absolute names never reach the resolver. With folder "/data", "a.db" becomes
    // "/data/a.db".
    TQVLDatabaseFolderResolver resolver = ResolverSlot().Get();
    if (!resolver) return FileName;
    const std::string folder = resolver(Session);
    if (folder.empty()) return FileName;
    return (std::filesystem::path(folder) / FileName).string();
}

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
    // An exception from the policy passes through to the caller and so stops the operation.
    policy(Operation, path.string(), Session);
}

} // namespace qvl
