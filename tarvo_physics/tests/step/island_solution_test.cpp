/*
 * Tests how an island's members exchange poses with the island's flat solution vector, and which
 * pipelines run before an assembly. The fixture builds bodies from bare registry components and
 * gives each a slice of the vector; the tests gather, scatter and update through those slices and
 * read back states, root transforms and the vector. The later tests replace the pipelines with
 * recorders and compare the recorded calls for each gradient target, with and without worker
 * threads. Jacobian calls go to a list of their own, which is read only after their task has
 * finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/tasks/task_scheduler.h"

#include "rigid/tarvo_rigid.h"
#include "step/tarvo_derived_state.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_solve.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using View = DenseVectorViewOf<float>;
using ConstView = ConstDenseVectorViewOf<float>;

// An island of rigid bodies laid out one after another in the island's vectors, built from
// components alone.
class IslandSolutionTest : public testing::LogCaptureTest {
protected:
    // Appends the body to the island in call order, which is also the order of the slices. The
    // state's translation is that of the centre of mass, so the root transform differs from it
    // when `centerOfMass` is not zero.
    entt::entity AddRigid(const TransformRT& pose, Simd<float, 4> centerOfMass = {}) {
        const entt::entity e = registry.create();
        registry.emplace<TagRigidActor>(e);
        registry.emplace<CRigidState<TimeStep::Current>>(e).value = pose;
        // At an identity stage start the rotation the vectors hold is the orientation itself.
        registry.emplace<CRigidState<TimeStep::StageStart>>(e);
        registry.emplace<CRigidStageRotation>(e);
        const Matrix3Columns unit = {Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
                                     Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
        registry.emplace<CRigidBodyInertia>(e, centerOfMass, 1.0f, unit, 1000.0f);
        registry.emplace<CRootTransform>(e);
        registry.emplace<CDirichletBC<float>>(e);
        // Seven pose floats, three of translation and four of quaternion, against six degrees of
        // freedom: the second body starts at pose 7 but at dof 6.
        Layout(e, 7, 6);
        descendants().actors.push_back(e);
        descendants().rigidActors.push_back(e);
        return e;
    }
    // Gives the member the next slices of both vectors.
    void Layout(entt::entity e, int32_t poseSize, int32_t dofsSize) {
        auto& offset = registry.emplace<CDofOffset>(e);
        offset.dofsOffset = dofs;
        offset.poseOffset = poses;
        auto& info = registry.emplace<CActorDofInfo>(e);
        info.dofsSize = dofsSize;
        info.poseSize = poseSize;
        // Advanced after the offsets are taken, so the totals are the next free positions and,
        // once the members are added, the sizes of both vectors.
        dofs += dofsSize;
        poses += poseSize;
    }
    CIslandDescendants& descendants() { return registry.get<CIslandDescendants>(island); }
    std::vector<float> Gather() {
        // Starting at -1 keeps floats that no member writes recognisable in the result.
        std::vector<float> x(size_t(poses), -1.0f);
        solver::GetSolutions(View(x.data(), poses), registry, Span<const entt::entity>(descendants().actors), 0);
        return x;
    }
    const TransformRT& PoseOf(entt::entity e) { return registry.get<CRigidState<TimeStep::Current>>(e).value; }

    Registry registry;
    // The lambda uses `registry`, and members are initialised in declaration order, so this one
    // must stay below it.
    entt::entity island = [this] {
        const entt::entity e = registry.create();
        registry.emplace<CIslandDescendants>(e);
        return e;
    }();
    int32_t dofs = 0;
    int32_t poses = 0;
};

// The three translation components differ, {1, 2, 3} for t = 1, so swapped ones would show.
TransformRT Pose(float t, Quaternion q) {
    TransformRT pose;
    pose.rotation = q;
    pose.translation = {t, t + 1.0f, t + 2.0f};
    return pose;
}

TEST_F(IslandSolutionTest, GatherAndScatterRoundTripAtEachActorsOffset) {
    const entt::entity a = AddRigid(Pose(1.0f, {0.0f, 0.0f, 0.0f, 1.0f}));
    // A member without a layout and a link with one own no slice.
    const entt::entity noLayout = registry.create();
    descendants().actors.push_back(noLayout);
    const entt::entity link = registry.create();
    registry.emplace<TagRigidActor>(link);
    registry.emplace<TagArticulatedLinkActor>(link);
    // The link has a state and the slice 7 to 13, so a gather that included it would write 50, 51,
    // 52 there instead of leaving -1.
    registry.emplace<CRigidState<TimeStep::Current>>(link).value = Pose(50.0f, {});
    Layout(link, 7, 6);
    descendants().actors.push_back(link);
    const entt::entity b = AddRigid(Pose(10.0f, {0.5f, 0.5f, 0.5f, 0.5f}));
    const entt::entity c = AddRigid(Pose(20.0f, {0.0f, 0.6f, 0.0f, 0.8f}));

    std::vector<float> x = Gather();
    // Body a fills floats 0 to 6, the link's slice 7 to 13 stays at -1, b fills 14 to 20 and c 21
    // to 27. Each slice is the translation followed by the quaternion as x, y, z, w.
    const std::vector<float> expected = {1, 2, 3, 0, 0, 0, 1,           -1, -1, -1, -1, -1, -1, -1,
                                         10, 11, 12, 0.5f, 0.5f, 0.5f, 0.5f, 20, 21, 22, 0, 0.6f, 0, 0.8f};
    EXPECT_EQ(x, expected);

    // One actor into a vector of its own length, based at its offset: the same floats.
    std::vector<float> own(7, -1.0f);
    const entt::entity one[] = {c};
    // The base 21 is taken off c's offset of 21, so its slice lands at index 0.
    solver::GetSolutions(View(own.data(), 7), registry, Span<const entt::entity>(one), 21);
    EXPECT_EQ(own, std::vector<float>(expected.begin() + 21, expected.end()));

    // Scattering stores a non-unit quaternion as it is and leaves the root transforms and links.
    for (float& value : x) {
        // Doubling turns b's quaternion of four halves into four ones, of norm 2, so a scatter
        // that normalised would be caught. It also makes the link's slice -2, which must not reach
        // the link's state.
        value *= 2.0f;
    }
    solver::SetSolutions(registry, Span<const entt::entity>(descendants().actors), ConstView(x.data(), poses));
    EXPECT_TRUE(PoseOf(b).rotation == (Quaternion{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(PoseOf(a).translation == (NdArray<float, 3>{2.0f, 4.0f, 6.0f}));
    EXPECT_TRUE(PoseOf(link) == Pose(50.0f, {}));
    EXPECT_TRUE(registry.get<CRootTransform>(b).worldFromLocal == TransformRT{});
    // A fresh gather has -1 in the link's slice where x holds -2 from the doubling; everything
    // else must come back as scattered.
    std::fill(x.begin() + 7, x.begin() + 14, -1.0f);
    EXPECT_EQ(Gather(), x);

    // An empty member list writes nothing.
    std::vector<float> untouched(3, 5.0f);
    solver::GetSolutions(View(untouched.data(), 3), registry, Span<const entt::entity>(), 0);
    EXPECT_EQ(untouched, std::vector<float>(3, 5.0f));
}

TEST_F(IslandSolutionTest, SlicesOutsideTheVectorAreReportedAndNotTouched) {
    // Held by reference, so the count grows as the test goes on: one report from the gather, a
    // second from the scatter.
    auto& reports = testing::RecordAssertions();
    const entt::entity a = AddRigid(Pose(1.0f, {}));
    AddRigid(Pose(2.0f, {}));
    // The vector ends inside the second actor's slice.
    std::vector<float> x(10, -1.0f);
    solver::GetSolutions(View(x.data(), 10), registry, Span<const entt::entity>(descendants().actors), 0);
    EXPECT_EQ(reports.size(), 1u);
    // The second slice spans 7 to 13, so floats 7 to 9 exist in the vector but must keep their -1:
    // no part of a slice that does not fit is written.
    EXPECT_EQ(std::vector<float>(x.begin() + 7, x.end()), std::vector<float>(3, -1.0f));

    x.assign(10, 9.0f);
    solver::SetSolutions(registry, Span<const entt::entity>(descendants().actors), ConstView(x.data(), 10));
    EXPECT_EQ(reports.size(), 2u);
    // The first slice, 0 to 6, fits and is still scattered; the second body keeps its old x of 2.
    EXPECT_TRUE(PoseOf(a).translation == (NdArray<float, 3>{9.0f, 9.0f, 9.0f}));
    EXPECT_EQ(PoseOf(descendants().actors[1]).translation[0], 2.0f);
}

TEST_F(IslandSolutionTest, NewSolutionAndIncrementUpdateStatesRootsAndTheVector) {
    const entt::entity a = AddRigid(Pose(0.0f, {}), Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f});
    const entt::entity b = AddRigid(Pose(0.0f, {}));
    // b's translation x is prescribed.
    auto& dirichlet = registry.get<CDirichletBC<float>>(b);
    // Index 0 counts within b's own pose, which is float 7 of the island's vector.
    dirichlet.poseIndices.push_back(0);
    dirichlet.poseValues.push_back(-4.0f);

    // A new solution with b's quaternion of norm 2: taken as it stands, and the root follows.
    std::vector<float> x = {1, 2, 3, 0, 0, 0.70710677f, 0.70710677f, 5, 6, 7, 0, 0, 0, 2};
    solver::PostNewSolutionLocalPipeline(registry, island, View(x.data(), poses));
    EXPECT_TRUE(PoseOf(b).rotation == (Quaternion{0.0f, 0.0f, 0.0f, 2.0f}));
    // a's centre of mass sits 1 along its x axis, which the quarter turn points along y.
    const TransformRT& rootA = registry.get<CRootTransform>(a).worldFromLocal;
    // The root is the state's translation less the rotated centre of mass: (1, 2, 3) minus (0, 1,
    // 0) gives (1, 1, 3).
    EXPECT_NEAR(rootA.translation[0], 1.0f, 1e-6f);
    EXPECT_NEAR(rootA.translation[1], 1.0f, 1e-6f);
    EXPECT_EQ(x[13], 2.0f);

    // Zero, empty and NaN increments.
    struct Case {
        std::vector<float> increment;
        bool incrementPath;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A zero or empty increment must leave the solution as given, while a NaN, which is not zero,
    // must take the same path as a real increment. The last case has its 0.5 at index 6, b's first
    // degree of freedom.
    const Case cases[] = {
        {std::vector<float>(12, 0.0f), false},
        {{}, false},
        {{nan, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.increment.size());
        // Made afresh for each case, since the increment path writes corrected values back into
        // it.
        std::vector<float> solution = {1, 2, 3, 0, 0, 0.70710677f, 0.70710677f, 5, 6, 7, 0, 0, 0, 2};
        solver::PostNewIncrementLocalPipeline(registry, island, ConstView(c.increment.data(), int32_t(c.increment.size())),
                                              View(solution.data(), poses));
        if (c.incrementPath) {
            // b's quaternion is normalised and its prescribed x re-imposed, in the states and in
            // the vector.
            EXPECT_FLOAT_EQ(PoseOf(b).rotation.w, 1.0f);
            // Index 13 is b's offset 7 plus 6, the quaternion's w.
            EXPECT_EQ(solution[13], PoseOf(b).rotation.w);
            EXPECT_EQ(PoseOf(b).translation[0], -4.0f);
            EXPECT_EQ(solution[7], -4.0f);
        } else {
            EXPECT_EQ(PoseOf(b).rotation.w, 2.0f);
            EXPECT_EQ(solution[7], 5.0f);
        }
    }
}

// ---- derived state and Jacobians before assembly

// Fake pipelines that record their calls: the ones of the calling thread and those of the
// Jacobian task in separate lists, since the two run concurrently.
struct RecordingPipelines {
    std::vector<std::string> calls;
    std::vector<std::string> taskCalls;
    solver::DerivedStatePipelines pipelines;

    // The pipelines capture references to the lists and to this object, so a recorder must stay
    // where it was built: a copy's pipelines would still write to the original's lists.
    RecordingPipelines() {
        const auto on = [](std::vector<std::string>& list, std::string name) {
            return [&list, name](Registry&, Span<const entt::entity> entities) {
                // The count is part of the entry, so a call with an empty list shows up too, as
                // "blendedDerived 0".
                list.push_back(name + " " + std::to_string(entities.size()));
            };
        };
        const auto onEntity = [this](std::string name) {
            // These pipelines take a single entity, so each entry is one call and carries no
            // count.
            return [this, name](Registry&, entt::entity) { taskCalls.push_back(name); };
        };
        pipelines.compoundDerivedState = on(calls, "compoundDerived");
        pipelines.skinnedDerivedState = on(calls, "skinnedDerived");
        pipelines.blendedDerivedState = on(calls, "blendedDerived");
        pipelines.compoundStateJacobiansStageStart = on(taskCalls, "stateJacobians<StageStart>");
        pipelines.compoundStateJacobiansCurrent = on(taskCalls, "stateJacobians<Current>");
        pipelines.compoundInputJacobiansCurrent = on(taskCalls, "inputJacobians<Current>");
        pipelines.compoundInputJacobiansPrevious = on(taskCalls, "inputJacobians<Previous>");
        pipelines.linkJacobian = onEntity("link");
        pipelines.skinnedJacobians = on(taskCalls, "skinnedJacobians");
        pipelines.blendedJacobians = on(taskCalls, "blendedJacobians");
        pipelines.rodSkinningJacobian = onEntity("rod");
        pipelines.collisionDetection = [this](Registry&, const CIslandDescendants&) { calls.push_back("collisions"); };
        pipelines.contactJacobians = [this](Registry&, GradTarget target, const CIslandDescendants&,
                                            const TaskSemaphore& semaphore) {
            // Waiting first orders the read of `taskCalls` after the task's writes; reading it
            // earlier would be a data race. The size put in the entry then shows how much of the
            // task was done, as "after 5" for target 0.
            semaphore.Wait();
            calls.push_back("contactJacobians " + std::to_string(int(target)) + " after " +
                            std::to_string(taskCalls.size()));
        };
    }
};

using Calls = std::vector<std::string>;

TEST(DerivedStateTest, EachTargetRunsItsPipelinesInOrderWithAnyNumberOfWorkers) {
    Registry registry;
    // Only the tag's type matters, as it picks the component. The entities get nothing else, since
    // the fakes look at no component.
    const auto make = [&](auto tag) {
        const entt::entity e = registry.create();
        registry.emplace<decltype(tag)>(e);
        return e;
    };
    const entt::entity compound = make(TagArticulatedActor{});
    const entt::entity link = make(TagArticulatedLinkActor{});
    const entt::entity body = make(TagRigidActor{});
    const entt::entity rod = make(TagRodActor{});
    const entt::entity skinned = make(TagSoftSkinnedActor{});
    CIslandDescendants mixed;
    mixed.actors = {compound, link, body, rod, skinned};
    mixed.compoundActors = {compound};
    // The link and the plain body share this list, so the single "link" entry expected below shows
    // that the body gets no link Jacobian.
    mixed.rigidActors = {link, body};
    mixed.rodActors = {rod};
    mixed.softSkinnedActors = {skinned};
    CIslandDescendants rigidOnly;
    rigidOnly.actors = {body, link};
    rigidOnly.rigidActors = {body, link};

    struct Case {
        int32_t target;
        Calls calls;
        Calls taskCalls;
    };
    // Target 0 expects five task entries, hence "after 5", and target 1 two, hence "after 2".
    // Target 2 runs nothing, and 3, 4 and 7 run Jacobians without any collision or contact call.
    const Case cases[] = {
        {0,
         {"compoundDerived 1", "skinnedDerived 1", "blendedDerived 0", "collisions", "contactJacobians 0 after 5"},
         {"stateJacobians<Current> 1", "link", "skinnedJacobians 1", "blendedJacobians 0", "rod"}},
        {1, {"collisions", "contactJacobians 1 after 2"}, {"stateJacobians<StageStart> 1", "link"}},
        {2, {}, {}},
        {3, {}, {"inputJacobians<Current> 1", "link"}},
        {4, {}, {"inputJacobians<Previous> 1", "link"}},
        {7, {}, {"stateJacobians<Current> 1", "link"}},
    };
    // With 0 this test creates no scheduler; with 15 one lives until the end of the pass, so the
    // same expectations cover both ways of running the task.
    for (const int workers : {0, 15}) {
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.target) + " with " + std::to_string(workers) + " workers");
            RecordingPipelines fake;
            solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget(c.target), mixed, fake.pipelines);
            EXPECT_EQ(fake.calls, c.calls);
            EXPECT_EQ(fake.taskCalls, c.taskCalls);

            // Without contact work the collisions and contact Jacobians are left out, nothing else.
            RecordingPipelines quiet;
            solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget(c.target), mixed, quiet.pipelines, false);
            Calls withoutContact;
            // The entry for the contact Jacobians also carries a target and a count, so it is
            // matched by its beginning: `rfind` from position 0 finds only a prefix. For target 0
            // the three derived-state calls remain.
            std::copy_if(
                c.calls.begin(), c.calls.end(), std::back_inserter(withoutContact),
                [](const std::string& call) { return call != "collisions" && call.rfind("contactJacobians", 0) != 0; });
            EXPECT_EQ(quiet.calls, withoutContact);
            // No contact pipeline waits on the semaphore here, yet the list is read at once, so
            // the task must have finished by the time the call returns.
            EXPECT_EQ(quiet.taskCalls, c.taskCalls);

            // Rigid bodies and links alone schedule no Jacobian task.
            RecordingPipelines rigidFake;
            // This island has a link too, but no compound actor, so the empty list shows that a
            // link alone does not bring on the link Jacobian.
            solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget(c.target), rigidOnly, rigidFake.pipelines);
            EXPECT_TRUE(rigidFake.taskCalls.empty());
        }
        // The engine's own pipelines return at once on either island.
        for (const Case& c : cases) {
            // The members carry only their tags, so the real pipelines meet entities without any
            // state.
            solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget(c.target), mixed);
        }
    }
}

TEST(DerivedStateTest, WithoutOtherWorkersTheJacobiansRunInlineAndTheSemaphoreStaysDown) {
    Registry registry;
    CIslandDescendants island;
    island.actors = {registry.create()};
    // The entity has no tag, so the expected compound call rests on its place in this list alone.
    island.compoundActors = island.actors;
    RecordingPipelines fake;
    const TaskSemaphore semaphore(0);
    solver::UpdateJacobiansSubpipeline(semaphore, registry, GradTarget::CurrentState, island, fake.pipelines);
    // The rigid and rod lists are empty, so no "link" or "rod" entry appears, while the skinned
    // and blended pipelines are called even with 0 entities.
    EXPECT_EQ(fake.taskCalls, (Calls{"stateJacobians<Current> 1", "skinnedJacobians 0", "blendedJacobians 0"}));
    // The semaphore started at 0 and the inline run left nothing pending on it.
    EXPECT_TRUE(semaphore.IsDone());
}

} // namespace
} // namespace tarvo
