// The message table: every message that the system's own code raises, by identifier.
// Raise sites refer to these identifiers and never carry message text of their own.
// Entries are grouped by area; texts are exactly those the system shows.
#pragma once

#include <string_view>

namespace qvl::msg {

// Memory manager
inline constexpr std::string_view InvalidPointer = "Invalid pointer";
inline constexpr std::string_view CannotAllocateBytes = "Cannot alocate 0 bytes";

// Containers
inline constexpr std::string_view InvalidIndexCount = "Invalid index %d, count = %d";

// Threads and locks
inline constexpr std::string_view CriticalSectionTimeout =
    "Error - critical section timeout exceeded. Elapsed time, ms = %d. Maximum wait time, ms = %d.";
inline constexpr std::string_view SyncInvalidItemNumber =
    "Invalid item number - ItemNo = %d, ItemCount = %d";
// Shared types: scan search conditions and table-info sorting
inline constexpr std::string_view ScanInvalidCondition =
    "Invalid scan condition - indexID = %d, count = %d";
inline constexpr std::string_view ScanInvalidItemNumber =
    "Invalid item number - ItemNo = %d, ItemCount = %d";
inline constexpr std::string_view ScanNilPointerOccured = "Nil pointer occured";
inline constexpr std::string_view ScanPointerIsNil = "Pointer is nil";
inline constexpr std::string_view TableInfoSortingError =
    "Sorting error in TQVLTableInfoArray: i = %d, j = %d, min = %d, max = %d, ItemCount = %d";

} // namespace qvl::msg
