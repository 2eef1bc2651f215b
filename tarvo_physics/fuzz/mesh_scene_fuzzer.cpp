// libFuzzer entry over mesh files from outside, read by each mesh reader and dropped into a scene
// as a rigid body with the Auto collider. Run from the repository, for example:
//   build/fuzz/bin/tarvo_mesh_scene_fuzzer -max_total_time=600 build/fuzz/mesh_scene_corpus \
//       tarvo_physics/fuzz/corpus/mesh_scene
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mesh_scene_fuzz_target.h"
#include "tarvo_core/utils/log.h"

// Refusals are reported through the log; a run would otherwise print lines for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo::fuzz::RunMeshScene(data, size).placementsFinite) {
        std::fprintf(stderr, "A body made of the input left the steps with a placement that is not finite\n");
        __builtin_trap();
    }
    return 0;
}
