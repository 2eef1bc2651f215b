// libFuzzer harness: JSON text from outside read into a record of every kind.

#include <cstdio>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::LoadJsonAndCheck(data, size)) {
        std::fprintf(stderr, "JSON written by a record did not read back to the same text\n");
        __builtin_trap();
    }
    return 0;
}
