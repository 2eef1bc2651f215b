// libFuzzer entry over prefab and scene texts from outside, read strictly and the way files are
// read. Run from the repository, for example:
//   build/fuzz/bin/tarvo_prefab_json_fuzzer -close_fd_mask=1 -max_total_time=600 \
//       build/fuzz/prefab_corpus tarvo_physics/fuzz/corpus/prefab_json
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "prefab_json_fuzz_target.h"
#include "tarvo_core/utils/log.h"

// Input problems are reported through the log; a run would otherwise print lines for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo::fuzz::RunPrefabJson(data, size).roundTripsHeld) {
        std::fprintf(stderr, "A document read from the input did not load back the same after being saved\n");
        __builtin_trap();
    }
    return 0;
}
