#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "app/app.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::studio::bench {

// The studio started without its frame loop, for benchmarks of its services.
class StartedStudio : public OrdwinStudio {
public:
    // The size the benchmarks were measured at, whatever the screen.
    StartedStudio() : OrdwinStudio(kDefaultWindowSize) {}
    void Start() { OnInitialize(); }
    void Finish() { OnShutdown(); }
};

// A started studio whose settings stay out of the user's own (unless XDG_CONFIG_HOME says where);
// null without an X display or a renderer.
inline std::unique_ptr<StartedStudio> StartStudio() {
    if (std::getenv("XDG_CONFIG_HOME") == nullptr) {
        setenv("XDG_CONFIG_HOME", "/tmp/ordwin_studio_bench", 1);
    }
    std::unique_ptr<StartedStudio> studio;
    try {
        studio = std::make_unique<StartedStudio>();
    } catch (const std::exception&) {
        return nullptr; // no X display
    }
    studio->Start();
    if (studio->GetEngine() == nullptr) {
        return nullptr;
    }
    return studio;
}

// A cube of the half size centred at the origin, twelve triangles in one orange section.
inline tarvo_renderer::MeshSection CubeSection(float half) {
    tarvo_renderer::MeshSection cube;
    for (int corner = 0; corner < 8; ++corner) {
        // The corners in the order 0 (-,-,-), 1 (+,-,-), 2 (+,+,-), 3 (-,+,-), then the same at +z.
        const int xy = corner % 4;
        const float x = (xy == 1 || xy == 2) ? half : -half;
        const float y = xy >= 2 ? half : -half;
        const float z = corner >= 4 ? half : -half;
        cube.positions.insert(cube.positions.end(), {x, y, z});
    }
    cube.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                    3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    cube.baseColor = {0.8f, 0.4f, 0.2f, 1.0f};
    return cube;
}

// A paused asynchronous scene of the context stepping a fixed step of that many seconds; null, with
// the benchmark skipped on the context's error, when it cannot be made.
inline tarvo::AsyncScene* CreatePausedFixedStepScene(benchmark::State& state, tarvo::Context* context,
                                                     const char* name, double step) {
    tarvo::Error error;
    tarvo::AsyncScene* async = context->CreateAsyncScenePaused(name, error);
    if (async == nullptr) {
        state.SkipWithError(error.GetMessage());
        return nullptr;
    }
    tarvo::AsyncStepParams params = async->GetAsyncStepParams();
    params.useFixedTimeStep = true;
    params.fixedTimeStepSeconds = step;
    async->SetAsyncStepParams(params, error);
    return async;
}

// The benchmark's iterations over a running scene: each lasts until the counter has seen
// stepsPerIteration more steps. Meanwhile the frame, when given, runs at most 60 times a second,
// as the UI's frames would.
inline void RunStepIterations(benchmark::State& state, const std::atomic<int>& steps, int stepsPerIteration,
                              const std::function<void()>& frame = {}) {
    int target = 0;
    auto nextFrame = std::chrono::steady_clock::now();
    for (auto _ : state) {
        target += stepsPerIteration;
        while (steps.load() < target) {
            if (frame && std::chrono::steady_clock::now() >= nextFrame) {
                nextFrame += std::chrono::microseconds(16667);
                frame();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

// Runs the benchmarks the command line selects, then the cleanup (which shuts the studio down
// before static destruction tears the process down).
inline int RunBenchmarks(int argc, char** argv, const std::function<void()>& cleanup) {
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    cleanup();
    return 0;
}

} // namespace ordwin::studio::bench
