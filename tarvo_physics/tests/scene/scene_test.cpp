/*
 * Runs GoogleTest cases against a context and its scenes: who owns what and in which order it
 * dies, which settings are taken or refused, what a step does, and how callbacks, statistics and
 * debuggers attach to it. The fixture gives a test a new context with one scene and records the
 * log, so a test acts through the scene's calls and then checks return values, records in the
 * registry and the exact texts. Some tests place components in the registry by hand, because the
 * statistics and the island step read their input there. Refusals are observed in three forms: a
 * filled Error, a message on a log channel, or an assertion caught by the recorder. Logged
 * messages add up during a test, so their counts are running totals or are taken relative to an
 * earlier count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/context_fixtures.h"
#include "tarvo_core/reflection/json_form.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "scene/tarvo_context_impl.h"
#include "debug/tarvo_debug_draw.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

// NaN makes both dt < 0 and dt > 0 false, so a range check on the step size has to be written in a
// way that catches it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::ContextPtr;
using testing::Impl;

// Turns a whole parameter set into text by reflection, so two sets can be compared in one
// expectation and a difference is readable in the failure output. A field that the reflection does
// not list would not take part in the comparison.
std::string ToJson(const SolverParams& params) {
    return RIdidive::detail::SaveToJsonString(&params, RIdidiveTypeTraits<SolverParams>::GetTypeInfo(), true);
}

class SceneTest : public testing::LogCaptureTest {
protected:
    // GoogleTest calls the most derived SetUp alone, so the base fixture's log capture has to be
    // started by hand here.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        // The cast gives the tests the registry and other members that the Scene interface does
        // not offer.
        _scene = static_cast<SceneImpl*>(_context->CreateScene("scene"));
    }

    // The messages of a channel without their closing line break.
    std::vector<std::string> Texts(LogChannel channel) {
        // Keeps the order in which the messages were logged, which the tests that compare a whole
        // list rely on. Other channels are left out, so a warning does not disturb a count of
        // errors.
        std::vector<std::string> texts;
        for (const testing::LoggedMessage& message : Messages()) {
            if (message.channel == channel) {
                const std::string& text = message.message;
                // One closing break at most is removed: "a\n\n" becomes "a\n", and a text without
                // a break is kept as it is.
                texts.push_back(text.ends_with('\n') ? text.substr(0, text.size() - 1) : text);
            }
        }
        return texts;
    }

    entt::basic_registry<entt::entity>& Registry() { return _scene->GetRegistry(); }
    // The counter is kept in the registry's context. Steps of size zero raise it and refused steps
    // do not.
    uint64_t StepCount() { return Registry().ctx().get<CSceneStepCounter>().value; }

    // Owns the scene below. A test that destroys _scene early may afterwards pass the pointer on
    // to be judged, but must not read through it.
    ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

// ---- the context's scenes

using ContextScenesTest = SceneTest;

// SetUp has already made the scene with handle 2, so the shape gets 3 and the second scene 4. A
// test that creates anything earlier shifts these numbers.
TEST_F(ContextScenesTest, ScenesAndShapesShareOneHandleCounter) {
    Error error;
    const ShapeHandle shape = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    Scene* second = _context->CreateScene("second");
    EXPECT_EQ(_scene->GetHandle().value, 2u);
    EXPECT_EQ(shape.value, 3u);
    EXPECT_EQ(second->GetHandle().value, 4u);

    EXPECT_EQ(_context->GetScene(SceneHandle{{2}}), _scene);
    EXPECT_EQ(std::as_const(*_context).GetScene(SceneHandle{{4}}), second);
    // Zero is the empty handle. Handle 3 below exists but names the shape, so a scene lookup must
    // not answer with it.
    EXPECT_EQ(_context->GetScene(SceneHandle{{0}}), nullptr);
    EXPECT_EQ(_context->GetScene(SceneHandle{{3}}), nullptr);

    _context->DestroyScene(_scene);
    EXPECT_EQ(_context->GetScene(SceneHandle{{2}}), nullptr);
    // The pointer dangles by now, so the validity check has to decide by the address alone,
    // without reading the scene.
    EXPECT_FALSE(_context->IsValidScene(_scene));
    EXPECT_TRUE(_context->IsValidScene(second));
    EXPECT_TRUE(Messages().empty());
}

// Ownership is decided for the context that is asked. The same pointer is valid in one context and
// unknown to the other, and neither null nor a foreign scene is worth a log message.
TEST_F(ContextScenesTest, PointersTheContextDoesNotOwnAreIgnoredSilently) {
    ContextPtr other(CreateContext(0));
    Scene* foreign = other->CreateScene("foreign");
    _context->DestroyScene(nullptr);
    // If this destroyed the scene, the other context would be left with a dead pointer, which the
    // next check would show.
    _context->DestroyScene(foreign);
    EXPECT_TRUE(other->IsValidScene(foreign));
    EXPECT_FALSE(_context->IsValidScene(foreign));
    EXPECT_FALSE(_context->IsValidScene(nullptr));
    EXPECT_TRUE(_context->IsValidScene(_scene));
    EXPECT_TRUE(Messages().empty());
}

// Records its destruction under a name in a shared list.
struct DestructionLog {
    // Copies of the log share this list, so an object can write to it in its destructor and the
    // test can read the entry after the object is gone. Each newly made log starts a list of its
    // own.
    std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
};

// The overrides do nothing and return empty results. What the tests observe is the destructor,
// which writes the name when the owning context lets go of the solver.
struct RecordedIKSolver final : experimental::IKSolver {
    // Inside the initialisers the bare names mean the parameters, so the parameters are moved from
    // and the destructor later reads the filled members.
    RecordedIKSolver(DestructionLog log, std::string name) : log(std::move(log)), name(std::move(name)) {}
    ~RecordedIKSolver() override { log.names->push_back(name); }
    void SetSolverParams(const experimental::IKSolverParams&) override {}
    experimental::IKSolverParams GetSolverParams() const override { return {}; }
    Constraint* CreatePositionTarget(ActorHandle, NdArray<float, 3>, NdArray<float, 3>, float, Error&) override {
        return nullptr;
    }
    void ClearPositionTarget(ActorHandle, Error&) override {}
    Constraint* CreateRotationTarget(ActorHandle, NdArray<float, 3>, NdArray<float, 3>, float, Error&) override {
        return nullptr;
    }
    void ClearRotationTarget(ActorHandle, Error&) override {}
    bool SolveIK(Error&) override { return false; }
    DestructionLog log;
    std::string name;
};

// The counterpart of the recorded solver for the context's second kind of owned object, so that
// the order between the two kinds shows up in one shared list.
struct RecordedTerms final : experimental::NewtonEulerTerms {
    RecordedTerms(DestructionLog log, std::string name) : log(std::move(log)), name(std::move(name)) {}
    ~RecordedTerms() override { log.names->push_back(name); }
    void Compute(float, Span<const float>, Span<const float>, Span<float>, Span<float>, Span<float>, Span<float>,
                 Error&) override {}
    DestructionLog log;
    std::string name;
};

// Kept in a scene's registry context, so that it goes with the scene.
struct SceneDestructionProbe {
    // The probe has to be built in place in the registry context: a temporary copy would write the
    // name once more when it died.
    SceneDestructionProbe(DestructionLog log, std::string name) : log(std::move(log)), name(std::move(name)) {}
    ~SceneDestructionProbe() { log.names->push_back(name); }
    DestructionLog log;
    std::string name;
};

// Checks the failures one after another: a scene the context does not own, a failure the caller
// already holds, and a missing actor. Every call returns null.
TEST_F(ContextScenesTest, SolverObjectsAreCheckedThenRefused) {
    ContextPtr other(CreateContext(0));
    ContextImpl& context = Impl(_context);
    struct Case {
        Scene* scene;
        const char* message;
    };
    // Null and a foreign scene give the same text, so a caller cannot tell the two apart by the
    // message.
    for (const Case& c : {Case{nullptr, "Scene does not belong to this context."},
                          Case{other->CreateScene("foreign"), "Scene does not belong to this context."}}) {
        Error error;
        EXPECT_EQ(context.CreateIKSolver(c.scene, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    // The scene is valid here, so the null result comes with the Error the caller brought along,
    // and its text stays instead of being replaced.
    EXPECT_EQ(context.CreateIKSolver(_scene, earlier), nullptr);
    EXPECT_EQ(context.CreateNewtonEulerTerms(nullptr, earlier), nullptr);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    Error error;
    EXPECT_EQ(context.CreateNewtonEulerTerms(nullptr, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Actor is null or not an articulated body");
}

TEST_F(ContextScenesTest, OwnedSolverObjectsAreValidUntilDestroyed) {
    ContextImpl& context = Impl(_context);
    ContextPtr other(CreateContext(0));
    DestructionLog log;
    // The context takes over the unique pointer and hands back a plain one, which stays usable
    // until the solver is destroyed or the context goes.
    experimental::IKSolver* solver = context.AdoptIKSolver(std::make_unique<RecordedIKSolver>(log, "solver"));
    experimental::NewtonEulerTerms* terms = context.AdoptNewtonEulerTerms(std::make_unique<RecordedTerms>(log, "terms"));
    experimental::IKSolver* foreignSolver =
        Impl(other).AdoptIKSolver(std::make_unique<RecordedIKSolver>(log, "foreign solver"));
    EXPECT_TRUE(context.IsValidIKSolver(solver));
    EXPECT_TRUE(context.IsValidNewtonEulerTerms(terms));
    EXPECT_FALSE(context.IsValidIKSolver(foreignSolver));
    EXPECT_FALSE(context.IsValidIKSolver(nullptr));

    // Destroying an object of another context, or null, is ignored. The empty list afterwards
    // proves that no destructor ran.
    context.DestroyIKSolver(foreignSolver);
    context.DestroyIKSolver(nullptr);
    context.DestroyNewtonEulerTerms(nullptr);
    EXPECT_TRUE(log.names->empty());
    EXPECT_TRUE(Impl(other).IsValidIKSolver(foreignSolver));

    // Objects die during the call and not later, so the list shows the order of the calls: terms
    // first, then the solver.
    context.DestroyNewtonEulerTerms(terms);
    context.DestroyIKSolver(solver);
    EXPECT_EQ(*log.names, (std::vector<std::string>{"terms", "solver"}));
    // Both pointers dangle here and are merely looked up, as with a destroyed scene.
    EXPECT_FALSE(context.IsValidIKSolver(solver));
    EXPECT_FALSE(context.IsValidNewtonEulerTerms(terms));
}

// The teardown goes by kind and, within a kind, from the last made to the first. Terms and solvers
// die before the scenes, so their destructors still find the scenes alive.
TEST_F(ContextScenesTest, DestroyContextDestroysTermsSolversAndScenesLastMadeFirst) {
    DestructionLog log;
    ContextPtr context(CreateContext(0));
    ContextImpl& impl = Impl(context);
    for (const char* name : {"scene 1", "scene 2"}) {
        auto* scene = static_cast<SceneImpl*>(context->CreateScene(name));
        scene->GetRegistry().ctx().emplace<SceneDestructionProbe>(log, name);
    }
    // Solvers and terms are created alternately, which tells the grouping by kind apart from a
    // plain reversed order. The latter would give terms 2, solver 2, terms 1, solver 1.
    impl.AdoptIKSolver(std::make_unique<RecordedIKSolver>(log, "solver 1"));
    impl.AdoptNewtonEulerTerms(std::make_unique<RecordedTerms>(log, "terms 1"));
    impl.AdoptIKSolver(std::make_unique<RecordedIKSolver>(log, "solver 2"));
    impl.AdoptNewtonEulerTerms(std::make_unique<RecordedTerms>(log, "terms 2"));
    // The log outlives the context because the test holds its own reference to the list.
    context.reset();
    EXPECT_EQ(*log.names, (std::vector<std::string>{"terms 2", "terms 1", "solver 2", "solver 1", "scene 2",
                                                    "scene 1"}));
}

// ---- the scene's identity, settings and statistics

TEST_F(SceneTest, ANewSceneReportsItsDefaults) {
    EXPECT_STREQ(_scene->GetName(), "scene");
    EXPECT_EQ(_scene->GetContext(), _context.get());
    EXPECT_EQ(std::as_const(*_scene).GetContext(), _context.get());
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{0.0f, -9.8f, 0.0f}));
    // Gravity is stored with a fourth component that the getter does not show. It has to stay 0,
    // also after SetGravity.
    EXPECT_EQ(Registry().ctx().get<CSceneGravity>().value[3], 0.0f);
    EXPECT_EQ(Registry().ctx().get<CSceneHandle>().value, _scene->GetHandle().value);
    // The time record's defaults make the last step read 0.01 s while no time has passed.
    EXPECT_EQ(_scene->GetLastTimeStep(), 0.01);
    EXPECT_EQ(_scene->GetTotalSimulationTime(), 0.0);
    EXPECT_EQ(StepCount(), 0u);
    // A new scene starts from the default-constructed parameters, so changing a default in
    // SolverParams changes new scenes too.
    EXPECT_EQ(ToJson(_scene->GetSolverParams()), ToJson(SolverParams{}));

    const SolverStats solver = _scene->GetSolverStats();
    EXPECT_EQ(solver.maxNewtonIterations, 0);
    EXPECT_EQ(solver.residualNormRms, 0.0);
    EXPECT_EQ(solver.maxStageCount, 0);
    EXPECT_EQ(solver.worstConvergenceStatus, 0);
    const PerformanceStats performance = _scene->GetPerformanceStats();
    for (double time : {performance.totalTime, performance.simulationTime, performance.preStepCallbacksTime,
                        performance.postStepCallbacksTime, performance.recorderTime}) {
        EXPECT_EQ(time, 0.0);
    }
    // A healthy scene can also return 0 from this call, so the Error is what tells a real value
    // from a failure.
    Error error;
    EXPECT_EQ(experimental::GetDebugStats(_scene, error), 0.0f);
    EXPECT_TRUE(error.IsOK());

    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(_scene->GetNumConstraints(), 0u);
    EXPECT_FALSE(_scene->IsRecording());
    EXPECT_FALSE(_scene->GetForceSingleIsland());
    // The debug draw holds its catalogue, switched off with every system off.
    const DebugDraw* debugDraw = _scene->GetDebugDraw();
    ASSERT_NE(debugDraw, nullptr);
    // The size of the catalogue is fixed here, so adding or removing a debug draw system means
    // changing this number.
    EXPECT_EQ(debugDraw->GetNumSystems(), 50);
    EXPECT_FALSE(debugDraw->IsEnabled());
    for (int i = 0; i < debugDraw->GetNumSystems(); ++i) {
        EXPECT_FALSE(debugDraw->IsSystemEnabled(i)) << debugDraw->GetSystemName(i);
    }
    EXPECT_EQ(_scene->GetDebugger(), nullptr);
    EXPECT_TRUE(Messages().empty());
}

// Null is reported through the Error, and the returned 0 is just a filler that a caller must not
// take as a measurement.
TEST_F(SceneTest, DebugStatsNeedAScene) {
    Error error;
    EXPECT_EQ(experimental::GetDebugStats(nullptr, error), 0.0f);
    EXPECT_STREQ(error.GetMessage(), "Invalid scene pointer");
}

// The scene keeps no second copy of the switch as far as a caller can tell: a change made through
// the scene is read back from the registry, in both directions.
TEST_F(SceneTest, ForceSingleIslandIsTheIslandModulesSwitch) {
    _scene->SetForceSingleIsland(true);
    EXPECT_TRUE(_scene->GetForceSingleIsland());
    EXPECT_TRUE(island::GetForceSingleIsland(Registry()));
    _scene->SetForceSingleIsland(false);
    EXPECT_FALSE(island::GetForceSingleIsland(Registry()));
}

TEST_F(SceneTest, GravityChangesInvalidateConvergenceWeightsAndNonFiniteGravityIsRefused) {
    // A bare entity with the weights component is enough, because the invalidation goes by that
    // component and needs no real actor.
    const entt::entity actor = Registry().create();
    Registry().emplace<CActorConvergenceWeights>(actor).isValid = true;

    // Any accepted change must mark the cached weights invalid, or later convergence tests would
    // go on using weights made for the old gravity.
    _scene->SetGravity({1.0f, -2.0f, 3.5f});
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{1.0f, -2.0f, 3.5f}));
    EXPECT_EQ(Registry().ctx().get<CSceneGravity>().value[3], 0.0f);
    EXPECT_FALSE(Registry().get<CActorConvergenceWeights>(actor).isValid);

    // Set to valid again so that the refusals below can be shown to leave it alone. Without this
    // line the last check would fail on the state left by the accepted change.
    Registry().get<CActorConvergenceWeights>(actor).isValid = true;
    const float inf = std::numeric_limits<float>::infinity();
    // One bad component is enough to refuse the whole vector, and it stands in a different
    // position each time so that all three are covered.
    for (const NdArray<float, 3>& bad : {NdArray<float, 3>{std::nanf(""), 0.0f, 0.0f},
                                         NdArray<float, 3>{0.0f, inf, 0.0f}, NdArray<float, 3>{0.0f, 0.0f, -inf}}) {
        _scene->SetGravity(bad);
        EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{1.0f, -2.0f, 3.5f}));
    }
    EXPECT_TRUE(Registry().get<CActorConvergenceWeights>(actor).isValid);
    // One warning for each of the three refused vectors and none for the accepted one.
    EXPECT_EQ(Texts(LogChannel::Warning).size(), 3u);
}

// Gravity is bounded by Scene::kMaxGravity in each component: beyond it a body's weight outgrows
// the divergence test and every step diverges. At the bound a body still falls as the integrator
// says: Backward Euler from rest reaches -g h^2 n (n + 1) / 2 after n steps of h.
TEST_F(SceneTest, GravityBeyondItsBoundIsRefusedAndABodyFallsRightAtIt) {
    const float bound = Scene::kMaxGravity;
    struct Case {
        NdArray<float, 3> gravity;
        bool accepted;
    };
    // nextafter gives the smallest float above the bound, so the bound itself is accepted and the
    // very next value is not. The fifth case has all components at the bound and a length of about
    // 1.73 times it, which shows that the limit applies to components and not to the length.
    const Case cases[] = {
        {{0.0f, 0.0f, -1e30f}, false},
        {{0.0f, -std::numeric_limits<float>::max(), 0.0f}, false},
        {{std::nextafter(bound, 2.0f * bound), 0.0f, 0.0f}, false},
        {{0.0f, 0.0f, -std::nextafter(bound, 2.0f * bound)}, false},
        {{bound, -bound, bound}, true},
        {{0.0f, 0.0f, -bound}, true},
    };
    // The last accepted gravity, which a refused call must leave in force. It starts as the
    // default and follows each accepted case.
    NdArray<float, 3> kept = _scene->GetGravity();
    size_t refused = 0;
    for (const Case& c : cases) {
        _scene->SetGravity(c.gravity);
        if (c.accepted) {
            EXPECT_EQ(_scene->GetGravity(), c.gravity);
            kept = c.gravity;
        } else {
            ++refused;
            EXPECT_EQ(_scene->GetGravity(), kept);
            const std::vector<std::string> warnings = Texts(LogChannel::Warning);
            // Warnings of earlier cases are still in the log, so the total must equal the number
            // of refusals so far. The assertion also guards the call to back() below against an
            // empty list.
            ASSERT_EQ(warnings.size(), refused);
            EXPECT_NE(warnings.back().find("at most 1e4 m/s^2"), std::string::npos) << warnings.back();
        }
    }

    constexpr double kStep = 1e-3;
    constexpr int kSteps = 20;
    // The fall must not depend on the mass. The heavy body has the larger weight and is thus the
    // one closer to the divergence limit.
    for (float mass : {1.0f, 1000.0f}) {
        SCOPED_TRACE(mass);
        Scene* scene = testing::BackwardEulerScene(_context.get(), "falling");
        scene->SetGravity({0.0f, 0.0f, -bound});
        Error error;
        RigidActorParams cube;
        cube.name = "cube";
        // The box starts at -0.05 and is 0.1 wide on each axis, so its centre lies at the origin
        // and the z translation read later is the fall itself.
        cube.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        cube.mass = mass;
        Actor* body = scene->CreateRigidActor(cube, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        int worst = 0;
        for (int i = 0; i < kSteps; ++i) {
            scene->Step(kStep);
            // The statistics describe the last step alone, so the worst status has to be gathered
            // after every step.
            worst = std::max(worst, scene->GetSolverStats().worstConvergenceStatus);
        }
        EXPECT_LE(worst, 2);
        // With the bound of 1e4 named in the warning, this is -1e4 * 1e-6 * 20 * 21 / 2 = -2.1 m,
        // and the tolerance below is a thousandth of it, 2.1 mm. The exact solution g t^2 / 2
        // would give 2.0 m, so the check also tells the integrator apart from it.
        const double expected = -double(bound) * kStep * kStep * kSteps * (kSteps + 1) / 2.0;
        EXPECT_NEAR(body->GetCenterOfMassTransform(error).translation[2], expected, 1e-3 * std::fabs(expected));
        // The scene belongs to the fixture's context and would otherwise stay alive beside the one
        // of the next round.
        _context->DestroyScene(scene);
    }
}

// The time limit has one rule: the core's Newton record and the scene judge every value alike,
// with one text. 0 or less and infinity are no limit (the solver reads no clock for them); NaN
// alone is refused.
TEST_F(SceneTest, TheTimeLimitIsJudgedAlikeByTheCoreAndTheScene) {
    // The cases cover both signs of infinity, because just the negative one also counts as "0 or
    // less".
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        bool refused;
    } cases[] = {{-1.0, false}, {inf, false}, {-inf, false}, {0.0, false}, {2e-9, false}, {3600.0, false},
                 {std::nan(""), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        NewtonSolverParams newton;
        newton.maxElapsedTimeSeconds = c.seconds;
        std::string core;
        // The core reports breaches through a callback and may name several. The first one that is
        // a refusal is kept, since the scene also reports a single text, and milder breaches are
        // passed over.
        CheckNewtonLimits(newton, [&](const NewtonLimitBreach& breach) {
            if (breach.kind == NewtonLimitKind::Refused && core.empty()) {
                core = breach.refusal;
            }
        });
        SolverParams params;
        params.nonLinearSolver.maxElapsedTimeSeconds = c.seconds;
        Error error;
        _scene->SetSolverParams(params, error);
        // An Error without a failure gives an empty text, so one comparison covers both outcomes:
        // equal refusals, or no refusal on either side.
        EXPECT_EQ(std::string(error.GetMessage()), core);
        EXPECT_EQ(core, c.refused ? kNewtonTimeLimitRefusal : "");
        // NaN is left out here because it equals nothing, itself included, and a refused value is
        // not stored anyway.
        if (!c.refused) {
            const double stored = _scene->GetSolverParams().nonLinearSolver.maxElapsedTimeSeconds;
            EXPECT_EQ(stored, c.seconds);
            // The solver works with whole nanoseconds. A limit of 2e-9 s must still come out above
            // zero, or a tiny limit would silently turn into no limit.
            EXPECT_EQ(NewtonTimeLimitNanoseconds(stored) > 0, c.seconds > 0.0 && c.seconds < inf)
                << "no limit unless positive and finite";
        }
    }
}

// Each case changes a valid parameter set, and the message tells which check spoke first. The
// enumerations are judged before the values, so cases with two mistakes pin the order down, and a
// refused set must leave the stored one untouched.
TEST_F(SceneTest, SolverParamsAreCheckedInOrderAndStoredOnlyWhenValid) {
    SolverParams accepted;
    // A value that differs from the default makes it visible whether a refused call kept the
    // accepted parameters or fell back to the defaults.
    accepted.nonLinearSolver.maxIter = 9;
    Error error;
    _scene->SetSolverParams(accepted, error);
    ASSERT_TRUE(error.IsOK());
    const std::string stored = ToJson(accepted);

    // Writes a raw number into a field of any type by casting to that type, which is how an
    // enumeration gets a value that names none of its items.
    auto invalid = [](auto& field, int32_t value) { field = static_cast<std::remove_reference_t<decltype(field)>>(value); };
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::function<void(SolverParams&)> change;
        const char* message; // null: accepted
    };
    // These texts are used by several cases or are long, so they stand here once. The comparison
    // is exact, so a change of wording in the checks has to be made here as well.
    const char* const kAbsDivTol =
        "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be at least 1e6.";
    const char* const kRelDivTol =
        "Non-linear solver relative divergence tolerance (NonLinearSolverParams::relDivTol) must be at least 1.";
    const char* const kFrictionModel = "Invalid Coulomb friction model (ExperimentalEvalParams::frictionModel).";
    const char* const kLinearRelDivTol =
        "Linear solver relative divergence tolerance (LinearSolverParams::relDivTol) must be at least 1 and finite.";
    const char* const kAssemblyPeriod =
        "Derivative assembly period (NonLinearSolverParams::dResidualAssemblyPeriod) must be at least 1.";
    const char* const kRestartSize = "Linear solver restart size (LinearSolverParams::restartSize) must be at least 1.";
    const char* const kConsistencyStep =
        "Residual-norm consistency step (ExperimentalEvalParams::consistencyResNormStep) must be positive and finite.";
    const char* const kTimeLimit = "Non-linear solver time limit (NonLinearSolverParams::maxElapsedTimeSeconds) must "
                                   "not be NaN; 0 or less, or infinity, means no limit.";
    // The table is in no strict order of checks. Where two fields are wrong at once, the expected
    // text belongs to the check that comes first.
    const Case cases[] = {
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.solverType, 3); },
         "Invalid non-linear solver type (NonLinearSolverParams::solverType)."},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.psdProjMode, 4); },
         "Invalid PSD projection mode (NonLinearSolverParams::psdProjMode)."},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.lineSearchType, 7); },
         "Invalid line search type (NonLinearSolverParams::lineSearchType)."},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.linearToleranceStrategy, 4); },
         "Invalid strategy for adaptive linear solver tolerance (NonLinearSolverParams::linearToleranceStrategy)."},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.convergenceMode, 2); },
         "Invalid non-linear solver convergence mode (NonLinearSolverParams::convergenceMode)."},
        // Both the solver type and the norm type are wrong: the solver type is reported.
        {[&](SolverParams& p) {
             invalid(p.linearSolver.solverType, 14);
             invalid(p.linearSolver.normType, 3);
         },
         "Invalid linear solver type (LinearSolverParams::solverType)."},
        {[&](SolverParams& p) { invalid(p.linearSolver.preconditionerType, 13); },
         "Invalid preconditioner type (LinearSolverParams::preconditionerType)."},
        {[&](SolverParams& p) { invalid(p.linearSolver.normType, 3); },
         "Invalid linear solver norm type (LinearSolverParams::normType)."},
        {[&](SolverParams& p) { invalid(p.integrationMethod, 8); }, "Invalid time integration method."},
        // Negative values name no item either.
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.lineSearchType, -1); },
         "Invalid line search type (NonLinearSolverParams::lineSearchType)."},
        {[&](SolverParams& p) { invalid(p.linearSolver.normType, -2); },
         "Invalid linear solver norm type (LinearSolverParams::normType)."},
        {[&](SolverParams& p) { invalid(p.integrationMethod, -1); }, "Invalid time integration method."},
        // The line-search coefficients the solver only warns about are refused here, the first
        // one broken named.
        {[&](SolverParams& p) {
             // Alpha lies outside (0, 1) and the second Wolfe coefficient is not above the first,
             // so two rules are broken and the one for alpha is reported.
             p.nonLinearSolver.lineSearchAlpha = 1.5f;
             p.nonLinearSolver.lineSearchWolfe2 = 0.0f;
         },
         "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1)."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchAlpha = -1.0f; },
         "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1)."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchAlpha = std::nanf(""); },
         "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1)."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchWolfe1 = 1.0f; },
         "First Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe1) must lie in (0, 1)."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchWolfe2 = p.nonLinearSolver.lineSearchWolfe1; },
         "Second Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe2) must lie in (lineSearchWolfe1, 1)."},
        // Checked whatever the line search is.
        {[&](SolverParams& p) {
             // With no line search the coefficient would not be used, yet 1 is still refused
             // because the interval is open at its upper end.
             p.nonLinearSolver.lineSearchType = LineSearchType::None;
             p.nonLinearSolver.lineSearchWolfe2 = 1.0f;
         },
         "Second Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe2) must lie in (lineSearchWolfe1, 1)."},
        {[&](SolverParams& p) {
             // Values just inside the open intervals: 0.999 is below 1, and 1e-30 is above 0 and
             // below the second coefficient. Alpha and the second coefficient may be equal, as no
             // rule relates them.
             p.nonLinearSolver.lineSearchAlpha = 0.999f;
             p.nonLinearSolver.lineSearchWolfe1 = 1e-30f;
             p.nonLinearSolver.lineSearchWolfe2 = 0.999f;
         },
         nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.absDivTol = 0.0f; }, kAbsDivTol},
        {[&](SolverParams& p) { p.nonLinearSolver.absDivTol = std::nanf(""); }, kAbsDivTol},
        // Below it a resting heavy body diverges at every step.
        {[&](SolverParams& p) { p.nonLinearSolver.absDivTol = 1e-45f; }, kAbsDivTol},
        {[&](SolverParams& p) { p.nonLinearSolver.absDivTol = 9.9e5f; }, kAbsDivTol},
        {[&](SolverParams& p) { p.nonLinearSolver.absDivTol = 1e6f; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.relDivTol = -1.0f; }, kRelDivTol},
        {[&](SolverParams& p) { p.nonLinearSolver.relDivTol = 0.5f; }, kRelDivTol},
        {[&](SolverParams& p) { p.nonLinearSolver.relDivTol = 1.0f; }, nullptr},
        // An infinite divergence tolerance turns its test off.
        {[&](SolverParams& p) {
             // The lower limits of 1e6 and 1 accept infinity, unlike the linear solver's relative
             // divergence tolerance, which has to be finite.
             p.nonLinearSolver.absDivTol = inf;
             p.nonLinearSolver.relDivTol = inf;
         },
         nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.relStepTol = std::nanf(""); },
         "Non-linear solver relative step tolerance (NonLinearSolverParams::relStepTol) must be non-negative and "
         "finite."},
        {[&](SolverParams& p) { p.nonLinearSolver.relStepTol = -1e-6f; },
         "Non-linear solver relative step tolerance (NonLinearSolverParams::relStepTol) must be non-negative and "
         "finite."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchMaxRelIncrease = inf; },
         "Line search relative increase (NonLinearSolverParams::lineSearchMaxRelIncrease) must be non-negative and "
         "finite."},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchMaxRelIncrease = std::nanf(""); },
         "Line search relative increase (NonLinearSolverParams::lineSearchMaxRelIncrease) must be non-negative and "
         "finite."},
        {[&](SolverParams& p) {
             // Zero is the lowest accepted value for the relative step tolerance, whose range
             // includes its end.
             p.nonLinearSolver.relStepTol = 0.0f;
             p.nonLinearSolver.lineSearchMaxRelIncrease = 0.5f;
         },
         nullptr},
        // The refused values come after the enumerations' and before the coefficients'.
        {[&](SolverParams& p) {
             // Alpha at 2 would be refused on its own, but the divergence tolerance is judged
             // earlier and gives the message.
             p.nonLinearSolver.lineSearchAlpha = 2.0f;
             p.nonLinearSolver.relDivTol = 0.0f;
         },
         kRelDivTol},
        // An invalid enumeration stops the checks before the values are looked at.
        {[&](SolverParams& p) {
             invalid(p.integrationMethod, 8);
             // This value is refused by itself in a case further down, so the message about the
             // integration method shows that the check did not get this far.
             p.linearSolver.maxIter = -2;
         },
         "Invalid time integration method."},
        {[&](SolverParams& p) {
             // The expected text holds for a build without CUDA. Both settings name real items of
             // their enumerations, so the refusal comes from the build and not from the range
             // check.
             p.linearSolver.solverType = LinearSolverType::CudaCG;
             p.linearSolver.preconditionerType = PreconditionerType::AMG;
         },
         "CUDA solvers require building with CUDA. To build with CUDA, include the CUDA dependencies in your build "
         "setup and define TARVO_USE_CUDA=1"},
        {[&](SolverParams& p) { p.linearSolver.solverType = LinearSolverType::ExperimentalCudaSparseLU; },
         "CUDA solvers require building with CUDA. To build with CUDA, include the CUDA dependencies in your build "
         "setup and define TARVO_USE_CUDA=1"},
        {[&](SolverParams& p) { p.linearSolver.maxIter = -1; }, nullptr},
        {[&](SolverParams& p) { p.linearSolver.maxIter = -2; },
         "Maximum number of linear solver iterations (LinearSolverParams::maxIter) must not be negative."},
        {[&](SolverParams& p) { p.linearSolver.absTol = -1e-12f; },
         "Linear solver absolute tolerance (LinearSolverParams::absTol) must be non-negative and finite."},
        {[&](SolverParams& p) { p.linearSolver.absTol = -0.0f; }, nullptr},
        {[&](SolverParams& p) { p.linearSolver.relTol = inf; },
         "Linear solver relative tolerance (LinearSolverParams::relTol) must be non-negative and finite."},
        {[&](SolverParams& p) { p.nonLinearSolver.maxIter = 0; },
         "At least 1 non-linear solver iteration (NonLinearSolverParams::maxIter) is required."},
        {[&](SolverParams& p) { p.nonLinearSolver.absTol = std::nanf(""); },
         "Non-linear solver absolute tolerance (NonLinearSolverParams::absTol) must be non-negative and finite."},
        {[&](SolverParams& p) { p.nonLinearSolver.relTol = -inf; },
         "Non-linear solver relative tolerance (NonLinearSolverParams::relTol) must be non-negative and finite."},
        // 0 or less, and infinity, are no limit; only NaN is refused.
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = std::nan(""); }, kTimeLimit},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = std::numeric_limits<double>::infinity(); },
         nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = -std::numeric_limits<double>::infinity(); },
         nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = -1.0; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = -1e-300; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = 0.0; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = 1e-9; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.maxElapsedTimeSeconds = 3600.0; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.lineSearchMaxIter = 0; },
         "At least 1 line search iteration (NonLinearSolverParams::lineSearchMaxIter) is required. To run without "
         "line search, use 'LineSearchType::None'."},
        {[&](SolverParams& p) {
             // An iteration count of 0 passes when there is no line search to run, in contrast to
             // the Wolfe coefficients, which are judged regardless.
             p.nonLinearSolver.lineSearchType = LineSearchType::None;
             p.nonLinearSolver.lineSearchMaxIter = 0;
         },
         nullptr},
        {[&](SolverParams& p) {
             p.experimentalEval.implicitNormalForceForDissipation = true;
             p.experimentalEval.explicitNormals = true;
         },
         "implicitNormalForceForDissipation = true with explicitNormals = true is not supported."},
        // Any other friction model leaves friction out.
        {[&](SolverParams& p) { invalid(p.experimentalEval.frictionModel, 99); }, kFrictionModel},
        {[&](SolverParams& p) { invalid(p.experimentalEval.frictionModel, -1); }, kFrictionModel},
        {[&](SolverParams& p) { invalid(p.experimentalEval.frictionModel, 13); }, kFrictionModel},
        {[&](SolverParams& p) { invalid(p.experimentalEval.frictionModel, std::numeric_limits<int32_t>::min()); },
         kFrictionModel},
        {[&](SolverParams& p) { p.experimentalEval.frictionModel = CoulombFrictionModel::CinfRegularized; },
         nullptr},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.verbosity, -1); },
         "Invalid verbosity level (NonLinearSolverParams::verbosity)."},
        {[&](SolverParams& p) { invalid(p.nonLinearSolver.verbosity, 99); },
         "Invalid verbosity level (NonLinearSolverParams::verbosity)."},
        {[&](SolverParams& p) { invalid(p.linearSolver.verbosity, -1); },
         "Invalid verbosity level (LinearSolverParams::verbosity)."},
        {[&](SolverParams& p) { invalid(p.linearSolver.verbosity, 99); },
         "Invalid verbosity level (LinearSolverParams::verbosity)."},
        {[&](SolverParams& p) { p.linearSolver.verbosity = VerbosityLevel::Verbose; }, nullptr},
        // An enumeration is reported before any value.
        {[&](SolverParams& p) {
             // The restart size of 0 has its own refusal below, so the text about the verbosity
             // shows which check comes first.
             p.linearSolver.restartSize = 0;
             invalid(p.linearSolver.verbosity, 4);
         },
         "Invalid verbosity level (LinearSolverParams::verbosity)."},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = std::nanf(""); }, kLinearRelDivTol},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = inf; }, kLinearRelDivTol},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = -inf; }, kLinearRelDivTol},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = -1.0f; }, kLinearRelDivTol},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = 0.0f; }, kLinearRelDivTol},
        {[&](SolverParams& p) { p.linearSolver.relDivTol = 1.0f; }, nullptr},
        {[&](SolverParams& p) { p.nonLinearSolver.dResidualAssemblyPeriod = 0; }, kAssemblyPeriod},
        {[&](SolverParams& p) { p.nonLinearSolver.dResidualAssemblyPeriod = -1; }, kAssemblyPeriod},
        {[&](SolverParams& p) { p.nonLinearSolver.dResidualAssemblyPeriod = 3; }, nullptr},
        {[&](SolverParams& p) { p.linearSolver.restartSize = 0; }, kRestartSize},
        {[&](SolverParams& p) { p.linearSolver.restartSize = -1; }, kRestartSize},
        {[&](SolverParams& p) { p.linearSolver.restartSize = 1; }, nullptr},
        {[&](SolverParams& p) { p.experimentalEval.consistencyResNormStep = 0.0f; }, kConsistencyStep},
        {[&](SolverParams& p) { p.experimentalEval.consistencyResNormStep = inf; }, kConsistencyStep},
        {[&](SolverParams& p) { p.experimentalEval.consistencyResNormStep = std::nanf(""); }, kConsistencyStep},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each case starts from the accepted set again, so a change made by one case does not
        // reach the next.
        SolverParams params = accepted;
        cases[i].change(params);
        // A new Error for each case is required, because a failure left in it would stop the
        // following call.
        Error caseError;
        _scene->SetSolverParams(params, caseError);
        if (cases[i].message == nullptr) {
            EXPECT_TRUE(caseError.IsOK()) << i << ": " << caseError.GetMessage();
            // An accepted set must be stored exactly as it was given, without a value being
            // clamped or corrected on the way.
            EXPECT_EQ(ToJson(_scene->GetSolverParams()), ToJson(params)) << i;
            // Puts the accepted set back, because the refusal branch compares with its text
            // whatever the previous case was.
            _scene->SetSolverParams(accepted, caseError);
        } else {
            EXPECT_STREQ(caseError.GetMessage(), cases[i].message) << i;
            // A refused set is dropped as a whole. Storing the fields that passed before the bad
            // one was found would show up here.
            EXPECT_EQ(ToJson(_scene->GetSolverParams()), stored) << i;
        }
    }

    // A failure the caller already holds stops the operation as well.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    SolverParams changed = accepted;
    // The changed set is valid in itself, so the earlier failure is the one reason for it not
    // being stored.
    changed.nonLinearSolver.maxIter = 2;
    _scene->SetSolverParams(changed, earlier);
    EXPECT_EQ(ToJson(_scene->GetSolverParams()), stored);
    // Refusals of solver parameters go to the Error alone, and the log stays empty through the
    // whole table.
    EXPECT_TRUE(Messages().empty());
}

// The tag in the registry context is what marks the scene. The call succeeds and stores a value
// other than the one passed in, so a caller learns of the override from the warning or by reading
// the parameters back.
TEST_F(SceneTest, DifferentiableScenesForceExplicitNormals) {
    Registry().ctx().emplace<TagDifferentiableScene>();
    SolverParams params;
    params.experimentalEval.explicitNormals = false;
    Error error;
    _scene->SetSolverParams(params, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_TRUE(_scene->GetSolverParams().experimentalEval.explicitNormals);
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"Differentiable scenes require explicit normals for contact. Overriding input "
                                       "params."});
}

TEST_F(SceneTest, OperationsForMembersOfLaterKindsAnswerForAnEmptyScene) {
    // A generic lambda, since the creation calls return different pointer types. All of them have
    // to give null and fill in the Error when their request is not usable.
    auto refused = [](auto&& call, const char* message) {
        Error error;
        EXPECT_EQ(call(error), nullptr) << message;
        EXPECT_STREQ(error.GetMessage(), message);
    };
    // Requests are checked first (the actor tests cover the checks).
    refused([&](Error& e) { return _scene->CreateRigidActor(RigidActorParams{}, e); }, "Invalid ShapeHandle");
    refused([&](Error& e) { return _scene->CreateSoftActor(SoftActorParams{}, e); },
            "Cannot create actor. Requires a TetrahedralMeshShape.");
    refused([&](Error& e) { return _scene->CreateArticulatedActor(ArticulatedActorParams{}, e); },
            "Expected at least one link.");
    refused([&](Error& e) { return _scene->CreateSoftSkinnedActor(SoftSkinnedActorParams{}, e); },
            "Expected at least one link.");
    // A constraint needs its members.
    refused([&](Error& e) { return _scene->CreateRigidSphericalJointConstraint({}, e); }, "Invalid ActorHandle.");
    refused([&](Error& e) { return _scene->CreateDeformableNodeToRigidConstraint({}, e); }, "Invalid ActorHandle.");

    int visited = 0;
    _scene->ForEachActor([&](Actor*) { ++visited; });
    _scene->ForEachConstraint([&](Constraint*) { ++visited; });
    EXPECT_EQ(visited, 0);
    // One Error serves both calls below. That works because the first one succeeds; a failure kept
    // in it would affect the second.
    Error sizeError;
    // The output array has to match the number of actors exactly. For an empty scene that means an
    // empty span, which is valid.
    _scene->GetActors(Span<Actor*>(), sizeError);
    EXPECT_TRUE(sizeError.IsOK());
    Actor* one[1] = {};
    // One place for zero actors is refused, so a larger buffer than needed is a mistake too and is
    // not partly filled.
    _scene->GetActors(Span<Actor*>(one, 1), sizeError);
    EXPECT_STREQ(sizeError.GetMessage(), "Output array must be the correct size");
}

// Three kinds of handles are kept apart: an empty one and an unknown member of this scene give
// null in silence, while one that carries another scene's number is ignored with a warning.
TEST_F(SceneTest, MemberHandlesOfOtherScenesAreIgnoredWithAWarning) {
    const uint64_t own = _scene->GetHandle().value;
    EXPECT_EQ(_scene->GetActor(ActorHandle{}), nullptr);
    EXPECT_EQ(_scene->GetConstraint(ConstraintHandle{}), nullptr);
    _scene->DestroyActor(ActorHandle{});
    EXPECT_TRUE(Messages().empty());

    // The scene part matches but no member 5 exists. This is what a handle to a destroyed member
    // looks like, so it is no reason to warn.
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(own, 5)), nullptr);
    EXPECT_EQ(_scene->GetConstraint(ConstraintHandle::FromParts(own, 5)), nullptr);
    EXPECT_TRUE(Messages().empty());

    // The scene part alone decides here. No scene with that number has been made, and the handle
    // is still treated as foreign.
    EXPECT_EQ(_scene->GetActor(ActorHandle::FromParts(own + 1, 5)), nullptr);
    _scene->DestroyActor(ActorHandle::FromParts(own + 1, 5));
    EXPECT_EQ(_scene->GetConstraint(ConstraintHandle::FromParts(own + 1, 5)), nullptr);
    _scene->DestroyConstraint(ConstraintHandle::FromParts(own + 1, 5));
    EXPECT_EQ(Texts(LogChannel::Warning),
              (std::vector<std::string>{"Ignoring attempt to get an actor using an ActorHandle from a different scene.",
                                        "Ignoring attempt to destroy an actor using an ActorHandle from a different "
                                        "scene.",
                                        "Ignoring attempt to get a constraint using a ConstraintHandle from a "
                                        "different scene.",
                                        "Ignoring attempt to destroy a constraint using a ConstraintHandle from a "
                                        "different scene."}));
}

// The watchdog is a component on entity zero whose removal, while the scene is not shutting down,
// raises an assertion. It keeps the value zero from being reused, so that zero can mean "no
// actor".
TEST_F(SceneTest, EntityZeroKeepsItsWatchdogWhileTheSceneLives) {
    using Watchdog = std::unique_ptr<ZeroEntityWatchdog>;
    const entt::entity zero{0};
    ASSERT_TRUE(Registry().all_of<Watchdog>(zero));
    // Three ways for the component to go: removed by itself, together with its entity, or by
    // clearing its whole storage. The registry parameter is generic, hence the template keyword
    // before the member templates.
    const std::function<void(entt::basic_registry<entt::entity>&)> removals[] = {
        [&](auto& registry) { registry.template remove<Watchdog>(zero); },
        [&](auto& registry) { registry.destroy(zero); },
        [&](auto& registry) { registry.template clear<Watchdog>(); },
    };
    // Every round gets a scene of its own, because a removal leaves the scene without its
    // watchdog.
    for (const auto& remove : removals) {
        ContextPtr context(CreateContext(0));
        auto* scene = static_cast<SceneImpl*>(context->CreateScene("watched"));
        // The recorder is installed after the scene is made and just before the removal. The count
        // of one in each round relies on the list starting out empty.
        std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
        remove(scene->GetRegistry());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].expression, "isShuttingDown");
        EXPECT_EQ(reports[0].message, "It is illegal to destroy the entity with identifier zero until the whole "
                                      "registry is destroyed. This ensures that the value zero cannot be used for "
                                      "actors.");
        // Takes the recorder away before the round's context is destroyed at the closing brace.
        assert_impl::SetOnAssertFn({});
    }
    // A scene's own destruction takes the watchdog down without a report.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The same component is destroyed here, but as part of the scene's shutdown, so the asserted
    // condition holds.
    _context->DestroyScene(_scene);
    EXPECT_TRUE(reports.empty());
}

// ---- step and step callbacks

TEST_F(SceneTest, RefusedStepsChangeNothing) {
    int calls = 0;
    _scene->RegisterPreStepCallback("pre", [&](const StepInfo&) { ++calls; }, 0);
    _scene->RegisterPostStepCallback("post", [&](const StepInfo&) { ++calls; }, 0);
    for (double dt : {-0.01, kNaN, -std::numeric_limits<double>::infinity()}) {
        _scene->Step(dt);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(StepCount(), 0u);
    EXPECT_EQ(_scene->GetPerformanceStats().totalTime, 0.0);
    // This is the initial value of the time record, since no step has been taken yet.
    EXPECT_EQ(_scene->GetLastTimeStep(), 0.01);
    EXPECT_EQ(Texts(LogChannel::Error),
              (std::vector<std::string>{"The time-step size (-0.010 s) is invalid. No step will be taken.",
                                        "The time-step size (nan s) is invalid. No step will be taken.",
                                        "The time-step size (-inf s) is invalid. No step will be taken."}));
    // With the channel off the fourth refusal leaves no message, so the total stays at 3.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    _scene->Step(-1.0);
    EXPECT_EQ(Texts(LogChannel::Error).size(), 3u);
}

// A step of size zero runs the callbacks and is counted, but leaves the time record alone.
// Positive steps add to the total time and shift the last step size into the previous one.
TEST_F(SceneTest, StepsAdvanceTimeAndZeroStepsOnlyRunCallbacks) {
    std::vector<std::pair<std::string, double>> calls;
    _scene->RegisterPreStepCallback("pre", [&](const StepInfo& info) {
        EXPECT_EQ(info.scene, _scene);
        calls.emplace_back("pre", info.dt);
    }, 0);
    _scene->RegisterPostStepCallback("post", [&](const StepInfo& info) { calls.emplace_back("post", info.dt); }, 0);

    _scene->Step(0.0);
    EXPECT_EQ(StepCount(), 1u);
    // Still the initial value. Had the zero step been recorded, this would read 0.
    EXPECT_EQ(_scene->GetLastTimeStep(), 0.01);
    EXPECT_EQ(_scene->GetTotalSimulationTime(), 0.0);

    _scene->Step(0.01);
    _scene->Step(0.02);
    EXPECT_EQ(StepCount(), 3u);
    EXPECT_EQ(_scene->GetLastTimeStep(), 0.02);
    // The sum of 0.01 and 0.02 is compared with room for rounding, while the single step sizes are
    // stored unchanged and compared exactly.
    EXPECT_DOUBLE_EQ(_scene->GetTotalSimulationTime(), 0.03);
    // After the steps of 0.01 and 0.02 the record holds 0.02 as the last size and 0.01 as the one
    // before it.
    EXPECT_EQ(Registry().ctx().get<CSceneTime>()._deltaSecondsPrev, 0.01);

    EXPECT_EQ(calls, (std::vector<std::pair<std::string, double>>{{"pre", 0.0},
                                                                    {"post", 0.0},
                                                                    {"pre", 0.01},
                                                                    {"post", 0.01},
                                                                    {"pre", 0.02},
                                                                    {"post", 0.02}}));
    EXPECT_TRUE(Messages().empty());
}

// Every double step size, from the smallest positive one to the infinities: a zero step (callbacks
// only), a refusal with the Error that names the range, or a step; never a trap, and a refused
// step leaves a falling body's velocity as it was.
TEST_F(SceneTest, StepSizesAcrossTheDoubleRangeAreZeroStepsRefusalsOrSteps) {
    enum class Outcome { ZeroStep, Refused, Invalid, Step };
    struct Case {
        double dt;
        Outcome outcome;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A size is first judged as a float: 1e-320 becomes 0 and counts as a zero step, while 1e-45
    // rounds to the smallest float denormal, about 1.4e-45, and is refused as too small. Negative
    // zero is not below zero and is treated as a zero step.
    const Case cases[] = {
        {4.9e-324, Outcome::ZeroStep}, // the smallest positive double is 0 as a float
        {1e-320, Outcome::ZeroStep},
        {-0.0, Outcome::ZeroStep},
        {1e-45, Outcome::Refused}, // a float denormal
        {1e-30, Outcome::Refused},
        {Scene::kMinStepSeconds / 2.0, Outcome::Refused},
        {Scene::kMinStepSeconds, Outcome::Step},
        {0.01, Outcome::Step},
        {Scene::kMaxStepSeconds, Outcome::Step},
        {Scene::kMaxStepSeconds * 2.0, Outcome::Refused},
        {1e30, Outcome::Refused},
        {inf, Outcome::Refused},
        {-inf, Outcome::Invalid},
        {kNaN, Outcome::Invalid},
    };
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // Each size gets a new context, body and scene, so the result of an extreme step does not
    // reach the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        ContextPtr context(CreateContext(2));
        Scene* scene = context->CreateScene("sizes");
        Error error;
        RigidActorParams box;
        box.mass = 1.0f;
        box.shape = testing::BoxSurfaceShape(context.get(), {0, 0, 0}, {0.1f, 0.1f, 0.1f}, error);
        Actor* body = scene->CreateRigidActor(box, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // An ordinary step first gives the body a velocity and the scene a time other than zero.
        // Without it, "unchanged" could not be told from "never set".
        scene->Step(0.01);
        const NdArray<float, 3> velocity = body->GetLinearVelocity(error);
        const double time = scene->GetTotalSimulationTime();
        int calls = 0;
        // Registered after the first step, so the count covers just the step under test.
        scene->RegisterPreStepCallback("pre", [&](const StepInfo&) { ++calls; }, 0);
        // The log also holds errors from earlier cases, so the check compares with the number seen
        // so far.
        const size_t seen = Texts(LogChannel::Error).size();
        scene->Step(c.dt);
        const std::vector<std::string> errors = Texts(LogChannel::Error);
        const NdArray<float, 3> after = body->GetLinearVelocity(error);
        switch (c.outcome) {
        // The callbacks run once, while neither the time nor the velocity changes.
        case Outcome::ZeroStep:
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(errors.size(), seen);
            EXPECT_EQ(scene->GetTotalSimulationTime(), time);
            EXPECT_TRUE(after == velocity);
            break;
        // Sizes with the right sign but outside the range, positive infinity included, get a
        // message that names the range.
        case Outcome::Refused:
            EXPECT_EQ(calls, 0);
            ASSERT_EQ(errors.size(), seen + 1);
            EXPECT_NE(errors.back().find("lies outside [1e-20, 1e+16] s"), std::string::npos) << errors.back();
            EXPECT_EQ(scene->GetTotalSimulationTime(), time);
            EXPECT_TRUE(after == velocity);
            break;
        // Negative infinity and NaN are no step sizes at all. They also log one error, whose text
        // is checked in the test for refused steps.
        case Outcome::Invalid:
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(errors.size(), seen + 1);
            EXPECT_TRUE(after == velocity);
            break;
        case Outcome::Step:
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(errors.size(), seen);
            EXPECT_EQ(scene->GetLastTimeStep(), c.dt);
            // At the ends of the range the velocity may be extreme, but gravity times the step
            // size must not overflow to infinity or give NaN.
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(std::isfinite(after[k]));
            }
            break;
        }
    }
    // No assertion may have been raised by any size. The recorder was installed before the loop
    // and covers all cases.
    EXPECT_TRUE(reports.empty());
}

TEST_F(SceneTest, StepTimesItsPhases) {
    using namespace std::chrono_literals;
    // sleep_for waits at least the given time, so the lower limits below hold on a busy machine.
    // No upper limit is checked, since that would depend on the load.
    _scene->RegisterPreStepCallback("slow pre", [](const StepInfo&) { std::this_thread::sleep_for(2ms); }, 0);
    _scene->RegisterPostStepCallback("slow post", [](const StepInfo&) { std::this_thread::sleep_for(4ms); }, 0);
    _scene->Step(0.01);
    const PerformanceStats stats = _scene->GetPerformanceStats();
    EXPECT_GE(stats.preStepCallbacksTime, 0.002);
    EXPECT_GE(stats.postStepCallbacksTime, 0.004);
    EXPECT_GE(stats.simulationTime, 0.0);
    // Not recording: the recorder took no time.
    EXPECT_EQ(stats.recorderTime, 0.0);
    // The total covers the whole step, including the work between the phases, so it may exceed the
    // sum but not fall below it.
    EXPECT_GE(stats.totalTime, stats.preStepCallbacksTime + stats.postStepCallbacksTime + stats.simulationTime +
                                   stats.recorderTime);
    // The previous step left a simulation time behind, so this shows that the statistics are
    // replaced and not kept.
    _scene->Step(0.0);
    EXPECT_EQ(_scene->GetPerformanceStats().simulationTime, 0.0);
}

TEST_F(SceneTest, PhasesWithNothingToDoReportZeroAndTheSimulationStillItsTime) {
    // Before any callback, with callbacks, and after their cancellation (also one cancelled by
    // itself during its own call, erased only when the call ends).
    using namespace std::chrono_literals;
    // The callback reads this variable when it is called, by which time the registration has
    // filled it in.
    CallbackHandle selfCancelled{};
    const auto cancelSelf = [&](const StepInfo&) {
        _scene->CancelCallback(selfCancelled);
        std::this_thread::sleep_for(1ms);
    };
    struct Case {
        const char* name;
        bool pre;
        bool post;
    };
    // The cases build on each other: the second registers the pre-step callback, the third cancels
    // it and adds a post-step one, and the fourth finds the latter already gone, because it
    // cancelled itself during the third.
    const Case cases[] = {
        {"no callbacks", false, false},
        {"a pre-step callback", true, false},
        {"a post-step callback", false, true},
        {"both cancelled", false, false},
    };
    CallbackHandle pre{};
    for (const Case& c : cases) {
        if (c.pre) {
            pre = _scene->RegisterPreStepCallback(
                "pre", [](const StepInfo&) { std::this_thread::sleep_for(1ms); }, 0);
        } else if (pre.value != 0) {
            _scene->CancelCallback(pre);
            // Forgetting the handle keeps the next round from cancelling the same callback again.
            pre = {};
        }
        if (c.post) {
            // This callback sleeps after cancelling itself, so its phase must still report at
            // least 1 ms in this round.
            selfCancelled = _scene->RegisterPostStepCallback("post", cancelSelf, 0);
        }
        _scene->Step(0.01);
        const PerformanceStats stats = _scene->GetPerformanceStats();
        EXPECT_GT(stats.simulationTime, 0.0) << c.name;
        EXPECT_GE(stats.totalTime, stats.simulationTime) << c.name;
        EXPECT_EQ(stats.recorderTime, 0.0) << c.name;
        if (c.pre) {
            EXPECT_GE(stats.preStepCallbacksTime, 0.001) << c.name;
        } else {
            // Exactly zero, not just small: a phase without callbacks must not measure the time it
            // takes to find that out.
            EXPECT_EQ(stats.preStepCallbacksTime, 0.0) << c.name;
        }
        if (c.post) {
            EXPECT_GE(stats.postStepCallbacksTime, 0.001) << c.name;
        } else {
            EXPECT_EQ(stats.postStepCallbacksTime, 0.0) << c.name;
        }
    }
}

TEST_F(SceneTest, StepBindsTheContextsWorkersForItsDurationOnly) {
    TaskScheduler* during = nullptr;
    _scene->RegisterPreStepCallback("probe", [&](const StepInfo&) { during = TaskScheduler::TryGet(); }, 0);
    // A new thread has no scheduler bound to it, so whatever the callback sees was bound by the
    // step. The null result afterwards shows that the binding was taken back.
    std::thread([&] {
        _scene->Step(0.01);
        EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
    }).join();
    // Written by the other thread and read here after join, so the two accesses cannot overlap.
    EXPECT_EQ(during, Impl(_context).GetTaskScheduler());
}

// The order number decides and not the time of registration, and negative numbers are allowed.
// Post-step entries are recorded as 100 plus their number, so -1, 0 and 5 appear as 99, 100 and
// 105 after all pre-step entries.
TEST_F(SceneTest, CallbacksRunInAscendingOrder) {
    std::vector<int> order;
    for (int o : {5, -1, 0}) {
        _scene->RegisterPreStepCallback("pre", [&order, o](const StepInfo&) { order.push_back(o); }, o);
        _scene->RegisterPostStepCallback("post", [&order, o](const StepInfo&) { order.push_back(100 + o); }, o);
    }
    _scene->Step(0.01);
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 5, 99, 100, 105}));
}

// In the first step "self" runs and removes itself, then "canceller" removes "later" before its
// turn comes. The callback added during the call waits for the next step, even though its order of
// 10 would still lie ahead.
TEST_F(SceneTest, CancellationAndRegistrationDuringACall) {
    std::vector<std::string> calls;
    CallbackHandle self;
    CallbackHandle later;
    CallbackHandle post;
    bool registered = false;
    self = _scene->RegisterPreStepCallback("self", [&](const StepInfo&) {
        calls.push_back("self");
        // The handle is captured by reference, because it receives its value after the lambda has
        // been made.
        _scene->CancelCallback(self);
    }, 0);
    _scene->RegisterPreStepCallback("canceller", [&](const StepInfo&) {
        calls.push_back("canceller");
        _scene->CancelCallback(later);
        // The post-step set is not being called: its callback goes at once.
        _scene->CancelCallback(post);
        // The canceller runs in both steps, so without this flag the second step would register
        // another "new". Its repeated cancellations of "later" and "post" have no effect.
        if (!registered) {
            registered = true;
            _scene->RegisterPreStepCallback("new", [&](const StepInfo&) { calls.push_back("new"); }, 10);
        }
    }, 1);
    later = _scene->RegisterPreStepCallback("later", [&](const StepInfo&) { calls.push_back("later"); }, 2);
    post = _scene->RegisterPostStepCallback("post", [&](const StepInfo&) { calls.push_back("post"); }, 0);

    _scene->Step(0.01);
    _scene->Step(0.01);
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "canceller", "canceller", "new"}));
}

// A handle packs three parts: the scene's number from bit 40 up, the type from bit 32, and a
// serial in the low 32 bits. For scene 2 this gives 2 << 40 = 1 << 41; the pre-step type is 0 with
// serial 1, the post-step type 1 with serial 2.
TEST_F(SceneTest, CallbackHandlesCarryTheirSceneAndType) {
    ContextPtr context(CreateContext(0));
    auto* scene = static_cast<SceneImpl*>(context->CreateScene("first"));
    ASSERT_EQ(scene->GetHandle().value, 2u);
    const CallbackHandle pre = scene->RegisterPreStepCallback("pre", [](const StepInfo&) {}, 0);
    const CallbackHandle post = scene->RegisterPostStepCallback("post", [](const StepInfo&) {}, 0);
    EXPECT_EQ(pre.value, (uint64_t{1} << 41) + 1);
    EXPECT_EQ(post.value, (uint64_t{1} << 41) + (uint64_t{1} << 32) + 2);
    EXPECT_EQ(SceneImpl::GetCallbackType(pre), SceneImpl::CallbackType::PreStep);
    EXPECT_EQ(SceneImpl::GetCallbackType(post), SceneImpl::CallbackType::PostStep);
    // The handle holds a limited number of bits for the scene, so a match means "probably" and not
    // "certainly".
    EXPECT_TRUE(scene->IsProbablyMyCallbackHandle(pre));
    EXPECT_TRUE(scene->IsProbablyMyCallbackHandle(post));
}

// Both types draw from one 32-bit serial. After the largest value it skips 0 and goes on at 1,
// where it may meet the serial of a callback that is still registered; this is what the warning is
// about.
TEST_F(SceneTest, CallbackSerialsWrapPastZeroWithAWarning) {
    _scene->SetNextCallbackSerialForTesting(UINT32_MAX);
    const CallbackHandle last = _scene->RegisterPreStepCallback("last", [](const StepInfo&) {}, 0);
    const CallbackHandle wrapped = _scene->RegisterPreStepCallback("wrapped", [](const StepInfo&) {}, 0);
    EXPECT_EQ(static_cast<uint32_t>(last.value), UINT32_MAX);
    EXPECT_EQ(static_cast<uint32_t>(wrapped.value), 1u);
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"Too many callbacks have been registered. The CallbackHandle may not be "
                                       "unique."});
}

// Just the handle that carries another scene's number is worth a warning. The empty handle and the
// one with an unknown type are dropped without a message.
TEST_F(SceneTest, ForeignAndEmptyCallbackHandlesCancelNothing) {
    Scene* other = _context->CreateScene("other");
    int calls = 0;
    const CallbackHandle mine = _scene->RegisterPreStepCallback("mine", [&](const StepInfo&) { ++calls; }, 0);
    const CallbackHandle theirs = other->RegisterPreStepCallback("theirs", [&](const StepInfo&) { ++calls; }, 0);
    EXPECT_FALSE(_scene->IsProbablyMyCallbackHandle(theirs));
    _scene->CancelCallback(theirs);
    _scene->CancelCallback(CallbackHandle{});
    // A type field that names neither set.
    _scene->CancelCallback(CallbackHandle{{mine.value | (uint64_t{7} << 32)}});
    _scene->Step(0.01);
    other->Step(0.01);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"Ignoring attempt to cancel a CallbackHandle from a different scene."});
}

// Once a cancel has returned, the caller may free whatever the callback uses. A cancel from
// another thread therefore has to wait for a call in progress, whereas a callback that cancels
// itself must not wait.
TEST_F(SceneTest, ACancelFromAnotherThreadWaitsForTheRunningCall) {
    std::latch running(1);
    std::atomic<bool> release{false};
    std::atomic<bool> callbackFinished{false};
    std::atomic<int> calls{0};
    const CallbackHandle handle = _scene->RegisterPostStepCallback("blocking", [&](const StepInfo&) {
        ++calls;
        running.count_down();
        while (!release) {
            std::this_thread::yield();
        }
        callbackFinished = true;
    }, 0);
    std::thread stepper([&] { _scene->Step(0.01); });
    // From here on the callback is known to be inside its loop, so the cancel below meets a
    // running call.
    running.wait();
    // The async policy is needed: a deferred task would not start until get() and would report
    // "deferred" and not "timeout".
    std::future<bool> cancelled = std::async(std::launch::async, [&] {
        _scene->CancelCallback(handle);
        return callbackFinished.load();
    });
    // The cancel must still be waiting after 50 ms. This has to stand before the release, as the
    // callback cannot end earlier.
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release = true;
    // The value was read right after the cancel returned, so true means that the call had ended by
    // then. Without the release above, this would wait for ever.
    EXPECT_TRUE(cancelled.get());
    stepper.join();
    _scene->Step(0.01);
    EXPECT_EQ(calls, 1);
}

// Eight threads make 200 rounds each, 1600 registrations in all, half of them of each type, while
// another thread steps without pause.
TEST_F(SceneTest, RegistrationsAndCancellationsFromManyThreadsWhileStepping) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> liveCalls{0};
    std::thread stepper([&] {
        while (!stop) {
            _scene->Step(0.01);
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> afterCancel{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The flag is shared because the callback may hold a copy of it in the scene while
                // the registering thread goes on to the next round.
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                auto fn = [&, cancelled](const StepInfo&) {
                    ++liveCalls;
                    // The flag is set after the cancel has returned, so a callback that finds it
                    // set was run too late.
                    if (*cancelled) {
                        ++afterCancel;
                    }
                };
                // The order varies from -3 to 3 for pre-step callbacks and by thread for post-step
                // ones, so insertions happen at different places in the sets.
                const CallbackHandle handle = (round + t) % 2 == 0
                                                  ? _scene->RegisterPreStepCallback("pre", fn, round % 7 - 3)
                                                  : _scene->RegisterPostStepCallback("post", fn, t);
                // Gives the stepping thread a chance to call the callback before it is cancelled.
                std::this_thread::yield();
                _scene->CancelCallback(handle);
                *cancelled = true;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The stepper stops after the registering threads are done, so that they compete with running
    // steps to the end.
    stop = true;
    stepper.join();
    // Once CancelCallback returned, no call of that callback started.
    EXPECT_EQ(afterCancel, 0);
    // Read after the stepper has been joined, since the counter lies in the registry and the step
    // writes to it.
    const uint64_t steps = StepCount();
    int64_t before = liveCalls;
    _scene->Step(0.01);
    // Every registration was cancelled, so a further step must call nothing. A callback left
    // behind would raise the count.
    EXPECT_EQ(liveCalls, before);
    EXPECT_GT(steps, 0u);
}

// ---- statistics

TEST_F(SceneTest, SolverStatisticsCondenseTheIslandStageRecords) {
    SolverParams params;
    // This method has two stages, which matches the two records given to each island below.
    params.integrationMethod = IntegrationMethod::DIRK22;
    Error error;
    _scene->SetSolverParams(params, error);
    // Stage records {residual norm, iterations, convergence, line-search iterations} as island
    // solves leave them (on entities that carry no island tag, which the step would refuse).
    const IslandStageSolverStats records[2][2] = {{{3.0f, 2, 1, 5}, {4.0f, 7, 3, 1}}, {{4.0f, 3, 2, 9}, {0.0f, 1, 1, 0}}};
    for (const auto& island : records) {
        auto& stats = Registry().emplace<CIslandSolverStats>(Registry().create());
        for (const IslandStageSolverStats& stage : island) {
            stats.AddStage(stage);
        }
    }
    _scene->Step(0.01);
    const SolverStats stats = _scene->GetSolverStats();
    // The largest values over all islands and stages are reported: 7 comes from the second stage
    // of the first island, and the 9 below is the largest of the line-search counts.
    EXPECT_EQ(stats.maxNewtonIterations, 7);
    // Stage 1: 3² + 4² = 5²; stage 2: 4² + 0² = 4²; rms = sqrt((25 + 16) / 2).
    EXPECT_DOUBLE_EQ(stats.residualNormRms, std::sqrt(41.0 / 2.0));
    EXPECT_EQ(stats.maxStageCount, 9);
    // The convergence values in the stage records do not count here. This status comes from the
    // actors, and there are none.
    EXPECT_EQ(stats.worstConvergenceStatus, 0);
    EXPECT_EQ(experimental::GetDebugStats(_scene, error), 3.0f);

    // A step of size zero reads no records.
    _scene->Step(0.0);
    EXPECT_EQ(_scene->GetSolverStats().maxNewtonIterations, 0);
    EXPECT_EQ(_scene->GetSolverStats().residualNormRms, 0.0);
    EXPECT_EQ(experimental::GetDebugStats(_scene, error), 0.0f);

    // Records that match neither the method's stage count nor Backward Euler's one stage (an
    // island that may meet a collider) are a programming error.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    auto& odd = Registry().emplace<CIslandSolverStats>(Registry().create());
    // Three stages fit neither the method's two nor the single one allowed. The two islands from
    // before still have two, so one report is expected and not three.
    for (int stage = 0; stage < 3; ++stage) {
        odd.AddStage({1.0f, 1, 1, 1});
    }
    _scene->Step(0.01);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "islandNumStages == numStages || islandNumStages == 1");
    EXPECT_EQ(reports[0].message, "Unexpected number of integration stages");
}

TEST_F(SceneTest, WorstConvergenceStatusIsTheLargestStepStatusOfAnyActor) {
    // {stage, step} statuses as island solves leave them; the stage status is not the step's.
    const std::pair<ConvergenceStatus, ConvergenceStatus> actors[] = {
        {ConvergenceStatus::Converged, ConvergenceStatus::Converged},
        {ConvergenceStatus::Diverged, ConvergenceStatus::None},
        {ConvergenceStatus::Converged, ConvergenceStatus::Stopped},
    };
    for (const auto& [stage, step] : actors) {
        auto& status = Registry().emplace<CConvergenceStatus>(Registry().create());
        status.stageStatus = stage;
        status.stepStatus = step;
    }
    _scene->Step(0.01);
    EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, static_cast<int32_t>(ConvergenceStatus::Stopped));
    // As with the stage records, the components stay in place but a zero step does not look at
    // them.
    _scene->Step(0.0);
    EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, 0);
}

TEST_F(SceneTest, OnlyAPositiveStepSolvesIslandsAndAnEmptyIslandIsAProgrammingError) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // Islands lose their last actor only through the island code, which destroys them; one made
    // empty by hand reaches the island step, which reports it.
    island::CreateEmpty(Registry());
    // The empty island is already there, and a zero step passes it by without a report.
    _scene->Step(0.0);
    EXPECT_TRUE(reports.empty());
    _scene->Step(0.01);
    // The island then has no stage records, which the statistics report in turn.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "Empty islands should have been pruned");
    EXPECT_EQ(reports[1].message, "Unexpected number of integration stages");
}

// ---- debugger hooks

struct RecordingDebugger final : dbg::SceneDebugger {
    RecordingDebugger(std::shared_ptr<std::vector<std::string>> log, std::string name)
        : log(std::move(log)), name(std::move(name)) {}
    void Update(SceneImpl*) override { log->push_back("update " + name); }
    dbg::StepMode GetStepMode() const override { return dbg::StepMode::Play; }
    void SetClock(std::function<double()>) override {}
    void PostMessage(std::unique_ptr<net::Message>) override {}
    void Detach(SceneImpl*) override { log->push_back("detach " + name); }
    void Release(SceneImpl*) override { log->push_back("release " + name); }
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
};

TEST_F(SceneTest, ReplacedDebuggersAreReleasedInOrderOnTheSteppingThread) {
    auto log = std::make_shared<std::vector<std::string>>();
    for (const char* name : {"1", "2", "3"}) {
        // Setting a debugger does not release the one it replaces; the old one is just kept for
        // later. This lets another thread change it while the release stays with the thread that
        // steps.
        _scene->SetDebugger(std::make_shared<RecordingDebugger>(log, name));
    }
    EXPECT_TRUE(log->empty());
    // The first update releases 1 and 2 in the order they were replaced, then updates 3. The
    // second finds nothing left to release.
    _scene->UpdateDebugger();
    _scene->UpdateDebugger();
    EXPECT_EQ(*log, (std::vector<std::string>{"release 1", "release 2", "update 3", "update 3"}));

    log->clear();
    // Null takes the debugger away without a successor. The next step then releases 3, the step
    // after it has nothing to do, and no further update reaches the old debugger.
    _scene->SetDebugger(nullptr);
    _scene->Step(0.01);
    _scene->Step(0.01);
    EXPECT_EQ(*log, std::vector<std::string>{"release 3"});
    EXPECT_EQ(_scene->GetDebugger(), nullptr);
}

} // namespace
} // namespace tarvo
