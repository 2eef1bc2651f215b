#pragma once

#include <time.h>

// Every thread's CPU time so far (workers spinning for work included), in seconds: divided by
// the steps run, how much of the machine a step takes beside its wall time.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
