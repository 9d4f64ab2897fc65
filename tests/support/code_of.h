// Runs one step of a test and gives the native code it raised, for tests that expect either
// outcome.
#pragma once

#include <cstdint>

#include "core/qvl_exception.h"

namespace qvl::testkit {

// The native code the step raised, or 0 when it raised nothing.
template <typename TStep> int32_t CodeOf(TStep&& Step) {
    try {
        Step();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

} // namespace qvl::testkit
