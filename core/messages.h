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

// Crypto library: errors, formats, ciphers and hashes
inline constexpr std::string_view DECInvalidFormat = "Input is not an valid %s format.";
inline constexpr std::string_view DECCipherPadded = "Cipher has already been padded, cannot process message";
inline constexpr std::string_view DECCipherInvalidState = "Cipher is not in valid state for this action";
inline constexpr std::string_view DECMessageLength = "Message length for %s must be a multiple of %d bytes";
inline constexpr std::string_view DECInvalidMACMode = "Invalid Cipher mode to compute MAC";
inline constexpr std::string_view DECHashNotInitialized = "Hash must be initialized";
inline constexpr std::string_view DECHashTooManyBits = "Hash function have to many bits processed";
// Shared types: scan search conditions and table-info sorting
inline constexpr std::string_view ScanInvalidCondition =
    "Invalid scan condition - indexID = %d, count = %d";
inline constexpr std::string_view ScanInvalidItemNumber =
    "Invalid item number - ItemNo = %d, ItemCount = %d";
inline constexpr std::string_view ScanNilPointerOccured = "Nil pointer occured";
inline constexpr std::string_view ScanPointerIsNil = "Pointer is nil";
inline constexpr std::string_view TableInfoSortingError =
    "Sorting error in TQVLTableInfoArray: i = %d, j = %d, min = %d, max = %d, ItemCount = %d";

// Compression
inline constexpr std::string_view ZlibError = "ZLib error %d: %s";
inline constexpr std::string_view ZlibNeedDictionary = "need dictionary";
inline constexpr std::string_view ZlibStreamEnd = "stream end";
inline constexpr std::string_view ZlibFileError = "file error";
inline constexpr std::string_view ZlibStreamError = "stream error";
inline constexpr std::string_view ZlibDataError = "data error";
inline constexpr std::string_view ZlibInsufficientMemory = "insufficient memory";
inline constexpr std::string_view ZlibBufferError = "buffer error";
inline constexpr std::string_view ZlibIncompatibleVersion = "incompatible version";
inline constexpr std::string_view BZip2Error = "error %d";
inline constexpr std::string_view BZip2InternalError = "Compression Error %d";

} // namespace qvl::msg
