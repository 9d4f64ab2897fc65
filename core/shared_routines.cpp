/*
 * Provides independent helpers for timing, lock waits, naming, wiping strings, hashing, sorting
 * and dates. The wait level builds on the wrapping tick difference, so a wait may span one wrap of
 * the counter. Name generation keeps a random generator per thread, and the string wipes consult
 * the shared CryptoInUse flag when the caller asks for that. Bad lock parameters and sort ranges
 * raise exceptions.
 */
#include "core/shared_routines.h"

#include <random>
#include <utility>

#include "core/checked_quick_sort.h"
#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "platform/ticks.h"

namespace qvl {

int32_t SafeDiv(int32_t A, int32_t B) noexcept {
    return (A > 0 && B > 0) ? A / B : 0;
}

bool IsRecordIDEqual(const TQVLRecordID& A, const TQVLRecordID& B) noexcept {
    return A.PageNo == B.PageNo && A.PageItemNo == B.PageItemNo;
}

uint32_t GetTicks() noexcept {
    return GetTickCount();
}

// For example, Start 0xFFFFFFF0 and Now 0x00000010 give 32.
uint32_t GetTickDiff(uint32_t Now, uint32_t Start) noexcept {
    // Unsigned arithmetic gives Now - Start when Now >= Start and
    // 0xFFFFFFFF - Start + 1 + Now across one wrap.
    return Now - Start;
}

std::string MakeUniqueName(std::string_view Prefix) {
    // One generator per thread, seeded on the thread's first call, needs no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> below(0, 2147483646);
    const uint32_t r1 = below(generator);
    const uint32_t t1 = GetTicks();
    const uint32_t r2 = below(generator);
    const uint32_t t2 = GetTicks();
    std::string name(Prefix);
    name += std::to_string(r1 ^ t1 ^ r2 ^ t2);
    name += '_';
    name += std::to_string(GetCurrentThreadId());
    return name;
}

void SecureFill(void* P, size_t Size, uint8_t Value) noexcept {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(P);
    for (size_t i = 0; i < Size; ++i)
        p[i] = Value;
    // Keeps the stores even if the compiler could prove the memory is never read again.
    __asm__ __volatile__("" : : "r"(P) : "memory");
}

void WipeAnsiString(std::string& S, bool OnlyWhenCryptoInUse) {
    if (!OnlyWhenCryptoInUse || CryptoInUse.load(std::memory_order_relaxed))
        SecureFill(S.data(), S.size(), 0xFF);
    // The temporary takes the old storage and frees it, which clear() need not do. The fill must
    // come first, while S still has that storage.
    std::string().swap(S);
}

void WipeWideString(std::u16string& S, bool OnlyWhenCryptoInUse) {
    // The size counts code units of two bytes, so 5 characters need 10 bytes filled.
    if (!OnlyWhenCryptoInUse || CryptoInUse.load(std::memory_order_relaxed))
        SecureFill(S.data(), S.size() * sizeof(char16_t), 0xFF);
    std::u16string().swap(S);
}

uint8_t GetByte(uint32_t Value, uint8_t N) noexcept {
    // GetByte(0x11223344, 1) is 0x33. The test also keeps the shift below 32, beyond which it
    // would be undefined.
    return N > 3 ? 0 : static_cast<uint8_t>(Value >> (8 * N));
}

uint32_t MixHashValues(uint32_t A, uint32_t B, uint8_t Selector) noexcept {
    // For each selector, the byte of B that is xored into bytes 3, 2, 1, 0 of A.
    static constexpr uint8_t Order[12][4] = {
        {0, 1, 2, 3}, {0, 3, 1, 2}, {3, 1, 2, 0}, {2, 3, 1, 0}, {2, 0, 3, 1}, {2, 1, 0, 3},
        {3, 0, 2, 1}, {1, 3, 0, 2}, {1, 0, 3, 2}, {0, 3, 2, 1}, {2, 1, 3, 0}, {1, 0, 2, 3}};
    // Selector 13 picks row 1. Each row holds 0 to 3 once, so every byte of B takes part exactly
    // once.
    const uint8_t* p = Order[Selector % 12];
    uint32_t mixed = 0;
    for (int byte = 3; byte >= 0; --byte) {
        const uint32_t b = GetByte(B, p[3 - byte]);
        mixed |= (GetByte(A, static_cast<uint8_t>(byte)) ^ b) << (8 * byte);
    }
    return mixed;
}

bool HasWideChars(std::u16string_view S) noexcept {
    for (char16_t c : S)
        if (c > 0xFF) return true;
    return false;
}

void SortTableInfoArray(TQVLTableInfoArray& Items, int32_t Lo, int32_t Hi) {
    // Returns before the range check, so an empty range such as 0 to -1 is no error. Hi is
    // inclusive: 4 is the highest for five items.
    if (Items.size() < 2 || Lo >= Hi) return;
    if (Lo < 0 || static_cast<size_t>(Hi) >= Items.size()) throw ERangeError();
    const int32_t count = static_cast<int32_t>(Items.size());
    CheckedQuickSort(
        Items, Lo, Hi,
        [](const TQVLTableInfo& a, const TQVLTableInfo& b) {
            return WideCompare(a.TableName, b.TableName, false);
        },
        [count](int32_t i, int32_t j, int32_t Lo, int32_t Hi) {
            throw EQVLException(12131, msg::TableInfoSortingError, {i, j, Lo, Hi, count});
        });
}

uint32_t GetLockTimeOut(const TQVLLockParams& LockParams) {
    int64_t result = LockParams.RetryCount;
    if (LockParams.Delay != 0) {
        // Multiplied in 64 bits so that overflow can be seen: 100000 retries of 30000 ms make
        // 3000000000, above INT32_MAX.
        result = static_cast<int64_t>(LockParams.RetryCount) * LockParams.Delay;
        if (result > INT32_MAX || result < INT32_MIN) throw EIntOverflow();
    }
    if (result < 0) throw ERangeError();
    return static_cast<uint32_t>(result);
}

uint8_t GetWaitLevelAt(uint32_t NowTick, uint32_t StartTick, int32_t MaxWait) noexcept {
    if (MaxWait == 0) return 255;
    const uint32_t elapsed = GetTickDiff(NowTick, StartTick);
    // Tested before the limit, so a MaxWait of 1 still gives level 0 after 1 ms.
    if (elapsed < 2) return 0;
    if (static_cast<int64_t>(elapsed) >= MaxWait) return 255;
    // The added 1 keeps the quotient below 255, leaving that level for an expired wait. MaxWait
    // 1000 gives d = 3 + 1 = 4, so 999 ms is level 249; up to 255 ms, the level is the elapsed
    // time itself.
    const uint32_t d = MaxWait <= 255 ? 1 : static_cast<uint32_t>(MaxWait) / 255 + 1;
    return static_cast<uint8_t>(elapsed / d);
}

uint8_t GetWaitLevel(uint32_t StartTick, int32_t MaxWait) noexcept {
    return GetWaitLevelAt(GetTicks(), StartTick, MaxWait);
}

int32_t GetDaysInMonth(int32_t Month, int32_t Year) noexcept {
    switch (Month) {
    case 2: {
        // Century years need divisibility by 400: 1900 gives 28 days, 2000 gives 29.
        const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
        return leap ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

} // namespace qvl
