/*
 * Computes the CRC name hashes, wraps wide-text mapping and comparison, names the table
 * operations, and holds the process-wide settings with the start-up that completes them. The
 * settings first get compile-time values; InitConstants then overwrites some of them, once per
 * process. The static at the end triggers this before main, but a static initializer in another
 * file may run earlier and see the declared defaults unless it calls InitConstants itself. Plain
 * cells carry no synchronization, whereas the atomic ones may change while other threads read
 * them.
 */
#include "core/constants.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/memory.h"
#include "platform/unicode.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// Name hashes

namespace {

// CRC of UTF-16 code units as little-endian bytes, in chunks so the length never overflows the
// 32-bit count.
uint32_t WideCRC(std::u16string_view S) {
    uint32_t crc = 0;
    uint8_t buffer[1024];
    size_t pos = 0;
    while (pos < S.size()) {
        size_t n = 0;
        // A chunk holds 512 code units, so a text of 1000 units is hashed as 1024 and then 976
        // bytes. Splitting each unit by hand fixes the low byte first on any host.
        for (; n < sizeof(buffer) / 2 && pos < S.size(); ++n, ++pos) {
            buffer[2 * n] = static_cast<uint8_t>(S[pos] & 0xFF);
            buffer[2 * n + 1] = static_cast<uint8_t>(S[pos] >> 8);
        }
        // The running value goes in as the next start. CalcCRC32 adds no inversion of its own, so
        // the chunks give the same result as one pass over the whole text.
        crc = CalcCRC32(crc, buffer, static_cast<int32_t>(2 * n));
    }
    return crc;
}

// CRC from 0 over any number of bytes (CalcCRC32 takes a 32-bit count).
uint32_t BytesCRC(const char* p, size_t n) {
    // 2^30 fits a positive int32_t, which keeps the cast below exact.
    constexpr size_t Chunk = 1u << 30;
    uint32_t crc = 0;
    for (; n > 0;) {
        const size_t step = n < Chunk ? n : Chunk;
        crc = CalcCRC32(crc, p, static_cast<int32_t>(step));
        p += step;
        n -= step;
    }
    return crc;
}

} // namespace

uint32_t GetAnsiStringCRC(std::string_view S, bool CaseInsensitive) {
    if (S.empty()) return 0;
    if (CaseInsensitive) {
        const std::string upper = AnsiUpperCase(S);
        return BytesCRC(upper.data(), upper.size());
    }
    return BytesCRC(S.data(), S.size());
}

uint32_t GetWideStringCRC(std::u16string_view S, bool CaseInsensitive) {
    if (S.empty()) return 0;
    if (CaseInsensitive) return WideCRC(WideUpperCase(S));
    return WideCRC(S);
}

// ---------------------------------------------------------------------------------------------
// Wide text case mapping and comparison

std::u16string WideUpper(std::u16string_view S) {
    return WideUpperCase(S);
}

std::u16string WideLower(std::u16string_view S) {
    return WideLowerCase(S);
}

int32_t WideCompare(std::u16string_view S1, std::u16string_view S2, bool CaseSensitive) {
    // CompareWide takes an ignore-case flag, the opposite of CaseSensitive, hence the negation.
    // Its result is then reduced to its sign.
    const int r = CompareWide(S1, S2, !CaseSensitive);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Last table operations

namespace {

// The operation code is the index, so the order must not change and a new name needs its place
// here and a higher LastTableOperationCount.
constexpr std::array<std::u16string_view, LastTableOperationCount> OperationNameTable = {
    u"CREATE TABLE",    u"INSERT",          u"UPDATE",
    u"DELETE",          u"COMMIT",          u"EMPTY TABLE",
    u"ADD INDEX",       u"DELETE INDEX",    u"EMPTY INDEX",
    u"ADD FOREIGN KEY", u"DROP CONSTRAINT", u"RENAME REFERENCED TABLE",
    u"RENAME TABLE",    u"RENAME FIELD",    u"SET AUTO-INC VALUE",
    u"CREATE VIEW"};

// Evaluated at compile time; the present result is 23, from RENAME REFERENCED TABLE. The fallback
// text of GetOperationName has 17 characters and so fits the same width.
constexpr int32_t LongestOperationName() {
    int32_t longest = 1;
    for (auto name : OperationNameTable)
        if (static_cast<int32_t>(name.size()) > longest)
            longest = static_cast<int32_t>(name.size());
    return longest;
}

} // namespace

constinit const std::array<std::u16string_view, LastTableOperationCount> LastTableOperationNames =
    OperationNameTable;
constinit const int32_t MaxOperationNameLength = LongestOperationName();

std::u16string GetOperationName(uint8_t Operation) {
    if (Operation < LastTableOperationCount)
        return std::u16string(LastTableOperationNames[Operation]);
    return u"UNKNOWN OPERATION";
}

// ---------------------------------------------------------------------------------------------
// Database signature

constinit TQVLSignature DatabaseSignature = {'\0', 'V', 'L', '5'};

// ---------------------------------------------------------------------------------------------
// Operating-system class

constinit uint8_t OSVersionClass = 0;
constinit bool IsWindowsNT = false;

// The low byte is the major version and the next byte the minor: 0x0105 is major 5, minor 1 and
// gives 10. For major 4, minor 0, the high bit decides between 8 and 4. Class 4 is also the result
// for combinations not listed.
uint8_t OSVersionClassOf(uint32_t Version) noexcept {
    const uint32_t major = Version & 0xFF;
    const uint32_t minor = (Version >> 8) & 0xFF;
    const bool notNT = (Version & 0x80000000u) != 0;
    // Tested before the switch, so every major version from 7 up shares the newest class.
    if (major >= 7) return 13;
    switch (major) {
    case 3:
        return 7;
    case 4:
        if (minor == 0 && !notNT) return 8;
        if (minor == 10) return 5;
        if (minor == 90) return 6;
        return 4;
    case 5:
        if (minor == 0) return 9;
        if (minor == 1) return 10;
        if (minor == 2) return 11;
        return 4;
    case 6:
        return 12;
    default:
        return 4;
    }
}

bool IsWindowsNTClass(uint8_t VersionClass) noexcept {
    return VersionClass >= 7 && VersionClass <= 13;
}

void DetectOSVersion() noexcept {
    OSVersionClass = 13;
    IsWindowsNT = IsWindowsNTClass(OSVersionClass);
}

// ---------------------------------------------------------------------------------------------
// Flags and tunables (declared defaults; InitConstants writes the start-up values)

constinit std::atomic<bool> CryptoInUse{false};
constinit std::atomic<bool> IsDesignTime{false};

// With constinit these values are in place before any dynamic initializer runs, so a late
// initialization cannot undo what InitConstants has written.
constinit uint32_t NullValueHash = 0x73B58EAF;
constinit uint32_t ValueHashSeed = 0xDE3C6A08;
constinit uint32_t ParamsHashSeed = 0xF37ADE3B;
constinit int32_t ValueHashByteSumLimit = 10;
constinit int32_t HashValueSize = 4;
constinit int32_t HashValueBitCount = 32;
constinit int32_t HashPointerSize = 4;
constinit std::atomic<int32_t> MaxSyncWaitTime{40960};
constinit int32_t DefaultMemoryPageSize = 4096;
constinit int32_t DefaultTemporaryPageSize = 4096;
constinit int32_t DefaultMemoryTableAllocBy = 1000;
// Stays at this value only when start-up finds no figure for free memory.
constinit int32_t DefaultMaxMemoryPageCount = 1000;
// Start-up replaces this 0 with 1433.
constinit int32_t CompressionThreshold = 0;
constinit std::atomic<int32_t> CacheSweepInterval{10000};
constinit std::atomic<int64_t> CacheMemoryLimit{20971520};
constinit std::atomic<int32_t> MaxPageIdleTime{3600000};
constinit std::atomic<int32_t> CacheManagerSleep{100};
constinit int64_t DefaultMinCacheSize = 1429;
constinit int64_t DefaultMaxCacheSize = 1048576;
// Start-up raises this to 405.
constinit int32_t DefaultMaxSessionCount = 2;
constinit uint32_t MaxTableState = 0xFFFFFFFF;
constinit uint8_t MaxTableMetaDataState = 255;
constinit int32_t NullDate = INT32_MIN;

// ---------------------------------------------------------------------------------------------
// Start-up

int32_t MaxMemoryPageCountFor(int64_t FreeBytes) noexcept {
    // Zero or negative input gives 0. For 8 GiB, 8589934592 / 10 / 4096 gives 209715 pages. The
    // division is done in 64 bits and capped before the narrowing cast.
    const int64_t pages = FreeBytes > 0 ? FreeBytes / 10 / 4096 : 0;
    return static_cast<int32_t>(std::min<int64_t>(pages, std::numeric_limits<int32_t>::max()));
}

void InitConstants() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished, so none returns with the settings
    // half written.
    std::call_once(once, [] {
        CryptoInUse.store(false, std::memory_order_relaxed);
        // Completes the signature; until this runs its first byte is zero, so code that reads or
        // writes a database file header must come after it.
        DatabaseSignature[0] = 'Q';
        DetectOSVersion();
        IsDesignTime.store(false, std::memory_order_relaxed);
        DefaultMaxSessionCount = 405;
        // Start-up value of the shared types.
        CompressionThreshold = 1433;
        // Known before anything allocates, so a temporary page manager made early keeps as many
        // pages as one made later.
        if (const int64_t free = GetAvailablePhysicalMemory(); free > 0)
            DefaultMaxMemoryPageCount = MaxMemoryPageCountFor(free);
    });
}

namespace {

// Runs the start-up before main in every program that uses any of these cells.
[[maybe_unused]] const bool ConstantsStarted = (InitConstants(), true);

} // namespace

} // namespace qvl
