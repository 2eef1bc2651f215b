// libFuzzer harness: a byte payload from outside read into a record of every kind.

#include <cstdio>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::LoadBytesAndCheck(data, size)) {
        std::fprintf(stderr, "Bytes written by a record did not read back to the same bytes\n");
        __builtin_trap();
    }
    return 0;
}
