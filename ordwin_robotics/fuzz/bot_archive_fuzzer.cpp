// libFuzzer harness: a bot archive extracted and its bot loaded. Run, for example:
//   build/fuzz/bin/ordwin_bot_archive_fuzzer -max_total_time=600 NEW_DIR ordwin_robotics/fuzz/corpus/bot_archive

#include <cstdio>

#include "bot_fuzz_targets.h"
#include "tarvo_core/utils/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are logged as errors: keep them off the fuzzer's output.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ordwin_robotics_fuzz::LoadBotInputAndCheck(ordwin_robotics_fuzz::BotInput::Archive, data, size)) {
        std::fprintf(stderr, "An inconsistent bot or extraction was accepted\n");
        __builtin_trap();
    }
    return 0;
}
