#pragma once

#include <memory>

#include "mesh_file_test_util.h"
#include "render_test_util.h"
#include "tarvo_renderer/resource_manager.h"

namespace tarvo_renderer::testing {

// A resource manager on the no-op back-end, with a private temporary folder and a recording log
// sink; the manager goes before the engine.
class ResourceManagerTest : public MeshFileTest {
protected:
    void SetUp() override {
        MeshFileTest::SetUp();
        ASSERT_NE(_engine.get(), nullptr);
        _resources = ResourceManager::Create(_engine.get(), nullptr);
    }
    void TearDown() override {
        _resources.reset();
        MeshFileTest::TearDown();
    }

    NoopEngine _engine;
    std::unique_ptr<ResourceManager> _resources;
};

} // namespace tarvo_renderer::testing
