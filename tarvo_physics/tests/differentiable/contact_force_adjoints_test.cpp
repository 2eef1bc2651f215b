#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "differentiable/tarvo_contact_force_adjoints.h"
#include "system/tarvo_diff_components.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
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
    // With `unqueried`, one more cube beside the stack that reports nothing; the stack stands at
    // x = `x`.
    explicit Stack(int cubes, bool unqueried = false, float x = 0.0f) : _context(CreateContext(0)) {
        Error error;
        _scene = testing::SceneOnGround(_context.get(), "stack", &_ground);
        for (int i = 0; i < cubes; ++i) {
            RigidActorParams params;
            params.name = "cube";
            params.shape =
                testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
            params.mass = 1.0f;
            params.colliderType = ColliderType::Box;
            params.worldFromLocal.translation = {x, 0.0f, 0.05f + 0.1f * float(i)};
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
    size_t cubes() const { return _cubes.size(); }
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

    // One step from s0 with a z force on cube `pushed`: the loss of every cube's centre of mass
    // weighted by `position` and, unless null, its world contact force by `force`.
    float Loss(int pushed, float push, const V3& position, const V3* force) {
        Error error;
        _scene->RestoreState(_s0, false, error);
        Push(pushed, push, error);
        _scene->Step(kH);
        double loss = 0.0;
        for (Actor* cube : _cubes) {
            const NdArray<float, 3> t = cube->GetCenterOfMassTransform(error).translation;
            loss += double(position[0] * t[0] + position[1] * t[1] + position[2] * t[2]);
            if (force != nullptr) {
                const NdArray<float, 3> f = cube->GetContactForceWorld(error);
                loss += double((*force)[0] * f[0] + (*force)[1] * f[1] + (*force)[2] * f[2]);
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return float(loss);
    }

    // The same loss seeded after StepAndPrepare.
    void SeedLoss(const V3& position, const V3* force) {
        Error error;
        const std::array<float, 7> seed = {position[0], position[1], position[2], 0.0f, 0.0f, 0.0f, 0.0f};
        for (Actor* cube : _cubes) {
            diffsim::GetCenterOfMassTransformBackward(cube, Span<const float>(seed.data(), seed.size()), error);
            if (force != nullptr) {
                diffsim::GetContactForceWorldBackward(cube, Span<const float>(force->data(), 3), error);
            }
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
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
// gives back most of the push, at the origin as 32 m out.
TEST(ContactForceAdjointsTest, ASettledCubesContactForceGradientMatchesCentralDifferences) {
    for (const float x : {0.0f, 32.0f}) {
        SCOPED_TRACE(::testing::Message() << "cube at x = " << x << " m");
        Stack stack(1, false, x);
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
}

// The top cube's load on the bottom one: pushing either cube up changes it, and the pair contact
// carries the gradient to both.
TEST(ContactForceAdjointsTest, AStackedPairsForceGradientsMatchCentralDifferences) {
    Stack stack(2);
    const float df = 0.5f;
    std::vector<float> central;
    for (int pushed = 0; pushed < 2; ++pushed) {
        central.push_back(
            (stack.ReportedZ(pushed, df, 1, stack.cube(0)) - stack.ReportedZ(pushed, -df, 1, stack.cube(0))) /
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

// Settled stacks, every cube's centre of mass in the loss, with and without every one's contact
// force as well (whose gradient terms are about 1e6 times larger): the gradients of the loss for a
// z force on the bottom, a middle and the top cube follow central differences, and the adjoint
// solve converges within its limit. Forty cubes make an island of 240 dofs, whose preconditioner
// is a sparse factor; ten make a dense one.
TEST(ContactForceAdjointsTest, StacksGradientsWithAndWithoutAForceLossMatchCentralDifferences) {
    struct Case {
        const char* name;
        int cubes;
        bool forceLoss;
        float push;     // N, the differences' step
        float relative; // tolerance against the largest difference
    };
    // The large gradients first: the reset between the cases must clear them. The forty-cube
    // stack's lower contacts carry up to 39 cubes and are stiffened to that load, and its cubes'
    // corners are felt: their response curves more over the differences' step, so the step is
    // 4 N (with 8 N the top cube's difference was 2.7 % off the adjoint's gradient, with 4 N
    // within 2 %: the curvature, not the gradient).
    const Case cases[] = {{"ten, with contact forces", 10, true, 0.5f, 0.01f},
                          {"ten, centres of mass", 10, false, 2.0f, 0.01f},
                          {"forty, centres of mass", 40, false, 4.0f, 0.02f}};
    const V3 position = {0.3f, -0.5f, 1.0f};
    const V3 force = {0.1f, -0.2f, 1.0f};
    std::unique_ptr<Stack> stack;
    for (const Case& c : cases) {
        if (stack == nullptr || int(stack->cubes()) != c.cubes) {
            stack = std::make_unique<Stack>(c.cubes);
        }
        const int pushed[] = {0, c.cubes / 2, c.cubes - 1};
        const V3* forceSeed = c.forceLoss ? &force : nullptr;
        std::vector<float> central;
        for (const int i : pushed) {
            central.push_back(
                (stack->Loss(i, c.push, position, forceSeed) - stack->Loss(i, -c.push, position, forceSeed)) /
                (2.0f * c.push));
        }
        Error error;
        diffsim::ResetBackPropagation(stack->scene(), error);
        stack->StepAndPrepare();
        stack->SeedLoss(position, forceSeed);
        const std::vector<float> gradients = stack->ForceGradients();
        const diffsim::BackPropagationSceneStats stats = diffsim::GetBackPropagationSceneStats(stack->scene(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_TRUE(stats.converged) << c.name;
        EXPECT_LE(stats.maxIterations, diffsim::BackPropagationSolverParams().maxIter) << c.name;
        float largest = 0.0f;
        for (const float g : central) {
            largest = std::max(largest, std::abs(g));
        }
        for (size_t k = 0; k < central.size(); ++k) {
            EXPECT_NEAR(gradients[size_t(pushed[k])], central[k], c.relative * largest)
                << c.name << ", cube " << pushed[k];
        }
        EXPECT_GT(largest, 0.0f) << c.name;
    }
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
        {stack.cube(0), true, plainCube, Span<const float>(finite.data(), 3), "Invalid ActorHandle."},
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

// ---- the accumulation on records edited by hand

using AsyncRecords = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using SyncRecords = CActiveCollisions<ContactType::Sync, TimeStep::Current>;
using Six = std::array<float, 6>;

// Every record of the entity, both contact types.
std::vector<ActiveCollision*> RecordsOf(Registry& reg, entt::entity e) {
    std::vector<ActiveCollision*> out;
    if (auto* a = reg.try_get<AsyncRecords>(e)) {
        for (ActiveCollision& r : a->value) {
            out.push_back(&r);
        }
    }
    if (auto* s = reg.try_get<SyncRecords>(e)) {
        for (ActiveCollision& r : s->value) {
            out.push_back(&r);
        }
    }
    return out;
}

// Gives every contact of the record an adjoint of its own (mostly along z, where the contacts
// push).
void Fill(ActiveCollision& record) {
    record.forceAdjoints.Resize(record.result.sampleIndices.size());
    for (size_t k = 0; k < record.forceAdjoints.size(); ++k) {
        const float t = 0.1f * float(k % 5);
        record.forceAdjoints[k] = {0.2f - t, t - 0.3f, 1.0f + t};
    }
}

template <GradTarget G> Six Read(Registry& reg, entt::entity e) {
    Six out{};
    const Vector<float>& v = reg.get<CDiffContactGrad<G>>(e).value;
    for (int32_t i = 0; i < 6 && i < v.Rows(); ++i) {
        out[size_t(i)] = v[i];
    }
    return out;
}

bool AllZero(const Six& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Two stacked cubes after their step, prepared; `owner` holds the pair record naming `partner`.
struct PairScene {
    Stack stack{2};
    entt::entity owner = entt::null;
    entt::entity partner = entt::null;
    ActiveCollision* pair = nullptr;

    PairScene() {
        stack.StepAndPrepare();
        Registry& reg = stack.registry();
        const entt::entity cubes[] = {stack.entity(stack.cube(0)), stack.entity(stack.cube(1))};
        for (int i = 0; i < 2 && pair == nullptr; ++i) {
            for (ActiveCollision& r : reg.get<SyncRecords>(cubes[i]).value) {
                if (r.collider == cubes[1 - i] && !r.result.sampleIndices.empty()) {
                    owner = cubes[i];
                    partner = cubes[1 - i];
                    pair = &r;
                }
            }
        }
    }
    Registry& reg() { return stack.registry(); }
    // Only the pair record carries adjoints.
    void FillPairOnly() {
        for (const entt::entity e : {owner, partner}) {
            for (ActiveCollision* r : RecordsOf(reg(), e)) {
                r->forceAdjoints.Clear();
            }
        }
        Fill(*pair);
    }
    void FillAll() {
        for (const entt::entity e : {owner, partner}) {
            for (ActiveCollision* r : RecordsOf(reg(), e)) {
                Fill(*r);
            }
        }
    }
};

// Records without adjoints (empty arrays, or all zero) add nothing, whatever the outputs held.
TEST(ContactForceAdjointsTest, RecordsWithoutAdjointsAddNothing) {
    struct Case {
        const char* name;
        bool empty;
    };
    for (const Case c : {Case{"empty arrays", true}, Case{"zero adjoints", false}}) {
        PairScene scene;
        ASSERT_NE(scene.pair, nullptr);
        Registry& reg = scene.reg();
        scene.FillAll();
        AccumulateContactForceAdjoints(reg);
        ASSERT_FALSE(AllZero(Read<GradTarget::CurrentState>(reg, scene.owner))) << "filled records count";
        for (const entt::entity e : {scene.owner, scene.partner}) {
            for (ActiveCollision* r : RecordsOf(reg, e)) {
                if (c.empty) {
                    r->forceAdjoints.Clear();
                } else {
                    std::fill(r->forceAdjoints.begin(), r->forceAdjoints.end(), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
                }
            }
        }
        AccumulateContactForceAdjoints(reg);
        for (const entt::entity e : {scene.owner, scene.partner}) {
            EXPECT_TRUE(AllZero(Read<GradTarget::CurrentState>(reg, e))) << c.name;
            EXPECT_TRUE(AllZero(Read<GradTarget::PreviousState>(reg, e))) << c.name;
        }
    }
}

// Without the query an actor's one-sided records (those with the ground) count for nothing; its
// pair records still do.
TEST(ContactForceAdjointsTest, TheQueryGatesOnlyTheOneSidedRecords) {
    PairScene scene;
    ASSERT_NE(scene.pair, nullptr);
    Registry& reg = scene.reg();
    const entt::entity bottom = scene.stack.entity(scene.stack.cube(0));
    ASSERT_FALSE(reg.get<AsyncRecords>(bottom).value.empty()) << "the bottom cube meets the ground";
    scene.FillAll();
    AccumulateContactForceAdjoints(reg);
    const Six all = Read<GradTarget::CurrentState>(reg, bottom);
    for (const entt::entity e : {scene.owner, scene.partner}) {
        for (ActiveCollision& r : reg.get<AsyncRecords>(e).value) {
            r.forceAdjoints.Clear();
        }
    }
    AccumulateContactForceAdjoints(reg);
    const Six pairOnly0 = Read<GradTarget::CurrentState>(reg, bottom);
    const Six pairOnly1 = Read<GradTarget::PreviousState>(reg, bottom);
    EXPECT_FALSE(AllZero(pairOnly0));
    EXPECT_NE(all, pairOnly0) << "the ground's records counted while queried";

    scene.FillAll();
    reg.remove<CQueryActorContactForces>(scene.owner);
    reg.remove<CQueryActorContactForces>(scene.partner);
    AccumulateContactForceAdjoints(reg);
    const Six unqueried0 = Read<GradTarget::CurrentState>(reg, bottom);
    const Six unqueried1 = Read<GradTarget::PreviousState>(reg, bottom);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(unqueried0[i], pairOnly0[i]) << i;
        EXPECT_FLOAT_EQ(unqueried1[i], pairOnly1[i]) << i;
    }
}

// The pair record alone: what the partner gets is the exact negative of the owner's force; a
// partner that is not a rigid body with its inertia takes the record out for both sides, and a
// static partner gets nothing while the owner keeps its share.
TEST(ContactForceAdjointsTest, APairRecordsPartnerGetsTheNegativeForceOrNothing) {
    Six reference{};
    {
        PairScene scene;
        ASSERT_NE(scene.pair, nullptr);
        scene.FillPairOnly();
        AccumulateContactForceAdjoints(scene.reg());
        reference = Read<GradTarget::CurrentState>(scene.reg(), scene.owner);
        ASSERT_FALSE(AllZero(reference));
        for (const auto& [owner, partner] : {std::pair{Read<GradTarget::CurrentState>(scene.reg(), scene.owner),
                                                       Read<GradTarget::CurrentState>(scene.reg(), scene.partner)},
                                             std::pair{Read<GradTarget::PreviousState>(scene.reg(), scene.owner),
                                                       Read<GradTarget::PreviousState>(scene.reg(), scene.partner)}}) {
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(partner[i], -owner[i]) << i;
            }
        }
    }
    struct Case {
        const char* name;
        void (*edit)(Registry&, entt::entity);
        bool ownerCounts;
    };
    const Case cases[] = {
        {"not rigid", [](Registry& r, entt::entity e) { r.remove<TagRigidActor>(e); }, false},
        {"no inertia", [](Registry& r, entt::entity e) { r.remove<CRigidBodyInertia>(e); }, false},
        {"static", [](Registry& r, entt::entity e) { r.emplace_or_replace<TagStaticActor>(e); }, true},
    };
    for (const Case& c : cases) {
        PairScene scene;
        ASSERT_NE(scene.pair, nullptr);
        scene.FillPairOnly();
        c.edit(scene.reg(), scene.partner);
        AccumulateContactForceAdjoints(scene.reg());
        EXPECT_TRUE(AllZero(Read<GradTarget::CurrentState>(scene.reg(), scene.partner))) << c.name;
        EXPECT_TRUE(AllZero(Read<GradTarget::PreviousState>(scene.reg(), scene.partner))) << c.name;
        const Six owner = Read<GradTarget::CurrentState>(scene.reg(), scene.owner);
        if (c.ownerCounts) {
            EXPECT_EQ(owner, reference) << c.name;
        } else {
            EXPECT_TRUE(AllZero(owner)) << c.name;
        }
    }
}

// Zeroing takes only entities with both gradient components; one with a single component keeps
// what it held (here the cube beside the stack, which reports nothing).
TEST(ContactForceAdjointsTest, AnEntityWithOneGradientComponentKeepsItsValues) {
    Stack stack(1, true);
    stack.StepAndPrepare();
    Registry& reg = stack.registry();
    const entt::entity single = stack.entity(stack.unqueried());
    const entt::entity both = stack.entity(stack.cube(0));
    reg.remove<CDiffContactGrad<GradTarget::PreviousState>>(single);
    const float held[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    for (const entt::entity e : {single, both}) {
        Vector<float>& v = reg.get<CDiffContactGrad<GradTarget::CurrentState>>(e).value;
        ASSERT_EQ(v.Rows(), 6);
        std::copy(std::begin(held), std::end(held), v.Data());
    }
    AccumulateContactForceAdjoints(reg);
    const Six kept = Read<GradTarget::CurrentState>(reg, single);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), std::begin(held)));
    EXPECT_TRUE(AllZero(Read<GradTarget::CurrentState>(reg, both)));
}

// The stage-start target reads the stage-start rigid state: moving that state's centre of mass
// by d turns the stage-start moments by -d x (the summed force) and leaves the rest alone.
TEST(ContactForceAdjointsTest, TheStageStartTargetTakesItsArmsFromTheStageStartState) {
    Stack stack(1);
    stack.StepAndPrepare();
    Registry& reg = stack.registry();
    const entt::entity cube = stack.entity(stack.cube(0));
    for (ActiveCollision* r : RecordsOf(reg, cube)) {
        Fill(*r);
    }
    AccumulateContactForceAdjoints(reg);
    const Six now = Read<GradTarget::CurrentState>(reg, cube);
    const Six start = Read<GradTarget::PreviousState>(reg, cube);
    const float d = 0.01f;
    reg.get<CRigidState<TimeStep::StageStart>>(cube).value.translation[0] += d;
    AccumulateContactForceAdjoints(reg);
    const Six moved = Read<GradTarget::PreviousState>(reg, cube);
    EXPECT_EQ(Read<GradTarget::CurrentState>(reg, cube), now);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(moved[i], start[i]) << i;
    }
    const float tol = 1e-3f * (std::abs(start[1]) + std::abs(start[2])) + 1e-3f;
    EXPECT_NEAR(moved[3], start[3], tol);
    EXPECT_NEAR(moved[4] - start[4], d * start[2], tol);
    EXPECT_NEAR(moved[5] - start[5], -d * start[1], tol);
    EXPECT_GT(std::abs(start[1]), 1.0f) << "the stage-start force has a y part to turn";
}

// ---- the seeds

// Both getters seed alike when the only partner is the one named; a record with several frames
// seeds every contact through its first.
TEST(ContactForceAdjointsTest, SeedsFollowTheFirstFrameAndAgreeAcrossTheGetters) {
    Stack stack(1);
    stack.StepAndPrepare();
    Registry& reg = stack.registry();
    const entt::entity cube = stack.entity(stack.cube(0));
    const V3 g = {0.25f, -0.5f, 1.0f};
    const auto seeds = [&]() {
        std::vector<float> all;
        for (ActiveCollision* r : RecordsOf(reg, cube)) {
            for (const NdArray<float, 3>& v : r->forceAdjoints) {
                all.insert(all.end(), {v[0], v[1], v[2]});
            }
        }
        return all;
    };
    const auto zero = [&]() {
        for (ActiveCollision* r : RecordsOf(reg, cube)) {
            std::fill(r->forceAdjoints.begin(), r->forceAdjoints.end(), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
        }
    };
    Error error;
    diffsim::GetContactForceWorldBackward(stack.cube(0), Span<const float>(g.data(), 3), error);
    const std::vector<float> all = seeds();
    zero();
    diffsim::GetContactForceFromActorWorldBackward(stack.cube(0), stack.ground(), Span<const float>(g.data(), 3),
                                                   error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(seeds(), all);
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all[0], 0.0f);

    // A quarter turn about z as a second frame of every record.
    zero();
    for (ActiveCollision* r : RecordsOf(reg, cube)) {
        ASSERT_FALSE(r->result.colliderRotations.empty());
        NdArray<Simd<float, 4>, 3> turned = r->result.colliderRotations[0];
        for (size_t c = 0; c < 3; ++c) {
            for (int lane = 0; lane < 4; ++lane) {
                turned[c][lane] = c == 0   ? r->result.colliderRotations[0][1][lane]
                                  : c == 1 ? -r->result.colliderRotations[0][0][lane]
                                           : r->result.colliderRotations[0][2][lane];
            }
        }
        r->result.colliderRotations.push_back(turned);
    }
    diffsim::GetContactForceWorldBackward(stack.cube(0), Span<const float>(g.data(), 3), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(seeds(), all);
}

} // namespace
} // namespace tarvo
