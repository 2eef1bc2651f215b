#pragma once

#include <gtest/gtest.h>

#include <filament/Engine.h>

#include "tarvo_renderer/engine.h"

namespace tarvo_renderer::testing {

// A Filament engine on the no-op back-end: every object can be created and queried, nothing is
// drawn, and no display is needed.
class NoopEngine {
public:
    NoopEngine() : _engine(CreateFilamentEngine(filament::Engine::Backend::NOOP)) {}
    ~NoopEngine() {
        if (_engine != nullptr) {
            filament::Engine::destroy(&_engine);
        }
    }
    NoopEngine(const NoopEngine&) = delete;
    NoopEngine& operator=(const NoopEngine&) = delete;

    filament::Engine* get() const { return _engine; }
    filament::Engine* operator->() const { return _engine; }

private:
    filament::Engine* _engine = nullptr;
};

} // namespace tarvo_renderer::testing
