// Process-wide constants, flags and tunables, the name hashes, wide-text case mapping and
// comparison, the names of the last table operations and the database signature.
//
// The tables are constant; the flags are written by any thread without a lock; the tunables are
// single cells that their readers use and that are written only during start-up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crc32.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// Name hashes

// Hash of an ANSI text: CalcCRC32 from 0 over its bytes, upper-cased first when CaseInsensitive.
// An empty text gives 0.
uint32_t GetAnsiStringCRC(std::string_view S, bool CaseInsensitive);

// Hash of a wide text, the name hash of the whole system: CalcCRC32 from 0 over its UTF-16LE code
// units, upper-cased first when CaseInsensitive. An empty text gives 0.
uint32_t GetWideStringCRC(std::u16string_view S, bool CaseInsensitive);

// ---------------------------------------------------------------------------------------------
// Wide text case mapping and comparison (the system's fixed collation)

std::u16string WideUpper(std::u16string_view S);
std::u16string WideLower(std::u16string_view S);
// -1, 0 or 1. CaseSensitive False compares ignoring case.
int32_t WideCompare(std::u16string_view S1, std::u16string_view S2, bool CaseSensitive);

// ---------------------------------------------------------------------------------------------
// Names of the last table operations, in the order of TQVLLastTableOperation

inline constexpr int LastTableOperationCount = 16;
extern const std::array<std::u16string_view, LastTableOperationCount> LastTableOperationNames;
// Characters of the longest operation name (at least 1).
extern const int32_t MaxOperationNameLength;
// The name of an operation code; "UNKNOWN OPERATION" above the last one.
std::u16string GetOperationName(uint8_t Operation);

// ---------------------------------------------------------------------------------------------
// Database signature: the first 4 bytes of a database file. Held with its first byte zero until
// start-up writes it, so the program image never holds the four signature bytes in a row.

using TQVLSignature = std::array<char, 4>;
extern TQVLSignature DatabaseSignature;

// ---------------------------------------------------------------------------------------------
// Operating-system class

// The class of a platform version number (major version in the low byte, minor in the next, high
// bit set when not of the NT family).
uint8_t OSVersionClassOf(uint32_t Version) noexcept;
// True for the classes 7 to 13.
bool IsWindowsNTClass(uint8_t VersionClass) noexcept;
// Sets OSVersionClass and IsWindowsNT. This platform has no version number of that kind; it is
// always of the newest class, so that the byte-range locks take their full form.
void DetectOSVersion() noexcept;

extern uint8_t OSVersionClass;
extern bool IsWindowsNT;

// ---------------------------------------------------------------------------------------------
// Process-wide flags, read and written by any thread without a lock

// While set, buffers that held data are overwritten before they are freed and new temporary
// files are encrypted.
extern std::atomic<bool> CryptoInUse;
// Set by a component created by an owner that is being designed.
extern std::atomic<bool> IsDesignTime;

// ---------------------------------------------------------------------------------------------
// Process-wide tunables (written only at start-up)

extern uint32_t NullValueHash;            // hash of every NULL value
extern uint32_t ValueHashSeed;            // start value of CalcCRC32 in the value hash
extern uint32_t ParamsHashSeed;           // start value of the hash of an SQL parameter list
extern int32_t ValueHashByteSumLimit;     // values up to this many bytes add their byte sum
extern int32_t HashValueSize;             // bytes of a record hash value in a hash array
extern int32_t HashValueBitCount;         // bits of a record hash value in a hash array
extern int32_t HashPointerSize;           // bytes of the bucket pointer beside each hash key
extern int32_t DefaultMemoryPageSize;     // page size of a new memory page manager (<= 65535)
extern int32_t DefaultTemporaryPageSize;  // page size of a new temporary page manager (<= 65535)
extern int32_t DefaultMemoryTableAllocBy; // allocation step of in-memory tables
extern int32_t DefaultMaxMemoryPageCount; // pages a temporary page manager keeps in memory
extern int32_t CompressionThreshold;      // internal files compress only data larger than this
extern int64_t DefaultMinCacheSize;       // default MinCacheSize of client connections
extern int64_t DefaultMaxCacheSize;       // default MaxCacheSize of client connections
extern int32_t DefaultMaxSessionCount;    // default MaxSessionCount of database options
extern uint32_t MaxTableState;            // a 32-bit change counter at this value wraps to 0
extern uint8_t MaxTableMetaDataState;     // the 8-bit metadata counter wraps to 0 here
extern int32_t NullDate;                  // the engine date that stands for no date

// Tunables that the running engine reads on other threads while a test or an administrator may
// change them: atomics, read relaxed (each is a value of its own, ordered with nothing else).
extern std::atomic<int32_t> MaxSyncWaitTime;    // ms a non-nesting reader/writer lock waits
extern std::atomic<int32_t> CacheSweepInterval; // ms between two sweeps of the page caches
extern std::atomic<int64_t> CacheMemoryLimit;   // bytes held above which idle pages may go
extern std::atomic<int32_t> MaxPageIdleTime;    // ms after which an idle shared page may go
extern std::atomic<int32_t> CacheManagerSleep;  // ms the cache manager sleeps between checks

// ---------------------------------------------------------------------------------------------
// Text constants

inline constexpr uint8_t UTF16LEByteOrderMark[2] = {0xFF, 0xFE};
inline constexpr std::u16string_view WideCRLF = u"\r\n";
inline constexpr std::string_view AnsiLF = "\n";
inline constexpr std::string_view AnsiCR = "\r";
inline constexpr std::string_view AnsiCRLF = "\r\n";
inline constexpr std::string_view AnsiTab = "\t";
inline constexpr std::string_view AnsiGUID = "GUID";

// ---------------------------------------------------------------------------------------------
// Pages a temporary page manager keeps in memory with FreeBytes of free physical memory: a tenth
// of it in 4096-byte pages (FreeBytes div 10 div 4096), at most the largest Int32.
int32_t MaxMemoryPageCountFor(int64_t FreeBytes) noexcept;

// Start-up: writes the signature, the operating-system class and the start-up values of the
// flags and tunables, DefaultMaxMemoryPageCount from the free physical memory among them (kept
// at its declared default when the platform reports none). Runs once before main; later calls do nothing.
void InitConstants();

} // namespace qvl
