// libFuzzer harness: a file of one mesh format (TARVO_FUZZ_MESH_FORMAT, set by the build) read by
// the renderer's reader, and what it reads written as GLB and read again.

#include <cstdio>

#include "mesh_readers_fuzz_targets.h"
#include "tarvo_core/utils/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers report malformed input as warnings: keep them off the fuzzer's output.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tarvo_renderer_fuzz::MeshFormat;
    if (!tarvo_renderer_fuzz::ReadMeshFileAndCheck(MeshFormat::TARVO_FUZZ_MESH_FORMAT, data, size)) {
        std::fprintf(stderr, "Sections read from the input are not usable or do not survive writing as GLB\n");
        __builtin_trap();
    }
    return 0;
}
