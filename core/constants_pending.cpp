/*
 * Gives two process-wide cells their storage and initial values.
 */
#include "core/constants_pending.h"

namespace qvl {

std::atomic<bool> CryptoInUse{false};
int32_t DefaultMaxMemoryPageCount = 1000;

} // namespace qvl
