// The libFuzzer entry of one target, chosen when the program is built (QVL_FUZZ_TARGET).
#include <cstdio>
#include <cstdlib>

#include "fuzz/readers.h"

#ifndef QVL_FUZZ_TARGET
#error "QVL_FUZZ_TARGET names the target of this program"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const qvl::fuzz::TFuzzTarget* target = [] {
        const qvl::fuzz::TFuzzTarget* t = qvl::fuzz::FindFuzzTarget(QVL_FUZZ_TARGET);
        if (t == nullptr) {
            std::fprintf(stderr, "no fuzz target named %s\n", QVL_FUZZ_TARGET);
            std::abort();
        }
        return t;
    }();
    target->Run(Data, Size);
    return 0;
}
