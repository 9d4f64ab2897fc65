// The message table: every message that the system's own code raises, by identifier.
// Raise sites refer to these identifiers and never carry message text of their own.
// Entries are grouped by area; texts are exactly those the system shows.
#pragma once

#include <string_view>

namespace qvl::msg {

// Memory manager
inline constexpr std::string_view InvalidPointer = "Invalid pointer";
inline constexpr std::string_view CannotAllocateBytes = "Cannot alocate 0 bytes";
inline constexpr std::string_view MemoryLimitExceeded = "Memory limit exceeded (Limit = %d bytes)";
inline constexpr std::string_view GetMemError = "GetMem error: %s";
inline constexpr std::string_view MemoryOverrunDetected = "Memory overrun detected";
inline constexpr std::string_view FreeAndNilMemError = "FreeAndNillMem error: %s";
inline constexpr std::string_view ReallocMemError = "ReallocMem error: %s";
inline constexpr std::string_view UnknownGetMemMethod = "Unknown GetMem method type: %d";
inline constexpr std::string_view InvalidBlockSize = "Invalid block size: %d bytes";

// Containers
inline constexpr std::string_view InvalidIndexCount = "Invalid index %d, count = %d";

} // namespace qvl::msg
