// libFuzzer harness: a URDF file read into a bot. Run, for example:
//   build/fuzz/bin/ordwin_urdf_fuzzer -max_total_time=600 NEW_DIR ordwin_robotics/fuzz/corpus/urdf

#include <cstdio>

#include "tarvo_core/utils/log.h"
#include "urdf_fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are logged as errors: keep them off the fuzzer's output.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ordwin_robotics_fuzz::LoadUrdfAndCheck(data, size)) {
        std::fprintf(stderr, "The URDF reader accepted a file into an inconsistent bot\n");
        __builtin_trap();
    }
    return 0;
}
