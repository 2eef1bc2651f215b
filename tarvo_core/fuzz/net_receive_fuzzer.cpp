// libFuzzer harness: the bytes a debug-net peer sends, through the server's receive path.

#include <cstdio>

#include "net_fuzz_targets.h"
#include "tarvo_core/utils/log.h"

// Refused frames are reported through the log; a run would otherwise print lines for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarvo_fuzz::net::ReceiveFromMemory(data, size).roundTripsHeld) {
        std::fprintf(stderr, "A received message did not encode and decode back to the same bytes\n");
        __builtin_trap();
    }
    return 0;
}
