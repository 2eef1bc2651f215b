// The live simulation's pose exchange on a synchronous scene: every body's name and pose in every
// buffer, a static body's pose read once and kept for the run, a reset forgetting it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "simulation/pose_exchange.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio {
namespace {

class PoseExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(tarvo::CreateContext(0));
        _scene = _context->CreateScene("exchange");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        // A 0.2 m cube centred on its frame, two outward triangles a face.
        std::vector<float> nodes;
        for (int i = 0; i < 8; ++i) {
            nodes.insert(nodes.end(), {(i & 1) ? 0.1f : -0.1f, (i & 2) ? 0.1f : -0.1f, (i & 4) ? 0.1f : -0.1f});
        }
        const std::vector<int> triangles = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                            2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        tarvo::Error error;
        _shape = _context->CreateTriMeshShape(nodes, triangles, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    tarvo::Actor* Body(const std::string& name, bool isStatic, tarvo::NdArray<float, 3> at) {
        tarvo::RigidActorParams params;
        params.name = name;
        params.shape = _shape;
        params.isStatic = isStatic;
        params.worldFromLocal.translation = at;
        tarvo::Error error;
        tarvo::Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    // One publish of the two bodies and the buffer the UI then takes.
    const PrefabExchangeBuffer& PublishAndTake() {
        const tarvo::ActorHandle handles[] = {_slab->GetHandle(), _box->GetHandle()};
        _exchange.Publish(_scene, {handles, 2}, {}, _identity);
        const PrefabExchangeBuffer* frame = _exchange.TakeFresh();
        EXPECT_NE(frame, nullptr);
        EXPECT_EQ(_exchange.TakeFresh(), nullptr) << "a buffer is taken once";
        return *frame;
    }

    static float Z(const PrefabExchangeBuffer& frame, size_t i) { return frame.transforms[i].translation[2]; }

    std::unique_ptr<tarvo::Context, void (*)(tarvo::Context*)> _context{nullptr, tarvo::DestroyContext};
    tarvo::Scene* _scene = nullptr;
    tarvo::ShapeHandle _shape;
    tarvo::CoordinateSpaceConverter _identity;
    PrefabPoseExchange _exchange;
    tarvo::Actor* _slab = nullptr;
    tarvo::Actor* _box = nullptr;
};

TEST_F(PoseExchangeTest, AStaticBodysPoseIsReadOnceAndKeptInEveryBuffer) {
    _slab = Body("slab", true, {0.0f, 0.0f, -0.025f});
    _box = Body("box", false, {0.0f, 0.0f, 1.0f});
    const PrefabExchangeBuffer& first = PublishAndTake();
    ASSERT_EQ(first.names, (std::vector<std::string>{"slab", "box"}));
    EXPECT_FLOAT_EQ(Z(first, 0), -0.025f);
    EXPECT_FLOAT_EQ(Z(first, 1), 1.0f);

    // Whatever the scene holds for the static body later, the buffers keep its first pose; the
    // moving body's pose is read afresh every time.
    tarvo::Error error;
    _slab->SetRootTransform(tarvo::TransformRT{{}, {0.0f, 0.0f, 5.0f}}, error);
    _box->SetRootTransform(tarvo::TransformRT{{}, {0.0f, 0.0f, 0.5f}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int step = 0; step < 3; ++step) {
        _scene->Step(0.01);
        const PrefabExchangeBuffer& later = PublishAndTake();
        ASSERT_EQ(later.names, (std::vector<std::string>{"slab", "box"}));
        EXPECT_EQ(later.transforms[0].translation, first.transforms[0].translation);
        EXPECT_EQ(later.transforms[0].rotation, tarvo::Quaternion::Identity());
        EXPECT_LT(Z(later, 1), 0.5f) << "the box falls from where it was put";
    }

    // A new run reads it again.
    _exchange.Reset();
    EXPECT_EQ(_exchange.TakeFresh(), nullptr);
    EXPECT_FLOAT_EQ(Z(PublishAndTake(), 0), 5.0f);
}

} // namespace
} // namespace ordwin::studio
