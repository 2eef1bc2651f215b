#include <benchmark/benchmark.h>

#include <cstdio>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"

// A message on a disabled channel must cost one lock and no formatting; compare it with the
// cheapest formatting a caller could do instead (snprintf into a stack buffer).

static void BM_LogDisabledChannel(benchmark::State& state) {
    for (auto _ : state) {
        TARVO_LOG_VERBOSE("value %d of %s", 42, "name");
    }
}
BENCHMARK(BM_LogDisabledChannel);

static void BM_SnprintfBaseline(benchmark::State& state) {
    char buffer[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "value %d of %s", 42, "name"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnprintfBaseline);

static void BM_LogEnabledChannelNullSink(benchmark::State& state) {
    tarvo::log_impl::SetLogFn(
        [](tarvo::LogChannel, const char* message, const char*, int) { benchmark::DoNotOptimize(message); });
    for (auto _ : state) {
        TARVO_LOG_INFO("value %d of %s", 42, "name");
    }
    tarvo::log_impl::SetLogFn({});
}
BENCHMARK(BM_LogEnabledChannelNullSink);

static void BM_ErrorRecord(benchmark::State& state) {
    for (auto _ : state) {
        tarvo::Error error;
        TARVO_SET_ERROR(error, "failure");
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_ErrorRecord);
