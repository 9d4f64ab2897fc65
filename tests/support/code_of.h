// Runs one step of a test and gives the native code it raised, or its message, for tests that
// expect either outcome.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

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

// The message of the exception the step raised, or "no error".
template <typename TStep> std::string ErrorOf(TStep&& Step) {
    try {
        Step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace qvl::testkit
