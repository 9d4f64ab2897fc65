// Small routines shared across the system: tick arithmetic, lock wait levels and time-outs,
// unique names, wiping of secret texts, hash mixing, sorting of table lists and month lengths.
#pragma once

#include <cstdint>
#include <string>

#include "core/shared_types.h"

namespace qvl {

// A div B when both are greater than 0, else 0.
int32_t SafeDiv(int32_t A, int32_t B) noexcept;

bool IsRecordIDEqual(const TQVLRecordID& A, const TQVLRecordID& B) noexcept;

// Milliseconds since start, 32 bits, wrapping.
uint32_t GetTicks() noexcept;
// Time elapsed from Start to Now across at most one wrap of the tick counter.
uint32_t GetTickDiff(uint32_t Now, uint32_t Start) noexcept;

// Prefix, a random decimal number, "_" and the current thread id: different between calls with
// high probability.
std::string MakeUniqueName(std::string_view Prefix);

// Overwrites every byte of S with 0xFF (unless OnlyWhenCryptoInUse is set and CryptoInUse is
// not), then empties S and gives its storage back.
void WipeAnsiString(std::string& S, bool OnlyWhenCryptoInUse);
void WipeWideString(std::u16string& S, bool OnlyWhenCryptoInUse);

// Byte N (0 = lowest) of Value; 0 for N > 3.
uint8_t GetByte(uint32_t Value, uint8_t N) noexcept;

// Folds B into A, byte by byte, in one of 12 byte orders chosen by Selector mod 12.
uint32_t MixHashValues(uint32_t A, uint32_t B, uint8_t Selector) noexcept;

// True when a code unit of S is above 0xFF.
bool HasWideChars(std::u16string_view S) noexcept;

// Sorts Items[Lo..Hi] by TableName, ignoring case. 12131 when a range cannot be split.
void SortTableInfoArray(TQVLTableInfoArray& Items, int32_t Lo, int32_t Hi);

// RetryCount x Delay when Delay is not 0, else RetryCount. A negative result raises ERangeError,
// an overflow of 32 bits EIntOverflow.
uint32_t GetLockTimeOut(const TQVLLockParams& LockParams);

// Level 0..255 of a wait started at StartTick that may last MaxWait ms: 255 at once for MaxWait
// 0, 0 for the first 2 ms, 255 once MaxWait has passed, otherwise elapsed / D where D spreads
// MaxWait over 255 levels.
uint8_t GetWaitLevel(uint32_t StartTick, int32_t MaxWait) noexcept;
// The same at the tick NowTick.
uint8_t GetWaitLevelAt(uint32_t NowTick, uint32_t StartTick, int32_t MaxWait) noexcept;

// Days of Month in Year (any month value other than 2, 4, 6, 9 and 11 has 31).
int32_t GetDaysInMonth(int32_t Month, int32_t Year) noexcept;

// Fills Size bytes at P with Value in a way the compiler cannot leave out.
void SecureFill(void* P, size_t Size, uint8_t Value) noexcept;

} // namespace qvl
