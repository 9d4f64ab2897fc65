// Runs a callable that must raise EQVLException and returns the exception for inspection.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "core/qvl_exception.h"

namespace qvl::testkit {

template <typename F> std::optional<EQVLException> CatchNative(F&& f) {
    try {
        f();
    } catch (const EQVLException& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no exception raised";
    return std::nullopt;
}

// The native code raised by f, or 0 when it raised nothing or something else.
template <typename F> int32_t NativeCodeOf(F&& f) {
    auto e = CatchNative(std::forward<F>(f));
    return e ? e->NativeError() : 0;
}

} // namespace qvl::testkit
