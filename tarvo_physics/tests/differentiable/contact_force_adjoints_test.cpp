#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "contact/tarvo_contact.h"
#include "differentiable/tarvo_contact_force_adjoints.h"
#include "differentiable/tarvo_diff_components.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using V3 = std::array<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

constexpr double kH = 0.01;

// 0.1 m cubes of 1 kg stacked on a static plane (the lowest resting on it), settled, every cube
// reporting its contact forces. The start state s0 is captured after settling.
class Stack {
public:
    // With `unqueried`, one more cube beside the stack that reports nothing.
    explicit Stack(int cubes, bool unqueried = false) : _context(CreateContext(0)) {
        Error error;
        _scene = testing::SceneOnGround(_context.get(), "stack", &_ground);
        for (int i = 0; i < cubes; ++i) {
            RigidActorParams params;
            params.name = "cube";
            params.shape =
                testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
            params.mass = 1.0f;
            params.colliderType = ColliderType::Box;
            params.worldFromLocal.translation = {0.0f, 0.0f, 0.05f + 0.1f * float(i)};
            Actor* cube = _scene->CreateRigidActor(params, error);
            cube->RegisterQuery(QueryType::TotalContactForce, error);
            _cubes.push_back(cube);
        }
        if (unqueried) {
            RigidActorParams params;
            params.shape =
                testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
            params.mass = 1.0f;
            params.worldFromLocal.translation = {1.0f, 0.0f, 0.05f};
            _unqueried = _scene->CreateRigidActor(params, error);
        }
        diffsim::MakeSceneDifferentiable(_scene, error);
        for (int k = 0; k < 100; ++k) {
            _scene->Step(kH);
        }
        _s0 = _scene->CaptureState(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Context* context() { return _context.get(); }
    Scene* scene() { return _scene; }
    Actor* cube(int i) { return _cubes[size_t(i)]; }
    Actor* ground() { return _ground; }
    Actor* unqueried() { return _unqueried; }
    Registry& registry() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    entt::entity entity(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(registry(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // One step from s0 with a z force on cube `pushed`; the z of the force `reader` reports from
    // `from` (from every partner when null).
    float ReportedZ(int pushed, float force, int reader, const Actor* from) {
        Error error;
        _scene->RestoreState(_s0, false, error);
        Push(pushed, force, error);
        _scene->Step(kH);
        const NdArray<float, 3> f = from == nullptr ? cube(reader)->GetContactForceWorld(error)
                                                    : cube(reader)->GetContactForceFromActorWorld(from, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return f[2];
    }

    // The step from s0 without pushes, prepared for its backward pass.
    void StepAndPrepare() {
        Error error;
        _scene->RestoreState(_s0, false, error);
        for (int i = 0; i < int(_cubes.size()); ++i) {
            Push(i, 0.0f, error);
        }
        _scene->Step(kH);
        const StateHandle s1 = _scene->CaptureState(error);
        diffsim::PrepareBackPropagate(_scene, s1, _s0, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // After the seeds: the gradient for each cube's z force.
    std::vector<float> ForceGradients() {
        Error error;
        diffsim::BackPropagate(_scene, error);
        std::vector<float> out;
        for (Actor* cube : _cubes) {
            const int dof = 2;
            float g = 0.0f;
            diffsim::SetExternalForcesOnDofsBackward(cube, Span<const int>(&dof, 1), Span<float>(&g, 1), error);
            out.push_back(g);
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }

private:
    void Push(int i, float force, Error& error) {
        const int dof = 2;
        cube(i)->SetExternalForcesOnDofs(Span<const int>(&dof, 1), Span<const float>(&force, 1), error);
    }

    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _ground = nullptr;
    Actor* _unqueried = nullptr;
    std::vector<Actor*> _cubes;
    StateHandle _s0{};
};

const V3 kUp = {0.0f, 0.0f, 1.0f};

// Pushing a resting cube up takes load off the ground: within one stiff step the contact force
// gives back most of the push.
TEST(ContactForceAdjointsTest, ASettledCubesContactForceGradientMatchesCentralDifferences) {
    Stack stack(1);
    const float df = 0.5f;
    const float central =
        (stack.ReportedZ(0, df, 0, nullptr) - stack.ReportedZ(0, -df, 0, nullptr)) / (2.0f * df);
    stack.StepAndPrepare();
    Error error;
    diffsim::GetContactForceWorldBackward(stack.cube(0), Span<const float>(kUp.data(), 3), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float gradient = stack.ForceGradients()[0];
    EXPECT_GE(gradient, -1.01f);
    EXPECT_LE(gradient, -0.5f);
    EXPECT_NEAR(gradient, central, 0.02f * std::abs(central));
}

// The top cube's load on the bottom one: pushing either cube up changes it, and the pair contact
// carries the gradient to both.
TEST(ContactForceAdjointsTest, AStackedPairsForceGradientsMatchCentralDifferences) {
    Stack stack(2);
    const float df = 0.5f;
    std::vector<float> central;
    for (int pushed = 0; pushed < 2; ++pushed) {
        central.push_back((stack.ReportedZ(pushed, df, 1, stack.cube(0)) -
                           stack.ReportedZ(pushed, -df, 1, stack.cube(0))) /
                          (2.0f * df));
    }
    stack.StepAndPrepare();
    Error error;
    diffsim::GetContactForceFromActorWorldBackward(stack.cube(1), stack.cube(0), Span<const float>(kUp.data(), 3),
                                                   error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> gradients = stack.ForceGradients();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(gradients[i], central[i], std::max(0.03f * std::abs(central[i]), 0.01f)) << "cube " << i;
    }
    EXPECT_GT(std::abs(central[1]), 0.5f) << "the top cube's push reaches the pair contact";
}

// Seeds on the two sides of one pair contact land in the same records with opposite signs.
TEST(ContactForceAdjointsTest, TheColliderSideSeedsWithTheOppositeSign) {
    Stack stack(2);
    stack.StepAndPrepare();
    Registry& reg = stack.registry();
    const auto adjoints = [&]() {
        std::vector<float> all;
        for (int i = 0; i < 2; ++i) {
            const entt::entity e = stack.entity(stack.cube(i));
            for (const ActiveCollision& r :
                 reg.get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(e).value) {
                for (const NdArray<float, 3>& v : r.forceAdjoints) {
                    all.insert(all.end(), {v[0], v[1], v[2]});
                }
            }
        }
        return all;
    };
    const std::vector<float> prepared = adjoints();
    ASSERT_FALSE(prepared.empty()) << "the pair has contacts";
    for (const float v : prepared) {
        EXPECT_EQ(v, 0.0f);
    }
    const V3 g = {0.25f, -0.5f, 1.0f};
    Error error;
    diffsim::GetContactForceFromActorWorldBackward(stack.cube(1), stack.cube(0), Span<const float>(g.data(), 3), error);
    const std::vector<float> seeded = adjoints();
    diffsim::GetContactForceFromActorWorldBackward(stack.cube(0), stack.cube(1), Span<const float>(g.data(), 3), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> both = adjoints();
    float largest = 0.0f;
    for (size_t k = 0; k < seeded.size(); ++k) {
        largest = std::max(largest, std::abs(seeded[k]));
        EXPECT_NEAR(both[k], 0.0f, 1e-6f) << k;
    }
    EXPECT_GT(largest, 0.0f);
}

// A cube in the air has no contacts: its seeds go nowhere and the force gradient stays zero;
// records without adjoints add nothing.
TEST(ContactForceAdjointsTest, NoContactsGiveNoGradient) {
    ContextPtr context(CreateContext(0));
    Error error;
    Scene* scene = testing::BackwardEulerScene(context.get(), "air");
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    params.mass = 1.0f;
    Actor* cube = scene->CreateRigidActor(params, error);
    cube->RegisterQuery(QueryType::TotalContactForce, error);
    diffsim::MakeSceneDifferentiable(scene, error);
    const StateHandle s0 = scene->CaptureState(error);
    scene->Step(kH);
    const StateHandle s1 = scene->CaptureState(error);
    diffsim::PrepareBackPropagate(scene, s1, s0, error);
    diffsim::GetContactForceWorldBackward(cube, Span<const float>(kUp.data(), 3), error);
    diffsim::BackPropagate(scene, error);
    const int dof = 2;
    float g = 1.0f;
    diffsim::SetExternalForcesOnDofsBackward(cube, Span<const int>(&dof, 1), Span<float>(&g, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(g, 0.0f);
}

TEST(ContactForceAdjointsTest, RefusalsAddNothing) {
    Stack stack(1, true);
    Actor* unqueried = stack.unqueried();
    Error setUp;
    // A queried cube in a scene that is not differentiable.
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(stack.context(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, setUp);
    params.mass = 1.0f;
    Scene* plain = testing::SceneOnGround(stack.context(), "plain");
    Actor* plainCube = plain->CreateRigidActor(params, setUp);
    plainCube->RegisterQuery(QueryType::TotalContactForce, setUp);
    ASSERT_TRUE(setUp.IsOK()) << setUp.GetMessage();
    stack.StepAndPrepare();

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const V3 finite = {0.0f, 0.0f, 1.0f};
    const V3 notFinite = {0.0f, nan, 1.0f};
    struct Case {
        Actor* actor;
        bool fromActor;
        const Actor* other;
        Span<const float> grad;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, false, nullptr, Span<const float>(finite.data(), 3), "Invalid actor"},
        {stack.cube(0), true, nullptr, Span<const float>(finite.data(), 3), "Invalid actor"},
        {plainCube, false, nullptr, Span<const float>(finite.data(), 3), "The scene is not differentiable"},
        {stack.cube(0), false, nullptr, Span<const float>(finite.data(), 2), "gradOutput size must be 3."},
        {stack.cube(0), true, stack.ground(), Span<const float>(notFinite.data(), 3), "gradOutput must be finite."},
        {unqueried, false, nullptr, Span<const float>(finite.data(), 3), "No contact query."},
    };
    for (const Case& c : cases) {
        Error error;
        if (c.fromActor) {
            diffsim::GetContactForceFromActorWorldBackward(c.actor, c.other, c.grad, error);
        } else {
            diffsim::GetContactForceWorldBackward(c.actor, c.grad, error);
        }
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
    // An error already set makes the call do nothing.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    diffsim::GetContactForceWorldBackward(stack.cube(0), Span<const float>(finite.data(), 3), earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");

    const auto& records =
        stack.registry().get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(stack.entity(stack.cube(0)));
    size_t contacts = 0;
    for (const ActiveCollision& r : records.value) {
        ASSERT_EQ(r.forceAdjoints.size(), r.result.sampleIndices.size());
        contacts += r.forceAdjoints.size();
        for (const NdArray<float, 3>& v : r.forceAdjoints) {
            EXPECT_EQ(v[0], 0.0f);
            EXPECT_EQ(v[1], 0.0f);
            EXPECT_EQ(v[2], 0.0f);
        }
    }
    EXPECT_GT(contacts, 0u) << "the cube rests on the ground";
}

} // namespace
} // namespace tarvo
