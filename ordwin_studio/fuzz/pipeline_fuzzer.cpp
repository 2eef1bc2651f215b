// libFuzzer harness: a processing-pipeline file read, written and read again. Run, for example:
//   build/fuzz/bin/ordwin_pipeline_fuzzer -max_total_time=600 NEW_DIR ordwin_studio/fuzz/corpus/pipeline

#include <cstdio>

#include "pipeline_fuzz_target.h"
#include "tarvo_core/utils/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are logged as errors and warnings: keep them off the fuzzer's output.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ordwin_studio_fuzz::LoadPipelineAndCheck(data, size)) {
        std::fprintf(stderr, "The pipeline reader accepted a file that does not read back\n");
        __builtin_trap();
    }
    return 0;
}
