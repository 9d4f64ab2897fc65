// Guards for tests that change process-wide tunables and flags: each gives the old value back
// when the scope ends, also when an assertion ends the test early.
#pragma once

#include <atomic>

#include "platform/ticks.h"

namespace qvl::testkit {

template <typename T> struct TunableValue { using Type = T; };
template <typename T> struct TunableValue<std::atomic<T>> { using Type = T; };

// Saves Tunable (and sets it to Value when given); puts the saved value back at the end.
template <typename T> class ScopedTunable {
public:
    using TValue = typename TunableValue<T>::Type;

    explicit ScopedTunable(T& Tunable) : FTunable(Tunable), FSaved(Tunable) {}
    ScopedTunable(T& Tunable, TValue Value) : ScopedTunable(Tunable) { FTunable = Value; }
    ~ScopedTunable() { FTunable = FSaved; }
    ScopedTunable(const ScopedTunable&) = delete;
    ScopedTunable& operator=(const ScopedTunable&) = delete;

private:
    T& FTunable;
    TValue FSaved;
};

// Lets a test move the tick clock; puts it back unshifted at the end.
class ScopedTickShift {
public:
    ScopedTickShift() = default;
    ~ScopedTickShift() { SetTickCountShift(0); }
    ScopedTickShift(const ScopedTickShift&) = delete;
    ScopedTickShift& operator=(const ScopedTickShift&) = delete;
};

} // namespace qvl::testkit
