#pragma once

// A scene of its own (no workers) for reduced-order actor tests, with the block shapes they make
// their actors from.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo::testing {

class RomSceneTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("rom"));
    }

    entt::basic_registry<entt::entity>& Reg() { return _scene->GetRegistry(); }

    // A cube of edge 0.5 m with cells^3 cells of six tetrahedra.
    ShapeHandle Block(int cells) {
        const TetMesh mesh = SixTetBlock(cells, cells, cells, {0.5f, 0.5f, 0.5f});
        Error error;
        const ShapeHandle shape = _context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // The shape's own models (the reduced models and hierarchies a model file would bring).
    ExperimentalModelData& ModelDataOf(ShapeHandle shape) {
        auto tet = std::dynamic_pointer_cast<const TetrahedralMeshShape>(
            static_cast<const ContextImpl*>(_context.get())->GetShapeSharedPtr(shape));
        EXPECT_NE(tet, nullptr);
        return const_cast<ExperimentalModelData&>(tet->GetExperimentalData());
    }

    // Adds a reduced model to the shape's own models, by name.
    std::shared_ptr<const TetrahedralMeshShape> AddModel(ShapeHandle shape, const std::string& name, rom::RomData data) {
        ModelDataOf(shape).rom.emplace(name, std::move(data));
        return std::dynamic_pointer_cast<const TetrahedralMeshShape>(
            static_cast<const ContextImpl*>(_context.get())->GetShapeSharedPtr(shape));
    }

    static entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }

    ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

} // namespace tarvo::testing
