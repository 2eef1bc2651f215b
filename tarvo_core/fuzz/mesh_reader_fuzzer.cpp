// libFuzzer harness: a file of one mesh format (TARVO_FUZZ_MESH_FORMAT, set by the build) read
// from memory, and what is read written and read again.

#include <cstdio>

#include "mesh_readers_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::ReadMeshAndCheck(tarvo_fuzz::MeshFormat::TARVO_FUZZ_MESH_FORMAT, data, size)) {
        std::fprintf(stderr, "A mesh read from the input is inconsistent or does not survive writing\n");
        __builtin_trap();
    }
    return 0;
}
