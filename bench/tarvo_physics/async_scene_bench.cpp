#include <benchmark/benchmark.h>

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"

// The asynchronous scene's command queue beside the plain form of the same job: a oneTBB
// concurrent_queue of std::function drained by a thread of its own that sleeps on a condition
// variable. Both run a command that bumps a counter; the caller spins on the counter (the same on
// both sides). The scene is paused, so its loop does no steps, only the per-round debugger call
// of an empty scene.
//   Latency: one command queued and run, round trip.
//   Throughput: 10000 commands queued back to back from one thread, then waited for.
// Run interleaved and repeated, and compare the medians:
//   build/release/bin/tarvo_physics_bench --benchmark_filter=Commands --benchmark_repetitions=10
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

namespace {

constexpr int kBatch = 10000;

// The peer: queue, wake flag and consumer thread.
class TbbCommandLoop {
public:
    TbbCommandLoop() : _thread([this] { Run(); }) {}
    ~TbbCommandLoop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _condition.notify_one();
        _thread.join();
    }

    void Push(std::function<void()> fn) {
        _queue.push(std::move(fn));
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _wake = true;
        }
        _condition.notify_one();
    }

private:
    void Run() {
        std::function<void()> fn;
        for (;;) {
            bool stop = false;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _condition.wait(lock, [this] { return _wake || _stop; });
                _wake = false;
                stop = _stop;
            }
            while (_queue.try_pop(fn)) {
                fn();
                fn = nullptr;
            }
            if (stop) {
                return;
            }
        }
    }

    tbb::concurrent_queue<std::function<void()>> _queue;
    std::mutex _mutex;
    std::condition_variable _condition;
    bool _wake = false;
    bool _stop = false;
    std::thread _thread;
};

void SpinUntil(const std::atomic<int64_t>& counter, int64_t target) {
    while (counter.load(std::memory_order_acquire) < target) {
    }
}

struct AsyncSceneFixture {
    AsyncSceneFixture() : context(tarvo::CreateContext(2)) {
        tarvo::Error error;
        scene = context->CreateAsyncScenePaused("bench", error);
    }
    ~AsyncSceneFixture() { tarvo::DestroyContext(context); }

    tarvo::Context* context;
    tarvo::AsyncScene* scene = nullptr;
};

// One command queued and run, round trip; push(fn) queues fn on the side under test.
template <typename Push> void MeasureLatency(benchmark::State& state, const Push& push) {
    std::atomic<int64_t> ran{0};
    int64_t queued = 0;
    for (auto _ : state) {
        push([&ran] { ran.fetch_add(1, std::memory_order_release); });
        SpinUntil(ran, ++queued);
    }
}

// Batches queued back to back, then waited for.
template <typename Push> void MeasureThroughput(benchmark::State& state, const Push& push) {
    std::atomic<int64_t> ran{0};
    int64_t queued = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            push([&ran] { ran.fetch_add(1, std::memory_order_release); });
        }
        queued += kBatch;
        SpinUntil(ran, queued);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The scene's command takes the scene; the peer's takes nothing. Both wrap the same work.
template <typename Work> auto AsSceneCommand(Work work) {
    return [work](tarvo::Scene*) { work(); };
}

void BM_CommandsLatency_AsyncScene(benchmark::State& state) {
    AsyncSceneFixture fixture;
    MeasureLatency(state, [&](auto work) { fixture.scene->QueueCommand(AsSceneCommand(work)); });
}
BENCHMARK(BM_CommandsLatency_AsyncScene)->UseRealTime();

void BM_CommandsLatency_TbbQueue(benchmark::State& state) {
    TbbCommandLoop loop;
    MeasureLatency(state, [&](auto work) { loop.Push(work); });
}
BENCHMARK(BM_CommandsLatency_TbbQueue)->UseRealTime();

void BM_CommandsThroughput_AsyncScene(benchmark::State& state) {
    AsyncSceneFixture fixture;
    MeasureThroughput(state, [&](auto work) { fixture.scene->QueueCommand(AsSceneCommand(work)); });
}
BENCHMARK(BM_CommandsThroughput_AsyncScene)->UseRealTime();

void BM_CommandsThroughput_TbbQueue(benchmark::State& state) {
    TbbCommandLoop loop;
    MeasureThroughput(state, [&](auto work) { loop.Push(work); });
}
BENCHMARK(BM_CommandsThroughput_TbbQueue)->UseRealTime();

} // namespace
