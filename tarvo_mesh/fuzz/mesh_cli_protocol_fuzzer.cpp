// libFuzzer harness: bytes on the mesh helper's pipes, through both frame decoders and every
// payload reader.

#include <cstdio>

#include "mesh_cli_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::mesh_cli::DecodeFromMemory(data, size).roundTripsHeld) {
        std::fprintf(stderr, "Decoded bytes did not encode back to the same bytes\n");
        __builtin_trap();
    }
    return 0;
}
