#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"

#include <sched.h>

#include <atomic>
#include <chrono>

#include "tarvo_core/linear_algebra/matrix_operations.h"

namespace tarvo::krylov {

ParallelStatusCheck::ParallelStatusCheck(int32_t numWorkers)
    : numParticipants(numWorkers), partialSums(std::make_shared<std::array<std::vector<float>, 2>>()),
      counters(std::make_shared<std::array<std::atomic<int32_t>, 2>>()) {
    (*partialSums)[0].assign(size_t(std::max(numWorkers, 0)), 0.0f);
    (*partialSums)[1].assign(size_t(std::max(numWorkers, 0)), 0.0f);
    (*counters)[1].store(0);
    (*counters)[0].store(numWorkers, std::memory_order_seq_cst);
}

bool ParallelStartGate::Signal(ParallelStartGate& gate, std::chrono::steady_clock::time_point deadline,
                               int32_t numTasks, bool isLeader) {
    // The leader gives up the places of the planned workers that were not placed.
    if (isLeader) {
        for (int32_t k = numTasks; k < gate.numWorkers; ++k) {
            gate.arrived.Done(1);
            gate.committed.Done(1);
        }
    }
    gate.arrived.Done(1);
    // The others are on their way from idle workers: spin while they usually arrive, then give the
    // processor up between polls, which lets a member still waiting for one run on a busy machine.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (!gate.arrived.IsDone()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        if (now > spinUntil) {
            sched_yield();
        }
    }
    // Each task either commits or withdraws its arrival, never both: once every task has
    // committed no withdrawal can follow, and a withdrawal keeps `arrived` from completing, which
    // every task still waiting below then sees.
    if (gate.arrived.IsDone()) {
        gate.committed.Done(1);
    } else {
        gate.arrived.Add(1);
    }
    while (gate.arrived.IsDone() && !gate.committed.IsDone()) {
    }
    return gate.arrived.IsDone();
}

namespace parallel_pcg {

namespace {

// Polls until the counter satisfies done(value), yielding after every millisecond of polling.
template <typename Done> void SpinUntil(const std::atomic<int32_t>& counter, const Done& done) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (done(counter.load(std::memory_order_acquire))) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() > 999999) {
            sched_yield();
            start = std::chrono::steady_clock::now();
        }
    }
}

// The sum of the first count partial sums in an order that depends on count only: 16 lanes over
// the blocks of 16, then 4 lanes over the blocks of 4, then the tail one by one.
float FixedOrderSum(const float* s, int32_t count) {
    float lanes16[16] = {};
    int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        for (int l = 0; l < 16; ++l) {
            lanes16[l] += s[j + l];
        }
    }
    float lanes4[4] = {};
    for (int l = 0; l < 16; ++l) {
        lanes4[l % 4] += lanes16[l];
    }
    for (; j + 4 <= count; j += 4) {
        for (int l = 0; l < 4; ++l) {
            lanes4[l] += s[j + l];
        }
    }
    float sum = (lanes4[0] + lanes4[2]) + (lanes4[1] + lanes4[3]);
    for (; j < count; ++j) {
        sum += s[j];
    }
    return sum;
}

std::atomic<int64_t> g_attempts{0};
std::atomic<int64_t> g_started{0};

} // namespace

float ChunkDotAndSync(ParallelStatusCheck& check, const float* u, const float* v, int32_t rowBegin, int32_t rowEnd,
                      int32_t taskIndex) {
    const float partial = rowEnd > rowBegin ? details::DotKernel(u + rowBegin, v + rowBegin, rowEnd - rowBegin) : 0.0f;
    std::atomic<int32_t>& c = (*check.counters)[size_t(check.parity)];
    // The buffer is re-armed by the last arrival of the reduction before, once every task has
    // finished reading it two reductions ago.
    SpinUntil(c, [](int32_t value) { return value != 0; });
    std::vector<float>& sums = (*check.partialSums)[size_t(check.parity)];
    sums[size_t(taskIndex)] = partial;
    const int32_t old = c.fetch_sub(1);
    SpinUntil(c, [](int32_t value) { return value == 0; });
    const float sum = FixedOrderSum(sums.data(), check.numParticipants);
    check.parity = (check.parity + 1) % 2;
    if (old == 1) {
        (*check.counters)[size_t(check.parity)].fetch_add(check.numParticipants);
    }
    return sum;
}

StartStatistics GetStartStatistics() {
    return {g_attempts.load(), g_started.load()};
}

void CountStart(bool started) {
    g_attempts.fetch_add(1, std::memory_order_relaxed);
    if (started) {
        g_started.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace parallel_pcg

} // namespace tarvo::krylov
