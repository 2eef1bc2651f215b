// libFuzzer harness: an HDF5 model file image from outside read by the model reader.

#include <cstdio>

#include "model_fuzz_targets.h"
#include "tarvo_core/utils/log.h"

// Input problems are reported through the log; a run would otherwise print lines for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::LoadModelHdf5AndCheck(data, size)) {
        std::fprintf(stderr, "A model read from the input did not read back the same after being written\n");
        __builtin_trap();
    }
    return 0;
}
