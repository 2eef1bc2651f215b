// libFuzzer entry over scene state images. Run from the build folder, for example:
//   build/fuzz/bin/tarvo_capture_restore_fuzzer -max_total_time=300 \
//       build/fuzz/capture_corpus tarvo_physics/fuzz/corpus/capture_restore
#include <cstddef>
#include <cstdint>

#include "capture_restore_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvo::fuzz::RunCaptureRestore(data, size);
    return 0;
}
