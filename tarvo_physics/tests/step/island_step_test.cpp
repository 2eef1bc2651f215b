/*
 * Exercises one island's implicit step, its residual and derivative assembly, its prescribed rows
 * and its bookkeeping against values worked out by hand for rigid cubes. Most tests follow one
 * path: create bodies, call BeginStep to copy states and lay out islands, look up the island, then
 * step it or assemble it directly. Results are read back from registry components, which the
 * fixture, the solver and the tests share. Direct pipeline calls take replaceable hooks, which let
 * the later tests record what runs and in which order. Islands must be laid out before they are
 * looked up, so bodies and the single-island switch come before BeginStep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"

#include "tarvo_core/tasks/task_scheduler.h"

#include "contact/tarvo_contact.h"
#include "step/tarvo_contact_pipelines.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_scene_recorder.h"
#include "step/tarvo_derived_state.h"
#include "step/tarvo_free_body_batch.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_solve.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "testing/rigid_fixtures.h"

// One island's step, assembly and Dirichlet rows on rigid bodies made by the scene.

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// Keeps the bodies of the current scene in creation order, so that BeginStep can advance each of
// them. References returned by Pose, Vel and Descendants point into the registry and show the
// latest state after a step, so copy a value that has to survive one.
class IslandStepTest : public testing::RigidSceneTest {
protected:
    // A unit cube (mass 1000) at `position` moving at `velocity`.
    entt::entity Body(const Vec3& position, const Vec3& velocity = {0, 0, 0}) {
        RigidActorParams params;
        params.name = "body" + std::to_string(_bodies.size());
        Error error;
        Actor* actor = _scene->CreateRigidActorImpl(params, false, true, testing::MeshShape(testing::BoxMesh({1, 1, 1})),
                                                    error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        const auto e = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
        // The pose and velocity go into the current state alone. BeginStep hands current and
        // previous states to the increment, so a body needs a BeginStep before its first Step.
        Reg().get<CRigidState<TimeStep::Current>>(e).value.translation = position;
        auto& v = Reg().get<CRigidVel<TimeStep::Current>>(e).value;
        v.vcom = {velocity[0], velocity[1], velocity[2], 0.0f};
        _bodies.push_back(e);
        // Handles are needed to destroy an actor later. Plain assignment replaces an entry left by
        // an earlier scene, whose entity may have had the same value, because NewScene clears the
        // body list but not this map.
        _handles[e] = actor->GetHandle();
        return e;
    }

    // Lays the islands out and starts a step of size h as the scene's pre-step would.
    void BeginStep(double h) {
        // The step size lives in the scene's context as a double, while most expectations compute
        // with a float h.
        Reg().ctx().get<CSceneTime>()._deltaSeconds = h;
        // Each listed entity must still exist in the current registry. A test that destroys a body
        // therefore has to take it out of _bodies before the next call.
        for (const entt::entity e : _bodies) {
            rigid::EntityIncrementStep(Reg().get<CRigidState<TimeStep::Current>>(e),
                                       Reg().get<CRigidVel<TimeStep::Current>>(e),
                                       Reg().get<CRigidState<TimeStep::Previous>>(e),
                                       Reg().get<CRigidVel<TimeStep::Previous>>(e));
        }
        // Runs after the states are advanced. Island look-ups made by a test come after this call,
        // since it assigns the bodies to islands.
        island::PreStep(Reg());
    }
    entt::entity IslandOf(entt::entity e) { return Reg().get<CIslandMemberInfo>(e).island; }
    const CIslandDescendants& Descendants(entt::entity island) { return Reg().get<CIslandDescendants>(island); }
    // The tests see true from a step whose stages converged, and false from a diverged one or from
    // an empty descendant list.
    bool Step(entt::entity island) { return solver::StepIslandNewtonAsync(Reg(), island, Descendants(island)); }
    // Writes to the context of the current scene's registry, so a test that opens a new scene sets
    // the method after NewScene.
    void SetMethod(IntegrationMethod method) { Reg().ctx().get<CSimulationParams>().integrationMethod = method; }
    Vec3 Gravity() {
        const auto& g = Reg().ctx().get<CSceneGravity>().value;
        return {g[0], g[1], g[2]};
    }
    const TransformRT& Pose(entt::entity e) { return Reg().get<CRigidState<TimeStep::Current>>(e).value; }
    const RigidBodyVel& Vel(entt::entity e) { return Reg().get<CRigidVel<TimeStep::Current>>(e).value; }

    // Continues in a new, empty scene of the same context.
    void NewScene() {
        // The counter is raised before use, giving "scene1", "scene2" and so on, so the names do
        // not repeat within a test.
        _scene = static_cast<SceneImpl*>(_context->CreateScene("scene" + std::to_string(++_scenes)));
        // The old entities belong to the previous scene's registry; BeginStep would otherwise look
        // them up in the new one.
        _bodies.clear();
    }
    // Runs fn with the given number of worker threads (0: everything inline on this thread).
    template <typename Fn> auto WithWorkers(int workers, Fn fn) {
        // The result is held in a local so that the single-threaded mode is popped before
        // returning. For that reason fn must return a value, even a dummy one.
        if (workers == 0) {
            TaskScheduler::PushLocalSingleThreadedMode();
            auto result = fn();
            TaskScheduler::PopLocalSingleThreadedMode();
            return result;
        }
        // The scheduler lives until fn has returned, so the worker threads are there for the whole
        // call.
        TaskScheduler scheduler(workers);
        return fn();
    }

    std::vector<entt::entity> _bodies;
    std::map<entt::entity, ActorHandle> _handles;
    int _scenes = 0;
};

TEST_F(IslandStepTest, EachMethodLeavesOneRecordPerStageAndBackwardEulerFallsFreely) {
    struct Case {
        IntegrationMethod method;
        size_t stages;
    };
    // Each method gets a fresh scene, so no body or island from the case before takes part. DIRK33
    // has three stages and must leave three records; the other two leave one.
    for (const Case& c : {Case{IntegrationMethod::BackwardEuler, 1}, Case{IntegrationMethod::BDF2, 1},
                          Case{IntegrationMethod::DIRK33, 3}}) {
        SCOPED_TRACE(int(c.method));
        NewScene();
        SetMethod(c.method);
        const Vec3 t0 = {1.0f, 2.0f, 3.0f};
        const Vec3 v0 = {0.5f, -1.0f, 2.0f};
        const entt::entity body = Body(t0, v0);
        const float h = 0.01f;
        BeginStep(h);
        const entt::entity island = IslandOf(body);
        EXPECT_TRUE(Step(island));
        const auto& stats = Reg().get<CIslandSolverStats>(island).stages;
        // Asserted rather than expected, because the loop below would pass without checking
        // anything if there were no records.
        ASSERT_EQ(stats.size(), c.stages);
        for (const auto& record : stats) {
            EXPECT_EQ(record.convergence, int32_t(ConvergenceStatus::Converged));
            // Even plain free fall needs at least one Newton iteration, since the solve starts
            // away from its solution.
            EXPECT_GE(record.iterations, 1);
        }
        const auto& status = Reg().get<CConvergenceStatus>(body);
        EXPECT_EQ(status.stepStatus, ConvergenceStatus::Converged);
        EXPECT_EQ(status.stageStatus, ConvergenceStatus::Converged);
        const Vec3 g = Gravity();
        for (size_t i = 0; i < 3; ++i) {
            // Every method integrates free fall exactly enough at this step.
            EXPECT_NEAR(Vel(body).vcom[i], v0[i] + h * g[i], 1e-3f) << i;
            // Backward Euler moves the body with the end-of-step velocity, so the position gains h
            // * (v0 + h * g) and the h * h * g term has no factor of one half. On the y axis this
            // gives 2 - 0.01 + 0.0001 * g. The other methods place the body differently, so their
            // positions are not compared.
            if (c.method == IntegrationMethod::BackwardEuler) {
                EXPECT_NEAR(Vel(body).vcom[i], v0[i] + h * g[i], 2e-5f) << i;
                EXPECT_NEAR(Pose(body).translation[i], t0[i] + h * v0[i] + h * h * g[i], 2e-6f) << i;
            }
        }
    }
}

// The island's footprint after its step, checked to be sorted whole lines within the bounds.
solver::IslandWorkFootprint SortedFootprint(const Registry& registry, entt::entity island) {
    const solver::IslandWorkFootprint footprint = solver::FootprintOfIslandWork(registry, island);
    EXPECT_GT(footprint.count, 0u);
    EXPECT_LE(footprint.count, solver::IslandWorkFootprint::kMaxRanges);
    // The line limit applies to the sum over all ranges, not to each range, so the lengths are
    // added up here.
    uint32_t lines = 0;
    for (uint32_t r = 0; r < footprint.count; ++r) {
        lines += footprint.lines[r];
        // Range starts are byte addresses while lengths count lines of 64 bytes, hence the factor
        // 64 in the checks.
        EXPECT_EQ(footprint.begin[r] % 64, 0u) << r;
        EXPECT_GT(footprint.lines[r], 0u) << r;
        // A range of two lines at 0 ends at 128. The next must start beyond 192, so at 256 or
        // later once aligned: a gap of one line would have been merged.
        if (r > 0) {
            // Ranges that touch or are a line apart are one range.
            EXPECT_GT(footprint.begin[r], footprint.begin[r - 1] + 64 * uintptr_t(footprint.lines[r - 1]) + 64) << r;
        }
    }
    EXPECT_LE(lines, solver::IslandWorkFootprint::kMaxLines);
    return footprint;
}

// Tests a single address against half-open ranges: two lines from 128 cover 128 to 255, and 256 is
// outside. It says nothing about an object's full extent, so callers that care about the end of a
// buffer pass its last element too.
bool Covered(const solver::IslandWorkFootprint& footprint, const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (uint32_t r = 0; r < footprint.count; ++r) {
        if (a >= footprint.begin[r] && a < footprint.begin[r] + 64 * uintptr_t(footprint.lines[r])) {
            return true;
        }
    }
    return false;
}

TEST_F(IslandStepTest, TheFootprintOfAnIslandsWorkCoversWhatItsStepKeepsInSortedLines) {
    const entt::entity body = Body({0, 0, 1}, {1, 0, 0});
    Body({5, 0, 1});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);
    // The footprint is built from what an earlier step left behind, so an island that is laid out
    // but not yet stepped has an empty one.
    EXPECT_EQ(solver::FootprintOfIslandWork(Reg(), island).count, 0u) << "nothing is kept before the first step";
    ASSERT_TRUE(Step(island));

    const solver::IslandWorkFootprint footprint = SortedFootprint(Reg(), island);
    // With this flag false the ranges are expected to describe the island solve's kept work and
    // its actors' blocks, which the checks below look for.
    EXPECT_FALSE(footprint.freeBody);
    const auto* work = Reg().get<CIslandSolverStats>(island).work.get();
    EXPECT_TRUE(Covered(footprint, work));
    const CActorSnle& snle = Reg().get<CActorSnle>(body);
    EXPECT_TRUE(Covered(footprint, &snle));
    EXPECT_TRUE(Covered(footprint, snle.fullResidual.Data()));
    // The first and the last residual entry are both checked, because a footprint that stopped at
    // the first line of the buffer would pass the check on its start.
    EXPECT_TRUE(Covered(footprint, snle.fullResidual.Data() + snle.fullResidual.Rows() - 1));
    const auto& weights = Reg().get<CActorConvergenceWeights>(body);
    EXPECT_TRUE(Covered(footprint, weights.values.Data()));
}

// An island of one free body is stepped in the free-body batch, which reads the body's components
// rather than the island solve's kept work: its footprint is those.
TEST_F(IslandStepTest, TheFootprintOfAFreeBodysIslandCoversTheComponentsItsBatchStepReads) {
    const entt::entity body = Body({0, 0, 1}, {1, 0, 0});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);
    ASSERT_TRUE(Step(island));
    // Makes sure the body really takes the free-body path; the list below would not be the right
    // one for an ordinary island solve.
    ASSERT_NE(solver::FreeBodyOf(Reg(), island, Descendants(island)), nullptr) << "a lone body is free";

    const solver::IslandWorkFootprint footprint = SortedFootprint(Reg(), island);
    EXPECT_TRUE(footprint.freeBody);
    const auto& states = Reg().get<CIntegrationRigidStates>(body);
    // The component and the storage it points to have separate addresses, so &states and
    // states.prevSteps.data() are both listed. A failure prints the index into this list.
    const void* read[] = {
        &Reg().get<CRigidState<TimeStep::Current>>(body),
        &Reg().get<CRigidVel<TimeStep::Current>>(body),
        &Reg().get<CRigidState<TimeStep::Previous>>(body),
        &Reg().get<CRootTransform>(body),
        &Reg().get<CRigidBodyInertia>(body),
        &Reg().get<CTimeIntegratorState>(body),
        Reg().get<CActorConvergenceWeights>(body).values.Data(),
        &states,
        states.prevSteps.data(),
        &Reg().get<CIslandSolverStats>(island),
    };
    for (size_t i = 0; i < std::size(read); ++i) {
        EXPECT_TRUE(Covered(footprint, read[i])) << i;
    }
}

TEST_F(IslandStepTest, StageOutcomesRankAndMatchPerActorResultsByOffset) {
    const entt::entity a = Body({0, 0, 0});
    const entt::entity b = Body({5, 0, 0});
    const entt::entity c = Body({10, 0, 0});
    // The bodies stand 5 apart, so the grouping is forced. It has to happen before BeginStep,
    // which lays out the islands.
    island::SetForceSingleIsland(Reg(), true);
    BeginStep(0.01);
    const entt::entity island = IslandOf(a);
    ASSERT_EQ(Descendants(island).actors.size(), 3u);
    auto problem = solver::InitIslandProblem(Reg(), island, Descendants(island), false);
    // Residual blocks in an order that is not the actors' order; c's block is left out of the solve.
    const Matrix<float, -1, 1> r(6);
    const auto offsetOf = [&](entt::entity e) { return Reg().get<CDofOffset>(e).dofsOffset; };
    // Per-actor results are given in this order: b, a, c. All three entries refer to the same
    // vector r, so the offsets are what tells the actors apart.
    problem->actorResiduals = {{offsetOf(b), std::cref(r)}, {offsetOf(a), std::cref(r)}, {offsetOf(c), std::cref(r)}};
    Reg().get<CActorSnle>(c).useInSolver = false;

    // Feeds a made-up solver result through the outcome code without running a solve. Repeated
    // calls act like successive stages of one step, because the step status is not reset between
    // them.
    const auto apply = [&](ConvergenceStatus outcome, std::vector<ConvergenceStatus> perActor) {
        NewtonSolverStatus<float> result;
        result.convergence = outcome;
        for (const ConvergenceStatus s : perActor) {
            result.actorStatus.push_back(s);
        }
        solver::SetActorStageOutcomes(Reg(), Descendants(island), *problem, result);
    };
    // The stage status shows the latest outcome; the step status keeps the worst one so far.
    const auto stage = [&](entt::entity e) { return Reg().get<CConvergenceStatus>(e).stageStatus; };
    const auto step = [&](entt::entity e) { return Reg().get<CConvergenceStatus>(e).stepStatus; };
    const ConvergenceStatus C = ConvergenceStatus::Converged;
    const ConvergenceStatus S = ConvergenceStatus::Stopped;
    const ConvergenceStatus D = ConvergenceStatus::Diverged;

    // By block order b gets Converged and a gets Stopped. The third entry, Diverged, belongs to c
    // and is ignored because c is out of the solve.
    apply(S, {C, S, D});
    EXPECT_EQ(stage(b), C);
    EXPECT_EQ(stage(a), S);
    EXPECT_EQ(stage(c), S) << "a block out of the solve takes the island's outcome";
    // Now b gets Diverged and a gets Converged. The step status of a stays at the Stopped of the
    // call before, which shows that a better stage does not improve it.
    apply(C, {D, C, C});
    EXPECT_EQ(stage(b), D);
    EXPECT_EQ(stage(a), C);
    EXPECT_EQ(step(a), S) << "Stopped outranks Converged";
    EXPECT_EQ(step(b), D);
    apply(C, {C, C, C});
    EXPECT_EQ(step(b), D) << "Diverged outranks every later outcome";
    // A diverged island overrides the per-actor results.
    apply(D, {C, C, C});
    for (const entt::entity e : {a, b, c}) {
        EXPECT_EQ(stage(e), D);
        EXPECT_EQ(step(e), D);
    }
}

TEST_F(IslandStepTest, BrokenInvariantsAreReportedWithTheirTexts) {
    // Failed assertions are collected in this list and execution goes on, so one test can break
    // three invariants in a row. The reports appear in the order of the calls.
    auto& reports = testing::RecordAssertions();
    const entt::entity body = Body({0, 0, 0});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);

    CIslandDescendants empty;
    EXPECT_FALSE(solver::StepIslandNewtonAsync(Reg(), island, empty));
    TimeIntegratorParams explicitStage = integration::MakeTimeIntegratorParams(IntegrationMethod::BackwardEuler);
    // Zeroes the first stage's diagonal coefficient. Stage 0 then no longer depends on its own
    // unknown, which makes it explicit.
    explicitStage.stageMatrix.Data()[0] = 0.0f;
    EXPECT_FALSE(solver::CheckImplicitStage(explicitStage, 0));
    auto problem = solver::InitIslandProblem(Reg(), island, Descendants(island), false);
    // A default-constructed result has no outcome set, which is what the third report complains
    // about.
    solver::SetActorStageOutcomes(Reg(), Descendants(island), *problem, NewtonSolverStatus<float>{});

    // Asserted before indexing, since a missing report would make the accesses below run past the
    // end.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "Empty islands should have been pruned");
    EXPECT_EQ(reports[0].expression, "descendants.actors.size() > 0");
    EXPECT_EQ(reports[1].message, "Explicit time integration stages not supported yet.");
    EXPECT_EQ(reports[1].expression, "isImplicitStage");
    EXPECT_EQ(reports[2].message, "Convergence status has not been set.");
    EXPECT_EQ(reports[2].expression, "result.convergence != ConvergenceStatus::None");
    for (const auto& report : reports) {
        EXPECT_NE(report.file.find("tarvo_solve"), std::string::npos);
    }
}

TEST_F(IslandStepTest, ANonFiniteAssemblyDivergesEveryStageAndKeepsTheStateFinite) {
    // Three stages show that a divergence in the first does not end the step early.
    SetMethod(IntegrationMethod::DIRK33);
    const entt::entity body = Body({1, 2, 3}, {1, 0, 0});
    auto& forces = Reg().get<CExternalForces>(body);
    // Index 1 is the y translation. The NaN force enters the assembled residual there, so no stage
    // can converge.
    forces.dofs = {1};
    forces.forces = {std::numeric_limits<float>::quiet_NaN()};
    // Recording takes both this tag in the context and the data component on the body. The next
    // test leaves out the tag and expects no entries.
    Reg().ctx().emplace<TagSceneRecordingEnabled>();
    Reg().emplace<CRecordingData>(body);
    BeginStep(0.01);
    // A copy taken after BeginStep, so it holds the state that the step starts from whatever the
    // step writes later.
    const TransformRT start = Reg().get<CRigidState<TimeStep::Previous>>(body).value;
    const entt::entity island = IslandOf(body);

    EXPECT_FALSE(Step(island));
    const auto& stats = Reg().get<CIslandSolverStats>(island).stages;
    ASSERT_EQ(stats.size(), 3u) << "every stage runs";
    for (const auto& record : stats) {
        EXPECT_EQ(record.convergence, int32_t(ConvergenceStatus::Diverged));
    }
    EXPECT_EQ(Reg().get<CConvergenceStatus>(body).stepStatus, ConvergenceStatus::Diverged);
    const TransformRT& pose = Pose(body);
    for (size_t i = 0; i < 3; ++i) {
        // The body has speed 1 along x, so a completed step would have moved it by 0.01. Exact
        // equality with the start shows the step was rolled back rather than partly applied.
        EXPECT_EQ(pose.translation[i], start.translation[i]);
        EXPECT_TRUE(std::isfinite(Vel(body).vcom[i]));
        EXPECT_TRUE(std::isfinite(Reg().get<CRootTransform>(body).worldFromLocal.translation[i]));
    }
    EXPECT_EQ(pose.rotation, start.rotation);
    // The recording took the finite state.
    const auto& entries = Reg().get<CRecordingData>(body).entries;
    // Asserted first, because the look-up with at() throws if the entry is missing.
    ASSERT_TRUE(entries.contains("translationCom"));
    const auto& data = entries.at("translationCom").data;
    // Recorded data is raw bytes; the first float in it is the x translation.
    const auto* recorded = reinterpret_cast<const float*>(data.data());
    EXPECT_EQ(recorded[0], start.translation[0]);
}

TEST_F(IslandStepTest, WithoutRecordingNothingIsRecorded) {
    const entt::entity body = Body({0, 0, 0});
    Reg().emplace<CRecordingData>(body);
    BeginStep(0.01);
    EXPECT_TRUE(Step(IslandOf(body)));
    EXPECT_TRUE(Reg().get<CRecordingData>(body).entries.empty());
}

// A hand-made spring between the first two bodies, as an island block written by a task.
struct SpringBlock {
    static constexpr float kStiffness = 2000.0f;
    static void Fill(const AssemblyParams&, bool, Registry& registry, entt::entity island) {
        // The component must already be on the island, because get does not create it. The test
        // adds it before assembling.
        auto& block = registry.get<CIslandContactSnle>(island);
        block.residuals.resize(1);
        block.residuals[0].offset = 0;
        // Twelve entries span two bodies of six DOFs each. Entries 1 and 7 are their y
        // translations and carry equal and opposite values.
        block.residuals[0].values.Resize(12);
        block.residuals[0].values.SetZero();
        block.residuals[0].values[1] = 1.0f;
        block.residuals[0].values[7] = -1.0f;
        block.dresiduals.resize(1);
        auto& piece = block.dresiduals[0];
        // The block starts at island DOF 0, so it couples the bodies at offsets 0 and 6.
        piece.rOffset = piece.cOffset = 0;
        Matrix<float, -1, -1> k(12, 12);
        k.SetZero();
        // Couples the three translations and leaves rotations out. Row 0 holds 2000 in column 0
        // and -2000 in column 6, so moving both bodies by the same amount changes no force, and
        // the matrix stays symmetric.
        for (int i = 0; i < 3; ++i) {
            k(i, i) = k(6 + i, 6 + i) = kStiffness;
            k(i, 6 + i) = k(6 + i, i) = -kStiffness;
        }
        // Picks the variant alternative by index; the test reads the block back with std::get<3>,
        // so the two indices must agree.
        piece.matrix = DResidualMatrix(std::in_place_index<3>, std::move(k));
    }
};

TEST_F(IslandStepTest, ListsAndStepsAreTheSameWithAndWithoutWorkers) {
    struct Snapshot {
        double objective = 0.0;
        std::vector<int32_t> offsets;
        std::vector<float> values;
        std::vector<float> states;
        // Member-wise comparison is exact, with no tolerance: the same inputs must give identical
        // floats whatever the number of workers.
        bool operator==(const Snapshot&) const = default;
    };
    const auto run = [&] {
        NewScene();
        for (int i = 0; i < 4; ++i) {
            // Each body gets its own position and y velocity, so blocks stored in the wrong order
            // would change the collected values and not go unnoticed.
            Body({float(i) * 3.0f, 1.0f, 0.0f}, {0.0f, float(i), 0.0f});
        }
        island::SetForceSingleIsland(Reg(), true);
        BeginStep(0.01);
        const entt::entity island = IslandOf(_bodies[0]);
        // Gives SpringBlock::Fill the component it writes to.
        Reg().emplace_or_replace<CIslandContactSnle>(island);
        auto problem = solver::InitIslandProblem(Reg(), island, Descendants(island), false);
        solver::IslandAssemblyHooks hooks;
        hooks.islandSyncContact = SpringBlock::Fill;
        AssemblyParams params;
        params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
        // The pipeline is called directly here, outside a step, so the stage it assembles for is
        // chosen by hand: stage 0 of backward Euler.
        solver::SetTimeIntegratorState(Reg(), Span<const entt::entity>(Descendants(island).actors),
                                       integration::MakeTimeIntegratorParams(IntegrationMethod::BackwardEuler), 0);
        solver::AssembleIslandPipeline(Reg(), island, params, *problem, hooks, solver::DefaultDerivedStatePipelines());
        Snapshot s;
        s.objective = problem->objective;
        for (const auto& e : problem->actorResiduals) {
            // Offsets are stored in list order without sorting, so the comparison also catches
            // blocks that were appended in the order the workers finished.
            s.offsets.push_back(e.offset);
            s.values.insert(s.values.end(), e.residual.get().Data(), e.residual.get().Data() + e.residual.get().Rows());
        }
        for (const auto& e : problem->actorDResiduals) {
            s.offsets.push_back(e.offset);
            // std::get throws if a body's derivative is held as another alternative, which would
            // fail the test rather than misread the data.
            const auto& m = std::get<3>(e.matrix.get());
            s.values.insert(s.values.end(), m.Data(), m.Data() + m.Rows() * m.Cols());
        }
        EXPECT_EQ(problem->interactionResiduals.size(), 1u);
        EXPECT_EQ(problem->interactionDResiduals.size(), 1u);
        for (const auto& e : problem->interactionDResiduals) {
            s.offsets.push_back(e.rOffset);
            const auto& m = std::get<3>(e.matrix.get());
            s.values.insert(s.values.end(), m.Data(), m.Data() + m.Rows() * m.Cols());
        }
        // The same block steps the island: the spring pulls the first two bodies together.
        EXPECT_TRUE(Step(island));
        for (const entt::entity e : _bodies) {
            s.states.insert(s.states.end(), Pose(e).translation.begin(), Pose(e).translation.end());
        }
        return s;
    };
    const Snapshot serial = WithWorkers(0, run);
    const Snapshot parallel = WithWorkers(15, run);
    // Four residual blocks, then four derivative blocks, six DOFs apart, then the spring's single
    // derivative at offset 0: nine offsets in all.
    EXPECT_EQ(serial.offsets, (std::vector<int32_t>{0, 6, 12, 18, 0, 6, 12, 18, 0}));
    EXPECT_EQ(serial, parallel);
}

TEST_F(IslandStepTest, DirichletRowsAreIdentityAndPrescribedValuesStartTheSolve) {
    const entt::entity a = Body({0, 0, 0});
    const entt::entity b = Body({4, 0, 0});
    island::SetForceSingleIsland(Reg(), true);
    BeginStep(0.01);
    const entt::entity island = IslandOf(a);
    auto& bc = Reg().get<CDirichletBC<float>>(b);
    // Indices count from the body's own first DOF. Of these, 9 is out of range for six DOFs and
    // has to be skipped without disturbing 0 and 2.
    for (const int32_t i : {0, 2, 9}) {
        bc.dofIndices.push_back(i);
    }
    for (const int32_t i : {0, 2, 11}) {
        bc.poseIndices.push_back(i);
    }
    for (const float v : {5.0f, 6.0f, 7.0f}) {
        bc.poseValues.push_back(v);
    }
    // DOF and pose offsets differ because a body has six DOFs but seven pose entries. With b
    // second, u is 6 and p is 7.
    const int32_t u = Reg().get<CDofOffset>(b).dofsOffset;
    const int32_t p = Reg().get<CDofOffset>(b).poseOffset;

    auto problem = solver::InitIslandProblem(Reg(), island, Descendants(island), false);
    EXPECT_EQ(problem->GetSolution()[p + 0], 5.0f);
    EXPECT_EQ(problem->GetSolution()[p + 2], 6.0f);
    EXPECT_EQ(Pose(b).translation[0], 5.0f) << "the prescribed values reach the actor";
    EXPECT_EQ(Texts(LogChannel::Error).size(), 1u) << "pose index 11 is outside the 7 entries";

    const int32_t n = Reg().get<CIslandDofInfo>(island).dofsSize;
    // The buffers and the index arithmetic below rely on two bodies with six DOFs each.
    ASSERT_EQ(n, 12);
    Matrix<float, -1, 1> residual(n);
    Matrix<float, -1, -1> derivative(n, n);
    solver::AssembleIsland(Reg(), island, Descendants(island), residual.View(),
                           DenseMatrixView(derivative.Data(), n, n));
    // Its own problem reports the pose index again; DOF index 9 is skipped with one Error.
    const std::vector<std::string> errors = Texts(LogChannel::Error);
    // The log accumulates: one pose error from the problem made above, one from the problem made
    // inside AssembleIsland, and one for the DOF index.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("pose entries"), std::string::npos) << errors[0];
    EXPECT_NE(errors[2].find("DOFs"), std::string::npos) << errors[2];
    const float h = 0.01f;
    const float mass = Reg().get<CRigidBodyInertia>(a).mass;
    for (int32_t r = 0; r < n; ++r) {
        // DOFs 0 and 2 of b are prescribed. Columns are cleared as well as rows, which keeps the
        // matrix symmetric.
        const bool fixed = r == u || r == u + 2;
        for (int32_t c = 0; c < n; ++c) {
            if (fixed || c == u || c == u + 2) {
                EXPECT_EQ(derivative(r, c), r == c ? 1.0f : 0.0f) << r << "," << c;
            }
        }
        // An identity row with a zero residual yields a zero Newton increment, so the prescribed
        // coordinate stays at the value the solve started from.
        if (fixed) {
            EXPECT_EQ(residual[r], 0.0f);
        }
    }
    // The free translational entries are the mass over h^2, and gravity loads the free residual.
    EXPECT_NEAR(derivative(0, 0), mass / (h * h), mass / (h * h) * 1e-5f);
    // Row u + 1 lies between the two fixed rows and must be untouched by them. With mass 1000 and
    // h 0.01 the entry is 1000 / 0.0001 = 1e7, and the tolerance is 100.
    EXPECT_NEAR(derivative(u + 1, u + 1), mass / (h * h), mass / (h * h) * 1e-5f);
    // A unit cube's inertia about its centre is m / 6 on each axis; the bodies do not couple.
    EXPECT_NEAR(derivative(3, 3), mass / 6.0f / (h * h), mass / (h * h) * 1e-4f);
    EXPECT_NEAR(derivative(u + 5, u + 5), mass / 6.0f / (h * h), mass / (h * h) * 1e-4f);
    for (int32_t r = 0; r < 6; ++r) {
        for (int32_t c = 0; c < 6; ++c) {
            EXPECT_EQ(derivative(r, u + c), 0.0f);
            EXPECT_EQ(derivative(u + r, c), 0.0f);
        }
    }
    // The residual is inertia minus applied force, so a body at rest shows the negated weight. The
    // same value on the free y row of b shows that its fixed rows do not disturb it.
    EXPECT_NEAR(residual[1], -mass * Gravity()[1], 1e-2f);
    EXPECT_NEAR(residual[u + 1], -mass * Gravity()[1], 1e-2f);
}

// A step's own assemblies impose the prescribed rows too: the fixed coordinate stays where it is
// prescribed although the body moves along it, the free ones move.
TEST_F(IslandStepTest, APrescribedCoordinateHoldsThroughSteps) {
    const float h = 0.01f;
    const entt::entity body = Body({0, 0, 0}, {1, 0, 0});
    auto& bc = Reg().get<CDirichletBC<float>>(body);
    // Both lists are needed: the DOF index fixes the row in the solve, while the pose index and
    // value say where the coordinate is held.
    bc.dofIndices = {0};
    bc.poseIndices = {0};
    bc.poseValues = {0.0f};
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        // Called again for each step, so every solve starts from the result of the one before and
        // a small drift would add up. Unconstrained, the body would move 0.01 along x in the first
        // step.
        BeginStep(h);
        ASSERT_TRUE(Step(IslandOf(body)));
        EXPECT_EQ(Pose(body).translation[0], 0.0f);
        EXPECT_LT(Pose(body).translation[1], 0.0f) << "gravity still acts on the free coordinates";
    }
}

TEST_F(IslandStepTest, OneShotAssemblyFillsOnlyTheGivenBuffersAndNeedsOneStage) {
    auto& reports = testing::RecordAssertions();
    const entt::entity body = Body({0, 0, 0});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);
    Matrix<float, -1, 1> residual(6);
    residual.SetZero();
    // A null view of size zero means that this quantity is not wanted, so only the residual is
    // assembled.
    solver::AssembleIsland(Reg(), island, Descendants(island), residual.View(), DenseMatrixView(nullptr, 0, 0));
    EXPECT_NEAR(residual[1], -Reg().get<CRigidBodyInertia>(body).mass * Gravity()[1], 1e-2f);
    Matrix<float, -1, -1> derivative(6, 6);
    derivative.SetZero();
    // The reverse case: a null residual with a real derivative buffer.
    solver::AssembleIsland(Reg(), island, Descendants(island), DenseVectorViewOf<float>(nullptr, 0),
                           DenseMatrixView(derivative.Data(), 6, 6));
    EXPECT_GT(derivative(0, 0), 0.0f);
    EXPECT_TRUE(reports.empty());
    // BDF2 is one implicit stage; DIRK33 is three.
    SetMethod(IntegrationMethod::BDF2);
    solver::AssembleIsland(Reg(), island, Descendants(island), residual.View(), DenseMatrixView(nullptr, 0, 0));
    EXPECT_TRUE(reports.empty());
    SetMethod(IntegrationMethod::DIRK33);
    solver::AssembleIsland(Reg(), island, Descendants(island), residual.View(), DenseMatrixView(nullptr, 0, 0));
    // One report in total, so the BackwardEuler and BDF2 calls before it passed the same check.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Only one stage is supported for assembly");
    EXPECT_EQ(reports[0].expression, "integrationParams.numStages == 1");
}

// An island has no contact work only while none of its actors holds a partner, a record or a
// contact Jacobian entry of either kind; a step that begins so skips that work, and an assembly
// after the step does it again.
TEST_F(IslandStepTest, ContactWorkIsSkippedOnlyInsideAStepThatBeganWithNone) {
    const entt::entity body = Body({0, 0, 0});
    const entt::entity other = Body({5, 0, 0});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);
    const CIslandDescendants& descendants = Descendants(island);
    EXPECT_TRUE(IslandHasNoContactWork(Reg(), descendants));

    using enum ContactType;
    // Three ways to make a container non-empty: a partner entity, a collision record that names
    // its collider, and a default Jacobian entry. The check concerns presence, so the contents
    // hardly matter.
    const auto entity = [&](auto& c) { c.value.push_back(other); };
    const auto record = [&](auto& c) { c.value.emplace_back().collider = other; };
    const auto entry = [](auto& c) { c.value.emplace_back(); };
    struct Case {
        const char* name;
        std::function<void()> add;
        std::function<void()> clear;
        bool explicitNormals = false;
    };
    // Builds a case for component C. The component is created on demand, since the body may not
    // have it yet, and fill is copied because the stored function outlives this call.
    const auto with = [&]<typename C>(const char* name, const auto& fill, bool explicitNormals = false) {
        return Case{name, [&, fill] { fill(Reg().get_or_emplace<C>(body)); },
                    [&] { Reg().get_or_emplace<C>(body).value.clear(); }, explicitNormals};
    };
    // C appears in no argument and cannot be deduced, so the call operator is named explicitly.
    // The stage-start record is the one case run with explicit normals on.
    const Case cases[] = {
        with.operator()<CConservativePotentialColliders<Async>>("async partner", entity),
        with.operator()<CConservativePotentialColliders<Sync>>("sync partner", entity),
        with.operator()<CPotentialColliders<Async>>("async potential collider", entity),
        with.operator()<CPotentialColliders<Sync>>("sync potential collider", entity),
        with.operator()<CActiveCollisions<Async, TimeStep::Current>>("async record", record),
        with.operator()<CActiveCollisions<Sync, TimeStep::Current>>("sync record", record),
        with.operator()<CActiveCollisions<Sync, TimeStep::StageStart>>("stage-start record", record, true),
        with.operator()<CCollJacs<CollRole::Colliding>>("colliding-side entry", entry),
        with.operator()<CCollJacs<CollRole::Collider>>("collider-side entry", entry),
    };
    auto& simulation = Reg().ctx().get<CSimulationParams>();
    // Each container is emptied again before the next is filled, so a failure points to one
    // component and not to leftovers. The checks use the same descendants reference throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulation.experimentalEval.explicitNormals = c.explicitNormals;
        c.add();
        EXPECT_FALSE(IslandHasNoContactWork(Reg(), descendants));
        c.clear();
        EXPECT_TRUE(IslandHasNoContactWork(Reg(), descendants));
    }
    // Restored before stepping, so that the step below runs with the ordinary setting.
    simulation.experimentalEval.explicitNormals = false;

    // This step begins with no contact work. The assembly after it must not inherit the decision
    // to skip.
    ASSERT_TRUE(Step(island));
    std::vector<std::string> calls;
    solver::DerivedStatePipelines pipelines = solver::DefaultDerivedStatePipelines();
    // A stand-alone callback replaces detection and just notes the call, so the test sees whether
    // the work was started without needing real contacts.
    pipelines.collisionDetection = [&](Registry&, const CIslandDescendants&) { calls.push_back("detection"); };
    solver::IslandAssemblyHooks hooks;
    hooks.islandSyncContact = [&](const AssemblyParams&, bool, Registry&, entt::entity) { calls.push_back("block"); };
    auto problem = solver::InitIslandProblem(Reg(), island, descendants, false);
    AssemblyParams params;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    // This target includes contact work; with DerivedState the detection callback would not be
    // called, as the semaphore test shows.
    params.gradTarget = GradTarget::CurrentState;
    // The step's own look-ups of the rigid body's components are gone with the step: the body's
    // block is assembled again.
    Reg().get<CActorSnle>(body).fullResidual.Resize(0);
    solver::AssembleIslandPipeline(Reg(), island, params, *problem, hooks, pipelines);
    // Both calls occur although the body still has no partner, and detection comes before the
    // contact block that depends on it.
    EXPECT_EQ(calls, (std::vector<std::string>{"detection", "block"}));
    EXPECT_EQ(Reg().get<CActorSnle>(body).fullResidual.Rows(), 6);
}

// A step keeps what it looked up of its members for the next steps; a component added or removed
// anywhere in between makes it look them up again.
TEST_F(IslandStepTest, KeptLookUpsFollowComponentsAddedOrRemovedBetweenSteps) {
    const float h = 0.01f;
    // The scene's gravity is along -y.
    const float g = Gravity()[1];
    ASSERT_LT(g, -1.0f);
    // A tag that the assembly reads.
    const entt::entity body = Body({0, 0, 0});
    BeginStep(h);
    ASSERT_TRUE(Step(IslandOf(body)));
    const float falling = Vel(body).vcom[1];
    EXPECT_NEAR(falling, h * g, 1e-5f);
    // The body and its island stay as they are; just the tag goes. A step that used its old
    // look-ups would apply gravity again and reach 2 * h * g instead of keeping h * g.
    Reg().remove<TagUseGravity>(body);
    BeginStep(h);
    ASSERT_TRUE(Step(IslandOf(body)));
    EXPECT_NEAR(Vel(body).vcom[1], falling, 1e-5f) << "without gravity the body keeps its speed";

    // Components that move: the first body's removal moves the last one's components into its
    // place in every storage.
    NewScene();
    const entt::entity first = Body({0, 0, 0});
    const entt::entity last = Body({5, 0, 0});
    BeginStep(h);
    // Both islands are stepped once, so look-ups for both bodies are kept before the storages are
    // rearranged.
    ASSERT_TRUE(Step(IslandOf(first)));
    ASSERT_TRUE(Step(IslandOf(last)));
    _scene->DestroyActor(_handles.at(first));
    // BeginStep reads the components of each listed body, so the destroyed one must be gone from
    // the list.
    _bodies = {last};
    BeginStep(h);
    ASSERT_TRUE(Step(IslandOf(last)));
    EXPECT_NEAR(Vel(last).vcom[1], 2.0f * h * g, 1e-5f) << "the moved body steps from where it now is";
    // The first step ends at h * h * g and the second adds h * (2 * h * g), which makes 3 * h * h
    // * g.
    EXPECT_NEAR(Pose(last).translation[1], 3.0f * h * h * g, 1e-6f);
}

// Contact actors of a soft-like kind wait for their contact semaphore; with a target that starts no
// contact work the semaphore is neither raised nor waited for.
TEST_F(IslandStepTest, ContactSemaphoresAreRaisedOnlyForTargetsThatStartContactWork) {
    const entt::entity body = Body({0, 0, 0});
    BeginStep(0.01);
    const entt::entity island = IslandOf(body);
    // A bare entity with a contact tag and a semaphore is enough, because the hooks below replace
    // the work that would read a real body's components.
    const entt::entity deformable = Reg().create();
    Reg().emplace<TagUseContact>(deformable);
    // A count of zero means nothing is outstanding, so the semaphore counts as done until an
    // assembly raises it.
    Reg().emplace<CActorAsyncContactSemaphore>(deformable).asyncContactUpToDate = std::make_unique<TaskSemaphore>(0);
    auto& descendants = Reg().get<CIslandDescendants>(island);
    // Added by hand after the layout. The entity goes in the general list and in the soft list,
    // through the mutable component, as the fixture's helper returns a const one.
    descendants.actors.push_back(deformable);
    descendants.softActors.push_back(deformable);
    const TaskSemaphore& ready = *Reg().get<CActorAsyncContactSemaphore>(deformable).asyncContactUpToDate;

    // With workers the hooks and the detection callback may run on different threads, and they all
    // append to the same list.
    std::mutex mutex;
    std::vector<std::string> calls;
    const auto note = [&](const char* call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    };
    solver::IslandAssemblyHooks hooks;
    hooks.softBody = [&](const AssemblyParams&, Registry&, entt::entity) { note("body"); };
    hooks.softAsyncContact = [&](const AssemblyParams&, Registry&, entt::entity) {
        // Notes whether the semaphore was done when the contact task started, which turns a
        // missing wait into a different text in the list.
        note(ready.IsDone() ? "contact after detection" : "contact too early");
    };
    solver::DerivedStatePipelines pipelines = solver::DefaultDerivedStatePipelines();
    pipelines.collisionDetection = [&](Registry&, const CIslandDescendants&) {
        // Noted before the semaphore is released, so a contact task that waited properly finds
        // "detection" already in the list.
        note("detection");
        // Releases the one count that the assembly is expected to have raised. Without it the
        // contact task would wait for good.
        ready.Done(1);
    };
    solver::SetTimeIntegratorState(Reg(), Span<const entt::entity>(descendants.actors),
                                   integration::MakeTimeIntegratorParams(IntegrationMethod::BackwardEuler), 0);
    for (const int workers : {0, 15}) {
      WithWorkers(workers, [&] {
        for (const GradTarget target : {GradTarget::DerivedState, GradTarget::CurrentState}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, target " + std::to_string(int(target)));
            calls.clear();
            // A new problem per target counts its solution as changed, so the first assembly for
            // each target may update the derived state.
            auto problem = solver::InitIslandProblem(Reg(), island, descendants, false);
            EXPECT_TRUE(problem->HasSolutionChangedSinceLastAssembly());
            problem->SetAssemblyFunction([&](SnleProblem<float>& p, const AssemblyParams& params) {
                solver::AssembleIslandPipeline(Reg(), island, params, p, hooks, pipelines);
            });
            AssemblyParams params;
            params.assembleDResidual = true;
            params.gradTarget = target;
            problem->UpdateObjResDRes(params);
            // No count may be left over after an assembly, or the next contact task would block.
            EXPECT_TRUE(ready.IsDone());
            // Again at the same solution: no derived state, no semaphore raised.
            const size_t before = calls.size();
            // The solution has not moved, so detection is not repeated. The two added calls are
            // the body and contact hooks, and contact must pass without a wait.
            problem->UpdateObjResDRes(params);
            EXPECT_TRUE(ready.IsDone());
            EXPECT_EQ(calls.size(), before + 2);
            // Drops the calls of the second assembly so that the comparisons below see the first
            // one alone.
            calls.resize(before);
            // This target starts no contact work, so detection is absent. The contact hook still
            // reports a finished semaphore because it was not raised.
            if (target == GradTarget::DerivedState) {
                EXPECT_EQ(calls, (std::vector<std::string>{"body", "contact after detection"}));
            } else if (workers == 0) {
                // Serially the derived-state update runs before the soft task.
                EXPECT_EQ(calls, (std::vector<std::string>{"detection", "body", "contact after detection"}));
            } else {
                // Detection and the body hook may finish in either order on workers. What is fixed
                // is that all three ran and that contact came last.
                EXPECT_EQ(calls.size(), 3u);
                EXPECT_EQ(calls.back(), "contact after detection");
            }
        }
        // WithWorkers stores the result of the callable, so a value is returned although nobody
        // uses it.
        return 0;
      });
    }
}

} // namespace
} // namespace tarvo
