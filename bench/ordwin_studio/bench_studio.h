#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "app/app.h"

namespace ordwin::studio::bench {

// The studio started without its frame loop, for benchmarks of its services.
class StartedStudio : public OrdwinStudio {
public:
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
